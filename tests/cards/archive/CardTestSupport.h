#pragma once

#include "KMLog.h"
#include "QuorinTest.h"
#include "ZRuleLog.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>
#include <QStringList>

#include <functional>

namespace CardTest {

using QuorinTest::readFile;
using QuorinTest::writeFile;

// A rule's log lines as "colour text", so a table states text and colour at once.
inline QStringList linesOf(const ZRuleLog &log)
{
    QStringList out;
    for (const ZLogLine &l : log.lines())
        out << QString::number(l.color) + QLatin1Char(' ') + l.text;
    return out;
}

// The log's lines from entry `from` on.
inline QStringList logSince(int from)
{
    QStringList lines;
    for (int i = from; i < getLog()->count(); ++i)
        lines << getLog()->entry(i).text;
    return lines;
}

// A click that arrives while the run processes its first events: the stop
// button pressed right after the start.
inline void queueClick(QAbstractButton *button)
{
    QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
}

// Runs what once, the moment the log gets its n-th line starting with
// prefix: another program, or the user, at work while the run is at a
// given file.
class OnLogLine : public KMObserver
{
public:
    OnLogLine(const QString &prefix, int n, std::function<void()> what)
        : KMObserver(false, {KMLog::MessageNewLine}), m_prefix(prefix), m_n(n), m_what(std::move(what))
    {
        getLog()->attachObserver(this);
    }
    ~OnLogLine() override { getLog()->detachObserver(this); }
    void observerMessage(KMObserverSubject *, const KMObserverParms &) override
    {
        const KMLog *log = getLog();
        if (log->count() > 0 && log->entry(log->count() - 1).text.startsWith(m_prefix) && ++m_seen == m_n)
            m_what();
    }
    // Lines seen so far that start with prefix.
    int seen() const { return m_seen; }

private:
    QString m_prefix;
    int m_n;
    int m_seen = 0;
    std::function<void()> m_what;
};

// Clicks the button once, the moment the log gets a line starting with
// prefix: a stop pressed while a given file is at work, whenever the run
// next looks at its events.
class ClickOnLogLine : public OnLogLine
{
public:
    ClickOnLogLine(QAbstractButton *button, const QString &prefix)
        : OnLogLine(prefix, 1, [button] { queueClick(button); })
    {
    }
};

// Files below dir, relative, sorted.
inline QStringList filesBelow(const QString &dir)
{
    QStringList out;
    const QDir base(dir);
    QList<QString> todo{dir};
    while (!todo.isEmpty()) {
        const QDir d(todo.takeFirst());
        for (const QFileInfo &fi : d.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (fi.isDir())
                todo << fi.absoluteFilePath();
            else
                out << base.relativeFilePath(fi.absoluteFilePath());
        }
    }
    out.sort();
    return out;
}

} // namespace CardTest
