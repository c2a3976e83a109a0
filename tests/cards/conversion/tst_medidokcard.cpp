/*
 * Runs ZMedidokCard end to end over generated mediDOK export trees and checks its settings, error
 * table, counters, output names, the files it moves and the DICOM tags it writes. Helpers make a
 * source, target and done folder per test, fill the card's edit fields through prepare, and read
 * back the error table and the tags of written files. init clears the message box history and the
 * settings store, so values saved by one test never reach the next. run checks that the card is no
 * longer running once startstop returns, so each test reads results right after that call.
 */
#include "QuorinTest.h"
#include "GuardedPipe.h"
#include "../archive/CardTestSupport.h"
#include "DicomFactory.h"
#include "ImageFactory.h"

#include "ZImageImportDefWidget.h"
#include "ZMedidokCard.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QSettings>
#include <QTableWidget>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

using namespace CardTest;
using ImageFactory::Page;

namespace {

// Opens the native per-user store that formAndSettings reads the card's Medidok group from, keyed
// by softwareManufacturer and softwareName, so init can clear it.
QSettings settingsStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
}

// Images are read from source, converted DICOM files are written flat into target, and moved
// sources go to done.
struct Folders {
    QString source, target, done;
};

// Each test passes its own name, so the folders of different tests never overlap.
Folders folders(const QString &name)
{
    return {QuorinTest::freshDir(name + QStringLiteral("/source")),
            QuorinTest::freshDir(name + QStringLiteral("/target")),
            QuorinTest::freshDir(name + QStringLiteral("/done"))};
}

// Fills the fields a user would set before pressing start; with move set the card also needs a
// done folder, which formAndSettings checks.
void prepare(ZMedidokCard &card, const Folders &f, bool move)
{
    card.importDef->sourceDirEdit->setText(f.source);
    card.exportDirEdit->setText(f.target);
    card.moveSourceCheck->setChecked(move);
    card.doneDirEdit->setText(f.done);
}

// "file: first line of the text", sorted.
QStringList errorRows(const ZMedidokCard &card)
{
    QStringList rows;
    // Only the first line of each message is kept because several messages put the path on a
    // second line; sorting makes the result independent of the order in which files were
    // processed.
    for (int r = 0; r < card.errorTable->rowCount(); ++r)
        rows << QFileInfo(card.errorTable->item(r, 0)->text()).fileName() + QStringLiteral(": ")
                + card.errorTable->item(r, 1)->text().section(QLatin1Char('\n'), 0, 0);
    rows.sort();
    return rows;
}

QString value(const QString &file, const DcmTagKey &tag)
{
    // Tests that must tell an empty element from an absent one call holds as well, because only
    // holds checks presence.
    return DicomFactory::value(file, tag);
}

bool holds(const QString &file, const DcmTagKey &tag)
{
    // The unique_ptr owns the dataset and frees it on return; the null check makes an unreadable
    // file count as not holding the tag.
    std::unique_ptr<DcmDataset> ds(DicomFactory::read(file));
    return ds && ds->tagExists(tag);
}

