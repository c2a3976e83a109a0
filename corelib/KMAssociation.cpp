/*
 * Wraps one DCMTK requestor association to a peer and runs C-ECHO, C-STORE, C-FIND and C-MOVE on
 * it. Contexts are collected with addContext and proposed at the next open, which releases any
 * earlier association first, checks the peer, proposes the contexts and asks the peer to accept
 * them. Each exchange draws its message ID from one counter. A broken exchange aborts the
 * association, so the caller must open it again. Context lookups are cached per association, and
 * store adapts a short busy wait for the answer to how fast the peer answers.
 */
#include "KMAssociation.h"
#include "KMDicomUtils.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/ofstd/ofstd.h>

#include <QElapsedTimer>

#include <cerrno>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <vector>

// open calls this before each connection, so the variable is set before DCMTK makes its first
// connection.
void kmDisableNagle()
{
    // DCMTK as packaged leaves Nagle's algorithm on; every C-STORE would then
    // wait for a delayed ACK. It reads this variable at each connection, the
    // accepted ones included; it is written once only, since the receiver's
    // thread may read it at any time.
    if (qgetenv("TCP_NODELAY") != "1")
        qputenv("TCP_NODELAY", "1");
}

namespace {
// Only open raises this, and it raises it for each accepted association, including one aborted at
// once for accepting no context; nothing in this file lowers it.
std::atomic<int> s_opened{0};
}

// An atomic load, so any thread may read it.
int KMAssociation::openedCount()
{
    return s_opened.load();
}

KMAssociation::KMAssociation() = default;

// A graceful release; if it fails, the association is aborted. The network is dropped in either
// case.
KMAssociation::~KMAssociation()
{
    release();
}

// Duplicates are kept, and each is proposed under its own ID. Contexts outlive release and take
// effect at the next open.
void KMAssociation::addContext(const QByteArray &abstractSyntax, const QList<QByteArray> &transferSyntaxes)
{
    m_contexts.append(Context{abstractSyntax, transferSyntaxes});
}

// Checks the local list only, not what the peer accepted, so it also answers while no association
// is open.
bool KMAssociation::proposes(const QByteArray &abstractSyntax, const QByteArray &transferSyntax) const
{
    for (const Context &c : m_contexts)
        if (c.abstractSyntax == abstractSyntax && c.transferSyntaxes.contains(transferSyntax))
            return true;
    return false;
}

static QString peerName(const KMAssociation::Peer &p)
{
    // The called AE title, then host and port in parentheses, for the messages shown to the user.
    return QStringLiteral("%1 (%2:%3)").arg(p.calledAETitle, p.host).arg(p.port);
}

// Any reason not listed here gives the text for a rejection without a reason.
static QString rejectReason(const T_ASC_RejectParameters &rej)
{
    switch (rej.reason) {
    case ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED:
        return QStringLiteral("der gerufene AE-Titel ist der Gegenstelle nicht bekannt");
    case ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED:
        return QStringLiteral("der eigene AE-Titel ist der Gegenstelle nicht bekannt");
    case ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED:
        return QStringLiteral("der Anwendungskontext wird nicht unterstützt");
    case ASC_REASON_SP_PRES_TEMPORARYCONGESTION:
        return QStringLiteral("die Gegenstelle ist vorübergehend überlastet");
    case ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED:
        return QStringLiteral("die Gegenstelle nimmt keine weiteren Verbindungen an");
    case ASC_REASON_SP_ACSE_PROTOCOLVERSIONNOTSUPPORTED:
        return QStringLiteral("die Protokollversion wird nicht unterstützt");
    default:
        return QStringLiteral("ohne Angabe eines Grundes");
    }
}

// Always an error, with DCMTK's own condition text kept as the detail.
KMCondition KMAssociation::failure(const QString &what, const OFCondition &cond)
{
    return KMCondition(KMCondition::StatusError, what, QString::fromLocal8Bit(cond.text()));
}

