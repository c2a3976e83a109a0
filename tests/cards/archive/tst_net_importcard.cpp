// The import card end to end against a real archive (the Orthanc fixture),
// checked through the archive's REST API.
#include "QuorinTest.h"
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "TestStoreScp.h"

#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZImportCard.h"
#include "ZProgressWidget.h"

#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMReadAhead.h"
#include "KMSystem.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QTableWidget>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <utime.h>

namespace {
// Sets both the access and the modification time of path to t through POSIX utime. Precision is
// whole seconds, because toSecsSinceEpoch drops the milliseconds. The card judges the archive day
// and the changed-source rule by these times, so tests set them directly instead of waiting.
void setModified(const QString &path, const QDateTime &t)
{
    struct utimbuf b;
    // utimbuf takes time_t seconds, so both fields get the same value converted from the
    // QDateTime, which is read in its own time spec.
    b.actime = b.modtime = time_t(t.toSecsSinceEpoch());
    utime(path.toLocal8Bit().constData(), &b);
}

// Dates a file at noon on 1 June of the given year; for example setOld(p, 1999) gives 1999-06-01
// 12:00. That puts the file well before any archive day the tests set.
void setOld(const QString &path, int year)
{
    setModified(path, QDateTime(QDate(year, 6, 1), QTime(12, 0)));
}

// The log lines of each file of a run since entry from, by the file's path.
QHash<QString, QStringList> linesPerFile(int from)
{
    // Maps each processed file's path to the log lines written for it, in log order.
    QHash<QString, QStringList> out;
    // The card writes this exact prefix before the path of each file it starts; the rest of that
    // entry is taken as the path.
    const QString head = QStringLiteral("processing file: ");
    QString file;
    // A header line switches the current file, and every later line belongs to it until the next
    // header. Lines before the first header are dropped because file is still empty. For example,
    // entries ["x", "processing file: /d/a.dcm", "ok", "processing file: /d/b.dcm", "fail"] give
    // {"/d/a.dcm": ["ok"], "/d/b.dcm": ["fail"]}. A path processed twice collects both runs' lines
    // in one list.
    for (const QString &line : CardTest::logSince(from)) {
        if (line.startsWith(head))
            file = line.mid(head.size());
        else if (!file.isEmpty())
            out[file] << line;
    }
    // Multi-line entries stay one string, so callers match texts such as "failed to send image to
    // archive\n..." as a whole.
    return out;
}

// Builds an ID no other call of this process returns, and that differs between processes with
// different PIDs. For example, the first call unique("FULL") in process 4242 gives "FULL-4242-1".
// The archive keeps what it stored, so tests that count instances per patient ID or search by name
// need such IDs to see only their own images.
QString unique(const QString &stem)
{
    // One counter shared by every call, starting from 1, so two calls with the same stem still
    // differ.
    static int n = 0;
    return stem + QStringLiteral("-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n);
}
} // namespace

// How a source differs from what was read by the time it would be deleted.
enum SourceChange { RenamedOver, Grown, SameSize, SameSizeTimesSetBack, SameSizeWhileRead };

// QtTest runs the private slots below one after another, with init before each test and
// initTestCase once before all of them. The archive field is filled in initTestCase and is the
// default target both of the card and of the REST queries that check results.
class TestNetImportCard : public QObject
{
    Q_OBJECT
    QuorinTest::Archive archive;

    // Fills only the target and the source, and clears the exclude filter so every file in dir is
    // looked at whatever the field held. All other options keep whatever the new card shows, and
    // each test sets the ones it needs.
    void pointAt(ZImportCard &card, const QuorinTest::Archive &a, const QString &dir)
    {
        // AE title, host and port are what the card uses to reach the archive; the port is entered
        // as text.
        card.connectionWidget->aeTitleEdit->setText(a.aeTitle);
        card.connectionWidget->ipEdit->setText(a.host);
        card.connectionWidget->portEdit->setText(QString::number(a.dicomPort));
        card.importDef->sourceDirEdit->setText(dir);
        card.importDef->excludeFilterEdit->clear();
    }

    // The test receiver as the card's target.
    static QuorinTest::Archive receiver(const TestStoreScp &scp)
    {
        // Only the AE title and the DICOM port are taken from the receiver; every other field
        // keeps its default.
        QuorinTest::Archive a;
        a.aeTitle = scp.aeTitle();
        a.dicomPort = scp.port();
        return a;
    }

    // One file, dir/one.dcm, taken over with deleting on into the test
    // receiver answering as it is set.
    void runOneFileInto(ZImportCard &card, TestStoreScp &scp, const QString &dir, const QString &patientId)
    {
        // The receiver must be listening before the click, because the start checks talk to the
        // target before anything is sent.
        QVERIFY(scp.start());
        // image() gives the file the fixed content date and the given patient ID.
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/one.dcm"), image(patientId)).ok);
        // pointAt with receiver(scp) aims the card at the test receiver instead of the shared
        // archive.
        pointAt(card, receiver(scp), dir);
        card.deleteSourcesCheck->setChecked(true);
        // Answers are used in the order the card shows boxes. Here the one Yes confirms deleting
        // the sources, which the card asks about once deleting is on.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        // The tests read counters, files and receiver state right after this click, so the run has
        // finished by the time it returns.
        card.progress->startButton->click();
    }

    // Runs the card over the archives in dir, unpacking them, with the sources deleted after sending.
    void runUnpacking(ZImportCard &card, const QString &dir)
    {
        // Same target as every fixture test; unzipCheck makes the card unpack each archive into
        // its Temp folder before sending.
        pointAt(card, archive, dir);
        card.importDef->unzipCheck->setChecked(true);
        card.deleteSourcesCheck->setChecked(true);
        // The single Yes is the confirmation for deleting the sources; unpacking itself asks
        // nothing.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();
    }

    // Instances of the archive with this patient ID.
    QJsonArray instancesOf(const QuorinTest::Archive &a, const QString &patientId)
    {
        // A patient ID search; the REST reply lists every instance filed under exactly that ID.
        return instancesWith(QStringLiteral("PatientID"), patientId, a);
    }

    QJsonArray instancesWith(const QString &tag, const QString &value, const QuorinTest::Archive &a = {})
    {
        // Builds a /tools/find request at instance level. Expand makes each element a full
        // instance description, so the array's size is the number of matching instances. For tag
        // PatientID and value FULL-4242-1 the body is
        // {"Level":"Instance","Expand":true,"Query":{"PatientID":"FULL-4242-1"}}. The value is
        // inserted as it stands.
        const QByteArray body = QStringLiteral("{\"Level\":\"Instance\",\"Expand\":true,\"Query\":{\"%1\":\"%2\"}}")
                                    .arg(tag, value)
                                    .toUtf8();
        // A target that is not available, such as the default argument, falls back to the fixture
        // archive. Calls with only a tag and a value therefore query the fixture.
        const QuorinTest::Archive &to = a.available ? a : archive;
        // A reply that is not a JSON array gives an empty QJsonArray, so a failed query reads as
        // no instances.
        return QJsonDocument::fromJson(QuorinTest::restPost(to, QStringLiteral("/tools/find"), body)).array();
    }

    // Stores a file in the fixture archive by REST rather than DICOM, so it is already there
    // before the card runs.
    void upload(const QString &file)
    {
        bool ok = false;
        QuorinTest::restPostFile(archive, QStringLiteral("/instances"), file, &ok);
        // QVERIFY in a helper records the failure and leaves only the helper; the calling test
        // goes on after it.
        QVERIFY(ok);
    }

    // A content date in 2020 lies after the 2010-01-01 skip date used by the skip-old tests, so
    // these images are never skipped as old unless a test changes the date.
    DicomFactory::Options image(const QString &patientId)
    {
        DicomFactory::Options o;
        o.patientId = patientId;
        o.contentDateTime = QDateTime(QDate(2020, 3, 4), QTime(8, 0));
        return o;
    }

private slots:
    // A failure here stops QtTest from running any test of the class, which is wanted because all
    // of them need the fixture.
    void initTestCase()
    {
        // The library is started once for the process, before any card is built.
        QuorinTest::startLibrary();
        archive = QuorinTest::testArchive();
        // available tells whether the fixture answered; without it every archive check below would
        // be meaningless.
        QVERIFY2(archive.available, "the Orthanc fixture is not running");
    }

    // Runs before every test function, and before each data row.
    void init()
    {
        // Clears the record of shown boxes, so shown() and lastShown() see only the boxes of this
        // test.
        KMMessageBox::clearShown();
        // The card reads dicom.ini from the working directory. It is removed so a file written by
        // the routing setup or by routingWarning does not bring the routing warning into the next
        // test.
        QFile::remove(QStringLiteral("dicom.ini"));
    }

