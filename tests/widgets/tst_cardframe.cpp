/*
 * Tests the card frame's run cycle through TestCard, a small card built from the frame's option,
 * status, error and log boxes. Its runJob checks the source folder, starts the run and clock,
 * walks the files, gives each empty file an error row and counts the rest. Each test sets a source
 * folder and may install fileHook to act in the middle of a file, such as queueing a stop click,
 * closing the window or starting a second card. It then calls startstop and, right after it
 * returns, compares the progress fields, error table, type-0 log lines and recorded message boxes
 * with the expected end state. init clears recorded boxes and stored settings so no test sees
 * another's leftovers.
 */
#include "QuorinTest.h"
#include "quorin.h"

#include "ZCard.h"
#include "ZCardHelpers.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTableWidget>
#include <QTextBlock>
#include <QToolButton>

#include <functional>

// A small card: counts non-empty files as successes, gives every empty file
// an error row.
class TestCard : public ZCard
{
    Q_OBJECT
public:
    // order is handed to beginRun and decides whether saveSettings runs before or after the UI
    // switches into run mode, or not at all (see settingsOrder). rows is used once, to build the
    // error box, and decides whether the error table is emptied at each start.
    explicit TestCard(SettingsOrder order = SaveAfterSwitch, ErrorRows rows = EmptyRowsAtStart)
        : m_order(order)
    {
        setSettingsGroup(QStringLiteral("FrameTest"));
        QWidget *page = createScrollPage();
        auto *grid = new QGridLayout(page);
        optionsBox = new QGroupBox(QStringLiteral("Importoptionen"), page);
        auto *l = new QHBoxLayout(optionsBox);
        importDef = new ZImageImportDefWidget(optionsBox);
        l->addWidget(importDef);
        // Loading here is what lets settingsOrder check persistence: a later TestCard shows the
        // folder and filter saved by an earlier one, and "*.dcm" is the filter a card shows when
        // nothing was saved.
        importDef->loadSettings(*openSettings(), QStringLiteral("ImportDir"), QStringLiteral("*.dcm"));
        grid->addWidget(optionsBox, 0, 0);
        grid->addWidget(createStatusBox(), 1, 0);
        grid->addWidget(createErrorBox(rows), 2, 0);
        grid->addWidget(createLogBox(), 3, 0);
        // Registering optionsBox is what makes the frame disable it during a run;
        // runCountsAndShowsTimes expects it disabled in mid-run and enabled again afterwards.
        setOptionBoxes({optionsBox});
    }

    using ZCard::errorTable;
    using ZCard::estimatedEnd;
    using ZCard::filesDone;
    using ZCard::importDef;
    using ZCard::logView;
    using ZCard::loopStart;
    using ZCard::processEventsWhileWaiting;
    using ZCard::progress;
    using ZCard::remainingSecs;
    using ZCard::startTime;
    using ZCard::updateEstimate;

