/*
 * Converts DICOM data set attributes to and from plain value records for patient, study, series
 * and image, and holds the modality and pregnancy status name tables. Each record's fromDataset
 * reads through readString and readDateTime, and insertInDataset writes back through putString and
 * putDateTime. The writers skip any value equal to what the data set already holds, so attributes
 * nobody edited keep their bytes. Person names are split into components, while their ideographic
 * and phonetic groups are carried along verbatim. New UIDs come from DCMTK's generator under
 * separate roots for study, series and instance.
 */
#include "KMRecords.h"
#include "KMDicomUtils.h"

#include <QTextCodec>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

// --- name tables -----------------------------------------------------------

const TEnumNames<Modality> &getModalityNames()
{
    // The static table is built once, on the first call. Its order matters: fromDicomName returns
    // the first entry, Unknown, for any code the table lacks.
    static const TEnumNames<Modality> names({
        {Modality::Unknown, "", "unbekannt"},       {Modality::CR, "CR", "Computed Radiography"},
        {Modality::DX, "DX", "Digital Radiography"}, {Modality::CT, "CT", "Computertomographie"},
        {Modality::MR, "MR", "Magnetresonanz"},     {Modality::US, "US", "Ultraschall"},
        {Modality::XA, "XA", "Angiographie"},       {Modality::RF, "RF", "Durchleuchtung"},
        {Modality::MG, "MG", "Mammographie"},       {Modality::NM, "NM", "Nuklearmedizin"},
        {Modality::PT, "PT", "PET"},                {Modality::OT, "OT", "Sonstige"},
        {Modality::SC, "SC", "Secondary Capture"},  {Modality::ES, "ES", "Endoskopie"},
        {Modality::IO, "IO", "Intraoral"},          {Modality::PX, "PX", "Panoramaaufnahme"},
        {Modality::RG, "RG", "Röntgen"},            {Modality::DR, "DR", "Digital Radiography (alt)"},
        {Modality::XC, "XC", "externe Kamera"},     {Modality::DG, "DG", "Diaphanographie"},
        {Modality::SR, "SR", "Strukturierter Befund"}, {Modality::PR, "PR", "Presentation State"},
        {Modality::KO, "KO", "Key Object Selection"}, {Modality::DOC, "DOC", "Dokument"},
        {Modality::OP, "OP", "Ophthalmologie"},     {Modality::SM, "SM", "Mikroskopie"},
        {Modality::GM, "GM", "Allgemeine Mikroskopie"}, {Modality::BMD, "BMD", "Knochendichtemessung"},
        {Modality::CD, "CD", "Farbdoppler"},
    });
    return names;
}

const TEnumNames<PregnancyStatus> &getPregnancyStatusNames()
{
    // Pregnancy Status (0010,21C0) is US: 1 not pregnant, 2 possibly, 3 definitely, 4 unknown.
    static const TEnumNames<PregnancyStatus> names({
        {PregnancyStatus::Unknown, "", ""},
        {PregnancyStatus::NotPregnant, "1", "nein"},
        {PregnancyStatus::PossiblyPregnant, "2", "möglicherweise"},
        {PregnancyStatus::DefinitelyPregnant, "3", "ja"},
        {PregnancyStatus::Missing, "4", "unbekannt"},
    });
    return names;
}

// --- helpers -----------------------------------------------------------------