    // Makes one start check fail (the names of refusedStarts_data).
    void arm(ZImportCard &card, const QString &setup, const QString &dir)
    {
        // A path inside the fresh directory that is never created, so every existence check on it
        // fails.
        const QString missing = dir + QStringLiteral("/missing");
        // Each name turns on one option in a state that the card refuses or asks about when it
        // starts.
        if (setup == "mapping") {
            card.mappingCheck->setChecked(true);
            card.mappingFileEdit->setText(missing);
        } else if (setup == "closed") {
            // A port no server listens on, so the card's reachability check of the target fails.
            card.connectionWidget->portEdit->setText(QString::number(QuorinTest::closedPort()));
        } else if (setup == "archive") {
            card.archiveBox->setChecked(true);
            card.archiveDirEdit->setText(missing);
        } else if (setup == "replace") {
            // The button with id 2 of the mode group, with no ID entered. Row "replace only this,
            // empty" expects the confirmation to quote the empty ID.
            card.replaceIdCheck->setChecked(true);
            card.replaceIdModeGroup->button(2)->setChecked(true);
        } else if (setup == "mappingNo") {
            // The mapping file exists but is empty, so the existence check passes and the card
            // asks for confirmation instead, which the row answers with No.
            QFile f(dir + QStringLiteral("/map.txt"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Closing the empty file before its name is taken leaves it on disk for the card to
            // find.
            f.close();
            card.mappingCheck->setChecked(true);
            card.mappingFileEdit->setText(f.fileName());
        } else if (setup == "leading") {
            // Turned on with no text to cut, so the start is refused for lack of text.
            card.cutLeadingCheck->setChecked(true);
        } else if (setup == "trailing") {
            card.cutTrailingCheck->setChecked(true);
        } else if (setup == "append") {
            // Also left without text, so the card finds no physician ID to append.
            card.appendIdCheck->setChecked(true);
        } else if (setup == "study") {
            // New UID options need a confirmation, answered No by their rows.
            card.newStudyUidCheck->setChecked(true);
        } else if (setup == "series") {
            card.newSeriesUidCheck->setChecked(true);
        } else if (setup == "sop") {
            card.newSopUidCheck->setChecked(true);
        } else if (setup == "delete") {
            card.deleteSourcesCheck->setChecked(true);
        } else if (setup == "tagUnknown") {
            // A tag key that the row name says is not in the dictionary, so the skip rule cannot
            // resolve it.
            card.skipOldCheck->setChecked(true);
            card.skipOldTagEdit->setTag(DcmTagKey(0x0008, 0x9999));
        } else if (setup == "tagNotDA") {
            card.skipOldCheck->setChecked(true);
            // Patient Name is a known tag but not of VR DA, so it cannot hold the date the skip
            // rule compares.
            card.skipOldTagEdit->setTag(DCM_PatientName);
        } else if (setup == "failDir") {
            // Missing output folders for failed files and for thumbnails each make the start fail.
            card.exportFailuresCheck->setChecked(true);
            card.failureDirEdit->setText(missing);
        } else if (setup == "thumbDir") {
            card.thumbnailsCheck->setChecked(true);
            card.thumbnailDirEdit->setText(missing);
        } else if (setup == "routing") {
            // ExportConverters=1 in section sscscp is enough for the routing warning. The file
            // lies in the working directory and init removes it again.
            QFile ini(QStringLiteral("dicom.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[sscscp]\nExportConverters=1\n");
        } else {
            // The empty name, used by the last row's later failure, arms nothing. Any other
            // unknown name fails the test, so a typo in the data cannot silently skip a check.
            QVERIFY2(setup.isEmpty(), qPrintable(setup));
        }
    }

    // Each row fails its own check and a later one as well: the start stops
    // at the earlier, with its box alone.
    void refusedStarts_data()
    {
        // Columns: the check to fail, a later check that also fails, the queued answers, and the
        // title and a text part of the expected box. The last column says whether the target was
        // already stored in the configuration when the run stopped.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("laterFailure");
        QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("textPart");
        QTest::addColumn<bool>("targetHandedOver");
        using B = QList<QMessageBox::StandardButton>;
        // The first two rows stop before the card stores the target, so targetHandedOver is false.
        // From the archive folder check on, the target has answered and is stored.
        QTest::newRow("mapping file") << "mapping" << "closed" << B() << "Mapping-Datei" << "Mapping-Datei existiert nicht" << false;
        QTest::newRow("unreachable archive") << "closed" << "archive" << B() << "Quorin" << "nicht erreichbar" << false;
        QTest::newRow("archive folder") << "archive" << "replace" << B() << "Archivierungsverzeichnis" << "Archivierung existiert nicht" << true;
        // Rows with a No answer are confirmations. refusedStarts also checks that their box
        // defaults to No, so pressing Enter declines.
        QTest::newRow("replace only this, empty") << "replace" << "mappingNo" << B{QMessageBox::No} << "Patienten-ID ersetzen"
                                                  << "Das Ersetzen der Patienten-ID \"\" mit" << true;
        QTest::newRow("mapping confirmation") << "mappingNo" << "leading" << B{QMessageBox::No} << "Patienten-ID ersetzen"
                                              << "aus einer Mapping-Datei" << true;
        QTest::newRow("leading text") << "leading" << "append" << B() << "Text abschneiden" << "kein abzuschneidender Text" << true;
        QTest::newRow("trailing text") << "trailing" << "append" << B() << "Text abschneiden" << "kein abzuschneidender Text" << true;
        QTest::newRow("physician") << "append" << "study" << B() << "Arztkennung" << "keine anzufügende Arztkennung" << true;
        QTest::newRow("study uid") << "study" << "series" << B{QMessageBox::No} << "neue Study Instance UID erzeugen" << "Study Instance UID's" << true;
        QTest::newRow("series uid") << "series" << "sop" << B{QMessageBox::No} << "neue Series Instance UID erzeugen" << "Series Instance UID's" << true;
        QTest::newRow("sop uid") << "sop" << "delete" << B{QMessageBox::No} << "neue SOP Instance UID erzeugen" << "SOP Instance UID's" << true;
        QTest::newRow("delete sources") << "delete" << "tagUnknown" << B{QMessageBox::No} << "Löschen der Quellen" << "unwiderruflich" << true;
        QTest::newRow("tag not in dictionary") << "tagUnknown" << "failDir" << B{QMessageBox::No} << "Überspringen alter Dateien" << "nicht gefunden" << true;
        QTest::newRow("tag not DA") << "tagNotDA" << "failDir" << B{QMessageBox::No} << "Überspringen alter Dateien" << "nicht vom Typ \"DA\"" << true;
        QTest::newRow("failure folder") << "failDir" << "thumbDir" << B() << "Exportverzeichnis" << "fehlerhafter Dateien existiert nicht" << true;
        QTest::newRow("thumbnail folder") << "thumbDir" << "routing" << B() << "Verzeichnis Vorschaubilder" << "Vorschaubilder existiert nicht" << true;
        QTest::newRow("routing") << "routing" << "" << B{QMessageBox::No} << "Routing" << "ExportConverter" << true;
    }

    void refusedStarts()
    {
        // Each row arms two failures, and exactly one box must appear, with the earlier check's
        // title. That shows the card stops at the first refusal instead of running or showing the
        // later box.
        QFETCH(QString, setup);
        QFETCH(QString, laterFailure);
        QFETCH(QList<QMessageBox::StandardButton>, answers);
        QFETCH(QString, title);
        QFETCH(QString, textPart);
        QFETCH(bool, targetHandedOver);

        // A new empty source folder per row, so nothing is there to import even if the start went
        // through.
        const QString dir = QuorinTest::freshDir(QStringLiteral("refused"));
        // Without stored connections, the count after the click shows directly whether this run
        // stored the target.
        getConfigGroup<KMCfgGroupDicom>()->connections.clear();
        {
            // The braces end the QSettings object before the card reads the same settings.
            // Removing the Import group makes the later check for Import/ImportDir show only what
            // this click stored.
            QSettings s(softwareManufacturer(), softwareName());
            s.remove(QStringLiteral("Import"));
        }
        ZImportCard card;
        pointAt(card, archive, dir);
        // The first failing check is armed first and the later one second. Since each option acts
        // alone, the order of these calls does not set the order of the checks; the card does.
        arm(card, setup, dir);
        arm(card, laterFailure, dir);
        KMMessageBox::setNextAnswers(answers);
        card.progress->startButton->click();

        const auto shown = KMMessageBox::shown();
        // One box only: a second one would mean the card went on to the later failure.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, title);
        QVERIFY2(shown.first().text.contains(textPart), qPrintable(shown.first().text));
        // Only confirmation rows queue answers, and all of them expect No as the default button.
        if (!answers.isEmpty())
            QCOMPARE(shown.first().defaultButton, QMessageBox::No);
        // Nothing of the run has started.
        QVERIFY(!card.isRunning());
        // The import and option boxes are enabled and the start button still reads Start, so the
        // card never switched into its running state.
        QVERIFY(card.importBox->isEnabled() && card.otherBox->isEnabled());
        QCOMPARE(card.progress->startButton->toolTip(), QStringLiteral("Start"));
        QSettings s(softwareManufacturer(), softwareName());
        // A refused start stores none of the run's settings.
        QVERIFY(!s.contains(QStringLiteral("Import/ImportDir")));
        // A target that answered stays the configured one.
        KMCfgGroupDicom *dicom = getConfigGroup<KMCfgGroupDicom>();
        // When stored, the one connection carries the fixture's DICOM port, which pointAt entered
        // as text.
        QCOMPARE(dicom->connections.size(), targetHandedOver ? 1 : 0);
        if (targetHandedOver)
            QCOMPARE(dicom->connections.first()->port, QString::number(archive.dicomPort));
    }

    // "dicom.ini" as a Conquest server writes it: Windows paths ending in a
    // backslash, keys in any case, CR LF. The warning must not be missed.
    void routingWarning_data()
    {
        // A null QByteArray means no file is written; an empty but non-null array would write an
        // empty file.
        QTest::addColumn<QByteArray>("ini"); // null: no file
        QTest::addColumn<bool>("warns");
        QTest::newRow("no dicom.ini") << QByteArray() << false;
        // Zero, a negative value and a non-number give no warning; any positive count does. A
        // remark after ';' on the same line does not stop the value from being read.
        QTest::newRow("no converters") << QByteArray("[sscscp]\nExportConverters = 0\n") << false;
        QTest::newRow("one converter") << QByteArray("[sscscp]\nExportConverters = 1\n") << true;
        QTest::newRow("two converters") << QByteArray("[sscscp]\nExportConverters = 2\n") << true;
        QTest::newRow("after a path ending in a backslash")
            << QByteArray("[sscscp]\nMAGDevice0 = C:\\dicomserver\\data\\\nExportConverters = 2\n") << true;
        QTest::newRow("between backslash-ended values")
            << QByteArray("[sscscp]\nMAGDevice0 = C:\\data\\\nExportConverters = 1\nMAGDevice1 = D:\\\n") << true;
        // Section and key are matched without regard to case, and CR LF line ends still work.
        QTest::newRow("upper-case section, lower-case key") << QByteArray("[SSCSCP]\nexportconverters=2\n") << true;
        QTest::newRow("upper-case key") << QByteArray("[sscscp]\nEXPORTCONVERTERS = 1\n") << true;
        QTest::newRow("Windows line ends") << QByteArray("[sscscp]\r\nMyACRNema = CONQUEST\r\nExportConverters = 1\r\n") << true;
        // Lines starting with ';' or '#' are comments, and a key outside section sscscp does not
        // count.
        QTest::newRow("commented out") << QByteArray("[sscscp]\n; ExportConverters = 2\n# ExportConverters = 3\n") << false;
        QTest::newRow("comment lines around") << QByteArray("; routing\n[sscscp]\n# on\nExportConverters = 1\n;off\n") << true;
        QTest::newRow("not a number") << QByteArray("[sscscp]\nExportConverters = zwei\n") << false;
        QTest::newRow("number with a remark") << QByteArray("[sscscp]\nExportConverters = 1 ; to the viewer\n") << true;
        QTest::newRow("negative") << QByteArray("[sscscp]\nExportConverters = -1\n") << false;
        QTest::newRow("in another section") << QByteArray("[other]\nExportConverters = 2\n[sscscp]\nTCPPort = 5678\n") << false;
    }
    void routingWarning()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, warns);
        // The file is closed when f leaves its scope at the closing brace, before the card reads
        // it.
        if (!ini.isNull()) {
            QFile f(QStringLiteral("dicom.ini"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(ini);
        }
        // Each row builds its own card over an empty fresh folder, so without the warning the run
        // has nothing to send and ends at once.
        ZImportCard card;
        pointAt(card, archive, QuorinTest::freshDir(QStringLiteral("routing")));
        // No declines the routing warning; in rows without the warning this answer is never used.
        KMMessageBox::setNextAnswers({QMessageBox::No});
        card.progress->startButton->click();

        // A declined warning stops the start, so no step text was ever set.
        if (warns) {
            QCOMPARE(KMMessageBox::shown().size(), 1);
            QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Routing"));
            QVERIFY(card.progress->currentStepEdit->text().isEmpty());
        } else {
            // Without the warning no box appears at all, because the empty source needs no other
            // confirmation here.
            QVERIFY(KMMessageBox::shown().isEmpty());
            QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Importvorgang beendet"));
        }
    }

    void fullRun()
    {
        // Eight files, one per outcome. a/new1 and a/new2 are sent. old/old.dcm is archived by its
        // 1999 modification time. existing.dcm is already in the archive. keep/dated has a content
        // date before 2010. keep/noid has no patient ID, keep/junk is no DICOM, and keep/pres is a
        // presentation state.
        const QString dir = QuorinTest::freshDir(QStringLiteral("full"));
        const QString archiveDir = QuorinTest::freshDir(QStringLiteral("full-archived"));
        const QString thumbs = QuorinTest::freshDir(QStringLiteral("full-thumbs"));
        // The card cuts the leading 000 from new2's ID, so new1, new2 and the uploaded copy all
        // end up under pid.
        const QString pid = unique(QStringLiteral("FULL"));
        QDir().mkpath(dir + QStringLiteral("/a"));
        QDir().mkpath(dir + QStringLiteral("/old"));
        QDir().mkpath(dir + QStringLiteral("/keep"));
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/a/new1.dcm"), image(pid)).ok);
        QVERIFY(DicomFactory::writeRgb(dir + QStringLiteral("/a/new2.dcm"), image(QStringLiteral("000") + pid)).ok);
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/old/old.dcm"), image(pid)).ok);
        // 1999 lies before the archive day the card shows by default in the archive box, so the
        // file is copied to the archive folder instead of being sent.
        setOld(dir + QStringLiteral("/old/old.dcm"), 1999);
        const QString inArchive = QuorinTest::workDir() + QStringLiteral("/existing.dcm");
        QVERIFY(DicomFactory::writeMonochrome(inArchive, image(pid)).ok);
        // The upload happens before the copy into the source, so the skip-existing rule finds the
        // same instance in the archive.
        upload(inArchive);
        QVERIFY(QFile::copy(inArchive, dir + QStringLiteral("/existing.dcm")));
        DicomFactory::Options dated = image(pid);
        // 2001 lies before the 2010-01-01 skip date, so this file is skipped as old and stays.
        dated.contentDateTime = QDateTime(QDate(2001, 1, 1), QTime(1, 0));
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/keep/dated.dcm"), dated).ok);
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/keep/noid.dcm"), image(QString())).ok);
        QVERIFY(DicomFactory::writeNonDicom(dir + QStringLiteral("/keep/junk.dcm")));
        QVERIFY(DicomFactory::writePresentationState(dir + QStringLiteral("/keep/pres.dcm"), image(pid)).ok);

        ZImportCard card;
        pointAt(card, archive, dir);
        card.archiveBox->setChecked(true);
        card.archiveDirEdit->setText(archiveDir);
        card.cutLeadingCheck->setChecked(true);
        card.cutLeadingEdit->setText(QStringLiteral("000"));
        card.deleteSourcesCheck->setChecked(true);
        card.deleteEmptyDirsCheck->setChecked(true);
        card.skipExistingCheck->setChecked(true);
        card.skipOldCheck->setChecked(true);
        card.skipOldDateEdit->setDate(QDate(2010, 1, 1));
        card.thumbnailsCheck->setChecked(true);
        card.thumbnailDirEdit->setText(thumbs);
        // The only box of this run, shown.size() is 1: cutting a given text needs no confirmation,
        // deleting does.
        KMMessageBox::setNextAnswers({QMessageBox::Yes}); // delete the sources
        card.progress->startButton->click();

        QCOMPARE(KMMessageBox::shown().size(), 1);
        QVERIFY(!card.isRunning());
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Importvorgang beendet"));
        // The counters add up to the files: 2 sent + 1 archived + 3 skipped + 2 errors = 8. The
        // skipped ones are existing.dcm, keep/dated.dcm and keep/pres.dcm.
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("8"));
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->archivedEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->skippedEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.errorTable->rowCount(), 2);
        // The order of the error rows is not fixed, so both paths are sorted before the
        // comparison.
        QStringList failed{card.errorTable->item(0, 0)->text(), card.errorTable->item(1, 0)->text()};
        failed.sort();
        QCOMPARE(failed, (QStringList{dir + QStringLiteral("/keep/junk.dcm"), dir + QStringLiteral("/keep/noid.dcm")}));

        // In the archive: the new files, one with the leading "000" cut.
        // new1, new2 under its cut ID, and the one uploaded before
        QCOMPARE(instancesOf(archive, pid).size(), 3);
        // No instance keeps the uncut ID, so new2 was sent under the cut one.
        QCOMPARE(instancesOf(archive, QStringLiteral("000") + pid).size(), 0);
        // The archived copy lies directly in the archive folder, without the source's old/
        // subfolder.
        QVERIFY(QFile::exists(archiveDir + QStringLiteral("/old.dcm")));
        // Deleted: only what was sent, archived or found in the archive.
        for (const char *gone : {"a", "old", "existing.dcm"})
            QVERIFY2(!QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(gone)), gone);
        // Skipped and failed files stay, even with deleting on: only sent, archived or already
        // held sources go.
        for (const char *kept : {"keep/dated.dcm", "keep/noid.dcm", "keep/junk.dcm", "keep/pres.dcm"})
            QVERIFY2(QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(kept)), kept);
        // Thumbnails: the two sent files and the one without patient ID.
        QCOMPARE(QDir(thumbs).entryList(QDir::Files).size(), 3);
        // The settings of the run were stored, and the thumbnail folder configured.
        ZImportCard again;
        // A new card restores the last run's stored settings, including the cleared exclude
        // filter.
        QCOMPARE(again.importDef->sourceDirEdit->text(), dir);
        QCOMPARE(again.connectionWidget->portEdit->text(), QString::number(archive.dicomPort));
        QCOMPARE(again.importDef->excludeFilterEdit->text(), QString());
        // Running with thumbnails also sets the thumbnail path of the cache configuration group to
        // this folder.
        QCOMPARE(getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path, thumbs);
    }

