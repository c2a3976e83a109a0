#include "ZDIXRaySource.h"

#include "ZImageImportDefWidget.h"

#include "KMFileUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <cstdio>

#include <zlib.h>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("ZDIXRayCard", text);
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

unsigned char byteAt(const QByteArray &head, int i)
{
    return i < head.size() ? static_cast<unsigned char>(head.at(i)) : 0;
}

qint64 &maxUnpackedSizeSeam()
{
    static qint64 value = -1;
    return value;
}

qint64 &freeSpaceSeam()
{
    static qint64 value = -1;
    return value;
}

} // namespace

namespace ZDIXRaySource {

SourceFileType fileTypeOf(const QByteArray &head)
{
    const unsigned char b0 = byteAt(head, 0), b1 = byteAt(head, 1);
    if (b0 == 0x1F && b1 == 0x8B)
        return Archive;
    if (b0 == 0xFF && b1 == 0xD8)
        return Jpeg;
    return Raw;
}

int contentTypeOf(const QByteArray &head)
{
    return head.startsWith("MGDCMS") ? 0 : 1;
}

QByteArray readHead(const QString &path, int bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray head = f.read(bytes);
    // An empty file is readable: its head is empty, not null.
    if (head.isNull())
        head = QByteArray("");
    return head;
}

QStringList listFiles(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
}

QString gunzipTargetName(const QByteArray &storedName, const QString &archiveName)
{
    QString name = QString::fromLatin1(storedName);
    // Only the last part of a stored path; the stored folders are not made.
    name = name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('_');
    }
    name = name.trimmed().left(200);
    if (!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."))
        return name;

    name = archiveName;
    for (const char *suffix : {".gz", "-gz", ".z", "-z", "_z"}) {
        if (name.size() > int(qstrlen(suffix)) && name.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
            name.chop(int(qstrlen(suffix)));
            break;
        }
    }
    return name;
}

Gunzipped inflateGzip(QIODevice &in, QIODevice &out, qint64 limit)
{
    Gunzipped result;
    z_stream zs{};
    gz_header header{};
    Bytef storedName[1024] = {};
    header.name = storedName;
    header.name_max = sizeof(storedName) - 1;
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        result.fault = Gunzipped::OutOfMemory;
        return result;
    }
    inflateGetHeader(&zs, &header);

