/*
 * Converts DIX-Ray source files into DICOM files in the target folder. For each source,
 * convertFile tells archive, raw file and JPEG apart by their first bytes, unpacks archives into
 * the run's own temporary folder, then either splits a frame container into one file per frame or
 * builds a data set from a raw image, checked against the mind database read at run start. Each
 * target is recorded before it is written, and an existing target is kept only when the record
 * names it and its content matches, so a rerun after a kill keeps its own output. checkOwnInputs
 * makes the run folder, prepareAfterClock resets per-run state, and endOfRun frees both.
 */
#include "ZDIXRayCard.h"

#include "ZConversionOutput.h"
#include "ZFrameContainer.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZRawImage.h"

#include "KMDicomImage.h"
#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMMemory.h"
#include "KMMessageBox.h"
#include "KMRecords.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextCodec>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <memory>

namespace {
// The fixed parts the shared card frame takes from this card: its settings group, the title of the
// done-folder check and the first log line of a run.
ZConversionCard::Frame dixRayFrame()
{
    ZConversionCard::Frame f;
    f.settingsGroup = QStringLiteral("DIX-Ray");
    f.doneCheckTitle = QCoreApplication::translate("ZDIXRayCard", "Quelldateien verschieben");
    f.startLogLine = QStringLiteral("start convert process");
    return f;
}

// Failures this card finds itself, with optional details.
KMCondition ownError(const QString &text, const QString &details = QString())
{
    return KMCondition(KMCondition::StatusOwnError, text, details);
}
} // namespace

ZDIXRayCard::ZDIXRayCard(QWidget *parent) : ZConversionCard(dixRayFrame(), parent)
{
    // Stored options preset the widgets; saveOwnSettings writes the same three keys back.
    const auto settings = openSettings();

    // exportBox belongs to the base card; the check goes into row 2 of its grid.
    deleteSourceCheck = new QCheckBox(tr("erledigte Quelldateien löschen"), exportBox);
    deleteSourceCheck->setChecked(settings->value(QStringLiteral("DeleteSourceFiles"), false).toBool());
    exportGrid()->addWidget(deleteSourceCheck, 2, 0);

    conversionBox = new QGroupBox(tr("Konvertierungsoptionen"));
    auto *grid = new QGridLayout(conversionBox);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(2);
    grid->addWidget(new QLabel(tr("mind-Datei:"), conversionBox), 0, 0);
    const QString mindFile = settings->value(QStringLiteral("MindFile"), QString()).toString();
    mindFileEdit = new KMEditAndSelectFile(conversionBox, true, mindFile, QStringLiteral("mind"), tr("mind-Datei"));
    mindFileEdit->setText(mindFile);
    grid->addWidget(mindFileEdit, 0, 1);
    ignoreWinRarCheck = new QCheckBox(tr("WinRAR-Fehler ignorieren"), conversionBox);
    ignoreWinRarCheck->setChecked(settings->value(QStringLiteral("IgnoreWinRarError"), false).toBool());
    grid->addWidget(ignoreWinRarCheck, 1, 0, 1, 2);
    addOwnBox(conversionBox);

    // The label heads two counts, matching successText.
    progress->successLabel->setText(tr("Erfolg / Überspr.:", "Übersprungen"));
    // Each run unpacks into a folder of its own; it goes when the run ends.
    connect(this, &ZCard::runFinished, this, &ZDIXRayCard::endOfRun);
}

ZDIXRayCard::~ZDIXRayCard() = default;

// --- checks and settings -------------------------------------------------------

bool ZDIXRayCard::checkBeforeDoneFolder()
{
    // Moving and deleting the sources exclude each other; focus goes to the move check so the user
    // can change it.
    if (moveSourceCheck->isChecked() && deleteSourceCheck->isChecked()) {
        KMMessageBox::critical(this, tr("Quelldateien verschieben oder löschen"),
                               tr("Sie können nur eine der beiden Optionen aktivieren!"), QMessageBox::Ok,
                               QMessageBox::NoButton, QString());
        moveSourceCheck->setFocus(Qt::OtherFocusReason);
        return false;
    }
    return true;
}

