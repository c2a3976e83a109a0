/*
 * Drives the card that converts detector backup images into DICOM files, and checks what it
 * writes, logs and shows. Each test builds a source folder of images and backup.ini files with
 * DicomFactory, points the card at fresh source and target folders, and starts one run. The test
 * then reads back the target files, the progress fields, the error table and the log lines written
 * since the run began. init clears the stored settings and the message box record before every
 * test, so no test sees another's folders, filters or answers.
 */
#include "QuorinTest.h"
#include "GuardedPipe.h"
#include "../archive/CardTestSupport.h"
#include "DicomFactory.h"

#include "ZImageImportDefWidget.h"
#include "ZPerkinElmerCard.h"
#include "ZProgressWidget.h"

#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTableWidget>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

using namespace CardTest;

namespace {

// Complete backup.ini with CRLF line ends and decimal commas, as the detector writes it; its
// generator values replace the file's own, e.g. MAS 12,5 becomes Exposure "13" and DGYCM2 3,75
// becomes "3.75".
const QByteArray completeIni = "[DETECTOR]\r\nPCode=PC-4711\r\nSerial=XR-1\r\n\r\n[GENERATOR]\r\nKV=70\r\n"
                               "MAS=12,5\r\nDGYCM2=3,75\r\nMS=125\r\nMA=250\r\n";

// The generator values the detector wrote into its files.
const QStringList fileGenerator{QStringLiteral("80"), QStringLiteral("10"), QStringLiteral("1.5"),
                                QStringLiteral("100"), QStringLiteral("200")};
// Pairs by index with fileGenerator and with the ini keys KV, MAS, DGYCM2, MS, MA, so both lists
// must keep the same length and order.
const QList<DcmTagKey> generatorTags{DCM_KVP, DCM_Exposure, DCM_ImageAndFluoroscopyAreaDoseProduct,
                                     DCM_ExposureTime, DCM_XRayTubeCurrent};

// A DX image as the detector keeps it in its backup (no extension), with its
// own generator values and a known modification time.
DicomFactory::Written writeBackupImage(const QString &path, const QDateTime &modified = QDateTime())
{
    // Patient ID, name, series and instance numbers are set to values the conversion must replace,
    // so the tests can see that they changed to the procedure code and "1".
    DicomFactory::Options o;
    o.patientId = QStringLiteral("DETECTOR-ID");
    o.patientName = QStringLiteral("Unbekannt");
    o.seriesNumber = QStringLiteral("7");
    o.instanceNumber = QStringLiteral("3");
    for (int i = 0; i < generatorTags.size(); ++i)
        o.extra << qMakePair(generatorTags.at(i), fileGenerator.at(i));
    // Creates the parent folders first, because the tests pass paths in subfolders that do not
    // exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const DicomFactory::Written w = DicomFactory::writeMonochrome(path, o);
    // An invalid time keeps the time of writing. Otherwise the file is opened only to set its
    // modification time, which the card turns into the study, series and acquisition date and
    // time.
    if (modified.isValid()) {
        QFile f(path);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(modified, QFileDevice::FileModificationTime);
    }
    return w;
}

// A DX image whose pixels are JPEG 2000, which no codec here decodes.
bool writeUndecodable(const QString &path)
{
    // Starts from a valid monochrome dataset and swaps its pixel data for an encapsulated
    // sequence, so the file still loads but cannot be written uncompressed.
    std::unique_ptr<DcmDataset> ds(DicomFactory::monochromeDataset());
    DcmElement *pixels = nullptr;
    // Gives up with false when the dataset has no Pixel Data element to replace.
    if (ds->findAndGetElement(DCM_PixelData, pixels).bad())
        return false;
    auto *seq = new DcmPixelSequence(DCM_PixelSequenceTag);
    // The first item of an encapsulated sequence is the offset table, left empty here; the next
    // item is the one pixel fragment.
    seq->insert(new DcmPixelItem(DCM_PixelItemTag)); // offset table
    auto *fragment = new DcmPixelItem(DCM_PixelItemTag);
    const Uint8 junk[8] = {0xff, 0x4f, 0xff, 0x51, 1, 2, 3, 4};
    fragment->putUint8Array(junk, 8);
    seq->insert(fragment);
    // Declares the sequence as the original JPEG 2000 representation, and the file is saved in
    // that transfer syntax so it keeps it.
    static_cast<DcmPixelData *>(pixels)->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, seq);
    DcmFileFormat ff(ds.get());
    return ff.saveFile(QFile::encodeName(path).constData(), EXS_JPEG2000LosslessOnly).good();
}

