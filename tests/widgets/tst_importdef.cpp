/*
 * Tests how ZImageImportDefWidget unpacks archives into a target folder, both through the panel's
 * unzip(), where useWinRarCheck picks the flat unpacker, and through the static unpack(); it also
 * tests the form, the Temp folder beside the program and the settings round trip. makeArchive
 * builds each row's archive in a fresh folder: real trees through the zip tool, hand-written
 * stored zips with names the zip tool would refuse through writeZip, RAR fixtures copied from the
 * test data, or plain text. Each unpacking row checks the exit code, the exact tree of the target
 * through tree(), the contents of the named files, and that nothing beside the target changed.
 * cleanup() resets the static unpack programs after every test function.
 */
#include "QuorinTest.h"

#include "ZImageImportDefWidget.h"

#include "KMEditAndSelect.h"
#include "KMMessageBox.h"

#include <QCheckBox>
#include <QDataStream>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>

namespace {

// One archive entry; with symlink set, data is the link target and the entry gets a symlink mode.
struct ZipEntry {
    QByteArray name;
    QByteArray data;
    bool symlink = false;
};

// Bitwise reflected CRC-32 with polynomial 0xedb88320, as zip entries need. 0u - (crc & 1u) is all
// ones when the low bit is set and zero otherwise, so the polynomial is applied only on a set bit.
// Empty data returns ~0xffffffff, which is 0.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (char ch : data) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A stored zip with exactly the entry names given, also hostile ones that
// the zip tool would never write.
void writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    // out collects local headers and data; central collects the central directory in parallel,
    // which is appended after the last entry.
    QByteArray out, central;
    QDataStream o(&out, QIODevice::WriteOnly), c(&central, QIODevice::WriteOnly);
    o.setByteOrder(QDataStream::LittleEndian);
    c.setByteOrder(QDataStream::LittleEndian);
    for (const ZipEntry &e : entries) {
        // The entry's offset is taken before its local header, because the central record must
        // point at that header.
        const quint32 offset = quint32(out.size());
        const quint32 crc = crc32(e.data);
        // The mode goes into the upper 16 bits of the external attributes: 0120777 is a Unix
        // symlink and 0100644 a regular file.
        const quint32 mode = e.symlink ? 0120777 : 0100644;
        // Compression method 0 (stored), so the compressed and uncompressed sizes are both the
        // data size and the data follows the name as it is.
        o << quint32(0x04034b50) << quint16(10) << quint16(0) << quint16(0) << quint16(0) << quint16(0x21) << crc
          << quint32(e.data.size()) << quint32(e.data.size()) << quint16(e.name.size()) << quint16(0);
        o.writeRawData(e.name.constData(), e.name.size());
        o.writeRawData(e.data.constData(), e.data.size());
        // The version-made-by high byte 3 marks Unix, so readers take the mode from the external
        // attributes.
        c << quint32(0x02014b50) << quint16(0x031e) << quint16(10) << quint16(0) << quint16(0) << quint16(0)
          << quint16(0x21) << crc << quint32(e.data.size()) << quint32(e.data.size()) << quint16(e.name.size())
          << quint16(0) << quint16(0) << quint16(0) << quint16(0) << quint32(mode << 16) << offset;
        c.writeRawData(e.name.constData(), e.name.size());
    }
    // The end record needs the offset where the central directory starts, which is the length of
    // all local entries.
    const quint32 cdOffset = quint32(out.size());
    o.writeRawData(central.constData(), central.size());
    // The entry counts are 16-bit and the sizes 32-bit, with no zip64 records; this is enough for
    // the few small entries used here.
    o << quint32(0x06054b50) << quint16(0) << quint16(0) << quint16(entries.size()) << quint16(entries.size())
      << quint32(central.size()) << cdOffset << quint16(0);
    QFile f(path);
    // A failing QVERIFY only returns from this helper, so callers check QTest::currentTestFailed()
    // afterwards.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(out);
}

