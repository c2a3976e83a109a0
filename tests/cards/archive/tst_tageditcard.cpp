/*
 * Tests the tag editor card, which changes DICOM tags in every file below a source folder and
 * writes the results either into a target folder or over the sources. Each test builds its files
 * with DicomFactory in a fresh folder. It then fills the card's fields through prepare and
 * setChange and starts the run with run, which returns only after the card has stopped. Afterwards
 * it checks the success/error counters, the log lines written since a mark taken before the run,
 * the message boxes KMMessageBox recorded, and the bytes of the files. Answers to questions are
 * queued with KMMessageBox::setNextAnswers before the run, and init clears the record of boxes so
 * each test counts only its own. The helpers in the anonymous namespace build unusual inputs: a
 * file size limit standing for a full disk, DICOMDIR bytes with a moved or padded class, large
 * images with overlay and icon data, and per-element dumps for comparing values as a reader takes
 * them.
 */
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "QuorinTest.h"

#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZTageditCard.h"
#include "quorin.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTextCodec>
#include <QTabWidget>
#include <QToolButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace CardTest;

namespace {
// No file of the process grows past bytes while it lives: a full disk,
// also for root.
class FileSizeLimit
{
public:
    // Reads the old limits first so the destructor can put them back. Only the soft limit is
    // lowered and the hard limit is kept, so raising the soft limit again later needs no
    // privilege.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of ending the test
        // With SIGXFSZ ignored, a write that would pass the limit returns an error to the saving
        // code, which the test then sees as a failed save.
        const rlimit limit{bytes, m_old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores both old limits, so later tests in the same process can write files of any size
    // again. overwriteFailures scopes the object to the run alone for this reason.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    // The limits in force before construction, filled by getrlimit and written back by the
    // destructor.
    rlimit m_old{};
};

// A DICOMDIR's bytes with its class written otherwise. "meta:" puts the
// value in place of the meta header's class and shortens the implementation
// version name by as much, so that every record offset still holds; "set:"
// drops the preamble and the meta header and names the class in the data
// set (after the records, whose offsets then point astray, as they would in
// such a file), "set-un:" the same stored with VR UN.
QByteArray withDirectoryClass(QByteArray bytes, const QString &shape)
{
    // The UID DCMTK defines for a media storage directory. Every shape used by the tests wraps
    // this UID in blanks or NULs, so the class stays the same and only its padding or its place
    // changes.
    const QByteArray uid = UID_MediaStorageDirectoryStorage;
    // An empty shape keeps the bytes exactly as DCMTK wrote them.
    if (shape.isEmpty())
        return bytes;
    // The value is everything after the first colon, with each written "\0" turned into a real NUL
    // byte. For example, "meta: " + uid + "\\0" gives a blank, the UID and one NUL, which is two
    // bytes more than the UID.
    const QByteArray value = shape.section(QLatin1Char(':'), 1).toLatin1().replace("\\0", QByteArray(1, '\0'));
    // A 16-bit length in little-endian byte order, the form explicit-VR little-endian elements use
    // for their short lengths.
    auto le16 = [](int n) {
        const char b[2] = {char(n & 0xff), char(n >> 8)};
        return QByteArray(b, 2);
    };
    if (shape.startsWith(QLatin1String("meta:"))) {
        // The class element exactly as DCMTK writes it: 4 tag bytes, the VR, a 2-byte length and
        // the UID. The replacement below relies on this byte run occurring exactly once.
        const QByteArray classBefore = QByteArray("\x02\x00\x02\x00UI", 6) + le16(uid.size()) + uid;
        // The number of bytes the new class value adds. The version name is shortened by the same
        // amount, so the meta header keeps its total size and every offset after it still holds;
        // with "meta:" + uid + "\\0\\0", growth is 2.
        const int growth = value.size() - uid.size();
        const QByteArray versionHead = QByteArray("\x02\x00\x13\x00SH", 6);
        // Finds the implementation version name element by its tag and VR bytes.
        const int at = bytes.indexOf(versionHead);
        // Returns an empty array when the class element is missing or repeated, the version
        // element is missing, the value is shorter than the UID, or the growth is odd. The caller
        // checks for an empty result, so a row that cannot be built fails instead of silently
        // testing the unchanged file.
        if (bytes.count(classBefore) != 1 || at < 0 || growth < 0 || growth % 2)
            return QByteArray();
        // The version name's length, taken from the two bytes after its 6 bytes of tag and VR.
        const int length = uchar(bytes.at(at + 6)) | uchar(bytes.at(at + 7)) << 8;
        // Rewrites the version element with its length reduced by growth and keeps only that many
        // of its leading bytes: with growth 2 and a name of n bytes, n-2 remain. This runs before
        // the class replacement because the class element lies before it in the header, and
        // replacing the class first would move the version element away from at.
        bytes.replace(at, 8 + length, versionHead + le16(length - growth) + bytes.mid(at + 8, length - growth));
        // Puts the padded value in place of the UID together with its new length. The meta
        // header's group length needs no update because the two changes cancel out.
        bytes.replace(classBefore, QByteArray("\x02\x00\x02\x00UI", 6) + le16(value.size()) + value);
        return bytes;
    }
    // Every other shape yields a file without preamble and meta header. The meta header's group
    // length value starts at byte 140 of a Part 10 file, after the 128-byte preamble, the 4-byte
    // prefix and the 8 bytes that open the length element.
    const int metaLength = uchar(bytes.at(140)) | uchar(bytes.at(141)) << 8 | uchar(bytes.at(142)) << 16;
    // The data set begins right after the group length value, that is, at 144 plus the length.
    QByteArray set = bytes.mid(144 + metaLength);
    // The UN form has two reserved bytes after the VR and a 4-byte length, built here from le16
    // followed by two zero bytes.
    if (shape.startsWith(QLatin1String("set-un:")))
        set += QByteArray("\x08\x00\x16\x00UN\x00\x00", 8) + le16(value.size()) + QByteArray(2, '\0') + value;
    else
        set += QByteArray("\x08\x00\x16\x00UI", 6) + le16(value.size()) + value;
    // The class element now follows the records, and only the bare data set is returned.
    return set;
}

// Factory options that differ from the defaults only in the patient ID, the value most tests'
// change rows rewrite.
DicomFactory::Options withId(const QString &id)
{
    DicomFactory::Options o;
    o.patientId = id;
    return o;
}

// Writes a default monochrome image with the given patient ID and returns the factory's ok flag.
bool writeImage(const QString &path, const QString &id)
{
    // Creates the parent folders first, so callers can name files inside sub folders directly.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return DicomFactory::writeMonochrome(path, withId(id)).ok;
}

// The bytes of one element of a file (inside the first item of seq when given).
QByteArray elementBytes(const QString &path, const DcmTagKey &tag, const DcmTagKey &seq = DcmTagKey(0xffff, 0xffff))
{
    // Any failure along the way gives an empty array: an unreadable file, a missing item or a
    // missing element. overwriteInPlace therefore checks the sizes before the run, so two empty
    // results cannot compare equal unnoticed.
    std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
    if (!ds)
        return QByteArray();
    DcmItem *item = ds.get();
    // With the default seq of (FFFF,FFFF) the element is taken from the top level; otherwise it
    // comes from item 0 of seq.
    if (seq != DcmTagKey(0xffff, 0xffff) && ds->findAndGetSequenceItem(seq, item, 0).bad())
        return QByteArray();
    const Uint8 *data = nullptr;
    unsigned long n = 0;
    // A missing element, or one that holds no data, also gives an empty array.
    if (item->findAndGetUint8Array(tag, data, &n).bad() || !data)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(data), int(n));
}

// Every element of a file below the meta header (sequence items included)
// by its tag path, with the value as a reader takes it: the bytes as they
// stand, trailing padding (blanks, NULs) removed. Group lengths left out.
QMap<QString, QByteArray> valuesAsRead(const QString &path)
{
    QMap<QString, QByteArray> values;
    // An unreadable file gives an empty map, which would compare equal only to another empty map.
    std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
    if (!ds)
        return values;
    DcmStack stack;
    // nextObject with intoSub set walks the whole tree depth first, leaving in stack the path from
    // the data set down to the current object.
    while (ds->nextObject(stack, OFTrue).good()) {
        DcmObject *o = stack.top();
        // Sequences and items are containers, not values. Element 0000 of a group is its group
        // length, which changes whenever any length changes. Both are skipped so that only real
        // values are compared.
        if (!o->isLeaf() || o->getTag().getElement() == 0)
            continue;
        QString key;
        // Builds the key from the outermost level inward, since DcmStack's elem(0) is the top. The
        // data set and the items are skipped, so a top-level element gives a key like "0020,000E"
        // and a nested one gives its sequence tags and its own tag joined by "/".
        for (unsigned long i = stack.card(); i-- > 0;) {
            DcmObject *level = stack.elem(i);
            if (level->ident() != EVR_item && level != ds.get())
                key += (key.isEmpty() ? QString() : QStringLiteral("/")) + tagToString(level->getTag());
        }
        OFString v;
        // With normalisation off, the value keeps its leading blanks, for example " 1.2.3 4 ".
        static_cast<DcmElement *>(o)->getOFStringArray(v, OFFalse);
        QByteArray bytes(v.c_str(), int(v.length()));
        // Only trailing blanks and NULs are removed, because a reader treats them as padding: "
        // 1.2.3 4 " becomes " 1.2.3 4".
        while (bytes.endsWith(' ') || bytes.endsWith('\0'))
            bytes.chop(1);
        // When one path occurs twice, for example the same tag in two items of one sequence, the
        // later value wins, since insert replaces.
        values.insert(key, bytes);
    }
    return values;
}

// A 1024 x 1024 image with an overlay plane and an icon image beside its pixels.
bool writeLargeImage(const QString &path)
{
    DicomFactory::Options o = withId(QStringLiteral("LARGE"));
    o.rows = 1024;
    o.columns = 1024;
    std::unique_ptr<DcmDataset> ds(DicomFactory::monochromeDataset(o));
    // One bit per pixel gives 1024*1024/8 = 131072 bytes. Filling byte i with i*7 makes
    // neighbouring bytes differ by 7, so a block that is lost, zeroed or shifted changes the
    // comparison.
    QByteArray overlay(1024 * 1024 / 8, '\0');
    for (int i = 0; i < overlay.size(); ++i)
        overlay[i] = char(i * 7);
    // The overlay's elements all lie in group 6000 and are inserted by tag. The data goes in as
    // 131072/2 = 65536 16-bit words.
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0010), 1024);
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0011), 1024);
    ds->putAndInsertString(DcmTagKey(0x6000, 0x0040), "G");
    ds->putAndInsertString(DcmTagKey(0x6000, 0x0050), "1\\1");
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0100), 1);
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0102), 0);
    ds->putAndInsertUint16Array(DcmTagKey(0x6000, 0x3000), reinterpret_cast<const Uint16 *>(overlay.constData()),
                                overlay.size() / 2);
    DcmItem *icon = nullptr;
    // Creates item 0 of the icon image sequence. Its own pixel data lets the test see that an
    // element inside a sequence survives beside the main pixels.
    ds->findOrCreateSequenceItem(DCM_IconImageSequence, icon, 0);
    // 64*64 = 4096 bytes of 8-bit pixels counting up modulo 251, so the pattern does not line up
    // with 256-byte blocks.
    QByteArray iconPixels(64 * 64, '\0');
    for (int i = 0; i < iconPixels.size(); ++i)
        iconPixels[i] = char(i % 251);
    icon->putAndInsertUint16(DCM_Rows, 64);
    icon->putAndInsertUint16(DCM_Columns, 64);
    icon->putAndInsertUint16(DCM_BitsAllocated, 8);
    icon->putAndInsertUint16(DCM_BitsStored, 8);
    icon->putAndInsertUint16(DCM_HighBit, 7);
    icon->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    icon->putAndInsertUint16(DCM_PixelRepresentation, 0);
    icon->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    icon->putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(iconPixels.constData()),
                                 iconPixels.size());
    DcmFileFormat ff(ds.get());
    // Saved uncompressed with explicit VR little endian.
    return ff.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