// A mediDOK export as the tests use it: two patient folders with grouped
// and ungrouped names, a three-page TIFF and a broken one, a folder without
// its text file and one whose text file gives too few fields.
void writeExport(const QString &source)
{
    // CRLF line ends and Latin-1 umlaut bytes; run checks that the name arrives as ISO_IR 100 text
    // with the umlauts intact.
    writeFile(source + QStringLiteral("/4711/4711.txt"),
              "Patientendaten\r\n4711\tM\xfcller\tJ\xfcrgen\t12.03.1950\r\n");
    // The first two images share prefix and date and differ only in instance number, so run
    // expects one study and series for them and another for the 16 March image.
    ImageFactory::write(source + QStringLiteral("/4711/PAT_20100315.1.jpg"), Page{ImageFactory::Rgb, 40, 30}, "JPEG");
    ImageFactory::write(source + QStringLiteral("/4711/PAT_20100315.2.png"), Page{ImageFactory::Grey8, 40, 30}, "PNG");
    ImageFactory::write(source + QStringLiteral("/4711/PAT_20100316.1.png"), Page{ImageFactory::Grey8, 40, 30}, "PNG");
    // Three pages of different pixel kinds become scan-1 to scan-3; the name has no prefix, date
    // or number.
    ImageFactory::write(source + QStringLiteral("/4711/scan.tif"),
                        QList<Page>{{ImageFactory::Grey16, 80, 60}, {ImageFactory::Bilevel, 64, 64},
                                    {ImageFactory::Grey8, 40, 30}});
    // Both names match the default exclude filter *.dcm *.mdxml, so they are neither counted nor
    // moved.
    writeFile(source + QStringLiteral("/4711/notes.mdxml"), "<mediDOK/>");
    writeFile(source + QStringLiteral("/4711/old.dcm"), "excluded by the default filter");

    // The second patient uses LF line ends and repeats the first patient's image name, which
    // forces a numbered target name and a clash in the flat done folder.
    writeFile(source + QStringLiteral("/4712/4712.txt"), "Kopf\n4712\tMuster\tMax\t01.02.1960\n");
    ImageFactory::write(source + QStringLiteral("/4712/PAT_20100315.1.jpg"), Page{ImageFactory::Rgb, 50, 30}, "JPEG");
    // An empty prefix with a date: dates are written but the name does not group.
    ImageFactory::write(source + QStringLiteral("/4712/_20100315.png"), Page{ImageFactory::Grey8, 40, 30}, "PNG");
    // The readable first page is still written as defekt-1.dcm while the file is reported as an
    // error and stays in the source.
    ImageFactory::writeTiffWithBrokenSecondPage(source + QStringLiteral("/4712/defekt.tif"));

    // The folder has no text file named after it, so bild.png fails with the open error for the
    // path the text file was looked for under.
    ImageFactory::write(source + QStringLiteral("/ohne/bild.png"), Page{ImageFactory::Grey8, 20, 10}, "PNG");

    writeFile(source + QStringLiteral("/kaputt/kaputt.txt"), "Kopf\n1\tNur\tDrei\n");
    ImageFactory::write(source + QStringLiteral("/kaputt/a.png"), Page{ImageFactory::Grey8, 20, 10}, "PNG");
    ImageFactory::write(source + QStringLiteral("/kaputt/b.png"), Page{ImageFactory::Grey8, 20, 10}, "PNG");
}

} // namespace

