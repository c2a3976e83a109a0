/*
 * Tests image loading, read-ahead, saving with changed patient and study records, thumbnails and
 * thumbnail cache names, all through one Qt test class. Each test writes its DICOM input with
 * DicomFactory into a folder made fresh by init, loads it through the shared single-files store,
 * and cleanup empties that store so the next test starts with no images. The read-ahead tests
 * drive KMReadAhead in the order it needs: start a list, take its files in list order, then
 * dispose of each data set. Memory is checked with memoryOf and memoryBoundOf and watched through
 * an on-begin hook. Saving tests read values back from the written file and check that the source
 * file's bytes stay unchanged.
 */
#include "DicomFactory.h"
#include "QuorinTest.h"

#include <QElapsedTimer>

#include <dcmtk/dcmdata/dcfilefo.h>

#include "KMConfig.h"
#include "KMDicomImage.h"
#include "KMDicomNesting.h"
#include "KMImage.h"
#include "KMImageManager.h"
#include "KMReadAhead.h"
#include "KMSingleFilesDatas.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QFileInfo>
#include <QThread>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <numeric>

namespace {
// Writes a test file of a kind named in the tables below.
bool makeFile(const QString &kind, const QString &path, DicomFactory::Options o = DicomFactory::Options())
{
    // Kinds are matched as exact strings, and an unknown kind returns false, so a misspelt kind in
    // a data table makes the QVERIFY around the call fail rather than test nothing.
    if (kind == QLatin1String("monochrome"))
        return DicomFactory::writeMonochrome(path, o).ok;
    if (kind == QLatin1String("rgb"))
        return DicomFactory::writeRgb(path, o).ok;
    if (kind == QLatin1String("jpeg"))
        return DicomFactory::writeCompressed(path, o).ok;
    if (kind == QLatin1String("deflated"))
        return DicomFactory::writeDeflated(path, o).ok;
    if (kind == QLatin1String("presentation state"))
        return DicomFactory::writePresentationState(path, o).ok;
    // The truncated kind fixes the size at 256 x 256, whatever the options say. It writes a
    // complete file at path plus ".full" and then writes a cut copy of it to path, and both steps
    // must succeed.
    if (kind == QLatin1String("truncated")) {
        o.rows = 256;
        o.columns = 256;
        return DicomFactory::writeMonochrome(path + QStringLiteral(".full"), o).ok
            && DicomFactory::writeTruncated(path + QStringLiteral(".full"), path);
    }
    if (kind == QLatin1String("text"))
        return DicomFactory::writeNonDicom(path);
    // Same writer as "text", but with an empty byte array as the content.
    if (kind == QLatin1String("empty"))
        return DicomFactory::writeNonDicom(path, QByteArray());
    // Nothing is written and success is reported, so the path stays absent for the missing-file
    // row.
    if (kind == QLatin1String("missing"))
        return true;
    return false;
}

// DicomFactory::read fills x with the file's transfer syntax, and the returned object is deleted
// at once because only the syntax is wanted. If x is never written, the result stays EXS_Unknown.
E_TransferSyntax fileXfer(const QString &path)
{
    E_TransferSyntax x = EXS_Unknown;
    delete DicomFactory::read(path, &x);
    return x;
}

// Mean and extremes of a grey thumbnail.
void greyStats(const QImage &img, int *min, int *max, double *mean)
{
    // Converting to Grayscale8 gives one byte per pixel, so each scan line can be indexed by x
    // directly. Starting min at 255 and max at 0 lets the first pixel set both.
    const QImage g = img.convertToFormat(QImage::Format_Grayscale8);
    *min = 255;
    *max = 0;
    qint64 sum = 0;
    for (int y = 0; y < g.height(); ++y)
        for (int x = 0; x < g.width(); ++x) {
            const int v = g.constScanLine(y)[x];
            *min = qMin(*min, v);
            *max = qMax(*max, v);
            // The sum is a qint64, so a large thumbnail at 255 per pixel cannot overflow it.
            sum += v;
        }
    *mean = double(sum) / (g.width() * g.height());
}

// Returns false at the first pixel whose red, green and blue differ. An image with no pixels
// counts as grey.
bool isGrey(const QImage &img)
{
    const QImage c = img.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) {
            const QRgb p = c.pixel(x, y);
            if (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p))
                return false;
        }
    return true;
}
} // namespace

// Each test writes its files into dir, a folder that init makes anew before every test, and loads
// them into the shared store, which cleanup empties afterwards.
class TestImage : public QObject
{
    Q_OBJECT
    QString dir;