// Releasing first means a reopen never leaves the old association behind. The checks run after it,
// so a bad peer leaves the object closed; m_peer is still stored, so later messages name the peer
// that was asked.
KMCondition KMAssociation::open(const Peer &peer)
{
    release();
    m_peer = peer;
    kmDisableNagle();

    if (peer.calledAETitle.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es wurde kein AE-Titel für das Ziel angegeben."));
    if (peer.host.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es wurde keine IP-Adresse für das Ziel angegeben."));
    if (peer.port < 1 || peer.port > 65535)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Die Portnummer des Ziels ist ungültig."));
    if (m_contexts.isEmpty())
        return KMCondition(KMCondition::StatusError, QStringLiteral("Keine Präsentationskontexte angegeben."));

    // Port 0 with the requestor role: nothing listens, only the ACSE timeout of the peer applies.
    OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, peer.acseTimeout, &m_net);
    if (cond.bad())
        return failure(QStringLiteral("Das Netzwerk konnte nicht initialisiert werden."), cond);

    // From here on, each failure frees what was already built, in reverse order, before returning.
    cond = ASC_createAssociationParameters(&m_params, ASC_DEFAULTMAXPDU);
    if (cond.bad()) {
        dropNetwork();
        return failure(QStringLiteral("Die Verbindungsparameter konnten nicht erstellt werden."), cond);
    }
    // Only the called title is trimmed; the calling title is passed as given.
    ASC_setAPTitles(m_params, peer.callingAETitle.toLatin1().constData(),
                    peer.calledAETitle.trimmed().toLatin1().constData(), nullptr);
    const QByteArray address = QStringLiteral("%1:%2").arg(peer.host.trimmed()).arg(peer.port).toLatin1();
    ASC_setPresentationAddresses(m_params, OFStandard::getHostName().c_str(), address.constData());

    // Context IDs run 1, 3, 5, … because the loop adds two each time. Any failure to add a context
    // is reported as too many contexts.
    T_ASC_PresentationContextID id = 1;
    for (const Context &c : qAsConst(m_contexts)) {
        // The pointers refer to the QByteArrays in m_contexts and are only used within this
        // iteration.
        std::vector<const char *> ts;
        for (const QByteArray &t : c.transferSyntaxes)
            ts.push_back(t.constData());
        cond = ASC_addPresentationContext(m_params, id, c.abstractSyntax.constData(), ts.data(),
                                          int(ts.size()));
        if (cond.bad()) {
            ASC_destroyAssociationParameters(&m_params);
            dropNetwork();
            return failure(QStringLiteral("Zu viele Präsentationskontexte."), cond);
        }
        id = T_ASC_PresentationContextID(id + 2);
    }

    // A host that does not answer must not block the window for minutes.
    dcmConnectionTimeout.set(peer.connectTimeout);
    // These are process-wide DCMTK settings, so the values of the latest open apply to every later
    // connection.
    dcmSocketReceiveTimeout.set(peer.dimseTimeout);
    dcmSocketSendTimeout.set(peer.dimseTimeout);
    cond = ASC_requestAssociation(m_net, m_params, &m_assoc);
    if (cond.bad()) {
        KMCondition result;
        // Only a rejection carries reasons; every other failure is reported as a peer that cannot
        // be reached or does not answer.
        if (cond == DUL_ASSOCIATIONREJECTED) {
            T_ASC_RejectParameters rej;
            ASC_getRejectParameters(m_params, &rej);
            result = KMCondition(KMCondition::StatusError,
                                 QStringLiteral("Die Verbindung wurde von %1 abgelehnt: %2.")
                                     .arg(peerName(peer), rejectReason(rej)),
                                 QString::fromLocal8Bit(cond.text()));
        } else {
            result = failure(QStringLiteral("Keine Verbindung zu %1: die Gegenstelle ist nicht erreichbar "
                                            "oder antwortet nicht.")
                                 .arg(peerName(peer)),
                             cond);
        }
        // Once DCMTK has built the association object, it owns the parameters; otherwise they are
        // freed on their own. Either way m_params must not be touched again.
        if (m_assoc) {
            ASC_destroyAssociation(&m_assoc); // frees the parameters too
            m_assoc = nullptr;
        } else {
            ASC_destroyAssociationParameters(&m_params);
        }
        m_params = nullptr;
        dropNetwork();
        return result;
    }
    // Counted before the context check, so an association rejected below for accepting no context
    // still counts.
    ++s_opened;
    // abort also drops the network, so the object is closed when this error returns.
    if (ASC_countAcceptedPresentationContexts(m_params) == 0) {
        abort();
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat keinen der angebotenen Dienste angenommen.").arg(peerName(peer)));
    }
    return KMCondition();
}

// Cached context IDs belong to the association that has ended, so they are cleared with the
// network.
void KMAssociation::dropNetwork()
{
    m_foundContexts.clear();
    if (m_net)
        ASC_dropNetwork(&m_net);
    m_net = nullptr;
}

// Closes gracefully and falls back to an abort if the release exchange fails. Destroying the
// association frees the parameters, hence the null. On a closed object only the network is
// dropped.
void KMAssociation::release()
{
    if (m_assoc) {
        OFCondition cond = ASC_releaseAssociation(m_assoc);
        if (cond.bad())
            ASC_abortAssociation(m_assoc);
        ASC_destroyAssociation(&m_assoc);
        m_assoc = nullptr;
        m_params = nullptr;
    }
    dropNetwork();
}

// Like release but without the release handshake; used after broken exchanges, where the peer may
// no longer answer.
void KMAssociation::abort()
{
    if (m_assoc) {
        ASC_abortAssociation(m_assoc);
        ASC_destroyAssociation(&m_assoc);
        m_assoc = nullptr;
        m_params = nullptr;
    }
    dropNetwork();
}

// Prefers a context that was accepted for exactly this abstract and transfer syntax. Otherwise it
// falls back to any context accepted for the abstract syntax. A result of 0 means none and is
// cached as well, so a miss is not searched again until the association ends.
T_ASC_PresentationContextID KMAssociation::findContext(const QByteArray &abstractSyntax,
                                                       const QByteArray &transferSyntax) const
{
    if (!m_assoc)
        return 0;
    // Asked for every image sent: the walk copies each proposed context whole
    // (all its transfer syntaxes), and the answer holds until the association ends.
    const QByteArray key = abstractSyntax + '\0' + transferSyntax;
    const auto known = m_foundContexts.constFind(key);
    if (known != m_foundContexts.constEnd())
        return known.value();
    T_ASC_PresentationContextID found = 0;
    // An empty transfer syntax skips the exact search and goes straight to the fallback.
    if (!transferSyntax.isEmpty()) {
        const int n = ASC_countPresentationContexts(m_params);
        for (int i = 0; i < n && !found; ++i) {
            T_ASC_PresentationContext pc;
            ASC_getPresentationContext(m_params, i, &pc);
            if (pc.resultReason == ASC_P_ACCEPTANCE && abstractSyntax == pc.abstractSyntax
                && transferSyntax == pc.acceptedTransferSyntax)
                found = pc.presentationContextID;
        }
    }
    if (!found)
        found = ASC_findAcceptedPresentationContextID(m_assoc, abstractSyntax.constData());
    m_foundContexts.insert(key, found);
    return found;
}

// Empty when closed, for ID 0, or when the ID names no accepted context.
QByteArray KMAssociation::acceptedTransferSyntax(T_ASC_PresentationContextID id) const
{
    if (!m_assoc || id == 0)
        return QByteArray();
    T_ASC_PresentationContext pc;
    if (ASC_findAcceptedPresentationContext(m_params, id, &pc).bad())
        return QByteArray();
    return QByteArray(pc.acceptedTransferSyntax);
}

// One entry per accepted context for the abstract syntax, in the order the contexts were proposed;
// two contexts accepted with the same syntax give it twice.
QList<QByteArray> KMAssociation::acceptedTransferSyntaxes(const QByteArray &abstractSyntax) const
{
    QList<QByteArray> out;
    if (!m_assoc)
        return out;
    const int n = ASC_countPresentationContexts(m_params);
    for (int i = 0; i < n; ++i) {
        T_ASC_PresentationContext pc;
        ASC_getPresentationContext(m_params, i, &pc);
        if (pc.resultReason == ASC_P_ACCEPTANCE && abstractSyntax == pc.abstractSyntax)
            out.append(QByteArray(pc.acceptedTransferSyntax));
    }
    return out;
}

KMCondition KMAssociation::echo()
{
    if (!m_assoc)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Keine Verbindung."));
    DIC_US status = 0;
    DcmDataset *detail = nullptr;
    // The message ID is used up even if the exchange fails.
    OFCondition cond = DIMSE_echoUser(m_assoc, m_nextMessageId++, m_blockMode, m_peer.dimseTimeout, &status,
                                      &detail);
    delete detail;
    // Only a broken exchange aborts; a peer that answers with a bad status keeps the association.
    if (cond.bad()) {
        abort();
        return failure(QStringLiteral("%1 hat auf den DICOM-Ping (C-ECHO) nicht geantwortet.").arg(peerName(m_peer)),
                       cond);
    }
    if (status != STATUS_Success)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat den DICOM-Ping (C-ECHO) mit dem Status 0x%2 beantwortet.")
                               .arg(peerName(m_peer))
                               .arg(status, 4, 16, QLatin1Char('0')));
    return KMCondition();
}