    // The source goes only when the archive answered with success: a
    // warning says it changed or dropped parts of the image.
    void deletionNeedsStoreSuccess_data()
    {
        // status is the 16-bit DIMSE status the test receiver sends back for the C-STORE. The two
        // B0xx rows are warning statuses, after which the source must stay.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("success") << 0x0000 << true;
        QTest::newRow("coercion of data elements") << 0xB000 << false;
        QTest::newRow("elements discarded") << 0xB006 << false;
    }

    void deletionNeedsStoreSuccess()
    {
        QFETCH(int, status);
        QFETCH(bool, deleted);
        TestStoreScp::Settings s;
        // The receiver takes the status as Uint16; the int data values fit, for example 0xB006 is
        // 45062.
        s.status = Uint16(status);
        TestStoreScp scp(s);
        const QString dir = QuorinTest::freshDir(QStringLiteral("warned"));
        ZImportCard card;
        // unique keeps the patient ID apart between the rows.
        runOneFileInto(card, scp, dir, unique(QStringLiteral("W")));

        // The image reached the receiver, and the card counts it as sent in every row; only the
        // deletion depends on the status.
        QCOMPARE(scp.received().size(), 1);
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        QCOMPARE(QFileInfo::exists(dir + QStringLiteral("/one.dcm")), !deleted);
        const KMLog *log = getLog();
        // The last log entry is the run's finish line, so the one before it is the decision on the
        // file's source. Both warning statuses start with 0xb0, so one prefix covers both rows.
        const QString last = log->entry(log->count() - 2).text; // before the finish line
        if (deleted)
            QCOMPARE(last, QStringLiteral("original file removed"));
        else
            QVERIFY2(last.startsWith(QStringLiteral("original file kept - archive stored the image with status 0xb0")),
                     qPrintable(last));
    }

