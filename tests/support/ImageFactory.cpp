/*
 * Builds image files for tests: well-formed pages rendered through ImageMagick from fixed pixel
 * patterns, and hand-assembled or patched byte streams (TIFF, PNG, XCF, BMP, JPEG 2000) that each
 * carry one chosen oddity. makePage turns a Page into an in-memory Magick image, and write and
 * writeAnimation encode lists of those into one file. Several writers first call write and then
 * rewrite the resulting bytes in place. The hand-built TIFFs share writeTiff and the little-endian
 * appenders, and the PNG writers share chunk and crc32. Each path through ImageMagick applies
 * KMRasterImageFile's security policy before encoding.
 */
#include "ImageFactory.h"

#include "KMRasterImageFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <Magick++.h>

#include <list>
#include <vector>

namespace ImageFactory {

// Maps column x linearly onto a ramp: 1000 to 50000 for Grey16, 20 to 220 otherwise. For example,
// width 48 and x 47 give f = 1.0 and 50000 for Grey16. A width of 1 or less puts every column at
// the ramp's start.
quint16 greyValue(Kind kind, int x, int width)
{
    const double f = width > 1 ? double(x) / (width - 1) : 0.0;
    if (kind == Grey16)
        return quint16(1000 + f * 49000);
    return quint16(20 + f * 200);
}

namespace {

// Every grey kind is handed over as 16-bit intensity samples, and the depth set afterwards decides
// what the encoder stores; a kind outside the switch yields an empty image.
Magick::Image makePage(const Page &p)
{
    const int w = p.width, h = p.height;
    switch (p.kind) {
    case Grey8:
    case Grey16: {
        std::vector<quint16> px(size_t(w) * h);
        // A fixed seed makes the grain identical on every run, so files are reproducible.
        quint32 seed = 12345;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                quint16 v = greyValue(p.kind, x, w);
                if (p.grain) {
                    // One step of a 32-bit linear congruential generator; only its top four bits
                    // are used, so Grey8 reaches at most 220 + 15 = 235 before scaling.
                    seed = seed * 1664525u + 1013904223u;
                    v = quint16(v + (seed >> 28)); // 0..15 above the ramp
                }
                // Multiplying by 257 maps 0..255 exactly onto 0..65535 (235 becomes 60395), so
                // depth 8 gives back the original byte.
                if (p.kind == Grey8)
                    v = quint16(v * 257); // 8-bit value as 16-bit sample
                px[size_t(y) * w + x] = v;
            }
        // Pixels 0 and 1 take the extremes of the 16-bit range; the check asks for at least four
        // pixels, although two are written.
        if (p.outliers && w * h >= 4) {
            px[0] = 0;
            px[1] = 65535;
        }
        // The last pixel copies its neighbour, so the ramp's final two samples are equal.
        if (p.flatEnd && px.size() >= 2)
            px.back() = px[px.size() - 2];
        Magick::Image img(size_t(w), size_t(h), "I", MagickCore::ShortPixel, px.data());
        img.colorSpace(MagickCore::GRAYColorspace);
        img.depth(p.kind == Grey16 ? 16 : 8);
        return img;
    }
    // An 8x8 checkerboard of 0 and 255, stored at depth 1.
    case Bilevel: {
        std::vector<quint8> px(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[size_t(y) * w + x] = ((x / 8 + y / 8) % 2) ? 255 : 0;
        Magick::Image img(size_t(w), size_t(h), "I", MagickCore::CharPixel, px.data());
        img.colorSpace(MagickCore::GRAYColorspace);
        img.depth(1);
        return img;
    }
    // Red is fixed at 200 and blue at 30, while green rises from 40 to just under 140 across the
    // row (width 48, x 47 gives 137); RgbAlpha makes the left half fully transparent.
    case Rgb:
    case RgbAlpha: {
        const bool alpha = p.kind == RgbAlpha;
        const int n = alpha ? 4 : 3;
        std::vector<quint8> px(size_t(w) * h * n);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                quint8 *q = &px[(size_t(y) * w + x) * n];
                q[0] = 200;
                q[1] = quint8(40 + (x * 100) / qMax(1, w));
                q[2] = 30;
                if (alpha)
                    q[3] = x < w / 2 ? 0 : 255;
            }
        Magick::Image img(size_t(w), size_t(h), alpha ? "RGBA" : "RGB", MagickCore::CharPixel, px.data());
        img.depth(8);
        return img;
    }
    // A 4x4 checkerboard of only 0 and 255 that is still meant to stay 8 bits deep; see the PNG
    // defines in write.
    case TwoValued8: {
        std::vector<quint8> px(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[size_t(y) * w + x] = ((x / 4 + y / 4) % 2) ? 255 : 0;
        Magick::Image img(size_t(w), size_t(h), "I", MagickCore::CharPixel, px.data());
        img.colorSpace(MagickCore::GRAYColorspace);
        img.depth(8);
        return img;
    }
    // Full cyan on every pixel, with the other three channels zero.
    case Cmyk: {
        std::vector<quint8> px(size_t(w) * h * 4, 0);
        for (size_t i = 0; i < size_t(w) * h; ++i)
            px[i * 4] = 255;
        Magick::Image img(size_t(w), size_t(h), "CMYK", MagickCore::CharPixel, px.data());
        img.depth(8);
        return img;
    }
    }
    return Magick::Image();
}

} // namespace

// Encodes all pages into one file in the given ImageMagick format, creating the folder first.
// Success means that no Magick exception was thrown and that the file is not empty. lossless only
// affects WEBP.
bool write(const QString &path, const QList<Page> &pages, const char *format, bool lossless)
{
    KMRasterImageFile::applySecurityPolicy();
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        std::list<Magick::Image> images;
        for (const Page &p : pages) {
            Magick::Image img = makePage(p);
            img.magick(format);
            // TIFF is left uncompressed, and JPEG is written at quality 95.
            if (qstrcmp(format, "TIFF") == 0)
                img.compressType(MagickCore::NoCompression);
            if (qstrcmp(format, "JPEG") == 0)
                img.quality(95);
            if (qstrcmp(format, "WEBP") == 0 && lossless)
                img.defineValue("webp", "lossless", "true");
            if (p.kind == TwoValued8) {
                // ImageMagick's PNG coder would store two values in one bit.
                img.defineValue("png", "bit-depth", "8");
                img.defineValue("png", "color-type", "0");
            }
            images.push_back(img);
        }
        // The format prefix makes ImageMagick choose the coder regardless of the file's extension;
        // true puts all images into one file.
        Magick::writeImages(images.begin(), images.end(), std::string(format) + ":" + QFile::encodeName(path).toStdString(),
                            true);
    } catch (const Magick::Exception &e) {
        qWarning("ImageFactory: %s", e.what());
        return false;
    }
    return QFileInfo(path).size() > 0;
}

