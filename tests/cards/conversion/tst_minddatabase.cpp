/*
 * Checks how ZMindDatabase turns a text export into a map from file name to MindRecord.
 * parseDateTime turns a date field and a time field into a local QDateTime. parse reads a whole
 * file: a head line, a line announcing the number of field lines, field lines with widths, then
 * records. read fills a given map from a device. DIXRayFactory::mindFile builds the input files,
 * and ThisYear fixes the century pivot so the results do not depend on the clock.
 */
#include "QuorinTest.h"

#include "DIXRayFactory.h"
#include "ZMindDatabase.h"

using DIXRayFactory::MindLine;

Q_DECLARE_METATYPE(MindRecord)

namespace {
// Two-digit years up to this one count as 20xx and later ones as 19xx: with 2025, "25" gives 2025
// and "26" gives 1926, as the dateTime rows show.
constexpr int ThisYear = 2025;

// Builds the local date-time the parser is expected to return, to the minute.
QDateTime at(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}
} // namespace

class TestMindDatabase : public QObject
{
    Q_OBJECT
private slots:
    // Only exactly "dd.mm.yy" and "hh:mm" are accepted; a four-digit year, a blank, a one-digit
    // day or month, an impossible date or empty fields each give an invalid QDateTime.
    void dateTime_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QDateTime>("expected");
        QTest::newRow("this century") << "07.03.09" << "14:30" << at(2009, 3, 7, 14, 30);
        QTest::newRow("last century, not 2099") << "31.12.99" << "23:59" << at(1999, 12, 31, 23, 59);
        QTest::newRow("this year") << "01.01.25" << "00:00" << at(2025, 1, 1, 0, 0);
        QTest::newRow("next year is last century") << "01.01.26" << "00:00" << at(1926, 1, 1, 0, 0);
        // "00" falls under the pivot, so the year is 2000, a leap year, which makes 29 February
        // valid.
        QTest::newRow("year 2000") << "29.02.00" << "12:00" << at(2000, 2, 29, 12, 0);
        QTest::newRow("four-digit year in a wider field") << "31.12.1999" << "23:59" << QDateTime();
        QTest::newRow("blank in the time") << "07.03.09" << "14:3 " << QDateTime();
        QTest::newRow("impossible date") << "31.02.09" << "10:00" << QDateTime();
        QTest::newRow("empty") << "" << "" << QDateTime();
        QTest::newRow("short date") << "7.3.09" << "14:30" << QDateTime();
    }
    void dateTime()
    {
        QFETCH(QString, date);
        QFETCH(QString, time);
        QTEST(ZMindDatabase::parseDateTime(date, time, ThisYear), "expected");
    }

    // Each row parses one file and looks up one key; a missing key gives a default MindRecord, so
    // its date-time is invalid and its strings are empty.
    void records_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QDateTime>("dateTime");
        QTest::addColumn<QString>("cd");
        QTest::addColumn<QString>("patient");

        QTest::newRow("one record")
            << DIXRayFactory::mindFile({{"IMG0001.RAW", "07.03.09", "14:30", "12", "4711"}})
            << QStringList{"IMG0001.RAW"} << "IMG0001.RAW" << at(2009, 3, 7, 14, 30) << "12" << "4711";
        // Two lines with the same file name leave one entry, holding the values of the later line.
        QTest::newRow("later line wins")
            << DIXRayFactory::mindFile({{"A.RAW", "01.01.09", "10:00", "1", "P1"}, {"A.RAW", "02.02.09", "11:00", "2", "P2"}})
            << QStringList{"A.RAW"} << "A.RAW" << at(2009, 2, 2, 11, 0) << "2" << "P2";
        QTest::newRow("blank file name ignored")
            << DIXRayFactory::mindFile({{"", "01.01.09", "10:00", "1", "P1"}, {"B.RAW", "01.01.09", "10:00", "", ""}})
            << QStringList{"B.RAW"} << "B.RAW" << at(2009, 1, 1, 10, 0) << "" << "";
        QTest::newRow("unparsable date still gives a record")
            << DIXRayFactory::mindFile({{"C.RAW", "xx.yy.zz", "10:00", "3", "P3"}}) << QStringList{"C.RAW"}
            << "C.RAW" << QDateTime() << "3" << "P3";
        // The lookup uses lower case while the file has upper case; keys are compared as written,
        // so nothing is found and the default record comes back.
        QTest::newRow("case of file names kept")
            << DIXRayFactory::mindFile({{"IMG0001.RAW", "07.03.09", "14:30", "", ""}}) << QStringList{"IMG0001.RAW"}
            << "img0001.raw" << QDateTime() << "" << "";

        // The unused field "mindxxxx" takes 3 characters before minddatu.
        // Fields the table does not list (here the CD number and patient) are the whole line.
        const QList<QPair<QString, int>> shifted{{"mindatei", 6}, {"mindxxxx", 3}, {"minddatu", 8}, {"minduhrz", 5}};
        // Leaving out the leading space, the 22 characters split as "A.RAW " (6), "abc" (3),
        // "07.03.09" (8) and "14:30" (5), and the name is trimmed to "A.RAW".
        QTest::newRow("unused field shifts the fields after it")
            << DIXRayFactory::mindFile(shifted, {" A.RAW abc07.03.0914:30"}) << QStringList{"A.RAW"} << "A.RAW"
            << at(2009, 3, 7, 14, 30) << "A.RAW abc07.03.0914:30" << "A.RAW abc07.03.0914:30";
        // The date field takes all of "31.12.1999", and a four-digit year does not parse, so the
        // record has no date-time.
        QTest::newRow("date field of width 10")
            << DIXRayFactory::mindFile({{"mindatei", 6}, {"minddatu", 10}, {"minduhrz", 5}}, {" A.RAW 31.12.199923:59"})
            << QStringList{"A.RAW"} << "A.RAW" << QDateTime() << "A.RAW 31.12.199923:59" << "A.RAW 31.12.199923:59";
        // Without a field named exactly "mindatei", the key is the whole line, and the date field
        // alone gives no date-time.
        QTest::newRow("field names in capitals are not found")
            << DIXRayFactory::mindFile({{"MINDATEI", 6}, {"minddatu", 8}}, {" A.RAW 07.03.09"})
            << QStringList{"A.RAW 07.03.09"} << "A.RAW 07.03.09" << QDateTime() << "A.RAW 07.03.09"
            << "A.RAW 07.03.09";
        // Unlisted fields are the whole line.
        QTest::newRow("no number of field lines")
            << QByteArray("head\nFelder keine\n A.RAW\n") << QStringList{"A.RAW"} << "A.RAW" << QDateTime()
            << "A.RAW" << "A.RAW";
        // A second line without a second word announces no field lines.
        QTest::newRow("second line of one word")
            << QByteArray("head\n5\n B.RAW\n") << QStringList{"B.RAW"} << "B.RAW" << QDateTime() << "B.RAW"
            << "B.RAW";
        // "x 2" announces two field lines; "mindatei" has no width, so the record " 4711" is keyed
        // by its whole line.
        QTest::newRow("field line without width")
            << QByteArray("head\nx 2\nmindatei\nmindkurz 4\n 4711\n") << QStringList{"4711"} << "4711" << QDateTime()
            << "4711" << "4711";
        // With fewer lines left than announced, the file yields no record.
        QTest::newRow("more field lines announced than there are")
            << QByteArray("head\nx 99\nmindatei 5\n") << QStringList{} << "" << QDateTime() << "" << "";
        // A record line holding only a carriage return gives no record.
        QTest::newRow("empty record line") << QByteArray("head\nx 1\nmindatei 5\n\r\n") << QStringList{} << ""
                                           << QDateTime() << "" << "";
        QTest::newRow("empty file") << QByteArray() << QStringList{} << "" << QDateTime() << "" << "";
    }
    // The whole key list is compared first; the three record fields come from the key the row
    // looks up.
    void records()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, key);
        const MindMap map = ZMindDatabase::parse(file, ThisYear);
        QTEST(QStringList(map.keys()), "keys");
        const MindRecord r = map.value(key);
        QTEST(r.dateTime, "dateTime");
        QTEST(r.cdNumber, "cd");
        QTEST(r.patientId, "patient");
    }

    // A new reading replaces what the map held.
    void readEmptiesTheMap()
    {
        // The map starts with an entry the file does not have; after read, only the file's entry
        // remains.
        MindMap map;
        map.insert(QStringLiteral("OLD.RAW"), MindRecord());
        QBuffer b;
        QByteArray content = DIXRayFactory::mindFile({{"NEW.RAW", "07.03.09", "14:30", "", ""}});
        // QBuffer reads straight from content, which stays alive until the end of the slot.
        b.setBuffer(&content);
        b.open(QIODevice::ReadOnly);
        ZMindDatabase::read(b, map, ThisYear);
        QCOMPARE(map.keys(), QStringList{"NEW.RAW"});
    }

    // A few hundred thousand records are read in seconds, not minutes: the
    // cost of a record does not grow with the map. (About 10 µs each, most
    // of it the local-time date-time.)
    void largeExport()
    {
        QList<MindLine> lines;
        // 200000 names from "IMG000000.RAW" to "IMG199999.RAW", zero-padded to six digits, so
        // every key is distinct.
        for (int i = 0; i < 200000; ++i)
            lines.append({QStringLiteral("IMG%1.RAW").arg(i, 6, 10, QLatin1Char('0')), "07.03.09", "14:30", "1", "P"});
        const QByteArray file = DIXRayFactory::mindFile(lines);
        QElapsedTimer t;
        t.start();
        const MindMap map = ZMindDatabase::parse(file, ThisYear);
        QCOMPARE(map.size(), 200000);
        // The limit is 20000 ms, and the message shows the measured time when it is exceeded.
        QVERIFY2(t.elapsed() < 20000, qPrintable(QString::number(t.elapsed())));
    }
};

QUORIN_TEST_MAIN(TestMindDatabase)
#include "tst_minddatabase.moc"
