/*
 * Checks connection testing against a DICOM archive fixture. One case expects an echo to succeed
 * with the fixture's AE title, host and port. A data-driven case expects each bad setting to fail
 * quickly, with a message containing a given fragment. initTestCase must run first: it starts the
 * library and stops the run when the fixture is down.
 */
#include "QuorinTest.h"

#include "KMDicomConnection.h"

#include <QElapsedTimer>

class TestEcho : public QObject
{
    Q_OBJECT
    QuorinTest::Archive archive;

private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        archive = QuorinTest::testArchive();
        QVERIFY2(archive.available, "the Orthanc fixture is not running");
    }

    void echoAnswered()
    {
        KMDicomConnection c;
        c.aeTitle = archive.aeTitle;
        c.host = archive.host;
        c.port = QString::number(archive.dicomPort);
        const KMCondition cond = c.testConnection();
        QVERIFY2(cond.good(), qPrintable(cond.createFullText()));
        // Besides a good condition, the echo must leave TCP_NODELAY set to "1" in the process
        // environment.
        QCOMPARE(qgetenv("TCP_NODELAY"), QByteArray("1"));
    }

    void echoRefused_data()
    {
        QTest::addColumn<QString>("aet");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("textPart");
        const QuorinTest::Archive a = QuorinTest::testArchive();
        // Each row pairs one faulty setting with a fragment the failure text must contain. The
        // closed-port and wrong-AE rows take live port numbers from the test helpers.
        QTest::newRow("closed port") << "ORTHANC" << "127.0.0.1" << QString::number(QuorinTest::closedPort())
                                     << "nicht erreichbar";
        QTest::newRow("unknown host") << "ORTHANC" << "no-such-host.invalid" << "104" << "nicht erreichbar";
        QTest::newRow("wrong AE title") << "NOTORTHANC" << "127.0.0.1" << QString::number(a.dicomPort)
                                        << "gerufene AE-Titel";
        QTest::newRow("empty fields") << "" << "" << "" << "AE-Titel";
        QTest::newRow("port not a number") << "ORTHANC" << "127.0.0.1" << "abc" << "Portnummer";
    }

    void echoRefused()
    {
        QFETCH(QString, aet);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, textPart);
        KMDicomConnection c;
        c.aeTitle = aet;
        c.host = host;
        c.port = port;
        QElapsedTimer t;
        t.start();
        const KMCondition cond = c.testConnection();
        QVERIFY(cond.bad());
        QVERIFY2(cond.text().contains(textPart), qPrintable(cond.createFullText()));
        // The 20000 ms bound makes a hang in connecting or name lookup fail the row instead of
        // stalling the whole run.
        QVERIFY2(t.elapsed() < 20000, "a failing test must not block for long");
    }
};

QUORIN_TEST_MAIN(TestEcho)
#include "tst_net_echo.moc"
