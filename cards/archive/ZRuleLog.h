#pragma once

#include "KMLog.h"

#include <QList>
#include <QString>

// One line a rule wants in the product log: text and colour (0 failure,
// 1 success, 2 information), and the log's integer (1 marks the tag
// editor's change lines, 0 every other line).
struct ZLogLine {
    QString text;
    int color = LogColorInfo;
    int flags = 0;

    bool operator==(const ZLogLine &o) const { return text == o.text && color == o.color && flags == o.flags; }
    bool operator!=(const ZLogLine &o) const { return !(*this == o); }
};

// The log lines of the record rules, collected so that the rules need no
// product log and tests can read them; the card writes them with writeToLog().
class ZRuleLog
{
public:
    void info(const QString &text) { m_lines.append({text, LogColorInfo}); }
    void failure(const QString &text) { m_lines.append({text, LogColorFailure}); }
    void add(const QString &text, int color, int flags) { m_lines.append({text, color, flags}); }

    const QList<ZLogLine> &lines() const { return m_lines; }
    bool isEmpty() const { return m_lines.isEmpty(); }
    void clear() { m_lines.clear(); }

    // Every line to the product log as log(type, text, colour, flags), in order.
    void writeToLog(int type = 0) const;

private:
    QList<ZLogLine> m_lines;
};
