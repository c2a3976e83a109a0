#include "ZCard.h"

#include <QElapsedTimer>
#include <QPointer>

#include <utility>

#include "ZCardHelpers.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMComfortItemView.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTableWidget>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

namespace {
// Every event is delivered at once (a stop click is seen before the next
// file begins), but the form is redrawn at most 25 times a second: painting
// after each step of a file would cost more than the file itself. A held-back
// repaint is asked for again once the interval has passed.
class RepaintThrottle : public QObject
{
public:
    static RepaintThrottle &instance()
    {
        static RepaintThrottle t;
        return t;
    }

    void beforeEvents()
    {
        if (!m_installed) {
            qApp->installEventFilter(this);
            m_installed = true;
        }
        if (!m_held.isEmpty() && due()) {
            release();
            m_sincePaint.start();
            m_passing = true;
        }
    }
    void afterEvents() { m_passing = false; }
    // The window may be drawn now.
    bool due() const { return !m_sincePaint.isValid() || m_sincePaint.elapsed() >= 40; }
    // At the end of a run nothing stays held back.
    void release()
    {
        const auto held = m_held;
        m_held.clear();
        for (const QPointer<QObject> &w : held) {
            if (w)
                QCoreApplication::postEvent(w, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
        }
    }

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() != QEvent::UpdateRequest || !o->isWidgetType() || !ZCard::runningCard())
            return false;
        if (m_passing || due()) {
            m_sincePaint.start();
            m_passing = true;
            return false;
        }
        if (!m_held.contains(o))
            m_held.append(o);
        return true;
    }

private:
    bool m_installed = false;
    bool m_passing = false;
    QElapsedTimer m_sincePaint;
    QList<QPointer<QObject>> m_held;
};
} // namespace


namespace {
ZCard *s_runningCard = nullptr;
// Events are processed at most this often during a run, but always at the end of a file.
constexpr int EventIntervalMs = 10;
QElapsedTimer s_sinceEvents;
// The cards with a log pane, so that the end of a run brings every pane up to date.
QList<ZCard *> s_logPaneCards;
// During a run a pane takes its new lines at most this often, all at once.
constexpr int LogPaneIntervalMs = 100;
}

ZCard::ZCard(QWidget *parent) : QWidget(parent), KMObserver(false, {KMLog::MessageNewLine}) {}

ZCard::~ZCard()
{
    s_logPaneCards.removeAll(this);
    getLog()->detachObserver(this);
    if (s_runningCard == this)
        s_runningCard = nullptr;
}

ZCard *ZCard::runningCard()
{
    return s_runningCard;
}

void ZCard::startstop()
{
    if (running) {
        stopRequested = true;
        return;
    }
    // Runs share the single-files store and the Temp folder: a run nested in
    // another card's event processing could take files from under it. The
    // refusal waits for no answer: a modal box here would hold the running
    // job's loop until someone presses Ok.
    if (s_runningCard) {
        KMMessageBox::open(KMMessageBox::Warning, this, tr("Vorgang läuft"),
                           tr("Auf einer anderen Karte läuft bereits ein Vorgang.\n\nBitte warten Sie, bis "
                              "dieser beendet ist, oder brechen Sie ihn ab, bevor Sie hier einen neuen "
                              "starten."));
        return;
    }
    runJob();
    if (running) {
        // Every way out of a run leaves the card usable.
        qWarning("ZCard: a run ended without restoring the card");
        stopClock();
        switchToIdle();
        leaveRunning();
    }
}

// --- form --------------------------------------------------------------------

QWidget *ZCard::createScrollPage()
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *page = new QWidget(scroll);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    return page;
}

QGroupBox *ZCard::createStatusBox(bool detailed)
{
    auto *box = new QGroupBox(tr("Prozeßstatus"), this);
    progress = new ZProgressWidget(box, detailed);
    connect(progress->startButton, &QToolButton::clicked, this, &ZCard::startstop);
    ZRunFields f;
    f.currentFile = progress->currentFileEdit;
    f.currentNumber = progress->currentNumberEdit;
    f.totalCount = progress->totalCountEdit;
    f.errorCount = progress->errorEdit;
    f.startTime = progress->startTimeEdit;
    f.endTime = progress->endTimeEdit;
    f.elapsed = progress->elapsedEdit;
    f.remaining = progress->remainingEdit;
    f.currentStep = progress->currentStepEdit;
    f.progressBar = progress->progressBar;
    f.startButton = progress->startButton;
    m_fields = f;
    return box;
}

