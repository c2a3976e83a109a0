#include "KMReadAhead.h"

#include "KMImage.h"

#include <QThread>

#include <dcmtk/dcmdata/dcdatset.h>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

KMReadAhead::KMReadAhead() = default;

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

bool KMReadAhead::hasRoom() const
{
    const int ahead = m_next - m_taken;
    return ahead == 0 || (ahead < maxFiles && m_bytes < maxBytes);
}

bool KMReadAhead::wantsRefill() const
{
    const int ahead = m_next - m_taken;
    return ahead == 0 || (ahead <= maxFiles / 4 && m_bytes <= maxBytes / 2);
}

void KMReadAhead::work(int reader)
{
#ifdef Q_OS_LINUX
    // Woken, a reader waits for a free core instead of taking the one of
    // the caller's thread, which it is there to spare.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
    for (;;) {
        int index = -1;
        QString path;
        std::vector<DcmDataset *> disposed;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            disposed.swap(m_disposed[std::size_t(reader)]);
            if (!m_stop && m_next < m_paths.size() && !hasRoom() && disposed.empty()) {
                ++m_waiting;
                m_room.wait(lock, [this] { return m_stop || wantsRefill(); });
                --m_waiting;
                disposed.swap(m_disposed[std::size_t(reader)]);
            }
            if (!m_stop && m_next < m_paths.size() && hasRoom()) {
                index = m_next++;
                path = m_paths.at(index);
            } else if (m_stop || m_next >= m_paths.size()) {
                ++m_finished;
                m_readerEnded[std::size_t(reader)] = true;
                if (m_finished == m_readers)
                    m_readable.notify_one();
                lock.unlock();
                for (DcmDataset *d : disposed)
                    delete d;
                return;
            }
        }
        for (DcmDataset *d : disposed)
            delete d;
        if (index < 0)
            continue;
        Read r;
        // Before it is read: a file renamed over the path later is not the one read.
        r.identity = KMFileIdentity::of(path);
        r.condition = KMImage::loadFile(path, &r.dataset, true, m_loadAll);
        if (r.condition.good() && r.dataset)
            r.records = KMSingleFilesDatasBase::recordsOf(r.dataset);
        const qint64 size = qMax<qint64>(0, r.identity.size);
        bool awaited = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (r.dataset)
                m_readBy[r.dataset] = reader;
            m_done.emplace(index, std::make_pair(std::move(r), size));
            m_bytes += size;
            awaited = m_takerWaiting && index == m_taken;
        }
        // Only the taker waits for a read, and only for the next one: waking
        // it for any other, or the other readers at all, costs a system call
        // and a turn at the lock for nothing.
        if (awaited)
            m_readable.notify_one();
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
    m_next = m_taken = 0;
}
