#include "KMRasterImageFile.h"
#include "KMMemory.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtEndian>

#include <Magick++.h>

#include <cerrno>
#include <climits>
#include <cstring>

using namespace MagickCore;

namespace {

// Read and write, for the raster coders only: writing them harms nothing,
// and tests make their fixtures with them. Every name here is a coder of
// ImageMagick's own that decodes pixels from the bytes it is given; some read
// an embedded PNG or JPEG (icons, PICT, JNG, MNG), which are here too.
const char securityPolicy[] = R"(<policymap>
  <policy domain="delegate" rights="none" pattern="*"/>
  <policy domain="coder" rights="none" pattern="*"/>
  <policy domain="coder" rights="read|write" pattern="{TIFF,PNG,JPEG,GIF,BMP,JP2,J2K,PNM,PAM,PFM,WEBP}"/>
  <policy domain="coder" rights="read|write" pattern="{ICO,CUR,PCX,DCX,PSD,SGI,XPM,XCF,DDS,PICT,RLE,SUN,VIFF}"/>
  <policy domain="coder" rights="read|write" pattern="{XBM,XWD,MIFF,DPX,CIN,FITS,HDR,JNG,MNG,TGA,WBMP,OTB,PALM}"/>
  <policy domain="path" rights="none" pattern="@*"/>
  <policy domain="path" rights="none" pattern="|*"/>
</policymap>)";

// Formats without a signature of their own, known by the name's ending.
struct NamedFormat {
    const char *coder;
    const char *suffixes;
};
const NamedFormat namedFormats[] = {
    {"TGA", "tga icb vda vst"},
    {"WBMP", "wbmp"},
    {"OTB", "otb"},
    {"PALM", "palm"},
};

// The bytes of a file looked at to recognise its format; PICT's signature
// follows its 512-byte preamble.
constexpr int headSize = 1024;

// Formats whose files are decoded together hold at most this many pixels.
constexpr quint64 maxPixelsAtOnce = 4 * KMRasterImageFile::maxPixels;

bool starts(const QByteArray &head, const char *magic, int n)
{
    return head.size() >= n && std::memcmp(head.constData(), magic, size_t(n)) == 0;
}

// Headers looked at, at most, when telling lossy from lossless coding.
constexpr int maxHeaderSteps = 4 * KMRasterImageFile::maxPages;

// DICOM defines no term for WebP; this one is ours, said in the README.
const char webpLossyMethod[] = "WEBP";

bool readAt(QIODevice &f, qint64 at, char *buf, qint64 n)
{
    return at >= 0 && at + n <= f.size() && f.seek(at) && f.read(buf, n) == n;
}

// The wavelet transform that the COD segment of the JPEG 2000 main header
// at [at, end) names: 0 irreversible 9/7, 1 reversible 5/3; -1 when absent.
int j2kTransform(QIODevice &f, qint64 at, qint64 end)
{
    char b[4];
    if (!readAt(f, at, b, 2) || qFromBigEndian<quint16>(b) != 0xff4f)
        return -1;
    qint64 pos = at + 2;
    for (int i = 0; i < maxHeaderSteps && pos + 4 <= end; ++i) {
        if (!readAt(f, pos, b, 4) || quint8(b[0]) != 0xff)
            return -1;
        const quint8 marker = quint8(b[1]);
        const qint64 length = qFromBigEndian<quint16>(b + 2);
        // At the first tile the main header is over.
        if (marker == 0x90 || length < 2)
            return -1;
        if (marker == 0x52) {
            char transform = 0;
            if (length < 12 || pos + 14 > end || !readAt(f, pos + 13, &transform, 1))
                return -1;
            return quint8(transform);
        }
        pos += 2 + length;
    }
    return -1;
}

// The codestream of a JP2 file is its jp2c box.
int jp2Transform(QIODevice &f)
{
    const qint64 size = f.size();
    qint64 pos = 0;
    for (int i = 0; i < maxHeaderSteps && pos + 8 <= size; ++i) {
        char b[16];
        if (!readAt(f, pos, b, 8))
            return -1;
        quint64 length = qFromBigEndian<quint32>(b);
        qint64 header = 8;
        if (length == 1) {
            if (!readAt(f, pos + 8, b + 8, 8))
                return -1;
            length = qFromBigEndian<quint64>(b + 8);
            header = 16;
        } else if (length == 0) {
            length = quint64(size - pos);
        }
        if (length < quint64(header))
            return -1;
        const qint64 end = length > quint64(size - pos) ? size : pos + qint64(length);
        if (std::memcmp(b + 4, "jp2c", 4) == 0)
            return j2kTransform(f, pos + header, end);
        pos = end;
    }
    return -1;
}

