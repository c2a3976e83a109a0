#include "KMReadAhead.h"

#include "KMDicomNesting.h"
#include "KMImage.h"

#include <QFile>
#include <QThread>

#include <algorithm>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

namespace {
std::function<void(const QString &)> s_beforeReading;
std::function<void(int, int)> s_onBegin;

// What memoryOf counts for each element or item beside its value.
constexpr qint64 perElement = qint64(sizeof(DcmElement));
// A file's bound is not yet found.
constexpr qint64 notFound = -2;

// The value's bytes when they were read into memory.
qint64 loadedBytes(DcmElement *element)
{
    const Uint32 length = element->getLengthField();
    return element->valueLoaded() && length != DCM_UndefinedLength ? qint64(length) : 0;
}
} // namespace

void KMReadAhead::setBeforeReading(std::function<void(const QString &)> hook)
{
    s_beforeReading = std::move(hook);
}

void KMReadAhead::setOnBegin(std::function<void(int, int)> hook)
{
    s_onBegin = std::move(hook);
}

qint64 KMReadAhead::memoryBoundOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // Non-blocking and checked again once open: a file swapped for a pipe
    // meanwhile neither stalls the reader nor is read.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // File meta information takes a few hundred bytes: one read.
    char head[4096];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got < 0 || mayInflate(head, qint64(got), qint64(st.st_size)))
        return -1;
    // Read as stored, each value holds no more than its bytes in the file
    // and each element or item, 8 bytes there at the least, counts
    // perElement: at most perElement / 8 times the file's size.
    return qint64(st.st_size) * ((perElement + 7) / 8);
}

qint64 KMReadAhead::memoryOf(DcmDataset *dataset)
{
    if (!dataset)
        return 0;
    // Each element also costs its object: a set of a million tiny values is
    // not small.
    qint64 bytes = 0;
    DcmStack stack;
    while (dataset->nextObject(stack, OFTrue).good()) {
        DcmObject *object = stack.top();
        bytes += perElement;
        if (!object->isLeaf())
            continue;
        DcmElement *element = static_cast<DcmElement *>(object);
        bytes += loadedBytes(element);
        if (element->ident() != EVR_PixelData)
            continue;
        // Compressed pixel data are held as fragments beside the element.
        DcmPixelData *pixels = static_cast<DcmPixelData *>(element);
        E_TransferSyntax xfer = EXS_Unknown;
        const DcmRepresentationParameter *param = nullptr;
        pixels->getOriginalRepresentationKey(xfer, param);
        DcmPixelSequence *fragments = nullptr;
        if (!DcmXfer(xfer).isEncapsulated() || pixels->getEncapsulatedRepresentation(xfer, param, fragments).bad()
            || !fragments)
            continue;
        for (unsigned long i = 0; i < fragments->card(); ++i) {
            DcmPixelItem *fragment = nullptr;
            if (fragments->getItem(fragment, i).good() && fragment)
                bytes += perElement + loadedBytes(fragment);
        }
    }
    return bytes;
}

KMReadAhead::KMReadAhead(qint64 boundBytes)
    : m_maxBytes(boundBytes)
{
}

KMReadAhead::~KMReadAhead()
{
    clear();
}

void KMReadAhead::start(const QStringList &paths, bool loadAllData, int threads)
{
    clear();
    if (paths.isEmpty())
        return;
    m_paths = paths;
    m_loadAll = loadAllData;
    m_next = m_taken = 0;
    m_bytes = 0;
    m_bounds.fill(notFound);
    m_found = 0;
    m_readingBound = 0;
    m_readingUnbounded = 0;
    m_stop = false;
    m_waiting = m_finished = 0;
    const int readers = qBound(1, threads, maxThreads);
    m_readers = readers;
    m_disposed.assign(std::size_t(readers), {});
    m_readerEnded.assign(std::size_t(readers), false);
    for (int i = 0; i < readers; ++i) {
        QThread *t = QThread::create([this, i] { work(i); });
        // Reading nests a level of the caller's stack per sequence item; the
        // reader bounds that to what a main thread's stack holds.
        t->setStackSize(16u << 20);
        t->start();
        m_threads.append(t);
    }
}

