#include "KMDicomFile.h"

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

// Moves tmp to target unless target exists (checked atomically where the
// file system allows a hard link).
bool moveNoReplace(const QString &tmp, const QString &target, QString *error)
{
    const QByteArray t = QFile::encodeName(tmp), g = QFile::encodeName(target);
    if (::link(t.constData(), g.constData()) == 0) {
        ::unlink(t.constData());
        return true;
    }
    if (errno == EEXIST) {
        *error = QStringLiteral("exists");
        return false;
    }
    // File systems without hard links (FAT, some network shares).
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        *error = QStringLiteral("exists");
        return false;
    }
    if (::rename(t.constData(), g.constData()) == 0)
        return true;
    *error = QString::fromLocal8Bit(strerror(errno));
    return false;
}

// The temporary file was made private; the new file gets mode (or the
// umask's default when mode is negative), then its data are flushed.
bool finishFile(const QString &path, int mode, bool sync)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
    if (fd < 0)
        return false;
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = int(0666 & ~mask);
    }
    ::fchmod(fd, mode_t(mode));
    const bool ok = !sync || ::fsync(fd) == 0;
    ::close(fd);
    return ok;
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

KMDicomFileWriter::~KMDicomFileWriter() = default;

KMCondition KMDicomFileWriter::write(DcmFileFormat &ff, E_TransferSyntax xfer, E_EncodingType encoding,
                                     E_GrpLenEncoding groupLength, E_PaddingEncoding padding, E_FileWriteMode mode)
{
    m_size = -1;
    const QFileInfo fi(m_target);
    // Saves writing a file that could not be put in place (commit checks again).
    if (m_existing == KeepExisting && (fi.exists() || fi.isSymLink()))
        return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.").arg(native(m_path)));
    const QString folder = fi.absolutePath();
    if (!QFileInfo(folder).isDir())
        return fail(QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(native(folder)));
    m_tmp = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/.") + fi.fileName()
                                             + QStringLiteral(".XXXXXX.part"));
    if (!m_tmp->open())
        return fail(QStringLiteral("Im Verzeichnis %1 kann keine Datei angelegt werden.").arg(native(folder)),
                    m_tmp->errorString());
    m_tmp->close();
    const OFCondition c = ff.saveFile(QFile::encodeName(m_tmp->fileName()).constData(), xfer, encoding, groupLength,
                                      padding, 0, 0, mode);
    if (c.bad())
        return fail(QStringLiteral("Die Datei %1 konnte nicht gespeichert werden.").arg(native(m_path)),
                    QString::fromLocal8Bit(c.text()));
    m_size = QFileInfo(m_tmp->fileName()).size();
    return KMCondition();
}

KMCondition KMDicomFileWriter::commit(bool sync)
{
    if (!m_tmp || m_size < 0 || m_committed)
        return fail(QStringLiteral("Die Datei %1 wurde nicht geschrieben.").arg(native(m_path)));
    const QString tmpName = m_tmp->fileName();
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
        if (!moveNoReplace(tmpName, m_target, &error)) {
            if (error == QLatin1String("exists"))
                return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.")
                                .arg(native(m_path)));
            return fail(QStringLiteral("Die Datei %1 konnte nicht angelegt werden.").arg(native(m_path)), error);
        }
    }
    m_committed = true;
    // The name is the target's now; the temporary file must not remove it.
    m_tmp->setAutoRemove(false);
    return KMCondition();
}
