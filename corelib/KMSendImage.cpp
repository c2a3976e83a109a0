#include "KMArchiveQuery.h"
#include "KMAssociation.h"
#include "KMDicomConnection.h"
#include "KMDicomUtils.h"
#include "KMImage.h"

#include <QDir>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <memory>

namespace {

// Storage classes offered when an association is first opened, so that a run
// over the usual X-ray images does not have to reopen for each new class.
const char *const commonStorageClasses[] = {
    UID_ComputedRadiographyImageStorage,
    UID_DigitalXRayImageStorageForPresentation,
    UID_DigitalXRayImageStorageForProcessing,
    UID_DigitalMammographyXRayImageStorageForPresentation,
    UID_DigitalIntraOralXRayImageStorageForPresentation,
    UID_SecondaryCaptureImageStorage,
    UID_XRayAngiographicImageStorage,
    UID_XRayRadiofluoroscopicImageStorage,
    UID_CTImageStorage,
    UID_MRImageStorage,
    UID_UltrasoundImageStorage,
    UID_UltrasoundMultiframeImageStorage,
    UID_GrayscaleSoftcopyPresentationStateStorage,
};

bool isUncompressed(E_TransferSyntax x)
{
    return x == EXS_LittleEndianExplicit || x == EXS_LittleEndianImplicit || x == EXS_BigEndianExplicit;
}

bool isLossy(E_TransferSyntax x)
{
    return x == EXS_JPEGProcess1 || x == EXS_JPEGProcess2_4 || x == EXS_JPEGLSLossy || x == EXS_JPEG2000;
}

QByteArray uidOf(E_TransferSyntax x)
{
    return QByteArray(DcmXfer(x).getXferID());
}

bool samePeer(const KMAssociation::Peer &a, const KMAssociation::Peer &b)
{
    return a.callingAETitle == b.callingAETitle && a.calledAETitle.trimmed() == b.calledAETitle.trimmed()
        && a.host.trimmed() == b.host.trimmed() && a.port == b.port;
}

struct Offer {
    QByteArray abstractSyntax;
    QList<QByteArray> transferSyntaxes;
};

// The contexts an image needs: its class with the uncompressed syntaxes
// (preferred first), its own compressed syntax and a compressed preferred
// one each in a context of their own, so the peer can accept them apart.
QList<Offer> offersFor(const QByteArray &sopClass, E_TransferSyntax own, E_TransferSyntax preferred)
{
    QList<QByteArray> plain;
    if (isUncompressed(preferred))
        plain << uidOf(preferred);
    for (E_TransferSyntax x : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit})
        if (!plain.contains(uidOf(x)))
            plain << uidOf(x);
    QList<Offer> offers{{sopClass, plain}};
    if (own != EXS_Unknown && !isUncompressed(own))
        offers << Offer{sopClass, {uidOf(own)}};
    if (preferred != EXS_Unknown && !isUncompressed(preferred) && preferred != own)
        offers << Offer{sopClass, {uidOf(preferred)}};
    return offers;
}

// The accepted context to send in: the image's own compressed syntax, the
// preferred one, then explicit and implicit little endian; else any
// accepted context of the class (the data set is converted where it can be).
T_ASC_PresentationContextID chooseContext(const KMAssociation &assoc, const QByteArray &sopClass,
                                          E_TransferSyntax own, E_TransferSyntax preferred)
{
    QList<E_TransferSyntax> order;
    if (own != EXS_Unknown && !isUncompressed(own))
        order << own;
    if (preferred != EXS_Unknown)
        order << preferred;
    order << EXS_LittleEndianExplicit << EXS_LittleEndianImplicit;
    if (own != EXS_Unknown)
        order << own;
    for (E_TransferSyntax x : order) {
        const QByteArray ts = uidOf(x);
        const T_ASC_PresentationContextID id = assoc.findContext(sopClass, ts);
        if (id != 0 && assoc.acceptedTransferSyntax(id) == ts)
            return id;
    }
    return assoc.findContext(sopClass);
}

// The first offer of the kept association: the usual storage classes and
// the image queries that confirm what was stored, so that neither needs an
// association of its own.
void addCommonContexts(KMAssociation *assoc, const QByteArray &sopClass, E_TransferSyntax preferred)
{
    const QList<QByteArray> plain = offersFor(QByteArray(), EXS_Unknown, preferred).first().transferSyntaxes;
    for (const char *c : commonStorageClasses)
        if (sopClass != c)
            assoc->addContext(c, plain);
    assoc->addContext(UID_FINDStudyRootQueryRetrieveInformationModel, plain);
    assoc->addContext(UID_FINDPatientRootQueryRetrieveInformationModel, plain);
}

QString className(const QByteArray &uid)
{
    const char *name = dcmFindNameOfUID(uid.constData(), nullptr);
    return name ? QStringLiteral("%1 (%2)").arg(QString::fromLatin1(name), QString::fromLatin1(uid))
                : QString::fromLatin1(uid);
}

} // namespace

