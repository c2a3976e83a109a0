/*
 * File-system helpers for collecting input files, clearing folders, moving and replacing files
 * without overwriting changes made by others, and decoding text files. fileSearch walks a folder
 * tree with include and exclude wildcards and, through optional out-lists, reports what it cannot
 * take: names the system encoding cannot give back, unreadable folders, non-regular files and this
 * program's own temporary files. A new file is first written under a temporary name in the target
 * folder and synced, then linked or renamed into place. replaceReadFile compares the target's
 * KMFileIdentity before and after writing, so a file that another program changed is not
 * overwritten. decodeTextFile checks the bytes strictly against the encoding a byte-order mark
 * names, or against UTF-8 when there is none, before decoding.
 */
#include "KMFileUtils.h"
#include "KMFileIdentity.h"
#include "KMWildcard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Everything one fileSearch run carries through the recursion: the filters, the options, the
// growing result, and the caller's optional out-lists, where null means not wanted.
struct SearchState {
    KMWildcardList include;
    KMWildcardList exclude;
    bool subdirs;
    QDir::SortFlags sort;
    QLineEdit *feedback;
    QElapsedTimer sinceFeedback;
    QStringList result;
    QList<KMUnlistedEntry> *unlisted;
    QStringList *leftovers;
};

// True when Qt's file-name decoding followed by encoding reproduces the exact bytes; only names
// that pass this appear in Qt's listing, so the others have to be reported separately.
bool nameGivenBack(const QByteArray &name)
{
    return QFile::encodeName(QFile::decodeName(name)) == name;
}

// A file name's bytes as text: what is UTF-8 decoded, every other byte as \xHH.
QString escapedName(const QByteArray &bytes)
{
    QString out;
    for (int i = 0; i < bytes.size();) {
        const uchar lead = uchar(bytes.at(i));
        // Gives the length of the UTF-8 sequence a lead byte starts; continuation bytes, C0, C1
        // and bytes above F4 give 0 and are escaped on their own.
        const int length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (int k = 1; valid && k < length; ++k)
            valid = (uchar(bytes.at(i + k)) & 0xc0) == 0x80;
        const QString decoded = valid ? QString::fromUtf8(bytes.constData() + i, length) : QString();
        // When fromUtf8 still rejects a sequence that the lead check let through (it yields
        // U+FFFD), the bytes are escaped one at a time; for example, bytes 41 FF give "A\xFF".
        if (valid && !decoded.contains(QChar::ReplacementCharacter)) {
            out += decoded;
            i += length;
        } else {
            // Only the lead byte is escaped, and scanning goes on at the next byte, so the bytes
            // that followed it are judged on their own.
            out += QStringLiteral("\\x") + QString::number(lead, 16).toUpper().rightJustified(2, QLatin1Char('0'));
            ++i;
        }
    }
    return out;
}

// Qt's listing passes over names that its file-name encoding cannot give
// back, and an unreadable folder lists as empty: the folder is read through
// the system as well, so that both are reported instead of lost.
bool listUnlisted(const QString &path, SearchState &st)
{
    // With no list to fill, the system read is skipped and Qt's listing runs alone.
    if (!st.unlisted)
        return true;
    auto report = [&st](const QString &entry, bool folder, const QString &text) {
        st.unlisted->append({entry, folder, KMCondition(KMCondition::StatusError, text.arg(entry))});
    };
    const QString shown = QDir::toNativeSeparators(path);
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        // %1 is kept in the text so that report() fills in the shown path, while %2 receives the
        // reason.
        const QString why = errno == EACCES ? QStringLiteral("keine Berechtigung") : QString::fromLocal8Bit(strerror(errno));
        report(shown, true,
               QStringLiteral("Das Verzeichnis %1 kann nicht gelesen werden (%2); die Dateien darin wurden nicht "
                              "übernommen.")
                   .arg(QStringLiteral("%1"), why));
        // false stops searchFolder for this folder, which Qt would list as empty anyway.
        return false;
    }
    const int fd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        // Names Qt can give back are left to the Qt listing below, so no entry is reported twice.
        if (name == "." || name == ".." || nameGivenBack(name))
            continue;
        struct stat info;
        // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a file entry, in line with the
        // search never descending into links.
        const bool folder = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        const QString entryPath = QDir::toNativeSeparators(path + QLatin1Char('/') + escapedName(name));
        // The filters see the name as it reads with the unknown bytes replaced.
        const QString readable = QFile::decodeName(name);
        // An unreadable folder name is reported only when subfolders are searched, and a file name
        // only when it would pass the filters, so a file the filters exclude is not reported.
        if (folder && st.subdirs)
            report(entryPath, true,
                   QStringLiteral("Der Name des Verzeichnisses %1 ist in der Zeichenkodierung des Systems nicht "
                                  "lesbar; die Dateien darin wurden nicht übernommen. Bitte das Verzeichnis "
                                  "umbenennen."));
        else if (!folder && (st.include.isEmpty() || st.include.matchesAny(readable)) && !st.exclude.matchesAny(readable))
            report(entryPath, false,
                   QStringLiteral("Der Name der Datei %1 ist in der Zeichenkodierung des Systems nicht lesbar; die "
                                  "Datei wurde nicht übernommen. Bitte die Datei umbenennen."));
    }
    ::closedir(dir);
    return true;
}

