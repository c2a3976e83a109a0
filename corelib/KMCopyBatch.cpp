// Copies under new names, flushed to disk in groups before they are named.
#include "KMCopyBatch.h"
#include "KMFileUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

KMCopyBatch::KMCopyBatch() = default;

KMCopyBatch::~KMCopyBatch()
{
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

void KMCopyBatch::add(const QString &source, const QString &target)
{
    if (m_entries.isEmpty())
        m_sinceFirst.start();
    Entry e;
    e.target = target;
    if (!writeCopy(source, e))
        discard(e);
    else
        e.result.ok = true;
    m_entries.append(e);
}

bool KMCopyBatch::writeCopy(const QString &source, Entry &e)
{
    struct stat st;
    if (::lstat(QFile::encodeName(e.target).constData(), &st) == 0) {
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
    const qint64 copied = copyData(in, e.fd);
    if (copied < 0)
        return fail(errorText(errno));
    if (copied != qint64(st.st_size))
        return fail(QStringLiteral("the file changed while it was copied"));
    // As a copy made by the file manager: the source's permissions.
    if (::fchmod(e.fd, st.st_mode & 0777) != 0)
        return fail(errorText(errno));
    ::close(in);
    m_bytes += copied;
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
    startCommit();
    return finishCommit();
}

void KMCopyBatch::startCommit()
{
    finishCommit();
    m_committing = std::exchange(m_entries, {});
    m_bytes = 0;
    if (m_committing.isEmpty())
        return;
    m_done = false;
    m_worker = std::thread([this] {
        flush(m_committing);
        m_committed = name(m_committing);
        m_done = true;
    });
}

QVector<KMCopyBatch::Result> KMCopyBatch::finishCommit()
{
    if (!m_worker.joinable())
        return {};
    m_worker.join();
    m_committing.clear();
    return std::exchange(m_committed, {});
}

// Only after the flush: each copy gets its name, in the order of the adds.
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
        discard(e);
        results.append(e.result);
    }
    return results;
}
