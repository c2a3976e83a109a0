#pragma once

#include "ZCard.h"

#include <QHash>

#include <memory>

class DcmItem;
class KMEditAndSelect;
class KMEditAndSelectDir;
class QCheckBox;
class QGridLayout;
class QGroupBox;
class QSettings;
class ZConversionRecords;

// The frame of the cards that turn an outside system's export into DICOM
// files in a target folder. A card passes its Frame values, adds its own
// boxes, and states its checks and per-file steps in the hooks below; the
// frame runs them in this order:
//
//   checks: source folder -> Temp folder (unpacking cards, when unpacking is
//           on; from then on no folder of the run may overlap it) -> target
//           folder -> target not empty (question) -> checkBeforeDoneFolder()
//           -> done folder (when moving) -> checkOwnInputs()
//   run:    common keys + saveOwnSettings() -> switch to running ->
//           prepareBeforeClock() (false ends the run) -> clock ->
//           prepareAfterClock() -> file list -> start line -> per file:
//           beginFile, convertFile(), counters (successText(), errors),
//           stop test and estimate -> cancel or finish texts
//
// A failed file gets one row and one log line (failFile) and is not moved; a
// finished one is moved by the card's call of moveSourceFile, and one that
// could not be moved gets a row as well while it still counts as converted.
// The error rows of earlier runs stay in the table. A run that ended between
// writing a target and moving its source leaves both; the rerun finds the
// image through the run's records (imageTarget) and moves the source, so
// that each image stays one object.
class ZConversionCard : public ZCard
{
    Q_OBJECT
public:
    // What sets a card apart within the frame.
    struct Frame {
        QString settingsGroup;
        bool unpackOptions = false; // the source panel's unpacking row
        bool doneFolder = true;     // moveSourceCheck and doneDirEdit
        QString doneCheckTitle;     // title of the refusal of a missing done folder
        QString excludeDefault = QStringLiteral("*.dcm");
        QString startLogLine;
        // The card records which source image it writes where (imageTarget).
        bool recordsTargets = true;
    };

    ZConversionCard(const Frame &frame, QWidget *parent);
    ~ZConversionCard() override;

    QGroupBox *importBox = nullptr;
    QGroupBox *exportBox = nullptr;
    KMEditAndSelectDir *exportDirEdit = nullptr;
    QCheckBox *moveSourceCheck = nullptr; // null without the done folder
    KMEditAndSelectDir *doneDirEdit = nullptr; // null without the done folder
    QGroupBox *statusBox = nullptr;
    QGroupBox *errorBox = nullptr;

    using ZCard::errorTable;
    using ZCard::errorView;
    using ZCard::importDef;
    using ZCard::progress;

protected:
    // --- form ------------------------------------------------------------
    // A box of the card's own, below the boxes added before it and above
    // statusBox; it is disabled while a run goes.
    void addOwnBox(QGroupBox *box);
    // exportBox's grid: row 0 the target folder, row 1 the done folder; a
    // card may add rows below.
    QGridLayout *exportGrid() const { return m_exportGrid; }

    // --- checks (true: go on; false after the card's own message) ------------
    virtual bool checkBeforeDoneFolder() { return true; }
    virtual bool checkOwnInputs() { return true; }

    // --- settings ------------------------------------------------------------
    // The card's own keys, written after the common ones. Its constructor
    // reads them from openSettings().
    virtual void saveOwnSettings(QSettings &) {}

    // --- run -------------------------------------------------------------------
    // After the switch to running, before the clock starts; false ends the
    // run before the file list (the card has told the user why).
    virtual bool prepareBeforeClock() { return true; }
    // Right after the clock started, before the file list.
    virtual void prepareAfterClock() {}
    // The card's steps for one source file of the list.
    virtual void convertFile(const QString &source) = 0;
    // The success field after each file.
    virtual QString successText() const { return QString::number(successes); }

    // One error row for the source (errors + 1) and the log line in colour 0.
    void failFile(const QString &source, const KMCondition &cond, const QString &logLine);
    // With the move option on: the source into the done folder, never over a
    // file there, and removed only once its copy is complete. A failure is
    // logged and gets an error row naming the done folder and the reason;
    // logSuccess also logs what went well.
    void moveSourceFile(const QString &source, bool logSuccess = false);
    // The Temp folder fetched by the start checks (empty without unpacking).
    QString runTempDir() const { return m_tempDir; }
    // fileName in the target folder, in native form.
    QString targetPath(const QString &fileName) const;
    // A run records which source image it writes into which target before
    // the target can appear (ZConversionRecords, in the program's caches);
    // image tells the images of one source apart ("page 2", "frame 0").
    //
    // Where one converted image goes: "base.ext" in the target folder, or
    // "base (2).ext", "base (3).ext" ... when that name is taken (by this run
    // or an earlier one): a conversion never replaces a file there. When a
    // record names a file for this source's image and that file holds it as
    // the data set is (ZConversionOutput::holdsImage), an earlier run wrote it
    // and ended before its source was moved or deleted: the image is done
    // there (done set, path that file) and is not written twice. Otherwise
    // the free name is recorded; error tells that the record failed, and
    // then nothing may be written.
    struct ImageTarget {
        QString path;
        bool done = false;
        KMCondition error;
    };
    ImageTarget imageTarget(const QString &source, const QString &image, const QString &baseName, DcmItem *dataset,
                            const QString &extension = QStringLiteral("dcm")) const;
    // For targets of a fixed name and byte copies: the target path recorded
    // for the source's image (empty when none), and recording one.
    QString recordedTarget(const QString &source, const QString &image) const;
    KMCondition recordTarget(const QString &source, const QString &image, const QString &target) const;
    // The source was moved or deleted: its records are needed no more.
    void forgetSource(const QString &source);
    // The log line of an image found done in the target folder.
    void logImageKept(const QString &target);

    // Counters of the run, 0 at its start.
    int successes = 0;
    int errors = 0;

private:
    void runJob() final;
    void saveSettings() final;
    bool checkStart();
    bool apartFromTemp(KMEditAndSelect *field, const QString &title, const QString &name);
    void showCounters();

    Frame m_frame;
    QGridLayout *m_grid = nullptr;
    QGridLayout *m_exportGrid = nullptr;
    QList<QWidget *> m_ownBoxes;
    QString m_tempDir;
    // Per target name of the run: how many of its numbered names are known
    // taken. The search goes on from there, as exports often give every
    // patient the same names.
    mutable QHash<QString, int> m_namesTaken;
    std::unique_ptr<ZConversionRecords> m_records;
};
