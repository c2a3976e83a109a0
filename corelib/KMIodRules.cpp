#include "KMIodRules.h"
#include "KMDicomUtils.h"

#include <QTextCodec>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <initializer_list>

namespace {

// --- completion ------------------------------------------------------------------

void putIfMissing(DcmItem *ds, const DcmTagKey &tag, const char *value = "")
{
    if (!ds->tagExists(tag))
        ds->putAndInsertString(tag, value);
}

void emptyIfMissing(DcmItem *ds, std::initializer_list<DcmTagKey> tags)
{
    for (const DcmTagKey &t : tags)
        putIfMissing(ds, t);
}

void emptySequenceIfMissing(DcmItem *ds, const DcmTagKey &tag)
{
    if (!ds->tagExists(tag))
        ds->insertEmptyElement(tag);
}

QString valueOf(DcmItem *ds, const DcmTagKey &tag)
{
    OFString v;
    ds->findAndGetOFStringArray(tag, v);
    return QString::fromLatin1(v.c_str()).trimmed();
}

// Body Part Examined to its code of the anatomic region (SNOMED CT), for the
// terms the X-ray exports use. A term not listed leaves the sequence empty.
struct Region {
    const char *bodyPart;
    const char *code;
    const char *meaning;
};
const Region regions[] = {
    {"CHEST", "51185008", "Chest"},          {"SKULL", "89546000", "Skull"},
    {"HEAD", "69536005", "Head"},            {"NECK", "45048000", "Neck"},
    {"ABDOMEN", "818981001", "Abdomen"},     {"PELVIS", "816092008", "Pelvis"},
    {"SPINE", "421060004", "Spine"},         {"CSPINE", "122494005", "Cervical spine"},
    {"TSPINE", "122495006", "Thoracic spine"}, {"LSPINE", "122496007", "Lumbar spine"},
    {"SHOULDER", "16982005", "Shoulder"},    {"HIP", "29836001", "Hip"},
    {"KNEE", "72696002", "Knee"},            {"ANKLE", "70258002", "Ankle joint"},
    {"HAND", "85562004", "Hand"},            {"FOOT", "56459004", "Foot"},
};

void putAnatomicRegion(DcmItem *ds)
{
    if (ds->tagExists(DCM_AnatomicRegionSequence))
        return;
    const QString part = valueOf(ds, DCM_BodyPartExamined).toUpper();
    for (const Region &r : regions) {
        if (part != QLatin1String(r.bodyPart))
            continue;
        DcmItem *item = nullptr;
        if (ds->findOrCreateSequenceItem(DCM_AnatomicRegionSequence, item, 0).good() && item) {
            item->putAndInsertString(DCM_CodeValue, r.code);
            item->putAndInsertString(DCM_CodingSchemeDesignator, "SCT");
            item->putAndInsertString(DCM_CodeMeaning, r.meaning);
        }
        return;
    }
    ds->insertEmptyElement(DCM_AnatomicRegionSequence);
}

// The modules every image IOD here shares: Patient, General Study, General
// Series, General Equipment, General Image.
void completeCommon(DcmItem *ds)
{
    emptyIfMissing(ds, {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex, DCM_StudyDate,
                        DCM_StudyTime, DCM_ReferringPhysicianName, DCM_StudyID, DCM_AccessionNumber,
                        DCM_SeriesNumber, DCM_Manufacturer, DCM_InstanceNumber});
}

void completeSecondaryCapture(DcmItem *ds)
{
    // Laterality is asked for unless another attribute gives the side; a
    // page of a document or film says nothing of it.
    emptyIfMissing(ds, {DCM_Laterality, DCM_PatientOrientation});
    // Digitised by a workstation, unless the card says otherwise.
    putIfMissing(ds, DCM_ConversionType, "WSD");
}

void completeComputedRadiography(DcmItem *ds)
{
    emptyIfMissing(ds, {DCM_BodyPartExamined, DCM_ViewPosition, DCM_PatientOrientation});
}

void completeDigitalXRay(DcmItem *ds, bool forPresentation)
{
    putIfMissing(ds, DCM_PresentationIntentType, forPresentation ? "FOR PRESENTATION" : "FOR PROCESSING");
    // The side of the image is that of the series when it has one.
    const QString laterality = valueOf(ds, DCM_Laterality);
    putIfMissing(ds, DCM_ImageLaterality, laterality.isEmpty() ? "U" : laterality.toLatin1().constData());
    putAnatomicRegion(ds);
    // Written from the detector's pixels as they are: nothing burnt in, no
    // lossy step, the values linear in the dose with no rescale.
    putIfMissing(ds, DCM_BurnedInAnnotation, "NO");
    putIfMissing(ds, DCM_LossyImageCompression, "00");
    putIfMissing(ds, DCM_PixelIntensityRelationship, "LIN");
    const bool inverse = valueOf(ds, DCM_PhotometricInterpretation) == QLatin1String("MONOCHROME1");
    // Shown as a radiograph is read (bone bright), lower values stand for
    // less beam intensity under MONOCHROME1 and for more under MONOCHROME2.
    putIfMissing(ds, DCM_PixelIntensityRelationshipSign, inverse ? "1" : "-1");
    putIfMissing(ds, DCM_PresentationLUTShape, inverse ? "INVERSE" : "IDENTITY");
    putIfMissing(ds, DCM_RescaleIntercept, "0");
    putIfMissing(ds, DCM_RescaleSlope, "1");
    putIfMissing(ds, DCM_RescaleType, "US");
    // The spacing the detector gives is that of its pixels: no geometry is
    // corrected in the conversion.
    if (!ds->tagExists(DCM_ImagerPixelSpacing)) {
        const QString spacing = valueOf(ds, DCM_PixelSpacing);
        if (!spacing.isEmpty())
            ds->putAndInsertString(DCM_ImagerPixelSpacing, spacing.toLatin1().constData());
    }
    emptyIfMissing(ds, {DCM_DetectorType});
    emptySequenceIfMissing(ds, DCM_AcquisitionContextSequence);
    // Patient Orientation needs a value here, and which way the patient lay
    // no export says: an invented one would put wrong side markers on the
    // viewer. It stays as the data set has it.
}

// --- value lengths -------------------------------------------------------------------

// Identifiers of VR LO or SH: cut, they would name another patient or study.
bool isIdentifier(const DcmTagKey &tag)
{
    static const DcmTagKey ids[] = {DCM_PatientID,
                                    DCM_IssuerOfPatientID,
                                    DCM_RETIRED_OtherPatientIDs,
                                    DCM_AccessionNumber,
                                    DCM_StudyID,
                                    DCM_RequestedProcedureID,
                                    DCM_ScheduledProcedureStepID,
                                    DCM_PerformedProcedureStepID,
                                    DCM_AdmissionID,
                                    DCM_DeviceSerialNumber};
    for (const DcmTagKey &t : ids)
        if (t == tag)
            return true;
    return false;
}

// Texts a person reads; they may lose their end. Everything else (UIDs,
// codes, numbers, dates) is refused when too long.
bool isDescriptiveVr(DcmEVR vr)
{
    return vr == EVR_LO || vr == EVR_SH || vr == EVR_PN || vr == EVR_LT || vr == EVR_ST;
}

// VRs whose value is one text: a backslash in it is no value separator.
bool isSingleText(DcmEVR vr)
{
    return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR;
}

QString nameOf(const DcmTagKey &tag)
{
    DcmTag t(tag);
    return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(t.getTagName()), tagToString(tag));
}

