#include "ZDIXRaySource.h"

#include "KMFileUtils.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <cstdio>

#include <zlib.h>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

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

// The most bytes one archive may unpack to in dir: the size limit, or what
// the disk can take while keeping KeepFreeOnDisk free. *freeSpace is the
// disk's free space (-1 when unknown).
qint64 unpackBound(const QString &dir, qint64 *maxSize, qint64 *freeSpace)
{
    *maxSize = maxUnpackedSizeSeam() >= 0 ? maxUnpackedSizeSeam() : ZDIXRaySource::MaxUnpackedSize;
    *freeSpace = freeSpaceSeam();
    if (*freeSpace < 0) {
        const QStorageInfo disk(dir);
        *freeSpace = disk.isValid() ? disk.bytesAvailable() : -1;
    }
    const qint64 diskRoom = *freeSpace < 0 ? *maxSize : qMax<qint64>(0, *freeSpace - ZDIXRaySource::KeepFreeOnDisk);
    return qMin(*maxSize, diskRoom);
}

QString tooLargeReason(const QString &dir, qint64 maxSize, qint64 freeSpace, qint64 bound)
{
    if (bound < maxSize)
        return QCoreApplication::translate("ZDIXRayCard",
                                           "Das Archiv ergibt entpackt mehr, als auf dem Laufwerk des "
                                           "Arbeitsverzeichnisses %1 Platz hat (%2 frei); es wird nicht entpackt.")
            .arg(QDir::toNativeSeparators(dir), bytesToText(qMax<qint64>(0, freeSpace)));
    return QCoreApplication::translate("ZDIXRayCard", "Das Archiv ergibt entpackt mehr als %1; es wird nicht entpackt.")
        .arg(bytesToText(maxSize));
}