void searchFolder(const QString &path, SearchState &st)
{
    // Progress is shown at most about every 100 ms; processEvents lets the window repaint during a
    // long walk.
    if (st.feedback && st.sinceFeedback.elapsed() > 100) {
        st.feedback->setText(QDir::toNativeSeparators(path));
        QCoreApplication::processEvents();
        st.sinceFeedback.restart();
    }
    if (!listUnlisted(path, st))
        return;
    const QDir dir(path);
    // IgnoreCase is always added, so the order ignores case whatever sort flags the caller passed.
    const QDir::SortFlags sort = st.sort | QDir::IgnoreCase;
    // Hidden and system entries are listed so that only the filters decide; links are listed with
    // the type of their target.
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, sort);
    for (const QFileInfo &fi : files) {
        const QString name = fi.fileName();
        // An empty include list accepts every name, and an exclude match rejects a name even after
        // it was included.
        if (!st.include.isEmpty() && !st.include.matchesAny(name))
            continue;
        if (st.exclude.matchesAny(name))
            continue;
        const QString filePath = QDir::toNativeSeparators(fi.absoluteFilePath());
        // Files with this program's own temporary names are never inputs; they go to the leftovers
        // list if the caller asked for one.
        if (isOwnTemporaryName(name)) {
            if (st.leftovers)
                st.leftovers->append(filePath);
            continue;
        }
        // The listing's type is the link target's: no extra call for a regular
        // file. A link to nothing stays a source: its open fails at once, and
        // the card says so as for any file it cannot read.
        if (!fi.isFile() && fi.exists()) {
            if (st.unlisted) {
                // checkRegularFile is asked again for the text that names what kind of entry this
                // is.
                KMUnlistedEntry entry{filePath, false, checkRegularFile(filePath), true};
                // Replaced since the listing: what was listed is reported.
                if (entry.reason.good())
                    entry.reason = KMCondition(KMCondition::StatusError,
                                               QStringLiteral("Die Datei %1 ist keine reguläre Datei; sie wurde nicht "
                                                              "geöffnet.").arg(filePath));
                st.unlisted->append(entry);
            }
            continue;
        }
        st.result.append(filePath);
    }
    // Subfolders are searched after this folder's files, so each folder's files come before those
    // of its subfolders in the result.
    if (!st.subdirs)
        return;
    const QFileInfoList dirs = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, sort);
    for (const QFileInfo &fi : dirs) {
        // Links to folders are skipped, which also keeps the walk out of link cycles.
        if (fi.isSymLink())
            continue;
        searchFolder(fi.absoluteFilePath(), st);
    }
}
} // namespace

QStringList fileSearch(const QString &dir, const QStringList &includeFilter, const QStringList &excludeFilter,
                       bool includeSubdirs, QDir::SortFlags sort, QLineEdit *feedback,
                       QList<KMUnlistedEntry> *unlisted, QStringList *leftovers)
{
    // An empty path or one that is no folder gives an empty list and leaves the out-lists
    // untouched.
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return QStringList();
    SearchState st{KMWildcardList(includeFilter), KMWildcardList(excludeFilter), includeSubdirs, sort, feedback,
                   QElapsedTimer(), QStringList(), unlisted, leftovers};
    st.sinceFeedback.start();
    // The start is made absolute, so the reported paths are absolute whatever the working
    // directory is.
    searchFolder(QFileInfo(dir).absoluteFilePath(), st);
    return st.result;
}

