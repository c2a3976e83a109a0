#pragma once

#include <QApplication>
#include <QString>
#include <QtTest>

// Every test program starts here: settings, home, working folder and
// "Quorin.ini" live in a temporary folder; message boxes go to the seam.
namespace QuorinTest {

// Before the application object exists.
void setUpEnvironment();
// The temporary working folder (the current directory of the test).
QString workDir();
// A fresh empty folder below the working folder.
QString freshDir(const QString &name);
// Writes the whole content, making the folders on the way.
bool writeFile(const QString &path, const QByteArray &content);
// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString &path);
// Starts and configures the core library as the program does.
void startLibrary();

struct Archive {
    bool available = false;
    QString host = QStringLiteral("127.0.0.1");
    QString aeTitle = QStringLiteral("ORTHANC");
    int dicomPort = 0;
    int httpPort = 0;
    QString envFile;
};
// The archive started by the CTest fixture.
Archive testArchive();

// GET/DELETE/POST against an archive's REST API; returns the body (empty on failure).
QByteArray restGet(const Archive &a, const QString &path, bool *ok = nullptr);
bool restDelete(const Archive &a, const QString &path);
QByteArray restPost(const Archive &a, const QString &path, const QByteArray &body, bool *ok = nullptr);
QByteArray restPut(const Archive &a, const QString &path, const QByteArray &body, bool *ok = nullptr);
// Makes the archive know a DICOM peer (for C-FIND, C-MOVE and as a C-MOVE
// destination) under the given name: AE title aet on 127.0.0.1:port.
bool registerPeer(const Archive &a, const QString &name, const QString &aet, int port);
// Uploads a file (e.g. a DICOM file to /instances).
QByteArray restPostFile(const Archive &a, const QString &path, const QString &file, bool *ok = nullptr);

// A private archive a test may stop and start (the shared one must stay up).
class PrivateArchive
{
public:
    explicit PrivateArchive(const QString &dir);
    ~PrivateArchive();
    bool start();
    void stop();
    Archive info() const { return m_info; }

private:
    QString m_dir;
    Archive m_info;
};

// A CSV file's lines, without a leading byte order mark, split at CRLF
// (a line feed inside a quoted field stays in its line).
QStringList csvLines(const QString &path);
// The control bytes (C0 and DEL) of a journal output's text that are not
// its layout: LF ends a line, CR before it too in a CSV file, a tab
// separates the cells of the journal file (tabCells).
QByteArray strayControlBytes(const QByteArray &text, bool tabCells);

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// While it lives, this thread meets file permissions as any user does, also
// when the tests run as root (who reads every folder otherwise): root drops
// its capabilities to override them, and takes them back at the end.
class PermissionsEnforced
{
public:
    PermissionsEnforced();
    ~PermissionsEnforced();
    PermissionsEnforced(const PermissionsEnforced &) = delete;
    PermissionsEnforced &operator=(const PermissionsEnforced &) = delete;
    // false when root could not drop them (the test should be skipped)
    bool active() const { return m_active; }

private:
    bool m_active = false;
    bool m_dropped = false;
    quint32 m_savedEffective = 0;
};

} // namespace QuorinTest

#define QUORIN_TEST_MAIN(TestObject)                                                                           \
    int main(int argc, char *argv[])                                                                           \
    {                                                                                                          \
        QuorinTest::setUpEnvironment();                                                                       \
        QApplication app(argc, argv);                                                                         \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                              \
        TestObject tc;                                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                            \
        return QTest::qExec(&tc, argc, argv);                                                                 \
    }
