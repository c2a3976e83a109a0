/*
 * Tests a card that turns image files and zip archives into DICOM files, taking patient, study and
 * series data from three tab-separated table exports (ID, OD and PD) whose CREATE TABLE
 * definitions sit in the current working folder. Each test builds fresh folders with folders(),
 * fills the card's form with prepare() and calls startstop(). Results are read as soon as
 * startstop() returns: error rows, counters, the files below target, done and source, log lines
 * since a marked start, and tag values of the written DICOM files. init() empties the settings
 * store and the record of shown message boxes before every test, so no test sees another's saved
 * form or messages.
 */
#include "QuorinTest.h"
#include "GuardedPipe.h"
#include "../archive/CardTestSupport.h"
#include "DicomFactory.h"
#include "ImageFactory.h"

#include "ZArcforgeCard.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMConfig.h"
#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHash>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QSettings>
#include <QTableWidget>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>

using namespace CardTest;
using ImageFactory::Page;

namespace {

// Column order in these definitions matches the tab-separated fields of the exports below. For
// example, the OD row "scan.tif P1 S1 2019-04-03 10:11:12 Thorax" gives FILE=scan.tif, OWNER=P1,
// SERIES=S1, and run() later finds "Thorax" as StudyDescription.
const QByteArray idDefinition("CREATE TABLE SLW_ID (ID TEXT,\nNAME TEXT)");
// The order here is FILE, OWNER, SERIES, DDATE, DTIME, APPL. oneNameOnTwoCds rewrites this
// definition with a trailing PATH column.
const QByteArray odDefinition("CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\n"
                              "APPL TEXT)");
// PD fields feed the patient attributes. For P1, LNAME, FNAME, TITLE and NAME_ADD become the
// PatientName "O'Brien^Max^^Dr.^jun.", and STREET, ZIP and CITY become the address "Weg 1, 12345
// Ort".
const QByteArray pdDefinition("CREATE TABLE SLW_PD (XUID TEXT,\nLNAME TEXT,\nFNAME TEXT,\nTITLE TEXT,\nNAME_ADD TEXT,\n"
                              "BDATE TEXT,\nSTREET TEXT,\nZIP TEXT,\nCITY TEXT,\nPHONE1 TEXT,\nSEX TEXT)");

// The export's tables: each image file of the fixtures has its OD row.
const QByteArray idExport("1\tArcforge\n");
// lost.tif points at owner P9, which has no PD row, so it becomes an error row. unknown.tif,
// written in run(), has no OD row at all. unpacked.tif serves the archive tests.
const QByteArray odExport("scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\n"
                          "other.png\tP1\tS1\t2019-04-03\t10:20:00\tThorax\n"
                          "knee.jpg\tP1\tS2\t2019-04-05\t08:00:00\tKnie\n"
                          "hand.gif\tP2\tS1\t2019-04-06\t09:00:00\tHand\n"
                          "lost.tif\tP9\tS1\t2019-04-06\t09:00:00\tHand\n"
                          "unpacked.tif\tP2\tS7\t2019-04-07\t09:00:00\tFuß\n");
// P2's last name holds the Latin-1 byte for ü, which run() expects back as "Müller". P2's birth
// date is not in the default yyyy-MM-dd format, so its DICOM birth date stays empty. The trailing
// blank line checks that an empty row does no harm.
const QByteArray pdExport("P1\tO'Brien\tMax\tDr.\tjun.\t1970-01-02\tWeg 1\t12345\tOrt\t0123\tm\n"
                          "P2\tM\xfcller\tErika\t\t\t02.03.1980\t\t\tBonn\t\tw\n"
                          "\n");

// This is the store the card saves its form to: init() clears it, formAndSettings() reads its
// "Arcforge" group, and missingExport() checks that it stays empty.
QSettings settingsStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
}

// Returns true only if the process exits normally with code 0 within 60 seconds. A program that
// cannot start also yields false, since waitForFinished() then fails.
bool runTool(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A zip of the given files (paths relative to dir), stored as given.
bool zip(const QString &archive, const QString &dir, const QStringList &files)
{
    // zip runs inside dir, so entries keep the relative paths passed in. For example,
    // "dir/unpacked.tif" is stored with its folder.
    return runTool(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), archive} + files, dir);
}

// The four folders of one test: images to convert, DICOM output, converted sources moved after
// success, and the three table exports.
struct Folders {
    QString source, target, done, exports;
};

Folders folders(const QString &name)
{
    // Each folder is made fresh, so earlier tests leave nothing behind. The definitions are
    // rewritten on every call, which restores any a test altered or removed.
    Folders f{QuorinTest::freshDir(name + QStringLiteral("/source")),
              QuorinTest::freshDir(name + QStringLiteral("/target")),
              QuorinTest::freshDir(name + QStringLiteral("/done")),
              QuorinTest::freshDir(name + QStringLiteral("/exports"))};
    // The table definitions belong to the installation's working folder.
    writeFile(QStringLiteral("SLW_ID_TABLE.TXT"), idDefinition);
    writeFile(QStringLiteral("SLW_OD_TABLE.TXT"), odDefinition);
    writeFile(QStringLiteral("SLW_PD_TABLE.TXT"), pdDefinition);
    writeFile(f.exports + QStringLiteral("/id.txt"), idExport);
    writeFile(f.exports + QStringLiteral("/od.txt"), odExport);
    writeFile(f.exports + QStringLiteral("/pd.txt"), pdExport);
    return f;
}

