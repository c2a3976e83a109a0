/*
 * Builds DICOM test files with DCMTK and reads values back out of saved files. putCommon fills the
 * patient, study, series and SOP attributes. monochromeDataset or rgbDataset then add the image
 * attributes and generated pixels, and each write function picks a transfer syntax and hands the
 * data set to save. writeNested appends hand-built sequence bytes to a saved file, deflating them
 * again when asked. The thread_local textSet is set by putCommon and read by every later put and
 * iso2022 call on that thread, so putCommon must run before other text is put into a data set.
 * registerCodecs must run before any JPEG, JPEG-LS or RLE encoding or decoding.
 */
#include "DicomFactory.h"

#include <QTextCodec>

#include <QFile>
#include <QProcess>
#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcddirif.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>

#include <cstring>
#include <vector>

namespace DicomFactory {

namespace {

// Creates a fresh UID under the given root in a fixed 100-byte buffer.
QString newUid(const char *root)
{
    char buf[100];
    dcmGenerateUniqueIdentifier(buf, root);
    return QString::fromLatin1(buf);
}

// Texts go in as the data set's character set says: UTF-8 for ISO_IR 192,
// with ISO 2022 escape sequences for sets that extend to IR 87 or IR 149,
// else Latin-1.
thread_local QByteArray textSet;

// The value in ISO 2022 as DICOM writes it: JIS X 0208 (IR 87) designated
// into G0 and left again before every ASCII character and at the end, KS X
// 1001 (IR 149) designated into G1 once per component, half-width katakana
// as the G1 bytes of IR 13. Written by hand, apart from the code under test.
QByteArray iso2022(const QString &value)
{
    // Looked up once and shared by every later call.
    static QTextCodec *eucJp = QTextCodec::codecForName("EUC-JP");
    static QTextCodec *eucKr = QTextCodec::codecForName("EUC-KR");
    // With IR 13 as the first set, ASCII returns to G0 through ESC ( J instead of ESC ( B.
    const bool ir13 = textSet.startsWith("ISO 2022 IR 13");
    const bool ir87 = textSet.contains("IR 87"), ir149 = textSet.contains("IR 149");
    const QByteArray back = ir13 ? "\x1b(J" : "\x1b(B";
    QByteArray out;
    bool jis = false, ksc = false;
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u < 0x80) {
            if (jis)
                out += back;
            jis = false;
            out += char(u);
            if (u == '^' || u == '=' || u == '\\')
                ksc = false;
            continue;
        }
        // Half-width katakana U+FF61..U+FF9F map to 0xA1..0xDF, so U+FF71 becomes 0xB1.
        if (ir13 && u >= 0xff61 && u <= 0xff9f) {
            out += char(0xa1 + (u - 0xff61));
            continue;
        }
        const QByteArray jp = ir87 ? eucJp->fromUnicode(QString(c)) : QByteArray();
        // A two-byte EUC-JP result is a JIS X 0208 character; clearing the high bits gives its G0
        // bytes, so EUC B0 A1 becomes 30 21 after ESC $ B.
        if (jp.size() == 2 && uchar(jp.at(0)) >= 0xa1) {
            if (!jis)
                out += "\x1b$B";
            jis = true;
            out += char(jp.at(0) & 0x7f);
            out += char(jp.at(1) & 0x7f);
            continue;
        }
        const QByteArray kr = ir149 ? eucKr->fromUnicode(QString(c)) : QByteArray();
        // EUC-KR bytes keep their high bits because KS X 1001 sits in G1.
        if (kr.size() == 2 && uchar(kr.at(0)) >= 0xa1) {
            if (!ksc)
                out += "\x1b$)C";
            ksc = true;
            out += kr;
            continue;
        }
        out += c.toLatin1();
    }
    // A value ending inside a JIS run still closes it, so the next value starts in ASCII.
    if (jis)
        out += back;
    return out;
}

