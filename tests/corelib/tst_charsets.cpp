/*
 * Tests how DICOM text is decoded and re-encoded: which QTextCodec the Specific Character Set
 * attribute selects, how stringFromTag decodes values with it (in sequence items, under VR UN and
 * with NUL padding), how convertToUtf8 rewrites a whole data set, and which term fits a given
 * codec. Most tests write a file with DicomFactory, read it back with DicomFactory::read, and
 * compare what codecFromDataset and stringFromTag return with the string the file was written
 * from. The last test covers the parsers for dates, times and tag text.
 */
#include "QuorinTest.h"

#include "DicomFactory.h"

#include "KMDicomUtils.h"
#include "KMRecords.h"

#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <memory>
#include <sstream>

class TestCharsets : public QObject
{
    Q_OBJECT
private slots:
    void datasetCodec_data()
    {
        QTest::addColumn<QString>("specificCharacterSet"); // "-" : attribute missing
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("decoded");
        // Each row pairs the raw Patient Name bytes with the text they must decode to. The last
        // rows show the fallbacks: with code extensions the first value names the set, an empty
        // first value hands over to the second, an unknown term falls back to Latin-1, and case
        // and blanks are ignored.
        QTest::newRow("missing: Latin-1") << "-" << QByteArray("M\xfcller") << QStringLiteral("Müller");
        QTest::newRow("ISO_IR 100") << "ISO_IR 100" << QByteArray("M\xfcller") << QStringLiteral("Müller");
        QTest::newRow("ISO_IR 192") << "ISO_IR 192" << QByteArray("M\xc3\xbcller") << QStringLiteral("Müller");
        QTest::newRow("ISO_IR 101") << "ISO_IR 101" << QByteArray("\xb3\xf3" "d\xbc") << QStringLiteral("łódź");
        QTest::newRow("ISO_IR 144") << "ISO_IR 144" << QByteArray("\xb8\xd2\xd0\xdd") << QStringLiteral("Иван");
        QTest::newRow("ISO_IR 126") << "ISO_IR 126" << QByteArray("\xe1\xe2\xe3") << QStringLiteral("αβγ");
        QTest::newRow("ISO_IR 148") << "ISO_IR 148" << QByteArray("\xfe\xf0") << QStringLiteral("şğ");
        QTest::newRow("code extensions, first value names it") << "ISO 2022 IR 100\\ISO 2022 IR 87"
                                                               << QByteArray("\xe9t\xe9") << QStringLiteral("été");
        QTest::newRow("empty first value: second") << "\\ISO 2022 IR 144" << QByteArray("\xb8") << QStringLiteral("И");
        QTest::newRow("unknown term: Latin-1") << "ISO_IR 999" << QByteArray("\xe9") << QStringLiteral("é");
        QTest::newRow("lower case and blanks") << " iso_ir 192 " << QByteArray("\xe2\x82\xac") << QStringLiteral("€");
    }

    void datasetCodec()
    {
        QFETCH(QString, specificCharacterSet);
        QFETCH(QByteArray, raw);
        QFETCH(QString, decoded);
        DcmDataset ds;
        // The "-" marker leaves the attribute out entirely, so the first row tests the Latin-1
        // expected when no set is named at all.
        if (specificCharacterSet != QLatin1String("-"))
            ds.putAndInsertString(DCM_SpecificCharacterSet, specificCharacterSet.toLatin1().constData());
        // putAndInsertString stores the bytes as they are; decoding only happens later in
        // stringFromTag with the chosen codec.
        ds.putAndInsertString(DCM_PatientName, raw.constData());
        QTextCodec *codec = codecFromDataset(&ds);
        // A codec is required for every row, unknown terms included.
        QVERIFY(codec);
        QCOMPARE(stringFromTag(&ds, codec, DCM_PatientName), decoded);
    }

