#include "ZMindDatabase.h"

#include <QBuffer>
#include <QIODevice>
#include <QStringList>

namespace {

// One line with its line feed; a carriage return before the feed is dropped.
QString nextLine(QIODevice &in)
{
    QByteArray line = in.readLine();
    if (line.endsWith("\r\n"))
        line.remove(line.size() - 2, 1);
    return QString::fromLatin1(line);
}

// Words separated by blanks; tabs and line ends stay part of a word.
QStringList words(const QString &line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A decimal number with blanks, tabs or a line end around it; 0 when none.
qint64 number(const QString &word)
{
    return word.trimmed().toLongLong();
}

struct Field {
    qsizetype position = -1;
    qsizetype width = -1;
    // Position and width -1 give the whole line, as an unlisted field does.
    QString of(const QString &line) const { return line.mid(position, width); }
};

} // namespace

namespace ZMindDatabase {

QDateTime parseDateTime(const QString &date, const QString &time, int currentYear)
{
    // "dd.MM.yy" and "hh:mm" exactly: the fields are fixed-width, and a
    // wider one (a four-digit year, a blank) does not parse.
    auto digits = [](const QString &s, int at) {
        const QChar a = s.at(at), b = s.at(at + 1);
        if (a < QLatin1Char('0') || a > QLatin1Char('9') || b < QLatin1Char('0') || b > QLatin1Char('9'))
            return -1;
        return (a.unicode() - '0') * 10 + (b.unicode() - '0');
    };
    if (date.size() != 8 || time.size() != 5 || date.at(2) != QLatin1Char('.') || date.at(5) != QLatin1Char('.')
        || time.at(2) != QLatin1Char(':'))
        return QDateTime();
    const int day = digits(date, 0), month = digits(date, 3), year = digits(date, 6);
    const int hour = digits(time, 0), minute = digits(time, 3);
    if (day < 0 || month < 0 || year < 0 || hour < 0 || minute < 0)
        return QDateTime();
    // The export writes the year with two digits; an image taken "31.12.99"
    // was not taken in 2099.
    const int fullYear = 2000 + year > currentYear ? 1900 + year : 2000 + year;
    const QDate d(fullYear, month, day);
    const QTime t(hour, minute);
    if (!d.isValid() || !t.isValid())
        return QDateTime();
    return QDateTime(d, t);
}

void read(QIODevice &in, MindMap &map, int currentYear)
{
    map.clear();
    nextLine(in);
    const QStringList counts = words(nextLine(in));
    // A second line of fewer than two words gives no field lines.
    const qint64 fieldLines = counts.size() >= 2 ? number(counts.at(1)) : 0;

    Field file, date, time, cd, patient;
    const QList<QPair<QString, Field *>> used{{QStringLiteral("mindatei"), &file},
                                              {QStringLiteral("minddatu"), &date},
                                              {QStringLiteral("minduhrz"), &time},
                                              {QStringLiteral("mindcdnr"), &cd},
                                              {QStringLiteral("mindkurz"), &patient}};
    qint64 sum = 0;
    for (qint64 i = 0; i < fieldLines && !in.atEnd(); ++i) {
        const QStringList parts = words(nextLine(in));
        // A field line without a width names no field and takes no room.
        if (parts.size() < 2)
            continue;
        const qint64 width = number(parts.at(1));
        for (const auto &u : used) {
            if (parts.at(0) == u.first) {
                u.second->position = qsizetype(sum + 1);
                u.second->width = qsizetype(width);
            }
        }
        // Widths beyond any line's length are not meant; they must only not wrap.
        sum = qBound<qint64>(-(qint64(1) << 40), sum + width, qint64(1) << 40);
    }

    while (!in.atEnd()) {
        const QString line = nextLine(in);
        const QString key = file.of(line).trimmed();
        if (key.isEmpty())
            continue;
        MindRecord r;
        r.dateTime = parseDateTime(date.of(line), time.of(line), currentYear);
        r.cdNumber = cd.of(line).trimmed();
        r.patientId = patient.of(line).trimmed();
        map.insert(key, r);
    }
}

MindMap parse(const QByteArray &content, int currentYear)
{
    QByteArray copy = content;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    MindMap map;
    read(buffer, map, currentYear);
    return map;
}

} // namespace ZMindDatabase
