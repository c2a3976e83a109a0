/*
 * Checks how ZBackupIni turns raw backup.ini bytes into sections and keys, how numberForVr turns
 * such text into DICOM DS or IS strings, how generatorValues maps the GENERATOR keys to tags, and
 * how ZBackupIni::read refuses files it must not use. parse() gets bytes straight from the data
 * rows, so key lookup and decoding by byte order mark are tested apart from the file system.
 * read() is tested on real files written to fresh folders: size limit, undecodable text and named
 * pipes.
 */
#include "QuorinTest.h"
#include "GuardedPipe.h"

#include "ZBackupIni.h"

#include <dcmtk/dcmdata/dcdeftag.h>

class TestBackupIni : public QObject
{
    Q_OBJECT
private slots:
    // section, key -> value ("<missing>" for a key not found)
    void parse_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");

        // One shared file, as used by the first four rows: CRLF line ends, a blank line between
        // the two sections and decimal commas in the values.
        const QByteArray detector = "[DETECTOR]\r\nPCode=TX-4711\r\nSerial=1234\r\n\r\n[GENERATOR]\r\nKV=70\r\n"
                                    "MAS=12,5\r\nDGYCM2=3,75\r\n";
        QTest::newRow("as the detector writes it") << detector << "DETECTOR" << "PCode" << "TX-4711";
        QTest::newRow("decimal comma stays text") << detector << "GENERATOR" << "MAS" << "12,5";
        // A lower-case lookup must find the upper-case section and key, so matching of both names
        // ignores case.
        QTest::newRow("names in any case") << detector << "generator" << "dgycm2" << "3,75";
        QTest::newRow("key of another section") << detector << "GENERATOR" << "PCode" << "<missing>";
        // A key above the first header belongs to no section, so it is not found under DETECTOR
        // even though that section follows.
        QTest::newRow("key before any section") << QByteArray("PCode=X\n[DETECTOR]\n") << "DETECTOR" << "PCode"
                                                << "<missing>";
        // Blanks are trimmed inside the brackets, around the key and at both ends of the value;
        // the blank between A and B stays.
        QTest::newRow("blanks around names and value")
            << QByteArray("[ DETECTOR ]\n  PCode  =  A B  \n") << "DETECTOR" << "PCode" << "A B";
        // An empty value still counts as present: contains must be true, and the value compares
        // equal to an empty string.
        QTest::newRow("empty value") << QByteArray("[DETECTOR]\nPCode=\n") << "DETECTOR" << "PCode" << "";
        // For a repeated key the later line replaces the earlier one.
        QTest::newRow("last of two wins") << QByteArray("[DETECTOR]\nPCode=A\nPCode=B\n") << "DETECTOR" << "PCode"
                                          << "B";
        // Both ';' and '#' at the start of a line mark a comment, so neither line defines PCode.
        QTest::newRow("comments skipped") << QByteArray("[DETECTOR]\n;PCode=A\n#PCode=B\n") << "DETECTOR"
                                          << "PCode" << "<missing>";
        // A semicolon starts a comment only at the start of a line; inside a value it is kept as
        // text.
        QTest::newRow("semicolon inside a value") << QByteArray("[DETECTOR]\nPCode=A;B\n") << "DETECTOR" << "PCode"
                                                  << "A;B";
        // No escape processing: backslashes and commas come back exactly as written.
        QTest::newRow("backslashes and commas as written")
            << QByteArray("[DETECTOR]\nPath=C:\\backup\\x,y\n") << "DETECTOR" << "Path" << "C:\\backup\\x,y";
        // Surrounding double quotes are stripped; the blank inside them is kept.
        QTest::newRow("quotes removed") << QByteArray("[DETECTOR]\nPCode=\"Q 1\"\n") << "DETECTOR" << "PCode"
                                        << "Q 1";
        // Only the first '=' splits key from value, so the rest of the line, '=' included, is the
        // value.
        QTest::newRow("equals sign in value") << QByteArray("[DETECTOR]\nPCode=a=b\n") << "DETECTOR" << "PCode"
                                              << "a=b";
        // A line without '=' defines no key, not even one with an empty value.
        QTest::newRow("line without equals sign") << QByteArray("[DETECTOR]\nPCode\n") << "DETECTOR" << "PCode"
                                                  << "<missing>";
        // A header without its closing bracket does not change the current section, so the key
        // after it still belongs to DETECTOR.
        QTest::newRow("unclosed bracket keeps section")
            << QByteArray("[DETECTOR]\n[GENERATOR\nPCode=A\n") << "DETECTOR" << "PCode" << "A";
        // This row and the next give the same name in two encodings, both without a mark; both
        // must give the same text, so the parser tells them apart by the bytes alone.
        QTest::newRow("Latin-1") << QByteArray("[DETECTOR]\nPCode=M\xfc\x6c\x6c\x65r\n") << "DETECTOR" << "PCode"
                                 << QStringLiteral("Müller");
        QTest::newRow("UTF-8") << QByteArray("[DETECTOR]\nPCode=M\xc3\xbcller\n") << "DETECTOR" << "PCode"
                               << QStringLiteral("Müller");
        // The UTF-8 mark before the first header must not become part of the section name.
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf[DETECTOR]\r\nPCode=BOM\r\n") << "DETECTOR"
                                         << "PCode" << "BOM";
        // A backup.ini saved by a Windows editor as "Unicode".
        const QString wide = QStringLiteral("[DETECTOR]\r\nPCode=M\u00fcller-7\r\n");
        // Each QChar of wide is appended as two bytes after its mark: low byte first for little
        // endian, high byte first for big endian. Every character of wide fits in one 16-bit unit,
        // so one unit per QChar is enough.
        QByteArray le("\xff\xfe"), be("\xfe\xff");
        for (const QChar c : wide) {
            le.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
            be.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
        }
        QTest::newRow("UTF-16 little endian with mark") << le << "DETECTOR" << "PCode" << QStringLiteral("Müller-7");
        QTest::newRow("UTF-16 big endian with mark") << be << "DETECTOR" << "PCode" << QStringLiteral("Müller-7");
        // The last line is parsed even without a closing line feed.
        QTest::newRow("no line feed at the end") << QByteArray("[DETECTOR]\nPCode=END") << "DETECTOR" << "PCode"
                                                 << "END";
        // Empty input still yields a parsed object, which holds no keys.
        QTest::newRow("empty file") << QByteArray() << "DETECTOR" << "PCode" << "<missing>";
        // The length 9 is passed so that the embedded NUL bytes stay in the array; the result must
        // still be a parsed object, and DETECTOR/PCode is not in it.
        QTest::newRow("binary") << QByteArray("\0\xff[\0]=\n=\0", 9) << "DETECTOR" << "PCode" << "<missing>";
    }

    void parse()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        // parse receives a place to report a line it cannot decode; these rows check only the
        // parsed values, so bad is never inspected.
        KMUndecodableLine bad;
        const std::optional<ZBackupIni> ini = ZBackupIni::parse(file, &bad);
        // Every row, the empty and the binary ones included, must give a parsed object.
        QVERIFY(ini);
        // For a missing key the test requires both a false contains and a null value, so a caller
        // can tell an absent key from an empty one.
        if (value == QLatin1String("<missing>")) {
            QVERIFY(!ini->contains(section, key));
            QVERIFY(ini->value(section, key).isNull());
        } else {
            QVERIFY(ini->contains(section, key));
            QCOMPARE(ini->value(section, key), value);
        }
    }

    void numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<QString>("expected"); // "<none>": no number the VR can hold
        QTest::newRow("DS whole") << "70" << false << "70";
        // The decimal comma becomes a point, since DS text only takes the point.
        QTest::newRow("DS decimal comma") << "12,5" << false << "12.5";
        // Surrounding blanks are trimmed; the leading zero before the point stays.
        QTest::newRow("DS small with comma") << " 0,0125 " << false << "0.0125";
        QTest::newRow("DS point") << "3.75" << false << "3.75";
        // The comma is replaced, but the exponent is kept as written and not expanded to 1500.
        QTest::newRow("DS exponent") << "1,5e3" << false << "1.5e3";
        // The input has 22 characters; the result keeps 16, the DS length that the end of
        // numbers() checks.
        QTest::newRow("DS too long shortened") << "3.14159265358979323846" << false << "3.14159265358979";
        QTest::newRow("IS whole") << "250" << true << "250";
        // 12,5 is read as 12.5 and rounded to 13, while 12,4 in the next row gives 12.
        QTest::newRow("IS decimal comma rounds") << "12,5" << true << "13";
        QTest::newRow("IS rounds down") << "12,4" << true << "12";
        QTest::newRow("IS negative") << "-5" << true << "-5";
        // Leading zeros are dropped from IS results.
        QTest::newRow("IS leading zeros") << "0012" << true << "12";
        // Eleven digits would fit in 12 characters, but the value lies outside the signed 32-bit
        // range an IS may hold, so nothing is produced rather than a clipped value.
        QTest::newRow("IS out of range") << "99999999999" << true << "<none>";
        QTest::newRow("empty") << "" << false << "<none>";
        QTest::newRow("blank") << "  " << true << "<none>";
        // Mixed separators are refused rather than read as a thousands separator.
        QTest::newRow("comma and point") << "1.234,5" << false << "<none>";
        QTest::newRow("two commas") << "1,2,3" << false << "<none>";
        // A trailing unit makes the whole text unusable, not just the unit.
        QTest::newRow("unit") << "12,5 mAs" << false << "<none>";
        QTest::newRow("word") << "abc" << true << "<none>";
        // Words for infinity and not-a-number, hex notation and an exponent that overflows a
        // double must all give no string.
        QTest::newRow("infinity") << "inf" << false << "<none>";
        QTest::newRow("not a number") << "nan" << false << "<none>";
        QTest::newRow("hex") << "0x10" << true << "<none>";
        QTest::newRow("huge exponent") << "1e999" << false << "<none>";
        // A digit from outside ASCII is refused; only 0 to 9 count.
        QTest::newRow("other digits") << QStringLiteral("\u0663") << true << "<none>";
    }

    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(bool, integer);
        QFETCH(QString, expected);
        // The integer column selects the VR: IS when true, DS when false.
        const QString got = numberForVr(text, integer ? ZNumberVr::IS : ZNumberVr::DS);
        if (expected == QLatin1String("<none>"))
            QVERIFY2(got.isNull(), qPrintable(got));
        else
            QCOMPARE(got, expected);
        // Any produced string must fit its VR's length: at most 12 characters for IS and 16 for
        // DS.
        if (!got.isNull())
            QVERIFY(got.size() <= (integer ? 12 : 16));
    }

    void generatorValuesKeepWhatIsMissing()
    {
        // KV has a decimal comma, MAS an empty value, DGYCM2 text that is no number, MS is absent
        // and MA is a plain integer.
        const std::optional<ZBackupIni> ini =
            ZBackupIni::parse("[GENERATOR]\nKV=70,5\nMAS=\nDGYCM2=abc\nMA=250\n", nullptr);
        QVERIFY(ini);
        const QList<ZGeneratorValue> values = generatorValues(*ini);
        // One entry for each of the five generator keys, in a fixed order, even for the key that
        // is absent from the file.
        QCOMPARE(values.size(), 5);
        QStringList keys, put;
        for (const ZGeneratorValue &g : values) {
            keys << g.key;
            // A null value, shown here as '-', marks an entry with nothing to put, whether the key
            // was empty, not a number or absent.
            put << (g.value.isNull() ? QStringLiteral("-") : g.value);
        }
        QCOMPARE(keys, (QStringList{"KV", "MAS", "DGYCM2", "MS", "MA"}));
        QCOMPARE(put, (QStringList{"70.5", "-", "-", "-", "250"}));
        QCOMPARE(values.at(0).tag, DCM_KVP);
        QCOMPARE(values.at(1).tag, DCM_Exposure);
        QCOMPARE(values.at(2).tag, DCM_ImageAndFluoroscopyAreaDoseProduct);
        QCOMPARE(values.at(3).tag, DCM_ExposureTime);
        QCOMPARE(values.at(4).tag, DCM_XRayTubeCurrent);
        // inFile tells an absent key from one that is present but unusable: MAS was in the file
        // with an empty value, MS was not there.
        QVERIFY(values.at(1).inFile && !values.at(3).inFile);
    }

    void readRefusesOversizedFile()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("ini"));
        QFile f(dir + QStringLiteral("/backup.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[DETECTOR]\nPCode=A\n");
        // The 19 header bytes plus maxFileSize semicolons exceed the limit by 19 bytes, so read
        // must refuse the file.
        f.write(QByteArray(ZBackupIni::maxFileSize, ';'));
        f.close();
        ZBackupIni ini;
        QVERIFY(ZBackupIni::read(f.fileName(), ini).bad());
        // A path that does not exist is refused as well.
        QVERIFY(ZBackupIni::read(dir + QStringLiteral("/missing.ini"), ini).bad());
        // Cutting the file to 20 bytes keeps the 19-byte header and a single ';' comment line,
        // under the limit, so the same file now reads.
        f.resize(20);
        QVERIFY(ZBackupIni::read(f.fileName(), ini).good());
        // procedureCode gives the PCode value of the DETECTOR section.
        QCOMPARE(ini.procedureCode(), QStringLiteral("A"));
    }

    // Bytes that do not decode as their mark says would give values with a
    // replacement character: the file counts as unreadable, naming the line.
    void readRefusesUndecodableFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("where");
        QTest::newRow("utf-8 mark, latin-1 text") << QByteArray("\xef\xbb\xbf[DETECTOR]\r\nPCode=M\xdcLLER\r\n")
                                                  << "Zeile 2 ist kein gültiges UTF-8";
        QTest::newRow("utf-16 mark, cut off") << QByteArrayLiteral("\xff\xfe[\0]\0\n\0P")
                                              << "Zeile 2 ist kein gültiges UTF-16LE";
    }
    void readRefusesUndecodableFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, where);
        const QString path = QuorinTest::freshDir(QStringLiteral("iniundecodable")) + QStringLiteral("/backup.ini");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        f.close();
        ZBackupIni ini;
        const KMCondition c = ZBackupIni::read(path, ini);
        QVERIFY(c.bad());
        // The message must name both the path and the offending line with its encoding.
        QVERIFY2(c.text().contains(path) && c.text().contains(where), qPrintable(c.text()));
        // A refused file leaves the target without a procedure code; nothing half-read is kept.
        QVERIFY(ini.procedureCode().isNull());
    }

    // A pipe would hold the read in its open: it is named, not opened.
    void readRefusesPipe()
    {
        const QString path = QuorinTest::freshDir(QStringLiteral("inipipe")) + QStringLiteral("/backup.ini");
        // The test expects GuardedPipe to create a named pipe at the path and report whether it
        // was opened.
        QuorinTest::GuardedPipe pipe(path);
        QVERIFY(pipe.made());
        ZBackupIni ini;
        const KMCondition c = ZBackupIni::read(path, ini);
        // read must recognize the FIFO from the path without opening it.
        QVERIFY(!pipe.opened());
        // The whole message is compared: it names the path, calls it a named pipe rather than a
        // regular file and says it was not opened.
        QCOMPARE(c.text(), QStringLiteral("Die Datei %1 ist eine benannte Pipe (FIFO) und keine reguläre Datei; sie "
                                          "wurde nicht geöffnet.")
                               .arg(path));
    }
};

QUORIN_TEST_MAIN(TestBackupIni)
#include "tst_backupini.moc"