// A file without pixels whose Patient Comments make most of it.
bool writeLongComment(const QString &path, const QString &id)
{
    // The 8000-character comment makes the file large. A row that replaces it with a short text
    // makes the saved file fall well below 90 % of the source, which sizeWarning relies on.
    DicomFactory::Options o = withId(id);
    // Without pixel data the comment dominates the file's size.
    o.withPixelData = false;
    o.extra.append({DCM_PatientComments, QString(8000, QLatin1Char('c'))});
    QDir().mkpath(QFileInfo(path).absolutePath());
    return DicomFactory::writeMonochrome(path, o).ok;
}

// One log entry as the tests compare it. targetFolder prints color and flags as two digits before
// the text.
struct LogLine {
    QString text;
    int color;
    int flags;
};
// Copies the entries from index from to the log's current end. Callers pass a count taken before a
// run, so only that run's lines come back.
QList<LogLine> entriesSince(int from)
{
    QList<LogLine> out;
    for (int i = from; i < getLog()->count(); ++i)
        out.append({getLog()->entry(i).text, getLog()->entry(i).color, getLog()->entry(i).flags});
    return out;
}
} // namespace

// QtTest calls initTestCase once and init before each private slot, and each slot is one test; the
// slots whose names end in _data supply the rows of the test of the same name.
class TestTageditCard : public QObject
{
    Q_OBJECT

    static void prepare(ZTageditCard &card, const QString &source, const QString &target)
    {
        // Sets the source folder and the target folder and selects target-folder mode. Tests that
        // want overwrite mode set overwriteRadio afterwards. Calling prepare again on the same
        // card, as targetFolderKeepsSources does, changes only these three fields.
        card.importDef->sourceDirEdit->setText(source);
        card.targetDirEdit->setText(target);
        card.targetDirRadio->setChecked(true);
    }

    // Fills change row row with the tag to change, the search text (empty for no search) and the
    // new text. The row's value source and append setting keep whatever the card already has.
    static void setChange(ZTageditCard &card, int row, const DcmTagKey &tag, const QString &search,
                          const QString &text)
    {
        card.changeTagEdit[row]->setTag(tag);
        card.searchTextEdit[row]->setText(search);
        card.newTextEdit[row]->setText(text);
    }

    // The click returns once the run is over. The check confirms the card has stopped before the
    // caller reads counters, log and files.
    static void run(ZTageditCard &card)
    {
        card.progress->startButton->click();
        QVERIFY(!card.isRunning());
    }

    // Reads the progress panel's success and error counts as "successes/errors", for example
    // "3/2".
    static QString counters(ZTageditCard &card)
    {
        return card.progress->successEdit->text() + QLatin1Char('/') + card.progress->errorEdit->text();
    }

private slots:
    // Starts the program's library once before any card is built.
    void initTestCase() { QuorinTest::startLibrary(); }
    // Clears the record of shown boxes so shown() counts only the current test's boxes, which
    // startChecks and sizeWarning rely on.
    void init() { KMMessageBox::clearShown(); }

    // Checks a new card's defaults and how a row's value source switches which field can be
    // edited.
    void form()
    {
        ZTageditCard card;
        QVERIFY(card.targetDirRadio->isChecked() && !card.overwriteRadio->isChecked());
        QVERIFY(card.targetDirEdit->text().isEmpty());
        QVERIFY(card.onlyChangedCheck->isChecked());
        // The import definition on this card is built without an unzip checkbox.
        QVERIFY(card.importDef->unzipCheck == nullptr);
        // Every condition row starts switched off: the off tag, operator 0 and no value.
        for (const auto &c : card.conditions())
            QVERIFY(ZTagEditRules::isOffTag(c.tag) && c.op == 0 && c.value.isEmpty());
        // Three condition rows, ten operators per row and ten change rows.
        QCOMPARE(card.conditions().size(), 3);
        QCOMPARE(card.conditionOpCombo[2]->count(), 10);
        QCOMPARE(card.conditionOpCombo[2]->itemText(4), QStringLiteral("größer"));
        QCOMPARE(card.changes().size(), 10);
        for (const auto &c : card.changes())
            QVERIFY(ZTagEditRules::isOffTag(c.tag) && !c.fromOtherTag && !c.append);

        // The value source of a row switches which field is editable.
        QVERIFY(card.newTextEdit[4]->isEnabled() && !card.sourceTagEdit[4]->isEnabled());
        // Button 1 of a row's value-source group takes the value from another tag; button 0 takes
        // the typed text.
        card.valueSourceGroup[4]->button(1)->click();
        QVERIFY(!card.newTextEdit[4]->isEnabled() && card.sourceTagEdit[4]->isEnabled());
        QVERIFY(card.changes().at(4).fromOtherTag);
        card.valueSourceGroup[4]->button(0)->click();
        QVERIFY(card.newTextEdit[4]->isEnabled() && !card.sourceTagEdit[4]->isEnabled());
        // The target field stays usable in both modes.
        card.overwriteRadio->setChecked(true);
        QVERIFY(card.targetDirEdit->isEnabled() && !card.targetDirRadio->isChecked());
    }

    void fourthTab()
    {
        // Builds the whole main window to see where the card sits among its tabs.
        quorin w;
        auto *tabs = w.findChild<QTabWidget *>();
        QVERIFY(tabs);
        // The card is the fourth tab, at index 3.
        QCOMPARE(tabs->tabText(3), QStringLiteral("Tag Editor"));
        QVERIFY(qobject_cast<ZTageditCard *>(tabs->widget(3)));
        // "Dateisuche" stays the last tab.
        QCOMPARE(tabs->tabText(tabs->count() - 1), QStringLiteral("Dateisuche"));
    }

