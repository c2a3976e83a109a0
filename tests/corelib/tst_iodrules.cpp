/*
 * Tests the two IOD rules on DCMTK data sets. boundValuesToVr fits each value to the length its
 * value representation allows and reports what it cut or refused. completeForIod fills in
 * attributes that the SOP class's IOD expects but the data set lacks. Each data-driven test builds
 * a fresh DcmDataset, runs one rule and reads the result back through valueOf. The rows fix the
 * contract: descriptive text is shortened at whole characters, identifying values are refused
 * unchanged, and values already present survive completion.
 */
#include "QuorinTest.h"

#include "KMIodRules.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

// Registers DcmTagKey with Qt's meta-type system, which addColumn and QFETCH need to carry a tag
// in a data row.
Q_DECLARE_METATYPE(DcmTagKey)

namespace {

// Reads all values of the tag as one backslash-joined string, so a multi-valued row compares in
// one step; an absent or unreadable tag gives the marker <missing>, which rows use to expect that
// nothing was written.
QString valueOf(DcmItem *ds, const DcmTagKey &tag)
{
    OFString v;
    if (ds->findAndGetOFStringArray(tag, v).bad())
        return QStringLiteral("<missing>");
    return QString::fromUtf8(v.c_str());
}

// Builds test strings from UTF-8 literals, so a multi-byte character such as ü counts as one
// QString character while the rule sees its encoded bytes.
QString repeat(const char *s, int n)
{
    return QString::fromUtf8(s).repeated(n);
}

} // namespace