// unpack ticks the archive option. move sends converted sources to the done folder; with move off,
// sources stay where they are.
void prepare(ZArcforgeCard &card, const Folders &f, bool unpack = false, bool move = true)
{
    card.importDef->sourceDirEdit->setText(f.source);
    card.importDef->unzipCheck->setChecked(unpack);
    card.exportDirEdit->setText(f.target);
    card.moveSourceCheck->setChecked(move);
    card.doneDirEdit->setText(f.done);
    card.idFileEdit->setText(f.exports + QStringLiteral("/id.txt"));
    card.odFileEdit->setText(f.exports + QStringLiteral("/od.txt"));
    card.pdFileEdit->setText(f.exports + QStringLiteral("/pd.txt"));
}

// Each row is reduced to "file name: first message line", for example "lost.tif: Patienten-ID in
// Tabelle SLW_PD nicht gefunden". Further lines, such as the list of patient IDs, are dropped.
QStringList errorRows(const ZArcforgeCard &card)
{
    QStringList rows;
    for (int r = 0; r < card.errorTable->rowCount(); ++r)
        rows << QFileInfo(card.errorTable->item(r, 0)->text()).fileName() + QStringLiteral(": ")
                + card.errorTable->item(r, 1)->text().section(QLatin1Char('\n'), 0, 0);
    return rows;
}

QString value(const QString &file, const DcmTagKey &tag)
{
    return DicomFactory::value(file, tag);
}

} // namespace

class TestArcforgeCard : public QObject
{
    Q_OBJECT
private slots:
    // The institution values set here are what run() expects in InstitutionName and
    // InstitutionAddress of every written file.
    void initTestCase()
    {
        QuorinTest::startLibrary();
        auto *physician = getConfigGroup<KMCfgGroupPhysicianInfo>();
        physician->institutionName = QStringLiteral("Praxis am Markt");
        physician->institutionAddress = QStringLiteral("Markt 1, Bonn");
    }

    void init()
    {
        KMMessageBox::clearShown();
        settingsStore().clear();
    }

    // Checks the form's defaults, then shows that startstop() saves the form. The second card,
    // built after the first is destroyed, reads it back.
    void formAndSettings()
    {
        const Folders f = folders(QStringLiteral("settings"));
        {
            ZArcforgeCard card;
            QCOMPARE(card.databaseBox->title(), QStringLiteral("Datenbanken für Konvertierung"));
            QCOMPARE(card.separatorGroup->checkedId(), 0);
            QCOMPARE(card.dateFormatEdit->text(), QStringLiteral("yyyy-MM-dd"));
            QCOMPARE(card.timeFormatEdit->text(), QStringLiteral("hh:mm:ss"));
            QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm"));
            QVERIFY(card.importDef->unzipCheck);
            prepare(card, f);
            card.separatorGroup->button(2)->setChecked(true);
            card.dateFormatEdit->setText(QStringLiteral("dd.MM.yyyy"));
            // The run happens inside the inner scope, so the first card is gone before the store
            // and a new card are read.
            card.startstop();
        }
        QSettings s = settingsStore();
        s.beginGroup(QStringLiteral("Arcforge"));
        // Exactly 14 keys are saved in the group. The separator choice is not among them, as the
        // last check shows.
        QCOMPARE(s.childKeys().size(), 14);
        QCOMPARE(s.value(QStringLiteral("ODFile")).toString(), f.exports + QStringLiteral("/od.txt"));
        QCOMPARE(s.value(QStringLiteral("DateFormat")).toString(), QStringLiteral("dd.MM.yyyy"));
        ZArcforgeCard again;
        QCOMPARE(again.pdFileEdit->text(), f.exports + QStringLiteral("/pd.txt"));
        QCOMPARE(again.dateFormatEdit->text(), QStringLiteral("dd.MM.yyyy"));
        QCOMPARE(again.separatorGroup->checkedId(), 0); // the separator is not kept
    }