class TestMedidokCard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    void init()
    {
        // Both stores are process-wide, so each test starts without earlier dialogs or saved
        // values.
        KMMessageBox::clearShown();
        settingsStore().clear();
    }

    void formAndSettings()
    {
        const Folders f = folders(QStringLiteral("settings"));
        {
            ZMedidokCard card;
            // The card offers no unzip option, and its exclude filter defaults to the two
            // non-image kinds.
            QVERIFY(!card.importDef->unzipCheck);
            QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm *.mdxml"));
            QCOMPARE(card.importDef->includeFilterEdit->text(), QString());
            // The status box must sit on row 3 and the error box on row 4 of the grid that holds
            // them.
            auto *grid = qobject_cast<QGridLayout *>(card.statusBox->parentWidget()->layout());
            QVERIFY(grid);
            int row = -1, col, rs, cs;
            grid->getItemPosition(grid->indexOf(card.statusBox), &row, &col, &rs, &cs);
            QCOMPARE(row, 3);
            grid->getItemPosition(grid->indexOf(card.errorBox), &row, &col, &rs, &cs);
            QCOMPARE(row, 4);

            // Moving without a done folder is refused under the card's title.
            prepare(card, f, true);
            card.doneDirEdit->setText(QString());
            card.startstop();
            QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Dateien verschieben"));
            // A refused start stores no settings at all.
            QVERIFY(settingsStore().childGroups().isEmpty());

            // A valid start follows; the block then destroys the card before the store is read.
            card.doneDirEdit->setText(f.done);
            card.importDef->includeFilterEdit->setText(QStringLiteral("*.jpg"));
            card.startstop();
        }
        QSettings s = settingsStore();
        s.beginGroup(QStringLiteral("Medidok"));
        // Exactly these seven keys, sorted, are kept under the Medidok group.
        QCOMPARE(s.childKeys(), (QStringList{"DoneDir", "ExcludeFilter", "ExportDir", "ImportDir", "IncludeFilter",
                                             "IncludeSubdirs", "MoveSourceFiles"}));
        // A new card loads the saved values back into its fields.
        ZMedidokCard again;
        QCOMPARE(again.importDef->includeFilterEdit->text(), QStringLiteral("*.jpg"));
        QVERIFY(again.moveSourceCheck->isChecked());
        QCOMPARE(again.doneDirEdit->text(), f.done);
    }

    void readTxtFile_data()
    {
        QTest::addColumn<QString>("kind"); // "file", "missing", "pipe"
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text"); // %1: the path; empty: good

        QTest::newRow("good") << "file" << QByteArray("Kopf\n4711\tMuster\tMax\t12.03.1950\n") << "";
        QTest::newRow("missing") << "missing" << QByteArray()
                                 << "Die folgende Datei kann nicht geöffnet werden:\n%1";
        QTest::newRow("three fields") << "file" << QByteArray("Kopf\n4711\tMuster\tMax\n")
                                      << "Fehler beim Parsen der TXT-Datei:\n%1";
        QTest::newRow("one line") << "file" << QByteArray("4711\tMuster\tMax\t12.03.1950") << "Fehler beim Parsen der TXT-Datei:\n%1";
        // Opening a pipe without a writer would wait for ever.
        QTest::newRow("a pipe") << "pipe" << QByteArray()
                                << "Die Datei %1 ist eine benannte Pipe (FIFO) und keine reguläre Datei; sie wurde "
                                   "nicht geöffnet.";
    }

    void readTxtFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        const QString path = QuorinTest::freshDir(QStringLiteral("txt")) + QStringLiteral("/4711.txt");
        // Owned here so the FIFO is removed when the row ends; opened tells afterwards whether the
        // parser tried to open it.
        std::unique_ptr<QuorinTest::GuardedPipe> pipe;
        if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(path, content));
        } else if (kind == QLatin1String("pipe")) {
            pipe = std::make_unique<QuorinTest::GuardedPipe>(path);
            QVERIFY(pipe->made());
        }
        // values starts with one entry so the test sees that patient values are appended after it
        // and that nothing is appended on failure.
        QList<ZMedidokCard::TagValue> values{{DCM_Modality, QStringLiteral("OT")}};
        const KMCondition c = ZMedidokCard::readTxtFile(path, values);
        // The FIFO must be refused before any open call, which would block with no writer.
        if (pipe)
            QVERIFY(!pipe->opened());
        if (text.isEmpty()) {
            QVERIFY(c.good());
            // One existing entry plus ID, name and birth date gives four.
            QCOMPARE(values.size(), 4);
            QCOMPARE(values.at(1).tag, DcmTagKey(DCM_PatientID));
            QCOMPARE(values.at(2).value, QStringLiteral("Muster^Max"));
            QCOMPARE(values.at(3).value, QStringLiteral("19500312"));
            return;
        }
        // Each failing row gives status 2, the expected text with the path filled in, and no
        // details.
        QCOMPARE(c.status(), 2);
        QCOMPARE(c.text(), text.arg(path));
        QVERIFY(c.details().isEmpty());
        QCOMPARE(values.size(), 1);
    }

    // The whole road through a generated export.
    void run()
    {
        const Folders f = folders(QStringLiteral("run"));
        writeExport(f.source);
        ZMedidokCard card;
        prepare(card, f, true);
        // Log entries before this index belong to earlier tests; logSince returns only this run's
        // lines.
        const int logStart = getLog()->count();
        card.startstop();
        QVERIFY(!card.isRunning());

        // The second PAT_20100315.1.jpg is converted but cannot be moved: both counters say it.
        QCOMPARE(errorRows(card), (QStringList{"PAT_20100315.1.jpg: Die Datei wurde konvertiert, konnte aber nicht "
                                               "in das Verzeichnis für erledigte Dateien " + f.done
                                                   + " verschoben werden (file exists); sie liegt noch im "
                                                     "Quellverzeichnis.",
                                               "a.png: Fehler beim Parsen der TXT-Datei:",
                                               "b.png: Fehler beim Parsen der TXT-Datei:",
                                               "bild.png: Die folgende Datei kann nicht geöffnet werden:",
                                               "defekt.tif: Fehler beim Laden der Datei"}));
        // 13 counts every file the filters let through, the three text files included; 6 + 5 = 11
        // exceeds the 10 images because the unmovable JPEG is counted as both success and error.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("13"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("6"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("5"));
        // Same names from two patient folders: the second gets a name of its own.
        QCOMPARE(filesBelow(f.target),
                 (QStringList{"PAT_20100315.1-1 (2).dcm", "PAT_20100315.1-1.dcm", "PAT_20100315.2-1.dcm",
                              "PAT_20100316.1-1.dcm", "_20100315-1.dcm", "defekt-1.dcm", "scan-1.dcm", "scan-2.dcm",
                              "scan-3.dcm"}));
        // The done folder is flat: the second PAT_20100315.1.jpg stays where it is.
        QCOMPARE(filesBelow(f.done), (QStringList{"PAT_20100315.1.jpg", "PAT_20100315.2.png", "PAT_20100316.1.png",
                                                  "_20100315.png", "scan.tif"}));
        // Left behind: excluded files, text files, failed images and the JPEG whose name was taken
        // in done.
        QCOMPARE(filesBelow(f.source),
                 (QStringList{"4711/4711.txt", "4711/notes.mdxml", "4711/old.dcm", "4712/4712.txt",
                              "4712/PAT_20100315.1.jpg", "4712/defekt.tif", "kaputt/a.png", "kaputt/b.png",
                              "kaputt/kaputt.txt", "ohne/bild.png"}));

        const QStringList log = logSince(logStart);
        QCOMPARE(log.first(), QStringLiteral("start tag edit process"));
        QCOMPARE(log.last(), QStringLiteral("tag edit process finished"));
        QVERIFY(log.contains(QStringLiteral("patient text file, not converted (%1/4711/4711.txt)").arg(f.source)));
        // %1 appears twice, once in the parenthesis and once after the message, and both take the
        // text file's path.
        QVERIFY(log.contains(QStringLiteral("failed to parse txt file (%1)\nFehler beim Parsen der TXT-Datei:\n%1")
                                 .arg(f.source + QStringLiteral("/kaputt/kaputt.txt"))));
        QVERIFY(log.contains(QStringLiteral("failed to copy file (source: %1/4712/PAT_20100315.1.jpg, target: "
                                            "%2/PAT_20100315.1.jpg)")
                                 .arg(f.source, f.done)));

        auto file = [&](const QString &name) { return f.target + QLatin1Char('/') + name; };
        const QString first = file(QStringLiteral("PAT_20100315.1-1.dcm"));
        QCOMPARE(value(first, DCM_PatientID), QStringLiteral("4711"));
        QCOMPARE(value(first, DCM_PatientName), QStringLiteral("Müller^Jürgen"));
        QCOMPARE(value(first, DCM_PatientBirthDate), QStringLiteral("19500312"));
        QCOMPARE(value(first, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 100"));
        QCOMPARE(value(first, DCM_InstanceNumber), QStringLiteral("1"));
        QCOMPARE(value(first, DCM_StudyDate), QStringLiteral("20100315"));
        QCOMPARE(value(first, DCM_SeriesDate), QStringLiteral("20100315"));
        QCOMPARE(value(first, DCM_Modality), QStringLiteral("OT"));
        QCOMPARE(value(first, DCM_ConversionType), QStringLiteral("WSD"));
        QCOMPARE(value(first, DCM_SOPClassUID), QStringLiteral(UID_SecondaryCaptureImageStorage));
        QCOMPARE(value(first, DCM_TransferSyntaxUID), QStringLiteral(UID_LittleEndianImplicitTransferSyntax));
        // Type 2 elements are written even without a known value, so each must be present and
        // empty.
        for (const DcmTagKey &t : {DCM_PatientSex, DCM_StudyTime, DCM_AccessionNumber, DCM_ReferringPhysicianName,
                                   DCM_StudyID, DCM_SeriesNumber, DCM_PatientOrientation}) {
            // QVERIFY2 names a missing element by its dictionary name.
            QVERIFY2(holds(first, t), qPrintable(DcmTag(t).getTagName()));
            QCOMPARE(value(first, t), QString());
        }
        QCOMPARE(value(file(QStringLiteral("PAT_20100315.2-1.dcm")), DCM_InstanceNumber), QStringLiteral("2"));
        const QString other = file(QStringLiteral("PAT_20100315.1-1 (2).dcm"));
        QCOMPARE(value(other, DCM_PatientName), QStringLiteral("Muster^Max"));
        QCOMPARE(value(other, DCM_PatientBirthDate), QStringLiteral("19600201"));
        // Columns follow each image's own width, 50 and 40, showing the two same-named JPEGs were
        // not mixed up.
        QCOMPARE(value(other, DCM_Columns), QStringLiteral("50"));
        QCOMPARE(value(first, DCM_Columns), QStringLiteral("40"));

        // Study and series: shared by prefix and date within a folder only.
        auto uids = [&](const QString &name) {
            // Joins both UIDs with | so a single comparison covers study and series.
            return value(file(name), DCM_StudyInstanceUID) + QLatin1Char('|')
                + value(file(name), DCM_SeriesInstanceUID);
        };
        const QString group = uids(QStringLiteral("PAT_20100315.1-1.dcm"));
        // Only the leading components are compared because the rest of each UID is generated per
        // run.
        QVERIFY(group.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.2.")));
        QVERIFY(group.section(QLatin1Char('|'), 1).startsWith(QStringLiteral("1.2.276.0.7230010.3.1.3.")));
        // Same folder, prefix and date: the second instance shares study and series.
        QCOMPARE(uids(QStringLiteral("PAT_20100315.2-1.dcm")), group);
        QStringList studies{group.section(QLatin1Char('|'), 0, 0)}, series{group.section(QLatin1Char('|'), 1)};
        // Each must differ from every UID seen so far: another date, another folder, an ungrouped
        // name and a name without parts.
        for (const QString &name : {"PAT_20100316.1-1.dcm", "PAT_20100315.1-1 (2).dcm", "_20100315-1.dcm", "scan-1.dcm"}) {
            const QString u = uids(name);
            QVERIFY2(!studies.contains(u.section(QLatin1Char('|'), 0, 0)), qPrintable(name));
            QVERIFY2(!series.contains(u.section(QLatin1Char('|'), 1)), qPrintable(name));
            studies << u.section(QLatin1Char('|'), 0, 0);
            series << u.section(QLatin1Char('|'), 1);
        }

        // A name without number or date: empty instance number and study
        // date (both Type 2), no other dates.
        const QString scan1 = file(QStringLiteral("scan-1.dcm"));
        QVERIFY(holds(scan1, DCM_InstanceNumber));
        QCOMPARE(value(scan1, DCM_InstanceNumber), QString());
        QVERIFY(holds(scan1, DCM_StudyDate));
        QCOMPARE(value(scan1, DCM_StudyDate), QString());
        QVERIFY(!holds(scan1, DCM_SeriesDate));
        // The pages of one file: the file's UID with the page number.
        const QString sop = value(scan1, DCM_SOPInstanceUID);
        QVERIFY(sop.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.4.")) && sop.endsWith(QStringLiteral(".1")));
        // chopped(2) drops the ".1" of page 1, leaving the base each page appends its number to.
        const QString base = sop.chopped(2);
        for (int page = 1; page <= 3; ++page) {
            const QString p = file(QStringLiteral("scan-%1.dcm").arg(page));
            QCOMPARE(value(p, DCM_SOPInstanceUID), base + QStringLiteral(".%1").arg(page));
            QCOMPARE(value(p, DCM_MediaStorageSOPInstanceUID), value(p, DCM_SOPInstanceUID));
            // All pages of one file share its study and series.
            QCOMPARE(uids(QStringLiteral("scan-%1.dcm").arg(page)), uids(QStringLiteral("scan-1.dcm")));
        }
        // The 16-bit grey first page keeps 16 bits allocated; the bilevel second page gets a
        // window width of 2.
        QCOMPARE(value(file(QStringLiteral("scan-1.dcm")), DCM_BitsAllocated), QStringLiteral("16"));
        QCOMPARE(value(file(QStringLiteral("scan-2.dcm")), DCM_WindowWidth), QStringLiteral("2"));
        // A one-page file keeps the UID as made.
        QCOMPARE(value(first, DCM_MediaStorageSOPInstanceUID), value(first, DCM_SOPInstanceUID));
        // The JPEG's UID must also differ from the TIFF's base, so UIDs are made per source file.
        QVERIFY(value(first, DCM_SOPInstanceUID) != base);
    }

    // Two exports, each with a patient folder 4711 and the same image name:
    // one study only when the text files name the same patient.
    void sameFolderNameInTwoExports_data()
    {
        // Line 2 of export1/4711/4711.txt and of export2/4711/4711.txt.
        QTest::addColumn<QByteArray>("firstPatient");
        QTest::addColumn<QByteArray>("secondPatient");
        QTest::addColumn<bool>("oneStudy");
        const QByteArray muster("4711\tMuster\tMax\t12.03.1950\n");
        QTest::newRow("other patient") << muster << QByteArray("9999\tAndere\tErika\t01.02.1960\n") << false;
        QTest::newRow("same patient") << muster << muster << true;
        // Without an ID the patient is told by name and birth date.
        const QByteArray noId("\tMuster\tMax\t12.03.1950\n");
        QTest::newRow("no ID, other patient") << noId << QByteArray("\tAndere\tErika\t01.02.1960\n") << false;
        QTest::newRow("no ID, other name") << noId << QByteArray("\tMuster\tMoritz\t12.03.1950\n") << false;
        QTest::newRow("no ID, other birth date") << noId << QByteArray("\tMuster\tMax\t12.03.1960\n") << false;
        // The CRLF must not enter the birth date, or the same patient would seem to differ.
        QTest::newRow("no ID, same patient") << noId << QByteArray("\tMuster\tMax\t12.03.1950\r\n") << true;
    }

    void sameFolderNameInTwoExports()
    {
        QFETCH(QByteArray, firstPatient);
        QFETCH(QByteArray, secondPatient);
        QFETCH(bool, oneStudy);
        const Folders f = folders(QStringLiteral("twoexports"));
        // Both exports sit below one source folder, so one run sees two folders named 4711.
        writeFile(f.source + QStringLiteral("/export1/4711/4711.txt"), "Kopf\n" + firstPatient);
        writeFile(f.source + QStringLiteral("/export2/4711/4711.txt"), "Kopf\n" + secondPatient);
        for (const QString &e : {"export1", "export2"})
            QVERIFY(ImageFactory::write(f.source + QStringLiteral("/%1/4711/PAT_20100315.1.jpg").arg(e),
                                        Page{ImageFactory::Grey8, 20, 10}, "JPEG"));
        ZMedidokCard card;
        prepare(card, f, false);
        card.startstop();
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2"));
        const QString a = f.target + QStringLiteral("/PAT_20100315.1-1.dcm");
        const QString b = f.target + QStringLiteral("/PAT_20100315.1-1 (2).dcm");
        // The ID is the text before the first tab; for the no-ID rows indexOf gives 0, so left(0)
        // expects an empty ID.
        QCOMPARE(value(a, DCM_PatientID), QString::fromLatin1(firstPatient.left(firstPatient.indexOf('\t'))));
        QCOMPARE(value(b, DCM_PatientID), QString::fromLatin1(secondPatient.left(secondPatient.indexOf('\t'))));
        for (const DcmTagKey &uid : {DCM_StudyInstanceUID, DCM_SeriesInstanceUID}) {
            QVERIFY(!value(a, uid).isEmpty());
            // Study and series UIDs must be equal exactly when the two patient rows name the same
            // patient.
            QCOMPARE(value(a, uid) == value(b, uid), oneStudy);
        }
    }

    // A target that cannot be written: the row names the save, the source
    // stays and is not counted.
    void saveFailure()
    {
        const Folders f = folders(QStringLiteral("save"));
        writeFile(f.source + QStringLiteral("/4711/4711.txt"), "Kopf\n4711\tMuster\tMax\t12.03.1950\n");
        // The image's name fits the file system; "N-1.dcm" is longer than a name may be.
        const QString image = f.source + QStringLiteral("/4711/") + QString(250, QLatin1Char('A')) + QStringLiteral(".png");
        QVERIFY(ImageFactory::write(image, Page{ImageFactory::Grey8, 20, 10}, "PNG"));
        ZMedidokCard card;
        prepare(card, f, true);
        const int logStart = getLog()->count();
        card.startstop();
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.errorTable->item(0, 0)->text(), image);
        QVERIFY(card.errorTable->item(0, 1)->text().startsWith(QStringLiteral("Fehler beim Speichern der Zieldatei")));
        const QString target = f.target + QLatin1Char('/') + QString(250, QLatin1Char('A')) + QStringLiteral("-1.dcm");
        QVERIFY(logSince(logStart).contains(QStringLiteral("failed to save target file (%1)").arg(target)));
        // The failed save leaves the source in place instead of moving it to done.
        QVERIFY(QFileInfo::exists(image));
        QVERIFY(filesBelow(f.target).isEmpty() && filesBelow(f.done).isEmpty());
    }

    // Every patient folder with the same names, and a second run into the
    // same target folder (after the not-empty question) with one image
    // changed: each page gets a name of its own, and no file is replaced.
    void sameNamesNeverReplaced()
    {
        const Folders f = folders(QStringLiteral("again"));
        for (const QString &id : {"4711", "4712", "4713"}) {
            // The birth date field is empty; all three patients use the image name Bild.1.png.
            writeFile(f.source + QStringLiteral("/%1/%1.txt").arg(id), "Kopf\n" + id.toLatin1() + "\tMuster\tMax\t\n");
            ImageFactory::write(f.source + QStringLiteral("/%1/Bild.1.png").arg(id), Page{ImageFactory::Grey8, 20, 10},
                                "PNG");
        }
        ZMedidokCard card;
        prepare(card, f, false);
        card.startstop();
        // Names are numbered in processing order: (2) and (3) follow the plain name, and (3)
        // belongs to 4713.
        QCOMPARE(filesBelow(f.target), (QStringList{"Bild.1-1 (2).dcm", "Bild.1-1 (3).dcm", "Bild.1-1.dcm"}));
        QCOMPARE(value(f.target + QStringLiteral("/Bild.1-1 (3).dcm"), DCM_PatientID), QStringLiteral("4713"));
        const QString firstFile = f.target + QStringLiteral("/Bild.1-1.dcm");
        const QByteArray before = readFile(firstFile);
        QVERIFY(!before.isEmpty());

        // Only 4711's image changes, from 20 to 30 pixels wide.
        ImageFactory::write(f.source + QStringLiteral("/4711/Bild.1.png"), Page{ImageFactory::Grey8, 30, 10}, "PNG");
        // The target is no longer empty, so the card asks under Zielverzeichnis; the queued Yes
        // lets the run continue.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.startstop();
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Zielverzeichnis"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("3"));
        // The two unchanged images are already there.
        QCOMPARE(filesBelow(f.target).size(), 4);
        QCOMPARE(readFile(firstFile), before);
        // The changed image goes to the next free number, (4), instead of over Bild.1-1.dcm.
        const QString again = f.target + QStringLiteral("/Bild.1-1 (4).dcm");
        QCOMPARE(value(again, DCM_PatientID), QStringLiteral("4711"));
        // A new run, new UIDs: nothing carries over.
        QVERIFY(value(again, DCM_StudyInstanceUID) != value(firstFile, DCM_StudyInstanceUID));
    }
};

// Supplies main for this test object.
QUORIN_TEST_MAIN(TestMedidokCard)
#include "tst_medidokcard.moc"
