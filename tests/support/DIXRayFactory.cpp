/*
 * Builds the byte inputs of the DIX-Ray import tests: info blocks as IBM850 text, raw images that
 * end in that block and a size trailer, "mind" database exports, MGDCMS frame containers that
 * options can break on purpose, gzip and zip archives made with zlib, and DICOM file bytes written
 * by DicomFactory. The functions keep no shared state. Some are built from others: a raw image
 * takes the output of infoText, and a container takes frames such as those of dicomBytes.
 */
#include "DIXRayFactory.h"

#include "DicomFactory.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtEndian>

#include <zlib.h>

namespace DIXRayFactory {

// The pairs keep this order through infoText. Several values hold characters outside ASCII (ü, ö,
// ß, ²), so the IBM850 encoding is exercised.
Keys validInfo()
{
    return {{"PKZL", "4711"},
            {"T-FName", "Müller"},
            {"T-VName", "Jörg"},
            {"TITEL", "Dr."},
            {"T-GTag", "1"},
            {"T-GMon", "2"},
            {"T-GJhr", "1960"},
            {"SEX", "M"},
            {"STRASSE", "Hauptstraße 1"},
            {"PLZ", "12345"},
            {"ORT", "Berlin"},
            {"Bildanzahl", "1"},
            {"R-TYP", "RAW"},
            {"DAPUNIT", "dGycm²"},
            {"T-Geraet", "CR"},
            {"T-Abs", "143"},
            {"StudyDate", "07.03.2009"},
            {"StudyTime", "14:30"},
            {"Accession-No", "ACC-1"},
            {"AUFN", "Thorax p.a."},
            {"BEAR", "Schmidt"},
            {"BODYPART", "chest"},
            {"MANU", "DIX-Ray"},
            {"T-PraxName", "Praxis Dr. Weiß, Berlin"},
            {"KV_1", "70"},
            {"MAS1", "12.5"},
            {"DAP1", "3.2"},
            {"SWERT", "250"},
            {"SENSITIVITY", "400"}};
}

// Works on its own copy. Only the first pair with that key changes, and a null value removes it.
// An empty but non-null value stays in as an empty value. An unknown key with a null value leaves
// the list as it was.
Keys withKey(Keys keys, const QString &key, const QString &value)
{
    for (int i = 0; i < keys.size(); ++i) {
        if (keys.at(i).first == key) {
            if (value.isNull())
                keys.removeAt(i);
            else
                keys[i].second = value;
            return keys;
        }
    }
    if (!value.isNull())
        keys.append({key, value});
    return keys;
}

QByteArray infoText(const Keys &keys)
{
    QString text;
    for (const auto &k : keys)
        text += k.first + QLatin1Char('=') + k.second + QStringLiteral("\r\n");
    // Each pair becomes one "key=value" line ending in CRLF, and the whole text is encoded once at
    // the end.
    return QTextCodec::codecForName("IBM850")->fromUnicode(text);
}

quint16 pixelValue(int x, int y, int seed)
{
    // Always within 0..4095, so it fits 12 stored bits. For example, x=1, y=2, seed=0 gives (7 +
    // 26) % 4096 = 33.
    return quint16((x * 7 + y * 13 + seed * 101) % 4096);
}

QByteArray rawImage(quint16 columns, quint16 rows, const QByteArray &info, int seed)
{
    // The layout is 60 header bytes of 'H', then columns and rows as little-endian 16-bit values
    // at 60..63, then the pixels from offset 64.
    QByteArray out(60, 'H');
    out.reserve(64 + 2 * columns * rows + info.size() + 20);
    const quint16 size[2] = {qToLittleEndian(columns), qToLittleEndian(rows)};
    out.append(reinterpret_cast<const char *>(size), 4);
    // The buffer starts uninitialized, but the loops below write every one of its columns*rows
    // values, row by row.
    QByteArray pixels(2 * columns * rows, Qt::Uninitialized);
    auto *p = reinterpret_cast<quint16 *>(pixels.data());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            p[y * columns + x] = qToLittleEndian(pixelValue(x, y, seed));
    out += pixels;
    out += info;
    // The 13 spaces and the 7-character size make a 20-byte trailer. The last 7 bytes state the
    // info length, and the info block ends 20 bytes before the end. For example, an info block of
    // 100 bytes gives the trailer "    100".
    out += QByteArray(13, ' ');
    out += QByteArray::number(info.size()).rightJustified(7, ' ');
    return out;
}

QByteArray mindFile(const QList<QPair<QString, int>> &fields, const QList<QByteArray> &recordLines)
{
    QByteArray out = "mind export\r\n";
    // The number in this line is the count of field lines that follow. Each field line has its
    // name, two spaces, its width and " C". The record lines come after them, unchanged.
    out += "Felder " + QByteArray::number(fields.size()) + " Zeilen\r\n";
    for (const auto &f : fields)
        out += f.first.toLatin1() + "  " + QByteArray::number(f.second) + " C\r\n";
    for (const QByteArray &l : recordLines)
        out += l + "\r\n";
    return out;
}

QByteArray mindFile(const QList<MindLine> &lines)
{
    QList<QByteArray> records;
    for (const MindLine &l : lines) {
        // Each record starts with one space, then each value is padded or cut to the widths 12, 8,
        // 5, 4 and 10 of the field table below. For example, the file "IMG1" becomes "IMG1"
        // followed by 8 spaces.
        records << " " + l.file.leftJustified(12, QLatin1Char(' '), true).toLatin1()
                       + l.date.leftJustified(8, QLatin1Char(' '), true).toLatin1()
                       + l.time.leftJustified(5, QLatin1Char(' '), true).toLatin1()
                       + l.cd.leftJustified(4, QLatin1Char(' '), true).toLatin1()
                       + l.patient.leftJustified(10, QLatin1Char(' '), true).toLatin1();
    }
    return mindFile({{"mindatei", 12}, {"minddatu", 8}, {"minduhrz", 5}, {"mindcdnr", 4}, {"mindkurz", 10}},
                    records);
}

QByteArray container(const QList<QByteArray> &frames, const ContainerOptions &o)
{
    // Gives 0 for an index past the last frame, so the FS line after the final frame states a size
    // of 0.
    auto sizeOf = [&](int i) {
        return QByteArray::number(i < frames.size() ? frames.at(i).size() : 0);
    };
    // A negative option states the true frame count; any other value is written as given, even if
    // it disagrees with the frames.
    const int announced = o.announcedFrames < 0 ? frames.size() : o.announcedFrames;
    QByteArray out = "MGDCMS 1.0\n";
    out += "FC#V1#" + QByteArray::number(announced) + "#END\n";
    out += "Export DIX-Ray\n";
    // Frame 0's size is stated before the frame itself; every later size follows the frame before
    // it.
    out += "FS#0#" + sizeOf(0) + "#END\n";
    for (int i = 0; i < frames.size(); ++i) {
        out += frames.at(i);
        // The junk text and its NUL take the place of the whole trailer, so the next frame follows
        // without an IMG or FS line.
        if (i == o.brokenTrailerAfter) {
            out += "no frame information";
            out += QByteArray(1, '\0');
            continue;
        }
        const bool last = i == frames.size() - 1;
        // A last-file mark also replaces the IMG and FS lines. It comes after the final frame when
        // lastFileMark is set, or after the frame at lastFileMarkAfter.
        if ((last && o.lastFileMark) || i == o.lastFileMarkAfter) {
            out += "#*lastfile*#\n\n";
        } else {
            out += "IMG#" + QByteArray::number(i) + "\n";
            out += "FS#" + QByteArray::number(i + 1) + "#" + sizeOf(i + 1) + "#END\n";
            if (i == o.picTypAfter)
                out += "T-PICTYP=2\n\n";
        }
    }
    // The cut is made before the tail is appended, so the tail always survives whole.
    out.chop(o.cutBytes);
    return out + o.tail;
}

namespace {
// content deflated; windowBits as zlib takes them (negative: raw, +16: gzip
// with header).
QByteArray deflated(const QByteArray &content, int windowBits, gz_header *header = nullptr)
{
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    if (header)
        deflateSetHeader(&zs, header);
    // Room for the name is added because the gzip header carries it beside the compressed data.
    const int nameSize = header && header->name ? int(qstrlen(reinterpret_cast<const char *>(header->name))) : 0;
    // Sized so that one deflate call with Z_FINISH can write everything. total_out then gives the
    // bytes written.
    QByteArray out(int(deflateBound(&zs, uLong(content.size()))) + 64 + nameSize, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.constData()));
    zs.avail_in = uInt(content.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(int(zs.total_out));
    deflateEnd(&zs);
    return out;
}

void le16(QByteArray &b, quint16 v)
{
    v = qToLittleEndian(v);
    b.append(reinterpret_cast<const char *>(&v), 2);
}
void le32(QByteArray &b, quint32 v)
{
    v = qToLittleEndian(v);
    b.append(reinterpret_cast<const char *>(&v), 4);
}

// stored and size differ for deflated members: one is the compressed length, the other the content
// length.
struct ZipMember {
    QString name;
    QByteArray stored;  // as it lies in the zip
    quint16 method = 0; // 0 stored, 8 deflated
    quint32 crc = 0;    // of the content
    quint32 size = 0;   // of the content, as the zip states it
};

QByteArray zipOf(const QList<ZipMember> &members)
{
    QByteArray out, central;
    for (const ZipMember &m : members) {
        const QByteArray name = m.name.toUtf8();
        // As zip tools mark a name outside ASCII: bit 11, the name is UTF-8.
        const quint16 flags = name == m.name.toLatin1() && !name.contains('\x80') ? 0 : 0x0800;
        const quint32 offset = quint32(out.size());
        // Local header: signature, version 20, flags, method, DOS time 0 and DOS date 0x21 (1
        // January 1980), CRC, compressed and stated sizes, name length and no extra field.
        le32(out, 0x04034b50);
        le16(out, 20);
        le16(out, flags);
        le16(out, m.method);
        le16(out, 0);
        le16(out, 0x21);
        le32(out, m.crc);
        le32(out, quint32(m.stored.size()));
        le32(out, m.size);
        le16(out, quint16(name.size()));
        le16(out, 0);
        out += name + m.stored;

        // The central entry repeats the local fields. It adds the version made by and zero
        // comment, disk and attribute fields, and it points back to the local header through
        // offset.
        le32(central, 0x02014b50);
        le16(central, 20);
        le16(central, 20);
        le16(central, flags);
        le16(central, m.method);
        le16(central, 0);
        le16(central, 0x21);
        le32(central, m.crc);
        le32(central, quint32(m.stored.size()));
        le32(central, m.size);
        le16(central, quint16(name.size()));
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le32(central, 0);
        le32(central, offset);
        central += name;
    }
    // The end record follows the central directory: disk numbers 0, the member count twice, the
    // directory's size and offset, and no comment.
    const quint32 centralOffset = quint32(out.size());
    out += central;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, quint16(members.size()));
    le16(out, quint16(members.size()));
    le32(out, quint32(central.size()));
    le32(out, centralOffset);
    le16(out, 0);
    return out;
}

quint32 crcOf(const QByteArray &content)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(content.constData()), uInt(content.size())));
}
} // namespace