class TestIodRules : public QObject
{
    Q_OBJECT
private slots:
    // A descriptive text too long for its VR is cut at the maximum; an
    // identifier, UID, code or number is refused and left as it is.
    void boundValues_data()
    {
        // The tag and the value put into the data set, the text expected after the rule ran, and
        // which of the three outcomes the report must show.
        QTest::addColumn<DcmTagKey>("tag");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written"); // after the check
        QTest::addColumn<QString>("outcome"); // fits, cut, refused

        // 77 characters exceed the LO limit of 64, so only the first 64 are expected to remain.
        const QString address = repeat("a", 77);
        QTest::newRow("address of 77 (LO)") << DCM_PatientAddress << address << address.left(64) << "cut";
        QTest::newRow("address of 64") << DCM_PatientAddress << address.left(64) << address.left(64) << "fits";
        // SH allows 16 per value, so 24 ones become 16.
        QTest::newRow("telephone of 24 (SH)") << DCM_PatientTelephoneNumbers << repeat("1", 24) << repeat("1", 16)
                                              << "cut";
        // Only the second of two backslash-separated values is too long; it alone is cut to 16 and
        // the first stays whole.
        QTest::newRow("second telephone cut")
            << DCM_PatientTelephoneNumbers << QStringLiteral("0123\\") + repeat("2", 20)
            << QStringLiteral("0123\\") + repeat("2", 16) << "cut";
        // PN allows 64 per component group, so 70 Ns in a single group are cut to 64.
        QTest::newRow("name group of 70 (PN)") << DCM_PatientName << repeat("N", 70) << repeat("N", 64) << "cut";
        // Two groups of 40 joined by '=' make 81 characters, yet they fit, because the limit
        // applies to each group on its own.
        QTest::newRow("name groups of 40 each")
            << DCM_PatientName << repeat("N", 40) + QLatin1Char('=') + repeat("M", 40)
            << repeat("N", 40) + QLatin1Char('=') + repeat("M", 40) << "fits";
        // Validators count the bytes of the value as encoded.
        QTest::newRow("32 umlauts in UTF-8 (64 bytes)") << DCM_StudyDescription << repeat("ü", 32)
                                                        << repeat("ü", 32) << "fits";
        // 33 × 2 = 66 bytes; dropping the whole last ü leaves 64, where keeping half of it would
        // give 65.
        QTest::newRow("33 umlauts in UTF-8 (66 bytes)") << DCM_StudyDescription << repeat("ü", 33)
                                                        << repeat("ü", 32) << "cut";
        // 63 + 2 = 65 bytes: the first ü would already cross 64, so both are dropped and 63 bytes
        // remain rather than a broken character.
        QTest::newRow("no character split") << DCM_StudyDescription << repeat("a", 63) + repeat("ü", 2)
                                            << repeat("a", 63) << "cut";
        // A character beyond 16 bits is two UTF-16 units and four bytes.
        QTest::newRow("no surrogate pair split") << DCM_StudyDescription << repeat("a", 62) + QStringLiteral("\U0001D11E")
                                                 << repeat("a", 62) << "cut";
        // LT allows 10240 bytes and € takes 3 in UTF-8, so 10240 / 3 = 3413 whole characters
        // (10239 bytes) remain.
        QTest::newRow("long text of multi-byte characters (LT)")
            << DCM_ImageComments << repeat("€", 10240) << repeat("€", 3413) << "cut";
        // ST allows 1024, so 1100 characters become 1024.
        QTest::newRow("institution address of 1100 (ST)") << DCM_InstitutionAddress << repeat("s", 1100)
                                                          << repeat("s", 1024) << "cut";
        // Identifiers are refused rather than cut: the 65-character ID stays as written and the
        // report is not ok.
        QTest::newRow("patient ID of 65") << DCM_PatientID << repeat("7", 65) << repeat("7", 65) << "refused";
        QTest::newRow("accession number of 17") << DCM_AccessionNumber << repeat("A", 17) << repeat("A", 17)
                                                << "refused";
        QTest::newRow("study ID of 17") << DCM_StudyID << repeat("S", 17) << repeat("S", 17) << "refused";
        // 4 + 62 = 66 characters, two over the UI limit of 64.
        const QString uid = QStringLiteral("1.2.") + repeat("3", 62);
        QTest::newRow("UID of 66") << DCM_StudyInstanceUID << uid << uid << "refused";
        // CS allows 16; a code of 20 is refused, not shortened.
        QTest::newRow("body part of 20 (CS)") << DCM_BodyPartExamined << repeat("B", 20) << repeat("B", 20)
                                              << "refused";
    }
    void boundValues()
    {
        QFETCH(DcmTagKey, tag);
        QFETCH(QString, value);
        QFETCH(QString, written);
        QFETCH(QString, outcome);

        DcmDataset ds;
        // Declares the UTF-8 character set, so the rule counts the bytes of the UTF-8 form passed
        // in below.
        ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        ds.putAndInsertString(tag, value.toUtf8().constData());
        const KMIodReport report = boundValuesToVr(&ds);
        QCOMPARE(valueOf(&ds, tag), written);
        // A refusal outranks a cut when the outcome is derived, so a row expecting cut fails if
        // anything at all was refused.
        const QString got = !report.refused.isEmpty() ? QStringLiteral("refused")
            : !report.cut.isEmpty()                   ? QStringLiteral("cut")
                                                      : QStringLiteral("fits");
        QCOMPARE(got, outcome);
        // ok() must be false exactly when something was refused; a cut alone still counts as ok.
        QCOMPARE(report.ok(), outcome != QLatin1String("refused"));
        if (outcome == QLatin1String("fits"))
            return;
        // The log line and the error row name the attribute.
        DcmTag t(tag);
        // getTagName gives the dictionary name of the tag, which the first log line must begin
        // with after "value of ".
        const QString name = QString::fromLatin1(t.getTagName());
        QVERIFY2(report.logLines().value(0).startsWith(QStringLiteral("value of ") + name), qPrintable(name));
        // Only a refusal produces an error text, and that text must name the attribute as well.
        if (outcome == QLatin1String("refused"))
            QVERIFY(report.refusalText().contains(name));
    }

