/*
 * Exercises the patient-ID rules of ZPatientIdRules with data-driven Qt tests. Each *_data slot
 * fills a table of rows, and its partner slot fetches one row at a time, builds a KMPatientInfo
 * through patient(), runs one rule and compares the resulting ID, name, birth date and rule log.
 * Rules write to a ZRuleLog, which linesOf flattens into strings that start with a number; the
 * last test shows that failure lines carry 0 and info lines carry 2 once written to the product
 * log. The mapping-file tests write raw bytes into a temporary directory and read them with
 * readMappingFile into a pre-filled hash.
 */
#include "QuorinTest.h"
#include "CardTestSupport.h"

#include "KMDicomUtils.h"
#include "KMLog.h"
#include "ZPatientIdRules.h"

#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

using namespace ZPatientIdRules;

using CardTest::linesOf;

namespace {
// Builds the record every test starts from: the given ID, name "Alt" "Name", birth 1999-09-09
// 12:30 and sex F. Rows that expect no change compare against exactly these values, and hipax
// checks that the sex is never touched.
KMPatientInfo patient(const QString &id)
{
    KMPatientInfo p;
    p.setPatientId(id);
    p.name = KMPersonName(QStringLiteral("Alt"), QStringLiteral("Name"));
    p.birthDateTime = QDateTime(QDate(1999, 9, 9), QTime(12, 30));
    p.sex = QStringLiteral("F");
    return p;
}
} // namespace

class TestPatientIdRules : public QObject
{
    Q_OBJECT
private slots:
    // Columns are the PatientName text, the record's birth date before the call, whether
    // fixHipaxBug repairs, and the expected family name, given name, ID and birth date afterwards.
    // A repair needs four comma-separated parts whose date is written dd.mm.yyyy. The date is
    // taken from the fourth part, or else from the end of the ID.
    void hipax_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDateTime>("oldBirth");
        QTest::addColumn<bool>("repaired");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QDateTime>("birth");

        // Set as the record's birth date before the call. Repaired rows keep its 12:30 time of day
        // with the new date, and rows that are left alone expect it back unchanged.
        const QDateTime old(QDate(1999, 9, 9), QTime(12, 30));
        QTest::newRow("comma form, time kept") << "Family , Given, 4711 ,01.02.1960" << old << true << "Family"
                                              << "Given" << "4711" << QDateTime(QDate(1960, 2, 1), QTime(12, 30));
        // Without an old birth date there is no time to keep, so the repaired birth falls at
        // 00:00.
        QTest::newRow("no old birth date") << "Family, Given, 4711, 01.02.1960" << QDateTime() << true << "Family"
                                           << "Given" << "4711" << QDateTime(QDate(1960, 2, 1), QTime(0, 0));
        // The fourth part holds no date, so the last eight ID digits 01021960 give 1960-02-01,
        // while the ID keeps all twelve digits.
        QTest::newRow("date at end of id") << "Family, Given, 471101021960, unbekannt" << old << true << "Family"
                                           << "Given" << "471101021960"
                                           << QDateTime(QDate(1960, 2, 1), QTime(12, 30));
        // Both places hold a date; the fourth part's 03.04.1960 is used and the ID digits 01021950
        // are ignored, though they stay in the ID.
        QTest::newRow("fourth part wins over id digits")
            << "Family, Given, 4711 01021950, 03.04.1960" << old << true << "Family" << "Given" << "4711 01021950"
            << QDateTime(QDate(1960, 4, 3), QTime(12, 30));
        QTest::newRow("empty given name") << "Family,,4711,01.02.1960" << old << true << "Family" << "" << "4711"
                                          << QDateTime(QDate(1960, 2, 1), QTime(12, 30));

