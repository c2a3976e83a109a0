/*
 * Converts a folder of scanned files into DICOM images, using three CSV tables (ID, OD, PD) as the
 * source of patient and study data. prepareBeforeClock imports the tables into a run database,
 * builds m_lookups and resets the per-run state: the UID maps, the DICOM counter, the source
 * folder, the date and time formats and the physician record. It must succeed before convertFile
 * is called. convertFile can unpack an archive first. A DICOM file found in an archive is moved
 * into the target unchanged; any other file is looked up in OD and PD and its pages are written as
 * Secondary Capture images through writePage. A source is moved only when handling it added no
 * error.
 */
#include "ZArcforgeCard.h"

#include "ZConversionOutput.h"
#include "ZImageImportDefWidget.h"
#include "ZPageConversion.h"
#include "ZProgressWidget.h"

#include "KMConfig.h"
#include "KMDicomImage.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMImage.h"
#include "KMLog.h"
#include "KMMessageBox.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QSettings>
#include <QSqlRecord>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <climits>

namespace {

// The frame settings for this card: its settings group, the unpack options, the done folder, and
// an exclude filter that defaults to *.dcm.
ZConversionCard::Frame arcforgeFrame()
{
    ZConversionCard::Frame f;
    f.settingsGroup = QStringLiteral("Arcforge");
    f.unpackOptions = true;
    f.doneFolder = true;
    f.doneCheckTitle = QStringLiteral("Dateien verschieben");
    f.excludeDefault = QStringLiteral("*.dcm");
    f.startLogLine = QStringLiteral("start tag edit process");
    return f;
}

KMCondition ownError(const QString &text, const QString &details = QString())
{
    return KMCondition(KMCondition::StatusOwnError, text, details);
}

// Every regular file the archive left in the folder, wherever it stored
// it, by its path relative to the folder.
QStringList unpackedFiles(const QString &dir)
{
    QStringList names;
    // Finds files only, hidden and system files included and links left out, in every subfolder.
    // The names are sorted because the iterator gives no fixed order; a file in a subfolder
    // appears as "sub/x.tif".
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(dir).relativeFilePath(it.next());
    names.sort();
    return names;
}

} // namespace

ZArcforgeCard::ZArcforgeCard(QWidget *parent) : ZConversionCard(arcforgeFrame(), parent)
{
    const auto settings = openSettings();

    databaseBox = new QGroupBox(tr("Datenbanken für Konvertierung"));
    auto *grid = new QGridLayout(databaseBox);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(2);
    const QString filter = tr("CSV-Dateien *.csv *.txt");
    // Each row pairs a label with a file selector, filled from the settings value under the given
    // key.
    auto fileRow = [&](int row, const QString &label, const QString &key) {
        grid->addWidget(new QLabel(label, databaseBox), row, 0);
        auto *edit = new KMEditAndSelectFile(databaseBox, true, QString(), filter, tr("Datenbank"));
        edit->setText(settings->value(key, QString()).toString());
        grid->addWidget(edit, row, 1);
        return edit;
    };
    idFileEdit = fileRow(0, QStringLiteral("ID:"), QStringLiteral("IDFile"));
    odFileEdit = fileRow(1, QStringLiteral("OD:"), QStringLiteral("ODFile"));
    pdFileEdit = fileRow(2, QStringLiteral("PD:"), QStringLiteral("PDFile"));

    grid->addWidget(new QLabel(tr("Trennzeichen:"), databaseBox), 3, 0);
    auto *separators = new QHBoxLayout;
    separatorGroup = new QButtonGroup(databaseBox);
    const QStringList labels{tr("Tabstopp"), tr("Semikolon"), tr("Komma"), tr("Leerzeichen")};
    for (int id = 0; id < labels.size(); ++id) {
        auto *radio = new QRadioButton(labels.at(id), databaseBox);
        separatorGroup->addButton(radio, id);
        separators->addWidget(radio);
    }
    // The four radios get ids 0 to 3 in label order, and Tabstopp (id 0) is checked when the card
    // is built; prepareBeforeClock passes the checked id to ZArcforge::separatorForId.
    separatorGroup->button(0)->setChecked(true);
    separators->addStretch();
    grid->addLayout(separators, 3, 1);

    grid->addWidget(new QLabel(tr("Formatierungen:"), databaseBox), 4, 0);
    auto *formats = new QHBoxLayout;
    formats->addWidget(new QLabel(tr("Datum:"), databaseBox));
    dateFormatEdit = new QLineEdit(settings->value(QStringLiteral("DateFormat"), QStringLiteral("yyyy-MM-dd")).toString(),
                                   databaseBox);
    dateFormatEdit->setToolTip(tr("yyyy - Jahr\nMM - Monat\ndd - Tag"));
    formats->addWidget(dateFormatEdit);
    formats->addWidget(new QLabel(tr("Uhrzeit:"), databaseBox));
    timeFormatEdit = new QLineEdit(settings->value(QStringLiteral("TimeFormat"), QStringLiteral("hh:mm:ss")).toString(),
                                   databaseBox);
    timeFormatEdit->setToolTip(tr("hh - Stunde\nmm - Minute\nss - Sekunde"));
    formats->addWidget(timeFormatEdit);
    formats->addStretch();
    grid->addLayout(formats, 4, 1);

    addOwnBox(databaseBox);
}

