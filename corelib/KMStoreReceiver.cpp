// Receives the images an archive sends for the program's C-MOVE requests, in a thread of its own.
#include "KMStoreReceiver.h"
#include "KMAssociation.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
// Accepted in this order: uncompressed first, so the receiver never asks a
// peer to compress what it keeps uncompressed; then what archives store.
const char *const transferSyntaxes[] = {
    UID_LittleEndianExplicitTransferSyntax,
    UID_LittleEndianImplicitTransferSyntax,
    UID_BigEndianExplicitTransferSyntax,
    UID_DeflatedExplicitVRLittleEndianTransferSyntax,
    UID_JPEGProcess14SV1TransferSyntax,
    UID_JPEGProcess14TransferSyntax,
    UID_JPEGLSLosslessTransferSyntax,
    UID_JPEG2000LosslessOnlyTransferSyntax,
    UID_RLELosslessTransferSyntax,
    UID_JPEGProcess1TransferSyntax,
    UID_JPEGProcess2_4TransferSyntax,
    UID_JPEGLSLossyTransferSyntax,
    UID_JPEG2000TransferSyntax,
};

// How long an idle association of the archive may stay open; also the
// longest a stop waits for one.
const Uint32 idleSeconds = 15;

// A connection that closes at once: the waiting thread wakes up, finds no
// association request and sees its stop flag, instead of waiting out its
// one-second poll.
void wake(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    ::close(fd);
}
} // namespace

class KMStoreReceiver::Private
{
public:
    class Scp;

    std::unique_ptr<Scp> scp;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> associations{0};
    std::atomic<int> refused{0};
    QString aeTitle;
    int port = 0;

    std::mutex mutex;
    std::condition_variable arrived;
    QByteArray expected;
    DcmDataset *received = nullptr;

    // Called in the receiver's thread; takes ownership of ds.
    bool deliver(DcmDataset *ds)
    {
        OFString uid;
        if (ds)
            ds->findAndGetOFString(DCM_SOPInstanceUID, uid);
        const QByteArray got = QByteArray(uid.c_str()).trimmed();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ds && !expected.isEmpty() && got == expected && !received) {
                received = ds;
                arrived.notify_all();
                return true;
            }
        }
        delete ds;
        ++refused;
        return false;
    }
};

class KMStoreReceiver::Private::Scp : public DcmSCP
{
public:
    explicit Scp(Private *d) : d(d) {}

protected:
    OFCondition handleIncomingCommand(T_DIMSE_Message *msg, const DcmPresentationContextInfo &info) override
    {
        if (msg->CommandField != DIMSE_C_STORE_RQ)
            return DcmSCP::handleIncomingCommand(msg, info);
        T_DIMSE_C_StoreRQ &req = msg->msg.CStoreRQ;
        DcmDataset *ds = nullptr;
        OFCondition cond = receiveSTORERequest(req, info.presentationContextID, ds);
        if (cond.bad()) {
            delete ds;
            return cond;
        }
        // The image is handed over before the answer goes out: the archive
        // answers the C-MOVE only after it has this answer.
        const Uint16 status = d->deliver(ds) ? Uint16(STATUS_Success) : Uint16(0x0124); // refused: not authorised
        return sendSTOREResponse(info.presentationContextID, req, status);
    }

    OFBool checkCalledAETitleAccepted(const OFString &calledAE) override
    {
        return QString::fromLatin1(calledAE.c_str()).trimmed() == d->aeTitle.trimmed();
    }
    void notifyAssociationAcknowledge() override { ++d->associations; }
    OFBool stopAfterConnectionTimeout() override { return d->stop.load(); }
    OFBool stopAfterCurrentAssociation() override { return d->stop.load(); }

private:
    Private *d;
};

KMStoreReceiver::KMStoreReceiver() : d(std::make_unique<Private>()) {}

KMStoreReceiver::~KMStoreReceiver()
{
    stop();
}