// Picks the encoding by textSet: UTF-8 when it names 192, ISO 2022 when it names IR 87 or IR 149,
// else Latin-1. The value goes in as a C string, so it ends at its first NUL byte.
void put(DcmItem *ds, const DcmTagKey &tag, const QString &value)
{
    QByteArray raw;
    if (textSet.contains("192"))
        raw = value.toUtf8();
    else if (textSet.contains("IR 87") || textSet.contains("IR 149"))
        raw = iso2022(value);
    else
        raw = value.toLatin1();
    ds->putAndInsertString(tag, raw.constData());
}

// Rewrites an existing text element with a trailing NUL and an explicit length, so the NUL stays
// part of the value. "ABC" becomes 4 bytes and "AB" becomes "AB\0\0". A missing tag is left alone.
void padWithNul(DcmItem *ds, const DcmTagKey &tag)
{
    DcmElement *e = nullptr;
    if (ds->findAndGetElement(tag, e).bad())
        return;
    OFString v;
    e->getOFStringArray(v, OFFalse);
    QByteArray bytes(v.c_str(), int(v.length()));
    bytes += '\0';
    if (bytes.size() % 2)
        bytes += '\0';
    ds->putAndInsertString(DcmTag(tag), bytes.constData(), Uint32(bytes.size()));
}

// Replaces an element with a UN element of the same tag that holds its value as little-endian
// bytes. US values take 2 bytes each (512 becomes 00 02), FD values take 8 bytes each, and
// anything else takes its string form padded with a space to even length. A missing tag is left
// alone.
void storeAsUnknownVr(DcmItem *ds, const DcmTagKey &tag)
{
    DcmElement *e = nullptr;
    if (ds->findAndGetElement(tag, e).bad())
        return;
    QByteArray bytes;
    const DcmEVR vr = e->getTag().getEVR();
    if (vr == EVR_US) {
        Uint16 v = 0;
        // Reads values by index until the element reports no more.
        for (unsigned long i = 0; e->getUint16(v, i).good(); ++i)
            bytes += char(v & 0xff), bytes += char(v >> 8);
    } else if (vr == EVR_FD) {
        Float64 v = 0;
        for (unsigned long i = 0; e->getFloat64(v, i).good(); ++i) {
            quint64 b;
            // Copies the double's bit pattern so its IEEE bytes can be written low byte first.
            std::memcpy(&b, &v, sizeof b);
            for (int k = 0; k < 8; ++k)
                bytes += char((b >> (8 * k)) & 0xff);
        }
    } else {
        OFString v;
        e->getOFStringArray(v, OFFalse);
        bytes = QByteArray(v.c_str(), int(v.length()));
        if (bytes.size() % 2)
            bytes += ' ';
    }
    auto *un = new DcmOtherByteOtherWord(DcmTag(tag, EVR_UN));
    un->putUint8Array(reinterpret_cast<const Uint8 *>(bytes.constData()), Uint32(bytes.size()));
    ds->insert(un, OFTrue);
}

void putIfValid(DcmItem *ds, const DcmTagKey &dateTag, const DcmTagKey &timeTag, const QDateTime &dt)
{
    // An invalid date-time writes neither the date nor the time attribute.
    if (!dt.isValid())
        return;
    put(ds, dateTag, dt.date().toString(QStringLiteral("yyyyMMdd")));
    put(ds, timeTag, dt.time().toString(QStringLiteral("hhmmss")));
}

