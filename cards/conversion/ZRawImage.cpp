/*
 * Turns a raw image file and its text info block into a DICOM data set. readLayout reads the image
 * size from the header and the info block from the file's end, and InfoBlock::parse turns that
 * block into key/value pairs. validateInfo and the check functions test these pairs against the
 * supported kinds and the mind database record. The value converters turn info texts into DICOM
 * decimal, integer, UID and spacing strings, and recordsOf and studyUid build the patient, study
 * and series records. createDataset, putWindow and putInfoAttributes then fill the data set.
 * Failures come back through an optional Failure holding a user text, details and a log text, and
 * warnings through an optional list.
 */
#include "ZRawImage.h"

#include "KMBodyParts.h"
#include "KMDicomImage.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QTextCodec>
#include <QtEndian>

#include <cmath>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmimgle/dcmimage.h>

namespace {

// Translates in the ZDIXRayCard context, so these texts use that card's translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("ZDIXRayCard", text);
}

// Fills the failure only when one is given, and always returns false, so callers can return its
// result directly.
bool fail(ZRawImage::Failure *f, const QString &text, const QString &logText, const QString &details = QString())
{
    if (f)
        *f = ZRawImage::Failure{text, details, logText};
    return false;
}

// Reads a 16-bit little-endian word, where bytes past the end of head count as 0. For example,
// bytes 0x00 and 0x02 give 512, and a header cut short gives 0 columns or rows.
quint16 wordAt(const QByteArray &head, int offset)
{
    auto byte = [&head](int i) { return i < head.size() ? quint16(static_cast<unsigned char>(head.at(i))) : quint16(0); };
    return quint16(byte(offset) | (byte(offset + 1) << 8));
}

// Encodes with the codec, or as Latin-1 when there is none; replace decides whether an existing
// element is overwritten.
void putText(DcmItem *ds, const DcmTagKey &tag, const QString &value, QTextCodec *codec, bool replace)
{
    const QByteArray raw = codec ? codec->fromUnicode(value) : value.toLatin1();
    ds->putAndInsertString(tag, raw.constData(), replace ? OFTrue : OFFalse);
}

} // namespace