// A WebP image is lossy when a VP8 bitstream is in it, also inside an
// extended file (VP8X) or a frame of an animation (ANMF).
bool webpHasLossyImage(QIODevice &f)
{
    const qint64 size = f.size();
    qint64 pos = 12;
    for (int i = 0; i < maxHeaderSteps && pos + 8 <= size; ++i) {
        char b[8];
        if (!readAt(f, pos, b, 8))
            return false;
        if (std::memcmp(b, "VP8 ", 4) == 0)
            return true;
        const qint64 length = qFromLittleEndian<quint32>(b + 4);
        // A frame's own chunks follow its 16-byte header.
        if (std::memcmp(b, "ANMF", 4) == 0 && length >= 16)
            pos += 8 + 16;
        else
            pos += 8 + length + (length & 1);
    }
    return false;
}

quint32 le32(const QByteArray &b, int at)
{
    if (b.size() < at + 4)
        return 0;
    return qFromLittleEndian<quint32>(b.constData() + at);
}

QString exceptionText(const ExceptionInfo *e)
{
    if (!e || e->severity == UndefinedException)
        return QString();
    QString text = QString::fromLocal8Bit(e->reason ? e->reason : "");
    if (e->description && *e->description)
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(e->description));
    return text;
}

struct ExceptionHolder {
    ExceptionInfo *info = AcquireExceptionInfo();
    ~ExceptionHolder() { DestroyExceptionInfo(info); }
};

struct ImageInfoHolder {
    ImageInfo *info = AcquireImageInfo();
    ~ImageInfoHolder()
    {
        // The file and its mapping are ours: ImageMagick must not close them.
        info->file = nullptr;
        info->blob = nullptr;
        info->length = 0;
        DestroyImageInfo(info);
    }
};

} // namespace

KMRasterImageFile::KMRasterImageFile() = default;

KMRasterImageFile::~KMRasterImageFile()
{
    close();
}

void KMRasterImageFile::close()
{
    dropDecoded();
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    if (m_map)
        m_mapped.unmap(m_map);
    m_map = nullptr;
    m_mapSize = 0;
    m_mapped.close();
}

void KMRasterImageFile::dropDecoded()
{
    for (Image *img : m_decoded)
        if (img)
            DestroyImage(img);
    m_decoded.clear();
    m_decodeErrors.clear();
}