void ZCard::setRunFields(const ZRunFields &fields)
{
    m_fields = fields;
}

QGroupBox *ZCard::createErrorBox(ErrorRows rows)
{
    m_errorRows = rows;
    auto *box = new QGroupBox(tr("Fehlerprotokoll"), this);
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(2);

    errorTable = new QTableWidget(0, 2, box);
    errorTable->setHorizontalHeaderLabels({tr("Dateiname"), tr("Fehlerbeschreibung")});
    errorTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    errorTable->setSelectionMode(QAbstractItemView::SingleSelection);
    errorTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    errorTable->setMinimumHeight(160);
    // Every row is 40 high from the start, so a new row costs no resize.
    errorTable->verticalHeader()->setDefaultSectionSize(40);
    errorView = new KMComfortItemView(errorTable, 1, false, QByteArray(), box);
    // Paths are long; the columns are not fitted to each new row.
    errorTable->horizontalHeader()->resizeSection(0, 380);
    grid->addWidget(errorView, 0, 0);

    auto *hint = new QLabel(tr("Doppelklick auf einen Eintrag in der Tabelle, um diese Datei im Explorer anzuzeigen."),
                            box);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    grid->addWidget(hint, 1, 0);

    connect(errorTable, &QTableWidget::cellDoubleClicked, this, &ZCard::onCellDoubleClicked);
    return box;
}

QGroupBox *ZCard::createLogBox()
{
    auto *box = new QGroupBox(tr("Log"), this);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(2);
    // A plain-text pane lays out only the lines in view: a new line costs
    // the same at the end of a long run as at its start.
    logView = new QPlainTextEdit(box);
    logView->setReadOnly(true);
    logView->setMinimumHeight(250);
    // A pane of several hundred thousand lines must not keep an undo history.
    logView->document()->setUndoRedoEnabled(false);
    layout->addWidget(logView);
    m_logTimer = new QTimer(this);
    m_logTimer->setSingleShot(true);
    connect(m_logTimer, &QTimer::timeout, this, [this] {
        if (isVisible())
            catchUpLog();
    });
    m_logShown = 0;
    catchUpLog();
    s_logPaneCards.append(this);
    getLog()->attachObserver(this);
    return box;
}

KMDicomConnection *ZCard::installTestedTarget(ZDicomConnectionWidget *panel)
{
    KMDicomConnection *target = panel->createConnection();
    const KMCondition echo = target->testConnection();
    if (echo.bad()) {
        echo.showMessage(QString(), nullptr);
        delete target;
        return nullptr;
    }
    KMCfgGroupDicom *dicom = getConfigGroup<KMCfgGroupDicom>();
    dicom->connections.clear();
    dicom->connections.append(target);
    getConfig()->saveAll(true, true);
    return target;
}

std::unique_ptr<QSettings> ZCard::openSettings() const
{
    auto s = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(),
                                         softwareName());
    if (!m_settingsGroup.isEmpty())
        s->beginGroup(m_settingsGroup);
    return s;
}

// --- log pane ------------------------------------------------------------------

void ZCard::observerMessage(KMObserverSubject *, const KMObserverParms &parms)
{
    if (parms.message() != KMLog::MessageNewLine || !logView || !isVisible() || parms.value().toInt() != 0)
        return;
    // A run writes lines faster than a pane can lay them out: while one goes,
    // the pane takes what came a few times a second, and the end of the run
    // brings it up to date.
    if (s_runningCard && m_sinceLogShown.isValid() && m_sinceLogShown.elapsed() < LogPaneIntervalMs) {
        if (!m_logTimer->isActive())
            m_logTimer->start(int(qMax<qint64>(1, LogPaneIntervalMs - m_sinceLogShown.elapsed())));
        return;
    }
    catchUpLog();
    processEvents();
}

void ZCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (logView)
        catchUpLog();
}

