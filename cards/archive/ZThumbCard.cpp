/*
 * Builds the thumbnail card's form (import options, thumbnail folder, status and log) from the
 * "Thumb" settings and runs the job that fills the thumbnail cache. runJob checks both folders,
 * points the library's thumbnail cache record at the chosen folder and saves the configuration,
 * then loads each source file into the single-file store. For each file it calls makeThumbnail and
 * clears the store again, so the store holds at most the one file being handled. makeThumbnail
 * sorts each result into written, already there, failed or no thumbnail, and runJob turns that
 * into counters and log lines.
 */
#include "ZThumbCard.h"

#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMConfig.h"
#include "KMDicomImage.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMImage.h"
#include "KMImageManager.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSingleFilesDatas.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

#include <memory>

// Gives a group box a horizontal layout with 5-pixel margins and 2-pixel spacing; each caller puts
// exactly one widget into it.
static QHBoxLayout *boxLayout(QGroupBox *box)
{
    auto *l = new QHBoxLayout(box);
    l->setContentsMargins(5, 5, 5, 5);
    l->setSpacing(2);
    return l;
}

ZThumbCard::ZThumbCard(QWidget *parent) : ZCard(parent)
{
    // The keys read here, ImportDir and ThumbDir, are the same ones saveSettings writes.
    setSettingsGroup(QStringLiteral("Thumb"));
    const auto settings = openSettings();

    QWidget *page = createScrollPage();
    auto *grid = new QGridLayout(page);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(5);

    importBox = new QGroupBox(tr("Importoptionen"), page);
    importBox->setMinimumWidth(400);
    importDef = new ZImageImportDefWidget(importBox, false);
    importDef->grid()->setContentsMargins(5, 5, 5, 5);
    importDef->grid()->setSpacing(2);
    importDef->loadSettings(*settings, QStringLiteral("ImportDir"), QString());
    boxLayout(importBox)->addWidget(importDef);
    grid->addWidget(importBox, 0, 0);

    thumbDirBox = new QGroupBox(tr("Pfad Vorschaubilder"), page);
    thumbDirEdit = new KMEditAndSelectDir(thumbDirBox, settings->value(QStringLiteral("ThumbDir")).toString(),
                                          tr("Pfad Vorschaubilder"));
    boxLayout(thumbDirBox)->addWidget(thumbDirEdit);
    grid->addWidget(thumbDirBox, 1, 0);

    statusBox = createStatusBox();
    statusBox->setParent(page);
    // The success field shows two counts, written and skipped, as "successes / skipped" (see
    // runJob).
    progress->successLabel->setText(tr("Erfolg / Überspr.:"));
    grid->addWidget(statusBox, 2, 0);

    QGroupBox *logBox = createLogBox();
    logBox->setParent(page);
    grid->addWidget(logBox, 3, 0);

    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 1);
    grid->setRowStretch(2, 1);
    // The log row gets stretch 10 against 1 for each of the other rows, so most extra height goes
    // to the log.
    grid->setRowStretch(3, 10);
    setOptionBoxes({importBox, thumbDirBox});
}

ZThumbCard::~ZThumbCard() = default;

void ZThumbCard::saveSettings()
{
    const auto settings = openSettings();
    importDef->saveSettings(*settings, QStringLiteral("ImportDir"));
    settings->setValue(QStringLiteral("ThumbDir"), thumbDirEdit->text());
}