QString KMRasterImageFile::rasterFormat(const QByteArray &head)
{
    if (starts(head, "II*\0", 4) || starts(head, "MM\0*", 4) || starts(head, "II+\0", 4) || starts(head, "MM\0+", 4))
        return QStringLiteral("TIFF");
    if (starts(head, "\x89PNG\r\n\x1a\n", 8))
        return QStringLiteral("PNG");
    if (starts(head, "\xff\xd8\xff", 3))
        return QStringLiteral("JPEG");
    if (starts(head, "GIF87a", 6) || starts(head, "GIF89a", 6))
        return QStringLiteral("GIF");
    // "BM" alone would take many text files; the info header has one of few sizes.
    if (starts(head, "BM", 2)) {
        const quint32 infoSize = le32(head, 14);
        if (infoSize == 12 || infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 64
            || infoSize == 108 || infoSize == 124)
            return QStringLiteral("BMP");
    }
    if (starts(head, "\0\0\0\x0cjP  \r\n\x87\n", 12))
        return QStringLiteral("JP2");
    if (starts(head, "\xff\x4f\xff\x51", 4))
        return QStringLiteral("J2K");
    const bool spaceAt2 = head.size() >= 3 && QByteArray(" \t\r\n").contains(head.at(2));
    if (spaceAt2 && head.at(0) == 'P' && head.at(1) >= '1' && head.at(1) <= '7')
        return QStringLiteral("PNM");
    if (spaceAt2 && (starts(head, "PF", 2) || starts(head, "Pf", 2)))
        return QStringLiteral("PFM");
    if (starts(head, "RIFF", 4) && head.mid(8, 4) == "WEBP")
        return QStringLiteral("WEBP");
    // An icon directory with at least one image.
    if (head.size() >= 22 && head.at(0) == 0 && head.at(1) == 0 && head.at(3) == 0
        && head.mid(4, 2) != QByteArray(2, '\0') && head.at(9) == 0) {
        if (head.at(2) == 1)
            return QStringLiteral("ICO");
        if (head.at(2) == 2)
            return QStringLiteral("CUR");
    }
    // ZSoft: manufacturer 10, a known version, RLE coding, 1 to 8 bits.
    if (head.size() >= 4 && head.at(0) == 0x0a && QByteArray("\0\2\3\4\5", 5).contains(head.at(1)) && head.at(2) == 1
        && QByteArray("\1\2\4\x08", 4).contains(head.at(3)))
        return QStringLiteral("PCX");
    if (starts(head, "\xb1\x68\xde\x3a", 4))
        return QStringLiteral("DCX");
    if (starts(head, "8BPS\0\1", 6) || starts(head, "8BPS\0\2", 6))
        return QStringLiteral("PSD");
    if (starts(head, "\x01\xda", 2) && head.size() >= 4 && quint8(head.at(2)) <= 1 && quint8(head.at(3)) >= 1
        && quint8(head.at(3)) <= 2)
        return QStringLiteral("SGI");
    if (starts(head, "/* XPM */", 9))
        return QStringLiteral("XPM");
    if (starts(head, "gimp xcf ", 9))
        return QStringLiteral("XCF");
    if (starts(head, "DDS \x7c\0\0\0", 8))
        return QStringLiteral("DDS");
    if (head.size() >= 528 && std::memcmp(head.constData() + 522, "\x00\x11\x02\xff\x0c\x00", 6) == 0)
        return QStringLiteral("PICT");
    if (starts(head, "\x52\xcc", 2))
        return QStringLiteral("RLE");
    if (starts(head, "\x59\xa6\x6a\x95", 4))
        return QStringLiteral("SUN");
    if (starts(head, "\xab\x01", 2))
        return QStringLiteral("VIFF");
    if (starts(head, "#define ", 8) && head.left(headSize).contains("_width "))
        return QStringLiteral("XBM");
    // X window dump, version 7: the header's size, then the version, in the writer's byte order.
    if (head.size() >= 8
        && ((qFromBigEndian<quint32>(head.constData() + 4) == 7 && qFromBigEndian<quint32>(head.constData()) >= 100)
            || (le32(head, 4) == 7 && le32(head, 0) >= 100)))
        return QStringLiteral("XWD");
    if (starts(head, "id=ImageMagick", 14))
        return QStringLiteral("MIFF");
    if (starts(head, "SDPX", 4) || starts(head, "XPDS", 4))
        return QStringLiteral("DPX");
    if (starts(head, "\x80\x2a\x5f\xd7", 4) || starts(head, "\xd7\x5f\x2a\x80", 4))
        return QStringLiteral("CIN");
    if (starts(head, "SIMPLE  =", 9))
        return QStringLiteral("FITS");
    if (starts(head, "#?RADIANCE", 10) || starts(head, "#?RGBE", 6))
        return QStringLiteral("HDR");
    if (starts(head, "\x8bJNG\r\n\x1a\n", 8))
        return QStringLiteral("JNG");
    if (starts(head, "\x8aMNG\r\n\x1a\n", 8))
        return QStringLiteral("MNG");
    return QString();
}

QString KMRasterImageFile::rasterFormat(const QByteArray &head, const QString &fileName)
{
    const QString byHead = rasterFormat(head);
    if (!byHead.isEmpty() || head.isEmpty())
        return byHead;
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix.isEmpty())
        return QString();
    for (const NamedFormat &f : namedFormats)
        if (QString::fromLatin1(f.suffixes).split(QLatin1Char(' ')).contains(suffix))
            return QString::fromLatin1(f.coder);
    return QString();
}

QString KMRasterImageFile::lossyMethod(const QString &format, QIODevice &file)
{
    if (format == QLatin1String("JPEG"))
        return QStringLiteral("ISO_10918_1");
    if (format == QLatin1String("J2K") && j2kTransform(file, 0, file.size()) == 0)
        return QStringLiteral("ISO_15444_1");
    if (format == QLatin1String("JP2") && jp2Transform(file) == 0)
        return QStringLiteral("ISO_15444_1");
    if (format == QLatin1String("WEBP") && webpHasLossyImage(file))
        return QString::fromLatin1(webpLossyMethod);
    return QString();
}