// Tests run in order, masks before exact codes. For example, 0xa701 masks to 0xa700 and gives
// "0xa701 (Refused: Out of Resources)", 0xc123 gives "Error: Cannot understand", and a code
// matching no test gives "Failure".
QString KMAssociation::storeStatusText(Uint16 status)
{
    QString kind;
    if (status == STATUS_Success)
        kind = QStringLiteral("Success");
    else if ((status & 0xff00) == 0xa700)
        kind = QStringLiteral("Refused: Out of Resources");
    else if ((status & 0xff00) == 0xa900)
        kind = QStringLiteral("Error: Data Set does not match SOP Class");
    else if ((status & 0xf000) == 0xc000)
        kind = QStringLiteral("Error: Cannot understand");
    else if (status == 0x0122)
        kind = QStringLiteral("Refused: SOP Class not supported");
    else if (status == 0x0124)
        kind = QStringLiteral("Refused: Not authorized");
    else if (status == 0x0211)
        kind = QStringLiteral("Unrecognized Operation");
    else if (status == 0x0110)
        kind = QStringLiteral("Processing Failure");
    else if (status == 0xb000 || status == 0xb007 || status == 0xb006)
        kind = QStringLiteral("Warning");
    else
        kind = QStringLiteral("Failure");
    return QStringLiteral("0x%1 (%2)").arg(status, 4, 16, QLatin1Char('0')).arg(kind);
}

