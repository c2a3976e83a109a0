/*
 * Tests the tag-edit rule functions: conditions read from a DICOM data set, the "!"-list and
 * search-text matching of change rows, the computed new value, and applying change rows with their
 * log, VR checks and character-set handling. The helpers build small DcmDataset objects from
 * "gggg,eeee=value" strings, flatten a ZRuleLog into "colour flags text" lines, and read values
 * back as raw bytes, one character per byte. Each *_data slot supplies rows that the Qt Test slot
 * of the same name runs. The character-set tests write a real file through DicomFactory, apply a
 * change, save and reread it, and compare the validator's errors with those of the input file.
 */
#include "DicomFactory.h"
#include "QuorinTest.h"

#include "KMDicomUtils.h"
#include "ZTagEditRules.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>


#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>
#include <sstream>

using namespace ZTagEditRules;

// Registers DcmTagKey with Qt's meta-type system so it can be held in the QVariant-based values
// that test data columns and QFETCH work with.
Q_DECLARE_METATYPE(DcmTagKey)

namespace {
// A small data set; "a=v" pairs set top-level attributes, "seq:a=v" puts
// one into an item of the Referenced Series Sequence (0008,1115), which
// comes before most tags in the data set. Values are bytes as in the file.
std::unique_ptr<DcmDataset> dataset(const QStringList &attributes)
{
    // The caller owns the returned data set; specs are applied in list order, so a later spec for
    // the same tag at the same level overwrites an earlier one.
    auto ds = std::make_unique<DcmDataset>();
    for (const QString &a : attributes) {
        QString spec = a;
        // Writes go to the top level unless a "seq:" prefix redirects them into item 0 of the
        // sequence, which is created together with the sequence if absent, so every "seq:" spec
        // lands in the same first item.
        DcmItem *target = ds.get();
        if (spec.startsWith(QLatin1String("seq:"))) {
            spec = spec.mid(4);
            ds->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, target, 0);
        }
        // The tag is whatever precedes the first '=' and the value is everything after it, so
        // "0010,0020=" stores an empty value and a value may itself contain '='.
        const int eq = spec.indexOf(QLatin1Char('='));
        const DcmTagKey tag = tagFromString(spec.left(eq));
        // toLatin1 turns each character into one byte, so a test can store exact file bytes;
        // QString::fromLatin1("M\xc3\xbcller") goes in as the UTF-8 bytes C3 BC for the umlaut.
        target->putAndInsertString(tag, spec.mid(eq + 1).toLatin1().constData());
    }
    return ds;
}

// A rule log's lines as "colour flags text".
QStringList lines(const ZRuleLog &log)
{
    QStringList out;
    // Patient ID 4711 changed to X by a change row becomes "2 1 4711 -> X"; a failure line starts
    // with "0 0".
    for (const ZLogLine &l : log.lines())
        out << QStringLiteral("%1 %2 %3").arg(l.color).arg(l.flags).arg(l.text);
    return out;
}

// Reads only the top level (no search into sequences) and joins multiple values with backslashes;
// a missing element gives a null string, while an empty value gives an empty, non-null one, which
// changes() tells apart.
QString value(DcmItem *ds, const DcmTagKey &tag)
{
    OFString v;
    if (ds->findAndGetOFStringArray(tag, v, OFFalse).bad())
        return QString();
    // The bytes are not decoded with the data set's character set, so UTF-8 text shows up as two
    // Latin-1 characters per umlaut.
    return QString::fromLatin1(v.c_str(), int(v.length()));
}

// The printed form of the whole data set, compared before and after a refused change to show that
// nothing in it moved.
std::string dump(DcmDataset *ds)
{
    std::ostringstream out;
    ds->print(out);
    return out.str();
}

// The lines in which dciodvfy reports an error for the file.
Change change(const DcmTagKey &tag, const QString &search, const QString &text, bool append = false)
{
    // Builds a change row: searchText decides whether the row applies and what it replaces,
    // newText is the replacement, and append adds the text at the end instead of replacing.
    Change c;
    c.tag = tag;
    c.searchText = search;
    c.newText = text;
    c.append = append;
    return c;
}

Change fromTag(const DcmTagKey &tag, const QString &search, const DcmTagKey &source, bool append = false)
{
    // Leaves newText empty and takes the text from sourceTag instead; the change tests show that a
    // missing source, one found only in a sequence, or the off tag all give an empty text.
    Change c = change(tag, search, QString(), append);
    c.fromOtherTag = true;
    c.sourceTag = source;
    return c;
}
} // namespace

