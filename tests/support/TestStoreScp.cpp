/*
 * Runs a DICOM receiver built on DCMTK's DcmSCP on a thread of its own for tests. startOnce picks
 * a port nothing listens on, offers presentation contexts chosen by the Settings, and hands a
 * heap-allocated Scp to a new thread that listens and then deletes it. It then polls the port
 * until the port accepts a connection. Scp routes each command: C-FIND is answered from the images
 * recorded so far, C-MOVE is held or answered with a foreign message ID, C-STORE is received,
 * recorded and answered, and anything else goes to DcmSCP. Counters are atomics and the received
 * list sits behind a mutex, because the test thread reads them while the receiver thread writes
 * them.
 */
#include "TestStoreScp.h"
#include "QuorinTest.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/scp.h>

namespace {
class Scp : public DcmSCP
{
public:
    explicit Scp(TestStoreScp *owner) : m_owner(owner) {}

protected:
    // The order of checks decides priority: with both holdMove and answerMoveForAnother set, a
    // C-MOVE is held; a C-MOVE with neither set, or a C-ECHO, falls through to DcmSCP.
    OFCondition handleIncomingCommand(T_DIMSE_Message *msg, const DcmPresentationContextInfo &info) override
    {
        if (msg->CommandField == DIMSE_C_FIND_RQ)
            return answerFind(msg->msg.CFindRQ, info);
        if (msg->CommandField == DIMSE_C_MOVE_RQ && m_owner->settings().holdMove)
            return holdMove(msg->msg.CMoveRQ, info);
        if (msg->CommandField == DIMSE_C_MOVE_RQ && m_owner->settings().answerMoveForAnother)
            return answerMoveForAnother(msg->msg.CMoveRQ, info);
        if (msg->CommandField != DIMSE_C_STORE_RQ)
            return DcmSCP::handleIncomingCommand(msg, info);
        T_DIMSE_C_StoreRQ &req = msg->msg.CStoreRQ;
        DcmDataset *ds = nullptr;
        OFCondition cond = receiveSTORERequest(req, info.presentationContextID, ds);
        // The dataset may have been allocated even when receiving fails, so it is freed before the
        // error ends handling.
        if (cond.bad()) {
            delete ds;
            return cond;
        }
        // A UID missing from the dataset stays empty; the record is appended before the response
        // goes out, so a test that has seen the response also finds the image in received().
        TestStoreScp::Received r;
        OFString v;
        if (ds && ds->findAndGetOFString(DCM_SOPInstanceUID, v).good())
            r.sopInstanceUid = QString::fromLatin1(v.c_str());
        if (ds && ds->findAndGetOFString(DCM_PatientID, v).good())
            r.patientId = QString::fromLatin1(v.c_str());
        if (ds && ds->findAndGetOFString(DCM_StudyInstanceUID, v).good())
            r.studyUid = QString::fromLatin1(v.c_str());
        if (ds && ds->findAndGetOFString(DCM_SeriesInstanceUID, v).good())
            r.seriesUid = QString::fromLatin1(v.c_str());
        // The transfer syntax is the one accepted for the presentation context, not one read from
        // the dataset.
        r.transferSyntax = QString::fromLatin1(info.acceptedTransferSyntax.c_str());
        r.commandSopInstanceUid = QString::fromLatin1(req.AffectedSOPInstanceUID);
        r.commandSopClassUid = QString::fromLatin1(req.AffectedSOPClassUID);
        delete ds;
        m_owner->noteReceived(r);
        const TestStoreScp::Settings &set = m_owner->settings();
        // Non-empty answer UIDs replace the request's in the response, so the sender hears about
        // an image other than the one it stored.
        const OFString sopClass = set.answerSopClassUid.isEmpty()
            ? OFString(req.AffectedSOPClassUID)
            : OFString(set.answerSopClassUid.toLatin1().constData());
        const OFString sopInstance = set.answerSopInstanceUid.isEmpty()
            ? OFString(req.AffectedSOPInstanceUID)
            : OFString(set.answerSopInstanceUid.toLatin1().constData());
        cond = sendSTOREResponse(info.presentationContextID, req.MessageID, sopClass, sopInstance, set.status);
        // The response has already been sent, so the sender gets its status before the association
        // ends.
        if (cond.good() && m_owner->settings().dropAfterStore)
            return EC_IllegalCall; // ends the association: DcmSCP aborts it
        return cond;
    }
    // Image level only: the received images whose UIDs equal the keys given
    // (the SOP Instance UID may be a list).
    OFCondition answerFind(T_DIMSE_C_FindRQ &req, const DcmPresentationContextInfo &info)
    {
        DcmDataset *query = nullptr;
        OFCondition cond = receiveFINDRequest(req, info.presentationContextID, query);
        if (cond.bad()) {
            delete query;
            return cond;
        }
        // Counted once the request is received, whether or not anything matches.
        m_owner->noteFind();
        // A key absent from the query and a key sent empty both give an empty string, which the
        // matching below treats as matching everything.
        const auto key = [query](const DcmTagKey &tag) {
            OFString v;
            query->findAndGetOFString(tag, v);
            return QString::fromLatin1(v.c_str()).trimmed();
        };
        const QString pid = key(DCM_PatientID), study = key(DCM_StudyInstanceUID), series = key(DCM_SeriesInstanceUID);
        OFString sopKey;
        // The array form keeps the backslashes, so a multi-valued key such as "1.2\1.3" splits
        // into two UIDs; empty parts are skipped.
        query->findAndGetOFStringArray(DCM_SOPInstanceUID, sopKey);
        const QStringList sops =
            QString::fromLatin1(sopKey.c_str()).trimmed().split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        delete query;
        const TestStoreScp::Settings &set = m_owner->settings();
        // With findMatchesLists off, a list key ends the query at once with success and no
        // matches.
        if (sops.size() > 1 && !set.findMatchesLists)
            return sendFINDResponse(info.presentationContextID, req.MessageID, info.abstractSyntax, nullptr,
                                    STATUS_Success);
        for (const TestStoreScp::Received &r : m_owner->received()) {
            // findPatientId stands in for every stored image's patient, in matching and in the
            // answer, so a query for another patient ID finds nothing.
            const QString holder = set.findPatientId.isEmpty() ? r.patientId : set.findPatientId;
            // Matching is exact string equality without wildcards; for example, a query holding
            // only a study UID returns every received image of that study, in the order received,
            // one pending response each.
            if ((!pid.isEmpty() && pid != holder) || (!study.isEmpty() && study != r.studyUid)
                || (!series.isEmpty() && series != r.seriesUid)
                || (!sops.isEmpty() && !sops.contains(r.sopInstanceUid)))
                continue;
            DcmDataset answer;
            answer.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
            // The answer names the patient when the query asked for it or findNamesPatient is set.
            if (set.findNamesPatient || !pid.isEmpty())
                answer.putAndInsertString(DCM_PatientID, holder.toLatin1().constData());
            answer.putAndInsertString(DCM_StudyInstanceUID, r.studyUid.toLatin1().constData());
            answer.putAndInsertString(DCM_SeriesInstanceUID, r.seriesUid.toLatin1().constData());
            answer.putAndInsertString(DCM_SOPInstanceUID, r.sopInstanceUid.toLatin1().constData());
            cond = sendFINDResponse(info.presentationContextID, req.MessageID, info.abstractSyntax, &answer,
                                    STATUS_Pending);
            // A failed pending response ends the query without the final success.
            if (cond.bad())
                return cond;
        }
        return sendFINDResponse(info.presentationContextID, req.MessageID, info.abstractSyntax, nullptr,
                                STATUS_Success);
    }
    // The request's identifiers are not looked at: the test chooses the answer.
    OFCondition takeMove(T_DIMSE_C_MoveRQ &req, const DcmPresentationContextInfo &info)
    {
        // The identifiers and destination are read so the request is consumed, then dropped; only
        // a successful receive counts as a move.
        DcmDataset *ids = nullptr;
        OFString destination;
        OFCondition cond = receiveMOVERequest(req, info.presentationContextID, ids, destination);
        delete ids;
        if (cond.good())
            m_owner->noteMove();
        return cond;
    }
    OFCondition holdMove(T_DIMSE_C_MoveRQ &req, const DcmPresentationContextInfo &info)
    {
        OFCondition cond = takeMove(req, info);
        if (cond.bad())
            return cond;
        const TestStoreScp::Settings &set = m_owner->settings();
        QElapsedTimer held;
        held.start();
        // The wait ends after holdSeconds or when stop() is called, looking for a C-CANCEL every
        // 20 ms; with holdSeconds 10 that is about 500 checks.
        while (held.elapsed() < set.holdSeconds * 1000 && !m_owner->stopRequested()) {
            cond = checkForCANCEL(info.presentationContextID, req.MessageID);
            // A good condition means a C-CANCEL for this message ID arrived; with ignoreCancel the
            // wait goes on and each further cancel is counted too.
            if (cond.good()) {
                m_owner->noteCancel();
                if (!set.ignoreCancel)
                    return sendMOVEResponse(info.presentationContextID, req.MessageID, info.abstractSyntax, nullptr,
                                            STATUS_MOVE_Cancel_SubOperationsTerminatedDueToCancelIndication);
            } else if (cond != DIMSE_NODATAAVAILABLE) {
                return cond; // the peer went away
            }
            QThread::msleep(20);
        }
        // Reached on timeout or on stop, both answered as a failure without sub-operations.
        return sendMOVEResponse(info.presentationContextID, req.MessageID, info.abstractSyntax, nullptr,
                                STATUS_MOVE_Failed_UnableToProcess);
    }
    OFCondition answerMoveForAnother(T_DIMSE_C_MoveRQ &req, const DcmPresentationContextInfo &info)
    {
        const OFCondition cond = takeMove(req, info);
        if (cond.bad())
            return cond;
        // The response names MessageID + 1, wrapping 65535 to 0 through the Uint16 cast, so it
        // answers a request that was never sent.
        return sendMOVEResponse(info.presentationContextID, Uint16(req.MessageID + 1), info.abstractSyntax, nullptr,
                                STATUS_Success);
    }
    // Counts each association this receiver accepted.
    void notifyAssociationAcknowledge() override { m_owner->noteAssociation(); }
    // DcmSCP asks this after each 1 s connection timeout set in startOnce; true ends listen(),
    // which is how stop() ends the thread.
    OFBool stopAfterConnectionTimeout() override { return m_owner->stopRequested(); }

private:
    TestStoreScp *m_owner;
};
} // namespace

