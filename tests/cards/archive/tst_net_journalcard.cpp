// The journal card over a real archive: every image walked by C-FIND and
// retrieved by C-MOVE to the program's own receiver. The archive is a private
// Orthanc: the journal covers all of an archive's images, which the shared
// one, filled by other tests at the same time, cannot keep still.
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "QuorinTest.h"
#include "TestStoreScp.h"

#include "KMArchiveDatas.h"
#include "KMAssociation.h"
#include "KMConfig.h"
#include "KMDialog.h"
#include "KMDicomConnection.h"
#include "KMEditAndSelect.h"
#include "KMMessageBox.h"
#include "KMXRayJournal.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZJournalCard.h"
#include "ZXRayEntryDialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

using namespace CardTest;

namespace {
// Titles of the boxes recorded since init cleared them, in the order they were shown.
QStringList boxTitles()
{
    QStringList out;
    for (const KMMessageBox::Shown &s : KMMessageBox::shown())
        out << s.title;
    return out;
}

// The columns in use without a tag would each ask at the start.
void switchOffTaglessColumns(ZJournalCard &card)
{
    // For the length of this function, each dialog that is executed is taken as the column entry
    // dialog. It is set to "used: no" and accepted, and exec returns its result.
    KMDialog::setExecHook([](KMDialog *d) {
        auto *dialog = qobject_cast<ZXRayEntryDialog *>(d);
        dialog->usedNoRadio->setChecked(true);
        dialog->accept();
        return dialog->result();
    });
    // Each used column without a tag gets a double click on its row, which opens the entry dialog
    // that the hook answers. entryDefinitions() is read again on every pass.
    for (int i = 0; i < card.entryDefinitions().size(); ++i) {
        const KMXRayJournalEntryDef &d = card.entryDefinitions().at(i);
        if (d.used && KMXRayJournalEntryDef::isNoTag(d.tag))
            emit card.columnTable->cellDoubleClicked(i, 0);
    }
    // Removing the hook lets later dialogs run as usual.
    KMDialog::setExecHook(nullptr);
}

// Runs a function once the card shows the given current number.
struct AtImage : QObject {
    AtImage(QLineEdit *field, const QString &number, std::function<void()> f)
    {
        // The function runs the first time the field's text equals number exactly. done blocks a
        // second call if the text comes back to that value, and it lets the test check that the
        // call happened.
        connect(field, &QLineEdit::textChanged, this, [this, number, f](const QString &t) {
            if (t == number && !done) {
                done = true;
                f();
            }
        });
    }
    // Stays false when the number never appears.
    bool done = false;
};
} // namespace

class TestNetJournalCard : public QObject
{
    Q_OBJECT
    QuorinTest::PrivateArchive *privateArchive = nullptr;
    // The connection data of privateArchive, copied in initTestCase. Tests that use their own
    // archive do not change it.
    QuorinTest::Archive archive;
    // The port the program receives C-MOVE images on, registered with the archive as the peer
    // QUORIN.
    int receivePort = 0;
    // Folder of the six images uploaded to the private archive. The file-mode run of
    // archiveEqualsFiles also reads it.
    QString source;

    void pointAt(ZJournalCard &card, const QuorinTest::Archive &a, const QString &target)
    {
        // Selects archive mode before the connection fields and the target folder are filled in.
        card.archiveRadio->setChecked(true);
        card.connectionWidget->aeTitleEdit->setText(a.aeTitle);
        card.connectionWidget->ipEdit->setText(a.host);
        card.connectionWidget->portEdit->setText(QString::number(a.dicomPort));
        card.targetDirEdit->setText(target);
    }