// stat follows links. When it finds no regular file, lstat tells a broken link apart from an entry
// replaced between the two calls, and a second stat on a link gives the type of its target.
KMCondition checkRegularFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::stat(name.constData(), &info) == 0 && S_ISREG(info.st_mode))
        return KMCondition();
    // errno is saved at once, because the calls that follow may change it before the message uses
    // it.
    const int err = errno;
    QString what;
    struct stat link;
    if (::lstat(name.constData(), &link) != 0)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Die Datei %1 kann nicht gelesen werden (%2).")
                                                         .arg(path, QString::fromLocal8Bit(strerror(err))));
    // A lstat result that is not a link describes the entry as it now stands; for a link, stat is
    // asked again for the target's type.
    if (!S_ISLNK(link.st_mode))
        info = link; // replaced since the first look
    else if (::stat(name.constData(), &info) != 0)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Datei %1 ist eine Verknüpfung, deren Ziel fehlt; sie wurde nicht "
                                          "geöffnet.").arg(path));
    if (S_ISFIFO(info.st_mode))
        what = QStringLiteral("eine benannte Pipe (FIFO)");
    else if (S_ISSOCK(info.st_mode))
        what = QStringLiteral("ein Socket");
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        what = QStringLiteral("eine Gerätedatei");
    else if (S_ISDIR(info.st_mode))
        what = QStringLiteral("ein Verzeichnis");
    // Any type not named above, such as a regular file that appeared after the first stat, gets
    // the generic text.
    if (what.isEmpty())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Datei %1 ist keine reguläre Datei; sie wurde nicht geöffnet.").arg(path));
    return KMCondition(KMCondition::StatusError,
                       QStringLiteral("Die Datei %1 ist %2 und keine reguläre Datei; sie wurde nicht geöffnet.")
                           .arg(path, what));
}