ZArcforgeCard::~ZArcforgeCard() = default;

// Only a pair in which one name ends in ".xml" (case ignored) yields an index: ["scan.tif",
// "scan.XML"] gives 0 and ["a.xml", "b.pdf"] gives 1. Any other count, or a pair with no XML file,
// gives -1.
int ZArcforgeCard::indexOfNonXmlFile(const QStringList &names)
{
    if (names.size() != 2)
        return -1;
    const auto isXml = [](const QString &n) { return n.toLower().endsWith(QLatin1String(".xml")); };
    if (isXml(names.at(1)))
        return 0;
    if (isXml(names.at(0)))
        return 1;
    return -1;
}

QString ZArcforgeCard::successText() const
{
    // Example: 12 successes, 3 of which were DICOM files copied out of archives, show as "12
    // (DICOM: 3)".
    return QStringLiteral("%1 (DICOM: %2)").arg(successes).arg(m_dicomCount);
}

// --- checks and settings --------------------------------------------------------

bool ZArcforgeCard::checkOwnInputs()
{
    // Each of the three tables must name an existing regular file. The first one that fails stops
    // the check and gets the focus.
    const struct {
        KMEditAndSelectFile *edit;
        const char *title;
    } fields[] = {{idFileEdit, "ID-Datenbank"}, {odFileEdit, "OD-Datenbank"}, {pdFileEdit, "PD-Datenbank"}};
    for (const auto &f : fields) {
        const QString path = f.edit->text();
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            // What is there but no file (a pipe would hold the table import)
            // is named as what it is.
            const QString text = !path.isEmpty() && QFileInfo::exists(path)
                ? checkRegularFile(path).text()
                : tr("Die angegebene Datenbankdatei existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");
            // The title is kept untranslated in the table and translated here, when the message is
            // shown.
            KMMessageBox::critical(this, tr(f.title), text, QMessageBox::Ok, QMessageBox::NoButton, QString());
            f.edit->lineEdit()->setFocus(Qt::OtherFocusReason);
            return false;
        }
    }
    return true;
}

void ZArcforgeCard::saveOwnSettings(QSettings &settings)
{
    settings.setValue(QStringLiteral("IDFile"), idFileEdit->text());
    settings.setValue(QStringLiteral("ODFile"), odFileEdit->text());
    settings.setValue(QStringLiteral("PDFile"), pdFileEdit->text());
    settings.setValue(QStringLiteral("DateFormat"), dateFormatEdit->text());
    settings.setValue(QStringLiteral("TimeFormat"), timeFormatEdit->text());
}

// --- tables -----------------------------------------------------------------------