bool ZDIXRayCard::checkOwnInputs()
{
    // No is the default button; answering No stops the start before any other check.
    if (deleteSourceCheck->isChecked()
        && KMMessageBox::critical(this, tr("Quelldateien löschen"),
                                  tr("Sind Sie sicher, dass die Quelldateien nach erfolgreicher Konvertierung "
                                     "gelöscht werden sollen?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QString())
               == QMessageBox::No)
        return false;
    const QString mindFile = mindFileEdit->text();
    // Returns false so that each refusal is shown and ends the check in one statement.
    auto refuseMindFile = [this](const QString &text) {
        KMMessageBox::critical(this, tr("mind-Datei"), text, QMessageBox::Ok, QMessageBox::NoButton, QString());
        mindFileEdit->lineEdit()->setFocus(Qt::OtherFocusReason);
        return false;
    };
    // The empty text is refused before it is looked up as a path.
    if (mindFile.isEmpty() || !QFileInfo::exists(mindFile))
        return refuseMindFile(tr("Die angegebene mind-Datei existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"));
    // A pipe of that name would hold the run in its open, where the stop
    // button cannot act.
    const KMCondition regular = checkRegularFile(mindFile);
    if (regular.bad())
        return refuseMindFile(regular.text());
    // "Temp" beside the program is shared with the other cards: this run
    // works in a folder of its own there.
    const QDir programDir(QCoreApplication::applicationDirPath());
    // Drops any folder still held from an earlier check, so only this run's folder exists.
    endOfRun();
    if (programDir.exists(QStringLiteral("Temp")) || programDir.mkdir(QStringLiteral("Temp")))
        m_runFolder = std::make_unique<QTemporaryDir>(programDir.filePath(QStringLiteral("Temp/DIX-Ray-XXXXXX")));
    // m_runFolder is still null when Temp could neither be found nor made.
    if (!m_runFolder || !m_runFolder->isValid()) {
        m_runFolder.reset();
        KMMessageBox::critical(this, tr("temporäres Verzeichnis"),
                               tr("Das temporäre Verzeichnis zum Entpacken der Dateien konnte nicht erstellt werden."),
                               QMessageBox::Ok, QMessageBox::NoButton, QString());
        return false;
    }
    // Every unpacking and clearing of the run works below this path.
    tempDirPath = adaptFileOrPathToSystem(m_runFolder->path());
    return true;
}

void ZDIXRayCard::endOfRun()
{
    // Removes the run folder with all that is left in it.
    m_runFolder.reset();
    m_buffers.reset();
}

void ZDIXRayCard::saveOwnSettings(QSettings &settings)
{
    settings.setValue(QStringLiteral("DeleteSourceFiles"), deleteSourceCheck->isChecked());
    settings.setValue(QStringLiteral("MindFile"), mindFileEdit->text());
    settings.setValue(QStringLiteral("IgnoreWinRarError"), ignoreWinRarCheck->isChecked());
}

// --- run -------------------------------------------------------------------------

void ZDIXRayCard::prepareAfterClock()
{
    // The run uses the value at its start, whatever the check shows later.
    m_ignoreWinRarErrors = ignoreWinRarCheck->isChecked();
    m_buffers = std::make_unique<KMReuseLargeBuffers>();
    // Skip count, study UID cache and CD numbers start empty, so nothing of an earlier run carries
    // over.
    skipped = 0;
    studyUidCache.clear();
    m_cdNumbers.clear();
    readMindDatabase();
}

QString ZDIXRayCard::successText() const
{
    // 12 successes and 3 skipped files read "12 / 3".
    return QStringLiteral("%1 / %2").arg(successes).arg(skipped);
}

void ZDIXRayCard::readMindDatabase()
{
    showBusy(tr("Lese mind-Datenbank..."));
    // Cleared first, so a failed read leaves an empty map, not the last run's.
    mindMap.clear();
    const QString path = mindFileEdit->text();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // The run goes on: files with their own study date still convert.
        writeErrorRow(path, ownError(tr("Die mind-Datei kann nicht gelesen werden."), file.errorString()));
        logLine(QStringLiteral("failed to read mind file: %1").arg(path), LogColorFailure);
        return;
    }
    ZMindDatabase::read(file, mindMap);
}

void ZDIXRayCard::convertFile(const QString &source)
{
    // Emptied before each source, so all the unpacking finds there is this source's.
    clearKormidaDirectory(tempDirPath, true, true);
    QString file;
    switch (detectFileType(source)) {
    case Archive:
        // The failure is counted and logged already; the source is neither moved nor deleted.
        if (!unpackArchive(source, file, m_ignoreWinRarErrors, &errors))
            return;
        break;
    case Raw:
        file = source;
        break;
    case Jpeg:
        ++skipped;
        break;
    }
    if (!file.isEmpty()) {
        // Content type 0 marks a frame container, anything else a raw image; both return true on
        // failure, leaving the source in place.
        const bool failed = detectContentType(file) == 0 ? splitContainerFile(file, source, &errors, &successes)
                                                         : convertRawFile(file, source, &errors, &successes);
        // Cleared as soon as the file is converted, before the source is moved.
        clearKormidaDirectory(tempDirPath, true, true);
        if (failed)
            return;
    }
    // Converted and skipped sources alike reach this line.
    moveSourceFile(source, true);
    // A skipped JPEG file was not converted: it is never deleted.
    if (deleteSourceCheck->isChecked() && !file.isEmpty())
        deleteSourceFile(source);
}

void ZDIXRayCard::deleteSourceFile(const QString &path)
{
    showStep(tr("lösche Quelldatei"));
    // Only a removed source has its records dropped.
    if (QFile::remove(path)) {
        forgetSource(path);
        logLine(QStringLiteral("original file removed: ") + path, LogColorSuccess);
    } else {
        logLine(QStringLiteral("failed to remove original file: ") + path, LogColorFailure);
    }
}

// --- source detection and unpacking ------------------------------------------------

SourceFileType ZDIXRayCard::detectFileType(const QString &path)
{
    showStep(tr("Ermittle Datei-Typ"));
    // Eight bytes tell the file type; detectContentType reads ten for the content.
    const QByteArray head = ZDIXRaySource::readHead(path, 8);
    // An unreadable file goes to the unpacking, which names the reason.
    return head.isNull() ? Archive : ZDIXRaySource::fileTypeOf(head);
}

int ZDIXRayCard::detectContentType(const QString &path)
{
    showStep(tr("Ermittle Inhalts-Typ"));
    return ZDIXRaySource::contentTypeOf(ZDIXRaySource::readHead(path, 10));
}

bool ZDIXRayCard::unpackArchive(const QString &archive, QString &unpacked, bool ignoreErrors, int *errorCount)
{
    showStep(tr("Entpacke Datei"));
    QStringList newFiles;
    QString reason;
    // The folder was emptied before, so newFiles names only what this archive held.
    if (!ZDIXRaySource::unpackNew(archive, tempDirPath, ignoreErrors, &newFiles, &reason)) {
        addErrorRow(archive, ownError(tr("Fehler beim Entpacken"), reason), *errorCount);
        logLine(QStringLiteral("failed to unzip the file"), LogColorFailure);
        return false;
    }
    // A gzip stream holds one file.
    unpacked = adaptFileOrPathToSystem(QDir(tempDirPath).filePath(newFiles.first()));
    return true;
}

// --- frame container -----------------------------------------------------------------

bool ZDIXRayCard::copyFrame(QIODevice &container, qint64 offset, qint64 size, const QString &target, QString *reason)
{
    // The part file lies beside the target, so the final rename stays within one folder.
    const QFileInfo fi(target);
    QTemporaryFile out(partFileTemplate(fi.absolutePath()));
    if (!out.open() || !container.seek(offset)) {
        *reason = out.errorString();
        return false;
    }
    // At most 4 MiB are held: a 10 MiB frame is read as 4, 4 and 2 MiB; a size of 0 makes an empty
    // file.
    QByteArray buffer(int(qMin<qint64>(size, 4 << 20)), Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const qint64 n = container.read(buffer.data(), qMin<qint64>(left, buffer.size()));
        // A read of 0 or less means the container ended before size bytes.
        if (n <= 0 || out.write(buffer.constData(), n) != n) {
            *reason = n <= 0 ? tr("Die Datei endet vor dem Ende des Frames.") : out.errorString();
            return false;
        }
        left -= n;
    }
    // The bytes are on disk before the name appears, so a target is never a partial frame.
    if (!out.flush() || !syncNewFile(out.fileName())) {
        *reason = out.errorString();
        return false;
    }
    bool exists = false;
    // The rename never replaces a file; on failure the destructor removes the part file.
    if (!renameNoReplace(out.fileName(), target, reason, &exists))
        return false;
    // After the rename the destructor must leave the file alone.
    out.setAutoRemove(false);
    return true;
}

// Returns true on failure; every frame is tried, and the container counts once, as an error or a
// success.
bool ZDIXRayCard::splitContainerFile(const QString &file, const QString &rowPath, int *errorCount, int *successCount)
{
    showStep(tr("Zerteile Datei"));
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        // Opening fails before any frame: counted at once, through addErrorRow.
        addErrorRow(rowPath, ownError(tr("Die Datei kann nicht geöffnet werden."), in.errorString()), *errorCount);
        logLine(QStringLiteral("failed to open file"), LogColorFailure);
        return true;
    }
    const QString name = getFileName(file);
    // A container unpacked from an archive is an image of the archive.
    const QString inner = file == rowPath ? QString() : name + QLatin1Char('/');
    const QString frameDir = QDir(tempDirPath).filePath(QStringLiteral("frame"));
    bool failed = false;
    // Marks the container failed and writes a row without counting it; the count comes once, after
    // the walk.
    auto frameFailed = [&](const QString &text, const QString &details, const QString &logText) {
        failed = true;
        logLine(logText, LogColorFailure);
        // The container counts once, at its end.
        writeErrorRow(rowPath, ownError(text, details));
    };

    // A return leaves only the current frame's handling.
    const ZFrameContainer::Walk walk = ZFrameContainer::walk(in, [&](const ZFrameContainer::Frame &f) {
        const QString frameText = tr("Frame %1").arg(f.index);
        qint64 offset = f.offset, size = f.size;
        std::unique_ptr<QFile> unzipped;
        // A zipped frame is copied out, unpacked and replaced by the single file it holds; offset
        // and size then cover that whole file.
        if (f.zipped) {
            // Each zipped frame unpacks into an empty folder: whatever it holds is new.
            QDir().mkpath(frameDir);
            // Emptied per frame, so newFiles names this frame's file only.
            clearKormidaDirectory(frameDir, true, true);
            const QString zipPath = QDir(frameDir).filePath(QStringLiteral("image.zip"));
            const QString outDir = QDir(frameDir).filePath(QStringLiteral("out"));
            QDir().mkpath(outDir);
            QString reason;
            QStringList newFiles;
            bool ok = copyFrame(in, f.offset, f.size, zipPath, &reason)
                && ZDIXRaySource::unpackNew(zipPath, outDir, m_ignoreWinRarErrors, &newFiles, &reason);
            // An archive holding no file or two of them is refused.
            if (ok && newFiles.size() != 1) {
                ok = false;
                reason = tr("Das Archiv enthält %1 Dateien statt einer.").arg(newFiles.size());
            }
            if (!ok) {
                frameFailed(tr("Fehler beim Entpacken"), frameText + QStringLiteral(": ") + reason,
                            QStringLiteral("failed to unzip the file"));
                return;
            }
            unzipped = std::make_unique<QFile>(QDir(outDir).filePath(newFiles.first()));
            if (!unzipped->open(QIODevice::ReadOnly)) {
                frameFailed(tr("Fehler beim Entpacken"), frameText + QStringLiteral(": ") + unzipped->errorString(),
                            QStringLiteral("failed to unzip the file"));
                return;
            }
            // Copy and comparison now read the unpacked file from its start.
            offset = 0;
            size = unzipped->size();
        }
        showStep(tr("Erstelle DICOM-Ziel-Datei"));
        // Not through arg(): a "%" in the container's name would take the number.
        const QString target = targetPath(name + QLatin1Char('.') + QString::number(f.index) + QStringLiteral(".dcm"));
        // Either the unpacked file or the container itself, read from offset.
        QIODevice &frame = unzipped ? static_cast<QIODevice &>(*unzipped) : static_cast<QIODevice &>(in);
        const QString image = inner + QStringLiteral("frame %1").arg(f.index);
        // A dangling link also occupies the name.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
            // Frames are copied unchanged: the same bytes in the file
            // recorded for this frame were copied by a run that ended before
            // the container was moved or deleted.
            if (recordedTarget(rowPath, image) == target && ZConversionOutput::holdsBytes(target, frame, offset, size)) {
                // A kept frame leaves failed unset, so it counts toward the container's success.
                logImageKept(target);
                return;
            }
            frameFailed(tr("Zieldatei schon vorhanden."), frameText + QStringLiteral(": ") + target,
                        QStringLiteral("target file already exists"));
            return;
        }
        QString reason;
        // The record is made before the copy: a kill after the rename still leaves a record naming
        // the file; a failed record stops the copy.
        const KMCondition noted = recordTarget(rowPath, image, target);
        if (noted.bad())
            reason = noted.createFullText();
        // copyFrame does not run when the record failed.
        if (noted.bad() || !copyFrame(frame, offset, size, target, &reason)) {
            failed = true;
            logLine(QStringLiteral("failed to save target file (%1)").arg(target), LogColorFailure);
            writeErrorRow(rowPath, ownError(QStringLiteral("failed to copy extracted dicom file"),
                                            frameText + QStringLiteral(": ") + reason));
        }
    });

    // A fault of the container itself fails it too, after all reachable frames were handled.
    if (walk.fault != ZFrameContainer::Fault::None)
        frameFailed(ZFrameContainer::faultText(walk), ZFrameContainer::faultDetails(walk),
                    ZFrameContainer::faultLogText(walk));
    // Missing frames are only noted in the log; the container may still count as a success.
    if (walk.incomplete)
        logLine(QStringLiteral("incomplete file (not all frames included)"), LogColorInfo);
    if (failed) {
        ++*errorCount;
        setText(progress->errorEdit, QString::number(*errorCount));
    } else {
        ++*successCount;
    }
    return failed;
}

