// The X-ray journal store: the rows a journal run collects, sorted, saved as the journal file and exported as CSV.
#include "KMXRayJournal.h"
#include "KMConfig.h"
#include "KMFileUtils.h"
#include "KMXRayJournalEntryDef.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <algorithm>

// The journal file ("xray.journal"), version 1. UTF-8 text, lines ending in
// LF, fields separated by a tab:
//
//   QUORIN-XRAY-JOURNAL <tab> 1
//   columns <tab> Date <tab> PatientsName <tab> ... (the fifteen keys, field order)
//   texts   <tab> the columns' display texts
//   used    <tab> 1 or 0 per column (whether the column is in use)
//   rows    <tab> the number of rows that follow
//   one line per row: the fifteen fields
//
// Dates are written yyyy-MM-dd, empty when there is none. In a field a
// backslash is written "\\", a tab "\t", a line feed "\n" and a carriage
// return "\r" (the store's rows hold none of the three since cellText; files
// written before may). A reader refuses a higher version; later versions
// only add lines after the rows or fields after the fifteenth.

namespace {
// Written as the first field of line one; parseJournalText refuses a file whose first line is not
// exactly this and a version number.
const char magic[] = "QUORIN-XRAY-JOURNAL";
// This is the version written. A file with a higher number is refused; a lower valid number is
// read with this same format.
const int version = 1;

// The backslash is escaped as well, so a value holding a backslash followed by 't' is written as
// three characters and is never confused with an escaped tab when read back.
QString escaped(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

// Inverse of escaped. It returns false for a backslash at the end of the field or one followed by
// any character other than a backslash, t, n or r; out is then only partly filled.
bool unescaped(const QString &field, QString &out)
{
    out.clear();
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (++i >= field.size())
            return false;
        switch (field.at(i).unicode()) {
        case '\\': out += QLatin1Char('\\'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 'r': out += QLatin1Char('\r'); break;
        default: return false;
        }
    }
    return true;
}

// The ISO form is used in the journal file only; the CSV export writes dd.MM.yyyy.
const QString isoDate = QStringLiteral("yyyy-MM-dd");

// text must hold a %1, which receives the path with the platform's separators.
KMCondition fileError(const QString &text, const QString &path, const QString &details = QString())
{
    return KMCondition(KMCondition::StatusError, text.arg(QDir::toNativeSeparators(path)), details);
}
} // namespace

// --- item ------------------------------------------------------------------------

const QStringList &KMXRayJournalItem::keys()
{
    // The order must follow the Field enum. fieldOfKey turns a key into its index here as the
    // field number, journalText writes the columns in this order, and parseJournalText requires
    // the file's columns to be exactly these.
    static const QStringList k{"Date",        "PatientsName",  "PatientsBirthdate", "PregnancyStatus",
                               "ChildFilter", "RegionAndViewPosition", "Voltage",   "mAs-Product",
                               "DoseProduct", "Blackening",    "Optional1",         "Optional2",
                               "Optional3",   "XRayJournalComment", "Assistent"};
    return k;
}

int KMXRayJournalItem::fieldOfKey(const QString &key)
{
    return keys().indexOf(key);
}

QString KMXRayJournalItem::text(int field) const
{
    // Date and PatientsBirthdate fall to the default and give an empty string; their values come
    // from dateValue.
    switch (field) {
    case PatientsName: return patientsName;
    case PregnancyStatus: return pregnancyStatus;
    case ChildFilter: return childFilter;
    case RegionAndViewPosition: return regionAndViewPosition;
    case Voltage: return voltage;
    case MAsProduct: return mAsProduct;
    case DoseProduct: return doseProduct;
    case Blackening: return blackening;
    case Optional1: return optional1;
    case Optional2: return optional2;
    case Optional3: return optional3;
    case XRayJournalComment: return xRayJournalComment;
    case Assistent: return assistent;
    default: return QString();
    }
}

void KMXRayJournalItem::setText(int field, const QString &value)
{
    // Date fields and out-of-range numbers are ignored.
    switch (field) {
    case PatientsName: patientsName = value; break;
    case PregnancyStatus: pregnancyStatus = value; break;
    case ChildFilter: childFilter = value; break;
    case RegionAndViewPosition: regionAndViewPosition = value; break;
    case Voltage: voltage = value; break;
    case MAsProduct: mAsProduct = value; break;
    case DoseProduct: doseProduct = value; break;
    case Blackening: blackening = value; break;
    case Optional1: optional1 = value; break;
    case Optional2: optional2 = value; break;
    case Optional3: optional3 = value; break;
    case XRayJournalComment: xRayJournalComment = value; break;
    case Assistent: assistent = value; break;
    default: break;
    }
}

QDate KMXRayJournalItem::dateValue(int field) const
{
    // Any other field, including out-of-range numbers, gives a null QDate.
    return field == Date ? date : field == PatientsBirthdate ? patientsBirthdate : QDate();
}

void KMXRayJournalItem::setDateValue(int field, const QDate &value)
{
    if (field == Date)
        date = value;
    else if (field == PatientsBirthdate)
        patientsBirthdate = value;
}

bool KMXRayJournalItem::operator==(const KMXRayJournalItem &o) const
{
    // Both the text and the date of every field are compared; for each field at least one of the
    // two is always empty or null on both sides.
    for (int f = 0; f < FieldCount; ++f) {
        if (text(f) != o.text(f) || dateValue(f) != o.dateValue(f))
            return false;
    }
    return true;
}

// --- store -----------------------------------------------------------------------

KMXRayJournal *getXRayJournal()
{
    // The journal is created on the first call and shared by every caller after that.
    static KMXRayJournal journal;
    return &journal;
}

KMCondition KMXRayJournal::clear(bool removeFile)
{
    // Rows are dropped before the file is touched, so a failed delete still leaves an empty
    // journal in memory.
    m_items.clear();
    if (!removeFile)
        return KMCondition();
    const QString path = getConfigGroup<KMCfgGroupXRayJournal>()->journalFile;
    // A missing file is not an error.
    if (QFileInfo::exists(path) && !QFile::remove(path))
        return fileError(QStringLiteral("Die Datei %1 konnte nicht gelöscht werden."), path);
    return KMCondition();
}

QString KMXRayJournal::cellText(const QString &value)
{
    const auto control = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    // A value without any control character comes back unchanged, leading and trailing blanks
    // included.
    if (std::none_of(value.begin(), value.end(), control))
        return value;
    // An end run of blanks goes only with a control character in it: the
    // leading blanks a text may have stay.
    const auto blankOrControl = [&control](QChar c) { return c == QLatin1Char(' ') || control(c); };
    // For example, in "  a\tb\n " the leading "  " holds no control character and stays; the
    // trailing "\n " holds one and goes; the inner tab becomes a blank, giving "  a b".
    int begin = 0, end = value.size();
    while (begin < end && blankOrControl(value.at(begin)))
        ++begin;
    // The leading run is cut only if it holds a control character; otherwise begin goes back to 0
    // and plain leading blanks survive.
    if (std::none_of(value.begin(), value.begin() + begin, control))
        begin = 0;
    while (end > begin && blankOrControl(value.at(end - 1)))
        --end;
    // The same rule applies to the trailing run. A value of only blanks and control characters
    // ends up empty: begin passes the last character, and the empty tail keeps end at the size.
    if (std::none_of(value.begin() + end, value.end(), control))
        end = value.size();
    QString out = value.mid(begin, end - begin);
    // Control characters left inside become one blank each, so a CR LF pair turns into two blanks.
    for (QChar &c : out)
        if (control(c))
            c = QLatin1Char(' ');
    return out;
}

KMCondition KMXRayJournal::addItem(const KMXRayJournalItem &item, bool sortNow)
{
    KMXRayJournalItem row = item;
    // Date fields are copied as they are; only the text fields are cleaned.
    for (int f = 0; f < KMXRayJournalItem::FieldCount; ++f)
        if (!KMXRayJournalItem::isDateField(f))
            row.setText(f, cellText(item.text(f)));
    m_items.append(row);
    // Without sortNow the new row stays at the end until sort is called.
    return sortNow ? sort() : KMCondition();
}

KMCondition KMXRayJournal::sort()
{
    // stable_sort keeps the insertion order of rows that are equal on date, name (compared without
    // case) and birth date. A valid date precedes an invalid one, for the date and for the birth
    // date alike.
    std::stable_sort(m_items.begin(), m_items.end(), [](const KMXRayJournalItem &a, const KMXRayJournalItem &b) {
        if (a.date.isValid() != b.date.isValid())
            return a.date.isValid();
        if (a.date != b.date)
            return a.date < b.date;
        const int byName = QString::compare(a.patientsName, b.patientsName, Qt::CaseInsensitive);
        if (byName != 0)
            return byName < 0;
        if (a.patientsBirthdate.isValid() != b.patientsBirthdate.isValid())
            return a.patientsBirthdate.isValid();
        return a.patientsBirthdate < b.patientsBirthdate;
    });
    // Sorting cannot fail; the condition is always a success.
    return KMCondition();
}

QByteArray KMXRayJournal::journalText(const QList<KMXRayJournalItem> &items,
                                      const QList<KMXRayJournalEntryDef> &definitions)
{
    QStringList columns{QStringLiteral("columns")}, texts{QStringLiteral("texts")}, used{QStringLiteral("used")};
    for (const QString &key : KMXRayJournalItem::keys()) {
        // The first definition with the key is used. A key with no definition gets the key itself
        // as its text and 0 for used.
        const auto def = std::find_if(definitions.begin(), definitions.end(),
                                      [&](const KMXRayJournalEntryDef &d) { return d.key == key; });
        // Keys are written unescaped; none of them holds a tab, backslash or line break.
        columns << key;
        texts << escaped(def != definitions.end() ? def->text : key);
        used << QLatin1String(def != definitions.end() && def->used ? "1" : "0");
    }
    // Five lines precede the first row: this head, then the columns, texts, used and rows lines.
    QString out = QStringLiteral("%1\t%2\n").arg(QLatin1String(magic)).arg(version);
    out += columns.join(QLatin1Char('\t')) + QLatin1Char('\n');
    out += texts.join(QLatin1Char('\t')) + QLatin1Char('\n');
    out += used.join(QLatin1Char('\t')) + QLatin1Char('\n');
    out += QStringLiteral("rows\t%1\n").arg(items.size());
    for (const KMXRayJournalItem &item : items) {
        QStringList fields;
        for (int f = 0; f < KMXRayJournalItem::FieldCount; ++f) {
            if (KMXRayJournalItem::isDateField(f)) {
                const QDate d = item.dateValue(f);
                // A null or invalid date is written as an empty field, which parseJournalText
                // reads back as a null date.
                fields << (d.isValid() ? d.toString(isoDate) : QString());
            } else {
                fields << escaped(item.text(f));
            }
        }
        out += fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    return out.toUtf8();
}

KMCondition KMXRayJournal::parseJournalText(const QByteArray &text, QList<KMXRayJournalItem> &items)
{
    // Every failure goes through bad, which also empties items, so the caller never gets a partial
    // list.
    items.clear();
    auto bad = [&](int line, const QString &what) {
        items.clear();
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Datei ist kein lesbares Röntgentagebuch (Zeile %1: %2).")
                               .arg(line)
                               .arg(what));
    };
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    // A final LF leaves an empty last piece; dropping it keeps that piece from counting as a line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() < 5)
        return bad(lines.size() + 1, QStringLiteral("der Kopf ist unvollständig"));
    const QStringList head = lines.at(0).split(QLatin1Char('\t'));
    if (head.size() != 2 || head.at(0) != QLatin1String(magic))
        return bad(1, QStringLiteral("keine Röntgentagebuch-Datei"));
    bool ok = false;
    const int fileVersion = head.at(1).toInt(&ok);
    if (!ok || fileVersion < 1)
        return bad(1, QStringLiteral("die Version ist unlesbar"));
    if (fileVersion > version)
        return bad(1, QStringLiteral("die Version %1 ist neuer als dieses Programm").arg(fileVersion));
    const QStringList columns = lines.at(1).split(QLatin1Char('\t'));
    // Only the fifteen keys after "columns" are compared, so extra columns added by a later
    // version are accepted.
    if (columns.value(0) != QLatin1String("columns") || columns.mid(1, KMXRayJournalItem::FieldCount)
                                                            != KMXRayJournalItem::keys())
        return bad(2, QStringLiteral("die Spalten sind nicht die erwarteten"));
    // The texts and used lines are checked for their label only; their contents are not read back.
    if (!lines.at(2).startsWith(QLatin1String("texts\t")))
        return bad(3, QStringLiteral("die Spaltentexte fehlen"));
    if (!lines.at(3).startsWith(QLatin1String("used\t")))
        return bad(4, QStringLiteral("die Angabe der verwendeten Spalten fehlt"));
    const QStringList rowsLine = lines.at(4).split(QLatin1Char('\t'));
    // On a line without a tab, value(1) gives an empty string and toInt sets ok to false, so the
    // check below also catches that case.
    const int rows = rowsLine.value(1).toInt(&ok);
    if (rowsLine.size() != 2 || rowsLine.at(0) != QLatin1String("rows") || !ok || rows < 0)
        return bad(5, QStringLiteral("die Zeilenzahl ist unlesbar"));
    // Lines after the announced rows are ignored, which leaves room for lines a later version
    // adds.
    if (lines.size() - 5 < rows)
        return bad(lines.size() + 1, QStringLiteral("es fehlen Zeilen (%1 von %2)").arg(lines.size() - 5).arg(rows));
    for (int r = 0; r < rows; ++r) {
        const int lineNo = r + 6;
        const QStringList fields = lines.at(r + 5).split(QLatin1Char('\t'));
        // More than fifteen fields are allowed; the extra ones are ignored.
        if (fields.size() < KMXRayJournalItem::FieldCount)
            return bad(lineNo, QStringLiteral("zu wenige Felder"));
        KMXRayJournalItem item;
        for (int f = 0; f < KMXRayJournalItem::FieldCount; ++f) {
            const QString &field = fields.at(f);
            if (KMXRayJournalItem::isDateField(f)) {
                const QDate d = QDate::fromString(field, isoDate);
                // An empty date field gives a null date; any other text must parse as yyyy-MM-dd.
                if (!field.isEmpty() && !d.isValid())
                    return bad(lineNo, QStringLiteral("das Datum \"%1\" ist ungültig").arg(field));
                item.setDateValue(f, d);
            } else {
                QString value;
                if (!unescaped(field, value))
                    return bad(lineNo, QStringLiteral("ein Feld ist falsch maskiert"));
                // Values are stored as read, without cellText, so control characters in a file's
                // fields are kept.
                item.setText(f, value);
            }
        }
        items.append(item);
    }
    return KMCondition();
}

KMCondition KMXRayJournal::save()
{
    const QString path = getConfigGroup<KMCfgGroupXRayJournal>()->journalFile;
    // A path of only blanks counts as unset.
    if (path.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Für das Röntgentagebuch ist keine Datei eingestellt (Quorin.ini)."));
    const QFileInfo fi(path);
    if (!QDir().mkpath(fi.absolutePath()))
        return fileError(QStringLiteral("Das Verzeichnis für die Datei %1 kann nicht angelegt werden."), path);
    // QSaveFile writes to a temporary file and replaces the journal file only on commit, so a
    // failed write leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fileError(QStringLiteral("Die Datei %1 kann nicht geschrieben werden."), path, file.errorString());
    const QByteArray text = journalText(m_items, getConfigGroup<KMCfgGroupXRayJournal>()->entryDefinitionList());
    // A short write skips commit, and the uncommitted QSaveFile discards its temporary file when
    // destroyed.
    if (file.write(text) != text.size() || !file.commit())
        return fileError(QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden."), path,
                         file.errorString());
    return KMCondition();
}

QString KMXRayJournal::csvField(const QString &value, QChar separator)
{
    QString v = value;
    // A spreadsheet runs a cell starting with these as a formula; the
    // apostrophe makes it text. Values come from DICOM files.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    // The apostrophe is added before the quoting test, so "=1+2" is written as '=1+2 without
    // quotes.
    if (!v.isEmpty() && formulaStarts.contains(v.at(0)))
        v.prepend(QLatin1Char('\''));
    // Quoted also for the separators a spreadsheet may choose itself: split
    // at a comma or tab, "a,=1+2" would otherwise start a cell with a formula.
    static const QString quoted = QStringLiteral(",;\"\t\n\r");
    // A field is quoted when it holds the chosen separator or any listed character, whatever the
    // separator. For example, with ';' the value a"b becomes "a""b", because each quote is doubled
    // inside the quotes.
    bool quote = v.contains(separator);
    for (int i = 0; !quote && i < v.size(); ++i)
        quote = quoted.contains(v.at(i));
    if (quote) {
        v.replace(QLatin1Char('"'), QLatin1String("\"\""));
        v = QLatin1Char('"') + v + QLatin1Char('"');
    }
    return v;
}

QString KMXRayJournal::csvText(const QList<KMXRayJournalItem> &items, const QList<KMXRayJournalEntryDef> &definitions,
                               QChar separator)
{
    QList<int> fields;
    QStringList header;
    for (const KMXRayJournalEntryDef &d : definitions) {
        const int f = KMXRayJournalItem::fieldOfKey(d.key);
        // Definitions in use are taken in their own order. Unknown keys, and a second definition
        // of a field already taken, are skipped, so each field appears at most once.
        if (!d.used || f < 0 || fields.contains(f))
            continue;
        fields << f;
        // Header texts go through csvField, just like the cells.
        header << csvField(d.text, separator);
    }
    const QString lineEnd = QStringLiteral("\r\n");
    // With no definition in use, the header and every row are empty lines.
    QString out = header.join(separator) + lineEnd;
    for (const KMXRayJournalItem &item : items) {
        QStringList cells;
        for (int f : qAsConst(fields)) {
            if (KMXRayJournalItem::isDateField(f)) {
                const QDate d = item.dateValue(f);
                // Dates are written as dd.MM.yyyy without csvField; they hold only digits and
                // dots.
                cells << (d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : QString());
            } else {
                cells << csvField(item.text(f), separator);
            }
        }
        out += cells.join(separator) + lineEnd;
    }
    return out;
}

KMCondition KMXRayJournal::exportToCSV(int separator, const QString &path) const
{
    // Codes outside 1 to 0xFFFF, such as -1 or 0, select ';'.
    const QChar sep = separator > 0 && separator < 0x10000 ? QChar(separator) : QLatin1Char(';');
    // These three characters would clash with the quoting and the line ends that csvField and
    // csvText produce.
    if (sep == QLatin1Char('"') || sep == QLatin1Char('\n') || sep == QLatin1Char('\r'))
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Das Zeichen kann nicht als Trennzeichen der CSV-Datei dienen."));
    const QFileInfo fi(path);
    // isSymLink also catches a link whose target is missing, for which exists is false.
    if (fi.exists() || fi.isSymLink())
        return fileError(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben."), path);
    if (!QFileInfo(fi.absolutePath()).isDir())
        return fileError(QStringLiteral("Das Verzeichnis der Datei %1 existiert nicht."), path);
    // The text goes first to a temporary file made from a template for the target's folder. On any
    // failure below, the file is removed when tmp goes out of scope, and nothing is created at
    // path.
    QTemporaryFile tmp(partFileTemplate(fi.absolutePath()));
    if (!tmp.open())
        return fileError(QStringLiteral("Die Datei %1 kann nicht angelegt werden."), path, tmp.errorString());
    // The UTF-8 byte order mark is put before the text.
    const QByteArray text =
        QByteArray("\xEF\xBB\xBF")
        + csvText(m_items, getConfigGroup<KMCfgGroupXRayJournal>()->entryDefinitionList(), sep).toUtf8();
    if (tmp.write(text) != text.size() || !tmp.flush())
        return fileError(QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden."), path,
                         tmp.errorString());
    // The file is closed before syncNewFile and the rename, which work on it by name.
    tmp.close();
    if (!syncNewFile(tmp.fileName()))
        return fileError(QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden."), path);
    QString error;
    bool exists = false;
    // The existence check above may be outdated by now. When renameNoReplace sets exists, a file
    // is at path, and the same message as that check is returned.
    if (!renameNoReplace(tmp.fileName(), path, &error, &exists)) {
        if (exists)
            return fileError(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben."), path);
        return fileError(QStringLiteral("Die Datei %1 konnte nicht angelegt werden."), path, error);
    }
    return KMCondition();
}
