#include "KMLog.h"

#include <QTextStream>

#include <limits>

KMLog *getLog()
{
    static KMLog theLog;
    return &theLog;
}

void log(int type, const QString &text, int color, int flags)
{
    getLog()->add(type, text, color, flags);
}

namespace {
// The local time of one second, worked out once: a run writes thousands of
// lines a second, and a time-zone conversion for each would cost more than
// the line itself.
struct LocalSecond {
    qint64 second = std::numeric_limits<qint64>::min();
    QString stamp;     // "yyyy-MM-dd hh:mm:ss"
    QString clock;     // "hh:mm:ss"

    void moveTo(qint64 msecs)
    {
        const qint64 s = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
        if (s == second)
            return;
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(s * 1000);
        second = s;
        stamp = local.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        clock = stamp.right(8);
    }
};

LocalSecond &lineSecond()
{
    static LocalSecond s;
    return s;
}
} // namespace

void KMLog::add(int type, const QString &text, int color, int flags)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    LocalSecond &second = lineSecond();
    second.moveTo(now);
    KMLogEntry e{type, QDateTime::fromMSecsSinceEpoch(now, Qt::UTC), text, color, flags};
    m_entries.append(e);
    if (m_file.isOpen()) {
        const QString line = second.stamp + QLatin1Char('.')
            + QString::number(now - second.second * 1000).rightJustified(3, QLatin1Char('0')) + QLatin1Char(' ')
            + QString::number(color) + QLatin1Char(' ') + text + QLatin1Char('\n');
        m_file.write(line.toUtf8());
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
    // Panes show the lines in order: most share the second of the one before.
    static LocalSecond shown;
    shown.moveTo(e.time.toMSecsSinceEpoch());
    return shown.clock + QLatin1Char(' ') + e.text;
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