    static bool upload(const QuorinTest::Archive &a, const QString &dir)
    {
        // Each file below dir is posted to /instances by its path relative to dir. The first
        // failed upload ends the loop with false.
        for (const QString &f : filesBelow(dir)) {
            bool ok = false;
            QuorinTest::restPostFile(a, QStringLiteral("/instances"), dir + QLatin1Char('/') + f, &ok);
            if (!ok)
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        // The private archive keeps its data in a fresh folder, is owned by this object and is
        // deleted in cleanupTestCase.
        privateArchive = new QuorinTest::PrivateArchive(QuorinTest::freshDir(QStringLiteral("archive")));
        QVERIFY2(privateArchive->start(), "the private Orthanc did not start");
        archive = privateArchive->info();
        // The program receives on a port of its own; the archive learns it at run time.
        receivePort = QuorinTest::closedPort();
        KMDicomConnection::st_strReceivePortCMove = QString::number(receivePort);
        QVERIFY(QuorinTest::registerPeer(archive, QStringLiteral("quorin"), QStringLiteral("QUORIN"), receivePort));

        using P = QPair<DcmTagKey, QString>;
        source = QuorinTest::freshDir(QStringLiteral("images"));
        // Patient IDs are "NJ-" plus the file name, and a content time of 09:00 is set only for a
        // valid date. The image without a date therefore has no content date at all.
        auto write = [&](const QString &file, const QString &name, const QDate &content, const QString &modality,
                         const QList<P> &extra, const QString &charset = QString()) {
            DicomFactory::Options o;
            o.patientId = QStringLiteral("NJ-") + file;
            o.patientName = name;
            o.modality = modality;
            o.characterSet = charset;
            if (content.isValid())
                o.contentDateTime = QDateTime(content, QTime(9, 0));
            o.extra = extra;
            return DicomFactory::writeMonochrome(source + QLatin1Char('/') + file + QStringLiteral(".dcm"), o).ok;
        };
        // Image a uses the Latin-1 set and fills each extra column. Its comment begins with "="
        // and reaches the CSV with a leading apostrophe.
        QVERIFY(write("a", "Müller^Jürgen", QDate(2021, 3, 4), "DX",
                      {P(DCM_PregnancyStatus, "1"), P(DCM_KVP, "70"), P(DCM_Exposure, "5"),
                       P(DCM_OperatorsName, "Schmidt^Anna"), P(DCM_ImageComments, "=1+1")},
                      "ISO_IR 100"));
        // Image b is a CR image in UTF-8. Its umlaut must reach the CSV like a's Latin-1 one.
        QVERIFY(write("b", "Groß^Eva", QDate(2021, 3, 5), "CR", {P(DCM_PregnancyStatus, "2")}, "ISO_IR 192"));
        QVERIFY(write("c", "Ohne^Datum", QDate(), "DX", {P(DCM_PregnancyStatus, "3")}));
        // Image d is dated in February, outside the March range; image e has modality MG and falls
        // outside the DX;CR filter.
        QVERIFY(write("d", "Vorher^D", QDate(2021, 2, 1), "DX", {}));
        QVERIFY(write("e", "Mammo^E", QDate(2021, 3, 10), "MG", {}));
        // A second image of patient a, in a study of its own.
        DicomFactory::Options a2;
        // The same ID and name as a, but dated 9 March and with Pregnancy Status 4. In the CSV it
        // becomes the third row, with an empty pregnancy column.
        a2.patientId = QStringLiteral("NJ-a");
        a2.patientName = QStringLiteral("Müller^Jürgen");
        a2.characterSet = QStringLiteral("ISO_IR 100");
        a2.contentDateTime = QDateTime(QDate(2021, 3, 9), QTime(9, 0));
        a2.extra = {P(DCM_PregnancyStatus, "4")};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a2.dcm"), a2).ok);
        // Six images are uploaded in all, matching the total of 6 the tests expect.
        QVERIFY(upload(archive, source));
    }

    void cleanupTestCase()
    {
        // Stops and removes the private archive at the end of the test case.
        delete privateArchive;
    }

    void init()
    {
        KMMessageBox::clearShown();
        // Clears any queued answers and resets both information models, because archiveEqualsFiles
        // changes the model setting for each of its rows.
        KMMessageBox::setNextAnswers({});
        getArchiveDatas()->query().setModels(KMArchiveQuery::BothModels);
    }

    // The journal of the archive equals the journal of the same images as
    // files, on either information model; one association walks, one retrieves.
    void archiveEqualsFiles_data()
    {
        // The model choice is kept as an int and cast back to KMArchiveQuery::Models.
        QTest::addColumn<int>("models");
        QTest::newRow("both models") << int(KMArchiveQuery::BothModels);
        QTest::newRow("patient root") << int(KMArchiveQuery::PatientRootOnly);
        QTest::newRow("study root") << int(KMArchiveQuery::StudyRootOnly);
    }

    void archiveEqualsFiles()
    {
        QFETCH(int, models);
        getArchiveDatas()->query().setModels(KMArchiveQuery::Models(models));
        // Both cards get the same settings: tagless columns off, 1 to 31 March 2021, and a
        // modality filter whose values are separated by semicolons.
        auto configure = [](ZJournalCard &card) {
            switchOffTaglessColumns(card);
            card.fromCheck->setChecked(true);
            card.fromDateEdit->setDate(QDate(2021, 3, 1));
            card.toCheck->setChecked(true);
            card.toDateEdit->setDate(QDate(2021, 3, 31));
            card.filterTagEdits[0]->setTag(DCM_Modality);
            card.filterValueEdits[0]->setText(QStringLiteral("DX;CR"));
        };

        const QString fromArchive = QuorinTest::freshDir(QStringLiteral("out/archive"));
        ZJournalCard card;
        pointAt(card, archive, fromArchive);
        configure(card);
        // The log position and the association count are noted before the click, so only this
        // run's lines and associations are counted.
        const int mark = getLog()->count();
        const int opened = KMAssociation::openedCount();
        card.startButton->click();
        // C-ECHO, the walk, the retrievals.
        QCOMPARE(KMAssociation::openedCount() - opened, 3);
        // The receiver is stopped again once the run ends.
        QVERIFY(!getArchiveDatas()->receiver().isRunning());
        QCOMPARE(card.totalCountEdit->text(), QStringLiteral("6"));
        // Six images and no error; four rows reach the CSV. d, dated in February, and e, of
        // modality MG, fall outside the filters.
        QCOMPARE(card.successEdit->text(), QStringLiteral("4 / 2"));
        QCOMPARE(card.errorEdit->text(), QStringLiteral("0"));
        QCOMPARE(boxTitles(), QStringList{QStringLiteral("Erfolg")});
        const QStringList lines = logSince(mark);
        QCOMPARE(lines.first(), QStringLiteral("start generation process - mode archive"));
        QVERIFY(lines.contains(QStringLiteral("filter does not match (tag value: MG)")));
        // The tested archive is the configured one.
        QCOMPARE(getConfigGroup<KMCfgGroupDicom>()->connections.size(), 1);
        QCOMPARE(getConfigGroup<KMCfgGroupDicom>()->connections.first()->port, QString::number(archive.dicomPort));

        const QStringList csv = QuorinTest::csvLines(fromArchive + QStringLiteral("/journal.csv"));
        // The rows are compared without the header. Pregnancy Status 1, 2 and 3 become nein,
        // möglicherweise and ja, and 4 leaves the column empty. Undated c comes last. Only a has
        // KVP, exposure and operator; the other rows show Thorax in the comment column.
        QCOMPARE(csv.mid(1), (QStringList{
                                 "04.03.2021;Müller^Jürgen;02.01.1970;nein;'=1+1;70;5;;Schmidt^Anna",
                                 "05.03.2021;Groß^Eva;02.01.1970;möglicherweise;Thorax;;;;",
                                 "09.03.2021;Müller^Jürgen;02.01.1970;;Thorax;;;;",
                                 ";Ohne^Datum;02.01.1970;ja;Thorax;;;;",
                             }));

        const QString fromFiles = QuorinTest::freshDir(QStringLiteral("out/files"));
        ZJournalCard files;
        // File mode reads the same images from source. Both filters are cleared, so every file
        // there is read.
        files.filesRadio->setChecked(true);
        files.importDef->sourceDirEdit->setText(source);
        files.importDef->includeFilterEdit->clear();
        files.importDef->excludeFilterEdit->clear();
        files.targetDirEdit->setText(fromFiles);
        configure(files);
        files.startButton->click();
        // The file run's CSV, header included, and its xray.journal must equal the archive run's
        // byte for byte.
        QCOMPARE(QuorinTest::csvLines(fromFiles + QStringLiteral("/journal.csv")), csv);
        QCOMPARE(readFile(fromFiles + QStringLiteral("/xray.journal")),
                 readFile(fromArchive + QStringLiteral("/xray.journal")));
    }

    // An archive that knows the program under another port: each image
    // fails with a reason the technician can act on; the run ends normally.
    void wrongReceivePortIsNamed()
    {
        // A second closed port replaces the registered one, so every C-MOVE is sent to a port
        // where nothing listens.
        const int wrong = QuorinTest::closedPort();
        QVERIFY(QuorinTest::registerPeer(archive, QStringLiteral("quorin"), QStringLiteral("QUORIN"), wrong));
        const QString target = QuorinTest::freshDir(QStringLiteral("out/wrongport"));
        ZJournalCard card;
        pointAt(card, archive, target);
        switchOffTaglessColumns(card);
        const int mark = getLog()->count();
        card.startButton->click();
        // The correct port is registered again straight after the run, before any check that could
        // end the test.
        QVERIFY(QuorinTest::registerPeer(archive, QStringLiteral("quorin"), QStringLiteral("QUORIN"), receivePort));
        QCOMPARE(card.errorEdit->text(), QStringLiteral("6"));
        const QStringList lines = logSince(mark);
        QCOMPARE(lines.filter(QStringLiteral("failed to receive the image from the archive")).size(), 6);
        // Each of the six reasons names receivePort, the port the program listens on, not the
        // wrong one the archive was given.
        const QStringList reasons =
            lines.filter(QStringLiteral("das Archiv erreicht QUORIN (Port %1) nicht").arg(receivePort));
        QCOMPARE(reasons.size(), 6);
        QVERIFY(lines.contains(QStringLiteral("journal.csv successfully generated")));
        // Not one image came: the journal is written, but never called a success.
        QCOMPARE(lines.last(), QStringLiteral("the journal is incomplete"));
        QCOMPARE(boxTitles(), QStringList{QStringLiteral("Röntgentagebuch unvollständig")});
        QVERIFY2(KMMessageBox::lastShown().text.contains(
                     QStringLiteral("es fehlen 6 Bilder:\n- 6 Bilder konnten nicht abgerufen oder gelesen werden")),
                 qPrintable(KMMessageBox::lastShown().text));
    }

    // The archive goes away during the run: an error line per image left,
    // and the run ends.
    void archiveStopsAnswering()
    {
        // This archive is its own and gets its own upload, so stopping it leaves the shared
        // private archive running for the other tests.
        QuorinTest::PrivateArchive dying(QuorinTest::freshDir(QStringLiteral("dying")));
        QVERIFY(dying.start());
        const QuorinTest::Archive a = dying.info();
        QVERIFY(QuorinTest::registerPeer(a, QStringLiteral("quorin"), QStringLiteral("QUORIN"), receivePort));
        QVERIFY(upload(a, source));
        const QString target = QuorinTest::freshDir(QStringLiteral("out/dying"));
        ZJournalCard card;
        pointAt(card, a, target);
        switchOffTaglessColumns(card);
        // The archive is stopped from inside the text-change slot when the current number becomes
        // 3, while the run is still going.
        AtImage third(card.currentNumberEdit, QStringLiteral("3"), [&] { dying.stop(); });
        const int mark = getLog()->count();
        card.startButton->click();
        QVERIFY(third.done);
        QVERIFY(!card.isRunning());
        // Images 1 and 2 arrive and images 3 to 6 fail, so there are four errors. The CSV holds
        // the header plus those two rows.
        QCOMPARE(card.successEdit->text(), QStringLiteral("2 / 0"));
        QCOMPARE(card.errorEdit->text(), QStringLiteral("4"));
        const QStringList lines = logSince(mark);
        QCOMPARE(lines.filter(QStringLiteral("failed to receive the image from the archive")).size(), 4);
        QVERIFY(lines.contains(QStringLiteral("generation process finished")));
        QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 3);
        QCOMPARE(boxTitles(), QStringList{QStringLiteral("Röntgentagebuch unvollständig")});
        QVERIFY(KMMessageBox::lastShown().text.contains(QStringLiteral("es fehlen 4 Bilder")));
    }

