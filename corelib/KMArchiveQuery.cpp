/*
 * Sends C-FIND and C-MOVE requests to the configured archive over two associations that stay open
 * between calls, one for searches and one for retrievals. Each is opened on first use with
 * patient-root and/or study-root contexts, as m_models says. Queries below the patient level use
 * study root when it was accepted and otherwise fall back to patient root with the patient ID as a
 * key. Answers come back through plain callbacks whose void pointer leads to a collector struct
 * owned by the calling method; these collectors drop answers that do not name what was asked for.
 * retrieveImage pairs a C-MOVE with a KMStoreReceiver, and imageHoldings tells under which patient
 * IDs the archive holds given instances, on an association the caller supplies.
 */
#include "KMArchiveQuery.h"
#include "KMDicomConnection.h"
#include "KMDicomUtils.h"
#include "KMStoreReceiver.h"

#include <QSet>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

KMArchiveQuery::KMArchiveQuery(KMDicomConnection *target) : m_target(target) {}

// A new target releases both associations, so the next request opens them towards the new peer.
// Setting the same pointer again keeps them open.
void KMArchiveQuery::setTarget(KMDicomConnection *target)
{
    if (target != m_target)
        close();
    m_target = target;
}

// Other models need other presentation contexts, so the associations are opened again on the next
// request.
void KMArchiveQuery::setModels(Models models)
{
    if (models != m_models)
        close();
    m_models = models;
}

// Both associations are released; ensureOpen and ensureMoveOpen open them again when needed.
void KMArchiveQuery::close()
{
    m_assoc.release();
    m_moveAssoc.release();
}

