#pragma once

#include "KMCondition.h"
#include "KMFileUtils.h"
#include "KMObserver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class KMComfortItemView;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QSettings;
class QTableWidget;
class QTimer;
class QToolButton;
class KMDicomConnection;
class ZDicomConnectionWidget;
class ZImageImportDefWidget;
class ZProgressWidget;

// The status fields a run writes. Taken from the progress panel, or set by a
// card that has fields of its own; absent fields stay null.
struct ZRunFields {
    QLineEdit *currentFile = nullptr;
    QLineEdit *currentNumber = nullptr;
    QLineEdit *totalCount = nullptr;
    QLineEdit *errorCount = nullptr;
    QLineEdit *startTime = nullptr;
    QLineEdit *endTime = nullptr;
    QLineEdit *elapsed = nullptr;
    QLineEdit *remaining = nullptr;
    QLineEdit *currentStep = nullptr;
    QProgressBar *progressBar = nullptr;
    QToolButton *startButton = nullptr;
};

// The job frame every card builds on: one batch job over a list of files,
// run in the GUI thread from the start/stop button. A card builds its form
// with the create* pieces, and in runJob() states its checks, then calls
// the run steps in order with its own texts:
//
//   beginRun -> startClock -> searchSourceFiles (or searchRunFiles)
//   -> startLoop -> reportUnlisted -> per file: beginFile, own steps,
//   endFile -> endRun
//
// endRun is showEnd, stopClock, switchToIdle and leaveRunning; a card whose
// end differs calls those in its own order. Only one card of the process
// runs at a time: a start while another card runs is refused, with a box
// that does not hold the running job.
class ZCard : public QWidget, public KMObserver
{
    Q_OBJECT
public:
    enum SettingsOrder {
        NoSettings,       // the card keeps no settings
        SaveBeforeSwitch, // save, then switch the form to running
        SaveAfterSwitch,  // switch, save, then log the settings protocol
    };
    enum ErrorRows { KeepRowsAcrossRuns, EmptyRowsAtStart };

    explicit ZCard(QWidget *parent = nullptr);
    ~ZCard() override;

    bool isRunning() const { return running; }
    // The card whose run is going, or null.
    static ZCard *runningCard();
    // The stop click: the run ends after the file in work.
    void requestStop() { stopRequested = true; }

    // The log pane follows the product log (log-pane cards only).
    void observerMessage(KMObserverSubject *subject, const KMObserverParms &parms) override;

public slots:
    // Starts a run, or asks the running one to stop.
    void startstop();
    // Start, end, elapsed and remaining time of the run.
    void updateTimes();
    // Shows the file of the row in the file manager (error-table cards).
    void onCellDoubleClicked(int row, int column);

signals:
    // The run has ended and the card is idle again.
    void runFinished();

protected:
    // The card's checks and run, called by startstop() when no run is going.
    virtual void runJob() = 0;
    // Writes the card's settings group (cards with a group).
    virtual void saveSettings() {}

    // --- form ------------------------------------------------------------
    // The frameless scroll area that fills the card; returns its page.
    QWidget *createScrollPage();
    // The "Prozeßstatus" box with the progress panel, its button wired to startstop().
    QGroupBox *createStatusBox(bool detailed = false);
    // A card with status fields of its own names them here.
    void setRunFields(const ZRunFields &fields);
    const ZRunFields &runFields() const { return m_fields; }
    // The "Fehlerprotokoll" box: errorTable in errorView, the hint below.
    QGroupBox *createErrorBox(ErrorRows rows = KeepRowsAcrossRuns);
    // The "Log" box: logView mirroring the product log; attaches the card.
    QGroupBox *createLogBox();
    // The boxes disabled while a run goes.
    void setOptionBoxes(const QList<QWidget *> &boxes) { m_optionBoxes = boxes; }

    // --- checks --------------------------------------------------------------
    // C-ECHO of the panel's archive. Once it answers it is the only DICOM
    // target of the configuration, saved at once (even if a later check
    // refuses the start; the configuration owns it). Null after the failure
    // was shown.
    KMDicomConnection *installTestedTarget(ZDicomConnectionWidget *panel);

    // --- settings ----------------------------------------------------------
    // The card's group in the settings store of the program.
    void setSettingsGroup(const QString &group) { m_settingsGroup = group; }
    QString settingsGroup() const { return m_settingsGroup; }
    // The store, opened in the card's group.
    std::unique_ptr<QSettings> openSettings() const;

