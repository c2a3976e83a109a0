// The import card against a real archive (the Orthanc fixture) with input a
// messy migration meets: compressed images that must arrive as they were
// read, patient names with ideographic and phonetic groups, files DCMTK
// cannot survive reading, and names and folders the listing cannot read.
#include "QuorinTest.h"
#include "DicomFactory.h"

#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZImportCard.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMMessageBox.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTableWidget>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Appends the process id and a counter that is raised before use to the stem, so the first call in
// a process gives "COMP-<pid>-1" and the next "-2". Patient IDs then differ between repeated calls
// and between processes that share the one archive.
QString unique(const QString &stem)
{
    static int n = 0;
    return stem + QStringLiteral("-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n);
}
} // namespace

// Every test here sends to the same shared archive, which initTestCase reads into archive once for
// the whole test case.
class TestNetImportIntegrity : public QObject
{
    Q_OBJECT
    QuorinTest::Archive archive;

    // Fills the card's connection fields from the archive settings and the source folder from dir.
    // It clears the exclude filter so that no exclusion pattern can leave out any of the files a
    // test writes into dir.
    void pointAt(ZImportCard &card, const QString &dir)
    {
        card.connectionWidget->aeTitleEdit->setText(archive.aeTitle);
        card.connectionWidget->ipEdit->setText(archive.host);
        card.connectionWidget->portEdit->setText(QString::number(archive.dicomPort));
        card.importDef->sourceDirEdit->setText(dir);
        card.importDef->excludeFilterEdit->clear();
    }