namespace {
// work refers to store's local copy, so this must not outlive that call. sent starts when the data
// set has gone out, and workNs is the time spent in work.
struct AwaitingAnswer {
    T_ASC_Association *assoc;
    const std::function<void()> &work;
    bool poll;
    QElapsedTimer sent;
    qint64 workNs = 0;
};

// Waking a thread that sleeps on the socket costs tens of microseconds, at
// every image; a peer that answers within a fraction of a millisecond (on
// this machine, or across a fast switch) would spend a good part of each
// image waiting on that. So the answer is looked for without sleeping for a
// short while, and only while the answers keep coming that quickly: a slower
// peer costs that window once, at its first image.
void storeProgress(void *data, T_DIMSE_StoreProgress *progress, T_DIMSE_C_StoreRQ *)
{
    // DCMTK reports progress several times; only the end of sending matters here.
    if (progress->state != DIMSE_StoreEnd)
        return;
    auto *awaiting = static_cast<AwaitingAnswer *>(data);
    // The timer starts before work, so the elapsed time afterwards covers both the work and the
    // wait.
    awaiting->sent.start();
    if (awaiting->work)
        awaiting->work();
    awaiting->workNs = awaiting->sent.nsecsElapsed();
    if (awaiting->poll) {
        // Busy wait: a zero timeout makes ASC_dataWaiting return at once. It ends on the first
        // data or when the window has passed.
        while (!ASC_dataWaiting(awaiting->assoc, 0) && awaiting->sent.nsecsElapsed() < KMAssociation::answerPollNs) {
        }
    }
}
} // namespace

