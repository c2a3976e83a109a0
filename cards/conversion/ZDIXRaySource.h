#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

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

// The most bytes one gzip archive may unpack to. An archive of the export
// holds one raw image (16-bit frames of a few tens of MB: a 43 x 43 cm
// detector at 0.1 mm gives 37 MB) or one frame container of such frames;
// 4 GiB holds over a hundred of the largest, while a hostile archive of a
// few MB that would unpack to far more stops here, not at a full disk.
constexpr qint64 MaxUnpackedSize = qint64(4) << 30;
// What unpacking leaves free on the working folder's disk: the conversion's
// output, the log and the system's other programs write there too, and a
// disk filled to its last byte fails them all.
constexpr qint64 KeepFreeOnDisk = qint64(64) << 20;

// How a gzip stream came out of inflateGzip.
struct Gunzipped {
    enum Fault {
        None,
        Broken,      // damaged or cut off; detail says how
        Trailing,    // whole members, then bytes that are no member
        TooLarge,    // the stream unpacks to more than the limit
        WriteFailed, // out took less than it was given
        OutOfMemory  // zlib could not start
    } fault = None;
    QString detail;
    QByteArray storedName; // the name in the first member's header; empty when none
    qint64 size = 0;       // bytes written to out, never more than the limit
};
// Inflates every member of the gzip stream in into out. Stops at once, before
// writing the byte past limit, when the stream unpacks to more.
Gunzipped inflateGzip(QIODevice &in, QIODevice &out, qint64 limit);

// For tests: the size limit and the free space of the working folder's disk
// that gunzip's bound is taken from; a negative value restores the real one.
void setUnpackBounds(qint64 maxUnpackedSize, qint64 freeSpace);

// Unpacks a gzip file or a zip archive of one file flat into dir: stored
// folders are dropped, and a file of a name already in dir is replaced.
// Returns 0 when everything came out whole, else a non-zero code with a
// German reason in *reason (a gzip file followed by bytes that are no
// member gives code 1 and its file). Other formats are refused (code 1) without
// touching dir. An archive that unpacks to more than MaxUnpackedSize, or to
// more than its disk can take while keeping KeepFreeOnDisk free, is refused
// (code 4) and leaves nothing.
int unpack(const QString &archive, const QString &dir, QString *reason = nullptr);

// The zip part of unpack, through bsdtar: the archive must hold exactly one
// file (folders and links aside). Its stated size is checked first and what
// actually comes out is counted, so a lying archive stops at the bound too;
// any failure leaves nothing in dir.
int unzipOne(const QString &archive, const QString &dir, QString *reason = nullptr);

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