KMCondition sendImage(KMImage *image, KMDicomConnection *target, bool releaseAfterwards, E_TransferSyntax preferred,
                      Uint16 *storeStatus)
{
    if (storeStatus)
        *storeStatus = 0xffff;
    if (!image)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es wurde kein Bild zum Senden angegeben."));
    if (!target)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es wurde kein Ziel zum Senden angegeben."));

    DcmDataset *ds = nullptr;
    KMCondition cond = image->outgoingDataset(&ds);
    if (cond.bad())
        return cond;
    const QString file = QDir::toNativeSeparators(image->fileName());
    // Read as a reader reads them: an archive that did not know an attribute
    // may have kept it with VR UN, whose first value DCMTK gives as a byte.
    const QByteArray sopClass = stringFromTag(ds, nullptr, DCM_SOPClassUID).toLatin1();
    const QByteArray sopInstance = stringFromTag(ds, nullptr, DCM_SOPInstanceUID).toLatin1();
    if (sopClass.isEmpty())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Das Bild %1 hat keine SOP Class UID und kann nicht gesendet werden.").arg(file));
    if (sopInstance.isEmpty())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Das Bild %1 hat keine SOP Instance UID und kann nicht gesendet werden.")
                               .arg(file));
    const E_TransferSyntax own = ds->getOriginalXfer();

    KMAssociation *assoc = target->storeAssociation();
    const KMAssociation::Peer peer = target->associationPeer();
    if (assoc->isOpen() && !samePeer(assoc->peer(), peer))
        assoc->release();

    QList<Offer> missing;
    for (const Offer &o : offersFor(sopClass, own, preferred))
        for (const QByteArray &ts : o.transferSyntaxes)
            if (!assoc->proposes(o.abstractSyntax, ts)) {
                missing << o;
                break;
            }
    if (!missing.isEmpty()) {
        // Up to 128 contexts fit into one association.
        if (assoc->contextCount() + missing.size() > 120)
            assoc->clearContexts();
        if (assoc->contextCount() == 0)
            addCommonContexts(assoc, sopClass, preferred);
        for (const Offer &o : qAsConst(missing))
            assoc->addContext(o.abstractSyntax, o.transferSyntaxes);
        if (assoc->isOpen())
            assoc->release(); // reopened below with the wider offer
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = assoc->isOpen();
        if (!reused) {
            cond = assoc->open(peer);
            if (cond.bad())
                return cond;
        }
        const T_ASC_PresentationContextID id = chooseContext(*assoc, sopClass, own, preferred);
        if (id == 0) {
            if (releaseAfterwards)
                assoc->release();
            return KMCondition(KMCondition::StatusError,
                               QStringLiteral("%1 nimmt Bilder der SOP-Klasse %2 nicht an.")
                                   .arg(peer.calledAETitle.trimmed(), className(sopClass)));
        }
        const E_TransferSyntax xfer = DcmXfer(assoc->acceptedTransferSyntax(id).constData()).getXfer();
        DcmDataset *out = ds;
        std::unique_ptr<DcmDataset> copy;
        if (xfer != own && (DcmXfer(xfer).isEncapsulated() || DcmXfer(own).isEncapsulated())) {
            // Codecs change the data set they convert (UIDs, image type,
            // derivation, the compressed form itself): the loaded image must
            // stay as it was read, so the conversion works on a copy.
            copy.reset(new DcmDataset(*ds));
            out = copy.get();
            DJ_RPLossy jpeg;
            DJLSRepresentationParameter jpegLs(2, OFFalse);
            const DcmRepresentationParameter *params = nullptr;
            if (xfer == EXS_JPEGLSLossy)
                params = &jpegLs;
            else if (isLossy(xfer))
                params = &jpeg;
            out->chooseRepresentation(xfer, params);
            if (image->isUIDLocked())
                out->putAndInsertString(DCM_SOPInstanceUID, sopInstance.constData());
        }
        if (storeStatus)
            *storeStatus = 0xffff;
        cond = assoc->store(out, id, storeStatus);
        // An association kept open between images may have been closed by
        // the peer meanwhile: one new attempt on a fresh association.
        if (cond.bad() && reused && !assoc->isOpen())
            continue;
        break;
    }
    if (releaseAfterwards)
        assoc->release();
    return cond;
}

namespace {
// Runs a query on the association kept for sending to the target, opened
// with the query contexts where it is not open yet.
template <class Query> KMCondition onKeptAssociation(KMDicomConnection *target, Query query)
{
    if (!target)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Es ist kein Bildarchiv konfiguriert."));
    KMAssociation *assoc = target->storeAssociation();
    const KMAssociation::Peer peer = target->associationPeer();
    if (assoc->isOpen() && !samePeer(assoc->peer(), peer))
        assoc->release();
    if (!assoc->proposes(UID_FINDStudyRootQueryRetrieveInformationModel, uidOf(EXS_LittleEndianExplicit))) {
        // The first offer has them; an association that lacks them is
        // opened again with that offer.
        assoc->clearContexts();
        addCommonContexts(assoc, QByteArray(), EXS_LittleEndianExplicit);
        assoc->release();
    }
    KMCondition cond;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = assoc->isOpen();
        if (!reused) {
            cond = assoc->open(peer);
            if (cond.bad())
                return cond;
        }
        cond = query(*assoc);
        // As for sending: a kept association the peer closed meanwhile is opened once more.
        if (cond.bad() && reused && !assoc->isOpen())
            continue;
        break;
    }
    return cond;
}
} // namespace

KMCondition queryImageHolding(KMDicomConnection *target, const QString &patientId, const QString &studyUid,
                              const QString &seriesUid, const QString &sopInstanceUid,
                              KMArchiveQuery::ImageHolding &holding)
{
    holding = KMArchiveQuery::ImageHolding();
    return onKeptAssociation(target, [&](KMAssociation &assoc) {
        return KMArchiveQuery::imageHolding(assoc, patientId, studyUid, seriesUid, sopInstanceUid, holding);
    });
}

KMCondition queryImageHoldings(KMDicomConnection *target, const QString &patientId, const QString &studyUid,
                               const QString &seriesUid, const QStringList &sopInstanceUids,
                               QHash<QString, KMArchiveQuery::ImageHolding> &holdings)
{
    holdings.clear();
    return onKeptAssociation(target, [&](KMAssociation &assoc) {
        return KMArchiveQuery::imageHoldings(assoc, patientId, studyUid, seriesUid, sopInstanceUids, holdings);
    });
}