    // The three exports must exist as files; the first that does not is
    // named, with the focus on its field, and nothing is saved. A pipe would
    // hold the table import: it is named as what it is.
    void missingExport_data()
    {
        // missing indexes the edits array below: 0 is the ID field, 1 OD, 2 PD.
        QTest::addColumn<int>("missing");
        QTest::addColumn<QString>("what"); // "missing", "pipe" or "folder"
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text"); // %1: the path
        const QString notThere =
            QStringLiteral("Die angegebene Datenbankdatei existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");
        QTest::newRow("ID") << 0 << "missing" << "ID-Datenbank" << notThere;
        QTest::newRow("OD") << 1 << "missing" << "OD-Datenbank" << notThere;
        QTest::newRow("PD") << 2 << "missing" << "PD-Datenbank" << notThere;
        // A FIFO export must be named as a pipe, and the test's last line checks it was never
        // opened.
        QTest::newRow("ID is a pipe") << 0 << "pipe" << "ID-Datenbank"
                                      << "Die Datei %1 ist eine benannte Pipe (FIFO) und keine reguläre Datei; sie "
                                         "wurde nicht geöffnet.";
        QTest::newRow("PD is a folder") << 2 << "folder" << "PD-Datenbank"
                                        << "Die Datei %1 ist ein Verzeichnis und keine reguläre Datei; sie wurde "
                                           "nicht geöffnet.";
    }
    // Makes one export path missing, a FIFO or a folder. It then checks the message, the focus on
    // the failing field, that nothing was saved and that the card is not running.
    void missingExport()
    {
        QFETCH(int, missing);
        QFETCH(QString, what);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const Folders f = folders(QStringLiteral("missing"));
        ZArcforgeCard card;
        // The card is shown so its field can take the keyboard focus that the check below waits
        // for.
        card.show();
        prepare(card, f);
        KMEditAndSelectFile *edits[] = {card.idFileEdit, card.odFileEdit, card.pdFileEdit};
        const QString path = f.exports + QStringLiteral("/nichtda.txt");
        std::unique_ptr<QuorinTest::GuardedPipe> pipe;
        if (what == QLatin1String("pipe")) {
            pipe = std::make_unique<QuorinTest::GuardedPipe>(path);
            QVERIFY(pipe->made());
        } else if (what == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        }
        // Only the chosen field gets the bad path; the other two keep valid exports.
        edits[missing]->setText(path);
        card.startstop();
        QCOMPARE(KMMessageBox::lastShown().title, title);
        // Only the pipe and folder texts carry %1, which is filled with the path.
        QCOMPARE(KMMessageBox::lastShown().text, text.contains(QLatin1String("%1")) ? text.arg(path) : text);
        // QTRY_VERIFY polls, since the focus change arrives through the event loop.
        QTRY_VERIFY(edits[missing]->lineEdit()->hasFocus());
        QVERIFY(settingsStore().childGroups().isEmpty());
        QVERIFY(!card.isRunning());
        if (pipe)
            QVERIFY(!pipe->opened());
    }

