/*
 * Tests the ZRawImage conversion of raw X-ray files, which carry pixels and a text info block at
 * the end, into DICOM datasets, using data-driven Qt tests. Inputs come from DIXRayFactory: its
 * key sets are written out as info text and read back through InfoBlock::parse, so every later
 * check also goes through the parser. The tests cover, in turn, reading the layout, parsing and
 * validating the info block, turning values into DICOM strings, dates and UIDs, building records,
 * and creating and filling a dataset. Failures are compared by their exact user text or log text,
 * so changing a message means changing these rows.
 */
#include "QuorinTest.h"

#include "DIXRayFactory.h"
#include "KMDicomImage.h"
#include "ZRawImage.h"

#include <QBuffer>
#include <QTextCodec>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

using namespace ZRawImage;
using DIXRayFactory::Keys;
using DIXRayFactory::validInfo;
using DIXRayFactory::withKey;

// Registers Keys with the meta-type system so that QTest::addColumn<Keys> and QFETCH can carry
// whole key sets as row data.
Q_DECLARE_METATYPE(Keys)

namespace {
// Writes the key set as info text and parses it again, so tests get an InfoBlock built the same
// way a real file's block would be.
InfoBlock infoOf(const Keys &keys)
{
    return InfoBlock::parse(DIXRayFactory::infoText(keys));
}

Layout layoutOf(const QByteArray &file)
{
    // QBuffer needs a non-const QByteArray, so the const input is copied before it is opened
    // read-only.
    QByteArray copy = file;
    QBuffer b(&copy);
    b.open(QIODevice::ReadOnly);
    return readLayout(b);
}

QString text(DcmItem *ds, const DcmTagKey &tag)
{
    OFString v;
    if (ds->findAndGetOFStringArray(tag, v).bad())
        return QStringLiteral("<none>");
    return QString::fromLatin1(v.c_str());
}

QTextCodec *latin1()
{
    // Returns the codec the dataset tests pass in next to the "ISO_IR 100" character set.
    return QTextCodec::codecForName("ISO-8859-1");
}
} // namespace