QString KMRasterImageFile::supportedFormatsText()
{
    return QStringLiteral(
        "TIFF, PNG, JPEG, GIF, BMP, JPEG 2000, PNM/PAM/PFM, WebP, ICO/CUR, PCX/DCX, PSD/PSB, SGI, XPM, XCF, DDS, PICT, "
        "Utah RLE, Sun Raster, VIFF, XBM, XWD, MIFF, DPX, Cineon, FITS, Radiance HDR, JNG, MNG an ihren ersten "
        "Bytes; TGA (.tga, .icb, .vda, .vst), WBMP (.wbmp), OTB (.otb) und Palm (.palm) an der Endung des Namens");
}

QString KMRasterImageFile::refusedFormatsText()
{
    return QStringLiteral(
        "Nicht gelesen werden Formate, für die ImageMagick ein Hilfsprogramm startet oder eine Sprache ausführt "
        "(PostScript, EPS, PDF, AI, XPS, PCL, SVG, MVG, MSL, WMF, WPG, Text, HTML, URLs, Schriften, Videos, "
        "Kamera-Rohdaten), Bilder, die ImageMagick selbst zeichnet (Beschriftungen, Verläufe, Muster), rohe "
        "Bildpunkte ohne Kopf, DICOM-Dateien und OpenEXR (nur über den Dateinamen lesbar).");
}

void KMRasterImageFile::applySecurityPolicy()
{
    static bool applied = false;
    if (applied)
        return;
    applied = true;
    useReusableMagickBuffers();
    Magick::InitializeMagick(nullptr);
    ExceptionHolder e;
    SetMagickSecurityPolicy(securityPolicy, e.info);
    // The installation's policy may only lower these further.
    SetMagickResourceLimit(WidthResource, maxSide);
    SetMagickResourceLimit(HeightResource, maxSide);
    SetMagickResourceLimit(AreaResource, maxPixels);
    SetMagickResourceLimit(ListLengthResource, maxPages);
    SetMagickResourceLimit(MemoryResource, MagickSizeType(1) << 30);
    SetMagickResourceLimit(MapResource, MagickSizeType(2) << 30);
    SetMagickResourceLimit(DiskResource, MagickSizeType(4) << 30);
}

// One read of the open file with the recognised coder: all headers (ping),
// one page (scene >= 0) or everything (scene < 0).
KMCondition KMRasterImageFile::read(bool ping, int scene, Image **images)
{
    *images = nullptr;
    if (!m_map && (!m_file || std::fseek(m_file, 0, SEEK_SET) != 0))
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Datei konnte nicht gelesen werden."),
                           m_path);
    ImageInfoHolder ii;
    // Only the coder is named; the file is the one opened here.
    const QByteArray coder = m_format.toLatin1() + ':';
    std::strncpy(ii.info->filename, coder.constData(), MaxTextExtent - 1);
    if (m_map)
        SetImageInfoBlob(ii.info, m_map, size_t(m_mapSize));
    else
        SetImageInfoFile(ii.info, m_file);
    ii.info->ping = ping ? MagickTrue : MagickFalse;
    // Photoshop keeps the layers a TIFF was saved from in one of its tags;
    // they are no pages, as a PSD file's are not. ImageMagick would list
    // them as further images of a one-page TIFF.
    if (m_format == QLatin1String("TIFF"))
        SetImageOption(ii.info, "tiff:ignore-layers", "true");
    // A Photoshop file holds the picture as shown first, its layers after it.
    if (scene < 0 && m_format == QLatin1String("PSD"))
        scene = 0;
    if (scene >= 0) {
        ii.info->scene = size_t(scene);
        ii.info->number_scenes = 1;
    }
    ExceptionHolder e;
    Image *list = ReadImage(ii.info, e.info);
    const QString text = exceptionText(e.info);
    if (e.info->severity >= ErrorException || !list) {
        if (list)
            DestroyImageList(list);
        return KMCondition(KMCondition::StatusOwnError,
                           text.isEmpty() ? QStringLiteral("ImageMagick hat aus der Datei kein Bild gelesen.") : text);
    }
    addWarning(text);
    // ImageMagick 6 leaves a coder's own messages with each image. A warning
    // is told here once; left on the image, Magick++ would throw it at the
    // first change made to the page.
    for (Image *img = list; img; img = GetNextImageInList(img))
        if (img->exception.severity < ErrorException) {
            addWarning(exceptionText(&img->exception));
            ClearMagickException(&img->exception);
        }
    *images = list;
    return KMCondition();
}

void KMRasterImageFile::addWarning(const QString &text)
{
    // The header pass and the page reads tell the same warning once.
    if (!text.isEmpty() && !m_seenWarnings.contains(text)) {
        m_seenWarnings.insert(text);
        m_warnings << text;
    }
}

