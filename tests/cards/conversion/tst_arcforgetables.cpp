/*
 * Tests the ZArcforge import and lookup helpers against private in-memory SQLite databases and
 * temporary files. Table-definition and data text is written to files under a folder made once in
 * initTestCase. Those files are imported with importTable, and the result is then read back with
 * plain SELECTs or through Lookups. Most cases are data-driven: each `_data` slot fills rows, and
 * the matching slot reads them with QFETCH. The member `db` and the counter `dbCount` are shared
 * by all cases, and every call to freshDb replaces `db` with a newly named connection.
 */
#include "QuorinTest.h"
#include "GuardedPipe.h"

#include "ZArcforgeTables.h"

#include <QBuffer>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>

using namespace ZArcforge;

namespace {

// A five-column table: four line feeds, so a complete record holds four separators.
const QByteArray fiveColumns("CREATE TABLE SLW_ID (ID VARCHAR(20),\nA VARCHAR(20),\nB VARCHAR(20),\nC VARCHAR(20),\n"
                             "D VARCHAR(20))");
// OD table of six columns without any location column, so lookups on it cannot tell rows of the
// same file name apart.
const QByteArray odDefinition("CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\n"
                              "APPL TEXT)");
// PD table of eleven columns, keyed by XUID in the first column and holding the patient fields
// that patientFromRow reads.
const QByteArray pdDefinition("CREATE TABLE SLW_PD (XUID TEXT,\nLNAME TEXT,\nFNAME TEXT,\nTITLE TEXT,\nNAME_ADD TEXT,\n"
                              "BDATE TEXT,\nSTREET TEXT,\nZIP TEXT,\nCITY TEXT,\nPHONE1 TEXT,\nSEX TEXT)");

// Reads every row of a table as strings, in insertion order. If the query fails, for example
// because the table does not exist, next() is false at once and the list is empty.
QList<QStringList> rows(QSqlDatabase db, const QString &table)
{
    QList<QStringList> out;
    QSqlQuery q(db);
    // Ordering by rowid makes the result follow the order of the lines in the data file, so it can
    // be compared with an expected list directly.
    q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(table));
    while (q.next()) {
        QStringList r;
        for (int i = 0; i < q.record().count(); ++i)
            r << q.value(i).toString();
        out << r;
    }
    return out;
}

// Builds import callbacks that show nothing. Progress is written to `*lastValue`, and a stop is
// reported when `*stop` is true; a null pointer means no recording and never stopping.
ImportSteps quietSteps(bool *stop = nullptr, qint64 *lastValue = nullptr)
{
    ImportSteps s;
    s.showStep = [](const QString &) {};
    // The pointer is captured by value, so its target must outlive the import call. Only the
    // latest second argument is kept; importTable compares it with the data size.
    s.showProgress = [lastValue](qint64, qint64 v) {
        if (lastValue)
            *lastValue = v;
    };
    s.stopRequested = [stop] { return stop && *stop; };
    return s;
}

// Builds a record of string fields from parallel lists. values.value(i) yields an empty string
// when there are fewer values than names.
QSqlRecord recordOf(const QStringList &names, const QStringList &values)
{
    QSqlRecord r;
    for (int i = 0; i < names.size(); ++i) {
        QSqlField f(names.at(i), QMetaType(QMetaType::QString));
        f.setValue(values.value(i));
        r.append(f);
    }
    return r;
}

} // namespace

// Shared state is the current connection and the folder for written files; the helpers below
// depend on both.
class TestArcforgeTables : public QObject
{
    Q_OBJECT

    QSqlDatabase db;
    // Makes each connection name unique (tables1, tables2, …), so a new case never reuses an
    // earlier connection by name.
    int dbCount = 0;

    // A fresh in-memory database of its own for each case.
    QSqlDatabase freshDb()
    {
        // Pre-increment, so the first connection is named tables1.
        const QString name = QStringLiteral("tables%1").arg(++dbCount);
        // The member keeps the newest connection. The returned handle refers to that same
        // connection.
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QStringLiteral(":memory:"));
        db.open();
        return db;
    }

    // Set once in initTestCase; definition() and data() write their files below it.
    QString dir;
    // Writes definition text to a file in the test folder and returns its path. The default name
    // is the SLW_ID definition file name.
    QString definition(const QByteArray &text, const QString &name = QStringLiteral("SLW_ID_TABLE.TXT"))
    {
        const QString path = dir + QLatin1Char('/') + name;
        QuorinTest::writeFile(path, text);
        return path;
    }
    // Writes data text to a file in the test folder and returns its path. The default name is
    // id.txt.
    QString data(const QByteArray &text, const QString &name = QStringLiteral("id.txt"))
    {
        const QString path = dir + QLatin1Char('/') + name;
        QuorinTest::writeFile(path, text);
        return path;
    }