TestStoreScp::TestStoreScp() = default;

TestStoreScp::TestStoreScp(const Settings &settings) : m_settings(settings) {}

TestStoreScp::~TestStoreScp()
{
    // Joining the listening thread here keeps the Scp from calling back into a destroyed owner.
    stop();
}

QList<TestStoreScp::Received> TestStoreScp::received() const
{
    QMutexLocker lock(&m_mutex);
    // A copy made under the mutex, so the test may iterate it while new images arrive.
    return m_received;
}

void TestStoreScp::noteReceived(const Received &r)
{
    QMutexLocker lock(&m_mutex);
    m_received.append(r);
}

KMAssociation::Peer TestStoreScp::peer() const
{
    KMAssociation::Peer p;
    p.callingAETitle = QStringLiteral("QUORIN");
    p.calledAETitle = aeTitle();
    p.host = QStringLiteral("127.0.0.1");
    p.port = port();
    return p;
}

bool TestStoreScp::start()
{
    // The free port may be taken by someone else before the receiver binds it.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (startOnce())
            return true;
    // After five failed attempts start gives up; each attempt may wait up to 10 s.
    return false;
}

bool TestStoreScp::startOnce()
{
    m_port = QuorinTest::closedPort();
    // Both flags are reset so that a retry does not see the previous thread's stop request or end.
    m_stop = false;
    m_listenEnded = false;
    auto *scp = new Scp(this);
    scp->setPort(Uint16(m_port));
    scp->setAETitle(m_settings.aeTitle.toLatin1().constData());
    // Non-blocking accepts with a 1 s timeout make listen() wake every second to ask
    // stopAfterConnectionTimeout().
    scp->setConnectionBlockingMode(DUL_NOBLOCK);
    scp->setConnectionTimeout(1);
    scp->setACSETimeout(10);
    scp->setDIMSETimeout(10);
    // With idleSeconds set, DIMSE reads time out after that many seconds instead of 10, so an idle
    // association stops holding the single receiver.
    if (m_settings.idleSeconds > 0) {
        scp->setDIMSEBlockingMode(DIMSE_NONBLOCKING);
        scp->setDIMSETimeout(Uint32(m_settings.idleSeconds));
        // It then waits this long for its partner to end the association.
        scp->setACSETimeout(Uint32(m_settings.idleSeconds));
    }
    scp->setHostLookupEnabled(OFFalse);
    OFList<OFString> xfers;
    for (const QString &x : qAsConst(m_settings.transferSyntaxes))
        xfers.push_back(OFString(x.toLatin1().constData()));
    // Verification is always offered; every context gets the same transfer syntax list, in
    // preference order.
    scp->addPresentationContext(UID_VerificationSOPClass, xfers);
    if (m_settings.answerFind) {
        scp->addPresentationContext(UID_FINDStudyRootQueryRetrieveInformationModel, xfers);
        scp->addPresentationContext(UID_FINDPatientRootQueryRetrieveInformationModel, xfers);
    }
    if (m_settings.holdMove || m_settings.answerMoveForAnother) {
        scp->addPresentationContext(UID_MOVEStudyRootQueryRetrieveInformationModel, xfers);
        scp->addPresentationContext(UID_MOVEPatientRootQueryRetrieveInformationModel, xfers);
    }
    // Each storage class DCMTK lists is offered unless its UID string appears in refusedClasses,
    // so a test can have the sender's class rejected.
    for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i) {
        const QString cls = QString::fromLatin1(dcmAllStorageSOPClassUIDs[i]);
        if (!m_settings.refusedClasses.contains(cls))
            scp->addPresentationContext(dcmAllStorageSOPClassUIDs[i], xfers);
    }
    // The thread owns scp: it deletes it once listen() returns, then sets m_listenEnded, which
    // tells startOnce that binding failed.
    m_thread.reset(new std::thread([this, scp] {
        scp->listen();
        delete scp;
        m_listenEnded = true;
    }));
    // Wait until the port answers.
    QElapsedTimer t;
    t.start();
    // Polls for up to 10 s; the probe connection sends no association request, so it adds nothing
    // to associationCount(), and a connect counts only if listen() is still running 50 ms later.
    while (t.elapsed() < 10000) {
        if (m_listenEnded) { // could not bind the port
            stop();
            return false;
        }
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
        if (s.waitForConnected(200)) {
            s.abort();
            QThread::msleep(50);
            if (!m_listenEnded)
                return true;
        }
        QThread::msleep(50);
    }
    // On timeout the thread is stopped and joined, so a retry starts from a clean state.
    stop();
    return false;
}

void TestStoreScp::stop()
{
    // Calling stop twice or before start does nothing; m_stop stays set until the next startOnce.
    if (!m_thread)
        return;
    m_stop = true;
    // The join may wait up to a connection timeout, or until a running association ends, since
    // listen() checks the flag between connections; a held C-MOVE watches the flag itself.
    m_thread->join();
    m_thread.reset();
}
