/*
 * Free functions with the rules of a mediDOK export, used by ZMedidokCard in this order: find and
 * parse the folder's patient text file, read instance number, date and grouping from the image
 * name, build the grouping key for shared UIDs, then name each page's target and give it its SOP
 * Instance UID. None of them holds state.
 */
#include "ZMedidokRules.h"

#include "KMDicomUtils.h"
#include "KMFileUtils.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace ZMedidok {

namespace {
const QString birthDateFormat = QStringLiteral("dd.MM.yyyy");
const QString nameDateFormat = QStringLiteral("yyyyMMdd");
} // namespace

bool parsePatientText(const QByteArray &bytes, PatientText &patient)
{
    QByteArray text = bytes;
    // Windows line ends become line feeds before the lines are looked for; a lone carriage return
    // stays part of the text.
    text.replace("\r\n", "\n");
    // Line 1 is a heading; line 2 keeps its line end, which belongs to the
    // last field.
    const int firstEnd = text.indexOf('\n');
    QByteArray line;
    if (firstEnd >= 0) {
        const int secondEnd = text.indexOf('\n', firstEnd + 1);
        // The length counts the second line feed, so for "H\nA\tB\tC\t01.02.1990\n" line is
        // "A\tB\tC\t01.02.1990\n". Without a first line feed, line stays empty and gives one
        // field, which fails below.
        line = secondEnd < 0 ? text.mid(firstEnd + 1) : text.mid(firstEnd + 1, secondEnd - firstEnd);
    }
    // Empty fields keep their place, so an empty given name does not shift the birth date into
    // field 2.
    const QStringList fields = QString::fromLatin1(line).split(QLatin1Char('\t'), Qt::KeepEmptyParts);
    if (fields.size() < 4)
        return false;
    patient.patientId = fields.at(0);
    patient.name = KMPersonName(fields.at(1), fields.at(2));
    // An unreadable birth date leaves it invalid; the text still parses.
    patient.birthDate = birthDateFromField(fields.at(3));
    return true;
}

QDate birthDateFromField(const QString &field)
{
    // Exports that follow the date with three characters (the line end
    // counted) are read as they always were.
    const QDate cut = QDate::fromString(field.left(qMax(0, field.size() - 3)), birthDateFormat);
    if (cut.isValid())
        return cut;
    // The date alone, or followed by a line end, a blank or a time.
    int start = 0;
    while (start < field.size() && field.at(start).isSpace())
        ++start;
    const QString rest = field.mid(start);
    const QDate leading = QDate::fromString(rest.left(10), birthDateFormat);
    // The ten characters after any leading white space count only when nothing follows or the next
    // character is no digit: "01.02.1990 12:00" gives the date, "01.02.19901" gives none.
    if (leading.isValid() && (rest.size() == 10 || !rest.at(10).isDigit()))
        return leading;
    return QDate();
}

void appendPatientValues(const PatientText &patient, TagValues &tagValues)
{
    tagValues.append({DCM_PatientID, patient.patientId});
    tagValues.append({DCM_PatientName, patient.name.tagString()});
    tagValues.append({DCM_PatientBirthDate, dateToTagString(patient.birthDate)});
}

QString patientFolder(const QString &imagePath)
{
    // A relative path is resolved against the current directory.
    return QFileInfo(imagePath).absolutePath();
}

QString patientFolderName(const QString &imagePath)
{
    return QFileInfo(patientFolder(imagePath)).fileName();
}

QString patientTextPath(const QString &imagePath)
{
    return adaptFileOrPathToSystem(patientFolder(imagePath) + QLatin1Char('/') + patientFolderName(imagePath)
                                   + QStringLiteral(".txt"));
}

QString findPatientTextFile(const QString &imagePath)
{
    const QString exact = patientTextPath(imagePath);
    if (QFileInfo::exists(exact))
        return exact;
    const QString wanted = patientFolderName(imagePath) + QStringLiteral(".txt");
    QString found;
    // Hidden and system files are included so that such a text file is still found.
    QDirIterator it(patientFolder(imagePath), QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        // Of several spellings, always the same one.
        if (it.fileName().compare(wanted, Qt::CaseInsensitive) == 0 && (found.isEmpty() || it.filePath() < found))
            found = it.filePath();
    }
    // With no match the exact path is returned even though it does not exist; opening it then
    // fails in readTxtFile.
    return found.isEmpty() ? exact : adaptFileOrPathToSystem(found);
}

bool isPatientTextFile(const QString &path)
{
    const QString folderName = patientFolderName(path);
    // A path with no folder name, as at a root, is never a patient text file.
    return !folderName.isEmpty()
        && getFileName(path).compare(folderName + QStringLiteral(".txt"), Qt::CaseInsensitive) == 0;
}

ImageName parseImageName(const QString &baseName)
{
    ImageName n;
    const QStringList dotParts = baseName.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (dotParts.size() >= 2) {
        n.hasInstanceNumber = true;
        bool ok = false;
        // Only the second dot part counts. A part that is no number still sets hasInstanceNumber,
        // so Instance Number "0" is written.
        const int number = dotParts.at(1).toInt(&ok, 10);
        n.instanceNumber = ok ? number : 0;
    }
    // For "PAT_20100315.2" this gives prefix "PAT" and date text "20100315".
    const QStringList underscoreParts = dotParts.first().split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (underscoreParts.size() >= 2) {
        n.hasDate = true;
        n.prefix = underscoreParts.at(0);
        n.dateText = underscoreParts.at(1);
        n.date = QDate::fromString(n.dateText, nameDateFormat);
    }
    return n;
}

void appendNameValues(const ImageName &name, TagValues &tagValues)
{
    if (name.hasInstanceNumber)
        tagValues.append({DCM_InstanceNumber, QString::number(name.instanceNumber)});
    if (name.hasDate) {
        const QString date = dateToTagString(name.date);
        tagValues.append({DCM_StudyDate, date});
        tagValues.append({DCM_SeriesDate, date});
    }
}

QString groupingKey(const QString &folderName, const QStringList &patient, const ImageName &name)
{
    // Each part with its length before it, so that no part's text can pass
    // for a separator: folder "a-b" with prefix "c" and folder "a" with
    // prefix "b-c" are different keys, as are names and IDs that hold any
    // character at all.
    QString key;
    const auto append = [&key](const QString &part) {
        // For example, folder "a-b" adds "3:a-b".
        key += QString::number(part.size()) + QLatin1Char(':') + part;
    };
    append(folderName);
    append(name.prefix);
    append(name.dateText);
    for (const QString &value : patient)
        append(value);
    return key;
}

QString targetBaseName(const QString &baseName, int page)
{
    return baseName + QLatin1Char('-') + QString::number(page);
}

QString pageInstanceUid(const QString &fileUid, int page, int pageCount, const std::function<QString()> &newUid)
{
    if (pageCount < 2)
        return fileUid;
    // The test uses the digits of pageCount, the longest suffix, so all pages of a file decide the
    // same way. For example, a 62-character file UID with 10 pages gives 62 + 1 + 2 = 65, over 64,
    // so every page gets a new UID.
    if (fileUid.size() + 1 + QString::number(pageCount).size() > maxUidLength)
        return newUid();
    return fileUid + QLatin1Char('.') + QString::number(page);
}

} // namespace ZMedidok