// Patient, study, series and SOP attributes common to every writer.
void putCommon(DcmDataset *ds, const Options &o, const QString &defaultClass, Written *w)
{
    // Empty UID options get fresh UIDs; an empty SOP class falls back to the writer's default.
    Written uids;
    uids.studyUid = o.studyUid.isEmpty() ? newUid(SITE_STUDY_UID_ROOT) : o.studyUid;
    uids.seriesUid = o.seriesUid.isEmpty() ? newUid(SITE_SERIES_UID_ROOT) : o.seriesUid;
    uids.sopInstanceUid = o.sopInstanceUid.isEmpty() ? newUid(SITE_INSTANCE_UID_ROOT) : o.sopInstanceUid;
    uids.sopClassUid = o.sopClassUid.isEmpty() ? defaultClass : o.sopClassUid;
    // Clears a supplied or generated instance UID alike, so Written also reports it empty.
    if (o.omitSopInstanceUid)
        uids.sopInstanceUid.clear();

    // Must be set before any put below, because put and iso2022 read it. It stays in force for
    // later put calls on this thread.
    textSet = o.characterSet.toLatin1();
    if (!o.characterSet.isEmpty())
        put(ds, DCM_SpecificCharacterSet, o.characterSet);
    put(ds, DCM_SOPClassUID, uids.sopClassUid);
    if (!uids.sopInstanceUid.isEmpty())
        put(ds, DCM_SOPInstanceUID, uids.sopInstanceUid);
    // These are written even when the option is empty.
    put(ds, DCM_PatientID, o.patientId);
    put(ds, DCM_PatientName, o.patientName);
    put(ds, DCM_PatientBirthDate, o.birthDate.isValid() ? o.birthDate.toString(QStringLiteral("yyyyMMdd")) : QString());
    put(ds, DCM_PatientSex, o.sex);
    put(ds, DCM_StudyInstanceUID, uids.studyUid);
    putIfValid(ds, DCM_StudyDate, DCM_StudyTime, o.studyDateTime);
    put(ds, DCM_StudyID, QStringLiteral("1"));
    put(ds, DCM_AccessionNumber, o.accessionNumber);
    put(ds, DCM_StudyDescription, o.studyDescription);
    put(ds, DCM_ReferringPhysicianName, QString());
    put(ds, DCM_SeriesInstanceUID, uids.seriesUid);
    put(ds, DCM_Modality, o.modality);
    put(ds, DCM_SeriesNumber, o.seriesNumber);
    put(ds, DCM_InstanceNumber, o.instanceNumber);
    putIfValid(ds, DCM_AcquisitionDate, DCM_AcquisitionTime, o.acquisitionDateTime);
    putIfValid(ds, DCM_ContentDate, DCM_ContentTime, o.contentDateTime);
    // Order matters: extra values go through put's encoding and raw bytes bypass it. Only then are
    // nulPadded and unknownVr applied, so they can rewrite elements that extra or raw added.
    for (const auto &e : o.extra)
        put(ds, e.first, e.second);
    for (const auto &e : o.raw)
        ds->putAndInsertString(DcmTag(e.first), e.second.constData(), Uint32(e.second.size()));
    for (const DcmTagKey &tag : o.nulPadded)
        padWithNul(ds, tag);
    for (const DcmTagKey &tag : o.unknownVr)
        storeAsUnknownVr(ds, tag);
    // w is optional; the generated UIDs are reported only when it is given.
    if (w) {
        w->studyUid = uids.studyUid;
        w->seriesUid = uids.seriesUid;
        w->sopInstanceUid = uids.sopInstanceUid;
        w->sopClassUid = uids.sopClassUid;
    }
}

void registerCodecs()
{
    // Idempotent; the core library registers the same codecs when it starts.
    DJDecoderRegistration::registerCodecs();
    DJEncoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DJLSEncoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
}

// With deep copy off, DcmFileFormat takes over ds and frees it when ff goes out of scope, so
// callers must not touch ds after this call.
Written save(DcmDataset *ds, const QString &path, E_TransferSyntax xfer, const Written &uids)
{
    Written w = uids;
    w.path = path;
    DcmFileFormat ff(ds, OFFalse);
    // Group lengths are recalculated, and new file meta information is built for the chosen
    // transfer syntax.
    const OFCondition c = ff.saveFile(QFile::encodeName(path).constData(), xfer, EET_ExplicitLength, EGL_recalcGL,
                                      EPD_noChange, 0, 0, EWM_createNewMeta);
    // ok and error come only from saveFile's condition.
    w.ok = c.good();
    if (c.bad())
        w.error = QString::fromLatin1(c.text());
    return w;
}

} // namespace

