#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The kind of a DIX-Ray / Examion source file, told by its first bytes.
enum SourceFileType {
    Archive = 0, // gzip (1F 8B); also a file that cannot be read
    Raw = 1,     // anything else: a raw image or a frame container
    Jpeg = 2     // FF D8
};

// How the DIX-Ray export's files are told apart and unpacked. The export
// names its files freely, so only their first bytes count.
namespace ZDIXRaySource {

// A file shorter than the bytes tested counts the missing ones as 0.
SourceFileType fileTypeOf(const QByteArray &head);
// 0: a frame container (the text "MGDCMS" at the start); 1: anything else.
int contentTypeOf(const QByteArray &head);

// The first bytes of a file; null when it cannot be opened.
QByteArray readHead(const QString &path, int bytes);

// The files in dir (not its folders), in the order the file system gives.
QStringList listFiles(const QString &dir);

// Unpacks a gzip file or a zip archive flat into dir: stored folders are
// dropped, and a file of a name already in dir is replaced. Returns 0 when
// everything came out whole, else a non-zero code with a German reason in
// *reason; what came out before a fault stays in dir. Other formats are
// refused (code 1) without touching dir.
int unpack(const QString &archive, const QString &dir, QString *reason = nullptr);

// unpack, and the files it left new in dir, in the order the folder lists
// them (a file it replaced under a name already there is not new). False
// with the reason when there are none, or when the unpacking reported a
// fault and ignoreErrors is off.
bool unpackNew(const QString &archive, const QString &dir, bool ignoreErrors, QStringList *newFiles, QString *reason);

// The gzip part of unpack: every member of the stream into one file named
// after the name stored in the first header (its last path part), or after
// the archive without ".gz" when none is stored.
int gunzip(const QString &archive, const QString &dir, QString *reason = nullptr);

// The name the unpacked file of a gzip archive gets: storedName's last path
// part, made safe; else the archive's own name without its gzip ending.
QString gunzipTargetName(const QByteArray &storedName, const QString &archiveName);

} // namespace ZDIXRaySource