// Data-driven tests; each slot with a matching _data slot runs once per row added there.
class TestTagEditRules : public QObject
{
    Q_OBJECT
private slots:
    // The ten operator texts must come in exactly this order, and default-constructed Condition
    // and Change rows must be off in every tag they hold.
    void operatorTextsInComboOrder()
    {
        QCOMPARE(operatorTexts(),
                 (QStringList{"existiert", "existiert nicht", "gleich", "ungleich", "größer", "kleiner", "endet mit",
                              "endet nicht mit", "beginnt mit", "beginnt nicht mit"}));
        QVERIFY(isOffTag(offTag()));
        QVERIFY(!isOffTag(DcmTagKey(0xffff, 0x0000)));
        // Because defaults are off, an untouched Change() inside a list of rows is skipped without
        // a log line, as "rows in order" relies on.
        QVERIFY(isOffTag(Condition().tag) && isOffTag(Change().tag) && isOffTag(Change().sourceTag));
    }

    void condition_data()
    {
        QTest::addColumn<QStringList>("attributes");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("w");
        QTest::addColumn<bool>("holds");

        // Most rows test against Patient ID 4711; rows for 0010,0010 test a tag that is missing.
        const QStringList id{"0010,0020=4711"};
        QTest::newRow("exists") << id << "0010,0020" << int(Exists) << "" << true;
        QTest::newRow("exists, missing") << id << "0010,0010" << int(Exists) << "" << false;
        QTest::newRow("exists, inside sequence") << QStringList{"seq:0020,000E=1.2"} << "0020,000E" << int(Exists)
                                                 << "" << true;
        // NotExists fails here because the tag exists inside the sequence item, so existence
        // checks look into sequences.
        QTest::newRow("not exists, inside sequence") << QStringList{"seq:0020,000E=1.2"} << "0020,000E"
                                                     << int(NotExists) << "" << false;
        QTest::newRow("not exists, missing") << id << "0010,0010" << int(NotExists) << "" << true;
        QTest::newRow("equal") << id << "0010,0020" << int(Equal) << "4711" << true;
        QTest::newRow("equal, case") << QStringList{"0010,0020=abc"} << "0010,0020" << int(Equal) << "ABC" << false;
        QTest::newRow("equal, blank not trimmed") << id << "0010,0020" << int(Equal) << "4711 " << false;
        QTest::newRow("equal, empty value") << QStringList{"0010,0020="} << "0010,0020" << int(Equal) << "" << true;
        QTest::newRow("not equal") << id << "0010,0020" << int(NotEqual) << "4712" << true;
        // Negated comparisons are false on a missing tag, as are NotEndsWith and NotBeginsWith
        // below; only NotExists holds there.
        QTest::newRow("not equal, missing") << id << "0010,0010" << int(NotEqual) << "x" << false;
        // Greater and Less compare text, not numbers: "6" > "5" by the first character, and "50" >
        // "5" because it is longer with the same prefix.
        QTest::newRow("greater 6 > 5") << QStringList{"0020,0013=6"} << "0020,0013" << int(Greater) << "5" << true;
        QTest::newRow("greater 50 > 5") << QStringList{"0020,0013=50"} << "0020,0013" << int(Greater) << "5" << true;
        // "10" is not greater than "5" because '1' sorts before '5'; the same rule makes "10" <
        // "9" hold in the next row.
        QTest::newRow("greater 10 > 5 is text") << QStringList{"0020,0013=10"} << "0020,0013" << int(Greater) << "5"
                                                << false;
        QTest::newRow("less 10 < 9 is text") << QStringList{"0020,0013=10"} << "0020,0013" << int(Less) << "9"
                                             << true;
        QTest::newRow("less, equal") << id << "0010,0020" << int(Less) << "4711" << false;
        QTest::newRow("ends with") << id << "0010,0020" << int(EndsWith) << "11" << true;
        QTest::newRow("ends with, no") << id << "0010,0020" << int(EndsWith) << "47" << false;
        QTest::newRow("not ends with") << id << "0010,0020" << int(NotEndsWith) << "47" << true;
        QTest::newRow("not ends with, missing") << id << "0010,0010" << int(NotEndsWith) << "47" << false;
        QTest::newRow("begins with") << id << "0010,0020" << int(BeginsWith) << "47" << true;
        QTest::newRow("not begins with") << id << "0010,0020" << int(NotBeginsWith) << "47" << false;
        QTest::newRow("not begins with, missing") << id << "0010,0010" << int(NotBeginsWith) << "47" << false;
        // A multi-valued element is compared as one string with its values joined by a backslash,
        // so EndsWith "\\PRIMARY" matches the second value.
        QTest::newRow("multi-valued, joined") << QStringList{"0008,0008=ORIGINAL\\PRIMARY"} << "0008,0008"
                                              << int(Equal) << "ORIGINAL\\PRIMARY" << true;
        QTest::newRow("multi-valued, second value") << QStringList{"0008,0008=ORIGINAL\\PRIMARY"} << "0008,0008"
                                                    << int(EndsWith) << "\\PRIMARY" << true;
        // The value is read one byte per character, the character set not applied.
        QTest::newRow("latin-1 bytes") << QStringList{"0008,0005=ISO_IR 192", QString::fromLatin1("0010,0010=M\xc3\xbcller")}
                                       << "0010,0010" << int(Equal) << QString::fromLatin1("M\xc3\xbcller") << true;
        // A referenced series (in a sequence before it) does not stand in for the file's own.
        QTest::newRow("top level before sequence") << QStringList{"seq:0020,000E=1.2.3", "0020,000E=9.9"}
                                                   << "0020,000E" << int(Equal) << "9.9" << true;
        // With no top-level element, the condition takes the value from inside the sequence.
        QTest::newRow("only inside sequence") << QStringList{"seq:0020,000E=1.2.3"} << "0020,000E" << int(Equal)
                                              << "1.2.3" << true;
        // The sequence element itself gives no text, so even NotEqual does not hold on it.
        QTest::newRow("sequence is no text") << QStringList{"seq:0020,000E=1"} << "0008,1115" << int(NotEqual)
                                             << "x" << false;
    }