// The settings store named by softwareManufacturer() and softwareName(); formAndSettings expects
// the card's settings to be found here.
QSettings settingsStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
}

// Reads the generator values in generatorTags order, so the result compares directly with the
// generator column and with fileGenerator.
QStringList generatorOf(const QString &file)
{
    QStringList out;
    for (const DcmTagKey &t : generatorTags)
        out << DicomFactory::value(file, t);
    return out;
}

// Source and target folder of one test.
struct Run {
    QString source, target;
};

// Makes both folders with freshDir under the given name, one pair per test.
Run folders(const QString &name)
{
    return {QuorinTest::freshDir(name + QStringLiteral("/source")),
            QuorinTest::freshDir(name + QStringLiteral("/target"))};
}

// Sets only the two folders in the form and starts the card. The tests read the outcome as soon as
// this returns.
void startRun(ZPerkinElmerCard &card, const Run &r)
{
    card.importDef->sourceDirEdit->setText(r.source);
    card.exportDirEdit->setText(r.target);
    card.startstop();
}

} // namespace

// One slot per behaviour of the card; the slots that take rows from backupIniVariants_data run
// once for each row.
class TestPerkinElmerCard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    void init()
    {
        // Forgets earlier message boxes, so lastShown and setNextAnswers concern only this test.
        KMMessageBox::clearShown();
        settingsStore().clear();
    }

    // Checks the form's defaults and that one run stores five settings, which a new card then
    // shows again.
    void formAndSettings()
    {
        const Run r = folders(QStringLiteral("settings"));
        {
            ZPerkinElmerCard card;
            // The card has no move-source option and no done-folder edit, so both members are
            // null.
            QVERIFY(!card.moveSourceCheck && !card.doneDirEdit);
            QVERIFY(!card.importDef->unzipCheck);
            // The default exclude filter skips "*.dcm" files; defaultFilterSkipsDcmFiles shows
            // what that does to a backup.
            QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm"));
            QCOMPARE(card.progress->successLabel->text(), QStringLiteral("Erfolg:"));
            card.importDef->includeFilterEdit->setText(QStringLiteral("IMG*"));
            startRun(card, r);
        }
        QSettings s = settingsStore();
        s.beginGroup(QStringLiteral("PerkinElmer"));
        // childKeys is compared in full, so the run stores exactly these five settings under the
        // group and nothing else.
        QCOMPARE(s.childKeys(), (QStringList{"ExcludeFilter", "ExportDir", "ImportDir", "IncludeFilter",
                                             "IncludeSubdirs"}));
        // Built after the first card's scope has ended, so it reads only what the store holds.
        ZPerkinElmerCard again;
        QCOMPARE(again.importDef->sourceDirEdit->text(), r.source);
        QCOMPARE(again.importDef->includeFilterEdit->text(), QStringLiteral("IMG*"));
        QCOMPARE(again.exportDirEdit->text(), r.target);
    }

    // One folder of the backup with its backup.ini (or none) and one image.
    void backupIniVariants_data()
    {
        // The second column holds the raw bytes of the file, so rows can test encodings and byte
        // order marks.
        QTest::addColumn<QString>("iniName");     // empty: no backup.ini
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("patient");     // empty: not converted
        QTest::addColumn<QStringList>("generator");
        QTest::addColumn<QString>("logLine");     // a line the run must log (%1: ini path, %2: image)

        const QString name = QStringLiteral("backup.ini");
        // Reference row: the procedure code becomes the patient and every generator value comes
        // from the ini. MAS 12,5 is rounded to "13", while DGYCM2 keeps its decimals as "3.75".
        QTest::newRow("complete") << name << completeIni << "PC-4711"
                                  << QStringList{"70", "13", "3.75", "125", "250"} << "";
        // With no GENERATOR section the file keeps all five of its own values, and one log line
        // names every missing key.
        QTest::newRow("generator keys missing")
            << name << QByteArray("[DETECTOR]\nPCode=PC-1\n") << "PC-1" << fileGenerator
            << "no value for KV, MAS, DGYCM2, MS, MA in backup info file %1, the file keeps its own";
        // Handled key by key: an empty KV and the missing MS and MA keep the file's values, "viel"
        // for MAS keeps its value and is logged, and DGYCM2 0,8 is taken as "0.8".
        QTest::newRow("some keys empty or no number")
            << name << QByteArray("[DETECTOR]\nPCode=PC-2\n[GENERATOR]\nKV=\nMAS=viel\nDGYCM2=0,8\n") << "PC-2"
            << QStringList{"80", "10", "0.8", "100", "200"}
            << "value \"viel\" of MAS in backup info file %1 is no number, the file keeps its own";
        // Decimal commas are read as points. KV and DGYCM2 keep their decimals ("70.5", "0.0125");
        // MAS 2,5, MS 12,4 and MA 250,0 are rounded to "3", "12" and "250".
        QTest::newRow("decimal commas") << name << QByteArray("[DETECTOR]\nPCode=PC-3\n[GENERATOR]\nKV=70,5\n"
                                                                "MAS=2,5\nDGYCM2=0,0125\nMS=12,4\nMA=250,0\n")
                                        << "PC-3" << QStringList{"70.5", "3", "0.0125", "12", "250"} << "";
        // An empty PCode does not stop the conversion: the patient becomes "NO-PCODE" and a log
        // line names the ini, while KV=60 is still applied.
        QTest::newRow("empty PCode") << name << QByteArray("[DETECTOR]\nPCode=\n[GENERATOR]\nKV=60\n") << "NO-PCODE"
                                     << QStringList{"60", "10", "1.5", "100", "200"}
                                     << "could not found PCode in backup info file %1";
        // PCode is looked up only in DETECTOR, so one under GENERATOR counts as missing. GENERATOR
        // has no generator keys, so the file keeps all five of its own values.
        QTest::newRow("no DETECTOR section") << name << QByteArray("[GENERATOR]\nPCode=PC-9\n") << "NO-PCODE"
                                             << fileGenerator << "could not found PCode in backup info file %1";
        // Section and key names match whatever their case.
        QTest::newRow("names in lower case") << name << QByteArray("[detector]\npcode=PC-4\n[generator]\nkv=66\n")
                                             << "PC-4" << QStringList{"66", "10", "1.5", "100", "200"} << "";
        QTest::newRow("file name in upper case") << QStringLiteral("BACKUP.INI") << completeIni << "PC-4711"
                                                 << QStringList{"70", "13", "3.75", "125", "250"} << "";
        // Builds UTF-16 little endian by appending a zero byte after each ASCII byte, behind the
        // byte order mark; it must give the same result as the complete row.
        QByteArray wide("\xff\xfe"); // as a Windows editor saves "Unicode"
        for (const char c : completeIni)
            wide.append(c).append('\0');
        QTest::newRow("UTF-16 with mark") << name << wide << "PC-4711"
                                          << QStringList{"70", "13", "3.75", "125", "250"} << "";
        // Without a backup.ini the image is not converted; an empty patient makes the test check
        // the error path instead.
        QTest::newRow("backup.ini missing") << QString() << QByteArray() << "" << QStringList()
                                            << "could not found file backup.ini (%2)";
    }

    void backupIniVariants()
    {
        QFETCH(QString, iniName);
        QFETCH(QByteArray, ini);
        QFETCH(QString, patient);
        QFETCH(QStringList, generator);
        QFETCH(QString, logLine);

        const Run r = folders(QStringLiteral("variants"));
        const QString image = r.source + QStringLiteral("/scan/IMG0001");
        // Becomes the expected date "20191105" and time "140327" in the output.
        const QDateTime modified(QDate(2019, 11, 5), QTime(14, 3, 27));
        const DicomFactory::Written source = writeBackupImage(image, modified);
        QVERIFY(source.ok);
        const QString iniPath = r.source + QStringLiteral("/scan/") + iniName;
        if (!iniName.isEmpty())
            QVERIFY(writeFile(iniPath, ini));
        const QByteArray before = readFile(image);

        ZPerkinElmerCard card;
        // Log lines written before this index belong to earlier tests; logSince(from) returns only
        // this run's lines.
        const int from = getLog()->count();
        startRun(card, r);
        const QStringList lines = logSince(from);
        if (!logLine.isEmpty())
            QVERIFY2(lines.contains(QString(logLine).replace(QLatin1String("%1"), iniPath).replace(QLatin1String("%2"), image)),
                     qPrintable(lines.join(QLatin1Char('\n'))));
        // The source is only read.
        QCOMPARE(readFile(image), before);
        // The conversion must leave both the bytes and the modification time of the source image
        // as they were.
        QCOMPARE(QFileInfo(image).lastModified(), modified);

        // Hidden files are listed too, so any leftover file in the target counts against the
        // expected number.
        const QStringList written = QDir(r.target).entryList(QDir::Files | QDir::Hidden);
        if (patient.isEmpty()) {
            QVERIFY(written.isEmpty());
            QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
            QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0"));
            QCOMPARE(card.errorTable->rowCount(), 1);
            QCOMPARE(card.errorTable->item(0, 0)->text(), image);
            QCOMPARE(card.errorTable->item(0, 1)->text(), QStringLiteral("zugehörige Datei backup.ini nicht gefunden"));
            return;
        }
        // The backup.ini beside the image is no source of its own.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.errorTable->rowCount(), 0);
        QCOMPARE(written.size(), 1);
        const QString out = r.target + QLatin1Char('/') + written.first();
        const QString sop = DicomFactory::value(out, DCM_SOPInstanceUID);
        // The output is named after its new SOP Instance UID, and the meta header carries the same
        // UID.
        QCOMPARE(written.first(), sop + QStringLiteral(".dcm"));
        QCOMPARE(DicomFactory::value(out, DCM_MediaStorageSOPInstanceUID), sop);
        QCOMPARE(DicomFactory::value(out, DCM_TransferSyntaxUID), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
        QCOMPARE(DicomFactory::value(out, DCM_PatientName), patient);
        QCOMPARE(DicomFactory::value(out, DCM_PatientID), patient);
        for (const DcmTagKey &t : {DCM_StudyDate, DCM_SeriesDate, DCM_AcquisitionDate})
            QCOMPARE(DicomFactory::value(out, t), QStringLiteral("20191105"));
        for (const DcmTagKey &t : {DCM_StudyTime, DCM_SeriesTime, DCM_AcquisitionTime})
            QCOMPARE(DicomFactory::value(out, t), QStringLiteral("140327"));
        // Study, series and instance UIDs are all new, each under its own prefix, and the study
        // UID differs from the source's.
        QVERIFY(DicomFactory::value(out, DCM_StudyInstanceUID).startsWith(QStringLiteral("1.2.276.0.7230010.3.1.2.")));
        QVERIFY(DicomFactory::value(out, DCM_SeriesInstanceUID).startsWith(QStringLiteral("1.2.276.0.7230010.3.1.3.")));
        QVERIFY(sop.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.4.")));
        QVERIFY(DicomFactory::value(out, DCM_StudyInstanceUID) != source.studyUid);
        QCOMPARE(generatorOf(out), generator);
        QCOMPARE(DicomFactory::value(out, DCM_SeriesNumber), QStringLiteral("1"));
        QCOMPARE(DicomFactory::value(out, DCM_InstanceNumber), QStringLiteral("1"));
        QCOMPARE(DicomFactory::value(out, DCM_Modality), QStringLiteral("DX"));
        // Everything else stays as the detector wrote it.
        QCOMPARE(DicomFactory::value(out, DCM_SOPClassUID), source.sopClassUid);
        QCOMPARE(DicomFactory::value(out, DCM_StudyDescription), QStringLiteral("Thorax"));
        QCOMPARE(DicomFactory::pixelBytes(out), DicomFactory::pixelBytes(image));
        QVERIFY(lines.filter(QStringLiteral("failed")).isEmpty());
    }

    // A pipe named backup.ini is no backup.ini: the image beside it fails
    // with its row, and the run never waits in the pipe's open.
    void backupIniPipe()
    {
        const Run r = folders(QStringLiteral("inipipe"));
        const QString image = r.source + QStringLiteral("/scan/IMG0001");
        QVERIFY(writeBackupImage(image, QDateTime(QDate(2019, 11, 5), QTime(14, 3, 27))).ok);
        QuorinTest::GuardedPipe pipe(r.source + QStringLiteral("/scan/backup.ini"));
        QVERIFY(pipe.made());
        ZPerkinElmerCard card;
        startRun(card, r);
        // The run must be over when startRun returns, even though a FIFO sits where the ini would
        // be.
        QVERIFY(!card.isRunning());
        // The pipe was never opened, because opening a FIFO that has no writer would block the
        // run.
        QVERIFY(!pipe.opened());
        QVERIFY(QDir(r.target).entryList(QDir::Files | QDir::Hidden).isEmpty());
        bool imageRow = false;
        // Rows are searched rather than indexed, because the pipe itself may add a row of its own.
        for (int row = 0; row < card.errorTable->rowCount(); ++row) {
            if (card.errorTable->item(row, 0)->text() == image) {
                QCOMPARE(card.errorTable->item(row, 1)->text(), QStringLiteral("zugehörige Datei backup.ini nicht gefunden"));
                imageRow = true;
            }
        }
        QVERIFY(imageRow);
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0"));
    }

    // A backup.ini marked as UTF-8 but holding Latin-1 text would give the
    // procedure code a replacement character: it fails as an unreadable one.
    void backupIniUndecodable()
    {
        const Run r = folders(QStringLiteral("iniundecodable"));
        const QString image = r.source + QStringLiteral("/IMG0001");
        QVERIFY(writeBackupImage(image).ok);
        const QString iniPath = r.source + QStringLiteral("/backup.ini");
        // The UTF-8 mark is followed by a line with a byte that is not valid UTF-8 after
        // "PCode=M". The row must name the ini, the line and the readable start of that line.
        QVERIFY(writeFile(iniPath, "\xef\xbb\xbf[DETECTOR]\r\nPCode=M\xdcLLER\r\n"));
        ZPerkinElmerCard card;
        const int from = getLog()->count();
        startRun(card, r);
        QVERIFY(QDir(r.target).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QCOMPARE(card.errorTable->rowCount(), 1);
        QCOMPARE(card.errorTable->item(0, 0)->text(), image);
        const QString row = card.errorTable->item(0, 1)->text();
        QVERIFY2(row.contains(iniPath) && row.contains(QStringLiteral("Zeile 2 ist kein gültiges UTF-8"))
                     && row.contains(QStringLiteral("\"PCode=M\"")),
                 qPrintable(row));
        QVERIFY(logSince(from).contains(QStringLiteral("could not read file backup.ini (%1)").arg(iniPath)));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
    }

    // The procedure code becomes the Patient ID (LO): one too long for it is
    // never cut, the image fails.
    void procedureCodeTooLong()
    {
        const Run r = folders(QStringLiteral("longcode"));
        const QString image = r.source + QStringLiteral("/IMG0001");
        QVERIFY(writeBackupImage(image).ok);
        // 65 bytes is one more than the 64 that Patient ID's LO allows, so the file is not written
        // instead of being cut short.
        QVERIFY(writeFile(r.source + QStringLiteral("/backup.ini"), "[DETECTOR]\nPCode=" + QByteArray(65, 'P') + "\n"));
        ZPerkinElmerCard card;
        const int from = getLog()->count();
        startRun(card, r);
        QCOMPARE(card.errorTable->rowCount(), 1);
        QCOMPARE(card.errorTable->item(0, 0)->text(), image);
        // The row's first line is the short reason, and the lines after it name the tag.
        QCOMPARE(card.errorTable->item(0, 1)->text().section(QLatin1Char('\n'), 0, 0),
                 QStringLiteral("Wert zu lang für die DICOM-Datei"));
        QVERIFY(card.errorTable->item(0, 1)->text().contains(QStringLiteral("PatientID (0010,0020)")));
        QVERIFY(logSince(from).contains(QStringLiteral(
            "value of PatientID (0010,0020) has 65 bytes, more than the 64 its VR allows: file not written")));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QVERIFY(QDir(r.target).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // Folders with and without backup.ini, a file that is no DICOM file, and
    // an image that cannot be written uncompressed: each failure is one row
    // and one count, the other files are converted.
    void mixedBackup()
    {
        const Run r = folders(QStringLiteral("mixed"));
        const QString a = r.source + QStringLiteral("/A"), b = r.source + QStringLiteral("/B");
        QVERIFY(writeFile(a + QStringLiteral("/backup.ini"), completeIni));
        QVERIFY(writeBackupImage(a + QStringLiteral("/IMG0001")).ok);
        QVERIFY(writeBackupImage(a + QStringLiteral("/IMG0002")).ok);
        QVERIFY(DicomFactory::writeNonDicom(a + QStringLiteral("/notes.txt")));
        QVERIFY(writeUndecodable(a + QStringLiteral("/IMG0003")));
        QVERIFY(writeBackupImage(b + QStringLiteral("/IMG0004")).ok);
        // Ends in ".dcm", so the default exclude filter drops it before counting.
        QVERIFY(writeBackupImage(r.source + QStringLiteral("/C/excluded.dcm")).ok);
        const QStringList sourcesBefore = filesBelow(r.source);

        ZPerkinElmerCard card;
        const int from = getLog()->count();
        startRun(card, r);
        const QStringList lines = logSince(from);

        // Six files are counted: A's ini, the four other files in A and B's image. Two are
        // converted and three fail, and the ini is neither.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("6"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QCOMPARE(card.errorTable->rowCount(), 3);
        QMap<QString, QString> rows;
        for (int i = 0; i < 3; ++i)
            rows.insert(card.errorTable->item(i, 0)->text(), card.errorTable->item(i, 1)->text());
        // QMap sorts its keys, so the comparison does not depend on the order of the rows.
        QCOMPARE(rows.keys(), (QStringList{a + QStringLiteral("/IMG0003"), a + QStringLiteral("/notes.txt"),
                                           b + QStringLiteral("/IMG0004")}));
        QVERIFY(rows.value(a + QStringLiteral("/IMG0003")).startsWith(QStringLiteral("Fehler beim Speichern der Zieldatei\n")));
        QVERIFY(!rows.value(a + QStringLiteral("/notes.txt")).isEmpty());
        // Only notes.txt fails to load, so that exact line appears once.
        QCOMPARE(lines.count(QStringLiteral("failed to load the file")), 1);
        QCOMPARE(lines.filter(QStringLiteral("failed to save target file (")).size(), 1);
        QCOMPARE(lines.count(QStringLiteral("could not found file backup.ini (%1)").arg(b + QStringLiteral("/IMG0004"))), 1);
        // The run's log starts and ends with these lines, so nothing is logged after the run ends.
        QCOMPARE(lines.first(), QStringLiteral("start procedure code integration process (for Perkin Elmer backup files)"));
        QCOMPARE(lines.last(), QStringLiteral("tag edit process finished"));

        // Two files, each of a study and series of its own; nothing half-written.
        const QStringList written = filesBelow(r.target);
        QCOMPARE(written.size(), 2);
        for (const QString &f : written)
            QVERIFY(f.endsWith(QLatin1String(".dcm")) && !f.startsWith(QLatin1Char('.')));
        const QString one = r.target + QLatin1Char('/') + written.at(0);
        const QString two = r.target + QLatin1Char('/') + written.at(1);
        // Each converted image gets a study and a series of its own, even when both come from the
        // same folder.
        QVERIFY(DicomFactory::value(one, DCM_StudyInstanceUID) != DicomFactory::value(two, DCM_StudyInstanceUID));
        QVERIFY(DicomFactory::value(one, DCM_SeriesInstanceUID) != DicomFactory::value(two, DCM_SeriesInstanceUID));
        QCOMPARE(filesBelow(r.source), sourcesBefore);
    }

    void secondRunNewNamesAndRowsKept()
    {
        const Run r = folders(QStringLiteral("tworuns"));
        QVERIFY(writeFile(r.source + QStringLiteral("/A/backup.ini"), completeIni));
        QVERIFY(writeBackupImage(r.source + QStringLiteral("/A/IMG0001")).ok);
        QVERIFY(writeBackupImage(r.source + QStringLiteral("/B/IMG0002")).ok);

        ZPerkinElmerCard card;
        startRun(card, r);
        // The only row is B's image, which has no backup.ini.
        QCOMPARE(card.errorTable->rowCount(), 1);
        // The not-empty question, answered Yes.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        startRun(card, r);
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Zielverzeichnis"));
        // The table keeps the first run's row and adds one, while the error counter starts again
        // at one for the new run.
        QCOMPARE(card.errorTable->rowCount(), 2);
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.errorTable->item(1, 0)->text(), r.source + QStringLiteral("/B/IMG0002"));
        const QStringList written = filesBelow(r.target);
        QCOMPARE(written.size(), 2);
        // A's image is converted again under a new SOP Instance UID, so a second file appears
        // beside the first.
        QVERIFY(written.at(0) != written.at(1));
    }

    // With the default filter a backup whose files end in ".dcm" gives no sources.
    void defaultFilterSkipsDcmFiles()
    {
        const Run r = folders(QStringLiteral("dcmnames"));
        QVERIFY(writeFile(r.source + QStringLiteral("/backup.ini"), completeIni));
        QVERIFY(writeBackupImage(r.source + QStringLiteral("/IMG0001.dcm")).ok);
        ZPerkinElmerCard card;
        startRun(card, r);
        // Only the backup.ini is counted; the image is dropped by the filter.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("1")); // the backup.ini
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0"));
        QVERIFY(filesBelow(r.target).isEmpty());

        // Without the exclude filter the ".dcm" image is a source and is converted.
        card.importDef->excludeFilterEdit->setText(QString());
        startRun(card, r);
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1"));
    }
};

// The moc output is included here because the Q_OBJECT class lives in this file.
QUORIN_TEST_MAIN(TestPerkinElmerCard)
#include "tst_perkinelmercard.moc"
