#pragma once

#include "KMObserver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QVector>

enum LogColor { LogColorFailure = 0, LogColorSuccess = 1, LogColorInfo = 2 };

struct KMLogEntry {
    int type;
    QDateTime time;
    QString text;
    int color;
    int flags;
};

// The product log. Every added line is kept, optionally appended to a file,
// and announced to the observers as message 10 with the log type as value.
class KMLog : public KMObserverSubject
{
public:
    static constexpr int MessageNewLine = 10;

    void add(int type, const QString &text, int color, int flags = 0);
    void clear();

    int count() const { return m_entries.size(); }
    const KMLogEntry &entry(int i) const { return m_entries.at(i); }

    // The whole log of one type. html: escaped, coloured lines; otherwise plain
    // lines. newestFirst reverses the order.
    QString logText(int type, bool html = true, bool newestFirst = false) const;
    // Lines [from, count()) of one type as HTML, for panes that append.
    QString logTextFrom(int type, int from) const;
    static QString entryHtml(const KMLogEntry &e);
    // The parts of a line as a pane shows it: the colour of a log colour
    // ("#rrggbb") and the line's text with the time in front.
    static QLatin1String colourName(int color);
    static QString entryText(const KMLogEntry &e);

    void setLogFile(const QString &path);
    QString logFile() const { return m_file.fileName(); }

private:
    QVector<KMLogEntry> m_entries;
    QFile m_file;
    QElapsedTimer m_sinceFlush;
};

KMLog *getLog();
void log(int type, const QString &text, int color, int flags = 0);
