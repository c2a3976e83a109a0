// What tells one file on disk from another that took its name (for deleting or replacing only the file that was read).
#pragma once

#include <QString>

#include <cstdint>

struct stat;

// A file's device, inode, size, modification and change time, taken by lstat:
// a file renamed over the path, rewritten or touched no longer equals what was
// taken before. The change time catches a rewrite whose times were set back
// (touch -r), which no process can do to it; a chmod, chown or new link
// changes it too, and such a file counts as changed.
struct KMFileIdentity {
    bool valid = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    static KMFileIdentity of(const QString &path);
    static KMFileIdentity fromStat(const struct stat &st);
    bool operator==(const KMFileIdentity &o) const
    {
        return valid && o.valid && device == o.device && inode == o.inode && size == o.size
            && modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
    bool operator!=(const KMFileIdentity &o) const { return !(*this == o); }
};
