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

void KMReadAhead::start(const QStringList &paths)
{
    clear();
    if (paths.isEmpty())
        return;
    m_paths = paths;
    m_next = m_taken = 0;
    m_bytes = 0;
    m_stop = m_readerWaits = m_readerDone = false;
    m_thread = QThread::create([this] { work(); });
    // Reading nests a level of the caller's stack per sequence item; the
    // reader bounds that to what a main thread's stack holds.
    m_thread->setStackSize(16u << 20);
    m_thread->start();
}

bool KMReadAhead::hasRoom() const
{
    return m_done.empty() || (int(m_done.size()) < maxFiles && m_bytes < maxBytes);
}

bool KMReadAhead::wantsRefill() const
{
    return m_done.empty() || (int(m_done.size()) <= maxFiles / 4 && m_bytes <= maxBytes / 2);
}

void KMReadAhead::work()
{
#ifdef Q_OS_LINUX
    // Woken, the reader waits for a free core instead of taking the one of
    // the caller's thread, which it is there to spare.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
    for (;;) {
        QString path;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_stop && m_next < m_paths.size() && !hasRoom()) {
                m_readerWaits = true;
                m_changed.wait(lock, [this] { return m_stop || wantsRefill(); });
                m_readerWaits = false;
            }
            if (m_stop || m_next >= m_paths.size()) {
                m_readerDone = true;
                m_changed.notify_all();
                return;
            }
            path = m_paths.at(m_next++);
        }
        Read r;
        // Before it is read: a file renamed over the path later is not the one read.
        r.identity = KMFileIdentity::of(path);
        r.condition = KMImage::loadFile(path, &r.dataset, true, true);
        if (r.condition.good() && r.dataset)
            r.records = KMSingleFilesDatasBase::recordsOf(r.dataset);
        const qint64 size = qMax<qint64>(0, r.identity.size);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.emplace_back(std::move(r), size);
            m_bytes += size;
        }
        m_changed.notify_all();
    }
}

bool KMReadAhead::take(const QString &path, Read *read)
{
    if (!m_thread || m_taken >= m_paths.size() || m_paths.at(m_taken) != path) {
        clear();
        return false;
    }
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_done.empty() || m_readerDone; });
        if (m_done.empty())
            return false;
        *read = std::move(m_done.front().first);
        m_bytes -= m_done.front().second;
        m_done.pop_front();
        ++m_taken;
        wake = m_readerWaits && wantsRefill();
    }
    if (wake)
        m_changed.notify_all();
    return true;
}

void KMReadAhead::clear()
{
    if (m_thread) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    for (auto &d : m_done)
        delete d.first.dataset;
    m_done.clear();
    m_paths.clear();
    m_bytes = 0;
    m_next = m_taken = 0;
}