// Gives each pixel a value from its position, reduced modulo 2^bitsStored. For x=2, y=3 and 8
// bits: 74 + 303 + 6 = 383, and 383 % 256 = 127. From 32 bits up the modulus is 2^32, so every
// result fits in quint32.
quint32 monochromeValue(int x, int y, int bitsStored)
{
    const quint64 range = bitsStored >= 32 ? 0x100000000ull : (quint64(1) << bitsStored);
    return quint32((quint64(x) * 37 + quint64(y) * 101 + quint64(x) * y) % range);
}

// Returns a new data set that the caller owns. Without pixel data it holds only the common
// attributes.
DcmDataset *monochromeDataset(const Options &o, Written *uids)
{
    auto *ds = new DcmDataset;
    putCommon(ds, o, QStringLiteral(UID_DigitalXRayImageStorageForPresentation), uids);
    if (!o.withPixelData)
        return ds;
    const int bits = o.bitsStored;
    // Bits allocated rounds up to 8, 16 or 32: 12 stored bits give 16 and 20 give 32.
    const int allocated = bits <= 8 ? 8 : (bits <= 16 ? 16 : 32);
    put(ds, DCM_PhotometricInterpretation, QStringLiteral("MONOCHROME2"));
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertUint16(DCM_Rows, Uint16(o.rows));
    ds->putAndInsertUint16(DCM_Columns, Uint16(o.columns));
    ds->putAndInsertUint16(DCM_BitsAllocated, Uint16(allocated));
    ds->putAndInsertUint16(DCM_BitsStored, Uint16(bits));
    ds->putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    if (o.withWindow) {
        // The window spans the whole stored range: for 12 bits the width is 4095 and the centre is
        // half of that, written without decimals.
        const double max = bits >= 32 ? 4294967295.0 : double((quint64(1) << bits) - 1);
        put(ds, DCM_WindowCenter, QString::number(max / 2.0, 'f', 0));
        put(ds, DCM_WindowWidth, QString::number(max, 'f', 0));
    }
    const size_t n = size_t(o.rows) * size_t(o.columns);
    if (allocated == 8) {
        std::vector<Uint8> px(n);
        for (int y = 0; y < o.rows; ++y)
            for (int x = 0; x < o.columns; ++x)
                px[size_t(y) * o.columns + x] = Uint8(monochromeValue(x, y, bits));
        ds->putAndInsertUint8Array(DCM_PixelData, px.data(), unsigned(n));
    } else if (allocated == 16) {
        std::vector<Uint16> px(n);
        for (int y = 0; y < o.rows; ++y)
            for (int x = 0; x < o.columns; ++x)
                px[size_t(y) * o.columns + x] = Uint16(monochromeValue(x, y, bits));
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(), unsigned(n));
    } else {
        // A 32-bit sample is stored as two 16-bit words, low word first, so the little-endian
        // output holds its bytes in order.
        std::vector<Uint16> px(n * 2);
        for (int y = 0; y < o.rows; ++y)
            for (int x = 0; x < o.columns; ++x) {
                const quint32 v = monochromeValue(x, y, bits);
                px[(size_t(y) * o.columns + x) * 2] = Uint16(v & 0xffff);
                px[(size_t(y) * o.columns + x) * 2 + 1] = Uint16(v >> 16);
            }
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(), unsigned(n * 2));
    }
    return ds;
}

