// Attribute values as outside files carry them, through the record readers,
// the character-set lookup and decoding (ISO 2022 included), the date/time
// and person-name parsers, back, and the conversion to UTF-8.
// Each input line is one attribute: its first byte picks the tag, the rest
// is the raw value. (DCMTK's own file parser is not the subject here.)
#include "KMDicomUtils.h"
#include "KMRecords.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/oflog/oflog.h>

#include <QTextCodec>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const DcmTagKey tags[] = {
        DCM_SpecificCharacterSet, DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientBirthTime,
        DCM_StudyInstanceUID, DCM_StudyDate, DCM_StudyTime, DCM_SeriesInstanceUID, DCM_Modality,
        DCM_SOPInstanceUID, DCM_AcquisitionDate, DCM_AcquisitionTime, DCM_ContentDate, DCM_ContentTime,
        DCM_StudyDescription, DCM_ReferringPhysicianName, DCM_IssuerOfPatientID, DCM_PatientSex,
        DCM_SeriesDate, DCM_SeriesTime, DCM_ImageComments};
    const size_t tagCount = sizeof(tags) / sizeof(tags[0]);

    DcmDataset ds;
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        if (end > start) {
            const DcmTagKey &tag = tags[data[start] % tagCount];
            const std::string value(reinterpret_cast<const char *>(data + start + 1), end - start - 1);
            ds.putAndInsertString(tag, value.c_str());
        }
        start = end + 1;
    }

    QTextCodec *codec = codecFromDataset(&ds);
    const KMPatientInfo p = KMPatientInfo::fromDataset(&ds, codec);
    const KMStudyInfo st = KMStudyInfo::fromDataset(&ds, codec);
    const KMSeriesInfo se = KMSeriesInfo::fromDataset(&ds, codec);
    const KMImageInfo im = KMImageInfo::fromDataset(&ds, codec);
    (void)createSpecialPatientID(p.name, p.birthDateTime.date());
    (void)KMPersonName::fromDicom(p.name.tagString()).fullName();
    (void)se.modalityName();
    // The whole data set to UTF-8: all or nothing.
    DcmDataset converted(ds);
    if (!convertToUtf8(&converted) && !(KMPatientInfo::fromDataset(&converted, codec) == p))
        __builtin_trap();
    // Written back as the images write their records: in a set that holds
    // the texts, or converted to UTF-8.
    QTextCodec *out = codecForWriting(&ds, {p.patientId(), p.issuerOfPatientId(), p.name.tagString(), p.sex,
                                            p.otherPatientIds, p.comments, p.address, p.phone, st.studyId,
                                            st.accessionNumber, st.description, st.referringPhysician,
                                            se.seriesNumber, se.description, se.bodyPart, im.instanceNumber,
                                            im.imageComments});
    if (!out)
        return 0;
    p.insertInDataset(&ds, out);
    st.insertInDataset(&ds, out);
    se.insertInDataset(&ds, out);
    im.insertInDataset(&ds, out);
    // What was written must read back to the same records.
    if (!(KMPatientInfo::fromDataset(&ds, codecFromDataset(&ds)) == p))
        __builtin_trap();
    return 0;
}