QStringList splitFilterText(const QString &text)
{
    // Runs of spaces produce no empty filters, so "*.dcm  *.ima" gives two entries; a pattern
    // therefore cannot contain a space.
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString adaptFileOrPathToSystem(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString getFileName(const QString &path, bool withExtension)
{
    const QFileInfo fi(path);
    // completeBaseName drops only the last suffix, so "a.tar.gz" gives "a.tar".
    return withExtension ? fi.fileName() : fi.completeBaseName();
}

QString getPathName(const QString &path)
{
    const QString p = QDir::fromNativeSeparators(path);
    // The trailing separator is kept, so "/a/b/c.dcm" gives "/a/b/"; a bare name with no separator
    // gives a null string.
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return QDir::toNativeSeparators(p.left(slash + 1));
}

QString getFileExtension(const QString &path)
{
    // suffix() is the part after the last dot, empty when there is none.
    return QFileInfo(path).suffix();
}

void splitFileName(const QString &path, QString &name, QString &dir)
{
    name = getFileName(path, true);
    dir = getPathName(path);
}

QString bytesToText(qint64 bytes)
{
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    // Below 1024 the exact count is shown with the word for bytes.
    if (bytes < 1024)
        return QStringLiteral("%1 Bytes").arg(bytes);
    const QLocale de(QLocale::German);
    double value = double(bytes);
    int unit = -1;
    // Divides by 1024 until the value is below 1024 or TB is reached; 1536 gives 1.5, formatted in
    // German as "1,5 KB", and TB is the largest unit, so 5000 TB stays in TB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return de.toString(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

namespace {
// The names in a folder as the system lists them, "." and ".." left out.
bool systemNames(const QByteArray &path, QList<QByteArray> *names)
{
    // Returns false only when the folder cannot be opened; the names are raw bytes, including
    // those Qt cannot decode.
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return false;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names->append(name);
    }
    ::closedir(dir);
    return true;
}

bool isFolder(const QByteArray &path)
{
    struct stat info;
    // With lstat, a link to a folder is not a folder here, so removal unlinks the link and never
    // enters its target.
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// On the system's names: an entry Qt's listing passes over is removed too.
bool removeEntries(const QByteArray &path, bool recursive)
{
    QList<QByteArray> names;
    if (!systemNames(path, &names))
        return false;
    bool ok = true;
    for (const QByteArray &name : qAsConst(names)) {
        const QByteArray entry = path + '/' + name;
        // Entries that are not folders are unlinked at every level. Folders are emptied and
        // removed only when recursive is set and are left alone otherwise. A failure clears ok,
        // but the remaining entries are still tried.
        if (!isFolder(entry)) {
            ok = ::unlink(entry.constData()) == 0 && ok;
        } else if (recursive) {
            // Children are removed first, because rmdir removes only an empty folder.
            ok = removeEntries(entry, true) && ok;
            ok = ::rmdir(entry.constData()) == 0 && ok;
        }
    }
    return ok;
}

bool unreadableNamesBelow(const QByteArray &path)
{
    QList<QByteArray> names;
    // A folder that cannot be opened counts as having no entries.
    systemNames(path, &names);
    for (const QByteArray &name : qAsConst(names))
        if (!nameGivenBack(name) || (isFolder(path + '/' + name) && unreadableNamesBelow(path + '/' + name)))
            return true;
    return false;
}

} // namespace

QString realFolder(const QString &dir)
{
    // An empty argument means the current directory; a path that does not exist has no canonical
    // form and falls back to the cleaned absolute path.
    const QFileInfo fi(dir.isEmpty() ? QDir::currentPath() : dir);
    const QString canonical = fi.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : canonical;
}

bool foldersOverlap(const QString &a, const QString &b)
{
    const QString ra = realFolder(a), rb = realFolder(b);
    const auto within = [](const QString &inner, const QString &outer) {
        // The slash test keeps "/data/ab" from counting as inside "/data/a"; the root "/" already
        // ends in a slash, so every path lies within it.
        return inner == outer || inner.startsWith(outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/'));
    };
    // Folders overlap when either lies within the other, and equal folders count as overlapping.
    return within(ra, rb) || within(rb, ra);
}

bool hasUnreadableNamesBelow(const QString &dir)
{
    return unreadableNamesBelow(QFile::encodeName(dir));
}

KMCondition clearKormidaDirectory(const QString &dir, bool recursive, bool keepDirectory)
{
    if (dir.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Es wurde kein Verzeichnis angegeben."));
    const QFileInfo fi(dir);
    const QString canonical = fi.canonicalFilePath();
    const QString absolute = QDir::cleanPath(fi.absoluteFilePath());
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString homeCanonical = QFileInfo(QDir::homePath()).canonicalFilePath();
    // Both the resolved and the literal path are compared with the root and the home folder, so
    // neither a link to home nor a path such as "/home/u/." gets past the refusal.
    for (const QString &p : {canonical, absolute}) {
        if (p == QLatin1String("/") || p == home || (!homeCanonical.isEmpty() && p == homeCanonical))
            return KMCondition(KMCondition::StatusOwnError,
                               QStringLiteral("Das Verzeichnis %1 darf nicht geleert werden.").arg(dir));
    }
    // A link is refused even when it points to a folder, so only a real folder is ever emptied; a
    // missing folder gets the same text.
    if (fi.isSymLink() || !fi.isDir())
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(dir));
    // Works on raw bytes, so entries with undecodable names are removed too.
    bool ok = removeEntries(QFile::encodeName(absolute), recursive);
    // The folder itself is removed only after its entries; rmdir fails if anything is left, such
    // as subfolders when recursive is off.
    if (!keepDirectory)
        ok = QDir().rmdir(absolute) && ok;
    if (!ok)
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Das Verzeichnis %1 konnte nicht vollständig geleert werden.").arg(dir));
    return KMCondition();
}

// --- moving and publishing files ------------------------------------------------

bool renameNoReplace(const QString &from, const QString &to, QString *error, bool *exists)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    auto fail = [&](int err) {
        if (exists)
            *exists = err == EEXIST;
        if (error)
            *error = err == EEXIST ? QStringLiteral("file exists") : QString::fromLocal8Bit(strerror(err));
        return false;
    };
    if (exists)
        *exists = false;
#ifdef RENAME_NOREPLACE
    // RENAME_NOREPLACE refuses in a single step if the target exists; EINVAL, ENOSYS or ENOTSUP
    // mean the kernel or file system lacks it, and the hard-link route is tried instead.
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail(errno);
#endif
    // link fails with EEXIST when the target exists, so this route cannot overwrite either; the
    // old name is unlinked afterwards, and a failure there is not reported.
    if (::link(f.constData(), t.constData()) == 0) {
        ::unlink(f.constData());
        return true;
    }
    if (errno == EEXIST)
        return fail(EEXIST);
    // File systems without hard links (FAT, some network shares).
    const QFileInfo target(to);
    // rename alone would replace an existing target, so on this last route the target, including a
    // dangling link, is looked for first.
    if (target.exists() || target.isSymLink())
        return fail(EEXIST);
    if (::rename(f.constData(), t.constData()) == 0)
        return true;
    return fail(errno);
}

QString partFileTemplate(const QString &folder)
{
    // The six X's are what QTemporaryFile replaces with letters or digits; the leading dot hides
    // the file, and isOwnTemporaryName recognises the result.
    return folder + QStringLiteral("/.quorin-XXXXXX.part");
}

bool isOwnTemporaryName(const QString &fileName)
{
    // Every one of this program's temporary names starts with a dot, so other names are rejected
    // without the pattern.
    if (!fileName.startsWith(QLatin1Char('.')))
        return false;
    // The X's of each template stand for six letters or digits. Other
    // programs' hidden files do not look like these.
    static const QRegularExpression own(QStringLiteral("^\\.(quorin-[A-Za-z0-9]{6}\\.part" // partFileTemplate
                                                       "|copy-[A-Za-z0-9]{6}\\.part" // copy batches on FAT
                                                       "|thumb-[A-Za-z0-9]{6}"        // thumbnails
                                                       "|g?unzip-[A-Za-z0-9]{6}"      // unpacked gzip members, zipped frames
                                                       "|quorin-write-test-[A-Za-z0-9]{6})$")); // journal probe
    // The pattern is anchored at both ends, so only a whole name matches.
    return own.match(fileName).hasMatch();
}

bool syncNewFile(const QString &path)
{
    // Opened read-write because fsync needs a descriptor and fchmod replaces the private mode a
    // temporary file is created with.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // umask can only be read by setting it, so it is set to zero and restored at once; a umask of
    // 022 gives mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0; // temporary files are private
    ok = ::fsync(fd) == 0 && ok;
    // close is checked too, since a write error can surface there; any failed step gives false.
    return ::close(fd) == 0 && ok;
}

KMCondition checkReplaceable(const QString &target, const KMFileIdentity &read, const QString &shown)
{
    struct stat st;
    // lstat, so a link at the target path is compared as the link itself.
    const bool exists = ::lstat(QFile::encodeName(target).constData(), &st) == 0;
    // Taking the write bit away changes the change time as well: the text
    // that tells what to do comes first.
    if (exists && !(st.st_mode & 0222))
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Datei %1 ist schreibgeschützt und wird nicht überschrieben.").arg(shown));
    // A missing target, or one whose device, inode, size or times differ from what was read, is
    // refused.
    if (!exists || KMFileIdentity::fromStat(st) != read)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Datei %1 wurde nach dem Lesen von einem anderen Programm geändert "
                                          "und wird nicht überschrieben.")
                               .arg(shown));
    return KMCondition();
}

namespace {
std::function<void(const QString &)> &replaceReadHook()
{
    // Called with the target path after the new file is closed and before the second check; an
    // empty function means no call.
    static std::function<void(const QString &)> hook;
    return hook;
}
} // namespace

void setReplaceReadHook(std::function<void(const QString &)> hook)
{
    replaceReadHook() = std::move(hook);
}

KMCondition replaceReadFile(int fd, const QString &tmp, const QString &target, const KMFileIdentity &read, bool sync,
                            const QString &shown)
{
    // fd, the open temporary file, is closed exactly once on every path: here, on the early
    // refusal, or by the close below.
    const auto failed = [&](const QString &text, int err) {
        ::close(fd);
        return KMCondition(KMCondition::StatusError, text.arg(shown), QString::fromLocal8Bit(strerror(err)));
    };
    // Checked before the owner and mode are copied, so a changed or write-protected target is
    // refused before the temporary file is altered.
    KMCondition c = checkReplaceable(target, read, shown);
    if (c.bad()) {
        ::close(fd);
        return c;
    }
    struct stat old, made;
    // The old file's owner and mode are copied onto the new one, so the replacement keeps them.
    if (::lstat(QFile::encodeName(target).constData(), &old) != 0 || ::fstat(fd, &made) != 0)
        return failed(QStringLiteral("Die Datei %1 konnte nicht ersetzt werden."), errno);
    // Owner first: a change of owner clears set-id bits that the mode then restores.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return failed(QStringLiteral("Besitzer und Gruppe der Datei %1 können nicht erhalten werden; die Datei wird "
                                     "nicht überschrieben."),
                      errno);
    // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits; fsync runs
    // only when sync is set.
    if (::fchmod(fd, old.st_mode & 07777) != 0 || (sync && ::fsync(fd) != 0))
        return failed(QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden."), errno);
    if (::close(fd) != 0)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden.").arg(shown),
                           QString::fromLocal8Bit(strerror(errno)));
    if (replaceReadHook())
        replaceReadHook()(target);
    // Another program may have saved the file while this one was written.
    c = checkReplaceable(target, read, shown);
    if (c.bad())
        return c;
    // rename replaces the target in one step; on any failure here the temporary file is left where
    // it is.
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Die Datei %1 konnte nicht ersetzt werden.").arg(shown),
                           QString::fromLocal8Bit(strerror(errno)));
    return KMCondition();
}

