/*
 * Checks that each of four savers writes a target named with 1 to 255 bytes and leaves that one
 * file as the only entry in its directory. The savers are the DICOM file writer in keep and
 * replace mode, image saving, and the journal CSV export. Each row saves twice, with rounds 1 and
 * 2 producing different bytes. Only the replacing writer may succeed the second time. The others
 * must fail and keep the first file's bytes and inode.
 */
#include "DicomFactory.h"
#include "QuorinTest.h"
#include "startup.h"

#include "KMConfig.h"
#include "KMDicomFile.h"
#include "KMImage.h"
#include "KMSingleFilesDatas.h"
#include "KMXRayJournal.h"

#include <QDir>
#include <QFile>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sys/stat.h>

namespace {

// Stored in the data table as an int and cast back in longTargetNames; DicomWriterReplacing is the
// only value whose second save is expected to succeed.
enum Saver { DicomWriter, DicomWriterReplacing, Image, JournalCsv };

// Hidden and system entries are included, so a leftover dot or part file beside the target makes
// the comparison with the single name fail.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

ino_t inode(const QString &path)
{
    struct stat st;
    // Yields 0 when stat fails; comparing inodes after a refused save shows the target was not
    // swapped for a new file with the same content.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Saves something to target with the saver; a later round writes other bytes.
KMCondition save(Saver saver, const QString &target, int round)
{
    switch (saver) {
    case DicomWriter:
    case DicomWriterReplacing: {
        DcmFileFormat ff;
        ff.getDataset()->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
        ff.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
        // The round goes into PatientID, so rounds 1 and 2 give different file bytes; the
        // replacing case relies on this to see a change.
        ff.getDataset()->putAndInsertString(DCM_PatientID, QByteArray::number(round).constData());
        KMDicomFileWriter w(target, saver == DicomWriter ? KMDicomFileWriter::KeepExisting
                                                         : KMDicomFileWriter::ReplaceExisting);
        const KMCondition c = w.write(ff, EXS_LittleEndianExplicit);
        // Commit runs only after a good write; a failed write is returned unchanged.
        return c.bad() ? c : w.commit(false);
    }
    case Image: {
        // The source image is written under its own directory name, apart from the "savers"
        // directory whose entries the test compares.
        const QString source = QuorinTest::freshDir(QStringLiteral("image-source")) + QStringLiteral("/source.dcm");
        DicomFactory::Options o;
        o.patientId = QStringLiteral("ROUND-%1").arg(round);
        if (!DicomFactory::writeMonochrome(source, o).ok)
            return KMCondition(KMCondition::StatusError, QStringLiteral("no source image"));
        KMImage *image = nullptr;
        const KMCondition loaded = getSingleFilesDatas()->addFile(source, &image, false, true, true);
        // A null image with a good condition is still reported as a failure.
        if (loaded.bad() || !image)
            return loaded.bad() ? loaded : KMCondition(KMCondition::StatusError, QStringLiteral("not loaded"));
        const KMCondition c = image->saveImage(target, 0, -1, EXS_LittleEndianExplicit);
        // Loaded files are cleared whether or not saveImage succeeded, so the next row starts with
        // nothing loaded.
        getSingleFilesDatas()->clear(true);
        return c;
    }
    case JournalCsv:
        // Round 1 writes ';' and round 2 ',' as separator, so the second export's header differs
        // from the first.
        return getXRayJournal()->exportToCSV(round == 1 ? ';' : ',', target);
    }
    return KMCondition();
}

} // namespace

// Every saver of the library writes beside its target first; the target
// name may use every byte a file name may have.
class TestSavers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        // Gives the journal its column definitions, which the CSV export writes as its header.
        getConfigGroup<KMCfgGroupXRayJournal>()->setEntryDefinitionList(defaultJournalColumns());
    }

    void longTargetNames_data()
    {
        QTest::addColumn<int>("saver");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("replaces");
        const QList<QPair<const char *, Saver>> savers{{"dicom writer", DicomWriter},
                                                       {"dicom writer, replacing", DicomWriterReplacing},
                                                       {"image", Image},
                                                       {"journal csv", JournalCsv}};
        for (const auto &s : savers) {
            // Every character is an ASCII 'n', so the byte count equals the character count.
            for (int bytes : {1, 200, 250, 255}) {
                QTest::addRow("%s, %d bytes", s.first, bytes)
                    << int(s.second) << QString(bytes, QLatin1Char('n')) << (s.second == DicomWriterReplacing);
            }
            // 255 bytes in UTF-8, 128 characters.
            QTest::addRow("%s, 255 bytes of umlauts", s.first)
                << int(s.second) << QString(127, QChar(0xE4)) + QLatin1Char('x') << (s.second == DicomWriterReplacing);
        }
    }
    void longTargetNames()
    {
        QFETCH(int, saver);
        QFETCH(QString, name);
        QFETCH(bool, replaces);
        // Guards the data itself: the umlaut row is 127 × 2 + 1 = 255 bytes when the local 8-bit
        // encoding is UTF-8.
        QVERIFY(QFile::encodeName(name).size() <= 255);
        const QString dir = QuorinTest::freshDir(QStringLiteral("savers"));
        const QString target = dir + QLatin1Char('/') + name;

        KMCondition c = save(Saver(saver), target, 1);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QCOMPARE(entries(dir), QStringList{name});
        const QByteArray first = QuorinTest::readFile(target);
        const ino_t firstInode = inode(target);
        QVERIFY(!first.isEmpty());

        c = save(Saver(saver), target, 2);
        if (replaces) {
            QVERIFY2(c.good(), qPrintable(c.createFullText()));
            QVERIFY(QuorinTest::readFile(target) != first);
        } else {
            QVERIFY(c.bad());
            // Same inode and same bytes mean the target was neither rewritten in place nor
            // replaced by another file.
            QCOMPARE(inode(target), firstInode);
            QCOMPARE(QuorinTest::readFile(target), first);
        }
        // No part file stays behind, after a success or a refusal.
        QCOMPARE(entries(dir), QStringList{name});
    }
};

QUORIN_TEST_MAIN(TestSavers)
#include "tst_savers.moc"