    // A stop while the image lists are asked for: no image is retrieved,
    // the empty journal is written and called incomplete.
    void stopDuringTheWalk()
    {
        const QString target = QuorinTest::freshDir(QStringLiteral("out/stopwalk"));
        ZJournalCard card;
        pointAt(card, archive, target);
        switchOffTaglessColumns(card);
        bool stopped = false;
        // Once the image list of patient 2 is asked for, a second click on the start button stops
        // the run. stopped makes sure it is clicked only once.
        connect(card.currentStepEdit, &QLineEdit::textChanged, &card, [&](const QString &t) {
            if (!stopped && t.startsWith(QLatin1String("Erstelle Bildliste - Patient 2 von"))) {
                stopped = true;
                card.startButton->click();
            }
        });
        const int mark = getLog()->count();
        card.startButton->click();
        QVERIFY(stopped);
        QVERIFY(!card.isRunning());
        QCOMPARE(card.currentStepEdit->text(), QStringLiteral("Generierung abgebrochen"));
        QCOMPARE(card.successEdit->text(), QStringLiteral("0 / 0"));
        // No image number was ever shown, and the CSV holds only its header. xray.journal is still
        // written.
        QCOMPARE(card.currentNumberEdit->text(), QString());
        const QStringList lines = logSince(mark);
        QVERIFY(lines.contains(QStringLiteral("generation process canceled by user")));
        QVERIFY(lines.filter(QStringLiteral("failed to receive")).isEmpty());
        QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 1);
        QVERIFY(QFile::exists(target + QStringLiteral("/xray.journal")));
        QCOMPARE(boxTitles(), QStringList{QStringLiteral("Röntgentagebuch unvollständig")});
        // The missing count reads "mindestens", as a lower bound, because the walk stopped before
        // it knew every image.
        QVERIFY2(KMMessageBox::lastShown().text.contains(QStringLiteral("es fehlen mindestens")),
                 qPrintable(KMMessageBox::lastShown().text));
    }

    // An archive that keeps the retrieval pending: the window goes on (a
    // timer of the window fires and clicks stop), the stop sends a C-CANCEL
    // and the run ends within a second, whether the archive answers the
    // cancel or not.
    void stopWhileTheArchiveHoldsTheRetrieval_data()
    {
        QTest::addColumn<bool>("ignoreCancel");
        QTest::newRow("archive answers the cancel") << false;
        QTest::newRow("archive ignores the cancel") << true;
    }

    void stopWhileTheArchiveHoldsTheRetrieval()
    {
        QFETCH(bool, ignoreCancel);
        // The test peer keeps each C-MOVE pending, ignores C-CANCEL or not according to the row,
        // and uses an idle time of one second.
        TestStoreScp::Settings settings;
        settings.holdMove = true;
        settings.ignoreCancel = ignoreCancel;
        settings.idleSeconds = 1;
        TestStoreScp scp(settings);
        QVERIFY(scp.start());
        // The peer learns its one image by being sent it; its C-FIND answers walk it.
        {
            // The association ends with this block, before the card opens its own. d.dcm is stored
            // under the context that matches its SOP Class UID.
            KMAssociation a;
            a.addContext(UID_DigitalXRayImageStorageForPresentation, {UID_LittleEndianExplicitTransferSyntax});
            a.addContext(UID_SecondaryCaptureImageStorage, {UID_LittleEndianExplicitTransferSyntax});
            QVERIFY(a.open(scp.peer()).good());
            DcmFileFormat ff;
            QVERIFY(ff.loadFile((source + QStringLiteral("/d.dcm")).toLocal8Bit().constData()).good());
            OFString sopClass;
            ff.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass);
            QVERIFY(a.store(ff.getDataset(), a.findContext(sopClass.c_str())).good());
        }
        const QString target = QuorinTest::freshDir(QStringLiteral("out/held"));
        ZJournalCard card;
        // Connection data for the test peer on the local host, passed to pointAt like a real
        // archive.
        QuorinTest::Archive held;
        held.aeTitle = scp.aeTitle();
        held.host = QStringLiteral("127.0.0.1");
        held.dicomPort = scp.port();
        pointAt(card, held, target);
        switchOffTaglessColumns(card);
        QElapsedTimer sinceStop;
        // The first time the step reads "Lade Bild", a 300 ms timer starts the clock and clicks
        // stop. The timer can only fire if the window keeps processing events while the retrieval
        // is pending.
        connect(card.currentStepEdit, &QLineEdit::textChanged, &card, [&](const QString &t) {
            if (t == QLatin1String("Lade Bild") && !sinceStop.isValid())
                QTimer::singleShot(300, &card, [&] {
                    sinceStop.start();
                    card.startButton->click();
                });
        });
        const int mark = getLog()->count();
        card.startButton->click();
        // The timer must have fired, and the run must end within 1000 ms of the stop.
        QVERIFY2(sinceStop.isValid(), "the window did not process events while the retrieval was pending");
        QVERIFY2(sinceStop.elapsed() < 1000, qPrintable(QString::number(sinceStop.elapsed())));
        // One C-MOVE and one C-CANCEL reach the peer in both rows. The cancelled image is not
        // counted as an error.
        QCOMPARE(scp.moveCount(), 1);
        QCOMPARE(scp.cancelCount(), 1);
        QCOMPARE(card.currentStepEdit->text(), QStringLiteral("Generierung abgebrochen"));
        QCOMPARE(card.errorEdit->text(), QStringLiteral("0"));
        const QStringList lines = logSince(mark);
        QVERIFY(lines.contains(QStringLiteral("image retrieval canceled by user")));
        QVERIFY(lines.contains(QStringLiteral("generation process canceled by user")));
        QCOMPARE(boxTitles(), QStringList{QStringLiteral("Röntgentagebuch unvollständig")});
        QVERIFY2(KMMessageBox::lastShown().text.contains(QStringLiteral(
                     "es fehlt 1 Bild:\n- die Generierung wurde abgebrochen (1 Bild nicht bearbeitet)")),
                 qPrintable(KMMessageBox::lastShown().text));
    }

    // The archive goes away while the image lists are asked for: the run
    // goes on with what it has, and the journal is not called complete.
    void archiveGoneDuringTheWalk()
    {
        // A separate archive again, so stopping it while the lists are asked for leaves the shared
        // one intact.
        QuorinTest::PrivateArchive dying(QuorinTest::freshDir(QStringLiteral("dying-walk")));
        QVERIFY(dying.start());
        const QuorinTest::Archive a = dying.info();
        QVERIFY(QuorinTest::registerPeer(a, QStringLiteral("quorin"), QStringLiteral("QUORIN"), receivePort));
        QVERIFY(upload(a, source));
        const QString target = QuorinTest::freshDir(QStringLiteral("out/dying-walk"));
        ZJournalCard card;
        pointAt(card, a, target);
        switchOffTaglessColumns(card);
        bool stopped = false;
        // The archive is stopped once, when the list of patient 2 is asked for, so that query
        // fails and the run goes on.
        connect(card.currentStepEdit, &QLineEdit::textChanged, &card, [&](const QString &t) {
            if (!stopped && t.startsWith(QLatin1String("Erstelle Bildliste - Patient 2 von"))) {
                stopped = true;
                dying.stop();
            }
        });
        const int mark = getLog()->count();
        card.startButton->click();
        QVERIFY(stopped);
        const QStringList lines = logSince(mark);
        QVERIFY(!lines.filter(QStringLiteral("failed to query the images of patient")).isEmpty());
        QVERIFY(lines.contains(QStringLiteral("the journal is incomplete")));
        QCOMPARE(boxTitles().last(), QStringLiteral("Röntgentagebuch unvollständig"));
        // The message must say that not every image of the archive was covered.
        QVERIFY(KMMessageBox::lastShown().text.contains(QStringLiteral("nicht alle Bilder des Archivs")));
    }

    // A receive port that cannot be opened refuses the start, after the
    // C-ECHO and before anything is walked.
    void receivePortTaken()
    {
        // Holding receivePort on every address keeps the card's receiver from opening it.
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::Any, quint16(receivePort)));
        const QString target = QuorinTest::freshDir(QStringLiteral("out/busy"));
        ZJournalCard card;
        pointAt(card, archive, target);
        switchOffTaglessColumns(card);
        const int mark = getLog()->count();
        card.startButton->click();
        // The port is freed right after the run, so later tests can receive on it.
        busy.close();
        // The only box is titled "Bildempfang"; its text names the port and Quorin.ini.
        QCOMPARE(boxTitles(), QStringList{QStringLiteral("Bildempfang")});
        QVERIFY(KMMessageBox::lastShown().text.contains(QString::number(receivePort)));
        QVERIFY(KMMessageBox::lastShown().text.contains(QStringLiteral("Quorin.ini")));
        // No log line is written, the source settings stay enabled, and no CSV is created.
        QVERIFY(logSince(mark).isEmpty());
        QVERIFY(card.sourceBox->isEnabled());
        QVERIFY(!QFile::exists(target + QStringLiteral("/journal.csv")));
    }

    void echoFailureEndsTheStart()
    {
        // A copy of the archive data on a closed port, so the C-ECHO fails.
        QuorinTest::Archive closed = archive;
        closed.dicomPort = QuorinTest::closedPort();
        ZJournalCard card;
        pointAt(card, closed, QuorinTest::freshDir(QStringLiteral("out/noecho")));
        card.startButton->click();
        // Exactly one box is shown, of the Critical kind, and the receiver is not left running.
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(int(KMMessageBox::lastShown().kind), int(KMMessageBox::Critical));
        QVERIFY(!getArchiveDatas()->receiver().isRunning());
    }
};

// Expands to the test's main function for this class.
QUORIN_TEST_MAIN(TestNetJournalCard)
#include "tst_net_journalcard.moc"