namespace {
// A copy of source in target's folder under a temporary name, complete and on disk.
bool copyToTemporary(const QString &source, const QString &targetFolder, QString *tmpName, QString *error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = in.errorString();
        return false;
    }
    // Created in the target folder so the final rename stays within one file system;
    // QTemporaryFile deletes the file on each early return until setAutoRemove(false).
    QTemporaryFile out(partFileTemplate(targetFolder));
    if (!out.open()) {
        *error = out.errorString();
        return false;
    }
    // A 1 MiB buffer left uninitialised, since each read overwrites the part that is written.
    QByteArray buf(1 << 20, Qt::Uninitialized);
    qint64 copied = 0;
    for (;;) {
        const qint64 n = in.read(buf.data(), buf.size());
        if (n < 0) {
            *error = in.errorString();
            return false;
        }
        if (n == 0)
            break;
        if (out.write(buf.constData(), n) != n) {
            *error = out.errorString();
            return false;
        }
        copied += n;
    }
    // The copied byte count is compared with the source size, which catches a source that grew or
    // shrank during the copy.
    if (copied != in.size() || !out.flush()) {
        *error = QStringLiteral("incomplete copy");
        return false;
    }
    // The modification time is copied so the moved file keeps its date.
    out.setFileTime(QFileInfo(in).lastModified(), QFileDevice::FileModificationTime);
    out.close();
    // Closed first, because syncNewFile reopens the file by name to set its mode and fsync it.
    if (!syncNewFile(out.fileName())) {
        *error = QStringLiteral("could not write the copy to disk");
        return false;
    }
    out.setAutoRemove(false);
    *tmpName = out.fileName();
    return true;
}
} // namespace

