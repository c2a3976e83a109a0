#include "KMFileIdentity.h"

#include <QFile>

#include <sys/stat.h>

KMFileIdentity KMFileIdentity::of(const QString &path)
{
    KMFileIdentity id;
    struct stat st;
    // lstat: a link is the file the run would delete, not what it points to.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return id;
    return fromStat(st);
}

KMFileIdentity KMFileIdentity::fromStat(const struct stat &st)
{
    KMFileIdentity id;
    id.valid = true;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}
