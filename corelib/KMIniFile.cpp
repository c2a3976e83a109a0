// Reads the ini files of Windows programs (a Conquest server's "dicom.ini") as those programs do.
#include "KMIniFile.h"

#include <QFile>

#include <climits>

KMIniFile KMIniFile::read(const QString &path)
{
    // A file that cannot be opened gives an empty ini, so every lookup then reports the key as
    // missing or empty.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return KMIniFile();
    return parse(f.readAll());
}

KMIniFile KMIniFile::parse(const QByteArray &text)
{
    KMIniFile ini;
    QString section;
    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray body = text.startsWith(bom) ? text.mid(bom.size()) : text;
    // Lines split on LF alone; trimmed() below also drops the CR and surrounding blanks.
    for (const QByteArray &raw : body.split('\n')) {
        // Written on Windows: CR LF line ends, single-byte text.
        const QString line = QString::fromLatin1(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const int end = line.indexOf(QLatin1Char(']'));
            // The section name is the text between '[' and the first ']', or the rest of the line
            // without one; keys before any header fall under the empty section.
            section = (end < 0 ? line.mid(1) : line.mid(1, end - 1)).trimmed();
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Lines without '=' or with an empty key are skipped.
        if (eq <= 0)
            continue;
        const QString key = id(section, line.left(eq).trimmed());
        // The first occurrence of a key wins; later duplicates are ignored.
        if (!ini.m_values.contains(key))
            ini.m_values.insert(key, line.mid(eq + 1).trimmed());
    }
    return ini;
}

bool KMIniFile::contains(const QString &section, const QString &key) const
{
    return m_values.contains(id(section, key));
}

QString KMIniFile::value(const QString &section, const QString &key) const
{
    return m_values.value(id(section, key));
}

int KMIniFile::intValue(const QString &section, const QString &key) const
{
    // A sign, then digits up to the first non-digit: "12abc" gives 12, "" gives 0, "99999999999"
    // clamps to INT_MAX.
    const QString v = value(section, key);
    int i = 0;
    const bool negative = i < v.size() && v.at(i) == QLatin1Char('-');
    if (i < v.size() && (v.at(i) == QLatin1Char('-') || v.at(i) == QLatin1Char('+')))
        ++i;
    qint64 n = 0;
    for (; i < v.size() && v.at(i) >= QLatin1Char('0') && v.at(i) <= QLatin1Char('9'); ++i)
        n = qMin<qint64>(n * 10 + (v.at(i).unicode() - '0'), qint64(INT_MAX) + 1);
    if (negative)
        return int(qMax<qint64>(-n, INT_MIN));
    return int(qMin<qint64>(n, INT_MAX));
}

QString KMIniFile::id(const QString &section, const QString &key)
{
    // Both parts are lower-cased, so lookups ignore case; the newline joiner cannot occur inside a
    // parsed line.
    return section.toLower() + QLatin1Char('\n') + key.toLower();
}