KMMoveResult moveFileNoReplace(const QString &source, const QString &target, QString *error)
{
    QString dummy;
    // err refers either to the caller's string or to a local one, so messages can always be
    // written.
    QString &err = error ? *error : dummy;
    const QFileInfo t(target);
    // Refuses early, including for a dangling link at the target; the link and renameNoReplace
    // below still refuse if a target appears later.
    if (t.exists() || t.isSymLink()) {
        err = QStringLiteral("file exists");
        return KMMoveResult::NotCopied;
    }
    // Within one file system a link is the whole copy, made at once.
    const QByteArray s = QFile::encodeName(source), g = QFile::encodeName(target);
    if (::link(s.constData(), g.constData()) != 0) {
        // These errors mean the target has appeared, the source is gone, or part of a path is no
        // folder, so copying would not help; other errors, such as EXDEV across file systems or no
        // hard-link support, fall back to copying.
        if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR) {
            err = QString::fromLocal8Bit(strerror(errno));
            return KMMoveResult::NotCopied;
        }
        QString tmp;
        if (!copyToTemporary(source, t.absolutePath(), &tmp, &err))
            return KMMoveResult::NotCopied;
        if (!renameNoReplace(tmp, target, &err)) {
            QFile::remove(tmp);
            return KMMoveResult::NotCopied;
        }
    }
    // The source is removed only once the copy is in place; if that fails, both files remain and
    // the result is SourceKept.
    if (::unlink(s.constData()) != 0) {
        err = QString::fromLocal8Bit(strerror(errno));
        return KMMoveResult::SourceKept;
    }
    return KMMoveResult::Moved;
}