// Builds interleaved RGB (planar configuration 0) at 8 bits, or at 16 bits when rgbBits exceeds 8.
// The caller owns the returned data set.
DcmDataset *rgbDataset(const Options &o, Written *uids)
{
    auto *ds = new DcmDataset;
    putCommon(ds, o, QStringLiteral(UID_SecondaryCaptureImageStorage), uids);
    if (!o.withPixelData)
        return ds;
    const bool wide = o.rgbBits > 8;
    put(ds, DCM_PhotometricInterpretation, QStringLiteral("RGB"));
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 3);
    ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    ds->putAndInsertUint16(DCM_Rows, Uint16(o.rows));
    ds->putAndInsertUint16(DCM_Columns, Uint16(o.columns));
    ds->putAndInsertUint16(DCM_BitsAllocated, wide ? 16 : 8);
    ds->putAndInsertUint16(DCM_BitsStored, wide ? 16 : 8);
    ds->putAndInsertUint16(DCM_HighBit, wide ? 15 : 7);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    const quint32 max = wide ? 65535 : 255;
    // Samples are built as 16-bit and narrowed for 8-bit output, where every value is at most 255.
    std::vector<Uint16> px(size_t(o.rows) * o.columns * 3);
    for (int y = 0; y < o.rows; ++y)
        for (int x = 0; x < o.columns; ++x) {
            Uint16 *p = &px[(size_t(y) * o.columns + x) * 3];
            // For 6 columns at 8 bits, x=2 gives 255*2/5 = 102. qMax keeps a single column or row
            // from dividing by zero.
            p[0] = Uint16(max * x / qMax(1, o.columns - 1)); // red grows to the right
            p[1] = Uint16(max * y / qMax(1, o.rows - 1));    // green grows downwards
            p[2] = Uint16(wide ? 40 * 257 + x * 3 + y : 40); // 16-bit values need more than 8 bits to hold
        }
    if (wide) {
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(), unsigned(px.size()));
    } else {
        // Copies element by element, turning each 16-bit sample into one byte.
        const std::vector<Uint8> narrow(px.begin(), px.end());
        ds->putAndInsertUint8Array(DCM_PixelData, narrow.data(), unsigned(narrow.size()));
    }
    return ds;
}

Written writeMonochrome(const QString &path, const Options &o)
{
    Written uids;
    DcmDataset *ds = monochromeDataset(o, &uids);
    // save takes over the data set.
    return save(ds, path, EXS_LittleEndianExplicit, uids);
}

// Writes the monochrome image deflated, with every pixel byte set to zero first. The word view is
// tried first and the byte view only when that fails.
Written writeDeflated(const QString &path, const Options &o)
{
    Written uids;
    DcmDataset *ds = monochromeDataset(o, &uids);
    DcmElement *pixels = nullptr;
    Uint8 *bytes = nullptr;
    Uint16 *words = nullptr;
    if (ds->findAndGetElement(DCM_PixelData, pixels).good() && pixels) {
        const Uint32 length = pixels->getLengthField();
        if (pixels->getUint16Array(words).good() && words)
            memset(words, 0, length);
        else if (pixels->getUint8Array(bytes).good() && bytes)
            memset(bytes, 0, length);
    }
    return save(ds, path, EXS_DeflatedLittleEndianExplicit, uids);
}

Written writeRgb(const QString &path, const Options &o)
{
    Written uids;
    DcmDataset *ds = rgbDataset(o, &uids);
    return save(ds, path, EXS_LittleEndianExplicit, uids);
}

Written writeCompressed(const QString &path, const Options &o, E_TransferSyntax xfer, bool rgb)
{
    // The JPEG, JPEG-LS and RLE codecs must be registered before chooseRepresentation can encode.
    registerCodecs();
    Written uids;
    DcmDataset *ds = rgb ? rgbDataset(o, &uids) : monochromeDataset(o, &uids);
    DJ_RPLossless losslessParams;
    // Lossless JPEG process 14 SV1 gets its default parameters; other syntaxes pass none.
    const DcmRepresentationParameter *params = xfer == EXS_JPEGProcess14SV1 ? &losslessParams : nullptr;
    ds->chooseRepresentation(xfer, params);
    // If encoding failed, the data set is freed here, because save never receives it, and the
    // syntax's name goes into the error.
    if (!ds->canWriteXfer(xfer)) {
        delete ds;
        Written w = uids;
        w.error = QStringLiteral("cannot encode into %1").arg(QString::fromLatin1(DcmXfer(xfer).getXferName()));
        return w;
    }
    // The instance UID is read back from the encoded data set so that Written matches the file
    // even if encoding changed it.
    OFString sop;
    ds->findAndGetOFString(DCM_SOPInstanceUID, sop);
    uids.sopInstanceUid = QString::fromLatin1(sop.c_str());
    return save(ds, path, xfer, uids);
}

