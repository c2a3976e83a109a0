// The X-ray journal store: the rows a journal run collects, sorted, saved as the journal file and exported as CSV.
#pragma once

#include "KMCondition.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

class KMXRayJournalEntryDef;

// One journal row: the fifteen fields in the order of the column keys.
class KMXRayJournalItem
{
public:
    enum Field {
        Date, PatientsName, PatientsBirthdate, PregnancyStatus, ChildFilter, RegionAndViewPosition, Voltage,
        MAsProduct, DoseProduct, Blackening, Optional1, Optional2, Optional3, XRayJournalComment, Assistent,
        FieldCount
    };
    // "Date", "PatientsName", ... in field order.
    static const QStringList &keys();
    // The field of a column key; -1 for a key that names no field.
    static int fieldOfKey(const QString &key);
    static bool isDateField(int field) { return field == Date || field == PatientsBirthdate; }

    QDate date;
    QString patientsName;
    QDate patientsBirthdate;
    QString pregnancyStatus;
    QString childFilter;
    QString regionAndViewPosition;
    QString voltage;
    QString mAsProduct;
    QString doseProduct;
    QString blackening;
    QString optional1;
    QString optional2;
    QString optional3;
    QString xRayJournalComment;
    QString assistent;

    // A text field's value (empty for the date fields).
    QString text(int field) const;
    void setText(int field, const QString &value);
    // A date field's value (null for the text fields).
    QDate dateValue(int field) const;
    void setDateValue(int field, const QDate &value);
    bool operator==(const KMXRayJournalItem &o) const;
};

class KMXRayJournal
{
public:
    // Empties the journal; removeFile also deletes the journal file.
    KMCondition clear(bool removeFile = false);
    // Appends a row, its texts as cellText makes them; sortNow sorts the
    // journal at once.
    KMCondition addItem(const KMXRayJournalItem &item, bool sortNow = false);
    // A value's readable text for a cell of the journal and its CSV, with no
    // control character (C0 or DEL): a NUL, line break, tab or escape left
    // in a value would break a line or a cell of one of the files, or end
    // the text for a reader that stops at a NUL. Inside the text each one
    // becomes a blank, so that no two words run together; at either end,
    // where it separates nothing, it goes, with the blanks beside it.
    static QString cellText(const QString &value);
    // Oldest first by the date, then by the patient's name and birth date;
    // rows without a date at the end. Rows that compare equal keep their order.
    KMCondition sort();
    // Writes the journal to the journal file of the configuration (see the
    // format below), complete or not at all; the parent folder is made when
    // missing.
    KMCondition save();
    // Writes the rows as a CSV file for spreadsheets: UTF-8 with a byte
    // order mark, CRLF line ends, the separator given as a character code
    // (-1: ';'), one column per definition in use, headed by its display
    // text. A field with the separator, a comma, semicolon, tab, quote or
    // line break is quoted; a field starting with '=', '+', '-', '@', a tab
    // or a carriage return gets a leading apostrophe, so that no value runs
    // as a formula. An existing file is never replaced.
    KMCondition exportToCSV(int separator, const QString &path) const;

    const QList<KMXRayJournalItem> &items() const { return m_items; }
    int count() const { return m_items.size(); }

    // The journal file's text for the rows and the column definitions.
    static QByteArray journalText(const QList<KMXRayJournalItem> &items,
                                  const QList<KMXRayJournalEntryDef> &definitions);
    // Reads a journal file's text; bad, naming the line, when it is not one.
    static KMCondition parseJournalText(const QByteArray &text, QList<KMXRayJournalItem> &items);
    // The CSV text (without the byte order mark).
    static QString csvText(const QList<KMXRayJournalItem> &items, const QList<KMXRayJournalEntryDef> &definitions,
                           QChar separator = QLatin1Char(';'));
    // One CSV field as written.
    static QString csvField(const QString &value, QChar separator = QLatin1Char(';'));

private:
    QList<KMXRayJournalItem> m_items;
};

KMXRayJournal *getXRayJournal();
