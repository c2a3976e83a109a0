#include "KMArchiveQuery.h"
#include "KMDicomConnection.h"
#include "KMDicomUtils.h"

#include <QSet>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

KMArchiveQuery::KMArchiveQuery(KMDicomConnection *target) : m_target(target) {}

void KMArchiveQuery::setTarget(KMDicomConnection *target)
{
    if (target != m_target)
        close();
    m_target = target;
}

void KMArchiveQuery::close()
{
    m_assoc.release();
}

KMCondition KMArchiveQuery::ensureOpen()
{
    if (!m_target)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es ist kein Bildarchiv konfiguriert."));
    if (m_assoc.isOpen())
        return KMCondition();
    m_assoc.clearContexts();
    const QList<QByteArray> ts{UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
    m_assoc.addContext(UID_FINDPatientRootQueryRetrieveInformationModel, ts);
    m_assoc.addContext(UID_FINDStudyRootQueryRetrieveInformationModel, ts);
    return m_assoc.open(m_target->associationPeer());
}

namespace {
QString str(DcmDataset *ds, const DcmTagKey &tag)
{
    OFString v;
    ds->findAndGetOFStringArray(tag, v);
    return QString::fromLatin1(v.c_str()).trimmed();
}

void collectPatients(void *data, DcmDataset *answer)
{
    auto *rows = static_cast<QList<KMArchiveQuery::PatientRow> *>(data);
    rows->append({str(answer, DCM_PatientID), str(answer, DCM_PatientName), str(answer, DCM_PatientBirthDate)});
}

// An answer counts only when it names the very image asked for: an archive
// may read a wildcard or a list in a UID taken from a file as a pattern.
struct ImageMatch {
    QString study, series, sop;
    int answers = 0;
};

bool namesTheImage(const ImageMatch &m, DcmDataset *answer)
{
    const QString study = str(answer, DCM_StudyInstanceUID), series = str(answer, DCM_SeriesInstanceUID);
    return str(answer, DCM_SOPInstanceUID) == m.sop && (study.isEmpty() || study == m.study)
        && (series.isEmpty() || series == m.series);
}

void countMatchingAnswers(void *data, DcmDataset *answer)
{
    auto *m = static_cast<ImageMatch *>(data);
    if (namesTheImage(*m, answer))
        ++m->answers;
}

// Answers about the SOP Instance UIDs asked for (the keys of holdings), in
// the study and series asked for.
struct HolderMatch {
    QString study, series;
    QHash<QString, KMArchiveQuery::ImageHolding> *holdings;
};

void collectHolders(void *data, DcmDataset *answer)
{
    auto *m = static_cast<HolderMatch *>(data);
    const auto it = m->holdings->find(str(answer, DCM_SOPInstanceUID));
    const QString study = str(answer, DCM_StudyInstanceUID), series = str(answer, DCM_SeriesInstanceUID);
    if (it == m->holdings->end() || (!study.isEmpty() && study != m->study)
        || (!series.isEmpty() && series != m->series))
        return;
    // The ID in the answer's own character set: a UTF-8 ID read as Latin-1
    // would never equal the one sent.
    const QString id = stringFromTag(answer, codecFromDataset(answer), DCM_PatientID).trimmed();
    if (id.isEmpty())
        it->unnamed = true;
    else if (!it->patientIds.contains(id))
        it->patientIds.append(id);
}

// Image-level query keys; the patient ID goes in as a key only where given,
// several SOP Instance UIDs as a list.
void putImageKeys(DcmDataset &query, const QString &patientId, const QString &studyUid, const QString &seriesUid,
                  const QStringList &sopInstanceUids)
{
    query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
    if (patientId.isEmpty()) {
        query.putAndInsertString(DCM_PatientID, "");
    } else {
        query.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        query.putAndInsertString(DCM_PatientID, patientId.toUtf8().constData());
    }
    query.putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
    query.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
    query.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUids.join(QLatin1Char('\\')).toLatin1().constData());
}
} // namespace

bool KMArchiveQuery::ImageHolding::heldUnder(const QString &patientId) const
{
    const QString id = patientId.trimmed();
    return !id.isEmpty() && patientIds.contains(id);
}

KMCondition KMArchiveQuery::queryPatients(QList<PatientRow> &out)
{
    out.clear();
    KMCondition cond = ensureOpen();
    if (cond.bad())
        return cond;
    DcmDataset query;
    query.putAndInsertString(DCM_PatientID, "");
    query.putAndInsertString(DCM_PatientName, "");
    query.putAndInsertString(DCM_PatientBirthDate, "");
    if (m_assoc.findContext(UID_FINDPatientRootQueryRetrieveInformationModel)) {
        query.putAndInsertString(DCM_QueryRetrieveLevel, "PATIENT");
        return m_assoc.find(&query, UID_FINDPatientRootQueryRetrieveInformationModel, collectPatients, &out);
    }
    // Study root only: one answer per study, merged into patients.
    query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
    query.putAndInsertString(DCM_StudyInstanceUID, "");
    QList<PatientRow> rows;
    cond = m_assoc.find(&query, UID_FINDStudyRootQueryRetrieveInformationModel, collectPatients, &rows);
    QSet<QString> seen;
    for (const PatientRow &r : qAsConst(rows)) {
        if (!seen.contains(r.patientId)) {
            seen.insert(r.patientId);
            out.append(r);
        }
    }
    return cond;
}