// The data set is converted in place to the accepted transfer syntax, so the caller's object may
// come back changed.
KMCondition KMAssociation::store(DcmDataset *dataset, T_ASC_PresentationContextID id, Uint16 *statusOut)
{
    if (!m_assoc)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Keine Verbindung."));
    if (!dataset || id == 0)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Kein passender Präsentationskontext."));

    T_ASC_PresentationContext pc;
    // The context for an ID from findContext; the lookup result is not checked.
    ASC_findAcceptedPresentationContext(m_params, id, &pc);
    const E_TransferSyntax xfer = DcmXfer(pc.acceptedTransferSyntax).getXfer();
    if (!dataset->canWriteXfer(xfer)) {
        // A failed conversion shows only as the second canWriteXfer check failing.
        dataset->chooseRepresentation(xfer, nullptr);
        if (!dataset->canWriteXfer(xfer))
            return KMCondition(KMCondition::StatusError,
                               QStringLiteral("Das Bild kann nicht in die vom Ziel angenommene Transfersyntax %1 "
                                              "umgewandelt werden.")
                                   .arg(QString::fromLatin1(DcmXfer(xfer).getXferName())));
    }

    // With VR UN too, where DCMTK's own getter gives the first byte.
    const QByteArray sopClass = stringFromTag(dataset, nullptr, DCM_SOPClassUID).toLatin1();
    const QByteArray sopInstance = stringFromTag(dataset, nullptr, DCM_SOPInstanceUID).toLatin1();

    T_DIMSE_C_StoreRQ req;
    std::memset(&req, 0, sizeof(req));
    // Each request takes the next message ID, shared with echo, find and move.
    req.MessageID = m_nextMessageId++;
    OFStandard::strlcpy(req.AffectedSOPClassUID, sopClass.constData(), sizeof(req.AffectedSOPClassUID));
    OFStandard::strlcpy(req.AffectedSOPInstanceUID, sopInstance.constData(), sizeof(req.AffectedSOPInstanceUID));
    req.DataSetType = DIMSE_DATASET_PRESENT;
    req.Priority = DIMSE_PRIORITY_MEDIUM;

    T_DIMSE_C_StoreRSP rsp;
    std::memset(&rsp, 0, sizeof(rsp));
    DcmDataset *detail = nullptr;
    // A copy: the work may replace the association's own.
    const std::function<void()> whileStoring = m_whileStoring;
    // Polling follows the flag learnt from the previous image.
    AwaitingAnswer awaiting{m_assoc, whileStoring, m_pollForAnswer, {}, 0};
    OFCondition cond = DIMSE_storeUser(m_assoc, id, &req, nullptr, dataset, storeProgress, &awaiting, m_blockMode,
                                       m_peer.dimseTimeout, &rsp, &detail, nullptr, 0);
    delete detail;
    // Work that outlasted the window says nothing about the peer's pace.
    if (awaiting.sent.isValid() && awaiting.workNs < answerPollNs)
        m_pollForAnswer = awaiting.sent.nsecsElapsed() < answerPollNs;
    if (cond.bad()) {
        // The association is unusable after a broken exchange; the next send opens a new one.
        abort();
        return failure(QStringLiteral("Das Senden an %1 ist fehlgeschlagen: die Verbindung wurde unterbrochen "
                                      "oder die Gegenstelle antwortet nicht.")
                           .arg(peerName(m_peer)),
                       cond);
    }
    // Set before the status is judged, so a caller also sees refusals; left alone when the
    // exchange broke.
    if (statusOut)
        *statusOut = rsp.DimseStatus;
    const Uint16 s = rsp.DimseStatus;
    // Every 0xBxxx status counts as success, for example 0xb007.
    const bool warning = (s & 0xf000) == 0xb000;
    if (s != STATUS_Success && !warning)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat das Bild nicht gespeichert: Status %2.")
                               .arg(peerName(m_peer), storeStatusText(s)));
    // An answer about another instance or class says nothing about this one:
    // its success cannot confirm the image.
    const auto differs = [](const char *answered, const QByteArray &sent) {
        return QByteArray(answered).trimmed() != sent.trimmed();
    };
    // Checked only when the peer included the field; blanks are trimmed from both sides, so
    // padding does not count as a difference.
    if ((rsp.opts & O_STORE_AFFECTEDSOPINSTANCEUID) && differs(rsp.AffectedSOPInstanceUID, sopInstance))
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat den Empfang eines anderen Bildes bestätigt (SOP Instance UID %2 "
                                          "statt %3).")
                               .arg(peerName(m_peer), QString::fromLatin1(rsp.AffectedSOPInstanceUID),
                                    QString::fromLatin1(sopInstance)));
    if ((rsp.opts & O_STORE_AFFECTEDSOPCLASSUID) && differs(rsp.AffectedSOPClassUID, sopClass))
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat den Empfang eines Bildes einer anderen SOP-Klasse bestätigt (%2 "
                                          "statt %3).")
                               .arg(peerName(m_peer), QString::fromLatin1(rsp.AffectedSOPClassUID),
                                    QString::fromLatin1(sopClass)));
    return KMCondition();
}

