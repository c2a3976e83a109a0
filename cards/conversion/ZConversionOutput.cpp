#include "ZConversionOutput.h"

#include "KMDicomFile.h"
#include "KMDicomUtils.h"
#include "KMFileUtils.h"
#include "KMImage.h"
#include "KMIodRules.h"
#include "KMLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <memory>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

// The patient an image is filed under and what gives its pixel bytes their
// meaning. Two sources with the same picture (a blank page, a form) for two
// patients are two images.
const DcmTagKey identityTags[] = {DCM_PatientID,       DCM_PatientName,   DCM_PatientBirthDate,
                                  DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
                                  DCM_NumberOfFrames,  DCM_Rows,          DCM_Columns,
                                  DCM_BitsAllocated,   DCM_BitsStored,    DCM_PixelRepresentation};

// Chunks of this size keep reading a large pixel block flat in memory.
const Uint32 pixelChunk = 1 << 20;

// The identity values and the pixel block's length; empty without
// uncompressed pixel data.
QByteArray keyHead(DcmItem *dataset, DcmElement **pixels)
{
    *pixels = nullptr;
    if (!dataset || dataset->findAndGetElement(DCM_PixelData, *pixels).bad() || !*pixels)
        return QByteArray();
    const Uint32 length = (*pixels)->getLengthField();
    if (length == 0 || length == DCM_UndefinedLength)
        return QByteArray();
    QByteArray head;
    for (const DcmTagKey &tag : identityTags) {
        OFString value;
        if (dataset->findAndGetOFStringArray(tag, value).good()) {
            QByteArray v(value.c_str(), int(value.length()));
            // Trailing spaces and NULs are padding, as a reader takes them.
            while (!v.isEmpty() && (v.endsWith(' ') || v.endsWith('\0')))
                v.chop(1);
            head += '+' + v.toHex();
        } else {
            head += '-';
        }
    }
    return head + '#' + QByteArray::number(length);
}

QByteArray pixelDigest(DcmElement *pixels, DcmFileCache *cache)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const Uint32 length = pixels->getLengthField();
    QByteArray chunk(int(qMin(length, pixelChunk)), Qt::Uninitialized);
    for (Uint32 offset = 0; offset < length;) {
        const Uint32 n = qMin(length - offset, pixelChunk);
        if (pixels->getPartialValue(chunk.data(), offset, n, cache, EBO_LittleEndian).bad())
            return QByteArray();
        hash.addData(QByteArrayView(chunk.constData(), n));
        offset += n;
    }
    return hash.result().toHex();
}

// The file's data set with its pixel data left on disk until read; null
// for anything but a regular DICOM file.
std::unique_ptr<DcmDataset> readTarget(const QString &path)
{
    if (QFileInfo(path).isSymLink() || checkRegularFile(path).bad())
        return nullptr;
    DcmDataset *raw = nullptr;
    const KMCondition read = KMImage::loadFile(path, &raw, false, false);
    std::unique_ptr<DcmDataset> ds(raw);
    if (read.bad())
        ds.reset();
    return ds;
}

} // namespace