namespace {
// How far bytes from `from` are well-formed in an encoding, and where the
// first U+FFFD stands within that stretch (-1: nowhere).
struct TextScan {
    // Offset just past the last well-formed unit, counted from the start of the buffer and not
    // from `from`.
    qsizetype wellFormed;
    qsizetype replacement = -1;
};

// Well-formed as the Unicode standard defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut off at the end.
TextScan scanUtf8(const uchar *p, qsizetype from, qsizetype n)
{
    qsizetype i = from, replacement = -1;
    while (i < n) {
        const uchar c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        // Second-byte ranges by lead byte: E0 needs A0–BF (no overlong forms), ED needs 80–9F (no
        // surrogates), F0 needs 90–BF (no overlong forms) and F4 needs 80–8F (nothing above
        // U+10FFFF).
        uchar low = 0x80, high = 0xbf; // the range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            low = c == 0xe0 ? 0xa0 : 0x80;
            high = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            low = c == 0xf0 ? 0x90 : 0x80;
            high = c == 0xf4 ? 0x8f : 0xbf;
        }
        // Stops at the first bad or cut-off sequence; the length check comes before p[i + 1] is
        // read, and bytes 41 C3 at the end stop the scan at 1 of 2.
        if (length == 0 || n - i < length || p[i + 1] < low || p[i + 1] > high)
            break;
        bool valid = true;
        for (int k = 2; k < length && valid; ++k)
            valid = (p[i + k] & 0xc0) == 0x80;
        if (!valid)
            break;
        // EF BF BD is U+FFFD in UTF-8; only the first one is recorded.
        if (replacement < 0 && c == 0xef && p[i + 1] == 0xbf && p[i + 2] == 0xbd)
            replacement = i;
        i += length;
    }
    return {i, replacement};
}

// Qt's UTF-16 and UTF-32 decoders take lone surrogates, values above
// U+10FFFF and a cut-off last unit without saying so.
TextScan scanUtf16(const uchar *p, qsizetype from, qsizetype n, bool bigEndian)
{
    const auto unit = [p, bigEndian](qsizetype i) {
        // Reads one 16-bit unit in the given byte order.
        return char16_t(bigEndian ? p[i] << 8 | p[i + 1] : p[i + 1] << 8 | p[i]);
    };
    qsizetype i = from, replacement = -1;
    // A single trailing byte ends the loop with i < n, so an odd length counts as cut off.
    while (n - i >= 2) {
        const char16_t u = unit(i);
        // A low surrogate with no high one before it ends the scan; a valid pair takes four bytes
        // and is passed over as one character.
        if (QChar::isLowSurrogate(u))
            break;
        if (QChar::isHighSurrogate(u)) {
            if (n - i < 4 || !QChar::isLowSurrogate(unit(i + 2)))
                break;
            i += 4;
            continue;
        }
        if (replacement < 0 && u == QChar::ReplacementCharacter)
            replacement = i;
        i += 2;
    }
    return {i, replacement};
}

TextScan scanUtf32(const uchar *p, qsizetype from, qsizetype n, bool bigEndian)
{
    qsizetype i = from, replacement = -1;
    while (n - i >= 4) {
        const char32_t v = bigEndian ? char32_t(p[i]) << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3]
                                     : char32_t(p[i + 3]) << 24 | p[i + 2] << 16 | p[i + 1] << 8 | p[i];
        // Values above U+10FFFF and surrogate code points are not characters; fewer than four
        // trailing bytes are left unscanned and mark the text as cut off.
        if (v > 0x10ffff || QChar::isSurrogate(v))
            break;
        if (replacement < 0 && v == QChar::ReplacementCharacter)
            replacement = i;
        i += 4;
    }
    return {i, replacement};
}

// The encodings a byte-order mark names, with the mark's length.
struct Marked {
    QStringConverter::Encoding encoding;
    qsizetype markLength;
};
std::optional<Marked> byteOrderMark(const QByteArray &bytes)
{
    // Only the encodings listed below count as marked; anything else found is treated as having no
    // mark.
    const std::optional<QStringConverter::Encoding> e = QStringConverter::encodingForData(bytes);
    if (!e)
        return std::nullopt;
    switch (*e) {
    case QStringConverter::Utf8:
        // Mark lengths in bytes are 3 for UTF-8, 2 for UTF-16 and 4 for UTF-32.
        return Marked{*e, 3};
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return Marked{*e, 2};
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return Marked{*e, 4};
    default:
        return std::nullopt;
    }
}