// Appends the lines the pane has not shown yet, one block per line: the cost
// of a new line does not grow with the log. The text goes in as it is, never
// read as markup.
void ZCard::catchUpLog()
{
    m_logTimer->stop();
    m_sinceLogShown.start();
    KMLog *log = getLog();
    const int n = log->count();
    if (n < m_logShown) {
        logView->clear();
        m_logShown = 0;
    }
    if (n == m_logShown)
        return;
    QScrollBar *bar = logView->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextDocument *doc = logView->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    QTextCharFormat formats[3];
    for (int c = 0; c < 3; ++c)
        formats[c].setForeground(QColor(KMLog::colourName(c)));
    // Lines of one colour go in with one call, each a block of its own: a
    // call per line costs more than the line.
    QString run;
    int runColour = -1;
    bool empty = doc->isEmpty();
    for (int i = m_logShown; i < n; ++i) {
        const KMLogEntry &e = log->entry(i);
        if (e.type != 0)
            continue;
        const int colour = (e.color >= 0 && e.color <= 2) ? e.color : 2;
        if (colour != runColour && !run.isEmpty()) {
            cursor.insertText(run, formats[runColour]);
            run.clear();
        }
        runColour = colour;
        if (!empty)
            run += QChar::ParagraphSeparator;
        empty = false;
        const int from = run.size();
        run += KMLog::entryText(e);
        // A line feed inside an entry breaks the line, not the block.
        for (int k = from; k < run.size(); ++k) {
            if (run.at(k) == QLatin1Char('\n'))
                run[k] = QChar::LineSeparator;
        }
    }
    if (!run.isEmpty())
        cursor.insertText(run, formats[runColour]);
    cursor.endEditBlock();
    m_logShown = n;
    if (atEnd)
        bar->setValue(bar->maximum());
}

// --- run cycle -------------------------------------------------------------------

void ZCard::beginRun(SettingsOrder order, const QStringList &protocol)
{
    enterRunning();
    if (order == SaveBeforeSwitch)
        saveSettings();
    switchToRunning();
    if (order == SaveAfterSwitch) {
        saveSettings();
        if (!protocol.isEmpty())
            logSettingsProtocol(protocol);
    }
}

void ZCard::enterRunning()
{
    stopRequested = false;
    running = true;
    s_runningCard = this;
}

void ZCard::switchToRunning()
{
    for (QWidget *box : qAsConst(m_optionBoxes))
        box->setEnabled(false);
    m_pendingTexts.clear();
    if (progress)
        progress->clear();
    if (m_errorRows == EmptyRowsAtStart && errorTable) {
        errorTable->clearContents();
        errorTable->setRowCount(0);
    }
    if (m_fields.startButton) {
        m_fields.startButton->setToolTip(tr("stoppt den Prozeß"));
        m_fields.startButton->setIcon(QIcon(QStringLiteral(":/images/stop.png")));
    }
    processEvents();
}

void ZCard::logSettingsProtocol(const QStringList &lines)
{
    logLine(QStringLiteral("--- Settings Protocol ---"), LogColorInfo);
    for (const QString &l : lines)
        logLine(l, LogColorInfo);
    logLine(QStringLiteral("-------------------------"), LogColorInfo);
}

void ZCard::startClock()
{
    startTime = QDateTime::currentDateTimeUtc();
    estimatedEnd = QDateTime();
    remainingSecs = 0.0;
    delete m_timer;
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &ZCard::updateTimes);
    m_timer->start(1000);
}

void ZCard::showBusy(const QString &stepText)
{
    setText(m_fields.currentStep, stepText);
    if (m_fields.progressBar) {
        m_fields.progressBar->setRange(0, 0);
        setBarNow(0);
    }
    processEvents();
}

QStringList ZCard::searchFiles(const QString &dir, const QStringList &include, const QStringList &exclude,
                               bool subdirs, QList<KMUnlistedEntry> *unlisted, QStringList *leftovers)
{
    // The search writes the current-file field itself.
    writePendingTexts();
    return fileSearch(dir, include, exclude, subdirs, QDir::Name, m_fields.currentFile, unlisted, leftovers);
}

QStringList ZCard::searchRunFiles(const QString &stepText, const QString &dir, const QStringList &include,
                                  const QStringList &exclude, bool subdirs)
{
    showBusy(stepText);
    m_unlisted.clear();
    m_leftovers.clear();
    const QStringList files = searchFiles(dir, include, exclude, subdirs, &m_unlisted, &m_leftovers);
    setText(m_fields.totalCount, QString::number(files.size() + m_unlisted.size()));
    return files;
}

QStringList ZCard::searchSourceFiles(const QString &stepText)
{
    if (!importDef) {
        showBusy(stepText);
        m_unlisted.clear();
        m_leftovers.clear();
        return QStringList();
    }
    return searchRunFiles(stepText, importDef->sourceDirEdit->text(), importDef->includePatterns(),
                          importDef->excludePatterns(), importDef->includeSubdirsCheck->isChecked());
}

