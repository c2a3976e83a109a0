#include "KMReadAhead.h"

#include "KMImage.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>

KMReadAhead::KMReadAhead()
{
    m_pool.setMaxThreadCount(1);
    // Reading nests a level of the caller's stack per sequence item; the
    // reader bounds that to what a main thread's stack holds.
    m_pool.setStackSize(16u << 20);
}

KMReadAhead::~KMReadAhead()
{
    clear();
}

void KMReadAhead::start(const QString &path)
{
    clear();
    auto task = std::make_shared<std::packaged_task<Read()>>([path] {
        Read r;
        // Before it is read: a file renamed over the path later is not the one read.
        r.identity = KMFileIdentity::of(path);
        r.condition = KMImage::loadFile(path, &r.dataset, true, true);
        return r;
    });
    m_pending = task->get_future();
    m_path = path;
    m_pool.start([task] { (*task)(); });
}

bool KMReadAhead::take(const QString &path, Read *read)
{
    if (!m_pending.valid() || path != m_path) {
        clear();
        return false;
    }
    *read = m_pending.get();
    m_path.clear();
    return true;
}

void KMReadAhead::clear()
{
    if (m_pending.valid())
        delete m_pending.get().dataset;
    m_path.clear();
}
