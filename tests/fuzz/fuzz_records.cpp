// DICOM values from outside files through the record readers, the
// character-set lookup and the person-name parser.
#include "KMDicomUtils.h"
#include "KMRecords.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <QTextCodec>
#include <dcmtk/oflog/oflog.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DcmInputBufferStream stream;
    stream.setBuffer(data, offile_off_t(size));
    stream.setEos();
    DcmFileFormat ff;
    ff.transferInit();
    const OFCondition cond = ff.read(stream, EXS_Unknown, EGL_noChange, 4096);
    ff.transferEnd();
    if (cond.bad())
        return 0;
    DcmDataset *ds = ff.getDataset();
    QTextCodec *codec = codecFromDataset(ds);
    const KMPatientInfo p = KMPatientInfo::fromDataset(ds, codec);
    const KMStudyInfo st = KMStudyInfo::fromDataset(ds, codec);
    const KMSeriesInfo se = KMSeriesInfo::fromDataset(ds, codec);
    const KMImageInfo im = KMImageInfo::fromDataset(ds, codec);
    (void)createSpecialPatientID(p.name, p.birthDateTime.date());
    (void)KMPersonName::fromDicom(p.name.tagString()).fullName();
    (void)se.modalityName();
    // Writing the records back must work on whatever was read.
    p.insertInDataset(ds, codec);
    st.insertInDataset(ds, codec);
    se.insertInDataset(ds, codec);
    im.insertInDataset(ds, codec);
    return 0;
}
