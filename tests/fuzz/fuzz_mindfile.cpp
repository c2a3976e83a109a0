// Exports of the DIX-Ray / Examion "mind" database: a field table, then
// fixed-width records whose widths and positions the file itself states.
#include "ZMindDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const MindMap map = ZMindDatabase::parse(bytes, 2025);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Keys are the trimmed file names; a blank one never becomes a record.
        if (it.key().isEmpty() || it.key() != it.key().trimmed())
            __builtin_trap();
        if (it->dateTime.isValid() && it->dateTime.date().year() > 2025)
            __builtin_trap();
    }
    return 0;
}
