#pragma once

#include <QString>
#include <QStringList>

// Wildcard patterns as technicians type them: '*' any run of characters (also
// none), '?' one character, '[...]' one of a set ('a-z' ranges, '!' or '^'
// first negates). A '[' without its ']' stands for itself. No character is
// special beyond these; '/' and '\' are ordinary. The whole text must match.
class KMWildcard
{
public:
    explicit KMWildcard(const QString &pattern = QString(), Qt::CaseSensitivity cs = Qt::CaseInsensitive);
    bool matches(const QString &text) const;
    QString pattern() const { return m_pattern; }

    static bool match(const QString &pattern, const QString &text, Qt::CaseSensitivity cs = Qt::CaseInsensitive);

private:
    QString m_pattern;
    Qt::CaseSensitivity m_cs;
};

// Any of the patterns matches.
class KMWildcardList
{
public:
    explicit KMWildcardList(const QStringList &patterns = QStringList(), Qt::CaseSensitivity cs = Qt::CaseInsensitive);
    bool isEmpty() const { return m_list.isEmpty(); }
    bool matchesAny(const QString &text) const;

private:
    QList<KMWildcard> m_list;
};