    // A forged answer must not let a source go: the store answered about
    // another image, or the archive does not hold the image as sent.
    void forgedAnswersKeepTheSource_data()
    {
        // forge picks how the receiver misreports. rowPart is a text the error row must contain;
        // an empty one means a clean run where the source is deleted.
        QTest::addColumn<QString>("forge");
        QTest::addColumn<QString>("rowPart"); // empty: no error row, the source goes
        QTest::newRow("answers and holds as sent") << "" << "";
        QTest::newRow("store answer names another instance") << "instance" << "eines anderen Bildes";
        QTest::newRow("store answer names another class") << "class" << "einer anderen SOP-Klasse";
        QTest::newRow("held under another patient") << "patient"
                                                    << "does not hold it under patient id \"FORGED-1\"";
        QTest::newRow("takes no queries") << "noFind" << "could not be asked";
    }

    void forgedAnswersKeepTheSource()
    {
        QFETCH(QString, forge);
        QFETCH(QString, rowPart);
        TestStoreScp::Settings s;
        // Each setting changes one thing. The store answer names another instance UID or another
        // SOP class, the find reports another patient ID, or the receiver answers no find at all.
        if (forge == "instance")
            s.answerSopInstanceUid = QStringLiteral("1.2.3.4.5.6.7");
        else if (forge == "class")
            s.answerSopClassUid = QStringLiteral(UID_SecondaryCaptureImageStorage);
        else if (forge == "patient")
            s.findPatientId = QStringLiteral("SOMEONE-ELSE");
        else if (forge == "noFind")
            s.answerFind = false;
        // The receiver is built with the forged settings and started inside runOneFileInto.
        TestStoreScp scp(s);
        const QString dir = QuorinTest::freshDir(QStringLiteral("forged"));
        ZImportCard card;
        runOneFileInto(card, scp, dir, QStringLiteral("FORGED-1"));

        QCOMPARE(scp.received().size(), 1);
        // The C-ECHO, then one association for sending and confirming.
        QCOMPARE(scp.associationCount(), 2);
        // The source stays exactly in the rows that expect an error row.
        QCOMPARE(QFileInfo::exists(dir + QStringLiteral("/one.dcm")), !rowPart.isEmpty());
        // A forged answer is not counted as sent: the file counts as an error instead.
        QCOMPARE(card.progress->sentEdit->text().toInt(), rowPart.isEmpty() ? 1 : 0);
        QCOMPARE(card.errorTable->rowCount(), rowPart.isEmpty() ? 0 : 1);
        if (!rowPart.isEmpty())
            QVERIFY2(card.errorTable->item(0, 1)->text().contains(rowPart),
                     qPrintable(card.errorTable->item(0, 1)->text()));
    }

    // A patient ID padded with a NUL, as devices write it: the archive files
    // the image without it, so the confirmation, the skip rule and the
    // mapping must read the ID so too, or the source can never go.
    void nulPaddedPatientId_data()
    {
        // rule selects what must read the ID without the NUL: the plain confirmation, the
        // skip-existing rule, or a mapping file, whose new ID may itself end in a NUL.
        QTest::addColumn<QString>("rule"); // "", "skip" (already in the archive), "mapping"
        QTest::newRow("sent and confirmed") << "";
        QTest::newRow("already in the archive") << "skip";
        QTest::newRow("mapped") << "mapping";
        // The new ID in the mapping file padded too: sent and asked for without it.
        QTest::newRow("mapped to a padded id") << "padded mapping";
    }

    void nulPaddedPatientId()
    {
        QFETCH(QString, rule);
        const QString dir = QuorinTest::freshDir(QStringLiteral("nulpadded"));
        QString pid = unique(QStringLiteral("NUL"));
        // The card checks an ID of odd length, so that one NUL brings it to an even length. For
        // example, "NUL-4242-3" has 10 characters, becomes "NUL-4242-3x" with 11, and 12 bytes
        // with the NUL.
        if (pid.size() % 2 == 0)
            pid += QLatin1Char('x'); // odd: one NUL makes it even, as in the files from the field
        DicomFactory::Options o = image(pid);
        // The factory pads the listed tags with a NUL instead of the usual space.
        o.nulPadded = {DCM_PatientID};
        const DicomFactory::Written file = DicomFactory::writeMonochrome(dir + QStringLiteral("/f.dcm"), o);
        QVERIFY(file.ok);
        // Reads the raw bytes to make sure the padding really is in the file, so the rows test
        // what they claim.
        QVERIFY(QuorinTest::readFile(file.path).contains(pid.toLatin1() + '\0'));

        ZImportCard card;
        pointAt(card, archive, dir);
        QString heldUnder = pid;
        // The deletion confirmation always comes; a mapping adds its own confirmation before it.
        QList<QMessageBox::StandardButton> answers{QMessageBox::Yes}; // delete the sources
        if (rule == "skip") {
            // For the skip row the same file is uploaded first, so the archive already holds it
            // under the ID without the NUL.
            upload(file.path);
            card.skipExistingCheck->setChecked(true);
        } else if (rule.endsWith(QLatin1String("mapping"))) {
            // Mapped rows expect the image under pid-NEU, so heldUnder changes with them.
            heldUnder = pid + QStringLiteral("-NEU");
            const QString map = QuorinTest::workDir() + QStringLiteral("/nulpadded-map.txt");
            // QChar(0) adds one NUL after the new ID in the mapping line; the row "mapped" writes
            // none.
            const QString padding = rule == "padded mapping" ? QString(QChar(0)) : QString();
            QVERIFY(QuorinTest::writeFile(
                map, (pid + QLatin1Char(';') + heldUnder + padding + QLatin1Char('\n')).toLatin1()));
            card.mappingCheck->setChecked(true);
            card.mappingFileEdit->setText(map);
            // prepend puts the mapping's Yes first, since the card asks about the mapping before
            // the deletion.
            answers.prepend(QMessageBox::Yes); // the mapping
        }
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::setNextAnswers(answers);
        card.progress->startButton->click();

        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        // Exactly one of sent and skipped is 1, depending on whether the archive already held the
        // file.
        QCOMPARE(card.progress->sentEdit->text().toInt(), int(rule != "skip"));
        QCOMPARE(card.progress->skippedEdit->text().toInt(), int(rule == "skip"));
        // The source is gone in every row, which shows that the check after the store matched the
        // ID as the archive filed it.
        QVERIFY(!QFileInfo::exists(file.path));
        QCOMPARE(instancesOf(archive, heldUnder).size(), 1);
    }

