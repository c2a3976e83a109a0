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
};

// Writes the pages into one file; format is an ImageMagick coder name
// ("TIFF", "PNG", "JPEG", "GIF", "BMP"). Multi-page needs a format that
// holds pages (TIFF, GIF). TIFF pages are written without compression.
bool write(const QString &path, const QList<Page> &pages, const char *format = "TIFF");
inline bool write(const QString &path, const Page &page, const char *format = "TIFF")
{
    return write(path, QList<Page>{page}, format);
}

// A two-page uncompressed TIFF whose second page's pixels lie beyond the
// end of the file.
bool writeTiffWithBrokenSecondPage(const QString &path);

// A PNG whose header claims width x height pixels, with almost no data.
bool writeLyingPng(const QString &path, quint32 width, quint32 height);

} // namespace ImageFactory
