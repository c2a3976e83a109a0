/*
 * Builds the form of a conversion card, stores its settings, checks the run's folders and drives
 * the loop that calls the card's convertFile for each source file. The constructor places the
 * import, export, status and error boxes in one grid, and addOwnBox fits the card's boxes in
 * between. m_tempDir is set by checkStart and read through apartFromTemp and runTempDir.
 * m_namesTaken and m_records are set up at the start of runJob and serve imageTarget,
 * recordedTarget and recordTarget while the loop runs. checkStart must pass before beginRun, and
 * m_records is released once endRun has been called.
 */
#include "ZConversionCard.h"

#include "ZConversionOutput.h"
#include "ZConversionRecords.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMMessageBox.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

namespace {
// An empty text counts as missing, because QDir with an empty path would stand for the current
// directory and pass.
bool isExistingFolder(const QString &path)
{
    return !path.isEmpty() && QDir(path).exists();
}

// Sub-folders do not count: a target tree prepared with folders is empty.
bool holdsFiles(const QString &folder)
{
    // Without the Subdirectories flag the iterator looks at the top level only; Hidden and System
    // make hidden files count too, and hasNext stops at the first entry found.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return it.hasNext();
}

// After the message, focus goes back to the field at fault so the user can correct it at once.
void refuse(QWidget *parent, KMEditAndSelect *field, const QString &title, const QString &text)
{
    KMMessageBox::critical(parent, title, text, QMessageBox::Ok, QMessageBox::NoButton, QString());
    field->lineEdit()->setFocus(Qt::OtherFocusReason);
}
} // namespace

ZConversionCard::ZConversionCard(const Frame &frame, QWidget *parent) : ZCard(parent), m_frame(frame)
{
    setSettingsGroup(frame.settingsGroup);
    const auto settings = openSettings();

    QWidget *page = createScrollPage();
    m_grid = new QGridLayout(page);
    m_grid->setContentsMargins(5, 5, 5, 5);
    m_grid->setSpacing(5);

    importBox = new QGroupBox(tr("Importoptionen"), page);
    importBox->setMinimumWidth(400);
    importDef = new ZImageImportDefWidget(importBox, frame.unpackOptions);
    importDef->grid()->setContentsMargins(5, 5, 5, 5);
    importDef->grid()->setSpacing(2);
    importDef->loadSettings(*settings, QStringLiteral("ImportDir"), frame.excludeDefault);
    auto *importLayout = new QHBoxLayout(importBox);
    importLayout->setContentsMargins(5, 5, 5, 5);
    importLayout->setSpacing(2);
    importLayout->addWidget(importDef);
    m_grid->addWidget(importBox, 0, 0);

    exportBox = new QGroupBox(tr("Exportoptionen"), page);
    m_exportGrid = new QGridLayout(exportBox);
    m_exportGrid->setContentsMargins(5, 5, 5, 5);
    m_exportGrid->setSpacing(2);
    m_exportGrid->addWidget(new QLabel(tr("Zielverzeichnis:"), exportBox), 0, 0);
    exportDirEdit = new KMEditAndSelectDir(exportBox, QString(), tr("Zielverzeichnis"));
    exportDirEdit->setText(settings->value(QStringLiteral("ExportDir"), QString()).toString());
    m_exportGrid->addWidget(exportDirEdit, 0, 1);
    // Without the done folder both widgets stay null, and each later use tests moveSourceCheck
    // before touching either.
    if (frame.doneFolder) {
        moveSourceCheck = new QCheckBox(tr("erledigte Quelldateien verschieben in Verzeichnis"), exportBox);
        moveSourceCheck->setChecked(settings->value(QStringLiteral("MoveSourceFiles"), false).toBool());
        m_exportGrid->addWidget(moveSourceCheck, 1, 0);
        doneDirEdit = new KMEditAndSelectDir(exportBox, QString(), tr("erledigte Dateien"));
        doneDirEdit->setText(settings->value(QStringLiteral("DoneDir"), QString()).toString());
        m_exportGrid->addWidget(doneDirEdit, 1, 1);
    }
    m_grid->addWidget(exportBox, 1, 0);

    statusBox = createStatusBox();
    statusBox->setParent(page);
    errorBox = createErrorBox(KeepRowsAcrossRuns);
    errorBox->setParent(page);
    // The card's own boxes go into rows 2 and on; status and errors below them.
    m_grid->addWidget(statusBox, 3, 0);
    m_grid->addWidget(errorBox, 4, 0);
    // The stretch lets the error table take the spare height; addOwnBox moves it down with the
    // error box.
    m_grid->setRowStretch(4, 150);
    setOptionBoxes({importBox, exportBox});
}

