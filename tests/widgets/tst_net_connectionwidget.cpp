/*
 * Tests the connection-test button of ZDicomConnectionWidget against the Orthanc archive of the
 * test fixture; initTestCase fails the whole test when that archive does not answer. Each row
 * fills the AE title, host and port fields, clicks the button and expects exactly one message box:
 * an information box with a fixed title and text on success, otherwise a critical box whose text
 * holds the row's German fragment. The fields must keep what was typed.
 */
#include "QuorinTest.h"

#include "ZDicomConnectionWidget.h"

#include "KMMessageBox.h"

#include <QLineEdit>
#include <QPushButton>

class TestNetConnectionWidget : public QObject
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

    void testButton_data()
    {
        QTest::addColumn<QString>("aeTitle");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("good");
        QTest::addColumn<QString>("textPart");
        const QuorinTest::Archive a = QuorinTest::testArchive();
        QTest::newRow("archive answers") << a.aeTitle << a.host << QString::number(a.dicomPort) << true << "";
        QTest::newRow("wrong AE title") << "NOTORTHANC" << a.host << QString::number(a.dicomPort) << false
                                        << "gerufene AE-Titel";
        // closedPort() gives a port with no listener, so the connection itself fails.
        QTest::newRow("nobody listens") << a.aeTitle << a.host << QString::number(QuorinTest::closedPort()) << false
                                        << "nicht erreichbar";
        // With every field empty, the message names the AE title.
        QTest::newRow("empty fields") << "" << "" << "" << false << "AE-Titel";
    }
    void testButton()
    {
        QFETCH(QString, aeTitle);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(bool, good);
        QFETCH(QString, textPart);
        ZDicomConnectionWidget w;
        w.aeTitleEdit->setText(aeTitle);
        w.ipEdit->setText(host);
        w.portEdit->setText(port);
        // Earlier boxes are cleared so the count below sees only this click's box.
        KMMessageBox::clearShown();

        w.testButton->click();

        QCOMPARE(KMMessageBox::shown().size(), 1);
        const KMMessageBox::Shown box = KMMessageBox::lastShown();
        if (good) {
            QCOMPARE(box.kind, KMMessageBox::Information);
            QCOMPARE(box.title, QStringLiteral("Verbindungstest"));
            QCOMPARE(box.text, QStringLiteral("Verbindungstest erfolgreich!"));
        } else {
            QCOMPARE(box.kind, KMMessageBox::Critical);
            QVERIFY2(box.text.contains(textPart), qPrintable(box.text));
        }
        // The test changes none of the fields.
        QCOMPARE(w.aeTitleEdit->text(), aeTitle);
        QCOMPARE(w.ipEdit->text(), host);
        QCOMPARE(w.portEdit->text(), port);
    }
};

QUORIN_TEST_MAIN(TestNetConnectionWidget)
#include "tst_net_connectionwidget.moc"
