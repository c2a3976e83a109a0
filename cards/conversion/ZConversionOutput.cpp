#include "ZConversionOutput.h"

#include "KMDicomFile.h"
#include "KMDicomUtils.h"
#include "KMFileUtils.h"
#include "KMImage.h"
#include "KMIodRules.h"
#include "KMLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <memory>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

// What each write makes anew. Everything else a card writes comes from the
// source, its file name or its tables, and a rerun writes it the same.
const DcmTagKey perWriteTags[] = {DCM_StudyInstanceUID,     DCM_SeriesInstanceUID,    DCM_SOPInstanceUID,
                                  DCM_FrameOfReferenceUID,  DCM_InstanceCreationDate, DCM_InstanceCreationTime,
                                  DCM_DateOfSecondaryCapture, DCM_TimeOfSecondaryCapture};

// Chunks of this size keep comparing a large value flat in memory.
const Uint32 valueChunk = 1 << 20;

bool madePerWrite(const DcmTagKey &tag)
{
    // Group lengths are recomputed at every write.
    if (tag.getElement() == 0)
        return true;
    for (const DcmTagKey &t : perWriteTags)
        if (t == tag)
            return true;
    return false;
}

// Trailing spaces and NULs are padding, as a reader takes them.
QByteArray unpadded(const OFString &value)
{
    QByteArray v(value.c_str(), int(value.length()));
    while (!v.isEmpty() && (v.endsWith(' ') || v.endsWith('\0')))
        v.chop(1);
    return v;
}

// Binary values as little-endian bytes, the whole length, chunk by chunk:
// two images may share their first megabytes. theirs is read through cache.
bool sameBytes(DcmElement *ours, DcmElement *theirs, DcmFileCache *cache)
{
    const Uint32 length = ours->getLengthField();
    if (length != theirs->getLengthField() || length == DCM_UndefinedLength)
        return false;
    const Uint32 chunk = qMin(length, valueChunk);
    QByteArray a(int(chunk), Qt::Uninitialized), b(int(chunk), Qt::Uninitialized);
    for (Uint32 offset = 0; offset < length;) {
        const Uint32 n = qMin(length - offset, chunk);
        if (ours->getPartialValue(a.data(), offset, n, nullptr, EBO_LittleEndian).bad()
            || theirs->getPartialValue(b.data(), offset, n, cache, EBO_LittleEndian).bad()
            || memcmp(a.constData(), b.constData(), n) != 0)
            return false;
        offset += n;
    }
    return true;
}

bool sameItem(DcmItem *ours, DcmItem *theirs, bool top, DcmFileCache *cache);

bool sameElement(DcmElement *ours, DcmElement *theirs, DcmFileCache *cache)
{
    if (ours->ident() == EVR_SQ || theirs->ident() == EVR_SQ) {
        if (ours->ident() != theirs->ident())
            return false;
        auto *a = static_cast<DcmSequenceOfItems *>(ours);
        auto *b = static_cast<DcmSequenceOfItems *>(theirs);
        if (a->card() != b->card())
            return false;
        for (unsigned long i = 0; i < a->card(); ++i)
            if (!sameItem(a->getItem(i), b->getItem(i), false, cache))
                return false;
        return true;
    }
    if (ours->isaString()) {
        // A value much longer than ours (a few bytes of padding aside) is
        // not read into memory to be told apart.
        if (theirs->getLengthField() > ours->getLengthField() + 2)
            return false;
        OFString a, b;
        return ours->getOFStringArray(a).good() && theirs->getOFStringArray(b).good() && unpadded(a) == unpadded(b);
    }
    return sameBytes(ours, theirs, cache);
}

// The same attributes with the same values, apart from what a write makes
// anew; large values (the pixels) come last, once all else matched.
bool sameItem(DcmItem *ours, DcmItem *theirs, bool top, DcmFileCache *cache)
{
    const auto counts = [top](const DcmObject *o) { return !(top && madePerWrite(o->getTag())); };
    QList<QPair<DcmElement *, DcmElement *>> large;
    int compared = 0;
    for (DcmObject *o = ours->nextInContainer(nullptr); o; o = ours->nextInContainer(o)) {
        if (!counts(o))
            continue;
        DcmElement *mine = static_cast<DcmElement *>(o);
        DcmElement *other = nullptr;
        if (theirs->findAndGetElement(o->getTag(), other, OFFalse).bad() || !other)
            return false;
        ++compared;
        if (mine->ident() != EVR_SQ && mine->getLengthField() > valueChunk)
            large.append(qMakePair(mine, other));
        else if (!sameElement(mine, other, cache))
            return false;
    }
    int present = 0;
    for (DcmObject *o = theirs->nextInContainer(nullptr); o; o = theirs->nextInContainer(o))
        present += counts(o);
    if (present != compared)
        return false;
    for (const auto &pair : qAsConst(large))
        if (!sameElement(pair.first, pair.second, cache))
            return false;
    return true;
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

bool holdsImage(const QString &path, DcmItem *dataset)
{
    DcmElement *pixels = nullptr;
    if (!dataset || dataset->findAndGetElement(DCM_PixelData, pixels).bad() || !pixels)
        return false;
    // Large values stay on disk until the attributes before them matched.
    const std::unique_ptr<DcmDataset> ds = readTarget(path);
    DcmFileCache cache;
    return ds && sameItem(dataset, ds.get(), true, &cache);
}

bool holdsBytes(const QString &path, QIODevice &in, qint64 offset, qint64 size)
{
    const QFileInfo fi(path);
    if (fi.isSymLink() || fi.size() != size || checkRegularFile(path).bad())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !in.seek(offset))
        return false;
    const qint64 chunk = qMin<qint64>(size, valueChunk);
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
