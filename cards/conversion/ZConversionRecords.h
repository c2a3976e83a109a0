#pragma once

#include "KMCondition.h"

#include <QString>

#include <memory>

// Which source image a conversion card wrote into which target file, kept
// in the program's caches (never in the target folder). A run records a
// target before the file can appear there; a rerun after a kill takes a file
// as an image's output only when the record names it, so a file is never
// claimed by a source that did not write it. One object serves one run of
// one card into one target folder.
class ZConversionRecords
{
public:
    // card: the card's settings group; folder: the target folder.
    ZConversionRecords(const QString &card, const QString &folder);
    ~ZConversionRecords();
    ZConversionRecords(const ZConversionRecords &) = delete;
    ZConversionRecords &operator=(const ZConversionRecords &) = delete;

    // The store below the working folder's Caches folder.
    static QString storeFile();
    // Opens (or makes) the store and drops the records of this card and
    // folder whose source or target is gone.
    KMCondition open(const QString &file = storeFile());

    // image tells the images of one source apart ("page 2", "frame 0", an
    // archive's inner name); source is a path as the run found it.
    // Targets are file names in the folder.
    // The target recorded for the source's image; empty when none.
    QString target(const QString &source, const QString &image) const;
    // Records that target is written for the source's image; a record of
    // any other image naming that target goes, as the file is this one's.
    KMCondition record(const QString &source, const QString &image, const QString &target);
    // The source has been moved or deleted: its records are needed no more.
    void forget(const QString &source);

private:
    QString sourceKey(const QString &source) const;

    QString m_card;
    QString m_folder;
    QString m_connection;
    struct Queries;
    std::unique_ptr<Queries> m_queries;
    mutable QString m_lastSource, m_lastKey;
};