class TestRawImage : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives a file and the layout expected from it. Rows with a usable length field show
    // that infoBlock is the last infoLength + 20 bytes of the file, cut to the file's size. A
    // length field that is no number gives 0, so only the last 20 bytes remain.
    void layout_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::addColumn<qint64>("infoLength");
        QTest::addColumn<QByteArray>("infoBlock");

        const QByteArray info = "PKZL=1\r\n";
        const QByteArray raw = DIXRayFactory::rawImage(5, 3, info);
        QTest::newRow("raw image") << raw << 5 << 3 << qint64(info.size()) << raw.right(info.size() + 20);
        // Bytes 60 and 61 hold the column count and bytes 62 and 63 the row count, each
        // little-endian: 0x34, 0x12 reads as 0x1234, and 0xff, 0x01 reads as 0x01ff.
        QByteArray header(64, 'x');
        header[60] = 0x34;
        header[61] = 0x12;
        header[62] = char(0xff);
        header[63] = 0x01;
        // The seven trailing characters "      0" form the length field; with length 0 the block
        // is the last 20 bytes.
        QTest::newRow("little endian header") << header + "      0" << 0x1234 << 0x01ff << 0ll << (header + "      0").right(20);
        // With 61 bytes only the low column byte is present, so columns is 0x34 and rows is 0. The
        // last seven bytes end in that byte and are no number, so the length is 0.
        QTest::newRow("header cut after byte 60") << header.left(61) << 0x34 << 0 << 0ll << header.left(61).right(20);
        // A file shorter than seven bytes is read as a length field as a whole: " 12" gives 12,
        // and the block is the whole 3-byte file.
        QTest::newRow("shorter than the length field") << QByteArray(" 12") << 0 << 0 << 12ll << QByteArray(" 12");
        // The 107 'a'/'g' bytes make both size fields 0x6161, and "abcdefg" is no number, so the
        // block is the last 20 bytes.
        QTest::newRow("length no number") << QByteArray(100, 'a') + "abcdefg" << 0x6161 << 0x6161 << 0ll
                                          << QByteArray(13, 'a') + "abcdefg";
        // A length of 9999999 is reported as it stands, but the block is cut to the 37 bytes the
        // file has. The file is too short for the size fields, so both are 0.
        QTest::newRow("length longer than the file") << QByteArray(30, 'b') + "9999999" << 0 << 0 << 9999999ll
                                                     << QByteArray(30, 'b') + "9999999";
        // A negative length is reported, and it yields an empty block.
        QTest::newRow("negative length") << QByteArray(30, 'c') + "-000100" << 0 << 0 << -100ll << QByteArray();
        QTest::newRow("empty") << QByteArray() << 0 << 0 << 0ll << QByteArray();
    }
    void layout()
    {
        QFETCH(QByteArray, file);
        const Layout l = layoutOf(file);
        // fileSize always has to equal the byte count of the input, whatever else failed.
        QCOMPARE(l.fileSize, qint64(file.size()));
        QTEST(int(l.columns), "columns");
        QTEST(int(l.rows), "rows");
        QTEST(l.infoLength, "infoLength");
        QTEST(l.infoBlock, "infoBlock");
    }

    void infoBlock()
    {
        // The lines in turn cover a comment line, padding and quotes around key and value, a lone
        // CR as line end, a line with no key, a line with no '=', a repeated key, an empty value,
        // and sections.
        const QByteArray bytes = "PKZL=4711\r\n"
                                 "T-FName=M\x81ller, Schmidt\r\n" // ü in code page 850; the comma stays
                                 "DAPUNIT=dGycm\xfd\r\n"
                                 "; PKZL=comment\r\n"
                                 "  MANU =  \"DIX-Ray\"  \r"
                                 "=no key\n"
                                 "no equals sign\n"
                                 "MAS1=12,5\n"
                                 "ORT=Alt\n"
                                 "ORT=Neu\n"
                                 "EMPTY=\n"
                                 "[General]\n"
                                 "GEN=1\n"
                                 "[Section]\n"
                                 "PLZ=99999\n"
                                 "[General]\n"
                                 "GEN2=2\n";
        const InfoBlock b = InfoBlock::parse(bytes);
        // Keys match case-sensitively, so "pkzl" is not found below. The ';' line does not replace
        // 4711.
        QCOMPARE(b.value("PKZL"), QStringLiteral("4711"));
        QCOMPARE(b.value("T-FName"), QStringLiteral("Müller, Schmidt"));
        QCOMPARE(b.value("DAPUNIT"), QStringLiteral("dGycm²"));
        // Blanks around both key and value are trimmed and the surrounding double quotes are
        // removed.
        QCOMPARE(b.value("MANU"), QStringLiteral("DIX-Ray"));
        QCOMPARE(b.value("MAS1"), QStringLiteral("12,5"));
        // Of two lines with the same key, the later one wins.
        QCOMPARE(b.value("ORT"), QStringLiteral("Neu"));
        QVERIFY(b.has("EMPTY") && b.value("EMPTY").isEmpty());
        // Keys under [General] are kept wherever that section reappears, but keys of any other
        // section, here PLZ, are not. Lines without a key or without '=' add nothing.
        QVERIFY(!b.has("pkzl") && !b.has("PLZ") && !b.has("") && !b.has("no equals sign"));
        QVERIFY(b.has("GEN") && b.has("GEN2"));
        QVERIFY(!b.has("ABSENT") && b.value("ABSENT").isEmpty());
    }

    // withKey with {} leaves the key out, while "" keeps it with an empty value. Validation fails
    // on the first check that fails, in a fixed order, and its text is the user message.
    void validate_data()
    {
        QTest::addColumn<Keys>("keys");
        QTest::addColumn<QString>("failure");
        const Keys ok = validInfo();
        QTest::newRow("valid") << ok << "";
        // Required keys only have to be present, so an empty given name passes.
        QTest::newRow("required key empty is fine") << withKey(ok, "T-VName", "") << "";
        // Bildanzahl, R-TYP and DAPUNIT are checked only when present. When present they must
        // match "1", "RAW" and "dGycm²" exactly, case included.
        QTest::newRow("optional checks absent") << withKey(withKey(withKey(ok, "Bildanzahl", {}), "R-TYP", {}),
                                                            "DAPUNIT", {})
                                                 << "";
        QTest::newRow("no PKZL") << withKey(ok, "PKZL", {}) << "Keine Patienten-ID.";
        QTest::newRow("pkzl in lower case") << withKey(withKey(ok, "PKZL", {}), "pkzl", "1") << "Keine Patienten-ID.";
        QTest::newRow("no family name") << withKey(ok, "T-FName", {}) << "Kein Familienname.";
        QTest::newRow("no given name") << withKey(ok, "T-VName", {}) << "Kein Vorname.";
        QTest::newRow("no day") << withKey(ok, "T-GTag", {}) << "Kein Geburtstag.";
        QTest::newRow("no month") << withKey(ok, "T-GMon", {}) << "Kein Geburtsmonat.";
        QTest::newRow("no year") << withKey(ok, "T-GJhr", {}) << "Kein Geburtsjahr.";
        QTest::newRow("two images") << withKey(ok, "Bildanzahl", "2")
                                    << "Falsche Bildanzahl: 2 (nur Anzahl 1 wird unterstützt).";
        QTest::newRow("jpeg") << withKey(ok, "R-TYP", "JPG") << "Falsches Bildformat: JPG (nur RAW wird unterstützt).";
        QTest::newRow("raw in lower case") << withKey(ok, "R-TYP", "raw")
                                           << "Falsches Bildformat: raw (nur RAW wird unterstützt).";
        QTest::newRow("other DAP unit") << withKey(ok, "DAPUNIT", "mGycm²")
                                        << "Falsche DAP-Unit: mGycm² (nur dGycm² wird unterstützt).";
        QTest::newRow("no device") << withKey(ok, "T-Geraet", {}) << "Kein Gerät.";
        // The device must be one of CR, DX, DR or DLR, case-sensitively.
        QTest::newRow("dx in lower case") << withKey(ok, "T-Geraet", "dx")
                                          << "Falsche Gerät: dx (nur CR, DX, DR und DLR wird unterstützt).";
        QTest::newRow("DLR") << withKey(ok, "T-Geraet", "DLR") << "";
        QTest::newRow("no pixel pitch") << withKey(ok, "T-Abs", {}) << "Wert T-Abs fehlt.";
        // With both PKZL and T-Abs missing, the patient-ID message shows that PKZL is checked
        // before the pixel pitch.
        QTest::newRow("first failure wins") << withKey(withKey(ok, "T-Abs", {}), "PKZL", {}) << "Keine Patienten-ID.";
    }
    void validate()
    {
        QFETCH(Keys, keys);
        QFETCH(QString, failure);
        const KMCondition c = validateInfo(infoOf(keys));
        QCOMPARE(c.good(), failure.isEmpty());
        if (!failure.isEmpty()) {
            // Each failure tested here has status 2.
            QCOMPARE(c.status(), 2);
            QCOMPARE(c.text(), failure);
        }
    }

    // The pitch is divided by 1000 and written with five decimals, twice, joined by a backslash:
    // "143" gives 0.143, written "0.14300\0.14300". A comma is read as the decimal point and
    // blanks are trimmed.
    void pixelSpacing_data()
    {
        QTest::addColumn<QString>("pitch");
        QTest::addColumn<QString>("spacing");
        QTest::newRow("143") << "143" << "0.14300\\0.14300";
        QTest::newRow("150") << "150" << "0.15000\\0.15000";
        QTest::newRow("150.0") << "150.0" << "0.15000\\0.15000";
        QTest::newRow("decimal comma") << "143,5" << "0.14350\\0.14350";
        QTest::newRow("blanks") << " 100 " << "0.10000\\0.10000";
        QTest::newRow("written 12-5 is no number") << "12-5" << "";
        QTest::newRow("empty") << "" << "";
        // Zero, negative and non-finite values, exponents and malformed numbers yield an empty
        // string.
        QTest::newRow("zero") << "0" << "";
        QTest::newRow("negative") << "-143" << "";
        // 0.001 / 1000 = 0.000001 rounds to 0.00000 with five decimals, which is rejected like
        // zero.
        QTest::newRow("too small to write") << "0.001" << "";
        QTest::newRow("exponent") << "1e3" << "";
        QTest::newRow("inf") << "inf" << "";
        QTest::newRow("two commas") << "1,4,3" << "";
    }
    void pixelSpacing()
    {
        QFETCH(QString, pitch);
        QFETCH(QString, spacing);
        QCOMPARE(ZRawImage::pixelSpacing(pitch), spacing);
        Failure f;
        // checkPixelPitch must accept exactly the pitches pixelSpacing can write, and log a fixed
        // text for all others.
        QCOMPARE(checkPixelPitch(infoOf(withKey(validInfo(), "T-Abs", pitch)), &f), !spacing.isEmpty());
        if (spacing.isEmpty())
            QCOMPARE(f.logText, QStringLiteral("invalid pixel pitch in T-Abs"));
    }

    // milli is the whole-number part of the mAs value, and micro is the value times 1000 with any
    // fraction dropped: "12.5" gives 12 and 12500, "0.1234567" gives 0 and 123.
    void exposure_data()
    {
        QTest::addColumn<QString>("mas");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("milli");
        QTest::addColumn<QString>("micro");
        QTest::newRow("12.5") << "12.5" << true << "12" << "12500";
        QTest::newRow("decimal comma") << "12,5" << true << "12" << "12500";
        QTest::newRow("whole") << "20" << true << "20" << "20000";
        // 1.005 * 1000 in binary floating point lies just below 1005, yet 1005 is expected, so
        // micro must not be found by truncating that product.
        QTest::newRow("float error") << "1.005" << true << "1" << "1005";
        QTest::newRow("more decimals cut") << "0.1234567" << true << "0" << "123";
        QTest::newRow("absent") << "" << false << "" << "";
        QTest::newRow("12-5") << "12-5" << false << "" << "";
        QTest::newRow("text") << "n/a" << false << "" << "";
        // 3000000 mAs is 3,000,000,000 µAs, more than the largest 32-bit signed integer
        // 2147483647, so it is rejected and both outputs stay empty.
        QTest::newRow("beyond integer strings") << "3000000" << false << "" << "";
    }
    void exposure()
    {
        QFETCH(QString, mas);
        QString milli, micro;
        QTEST(ZRawImage::exposure(mas, &milli, &micro), "ok");
        QTEST(milli, "milli");
        QTEST(micro, "micro");
    }

    // Numbers of the info block as DICOM strings; what is no number gives none.
    void numberStrings_data()
    {
        // Decimal strings must fit the 16 characters of DICOM DS and integer strings the 12 of IS.
        // A comma becomes a point, blanks and a '+' sign are dropped, and an empty value is
        // accepted with empty output.
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("out");
        QTest::newRow("point") << "70.5" << false << true << "70.5";
        QTest::newRow("comma") << "70,5" << false << true << "70.5";
        QTest::newRow("negative with comma") << "-1,5" << false << true << "-1.5";
        QTest::newRow("whole") << " 70 " << false << true << "70";
        QTest::newRow("empty") << "" << false << true << "";
        // The 19-character value is rounded to 14 decimals, giving 16 characters in all.
        QTest::newRow("too long for DS, rounded") << "0.12345678901234567" << false << true << "0.12345678901235";
        QTest::newRow("unit kV") << "70 kV" << false << false << "";
        QTest::newRow("unit dGycm2") << "3,2 dGycm2" << false << false << "";
        QTest::newRow("text with a comma") << "a,b" << false << false << "";
        QTest::newRow("exponent") << "1e3" << false << false << "";
        QTest::newRow("integer") << " 250 " << true << true << "250";
        QTest::newRow("integer with sign") << "+5" << true << true << "5";
        QTest::newRow("integer empty") << "" << true << true << "";
        QTest::newRow("decimal is no integer") << "2,5" << true << false << "";
        QTest::newRow("integer beyond 32 bits") << "99999999999" << true << false << "";
        QTest::newRow("integer text") << "hoch" << true << false << "";
    }
    void numberStrings()
    {
        QFETCH(QString, value);
        QFETCH(bool, integer);
        QString out;
        QTEST(integer ? ZRawImage::integerString(value, &out) : ZRawImage::decimalString(value, &out), "ok");
        QTEST(out, "out");
        // Checks the DS and IS length limits on every row, including rejected ones, whose output
        // stays empty.
        QVERIFY(out.size() <= (integer ? 12 : 16));
    }

    // UIDs follow DICOM rules: at most 64 characters of digits and dots, no empty part, and no
    // part with a leading zero, though a part that is just "0" is allowed.
    void uids_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<bool>("valid");
        QTest::newRow("uid") << "1.2.276.0.7230010.3.1.2.1" << true;
        // "1." plus 62 nines is exactly 64 characters; the next row, at 65, fails.
        QTest::newRow("64 characters") << "1." + QString(62, QLatin1Char('9')) << true;
        QTest::newRow("65 characters") << "1." + QString(63, QLatin1Char('9')) << false;
        QTest::newRow("text") << "Studie12/2009Thorax" << false;
        QTest::newRow("leading zero") << "1.02.3" << false;
        QTest::newRow("zero part") << "1.0.3" << true;
        QTest::newRow("empty part") << "1..3" << false;
        QTest::newRow("ends with a dot") << "1.2." << false;
        QTest::newRow("blank") << "1.2 .3" << false;
        QTest::newRow("empty") << "" << false;
    }
    void uids()
    {
        QFETCH(QString, uid);
        QTEST(ZRawImage::isValidUid(uid), "valid");
    }

    // StudyDate is read as dd.MM.yyyy and StudyTime as HH:mm. When both are present they win over
    // the mind record. A date without a time falls back to the mind record's date and time, and
    // fails if there is none. With neither present, the mind record is used.
    void studyDate_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QDateTime>("mind");
        QTest::addColumn<QDateTime>("expected");
        QTest::addColumn<QString>("failure");
        const QDateTime mind(QDate(2008, 1, 2), QTime(9, 15));
        QTest::newRow("info block wins") << "07.03.2009" << "14:30" << mind << QDateTime(QDate(2009, 3, 7), QTime(14, 30))
                                         << "";
        QTest::newRow("info block without mind record") << "07.03.2009" << "14:30" << QDateTime()
                                                        << QDateTime(QDate(2009, 3, 7), QTime(14, 30)) << "";
        QTest::newRow("date only: the mind record") << "07.03.2009" << "" << mind << mind << "";
        QTest::newRow("date only, no mind record") << "07.03.2009" << "" << QDateTime() << QDateTime()
                                                   << "Datei wurde nicht in mind-Datenbank gefunden.";
        QTest::newRow("neither") << "" << "" << mind << mind << "";
        // A date or time in another format fails with a message instead of quietly falling back to
        // the mind record.
        QTest::newRow("ISO date is an error, not silence") << "2009-03-07" << "14:30" << mind << QDateTime()
                                                           << "Ungültiges Aufnahmedatum im Infoblock.";
        QTest::newRow("time with seconds") << "07.03.2009" << "14:30:10" << mind << QDateTime()
                                           << "Ungültiges Aufnahmedatum im Infoblock.";
    }
    void studyDate()
    {
        QFETCH(QString, date);
        QFETCH(QString, time);
        QFETCH(QDateTime, mind);
        QFETCH(QString, failure);
        Keys keys = withKey(withKey(validInfo(), "StudyDate", date), "StudyTime", time);
        MindRecord m;
        m.dateTime = mind;
        QDateTime result;
        Failure f;
        // The expected column of a failing row is never compared, since the result is only checked
        // on success.
        QCOMPARE(studyDateTime(infoOf(keys), m, &result, &f), failure.isEmpty());
        QCOMPARE(f.text, failure);
        if (failure.isEmpty())
            QTEST(result, "expected");
    }

    // The CD number comes from the disk files' names; only the digits after "disk" count, and
    // "DISK" in capitals counts too. When the mind record names a CD there must be exactly one
    // such file, and its number, written without leading zeros, must match the mind text. An empty
    // mind CD or patient ID skips that check.
    void mindChecks_data()
    {
        QTest::addColumn<QStringList>("diskFiles");
        QTest::addColumn<QString>("mindCd");
        QTest::addColumn<QString>("mindPatient");
        QTest::addColumn<QString>("failure");
        QTest::newRow("matching cd") << QStringList{"disk0012"} << "12" << "" << "";
        QTest::newRow("no cd in mind") << QStringList{} << "" << "" << "";
        QTest::newRow("two disk files") << QStringList{"disk0012", "DISK0013"} << "12" << "" << "wrong cd number in mind file";
        QTest::newRow("no disk file") << QStringList{} << "12" << "" << "wrong cd number in mind file";
        QTest::newRow("leading zeros in mind") << QStringList{"disk0012"} << "0012" << "" << "wrong cd number in mind file";
        // "disk" with no digits yields 0, which matches a mind CD of "0".
        QTest::newRow("no number, 0") << QStringList{"disk"} << "0" << "" << "";
        QTest::newRow("patient matches") << QStringList{} << "" << "4711" << "";
        QTest::newRow("other patient") << QStringList{} << "" << "0815" << "wrong patient id in mind file";
    }
    void mindChecks()
    {
        QFETCH(QStringList, diskFiles);
        QFETCH(QString, failure);
        QFETCH(QString, mindCd);
        QFETCH(QString, mindPatient);
        MindRecord m;
        m.cdNumber = mindCd;
        m.patientId = mindPatient;
        Failure f;
        // The && stops after the first failed check, so logText holds only the first failure.
        const bool ok = checkCdNumber(m, cdNumberOf(diskFiles), &f) && checkPatientId(m, QStringLiteral("4711"), &f);
        QCOMPARE(ok, failure.isEmpty());
        QCOMPARE(f.logText, failure);
    }

    // SEX "M" stays M, "W" becomes F, and any other or missing value becomes O. A body part is
    // kept only if it is a plain defined term such as CHEST or HAND; free text gives an empty body
    // part.
    void records_data()
    {
        QTest::addColumn<Keys>("keys");
        QTest::addColumn<QString>("sex");
        QTest::addColumn<QDate>("birth");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("studyDescription");
        QTest::addColumn<QString>("bodyPart");
        const Keys ok = validInfo();
        QTest::newRow("valid") << ok << "M" << QDate(1960, 2, 1) << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a."
                               << "CHEST";
        QTest::newRow("W is female") << withKey(ok, "SEX", "W") << "F" << QDate(1960, 2, 1)
                                     << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a." << "CHEST";
        QTest::newRow("other sex") << withKey(ok, "SEX", "X") << "O" << QDate(1960, 2, 1)
                                   << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a." << "CHEST";
        QTest::newRow("no sex is other") << withKey(ok, "SEX", {}) << "O" << QDate(1960, 2, 1)
                                         << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a." << "CHEST";
        QTest::newRow("body part in upper case") << withKey(ok, "BODYPART", "HAND") << "M" << QDate(1960, 2, 1)
                                                 << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a." << "HAND";
        QTest::newRow("body part no defined term") << withKey(ok, "BODYPART", "HAND LINKS, DORSOPALMAR") << "M"
                                                   << QDate(1960, 2, 1) << "Hauptstraße 1, 12345 Berlin"
                                                   << "Thorax p.a." << "";
        QTest::newRow("no body part") << withKey(ok, "BODYPART", {}) << "M" << QDate(1960, 2, 1)
                                      << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a." << "";
        // A birth day that is no number gives a null birth date, not a failure.
        QTest::newRow("birth day no number") << withKey(ok, "T-GTag", "x") << "M" << QDate()
                                             << "Hauptstraße 1, 12345 Berlin" << "Thorax p.a." << "CHEST";
        // The address is written as street, comma, postcode and town, and the separators stay when
        // parts are missing: without street and postcode it is ",  Berlin". With all three missing
        // it is empty.
        QTest::newRow("town only") << withKey(withKey(ok, "STRASSE", {}), "PLZ", {}) << "M" << QDate(1960, 2, 1)
                                   << ",  Berlin" << "Thorax p.a." << "CHEST";
        QTest::newRow("no address") << withKey(withKey(withKey(ok, "STRASSE", {}), "PLZ", {}), "ORT", {}) << "M"
                                    << QDate(1960, 2, 1) << "" << "Thorax p.a." << "CHEST";
        // Study-Desc sets only the study description; the series description stays as it was.
        QTest::newRow("study description") << withKey(ok, "Study-Desc", "Lunge") << "M" << QDate(1960, 2, 1)
                                           << "Hauptstraße 1, 12345 Berlin" << "Lunge" << "CHEST";
    }
    void records()
    {
        QFETCH(Keys, keys);
        const QDateTime study(QDate(2009, 3, 7), QTime(14, 30));
        const Records r = recordsOf(infoOf(keys), study);
        QCOMPARE(r.patient.patientId(), QStringLiteral("4711"));
        QCOMPARE(r.patient.name, KMPersonName("Müller", "Jörg", QString(), "Dr."));
        QTEST(r.patient.sex, "sex");
        QTEST(r.patient.birthDateTime.date(), "birth");
        QTEST(r.patientAddress, "address");
        QTEST(r.study.description, "studyDescription");
        QCOMPARE(r.study.dateTime, study);
        QCOMPARE(r.study.accessionNumber, QStringLiteral("ACC-1"));
        QCOMPARE(r.series.modality, Modality::CR);
        QCOMPARE(r.series.description, QStringLiteral("Thorax p.a."));
        QTEST(r.series.bodyPart, "bodyPart");
        QCOMPARE(r.series.dateTime, study);
        // With no Series-UID in the info block, a new UID is made under the site root.
        QVERIFY(r.series.seriesInstanceUid.startsWith(QLatin1String(SITE_SERIES_UID_ROOT)));
        QCOMPARE(r.operatorName, QStringLiteral("Schmidt"));
    }

    // The cache makes a run give one study UID for each patient and day: the same block and day
    // return the same UID, while another day or another PKZL gets a new one. A valid Study-ID is
    // used as it stands and adds no cache entry.
    void studyUids()
    {
        QMap<QString, QString> cache;
        const InfoBlock a = infoOf(validInfo());
        const QDate day(2009, 3, 7);
        const QString first = studyUid(a, day, cache);
        QVERIFY(first.startsWith(QLatin1String(SITE_STUDY_UID_ROOT)));
        QCOMPARE(studyUid(a, day, cache), first);
        QVERIFY(studyUid(a, day.addDays(1), cache) != first);
        QVERIFY(studyUid(infoOf(withKey(validInfo(), "PKZL", "0815")), day, cache) != first);
        const InfoBlock given = infoOf(withKey(validInfo(), "Study-ID", "1.2.3.4"));
        const int cached = cache.size();
        QStringList warnings;
        QCOMPARE(studyUid(given, day, cache, &warnings), QStringLiteral("1.2.3.4"));
        QCOMPARE(cache.size(), cached);
        // A Study-ID that is no UID counts as none: the run's UID of that day.
        const InfoBlock text = infoOf(withKey(validInfo(), "Study-ID", "Studie12/2009Thorax"));
        // An invalid Study-ID falls back to the UID already cached for this patient and day and
        // adds a warning.
        QCOMPARE(studyUid(text, day, cache, &warnings), first);
        QCOMPARE(warnings, QStringList{"Study-ID is no UID, the study's UID of this run is used: Studie12/2009Thorax"});
        // Two series of one study without Series-UID get two UIDs.
        QVERIFY(recordsOf(a, QDateTime()).series.seriesInstanceUid
                != recordsOf(a, QDateTime()).series.seriesInstanceUid);
        warnings.clear();
        QCOMPARE(recordsOf(infoOf(withKey(validInfo(), "Series-UID", "1.2.3.5")), QDateTime(), &warnings)
                     .series.seriesInstanceUid,
                 QStringLiteral("1.2.3.5"));
        QVERIFY(warnings.isEmpty());
        // "1.2." plus 66 sevens is 70 characters, over the 64 a UID may have, so a new series UID
        // is made and a warning names the rejected value.
        const QString tooLong = "1.2." + QString(66, QLatin1Char('7'));
        const QString made = recordsOf(infoOf(withKey(validInfo(), "Series-UID", tooLong)), QDateTime(), &warnings)
                                 .series.seriesInstanceUid;
        QVERIFY(made.startsWith(QLatin1String(SITE_SERIES_UID_ROOT)));
        QCOMPARE(warnings, QStringList{"Series-UID is no UID, a new one is made: " + tooLong});
    }

    void dataset_data()
    {
        // A failing row expects no dataset and the exact log text.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("modality");
        QTest::addColumn<QString>("failure");
        const QByteArray info = DIXRayFactory::infoText(validInfo());
        const QByteArray raw = DIXRayFactory::rawImage(6, 4, info);
        QTest::newRow("CR") << raw << int(Modality::CR) << "";
        QTest::newRow("DX") << raw << int(Modality::DX) << "";
        QByteArray lying = DIXRayFactory::rawImage(6, 4, info);
        // Byte 62 is the low byte of the row count: 6 x 255 pixels of two bytes each do not fit in
        // the file.
        lying[62] = char(0xff); // 255 rows claimed
        QTest::newRow("pixels beyond the end") << lying << int(Modality::CR) << "file too short for its image size";
        QByteArray huge = raw;
        // 65535 x 65535 pixels of two bytes are 8,589,672,450 bytes, more than 32 bits can hold,
        // and the expected result is still "file too short".
        huge[60] = huge[61] = huge[62] = huge[63] = char(0xff);
        QTest::newRow("65535 x 65535 claimed") << huge << int(Modality::CR) << "file too short for its image size";
        QTest::newRow("no pixels") << DIXRayFactory::rawImage(0, 4, info) << int(Modality::CR) << "invalid image size";
        // The header's size must fill the pixel block up to the info block.
        const QByteArray square = DIXRayFactory::rawImage(8, 8, info);
        // Each misfit changes only the low size bytes of an 8 x 8 file, so the pixel block ends
        // before or after the info block. Both cases must be rejected.
        const struct {
            const char *name;
            char columns, rows;
        } misfits[] = {{"8 x 4 stated, 8 x 8 there", 8, 4},
                       {"4 x 8 stated, 8 x 8 there", 4, 8},
                       {"8 x 9 stated, 8 x 8 there", 8, 9}};
        for (const auto &m : misfits) {
            QByteArray f = square;
            f[60] = m.columns;
            f[62] = m.rows;
            QTest::newRow(m.name) << f << int(Modality::CR) << "pixel data do not end where the info block begins";
        }
        // 64 bytes of 0x01 claim 257 x 257 pixels and have no usable length field, so the file is
        // too short.
        QTest::newRow("header only") << QByteArray(64, '\1') << int(Modality::CR) << "file too short for its image size";
    }
    void dataset()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, modality);
        QFETCH(QString, failure);
        QBuffer b(&file);
        b.open(QIODevice::ReadOnly);
        const Layout l = readLayout(b);
        Failure f;
        // createDataset reads the pixels from the same buffer the layout came from, using the
        // stated modality, codec and character set.
        std::unique_ptr<DcmDataset> ds(createDataset(b, l, Modality(modality), latin1(), "ISO_IR 100", &f));
        QCOMPARE(f.logText, failure);
        QCOMPARE(ds == nullptr, !failure.isEmpty());
        if (!ds)
            return;
        QCOMPARE(text(ds.get(), DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 100"));
        QCOMPARE(text(ds.get(), DCM_Rows), QStringLiteral("4"));
        QCOMPARE(text(ds.get(), DCM_Columns), QStringLiteral("6"));
        QCOMPARE(text(ds.get(), DCM_PhotometricInterpretation), QStringLiteral("MONOCHROME1"));
        QCOMPARE(text(ds.get(), DCM_BitsStored), QStringLiteral("16"));
        QCOMPARE(text(ds.get(), DCM_SOPClassUID),
                 QString::fromLatin1(Modality(modality) == Modality::CR ? UID_ComputedRadiographyImageStorage
                                                                        : UID_DigitalXRayImageStorageForPresentation));
        QVERIFY(text(ds.get(), DCM_SOPInstanceUID).startsWith(QLatin1String(SITE_INSTANCE_UID_ROOT)));
        const Uint16 *pixels = nullptr;
        unsigned long count = 0;
        QVERIFY(ds->findAndGetUint16Array(DCM_PixelData, pixels, &count).good());
        QCOMPARE(count, 24ul);
        // The factory's pixels are stored row by row: the last pixel, column 5 of row 3 in a
        // 6-column image, is at index 3 * 6 + 5 = 23.
        QCOMPARE(pixels[0], DIXRayFactory::pixelValue(0, 0));
        QCOMPARE(pixels[23], DIXRayFactory::pixelValue(5, 3));

        // The image is readable and gets its window.
        KMDicomImage image(ds.get(), false, false, nullptr, ds->getOriginalXfer(), 0, 0, 1);
        QVERIFY(image.dcmtkImage(true) && image.isValid());
        // putWindow needs a dataset whose image dcmtk can read, so it runs after the image check
        // and must set a positive window width.
        putWindow(image, ds.get(), latin1());
        QVERIFY(text(ds.get(), DCM_WindowWidth).toDouble() > 0);
    }

    void infoAttributes_data()
    {
        // An absent number key gives an empty attribute, a number that can't be converted leaves
        // its attribute out with a warning, and a missing MAS1 leaves out both exposure
        // attributes, not 0.
        QTest::addColumn<Keys>("keys");
        QTest::addColumn<QString>("exposure");
        QTest::addColumn<QString>("microAs");
        QTest::addColumn<QString>("kvp");
        QTest::addColumn<QString>("dap");
        QTest::addColumn<QString>("swert");
        QTest::addColumn<QString>("institution");
        QTest::addColumn<QStringList>("warnings");
        const Keys ok = validInfo();
        const QString praxis = QStringLiteral("Praxis Dr. Weiß, Berlin");
        QTest::newRow("valid") << ok << "12" << "12500" << "70" << "3.2" << "250" << praxis << QStringList();
        QTest::newRow("decimal commas") << withKey(withKey(withKey(ok, "MAS1", "12,5"), "KV_1", "70,5"), "DAP1", "3,2")
                                        << "12" << "12500" << "70.5" << "3.2" << "250" << praxis << QStringList();
        QTest::newRow("no exposure: none written, not 0") << withKey(ok, "MAS1", {}) << "<none>" << "<none>" << "70"
                                                          << "3.2" << "250" << praxis << QStringList();
        QTest::newRow("institution name wins") << withKey(ok, "InstitutionName", "Klinik") << "12" << "12500" << "70"
                                               << "3.2" << "250" << "Klinik" << QStringList();
        // Once InstitutionName is present, even empty, it wins over the practice name.
        QTest::newRow("empty institution name wins") << withKey(ok, "InstitutionName", "") << "12" << "12500" << "70"
                                                     << "3.2" << "250" << "" << QStringList();
        QTest::newRow("absent keys give empty attributes")
            << withKey(withKey(withKey(ok, "KV_1", {}), "T-PraxName", {}), "DAP1", {}) << "12" << "12500" << ""
            << "" << "250" << "" << QStringList();
        // Numbers with units or words: left out, never written invalid.
        QTest::newRow("numbers that are none")
            << withKey(withKey(withKey(withKey(ok, "KV_1", "70 kV"), "DAP1", "3,2 dGycm2"), "SWERT", "2,5"), "MAS1",
                       "viel")
            << "<none>" << "<none>" << "<none>" << "<none>" << "<none>" << praxis
            << QStringList{"KV_1 is no number, left out: 70 kV", "MAS1 is no number, left out: viel",
                           "DAP1 is no number, left out: 3,2 dGycm2", "SWERT is no number, left out: 2,5"};
    }
    void infoAttributes()
    {
        QFETCH(Keys, keys);
        const InfoBlock info = infoOf(keys);
        DcmDataset ds;
        // A value set before the call must survive, showing that putInfoAttributes does not
        // overwrite Manufacturer.
        ds.putAndInsertString(DCM_Manufacturer, "kept");
        QStringList warnings;
        putInfoAttributes(&ds, info, recordsOf(info, QDateTime()), latin1(), &warnings);
        QTEST(text(&ds, DCM_Exposure), "exposure");
        QTEST(text(&ds, DCM_ExposureInuAs), "microAs");
        QTEST(text(&ds, DCM_KVP), "kvp");
        QTEST(text(&ds, DCM_ImageAndFluoroscopyAreaDoseProduct), "dap");
        QTEST(text(&ds, DCM_RelativeXRayExposure), "swert");
        QTEST(text(&ds, DCM_InstitutionName), "institution");
        QTEST(warnings, "warnings");
        QCOMPARE(text(&ds, DCM_Sensitivity), QStringLiteral("400"));
        QCOMPARE(text(&ds, DCM_Manufacturer), QStringLiteral("kept"));
        // The spacing is what pixelSpacing writes for "143", the pitch the tests expect from
        // validInfo.
        QCOMPARE(text(&ds, DCM_PixelSpacing), QStringLiteral("0.14300\\0.14300"));
        QCOMPARE(text(&ds, DCM_ImageType), QStringLiteral("DERIVED\\PRIMARY"));
    }
};

QUORIN_TEST_MAIN(TestRawImage)
#include "tst_rawimage.moc"