    QByteArray input(256 * 1024, Qt::Uninitialized);
    QByteArray output(1024 * 1024, Qt::Uninitialized);
    int members = 0; // whole members read so far
    bool atMemberStart = true;
    while (result.fault == Gunzipped::None) {
        if (zs.avail_in == 0) {
            const qint64 n = in.read(input.data(), input.size());
            if (n <= 0) {
                // The data end inside a member: the archive is cut off.
                if (atMemberStart && members > 0)
                    break;
                result.fault = Gunzipped::Broken;
                result.detail = n < 0 ? tr("Lesefehler") : tr("unerwartetes Dateiende");
                break;
            }
            zs.next_in = reinterpret_cast<Bytef *>(input.data());
            zs.avail_in = uInt(n);
        }
        if (atMemberStart && members > 0) {
            // After a whole member only another member may follow.
            if (zs.next_in[0] != 0x1F || (zs.avail_in > 1 && zs.next_in[1] != 0x8B)) {
                result.fault = Gunzipped::Trailing;
                break;
            }
            inflateReset(&zs);
        }
        atMemberStart = false;
        zs.next_out = reinterpret_cast<Bytef *>(output.data());
        zs.avail_out = uInt(output.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const qint64 produced = output.size() - qint64(zs.avail_out);
        if (produced > limit - result.size) {
            result.fault = Gunzipped::TooLarge;
            break;
        }
        if (produced > 0 && out.write(output.constData(), produced) != produced) {
            result.fault = Gunzipped::WriteFailed;
            break;
        }
        result.size += produced;
        if (rc == Z_STREAM_END) {
            ++members;
            atMemberStart = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            result.fault = Gunzipped::Broken;
            result.detail = QString::fromLatin1(zs.msg ? zs.msg : "inflate");
        }
    }
    if (header.done == 1 && storedName[0] != 0)
        result.storedName = QByteArray(reinterpret_cast<const char *>(storedName));
    inflateEnd(&zs);
    return result;
}

void setUnpackBounds(qint64 maxUnpackedSize, qint64 freeSpace)
{
    maxUnpackedSizeSeam() = maxUnpackedSize;
    freeSpaceSeam() = freeSpace;
}

int gunzip(const QString &archive, const QString &dir, QString *reason)
{
    QFile in(archive);
    if (!in.open(QIODevice::ReadOnly)) {
        setReason(reason, tr("Die Datei kann nicht gelesen werden."));
        return 1;
    }
    QTemporaryFile out(QDir(dir).filePath(QStringLiteral(".gunzip-XXXXXX")));
    if (!out.open()) {
        setReason(reason, tr("Im Arbeitsverzeichnis kann keine Datei angelegt werden."));
        return 1;
    }

    // The gzip trailer's size is the last member's, modulo 4 GiB, and may
    // lie: the bound holds what is actually written.
    const qint64 maxSize = maxUnpackedSizeSeam() >= 0 ? maxUnpackedSizeSeam() : MaxUnpackedSize;
    qint64 freeSpace = freeSpaceSeam();
    if (freeSpace < 0) {
        const QStorageInfo disk(dir);
        freeSpace = disk.isValid() ? disk.bytesAvailable() : -1;
    }
    const qint64 diskRoom = freeSpace < 0 ? maxSize : qMax<qint64>(0, freeSpace - KeepFreeOnDisk);
    const Gunzipped g = inflateGzip(in, out, qMin(maxSize, diskRoom));

    // Each refusal returns before the rename: the temporary file goes with it.
    if (g.fault == Gunzipped::TooLarge) {
        if (diskRoom < maxSize)
            setReason(reason, tr("Das Archiv ergibt entpackt mehr, als auf dem Laufwerk des Arbeitsverzeichnisses "
                                 "%1 Platz hat (%2 frei); es wird nicht entpackt.")
                                  .arg(QDir::toNativeSeparators(dir), bytesToText(qMax<qint64>(0, freeSpace))));
        else
            setReason(reason, tr("Das Archiv ergibt entpackt mehr als %1; es wird nicht entpackt.")
                                  .arg(bytesToText(maxSize)));
        return 4;
    }
    if (g.fault == Gunzipped::OutOfMemory) {
        setReason(reason, tr("Nicht genug Speicher zum Entpacken."));
        return 1;
    }
    if (g.fault == Gunzipped::WriteFailed || !out.flush()) {
        setReason(reason, tr("Die entpackte Datei konnte nicht geschrieben werden."));
        return 2;
    }
    // A damaged member is not left behind half unpacked.
    if (g.fault == Gunzipped::Broken) {
        setReason(reason, tr("Das Archiv ist beschädigt (%1).").arg(g.detail));
        return 3;
    }
    const QString name = gunzipTargetName(g.storedName, QFileInfo(archive).fileName());
    const QString target = QDir(dir).filePath(name);
    out.close();
    if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        setReason(reason, tr("Die entpackte Datei %1 konnte nicht angelegt werden.").arg(QDir::toNativeSeparators(target)));
        return 2;
    }
    out.setAutoRemove(false);
    if (g.fault == Gunzipped::Trailing) {
        setReason(reason, tr("Nach den gepackten Daten folgen weitere, unbekannte Daten."));
        return 1;
    }
    return 0;
}

int unpack(const QString &archive, const QString &dir, QString *reason)
{
    const QByteArray head = readHead(archive, 4);
    if (head.isNull()) {
        setReason(reason, tr("Die Datei kann nicht gelesen werden."));
        return 1;
    }
    if (fileTypeOf(head) == Archive)
        return gunzip(archive, dir, reason);
    if (head.startsWith("PK")) {
        const int rc = ZImageImportDefWidget::unpack(archive, dir, true);
        if (rc != 0)
            setReason(reason, tr("Das ZIP-Archiv konnte nicht entpackt werden (Code %1).").arg(rc));
        return rc;
    }
    setReason(reason, tr("Kein bekanntes Archivformat."));
    return 1;
}

bool unpackNew(const QString &archive, const QString &dir, bool ignoreErrors, QStringList *newFiles, QString *reason)
{
    const QStringList before = listFiles(dir);
    const int code = unpack(archive, dir, reason);
    const QSet<QString> old(before.cbegin(), before.cend());
    newFiles->clear();
    for (const QString &name : listFiles(dir)) {
        if (!old.contains(name))
            newFiles->append(name);
    }
    if (code != 0 && !ignoreErrors)
        return false;
    if (newFiles->isEmpty()) {
        if (reason->isEmpty())
            *reason = tr("Das Entpacken hat keine neue Datei ergeben.");
        return false;
    }
    return true;
}

} // namespace ZDIXRaySource