ZConversionCard::~ZConversionCard() = default;

// Example: the first own box gets row 2, status stays at 3 and errors at 4, as the constructor set
// them; a second box gets row 3, status 4 and errors 5. In that case the stretch on row 4 (row +
// 1) is cleared, and row 5 gets it instead.
void ZConversionCard::addOwnBox(QGroupBox *box)
{
    const int row = 2 + m_ownBoxes.size();
    m_ownBoxes.append(box);
    // Status and error boxes are taken out before they are added again, so each sits in its new
    // cell only.
    m_grid->removeWidget(statusBox);
    m_grid->removeWidget(errorBox);
    m_grid->setRowStretch(row + 1, 0);
    m_grid->setRowStretch(row + 2, 0);
    box->setParent(m_grid->parentWidget());
    m_grid->addWidget(box, row, 0);
    const int statusRow = qMax(3, row + 1);
    m_grid->addWidget(statusBox, statusRow, 0);
    m_grid->addWidget(errorBox, statusRow + 1, 0);
    m_grid->setRowStretch(statusRow + 1, 150);
    // All own boxes join the option boxes, so each of them is disabled along with import and
    // export while a run goes.
    setOptionBoxes(QList<QWidget *>{importBox, exportBox} + m_ownBoxes);
}

// --- settings ----------------------------------------------------------------

void ZConversionCard::saveSettings()
{
    const auto settings = openSettings();
    // The same keys the constructor reads; the card's own keys come last.
    importDef->saveSettings(*settings, QStringLiteral("ImportDir"));
    settings->setValue(QStringLiteral("ExportDir"), exportDirEdit->text());
    if (moveSourceCheck) {
        settings->setValue(QStringLiteral("MoveSourceFiles"), moveSourceCheck->isChecked());
        settings->setValue(QStringLiteral("DoneDir"), doneDirEdit->text());
    }
    saveOwnSettings(*settings);
}

// --- checks ------------------------------------------------------------------

