/*
 * Tests the card that copies presentation-state files from a source folder into a two-level cache
 * below a target folder. cacheSubPath turns a file's base name into the two cache subfolders, and
 * cacheFilePath joins the target, those subfolders and the name with a .ps extension, creating the
 * folders as it goes. Each run test fills the source and target edits and clicks the start button,
 * then reads the results from the target folder, the progress widget's edits and the log lines
 * written since a mark. The card also keeps both folders in QSettings, so a new card starts with
 * the folders of the last run.
 */
#include "CardTestSupport.h"
#include "QuorinTest.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"
#include "ZPSCard.h"
#include "ZProgressWidget.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QToolButton>

using namespace CardTest;

class TestPSCard : public QObject
{
    Q_OBJECT

    static void run(ZPSCard &card, const QString &source, const QString &target)
    {
        card.sourceDirEdit->setText(source);
        card.targetDirEdit->setText(target);
        // The click runs the whole copy before it returns, so the card must have stopped by the
        // time the check below runs.
        card.progress->startButton->click();
        QVERIFY(!card.isRunning());
    }

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    // Each expected value comes from the card itself; the row names only hint at how the name is
    // read. Names with no digits, and the empty name, share the same row's result, F/F.
    void cacheSubPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("12345") << "12345" << "F/8";
        QTest::newRow("zero wraps to 2^64-1") << "0" << "F/F";
        QTest::newRow("letters") << "abc" << "F/F";
        QTest::newRow("empty") << "" << "F/F";
        QTest::newRow("1") << "1" << "1/F";
        QTest::newRow("2") << "2" << "2/1";
        QTest::newRow("30") << "30" << "F/1";
        QTest::newRow("31") << "31" << "1/F";
        QTest::newRow("2^32") << "4294967296" << "8/F";
        QTest::newRow("last 19 of 23 nines") << QString(23, QLatin1Char('9')) << "9/2";
        // The dots are dropped before the last 19 digits are taken, so a long dotted name still
        // gives a stable folder pair.
        QTest::newRow("dots dropped, last 19 digits")
            << "1.2.840.113619.2.55.3.604688119.971.1220424917.562" << "2/9";
        QTest::newRow("digits with dots") << "1.2.3" << "3/2";
    }

    void cacheSubPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(ZPSCard::cacheSubPath(name), expected);
    }

    void cacheFilePathCreatesFolders()
    {
        const QString work = QuorinTest::freshDir(QStringLiteral("cachepath"));
        // A relative target resolves against the current folder, so the expected path and the
        // created folders land inside work.
        QDir::setCurrent(work);
        const QString dest = ZPSCard::cacheFilePath(QStringLiteral("/somewhere/1.2.3.pre"), QStringLiteral("Target"));
        // The current folder is restored before any compare, because a failing QCOMPARE returns
        // early and would leave it changed for the next tests.
        QDir::setCurrent(QuorinTest::workDir());
        QCOMPARE(dest, QDir::toNativeSeparators(QStringLiteral("Target/3/2/1.2.3.ps")));
        QVERIFY(QFileInfo(work + QStringLiteral("/Target/3/2")).isDir());
    }

    void uncreatableFoldersAreLogged()
    {
        const QString work = QuorinTest::freshDir(QStringLiteral("cachefile"));
        // A plain file stands where the target folder should be, so creating the subfolders below
        // it has to fail.
        const QString file = work + QStringLiteral("/notadir");
        QVERIFY(writeFile(file, "x"));
        const int mark = getLog()->count();
        // Even when the folders can't be made, the path is still returned, and "1" maps to 1/F as
        // in the data row for "1". The failure shows up only as a log line.
        const QString dest = ZPSCard::cacheFilePath(QStringLiteral("1.pre"), file);
        QCOMPARE(dest, QDir::toNativeSeparators(file + QStringLiteral("/1/F/1.ps")));
        QVERIFY(logSince(mark).contains(QStringLiteral("failed to create cache subfolders")));
    }

    void copyRunThenSecondRunSkips()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("run/k1"));
        const QString target = QuorinTest::freshDir(QStringLiteral("run/k2"));
        // The embedded NUL and CR/LF bytes check that the copy is byte for byte. The explicit
        // length of 7 keeps the NUL from cutting the array short.
        QVERIFY(writeFile(source + QStringLiteral("/1.2.3.pre"), QByteArray("\x00\x01pre\r\n", 7)));
        QVERIFY(writeFile(source + QStringLiteral("/12345.PRE"), "second"));
        // Neither the .txt file nor the .pre file in a subfolder is copied. Only top-level .pre
        // files are copied, in either case (12345.PRE), and each is renamed to .ps.
        QVERIFY(writeFile(source + QStringLiteral("/notes.txt"), "not a presentation state"));
        QVERIFY(writeFile(source + QStringLiteral("/sub/9.pre"), "in a sub-folder"));

        ZPSCard card;
        int mark = getLog()->count();
        run(card, source, target);
        QCOMPARE(filesBelow(target), (QStringList{"3/2/1.2.3.ps", "F/8/12345.ps"}));
        QCOMPARE(readFile(target + QStringLiteral("/3/2/1.2.3.ps")), QByteArray("\x00\x01pre\r\n", 7));
        QCOMPARE(readFile(target + QStringLiteral("/F/8/12345.ps")), QByteArray("second"));
        // The first number counts files copied and the second counts files skipped because they
        // were already in the cache; the second run below expects "0 / 2".
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2 / 0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QStringList lines = logSince(mark);
        // Every run opens its log with this settings block, naming both folders.
        QCOMPARE(lines.mid(0, 4), (QStringList{"--- Settings Protocol ---", "--- Options ---",
                                               "Sourcefolder: " + source, "Targetfolder: " + target}));
        QCOMPARE(lines.count(QStringLiteral("copy file successful")), 2);
        QCOMPARE(lines.last(), QStringLiteral("presentation state process finished"));
        // No per-file "processing file" line should appear; each file shows up only through its
        // copy result.
        for (const QString &l : lines)
            QVERIFY2(!l.startsWith(QLatin1String("processing file")), qPrintable(l));

        // A changed source must not replace what is in the cache already.
        QVERIFY(writeFile(source + QStringLiteral("/12345.PRE"), "changed"));
        // The card object is reused, so this also checks that a second start on the same card
        // works.
        mark = getLog()->count();
        run(card, source, target);
        QCOMPARE(readFile(target + QStringLiteral("/F/8/12345.ps")), QByteArray("second"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0 / 2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        lines = logSince(mark);
        QCOMPARE(lines.count(QStringLiteral("presentation state already exists")), 2);
        QCOMPARE(lines.count(QStringLiteral("copy file successful")), 0);

        // The folders must be saved under PS/SourceDir and PS/TargetDir. The new card below must
        // fill its edits from those keys.
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
        QCOMPARE(s.value(QStringLiteral("PS/SourceDir")).toString(), source);
        QCOMPARE(s.value(QStringLiteral("PS/TargetDir")).toString(), target);
        ZPSCard reread;
        QCOMPARE(reread.sourceDirEdit->text(), source);
        QCOMPARE(reread.targetDirEdit->text(), target);
    }

    // An empty field names the working folder, for the source as for the target.
    void emptyFieldIsTheWorkingFolder_data()
    {
        QTest::addColumn<bool>("emptySource");
        QTest::addColumn<QStringList>("workFiles");
        QTest::addColumn<QStringList>("targetFiles");
        // With an empty target, the file lands in work under 1/F, the folder pair for "31". With
        // an empty source, 31.pre is read from work and stays there.
        QTest::newRow("target") << false << QStringList{"1/F/31.ps"} << QStringList();
        QTest::newRow("source") << true << QStringList{"31.pre"} << QStringList{"1/F/31.ps"};
    }

    void emptyFieldIsTheWorkingFolder()
    {
        QFETCH(bool, emptySource);
        QFETCH(QStringList, workFiles);
        QFETCH(QStringList, targetFiles);
        const QString source = QuorinTest::freshDir(QStringLiteral("emptyfield/k1"));
        const QString target = QuorinTest::freshDir(QStringLiteral("emptyfield/k2"));
        const QString work = QuorinTest::freshDir(QStringLiteral("emptyfield/work"));
        // The only .pre file goes wherever the empty field will resolve to the working folder.
        QVERIFY(writeFile((emptySource ? work : source) + QStringLiteral("/31.pre"), "ps"));
        QDir::setCurrent(work);
        ZPSCard card;
        // QString() stands for the empty field, and the other side keeps a real folder.
        run(card, emptySource ? QString() : source, emptySource ? target : QString());
        QDir::setCurrent(QuorinTest::workDir());
        QCOMPARE(filesBelow(work), workFiles);
        QCOMPARE(filesBelow(target), targetFiles);
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 / 0"));
    }

    void failedCopyIsCounted()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("fail/k1"));
        const QString target = QuorinTest::freshDir(QStringLiteral("fail/k2"));
        QVERIFY(writeFile(source + QStringLiteral("/2.pre"), "a"));
        QVERIFY(writeFile(source + QStringLiteral("/1.pre"), "b"));
        // A file where the cache folder of 2.pre (2/1) must go.
        QVERIFY(writeFile(target + QStringLiteral("/2"), "blocks the folder"));
        ZPSCard card;
        const int mark = getLog()->count();
        run(card, source, target);
        const QStringList lines = logSince(mark);
        QVERIFY(lines.contains(QStringLiteral("failed to create cache subfolders")));
        QCOMPARE(lines.count(QStringLiteral("failed to copy the file")), 1);
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 / 0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        // The blocking file must stay as it was; the failed copy must not overwrite it.
        QCOMPARE(readFile(target + QStringLiteral("/2")), QByteArray("blocks the folder"));
    }

    void emptyListEndsAtOnce()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("empty/k1"));
        const QString target = QuorinTest::freshDir(QStringLiteral("empty/k2"));
        ZPSCard card;
        run(card, source, target);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        // With no files, the bar is expected to be set to 1 of 1 so that it shows as full, not
        // left empty at 0 of 0.
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
        // Once the run has ended, the start button's tooltip must be back to its start text.
        QCOMPARE(card.progress->startButton->toolTip(), QStringLiteral("startet den Prozeß"));
    }

    void stopAfterFirstFile()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("stop/k1"));
        const QString target = QuorinTest::freshDir(QStringLiteral("stop/k2"));
        for (int i = 1; i <= 3; ++i)
            QVERIFY(writeFile(source + QStringLiteral("/%1.pre").arg(i), "x"));
        ZPSCard card;
        card.sourceDirEdit->setText(source);
        card.targetDirEdit->setText(target);
        const int mark = getLog()->count();
        // The queued click is expected to reach the button while the run is in progress and cancel
        // it. That is why only one of the three files is copied.
        queueClick(card.progress->startButton);
        card.progress->startButton->click();
        QCOMPARE(filesBelow(target).size(), 1);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        QCOMPARE(logSince(mark).last(), QStringLiteral("presentation state process canceled by user"));
        // After a cancel, the options box must be enabled again so the folders can be edited.
        QVERIFY(card.optionsBox->isEnabled());
    }

    void missingFolderRefusesStart_data()
    {
        QTest::addColumn<bool>("sourceMissing");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The dialog titles and texts use the fixed labels Kormida1 and Kormida2, not the folder
        // paths.
        QTest::newRow("source") << true << "Verzeichnis Kormida1"
                                << "Das angegebene Quell-Verzeichnis (Kormida1) existiert nicht.";
        QTest::newRow("target") << false << "Verzeichnis Kormida2"
                                << "Das angegebene Ziel-Verzeichnis (Kormida2) existiert nicht.";
    }

    void missingFolderRefusesStart()
    {
        QFETCH(bool, sourceMissing);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const QString dir = QuorinTest::freshDir(QStringLiteral("missing"));
        const QString missing = dir + QStringLiteral("/nothing");
        ZPSCard card;
        // The list of shown boxes is cleared so that exactly one warning from this run can be
        // counted.
        KMMessageBox::clearShown();
        const int mark = getLog()->count();
        run(card, sourceMissing ? missing : dir, sourceMissing ? dir : missing);
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Warning);
        QCOMPARE(KMMessageBox::lastShown().title, title);
        QCOMPARE(KMMessageBox::lastShown().text, text);
        // A refused start writes no log lines and leaves the step text empty, because the run
        // never starts.
        QVERIFY(logSince(mark).isEmpty());
        QVERIFY(card.progress->currentStepEdit->text().isEmpty());
    }
};

QUORIN_TEST_MAIN(TestPSCard)
#include "tst_pscard.moc"