namespace {
// All record readers go through this one helper, so the same codec decodes every text attribute of
// a data set.
QString readString(DcmItem *ds, QTextCodec *codec, const DcmTagKey &tag)
{
    return stringFromTag(ds, codec, tag, false);
}

// The date is required: a missing or unparsable date gives an invalid QDateTime even when a time
// is present. A missing time becomes midnight, so a stored date without a time reads back as that
// day at midnight.
QDateTime readDateTime(DcmItem *ds, QTextCodec *codec, const DcmTagKey &dateTag, const DcmTagKey &timeTag)
{
    const QDate d = tagStringToDate(readString(ds, codec, dateTag));
    if (!d.isValid())
        return QDateTime();
    QTime t = tagStringToTime(readString(ds, codec, timeTag));
    if (!t.isValid())
        t = QTime(0, 0);
    return QDateTime(d, t);
}

// Writes a text attribute. An empty value is only written over an existing
// attribute, so records never add empty attributes a file did not have.
void putString(DcmItem *ds, QTextCodec *codec, const DcmTagKey &tag, const QString &value)
{
    // An empty value for an absent tag returns here, so clearing a field that the file never had
    // leaves the data set unchanged.
    if (value.isEmpty() && !ds->tagExists(tag))
        return;
    // An unchanged value stays byte for byte as it is (padding, old forms).
    if (ds->tagExists(tag) && readString(ds, codec, tag) == value)
        return;
    // Without a codec the text is encoded as Latin-1. Callers pass nullptr for UIDs, dates, times,
    // modality and image type, whose values are plain ASCII.
    const QByteArray raw = codec ? codec->fromUnicode(value) : value.toLatin1();
    // Replaces the attribute when it exists and inserts it otherwise.
    ds->putAndInsertString(tag, raw.constData());
}

void putDateTime(DcmItem *ds, const DcmTagKey &dateTag, const DcmTagKey &timeTag, const QDateTime &dt,
                 bool writeTime = true)
{
    // Unchanged values stay byte for byte as they are (fractions of seconds, old forms).
    if (readDateTime(ds, nullptr, dateTag, timeTag) == dt)
        return;
    // An invalid dt yields an empty string. Through putString's rules, that empties an existing
    // date and adds nothing when there was none.
    putString(ds, nullptr, dateTag, dt.isValid() ? dateToTagString(dt.date()) : QString());
    // With writeTime false the time tag is never touched. Otherwise it is written when dt is
    // valid, or emptied when the tag already exists.
    if (writeTime && (dt.isValid() || ds->tagExists(timeTag)))
        putString(ds, nullptr, timeTag, dt.isValid() ? timeToTagString(dt.time()) : QString());
}

QString newUid(const char *root)
{
    // DCMTK writes a UID of at most 64 characters plus its terminator, which fits this buffer.
    char buf[100];
    dcmGenerateUniqueIdentifier(buf, root);
    return QString::fromLatin1(buf);
}
} // namespace

// Uses the same root as KMImageInfo::createUID.
QString createUID()
{
    return newUid(SITE_INSTANCE_UID_ROOT);
}

// --- person name -------------------------------------------------------------

KMPersonName::KMPersonName(const QString &f, const QString &g, const QString &m, const QString &p, const QString &s)
    : familyName(f), givenName(g), middleName(m), prefix(p), suffix(s)
{
}

