// "MGDCMS" frame containers: frame counts, sizes and trailers as the file
// states them. Every frame handed on lies within the file, after the one
// before it, and the walk ends.
#include "ZFrameContainer.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    qint64 end = 0;
    int count = 0;
    const ZFrameContainer::Walk w = ZFrameContainer::walk(in, [&](const ZFrameContainer::Frame &f) {
        if (f.size <= 0 || f.offset < end || f.offset + f.size > bytes.size() || f.index != count)
            __builtin_trap();
        if (f.zipped != bytes.mid(f.offset, 2).startsWith("PK"))
            __builtin_trap();
        end = f.offset + f.size;
        ++count;
    });
    if (w.frames != count || (w.fault == ZFrameContainer::Fault::None) != ZFrameContainer::faultText(w).isEmpty())
        __builtin_trap();
    (void)ZFrameContainer::faultDetails(w);
    (void)ZFrameContainer::faultLogText(w);
    return 0;
}
