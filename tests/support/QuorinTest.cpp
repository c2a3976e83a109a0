/*
 * Sets up an isolated environment for the test programs and gives them small shared helpers. One
 * temporary folder, made on the first call to root(), holds the home, config and working folders.
 * setUpEnvironment points HOME, the XDG variables and the current directory into that folder, so
 * it must run before the application object exists. The archive helpers read ports from an env
 * file of KEY=value lines and reach the archive's REST API by running curl against 127.0.0.1.
 * PermissionsEnforced lowers a root process's effective capabilities for its lifetime and restores
 * the saved word when it is destroyed.
 */
#include "QuorinTest.h"
#include "startup.h"

#include "KMMessageBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QuorinTest {

static QTemporaryDir *root()
{
    // A function-local static, so the folder is removed when the program ends.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quorin-test-XXXXXX"));
    // The lambda runs only on the first call, so the autoremove choice is made once: any non-empty
    // QUORIN_KEEP_TEST_DIR leaves the folder on disk after the program ends.
    static const bool keep = [] {
        dir.setAutoRemove(qEnvironmentVariableIsEmpty("QUORIN_KEEP_TEST_DIR"));
        return true;
    }();
    Q_UNUSED(keep);
    return &dir;
}

void setUpEnvironment()
{
    QTemporaryDir *r = root();
    const QString base = r->path();
    QDir(base).mkpath(QStringLiteral("home/.config"));
    QDir(base).mkpath(QStringLiteral("work"));
    // Every path that settings and standard locations derive from lies below the temporary folder,
    // so a test never touches the real home; the data and cache folders are only named here, not
    // created.
    qputenv("HOME", (base + QStringLiteral("/home")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (base + QStringLiteral("/home/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (base + QStringLiteral("/home/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (base + QStringLiteral("/home/.cache")).toLocal8Bit());
    // A platform the caller chose is kept; otherwise the offscreen one lets widgets be made
    // without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Relative paths used by a test resolve inside the temporary working folder.
    QDir::setCurrent(base + QStringLiteral("/work"));
    QStandardPaths::setTestModeEnabled(true);
    KMMessageBox::setSeamEnabled(true);
    setApplicationNames();
}

QString workDir()
{
    return root()->path() + QStringLiteral("/work");
}

QString freshDir(const QString &name)
{
    // Earlier content under the name is removed first, so every call gives an empty folder; a name
    // with slashes gets its parents made by mkpath.
    const QString p = workDir() + QLatin1Char('/') + name;
    QDir(p).removeRecursively();
    QDir().mkpath(p);
    return p;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // False when the file cannot be opened or fewer bytes than content.size() were written; empty
    // content gives an empty file and true.
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // An unreadable file and an empty one both give an empty array, so callers cannot tell them
    // apart.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void startLibrary()
{
    const KMCondition c = startCoreLibrary();
    // qFatal ends the whole test program, since no test can run without the library.
    if (c.bad())
        qFatal("core library did not start: %s", qPrintable(c.createFullText()));
    configureCoreLibrary();
}

// Each line is split at its first '=', so "ORTHANC_AET=A=B" gives the title "A=B"; lines without
// '=' and unknown keys are skipped, and a later line overrides an earlier one with the same key. A
// missing file leaves available false, and it becomes true only when both ports parse to positive
// numbers.
static Archive readEnv(const QString &file)
{
    Archive a;
    a.envFile = file;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return a;
    while (!f.atEnd()) {
        const QString line = QString::fromLatin1(f.readLine()).trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString k = line.left(eq), v = line.mid(eq + 1);
        if (k == QLatin1String("ORTHANC_HTTP_PORT"))
            a.httpPort = v.toInt();
        else if (k == QLatin1String("ORTHANC_DICOM_PORT"))
            a.dicomPort = v.toInt();
        else if (k == QLatin1String("ORTHANC_AET"))
            a.aeTitle = v;
    }
    a.available = a.httpPort > 0 && a.dicomPort > 0;
    return a;
}

Archive testArchive()
{
    // An unset QUORIN_ORTHANC_ENV gives an empty path, which fails to open, so the archive counts
    // as not available.
    return readEnv(qEnvironmentVariable("QUORIN_ORTHANC_ENV"));
}

// -s silences progress and -f turns an HTTP error status into a non-zero exit, so ok is false for
// an error reply as well as for a failed connection; ok may be null.
static QByteArray curl(const Archive &a, const QStringList &extra, const QString &path, bool *ok)
{
    QProcess p;
    QStringList args{QStringLiteral("-sf"), QStringLiteral("--max-time"), QStringLiteral("60")};
    args << extra << QStringLiteral("http://127.0.0.1:%1%2").arg(a.httpPort).arg(path);
    p.start(QStringLiteral("curl"), args);
    p.closeWriteChannel();
    // The 90 s wait gives curl's own 60 s limit room to end the transfer first.
    p.waitForFinished(90000);
    const bool good = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = good;
    return good ? p.readAllStandardOutput() : QByteArray();
}

QByteArray restGet(const Archive &a, const QString &path, bool *ok)
{
    return curl(a, {}, path, ok);
}

bool restDelete(const Archive &a, const QString &path)
{
    bool ok = false;
    curl(a, {QStringLiteral("-X"), QStringLiteral("DELETE")}, path, &ok);
    return ok;
}

QByteArray restPost(const Archive &a, const QString &path, const QByteArray &body, bool *ok)
{
    return curl(a, {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                    QString::fromUtf8(body)},
                path, ok);
}

QByteArray restPut(const Archive &a, const QString &path, const QByteArray &body, bool *ok)
{
    return curl(a, {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data-binary"),
                    QString::fromUtf8(body)},
                path, ok);
}

bool registerPeer(const Archive &a, const QString &name, const QString &aet, int port)
{
    const QByteArray body = QStringLiteral("{\"AET\": \"%1\", \"Host\": \"127.0.0.1\", \"Port\": %2, "
                                           "\"AllowEcho\": true, \"AllowFind\": true, \"AllowMove\": true, "
                                           "\"AllowStore\": true, \"AllowGet\": true}")
                                .arg(aet)
                                .arg(port)
                                .toUtf8();
    bool ok = false;
    // Only success is reported; the archive's reply body is dropped.
    restPut(a, QStringLiteral("/modalities/") + name, body, &ok);
    return ok;
}

QByteArray restPostFile(const Archive &a, const QString &path, const QString &file, bool *ok)
{
    // The '@' prefix makes curl send the named file's content rather than the text itself.
    return curl(a, {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                    QLatin1Char('@') + file},
                path, ok);
}

PrivateArchive::PrivateArchive(const QString &dir) : m_dir(dir) {}

PrivateArchive::~PrivateArchive()
{
    stop();
}

bool PrivateArchive::start()
{
    // The env file is read even when the script fails; start succeeds only with exit code 0 and
    // both ports found.
    const int rc = QProcess::execute(QStringLiteral(QUORIN_ORTHANC_SCRIPT), {QStringLiteral("start"), m_dir});
    m_info = readEnv(m_dir + QStringLiteral("/orthanc.env"));
    return rc == 0 && m_info.available;
}

void PrivateArchive::stop()
{
    // The exit code is ignored; the destructor calls this too, so an archive that never started
    // still gets a stop.
    QProcess::execute(QStringLiteral(QUORIN_ORTHANC_SCRIPT), {QStringLiteral("stop"), m_dir});
}

// Example: with tabCells false, "a\r\nb\tc\n" yields "\t", since a tab is layout only in the
// journal file; with tabCells true the same text yields "\r", because CR counts as layout only in
// CSV mode and only right before LF. DEL counts as a control byte.
QByteArray strayControlBytes(const QByteArray &text, bool tabCells)
{
    QByteArray stray;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        const bool layout = c == '\n' || (c == '\t' && tabCells)
                         || (c == '\r' && !tabCells && i + 1 < text.size() && text.at(i + 1) == '\n');
        if (!layout && (uchar(c) < 0x20 || c == 0x7f))
            stray += c;
    }
    return stray;
}

QStringList csvLines(const QString &path)
{
    QFile f(path);
    QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // A bare LF stays inside its line; a file ending in CRLF leaves an empty last element, removed
    // below, so an unreadable file gives an empty list.
    QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

int closedPort()
{
    QTcpServer s;
    // Port 0 lets the system pick a free port; once closed, nothing listens there until another
    // process binds it.
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

namespace {
// These two capabilities let root read, write and search past file permission bits; both numbers
// are below 32, so they sit in the first data word.
constexpr quint32 overrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool capabilities(__user_cap_data_struct (&data)[2], bool set)
{
    // Version 3 uses two 32-bit data words; pid 0 names the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}
} // namespace

PermissionsEnforced::PermissionsEnforced()
{
    // A non-root user already meets permissions, so nothing is dropped or restored.
    if (geteuid() != 0) {
        m_active = true;
        return;
    }
    __user_cap_data_struct data[2] = {};
    if (!capabilities(data, false))
        return;
    // Only the effective word is lowered; the permitted set keeps the bits, which lets the
    // destructor raise them again.
    m_savedEffective = data[0].effective;
    data[0].effective &= ~overrideBits;
    m_dropped = capabilities(data, true);
    // When capget or capset fails, m_active stays false and the test should be skipped.
    m_active = m_dropped;
}

PermissionsEnforced::~PermissionsEnforced()
{
    if (!m_dropped)
        return;
    __user_cap_data_struct data[2] = {};
    // The current sets are read again so that permitted and inheritable are written back
    // unchanged, with only the effective word restored.
    if (capabilities(data, false)) {
        data[0].effective = m_savedEffective;
        capabilities(data, true);
    }
}

} // namespace QuorinTest