// Writes a valid two-page 8-bit grey TIFF, then points every StripOffsets value of the second
// directory far past the end of this small file, leaving the first page readable.
bool writeTiffWithBrokenSecondPage(const QString &path)
{
    if (!write(path, QList<Page>{{Grey8, 64, 48}, {Grey8, 64, 48}}, "TIFF"))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    QByteArray b = f.readAll();
    // Only little-endian TIFF is handled; any other byte order makes this return false.
    if (!b.startsWith("II*"))
        return false;
    auto u16 = [&b](qint64 at) { return qFromLittleEndian<quint16>(b.constData() + at); };
    auto u32 = [&b](qint64 at) { return qFromLittleEndian<quint32>(b.constData() + at); };
    // Header bytes 4..7 hold the first directory's offset. A directory is a 16-bit count, 12-byte
    // entries and then the next offset, so 15 entries put the next offset at ifd + 2 + 180.
    quint32 ifd = u32(4);
    // The second directory.
    const quint16 n0 = u16(ifd);
    ifd = u32(ifd + 2 + 12 * n0);
    // Fails when there is no second directory or when its entry count lies beyond the data.
    if (ifd == 0 || ifd + 2 > quint32(b.size()))
        return false;
    const quint16 n = u16(ifd);
    bool patched = false;
    for (int i = 0; i < n; ++i) {
        const qint64 e = ifd + 2 + 12 * i;
        if (u16(e) != 273) // StripOffsets
            continue;
        const quint16 type = u16(e + 2);
        const quint32 count = u32(e + 4);
        const int size = type == 3 ? 2 : 4;
        // Values that fit in the entry's four value bytes sit there; otherwise those bytes hold
        // their offset. For example, one LONG sits in place, while three SHORTs (6 bytes) sit
        // elsewhere.
        const qint64 at = count * size <= 4 ? e + 8 : qint64(u32(e + 8));
        for (quint32 k = 0; k < count; ++k) {
            if (size == 2)
                qToLittleEndian<quint16>(0xfff0, b.data() + at + k * 2);
            else
                qToLittleEndian<quint32>(0x7ffffff0, b.data() + at + k * 4);
        }
        patched = true;
    }
    // The length is unchanged, so writing the whole buffer from offset 0 replaces the file without
    // truncating it.
    return patched && f.seek(0) && f.write(b) == b.size();
}