namespace {
// Carries the plain function pointer and its data through DCMTK's callback, which has a different
// signature.
struct FindCallbackData {
    void (*callback)(void *, DcmDataset *);
    void *data;
};
void findCallback(void *cbData, T_DIMSE_C_FindRQ *, int, T_DIMSE_C_FindRSP *, DcmDataset *answer)
{
    auto *d = static_cast<FindCallbackData *>(cbData);
    // Answers without an identifier data set are not passed on.
    if (d->callback && answer)
        d->callback(d->data, answer);
}
} // namespace

// Each answer reaches the callback during this call, before the final status is known. A final
// status other than success returns an error but keeps the association; only a broken exchange
// aborts it.
KMCondition KMAssociation::find(DcmDataset *query, const QByteArray &abstractSyntax,
                                void (*callback)(void *, DcmDataset *), void *data)
{
    if (!m_assoc)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Keine Verbindung."));
    // Found by abstract syntax alone, through findContext's fallback.
    const T_ASC_PresentationContextID id = findContext(abstractSyntax);
    if (id == 0)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 nimmt keine Suchanfragen (C-FIND) an.").arg(peerName(m_peer)));
    T_DIMSE_C_FindRQ req;
    std::memset(&req, 0, sizeof(req));
    req.MessageID = m_nextMessageId++;
    OFStandard::strlcpy(req.AffectedSOPClassUID, abstractSyntax.constData(), sizeof(req.AffectedSOPClassUID));
    req.DataSetType = DIMSE_DATASET_PRESENT;
    req.Priority = DIMSE_PRIORITY_MEDIUM;
    T_DIMSE_C_FindRSP rsp;
    std::memset(&rsp, 0, sizeof(rsp));
    DcmDataset *detail = nullptr;
    int count = 0;
    FindCallbackData cb{callback, data};
    OFCondition cond = DIMSE_findUser(m_assoc, id, &req, query, count, findCallback, &cb, m_blockMode,
                                      m_peer.dimseTimeout, &rsp, &detail);
    delete detail;
    if (cond.bad()) {
        abort();
        return failure(QStringLiteral("Die Suchanfrage an %1 ist fehlgeschlagen.").arg(peerName(m_peer)), cond);
    }
    if (rsp.DimseStatus != STATUS_Success)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 hat die Suchanfrage mit dem Status 0x%2 beantwortet.")
                               .arg(peerName(m_peer))
                               .arg(rsp.DimseStatus, 4, 16, QLatin1Char('0')));
    return KMCondition();
}