namespace ZRawImage {

// --- file layout -----------------------------------------------------------------

Layout readLayout(QIODevice &in)
{
    // fileSize is set first: if the seek fails, the layout keeps only the size, with zero columns,
    // rows and info length.
    Layout l;
    l.fileSize = in.size();
    if (!in.seek(0))
        return l;
    const QByteArray head = in.read(PixelOffset);
    // Columns are read at byte 60 and rows at byte 62.
    l.columns = wordAt(head, 60);
    l.rows = wordAt(head, 62);

    const qint64 n = l.fileSize;
    // The last seven bytes hold the info length in decimal; a file shorter than seven bytes is
    // read whole.
    const qint64 lengthAt = qMax<qint64>(0, n - 7);
    QByteArray lengthField;
    if (in.seek(lengthAt))
        lengthField = in.read(n - lengthAt);
    // Text that is not a number gives a length of 0.
    l.infoLength = QString::fromLatin1(lengthField).trimmed().toLongLong();
    // At most 9,999,999 + 20 bytes: the length field has seven digits.
    const qint64 start = qBound<qint64>(0, n - l.infoLength - 20, n);
    // For example, a 1,000,000-byte file with the field "   1234" gives a start of 998,746, so the
    // block is the last 1,254 bytes, length field included. A length longer than the file clamps
    // the start to 0.
    if (in.seek(start))
        l.infoBlock = in.read(n - start);
    return l;
}

// --- info block ------------------------------------------------------------------

InfoBlock InfoBlock::parse(const QByteArray &bytes)
{
    // The codec is looked up once; without it, the lines are read as Latin-1.
    static QTextCodec *const cp850 = QTextCodec::codecForName("IBM850");
    QByteArray normalised = bytes;
    // CRLF is replaced before any lone CR, so each line break becomes exactly one newline.
    normalised.replace("\r\n", "\n");
    normalised.replace('\r', '\n');

    InfoBlock block;
    // Keys before the first section header count as top level, just like keys in [General].
    bool topLevel = true;
    for (const QByteArray &raw : normalised.split('\n')) {
        const QString line = (cp850 ? cp850->toUnicode(raw) : QString::fromLatin1(raw)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'))) {
            const QString section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed();
            // The section name is compared case-sensitively, after trimming.
            topLevel = section == QLatin1String("General");
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Lines without '=' and lines that start with '=' are skipped.
        if (!topLevel || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1).trimmed();
        // One pair of enclosing quotes is stripped; a value that is just one quote character stays
        // as it is.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        // Commas stay: names, addresses and decimal numbers carry them.
        if (!key.isEmpty())
            block.m_values.insert(key, value);
    }
    return block;
}

// Checks run in order and the first failure is returned. The required keys come first. Count, type
// and DAP unit are checked only when present. The device must be present and map to a modality.
// For T-Abs only its presence is checked, while checkPixelPitch tests its value.
KMCondition validateInfo(const InfoBlock &info)
{
    auto bad = [](const QString &text) { return KMCondition(KMCondition::StatusOwnError, text); };
    const struct {
        const char *key;
        const char *text;
    } required[] = {{"PKZL", "Keine Patienten-ID."},      {"T-FName", "Kein Familienname."},
                    {"T-VName", "Kein Vorname."},         {"T-GTag", "Kein Geburtstag."},
                    {"T-GMon", "Kein Geburtsmonat."},     {"T-GJhr", "Kein Geburtsjahr."}};
    for (const auto &r : required) {
        if (!info.has(QLatin1String(r.key)))
            return bad(tr(r.text));
    }
    const QString count = QStringLiteral("Bildanzahl"), type = QStringLiteral("R-TYP"),
                  dapUnit = QStringLiteral("DAPUNIT"), device = QStringLiteral("T-Geraet");
    // The count is compared as text, so "01" fails as well.
    if (info.has(count) && info.value(count) != QLatin1String("1"))
        return bad(tr("Falsche Bildanzahl: %1 (nur Anzahl 1 wird unterstützt).").arg(info.value(count)));
    if (info.has(type) && info.value(type) != QLatin1String("RAW"))
        return bad(tr("Falsches Bildformat: %1 (nur RAW wird unterstützt).").arg(info.value(type)));
    if (info.has(dapUnit) && info.value(dapUnit) != QStringLiteral("dGycm²"))
        return bad(tr("Falsche DAP-Unit: %1 (nur dGycm² wird unterstützt).").arg(info.value(dapUnit)));
    if (!info.has(device))
        return bad(tr("Kein Gerät."));
    if (modalityOf(info.value(device)) == Modality::Unknown)
        return bad(tr("Falsche Gerät: %1 (nur CR, DX, DR und DLR wird unterstützt).").arg(info.value(device)));
    if (!info.has(QStringLiteral("T-Abs")))
        return bad(tr("Wert T-Abs fehlt."));
    return KMCondition();
}

// --- checks against the mind database ------------------------------------------------

int cdNumberOf(const QStringList &diskFileNames)
{
    // Exactly one disk file name is required, otherwise the result is -1.
    if (diskFileNames.size() != 1)
        return -1;
    // The number comes from the last four characters, so "DISK0012" gives 12, and a tail that is
    // not a number gives 0.
    return diskFileNames.first().right(4).trimmed().toInt();
}

bool checkCdNumber(const MindRecord &mind, int cdNumber, Failure *failure)
{
    // An empty CD number, as in the record of an unlisted file, passes. Otherwise the record's
    // text must equal the decimal form without leading zeros, so 12 matches "12".
    if (mind.cdNumber.isEmpty() || mind.cdNumber == QString::number(cdNumber))
        return true;
    return fail(failure,
                tr("CD-Nummer stimmt nicht mit mind-Datenbank überein.\nDatei wurde sicher nachträglich neu "
                   "zugeordnet."),
                QStringLiteral("wrong cd number in mind file"),
                tr("mind-Datenbank: %1, Quellverzeichnis: %2").arg(mind.cdNumber, QString::number(cdNumber)));
}

bool checkPatientId(const MindRecord &mind, const QString &patientId, Failure *failure)
{
    // An empty ID in the record passes; otherwise the IDs must match exactly, case included.
    if (mind.patientId.isEmpty() || mind.patientId == patientId)
        return true;
    return fail(failure,
                tr("Patienten-ID in der Datei stimmt nicht mit mind-Datenbank überein.\nDatei wurde sicher "
                   "nachträglich neu zugeordnet."),
                QStringLiteral("wrong patient id in mind file"),
                tr("mind-Datenbank: %1, Datei: %2").arg(mind.patientId, patientId));
}

bool studyDateTime(const InfoBlock &info, const MindRecord &mind, QDateTime *result, Failure *failure)
{
    const QString date = info.value(QStringLiteral("StudyDate"));
    const QString time = info.value(QStringLiteral("StudyTime"));
    // The info block's own date and time win only when both are present; if they are then
    // malformed, the result is a failure, not a fallback to the mind record.
    if (!date.isEmpty() && !time.isEmpty()) {
        const QDate d = QDate::fromString(date, QStringLiteral("dd.MM.yyyy"));
        const QTime t = QTime::fromString(time, QStringLiteral("hh:mm"));
        if (!d.isValid() || !t.isValid())
            return fail(failure, tr("Ungültiges Aufnahmedatum im Infoblock."),
                        QStringLiteral("invalid study date or time in info block"),
                        tr("StudyDate: %1, StudyTime: %2").arg(date, time));
        *result = QDateTime(d, t);
        return true;
    }
    // An invalid date-time in the record marks a file the export does not list.
    if (!mind.dateTime.isValid())
        return fail(failure, tr("Datei wurde nicht in mind-Datenbank gefunden."),
                    QStringLiteral("file not found in mind file"));
    *result = mind.dateTime;
    return true;
}

bool checkPixelPitch(const InfoBlock &info, Failure *failure)
{
    const QString pitch = info.value(QStringLiteral("T-Abs"));
    // The value check is left to pixelSpacing, so both functions accept exactly the same texts.
    if (!pixelSpacing(pitch).isEmpty())
        return true;
    return fail(failure, tr("Ungültiger Wert T-Abs: %1 (erwartet wird der Pixelabstand in µm).").arg(pitch),
                QStringLiteral("invalid pixel pitch in T-Abs"));
}

// --- values --------------------------------------------------------------------

bool readDecimal(const QString &text, double *value)
{
    // A single comma with no point acts as the decimal point, so "1,5" becomes 1.5, while
    // "1,234.5" keeps its comma and fails.
    QString t = text.trimmed();
    if (t.count(QLatin1Char(',')) == 1 && !t.contains(QLatin1Char('.')))
        t.replace(QLatin1Char(','), QLatin1Char('.'));
    // Digits, one point and a sign only: no exponents, "inf" or "nan".
    bool digit = false;
    for (int i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c.isDigit() && c.unicode() < 128)
            digit = true;
        else if (!(c == QLatin1Char('.') || ((c == QLatin1Char('-') || c == QLatin1Char('+')) && i == 0)))
            return false;
    }
    // Texts that pass the character check can still fail here, for example "1.2.3" or "+".
    bool ok = false;
    const double v = t.toDouble(&ok);
    // At least one digit is required, so "." alone fails.
    if (!digit || !ok || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

QString pixelSpacing(const QString &pitch)
{
    double micrometres = 0;
    if (!readDecimal(pitch, &micrometres) || micrometres <= 0 || micrometres > 1e9)
        return QString();
    // Micrometres become millimetres with five decimals, so "143" gives "0.14300" and the result
    // is "0.14300\0.14300" for rows and columns.
    const QString v = QString::number(micrometres / 1000.0, 'f', 5);
    // A pitch so small that it rounds to 0.00000, for example 0.001 µm, is rejected.
    if (v.toDouble() <= 0)
        return QString();
    return v + QLatin1Char('\\') + v;
}

bool exposure(const QString &mas, QString *milliAs, QString *microAs)
{
    double v = 0;
    if (!readDecimal(mas, &v))
        return false;
    // Milliampere-seconds are truncated toward zero, so "12,7" gives "12" mAs and "12700" µAs.
    const double micro = v * 1000.0;
    // Integer strings hold 32-bit values.
    if (std::fabs(micro) >= 2147483647.0)
        return false;
    *milliAs = QString::number(qint64(std::trunc(v)));
    // 1.005 mAs is 1005 µAs, although 1.005 * 1000 falls a little short of it in binary.
    *microAs = QString::number(qint64(std::trunc(micro + (micro >= 0 ? 1e-6 : -1e-6))));
    return true;
}

bool decimalString(const QString &value, QString *ds)
{
    QString t = value.trimmed();
    double v = 0;
    // Empty text clears the output and counts as success, so the caller writes an empty value.
    if (t.isEmpty()) {
        ds->clear();
        return true;
    }
    if (!readDecimal(t, &v))
        return false;
    // This runs only after readDecimal accepted the text, so at most one comma is left to turn
    // into a point. A 19-character text like "3.14159265358979323" is then reformatted with 15
    // significant digits to the 16 characters "3.14159265358979".
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    // Too many digits for the 16 characters of a decimal string: rounded.
    for (int precision = 15; t.size() > 16 && precision > 0; --precision)
        t = QString::number(v, 'g', precision);
    *ds = t;
    return true;
}

bool integerString(const QString &value, QString *is)
{
    const QString t = value.trimmed();
    if (t.isEmpty()) {
        is->clear();
        return true;
    }
    // Only ASCII digits are allowed, with one sign in front.
    for (int i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (!((c.isDigit() && c.unicode() < 128) || ((c == QLatin1Char('-') || c == QLatin1Char('+')) && i == 0)))
            return false;
    }
    bool ok = false;
    // Values outside the int range fail. The result is normalised, so "+007" becomes "7", and a
    // lone "-" fails.
    const int v = t.toInt(&ok);
    if (!ok)
        return false;
    *is = QString::number(v);
    return true;
}

bool isValidUid(const QString &uid)
{
    // At most 64 characters are allowed.
    if (uid.isEmpty() || uid.size() > 64)
        return false;
    for (const QString &part : uid.split(QLatin1Char('.'))) {
        // Every part between dots must be a non-empty run of digits with no leading zero, so
        // "1..2" and "1.2.03" fail while "1.0.3" passes.
        if (part.isEmpty() || (part.size() > 1 && part.at(0) == QLatin1Char('0')))
            return false;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
    }
    return true;
}

Modality modalityOf(const QString &device)
{
    // The match is exact and case-sensitive; DR and DLR map to DX as well.
    if (device == QLatin1String("CR"))
        return Modality::CR;
    if (device == QLatin1String("DX") || device == QLatin1String("DR") || device == QLatin1String("DLR"))
        return Modality::DX;
    return Modality::Unknown;
}

// --- records -------------------------------------------------------------------

Records recordsOf(const InfoBlock &info, const QDateTime &studyDateTime, QStringList *warnings)
{
    auto v = [&info](const char *key) { return info.value(QLatin1String(key)); };
    Records r;
    r.patient.setPatientId(v("PKZL"), true, QString());
    r.patient.name = KMPersonName(v("T-FName"), v("T-VName"), QString(), v("TITEL"), v("ZUSNAME"));
    // Year, month and day are read as integers, so a missing or non-numeric part gives 0, an
    // invalid date and thus no birth date.
    const QDate birth(v("T-GJhr").trimmed().toInt(), v("T-GMon").trimmed().toInt(), v("T-GTag").trimmed().toInt());
    r.patient.birthDateTime = birth.isValid() ? QDateTime(birth, QTime(0, 0)) : QDateTime();
    // Sex M stays M, F and W become F, and anything else, empty included, becomes O.
    const QString sex = v("SEX");
    if (sex == QLatin1String("M"))
        r.patient.sex = QStringLiteral("M");
    else if (sex == QLatin1String("F") || sex == QLatin1String("W"))
        r.patient.sex = QStringLiteral("F");
    else
        r.patient.sex = QStringLiteral("O");
    // The address is built when any one of the three parts is present.
    if (!v("STRASSE").isEmpty() || !v("PLZ").isEmpty() || !v("ORT").isEmpty())
        r.patientAddress = v("STRASSE") + QStringLiteral(", ") + v("PLZ") + QLatin1Char(' ') + v("ORT");

    r.study.dateTime = studyDateTime;
    r.study.accessionNumber = v("Accession-No");
    // AUFN stands in when Study-Desc is empty.
    r.study.description = v("Study-Desc").isEmpty() ? v("AUFN") : v("Study-Desc");

    r.series.seriesInstanceUid = v("Series-UID");
    // A Series-UID that is not a valid UID is dropped with a warning, and a new one is created
    // below.
    if (!r.series.seriesInstanceUid.isEmpty() && !isValidUid(r.series.seriesInstanceUid)) {
        if (warnings)
            *warnings << QStringLiteral("Series-UID is no UID, a new one is made: %1").arg(r.series.seriesInstanceUid);
        r.series.seriesInstanceUid.clear();
    }
    if (r.series.seriesInstanceUid.isEmpty())
        r.series.createUID();
    r.series.modality = modalityOf(v("T-Geraet"));
    r.series.dateTime = studyDateTime;
    r.series.description = v("AUFN");
    r.series.bodyPart = bodyPartExamined(v("BODYPART"));
    r.operatorName = v("BEAR");
    return r;
}

QString studyUid(const InfoBlock &info, const QDate &studyDate, QMap<QString, QString> &cache, QStringList *warnings)
{
    const QString given = info.value(QStringLiteral("Study-ID"));
    // A valid Study-ID is used as it is.
    if (isValidUid(given))
        return given;
    if (!given.isEmpty() && warnings)
        *warnings << QStringLiteral("Study-ID is no UID, the study's UID of this run is used: %1").arg(given);
    // The cache key is the patient ID followed by the study date as yyyyMMdd, so every image of
    // one patient on one day in this run shares a study UID.
    const QString key = info.value(QStringLiteral("PKZL")) + studyDate.toString(QStringLiteral("yyyyMMdd"));
    // operator[] inserts an empty entry on the first lookup, and the new UID is then stored
    // through the reference.
    QString &uid = cache[key];
    if (uid.isEmpty()) {
        KMStudyInfo s;
        s.createUID();
        uid = s.studyInstanceUid;
    }
    return uid;
}

// --- data set ------------------------------------------------------------------

DcmDataset *createDataset(QIODevice &in, const Layout &layout, Modality modality, QTextCodec *codec,
                          const QString &characterSet, Failure *failure)
{
    const qint64 bytes = layout.pixelBytes();
    // A size of zero pixel bytes fails before any file access.
    if (bytes == 0) {
        fail(failure, tr("Ungültige Bildgröße: %1 x %2 Pixel.").arg(layout.columns).arg(layout.rows),
             QStringLiteral("invalid image size"));
        return nullptr;
    }
    // The pixels must fit into the file after the header.
    if (PixelOffset + bytes > layout.fileSize) {
        fail(failure, tr("Die Datei ist zu kurz für ihre Bildgröße."), QStringLiteral("file too short for its image size"),
             tr("%1 x %2 Pixel brauchen %3 Bytes ab Position 64, die Datei hat %4 Bytes.")
                 .arg(layout.columns)
                 .arg(layout.rows)
                 .arg(bytes)
                 .arg(layout.fileSize));
        return nullptr;
    }
    // A header that states fewer pixels than the file holds would give part
    // of the image; the info block starts where the pixels end.
    const qint64 infoStart = layout.fileSize - layout.infoLength - 20;
    // The pixel region must end exactly where the info block begins, so a header whose size
    // disagrees with the block length fails.
    if (PixelOffset + bytes != infoStart) {
        fail(failure, tr("Die Bildgröße passt nicht zur Datei."), QStringLiteral("pixel data do not end where the info block begins"),
             tr("%1 x %2 Pixel enden bei Byte %3, der Infoblock beginnt bei Byte %4.")
                 .arg(QString::number(layout.columns), QString::number(layout.rows),
                      QString::number(PixelOffset + bytes), QString::number(infoStart)));
        return nullptr;
    }

    // The unique_ptr frees the data set, and with it the pixel element, on every failed return
    // below.
    auto ds = std::make_unique<DcmDataset>();
    putText(ds.get(), DCM_SpecificCharacterSet, characterSet, codec, true);
    ds->putAndInsertUint16(DCM_Rows, layout.rows);
    ds->putAndInsertUint16(DCM_Columns, layout.columns);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    // The pixels are always MONOCHROME1, with 16 unsigned bits per pixel.
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME1", OFFalse);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);

    // The pixels go from the file straight into the element: one copy.
    auto *pixels = new DcmPixelData(DCM_PixelData);
    // The element is inserted before its array is created, so the data set owns it from then on.
    ds->insert(pixels, OFTrue);
    // Each pixel is one 16-bit word.
    const Uint32 words = Uint32(bytes / 2);
    Uint16 *data = nullptr;
    if (pixels->createUint16Array(words, data).bad() || !data) {
        fail(failure, tr("Nicht genug Speicher für das Bild."), QStringLiteral("out of memory"));
        return nullptr;
    }
    if (!in.seek(PixelOffset) || in.read(reinterpret_cast<char *>(data), bytes) != bytes) {
        fail(failure, tr("Die Bilddaten konnten nicht gelesen werden."), QStringLiteral("failed to read the pixel data"));
        return nullptr;
    }
    // The file stores words little-endian, so a big-endian host swaps each one in place.
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian) {
        for (Uint32 i = 0; i < words; ++i)
            data[i] = qFromLittleEndian(data[i]);
    }

    char uid[100];
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    // An unknown modality leaves the data set without a SOP Class UID.
    if (modality == Modality::CR)
        ds->putAndInsertString(DCM_SOPClassUID, UID_ComputedRadiographyImageStorage);
    else if (modality == Modality::DX)
        ds->putAndInsertString(DCM_SOPClassUID, UID_DigitalXRayImageStorageForPresentation);
    // The caller takes ownership of the data set.
    return ds.release();
}

void putWindow(KMDicomImage &image, DcmItem *dataset, QTextCodec *codec)
{
    DicomImage *di = image.dcmtkImage(true);
    // Only a non-null monochrome image gets a window.
    if (!di || !image.isMonochrome())
        return;
    // A bilevel image gets the window with centre 1 and width 2; any other image gets a window
    // from its histogram with a threshold of 0.05.
    if (image.isBinary())
        di->setWindow(1.0, 2.0);
    else
        di->setHistogramWindow(0.05);
    double centre = 0, width = 0;
    di->getWindow(centre, width);
    // The window replaces any window already in the data set, written with six significant digits.
    putText(dataset, DCM_WindowCenter, QString::number(centre, 'g', 6), codec, true);
    putText(dataset, DCM_WindowWidth, QString::number(width, 'g', 6), codec, true);
}

void putInfoAttributes(DcmItem *ds, const InfoBlock &info, const Records &records, QTextCodec *codec,
                       QStringList *warnings)
{
    auto v = [&info](const char *key) { return info.value(QLatin1String(key)); };
    // keep never overwrites an element the data set already has.
    auto keep = [&](const DcmTagKey &tag, const QString &value) { putText(ds, tag, value, codec, false); };

    keep(DCM_ImageType, QStringLiteral("DERIVED\\PRIMARY"));
    if (!records.patientAddress.isEmpty())
        keep(DCM_PatientAddress, records.patientAddress);
    if (!records.operatorName.isEmpty())
        keep(DCM_OperatorsName, records.operatorName);

    // An invalid T-Abs gives an empty string, and an existing pixel spacing is kept.
    ds->putAndInsertOFStringArray(DCM_PixelSpacing, pixelSpacing(v("T-Abs")).toLatin1().constData(), OFFalse);
    keep(DCM_Manufacturer, v("MANU"));
    // InstitutionName wins whenever its key is present, even with an empty value.
    keep(DCM_InstitutionName, info.has(QStringLiteral("InstitutionName")) ? v("InstitutionName") : v("T-PraxName"));
    keep(DCM_InstitutionAddress, v("InstitutionAddress"));
    // A value that is no number is left out rather than written invalid.
    auto number = [&](const DcmTagKey &tag, const char *key, bool integer) {
        QString n;
        if (integer ? integerString(v(key), &n) : decimalString(v(key), &n))
            keep(tag, n);
        else if (warnings)
            *warnings << QStringLiteral("%1 is no number, left out: %2").arg(QLatin1String(key), v(key));
    };
    number(DCM_KVP, "KV_1", false);
    QString milliAs, microAs;
    // Without a readable MAS1 the exposure is unknown, not 0 mAs.
    if (exposure(v("MAS1"), &milliAs, &microAs)) {
        keep(DCM_Exposure, milliAs);
        keep(DCM_ExposureInuAs, microAs);
    } else if (!v("MAS1").trimmed().isEmpty() && warnings) {
        *warnings << QStringLiteral("%1 is no number, left out: %2").arg(QStringLiteral("MAS1"), v("MAS1"));
    }
    number(DCM_ImageAndFluoroscopyAreaDoseProduct, "DAP1", false);
    number(DCM_RelativeXRayExposure, "SWERT", true);
    number(DCM_Sensitivity, "SENSITIVITY", false);
}

} // namespace ZRawImage