    void startChecks_data()
    {
        // Defines the rows of startChecks. Each row names a problem in the form and the single box
        // the start must show instead of running.
        QTest::addColumn<QString>("source"); // "ok": an existing folder
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("field"); // a tag field given fieldText: condition 2, change 3, source tag of change 4
        QTest::addColumn<QString>("fieldText");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // Appended to every refusing message except the overwrite question.
        const QString check = QStringLiteral("\n\nBitte prüfen Sie Ihre Eingabe!");
        QTest::newRow("no source") << "" << false << "ok" << "" << "" << "Importverzeichnis"
                                   << "Das angegebene Quellverzeichnis existiert nicht!" + check;
        QTest::newRow("missing source") << "/no/such/folder" << false << "ok" << "" << "" << "Importverzeichnis"
                                        << "Das angegebene Quellverzeichnis existiert nicht!" + check;
        QTest::newRow("missing target") << "ok" << false << "/no/such/folder" << "" << "" << "Zielverzeichnis"
                                        << "Das angegebene Zielverzeichnis existiert nicht!" + check;
        // The target is a missing folder, yet the expected box is the overwrite question: in
        // overwrite mode the target folder is not checked.
        QTest::newRow("overwrite refused")
            << "ok" << true << "/no/such/folder" << "" << "" << "Dateien überschreiben"
            << "Sind Sie sicher, daß Sie die Quelldateien mit den Änderungen überschreiben möchten?";

        // A text that names no tag refuses the start instead of switching its row off.
        const QString noTag = QStringLiteral(": \"%1\" ist kein DICOM-Tag!\n\nBitte geben Sie das Tag als (gggg,eeee) "
                                             "oder mit seinem Namen ein oder leeren Sie das Feld, um die Zeile "
                                             "abzuschalten.");
        // The three tag fields a row can name, each with the row label its message uses.
        const struct {
            const char *field;
            const char *row;
        } fields[] = {{"condition", "Bedingung 2"}, {"change", "Änderung 3"}, {"source", "Änderung 4 (aus anderem Tag)"}};
        // Nine rows: each of the three fields meets each of three texts that parse as no tag, and
        // the message quotes the field's row and the text as typed.
        for (const auto &f : fields)
            for (const char *text : {"(0010,002O)", "PatientsID", "0010.0020"})
                QTest::addRow("%s %s", f.field, text) << "ok" << true << "ok" << f.field << text << "DICOM-Tag"
                                                      << QString::fromUtf8(f.row) + noTag.arg(QLatin1String(text));
        // Tags that belong to no data set's attributes are not changed; reading them is harmless.
        const QString notChanged = QStringLiteral("Änderung 3: das Tag (%1) kann nicht geändert werden - die Gruppen "
                                                  "0000, 0002 und FFFE gehören nicht zu den Attributen des "
                                                  "Datensatzes!")
            + check;
        // Three tags that parse but lie in groups the card refuses to change; the message quotes
        // the tag text.
        for (const char *tag : {"0000,0100", "0002,0010", "FFFE,E000"})
            QTest::addRow("change %s", tag) << "ok" << false << "ok" << "change" << tag << "DICOM-Tag"
                                            << notChanged.arg(QLatin1String(tag));
    }

