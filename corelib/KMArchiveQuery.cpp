#include "KMArchiveQuery.h"
#include "KMDicomConnection.h"

#include <QSet>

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

void countMatchingAnswers(void *data, DcmDataset *answer)
{
    auto *m = static_cast<ImageMatch *>(data);
    const QString study = str(answer, DCM_StudyInstanceUID), series = str(answer, DCM_SeriesInstanceUID);
    if (str(answer, DCM_SOPInstanceUID) == m->sop && (study.isEmpty() || study == m->study)
        && (series.isEmpty() || series == m->series))
        ++m->answers;
}
} // namespace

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