namespace {
// The transfer syntaxes offered with every query context, built once.
const QList<QByteArray> &queryTransferSyntaxes()
{
    static const QList<QByteArray> ts{UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
    return ts;
}
} // namespace

// An open association is reused as it is. PatientRootOnly offers only the patient-root context,
// StudyRootOnly only the study-root one, and any other value offers both. With no target
// configured, nothing is opened and the call is bad.
KMCondition KMArchiveQuery::openWith(KMAssociation &assoc, const char *patientRoot, const char *studyRoot)
{
    if (!m_target)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es ist kein Bildarchiv konfiguriert."));
    if (assoc.isOpen())
        return KMCondition();
    assoc.clearContexts();
    if (m_models != StudyRootOnly)
        assoc.addContext(patientRoot, queryTransferSyntaxes());
    if (m_models != PatientRootOnly)
        assoc.addContext(studyRoot, queryTransferSyntaxes());
    return assoc.open(m_target->associationPeer());
}

KMCondition KMArchiveQuery::ensureOpen()
{
    return openWith(m_assoc, UID_FINDPatientRootQueryRetrieveInformationModel,
                    UID_FINDStudyRootQueryRetrieveInformationModel);
}

KMCondition KMArchiveQuery::ensureMoveOpen()
{
    return openWith(m_moveAssoc, UID_MOVEPatientRootQueryRetrieveInformationModel,
                    UID_MOVEStudyRootQueryRetrieveInformationModel);
}

// Writes the query level and returns the model to send under. The result is an empty array when
// neither model's context is on the association.
QByteArray KMArchiveQuery::lowerLevelModel(DcmDataset &query, const char *level, const QString &patientId,
                                           bool move) const
{
    const KMAssociation &assoc = move ? m_moveAssoc : m_assoc;
    const QByteArray studyRoot = move ? UID_MOVEStudyRootQueryRetrieveInformationModel
                                      : UID_FINDStudyRootQueryRetrieveInformationModel;
    const QByteArray patientRoot = move ? UID_MOVEPatientRootQueryRetrieveInformationModel
                                        : UID_FINDPatientRootQueryRetrieveInformationModel;
    query.putAndInsertString(DCM_QueryRetrieveLevel, level);
    // Study root needs no patient key below the study level; patient root
    // needs it at every level.
    if (assoc.findContext(studyRoot))
        return studyRoot;
    if (assoc.findContext(patientRoot)) {
        query.putAndInsertString(DCM_PatientID, patientId.toLatin1().constData());
        return patientRoot;
    }
    return QByteArray();
}

namespace {
// Identifiers go out and come back as the bytes the archive holds.
QString str(DcmDataset *ds, const DcmTagKey &tag)
{
    OFString v;
    ds->findAndGetOFStringArray(tag, v);
    return QString::fromLatin1(v.c_str()).trimmed();
}

// Only the name is decoded with the answer's own character set; the ID and birth date stay Latin-1
// text.
void collectPatients(void *data, DcmDataset *answer)
{
    auto *rows = static_cast<QList<KMArchiveQuery::PatientRow> *>(data);
    rows->append({str(answer, DCM_PatientID),
                  stringFromTag(answer, codecFromDataset(answer), DCM_PatientName).trimmed(),
                  str(answer, DCM_PatientBirthDate)});
}

// An answer counts only when it names the very image asked for: an archive
// may read a wildcard or a list in a UID taken from a file as a pattern.
struct ImageMatch {
    QString study, series, sop;
    int answers = 0;
};

// The SOP Instance UID must match. The study and series UIDs are checked only when the answer
// carries them: an answer with the same SOP UID and no study UID counts.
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

// One level of the walk: answers below the parent asked for, each entity once.
template <class Info> struct LevelAnswers {
    QList<QPair<DcmTagKey, QString>> parentKeys; // must match where the answer carries them
    DcmTagKey uidTag;
    QSet<QString> seen;
    QList<Info> *out;
};

// An answer whose parent key has another value is dropped; an answer without that key is accepted.
// Answers with an empty UID are dropped as well, and a repeated UID keeps its first answer.
template <class Info> void collectLevel(void *data, DcmDataset *answer)
{
    auto *a = static_cast<LevelAnswers<Info> *>(data);
    for (const auto &k : qAsConst(a->parentKeys)) {
        if (answer->tagExistsWithValue(k.first) && str(answer, k.first) != k.second)
            return;
    }
    const QString uid = str(answer, a->uidTag);
    if (uid.isEmpty() || a->seen.contains(uid))
        return;
    a->seen.insert(uid);
    a->out->append(Info::fromDataset(answer, codecFromDataset(answer)));
}

// Only digits and dots, 1 to 64 characters. A wildcard such as "1.2.*" or a list such as "1.2\1.3"
// fails.
bool isUid(const QString &uid)
{
    if (uid.isEmpty() || uid.size() > 64)
        return false;
    for (const QChar c : uid)
        if (!c.isDigit() && c != QLatin1Char('.'))
            return false;
    return true;
}

// The peer as "AE (host:port)", with blanks trimmed, for error texts.
QString peerText(const KMDicomConnection *c)
{
    return QStringLiteral("%1 (%2:%3)").arg(c->aeTitle.trimmed(), c->host.trimmed(), c->port.trimmed());
}

// Answers about the SOP Instance UIDs asked for (the keys of holdings), in
// the study and series asked for.
struct HolderMatch {
    QString study, series;
    QHash<QString, KMArchiveQuery::ImageHolding> *holdings;
};

// Answers about a UID not asked for, or about another study or series, are dropped. A study or
// series UID the answer leaves out is not checked.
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
    // An answer without a patient ID only marks the instance unnamed. IDs are kept in the order
    // they arrive, each once.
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

// Blanks are trimmed; an empty ID is never held.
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
    // The empty keys ask the archive to return these values with each answer.
    query.putAndInsertString(DCM_PatientID, "");
    query.putAndInsertString(DCM_PatientName, "");
    query.putAndInsertString(DCM_PatientBirthDate, "");
    // Patient root answers once per patient. The study-root fallback below answers once per study,
    // so a patient with three studies comes back three times and is kept once, from its first row.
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
    // Rows gathered before a failure are still merged and returned with the bad condition.
    return cond;
}

// The keys are sent as Latin-1 and must match. The return keys go in as empty elements, which the
// archive fills in its answers.
KMCondition KMArchiveQuery::findBelow(const char *level, const QString &patientId,
                                      const QList<QPair<DcmTagKey, QString>> &keys,
                                      const QList<DcmTagKey> &returnKeys, void (*collect)(void *, DcmDataset *),
                                      void *data)
{
    KMCondition cond = ensureOpen();
    if (cond.bad())
        return cond;
    DcmDataset query;
    const QByteArray model = lowerLevelModel(query, level, patientId, false);
    for (const auto &k : keys)
        query.putAndInsertString(k.first, k.second.toLatin1().constData());
    for (const DcmTagKey &k : returnKeys)
        query.insertEmptyElement(k);
    return m_assoc.find(&query, model, collect, data);
}

// The patient ID is sent untrimmed but compared trimmed, since str trims the answers too.
KMCondition KMArchiveQuery::queryStudies(const QString &patientId, QList<KMStudyInfo> &out)
{
    out.clear();
    const QList<QPair<DcmTagKey, QString>> keys{{DCM_PatientID, patientId}};
    LevelAnswers<KMStudyInfo> answers{{{DCM_PatientID, patientId.trimmed()}}, DCM_StudyInstanceUID, {}, &out};
    return findBelow("STUDY", patientId, keys,
                     {DCM_StudyInstanceUID, DCM_StudyDate, DCM_StudyTime, DCM_StudyID, DCM_AccessionNumber,
                      DCM_StudyDescription},
                     collectLevel<KMStudyInfo>, &answers);
}

KMCondition KMArchiveQuery::querySeries(const QString &patientId, const QString &studyUid, QList<KMSeriesInfo> &out)
{
    out.clear();
    const QList<QPair<DcmTagKey, QString>> keys{{DCM_StudyInstanceUID, studyUid}};
    LevelAnswers<KMSeriesInfo> answers{{{DCM_StudyInstanceUID, studyUid.trimmed()}}, DCM_SeriesInstanceUID, {}, &out};
    return findBelow("SERIES", patientId, keys,
                     {DCM_SeriesInstanceUID, DCM_Modality, DCM_SeriesNumber, DCM_SeriesDescription, DCM_SeriesDate,
                      DCM_SeriesTime},
                     collectLevel<KMSeriesInfo>, &answers);
}

// Both parent UIDs are keys, so that a study-root query stays within the series asked for.
KMCondition KMArchiveQuery::queryImages(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                                        QList<KMImageInfo> &out)
{
    out.clear();
    const QList<QPair<DcmTagKey, QString>> keys{{DCM_StudyInstanceUID, studyUid},
                                                {DCM_SeriesInstanceUID, seriesUid}};
    LevelAnswers<KMImageInfo> answers{
        {{DCM_StudyInstanceUID, studyUid.trimmed()}, {DCM_SeriesInstanceUID, seriesUid.trimmed()}},
        DCM_SOPInstanceUID,
        {},
        &out};
    return findBelow("IMAGE", patientId, keys,
                     {DCM_SOPInstanceUID, DCM_SOPClassUID, DCM_InstanceNumber, DCM_AcquisitionDate,
                      DCM_AcquisitionTime, DCM_ContentDate, DCM_ContentTime},
                     collectLevel<KMImageInfo>, &answers);
}

KMCondition KMArchiveQuery::imageExists(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                                        const QString &sopInstanceUid, bool &found)
{
    // Any empty UID gives a good condition with found false and sends no query.
    found = false;
    if (studyUid.isEmpty() || seriesUid.isEmpty() || sopInstanceUid.isEmpty())
        return KMCondition();
    KMCondition cond = ensureOpen();
    if (cond.bad())
        return cond;
    DcmDataset query;
    const QByteArray model = lowerLevelModel(query, "IMAGE", patientId, false);
    query.putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
    query.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
    query.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.toLatin1().constData());
    ImageMatch match{studyUid.trimmed(), seriesUid.trimmed(), sopInstanceUid.trimmed()};
    cond = m_assoc.find(&query, model, countMatchingAnswers, &match);
    // found is set only by a query that succeeded. Answers gathered before a failure do not count.
    found = cond.good() && match.answers > 0;
    return cond;
}