    // The using declarations above make protected frame members public for the tests. The fields
    // below are test probes: saves and the two WhenSaved flags record each saveSettings call, and
    // successes and errors are the counts of the current run.
    QGroupBox *optionsBox;
    // Called with the 0-based file index at the start of each file's step, after showStep and
    // before the empty check; if unset, the step skips it.
    std::function<void(int)> fileHook;
    int saves = 0;
    bool optionsEnabledWhenSaved = false;
    bool runningWhenSaved = false;
    int successes = 0;
    int errors = 0;

protected:
    void runJob() override
    {
        // With false as the last argument an empty folder field fails too, and the check then
        // shows a critical box titled "Quelle". Returning here, before beginRun, is why a failed
        // check saves nothing, logs nothing and leaves the options enabled.
        if (!checkDirectory(importDef->sourceDirEdit, QStringLiteral("Quelle"), false))
            return;
        // The strings given here are the protocol lines; runCountsAndShowsTimes expects them
        // between "--- Settings Protocol ---" and the dashed line, ahead of "start test process".
        beginRun(m_order, {QStringLiteral("Sourcefolder: ") + importDef->sourceDirEdit->text()});
        startClock();
        const QStringList files = searchSourceFiles();
        // With zero files emptyFileList still expects a full bar (maximum 1, value 1) and a total
        // of "0", so an empty folder ends like a finished run.
        startLoop(files.size(), QStringLiteral("Vorgang wird gestartet"), QStringLiteral("start test process"));
        // Reset for each run: errors is handed to addErrorRow, and errorRowsAcrossRuns expects the
        // error field to read 1 after the second of two runs even when rows are kept.
        successes = errors = 0;
        // The loop writes one "processing file: <path>" line per file in name order, the empty
        // ones included, and after a stop it ends once the current file is done.
        runFileLoop(files, [this](int i, const QString &path) {
            showStep(QStringLiteral("Lese Datei"));
            if (fileHook)
                fileHook(i);
            // A zero-byte file is the only error case. The three line feeds in the details
            // collapse in the table, so runCountsAndShowsTimes expects "Datei ist leer\nZeile
            // 1\nZeile 2".
            if (QFileInfo(path).size() == 0)
                addErrorRow(path, KMCondition(KMCondition::StatusOwnError, QStringLiteral("Datei ist leer"),
                                              QStringLiteral("Zeile 1\n\n\nZeile 2")),
                            errors);
            else
                ++successes;
            setText(progress->successEdit, QString::number(successes));
            // Queued clicks and close calls are handled here, within the file during which they
            // were posted. That is why a stop queued at index 1 leaves exactly 2 files done.
            processEvents();
        });
        // The first pair is used when the run was stopped and the second when it ran through; each
        // English text becomes the last type-0 log line.
        endRun(QStringLiteral("Vorgang abgebrochen"), QStringLiteral("test process canceled by user"),
               QStringLiteral("Vorgang beendet"), QStringLiteral("test process finished"));
    }

    // Records how many times it was called and whether the options box was enabled and a run
    // active at that moment. settingsOrder uses these to tell whether the save came before or
    // after the switch. The folder is then stored under "ImportDir" for the next card to load.
    void saveSettings() override
    {
        ++saves;
        optionsEnabledWhenSaved = optionsBox->isEnabled();
        runningWhenSaved = isRunning();
        importDef->saveSettings(*openSettings(), QStringLiteral("ImportDir"));
    }

private:
    SettingsOrder m_order;
};

namespace {

// A folder of files named 0.txt, 1.txt, ...; the listed ones are empty.
QString makeSource(const QString &name, int count, const QList<int> &empty = {})
{
    // Files 0.txt to count-1.txt get the four bytes "data", and the listed indexes stay at zero
    // bytes. For example, ("three", 3, {1}) gives two successes and one error row for 1.txt.
    const QString dir = QuorinTest::freshDir(name);
    for (int i = 0; i < count; ++i) {
        QFile f(QStringLiteral("%1/%2.txt").arg(dir).arg(i));
        // Opening with WriteOnly creates the file even if nothing is written, which is how the
        // empty files come to exist.
        f.open(QIODevice::WriteOnly);
        if (!empty.contains(i))
            f.write("data");
    }
    return dir;
}

// The log lines of type 0 written since the entry from.
QStringList logSince(int from)
{
    // Only entries of type 0 are kept. from is a log count taken before the action, so lines
    // written by earlier tests are not counted.
    QStringList out;
    for (int i = from; i < getLog()->count(); ++i) {
        if (getLog()->entry(i).type == 0)
            out << getLog()->entry(i).text;
    }
    return out;
}

void clickLater(QAbstractButton *button)
{
    // Queued rather than called directly, so the click lands when the running loop next processes
    // events, still within the current file, instead of inside fileHook.
    QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
}

} // namespace