    // --- run cycle ---------------------------------------------------------
    // enterRunning, saveSettings and switchToRunning in the given order.
    // protocol: the settings protocol's lines between its first and last line.
    void beginRun(SettingsOrder order, const QStringList &protocol = QStringList());
    // Every click from here on is a stop request. Call before any event is processed.
    void enterRunning();
    // Boxes off, panel cleared, the button shows stop (error table emptied where asked).
    void switchToRunning();
    // "--- Settings Protocol ---", the lines, "-------------------------".
    void logSettingsProtocol(const QStringList &lines);
    // Run start time, estimate reset, the one-second timer.
    void startClock();
    // The current step with a busy bar, while lists are built.
    void showBusy(const QString &stepText);
    // fileSearch with the panel's current-file field as feedback.
    QStringList searchFiles(const QString &dir, const QStringList &include, const QStringList &exclude,
                            bool subdirs, QList<KMUnlistedEntry> *unlisted = nullptr,
                            QStringList *leftovers = nullptr);
    // The files of a run below dir, announced with stepText. What the search
    // could not list (or would not: no regular file) is kept for
    // reportUnlisted(); the total counts it too. The program's own temporary
    // files left by a killed run are kept for it as well, but not counted.
    QStringList searchRunFiles(const QString &stepText, const QString &dir, const QStringList &include,
                               const QStringList &exclude, bool subdirs);
    // searchRunFiles over the folder and filters the source panel names.
    QStringList searchSourceFiles(
        const QString &stepText = QStringLiteral("Suche Dateien - Zusammenstellung der Dateiliste"));
    // How many entries the last run search could not list.
    int unlistedCount() const { return m_unlisted.size(); }
    // Each entry the last run search could not list: its error row and a
    // failure log line (%1 its path), counted in errors and shown. Nothing
    // is done to it, but the counters add up to what lies in the folder.
    // Each leftover temporary file gets an information line.
    void reportUnlisted(
        int &errors,
        const QString &folderLine = QStringLiteral("folder cannot be read - files in it not processed: %1"),
        const QString &fileLine = QStringLiteral("file name cannot be read - file not processed: %1"),
        const QString &specialLine = QStringLiteral("not a regular file - file not processed: %1"));
    // Start text and start line, then beginLoop.
    void startLoop(int count, const QString &stepText, const QString &startLogLine);
    // Bar 0..count, the loop's counts, loopStart (a loop that follows a first pass).
    void beginLoop(int count);
    // Head of one file: "processing file: %1" (when logLine), fields and bar.
    void beginFile(int index, const QString &path, bool logLine = true);
    // The current step, with events processed.
    void showStep(const QString &text);
    // Foot of one file: false when a stop was asked (leave the loop), else
    // the estimate is updated.
    bool endFile();
    // While a peer works on the current file: events and drawing now, in
    // time that would otherwise be spent waiting, instead of at endFile.
    void processEventsWhileWaiting();
    // The whole loop: beginFile, step, endFile for every file.
    void runFileLoop(const QStringList &files, const std::function<void(int, const QString &)> &step,
                     bool logLine = true);
    // The estimate after done of total items.
    void updateEstimate(int done, int total);
    // Bar full or at the files handled; the cancel or finish text and line.
    void showEnd(const QString &cancelStep, const QString &cancelLogLine, const QString &finishStep,
                 const QString &finishLogLine);
    // Timer stopped and deleted, times shown once more.
    void stopClock();
    // Boxes on, the button shows start.
    void switchToIdle();
    // Idle again; tells runFinished().
    void leaveRunning();
    // showEnd, stopClock, switchToIdle, leaveRunning.
    void endRun(const QString &cancelStep, const QString &cancelLogLine, const QString &finishStep,
                const QString &finishLogLine);
    int fileCount() const { return m_fileCount; }
    int filesDone() const { return m_filesDone; }

    // --- error protocol -----------------------------------------------------
    // One row for the file, and errors + 1 shown in the error field.
    void addErrorRow(const QString &path, const KMCondition &cond, int &errors);
    // The row alone, for a caller that counts by itself.
    void writeErrorRow(const QString &path, const KMCondition &cond);

    // --- helpers -------------------------------------------------------------
    static void processEvents();
    // Events now, however soon after the last time.
    static void processEventsNow();
    void setText(QLineEdit *field, const QString &text);
    static void logLine(const QString &text, int colour);

    void showEvent(QShowEvent *event) override;

    // Members shared by the cards.
    ZProgressWidget *progress = nullptr;
    ZImageImportDefWidget *importDef = nullptr;
    QTableWidget *errorTable = nullptr;
    KMComfortItemView *errorView = nullptr;
    QPlainTextEdit *logView = nullptr;
    bool running = false;
    bool stopRequested = false;
    // Kept in UTC; the fields show them in local time.
    QDateTime startTime;
    QDateTime loopStart;
    QDateTime estimatedEnd;
    double remainingSecs = 0.0;

private:
    void catchUpLog();
    // The texts setText() held back for the next drawing.
    void writePendingTexts();
    void setBarValue(int value);
    void setBarNow(int value);

    ZRunFields m_fields;
    QList<QWidget *> m_optionBoxes;
    QString m_settingsGroup;
    ErrorRows m_errorRows = KeepRowsAcrossRuns;
    QTimer *m_timer = nullptr;
    int m_fileCount = 0;
    int m_fileIndex = -1;
    int m_filesDone = 0;
    bool m_eventsWhileWaiting = false; // since the file began
    int m_logShown = 0; // log entries already in the pane
    QTimer *m_logTimer = nullptr; // the pane's next catch-up during a run
    QElapsedTimer m_sinceLogShown;
    QHash<QLineEdit *, QString> m_pendingTexts;
    // The bar's value held back like the texts (-1: none).
    int m_pendingBarValue = -1;
    QList<KMUnlistedEntry> m_unlisted; // of the last run search
    QStringList m_leftovers;           // of the last run search
};
