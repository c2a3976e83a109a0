#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Foreign image files for the conversion tests and benchmarks, written with
// Magick++ from pixel arrays (no ImageMagick script or canvas coders).
namespace ImageFactory {

enum Kind {
    Grey8,    // 8-bit grey ramp
    Grey16,   // 16-bit grey ramp (values 1000..50000)
    Bilevel,  // 1-bit checker pattern
    Rgb,      // 8-bit colour
    RgbAlpha, // colour with a transparent left half
    Cmyk,     // 8-bit CMYK, pure cyan
    TwoValued8, // 8-bit grey holding only 0 and 255 (checker pattern), kept at depth 8
};

// The grey value of the ramps at x (0..width-1).
quint16 greyValue(Kind kind, int x, int width);

struct Page {
    Kind kind = Grey8;
    int width = 64;
    int height = 48;
    // Grey pages: a few pixels far outside the ramp (0 and 65535 for 16 bits).
    bool outliers = false;
    // Grey pages: fine grain on the ramp, as a scanned film has it.
    bool grain = false;
    // Grey pages: the last pixel takes its left neighbour's value, so that
    // two pages differ there only (range and window stay the same).
    bool flatEnd = false;
};

// Writes the pages into one file; format is an ImageMagick coder name
// ("TIFF", "PNG", "JPEG", "GIF", "BMP", "JP2", "J2K", "WEBP"). Multi-page
// needs a format that holds pages (TIFF, GIF). TIFF pages are written without
// compression, JPEG 2000 reversibly (5/3 wavelet), WebP lossy unless
// lossless is set.
bool write(const QString &path, const QList<Page> &pages, const char *format = "TIFF", bool lossless = false);
inline bool write(const QString &path, const Page &page, const char *format = "TIFF", bool lossless = false)
{
    return write(path, QList<Page>{page}, format, lossless);
}

// A 32-bit BMP: pixel (x, y) is blue x, green y, red 200 and the fourth
// byte alpha (writers that mean no alpha leave it 0). With the 40-byte info
// header the pixels are BI_RGB; with 108 (V4) or 124 (V5) bytes they are
// bit fields whose alpha mask names the fourth byte.
bool writeBmp32(const QString &path, int width, int height, quint8 alpha, int headerSize = 40);

// A JPEG 2000 file ("J2K" codestream or "JP2") marked as coded with the
// irreversible 9/7 wavelet: ImageMagick writes only the reversible one, so
// its transform byte is turned over; the file decodes, to other pixels.
bool writeIrreversibleJpeg2000(const QString &path, int width, int height, const char *format = "J2K");

// One frame of an animation: a patch of one colour placed on the canvas.
struct GifFrame {
    int x = 0, y = 0, width = 0, height = 0;
    quint32 rgb = 0; // 0xRRGGBB
    int dispose = 1; // disposal: 1 keep, 2 background, 3 previous (GIF only)
};
// An animation of a width x height canvas, "GIF" or "WEBP" (lossless); the
// first frame should cover the canvas.
bool writeAnimation(const QString &path, int width, int height, const QList<GifFrame> &frames,
                    const char *format = "GIF");

// A two-page uncompressed TIFF whose second page's pixels lie beyond the
// end of the file.
bool writeTiffWithBrokenSecondPage(const QString &path);

// A PNG whose header claims width x height pixels, with almost no data.
bool writeLyingPng(const QString &path, quint32 width, quint32 height);

// An 8-bit RGB TIFF, PackBits-coded in one strip, whose RowsPerStrip claims
// far more rows than the image has while the strip holds the runs of only
// its first few: libtiff fails the first scanline.
bool writeTiffShortOfRows(const QString &path, int width = 64, int height = 48);

// An uncompressed 8-bit RGB TIFF in separate planes, each plane in
// stripsPerPlane strips, whose RowsPerStrip (2^31 + 1) makes every strip a
// whole plane. Libtiff fails the first scanline when it reads the file from
// memory; from a stream it takes the following strips' bytes instead. At the
// default size (about 90 KB) ImageMagick's convert maps the file too and
// shows the same error.
bool writePlanarTiffInShortStrips(const QString &path, int width = 200, int height = 150, int stripsPerPlane = 3);

// A big-endian TIFF of the pages, uncompressed, whose first directory holds
// Photoshop's layers as a Photoshop TIFF keeps them (ImageSourceData, tag
// 37724): an RGB layer of the first page's size and a grey one a third of
// it. ImageMagick's TIFF writer does not write the tag; the layer info comes
// from its PSD writer.
bool writeTiffWithPhotoshopLayers(const QString &path, const QList<Page> &pages);

// A GIMP file of an 8 x 6 canvas, uncompressed, with two grey layers: the
// lower (value 100) covering the canvas, the upper (value 200) 4 x 3 at
// (2, 1). ImageMagick has no XCF writer.
bool writeXcf(const QString &path);

// A PNG with alpha (RgbAlpha) and an iCCP chunk (right checksum) whose compressed profile
// names a zlib window larger than allowed: libpng warns and skips it.
bool writePngWithBrokenIccp(const QString &path);

} // namespace ImageFactory