    void startChecks()
    {
        // Runs each row of startChecks_data on a folder holding one image and checks that the
        // start is refused.
        QFETCH(QString, source);
        QFETCH(bool, overwrite);
        QFETCH(QString, target);
        QFETCH(QString, field);
        QFETCH(QString, fieldText);
        const QString dir = QuorinTest::freshDir(QStringLiteral("checks"));
        QVERIFY(writeImage(dir + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        ZTageditCard card;
        // "ok" stands for the fresh folder; any other text is used as the path itself.
        prepare(card, source == QLatin1String("ok") ? dir : source, target == QLatin1String("ok") ? dir : target);
        card.overwriteRadio->setChecked(overwrite);
        // Row 0 gets a valid change, so only the field or folder under test can refuse the start.
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        KMEditAndSelectTag *edit = nullptr;
        if (field == QLatin1String("condition")) {
            edit = card.conditionTagEdit[1];
        } else if (field == QLatin1String("change")) {
            edit = card.changeTagEdit[2];
        } else if (field == QLatin1String("source")) {
            // The source-tag field is enabled only when its row has a tag to change and takes its
            // value from another tag, so both are set first.
            card.changeTagEdit[3]->setTag(DCM_PatientName);
            card.valueSourceGroup[3]->button(1)->click();
            edit = card.sourceTagEdit[3];
        }
        if (edit)
            edit->setText(fieldText);
        const int mark = getLog()->count();
        // No refuses the run in the "overwrite refused" row.
        KMMessageBox::setNextAnswers({QMessageBox::No});
        run(card);
        // Exactly one box appears because the first problem found ends the start. With overwrite
        // on and a bad condition tag, the tag box shows and the overwrite question never does.
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QTEST(KMMessageBox::lastShown().title, "title");
        QTEST(KMMessageBox::lastShown().text, "text");
        // Only the overwrite question is a warning defaulting to No; every other refusal is
        // critical with only an Ok button.
        if (overwrite && !edit) {
            QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Warning);
            QCOMPARE(KMMessageBox::lastShown().defaultButton, QMessageBox::No);
        } else {
            QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Critical);
            QCOMPARE(KMMessageBox::lastShown().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }
        // A refused start writes nothing to the log and leaves the image's ID at 4711.
        QCOMPARE(getLog()->count(), mark);
        QCOMPARE(DicomFactory::value(dir + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("4711"));
    }

    // What a tag field accepts; an empty field is the off tag, as is text
    // that names no tag, which the start refuses.
    void tagFieldTexts_data()
    {
        // holds is whether the text is accepted; tag is the expected result in tagToString's form.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QString>("tag");
        // Empty or blank text is accepted as the off tag, (FFFF,FFFF), which switches its row off.
        QTest::newRow("empty") << "" << true << "FFFF,FFFF";
        QTest::newRow("blanks") << "  " << true << "FFFF,FFFF";
        // The form the field itself displays: the tag in parentheses followed by its keyword.
        QTest::newRow("as shown") << "(0010,0020) PatientID" << true << "0010,0020";
        QTest::newRow("bare") << "0010,0020" << true << "0010,0020";
        QTest::newRow("keyword") << "PatientID" << true << "0010,0020";
        // Lower-case hex digits are accepted and come back in upper case.
        QTest::newRow("lower hex") << "(7fe0,0010)" << true << "7FE0,0010";
        QTest::newRow("letter O") << "(0010,002O)" << false << "FFFF,FFFF";
        QTest::newRow("unknown keyword") << "PatientsID" << false << "FFFF,FFFF";
        QTest::newRow("dot") << "0010.0020" << false << "FFFF,FFFF";
        QTest::newRow("five digits") << "(00010,0020)" << false << "FFFF,FFFF";
    }

    void tagFieldTexts()
    {
        QFETCH(QString, text);
        // tag starts as DcmTagKey's default (FFFF,FFFF). The rejected rows expect it unchanged, so
        // a failing parse must not write a partial tag.
        DcmTagKey tag;
        QTEST(KMEditAndSelectTag::parseTagText(text, &tag), "holds");
        QTEST(tagToString(tag), "tag");
        // A field fed the same text must agree with the static parser.
        KMEditAndSelectTag edit;
        edit.setText(text);
        QTEST(edit.holdsTagOrNothing(), "holds");
    }

    // The run in target-folder mode: what is changed, what is passed over,
    // what fails, with every log line.
    void targetFolder()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("target/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("target/target"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        QVERIFY(writeImage(source + QStringLiteral("/b.dcm"), QStringLiteral("DEMO1")));
        // A file the card cannot read.
        QVERIFY(DicomFactory::writeNonDicom(source + QStringLiteral("/c.txt")));
        // Because the expected target list has no sub folder, files from sub folders land directly
        // in the target. This one therefore meets the target/a.dcm written earlier in the same
        // run.
        QVERIFY(writeImage(source + QStringLiteral("/sub/a.dcm"), QStringLiteral("0815")));
        // A compressed image, whose encoding and pixels must survive the edit.
        QVERIFY(DicomFactory::writeCompressed(source + QStringLiteral("/sub/d.dcm"), withId(QStringLiteral("42"))).ok);

        ZTageditCard card;
        prepare(card, source, target);
        // The search text "!TEST;DEMO": judging by the expected log, 4711, 0815 and 42 are changed
        // and DEMO1 is not.
        setChange(card, 0, DCM_PatientID, QStringLiteral("!TEST;DEMO"), QStringLiteral("X"));
        const int mark = getLog()->count();
        run(card);
        // Traced: the successes are a.dcm, b.dcm (no match still counts as handled) and sub/d.dcm;
        // the errors are c.txt and sub/a.dcm.
        QCOMPARE(counters(card), QStringLiteral("3/2"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        // The bar advances one step per file, 5 for five files.
        QCOMPARE(card.progress->progressBar->value(), 5);

        const QList<LogLine> log = entriesSince(mark);
        QStringList texts;
        for (const LogLine &l : log)
            texts << QString::number(l.color) + QString::number(l.flags) + QLatin1Char(' ') + l.text;
        // The duplicate message names the target path with native separators.
        const QString dupTarget = QDir::toNativeSeparators(target + QStringLiteral("/a.dcm"));
        QCOMPARE(texts, (QStringList{
                            "20 start tag edit process",
                            "20 processing file: " + source + "/a.dcm",
                            "21 4711 -> X",
                            "10 tag edit successful",
                            "20 processing file: " + source + "/b.dcm",
                            "20 file not saved - no tags changed (no match)",
                            "20 processing file: " + source + "/c.txt",
                            "00 failed to load the file",
                            "20 processing file: " + source + "/sub/a.dcm",
                            "21 0815 -> X",
                            "00 Die Datei " + dupTarget
                                + " wurde in diesem Lauf schon aus einer anderen Quelldatei geschrieben und wird "
                                  "nicht überschrieben.",
                            "20 processing file: " + source + "/sub/d.dcm",
                            "21 42 -> X",
                            "10 tag edit successful",
                            "20 tag edit process finished",
                        }));

        // c.txt reaches the target even though it cannot be read, as an unchanged copy.
        QCOMPARE(filesBelow(target), (QStringList{"a.dcm", "c.txt", "d.dcm"}));
        // The first a.dcm stays; the unreadable file arrives as it was.
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("X"));
        // Patient Name keeps the factory's default, so only the row's tag was changed.
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_PatientName), QStringLiteral("Muster^Max"));
        QCOMPARE(readFile(target + QStringLiteral("/c.txt")), readFile(source + QStringLiteral("/c.txt")));
        // The compressed file stays compressed, its pixels as they were.
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/d.dcm"), DCM_TransferSyntaxUID),
                 DicomFactory::value(source + QStringLiteral("/sub/d.dcm"), DCM_TransferSyntaxUID));
        QCOMPARE(DicomFactory::pixelBytes(target + QStringLiteral("/d.dcm")),
                 DicomFactory::pixelBytes(source + QStringLiteral("/sub/d.dcm")));
        // In target-folder mode the source keeps its old ID.
        QCOMPARE(DicomFactory::value(source + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("4711"));

        // A second run into the same folder replaces what the first wrote,
        // but not what it writes itself; the unreadable file's copy is not
        // replaced and fails, without a second error.
        card.newTextEdit[0]->setText(QStringLiteral("Y"));
        // Same card and rows; only the new text differs, so every changed file shows which run
        // wrote it.
        const int mark2 = getLog()->count();
        run(card);
        QCOMPARE(counters(card), QStringLiteral("3/2"));
        // c.txt already exists in the target, so its copy is not replaced and counts as the
        // failure.
        QVERIFY(logSince(mark2).contains("failed to copy the file " + source + "/c.txt to target dir"));
        // sub/a.dcm meets the a.dcm this run wrote, so the duplicate message appears once more,
        // once. The a.dcm the first run left there is replaced normally.
        QCOMPARE(logSince(mark2).filter(QStringLiteral("wurde in diesem Lauf schon")).size(), 1);
        QCOMPARE(filesBelow(target), (QStringList{"a.dcm", "c.txt", "d.dcm"}));
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("Y"));
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_PatientName), QStringLiteral("Muster^Max"));
        // d.dcm from the sub folder is replaced too.
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/d.dcm"), DCM_PatientID), QStringLiteral("Y"));
    }

    void emptyTargetIsTheWorkingFolder()
    {
        // Shows that an empty target field means the process's working folder.
        const QString source = QuorinTest::freshDir(QStringLiteral("work/source"));
        const QString work = QuorinTest::freshDir(QStringLiteral("work/work"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        // The working folder is switched before the run, so the empty target resolves to work.
        QDir::setCurrent(work);
        ZTageditCard card;
        prepare(card, source, QString());
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        run(card);
        // Restores the working folder before any check can end the test early, so later tests do
        // not run inside work.
        QDir::setCurrent(QuorinTest::workDir());
        QCOMPARE(counters(card), QStringLiteral("1/0"));
        QCOMPARE(DicomFactory::value(work + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("X"));
    }

    void noRowsOn_data()
    {
        // Each row pairs the two settings with the log line expected once per file.
        QTest::addColumn<bool>("onlyChanged");
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("line");
        QTest::newRow("only changed") << true << false << "file not saved - no tags changed (no match)";
        QTest::newRow("all, target folder") << false << false << "no tags changed (no match)";
        QTest::newRow("all, overwrite") << false << true << "no tags changed (no match)";
    }

    // Without rows every readable file passes; it is written only when all are.
    void noRowsOn()
    {
        // Runs a card with no rows switched on over two files and counts what is written.
        QFETCH(bool, onlyChanged);
        QFETCH(bool, overwrite);
        QFETCH(QString, line);
        const QString source = QuorinTest::freshDir(QStringLiteral("norows/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("norows/target"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("A")));
        QVERIFY(writeImage(source + QStringLiteral("/sub/b.dcm"), QStringLiteral("B")));
        // The source's modification time before the run, which shows that the only-changed mode
        // does not even rewrite the source.
        const qint64 before = QFileInfo(source + QStringLiteral("/a.dcm")).lastModified().toMSecsSinceEpoch();
        ZTageditCard card;
        prepare(card, source, target);
        card.onlyChangedCheck->setChecked(onlyChanged);
        card.overwriteRadio->setChecked(overwrite);
        // Yes answers the overwrite question; target-folder rows never ask it.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);
        // Both files count as successes even when nothing is written.
        QCOMPARE(counters(card), QStringLiteral("2/0"));
        // count matches whole lines only, so "file not saved - ..." and "no tags changed ..."
        // lines are counted apart.
        QCOMPARE(logSince(mark).count(line), 2);
        // Only "all, target folder" writes: both files arrive unchanged. Overwrite mode leaves the
        // target empty whatever the check says.
        QCOMPARE(filesBelow(target).size(), !onlyChanged && !overwrite ? 2 : 0);
        // The source tree keeps both files and their values in every row, overwrite included.
        QCOMPARE(filesBelow(source), (QStringList{"a.dcm", "sub/b.dcm"}));
        QCOMPARE(DicomFactory::value(source + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("A"));
        if (onlyChanged)
            QCOMPARE(QFileInfo(source + QStringLiteral("/a.dcm")).lastModified().toMSecsSinceEpoch(), before);
    }

    void conditionsChooseFiles()
    {
        // Shows that a condition row decides which files a change row reaches, and that a value
        // can come from another tag.
        const QString source = QuorinTest::freshDir(QStringLiteral("cond/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("cond/target"));
        DicomFactory::Options cr = withId(QStringLiteral("1"));
        // Only cr.dcm has modality CR; dx.dcm keeps the factory's default.
        cr.modality = QStringLiteral("CR");
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/cr.dcm"), cr).ok);
        QVERIFY(writeImage(source + QStringLiteral("/dx.dcm"), QStringLiteral("2")));
        ZTageditCard card;
        prepare(card, source, target);
        // Condition row 2 (index 1): Modality equal to CR.
        card.conditionTagEdit[1]->setTag(DCM_Modality);
        card.conditionOpCombo[1]->setCurrentIndex(ZTagEditRules::Equal);
        card.conditionValueEdit[1]->setText(QStringLiteral("CR"));
        // Change row 1: Study Description takes Modality's value appended, so "Thorax" and "CR"
        // give "ThoraxCR" with no separator added.
        card.changeTagEdit[0]->setTag(DCM_StudyDescription);
        card.valueSourceGroup[0]->button(1)->click();
        card.sourceTagEdit[0]->setTag(DCM_Modality);
        card.appendTextCheck[0]->setChecked(true);
        const int mark = getLog()->count();
        run(card);
        QCOMPARE(counters(card), QStringLiteral("2/0"));
        const QStringList lines = logSince(mark);
        QCOMPARE(lines.mid(1, 4), (QStringList{"processing file: " + source + "/cr.dcm", "conditions fulfilled",
                                               "Thorax -> ThoraxCR", "tag edit successful"}));
        // A file whose conditions fail is not saved, with the same no-match line as a file without
        // changes.
        QCOMPARE(lines.mid(5, 3), (QStringList{"processing file: " + source + "/dx.dcm",
                                               "conditions not fulfilled",
                                               "file not saved - no tags changed (no match)"}));
        // Only cr.dcm reaches the target, since only-changed is checked by default.
        QCOMPARE(filesBelow(target), QStringList{"cr.dcm"});
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/cr.dcm"), DCM_StudyDescription),
                 QStringLiteral("ThoraxCR"));
    }

    // In place: every big element beside the pixels survives, nothing is
    // left beside the file, and the file keeps its permissions.
    void overwriteInPlace()
    {
        // Edits two files over the sources: a large image with overlay and icon data, and a
        // compressed one.
        const QString source = QuorinTest::freshDir(QStringLiteral("inplace"));
        const QString large = source + QStringLiteral("/large.dcm");
        const QString jpeg = source + QStringLiteral("/jpeg.dcm");
        QVERIFY(writeLargeImage(large));
        QVERIFY(DicomFactory::writeCompressed(jpeg, withId(QStringLiteral("J"))).ok);
        // Owner-only read and write rights, compared after the run.
        QVERIFY(QFile::setPermissions(large, QFile::ReadOwner | QFile::WriteOwner));
        const QFile::Permissions permissions = QFile::permissions(large);
        const QByteArray pixels = DicomFactory::pixelBytes(large);
        // Overlay data at the top level and icon pixels inside the sequence, captured before the
        // run.
        const QByteArray overlay = elementBytes(large, DcmTagKey(0x6000, 0x3000));
        const QByteArray icon = elementBytes(large, DCM_PixelData, DCM_IconImageSequence);
        const QByteArray jpegPixels = DicomFactory::pixelBytes(jpeg);
        const QString jpegSyntax = DicomFactory::value(jpeg, DCM_TransferSyntaxUID);
        // These size checks make sure elementBytes found both elements, so the comparisons after
        // the run are not between empty arrays.
        QCOMPARE(overlay.size(), 1024 * 1024 / 8);
        QCOMPARE(icon.size(), 64 * 64);

        ZTageditCard card;
        // A missing target folder, which overwrite mode ignores.
        prepare(card, source, QStringLiteral("/no/such/folder"));
        card.overwriteRadio->setChecked(true);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("NEW"));
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        run(card);
        QCOMPARE(counters(card), QStringLiteral("2/0"));
        // Only the overwrite question was shown.
        QCOMPARE(KMMessageBox::shown().size(), 1);

        // No temporary or backup file is left beside the two files.
        QCOMPARE(filesBelow(source), (QStringList{"jpeg.dcm", "large.dcm"}));
        QCOMPARE(DicomFactory::value(large, DCM_PatientID), QStringLiteral("NEW"));
        QCOMPARE(DicomFactory::pixelBytes(large), pixels);
        QCOMPARE(elementBytes(large, DcmTagKey(0x6000, 0x3000)), overlay);
        QCOMPARE(elementBytes(large, DCM_PixelData, DCM_IconImageSequence), icon);
        QCOMPARE(QFile::permissions(large), permissions);
        QCOMPARE(DicomFactory::value(jpeg, DCM_PatientID), QStringLiteral("NEW"));
        QCOMPARE(DicomFactory::value(jpeg, DCM_TransferSyntaxUID), jpegSyntax);
        QCOMPARE(DicomFactory::pixelBytes(jpeg), jpegPixels);
    }

    // Into a folder that holds files from before the run: they are replaced,
    // except a file that is one of the run's sources (also under another
    // name), which stays as it is and fails. A link there is replaced by the
    // new file; what it names, outside the folder, stays as it is.
    void targetFolderKeepsSources()
    {
        // Runs into a target folder that already holds files, one of them the same file as a
        // source under another name.
        const QString source = QuorinTest::freshDir(QStringLiteral("keepsources/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("keepsources/target"));
        const QString elsewhere = QuorinTest::freshDir(QStringLiteral("keepsources/elsewhere"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        QVERIFY(writeImage(source + QStringLiteral("/b.dcm"), QStringLiteral("4712")));
        // target/a.dcm is a hard link to source/a.dcm, the same file under another name, so
        // writing it would change a source.
        QVERIFY(::link(QFile::encodeName(source + QStringLiteral("/a.dcm")).constData(),
                       QFile::encodeName(target + QStringLiteral("/a.dcm")).constData())
                == 0);
        // target/b.dcm is a different, older file and is replaced.
        QVERIFY(writeImage(target + QStringLiteral("/b.dcm"), QStringLiteral("OLD")));
        const QByteArray a = readFile(source + QStringLiteral("/a.dcm")), b = readFile(source + QStringLiteral("/b.dcm"));

        ZTageditCard card;
        prepare(card, source, target);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        int mark = getLog()->count();
        run(card);
        // b.dcm is written and a.dcm is refused.
        QCOMPARE(counters(card), QStringLiteral("1/1"));
        const QString isSource = QStringLiteral(" ist eine Quelldatei dieses Laufs und wird nicht überschrieben.");
        QVERIFY(logSince(mark).contains("Die Datei " + target + "/a.dcm" + isSource));
        // Through the hard link, the source keeps its bytes.
        QCOMPARE(readFile(source + QStringLiteral("/a.dcm")), a);
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/b.dcm"), DCM_PatientID), QStringLiteral("X"));
        QCOMPARE(filesBelow(target), (QStringList{"a.dcm", "b.dcm"}));

        QVERIFY(writeImage(elsewhere + QStringLiteral("/other.dcm"), QStringLiteral("OUTSIDE")));
        const QByteArray other = readFile(elsewhere + QStringLiteral("/other.dcm"));
        QVERIFY(QFile::remove(target + QStringLiteral("/b.dcm")));
        // The target's b.dcm becomes a symbolic link to a file outside both folders.
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/other.dcm"), target + QStringLiteral("/b.dcm")));
        // A second run with the same settings; a.dcm fails again.
        run(card);
        QCOMPARE(counters(card), QStringLiteral("1/1"));
        // A new regular file takes the link's place, and the file the link named keeps its bytes.
        QVERIFY(!QFileInfo(target + QStringLiteral("/b.dcm")).isSymLink());
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/b.dcm"), DCM_PatientID), QStringLiteral("X"));
        QCOMPARE(readFile(elsewhere + QStringLiteral("/other.dcm")), other);

        // The source folder as the target: every target is its own source.
        prepare(card, source, source);
        mark = getLog()->count();
        run(card);
        // With the source folder as target, both files are refused and none is written.
        QCOMPARE(counters(card), QStringLiteral("0/2"));
        QCOMPARE(logSince(mark).filter(isSource).size(), 2);
        QCOMPARE(readFile(source + QStringLiteral("/a.dcm")), a);
        QCOMPARE(readFile(source + QStringLiteral("/b.dcm")), b);
        QCOMPARE(filesBelow(source), (QStringList{"a.dcm", "b.dcm"}));
    }

    // Another program saves the file anew after the card read it, also in
    // the moment the new file is finished: the newer file stays, the file
    // fails.
    void overwriteChangedAfterRead_data()
    {
        // Each row says how the other program saves: by rename or in place, during the edit or at
        // the replace, and whether it restores the old times.
        QTest::addColumn<bool>("byRename");
        QTest::addColumn<bool>("atTheRename");
        QTest::addColumn<bool>("timesSetBack"); // same size, times as before (touch -r)
        QTest::newRow("saved in place") << false << false << false;
        QTest::newRow("saved by rename") << true << false << false;
        QTest::newRow("saved in place right before the rename") << false << true << false;
        QTest::newRow("saved by rename right before the rename") << true << true << false;
        QTest::newRow("saved in place with the same size, times set back") << false << false << true;
    }

    // Has another program save a.dcm anew after the card read it, and checks that the newer file
    // stays and a.dcm fails.
    void overwriteChangedAfterRead()
    {
        QFETCH(bool, byRename);
        QFETCH(bool, atTheRename);
        QFETCH(bool, timesSetBack);
        const QString source = QuorinTest::freshDir(QStringLiteral("changedafter"));
        const QString a = source + QStringLiteral("/a.dcm");
        QVERIFY(writeImage(a, QStringLiteral("4711")));
        QVERIFY(writeImage(source + QStringLiteral("/b.dcm"), QStringLiteral("4712")));
        QByteArray newer;
        // Stands for the other program's save, in one of three forms chosen by the row.
        const auto saveAnew = [&] {
            if (timesSetBack) {
                struct stat old;
                QVERIFY(::stat(QFile::encodeName(a).constData(), &old) == 0);
                QByteArray bytes = readFile(a);
                // The last 16 bytes are overwritten with 0x7f, giving the same size but different
                // content.
                bytes.replace(bytes.size() - 16, 16, QByteArray(16, '\x7f'));
                QFile f(a);
                QVERIFY(f.open(QIODevice::ReadWrite) && f.write(bytes) == bytes.size());
                f.close();
                // Puts back the old access and modification times, so size and modification time
                // equal what the card read.
                const struct timespec times[2] = {old.st_atim, old.st_mtim};
                QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0) == 0);
                newer = bytes;
                return;
            }
            // By rename, the newer file is written elsewhere and renamed over a.dcm, so a
            // different file takes the name; otherwise writeImage writes to a.dcm itself.
            const QString saved = byRename ? QuorinTest::freshDir(QStringLiteral("changedafter-other")) + "/a.dcm" : a;
            QVERIFY(writeImage(saved, QStringLiteral("NEWER")));
            if (byRename)
                QVERIFY(::rename(QFile::encodeName(saved).constData(), QFile::encodeName(a).constData()) == 0);
            // newer records what the other program left and also shows that the save happened.
            newer = readFile(a);
        };
        // Fires once the card has read a.dcm and logged its change. The rows that do not wait for
        // the replace save there.
        OnLogLine otherProgram(QStringLiteral("4711 -> X"), 1, [&] {
            if (!atTheRename)
                saveAnew();
        });
        // Called with the target path when the card replaces a file. The rows that wait for the
        // replace save a.dcm there, and newer.isEmpty() keeps that to a single save.
        setReplaceReadHook([&](const QString &target) {
            if (atTheRename && QFileInfo(target).fileName() == QLatin1String("a.dcm") && newer.isEmpty())
                saveAnew();
        });
        // Clears the hook on every exit from the test, a failed check included, so later tests run
        // without it.
        const auto noHook = qScopeGuard([] { setReplaceReadHook({}); });

        ZTageditCard card;
        prepare(card, source, QString());
        card.overwriteRadio->setChecked(true);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);
        // Shows that the other program's save happened in every row.
        QVERIFY(!newer.isEmpty());
        // b.dcm succeeds and a.dcm fails.
        QCOMPARE(counters(card), QStringLiteral("1/1"));
        const QStringList lines = logSince(mark);
        QVERIFY(lines.contains("Die Datei " + a
                               + " wurde nach dem Lesen von einem anderen Programm geändert und wird nicht "
                                 "überschrieben."));
        QCOMPARE(lines.count(QStringLiteral("tag edit successful")), 1);
        // a.dcm holds the other program's bytes.
        QCOMPARE(readFile(a), newer);
        QCOMPARE(DicomFactory::value(source + QStringLiteral("/b.dcm"), DCM_PatientID), QStringLiteral("X"));
        QCOMPARE(filesBelow(source), (QStringList{"a.dcm", "b.dcm"}));
    }

    // A DICOMDIR is no image: saved as one it would lose its class and its
    // records would point to nothing. It fails and stays as it is; into a
    // target folder it goes as an unchanged copy, as a file the card cannot
    // read. Its class is read as readers read a UID, blanks and NULs around
    // it being padding, from the meta header or the data set.
    void directoryNeverEdited_data()
    {
        // Each row gives the mode, the DICOMDIR's file name and the shape of its class.
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("name"); // of the DICOMDIR as the run meets it
        QTest::addColumn<QString>("shape"); // of its class (withDirectoryClass); empty: as DCMTK writes it
        QTest::newRow("into a target folder") << false << "DICOMDIR" << "";
        QTest::newRow("over the sources") << true << "DICOMDIR" << "";
        // Renamed to index.dcm, so the card must recognise the class rather than the name.
        QTest::newRow("over the sources, under another name") << true << "index.dcm" << "";
        const QString uid = QStringLiteral(UID_MediaStorageDirectoryStorage);
        // A blank before the UID and a NUL after it in the meta header: growth 2.
        QTest::newRow("meta header, leading blank, over the sources") << true << "DICOMDIR" << "meta: " + uid + "\\0";
        QTest::newRow("meta header, leading blank, into a target folder")
            << false << "DICOMDIR" << "meta: " + uid + "\\0";
        QTest::newRow("meta header, trailing NULs") << true << "DICOMDIR" << "meta:" + uid + "\\0\\0";
        QTest::newRow("meta header, blanks on both sides") << true << "index.dcm" << "meta: " + uid + " ";
        // No meta header at all; the class is found only in the data set.
        QTest::newRow("data set, no meta header") << true << "DICOMDIR" << "set:" + uid;
        QTest::newRow("data set, leading and trailing blanks") << true << "DICOMDIR" << "set: " + uid + " ";
        QTest::newRow("data set, trailing NULs") << false << "DICOMDIR" << "set:" + uid + "\\0\\0";
        // The class stored with VR UN, which has no known text form.
        QTest::newRow("data set, stored as UN, leading blank") << true << "DICOMDIR" << "set-un: " + uid + "\\0";
    }

    void directoryNeverEdited()
    {
        // Builds the DICOMDIR for each row and checks that the card never edits it.
        QFETCH(bool, overwrite);
        QFETCH(QString, name);
        QFETCH(QString, shape);
        const QString source = QuorinTest::freshDir(QStringLiteral("dicomdir/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("dicomdir/target"));
        // The two images the DICOMDIR lists, named without an extension.
        QVERIFY(writeImage(source + QStringLiteral("/IM1"), QStringLiteral("4711")));
        QVERIFY(writeImage(source + QStringLiteral("/IM2"), QStringLiteral("4712")));
        QString error;
        QVERIFY2(DicomFactory::writeDicomDir(source, {QStringLiteral("IM1"), QStringLiteral("IM2")}, &error),
                 qPrintable(error));
        const QString dir = source + QLatin1Char('/') + name;
        // Renames the DICOMDIR for the rows that use another name.
        if (name != QLatin1String("DICOMDIR"))
            QVERIFY(QFile::rename(source + QStringLiteral("/DICOMDIR"), dir));
        // An empty result means the shape could not be built, which the next check turns into a
        // failure.
        const QByteArray bytes = withDirectoryClass(readFile(dir), shape);
        QVERIFY(!bytes.isEmpty());
        // Writes the reshaped bytes back as they are.
        QVERIFY(DicomFactory::writeNonDicom(dir, bytes));

        ZTageditCard card;
        prepare(card, source, target);
        card.overwriteRadio->setChecked(overwrite);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        if (overwrite)
            KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);
        // Both modes: IM1 and IM2 succeed and the DICOMDIR fails.
        QCOMPARE(counters(card), QStringLiteral("2/1"));
        QVERIFY(logSince(mark).contains(
            QStringLiteral("file not edited - it is a DICOMDIR (Media Storage Directory), not an image")));
        // The DICOMDIR keeps its bytes in the source.
        QCOMPARE(readFile(dir), bytes);
        const QString edited = overwrite ? source : target;
        QCOMPARE(DicomFactory::value(edited + QStringLiteral("/IM1"), DCM_PatientID), QStringLiteral("X"));
        QCOMPARE(DicomFactory::value(edited + QStringLiteral("/IM2"), DCM_PatientID), QStringLiteral("X"));
        // Over the sources the target stays empty; into a target folder the DICOMDIR arrives as a
        // byte-equal copy.
        if (overwrite)
            QCOMPARE(filesBelow(target), QStringList());
        else
            QCOMPARE(readFile(target + QLatin1Char('/') + name), bytes);
    }

    // Every element no row names is saved with the value it was read with,
    // also where DCMTK would "correct" it: a UID with blanks that other
    // files refer to keeps them.
    void unnamedValuesStayAsRead_data()
    {
        // The same check runs once into a target folder and once over the source.
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("into a target folder") << false;
        QTest::newRow("over the source") << true;
    }

    void unnamedValuesStayAsRead()
    {
        // Writes an image whose unnamed values DCMTK would normally correct, then checks the edit
        // keeps them.
        QFETCH(bool, overwrite);
        const QString source = QuorinTest::freshDir(QStringLiteral("asread/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("asread/target"));
        const QString in = source + QStringLiteral("/a.dcm");
        DicomFactory::Options o = withId(QStringLiteral("4711"));
        // UIDs with blanks inside or around them.
        o.studyUid = QStringLiteral("REM SAMPLES 1");
        o.seriesUid = QStringLiteral(" 1.2.3 4 ");
        // Values in forms DCMTK may correct when writing: a date with dots, a lower-case age, a
        // padded decimal and leading blanks.
        o.extra = {{DCM_StudyDate, QStringLiteral("2020.05.17")},
                   {DCM_PatientAge, QStringLiteral("045y")},
                   {DCM_SliceThickness, QStringLiteral(" 1.50 ")},
                   {DCM_AccessionNumber, QStringLiteral(" A 1")},
                   {DCM_ImageComments, QStringLiteral("  two leading blanks")}};
        QMap<QString, QByteArray> before;
        {
            // The guard's block ends before the card runs; a second guard is taken for reading
            // afterwards. Both maps are read under a guard, but the run itself is not.
            const KMValuesAsRead asWritten; // the factory's DCMTK would correct them as well
            QVERIFY(DicomFactory::writeMonochrome(in, o).ok);
            before = valuesAsRead(in);
        }
        // Confirms the factory wrote the values as given, so the later comparison means something.
        // The series UID lost only its trailing blank, which valuesAsRead strips.
        QCOMPARE(before.value(QStringLiteral("0020,000D")), QByteArray("REM SAMPLES 1"));
        QCOMPARE(before.value(QStringLiteral("0020,000E")), QByteArray(" 1.2.3 4"));

        ZTageditCard card;
        prepare(card, source, target);
        card.overwriteRadio->setChecked(overwrite);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        if (overwrite)
            KMMessageBox::setNextAnswers({QMessageBox::Yes});
        run(card);
        QCOMPARE(counters(card), QStringLiteral("1/0"));
        const KMValuesAsRead asWritten;
        // Reads the edited file, in the source or in the target depending on the row.
        QMap<QString, QByteArray> after = valuesAsRead(overwrite ? in : target + QStringLiteral("/a.dcm"));
        // take removes the changed Patient ID, so the rest of the file is compared in full.
        QCOMPARE(after.take(QStringLiteral("0010,0020")), QByteArray("X"));
        before.remove(QStringLiteral("0010,0020"));
        QCOMPARE(after, before);
    }

    // A new text the file's set cannot hold converts the file to UTF-8; a
    // Latin-1 text stored with VR UN goes along and reads as before.
    void unknownVrTextConvertedToUtf8()
    {
        // Checks that converting a Latin-1 file to UTF-8 also converts a value stored with VR UN.
        const QString source = QuorinTest::freshDir(QStringLiteral("unutf8/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("unutf8/target"));
        DicomFactory::Options o = withId(QStringLiteral("4711"));
        // Latin-1, with "Schädel" stored with VR UN.
        o.characterSet = QStringLiteral("ISO_IR 100");
        o.studyDescription = QStringLiteral("Schädel");
        o.unknownVr = {DCM_StudyDescription};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"), o).ok);

        ZTageditCard card;
        prepare(card, source, target);
        // A Cyrillic name Latin-1 cannot hold forces the conversion.
        setChange(card, 0, DCM_PatientName, QString(), QStringLiteral("Иванов^Иван"));
        run(card);
        QCOMPARE(counters(card), QStringLiteral("1/0"));
        std::unique_ptr<DcmDataset> ds(DicomFactory::read(target + QStringLiteral("/a.dcm")));
        QVERIFY(ds);
        // The codec the written file's set implies.
        QTextCodec *codec = codecFromDataset(ds.get());
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_SpecificCharacterSet),
                 QStringLiteral("ISO_IR 192"));
        QCOMPARE(stringFromTag(ds.get(), codec, DCM_PatientName), QStringLiteral("Иванов^Иван"));
        // The UN value still reads as "Schädel" with the UTF-8 codec, so its bytes were converted
        // along with the set.
        QCOMPARE(stringFromTag(ds.get(), codec, DCM_StudyDescription), QStringLiteral("Schädel"));
    }

    // Over the source the file keeps owner, group and mode; a file without a
    // write bit stays as it is and fails (root could write it all the same).
    void overwriteKeepsOwnerAndMode_data()
    {
        // Each row gives the owner to set (-1 for the test's own), the file mode and whether the
        // file must be saved.
        QTest::addColumn<int>("owner"); // -1: the test's own
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("saved");
        // 4321 is used as both the user and the group ID.
        QTest::newRow("other owner, 0640") << 4321 << 0640 << true;
        QTest::newRow("own, 0604") << -1 << 0604 << true;
        // The set-group-id bit must survive as well.
        QTest::newRow("set-group-id, 2664") << 4321 << 02664 << true;
        // Without any write bit the file is refused even when the test runs as root.
        QTest::newRow("no write bit, 0444") << -1 << 0444 << false;
        QTest::newRow("other owner, no write bit") << 4321 << 0440 << false;
    }

    void overwriteKeepsOwnerAndMode()
    {
        // Edits a single file over the source after giving it the row's owner and mode, and checks
        // both are kept.
        QFETCH(int, owner);
        QFETCH(int, mode);
        QFETCH(bool, saved);
        // Only root can give a file to another owner.
        if (owner >= 0 && ::geteuid() != 0)
            QSKIP("giving a file away needs root");
        const QString source = QuorinTest::freshDir(QStringLiteral("owner"));
        const QString a = source + QStringLiteral("/a.dcm");
        QVERIFY(writeImage(a, QStringLiteral("4711")));
        const QByteArray path = QFile::encodeName(a);
        if (owner >= 0)
            QVERIFY(::chown(path.constData(), uid_t(owner), gid_t(owner)) == 0);
        QVERIFY(::chmod(path.constData(), mode_t(mode)) == 0);
        struct stat before;
        QVERIFY(::stat(path.constData(), &before) == 0);
        const QByteArray content = readFile(a);

        ZTageditCard card;
        prepare(card, source, QString());
        card.overwriteRadio->setChecked(true);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);
        struct stat after;
        QVERIFY(::stat(path.constData(), &after) == 0);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        // st_mode holds the file type and the special bits as well as the permissions.
        QCOMPARE(after.st_mode, before.st_mode);
        // No temporary file is left beside a.dcm.
        QCOMPARE(filesBelow(source), QStringList{"a.dcm"});
        if (saved) {
            QCOMPARE(counters(card), QStringLiteral("1/0"));
            QCOMPARE(DicomFactory::value(a, DCM_PatientID), QStringLiteral("X"));
        } else {
            QCOMPARE(counters(card), QStringLiteral("0/1"));
            QVERIFY(logSince(mark).contains("Die Datei " + a + " ist schreibgeschützt und wird nicht überschrieben."));
            QCOMPARE(readFile(a), content);
        }
    }

    // A file reached under two names is edited once; a hard link's other
    // name keeps the old file after the first is replaced, and that is
    // edited on its own.
    void overwriteEachFileOnce_data()
    {
        // Each row lists the links to create, the files that must carry the edit exactly once, the
        // expected count of "already handled" lines and the expected counters.
        QTest::addColumn<QStringList>("links"); // "name>target" symlink, "name=target" hard link
        QTest::addColumn<QStringList>("files");  // what must carry the edit once
        QTest::addColumn<int>("handledBefore");
        QTest::addColumn<QString>("counters");
        // b.dcm is a symlink to a.dcm: one edit and one "already handled" line, both names
        // counting as successes (2/0).
        QTest::newRow("link beside its file") << QStringList{"b.dcm>a.dcm"} << QStringList{"a.dcm"} << 1 << "2/0";
        // Two links to a file outside the source: f.dcm is edited once through the first link and
        // the second is reported. a.dcm, l1 and l2 give 3/0.
        QTest::newRow("two links") << QStringList{"l1.dcm>../other/f.dcm", "l2.dcm>../other/f.dcm"}
                                   << QStringList{"a.dcm", "../other/f.dcm"} << 1 << "3/0";
        // Replacing a.dcm leaves h.dcm holding the old file, now separate, which is edited on its
        // own with no "handled" line.
        QTest::newRow("hard link") << QStringList{"h.dcm=a.dcm"} << QStringList{"a.dcm", "h.dcm"} << 0 << "2/0";
        // A file that failed fails under its second name too, never a success.
        QTest::newRow("link beside a file that fails") << QStringList{"z.dcm>bad.dcm"} << QStringList{"a.dcm"} << 0
                                                       << "1/2";
    }

    void overwriteEachFileOnce()
    {
        // Builds the row's links in the source folder and edits over the sources, then checks that
        // each file carries the edit once.
        QFETCH(QStringList, links);
        QFETCH(QStringList, files);
        const QString root = QuorinTest::freshDir(QStringLiteral("once"));
        const QString source = root + QStringLiteral("/source");
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        QVERIFY(writeImage(root + QStringLiteral("/other/f.dcm"), QStringLiteral("4712")));
        // bad.dcm is written only for the row that names it.
        if (links.join(QString()).contains(QLatin1String("bad.dcm"))) {
            QFile bad(source + QStringLiteral("/bad.dcm"));
            QVERIFY(bad.open(QIODevice::WriteOnly) && bad.write("not a DICOM file") > 0);
        }
        for (const QString &l : links) {
            const bool hard = l.contains(QLatin1Char('='));
            // Splits at the link sign, giving the name followed by the target.
            const QStringList parts = l.split(QRegularExpression(QStringLiteral("[>=]")));
            const QByteArray name = QFile::encodeName(source + QLatin1Char('/') + parts.at(0));
            // A symlink's target is stored as given and resolved from the link's folder, so
            // "../other/f.dcm" from source reaches root/other/f.dcm.
            const QByteArray to = QFile::encodeName(parts.at(1));
            // A hard link needs the full path, because ::link resolves relative paths from the
            // process's working folder.
            QVERIFY(hard ? ::link(QFile::encodeName(source + QLatin1Char('/') + parts.at(1)).constData(),
                                  name.constData()) == 0
                         : ::symlink(to.constData(), name.constData()) == 0);
        }

        ZTageditCard card;
        prepare(card, source, QString());
        card.overwriteRadio->setChecked(true);
        // Appending " geprueft" to "Thorax" gives "Thorax geprueft" after one edit and "Thorax
        // geprueft geprueft" after two, so the equality check below proves a single edit.
        setChange(card, 0, DCM_StudyDescription, QString(), QStringLiteral(" geprueft"));
        card.appendTextCheck[0]->setChecked(true);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);
        QTEST(counters(card), "counters");
        QTEST(int(logSince(mark).count(
                  QStringLiteral("file already handled in this run under another name - not edited again"))),
              "handledBefore");
        for (const QString &f : files)
            QCOMPARE(DicomFactory::value(source + QLatin1Char('/') + f, DCM_StudyDescription),
                     QStringLiteral("Thorax geprueft"));
        // Every symlink is still a symlink, since the file it names was edited; a hard link's
        // second name is a regular file.
        for (const QString &l : links)
            QCOMPARE(QFileInfo(source + QLatin1Char('/') + l.section(QRegularExpression(QStringLiteral("[>=]")), 0, 0))
                         .isSymLink(),
                     l.contains(QLatin1Char('>')));
    }

    // A save that fails, and a change DCMTK refuses, leave the source as it was.
    void overwriteFailures()
    {
        // Runs two files that fail in different ways and checks both stay as they were.
        const QString source = QuorinTest::freshDir(QStringLiteral("failing"));
        const QString full = source + QStringLiteral("/full.dcm");
        const QString refused = source + QStringLiteral("/refused.dcm");
        QVERIFY(writeImage(full, QStringLiteral("4711")));
        // Only refused.dcm has 32 rows, so the Rows change below names it.
        DicomFactory::Options small = withId(QStringLiteral("4712"));
        small.rows = 32;
        QVERIFY(DicomFactory::writeMonochrome(refused, small).ok);
        const QByteArray fullBefore = readFile(full), refusedBefore = readFile(refused);

        ZTageditCard card;
        prepare(card, source, QString());
        card.overwriteRadio->setChecked(true);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        // The new Rows text is not a number, which DCMTK refuses as corrupted data.
        setChange(card, 1, DCM_Rows, QStringLiteral("32"), QStringLiteral("not a number"));
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        {
            // The new file does not fit on the disk: the save fails.
            FileSizeLimit diskFull(rlim_t(fullBefore.size() / 2));
            // Runs inside the scope, so the limit covers only the run and is lifted before the
            // files are read back.
            run(card);
        }
        // Both files fail.
        QCOMPARE(counters(card), QStringLiteral("0/2"));
        const QList<LogLine> log = entriesSince(mark);
        QStringList failures;
        // Takes only failure-colored entries, and only the first line of each, since an entry's
        // text may go on with details after a newline.
        for (const LogLine &l : log)
            if (l.color == LogColorFailure)
                failures << l.text.section(QLatin1Char('\n'), 0, 0);
        QCOMPARE(failures.size(), 2);
        QCOMPARE(failures.at(0), "Die Datei " + full + " konnte nicht gespeichert werden.");
        QCOMPARE(failures.at(1), QStringLiteral("failed to change tag (0028,0010): Corrupted data"));
        QVERIFY(!logSince(mark).contains(QStringLiteral("tag edit successful")));
        // Neither source changed.
        QCOMPARE(readFile(full), fullBefore);
        QCOMPARE(readFile(refused), refusedBefore);
        // No partial or temporary file is left.
        QCOMPARE(filesBelow(source).size(), 2);
    }

    // A new name the file's ISO 2022 set cannot hold converts the file to
    // UTF-8, on the workers that prepare files ahead; a file that cannot be
    // converted is a failure and reaches no target.
    void newNameInIso2022()
    {
        // Checks that a new name the file's ISO 2022 set cannot hold converts the file to UTF-8,
        // and that a file that cannot be converted fails.
        const QString source = QuorinTest::freshDir(QStringLiteral("iso2022/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("iso2022/target"));
        const QString ir87 = QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 87");
        const QString operatorName = QStringLiteral("Sato^Hanako=佐藤^花子");
        // Four files alternating between the two ISO 2022 sets, each with a name in its own
        // script.
        for (int i = 0; i < 4; ++i) {
            DicomFactory::Options o = withId(QStringLiteral("J%1").arg(i));
            o.characterSet = i % 2 ? ir87 : QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 149");
            o.patientName = i % 2 ? QStringLiteral("Yamada^Tarou=山田^太郎") : QStringLiteral("Hong^Gildong=洪^吉當");
            // An operator name that must read the same after the conversion.
            o.extra = {{DCM_OperatorsName, operatorName}};
            QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/%1.dcm").arg(i), o).ok);
        }
        // A JIS X 0208 run cut in the middle of a character.
        DicomFactory::Options broken = withId(QStringLiteral("B"));
        broken.characterSet = ir87;
        broken.extra = {{DCM_OperatorsName, QString::fromLatin1("Sato=\x1b$B;3E\x1b(B")}};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/broken.dcm"), broken).ok);

        ZTageditCard card;
        prepare(card, source, target);
        const QString name = QStringLiteral("Tanaka^Ichiro=田中^一郎");
        setChange(card, 0, DCM_PatientName, QString(), name);
        const int mark = getLog()->count();
        run(card);
        // The four well-formed files succeed and broken.dcm fails.
        QCOMPARE(counters(card), QStringLiteral("4/1"));
        QVERIFY(logSince(mark).contains(QStringLiteral("failed to change tag (0010,0010): the character set %1 of "
                                                       "the file cannot hold the new text")
                                            .arg(ir87)));
        // broken.dcm reaches no target.
        QCOMPARE(filesBelow(target), (QStringList{"0.dcm", "1.dcm", "2.dcm", "3.dcm"}));
        for (const QString &f : filesBelow(target)) {
            std::unique_ptr<DcmDataset> ds(DicomFactory::read(target + QLatin1Char('/') + f));
            QVERIFY(ds);
            // Every written file is now UTF-8.
            QCOMPARE(DicomFactory::value(target + QLatin1Char('/') + f, DCM_SpecificCharacterSet),
                     QStringLiteral("ISO_IR 192"));
            QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), DCM_PatientName), name);
            // Values the row did not name were converted along and read as before.
            QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), DCM_OperatorsName), operatorName);
        }
    }

    // A file that shrinks to less than 90 %: over the source it is not
    // kept; into a target folder it is, with the warning.
    void sizeWarning_data()
    {
        // The same shrinking edit runs once over the source and once into a target folder.
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("overwrite") << true;
        QTest::newRow("target folder") << false;
    }

    void sizeWarning()
    {
        // Edits two files whose long comment is replaced by a short text, which shrinks them below
        // 90 % of the source.
        QFETCH(bool, overwrite);
        const QString source = QuorinTest::freshDir(QStringLiteral("shrink/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("shrink/target"));
        const QString file = source + QStringLiteral("/a.dcm");
        // Two files of the same kind, so the run meets the size check twice.
        QVERIFY(writeLongComment(file, QStringLiteral("4711")));
        QVERIFY(writeLongComment(source + QStringLiteral("/b.dcm"), QStringLiteral("4712")));
        const QByteArray before = readFile(file);

        ZTageditCard card;
        prepare(card, source, target);
        card.overwriteRadio->setChecked(overwrite);
        // "short" replaces the 8000-character comment.
        setChange(card, 0, DCM_PatientComments, QString(), QStringLiteral("short"));
        if (overwrite)
            KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);

        // One box while the run goes on; the log names each file.
        const QList<KMMessageBox::Shown> boxes = KMMessageBox::shown().mid(overwrite ? 1 : 0);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes.first().kind, KMMessageBox::Critical);
        QCOMPARE(boxes.first().title, QStringLiteral("Dateigröße"));
        // Over the source the written file is the source itself; into a target folder its path
        // uses native separators.
        const QString written = overwrite ? file : QDir::toNativeSeparators(target + QStringLiteral("/a.dcm"));
        QCOMPARE(boxes.first().text, "Die Größe der Zieldatei unterschreitet 90% der Quelldatei.\n\nQuelle: " + file
                                         + "\n\nZiel: " + written);
        const QStringList lines = logSince(mark);
        if (overwrite) {
            // Over the source both files fail and keep their bytes.
            QCOMPARE(counters(card), QStringLiteral("0/2"));
            QCOMPARE(lines.count("file not saved - the new file is smaller than 90% of the source file, the source "
                                 "file is kept"),
                     2);
            QCOMPARE(readFile(file), before);
            QCOMPARE(filesBelow(source), (QStringList{"a.dcm", "b.dcm"}));
        } else {
            // Into a target folder both are saved, each with a warning line.
            QCOMPARE(counters(card), QStringLiteral("2/0"));
            QCOMPARE(lines.count("the saved file is smaller than 90% of the source file"), 2);
            QCOMPARE(lines.count("tag edit successful"), 2);
            QCOMPARE(DicomFactory::value(written, DCM_PatientComments), QStringLiteral("short"));
        }
    }

    void stopAfterFirstFile()
    {
        // Stops a three-file run after its first file.
        const QString source = QuorinTest::freshDir(QStringLiteral("stop/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("stop/target"));
        for (const char *name : {"a.dcm", "b.dcm", "c.dcm"})
            QVERIFY(writeImage(source + QLatin1Char('/') + QLatin1String(name), QStringLiteral("1")));
        ZTageditCard card;
        prepare(card, source, target);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("2"));
        const int mark = getLog()->count();
        // Queues a click on the start button before the run starts. By the checks that follow, it
        // stops the run after a.dcm.
        queueClick(card.progress->startButton);
        run(card);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        QCOMPARE(logSince(mark).last(), QStringLiteral("tag edit process canceled by user"));
        // Only the first file reached the target.
        QCOMPARE(filesBelow(target), QStringList{"a.dcm"});
        // After the stop the form can be edited again.
        QVERIFY(card.sourceBox->isEnabled() && card.changesBox->isEnabled());
    }

    void emptyFolder()
    {
        // A run over an empty folder, with the same folder as target, must still finish properly.
        const QString source = QuorinTest::freshDir(QStringLiteral("empty/source"));
        ZTageditCard card;
        prepare(card, source, source);
        run(card);
        // The bar's range is 0 to 1 and it ends full, rather than having a range of zero.
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
    }
};

// Expands to the test program's main function. The moc include that follows is needed because the
// Q_OBJECT class is declared in this .cpp file.
QUORIN_TEST_MAIN(TestTageditCard)
#include "tst_tageditcard.moc"