int encodedSize(QTextCodec *codec, const QString &text)
{
    return int(codec->fromUnicode(text).size());
}

// The text without its end, so that it takes at most maximum bytes in the
// codec; no character is split. The length is searched by halves: cutting a
// character at a time would encode a long text thousands of times.
QString cutToBytes(QTextCodec *codec, QString text, int maximum)
{
    text = text.trimmed().left(maximum);
    if (encodedSize(codec, text) <= maximum)
        return text;
    int fits = 0, tooLong = int(text.size());
    while (tooLong - fits > 1) {
        const int middle = fits + (tooLong - fits) / 2;
        if (encodedSize(codec, text.left(middle)) <= maximum)
            fits = middle;
        else
            tooLong = middle;
    }
    text.truncate(fits);
    if (!text.isEmpty() && text.back().isHighSurrogate())
        text.chop(1);
    return text;
}

// The element's values as the codec decodes them.
QStringList valuesOf(DcmElement *e, QTextCodec *codec)
{
    char *raw = nullptr;
    if (e->getString(raw).bad() || !raw)
        return {};
    const QString text = codec->toUnicode(raw, int(e->getLength()));
    return isSingleText(e->getVR()) ? QStringList{text} : text.split(QLatin1Char('\\'));
}

// Bytes of the longest value as the codec encodes it; a person name's limit
// holds for each of its groups.
int longestInBytes(const QStringList &values, DcmEVR vr, QTextCodec *codec)
{
    int longest = 0;
    for (const QString &v : values)
        for (const QString &group : vr == EVR_PN ? v.split(QLatin1Char('=')) : QStringList{v})
            longest = qMax(longest, encodedSize(codec, group.trimmed()));
    return longest;
}