void ZThumbCard::runJob()
{
    const QString importDir = importDef->sourceDirEdit->text();
    // An empty path is refused explicitly, because QDir("") means the current folder and would
    // pass the exists() check.
    if (importDir.isEmpty() || !QDir(importDir).exists()) {
        KMMessageBox::critical(this, tr("Importverzeichnis"),
                               tr("Das angegebene Importverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre "
                                  "Eingabe!"),
                               QMessageBox::Ok, QMessageBox::NoButton, QString());
        importDef->sourceDirEdit->lineEdit()->setFocus(Qt::OtherFocusReason);
        return;
    }
    // An empty field names the working folder.
    const QString thumbDir = thumbDirEdit->text();
    if (!QDir(thumbDir).exists()) {
        KMMessageBox::warning(this, tr("Verzeichnis Vorschaubilder"),
                              tr("Das angegebene Verzeichnis zur Speicherung der Vorschaubilder existiert nicht."),
                              QMessageBox::Ok, QMessageBox::NoButton, QString());
        return;
    }

    beginRun(SaveAfterSwitch);

    // The library names thumbnail files below this path; the change outlasts
    // the run until the next program start sets the record again.
    getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails = KMCacheRecord{thumbDir, false, 100, false};
    // A failure to save the configuration is only logged; the run goes on with the record set in
    // memory.
    const KMCondition saved = getConfig()->saveAll(true, true);
    if (saved.bad())
        logLine(saved.createFullText(), LogColorFailure);

    logSettingsProtocol({QStringLiteral("--- Import ---"), QStringLiteral("Importfolder: ") + importDir,
                         QStringLiteral("Includefilter: ") + importDef->includeFilterEdit->text(),
                         QStringLiteral("Excludefilter: ") + importDef->excludeFilterEdit->text(),
                         QStringLiteral("Subdirs: ") + QLatin1String(importDef->includeSubdirsCheck->isChecked()
                                                                        ? "yes"
                                                                        : "no"),
                         QStringLiteral("--- Thumbnails ---"), QStringLiteral("Thumbnail Dir: ") + thumbDir});

    // The library's error picture is fetched once per run and freed when runJob returns;
    // makeThumbnail compares each new thumbnail against it.
    const std::unique_ptr<QImage> errorThumbnail(KMImageManager::errorThumb());
    startClock();
    const QStringList files = searchSourceFiles(tr("Suche Dateien - Zusammenstellung der Dateiliste"));

    KMSingleFilesDatasBase *store = getSingleFilesDatas();
    // The store is emptied before the loop and again after each file, so an image never stays
    // loaded past its own iteration.
    store->clear(true);
    startLoop(files.size(), tr("Vorgang wird gestartet"), QStringLiteral("start import process"));

    int successes = 0, skipped = 0, errors = 0;
    reportUnlisted(errors);
    for (int i = 0; i < files.size(); ++i) {
        const QString &path = files.at(i);
        beginFile(i, path);
        showStep(tr("Lade Datei"));
        KMImage *image = nullptr;
        const KMCondition loaded = store->addFile(path, &image, false, true, true);
        // Only a failed load or a failed save counts as an error. A file without an image, or one
        // whose result is NoThumbnail, is logged at most and counts in none of the three counters.
        // Example: with 10 files, 7 written, 2 already present and 1 holding no image, the fields
        // read "7 / 2" and "0".
        if (loaded.bad()) {
            ++errors;
            logLine(QStringLiteral("failed to load the file"), LogColorFailure);
        } else if (!image) {
            logLine(QStringLiteral("file holds no image, no thumbnail created"), LogColorInfo);
        } else {
            switch (makeThumbnail(image, *errorThumbnail)) {
            case Written:
                ++successes;
                logLine(QStringLiteral("thumbnail successfuly created"), LogColorSuccess);
                break;
            case AlreadyThere:
                ++skipped;
                logLine(QStringLiteral("thumbnail already exists"), LogColorInfo);
                break;
            case SaveFailed:
                ++errors;
                logLine(QStringLiteral("failed to save thumbnail file"), LogColorFailure);
                break;
            // makeThumbnail has already logged a line when there is no pixel data; an undrawable
            // image ends here with no log line.
            case NoThumbnail:
                break;
            }
        }
        showStep(tr("Entlade Bild"));
        store->clear(true);
        setText(progress->successEdit, QStringLiteral("%1 / %2").arg(successes).arg(skipped));
        setText(progress->errorEdit, QString::number(errors));
        processEvents();
        // When endFile returns false the loop stops early; endRun receives both the cancel texts
        // and the finish texts.
        if (!endFile())
            break;
    }
    endRun(tr("Vorgang abgebrochen"), QStringLiteral("thumbnail process canceled by user"), tr("Vorgang beendet"),
           QStringLiteral("thumbnail process finished"));
}

// Checks for pixel data, takes the thumbnail while the access guard is held, and only then deals
// with the cache file. An existing cache file is never replaced.
ZThumbCard::Outcome ZThumbCard::makeThumbnail(KMImage *image, const QImage &errorThumbnail)
{
    if (!image->hasDicomImage()) {
        logLine(QStringLiteral("file holds no pixel data, no thumbnail created"), LogColorInfo);
        return NoThumbnail;
    }
    image->lockUID(true);
    QImage thumb;
    {
        // The guard's scope closes before the file checks, so the image is released before any
        // disk work.
        KMAccessProtector guard;
        KMDicomImage *dicomImage = image->prepareImageManipulation(guard, false, false, true);
        if (!dicomImage) {
            logLine(QStringLiteral("file holds no pixel data, no thumbnail created"), LogColorInfo);
            return NoThumbnail;
        }
        dicomImage->allowPresentationState(false);
        thumb = image->thumbnail(true);
    }
    // The library's error picture stands for an image it cannot draw.
    if (thumb.isNull() || thumb == errorThumbnail)
        return NoThumbnail;
    // The cache file name comes from the image's identity, so two sources that map to the same
    // identity share one thumbnail: the second is reported as AlreadyThere.
    const QString file = image->imageIdent().createThumbCacheFileName();
    if (QFileInfo::exists(file))
        return AlreadyThere;
    return KMImageManager::saveThumbnail(thumb, file) ? Written : SaveFailed;
}