bool ZConversionCard::checkStart()
{
    if (!isExistingFolder(importDef->sourceDirEdit->text())) {
        refuse(this, importDef->sourceDirEdit, tr("Importverzeichnis"),
               tr("Das angegebene Quellverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"));
        return false;
    }
    // Cleared on every check, so a run without unpacking reports an empty Temp folder through
    // runTempDir.
    m_tempDir.clear();
    if (importDef->unzipCheck && importDef->unzipCheck->isChecked()) {
        // The source panel has told the user when it cannot make the folder.
        m_tempDir = importDef->tempDir();
        if (m_tempDir.isEmpty())
            return false;
        // The overlap tests can only run once the Temp folder is known; target and done folder are
        // tested against it further down.
        if (!apartFromTemp(importDef->sourceDirEdit, tr("Importverzeichnis"), tr("Quellverzeichnis")))
            return false;
    }
    const QString target = exportDirEdit->text();
    if (!isExistingFolder(target)) {
        refuse(this, exportDirEdit, tr("Zielverzeichnis"),
               tr("Das angegebene Zielverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"));
        return false;
    }
    if (!apartFromTemp(exportDirEdit, tr("Zielverzeichnis"), tr("Zielverzeichnis")))
        return false;
    // The question is asked only when the target folder already holds a file; No is the default,
    // and answering No ends the check with focus on the target field.
    if (holdsFiles(target)
        && KMMessageBox::warning(this, tr("Zielverzeichnis"),
                                 tr("Das angegebene Zielverzeichnis ist nicht leer!\n\nWollen Sie die Konvertierung "
                                    "trotzdem in dieses Verzeichnis durchführen?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QString())
            == QMessageBox::No) {
        exportDirEdit->lineEdit()->setFocus(Qt::OtherFocusReason);
        return false;
    }
    // The card's hook runs before the done folder is looked at, and checkOwnInputs runs after
    // every common check has passed.
    if (!checkBeforeDoneFolder())
        return false;
    if (moveSourceCheck && moveSourceCheck->isChecked()) {
        if (!isExistingFolder(doneDirEdit->text())) {
            refuse(this, doneDirEdit, m_frame.doneCheckTitle,
                   tr("Das angegebene Verzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"));
            return false;
        }
        if (!apartFromTemp(doneDirEdit, m_frame.doneCheckTitle, tr("Verzeichnis für erledigte Dateien")))
            return false;
    }
    return checkOwnInputs();
}

// The Temp folder is emptied before every unpacking: a folder of the run
// that is, holds or lies in it would lose its files there.
bool ZConversionCard::apartFromTemp(KMEditAndSelect *field, const QString &title, const QString &name)
{
    const QString text = ZImageImportDefWidget::tempOverlapText(field->text(), name, m_tempDir);
    // An empty text means the folder neither is, holds nor lies in the Temp folder.
    if (text.isEmpty())
        return true;
    refuse(this, field, title, text);
    return false;
}

// --- run ---------------------------------------------------------------------

void ZConversionCard::runJob()
{
    if (!checkStart())
        return;
    beginRun(SaveBeforeSwitch);
    // Name counts and counters start afresh on each run; existing files are found again by the
    // exists test in imageTarget.
    m_namesTaken.clear();
    successes = 0;
    errors = 0;
    // Without its records a run could not tell its own files on a rerun.
    bool recording = true;
    if (m_frame.recordsTargets) {
        // The records are kept per settings group and target folder.
        m_records = std::make_unique<ZConversionRecords>(m_frame.settingsGroup, exportDirEdit->text());
        const KMCondition opened = m_records->open();
        if (opened.bad()) {
            m_records.reset();
            recording = false;
            logLine(opened.createFullText(), LogColorFailure);
            opened.showMessage(QString(), this);
        }
    }
    // Both failure paths undo beginRun through switchToIdle and leaveRunning, and no file is
    // touched.
    if (!recording || !prepareBeforeClock()) {
        m_records.reset();
        switchToIdle();
        leaveRunning();
        return;
    }
    startClock();
    prepareAfterClock();
    const QStringList files = searchSourceFiles(tr("Suche Dateien - Zusammenstellung der Dateiliste"));
    startLoop(files.size(), tr("Vorgang wird gestartet"), m_frame.startLogLine);
    reportUnlisted(errors);
    // A stop clicked while the tables were read or the files searched ends
    // the run before its first file.
    for (int i = 0; i < files.size() && !stopRequested; ++i) {
        beginFile(i, files.at(i));
        convertFile(files.at(i));
        showCounters();
        // endFile returning false ends the loop early, and endRun below then sees the stop.
        if (!endFile())
            break;
    }
    endRun(tr("Vorgang abgebrochen"), QStringLiteral("tag edit process canceled by user"), tr("Vorgang beendet"),
           QStringLiteral("tag edit process finished"));
    // The records are released only after endRun, since the loop's steps use them up to the last
    // file.
    m_records.reset();
}

void ZConversionCard::showCounters()
{
    setText(progress->successEdit, successText());
    setText(progress->errorEdit, QString::number(errors));
    // Processing events lets the fields repaint and lets a click on stop set stopRequested before
    // the next file.
    processEvents();
}

void ZConversionCard::failFile(const QString &source, const KMCondition &cond, const QString &logText)
{
    addErrorRow(source, cond, errors);
    logLine(logText, LogColorFailure);
}

QString ZConversionCard::targetPath(const QString &fileName) const
{
    return adaptFileOrPathToSystem(QDir(exportDirEdit->text()).filePath(fileName));
}

void ZConversionCard::logImageKept(const QString &target)
{
    logLine(QStringLiteral("target file already holds this image, not written again (%1)").arg(target), LogColorInfo);
}

ZConversionCard::ImageTarget ZConversionCard::imageTarget(const QString &source, const QString &image,
                                                          const QString &baseName, DcmItem *dataset,
                                                          const QString &extension) const
{
    // Only the file recorded for this very image is read, whatever its
    // number: a file another source wrote is never taken for this one.
    const QString recorded = recordedTarget(source, image);
    // An image is taken as done only when its recorded file also holds this data set; otherwise a
    // fresh name is chosen.
    if (!recorded.isEmpty() && ZConversionOutput::holdsImage(recorded, dataset))
        return {recorded, true, KMCondition()};
    const QString suffix = QLatin1Char('.') + extension;
    // A new name starts at 0 in the hash, so the search begins with the plain name.
    int &taken = m_namesTaken[baseName + suffix];
    // Example: taken is 0, so "base.dcm" is tried first; if it exists, "base (2).dcm" follows.
    // When that one is free, taken becomes 1, and the next call starts again at 2.
    for (int n = taken + 1;; ++n) {
        const QString target = n == 1 ? targetPath(baseName + suffix)
                                      : targetPath(QStringLiteral("%1 (%2)").arg(baseName).arg(n) + suffix);
        // QFileInfo::exists follows links and reports false for a broken one; the symlink test
        // keeps such a name from being written through.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            continue;
        // The name is looked at again next time: the write may still fail.
        taken = n - 1;
        // The free name is recorded before anything is written, and a failed record comes back in
        // error.
        return {target, false, recordTarget(source, image, target)};
    }
}

QString ZConversionCard::recordedTarget(const QString &source, const QString &image) const
{
    const QString name = m_records ? m_records->target(source, image) : QString();
    // Records hold file names only, joined here with the current target folder.
    return name.isEmpty() ? QString() : targetPath(name);
}

KMCondition ZConversionCard::recordTarget(const QString &source, const QString &image, const QString &target) const
{
    if (!m_records)
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("no records"));
    // Only the file name is stored, matching how recordedTarget rebuilds the path.
    return m_records->record(source, image, QFileInfo(target).fileName());
}

void ZConversionCard::forgetSource(const QString &source)
{
    if (m_records)
        m_records->forget(source);
}

void ZConversionCard::moveSourceFile(const QString &source, bool logSuccess)
{
    if (!moveSourceCheck || !moveSourceCheck->isChecked())
        return;
    showStep(tr("verschiebe Quelldatei"));
    // The source keeps its file name in the done folder; moveFileNoReplace is given the target and
    // a place for the reason.
    const QString target = adaptFileOrPathToSystem(QDir(doneDirEdit->text()).filePath(getFileName(source)));
    QString why;
    const KMMoveResult moved = moveFileNoReplace(source, target, &why);
    // The conversion stands; the row tells that the source is still there,
    // so that a later run would convert it again.
    const auto notMoved = [&](const QString &text) {
        // In the row text, %1 is the done folder and %2 the reason from moveFileNoReplace.
        addErrorRow(source, KMCondition(KMCondition::StatusOwnError, text.arg(doneDirEdit->text(), why)), errors);
    };
    // When nothing was copied, the source and its records stay as they are, so a rerun finds the
    // image through the records.
    if (moved == KMMoveResult::NotCopied) {
        logLine(QStringLiteral("failed to copy file (source: %1, target: %2)").arg(source, target), LogColorFailure);
        notMoved(tr("Die Datei wurde konvertiert, konnte aber nicht in das Verzeichnis für erledigte Dateien %1 "
                    "verschoben werden (%2); sie liegt noch im Quellverzeichnis."));
        return;
    }
    if (logSuccess)
        logLine(QStringLiteral("copy file successful (source: %1, target: %2)").arg(source, target), LogColorSuccess);
    // Records are forgotten only when the source is really gone; a source that stayed keeps them
    // for the next run.
    if (moved == KMMoveResult::Moved)
        forgetSource(source);
    if (moved == KMMoveResult::SourceKept) {
        logLine(QStringLiteral("failed to remove original file: ") + source, LogColorFailure);
        notMoved(tr("Die Datei wurde konvertiert und in das Verzeichnis für erledigte Dateien %1 kopiert, konnte "
                    "aber nicht aus dem Quellverzeichnis entfernt werden (%2)."));
    } else if (logSuccess) {
        logLine(QStringLiteral("original file removed: ") + source, LogColorSuccess);
    }
}
