// Receives the images an archive sends for the program's C-MOVE requests, in a thread of its own.
#include "KMStoreReceiver.h"
#include "KMAssociation.h"

#include <QList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scp.h>

#include <arpa/inet.h>
#include <netdb.h>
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

// An IPv4 or IPv6 address as bytes; an IPv4 address mapped into IPv6 is
// the IPv4 address.
struct Address {
    QByteArray bytes;

    static Address of(const sockaddr *sa)
    {
        Address a;
        if (sa->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
            a.bytes = QByteArray(reinterpret_cast<const char *>(&in->sin_addr), 4);
        } else if (sa->sa_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
            a.bytes = QByteArray(reinterpret_cast<const char *>(&in6->sin6_addr), 16);
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
                a.bytes = a.bytes.right(4);
        }
        return a;
    }
    static Address parse(const QString &text)
    {
        in_addr v4{};
        in6_addr v6{};
        const QByteArray t = text.trimmed().toLatin1();
        sockaddr_storage ss{};
        if (::inet_pton(AF_INET, t.constData(), &v4) == 1) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr = v4;
        } else if (::inet_pton(AF_INET6, t.constData(), &v6) == 1) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = v6;
        }
        return of(reinterpret_cast<const sockaddr *>(&ss));
    }
    // The addresses a host name or address stands for.
    static QList<Address> resolve(const QString &host)
    {
        QList<Address> out;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (::getaddrinfo(host.toLatin1().constData(), nullptr, &hints, &found) != 0)
            return out;
        for (const addrinfo *i = found; i; i = i->ai_next) {
            const Address a = of(i->ai_addr);
            if (!a.bytes.isEmpty() && !out.contains(a))
                out.append(a);
        }
        ::freeaddrinfo(found);
        return out;
    }
    bool isLoopback() const
    {
        static const QByteArray v6Loopback = QByteArray(15, '\0') + '\1';
        return (bytes.size() == 4 && bytes.at(0) == 127) || bytes == v6Loopback;
    }
    bool operator==(const Address &o) const { return !bytes.isEmpty() && bytes == o.bytes; }
};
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

    // The archive: its calling AE title and addresses (set before the thread starts).
    QString archiveAeTitle;
    QString archiveHost;
    QList<Address> archiveAddresses;
    std::atomic<int> refusedAssociations{0};

    std::mutex mutex;
    std::condition_variable arrived;
    QByteArray expected;
    DcmDataset *received = nullptr;
    QString lastRefusal;

    void refuseAssociation(const QString &why)
    {
        ++refusedAssociations;
        std::lock_guard<std::mutex> lock(mutex);
        lastRefusal = why;
    }

    bool isArchiveAddress(const QString &peerText) const
    {
        // A name that resolves to nothing leaves the AE title alone to check.
        if (archiveAddresses.isEmpty())
            return true;
        const Address parsed = Address::parse(peerText);
        const QList<Address> peers = parsed.bytes.isEmpty() ? Address::resolve(peerText) : QList<Address>{parsed};
        for (const Address &peer : peers) {
            for (const Address &a : archiveAddresses) {
                if (a == peer)
                    return true;
                // An archive on this machine may call from any loopback address.
                if (a.isLoopback() && peer.isLoopback())
                    return true;
            }
        }
        return false;
    }

    // Whether an image with this SOP Instance UID is the one to take.
    bool wanted(const QByteArray &uid)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !expected.isEmpty() && uid == expected && !received;
    }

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
        // Judged by the command alone: an image not asked for ends the
        // association before any of its data set is read. (DCMTK's SCP
        // offers no way to skip a data set unread but the abort.)
        if (!d->wanted(QByteArray(req.AffectedSOPInstanceUID).trimmed())) {
            ++d->refused;
            return DIMSE_BADDATA;
        }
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
    OFBool checkCallingAETitleAccepted(const OFString &callingAE) override
    {
        const QString calling = QString::fromLatin1(callingAE.c_str()).trimmed();
        if (calling == d->archiveAeTitle)
            return OFTrue;
        d->refuseAssociation(QStringLiteral("eine Verbindung unter dem AE-Titel \"%1\" wurde abgelehnt, erwartet "
                                            "wird der AE-Titel des Archivs \"%2\"")
                                 .arg(calling, d->archiveAeTitle));
        return OFFalse;
    }
    OFBool checkCallingHostAccepted(const OFString &) override
    {
        // DCMTK hands over an empty text here; the peer's address is kept apart.
        const QString ip = QString::fromLatin1(getPeerIP().c_str()).trimmed();
        if (d->isArchiveAddress(ip))
            return OFTrue;
        d->refuseAssociation(QStringLiteral("eine Verbindung von der Adresse %1 wurde abgelehnt, erwartet wird eine "
                                            "Adresse des Archivs (%2)")
                                 .arg(ip, d->archiveHost));
        return OFFalse;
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

int KMStoreReceiver::refusedAssociationCount() const
{
    return d->refusedAssociations.load();
}

QString KMStoreReceiver::lastRefusal() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastRefusal;
}

QString KMStoreReceiver::archiveAeTitle() const
{
    return d->archiveAeTitle;
}

QString KMStoreReceiver::archiveHost() const
{
    return d->archiveHost;
}

KMCondition KMStoreReceiver::start(const QString &aeTitle, int port, const QString &archiveAeTitle,
                                   const QString &archiveHost)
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

    if (archiveAeTitle.trimmed().isEmpty() || archiveHost.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Für den Bildempfang (C-MOVE) ist kein Archiv angegeben, dessen Bilder "
                                          "angenommen werden."));

    d->stop = false;
    d->associations = 0;
    d->refused = 0;
    d->refusedAssociations = 0;
    d->lastRefusal.clear();
    d->archiveAeTitle = archiveAeTitle.trimmed();
    d->archiveHost = archiveHost.trimmed();
    d->archiveAddresses = Address::resolve(d->archiveHost);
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

DcmDataset *KMStoreReceiver::take(int timeoutMs, const std::function<bool()> &cancelWanted, bool *cancelled)
{
    if (cancelled)
        *cancelled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qMax(0, timeoutMs));
    std::unique_lock<std::mutex> lock(d->mutex);
    const auto here = [this] { return d->received != nullptr; };
    if (!cancelWanted) {
        d->arrived.wait_until(lock, deadline, here);
    } else {
        // In short slices, the lock released while the caller is asked.
        while (!here() && std::chrono::steady_clock::now() < deadline) {
            const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            d->arrived.wait_until(lock, std::min(deadline, slice), here);
            if (here())
                break;
            lock.unlock();
            const bool cancel = cancelWanted();
            lock.lock();
            if (cancel) {
                if (cancelled)
                    *cancelled = true;
                break;
            }
        }
    }
    DcmDataset *ds = d->received;
    d->received = nullptr;
    d->expected.clear();
    return ds;
}
