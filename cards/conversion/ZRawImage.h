#pragma once

#include "KMCondition.h"
#include "KMRecords.h"
#include "ZMindDatabase.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

class DcmDataset;
class DcmItem;
class KMDicomImage;
class QIODevice;
class QTextCodec;

// A raw image of the DIX-Ray / Examion export and what its info block says.
//
//   offset 60: Columns, 62: Rows (16-bit little endian)
//   offset 64: Rows x Columns 16-bit little-endian pixels
//   the last L + 20 bytes: the info block in ini form, ending with L as
//   7 characters of decimal text
//
// Every step that can fail says so with a Failure: the error row's text
// (German, with optional details) and the English log line.
namespace ZRawImage {

constexpr qint64 PixelOffset = 64;

struct Failure {
    QString text;
    QString details;
    QString logText;
    bool isSet() const { return !text.isEmpty(); }
    KMCondition condition() const { return KMCondition(KMCondition::StatusOwnError, text, details); }
};

struct Layout {
    qint64 fileSize = 0;
    quint16 columns = 0;
    quint16 rows = 0;
    qint64 infoLength = 0;
    QByteArray infoBlock; // the last L + 20 bytes; the whole file when it is shorter
    qint64 pixelBytes() const { return 2 * qint64(rows) * qint64(columns); }
};
// Header fields and info block. Header bytes beyond the end of a short file
// read as 0; nothing is read past the end.
Layout readLayout(QIODevice &in);

// The keys of an info block outside any section (the "[General]" section
// counts as outside), decoded from code page 850. Keys are compared exactly.
class InfoBlock
{
public:
    static InfoBlock parse(const QByteArray &bytes);
    bool has(const QString &key) const { return m_values.contains(key); }
    // Empty for an absent key.
    QString value(const QString &key) const { return m_values.value(key); }
    QStringList values() const { return m_values.values(); }

private:
    QHash<QString, QString> m_values;
};

// Good, or status 2 with the text of the first test the block fails.
KMCondition validateInfo(const InfoBlock &info);

// The number of the CD the source folder stems from: the last four
// characters of its one "disk*" file as a number (0 when they are none);
// -1 when the folder holds no such file or several.
int cdNumberOf(const QStringList &diskFileNames);
// The mind record's CD number, if it has one, must be the folder's.
bool checkCdNumber(const MindRecord &mind, int cdNumber, Failure *failure);
// The mind record's patient ID, if it has one, must be the file's.
bool checkPatientId(const MindRecord &mind, const QString &patientId, Failure *failure);

// StudyDate ("dd.MM.yyyy") and StudyTime ("hh:mm") when both are given,
// else the mind record's date-time.
bool studyDateTime(const InfoBlock &info, const MindRecord &mind, QDateTime *result, Failure *failure);

// T-Abs must give a pixel spacing: an image with a wrong one measures wrong.
bool checkPixelPitch(const InfoBlock &info, Failure *failure);

// A decimal number written with a point or a comma; false for anything else.
bool readDecimal(const QString &text, double *value);
// Pixel Spacing for the pixel pitch T-Abs in micrometres ("0.14300\0.14300"
// for 143); empty when T-Abs is no positive number.
QString pixelSpacing(const QString &pitch);
// Exposure in mAs cut to a whole number and Exposure in µAs, for MAS1 in mAs;
// false when MAS1 is empty or no number.
bool exposure(const QString &mas, QString *milliAs, QString *microAs);
// A decimal string as DICOM writes it (at most 16 characters): a decimal
// comma becomes a point; an empty text stays empty. False for anything that
// is no such number.
bool decimalString(const QString &value, QString *ds);
// An integer string as DICOM writes it (32 bits); an empty text stays
// empty. False for anything else.
bool integerString(const QString &value, QString *is);

// A UID as DICOM writes it: digits in dot-separated parts without leading
// zeros, at most 64 characters.
bool isValidUid(const QString &uid);

// CR or DX for the device T-Geraet; Unknown for any other.
Modality modalityOf(const QString &device);

struct Records {
    KMPatientInfo patient;
    QString patientAddress;
    KMStudyInfo study;  // without its Study Instance UID
    KMSeriesInfo series;
    QString operatorName; // BEAR
};
// A Series-UID that is no UID counts as absent, with a log line in
// *warnings; a BODYPART that is no body part's defined term is left out.
Records recordsOf(const InfoBlock &info, const QDateTime &studyDateTime, QStringList *warnings = nullptr);

// Study-ID as it stands; else the UID this run gave the patient's study of
// that day (PKZL + "yyyyMMdd" in cache), made and kept when there is none.
// A Study-ID that is no UID counts as absent, with a log line in *warnings.
QString studyUid(const InfoBlock &info, const QDate &studyDate, QMap<QString, QString> &cache,
                 QStringList *warnings = nullptr);

// A new data set with the image's pixel module (the pixels read from in),
// SOP class and SOP Instance UID, and the character set. Null with a
// failure when the pixels do not lie within the file or do not end where
// the info block begins.
DcmDataset *createDataset(QIODevice &in, const Layout &layout, Modality modality, QTextCodec *codec,
                          const QString &characterSet, Failure *failure);

// Window Center and Width of the image: centre 1, width 2 for a binary
// image, else the histogram without its outer 5 %.
void putWindow(KMDicomImage &image, DcmItem *dataset, QTextCodec *codec);

// Patient's Address, Image Type, Operators' Name, and the attributes of the
// acquisition (pixel spacing, device, institution, dose), keeping values the
// data set already holds. An absent key gives an empty attribute; an absent
// or unreadable exposure gives none; a number that is none gives none, with
// a log line in *warnings.
void putInfoAttributes(DcmItem *dataset, const InfoBlock &info, const Records &records, QTextCodec *codec,
                       QStringList *warnings = nullptr);

} // namespace ZRawImage