    void condition()
    {
        QFETCH(QStringList, attributes);
        QFETCH(QString, tag);
        QFETCH(int, op);
        QFETCH(QString, w);
        const auto ds = dataset(attributes);
        // Condition is built in the order tag, operator, comparison text.
        QTEST(conditionHolds(ds.get(), Condition{tagFromString(tag), op, w}), "holds");
    }

    void conditionRows_data()
    {
        // A -1 entry makes an off row; every other entry tests Patient ID 4711 with that operator.
        QTest::addColumn<QList<int>>("ops"); // per row: operator, -1 off
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QStringList>("log");
        // Each row tests Patient ID 4711 against "4711".
        QTest::newRow("all off") << QList<int>{-1, -1, -1} << true << QStringList();
        // A single log line, colour 2 and flags 0, is written once at least one row is active;
        // with every row off the result is true and nothing is logged.
        QTest::newRow("one holds") << QList<int>{-1, Equal, -1} << true << QStringList{"2 0 conditions fulfilled"};
        QTest::newRow("all hold") << QList<int>{Equal, BeginsWith, Exists} << true
                                  << QStringList{"2 0 conditions fulfilled"};
        // The rows are combined with AND: one failing row, first or last, makes the whole set
        // fail.
        QTest::newRow("first fails") << QList<int>{NotEqual, Equal, -1} << false
                                     << QStringList{"2 0 conditions not fulfilled"};
        QTest::newRow("last fails") << QList<int>{Equal, -1, NotExists} << false
                                    << QStringList{"2 0 conditions not fulfilled"};
    }

    void conditionRows()
    {
        QFETCH(QList<int>, ops);
        const auto ds = dataset({"0010,0020=4711"});
        QList<Condition> rows;
        for (int op : ops)
            rows.append(op < 0 ? Condition{offTag(), Equal, "4711"} : Condition{DCM_PatientID, op, "4711"});
        ZRuleLog log;
        QTEST(conditionsHold(ds.get(), rows, log), "holds");
        QTEST(lines(log), "log");
    }