namespace ZConversionOutput {

QString uidRoot(UidKind kind)
{
    switch (kind) {
    case StudyUid:
        return QStringLiteral(SITE_STUDY_UID_ROOT);
    case SeriesUid:
        return QStringLiteral(SITE_SERIES_UID_ROOT);
    case SopInstanceUid:
        break;
    }
    return QStringLiteral(SITE_INSTANCE_UID_ROOT);
}

QString newUid(UidKind kind)
{
    char uid[100];
    const QByteArray root = uidRoot(kind).toLatin1();
    return QString::fromLatin1(dcmGenerateUniqueIdentifier(uid, root.constData()));
}

void putCharacterSet(DcmItem *dataset, QTextCodec *codec)
{
    const QString value = charSetValueForCodec(codec, QStringLiteral("ISO_IR 100"));
    putText(dataset, DCM_SpecificCharacterSet, value, codec);
}

KMCondition putText(DcmItem *dataset, const DcmTagKey &tag, const QString &value, QTextCodec *codec)
{
    const QByteArray raw = codec ? codec->fromUnicode(value) : value.toLatin1();
    const OFCondition c = dataset->putAndInsertString(tag, raw.constData(), OFTrue);
    if (c.bad())
        return KMCondition(c, QStringLiteral("Der Wert von %1 konnte nicht gesetzt werden.").arg(tagToString(tag)));
    return KMCondition();
}

KMCondition putTextIfMissing(DcmItem *dataset, const DcmTagKey &tag, const QString &value, QTextCodec *codec)
{
    if (dataset->tagExists(tag))
        return KMCondition();
    return putText(dataset, tag, value, codec);
}

KMCondition prepareForIod(DcmItem *dataset, QTextCodec *codec)
{
    const KMIodReport report = ::prepareForIod(dataset, codec);
    for (const QString &line : report.logLines())
        log(0, line, LogColorFailure, 0);
    if (report.ok())
        return KMCondition();
    return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Wert zu lang für die DICOM-Datei"),
                       report.refusalText());
}

KMCondition saveFile(DcmDataset *dataset, const QString &target, E_TransferSyntax xfer)
{
    dataset->chooseRepresentation(xfer, nullptr);
    if (!dataset->canWriteXfer(xfer))
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Die Datei %1 kann nicht in der Transfersyntax %2 gespeichert werden.")
                               .arg(QDir::toNativeSeparators(target),
                                    QString::fromLatin1(DcmXfer(xfer).getXferName())));

    KMDicomFileWriter writer(target, KMDicomFileWriter::KeepExisting);
    KMCondition written;
    {
        // The file format borrows the caller's data set for the write.
        DcmFileFormat ff(dataset, OFFalse);
        written = writer.write(ff, xfer, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, EWM_createNewMeta);
        ff.getAndRemoveDataset();
        dataset->setParent(nullptr);
    }
    return written.bad() ? written : writer.commit(true);
}

QByteArray imageKey(DcmItem *dataset)
{
    DcmElement *pixels = nullptr;
    const QByteArray head = keyHead(dataset, &pixels);
    if (head.isEmpty())
        return QByteArray();
    DcmFileCache cache;
    const QByteArray digest = pixelDigest(pixels, &cache);
    return digest.isEmpty() ? QByteArray() : head + '#' + digest;
}

QByteArray imageKeyOfFile(const QString &path)
{
    const std::unique_ptr<DcmDataset> ds = readTarget(path);
    return ds ? imageKey(ds.get()) : QByteArray();
}

bool holdsImage(const QString &path, DcmItem *dataset)
{
    DcmElement *ours = nullptr;
    const QByteArray head = keyHead(dataset, &ours);
    if (head.isEmpty())
        return false;
    const std::unique_ptr<DcmDataset> ds = readTarget(path);
    DcmElement *theirs = nullptr;
    // Another patient or another size is told without reading a pixel.
    if (!ds || keyHead(ds.get(), &theirs) != head)
        return false;
    DcmFileCache cache;
    const QByteArray digest = pixelDigest(theirs, &cache);
    return !digest.isEmpty() && digest == pixelDigest(ours, nullptr);
}

bool holdsBytes(const QString &path, QIODevice &in, qint64 offset, qint64 size)
{
    const QFileInfo fi(path);
    if (fi.isSymLink() || fi.size() != size || checkRegularFile(path).bad())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !in.seek(offset))
        return false;
    const qint64 chunk = qMin<qint64>(size, pixelChunk);
    QByteArray a(int(chunk), Qt::Uninitialized), b(int(chunk), Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const qint64 n = qMin(left, chunk);
        if (in.read(a.data(), n) != n || file.read(b.data(), n) != n
            || memcmp(a.constData(), b.constData(), size_t(n)) != 0)
            return false;
        left -= n;
    }
    return true;
}

} // namespace ZConversionOutput
