#pragma once

#include "KMArchiveQuery.h"
#include "KMAssociation.h"
#include "KMCondition.h"

#include <QObject>
#include <QString>

#include <functional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class KMImage;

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
    // Work for the time the peer stores each sent image (see KMAssociation).
    void setWhileStoring(std::function<void()> work);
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
    std::function<void()> m_whileStoring;
};

// C-STORE of the image, with its changed records, to the target over the
// target's kept association (one association for a whole run; it is opened
// on first use, again after a failure, and again with more presentation
// contexts only when an image needs a class or syntax not yet offered). A
// compressed image goes in its own syntax where the target takes it, else
// decompressed; preferred is tried first among the others. Bad when the
// target refuses or fails (the text carries the DIMSE status); warnings are
// good. releaseAfterwards closes the association after this image. The
// loaded file is never changed. storeStatus, when given, receives the
// archive's answer (0 success, 0xBxxx a warning) or 0xFFFF without one.
KMCondition sendImage(KMImage *image, KMDicomConnection *target, bool releaseAfterwards = false,
                      E_TransferSyntax preferred = EXS_LittleEndianExplicit, Uint16 *storeStatus = nullptr);

// Under which patients the target holds one instance (an image query, see
// KMArchiveQuery::imageHolding), asked on the association kept for sending
// to it: one association serves a run's images and their confirmations.
KMCondition queryImageHolding(KMDicomConnection *target, const QString &patientId, const QString &studyUid,
                              const QString &seriesUid, const QString &sopInstanceUid,
                              KMArchiveQuery::ImageHolding &holding);
// The same for several instances of one series in one query.
KMCondition queryImageHoldings(KMDicomConnection *target, const QString &patientId, const QString &studyUid,
                               const QString &seriesUid, const QStringList &sopInstanceUids,
                               QHash<QString, KMArchiveQuery::ImageHolding> &holdings);