    void applies_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("applies");
        // A search text starting with "!" lists entries separated by ';', and the row applies only
        // when no entry is found in the value: DEMO is found in DEMO1, so the row does not apply.
        QTest::newRow("list, DEMO1") << "!TEST;DEMO" << "DEMO1" << false;
        QTest::newRow("list, 4711") << "!TEST;DEMO" << "4711" << true;
        // Matching is case-sensitive, so "demo" does not match DEMO and the row applies.
        QTest::newRow("list, case") << "!TEST;DEMO" << "demo" << true;
        QTest::newRow("list, empty value") << "!TEST" << "" << true;
        // An empty entry, from "!" alone, from ";;" or from a trailing ";", is found in any value,
        // so such a list never applies.
        QTest::newRow("'!' alone") << "!" << "4711" << false;
        QTest::newRow("empty entry") << "!a;;b" << "xyz" << false;
        QTest::newRow("trailing ;") << "!a;" << "xyz" << false;
        // A plain search text applies when it occurs in the value, case-sensitive and untrimmed;
        // an empty search applies even to an empty value.
        QTest::newRow("plain, found") << "b" << "abcb" << true;
        QTest::newRow("plain, not found") << "B" << "abcb" << false;
        QTest::newRow("empty text") << "" << "" << true;
        QTest::newRow("blank not trimmed") << " b" << "abcb" << false;
    }

    void applies()
    {
        QFETCH(QString, search);
        QFETCH(QString, value);
        QTEST(changeApplies(search, value), "applies");
    }

    void newValue_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("append");
        QTest::addColumn<QString>("result");
        // A plain search replaces every occurrence ("abcb" with b to x gives "axcx"); append
        // ignores the positions and adds the text at the end.
        QTest::newRow("replace every occurrence") << "abcb" << "b" << "x" << false << "axcx";
        QTest::newRow("append") << "abcb" << "b" << "x" << true << "abcbx";
        // A "!" list or an empty search replaces the whole value rather than any part of it.
        QTest::newRow("list replaces whole") << "4711" << "!TEST;DEMO" << "X" << false << "X";
        QTest::newRow("empty search replaces whole") << "4711" << "" << "X" << false << "X";
        QTest::newRow("replace, case-sensitive") << "aAa" << "a" << "b" << false << "bAb";
        QTest::newRow("replace by nothing") << "a-b-c" << "-" << "" << false << "abc";
    }

    void newValue()
    {
        QFETCH(QString, current);
        QFETCH(QString, search);
        QFETCH(QString, text);
        QFETCH(bool, append);
        QTEST(ZTagEditRules::newValue(current, search, text, append), "result");
    }

    void changes_data()
    {
        QTest::addColumn<QStringList>("attributes");
        QTest::addColumn<QList<Change>>("rows");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("result"); // null: missing at the top level
        QTest::addColumn<QStringList>("log");

        const DcmTagKey id = DCM_PatientID;
        const QStringList demo{"0010,0020=DEMO1"};
        // A row that does not apply leaves changed false and writes no log line.
        QTest::newRow("list keeps DEMO1") << demo << QList<Change>{change(id, "!TEST;DEMO", "X")} << false
                                          << "0010,0020" << "DEMO1" << QStringList();
        // Each applied row logs colour 2, flags 1 and "old -> new".
        QTest::newRow("list changes 4711") << QStringList{"0010,0020=4711"}
                                           << QList<Change>{change(id, "!TEST;DEMO", "X")} << true << "0010,0020"
                                           << "X" << QStringList{"2 1 4711 -> X"};
        QTest::newRow("search replaced") << QStringList{"0010,0020=abcb"} << QList<Change>{change(id, "b", "x")}
                                         << true << "0010,0020" << "axcx" << QStringList{"2 1 abcb -> axcx"};
        QTest::newRow("search appended") << QStringList{"0010,0020=abcb"} << QList<Change>{change(id, "b", "x", true)}
                                         << true << "0010,0020" << "abcbx" << QStringList{"2 1 abcb -> abcbx"};
        // An empty search on a missing tag inserts it; the old value is empty, hence two spaces in
        // the log line.
        QTest::newRow("empty search inserts missing") << QStringList() << QList<Change>{change(id, "", "")} << true
                                                      << "0010,0020" << "" << QStringList{"2 1  -> "};
        QTest::newRow("from missing tag empties")
            << QStringList{"0010,0020=4711"} << QList<Change>{fromTag(id, "", DCM_PatientComments)} << true
            << "0010,0020" << "" << QStringList{"2 1 4711 -> "};
        // Appending an empty text from a missing source leaves 4711 as it was, yet the row still
        // counts as a change.
        QTest::newRow("from missing tag, appended")
            << QStringList{"0010,0020=4711"} << QList<Change>{fromTag(id, "", DCM_PatientComments, true)} << true
            << "0010,0020" << "4711" << QStringList{"2 1 4711 -> 4711"};
        QTest::newRow("from off tag") << QStringList{"0010,0020=4711"} << QList<Change>{fromTag(id, "", offTag())}
                                      << true << "0010,0020" << "" << QStringList{"2 1 4711 -> "};
        // "47" in 4711 is replaced by the source's OLD-7, giving OLD-7 followed by 11, that is
        // OLD-711.
        QTest::newRow("from other tag") << QStringList{"0010,0020=4711", "0010,4000=OLD-7"}
                                        << QList<Change>{fromTag(id, "47", DCM_PatientComments)} << true
                                        << "0010,0020" << "OLD-711" << QStringList{"2 1 4711 -> OLD-711"};
        // Rows run in order, each seeing the previous row's result: a becomes b, then b becomes c.
        QTest::newRow("rows in order") << QStringList{"0010,0020=a"}
                                       << QList<Change>{change(id, "a", "b"), Change(), change(id, "b", "c")} << true
                                       << "0010,0020" << "c" << QStringList{"2 1 a -> b", "2 1 b -> c"};
        // The joined multi-valued string is searched as a whole, so only the second value changes.
        QTest::newRow("multi-valued") << QStringList{"0008,0008=ORIGINAL\\PRIMARY"}
                                      << QList<Change>{change(DCM_ImageType, "PRIMARY", "SECONDARY")} << true
                                      << "0008,0008" << "ORIGINAL\\SECONDARY"
                                      << QStringList{"2 1 ORIGINAL\\PRIMARY -> ORIGINAL\\SECONDARY"};
        // A value inside a sequence is the item's: the row sees the top level
        // only, where the attribute is missing, and writes there.
        QTest::newRow("only inside sequence: inserted at the top")
            << QStringList{"seq:0020,000E=1.2.3"} << QList<Change>{change(DCM_SeriesInstanceUID, "", "9.9")} << true
            << "0020,000E" << "9.9" << QStringList{"2 1  -> 9.9"};
        // Appending to a top-level value that is missing starts from an empty string, giving just
        // "9".
        QTest::newRow("only inside sequence: appended to nothing")
            << QStringList{"seq:0020,000E=1.2.3"} << QList<Change>{change(DCM_SeriesInstanceUID, "", "9", true)}
            << true << "0020,000E" << "9" << QStringList{"2 1  -> 9"};
        // The search text is looked for only at the top level, where the tag is missing, so
        // nothing changes and the tag stays absent (null result).
        QTest::newRow("only inside sequence: search text not found")
            << QStringList{"seq:0020,000E=1.2.3"} << QList<Change>{change(DCM_SeriesInstanceUID, "1.2", "9")} << false
            << "0020,000E" << QString() << QStringList();
        QTest::newRow("source only inside sequence: missing")
            << QStringList{"0010,0020=4711", "seq:0020,000E=1.2.3"}
            << QList<Change>{fromTag(id, "", DCM_SeriesInstanceUID)} << true << "0010,0020" << ""
            << QStringList{"2 1 4711 -> "};
        // The append starts from the top-level 4.5, not from the item's 1.2.3, giving 4.59.9.
        QTest::newRow("top level read, not the sequence's")
            << QStringList{"seq:0020,000E=1.2.3", "0020,000E=4.5"}
            << QList<Change>{change(DCM_SeriesInstanceUID, "", "9.9", true)} << true << "0020,000E" << "4.59.9"
            << QStringList{"2 1 4.5 -> 4.59.9"};
        // A string cannot be put into a sequence element; the failure stops the rows, so the
        // second row never runs, Patient ID stays 4711 and only the failure is logged.
        QTest::newRow("refused by DCMTK")
            << QStringList{"0010,0020=4711"}
            << QList<Change>{change(DCM_ReferencedSeriesSequence, "", "x"), change(id, "", "X")} << false << "0010,0020"
            << "4711" << QStringList{"0 0 failed to change tag (0008,1115): Illegal call, perhaps wrong parameters"};
        // A US element such as Rows does not take "abc"; the error text is DCMTK's and the tag is
        // not inserted.
        QTest::newRow("value not for the VR") << QStringList() << QList<Change>{change(DCM_Rows, "", "abc")} << false
                                              << "0028,0010" << QString()
                                              << QStringList{"0 0 failed to change tag (0028,0010): Corrupted data"};
        // A value DCMTK takes but its VR cannot hold fails the file.
        QTest::newRow("70,000 characters from a UT into an LO")
            << QStringList{"0010,0020=4711", "0040,A160=" + QString(70000, QLatin1Char('t'))}
            << QList<Change>{fromTag(id, "", DcmTagKey(0x0040, 0xa160))} << false << "0010,0020" << QString(70000, QLatin1Char('t'))
            << QStringList{"0 0 failed to change tag (0010,0020): the value does not fit its VR LO (Maximum VR "
                           "length violated)"};
        // LO holds at most 64 characters; the 65-character value stays in the data set, but the
        // result is an error and changed is false.
        QTest::newRow("65 characters into an LO")
            << QStringList() << QList<Change>{change(id, "", QString(65, QLatin1Char('x')))} << false << "0010,0020"
            << QString(65, QLatin1Char('x'))
            << QStringList{"0 0 failed to change tag (0010,0020): the value does not fit its VR LO (Maximum VR "
                           "length violated)"};
        // The limit counts the bytes written: 40 "ü" are 80 bytes in UTF-8.
        QTest::newRow("40 umlauts in UTF-8 into an LO")
            << QStringList{"0008,0005=ISO_IR 192"} << QList<Change>{change(id, "", QString(40, QChar(0xfc)))} << false
            << "0010,0020" << QString::fromLatin1(QString(40, QChar(0xfc)).toUtf8()) // the bytes, as value() shows them
            << QStringList{"0 0 failed to change tag (0010,0020): the value does not fit its VR LO (Maximum VR "
                           "length violated)"};
        // Exactly 64 characters is still within the LO limit and succeeds.
        QTest::newRow("64 characters into an LO") << QStringList() << QList<Change>{change(id, "", QString(64, 'x'))}
                                                  << true << "0010,0020" << QString(64, QLatin1Char('x'))
                                                  << QStringList{"2 1  -> " + QString(64, QLatin1Char('x'))};
        // CS allows only upper-case letters, digits, space and underscore, so "dx" is refused
        // after being written.
        QTest::newRow("lower case into a CS")
            << QStringList{"0008,0060=DX"} << QList<Change>{change(DCM_Modality, "DX", "dx")} << false << "0008,0060"
            << "dx"
            << QStringList{"0 0 failed to change tag (0008,0060): the value does not fit its VR CS (Value "
                           "Representation violated)"};
        // DA needs the YYYYMMDD form, so a dotted date fails the check.
        QTest::newRow("not a date into a DA")
            << QStringList{"0008,0020=20200517"} << QList<Change>{change(DCM_StudyDate, "", "17.05.2020")} << false
            << "0008,0020" << "17.05.2020"
            << QStringList{"0 0 failed to change tag (0008,0020): the value does not fit its VR DA (Value "
                           "Representation violated)"};
        // The check runs per value: "DERIVED\\SECONDARY" has 17 characters, above CS's 16, but
        // each of its two values fits.
        QTest::newRow("second value is fine")
            << QStringList{"0008,0008=ORIGINAL"} << QList<Change>{change(DCM_ImageType, "", "DERIVED\\SECONDARY")}
            << true << "0008,0008" << "DERIVED\\SECONDARY" << QStringList{"2 1 ORIGINAL -> DERIVED\\SECONDARY"};
    }

    void changes()
    {
        QFETCH(QStringList, attributes);
        QFETCH(QList<Change>, rows);
        QFETCH(QString, tag);
        QFETCH(QString, result);
        QFETCH(QStringList, log);
        const auto ds = dataset(attributes);
        ZRuleLog rules;
        const ChangeResult r = applyChanges(ds.get(), rows, rules);
        QTEST(r.changed, "changed");
        // A bad error must go with a first log line in colour 0, and a good one with none.
        QCOMPARE(r.error.bad(), log.value(0).startsWith(QLatin1String("0 ")));
        QCOMPARE(lines(rules), log);
        const QString v = value(ds.get(), tagFromString(tag));
        // QString equality treats null and empty as the same, so the null check is needed to tell
        // a missing tag from an empty value.
        QCOMPARE(v.isNull(), result.isNull());
        QCOMPARE(v, result);
    }

    // Texts are decoded and encoded with the file's character set; a new
    // text the set cannot hold widens it or fails the file.
    void characterSets_data()
    {
        // A null charset writes no Specific Character Set at all; the name column holds the raw
        // bytes put into the file.
        QTest::addColumn<QString>("charset"); // null: none
        QTest::addColumn<QByteArray>("name");  // Patient's Name as in the file
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("newCharset");
        QTest::addColumn<QByteArray>("newName");
        QTest::addColumn<QString>("log");

        // Under ISO_IR 100 the byte FC is ü, so the search text "ü" is found in the decoded name
        // and the log shows decoded text.
        QTest::newRow("latin-1 umlaut replaced") << "ISO_IR 100" << QByteArray("M\xfcller^J\xf6rg") << "ü" << "ue"
                                                 << true << "ISO_IR 100" << QByteArray("Mueller^J\xf6rg")
                                                 << "Müller^Jörg -> Mueller^Jörg";
        QTest::newRow("latin-1 umlaut written") << "ISO_IR 100" << QByteArray("Muller") << "u" << "ü" << true
                                                << "ISO_IR 100" << QByteArray("M\xfcller") << "Muller -> Müller";
        QTest::newRow("no set, ascii") << QString() << QByteArray("Muller") << "M" << "N" << true << QString()
                                       << QByteArray("Nuller") << "Muller -> Nuller";
        // Without a declared set, non-ASCII bytes are read as Latin-1, and after the change the
        // file declares ISO_IR 100.
        QTest::newRow("no set read as latin-1, declared") << QString() << QByteArray("M\xfcller") << "M" << "N"
                                                          << true << "ISO_IR 100" << QByteArray("N\xfcller")
                                                          << "Müller -> Nüller";
        QTest::newRow("utf-8") << "ISO_IR 192" << QByteArray("M\xc3\xbcller") << "ü" << "ö" << true << "ISO_IR 192"
                               << QByteArray("M\xc3\xb6ller") << "Müller -> Möller";
        // Latin-1 cannot hold Ж, so the set becomes ISO_IR 192 and the existing ü is re-encoded
        // from FC to C3 BC.
        QTest::newRow("latin-1 widened to utf-8") << "ISO_IR 100" << QByteArray("M\xfcller") << "M" << "Ж" << true
                                                  << "ISO_IR 192" << QByteArray("\xd0\x96\xc3\xbcller")
                                                  << "Müller -> Жüller";
        // An unknown set cannot be used to encode the new text, so the change fails and both the
        // set and the name stay as they were.
        QTest::newRow("unknown set refused") << "NO SUCH SET" << QByteArray("Muller") << "M" << "Ж" << false
                                             << "NO SUCH SET" << QByteArray("Muller")
                                             << "failed to change tag (0010,0010): the character set NO SUCH SET of "
                                                "the file cannot hold the new text";
    }

    // One rule for every set: a new text the declared set(s) hold keeps the
    // set; one they cannot hold converts the data set to UTF-8, every text
    // reading as before; a data set that cannot be converted fails and stays
    // as it was.
    void newTextInEveryCharacterSet_data()
    {
        // "-" writes Specific Character Set as an empty element rather than leaving it out.
        QTest::addColumn<QString>("charset"); // "-": present but empty
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operatorName");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("newCharset"); // null: refused
        const QString jp = QStringLiteral("Yamada^Tarou=山田^太郎=やまだ^たろう");
        const QString kr = QStringLiteral("Hong^Gildong=洪^吉當=홍^길동");
        const QString kana = QStringLiteral("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう");
        // Two-value sets with ISO 2022 code extensions, read with escape sequences between the
        // listed repertoires.
        const QString ir6ir87 = QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 87");
        const QString ir6ir149 = QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 149");
        const QString ir13ir87 = QStringLiteral("ISO 2022 IR 13\\ISO 2022 IR 87");
        QTest::newRow("latin-1 held") << "ISO_IR 100" << "Muster^Max" << "Groß^Eva" << "Müller^Jörg" << "ISO_IR 100";
        QTest::newRow("latin-1, cyrillic converted")
            << "ISO_IR 100" << "Muster^Max" << "Groß^Eva" << "Иванов^Иван" << "ISO_IR 192";
        // An empty but present set stays empty when the new text is ASCII.
        QTest::newRow("empty set, ascii") << "-" << "Muster^Max" << "Schmidt^Anna" << "Meier^Max" << "";
        QTest::newRow("empty set, umlaut declared") << "-" << "Muster^Max" << "Groß^Eva" << "Müller^Jörg" << "ISO_IR 100";
        QTest::newRow("IR 87, ascii held") << ir6ir87 << jp << "Sato^Hanako=佐藤^花子" << "Tanaka^Ichiro" << ir6ir87;
        QTest::newRow("IR 87, kanji converted")
            << ir6ir87 << jp << "Sato^Hanako=佐藤^花子" << "Tanaka^Ichiro=田中^一郎" << "ISO_IR 192";
        QTest::newRow("IR 87, umlaut converted") << ir6ir87 << jp << "Sato^Hanako=佐藤^花子" << "Müller^Jörg"
                                                 << "ISO_IR 192";
        QTest::newRow("IR 149, hangul converted")
            << ir6ir149 << kr << "Kim^Minsu=김^민수" << "Kim^Minsu=金^民秀=김^민수" << "ISO_IR 192";
        QTest::newRow("IR 149, umlaut converted") << ir6ir149 << kr << "Kim^Minsu=김^민수" << "Müller" << "ISO_IR 192";
        // IR 13 holds half-width katakana, so a new katakana-only name keeps the two-value set.
        QTest::newRow("IR 13, katakana held") << ir13ir87 << kana << "ｻﾄｳ^ﾊﾅｺ=佐藤^花子" << "ﾀﾅｶ^ｲﾁﾛｳ" << ir13ir87;
        QTest::newRow("IR 13, kanji converted")
            << ir13ir87 << kana << "ｻﾄｳ^ﾊﾅｺ=佐藤^花子" << "ﾀﾅｶ^ｲﾁﾛｳ=田中^一郎" << "ISO_IR 192";
        // A JIS X 0208 run cut in the middle of a character.
        QTest::newRow("IR 87, broken value refused")
            << ir6ir87 << jp << QString::fromLatin1("Sato=\x1b$B;3E\x1b(B") << "Tanaka^Ichiro=田中^一郎" << QString();
    }

    void newTextInEveryCharacterSet()
    {
        QFETCH(QString, charset);
        QFETCH(QString, name);
        QFETCH(QString, operatorName);
        QFETCH(QString, text);
        QFETCH(QString, newCharset);
        DicomFactory::Options o;
        o.patientName = name;
        // For "-" no set is passed as an option, and an extra empty Specific Character Set element
        // is added instead.
        o.characterSet = charset == QLatin1String("-") ? QString() : charset;
        o.extra = {{DCM_OperatorsName, operatorName}, {DCM_InstitutionName, QStringLiteral("Klinik")}};
        if (charset == QLatin1String("-"))
            o.extra << qMakePair(DCM_SpecificCharacterSet, QString());
        const QString dir = QuorinTest::freshDir(QStringLiteral("charsets"));
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/in.dcm"), o).ok);
        std::unique_ptr<DcmDataset> ds(DicomFactory::read(dir + QStringLiteral("/in.dcm")));
        QVERIFY(ds);
        // Texts that must read the same after any conversion; they are decoded with the original
        // set before the change.
        const DcmTagKey others[] = {DCM_OperatorsName, DCM_InstitutionName, DCM_StudyDescription, DCM_PatientID};
        QStringList before;
        for (const DcmTagKey &t : others)
            before << stringFromTag(ds.get(), codecFromDataset(ds.get()), t);
        const std::string dumped = dump(ds.get());

        ZRuleLog log;
        // A null search text replaces the whole Patient's Name.
        const ChangeResult r = applyChanges(ds.get(), {change(DCM_PatientName, QString(), text)}, log);
        // Success and refusal each write exactly one log line.
        QCOMPARE(log.lines().size(), 1);
        if (newCharset.isNull()) {
            QVERIFY(r.error.bad());
            QCOMPARE(log.lines().first().text,
                     QStringLiteral("failed to change tag (0010,0010): the character set %1 of the file cannot hold "
                                    "the new text")
                         .arg(charset));
            // A refused change must leave the whole printed data set unchanged, not just the name.
            QCOMPARE(dump(ds.get()), dumped);
            return;
        }
        QVERIFY(r.error.good());
        QCOMPARE(log.lines().first().text, QStringLiteral("%1 -> %2").arg(name, text));
        QCOMPARE(value(ds.get(), DCM_SpecificCharacterSet), newCharset);
        // The codec is taken again after the change, because a conversion to UTF-8 changes the
        // declared set.
        QTextCodec *codec = codecFromDataset(ds.get());
        QCOMPARE(stringFromTag(ds.get(), codec, DCM_PatientName), text);
        QStringList after;
        for (const DcmTagKey &t : others)
            after << stringFromTag(ds.get(), codec, t);
        QCOMPARE(after, before);

        // What is saved reads the same and is valid DICOM.
        const QString out = dir + QStringLiteral("/out.dcm");
        DcmFileFormat ff(ds.get());
        // Saved with explicit VR little endian and read back, so the declared set and the encoded
        // bytes must agree in the file, not only in memory.
        QVERIFY(ff.saveFile(QFile::encodeName(out).constData(), EXS_LittleEndianExplicit).good());
        std::unique_ptr<DcmDataset> saved(DicomFactory::read(out));
        QVERIFY(saved);
        QCOMPARE(stringFromTag(saved.get(), codecFromDataset(saved.get()), DCM_PatientName), text);
        // The factory's image is no complete DX object: only errors the
        // change brought in count.
        QStringList added = DicomFactory::iodErrors(out);
        // The not-validated marker would make the comparison below empty, so it must not appear.
        QVERIFY(!added.contains(QLatin1String(DicomFactory::notValidated)));
        // removeOne drops one occurrence for each error of the input file, so an error that the
        // change adds a second time still remains.
        for (const QString &e : DicomFactory::iodErrors(dir + QStringLiteral("/in.dcm")))
            added.removeOne(e);
        QCOMPARE(added, QStringList());
    }

    void characterSets()
    {
        QFETCH(QString, charset);
        QFETCH(QByteArray, name);
        QFETCH(QString, search);
        QFETCH(QString, text);
        QFETCH(QString, newCharset);
        QFETCH(QByteArray, newName);
        DcmDataset ds;
        // Unlike the "-" case above, a null charset leaves the element out entirely.
        if (!charset.isNull())
            ds.putAndInsertString(DCM_SpecificCharacterSet, charset.toLatin1().constData());
        ds.putAndInsertString(DCM_PatientName, name.constData());
        ZRuleLog log;
        const ChangeResult r = applyChanges(&ds, {change(DCM_PatientName, search, text)}, log);
        QTEST(r.error.good(), "ok");
        QCOMPARE(log.lines().size(), 1);
        QTEST(log.lines().first().text, "log");
        QCOMPARE(value(&ds, DCM_SpecificCharacterSet), newCharset);
        // value() gives one character per byte, so toLatin1 restores the raw bytes that are
        // compared with newName.
        QCOMPARE(value(&ds, DCM_PatientName).toLatin1(), newName);
    }
};

QUORIN_TEST_MAIN(TestTagEditRules)
#include "tst_tageditrules.moc"