bool KMStoreReceiver::isRunning() const
{
    return d->thread.joinable();
}

int KMStoreReceiver::port() const
{
    return d->port;
}

QString KMStoreReceiver::aeTitle() const
{
    return d->aeTitle;
}

int KMStoreReceiver::associationCount() const
{
    return d->associations.load();
}

int KMStoreReceiver::refusedCount() const
{
    return d->refused.load();
}

KMCondition KMStoreReceiver::start(const QString &aeTitle, int port)
{
    stop();
    auto fail = [&](const QString &reason, const QString &details = QString()) {
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Der Port %1 für den Bildempfang (C-MOVE) kann nicht geöffnet werden: %2.")
                               .arg(port)
                               .arg(reason),
                           details);
    };
    if (aeTitle.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Für den Bildempfang (C-MOVE) ist kein eigener AE-Titel eingestellt."));
    if (port < 1 || port > 65535)
        return fail(QStringLiteral("die Portnummer ist ungültig"));

    d->stop = false;
    d->associations = 0;
    d->refused = 0;
    d->aeTitle = aeTitle.trimmed();
    d->port = port;
    d->scp = std::make_unique<Private::Scp>(d.get());
    DcmSCPConfig &cfg = d->scp->getConfig();
    cfg.setAETitle(d->aeTitle.toLatin1().constData());
    cfg.setRespondWithCalledAETitle(OFFalse);
    cfg.setPort(Uint16(port));
    cfg.setHostLookupEnabled(OFFalse);
    // Without a peer, the thread looks at its stop flag every second.
    cfg.setConnectionBlockingMode(DUL_NOBLOCK);
    cfg.setConnectionTimeout(1);
    cfg.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
    cfg.setDIMSETimeout(idleSeconds);
    cfg.setACSETimeout(30);

    OFList<OFString> syntaxes;
    for (const char *ts : transferSyntaxes)
        syntaxes.push_back(ts);
    OFList<OFString> echoSyntaxes;
    echoSyntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
    echoSyntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
    d->scp->addPresentationContext(UID_VerificationSOPClass, echoSyntaxes);
    for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i)
        d->scp->addPresentationContext(dcmAllStorageSOPClassUIDs[i], syntaxes);

    kmDisableNagle();
    // The SCP switches DCMTK's input data correction off for the whole
    // process; the program's other readers rely on it.
    const OFBool correction = dcmEnableAutomaticInputDataCorrection.get();
    const OFCondition cond = d->scp->openListenPort();
    dcmEnableAutomaticInputDataCorrection.set(correction);
    if (cond.bad()) {
        d->scp.reset();
        if (cond == NET_EC_InsufficientPortPrivileges)
            return fail(QStringLiteral("Ports unter 1024 dürfen nur mit Administratorrechten geöffnet werden; bitte "
                                       "stellen Sie in Quorin.ini einen Port über 1024 ein"),
                        QString::fromLocal8Bit(cond.text()));
        return fail(QStringLiteral("der Port ist bereits belegt oder gesperrt"), QString::fromLocal8Bit(cond.text()));
    }
    Private::Scp *scp = d->scp.get();
    d->thread = std::thread([scp] { scp->acceptAssociations(); });
    return KMCondition();
}

void KMStoreReceiver::stop()
{
    if (d->thread.joinable()) {
        d->stop = true;
        wake(d->port);
        d->thread.join();
    }
    d->scp.reset();
    std::lock_guard<std::mutex> lock(d->mutex);
    delete d->received;
    d->received = nullptr;
    d->expected.clear();
}

void KMStoreReceiver::expect(const QString &sopInstanceUid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    delete d->received;
    d->received = nullptr;
    d->expected = sopInstanceUid.trimmed().toLatin1();
}

DcmDataset *KMStoreReceiver::take(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    d->arrived.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [this] { return d->received != nullptr; });
    DcmDataset *ds = d->received;
    d->received = nullptr;
    d->expected.clear();
    return ds;
}
