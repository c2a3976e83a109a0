// Files of a folder to import, whatever they hold: the read-ahead's look at
// the file meta information before reading, loading through the
// single-files store (header check, records, presentation-state detection),
// the outgoing data set and the thumbnail must never fault.
#include "KMImage.h"
#include "KMReadAhead.h"
#include "KMSingleFilesDatas.h"

#include <QFile>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/oflog/oflog.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/input.dcm");
    {
        // A new file each time: ext4 flushes a file cut to nothing and
        // written again on close, which cost most of each run.
        QFile::remove(path);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    (void)KMReadAhead::memoryBoundOf(path);
    KMImage *image = nullptr;
    const KMCondition cond = getSingleFilesDatas()->addFile(path, &image, true, true, true);
    if (cond.good() && image) {
        DcmDataset *ds = nullptr;
        (void)image->outgoingDataset(&ds);
        (void)image->imageIdent().createThumbCacheFileName();
        if (size < 4096) // drawing large pixel areas is not what this target is about
            (void)image->thumbnail(true);
    }
    getSingleFilesDatas()->clear(true);
    return 0;
}
