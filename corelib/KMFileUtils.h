#pragma once

#include "KMCondition.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QLineEdit;
struct KMFileIdentity;

// What lies below a searched folder but cannot be listed: a name the
// system's encoding cannot give back (e.g. Latin-1 bytes under UTF-8), so
// that the file cannot be opened by it, or a folder that cannot be read.
struct KMUnlistedEntry {
    QString path;          // the name's bytes that are no text shown as \xHH
    bool isFolder = false; // the files in it were not searched
    KMCondition reason;
    // No regular file (a pipe, socket or device, also behind a link, or a
    // link to nothing): never opened, since reading a pipe waits for ever.
    bool special = false;
};

// Files below dir whose names match one of the include patterns (all files
// when the list is empty) and none of the exclude patterns, compared without
// regard to case. A folder's files come sorted by name, then its sub-folders
// in the same order. Symlinked folders are not entered. The feedback field,
// when given, shows the folder being searched. unlisted, when given,
// receives what the search could not list: such files where the filters
// take their names, such folders where sub-folders are searched. Only
// regular files are listed (links followed); the others the filters take
// go to unlisted. The program's own temporary files are never listed;
// leftovers, when given, receives those the filters take.
QStringList fileSearch(const QString &dir, const QStringList &includeFilter, const QStringList &excludeFilter,
                       bool includeSubdirs, QDir::SortFlags sort = QDir::Name, QLineEdit *feedback = nullptr,
                       QList<KMUnlistedEntry> *unlisted = nullptr, QStringList *leftovers = nullptr);

// Whether the file is regular, links followed, found without opening it. If
// not, the condition says what it is instead.
KMCondition checkRegularFile(const QString &path);

// Splits a blank-separated filter text, dropping empty parts.
QStringList splitFilterText(const QString &text);

// The path with the platform's separators.
QString adaptFileOrPathToSystem(const QString &path);
// "b.dcm" (or "b" without the extension) for "/a/b.dcm".
QString getFileName(const QString &path, bool withExtension = true);
// The folder part with a trailing separator: "/a/" for "/a/b.dcm".
QString getPathName(const QString &path);
// "dcm" for "/a/b.dcm"; empty without an extension.
QString getFileExtension(const QString &path);
void splitFileName(const QString &path, QString &name, QString &dir);
// A file size as a technician reads it: "512 Bytes", "1,5 KB", "23,4 MB".
QString bytesToText(qint64 bytes);
// Where a text file stops being text: its first line that does not decode.
struct KMUndecodableLine {
    QString encoding;         // what the bytes were read as: "UTF-8", "UTF-16LE", ...
    bool replacement = false; // the line holds U+FFFD, which stands for a character an earlier conversion lost
    int line = 0;             // from 1
    QString start;            // the line as far as it decodes
    // What a technician reads in a box or an error row; shown names the file.
    QString describe(const QString &shown) const;
};
// A text file's bytes as the file's writer meant them: after a byte-order
// mark (UTF-8, UTF-16 or UTF-32, the mark dropped) in the encoding it names;
// without one, as UTF-8 when they are valid UTF-8 (Latin-1 text with
// characters above ASCII practically never is), else one byte one character
// (ISO 8859-1). Nothing, and undecodable says where, when marked bytes do
// not decode or the text holds a replacement character: a value read from
// it would be one no line spells.
[[nodiscard]] std::optional<QString> decodeTextFile(const QByteArray &bytes, KMUndecodableLine *undecodable);
// The text with each control character shown as \xHH, for a log line, a box
// or an error row.
QString withVisibleControls(const QString &text);

// The QTemporaryFile template of a file being written into folder before it
// is renamed to its target: hidden, marked as a part so that no one takes it
// for a finished file, and short, so that a target may use the full length a
// file name may have.
QString partFileTemplate(const QString &folder);
// Whether a file name is one of the temporary names the program writes
// beside its targets (partFileTemplate and the others): a file of that name
// that is still there was left by a run that was killed.
bool isOwnTemporaryName(const QString &fileName);
// Renames from to to unless a file (or link) named to exists; atomic where
// the file system allows it. On failure error says why; exists is set when
// to was there.
bool renameNoReplace(const QString &from, const QString &to, QString *error = nullptr, bool *exists = nullptr);
// Gives a finished private temporary file the permissions of a new file and
// flushes it to disk, so that a rename publishes it complete.
bool syncNewFile(const QString &path);

// Whether target, a file that was read as read, may be replaced by its new
// version: it is still that file, and it has a write bit (root may write
// any file, so the bits are what marks a file meant to stay as it is). The
// texts name shown.
KMCondition checkReplaceable(const QString &target, const KMFileIdentity &read, const QString &shown);
// Saving over a file that was read: puts the finished temporary file tmp
// (open as fd, which is closed here) in the place of target with target's
// owner, group and mode, only while checkReplaceable holds right before the
// rename. sync: the data reach the disk first. On failure tmp is left to
// the caller.
KMCondition replaceReadFile(int fd, const QString &tmp, const QString &target, const KMFileIdentity &read, bool sync,
                            const QString &shown);
// Test seam: called with the target in replaceReadFile once the new file is
// complete, right before the last look at the target (an empty hook: none).
void setReplaceReadHook(std::function<void(const QString &)> hook);

enum class KMMoveResult {
    Moved,     // the target is complete and the source is gone
    NotCopied, // no target was made (one existed, or writing failed); the source is untouched
    SourceKept // the target is complete, but the source could not be removed
};
// Moves a file into another folder without ever replacing a file there. The
// target is made whole (renamed in from a temporary copy, or linked) before
// the source is removed; the copy keeps the source's modification time.
KMMoveResult moveFileNoReplace(const QString &source, const QString &target, QString *error = nullptr);

// A folder as it really lies: links resolved where it exists (an empty path
// is the working folder).
QString realFolder(const QString &dir);
// Whether one folder is the other or lies inside it, links resolved (an
// empty path is the working folder).
bool foldersOverlap(const QString &a, const QString &b);

// Whether anything below dir (links not followed) has a name the system's
// encoding cannot give back: Qt's listings pass over such entries.
bool hasUnreadableNamesBelow(const QString &dir);

// Empties a working folder (recursive: also its sub-folders; keepDirectory:
// the folder itself stays). Refuses an empty path, the root and the home
// folder. Symbolic links are removed, never followed.
KMCondition clearKormidaDirectory(const QString &dir, bool recursive = true, bool keepDirectory = true);
