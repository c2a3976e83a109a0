#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "QuorinTest.h"

#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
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
#include <QTabWidget>
#include <QToolButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

using namespace CardTest;

namespace {
// No file of the process grows past bytes while it lives: a full disk,
// also for root.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of ending the test
        const rlimit limit{bytes, m_old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    rlimit m_old{};
};

DicomFactory::Options withId(const QString &id)
{
    DicomFactory::Options o;
    o.patientId = id;
    return o;
}

bool writeImage(const QString &path, const QString &id)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return DicomFactory::writeMonochrome(path, withId(id)).ok;
}

// The bytes of one element of a file (inside the first item of seq when given).
QByteArray elementBytes(const QString &path, const DcmTagKey &tag, const DcmTagKey &seq = DcmTagKey(0xffff, 0xffff))
{
    std::unique_ptr<DcmDataset> ds(DicomFactory::read(path));
    if (!ds)
        return QByteArray();
    DcmItem *item = ds.get();
    if (seq != DcmTagKey(0xffff, 0xffff) && ds->findAndGetSequenceItem(seq, item, 0).bad())
        return QByteArray();
    const Uint8 *data = nullptr;
    unsigned long n = 0;
    if (item->findAndGetUint8Array(tag, data, &n).bad() || !data)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(data), int(n));
}

// A 1024 x 1024 image with an overlay plane and an icon image beside its pixels.
bool writeLargeImage(const QString &path)
{
    DicomFactory::Options o = withId(QStringLiteral("LARGE"));
    o.rows = 1024;
    o.columns = 1024;
    std::unique_ptr<DcmDataset> ds(DicomFactory::monochromeDataset(o));
    QByteArray overlay(1024 * 1024 / 8, '\0');
    for (int i = 0; i < overlay.size(); ++i)
        overlay[i] = char(i * 7);
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0010), 1024);
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0011), 1024);
    ds->putAndInsertString(DcmTagKey(0x6000, 0x0040), "G");
    ds->putAndInsertString(DcmTagKey(0x6000, 0x0050), "1\\1");
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0100), 1);
    ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0102), 0);
    ds->putAndInsertUint16Array(DcmTagKey(0x6000, 0x3000), reinterpret_cast<const Uint16 *>(overlay.constData()),
                                overlay.size() / 2);
    DcmItem *icon = nullptr;
    ds->findOrCreateSequenceItem(DCM_IconImageSequence, icon, 0);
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
    return ff.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

// A file without pixels whose Patient Comments make most of it.
bool writeLongComment(const QString &path, const QString &id)
{
    DicomFactory::Options o = withId(id);
    o.withPixelData = false;
    o.extra.append({DCM_PatientComments, QString(8000, QLatin1Char('c'))});
    QDir().mkpath(QFileInfo(path).absolutePath());
    return DicomFactory::writeMonochrome(path, o).ok;
}

struct LogLine {
    QString text;
    int color;
    int flags;
};
QList<LogLine> entriesSince(int from)
{
    QList<LogLine> out;
    for (int i = from; i < getLog()->count(); ++i)
        out.append({getLog()->entry(i).text, getLog()->entry(i).color, getLog()->entry(i).flags});
    return out;
}
} // namespace

class TestTageditCard : public QObject
{
    Q_OBJECT

    static void prepare(ZTageditCard &card, const QString &source, const QString &target)
    {
        card.importDef->sourceDirEdit->setText(source);
        card.targetDirEdit->setText(target);
        card.targetDirRadio->setChecked(true);
    }

    static void setChange(ZTageditCard &card, int row, const DcmTagKey &tag, const QString &search,
                          const QString &text)
    {
        card.changeTagEdit[row]->setTag(tag);
        card.searchTextEdit[row]->setText(search);
        card.newTextEdit[row]->setText(text);
    }

    static void run(ZTageditCard &card)
    {
        card.progress->startButton->click();
        QVERIFY(!card.isRunning());
    }

