#include "KMRasterImageFile.h"

#include <QFile>
#include <QLocale>

#include <Magick++.h>

#include <cerrno>
#include <climits>
#include <cstring>

using namespace MagickCore;

namespace {

// Read and write, for the raster coders only: writing them harms nothing,
// and tests make their fixtures with them.
const char securityPolicy[] = R"(<policymap>
  <policy domain="delegate" rights="none" pattern="*"/>
  <policy domain="coder" rights="none" pattern="*"/>
  <policy domain="coder" rights="read|write" pattern="{TIFF,PNG,JPEG,GIF,BMP,JP2,J2K,PNM,WEBP}"/>
  <policy domain="path" rights="none" pattern="@*"/>
  <policy domain="path" rights="none" pattern="|*"/>
</policymap>)";

// Formats whose files are decoded together hold at most this many pixels.
constexpr quint64 maxPixelsAtOnce = 4 * KMRasterImageFile::maxPixels;

bool starts(const QByteArray &head, const char *magic, int n)
{
    return head.size() >= n && std::memcmp(head.constData(), magic, size_t(n)) == 0;
}

quint32 le32(const QByteArray &b, int at)
{
    if (b.size() < at + 4)
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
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
        // The file is ours: ImageMagick must not close it.
        info->file = nullptr;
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
}

void KMRasterImageFile::dropDecoded()
{
    for (Image *img : m_decoded)
        if (img)
            DestroyImage(img);
    m_decoded.clear();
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
    if (head.size() >= 3 && head.at(0) == 'P' && head.at(1) >= '1' && head.at(1) <= '6'
        && QByteArray(" \t\r\n").contains(head.at(2)))
        return QStringLiteral("PNM");
    if (starts(head, "RIFF", 4) && head.mid(8, 4) == "WEBP")
        return QStringLiteral("WEBP");
    return QString();
}

QString KMRasterImageFile::supportedFormatsText()
{
    return QStringLiteral("TIFF, PNG, JPEG, GIF, BMP, JPEG 2000, PNM, WebP");
}

void KMRasterImageFile::applySecurityPolicy()
{
    static bool applied = false;
    if (applied)
        return;
    applied = true;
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
    if (!m_file || std::fseek(m_file, 0, SEEK_SET) != 0)
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Datei konnte nicht gelesen werden."),
                           m_path);
    ImageInfoHolder ii;
    // Only the coder is named; the file is the one opened here.
    const QByteArray coder = m_format.toLatin1() + ':';
    std::strncpy(ii.info->filename, coder.constData(), MaxTextExtent - 1);
    SetImageInfoFile(ii.info, m_file);
    ii.info->ping = ping ? MagickTrue : MagickFalse;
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
    // ImageMagick 6 leaves a coder's own messages with each image.
    for (Image *img = list; img; img = GetNextImageInList(img))
        if (img->exception.severity < ErrorException)
            addWarning(exceptionText(&img->exception));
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
    m_decodedAll = false;
    m_warnings.clear();
    m_seenWarnings.clear();
    applySecurityPolicy();

    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Datei konnte nicht geöffnet werden."),
                           probe.errorString());
    m_format = rasterFormat(probe.read(32));
    probe.close();
    if (m_format.isEmpty())
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Das Dateiformat wird nicht unterstützt (nur Rasterbilder: %1).")
                               .arg(supportedFormatsText()));

    m_file = std::fopen(QFile::encodeName(path).constData(), "rbe");
    if (!m_file)
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Die Datei konnte nicht geöffnet werden."),
                           QString::fromLocal8Bit(std::strerror(errno)));

    Image *list = nullptr;
    const KMCondition pinged = read(true, -1, &list);
    if (pinged.bad())
        return pinged;
    quint64 total = 0;
    for (Image *img = list; img; img = GetNextImageInList(img)) {
        PageHeader h;
        h.width = int(qMin<size_t>(img->columns, size_t(INT_MAX)));
        h.height = int(qMin<size_t>(img->rows, size_t(INT_MAX)));
        h.depth = int(img->depth);
        m_pages << h;
        total += quint64(img->columns) * img->rows;
        if (m_pages.size() > maxPages)
            break;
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

KMCondition KMRasterImageFile::decodeAll()
{
    m_decodedAll = true;
    Image *list = nullptr;
    const KMCondition c = read(false, -1, &list);
    if (c.bad())
        return c;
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