KMCondition KMArchiveQuery::retrieveImage(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                                          const QString &sopInstanceUid, KMStoreReceiver *receiver,
                                          DcmDataset **dataset)
{
    *dataset = nullptr;
    // The UIDs are checked trimmed, and the trimmed values are sent. A list or a wildcard is
    // refused before anything goes out.
    for (const QString &uid : {studyUid, seriesUid, sopInstanceUid}) {
        // A wildcard or a list would make the archive send other images.
        if (!isUid(uid.trimmed()))
            return KMCondition(KMCondition::StatusError,
                               QStringLiteral("Das Bild kann nicht abgerufen werden: die UID \"%1\" ist ungültig.")
                                   .arg(uid));
    }
    if (!receiver || !receiver->isRunning())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Der Bildempfang (C-MOVE) ist nicht gestartet."));
    KMCondition cond = ensureMoveOpen();
    if (cond.bad())
        return cond;
    DcmDataset query;
    const QByteArray model = lowerLevelModel(query, "IMAGE", patientId, true);
    query.putAndInsertString(DCM_StudyInstanceUID, studyUid.trimmed().toLatin1().constData());
    query.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.trimmed().toLatin1().constData());
    query.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.trimmed().toLatin1().constData());

    // Announced before the move, so the receiver can tell this image from others it receives.
    receiver->expect(sopInstanceUid);
    // Compared after the move to tell an archive the receiver refused from one that sent nothing.
    const int refusedBefore = receiver->refusedAssociationCount();
    KMAssociation::MoveResult result;
    cond = m_moveAssoc.move(&query, model, receiver->aeTitle(), &result, m_cancelHook);
    // The archive answers after the image has arrived; a peer that answers
    // early gets a few seconds more.
    bool cancelled = false;
    // Without a successful move that completed at least one sub-operation, the wait is 0 and only
    // an image that has already arrived is taken.
    DcmDataset *ds = receiver->take(cond.good() && result.completed > 0 ? 5000 : 0, m_cancelHook, &cancelled);
    // Failures are checked in this order: a received image always wins, then the caller's cancel,
    // then a cancelled move, then a refused association, then a broken association or status
    // 0xa801, which pass the move's own condition through; the last text below covers the
    // remaining cases.
    if (ds) {
        *dataset = ds;
        return KMCondition();
    }
    if (cancelled)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Der Abruf (C-MOVE) von %1 wurde abgebrochen.").arg(peerText(m_target)));
    if (result.cancelled)
        return cond;
    // The archive came, but not as the one the receiver takes images from
    // (an archive may drop the retrieval's association over it).
    if (receiver->refusedAssociationCount() != refusedBefore)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat das Bild nicht gesendet: der Bildempfang hat %2. Stimmen AE-Titel "
                                          "und Adresse des Archivs?")
                               .arg(peerText(m_target), receiver->lastRefusal()),
                           cond.bad() ? cond.createFullText() : QString());
    // A broken association, or an archive that does not know the receiver.
    if (!m_moveAssoc.isOpen() || result.status == 0xa801)
        return cond;
    // Archives answer alike whether they lack the image or cannot reach the
    // receiver; both are named.
    const QString status =
        cond.bad() ? QStringLiteral(" (Status 0x%1)").arg(result.status, 4, 16, QLatin1Char('0')) : QString();
    return KMCondition(KMCondition::StatusError,
                       QStringLiteral("%1 hat das Bild nicht gesendet%2. Entweder ist es im Archiv nicht (mehr) "
                                      "vorhanden, oder das Archiv erreicht %3 (Port %4) nicht: ist dieser AE-Titel "
                                      "dort mit diesem Port und der Adresse dieses Rechners eingetragen?")
                           .arg(peerText(m_target), status, receiver->aeTitle())
                           .arg(receiver->port()));
}

