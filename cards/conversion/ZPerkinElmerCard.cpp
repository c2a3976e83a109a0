/*
 * Converts each DICOM file of a PerkinElmer detector backup into a new DICOM file. convertFile
 * passes over backup.ini itself, gets the folder's backup.ini through findBackupIni, loads the
 * data set, rewrites the patient, date, time, UID and generator attributes, checks the result with
 * prepareForIod and saves it under its new SOP Instance UID. The parsed backup.ini is cached per
 * folder in m_folder, m_iniPath, m_iniRead and m_ini. prepareAfterClock clears m_folder so that
 * the next run reads every folder afresh. Each failure leaves one error row for the file and
 * returns, and successes grows only after a save.
 */
#include "ZPerkinElmerCard.h"

#include "ZConversionOutput.h"

#include "KMDicomUtils.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMSingleFilesDatas.h"

#include <QDir>
#include <QFileInfo>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>

namespace {
ZConversionCard::Frame perkinElmerFrame()
{
    ZConversionCard::Frame f;
    f.settingsGroup = QStringLiteral("PerkinElmer");
    f.doneFolder = false;
    // Its targets are named by the new UIDs of each write: none is looked
    // for on a rerun.
    f.recordsTargets = false;
    f.startLogLine = QStringLiteral("start procedure code integration process (for Perkin Elmer backup files)");
    return f;
}

// Writes the value as Latin-1 and replaces any existing element; it is used for plain values such
// as dates, times, UIDs and fixed numbers.
void put(DcmDataset *ds, const DcmTagKey &tag, const QString &value)
{
    ds->putAndInsertString(tag, value.toLatin1().constData(), OFTrue);
}
} // namespace

ZPerkinElmerCard::ZPerkinElmerCard(QWidget *parent) : ZConversionCard(perkinElmerFrame(), parent) {}

ZPerkinElmerCard::~ZPerkinElmerCard() = default;

// Clearing m_folder alone is enough, because findBackupIni resets the path, the read result and
// the parsed values whenever the folder differs.
void ZPerkinElmerCard::prepareAfterClock()
{
    // A backup.ini edited between two runs is read afresh.
    m_folder.clear();
}

void ZPerkinElmerCard::convertFile(const QString &source)
{
    // The backup.ini lies among the images it describes; it is read for
    // them, not converted, and is no failure.
    if (getFileName(source).compare(QLatin1String("backup.ini"), Qt::CaseInsensitive) == 0) {
        // This is logged as information only: no error row is added and successes is not counted.
        logLine(QStringLiteral("backup info file, not converted (%1)").arg(source), LogColorInfo);
        return;
    }
    showStep(tr("Suche zugehörige backup.ini"));
    // On false, findBackupIni has already written the file's error row.
    if (!findBackupIni(source))
        return;

    showStep(tr("ermittle verwendeten Procedure Code"));
    QString pcode = m_ini.procedureCode();
    // A missing procedure code is logged but does not fail the file: the placeholder becomes the
    // patient name and ID.
    if (pcode.isEmpty()) {
        logLine(QStringLiteral("could not found PCode in backup info file %1").arg(m_iniPath), LogColorFailure);
        pcode = QStringLiteral("NO-PCODE");
    }

    showStep(tr("Lade Datei"));
    DcmDataset *loaded = nullptr;
    // Ownership of the loaded data set goes into the unique_ptr at once, so the data set is freed
    // on every return below, whether or not the read succeeded.
    const KMCondition read = readDataset(source, &loaded, true);
    std::unique_ptr<DcmDataset> ds(loaded);
    // A good result without a data set still fails, with a generic load error.
    if (read.bad() || !ds) {
        failFile(source, read.bad() ? read : KMCondition(KMCondition::StatusOwnError, tr("Fehler beim Laden")),
                 QStringLiteral("failed to load the file"));
        return;
    }

    showStep(tr("setze DICOM Tags"));
    // The procedure code in the character set the file declares.
    QTextCodec *codec = codecFromDataset(ds.get());
    // The code is encoded with the codec of the character set the file declares, not as Latin-1
    // like the other values.
    const QByteArray code = codec->fromUnicode(pcode);
    ds->putAndInsertString(DCM_PatientName, code.constData(), OFTrue);
    ds->putAndInsertString(DCM_PatientID, code.constData(), OFTrue);
    // One timestamp, the source's modification time, supplies the study, series and acquisition
    // dates and times alike.
    const QDateTime modified = QFileInfo(source).lastModified();
    const QString date = dateToTagString(modified.date()), time = timeToTagString(modified.time());
    put(ds.get(), DCM_StudyDate, date);
    put(ds.get(), DCM_StudyTime, time);
    put(ds.get(), DCM_SeriesDate, date);
    put(ds.get(), DCM_SeriesTime, time);
    put(ds.get(), DCM_AcquisitionDate, date);
    put(ds.get(), DCM_AcquisitionTime, time);
    using namespace ZConversionOutput;
    put(ds.get(), DCM_StudyInstanceUID, newUid(StudyUid));
    put(ds.get(), DCM_SeriesInstanceUID, newUid(SeriesUid));
    // The SOP Instance UID is kept because it also names the target file.
    const QString sopInstanceUid = newUid(SopInstanceUid);
    put(ds.get(), DCM_SOPInstanceUID, sopInstanceUid);
    // Generator values from backup.ini overwrite the file's own values only where the backup gives
    // a number.
    putGeneratorValues(ds.get());
    put(ds.get(), DCM_SeriesNumber, QStringLiteral("1"));
    put(ds.get(), DCM_InstanceNumber, QStringLiteral("1"));
    put(ds.get(), DCM_Modality, QStringLiteral("DX"));

    // If the data set does not meet the IOD, the error row is added here without its own log line.
    const KMCondition valid = prepareForIod(ds.get(), codec);
    if (valid.bad()) {
        addErrorRow(source, valid, errors);
        return;
    }

    showStep(tr("Zieldatei wird gespeichert"));
    // The name comes from the new UID, so a rerun writes new files and never overwrites earlier
    // targets.
    const QString target = targetPath(sopInstanceUid + QStringLiteral(".dcm"));
    const KMCondition saved = ZConversionOutput::saveFile(ds.get(), target);
    if (saved.bad()) {
        logLine(QStringLiteral("failed to save target file (%1)").arg(target), LogColorFailure);
        // The row shows a short German title, with the save's full text as details.
        addErrorRow(source,
                    KMCondition(KMCondition::StatusOwnError, tr("Fehler beim Speichern der Zieldatei"),
                                saved.createFullText()),
                    errors);
        return;
    }
    ++successes;
}

