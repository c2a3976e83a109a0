/*
 * Table-driven tests for the card helpers: duration text, the folder check, the joined error-row
 * text and rounding of seconds. Each _data slot lists inputs with expected results. The folder
 * check is also checked for the message box it records and for where keyboard focus ends up.
 */
#include "QuorinTest.h"

#include "ZCardHelpers.h"

#include "KMCondition.h"
#include "KMEditAndSelect.h"
#include "KMMessageBox.h"

#include <QDir>
#include <QLineEdit>

class TestCardHelpers : public QObject
{
    Q_OBJECT
private slots:
    void formatDuration_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        // Under a day the text is hh:mm:ss; from 86400 on, a day count is put in front. For
        // example, 90061 = 86400 + 3661 gives "1 Tag(e) + 01:01:01". Negative values show zero.
        QTest::newRow("zero") << 0 << "00:00:00";
        QTest::newRow("hour minute second") << 3661 << "01:01:01";
        QTest::newRow("last second of a day") << 86399 << "23:59:59";
        QTest::newRow("one day") << 86400 << "1 Tag(e) + 00:00:00";
        QTest::newRow("day and more") << 90061 << "1 Tag(e) + 01:01:01";
        QTest::newRow("two days") << 172800 << "2 Tag(e) + 00:00:00";
        QTest::newRow("clock set back") << -5 << "00:00:00";
    }
    void formatDuration()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(::formatDuration(seconds), text);
    }

    void checkDirectory_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("allowEmpty");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("message");
        const QString missing = QStringLiteral("Das Verzeichnis wurde nicht angegeben!\n\nBitte ergänzen Sie Ihre Eingabe!");
        const QString absent = QStringLiteral("Das angegebene Verzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");
        // An empty field passes silently only when emptiness is allowed. Blanks alone are not
        // treated as empty but as a folder that does not exist.
        QTest::newRow("empty, may be empty") << "" << true << true << "";
        QTest::newRow("empty, required") << "" << false << false << missing;
        QTest::newRow("blanks only") << "   " << true << false << absent;
        QTest::newRow("missing folder") << (QuorinTest::workDir() + "/no/such/folder") << false << false << absent;
        QTest::newRow("existing folder") << QuorinTest::workDir() << false << true << "";
        // This row passes because of the folder created under the working folder just below.
        QTest::newRow("relative to the working folder") << "relative" << false << true << "";
    }
    void checkDirectory()
    {
        QFETCH(QString, text);
        QFETCH(bool, allowEmpty);
        QFETCH(bool, result);
        QFETCH(QString, message);
        QDir(QuorinTest::workDir()).mkpath(QStringLiteral("relative"));

        QWidget window;
        auto *field = new KMEditAndSelectDir(&window);
        auto *other = new QLineEdit(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Focus is put elsewhere first. A passing check must leave it there, and a failing one
        // must move it to the field's line edit, which QTRY_VERIFY allows to happen after the box.
        other->setFocus();
        field->setText(text);
        KMMessageBox::clearShown();

        QCOMPARE(::checkDirectory(field, QStringLiteral("Quelle"), allowEmpty), result);
        if (message.isEmpty()) {
            QVERIFY(KMMessageBox::shown().isEmpty());
            QVERIFY(other->hasFocus());
        } else {
            QCOMPARE(KMMessageBox::shown().size(), 1);
            const KMMessageBox::Shown box = KMMessageBox::lastShown();
            QCOMPARE(box.kind, KMMessageBox::Critical);
            QCOMPARE(box.title, QStringLiteral("Quelle"));
            QCOMPARE(box.text, message);
            QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QTRY_VERIFY(field->lineEdit()->hasFocus());
        }
    }

    void errorRowText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("shown");
        // Text and details are joined with a line feed, but no feed is added when details are
        // empty. Runs of line feeds then collapse to one: "a\n\nb" plus "\n\n\n\nc\n" becomes
        // "a\nb\nc\n".
        QTest::newRow("text and details") << "Fehler beim Entpacken" << "exit code 9"
                                          << "Fehler beim Entpacken\nexit code 9";
        QTest::newRow("three line feeds") << "eins\n\n\nzwei" << "" << "eins\nzwei";
        QTest::newRow("runs everywhere") << "a\n\nb" << "\n\n\n\nc\n" << "a\nb\nc\n";
        QTest::newRow("single line feeds stay") << "a\nb" << "" << "a\nb";
        QTest::newRow("marker-like text stays") << "a$$$&&&b\n\nc" << "" << "a$$$&&&b\nc";
    }
    void errorRowText()
    {
        QFETCH(QString, text);
        QFETCH(QString, details);
        QFETCH(QString, shown);
        QCOMPARE(protocolText(KMCondition(KMCondition::StatusOwnError, text, details)), shown);
    }

    void roundsHalvesUp_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<qint64>("rounded");
        // Halves round up, so 2.5 gives 3 and 2.49 gives 2.
        QTest::newRow("below half") << 2.49 << qint64(2);
        QTest::newRow("half") << 2.5 << qint64(3);
        QTest::newRow("zero") << 0.0 << qint64(0);
    }
    void roundsHalvesUp()
    {
        QFETCH(double, seconds);
        QFETCH(qint64, rounded);
        QCOMPARE(roundSeconds(seconds), rounded);
    }
};

QUORIN_TEST_MAIN(TestCardHelpers)
#include "tst_cardhelpers.moc"
