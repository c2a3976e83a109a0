#include "ZFrameContainer.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QList>

namespace {

constexpr int TextBytes = 1000;

// Header and trailers end at their first zero byte.
QByteArray textOf(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

// Field 2 of a "#"-separated line; 0 when it is missing or no number.
qint64 thirdField(const QByteArray &line)
{
    const QList<QByteArray> fields = line.split('#');
    return fields.size() > 2 ? fields.at(2).trimmed().toLongLong() : 0;
}

// Whether anything but zero bytes lies from pos to the end of the file. Some
// exports pad a container with zeros after its end; any other byte there can
// only be frames that the split would drop.
bool dataFrom(QIODevice &in, qint64 pos)
{
    const qint64 end = in.size();
    if (pos >= end)
        return false;
    if (!in.seek(pos))
        return true;
    QByteArray buffer(int(qMin<qint64>(end - pos, 64 << 10)), Qt::Uninitialized);
    for (qint64 left = end - pos; left > 0;) {
        const qint64 n = in.read(buffer.data(), qMin<qint64>(left, buffer.size()));
        if (n <= 0)
            return true; // unreadable: no proof that it is padding
        for (qint64 i = 0; i < n; ++i) {
            if (buffer.at(int(i)) != '\0')
                return true;
        }
        left -= n;
    }
    return false;
}

} // namespace

namespace ZFrameContainer {

Header parseHeader(const QByteArray &head)
{
    const QByteArray h = textOf(head.left(TextBytes));
    const QList<QByteArray> parts = h.split('\n');
    Header out;
    out.frameCount = parts.size() > 1 ? thirdField(parts.at(1)) : 0;
    out.firstSize = parts.size() > 3 ? thirdField(parts.at(3)) : 0;
    // With four lines, the fifth part is the first frame's start up to its
    // first zero byte: the frame begins right after the fourth line feed.
    out.firstOffset = h.size() - (parts.size() == 5 ? parts.at(4).size() : 0);
    return out;
}

Trailer parseTrailer(const QByteArray &text)
{
    const QByteArray t = textOf(text.left(TextBytes));
    const QList<QByteArray> s = t.split('\n');
    Trailer out;
    if (s.size() < 2)
        return out;
    out.valid = true;
    out.last = s.at(0) == "#*lastfile*#";
    out.incomplete = s.size() > 3 && s.at(2).startsWith("T-PICTYP");
    out.nextSize = thirdField(s.at(1));
    // As in the header: with two lines, the third part is the next frame's start.
    out.advance = t.size() - (s.size() == 3 ? s.at(2).size() : 0);
    return out;
}

Walk walk(QIODevice &in, const std::function<void(const Frame &)> &onFrame)
{
    Walk w;
    if (!in.seek(0))
        return w;
    const Header h = parseHeader(in.read(TextBytes));
    if (h.frameCount <= 0) {
        w.fault = Fault::NoFrames;
        return w;
    }
    const qint64 fileSize = in.size();
    qint64 offset = h.firstOffset;
    qint64 size = h.firstSize;
    for (qint64 i = 0; i < h.frameCount; ++i) {
        Frame f;
        f.index = int(qMin<qint64>(i, INT_MAX));
        f.offset = offset;
        f.size = size;
        if (size <= 0) {
            w.fault = Fault::BadSize;
            w.faultFrame = f;
            return w;
        }
        const qint64 there = qBound<qint64>(0, fileSize - offset, size);
        if (there < size || !in.seek(offset)) {
            w.fault = Fault::ShortFrame;
            w.faultFrame = f;
            w.bytesThere = there;
            return w;
        }
        f.zipped = in.read(2) == "PK";
        const Trailer t = in.seek(offset + size) ? parseTrailer(in.read(TextBytes)) : Trailer();
        if (!t.valid) {
            w.fault = Fault::BadTrailer;
            w.faultFrame = f;
            return w;
        }
        onFrame(f);
        ++w.frames;
        const qint64 next = offset + size + t.advance;
        const bool countReached = i + 1 >= h.frameCount;
        // A last-file mark or a cut-off export may still state a next size;
        // only data after the trailer shows a frame there.
        const bool ends = t.last || t.incomplete;
        if (ends ? dataFrom(in, next) : countReached && (t.nextSize > 0 || dataFrom(in, next))) {
            w.fault = Fault::MoreFrames;
            w.faultFrame = f;
            return w;
        }
        if (ends) {
            w.incomplete = t.incomplete && !t.last;
            break;
        }
        offset = next;
        size = t.nextSize;
    }
    return w;
}

QString faultText(const Walk &w)
{
    switch (w.fault) {
    case Fault::None:
        return QString();
    case Fault::NoFrames:
        return QCoreApplication::translate("ZDIXRayCard", "Die Datei enthält keine Frames.");
    case Fault::ShortFrame:
        return QCoreApplication::translate("ZDIXRayCard", "Frame %1 ist unvollständig: %2 von %3 Bytes vorhanden.")
            .arg(w.faultFrame.index)
            .arg(w.bytesThere)
            .arg(w.faultFrame.size);
    case Fault::MoreFrames:
        return QCoreApplication::translate("ZDIXRayCard",
                                           "Die Frames enden nicht dort, wo Kopf und Frame-Informationen es angeben.");
    case Fault::BadSize:
    case Fault::BadTrailer:
        break;
    }
    return QCoreApplication::translate("ZDIXRayCard", "Fehlerhafte Frame-Informationen");
}

QString faultDetails(const Walk &w)
{
    if (w.fault == Fault::BadSize)
        return QCoreApplication::translate("ZDIXRayCard", "Frame %1: Größe %2").arg(w.faultFrame.index).arg(w.faultFrame.size);
    if (w.fault == Fault::BadTrailer)
        return QCoreApplication::translate("ZDIXRayCard", "nach Frame %1").arg(w.faultFrame.index);
    if (w.fault == Fault::MoreFrames)
        return QCoreApplication::translate("ZDIXRayCard", "Nach Frame %1 folgen weitere Daten.").arg(w.faultFrame.index);
    return QString();
}

QString faultLogText(const Walk &w)
{
    switch (w.fault) {
    case Fault::None:
        return QString();
    case Fault::NoFrames:
        return QStringLiteral("container holds no frame");
    case Fault::ShortFrame:
        return QStringLiteral("incomplete frame %1 (%2 of %3 bytes)")
            .arg(w.faultFrame.index)
            .arg(w.bytesThere)
            .arg(w.faultFrame.size);
    case Fault::MoreFrames:
        return QStringLiteral("more data after the last frame (frame %1)").arg(w.faultFrame.index);
    case Fault::BadSize:
    case Fault::BadTrailer:
        break;
    }
    return QStringLiteral("wrong frame information");
}

} // namespace ZFrameContainer