class TestCardFrame : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
    }

    void init()
    {
        KMMessageBox::clearShown();
        // Clears the whole native user store for this software, so folders saved by settingsOrder
        // cannot prefill cards in later tests.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName()).clear();
    }

    void emptyFileList()
    {
        TestCard card;
        card.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("empty"), 0));
        const int from = getLog()->count();
        card.startstop();

        QVERIFY(!card.isRunning());
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("0"));
        const QStringList lines = logSince(from);
        QVERIFY(lines.contains(QStringLiteral("start test process")));
        QCOMPARE(lines.last(), QStringLiteral("test process finished"));
        QVERIFY(KMMessageBox::shown().isEmpty());
    }

    void runCountsAndShowsTimes()
    {
        TestCard card;
        const QString dir = makeSource(QStringLiteral("three"), 3, {1});
        card.importDef->sourceDirEdit->setText(dir);
        bool switched = false;
        // Evaluated on every file, so the last call decides. It is true only if, in mid-run, the
        // options are disabled and the start button offers to stop.
        card.fileHook = [&](int) {
            switched = !card.optionsBox->isEnabled()
                && card.progress->startButton->toolTip() == QStringLiteral("stoppt den Prozeß");
        };
        const int from = getLog()->count();
        card.startstop();
        // Taken right after the run, so the estimated end can be bounded: no earlier than
        // startTime and no later than one second past this.
        const QDateTime finished = QDateTime::currentDateTime();

        QVERIFY(switched);
        QVERIFY(card.optionsBox->isEnabled());
        QCOMPARE(card.progress->startButton->toolTip(), QStringLiteral("startet den Prozeß"));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.progress->currentNumberEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->progressBar->maximum(), 3);
        QCOMPARE(card.progress->progressBar->value(), 3);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));

        // After the last file nothing remains and the end field shows the end.
        QCOMPARE(card.remainingSecs, 0.0);
        QCOMPARE(card.progress->remainingEdit->text(), QStringLiteral("00:00:00"));
        QVERIFY(card.estimatedEnd.isValid());
        QVERIFY(card.estimatedEnd >= card.startTime && card.estimatedEnd <= finished.addSecs(1));
        QCOMPARE(card.progress->endTimeEdit->text(), dateTimeText(card.estimatedEnd));
        QCOMPARE(card.progress->startTimeEdit->text(), dateTimeText(card.startTime));
        // Three four-byte files are expected to finish within the first second, so both elapsed
        // and remaining show zero.
        QCOMPARE(card.progress->elapsedEdit->text(), QStringLiteral("00:00:00"));

        QCOMPARE(card.errorTable->rowCount(), 1);
        QCOMPARE(card.errorTable->item(0, 0)->text(), dir + QStringLiteral("/1.txt"));
        QCOMPARE(card.errorTable->item(0, 1)->text(), QStringLiteral("Datei ist leer\nZeile 1\nZeile 2"));
        QCOMPARE(card.errorTable->item(0, 1)->toolTip(), card.errorTable->item(0, 1)->text());
        QVERIFY(!(card.errorTable->item(0, 1)->flags() & Qt::ItemIsEditable));
        // Expects the fixed height of 40 for the error row, whatever its number of lines.
        QCOMPARE(card.errorTable->rowHeight(0), 40);

        const QStringList lines = logSince(from);
        // Expected order: the protocol block from beginRun, the start line, one processing line
        // per file (the empty 1.txt included), then the end line.
        const QStringList expected{QStringLiteral("--- Settings Protocol ---"),
                                   QStringLiteral("Sourcefolder: ") + dir,
                                   QStringLiteral("-------------------------"),
                                   QStringLiteral("start test process"),
                                   QStringLiteral("processing file: ") + dir + QStringLiteral("/0.txt"),
                                   QStringLiteral("processing file: ") + dir + QStringLiteral("/1.txt"),
                                   QStringLiteral("processing file: ") + dir + QStringLiteral("/2.txt"),
                                   QStringLiteral("test process finished")};
        QCOMPARE(lines, expected);
    }

    void stopClickEndsAfterCurrentFile()
    {
        TestCard card;
        card.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("five"), 5));
        // -1 marks that the hook never ran. At index 1 it reads the estimate left by file 0, and
        // the test expects the stopped file not to replace it.
        double estimateBeforeStop = -1;
        card.fileHook = [&](int i) {
            if (i == 1) {
                estimateBeforeStop = card.remainingSecs;
                clickLater(card.progress->startButton);
            }
        };
        const int from = getLog()->count();
        card.startstop();

        QVERIFY(!card.isRunning());
        // The click was queued during index 1, so files 0 and 1 finished and no third file began.
        QCOMPARE(card.filesDone(), 2);
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->progressBar->value(), 2);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        // The estimate of the file before the stop stays.
        QCOMPARE(card.remainingSecs, estimateBeforeStop);
        const QStringList lines = logSince(from);
        QCOMPARE(lines.filter(QStringLiteral("processing file:")).size(), 2);
        QCOMPARE(lines.last(), QStringLiteral("test process canceled by user"));
        QVERIFY(!lines.contains(QStringLiteral("test process finished")));
        QVERIFY(KMMessageBox::shown().isEmpty());
    }

    // On a shown card the bar follows the files at drawing pace, but never
    // runs ahead of them, and the end shows the exact counts.
    void shownPanelEndsWithExactCounts()
    {
        TestCard card;
        card.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("many"), 400));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        bool ahead = false;
        // At the start of file i exactly i files are done, so a bar value above i would mean the
        // display ran ahead of the real count.
        card.fileHook = [&](int i) { ahead = ahead || card.progress->progressBar->value() > i; };
        card.startstop();

        QVERIFY(!ahead);
        QCOMPARE(card.progress->progressBar->maximum(), 400);
        QCOMPARE(card.progress->progressBar->value(), 400);
        QCOMPARE(card.progress->currentNumberEdit->text(), QStringLiteral("400"));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("400"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("400"));
        QCOMPARE(card.progress->remainingEdit->text(), QStringLiteral("00:00:00"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
    }

    // A stop on a shown card is still seen within the file it was clicked in,
    // also when it is taken while a peer works on the file, and the bar shows
    // the files done, not a value held back for drawing.
    void shownPanelStopClickEndsAfterCurrentFile_data()
    {
        QTest::addColumn<bool>("whileWaiting");
        QTest::newRow("taken at the file's end") << false;
        QTest::newRow("taken while a peer works") << true;
    }
    void shownPanelStopClickEndsAfterCurrentFile()
    {
        // With whileWaiting set, the hook also handles events through processEventsWhileWaiting,
        // before the click on every file and again right after queueing it at index 250. Either
        // way the expected result is 251 files done, and the bar shows that number too.
        QFETCH(bool, whileWaiting);
        TestCard card;
        card.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("shown-stop"), 400));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        card.fileHook = [&](int i) {
            if (whileWaiting)
                card.processEventsWhileWaiting();
            if (i == 250) {
                clickLater(card.progress->startButton);
                if (whileWaiting)
                    card.processEventsWhileWaiting();
            }
        };
        card.startstop();

        QVERIFY(!card.isRunning());
        QCOMPARE(card.filesDone(), 251);
        QCOMPARE(card.progress->progressBar->value(), 251);
        QCOMPARE(card.progress->currentNumberEdit->text(), QStringLiteral("251"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("251"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
    }

    // Remaining time: the mean time per file so far, times the files left.
    void estimate_data()
    {
        QTest::addColumn<int>("elapsedMs");
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("total");
        QTest::addColumn<double>("remaining");
        // Worked rows: 30 s over 3 files is 10 s per file, times 9 left gives 90. For "two
        // thirds", 2 s over 10 files is 0.2 s, times 5 left gives 1.0. Once done equals total, the
        // result is 0.
        QTest::newRow("first of four") << 10000 << 1 << 4 << 30.0;
        QTest::newRow("half way") << 10000 << 2 << 4 << 10.0;
        QTest::newRow("three of twelve") << 30000 << 3 << 12 << 90.0;
        QTest::newRow("two thirds") << 2000 << 10 << 15 << 1.0;
        QTest::newRow("last file") << 10000 << 4 << 4 << 0.0;
        QTest::newRow("only file") << 5000 << 1 << 1 << 0.0;
    }
    void estimate()
    {
        QFETCH(int, elapsedMs);
        QFETCH(int, done);
        QFETCH(int, total);
        QFETCH(double, remaining);
        TestCard card;
        // Moving loopStart back by elapsedMs gives updateEstimate that much loop time without
        // waiting.
        card.loopStart = QDateTime::currentDateTime().addMSecs(-elapsedMs);
        card.updateEstimate(done, total);
        const QDateTime now = QDateTime::currentDateTime();
        // The few milliseconds the test itself takes count as loop time.
        QVERIFY2(qAbs(card.remainingSecs - remaining) <= 0.2,
                 qPrintable(QString::number(card.remainingSecs)));
        // The end should be now plus the remaining seconds rounded half up, within one second.
        QVERIFY(qAbs(now.addSecs(qint64(remaining + 0.5)).secsTo(card.estimatedEnd)) <= 1);
        card.updateTimes();
        // updateTimes shows the same rounded value, for example 90.0 becomes formatDuration(90).
        QCOMPARE(card.progress->remainingEdit->text(), formatDuration(int(remaining + 0.5)));
    }

    // The refusal box waits for nobody: the running job's counter moves on
    // while the box is still up.
    void secondStartRefusedDuringRun()
    {
        TestCard first, second;
        first.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("first"), 4));
        second.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("second"), 2));
        bool secondRan = true;
        QStringList countsWhileBoxUp;
        first.fileHook = [&](int i) {
            if (i == 0) {
                // Clicked directly, not queued, while the first card is in its first file. The
                // second card is expected neither to run nor to show a step text.
                second.progress->startButton->click();
                secondRan = second.isRunning() || !second.progress->currentStepEdit->text().isEmpty();
            } else if (!KMMessageBox::openBoxes().isEmpty()) {
                // Collected on files 1 to 3 while the warning is still open. The expected "1",
                // "2", "3" shows that the first run keeps counting under the box.
                countsWhileBoxUp << first.progress->successEdit->text();
            }
        };
        first.startstop();

        QVERIFY(!secondRan);
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::openBoxes().size(), 1);
        const KMMessageBox::Shown box = KMMessageBox::openBoxes().first();
        QCOMPARE(box.kind, KMMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("Vorgang läuft"));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(countsWhileBoxUp, (QStringList{"1", "2", "3"}));
        QCOMPARE(second.saves, 0);
        // The first run ended with the box still up, and ended as usual.
        QCOMPARE(first.filesDone(), 4);
        QCOMPARE(first.progress->successEdit->text(), QStringLiteral("4"));
        QCOMPARE(first.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        // No card counts as running once the first run has ended, even with the warning still
        // open.
        QVERIFY(!ZCard::runningCard());
        KMMessageBox::closeOpen();

        // After the box is closed the second card runs normally, and no further box is recorded.
        second.startstop();
        QCOMPARE(second.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QCOMPARE(KMMessageBox::shown().size(), 1);
    }

    void failedCheckChangesNothing()
    {
        TestCard card;
        // An empty folder with emptiness not allowed fails the check in runJob.
        card.importDef->sourceDirEdit->setText(QString());
        const int from = getLog()->count();
        card.startstop();
        QVERIFY(!card.isRunning());
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Quelle"));
        QCOMPARE(card.saves, 0);
        QVERIFY(logSince(from).isEmpty());
        QVERIFY(card.optionsBox->isEnabled());
        // The tooltip still reads "Start", so the button never switched into its stop state.
        QCOMPARE(card.progress->startButton->toolTip(), QStringLiteral("Start"));
    }

    void settingsOrder_data()
    {
        QTest::addColumn<int>("order");
        QTest::addColumn<int>("saves");
        QTest::addColumn<bool>("optionsEnabledWhenSaved");
        QTest::addColumn<bool>("protocolLogged");
        // SaveBeforeSwitch saves once while the options are still enabled and logs no protocol.
        // SaveAfterSwitch saves with the options disabled and logs the protocol. NoSettings never
        // saves. Where a save happens, the run is already active.
        QTest::newRow("save, then switch") << int(ZCard::SaveBeforeSwitch) << 1 << true << false;
        QTest::newRow("switch, then save") << int(ZCard::SaveAfterSwitch) << 1 << false << true;
        QTest::newRow("no settings") << int(ZCard::NoSettings) << 0 << true << false;
    }
    void settingsOrder()
    {
        QFETCH(int, order);
        QFETCH(int, saves);
        QFETCH(bool, optionsEnabledWhenSaved);
        QFETCH(bool, protocolLogged);
        const QString dir = makeSource(QStringLiteral("order"), 1);
        {
            // The inner scope destroys this card before the new one below reads the stored
            // settings.
            TestCard card{ZCard::SettingsOrder(order)};
            card.importDef->sourceDirEdit->setText(dir);
            card.importDef->excludeFilterEdit->setText(QStringLiteral("*.tmp"));
            const int from = getLog()->count();
            card.startstop();
            QCOMPARE(card.saves, saves);
            if (saves) {
                QCOMPARE(card.optionsEnabledWhenSaved, optionsEnabledWhenSaved);
                QVERIFY(card.runningWhenSaved);
            }
            QCOMPARE(logSince(from).contains(QStringLiteral("--- Settings Protocol ---")), protocolLogged);
        }
        TestCard again;
        // The folder and filter come back only if they were saved; otherwise the folder is empty
        // and the filter shows the "*.dcm" default.
        QCOMPARE(again.importDef->sourceDirEdit->text(), saves ? dir : QString());
        QCOMPARE(again.importDef->excludeFilterEdit->text(), saves ? QStringLiteral("*.tmp") : QStringLiteral("*.dcm"));
    }

    void errorRowsAcrossRuns_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("afterTwoRuns");
        QTest::newRow("emptied at each start") << int(ZCard::EmptyRowsAtStart) << 1;
        QTest::newRow("kept across runs") << int(ZCard::KeepRowsAcrossRuns) << 2;
    }
    void errorRowsAcrossRuns()
    {
        QFETCH(int, rows);
        QFETCH(int, afterTwoRuns);
        TestCard card(ZCard::SaveAfterSwitch, ZCard::ErrorRows(rows));
        // Two files with 0.txt empty give one error per run, so two runs give 1 row when the table
        // is emptied at each start and 2 when rows are kept.
        card.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("rows"), 2, {0}));
        card.startstop();
        card.startstop();
        QCOMPARE(card.errorTable->rowCount(), afterTwoRuns);
        // The counter starts at 0 in every run.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
    }

    void doubleClickRevealsRowFile_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("file column") << 0;
        QTest::newRow("description column") << 1;
    }
    void doubleClickRevealsRowFile()
    {
        QFETCH(int, column);
        TestCard card;
        // Files 0 and 2 are empty, so row 1 of the error table belongs to 2.txt.
        const QString dir = makeSource(QStringLiteral("reveal"), 3, {0, 2});
        card.importDef->sourceDirEdit->setText(dir);
        card.resize(900, 800);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        card.startstop();
        QCOMPARE(card.errorTable->rowCount(), 2);

        QStringList revealed;
        // The hook records reveal requests in place of the real action, and it is reset below so
        // later tests are unaffected. The test expects a double click on either column to reveal
        // the row's file exactly once.
        setRevealHook([&revealed](const QString &path) { revealed << path; });
        QTableWidgetItem *item = card.errorTable->item(1, column);
        card.errorTable->scrollToItem(item);
        const QRect cell = card.errorTable->visualItemRect(item);
        // A double click comes after a first click.
        QTest::mouseClick(card.errorTable->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(card.errorTable->viewport(), Qt::LeftButton, {}, cell.center());
        setRevealHook(nullptr);
        QCOMPARE(revealed, QStringList{dir + QStringLiteral("/2.txt")});
    }

    void logPaneFollowsLog()
    {
        TestCard card;
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // The pane shows the lines of type 0 as they are: "hh:mm:ss text".
        auto reference = [] {
            // The final character of the log text is dropped so it can be compared with the pane's
            // plain text.
            QString text = getLog()->logText(0, false, false);
            text.chop(1);
            return text;
        };
        log(0, QStringLiteral("eine Zeile"), LogColorSuccess);
        log(1, QStringLiteral("eine Zeile eines anderen Typs"), LogColorInfo);
        // Markup and ampersand must appear literally, the line break stays inside the entry, and
        // the line takes the failure colour.
        log(0, QStringLiteral("<b>kein Fett</b> & zwei\nZeilen,  zwei Leerzeichen"), LogColorFailure);
        QCOMPARE(card.logView->toPlainText(), reference());
        QVERIFY(!card.logView->toPlainText().contains(QStringLiteral("anderen Typs")));
        const QTextBlock last = card.logView->document()->lastBlock();
        QVERIFY(last.text().contains(QStringLiteral("<b>kein Fett</b> & zwei")));
        QCOMPARE(last.begin().fragment().charFormat().foreground().color(), QColor(KMLog::colourName(LogColorFailure)));

        // A hidden pane leaves the lines for later and catches up when shown.
        card.hide();
        // While the card is hidden, new lines must not reach the pane; the pane catches up on
        // show.
        const QString before = card.logView->toPlainText();
        log(0, QStringLiteral("während verborgen"), LogColorInfo);
        QCOMPARE(card.logView->toPlainText(), before);
        card.show();
        QCOMPARE(card.logView->toPlainText(), reference());

        // During a run the pane takes its lines in groups; the run's end
        // leaves nothing out.
        card.importDef->sourceDirEdit->setText(makeSource(QStringLiteral("pane"), 200));
        card.startstop();
        QCOMPARE(card.logView->toPlainText(), reference());
        // Each line in its own block and colour, however many came at once.
        const int blocks = card.logView->document()->blockCount();
        QTextBlock block = card.logView->document()->lastBlock();
        int k = getLog()->count() - 1;
        // Walks back over up to 100 blocks, skipping log entries of other types. Each entry is one
        // block, with its line breaks turned into QChar::LineSeparator, and each block keeps its
        // entry's colour.
        for (int checked = 0; checked < qMin(blocks, 100); ++checked, block = block.previous(), --k) {
            while (getLog()->entry(k).type != 0)
                --k;
            QCOMPARE(block.text(), KMLog::entryText(getLog()->entry(k)).replace(QLatin1Char('\n'), QChar::LineSeparator));
            QCOMPARE(block.begin().fragment().charFormat().foreground().color(),
                     QColor(KMLog::colourName(getLog()->entry(k).color)));
        }

        // A card made later starts with the whole log.
        TestCard later;
        QCOMPARE(later.logView->toPlainText(), reference());
    }

    void closingWindowWaitsForRun()
    {
        quorin window;
        auto *card = new TestCard;
        window.tabs()->addTab(card, QStringLiteral("Test"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        card->importDef->sourceDirEdit->setText(makeSource(QStringLiteral("closing"), 4));
        // The close is queued during file 0, so it is handled at that file's end. The window is
        // expected to stay visible until startstop returns and to close afterwards, which
        // QTRY_VERIFY waits for.
        card->fileHook = [&](int i) {
            if (i == 0)
                QMetaObject::invokeMethod(&window, "close", Qt::QueuedConnection);
        };
        card->startstop();
        // The close came during the first file: that file was finished, no other began.
        QCOMPARE(card->filesDone(), 1);
        QCOMPARE(card->progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        QVERIFY(window.isVisible());
        QTRY_VERIFY(!window.isVisible());
    }
};

QUORIN_TEST_MAIN(TestCardFrame)
#include "tst_cardframe.moc"