// Runs bsdtar on its own (no input, no terminal, C.UTF-8 locale) and copies what it
// writes to its standard output into out, stopping it at once when that would
// pass limit. Its exit code; -2 when it cannot be started, -1 when it crashed
// or was stopped.
struct Run {
    int code = 0;
    bool tooLarge = false;
    bool writeFailed = false;
};
Run runBsdtar(const QStringList &args, QIODevice &out, qint64 limit)
{
    Run r;
    QProcess p;
    p.setProgram(QStringLiteral("bsdtar"));
    // A fixed passphrase stops bsdtar from asking for one; a wrong one fails.
    p.setArguments(QStringList{QStringLiteral("--passphrase"), QStringLiteral("quorin-no-passphrase")} + args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The C locale's listing format, but UTF-8: in plain C bsdtar skips
    // every name outside ASCII.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    p.setChildProcessModifier([] { ::setsid(); });
#endif
    p.start(QIODevice::ReadOnly);
    if (!p.waitForStarted(-1)) {
        r.code = -2;
        return r;
    }
    qint64 written = 0;
    for (;;) {
        if (p.bytesAvailable() == 0) {
            if (p.state() == QProcess::NotRunning)
                break;
            p.waitForReadyRead(100);
            continue;
        }
        const QByteArray chunk = p.read(qMin<qint64>(p.bytesAvailable(), 4 << 20));
        if (chunk.size() > limit - written) {
            r.tooLarge = true;
            break;
        }
        if (out.write(chunk) != chunk.size()) {
            r.writeFailed = true;
            break;
        }
        written += chunk.size();
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(-1);
        r.code = -1;
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

struct ZipEntry {
    QChar type; // first letter of the mode: '-' file, 'd' folder, 'l' link
    qint64 size = 0;
    QString name;
};
// bsdtar's verbose listing in the C.UTF-8 locale, one entry a line:
// "mode links owner group size month day time-or-year name".
bool parseListing(const QByteArray &listing, QList<ZipEntry> *entries)
{
    static const QRegularExpression line(
        QStringLiteral("^(\\S)\\S*\\s+\\d+\\s+\\S+\\s+\\S+\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+\\S+\\s(.*)$"));
    for (const QByteArray &l : listing.split('\n')) {
        if (l.isEmpty())
            continue;
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(l));
        bool ok = false;
        ZipEntry e;
        if (m.hasMatch()) {
            e.type = m.captured(1).at(0);
            e.size = m.captured(2).toLongLong(&ok);
            e.name = m.captured(3);
        }
        if (!ok)
            return false;
        entries->append(e);
    }
    return true;
}

// A stored name's last path part, made safe for a file name; empty when
// nothing usable is left.
QString safeStoredName(QString name)
{
    name = name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('_');
    }
    name = name.trimmed().left(200);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

// Gives the finished temporary file its stored name; false with the reason
// when it cannot.
bool placeUnpacked(QTemporaryFile &out, const QString &target, QString *reason)
{
    out.close();
    if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        setReason(reason, tr("Die entpackte Datei %1 konnte nicht angelegt werden.").arg(QDir::toNativeSeparators(target)));
        return false;
    }
    out.setAutoRemove(false);
    return true;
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
    // Only the last part of a stored path; the stored folders are not made.
    QString name = safeStoredName(QString::fromLatin1(storedName));
    if (!name.isEmpty())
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
    qint64 maxSize = 0, freeSpace = 0;
    const qint64 bound = unpackBound(dir, &maxSize, &freeSpace);
    const Gunzipped g = inflateGzip(in, out, bound);

    // Each refusal returns before the rename: the temporary file goes with it.
    if (g.fault == Gunzipped::TooLarge) {
        setReason(reason, tooLargeReason(dir, maxSize, freeSpace, bound));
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
    if (!placeUnpacked(out, QDir(dir).filePath(name), reason))
        return 2;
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
    if (head.startsWith("PK"))
        return unzipOne(archive, dir, reason);
    setReason(reason, tr("Kein bekanntes Archivformat."));
    return 1;
}

int unzipOne(const QString &archive, const QString &dir, QString *reason)
{
    auto failed = [reason](int code) {
        setReason(reason, tr("Das ZIP-Archiv konnte nicht entpackt werden (Code %1).").arg(code));
        return code == 0 ? 1 : code;
    };
    const QString archivePath = QFileInfo(archive).absoluteFilePath();
    QByteArray listing;
    {
        QBuffer buffer(&listing);
        buffer.open(QIODevice::WriteOnly);
        // A line or two per entry; far more is no frame of the export.
        const Run list = runBsdtar({QStringLiteral("-tvf"), archivePath}, buffer, 4 << 20);
        if (list.tooLarge) {
            setReason(reason, tr("Das ZIP-Archiv enthält zu viele Einträge."));
            return 1;
        }
        if (list.code != 0)
            return failed(list.code);
    }
    QList<ZipEntry> entries;
    if (!parseListing(listing, &entries))
        return failed(1);
    QList<ZipEntry> files;
    for (const ZipEntry &e : qAsConst(entries)) {
        if (e.type == QLatin1Char('-'))
            files.append(e);
    }
    if (files.size() != 1) {
        setReason(reason, tr("Das Archiv enthält %1 Dateien statt einer.").arg(files.size()));
        return 1;
    }

    qint64 maxSize = 0, freeSpace = 0;
    const qint64 bound = unpackBound(dir, &maxSize, &freeSpace);
    // The stated size refuses an archive before anything is written; since
    // it may lie, the bound also holds what comes out.
    if (files.first().size > bound) {
        setReason(reason, tooLargeReason(dir, maxSize, freeSpace, bound));
        return 4;
    }
    QTemporaryFile out(QDir(dir).filePath(QStringLiteral(".unzip-XXXXXX")));
    if (!out.open()) {
        setReason(reason, tr("Im Arbeitsverzeichnis kann keine Datei angelegt werden."));
        return 1;
    }
    // Links and folders give no output: the one file's bytes alone come out.
    const Run x = runBsdtar({QStringLiteral("-xOf"), archivePath}, out, bound);
    if (x.tooLarge) {
        setReason(reason, tooLargeReason(dir, maxSize, freeSpace, bound));
        return 4;
    }
    if (x.writeFailed || !out.flush()) {
        setReason(reason, tr("Die entpackte Datei konnte nicht geschrieben werden."));
        return 2;
    }
    if (x.code != 0)
        return failed(x.code);
    QString name = safeStoredName(files.first().name);
    if (name.isEmpty())
        name = QFileInfo(archive).completeBaseName();
    if (!placeUnpacked(out, QDir(dir).filePath(name), reason))
        return 2;
    return 0;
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
