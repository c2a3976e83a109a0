/*
 * Tests the DIX-Ray conversion card end to end by building export folders on disk, pointing a
 * ZDIXRayCard at them and running it with startstop, which returns only once the run has finished
 * or refused to start. The helpers in the anonymous namespace create the source, target and done
 * folders plus a mind file. They fill the card's fields and then read back the error table rows,
 * the failure-coloured log lines and the DICOM attributes that were written. init clears the
 * message-box record, the queued answers and the stored settings before each test, so every card
 * starts from default form values. A test that turns on the delete option must queue a Yes for the
 * confirmation question before it starts the card; point does this itself.
 */
#include "QuorinTest.h"
#include "GuardedPipe.h"
#include "../archive/CardTestSupport.h"
#include "DIXRayFactory.h"
#include "DicomFactory.h"

#include "ZDIXRayCard.h"
#include "ZDIXRaySource.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QTableWidget>
#include <QToolButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

using namespace CardTest;
using DIXRayFactory::Keys;
using DIXRayFactory::MindLine;
using DIXRayFactory::validInfo;
using DIXRayFactory::withKey;

// Registered so these types can serve as QTest data columns and be read back with QFETCH in the
// data-driven tests.
Q_DECLARE_METATYPE(Keys)
Q_DECLARE_METATYPE(DIXRayFactory::MindLine)
Q_DECLARE_METATYPE(DIXRayFactory::ContainerOptions)

namespace {

// Absolute paths of one export: the source folder holding the files to convert, the target folder
// for the DICOM output, the done folder that the move option uses, and the mind file.
struct Export {
    QString source, target, done, mind;
    // Joins a path relative to the source folder, for example "sub/IMG0003.RAW"; the tests compare
    // error-row file names against this form.
    QString path(const QString &rel) const { return source + QLatin1Char('/') + rel; }
};

// A DIX-Ray export below a fresh folder: files by relative path, a mind file.
Export makeExport(const QString &name, const QList<QPair<QString, QByteArray>> &files,
                  const QList<MindLine> &mind = {})
{
    // The three folders come from freshDir, while the mind file sits directly in the export's own
    // work folder beside them, so it is never listed among the source files.
    Export e;
    e.source = QuorinTest::freshDir(name + QStringLiteral("/source"));
    e.target = QuorinTest::freshDir(name + QStringLiteral("/target"));
    e.done = QuorinTest::freshDir(name + QStringLiteral("/done"));
    e.mind = QuorinTest::workDir() + QLatin1Char('/') + name + QStringLiteral("/mind.txt");
    // The mind file is written even when there are no records, so the path the card is given
    // always exists unless a test changes it.
    writeFile(e.mind, DIXRayFactory::mindFile(mind));
    for (const auto &f : files)
        writeFile(e.path(f.first), f.second);
    return e;
}

// Builds a raw image with the given info-block keys; columns and rows default to 6 x 4, and the
// seed varies the pixel content, so equal seeds give byte-equal images.
QByteArray raw(const Keys &keys = validInfo(), int seed = 0, quint16 columns = 6, quint16 rows = 4)
{
    return DIXRayFactory::rawImage(columns, rows, DIXRayFactory::infoText(keys), seed);
}

// Fills the card's folder and mind-file fields from an export and sets the move and delete
// options; the card itself checks that these two options are not both on.
void point(ZDIXRayCard &card, const Export &e, bool move = false, bool remove = false)
{
    card.importDef->sourceDirEdit->setText(e.source);
    card.exportDirEdit->setText(e.target);
    card.doneDirEdit->setText(e.done);
    card.mindFileEdit->setText(e.mind);
    card.moveSourceCheck->setChecked(move);
    card.deleteSourceCheck->setChecked(remove);
    // Turning on delete makes the card ask for confirmation at start; queuing Yes here lets the
    // run go ahead, while startChecks covers the No and unanswered cases.
    if (remove)
        KMMessageBox::addNextAnswer(QMessageBox::Yes);
}

// One error-table row: the source path in column 0 and the message in column 1.
struct Row {
    QString file, text;
};
// Collects the error table from row `from` onwards, so a second run's rows can be read apart from
// the first's; every cell in columns 0 and 1 must hold an item.
QList<Row> rowsOf(const ZDIXRayCard &card, int from = 0)
{
    QList<Row> rows;
    for (int r = from; r < card.errorTable->rowCount(); ++r)
        rows.append({card.errorTable->item(r, 0)->text(), card.errorTable->item(r, 1)->text()});
    return rows;
}

// Returns only the log entries drawn in the failure colour from index `from` onwards, so the
// warnings and errors of one run can be compared exactly without the ordinary progress lines.
QStringList failureLines(int from)
{
    QStringList out;
    for (int i = from; i < getLog()->count(); ++i) {
        if (getLog()->entry(i).color == LogColorFailure)
            out << getLog()->entry(i).text;
    }
    return out;
}

QSettings settingsStore()
{
    // The card's settings live in the native user-scope store under the software's manufacturer
    // and name; init clears this same store so that stored values from earlier tests cannot leak
    // into the defaults.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName());
}

bool hasTag(const QString &path, const DcmTagKey &tag)
{
    // Reads the file as a dataset; if the read yields nothing, hasTag returns false rather than
    // failing, so "tag absent" and "file unreadable" look the same here.
    std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
    return ds && ds->tagExists(tag);
}

QString tempFolder()
{
    // The Temp folder next to the test executable, which runs unpack into and which other cards
    // share; several tests check that nothing of a run is left in it.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Temp");
}

} // namespace

