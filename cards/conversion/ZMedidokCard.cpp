/*
 * For each source file the card skips the folder's patient text file, then fills tagValues in a
 * fixed order: patient values from the text file, then the values the image name gives, then the
 * study, series and SOP Instance UIDs. It hands these to convertPages, whose completePage callback
 * runs writePage for each page. appendUids reads the patient values back out of tagValues, so it
 * must follow readTxtFile and appendNameValues, and it sets m_fileUid, which writePage derives
 * page UIDs from. The group UID caches and the text file lookups live for one run and are emptied
 * in prepareBeforeClock.
 */
#include "ZMedidokCard.h"

#include "ZConversionOutput.h"
#include "ZPageConversion.h"

#include "KMFileUtils.h"
#include "KMLog.h"

#include <QFile>
#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

using namespace ZMedidok;

namespace {
ZConversionCard::Frame medidokFrame()
{
    ZConversionCard::Frame f;
    // Settings for the base card: its settings group, the title of the done check, the default
    // exclusion patterns and the first log line of a run.
    f.settingsGroup = QStringLiteral("Medidok");
    f.doneCheckTitle = QStringLiteral("Dateien verschieben");
    f.excludeDefault = QStringLiteral("*.dcm *.mdxml");
    f.startLogLine = QStringLiteral("start tag edit process");
    return f;
}

// What a Secondary Capture file should hold that neither the page nor the
// export gives; the empty ones are type 2 attributes.
const QList<TagValue> &secondaryCaptureDefaults()
{
    // Built once. writePage puts these in with putTextIfMissing after the tag values, so a value
    // from the text file, the name or the page always wins over a default here.
    static const QList<TagValue> defaults{
        {DCM_ConversionType, QStringLiteral("WSD")}, {DCM_Modality, QStringLiteral("OT")},
        {DCM_PatientSex, QString()},                 {DCM_StudyTime, QString()},
        {DCM_AccessionNumber, QString()},            {DCM_ReferringPhysicianName, QString()},
        {DCM_StudyID, QString()},                    {DCM_SeriesNumber, QString()},
        {DCM_InstanceNumber, QString()},             {DCM_PatientOrientation, QString()},
    };
    return defaults;
}

// The first entry for tag wins. An absent tag and an empty value both give an empty string, so
// appendUids cannot tell them apart.
QString valueOf(const QList<TagValue> &values, const DcmTagKey &tag)
{
    for (const TagValue &t : values)
        if (t.tag == tag)
            return t.value;
    return QString();
}
} // namespace

ZMedidokCard::ZMedidokCard(QWidget *parent) : ZConversionCard(medidokFrame(), parent) {}

ZMedidokCard::~ZMedidokCard() = default;