void writeFile(const QString &path, const QByteArray &data)
{
    // Parent folders are made first, so nested paths such as src/sub/deep/c.txt can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

void runTool(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    // A run longer than 30 s or a nonzero exit fails the test, with the command line as the
    // message.
    QVERIFY2(p.waitForFinished(30000) && p.exitCode() == 0, qPrintable(program + QLatin1Char(' ') + args.join(' ')));
}

// The RAR archives are test data of the project; a missing one fails the
// test by its name.
QString fixture(const QString &name)
{
    const QString path = QStringLiteral(QUORIN_TEST_DATA "/rar/") + name;
    // qFail records the failure but the path is still returned; unpacking() stops on
    // currentTestFailed().
    if (!QFileInfo::exists(path))
        QTest::qFail(qPrintable(QStringLiteral("missing test fixture %1").arg(path)), __FILE__, __LINE__);
    return path;
}

// Everything below dir as "path" or "path -> target" for links, folders with "/".
QStringList tree(const QString &dir)
{
    QStringList out;
    // Hidden and System are included so dot files and dangling symlinks are listed too.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        QString rel = QDir(dir).relativeFilePath(fi.filePath());
        // The link test comes first, since a link to a folder would otherwise be listed as a
        // folder. Only " -> link" is added, never the target, so expected lists do not depend on
        // the temporary path.
        if (fi.isSymLink())
            rel += QStringLiteral(" -> link");
        else if (fi.isDir())
            rel += QLatin1Char('/');
        out << rel;
    }
    // Sorted so that comparisons do not depend on the iteration order.
    out.sort();
    return out;
}

// Makes the archive of a kind in base and returns its path.
QString makeArchive(const QString &kind, const QString &base)
{
    // "rar" maps to rar.rar, and any other kind such as "rar5_stored" to rar5_stored.rar. The copy
    // takes the fixture's permissions, so it is made readable and writable by the owner.
    if (kind.startsWith(QLatin1String("rar"))) {
        const QString file = kind == QLatin1String("rar") ? QStringLiteral("rar.rar") : kind + QStringLiteral(".rar");
        const QString path = base + QLatin1Char('/') + file;
        QFile::copy(fixture(file), path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }
    const QString path = base + QStringLiteral("/archive.zip");
    // Both zip kinds are made by the zip tool from real files; the encrypted one holds only a.txt
    // under a password. The source folder is removed so that base holds just the archive.
    if (kind == QLatin1String("zip tree") || kind == QLatin1String("zip encrypted")) {
        const QString src = base + QStringLiteral("/src");
        writeFile(src + QStringLiteral("/a.txt"), "a");
        writeFile(src + QStringLiteral("/sub/b.txt"), "b");
        writeFile(src + QStringLiteral("/sub/deep/c.txt"), "c");
        if (kind == QLatin1String("zip tree"))
            runTool(QStringLiteral("zip"), {QStringLiteral("-qr"), path, QStringLiteral(".")}, src);
        else
            runTool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-P"), QStringLiteral("geheim"), path,
                                            QStringLiteral("a.txt")},
                    src);
        QDir(src).removeRecursively();
    } else if (kind == QLatin1String("dot-dot entries")) {
        // Two names that climb out of the target and one harmless name.
        writeZip(path, {{"../evil.txt", "evil"}, {"x/../../evil2.txt", "evil"}, {"ok.txt", "ok"}});
    } else if (kind == QLatin1String("link out")) {
        // A symlink pointing outside the target, followed by a file written through that link.
        writeZip(path, {{"lnk", (base + QStringLiteral("/outside")).toUtf8(), true},
                        {"lnk/payload.txt", "through the link"}});
    } else if (kind == QLatin1String("same names")) {
        // Two files named img.dcm in different folders, which a flat unpack must both keep.
        writeZip(path, {{"x/img.dcm", "x"}, {"y/img.dcm", "y"}, {"y/other.dcm", "o"}});
    } else if (kind == QLatin1String("text")) {
        writeFile(path, "Dies ist kein Archiv.\n");
    } else if (kind == QLatin1String("mtree")) {
        // The text starts with the mtree header, so an unpacker that detects formats by content
        // may read it as an archive; the row expects failure.
        writeFile(path, "#mtree\n./made.txt type=file size=4\n");
    }
    return path;
}

// Sentinels for the exitCode column: NonZero asks for any positive code, AnyCode skips the check.
// Neither is a code a Unix process can exit with.
const int NonZero = 999;
const int AnyCode = 1000;

} // namespace

class TestImportDef : public QObject
{
    Q_OBJECT
private slots:
    // setUnpackPrograms is static, so programs set by unpackerMissingOrCrashing would otherwise
    // carry into later test functions.
    void cleanup()
    {
        ZImageImportDefWidget::setUnpackPrograms(QString(), QString());
    }

    void unpacking_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("flat");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("files"); // "path" or "path=content"

