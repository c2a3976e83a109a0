#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

class DcmItem;
class QTextCodec;

// --- name tables -----------------------------------------------------------

enum class Modality : int {
    Unknown = 0, CR, DX, CT, MR, US, XA, RF, MG, NM, PT, OT, SC, ES, IO, PX, RG, DR, XC, DG, SR, PR, KO, DOC, OP,
    SM, GM, BMD, CD
};

enum class PregnancyStatus : int { Unknown = 0, NotPregnant = 1, PossiblyPregnant = 2, DefinitelyPregnant = 3, Missing = 4 };

// DICOM names (and German display texts) of an enumeration's values.
template <class E> class TEnumNames
{
public:
    struct Entry {
        E value;
        const char *dicom;
        const char *display;
    };
    explicit TEnumNames(QList<Entry> entries) : m_entries(std::move(entries)) {}
    QString dicomName(E v) const
    {
        for (const Entry &e : m_entries)
            if (e.value == v)
                return QString::fromLatin1(e.dicom);
        return QString();
    }
    QString displayName(E v) const
    {
        for (const Entry &e : m_entries)
            if (e.value == v)
                return QString::fromUtf8(e.display);
        return QString();
    }
    // The value of a DICOM name; the first entry (unknown) when none fits.
    E fromDicomName(const QString &name) const
    {
        const QString n = name.trimmed().toUpper();
        for (const Entry &e : m_entries)
            if (n == QLatin1String(e.dicom))
                return e.value;
        return m_entries.first().value;
    }
    const QList<Entry> &entries() const { return m_entries; }

private:
    QList<Entry> m_entries;
};

const TEnumNames<Modality> &getModalityNames();
const TEnumNames<PregnancyStatus> &getPregnancyStatusNames();

// --- value records -----------------------------------------------------------
// The cards change the entity tree by copy, change and write back; the
// library writes the attributes of an outgoing image from these records.

class KMPersonName
{
public:
    KMPersonName() = default;
    KMPersonName(const QString &family, const QString &given, const QString &middle = QString(),
                 const QString &prefix = QString(), const QString &suffix = QString());
    // From the DICOM form "Family^Given^Middle^Prefix^Suffix", optionally
    // followed by "=ideographic" and "=phonetic" groups, which are kept as
    // they stand (code-extension escapes included).
    static KMPersonName fromDicom(const QString &value);
    // The DICOM form, without trailing empty components, with the
    // ideographic and phonetic groups the name was read with.
    QString tagString() const;
    // "Family, Given Middle" as a person reads it.
    QString fullName() const;
    bool isEmpty() const;
    bool operator==(const KMPersonName &o) const;

    QString familyName;
    QString givenName;
    QString middleName;
    QString prefix;
    QString suffix;
    // The ideographic and phonetic groups as read, with the '=' before each
    // ("=山田^太郎=やまだ^たろう"); empty when the name had none.
    QString otherGroups;
};

class KMPatientInfo
{
public:
    QString patientId() const { return m_patientId; }
    // changedByRepair marks an ID that a repair of the patient data set;
    // issuer is the issuer of the ID (empty: unchanged).
    void setPatientId(const QString &id, bool changedByRepair = false, const QString &issuer = QString());
    QString issuerOfPatientId() const { return m_issuer; }
    bool idChangedByRepair() const { return m_repaired; }

    KMPersonName name;
    QDateTime birthDateTime; // the date matters; the time only when the data set has one
    QString sex;
    QString otherPatientIds;
    QString comments;
    QString address; // Patient's Address
    QString phone;   // Patient's Telephone Numbers

    static KMPatientInfo fromDataset(DcmItem *dataset, QTextCodec *codec);
    // Writes the record's attributes; codec encodes the texts.
    void insertInDataset(DcmItem *dataset, QTextCodec *codec) const;
    bool operator==(const KMPatientInfo &o) const;

private:
    QString m_patientId;
    QString m_issuer;
    bool m_repaired = false;
};

class KMStudyInfo
{
public:
    QString studyInstanceUid;
    QDateTime dateTime; // Study Date and Time
    QString studyId;
    QString accessionNumber;
    QString description;
    QString referringPhysician;

    void createUID();
    static KMStudyInfo fromDataset(DcmItem *dataset, QTextCodec *codec);
    void insertInDataset(DcmItem *dataset, QTextCodec *codec) const;
    bool operator==(const KMStudyInfo &o) const;
};

class KMSeriesInfo
{
public:
    QString seriesInstanceUid;
    Modality modality = Modality::Unknown;
    QString modalityText; // as read, for values the table does not know
    QString seriesNumber;
    QString description;
    QString bodyPart;
    QDateTime dateTime;

    void createUID();
    QString modalityName() const;
    static KMSeriesInfo fromDataset(DcmItem *dataset, QTextCodec *codec);
    void insertInDataset(DcmItem *dataset, QTextCodec *codec) const;
    bool operator==(const KMSeriesInfo &o) const;
};

class KMImageInfo
{
public:
    KMImageInfo() = default;
    QString sopClassUid;
    QString sopInstanceUid;
    QDateTime acquisitionDateTime; // first date-time: Acquisition Date/Time
    QDateTime contentDateTime;     // second date-time: Content Date/Time
    QString instanceNumber;
    QString imageComments;
    QString imageType; // values separated by backslashes, "ORIGINAL\\SECONDARY"

    void createUID();
    static KMImageInfo fromDataset(DcmItem *dataset, QTextCodec *codec);
    void insertInDataset(DcmItem *dataset, QTextCodec *codec) const;
    bool operator==(const KMImageInfo &o) const;
};

// A new UID of the program's own root.
QString createUID();
// The ID "Family-Given-yyyyMMdd" built from name and birth date (letters
// and digits only in the name parts, at most 64 characters).
QString createSpecialPatientID(const KMPersonName &name, const QDate &birthDate);