    // A SOP Class UID stored with VR UN is read with the dictionary's VR:
    // the refusal names the class, not the hex of its first byte.
    void refusedClassStoredAsUnknownVr()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("unclass"));
        // A class UID the archive refuses. The row only checks that this exact text appears in the
        // message.
        const QString refused = QStringLiteral("1.2.826.0.1.3680043.9.9999.1");
        DicomFactory::Options o = image(unique(QStringLiteral("UNCLASS")));
        o.sopClassUid = refused;
        // unknownVr writes the listed tags with VR UN. The card must still read the UID as text
        // through the dictionary's VR.
        o.unknownVr = {DCM_SOPClassUID};
        const DicomFactory::Written file = DicomFactory::writeMonochrome(dir + QStringLiteral("/f.dcm"), o);
        QVERIFY(file.ok);

        ZImportCard card;
        pointAt(card, archive, dir);
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();

        // The refused file counts as an error and stays, even with deleting on.
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QVERIFY(QFileInfo::exists(file.path));
        const QString row = card.errorTable->item(0, 1)->text();
        QVERIFY2(row.contains(QStringLiteral("nimmt Bilder der SOP-Klasse %1 nicht an").arg(refused)), qPrintable(row));
    }

    // The sources of a series go once the archive confirms its images, in
    // one query per series; an archive that does not match lists of UIDs is
    // asked about each image alone.
    void confirmationsPerSeries_data()
    {
        // listsMatched tells the receiver whether a C-FIND with a list of SOP Instance UIDs
        // matches. queries is the expected number of finds.
        QTest::addColumn<bool>("listsMatched");
        QTest::addColumn<int>("queries");
        QTest::newRow("lists matched") << true << 2;
        // Both rows start with one list query per series, 2 in all. Without list matching, each of
        // the 5 + 2 images is then asked about alone: 2 + 5 + 2 = 9.
        QTest::newRow("lists not matched") << false << 2 + 5 + 2;
    }

    void confirmationsPerSeries()
    {
        QFETCH(bool, listsMatched);
        QFETCH(int, queries);
        TestStoreScp::Settings s;
        s.findMatchesLists = listsMatched;
        TestStoreScp scp(s);
        QVERIFY(scp.start());
        const QString dir = QuorinTest::freshDir(QStringLiteral("series"));
        DicomFactory::Options o = image(QStringLiteral("SERIES-1"));
        o.studyUid = QStringLiteral("1.2.826.0.1.3680043.2.1143.77.1");
        // Series a gets 5 images and b gets 2. Each series UID is the study UID plus the character
        // code of its letter, so 'a' gives ...77.1.97 and 'b' gives ...77.1.98.
        for (const auto &[series, count] : {std::pair<const char *, int>{"a", 5}, {"b", 2}}) {
            o.seriesUid = o.studyUid + QLatin1Char('.') + QString::number(int(series[0]));
            for (int i = 0; i < count; ++i)
                QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/%1%2.dcm").arg(series).arg(i), o).ok);
        }
        ZImportCard card;
        pointAt(card, receiver(scp), dir);
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();

        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("7"));
        QCOMPARE(card.errorTable->rowCount(), 0);
        // With every image confirmed, all seven sources are deleted.
        QVERIFY(QDir(dir).entryList(QDir::Files).isEmpty());
        QCOMPARE(scp.findCount(), queries);
        // Sending and all the confirming finds share one association after the echo.
        QCOMPARE(scp.associationCount(), 2); // the C-ECHO, then one for sending and confirming
    }

    // With an ID rule, an image counts as in the archive only under the ID
    // the file carries now; held under another ID it is an error, not sent.
    void skipExistingUnderTheCurrentId_data()
    {
        // heldUnder is which ID the archive already files this very instance under. outcome is the
        // counter that must be 1 after the run.
        QTest::addColumn<QString>("heldUnder"); // "new", "old" or "" (not held)
        QTest::addColumn<QString>("outcome");   // skipped, error, sent
        QTest::newRow("held under the new id") << "new" << "skipped";
        QTest::newRow("held only under the old id") << "old" << "error";
        QTest::newRow("not held") << "" << "sent";
    }

    void skipExistingUnderTheCurrentId()
    {
        QFETCH(QString, heldUnder);
        QFETCH(QString, outcome);
        const QString dir = QuorinTest::freshDir(QStringLiteral("held"));
        const QString pid = unique(QStringLiteral("HELD"));
        // The file carries 000 followed by pid; the cut-leading rule below makes pid its current
        // ID.
        const QString oldId = QStringLiteral("000") + pid;
        // The new patient is known to the archive through another image.
        const QString other = QuorinTest::workDir() + QStringLiteral("/other.dcm");
        // The work file is removed first so the factory writes a new one, with new UIDs, for this
        // row.
        QFile::remove(other);
        QVERIFY(DicomFactory::writeMonochrome(other, image(pid)).ok);
        upload(other);
        const DicomFactory::Written file = DicomFactory::writeMonochrome(dir + QStringLiteral("/f.dcm"), image(oldId));
        QVERIFY(file.ok);
        if (!heldUnder.isEmpty()) {
            // A copy with the same study, series and SOP Instance UIDs as the source, filed under
            // the new or the old ID. To the archive it is this very image.
            DicomFactory::Options copy = image(heldUnder == QLatin1String("new") ? pid : oldId);
            copy.studyUid = file.studyUid;
            copy.seriesUid = file.seriesUid;
            copy.sopInstanceUid = file.sopInstanceUid;
            const QString held = QuorinTest::workDir() + QStringLiteral("/held.dcm");
            QFile::remove(held);
            QVERIFY(DicomFactory::writeMonochrome(held, copy).ok);
            upload(held);
        }

        ZImportCard card;
        pointAt(card, archive, dir);
        card.cutLeadingCheck->setChecked(true);
        card.cutLeadingEdit->setText(QStringLiteral("000"));
        card.skipExistingCheck->setChecked(true);
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();

        // Exactly one of the three counters is 1 in each row.
        QCOMPARE(card.progress->skippedEdit->text().toInt(), int(outcome == "skipped"));
        QCOMPARE(card.progress->sentEdit->text().toInt(), int(outcome == "sent"));
        QCOMPARE(card.progress->errorEdit->text().toInt(), int(outcome == "error"));
        // Skipped and sent sources are deleted; only the error keeps its file.
        QCOMPARE(QFileInfo::exists(file.path), outcome == "error");
        if (outcome == "error") {
            const QString row = card.errorTable->item(0, 1)->text();
            // The error row quotes both IDs: the one the archive holds the image under, and the
            // one the file carries now.
            QVERIFY2(row.contains('"' + oldId + '"') && row.contains('"' + pid + '"'), qPrintable(row));
        }
        // Under the new ID the archive holds the other image, and this one unless it was refused.
        QCOMPARE(instancesOf(archive, pid).size(), outcome == "error" ? 1 : 2);
    }

    // Archives keep the first image of a SOP Instance UID and answer success
    // to a second one: a second file of other content under it is an error.
    // Without deleting, the first file is read again only for the comparison.
    void sameUidFromTwoFilesInOneRun_data()
    {
        QTest::addColumn<bool>("deleting");
        QTest::newRow("deleting") << true;
        QTest::newRow("keeping") << false;
    }

    void sameUidFromTwoFilesInOneRun()
    {
        QFETCH(bool, deleting);
        const QString dir = QuorinTest::freshDir(QStringLiteral("twice"));
        const QString pid = unique(QStringLiteral("TWICE"));
        // a.dcm and b.dcm share all UIDs but differ in pixels. c.dcm is a byte copy of a.dcm.
        const DicomFactory::Written first = DicomFactory::writeMonochrome(dir + QStringLiteral("/a.dcm"), image(pid));
        QVERIFY(first.ok);
        DicomFactory::Options other = image(pid);
        other.studyUid = first.studyUid;
        other.seriesUid = first.seriesUid;
        other.sopInstanceUid = first.sopInstanceUid;
        // 32 rows instead of the factory's default make the pixel data differ while the UIDs stay
        // the same.
        other.rows = 32; // other pixels, as a one-frame variant of an image
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/b.dcm"), other).ok);
        QVERIFY(QFile::copy(first.path, dir + QStringLiteral("/c.dcm"))); // the same file twice is no clash

        ZImportCard card;
        pointAt(card, archive, dir);
        // Without deleting, the card has no reason to keep a.dcm, so it reads that file again to
        // compare it with b.dcm.
        card.deleteSourcesCheck->setChecked(deleting);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        card.progress->startButton->click();

        // a.dcm and c.dcm count as sent and b.dcm as the error, whose row names a.dcm, the file
        // that first went under the UID.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.errorTable->item(0, 0)->text(), dir + QStringLiteral("/b.dcm"));
        QVERIFY2(card.errorTable->item(0, 1)->text().contains(first.path),
                 qPrintable(card.errorTable->item(0, 1)->text()));
        // With deleting, a.dcm and c.dcm go and b.dcm stays; without it, all three stay.
        QCOMPARE(QDir(dir).entryList(QDir::Files),
                 deleting ? QStringList{"b.dcm"} : (QStringList{"a.dcm", "b.dcm", "c.dcm"}));
        const QJsonArray held = instancesOf(archive, pid);
        // The archive keeps a single instance for the UID.
        QCOMPARE(held.size(), 1);
    }

    // A file renamed over the source, or the source rewritten, after the
    // image was sent (or found in the archive) is not the file that went
    // there: it is kept, and counted as failed instead of taken over, so
    // the counters add up to the files. A rewrite that keeps the size shows
    // in the modification time, or when that is set back in the change time;
    // one while the file is read ahead is seen because its identity is taken
    // before the read.
    void changedSourceIsKept_data()
    {
        // change is a SourceChange value stored as int. inArchive makes all three files already
        // held, so they are skipped instead of sent.
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("inArchive"); // found there already, not sent
        QTest::newRow("sent, renamed over") << int(RenamedOver) << false;
        QTest::newRow("sent, rewritten in place") << int(Grown) << false;
        QTest::newRow("found in the archive, renamed over") << int(RenamedOver) << true;
        QTest::newRow("sent, rewritten in place with the same size") << int(SameSize) << false;
        QTest::newRow("sent, rewritten in place with the same size, times set back")
            << int(SameSizeTimesSetBack) << false;
        QTest::newRow("rewritten with the same size while read ahead") << int(SameSizeWhileRead) << false;
    }

    void changedSourceIsKept()
    {
        QFETCH(int, change);
        QFETCH(bool, inArchive);
        const QString dir = QuorinTest::freshDir(QStringLiteral("swapped"));
        const QString source = dir + QStringLiteral("/s.dcm");
        const QString newer = QuorinTest::workDir() + QStringLiteral("/newer.dcm");
        QFile::remove(newer);
        // a.dcm, b.dcm and s.dcm, each under its own patient ID. In name order s.dcm is the third,
        // which the log hook below counts on.
        for (const char *name : {"a.dcm", "b.dcm", "s.dcm"}) {
            const QString path = dir + QLatin1Char('/') + QLatin1String(name);
            QVERIFY(DicomFactory::writeMonochrome(path, image(unique(QStringLiteral("SWAP")))).ok);
            if (inArchive) {
                bool ok = false;
                QuorinTest::restPostFile(archive, QStringLiteral("/instances"), path, &ok);
                QVERIFY(ok);
            }
        }
        // A second image of other content, renamed over the source in the RenamedOver rows.
        QVERIFY(DicomFactory::writeMonochrome(newer, image(unique(QStringLiteral("SWAP")))).ok);
        const QByteArray newContent = CardTest::readFile(newer);
        const QByteArray before = CardTest::readFile(source);
        // Other pixels at the end of the file, the size unchanged, and a
        // modification time that differs whatever the clock's steps.
        QByteArray sameSize = before;
        // Overwrites the last 16 bytes with 0x7f, so the content changes and the size stays the
        // same.
        sameSize.replace(sameSize.size() - 16, 16, QByteArray(16, '\x7f'));
        // Takes the file's times before writing, then writes the whole content over the file in
        // place; ReadWrite does not truncate. If opening, writing or flushing fails, it returns
        // without touching the times.
        const auto rewriteSameSize = [&] {
            struct stat old;
            QVERIFY(::stat(QFile::encodeName(source).constData(), &old) == 0);
            QFile f(source);
            if (!f.open(QIODevice::ReadWrite) || f.write(sameSize) != sameSize.size() || !f.flush())
                return;
            // Closing first keeps the close from changing the times after they are set back.
            // utimensat restores atime and mtime to the nanosecond; the change time cannot be set
            // back, so only it shows the rewrite.
            if (change == SameSizeTimesSetBack) {
                // As touch -r does.
                f.close();
                const struct timespec times[2] = {old.st_atim, old.st_mtim};
                QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0) == 0);
            } else {
                // Moves the modification time 5 s ahead of now, so it differs from the time read
                // before.
                f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
            }
        };
        // The Grown rows append 16 zero bytes; the other rows replace this value below. expected
        // is what s.dcm must hold after the run, proving the card did not delete or rewrite the
        // changed file.
        QByteArray expected = before + QByteArray(16, '\0');
        if (change == RenamedOver)
            expected = newContent;
        else if (change == SameSize || change == SameSizeTimesSetBack || change == SameSizeWhileRead)
            expected = sameSize;

        ZImportCard card;
        pointAt(card, archive, dir);
        card.deleteSourcesCheck->setChecked(true);
        card.skipExistingCheck->setChecked(inArchive);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        // On the reader's thread, right before it reads s.dcm.
        if (change == SameSizeWhileRead)
            KMReadAhead::setBeforeReading([&](const QString &path) {
                if (path == source)
                    rewriteSameSize();
            });
        // The guard clears the hook when the test leaves, even through a failed QVERIFY, so later
        // tests read files without it.
        const auto noHook = qScopeGuard([] { KMReadAhead::setBeforeReading(nullptr); });
        // s.dcm is the third file.
        CardTest::OnLogLine swap(inArchive ? QStringLiteral("file skipped - already exists in archive")
                                 : QStringLiteral("send image to archive successful"),
                       3, [&] {
                           // Runs on the third matching log line: the send or skip of s.dcm, which
                           // comes after a.dcm and b.dcm and before the decision on its source.
                           // Each change is made there.
                           if (change == RenamedOver)
                               QVERIFY(::rename(QFile::encodeName(newer).constData(),
                                                QFile::encodeName(source).constData())
                                       == 0);
                           else if (change == Grown)
                               QVERIFY(CardTest::writeFile(source, before + QByteArray(16, '\0')));
                           else if (change == SameSize || change == SameSizeTimesSetBack)
                               rewriteSameSize();
                       });
        card.progress->startButton->click();

        // seen() counts matching lines. Three or more means the callback ran for s.dcm.
        QVERIFY(swap.seen() >= 3);
        // a.dcm and b.dcm were unchanged and deleted; only the changed s.dcm stays.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{"s.dcm"});
        QCOMPARE(CardTest::readFile(source), expected);
        // Sent or skipped plus errors give 2 + 1 = 3, the number of files, since the changed file
        // counts as failed instead of taken over.
        QCOMPARE(card.progress->sentEdit->text(), QString::number(inArchive ? 0 : 2));
        QCOMPARE(card.progress->skippedEdit->text(), QString::number(inArchive ? 2 : 0));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.errorTable->rowCount(), 1);
        QVERIFY(card.errorTable->item(0, 1)->text().contains(QStringLiteral("replaced or changed after it was read")));
        QVERIFY(CardTest::logSince(0).contains(
            QStringLiteral("original file kept - replaced or changed since it was read")));
    }

    // "--" for every file without name and birth date would merge patients.
    void noIdBuiltFromNothing()
    {
        // Two files without name or birth date, and one with a name, all with ID replacement on.
        const QString dir = QuorinTest::freshDir(QStringLiteral("nothing"));
        DicomFactory::Options empty = image(unique(QStringLiteral("EMPTY")));
        // With no name and no birth date there is nothing to build the new ID from.
        empty.patientName.clear();
        empty.birthDate = QDate();
        const DicomFactory::Written a = DicomFactory::writeMonochrome(dir + QStringLiteral("/a.dcm"), empty);
        const DicomFactory::Written b = DicomFactory::writeMonochrome(dir + QStringLiteral("/b.dcm"), empty);
        QVERIFY(a.ok && b.ok);
        DicomFactory::Options named = image(unique(QStringLiteral("NAMED")));
        // unique keeps this name apart between runs, so the ID built from it is new to the
        // archive.
        named.patientName = unique(QStringLiteral("Leer")) + QStringLiteral("^Nicht");
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/c.dcm"), named).ok);

        ZImportCard card;
        pointAt(card, archive, dir);
        card.replaceIdCheck->setChecked(true);
        card.deleteSourcesCheck->setChecked(true);
        // The first Yes confirms the ID replacement, the second one deleting, in the order the
        // card asks.
        KMMessageBox::setNextAnswers({QMessageBox::Yes, QMessageBox::Yes});
        card.progress->startButton->click();

        // Only the named file is sent; both empty ones fail with the same text.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        for (int row = 0; row < 2; ++row)
            QCOMPARE(card.errorTable->item(row, 1)->text(), QStringLiteral("no patient data to build an ID from"));
        // The two failed sources stay, and the named one is deleted.
        QCOMPARE(QDir(dir).entryList(QDir::Files), (QStringList{"a.dcm", "b.dcm"}));
        // Searching by SOP Instance UID shows the archive got neither image under any ID.
        for (const DicomFactory::Written &w : {a, b})
            QCOMPARE(instancesWith(QStringLiteral("SOPInstanceUID"), w.sopInstanceUid).size(), 0);
    }

    void stopDuringRun()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("stop"));
        // All five files carry one new patient ID, so the archive count shows how many went.
        const QString pid = unique(QStringLiteral("STOP"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/f%1.dcm").arg(i), image(pid)).ok);
        ZImportCard card;
        pointAt(card, archive, dir);
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        // On the second "processing file:" line, startstop is called as the stop button would be.
        // The file in work is finished, so two are sent.
        CardTest::OnLogLine stopAtSecond(QStringLiteral("processing file:"), 2, [&card] { card.startstop(); });
        card.progress->startButton->click();

        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Importvorgang abgebrochen"));
        // The cancel line is the very last log entry, after the second file's lines.
        QCOMPARE(getLog()->entry(getLog()->count() - 1).text, QStringLiteral("import process canceled by user"));
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("2")); // the file in work was finished
        // Five files minus the two sent and deleted leave three.
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 3);
        QCOMPARE(instancesOf(archive, pid).size(), 2);
        QVERIFY(!card.isRunning());
        // After the stop the card is back in its idle state with its options enabled.
        QVERIFY(card.importBox->isEnabled());
    }

    void archiveGoesAwayDuringRun()
    {
        // The archive is started for this test alone, so stopping it leaves the shared fixture
        // running for the other tests.
        QuorinTest::PrivateArchive own(QuorinTest::freshDir(QStringLiteral("own-archive")));
        QVERIFY(own.start());
        const QString dir = QuorinTest::freshDir(QStringLiteral("away"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/f%1.dcm").arg(i), image(QStringLiteral("AWAY"))).ok);
        ZImportCard card;
        pointAt(card, own.info(), dir);
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        // The archive is stopped on the second successful send, that is after f1.dcm was stored
        // and before the card confirmed it.
        CardTest::OnLogLine stopArchive(QStringLiteral("send image to archive successful"), 2, [&own] { own.stop(); });
        // The log count before the click, so linesPerFile sees only this run's lines.
        const int from = getLog()->count();
        card.progress->startButton->click();

        // Losing the archive ends the run normally, without the cancel text.
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Importvorgang beendet"));
        // The second image was sent, but the archive was gone before it could
        // confirm it: its source stays as well, with the unsent ones.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("4"));
        QCOMPARE(card.errorTable->rowCount(), 4);
        // f1.dcm's row comes after the three failed sends, as the fourth row.
        QCOMPARE(card.errorTable->item(3, 0)->text(), dir + QStringLiteral("/f1.dcm"));
        QVERIFY(card.errorTable->item(3, 1)->text().contains(QStringLiteral("could not be asked")));
        // Only f0.dcm was confirmed and deleted.
        QStringList left = QDir(dir).entryList(QDir::Files);
        QCOMPARE(left, (QStringList{"f1.dcm", "f2.dcm", "f3.dcm", "f4.dcm"}));
        // The log line takes the condition's text; the row adds its details.
        const QHash<QString, QStringList> lines = linesPerFile(from);
        const QString failed = QStringLiteral("failed to send image to archive\n");
        // Each failed send has one log entry: a fixed first line and the condition on a second
        // line. The error row starts with that same condition and a line feed, and then adds its
        // details. For example, the entry "failed to send image to archive\nX" gives text X, and
        // the row must start with "X\n".
        for (int row = 0; row < 3; ++row) {
            const QStringList fileLines = lines.value(card.errorTable->item(row, 0)->text());
            const QStringList sendLines = fileLines.filter(failed);
            QCOMPARE(sendLines.size(), 1);
            const QString text = sendLines.first().mid(failed.size());
            // The condition must not be empty and must stay on one line, or the row's prefix check
            // would prove nothing.
            QVERIFY2(!text.isEmpty() && !text.contains(QLatin1Char('\n')), qPrintable(text));
            const QString description = card.errorTable->item(row, 1)->text();
            QVERIFY2(description.startsWith(text + QLatin1Char('\n')), qPrintable(description));
        }
    }

    // Archived is a file changed before the archive day (by the source's
    // modification time); one changed on the day itself is sent. A folder of
    // the kept structure that cannot be made fails its file, writing nothing.
    void archiveDayAndArchiveFolders()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("archday"));
        const QString archiveDir = QuorinTest::freshDir(QStringLiteral("archday-archived"));
        const QString pid = unique(QStringLiteral("ARCHDAY"));
        // Files are judged by their modification time against this day: 23:59:59 on the day before
        // is archived, while midnight and noon on the day are sent.
        const QDate day(2015, 6, 10);
        const QList<QPair<QString, QDateTime>> files{
            {QStringLiteral("before.dcm"), QDateTime(day.addDays(-1), QTime(23, 59, 59))},
            {QStringLiteral("midnight.dcm"), QDateTime(day, QTime(0, 0))},
            {QStringLiteral("noon.dcm"), QDateTime(day, QTime(12, 0))},
            {QStringLiteral("blocked/old.dcm"), QDateTime(QDate(2010, 1, 1), QTime(12, 0))},
        };
        // blocked/old.dcm, from 2010, is to be archived into a blocked subfolder, but a plain file
        // already has that name in the archive folder.
        QDir().mkpath(dir + QStringLiteral("/blocked"));
        for (const auto &f : files) {
            QVERIFY(DicomFactory::writeMonochrome(dir + QLatin1Char('/') + f.first, image(pid)).ok);
            setModified(dir + QLatin1Char('/') + f.first, f.second);
        }
        // A plain file where the kept structure needs a folder, so creating the folder fails.
        QVERIFY(CardTest::writeFile(archiveDir + QStringLiteral("/blocked"), "a file where the folder belongs"));

        ZImportCard card;
        pointAt(card, archive, dir);
        card.archiveBox->setChecked(true);
        card.archiveDateEdit->setDate(day);
        card.archiveDirEdit->setText(archiveDir);
        // keepFolders makes archived files keep their subfolder below the source folder.
        card.keepFoldersCheck->setChecked(true);
        const int from = getLog()->count();
        card.progress->startButton->click();

        // One archived, two sent, one error: all four files are accounted for, with no deleting
        // and so no box to answer.
        QCOMPARE(card.progress->archivedEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(instancesOf(archive, pid).size(), 2);
        // The archive folder holds only the archived file and the blocking file, whose content is
        // unchanged.
        QCOMPARE(CardTest::filesBelow(archiveDir), (QStringList{"before.dcm", "blocked"}));
        QCOMPARE(CardTest::readFile(archiveDir + QStringLiteral("/blocked")), QByteArray("a file where the folder belongs"));
        const QString noFolder = QStringLiteral("Fehler beim Erstellen des Verzeichnisses %1/blocked").arg(archiveDir);
        QCOMPARE(card.errorTable->rowCount(), 1);
        QCOMPARE(card.errorTable->item(0, 0)->text(), dir + QStringLiteral("/blocked/old.dcm"));
        QCOMPARE(card.errorTable->item(0, 1)->text(), noFolder);
        const QHash<QString, QStringList> lines = linesPerFile(from);
        // The error's message is both the error row's text and the second line of the file's log
        // entry.
        QVERIFY(lines.value(dir + QStringLiteral("/blocked/old.dcm")).contains(QStringLiteral("archiving file failed\n") + noFolder));
        QVERIFY(lines.value(dir + QStringLiteral("/before.dcm")).contains(QStringLiteral("archiving file successful")));
        for (const char *sent : {"/midnight.dcm", "/noon.dcm"})
            QVERIFY2(lines.value(dir + QLatin1String(sent)).contains(QStringLiteral("send image to archive successful")), sent);
    }

    // A file whose skip-date attribute is missing or no date is sent, with
    // the log line; the rule skips only a date it could read.
    void unreadableSkipDate()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("skipdate"));
        const QString pid = unique(QStringLiteral("SKIPDATE"));
        DicomFactory::Options none = image(pid);
        // An empty QDateTime gives an image with no readable content date.
        none.contentDateTime = QDateTime();
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/missing.dcm"), none).ok);
        DicomFactory::Options garbled = none;
        // ContentDate set to a value that is not a valid date, so the date cannot be read.
        garbled.extra = {{DCM_ContentDate, QStringLiteral("2O1O0101")}};
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/garbled.dcm"), garbled).ok);
        DicomFactory::Options old = image(pid);
        old.contentDateTime = QDateTime(QDate(2001, 1, 1), QTime(1, 0));
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/old.dcm"), old).ok);
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/recent.dcm"), image(pid)).ok);

        ZImportCard card;
        pointAt(card, archive, dir);
        card.skipOldCheck->setChecked(true);
        // The skip date is 2010-01-01: old.dcm from 2001 is skipped, recent.dcm from 2020 is sent.
        card.skipOldDateEdit->setDate(QDate(2010, 1, 1));
        const int from = getLog()->count();
        card.progress->startButton->click();

        // Both unreadable files are sent, so three are sent and one is skipped, with no errors.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.progress->skippedEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        QCOMPARE(instancesOf(archive, pid).size(), 3);
        const QString unreadable = QStringLiteral("failed to analyze specified date tag for skip old images");
        const QString sent = QStringLiteral("send image to archive successful");
        const QHash<QString, QStringList> lines = linesPerFile(from);
        for (const char *file : {"/missing.dcm", "/garbled.dcm"}) {
            const QStringList l = lines.value(dir + QLatin1String(file));
            QVERIFY2(l.contains(unreadable) && l.contains(sent), file);
            // The unreadable-date line comes before the send line, in each file's own log lines.
            QVERIFY(l.indexOf(unreadable) < l.indexOf(sent));
        }
        QVERIFY(lines.value(dir + QStringLiteral("/old.dcm")).contains(QStringLiteral("file skipped - older as specified date")));
        // A file whose date was read gets no such line.
        QVERIFY(!lines.value(dir + QStringLiteral("/recent.dcm")).contains(unreadable));
    }

    void rerunSkipsWhatTheArchiveHas()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("rerun"));
        const QString pid = unique(QStringLiteral("RERUN"));
        for (int i = 0; i < 3; ++i)
            QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/r%1.dcm").arg(i), image(pid)).ok);
        {
            ZImportCard card;
            pointAt(card, archive, dir);
            // No skip rule on the first run: all three files are sent, and without deleting they
            // stay for the rerun.
            card.progress->startButton->click();
            QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("3"));
        }
        ZImportCard card;
        pointAt(card, archive, dir);
        // On the rerun the archive already holds all three, so each is skipped instead of sent
        // again.
        card.skipExistingCheck->setChecked(true);
        card.progress->startButton->click();
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->skippedEdit->text(), QStringLiteral("3"));
        // Still three instances, so the rerun stored no duplicates.
        QCOMPARE(instancesOf(archive, pid).size(), 3);
    }

    void unpackedArchives()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("zips"));
        const QString stage = QuorinTest::freshDir(QStringLiteral("zips-stage"));
        const QString pid = unique(QStringLiteral("ZIP"));
        QVERIFY(DicomFactory::writeMonochrome(stage + QStringLiteral("/one.dcm"), image(pid)).ok);
        QVERIFY(DicomFactory::writeMonochrome(stage + QStringLiteral("/two.dcm"), image(pid)).ok);
        // zip -qj stores a file without its folder. good.zip holds one file and multi.zip holds
        // two.
        QCOMPARE(QProcess::execute(QStringLiteral("zip"), {QStringLiteral("-qj"), dir + QStringLiteral("/good.zip"), stage + QStringLiteral("/one.dcm")}), 0);
        QCOMPARE(QProcess::execute(QStringLiteral("zip"), {QStringLiteral("-qj"), dir + QStringLiteral("/multi.zip"), stage + QStringLiteral("/one.dcm"), stage + QStringLiteral("/two.dcm")}), 0);
        // A file named .zip whose content is not a valid archive, so unpacking fails.
        QVERIFY(DicomFactory::writeNonDicom(dir + QStringLiteral("/corrupt.zip"), "PK\x03\x04 not really"));
        // One file on top and one in a stored folder: deleting the archive
        // after the first would lose the second.
        QVERIFY(QDir(stage).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::copy(stage + QStringLiteral("/two.dcm"), stage + QStringLiteral("/sub/two.dcm")));
        QProcess zip;
        zip.setWorkingDirectory(stage);
        // zip without -j, run in the stage folder, stores one.dcm and sub/two.dcm with that
        // relative path.
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), dir + QStringLiteral("/nested.zip"), QStringLiteral("one.dcm"), QStringLiteral("sub/two.dcm")});
        QVERIFY(zip.waitForFinished() && zip.exitCode() == 0);

        ZImportCard card;
        runUnpacking(card, dir);

        // Only good.zip is sent and deleted. Archives with several files are refused whole, and
        // the corrupt one fails to unpack; all three stay.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("3"));
        QCOMPARE(QDir(dir).entryList(QDir::Files), (QStringList{"corrupt.zip", "multi.zip", "nested.zip"}));
        // Rows are sorted because their order is not compared; the expected texts are the card's
        // own.
        QStringList rows{card.errorTable->item(0, 1)->text(), card.errorTable->item(1, 1)->text(),
                         card.errorTable->item(2, 1)->text()};
        rows.sort();
        QCOMPARE(rows, (QStringList{"Archiv enthält mehrere Dateien", "Archiv enthält mehrere Dateien",
                                    "Fehler beim Entpacken"}));
        // One instance, the one from good.zip: nothing from the refused archives reached the
        // archive.
        QCOMPARE(instancesOf(archive, pid).size(), 1);
        // The Temp folder is left empty.
        QVERIFY(QDir(card.importDef->tempDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

    // A name in an archive that the system's encoding cannot give back (a
    // zip made where names were Latin-1) is passed over by Qt's listing:
    // its file must neither be lost with the archive nor stay in Temp and
    // spoil the archives after it.
    void unpackedNamesTheListingCannotRead()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("oddzips"));
        const QString stage = QuorinTest::freshDir(QStringLiteral("oddzips-stage"));
        const QString pid = unique(QStringLiteral("ODDZIP"));
        QVERIFY(DicomFactory::writeMonochrome(stage + QStringLiteral("/a.dcm"), image(pid)).ok);
        QVERIFY(DicomFactory::writeMonochrome(stage + QStringLiteral("/latin.dcm"), image(pid)).ok);
        // The raw bytes of the path, so the file can be renamed with a byte that is not valid in
        // the system's encoding.
        const QByteArray raw = QFile::encodeName(stage);
        // The file gets a name that Qt's listing of the unpacked folder cannot give back.
        QVERIFY(::rename(raw + "/latin.dcm", raw + "/M\xfcller.dcm") == 0);
        // zip -qr of the whole stage folder; each call takes what the folder holds at that moment.
        auto zipStage = [&](const QString &zipName) {
            QProcess zip;
            zip.setWorkingDirectory(stage);
            zip.start(QStringLiteral("zip"), {QStringLiteral("-qr"), dir + QLatin1Char('/') + zipName, QStringLiteral(".")});
            return zip.waitForFinished() && zip.exitCode() == 0;
        };
        QVERIFY(zipStage(QStringLiteral("both.zip"))); // a.dcm and the Latin-1 name
        QVERIFY(QFile::remove(stage + QStringLiteral("/a.dcm")));
        QVERIFY(zipStage(QStringLiteral("latin.zip"))); // the Latin-1 name alone
        // unlink takes the raw name, since Qt cannot name that file.
        QVERIFY(::unlink(raw + "/M\xfcller.dcm") == 0);
        QVERIFY(DicomFactory::writeMonochrome(stage + QStringLiteral("/c.dcm"), image(pid)).ok);
        // z-good.zip comes after the other two archives by name, so it shows that what they leave
        // does not spoil a later archive.
        QVERIFY(zipStage(QStringLiteral("z-good.zip")));

        ZImportCard card;
        runUnpacking(card, dir);

        // Only z-good.zip's c.dcm is sent. Both archives with the unreadable name fail and stay,
        // so the file under that name is not lost.
        QCOMPARE(card.progress->sentEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("2"));
        QCOMPARE(QDir(dir).entryList(QDir::Files), (QStringList{"both.zip", "latin.zip"}));
        for (int row = 0; row < 2; ++row)
            QVERIFY2(card.errorTable->item(row, 1)->text().contains(QStringLiteral("nicht lesbar")),
                     qPrintable(card.errorTable->item(row, 1)->text()));
        QCOMPARE(instancesOf(archive, pid).size(), 1);
        // Nothing is left in Temp, also under a name Qt cannot list.
        DIR *temp = ::opendir(QFile::encodeName(card.importDef->tempDir()).constData());
        QVERIFY(temp);
        QStringList left;
        while (const dirent *e = ::readdir(temp))
            if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
                left << QString::fromLatin1(e->d_name);
        ::closedir(temp);
        // An empty list means Temp holds neither the readable files nor the one with the
        // unreadable name.
        QCOMPARE(left, QStringList());
    }
};

QUORIN_TEST_MAIN(TestNetImportCard)
#include "tst_net_importcard.moc"
