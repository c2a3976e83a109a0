/*
 * Checks KMDicomFileWriter, which writes a DCMTK data set to a file beside the target and moves it
 * into place only on commit. Each test builds a small data set with fileWithId and writes it
 * through save or a writer it holds itself. It then reads the Patient ID back with
 * DicomFactory::value to tell which content won. All three Existing policies are covered:
 * KeepExisting refuses a taken name, ReplaceExisting swaps out the file or link, and ReplaceRead
 * replaces only a file that is still the one found and still writable. Listing the folder
 * afterwards shows whether anything was left behind.
 */
#include "DicomFactory.h"
#include "QuorinTest.h"

#include "KMDicomFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Lists files, hidden and system ones included, sorted by name. A temporary file the writer leaves
// beside the target therefore shows up in the comparisons, whatever its name is.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A small data set with this Patient ID.
std::unique_ptr<DcmFileFormat> fileWithId(const char *id)
{
    // The two UIDs are fixed, so two files built here differ only in the Patient ID. That ID is
    // what the tests read back to tell versions apart.
    auto ff = std::make_unique<DcmFileFormat>();
    ff->getDataset()->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    ff->getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    ff->getDataset()->putAndInsertString(DCM_PatientID, id);
    return ff;
}

// Returns true only when the write succeeds, reports a positive size and, if commit is set,
// commits. A KeepExisting save onto a taken name therefore shows as false. With commit false, the
// writer is destroyed uncommitted when the helper returns.
bool save(const QString &path, KMDicomFileWriter::Existing existing, const char *id, bool commit = true)
{
    KMDicomFileWriter w(path, existing);
    auto ff = fileWithId(id);
    if (w.write(*ff, EXS_LittleEndianExplicit).bad() || w.writtenSize() <= 0)
        return false;
    return !commit || w.commit(false).good();
}
} // namespace