// --- raw image -------------------------------------------------------------------------

int ZDIXRayCard::cdNumberOfFolder(const QString &folder)
{
    // Each folder is scanned once per run; prepareAfterClock empties the cache.
    auto it = m_cdNumbers.constFind(folder);
    if (it != m_cdNumbers.constEnd())
        return it.value();
    // Hidden and system files count too.
    const QStringList disks =
        QDir(folder).entryList({QStringLiteral("disk*")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    const int number = ZRawImage::cdNumberOf(disks);
    m_cdNumbers.insert(folder, number);
    return number;
}

bool ZDIXRayCard::convertRawFile(const QString &file, const QString &sourcePath, int *errorCount, int *successCount)
{
    // Counts, logs and returns true, so each check ends with one statement.
    auto fail = [&](const ZRawImage::Failure &f) {
        addErrorRow(sourcePath, f.condition(), *errorCount);
        logLine(f.logText, LogColorFailure);
        return true;
    };
    showStep(tr("Zerteile Datei"));
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return fail({tr("Die Datei kann nicht geöffnet werden."), in.errorString(), QStringLiteral("failed to open file")});
    const ZRawImage::Layout layout = ZRawImage::readLayout(in);
    const ZRawImage::InfoBlock info = ZRawImage::InfoBlock::parse(layout.infoBlock);

    showStep(tr("Feststellung von Bildinformationen"));
    // The mind record is found by the source's file name, not the unpacked file's.
    const MindRecord mind = mindMap[getFileName(sourcePath)];
    ZRawImage::Failure f;
    // Checks run in order (CD number, info block, pixel pitch and study date, patient ID); the
    // first failure ends the file with nothing written.
    if (!ZRawImage::checkCdNumber(mind, cdNumberOfFolder(getPathName(sourcePath)), &f))
        return fail(f);
    const KMCondition valid = ZRawImage::validateInfo(info);
    if (valid.bad())
        return fail({valid.text(), QString(), valid.text()});
    QDateTime studyDateTime;
    if (!ZRawImage::checkPixelPitch(info, &f) || !ZRawImage::studyDateTime(info, mind, &studyDateTime, &f))
        return fail(f);
    const QString patientId = info.value(QStringLiteral("PKZL"));
    logLine(QStringLiteral("patient id is: %1").arg(patientId), LogColorInfo);
    if (!ZRawImage::checkPatientId(mind, patientId, &f))
        return fail(f);
    QStringList warnings;
    ZRawImage::Records records = ZRawImage::recordsOf(info, studyDateTime, &warnings);
    logLine(QStringLiteral("patient name is: %1").arg(records.patient.name.fullName()), LogColorInfo);

    showStep(tr("Erzeuge DICOM Tags"));
    // The cache is shared by the whole run.
    records.study.studyInstanceUid = ZRawImage::studyUid(info, studyDateTime.date(), studyUidCache, &warnings);
    // The text encoding and the declared character set come from the same codec, with ISO_IR 100
    // when no defined term fits.
    QTextCodec *codec = possibleTextCodecForDicom(info.values());
    std::unique_ptr<DcmDataset> ds(ZRawImage::createDataset(in, layout, records.series.modality, codec,
                                                            charSetValueForCodec(codec, QStringLiteral("ISO_IR 100")), &f));
    if (!ds)
        return fail(f);
    {
        // The image is decoded to prove the pixels can be read; the block ends it before the data
        // set is filled further.
        KMDicomImage image(ds.get(), false, false, nullptr, ds->getOriginalXfer(), 0, 0, 1);
        DicomImage *di = image.dcmtkImage(true);
        const EI_Status status = di ? di->getStatus() : EIS_InvalidDocument;
        if (status != EIS_Normal) {
            const QString text = QString::fromLatin1(DicomImage::getString(status));
            // DCMTK's text for the status serves as row and log text.
            return fail({text, QString(), text});
        }
        ZRawImage::putWindow(image, ds.get(), codec);
    }
    KMImageInfo image = KMImageInfo::fromDataset(ds.get(), codec);
    // Each raw file makes one image, always number 1.
    image.instanceNumber = QStringLiteral("1");
    image.acquisitionDateTime = studyDateTime;
    image.contentDateTime = studyDateTime;
    records.patient.insertInDataset(ds.get(), codec);
    records.study.insertInDataset(ds.get(), codec);
    records.series.insertInDataset(ds.get(), codec);
    image.insertInDataset(ds.get(), codec);
    ZRawImage::putInfoAttributes(ds.get(), info, records, codec, &warnings);
    // Warnings gathered from all steps are logged together; none stops the file.
    for (const QString &w : qAsConst(warnings))
        logLine(QStringLiteral("warning: ") + w, LogColorFailure);
    // A refused value gets an error row and no file; prepareForIod has logged it already.
    const KMCondition complete = ZConversionOutput::prepareForIod(ds.get(), codec);
    if (complete.bad()) {
        addErrorRow(sourcePath, complete, *errorCount);
        return true;
    }

    showStep(tr("Erstelle DICOM-Ziel-Datei"));
    // Source "X" gives the target "X.dcm".
    const QString target = targetPath(getFileName(sourcePath) + QStringLiteral(".dcm"));
    // A raw file from an archive is keyed by its unpacked name, a direct one by an empty image.
    const QString inner = file == sourcePath ? QString() : getFileName(file);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        // The file recorded for this source holding this image: the output
        // of a run that ended before the source was moved or deleted.
        // Anything else there is guarded, another source's file above all.
        if (recordedTarget(sourcePath, inner) != target || !ZConversionOutput::holdsImage(target, ds.get()))
            return fail({tr("Zieldatei schon vorhanden."), target, QStringLiteral("target file already exists")});
        // A kept file counts as a success.
        logImageKept(target);
        ++*successCount;
        return false;
    }
    // Recorded first, so a kill during the save leaves a record naming the file; saveFile never
    // writes over an existing file.
    KMCondition saved = recordTarget(sourcePath, inner, target);
    if (saved.good())
        saved = ZConversionOutput::saveFile(ds.get(), target);
    if (saved.bad()) {
        logLine(QStringLiteral("failed to save target file (%1)").arg(target), LogColorFailure);
        addErrorRow(sourcePath, saved, *errorCount);
        return true;
    }
    ++*successCount;
    return false;
}
