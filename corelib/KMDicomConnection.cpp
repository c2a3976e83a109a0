/*
 * Keeps the program's own DICOM identity (AE title, port, ACSE and DIMSE timeouts) in one
 * process-wide record that the static setters change and the getters read. From that and a
 * connection's typed AE title, host and port it builds the peer description for associations.
 * testConnection opens a short-lived verification association with capped timeouts and sends a
 * C-ECHO. storeAssociation keeps one association per connection, created on first use and carrying
 * the while-storing work; closeAssociations and the destructor delete it.
 */
#include "KMDicomConnection.h"
#include "KMAssociation.h"

#include <dcmtk/dcmdata/dcuid.h>

QString KMDicomConnection::st_strReceivePortCMove = QStringLiteral("10104");
bool KMDicomConnection::st_bActivateCStoreSCP = false;

namespace {
struct OwnStandards {
    QString aeTitle = QStringLiteral("QUORIN");
    QString port = QStringLiteral("104");
    int acseTimeout = 60;
    int dimseTimeout = 60;
};
OwnStandards &own()
{
    static OwnStandards s;
    return s;
}
} // namespace

KMDicomConnection::KMDicomConnection(int type, QObject *parent) : QObject(parent), connectionType(type) {}

KMDicomConnection::~KMDicomConnection()
{
    closeAssociations();
}

// Only the AE title, port and the two timeouts are kept; the other arguments are ignored. A
// timeout of zero or less keeps the value before it, e.g. acse 0 leaves 60.
void KMDicomConnection::setOwnStandards(bool, const QString &aeTitle, const QString &port, int acse, int,
                                        int dimse, bool, const QString &, const QString &)
{
    own().aeTitle = aeTitle;
    own().port = port;
    if (acse > 0)
        own().acseTimeout = acse;
    if (dimse > 0)
        own().dimseTimeout = dimse;
}

void KMDicomConnection::setLocaleAET(const QString &aeTitle)
{
    own().aeTitle = aeTitle;
}

QString KMDicomConnection::localeAET()
{
    return own().aeTitle;
}

QString KMDicomConnection::ownPort()
{
    return own().port;
}

int KMDicomConnection::acseTimeout()
{
    return own().acseTimeout;
}

int KMDicomConnection::dimseTimeout()
{
    return own().dimseTimeout;
}

// With the default ACSE timeout of 60 this gives 10; a smaller ACSE timeout, e.g. 5, is used as it
// is.
int KMDicomConnection::connectTimeout()
{
    // A host that does not answer must not freeze the window for long.
    return qMin(10, own().acseTimeout);
}

static KMAssociation::Peer peerOf(const KMDicomConnection &c, int acse, int dimse)
{
    KMAssociation::Peer p;
    p.callingAETitle = KMDicomConnection::localeAET();
    p.calledAETitle = c.aeTitle;
    p.host = c.host;
    bool ok = false;
    const int port = c.port.trimmed().toInt(&ok);
    // A port that does not parse as a whole number, e.g. empty or "10 4", becomes -1.
    p.port = ok ? port : -1;
    p.connectTimeout = KMDicomConnection::connectTimeout();
    p.acseTimeout = acse;
    p.dimseTimeout = dimse;
    return p;
}

KMAssociation::Peer KMDicomConnection::associationPeer() const
{
    return peerOf(*this, acseTimeout(), dimseTimeout());
}

KMCondition KMDicomConnection::testConnection()
{
    KMAssociation assoc;
    assoc.addContext(UID_VerificationSOPClass,
                     {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax});
    // The test answers within seconds or not at all.
    KMCondition cond = assoc.open(peerOf(*this, qMin(15, acseTimeout()), qMin(15, dimseTimeout())));
    if (cond.bad())
        return cond;
    cond = assoc.echo();
    assoc.release();
    return cond;
}

KMAssociation *KMDicomConnection::storeAssociation()
{
    if (!m_storeAssociation) {
        m_storeAssociation = new KMAssociation;
        // Passed on at creation so work set before the first send still applies; setWhileStoring
        // updates it later.
        m_storeAssociation->setWhileStoring(m_whileStoring);
    }
    return m_storeAssociation;
}

void KMDicomConnection::setWhileStoring(std::function<void()> work)
{
    m_whileStoring = std::move(work);
    if (m_storeAssociation)
        m_storeAssociation->setWhileStoring(m_whileStoring);
}

void KMDicomConnection::closeAssociations()
{
    delete m_storeAssociation;
    m_storeAssociation = nullptr;
}
