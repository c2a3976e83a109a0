// Copies under new names, flushed to disk in groups before they are named.
#include "KMCopyBatch.h"
#include "KMFileIdentity.h"
#include "KMFileUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {
QString errorText(int err)
{
    return err == EEXIST ? QStringLiteral("file exists") : QString::fromLocal8Bit(strerror(err));
}

// Copies the rest of in to out; the bytes copied, or -1 with errno set.
qint64 copyData(int in, int out)
{
    qint64 total = 0;
#ifdef __linux__
    // In the kernel, without passing the data through this process.
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0)
            return total;
        if (errno == EINTR)
            continue;
        // Not between these file systems: the plain way, from where it stopped.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return -1;
        break;
    }
#endif
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return total;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            done += w;
        }
        total += n;
    }
}

bool s_unnamedFiles = true;
std::function<void(const QString &)> s_beforeCopy;

// A file without a name in folder (it vanishes with its last descriptor), or -1.
int openUnnamed(const QByteArray &folder)
{
#if defined(__linux__) && defined(O_TMPFILE)
    // Naming it later goes through /proc.
    static const bool procFds = QFileInfo(QStringLiteral("/proc/self/fd")).isDir();
    if (procFds && s_unnamedFiles)
        return ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    Q_UNUSED(folder);
#endif
    errno = EOPNOTSUPP;
    return -1;
}
} // namespace

void KMCopyBatch::setUnnamedFiles(bool on)
{
    s_unnamedFiles = on;
}

void KMCopyBatch::setBeforeCopy(std::function<void(const QString &)> hook)
{
    s_beforeCopy = std::move(hook);
}

KMCopyBatch::KMCopyBatch() = default;

KMCopyBatch::~KMCopyBatch()
{
    while (committing())
        finishCommit();
    for (Entry &e : m_entries)
        discard(e);
}

void KMCopyBatch::discard(Entry &e)
{
    if (e.fd >= 0)
        ::close(e.fd);
    e.fd = -1;
    if (!e.tempPath.isEmpty())
        ::unlink(QFile::encodeName(e.tempPath).constData());
    e.tempPath.clear();
}

// Only noted here: the worker writes the copy. The size counts towards the
// group's bound on bytes, so that a group of large files is handed over in
// time and waiting for it stays short.
void KMCopyBatch::add(const QString &source, const QString &target)
{
    if (m_entries.isEmpty())
        m_sinceFirst.start();
    Entry e;
    e.source = source;
    e.target = target;
    e.mayExist = mayExist(target);
    struct stat st;
    if (::stat(QFile::encodeName(source).constData(), &st) == 0 && S_ISREG(st.st_mode))
        m_bytes += st.st_size;
    m_entries.append(e);
}

// Looking up each new name in the target folder while other copies are being
// named there makes both wait on the folder's lock. The folder's names are
// therefore read once; only a name found there is looked up again before
// copying. A name that came later is refused all the same when the copy is
// named, which never replaces a file.
bool KMCopyBatch::mayExist(const QString &target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QStringLiteral(".") : target.left(qMax(slash, 1));
    auto it = m_folderNames.find(folder);
    if (it == m_folderNames.end()) {
        QSet<QByteArray> names;
        if (DIR *dir = ::opendir(QFile::encodeName(folder).constData())) {
            while (const dirent *entry = ::readdir(dir))
                names.insert(QByteArray(entry->d_name));
            ::closedir(dir);
        } else {
            // Unreadable: every name is looked up.
            names.insert(QByteArray());
        }
        it = m_folderNames.insert(folder, names);
    }
    return it->contains(QByteArray()) || it->contains(QFile::encodeName(target.mid(slash + 1)));
}

void KMCopyBatch::writeCopies(QVector<Entry> &entries)
{
    for (Entry &e : entries) {
        if (writeCopy(e))
            e.result.ok = true;
        else
            discard(e);
    }
}

bool KMCopyBatch::writeCopy(Entry &e)
{
    const QString &source = e.source;
    struct stat st;
    if (e.mayExist && ::lstat(QFile::encodeName(e.target).constData(), &st) == 0) {
        e.result.error = errorText(EEXIST);
        return false;
    }
    // Not blocking: a listed pipe must not hold the run.
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        e.result.error = errorText(errno);
        return false;
    }
    auto fail = [&](const QString &why) {
        ::close(in);
        e.result.error = why;
        return false;
    };
    if (::fstat(in, &st) != 0)
        return fail(errorText(errno));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file"));
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);

    e.folder = QFile::encodeName(QFileInfo(e.target).absolutePath());
    const QByteArray &folder = e.folder;
    e.fd = openUnnamed(folder);
    if (e.fd < 0) {
        // File systems without unnamed files (FAT, some network shares): a
        // hidden temporary name, renamed at the end.
        QByteArray name = folder + "/.copy-XXXXXX.part";
        e.fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
        if (e.fd < 0)
            return fail(errorText(errno));
        e.tempPath = QFile::decodeName(name);
    }
    if (s_beforeCopy)
        s_beforeCopy(source);
    const qint64 copied = copyData(in, e.fd);
    if (copied < 0)
        return fail(errorText(errno));
    // A source written to meanwhile may have given part old and part new
    // bytes, also when its size stayed and its times were set back.
    struct stat after;
    if (copied != qint64(st.st_size) || ::fstat(in, &after) != 0
        || KMFileIdentity::fromStat(after) != KMFileIdentity::fromStat(st))
        return fail(QStringLiteral("the file changed while it was copied"));
    // As a copy made by the file manager: the source's permissions.
    if (::fchmod(e.fd, st.st_mode & 0777) != 0)
        return fail(errorText(errno));
    ::close(in);
    return true;
}

