#include "KMDicomFile.h"
#include "KMFileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

KMCondition fail(const QString &text, const QString &details = QString())
{
    return KMCondition(KMCondition::StatusError, text, details);
}

// A new, empty, private file beside the target that stays until it is
// renamed or removed; its descriptor, open for writing, or -1.
int createTemporary(const QString &folder, QString *tmp, QString *error)
{
    const QString pattern = partFileTemplate(folder);
    const int at = pattern.lastIndexOf(QStringLiteral("XXXXXX"));
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString random = QString::number(QRandomGenerator::global()->bounded(2176782336LL), 36);
        *tmp = QString(pattern).replace(at, 6, random.rightJustified(6, QLatin1Char('0')));
        const int fd = ::open(QFile::encodeName(*tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    tmp->clear();
    *error = QString::fromLocal8Bit(strerror(errno));
    return -1;
}

// What DCMTK's saveFile does, into a stream the caller opened.
OFCondition writeFile(DcmFileFormat &ff, DcmOutputStream &stream, E_TransferSyntax xfer, E_EncodingType encoding,
                      E_GrpLenEncoding groupLength, E_PaddingEncoding padding, E_FileWriteMode mode)
{
    DcmWriteCache cache;
    OFCondition c;
    if (mode == EWM_dataset) {
        DcmDataset *ds = ff.getDataset();
        ds->transferInit();
        c = ds->write(stream, xfer, encoding, &cache, groupLength, padding);
        ds->transferEnd();
    } else {
        ff.transferInit();
        c = ff.write(stream, xfer, encoding, &cache, groupLength, padding, 0, 0, 0, mode);
        ff.transferEnd();
    }
    if (c.good()) {
        stream.flush();
        c = stream.status();
    }
    return c;
}

// The new file gets mode (the umask's default when negative); with sync its
// data reach the disk.
bool finishFile(int fd, int mode, bool sync)
{
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = int(0666 & ~mask);
    }
    return ::fchmod(fd, mode_t(mode)) == 0 && (!sync || ::fsync(fd) == 0);
}

bool existsOrLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}
} // namespace

KMDicomFileWriter::KMDicomFileWriter(const QString &path, Existing existing)
    : m_path(path), m_target(path), m_existing(existing)
{
    // A file being edited through a link changes where the link points, and
    // the link stays. A name that is merely replaced is replaced itself: a
    // link there must not carry the new file out of its folder.
    if (existing == ReplaceRead) {
        const QFileInfo fi(path);
        if (fi.isSymLink() && fi.exists())
            m_target = fi.canonicalFilePath();
    }
    if (existing == ReplaceRead)
        m_read = KMFileIdentity::of(m_target);
}

KMDicomFileWriter::~KMDicomFileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_tmp.isEmpty())
        ::unlink(QFile::encodeName(m_tmp).constData());
}

KMCondition KMDicomFileWriter::write(DcmFileFormat &ff, E_TransferSyntax xfer, E_EncodingType encoding,
                                     E_GrpLenEncoding groupLength, E_PaddingEncoding padding, E_FileWriteMode mode)
{
    m_size = -1;
    m_written = KMFileIdentity();
    // Saves writing a file that could not be put in place (commit checks again).
    if (m_existing == KeepExisting && existsOrLink(m_target))
        return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.").arg(native(m_path)));
    if (m_existing == ReplaceRead) {
        const KMCondition replaceable = checkReplaceable(m_target, m_read, native(m_path));
        if (replaceable.bad())
            return replaceable;
    }
    const QFileInfo fi(m_target);
    const QString folder = fi.absolutePath();
    const auto failed = [this](const QString &details) {
        return fail(QStringLiteral("Die Datei %1 konnte nicht gespeichert werden.").arg(native(m_path)), details);
    };
    if (m_fd < 0) {
        QString error;
        m_fd = createTemporary(folder, &m_tmp, &error);
        if (m_fd < 0) {
            if (!QFileInfo(folder).isDir())
                return fail(QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(native(folder)));
            return fail(QStringLiteral("Im Verzeichnis %1 kann keine Datei angelegt werden.").arg(native(folder)),
                        error);
        }
    } else if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) {
        return failed(QString::fromLocal8Bit(strerror(errno)));
    }
    // DCMTK writes through the descriptor the file was made with: opening it
    // again by name would truncate it, and ext4 answers a truncated file's
    // close by pushing its data to the disk at once.
    const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    FILE *file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (!file) {
        const QString error = QString::fromLocal8Bit(strerror(errno));
        if (copy >= 0)
            ::close(copy);
        return failed(error);
    }
    OFCondition c;
    int flushError = 0;
    {
        DcmOutputFileStream stream(file); // closes the copy
        c = writeFile(ff, stream, xfer, encoding, groupLength, padding, mode);
        // A full disk shows when the buffer is written, not in DCMTK's result.
        if (c.good() && (std::fflush(file) != 0 || std::ferror(file)))
            flushError = errno ? errno : EIO;
    }
    if (c.bad())
        return failed(QString::fromLocal8Bit(c.text()));
    if (flushError)
        return failed(QString::fromLocal8Bit(strerror(flushError)));
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return failed(QString::fromLocal8Bit(strerror(errno)));
    m_size = qint64(st.st_size);
    m_written = KMFileIdentity::fromStat(st);
    return KMCondition();
}

KMCondition KMDicomFileWriter::commit(bool sync)
{
    if (m_fd < 0 || m_size < 0 || m_committed)
        return fail(QStringLiteral("Die Datei %1 wurde nicht geschrieben.").arg(native(m_path)));
    const QString tmpName = m_tmp;
    if (m_existing == ReplaceRead) {
        const KMCondition c = replaceReadFile(m_fd, tmpName, m_target, m_read, sync, native(m_path));
        m_fd = -1;
        if (c.bad())
            return c;
        m_committed = true;
        m_tmp.clear();
        return KMCondition();
    }
    int mode = -1;
    if (m_existing == ReplaceExisting) {
        struct stat st;
        if (::lstat(QFile::encodeName(m_target).constData(), &st) == 0 && S_ISREG(st.st_mode))
            mode = int(st.st_mode & 07777);
    }
    const bool finished = finishFile(m_fd, mode, sync);
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    if (!finished || !closed)
        return fail(QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden.").arg(native(m_path)));

    if (m_existing == ReplaceExisting) {
        if (::rename(QFile::encodeName(tmpName).constData(), QFile::encodeName(m_target).constData()) != 0)
            return fail(QStringLiteral("Die Datei %1 konnte nicht ersetzt werden.").arg(native(m_path)),
                        QString::fromLocal8Bit(strerror(errno)));
    } else {
        QString error;
        bool exists = false;
        if (!renameNoReplace(tmpName, m_target, &error, &exists)) {
            if (exists)
                return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.")
                                .arg(native(m_path)));
            return fail(QStringLiteral("Die Datei %1 konnte nicht angelegt werden.").arg(native(m_path)), error);
        }
    }
    m_committed = true;
    m_tmp.clear();
    return KMCondition();
}
