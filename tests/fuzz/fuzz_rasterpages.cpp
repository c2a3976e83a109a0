// Foreign image files as they arrive: any bytes, through the format check,
// the page headers and their limits, the page reads and the conversion of
// each page into a DICOM data set. The seeds are tiny images made for this
// project with ImageMagick's convert (gradients and patterns, no content);
// a JPEG 2000 seed has its wavelet byte set by hand. A BMP with bit fields
// and an unused alpha byte, a TIFF in separate planes whose strips are
// shorter than RowsPerStrip claims, and a big-endian TIFF holding as
// Photoshop's layers (tag 37724) the layer info of a PSD that convert wrote,
// are written byte by byte. Seeds of formats known by their name's ending
// carry one byte more that picks the ending.
#include "KMPixelGraphic.h"
#include "KMRasterImageFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <Magick++.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/oflog/oflog.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    KMRasterImageFile::applySecurityPolicy();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // In memory where there is such a folder: rewriting a file on a disk
    // that discards freed blocks costs more than the whole read.
    static QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm/quorin-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/quorin-fuzz-XXXXXX"));
    // Formats without a signature are known by the name's ending: the last
    // byte picks one, so that their readers are reached too.
    static const char *const endings[] = {"", ".tga", ".wbmp", ".otb", ".palm"};
    const QString path = dir.path() + QStringLiteral("/page")
        + QLatin1String(size ? endings[data[size - 1] % (sizeof(endings) / sizeof(endings[0]))] : "");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    KMRasterImageFile file;
    if (file.open(path).bad())
        return 0;
    if (file.pageCount() < 1)
        __builtin_trap(); // an open file has pages
    for (int i = 0; i < file.pageCount() && i < 4; ++i) {
        Magick::Image page;
        if (file.readPage(i, page).bad())
            break;
        KMPixelGraphic graphic(page, file.lossyMethod());
        if (!graphic.isValid())
            __builtin_trap(); // a page read is within the limits
        DcmDataset ds;
        graphic.convertToDicom(&ds, QStringLiteral("1.2.840.10008.5.1.4.1.1.7"), true,
                               page.depth() > 8 ? EPR_Uint16 : EPR_Uint8);
    }
    return 0;
}