// Each private slot is one test; the _data slots supply rows for the slot of the same name, and
// init runs before every test.
class TestDIXRayCard : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before all tests, ahead of any card being built.
    void initTestCase() { QuorinTest::startLibrary(); }

    void init()
    {
        // Forgets earlier message boxes, so lastShown reports only what this test caused.
        KMMessageBox::clearShown();
        // Drops any answers a previous test queued but did not use, so that they cannot answer
        // this test's questions.
        KMMessageBox::setNextAnswers({});
        settingsStore().clear();
    }

    // Checks the form's German labels and defaults on a fresh store, then that a run stores the
    // chosen options and a new card reads them back.
    void formAndSettings()
    {
        {
            // Kept in its own block so this card is destroyed before the store is read and a
            // second card is built from it.
            ZDIXRayCard card;
            QCOMPARE(card.conversionBox->title(), QStringLiteral("Konvertierungsoptionen"));
            QCOMPARE(card.deleteSourceCheck->text(), QStringLiteral("erledigte Quelldateien löschen"));
            QCOMPARE(card.ignoreWinRarCheck->text(), QStringLiteral("WinRAR-Fehler ignorieren"));
            QCOMPARE(card.progress->successLabel->text(), QStringLiteral("Erfolg / Überspr.:"));
            // "*.dcm" is excluded by default, which is why convertsRawImages expects its skip.dcm
            // to produce nothing.
            QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm"));
            // This card's import-definition widget has no unzip check box; the pointer is expected
            // to be null.
            QVERIFY(!card.importDef->unzipCheck);
            QVERIFY(!card.deleteSourceCheck->isChecked() && !card.ignoreWinRarCheck->isChecked());
            QVERIFY(card.mindFileEdit->text().isEmpty());

            // An export with no files and an empty mind file: the run starts, finds nothing and
            // ends at once.
            const Export e = makeExport(QStringLiteral("settings"), {});
            point(card, e);
            card.ignoreWinRarCheck->setChecked(true);
            card.importDef->includeFilterEdit->setText(QStringLiteral("*.raw"));
            card.startstop();
            // startstop has returned with the run complete; there is no background work left to
            // wait for.
            QVERIFY(!card.isRunning());
        }
        QSettings s = settingsStore();
        s.beginGroup(QStringLiteral("DIX-Ray"));
        QCOMPARE(s.value("IncludeFilter").toString(), QStringLiteral("*.raw"));
        QCOMPARE(s.value("IgnoreWinRarError").toBool(), true);
        QCOMPARE(s.value("DeleteSourceFiles").toBool(), false);
        // Only the tail is checked because the work folder's absolute location differs between
        // machines.
        QVERIFY(s.value("MindFile").toString().endsWith(QLatin1String("settings/mind.txt")));

        // A second card built after the first is gone must take the stored values as its starting
        // state.
        ZDIXRayCard again;
        QVERIFY(again.ignoreWinRarCheck->isChecked());
        QVERIFY(again.mindFileEdit->text().endsWith(QLatin1String("settings/mind.txt")));
        QCOMPARE(again.importDef->includeFilterEdit->text(), QStringLiteral("*.raw"));
    }

    // Each row names one reason for the card to refuse to start and the message box it should show
    // for that reason.
    void startChecks_data()
    {
        QTest::addColumn<bool>("move");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("answer"); // to the delete question
        QTest::addColumn<QString>("mind");   // the mind file: "file", "missing", "pipe" or "folder"
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");   // %1: the mind file's path
        // Move and delete together are refused before any question is asked.
        QTest::newRow("move and delete") << true << true << "" << "file" << "Quelldateien verschieben oder löschen"
                                         << "Sie können nur eine der beiden Optionen aktivieren!";
        QTest::newRow("delete answered No") << false << true << "No" << "file" << "Quelldateien löschen"
                                            << "Sind Sie sicher, dass die Quelldateien nach erfolgreicher "
                                               "Konvertierung gelöscht werden sollen?";
        // Nobody answers: the question's default must keep the sources.
        QTest::newRow("delete left unanswered") << false << true << "" << "file" << "Quelldateien löschen"
                                                << "Sind Sie sicher, dass die Quelldateien nach erfolgreicher "
                                                   "Konvertierung gelöscht werden sollen?";
        // A mind path that does not exist at all.
        QTest::newRow("no mind file") << false << false << "" << "missing" << "mind-Datei"
                                      << "Die angegebene mind-Datei existiert nicht!\n\nBitte prüfen Sie Ihre "
                                         "Eingabe!";
        // The run would wait in the pipe's open, where the stop button cannot act.
        QTest::newRow("mind file is a pipe") << false << false << "" << "pipe" << "mind-Datei"
                                             << "Die Datei %1 ist eine benannte Pipe (FIFO) und keine reguläre "
                                                "Datei; sie wurde nicht geöffnet.";
        // The done folder stands in as a mind path that names a directory, so the card must see
        // the path is not a regular file.
        QTest::newRow("mind file is a folder") << false << false << "" << "folder" << "mind-Datei"
                                               << "Die Datei %1 ist ein Verzeichnis und keine reguläre Datei; sie "
                                                  "wurde nicht geöffnet.";
    }
    void startChecks()
    {
        QFETCH(bool, move);
        QFETCH(bool, remove);
        QFETCH(QString, answer);
        QFETCH(QString, mind);
        QFETCH(QString, text);
        // One valid image is present, so any run that slipped past the checks would leave a target
        // file and fail the final comparison.
        const Export e = makeExport(QStringLiteral("checks"), {{"IMG0001.RAW", raw()}});
        QString mindPath = e.mind;
        std::unique_ptr<QuorinTest::GuardedPipe> pipe;
        if (mind == QLatin1String("missing")) {
            mindPath += QStringLiteral(".missing");
        } else if (mind == QLatin1String("pipe")) {
            mindPath += QStringLiteral(".pipe");
            // The named pipe must exist before the card is built; GuardedPipe also reports
            // afterwards whether anyone opened it.
            pipe = std::make_unique<QuorinTest::GuardedPipe>(mindPath);
            QVERIFY(pipe->made());
        } else if (mind == QLatin1String("folder")) {
            // Points the mind field at the done folder, an existing directory.
            mindPath = e.done;
        }
        // Fields are set by hand here instead of through point, because point queues a Yes
        // whenever delete is on and that would answer the question under test.
        ZDIXRayCard card;
        card.importDef->sourceDirEdit->setText(e.source);
        card.exportDirEdit->setText(e.target);
        card.doneDirEdit->setText(e.done);
        card.mindFileEdit->setText(mindPath);
        card.moveSourceCheck->setChecked(move);
        card.deleteSourceCheck->setChecked(remove);
        // Only a No is queued explicitly; the unanswered row queues nothing and relies on the
        // question's default.
        if (answer == QLatin1String("No"))
            KMMessageBox::addNextAnswer(QMessageBox::No);
        const int logFrom = getLog()->count();
        card.startstop();
        QVERIFY(!card.isRunning());
        // QTEST reads the expected title straight from this row's "title" column.
        QTEST(KMMessageBox::lastShown().title, "title");
        // Texts carrying %1 get the mind path put in, for example "Die Datei <path>.pipe ist eine
        // benannte Pipe ...".
        QCOMPARE(KMMessageBox::lastShown().text, text.contains(QLatin1String("%1")) ? text.arg(mindPath) : text);
        // A refused start leaves no log line behind.
        QVERIFY(logSince(logFrom).isEmpty());
        // The import folder is stored only by a run that got past the checks.
        QVERIFY(!settingsStore().contains(QStringLiteral("DIX-Ray/ImportDir")));
        QCOMPARE(filesBelow(e.target), QStringList());
        if (pipe)
            QVERIFY(!pipe->opened());
    }

    // The Temp folder beside the program cannot be made.
    void tempFolderRefused()
    {
        const Export e = makeExport(QStringLiteral("temp"), {{"IMG0001.RAW", raw()}});
        // Removing the folder first and then writing a plain file at its path makes creating the
        // folder impossible.
        QDir(tempFolder()).removeRecursively();
        QVERIFY(writeFile(tempFolder(), "a file where the folder belongs"));
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        // Removed before the comparisons, so a failing QCOMPARE cannot leave the file behind to
        // break every later test that needs Temp.
        QFile::remove(tempFolder());
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("temporäres Verzeichnis"));
        QCOMPARE(filesBelow(e.target), QStringList());
    }

    void convertsRawImages()
    {
        // These extra keys are expected to give the DX storage class and modality for IMG0003;
        // "12,5" uses a decimal comma.
        const Keys dx = withKey(withKey(withKey(validInfo(), "T-Geraet", "DLR"), "PKZL", "0815"), "MAS1", "12,5");
        // disk0012 is a marker file whose number, 12, must agree with the CD column of the mind
        // records for IMG0001 and IMG0002; IMG0003's record leaves that column empty. The mind
        // columns are file, date, time, CD number and patient ID.
        const Export e = makeExport(
            QStringLiteral("raw"),
            {{"disk0012", "CD"},
             {"IMG0001.RAW", raw(withKey(withKey(validInfo(), "Series-UID", "1.2.276.0.99.1"), "InstitutionAddress",
                                         "Hauptstraße 2, Berlin"),
                                 1)},
             {"IMG0002.RAW", raw(withKey(withKey(validInfo(), "StudyDate", {}), "StudyTime", {}), 2)},
             {"sub/IMG0003.RAW", raw(dx, 3)},
             {"skip.dcm", "excluded by the default filter"}},
            {{"IMG0001.RAW", "01.01.08", "10:00", "12", "4711"},
             {"IMG0002.RAW", "31.12.99", "23:59", "12", "4711"},
             {"IMG0003.RAW", "", "", "", ""}});
        ZDIXRayCard card;
        point(card, e);
        // With include "*.RAW", disk0012 is not picked up and skip.dcm is also excluded by the
        // default filter, so exactly three sources are counted.
        card.importDef->includeFilterEdit->setText(QStringLiteral("*.RAW"));
        const int logFrom = getLog()->count();
        card.startstop();

        QCOMPARE(rowsOf(card).size(), 0);
        // IMG0003.RAW lives in sub/, yet its target lands directly in the target folder: targets
        // are flat, named source name plus ".dcm".
        QCOMPARE(filesBelow(e.target), (QStringList{"IMG0001.RAW.dcm", "IMG0002.RAW.dcm", "IMG0003.RAW.dcm"}));
        // The success field reads converted / skipped; no source here is skipped.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("3 / 0"));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("3"));
        const QStringList log = logSince(logFrom);
        QVERIFY(log.contains(QStringLiteral("start convert process")));
        QVERIFY(log.contains(QStringLiteral("patient id is: 4711")));
        QVERIFY(log.contains(QStringLiteral("patient name is: Müller, Jörg")));
        // The run's final log line marks the end of the tag-editing step.
        QCOMPARE(log.last(), QStringLiteral("tag edit process finished"));

        const QString one = e.target + QStringLiteral("/IMG0001.RAW.dcm");
        using DicomFactory::value;
        QCOMPARE(value(one, DCM_SOPClassUID), QStringLiteral(UID_ComputedRadiographyImageStorage));
        QCOMPARE(value(one, DCM_Modality), QStringLiteral("CR"));
        QCOMPARE(value(one, DCM_PatientID), QStringLiteral("4711"));
        QCOMPARE(value(one, DCM_PatientName), QStringLiteral("Müller^Jörg^^Dr."));
        QCOMPARE(value(one, DCM_PatientBirthDate), QStringLiteral("19600201"));
        QCOMPARE(value(one, DCM_PatientSex), QStringLiteral("M"));
        // ISO_IR 100 is the Latin-1 character set, which is needed for the umlauts in the name and
        // addresses.
        QCOMPARE(value(one, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 100"));
        // The info block's date wins over the mind record's.
        QCOMPARE(value(one, DCM_StudyDate), QStringLiteral("20090307"));
        QCOMPARE(value(one, DCM_StudyTime).left(4), QStringLiteral("1430"));
        QCOMPARE(value(one, DCM_PixelSpacing), QStringLiteral("0.14300\\0.14300"));
        QCOMPARE(value(one, DCM_Exposure), QStringLiteral("12"));
        // 12500 µAs is 12.5 mAs; the whole-number Exposure attribute holds 12.
        QCOMPARE(value(one, DCM_ExposureInuAs), QStringLiteral("12500"));
        QCOMPARE(value(one, DCM_InstitutionName), QStringLiteral("Praxis Dr. Weiß, Berlin"));
        QCOMPARE(value(one, DCM_PhotometricInterpretation), QStringLiteral("MONOCHROME1"));
        QCOMPARE(value(one, DCM_InstanceNumber), QStringLiteral("1"));
        QCOMPARE(value(one, DCM_SamplesPerPixel), QStringLiteral("1"));
        QCOMPARE(value(one, DCM_BitsAllocated), QStringLiteral("16"));
        QCOMPARE(value(one, DCM_BitsStored), QStringLiteral("16"));
        // HighBit is always one less than BitsStored: 16 - 1 = 15.
        QCOMPARE(value(one, DCM_HighBit), QStringLiteral("15"));
        QCOMPARE(value(one, DCM_PixelRepresentation), QStringLiteral("0"));
        QCOMPARE(value(one, DCM_Manufacturer), QStringLiteral("DIX-Ray"));
        QCOMPARE(value(one, DCM_KVP), QStringLiteral("70"));
        QCOMPARE(value(one, DCM_ImageAndFluoroscopyAreaDoseProduct), QStringLiteral("3.2"));
        QCOMPARE(value(one, DCM_Sensitivity), QStringLiteral("400"));
        QCOMPARE(value(one, DCM_RelativeXRayExposure), QStringLiteral("250"));
        QCOMPARE(value(one, DCM_InstitutionAddress), QStringLiteral("Hauptstraße 2, Berlin"));
        QCOMPARE(value(one, DCM_PatientAddress), QStringLiteral("Hauptstraße 1, 12345 Berlin"));
        QCOMPARE(value(one, DCM_OperatorsName), QStringLiteral("Schmidt"));
        QCOMPARE(value(one, DCM_BodyPartExamined), QStringLiteral("CHEST"));
        QCOMPARE(value(one, DCM_SeriesInstanceUID), QStringLiteral("1.2.276.0.99.1"));
        QCOMPARE(value(one, DCM_AcquisitionDate), QStringLiteral("20090307"));
        QCOMPARE(value(one, DCM_AcquisitionTime).left(4), QStringLiteral("1430"));
        // Only its presence is checked; the width is computed from the pixels.
        QVERIFY(!value(one, DCM_WindowWidth).isEmpty());
        // The pixels of a 6 x 4 image with 2 bytes each are 6 * 4 * 2 = 48 bytes starting at
        // offset 64, copied unchanged from the same seed-1 image.
        QCOMPARE(DicomFactory::pixelBytes(one), raw(validInfo(), 1).mid(64, 6 * 4 * 2));

        // Without StudyDate the mind record dates the image; "99" is 1999.
        const QString two = e.target + QStringLiteral("/IMG0002.RAW.dcm");
        QCOMPARE(value(two, DCM_StudyDate), QStringLiteral("19991231"));
        // Same patient, other day: another study; the same day would share it.
        QVERIFY(value(two, DCM_StudyInstanceUID) != value(one, DCM_StudyInstanceUID));
        QVERIFY(value(two, DCM_SeriesInstanceUID) != value(one, DCM_SeriesInstanceUID));

        // Built from the keys in dx, the third file is expected to take the DX storage class
        // instead of CR.
        const QString three = e.target + QStringLiteral("/IMG0003.RAW.dcm");
        QCOMPARE(value(three, DCM_SOPClassUID), QStringLiteral(UID_DigitalXRayImageStorageForPresentation));
        QCOMPARE(value(three, DCM_Modality), QStringLiteral("DX"));
        QCOMPARE(value(three, DCM_Exposure), QStringLiteral("12"));
        // The same day as IMG0001, another patient: another study.
        QVERIFY(value(three, DCM_StudyInstanceUID) != value(one, DCM_StudyInstanceUID));
    }

    // One run gives a patient's images of one day one study; the next run
    // starts afresh.
    void sameStudyDayShareStudyUid()
    {
        // Same patient and same info-block date, different pixels through different seeds.
        const Export e = makeExport(QStringLiteral("study"), {{"A.RAW", raw(validInfo(), 1)}, {"B.RAW", raw(validInfo(), 2)}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        const QString a = e.target + QStringLiteral("/A.RAW.dcm"), b = e.target + QStringLiteral("/B.RAW.dcm");
        // Both images of the run share one study but each gets its own series and instance UID.
        QCOMPARE(DicomFactory::value(a, DCM_StudyInstanceUID), DicomFactory::value(b, DCM_StudyInstanceUID));
        QVERIFY(DicomFactory::value(a, DCM_SeriesInstanceUID) != DicomFactory::value(b, DCM_SeriesInstanceUID));
        QVERIFY(DicomFactory::value(a, DCM_SOPInstanceUID) != DicomFactory::value(b, DCM_SOPInstanceUID));

        // The same card is reused for the next run, so a shared study UID could only come from
        // state that carries across runs, and the test rules that out.
        const Export next = makeExport(QStringLiteral("study2"), {{"C.RAW", raw(validInfo(), 3)}});
        point(card, next);
        card.startstop();
        const QString c = DicomFactory::value(next.target + QStringLiteral("/C.RAW.dcm"), DCM_StudyInstanceUID);
        QVERIFY(!c.isEmpty());
        QVERIFY(c != DicomFactory::value(a, DCM_StudyInstanceUID));
    }

    // Values of the info block that are not what their attribute holds are
    // left out or replaced, with a warning; the image is still converted.
    void infoValuesChecked()
    {
        Keys keys = validInfo();
        // A Study-ID that is not a UID is expected to be replaced by the run's own study UID under
        // SITE_STUDY_UID_ROOT.
        keys = withKey(keys, "Study-ID", "Studie12/2009Thorax");
        // 4 + 66 = 70 characters, more than the 64 a DICOM UID may have.
        keys = withKey(keys, "Series-UID", "1.2." + QString(66, QLatin1Char('7')));
        // Free text that the body-part attribute's defined terms do not allow.
        keys = withKey(keys, "BODYPART", "HAND LINKS, DORSOPALMAR");
        keys = withKey(keys, "KV_1", "70 kV");
        keys = withKey(keys, "DAP1", "3,2 dGycm2");
        // A decimal comma is accepted here and written as "400.5"; KV_1 and DAP1 fail only because
        // of their unit suffixes.
        keys = withKey(keys, "SENSITIVITY", "400,5");
        // An empty SEX ends up as "O".
        keys = withKey(keys, "SEX", {});
        const Export e = makeExport(QStringLiteral("infovalues"), {{"IMG0001.RAW", raw(keys)}});
        ZDIXRayCard card;
        point(card, e);
        const int logFrom = getLog()->count();
        card.startstop();
        // Every problem here is only a warning, so no error row is made.
        QCOMPARE(rowsOf(card).size(), 0);
        const QString f = e.target + QStringLiteral("/IMG0001.RAW.dcm");
        using DicomFactory::value;
        QVERIFY(value(f, DCM_StudyInstanceUID).startsWith(QLatin1String(SITE_STUDY_UID_ROOT)));
        QVERIFY(value(f, DCM_SeriesInstanceUID).startsWith(QLatin1String(SITE_SERIES_UID_ROOT)));
        // Left out, or empty where the IOD needs it present (Type 2).
        QVERIFY(value(f, DCM_BodyPartExamined).isEmpty());
        // KVP and the dose product are optional, so a bad value removes them entirely.
        QVERIFY(!hasTag(f, DCM_KVP));
        QVERIFY(!hasTag(f, DCM_ImageAndFluoroscopyAreaDoseProduct));
        QCOMPARE(value(f, DCM_Sensitivity), QStringLiteral("400.5"));
        QCOMPARE(value(f, DCM_PatientSex), QStringLiteral("O"));
        const QStringList warnings = failureLines(logFrom);
        // The order is exact; body part and sex are corrected without any failure line.
        QCOMPARE(warnings,
                 (QStringList{"warning: Series-UID is no UID, a new one is made: 1.2." + QString(66, QLatin1Char('7')),
                              "warning: Study-ID is no UID, the study's UID of this run is used: Studie12/2009Thorax",
                              "warning: KV_1 is no number, left out: 70 kV",
                              "warning: DAP1 is no number, left out: 3,2 dGycm2"}));
    }

    // A file out of an archive is looked up in the mind database, and named
    // in its error rows, by the archive the list holds.
    void archivedFilesGoByTheListedName()
    {
        // A container with one frame whose frame information breaks right after frame 0.
        const QByteArray badContainer = DIXRayFactory::container({DIXRayFactory::dicomBytes("G")}, [] {
            DIXRayFactory::ContainerOptions o;
            o.brokenTrailerAfter = 0;
            return o;
        }());
        // The mind file holds records for both the archive name and the inner name with different
        // patient IDs; the file's own ID 4711 agrees only with the inner name's record. The
        // mismatch row therefore proves the lookup used IMG0001.GZ.
        const Export e = makeExport(QStringLiteral("listedname"),
                                    {{"IMG0001.GZ", DIXRayFactory::gzip(raw(), "IMG0001.RAW")},
                                     {"CONT.GZ", DIXRayFactory::gzip(badContainer, "CONT0009.MGD")}},
                                    {{"IMG0001.GZ", "07.03.09", "14:30", "", "0815"},
                                     {"IMG0001.RAW", "07.03.09", "14:30", "", "4711"}});
        ZDIXRayCard card;
        // Delete is on, yet both sources are expected to stay because each one fails.
        point(card, e, false, true);
        card.startstop();
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 2);
        // The row names the listed archive CONT.GZ, not the CONT0009.MGD unpacked from it.
        QCOMPARE(rows.at(0).file, e.path("CONT.GZ"));
        QVERIFY(rows.at(0).text.startsWith(QLatin1String("Fehlerhafte Frame-Informationen")));
        QCOMPARE(rows.at(1).file, e.path("IMG0001.GZ"));
        QVERIFY(rows.at(1).text.startsWith(QLatin1String("Patienten-ID in der Datei stimmt nicht mit mind-Datenbank")));
        QCOMPARE(filesBelow(e.source), (QStringList{"CONT.GZ", "IMG0001.GZ"}));
        QCOMPARE(filesBelow(e.target), QStringList());
    }

    // Every way a raw image fails: one row for the source, one log line, no
    // target, the source left where it is even with the delete option on.
    void rawFailures_data()
    {
        // Columns: the raw file's bytes, its single mind record, whether a disk0012 marker file is
        // present, the expected row text and the single expected failure log line.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<MindLine>("mind");
        QTest::addColumn<bool>("diskFile");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("logLine");

        // An empty mind record.
        const MindLine none{"", "", "", "", ""};
        const MindLine listed{"IMG0001.RAW", "07.03.09", "14:30", "12", "4711"};
        // The marker gives CD 12 while the mind record says 13.
        QTest::newRow("cd number differs") << raw() << MindLine{"IMG0001.RAW", "07.03.09", "14:30", "13", ""} << true
                                           << "CD-Nummer stimmt nicht mit mind-Datenbank überein.\nDatei wurde sicher "
                                              "nachträglich neu zugeordnet.\nmind-Datenbank: 13, Quellverzeichnis: 12"
                                           << "wrong cd number in mind file";
        // A "%1" in the mind data must show up literally in the message and not be filled in by a
        // later argument substitution.
        QTest::newRow("cd number with a percent sign") << raw() << MindLine{"IMG0001.RAW", "07.03.09", "14:30", "%1", ""}
                                                       << true
                                                       << "CD-Nummer stimmt nicht mit mind-Datenbank überein.\nDatei "
                                                          "wurde sicher nachträglich neu zugeordnet.\nmind-Datenbank: "
                                                          "%1, Quellverzeichnis: 12"
                                                       << "wrong cd number in mind file";
        // Without a marker file the source CD counts as -1, so the record's 12 cannot match.
        QTest::newRow("no disk file, mind has a cd") << raw() << listed << false
                                                     << "CD-Nummer stimmt nicht mit mind-Datenbank überein.\nDatei "
                                                        "wurde sicher nachträglich neu zugeordnet.\nmind-Datenbank: "
                                                        "12, Quellverzeichnis: -1"
                                                     << "wrong cd number in mind file";
        // The row and the log line carry the same German text for failures found in the info
        // block.
        QTest::newRow("info block fails") << raw(withKey(validInfo(), "Bildanzahl", "2")) << none << false
                                          << "Falsche Bildanzahl: 2 (nur Anzahl 1 wird unterstützt)."
                                          << "Falsche Bildanzahl: 2 (nur Anzahl 1 wird unterstützt).";
        // An image with no info block at all fails first for lack of a patient ID.
        QTest::newRow("no info block") << DIXRayFactory::rawImage(6, 4, QByteArray()) << none << false
                                       << "Keine Patienten-ID." << "Keine Patienten-ID.";
        // T-Abs must hold the pixel pitch as a number in µm; "12-5" does not parse.
        QTest::newRow("pixel pitch 12-5") << raw(withKey(validInfo(), "T-Abs", "12-5")) << none << false
                                          << "Ungültiger Wert T-Abs: 12-5 (erwartet wird der Pixelabstand in µm)."
                                          << "invalid pixel pitch in T-Abs";
        // With StudyTime removed and an empty mind record, the image cannot be found in the mind
        // database.
        QTest::newRow("not in mind, no study date")
            << raw(withKey(validInfo(), "StudyTime", {})) << none << false
            << "Datei wurde nicht in mind-Datenbank gefunden." << "file not found in mind file";
        // The info block's date must be in the expected form; an ISO-style date is rejected.
        QTest::newRow("study date does not parse")
            << raw(withKey(validInfo(), "StudyDate", "2009-03-07")) << none << false
            << "Ungültiges Aufnahmedatum im Infoblock.\nStudyDate: 2009-03-07, StudyTime: 14:30"
            << "invalid study date or time in info block";
        // The record's patient 0815 differs from the file's 4711.
        QTest::newRow("patient differs") << raw() << MindLine{"IMG0001.RAW", "07.03.09", "14:30", "", "0815"} << false
                                         << "Patienten-ID in der Datei stimmt nicht mit mind-Datenbank überein.\nDatei "
                                            "wurde sicher nachträglich neu zugeordnet.\nmind-Datenbank: 0815, Datei: "
                                            "4711"
                                         << "wrong patient id in mind file";
        QByteArray lying = raw();
        // 6 columns x 64 rows x 2 bytes = 768 bytes from offset 64, which the 48 pixel bytes and
        // the info block cannot cover.
        lying[62] = char(0x40); // 64 rows claimed, 4 there
        QTest::newRow("pixels beyond the end")
            << lying << none << false
            << "Die Datei ist zu kurz für ihre Bildgröße.\n6 x 64 Pixel brauchen 768 Bytes ab Position 64, die Datei "
               "hat " + QString::number(lying.size()) + " Bytes."
            << "file too short for its image size";
        // An 8 x 8 image: the pixels run from byte 64 to 64 + 8 * 8 * 2 = 192, where the info
        // block begins.
        QByteArray partial = raw(validInfo(), 0, 8, 8);
        // Stating 4 rows makes the pixels end at 64 + 8 * 4 * 2 = 128, short of 192, which is a
        // mismatch in the other direction.
        partial[62] = 4; // 8 x 4 stated on a block of 8 x 8
        QTest::newRow("header states fewer pixels than the block holds")
            << partial << none << false
            << "Die Bildgröße passt nicht zur Datei.\n8 x 4 Pixel enden bei Byte 128, der Infoblock beginnt bei Byte 192."
            << "pixel data do not end where the info block begins";
        // A zip archive named .RAW is read as a raw image and fails like one with no info block.
        QTest::newRow("zip file is no raw image") << DIXRayFactory::zip({{"a", "b"}}) << none << false
                                                  << "Keine Patienten-ID." << "Keine Patienten-ID.";
    }
    void rawFailures()
    {
        QFETCH(QByteArray, file);
        QFETCH(MindLine, mind);
        QFETCH(bool, diskFile);
        QList<QPair<QString, QByteArray>> files{{"IMG0001.RAW", file}};
        // The marker file's content does not matter; only its name carries the CD number.
        if (diskFile)
            files.append({"disk0012", QByteArray()});
        const Export e = makeExport(QStringLiteral("rawfail"), files, {mind});
        ZDIXRayCard card;
        // Delete is on, so the last check shows a failed source is never deleted.
        point(card, e, false, true);
        // Keeps disk0012 from being picked up as a source of its own.
        card.importDef->includeFilterEdit->setText(QStringLiteral("*.RAW"));
        const int logFrom = getLog()->count();
        card.startstop();
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().file, e.path("IMG0001.RAW"));
        QTEST(rows.first().text, "row");
        // Exactly one failure log line per failed source.
        QCOMPARE(failureLines(logFrom).size(), 1);
        QTEST(failureLines(logFrom).value(0), "logLine");
        // The error counter counts sources, and the success field stays at zero converted and zero
        // skipped.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0 / 0"));
        QCOMPARE(filesBelow(e.target), QStringList());
        QVERIFY(QFileInfo::exists(e.path("IMG0001.RAW")));
    }

    // Another image of the same name in a second run into the same target
    // folder writes nothing over the first.
    void targetExists()
    {
        // A first run writes IMG0001.RAW.dcm; the source is neither moved nor deleted, so it can
        // be rewritten in place.
        const Export e = makeExport(QStringLiteral("again"), {{"IMG0001.RAW", raw()}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        // Read so the second run can be shown to have left these bytes alone.
        const QByteArray first = readFile(e.target + QStringLiteral("/IMG0001.RAW.dcm"));
        // Another image of that name.
        writeFile(e.path(QStringLiteral("IMG0001.RAW")), raw(validInfo(), 1));
        KMMessageBox::addNextAnswer(QMessageBox::Yes); // the target is not empty
        card.startstop();
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.first().text.startsWith(QLatin1String("Zieldatei schon vorhanden.")));
        // Byte-equal to the first run's output, so nothing was written over it.
        QCOMPARE(readFile(e.target + QStringLiteral("/IMG0001.RAW.dcm")), first);
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
    }

    // An info value too long for its attribute: a text is cut with a log
    // line, an identifier fails the image.
    void valuesTooLong()
    {
        // 70 characters, beyond the 64 that StudyDescription's LO VR allows.
        const Keys longText = withKey(validInfo(), "AUFN", QString(70, QLatin1Char('t')));
        // 20 characters, beyond the 16 that AccessionNumber's SH VR allows.
        const Keys longId = withKey(validInfo(), "Accession-No", QString(20, QLatin1Char('7')));
        const Export e = makeExport(QStringLiteral("toolong"),
                                    {{"IMG0001.RAW", raw(longText, 1)}, {"IMG0002.RAW", raw(longId, 2)}});
        ZDIXRayCard card;
        point(card, e);
        const int logFrom = getLog()->count();
        card.startstop();
        // Only the image with the long text is converted; the long identifier fails its image.
        QCOMPARE(filesBelow(e.target), QStringList{"IMG0001.RAW.dcm"});
        QCOMPARE(DicomFactory::value(e.target + QStringLiteral("/IMG0001.RAW.dcm"), DCM_StudyDescription),
                 QString(64, QLatin1Char('t')));
        const QStringList log = logSince(logFrom);
        // The log line gives the attribute, its tag, the limit and the original length.
        QVERIFY(log.contains(
            QStringLiteral("value of StudyDescription (0008,1030) cut to the 64 bytes its VR allows (had 70)")));
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().file, e.path(QStringLiteral("IMG0002.RAW")));
        QVERIFY(rows.first().text.startsWith(QStringLiteral("Wert zu lang für die DICOM-Datei")));
        QVERIFY(rows.first().text.contains(QLatin1String("AccessionNumber (0008,0050)")));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
    }

    void containers_data()
    {
        // Columns: options for the factory-built container, whether each frame is stored zipped,
        // expected target names, expected row texts, expected success field and whether the
        // incomplete-file log line should appear.
        QTest::addColumn<DIXRayFactory::ContainerOptions>("options");
        QTest::addColumn<bool>("zipped");
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("counters");
        QTest::addColumn<bool>("incomplete");
        using O = DIXRayFactory::ContainerOptions;
        // Frame targets are named container name, frame index and ".dcm", counted from 0.
        const QStringList all{"CONT0001.MGD.0.dcm", "CONT0001.MGD.1.dcm", "CONT0001.MGD.2.dcm"};
        // A container counts once as a success, however many frames it holds.
        QTest::newRow("three frames") << O() << false << all << QStringList() << "1 / 0" << false;
        QTest::newRow("zipped frames") << O() << true << all << QStringList() << "1 / 0" << false;
        O o;
        o.announcedFrames = 5;
        // More frames announced than present is accepted when the last-file mark comes after the
        // third frame.
        QTest::newRow("five announced, last mark after three") << o << false << all << QStringList() << "1 / 0" << false;
        o = O();
        o.picTypAfter = 2;
        o.lastFileMark = false;
        // With the picture-type marker after frame 2 and no last-file mark, all frames are written
        // but the run logs the file as incomplete.
        QTest::newRow("T-PICTYP after the last frame") << o << false << all << QStringList() << "1 / 0" << true;
        // Frames the split would not reach: an error, the source kept.
        auto moreFramesAfter = [](int frame) {
            return QStringLiteral("Die Frames enden nicht dort, wo Kopf und Frame-Informationen es "
                                  "angeben.\nNach Frame %1 folgen weitere Daten.")
                .arg(frame);
        };
        // A marker after frame 1 ends the split after two frames while data still follow.
        const QString moreFrames = moreFramesAfter(1);
        o = O();
        o.picTypAfter = 1;
        QTest::newRow("a frame after T-PICTYP") << o << false << all.mid(0, 2) << QStringList{moreFrames} << "0 / 0"
                                                << false;
        o = O();
        o.announcedFrames = 2;
        // Announcing 2 frames for 3 leaves the third unreached, which is an error and not a silent
        // stop.
        QTest::newRow("a frame after the count") << o << false << all.mid(0, 2) << QStringList{moreFrames} << "0 / 0"
                                                 << false;
        o = O();
        o.lastFileMarkAfter = 0;
        QTest::newRow("last mark after the first of three") << o << false << all.mid(0, 1)
                                                            << QStringList{moreFramesAfter(0)} << "0 / 0" << false;
        // The same early last-file mark, with each frame stored inside a zip.
        QTest::newRow("zipped, last mark after the first of three") << o << true << all.mid(0, 1)
                                                                    << QStringList{moreFramesAfter(0)} << "0 / 0"
                                                                    << false;
        o = O();
        o.tail = QByteArray(512, '\0');
        // Zero bytes after the last mark are tolerated.
        QTest::newRow("zeros after the last mark") << o << false << all << QStringList() << "1 / 0" << false;
        o = O();
        o.brokenTrailerAfter = 1;
        // The frame information breaks after the first frame is written, so one target exists and
        // the container fails.
        QTest::newRow("broken trailer") << o << false << all.mid(0, 1)
                                        << QStringList{"Fehlerhafte Frame-Informationen\nnach Frame 1"} << "0 / 0"
                                        << false;
        o = O();
        o.announcedFrames = 0;
        // A container announcing no frames produces no target and one error.
        QTest::newRow("no frame") << o << false << QStringList() << QStringList{"Die Datei enthält keine Frames."}
                                  << "0 / 0" << false;
        o = O();
        // Cuts the container's end so the last frame is incomplete; its expected counts are filled
        // in by containers.
        o.cutBytes = 14 + 10;
        QTest::newRow("last frame cut short") << o << false << all.mid(0, 2)
                                              << QStringList{"Frame 2 ist unvollständig: %1 von %2 Bytes vorhanden."}
                                              << "0 / 0" << false;
    }
    void containers()
    {
        QFETCH(DIXRayFactory::ContainerOptions, options);
        QFETCH(bool, zipped);
        QFETCH(QStringList, targets);
        QFETCH(QStringList, rows);
        QFETCH(bool, incomplete);
        // Three frames of different sizes, so a frame written under the wrong index would show up
        // as a byte mismatch.
        const QList<QByteArray> frames{DIXRayFactory::dicomBytes("F0"), DIXRayFactory::dicomBytes("F1", 9, 5),
                                       DIXRayFactory::dicomBytes("F2", 3, 3)};
        QList<QByteArray> stored = frames;
        // Zipped mode wraps each frame in its own zip under dir/image.dcm; the targets must still
        // equal the unzipped frames.
        if (zipped) {
            for (int i = 0; i < stored.size(); ++i)
                stored[i] = DIXRayFactory::zip({{QStringLiteral("dir/image.dcm"), frames.at(i)}});
        }
        const Export e = makeExport(QStringLiteral("container"),
                                    {{"CONT0001.MGD", DIXRayFactory::container(stored, options)}});
        ZDIXRayCard card;
        // Delete is on, so the final check tells a converted container, which is removed, from a
        // failed one, which is kept.
        point(card, e, false, true);
        const int logFrom = getLog()->count();
        card.startstop();
        QCOMPARE(filesBelow(e.target), targets);
        for (int i = 0; i < targets.size(); ++i)
            QCOMPARE(readFile(e.target + QLatin1Char('/') + targets.at(i)), frames.at(i));
        QStringList texts;
        for (const Row &r : rowsOf(card))
            texts << r.text;
        if (rows.size() == 1 && rows.first().contains(QLatin1String("%1")))
            rows[0] = rows.first().arg(stored.at(2).size() - 10).arg(stored.at(2).size());
        QCOMPARE(texts, rows);
        QTEST(card.progress->successEdit->text(), "counters");
        // A failed container adds one error however many rows it produced.
        QCOMPARE(card.progress->errorEdit->text(), QString::number(rows.isEmpty() ? 0 : 1));
        QCOMPARE(logSince(logFrom).contains(QStringLiteral("incomplete file (not all frames included)")), incomplete);
        // A container that failed stays; a converted one is deleted.
        QCOMPARE(QFileInfo::exists(e.path("CONT0001.MGD")), !rows.isEmpty());
    }

    // A "%" in the container's name stays in its targets' names.
    void percentInContainerName()
    {
        // The name C%1X.MGD would be changed if any step filled in %1 on the file name.
        const QList<QByteArray> frames{DIXRayFactory::dicomBytes("F0"), DIXRayFactory::dicomBytes("F1")};
        const Export e = makeExport(QStringLiteral("percent"), {{"C%1X.MGD", DIXRayFactory::container(frames)}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        QCOMPARE(rowsOf(card).size(), 0);
        QCOMPARE(filesBelow(e.target), (QStringList{"C%1X.MGD.0.dcm", "C%1X.MGD.1.dcm"}));
    }

    // With the move option on, a source that failed, even after some of
    // its frames were written, stays where it is; only the good one moves.
    void failedSourcesNeverMoved()
    {
        // The container writes frame 0 and then fails at its broken frame information.
        DIXRayFactory::ContainerOptions broken;
        broken.brokenTrailerAfter = 1;
        const QList<QByteArray> frames{DIXRayFactory::dicomBytes("F0"), DIXRayFactory::dicomBytes("F1", 9, 5)};
        const Export e = makeExport(QStringLiteral("nevermoved"),
                                    {{"CONT0001.MGD", DIXRayFactory::container(frames, broken)},
                                     {"IMG0001.RAW", DIXRayFactory::rawImage(6, 4, QByteArray())},
                                     {"IMG0002.RAW", raw()}});
        ZDIXRayCard card;
        point(card, e, true, false);
        card.startstop();
        // Two failed sources: the container and the first raw image.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        // A frame written before the container failed stays in the target.
        QCOMPARE(filesBelow(e.target), (QStringList{"CONT0001.MGD.0.dcm", "IMG0002.RAW.dcm"}));
        QCOMPARE(filesBelow(e.done), QStringList{"IMG0002.RAW"});
        QCOMPARE(filesBelow(e.source), (QStringList{"CONT0001.MGD", "IMG0001.RAW"}));
    }

    // Another container of the same name split into the same target: one
    // row per frame, one error.
    void containerTwice()
    {
        // Two frames, so the second run can show one row per clashing frame.
        const QList<QByteArray> frames{DIXRayFactory::dicomBytes("F0"), DIXRayFactory::dicomBytes("F1")};
        const Export e = makeExport(QStringLiteral("twice"), {{"CONT.MGD", DIXRayFactory::container(frames)}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        // Another container of that name.
        writeFile(e.path(QStringLiteral("CONT.MGD")),
                  DIXRayFactory::container({DIXRayFactory::dicomBytes("G0"), DIXRayFactory::dicomBytes("G1")}));
        // Answers the question asked because the target folder is no longer empty.
        KMMessageBox::addNextAnswer(QMessageBox::Yes);
        card.startstop();
        const QList<Row> rows = rowsOf(card);
        // One row per frame whose target already exists; the source is still counted as a single
        // error.
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows.at(0).text.startsWith(QLatin1String("Zieldatei schon vorhanden.\nFrame 0")));
        QVERIFY(rows.at(1).text.startsWith(QLatin1String("Zieldatei schon vorhanden.\nFrame 1")));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0 / 0"));
    }

    // gzip archives: unpacked into the run's folder, converted under the
    // archive's name; a broken one is an error and stays.
    void archives()
    {
        // The same raw image goes into several archives, two of them damaged.
        const QByteArray image = raw();
        const QByteArray container = DIXRayFactory::container({DIXRayFactory::dicomBytes("G")});
        const QByteArray gz = DIXRayFactory::gzip(image, "inner.raw");
        const Export e = makeExport(QStringLiteral("archives"),
                                    {{"IMG0001.GZ", gz},
                                     {"CONT.GZ", DIXRayFactory::gzip(container, "CONT0009.MGD")},
                                     {"BROKEN.GZ", gz.left(gz.size() / 2)},
                                     {"TRAILING.GZ", gz + "junk"}});
        ZDIXRayCard card;
        // Delete is on: converted archives are removed and broken ones stay, as the source listing
        // below shows.
        point(card, e, false, true);
        const int logFrom = getLog()->count();
        card.startstop();
        QCOMPARE(filesBelow(e.target), (QStringList{"CONT0009.MGD.0.dcm", "IMG0001.GZ.dcm"}));
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).file, e.path("BROKEN.GZ"));
        QCOMPARE(rows.at(0).text, QStringLiteral("Fehler beim Entpacken\nDas Archiv ist beschädigt (unerwartetes Dateiende)."));
        QCOMPARE(rows.at(1).file, e.path("TRAILING.GZ"));
        QCOMPARE(rows.at(1).text, QStringLiteral("Fehler beim Entpacken\nNach den gepackten Daten folgen weitere, "
                                                 "unbekannte Daten."));
        // Each broken archive adds one failure log line.
        QCOMPARE(failureLines(logFrom), (QStringList{"failed to unzip the file", "failed to unzip the file"}));
        QCOMPARE(filesBelow(e.source), (QStringList{"BROKEN.GZ", "TRAILING.GZ"}));
        // Nothing of the run is left in the shared Temp folder.
        QCOMPARE(filesBelow(tempFolder()), QStringList());

        // With "WinRAR-Fehler ignorieren" a warning alone does not fail.
        ZDIXRayCard lenient;
        const Export e2 = makeExport(QStringLiteral("archives2"), {{"TRAILING.GZ", gz + "junk"}});
        point(lenient, e2);
        lenient.ignoreWinRarCheck->setChecked(true);
        lenient.startstop();
        // The ignore option accepts the trailing bytes and the image is converted.
        QCOMPARE(filesBelow(e2.target), QStringList{"TRAILING.GZ.dcm"});
    }

    // An archive or a zipped frame that would unpack past the limit, whatever
    // its zip states, gives one error row with the reason, also with WinRAR
    // errors ignored; its source is neither deleted nor left half unpacked,
    // and the run goes on with the rest.
    void unpackedPastTheBound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("targets");
        // 3 << 20 is 3 MiB of zeros; it compresses small but unpacks past the 1 MiB bound set in
        // the test.
        const QByteArray zeros(3 << 20, '\0');
        const QString tooLarge = QStringLiteral("Das Archiv ergibt entpackt mehr als 1,0 MB; es wird nicht entpackt.");
        // IMG0001.GZ is a normal archive placed beside the oversized one, so its target shows the
        // run went on.
        QTest::newRow("gzip archive") << "BOMB.GZ" << DIXRayFactory::gzip(zeros, "BOMB.RAW") << tooLarge
                                      << QStringList{"IMG0001.GZ.dcm"};
        const QByteArray frame = DIXRayFactory::dicomBytes("F1");
        // The first frame's zip states the small frame's size but holds 3 MiB; the second frame is
        // a normal zip and is still written.
        QTest::newRow("zipped frame stating less than it holds")
            << "CONT.MGD"
            << DIXRayFactory::container({DIXRayFactory::zipDeflated("image.dcm", zeros, frame.size()),
                                         DIXRayFactory::zip({{"image.dcm", frame}})})
            << QStringLiteral("Frame 0: ") + tooLarge << QStringList{"CONT.MGD.1.dcm", "IMG0001.GZ.dcm"};
    }

    void unpackedPastTheBound()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, source);
        QFETCH(QString, reason);
        const Export e = makeExport(QStringLiteral("bomb"),
                                    {{name, source}, {"IMG0001.GZ", DIXRayFactory::gzip(raw(), "inner.raw")}});
        ZDIXRayCard card;
        point(card, e, false, true);
        // The ignore option is on to show that the size limit is not treated as an ignorable
        // archive warning.
        card.ignoreWinRarCheck->setChecked(true);
        // Sets the first unpack bound to 1 MiB for this run; the setting is static and is reset to
        // -1, -1 right after the run, before any check could return early and leave it in force
        // for later tests.
        ZDIXRaySource::setUnpackBounds(1 << 20, -1);
        card.startstop();
        ZDIXRaySource::setUnpackBounds(-1, -1);
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().file, e.path(name));
        QCOMPARE(rows.first().text, QStringLiteral("Fehler beim Entpacken\n") + reason);
        QTEST(filesBelow(e.target), "targets");
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        // The source is neither deleted nor changed despite the delete option.
        QCOMPARE(filesBelow(e.source), QStringList{name});
        QCOMPARE(readFile(e.path(name)), source);
        // Nothing half unpacked is left in Temp.
        QCOMPARE(filesBelow(tempFolder()), QStringList());
    }

    // Converted images and split frames are written beside their targets;
    // a target name may use every byte a file name may have, and a second
    // run finds what the first one made there and never writes over it.
    void longTargetNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("target");
        const QByteArray container = DIXRayFactory::container({DIXRayFactory::dicomBytes("L")});
        // Target names of 200, 250 and 255 bytes.
        for (int bytes : {200, 250, 255}) {
            // bytes - 4 characters plus ".dcm" makes a target of exactly `bytes` bytes.
            const QString raw = QString(bytes - 4, QLatin1Char('r'));
            // The loop's local variable `raw` hides the helper, so the helper is reached through
            // the global scope.
            QTest::addRow("raw image, target of %d bytes", bytes) << raw << ::raw() << raw + QStringLiteral(".dcm");
            // bytes - 6 characters plus ".0.dcm" for the first frame gives the same total.
            const QString cont = QString(bytes - 6, QLatin1Char('c'));
            QTest::addRow("frame, target of %d bytes", bytes) << cont << container << cont + QStringLiteral(".0.dcm");
        }
    }
    void longTargetNames()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, content);
        QFETCH(QString, target);
        const Export e = makeExport(QStringLiteral("longnames"), {{source, content}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        QCOMPARE(rowsOf(card).size(), 0);
        QCOMPARE(filesBelow(e.target), QStringList{target});
        const QByteArray first = readFile(e.target + QLatin1Char('/') + target);

        ZDIXRayCard again;
        point(again, e);
        // The second card finds the target folder not empty and asks; Yes lets it go on.
        KMMessageBox::addNextAnswer(QMessageBox::Yes); // the target is not empty
        again.startstop();
        // The image is there already: found, not written again.
        QCOMPARE(rowsOf(again).size(), 0);
        // Finding the existing target counts as a conversion and not as a skip or an error.
        QCOMPARE(again.progress->successEdit->text(), QStringLiteral("1 / 0"));
        QCOMPARE(filesBelow(e.target), QStringList{target});
        QCOMPARE(readFile(e.target + QLatin1Char('/') + target), first);
    }

    // JPEG files are skipped: counted after the slash, moved, never deleted.
    void jpegSkipped()
    {
        // A JPEG-named file beside a raw image; the move option is on.
        const Export e = makeExport(QStringLiteral("jpeg"), {{"a.jpg", QByteArray("\xff\xd8\xff\xe0 jpeg")},
                                                             {"IMG0001.RAW", raw()}});
        ZDIXRayCard card;
        point(card, e, true, false);
        card.startstop();
        // The JPEG is counted after the slash as skipped, yet it is still moved to done.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 / 1"));
        QCOMPARE(filesBelow(e.done), (QStringList{"IMG0001.RAW", "a.jpg"}));
        QCOMPARE(filesBelow(e.source), QStringList());

        const Export d = makeExport(QStringLiteral("jpegdelete"), {{"a.jpg", QByteArray("\xff\xd8\xff\xe0 jpeg")},
                                                                   {"IMG0001.RAW", raw()}});
        ZDIXRayCard deleting;
        point(deleting, d, false, true);
        // With delete on, the converted raw image is removed but the skipped JPEG stays.
        deleting.startstop();
        QCOMPARE(filesBelow(d.source), QStringList{"a.jpg"});
        QCOMPARE(filesBelow(d.target), QStringList{"IMG0001.RAW.dcm"});
    }

    // Two sources of one name: the second is not moved over the first.
    void moveCollision()
    {
        // Same file name in two subfolders, with different pixels through seeds 1 and 2; targets
        // are flat, so both map to IMG0001.RAW.dcm.
        const Export e = makeExport(QStringLiteral("collision"),
                                    {{"a/IMG0001.RAW", raw(validInfo(), 1)}, {"b/IMG0001.RAW", raw(validInfo(), 2)}});
        ZDIXRayCard card;
        point(card, e, true, false);
        const int logFrom = getLog()->count();
        card.startstop();
        // The second converts to the same target name: an error, not moved.
        QCOMPARE(filesBelow(e.done), QStringList{"IMG0001.RAW"});
        // The done copy holds the seed-1 bytes, so the first source was moved and the second did
        // not overwrite it.
        QCOMPARE(readFile(e.done + QStringLiteral("/IMG0001.RAW")), raw(validInfo(), 1));
        QCOMPARE(filesBelow(e.source), QStringList{"b/IMG0001.RAW"});
        // A move is logged as a copy followed by the removal of the original.
        QVERIFY(logSince(logFrom).contains(QStringLiteral("copy file successful (source: %1, target: %2)")
                                               .arg(e.path("a/IMG0001.RAW"), e.done + QStringLiteral("/IMG0001.RAW"))));
        QVERIFY(logSince(logFrom).contains(QStringLiteral("original file removed: ") + e.path("a/IMG0001.RAW")));
    }

    // Temp is shared: what another card keeps there survives a run, and the
    // run's own folder is gone afterwards.
    void ownWorkingFolder()
    {
        // Temp may not exist yet; it is created so another card's file can be placed there first.
        QDir().mkpath(tempFolder());
        const QString other = tempFolder() + QStringLiteral("/other-card.tmp");
        QVERIFY(writeFile(other, "in use"));
        const Export e = makeExport(QStringLiteral("ownfolder"), {{"IMG0001.GZ", DIXRayFactory::gzip(raw(), "x")}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        QCOMPARE(filesBelow(e.target), QStringList{"IMG0001.GZ.dcm"});
        QCOMPARE(filesBelow(tempFolder()), QStringList{"other-card.tmp"});
        // The run's own subfolder has been removed.
        QCOMPARE(QDir(tempFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
        // Cleaned up so later tests that expect Temp to be empty still pass.
        QFile::remove(other);
    }

    // A mind file that cannot be read is named in the protocol; the run goes on.
    void mindFileUnreadable()
    {
        // IMG0001 carries its date in the info block; IMG0002 has none and needs the mind record.
        const Export e = makeExport(QStringLiteral("mindunreadable"),
                                    {{"IMG0001.RAW", raw()}, {"IMG0002.RAW", raw(withKey(validInfo(), "StudyDate", {}))}});
        ZDIXRayCard card;
        point(card, e);
        // Owner write only, so the mind file exists but cannot be read.
        QVERIFY(QFile::setPermissions(e.mind, QFileDevice::WriteOwner));
        {
            QuorinTest::PermissionsEnforced enforced;
            // The test is skipped where the permission is not enforced, since the mind file would
            // then be readable.
            if (!enforced.active())
                QSKIP("file permissions cannot be enforced here");
            card.startstop();
        }
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 2);
        // The first row names the mind file itself.
        QCOMPARE(rows.at(0).file, e.mind);
        QVERIFY(rows.at(0).text.startsWith(QLatin1String("Die mind-Datei kann nicht gelesen werden.")));
        QCOMPARE(rows.at(1).text, QStringLiteral("Datei wurde nicht in mind-Datenbank gefunden."));
        // Two rows but one error: only IMG0002's failure is counted.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        // IMG0001 converts by its info-block date without the mind database.
        QCOMPARE(filesBelow(e.target), QStringList{"IMG0001.RAW.dcm"});
    }

    // A source that cannot be read is an error row, not silence.
    void unreadableSource()
    {
        const Export e = makeExport(QStringLiteral("unreadable"), {{"IMG0001.RAW", raw()}});
        // A link to a file that does not exist: it is listed as a source but cannot be read.
        QVERIFY(QFile::link(e.path("gone.RAW"), e.path("LINK.RAW")));
        ZDIXRayCard card;
        point(card, e, false, true);
        card.startstop();
        const QList<Row> rows = rowsOf(card);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().file, e.path("LINK.RAW"));
        QCOMPARE(rows.first().text, QStringLiteral("Fehler beim Entpacken\nDie Datei kann nicht gelesen werden."));
        // IMG0001.RAW still converts beside the unreadable link.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 / 0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
    }

    // A later run adds its rows below; the mind database is the last run's.
    void secondRun()
    {
        // BAD.RAW is not a raw image, and the mind file lists only X.RAW.
        const Export e = makeExport(QStringLiteral("second"), {{"BAD.RAW", QByteArray("no raw image")}},
                                    {{"X.RAW", "01.01.09", "10:00", "", ""}});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        // The same card is run twice on the same export.
        card.startstop();
        // Rows accumulate across runs, one per run, while the error field shows the last run's
        // count.
        QCOMPARE(rowsOf(card).size(), 2);
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QVERIFY(card.mindDatabase().contains(QStringLiteral("X.RAW")));
        // The lookup of BAD.RAW added a default record.
        QVERIFY(card.mindDatabase().contains(QStringLiteral("BAD.RAW")));
    }

    void emptyList()
    {
        // An export with no source files.
        const Export e = makeExport(QStringLiteral("empty"), {});
        ZDIXRayCard card;
        point(card, e);
        card.startstop();
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        // An empty run still shows the bar as full, at 1 of 1.
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
        // The counters stay blank when there was nothing to count.
        QVERIFY(card.progress->successEdit->text().isEmpty());
        QVERIFY(card.progress->errorEdit->text().isEmpty());
    }

    void stopAfterCurrentFile()
    {
        // Two sources; stopping during the first must keep it and skip the second.
        const Export e = makeExport(QStringLiteral("stop"), {{"A.RAW", raw()}, {"B.RAW", raw()}});
        ZDIXRayCard card;
        point(card, e);
        // Clicks the start button, which also stops a run, once a log line containing "processing
        // file:" appears; the test expects A to finish and B never to start.
        const ClickOnLogLine stop(card.progress->startButton, QStringLiteral("processing file:"));
        card.startstop();
        // A finished before the stop took effect; B produced nothing.
        QCOMPARE(filesBelow(e.target), QStringList{"A.RAW.dcm"});
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
    }
};

// Builds the test program's entry point for this class; the included moc file supplies the class's
// meta-object code.
QUORIN_TEST_MAIN(TestDIXRayCard)
#include "tst_dixraycard.moc"