namespace {
// DCMTK keeps the connection's socket to its subclasses; its own waits count
// in whole seconds, too coarse for a window to stay live.
struct SocketOf : DcmTransportConnection {
    // Taking the address through the subclass yields a pointer to the base's protected getSocket,
    // which can then be called on any connection.
    static DcmNativeSocketType of(DcmTransportConnection *c) { return (c->*(&SocketOf::getSocket))(); }
};

// Whether the association's socket has data, waited for up to ms. Archives
// send each answer in PDUs of its own, so nothing of the next one waits in
// DCMTK's buffer once an answer has been read.
bool readable(T_ASC_Association *assoc, int ms)
{
    DcmTransportConnection *connection = DUL_getTransportConnection(assoc->DULassociation);
    // With no connection, "readable" is returned so that the receive that follows fails and
    // reports the cause.
    if (!connection)
        return true; // the read then reports what is wrong
    pollfd p{};
    p.fd = SocketOf::of(connection);
    p.events = POLLIN;
    const int n = ::poll(&p, 1, ms);
    // An interrupted poll counts as no data; any other poll error counts as readable, so the
    // receive reports it.
    return n > 0 || (n < 0 && errno != EINTR);
}
} // namespace

// The request is sent and the answers are read here instead of through one DIMSE call, so the wait
// can run in slices, the cancel hook can be asked, and the identifiers in the answers are thrown
// away.
KMCondition KMAssociation::move(DcmDataset *query, const QByteArray &abstractSyntax, const QString &moveDestination,
                                MoveResult *result, const std::function<bool()> &cancelWanted)
{
    if (result)
        *result = MoveResult();
    if (!m_assoc)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Keine Verbindung."));
    const T_ASC_PresentationContextID id = findContext(abstractSyntax);
    if (id == 0)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("%1 nimmt keine Abrufe (C-MOVE) an.").arg(peerName(m_peer)));
    T_DIMSE_Message request;
    std::memset(&request, 0, sizeof(request));
    request.CommandField = DIMSE_C_MOVE_RQ;
    T_DIMSE_C_MoveRQ &req = request.msg.CMoveRQ;
    req.MessageID = m_nextMessageId++;
    OFStandard::strlcpy(req.AffectedSOPClassUID, abstractSyntax.constData(), sizeof(req.AffectedSOPClassUID));
    req.DataSetType = DIMSE_DATASET_PRESENT;
    req.Priority = DIMSE_PRIORITY_MEDIUM;
    // A destination title longer than the field is cut to fit.
    OFStandard::strlcpy(req.MoveDestination, moveDestination.toLatin1().constData(), sizeof(req.MoveDestination));
    // Every failure path goes through here, so an error always leaves the association aborted.
    const auto broken = [this](const OFCondition &cond) {
        abort();
        return failure(QStringLiteral("Der Abruf (C-MOVE) von %1 ist fehlgeschlagen: die Verbindung wurde "
                                      "unterbrochen oder die Gegenstelle antwortet nicht.")
                           .arg(peerName(m_peer)),
                       cond);
    };
    // The images go to the program's own receiver, not to a sub-operation network.
    OFCondition cond = DIMSE_sendMessageUsingMemoryData(m_assoc, id, &request, nullptr, query, nullptr, nullptr);
    if (cond.bad())
        return broken(cond);

    // The answer is awaited in short slices: the caller keeps its window
    // going between them and may cancel. An archive may hold the request
    // pending for as long as it likes; only its silence is bounded.
    const int sliceMs = 20;
    // At least one second: a zero timeout would otherwise end the wait at once. For example, a
    // timeout of 30 gives 30000 ms.
    const qint64 silenceMs = qint64(qMax(1, m_peer.dimseTimeout)) * 1000;
    // An archive that does not end the retrieval soon after a C-CANCEL is left.
    const qint64 cancelGraceMs = 500;
    QElapsedTimer quiet, sinceCancel, sinceAsked;
    quiet.start();
    sinceAsked.start();
    bool cancelSent = false;
    T_DIMSE_C_MoveRSP rsp;
    std::memset(&rsp, 0, sizeof(rsp));
    for (;;) {
        const bool data = readable(m_assoc, sliceMs);
        // The hook is asked after each slice without data and at least every 20 ms while answers
        // keep coming. Once a cancel has been sent, it is not asked again.
        if (!cancelSent && cancelWanted && (!data || sinceAsked.elapsed() >= sliceMs)) {
            sinceAsked.restart();
            if (cancelWanted()) {
                cond = DIMSE_sendCancelRequest(m_assoc, id, req.MessageID);
                if (cond.bad())
                    return broken(cond);
                cancelSent = true;
                sinceCancel.start();
            }
        }
        // After the grace period the loop ends even if pending answers keep coming; rsp then holds
        // the last one read.
        if (cancelSent && sinceCancel.elapsed() >= cancelGraceMs)
            break;
        if (!data) {
            // Only unbroken silence counts: quiet restarts at each answer, so a long run of
            // pending answers never times out.
            if (quiet.elapsed() >= silenceMs)
                return broken(DIMSE_NODATAAVAILABLE);
            continue;
        }
        T_DIMSE_Message answer;
        std::memset(&answer, 0, sizeof(answer));
        T_ASC_PresentationContextID answerId = 0;
        DcmDataset *detail = nullptr;
        cond = DIMSE_receiveCommand(m_assoc, m_blockMode, m_peer.dimseTimeout, &answerId, &answer, &detail);
        delete detail;
        if (cond.bad())
            return broken(cond);
        // Any other command, or an answer to another message, leaves the association in an unknown
        // state.
        if (answer.CommandField != DIMSE_C_MOVE_RSP || answer.msg.CMoveRSP.MessageIDBeingRespondedTo != req.MessageID)
            return broken(DIMSE_BADCOMMANDTYPE);
        rsp = answer.msg.CMoveRSP;
        // Identifiers sent with an answer are read only to clear them from the connection, then
        // deleted.
        if (rsp.DataSetType != DIMSE_DATASET_NULL) {
            DcmDataset *ids = nullptr;
            cond = DIMSE_receiveDataSetInMemory(m_assoc, m_blockMode, m_peer.dimseTimeout, &answerId, &ids, nullptr,
                                                nullptr);
            delete ids;
            if (cond.bad())
                return broken(cond);
        }
        quiet.restart();
        // Pending answers keep the loop going; the first final one ends it.
        if (!DICOM_PENDING_STATUS(rsp.DimseStatus))
            break;
    }
    // The counts come from the last answer read; if none came, they are zero, since rsp was
    // cleared.
    if (result) {
        result->status = rsp.DimseStatus;
        result->completed = rsp.NumberOfCompletedSubOperations;
        result->failed = rsp.NumberOfFailedSubOperations;
        result->warnings = rsp.NumberOfWarningSubOperations;
        result->cancelled = cancelSent;
    }
    if (cancelSent) {
        // Without the archive's final answer the association is in an unknown state.
        if (DICOM_PENDING_STATUS(rsp.DimseStatus) || rsp.MessageIDBeingRespondedTo != req.MessageID)
            abort();
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Der Abruf (C-MOVE) von %1 wurde abgebrochen.").arg(peerName(m_peer)));
    }
    const Uint16 s = rsp.DimseStatus;
    // Warnings count as success, for example 0xb000, which masks to 0xb000.
    if (s == STATUS_Success || (s & 0xf000) == 0xb000)
        return KMCondition();
    QString reason;
    // Example: 0xa801 names the destination title the archive does not know, and 0xa702 masks to
    // 0xa700 and gives the out-of-resources reason.
    if (s == 0xa801)
        reason = QStringLiteral("das Ziel %1 ist dem Archiv nicht bekannt").arg(moveDestination);
    else if ((s & 0xff00) == 0xa700)
        reason = QStringLiteral("keine Ressourcen");
    else if (s == 0x0124 || s == 0x0122)
        reason = QStringLiteral("abgelehnt");
    else if (s == 0xfe00)
        reason = QStringLiteral("abgebrochen");
    else
        reason = QStringLiteral("Fehler");
    return KMCondition(KMCondition::StatusError,
                       QStringLiteral("%1 hat den Abruf (C-MOVE) mit dem Status 0x%2 beantwortet (%3).")
                           .arg(peerName(m_peer))
                           .arg(s, 4, 16, QLatin1Char('0'))
                           .arg(reason));
}
