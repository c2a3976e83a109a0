#include "KMDicomNesting.h"

#include <QFile>
#include <QSet>
#include <QThread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Both byte orders hold 0xFE: one fast search for it, the neighbours checked.
qint64 countIn(const uchar *begin, qint64 size)
{
    const uchar *end = begin + size;
    qint64 count = 0;
    for (const uchar *p = begin; p < end; ++p) {
        p = static_cast<const uchar *>(std::memchr(p, 0xfe, size_t(end - p)));
        if (!p)
            break;
        if (end - p >= 4 && p[1] == 0xff && p[2] == 0x00 && p[3] == 0xe0)
            ++count; // FFFE,E000 little endian
        if (p > begin && end - p >= 3 && p[-1] == 0xff && p[1] == 0xe0 && p[2] == 0x00)
            ++count; // big endian
    }
    return count;
}

// Chunks go through one buffer per thread: a fresh one per file costs more
// in page faults than the counting.
constexpr qint64 chunkSize = 1 << 16;

char *chunkBuffer()
{
    thread_local std::vector<char> buffer(chunkSize);
    return buffer.data();
}

quint16 le16(const uchar *p)
{
    return quint16(p[0] | (p[1] << 8));
}

quint32 le32(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

// Where the data set may begin after the file meta information, and its
// transfer syntax. DCMTK ends the meta information where its group length
// says, or without one at the first element of another group; both places
// are kept when they differ, so that the count covers what DCMTK reads.
struct MetaInfo {
    QString transferSyntax;
    QSet<qint64> datasetOffsets;
    // Walked to an element of another group or to the end of the file, not
    // stopped at something it cannot follow.
    bool walkedToEnd = false;
    // Transfer Syntax UIDs met, and whether each names a syntax DCMTK knows
    // and reads as its bytes lie (not deflated).
    int transferSyntaxes = 0;
    bool onlyAsStored = true;
};

bool readAsStored(const QString &uid)
{
    const DcmXfer xfer(uid.toLatin1().constData());
    return xfer.getXfer() != EXS_Unknown && xfer.getStreamCompression() == ESC_none;
}

// head holds the first bytes of the file; what lies beyond is read from
// file, or taken as missing without one.
MetaInfo readMetaInfo(QFile *file, qint64 fileSize, const char *head, qint64 headSize)
{
    auto bytesAt = [&](qint64 pos, qint64 n) {
        if (pos + n <= headSize)
            return QByteArray::fromRawData(head + pos, int(n));
        return file && file->seek(pos) ? file->read(n) : QByteArray();
    };
    MetaInfo meta;
    qint64 pos = bytesAt(128, 4) == "DICM" ? 132 : 0;
    qint64 groupEnd = -1;
    for (int elements = 0; elements < 1000; ++elements) {
        const QByteArray h = bytesAt(pos, qMin<qint64>(12, fileSize - pos));
        if (h.size() < 8) {
            meta.walkedToEnd = pos == fileSize;
            break;
        }
        const auto *p = reinterpret_cast<const uchar *>(h.constData());
        if (le16(p) != 0x0002) {
            meta.walkedToEnd = true;
            break;
        }
        const char vr[3] = {h.at(4), h.at(5), 0};
        qint64 valuePos, length;
        if (DcmVR(vr).usesExtendedLengthEncoding()) {
            if (h.size() < 12)
                break;
            valuePos = pos + 12;
            length = le32(p + 8);
        } else {
            valuePos = pos + 8;
            length = le16(p + 6);
        }
        if (length == 0xffffffffLL || valuePos + length > fileSize)
            break;
        if (le16(p + 2) == 0x0000 && length == 4) {
            const QByteArray v = bytesAt(valuePos, 4);
            if (v.size() == 4)
                groupEnd = valuePos + 4 + le32(reinterpret_cast<const uchar *>(v.constData()));
        } else if (le16(p + 2) == 0x0010) {
            ++meta.transferSyntaxes;
            if (length < 256) {
                meta.transferSyntax = QString::fromLatin1(bytesAt(valuePos, length)).trimmed();
                meta.transferSyntax.remove(QChar(0));
            }
            meta.onlyAsStored = meta.onlyAsStored && length < 256 && readAsStored(meta.transferSyntax);
        }
        pos = valuePos + length;
    }
    meta.datasetOffsets.insert(pos);
    if (groupEnd > 0 && groupEnd <= fileSize)
        meta.datasetOffsets.insert(groupEnd);
    return meta;
}

// The item tags of a deflated data set, counted as DCMTK inflates it.
qint64 countInflated(const QString &path, qint64 offset)
{
    DcmInputFileStream stream(OFFilename(QFile::encodeName(path).constData()), offile_off_t(offset));
    if (stream.status().bad() || stream.installCompressionFilter(ESC_zlib).bad())
        return 0;
    KMItemTagCounter counter;
    char *buffer = chunkBuffer();
    while (stream.good() && !stream.eos()) {
        const offile_off_t got = stream.read(buffer, offile_off_t(chunkSize));
        if (got <= 0)
            break;
        counter.add(buffer, qint64(got));
    }
    return counter.count();
}

} // namespace