KMCondition ZArcforgeCard::importTable(QSqlDatabase db, const QString &table, const QString &definitionFile,
                                       const QString &dataFile, QChar separator)
{
    ZArcforge::ImportSteps steps;
    steps.showStep = [this](const QString &text) { showStep(text); };
    // Worked example: a 3 GB data file is 3221225472 bytes, more than INT_MAX, so it shifts by 10
    // and the bar's maximum becomes 3145728.
    steps.showProgress = [this](qint64 maximum, qint64 value) {
        // The bar counts in ints; a file beyond 2 GB is shown in kilobytes.
        const int shift = maximum > INT_MAX ? 10 : 0;
        runFields().progressBar->setRange(0, int(maximum >> shift));
        runFields().progressBar->setValue(int(value >> shift));
        processEvents();
    };
    // The flag is read on every call, so a stop requested while a table is importing is seen
    // before the import ends.
    steps.stopRequested = [this] { return stopRequested; };
    return ZArcforge::importTable(db, table, definitionFile, dataFile, separator, steps);
}

bool ZArcforgeCard::prepareBeforeClock()
{
    // The look-ups of an earlier run hold the connection that is replaced now.
    m_lookups.reset();
    // The tables are imported in order ID, OD, PD, and the first failure skips the rest.
    QSqlDatabase db = ZArcforge::openRunDatabase();
    const QChar separator = ZArcforge::separatorForId(separatorGroup->checkedId());
    const struct {
        const char *table;
        const char *definition;
        KMEditAndSelectFile *data;
    } tables[] = {{"SLW_ID", "SLW_ID_TABLE.TXT", idFileEdit},
                  {"SLW_OD", "SLW_OD_TABLE.TXT", odFileEdit},
                  {"SLW_PD", "SLW_PD_TABLE.TXT", pdFileEdit}};
    KMCondition cond;
    for (const auto &t : tables) {
        // The definitions belong to the installation: they lie in the working folder.
        cond = importTable(db, QLatin1String(t.table), QDir::current().absoluteFilePath(QLatin1String(t.definition)),
                           t.data->text(), separator);
        if (cond.bad())
            break;
    }
    // The look-ups are only built when all three imports succeeded; their own prepare step can
    // still fail.
    if (cond.good()) {
        m_lookups = std::make_unique<ZArcforge::Lookups>(db);
        cond = m_lookups->prepare();
    }
    if (cond.bad()) {
        m_lookups.reset();
        // A stop by the user ends preparation without a message; any other failure is shown. The
        // bar is reset to 0 of 1 in both cases.
        if (cond.status() != ZArcforge::StopStatus)
            cond.showMessage(QString(), nullptr);
        runFields().progressBar->setRange(0, 1);
        runFields().progressBar->setValue(0);
        return false;
    }
    // The UID maps are emptied, so no study or series UID is carried over from an earlier run.
    m_studyUids.clear();
    m_seriesUids.clear();
    m_dicomCount = 0;
    // The source folder is made absolute, so convertImage can express each source as a path
    // relative to it.
    m_sourceDir = QDir(QFileInfo(importDef->sourceDirEdit->text()).absoluteFilePath());
    m_dateFormat = dateFormatEdit->text();
    m_timeFormat = timeFormatEdit->text();
    m_physician = getConfigGroup<KMCfgGroupPhysicianInfo>();
    return true;
}

// --- one source file ----------------------------------------------------------------

void ZArcforgeCard::convertFile(const QString &source)
{
    // Failures show up as a higher error count. Comparing against this value decides whether the
    // source may be moved.
    const int errorsBefore = errors;
    // Unpacking needs both the unzip option and a temporary folder for the run.
    const bool unpacking = importDef->unzipCheck->isChecked() && !runTempDir().isEmpty();
    const QString file = unpacking ? unpack(source) : source;
    if (!file.isEmpty()) {
        // The DCM check (case ignored) applies only to unpacked files; a plain source ending in
        // .dcm goes through convertImage.
        if (unpacking && getFileExtension(file).toUpper() == QLatin1String("DCM"))
            copyDicomFile(source, file);
        else
            convertImage(source, file);
    }
    // For an unpacked file it is the archive that moves.
    if (errors == errorsBefore)
        moveSourceFile(source);
    // The temporary folder is emptied after each archive, whatever the outcome was.
    if (unpacking)
        clearTemp();
}