void ZCard::reportUnlisted(int &errors, const QString &folderLine, const QString &fileLine,
                           const QString &specialLine)
{
    // Left as they are: a killed run's copy may be all that is left of an edit.
    for (const QString &path : qAsConst(m_leftovers))
        logLine(QStringLiteral("temporary file of an interrupted run left in place - not processed: %1").arg(path),
                LogColorInfo);
    for (const KMUnlistedEntry &entry : qAsConst(m_unlisted)) {
        logLine((entry.isFolder ? folderLine : entry.special ? specialLine : fileLine).arg(entry.path),
                LogColorFailure);
        addErrorRow(entry.path, entry.reason, errors);
    }
    // The rows are not part of the loop's pace.
    if (!m_unlisted.isEmpty())
        loopStart = QDateTime::currentDateTimeUtc();
}

void ZCard::startLoop(int count, const QString &stepText, const QString &startLogLine)
{
    setText(m_fields.currentStep, stepText);
    logLine(startLogLine, LogColorInfo);
    beginLoop(count);
}

void ZCard::beginLoop(int count)
{
    if (m_fields.progressBar) {
        m_fields.progressBar->setRange(0, count);
        setBarNow(0);
    }
    // A stop clicked while the files were searched ends the run before its first file.
    processEventsNow();
    m_fileCount = count;
    m_fileIndex = -1;
    m_filesDone = 0;
    loopStart = QDateTime::currentDateTimeUtc();
}

void ZCard::beginFile(int index, const QString &path, bool logProcessing)
{
    m_fileIndex = index;
    m_eventsWhileWaiting = false;
    if (logProcessing)
        logLine(QStringLiteral("processing file: %1").arg(path), LogColorInfo);
    setText(m_fields.currentFile, path);
    setText(m_fields.currentNumber, QString::number(index + 1));
    setBarValue(index);
    processEvents();
}

void ZCard::processEventsWhileWaiting()
{
    processEventsNow();
    m_eventsWhileWaiting = true;
}

void ZCard::showStep(const QString &text)
{
    setText(m_fields.currentStep, text);
    processEvents();
}

bool ZCard::endFile()
{
    m_filesDone = m_fileIndex + 1;
    // A click taken while the peer worked has set stopRequested already.
    if (!std::exchange(m_eventsWhileWaiting, false))
        processEventsNow();
    if (stopRequested)
        return false;
    updateEstimate(m_filesDone, m_fileCount);
    return true;
}

void ZCard::runFileLoop(const QStringList &files, const std::function<void(int, const QString &)> &step,
                        bool logProcessing)
{
    for (int i = 0; i < files.size(); ++i) {
        beginFile(i, files.at(i), logProcessing);
        step(i, files.at(i));
        if (!endFile())
            break;
    }
}

// In UTC: this runs for every file, and a local date-time costs a time-zone
// conversion at each step; the fields show local time.
void ZCard::updateEstimate(int done, int total)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    remainingSecs = estimateRemainingSeconds((now - loopStart.toMSecsSinceEpoch()) / 1000.0, done, total);
    estimatedEnd = QDateTime::fromMSecsSinceEpoch(now + roundSeconds(remainingSecs) * 1000, Qt::UTC);
}

void ZCard::showEnd(const QString &cancelStep, const QString &cancelLogLine, const QString &finishStep,
                    const QString &finishLogLine)
{
    if (QProgressBar *bar = m_fields.progressBar) {
        if (m_fileCount == 0) {
            bar->setRange(0, 1);
            setBarNow(1);
        } else {
            setBarNow(m_filesDone);
        }
    }
    if (stopRequested) {
        setText(m_fields.currentStep, cancelStep);
        logLine(cancelLogLine, LogColorInfo);
    } else {
        setText(m_fields.currentStep, finishStep);
        logLine(finishLogLine, LogColorInfo);
    }
}

void ZCard::stopClock()
{
    if (m_timer) {
        m_timer->stop();
        processEvents();
        delete m_timer;
        m_timer = nullptr;
    }
    updateTimes();
}

void ZCard::switchToIdle()
{
    for (QWidget *box : qAsConst(m_optionBoxes))
        box->setEnabled(true);
    if (m_fields.startButton) {
        m_fields.startButton->setToolTip(tr("startet den Prozeß"));
        m_fields.startButton->setIcon(QIcon(QStringLiteral(":/images/start.png")));
    }
    processEvents();
}