    // What each IOD gets when the data set lacks it; what it has stays.
    void complete_data()
    {
        // An empty bodyPart means no Body Part Examined is put in; tag and value name one
        // attribute read after completion, where "" means present but empty and <missing> means
        // absent.
        QTest::addColumn<QString>("sopClass");
        QTest::addColumn<QString>("photometric");
        QTest::addColumn<QString>("bodyPart");
        QTest::addColumn<DcmTagKey>("tag");
        QTest::addColumn<QString>("value");

        const QString sc = QStringLiteral(UID_SecondaryCaptureImageStorage);
        const QString cr = QStringLiteral(UID_ComputedRadiographyImageStorage);
        const QString dx = QStringLiteral(UID_DigitalXRayImageStorageForPresentation);
        const QString dxp = QStringLiteral(UID_DigitalXRayImageStorageForProcessing);
        // Secondary Capture rows expect these attributes to be inserted with an empty value, which
        // valueOf reads as "" and not as <missing>.
        QTest::newRow("SC birth date empty") << sc << "MONOCHROME2" << "" << DCM_PatientBirthDate << "";
        QTest::newRow("SC study date empty") << sc << "RGB" << "" << DCM_StudyDate << "";
        QTest::newRow("SC study ID empty") << sc << "RGB" << "" << DCM_StudyID << "";
        QTest::newRow("SC accession number empty") << sc << "RGB" << "" << DCM_AccessionNumber << "";
        QTest::newRow("SC referring physician empty") << sc << "RGB" << "" << DCM_ReferringPhysicianName << "";
        QTest::newRow("SC series number empty") << sc << "RGB" << "" << DCM_SeriesNumber << "";
        QTest::newRow("SC laterality empty") << sc << "RGB" << "" << DCM_Laterality << "";
        QTest::newRow("SC orientation empty") << sc << "RGB" << "" << DCM_PatientOrientation << "";
        // Among the SC rows only Conversion Type is expected to get a value.
        QTest::newRow("SC conversion type") << sc << "RGB" << "" << DCM_ConversionType << "WSD";
        // Computed Radiography gets View Position and Patient Orientation as empty attributes.
        QTest::newRow("CR view position empty") << cr << "MONOCHROME1" << "" << DCM_ViewPosition << "";
        QTest::newRow("CR orientation empty") << cr << "MONOCHROME1" << "" << DCM_PatientOrientation << "";
        // The intent follows the SOP class: the for-presentation class gets FOR PRESENTATION, the
        // for-processing class FOR PROCESSING.
        QTest::newRow("DX intent") << dx << "MONOCHROME2" << "" << DCM_PresentationIntentType << "FOR PRESENTATION";
        QTest::newRow("DX for processing intent") << dxp << "MONOCHROME2" << "" << DCM_PresentationIntentType
                                                  << "FOR PROCESSING";
        // LUT shape and the sign of the pixel relationship follow the photometric interpretation:
        // MONOCHROME2 gets IDENTITY and -1, MONOCHROME1 gets INVERSE and 1.
        QTest::newRow("DX LUT shape, MONOCHROME2") << dx << "MONOCHROME2" << "" << DCM_PresentationLUTShape
                                                   << "IDENTITY";
        QTest::newRow("DX LUT shape, MONOCHROME1") << dx << "MONOCHROME1" << "" << DCM_PresentationLUTShape
                                                   << "INVERSE";
        QTest::newRow("DX sign, MONOCHROME1") << dx << "MONOCHROME1" << "" << DCM_PixelIntensityRelationshipSign
                                              << "1";
        QTest::newRow("DX sign, MONOCHROME2") << dx << "MONOCHROME2" << "" << DCM_PixelIntensityRelationshipSign
                                              << "-1";
        QTest::newRow("DX relationship") << dx << "MONOCHROME2" << "" << DCM_PixelIntensityRelationship << "LIN";
        // Intercept 0 and slope 1 leave the stored values unchanged, and the rescale type is US.
        QTest::newRow("DX rescale intercept") << dx << "MONOCHROME2" << "" << DCM_RescaleIntercept << "0";
        QTest::newRow("DX rescale slope") << dx << "MONOCHROME2" << "" << DCM_RescaleSlope << "1";
        QTest::newRow("DX rescale type") << dx << "MONOCHROME2" << "" << DCM_RescaleType << "US";
        QTest::newRow("DX no lossy step") << dx << "MONOCHROME2" << "" << DCM_LossyImageCompression << "00";
        QTest::newRow("DX nothing burnt in") << dx << "MONOCHROME2" << "" << DCM_BurnedInAnnotation << "NO";
        // Imager Pixel Spacing is expected to equal the Pixel Spacing of 0.1\0.2 that complete()
        // puts into every data set.
        QTest::newRow("DX detector spacing") << dx << "MONOCHROME2" << "" << DCM_ImagerPixelSpacing << "0.1\\0.2";
        // With no Laterality present, Image Laterality is expected to be U.
        QTest::newRow("DX laterality") << dx << "MONOCHROME2" << "" << DCM_ImageLaterality << "U";
        // A body part the rule knows yields an Anatomic Region Sequence whose first item carries
        // this code; ZEH is not known, so no code is read and the row expects <missing>.
        QTest::newRow("DX region coded") << dx << "MONOCHROME2" << "CHEST" << DCM_CodeValue << "51185008";
        QTest::newRow("DX region unknown") << dx << "MONOCHROME2" << "ZEH" << DCM_CodeValue << "<missing>";
        QTest::newRow("DX detector type empty") << dx << "MONOCHROME2" << "" << DCM_DetectorType << "";
        // Which way the patient lay no export says; nothing is invented.
        QTest::newRow("DX orientation left out") << dx << "MONOCHROME2" << "" << DCM_PatientOrientation
                                                 << "<missing>";
        // An MR data set is left alone: Study ID stays absent.
        QTest::newRow("MR untouched") << QStringLiteral(UID_MRImageStorage) << "MONOCHROME2" << ""
                                      << DCM_StudyID << "<missing>";
    }
    void complete()
    {
        QFETCH(QString, sopClass);
        QFETCH(QString, photometric);
        QFETCH(QString, bodyPart);
        QFETCH(DcmTagKey, tag);
        QFETCH(QString, value);

        DcmDataset ds;
        // Every row starts from the same base of SOP class, photometric interpretation and Pixel
        // Spacing, plus Body Part Examined only when the row names one.
        ds.putAndInsertString(DCM_SOPClassUID, sopClass.toLatin1().constData());
        ds.putAndInsertString(DCM_PhotometricInterpretation, photometric.toLatin1().constData());
        ds.putAndInsertString(DCM_PixelSpacing, "0.1\\0.2");
        if (!bodyPart.isEmpty())
            ds.putAndInsertString(DCM_BodyPartExamined, bodyPart.toLatin1().constData());
        completeForIod(&ds);
        // Code Value lives in the first item of the Anatomic Region Sequence, not at top level;
        // the sequence must exist even for the unknown body part.
        if (tag == DCM_CodeValue) {
            QVERIFY(ds.tagExists(DCM_AnatomicRegionSequence));
            DcmItem *item = nullptr;
            ds.findAndGetSequenceItem(DCM_AnatomicRegionSequence, item, 0);
            // item stays null when the sequence has no first item, which is reported as <missing>
            // so that the ZEH row can expect it.
            QCOMPARE(item ? valueOf(item, tag) : QStringLiteral("<missing>"), value);
            return;
        }
        QCOMPARE(valueOf(&ds, tag), value);
    }