QString ZArcforgeCard::unpack(const QString &source)
{
    showStep(tr("Entpacke Datei"));
    const QString temp = runTempDir();
    // What an earlier archive or another program left there must not pass
    // for this archive's files.
    const KMCondition cleared = clearKormidaDirectory(temp, true, true);
    // Unzipping is not attempted when clearing failed; -1 then marks the failure.
    const int rc = cleared.good() ? importDef->unzip(source, temp) : -1;
    const QStringList names = unpackedFiles(temp);
    if (cleared.bad() || rc != 0 || names.isEmpty()) {
        // The reason is chosen in order: clearing failed, then the unzip exit code, then an
        // archive with no files.
        const QString details = cleared.bad() ? cleared.createFullText()
            : rc != 0                         ? tr("Das Entpackprogramm endete mit dem Code %1.").arg(rc)
                                              : tr("Das Archiv enthält keine Datei.");
        failFile(source, ownError(tr("Fehler beim Entpacken"), details), QStringLiteral("failed to unzip the file"));
        return QString();
    }
    // A single file is taken as it is; with two files, the one that is not XML is taken. Anything
    // else fails, and the names are listed in the details.
    const int index = names.size() == 1 ? 0 : indexOfNonXmlFile(names);
    if (index < 0) {
        failFile(source, ownError(tr("Archiv enthält mehrere Dateien"), names.join(QLatin1Char('\n'))),
                 QStringLiteral("archive includes more than one file"));
        return QString();
    }
    return adaptFileOrPathToSystem(QDir(temp).filePath(names.at(index)));
}

void ZArcforgeCard::copyDicomFile(const QString &source, const QString &file)
{
    logLine(QStringLiteral("archive includes a DICOM file - copy to target folder"), LogColorInfo);
    // The unpacked file is ours to move; an existing target is never replaced.
    // The copy recorded for it by a run that ended before the archive was
    // moved is not copied twice when it holds these very bytes.
    const QString image = getFileName(file);
    // The target recorded earlier for this source and name, empty when there is none.
    const QString recorded = recordedTarget(source, image);
    if (!recorded.isEmpty()) {
        QFile unpacked(file);
        // The earlier copy counts as done only when the unpacked file is a regular file (not a
        // link) whose bytes all match it. It is then counted both as a success and as a DICOM
        // file.
        if (!QFileInfo(file).isSymLink() && checkRegularFile(file).good() && unpacked.open(QIODevice::ReadOnly)
            && ZConversionOutput::holdsBytes(recorded, unpacked, 0, unpacked.size())) {
            logImageKept(recorded);
            ++successes;
            ++m_dicomCount;
            return;
        }
    }
    QString target = targetPath(image);
    // Free name search: when "img.dcm" is taken the next try is "img (2).dcm", then "img (3).dcm".
    // A dangling link also counts as taken.
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = targetPath(QStringLiteral("%1 (%2).%3").arg(getFileName(file, false)).arg(n).arg(getFileExtension(file)));
    // The target is recorded before the move, so a later run can find the copy through
    // recordedTarget.
    const KMCondition noted = recordTarget(source, image, target);
    if (noted.bad()) {
        failFile(source, ownError(tr("Fehler beim Kopieren der DICOM-Datei ins Zielarchiv"), noted.createFullText()),
                 QStringLiteral("failed to copy DICOM file to target folder"));
        return;
    }
    QString error;
    // Only NotCopied counts as a failure; every other result of the move is treated as done.
    if (moveFileNoReplace(file, target, &error) == KMMoveResult::NotCopied) {
        failFile(source, ownError(tr("Fehler beim Kopieren der DICOM-Datei ins Zielarchiv"), error),
                 QStringLiteral("failed to copy DICOM file to target folder"));
        return;
    }
    ++successes;
    ++m_dicomCount;
}