// Writes a grayscale softcopy presentation state with no pixel data. The modality is forced to PR,
// and the label, creation date, creation time and LUT shape are fixed.
Written writePresentationState(const QString &path, const Options &o)
{
    Options p = o;
    p.modality = QStringLiteral("PR");
    Written uids;
    auto *ds = new DcmDataset;
    putCommon(ds, p, QStringLiteral(UID_GrayscaleSoftcopyPresentationStateStorage), &uids);
    put(ds, DCM_ContentLabel, QStringLiteral("QUORIN"));
    put(ds, DCM_PresentationCreationDate, QStringLiteral("20200517"));
    put(ds, DCM_PresentationCreationTime, QStringLiteral("101112"));
    put(ds, DCM_PresentationLUTShape, QStringLiteral("IDENTITY"));
    return save(ds, path, EXS_LittleEndianExplicit, uids);
}

namespace {
// Tags are little-endian group then element: (0040,A730) becomes 40 00 30 A7.
void appendTag(QByteArray &out, Uint16 group, Uint16 element)
{
    for (Uint16 v : {group, element}) {
        out.append(char(v & 0xff));
        out.append(char(v >> 8));
    }
}

void appendUint32(QByteArray &out, Uint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// A sequence of undefined length, explicit or implicit VR little endian.
void appendSequenceStart(QByteArray &out, Uint16 group, Uint16 element, bool implicitVr)
{
    appendTag(out, group, element);
    if (!implicitVr)
        out.append("SQ\0\0", 4);
    appendUint32(out, 0xffffffffu);
    appendTag(out, 0xfffe, 0xe000); // an item of undefined length
    appendUint32(out, 0xffffffffu);
}

// The file meta information of a saved file: preamble, "DICM" and group 0002
// up to where its group length says.
int metaInfoLength(const QByteArray &file)
{
    // The 128-byte preamble, "DICM" and the (0002,0000) tag, VR and length take 140 bytes. The
    // group length's 4-byte value follows, so the meta ends 144 bytes plus that value in. Shorter
    // files count as meta in full.
    if (file.size() < 144)
        return file.size();
    const auto *p = reinterpret_cast<const uchar *>(file.constData()) + 140;
    return 144 + int(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24));
}

// Returns an empty array when the file cannot be opened.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// Writes a data set without pixels and then nests levels sequences, each holding one item of
// undefined length, at the end of the file.
Written writeNested(const QString &path, int levels, Nesting encoding, const Options &o)
{
    Options small = o;
    small.withPixelData = false;
    Written uids;
    DcmDataset *ds = monochromeDataset(small, &uids);
    const bool implicitVr = encoding == Nesting::ImplicitVr;
    // A deflated file gets its file meta information from DCMTK; the data
    // set it announces is written explicit and deflated here.
    QByteArray deflatedMeta;
    if (encoding == Nesting::Deflated) {
        // This save only captures deflated meta information. It gets a copy because the second
        // save takes over ds.
        const Written meta = save(new DcmDataset(*ds), path, EXS_DeflatedLittleEndianExplicit, uids);
        if (!meta.ok)
            return meta;
        const QByteArray bytes = fileBytes(path);
        deflatedMeta = bytes.left(metaInfoLength(bytes));
    }
    Written w = save(ds, path, implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit, uids);
    if (!w.ok)
        return w;
    // Digital Signatures Sequence sorts after every other attribute, so the
    // nest may follow what DCMTK wrote; Content Sequence nests inside it.
    QByteArray nest;
    // Each explicit-VR level takes 20 bytes to open and 16 to close.
    nest.reserve(levels * 36);
    for (int i = 0; i < levels; ++i) {
        if (i == 0)
            appendSequenceStart(nest, 0xfffa, 0xfffa, implicitVr);
        else
            appendSequenceStart(nest, 0x0040, 0xa730, implicitVr);
    }
    // Closes every level, innermost first, with an item delimiter and then a sequence delimiter.
    for (int i = 0; i < levels; ++i) {
        appendTag(nest, 0xfffe, 0xe00d); // item delimitation
        appendUint32(nest, 0);
        appendTag(nest, 0xfffe, 0xe0dd); // sequence delimitation
        appendUint32(nest, 0);
    }
    QByteArray file = fileBytes(path) + nest;
    if (encoding == Nesting::Deflated) {
        // qCompress gives a size, the zlib header and an Adler-32 around the
        // raw deflate stream that DICOM wants.
        const QByteArray zlib = qCompress(file.mid(metaInfoLength(file)), 9);
        // For a zlib result of 1000 bytes, bytes 6 to 995 are kept.
        file = deflatedMeta + zlib.mid(6, zlib.size() - 10);
    }
    QFile f(path);
    // Success needs the whole file written in one call.
    w.ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(file) == file.size();
    if (!w.ok)
        w.error = f.errorString();
    return w;
}

// Copies the start of source to path. A negative keepBytes keeps two thirds (900 bytes give 600),
// and a larger one is clamped to the file's size. Returns false if either file cannot be opened or
// the write is short.
bool writeTruncated(const QString &source, const QString &path, qint64 keepBytes)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = in.readAll();
    const qint64 keep = keepBytes < 0 ? all.size() * 2 / 3 : qMin<qint64>(keepBytes, all.size());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(all.left(int(keep))) == keep;
}