// Why no more than the bound plus one file is ever ahead, whatever the
// sizes: a file is begun only when nothing is ahead, or when what is held
// (at its memory) and what is being read (each file at its bound, and none
// begun while a file without one is read) comes to less than the bound.
// Each file is counted at no less than it holds in the end, and the count
// only falls as files are read and taken. So when the last file now ahead
// was begun, all the others were counted and came to less than the bound:
// with it, less than the bound plus that one file. Nor does the taker wait
// for ever: once all before the next file in the list are taken, nothing is
// ahead, take() wakes the readers and the next file is begun whatever it
// holds.
bool KMReadAhead::within(qint64 limit) const
{
    return m_readingUnbounded == 0 && m_bytes + m_readingBound < limit;
}

bool KMReadAhead::hasRoom() const
{
    const int ahead = m_next - m_taken;
    return ahead == 0 || (ahead < maxFiles && within(m_maxBytes));
}

bool KMReadAhead::wantsRefill() const
{
    const int ahead = m_next - m_taken;
    return ahead == 0 || (ahead <= maxFiles / 4 && within(m_maxBytes / 2 + 1));
}

KMReadAhead::Step KMReadAhead::nextStep() const
{
    if (m_stop || m_next >= m_paths.size())
        return Step::End;
    if (!hasRoom())
        return Step::Wait;
    // A lone reader reads no other file when it begins one: it needs no bound.
    if (m_readers == 1 || boundAt(m_next) != notFound)
        return Step::Read;
    return Step::Find;
}

int KMReadAhead::toFind()
{
    // While another reader finds the next file's bound, the following ones';
    // when all of those are being found too, the next one again rather than
    // wait for a reader that the system may have put aside.
    if (m_found < m_paths.size() && m_found < m_next + 2 * m_readers)
        return m_found++;
    return m_next;
}

void KMReadAhead::work(int reader)
{
#ifdef Q_OS_LINUX
    // Woken, a reader waits for a free core instead of taking the one of
    // the caller's thread, which it is there to spare.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
    // What a reader brings to its next turn at the lock, which also gives
    // it its next file: the read it finished, and the bound it found.
    int readIndex = -1;
    Read read;
    qint64 readMemory = 0;
    qint64 readBound = 0;
    int foundIndex = -1;
    qint64 foundBound = 0;
    for (;;) {
        int index = -1;
        int first = 0;
        qint64 bound = 0;
        QString path;
        std::vector<DcmDataset *> disposed;
        Step step;
        bool awaited = false;
        bool wakeReaders = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (readIndex >= 0) {
                if (read.dataset)
                    m_readBy[read.dataset] = reader;
                m_done.emplace(readIndex, std::make_pair(std::move(read), readMemory));
                m_bytes += readMemory;
                if (readBound < 0)
                    --m_readingUnbounded;
                else
                    m_readingBound -= readBound;
                awaited = m_takerWaiting && readIndex == m_taken;
                // Waiting readers counted this file at its bound; read, it
                // may leave room for them.
                wakeReaders = m_waiting > 0 && wantsRefill();
                readIndex = -1;
            }
            // Not when it was begun meanwhile, found by another reader too.
            if (foundIndex >= m_next)
                boundAt(foundIndex) = foundBound;
            foundIndex = -1;
            disposed.swap(m_disposed[std::size_t(reader)]);
            step = nextStep();
            if (step == Step::Wait && disposed.empty()) {
                // Not after the wait: the taker and the others would wait as long.
                if (awaited)
                    m_readable.notify_one();
                if (wakeReaders)
                    m_room.notify_all();
                awaited = wakeReaders = false;
                ++m_waiting;
                m_room.wait(lock, [this] { return m_stop || (wantsRefill() && nextStep() != Step::Wait); });
                --m_waiting;
                disposed.swap(m_disposed[std::size_t(reader)]);
                step = nextStep();
            }
            if (step == Step::Read) {
                index = m_next++;
                first = m_taken;
                bound = m_readers == 1 ? -1 : boundAt(index);
                boundAt(index) = notFound;
                if (bound < 0)
                    ++m_readingUnbounded;
                else
                    m_readingBound += bound;
                path = m_paths.at(index);
            } else if (step == Step::Find) {
                index = toFind();
                path = m_paths.at(index);
            } else if (step == Step::End) {
                ++m_finished;
                m_readerEnded[std::size_t(reader)] = true;
                awaited = awaited || m_finished == m_readers;
            }
        }
        // Only the taker waits for a read, and only for the next one: waking
        // it for any other, or the other readers at all, costs a system call
        // and a turn at the lock for nothing.
        if (awaited)
            m_readable.notify_one();
        if (wakeReaders)
            m_room.notify_all();
        for (DcmDataset *d : disposed)
            delete d;
        if (step == Step::End)
            return;
        if (step == Step::Find) {
            foundIndex = index;
            foundBound = memoryBoundOf(path);
            continue;
        }
        if (step != Step::Read)
            continue;
        if (s_onBegin)
            s_onBegin(index, first);
        read = Read();
        // Before it is read: a file renamed over the path later is not the one read.
        read.identity = KMFileIdentity::of(path);
        if (s_beforeReading)
            s_beforeReading(path);
        read.condition = KMImage::loadFile(path, &read.dataset, true, m_loadAll);
        if (read.condition.good() && read.dataset)
            read.records = KMSingleFilesDatasBase::recordsOf(read.dataset);
        // Only known now: how much a file takes in memory is not told by its
        // size on disk (deflated, or values left there).
        readMemory = memoryOf(read.dataset);
        readBound = bound;
        readIndex = index;
    }
}

