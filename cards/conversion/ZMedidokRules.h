#pragma once

#include "KMRecords.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

// What a mediDOK export tells about its images: one folder per patient with
// a tab-separated patient text file named after the folder ("4711/4711.txt"),
// and image file names that carry the instance number, the study date and
// the grouping into studies ("PAT_20100315.2.jpg").
namespace ZMedidok {

// One attribute to be put into every page of a source file.
struct TagValue {
    DcmTagKey tag;
    QString value;
};
using TagValues = QList<TagValue>;

// --- patient text file ------------------------------------------------------

// Only the first two lines matter; a larger file is read this far.
constexpr qint64 maxTextFileRead = 1024 * 1024;

struct PatientText {
    QString patientId;
    KMPersonName name;
    QDate birthDate; // invalid when the field does not give one
};

// The second line of the file's bytes (Latin-1, Windows or Unix line ends),
// split at tabs: ID, family name, given name, birth date. False when the
// line has fewer than four fields (or is missing).
bool parsePatientText(const QByteArray &bytes, PatientText &patient);

// The birth date field as it stands in the line (the line end included when
// it is the last field). The exports put the date first, "dd.MM.yyyy";
// some follow it with three characters of their own, which are cut off.
QDate birthDateFromField(const QString &field);

// Patient ID, Patient's Name and Patient's Birth Date, in that order.
void appendPatientValues(const PatientText &patient, TagValues &tagValues);

// The folder that holds the image and names its patient text file, without
// a trailing separator, and that folder's name.
QString patientFolder(const QString &imagePath);
QString patientFolderName(const QString &imagePath);
// Where the patient text file of the image's folder is looked for first.
QString patientTextPath(const QString &imagePath);
// The patient text file of the image's folder: the file of that name, or
// else one whose name differs only in case (exports come from a system that
// does not tell them apart); patientTextPath when there is none.
QString findPatientTextFile(const QString &imagePath);
// Whether path is its folder's patient text file (the name compared without
// regard to case, as on the export's system).
bool isPatientTextFile(const QString &path);

// --- image file names ---------------------------------------------------------

// The parts of an image file name N (without folder and last extension):
// "R_D.i" with the prefix R, the date text D (yyyyMMdd) and the instance
// number i; each part may be missing.
struct ImageName {
    bool hasInstanceNumber = false; // two or more dot parts
    int instanceNumber = 0;         // 0 when the text is no number
    bool hasDate = false;           // two or more underscore parts
    QString prefix;                 // R
    QString dateText;               // D
    QDate date;                     // D read as yyyyMMdd; may be invalid

    // Images are grouped into a study and series only with both R and D.
    bool grouped() const { return !prefix.isEmpty() && !dateText.isEmpty(); }
};

ImageName parseImageName(const QString &baseName);

// Instance Number, then Study Date and Series Date, as far as the name gives them.
void appendNameValues(const ImageName &name, TagValues &tagValues);

// The key under which the images of one study and series share their UIDs.
// The patient as the folder's text file names him belongs to it: two
// exports may each hold a folder of one name for different patients, with
// or without an ID. patient holds the values written for Patient ID,
// Patient's Name and Patient's Birth Date.
QString groupingKey(const QString &folderName, const QStringList &patient, const ImageName &name);

// --- pages ------------------------------------------------------------------

// "N-p" for page p of the image named N.
QString targetBaseName(const QString &baseName, int page);

constexpr int maxUidLength = 64;
// The SOP Instance UID of page p of pageCount: the file's own UID for a
// one-page file, else the file's UID with ".p". When the longest page
// suffix would make a UID longer than DICOM allows, every page of the file
// gets a new UID of its own instead.
QString pageInstanceUid(const QString &fileUid, int page, int pageCount, const std::function<QString()> &newUid);

} // namespace ZMedidok
