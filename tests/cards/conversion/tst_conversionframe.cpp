/*
 * Drives a ZConversionCard subclass through its form, its start checks, its runs and its stored
 * settings, and then tests ZConversionOutput's UID, character set and save helpers.
 * TestConversionCard supplies the card's hooks: each check hook records its name in hooksCalled,
 * convertFile fails files whose content starts with "bad" and moves the others, and fileHook lets
 * a test act during a run. makeFolders builds fresh source, target and done folders, point enters
 * them into the card's fields, and each test then calls startstop and reads the progress fields,
 * the error table, log lines, message boxes and the settings store. init clears recorded boxes,
 * queued answers and stored settings, so every test starts from nothing.
 */
#include "QuorinTest.h"
#include "../archive/CardTestSupport.h"
#include "DicomFactory.h"

#include "ZConversionCard.h"
#include "ZConversionOutput.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QSet>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTableWidget>
#include <QTextCodec>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <functional>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <memory>

using namespace CardTest;

// A small conversion card: a file whose content begins with "bad" fails,
// every other one is converted and then moved.
class TestConversionCard : public ZConversionCard
{
    Q_OBJECT
public:
    // Builds the Frame that configures the card: its settings group, whether the import options
    // offer unpacking, whether there is a done folder, the title of the done-folder refusal box
    // and the first log line of every run.
    static Frame frameOf(bool unpack, bool doneFolder)
    {
        Frame f;
        f.settingsGroup = QStringLiteral("ConversionTest");
        f.unpackOptions = unpack;
        f.doneFolder = doneFolder;
        f.doneCheckTitle = QStringLiteral("Dateien verschieben");
        f.startLogLine = QStringLiteral("start test conversion");
        return f;
    }

    // The default card offers no unpacking and has a done folder, the case most tests need.
    explicit TestConversionCard(bool unpack = false, bool doneFolder = true)
        : ZConversionCard(frameOf(unpack, doneFolder), nullptr)
    {
        // The own box is handed to addOwnBox; formAndDefaults expects it between the export
        // options and the status box.
        ownBox = new QGroupBox(QStringLiteral("Eigene Optionen"));
        ownCheck = new QCheckBox(QStringLiteral("eigene Option"), ownBox);
        (new QHBoxLayout(ownBox))->addWidget(ownCheck);
        // Reads back what saveOwnSettings wrote under Own; false on a store that init has cleared.
        ownCheck->setChecked(openSettings()->value(QStringLiteral("Own"), false).toBool());
        addOwnBox(ownBox);
    }

    using ZConversionCard::filesDone;
    using ZConversionCard::runTempDir;
    using ZConversionCard::targetPath;

    QGroupBox *ownBox;
    QCheckBox *ownCheck;
    // Called at the start of every convertFile with the source path; tests use it to watch the
    // card or to click stop during a run.
    std::function<void(const QString &)> fileHook;
    // Returned by checkOwnInputs; false makes the card's own check refuse the start.
    bool ownCheckResult = true;
    // Returned by prepareBeforeClock; false lets a test make the last step before the run fail.
    bool prepareResult = true;
    // Names of the check hooks in the order they ran; startChecks compares it per row.
    QStringList hooksCalled;

protected:
    // Only records and passes; the startChecks rows show it runs before the done folder is
    // checked, since a done-folder refusal still lists it.
    bool checkBeforeDoneFolder() override
    {
        hooksCalled << QStringLiteral("beforeDone");
        return true;
    }
    // Runs after the done-folder check, so a done-folder refusal never reaches it.
    bool checkOwnInputs() override
    {
        hooksCalled << QStringLiteral("own");
        return ownCheckResult;
    }
    void saveOwnSettings(QSettings &s) override { s.setValue(QStringLiteral("Own"), ownCheck->isChecked()); }
    // Runs only after every check passed; the "started" rows list it last.
    bool prepareBeforeClock() override
    {
        hooksCalled << QStringLiteral("prepare");
        return prepareResult;
    }
    // Fails every file whose content starts with "bad", counts every other one as converted and
    // then moves it.
    void convertFile(const QString &source) override
    {
        showStep(QStringLiteral("Lese Datei"));
        if (fileHook)
            fileHook(source);
        // The condition's text becomes the error table's second column and the last argument a log
        // line, as runConvertsMovesAndCounts checks.
        if (readFile(source).startsWith("bad")) {
            failFile(source, KMCondition(KMCondition::StatusOwnError, QStringLiteral("Datei ist schlecht")),
                     QStringLiteral("bad file"));
            return;
        }
        // The count comes before the move, so a file stays counted as converted even when moving
        // it fails, as the done-folder tests expect.
        ++successes;
        moveSourceFile(source);
    }
};