    // Adds the file to the shared store and returns the image the store made for it. On a bad
    // condition the full text is logged, so a failing test shows why. Callers check the returned
    // pointer, which stays nullptr unless addFile set it.
    KMImage *load(const QString &path)
    {
        KMImage *img = nullptr;
        const KMCondition c = getSingleFilesDatas()->addFile(path, &img, false, true, true);
        if (c.bad())
            qWarning("%s", qPrintable(c.createFullText()));
        return img;
    }

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }
    void init() { dir = QuorinTest::freshDir(QStringLiteral("img")); }
    // clear(true) leaves imageCount at zero, as storeHoldsWhatWasAddedSinceEmptying shows, so the
    // counts each test compares start from nothing.
    void cleanup() { getSingleFilesDatas()->clear(true); }

    void load_data()
    {
        // good is the expected state of the condition and image whether an image object results.
        // reason is a substring the error text must contain, and dcmtkDetails whether the
        // condition carries details.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("good");
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("dcmtkDetails");
        QTest::newRow("monochrome 16 bit") << "monochrome" << true << true << "" << false;
        QTest::newRow("rgb") << "rgb" << true << true << "" << false;
        QTest::newRow("jpeg lossless") << "jpeg" << true << true << "" << false;
        // A presentation state loads without error but yields no image object.
        QTest::newRow("presentation state") << "presentation state" << true << false << "" << false;
        QTest::newRow("truncated") << "truncated" << false << false << "unvollständig" << true;
        QTest::newRow("text file") << "text" << false << false << "keine DICOM-Datei" << true;
        QTest::newRow("empty file") << "empty" << false << false << "leer" << false;
        QTest::newRow("missing file") << "missing" << false << false << "existiert nicht" << false;
    }
    void load()
    {
        QFETCH(QString, kind);
        QFETCH(bool, good);
        QFETCH(bool, image);
        QFETCH(QString, reason);
        QFETCH(bool, dcmtkDetails);
        const QString path = dir + QStringLiteral("/f.dcm");
        QVERIFY(makeFile(kind, path));
        // A non-null sentinel, so the nullptr comparison below only passes when addFile itself
        // writes nullptr for a file that gives no image.
        KMImage *img = reinterpret_cast<KMImage *>(quintptr(1));
        const KMCondition c = getSingleFilesDatas()->addFile(path, &img, false, true, true);
        QCOMPARE(c.good(), good);
        QCOMPARE(img != nullptr, image);
        QCOMPARE(getSingleFilesDatas()->imageCount(), image ? 1 : 0);
        if (!good) {
            // The error text must name the file by its native path as well as the reason.
            QVERIFY2(c.text().contains(QDir::toNativeSeparators(path)), qPrintable(c.text()));
            QVERIFY2(c.text().contains(reason), qPrintable(c.text()));
            QCOMPARE(!c.details().isEmpty(), dcmtkDetails);
        }

        // Read ahead in the worker thread, the file comes out the same.
        getSingleFilesDatas()->clear(true);
        KMReadAhead ahead;
        ahead.start({path});
        KMReadAhead::Read read;
        QVERIFY(ahead.take(path, &read));
        // The same sentinel as for the direct load.
        img = reinterpret_cast<KMImage *>(quintptr(1));
        // The worker's condition, data set and records are handed to the store in place of reading
        // the file. Text and details must then equal those of the direct load, so both paths
        // report failures identically.
        const KMCondition r =
            getSingleFilesDatas()->addReadFile(path, read.condition, read.dataset, &img, true, &read.records);
        QCOMPARE(r.good(), good);
        QCOMPARE(img != nullptr, image);
        QCOMPARE(getSingleFilesDatas()->imageCount(), image ? 1 : 0);
        QCOMPARE(r.text(), c.text());
        QCOMPARE(r.details(), c.details());
    }

    // What was read ahead is handed over for its own file only, with the
    // identity the file had before it was read.
    void readAheadHandsOverOnlyItsOwnFile()
    {
        const QString a = dir + QStringLiteral("/a.dcm"), b = dir + QStringLiteral("/b.dcm");
        QVERIFY(DicomFactory::writeMonochrome(a).ok);
        QVERIFY(DicomFactory::writeMonochrome(b).ok);
        // Taken before any read, so the test can show that the identity handed over is the one the
        // file had before it was read.
        const KMFileIdentity before = KMFileIdentity::of(a);
        KMReadAhead ahead;
        KMReadAhead::Read read;
        ahead.start({a});
        // Taking a path other than the one pending fails, and, as the comment says, drops the read
        // of a, so the next take of a fails as well.
        QVERIFY(!ahead.take(b, &read)); // drops the read of a
        QVERIFY(!ahead.take(a, &read));
        // Starting again is needed before a can be taken.
        ahead.start({a});
        QVERIFY(ahead.take(a, &read));
        QVERIFY(read.condition.good());
        QVERIFY(read.identity == before);
        QVERIFY(read.dataset && read.dataset->tagExists(DCM_PixelData));
        // After take the caller owns the data set and must delete it.
        delete read.dataset;
        // Left untaken on purpose, so the reader's destruction has to drop it.
        ahead.start({b}); // dropped unclaimed when the reader goes
    }

    void readAheadGoesThroughTheListInOrder_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("loadAll");
        QTest::newRow("one reader, every value") << 1 << true;
        QTest::newRow("three readers, attributes only") << 3 << false;
    }

    // Over a list longer than it reads ahead: every file in list order, as
    // read (identity before, records of its own data set), whatever reader
    // read it; a file out of order ends the reading, and nothing after it
    // is handed over. What is taken may go back to be deleted by a reader.
    void readAheadGoesThroughTheListInOrder()
    {
        QFETCH(int, threads);
        QFETCH(bool, loadAll);
        QStringList paths;
        QStringList uids;
        // More than twice maxFiles files, so the list is longer than what is read ahead at once.
        // Each file gets patient ID P<i>, and its SOP instance UID is kept, so every read can be
        // matched to its list position.
        for (int i = 0; i < KMReadAhead::maxFiles * 2 + 3; ++i) {
            paths << dir + QStringLiteral("/list%1.dcm").arg(i);
            DicomFactory::Options o;
            o.patientId = QStringLiteral("P%1").arg(i);
            const DicomFactory::Written w = DicomFactory::writeMonochrome(paths.last(), o);
            QVERIFY(w.ok);
            uids << w.sopInstanceUid;
        }
        KMReadAhead ahead;
        ahead.start(paths, loadAll, threads);
        for (int i = 0; i < paths.size(); ++i) {
            KMReadAhead::Read read;
            QVERIFY(ahead.take(paths.at(i), &read));
            QVERIFY(read.condition.good());
            QVERIFY(read.dataset);
            DcmElement *pixels = nullptr;
            QVERIFY(read.dataset->findAndGetElement(DCM_PixelData, pixels).good());
            // With loadAll false the pixel data element exists but its value is left on disk.
            QCOMPARE(pixels->valueLoaded(), loadAll);
            // Gives the data set back to be deleted by a reader. The checks after it use only the
            // read's identity and records, not the data set.
            ahead.dispose(read.dataset);
            QVERIFY(read.identity == KMFileIdentity::of(paths.at(i)));
            QVERIFY(read.records.valid);
            QCOMPARE(read.records.image.sopInstanceUid, uids.at(i));
            QCOMPARE(read.records.patient.patientId(), QStringLiteral("P%1").arg(i));
        }
        KMReadAhead::Read read;
        // Once the whole list has been taken, the reading is over, and even the first file is no
        // longer handed over.
        QVERIFY(!ahead.take(paths.first(), &read));

        ahead.start(paths, loadAll, threads);
        QVERIFY(ahead.take(paths.at(0), &read));
        ahead.dispose(read.dataset);
        // Skipping file 1 is out of order, so the take fails. As the comment above says, that also
        // ends the reading, so file 1 cannot be taken afterwards.
        QVERIFY(!ahead.take(paths.at(2), &read));
        QVERIFY(!ahead.take(paths.at(1), &read));
    }

    // What a read holds in memory, whatever the file's size on disk: values
    // left on disk count nothing, a deflated file all it unpacks to, and
    // compressed pixel data their fragments.
    void memoryOfARead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("loadAll");
        // pixelsHeld says whether the pixel data counts toward the read's memory. A deflated file
        // holds it even when only attributes are loaded, because all of it is unpacked.
        QTest::addColumn<bool>("pixelsHeld");
        QTest::newRow("explicit, every value") << "monochrome" << true << true;
        QTest::newRow("explicit, attributes only") << "monochrome" << false << false;
        QTest::newRow("deflated, attributes only") << "deflated" << false << true;
        QTest::newRow("jpeg lossless, every value") << "jpeg" << true << true;
        QTest::newRow("jpeg lossless, attributes only") << "jpeg" << false << false;
    }
    void memoryOfARead()
    {
        QFETCH(QString, kind);
        QFETCH(bool, loadAll);
        QFETCH(bool, pixelsHeld);
        const QString path = dir + QStringLiteral("/m.dcm");
        DicomFactory::Options o;
        // 512 x 512 pixels, so pixel data clearly outweighs the attributes.
        o.rows = o.columns = 512;
        QVERIFY(makeFile(kind, path, o));
        const qint64 onDisk = QFileInfo(path).size();
        // The pixels as they lie in the file (compressed ones as compressed).
        const qint64 pixelsStored = kind == QLatin1String("jpeg") ? onDisk - 4096 : qint64(512) * 512 * 2;
        DcmDataset *ds = nullptr;
        QVERIFY(KMImage::loadFile(path, &ds, true, loadAll).good());
        // loadFile hands the data set to the caller, and the unique_ptr deletes it on every
        // return, failing checks included.
        std::unique_ptr<DcmDataset> owned(ds);
        const qint64 memory = KMReadAhead::memoryOf(ds);
        if (pixelsHeld) {
            // Memory held must lie within 64 KiB above the stored pixels, e.g. between 524,288 and
            // 589,824 bytes for the uncompressed rows.
            QVERIFY2(memory >= pixelsStored, qPrintable(QString::number(memory)));
            QVERIFY2(memory < pixelsStored + 64 * 1024, qPrintable(QString::number(memory)));
        } else {
            // Without pixel data in memory, the attributes alone stay under 64 KiB.
            QVERIFY2(memory < 64 * 1024, qPrintable(QString::number(memory)));
        }
        if (kind == QLatin1String("deflated"))
            QVERIFY2(onDisk * 4 < memory, qPrintable(QString::number(onDisk)));
    }

    // What a read-ahead reader knows of a file before reading it: a bound of
    // what it holds once read, which a data set read as stored keeps to
    // (however many tiny elements it has), and none for one that DCMTK
    // inflates or that is no regular file (and is not opened).
    void memoryBoundOfAFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("bounded");
        QTest::newRow("explicit") << "monochrome" << true;
        QTest::newRow("jpeg lossless") << "jpeg" << true;
        QTest::newRow("nested sequences, more elements than bytes") << "nested" << true;
        QTest::newRow("without file meta information") << "no meta" << true;
        QTest::newRow("no DICOM file") << "text" << true;
        QTest::newRow("deflated") << "deflated" << false;
        QTest::newRow("deflated, nested sequences") << "deflated nested" << false;
        QTest::newRow("two transfer syntaxes, the first deflated") << "two syntaxes" << false;
        QTest::newRow("a pipe") << "pipe" << false;
        QTest::newRow("a folder") << "folder" << false;
    }
    void memoryBoundOfAFile()
    {
        QFETCH(QString, kind);
        QFETCH(bool, bounded);
        const QString path = dir + QStringLiteral("/b.dcm");
        const QByteArray name = QFile::encodeName(path);
        // The length is given explicitly because the literal contains NUL bytes, which would end a
        // plain C string early.
        const QByteArray explicitLe("\x02\x00\x10\x00UI\x14\x00" "1.2.840.10008.1.2.1", 27);
        if (kind == QLatin1String("nested")) {
            // Nested eight levels short of KMMaxSequenceDepth, so the file still loads while
            // holding more elements than bytes.
            QVERIFY(DicomFactory::writeNested(path, KMMaxSequenceDepth - 8).ok);
        } else if (kind == QLatin1String("deflated nested")) {
            QVERIFY(DicomFactory::writeNested(path, KMMaxSequenceDepth - 8, DicomFactory::Nesting::Deflated).ok);
        } else if (kind == QLatin1String("no meta")) {
            std::unique_ptr<DcmDataset> ds(DicomFactory::monochromeDataset());
            // Saving a bare DcmDataset writes implicit little endian with no file meta
            // information.
            QVERIFY(ds->saveFile(name.constData(), EXS_LittleEndianImplicit).good());
        } else if (kind == QLatin1String("two syntaxes")) {
            QVERIFY(DicomFactory::writeMonochrome(path).ok);
            QByteArray bytes = QuorinTest::readFile(path);
            // The element is searched for followed by a NUL pad byte. It must lie past byte 132,
            // that is after the 128-byte preamble and the four-byte prefix, so the inserted
            // element lands in the meta information and not in the preamble.
            const int at = int(bytes.indexOf(explicitLe + '\0'));
            QVERIFY(at > 132);
            // Before the one that DCMTK wrote: not only the last counts.
            bytes.insert(at, QByteArray("\x02\x00\x10\x00UI\x16\x00" "1.2.840.10008.1.2.1.99", 30));
            QVERIFY(QuorinTest::writeFile(path, bytes));
        } else if (kind == QLatin1String("pipe")) {
            // A named pipe. Opening it for reading would block until a writer appears, which is
            // why the bound must come out negative without opening it.
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(makeFile(kind, path));
        }
        const qint64 bound = KMReadAhead::memoryBoundOf(path);
        // A negative bound means none is known, and the loads below are skipped.
        QCOMPARE(bound >= 0, bounded);
        if (!bounded)
            return;
        // Both ways of loading must stay within the bound, attribute-only as well as every value.
        for (const bool loadAll : {true, false}) {
            DcmDataset *ds = nullptr;
            const KMCondition c = KMImage::loadFile(path, &ds, true, loadAll);
            std::unique_ptr<DcmDataset> owned(ds);
            // Only the text file fails to load; the memory of whatever it left is still checked
            // against the bound.
            QCOMPARE(c.good(), kind != QLatin1String("text"));
            const qint64 memory = KMReadAhead::memoryOf(ds);
            QVERIFY2(memory <= bound, qPrintable(QStringLiteral("%1 > %2").arg(memory).arg(bound)));
            if (kind == QLatin1String("nested"))
                QVERIFY2(memory > QFileInfo(path).size(), qPrintable(QString::number(memory)));
        }
    }

    void readAheadBoundsItsMemory_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("loadAll");
        // The bound for the read-ahead in MiB, shifted to bytes below.
        QTest::addColumn<int>("boundMb");
        // Files in list order, as kind and count: s small (8 KB), p plain
        // (512 KB); deflated, a few KB on disk: B 4.5 MB, M 8 MB, H 18 MB,
        // X 72 MB once read.
        QTest::addColumn<QString>("order");
        // The files ahead at once are counted from the hook's begin events, not from the
        // read-ahead's own bookkeeping.
        QTest::addColumn<int>("aheadAtLeast"); // files ahead at once, somewhere in the run
        // In "M6 X1 M7" a letter names a kind and the number that follows how many files of it
        // come next, here 6 M, 1 X and 7 M.
        QTest::newRow("one reader, every value") << 1 << true << 64 << "M14" << 3;
        QTest::newRow("four readers, attributes only") << 4 << false << 64 << "M14" << 3;
        QTest::newRow("one reader, a file over the bound") << 1 << true << 64 << "M6 X1 M7" << 3;
        QTest::newRow("four readers, a file over the bound") << 4 << false << 64 << "M6 X1 M7" << 3;
        // As the journal reads: many small files make the next ones look small.
        QTest::newRow("four readers, small then big deflated") << 4 << false << 8 << "s40 B4" << 8;
        QTest::newRow("four readers, big deflated first") << 4 << false << 8 << "B4 s8" << 4;
        QTest::newRow("four readers, all big deflated") << 4 << false << 8 << "B8" << 2;
        QTest::newRow("one reader, all big deflated") << 1 << true << 8 << "B8" << 2;
        QTest::newRow("four readers, one file over the bound") << 4 << false << 8 << "s12 H1 s12" << 8;
        QTest::newRow("four readers, mixed") << 4 << false << 8 << "s20 B2 p6 B1 s33 B3 H1 s4 p2 B2" << 8;
        QTest::newRow("one reader, mixed") << 1 << true << 8 << "s20 B2 p6 B1 s33 B3 H1 s4 p2 B2" << 8;
    }

    // Whatever the order of sizes and transfer syntaxes, what is ahead of
    // the file taken last (each file counted from the moment a reader begins
    // it, at what it holds once read) is at most the bound plus one file;
    // every file is handed over in order, the one larger than the bound too.
    void readAheadBoundsItsMemory()
    {
        QFETCH(int, threads);
        QFETCH(bool, loadAll);
        QFETCH(int, boundMb);
        QFETCH(QString, order);
        QFETCH(int, aheadAtLeast);
        // The side length in pixels for each kind letter, at two bytes per pixel. s gives 64 * 64
        // * 2 = 8,192 bytes and B gives 1536 * 1536 * 2 = 4,718,592 bytes, about 4.5 MB.
        const QHash<QChar, int> sides{{'s', 64}, {'p', 512}, {'B', 1536}, {'M', 2048}, {'H', 3072}, {'X', 6144}};
        QStringList paths;
        QStringList uids;
        for (const QString &run : order.split(QLatin1Char(' '))) {
            const QChar kind = run.at(0);
            QVERIFY(sides.contains(kind));
            // The number after the letter is the count of files in the run, e.g. 14 for "M14".
            for (int n = run.mid(1).toInt(); n > 0; --n) {
                paths << dir + QStringLiteral("/f%1.dcm").arg(paths.size());
                DicomFactory::Options o;
                o.rows = o.columns = sides.value(kind);
                // Upper-case letters stand for deflated files, lower-case ones for plain
                // monochrome.
                const bool deflated = kind.isUpper();
                const DicomFactory::Written w = deflated ? DicomFactory::writeDeflated(paths.last(), o)
                                                         : DicomFactory::writeMonochrome(paths.last(), o);
                QVERIFY(w.ok);
                uids << w.sopInstanceUid;
                if (deflated)
                    QVERIFY(QFileInfo(paths.last()).size() * 8 < qint64(o.rows) * o.columns * 2);
            }
        }
        // Through the hook, apart from the read-ahead's own accounting: for
        // each file begun, the files ahead at that moment.
        std::mutex mutex;
        // For each file begun, its list index and the index of the first file not yet taken at
        // that moment.
        std::vector<std::pair<int, int>> begun; // index, first not taken
        // Reader threads call the hook concurrently, so each append to begun is made under the
        // mutex.
        KMReadAhead::setOnBegin([&](int index, int first) {
            std::lock_guard<std::mutex> lock(mutex);
            begun.emplace_back(index, first);
        });
        // Resets the hook on every exit, failed checks included, so no later reader calls into a
        // lambda whose locals are gone.
        const auto noHook = qScopeGuard([] { KMReadAhead::setOnBegin(nullptr); });
        // MiB to bytes, e.g. 64 << 20 = 67,108,864.
        const qint64 bound = qint64(boundMb) << 20;
        KMReadAhead ahead(bound);
        ahead.start(paths, loadAll, threads);
        // Time for the readers to fill up to what they may hold.
        auto settle = [&] {
            std::size_t last = 0;
            QElapsedTimer stable, total;
            stable.start();
            total.start();
            while (total.elapsed() < 10000 && stable.elapsed() < 300) {
                QThread::msleep(20);
                std::lock_guard<std::mutex> lock(mutex);
                if (begun.size() != last) {
                    last = begun.size();
                    stable.start();
                }
            }
        };
        // Before the first take the readers fill up to the bound, so the most that may be held
        // ahead is reached here.
        settle();
        std::vector<qint64> memory;
        for (int i = 0; i < paths.size(); ++i) {
            KMReadAhead::Read read;
            QVERIFY(ahead.take(paths.at(i), &read));
            QVERIFY(read.condition.good());
            QCOMPARE(read.records.image.sopInstanceUid, uids.at(i));
            // The memory of each taken file, stored by list position so that begin events can be
            // summed over index ranges.
            memory.push_back(KMReadAhead::memoryOf(read.dataset));
            ahead.dispose(read.dataset);
            // A second pause halfway through, so the refill after half the list has been taken is
            // observed as well.
            if (i == paths.size() / 2)
                settle();
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Every file is begun exactly once, the one larger than the bound included.
        QCOMPARE(int(begun.size()), paths.size());
        qint64 mostHeld = 0;
        int mostAhead = 0;
        for (const auto &[index, first] : begun) {
            QVERIFY(first <= index);
            // What was held ahead at a begin event is the memory of the files from the first
            // untaken one to the one begun, inclusive. For first 3 and index 5 that is memory[3] +
            // memory[4] + memory[5], and three files ahead.
            mostHeld = qMax(mostHeld, std::accumulate(memory.begin() + first, memory.begin() + index + 1, qint64(0)));
            mostAhead = qMax(mostAhead, index - first + 1);
        }
        const qint64 largest = *std::max_element(memory.begin(), memory.end());
        // The bound may be exceeded by at most one file, so the largest file taken sets the
        // allowance.
        QVERIFY2(mostHeld <= bound + largest, qPrintable(QStringLiteral("%1 held ahead").arg(mostHeld)));
        // It did read ahead.
        QVERIFY2(mostAhead >= aheadAtLeast, qPrintable(QStringLiteral("%1 files ahead").arg(mostAhead)));
    }

    void changedRecordsInSavedFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("xfer");
        QTest::addColumn<int>("expectedXfer");
        // A requested syntax of EXS_Unknown keeps the file's own syntax: explicit little endian
        // for monochrome and JPEG lossless for the jpeg kind.
        const int ele = EXS_LittleEndianExplicit, ile = EXS_LittleEndianImplicit, jpl = EXS_JPEGProcess14SV1;
        QTest::newRow("monochrome, explicit") << "monochrome" << ele << ele;
        QTest::newRow("monochrome, implicit") << "monochrome" << ile << ile;
        QTest::newRow("monochrome, own syntax") << "monochrome" << int(EXS_Unknown) << ele;
        QTest::newRow("monochrome, jpeg lossless") << "monochrome" << jpl << jpl;
        QTest::newRow("rgb, explicit") << "rgb" << ele << ele;
        QTest::newRow("rgb, jpeg lossless") << "rgb" << jpl << jpl;
        QTest::newRow("jpeg, decompressed") << "jpeg" << ele << ele;
        QTest::newRow("jpeg, own syntax") << "jpeg" << int(EXS_Unknown) << jpl;
    }
    void changedRecordsInSavedFile()
    {
        QFETCH(QString, kind);
        QFETCH(int, xfer);
        QFETCH(int, expectedXfer);
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(makeFile(kind, src));
        const QByteArray before = QuorinTest::readFile(src);
        // The decoded pixel bytes of the source. They must come out the same in every syntax the
        // copy is written in.
        const QByteArray pixels = DicomFactory::pixelBytes(src);
        QVERIFY(!pixels.isEmpty());
        const QString sop = DicomFactory::value(src, DCM_SOPInstanceUID);

        KMImage *img = load(src);
        QVERIFY(img);
        // Keeps the SOP instance UID, which both the data set and the file meta information of the
        // copy must then still carry.
        img->lockUID(true);
        KMPatientInfo p = img->patient()->patientInfo();
        p.setPatientId(QStringLiteral("NEW-ID"));
        p.name = KMPersonName(QStringLiteral("Neumann"), QStringLiteral("Anna"));
        p.birthDateTime = QDateTime(QDate(1980, 3, 4), QTime(0, 0));
        img->patient()->setPatientInfo(p, true);
        KMStudyInfo s = img->study()->studyInfo();
        s.description = QStringLiteral("Schädel");
        s.accessionNumber = QStringLiteral("ACC-NEW");
        img->study()->setStudyInfo(s, true);

        // The requested transfer syntax is passed through as an E_TransferSyntax; the check on the
        // written file follows below.
        const KMCondition c = img->saveImage(out, 0, -1, E_TransferSyntax(xfer));
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QCOMPARE(DicomFactory::value(out, DCM_PatientID), QStringLiteral("NEW-ID"));
        QCOMPARE(DicomFactory::value(out, DCM_PatientName), QStringLiteral("Neumann^Anna"));
        // The birth date is written in DICOM's YYYYMMDD form: 4 March 1980 becomes "19800304".
        QCOMPARE(DicomFactory::value(out, DCM_PatientBirthDate), QStringLiteral("19800304"));
        QCOMPARE(DicomFactory::value(out, DCM_StudyDescription), QStringLiteral("Schädel"));
        QCOMPARE(DicomFactory::value(out, DCM_AccessionNumber), QStringLiteral("ACC-NEW"));
        QCOMPARE(DicomFactory::value(out, DCM_SOPInstanceUID), sop);
        QCOMPARE(DicomFactory::value(out, DCM_MediaStorageSOPInstanceUID), sop);
        QCOMPARE(int(fileXfer(out)), expectedXfer);
        QCOMPARE(DicomFactory::pixelBytes(out), pixels);
        // Saving writes only the new file; the source stays byte for byte as it was.
        QCOMPARE(QuorinTest::readFile(src), before);
    }

    void unchangedRecordsLeaveAttributesAsTheyAre()
    {
        DicomFactory::Options o;
        // A name with a blank and a suffix, and a birth time with a fraction, both of which
        // rewriting could alter.
        o.patientName = QStringLiteral("Muster ^Max^^Dr.");
        o.extra = {{DCM_PatientBirthTime, QStringLiteral("101500.123")}};
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        // Records written back without a change must reach the copy exactly as they were read, and
        // must add no character set.
        img->patient()->setPatientInfo(img->patient()->patientInfo(), true); // written back unchanged
        QVERIFY(img->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        QCOMPARE(DicomFactory::value(out, DCM_PatientName), o.patientName);
        QCOMPARE(DicomFactory::value(out, DCM_PatientBirthTime), QStringLiteral("101500.123"));
        QVERIFY(DicomFactory::value(out, DCM_SpecificCharacterSet).isEmpty());
    }

    void characterSetOfChangedRecords_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("expectedCharset");
        // ASCII into a file without a character set adds none, and a Latin-1 character adds ISO_IR
        // 100. An existing set is kept as long as it can hold the name, and Cyrillic into Latin-1
        // moves the file to ISO_IR 192.
        QTest::newRow("ascii into a file without character set") << "" << "Plain" << "";
        QTest::newRow("umlaut into a file without character set") << "" << "Müller" << "ISO_IR 100";
        QTest::newRow("umlaut into latin-1") << "ISO_IR 100" << "Müller" << "ISO_IR 100";
        QTest::newRow("umlaut into utf-8") << "ISO_IR 192" << "Müller" << "ISO_IR 192";
        QTest::newRow("cyrillic into latin-1") << "ISO_IR 100" << "Иванов" << "ISO_IR 192";
    }
    void characterSetOfChangedRecords()
    {
        QFETCH(QString, charset);
        QFETCH(QString, family);
        QFETCH(QString, expectedCharset);
        DicomFactory::Options o;
        o.characterSet = charset;
        // A Latin-1 description in the file, which must read the same after the file's character
        // set has changed.
        o.studyDescription = QStringLiteral("Hände");
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        KMPatientInfo p = img->patient()->patientInfo();
        p.name.familyName = family;
        img->patient()->setPatientInfo(p, true);
        QVERIFY(img->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        QCOMPARE(DicomFactory::value(out, DCM_SpecificCharacterSet), expectedCharset);
        // Only the family name changes; the given name from the file stays.
        QCOMPARE(DicomFactory::value(out, DCM_PatientName), family + QStringLiteral("^Max"));
        QCOMPARE(DicomFactory::value(out, DCM_StudyDescription), o.studyDescription);
    }

    // A new patient ID leaves the name in every script and the character
    // set as they were, byte for byte.
    void newIdKeepsTheWholeName_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("given"); // as the file is written
        QTest::addColumn<QByteArray>("name");  // as the file holds it
        QTest::addColumn<QString>("family");
        QTest::newRow("ISO 2022 IR 87, Japanese")
            << "\\ISO 2022 IR 87" << QStringLiteral("Yamada^Tarou=山田^太郎=やまだ^たろう")
            << QByteArray("Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B")
            << "Yamada";
        // Two-byte characters whose bytes read as '=' and '^'.
        QTest::newRow("ISO 2022 IR 87, separator bytes inside characters")
            << "\\ISO 2022 IR 87" << QStringLiteral("殉^Kana=渊")
            << QByteArray("\x1b$B=^\x1b(B^Kana=\x1b$B^=\x1b(B") << "殉";
        QTest::newRow("ISO 2022 IR 149, Korean")
            << "\\ISO 2022 IR 149" << QStringLiteral("Hong^Gildong=洪^吉當=홍^길동")
            << QByteArray("Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd3\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf")
            << "Hong";
        QTest::newRow("UTF-8, Chinese") << "ISO_IR 192" << QStringLiteral("Wang^XiaoDong=王^小東")
                                        << QStringLiteral("Wang^XiaoDong=王^小東").toUtf8() << "Wang";
        QTest::newRow("Latin-1, empty ideographic group") << "ISO_IR 100" << QStringLiteral("Müller^Hans==MUELLER^HANS")
                                                          << QByteArray("M\xfcller^Hans==MUELLER^HANS") << "Müller";
    }
    void newIdKeepsTheWholeName()
    {
        QFETCH(QString, charset);
        QFETCH(QString, given);
        QFETCH(QByteArray, name);
        QFETCH(QString, family);
        DicomFactory::Options o;
        o.characterSet = charset;
        o.patientName = given;
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        // The raw bytes of the name as the source holds them, before any change is made.
        QCOMPARE(DicomFactory::rawValue(src, DCM_PatientName), name);
        KMImage *img = load(src);
        QVERIFY(img);
        KMPatientInfo p = img->patient()->patientInfo();
        // The family name must be decoded correctly even where the bytes of a two-byte character
        // match a separator.
        QCOMPARE(p.name.familyName, family);
        p.setPatientId(QStringLiteral("NEW-ID"));
        img->patient()->setPatientInfo(p, true);
        QVERIFY(img->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        QCOMPARE(DicomFactory::value(out, DCM_PatientID), QStringLiteral("NEW-ID"));
        // Changing only the ID must leave both the name and the character set identical at byte
        // level, in every script.
        QCOMPARE(DicomFactory::rawValue(out, DCM_PatientName), name);
        QCOMPARE(DicomFactory::rawValue(out, DCM_SpecificCharacterSet),
                 DicomFactory::rawValue(src, DCM_SpecificCharacterSet));
    }

    void datasetHandedOutCarriesRecords()
    {
        const QString src = dir + QStringLiteral("/src.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src).ok);
        const QByteArray before = QuorinTest::readFile(src);
        KMImage *img = load(src);
        QVERIFY(img);
        KMPatientInfo p = img->patient()->patientInfo();
        p.setPatientId(QStringLiteral("LATER"));
        // The patient ID is changed and a new UID created without saving anything, to see whether
        // the data set handed out carries both.
        img->patient()->setPatientInfo(p, false);
        KMImageInfo i = img->imageInfo();
        i.createUID();
        img->setImageInfo(i);
        KMAccessProtector guard;
        // The data set handed out must already contain the changed records and UID, and the
        // image's identity must report the new UID too.
        DcmDataset *ds = img->prepareDatasetManipulation(guard, false, false, false, true);
        QVERIFY(ds);
        OFString v;
        ds->findAndGetOFString(DCM_PatientID, v);
        QCOMPARE(QString::fromLatin1(v.c_str()), QStringLiteral("LATER"));
        ds->findAndGetOFString(DCM_SOPInstanceUID, v);
        QCOMPARE(QString::fromLatin1(v.c_str()), i.sopInstanceUid);
        QCOMPARE(img->imageIdent().sopInstanceUid, i.sopInstanceUid);
        // Handing out the data set changes nothing in the source file.
        QCOMPARE(QuorinTest::readFile(src), before);
    }

    void recordChangedBackReachesTheFile()
    {
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        const KMPatientInfo original = img->patient()->patientInfo();
        KMPatientInfo p = original;
        p.setPatientId(QStringLiteral("INTERIM"));
        // The interim ID is set first, then the data set is prepared, so it takes up INTERIM.
        img->patient()->setPatientInfo(p, true);
        KMAccessProtector guard;
        QVERIFY(img->prepareDatasetManipulation(guard, false, false, false, true));
        // Setting the original back after the data set holds INTERIM must still reach the saved
        // file, which must show the original ID.
        img->patient()->setPatientInfo(original, false);
        QVERIFY(img->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        QCOMPARE(DicomFactory::value(out, DCM_PatientID), original.patientId());
    }

    void freeMemoryKeepsChanges_data()
    {
        QTest::addColumn<bool>("discardChanges");
        QTest::addColumn<QString>("description");
        QTest::newRow("changed data set kept") << false << "DIRECT";
        // Discarding drops the edit made directly in the data set, and the description the source
        // file holds, Thorax, comes back.
        QTest::newRow("changed data set discarded") << true << "Thorax";
    }
    void freeMemoryKeepsChanges()
    {
        QFETCH(bool, discardChanges);
        QFETCH(QString, description);
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        KMPatientInfo p = img->patient()->patientInfo();
        p.setPatientId(QStringLiteral("RECORD"));
        img->patient()->setPatientInfo(p, true);
        {
            KMAccessProtector guard;
            DcmDataset *ds = img->prepareDatasetManipulation(guard, true, false, false, true);
            QVERIFY(ds);
            ds->putAndInsertString(DCM_StudyDescription, "DIRECT");
            // While the protector holds the data set, freeMemory frees nothing, and the same data
            // set pointer is handed out again.
            img->freeMemory(true, true, true); // held: nothing is freed
            QCOMPARE(img->prepareDatasetManipulation(guard, false, false, false, true), ds);
        }
        // Called after the protector is gone. discardChanges decides whether the direct edit to
        // the data set survives the reload.
        img->freeMemory(true, true, discardChanges);
        QVERIFY(img->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        QCOMPARE(DicomFactory::value(out, DCM_StudyDescription), description);
        // The changed patient record is kept in both cases.
        QCOMPARE(DicomFactory::value(out, DCM_PatientID), QStringLiteral("RECORD")); // records survive reloading
    }

    void jpegLosslessFallsBackWhenPixelsCannotBeEncoded_data()
    {
        QTest::addColumn<int>("bitsStored");
        QTest::addColumn<int>("expectedXfer");
        QTest::newRow("16 bits are encoded") << 16 << int(EXS_JPEGProcess14SV1);
        QTest::newRow("8 bits are encoded") << 8 << int(EXS_JPEGProcess14SV1);
        // Pixels with 32 bits stored cannot be JPEG-encoded, so the save still succeeds but writes
        // explicit little endian instead.
        QTest::newRow("32 bits stay uncompressed") << 32 << int(EXS_LittleEndianExplicit);
    }
    void jpegLosslessFallsBackWhenPixelsCannotBeEncoded()
    {
        QFETCH(int, bitsStored);
        QFETCH(int, expectedXfer);
        DicomFactory::Options o;
        o.bitsStored = bitsStored;
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        const KMCondition c = img->saveImage(out, 0, -1, EXS_JPEGProcess14SV1);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QCOMPARE(int(fileXfer(out)), expectedXfer);
        // In every row the pixel data must come back unchanged, whether compressed losslessly or
        // left uncompressed.
        QCOMPARE(DicomFactory::pixelBytes(out), DicomFactory::pixelBytes(src));
    }

    void lossyCopyOfALockedImageKeepsItsUid_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("locked") << true;
        QTest::newRow("not locked") << false;
    }
    void lossyCopyOfALockedImageKeepsItsUid()
    {
        QFETCH(bool, locked);
        DicomFactory::Options o;
        // Eight bits stored, so the lossy JPEG baseline encoding can be applied.
        o.bitsStored = 8;
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        const DicomFactory::Written w = DicomFactory::writeMonochrome(src, o);
        QVERIFY(w.ok);
        KMImage *img = load(src);
        QVERIFY(img);
        img->lockUID(locked);
        QVERIFY(img->saveImage(out, 0, -1, EXS_JPEGProcess1).good());
        QCOMPARE(int(fileXfer(out)), int(EXS_JPEGProcess1));
        // A locked image keeps its SOP instance UID in the lossy copy; an unlocked one gets a
        // different UID.
        QCOMPARE(DicomFactory::value(out, DCM_SOPInstanceUID) == w.sopInstanceUid, locked);
        // The source file keeps its UID in both cases.
        QCOMPARE(DicomFactory::value(src, DCM_SOPInstanceUID), w.sopInstanceUid);
    }

    void saveNeverReplacesAFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::newRow("existing file") << "existing.dcm" << "existiert bereits";
        QTest::newRow("the loaded file itself") << "src.dcm" << "existiert bereits";
        // A target folder that does not exist is refused with its own reason.
        QTest::newRow("missing folder") << "nofolder/x.dcm" << "existiert nicht";
    }
    void saveNeverReplacesAFile()
    {
        QFETCH(QString, target);
        QFETCH(QString, reason);
        const QString src = dir + QStringLiteral("/src.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src).ok);
        QVERIFY(DicomFactory::writeNonDicom(dir + QStringLiteral("/existing.dcm"), "keep me"));
        KMImage *img = load(src);
        QVERIFY(img);
        KMPatientInfo p = img->patient()->patientInfo();
        p.setPatientId(QStringLiteral("CHANGED"));
        img->patient()->setPatientInfo(p, true);
        // Hidden files are listed too, so a temporary file left behind by the failed save would
        // show up.
        const QStringList filesBefore = QDir(dir).entryList(QDir::Files | QDir::Hidden);
        const QByteArray srcBefore = QuorinTest::readFile(src);

        const KMCondition c = img->saveImage(dir + QLatin1Char('/') + target, 0, -1, EXS_LittleEndianExplicit);
        QVERIFY(c.bad());
        QVERIFY2(c.text().contains(reason), qPrintable(c.text()));
        QCOMPARE(QuorinTest::readFile(dir + QStringLiteral("/existing.dcm")), QByteArray("keep me"));
        QCOMPARE(QuorinTest::readFile(src), srcBefore);
        // The failed save must leave no file behind, temporary ones included.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), filesBefore); // no temporary file left
    }

    void storeHoldsWhatWasAddedSinceEmptying()
    {
        KMSingleFilesDatasBase *store = getSingleFilesDatas();
        QList<KMImage *> images;
        for (int i = 0; i < 3; ++i) {
            const QString path = dir + QStringLiteral("/f%1.dcm").arg(i);
            QVERIFY(DicomFactory::writeMonochrome(path).ok);
            images << load(path);
            QVERIFY(images.last());
        }
        QCOMPARE(store->imageCount(), 3);
        // Loading the same path again returns the image already in the store, and the count stays
        // at three.
        QCOMPARE(load(dir + QStringLiteral("/f1.dcm")), images.at(1)); // the same file again
        QCOMPARE(store->imageCount(), 3);

        {
            KMAccessProtector guard;
            QVERIFY(images.at(0)->prepareDatasetManipulation(guard, false, false, false, true));
            // clear(false) keeps the image the protector holds, which stays readable with its
            // records intact.
            store->clear(false); // keeps what the protector holds
            QCOMPARE(store->imageCount(), 1);
            // The patient ID the factory writes by default, read from the image that survived the
            // clearing.
            QCOMPARE(images.at(0)->patient()->patientInfo().patientId(), QStringLiteral("QT-PATIENT"));
        }
        // Once the protector is gone, the same call removes that last image.
        store->clear(false);
        QCOMPARE(store->imageCount(), 0);
        // After emptying, a file can be loaded again, and clear(true) empties the store once more.
        QVERIFY(load(dir + QStringLiteral("/f2.dcm")));
        store->clear(true);
        QCOMPARE(store->imageCount(), 0);
    }

    void loadedFileMayBeDeletedBeforeSaving()
    {
        const QString src = dir + QStringLiteral("/src.dcm"), out = dir + QStringLiteral("/out.dcm");
        DicomFactory::Options o;
        o.rows = 300;
        // At 300 x 300 the pixel data exceeds DCMTK's lazy-loading limit, so it is not read at
        // load time.
        o.columns = 300; // pixel data above DCMTK's lazy-loading limit
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        const QByteArray pixels = DicomFactory::pixelBytes(src);
        KMImage *img = load(src);
        QVERIFY(img);
        // The save must still work, with identical pixels, after the source file is gone.
        QVERIFY(QFile::remove(src));
        QVERIFY(img->saveImage(out, 0, -1, EXS_LittleEndianExplicit).good());
        QCOMPARE(DicomFactory::pixelBytes(out), pixels);
    }

    void readDatasetGivesACompleteDataSet()
    {
        const QString src = dir + QStringLiteral("/src.dcm");
        DicomFactory::Options o;
        o.rows = 300;
        o.columns = 300;
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        DcmDataset *raw = nullptr;
        KMCondition c = readDataset(src, &raw, true);
        std::unique_ptr<DcmDataset> ds(raw);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QVERIFY(ds);
        QVERIFY(QFile::remove(src)); // the caller's data set no longer needs the file
        const Uint16 *px = nullptr;
        unsigned long count = 0;
        QVERIFY(ds->findAndGetUint16Array(DCM_PixelData, px, &count).good());
        // A complete data set holds all 300 * 300 = 90,000 samples, read back from memory after
        // the file was removed.
        QCOMPARE(count, 300ul * 300ul);
        // The last pixel, at (299, 299), must equal the value the factory computes for that
        // position with 12 bits.
        QCOMPARE(quint32(px[299 * 300 + 299]), DicomFactory::monochromeValue(299, 299, 12));

        // A non-null sentinel, so the check below shows that readDataset sets the pointer to
        // nullptr on failure.
        raw = reinterpret_cast<DcmDataset *>(quintptr(1));
        QVERIFY(DicomFactory::writeNonDicom(src));
        c = readDataset(src, &raw, true);
        QVERIFY(c.bad());
        QVERIFY(!raw);
    }

    void thumbnail_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("colour");
        // The longer side is scaled to 128 and the other in proportion. 64 rows by 96 columns
        // gives 128 x 64 * 128 / 96 = 85.33, truncated to 85. 400 rows by 200 columns gives 64 x
        // 128. 48 by 64 gives 128 x 96, enlarged.
        QTest::newRow("monochrome, wide") << "monochrome" << 64 << 96 << QSize(128, 85) << false;
        QTest::newRow("monochrome, tall") << "monochrome" << 400 << 200 << QSize(64, 128) << false;
        QTest::newRow("jpeg") << "jpeg" << 48 << 64 << QSize(128, 96) << false;
        QTest::newRow("rgb") << "rgb" << 48 << 64 << QSize(128, 96) << true;
    }
    void thumbnail()
    {
        QFETCH(QString, kind);
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(QSize, size);
        QFETCH(bool, colour);
        DicomFactory::Options o;
        o.rows = rows;
        o.columns = columns;
        const QString src = dir + QStringLiteral("/src.dcm");
        QVERIFY(makeFile(kind, src, o));
        KMImage *img = load(src);
        QVERIFY(img);
        KMAccessProtector guard;
        KMDicomImage *di = img->prepareImageManipulation(guard, false, false, true);
        QVERIFY(di);
        // Presentation states are switched off on the image, so the thumbnail shows the pixels as
        // stored.
        di->allowPresentationState(false);
        QCOMPARE(di->isMonochrome(), !colour);
        const QImage t = img->thumbnail(true);
        std::unique_ptr<QImage> error(KMImageManager::errorThumb());
        // A thumbnail equal to the error thumbnail would mean rendering failed.
        QVERIFY(t != *error);
        QCOMPARE(t.size(), size);
        QCOMPARE(isGrey(t), !colour);
        // The rgb factory image grows in red from left to right and in green from top to bottom,
        // so opposite corners must lie below 40 and above 215.
        if (colour) {
            // red grows to the right, green downwards
            const QImage c = t.convertToFormat(QImage::Format_RGB32);
            QVERIFY(qRed(c.pixel(0, 0)) < 40 && qRed(c.pixel(c.width() - 1, 0)) > 215);
            QVERIFY(qGreen(c.pixel(0, 0)) < 40 && qGreen(c.pixel(0, c.height() - 1)) > 215);
        }
        // The thumbnail must also be writable as a JPEG file.
        QVERIFY(t.save(dir + QStringLiteral("/t.jpg")));
    }

    void thumbnailWindow_data()
    {
        QTest::addColumn<QString>("center");
        QTest::addColumn<QString>("width");
        QTest::addColumn<bool>("saturated");
        // A window at centre 10 with width 2 puts almost every pixel above it, so the thumbnail
        // comes out nearly white, with a mean above 240.
        QTest::newRow("window of the file") << "10" << "2" << true;
        // Without a window the grey range spans the pixels from minimum to maximum, so both ends
        // of 0 to 255 are nearly reached.
        QTest::newRow("no window: minimum to maximum") << "" << "" << false;
    }
    void thumbnailWindow()
    {
        QFETCH(QString, center);
        QFETCH(QString, width);
        QFETCH(bool, saturated);
        DicomFactory::Options o;
        // The factory's own window is left out, so only the values from the row decide the window.
        o.withWindow = false;
        if (!center.isEmpty())
            o.extra = {{DCM_WindowCenter, center}, {DCM_WindowWidth, width}};
        const QString src = dir + QStringLiteral("/src.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        int min = 0, max = 0;
        double mean = 0;
        greyStats(img->thumbnail(true), &min, &max, &mean);
        if (saturated) {
            QVERIFY2(mean > 240, qPrintable(QString::number(mean)));
        } else {
            QVERIFY2(min < 10 && max > 245, qPrintable(QStringLiteral("%1 %2").arg(min).arg(max)));
        }
    }

    void errorThumbnailWithoutPixelData()
    {
        // Each call makes a new image that the caller owns. Two calls give distinct objects with
        // equal content, which is what lets tests compare a thumbnail against it.
        std::unique_ptr<QImage> a(KMImageManager::errorThumb()), b(KMImageManager::errorThumb());
        QVERIFY(a.get() != b.get());
        QVERIFY(!a->isNull());
        QCOMPARE(*a, *b);

        DicomFactory::Options o;
        o.withPixelData = false;
        const QString src = dir + QStringLiteral("/src.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        // Without pixel data there is no DICOM image, image manipulation cannot be prepared, and
        // the thumbnail is the error thumbnail.
        QVERIFY(!img->hasDicomImage());
        KMAccessProtector guard;
        QVERIFY(!img->prepareImageManipulation(guard, false, false, true));
        QCOMPARE(img->thumbnail(true), *a);
    }

    void implausibleImageSizeGivesErrorThumbnail_data()
    {
        QTest::addColumn<int>("xfer");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("frames");
        // 65535 x 65535 is the most that Rows and Columns can hold. The 512 x 512 row claims more
        // pixels than the few bytes hold.
        QTest::newRow("65535 x 65535 claimed") << int(EXS_LittleEndianExplicit) << 65535 << 65535 << 1;
        QTest::newRow("pixels missing for the size") << int(EXS_LittleEndianExplicit) << 512 << 512 << 1;
        // Compressed pixels are decoded into what the header claims, all frames.
        QTest::newRow("JPEG lossless, 8000 x 8000 claimed") << int(EXS_JPEGProcess14SV1) << 8000 << 8000 << 1;
        QTest::newRow("RLE, 2000 frames claimed") << int(EXS_RLELossless) << 1024 << 1024 << 2000;
        QTest::newRow("JPEG baseline, 2000 frames claimed") << int(EXS_JPEGProcess1) << 1024 << 1024 << 2000;
    }

    void implausibleImageSizeGivesErrorThumbnail()
    {
        // A few hundred bytes that claim far more pixels than they hold: no
        // memory or time spent on them, the error thumbnail instead.
        QFETCH(int, xfer);
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(int, frames);
        DicomFactory::Options o;
        // The file is first written as a real 4 x 4 image at 8 bits, and only its header is then
        // rewritten with the claimed size.
        o.rows = 4;
        o.columns = 4;
        o.bitsStored = 8;
        const QString src = dir + QStringLiteral("/huge.dcm");
        QVERIFY(DicomFactory::writeCompressed(src, o, E_TransferSyntax(xfer)).ok);
        {
            DcmFileFormat ff;
            QVERIFY(ff.loadFile(QFile::encodeName(src).constData()).good());
            ff.getDataset()->putAndInsertUint16(DCM_Rows, Uint16(rows));
            ff.getDataset()->putAndInsertUint16(DCM_Columns, Uint16(columns));
            // NumberOfFrames is stored as a string, so the count is formatted as text.
            ff.getDataset()->putAndInsertString(DCM_NumberOfFrames, QByteArray::number(frames).constData());
            // Saved again in the same syntax, so the compressed fragments stay as they were while
            // the header claims the larger size.
            QVERIFY(ff.saveFile(QFile::encodeName(src).constData(), E_TransferSyntax(xfer)).good());
        }
        KMImage *img = load(src);
        QVERIFY(img);
        QElapsedTimer t;
        t.start();
        std::unique_ptr<QImage> error(KMImageManager::errorThumb());
        QCOMPARE(img->thumbnail(true), *error);
        // Spotting the bad size must take under 200 ms, showing the claimed pixels are never
        // decoded.
        QVERIFY2(t.elapsed() < 200, qPrintable(QString::number(t.elapsed())));
    }

    // DCMTK reads nested sequences recursively: files nesting deeper than
    // any image are refused instead of running the program out of stack,
    // also when the nest lies in a deflated data set.
    void deepNestingIsRefused_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<int>("encoding");
        QTest::addColumn<bool>("loads");
        using N = DicomFactory::Nesting;
        QTest::newRow("100 levels") << 100 << int(N::ExplicitVr) << true;
        // The rows place the limit between 128 and 129 levels; 128 still loads.
        QTest::newRow("128 levels") << 128 << int(N::ExplicitVr) << true;
        QTest::newRow("129 levels") << 129 << int(N::ExplicitVr) << false;
        QTest::newRow("20,000 levels, explicit VR") << 20000 << int(N::ExplicitVr) << false;
        QTest::newRow("20,000 levels, implicit VR") << 20000 << int(N::ImplicitVr) << false;
        // A deflated file is refused too, although its nesting lies in the compressed data.
        QTest::newRow("20,000 levels, deflated") << 20000 << int(N::Deflated) << false;
    }
    void deepNestingIsRefused()
    {
        QFETCH(int, levels);
        QFETCH(int, encoding);
        QFETCH(bool, loads);
        const QString path = dir + QStringLiteral("/nested.dcm");
        const DicomFactory::Written w = DicomFactory::writeNested(path, levels, DicomFactory::Nesting(encoding));
        QVERIFY2(w.ok, qPrintable(w.error));
        KMImage *img = nullptr;
        const KMCondition c = getSingleFilesDatas()->addFile(path, &img, false, true, true);
        QCOMPARE(c.good(), loads);
        if (loads) {
            QVERIFY(img);
            // A file that loads must produce the image it was written with, identified by its SOP
            // instance UID.
            QCOMPARE(img->imageInfo().sopInstanceUid, w.sopInstanceUid);
        } else {
            QVERIFY2(c.text().contains(QStringLiteral("mehr als 128 ineinander verschachtelte Sequenzen")),
                     qPrintable(c.text()));
        }
        DcmDataset *ds = nullptr;
        // readDataset must accept and refuse exactly the files that the store does.
        QCOMPARE(readDataset(path, &ds).good(), loads);
        delete ds;
    }

    void thumbCacheFileNameStaysInItsFolder_data()
    {
        QTest::addColumn<QString>("cachePath");
        QTest::addColumn<QString>("studyUid");
        QTest::addColumn<QString>("sopUid");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("plain UIDs, relative folder")
            << "./Caches/Thumbs/" << "1.2.3" << "1.2.3.4" << "1.2.3_1.2.3.4.jpg";
        QTest::newRow("empty folder: the working folder") << "" << "1.2" << "3.4" << "1.2_3.4.jpg";
        // The rows show the file name is study UID, an underscore, SOP UID and ".jpg". Slashes,
        // backslashes, blanks and non-Latin characters become underscores, and so does a leading
        // dot. "../../etc" with ".." gives "_._.._etc__..jpg".
        QTest::newRow("parent references") << "thumbs" << "../../etc" << ".." << "_._.._etc__..jpg";
        QTest::newRow("absolute path") << "thumbs" << "/tmp/x" << "/etc/passwd" << "_tmp_x__etc_passwd.jpg";
        QTest::newRow("backslashes and blanks") << "thumbs" << "a\\b c" << "1 2" << "a_b_c_1_2.jpg";
        QTest::newRow("non-latin") << "thumbs" << "ü" << "1" << "__1.jpg";
    }
    void thumbCacheFileNameStaysInItsFolder()
    {
        QFETCH(QString, cachePath);
        QFETCH(QString, studyUid);
        QFETCH(QString, sopUid);
        QFETCH(QString, expectedName);
        // The cache folder is taken from the configuration, so each row sets it first.
        getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path = cachePath;
        // The expected folder is the configured path resolved against the working folder and
        // cleaned, "." when the path is empty.
        const QString folder = QDir::cleanPath(QDir(QuorinTest::workDir()).absoluteFilePath(
            cachePath.isEmpty() ? QStringLiteral(".") : cachePath));

        KMImageIdent id;
        id.studyInstanceUid = studyUid;
        id.sopInstanceUid = sopUid;
        const QString name = id.createThumbCacheFileName();
        // Whatever the UIDs contain, the file lands directly in the cache folder.
        QCOMPARE(QFileInfo(name).absolutePath(), folder);
        QCOMPARE(QFileInfo(name).fileName(), expectedName);

        // The same from a file carrying the UIDs.
        DicomFactory::Options o;
        o.studyUid = studyUid;
        o.sopInstanceUid = sopUid;
        const QString src = dir + QStringLiteral("/src.dcm");
        QVERIFY(DicomFactory::writeMonochrome(src, o).ok);
        KMImage *img = load(src);
        QVERIFY(img);
        const QString fromFile = img->imageIdent().createThumbCacheFileName();
        QCOMPARE(QFileInfo(fromFile).absolutePath(), folder);
        // Built from a loaded file, the name must also stay in the folder and not start with a
        // dot, so it is never a hidden file.
        QVERIFY(!QFileInfo(fromFile).fileName().startsWith(QLatin1Char('.')));
    }

    void thumbCacheFileNameWithoutUids()
    {
        getConfigGroup<KMCfgGroupCacheIPS>()->thumbnails.path = QStringLiteral("thumbs");
        KMImageIdent a, b;
        a.fileName = QStringLiteral("/x/a.dcm");
        b.fileName = QStringLiteral("/x/b.dcm");
        // Without UIDs, the name must still tell files apart by their file names.
        QVERIFY(a.createThumbCacheFileName() != b.createThumbCacheFileName());
        // A relative cache path is resolved against the working folder.
        QCOMPARE(QFileInfo(a.createThumbCacheFileName()).absolutePath(), QuorinTest::workDir() + QStringLiteral("/thumbs"));
    }
};

QUORIN_TEST_MAIN(TestImage)
#include "tst_image.moc"