bool KMReadAhead::take(const QString &path, Read *read)
{
    if (m_threads.isEmpty() || m_taken >= m_paths.size() || m_paths.at(m_taken) != path) {
        clear();
        return false;
    }
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto ready = [this] { return m_done.count(m_taken) > 0 || m_finished == m_readers; };
        m_takerWaiting = true;
        m_readable.wait(lock, ready);
        m_takerWaiting = false;
        const auto it = m_done.find(m_taken);
        if (it == m_done.end())
            return false;
        *read = std::move(it->second.first);
        m_bytes -= it->second.second;
        m_done.erase(it);
        ++m_taken;
        wake = m_waiting > 0 && wantsRefill();
    }
    if (wake)
        m_room.notify_all();
    return true;
}

void KMReadAhead::dispose(DcmDataset *dataset)
{
    if (!dataset)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto by = m_readBy.find(dataset);
        int reader = 0;
        if (by != m_readBy.end()) {
            reader = by->second;
            m_readBy.erase(by);
        }
        // The reader that read it, if still there, frees it at its next
        // turn: the memory goes back to the allocator that reader takes from,
        // without making it wait on another thread's freeing.
        if (!m_readerEnded.empty() && !m_readerEnded[std::size_t(reader)]) {
            m_disposed[std::size_t(reader)].push_back(dataset);
            return;
        }
    }
    delete dataset;
}

void KMReadAhead::clear()
{
    if (!m_threads.isEmpty()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_room.notify_all();
        for (QThread *t : qAsConst(m_threads)) {
            t->wait();
            delete t;
        }
        m_threads.clear();
    }
    for (auto &d : m_done)
        delete d.second.first.dataset;
    m_done.clear();
    for (const std::vector<DcmDataset *> &list : m_disposed) {
        for (DcmDataset *d : list)
            delete d;
    }
    m_disposed.clear();
    m_readerEnded.clear();
    m_readBy.clear();
    m_paths.clear();
    m_bytes = 0;
    m_bounds.fill(notFound);
    m_found = 0;
    m_readingBound = 0;
    m_readingUnbounded = 0;
    m_next = m_taken = 0;
}