    // Values decoded with the whole set, ISO 2022 code extensions included,
    // both by the core reader and by the records the file stores build.
    void wholeCharacterSet_data()
    {
        QTest::addColumn<QString>("charset"); // "-": present but empty
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operatorName");
        QTest::newRow("ISO_IR 100") << "ISO_IR 100" << QStringLiteral("Müller^Jürgen") << QStringLiteral("Groß^Eva");
        QTest::newRow("ISO_IR 192") << "ISO_IR 192" << QStringLiteral("Wang^XiaoDong=王^小東")
                                    << QStringLiteral("Иванова^Анна");
        // Names with several components separated by equals signs carry the alphabetic,
        // ideographic and phonetic forms, so one value crosses several sets.
        QTest::newRow("IR 6 + IR 87") << "ISO 2022 IR 6\\ISO 2022 IR 87"
                                      << QStringLiteral("Yamada^Tarou=山田^太郎=やまだ^たろう")
                                      << QStringLiteral("Sato^Hanako=佐藤^花子=さとう^はなこ");
        QTest::newRow("IR 6 + IR 149") << "ISO 2022 IR 6\\ISO 2022 IR 149" << QStringLiteral("Hong^Gildong=洪^吉當=홍^길동")
                                       << QStringLiteral("Kim^Minsu=金^民秀=김^민수");
        QTest::newRow("IR 13 + IR 87") << "ISO 2022 IR 13\\ISO 2022 IR 87"
                                       << QStringLiteral("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう")
                                       << QStringLiteral("ｻﾄｳ^ﾊﾅｺ=佐藤^花子=さとう^はなこ");
        // The backslash between two values stays one though IR 13's first
        // set reads that byte as a yen sign elsewhere.
        QTest::newRow("IR 13 + IR 87, two operators") << "ISO 2022 IR 13\\ISO 2022 IR 87"
                                                      << QStringLiteral("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎")
                                                      << QStringLiteral("ｻﾄｳ^ﾊﾅｺ=佐藤^花子\\ｽｽﾞｷ^ｲﾁﾛｳ=鈴木^一郎");
        // Empty says no more than missing: old files write Latin-1 so.
        QTest::newRow("empty") << "-" << QStringLiteral("Müller^Hans") << QStringLiteral("Schmidt^Anna");
    }

    void wholeCharacterSet()
    {
        QFETCH(QString, charset);
        QFETCH(QString, name);
        QFETCH(QString, operatorName);
        DicomFactory::Options o;
        o.patientName = name;
        // characterSet stays empty, and the extra pair below writes the attribute with an empty
        // value, which separates this row from a missing attribute.
        o.characterSet = charset == QLatin1String("-") ? QString() : charset;
        o.extra = {{DCM_OperatorsName, operatorName}};
        if (charset == QLatin1String("-"))
            o.extra << qMakePair(DCM_SpecificCharacterSet, QString());
        const QString path = QuorinTest::freshDir(QStringLiteral("charsets")) + QStringLiteral("/a.dcm");
        QVERIFY(DicomFactory::writeMonochrome(path, o).ok);
        // An escape byte in the stored name must appear exactly when the set uses ISO 2022 code
        // extensions, so the read path below really has escapes to handle.
        QCOMPARE(DicomFactory::rawValue(path, DCM_PatientName).contains('\x1b'), charset.contains(QLatin1String("2022")));

        std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
        QVERIFY(ds);
        QTextCodec *codec = codecFromDataset(ds.get());
        QCOMPARE(stringFromTag(ds.get(), codec, DCM_PatientName), name);
        QCOMPARE(stringFromTag(ds.get(), codec, DCM_OperatorsName), operatorName);
        // KMPatientInfo built from the same data set and codec must give the same full name and,
        // as family name, the text before the first caret: "Wang^XiaoDong=王^小東" gives "Wang".
        const KMPatientInfo patient = KMPatientInfo::fromDataset(ds.get(), codec);
        QCOMPARE(patient.name.tagString(), name);
        QCOMPARE(patient.name.familyName, name.section(QLatin1Char('^'), 0, 0));
    }

    // An item with a set of its own decodes with it; the data set's holds for
    // the rest.
    void itemWithItsOwnSet()
    {
        DcmDataset ds;
        ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
        ds.putAndInsertString(DCM_PatientName, "M\xfcller");
        DcmItem *item = nullptr;
        QVERIFY(ds.findOrCreateSequenceItem(DCM_RequestAttributesSequence, item).good());
        // The leading backslash leaves the item's first value empty, so its set comes from the
        // second value, as in the datasetCodec row with an empty first value.
        item->putAndInsertString(DCM_SpecificCharacterSet, "\\ISO 2022 IR 149");
        item->putAndInsertString(DCM_RequestingPhysician, "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd3\xd7");
        // The codec comes from the top-level data set, which names ISO_IR 100, and still decodes
        // the top-level name.
        QTextCodec *codec = codecFromDataset(&ds);
        QCOMPARE(stringFromTag(&ds, codec, DCM_PatientName), QStringLiteral("Müller"));
        // The tag exists only inside the sequence item; this call passes true, and the expected
        // text can only come from the item's own set, not from the Latin-1 codec passed in.
        QCOMPARE(stringFromTag(&ds, codec, DCM_RequestingPhysician, true), QStringLiteral("Hong^Gildong=洪^吉當"));
    }