// Builds a general-purpose DICOMDIR in folder. It stops adding files at the first failure, and the
// error text is set only when error is given.
bool writeDicomDir(const QString &folder, const QStringList &files, QString *error)
{
    DicomDirInterface dir;
    dir.enableInventMode(OFTrue); // Study ID and the like, which the factory leaves out
    const QByteArray base = QFile::encodeName(folder);
    OFCondition c = dir.createNewDicomDir(DicomDirInterface::AP_GeneralPurpose,
                                          QFile::encodeName(folder + QStringLiteral("/DICOMDIR")).constData(),
                                          "QUORIN");
    for (const QString &f : files)
        if (c.good())
            c = dir.addDicomFile(QFile::encodeName(f).constData(), base.constData());
    if (c.good())
        c = dir.writeDicomDir();
    if (c.bad() && error)
        *error = QString::fromLocal8Bit(c.text());
    return c.good();
}

// Writes content as it is and reports whether every byte was written.
bool writeNonDicom(const QString &path, const QByteArray &content)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(content) == content.size();
}

// Loads everything into memory and detaches the data set, so the caller owns it and must delete
// it. Returns null when loading fails and reports the file's transfer syntax when asked.
DcmDataset *read(const QString &path, E_TransferSyntax *fileXfer)
{
    DcmFileFormat ff;
    if (ff.loadFile(QFile::encodeName(path).constData()).bad())
        return nullptr;
    ff.loadAllDataIntoMemory();
    if (fileXfer)
        *fileXfer = ff.getDataset()->getOriginalXfer();
    return ff.getAndRemoveDataset();
}

