// The journal file reader over any bytes: it refuses or reads, never reads
// out of bounds, and what it reads is written back to the same rows. The
// rows' texts as the store makes them (cellText) give both files without a
// control byte outside their layout.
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

    for (KMXRayJournalItem &item : items)
        for (int f = 0; f < KMXRayJournalItem::FieldCount; ++f)
            if (!KMXRayJournalItem::isDateField(f))
                item.setText(f, KMXRayJournal::cellText(item.text(f)));
    const auto stray = [](const QByteArray &text, bool tabCells) {
        for (int i = 0; i < text.size(); ++i) {
            const char c = text.at(i);
            const bool layout = c == '\n' || (c == '\t' && tabCells)
                             || (c == '\r' && !tabCells && i + 1 < text.size() && text.at(i + 1) == '\n');
            if (!layout && (uchar(c) < 0x20 || c == 0x7f))
                return true;
        }
        return false;
    };
    const QList<KMXRayJournalEntryDef> columns{KMXRayJournalEntryDef(QStringLiteral("PatientsName"))};
    if (stray(KMXRayJournal::journalText(items, {}), true)
        || stray(KMXRayJournal::csvText(items, columns).toUtf8(), false))
        __builtin_trap();
    return 0;
}
