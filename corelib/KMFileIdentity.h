// What tells one file on disk from another that took its name (for deleting or replacing only the file that was read).
#pragma once

#include <QString>

#include <cstdint>

struct stat;

// A file's device, inode, size and modification time, taken by lstat: a file
// renamed over the path, rewritten or touched no longer equals what was
// taken before.
struct KMFileIdentity {
    bool valid = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;

    static KMFileIdentity of(const QString &path);
    static KMFileIdentity fromStat(const struct stat &st);
    bool operator==(const KMFileIdentity &o) const
    {
        return valid && o.valid && device == o.device && inode == o.inode && size == o.size
            && modifiedNs == o.modifiedNs;
    }
    bool operator!=(const KMFileIdentity &o) const { return !(*this == o); }
};