bool ZPerkinElmerCard::findBackupIni(const QString &source)
{
    const QString folder = getPathName(source);
    // Only a change of folder triggers a new lookup. Otherwise the cached outcome is reused,
    // including a failed one: every file of a folder without a usable backup.ini gets its own
    // error row, but the file system is not searched again.
    if (folder != m_folder) {
        m_folder = folder;
        m_iniPath.clear();
        m_iniRead = KMCondition();
        m_ini = ZBackupIni();
        // The exact name is tried first.
        QString path = adaptFileOrPathToSystem(folder + QStringLiteral("backup.ini"));
        if (!QFileInfo(path).isFile()) {
            // Backups come from the detector's Windows system, where the
            // name is found in any case.
            path.clear();
            // QDir name filters match without regard to case unless QDir::CaseSensitive is given.
            // The list is sorted by name, so if several spellings exist the first one is taken.
            const QStringList names =
                QDir(folder).entryList({QStringLiteral("backup.ini")}, QDir::Files | QDir::Hidden, QDir::Name);
            if (!names.isEmpty())
                path = adaptFileOrPathToSystem(folder + names.first());
        }
        if (!path.isEmpty()) {
            m_iniPath = path;
            // The read result is kept next to the path, so a read error is reported for each file
            // of the folder.
            m_iniRead = ZBackupIni::read(path, m_ini);
        }
    }
    // A missing file is reported before an unreadable one; the two cases give different texts.
    if (m_iniPath.isEmpty()) {
        failFile(source,
                 KMCondition(KMCondition::StatusOwnError, tr("zugehörige Datei backup.ini nicht gefunden"), QString()),
                 QStringLiteral("could not found file backup.ini (%1)").arg(source));
        return false;
    }
    if (m_iniRead.bad()) {
        failFile(source, m_iniRead, QStringLiteral("could not read file backup.ini (%1)").arg(m_iniPath));
        return false;
    }
    return true;
}

// A value the backup does not give (or gives as no number) leaves the
// attribute as the detector wrote it into the file.
void ZPerkinElmerCard::putGeneratorValues(DcmDataset *dataset)
{
    QStringList missing;
    for (const ZGeneratorValue &g : generatorValues(m_ini)) {
        // A value that is present replaces the attribute in the data set.
        if (!g.value.isNull()) {
            put(dataset, g.tag, g.value);
        } else if (!g.inFile || g.iniText.trimmed().isEmpty()) {
            // Keys that the backup lacks or leaves blank are collected, so they are reported
            // together in a single info line.
            missing << g.key;
        } else {
            // A key whose text is present but gave no value is reported on its own line, as a
            // failure.
            logLine(QStringLiteral("value \"%1\" of %2 in backup info file %3 is no number, the file keeps its own")
                        .arg(g.iniText, g.key, m_iniPath),
                    LogColorFailure);
        }
    }
    if (!missing.isEmpty())
        logLine(QStringLiteral("no value for %1 in backup info file %2, the file keeps its own")
                    .arg(missing.join(QStringLiteral(", ")), m_iniPath),
                LogColorInfo);
}
