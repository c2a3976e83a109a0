#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

// Copies of files under new names, made safe in groups. Each copy is written
// whole into a file without a name beside its target; the group is then
// flushed to disk at once, and only after that does each copy get its name,
// never replacing a file. A group is written, flushed and named on a worker
// thread while the caller gathers the next one. A crash leaves a complete
// copy under its name or no file at all. One flush for many small files costs
// little more than one for a single file, where a flush per file would cost
// more than the copies.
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

    // Notes the copy of source meant for target; it is written with its
    // group, and its result comes with the group's commit, at the position of
    // this call. A target that exists already fails without copying.
    void add(const QString &source, const QString &target);
    int pending() const { return m_entries.size(); }
    // Time to commit: many copies, much data or a while since the first.
    bool isDue() const;
    // Writes the pending copies, flushes them to disk and names them in the
    // order they were added; one result per add since the last hand-over.
    // Groups handed over before are finished first; their results are lost.
    QVector<Result> commit();
    // The same in two halves: startCommit() hands the pending copies as a
    // group to a worker thread that writes, flushes and names them while the
    // next group is gathered; several groups may be with workers at once.
    // finishCommit() waits for the oldest of them and hands out its results
    // (none when no group is with a worker). Groups name their copies in the
    // order they were handed over.
    void startCommit();
    QVector<Result> finishCommit();
    // Groups with workers, and whether the oldest has its results ready.
    bool committing() const { return !m_groups.empty(); }
    int groupsCommitting() const { return int(m_groups.size()); }
    bool commitDone() const;
    // Waits up to ms for the oldest group with a worker; true when it is done
    // (or there is none).
    bool waitForCommit(int ms);

    // Limits of one group: open files, bytes written, and how long a copy
    // may wait for its name; and of the groups with workers at once.
    static constexpr int maxFiles = 128;
    static constexpr qint64 maxBytes = 64 * 1024 * 1024;
    static constexpr int maxWaitMs = 200;
    static constexpr int maxGroupsCommitting = 4;

    // Tests: go the way of file systems without unnamed files.
    static void setUnnamedFiles(bool on);
    // Tests: called on a worker with each source once it is open and before
    // its bytes are copied (none: nothing is called).
    static void setBeforeCopy(std::function<void(const QString &)> hook);

private:
    struct Entry {
        QString source;
        QString target;
        QByteArray folder; // the target's, absolute
        int fd = -1;
        QString tempPath; // a named temporary file where the file system has no unnamed ones
        bool mayExist = true; // the name was in the folder when it was first read
        Result result;
    };
    bool mayExist(const QString &target);
    static void writeCopies(QVector<Entry> &entries);
    static bool writeCopy(Entry &e);
    static void flush(QVector<Entry> &entries);
    static QVector<Result> name(QVector<Entry> &entries);
    static void discard(Entry &e);

    struct Group {
        QVector<Entry> entries; // the worker's alone until done
        QVector<Result> results;
        std::thread worker;
        bool done = false; // under m_doneMutex
    };

    QVector<Entry> m_entries;
    QHash<QString, QSet<QByteArray>> m_folderNames; // as first read
    qint64 m_bytes = 0;
    QElapsedTimer m_sinceFirst;
    std::deque<std::shared_ptr<Group>> m_groups; // with workers, oldest first
    mutable std::mutex m_doneMutex;
    std::condition_variable m_doneChanged;
};
