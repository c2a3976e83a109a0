// Whatever lies in a target folder under a name a record gives: comparing it
// with the image a conversion is about to write must never fault, however
// its attributes, sequences and value lengths are made.
#include "ZConversionOutput.h"

#include <QFile>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

namespace {

// The image of the seeds (same.dcm) with a UID of its own.
DcmDataset *ourImage()
{
    auto *ds = new DcmDataset;
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.10");
    DcmItem *ref = nullptr;
    if (ds->findOrCreateSequenceItem(DCM_ReferencedImageSequence, ref, -2).good() && ref) {
        ref->putAndInsertString(DCM_ReferencedSOPClassUID, UID_SecondaryCaptureImageStorage);
        ref->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.2.1143.7");
    }
    ds->putAndInsertString(DCM_PatientName, "Muster^Max");
    ds->putAndInsertString(DCM_PatientID, "4711");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_Rows, 4);
    ds->putAndInsertUint16(DCM_Columns, 4);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 12);
    ds->putAndInsertUint16(DCM_HighBit, 11);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    Uint16 pixels[16];
    for (Uint16 i = 0; i < 16; ++i)
        pixels[i] = i;
    ds->putAndInsertUint16Array(DCM_PixelData, pixels, 16);
    return ds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static DcmDataset *ours = ourImage();
    const QString path = dir.path() + QStringLiteral("/scan-1.dcm");
    {
        QFile::remove(path);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    (void)ZConversionOutput::holdsImage(path, ours);
    return 0;
}