void ZArcforgeCard::convertImage(const QString &source, const QString &file)
{
    showStep(tr("Abfrage von Datenbankinformationen (OD)"));
    QSqlRecord od;
    QString error;
    // Where the source lies below the source folder tells rows of one name
    // apart: for an unpacked file, where its archive lies.
    switch (m_lookups->findFile(getFileName(file), m_sourceDir.relativeFilePath(source), od, &error)) {
    // A file must match exactly one patient in OD; no match and several patients each fail the
    // source.
    case ZArcforge::Lookups::FileFound:
        break;
    case ZArcforge::Lookups::FileNotFound:
        failFile(source, ownError(tr("Datei in Tabelle SLW_OD nicht gefunden"), error),
                 QStringLiteral("could not found file in SLW_OD (%1)").arg(source));
        return;
    case ZArcforge::Lookups::FileOfSeveralPatients:
        failFile(source, ownError(tr("Datei in Tabelle SLW_OD mehreren Patienten zugeordnet"), error),
                 QStringLiteral("file belongs to more than one patient in SLW_OD (%1)").arg(source));
        return;
    }
    showStep(tr("Auswertung der Datenbankergebnisse (OD)"));
    // The OWNER column gives the patient ID, which is used for the PD lookup and as part of the
    // UID keys.
    const QString patientId = od.value(QStringLiteral("OWNER")).toString();
    logLine(QStringLiteral("patient id is: %1").arg(patientId), LogColorInfo);

    showStep(tr("Abfrage von Datenbankinformationen (PD)"));
    QSqlRecord pd;
    if (!m_lookups->findPatient(patientId, pd, &error)) {
        failFile(source, ownError(tr("Patienten-ID in Tabelle SLW_PD nicht gefunden"), error),
                 QStringLiteral("could not found patient id in SLW_PD (%1)").arg(patientId));
        return;
    }
    showStep(tr("Auswertung der Datenbankergebnisse (PD)"));
    const KMPatientInfo patientInfo = ZArcforge::patientFromRow(patientId, pd, m_dateFormat);
    logLine(QStringLiteral("patient name is: %1").arg(patientInfo.name.fullName()), LogColorInfo);

    showStep(tr("Erzeuge DICOM Tags"));
    const QString seriesValue = od.value(QStringLiteral("SERIES")).toString();
    KMStudyInfo studyInfo;
    // Study and series UIDs are both keyed by the patient ID and the OD row's SERIES value; each
    // lambda supplies a newly created UID.
    studyInfo.studyInstanceUid = m_studyUids.uid(patientId, seriesValue, [] {
        KMStudyInfo s;
        s.createUID();
        return s.studyInstanceUid;
    });
    studyInfo.dateTime = ZArcforge::studyDateTime(od, m_dateFormat, m_timeFormat);
    studyInfo.description = od.value(QStringLiteral("APPL")).toString();
    KMSeriesInfo seriesInfo;
    seriesInfo.seriesInstanceUid = m_seriesUids.uid(patientId, seriesValue, [] {
        KMSeriesInfo s;
        s.createUID();
        return s.seriesInstanceUid;
    });
    // Pages of documents and films: "other".
    seriesInfo.modality = Modality::OT;
    // The series takes the study's date and time.
    seriesInfo.dateTime = studyInfo.dateTime;
    KMPatient patient(patientInfo, KMDataSourceNew);
    KMStudy study(&patient, studyInfo, KMDataSourceNew);
    KMSeries series(&study, seriesInfo, KMDataSourceNew, nullptr, true);

    ZPageConversionSteps steps;
    steps.texts = QStringList{patientInfo.patientId(),  patientInfo.name.tagString(), patientInfo.address,
                              patientInfo.phone,        studyInfo.description,        m_physician->institutionName,
                              m_physician->institutionAddress};
    steps.showStep = [this](const QString &text) { showStep(text); };
    steps.addError = [this](const QString &src, const KMCondition &cond) { addErrorRow(src, cond, errors); };
    // The lambda captures series and source by reference, so it is only valid during convertPages.
    steps.completePage = [&](ZConvertedPage &page, QString &target) {
        return writePage(&series, page, source, file, target);
    };
    // A success is counted once per source, however many pages it gave.
    if (convertPages(file, source, steps))
        ++successes;
}

