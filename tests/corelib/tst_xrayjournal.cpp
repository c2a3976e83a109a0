// The journal store: order, the journal file, the CSV export.
#include "QuorinTest.h"
#include "startup.h"

#include "KMConfig.h"
#include "KMXRayJournal.h"

#include <QFile>

namespace {
// Only date, name and birth date are set; every other field keeps its default, which the sort and
// round-trip comparisons include.
KMXRayJournalItem row(const QDate &date, const QString &name, const QDate &birth = QDate())
{
    KMXRayJournalItem i;
    i.date = date;
    i.patientsName = name;
    i.patientsBirthdate = birth;
    return i;
}

} // namespace

class TestXRayJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }
    // Runs before each test: restores the default columns, which csvExport changes, and empties
    // the journal so rows do not carry over between tests.
    void init()
    {
        getConfigGroup<KMCfgGroupXRayJournal>()->setEntryDefinitionList(defaultJournalColumns());
        getXRayJournal()->clear(false);
    }

    void sortOrder()
    {
        KMXRayJournal *j = getXRayJournal();
        const QDate d1(2021, 3, 4), d2(2021, 3, 5);
        // Rows are added out of order: the dateless row first, then a later day, then same-day
        // rows that differ in name case and birth date.
        j->addItem(row(QDate(), QStringLiteral("Ohne^Datum")));
        j->addItem(row(d2, QStringLiteral("Zeta^A")));
        j->addItem(row(d1, QStringLiteral("muster^B"), QDate(1980, 1, 1)));
        j->addItem(row(d1, QStringLiteral("Muster^A"), QDate(1970, 1, 1)));
        j->addItem(row(d1, QStringLiteral("Albers^C")));
        // Equal to the previous row in date and name, and told apart only by voltage, so its place
        // after that row shows the sort keeps insertion order.
        KMXRayJournalItem same = row(d1, QStringLiteral("Albers^C"));
        same.voltage = QStringLiteral("second");
        j->addItem(same);
        QVERIFY(j->sort().good());
        QStringList order;
        // Muster^A comes before muster^B because, ignoring case, "muster^a" sorts before
        // "muster^b"; the birth dates (1970 and 1980) are never consulted.
        for (const KMXRayJournalItem &i : j->items())
            order << i.patientsName + QLatin1Char('|') + i.voltage;
        // By day, then name (case aside), then birth date; equal rows keep
        // their order; rows without a date last.
        QCOMPARE(order, (QStringList{"Albers^C|", "Albers^C|second", "Muster^A|", "muster^B|", "Zeta^A|",
                                     "Ohne^Datum|"}));
    }

    void journalFileRoundTrip()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("journalfile"));
        // The "sub" directory is not created by the test, yet save() is expected to succeed.
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = dir + QStringLiteral("/sub/xray.journal");
        KMXRayJournal *j = getXRayJournal();
        KMXRayJournalItem a = row(QDate(2021, 3, 4), QStringLiteral("Müller^Jürgen"), QDate(1950, 12, 31));
        a.pregnancyStatus = QStringLiteral("nein");
        // Holds a tab, a line feed, a backslash and a trailing carriage return, the characters the
        // journal's tab- and line-separated cells must not carry raw.
        a.regionAndViewPosition = QStringLiteral("Thorax\tp.a.\nzweite Zeile\\ende\r");
        a.voltage = QStringLiteral("70");
        a.assistent = QStringLiteral("Schmidt^Anna");
        j->addItem(a);
        // A row with neither date nor name must survive the round trip as well.
        j->addItem(row(QDate(), QString()));
        QVERIFY(j->save().good());

        const QByteArray text = QuorinTest::readFile(dir + QStringLiteral("/sub/xray.journal"));
        const QList<QByteArray> lines = text.split('\n');
        QCOMPARE(lines.value(0), QByteArray("QUORIN-XRAY-JOURNAL\t1"));
        QVERIFY(lines.value(1).startsWith("columns\tDate\tPatientsName\tPatientsBirthdate\tPregnancyStatus"));
        QVERIFY(lines.value(2).startsWith("texts\tDatum\tPatientenname"));
        // Optional 1 to 3 are off by default.
        QCOMPARE(lines.value(3), QByteArray("used\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t0\t0\t0\t1\t1"));
        // Both added rows are counted, the empty one included.
        QCOMPARE(lines.value(4), QByteArray("rows\t2"));
        // The store's rows hold no tab or line break (cellText).
        QVERIFY(lines.value(5).startsWith("2021-03-04\tMüller^Jürgen\t1950-12-31\tnein\t\t"
                                          "Thorax p.a. zweite Zeile\\\\ende\t70\t"));

        QList<KMXRayJournalItem> back;
        // The parsed rows equal items() because the store already holds the cleaned values. In row
        // 5 above, the tab and line feed became blanks, the trailing carriage return was dropped,
        // and the one backslash was written doubled.
        const KMCondition parsed = KMXRayJournal::parseJournalText(text, back);
        QVERIFY2(parsed.good(), qPrintable(parsed.createFullText()));
        QCOMPARE(back, j->items());

        // Files written before hold them escaped, and still read.
        const QByteArray older = KMXRayJournal::journalText({a}, defaultJournalColumns());
        QVERIFY(older.contains("\tThorax\\tp.a.\\nzweite Zeile\\\\ende\\r\t70\t"));
        QVERIFY(KMXRayJournal::parseJournalText(older, back).good());
        QCOMPARE(back, QList<KMXRayJournalItem>{a});

        // Saved again: the file is replaced as a whole.
        j->clear(false);
        // An empty journal saved over a file with two rows must read back as no rows.
        QVERIFY(j->save().good());
        QVERIFY(KMXRayJournal::parseJournalText(QuorinTest::readFile(dir + QStringLiteral("/sub/xray.journal")), back).good());
        QVERIFY(back.isEmpty());
    }

    // A control byte in a value (from a DICOM file: a NUL inside a name, a
    // line break, a tab, DEL, an escape that did not decode) reaches neither
    // file; the cell shows the value's readable text.
    void controlBytesNeverReachTheFiles_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("cell");
        const QChar nul(0);
        // The NUL becomes one blank between the two name parts.
        QTest::newRow("NUL inside") << "Muster" + QString(nul) + "X^Max" << "Muster X^Max";
        QTest::newRow("leading NUL") << QString(nul) + "Muster^Max" << "Muster^Max";
        // The blank from the NUL and the blank after it are both dropped from the front.
        QTest::newRow("NUL and blank in front") << QString(nul) + " Muster^Max" << "Muster^Max";
        // CR and LF each become one blank, giving two blanks in a row.
        QTest::newRow("CR LF inside") << "Thorax\r\np.a." << "Thorax  p.a.";
        QTest::newRow("LF at the end") << "Thorax p.a.\n" << "Thorax p.a.";
        QTest::newRow("tab inside") << "Thorax\tp.a." << "Thorax p.a.";
        // The separator is no control byte, so the stored cell keeps it; quoting is left to
        // csvField.
        QTest::newRow("the CSV separator") << "Muster;Max" << "Muster;Max";
        QTest::newRow("DEL") << "Mus\x7fter" << "Mus ter";
        QTest::newRow("escape left undecoded") << "Yamada\x1b$B" << "Yamada $B";
        // Two blanks, the NUL as a third and one more blank give four blanks: runs inside a value
        // are not collapsed.
        QTest::newRow("run of blanks kept") << "a  " + QString(nul) + " b" << "a    b";
        // Leading blanks already in the text stay, while the trailing control byte leaves no blank
        // behind.
        QTest::newRow("leading blanks of a text kept") << "  eingerückt\x01" << "  eingerückt";
        // A value made only of control bytes becomes an empty cell.
        QTest::newRow("only control bytes") << QString(nul) + "\x02" << "";
        QTest::newRow("plain") << "Müller^Jürgen" << "Müller^Jürgen";
    }

    void controlBytesNeverReachTheFiles()
    {
        QFETCH(QString, value);
        QFETCH(QString, cell);
        const QString dir = QuorinTest::freshDir(QStringLiteral("controls"));
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = dir + QStringLiteral("/xray.journal");
        KMXRayJournalItem a = row(QDate(2021, 3, 4), value);
        a.regionAndViewPosition = value;
        a.xRayJournalComment = value;
        QVERIFY(getXRayJournal()->addItem(a).good());
        QVERIFY(getXRayJournal()->save().good());
        // The separator -1 writes ';', as the expected row start further down shows.
        QVERIFY(getXRayJournal()->exportToCSV(-1, dir + QStringLiteral("/journal.csv")).good());

        const QByteArray journal = QuorinTest::readFile(dir + QStringLiteral("/xray.journal"));
        QCOMPARE(QuorinTest::strayControlBytes(journal, true), QByteArray());
        QList<KMXRayJournalItem> back;
        QVERIFY(KMXRayJournal::parseJournalText(journal, back).good());
        QCOMPARE(back.size(), 1);
        QCOMPARE(back.at(0).patientsName, cell);
        QCOMPARE(back.at(0).regionAndViewPosition, cell);
        QCOMPARE(back.at(0).xRayJournalComment, cell);

        const QByteArray csv = QuorinTest::readFile(dir + QStringLiteral("/journal.csv"));
        QCOMPARE(QuorinTest::strayControlBytes(csv, false), QByteArray());
        const QStringList lines = QuorinTest::csvLines(dir + QStringLiteral("/journal.csv"));
        // One header line and one row: a line break in the value must not split the row into two.
        QCOMPARE(lines.size(), 2);
        const QString field = KMXRayJournal::csvField(cell);
        // The name is the second cell. The comment is the last cell before the empty assistant
        // cell, hence the trailing separator. Both are compared through csvField, so any quoting
        // matches.
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("04.03.2021;") + field + QLatin1Char(';')), qPrintable(lines.at(1)));
        QVERIFY2(lines.at(1).endsWith(QLatin1Char(';') + field + QLatin1Char(';')), qPrintable(lines.at(1)));
    }

    void unreadableJournalText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("line");
        // The texts and used lines are short, yet the rows-missing row fails on the rows, so the
        // parser accepts this head.
        const QByteArray head = "columns\tDate\tPatientsName\tPatientsBirthdate\tPregnancyStatus\tChildFilter\t"
                                "RegionAndViewPosition\tVoltage\tmAs-Product\tDoseProduct\tBlackening\tOptional1\t"
                                "Optional2\tOptional3\tXRayJournalComment\tAssistent\ntexts\tx\nused\t1\n";
        // A date followed by 14 tabs gives 15 cells, one per column in head; mid(10) drops the
        // date, and mid(11) also drops the first tab.
        const QByteArray fifteen = "2021-01-01\t\t\t\t\t\t\t\t\t\t\t\t\t\t\n";
        QTest::newRow("empty") << QByteArray() << "Zeile 1";
        QTest::newRow("other file") << QByteArray("hello\t1\n") + head + "rows\t0\n" << "Zeile 1";
        QTest::newRow("newer version") << "QUORIN-XRAY-JOURNAL\t2\n" + head + "rows\t0\n" << "Version 2";
        // Only one of the two announced rows follows, so the error counts them as 1 of 2.
        QTest::newRow("rows missing") << "QUORIN-XRAY-JOURNAL\t1\n" + head + "rows\t2\n" + fifteen
                                      << "es fehlen Zeilen (1 von 2)";
        QTest::newRow("negative count") << "QUORIN-XRAY-JOURNAL\t1\n" + head + "rows\t-1\n" << "Zeile 5";
        QTest::newRow("short row") << "QUORIN-XRAY-JOURNAL\t1\n" + head + "rows\t1\na\tb\n" << "Zeile 6";
        QTest::newRow("bad date") << "QUORIN-XRAY-JOURNAL\t1\n" + head + "rows\t1\n2021-13-01"
                                         + fifteen.mid(10)
                                  << "2021-13-01";
        // An empty first cell, then "x\q", then 13 tabs give 15 cells, so only the unknown escape
        // can fail.
        QTest::newRow("bad escape") << "QUORIN-XRAY-JOURNAL\t1\n" + head + "rows\t1\n\tx\\q" + fifteen.mid(11)
                                    << "maskiert";
        QTest::newRow("dangling escape") << "QUORIN-XRAY-JOURNAL\t1\n" + head + "rows\t1\n\tx\\" + fifteen.mid(11)
                                         << "maskiert";
    }

    void unreadableJournalText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, line);
        // Starts with one item so the test shows a failed parse empties the list instead of
        // leaving earlier content.
        QList<KMXRayJournalItem> items{KMXRayJournalItem()};
        const KMCondition c = KMXRayJournal::parseJournalText(text, items);
        QVERIFY(c.bad());
        QVERIFY2(c.text().contains(line), qPrintable(c.text()));
        QVERIFY(items.isEmpty());
    }

    // A journal path that cannot be written: bad, and no file appears.
    void saveFailureIsReported()
    {
        // No directory can be created below /proc, so save() has to fail.
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = QStringLiteral("/proc/quorin-test/xray.journal");
        getXRayJournal()->addItem(row(QDate(2021, 1, 1), QStringLiteral("A")));
        const KMCondition c = getXRayJournal()->save();
        QVERIFY(c.bad());
        QVERIFY(c.text().contains(QStringLiteral("/proc/quorin-test/xray.journal")));
    }

    void csvField_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << "Muster^Max" << "Muster^Max";
        QTest::newRow("umlauts") << "Jürgen Groß" << "Jürgen Groß";
        QTest::newRow("separator") << "a;b" << "\"a;b\"";
        QTest::newRow("quote") << "say \"hi\"" << "\"say \"\"hi\"\"\"";
        QTest::newRow("line feed") << "a\nb" << "\"a\nb\"";
        QTest::newRow("carriage return") << "a\rb" << "\"a\rb\"";
        // A leading '=' gets an apostrophe; the value also holds quotes, so it is wrapped in
        // quotes and its inner quotes are doubled.
        QTest::newRow("formula =") << "=HYPERLINK(\"x\")" << "\"'=HYPERLINK(\"\"x\"\")\"";
        // The apostrophe is enough here: there is no separator, quote or line break to force
        // quoting.
        QTest::newRow("formula +") << "+1" << "'+1";
        QTest::newRow("formula -") << "-2+3" << "'-2+3";
        QTest::newRow("formula @") << "@SUM(A1)" << "'@SUM(A1)";
        // The apostrophe is added because the value starts with a tab, and the tab inside makes it
        // quoted.
        QTest::newRow("leading tab") << "\t=1" << "\"'\t=1\"";
        // Split at commas or tabs, the part after one would start a cell.
        QTest::newRow("comma before a formula") << "Muster,=1+2" << "\"Muster,=1+2\"";
        QTest::newRow("comma") << "Muster, Max" << "\"Muster, Max\"";
        QTest::newRow("inner tab") << "a\t=1" << "\"a\t=1\"";
        // The apostrophe comes first, and the ';' then forces quoting.
        QTest::newRow("formula with separator") << "=1;2" << "\"'=1;2\"";
        // An '=' that is not the first character is left alone.
        QTest::newRow("inner equals") << "a=b" << "a=b";
        QTest::newRow("empty") << "" << "";
    }

    void csvField()
    {
        QFETCH(QString, value);
        QFETCH(QString, written);
        QCOMPARE(KMXRayJournal::csvField(value), written);
    }

    void csvExport()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("csv"));
        QList<KMXRayJournalEntryDef> defs = defaultJournalColumns();
        // Index 6 is Voltage in the default column order, so a.voltage must not appear in the row.
        defs[6].used = false; // Voltage off
        defs[1].text = QStringLiteral("Name; Vorname");
        getConfigGroup<KMCfgGroupXRayJournal>()->setEntryDefinitionList(defs);
        KMXRayJournalItem a = row(QDate(2021, 3, 4), QStringLiteral("Müller^Jürgen"), QDate(1950, 12, 31));
        a.voltage = QStringLiteral("70");
        a.mAsProduct = QStringLiteral("=1+1");
        a.xRayJournalComment = QStringLiteral("zwei\nZeilen");
        getXRayJournal()->addItem(a);
        const QString path = dir + QStringLiteral("/journal.csv");
        QVERIFY(getXRayJournal()->exportToCSV(-1, path).good());
        // The export starts with the UTF-8 byte order mark.
        QVERIFY(QuorinTest::readFile(path).startsWith("\xEF\xBB\xBF"));
        const QStringList lines = QuorinTest::csvLines(path);
        QCOMPARE(lines.size(), 2);
        // Eleven cells: the 15 columns minus Voltage and the three optional columns that are off
        // by default; the header text holding ';' is quoted.
        QCOMPARE(lines.at(0), QStringLiteral("Datum;\"Name; Vorname\";Geburtsdatum;Schwanger;Kinderfilter;Region und "
                                             "Strahlengang;Energiemenge (in mAs);Dosisflächenprodukt (in dGy*cm²);"
                                             "Schwärzungsgrad;Bemerkungen;Röntgenassistent/in"));
        // Dates are written as day.month.year. The mAs value gets the formula apostrophe, and the
        // comment's line feed was already a blank when stored.
        QCOMPARE(lines.at(1),
                 QStringLiteral("04.03.2021;Müller^Jürgen;31.12.1950;;;;'=1+1;;;zwei Zeilen;"));

        // Never over an existing file.
        const QByteArray before = QuorinTest::readFile(path);
        const KMCondition again = getXRayJournal()->exportToCSV(-1, path);
        // A second export to the same path is refused, and the compare shows the file was left
        // untouched.
        QVERIFY(again.bad());
        QCOMPARE(QuorinTest::readFile(path), before);
        QVERIFY(getXRayJournal()->exportToCSV(',', dir + QStringLiteral("/comma.csv")).good());
        // A semicolon is quoted under a comma as well: the file may be read with either.
        QCOMPARE(QuorinTest::csvLines(dir + QStringLiteral("/comma.csv")).value(0).left(22),
                 QStringLiteral("Datum,\"Name; Vorname\","));
        QVERIFY(getXRayJournal()->exportToCSV(-1, dir + QStringLiteral("/missing/journal.csv")).bad());
        // Only journal.csv and comma.csv exist: the refused and failed exports left no file
        // behind.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }
};

QUORIN_TEST_MAIN(TestXRayJournal)
#include "tst_xrayjournal.moc"