namespace {
// Splits a value at sep where sep stands for itself. Values in ISO 2022 code
// extensions that do not decode in their set arrive byte for byte, and a
// two-byte character of a multi-byte set may hold the byte of '=' or '^':
// inside such a run (ESC $ B, ESC $ @, ESC $ ( D up to the ESC ( that
// returns to a single-byte set) a separator is data.
QStringList splitOutsideMultiByte(const QString &value, QChar sep)
{
    const QChar esc(0x1b);
    QStringList parts;
    QString current;
    bool multiByte = false;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // An escape needs two following characters to be recognised; one near the end of the value
        // is kept as plain data. The escape characters themselves are never separators, so they
        // stay inside the part.
        if (c == esc && i + 2 < value.size()) {
            const QChar intermediate = value.at(i + 1), final = value.at(i + 2);
            // ESC $ followed by B, @ or ( enters a multi-byte run; any other final byte after ESC
            // $ leaves it. Escapes with other intermediates leave the state unchanged.
            if (intermediate == QLatin1Char('$'))
                multiByte = final == QLatin1Char('B') || final == QLatin1Char('@') || final == QLatin1Char('(');
            else if (intermediate == QLatin1Char('('))
                multiByte = false;
        }
        if (c == sep && !multiByte) {
            parts << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last part is always appended, so the result is never empty: "" gives [""] and "A^B^"
    // gives ["A","B",""]. fromDicom's first() depends on this.
    parts << current;
    return parts;
}
} // namespace

KMPersonName KMPersonName::fromDicom(const QString &value)
{
    // alphabetic is an exact prefix of value, ending just before the first '=' that lies outside a
    // multi-byte run.
    const QString alphabetic = splitOutsideMultiByte(value, QLatin1Char('=')).first();
    const QStringList c = splitOutsideMultiByte(alphabetic, QLatin1Char('^'));
    KMPersonName n;
    // value() yields an empty string for a missing component, and any component after the fifth is
    // dropped.
    n.familyName = c.value(0).trimmed();
    n.givenName = c.value(1).trimmed();
    n.middleName = c.value(2).trimmed();
    n.prefix = c.value(3).trimmed();
    n.suffix = c.value(4).trimmed();
    // The other groups stay as they stand: a rule that changes the patient
    // ID must not drop the name in the patient's own script (and an
    // unchanged name is not written again, so its bytes stay too).
    n.otherGroups = value.mid(alphabetic.size());
    return n;
}

QString KMPersonName::tagString() const
{
    QStringList c{familyName, givenName, middleName, prefix, suffix};
    // Only trailing empty components go, so inner gaps keep their carets: family "A" alone gives
    // "A", and given "B" alone gives "^B".
    while (!c.isEmpty() && c.last().isEmpty())
        c.removeLast();
    return c.join(QLatin1Char('^')) + otherGroups;
}

QString KMPersonName::fullName() const
{
    // Examples: family A, given B, middle C gives "A, B C"; with no family name it gives "B C";
    // with no given or middle name it gives "A".
    QString given = givenName;
    if (!middleName.isEmpty())
        given += QLatin1Char(' ') + middleName;
    if (familyName.isEmpty())
        return given;
    return given.isEmpty() ? familyName : familyName + QStringLiteral(", ") + given;
}

bool KMPersonName::isEmpty() const
{
    // A name holding only ideographic or phonetic groups is not empty, because tagString still
    // carries them.
    return tagString().isEmpty();
}

bool KMPersonName::operator==(const KMPersonName &o) const
{
    // Compares the DICOM forms, so the other groups count, and components that differ only in
    // trimmed padding compare equal.
    return tagString() == o.tagString();
}

// --- patient -----------------------------------------------------------------

void KMPatientInfo::setPatientId(const QString &id, bool changedByRepair, const QString &issuer)
{
    // The repair flag is sticky: once any call passes true, later calls cannot reset it.
    m_patientId = id;
    m_repaired = m_repaired || changedByRepair;
    // An empty issuer keeps the current one, so setting an ID alone never clears its issuer.
    if (!issuer.isEmpty())
        m_issuer = issuer;
}

KMPatientInfo KMPatientInfo::fromDataset(DcmItem *ds, QTextCodec *codec)
{
    KMPatientInfo p;
    // A null data set yields a default record, as do the other fromDataset methods.
    if (!ds)
        return p;
    // m_repaired is not read from the data set, so a freshly read record starts unrepaired.
    p.m_patientId = readString(ds, codec, DCM_PatientID);
    p.m_issuer = readString(ds, codec, DCM_IssuerOfPatientID);
    p.name = KMPersonName::fromDicom(readString(ds, codec, DCM_PatientName));
    p.birthDateTime = readDateTime(ds, codec, DCM_PatientBirthDate, DCM_PatientBirthTime);
    p.sex = readString(ds, codec, DCM_PatientSex);
    p.otherPatientIds = readString(ds, codec, DCM_RETIRED_OtherPatientIDs);
    p.comments = readString(ds, codec, DCM_PatientComments);
    p.address = readString(ds, codec, DCM_PatientAddress);
    p.phone = readString(ds, codec, DCM_PatientTelephoneNumbers);
    return p;
}

void KMPatientInfo::insertInDataset(DcmItem *ds, QTextCodec *codec) const
{
    if (!ds)
        return;
    putString(ds, codec, DCM_PatientID, m_patientId);
    putString(ds, codec, DCM_IssuerOfPatientID, m_issuer);
    putString(ds, codec, DCM_PatientName, name.tagString());
    // This is checked before writing, so the birth time is only written when the data set already
    // has one. A record read from a file without a time therefore adds no midnight time.
    const bool hadTime = ds->tagExists(DCM_PatientBirthTime);
    putDateTime(ds, DCM_PatientBirthDate, DCM_PatientBirthTime, birthDateTime, hadTime);
    putString(ds, codec, DCM_PatientSex, sex);
    putString(ds, codec, DCM_RETIRED_OtherPatientIDs, otherPatientIds);
    putString(ds, codec, DCM_PatientComments, comments);
    putString(ds, codec, DCM_PatientAddress, address);
    putString(ds, codec, DCM_PatientTelephoneNumbers, phone);
}

bool KMPatientInfo::operator==(const KMPatientInfo &o) const
{
    // m_repaired is not compared: two records that differ only in how their ID was set are equal.
    return m_patientId == o.m_patientId && m_issuer == o.m_issuer && name == o.name
        && birthDateTime == o.birthDateTime && sex == o.sex && otherPatientIds == o.otherPatientIds
        && comments == o.comments && address == o.address && phone == o.phone;
}

// --- study -------------------------------------------------------------------

void KMStudyInfo::createUID()
{
    // Studies use their own root, separate from series and instance UIDs.
    studyInstanceUid = newUid(SITE_STUDY_UID_ROOT);
}

KMStudyInfo KMStudyInfo::fromDataset(DcmItem *ds, QTextCodec *codec)
{
    KMStudyInfo s;
    if (!ds)
        return s;
    s.studyInstanceUid = readString(ds, codec, DCM_StudyInstanceUID).trimmed();
    s.dateTime = readDateTime(ds, codec, DCM_StudyDate, DCM_StudyTime);
    s.studyId = readString(ds, codec, DCM_StudyID);
    s.accessionNumber = readString(ds, codec, DCM_AccessionNumber);
    s.description = readString(ds, codec, DCM_StudyDescription);
    s.referringPhysician = readString(ds, codec, DCM_ReferringPhysicianName);
    return s;
}

void KMStudyInfo::insertInDataset(DcmItem *ds, QTextCodec *codec) const
{
    if (!ds)
        return;
    // UIDs are written without a codec, since they are plain ASCII.
    putString(ds, nullptr, DCM_StudyInstanceUID, studyInstanceUid);
    putDateTime(ds, DCM_StudyDate, DCM_StudyTime, dateTime);
    putString(ds, codec, DCM_StudyID, studyId);
    putString(ds, codec, DCM_AccessionNumber, accessionNumber);
    putString(ds, codec, DCM_StudyDescription, description);
    putString(ds, codec, DCM_ReferringPhysicianName, referringPhysician);
}

bool KMStudyInfo::operator==(const KMStudyInfo &o) const
{
    return studyInstanceUid == o.studyInstanceUid && dateTime == o.dateTime && studyId == o.studyId
        && accessionNumber == o.accessionNumber && description == o.description
        && referringPhysician == o.referringPhysician;
}

// --- series ------------------------------------------------------------------

void KMSeriesInfo::createUID()
{
    seriesInstanceUid = newUid(SITE_SERIES_UID_ROOT);
}

QString KMSeriesInfo::modalityName() const
{
    // Unknown has an empty table name, so an unrecognised code falls back to the text as read. For
    // example, "XYZ" reads as Unknown and writes back as "XYZ", but setting modality to CT yields
    // "CT" whatever the text says.
    const QString n = getModalityNames().dicomName(modality);
    return n.isEmpty() ? modalityText : n;
}

KMSeriesInfo KMSeriesInfo::fromDataset(DcmItem *ds, QTextCodec *codec)
{
    KMSeriesInfo s;
    if (!ds)
        return s;
    s.seriesInstanceUid = readString(ds, codec, DCM_SeriesInstanceUID).trimmed();
    s.modalityText = readString(ds, codec, DCM_Modality).trimmed();
    // fromDicomName trims and uppercases, so a stored "ct" maps to CT and is later written back as
    // "CT".
    s.modality = getModalityNames().fromDicomName(s.modalityText);
    s.seriesNumber = readString(ds, codec, DCM_SeriesNumber);
    s.description = readString(ds, codec, DCM_SeriesDescription);
    s.bodyPart = readString(ds, codec, DCM_BodyPartExamined);
    s.dateTime = readDateTime(ds, codec, DCM_SeriesDate, DCM_SeriesTime);
    return s;
}

void KMSeriesInfo::insertInDataset(DcmItem *ds, QTextCodec *codec) const
{
    if (!ds)
        return;
    putString(ds, nullptr, DCM_SeriesInstanceUID, seriesInstanceUid);
    putString(ds, nullptr, DCM_Modality, modalityName());
    putString(ds, codec, DCM_SeriesNumber, seriesNumber);
    putString(ds, codec, DCM_SeriesDescription, description);
    putString(ds, codec, DCM_BodyPartExamined, bodyPart);
    putDateTime(ds, DCM_SeriesDate, DCM_SeriesTime, dateTime);
}

bool KMSeriesInfo::operator==(const KMSeriesInfo &o) const
{
    // Compares modalityName rather than the enum, so two unknown modalities with different texts
    // are not equal.
    return seriesInstanceUid == o.seriesInstanceUid && modalityName() == o.modalityName()
        && seriesNumber == o.seriesNumber && description == o.description && bodyPart == o.bodyPart
        && dateTime == o.dateTime;
}

// --- image -------------------------------------------------------------------

void KMImageInfo::createUID()
{
    // Shares its root with the free createUID.
    sopInstanceUid = newUid(SITE_INSTANCE_UID_ROOT);
}

KMImageInfo KMImageInfo::fromDataset(DcmItem *ds, QTextCodec *codec)
{
    KMImageInfo i;
    if (!ds)
        return i;
    i.sopClassUid = readString(ds, codec, DCM_SOPClassUID).trimmed();
    i.sopInstanceUid = readString(ds, codec, DCM_SOPInstanceUID).trimmed();
    i.acquisitionDateTime = readDateTime(ds, codec, DCM_AcquisitionDate, DCM_AcquisitionTime);
    i.contentDateTime = readDateTime(ds, codec, DCM_ContentDate, DCM_ContentTime);
    i.instanceNumber = readString(ds, codec, DCM_InstanceNumber);
    i.imageComments = readString(ds, codec, DCM_ImageComments);
    i.imageType = readString(ds, codec, DCM_ImageType);
    return i;
}

void KMImageInfo::insertInDataset(DcmItem *ds, QTextCodec *codec) const
{
    if (!ds)
        return;
    putString(ds, nullptr, DCM_SOPClassUID, sopClassUid);
    putString(ds, nullptr, DCM_SOPInstanceUID, sopInstanceUid);
    putDateTime(ds, DCM_AcquisitionDate, DCM_AcquisitionTime, acquisitionDateTime);
    putDateTime(ds, DCM_ContentDate, DCM_ContentTime, contentDateTime);
    putString(ds, codec, DCM_InstanceNumber, instanceNumber);
    putString(ds, codec, DCM_ImageComments, imageComments);
    // The backslashes between the values pass through unchanged, giving a single multi-valued
    // string.
    putString(ds, nullptr, DCM_ImageType, imageType);
}

bool KMImageInfo::operator==(const KMImageInfo &o) const
{
    return sopClassUid == o.sopClassUid && sopInstanceUid == o.sopInstanceUid
        && acquisitionDateTime == o.acquisitionDateTime && contentDateTime == o.contentDateTime
        && instanceNumber == o.instanceNumber && imageComments == o.imageComments && imageType == o.imageType;
}

// --- special patient ID --------------------------------------------------------

QString createSpecialPatientID(const KMPersonName &name, const QDate &birthDate)
{
    // Keeps letters and digits in any script, so umlauts stay while spaces, hyphens and
    // apostrophes are dropped: "Al Bo" becomes "AlBo".
    auto clean = [](const QString &s) {
        QString out;
        for (const QChar c : s)
            if (c.isLetterOrNumber())
                out += c;
        return out;
    };
    QStringList parts{clean(name.familyName), clean(name.givenName)};
    // An invalid birth date leaves an empty last part, so the ID ends in a hyphen, as in
    // "AlBo-Cy-".
    parts << (birthDate.isValid() ? birthDate.toString(QStringLiteral("yyyyMMdd")) : QString());
    // Truncation cuts from the end, so long names can lose the date part; 64 is the length limit
    // of a DICOM LO value such as Patient ID.
    return parts.join(QLatin1Char('-')).left(64);
}