    // Attributes stored with VR UN read as their dictionary VR gives them.
    void unknownVr_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value");
        // Tags are given as group,element text for tagFromString; the rows cover PN in two kinds
        // of set, an odd-length LO, multi-valued DS and US, and a binary FD.
        QTest::newRow("PN, Latin-1") << "ISO_IR 100" << "0008,1070" << QStringLiteral("Müller^Anna");
        QTest::newRow("PN, ISO 2022") << "ISO 2022 IR 6\\ISO 2022 IR 87" << "0010,0010"
                                      << QStringLiteral("Yamada^Tarou=山田^太郎");
        QTest::newRow("LO, odd length padded") << QString() << "0008,1030" << QStringLiteral("Thorax");
        QTest::newRow("DS, two values") << QString() << "0028,0030" << QStringLiteral("0.15\\0.15");
        // Binary values must come back as text, several values joined with a backslash just as in
        // string VRs.
        QTest::newRow("US, two values") << QString() << "0018,106C" << QStringLiteral("1\\515");
        QTest::newRow("FD") << QString() << "0018,11B7" << QStringLiteral("2.5");
    }

    void unknownVr()
    {
        QFETCH(QString, charset);
        QFETCH(QString, tag);
        QFETCH(QString, value);
        DicomFactory::Options o;
        o.characterSet = charset;
        o.extra = {{tagFromString(tag), value}};
        // unknownVr makes the factory store this tag with VR UN instead of its dictionary VR.
        o.unknownVr = {tagFromString(tag)};
        const QString path = QuorinTest::freshDir(QStringLiteral("charsets")) + QStringLiteral("/un.dcm");
        QVERIFY(DicomFactory::writeMonochrome(path, o).ok);
        std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
        QVERIFY(ds);
        DcmElement *e = nullptr;
        QVERIFY(ds->findAndGetElement(tagFromString(tag), e).good());
        // The element must still be UN after reading, so the expected value below must come from
        // interpreting the UN bytes by the dictionary VR, not from the file keeping the VR.
        QCOMPARE(int(e->ident()), int(EVR_UN));
        QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), tagFromString(tag)), value);
    }

    // Converting to UTF-8 re-encodes every text as it reads, also one stored
    // with VR UN; a value that does not decode in its set refuses the whole
    // conversion and leaves the data set as it was.
    void convertToUtf8_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value"); // written in the set (bytes as Latin-1 for single-byte sets)
        QTest::addColumn<bool>("unknownVr");
        QTest::addColumn<bool>("converted");
        // Rows whose last column is false test the refusal path, where nothing in the data set may
        // change.
        const QString ir87 = QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 87");
        QTest::newRow("LO, Latin-1") << "ISO_IR 100" << "0008,1030" << QStringLiteral("Schädel") << false << true;
        QTest::newRow("LO stored as UN, Latin-1") << "ISO_IR 100" << "0008,1030" << QStringLiteral("Schädel") << true
                                                  << true;
        QTest::newRow("PN stored as UN, ISO 2022") << ir87 << "0010,0010" << QStringLiteral("Yamada^Tarou=山田^太郎")
                                                   << true << true;
        // The LT value holds raw bytes written as Latin-1 characters, with a CR LF between its two
        // lines that conversion must keep.
        QTest::newRow("LT stored as UN, two lines") << "ISO_IR 144" << "0010,4000"
                                                    << QString::fromLatin1("\xb8\xd2\r\n\xd0\xdd") << true << true;
        // 0xFF is no character of ISO 8859-7.
        QTest::newRow("LO that does not decode") << "ISO_IR 126" << "0008,1030" << QString::fromLatin1("A\xff")
                                                 << false << false;
        QTest::newRow("LO stored as UN that does not decode")
            << "ISO_IR 126" << "0008,1030" << QString::fromLatin1("A\xff") << true << false;
        // As the row name says, the value is cut inside a JIS character, so it cannot decode and
        // must stop the whole conversion.
        QTest::newRow("PN stored as UN, JIS character cut")
            << ir87 << "0008,1070" << QString::fromLatin1("Sato=\x1b$B;3E\x1b(B") << true << false;
    }

    void convertToUtf8()
    {
        QFETCH(QString, charset);
        QFETCH(QString, tag);
        QFETCH(QString, value);
        QFETCH(bool, unknownVr);
        QFETCH(bool, converted);
        const DcmTagKey key = tagFromString(tag);
        DicomFactory::Options o;
        o.characterSet = charset;
        o.extra = {{key, value}};
        if (unknownVr)
            o.unknownVr = {key};
        const QString dir = QuorinTest::freshDir(QStringLiteral("toutf8"));
        QVERIFY(DicomFactory::writeMonochrome(dir + QStringLiteral("/in.dcm"), o).ok);
        std::unique_ptr<DcmDataset> ds(DicomFactory::read(dir + QStringLiteral("/in.dcm")));
        QVERIFY(ds);
        // The value is read and the whole data set printed before conversion, so both the success
        // and the refusal path have a reference to compare with.
        const QString before = stringFromTag(ds.get(), codecFromDataset(ds.get()), key);
        std::ostringstream dumped;
        ds->print(dumped);

        // The leading :: is needed because this test slot, also named convertToUtf8, hides the
        // global function inside the class.
        QCOMPARE(::convertToUtf8(ds.get()), converted);
        // Comparing full printed dumps catches a change to any element, not only to the tag under
        // test.
        if (!converted) {
            std::ostringstream after;
            ds->print(after);
            QCOMPARE(after.str(), dumped.str());
            return;
        }
        OFString set;
        QVERIFY(ds->findAndGetOFStringArray(DCM_SpecificCharacterSet, set).good());
        // On success the set must be replaced by ISO_IR 192, and the value must read the same
        // through the codec that term selects.
        QCOMPARE(set, OFString("ISO_IR 192"));
        QTextCodec *utf8 = codecFromDataset(ds.get());
        QCOMPARE(stringFromTag(ds.get(), utf8, key), before);

        // Saved and read again, the text still reads the same.
        DcmFileFormat ff(ds.get());
        const QString out = dir + QStringLiteral("/out.dcm");
        // Saving in explicit VR little endian and reading the file back checks the rewritten bytes
        // on disk, not only the data set in memory.
        QVERIFY(ff.saveFile(QFile::encodeName(out).constData(), EXS_LittleEndianExplicit).good());
        std::unique_ptr<DcmDataset> saved(DicomFactory::read(out));
        QVERIFY(saved);
        QCOMPARE(stringFromTag(saved.get(), codecFromDataset(saved.get()), key), before);
    }

    // Some devices pad with NUL where a space belongs: values read as
    // readers read them, without it.
    void nulPadding_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value");
        // Rows cover LO, DS, PN with two values and LT; "7DkT2Tp" has 7 characters, so one NUL
        // brings it to an even length.
        QTest::newRow("LO, one NUL") << "0010,0020" << QStringLiteral("7DkT2Tp");
        QTest::newRow("LO, two NULs") << "0010,0020" << QStringLiteral("QT-PATIENT");
        QTest::newRow("DS") << "0018,0060" << QStringLiteral("120");
        QTest::newRow("PN, two values") << "0008,1070" << QStringLiteral("Müller^Anna\\Groß^Eva");
        QTest::newRow("LT keeps its leading spaces") << "0008,4000" << QStringLiteral("  Befund folgt");
    }

    void nulPadding()
    {
        QFETCH(QString, tag);
        QFETCH(QString, value);
        DicomFactory::Options o;
        o.extra = {{tagFromString(tag), value}};
        // nulPadded makes the factory pad the value with NUL instead of a space, and the rawValue
        // check confirms the NUL is in the file before reading is tested.
        o.nulPadded = {tagFromString(tag)};
        const QString path = QuorinTest::freshDir(QStringLiteral("charsets")) + QStringLiteral("/nul.dcm");
        QVERIFY(DicomFactory::writeMonochrome(path, o).ok);
        QVERIFY(DicomFactory::rawValue(path, tagFromString(tag)).endsWith('\0'));
        std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
        QVERIFY(ds);
        QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), tagFromString(tag)), value);
    }

    void termForCodec_data()
    {
        QTest::addColumn<QByteArray>("codec");
        QTest::addColumn<QString>("term");
        // Each row maps a Qt codec name to the term characterSetFromCodec must give; KOI8-R has no
        // term and must give an empty string.
        QTest::newRow("UTF-8") << QByteArray("UTF-8") << "ISO_IR 192";
        QTest::newRow("Latin-1") << QByteArray("ISO-8859-1") << "ISO_IR 100";
        QTest::newRow("Latin-2") << QByteArray("ISO-8859-2") << "ISO_IR 101";
        QTest::newRow("Cyrillic") << QByteArray("ISO-8859-5") << "ISO_IR 144";
        QTest::newRow("GB18030") << QByteArray("GB18030") << "GB18030";
        QTest::newRow("none fits") << QByteArray("KOI8-R") << "";
    }

    void termForCodec()
    {
        QFETCH(QByteArray, codec);
        QFETCH(QString, term);
        QTextCodec *c = QTextCodec::codecForName(codec);
        QVERIFY(c);
        QCOMPARE(characterSetFromCodec(c), term);
        // Only a non-empty term is checked in reverse, where codecFromCharacterSet must return the
        // same codec object.
        if (!term.isEmpty())
            QCOMPARE(codecFromCharacterSet(term), c);
    }

    void codecForNewDataset_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("term");
        // With no text or only Latin-1 text, the chosen codec must map to ISO_IR 100; a single
        // character outside Latin-1 switches the choice to UTF-8.
        QTest::newRow("nothing to fit") << QStringList() << "ISO_IR 100";
        QTest::newRow("umlauts fit Latin-1") << QStringList{QStringLiteral("Müller^Jürgen"), QString()} << "ISO_IR 100";
        QTest::newRow("Polish name needs UTF-8")
            << QStringList{QStringLiteral("Muster"), QStringLiteral("Łukasz^Wałęsa")} << "ISO_IR 192";
        QTest::newRow("euro sign needs UTF-8") << QStringList{QStringLiteral("5 €")} << "ISO_IR 192";
    }

    void codecForNewDataset()
    {
        QFETCH(QStringList, texts);
        QFETCH(QString, term);
        QTextCodec *codec = possibleTextCodecForDicom(texts);
        // The fallback is never returned for these codecs, which all have terms; the KOI8-R check
        // below shows it is returned as given when no term fits.
        QCOMPARE(charSetValueForCodec(codec, QStringLiteral("fallback")), term);
        for (const QString &t : texts)
            QCOMPARE(codec->toUnicode(codec->fromUnicode(t)), t);
        QCOMPARE(charSetValueForCodec(QTextCodec::codecForName("KOI8-R"), QStringLiteral("ISO_IR 100")),
                 QStringLiteral("ISO_IR 100"));
    }

    void datesAndTags_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("date");
        QTest::newRow("DA") << "20240229" << QDate(2024, 2, 29);
        // Dates parse in DA form and in dotted form, with blanks trimmed; an impossible day,
        // letters, a sign or other separators give a null QDate.
        QTest::newRow("ACR-NEMA form") << "2024.02.29" << QDate(2024, 2, 29);
        QTest::newRow("padded") << " 19600201 " << QDate(1960, 2, 1);
        QTest::newRow("no such day") << "20230229" << QDate();
        QTest::newRow("not a date") << "bogus" << QDate();
        QTest::newRow("letter in the year") << "2O240229" << QDate();
        // "-0240229" has the same 8 characters as a valid DA value and must still be refused
        // because of the sign.
        QTest::newRow("signed year") << "-0240229" << QDate();
        QTest::newRow("other separators") << "2024-02-29" << QDate();
    }

    void datesAndTags()
    {
        QFETCH(QString, text);
        QFETCH(QDate, date);
        QCOMPARE(tagStringToDate(text), date);
        // Fractions of a second are dropped; hours and minutes alone and a colon form also parse,
        // while minute 60 or a dash separator give an invalid time.
        QCOMPARE(tagStringToTime(QStringLiteral("101530.123")), QTime(10, 15, 30));
        QCOMPARE(tagStringToTime(QStringLiteral("0815")), QTime(8, 15));
        QCOMPARE(tagStringToTime(QStringLiteral("10:15")), QTime(10, 15));
        QVERIFY(!tagStringToTime(QStringLiteral("1060")).isValid());
        QVERIFY(!tagStringToTime(QStringLiteral("1-15")).isValid());
        // Tag text parses with or without parentheses and prints back upper-case without them;
        // text that is not exactly two groups gives the key (ffff,ffff) instead.
        QCOMPARE(tagToString(tagFromString(QStringLiteral("(0010,21c0)"))), QStringLiteral("0010,21C0"));
        QCOMPARE(tagFromString(QStringLiteral("10,20,30")), DcmTagKey(0xffff, 0xffff));
    }
};

QUORIN_TEST_MAIN(TestCharsets)
#include "tst_charsets.moc"