        // left alone: the record keeps its name, ID and birth date
        QTest::newRow("three parts") << "Family, Given, 4711" << old << false << "Alt" << "Name" << "OLD" << old;
        // Exactly four parts are required: three or five leave the record as it is.
        QTest::newRow("five parts") << "a, b, c, 01.02.1960, e" << old << false << "Alt" << "Name" << "OLD" << old;
        QTest::newRow("dicom form") << "Family^Given, x, 4711, 01.02.1960" << old << false << "Alt" << "Name"
                                    << "OLD" << old;
        QTest::newRow("empty fourth part") << "Family, Given, 4711," << old << false << "Alt" << "Name" << "OLD"
                                           << old;
        QTest::newRow("blank fourth part") << "Family, Given, 4711,  \t " << old << false << "Alt" << "Name"
                                           << "OLD" << old;
        // The eight digits 12345678 read as ddmmyyyy would give month 34, so no date is found and
        // nothing is repaired.
        QTest::newRow("no date, long id") << "Family, Given, 12345678, x" << old << false << "Alt" << "Name"
                                          << "OLD" << old;
        QTest::newRow("no date, short id") << "Family, Given, 4711, unbekannt" << old << false << "Alt" << "Name"
                                           << "OLD" << old;
        // A date that does not exist in the calendar, such as 31 February, is refused rather than
        // rolled over.
        QTest::newRow("impossible date") << "Family, Given, 4711, 31.02.1960" << old << false << "Alt" << "Name"
                                         << "OLD" << old;
        // Day and month must have two digits each; 1.2.1960 is not accepted.
        QTest::newRow("one-digit day") << "Family, Given, 4711, 1.2.1960" << old << false << "Alt" << "Name"
                                       << "OLD" << old;
        // A null text (attribute absent) and an empty text are both left alone.
        QTest::newRow("attribute missing") << QString() << old << false << "Alt" << "Name" << "OLD" << old;
        QTest::newRow("attribute empty") << "" << old << false << "Alt" << "Name" << "OLD" << old;
    }

    // Besides the expected fields, the repair must leave middle name, prefix and suffix empty and
    // must not touch the sex. idChangedByRepair must follow the result, and exactly one info line
    // is logged on a repair and nothing otherwise.
    void hipax()
    {
        QFETCH(QString, name);
        QFETCH(QDateTime, oldBirth);
        QFETCH(bool, repaired);

        KMPatientInfo info = patient(QStringLiteral("OLD"));
        info.birthDateTime = oldBirth;
        ZRuleLog log;
        QCOMPARE(fixHipaxBug(info, name, log), repaired);
        QTEST(info.name.familyName, "family");
        QTEST(info.name.givenName, "given");
        QVERIFY(info.name.middleName.isEmpty() && info.name.prefix.isEmpty() && info.name.suffix.isEmpty());
        QTEST(info.patientId(), "id");
        QTEST(info.birthDateTime, "birth");
        QCOMPARE(info.idChangedByRepair(), repaired);
        QCOMPARE(info.sex, QStringLiteral("F"));
        QCOMPARE(linesOf(log), repaired ? QStringList{"2 hipax bug removed"} : QStringList());
    }

    // Reads PatientName through the dataset's character set and feeds the decoded text straight
    // into fixHipaxBug.
    void hipaxNameFromDataset()
    {
        DcmDataset ds;
        // An empty dataset has neither a character set nor a name, so the result is a null string,
        // as in the "attribute missing" row.
        QVERIFY(patientNameFromDataset(&ds, codecFromDataset(&ds)).isNull());

        // With ISO_IR 100 set, codecFromDataset must decode the single bytes to the umlauts the
        // comparison below expects.
        ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
        ds.putAndInsertString(DCM_PatientName, "M\xfcller, J\xf6rg, 4711, 01.02.1960");
        const QString name = patientNameFromDataset(&ds, codecFromDataset(&ds));
        QCOMPARE(name, QStringLiteral("Müller, Jörg, 4711, 01.02.1960"));

        KMPatientInfo info = patient(QString());
        ZRuleLog log;
        QVERIFY(fixHipaxBug(info, name, log));
        QCOMPARE(info.name, KMPersonName(QStringLiteral("Müller"), QStringLiteral("Jörg")));

        // several values arrive joined, as one text
        ds.putAndInsertString(DCM_PatientName, "A\\B");
        // The backslash between values is kept, so the caller receives the raw joined text instead
        // of only the first value.
        QCOMPARE(patientNameFromDataset(&ds, codecFromDataset(&ds)), QStringLiteral("A\\B"));
    }

    // Columns are the checked button as an int, the record's ID, the text of the "only this"
    // field, and whether replaceIdApplies says the replacement runs.
    void replaceMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("onlyThis");
        QTest::addColumn<bool>("applies");
        QTest::newRow("all, any id") << int(ReplaceAll) << "4711" << "" << true;
        QTest::newRow("all, empty id") << int(ReplaceAll) << "" << "x" << true;
        // ReplaceIfEmpty compares against an empty ID only; a single blank already counts as an
        // ID.
        QTest::newRow("if empty, empty id") << int(ReplaceIfEmpty) << "" << "" << true;
        QTest::newRow("if empty, blank id") << int(ReplaceIfEmpty) << " " << "" << false;
        QTest::newRow("if empty, id") << int(ReplaceIfEmpty) << "4711" << "" << false;
        // ReplaceOnlyThis compares exactly: case and blanks matter, and an empty field matches
        // only an empty ID.
        QTest::newRow("only this, equal") << int(ReplaceOnlyThis) << "4711" << "4711" << true;
        QTest::newRow("only this, other case") << int(ReplaceOnlyThis) << "abc" << "ABC" << false;
        QTest::newRow("only this, blank differs") << int(ReplaceOnlyThis) << "4711 " << "4711" << false;
        QTest::newRow("only this, empty field, empty id") << int(ReplaceOnlyThis) << "" << "" << true;
        QTest::newRow("only this, empty field, id") << int(ReplaceOnlyThis) << "4711" << "" << false;
        // -1 stands for no button checked, and then the replacement applies to no ID.
        QTest::newRow("no button checked") << -1 << "4711" << "4711" << false;
    }

    void replaceMode()
    {
        QFETCH(int, mode);
        QFETCH(QString, id);
        QFETCH(QString, onlyThis);
        QTEST(replaceIdApplies(mode, id, onlyThis), "applies");
    }

    // Each row gives the ID before replacement and the expected log. The new ID is
    // family-given-yyyymmdd, and the old ID is logged even when empty or already equal to the new
    // one.
    void replaceWithPatientInfo_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("other id") << "4711" << QStringList{"2 replace patient id 4711 with Müller-Jörg-19600201"};
        QTest::newRow("empty id") << "" << QStringList{"2 replace patient id  with Müller-Jörg-19600201"};
        QTest::newRow("same id is logged too")
            << "Müller-Jörg-19600201"
            << QStringList{"2 replace patient id Müller-Jörg-19600201 with Müller-Jörg-19600201"};
    }

    // The 08:00 time of birth does not appear in the ID; only the date does. This kind of
    // replacement does not set idChangedByRepair, unlike the hipax repair.
    void replaceWithPatientInfo()
    {
        QFETCH(QString, id);
        KMPatientInfo info = patient(id);
        info.name = KMPersonName(QStringLiteral("Müller"), QStringLiteral("Jörg"));
        info.birthDateTime = QDateTime(QDate(1960, 2, 1), QTime(8, 0));
        ZRuleLog log;
        QVERIFY(replaceIdWithPatientInfo(info, log));
        QCOMPARE(info.patientId(), QStringLiteral("Müller-Jörg-19600201"));
        QVERIFY(!info.idChangedByRepair());
        QTEST(linesOf(log), "lines");
    }

    // "--" for every patient without name and birth date would merge them all.
    void replaceWithoutPatientData_data()
    {
        // An empty newId marks a row where replaceIdWithPatientInfo must refuse. Punctuation-only
        // names count as no name, while a single usable part is enough and its missing neighbours
        // leave bare dashes, for example "--19600201".
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QDate>("birth");
        QTest::addColumn<QString>("newId"); // empty: nothing to build from
        QTest::newRow("no name, no birth date") << "" << "" << QDate() << "";
        QTest::newRow("name of punctuation only") << "-?" << "." << QDate() << "";
        QTest::newRow("birth date only") << "" << "" << QDate(1960, 2, 1) << "--19600201";
        QTest::newRow("family name only") << "Müller" << "" << QDate() << "Müller--";
    }

    // On refusal the call returns false, the ID stays 4711 and a failure line (0) names it.
    // Otherwise an info line (2) shows the old and new ID.
    void replaceWithoutPatientData()
    {
        QFETCH(QString, family);
        QFETCH(QString, given);
        QFETCH(QDate, birth);
        QFETCH(QString, newId);
        KMPatientInfo info = patient(QStringLiteral("4711"));
        info.name = KMPersonName(family, given);
        // An invalid QDate becomes an invalid QDateTime, so the rule sees no birth date at all.
        info.birthDateTime = birth.isValid() ? QDateTime(birth, QTime(0, 0)) : QDateTime();
        ZRuleLog log;
        QCOMPARE(replaceIdWithPatientInfo(info, log), !newId.isEmpty());
        QCOMPARE(info.patientId(), newId.isEmpty() ? QStringLiteral("4711") : newId);
        QCOMPARE(linesOf(log), newId.isEmpty()
                     ? QStringList{"0 can not replace patient id 4711 - no patient data to build an ID from"}
                     : QStringList{"2 replace patient id 4711 with " + newId});
    }

    // Columns are the ID looked up, whether mapPatientId replaces it, the resulting ID, and the
    // expected log.
    void mapping_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<QString>("newId");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("hit") << "A" << true << "B" << QStringList{"2 replace patient id A with B"};
        // Keys are matched as they stand, with no trimming and no case folding, so " A ", "A " and
        // "a" are three different lookups.
        QTest::newRow("blanks are part of the id") << " A " << true << "spaced"
                                                   << QStringList{"2 replace patient id  A  with spaced"};
        QTest::newRow("case matters") << "a" << true << "lower" << QStringList{"2 replace patient id a with lower"};
        QTest::newRow("miss") << "Z" << false << "Z"
                              << QStringList{"2 could not find new patient id for old id: Z"};
        QTest::newRow("not trimmed") << "A " << false << "A "
                                     << QStringList{"2 could not find new patient id for old id: A "};
        // An entry whose new ID is empty counts as a miss: the ID is kept and the same not-found
        // line is logged as for an absent key.
        QTest::newRow("empty entry") << "H" << false << "H"
                                     << QStringList{"2 could not find new patient id for old id: H"};
    }

    void mapping()
    {
        QFETCH(QString, id);
        QFETCH(bool, mapped);
        // The keys cover the blank, case and empty-value cases of the rows above.
        const QHash<QString, QString> map{{"A", "B"}, {" A ", "spaced"}, {"a", "lower"}, {"H", ""}};
        KMPatientInfo info = patient(id);
        ZRuleLog log;
        QCOMPARE(mapPatientId(info, map, log), mapped);
        QTEST(info.patientId(), "newId");
        QTEST(linesOf(log), "lines");
    }

    // Columns are the side to cut (true for the beginning), a wildcard pattern, the ID, the ID
    // expected after cutting, and the log. Matching ignores case, '*' takes the shortest text that
    // fits, and '?' and bracket sets stand for one character each.
    void cutText_data()
    {
        QTest::addColumn<bool>("leading");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("newId");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("literal prefix")
            << true << "000" << "000123" << "123"
            << QStringList{"2 remove 000 from begin of patient id (new id: 123, old id: 000123)"};
        // "0*" on 000123 removes only one 0, because the shortest match wins. At the end, "-*" on
        // 4711-02 likewise takes the shortest suffix starting with '-', which is -02.
        QTest::newRow("shortest prefix") << true << "0*" << "000123" << "00123"
                                         << QStringList{"2 remove 0 from begin of patient id (new id: 00123, old id: 000123)"};
        QTest::newRow("suffix with star")
            << false << "-*" << "4711-02" << "4711"
            << QStringList{"2 remove -02 from end of patient id (new id: 4711, old id: 4711-02)"};
        // The log shows the cut text as it stood in the ID (ABC), not as the pattern spells it.
        QTest::newRow("case-insensitive, cut text as in id")
            << true << "abc" << "ABC123" << "123"
            << QStringList{"2 remove ABC from begin of patient id (new id: 123, old id: ABC123)"};
        QTest::newRow("question marks") << true << "??" << "12345" << "345"
                                        << QStringList{"2 remove 12 from begin of patient id (new id: 345, old id: 12345)"};
        QTest::newRow("bracket set") << false << "[a-z]" << "4711X" << "4711"
                                     << QStringList{"2 remove X from end of patient id (new id: 4711, old id: 4711X)"};
        QTest::newRow("slash is ordinary")
            << false << "/*" << "4711/2" << "4711"
            << QStringList{"2 remove /2 from end of patient id (new id: 4711, old id: 4711/2)"};
        // An empty match would remove nothing, so '*' cuts at least one character; on AB it
        // removes A.
        QTest::newRow("star keeps at least one character")
            << true << "*" << "AB" << "B" << QStringList{"2 remove A from begin of patient id (new id: B, old id: AB)"};

        // A match covering the whole ID is refused, so the cut never leaves an empty ID. This is
        // why "*" on the single character A finds no match.
        QTest::newRow("only the whole id matches") << true << "000123" << "000123" << "000123"
                                                   << QStringList{"2 no match for text removing at begin (id: 000123)"};
        QTest::newRow("no match at end") << false << "-*" << "4711" << "4711"
                                         << QStringList{"2 no match for text removing at end (id: 4711)"};
        QTest::newRow("one character") << true << "*" << "A" << "A"
                                       << QStringList{"2 no match for text removing at begin (id: A)"};
        // An empty ID gives no match, and the log line shows the ID as empty.
        QTest::newRow("empty id") << false << "*" << "" << ""
                                  << QStringList{"2 no match for text removing at end (id: )"};
    }

    void cutText()
    {
        QFETCH(bool, leading);
        QFETCH(QString, pattern);
        QFETCH(QString, id);
        QFETCH(QString, newId);
        KMPatientInfo info = patient(id);
        ZRuleLog log;
        const bool changed = leading ? removeLeadingText(info, pattern, log) : removeTrailingText(info, pattern, log);
        // The rule must report a change exactly when the expected ID differs from the original.
        QCOMPARE(changed, newId != id);
        QCOMPARE(info.patientId(), newId);
        QTEST(linesOf(log), "lines");
    }

    // trimPatientId strips leading and trailing whitespace, tabs and line feeds included, but
    // keeps inner blanks. An ID of blanks only becomes empty.
    void trim_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("newId");
        QTest::newRow("blanks") << "  4711 " << "4711";
        QTest::newRow("tab and line feed") << "\t4711\n" << "4711";
        QTest::newRow("inner blank stays") << "47 11" << "47 11";
        QTest::newRow("only blanks") << "   " << "";
    }

    void trim()
    {
        QFETCH(QString, id);
        KMPatientInfo info = patient(id);
        // Every row here changes the ID, and the call returns true for each of them.
        QVERIFY(trimPatientId(info));
        QTEST(info.patientId(), "newId");
    }

    // A dash is put between the ID and the text unless the text already starts with one. So "1"
    // gives 4711-1, while "-A" and a lone "-" are appended as given.
    void append_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("newId");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("dash added") << "1" << "4711-1" << QStringList{"2 add -1 to patient id (new id: 4711-1)"};
        QTest::newRow("dash given") << "-A" << "4711-A" << QStringList{"2 add -A to patient id (new id: 4711-A)"};
        QTest::newRow("only a dash") << "-" << "4711-" << QStringList{"2 add - to patient id (new id: 4711-)"};
        QTest::newRow("dash inside") << "A-B" << "4711-A-B"
                                     << QStringList{"2 add -A-B to patient id (new id: 4711-A-B)"};
    }

    void append()
    {
        QFETCH(QString, text);
        KMPatientInfo info = patient(QStringLiteral("4711"));
        ZRuleLog log;
        QVERIFY(addTextToPatientId(info, text, log));
        QTEST(info.patientId(), "newId");
        QTEST(linesOf(log), "lines");
    }

    // Columns are the raw file bytes, the expected map as sorted "old=new" strings, and the
    // expected failure lines. Lines are split on ';' into exactly two fields, empty lines are
    // skipped silently, and a later line for the same old ID replaces the earlier one (A;D wins
    // over A;B).
    void mappingFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("entries"); // "old=new", sorted
        QTest::addColumn<QStringList>("lines");

        // Leading blanks stay part of an ID; trailing ones are padding.
        QTest::newRow("malformed lines skipped")
            << QByteArray("A;B\r\n\r\nK\r\nA;D\r\nE;F;G\r\nH;\r\n A ;B\r\n")
            << QStringList{" A=B", "A=D", "H="}
            << QStringList{"0 wrong line in mapping file: K", "0 wrong line in mapping file: E;F;G"};
        QTest::newRow("no final line end") << QByteArray("1;2\n3;4") << QStringList{"1=2", "3=4"} << QStringList();
        // An empty old ID is a valid key, just as an empty new ID (H;) is kept as an entry.
        QTest::newRow("empty old id") << QByteArray(";X\n") << QStringList{"=X"} << QStringList();
        // Trailing NULs and blanks are padding, as in the IDs read from images.
        QTest::newRow("nul after the new id") << QByteArrayLiteral("OLD1;NEW1\0\n") << QStringList{"OLD1=NEW1"}
                                              << QStringList();
        QTest::newRow("padding after both ids") << QByteArrayLiteral("OLD1 \0;NEW1\0 \0\r\nH;\0\n")
                                                << QStringList{"H=", "OLD1=NEW1"} << QStringList();
        // The FF FE mark selects little-endian UTF-16, and the NUL after the new ID is padding as
        // in the single-byte rows.
        QTest::newRow("utf-16 with nul padding") << QByteArrayLiteral("\xff\xfe" "A\0;\0B\0\0\0\n\0")
                                                 << QStringList{"A=B"} << QStringList();
        // A control character inside an ID (a NUL too) belongs to no ID: the
        // line is passed over, and its log line shows the character.
        QTest::newRow("control characters inside ids")
            << QByteArrayLiteral("A;B\0C\nD\tX;E\nF;G\x1b\nH;\x7f\nI;J\x85\nK\x01;L \nM;N\n")
            << QStringList{"M=N"}
            << QStringList{"0 wrong line in mapping file: A;B\\x00C", "0 wrong line in mapping file: D\\x09X;E",
                           "0 wrong line in mapping file: F;G\\x1B", "0 wrong line in mapping file: H;\\x7F",
                           "0 wrong line in mapping file: I;J\\x85", "0 wrong line in mapping file: K\\x01;L "};
        // A file with no mark whose bytes are not UTF-8 is read as Latin-1.
        QTest::newRow("latin-1") << QByteArray("M\xfcller;7\n") << QStringList{"Müller=7"} << QStringList();
        QTest::newRow("utf-8 byte-order mark")
            << QByteArray("\xef\xbb\xbf" "A;B\nM\xc3\xbcller;7\n") << QStringList{"A=B", "Müller=7"} << QStringList();
        // What current editors save: UTF-8 without a mark.
        QTest::newRow("utf-8 without mark") << QByteArray("OLD1;M\xc3\x9cLLER-1\r\n")
                                            << QStringList{"OLD1=MÜLLER-1"} << QStringList();
        // One byte that is no UTF-8 makes the whole file Latin-1.
        QTest::newRow("latin-1 with a pair that reads as utf-8")
            << QByteArray("A;M\xc3\xbcller\nB;Gr\xf6\xdf\n") << QStringList{"A=MÃ¼ller", "B=Größ"} << QStringList();
        // An overlong sequence is not valid UTF-8, so the file falls back to Latin-1 and the two
        // bytes stay two characters.
        QTest::newRow("overlong utf-8 form") << QByteArray("\xc0\xae;X\n") << QStringList{"À®=X"} << QStringList();
        QTest::newRow("empty file") << QByteArray() << QStringList() << QStringList();
        // As an editor saves "Unicode": CR LF line ends, characters outside Latin-1.
        const QString unicode = QStringLiteral("A;B\r\nM\u00fcller;7\r\nWang;\u738b\r\n");
        // Encodes the QString by hand in both byte orders: each code unit is split into its low
        // and high byte after the matching mark. This gives byte-exact files with a character
        // outside Latin-1.
        QByteArray le("\xff\xfe"), be("\xfe\xff");
        for (const QChar c : unicode) {
            const char low = char(c.unicode() & 0xff), high = char(c.unicode() >> 8);
            le.append(low).append(high);
            be.append(high).append(low);
        }
        const QStringList unicodeEntries{"A=B", "Müller=7", QStringLiteral("Wang=\u738b")};
        QTest::newRow("utf-16 little endian with mark") << le << unicodeEntries << QStringList();
        QTest::newRow("utf-16 big endian with mark") << be << unicodeEntries << QStringList();
    }

    // The map is filled with an entry that no row expects back, so each row also proves that
    // readMappingFile clears the map before reading. The result is good in every row, even when
    // lines are rejected.
    void mappingFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mapping.csv"));
        QVERIFY(QuorinTest::writeFile(path, content));

        QHash<QString, QString> map{{QStringLiteral("from an earlier start"), QStringLiteral("x")}};
        ZRuleLog log;
        QVERIFY(readMappingFile(path, map, log).good());
        QStringList entries;
        // QHash order is unspecified, so the entries are sorted before comparison.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            entries << it.key() + QLatin1Char('=') + it.value();
        entries.sort();
        QTEST(entries, "entries");
        QTEST(linesOf(log), "lines");
    }

    // A line that does not decode in the encoding its mark names would map to
    // an ID no line spells: the file is refused, naming the line, and maps nothing.
    void mappingFileUndecodable_data()
    {
        // The content is a file that must be refused, and where is a fragment the error text has
        // to contain next to the path.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("where");
        QTest::newRow("utf-8 mark, latin-1 text") << QByteArray("\xef\xbb\xbf" "A;B\r\nOLD1;M\xdcLLER-1\r\n")
                                                  << "Zeile 2 ist kein gültiges UTF-8";
        QTest::newRow("utf-16 mark, lone surrogate") << QByteArrayLiteral("\xfe\xff\0A\xd8\0\0;")
                                                     << "Zeile 1 ist kein gültiges UTF-16BE";
        QTest::newRow("replacement character") << QByteArray("A;B\nOLD1;M\xef\xbf\xbdLLER-1\n")
                                               << "in Zeile 2 ein Ersatzzeichen (U+FFFD)";
    }
    // A refused file gives a bad condition, sets the undecodable flag, leaves the map empty and
    // logs nothing. checkMappingFileDecodes must report the same text, so it can run before the
    // reading with an identical message.
    void mappingFileUndecodable()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, where);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mapping.txt"));
        QVERIFY(QuorinTest::writeFile(path, content));

        QHash<QString, QString> map{{QStringLiteral("from an earlier start"), QStringLiteral("x")}};
        ZRuleLog log;
        bool undecodable = false;
        const KMCondition c = readMappingFile(path, map, log, &undecodable);
        QVERIFY(c.bad());
        QVERIFY(undecodable);
        QVERIFY2(c.text().contains(path) && c.text().contains(where), qPrintable(c.text()));
        QVERIFY(map.isEmpty());
        QVERIFY(log.isEmpty());
        QCOMPARE(checkMappingFileDecodes(path).text(), c.text());
    }

    // Runs the whole chain: reading logs the malformed line K, A then maps to D because the later
    // line wins, and H maps to empty and is kept. All three lines end up in one log, in call
    // order.
    void mappingFileDrivesTheStep()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mapping.txt"));
        QVERIFY(QuorinTest::writeFile(path, "A;B\nK\nA;D\nH;\n"));
        QHash<QString, QString> map;
        ZRuleLog log;
        QVERIFY(readMappingFile(path, map, log).good());

        KMPatientInfo a = patient(QStringLiteral("A"));
        KMPatientInfo h = patient(QStringLiteral("H"));
        QVERIFY(mapPatientId(a, map, log));
        QVERIFY(!mapPatientId(h, map, log));
        QCOMPARE(a.patientId(), QStringLiteral("D"));
        QCOMPARE(h.patientId(), QStringLiteral("H"));
        QCOMPARE(linesOf(log), (QStringList{"0 wrong line in mapping file: K", "2 replace patient id A with D",
                                            "2 could not find new patient id for old id: H"}));
    }

    // A missing file gives status 2 with a fixed text and the path as details. The map is cleared
    // here too, and nothing is logged.
    void mappingFileMissing()
    {
        const QString path = QuorinTest::workDir() + QStringLiteral("/no such mapping.txt");
        QHash<QString, QString> map{{QStringLiteral("A"), QStringLiteral("B")}};
        ZRuleLog log;
        const KMCondition c = readMappingFile(path, map, log);
        QCOMPARE(c.status(), KMStatus(2));
        QCOMPARE(c.text(), QStringLiteral("Fehler beim Öffnen der Mapping-Datei."));
        QCOMPARE(c.details(), path);
        QVERIFY(map.isEmpty());
        QVERIFY(log.isEmpty());
        // The early look leaves an unopened file to the reading.
        QVERIFY(checkMappingFileDecodes(path).good());
    }

    // writeToLog adds one product-log entry per rule line, in order. A failure is written with
    // color 0 and an info with color 2, which is the number linesOf puts in front of each line,
    // and type and flags stay 0.
    void logLinesReachTheProductLog()
    {
        ZRuleLog rules;
        rules.failure(QStringLiteral("wrong line in mapping file: K"));
        rules.info(QStringLiteral("hipax bug removed"));
        const int before = getLog()->count();
        rules.writeToLog();
        QCOMPARE(getLog()->count(), before + 2);
        const KMLogEntry &first = getLog()->entry(before);
        const KMLogEntry &second = getLog()->entry(before + 1);
        QCOMPARE(first.text, QStringLiteral("wrong line in mapping file: K"));
        QCOMPARE(first.color, 0);
        QCOMPARE(second.text, QStringLiteral("hipax bug removed"));
        QCOMPARE(second.color, 2);
        QCOMPARE(first.type, 0);
        QCOMPARE(first.flags, 0);
    }
};

QUORIN_TEST_MAIN(TestPatientIdRules)
#include "tst_patientidrules.moc"
