#pragma once

#include "KMCondition.h"
#include "KMRecords.h"

#include <QByteArray>
#include <QChar>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QIODevice;

// The Arcforge system exports three tables (ID, OD, PD) as delimited 8-bit
// text without quoting. Their structure comes from a definition file per
// table in the working folder: one CREATE TABLE statement, whose line feeds
// also count the separators of a complete record. The run loads the exports
// into an in-memory database and looks up each image's OD record by file
// name and its patient's PD record by the OD record's owner.
namespace ZArcforge {

// The separator of the radio button with this id (0 tab, 1 semicolon,
// 2 comma, 3 blank); a tab for any other.
QChar separatorForId(int id);

struct TableDefinition {
    QString statement;      // the file's text without its line feeds
    int separatorCount = 0; // its line feeds: the separators of a complete record
};
// Latin-1 text of a definition file.
TableDefinition parseDefinition(const QByteArray &text);

// The values of one assembled record. Beyond the separators of a complete
// record, a trailing separator is cut, and so is a last field "?" or "0":
// the export's end marks, not values.
QStringList splitRecord(QString record, QChar separator, int separatorCount);

// Assembles the records of an export, read as Latin-1 lines (CR LF or LF):
// a record is one line, or consecutive lines joined without anything in
// between until it holds the separators of a complete record. Blank lines
// between records are skipped.
class RecordReader
{
public:
    enum Result { Record, End, NoSeparator };

    RecordReader(QIODevice *in, QChar separator, int separatorCount);
    // The next record's values, End at the end, or NoSeparator for a
    // record whose first line holds no separator (line() has it).
    Result next();
    const QStringList &values() const { return m_values; }
    const QString &line() const { return m_line; }
    qint64 bytesRead() const { return m_bytesRead; }

private:
    bool readLine(QString &line);

    QIODevice *m_in;
    QChar m_separator;
    int m_separatorCount;
    qint64 m_bytesRead = 0;
    QStringList m_values;
    QString m_line;
};

// What the card lends the import.
struct ImportSteps {
    std::function<void(const QString &text)> showStep;
    // Bar range 0..maximum at value, with events processed.
    std::function<void(qint64 maximum, qint64 value)> showProgress;
    std::function<bool()> stopRequested;
};

// Status of the condition a stop request ends the import with; the run
// shows no message for it.
constexpr KMStatus StopStatus = 3;

// Creates table from its definition file and inserts every record of the
// data file, each value bound as text. Good when all records are in; on a
// failure the rows inserted so far stay.
KMCondition importTable(QSqlDatabase db, const QString &table, const QString &definitionFile,
                        const QString &dataFile, QChar separator, const ImportSteps &steps);

// The database of one run: the default connection, in memory, replacing
// the one of an earlier run together with its tables.
QSqlDatabase openRunDatabase();

// Whether a location value of an OD row fits a source file. The value is a
// folder or path as the exporting Windows system wrote it (backslashes, any
// case, perhaps a drive), or a CD's label; a trailing file name (fileName or
// the source's own name) is no folder. It fits when its folders, read from
// the end, agree with the folders of relativePath (the source's path below
// the source folder) up to one of them: "CD1" fits "cd1/scan.tif" and
// "cd1/bilder/scan.tif", "D:\Export\CD1\scan.tif" fits "cd1/scan.tif". A
// value without a folder says nothing and fits.
bool locationFits(const QString &value, const QString &relativePath, const QString &fileName);

// The look-ups of the card.
class Lookups
{
public:
    enum FileResult { FileFound, FileNotFound, FileOfSeveralPatients };

    explicit Lookups(QSqlDatabase db);
    // Indexes the look-up columns; bad when a table lacks its column.
    KMCondition prepare();
    // The OD row of a file name. One name may stand in several rows, e.g.
    // one per CD of the export; where the table has location columns (see
    // locationColumns), the rows whose locations fit relativePath (see
    // locationFits) are taken first. The first such row in the order of the
    // export, as long as the rows left name one patient; else
    // FileOfSeveralPatients, with the patients in details. A failed query is
    // FileNotFound with its error in details.
    FileResult findFile(const QString &fileName, const QString &relativePath, QSqlRecord &row,
                        QString *details = nullptr);
    // The first PD row of the patient in the order of the export.
    bool findPatient(const QString &patientId, QSqlRecord &row, QString *error = nullptr);
    // The columns of SLW_OD that say where a file lay: PATH, DIR, FOLDER,
    // CD or VOLUME, in the order of the table.
    const QStringList &locationColumns() const { return m_locationColumns; }

private:
    bool find(QSqlQuery &query, const QString &value, QSqlRecord &row, QString *error);

    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_file;
    std::unique_ptr<QSqlQuery> m_patient;
    QStringList m_locationColumns;
};

// The patient record from the owner of the OD row and the PD row: name
// parts, birth date (in dateFormat), "street, zip city", phone, and the sex
// "m" male, "w" female, anything else other.
KMPatientInfo patientFromRow(const QString &patientId, const QSqlRecord &pd, const QString &dateFormat);
// DDATE and DTIME of the OD row in the given formats, local time.
QDateTime studyDateTime(const QSqlRecord &od, const QString &dateFormat, const QString &timeFormat);

// Study and Series Instance UIDs of one run, kept per patient and series
// value. The key is the pair: ("12", "34") and ("123", "4") are two series.
class UidCache
{
public:
    // The UID of the key, or a new one made by create and kept.
    QString uid(const QString &patientId, const QString &series, const std::function<QString()> &create);
    void clear() { m_uids.clear(); }

private:
    QHash<QPair<QString, QString>, QString> m_uids;
};

} // namespace ZArcforge