KMCondition KMRasterImageFile::open(const QString &path)
{
    close();
    m_path = path;
    m_format.clear();
    m_pages.clear();
    m_lossyMethod.clear();
    m_decodedAll = false;
    m_warnings.clear();
    m_seenWarnings.clear();
    applySecurityPolicy();

    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Datei konnte nicht geöffnet werden."),
                           probe.errorString());
    m_format = rasterFormat(probe.read(headSize), path);
    m_lossyMethod = lossyMethod(m_format, probe);
    probe.close();
    if (m_format.isEmpty())
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Das Dateiformat wird nicht unterstützt."),
                           QStringLiteral("Gelesen werden Rasterbilder: %1.\n%2")
                               .arg(supportedFormatsText(), refusedFormatsText()));

    // Libtiff reads an uncompressed strip of a file it cannot map past the
    // strip's byte count, into the strips after it, and reports nothing; from
    // memory it refuses a strip shorter than it should be.
    if (m_format == QLatin1String("TIFF")) {
        m_mapped.setFileName(path);
        if (m_mapped.open(QIODevice::ReadOnly)) {
            m_mapSize = m_mapped.size();
            m_map = m_mapSize > 0 ? m_mapped.map(0, m_mapSize) : nullptr;
        }
        if (!m_map)
            m_mapped.close();
    }
    if (!m_map)
        m_file = std::fopen(QFile::encodeName(path).constData(), "rbe");
    if (!m_map && !m_file)
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Datei konnte nicht geöffnet werden."),
                           QString::fromLocal8Bit(std::strerror(errno)));

    Image *list = nullptr;
    const KMCondition pinged = read(true, -1, &list);
    if (pinged.bad())
        return pinged;
    quint64 total = 0;
    size_t canvasWidth = 0, canvasHeight = 0;
    if (list && isAnimation())
        canvasSize(list, canvasWidth, canvasHeight);
    for (Image *img = list; img; img = GetNextImageInList(img)) {
        const size_t columns = isAnimation() ? canvasWidth : img->columns;
        const size_t rows = isAnimation() ? canvasHeight : img->rows;
        PageHeader h;
        h.width = int(qMin<size_t>(columns, size_t(INT_MAX)));
        h.height = int(qMin<size_t>(rows, size_t(INT_MAX)));
        h.depth = int(img->depth);
        m_pages << h;
        total += quint64(columns) * rows;
        if (m_pages.size() > maxPages)
            break;
    }
    if (isLayered() && m_pages.size() > 1) {
        PageHeader h = m_pages.first();
        size_t width = 0, height = 0;
        canvasSize(list, width, height);
        h.width = int(qMin<size_t>(width, size_t(INT_MAX)));
        h.height = int(qMin<size_t>(height, size_t(INT_MAX)));
        m_pages = {h};
    }
    DestroyImageList(list);

    const QLocale de(QLocale::German);
    if (m_pages.size() > maxPages)
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Die Datei hat mehr als %1 Seiten.").arg(de.toString(maxPages)));
    for (int i = 0; i < m_pages.size(); ++i) {
        const PageHeader &h = m_pages.at(i);
        if (h.width > maxSide || h.height > maxSide || quint64(h.width) * quint64(h.height) > maxPixels)
            return KMCondition(KMCondition::StatusOwnError,
                               QStringLiteral("Seite %1 ist zu groß: %2 x %3 Bildpunkte (höchstens %4 Bildpunkte, "
                                              "%5 je Seite).")
                                   .arg(i + 1)
                                   .arg(h.width)
                                   .arg(h.height)
                                   .arg(de.toString(maxPixels))
                                   .arg(maxSide));
    }
    if (m_format != QLatin1String("TIFF") && total > maxPixelsAtOnce)
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Die Seiten der Datei sind zusammen zu groß: %1 Bildpunkte (höchstens %2).")
                               .arg(de.toString(total), de.toString(maxPixelsAtOnce)));
    return KMCondition();
}

bool KMRasterImageFile::isLayered() const
{
    return m_format == QLatin1String("XCF");
}

bool KMRasterImageFile::isAnimation() const
{
    return m_format == QLatin1String("GIF") || m_format == QLatin1String("WEBP") || m_format == QLatin1String("MNG");
}

void KMRasterImageFile::canvasSize(const Image *first, size_t &width, size_t &height)
{
    // As viewers do, a first frame beyond the canvas widens it.
    width = qMax<size_t>(first->page.width, size_t(qMax<ssize_t>(first->page.x, 0)) + first->columns);
    height = qMax<size_t>(first->page.height, size_t(qMax<ssize_t>(first->page.y, 0)) + first->rows);
}

