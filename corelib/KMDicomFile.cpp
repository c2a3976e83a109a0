#include "KMDicomFile.h"
#include "KMFileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <cerrno>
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
// renamed or removed.
QString createTemporary(const QString &folder, QString *error)
{
    QTemporaryFile tmp(partFileTemplate(folder));
    if (!tmp.open()) {
        *error = tmp.errorString();
        return QString();
    }
    tmp.setAutoRemove(false);
    return tmp.fileName();
}

// The new file gets mode (the umask's default when negative); with sync its
// data reach the disk.
bool finishFile(const QString &path, int mode, bool sync)
{
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = int(0666 & ~mask);
    }
    const QByteArray name = QFile::encodeName(path);
    if (!sync)
        return ::chmod(name.constData(), mode_t(mode)) == 0;
    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, mode_t(mode)) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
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
    // A link is edited where it points: its file changes, the link stays.
    if (existing == ReplaceExisting) {
        const QFileInfo fi(path);
        if (fi.isSymLink() && fi.exists())
            m_target = fi.canonicalFilePath();
    }
}

KMDicomFileWriter::~KMDicomFileWriter()
{
    if (!m_tmp.isEmpty())
        ::unlink(QFile::encodeName(m_tmp).constData());
}

KMCondition KMDicomFileWriter::write(DcmFileFormat &ff, E_TransferSyntax xfer, E_EncodingType encoding,
                                     E_GrpLenEncoding groupLength, E_PaddingEncoding padding, E_FileWriteMode mode)
{
    m_size = -1;
    // Saves writing a file that could not be put in place (commit checks again).
    if (m_existing == KeepExisting && existsOrLink(m_target))
        return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.").arg(native(m_path)));
    const QFileInfo fi(m_target);
    const QString folder = fi.absolutePath();
    if (m_tmp.isEmpty()) {
        if (!QFileInfo(folder).isDir())
            return fail(QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(native(folder)));
        QString error;
        m_tmp = createTemporary(folder, &error);
        if (m_tmp.isEmpty())
            return fail(QStringLiteral("Im Verzeichnis %1 kann keine Datei angelegt werden.").arg(native(folder)),
                        error);
    }
    const QByteArray tmpName = QFile::encodeName(m_tmp);
    const OFCondition c = ff.saveFile(tmpName.constData(), xfer, encoding, groupLength, padding, 0, 0, mode);
    if (c.bad())
        return fail(QStringLiteral("Die Datei %1 konnte nicht gespeichert werden.").arg(native(m_path)),
                    QString::fromLocal8Bit(c.text()));
    struct stat st;
    if (::stat(tmpName.constData(), &st) != 0)
        return fail(QStringLiteral("Die Datei %1 konnte nicht gespeichert werden.").arg(native(m_path)),
                    QString::fromLocal8Bit(strerror(errno)));
    m_size = qint64(st.st_size);
    return KMCondition();
}

KMCondition KMDicomFileWriter::commit(bool sync)
{
    if (m_tmp.isEmpty() || m_size < 0 || m_committed)
        return fail(QStringLiteral("Die Datei %1 wurde nicht geschrieben.").arg(native(m_path)));
    const QString tmpName = m_tmp;
    int mode = -1;
    if (m_existing == ReplaceExisting) {
        struct stat st;
        if (::stat(QFile::encodeName(m_target).constData(), &st) == 0)
            mode = int(st.st_mode & 07777);
    }
    if (!finishFile(tmpName, mode, sync))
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
