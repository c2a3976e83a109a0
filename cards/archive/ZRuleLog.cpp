/*
 * Writes the record rules' collected log lines to the product log.
 */
#include "ZRuleLog.h"

#include "KMLog.h"

void ZRuleLog::writeToLog(int type) const
{
    for (const ZLogLine &l : m_lines)
        log(type, l.text, l.color, l.flags);
}
