#include "KMLog.h"

#include <QTextStream>

KMLog *getLog()
{
    static KMLog theLog;
    return &theLog;
}

void log(int type, const QString &text, int color, int flags)
{
    getLog()->add(type, text, color, flags);
}

// The local time now. Asking the time zone costs more than a short log line
// itself; its offset is taken once a minute instead (a change to or from
// summer time shows within that minute).
static void appendClockText(QString &out, const QDateTime &dt)
{
    // By hand: a pane formats this for every line it shows.
    const QTime t = dt.time();
    const int parts[3] = {t.hour(), t.minute(), t.second()};
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            out += QLatin1Char(':');
        out += QLatin1Char(char('0' + parts[i] / 10 % 10));
        out += QLatin1Char(char('0' + parts[i] % 10));
    }
}

static QDateTime logTime()
{
    static qint64 offsetValidUntil = 0;
    static int offset = 0;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    if (ms >= offsetValidUntil || ms < offsetValidUntil - 60000) {
        offset = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
        offsetValidUntil = ms + 60000;
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset);
}

void KMLog::add(int type, const QString &text, int color, int flags)
{
    KMLogEntry e{type, logTime(), text, color, flags};
    m_entries.append(e);
    if (m_file.isOpen()) {
        // The date and time up to the second are formatted once a second:
        // a run writes several lines per file, thousands a second.
        static qint64 prefixSecond = -1;
        static QByteArray prefix;
        const qint64 ms = e.time.toMSecsSinceEpoch() + e.time.offsetFromUtc() * qint64(1000);
        const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        if (second != prefixSecond) {
            const QDate d = e.time.date();
            const QTime t = e.time.time();
            prefix = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d.", d.year(), d.month(), d.day(), t.hour(),
                                          t.minute(), t.second()).toLatin1();
            prefixSecond = second;
        }
        const int msec = int(ms - second * 1000);
        QByteArray line = prefix;
        line += char('0' + msec / 100);
        line += char('0' + msec / 10 % 10);
        line += char('0' + msec % 10);
        line += ' ';
        line += QByteArray::number(color);
        line += ' ';
        line += text.toUtf8();
        line += '\n';
        m_file.write(line);
        // A flush per line would cost a system call for each of the hundreds
        // of thousands of lines of a long run; a few times a second is enough.
        if (!m_sinceFlush.isValid() || m_sinceFlush.elapsed() > 200) {
            m_file.flush();
            m_sinceFlush.start();
        }
    }
    notifyObservers(KMObserverParms(MessageNewLine, type));
}

void KMLog::clear()
{
    m_entries.clear();
}

QLatin1String KMLog::colourName(int color)
{
    static const char *colours[] = {"#b00000", "#006400", "#202020"};
    return QLatin1String((color >= 0 && color <= 2) ? colours[color] : colours[2]);
}

QString KMLog::entryText(const KMLogEntry &e)
{
    QString out;
    out.reserve(9 + e.text.size());
    appendClockText(out, e.time);
    out += QLatin1Char(' ');
    out += e.text;
    return out;
}

QString KMLog::entryHtml(const KMLogEntry &e)
{
    // Paths and DICOM values are logged: everything is escaped.
    QString text = entryText(e).toHtmlEscaped();
    text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<span style=\"color:%1\">%2</span><br>").arg(colourName(e.color), text);
}

QString KMLog::logText(int type, bool html, bool newestFirst) const
{
    QString out;
    const int n = m_entries.size();
    for (int k = 0; k < n; ++k) {
        const KMLogEntry &e = m_entries.at(newestFirst ? n - 1 - k : k);
        if (e.type != type)
            continue;
        if (html)
            out += entryHtml(e);
        else
            out += entryText(e) + QLatin1Char('\n');
    }
    return out;
}

QString KMLog::logTextFrom(int type, int from) const
{
    QString out;
    for (int k = qMax(0, from); k < m_entries.size(); ++k) {
        if (m_entries.at(k).type == type)
            out += entryHtml(m_entries.at(k));
    }
    return out;
}

void KMLog::setLogFile(const QString &path)
{
    if (m_file.isOpen())
        m_file.close();
    if (path.isEmpty())
        return;
    m_file.setFileName(path);
    m_file.open(QIODevice::WriteOnly | QIODevice::Append);
}