// The VR's limit counts bytes as the value is encoded (a character of a
// multi-byte set takes several), as validators check it.
void boundElement(DcmElement *e, QTextCodec *codec, KMIodReport &report)
{
    const DcmEVR vr = e->getVR();
    const DcmVR dvr(vr);
    const Uint32 maximum = dvr.getMaxValueLength();
    // Unbounded VRs (UT, UR, UC) and those of binary values.
    if (!dvr.isaString() || maximum == 0 || maximum >= 0xfffffffeU)
        return;
    // The whole within the maximum: every value is.
    if (e->getLength() <= maximum)
        return;
    QStringList values = valuesOf(e, codec);
    const int longest = longestInBytes(values, vr, codec);
    if (longest <= int(maximum))
        return;
    const QChar sep = isSingleText(vr) ? QChar() : QLatin1Char('\\');
    const KMValueTooLong entry{e->getTag(), nameOf(e->getTag()), longest, int(maximum)};
    if (!isDescriptiveVr(vr) || isIdentifier(e->getTag())) {
        report.refused << entry;
        return;
    }
    for (QString &v : values) {
        if (vr == EVR_PN) {
            QStringList groups = v.split(QLatin1Char('='));
            for (QString &g : groups)
                g = cutToBytes(codec, g, int(maximum));
            v = groups.join(QLatin1Char('='));
        } else {
            v = cutToBytes(codec, v, int(maximum));
        }
    }
    const QByteArray cut = codec->fromUnicode(sep.isNull() ? values.first() : values.join(sep));
    e->putString(cut.constData(), Uint32(cut.size()));
    report.cut << entry;
}

void boundItem(DcmItem *item, QTextCodec *codec, KMIodReport &report)
{
    for (unsigned long i = 0; i < item->card(); ++i) {
        DcmElement *e = item->getElement(i);
        if (!e)
            continue;
        if (e->ident() == EVR_SQ) {
            auto *seq = static_cast<DcmSequenceOfItems *>(e);
            for (unsigned long n = 0; n < seq->card(); ++n)
                boundItem(seq->getItem(n), codec, report);
            continue;
        }
        boundElement(e, codec, report);
    }
}

} // namespace

void completeForIod(DcmItem *ds)
{
    if (!ds)
        return;
    const QString sopClass = valueOf(ds, DCM_SOPClassUID);
    const bool sc = sopClass == QLatin1String(UID_SecondaryCaptureImageStorage);
    const bool cr = sopClass == QLatin1String(UID_ComputedRadiographyImageStorage);
    const bool dxPresentation = sopClass == QLatin1String(UID_DigitalXRayImageStorageForPresentation);
    const bool dxProcessing = sopClass == QLatin1String(UID_DigitalXRayImageStorageForProcessing);
    if (!sc && !cr && !dxPresentation && !dxProcessing)
        return;
    completeCommon(ds);
    if (sc)
        completeSecondaryCapture(ds);
    else if (cr)
        completeComputedRadiography(ds);
    else
        completeDigitalXRay(ds, dxPresentation);
}

KMIodReport boundValuesToVr(DcmItem *ds, QTextCodec *codec)
{
    KMIodReport report;
    if (!ds)
        return report;
    boundItem(ds, codec ? codec : codecFromDataset(ds), report);
    return report;
}

int longestValueBytes(DcmElement *element, QTextCodec *codec)
{
    return longestInBytes(valuesOf(element, codec), element->getVR(), codec);
}

KMIodReport prepareForIod(DcmItem *ds, QTextCodec *codec)
{
    completeForIod(ds);
    return boundValuesToVr(ds, codec);
}

QString KMIodReport::refusalText() const
{
    QStringList lines;
    for (const KMValueTooLong &r : refused)
        lines << QStringLiteral("Der Wert von %1 ist mit %2 Byte länger als die erlaubten %3 Byte.")
                     .arg(r.name)
                     .arg(r.length)
                     .arg(r.maximum);
    return lines.join(QLatin1Char('\n'));
}

QStringList KMIodReport::logLines() const
{
    QStringList lines;
    for (const KMValueTooLong &r : refused)
        lines << QStringLiteral("value of %1 has %2 bytes, more than the %3 its VR allows: file not written")
                     .arg(r.name)
                     .arg(r.length)
                     .arg(r.maximum);
    for (const KMValueTooLong &c : cut)
        lines << QStringLiteral("value of %1 cut to the %2 bytes its VR allows (had %3)")
                     .arg(c.name)
                     .arg(c.maximum)
                     .arg(c.length);
    return lines;
}
