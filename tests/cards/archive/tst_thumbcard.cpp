/*
 * Tests the thumbnail card by building DICOM folders with the factory, filling the card's fields
 * through prepare, clicking start and then checking the progress fields, the log lines written
 * since a mark, the files below the thumbnail folder and the stored configuration. All tests share
 * library state set up once in initTestCase: the log, the single-file data and the cache group
 * whose thumbnail path the card sets and saves. Several tests set that path beforehand to see
 * whether a run changes it. thumbName asks the library which cache file name a file's thumbnail
 * gets, so expected names follow the current cache path instead of being spelled out.
 */
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "QuorinTest.h"

#include "KMImageManager.h"

#include "KMConfig.h"
#include "KMEditAndSelect.h"
#include "KMImage.h"
#include "KMMessageBox.h"
#include "KMSingleFilesDatas.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZThumbCard.h"

#include <QCheckBox>
#include <QImageReader>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

using namespace CardTest;

class TestThumbCard : public QObject
{
    Q_OBJECT

    static QString uniqueId()
    {
        // Counts across all tests, so each written image gets a new patient id: THUMB-1, then
        // THUMB-2, and so on.
        static int n = 0;
        return QStringLiteral("THUMB-%1").arg(++n);
    }

    static bool writeImage(const QString &path, bool rgb = false)
    {
        DicomFactory::Options o;
        o.patientId = uniqueId();
        // The parent folder is made first so nested targets such as sub/b.dcm can be written.
        QDir().mkpath(QFileInfo(path).absolutePath());
        return (rgb ? DicomFactory::writeRgb(path, o) : DicomFactory::writeMonochrome(path, o)).ok;
    }

    // The name the library gives the file's thumbnail under the current cache path.
    static QString thumbName(const QString &path)
    {
        KMImage *image = nullptr;
        // An empty string comes back when the file can't be added or yields no image, which makes
        // the callers' comparisons fail.
        if (getSingleFilesDatas()->addFile(path, &image, false, true, true).bad() || !image)
            return QString();
        // The name depends on the cache path in force at this moment, so callers ask only after a
        // run has set it.
        const QString name = image->imageIdent().createThumbCacheFileName();
        // Empties the single-file data again so a later call or test does not see this file still
        // loaded.
        getSingleFilesDatas()->clear(true);
        return name;
    }

    static QString savedThumbPath()
    {
        // Loads the configuration file from disk into a separate object, so the result shows what
        // was saved, not only what is set in memory.
        KMConfig stored;
        stored.setFileName(getConfig()->fileName());
        stored.load();
        return static_cast<KMCfgGroupCacheIPS *>(stored.group(KMCfgGroupCacheIPS::st_strID))->thumbnails.path;
    }

    static void prepare(ZThumbCard &card, const QString &source, const QString &thumbs)
    {
        card.importDef->sourceDirEdit->setText(source);
        card.importDef->includeFilterEdit->setText(QString());
        card.importDef->excludeFilterEdit->setText(QString());
        card.importDef->includeSubdirsCheck->setChecked(true);
        card.thumbDirEdit->setText(thumbs);
    }

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    void defaults()
    {
        ZThumbCard card;
        QCOMPARE(card.importDef->excludeFilterEdit->text(), QString());
        QVERIFY(card.importDef->includeSubdirsCheck->isChecked());
        QCOMPARE(card.progress->successLabel->text(), QStringLiteral("Erfolg / Überspr.:"));
    }

