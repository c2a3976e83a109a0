// Keeps DCMTK's recursive reader within its stack: the items a file hands out bound how deep it can nest.
#pragma once

#include <QString>

#include <cstddef>
#include <functional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmf.h>

class DcmObject;

// No real image nests sequences this deep (structured reports reach a few
// dozen levels); every library call that walks a data set recurses per level.
constexpr int KMMaxSequenceDepth = 128;

// Counts item tags (FFFE,E000) in either byte order over bytes that come in
// pieces; a tag may span two pieces.
class KMItemTagCounter
{
public:
    void add(const void *data, qint64 size);
    qint64 count() const { return m_count; }

private:
    char m_tail[3] = {};
    int m_tailSize = 0;
    qint64 m_count = 0;
};

// A file stream for DCMTK's reader that counts the item tags it hands out
// (decompressed, when the data set is deflated) and ends, as a file cut
// short would, once there were more than itemBudget: the reader then unwinds
// with an error before it has nested deeper than that.
class KMItemBoundedFileStream : public DcmInputFileStream
{
public:
    KMItemBoundedFileStream(const QString &path, qint64 itemBudget);
    bool budgetExceeded() const { return m_exceeded; }

    OFBool eos() override;
    offile_off_t avail() override;
    offile_off_t read(void *buf, offile_off_t buflen) override;

private:
    qint64 m_budget;
    bool m_exceeded = false;
    KMItemTagCounter m_counter;
};

// How many item tags (FFFE,E000) the file holds, in either byte order, the
// data set of a deflated file counted decompressed. Every level of nesting
// begins with an item, so DCMTK cannot nest deeper than this while reading.
// -1 when the file cannot be read.
qint64 countItemTags(const QString &path);

// Whether DCMTK may inflate the data set of a file of fileSize bytes, which
// begin with head, while it reads it, so that the set holds more than the
// file's bytes: false only when the file meta information, walked to its end
// within head, names in each of its Transfer Syntax UIDs one that DCMTK reads
// as stored, or when the file plainly has none. Whatever cannot be followed
// counts as inflating.
bool mayInflate(const char *head, qint64 headSize, qint64 fileSize);

// The deepest nesting of sequences below object (0: none), walked without
// recursion; the walk ends as soon as it finds more than limit levels.
int sequenceDepth(DcmObject *object, int limit = KMMaxSequenceDepth);

// Runs f on a thread of its own with a stack of stackBytes and waits for it;
// false when no such thread could be started.
bool runWithStack(std::size_t stackBytes, const std::function<void()> &f);