TextScan scanText(const QByteArray &bytes, qsizetype from, QStringConverter::Encoding encoding)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    // Any encoding other than UTF-16 or UTF-32 is scanned as UTF-8.
    switch (encoding) {
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return scanUtf16(p, from, bytes.size(), encoding == QStringConverter::Utf16BE);
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return scanUtf32(p, from, bytes.size(), encoding == QStringConverter::Utf32BE);
    default:
        return scanUtf8(p, from, bytes.size());
    }
}
} // namespace

std::optional<QString> decodeTextFile(const QByteArray &bytes, KMUndecodableLine *undecodable)
{
    const std::optional<Marked> mark = byteOrderMark(bytes);
    const QStringConverter::Encoding encoding = mark ? mark->encoding : QStringConverter::Utf8;
    const qsizetype from = mark ? mark->markLength : 0;
    // Without a mark, a stop short of the end decodes the whole file as Latin-1: the bytes "caf"
    // E9 stop at 3 of 4 and give "café". With a mark, broken bytes reject the file instead.
    const TextScan scan = scanText(bytes, from, encoding);
    // Without a mark, bytes that are no UTF-8 are Latin-1, which decodes
    // every byte as the character of its number.
    if (!mark && scan.wellFormed < bytes.size())
        return QString::fromLatin1(bytes);
    // The mark is already passed over; a second one is a character of the text.
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // A U+FFFD lies inside the well-formed stretch, so when there is one it is the first bad spot;
    // otherwise the end of the stretch is.
    const qsizetype bad = scan.replacement >= 0 ? scan.replacement : scan.wellFormed;
    // With nothing bad, the whole text after the mark is decoded; unmarked UTF-8 that contains
    // U+FFFD goes on below and is rejected.
    if (bad >= bytes.size())
        return QString(decoder.decode(QByteArrayView(bytes).sliced(from)));
    if (undecodable) {
        // The bytes before the bad spot are well-formed: their text is exact.
        const QString before = decoder.decode(QByteArrayView(bytes).sliced(from, bad - from));
        undecodable->encoding = QString::fromLatin1(QStringConverter::nameForEncoding(encoding));
        undecodable->replacement = scan.replacement >= 0;
        undecodable->line = int(before.count(QLatin1Char('\n'))) + 1;
        undecodable->start = before.mid(before.lastIndexOf(QLatin1Char('\n')) + 1);
        undecodable->start.remove(QLatin1Char('\r'));
    }
    // nullopt means the file is rejected; undecodable, when given, says where.
    return std::nullopt;
}

QString KMUndecodableLine::describe(const QString &shown) const
{
    // A long line is shown up to the spot, where the technician has to look.
    const int shownLength = 60;
    QString upTo = withVisibleControls(start);
    // Only the last 60 characters before the bad spot are kept, after an ellipsis, so a
    // 100-character start shows characters 41 to 100.
    if (upTo.size() > shownLength)
        upTo = QStringLiteral("…") + upTo.right(shownLength);
    if (replacement)
        return QStringLiteral("Die Datei %1 enthält in Zeile %2 ein Ersatzzeichen (U+FFFD), das für ein bei einer "
                              "früheren Umwandlung verlorenes Zeichen steht; die Datei wurde nicht verwendet.\n\n"
                              "Zeile %2 bis zum Ersatzzeichen: \"%3\"\n\nBitte prüfen Sie die Datei!")
            .arg(shown, QString::number(line), upTo);
    // Only a file with a mark reaches this text, since an unmarked file that is no UTF-8 decodes
    // as Latin-1 and is never reported.
    return QStringLiteral("Die Datei %1 ist durch ihre Byte-Order-Mark als %2 gekennzeichnet, aber Zeile %3 ist kein "
                          "gültiges %2; die Datei wurde nicht verwendet.\n\nZeile %3 bis zur ungültigen Stelle: "
                          "\"%4\"\n\nBitte speichern Sie die Datei einheitlich in einer Kodierung!")
        .arg(shown, encoding, QString::number(line), upTo);
}

QString withVisibleControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Other_Control covers the C0 and C1 controls, tab included, so a tab shows as \x09; all
        // of them lie below U+00A0, so two hex digits are enough.
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x")
                + QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