void ZCard::leaveRunning()
{
    writePendingTexts();
    running = false;
    if (s_runningCard == this)
        s_runningCard = nullptr;
    for (ZCard *card : qAsConst(s_logPaneCards)) {
        if (card->m_logTimer->isActive())
            card->catchUpLog();
    }
    RepaintThrottle::instance().release();
    emit runFinished();
}

void ZCard::endRun(const QString &cancelStep, const QString &cancelLogLine, const QString &finishStep,
                   const QString &finishLogLine)
{
    showEnd(cancelStep, cancelLogLine, finishStep, finishLogLine);
    stopClock();
    switchToIdle();
    leaveRunning();
}

void ZCard::updateTimes()
{
    const QDateTime now = QDateTime::currentDateTime();
    setText(m_fields.startTime, dateTimeText(startTime));
    setText(m_fields.endTime, dateTimeText(estimatedEnd));
    setText(m_fields.elapsed, formatDuration(int(startTime.isValid() ? startTime.secsTo(now) : 0)));
    setText(m_fields.remaining, formatDuration(int(roundSeconds(remainingSecs))));
    processEvents();
}

// --- error protocol ----------------------------------------------------------------

void ZCard::writeErrorRow(const QString &path, const KMCondition &cond)
{
    if (!errorTable)
        return;
    const int row = errorTable->rowCount();
    errorTable->setRowCount(row + 1);
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    auto *file = new QTableWidgetItem(path);
    file->setFlags(flags);
    file->setToolTip(path);
    errorTable->setItem(row, 0, file);
    const QString text = protocolText(cond);
    auto *description = new QTableWidgetItem(text);
    description->setFlags(flags);
    description->setToolTip(text);
    errorTable->setItem(row, 1, description);
    if (errorTable->rowHeight(row) != 40)
        errorTable->setRowHeight(row, 40);
    errorTable->scrollToItem(file);
}

void ZCard::addErrorRow(const QString &path, const KMCondition &cond, int &errors)
{
    writeErrorRow(path, cond);
    ++errors;
    setText(m_fields.errorCount, QString::number(errors));
    processEvents();
}

void ZCard::onCellDoubleClicked(int row, int)
{
    if (!errorTable)
        return;
    if (QTableWidgetItem *item = errorTable->item(row, 0))
        revealInFileManager(item->text());
}

// --- helpers -----------------------------------------------------------------------


// During a run a call soon after the last one passes: the steps of a small
// file follow each other faster than anyone can click. endFile() always
// processes events, so a stop click is seen before the next file begins.
void ZCard::processEvents()
{
    if (s_runningCard && s_sinceEvents.isValid() && s_sinceEvents.elapsed() < EventIntervalMs)
        return;
    processEventsNow();
}

void ZCard::processEventsNow()
{
    RepaintThrottle &throttle = RepaintThrottle::instance();
    if (s_runningCard && throttle.due())
        s_runningCard->writePendingTexts();
    throttle.beforeEvents();
    QCoreApplication::processEvents();
    throttle.afterEvents();
    s_sinceEvents.start();
}

// A shown field of the running card takes its text when the window is next
// drawn (at most 25 times a second): laying out a text that is replaced
// before anyone sees it would cost more than the step it names.
void ZCard::setText(QLineEdit *field, const QString &text)
{
    if (!field)
        return;
    if (running && field->isVisible() && !RepaintThrottle::instance().due()) {
        m_pendingTexts.insert(field, text);
        return;
    }
    m_pendingTexts.remove(field);
    if (field->text() != text)
        field->setText(text);
}

// A new value of a shown bar repaints it at once whenever its chunk or
// percentage moves; at thousands of files a second that costs more than
// anyone can see, so during a run it waits for the next drawing like a text,
// also when that drawing is due: it comes with the next events, which a card
// may take while it waits for a peer.
void ZCard::setBarValue(int value)
{
    QProgressBar *bar = m_fields.progressBar;
    if (!bar)
        return;
    if (running && bar->isVisible()) {
        m_pendingBarValue = value;
        return;
    }
    setBarNow(value);
}

void ZCard::setBarNow(int value)
{
    m_pendingBarValue = -1;
    if (m_fields.progressBar)
        m_fields.progressBar->setValue(value);
}

void ZCard::writePendingTexts()
{
    if (m_pendingBarValue >= 0)
        setBarNow(m_pendingBarValue);
    const auto pending = std::exchange(m_pendingTexts, {});
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        if (it.key()->text() != it.value())
            it.key()->setText(it.value());
    }
}

void ZCard::logLine(const QString &text, int colour)
{
    log(0, text, colour, 0);
}