private slots:
    // QtTest runs initTestCase before every other slot, so `dir` is set before any helper writes a
    // file.
    void initTestCase() { dir = QuorinTest::freshDir(QStringLiteral("tables")); }

    // Ids 0 to 3 map to tab, semicolon, comma and blank. Any other id, here -1, falls back to tab.
    void separators_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QChar>("separator");
        QTest::newRow("Tabstopp") << 0 << QChar('\t');
        QTest::newRow("Semikolon") << 1 << QChar(';');
        QTest::newRow("Komma") << 2 << QChar(',');
        QTest::newRow("Leerzeichen") << 3 << QChar(' ');
        QTest::newRow("nothing checked") << -1 << QChar('\t');
    }
    void separators()
    {
        QFETCH(int, id);
        QFETCH(QChar, separator);
        QCOMPARE(separatorForId(id), separator);
    }

    // The five-column definition holds four line feeds, so a complete record has four separators.
    // The line feeds are dropped without a blank, which leaves "VARCHAR(20),A" adjacent.
    void definition()
    {
        const TableDefinition d = parseDefinition(fiveColumns);
        QCOMPARE(d.separatorCount, 4);
        QVERIFY(!d.statement.contains(QLatin1Char('\n')));
        QVERIFY(d.statement.contains(QLatin1String("VARCHAR(20),A VARCHAR(20)"))); // removed, not blanked
    }

    // One assembled record into its values, with four separators in a complete record.
    void splitRecord_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QChar>("separator");
        QTest::addColumn<QStringList>("values");

        // The values of a complete five-column record, shared by the rows that must reduce to
        // exactly these five.
        const QStringList five{"a", "b", "c", "d", "e"};
        QTest::newRow("plain") << "a\tb\tc\td\te" << QChar('\t') << five;
        QTest::newRow("trailing separator") << "a\tb\tc\td\te\t" << QChar('\t') << five;
        // A sixth field of just "0" or "?" after the fifth value is dropped as an end mark, while
        // another sixth field such as "x" is kept.
        QTest::newRow("end mark 0") << "a\tb\tc\td\te\t0" << QChar('\t') << five;
        QTest::newRow("end mark ?") << "a\tb\tc\td\te\t?" << QChar('\t') << five;
        QTest::newRow("end mark and separator") << "a\tb\tc\td\te\t0\t" << QChar('\t') << five;
        // A complete record keeps its last value, whatever it ends with.
        QTest::newRow("last value 10") << "a\tb\tc\td\t10" << QChar('\t') << QStringList{"a", "b", "c", "d", "10"};
        // Here "0" is the fifth value, after the fourth separator, so it is data and not an end
        // mark.
        QTest::newRow("last value 0") << "a\tb\tc\td\t0" << QChar('\t') << QStringList{"a", "b", "c", "d", "0"};
        QTest::newRow("last value ends in ?") << "a\tb\tc\td\tWer?" << QChar('\t')
                                              << QStringList{"a", "b", "c", "d", "Wer?"};
        // Four separators with nothing after the last still give a fifth, empty value.
        QTest::newRow("empty last value") << "a\tb\tc\td\t" << QChar('\t') << QStringList{"a", "b", "c", "d", ""};
        QTest::newRow("empty last value, trailing separator")
            << "a\tb\tc\td\t\t" << QChar('\t') << QStringList{"a", "b", "c", "d", ""};
        QTest::newRow("apostrophe kept") << "1\tO'Brien\tc\td\te" << QChar('\t')
                                         << QStringList{"1", "O'Brien", "c", "d", "e"};
        // The extra value stays in the result; the "too many values" import case later relies on
        // this to get a failing insert.
        QTest::newRow("extra field kept") << "a\tb\tc\td\te\tx" << QChar('\t')
                                          << QStringList{"a", "b", "c", "d", "e", "x"};
        // With semicolon as separator, a tab is an ordinary character inside a value.
        QTest::newRow("semicolon, tabs in values") << "a\t1;b;c;d;e" << QChar(';')
                                                   << QStringList{"a\t1", "b", "c", "d", "e"};
        QTest::newRow("empty values kept") << "a;;;;e" << QChar(';') << QStringList{"a", "", "", "", "e"};
    }
    void splitRecord()
    {
        QFETCH(QString, record);
        QFETCH(QChar, separator);
        QFETCH(QStringList, values);
        // The 4 is the number of separators in a complete record of the five-column table.
        QCOMPARE(ZArcforge::splitRecord(record, separator, 4), values);
    }

    // Lines into records: joined until complete, blank lines skipped,
    // Latin-1 and CR LF as the export writes them.
    void recordReader_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<QStringList>>("records");
        QTest::addColumn<QString>("noSeparatorLine"); // the reader stops there; empty: reads to the end

        QTest::newRow("two lines") << QByteArray("1\tb\tc\td\te\n2\tb\tc\td\te\n")
                                   << QList<QStringList>{{"1", "b", "c", "d", "e"}, {"2", "b", "c", "d", "e"}} << "";
        QTest::newRow("CR LF, no last line feed")
            << QByteArray("1\tb\tc\td\te\r\n2\tb\tc\td\te")
            << QList<QStringList>{{"1", "b", "c", "d", "e"}, {"2", "b", "c", "d", "e"}} << "";
        // The line "1\tb" has only one separator, so the next line is appended without its line
        // break. The leading tab of that line then separates "b" from "c".
        QTest::newRow("broken over two lines")
            << QByteArray("1\tb\n\tc\td\te\n2\tb\tc\td\te\n")
            << QList<QStringList>{{"1", "b", "c", "d", "e"}, {"2", "b", "c", "d", "e"}} << "";
        // Empty lines, including a bare CR LF, are skipped and give no record.
        QTest::newRow("empty lines") << QByteArray("\n1\tb\tc\td\te\n\n\r\n2\tb\tc\td\te\n\n\n")
                                     << QList<QStringList>{{"1", "b", "c", "d", "e"}, {"2", "b", "c", "d", "e"}} << "";
        // Only an empty line is no record: separators alone are a record
        // of empty values, or the first line of one.
        QTest::newRow("record of empty values")
            << QByteArray("1\tb\tc\td\te\n\t\t\t\t\n2\tb\tc\td\te\n")
            << QList<QStringList>{{"1", "b", "c", "d", "e"}, {"", "", "", "", ""}, {"2", "b", "c", "d", "e"}} << "";
        // The line "\t" has one separator and is joined with "\tc\td\te", giving "\t\tc\td\te",
        // whose first two values are empty.
        QTest::newRow("first line one tab") << QByteArray("\t\n\tc\td\te\n2\tb\tc\td\te\n")
                                            << QList<QStringList>{{"", "", "c", "d", "e"}, {"2", "b", "c", "d", "e"}}
                                            << "";
        // Blanks alone are neither empty nor separated, so reading stops with NoSeparator at that
        // line, and only the first record is returned.
        QTest::newRow("line of blanks") << QByteArray("1\tb\tc\td\te\n  \n2\tb\tc\td\te\n")
                                        << QList<QStringList>{{"1", "b", "c", "d", "e"}} << "  ";
        // The data bytes are Latin-1, and the reader must decode them as such to get the accented
        // characters.
        QTest::newRow("Latin-1") << QByteArray("1\tM\xfcller\tJos\xe9\td\te\n")
                                 << QList<QStringList>{{"1", QString::fromUtf8("Müller"), QString::fromUtf8("José"), "d", "e"}}
                                 << "";
        QTest::newRow("line without separator")
            << QByteArray("1\tb\tc\td\te\nkaputt\n2\tb\tc\td\te\n") << QList<QStringList>{{"1", "b", "c", "d", "e"}}
            << "kaputt";
        // At the end of input, an incomplete record is still returned as a record with only the
        // values it has.
        QTest::newRow("last record incomplete") << QByteArray("1\tb\tc\td\te\n2\tb\n")
                                                << QList<QStringList>{{"1", "b", "c", "d", "e"}, {"2", "b"}} << "";
    }
    void recordReader()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<QStringList>, records);
        QFETCH(QString, noSeparatorLine);

        QBuffer buf(&text);
        buf.open(QIODevice::ReadOnly);
        // Tab separator with four separators per complete record, matching the five-column table.
        RecordReader reader(&buf, QLatin1Char('\t'), 4);
        QList<QStringList> got;
        RecordReader::Result r;
        // The loop stops at the first result that is not Record, and `r` keeps that final result
        // for the checks below.
        while ((r = reader.next()) == RecordReader::Record)
            got << reader.values();
        QCOMPARE(got, records);
        if (noSeparatorLine.isEmpty()) {
            QCOMPARE(r, RecordReader::End);
            // Reaching End means every byte was consumed, including CRs and trailing empty lines.
            QCOMPARE(reader.bytesRead(), qint64(text.size()));
        } else {
            QCOMPARE(r, RecordReader::NoSeparator);
            QCOMPARE(reader.line(), noSeparatorLine);
        }
    }

    void importTable()
    {
        QSqlDatabase db = freshDb();
        // The second record carries a quote and SQL text inside a value, and the data ends with an
        // empty line that must be skipped.
        const QByteArray text("1\tO'Brien\tc\td\te\n2\tx'); DROP TABLE SLW_ID; --\tc\td\t10\n\n");
        qint64 progress = -1;
        const KMCondition c = ZArcforge::importTable(db, QStringLiteral("SLW_ID"), definition(fiveColumns), data(text),
                                                     QLatin1Char('\t'), quietSteps(nullptr, &progress));
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        // Both rows come back exactly as written, quote and SQL text included, and the table is
        // still there to be read.
        QCOMPARE(rows(db, QStringLiteral("SLW_ID")),
                 (QList<QStringList>{{"1", "O'Brien", "c", "d", "e"}, {"2", "x'); DROP TABLE SLW_ID; --", "c", "d", "10"}}));
        // The last progress value equals the data file size in bytes, so progress is reported in
        // bytes read.
        QCOMPARE(progress, qint64(text.size()));
    }

    // Each failure names what the technician must look at, and ends the import.
    void importFailures_data()
    {
        QTest::addColumn<QByteArray>("definition"); // "-": no definition file, "|": a pipe
        QTest::addColumn<QByteArray>("text");       // "-": no data file, "|": a pipe
        QTest::addColumn<QChar>("separator");
        QTest::addColumn<QString>("message");       // %D definition path, %F data path
        QTest::addColumn<QString>("detailPart");
        // -1 means the table may not exist, so its rows are not counted; otherwise this is the
        // number of rows left after the failure.
        QTest::addColumn<int>("rowsKept");

        QTest::newRow("no definition file") << QByteArray("-") << QByteArray("1\tb\tc\td\te\n") << QChar('\t')
                                            << "Datei konnte nicht geöffnet werden: %D" << "" << -1;
        // The definition produces invalid SQL, and the details carry SQLite's syntax error text.
        QTest::newRow("bad statement") << QByteArray("CREATE TABLE SLW_ID (ID,\nA,,\nB)") << QByteArray("1\tb\n")
                                       << QChar('\t') << "Fehler bei Erstellung der Tabelle SLW_ID" << "syntax" << -1;
        // A statement other than CREATE TABLE for the named table is rejected before it is run.
        // The final check in importFailures, that no attached.db exists, shows it never executed.
        QTest::newRow("not a CREATE TABLE") << QByteArray("ATTACH DATABASE 'attached.db' AS other") << QByteArray("1\n")
                                            << QChar('\t') << "Fehler bei Erstellung der Tabelle SLW_ID"
                                            << "CREATE TABLE SLW_ID" << -1;
        // Even a valid CREATE TABLE is rejected when it names a different table than the one being
        // imported.
        QTest::newRow("creates another table") << QByteArray("CREATE TABLE OTHER (A)") << QByteArray("1\n")
                                               << QChar('\t') << "Fehler bei Erstellung der Tabelle SLW_ID"
                                               << "CREATE TABLE SLW_ID" << -1;
        // The table is already created when the data file is found missing, so it exists with zero
        // rows.
        QTest::newRow("no data file") << fiveColumns << QByteArray("-") << QChar('\t')
                                      << "Datei konnte nicht geöffnet werden: %F" << "" << 0;
        // A pipe would hold the run in its open: it is named, not opened ("|").
        QTest::newRow("definition file is a pipe") << QByteArray("|") << QByteArray("1\tb\tc\td\te\n") << QChar('\t')
                                                   << "Datei konnte nicht geöffnet werden: %D"
                                                   << "ist eine benannte Pipe (FIFO)" << -1;
        QTest::newRow("data file is a pipe") << fiveColumns << QByteArray("|") << QChar('\t')
                                             << "Datei konnte nicht geöffnet werden: %F"
                                             << "ist eine benannte Pipe (FIFO)" << 0;
        // The first line has no semicolon, so the reader reports NoSeparator; the details hold
        // that line as read, without its line feed.
        QTest::newRow("wrong separator") << fiveColumns << QByteArray("1\tb\tc\td\te\n") << QChar(';')
                                         << "Trennzeichen wurde in der Datenbank %F nicht gefunden.\n\nBitte "
                                            "überprüfen Sie die Einstellungen."
                                         << "1\tb\tc\td\te" << 0;
        // The first record is inserted, the second has six values for five columns and fails. The
        // message shows the failing INSERT, and the first row stays in the table.
        QTest::newRow("too many values") << fiveColumns << QByteArray("1\tb\tc\td\te\n2\tb\tc\td\te\tf\n")
                                         << QChar('\t')
                                         << "Fehler bei Ausführung des Kommandos:\n\nINSERT INTO SLW_ID VALUES ('2', "
                                            "'b', 'c', 'd', 'e', 'f')"
                                         << "5 columns but 6 values" << 1;
    }
    void importFailures()
    {
        QFETCH(QByteArray, definition);
        QFETCH(QByteArray, text);
        QFETCH(QChar, separator);
        QFETCH(QString, message);
        QFETCH(QString, detailPart);
        QFETCH(int, rowsKept);

        QSqlDatabase db = freshDb();
        const QString pipePath = dir + QStringLiteral("/pipe.txt");
        // "-" picks a path that is never written, "|" picks the shared pipe path, and any other
        // text is written to a real definition file.
        const QString defPath = definition == "-" ? dir + QStringLiteral("/missing_TABLE.TXT")
            : definition == "|"                   ? pipePath
                                                  : this->definition(definition);
        const QString dataPath = text == "-" ? dir + QStringLiteral("/missing.txt") : text == "|" ? pipePath : data(text);
        std::unique_ptr<QuorinTest::GuardedPipe> pipe;
        // The pipe is made only when a case names one, and it must exist before import, or the
        // case would only test a missing file.
        if (definition == "|" || text == "|") {
            pipe = std::make_unique<QuorinTest::GuardedPipe>(pipePath);
            QVERIFY(pipe->made());
        }
        const KMCondition c =
            ZArcforge::importTable(db, QStringLiteral("SLW_ID"), defPath, dataPath, separator, quietSteps());
        // The guarded pipe records whether anything opened it; it must stay unopened, because
        // opening a pipe could block the run.
        if (pipe)
            QVERIFY(!pipe->opened());
        QCOMPARE(c.status(), KMStatus(KMCondition::StatusOwnError));
        // The expected text carries placeholders because the real paths are only known at run
        // time.
        message.replace(QLatin1String("%D"), defPath).replace(QLatin1String("%F"), dataPath);
        QCOMPARE(c.text(), message);
        QVERIFY2(c.details().contains(detailPart), qPrintable(c.details()));
        if (rowsKept >= 0)
            QCOMPARE(rows(db, QStringLiteral("SLW_ID")).size(), rowsKept);
        // Relative path, so this checks the working directory, where the ATTACH case would have
        // created its file.
        QVERIFY(!QFile::exists(QStringLiteral("attached.db")));
    }

    // A stop click between records ends the import with the stop status;
    // what was inserted stays.
    void stopBetweenRecords()
    {
        QSqlDatabase db = freshDb();
        bool stop = false;
        // quietSteps is only used for its silent step and progress callbacks; its stop callback is
        // replaced on the next line, so `stop` is never read.
        ImportSteps s = quietSteps(&stop);
        int records = 0;
        // Reports a stop on the second query of the callback. The expected two rows of three show
        // how the stop checks and the inserted records line up.
        s.stopRequested = [&] { return ++records == 2; };
        const KMCondition c = ZArcforge::importTable(db, QStringLiteral("SLW_ID"), definition(fiveColumns),
                                                     data("1\tb\tc\td\te\n2\tb\tc\td\te\n3\tb\tc\td\te\n"),
                                                     QLatin1Char('\t'), s);
        // A stop is not an error: it has the stop status and no message text.
        QCOMPARE(c.status(), StopStatus);
        QCOMPARE(c.text(), QString());
        QCOMPARE(rows(db, QStringLiteral("SLW_ID")).size(), 2);
    }

    // Names and ids are taken as they stand, bound as values; the look-up
    // columns must exist.
    void lookups()
    {
        QSqlDatabase db = freshDb();
        // The two OD rows differ only in the case of the file name.
        QVERIFY(ZArcforge::importTable(db, QStringLiteral("SLW_OD"), definition(odDefinition, "SLW_OD_TABLE.TXT"),
                                       data("scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\n"
                                            "Scan.tif\tP3\tS3\t2019-04-05\t10:11:12\tHand\n",
                                            "od.txt"),
                                       QLatin1Char('\t'), quietSteps())
                    .good());
        QVERIFY(ZArcforge::importTable(db, QStringLiteral("SLW_PD"), definition(pdDefinition, "SLW_PD_TABLE.TXT"),
                                       data("P1\tMuster\tMax\tDr.\tjun.\t1970-01-02\tWeg 1\t12345\tOrt\t0123\tm\n"
                                            "P1\tZweiter\tEintrag\t\t\t\t\t\t\t\tm\n",
                                            "pd.txt"),
                                       QLatin1Char('\t'), quietSteps())
                    .good());
        Lookups l(db);
        QVERIFY(l.prepare().good());
        // The OD definition here has no location column, so none is reported.
        QVERIFY(l.locationColumns().isEmpty());
        QSqlRecord row;
        // Looking up "Scan.tif" yields the P3 row, not the P1 "scan.tif" row and not a
        // several-patients result, so the names are told apart by case.
        QCOMPARE(l.findFile(QStringLiteral("Scan.tif"), QStringLiteral("Scan.tif"), row), Lookups::FileFound);
        QCOMPARE(row.value(QStringLiteral("OWNER")).toString(), QStringLiteral("P3"));
        // The quoted text is taken as a literal file name that matches no row, not as part of the
        // query.
        QCOMPARE(l.findFile(QStringLiteral("scan.tif' OR '1'='1"), QStringLiteral("x.tif"), row), Lookups::FileNotFound);
        // PD holds two rows for P1, and the first imported row is the one returned.
        QVERIFY(l.findPatient(QStringLiteral("P1"), row));
        QCOMPARE(row.value(QStringLiteral("LNAME")).toString(), QStringLiteral("Muster"));
        QVERIFY(!l.findPatient(QStringLiteral("P2"), row));

        // A second database whose OD table lacks the FILE column. freshDb also replaces the member
        // connection here.
        QSqlDatabase other = freshDb();
        QSqlQuery(other).exec(QStringLiteral("CREATE TABLE SLW_OD (NAME TEXT)"));
        QSqlQuery(other).exec(QStringLiteral("CREATE TABLE SLW_PD (XUID TEXT)"));
        // prepare fails on the missing look-up column, and its details name the FILE column.
        const KMCondition c = Lookups(other).prepare();
        QCOMPARE(c.text(), QStringLiteral("Fehler bei Erstellung der Tabelle SLW_OD"));
        QVERIFY(c.details().contains(QLatin1String("FILE")));
    }

    // A location value of an OD row against the source's path below the
    // source folder, as the exporting Windows system wrote it.
    void locationFits_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("fits");

        QTest::newRow("CD label") << "CD1" << "cd1/scan.tif" << "scan.tif" << true;
        QTest::newRow("other CD label") << "CD2" << "cd1/scan.tif" << "scan.tif" << false;
        QTest::newRow("CD folder with a folder below") << "CD1" << "cd1/bilder/scan.tif" << "scan.tif" << true;
        QTest::newRow("CD folder below the source folder") << "CD1" << "export/cd1/scan.tif" << "scan.tif" << true;
        // A source directly in the source folder has no folder at all that could match the CD
        // label.
        QTest::newRow("source directly in the source folder") << "CD1" << "scan.tif" << "scan.tif" << false;
        QTest::newRow("backslashes, case and the file name") << "Cd1\\SCAN.TIF" << "CD1/scan.tif" << "scan.tif" << true;
        // The drive and the folders above the CD folder are not needed in the relative path; the
        // CD folder and the file name still fit.
        QTest::newRow("drive and deeper root") << "D:\\Export\\CD1\\scan.tif" << "cd1/scan.tif" << "scan.tif" << true;
        QTest::newRow("drive, whole path") << "d:\\export\\cd1\\" << "Export/CD1/scan.tif" << "scan.tif" << true;
        // When the relative path has a folder above the CD folder, that folder must match the
        // value's folder above the CD.
        QTest::newRow("other folder above the CD") << "D:\\Export\\CD1\\scan.tif" << "other/cd1/scan.tif"
                                                   << "scan.tif" << false;
        // The value's folders are compared as a whole, so a matching last folder under another CD
        // does not fit.
        QTest::newRow("same last folder, other CD") << "cd1\\bilder" << "cd2/bilder/scan.tif" << "scan.tif" << false;
        QTest::newRow("network path") << "\\\\server\\share\\cd2\\scan.tif" << "cd2/scan.tif" << "scan.tif" << true;
        // The file name part of the value may name the archive rather than the source file, and
        // the folder still decides.
        QTest::newRow("the archive's own name") << "cd1\\scan.zip" << "cd1/scan.zip" << "scan.tif" << true;
        QTest::newRow("blanks around the folder") << " cd1 \\ " << "cd1/scan.tif" << "scan.tif" << true;
        // Nothing of a folder: the value tells no rows apart.
        QTest::newRow("empty") << "" << "cd1/scan.tif" << "scan.tif" << true;
        // A bare file name, like an empty value, holds no folder, so it fits every path.
        QTest::newRow("only the file name") << "scan.tif" << "cd1/scan.tif" << "scan.tif" << true;
        QTest::newRow("only a drive") << "E:\\" << "cd1/scan.tif" << "scan.tif" << true;
    }
    void locationFits()
    {
        QFETCH(QString, value);
        QFETCH(QString, relativePath);
        QFETCH(QString, fileName);
        QFETCH(bool, fits);
        QCOMPARE(ZArcforge::locationFits(value, relativePath, fileName), fits);
    }

    // The OD row of a file: one name may stand in several rows (one per CD);
    // the row's location tells them apart, and rows that still name more
    // than one patient give none.
    void fileLookup_data()
    {
        QTest::addColumn<QByteArray>("definition");
        QTest::addColumn<QByteArray>("od");
        QTest::addColumn<QString>("relativePath"); // of the source, whose name is the last part
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("expected");     // owner and series of the row found, or the details
        // Lookups results are stored as ints so that a single column can hold all three outcomes.
        const int found = Lookups::FileFound, notFound = Lookups::FileNotFound,
                  several = Lookups::FileOfSeveralPatients;

        const QByteArray withPath("CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\n"
                                  "DTIME TEXT,\nAPPL TEXT,\nPATH TEXT)");
        const QByteArray withCd("CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\n"
                                "DTIME TEXT,\nAPPL TEXT,\nPATH TEXT,\nVolume TEXT)");
        // The same file name on two CDs for two patients, each row carrying its CD folder in PATH.
        const QByteArray cds("scan.tif\tP1\tS1\t\t\t\tcd1\\scan.tif\n"
                             "scan.tif\tP2\tS2\t\t\t\tcd2\\scan.tif\n");

        QTest::newRow("unique name") << odDefinition << QByteArray("scan.tif\tP1\tS1\t\t\t\nknee.jpg\tP2\tS2\t\t\t\n")
                                     << "scan.tif" << found << "P1 S1";
        // A name that stands in only one row is found even though its location names another CD.
        QTest::newRow("unique name, other location") << withPath << QByteArray("scan.tif\tP1\tS1\t\t\t\tcd2\n")
                                                     << "cd1/scan.tif" << found << "P1 S1";
        QTest::newRow("name not in the table") << odDefinition << QByteArray("scan.tif\tP1\tS1\t\t\t\n")
                                               << "knee.jpg" << notFound << "";
        QTest::newRow("told apart by path, first CD") << withPath << cds << "CD1/scan.tif" << found << "P1 S1";
        QTest::newRow("told apart by path, second CD") << withPath << cds << "export/cd2/scan.tif" << found << "P2 S2";
        QTest::newRow("told apart by Windows path")
            << withPath
            << QByteArray("scan.tif\tP1\tS1\t\t\t\tD:\\EXPORT\\CD1\\SCAN.TIF\n"
                          "scan.tif\tP2\tS2\t\t\t\tD:\\EXPORT\\CD2\\SCAN.TIF\n")
            << "cd2/scan.tif" << found << "P2 S2";
        // PATH is the same in both rows, so only the Volume column can tell them apart.
        QTest::newRow("told apart by CD, same path on each")
            << withCd
            << QByteArray("scan.tif\tP1\tS1\t\t\t\t\\BILDER\\\tCD1\n"
                          "scan.tif\tP2\tS2\t\t\t\t\\BILDER\\\tCD2\n")
            << "cd2/bilder/scan.tif" << found << "P2 S2";
        // With no location column but only one patient, the first row is returned rather than a
        // several-patients result.
        QTest::newRow("same patient twice") << odDefinition << QByteArray("scan.tif\tP1\tS1\t\t\t\nscan.tif\tP1\tS2\t\t\t\n")
                                            << "cd2/scan.tif" << found << "P1 S1";
        QTest::newRow("same patient twice, told apart")
            << withPath << QByteArray("scan.tif\tP1\tS1\t\t\t\tcd1\nscan.tif\tP1\tS2\t\t\t\tcd2\n") << "cd2/scan.tif"
            << found << "P1 S2";
        // No row's location fits, but all rows name one patient, so the first row is still
        // returned.
        QTest::newRow("same patient, no row fits")
            << withPath << QByteArray("scan.tif\tP1\tS1\t\t\t\tcd1\nscan.tif\tP1\tS2\t\t\t\tcd2\n") << "cd3/scan.tif"
            << found << "P1 S1";
        // Two patients and no location column to choose between them, so the result is several,
        // with the patient ids listed in the details.
        QTest::newRow("two patients, no location column")
            << odDefinition << QByteArray("scan.tif\tP1\tS1\t\t\t\nscan.tif\tP2\tS2\t\t\t\n") << "cd1/scan.tif"
            << several << "Patienten-IDs: P1, P2";
        // "CD1\\" fits the same folder as "cd1" despite case and the trailing backslash, so both
        // patients remain.
        QTest::newRow("two patients, same location")
            << withPath << QByteArray("scan.tif\tP1\tS1\t\t\t\tcd1\nscan.tif\tP2\tS2\t\t\t\tCD1\\\n") << "cd1/scan.tif"
            << several << "Patienten-IDs: P1, P2";
        // Empty locations fit every path, so both rows remain and name two patients.
        QTest::newRow("two patients, locations empty")
            << withPath << QByteArray("scan.tif\tP1\tS1\t\t\t\t\nscan.tif\tP2\tS2\t\t\t\t\n") << "cd1/scan.tif"
            << several << "Patienten-IDs: P1, P2";
        QTest::newRow("two patients, no row fits") << withPath << cds << "cd3/scan.tif" << several
                                                   << "Patienten-IDs: P1, P2";
        QTest::newRow("two patients, source in the source folder") << withPath << cds << "scan.tif" << several
                                                                   << "Patienten-IDs: P1, P2";
        // Only the two cd1 rows fit, and the details list only those patients, P1 and P3, leaving
        // P2 out.
        QTest::newRow("two patients among the fitting rows")
            << withPath
            << QByteArray("scan.tif\tP1\tS1\t\t\t\tcd1\nscan.tif\tP2\tS2\t\t\t\tcd2\nscan.tif\tP3\tS3\t\t\t\tcd1\n")
            << "cd1/scan.tif" << several << "Patienten-IDs: P1, P3";
    }
    void fileLookup()
    {
        QFETCH(QByteArray, definition);
        QFETCH(QByteArray, od);
        QFETCH(QString, relativePath);
        QFETCH(int, result);
        QFETCH(QString, expected);

        QSqlDatabase db = freshDb();
        // `this->` is needed because the fetched local `definition` hides the member function of
        // the same name.
        KMCondition c = ZArcforge::importTable(db, QStringLiteral("SLW_OD"), this->definition(definition, "SLW_OD_TABLE.TXT"),
                                               data(od, "od.txt"), QLatin1Char('\t'), quietSteps());
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        // Gives prepare an SLW_PD table to find, as in the lookups case, since this case imports
        // only OD.
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE SLW_PD (XUID TEXT)")));
        Lookups l(db);
        QVERIFY(l.prepare().good());
        QSqlRecord row;
        QString details;
        // The file name passed is the last part of the relative path, as the `relativePath` column
        // describes.
        QCOMPARE(int(l.findFile(QFileInfo(relativePath).fileName(), relativePath, row, &details)), result);
        // On a find, owner and series take the place of the details, so one expected string checks
        // either outcome.
        if (result == Lookups::FileFound)
            details = row.value(QStringLiteral("OWNER")).toString() + QLatin1Char(' ')
                + row.value(QStringLiteral("SERIES")).toString();
        QCOMPARE(details, expected);
    }

    // Each run's database starts empty.
    void runDatabaseStartsEmpty()
    {
        {
            // The inner scope releases the first handle before the second run database is opened.
            QSqlDatabase first = openRunDatabase();
            QVERIFY(QSqlQuery(first).exec(QStringLiteral("CREATE TABLE SLW_ID (A)")));
        }
        QSqlDatabase second = openRunDatabase();
        QVERIFY(second.isOpen());
        QCOMPARE(second.connectionName(), QString::fromLatin1(QSqlDatabase::defaultConnection));
        QCOMPARE(second.databaseName(), QStringLiteral(":memory:"));
        // The table made through the first handle is gone, so each open starts with an empty
        // in-memory database on the default connection.
        QVERIFY(second.tables().isEmpty());
    }

    void patientFromRow_data()
    {
        QTest::addColumn<QStringList>("pd"); // LNAME FNAME TITLE NAME_ADD BDATE STREET ZIP CITY PHONE1 SEX
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDate>("birth");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("sex");

        // The name takes the form LNAME^FNAME^^TITLE^NAME_ADD with an empty middle part, the
        // address is "STREET, ZIP CITY", and lower-case "m" becomes M.
        QTest::newRow("complete") << QStringList{"Muster", "Max", "Dr.", "jun.", "1970-01-02", "Weg 1", "12345", "Ort", "0123", "m"}
                                  << "Muster^Max^^Dr.^jun." << QDate(1970, 1, 2) << "Weg 1, 12345 Ort" << "M";
        QTest::newRow("w is female") << QStringList{"A", "B", "", "", "", "", "", "", "", "w"} << "A^B" << QDate()
                                     << "" << "F";
        // Only lower-case "m" and "w" are recognised; any other sex value, upper-case "M"
        // included, becomes O.
        QTest::newRow("upper-case M is other") << QStringList{"A", "B", "", "", "", "", "", "", "", "M"} << "A^B"
                                               << QDate() << "" << "O";
        // The birth date does not match yyyy-MM-dd and stays invalid. Empty trailing name parts
        // are dropped, leaving "A", and the empty street and ZIP still leave their comma and
        // blanks in the address.
        QTest::newRow("only the city") << QStringList{"A", "", "", "", "02.01.1970", "", "", "Ort", "", ""} << "A"
                                       << QDate() << ",  Ort" << "O";
    }
    void patientFromRow()
    {
        QFETCH(QStringList, pd);
        QFETCH(QString, name);
        QFETCH(QDate, birth);
        QFETCH(QString, address);
        QFETCH(QString, sex);
        const QSqlRecord r = recordOf({"LNAME", "FNAME", "TITLE", "NAME_ADD", "BDATE", "STREET", "ZIP", "CITY", "PHONE1", "SEX"},
                                      pd);
        // The third argument is the format for parsing BDATE.
        const KMPatientInfo p = ZArcforge::patientFromRow(QStringLiteral("ID7"), r, QStringLiteral("yyyy-MM-dd"));
        QCOMPARE(p.patientId(), QStringLiteral("ID7"));
        QCOMPARE(p.name.tagString(), name);
        QCOMPARE(p.birthDateTime.date(), birth);
        QCOMPARE(p.address, address);
        // The phone is PHONE1 taken as it stands.
        QCOMPARE(p.phone, pd.at(8));
        QCOMPARE(p.sex, sex);
    }

    void studyDateTime()
    {
        const QSqlRecord od = recordOf({"DDATE", "DTIME"}, {"03.04.2019", "10:11"});
        QCOMPARE(ZArcforge::studyDateTime(od, QStringLiteral("dd.MM.yyyy"), QStringLiteral("hh:mm")),
                 QDateTime(QDate(2019, 4, 3), QTime(10, 11)));
        // With a date format that does not match DDATE, the result is invalid rather than a
        // partial date.
        QVERIFY(!ZArcforge::studyDateTime(od, QStringLiteral("yyyy-MM-dd"), QStringLiteral("hh:mm")).isValid());
    }

    // One study and series per patient and series value, for the run.
    void uidCache()
    {
        UidCache cache;
        int made = 0;
        auto make = [&made] { return QStringLiteral("1.2.3.%1").arg(++made); };
        // "12"+"34" and "123"+"4" would concatenate to the same text, yet they get different uids,
        // so both parts form the key separately.
        const QString a = cache.uid(QStringLiteral("12"), QStringLiteral("34"), make);
        const QString b = cache.uid(QStringLiteral("123"), QStringLiteral("4"), make);
        QVERIFY(a != b);
        // A repeated key returns the cached uid without calling `make`; the next new key gets the
        // third uid made.
        QCOMPARE(cache.uid(QStringLiteral("12"), QStringLiteral("34"), make), a);
        QCOMPARE(cache.uid(QStringLiteral("99"), QStringLiteral("34"), make), QStringLiteral("1.2.3.3"));
        cache.clear();
        // After clear the same key is new again, so `make` runs a fourth time.
        QCOMPARE(cache.uid(QStringLiteral("12"), QStringLiteral("34"), make), QStringLiteral("1.2.3.4"));
    }
};

QUORIN_TEST_MAIN(TestArcforgeTables)
#include "tst_arcforgetables.moc"
