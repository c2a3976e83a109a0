// Raw images of the DIX-Ray / Examion export: a header whose size fields
// lie, and an info block whose place the file's last seven bytes state,
// through every step up to the finished data set.
#include "KMDicomImage.h"
#include "KMDicomUtils.h"
#include "ZRawImage.h"

#include <QBuffer>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/oflog/oflog.h>

#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    const ZRawImage::Layout layout = ZRawImage::readLayout(in);
    if (layout.infoBlock.size() > bytes.size())
        __builtin_trap();

    const ZRawImage::InfoBlock info = ZRawImage::InfoBlock::parse(layout.infoBlock);
    (void)ZRawImage::validateInfo(info);
    ZRawImage::Failure failure;
    (void)ZRawImage::checkPixelPitch(info, &failure);
    MindRecord mind;
    mind.dateTime = QDateTime(QDate(2009, 3, 7), QTime(14, 30));
    QDateTime study;
    if (!ZRawImage::studyDateTime(info, mind, &study, &failure))
        study = mind.dateTime;
    QMap<QString, QString> cache;
    ZRawImage::Records records = ZRawImage::recordsOf(info, study);
    records.study.studyInstanceUid = ZRawImage::studyUid(info, study.date(), cache);

    QTextCodec *codec = possibleTextCodecForDicom(info.values());
    std::unique_ptr<DcmDataset> ds(ZRawImage::createDataset(in, layout, records.series.modality, codec,
                                                            charSetValueForCodec(codec, QStringLiteral("ISO_IR 100")),
                                                            &failure));
    // A data set only when its pixels fill the file up to the info block.
    if (ds && ZRawImage::PixelOffset + layout.pixelBytes() != bytes.size() - layout.infoLength - 20)
        __builtin_trap();
    if (!ds)
        return 0;
    {
        KMDicomImage image(ds.get(), false, false, nullptr, ds->getOriginalXfer(), 0, 0, 1);
        if (image.dcmtkImage(true) && image.isValid())
            ZRawImage::putWindow(image, ds.get(), codec);
    }
    records.patient.insertInDataset(ds.get(), codec);
    records.study.insertInDataset(ds.get(), codec);
    records.series.insertInDataset(ds.get(), codec);
    ZRawImage::putInfoAttributes(ds.get(), info, records, codec);
    return 0;
}