    // The whole road: look-ups, records, one study and series per patient
    // and series value, pages, failures, counters and the move.
    void run()
    {
        const Folders f = folders(QStringLiteral("run"));
        // A three-page TIFF yields scan-1.dcm to scan-3.dcm. The Grey16 first page gives
        // BitsAllocated 16, and the bilevel second page gives WindowWidth 2.
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/scan.tif"),
                                    QList<Page>{{ImageFactory::Grey16, 80, 60}, {ImageFactory::Bilevel, 64, 64},
                                                {ImageFactory::Grey8, 40, 30}}));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/other.png"), Page{ImageFactory::Grey8, 40, 30}, "PNG"));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/sub/knee.jpg"), Page{ImageFactory::Rgb, 40, 30}, "JPEG"));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/hand.gif"), Page{ImageFactory::Rgb, 40, 30}, "GIF"));
        // lost.tif has an OD row whose owner is missing from PD. unknown.tif has no OD row, and
        // old.dcm matches the default exclude filter "*.dcm". All three stay in the source folder,
        // but only the first two are error rows.
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/lost.tif"), Page{ImageFactory::Grey8, 4, 4}));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/unknown.tif"), Page{ImageFactory::Grey8, 4, 4}));
        QVERIFY(writeFile(f.source + QStringLiteral("/old.dcm"), "excluded by the default filter"));

        ZArcforgeCard card;
        prepare(card, f);
        // The log position before the run lets logSince() see only this run's lines.
        const int logStart = getLog()->count();
        card.startstop();
        QVERIFY(!card.isRunning());

        QCOMPARE(errorRows(card), (QStringList{"lost.tif: Patienten-ID in Tabelle SLW_PD nicht gefunden",
                                               "unknown.tif: Datei in Tabelle SLW_OD nicht gefunden"}));
        // The counter counts source files, not pages: scan, other, knee and hand make 4, even
        // though six DICOM files are written.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("4 (DICOM: 0)"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        QCOMPARE(filesBelow(f.target), (QStringList{"hand-1.dcm", "knee-1.dcm", "other-1.dcm", "scan-1.dcm",
                                                    "scan-2.dcm", "scan-3.dcm"}));
        QCOMPARE(filesBelow(f.done), (QStringList{"hand.gif", "knee.jpg", "other.png", "scan.tif"}));
        QCOMPARE(filesBelow(f.source), (QStringList{"lost.tif", "old.dcm", "unknown.tif"}));

        const QStringList log = logSince(logStart);
        QVERIFY(log.contains(QStringLiteral("start tag edit process")));
        QVERIFY(log.contains(QStringLiteral("patient id is: P1")));
        QVERIFY(log.contains(QStringLiteral("patient name is: O'Brien, Max")));
        QVERIFY(log.contains(QStringLiteral("could not found patient id in SLW_PD (P9)")));
        QVERIFY(log.contains(QStringLiteral("could not found file in SLW_OD (%1/unknown.tif)").arg(f.source)));
        QCOMPARE(log.last(), QStringLiteral("tag edit process finished"));

        const QString scan1 = f.target + QStringLiteral("/scan-1.dcm");
        QCOMPARE(value(scan1, DCM_PatientID), QStringLiteral("P1"));
        QCOMPARE(value(scan1, DCM_PatientName), QStringLiteral("O'Brien^Max^^Dr.^jun."));
        // The yyyy-MM-dd birth date becomes DICOM's yyyyMMdd. The sex "m" becomes "M", and P2's
        // "w" becomes "F".
        QCOMPARE(value(scan1, DCM_PatientBirthDate), QStringLiteral("19700102"));
        QCOMPARE(value(scan1, DCM_PatientSex), QStringLiteral("M"));
        // The address is STREET, then ", ", then ZIP, a blank and CITY.
        QCOMPARE(value(scan1, DCM_PatientAddress), QStringLiteral("Weg 1, 12345 Ort"));
        QCOMPARE(value(scan1, DCM_PatientTelephoneNumbers), QStringLiteral("0123"));
        QCOMPARE(value(scan1, DCM_StudyDate), QStringLiteral("20190403"));
        QCOMPARE(value(scan1, DCM_StudyTime), QStringLiteral("101112"));
        QCOMPARE(value(scan1, DCM_StudyDescription), QStringLiteral("Thorax"));
        QCOMPARE(value(scan1, DCM_Modality), QStringLiteral("OT"));
        QCOMPARE(value(scan1, DCM_ImageType), QStringLiteral("ORIGINAL\\SECONDARY"));
        QCOMPARE(value(scan1, DCM_ConversionType), QStringLiteral("WSD"));
        QCOMPARE(value(scan1, DCM_SOPClassUID), QStringLiteral("1.2.840.10008.5.1.4.1.1.7"));
        QCOMPARE(value(scan1, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 100"));
        QCOMPARE(value(scan1, DCM_InstitutionName), QStringLiteral("Praxis am Markt"));
        QCOMPARE(value(scan1, DCM_InstitutionAddress), QStringLiteral("Markt 1, Bonn"));
        // The capture date is the day of the run, not a date from the tables.
        QCOMPARE(value(scan1, DCM_DateOfSecondaryCapture), QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
        QCOMPARE(value(scan1, DCM_AcquisitionDate), QStringLiteral("20190403"));
        QCOMPARE(value(scan1, DCM_BitsAllocated), QStringLiteral("16"));
        for (int page = 1; page <= 3; ++page)
            QCOMPARE(value(f.target + QStringLiteral("/scan-%1.dcm").arg(page), DCM_InstanceNumber),
                     QString::number(page));
        QCOMPARE(value(f.target + QStringLiteral("/scan-2.dcm"), DCM_WindowWidth), QStringLiteral("2"));

        const QString hand = f.target + QStringLiteral("/hand-1.dcm");
        QCOMPARE(value(hand, DCM_PatientName), QString::fromUtf8("Müller^Erika"));
        QCOMPARE(value(hand, DCM_PatientSex), QStringLiteral("F"));
        QCOMPARE(value(hand, DCM_PatientBirthDate), QString()); // not in the date format
        // P2 has an empty street and ZIP, yet the separators stay: "" + ", " + "" + " " + "Bonn"
        // gives ",  Bonn".
        QCOMPARE(value(hand, DCM_PatientAddress), QStringLiteral(",  Bonn"));

        // One study and series per patient and SERIES value.
        auto uids = [&](const QString &name) {
            const QString file = f.target + QLatin1Char('/') + name;
            return value(file, DCM_StudyInstanceUID) + QLatin1Char('|') + value(file, DCM_SeriesInstanceUID);
        };
        // scan and other both belong to P1 with series S1, so they share UIDs. knee (P1, S2) and
        // hand (P2, S1) differ in one key each and get their own.
        QCOMPARE(uids(QStringLiteral("scan-3.dcm")), uids(QStringLiteral("scan-1.dcm")));
        QCOMPARE(uids(QStringLiteral("other-1.dcm")), uids(QStringLiteral("scan-1.dcm")));
        QVERIFY(uids(QStringLiteral("knee-1.dcm")) != uids(QStringLiteral("scan-1.dcm")));
        QVERIFY(uids(QStringLiteral("hand-1.dcm")) != uids(QStringLiteral("scan-1.dcm")));
        QVERIFY(value(scan1, DCM_SOPInstanceUID) != value(f.target + QStringLiteral("/scan-2.dcm"), DCM_SOPInstanceUID));

        // A second run builds new UIDs and adds its rows below the first run's.
        const QString first = uids(QStringLiteral("scan-1.dcm"));
        // scan.tif goes back to the source folder. lost.tif and unknown.tif are still there from
        // the first run.
        QVERIFY(QFile::rename(f.done + QStringLiteral("/scan.tif"), f.source + QStringLiteral("/scan.tif")));
        // Same source, done and exports folders, with a new target so the UIDs of the second run
        // can be read apart from the first run's files.
        const Folders g{f.source, QuorinTest::freshDir(QStringLiteral("run/target2")), f.done, f.exports};
        prepare(card, g);
        card.startstop();
        // Four rows: the first run's two stay, and lost.tif and unknown.tif fail again. The
        // success counter, in contrast, shows only this run's one file.
        QCOMPARE(card.errorTable->rowCount(), 4);
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 (DICOM: 0)"));
        QVERIFY(value(g.target + QStringLiteral("/scan-1.dcm"), DCM_StudyInstanceUID) != first.section('|', 0, 0));
    }

    // Dates and times in the formats the form gives; the attributes every
    // page carries beside the records.
    void formatsAndPageAttributes()
    {
        const Folders f = folders(QStringLiteral("formats"));
        // The dates use dots, and the time has no seconds, to match the formats set on the form
        // below.
        writeFile(f.exports + QStringLiteral("/od.txt"), "knee.jpg\tP1\tS1\t03.04.2019\t10.11\tKnie\n");
        writeFile(f.exports + QStringLiteral("/pd.txt"), "P1\tOtt\tEva\t\t\t02.01.1970\t\t\t\t\tw\n");
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/knee.jpg"), Page{ImageFactory::Rgb, 40, 30}, "JPEG"));
        ZArcforgeCard card;
        // Neither unpacking nor moving, so knee.jpg stays in the source folder.
        prepare(card, f, false, false);
        card.dateFormatEdit->setText(QStringLiteral("dd.MM.yyyy"));
        card.timeFormatEdit->setText(QStringLiteral("hh.mm"));
        // before and after bracket the run. The capture time written must fall between them, with
        // one second of slack each way.
        const QTime before = QTime::currentTime();
        card.startstop();
        const QTime after = QTime::currentTime();
        QCOMPARE(errorRows(card), QStringList());
        const QString knee = f.target + QStringLiteral("/knee-1.dcm");
        QCOMPARE(value(knee, DCM_PatientBirthDate), QStringLiteral("19700102"));
        QCOMPARE(value(knee, DCM_StudyDate), QStringLiteral("20190403"));
        // "10.11" read with hh.mm has no seconds, so the DICOM time is 101100.
        QCOMPARE(value(knee, DCM_StudyTime), QStringLiteral("101100"));
        QCOMPARE(value(knee, DCM_SeriesDate), QStringLiteral("20190403"));
        QCOMPARE(value(knee, DCM_ContentDate), QStringLiteral("20190403"));
        QCOMPARE(value(knee, DCM_ContentTime), QStringLiteral("101100"));
        QCOMPARE(value(knee, DCM_AcquisitionTime), QStringLiteral("101100"));
        const QTime captured = QTime::fromString(value(knee, DCM_TimeOfSecondaryCapture), QStringLiteral("hhmmss"));
        QVERIFY2(captured.isValid() && captured >= before.addSecs(-1) && captured <= after.addSecs(1),
                 qPrintable(value(knee, DCM_TimeOfSecondaryCapture)));
        const std::unique_ptr<DcmDataset> read(DicomFactory::read(knee));
        // Reading the dataset directly shows the element is present, so the empty value next is an
        // empty PatientOrientation, not a missing one.
        QVERIFY(read && read->tagExists(DCM_PatientOrientation));
        QCOMPARE(value(knee, DCM_PatientOrientation), QString());
        // The page was a JPEG: the file says so.
        QCOMPARE(value(knee, DCM_LossyImageCompression), QStringLiteral("01"));
        QCOMPARE(value(knee, DCM_LossyImageCompressionMethod), QStringLiteral("ISO_10918_1"));
    }

    // Values longer than their VR: a text is cut with a log line naming
    // it, an identifier is never cut but fails the file.
    void valuesTooLong()
    {
        const Folders f = folders(QStringLiteral("toolong"));
        // 70 characters is more than PatientID (0010,0020) may hold, so the file owned by this ID
        // must fail rather than be cut.
        const QByteArray longId(70, '7');
        writeFile(f.exports + QStringLiteral("/od.txt"),
                  "scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\nother.png\t" + longId
                      + "\tS1\t2019-04-03\t10:11:12\tThorax\n");
        // P1's street pushes the joined address to 77 characters; in ISO_IR 100, ß is one byte.
        // The phone number is 24 characters long.
        writeFile(f.exports + QStringLiteral("/pd.txt"),
                  "P1\tOtt\tEva\t\t\t1970-01-02\tLange Stra\xdf" "e 1234567890 1234567890 1234567890 1234567890"
                  "\t12345\tOrtsteil Nord\t+49 (0)228 1234567-89 00\tw\n"
                      + longId + "\tLang\tId\t\t\t1970-01-02\t\t\t\t\tm\n");
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/scan.tif"), Page{ImageFactory::Grey8, 20, 10}));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/other.png"), Page{ImageFactory::Grey8, 20, 10}, "PNG"));
        ZArcforgeCard card;
        prepare(card, f);
        const int logStart = getLog()->count();
        card.startstop();

        const QString address = QString::fromUtf8("Lange Straß" "e 1234567890 1234567890 1234567890 1234567890, "
                                                    "12345 Ortsteil Nord");
        // Counting: "Lange Straße" is 12, four " 1234567890" add 44, ", " and "12345" add 7 to
        // reach 63, and a blank sits at position 64 ahead of "Ortsteil Nord".
        QCOMPARE(address.size(), 77);
        const QString scan = f.target + QStringLiteral("/scan-1.dcm");
        QCOMPARE(value(scan, DCM_PatientAddress), address.left(64).trimmed()); // the blank at 64 reads as padding
        // The phone value is cut to its first 16 bytes. The 24-character number ends at "12345" of
        // its digit group.
        QCOMPARE(value(scan, DCM_PatientTelephoneNumbers), QStringLiteral("+49 (0)228 12345"));
        const QStringList log = logSince(logStart);
        QVERIFY(log.contains(
            QStringLiteral("value of PatientAddress (0010,1040) cut to the 64 bytes its VR allows (had 77)")));
        QVERIFY(log.contains(
            QStringLiteral("value of PatientTelephoneNumbers (0010,2154) cut to the 16 bytes its VR allows (had 24)")));

        // other.png fails, and the detail names the attribute. The file is neither written nor
        // moved, and only scan.tif counts as a success.
        QCOMPARE(errorRows(card), QStringList{QStringLiteral("other.png: Wert zu lang für die DICOM-Datei")});
        QVERIFY(card.errorTable->item(0, 1)->text().contains(QStringLiteral("PatientID (0010,0020)")));
        QCOMPARE(filesBelow(f.target), QStringList{"scan-1.dcm"});
        QCOMPARE(filesBelow(f.source), QStringList{"other.png"});
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 (DICOM: 0)"));
    }

    // Two sources of one name: the second's pages get numbered names, the
    // first's files stay as they were.
    void targetsNeverReplaced()
    {
        const Folders f = folders(QStringLiteral("collide"));
        // Both files are named scan.tif and match the same OD row. Their widths, 20 and 30, tell
        // the two outputs apart.
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/a/scan.tif"), Page{ImageFactory::Grey8, 20, 10}));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/b/scan.tif"), Page{ImageFactory::Grey8, 30, 10}));
        ZArcforgeCard card;
        prepare(card, f, false, false);
        card.startstop();
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2 (DICOM: 0)"));
        // The second file gets " (2)" behind the page name instead of overwriting scan-1.dcm. The
        // column check shows the 20-wide file, from folder a, kept the plain name.
        QCOMPARE(filesBelow(f.target), (QStringList{"scan-1 (2).dcm", "scan-1.dcm"}));
        QCOMPARE(value(f.target + QStringLiteral("/scan-1.dcm"), DCM_Columns), QStringLiteral("20"));
        QCOMPARE(value(f.target + QStringLiteral("/scan-1 (2).dcm"), DCM_Columns), QStringLiteral("30"));
    }

    // One file name on two CDs of two patients: each image goes under the
    // patient of its own CD's row; a name the rows cannot tell apart is an
    // error row and writes nothing.
    void oneNameOnTwoCds()
    {
        const Folders f = folders(QStringLiteral("twocds"));
        // An extra PATH column lets each OD row say on which CD its file lay.
        writeFile(QStringLiteral("SLW_OD_TABLE.TXT"),
                  "CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\nAPPL TEXT,\n"
                  "PATH TEXT)");
        // scan.tif rows differ by PATH, CD1 against CD2, and the lower-case source folders cd1 and
        // cd2 still map to them. Both knee.jpg rows give CD1, so the rows cannot tell which
        // patient it belongs to.
        writeFile(f.exports + QStringLiteral("/od.txt"), "scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\tCD1\\scan.tif\n"
                                                         "scan.tif\tP2\tS1\t2019-04-06\t09:00:00\tHand\tCD2\\scan.tif\n"
                                                         "knee.jpg\tP1\tS2\t2019-04-05\t08:00:00\tKnie\tCD1\n"
                                                         "knee.jpg\tP2\tS2\t2019-04-05\t08:00:00\tKnie\tCD1\n");
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/cd2/scan.tif"), Page{ImageFactory::Grey8, 30, 10}));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/cd1/scan.tif"), Page{ImageFactory::Grey8, 20, 10}));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/cd1/knee.jpg"), Page{ImageFactory::Rgb, 40, 30}, "JPEG"));
        ZArcforgeCard card;
        prepare(card, f, false, false);
        const int logStart = getLog()->count();
        card.startstop();

        QCOMPARE(errorRows(card), QStringList{"knee.jpg: Datei in Tabelle SLW_OD mehreren Patienten zugeordnet"});
        QVERIFY(card.errorTable->item(0, 1)->text().contains(QStringLiteral("Patienten-IDs: P1, P2")));
        QVERIFY(logSince(logStart).contains(
            QStringLiteral("file belongs to more than one patient in SLW_OD (%1/cd1/knee.jpg)").arg(f.source)));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2 (DICOM: 0)"));
        QCOMPARE(filesBelow(f.target), (QStringList{"scan-1 (2).dcm", "scan-1.dcm"}));
        QHash<QString, QString> patientOfWidth; // the two sources differ in width
        // Results are keyed by width, not file name, because which source ends up with the " (2)"
        // name is not what this test checks.
        for (const QString &name : filesBelow(f.target)) {
            const QString file = f.target + QLatin1Char('/') + name;
            patientOfWidth.insert(value(file, DCM_Columns), value(file, DCM_PatientID) + QLatin1Char(' ')
                                                                + value(file, DCM_PatientName) + QLatin1Char(' ')
                                                                + value(file, DCM_StudyDescription));
            // Each written file must also pass the IOD check, not just carry the right patient.
            const QStringList iodErrors = DicomFactory::iodErrors(file);
            QVERIFY2(iodErrors.isEmpty(), qPrintable(iodErrors.join(QLatin1Char('\n'))));
        }
        QCOMPARE(patientOfWidth.value(QStringLiteral("20")), QStringLiteral("P1 O'Brien^Max^^Dr.^jun. Thorax"));
        QCOMPARE(patientOfWidth.value(QStringLiteral("30")), QString::fromUtf8("P2 Müller^Erika Hand"));
    }

    // Archives: the one image (beside an XML file) is converted under its
    // own name, a DICOM file is copied, anything else is an error row; the
    // archive is what moves.
    void archives_data()
    {
        // Each row names the archive's entries, the WinRAR option, the expected error text, the
        // expected target files and the success counter.
        QTest::addColumn<QStringList>("content"); // names in the archive
        QTest::addColumn<bool>("flat");           // "WinRAR benutzen"
        QTest::addColumn<QString>("row");         // expected error row, empty: none
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QString>("success");

        QTest::newRow("one image") << QStringList{"unpacked.tif"} << false << "" << QStringList{"unpacked-1.dcm"}
                                   << "1 (DICOM: 0)";
        QTest::newRow("image and xml") << QStringList{"unpacked.tif", "a.xml"} << false << ""
                                       << QStringList{"unpacked-1.dcm"} << "1 (DICOM: 0)";
        QTest::newRow("image and XML, upper case") << QStringList{"unpacked.tif", "z.XML"} << true << ""
                                                   << QStringList{"unpacked-1.dcm"} << "1 (DICOM: 0)";
        QTest::newRow("image in a stored folder") << QStringList{"dir/unpacked.tif"} << false << ""
                                                  << QStringList{"unpacked-1.dcm"} << "1 (DICOM: 0)";
        QTest::newRow("two images") << QStringList{"unpacked.tif", "scan.tif"} << false
                                    << "Archiv enthält mehrere Dateien" << QStringList() << "0 (DICOM: 0)";
        QTest::newRow("three files") << QStringList{"unpacked.tif", "a.xml", "b.xml"} << true
                                     << "Archiv enthält mehrere Dateien" << QStringList() << "0 (DICOM: 0)";
        // A DICOM file inside the archive is copied, not converted, and counted in the DICOM part
        // of the counter.
        QTest::newRow("DICOM file") << QStringList{"image.dcm"} << false << "" << QStringList{"image.dcm"}
                                    << "1 (DICOM: 1)";
        QTest::newRow("no archive") << QStringList() << false << "Fehler beim Entpacken" << QStringList()
                                    << "0 (DICOM: 0)";
    }
    void archives()
    {
        QFETCH(QStringList, content);
        QFETCH(bool, flat);
        QFETCH(QString, row);
        QFETCH(QStringList, targets);
        QFETCH(QString, success);

        const Folders f = folders(QStringLiteral("archives"));
        // The archive's entries are staged here, then zipped with their relative names.
        const QString pack = QuorinTest::freshDir(QStringLiteral("archives/pack"));
        const QString archive = f.source + QStringLiteral("/export.zip");
        for (const QString &name : content) {
            const QString path = pack + QLatin1Char('/') + name;
            if (name.endsWith(QLatin1String(".tif")))
                QVERIFY(ImageFactory::write(path, Page{ImageFactory::Grey8, 20, 10}));
            else if (name.endsWith(QLatin1String(".dcm")))
                QVERIFY(DicomFactory::writeMonochrome(path).ok);
            else
                QVERIFY(writeFile(path, "<export/>"));
        }
        // With no entries, export.zip is plain text, so unpacking must fail.
        if (content.isEmpty())
            QVERIFY(writeFile(archive, "this is no zip"));
        else
            QVERIFY(zip(archive, pack, content));
        // Left over from before: must not count as this archive's file.
        ZArcforgeCard card;
        prepare(card, f, true);
        card.importDef->useWinRarCheck->setChecked(flat);
        card.importDef->excludeFilterEdit->clear();
        // tempDir() is used as a prefix with no added separator, so it ends in one.
        const QString temp = card.importDef->tempDir();
        QVERIFY(writeFile(temp + QStringLiteral("leftover.tif"), "old"));

        card.startstop();
        QCOMPARE(errorRows(card), row.isEmpty() ? QStringList() : QStringList{QStringLiteral("export.zip: ") + row});
        QCOMPARE(filesBelow(f.target), targets);
        QCOMPARE(card.progress->successEdit->text(), success);
        // The archive moves to the done folder only when it produced no error row.
        QCOMPARE(filesBelow(f.done), row.isEmpty() ? QStringList{"export.zip"} : QStringList());
        // The temporary folder is empty afterwards, leftover.tif included.
        QCOMPARE(filesBelow(temp), QStringList());
        // For the DICOM row, the copy must match the packed file byte for byte.
        if (!targets.isEmpty() && targets.first().endsWith(QLatin1String(".dcm")) && content.first().endsWith(".dcm"))
            QCOMPARE(readFile(f.target + QStringLiteral("/image.dcm")), readFile(pack + QStringLiteral("/image.dcm")));
    }

    // A table that cannot be imported ends the run before the file list,
    // with its message; a stop during the import shows none.
    void tableImportFails()
    {
        // Removing the OD definition makes the table import fail before any file is handled.
        const Folders f = folders(QStringLiteral("tables"));
        QVERIFY(ImageFactory::write(f.source + QStringLiteral("/scan.tif"), Page{ImageFactory::Grey8, 4, 4}));
        QVERIFY(QFile::remove(QStringLiteral("SLW_OD_TABLE.TXT")));
        ZArcforgeCard card;
        prepare(card, f);
        const int logStart = getLog()->count();
        card.startstop();
        QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Critical);
        // The message names the definition's absolute path in the current folder.
        QCOMPARE(KMMessageBox::lastShown().text.section(QLatin1Char('\n'), 0, 0),
                 QStringLiteral("Datei konnte nicht geöffnet werden: ") + QDir::current().absoluteFilePath("SLW_OD_TABLE.TXT"));
        // No log lines at all: the failure comes before the tag editing that run() sees logged.
        QVERIFY(logSince(logStart).isEmpty());
        QVERIFY(!card.isRunning());
        // Both form boxes are enabled again after the failed run, and the progress bar keeps a
        // maximum of 1.
        QVERIFY(card.importBox->isEnabled() && card.databaseBox->isEnabled());
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(filesBelow(f.target), QStringList());

        // The separator is taken from the form: semicolons find none in the tab export.
        writeFile(QStringLiteral("SLW_OD_TABLE.TXT"), odDefinition);
        // Button 1 picks semicolons. The ID export, read first, has none, so its path is what the
        // message names.
        card.separatorGroup->button(1)->setChecked(true);
        card.startstop();
        QVERIFY(KMMessageBox::lastShown().text.startsWith(
            QStringLiteral("Trennzeichen wurde in der Datenbank %1/id.txt nicht gefunden.").arg(f.exports)));

        KMMessageBox::clearShown();
        card.separatorGroup->button(0)->setChecked(true);
        // queueClick() queues the start button's click, which acts as stop while startstop() is
        // still importing tables.
        queueClick(card.progress->startButton); // the stop click, during the import
        card.startstop();
        // A stop during the import shows no message and writes nothing.
        QVERIFY(KMMessageBox::shown().isEmpty());
        QVERIFY(!card.isRunning());
        QCOMPARE(filesBelow(f.target), QStringList());
    }

    // The expected index is that of the one name that is not XML. Case is ignored, so "a.XML"
    // counts as XML.
    void indexOfNonXmlFile_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("index");
        QTest::newRow("xml second") << QStringList{"a.tif", "a.xml"} << 0;
        QTest::newRow("xml first") << QStringList{"a.XML", "a.tif"} << 1;
        // Of two XML names, index 0 is expected.
        QTest::newRow("two xml") << QStringList{"a.xml", "b.xml"} << 0;
        QTest::newRow("no xml") << QStringList{"a.tif", "b.tif"} << -1;
        // One name or three give -1, as does a pair with no XML name.
        QTest::newRow("one name") << QStringList{"a.tif"} << -1;
        QTest::newRow("three names") << QStringList{"a.tif", "b.xml", "c.xml"} << -1;
    }
    void indexOfNonXmlFile()
    {
        QFETCH(QStringList, names);
        QFETCH(int, index);
        QCOMPARE(ZArcforgeCard::indexOfNonXmlFile(names), index);
    }
};

QUORIN_TEST_MAIN(TestArcforgeCard)
#include "tst_arcforgecard.moc"
