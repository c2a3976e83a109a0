/*
 * Builds the source panel and holds the archive unpacking that the import cards use. The panel's
 * fields are loaded from and saved to QSettings under shared keys, and the filter texts are turned
 * into pattern lists when asked for. Unpacking runs an external program in a child process and
 * waits for it. unpackKeepingFolders hands the archive to an unzip-style program that keeps the
 * stored folders. unpackFlat first checks the file's leading bytes, then extracts into a hidden
 * staging folder and moves the regular files up, numbering any names that collide. The program
 * names are process-wide and can be swapped through setUnpackPrograms.
 */
#include "ZImageImportDefWidget.h"

#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMMessageBox.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// These function-local statics are shared by every panel; an empty value selects the default
// program, and setUnpackPrograms fills them.
QString &unzipProgram()
{
    static QString p;
    return p;
}

QString &flatProgram()
{
    static QString p;
    return p;
}

// Runs an unpacker and waits for it. It reads nothing from us and gets no
// terminal: a password prompt fails at once instead of waiting for input.
int runUnpacker(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    // Standard input and output go to the null device and standard error goes to this process's
    // own, so no pipe is left unread.
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
#ifdef Q_OS_UNIX
    // setsid runs in the child before the program starts and puts it in a new session without a
    // controlling terminal.
    p.setChildProcessModifier([] { ::setsid(); });
#endif
    p.start();
    // Both waits pass -1, meaning no timeout, so the calling thread blocks until the program ends.
    // The result is -2 when the program cannot start, -1 when it crashes, and otherwise its exit
    // code.
    if (!p.waitForStarted(-1))
        return -2;
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

// The formats the flat unpacker is given. libarchive would also take plain
// text as an "mtree" description and make files from it.
bool isKnownArchive(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // 262 bytes cover the five-byte check at offset 257 (257 + 5 = 262). A shorter file gives a
    // shorter head, so that check and any longer signature simply fail.
    const QByteArray head = f.read(262);
    auto starts = [&head](const char *magic, int n) { return head.startsWith(QByteArray(magic, n)); };
    return starts("Rar!\x1a\x07", 6) || starts("PK\x03\x04", 4) || starts("PK\x05\x06", 4)
        || starts("PK\x07\x08", 4) || starts("7z\xbc\xaf\x27\x1c", 6) || starts("MSCF", 4)
        || head.mid(257, 5) == "ustar";
}

// "name (2).ext" for the second file of one name.
QString numberedName(const QString &name, int n)
{
    // dot <= 0 covers a name without a dot and a name whose only dot is the first character, e.g.
    // ".cfg" gives ".cfg (2)". Only the last dot counts, so "a.tar.gz" gives "a.tar (2).gz".
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QStringLiteral("%1 (%2)").arg(name).arg(n);
    return QStringLiteral("%1 (%2)%3").arg(name.left(dot)).arg(n).arg(name.mid(dot));
}

bool hasWildcard(const QString &s)
{
    return s.contains(QLatin1Char('*')) || s.contains(QLatin1Char('?')) || s.contains(QLatin1Char('['));
}

int unpackKeepingFolders(const QString &archive, const QString &targetDir)
{
    const QString program = unzipProgram().isEmpty() ? QStringLiteral("unzip") : unzipProgram();
    QString archiveArg = QFileInfo(archive).absoluteFilePath();
    // unzip reads wildcards in the archive name as a pattern and tries
    // "name.zip" for a missing name: either could unpack another archive.
    // A link with a plain name leaves it only the archive meant.
    std::unique_ptr<QTemporaryDir> alias;
    // The link is also used for a path that is not a regular file. The temporary folder and its
    // link are removed when alias goes out of scope, which is after the unpacker has finished; if
    // either cannot be made, the result is 1.
    if (hasWildcard(archiveArg) || !QFileInfo(archiveArg).isFile()) {
        alias = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quorin-unzip-XXXXXX"));
        const QString link = alias->path() + QStringLiteral("/archive.zip");
        if (!alias->isValid() || !QFile::link(archiveArg, link))
            return 1;
        archiveArg = link;
    }
    // "-o" overwrites existing files without asking and "-q" keeps the output quiet; both paths
    // are made absolute first.
    return runUnpacker(program, {QStringLiteral("-oq"), archiveArg, QStringLiteral("-d"),
                                 QFileInfo(targetDir).absoluteFilePath()});
}

// Unpacks into a private folder inside the target first and then moves the
// regular files up: stored folders, links and special files stay behind, a
// failed or refused archive leaves nothing, and two files of one name both
// arrive (the second numbered) instead of one silently replacing the other.
int unpackFlat(const QString &archive, const QString &targetDir)
{
    const QString program = flatProgram().isEmpty() ? QStringLiteral("bsdtar") : flatProgram();
    // An unrecognised file returns 1 before any folder is created.
    if (!isKnownArchive(archive))
        return 1;
    const QString target = QFileInfo(targetDir).absoluteFilePath();
    QDir().mkpath(target);
    // The staging folder sits inside the target so that the later renames stay on one file system.
    // Its leading dot hides it, and QTemporaryDir deletes it, along with anything left in it, when
    // the function returns.
    QTemporaryDir staging(target + QStringLiteral("/.unpack-XXXXXX"));
    if (!staging.isValid())
        return 1;
    // A fixed passphrase stops bsdtar from asking for one; a wrong one fails.
    const int rc = runUnpacker(program, {QStringLiteral("-x"), QStringLiteral("--no-same-owner"),
                                         QStringLiteral("--no-same-permissions"), QStringLiteral("--passphrase"),
                                         QStringLiteral("quorin-no-passphrase"), QStringLiteral("-f"),
                                         QFileInfo(archive).absoluteFilePath(), QStringLiteral("-C"),
                                         staging.path()});
    // On a nonzero code the function returns at once, and whatever was extracted is removed along
    // with the staging folder.
    if (rc != 0)
        return rc;

    QStringList files;
    // NoSymLinks skips links and Hidden keeps the archive's dot files, so only plain files are
    // collected, from every depth.
    QDirIterator it(staging.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    const QString base = staging.path() + QLatin1Char('/');
    for (QString &f : files)
        f = f.mid(base.size());
    // Sorting by depth, then by name, gives shallower files the plain name: "a.dcm" and
    // "sub/a.dcm" arrive as "a.dcm" and "a (2).dcm", in the same order on every run.
    std::sort(files.begin(), files.end(), [](const QString &a, const QString &b) {
        const int da = a.count(QLatin1Char('/')), db = b.count(QLatin1Char('/'));
        return da != db ? da < db : a < b;
    });

    int result = 0;
    QSet<QString> used;
    for (const QString &rel : qAsConst(files)) {
        const QString name = QFileInfo(rel).fileName();
        QString finalName = name;
        // The counter skips numbers already taken, so if "a (2).dcm" was claimed earlier, the next
        // "a.dcm" becomes "a (3).dcm". used holds only names from this archive; files already in
        // the target are not counted.
        for (int n = 2; used.contains(finalName); ++n)
            finalName = numberedName(name, n);
        used.insert(finalName);
        // rename() replaces an existing file (or link) of that name, as the
        // unpacker's "yes to all" does; it never writes through a link.
        if (std::rename(QFile::encodeName(base + rel).constData(),
                        QFile::encodeName(target + QLatin1Char('/') + finalName).constData())
            != 0)
            result = 1;
    }
    // The result is 1 if any move failed; files that did move stay in the target.
    return result;
}

} // namespace

ZImageImportDefWidget::ZImageImportDefWidget(QWidget *parent, bool withUnpacking) : QWidget(parent)
{
    m_grid = new QGridLayout(this);

    sourceDirEdit = new KMEditAndSelectDir(this);
    sourceDirEdit->lineEdit()->setToolTip(tr("Verzeichnis in dem nach DICOM-Dateien gesucht werden soll"));
    sourceDirEdit->button()->setToolTip(tr("Verzeichnis wählen"));
    includeFilterEdit = new QLineEdit(this);
    includeFilterEdit->setToolTip(tr("Filter mit Wildcards durch Leerzeichen getrennt (z.B. \"*.dcm abc*.*\")"));
    excludeFilterEdit = new QLineEdit(this);
    excludeFilterEdit->setToolTip(tr("Filter mit Wildcards durch Leerzeichen getrennt (z.B. \"*.txt *.exe\")"));
    includeSubdirsCheck = new QCheckBox(tr("Unterverzeichnisse einschließen"), this);
    includeSubdirsCheck->setChecked(true);
    includeSubdirsCheck->setToolTip(
        tr("wählen Sie diese Option, um auch in allen Unterverzeichnissen nach DICOM-Dateien zu suchen"));

    m_grid->addWidget(new QLabel(tr("Quellverzeichnis:"), this), 0, 0);
    m_grid->addWidget(sourceDirEdit, 0, 1, 1, 3);
    m_grid->addWidget(new QLabel(tr("Includefilter:"), this), 1, 0);
    m_grid->addWidget(includeFilterEdit, 1, 1);
    m_grid->addWidget(new QLabel(tr("Excludefilter:"), this), 1, 2);
    m_grid->addWidget(excludeFilterEdit, 1, 3);
    m_grid->addWidget(includeSubdirsCheck, 2, 0, 1, 4);

    // Only here is the unpacking row created; otherwise both boxes stay null, and every use checks
    // for that. The stretch goes to the row below the last one used, so spare height collects at
    // the bottom.
    if (withUnpacking) {
        unzipCheck = new QCheckBox(tr("Dateien zunächst entpacken (unzip)"), this);
        unzipCheck->setToolTip(tr("wählen Sie diese Option, wenn es sich um gezippte DICOM-Dateien handelt, "
                                  "welche vor der Verwendung entpackt werden müssen"));
        useWinRarCheck = new QCheckBox(tr("WinRAR benutzen"), this);
        useWinRarCheck->setToolTip(tr("erst WinRAR installieren"));
        m_grid->addWidget(unzipCheck, 3, 0, 1, 2);
        m_grid->addWidget(useWinRarCheck, 3, 2, 1, 2);
        m_grid->setRowStretch(4, 100);
    } else {
        m_grid->setRowStretch(3, 100);
    }
}

QStringList ZImageImportDefWidget::includePatterns() const
{
    return splitFilterText(includeFilterEdit->text());
}

QStringList ZImageImportDefWidget::excludePatterns() const
{
    return splitFilterText(excludeFilterEdit->text());
}

void ZImageImportDefWidget::loadSettings(QSettings &s, const QString &folderKey, const QString &excludeDefault)
{
    // Keys are read relative to whatever group the caller has opened on s. The defaults are an
    // empty folder and include filter, excludeDefault for the exclude filter, sub-folders on and
    // both unpack boxes off.
    sourceDirEdit->setText(s.value(folderKey, QString()).toString());
    includeFilterEdit->setText(s.value(QStringLiteral("IncludeFilter"), QString()).toString());
    excludeFilterEdit->setText(s.value(QStringLiteral("ExcludeFilter"), excludeDefault).toString());
    includeSubdirsCheck->setChecked(s.value(QStringLiteral("IncludeSubdirs"), true).toBool());
    if (unzipCheck)
        unzipCheck->setChecked(s.value(QStringLiteral("UnzipFirst"), false).toBool());
    if (useWinRarCheck)
        useWinRarCheck->setChecked(s.value(QStringLiteral("UseWinRAR"), false).toBool());
}

void ZImageImportDefWidget::saveSettings(QSettings &s, const QString &folderKey) const
{
    s.setValue(folderKey, sourceDirEdit->text());
    s.setValue(QStringLiteral("IncludeFilter"), includeFilterEdit->text());
    s.setValue(QStringLiteral("ExcludeFilter"), excludeFilterEdit->text());
    s.setValue(QStringLiteral("IncludeSubdirs"), includeSubdirsCheck->isChecked());
    // The unpack keys are written only when the row exists, so a panel without it leaves any
    // stored values untouched.
    if (unzipCheck)
        s.setValue(QStringLiteral("UnzipFirst"), unzipCheck->isChecked());
    if (useWinRarCheck)
        s.setValue(QStringLiteral("UseWinRAR"), useWinRarCheck->isChecked());
}

QString ZImageImportDefWidget::tempOverlapText(const QString &dir, const QString &folderName, const QString &temp)
{
    // An empty temp skips the check and yields an empty text. The message shows temp after
    // realFolder, in native separators.
    if (temp.isEmpty() || !foldersOverlap(dir, temp))
        return QString();
    return tr("Das %1 darf weder das Temp-Verzeichnis (%2) sein noch es enthalten oder darin liegen, wenn Archive "
              "entpackt werden: das Temp-Verzeichnis wird nach jeder Datei geleert.\n\nBitte prüfen Sie Ihre "
              "Eingabe!")
        .arg(folderName, QDir::toNativeSeparators(realFolder(temp)));
}

QString ZImageImportDefWidget::tempDir()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString path = adaptFileOrPathToSystem(programDir + QStringLiteral("/Temp/"));
    QDir dir(programDir);
    // Temp is created only when it is missing; if that fails, a warning appears over this panel
    // and the result is empty.
    if (!dir.exists(QStringLiteral("Temp")) && !dir.mkdir(QStringLiteral("Temp"))) {
        KMMessageBox::warning(this, tr("temporäres Verzeichnis"),
                              tr("Das temporäre Verzeichnis zum Entpacken der Dateien konnte nicht erstellt werden."),
                              QMessageBox::Ok, QMessageBox::NoButton, QString());
        return QString();
    }
    return path;
}

int ZImageImportDefWidget::unzip(const QString &archive, const QString &targetDir) const
{
    // Without the unpacking row, useWinRarCheck is null and the archive keeps its folders.
    return unpack(archive, targetDir, useWinRarCheck && useWinRarCheck->isChecked());
}

int ZImageImportDefWidget::unpack(const QString &archive, const QString &targetDir, bool flat)
{
    return flat ? unpackFlat(archive, targetDir) : unpackKeepingFolders(archive, targetDir);
}

void ZImageImportDefWidget::setUnpackPrograms(const QString &unzip, const QString &flat)
{
    // Both values are process-wide, so they affect every panel and the static unpack until they
    // are reset with empty strings.
    unzipProgram() = unzip;
    flatProgram() = flat;
}
