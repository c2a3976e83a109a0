// Arcforge table exports as they arrive: any bytes, any separator, any
// number of separators in a complete record. The first byte picks the
// separator, the second the separator count; the rest is the export. The
// first values of a record also go through the location match of the
// look-up.
#include "ZArcforgeTables.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QChar separator = ZArcforge::separatorForId(data[0] % 4);
    const int separatorCount = data[1] % 16;
    QByteArray text(reinterpret_cast<const char *>(data + 2), int(size - 2));
    QBuffer buf(&text);
    buf.open(QIODevice::ReadOnly);
    ZArcforge::RecordReader reader(&buf, separator, separatorCount);
    for (;;) {
        const ZArcforge::RecordReader::Result r = reader.next();
        if (r == ZArcforge::RecordReader::End) {
            if (reader.bytesRead() != text.size())
                __builtin_trap(); // every byte belongs to a record or an empty line
            break;
        }
        if (r == ZArcforge::RecordReader::NoSeparator) {
            if (reader.line().contains(separator) || reader.line().isEmpty())
                __builtin_trap();
            break;
        }
        const QStringList &values = reader.values();
        if (values.isEmpty() || values.size() > text.size() + 1)
            __builtin_trap();
        for (const QString &v : values)
            if (v.contains(separator) || v.contains(QLatin1Char('\n')))
                __builtin_trap();
        // A row's location against a source path, both as the export gives them.
        ZArcforge::locationFits(values.first(), values.value(1), values.value(2));
    }
    return 0;
}
