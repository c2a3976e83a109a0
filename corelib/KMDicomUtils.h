#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

class DcmItem;
class DcmElement;
class DcmDataDictionary;
class QTextCodec;

// Read access to DCMTK's data dictionary for as long as the holder lives.
class KMDicomDictionary
{
public:
    KMDicomDictionary();
    ~KMDicomDictionary();
    KMDicomDictionary(const KMDicomDictionary &) = delete;
    KMDicomDictionary &operator=(const KMDicomDictionary &) = delete;

    const DcmDataDictionary &dict() const { return *m_dict; }
    const DcmDataDictionary *operator->() const { return m_dict; }
    bool isLoaded() const;
    // Name and VR of a tag, empty when the dictionary does not know it.
    QString tagName(const DcmTagKey &tag) const;
    QString vrName(const DcmTagKey &tag) const;

private:
    const DcmDataDictionary *m_dict;
};

KMDicomDictionary getDicomDictionary();

// While one lives, DCMTK reads and writes every value as the file holds it:
// its automatic input correction (blanks taken out of UIDs, surplus padding
// cut) is off for the whole process. For a run that saves files other files
// refer to: a corrected UID would match no reference. Values read through
// DCMTK's getters lose their padding all the same. Only one run at a time
// may hold one.
class KMValuesAsRead
{
public:
    KMValuesAsRead();
    ~KMValuesAsRead();
    KMValuesAsRead(const KMValuesAsRead &) = delete;
    KMValuesAsRead &operator=(const KMValuesAsRead &) = delete;

private:
    bool m_before;
};

// "0008" for 0x0008
QString groupToHexString(Uint16 group);
QString elementToHexString(Uint16 element);
// "0008,0023" and back; an unreadable text gives (FFFF,FFFF)
QString tagToString(const DcmTagKey &tag);
DcmTagKey tagFromString(const QString &text);

// DICOM DA/TM texts
QString dateToTagString(const QDate &date);
QString timeToTagString(const QTime &time);
QDate tagStringToDate(const QString &text);
QTime tagStringToTime(const QString &text);

// The text codec of a data set's Specific Character Set (0008,0005). Without
// the attribute, fallback is used, else ISO 8859-1 (old files often carry
// Latin-1 without saying so). Never returns null.
QTextCodec *codecFromDataset(DcmItem *dataset, QTextCodec *fallback = nullptr);
// The codec for a defined term such as "ISO_IR 100"; null when unknown.
QTextCodec *codecFromCharacterSet(const QString &term);
// The defined term for a codec ("ISO_IR 192" for UTF-8); empty when none fits.
QString characterSetFromCodec(QTextCodec *codec);

// The codec for the texts of a new data set: ISO 8859-1 (the set older
// archives read best) while every text given fits into it, else UTF-8, so no
// character is ever lost to a '?'.
QTextCodec *possibleTextCodecForDicom(const QStringList &texts = QStringList());
// The Specific Character Set value for a codec, or fallback when no defined
// term fits it.
QString charSetValueForCodec(QTextCodec *codec, const QString &fallback);

// The codec to write texts into the data set with, once its Specific
// Character Set can hold them: a data set without one (or with an empty one)
// that is to get non-ASCII text is declared "ISO_IR 100" (its texts were
// read as Latin-1, see codecFromDataset); one whose set cannot hold a text
// is converted to UTF-8 as a whole (convertToUtf8). A set with code
// extensions (ISO 2022) holds the texts its first value holds without an
// escape sequence. Null when the texts still cannot be encoded (a set that
// cannot be converted); the data set is then as before.
QTextCodec *codecForWriting(DcmItem *dataset, const QStringList &texts);
// Converts every text of the data set to UTF-8 and declares "ISO_IR 192";
// a text stored with VR UN (its tag known to the dictionary) is converted as
// stringFromElement reads it and stays UN. All or nothing: false, with the
// data set as before, when a value does not decode in its set or the set is
// unknown.
bool convertToUtf8(DcmItem *dataset);

// One value without its padding: readers drop trailing spaces and NULs
// (some devices pad with a NUL where a space belongs).
QString withoutPadding(QString value);
// The value of an element as text (all values joined by backslashes),
// decoded with the whole Specific Character Set that applies to it, code
// extensions (ISO 2022 escape sequences) included; codec decodes the values
// that hold no escape sequence (codecFromDataset of the data set; null:
// Latin-1). An element stored with VR UN is read with its dictionary VR.
// Each value as readers read it: trailing spaces and NULs are padding.
// Empty when the element holds no text.
QString stringFromElement(DcmElement *element, QTextCodec *codec);
// The attribute's value as stringFromElement gives it; empty when missing.
QString stringFromTag(DcmItem *dataset, QTextCodec *codec, const DcmTagKey &tag, bool searchIntoSub = false);
// A UID as readers compare it: blanks and NULs on either side are padding
// (some writers put them in front, too).
QString uidAsRead(const QString &value);
// The attribute's UID as uidAsRead gives it (VR UN too); empty when missing.
QString uidFromTag(DcmItem *item, const DcmTagKey &tag);
// Whether a file is a DICOMDIR: its meta header's class (as loadFile gives
// it; empty without a header) or its data set's SOP Class UID names the
// Media Storage Directory class, each read as uidAsRead reads it.
bool isMediaStorageDirectory(const QString &mediaStorageSopClass, DcmItem *dataset);
// The attribute read as a DICOM date; invalid when missing or not a date.
QDate dateFromTag(DcmItem *dataset, QTextCodec *codec, const DcmTagKey &tag);