namespace {

struct Folders {
    QString source, target, done;
};

// Source files named by the keys, with their contents.
Folders makeFolders(const QString &name, const QList<QPair<QString, QByteArray>> &files)
{
    // Names may hold a relative path such as sub/4.raw, so sources can sit in sub-folders.
    Folders f;
    f.source = QuorinTest::freshDir(name + QStringLiteral("/source"));
    f.target = QuorinTest::freshDir(name + QStringLiteral("/target"));
    f.done = QuorinTest::freshDir(name + QStringLiteral("/done"));
    for (const auto &file : files)
        writeFile(f.source + QLatin1Char('/') + file.first, file.second);
    return f;
}

// Fills the source, target and done fields and the move check; it needs a card with a done folder,
// since doneDirEdit and moveSourceCheck are null without one.
void point(TestConversionCard &card, const Folders &f, bool move = false)
{
    card.importDef->sourceDirEdit->setText(f.source);
    card.exportDirEdit->setText(f.target);
    card.doneDirEdit->setText(f.done);
    card.moveSourceCheck->setChecked(move);
}

// The tests open this store to check and to clear what the card saved; its keys sit under the
// ConversionTest group.
QSettings settingsStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
}

// The refusal texts, compared exactly with what the shown boxes hold.
const QString sourceMissing = QStringLiteral("Das angegebene Quellverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");
const QString targetMissing = QStringLiteral("Das angegebene Zielverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");
const QString targetNotEmpty = QStringLiteral("Das angegebene Zielverzeichnis ist nicht leer!\n\nWollen Sie die Konvertierung "
                                              "trotzdem in dieses Verzeichnis durchführen?");
const QString folderMissing = QStringLiteral("Das angegebene Verzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");

} // namespace

