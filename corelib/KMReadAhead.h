// Reads the next file of a run into memory in a worker thread while the current one is worked on.
#pragma once

#include "KMCondition.h"
#include "KMFileIdentity.h"

#include <QString>
#include <QThreadPool>

#include <future>

class DcmDataset;

// One file at a time. What was read is handed over only for the path it
// was read from; what is not claimed is dropped.
class KMReadAhead
{
public:
    struct Read {
        KMFileIdentity identity; // taken before the file was read
        KMCondition condition;   // of reading it, as KMImage::loadFile reports it
        DcmDataset *dataset = nullptr; // owned by whoever takes the read
    };

    KMReadAhead();
    ~KMReadAhead();
    KMReadAhead(const KMReadAhead &) = delete;
    KMReadAhead &operator=(const KMReadAhead &) = delete;

    // Begins reading path completely (every value), dropping an unclaimed read.
    void start(const QString &path);
    // Waits for the read of path; false when path is not the one being read.
    bool take(const QString &path, Read *read);
    // Waits for a read under way and drops it.
    void clear();

private:
    QThreadPool m_pool;
    QString m_path;
    std::future<Read> m_pending;
};