KMCondition KMArchiveQuery::imageExists(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                                        const QString &sopInstanceUid, bool &found)
{
    found = false;
    if (studyUid.isEmpty() || seriesUid.isEmpty() || sopInstanceUid.isEmpty())
        return KMCondition();
    KMCondition cond = ensureOpen();
    if (cond.bad())
        return cond;
    DcmDataset query;
    query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
    query.putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
    query.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
    query.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.toLatin1().constData());
    ImageMatch match{studyUid.trimmed(), seriesUid.trimmed(), sopInstanceUid.trimmed()};
    QByteArray model = UID_FINDStudyRootQueryRetrieveInformationModel;
    if (!m_assoc.findContext(model)) {
        model = UID_FINDPatientRootQueryRetrieveInformationModel;
        query.putAndInsertString(DCM_PatientID, patientId.toLatin1().constData());
    }
    cond = m_assoc.find(&query, model, countMatchingAnswers, &match);
    found = cond.good() && match.answers > 0;
    return cond;
}

KMCondition KMArchiveQuery::imageHolding(KMAssociation &assoc, const QString &patientId, const QString &studyUid,
                                         const QString &seriesUid, const QString &sopInstanceUid,
                                         ImageHolding &holding)
{
    QHash<QString, ImageHolding> holdings;
    const KMCondition cond =
        imageHoldings(assoc, patientId, studyUid, seriesUid, QStringList{sopInstanceUid}, holdings);
    holding = holdings.value(sopInstanceUid.trimmed());
    return cond;
}

KMCondition KMArchiveQuery::imageHoldings(KMAssociation &assoc, const QString &patientId, const QString &studyUid,
                                          const QString &seriesUid, const QStringList &sopInstanceUids,
                                          QHash<QString, ImageHolding> &holdings)
{
    holdings.clear();
    QStringList asked;
    for (const QString &uid : sopInstanceUids)
        if (!uid.trimmed().isEmpty() && !holdings.contains(uid.trimmed())) {
            asked << uid.trimmed();
            holdings.insert(uid.trimmed(), ImageHolding());
        }
    if (studyUid.trimmed().isEmpty() || seriesUid.trimmed().isEmpty() || asked.isEmpty())
        return KMCondition();
    const bool studyRoot = assoc.findContext(UID_FINDStudyRootQueryRetrieveInformationModel) != 0;
    const bool patientRoot = assoc.findContext(UID_FINDPatientRootQueryRetrieveInformationModel) != 0;
    if (!studyRoot && !patientRoot)
        return KMCondition(KMCondition::StatusError, QStringLiteral("%1 nimmt keine Suchanfragen (C-FIND) an.")
                                                         .arg(assoc.peer().calledAETitle.trimmed()));
    const QString id = patientId.trimmed();
    KMCondition cond;
    QStringList unresolved = asked;
    if (studyRoot) {
        // The patient as a return key: the archive may hold an instance
        // under another patient than the one asked about.
        HolderMatch match{studyUid.trimmed(), seriesUid.trimmed(), &holdings};
        DcmDataset query;
        putImageKeys(query, QString(), studyUid, seriesUid, asked);
        cond = assoc.find(&query, UID_FINDStudyRootQueryRetrieveInformationModel, collectHolders, &match);
        if (cond.bad())
            return cond;
        unresolved.clear();
        for (const QString &uid : qAsConst(asked))
            if (holdings.value(uid).unnamed && !holdings.value(uid).heldUnder(id))
                unresolved << uid;
    }
    if (!patientRoot || id.isEmpty() || unresolved.isEmpty())
        return cond;
    // Asked below the patient itself, an answer that does not repeat the ID
    // is held under it, unless the ID could match others as a pattern.
    QHash<QString, ImageHolding> under;
    for (const QString &uid : qAsConst(unresolved))
        under.insert(uid, ImageHolding());
    HolderMatch match{studyUid.trimmed(), seriesUid.trimmed(), &under};
    DcmDataset query;
    putImageKeys(query, id, studyUid, seriesUid, unresolved);
    cond = assoc.find(&query, UID_FINDPatientRootQueryRetrieveInformationModel, collectHolders, &match);
    if (cond.bad())
        return cond;
    const bool pattern =
        id.contains(QLatin1Char('*')) || id.contains(QLatin1Char('?')) || id.contains(QLatin1Char('\\'));
    for (auto it = under.begin(); it != under.end(); ++it) {
        ImageHolding &holding = holdings[it.key()];
        if (it->unnamed && !pattern)
            it->patientIds.append(id);
        for (const QString &p : qAsConst(it->patientIds))
            if (!holding.patientIds.contains(p))
                holding.patientIds.append(p);
        if (!studyRoot)
            holding.unnamed = it->unnamed && pattern;
    }
    return cond;
}
