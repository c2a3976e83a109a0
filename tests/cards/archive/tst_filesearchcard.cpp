/*
 * Tests the file-search card. The card copies the files of a source folder into a target folder,
 * except those for which a file of the same name, ignoring case, and the same size lies in an
 * exclude folder; a name found in an include folder overrides that skip. The card is driven
 * through its fields and start button, whose click returns once the run has ended. Results are
 * read from the progress fields, the target folder and the program log. initTestCase builds one
 * tree that fill loads into the card for several slots; other slots build their own trees and use
 * KMCopyBatch::setBeforeCopy to run code on a worker just before a copy. ZFileSearchRules is also
 * tested on its own.
 */
#include "CardTestSupport.h"
#include "QuorinTest.h"

#include "KMCopyBatch.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMMessageBox.h"
#include "KMSystem.h"
#include "ZFileSearchCard.h"
#include "ZFileSearchRules.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>
#include <QLineEdit>
#include <QSettings>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>

using namespace CardTest;

class TestFileSearchCard : public QObject
{
    Q_OBJECT

    QString source, exclude1, exclude2, include1;

    // Loads the shared tree into the card: exclude folders go into fields 0 and 2 with field 1
    // empty, the include folder goes into field 1 between two empty ones, and sub-folders are
    // searched as given.
    void fill(ZFileSearchCard &card, const QString &target, bool subdirs)
    {
        card.importDef->sourceDirEdit->setText(source);
        card.importDef->includeFilterEdit->setText(QString());
        // There are two spaces between the patterns; settingsKeptForTheNextStart expects this text
        // back unchanged.
        card.importDef->excludeFilterEdit->setText(QStringLiteral("*.dcm  *.bak"));
        card.importDef->includeSubdirsCheck->setChecked(subdirs);
        card.excludeDirEdits[0]->setText(exclude1);
        card.excludeDirEdits[1]->setText(QString());
        card.excludeDirEdits[2]->setText(exclude2);
        card.includeDirEdits[0]->setText(QString());
        card.includeDirEdits[1]->setText(include1);
        card.includeDirEdits[2]->setText(QString());
        card.targetDirEdit->setText(target);
    }

private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        const QString root = QuorinTest::freshDir(QStringLiteral("tree"));
        source = root + QStringLiteral("/source");
        exclude1 = root + QStringLiteral("/kept1");
        exclude2 = root + QStringLiteral("/kept2");
        include1 = root + QStringLiteral("/again");
        // Sizes are the byte counts of the contents: keep.txt has 10 against KEEP.TXT's 10,
        // diff.txt has 7 against 8 in kept1 and 7 in kept2, and forced.txt has 4 against 4.
        const QList<QPair<QString, QByteArray>> files{
            {source + "/keep.txt", "0123456789"},       // kept with the same size, other case
            {source + "/diff.txt", "1234567"},          // first kept file of the name differs in size
            {source + "/forced.txt", "abcd"},           // kept, but named in an include folder
            {source + "/new.txt", "new"},               // nowhere else
            {source + "/image.dcm", "filtered"},        // exclude filter
            {source + "/sub/new.txt", "other new"},     // same name as new.txt: must not replace it
            {source + "/sub/deep/x.txt", "deep"},
            {exclude1 + "/deeper/KEEP.TXT", "9876543210"},
            {exclude1 + "/diff.txt", "12345678"},
            {exclude1 + "/forced.txt", "wxyz"},
            {exclude1 + "/new.dcm", "filtered"},
            {exclude2 + "/diff.txt", "7654321"},        // same size, but only the first match counts
            {include1 + "/x/FORCED.TXT", "f"},
        };
        for (const auto &f : files)
            QVERIFY(writeFile(f.first, f.second));
    }

    void defaults()
    {
        ZFileSearchCard card;
        // This slot runs before any other slot has filled in and started a card, so these are the
        // card's own starting values.
        QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm"));
        QCOMPARE(card.importDef->includeFilterEdit->text(), QString());
        QVERIFY(card.importDef->includeSubdirsCheck->isChecked());
        QCOMPARE(card.progress->successLabel->text(), QStringLiteral("kopiert:"));
        QCOMPARE(card.progress->errorLabel->text(), QStringLiteral("Fehler / überspr.:"));
    }

    void run_data()
    {
        QTest::addColumn<bool>("subdirs");
        QTest::addColumn<QString>("total");
        QTest::addColumn<QStringList>("copies");
        QTest::addColumn<QString>("copiedCount");
        QTest::addColumn<QString>("errorsSkipped");
        // Six sources: the seven files below source minus image.dcm, which the exclude filter
        // drops. diff.txt is copied (7 bytes against the first kept diff.txt's 8), and so is
        // forced.txt (same size, but named in the include folder), as are new.txt and x.txt.
        // keep.txt is skipped (same 10 bytes), and sub/new.txt fails because new.txt is already in
        // the target, giving 1 / 1.
        QTest::newRow("with sub-folders")
            << true << "Quellen: 6 / Excl.: 4 / Incl.: 1"
            << QStringList{"diff.txt", "forced.txt", "new.txt", "x.txt"} << "4" << "1 / 1";
        // Only keep, diff, forced and new are sources, giving 3 copies, no error and keep.txt
        // skipped. Excl. and Incl. stay 4 and 1 because KEEP.TXT in kept1/deeper and x/FORCED.TXT
        // are still found.
        QTest::newRow("source folder only; kept folders still searched deep")
            << false << "Quellen: 4 / Excl.: 4 / Incl.: 1" << QStringList{"diff.txt", "forced.txt", "new.txt"}
            << "3" << "0 / 1";
    }

    void run()
    {
        QFETCH(bool, subdirs);
        QFETCH(QString, total);
        QFETCH(QStringList, copies);
        QFETCH(QString, copiedCount);
        QFETCH(QString, errorsSkipped);

        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        ZFileSearchCard card;
        fill(card, target, subdirs);
        const int mark = getLog()->count();
        // The click runs the whole search before it returns, so the checks that follow read the
        // finished state.
        card.progress->startButton->click();
        QVERIFY(!card.isRunning());

        QCOMPARE(filesBelow(target), copies);
        // new.txt holds the top-level file's bytes, so the same-named sub/new.txt did not replace
        // it.
        QCOMPARE(readFile(target + QStringLiteral("/new.txt")), QByteArray("new"));
        // diff.txt holds the source's own 7 bytes.
        QCOMPARE(readFile(target + QStringLiteral("/diff.txt")), QByteArray("1234567"));
        QCOMPARE(card.progress->totalCountEdit->text(), total);
        QCOMPARE(card.progress->successEdit->text(), copiedCount);
        QCOMPARE(card.progress->errorEdit->text(), errorsSkipped);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Dateisuche beendet"));

        // Each file's lines stay together, in the order of the files, and
        // "copied" comes only for a copy that is in place.
        auto processing = [this](const QString &relative) {
            return QStringLiteral("processing file: ") + source + QLatin1Char('/') + relative;
        };
        // Lines follow the files in name order, the files of a folder before its sub-folders;
        // keep.txt has no copied line because it is skipped.
        QStringList expected{QStringLiteral("start search process"),
                             processing(QStringLiteral("diff.txt")),
                             QStringLiteral("file found in exclude list but has different file size"),
                             QStringLiteral("file diff.txt copied to target dir"),
                             processing(QStringLiteral("forced.txt")),
                             QStringLiteral("file found in include list"),
                             QStringLiteral("file forced.txt copied to target dir"),
                             processing(QStringLiteral("keep.txt")),
                             QStringLiteral("file found in exclude list with same file size"),
                             processing(QStringLiteral("new.txt")),
                             QStringLiteral("file new.txt copied to target dir")};
        if (subdirs)
            expected << processing(QStringLiteral("sub/new.txt"))
                     << QStringLiteral("failed to copy file new.txt to target dir")
                     << processing(QStringLiteral("sub/deep/x.txt"))
                     << QStringLiteral("file x.txt copied to target dir");
        expected << QStringLiteral("file search process finished");
        QCOMPARE(logSince(mark), expected);
    }

    // More groups of copies than may be with the workers at once: every copy
    // lands whole, each file's result line follows its own processing line,
    // a skipped file's lines wait their turn, and of two sources of one name
    // in different groups the first keeps the name.
    void manyFiles()
    {
        const QString many = QuorinTest::freshDir(QStringLiteral("many"));
        const QString kept = QuorinTest::freshDir(QStringLiteral("many-kept"));
        // This is maxFiles times one more than maxGroupsCommitting, plus 7 for a last partial
        // group; with dup.dat in folders 0 and 2 there are n + 2 sources.
        const int n = KMCopyBatch::maxFiles * (KMCopyBatch::maxGroupsCommitting + 1) + 7;
        for (int i = 0; i < n; ++i)
            QVERIFY(writeFile(many + QStringLiteral("/%1/f%2.dat").arg(i % 3).arg(i), QByteArray::number(i)));
        for (int folder : {0, 2})
            QVERIFY(writeFile(many + QStringLiteral("/%1/dup.dat").arg(folder), QByteArray::number(folder)));
        // The kept f5.dat holds one byte, as the source f5.dat does, so that source is skipped
        // with the same size.
        QVERIFY(writeFile(kept + QStringLiteral("/f5.dat"), QByteArrayLiteral("x")));
        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        ZFileSearchCard card;
        fill(card, target, true);
        card.importDef->sourceDirEdit->setText(many);
        for (int i = 0; i < ZFileSearchCard::folderFields; ++i) {
            card.excludeDirEdits[i]->setText(i == 0 ? kept : QString());
            card.includeDirEdits[i]->setText(QString());
        }
        const int mark = getLog()->count();
        card.progress->startButton->click();

        // n + 2 sources, less the skipped f5.dat and the second dup.dat, leave n copies; 1 / 1 is
        // that failed dup.dat and the skipped f5.dat.
        QCOMPARE(card.progress->successEdit->text(), QString::number(n));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1 / 1"));
        QCOMPARE(filesBelow(target).size(), n);
        QCOMPARE(readFile(target + QStringLiteral("/f%1.dat").arg(n - 1)), QByteArray::number(n - 1));
        const QStringList lines = logSince(mark);
        // One start line, a processing line and a result line per source, and one end line: 2 * (n
        // + 2) + 2.
        QCOMPARE(lines.size(), 2 * (n + 2) + 2);
        QString firstDup;
        // Odd indexes hold processing lines, each followed by its own result; the first and last
        // lines are left out.
        for (int k = 1; k < lines.size() - 1; k += 2) {
            QVERIFY2(lines.at(k).startsWith(QStringLiteral("processing file: ")), qPrintable(lines.at(k)));
            const QString path = lines.at(k).mid(int(strlen("processing file: ")));
            const QString name = QFileInfo(path).fileName();
            QString expected = QStringLiteral("file %1 copied to target dir").arg(name);
            // The first dup.dat in log order keeps the name, and any later one must fail.
            if (name == QStringLiteral("f5.dat"))
                expected = QStringLiteral("file found in exclude list with same file size");
            else if (name == QStringLiteral("dup.dat") && !firstDup.isEmpty())
                expected = QStringLiteral("failed to copy file dup.dat to target dir");
            else if (name == QStringLiteral("dup.dat"))
                firstDup = path;
            QCOMPARE(lines.at(k + 1), expected);
        }
        // The target's dup.dat has the bytes of the first dup.dat logged, whichever group finished
        // first.
        QCOMPARE(readFile(target + QStringLiteral("/dup.dat")), readFile(firstDup));
        QVERIFY(!QFile::exists(target + QStringLiteral("/f5.dat")));
    }

    // Groups of copies are written side by side, but each names its copies
    // only after the group before it: of two sources of one name the first
    // keeps it, also when a later group is done sooner. The files' lines go
    // out in the order of the list, a skipped file's too when it comes right
    // after a group was handed over.
    void groupsNameAndLogInTheirOrder()
    {
        const QString root = QuorinTest::freshDir(QStringLiteral("ordered"));
        const QString kept = QuorinTest::freshDir(QStringLiteral("ordered-kept"));
        // a: one whole group, its last copy named dup.dat; b: skipped files;
        // c: dup.dat first, then enough copies for the groups that may be
        // with the workers at once.
        for (int i = 1; i < KMCopyBatch::maxFiles; ++i)
            QVERIFY(writeFile(root + QStringLiteral("/a/a%1.dat").arg(i, 3, 10, QLatin1Char('0')), "a"));
        // maxFiles - 1 padded files a001 and up, plus dup.dat, make one whole group; in name order
        // dup.dat follows every aNNN.dat, so it is the group's last copy.
        QVERIFY(writeFile(root + QStringLiteral("/a/dup.dat"), "first"));
        for (int i = 0; i < 20; ++i) {
            // Each b file has a kept twin of the same four bytes, so all 20 are skipped, and their
            // lines must still come out in their place.
            const QString name = QStringLiteral("b%1.dat").arg(i, 2, 10, QLatin1Char('0'));
            QVERIFY(writeFile(root + QStringLiteral("/b/") + name, "kept"));
            QVERIFY(writeFile(kept + QLatin1Char('/') + name, "KEPT"));
        }
        // In name order c/dup.dat comes before every eNNN.dat, so it opens the next group.
        QVERIFY(writeFile(root + QStringLiteral("/c/dup.dat"), "second"));
        // maxGroupsCommitting - 1 further groups fill the rest of the groups that may be at work
        // together.
        for (int i = 0; i < KMCopyBatch::maxFiles * (KMCopyBatch::maxGroupsCommitting - 1); ++i)
            QVERIFY(writeFile(root + QStringLiteral("/c/e%1.dat").arg(i, 3, 10, QLatin1Char('0')), "e"));
        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        // The first group is held back until the second one could have
        // named its dup.dat.
        KMCopyBatch::setBeforeCopy([&](const QString &source) {
            // This runs on a worker before each copy. Only a/dup.dat is held, for up to 2 seconds
            // or until a dup.dat shows in the target, so a later group gets the chance to name its
            // copy first.
            if (!source.endsWith(QStringLiteral("/a/dup.dat")))
                return;
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 2000 && !QFile::exists(target + QStringLiteral("/dup.dat")))
                QThread::msleep(10);
        });
        // The hook is static, so the guard clears it also when a failing check ends the slot
        // early.
        const auto noHook = qScopeGuard([] { KMCopyBatch::setBeforeCopy(nullptr); });
        ZFileSearchCard card;
        fill(card, target, true);
        card.importDef->sourceDirEdit->setText(root);
        for (int i = 0; i < ZFileSearchCard::folderFields; ++i) {
            card.excludeDirEdits[i]->setText(i == 0 ? kept : QString());
            card.includeDirEdits[i]->setText(QString());
        }
        // The sources as the search sees them, with the card's exclude filter and sub-folders,
        // give the order the log lines must follow.
        const QStringList sources =
            fileSearch(root, {}, splitFilterText(card.importDef->excludeFilterEdit->text()), true);
        const int mark = getLog()->count();
        card.progress->startButton->click();

        // dup.dat keeps the first group's bytes, though its copy was held back.
        QCOMPARE(readFile(target + QStringLiteral("/dup.dat")), QByteArray("first"));
        const QStringList lines = logSince(mark);
        QCOMPARE(lines.size(), 2 * sources.size() + 2);
        for (int i = 0; i < sources.size(); ++i) {
            const QString &path = sources.at(i);
            const QString name = QFileInfo(path).fileName();
            QString expected = QStringLiteral("file %1 copied to target dir").arg(name);
            if (path.contains(QStringLiteral("/b/")))
                expected = QStringLiteral("file found in exclude list with same file size");
            else if (path.endsWith(QStringLiteral("/c/dup.dat")))
                expected = QStringLiteral("failed to copy file dup.dat to target dir");
            QCOMPARE(lines.at(2 * i + 1), QStringLiteral("processing file: %1").arg(path));
            QCOMPARE(lines.at(2 * i + 2), expected);
        }
        // One failure, c/dup.dat, and the 20 skipped b files.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1 / 20"));
    }

    void changedSourceIsRefused_data()
    {
        QTest::addColumn<bool>("sameSize");
        QTest::addColumn<bool>("timesSetBack"); // as touch -r does after the rewrite
        QTest::newRow("grown while copied") << false << false;
        QTest::newRow("rewritten with the same size while copied") << true << false;
        QTest::newRow("rewritten with the same size while copied, times set back") << true << true;
    }

    // A source written to while it is copied could give a copy of part old,
    // part new bytes: it is refused, not named, and the run goes on.
    void changedSourceIsRefused()
    {
        QFETCH(bool, sameSize);
        QFETCH(bool, timesSetBack);
        const QString root = QuorinTest::freshDir(QStringLiteral("changing"));
        const QString changing = root + QStringLiteral("/changing.txt");
        // Three files of ten bytes: the hook changes the middle one, and the ones on each side
        // must still be copied.
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("changing.txt"), QStringLiteral("z.txt")})
            QVERIFY(writeFile(root + QLatin1Char('/') + name, "0123456789"));
        struct stat old;
        // The times before the change, for the row that sets them back.
        QVERIFY(::stat(QFile::encodeName(changing).constData(), &old) == 0);
        KMCopyBatch::setBeforeCopy([&](const QString &source) {
            if (source != changing)
                return;
            // On the worker's thread: what went wrong shows in the checks below.
            QFile f(source);
            // The first five bytes are overwritten in place, so the size stays 10 and the content
            // becomes ABCDE56789.
            if (sameSize) {
                f.open(QIODevice::ReadWrite);
                f.write("ABCDE");
                f.flush();
                f.close();
                if (timesSetBack) {
                    // Access and modification times in utimensat's order, both from before the
                    // rewrite, so size and modification time look unchanged.
                    const struct timespec times[2] = {old.st_atim, old.st_mtim};
                    ::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0);
                } else {
                    // A later time than the file had, whatever the clock's steps.
                    f.open(QIODevice::ReadWrite);
                    f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
                }
            } else {
                // Appending makes the file 14 bytes long.
                f.open(QIODevice::Append);
                f.write("more");
            }
        });
        const auto noHook = qScopeGuard([] { KMCopyBatch::setBeforeCopy(nullptr); });
        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        ZFileSearchCard card;
        fill(card, target, true);
        card.importDef->sourceDirEdit->setText(root);
        const int mark = getLog()->count();
        card.progress->startButton->click();

        // Only the two unchanged files are in the target, and nothing under the changed name.
        QCOMPARE(filesBelow(target), (QStringList{"a.txt", "z.txt"}));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        // One failure and nothing skipped.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1 / 0"));
        QVERIFY(logSince(mark).contains(QStringLiteral("failed to copy file changing.txt to target dir")));
        // The content proves the hook really changed the source, so the refusal has this change as
        // its cause.
        QCOMPARE(readFile(changing), sameSize ? QByteArray("ABCDE56789") : QByteArray("0123456789more"));
        if (timesSetBack) {
            struct stat now;
            QVERIFY(::stat(QFile::encodeName(changing).constData(), &now) == 0);
            // The times were truly restored, so this row tests a change that size and modification
            // time cannot show.
            QCOMPARE(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
            QCOMPARE(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
        }
    }

    void settingsKeptForTheNextStart()
    {
        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        {
            // By the end of this block the card's fields must be in the user's native settings,
            // which are read below.
            ZFileSearchCard card;
            fill(card, target, false);
            card.progress->startButton->click();
        }
        // The card's settings lie under the software's manufacturer and name in the user's native
        // store, in group FileSearch.
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
        s.beginGroup(QStringLiteral("FileSearch"));
        // The number in a key is the field's index: excludeDirEdits[2] is ExcludeDir2 and
        // includeDirEdits[1] is IncludeDir1.
        QCOMPARE(s.value(QStringLiteral("ExcludeDir2")).toString(), exclude2);
        QCOMPARE(s.value(QStringLiteral("IncludeDir1")).toString(), include1);
        // A new card reads the same settings back into every field, and the empty middle exclude
        // field stays empty.
        ZFileSearchCard card;
        QCOMPARE(card.importDef->sourceDirEdit->text(), source);
        QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm  *.bak"));
        QVERIFY(!card.importDef->includeSubdirsCheck->isChecked());
        QCOMPARE(card.excludeDirEdits[0]->text(), exclude1);
        QCOMPARE(card.excludeDirEdits[1]->text(), QString());
        QCOMPARE(card.includeDirEdits[1]->text(), include1);
        QCOMPARE(card.targetDirEdit->text(), target);
    }

    void stopAfterFirstFile()
    {
        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        ZFileSearchCard card;
        fill(card, target, true);
        const int mark = getLog()->count();
        // The queued click reaches the start button once the run processes its events, and that
        // second press stops the search; only the first file in name order, diff.txt, reaches the
        // target.
        queueClick(card.progress->startButton);
        card.progress->startButton->click();
        QCOMPARE(filesBelow(target), QStringList{"diff.txt"});
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Dateisuche abgebrochen"));
        QCOMPARE(logSince(mark).last(), QStringLiteral("file search process canceled by user"));
    }

    void badFolderRefusesStart_data()
    {
        QTest::addColumn<int>("field"); // 0 source, 1 exclude, 2 include, 3 target
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString notGiven = "Das Verzeichnis wurde nicht angegeben!\n\nBitte ergänzen Sie Ihre Eingabe!";
        const QString missing = "Das angegebene Verzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!";
        QTest::newRow("no source") << 0 << "" << "Quelle" << notGiven;
        QTest::newRow("missing exclude") << 1 << "nothing/here" << "Exclude" << missing;
        QTest::newRow("missing include") << 2 << "nothing/here" << "Include" << missing;
        QTest::newRow("no target") << 3 << "" << "Ziel" << notGiven;
        // A single space is not taken as no target: it is looked up as a folder and reported as
        // missing.
        QTest::newRow("blank target") << 3 << " " << "Ziel" << missing;
    }

    void badFolderRefusesStart()
    {
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const QString target = QuorinTest::freshDir(QStringLiteral("target"));
        ZFileSearchCard card;
        fill(card, target, true);
        // The index here is the field column of the data rows; exclude and include come from
        // fields 2 and 0, where fill put a folder and left a field empty.
        KMEditAndSelectDir *edits[] = {card.importDef->sourceDirEdit, card.excludeDirEdits[2],
                                       card.includeDirEdits[0], card.targetDirEdit};
        edits[field]->setText(value);
        KMMessageBox::clearShown();
        const int mark = getLog()->count();
        card.progress->startButton->click();
        // Exactly one critical box, no log lines and no files: the check refuses before the search
        // begins.
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Critical);
        QCOMPARE(KMMessageBox::lastShown().title, title);
        QCOMPARE(KMMessageBox::lastShown().text, text);
        QVERIFY(logSince(mark).isEmpty());
        QVERIFY(filesBelow(target).isEmpty());
    }

    void rules_data()
    {
        // Exclude and include folders hold "relative path:size"; the source
        // is decided by name and size.
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QStringList>("included");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("isIncluded");
        QTest::addColumn<int>("excludeResult");
        // a/Img1.DCM (10 bytes) comes before b/img1.dcm (20 bytes), so 10 decides for every
        // spelling of img1.dcm.
        const QStringList ex{"a/Img1.DCM:10", "b/img1.dcm:20", "a/other.txt:5", "c/zero.bin:0"};
        QTest::newRow("unknown name") << ex << QStringList() << "new.dcm" << 10 << false
                                      << int(ZFileSearchRules::NotExcluded);
        QTest::newRow("same size, other case") << ex << QStringList() << "img1.dcm" << 10 << false
                                               << int(ZFileSearchRules::SameSize);
        // IMG1.dcm at 20 bytes matches the second file's size, but the first file's 10 decides, so
        // the result is DifferentSize.
        QTest::newRow("first of a name decides") << ex << QStringList() << "IMG1.dcm" << 20 << false
                                                 << int(ZFileSearchRules::DifferentSize);
        // Zero bytes on both sides still count as the same size.
        QTest::newRow("empty files") << ex << QStringList() << "ZERO.BIN" << 0 << false
                                     << int(ZFileSearchRules::SameSize);
        // a is a folder in the list, not a file name, so it matches nothing.
        QTest::newRow("folder is not part of the name") << ex << QStringList() << "a" << 10 << false
                                                        << int(ZFileSearchRules::NotExcluded);
        // The include match is by name and ignores case; the exclude answer is given on its own,
        // SameSize for other.txt at 5 bytes.
        QTest::newRow("include ignores case") << ex << QStringList{"x/deep/OTHER.TXT:1"} << "other.txt" << 5
                                              << true << int(ZFileSearchRules::SameSize);
        // Ä and ä match in both lists, so case folding covers non-ASCII letters; the include
        // file's size plays no part.
        QTest::newRow("umlauts fold") << QStringList{"a/ÄRZTE.txt:3"} << QStringList{"ärzte.TXT:1"} << "Ärzte.txt"
                                      << 3 << true << int(ZFileSearchRules::SameSize);
    }

    void rules()
    {
        QFETCH(QStringList, excluded);
        QFETCH(QStringList, included);
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, isIncluded);
        QFETCH(int, excludeResult);

        const QString root = QuorinTest::freshDir(QStringLiteral("rules"));
        auto make = [&](const QStringList &specs, const QString &sub) {
            QStringList paths;
            for (const QString &s : specs) {
                // The text before the colon is the path below ex or in, and the number after it is
                // the size; a file of that many x bytes is written there.
                const QString path = root + QLatin1Char('/') + sub + QLatin1Char('/') + s.section(QLatin1Char(':'), 0, 0);
                writeFile(path, QByteArray(s.section(QLatin1Char(':'), 1).toInt(), 'x'));
                paths << path;
            }
            return paths;
        };
        ZFileSearchRules rules;
        // The list keeps the order of the specs, which is what makes the first of a name the one
        // that decides.
        rules.setExcludeFiles(make(excluded, QStringLiteral("ex")));
        rules.setIncludeFiles(make(included, QStringLiteral("in")));
        QCOMPARE(rules.isIncluded(name), isIncluded);
        QCOMPARE(int(rules.compareWithExcluded(name, size)), excludeResult);
    }

    void vanishedExcludeFileCountsAsDifferent()
    {
        const QString root = QuorinTest::freshDir(QStringLiteral("vanished"));
        QVERIFY(writeFile(root + QStringLiteral("/gone.dat"), QByteArray()));
        ZFileSearchRules rules;
        rules.setExcludeFiles({root + QStringLiteral("/gone.dat")});
        // The file is removed only after setExcludeFiles, so the rules had seen it with size 0.
        QVERIFY(QFile::remove(root + QStringLiteral("/gone.dat")));
        // Never skip a source on the word of a file that is not there.
        QCOMPARE(rules.compareWithExcluded(QStringLiteral("gone.dat"), 0), ZFileSearchRules::DifferentSize);
    }
};

QUORIN_TEST_MAIN(TestFileSearchCard)
#include "tst_filesearchcard.moc"