class TestConversionFrame : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    // Clears the boxes recorded so far and any queued answers, so each test sees only its own, and
    // clears the stored settings so every card starts with defaults.
    void init()
    {
        KMMessageBox::clearShown();
        KMMessageBox::setNextAnswers({});
        settingsStore().clear();
    }

    void formAndDefaults()
    {
        TestConversionCard card;
        QCOMPARE(card.importBox->title(), QStringLiteral("Importoptionen"));
        QCOMPARE(card.exportBox->title(), QStringLiteral("Exportoptionen"));
        QCOMPARE(card.statusBox->title(), QStringLiteral("Prozeßstatus"));
        QCOMPARE(card.errorBox->title(), QStringLiteral("Fehlerprotokoll"));
        // A card without unpacking has no unzip check at all, not a hidden one.
        QVERIFY(!card.importDef->unzipCheck);
        QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm"));
        QCOMPARE(card.importDef->includeFilterEdit->text(), QString());
        QVERIFY(card.importDef->includeSubdirsCheck->isChecked());
        QVERIFY(!card.moveSourceCheck->isChecked());
        QCOMPARE(card.errorTable->columnCount(), 2);

        // The card's own box sits between the export options and the status.
        auto *grid = qobject_cast<QGridLayout *>(card.importBox->parentWidget()->layout());
        QVERIFY(grid);
        // Looks up a widget's grid row through its layout index.
        auto rowOf = [grid](QWidget *w) {
            int row, col, rs, cs;
            grid->getItemPosition(grid->indexOf(w), &row, &col, &rs, &cs);
            return row;
        };
        QVERIFY(rowOf(card.exportBox) < rowOf(card.ownBox));
        QVERIFY(rowOf(card.ownBox) < rowOf(card.statusBox));
        QVERIFY(rowOf(card.statusBox) < rowOf(card.errorBox));
        // The error box's row gets stretch 150, so it takes the extra height.
        QCOMPARE(grid->rowStretch(rowOf(card.errorBox)), 150);

        // Unpacking on and no done folder: the unzip check exists, while the move check and done
        // field are never created.
        TestConversionCard unpacking(true, false);
        QVERIFY(unpacking.importDef->unzipCheck);
        QVERIFY(!unpacking.moveSourceCheck);
        QVERIFY(!unpacking.doneDirEdit);
    }

    // The checks in their order; each refusal names its field and starts nothing.
    void startChecks_data()
    {
        QTest::addColumn<QString>("source");     // "ok", "empty", "missing"
        QTest::addColumn<QString>("target");     // "ok", "empty", "missing", "subfolder", "file"
        QTest::addColumn<bool>("move");
        QTest::addColumn<QString>("done");       // "ok", "empty", "missing"
        QTest::addColumn<bool>("ownOk");
        QTest::addColumn<QString>("title");      // of the refusal; empty: the run starts
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("hooks");  // the card's check hooks that ran

        // A run that starts has called all three hooks, prepare last; a refusal of a folder field
        // calls none or only beforeDone.
        const QStringList none, both{QStringLiteral("beforeDone"), QStringLiteral("own")},
            started = both + QStringList{QStringLiteral("prepare")};
        QTest::newRow("source empty") << "empty" << "ok" << false << "ok" << true << "Importverzeichnis"
                                      << sourceMissing << none;
        // Source and target are both missing, but only the source is reported: it is checked first
        // and the checks stop there.
        QTest::newRow("source missing") << "missing" << "missing" << false << "ok" << true << "Importverzeichnis"
                                        << sourceMissing << none;
        QTest::newRow("target empty") << "ok" << "empty" << false << "ok" << true << "Zielverzeichnis"
                                      << targetMissing << none;
        // Target missing with move on and the done folder missing as well: the target is reported
        // and the done check is never reached.
        QTest::newRow("target missing") << "ok" << "missing" << true << "missing" << true << "Zielverzeichnis"
                                        << targetMissing << none;
        // A target holding only sub-folders counts as empty: no question is asked and the run
        // starts.
        QTest::newRow("only sub-folders in target") << "ok" << "subfolder" << false << "ok" << true << ""
                                                    << "" << started;
        // With move on, a missing done folder is refused after checkBeforeDoneFolder and before
        // checkOwnInputs.
        QTest::newRow("done missing, move on") << "ok" << "ok" << true << "missing" << true << "Dateien verschieben"
                                               << folderMissing << QStringList{QStringLiteral("beforeDone")};
        QTest::newRow("done empty, move on") << "ok" << "ok" << true << "empty" << true << "Dateien verschieben"
                                             << folderMissing << QStringList{QStringLiteral("beforeDone")};
        // With move off, the done field is not checked, so even an empty one lets the run start.
        QTest::newRow("done empty, move off") << "ok" << "ok" << false << "empty" << true << "" << "" << started;
        // The own check refuses: no box from the frame, both check hooks ran, prepare did not.
        QTest::newRow("own check refuses") << "ok" << "ok" << false << "ok" << false << "" << "" << both;
    }

    void startChecks()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, move);
        QFETCH(QString, done);
        QFETCH(bool, ownOk);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QStringList, hooks);

        const Folders f = makeFolders(QStringLiteral("checks"), {{QStringLiteral("a.raw"), "data"}});
        // Turns a row's state into a path: an empty string, a sibling path that does not exist, or
        // the real folder.
        auto folder = [](const QString &state, const QString &ok) {
            if (state == QLatin1String("empty"))
                return QString();
            if (state == QLatin1String("missing"))
                return ok + QStringLiteral("-missing");
            return ok;
        };
        // Nested folders but no file in the target, for the "subfolder" row.
        if (target == QLatin1String("subfolder"))
            QDir().mkpath(f.target + QStringLiteral("/already/there"));
        TestConversionCard card;
        // The window must be shown and active, or the focus check at the end could not pass.
        card.show();
        QVERIFY(QTest::qWaitForWindowActive(&card));
        card.ownCheckResult = ownOk;
        card.importDef->sourceDirEdit->setText(folder(source, f.source));
        card.exportDirEdit->setText(folder(target, f.target));
        card.doneDirEdit->setText(folder(done, f.done));
        card.moveSourceCheck->setChecked(move);
        // The log count before the run, so logSince gives only this run's lines.
        const int from = getLog()->count();
        card.startstop();

        QCOMPARE(card.hooksCalled, hooks);
        // A started run showed no box and logged its start line.
        if (title.isEmpty() && ownOk) {
            QVERIFY(KMMessageBox::shown().isEmpty());
            QVERIFY(logSince(from).contains(QStringLiteral("start test conversion")));
            return;
        }
        // A refusal logs nothing and saves no settings; they are only saved once the checks pass.
        QVERIFY(logSince(from).isEmpty());
        QVERIFY(!settingsStore().contains(QStringLiteral("ConversionTest/ExportDir")));
        if (title.isEmpty())
            return; // the card's own check told the user
        QCOMPARE(KMMessageBox::shown().size(), 1);
        const KMMessageBox::Shown box = KMMessageBox::lastShown();
        QCOMPARE(box.kind, KMMessageBox::Critical);
        QCOMPARE(box.title, title);
        QCOMPARE(box.text, text);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // The field that belongs to the refusal's title, which must get the focus.
        KMEditAndSelect *field = title == QLatin1String("Importverzeichnis") ? card.importDef->sourceDirEdit
            : title == QLatin1String("Zielverzeichnis")                       ? card.exportDirEdit
                                                                              : card.doneDirEdit;
        // QTRY_VERIFY because the focus may only arrive once pending events have run.
        QTRY_VERIFY(field->lineEdit()->hasFocus());
    }

    void targetNotEmptyAsks_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("runs");
        QTest::newRow("No") << int(QMessageBox::No) << false;
        QTest::newRow("Yes") << int(QMessageBox::Yes) << true;
    }

    void targetNotEmptyAsks()
    {
        QFETCH(int, answer);
        QFETCH(bool, runs);
        const Folders f = makeFolders(QStringLiteral("notempty"), {{QStringLiteral("a.raw"), "data"}});
        // The hidden file alone makes the target count as not empty.
        writeFile(f.target + QStringLiteral("/.earlier"), "x"); // a hidden file is a file too
        TestConversionCard card;
        card.show();
        QVERIFY(QTest::qWaitForWindowActive(&card));
        point(card, f);
        // Queues the answer for the next box the card shows.
        KMMessageBox::setNextAnswers({QMessageBox::StandardButton(answer)});
        card.startstop();

        QCOMPARE(KMMessageBox::shown().size(), 1);
        const KMMessageBox::Shown box = KMMessageBox::lastShown();
        QCOMPARE(box.kind, KMMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("Zielverzeichnis"));
        QCOMPARE(box.text, targetNotEmpty);
        // Yes and No with No as the default, so an answer given without thought does not convert
        // into a full folder.
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.defaultButton, QMessageBox::No);
        // Settings are saved only when the user answers Yes and the run goes on.
        QCOMPARE(settingsStore().contains(QStringLiteral("ConversionTest/ExportDir")), runs);
        // The total count of 1 only appears once a run starts; after No it stays empty.
        QCOMPARE(card.progress->totalCountEdit->text(), runs ? QStringLiteral("1") : QString());
        // After No the focus returns to the target field.
        if (!runs)
            QTRY_VERIFY(card.exportDirEdit->lineEdit()->hasFocus());
    }

    void settingsSavedAndRead()
    {
        // No source files, so the run ends at once after the settings were saved.
        const Folders f = makeFolders(QStringLiteral("settings"), {});
        {
            TestConversionCard card;
            point(card, f, true);
            card.importDef->includeFilterEdit->setText(QStringLiteral("*.raw *.img"));
            card.importDef->excludeFilterEdit->setText(QString());
            card.importDef->includeSubdirsCheck->setChecked(false);
            card.ownCheck->setChecked(true);
            card.startstop();
        }
        QSettings s = settingsStore();
        s.beginGroup(QStringLiteral("ConversionTest"));
        QCOMPARE(s.value(QStringLiteral("ImportDir")).toString(), f.source);
        QCOMPARE(s.value(QStringLiteral("ExportDir")).toString(), f.target);
        QCOMPARE(s.value(QStringLiteral("DoneDir")).toString(), f.done);
        QCOMPARE(s.value(QStringLiteral("MoveSourceFiles")).toBool(), true);
        QCOMPARE(s.value(QStringLiteral("Own")).toBool(), true);

        // A new card must fill every field from the saved values, the card's own option included.
        TestConversionCard again;
        QCOMPARE(again.importDef->sourceDirEdit->text(), f.source);
        QCOMPARE(again.importDef->includeFilterEdit->text(), QStringLiteral("*.raw *.img"));
        QCOMPARE(again.importDef->excludeFilterEdit->text(), QString());
        QVERIFY(!again.importDef->includeSubdirsCheck->isChecked());
        QCOMPARE(again.exportDirEdit->text(), f.target);
        QCOMPARE(again.doneDirEdit->text(), f.done);
        QVERIFY(again.moveSourceCheck->isChecked());
        QVERIFY(again.ownCheck->isChecked());
    }

    void runConvertsMovesAndCounts()
    {
        // One good file, one bad file, one .dcm file left out by the default exclude filter, and a
        // good file in a sub-folder.
        const Folders f = makeFolders(QStringLiteral("run"), {{QStringLiteral("1.raw"), "one"},
                                                             {QStringLiteral("2.raw"), "bad two"},
                                                             {QStringLiteral("3.dcm"), "a DICOM file"},
                                                             {QStringLiteral("sub/4.raw"), "four"}});
        TestConversionCard card;
        point(card, f, true);
        bool boxesOff = false;
        // Each call overwrites the flag, so the last file converted decides; all three option
        // boxes must be disabled while a file is converted.
        card.fileHook = [&](const QString &) {
            boxesOff = !card.importBox->isEnabled() && !card.exportBox->isEnabled() && !card.ownBox->isEnabled();
        };
        const int from = getLog()->count();
        card.startstop();

        QVERIFY(boxesOff);
        // After the run all option boxes are enabled again.
        QVERIFY(card.importBox->isEnabled() && card.exportBox->isEnabled() && card.ownBox->isEnabled());
        // With the default filter the .dcm file is no source.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("3"));
        // 2 successes (1.raw, 4.raw) and 1 error (2.raw) out of 3 sources, and the bar at its end
        // value of 3.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QCOMPARE(card.progress->progressBar->value(), 3);
        // Finished sources land flat in the done folder; the failed one stays.
        QCOMPARE(filesBelow(f.done), (QStringList{QStringLiteral("1.raw"), QStringLiteral("4.raw")}));
        QCOMPARE(filesBelow(f.source), (QStringList{QStringLiteral("2.raw"), QStringLiteral("3.dcm")}));
        // The content arrives unchanged in the done folder.
        QCOMPARE(readFile(f.done + QStringLiteral("/4.raw")), QByteArray("four"));
        // One row for the bad file: its full source path and the condition text from failFile.
        QCOMPARE(card.errorTable->rowCount(), 1);
        QCOMPARE(card.errorTable->item(0, 0)->text(), f.source + QStringLiteral("/2.raw"));
        QCOMPARE(card.errorTable->item(0, 1)->text(), QStringLiteral("Datei ist schlecht"));

        // The log starts with the frame's start line, holds one "bad file" line and one
        // "processing file:" line per source, ends with the finish line and holds no "failed"
        // line.
        const QStringList lines = logSince(from);
        QCOMPARE(lines.first(), QStringLiteral("start test conversion"));
        QCOMPARE(lines.count(QStringLiteral("bad file")), 1);
        QCOMPARE(lines.filter(QStringLiteral("processing file: ")).size(), 3);
        QCOMPARE(lines.last(), QStringLiteral("tag edit process finished"));
        QVERIFY(lines.filter(QStringLiteral("failed")).isEmpty());
    }

    // A file of that name in the done folder is never replaced: the source
    // stays, the file still counts as converted, and its row says that it
    // was not moved (a later run would convert it again).
    void doneFolderCollisionKeepsBoth()
    {
        // Both sources are named x.raw, and the done folder is flat, so both collide with the file
        // already there.
        const Folders f = makeFolders(QStringLiteral("collision"), {{QStringLiteral("a/x.raw"), "new x"},
                                                                   {QStringLiteral("b/x.raw"), "second x"}});
        writeFile(f.done + QStringLiteral("/x.raw"), "older x");
        TestConversionCard card;
        point(card, f, true);
        const int from = getLog()->count();
        card.startstop();

        QCOMPARE(readFile(f.done + QStringLiteral("/x.raw")), QByteArray("older x"));
        QCOMPARE(filesBelow(f.source), (QStringList{QStringLiteral("a/x.raw"), QStringLiteral("b/x.raw")}));
        QCOMPARE(filesBelow(f.done), QStringList{QStringLiteral("x.raw")});
        // Both files count as converted and both also count as errors, one row each, since neither
        // could be moved.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.errorTable->rowCount(), 2);
        QCOMPARE(card.errorTable->item(0, 0)->text(), f.source + QStringLiteral("/a/x.raw"));
        // The row names the done folder and the reason, and says the file is still in the source
        // folder.
        QCOMPARE(card.errorTable->item(0, 1)->text(),
                 QStringLiteral("Die Datei wurde konvertiert, konnte aber nicht in das Verzeichnis für erledigte "
                                "Dateien %1 verschoben werden (file exists); sie liegt noch im Quellverzeichnis.")
                     .arg(f.done));
        // Each failed move logs its source and its flat target path.
        const QStringList failed = logSince(from).filter(QStringLiteral("failed to copy file"));
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed.first(), QStringLiteral("failed to copy file (source: %1, target: %2)")
                                     .arg(f.source + QStringLiteral("/a/x.raw"), f.done + QStringLiteral("/x.raw")));
    }

    // A done folder that takes no file (full, or not writable): every source
    // that stays gets its row with the reason, while the conversions count.
    void doneFolderRefusingFilesGivesRows()
    {
        const Folders f = makeFolders(QStringLiteral("donefull"), {{QStringLiteral("1.raw"), "one"},
                                                                  {QStringLiteral("2.raw"), "two"},
                                                                  {QStringLiteral("3.raw"), "bad three"}});
        TestConversionCard card;
        point(card, f, true);
        // A read-only done folder (mode 0555) takes no new file, while copying from the source
        // still works.
        QVERIFY(::chmod(QFile::encodeName(f.done).constData(), 0555) == 0);
        {
            // Where folder modes are not enforced the test cannot fail a move, so it restores the
            // mode and skips.
            QuorinTest::PermissionsEnforced enforced;
            if (!enforced.active()) {
                ::chmod(QFile::encodeName(f.done).constData(), 0755);
                QSKIP("folder permissions cannot be enforced here");
            }
            card.startstop();
        }
        ::chmod(QFile::encodeName(f.done).constData(), 0755);
        // 2 conversions; 3 errors: the two files that could not be moved plus the bad one.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("3"));
        QCOMPARE(filesBelow(f.source), (QStringList{"1.raw", "2.raw", "3.raw"}));
        QCOMPARE(filesBelow(f.done), QStringList());
        QCOMPARE(card.errorTable->rowCount(), 3);
        // Sources run in name order, so rows 0 and 1 are the two good files; each names the done
        // folder and the system text for EACCES.
        for (int row : {0, 1}) {
            const QString text = card.errorTable->item(row, 1)->text();
            QVERIFY2(text.contains(f.done) && text.contains(QString::fromLocal8Bit(strerror(EACCES))),
                     qPrintable(text));
        }
        QCOMPARE(card.errorTable->item(2, 1)->text(), QStringLiteral("Datei ist schlecht"));
    }

    // The copy is in the done folder but the original cannot be removed (its
    // folder takes no change): the source is there twice now, and its row
    // says so, while the conversion counts.
    void originalKeptAfterCopyGivesRow()
    {
        // Both files sit in a sub-folder so that folder alone can be made read-only.
        const Folders f = makeFolders(QStringLiteral("sourcekept"), {{QStringLiteral("in/1.raw"), "one"},
                                                                    {QStringLiteral("in/2.raw"), "bad two"}});
        const QByteArray folder = QFile::encodeName(f.source + QStringLiteral("/in"));
        TestConversionCard card;
        point(card, f, true);
        // A read-only source folder (mode 0555) lets the copy into the done folder succeed but
        // blocks removing the original.
        QVERIFY(::chmod(folder.constData(), 0555) == 0);
        const int from = getLog()->count();
        {
            QuorinTest::PermissionsEnforced enforced;
            if (!enforced.active()) {
                ::chmod(folder.constData(), 0755);
                QSKIP("folder permissions cannot be enforced here");
            }
            card.startstop();
        }
        ::chmod(folder.constData(), 0755);
        const QString source = f.source + QStringLiteral("/in/1.raw");
        QCOMPARE(filesBelow(f.source), (QStringList{"in/1.raw", "in/2.raw"}));
        // The copy reached the done folder with its content.
        QCOMPARE(filesBelow(f.done), QStringList{"1.raw"});
        QCOMPARE(readFile(f.done + QStringLiteral("/1.raw")), QByteArray("one"));
        // 1 conversion; 2 errors: the original that could not be removed and the bad file.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.errorTable->rowCount(), 2);
        QCOMPARE(card.errorTable->item(0, 0)->text(), source);
        QCOMPARE(card.errorTable->item(0, 1)->text(),
                 QStringLiteral("Die Datei wurde konvertiert und in das Verzeichnis für erledigte Dateien %1 "
                                "kopiert, konnte aber nicht aus dem Quellverzeichnis entfernt werden (%2).")
                     .arg(f.done, QString::fromLocal8Bit(strerror(EACCES))));
        QCOMPARE(card.errorTable->item(1, 1)->text(), QStringLiteral("Datei ist schlecht"));
        const QStringList lines = logSince(from);
        // The log names the original that could not be removed, and no copy failed.
        QVERIFY(lines.contains(QStringLiteral("failed to remove original file: ") + source));
        QVERIFY(lines.filter(QStringLiteral("failed to copy file")).isEmpty());
    }

    void stopFinishesFileAndItsMove()
    {
        const Folders f = makeFolders(QStringLiteral("stop"), {{QStringLiteral("1.raw"), "one"},
                                                              {QStringLiteral("2.raw"), "two"},
                                                              {QStringLiteral("3.raw"), "three"}});
        TestConversionCard card;
        point(card, f, true);
        // While the first file is converted, a click on the start button, which stops a running
        // card, is queued; the card only handles it after that file.
        card.fileHook = [&](const QString &path) {
            if (path.endsWith(QLatin1String("1.raw")))
                queueClick(card.progress->startButton);
        };
        const int from = getLog()->count();
        card.startstop();

        // The run stopped after the first file, which was still moved, and no later file was
        // touched.
        QVERIFY(!card.isRunning());
        QCOMPARE(card.filesDone(), 1);
        QCOMPARE(filesBelow(f.done), QStringList{QStringLiteral("1.raw")});
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        QCOMPARE(logSince(from).last(), QStringLiteral("tag edit process canceled by user"));
    }

    void emptyListRunsThrough()
    {
        // The only file is left out by the default exclude filter, so the list is empty.
        const Folders f = makeFolders(QStringLiteral("empty"), {{QStringLiteral("only.dcm"), "excluded"}});
        TestConversionCard card;
        point(card, f);
        const int from = getLog()->count();
        card.startstop();

        // Only the start and finish lines are logged, since no file is processed.
        QCOMPARE(logSince(from), (QStringList{QStringLiteral("start test conversion"),
                                              QStringLiteral("tag edit process finished")}));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("0"));
        // The bar is set to 1 of 1; a range of 0 to 0 would make QProgressBar show a busy
        // indicator instead of a finished one.
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
        // With no file, success and error fields stay empty rather than showing 0.
        QCOMPARE(card.progress->successEdit->text(), QString());
        QCOMPARE(card.progress->errorEdit->text(), QString());
    }

    void errorRowsKeptAcrossRuns()
    {
        const Folders f = makeFolders(QStringLiteral("rows"), {{QStringLiteral("a.raw"), "bad a"},
                                                              {QStringLiteral("b.raw"), "bad b"}});
        TestConversionCard card;
        point(card, f);
        card.startstop();
        // Two bad files give two rows in the first run.
        QCOMPARE(card.errorTable->rowCount(), 2);
        QFile::remove(f.source + QStringLiteral("/a.raw"));
        // The second run converts only b.raw; its row is appended to the earlier two, while the
        // error count starts again at 1.
        card.startstop();
        QCOMPARE(card.errorTable->rowCount(), 3);
        QCOMPARE(card.errorTable->item(2, 0)->text(), f.source + QStringLiteral("/b.raw"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
    }

    void failedPreparationLeavesCardIdle()
    {
        const Folders f = makeFolders(QStringLiteral("prepare"), {{QStringLiteral("a.raw"), "a"}});
        TestConversionCard card;
        point(card, f, true);
        // prepareBeforeClock now fails, after all checks have passed.
        card.prepareResult = false;
        const int from = getLog()->count();
        card.startstop();
        // The card is left idle: not running, not the running card, boxes enabled and the button
        // showing its start tooltip again.
        QVERIFY(!card.isRunning());
        QVERIFY(!ZCard::runningCard());
        QVERIFY(card.importBox->isEnabled() && card.ownBox->isEnabled());
        QCOMPARE(card.progress->startButton->toolTip(), QStringLiteral("startet den Prozeß"));
        // Nothing was logged and the source file is untouched.
        QVERIFY(logSince(from).isEmpty());
        QVERIFY(QFile::exists(f.source + QStringLiteral("/a.raw")));
        // The settings were saved: the checks had passed.
        QVERIFY(settingsStore().contains(QStringLiteral("ConversionTest/ExportDir")));
    }

    void unpackingFetchesTempFolder()
    {
        const Folders f = makeFolders(QStringLiteral("unpack"), {});
        // Unpacking on and no done folder, so point, which needs a done field, is not used.
        TestConversionCard card(true, false);
        card.importDef->sourceDirEdit->setText(f.source);
        card.exportDirEdit->setText(f.target);
        card.startstop();
        // With the unzip check off, the run takes no temp folder.
        QCOMPARE(card.runTempDir(), QString());
        card.importDef->unzipCheck->setChecked(true);
        card.startstop();
        // With it on, the run uses the import definition's temp folder, which must exist.
        QCOMPARE(card.runTempDir(), card.importDef->tempDir());
        QVERIFY(QFileInfo(card.runTempDir()).isDir());
        // Neither run showed a box: the target holds no file and the folders lie apart from Temp.
        QVERIFY(KMMessageBox::shown().isEmpty());
    }

    // With unpacking on, Temp is emptied for every source: no folder of the
    // run may be it, hold it or lie in it, or its files would be lost there.
    void foldersApartFromTemp_data()
    {
        QTest::addColumn<QString>("field");  // "source", "target", "done"
        QTest::addColumn<QString>("where");  // "temp", "inside", "holds", "link", "apart"
        QTest::addColumn<bool>("unpack");
        QTest::addColumn<bool>("move");
        QTest::addColumn<QString>("title");  // empty: the run starts
        QTest::addColumn<QString>("name");
        // Rows with a title are refused; title names the box and name the folder as the message
        // calls it.
        QTest::newRow("source is Temp") << "source" << "temp" << true << false << "Importverzeichnis"
                                        << "Quellverzeichnis";
        QTest::newRow("source inside Temp") << "source" << "inside" << true << false << "Importverzeichnis"
                                            << "Quellverzeichnis";
        QTest::newRow("source holds Temp") << "source" << "holds" << true << false << "Importverzeichnis"
                                           << "Quellverzeichnis";
        QTest::newRow("target is Temp") << "target" << "temp" << true << false << "Zielverzeichnis"
                                        << "Zielverzeichnis";
        // A symbolic link that points into Temp must be refused like the folder it points to.
        QTest::newRow("target, a link into Temp") << "target" << "link" << true << false << "Zielverzeichnis"
                                                  << "Zielverzeichnis";
        QTest::newRow("done is Temp") << "done" << "temp" << true << true << "Dateien verschieben"
                                      << "Verzeichnis für erledigte Dateien";
        // With move off the done folder is not used, so lying inside Temp does not stop the run.
        QTest::newRow("done inside Temp, move off") << "done" << "inside" << true << false << "" << "";
        // Without unpacking Temp is never emptied, so a source inside it is allowed.
        QTest::newRow("source inside Temp, no unpacking") << "source" << "inside" << false << false << "" << "";
        // "apart" gives no folder, so every field keeps its own fresh folder.
        QTest::newRow("all apart") << "source" << "apart" << true << true << "" << "";
    }

    void foldersApartFromTemp()
    {
        QFETCH(QString, field);
        QFETCH(QString, where);
        QFETCH(bool, unpack);
        QFETCH(bool, move);
        QFETCH(QString, title);
        QFETCH(QString, name);

        const Folders f = makeFolders(QStringLiteral("apart"), {});
        // Unpacking offered and a done folder present, so all three fields can be tested.
        TestConversionCard card(true, true);
        // The cleaned path is what the refusal text must show.
        const QString temp = QDir::cleanPath(card.importDef->tempDir());
        QVERIFY(!temp.isEmpty());
        // A folder with a file inside Temp: if the file were gone afterwards, Temp would have been
        // emptied.
        const QString inside = temp + QStringLiteral("/apart-test");
        QVERIFY(QDir().mkpath(inside));
        QVERIFY(writeFile(inside + QStringLiteral("/a.raw"), "in Temp"));
        // The link lies in the work directory and points into Temp.
        const QString link = QuorinTest::workDir() + QStringLiteral("/apart/to-temp");
        // Removes a link left by an earlier row, or creating it would fail.
        QFile::remove(link);
        QVERIFY(QFile::link(inside, link));
        // "holds" is Temp's parent folder, which contains Temp.
        const QString folder = where == QLatin1String("temp") ? temp
            : where == QLatin1String("inside")                ? inside
            : where == QLatin1String("holds")                 ? QFileInfo(temp).absolutePath()
            : where == QLatin1String("link")                  ? link
                                                              : QString();
        Folders used = f;
        // Only the field named by the row gets the folder near Temp.
        if (!folder.isEmpty())
            (field == QLatin1String("source") ? used.source : field == QLatin1String("target") ? used.target : used.done) =
                folder;
        point(card, used, move);
        card.importDef->unzipCheck->setChecked(unpack);
        // The file in Temp matches this filter, so it would become a source if the run started.
        card.importDef->includeFilterEdit->setText(QStringLiteral("*.raw"));
        // Temp may hold files: the not-empty question is answered Yes.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int from = getLog()->count();
        card.startstop();

        const bool started = logSince(from).contains(QStringLiteral("start test conversion"));
        // Unless a run started, the file in Temp must still be there: a refusal comes before Temp
        // is touched.
        QVERIFY(QFile::exists(inside + QStringLiteral("/a.raw")) || started);
        // Cleaned up before the checks below, which may return early.
        QDir(inside).removeRecursively();
        QFile::remove(link);
        if (title.isEmpty()) {
            QVERIFY(started);
            return;
        }
        QVERIFY(!started);
        // The refusal saves no settings, like the other start refusals.
        QVERIFY(!settingsStore().contains(QStringLiteral("ConversionTest/ExportDir")));
        const KMMessageBox::Shown box = KMMessageBox::lastShown();
        QCOMPARE(box.kind, KMMessageBox::Critical);
        QCOMPARE(box.title, title);
        // The text names the folder and the temp path and says Temp is emptied after every file.
        QCOMPARE(box.text, QStringLiteral("Das %1 darf weder das Temp-Verzeichnis (%2) sein noch es enthalten oder "
                                          "darin liegen, wenn Archive entpackt werden: das Temp-Verzeichnis wird "
                                          "nach jeder Datei geleert.\n\nBitte prüfen Sie Ihre Eingabe!")
                               .arg(name, temp));
    }

    // --- output conventions -----------------------------------------------------

    void newUidsUnderSiteRoots()
    {
        using namespace ZConversionOutput;
        // The expected root of each UID kind.
        const QList<QPair<UidKind, QString>> roots{{StudyUid, QStringLiteral("1.2.276.0.7230010.3.1.2.")},
                                                   {SeriesUid, QStringLiteral("1.2.276.0.7230010.3.1.3.")},
                                                   {SopInstanceUid, QStringLiteral("1.2.276.0.7230010.3.1.4.")}};
        QSet<QString> seen;
        for (const auto &r : roots) {
            // 50 UIDs of each kind, each under its root and no longer than the 64 characters a
            // DICOM UI value may hold.
            for (int i = 0; i < 50; ++i) {
                const QString uid = newUid(r.first);
                QVERIFY2(uid.startsWith(r.second), qPrintable(uid));
                QVERIFY(uid.size() <= 64);
                seen.insert(uid);
            }
        }
        // All 150 UIDs, across the three kinds, must differ.
        QCOMPARE(seen.size(), 150);
    }

    void characterSetOfNewDataset_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("term");
        QTest::newRow("Latin-1") << QStringLiteral("Müller^Jörg") << QStringLiteral("ISO_IR 100");
        QTest::newRow("beyond Latin-1") << QStringLiteral("Wałęsa^Łukasz") << QStringLiteral("ISO_IR 192");
    }

    void characterSetOfNewDataset()
    {
        QFETCH(QString, name);
        QFETCH(QString, term);
        DcmDataset ds;
        // Another character set is put first, so putCharacterSet must replace it rather than keep
        // it.
        ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 144");
        // The codec is chosen from the text the data set will hold.
        QTextCodec *codec = possibleTextCodecForDicom({name});
        ZConversionOutput::putCharacterSet(&ds, codec);
        QVERIFY(ZConversionOutput::putText(&ds, DCM_PatientName, name, codec).good());
        OFString value;
        ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, value);
        // The defined term written must match what the name needs.
        QCOMPARE(QString::fromLatin1(value.c_str()), term);
        // Read back with the codec the data set now names, the name must be unchanged.
        QCOMPARE(stringFromTag(&ds, codecFromDataset(&ds), DCM_PatientName), name);
    }

    void saveIsCompleteAndNeverReplaces()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("save"));
        std::unique_ptr<DcmDataset> ds(DicomFactory::monochromeDataset());
        const QString target = dir + QStringLiteral("/new.dcm");
        // A new file in an existing folder is written.
        QVERIFY(ZConversionOutput::saveFile(ds.get(), target).good());
        // The data set is still the caller's and whole.
        QVERIFY(ds->tagExists(DCM_PixelData));
        // The file holds the transfer syntax and the data set's own patient ID.
        QCOMPARE(DicomFactory::value(target, DCM_TransferSyntaxUID), QStringLiteral("1.2.840.10008.1.2.1"));
        QCOMPARE(DicomFactory::value(target, DCM_PatientID), QStringLiteral("QT-PATIENT"));

        // A file of that name already exists and belongs to someone else.
        writeFile(dir + QStringLiteral("/taken.dcm"), "someone else's file");
        const KMCondition again = ZConversionOutput::saveFile(ds.get(), dir + QStringLiteral("/taken.dcm"));
        // Saving onto it fails with a message that it already exists, and its content stays as it
        // was.
        QVERIFY(again.bad());
        QVERIFY(again.text().contains(QStringLiteral("existiert bereits")));
        QCOMPARE(readFile(dir + QStringLiteral("/taken.dcm")), QByteArray("someone else's file"));

        // A folder that does not exist also fails the save.
        QVERIFY(ZConversionOutput::saveFile(ds.get(), dir + QStringLiteral("/no/such/folder/x.dcm")).bad());
        // Nothing half-written stays behind.
        QCOMPARE(filesBelow(dir), (QStringList{QStringLiteral("new.dcm"), QStringLiteral("taken.dcm")}));
    }
};

QUORIN_TEST_MAIN(TestConversionFrame)
#include "tst_conversionframe.moc"
