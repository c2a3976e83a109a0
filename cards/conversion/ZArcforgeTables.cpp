/*
 * Loads the export's tables into an in-memory SQLite database and answers the card's look-ups in
 * it. openRunDatabase gives the connection; importTable runs a table's definition file as its
 * CREATE TABLE, then feeds each record that RecordReader assembles and splitRecord cuts into a
 * prepared INSERT. Lookups::prepare must run after the imports and before findFile and
 * findPatient, which otherwise find nothing. findFile narrows rows by locationFits. patientFromRow
 * and studyDateTime turn found rows into DICOM values, and UidCache hands out one UID per patient
 * and series for the whole run.
 */
#include "ZArcforgeTables.h"

#include "KMFileUtils.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRegularExpression>
#include <QSqlError>
#include <QVariant>

namespace ZArcforge {

QChar separatorForId(int id)
{
    switch (id) {
    case 1:
        return QLatin1Char(';');
    case 2:
        return QLatin1Char(',');
    case 3:
        return QLatin1Char(' ');
    default:
        return QLatin1Char('\t');
    }
}

TableDefinition parseDefinition(const QByteArray &text)
{
    TableDefinition d;
    d.statement = QString::fromLatin1(text);
    // A trailing line feed counts too. Carriage returns are neither counted nor removed, so a CR
    // LF definition keeps its CRs as whitespace in the statement.
    d.separatorCount = int(d.statement.count(QLatin1Char('\n')));
    d.statement.remove(QLatin1Char('\n'));
    return d;
}

// Traced with ';' and a count of 2: "a;b;c;" has 3 separators and ends in one, so it is chopped to
// "a;b;c". "a;b;c;0" loses its tail "0", and "a;b;c;?;" loses both the ';' and the "?". "a;b;" has
// only 2 separators and stays, giving a, b and an empty value.
QStringList splitRecord(QString record, QChar separator, int separatorCount)
{
    // Only what lies beyond a complete record is an end mark: a complete
    // record may end in an empty value or in a value ending with 0.
    if (record.count(separator) > separatorCount && record.endsWith(separator))
        record.chop(1);
    if (record.count(separator) > separatorCount) {
        const int last = record.lastIndexOf(separator);
        const QStringView tail = QStringView(record).mid(last + 1);
        if (tail == QLatin1String("?") || tail == QLatin1String("0"))
            record.truncate(last);
    }
    // Empty parts are kept so each value stays in its column. A record with still more separators
    // yields more values than the table has columns.
    return record.split(separator, Qt::KeepEmptyParts);
}

RecordReader::RecordReader(QIODevice *in, QChar separator, int separatorCount)
    : m_in(in), m_separator(separator), m_separatorCount(separatorCount)
{
}

bool RecordReader::readLine(QString &line)
{
    // Checking atEnd first tells the end of the file apart from an empty line, which readLine
    // returns as an empty string.
    if (m_in->atEnd())
        return false;
    QByteArray raw = m_in->readLine();
    // Raw bytes, line ends included, so the sum reaches the file size and can serve as the
    // progress value.
    m_bytesRead += raw.size();
    // Only a line ending in LF loses its CR. A last line without a line feed keeps everything.
    if (raw.endsWith('\n')) {
        raw.chop(1);
        if (raw.endsWith('\r'))
            raw.chop(1);
    }
    line = QString::fromLatin1(raw);
    return true;
}

RecordReader::Result RecordReader::next()
{
    m_values.clear();
    QString record;
    // An empty line (e.g. at the end of the file) is no record; blanks or
    // separators alone are: a record of empty values, or its first line.
    do {
        // Only truly empty lines are skipped. A line of blanks is not empty and comes back as a
        // record.
        if (!readLine(record))
            return End;
    } while (record.isEmpty());
    m_line = record;
    // Only the first line is tested. Continuation lines may lack the separator.
    if (!record.contains(m_separator))
        return NoSeparator;
    QString more;
    // Lines are joined with nothing between them. With a count of 3, "a;b;c" followed by "x;y"
    // gives "a;b;cx;y", so the value that was broken across lines reads "cx". At the end of input
    // the loop stops and an incomplete record is split as it is.
    while (record.count(m_separator) < m_separatorCount && readLine(more))
        record += more;
    m_values = splitRecord(record, m_separator, m_separatorCount);
    return Record;
}

namespace {

KMCondition fail(const QString &text, const QString &details = QString())
{
    return KMCondition(KMCondition::StatusOwnError, text, details);
}

// The definitions are looked up by name in the working folder: a pipe there
// would hold the run in its open, so only a regular file is opened.
KMCondition openForReading(QFile &file)
{
    const QString failed = QStringLiteral("Datei konnte nicht geöffnet werden: ") + file.fileName();
    // A name that does not exist skips the check and reaches the open failure below.
    const KMCondition regular = QFileInfo::exists(file.fileName()) ? checkRegularFile(file.fileName()) : KMCondition();
    if (regular.bad())
        return fail(failed, regular.text());
    if (!file.open(QIODevice::ReadOnly))
        return fail(failed);
    return KMCondition();
}

// The statement as the technician reads it in the message.
QString insertText(const QString &table, const QStringList &values)
{
    QStringList quoted;
    // v is a copy, so doubling the quotes leaves values untouched: O'Neil is shown as 'O''Neil'.
    // The text is only shown in the message and never executed.
    for (QString v : values)
        quoted << QLatin1Char('\'') + v.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
    return QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(table, quoted.join(QStringLiteral(", ")));
}

// The definition must create the table it is for and nothing else: it is
// run as it stands.
bool createsTable(const QString &statement, const QString &table)
{
    // The pattern is anchored at the start and allows the name bare or in "", `` or []. It must be
    // followed by "(", so "CREATE TABLE SLW_OD_X (" does not match table SLW_OD. The name is
    // escaped, so its characters match literally.
    const QRegularExpression re(
        QStringLiteral("^\\s*CREATE\\s+TABLE\\s+(IF\\s+NOT\\s+EXISTS\\s+)?[\"`\\[]?%1[\"`\\]]?\\s*\\(")
            .arg(QRegularExpression::escape(table)),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(statement).hasMatch();
}

} // namespace

KMCondition importTable(QSqlDatabase db, const QString &table, const QString &definitionFile,
                        const QString &dataFile, QChar separator, const ImportSteps &steps)
{
    steps.showStep(QStringLiteral("Importiere Datenbank: ") + dataFile);

    QFile defFile(definitionFile);
    KMCondition opened = openForReading(defFile);
    if (opened.bad())
        return opened;
    const TableDefinition def = parseDefinition(defFile.readAll());
    defFile.close();
    if (!createsTable(def.statement, table))
        return fail(QStringLiteral("Fehler bei Erstellung der Tabelle ") + table,
                    QStringLiteral("%1 enthält keine Anweisung CREATE TABLE %2.").arg(definitionFile, table));
    QSqlQuery create(db);
    // The message joins the connection's error and, if set, the query's error on a new line.
    if (!create.exec(def.statement))
        return fail(QStringLiteral("Fehler bei Erstellung der Tabelle ") + table, db.lastError().text()
                        + (create.lastError().isValid() ? QLatin1Char('\n') + create.lastError().text() : QString()));

    QFile data(dataFile);
    opened = openForReading(data);
    if (opened.bad())
        return opened;
    const qint64 size = data.size();
    steps.showProgress(size, 0);

    // One prepared statement per number of values; a record with more
    // values than the table has columns fails in it.
    QMap<int, std::shared_ptr<QSqlQuery>> inserts;
    RecordReader reader(&data, separator, def.separatorCount);
    for (;;) {
        const RecordReader::Result r = reader.next();
        if (r == RecordReader::End)
            break;
        if (r == RecordReader::NoSeparator)
            return fail(QStringLiteral("Trennzeichen wurde in der Datenbank %1 nicht gefunden.\n\nBitte überprüfen Sie "
                                       "die Einstellungen.")
                            .arg(dataFile),
                        reader.line());
        const QStringList &values = reader.values();
        // operator[] adds an empty pointer for a new count. All 5-value records then share one
        // "INSERT INTO T VALUES (?,?,?,?,?)", and a 4-value record gets its own statement.
        std::shared_ptr<QSqlQuery> &insert = inserts[int(values.size())];
        bool prepared = true;
        if (!insert) {
            insert = std::make_shared<QSqlQuery>(db);
            QStringList marks;
            for (int i = 0; i < values.size(); ++i)
                marks << QStringLiteral("?");
            prepared = insert->prepare(QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(table, marks.join(QLatin1Char(','))));
        }
        // Each value is bound as a QString, so every column receives text.
        for (int i = 0; prepared && i < values.size(); ++i)
            insert->bindValue(i, values.at(i));
        // A failed prepare takes the same path, and lastError then holds the prepare error.
        if (!prepared || !insert->exec()) {
            const QString error = insert->lastError().text();
            qDebug() << error;
            return fail(QStringLiteral("Fehler bei Ausführung des Kommandos:\n\n") + insertText(table, values), error);
        }
        steps.showProgress(size, reader.bytesRead());
        // The stop is checked only after a record is in, so the rows inserted so far stay.
        if (steps.stopRequested())
            return KMCondition(StopStatus, QString());
    }
    steps.showProgress(size, size);
    return KMCondition();
}

QSqlDatabase openRunDatabase()
{
    // A ":memory:" SQLite database lives only in its connection. Removing the earlier connection
    // therefore drops the earlier run's tables.
    const QString name = QString::fromLatin1(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setHostName(QStringLiteral("LOCALHOST"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    // A failure is only logged. The caller gets the connection unopened, and its later statements
    // fail.
    if (!db.open())
        qDebug() << db.lastError().text();
    return db;
}

namespace {

// The folder names of a path in lower case, split at Windows' separators and
// ours, without a drive, blanks around them or "." parts.
QStringList folderNames(const QString &path)
{
    QStringList names;
    for (const QString &part : QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'))) {
        const QString name = part.trimmed().toLower();
        if (!name.isEmpty() && name != QLatin1String("."))
            names << name;
    }
    // Only a first part of two characters ending in ':' counts as a drive.
    if (!names.isEmpty() && names.first().size() == 2 && names.first().at(1) == QLatin1Char(':'))
        names.removeFirst();
    return names;
}

} // namespace

bool locationFits(const QString &value, const QString &relativePath, const QString &fileName)
{
    // Traced with value "D:\Export\CD1\scan.tif", relativePath "cd1/scan.tif" and fileName
    // "scan.tif": row is export, cd1, scan.tif, source is cd1, and sourceName is scan.tif. The
    // last row part is dropped, end 1 compares cd1 with cd1, and the value fits. Value "CD2" gives
    // cd2 against cd1, which does not fit.
    QStringList row = folderNames(value);
    QStringList source = folderNames(relativePath);
    const QString sourceName = source.isEmpty() ? QString() : source.takeLast();
    if (!row.isEmpty() && (row.last() == fileName.trimmed().toLower() || row.last() == sourceName))
        row.removeLast();
    if (row.isEmpty())
        return true;
    // The row's folders end at one of the source's: the export's root or a
    // CD's folder may lie deeper or higher than the technician's source folder.
    for (int end = 1; end <= source.size(); ++end) {
        // Only the row's last end folders are compared; the folders above them are ignored.
        const int n = qMin(int(row.size()), end);
        bool same = true;
        for (int i = 1; same && i <= n; ++i)
            same = row.at(row.size() - i) == source.at(end - i);
        if (same)
            return true;
    }
    return false;
}

Lookups::Lookups(QSqlDatabase db) : m_db(db) {}

KMCondition Lookups::prepare()
{
    struct Key {
        const char *table;
        const char *column;
    };
    for (const Key &k : {Key{"SLW_OD", "FILE"}, Key{"SLW_PD", "XUID"}}) {
        QSqlQuery index(m_db);
        // Unquoted: SQLite takes a quoted name of a missing column for a text.
        if (!index.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_%2 ON %1 (%2)")
                            .arg(QLatin1String(k.table), QLatin1String(k.column))))
            return fail(QStringLiteral("Fehler bei Erstellung der Tabelle ") + QLatin1String(k.table),
                        index.lastError().text());
    }
    // Cleared first, so a second prepare does not repeat the columns.
    m_locationColumns.clear();
    const QSqlRecord od = m_db.record(QStringLiteral("SLW_OD"));
    for (int i = 0; i < od.count(); ++i) {
        const QString name = od.fieldName(i);
        // Whole names only, in any case: a column "FILEPATH" is no location column.
        for (const char *location : {"PATH", "DIR", "FOLDER", "CD", "VOLUME"})
            if (name.compare(QLatin1String(location), Qt::CaseInsensitive) == 0)
                m_locationColumns << name;
    }
    m_file = std::make_unique<QSqlQuery>(m_db);
    // Ordering by rowid keeps the order in which importTable inserted the export's records, so
    // "first" means first in the file.
    m_file->prepare(QStringLiteral("SELECT * FROM SLW_OD WHERE FILE = ? ORDER BY rowid"));
    m_patient = std::make_unique<QSqlQuery>(m_db);
    m_patient->prepare(QStringLiteral("SELECT * FROM SLW_PD WHERE XUID = ? ORDER BY rowid LIMIT 1"));
    return KMCondition();
}

namespace {
// Distinct OWNER values in the order they are first seen. Without an OWNER column every row gives
// an empty owner, which counts as one.
QStringList ownersOf(const QList<QSqlRecord> &rows)
{
    QStringList owners;
    for (const QSqlRecord &r : rows) {
        const QString owner = r.value(QStringLiteral("OWNER")).toString();
        if (!owners.contains(owner))
            owners << owner;
    }
    return owners;
}
} // namespace

Lookups::FileResult Lookups::findFile(const QString &fileName, const QString &relativePath, QSqlRecord &row,
                                      QString *details)
{
    // Before prepare there is no query, and every file is reported as not found.
    if (!m_file)
        return FileNotFound;
    m_file->bindValue(0, fileName);
    if (!m_file->exec()) {
        if (details)
            *details = m_file->lastError().text();
        return FileNotFound;
    }
    QList<QSqlRecord> named, fitting;
    while (m_file->next()) {
        const QSqlRecord r = m_file->record();
        named << r;
        bool fits = true;
        for (const QString &column : qAsConst(m_locationColumns))
            fits = fits && locationFits(r.value(column).toString(), relativePath, fileName);
        if (fits)
            fitting << r;
    }
    // Releases the result set before the query runs again for the next file.
    m_file->finish();
    if (named.isEmpty())
        return FileNotFound;
    // Rows of one patient are no conflict, wherever they say the file lay;
    // rows of several must be told apart by the file's location.
    if (ownersOf(named).size() == 1) {
        row = fitting.isEmpty() ? named.first() : fitting.first();
        return FileFound;
    }
    // Rows with OD owners 7 on CD1 and 8 on CD2, and the source cd2/scan.tif: fitting holds only
    // the 8 row, which is taken. If nothing fits, owners are 7 and 8 and the result is
    // FileOfSeveralPatients.
    const QStringList owners = ownersOf(fitting.isEmpty() ? named : fitting);
    if (owners.size() == 1) {
        // fitting is not empty here: with no fitting rows the owners are those of named, and a
        // single owner returned above.
        row = fitting.first();
        return FileFound;
    }
    if (details)
        *details = QStringLiteral("Patienten-IDs: ") + owners.join(QStringLiteral(", "));
    return FileOfSeveralPatients;
}

bool Lookups::find(QSqlQuery &query, const QString &value, QSqlRecord &row, QString *error)
{
    query.bindValue(0, value);
    if (!query.exec()) {
        if (error)
            *error = query.lastError().text();
        return false;
    }
    // Only the first row of the result is taken; finish releases the rest.
    const bool found = query.next();
    if (found)
        row = query.record();
    query.finish();
    return found;
}

bool Lookups::findPatient(const QString &patientId, QSqlRecord &row, QString *error)
{
    // Before prepare this returns false and leaves error unset.
    return m_patient && find(*m_patient, patientId, row, error);
}

namespace {
QString field(const QSqlRecord &r, const char *name)
{
    return r.value(QLatin1String(name)).toString();
}
} // namespace

KMPatientInfo patientFromRow(const QString &patientId, const QSqlRecord &pd, const QString &dateFormat)
{
    KMPatientInfo p;
    p.setPatientId(patientId, true, QString());
    p.name = KMPersonName(field(pd, "LNAME"), field(pd, "FNAME"), QString(), field(pd, "TITLE"),
                          field(pd, "NAME_ADD"));
    // An empty or unparsable date leaves the birth date unset.
    const QDate birth = QDate::fromString(field(pd, "BDATE"), dateFormat);
    if (birth.isValid())
        p.birthDateTime = QDateTime(birth, QTime(0, 0));
    const QString street = field(pd, "STREET"), zip = field(pd, "ZIP"), city = field(pd, "CITY");
    // Set when any part is present: "Main St 1", "12345" and "Town" give "Main St 1, 12345 Town".
    if (!street.isEmpty() || !zip.isEmpty() || !city.isEmpty())
        p.address = street + QStringLiteral(", ") + zip + QLatin1Char(' ') + city;
    p.phone = field(pd, "PHONE1");
    const QString sex = field(pd, "SEX");
    // The comparison is case-sensitive, so "M" or "W" give "O".
    p.sex = sex == QLatin1String("m") ? QStringLiteral("M") : sex == QLatin1String("w") ? QStringLiteral("F")
                                                                                         : QStringLiteral("O");
    return p;
}

QDateTime studyDateTime(const QSqlRecord &od, const QString &dateFormat, const QString &timeFormat)
{
    const QDate date = QDate::fromString(field(od, "DDATE"), dateFormat);
    const QTime time = QTime::fromString(field(od, "DTIME"), timeFormat);
    return QDateTime(date, time, Qt::LocalTime);
}

QString UidCache::uid(const QString &patientId, const QString &series, const std::function<QString()> &create)
{
    // operator[] adds an empty entry for a new pair, and create runs only while that entry is
    // empty.
    QString &uid = m_uids[qMakePair(patientId, series)];
    if (uid.isEmpty())
        uid = create();
    return uid;
}

} // namespace ZArcforge
