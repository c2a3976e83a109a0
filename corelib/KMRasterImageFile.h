#pragma once
// Pages of a foreign raster image file through ImageMagick, refusing every other kind of file before it is read.

#include "KMCondition.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdio>
#include <memory>

namespace Magick {
class Image;
}
namespace MagickCore {
struct _Image;
}

// Foreign image files come from outside: ImageMagick would also run scripts
// and vector formats (SVG, MVG, PostScript), follow URLs and start helper
// programs. Only raster formats that ImageMagick decodes itself are handed to
// it, recognised by their first bytes (a few without a signature by the
// name's ending) and read with that coder alone from a file we opened
// ourselves (the name is never interpreted), and every page must stay below
// the size limits before its pixels are decoded.
class KMRasterImageFile
{
public:
    // No page may be larger; DICOM rows and columns are 16-bit values.
    static constexpr int maxSide = 65535;
    static constexpr quint64 maxPixels = quint64(1) << 26;
    static constexpr int maxPages = 10000;

    struct PageHeader {
        int width = 0;
        int height = 0;
        int depth = 0;
    };

    KMRasterImageFile();
    ~KMRasterImageFile();
    KMRasterImageFile(const KMRasterImageFile &) = delete;
    KMRasterImageFile &operator=(const KMRasterImageFile &) = delete;

    // Recognises the format and reads the headers of all pages. Bad when the
    // file cannot be opened, is no supported raster image, cannot be read,
    // or holds a page beyond the limits; the text says which.
    KMCondition open(const QString &path);
    QString format() const { return m_format; }
    int pageCount() const { return m_pages.size(); }
    PageHeader pageHeader(int index) const { return m_pages.value(index); }

    // Decodes one page (0-based). Pages are best read in order: a multi-page
    // TIFF is decoded page by page, other formats at the first call.
    KMCondition readPage(int index, Magick::Image &page);

    // ImageMagick's warnings since the last call; each warning once per file.
    QStringList takeWarnings();

    // How the open file's pixels were coded when that lost some, named as
    // Lossy Image Compression Method names it; empty for lossless coding.
    QString lossyMethod() const { return m_lossyMethod; }
    // The same for a file of the given format (rasterFormat), from its
    // headers. JPEG is lossy; JPEG 2000 when its main header codes with the
    // irreversible 9/7 wavelet; WebP when it holds a VP8 (not VP8L) image.
    // Reads a bounded number of small headers, never the pixel data.
    static QString lossyMethod(const QString &format, QIODevice &file);

    // The ImageMagick coder for a file beginning with head, or empty when
    // it is no supported raster format.
    static QString rasterFormat(const QByteArray &head);
    // The same, and for a file that no signature names, the coder of a
    // format without one (TGA and the like) that the name's ending gives.
    static QString rasterFormat(const QByteArray &head, const QString &fileName);
    // The formats accepted, and the kinds refused, as a technician reads them.
    static QString supportedFormatsText();
    static QString refusedFormatsText();

    // Process-wide ImageMagick settings: no delegates, only the raster
    // coders, no file lists, and the resource limits. Done once, on first use.
    static void applySecurityPolicy();

private:
    KMCondition read(bool ping, int scene, MagickCore::_Image **images);
    KMCondition decodeAll();
    // Formats whose pages are frames drawn over one canvas (GIF, WebP, MNG).
    bool isAnimation() const;
    // Formats whose images are layers of one page (XCF).
    bool isLayered() const;
    static void canvasSize(const MagickCore::_Image *first, size_t &width, size_t &height);
    void dropDecoded();
    void addWarning(const QString &text);
    void close();

    QString m_path;
    QString m_format;
    QVector<PageHeader> m_pages;
    std::FILE *m_file = nullptr;
    // A TIFF is read from the file mapped into memory (m_file stays closed).
    QFile m_mapped;
    uchar *m_map = nullptr;
    qint64 m_mapSize = 0;
    // Formats without page access, decoded at once; taken page by page.
    // A page that could not be decoded has its error beside it.
    QVector<MagickCore::_Image *> m_decoded;
    QStringList m_decodeErrors;
    QString m_lossyMethod;
    bool m_decodedAll = false;
    QStringList m_warnings;
    QSet<QString> m_seenWarnings;
};