    static QString counters(ZTageditCard &card)
    {
        return card.progress->successEdit->text() + QLatin1Char('/') + card.progress->errorEdit->text();
    }

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }
    void init() { KMMessageBox::clearShown(); }

    void form()
    {
        ZTageditCard card;
        QVERIFY(card.targetDirRadio->isChecked() && !card.overwriteRadio->isChecked());
        QVERIFY(card.targetDirEdit->text().isEmpty());
        QVERIFY(card.onlyChangedCheck->isChecked());
        QVERIFY(card.importDef->unzipCheck == nullptr);
        for (const auto &c : card.conditions())
            QVERIFY(ZTagEditRules::isOffTag(c.tag) && c.op == 0 && c.value.isEmpty());
        QCOMPARE(card.conditions().size(), 3);
        QCOMPARE(card.conditionOpCombo[2]->count(), 10);
        QCOMPARE(card.conditionOpCombo[2]->itemText(4), QStringLiteral("größer"));
        QCOMPARE(card.changes().size(), 10);
        for (const auto &c : card.changes())
            QVERIFY(ZTagEditRules::isOffTag(c.tag) && !c.fromOtherTag && !c.append);

        // The value source of a row switches which field is editable.
        QVERIFY(card.newTextEdit[4]->isEnabled() && !card.sourceTagEdit[4]->isEnabled());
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
        quorin w;
        auto *tabs = w.findChild<QTabWidget *>();
        QVERIFY(tabs);
        QCOMPARE(tabs->tabText(3), QStringLiteral("Tag Editor"));
        QVERIFY(qobject_cast<ZTageditCard *>(tabs->widget(3)));
        QCOMPARE(tabs->tabText(tabs->count() - 1), QStringLiteral("Dateisuche"));
    }

    void startChecks_data()
    {
        QTest::addColumn<QString>("source"); // "ok": an existing folder
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("title");
        QTest::newRow("no source") << "" << false << "ok" << "Importverzeichnis";
        QTest::newRow("missing source") << "/no/such/folder" << false << "ok" << "Importverzeichnis";
        QTest::newRow("missing target") << "ok" << false << "/no/such/folder" << "Zielverzeichnis";
        QTest::newRow("overwrite refused") << "ok" << true << "/no/such/folder" << "Dateien überschreiben";
    }

    void startChecks()
    {
        QFETCH(QString, source);
        QFETCH(bool, overwrite);
        QFETCH(QString, target);
        const QString dir = QuorinTest::freshDir(QStringLiteral("checks"));
        QVERIFY(writeImage(dir + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        ZTageditCard card;
        prepare(card, source == QLatin1String("ok") ? dir : source, target == QLatin1String("ok") ? dir : target);
        card.overwriteRadio->setChecked(overwrite);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        const int mark = getLog()->count();
        KMMessageBox::setNextAnswers({QMessageBox::No});
        run(card);
        QCOMPARE(KMMessageBox::shown().size(), 1);
        QTEST(KMMessageBox::lastShown().title, "title");
        if (overwrite) {
            QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Warning);
            QCOMPARE(KMMessageBox::lastShown().defaultButton, QMessageBox::No);
        } else {
            QCOMPARE(KMMessageBox::lastShown().kind, KMMessageBox::Critical);
        }
        QCOMPARE(getLog()->count(), mark);
        QCOMPARE(DicomFactory::value(dir + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("4711"));
    }

    // The run in target-folder mode: what is changed, what is passed over,
    // what fails, with every log line.
    void targetFolder()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("target/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("target/target"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        QVERIFY(writeImage(source + QStringLiteral("/b.dcm"), QStringLiteral("DEMO1")));
        QVERIFY(DicomFactory::writeNonDicom(source + QStringLiteral("/c.txt")));
        QVERIFY(writeImage(source + QStringLiteral("/sub/a.dcm"), QStringLiteral("0815")));
        QVERIFY(DicomFactory::writeCompressed(source + QStringLiteral("/sub/d.dcm"), withId(QStringLiteral("42"))).ok);

        ZTageditCard card;
        prepare(card, source, target);
        setChange(card, 0, DCM_PatientID, QStringLiteral("!TEST;DEMO"), QStringLiteral("X"));
        const int mark = getLog()->count();
        run(card);
        QCOMPARE(counters(card), QStringLiteral("3/2"));
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
        QCOMPARE(card.progress->progressBar->value(), 5);

        const QList<LogLine> log = entriesSince(mark);
        QStringList texts;
        for (const LogLine &l : log)
            texts << QString::number(l.color) + QString::number(l.flags) + QLatin1Char(' ') + l.text;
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
                            "00 Die Datei " + dupTarget + " existiert bereits und wird nicht überschrieben.",
                            "20 processing file: " + source + "/sub/d.dcm",
                            "21 42 -> X",
                            "10 tag edit successful",
                            "20 tag edit process finished",
                        }));

        QCOMPARE(filesBelow(target), (QStringList{"a.dcm", "c.txt", "d.dcm"}));
        // The first a.dcm stays; the unreadable file arrives as it was.
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("X"));
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/a.dcm"), DCM_PatientName), QStringLiteral("Muster^Max"));
        QCOMPARE(readFile(target + QStringLiteral("/c.txt")), readFile(source + QStringLiteral("/c.txt")));
        // The compressed file stays compressed, its pixels as they were.
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/d.dcm"), DCM_TransferSyntaxUID),
                 DicomFactory::value(source + QStringLiteral("/sub/d.dcm"), DCM_TransferSyntaxUID));
        QCOMPARE(DicomFactory::pixelBytes(target + QStringLiteral("/d.dcm")),
                 DicomFactory::pixelBytes(source + QStringLiteral("/sub/d.dcm")));
        QCOMPARE(DicomFactory::value(source + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("4711"));

        // A second run into the same folder replaces nothing: the unreadable
        // file's copy fails too, without a second error.
        const int mark2 = getLog()->count();
        run(card);
        QCOMPARE(counters(card), QStringLiteral("1/4"));
        QVERIFY(logSince(mark2).contains("failed to copy the file " + source + "/c.txt to target dir"));
    }

    void emptyTargetIsTheWorkingFolder()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("work/source"));
        const QString work = QuorinTest::freshDir(QStringLiteral("work/work"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("4711")));
        QDir::setCurrent(work);
        ZTageditCard card;
        prepare(card, source, QString());
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        run(card);
        QDir::setCurrent(QuorinTest::workDir());
        QCOMPARE(counters(card), QStringLiteral("1/0"));
        QCOMPARE(DicomFactory::value(work + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("X"));
    }

    void noRowsOn_data()
    {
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
        QFETCH(bool, onlyChanged);
        QFETCH(bool, overwrite);
        QFETCH(QString, line);
        const QString source = QuorinTest::freshDir(QStringLiteral("norows/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("norows/target"));
        QVERIFY(writeImage(source + QStringLiteral("/a.dcm"), QStringLiteral("A")));
        QVERIFY(writeImage(source + QStringLiteral("/sub/b.dcm"), QStringLiteral("B")));
        const qint64 before = QFileInfo(source + QStringLiteral("/a.dcm")).lastModified().toMSecsSinceEpoch();
        ZTageditCard card;
        prepare(card, source, target);
        card.onlyChangedCheck->setChecked(onlyChanged);
        card.overwriteRadio->setChecked(overwrite);
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        run(card);
        QCOMPARE(counters(card), QStringLiteral("2/0"));
        QCOMPARE(logSince(mark).count(line), 2);
        QCOMPARE(filesBelow(target).size(), !onlyChanged && !overwrite ? 2 : 0);
        QCOMPARE(filesBelow(source), (QStringList{"a.dcm", "sub/b.dcm"}));
        QCOMPARE(DicomFactory::value(source + QStringLiteral("/a.dcm"), DCM_PatientID), QStringLiteral("A"));
        if (onlyChanged)
            QCOMPARE(QFileInfo(source + QStringLiteral("/a.dcm")).lastModified().toMSecsSinceEpoch(), before);
    }

    void conditionsChooseFiles()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("cond/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("cond/target"));
        DicomFactory::Options cr = withId(QStringLiteral("1"));
        cr.modality = QStringLiteral("CR");
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/cr.dcm"), cr).ok);
        QVERIFY(writeImage(source + QStringLiteral("/dx.dcm"), QStringLiteral("2")));
        ZTageditCard card;
        prepare(card, source, target);
        card.conditionTagEdit[1]->setTag(DCM_Modality);
        card.conditionOpCombo[1]->setCurrentIndex(ZTagEditRules::Equal);
        card.conditionValueEdit[1]->setText(QStringLiteral("CR"));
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
        QCOMPARE(lines.mid(5, 3), (QStringList{"processing file: " + source + "/dx.dcm",
                                               "conditions not fulfilled",
                                               "file not saved - no tags changed (no match)"}));
        QCOMPARE(filesBelow(target), QStringList{"cr.dcm"});
        QCOMPARE(DicomFactory::value(target + QStringLiteral("/cr.dcm"), DCM_StudyDescription),
                 QStringLiteral("ThoraxCR"));
    }

    // In place: every big element beside the pixels survives, nothing is
    // left beside the file, and the file keeps its permissions.
    void overwriteInPlace()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("inplace"));
        const QString large = source + QStringLiteral("/large.dcm");
        const QString jpeg = source + QStringLiteral("/jpeg.dcm");
        QVERIFY(writeLargeImage(large));
        QVERIFY(DicomFactory::writeCompressed(jpeg, withId(QStringLiteral("J"))).ok);
        QVERIFY(QFile::setPermissions(large, QFile::ReadOwner | QFile::WriteOwner));
        const QFile::Permissions permissions = QFile::permissions(large);
        const QByteArray pixels = DicomFactory::pixelBytes(large);
        const QByteArray overlay = elementBytes(large, DcmTagKey(0x6000, 0x3000));
        const QByteArray icon = elementBytes(large, DCM_PixelData, DCM_IconImageSequence);
        const QByteArray jpegPixels = DicomFactory::pixelBytes(jpeg);
        const QString jpegSyntax = DicomFactory::value(jpeg, DCM_TransferSyntaxUID);
        QCOMPARE(overlay.size(), 1024 * 1024 / 8);
        QCOMPARE(icon.size(), 64 * 64);

        ZTageditCard card;
        prepare(card, source, QStringLiteral("/no/such/folder"));
        card.overwriteRadio->setChecked(true);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("NEW"));
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        run(card);
        QCOMPARE(counters(card), QStringLiteral("2/0"));
        QCOMPARE(KMMessageBox::shown().size(), 1);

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

    // A save that fails, and a change DCMTK refuses, leave the source as it was.
    void overwriteFailures()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("failing"));
        const QString full = source + QStringLiteral("/full.dcm");
        const QString refused = source + QStringLiteral("/refused.dcm");
        QVERIFY(writeImage(full, QStringLiteral("4711")));
        DicomFactory::Options small = withId(QStringLiteral("4712"));
        small.rows = 32;
        QVERIFY(DicomFactory::writeMonochrome(refused, small).ok);
        const QByteArray fullBefore = readFile(full), refusedBefore = readFile(refused);

        ZTageditCard card;
        prepare(card, source, QString());
        card.overwriteRadio->setChecked(true);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("X"));
        setChange(card, 1, DCM_Rows, QStringLiteral("32"), QStringLiteral("not a number"));
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        const int mark = getLog()->count();
        {
            // The new file does not fit on the disk: the save fails.
            FileSizeLimit diskFull(rlim_t(fullBefore.size() / 2));
            run(card);
        }
        QCOMPARE(counters(card), QStringLiteral("0/2"));
        const QList<LogLine> log = entriesSince(mark);
        QStringList failures;
        for (const LogLine &l : log)
            if (l.color == LogColorFailure)
                failures << l.text.section(QLatin1Char('\n'), 0, 0);
        QCOMPARE(failures.size(), 2);
        QCOMPARE(failures.at(0), "Die Datei " + full + " konnte nicht gespeichert werden.");
        QCOMPARE(failures.at(1), QStringLiteral("failed to change tag (0028,0010): Corrupted data"));
        QVERIFY(!logSince(mark).contains(QStringLiteral("tag edit successful")));
        QCOMPARE(readFile(full), fullBefore);
        QCOMPARE(readFile(refused), refusedBefore);
        QCOMPARE(filesBelow(source).size(), 2);
    }

    // A new name the file's ISO 2022 set cannot hold converts the file to
    // UTF-8, on the workers that prepare files ahead; a file that cannot be
    // converted is a failure and reaches no target.
    void newNameInIso2022()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("iso2022/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("iso2022/target"));
        const QString ir87 = QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 87");
        const QString operatorName = QStringLiteral("Sato^Hanako=佐藤^花子");
        for (int i = 0; i < 4; ++i) {
            DicomFactory::Options o = withId(QStringLiteral("J%1").arg(i));
            o.characterSet = i % 2 ? ir87 : QStringLiteral("ISO 2022 IR 6\\ISO 2022 IR 149");
            o.patientName = i % 2 ? QStringLiteral("Yamada^Tarou=山田^太郎") : QStringLiteral("Hong^Gildong=洪^吉當");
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
        QCOMPARE(counters(card), QStringLiteral("4/1"));
        QVERIFY(logSince(mark).contains(QStringLiteral("failed to change tag (0010,0010): the character set %1 of "
                                                       "the file cannot hold the new text")
                                            .arg(ir87)));
        QCOMPARE(filesBelow(target), (QStringList{"0.dcm", "1.dcm", "2.dcm", "3.dcm"}));
        for (const QString &f : filesBelow(target)) {
            std::unique_ptr<DcmDataset> ds(DicomFactory::read(target + QLatin1Char('/') + f));
            QVERIFY(ds);
            QCOMPARE(DicomFactory::value(target + QLatin1Char('/') + f, DCM_SpecificCharacterSet),
                     QStringLiteral("ISO_IR 192"));
            QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), DCM_PatientName), name);
            QCOMPARE(stringFromTag(ds.get(), codecFromDataset(ds.get()), DCM_OperatorsName), operatorName);
        }
    }

    // A file that shrinks to less than 90 %: over the source it is not
    // kept; into a target folder it is, with the warning.
    void sizeWarning_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("overwrite") << true;
        QTest::newRow("target folder") << false;
    }

    void sizeWarning()
    {
        QFETCH(bool, overwrite);
        const QString source = QuorinTest::freshDir(QStringLiteral("shrink/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("shrink/target"));
        const QString file = source + QStringLiteral("/a.dcm");
        QVERIFY(writeLongComment(file, QStringLiteral("4711")));
        QVERIFY(writeLongComment(source + QStringLiteral("/b.dcm"), QStringLiteral("4712")));
        const QByteArray before = readFile(file);

        ZTageditCard card;
        prepare(card, source, target);
        card.overwriteRadio->setChecked(overwrite);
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
        const QString written = overwrite ? file : QDir::toNativeSeparators(target + QStringLiteral("/a.dcm"));
        QCOMPARE(boxes.first().text, "Die Größe der Zieldatei unterschreitet 90% der Quelldatei.\n\nQuelle: " + file
                                         + "\n\nZiel: " + written);
        const QStringList lines = logSince(mark);
        if (overwrite) {
            QCOMPARE(counters(card), QStringLiteral("0/2"));
            QCOMPARE(lines.count("file not saved - the new file is smaller than 90% of the source file, the source "
                                 "file is kept"),
                     2);
            QCOMPARE(readFile(file), before);
            QCOMPARE(filesBelow(source), (QStringList{"a.dcm", "b.dcm"}));
        } else {
            QCOMPARE(counters(card), QStringLiteral("2/0"));
            QCOMPARE(lines.count("the saved file is smaller than 90% of the source file"), 2);
            QCOMPARE(lines.count("tag edit successful"), 2);
            QCOMPARE(DicomFactory::value(written, DCM_PatientComments), QStringLiteral("short"));
        }
    }

    void stopAfterFirstFile()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("stop/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("stop/target"));
        for (const char *name : {"a.dcm", "b.dcm", "c.dcm"})
            QVERIFY(writeImage(source + QLatin1Char('/') + QLatin1String(name), QStringLiteral("1")));
        ZTageditCard card;
        prepare(card, source, target);
        setChange(card, 0, DCM_PatientID, QString(), QStringLiteral("2"));
        const int mark = getLog()->count();
        queueClick(card.progress->startButton);
        run(card);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang abgebrochen"));
        QCOMPARE(logSince(mark).last(), QStringLiteral("tag edit process canceled by user"));
        QCOMPARE(filesBelow(target), QStringList{"a.dcm"});
        QVERIFY(card.sourceBox->isEnabled() && card.changesBox->isEnabled());
    }

    void emptyFolder()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("empty/source"));
        ZTageditCard card;
        prepare(card, source, source);
        run(card);
        QCOMPARE(card.progress->progressBar->maximum(), 1);
        QCOMPARE(card.progress->progressBar->value(), 1);
        QCOMPARE(card.progress->currentStepEdit->text(), QStringLiteral("Vorgang beendet"));
    }
};

QUORIN_TEST_MAIN(TestTageditCard)
#include "tst_tageditcard.moc"