KMCondition KMRasterImageFile::decodeAll()
{
    m_decodedAll = true;
    Image *list = nullptr;
    const KMCondition c = read(false, -1, &list);
    if (c.bad())
        return c;
    size_t width = 0, height = 0;
    if (isLayered() && GetNextImageInList(list)) {
        // GIMP's layers, the lowest first, make one picture.
        for (Image *img = list; img; img = GetNextImageInList(img))
            if (img->exception.severity >= ErrorException) {
                const QString text = exceptionText(&img->exception);
                DestroyImageList(list);
                return KMCondition(KMCondition::StatusOwnError, text);
            }
        canvasSize(list, width, height);
        list->page.width = width;
        list->page.height = height;
        ExceptionHolder e;
        Image *flat = MergeImageLayers(list, FlattenLayer, e.info);
        DestroyImageList(list);
        list = flat;
        if (!list) {
            QString text = exceptionText(e.info);
            if (text.isEmpty())
                text = QStringLiteral("ImageMagick hat die Ebenen nicht zusammengesetzt.");
            return KMCondition(KMCondition::StatusOwnError, text);
        }
        ClearMagickException(&list->exception);
    }
    bool patches = false;
    if (isAnimation()) {
        canvasSize(list, width, height);
        for (Image *img = list; img; img = GetNextImageInList(img)) {
            m_decodeErrors << (img->exception.severity >= ErrorException ? exceptionText(&img->exception) : QString());
            patches = patches || img->page.x != 0 || img->page.y != 0 || img->columns != width || img->rows != height
                || (img != list && img->matte);
        }
    }
    if (patches) {
        // A frame is stored as the patch that changes; the page is the
        // whole canvas as shown at that frame, the earlier frames beneath
        // as their disposal leaves them.
        list->page.width = width;
        list->page.height = height;
        ExceptionHolder e;
        Image *shown = CoalesceImages(list, e.info);
        DestroyImageList(list);
        list = shown;
        if (!list) {
            QString text = exceptionText(e.info);
            if (text.isEmpty())
                text = QStringLiteral("ImageMagick hat die Einzelbilder nicht zusammengesetzt.");
            return KMCondition(KMCondition::StatusOwnError, text);
        }
        // Each shown frame is a copy of the one before and carries its messages.
        for (Image *img = list; img; img = GetNextImageInList(img))
            ClearMagickException(&img->exception);
    }
    while (list) {
        Image *first = RemoveFirstImageFromList(&list);
        m_decoded << first;
    }
    return KMCondition();
}

KMCondition KMRasterImageFile::readPage(int index, Magick::Image &page)
{
    if (index < 0 || index >= m_pages.size())
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Seite %1 gibt es nicht.").arg(index + 1));
    Image *img = nullptr;
    if (m_format == QLatin1String("TIFF")) {
        // Reading page k skips the k directories before it without decoding them.
        Image *list = nullptr;
        const KMCondition c = read(false, index, &list);
        if (c.bad())
            return c;
        // Pages before the one asked come back as empty placeholders.
        img = RemoveLastImageFromList(&list);
        if (list)
            DestroyImageList(list);
    } else {
        if (!m_decodedAll) {
            const KMCondition c = decodeAll();
            if (c.bad())
                return c;
        }
        if (index < m_decoded.size()) {
            img = m_decoded.at(index);
            m_decoded[index] = nullptr;
        }
        const QString error = m_decodeErrors.value(index);
        if (!error.isEmpty()) {
            if (img)
                DestroyImage(img);
            return KMCondition(KMCondition::StatusOwnError, error);
        }
    }
    // A page the coder could not read properly carries its error.
    if (img && img->exception.severity >= ErrorException) {
        const QString text = exceptionText(&img->exception);
        DestroyImage(img);
        return KMCondition(KMCondition::StatusOwnError, text);
    }
    // The decoded page is held to the limits too: a header may lie.
    if (!img || img->columns == 0 || img->rows == 0 || img->columns > size_t(maxSide) || img->rows > size_t(maxSide)
        || quint64(img->columns) * img->rows > maxPixels) {
        if (img)
            DestroyImage(img);
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("ImageMagick hat die Seite nicht vollständig gelesen."));
    }
    page = Magick::Image(img);
    return KMCondition();
}

QStringList KMRasterImageFile::takeWarnings()
{
    QStringList w;
    w.swap(m_warnings);
    return w;
}