// The page with the card's records and Secondary Capture attributes, saved
// as the target file; the page's data set and image object go with it.
KMCondition ZArcforgeCard::writePage(KMSeries *series, ZConvertedPage &page, const QString &source, const QString &file,
                                     QString &target)
{
    // ds stays a raw pointer after the data set is released into the KMImage. It stays valid while
    // image lives, and image is destroyed when writePage returns.
    DcmDataset *ds = page.dataset.get();
    QTextCodec *codec = page.codec;
    KMImageInfo info = KMImageInfo::fromDataset(ds, codec);
    info.imageType = QStringLiteral("ORIGINAL\\SECONDARY");
    info.instanceNumber = QString::number(page.number);
    info.acquisitionDateTime = series->study()->studyInfo().dateTime;
    info.contentDateTime = info.acquisitionDateTime;
    KMDicomImage *dicomImage = page.image.release();
    std::unique_ptr<KMImage> image(new KMImage(series, info, KMDataSourceNew, dicomImage, page.dataset.release()));

    // The records are written in order patient, study, series, image. The putTextIfMissing calls
    // after them only fill attributes that are still absent.
    series->patient()->patientInfo().insertInDataset(ds, codec);
    series->study()->studyInfo().insertInDataset(ds, codec);
    series->seriesInfo().insertInDataset(ds, codec);
    info.insertInDataset(ds, codec);
    ZConversionOutput::putTextIfMissing(ds, DCM_ConversionType, QStringLiteral("WSD"), codec);
    ZConversionOutput::putTextIfMissing(ds, DCM_DateOfSecondaryCapture, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")), codec);
    ZConversionOutput::putTextIfMissing(ds, DCM_TimeOfSecondaryCapture, QTime::currentTime().toString(QStringLiteral("hhmmss")), codec);
    ZConversionOutput::putTextIfMissing(ds, DCM_PatientOrientation, QString(), codec);
    ZConversionOutput::putTextIfMissing(ds, DCM_InstitutionName, m_physician->institutionName, codec);
    ZConversionOutput::putTextIfMissing(ds, DCM_InstitutionAddress, m_physician->institutionAddress, codec);

    // "scan-2.dcm" for page 2 of scan.tif; "scan-2 (2).dcm" when another
    // source of that name was written before: nothing is ever replaced.
    const QString name = getFileName(file, false) + QLatin1Char('-') + QString::number(page.number);
    // The default name is set first, so the caller has a target to report even when prepareForIod
    // fails.
    target = targetPath(name + QStringLiteral(".dcm"));
    const KMCondition valid = ZConversionOutput::prepareForIod(ds, codec);
    if (valid.bad())
        return valid;
    // An archive's file is an image of the archive.
    const QString inner = file == source ? QString() : getFileName(file) + QLatin1Char('/');
    // Example of the identity: page 2 of scan.tif read from an archive becomes "scan.tif/page 2";
    // for a file that was not unpacked it is just "page 2".
    const ImageTarget t = imageTarget(source, inner + QStringLiteral("page %1").arg(page.number), name, ds);
    target = t.path;
    // A page already written for this identity is logged as kept and returns success without being
    // saved again.
    if (t.done) {
        logImageKept(target);
        return KMCondition();
    }
    if (t.error.bad())
        return t.error;
    // The page is saved as Explicit VR Little Endian.
    return image->saveImage(target, 0, -1, EXS_LittleEndianExplicit);
}

void ZArcforgeCard::clearTemp()
{
    // Clearing is only logged; a failure here does not count as an error for the source.
    if (clearKormidaDirectory(runTempDir(), true, true).good())
        logLine(QStringLiteral("temporary file removed"), LogColorSuccess);
    else
        logLine(QStringLiteral("failed to remove temporary file"), LogColorFailure);
}
