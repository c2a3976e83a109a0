// The import card without an archive: form and settings, archiving into a
// folder, the failure export, and the removal of empty folders.
#include "QuorinTest.h"
#include "GuardedPipe.h"
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "TestStoreScp.h"

#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZImportCard.h"
#include "ZProgressWidget.h"

#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMImage.h"
#include "KMMessageBox.h"
#include "KMSingleFilesDatas.h"

#include <QToolButton>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QTableWidget>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

// Each private slot is one Qt Test case. The load helper and the cleanup slot share the store
// returned by getSingleFilesDatas(), whose loaded files are cleared after every case.
class TestImportCard : public QObject
{
    Q_OBJECT

    KMImage *load(const QString &path)
    {
        // Starts at nullptr, so a call to addFile that never sets the image yields null. The cases
        // check the pointer with QVERIFY.
        KMImage *image = nullptr;
        const KMCondition c = getSingleFilesDatas()->addFile(path, &image, false, true, true);
        // A bad condition is only logged with its full text; the image is returned as addFile left
        // it.
        if (c.bad())
            qWarning("%s", qPrintable(c.createFullText()));
        return image;
    }

private slots:
    void initTestCase()
    {
        // Runs once before the first case, so every later case starts with the library up.
        QuorinTest::startLibrary();
    }

    void cleanup()
    {
        // Runs after each case, so images loaded by one case don't stay in the shared store and
        // turn up in the next.
        getSingleFilesDatas()->clear(true);
    }

