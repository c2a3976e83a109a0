/*
 * Matches whole texts against shell-like wildcard patterns. match walks pattern and text once with
 * two indices, handing each '[' to matchSet and comparing other characters through sameChar.
 * KMWildcard keeps one pattern with its case sensitivity and calls match. KMWildcardList keeps the
 * non-empty patterns and stops at the first one that matches.
 */
#include "KMWildcard.h"

namespace {
inline bool sameChar(QChar a, QChar b, Qt::CaseSensitivity cs)
{
    // Equal characters match under either sensitivity; case-insensitive comparison compares the
    // case-folded forms.
    if (a == b)
        return true;
    return cs == Qt::CaseInsensitive && a.toCaseFolded() == b.toCaseFolded();
}

// Matches a bracket set starting at p[i] == '['. Returns the index after the
// closing ']' and sets matched, or -1 when the bracket is not closed.
int matchSet(const QString &p, int i, QChar c, Qt::CaseSensitivity cs, bool &matched)
{
    int j = i + 1;
    bool negate = false;
    if (j < p.size() && (p.at(j) == QLatin1Char('!') || p.at(j) == QLatin1Char('^'))) {
        negate = true;
        ++j;
    }
    bool found = false;
    bool first = true;
    // The first character after '[' or the negation mark is taken as a member even when it is ']',
    // so "[]a]" matches ']' or 'a'.
    while (j < p.size() && (first || p.at(j) != QLatin1Char(']'))) {
        first = false;
        const QChar lo = p.at(j);
        // A '-' forms a range only between two members: in "[a-]" the '-' is a member and ']'
        // closes the set. Case-insensitive ranges also accept c's folded form within the folded
        // bounds, or its upper-case form within the bounds as written.
        if (j + 2 < p.size() && p.at(j + 1) == QLatin1Char('-') && p.at(j + 2) != QLatin1Char(']')) {
            const QChar hi = p.at(j + 2);
            const QChar cf = c.toCaseFolded();
            if ((c >= lo && c <= hi)
                || (cs == Qt::CaseInsensitive && ((cf >= lo.toCaseFolded() && cf <= hi.toCaseFolded())
                                                  || (c.toUpper() >= lo && c.toUpper() <= hi))))
                found = true;
            j += 3;
        } else {
            if (sameChar(lo, c, cs))
                found = true;
            ++j;
        }
    }
    // The pattern ran out before a closing ']', and the caller then treats the '[' as a literal
    // character.
    if (j >= p.size())
        return -1;
    // For example, "[!a-c]" against 'd' gives found false and negate true, so matched is true.
    matched = (found != negate);
    return j + 1;
}
} // namespace

KMWildcard::KMWildcard(const QString &pattern, Qt::CaseSensitivity cs) : m_pattern(pattern), m_cs(cs) {}

bool KMWildcard::matches(const QString &text) const
{
    return match(m_pattern, text, m_cs);
}

bool KMWildcard::match(const QString &p, const QString &t, Qt::CaseSensitivity cs)
{
    // Iterative matcher with one backtrack point for the last '*': linear in
    // practice, never exponential.
    int pi = 0, ti = 0;
    // starP is the last '*' seen, and starT is the text index where that star's match currently
    // ends.
    int starP = -1, starT = -1;
    while (ti < t.size()) {
        if (pi < p.size()) {
            const QChar pc = p.at(pi);
            if (pc == QLatin1Char('*')) {
                starP = pi++;
                starT = ti;
                continue;
            }
            if (pc == QLatin1Char('?')) {
                ++pi;
                ++ti;
                continue;
            }
            if (pc == QLatin1Char('[')) {
                bool matched = false;
                const int next = matchSet(p, pi, t.at(ti), cs, matched);
                // A closed set that does not match falls through to the backtrack below, not to a
                // literal comparison of '['.
                if (next >= 0) {
                    if (matched) {
                        pi = next;
                        ++ti;
                        continue;
                    }
                } else if (sameChar(pc, t.at(ti), cs)) {
                    ++pi;
                    ++ti;
                    continue;
                }
            } else if (sameChar(pc, t.at(ti), cs)) {
                ++pi;
                ++ti;
                continue;
            }
        }
        // On a mismatch, the last '*' absorbs one more text character and matching resumes after
        // it. For example, with "*b" on "aab" the star covers "", then "a", then "aa", before 'b'
        // matches.
        if (starP >= 0) {
            pi = starP + 1;
            ti = ++starT;
            continue;
        }
        return false;
    }
    // The text is used up, so only trailing stars may remain: "a*" matches "a", and an empty
    // pattern matches only empty text.
    while (pi < p.size() && p.at(pi) == QLatin1Char('*'))
        ++pi;
    return pi == p.size();
}

KMWildcardList::KMWildcardList(const QStringList &patterns, Qt::CaseSensitivity cs)
{
    for (const QString &p : patterns) {
        // Empty patterns are dropped, so a list of only empty strings is empty and matchesAny
        // returns false.
        if (!p.isEmpty())
            m_list.append(KMWildcard(p, cs));
    }
}

bool KMWildcardList::matchesAny(const QString &text) const
{
    for (const KMWildcard &w : m_list) {
        if (w.matches(text))
            return true;
    }
    return false;
}
