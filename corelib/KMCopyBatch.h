#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QVector>

#include <atomic>
#include <thread>

// Copies of files under new names, made safe in groups. Each copy is written
// whole into a file without a name beside its target; the group is then
// flushed to disk at once, and only after that does each copy get its name,
// never replacing a file. A crash leaves a complete copy under its name or no
// file at all. One flush for many small files costs little more than one for
// a single file, where a flush per file would cost more than the copies.
class KMCopyBatch
{
public:
    struct Result {
        bool ok = false;
        QString error; // why the copy was not made
    };

    KMCopyBatch();
    // Copies not yet committed are dropped; no name is given to them.
    ~KMCopyBatch();
    KMCopyBatch(const KMCopyBatch &) = delete;
    KMCopyBatch &operator=(const KMCopyBatch &) = delete;

    // Writes the copy of source meant for target; its result comes with the
    // next commit, at the position of this call. A target that exists already
    // fails at once, without copying.
    void add(const QString &source, const QString &target);
    int pending() const { return m_entries.size(); }
    // Time to commit: many copies, much data or a while since the first.
    bool isDue() const;
    // Flushes the pending copies to disk and names them in the order they
    // were added; one result per add since the last commit. Finishes a
    // group handed over before, whose results are then lost: call
    // finishCommit() first.
    QVector<Result> commit();
    // The same in two halves: the pending copies go to a worker thread that
    // flushes and names them while the next group is written, and
    // finishCommit() waits for it and hands out the group's results (none
    // when none was handed over). A group handed over before is finished
    // first (its results lost: call finishCommit() first).
    void startCommit();
    QVector<Result> finishCommit();
    // A group is with the worker; done: its results are ready.
    bool committing() const { return m_worker.joinable(); }
    bool commitDone() const { return m_done.load(); }

    // Limits of one group: open files, bytes written, and how long a copy
    // may wait for its name.
    static constexpr int maxFiles = 256;
    static constexpr qint64 maxBytes = 64 * 1024 * 1024;
    static constexpr int maxWaitMs = 200;

    // Tests: go the way of file systems without unnamed files.
    static void setUnnamedFiles(bool on);

private:
    struct Entry {
        QString target;
        QByteArray folder; // the target's, absolute
        int fd = -1;
        QString tempPath; // a named temporary file where the file system has no unnamed ones
        Result result;
    };
    bool writeCopy(const QString &source, Entry &e);
    static void flush(QVector<Entry> &entries);
    static QVector<Result> name(QVector<Entry> &entries);
    static void discard(Entry &e);

    QVector<Entry> m_entries;
    qint64 m_bytes = 0;
    QElapsedTimer m_sinceFirst;
    // The group with the worker; only the worker touches it until joined.
    QVector<Entry> m_committing;
    QVector<Result> m_committed;
    std::thread m_worker;
    std::atomic<bool> m_done{false};
};
