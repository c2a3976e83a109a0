#pragma once

#include "KMAssociation.h"
#include "KMCondition.h"

#include <QObject>
#include <QString>

// A DICOM peer (AE title, host, port as the user typed them). The cards set
// the text members directly.
class KMDicomConnection : public QObject
{
    Q_OBJECT
public:
    explicit KMDicomConnection(int connectionType = 0, QObject *parent = nullptr);
    ~KMDicomConnection() override;

    int connectionType;
    QString aeTitle;     // called AE title of the peer
    QString description; // shown name of the peer
    QString host;
    QString port;

    // Peer description for an association to this target.
    KMAssociation::Peer associationPeer() const;

    // C-ECHO on an association of its own, with bounded timeouts.
    KMCondition testConnection();

    // The association kept open for sending to this peer (see sendImage);
    // created on first use, reopened after an error.
    KMAssociation *storeAssociation();
    void closeAssociations();

    // --- the program's own DICOM identity ------------------------------------
    static void setOwnStandards(bool useTls, const QString &aeTitle, const QString &port, int acseTimeout,
                                int maxPduKb, int dimseTimeout, bool implicitOnly, const QString &reserved1,
                                const QString &reserved2);
    static void setLocaleAET(const QString &aeTitle);
    static QString localeAET();
    static QString ownPort();
    static int acseTimeout();
    static int dimseTimeout();
    static int connectTimeout();

    static QString st_strReceivePortCMove;
    static bool st_bActivateCStoreSCP;

private:
    KMAssociation *m_storeAssociation = nullptr;
};
