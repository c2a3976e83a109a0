// Reads the next files of a run into memory in worker threads while the current one is worked on.
#pragma once

#include "KMCondition.h"
#include "KMFileIdentity.h"
#include "KMSingleFilesDatas.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

class DcmDataset;
class QThread;

// The files of a list, in its order, a few ahead of the one taken last (at
// least one, more while they are small). What was read is handed over only
// for the path it was read from; what is not claimed is dropped. A file
// counts with what it takes in memory once read, not with its size on disk:
// a deflated file of a few kilobytes can hold a hundred megabytes of pixels.
// Held ahead is at most the bound plus one file, whatever the order of
// sizes and transfer syntaxes.
class KMReadAhead
{
public:
    struct Read {
        KMFileIdentity identity; // taken before the file was read
        KMCondition condition;   // of reading it, as KMImage::loadFile reports it
        DcmDataset *dataset = nullptr; // owned by whoever takes the read
        // Built from the dataset beside the read, so that taking it costs
        // the caller's thread nothing but handing over.
        KMSingleFilesDatasBase::Records records;
    };

    // boundBytes: what is held ahead at most, less the one file that passes
    // it (tests lower it).
    explicit KMReadAhead(qint64 boundBytes = maxBytes);
    ~KMReadAhead();
    KMReadAhead(const KMReadAhead &) = delete;
    KMReadAhead &operator=(const KMReadAhead &) = delete;

    // Begins reading the files of paths, in order, dropping what an earlier
    // start left unclaimed. loadAllData: every value (else long values, the
    // pixel data among them, stay on disk until asked for). threads: readers
    // at once, for files whose reading costs more than the caller's work.
    void start(const QStringList &paths, bool loadAllData = true, int threads = 1);
    // Waits for the read of path; false when path is not the next file of
    // the list (what was read ahead is dropped then).
    bool take(const QString &path, Read *read);
    // A data set taken earlier and done with, deleted by the reader that
    // read it: freeing what another thread allocated costs the freeing
    // thread more, and makes the allocating one wait.
    void dispose(DcmDataset *dataset);
    // Stops reading (files being read are finished first) and drops what
    // was not claimed.
    void clear();

    // Files and bytes of memory held ahead at most; one file is read ahead
    // whatever its size, and the file that passes the bound is still kept.
    // Files being read count with what they can hold at most.
    static constexpr int maxFiles = 32;
    static constexpr qint64 maxBytes = 64 * 1024 * 1024;
    // Readers at most.
    static constexpr int maxThreads = 4;

    // What a data set read holds in memory: the values read into it (the
    // fragments of compressed pixel data too) and its elements. Values left
    // on disk until asked for count nothing.
    static qint64 memoryOf(DcmDataset *dataset);
    // The most memoryOf can come to for the file at path once read, known
    // before reading it: from its size on disk, as its data set is read as
    // stored. -1 when there is no such bound: a deflated data set, a file
    // whose file meta information cannot be followed, or no regular file
    // (which is not opened).
    static qint64 memoryBoundOf(const QString &path);

    // Tests: called on a reader's thread with each file's path once its
    // identity is taken and before it is read (none: nothing is called).
    static void setBeforeReading(std::function<void(const QString &)> hook);
    // Tests: called on a reader's thread as it begins a file, with the
    // file's index and the first index not taken at that moment: the files
    // ahead then were those from first to index.
    static void setOnBegin(std::function<void(int index, int first)> hook);

private:
    enum class Step { Wait, Find, Read, End };
    void work(int reader);
    // What a reader does next (under the mutex): find the bound of a file
    // before it is begun, begin the next one, or wait.
    Step nextStep() const;
    // The file whose bound a reader finds next (under the mutex).
    int toFind();
    // Held ahead, plus the files being read at their bounds, is below
    // limit, and no file without a bound is being read (under the mutex).
    bool within(qint64 limit) const;
    // Room for one more file ahead (under the mutex).
    bool hasRoom() const;
    qint64 &boundAt(int index) { return m_bounds[std::size_t(index) % m_bounds.size()]; }
    qint64 boundAt(int index) const { return m_bounds[std::size_t(index) % m_bounds.size()]; }
    // Low enough that the readers are woken again: once for several files,
    // as waking a thread can cost more than reading a small file on a
    // loaded machine (under the mutex).
    bool wantsRefill() const;

    QStringList m_paths;
    bool m_loadAll = true;
    QList<QThread *> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_room;     // readers wait for it
    std::condition_variable m_readable; // the taker waits for the next read
    bool m_takerWaiting = false;
    std::map<int, std::pair<Read, qint64>> m_done; // read, not taken; with its memory
    std::vector<std::vector<DcmDataset *>> m_disposed; // per reader
    std::vector<bool> m_readerEnded;
    std::unordered_map<const DcmDataset *, int> m_readBy; // handed over, not disposed: its reader
    qint64 m_maxBytes;
    int m_next = 0;    // the next file a reader begins
    int m_taken = 0;   // files handed over
    qint64 m_bytes = 0; // memory of m_done
    // The memoryBoundOf of the files found and not yet begun, by index
    // round: no reader finds further than 2 * maxThreads ahead.
    std::array<qint64, 2 * maxThreads> m_bounds{};
    int m_found = 0;          // the next file whose bound a reader finds
    qint64 m_readingBound = 0; // bounds of the files being read
    int m_readingUnbounded = 0; // files being read without a bound
    bool m_stop = false;
    int m_waiting = 0;  // readers waiting for room
    int m_finished = 0; // readers that have ended
    int m_readers = 0;  // started by start()
};
