/*
 * Unit tests for the ZMedidok rules the card builds on: reading the patient text, the birth date
 * field and image names, building grouping keys, locating a folder's text file and deriving
 * per-page SOP Instance UIDs. Data rows give inputs and expected tag values, rendered by entries
 * as (gggg,eeee)=value so a row states tag and value at once. patientTextLocation writes real
 * files into a fresh folder; the other cases work on strings, byte arrays and a UID generator
 * passed as a lambda.
 */
#include "QuorinTest.h"
#include "../archive/CardTestSupport.h"

#include "ZMedidokRules.h"

#include "KMDicomUtils.h"

#include <dcmtk/dcmdata/dcdeftag.h>

using namespace ZMedidok;

namespace {
// "(gggg,eeee)=value" per entry, so a table states tags and values at once.
QStringList entries(const TagValues &values)
{
    QStringList out;
    // Order is kept, so the tables also check the order in which values are appended.
    for (const TagValue &t : values)
        out << QLatin1Char('(') + tagToString(t.tag) + QStringLiteral(")=") + t.value;
    return out;
}
} // namespace

class TestMedidokRules : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    void patientText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("values"); // ID, name, birth date as appended

        // Patient ID, Patient's Name and Patient's Birth Date, in the order appendPatientValues
        // writes them.
        const QStringList muster{"(0010,0020)=4711", "(0010,0010)=Muster^Max", "(0010,0030)=19500312"};
        QTest::newRow("date ends the line") << QByteArray("Kopf\n4711\tMuster\tMax\t12.03.1950\n") << true << muster;
        QTest::newRow("Windows line ends") << QByteArray("Kopf\r\n4711\tMuster\tMax\t12.03.1950\r\n") << true << muster;
        QTest::newRow("last line without line end") << QByteArray("Kopf\n4711\tMuster\tMax\t12.03.1950") << true
                                                    << muster;
        QTest::newRow("three characters after the date")
            << QByteArray("Kopf\n4711\tMuster\tMax\t12.03.1950 00\n") << true << muster;
        QTest::newRow("further fields and lines")
            << QByteArray("Kopf\tmit\tTabs\n4711\tMuster\tMax\t12.03.1950\tHauptstr. 1\n0815\tX\tY\t01.01.2000\n")
            << true << muster;
        QTest::newRow("Latin-1 umlauts")
            << QByteArray("Name\n0815\tM\xfc" "ller\tJ\xfc" "rgen\t01.02.1960\n") << true
            << QStringList{"(0010,0020)=0815", QStringLiteral("(0010,0010)=Müller^Jürgen"), "(0010,0030)=19600201"};
        // Four empty fields still parse; each value is appended empty.
        QTest::newRow("empty fields kept") << QByteArray("Kopf\n\t\t\t\n") << true
                                           << QStringList{"(0010,0020)=", "(0010,0010)=", "(0010,0030)="};
        // Blanks in the ID are kept; an empty given name leaves no trailing ^.
        QTest::newRow("no given name") << QByteArray("Kopf\n 7 \tMuster\t\t01.01.2000\n") << true
                                       << QStringList{"(0010,0020)= 7 ", "(0010,0010)=Muster", "(0010,0030)=20000101"};
        // An unreadable date does not fail the parse; the birth date is appended empty.
        QTest::newRow("unreadable birth date") << QByteArray("Kopf\n4711\tMuster\tMax\t12.3.50\n") << true
                                               << QStringList{"(0010,0020)=4711", "(0010,0010)=Muster^Max",
                                                              "(0010,0030)="};
        QTest::newRow("three fields") << QByteArray("Kopf\n4711\tMuster\tMax\n") << false << QStringList();
        QTest::newRow("patient on the first line") << QByteArray("4711\tMuster\tMax\t12.03.1950\n") << false
                                                   << QStringList();
        QTest::newRow("blank second line") << QByteArray("Kopf\n\n4711\tMuster\tMax\t12.03.1950\n") << false
                                           << QStringList();
        QTest::newRow("empty file") << QByteArray() << false << QStringList();
    }

    void patientText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        QFETCH(QStringList, values);
        PatientText patient;
        // Appended values are compared only for rows that parse.
        QCOMPARE(parsePatientText(bytes, patient), ok);
        if (!ok)
            return;
        TagValues appended;
        appendPatientValues(patient, appended);
        QCOMPARE(entries(appended), values);
    }

    // The date is read from a date that ends the line as well as from one
    // that three characters follow (the line end counted), as before.
    void birthDate_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QDate>("date");
        const QDate d(1950, 3, 12);
        QTest::newRow("with line end") << "12.03.1950\n" << d;
        QTest::newRow("alone") << "12.03.1950" << d;
        QTest::newRow("two characters and line end") << "12.03.1950XY\n" << d;
        QTest::newRow("three characters, more fields follow") << "12.03.1950ABC" << d;
        QTest::newRow("blanks around") << "  12.03.1950 \n" << d;
        // A following time is accepted, while the next row shows a fifth year digit is rejected.
        QTest::newRow("with a time") << "12.03.1950 10:30:00\n" << d;
        QTest::newRow("digits go on") << "12.03.19501\n" << QDate();
        QTest::newRow("short") << "12.03.19\n" << QDate();
        // The date must exist: 31 February gives an invalid QDate rather than a rolled-over one.
        QTest::newRow("no such day") << "31.02.1950\n" << QDate();
        // Only day.month.year order is read.
        QTest::newRow("other order") << "1950-03-12\n" << QDate();
        QTest::newRow("empty") << "" << QDate();
        QTest::newRow("line end only") << "\n" << QDate();
    }

    void birthDate()
    {
        QFETCH(QString, field);
        QFETCH(QDate, date);
        QCOMPARE(birthDateFromField(field), date);
    }

    void imageName_data()
    {
        QTest::addColumn<QString>("baseName");
        QTest::addColumn<QStringList>("values"); // instance number, study date, series date as appended
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("dateText");
        QTest::addColumn<bool>("grouped");

        // The number after the dot becomes Instance Number (0020,0013); the date after the
        // underscore fills both Study Date (0008,0020) and Series Date (0008,0021).
        QTest::newRow("grouped and numbered")
            << "PAT_20100315.2" << QStringList{"(0020,0013)=2", "(0008,0020)=20100315", "(0008,0021)=20100315"}
            << "PAT" << "20100315" << true;
        // No underscore and no dot: nothing is appended and the name does not group.
        QTest::newRow("plain name") << "scan" << QStringList() << "" << "" << false;
        QTest::newRow("empty prefix") << "_20100315" << QStringList{"(0008,0020)=20100315", "(0008,0021)=20100315"}
                                      << "" << "20100315" << false;
        // Grouping needs both a prefix and a date text; an empty date text still appends both
        // dates empty.
        QTest::newRow("no date text") << "PAT_.1" << QStringList{"(0020,0013)=1", "(0008,0020)=", "(0008,0021)="}
                                      << "PAT" << "" << false;
        // Without an underscore there is no prefix, even though text precedes the dot.
        QTest::newRow("no underscore") << "PAT.3" << QStringList{"(0020,0013)=3"} << "" << "" << false;
        // The date text ends at the next underscore, and the number is the part between the first
        // and second dot.
        QTest::newRow("more parts") << "PAT_20100315_b.7.x"
                                    << QStringList{"(0020,0013)=7", "(0008,0020)=20100315", "(0008,0021)=20100315"}
                                    << "PAT" << "20100315" << true;
        // Grouping goes by the date text as written, so an unreadable date still groups while both
        // date tags stay empty.
        QTest::newRow("unreadable date, still grouped")
            << "PAT_2010" << QStringList{"(0008,0020)=", "(0008,0021)="} << "PAT" << "2010" << true;
        QTest::newRow("no such day") << "PAT_20100230" << QStringList{"(0008,0020)=", "(0008,0021)="} << "PAT"
                                     << "20100230" << true;
        // A dot followed by no valid number writes 0.
        QTest::newRow("number is no number") << "a.b" << QStringList{"(0020,0013)=0"} << "" << "" << false;
        QTest::newRow("empty number") << "a..3" << QStringList{"(0020,0013)=0"} << "" << "" << false;
        QTest::newRow("leading zeros") << "a.007" << QStringList{"(0020,0013)=7"} << "" << "" << false;
        QTest::newRow("negative") << "a.-3" << QStringList{"(0020,0013)=-3"} << "" << "" << false;
        // Too large to be read as a number, so it also gives 0.
        QTest::newRow("too large") << "a.99999999999" << QStringList{"(0020,0013)=0"} << "" << "" << false;
        // The underscore after the dot stays in the number field: no dates are read and the number
        // is 0.
        QTest::newRow("underscore after the dot") << "a.1_20100315" << QStringList{"(0020,0013)=0"} << "" << ""
                                                  << false;
        QTest::newRow("empty") << "" << QStringList() << "" << "" << false;
    }

    void imageName()
    {
        QFETCH(QString, baseName);
        QFETCH(QStringList, values);
        QFETCH(QString, prefix);
        QFETCH(QString, dateText);
        QFETCH(bool, grouped);
        const ImageName name = parseImageName(baseName);
        TagValues appended;
        appendNameValues(name, appended);
        QCOMPARE(entries(appended), values);
        QCOMPARE(name.prefix, prefix);
        QCOMPARE(name.dateText, dateText);
        QCOMPARE(name.grouped(), grouped);
    }

    void groupingKeys_data()
    {
        // folder name, Patient ID, Patient's Name, Patient's Birth Date, image name
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<bool>("oneGroup");

        // Folder name, patient ID, name, birth date and image name; with copies this key and
        // replaces one part.
        const QStringList pat{"4711", "4711", "Muster^Max", "19500312", "PAT_20100315.1"};
        const auto with = [&pat](int i, const QString &v) {
            QStringList k = pat;
            k[i] = v;
            return k;
        };
        // Only the instance number differs, so both images share one key.
        QTest::newRow("next instance") << pat << with(4, "PAT_20100315.2") << true;
        QTest::newRow("other date") << pat << with(4, "PAT_20100316.1") << false;
        QTest::newRow("other prefix") << pat << with(4, "ABC_20100315.1") << false;
        QTest::newRow("other folder") << pat << with(0, "4712") << false;
        // Two exports may each have a folder of that name, with or without IDs.
        QTest::newRow("same folder name, other ID") << pat << with(1, "9999") << false;
        QTest::newRow("same folder name, other name") << pat << with(2, "Andere^Erika") << false;
        QTest::newRow("same folder name, other birth date") << pat << with(3, "19600201") << false;
        const QStringList noId = with(1, QString());
        // Without an ID the name and birth date still tell the patient apart.
        QTest::newRow("no ID, same patient") << noId << noId << true;
        QTest::newRow("no ID, other patient")
            << noId << QStringList{"4711", "", "Andere^Erika", "19600201", "PAT_20100315.1"} << false;
        QTest::newRow("no ID, no birth date, other name")
            << QStringList{"4711", "", "Muster^Max", "", "PAT_20100315.1"}
            << QStringList{"4711", "", "Muster^Moritz", "", "PAT_20100315.1"} << false;
        // No part may pass for another's end.
        QTest::newRow("dashes in names") << QStringList{"a-b", "1", "N", "", "c_20100315"}
                                         << QStringList{"a", "1", "N", "", "b-c_20100315"} << false;
        // Joining the parts with -, / or : would give equal text for these pairs; the key must
        // keep the parts apart.
        QTest::newRow("slash in ID and name") << QStringList{"4711", "47/11", "Muster", "", "PAT_20100315.1"}
                                              << QStringList{"4711", "47", "11/Muster", "", "PAT_20100315.1"} << false;
        QTest::newRow("colon in ID and name") << QStringList{"4711", "3:a", "b", "", "PAT_20100315.1"}
                                              << QStringList{"4711", "3", "a:b", "", "PAT_20100315.1"} << false;
    }

    void groupingKeys()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(bool, oneGroup);
        // k.mid(1, 3) passes ID, name and birth date as one list.
        const auto key = [](const QStringList &k) { return groupingKey(k.at(0), k.mid(1, 3), parseImageName(k.at(4))); };
        QCOMPARE(key(first) == key(second), oneGroup);
    }

    void patientTextFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isText");
        // A text file counts only when its base name equals the folder name, with txt in any case;
        // a folder name with dots is compared whole.
        QTest::newRow("named after the folder") << "/e/4711/4711.txt" << true;
        QTest::newRow("upper case") << "/e/4711/4711.TXT" << true;
        QTest::newRow("folder with dots and umlauts") << QStringLiteral("/e/Mü.ller/Mü.ller.txt") << true;
        QTest::newRow("other text file") << "/e/4711/4712.txt" << false;
        QTest::newRow("longer name") << "/e/4711/4711.txt.bak" << false;
        QTest::newRow("no extension") << "/e/4711/4711" << false;
        QTest::newRow("image") << "/e/4711/PAT_20100315.1.jpg" << false;
    }

    void patientTextFiles()
    {
        QFETCH(QString, path);
        QFETCH(bool, isText);
        QCOMPARE(isPatientTextFile(path), isText);
    }

    void patientTextLocation()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("location"));
        const QString image = dir + QStringLiteral("/4711/PAT_20100315.1.jpg");
        // The folder name is the image's parent directory, and the text path is that name plus
        // .txt inside it.
        QCOMPARE(patientFolderName(image), QStringLiteral("4711"));
        QCOMPARE(patientTextPath(image), dir + QStringLiteral("/4711/4711.txt"));
        // Missing: the name it was looked for under, for the message.
        QVERIFY(CardTest::writeFile(image, "x"));
        QCOMPARE(findPatientTextFile(image), dir + QStringLiteral("/4711/4711.txt"));
        // With two case variants present, .TXT is returned rather than .Txt.
        QVERIFY(CardTest::writeFile(dir + QStringLiteral("/4711/4711.TXT"), "x"));
        QVERIFY(CardTest::writeFile(dir + QStringLiteral("/4711/4711.Txt"), "x"));
        QCOMPARE(findPatientTextFile(image), dir + QStringLiteral("/4711/4711.TXT"));
        QVERIFY(CardTest::writeFile(dir + QStringLiteral("/4711/4711.txt"), "x"));
        // An exact lower-case .txt takes precedence over the other spellings.
        QCOMPARE(findPatientTextFile(image), dir + QStringLiteral("/4711/4711.txt"));
    }

    void pageUids_data()
    {
        QTest::addColumn<QString>("fileUid");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<QString>("uid"); // "new": a UID of its own

        // These UIDs are 55, 62 and 64 characters long.
        const QString uid55 = QStringLiteral("1.2.276.0.7230010.3.1.4.8323328.26825.1797257810.607538");
        const QString uid62 = uid55 + QStringLiteral(".123456");
        const QString uid64 = uid62 + QStringLiteral("78");
        // A single page keeps the file's UID unchanged, even at 64 characters.
        QTest::newRow("one page keeps the file's UID") << uid64 << 1 << 1 << uid64;
        QTest::newRow("first of three") << uid55 << 1 << 3 << uid55 + QStringLiteral(".1");
        QTest::newRow("third of three") << uid55 << 3 << 3 << uid55 + QStringLiteral(".3");
        // 62 characters plus ".9" makes 64, the largest that fits; ten pages would need ".10" and
        // 65, so even page 1 gets a fresh UID.
        QTest::newRow("just fits") << uid62 << 9 << 9 << uid62 + QStringLiteral(".9");
        QTest::newRow("tenth page would not fit") << uid62 << 1 << 10 << "new";
        // 64 characters plus ".2" would make 66, so the generator's UID is used.
        QTest::newRow("no room at all") << uid64 << 2 << 2 << "new";
    }

    void pageUids()
    {
        QFETCH(QString, fileUid);
        QFETCH(int, page);
        QFETCH(int, pageCount);
        QFETCH(QString, uid);
        const QString fresh = QStringLiteral("1.2.276.0.7230010.3.1.4.99");
        // The generator returns a known value, so a "new" row can be compared exactly.
        const QString got = pageInstanceUid(fileUid, page, pageCount, [&] { return fresh; });
        QCOMPARE(got, uid == QLatin1String("new") ? fresh : uid);
        // No result, kept or generated, may exceed maxUidLength.
        QVERIFY(got.size() <= maxUidLength);
    }
};

QUORIN_TEST_MAIN(TestMedidokRules)
#include "tst_medidokrules.moc"
