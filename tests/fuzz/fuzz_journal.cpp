// The journal file reader over any bytes: it refuses or reads, never reads
// out of bounds, and what it reads is written back to the same rows.
#include "KMXRayJournal.h"
#include "KMXRayJournalEntryDef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    QList<KMXRayJournalItem> items;
    if (KMXRayJournal::parseJournalText(text, items).bad())
        return 0;
    (void)KMXRayJournal::csvText(items, QList<KMXRayJournalEntryDef>{KMXRayJournalEntryDef(QStringLiteral("Date"))});
    QList<KMXRayJournalItem> again;
    if (KMXRayJournal::parseJournalText(KMXRayJournal::journalText(items, {}), again).bad() || !(again == items))
        __builtin_trap();
    return 0;
}
