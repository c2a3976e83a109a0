/*
 * Tests for ZDIXRaySource, which recognises a file from its first bytes, reads those bytes, picks
 * the name a gunzipped file gets, and unpacks gzip or zip archives into a folder, returning a code
 * and a reason. Every test builds its input in a QTemporaryDir, writing it with
 * CardTest::writeFile and building archives with DIXRayFactory. The bound tests change static
 * limits through setUnpackBounds, so cleanup must reset them or later tests would run under the
 * lowered limits.
 */
#include "QuorinTest.h"

#include "../archive/CardTestSupport.h"
#include "DIXRayFactory.h"
#include "ZDIXRaySource.h"

#include <QTemporaryDir>

using CardTest::readFile;
using CardTest::writeFile;

class TestDIXRaySource : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls cleanup after every test function. The values -1, -1 restore the real size
    // limit and the disk's own free space, matching the meaning of -1 in the unpackBound columns.
    void cleanup() { ZDIXRaySource::setUnpackBounds(-1, -1); }

    // Each row gives a file's first bytes with the expected fileTypeOf and contentTypeOf results.
    // Only the full four-byte gzip head counts as Archive; a zip head or a lone first gzip byte is
    // Raw. Two JPEG bytes are enough for Jpeg. content is 0 only when the head starts with the
    // exact upper-case six-letter container marker, whatever follows it. Lower case or a
    // five-letter prefix gives 1.
    void fileType_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("content");
        QTest::newRow("gzip") << QByteArray("\x1f\x8b\x08\x00", 4) << int(Archive) << 1;
        QTest::newRow("jpeg") << QByteArray("\xff\xd8\xff\xe0", 4) << int(Jpeg) << 1;
        QTest::newRow("jpeg, nothing after") << QByteArray("\xff\xd8", 2) << int(Jpeg) << 1;
        QTest::newRow("zip is raw") << QByteArray("PK\x03\x04", 4) << int(Raw) << 1;
        QTest::newRow("one byte 1F") << QByteArray("\x1f", 1) << int(Raw) << 1;
        QTest::newRow("empty") << QByteArray("") << int(Raw) << 1;
        QTest::newRow("container") << QByteArray("MGDCMS") << int(Raw) << 0;
        QTest::newRow("container, anything after") << QByteArray("MGDCMSxyz\0\1", 11) << int(Raw) << 0;
        QTest::newRow("container in lower case") << QByteArray("mgdcms") << int(Raw) << 1;
        QTest::newRow("five letters") << QByteArray("MGDCM") << int(Raw) << 1;
    }
    void fileType()
    {
        QFETCH(QByteArray, head);
        // The enum results are cast to int so they compare against the int columns.
        QTEST(int(ZDIXRaySource::fileTypeOf(head)), "type");
        QTEST(ZDIXRaySource::contentTypeOf(head), "content");
    }

    // readHead returns a null QByteArray for a missing file but a non-null empty one for an empty
    // file, so a caller can tell unreadable from empty. From a longer file it returns only the
    // first n bytes.
    void readHead()
    {
        QTemporaryDir dir;
        QVERIFY(ZDIXRaySource::readHead(dir.filePath("missing"), 8).isNull());
        QVERIFY(writeFile(dir.filePath("empty"), QByteArray()));
        QVERIFY(!ZDIXRaySource::readHead(dir.filePath("empty"), 8).isNull());
        QVERIFY(writeFile(dir.filePath("f"), "0123456789"));
        QCOMPARE(ZDIXRaySource::readHead(dir.filePath("f"), 8), QByteArray("01234567"));
    }

    // gunzipTargetName prefers the name stored in the gzip data and keeps only its last part,
    // splitting on both '/' and '\'. If nothing usable is stored (none, "..", or a trailing
    // slash), it falls back to the archive's file name without a .gz, .GZ or .Z ending. Control
    // characters become '_', so "a\tb\x01" gives "a_b_".
    void targetName_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("name");
        QTest::newRow("stored name") << QByteArray("IMG0001.RAW") << "x.gz" << "IMG0001.RAW";
        QTest::newRow("stored path, last part only") << QByteArray("../../etc/IMG.RAW") << "x.gz" << "IMG.RAW";
        QTest::newRow("windows path") << QByteArray("C:\\export\\IMG.RAW") << "x.gz" << "IMG.RAW";
        QTest::newRow("dot dot") << QByteArray("..") << "IMG0002.GZ" << "IMG0002";
        QTest::newRow("control characters") << QByteArray("a\tb\x01") << "x.gz" << "a_b_";
        QTest::newRow("none stored, .gz") << QByteArray() << "IMG0003.RAW.gz" << "IMG0003.RAW";
        QTest::newRow("none stored, no gzip ending") << QByteArray() << "IMG0004" << "IMG0004";
        QTest::newRow("trailing slash") << QByteArray("dir/") << "IMG5.Z" << "IMG5";
    }
    void targetName()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, archive);
        QTEST(ZDIXRaySource::gunzipTargetName(stored, archive), "name");
    }

    // code is unpack's result: 0 for a clean unpack. It is 1 when the gzip data has trailing data
    // (the file is still written), for a zip with other than one member, for a broken zip, and for
    // a file that is no archive. It is 3 for a truncated or damaged gzip, which leaves no file
    // behind.
    void unpack_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QByteArray>("content");

        // A 4 by 3 raw image with valid info text, compressed with the stored name IMG0001.RAW for
        // the rows below.
        const QByteArray raw = DIXRayFactory::rawImage(4, 3, DIXRayFactory::infoText(DIXRayFactory::validInfo()));
        const QByteArray gz = DIXRayFactory::gzip(raw, "IMG0001.RAW");
        QTest::newRow("gzip with stored name") << gz << 0 << QStringList{"IMG0001.RAW"} << raw;
        // With no stored name the output takes the archive's own name, "ARCH", as unpack() below
        // writes it.
        QTest::newRow("gzip without stored name") << DIXRayFactory::gzip(raw) << 0 << QStringList{"ARCH"} << raw;
        QTest::newRow("gzip of an empty file") << DIXRayFactory::gzip(QByteArray(), "E") << 0 << QStringList{"E"}
                                               << QByteArray();
        // Concatenated gzip members are decoded one after another into a single file, named by the
        // first member's stored name.
        QTest::newRow("two gzip members are one file")
            << DIXRayFactory::gzip("abc", "M") + DIXRayFactory::gzip("def") << 0 << QStringList{"M"}
            << QByteArray("abcdef");
        QTest::newRow("trailing data: a warning, the file is there")
            << gz + "garbage" << 1 << QStringList{"IMG0001.RAW"} << raw;
        QTest::newRow("cut off gzip leaves nothing") << gz.left(gz.size() / 2) << 3 << QStringList{} << QByteArray();
        QByteArray damaged = gz;
        // The gzip trailer ends with the 4-byte CRC-32 followed by the 4-byte input size, so the
        // byte 6 from the end lies inside the CRC; XOR with 0x55 is sure to change it.
        damaged[damaged.size() - 6] = char(damaged.at(damaged.size() - 6) ^ 0x55); // the CRC
        QTest::newRow("damaged gzip leaves nothing") << damaged << 3 << QStringList{} << QByteArray();
        QTest::newRow("gzip magic only") << QByteArray("\x1f\x8b", 2) << 3 << QStringList{} << QByteArray();

        const QByteArray frame = DIXRayFactory::dicomBytes("ZIP");
        // Folder parts of the member's name are dropped, so the file lands directly in the output
        // folder as frame.dcm.
        QTest::newRow("zip, stored folders dropped")
            << DIXRayFactory::zip({{"sub/dir/frame.dcm", frame}}) << 0 << QStringList{"frame.dcm"} << frame;
        QTest::newRow("zip, deflated") << DIXRayFactory::zipDeflated("image.dcm", frame) << 0
                                       << QStringList{"image.dcm"} << frame;
        // A zipped frame holds one file.
        QTest::newRow("zip, two members")
            << DIXRayFactory::zip({{"a.dcm", frame}, {"b.dcm", "b"}}) << 1 << QStringList{} << QByteArray();
        QTest::newRow("zip, no member") << DIXRayFactory::zip({}) << 1 << QStringList{} << QByteArray();
        QTest::newRow("zip, broken") << DIXRayFactory::zip({{"a.dcm", frame}}).left(100) << 1 << QStringList{}
                                     << QByteArray();
        QTest::newRow("no archive") << QByteArray("just text") << 1 << QStringList{} << QByteArray();
    }
    // Each archive is written as "ARCH" next to a separate "out" folder. The test then checks the
    // code, lists what unpack left in out, and compares the first listed file with the expected
    // content.
    void unpack()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QStringList, files);
        QTemporaryDir dir;
        const QString path = dir.filePath("ARCH");
        QVERIFY(writeFile(path, archive));
        const QString out = dir.filePath("out");
        QVERIFY(QDir().mkpath(out));
        QString reason;
        const int code = ZDIXRaySource::unpack(path, out, &reason);
        QTEST(code, "code");
        // The reason is set exactly when the code is not 0, so a clean unpack never carries a
        // message.
        QCOMPARE(code != 0, !reason.isEmpty());
        QStringList listed = ZDIXRaySource::listFiles(out);
        listed.sort();
        QCOMPARE(listed, files);
        if (!files.isEmpty())
            QTEST(readFile(out + QLatin1Char('/') + files.first()), "content");
    }

    // A member of a name already in the folder replaces that file.
    void unpackReplaces()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("A.RAW"), "old"));
        QVERIFY(writeFile(dir.filePath("a.gz"), DIXRayFactory::gzip("new", "A.RAW")));
        QCOMPARE(ZDIXRaySource::unpack(dir.filePath("a.gz"), dir.path()), 0);
        QCOMPARE(readFile(dir.filePath("A.RAW")), QByteArray("new"));
        // The archive may unpack over itself.
        QVERIFY(writeFile(dir.filePath("SELF"), DIXRayFactory::gzip("inner", "SELF")));
        QCOMPARE(ZDIXRaySource::unpack(dir.filePath("SELF"), dir.path()), 0);
        QCOMPARE(readFile(dir.filePath("SELF")), QByteArray("inner"));
    }

    // The output folder already holds OLD.RAW. ignoreErrors lets the trailing-data warning pass
    // with ok true, but the reason is still filled. A member that replaces an existing file is not
    // reported as new, so ok is false. A broken archive fails even with ignoreErrors set.
    void unpackNew_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<bool>("ignoreErrors");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("newFiles");
        QTest::addColumn<QString>("reason");
        const QByteArray gz = DIXRayFactory::gzip("image", "NEW.RAW");
        QTest::newRow("new file") << gz << false << true << QStringList{"NEW.RAW"} << "";
        QTest::newRow("warning fails") << gz + "junk" << false << false << QStringList{"NEW.RAW"}
                                       << "Nach den gepackten Daten folgen weitere, unbekannte Daten.";
        QTest::newRow("warning ignored") << gz + "junk" << true << true << QStringList{"NEW.RAW"}
                                         << "Nach den gepackten Daten folgen weitere, unbekannte Daten.";
        QTest::newRow("replaced file is not new") << DIXRayFactory::gzip("image", "OLD.RAW") << true << false
                                                  << QStringList{} << "Das Entpacken hat keine neue Datei ergeben.";
        QTest::newRow("broken, even ignored") << gz.left(10) << true << false << QStringList{}
                                              << "Das Archiv ist beschädigt (unerwartetes Dateiende).";
    }
    void unpackNew()
    {
        QFETCH(QByteArray, archive);
        QFETCH(bool, ignoreErrors);
        QTemporaryDir dir;
        const QString out = dir.filePath("out");
        // out is never created with mkpath here, so this check passes only if writing OLD.RAW into
        // it creates the folder.
        QVERIFY(writeFile(out + "/OLD.RAW", "old") && writeFile(dir.filePath("a.gz"), archive));
        QStringList newFiles;
        QString reason;
        // newFiles and reason are checked on every row, on success as well as on failure.
        QTEST(ZDIXRaySource::unpackNew(dir.filePath("a.gz"), out, ignoreErrors, &newFiles, &reason), "ok");
        QTEST(newFiles, "newFiles");
        QTEST(reason, "reason");
    }

    // A gzip bomb stops at the size limit or at what the working folder's
    // disk can take, and leaves nothing behind; the archive stays.
    void unpackBound_data()
    {
        // Code 4 means unpack refused because the output would pass the size limit or the room on
        // the working folder's disk.
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<qint64>("maxSize");   // -1: the real limit
        QTest::addColumn<qint64>("freeSpace"); // -1: the disk's own
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason"); // %1: the working folder

        const int mb = 1 << 20;
        // The 2,0 MB in the message matches the 2 * mb limit set by the rows below.
        const QString tooLarge = QStringLiteral("Das Archiv ergibt entpackt mehr als 2,0 MB; es wird nicht entpackt.");
        auto noRoom = [](const QString &free) {
            return QStringLiteral("Das Archiv ergibt entpackt mehr, als auf dem Laufwerk des Arbeitsverzeichnisses "
                                  "%1 Platz hat (%2 frei); es wird nicht entpackt.")
                .arg(QStringLiteral("%1"), free);
        };
        // 24 MiB of zeros compresses to a tiny archive, well past the 2 MiB limit once unpacked.
        const QByteArray bomb = DIXRayFactory::gzip(QByteArray(24 * mb, '\0'), "BOMB.RAW");
        // Exactly 2 MiB is accepted; one byte more is refused, so the limit is inclusive.
        QTest::newRow("at the limit") << DIXRayFactory::gzip(QByteArray(2 * mb, 'x'), "A") << qint64(2 * mb)
                                      << qint64(-1) << 0 << "";
        QTest::newRow("one byte past the limit")
            << DIXRayFactory::gzip(QByteArray(2 * mb + 1, 'x'), "A") << qint64(2 * mb) << qint64(-1) << 4 << tooLarge;
        QTest::newRow("bomb") << bomb << qint64(2 * mb) << qint64(-1) << 4 << tooLarge;
        // The limit applies to the sum of all members: 1.5 MiB + 1 MiB = 2.5 MiB passes 2 MiB,
        // although each member alone is below it.
        QTest::newRow("members small, together past the limit")
            << DIXRayFactory::gzip(QByteArray(mb + mb / 2, 'x'), "A") + DIXRayFactory::gzip(QByteArray(mb, 'y'))
            << qint64(2 * mb) << qint64(-1) << 4 << tooLarge;
        // With 8 MiB above KeepFreeOnDisk, the 24 MiB output does not fit. With exactly 24 MiB
        // above it (next row), it does, so the reserve is kept and the rest may be filled.
        QTest::newRow("past the disk's room") << bomb << qint64(-1) << ZDIXRaySource::KeepFreeOnDisk + 8 * mb << 4
                                              << noRoom("72,0 MB");
        QTest::newRow("within the disk's room") << bomb << qint64(-1) << ZDIXRaySource::KeepFreeOnDisk + 24 * mb << 0
                                                << "";
        // With no free space even one output byte is refused, while an empty output is accepted
        // (last row).
        QTest::newRow("full disk") << DIXRayFactory::gzip("a", "A") << qint64(-1) << qint64(0) << 4
                                   << noRoom("0 Bytes");
        // Zipped frames: the stated size refuses first, what comes out is
        // counted since the stated size may lie.
        QTest::newRow("zip at the limit") << DIXRayFactory::zip({{"A", QByteArray(2 * mb, 'x')}}) << qint64(2 * mb)
                                          << qint64(-1) << 0 << "";
        QTest::newRow("zip stated past the limit") << DIXRayFactory::zip({{"A", QByteArray(2 * mb + 1, 'x')}})
                                                   << qint64(2 * mb) << qint64(-1) << 4 << tooLarge;
        // This member states a size smaller than the 24 MiB it holds, so only counting the bytes
        // that come out can catch it.
        QTest::newRow("zip stating less than it holds")
            << DIXRayFactory::zipDeflated("A", QByteArray(24 * mb, '\0'), 100) << qint64(2 * mb) << qint64(-1) << 4
            << tooLarge;
        QTest::newRow("zip past the disk's room") << DIXRayFactory::zipDeflated("A", QByteArray(24 * mb, '\0'))
                                                  << qint64(-1) << ZDIXRaySource::KeepFreeOnDisk + 8 * mb << 4
                                                  << noRoom("72,0 MB");
        // A member name outside ASCII unpacks without a warning.
        QTest::newRow("zip whose name is outside ASCII") << DIXRayFactory::zip({{QStringLiteral("Müller.dcm"), "x"}})
                                                         << qint64(-1) << qint64(-1) << 0 << "";
        QTest::newRow("full disk takes an empty file") << DIXRayFactory::gzip(QByteArray(), "A") << qint64(-1)
                                                       << qint64(0) << 0 << "";
    }
    // After every bounded run, exactly one file is left on success and none on refusal, and the
    // archive itself is unchanged.
    void unpackBound()
    {
        QFETCH(QByteArray, archive);
        QFETCH(qint64, maxSize);
        QFETCH(qint64, freeSpace);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("ARCH.GZ");
        const QString out = dir.filePath("out");
        QVERIFY(writeFile(path, archive) && QDir().mkpath(out));
        ZDIXRaySource::setUnpackBounds(maxSize, freeSpace);
        QString said;
        QCOMPARE(ZDIXRaySource::unpack(path, out, &said), code);
        // Reasons that name the working folder carry %1, which is filled here with the out path in
        // native separators.
        QCOMPARE(said, reason.contains(QLatin1String("%1")) ? reason.arg(QDir::toNativeSeparators(out)) : reason);
        QCOMPARE(ZDIXRaySource::listFiles(out).size(), code == 0 ? 1 : 0);
        QCOMPARE(readFile(path), archive);
    }

    // A missing archive gives code 1 with the read-failure reason and writes nothing into the
    // folder.
    void unpackUnreadable()
    {
        QTemporaryDir dir;
        QString reason;
        QCOMPARE(ZDIXRaySource::unpack(dir.filePath("missing"), dir.path(), &reason), 1);
        QCOMPARE(reason, QStringLiteral("Die Datei kann nicht gelesen werden."));
        QCOMPARE(ZDIXRaySource::listFiles(dir.path()), QStringList());
    }
};

QUORIN_TEST_MAIN(TestDIXRaySource)
#include "tst_dixraysource.moc"