QString value(const QString &path, const DcmTagKey &tag)
{
    // Group 0002 lives in the file meta information, not in the data set.
    if (tag.getGroup() == 0x0002) {
        DcmFileFormat ff;
        OFString v;
        if (ff.loadFile(QFile::encodeName(path).constData()).good())
            ff.getMetaInfo()->findAndGetOFStringArray(tag, v);
        return QString::fromLatin1(v.c_str());
    }
    DcmDataset *ds = read(path);
    if (!ds)
        return QString();
    OFString v, cs;
    ds->findAndGetOFStringArray(tag, v);
    ds->findAndGetOFStringArray(DCM_SpecificCharacterSet, cs);
    delete ds;
    // Values decode as UTF-8 only when the character set names 192; all others, ISO 2022 included,
    // come back as Latin-1. A missing tag gives an empty string.
    return QString(cs.find("192") != OFString_npos ? QString::fromUtf8(v.c_str()) : QString::fromLatin1(v.c_str()));
}

// Returns the value's bytes without any character set decoding.
QByteArray rawValue(const QString &path, const DcmTagKey &tag)
{
    DcmDataset *ds = read(path);
    if (!ds)
        return QByteArray();
    OFString v;
    ds->findAndGetOFStringArray(tag, v);
    delete ds;
    return QByteArray(v.c_str(), int(v.length()));
}

// Runs dciodvfy -new on the file and collects the trimmed lines that start with "Error". If the
// tool does not finish within 60 seconds, or cannot start, the result is the single notValidated
// entry.
QStringList iodErrors(const QString &path)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("dciodvfy"), {QStringLiteral("-new"), path});
    if (!p.waitForFinished(60000))
        return {QLatin1String(notValidated)};
    QStringList errors;
    for (const QByteArray &line : p.readAll().split('\n'))
        if (line.startsWith("Error"))
            errors << QString::fromLatin1(line.trimmed());
    return errors;
}

// Decodes the pixels to uncompressed explicit little endian with the registered codecs. Returns an
// empty array when that is impossible or the file has no pixel data.
QByteArray pixelBytes(const QString &path)
{
    registerCodecs();
    DcmDataset *ds = read(path);
    if (!ds)
        return QByteArray();
    QByteArray out;
    ds->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    DcmElement *el = nullptr;
    if (ds->canWriteXfer(EXS_LittleEndianExplicit) && ds->findAndGetElement(DCM_PixelData, el).good() && el) {
        Uint8 *bytes = nullptr;
        if (el->getUint8Array(bytes).good() && bytes)
            out = QByteArray(reinterpret_cast<const char *>(bytes), int(el->getLength()));
    }
    delete ds;
    return out;
}

// Returns pixel data as stored in the file. For encapsulated syntaxes the fragments are
// concatenated, starting with item 0, the basic offset table; otherwise the native bytes come
// back.
QByteArray storedPixelBytes(const QString &path)
{
    E_TransferSyntax xfer = EXS_Unknown;
    DcmDataset *ds = read(path, &xfer);
    if (!ds)
        return QByteArray();
    QByteArray out;
    DcmElement *el = nullptr;
    if (ds->findAndGetElement(DCM_PixelData, el).good() && el) {
        auto *pixels = static_cast<DcmPixelData *>(el);
        DcmPixelSequence *fragments = nullptr;
        if (DcmXfer(xfer).isEncapsulated()
            && pixels->getEncapsulatedRepresentation(xfer, nullptr, fragments).good() && fragments) {
            for (unsigned long i = 0; i < fragments->card(); ++i) {
                DcmPixelItem *item = nullptr;
                Uint8 *bytes = nullptr;
                if (fragments->getItem(item, i).good() && item->getUint8Array(bytes).good() && bytes)
                    out.append(reinterpret_cast<const char *>(bytes), int(item->getLength()));
            }
        } else {
            Uint8 *bytes = nullptr;
            if (el->getUint8Array(bytes).good() && bytes)
                out = QByteArray(reinterpret_cast<const char *>(bytes), int(el->getLength()));
        }
    }
    delete ds;
    return out;
}

} // namespace DicomFactory
