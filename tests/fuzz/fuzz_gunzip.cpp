// gzip archives of the DIX-Ray export: members, headers and sizes as the
// stream states them. Nothing is written past the limit, a refused or
// broken stream says so, and the stored name never leaves its folder.
#include "ZDIXRaySource.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Small enough to keep a bomb cheap, large enough for every seed.
    constexpr qint64 limit = 1 << 20;
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    QByteArray unpacked;
    QBuffer out(&unpacked);
    out.open(QIODevice::WriteOnly);
    const ZDIXRaySource::Gunzipped g = ZDIXRaySource::inflateGzip(in, out, limit);
    if (g.size != unpacked.size() || g.size > limit)
        __builtin_trap();
    if ((g.fault == ZDIXRaySource::Gunzipped::Broken) == g.detail.isEmpty())
        __builtin_trap();
    if (g.fault == ZDIXRaySource::Gunzipped::WriteFailed || g.fault == ZDIXRaySource::Gunzipped::OutOfMemory)
        __builtin_trap();
    const QString name = ZDIXRaySource::gunzipTargetName(g.storedName, QStringLiteral("ARCH.GZ"));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\0')))
        __builtin_trap();
    return 0;
}