        // unzip keeps the folder entries, which appear in the list with a trailing "/".
        QTest::newRow("unzip keeps folders") << "zip tree" << false << 0
                                             << QStringList{"a.txt=a", "sub/", "sub/b.txt=b", "sub/deep/",
                                                            "sub/deep/c.txt=c"};
        // The flat unpacker drops the folders and puts every file straight into the target.
        QTest::newRow("flat zip") << "zip tree" << true << 0 << QStringList{"a.txt=a", "b.txt=b", "c.txt=c"};
        // rar.rar holds test.txt, testdir/test.txt, a link and an empty folder.
        QTest::newRow("flat rar") << "rar" << true << 0 << QStringList{"test (2).txt", "test.txt"};
        QTest::newRow("flat rar5 compressed") << "rar5_compressed" << true << 0 << QStringList{"test.bin"};
        QTest::newRow("flat rar5 stored") << "rar5_stored" << true << 0
                                          << QStringList{"helloworld.txt=hello libarchive test suite!\n"};
        // Every failing row expects an empty target, so a failure must leave no partial files
        // behind.
        QTest::newRow("unzip on a rar") << "rar" << false << NonZero << QStringList();
        QTest::newRow("flat encrypted rar") << "rar4_encrypted" << true << NonZero << QStringList();
        QTest::newRow("unzip encrypted zip") << "zip encrypted" << false << NonZero << QStringList();
        QTest::newRow("flat encrypted zip") << "zip encrypted" << true << NonZero << QStringList();
        QTest::newRow("unzip not an archive") << "text" << false << NonZero << QStringList();
        QTest::newRow("flat not an archive") << "text" << true << NonZero << QStringList();
        QTest::newRow("flat text read as mtree") << "mtree" << true << NonZero << QStringList();
        // unzip strips "../" and says so; nothing lands outside the target.
        QTest::newRow("unzip dot-dot entries") << "dot-dot entries" << false << AnyCode
                                               << QStringList{"evil.txt=evil", "ok.txt=ok", "x/", "x/evil2.txt=evil"};
        // The flat unpacker refuses the whole archive rather than stripping the names, so even
        // ok.txt is missing.
        QTest::newRow("flat dot-dot entries") << "dot-dot entries" << true << NonZero << QStringList();
        // unzip writes the link itself but not the file through it, and returns a nonzero code.
        QTest::newRow("unzip link out of the target") << "link out" << false << NonZero << QStringList{"lnk -> link"};
        QTest::newRow("flat link out of the target") << "link out" << true << NonZero << QStringList();
        // Duplicate names get " (2)" in archive order: x/img.dcm keeps its name and y/img.dcm is
        // renamed.
        QTest::newRow("flat keeps files of one name") << "same names" << true << 0
                                                      << QStringList{"img (2).dcm=y", "img.dcm=x", "other.dcm=o"};
    }
    // The panel call goes through unzip(), which reads the flat choice from useWinRarCheck. The 20
    // s limit catches an unpacker that prompts, for example for a password, and waits for input
    // that never comes.
    void unpacking()
    {
        QFETCH(QString, kind);
        QFETCH(bool, flat);
        QFETCH(int, exitCode);
        QFETCH(QStringList, files);

        const QString base = QuorinTest::freshDir(QStringLiteral("unpack"));
        const QString archive = makeArchive(kind, base);
        // Failures inside makeArchive only leave that helper, so the test stops here.
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(QFileInfo(archive).size() > 0, qPrintable(archive));
        const QString target = base + QStringLiteral("/target");
        QDir().mkpath(target);
        // The snapshot already holds the empty "target/", which the filter below keeps.
        const QStringList around = tree(base);

        ZImageImportDefWidget panel(nullptr, true);
        panel.useWinRarCheck->setChecked(flat);
        QElapsedTimer t;
        t.start();
        const int rc = panel.unzip(archive, target);
        QVERIFY2(t.elapsed() < 20000, "the unpacker waited for input");

        // rc > 0 rules out the negative codes that unpackerMissingOrCrashing expects for a missing
        // program (-2) or a crash (-1).
        if (exitCode == NonZero)
            QVERIFY2(rc > 0, qPrintable(QString::number(rc)));
        else if (exitCode != AnyCode)
            QCOMPARE(rc, exitCode);

        QStringList expected;
        // The path is the part before the first '=': "a.txt=a" gives "a.txt".
        for (const QString &f : files)
            expected << f.section(QLatin1Char('='), 0, 0);
        expected.sort();
        QCOMPARE(tree(target), expected);
        for (const QString &f : files) {
            if (!f.contains(QLatin1Char('=')))
                continue;
            // section(..., 1) takes everything after the first '=', so a trailing "\n" in the
            // expected content is kept.
            QFile file(target + QLatin1Char('/') + f.section(QLatin1Char('='), 0, 0));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), f.section(QLatin1Char('='), 1).toUtf8());
        }
        // Nothing was written beside the target folder.
        QStringList after = tree(base);
        // Everything under target/ is dropped but "target/" itself is kept, so any file added or
        // removed beside the target makes the lists differ.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [](const QString &p) {
                                       return p.startsWith(QLatin1String("target/")) && p != QLatin1String("target/");
                                   }),
                    after.end());
        QCOMPARE(after, around);
    }

    void existingFilesAreReplaced_data()
    {
        QTest::addColumn<bool>("flat");
        QTest::newRow("unzip") << false;
        QTest::newRow("flat") << true;
    }
    // An existing a.txt holding "old" must be overwritten without a prompt, with exit code 0 in
    // both modes.
    void existingFilesAreReplaced()
    {
        QFETCH(bool, flat);
        const QString base = QuorinTest::freshDir(QStringLiteral("replace"));
        const QString archive = makeArchive(QStringLiteral("zip tree"), base);
        const QString target = base + QStringLiteral("/target");
        writeFile(target + QStringLiteral("/a.txt"), "old");
        // The target already exists, because writeFile made it while writing a.txt.
        QCOMPARE(ZImageImportDefWidget::unpack(archive, target, flat), 0);
        QFile f(target + QStringLiteral("/a.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("a"));
    }

    // unzip reads wildcards in an archive name as a pattern; the archive
    // named must be the one unpacked.
    void archiveNameWithWildcards()
    {
        // Read as a pattern, a[1].zip would match a1.zip, which holds wrong.txt.
        const QString base = QuorinTest::freshDir(QStringLiteral("wild"));
        writeZip(base + QStringLiteral("/a1.zip"), {{"wrong.txt", "wrong"}});
        writeZip(base + QStringLiteral("/a[1].zip"), {{"right.txt", "right"}});
        const QString target = base + QStringLiteral("/target");
        QCOMPARE(ZImageImportDefWidget::unpack(base + QStringLiteral("/a[1].zip"), target, false), 0);
        QCOMPARE(tree(target), QStringList{"right.txt"});
        // A missing archive is not replaced by "name.zip" either.
        writeZip(base + QStringLiteral("/b.zip"), {{"wrong.txt", "wrong"}});
        // "b" does not exist, so the result must be positive and the target must keep only
        // right.txt.
        QVERIFY(ZImageImportDefWidget::unpack(base + QStringLiteral("/b"), target, false) > 0);
        QCOMPARE(tree(target), QStringList{"right.txt"});
    }

    // A missing program must give -2 and a crashing one -1, in both modes.
    void unpackerMissingOrCrashing_data()
    {
        QTest::addColumn<bool>("flat");
        QTest::addColumn<bool>("crash");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("unzip missing") << false << false << -2;
        QTest::newRow("flat unpacker missing") << true << false << -2;
        QTest::newRow("unzip crashing") << false << true << -1;
        QTest::newRow("flat unpacker crashing") << true << true << -1;
    }
    // The same path is set as both programs, so either mode runs it.
    void unpackerMissingOrCrashing()
    {
        QFETCH(bool, flat);
        QFETCH(bool, crash);
        QFETCH(int, exitCode);
        const QString base = QuorinTest::freshDir(QStringLiteral("programs"));
        const QString archive = makeArchive(QStringLiteral("zip tree"), base);
        QString program = base + QStringLiteral("/no-such-unpacker");
        if (crash) {
            program = base + QStringLiteral("/crashing-unpacker");
            // The script kills itself with SIGSEGV, so it ends by a signal rather than with an
            // exit code.
            writeFile(program, "#!/bin/sh\nkill -SEGV $$\n");
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        ZImageImportDefWidget::setUnpackPrograms(program, program);
        const QString target = base + QStringLiteral("/target");
        QCOMPARE(ZImageImportDefWidget::unpack(archive, target, flat), exitCode);
        // The target may never have been made; tree() of a missing folder is empty as well.
        QVERIFY(tree(target).isEmpty());
    }

    void tempDirBesideProgram_data()
    {
        QTest::addColumn<bool>("fileNamedTemp");
        QTest::newRow("made when missing") << false;
        QTest::newRow("a file named Temp counts as present") << true;
    }
    // Both a folder and a file named Temp are removed first, so each row starts without either.
    void tempDirBesideProgram()
    {
        QFETCH(bool, fileNamedTemp);
        const QString programDir = QCoreApplication::applicationDirPath();
        const QString temp = programDir + QStringLiteral("/Temp");
        QDir(temp).removeRecursively();
        QFile::remove(temp);
        if (fileNamedTemp)
            writeFile(temp, "");
        KMMessageBox::clearShown();

        ZImageImportDefWidget panel(nullptr, true);
        // The path ends in a separator and is in native form, also when Temp is a file.
        QCOMPARE(panel.tempDir(), QDir::toNativeSeparators(programDir + QStringLiteral("/Temp/")));
        // A file named Temp is kept as it is rather than replaced by a folder, and no message box
        // is shown for it.
        QCOMPARE(QFileInfo(temp).isDir(), !fileNamedTemp);
        QVERIFY(QFileInfo::exists(temp));
        QVERIFY(KMMessageBox::shown().isEmpty());
        QFile::remove(temp);
    }

    void form_data()
    {
        QTest::addColumn<bool>("withUnpacking");
        QTest::newRow("with the unpacking row") << true;
        QTest::newRow("without") << false;
    }
    // Without the unpacking row the two check boxes are null, and the stretching row moves up from
    // 4 to 3.
    void form()
    {
        QFETCH(bool, withUnpacking);
        ZImageImportDefWidget panel(nullptr, withUnpacking);
        QCOMPARE(panel.unzipCheck != nullptr, withUnpacking);
        QCOMPARE(panel.useWinRarCheck != nullptr, withUnpacking);
        QVERIFY(panel.includeSubdirsCheck->isChecked());
        QVERIFY(panel.sourceDirEdit->text().isEmpty());
        QCOMPARE(panel.grid()->rowStretch(withUnpacking ? 4 : 3), 100);
        if (withUnpacking) {
            QVERIFY(!panel.unzipCheck->isChecked() && !panel.useWinRarCheck->isChecked());
            QCOMPARE(panel.useWinRarCheck->text(), QStringLiteral("WinRAR benutzen"));
        }

        // The patterns are split on whitespace with the blanks around them dropped; an empty
        // exclude field gives an empty list.
        panel.includeFilterEdit->setText(QStringLiteral("  *.dcm  abc*.* "));
        QCOMPARE(panel.includePatterns(), (QStringList{"*.dcm", "abc*.*"}));
        QVERIFY(panel.excludePatterns().isEmpty());
    }

    // Loading from an empty settings file leaves the include filter empty, takes the default
    // passed in as the exclude filter, and keeps subfolders checked.
    void settingsKeys()
    {
        QSettings s(QuorinTest::workDir() + QStringLiteral("/keys.ini"), QSettings::IniFormat);
        ZImageImportDefWidget fresh(nullptr, true);
        fresh.loadSettings(s, QStringLiteral("ImportDir"), QStringLiteral("*.dcm"));
        QVERIFY(fresh.includeFilterEdit->text().isEmpty());
        QCOMPARE(fresh.excludeFilterEdit->text(), QStringLiteral("*.dcm"));
        QVERIFY(fresh.includeSubdirsCheck->isChecked());

        fresh.sourceDirEdit->setText(QStringLiteral("/daten/import"));
        fresh.includeSubdirsCheck->setChecked(false);
        fresh.useWinRarCheck->setChecked(true);
        fresh.saveSettings(s, QStringLiteral("ImportDir"));
        // saveSettings writes six keys; UseWinRAR is read outside any group here.
        QCOMPARE(s.allKeys().size(), 6);
        QCOMPARE(s.value(QStringLiteral("UseWinRAR")).toBool(), true);

        ZImageImportDefWidget again(nullptr, true);
        again.loadSettings(s, QStringLiteral("ImportDir"), QStringLiteral("*.dcm"));
        QCOMPARE(again.sourceDirEdit->text(), QStringLiteral("/daten/import"));
        QVERIFY(!again.includeSubdirsCheck->isChecked());
        QVERIFY(again.useWinRarCheck->isChecked());
        // unzipCheck was never set, so it comes back unchecked.
        QVERIFY(!again.unzipCheck->isChecked());
    }
};

QUORIN_TEST_MAIN(TestImportDef)
#include "tst_importdef.moc"