    // The archive's copy of the instance with this SOP Instance UID, saved
    // below the working folder; empty when the archive holds not exactly one.
    QString archivedCopy(const QString &sopInstanceUid)
    {
        // The raw UID goes to the archive's lookup as the request body, and the reply is read as a
        // JSON array of hits. Hits of any type other than Instance are ignored.
        const QJsonArray hits =
            QJsonDocument::fromJson(QuorinTest::restPost(archive, QStringLiteral("/tools/lookup"),
                                                         sopInstanceUid.toLatin1()))
                .array();
        QStringList ids;
        for (const QJsonValue &h : hits)
            if (h.toObject().value(QStringLiteral("Type")).toString() == QLatin1String("Instance"))
                ids << h.toObject().value(QStringLiteral("ID")).toString();
        // Zero hits and two or more hits both give an empty string, so an image stored twice fails
        // the caller's check just as a missing one does.
        if (ids.size() != 1)
            return QString();
        bool ok = false;
        // The saved name holds the UID itself, so asking twice for the same UID overwrites the
        // earlier copy below the working folder.
        const QByteArray file = QuorinTest::restGet(archive, QStringLiteral("/instances/%1/file").arg(ids.first()), &ok);
        const QString path = QuorinTest::workDir() + QStringLiteral("/archived-") + sopInstanceUid + QStringLiteral(".dcm");
        QFile out(path);
        // A failed download, a folder that cannot be opened or a short write also give an empty
        // string, so a caller never compares against a partial file.
        if (!ok || !out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            return QString();
        return path;
    }

    // Runs the card over dir with the sources deleted after sending.
    void runDeleting(ZImportCard &card, const QString &dir)
    {
        // The delete option is set after pointAt, so it applies to the run this click starts.
        pointAt(card, dir);
        card.deleteSourcesCheck->setChecked(true);
        // Queues one Yes for the next message box, so a question asked at the start is answered
        // without a user.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();
        // The click returns only once the run has ended, so the card must no longer be running at
        // this point.
        QVERIFY(!card.isRunning());
    }

private slots:
    void initTestCase()
    {
        // The library is started before any card is built. The QVERIFY2 below fails the whole test
        // case, not only one test, when the fixture does not answer.
        QuorinTest::startLibrary();
        archive = QuorinTest::testArchive();
        QVERIFY2(archive.available, "the Orthanc fixture is not running");
    }

    // Clears the record of shown message boxes, so boxes from an earlier test are never counted.
    void init() { KMMessageBox::clearShown(); }

    // Drawing the thumbnail decodes the pixels; what is sent must still be
    // the file as read: its transfer syntax, its UIDs, its pixels and depth.
    void compressedImageArrivesAsRead_data()
    {
        // The transfer syntax is kept as an int and cast back to E_TransferSyntax where the file
        // is written. The lossy column decides which pixel comparison the test makes.
        QTest::addColumn<int>("xfer");
        QTest::addColumn<bool>("rgb");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("lossy");
        // Two baseline rows and one extended row are lossy; every lossless JPEG row and every RLE
        // row compares decoded pixels instead.
        QTest::newRow("JPEG baseline, 8-bit grey") << int(EXS_JPEGProcess1) << false << 8 << true;
        QTest::newRow("JPEG baseline, 8-bit colour") << int(EXS_JPEGProcess1) << true << 8 << true;
        QTest::newRow("JPEG extended, 12-bit grey") << int(EXS_JPEGProcess2_4) << false << 12 << true;
        QTest::newRow("JPEG lossless, 8-bit grey") << int(EXS_JPEGProcess14SV1) << false << 8 << false;
        QTest::newRow("JPEG lossless, 16-bit grey") << int(EXS_JPEGProcess14SV1) << false << 16 << false;
        QTest::newRow("JPEG lossless, 8-bit colour") << int(EXS_JPEGProcess14SV1) << true << 8 << false;
        QTest::newRow("JPEG lossless, 16-bit colour") << int(EXS_JPEGProcess14SV1) << true << 16 << false;
        QTest::newRow("RLE, 8-bit grey") << int(EXS_RLELossless) << false << 8 << false;
        QTest::newRow("RLE, 16-bit grey") << int(EXS_RLELossless) << false << 16 << false;
        QTest::newRow("RLE, 8-bit colour") << int(EXS_RLELossless) << true << 8 << false;
        QTest::newRow("RLE, 16-bit colour") << int(EXS_RLELossless) << true << 16 << false;
    }

    void compressedImageArrivesAsRead()
    {
        QFETCH(int, xfer);
        QFETCH(bool, rgb);
        QFETCH(int, bits);
        QFETCH(bool, lossy);
        // Three fresh folders: the image to import, the thumbnails, and a copy of the source made
        // before the run deletes the original.
        const QString dir = QuorinTest::freshDir(QStringLiteral("compressed"));
        const QString thumbs = QuorinTest::freshDir(QStringLiteral("compressed-thumbs"));
        const QString kept = QuorinTest::freshDir(QStringLiteral("compressed-kept")) + QStringLiteral("/source.dcm");
        DicomFactory::Options o;
        o.patientId = unique(QStringLiteral("COMP"));
        // The same depth is used for the grey and the colour options, so each row's bits value
        // applies to whichever kind the factory writes.
        o.bitsStored = bits;
        o.rgbBits = bits;
        const DicomFactory::Written w =
            DicomFactory::writeCompressed(dir + QStringLiteral("/image.dcm"), o, E_TransferSyntax(xfer), rgb);
        QVERIFY2(w.ok, qPrintable(w.error));
        // The copy has to exist before the run, because runDeleting removes w.path once the image
        // is sent.
        QVERIFY(QFile::copy(w.path, kept));

        ZImportCard card;
        // Thumbnails are switched on, so the run decodes the pixels. This is what the comparisons
        // below must show to leave the sent file unchanged.
        card.thumbnailsCheck->setChecked(true);
        card.thumbnailDirEdit->setText(thumbs);
        runDeleting(card, dir);

        // One image sent and no errors. The source is gone and exactly one thumbnail file was
        // written.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        QVERIFY(!QFileInfo::exists(w.path));
        QCOMPARE(QDir(thumbs).entryList(QDir::Files).size(), 1);
        // The lookup uses the UID the factory wrote, so an image stored under a newly made UID
        // yields an empty path here.
        const QString copy = archivedCopy(w.sopInstanceUid);
        QVERIFY2(!copy.isEmpty(), "the archive does not hold the image under its own SOP Instance UID");
        QCOMPARE(DicomFactory::value(copy, DCM_TransferSyntaxUID), DicomFactory::value(kept, DCM_TransferSyntaxUID));
        // Each of these tags must read the same in the archived copy and in the copy kept before
        // the run, including the lossy flag and the derivation text.
        for (const DcmTagKey &tag : {DCM_SOPInstanceUID, DCM_SeriesInstanceUID, DCM_StudyInstanceUID, DCM_ImageType,
                                     DCM_LossyImageCompression, DCM_DerivationDescription, DCM_BitsAllocated,
                                     DCM_BitsStored, DCM_PhotometricInterpretation})
            QCOMPARE(DicomFactory::value(copy, tag), DicomFactory::value(kept, tag));
        // In lossy rows the stored, still compressed pixel bytes must match, so a decode followed
        // by a new encoding would show. In lossless rows the decoded pixels are compared.
        if (lossy)
            QVERIFY(DicomFactory::storedPixelBytes(copy) == DicomFactory::storedPixelBytes(kept));
        else
            QVERIFY(DicomFactory::pixelBytes(copy) == DicomFactory::pixelBytes(kept));
        // Without this check, two empty pixel reads would count as equal.
        QVERIFY(!DicomFactory::pixelBytes(copy).isEmpty());
    }

    // A mapping rule changes the ID only: the name in the patient's own
    // script and the character set reach the archive as the file had them.
    void mappedIdKeepsTheWholeName_data()
    {
        // The charset column is the value written to Specific Character Set; the leading backslash
        // in the first row makes the first value empty. The name stays a QByteArray so that its
        // escape sequences can be compared byte for byte.
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("ISO 2022 IR 87")
            << "\\ISO 2022 IR 87"
            << QByteArray("Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B");
        QTest::newRow("UTF-8") << "ISO_IR 192" << QStringLiteral("Wang^XiaoDong=王^小東").toUtf8();
    }

    void mappedIdKeepsTheWholeName()
    {
        QFETCH(QString, charset);
        QFETCH(QByteArray, name);
        const QString dir = QuorinTest::freshDir(QStringLiteral("names"));
        // Both IDs are made unique, so the mapping line cannot match a patient left in the shared
        // archive by another run.
        const QString oldId = unique(QStringLiteral("OLD")), newId = unique(QStringLiteral("NEW"));
        DicomFactory::Options o;
        o.patientId = oldId;
        o.characterSet = charset;
        // The UTF-8 row is decoded as UTF-8. The other row uses fromLatin1, which maps each byte
        // to one character and so keeps the escape bytes one to one.
        o.patientName = charset.contains(QLatin1String("192")) ? QString::fromUtf8(name) : QString::fromLatin1(name);
        const DicomFactory::Written w = DicomFactory::writeMonochrome(dir + QStringLiteral("/name.dcm"), o);
        QVERIFY(w.ok);
        // The mapping file holds one line "old;new" in Latin-1. Its name carries the new ID, so
        // rows and reruns do not share a file.
        const QString mapping = QuorinTest::workDir() + QStringLiteral("/mapping-") + newId + QStringLiteral(".txt");
        QFile map(mapping);
        QVERIFY(map.open(QIODevice::WriteOnly));
        map.write((oldId + QLatin1Char(';') + newId + QLatin1Char('\n')).toLatin1());
        map.close();

        ZImportCard card;
        pointAt(card, dir);
        card.mappingCheck->setChecked(true);
        card.mappingFileEdit->setText(mapping);
        // No delete option is set here, so w.path still exists for the character set comparison at
        // the end.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();

        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        const QString copy = archivedCopy(w.sopInstanceUid);
        QVERIFY(!copy.isEmpty());
        // Only the ID changes: the name's raw bytes and the raw character set value must match the
        // source file.
        QCOMPARE(DicomFactory::value(copy, DCM_PatientID), newId);
        QCOMPARE(DicomFactory::rawValue(copy, DCM_PatientName), name);
        QCOMPARE(DicomFactory::rawValue(copy, DCM_SpecificCharacterSet), DicomFactory::rawValue(w.path, DCM_SpecificCharacterSet));
    }

    // A name in another encoding than the system's, a folder the program may
    // not read and a file nested deeper than DCMTK's reader survives are
    // each an error row; the run goes on, the counters add up to what lies
    // in the folder, and none of those sources is touched.
    void whatCannotBeReadIsAnErrorRow()
    {
        // Four images of one patient, one of them inside the subfolder locked. mkpath creates that
        // folder before its file is written.
        const QString dir = QuorinTest::freshDir(QStringLiteral("unreadable"));
        const QString pid = unique(QStringLiteral("UNREAD"));
        DicomFactory::Options o;
        o.patientId = pid;
        for (const char *name : {"/a.dcm", "/b.dcm", "/latin.dcm", "/locked/inner.dcm"}) {
            QDir().mkpath(QFileInfo(dir + QLatin1String(name)).absolutePath());
            QVERIFY(DicomFactory::writeMonochrome(dir + QLatin1String(name), o).ok);
        }
        // encodeName gives the folder as bytes for the POSIX calls below, which then work on names
        // exactly as given.
        const QByteArray raw = QFile::encodeName(dir);
        // The rename goes through the raw call, so the new name holds that byte as written,
        // whatever the system encoding.
        QVERIFY(::rename(raw + "/latin.dcm", raw + "/M\xfcller.dcm") == 0);
        // One more file whose sequences are nested 20000 levels deep, far deeper than the reader
        // survives.
        QVERIFY(DicomFactory::writeNested(dir + QStringLiteral("/nested.dcm"), 20000, DicomFactory::Nesting::ExplicitVr, o).ok);
        // The folder's mode is set to 0 only after inner.dcm has been written into it.
        QVERIFY(::chmod(raw + "/locked", 0) == 0);

        ZImportCard card;
        {
            // The test is skipped where the guard reports that folder permissions cannot be
            // enforced.
            QuorinTest::PermissionsEnforced enforced;
            if (!enforced.active())
                QSKIP("folder permissions cannot be enforced here");
            runDeleting(card, dir);
        }
        ::chmod(raw + "/locked", 0755);

        // The run must reach its normal final step despite three errors.
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Importvorgang beendet"));
        // Five entries in total: a, b, the renamed file, the locked folder as one entry, and
        // nested.dcm. The file inside the folder is not counted. Two are sent and three are
        // errors, so 2 + 3 = 5.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("5"));
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("3"));
        // Maps each error row's path to its reason. QMap sorts the keys, so the comparison below
        // does not depend on the order of the rows.
        QMap<QString, QString> rows;
        for (int r = 0; r < card.errorTable->rowCount(); ++r)
            rows.insert(card.errorTable->item(r, 0)->text(), card.errorTable->item(r, 1)->text());
        // The error table must show the unreadable byte of the renamed file as the escape text
        // "\xFC", not as a decoded character.
        QCOMPARE(rows.keys(), (QStringList{dir + QStringLiteral("/M\\xFCller.dcm"), dir + QStringLiteral("/locked"),
                                           dir + QStringLiteral("/nested.dcm")}));
        QVERIFY(rows.value(dir + QStringLiteral("/M\\xFCller.dcm")).contains(QStringLiteral("nicht lesbar")));
        QVERIFY(rows.value(dir + QStringLiteral("/locked")).contains(QStringLiteral("keine Berechtigung")));
        QVERIFY(rows.value(dir + QStringLiteral("/nested.dcm")).contains(QStringLiteral("verschachtelte Sequenzen")));
        // The three failed sources must still exist; the file is checked through its raw name.
        QVERIFY(::access(raw + "/M\xfcller.dcm", F_OK) == 0);
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/locked/inner.dcm")));
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/nested.dcm")));
        // Only the two sent images are deleted.
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/a.dcm")) && !QFileInfo::exists(dir + QStringLiteral("/b.dcm")));
        ::unlink(raw + "/M\xfcller.dcm");
    }
};

// Expands to the test's main function for this class.
QUORIN_TEST_MAIN(TestNetImportIntegrity)
#include "tst_net_importintegrity.moc"
