/*
 * Tests ZDicomConnectionWidget: the defaults it reads from a dicom.ini in the current folder, the
 * masking of typed AE titles and ports, and fixed form properties. Each defaults row writes its
 * own file, and cleanup deletes it after every test so no row sees another's file. The connection
 * made from the defaults must carry the same values.
 */
#include "QuorinTest.h"

#include "ZDicomConnectionWidget.h"

#include "KMDicomConnection.h"

#include <QLineEdit>
#include <QPushButton>

#include <memory>

class TestConnectionWidget : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        QFile::remove(QStringLiteral("dicom.ini"));
    }

    void defaultsFromConquest_data()
    {
        QTest::addColumn<QByteArray>("ini"); // empty: no file
        QTest::addColumn<QString>("aeTitle");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port");
        QTest::newRow("no dicom.ini") << QByteArray() << "" << "" << "";
        QTest::newRow("server settings")
            << QByteArray("# Conquest\n[sscscp]\nMyACRNema = CONQUESTSRV1\nTCPPort = 5678\nExportConverters = 0\n")
            << "CONQUESTSRV1" << "127.0.0.1" << "5678";
        QTest::newRow("keys missing") << QByteArray("[sscscp]\nSomethingElse = 1\n") << "" << "127.0.0.1" << "";
        QTest::newRow("section missing") << QByteArray("[other]\nMyACRNema = X\nTCPPort = 104\n") << ""
                                         << "127.0.0.1" << "";
        QTest::newRow("long lower-case AE title") << QByteArray("[sscscp]\nMyACRNema = averyveryverylongtitle\n")
                                                  << "AVERYVERYVERYLON" << "127.0.0.1" << "";
        QTest::newRow("port out of range shown as read") << QByteArray("[sscscp]\nTCPPort = 99999\n") << ""
                                                         << "127.0.0.1" << "99999";
        // As Conquest writes it: any case, CR LF, a path ending in a backslash.
        QTest::newRow("case, line ends and backslashes")
            << QByteArray("[SSCSCP]\r\nMAGDevice0 = C:\\dicomserver\\data\\\r\nmyacrnema = CONQUESTSRV1\r\n"
                          "TCPPORT = 5678\r\n")
            << "CONQUESTSRV1" << "127.0.0.1" << "5678";
    }
    void defaultsFromConquest()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, aeTitle);
        QFETCH(QString, ip);
        QFETCH(QString, port);
        // QByteArray() is null, which marks the row that writes no file.
        if (!ini.isNull()) {
            QFile f(QStringLiteral("dicom.ini"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(ini);
        }
        ZDicomConnectionWidget w;
        QCOMPARE(w.aeTitleEdit->text(), aeTitle);
        QCOMPARE(w.ipEdit->text(), ip);
        QCOMPARE(w.portEdit->text(), port);

        // The connection is owned here. The test expects type 0, with the description equal to the
        // AE title.
        std::unique_ptr<KMDicomConnection> c(w.createConnection());
        QCOMPARE(c->connectionType, 0);
        QCOMPARE(c->aeTitle, aeTitle);
        QCOMPARE(c->description, aeTitle);
        QCOMPARE(c->host, ip);
        QCOMPARE(c->port, port);
    }

    void typedInput_data()
    {
        QTest::addColumn<QString>("typedTitle");
        QTest::addColumn<QString>("typedPort");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("portAcceptable");
        // The mask upper-cases the title and stops at 16 characters. The port field drops letters
        // ("1x04" becomes "104") and cuts a sixth digit, but "70000" and "0" are kept as typed and
        // only reported as not acceptable.
        QTest::newRow("upper case, port in range") << "orthanc" << "4242" << "ORTHANC" << "4242" << true;
        QTest::newRow("seventeen characters") << "abcdefghijklmnopq" << "104" << "ABCDEFGHIJKLMNOP" << "104" << true;
        QTest::newRow("port above range") << "a" << "70000" << "A" << "70000" << false;
        QTest::newRow("port with six digits") << "a" << "700000" << "A" << "70000" << false;
        QTest::newRow("port zero") << "a" << "0" << "A" << "0" << false;
        QTest::newRow("port with letters") << "a" << "1x04" << "A" << "104" << true;
    }
    void typedInput()
    {
        QFETCH(QString, typedTitle);
        QFETCH(QString, typedPort);
        QFETCH(QString, title);
        QFETCH(QString, port);
        QFETCH(bool, portAcceptable);
        ZDicomConnectionWidget w;
        QTest::keyClicks(w.aeTitleEdit, typedTitle);
        QTest::keyClicks(w.portEdit, typedPort);
        QCOMPARE(w.aeTitleEdit->text(), title);
        QCOMPARE(w.portEdit->text(), port);
        QCOMPARE(w.portEdit->hasAcceptableInput(), portAcceptable);
    }

    void form()
    {
        ZDicomConnectionWidget w;
        QCOMPARE(w.testButton->text(), QStringLiteral("Testen"));
        QCOMPARE(w.testButton->toolTip(), QStringLiteral("testet die Verbindung mittels DICOM-Ping (C-ECHO)"));
        QCOMPARE(w.testButton->minimumWidth(), 100);
        // ">" upper-cases what follows, and the 16 "x" allow up to 16 optional characters, which
        // is the cut seen in typedInput.
        QCOMPARE(w.aeTitleEdit->inputMask(), QStringLiteral(">xxxxxxxxxxxxxxxx"));
        QVERIFY(w.ipEdit->toolTip().isEmpty());
    }
};

QUORIN_TEST_MAIN(TestConnectionWidget)
#include "tst_connectionwidget.moc"