// Writing beside the target and renaming into place.
class TestDicomFile : public QObject
{
    Q_OBJECT
private slots:
    void keepExisting()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("keep"));
        const QString path = dir + QStringLiteral("/a.dcm");
        QVERIFY(save(path, KMDicomFileWriter::KeepExisting, "FIRST"));
        // The name is taken now, so this save must fail. It must leave the first file's Patient ID
        // in place and leave no second entry in the folder.
        QVERIFY(!save(path, KMDicomFileWriter::KeepExisting, "SECOND"));
        QCOMPARE(DicomFactory::value(path, DCM_PatientID), QStringLiteral("FIRST"));
        QCOMPARE(entries(dir), QStringList{"a.dcm"});
    }

    void replaceExisting()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("replace"));
        const QString path = dir + QStringLiteral("/a.dcm");
        QVERIFY(save(path, KMDicomFileWriter::KeepExisting, "FIRST"));
        // Sets a mode the writer is unlikely to pick by itself: owner read/write plus group read.
        // The comparison after the replace then shows that the old file's permissions were carried
        // over.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        const QFile::Permissions permissions = QFile::permissions(path);
        QVERIFY(save(path, KMDicomFileWriter::ReplaceExisting, "SECOND"));
        QCOMPARE(DicomFactory::value(path, DCM_PatientID), QStringLiteral("SECOND"));
        QCOMPARE(QFile::permissions(path), permissions);
        QCOMPARE(entries(dir), QStringList{"a.dcm"});
    }

    // A link at a name that is replaced is replaced itself: the file it
    // names, in another folder, stays as it is.
    void replaceExistingLink()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("link"));
        // The link target lives in its own folder, so the final listing of dir holds only the name
        // that was written.
        const QString real = QuorinTest::freshDir(QStringLiteral("link-target")) + QStringLiteral("/real.dcm");
        QVERIFY(save(real, KMDicomFileWriter::KeepExisting, "FIRST"));
        const QString link = dir + QStringLiteral("/a.dcm");
        QVERIFY(QFile::link(real, link));
        QVERIFY(save(link, KMDicomFileWriter::ReplaceExisting, "SECOND"));
        // After the replace, the name holds a plain file rather than the link. The file the link
        // named still has FIRST.
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(DicomFactory::value(link, DCM_PatientID), QStringLiteral("SECOND"));
        QCOMPARE(DicomFactory::value(real, DCM_PatientID), QStringLiteral("FIRST"));
        QCOMPARE(entries(dir), QStringList{"a.dcm"});
    }

    // Saving over a file that was read: only while it is still that file and
    // has a write bit; owner, group and mode carry over (through a link too).
    void replaceRead_data()
    {
        // Values used below: empty means nothing happens, "in place" appends to the file, "rename"
        // moves another file over it, "remove" deletes it, and "chmod NNNN" sets an octal mode.
        QTest::addColumn<QString>("meanwhile"); // what happens between reading and commit
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<QString>("failure"); // empty: replaced
        // failure holds the expected message after "Die Datei " and the path; empty means the
        // replace must succeed. The 06750 row checks that set-user-ID and set-group-ID bits
        // survive.
        QTest::newRow("unchanged") << "" << 0640 << false << "";
        QTest::newRow("unchanged, through a link") << "" << 0604 << true << "";
        QTest::newRow("set-id bits") << "" << 06750 << false << "";
        QTest::newRow("saved anew in place") << "in place" << 0644 << false
                                             << " wurde nach dem Lesen von einem anderen Programm geändert und wird "
                                                "nicht überschrieben.";
        QTest::newRow("saved anew by rename") << "rename" << 0644 << false
                                              << " wurde nach dem Lesen von einem anderen Programm geändert und wird "
                                                 "nicht überschrieben.";
        QTest::newRow("removed") << "remove" << 0644 << false
                                 << " wurde nach dem Lesen von einem anderen Programm geändert und wird nicht "
                                    "überschrieben.";
        QTest::newRow("no write bit") << "" << 0444 << false << " ist schreibgeschützt und wird nicht überschrieben.";
        QTest::newRow("write bit taken away") << "chmod 0440" << 0640 << false
                                              << " ist schreibgeschützt und wird nicht überschrieben.";
    }

    void replaceRead()
    {
        QFETCH(QString, meanwhile);
        QFETCH(int, mode);
        QFETCH(bool, throughLink);
        QFETCH(QString, failure);
        const QString dir = QuorinTest::freshDir(QStringLiteral("replaceread"));
        const QString file = dir + QStringLiteral("/a.dcm");
        QVERIFY(save(file, KMDicomFileWriter::KeepExisting, "FIRST"));
        const QByteArray name = QFile::encodeName(file);
        // When run as root, the file gets an owner and group other than the runner's. The uid and
        // gid checks after commit then compare against ids the writer would not produce by
        // default.
        if (::geteuid() == 0) // a file of another user, as a service technician meets them
            QVERIFY(::chown(name.constData(), 4321, 4321) == 0);
        // The mode is set after the ownership change, because changing the owner may clear set-id
        // bits that the 06750 row needs.
        QVERIFY(::chmod(name.constData(), mode_t(mode)) == 0);
        const QString path = throughLink ? dir + QStringLiteral("/link.dcm") : file;
        if (throughLink)
            QVERIFY(QFile::link(file, path));

        KMDicomFileWriter w(path, KMDicomFileWriter::ReplaceRead);
        auto ff = fileWithId("SECOND");
        // The write comes before the interference below. Each meanwhile case therefore models
        // another program touching the file between writing the new content and commit.
        const KMCondition written = w.write(*ff, EXS_LittleEndianExplicit);
        if (meanwhile == QLatin1String("in place")) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::Append));
            f.write("newer");
        } else if (meanwhile == QLatin1String("rename")) {
            QVERIFY(save(dir + QStringLiteral("/other.dcm"), KMDicomFileWriter::KeepExisting, "OTHER"));
            // Renaming a freshly saved file over the name puts a different inode at the same path,
            // as a program that saves by rename does.
            QVERIFY(::rename(QFile::encodeName(dir + QStringLiteral("/other.dcm")).constData(), name.constData()) == 0);
        } else if (meanwhile == QLatin1String("remove")) {
            QVERIFY(QFile::remove(file));
        } else if (meanwhile.startsWith(QLatin1String("chmod "))) {
            // mid(6) drops "chmod " and parses the rest in base 8. For example, "chmod 0440" gives
            // 0440, which takes away the owner's write bit.
            QVERIFY(::chmod(name.constData(), mode_t(meanwhile.mid(6).toInt(nullptr, 8))) == 0);
        }
        struct stat before;
        // The stat is taken after the interference, so it describes what commit meets. In the
        // "removed" row the file is gone, existed is false, and the identity check below is
        // skipped.
        const bool existed = ::stat(name.constData(), &before) == 0;
        // When the write itself failed, that condition is checked instead and commit is never
        // called.
        const KMCondition c = written.bad() ? written : w.commit(false);
        if (failure.isEmpty()) {
            QVERIFY2(c.good(), qPrintable(c.text()));
            QCOMPARE(DicomFactory::value(file, DCM_PatientID), QStringLiteral("SECOND"));
            QVERIFY(QFileInfo(path).isSymLink() == throughLink);
            struct stat after;
            QVERIFY(::stat(name.constData(), &after) == 0);
            // The stat uses the real file's name and follows no link, so these are the target's
            // mode, owner and group, also in the link row.
            QCOMPARE(after.st_mode, before.st_mode);
            QCOMPARE(after.st_uid, before.st_uid);
            QCOMPARE(after.st_gid, before.st_gid);
            // The identity the writer reports is that of the file now at the name, which is the
            // new inode renamed into place.
            QCOMPARE(w.writtenIdentity().inode, quint64(after.st_ino));
        } else {
            QVERIFY(c.bad());
            // The message names the path as it was given, which is the link's name in the link
            // row.
            QCOMPARE(c.text(), "Die Datei " + path + failure);
            if (existed) {
                struct stat after;
                QVERIFY(::stat(name.constData(), &after) == 0);
                // A refused commit must leave the file exactly as the interference left it: the
                // same inode and the same nanosecond modification time.
                QCOMPARE(after.st_ino, before.st_ino);
                QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
        }
    }

    // Until commit the target is untouched; an uncommitted file leaves nothing behind.
    void notCommitted()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("uncommitted"));
        const QString path = dir + QStringLiteral("/a.dcm");
        QVERIFY(save(path, KMDicomFileWriter::KeepExisting, "FIRST"));
        {
            // This writer lives only in this block and is destroyed without a commit.
            KMDicomFileWriter w(path, KMDicomFileWriter::ReplaceExisting);
            auto ff = fileWithId("SECOND");
            QVERIFY(w.write(*ff, EXS_LittleEndianExplicit).good());
            // The two entries are the target plus the writer's temporary file beside it. The
            // target still reads FIRST.
            QCOMPARE(entries(dir).size(), 2);
            QCOMPARE(DicomFactory::value(path, DCM_PatientID), QStringLiteral("FIRST"));
        }
        // Destroying the uncommitted writer removed its temporary file and left the target as it
        // was.
        QCOMPARE(entries(dir), QStringList{"a.dcm"});
        QCOMPARE(DicomFactory::value(path, DCM_PatientID), QStringLiteral("FIRST"));

        // Because the folder does not exist, the write fails. A commit afterwards also fails
        // instead of creating anything.
        KMDicomFileWriter missing(dir + QStringLiteral("/no/such/folder/b.dcm"), KMDicomFileWriter::KeepExisting);
        auto ff = fileWithId("X");
        const KMCondition c = missing.write(*ff, EXS_LittleEndianExplicit);
        QVERIFY(c.bad());
        QVERIFY(missing.commit(false).bad());
    }

    // The writer's bytes are DCMTK's own saveFile's in every encoding, a
    // deflated one and a data set without file header included; a second,
    // shorter write into the same writer leaves nothing of the first.
    void sameBytesAsDcmtk_data()
    {
        QTest::addColumn<int>("xfer");
        QTest::addColumn<int>("mode");
        QTest::newRow("explicit little") << int(EXS_LittleEndianExplicit) << int(EWM_createNewMeta);
        QTest::newRow("implicit little") << int(EXS_LittleEndianImplicit) << int(EWM_createNewMeta);
        QTest::newRow("explicit big") << int(EXS_BigEndianExplicit) << int(EWM_createNewMeta);
        QTest::newRow("deflated") << int(EXS_DeflatedLittleEndianExplicit) << int(EWM_createNewMeta);
        QTest::newRow("data set alone") << int(EXS_LittleEndianImplicit) << int(EWM_dataset);
    }
    void sameBytesAsDcmtk()
    {
        QFETCH(int, xfer);
        QFETCH(int, mode);
        const QString dir = QuorinTest::freshDir(QStringLiteral("bytes"));
        auto ff = fileWithId("SAME");
        // A 5000-character name makes the first write far longer than the second. Any tail left
        // over from it would show up as extra bytes in the final file.
        ff->getDataset()->putAndInsertString(DCM_PatientName, QByteArray(5000, 'x').constData());
        const QString reference = dir + QStringLiteral("/reference.dcm");
        // The reference is written by DCMTK's own saveFile with the same settings. The two zeros
        // are padding lengths, which have no effect with EPD_noChange.
        QVERIFY(ff->saveFile(QFile::encodeName(reference).constData(), E_TransferSyntax(xfer), EET_ExplicitLength,
                             EGL_recalcGL, EPD_noChange, 0, 0, E_FileWriteMode(mode))
                    .good());
        const QString path = dir + QStringLiteral("/a.dcm");
        KMDicomFileWriter w(path, KMDicomFileWriter::KeepExisting);
        QVERIFY(w.write(*ff, E_TransferSyntax(xfer), EET_ExplicitLength, EGL_recalcGL, EPD_noChange,
                        E_FileWriteMode(mode))
                    .good());
        // A much shorter value goes into the second write through the same writer, which must
        // replace the first write's bytes completely.
        ff->getDataset()->putAndInsertString(DCM_PatientName, "SHORT");
        QVERIFY(w.write(*ff, E_TransferSyntax(xfer), EET_ExplicitLength, EGL_recalcGL, EPD_noChange,
                        E_FileWriteMode(mode))
                    .good());
        QVERIFY(w.commit(false).good());
        // The reference is saved again after the change, so both files hold the same data set.
        QVERIFY(ff->saveFile(QFile::encodeName(reference).constData(), E_TransferSyntax(xfer), EET_ExplicitLength,
                             EGL_recalcGL, EPD_noChange, 0, 0, E_FileWriteMode(mode))
                    .good());
        QFile a(path), b(reference);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        const QByteArray written = a.readAll();
        // writtenSize must equal the file's length, and the bytes must match DCMTK's byte for
        // byte.
        QCOMPARE(written.size(), int(w.writtenSize()));
        QVERIFY(written == b.readAll());
        QCOMPARE(entries(dir), (QStringList{"a.dcm", "reference.dcm"}));
    }
};

QUORIN_TEST_MAIN(TestDicomFile)
#include "tst_dicomfile.moc"