KMCondition ZMedidokCard::readTxtFile(const QString &path, QList<TagValue> &tagValues)
{
    // A pipe of that name would hold the run at the open.
    if (QFileInfo::exists(path)) {
        // Checked only when the path exists; a path that does not exist falls through to the open
        // and its error.
        const KMCondition regular = checkRegularFile(path);
        if (regular.bad())
            return KMCondition(KMCondition::StatusOwnError, regular.text(), QString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return KMCondition(KMCondition::StatusOwnError,
                           tr("Die folgende Datei kann nicht geöffnet werden:\n%1").arg(path), QString());
    PatientText patient;
    // At most maxTextFileRead bytes are read. On a parse failure nothing is appended, because
    // appendPatientValues runs only after a successful parse.
    if (!parsePatientText(file.read(maxTextFileRead), patient))
        return KMCondition(KMCondition::StatusOwnError, tr("Fehler beim Parsen der TXT-Datei:\n%1").arg(path),
                           QString());
    appendPatientValues(patient, tagValues);
    return KMCondition();
}

bool ZMedidokCard::prepareBeforeClock()
{
    // A new run starts with no known groups, so no study or series UID is shared with an image of
    // an earlier run, and every text file is looked up again.
    studyUidCache.clear();
    seriesUidCache.clear();
    m_textFiles.clear();
    return true;
}

void ZMedidokCard::convertFile(const QString &source)
{
    // The patient text file lies among the images it describes; it is read
    // for them, not converted, and is no failure.
    if (isPatientTextFile(source)) {
        logLine(QStringLiteral("patient text file, not converted (%1)").arg(source), LogColorInfo);
        return;
    }
    // tagValues holds only the current file. The order that follows matters: appendUids reads
    // Patient ID, Name and Birth Date through valueOf, so the text file must be read first.
    tagValues.clear();
    showStep(tr("Einlesen der TXT-Datei..."));
    const QString textFile = textFileOf(source);
    const KMCondition read = readTxtFile(textFile, tagValues);
    if (read.bad()) {
        failFile(source, read, QStringLiteral("failed to parse txt file (%1)\n").arg(textFile) + read.text());
        return;
    }
    const QString baseName = getFileName(source, false);
    const ImageName name = parseImageName(baseName);
    appendNameValues(name, tagValues);
    appendUids(source, name);

    ZPageConversionSteps steps;
    // steps.texts gets every value in tagValues order, the UIDs included.
    for (const TagValue &t : qAsConst(tagValues))
        steps.texts << t.value;
    steps.showStep = [this](const QString &text) { showStep(text); };
    steps.addError = [this](const QString &src, const KMCondition &cond) { addErrorRow(src, cond, errors); };
    // Captures source and baseName by reference; those locals live only until convertFile returns.
    steps.completePage = [&](ZConvertedPage &page, QString &target) {
        return writePage(page, source, baseName, target);
    };
    // On failure the file is neither counted as a success nor moved.
    if (!convertPages(source, source, steps))
        return;
    ++successes;
    moveSourceFile(source);
}

// The text file is looked for once per folder and run; its content is read
// for every image, so that each image carries what the file says now.
QString ZMedidokCard::textFileOf(const QString &source)
{
    const QString folder = patientFolder(source);
    auto it = m_textFiles.constFind(folder);
    // The result is cached even when it is only the fallback path of a missing file, so each
    // folder is searched at most once per run.
    if (it == m_textFiles.constEnd())
        it = m_textFiles.insert(folder, findPatientTextFile(source));
    return it.value();
}

void ZMedidokCard::appendUids(const QString &source, const ImageName &name)
{
    using namespace ZConversionOutput;
    // Only a name with both prefix and date text is grouped. For example, "PAT_20100315.2" and
    // "PAT_20100315.3" in one folder with the same patient values share their study and series
    // UIDs, while an ungrouped image always gets new ones.
    const bool grouped = name.grouped();
    const QStringList patient{valueOf(tagValues, DCM_PatientID), valueOf(tagValues, DCM_PatientName),
                              valueOf(tagValues, DCM_PatientBirthDate)};
    const QString key = grouped ? groupingKey(patientFolderName(source), patient, name) : QString();
    QString study = grouped ? studyUidCache.value(key) : QString();
    QString series = grouped ? seriesUidCache.value(key) : QString();
    // An empty cache value means the group has not been met yet in this run.
    if (study.isEmpty()) {
        study = newUid(StudyUid);
        if (grouped)
            studyUidCache.insert(key, study);
    }
    if (series.isEmpty()) {
        series = newUid(SeriesUid);
        if (grouped)
            seriesUidCache.insert(key, series);
    }
    tagValues.append({DCM_StudyInstanceUID, study});
    tagValues.append({DCM_SeriesInstanceUID, series});
    // One UID for the file; its pages derive theirs from it.
    m_fileUid = newUid(SopInstanceUid);
    tagValues.append({DCM_SOPInstanceUID, m_fileUid});
}

KMCondition ZMedidokCard::writePage(ZConvertedPage &page, const QString &source, const QString &baseName,
                                    QString &target)
{
    using namespace ZConversionOutput;
    DcmDataset *ds = page.dataset.get();
    // The first value that cannot be put aborts the page with that condition.
    for (const TagValue &t : qAsConst(tagValues)) {
        const KMCondition put = putText(ds, t.tag, t.value, page.codec);
        if (put.bad())
            return put;
    }
    if (page.count >= 2) {
        // Pages of a multi-page file replace the file's SOP Instance UID with the one derived for
        // their page number; the callback supplies a new UID when the derived one would be too
        // long.
        const QString uid = pageInstanceUid(m_fileUid, page.number, page.count, [] { return newUid(SopInstanceUid); });
        putText(ds, DCM_SOPInstanceUID, uid, page.codec);
    }
    for (const TagValue &t : secondaryCaptureDefaults())
        putTextIfMissing(ds, t.tag, t.value, page.codec);

    // target is set before the checks below, so a page that fails there still hands back its
    // intended path.
    const QString name = targetBaseName(baseName, page.number);
    target = targetPath(name + QStringLiteral(".dcm"));
    const KMCondition valid = prepareForIod(ds, page.codec);
    if (valid.bad())
        return valid;
    // Named once the data set is final: the file of an earlier run must
    // hold what this run would write.
    const ImageTarget t = imageTarget(source, QStringLiteral("page %1").arg(page.number), name, ds);
    target = t.path;
    // done means imageTarget found the earlier run's file and it is kept; nothing is written.
    if (t.done) {
        logImageKept(target);
        return KMCondition();
    }
    if (t.error.bad())
        return KMCondition(KMCondition::StatusOwnError, tr("Fehler beim Speichern der Zieldatei"),
                           t.error.createFullText());
    const KMCondition saved = saveFile(ds, target, EXS_LittleEndianImplicit);
    if (saved.bad())
        return KMCondition(KMCondition::StatusOwnError, tr("Fehler beim Speichern der Zieldatei"),
                           saved.createFullText());
    return KMCondition();
}