    // Completion fills in only what is absent: IDENTITY survives although MONOCHROME1 would
    // otherwise get INVERSE, and the slope of 2 and the Study ID stay as given.
    void keepsWhatIsThere()
    {
        DcmDataset ds;
        ds.putAndInsertString(DCM_SOPClassUID, UID_DigitalXRayImageStorageForPresentation);
        ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME1");
        ds.putAndInsertString(DCM_PresentationLUTShape, "IDENTITY");
        ds.putAndInsertString(DCM_RescaleSlope, "2");
        ds.putAndInsertString(DCM_StudyID, "S1");
        ds.putAndInsertString(DCM_Laterality, "L");
        completeForIod(&ds);
        QCOMPARE(valueOf(&ds, DCM_PresentationLUTShape), QStringLiteral("IDENTITY"));
        QCOMPARE(valueOf(&ds, DCM_RescaleSlope), QStringLiteral("2"));
        QCOMPARE(valueOf(&ds, DCM_StudyID), QStringLiteral("S1"));
        // Image Laterality is expected to take L from Laterality instead of the default U.
        QCOMPARE(valueOf(&ds, DCM_ImageLaterality), QStringLiteral("L"));
    }
};

QUORIN_TEST_MAIN(TestIodRules)
#include "tst_iodrules.moc"