namespace {
// The reflected CRC-32 that PNG chunks carry, computed bit by bit; 0 - (c & 1) is all ones when
// the low bit is set and zero otherwise, so the polynomial is XORed in only for set bits.
quint32 crc32(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (const char ch : data) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG chunk: the big-endian data length, the four-byte type, the data, and a CRC over the type
// and data but not the length.
QByteArray chunk(const char *type, const QByteArray &data)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    const QByteArray body = QByteArray(type, 4) + data;
    out += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(body), crc.data());
    return out + crc;
}
} // namespace

// An 8-bit grey PNG whose IHDR claims width x height while IDAT holds only 100 zero bytes. Any
// size needing more filtered bytes runs out of data; 10x10 needs 110, one filter byte per row. The
// remaining IHDR bytes stay zero: deflate, the default filter method, no interlace.
bool writeLyingPng(const QString &path, quint32 width, quint32 height)
{
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(width, ihdr.data());
    qToBigEndian<quint32>(height, ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 0; // grey
    // qCompress puts a four-byte big-endian length before its zlib stream; mid(4) drops it so IDAT
    // holds a plain zlib stream.
    const QByteArray idat = qCompress(QByteArray(100, '\0')).mid(4);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Only checks that something was written, not that every byte was.
    return f.open(QIODevice::WriteOnly)
        && f.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", {}))
        > 0;
}

namespace {

// One 12-byte directory entry: the tag and field type, then the value count and either the value
// itself or the offset of the values.
struct TiffEntry {
    quint16 tag, type;
    quint32 count, value; // the value, or the offset of the values
};

// Appends a little-endian TIFF directory after the data in b (which begins
// with the 8-byte header) and points the header at it.
bool writeTiff(const QString &path, QByteArray b, const QList<TiffEntry> &entries)
{
    // The directory must start on a word boundary, hence the pad byte.
    if (b.size() & 1)
        b.append('\0');
    // Header bytes 4..7 point at the directory that is appended below.
    qToLittleEndian<quint32>(quint32(b.size()), b.data() + 4);
    const int n = entries.size();
    // The count, then the entries, then a next-directory offset left at zero, so the file has one
    // page.
    QByteArray dir(2 + 12 * n + 4, '\0');
    qToLittleEndian<quint16>(quint16(n), dir.data());
    for (int i = 0; i < n; ++i) {
        const TiffEntry &t = entries.at(i);
        char *e = dir.data() + 2 + 12 * i;
        qToLittleEndian<quint16>(t.tag, e);
        qToLittleEndian<quint16>(t.type, e + 2);
        qToLittleEndian<quint32>(t.count, e + 4);
        // TIFF left-justifies a single SHORT in the value field, so it goes into the first two
        // bytes; everything else is written as a 32-bit value or offset.
        if (t.type == 3 && t.count == 1)
            qToLittleEndian<quint16>(quint16(t.value), e + 8);
        else
            qToLittleEndian<quint32>(t.value, e + 8);
    }
    b += dir;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

void appendLe16(QByteArray &b, quint16 v)
{
    char c[2];
    qToLittleEndian<quint16>(v, c);
    b.append(c, 2);
}

void appendLe32(QByteArray &b, quint32 v)
{
    char c[4];
    qToLittleEndian<quint32>(v, c);
    b.append(c, 4);
}

} // namespace

// A single-strip PackBits RGB TIFF that claims width x height but holds at most two rows, cut
// short. With width 4, each row is one run of 1 + 12 bytes. Removing a third of the 26 bytes
// leaves 18: the first row whole plus a run header and 4 of its 12 bytes.
bool writeTiffShortOfRows(const QString &path, int width, int height)
{
    // PackBits runs of at most 128 literal bytes, row by row.
    QByteArray strip;
    const int rowBytes = width * 3;
    for (int y = 0; y < 2 && y < height; ++y)
        for (int x = 0; x < rowBytes; x += 128) {
            const int n = qMin(128, rowBytes - x);
            strip.append(char(n - 1));
            for (int i = 0; i < n; ++i)
                strip.append(char((x + i + 8 * y) & 0xff));
        }
    strip.chop(strip.size() / 3); // the second row and part of the first
    QByteArray b("II*\0\0\0\0\0", 8);
    b += strip;
    if (b.size() & 1)
        b.append('\0');
    // BitsPerSample's three SHORTs do not fit in an entry, so they are stored here and the entry
    // points at them.
    const quint32 bpsAt = quint32(b.size());
    for (int i = 0; i < 3; ++i)
        appendLe16(b, 8);
    // In order: width, height, bits per sample, compression, photometric, strip offset (right
    // after the 8-byte header), samples per pixel, a rows-per-strip value above any height so one
    // strip covers everything, strip byte count, and chunky planar configuration.
    return writeTiff(path, b,
                     {{256, 4, 1, quint32(width)}, {257, 4, 1, quint32(height)}, {258, 3, 3, bpsAt},
                      {259, 3, 1, 32773}, // PackBits
                      {262, 3, 1, 2}, // RGB
                      {273, 4, 1, 8}, {277, 3, 1, 3},
                      {278, 4, 1, 0x7fffffff}, // RowsPerStrip
                      {279, 4, 1, quint32(strip.size())}, {284, 3, 1, 1}});
}

// An uncompressed RGB TIFF with separate planes, each cut into stripsPerPlane strips, while
// RowsPerStrip claims a size no strip has. Height 10 with 3 strips per plane gives 4 rows per
// strip, strips of 4, 4 and 2 rows, and 9 strips in all.
bool writePlanarTiffInShortStrips(const QString &path, int width, int height, int stripsPerPlane)
{
    QByteArray b("II*\0\0\0\0\0", 8);
    const int rowsPerStrip = (height + stripsPerPlane - 1) / stripsPerPlane;
    QList<quint32> offsets, counts;
    for (int plane = 0; plane < 3; ++plane)
        for (int s = 0; s < stripsPerPlane; ++s) {
            offsets << quint32(b.size());
            // The last strip of a plane takes what is left; when strips outnumber rows (height 2,
            // three strips), the later strips get zero or fewer rows and hold no bytes.
            const int rows = qMin(rowsPerStrip, height - s * rowsPerStrip);
            for (int y = s * rowsPerStrip; y < s * rowsPerStrip + rows; ++y)
                for (int x = 0; x < width; ++x)
                    b.append(char((x + y + 80 * plane) & 0xff));
            counts << quint32(b.size()) - offsets.last();
        }
    if (b.size() & 1)
        b.append('\0');
    // Bits per sample, strip offsets and strip byte counts are arrays stored after the pixel data,
    // and their entries hold those arrays' offsets.
    const quint32 bpsAt = quint32(b.size());
    for (int i = 0; i < 3; ++i)
        appendLe16(b, 8);
    const quint32 offsetsAt = quint32(b.size());
    for (quint32 o : offsets)
        appendLe32(b, o);
    const quint32 countsAt = quint32(b.size());
    for (quint32 c : counts)
        appendLe32(b, c);
    const quint32 strips = quint32(offsets.size());
    return writeTiff(path, b,
                     {{256, 4, 1, quint32(width)}, {257, 4, 1, quint32(height)}, {258, 3, 3, bpsAt},
                      {259, 3, 1, 1}, // no compression
                      {262, 3, 1, 2}, // RGB
                      {273, 4, strips, offsetsAt}, {277, 3, 1, 3},
                      {278, 4, 1, 0x80000001u}, // RowsPerStrip: each strip is a whole plane
                      {279, 4, strips, countsAt},
                      {284, 3, 1, 2}}); // separate planes
}

// Writes the pages as an uncompressed big-endian TIFF, then adds to its first directory an
// ImageSourceData entry holding the layer info of a three-layer PSD built by ImageMagick. Returns
// false for no pages or when either file lacks the expected layout.
bool writeTiffWithPhotoshopLayers(const QString &path, const QList<Page> &pages)
{
    if (pages.isEmpty())
        return false;
    KMRasterImageFile::applySecurityPolicy();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray psd;
    try {
        // The layers as ImageMagick's PSD writer lays them out: the picture, a
        // layer over all of it and a small one.
        const Page &first = pages.first();
        Magick::Image whole = makePage(Page{Rgb, first.width, first.height});
        Magick::Image patch = makePage(Page{Grey8, qMax(1, first.width / 3), qMax(1, first.height / 3)});
        // Places the small layer one pixel in from the left and top.
        patch.page(Magick::Geometry(patch.columns(), patch.rows(), 1, 1));
        std::list<Magick::Image> layers{whole, whole, patch};
        for (Magick::Image &l : layers) {
            l.magick("PSD");
            l.compressType(MagickCore::NoCompression);
        }
        Magick::Blob blob;
        Magick::writeImages(layers.begin(), layers.end(), &blob, true);
        psd = QByteArray(static_cast<const char *>(blob.data()), int(blob.length()));

        std::list<Magick::Image> images;
        for (const Page &p : pages) {
            Magick::Image img = makePage(p);
            img.magick("TIFF");
            img.compressType(MagickCore::NoCompression);
            // The layers' numbers are big-endian, as in a TIFF saved on a Mac.
            img.defineValue("tiff", "endian", "msb");
            images.push_back(img);
        }
        Magick::writeImages(images.begin(), images.end(), "TIFF:" + QFile::encodeName(path).toStdString(), true);
    } catch (const Magick::Exception &e) {
        qWarning("ImageFactory: %s", e.what());
        return false;
    }

    // The PSD's layer info: after the header, the colour mode data and the
    // image resources, within the layer and mask section.
    auto be32 = [](const QByteArray &b, qint64 at) {
        return at + 4 <= b.size() ? qint64(qFromBigEndian<quint32>(b.constData() + at)) : -1;
    };
    // The PSD header is 26 bytes, and each of the next two sections starts with its big-endian
    // length. Skipping colour mode data (length 0, reaching 30) and image resources (length L,
    // reaching 34 + L) lands on the layer and mask section, whose own length is followed by the
    // layer info length.
    qint64 at = 26;
    for (int i = 0; i < 2 && at >= 0; ++i)
        at = be32(psd, at) < 0 ? -1 : at + 4 + be32(psd, at);
    const qint64 layerInfoSize = at < 0 ? -1 : be32(psd, at + 4);
    // Fails when the layer info length is missing, zero, or would run past the PSD.
    if (layerInfoSize <= 0 || at + 8 + layerInfoSize > psd.size())
        return false;
    // The tag's content: a NUL-ended signature, then '8BIM' and 'Layr', then the layer info's
    // length and bytes copied from the PSD.
    QByteArray block("Adobe Photoshop Document Data Block\0", 36);
    block += "8BIMLayr";
    block.append(psd.constData() + at + 4, int(4 + layerInfoSize));

    // The first directory again, with ImageSourceData (37724) among its
    // entries, at the end of the file.
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    QByteArray b = f.readAll();
    if (!b.startsWith("MM\0*"))
        return false;
    auto u16 = [&b](qint64 p) { return qFromBigEndian<quint16>(b.constData() + p); };
    const quint32 ifd = qFromBigEndian<quint32>(b.constData() + 4);
    const quint16 n = u16(ifd);
    // The whole first directory, including its next offset, must lie inside the file.
    if (ifd + 2 + 12 * n + 4 > quint32(b.size()))
        return false;
    // Both the block and the new directory after it start on even offsets.
    if (b.size() & 1)
        b.append('\0');
    const quint32 blockAt = quint32(b.size());
    b += block;
    if (b.size() & 1)
        b.append('\0');
    // Type 7 (UNDEFINED), with the block's size as the count and its offset as the value.
    QByteArray entry(12, '\0');
    qToBigEndian<quint16>(37724, entry.data());
    qToBigEndian<quint16>(7, entry.data() + 2); // UNDEFINED
    qToBigEndian<quint32>(quint32(block.size()), entry.data() + 4);
    qToBigEndian<quint32>(blockAt, entry.data() + 8);
    QByteArray dir(2, '\0');
    qToBigEndian<quint16>(quint16(n + 1), dir.data());
    // Copies the entries in order and slips the new one in before the first larger tag, keeping
    // the tags ascending; if none is larger, it goes last.
    bool placed = false;
    for (int i = 0; i < n; ++i) {
        const QByteArray e = b.mid(ifd + 2 + 12 * i, 12);
        if (!placed && u16(ifd + 2 + 12 * i) > 37724) {
            dir += entry;
            placed = true;
        }
        dir += e;
    }
    if (!placed)
        dir += entry;
    // Keeps the old next-directory offset so later pages stay chained; the old first directory
    // stays in the file, unreferenced.
    dir += b.mid(ifd + 2 + 12 * n, 4); // the next directory
    qToBigEndian<quint32>(quint32(b.size()), b.data() + 4);
    b += dir;
    return f.seek(0) && f.write(b) == b.size();
}

// A GIMP XCF built by hand: an 8x6 RGB canvas, no compression, a grey-100 layer covering it and a
// 4x3 grey-200 layer at (2, 1) above it. Each layer is stored in one tile.
bool writeXcf(const QString &path)
{
    QByteArray b("gimp xcf file\0", 14);
    auto u32 = [&b](quint32 v) {
        char c[4];
        qToBigEndian<quint32>(v, c);
        b.append(c, 4);
    };
    // Offsets are first written as zero and filled in once the part they point to has been
    // appended.
    auto patch = [&b](int at, quint32 v) { qToBigEndian<quint32>(v, b.data() + at); };
    u32(8), u32(6), u32(0); // canvas, RGB
    u32(17), u32(1), b.append('\0'); // no compression
    u32(0), u32(0); // end of properties
    const int layerTable = b.size();
    // The layer table: two offsets patched in the loop, and then a zero that ends it.
    u32(0), u32(0), u32(0); // two layers, then the end
    u32(0); // no channels
    struct Layer {
        quint32 x, y, w, h;
        char grey;
        const char *name;
    };
    // The upper layer comes first in the file.
    const Layer layers[] = {{2, 1, 4, 3, char(200), "top"}, {0, 0, 8, 6, char(100), "ground"}};
    for (int i = 0; i < 2; ++i) {
        const Layer &l = layers[i];
        patch(layerTable + 4 * i, quint32(b.size()));
        // Layer width, height and type 0, then the name's length including its NUL, then the name.
        u32(l.w), u32(l.h), u32(0);
        u32(quint32(qstrlen(l.name) + 1)), b.append(l.name), b.append('\0');
        u32(15), u32(8), u32(l.x), u32(l.y); // offsets
        u32(8), u32(4), u32(1); // visible
        u32(6), u32(4), u32(255); // opaque
        // The end-of-properties marker.
        u32(0), u32(0);
        // Hierarchy (size, 3 bytes per pixel), then one level (size), then one tile of w * h * 3
        // grey bytes; each is pointed at from the part before it.
        const int hierarchy = b.size();
        u32(0), u32(0); // hierarchy, no mask
        patch(hierarchy, quint32(b.size()));
        u32(l.w), u32(l.h), u32(3);
        const int level = b.size();
        u32(0), u32(0);
        patch(level, quint32(b.size()));
        u32(l.w), u32(l.h);
        const int tile = b.size();
        u32(0), u32(0);
        patch(tile, quint32(b.size()));
        b.append(QByteArray(int(l.w * l.h * 3), l.grey));
    }
    // The reader takes a last tile to be as long as a full one could be.
    b.append(QByteArray(64 * 64 * 6 + 64, '\0'));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

// A 16x8 RGBA PNG with an iCCP chunk inserted right after IHDR, whose zlib stream declares a
// window larger than zlib accepts, over 1024 bytes counting 0..255 repeatedly.
bool writePngWithBrokenIccp(const QString &path)
{
    if (!write(path, Page{RgbAlpha, 16, 8}, "PNG"))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    QByteArray b = f.readAll();
    // zlib's header byte 0x88 asks for a window of 64 KiB; the check bits
    // of the next byte stay right, so only the window is wrong.
    QByteArray plain(1024, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char(i);
    QByteArray profile = qCompress(plain).mid(4);
    profile[0] = char(0x88);
    quint8 flags = quint8(profile.at(1)) & 0xe0;
    // FCHECK must make CMF * 256 + FLG a multiple of 31; FLG's top three bits are kept and its low
    // five chosen. With those bits zero, 34816 % 31 = 3, so FCHECK is 28 and 34844 = 31 * 1124.
    flags |= quint8((31 - ((0x88 * 256 + flags) % 31)) % 31);
    profile[1] = char(flags);
    // The profile name "ICC", its NUL, and compression method 0 come before the stream.
    b.insert(33, chunk("iCCP", QByteArray("ICC\0\0", 5) + profile)); // after the signature and IHDR
    return f.seek(0) && f.write(b) == b.size();
}

// A bottom-up 32-bit BMP built by hand, with each pixel's fourth byte set to alpha. A headerSize
// above 40 switches to BITFIELDS with explicit masks and an sRGB colour space.
bool writeBmp32(const QString &path, int width, int height, quint8 alpha, int headerSize)
{
    const int imageSize = width * height * 4; // rows of 32 bits need no padding
    QByteArray b(14 + headerSize, '\0');
    b[0] = 'B';
    b[1] = 'M';
    // The total file size; the pixels follow the header directly, with no palette.
    qToLittleEndian<quint32>(quint32(b.size() + imageSize), b.data() + 2);
    qToLittleEndian<quint32>(quint32(b.size()), b.data() + 10); // pixel offset
    qToLittleEndian<quint32>(quint32(headerSize), b.data() + 14);
    qToLittleEndian<qint32>(width, b.data() + 18);
    qToLittleEndian<qint32>(height, b.data() + 22); // bottom-up
    qToLittleEndian<quint16>(1, b.data() + 26); // planes
    qToLittleEndian<quint16>(32, b.data() + 28);
    qToLittleEndian<quint32>(headerSize > 40 ? 3 : 0, b.data() + 30); // BI_BITFIELDS or BI_RGB
    qToLittleEndian<quint32>(quint32(imageSize), b.data() + 34);
    // 2835 pixels per metre, about 72 dpi, in both directions.
    qToLittleEndian<qint32>(2835, b.data() + 38);
    qToLittleEndian<qint32>(2835, b.data() + 42);
    if (headerSize > 40) {
        // Red, green, blue and alpha masks over a little-endian 32-bit pixel, whose bytes in
        // memory are B, G, R, A.
        const quint32 masks[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
        for (int i = 0; i < 4; ++i)
            qToLittleEndian<quint32>(masks[i], b.data() + 54 + 4 * i);
        qToLittleEndian<quint32>(0x73524742, b.data() + 70); // 'sRGB'
    }
    // Rows go from the last to the first, matching the positive height; each pixel is blue x and
    // green row (low 8 bits), then red 200 and then alpha.
    for (int row = height - 1; row >= 0; --row)
        for (int x = 0; x < width; ++x) {
            const char px[4] = {char(x), char(row), char(200), char(alpha)};
            b.append(px, 4);
        }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

// Writes an 8-bit grey JPEG 2000 in format, then flips the COD segment's transform byte from 1
// (5/3 reversible) to 0 (9/7 irreversible) without re-encoding the data.
bool writeIrreversibleJpeg2000(const QString &path, int width, int height, const char *format)
{
    if (!write(path, Page{Grey8, width, height}, format))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    QByteArray b = f.readAll();
    // SOC, then marker segments up to COD; its transform byte follows
    // Scod, SGcod (4 bytes) and four bytes of SPcod.
    int at = b.indexOf(QByteArray("\xff\x4f\xff\x51", 4));
    if (at < 0)
        return false;
    at += 2;
    // Walks the main-header marker segments; each length counts itself but not the marker, hence
    // the extra 2.
    while (at + 4 <= b.size() && quint8(b.at(at)) == 0xff) {
        const quint8 marker = quint8(b.at(at + 1));
        if (marker == 0x52) {
            // Fails unless the transform is currently reversible.
            if (at + 14 > b.size() || b.at(at + 13) != 1)
                return false;
            b[at + 13] = 0;
            return f.seek(0) && f.write(b) == b.size();
        }
        at += 2 + qFromBigEndian<quint16>(b.constData() + at + 2);
    }
    // No COD was found while the bytes still looked like markers.
    return false;
}

// Writes the frames as one animated file: each frame is a solid rectangle placed at (x, y) on a
// width x height canvas, with its own disposal method and a delay of 10 ticks. WEBP is always
// written lossless here.
bool writeAnimation(const QString &path, int width, int height, const QList<GifFrame> &frames, const char *format)
{
    KMRasterImageFile::applySecurityPolicy();
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        std::list<Magick::Image> images;
        for (const GifFrame &fr : frames) {
            std::vector<quint8> px(size_t(fr.width) * fr.height * 3);
            for (size_t i = 0; i < px.size(); i += 3) {
                // rgb is read as 0xRRGGBB.
                px[i] = quint8(fr.rgb >> 16);
                px[i + 1] = quint8(fr.rgb >> 8);
                px[i + 2] = quint8(fr.rgb);
            }
            Magick::Image img(size_t(fr.width), size_t(fr.height), "RGB", MagickCore::CharPixel, px.data());
            img.depth(8);
            img.page(Magick::Geometry(size_t(width), size_t(height), fr.x, fr.y));
            img.gifDisposeMethod(size_t(fr.dispose));
            img.animationDelay(10);
            img.magick(format);
            if (qstrcmp(format, "WEBP") == 0)
                img.defineValue("webp", "lossless", "true");
            images.push_back(img);
        }
        Magick::writeImages(images.begin(), images.end(),
                            std::string(format) + ":" + QFile::encodeName(path).toStdString(), true);
    } catch (const Magick::Exception &e) {
        qWarning("ImageFactory: %s", e.what());
        return false;
    }
    return QFileInfo(path).size() > 0;
}

} // namespace ImageFactory