bool mayInflate(const char *head, qint64 headSize, qint64 fileSize)
{
    const MetaInfo meta = readMetaInfo(nullptr, fileSize, head, headSize);
    if (meta.transferSyntaxes > 0)
        return !meta.walkedToEnd || !meta.onlyAsStored;
    // None named: DCMTK reads such a data set as stored, unless the head is
    // file meta information that the walk above cannot follow (magic at the
    // start, group 0002 in big endian).
    const bool magicAt128 = headSize >= 132 && std::memcmp(head + 128, "DICM", 4) == 0;
    const bool metaLike = headSize >= 2
        && ((head[0] == 0x02 && head[1] == 0x00) || (head[0] == 0x00 && head[1] == 0x02)
            || (headSize >= 4 && std::memcmp(head, "DICM", 4) == 0));
    return magicAt128 || metaLike || !meta.walkedToEnd;
}

void KMItemTagCounter::add(const void *data, qint64 size)
{
    if (size <= 0)
        return;
    const auto *bytes = static_cast<const uchar *>(data);
    // A tag across the seam: the kept bytes and the first three new ones.
    uchar seam[6];
    const int head = int(qMin<qint64>(size, 3));
    std::memcpy(seam, m_tail, size_t(m_tailSize));
    std::memcpy(seam + m_tailSize, bytes, size_t(head));
    m_count += countIn(seam, m_tailSize + head) + countIn(bytes, size);
    if (size >= 3) {
        std::memcpy(m_tail, bytes + size - 3, 3);
        m_tailSize = 3;
    } else {
        const int seen = m_tailSize + head;
        m_tailSize = qMin(seen, 3);
        std::memcpy(m_tail, seam + seen - m_tailSize, size_t(m_tailSize));
    }
}

KMItemBoundedFileStream::KMItemBoundedFileStream(const QString &path, qint64 itemBudget)
    : DcmInputFileStream(OFFilename(QFile::encodeName(path).constData())), m_budget(itemBudget)
{
}

OFBool KMItemBoundedFileStream::eos()
{
    return m_exceeded || DcmInputFileStream::eos();
}

offile_off_t KMItemBoundedFileStream::avail()
{
    return m_exceeded ? 0 : DcmInputFileStream::avail();
}

offile_off_t KMItemBoundedFileStream::read(void *buf, offile_off_t buflen)
{
    if (m_exceeded)
        return 0;
    const offile_off_t got = DcmInputFileStream::read(buf, buflen);
    m_counter.add(buf, qint64(got));
    m_exceeded = m_budget >= 0 && m_counter.count() > m_budget;
    return got;
}

qint64 countItemTags(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    char *buffer = chunkBuffer();
    const qint64 headSize = qMax<qint64>(0, file.read(buffer, chunkSize));
    const MetaInfo meta = readMetaInfo(&file, file.size(), buffer, headSize);
    const bool deflated = DcmXfer(meta.transferSyntax.toLatin1().constData()).getStreamCompression() == ESC_zlib;
    qint64 rawEnd = file.size();
    if (deflated)
        for (qint64 offset : meta.datasetOffsets)
            rawEnd = qMin(rawEnd, offset);
    KMItemTagCounter counter;
    counter.add(buffer, qMin(headSize, rawEnd));
    if (headSize < rawEnd && file.seek(headSize)) {
        for (qint64 pos = headSize; pos < rawEnd;) {
            const qint64 got = file.read(buffer, qMin(chunkSize, rawEnd - pos));
            if (got <= 0)
                break;
            counter.add(buffer, got);
            pos += got;
        }
    }
    qint64 count = counter.count();
    if (deflated) {
        qint64 inflated = 0;
        for (qint64 offset : meta.datasetOffsets)
            inflated = qMax(inflated, countInflated(path, offset));
        count += inflated;
    }
    return count;
}

int sequenceDepth(DcmObject *object, int limit)
{
    if (!object || object->isLeaf())
        return 0;
    struct Level {
        DcmObject *container;
        DcmObject *current;
        int sequences; // sequences from the top down to this container
    };
    std::vector<Level> path{{object, nullptr, object->ident() == EVR_SQ ? 1 : 0}};
    int deepest = path.front().sequences;
    while (!path.empty() && deepest <= limit) {
        Level &top = path.back();
        DcmObject *next = top.container->nextInContainer(top.current);
        if (!next) {
            path.pop_back();
            continue;
        }
        top.current = next;
        if (next->isLeaf())
            continue;
        const int sequences = top.sequences + (next->ident() == EVR_SQ ? 1 : 0);
        deepest = qMax(deepest, sequences);
        path.push_back({next, nullptr, sequences});
    }
    return deepest;
}

bool runWithStack(std::size_t stackBytes, const std::function<void()> &f)
{
    bool ran = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        ran = true;
        f();
    }));
    thread->setStackSize(uint(qMin<std::size_t>(stackBytes, 0xfff00000u)));
    thread->start();
    thread->wait();
    return ran;
}