    void defaultsOnFirstStart()
    {
        // Removes any dicom.ini left by an earlier run before a fresh one is written with a target
        // AE title and port.
        QFile::remove(QStringLiteral("dicom.ini"));
        // The target panel's own proposal from dicom.ini is overwritten by the stored (empty) values.
        QFile ini(QStringLiteral("dicom.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[sscscp]\nMyACRNema=CONQUESTSRV1\nTCPPort=5678\n");
        ini.close();
        // The card is built while dicom.ini exists and the file is removed right afterwards, so no
        // later case reads it.
        ZImportCard card;
        QFile::remove(QStringLiteral("dicom.ini"));
        QCOMPARE(card.importDef->sourceDirEdit->text(), QString());
        QCOMPARE(card.importDef->includeFilterEdit->text(), QString());
        // Of the source defaults only the exclude filter has text; the source folder and the
        // include filter start empty.
        QCOMPARE(card.importDef->excludeFilterEdit->text(), QStringLiteral("*.dcm"));
        QVERIFY(card.importDef->includeSubdirsCheck->isChecked());
        QVERIFY(!card.importDef->unzipCheck->isChecked());
        QVERIFY(!card.importDef->useWinRarCheck->isChecked());
        QCOMPARE(card.connectionWidget->aeTitleEdit->text(), QString());
        QCOMPARE(card.connectionWidget->ipEdit->text(), QString());
        QCOMPARE(card.connectionWidget->portEdit->text(), QString());
        QVERIFY(!card.archiveBox->isChecked());
        // A fixed archive date and the uncompressed format are the expected archive defaults,
        // while the archive box itself starts unchecked.
        QCOMPARE(card.archiveDateEdit->date(), QDate(2000, 1, 1));
        QCOMPARE(card.archiveFormatCombo->currentText(), QStringLiteral("unkomprimiert"));
        // Button id 0 of the ID-replacement group is the one checked by default.
        QCOMPARE(card.replaceIdModeGroup->checkedId(), 0);
        // The skip-old date follows today's date, and the tag it is compared with defaults to
        // DCM_ContentDate.
        QCOMPARE(card.skipOldDateEdit->date(), QDate::currentDate());
        QCOMPARE(card.skipOldTagEdit->tag(), DcmTagKey(DCM_ContentDate));
        QCOMPARE(card.minimumSizeHint(), QSize(900, 750));
        // The target panel is laid out as the source panel.
        for (QLayout *l : {card.importDef->layout(), card.connectionWidget->layout()}) {
            // Both panels must share margins of 5 on every side and a spacing of 2.
            QCOMPARE(l->contentsMargins(), QMargins(5, 5, 5, 5));
            QCOMPARE(l->spacing(), 2);
        }
        // Every checkbox inside otherBox starts unchecked; QVERIFY2 puts the failing box's caption
        // into the message.
        for (QCheckBox *c : card.otherBox->findChildren<QCheckBox *>())
            QVERIFY2(!c->isChecked(), qPrintable(c->text()));
    }

    // A mapped ID the file's set cannot hold converts the image to UTF-8; a
    // Latin-1 text stored with VR UN goes along and reads as before.
    void mappedIdConvertsUnknownVrText()
    {
        // A fresh folder per run keeps the written and saved files apart from leftovers.
        const QString dir = QuorinTest::freshDir(QStringLiteral("idutf8"));
        DicomFactory::Options o;
        o.patientId = QStringLiteral("4711");
        // The file starts in ISO_IR 100 and its study description holds a non-ASCII letter stored
        // under VR UN. This way both the character set switch and the handling of an unknown-VR
        // value are exercised.
        o.characterSet = QStringLiteral("ISO_IR 100");
        o.studyDescription = QStringLiteral("Schädel");
        o.unknownVr = {DCM_StudyDescription};
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/in.dcm"), o).ok);
        KMImage *image = load(dir + QStringLiteral("/in.dcm"));
        QVERIFY(image);
        ZImportCard card;
        // Maps the file's patient ID 4711 to a Cyrillic ID. mapPatientId is then called directly,
        // without a run.
        card.patientIdMap.insert(QStringLiteral("4711"), QStringLiteral("Иванов-1"));
        card.mapPatientId(image);
        const QString out = dir + QStringLiteral("/out.dcm");
        // The image is saved so that the checks below read the set back from disk.
        QVERIFY(image->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        // ISO_IR 192 is the character set term expected after the UTF-8 conversion the case speaks
        // of.
        QCOMPARE(DicomFactory::value(out, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 192"));
        std::unique_ptr<DcmDataset> ds(DicomFactory::read(out));
        QVERIFY(ds);
        // Both values are decoded with the codec taken from the saved set's own character set, so
        // a value left in its old bytes would not compare equal.
        QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), DCM_PatientID), QStringLiteral("Иванов-1"));
        QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), DCM_StudyDescription), QStringLiteral("Schädel"));
    }

    void archiveBoxSwitchesItsOptions()
    {
        ZImportCard card;
        // The archive folder field is disabled while the box is unchecked.
        QVERIFY(!card.archiveDirEdit->isEnabled());
        card.archiveBox->setChecked(true);
        // Checking the box enables all four archive options together.
        QVERIFY(card.archiveDirEdit->isEnabled() && card.keepFoldersCheck->isEnabled()
                && card.archiveFormatCombo->isEnabled() && card.archiveDateEdit->isEnabled());
    }

    // Each row gives the spelling of the import folder, where the source lies below it, and where
    // the copy is expected below the archive folder. For example, in row "kept, trailing slash"
    // the import is typed as import/ and the source is import/a/b/x.dcm, which gives
    // archive/a/b/x.dcm. The extra slash must not shift the relative path.
    void archiveFile_data()
    {
        QTest::addColumn<bool>("keepFolders");
        QTest::addColumn<QString>("importSpelling"); // how the import folder is typed, %1 = its path
        QTest::addColumn<QString>("sourceSub");      // folder of the source below the import folder
        QTest::addColumn<QString>("expectedSub");    // folder of the copy below the archive folder
        QTest::addColumn<bool>("unpacked");          // the source is an archive, the image unpacked from it
        // Without kept folders the copy lands directly in the archive folder, whatever its depth
        // below the import folder.
        QTest::newRow("flat") << false << "%1" << "a/b" << "" << false;
        QTest::newRow("kept, two levels") << true << "%1" << "a/b" << "a/b" << false;
        QTest::newRow("kept, top level") << true << "%1" << "" << "" << false;
        QTest::newRow("kept, trailing slash") << true << "%1/" << "a/b" << "a/b" << false;
        // Doubled slashes and the relative spelling REL must yield the same relative folder as the
        // plain path.
        QTest::newRow("kept, doubled slashes") << true << "%1//" << "a" << "a" << false;
        QTest::newRow("kept, relative spelling") << true << "REL" << "a/b" << "a/b" << false;
        // A folder name that begins with two dots is an ordinary name and must be kept as a folder
        // of its own.
        QTest::newRow("kept, folder name beginning with dots") << true << "%1" << "..alt/sub" << "..alt/sub" << false;
        // In unpacked rows the source's folder decides the place and the unpacked image gives the
        // file name. For example, with folders kept, source import/a/b/x.zip and loaded
        // arch-temp/inner.dcm give archive/a/b/inner.dcm.
        QTest::newRow("kept, unpacked") << true << "%1" << "a/b" << "a/b" << true;
        QTest::newRow("flat, unpacked") << false << "%1" << "a" << "" << true;
    }

    void archiveFile()
    {
        QFETCH(bool, keepFolders);
        QFETCH(QString, importSpelling);
        QFETCH(QString, sourceSub);
        QFETCH(QString, expectedSub);
        QFETCH(bool, unpacked);
        const QString import = QuorinTest::freshDir(QStringLiteral("arch-import"));
        const QString archive = QuorinTest::freshDir(QStringLiteral("arch-target"));
        // The trailing slash is added only for a non-empty sub, so an empty sub gives the import
        // folder followed by one slash.
        const QString sourceDir = import + QLatin1Char('/') + (sourceSub.isEmpty() ? QString() : sourceSub + QLatin1Char('/'));
        // In unpacked rows the source is named x.zip and the image itself is written elsewhere.
        const QString source = sourceDir + (unpacked ? QStringLiteral("x.zip") : QStringLiteral("x.dcm"));
        // An unpacked image lies in the Temp folder under a name of its own.
        const QString loaded = unpacked ? QuorinTest::freshDir(QStringLiteral("arch-temp")) + QStringLiteral("/inner.dcm")
                                        : source;
        QDir().mkpath(sourceDir);
        DicomFactory::Options o;
        o.patientId = QStringLiteral("ARCH-1");
        // The DICOM data always goes to the loaded path. In unpacked rows the source only gets two
        // bytes, enough to exist under an archive name.
        QVERIFY(DicomFactory::writeMonochrome(loaded, o).ok);
        if (unpacked)
            QVERIFY(CardTest::writeFile(source, "PK"));

        ZImportCard card;
        // REL becomes the import folder's path relative to the current folder; every other row
        // fills %1 with the absolute path.
        const QString typed = importSpelling == QLatin1String("REL") ? QDir::current().relativeFilePath(import)
                                                                      : importSpelling.arg(import);
        card.importDef->sourceDirEdit->setText(typed);
        card.archiveDirEdit->setText(archive);
        card.keepFoldersCheck->setChecked(keepFolders);
        KMImage *image = load(loaded);
        QVERIFY(image);
        // The patient ID is changed only in memory. The later check for ARCH-NEW in the copy
        // therefore shows that archiveFile writes the image as it stands, not the file's old
        // bytes.
        KMPatientInfo info = image->patient()->patientInfo();
        info.setPatientId(QStringLiteral("ARCH-NEW"));
        image->patient()->setPatientInfo(info, true);
        // archiveFile takes the source path, which places the copy, then the loaded path, whose
        // name the copy takes, and finally the image to write.
        const KMCondition cond = card.archiveFile(source, loaded, image);
        QVERIFY2(cond.good(), qPrintable(cond.createFullText()));
        const QString expectedRel = (expectedSub.isEmpty() ? QString() : expectedSub + QLatin1Char('/'))
            + QFileInfo(loaded).fileName();
        // Exactly one file must lie below the archive folder, and it must be at the expected
        // relative path.
        QCOMPARE(CardTest::filesBelow(archive), QStringList{expectedRel});
        const QString expected = archive + QLatin1Char('/') + expectedRel;
        QCOMPARE(DicomFactory::value(expected, DCM_PatientID), QStringLiteral("ARCH-NEW"));
        // With the default format the copy carries this transfer syntax UID, and its pixel bytes
        // must match those of the loaded file.
        QCOMPARE(DicomFactory::value(expected, DCM_TransferSyntaxUID), QStringLiteral("1.2.840.10008.1.2.1"));
        QCOMPARE(DicomFactory::pixelBytes(expected), DicomFactory::pixelBytes(loaded));
    }

    // A folder of the kept structure that cannot be made (a file has its
    // name): the condition names it and nothing is written.
    void archiveFolderCannotBeCreated()
    {
        const QString import = QuorinTest::freshDir(QStringLiteral("blocked-import"));
        const QString archive = QuorinTest::freshDir(QStringLiteral("blocked-target"));
        QDir().mkpath(import + QStringLiteral("/a/b"));
        QVERIFY(DicomFactory::writeMonochrome(import + QStringLiteral("/a/b/x.dcm")).ok);
        // A plain file named a in the archive folder blocks the creation of archive/a/b for the
        // kept structure.
        QVERIFY(CardTest::writeFile(archive + QStringLiteral("/a"), "a file, not a folder"));
        ZImportCard card;
        card.importDef->sourceDirEdit->setText(import);
        card.archiveDirEdit->setText(archive);
        card.keepFoldersCheck->setChecked(true);
        KMImage *image = load(import + QStringLiteral("/a/b/x.dcm"));
        QVERIFY(image);
        const KMCondition cond = card.archiveFile(import + QStringLiteral("/a/b/x.dcm"), import + QStringLiteral("/a/b/x.dcm"), image);
        QVERIFY(cond.bad());
        // The condition's text names the full folder that could not be made, and the condition
        // carries no details.
        QCOMPARE(cond.text(), QStringLiteral("Fehler beim Erstellen des Verzeichnisses %1/a/b").arg(archive));
        QVERIFY(cond.details().isEmpty());
        // The blocking file stays in place with its content unchanged, and no copy was written.
        QCOMPARE(CardTest::filesBelow(archive), QStringList{"a"});
        QCOMPARE(CardTest::readFile(archive + QStringLiteral("/a")), QByteArray("a file, not a folder"));
    }

    // Both sources share the name x.dcm in different folders. With folders not kept, as the case
    // relies on, both map to archive/x.dcm.
    void archivingNeverReplacesAFile()
    {
        const QString import = QuorinTest::freshDir(QStringLiteral("same-import"));
        const QString archive = QuorinTest::freshDir(QStringLiteral("same-target"));
        QDir().mkpath(import + QStringLiteral("/a"));
        QDir().mkpath(import + QStringLiteral("/b"));
        DicomFactory::Options o;
        o.patientId = QStringLiteral("FIRST");
        QVERIFY(DicomFactory::writeMonochrome(import + QStringLiteral("/a/x.dcm"), o).ok);
        o.patientId = QStringLiteral("SECOND");
        QVERIFY(DicomFactory::writeMonochrome(import + QStringLiteral("/b/x.dcm"), o).ok);

        ZImportCard card;
        card.importDef->sourceDirEdit->setText(import);
        card.archiveDirEdit->setText(archive);
        KMImage *first = load(import + QStringLiteral("/a/x.dcm"));
        QVERIFY(card.archiveFile(import + QStringLiteral("/a/x.dcm"), import + QStringLiteral("/a/x.dcm"), first).good());
        KMImage *second = load(import + QStringLiteral("/b/x.dcm"));
        // The second copy must fail rather than overwrite, and the first copy's patient ID FIRST
        // must still be there.
        QVERIFY(card.archiveFile(import + QStringLiteral("/b/x.dcm"), import + QStringLiteral("/b/x.dcm"), second).bad());
        QCOMPARE(DicomFactory::value(archive + QStringLiteral("/x.dcm"), DCM_PatientID), QStringLiteral("FIRST"));
    }

    void jpegLosslessArchive()
    {
        const QString import = QuorinTest::freshDir(QStringLiteral("jpeg-import"));
        const QString archive = QuorinTest::freshDir(QStringLiteral("jpeg-target"));
        QVERIFY(DicomFactory::writeMonochrome(import + QStringLiteral("/j.dcm")).ok);
        ZImportCard card;
        card.importDef->sourceDirEdit->setText(import);
        card.archiveDirEdit->setText(archive);
        // Index 1 of the format combo selects the compressed format this case checks.
        card.archiveFormatCombo->setCurrentIndex(1);
        KMImage *image = load(import + QStringLiteral("/j.dcm"));
        QVERIFY(card.archiveFile(import + QStringLiteral("/j.dcm"), import + QStringLiteral("/j.dcm"), image).good());
        QCOMPARE(DicomFactory::value(archive + QStringLiteral("/j.dcm"), DCM_TransferSyntaxUID),
                 QStringLiteral("1.2.840.10008.1.2.4.70"));
        // DicomFactory::pixelBytes must give the same bytes for the compressed copy as for the
        // source.
        QCOMPARE(DicomFactory::pixelBytes(archive + QStringLiteral("/j.dcm")),
                 DicomFactory::pixelBytes(import + QStringLiteral("/j.dcm")));
    }

    void errorRowAndFailureExport()
    {
        const QString import = QuorinTest::freshDir(QStringLiteral("fail-import"));
        QDir().mkpath(import + QStringLiteral("/a"));
        QDir().mkpath(import + QStringLiteral("/b"));
        // Two non-DICOM files of the same name in different folders test how name clashes in the
        // export are resolved.
        QVERIFY(DicomFactory::writeNonDicom(import + QStringLiteral("/a/bad.dcm"), "first"));
        QVERIFY(DicomFactory::writeNonDicom(import + QStringLiteral("/b/bad.dcm"), "second"));
        DicomFactory::Options o;
        o.patientId = QStringLiteral("EXPORTED");
        QVERIFY(DicomFactory::writeMonochrome(import + QStringLiteral("/img.dcm"), o).ok);
        const QString work = QDir::currentPath();
        // Exports from earlier runs are removed from the working folder, so the exact names
        // bad.dcm and bad (2).dcm can be expected below.
        for (const char *n : {"bad.dcm", "bad (2).dcm", "img.dcm"})
            QFile::remove(work + QLatin1Char('/') + QLatin1String(n));

        ZImportCard card;
        card.exportFailuresCheck->setChecked(true); // empty folder: the working folder
        // addErrorRow increments this counter through the pointer, once per row.
        int errors = 0;
        // A null image means the source file itself is exported. The text holds a run of blank
        // lines and a detail, to check how the two are joined.
        card.addErrorRow(nullptr, import + QStringLiteral("/a/bad.dcm"), KMCondition(2, "Zeile 1\n\n\n\nZeile 2", "Detail"), &errors);
        card.addErrorRow(nullptr, import + QStringLiteral("/b/bad.dcm"), KMCondition(2, "kaputt"), &errors);
        KMImage *image = load(import + QStringLiteral("/img.dcm"));
        KMPatientInfo info = image->patient()->patientInfo();
        info.setPatientId(QStringLiteral("CHANGED"));
        image->patient()->setPatientInfo(info, true);
        // When an image is passed, the export writes that image, including its changed patient ID.
        card.addErrorRow(image, import + QStringLiteral("/img.dcm"), KMCondition(2, "no patient id"), &errors);

        // Three rows make the counter, the progress error field and the table all show 3.
        QCOMPARE(errors, 3);
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.errorTable->rowCount(), 3);
        QCOMPARE(card.errorTable->item(0, 0)->text(), import + QStringLiteral("/a/bad.dcm"));
        // The blank lines collapse to a single line break, and the detail follows on a line of its
        // own.
        QCOMPARE(card.errorTable->item(0, 1)->text(), QStringLiteral("Zeile 1\nZeile 2\nDetail"));
        QFile first(work + QStringLiteral("/bad.dcm")), second(work + QStringLiteral("/bad (2).dcm"));
        QVERIFY(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
        // The second file of the same name got the suffix (2) instead of replacing the first.
        QCOMPARE(first.readAll(), QByteArray("first"));
        QCOMPARE(second.readAll(), QByteArray("second"));
        // An image is exported as it stands now, with its changes.
        QCOMPARE(DicomFactory::value(work + QStringLiteral("/img.dcm"), DCM_PatientID), QStringLiteral("CHANGED"));
        // The empty folder setting must not have turned into a path at the file system root.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/bad.dcm")));
    }

    void removeEmptyDirs()
    {
        const QString root = QuorinTest::freshDir(QStringLiteral("empty-dirs"));
        // Three empty chains are made: a/b/c three levels deep, d alone, and f inside e.
        for (const char *d : {"a/b/c", "d", "e/f"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(d));
        // e holds a file, so e must stay while its empty child f is removed.
        QFile keep(root + QStringLiteral("/e/keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        const QString outside = QuorinTest::freshDir(QStringLiteral("empty-outside"));
        QDir().mkpath(outside + QStringLiteral("/inner"));
        // The link from inside the root points to a folder outside it; the check below expects the
        // outside folder's content to be untouched.
        QFile::link(outside, root + QStringLiteral("/link"));
        ZImportCard card;
        card.importDef->sourceDirEdit->setText(root);
        // The removal works below the folder typed as the import folder.
        card.removeEmptyImportDirs();
        // The import folder itself stays even when all its empty children are removed.
        QVERIFY(QFileInfo(root).isDir());
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/d")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/e/f")));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/e/keep.txt")));
        QVERIFY(QFileInfo(outside + QStringLiteral("/inner")).isDir());
    }

    void importFolderRefusedBeforeAnythingElse()
    {
        ZImportCard card;
        card.importDef->sourceDirEdit->setText(QString());
        // Mapping is switched on as well. Exactly one box, the import folder one, shows that this
        // check comes first.
        card.mappingCheck->setChecked(true);
        KMMessageBox::clearShown();
        card.progress->startButton->click();
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Importverzeichnis"));
        QCOMPARE(KMMessageBox::lastShown().text,
                 QStringLiteral("Das angegebene Importverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"));
        // The run does not start, and the import settings stay editable.
        QVERIFY(!card.isRunning());
        QVERIFY(card.importBox->isEnabled());
    }

    // A mapping file that is there but no file is refused before it is
    // opened: a pipe would hold the start checks, with no run to stop yet.
    void mappingFileNoFile_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("text"); // %1: the path
        // Each row names the kind of non-regular entry placed at the mapping path and gives the
        // refusal text, with %1 for that path.
        QTest::newRow("pipe") << "pipe"
                              << "Die Datei %1 ist eine benannte Pipe (FIFO) und keine reguläre Datei; sie wurde "
                                 "nicht geöffnet.";
        QTest::newRow("folder") << "folder"
                                << "Die Datei %1 ist ein Verzeichnis und keine reguläre Datei; sie wurde nicht "
                                   "geöffnet.";
    }
    void mappingFileNoFile()
    {
        QFETCH(QString, what);
        QFETCH(QString, text);
        const QString dir = QuorinTest::freshDir(QStringLiteral("mappingnofile"));
        const QString path = dir + QStringLiteral("/mapping.txt");
        // Only the pipe row holds a GuardedPipe. In the folder row it stays null and the check at
        // the end is skipped.
        std::unique_ptr<QuorinTest::GuardedPipe> pipe;
        if (what == QLatin1String("pipe")) {
            pipe = std::make_unique<QuorinTest::GuardedPipe>(path);
            QVERIFY(pipe->made());
        } else {
            // In the folder row the mapping path itself becomes a folder.
            QVERIFY(QDir().mkpath(path));
        }
        ZImportCard card;
        // The import folder is the fresh folder, which exists, so the refusal can only concern the
        // mapping file.
        card.importDef->sourceDirEdit->setText(dir);
        card.mappingCheck->setChecked(true);
        card.mappingFileEdit->setText(path);
        KMMessageBox::clearShown();
        card.progress->startButton->click();
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Mapping-Datei"));
        QCOMPARE(KMMessageBox::lastShown().text, text.arg(path));
        QVERIFY(!card.isRunning());
        // opened() reports whether anything opened the pipe, and it must still be unopened.
        if (pipe)
            QVERIFY(!pipe->opened());
    }

    // A mapping file that does not decode as its mark says would send images
    // under IDs no line spells: refused with the other mapping-file boxes,
    // before the target is asked anything, and nothing is sent or deleted.
    void mappingFileUndecodable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text"); // %1: the path
        // The first row begins with the mark the expected text names. It is followed by a line
        // that stops being valid UTF-8 after the part the text quotes, OLD1;M.
        QTest::newRow("utf-8 mark, latin-1 text")
            << QByteArray("\xef\xbb\xbf" "OLD1;M\xdcLLER-1\r\n")
            << "Die Datei %1 ist durch ihre Byte-Order-Mark als UTF-8 gekennzeichnet, aber Zeile 1 ist kein gültiges "
               "UTF-8; die Datei wurde nicht verwendet.\n\nZeile 1 bis zur ungültigen Stelle: \"OLD1;M\"\n\nBitte "
               "speichern Sie die Datei einheitlich in einer Kodierung!";
        QTest::newRow("replacement character")
            << QByteArray("A;B\nOLD1;M\xef\xbf\xbdLLER-1\n")
            << "Die Datei %1 enthält in Zeile 2 ein Ersatzzeichen (U+FFFD), das für ein bei einer früheren "
               "Umwandlung verlorenes Zeichen steht; die Datei wurde nicht verwendet.\n\nZeile 2 bis zum "
               "Ersatzzeichen: \"OLD1;M\"\n\nBitte prüfen Sie die Datei!";
    }
    void mappingFileUndecodable()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        // A live store SCP lets the case check that no association was ever opened.
        TestStoreScp scp;
        QVERIFY(scp.start());
        const QString dir = QuorinTest::freshDir(QStringLiteral("mappingundecodable"));
        DicomFactory::Options o;
        o.patientId = QStringLiteral("OLD1");
        // The source's patient ID OLD1 matches the first field of the mapping line, so the line
        // would apply if the file were used.
        const DicomFactory::Written file = DicomFactory::writeMonochrome(dir + QStringLiteral("/f.dcm"), o);
        QVERIFY(file.ok);
        const QString map = QuorinTest::freshDir(QStringLiteral("mappingundecodable-map")) + QStringLiteral("/map.txt");
        QVERIFY(QuorinTest::writeFile(map, content));

        ZImportCard card;
        card.connectionWidget->aeTitleEdit->setText(scp.aeTitle());
        card.connectionWidget->ipEdit->setText(QStringLiteral("127.0.0.1"));
        card.connectionWidget->portEdit->setText(QString::number(scp.port()));
        card.importDef->sourceDirEdit->setText(dir);
        card.mappingCheck->setChecked(true);
        card.mappingFileEdit->setText(map);
        // Deleting sources is switched on, so the file's survival shows that no deletion ran.
        card.deleteSourcesCheck->setChecked(true);
        KMMessageBox::clearShown();
        // Yes is queued for the mapping and deleting questions. Only the refusal box may appear,
        // so neither answer is taken.
        KMMessageBox::setNextAnswers({QMessageBox::Yes, QMessageBox::Yes}); // mapping, deleting
        card.progress->startButton->click();

        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::lastShown().title, QStringLiteral("Mapping-Datei"));
        QCOMPARE(KMMessageBox::lastShown().text, text.arg(map));
        QVERIFY(!card.isRunning());
        // No association and no received object mean the target was never contacted.
        QCOMPARE(scp.associationCount(), 0);
        QVERIFY(scp.received().isEmpty());
        QVERIFY(QFileInfo::exists(file.path));
        // Clears the queued answers the refusal left unused, so no later case receives them.
        KMMessageBox::setNextAnswers({});
    }

    // The Temp folder is emptied after every file while unpacking: a folder
    // of the run that is it, holds it or lies in it would lose its files.
    void tempFolderApartFromTheRunsFolders_data()
    {
        QTest::addColumn<QString>("field");   // the folder set to `where`: import, archive or failure
        QTest::addColumn<QString>("where");   // temp, holder (the program's folder), inside, link (to Temp)
        QTest::addColumn<bool>("unpack");
        QTest::addColumn<QString>("title");   // of the refusal; empty: the run goes
        // Each unpacking row puts the field under test at Temp, its parent, a subfolder of it, or
        // a link to it. Every other field uses the apart folder.
        QTest::newRow("import folder is Temp") << "import" << "temp" << true << "Importverzeichnis";
        QTest::newRow("import folder holds Temp") << "import" << "holder" << true << "Importverzeichnis";
        QTest::newRow("import folder in Temp") << "import" << "inside" << true << "Importverzeichnis";
        QTest::newRow("import folder links to Temp") << "import" << "link" << true << "Importverzeichnis";
        // With unpacking off, the import folder may be Temp itself and the run goes ahead.
        QTest::newRow("no unpacking") << "import" << "temp" << false << "";
        QTest::newRow("archive folder is Temp") << "archive" << "temp" << true << "Archivierungsverzeichnis";
        QTest::newRow("failure folder in Temp") << "failure" << "inside" << true << "Exportverzeichnis";
        QTest::newRow("failure folder holds Temp") << "failure" << "holder" << true << "Exportverzeichnis";
        // With every folder apart from Temp, the run goes through with no box.
        QTest::newRow("all apart") << "failure" << "apart" << true << "";
    }

    void tempFolderApartFromTheRunsFolders()
    {
        QFETCH(QString, field);
        QFETCH(QString, where);
        QFETCH(bool, unpack);
        QFETCH(QString, title);
        TestStoreScp scp;
        QVERIFY(scp.start());
        ZImportCard card;
        // Temp is taken from the card's own import panel and cleaned, so it matches the path the
        // refusal names.
        const QString temp = QDir::cleanPath(card.importDef->tempDir());
        QVERIFY(QDir(temp).exists());
        // sub serves as the inside folder and is removed again after the start.
        QDir(temp).mkdir(QStringLiteral("sub"));
        const QString link = QuorinTest::workDir() + QStringLiteral("/temp-link");
        // QFile::link does not replace an existing entry, so a link left by an earlier run is
        // removed first.
        QFile::remove(link);
        QVERIFY(QFile::link(temp, link));
        const QString apart = QuorinTest::freshDir(QStringLiteral("apart"));
        // holder is Temp's parent folder.
        const QHash<QString, QString> folders{{"temp", temp},
                                              {"holder", QFileInfo(temp).absolutePath()},
                                              {"inside", temp + QStringLiteral("/sub")},
                                              {"link", link},
                                              {"apart", apart}};
        // Picks the folder for the field under test; the other fields get apart.
        const QString dir = folders.value(where);

        card.connectionWidget->aeTitleEdit->setText(scp.aeTitle());
        card.connectionWidget->ipEdit->setText(QStringLiteral("127.0.0.1"));
        card.connectionWidget->portEdit->setText(QString::number(scp.port()));
        card.importDef->sourceDirEdit->setText(field == QLatin1String("import") ? dir : apart);
        card.importDef->unzipCheck->setChecked(unpack);
        // Archiving and failure export are both switched on, so all three folders go through the
        // check.
        card.archiveBox->setChecked(true);
        card.archiveDirEdit->setText(field == QLatin1String("archive") ? dir : apart);
        card.exportFailuresCheck->setChecked(true);
        card.failureDirEdit->setText(field == QLatin1String("failure") ? dir : apart);
        KMMessageBox::clearShown();
        card.progress->startButton->click();

        // Removed before the checks, since a failing check returns from the case and would
        // otherwise leave sub behind.
        QDir(temp).rmdir(QStringLiteral("sub"));
        if (title.isEmpty()) {
            QVERIFY(KMMessageBox::shown().isEmpty());
            // A run over the empty apart import folder ends, and the step field shows the finished
            // text.
            QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Importvorgang beendet"));
            return;
        }
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(KMMessageBox::lastShown().title, title);
        // The refusal must name the cleaned Temp path; QVERIFY2 shows the whole text on failure.
        QVERIFY2(KMMessageBox::lastShown().text.contains(QStringLiteral("Temp-Verzeichnis (%1)").arg(temp)),
                 qPrintable(KMMessageBox::lastShown().text));
        QVERIFY(!card.isRunning());
        QVERIFY(card.importBox->isEnabled());
    }
};

QUORIN_TEST_MAIN(TestImportCard)
#include "tst_importcard.moc"