    void writtenThenSkipped()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("twice/source"));
        const QString thumbs = QuorinTest::freshDir(QStringLiteral("twice/thumbs"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm")));
        QVERIFY(writeImage(source + QStringLiteral("/sub/b.dcm"), true));

        ZThumbCard card;
        prepare(card, source, thumbs);
        int mark = getLog()->count();
        card.progress->startButton->click();
        QVERIFY(!card.isRunning());
        // Successes and skipped files: both images, one of them RGB and in sub/, are written and
        // none skipped.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("2 / 0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QStringList lines = logSince(mark);
        // The first nine lines echo the card's settings before any file is handled.
        QCOMPARE(lines.mid(0, 9),
                 (QStringList{"--- Settings Protocol ---", "--- Import ---", "Importfolder: " + source,
                              "Includefilter: ", "Excludefilter: ", "Subdirs: yes", "--- Thumbnails ---",
                              "Thumbnail Dir: " + thumbs, "-------------------------"}));
        QCOMPARE(lines.count(QStringLiteral("thumbnail successfuly created")), 2);
        QCOMPARE(lines.last(), QStringLiteral("thumbnail process finished"));

        const QString nameA = thumbName(source + QStringLiteral("/a.dcm"));
        const QString nameB = thumbName(source + QStringLiteral("/sub/b.dcm"));
        // The thumbnail for a.dcm lies directly in the folder given on the card.
        QCOMPARE(QFileInfo(nameA).absolutePath(), thumbs);
        QCOMPARE(filesBelow(thumbs), (QStringList{QFileInfo(nameA).fileName(), QFileInfo(nameB).fileName()}));
        const QImage thumbA(nameA);
        QVERIFY(!thumbA.isNull());
        // The longer side is scaled to 128 pixels.
        QCOMPARE(qMax(thumbA.width(), thumbA.height()), 128);

        // Three new images beside the two done: only those are written, the
        // present thumbnails stay as they are.
        const QByteArray before = readFile(nameA);
        for (const char *name : {"c.dcm", "d.dcm", "sub/e.dcm"})
            QVERIFY(writeImage(source + QLatin1Char('/') + QLatin1String(name)));
        mark = getLog()->count();
        card.progress->startButton->click();
        // The three new files are written and the two with thumbnails are skipped.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("3 / 2"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("0"));
        lines = logSince(mark);
        QCOMPARE(lines.count(QStringLiteral("thumbnail already exists")), 2);
        QCOMPARE(filesBelow(thumbs).size(), 5);
        // Identical bytes show the earlier thumbnail was not rewritten.
        QCOMPARE(readFile(nameA), before);

        mark = getLog()->count();
        card.progress->startButton->click();
        // A third run finds all five thumbnails and writes none.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("0 / 5"));
        QCOMPARE(logSince(mark).count(QStringLiteral("thumbnail already exists")), 5);

        // A new card shows the fields from the last run, so the card stored them.
        ZThumbCard reread;
        QCOMPARE(reread.importDef->sourceDirEdit->text(), source);
        QCOMPARE(reread.thumbDirEdit->text(), thumbs);
        QVERIFY(reread.importDef->includeSubdirsCheck->isChecked());
    }

    void filesWithoutThumbnail()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("odd/source"));
        const QString thumbs = QuorinTest::freshDir(QStringLiteral("odd/thumbs"));
        DicomFactory::Options noPixels;
        noPixels.patientId = uniqueId();
        noPixels.withPixelData = false;
        // Six inputs: no pixels, a presentation state, a text file, a deeply nested file, a
        // truncated file and one good image; the text, nested and truncated ones make up the three
        // load failures.
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/1-nopixels.dcm"), noPixels).ok);
        QVERIFY(DicomFactory::writePresentationState(source + QStringLiteral("/2-state.dcm")).ok);
        QVERIFY(DicomFactory::writeNonDicom(source + QStringLiteral("/3-text.dcm")));
        // Deeper than DCMTK's recursive reader has stack for.
        QVERIFY(DicomFactory::writeNested(source + QStringLiteral("/3-nested.dcm"), 20000).ok);
        // The truncated copy is cut from a full image written under a temporary name, and that
        // temporary file is removed so the run does not list it too.
        QVERIFY(writeImage(source + QStringLiteral("/4-full.dcm.tmp")));
        QVERIFY(DicomFactory::writeTruncated(source + QStringLiteral("/4-full.dcm.tmp"),
                                             source + QStringLiteral("/4-truncated.dcm")));
        QVERIFY(QFile::remove(source + QStringLiteral("/4-full.dcm.tmp")));
        QVERIFY(writeImage(source + QStringLiteral("/5-good.dcm")));

        ZThumbCard card;
        prepare(card, source, thumbs);
        const int mark = getLog()->count();
        card.progress->startButton->click();
        // Only the good image counts as a success; the pixel-less file and the presentation state
        // are logged but counted neither as success, skip nor error.
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 / 0"));
        QCOMPARE(card.progress->errorEdit->text(), QStringLiteral("3"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        const QStringList lines = logSince(mark);
        QCOMPARE(lines.count(QStringLiteral("failed to load the file")), 3);
        QCOMPARE(lines.count(QStringLiteral("file holds no pixel data, no thumbnail created")), 1);
        QCOMPARE(lines.count(QStringLiteral("file holds no image, no thumbnail created")), 1);
        QCOMPARE(filesBelow(thumbs).size(), 1);
    }

    void cachePointedAtFolderWhenStoppedAtOnce()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("stop/source"));
        const QString thumbs = QuorinTest::freshDir(QStringLiteral("stop/thumbs"));
        for (const char *name : {"a.dcm", "b.dcm", "c.dcm"})
            QVERIFY(writeImage(source + QLatin1Char('/') + QLatin1String(name)));
        // The path is set to another value and saved, so the checks below show the card replaced
        // it with its own folder.
        getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path = QStringLiteral("./Caches/Thumbs/");
        getConfig()->saveAll();

        ZThumbCard card;
        prepare(card, source, thumbs);
        const int mark = getLog()->count();
        // The queued click arrives while the run is going and cancels it; the one thumbnail found
        // below shows it stopped after the first file.
        queueClick(card.progress->startButton);
        card.progress->startButton->click();
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        QCOMPARE(logSince(mark).last(), QStringLiteral("thumbnail process canceled by user"));
        QCOMPARE(filesBelow(thumbs).size(), 1);
        // Even a cancelled run leaves the cache path on the card's folder, both in memory and on
        // disk.
        QCOMPARE(getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path, thumbs);
        QCOMPARE(savedThumbPath(), thumbs);
        // The import settings are enabled again once the run has stopped.
        QVERIFY(card.importBox->isEnabled());
    }

    void emptyThumbFieldIsTheWorkingFolder()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("emptythumbs/source"));
        const QString work = QuorinTest::freshDir(QStringLiteral("emptythumbs/work"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm")));
        // With the thumbnail field empty, thumbnails land in the current folder, so that folder is
        // switched to an empty one for the run.
        QDir::setCurrent(work);
        ZThumbCard card;
        prepare(card, source, QString());
        card.progress->startButton->click();
        // The name is taken before the folder is switched back, while the cache path still
        // resolves against the working folder.
        const QString name = thumbName(source + QStringLiteral("/a.dcm"));
        QDir::setCurrent(QuorinTest::workDir());
        QCOMPARE(card.progress->successEdit->text(), QStringLiteral("1 / 0"));
        // The empty field is saved as an empty path, not as the folder it resolved to.
        QCOMPARE(savedThumbPath(), QString());
        QCOMPARE(filesBelow(work), QStringList{QFileInfo(name).fileName()});
    }

    void emptyListEndsAtOnce()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("none/source"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm")));
        ZThumbCard card;
        prepare(card, source, QuorinTest::freshDir(QStringLiteral("none/thumbs")));
        // Excluding *.dcm drops the only file, so the run has nothing to do.
        card.importDef->excludeFilterEdit->setText(QStringLiteral("*.dcm"));
        card.progress->startButton->click();
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QCOMPARE(card.progress->totalCountEdit->text(), QStringLiteral("0"));
        // With zero files the bar is set to a maximum of 1 and filled, not left at 0 of 0.
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
    }

    void badFolderRefusesStart_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("thumbs");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString sourceText = "Das angegebene Importverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!";
        // An empty source gives the same critical message as a missing one; a missing thumbnail
        // folder gives only a warning with its own title.
        QTest::newRow("empty source") << "" << "." << int(KMMessageBox::Critical) << "Importverzeichnis"
                                      << sourceText;
        QTest::newRow("missing source") << "missing" << "." << int(KMMessageBox::Critical) << "Importverzeichnis"
                                        << sourceText;
        QTest::newRow("missing thumbnail folder")
            << "." << "missing" << int(KMMessageBox::Warning) << "Verzeichnis Vorschaubilder"
            << "Das angegebene Verzeichnis zur Speicherung der Vorschaubilder existiert nicht.";
    }

    void badFolderRefusesStart()
    {
        QFETCH(QString, source);
        QFETCH(QString, thumbs);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Set in memory only; the last check shows a refused start leaves it untouched.
        getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path = QStringLiteral("./Caches/Thumbs/");
        ZThumbCard card;
        prepare(card, source, thumbs);
        KMMessageBox::clearShown();
        const int mark = getLog()->count();
        card.progress->startButton->click();
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QCOMPARE(int(KMMessageBox::lastShown().kind), kind);
        QCOMPARE(KMMessageBox::lastShown().title, title);
        QCOMPARE(KMMessageBox::lastShown().text, text);
        // No log line at all: the start is refused before the settings are written out.
        QVERIFY(logSince(mark).isEmpty());
        QCOMPARE(getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path, QStringLiteral("./Caches/Thumbs/"));
    }

    void saveNeverReplaces()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("save"));
        // A 16 by 8 image is used so the check below shows the file keeps that size and is not
        // scaled.
        QImage img(16, 8, QImage::Format_Grayscale8);
        img.fill(7);
        const QString path = dir + QStringLiteral("/t.jpg");
        QVERIFY(KMImageManager::saveThumbnail(img, path));
        QCOMPARE(QImageReader(path).size(), QSize(16, 8));
        // Readable like any other new file, not private to this user as the
        // temporary file was.
        QFile plain(dir + QStringLiteral("/plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // The saved file gets the same permissions as a plain file just created in the same
        // folder.
        QCOMPARE(QFileInfo(path).permissions(), plain.permissions());
        QVERIFY(plain.remove());
        const QByteArray first = readFile(path);
        img.fill(200);
        // A second save to an existing path fails and leaves the first file's bytes as they were;
        // a save into a folder that does not exist fails too.
        QVERIFY(!KMImageManager::saveThumbnail(img, path));
        QCOMPARE(readFile(path), first);
        QVERIFY(!KMImageManager::saveThumbnail(img, dir + QStringLiteral("/missing/t.jpg")));
        // No leftovers of the failed attempts.
        QCOMPARE(filesBelow(dir), QStringList{"t.jpg"});
    }
};

QUORIN_TEST_MAIN(TestThumbCard)
#include "tst_thumbcard.moc"