QByteArray gzip(const QByteArray &content, const QByteArray &storedName)
{
    // Zeroed so that only the name field is set. A null storedName leaves the header out entirely,
    // while an empty one still writes a header with an empty name.
    gz_header h{};
    // h.name points into this copy, which lives until deflated has returned.
    QByteArray name = storedName;
    if (!storedName.isNull())
        h.name = reinterpret_cast<Bytef *>(name.data());
    return deflated(content, 16 + MAX_WBITS, storedName.isNull() ? nullptr : &h);
}

QByteArray zip(const QList<QPair<QString, QByteArray>> &members)
{
    QList<ZipMember> list;
    for (const auto &m : members)
        list.append({m.first, m.second, 0, crcOf(m.second), quint32(m.second.size())});
    return zipOf(list);
}

QByteArray zipDeflated(const QString &fileName, const QByteArray &content, qint64 statedSize)
{
    // Raw deflate without a zlib wrapper, as zip method 8 holds it. The CRC is always taken from
    // the real content. A non-negative statedSize is written as given, so a test can state a wrong
    // size.
    return zipOf({{fileName, deflated(content, -MAX_WBITS), 8, crcOf(content),
                   quint32(statedSize < 0 ? content.size() : statedSize)}});
}

QByteArray dicomBytes(const QString &patientId, int rows, int columns)
{
    // The frame file is written in a temporary folder that is removed on return. An empty array
    // means writing or reading it failed.
    QTemporaryDir dir;
    DicomFactory::Options o;
    o.patientId = patientId;
    o.rows = rows;
    o.columns = columns;
    const QString path = dir.filePath(QStringLiteral("frame.dcm"));
    if (!DicomFactory::writeMonochrome(path, o).ok)
        return QByteArray();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace DIXRayFactory