bool KMCopyBatch::isDue() const
{
    return m_entries.size() >= maxFiles || m_bytes >= maxBytes
        || (!m_entries.isEmpty() && m_sinceFirst.elapsed() >= maxWaitMs);
}

// One flush per file system; where that reports a fault, each copy is
// flushed by itself so that only the ones that did not reach the disk fail.
void KMCopyBatch::flush(QVector<Entry> &entries)
{
    QSet<dev_t> done;
    const QByteArray *lastFolder = nullptr;
    for (const Entry &first : qAsConst(entries)) {
        // The copies of one folder lie on one file system.
        if (first.fd < 0 || (lastFolder && *lastFolder == first.folder))
            continue;
        lastFolder = &first.folder;
        struct stat st;
        if (::fstat(first.fd, &st) != 0 || done.contains(st.st_dev))
            continue;
        done.insert(st.st_dev);
#ifdef __linux__
        if (::syncfs(first.fd) == 0)
            continue;
#endif
        for (Entry &e : entries) {
            struct stat other;
            if (e.fd < 0 || ::fstat(e.fd, &other) != 0 || other.st_dev != st.st_dev)
                continue;
            if (::fdatasync(e.fd) != 0) {
                e.result = {false, QStringLiteral("could not write the copy to disk: %1").arg(errorText(errno))};
                discard(e);
            }
        }
    }
}

QVector<KMCopyBatch::Result> KMCopyBatch::commit()
{
    while (committing())
        finishCommit();
    startCommit();
    return finishCommit();
}

// Each group is written and flushed on its own worker as soon as it is handed
// over, but names its copies only after the group before it has named all of
// its own: a name taken earlier in the run is never taken over by a later copy.
void KMCopyBatch::startCommit()
{
    m_bytes = 0;
    if (m_entries.isEmpty())
        return;
    auto group = std::make_shared<Group>();
    group->entries = std::exchange(m_entries, {});
    std::shared_ptr<Group> before = m_groups.empty() ? nullptr : m_groups.back();
    group->worker = std::thread([this, g = group.get(), before] {
        writeCopies(g->entries);
        flush(g->entries);
        std::unique_lock<std::mutex> lock(m_doneMutex);
        if (before)
            m_doneChanged.wait(lock, [&before] { return before->done; });
        lock.unlock();
        QVector<Result> results = name(g->entries);
        lock.lock();
        g->results = std::move(results);
        g->done = true;
        lock.unlock();
        m_doneChanged.notify_all();
        // Closing is not naming: the next group need not wait for it.
        for (Entry &e : g->entries)
            discard(e);
    });
    m_groups.push_back(std::move(group));
}

bool KMCopyBatch::commitDone() const
{
    if (m_groups.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_doneMutex);
    return m_groups.front()->done;
}

bool KMCopyBatch::waitForCommit(int ms)
{
    if (m_groups.empty())
        return true;
    const Group *g = m_groups.front().get();
    std::unique_lock<std::mutex> lock(m_doneMutex);
    return m_doneChanged.wait_for(lock, std::chrono::milliseconds(ms), [g] { return g->done; });
}

QVector<KMCopyBatch::Result> KMCopyBatch::finishCommit()
{
    if (m_groups.empty())
        return {};
    std::shared_ptr<Group> g = std::move(m_groups.front());
    m_groups.pop_front();
    g->worker.join();
    return std::move(g->results);
}

// Only after the flush: each copy gets its name, in the order of the adds;
// the caller closes them.
QVector<KMCopyBatch::Result> KMCopyBatch::name(QVector<Entry> &entries)
{
    QVector<Result> results;
    results.reserve(entries.size());
    for (Entry &e : entries) {
        if (e.result.ok) {
            if (e.tempPath.isEmpty()) {
                const QByteArray fdPath = "/proc/self/fd/" + QByteArray::number(e.fd);
                // linkat never replaces: an existing name fails with EEXIST.
                if (::linkat(AT_FDCWD, fdPath.constData(), AT_FDCWD, QFile::encodeName(e.target).constData(),
                             AT_SYMLINK_FOLLOW)
                    != 0)
                    e.result = {false, errorText(errno)};
            } else {
                QString error;
                if (renameNoReplace(e.tempPath, e.target, &error))
                    e.tempPath.clear();
                else
                    e.result = {false, error};
            }
        }
        results.append(e.result);
    }
    return results;
}
