#pragma once
// Preparing the items of a run on worker threads ahead of the one the run's loop is at, handed out in order.

#include <QThread>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// prepare(i) for the items 0..count-1, run by `threads` workers at most
// `depth` items beyond the one the caller took last, so that the caller's
// loop takes the items in order while the next ones are being prepared.
// With no threads, take() prepares each item itself. A worker's result that
// says deferred(result) is prepared again by the caller when its turn comes
// (e.g. a file too large to hold several of at once). Results never taken
// are destroyed with this object, after the workers have finished.
template <class Result>
class KMWorkAhead
{
public:
    using Prepare = std::function<Result(int index, bool inWorker)>;

    KMWorkAhead(int count, Prepare prepare, int threads, int depth,
                std::function<bool(const Result &)> deferred = nullptr)
        : m_count(count), m_prepare(std::move(prepare)), m_deferred(std::move(deferred)), m_depth(qMax(1, depth))
    {
        for (int i = 0; i < qMin(threads, count); ++i)
            m_workers.emplace_back([this] { work(); });
    }
    ~KMWorkAhead()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread &t : m_workers)
            t.join();
    }
    KMWorkAhead(const KMWorkAhead &) = delete;
    KMWorkAhead &operator=(const KMWorkAhead &) = delete;

    // Workers for a run over count items: one core stays with the caller,
    // and a few are enough to keep it busy.
    static int threadsFor(int count) { return qBound(0, qMin(QThread::idealThreadCount() - 1, 3), count); }

    bool atEnd() const { return m_taken >= m_count; }

    // The next item in order; call only while !atEnd().
    Result take()
    {
        const int index = m_taken++;
        if (m_workers.empty())
            return m_prepare(index, false);
        Result r;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_takenShared = m_taken;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_results.count(index) > 0; });
            auto it = m_results.find(index);
            r = std::move(it->second);
            m_results.erase(it);
        }
        if (m_deferred && m_deferred(r))
            r = m_prepare(index, false);
        return r;
    }

private:
    void work()
    {
        for (;;) {
            int index;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] {
                    return m_stop || m_next >= m_count || m_next < m_takenShared + m_depth;
                });
                if (m_stop || m_next >= m_count)
                    return;
                index = m_next++;
            }
            Result r = m_prepare(index, true);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_results.emplace(index, std::move(r));
            }
            m_changed.notify_all();
        }
    }

    const int m_count;
    const Prepare m_prepare;
    const std::function<bool(const Result &)> m_deferred;
    const int m_depth;
    int m_taken = 0; // the caller's own count

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_next = 0;        // the next item a worker starts
    int m_takenShared = 0; // items the caller has taken, for the workers
    bool m_stop = false;
    std::map<int, Result> m_results;
    std::vector<std::thread> m_workers;
};