// Single-UID form of imageHoldings. The result is looked up by the trimmed UID; an empty UID gives
// an empty holding.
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
    // Each asked UID is trimmed and kept once; blank ones are skipped. Every UID kept gets an
    // entry, so the map has an entry for each asked UID even when the archive is silent about it.
    holdings.clear();
    QStringList asked;
    for (const QString &uid : sopInstanceUids)
        if (!uid.trimmed().isEmpty() && !holdings.contains(uid.trimmed())) {
            asked << uid.trimmed();
            holdings.insert(uid.trimmed(), ImageHolding());
        }
    // Without a study UID, a series UID or any UID to ask for, the result is good with empty
    // holdings and no query.
    if (studyUid.trimmed().isEmpty() || seriesUid.trimmed().isEmpty() || asked.isEmpty())
        return KMCondition();
    const bool studyRoot = assoc.findContext(UID_FINDStudyRootQueryRetrieveInformationModel) != 0;
    const bool patientRoot = assoc.findContext(UID_FINDPatientRootQueryRetrieveInformationModel) != 0;
    if (!studyRoot && !patientRoot)
        return KMCondition(KMCondition::StatusError, QStringLiteral("%1 nimmt keine Suchanfragen (C-FIND) an.")
                                                         .arg(assoc.peer().calledAETitle.trimmed()));
    const QString id = patientId.trimmed();
    KMCondition cond;
    // Without study root, every asked UID is left for the patient-root query.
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
        // Still open after study root are the instances only answered without a patient ID that
        // did not also come back under the given ID; instances with no answer at all count as not
        // held.
        unresolved.clear();
        for (const QString &uid : qAsConst(asked))
            if (holdings.value(uid).unnamed && !holdings.value(uid).heldUnder(id))
                unresolved << uid;
    }
    // A patient-root query needs a given ID. Without one, the unnamed instances stay unnamed.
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
    // A wildcard or a list in the ID makes the archive match it as a pattern, so an answer without
    // an ID may belong to another patient.
    const bool pattern =
        id.contains(QLatin1Char('*')) || id.contains(QLatin1Char('?')) || id.contains(QLatin1Char('\\'));
    // For ID "P1", an instance answered without an ID gains "P1"; for "P*" it gains nothing.
    // Without study root its unnamed flag comes from this query alone, and otherwise the flag from
    // the study-root query is kept.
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
