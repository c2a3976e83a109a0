#include "QuorinTest.h"
#include "../archive/CardTestSupport.h"
#include "DIXRayFactory.h"
#include "DicomFactory.h"
#include "ImageFactory.h"

#include "ZArcforgeCard.h"
#include "ZConversionRecords.h"
#include "ZDIXRayCard.h"
#include "ZImageImportDefWidget.h"
#include "ZMedidokCard.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>

// A run that ends between writing a target and moving (or deleting) its
// source leaves both behind. The rerun must end with one object per image:
// the target found there is taken for the image, the source is moved or
// deleted, and a different source of the same name is still kept apart.

using namespace CardTest;
using ImageFactory::Page;

namespace {

struct Rig {
    QString source, target, done, exports;
};

Rig makeRig(const QString &name)
{
    Rig r{QuorinTest::freshDir(name + QStringLiteral("/source")), QuorinTest::freshDir(name + QStringLiteral("/target")),
          QuorinTest::freshDir(name + QStringLiteral("/done")), QuorinTest::freshDir(name + QStringLiteral("/exports"))};
    // Arcforge's table definitions belong to the working folder.
    writeFile(QStringLiteral("SLW_ID_TABLE.TXT"), "CREATE TABLE SLW_ID (ID TEXT,\nNAME TEXT)");
    writeFile(QStringLiteral("SLW_OD_TABLE.TXT"),
              "CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\nAPPL TEXT)");
    writeFile(QStringLiteral("SLW_PD_TABLE.TXT"),
              "CREATE TABLE SLW_PD (XUID TEXT,\nLNAME TEXT,\nFNAME TEXT,\nTITLE TEXT,\nNAME_ADD TEXT,\nBDATE TEXT,\n"
              "STREET TEXT,\nZIP TEXT,\nCITY TEXT,\nPHONE1 TEXT,\nSEX TEXT)");
    writeFile(r.exports + QStringLiteral("/id.txt"), "1\tArcforge\n");
    writeFile(r.exports + QStringLiteral("/pd.txt"), "P1\tMuster\tMax\t\t\t1970-01-02\t\t\t\t\tm\n"
                                                     "P2\tMuster\tErika\t\t\t1971-02-03\t\t\t\t\tw\n");
    writeFile(r.exports + QStringLiteral("/od.txt"), "scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\n");
    writeFile(r.exports + QStringLiteral("/mind.txt"), DIXRayFactory::mindFile({}));
    return r;
}

// What the export gives for the card's one source: the image (picture 0),
// another image of the same name (picture 1), for the first patient or the
// second one.
void writeSource(const QString &card, const Rig &r, int picture, int patient)
{
    const QList<Page> pages{{ImageFactory::Grey8, 40 + 8 * picture, 30}, {ImageFactory::Grey16, 32, 24 + 4 * picture}};
    if (card == QLatin1String("mediDOK")) {
        writeFile(r.source + QStringLiteral("/4711/4711.txt"),
                  patient == 0 ? "Kopf\n4711\tMuster\tMax\t12.03.1950\n" : "Kopf\n4712\tMuster\tErika\t03.02.1971\n");
        QVERIFY(ImageFactory::write(r.source + QStringLiteral("/4711/scan.tif"), pages));
    } else if (card == QLatin1String("Arcforge")) {
        writeFile(r.exports + QStringLiteral("/od.txt"), patient == 0 ? "scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\n"
                                                                      : "scan.tif\tP2\tS1\t2019-04-03\t10:11:12\tThorax\n");
        QVERIFY(ImageFactory::write(r.source + QStringLiteral("/scan.tif"), pages));
    } else if (card == QLatin1String("DIX-Ray raw")) {
        DIXRayFactory::Keys info = DIXRayFactory::validInfo();
        if (patient)
            info = DIXRayFactory::withKey(info, QStringLiteral("PKZL"), QStringLiteral("0815"));
        writeFile(r.source + QStringLiteral("/IMG0001.RAW"),
                  DIXRayFactory::rawImage(6, 4, DIXRayFactory::infoText(info), picture));
    } else if (card == QLatin1String("Arcforge archive")) {
        const QString pack = QuorinTest::freshDir(QStringLiteral("rerun/pack"));
        writeFile(pack + QStringLiteral("/image.dcm"), DIXRayFactory::dicomBytes(picture == 0 ? "F" : "G"));
        QFile::remove(r.source + QStringLiteral("/export.zip"));
        QProcess zip;
        zip.setWorkingDirectory(pack);
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), r.source + QStringLiteral("/export.zip"),
                                          QStringLiteral("image.dcm")});
        QVERIFY(zip.waitForFinished(60000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0);
    } else {
        const QByteArray id = picture == 0 ? "F" : "G";
        writeFile(r.source + QStringLiteral("/CONT.MGD"),
                  DIXRayFactory::container({DIXRayFactory::dicomBytes(id + "0"), DIXRayFactory::dicomBytes(id + "1")}));
    }
}

QString sourceName(const QString &card)
{
    if (card == QLatin1String("mediDOK"))
        return QStringLiteral("4711/scan.tif");
    if (card == QLatin1String("Arcforge"))
        return QStringLiteral("scan.tif");
    if (card == QLatin1String("Arcforge archive"))
        return QStringLiteral("export.zip");
    return card == QLatin1String("DIX-Ray raw") ? QStringLiteral("IMG0001.RAW") : QStringLiteral("CONT.MGD");
}

struct Outcome {
    QString success;
    QStringList rows; // first lines of the error rows
};

// One run of the card over the rig; "keep" leaves the source where it is,
// "move" moves it into the done folder, "delete" deletes it (DIX-Ray).
Outcome runCard(const QString &cardName, const Rig &r, const QString &after)
{
    // The target folder's not-empty question, then the deleting one.
    KMMessageBox::setNextAnswers({QMessageBox::Yes, QMessageBox::Yes});
    std::unique_ptr<ZConversionCard> card;
    if (cardName == QLatin1String("mediDOK")) {
        card = std::make_unique<ZMedidokCard>();
    } else if (cardName.startsWith(QLatin1String("Arcforge"))) {
        auto *a = new ZArcforgeCard;
        card.reset(a);
        a->importDef->unzipCheck->setChecked(cardName == QLatin1String("Arcforge archive"));
        a->idFileEdit->setText(r.exports + QStringLiteral("/id.txt"));
        a->odFileEdit->setText(r.exports + QStringLiteral("/od.txt"));
        a->pdFileEdit->setText(r.exports + QStringLiteral("/pd.txt"));
    } else {
        auto *d = new ZDIXRayCard;
        card.reset(d);
        d->mindFileEdit->setText(r.exports + QStringLiteral("/mind.txt"));
        d->deleteSourceCheck->setChecked(after == QLatin1String("delete"));
    }
    card->importDef->sourceDirEdit->setText(r.source);
    card->exportDirEdit->setText(r.target);
    card->doneDirEdit->setText(r.done);
    card->moveSourceCheck->setChecked(after == QLatin1String("move"));
    card->startstop();
    Outcome o;
    o.success = card->progress->successEdit->text();
    for (int row = 0; row < card->errorTable->rowCount(); ++row)
        o.rows << card->errorTable->item(row, 1)->text().section(QLatin1Char('\n'), 0, 0);
    return o;
}

QMap<QString, QByteArray> contentsBelow(const QString &dir)
{
    QMap<QString, QByteArray> out;
    for (const QString &name : filesBelow(dir))
        out.insert(name, readFile(dir + QLatin1Char('/') + name));
    return out;
}


// The records the store holds for a target folder.
int recordsOf(const QString &target)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("records-check"));
        db.setDatabaseName(ZConversionRecords::storeFile());
        QSqlQuery q(db);
        if (db.open() && q.prepare(QStringLiteral("SELECT COUNT(*) FROM written WHERE folder = ?"))) {
            q.addBindValue(QFileInfo(target).canonicalFilePath());
            if (q.exec() && q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("records-check"));
    return n;
}

// Bytes this process read so far, sparse holes included.
qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// A DICOM file of another patient whose pixel element declares almost 4 GB,
// sparse on disk: reading it whole would take the window for half a minute.
bool writeHugeDicom(const QString &path)
{
    DicomFactory::Options o;
    o.patientId = QStringLiteral("HUGE");
    o.patientName = QStringLiteral("Riese^Rolf");
    o.withPixelData = false;
    if (!DicomFactory::writeMonochrome(path, o).ok)
        return false;
    const quint32 length = 0xFFFFFFF0u;
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return false;
    const char header[] = {'\xE0', '\x7F', '\x10', '\x00', 'O', 'W', '\0', '\0',
                           char(length & 0xFF), char((length >> 8) & 0xFF), char((length >> 16) & 0xFF),
                           char(length >> 24)};
    return f.write(header, sizeof header) == qint64(sizeof header) && f.resize(f.size() + length);
}

} // namespace

class TestConversionRerun : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    void init()
    {
        KMMessageBox::clearShown();
        QSettings(QSettings::NativeFormat, QSettings::UserScope, softwareManufacturer(), softwareName()).clear();
    }

    void rerunAfterKill_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("after");      // what the rerun does with a finished source
        QTest::addColumn<QString>("killedHere"); // "all written", "first only": targets the killed run left
        QTest::addColumn<int>("picture");        // of the rerun's source: 0 the killed run's image
        QTest::addColumn<int>("patient");        // of the rerun's source: 0 the killed run's patient
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QString>("success");
        QTest::addColumn<QString>("row"); // first lines of the error rows, joined by "|"

        const QStringList pages{"scan-1.dcm", "scan-2.dcm"};
        const QStringList twice{"scan-1 (2).dcm", "scan-1.dcm", "scan-2 (2).dcm", "scan-2.dcm"};
        const QStringList frames{"CONT.MGD.0.dcm", "CONT.MGD.1.dcm"};
        const QStringList raw{"IMG0001.RAW.dcm"};
        const QString exists = QStringLiteral("Zieldatei schon vorhanden.");

        QTest::newRow("mediDOK") << "mediDOK" << "move" << "all written" << 0 << 0 << pages << "1" << "";
        QTest::newRow("mediDOK, first page only") << "mediDOK" << "move" << "first only" << 0 << 0 << pages << "1" << "";
        QTest::newRow("mediDOK, other image") << "mediDOK" << "move" << "all written" << 1 << 0 << twice << "1" << "";
        // A blank form scanned for two patients is two images.
        QTest::newRow("mediDOK, same picture, other patient")
            << "mediDOK" << "move" << "all written" << 0 << 1 << twice << "1" << "";
        QTest::newRow("Arcforge") << "Arcforge" << "move" << "all written" << 0 << 0 << pages << "1 (DICOM: 0)" << "";
        QTest::newRow("Arcforge, first page only")
            << "Arcforge" << "move" << "first only" << 0 << 0 << pages << "1 (DICOM: 0)" << "";
        QTest::newRow("Arcforge, other image")
            << "Arcforge" << "move" << "all written" << 1 << 0 << twice << "1 (DICOM: 0)" << "";
        // A DICOM file in an archive is copied as it is.
        QTest::newRow("Arcforge, DICOM file in an archive")
            << "Arcforge archive" << "move" << "all written" << 0 << 0 << QStringList{"image.dcm"} << "1 (DICOM: 1)" << "";
        QTest::newRow("Arcforge, other DICOM file in an archive")
            << "Arcforge archive" << "move" << "all written" << 1 << 0 << QStringList{"image (2).dcm", "image.dcm"}
            << "1 (DICOM: 1)" << "";
        QTest::newRow("DIX-Ray raw, moving") << "DIX-Ray raw" << "move" << "all written" << 0 << 0 << raw << "1 / 0" << "";
        QTest::newRow("DIX-Ray raw, deleting")
            << "DIX-Ray raw" << "delete" << "all written" << 0 << 0 << raw << "1 / 0" << "";
        QTest::newRow("DIX-Ray raw, other image")
            << "DIX-Ray raw" << "delete" << "all written" << 1 << 0 << raw << "0 / 0" << exists;
        QTest::newRow("DIX-Ray raw, same picture, other patient")
            << "DIX-Ray raw" << "move" << "all written" << 0 << 1 << raw << "0 / 0" << exists;
        QTest::newRow("DIX-Ray container, moving")
            << "DIX-Ray container" << "move" << "all written" << 0 << 0 << frames << "1 / 0" << "";
        QTest::newRow("DIX-Ray container, deleting, first frame only")
            << "DIX-Ray container" << "delete" << "first only" << 0 << 0 << frames << "1 / 0" << "";
        QTest::newRow("DIX-Ray container, other frames")
            << "DIX-Ray container" << "move" << "all written" << 1 << 0 << frames << "0 / 0" << exists + "|" + exists;
    }

    void rerunAfterKill()
    {
        QFETCH(QString, card);
        QFETCH(QString, after);
        QFETCH(QString, killedHere);
        QFETCH(int, picture);
        QFETCH(int, patient);
        QFETCH(QStringList, targets);
        QFETCH(QString, success);
        QFETCH(QString, row);

        const Rig r = makeRig(QStringLiteral("rerun"));
        const QString source = r.source + QLatin1Char('/') + sourceName(card);
        // The killed run: its targets are written, its source is still there.
        writeSource(card, r, 0, 0);
        QCOMPARE(runCard(card, r, QStringLiteral("keep")).rows, QStringList());
        if (killedHere == QLatin1String("first only")) {
            const QStringList written = filesBelow(r.target);
            QVERIFY(written.size() == 2);
            QVERIFY(QFile::remove(r.target + QLatin1Char('/') + written.last()));
        }
        const QMap<QString, QByteArray> left = contentsBelow(r.target);

        // The killed run's source stays as it was; a control row puts
        // another one of the same name in its place.
        if (picture != 0 || patient != 0)
            writeSource(card, r, picture, patient);
        const int logStart = getLog()->count();
        const Outcome rerun = runCard(card, r, after);

        QCOMPARE(rerun.rows, row.isEmpty() ? QStringList() : row.split(QLatin1Char('|')));
        QCOMPARE(rerun.success, success);
        QCOMPARE(filesBelow(r.target), targets);
        // What the killed run wrote stays as it was: no image gets a second
        // object with new UIDs, and nothing is replaced.
        for (auto it = left.constBegin(); it != left.constEnd(); ++it)
            QVERIFY2(readFile(r.target + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
        const bool finished = row.isEmpty();
        QCOMPARE(QFileInfo::exists(source), !finished);
        const QStringList done = finished && after == QLatin1String("move") ? QStringList{QFileInfo(source).fileName()}
                                                                            : QStringList();
        QCOMPARE(filesBelow(r.done), done);
        const QStringList kept = logSince(logStart).filter(QStringLiteral("target file already holds this image"));
        QCOMPARE(kept.size(), picture == 0 && patient == 0 ? left.size() : 0);

        // The files a card writes itself stay valid; DICOM files it finds are copied as found.
        if (card != QLatin1String("DIX-Ray container") && card != QLatin1String("Arcforge archive")) {
            for (const QString &name : targets) {
                const QStringList errors = DicomFactory::iodErrors(r.target + QLatin1Char('/') + name);
                QVERIFY2(errors.isEmpty(), qPrintable(name + QStringLiteral(": ") + errors.join(QLatin1Char('\n'))));
            }
        }
    }

    // What an earlier run or an earlier source of this run wrote is another
    // source's file, however much it looks like this source's image: only
    // the file recorded for this very image counts as done, and only while
    // it holds what the conversion writes now.
    void otherSourcesFiles_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("success");
        QTest::addColumn<QStringList>("rows");    // first lines of the rerun's error rows
        QTest::addColumn<QStringList>("targets"); // after the rerun
        QTest::addColumn<QStringList>("moved");   // sources in the rerun's done folder
        QTest::addColumn<int>("kept");             // files taken as done

        const QString exists = QStringLiteral("Zieldatei schon vorhanden.");
        // cd2's blank form equals cd1's, but its study is of the next day.
        QTest::newRow("Arcforge, same picture on two CDs, other date")
            << "two CDs" << "1 (DICOM: 0)" << QStringList() << QStringList{"scan-1 (2).dcm", "scan-1.dcm"}
            << QStringList{"scan.tif"} << 0;
        // cd3's file is a byte copy of cd1's: the target cd1 wrote is not cd3's.
        QTest::newRow("DIX-Ray raw, same file on two CDs")
            << "raw twice" << "1 / 0" << QStringList{exists} << QStringList{"IMG0002.RAW.dcm"}
            << QStringList{"IMG0002.RAW"} << 0;
        // The first two names' files went on by hand: 4713's own file is
        // the third name of the chain.
        QTest::newRow("mediDOK, names with gaps before the own file")
            << "gaps" << "1" << QStringList() << QStringList{"scan-1 (3).dcm"} << QStringList{"scan.tif"} << 1;
        QTest::newRow("mediDOK, huge file of another patient at the name")
            << "huge at the name" << "1" << QStringList() << QStringList{"scan-1 (2).dcm", "scan-1.dcm"}
            << QStringList{"scan.tif"} << 0;
        QTest::newRow("mediDOK, huge file of another patient in place of the own file")
            << "huge in place" << "1" << QStringList() << QStringList{"scan-1 (2).dcm", "scan-1.dcm"}
            << QStringList{"scan.tif"} << 0;
        // Over 1 MiB of pixels, the same but for the last one.
        QTest::newRow("mediDOK, pixels differ after the first MiB")
            << "late difference" << "1" << QStringList() << QStringList{"scan-1 (2).dcm", "scan-1.dcm"}
            << QStringList{"scan.tif"} << 0;
    }

    void otherSourcesFiles()
    {
        QFETCH(QString, scene);
        QFETCH(QString, success);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, targets);
        QFETCH(QStringList, moved);
        QFETCH(int, kept);

        const Rig r = makeRig(QStringLiteral("others"));
        QString card = QStringLiteral("mediDOK");
        const auto patientFolder = [&](const QString &folder, const QByteArray &patient, const Page &page) {
            writeFile(r.source + QStringLiteral("/%1/%1.txt").arg(folder), "Kopf\n" + patient + "\tMuster\tMax\t\n");
            QVERIFY(ImageFactory::write(r.source + QStringLiteral("/%1/scan.tif").arg(folder), page));
        };
        const Page small{ImageFactory::Grey8, 40, 30};
        // 16 bits of 1024 x 600 pixels: 1.2 MB.
        const Page large{ImageFactory::Grey16, 1024, 600};
        if (scene == QLatin1String("two CDs")) {
            card = QStringLiteral("Arcforge");
            writeFile(QStringLiteral("SLW_OD_TABLE.TXT"),
                      "CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\n"
                      "APPL TEXT,\nPATH TEXT)");
            writeFile(r.exports + QStringLiteral("/od.txt"),
                      "scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tFormular\tCD1\\scan.tif\n"
                      "scan.tif\tP1\tS1\t2019-04-04\t10:11:12\tFormular\tCD2\\scan.tif\n");
            // The killed run moved cd1 into its done folder and ended before cd2.
            QVERIFY(ImageFactory::write(r.source + QStringLiteral("/cd1/scan.tif"), small));
            const Rig first{r.source, r.target, QuorinTest::freshDir(QStringLiteral("others/done1")), r.exports};
            QCOMPARE(runCard(card, first, QStringLiteral("move")).rows, QStringList());
            QVERIFY(ImageFactory::write(r.source + QStringLiteral("/cd2/scan.tif"), small));
        } else if (scene == QLatin1String("raw twice")) {
            card = QStringLiteral("DIX-Ray raw");
            const QByteArray raw = DIXRayFactory::rawImage(6, 4, DIXRayFactory::infoText(DIXRayFactory::validInfo()));
            writeFile(r.source + QStringLiteral("/cd1/IMG0002.RAW"), raw);
            writeFile(r.source + QStringLiteral("/cd3/IMG0002.RAW"), raw);
        } else if (scene == QLatin1String("gaps")) {
            patientFolder(QStringLiteral("4711"), "4711", small);
            patientFolder(QStringLiteral("4712"), "4712", Page{ImageFactory::Grey8, 44, 30});
            patientFolder(QStringLiteral("4713"), "4713", Page{ImageFactory::Grey8, 48, 30});
            QCOMPARE(runCard(card, r, QStringLiteral("keep")).rows, QStringList());
            QCOMPARE(filesBelow(r.target), (QStringList{"scan-1 (2).dcm", "scan-1 (3).dcm", "scan-1.dcm"}));
            for (const char *folder : {"4711", "4712"})
                QVERIFY(QDir(r.source + QLatin1Char('/') + QLatin1String(folder)).removeRecursively());
            QVERIFY(QFile::remove(r.target + QStringLiteral("/scan-1.dcm")));
            QVERIFY(QFile::remove(r.target + QStringLiteral("/scan-1 (2).dcm")));
        } else if (scene == QLatin1String("huge at the name")) {
            patientFolder(QStringLiteral("4711"), "4711", small);
            QVERIFY(writeHugeDicom(r.target + QStringLiteral("/scan-1.dcm")));
        } else if (scene == QLatin1String("huge in place")) {
            patientFolder(QStringLiteral("4711"), "4711", small);
            QCOMPARE(runCard(card, r, QStringLiteral("keep")).rows, QStringList());
            QVERIFY(QFile::remove(r.target + QStringLiteral("/scan-1.dcm")));
            QVERIFY(writeHugeDicom(r.target + QStringLiteral("/scan-1.dcm")));
        } else {
            patientFolder(QStringLiteral("4711"), "4711", large);
            QCOMPARE(runCard(card, r, QStringLiteral("keep")).rows, QStringList());
            Page other = large;
            other.flatEnd = true;
            patientFolder(QStringLiteral("4711"), "4711", other);
        }
        // The huge file is told by its size and time: reading it here would
        // hide what the card reads.
        const bool huge = scene.startsWith(QLatin1String("huge"));
        const QFileInfo hugeFile(r.target + QStringLiteral("/scan-1.dcm"));
        const QMap<QString, QByteArray> left = huge ? QMap<QString, QByteArray>() : contentsBelow(r.target);
        const QStringList sources = filesBelow(r.source);

        const int logStart = getLog()->count();
        const qint64 readBefore = bytesRead();
        const Outcome rerun = runCard(card, r, QStringLiteral("move"));
        // A file of another patient is told by its header; its pixels are
        // never read.
        if (huge) {
            QVERIFY2(bytesRead() - readBefore < 64 << 20, qPrintable(QString::number(bytesRead() - readBefore)));
            const QFileInfo now(hugeFile.filePath());
            QCOMPARE(now.size(), hugeFile.size());
            QCOMPARE(now.lastModified(), hugeFile.lastModified());
        }

        QCOMPARE(rerun.rows, rows);
        QCOMPARE(rerun.success, success);
        QCOMPARE(filesBelow(r.target), targets);
        QCOMPARE(filesBelow(r.done), moved);
        QCOMPARE(filesBelow(r.source).size(), sources.size() - moved.size());
        QCOMPARE(logSince(logStart).filter(QStringLiteral("target file already holds this image")).size(), kept);
        for (auto it = left.constBegin(); it != left.constEnd(); ++it)
            QVERIFY2(readFile(r.target + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
        if (scene == QLatin1String("two CDs"))
            QCOMPARE(DicomFactory::value(r.target + QStringLiteral("/scan-1 (2).dcm"), DCM_StudyDate),
                     QStringLiteral("20190404"));
        for (const QString &name : targets) {
            if (huge && name == hugeFile.fileName())
                continue;
            const QStringList errors = DicomFactory::iodErrors(r.target + QLatin1Char('/') + name);
            QVERIFY2(errors.isEmpty(), qPrintable(name + QStringLiteral(": ") + errors.join(QLatin1Char('\n'))));
        }
    }

    // A record is only needed while its source and its target both exist:
    // the store holds one per written image and gives it up once the source
    // is moved or gone, so it never grows beyond what the folder holds.
    void recordsFollowTheFiles()
    {
        const Rig r = makeRig(QStringLiteral("records"));
        const QString mediDOK = QStringLiteral("mediDOK");
        writeSource(mediDOK, r, 0, 0); // two pages
        QCOMPARE(runCard(mediDOK, r, QStringLiteral("keep")).success, QStringLiteral("1"));
        QCOMPARE(recordsOf(r.target), 2);
        QCOMPARE(runCard(mediDOK, r, QStringLiteral("keep")).success, QStringLiteral("1"));
        QCOMPARE(recordsOf(r.target), 2);
        // A target taken away by hand is written again, in its record's place.
        QVERIFY(QFile::remove(r.target + QStringLiteral("/scan-2.dcm")));
        QCOMPARE(runCard(mediDOK, r, QStringLiteral("keep")).success, QStringLiteral("1"));
        QCOMPARE(filesBelow(r.target), (QStringList{"scan-1.dcm", "scan-2.dcm"}));
        QCOMPARE(recordsOf(r.target), 2);
        QCOMPARE(runCard(mediDOK, r, QStringLiteral("move")).success, QStringLiteral("1"));
        QCOMPARE(recordsOf(r.target), 0);

        // A source that went by hand leaves records that the next run drops.
        writeSource(mediDOK, r, 1, 0);
        QCOMPARE(runCard(mediDOK, r, QStringLiteral("keep")).success, QStringLiteral("1"));
        QCOMPARE(recordsOf(r.target), 2);
        QVERIFY(QDir(r.source + QStringLiteral("/4711")).removeRecursively());
        runCard(mediDOK, r, QStringLiteral("keep"));
        QCOMPARE(recordsOf(r.target), 0);
    }

    // Without its records a run could not tell its own files later: it
    // writes nothing and says why.
    void recordsCannotBeWritten()
    {
        const Rig r = makeRig(QStringLiteral("norecords"));
        writeSource(QStringLiteral("mediDOK"), r, 0, 0);
        const QString store = ZConversionRecords::storeFile();
        const QString aside = store + QStringLiteral(".aside");
        QVERIFY(!QFileInfo::exists(store) || QFile::rename(store, aside));
        QVERIFY(QDir().mkpath(store)); // a folder where the store should be
        runCard(QStringLiteral("mediDOK"), r, QStringLiteral("move"));
        QVERIFY(QDir(store).removeRecursively());
        QVERIFY(!QFileInfo::exists(aside) || QFile::rename(aside, store));

        QVERIFY(KMMessageBox::lastShown().text.contains(QDir::toNativeSeparators(store)));
        QCOMPARE(filesBelow(r.target), QStringList());
        QCOMPARE(filesBelow(r.source).size(), 2);
    }

    // Same names in every patient folder, a rerun over the export with
    // moving off: each image finds its own earlier file, however far down
    // the numbered names it lies and in whichever order the sources come,
    // and a file is only ever the image of the source that wrote it.
    void sameNamesInEveryFolder()
    {
        const Rig r = makeRig(QStringLiteral("folders"));
        // Bild.png of the folder, for the patient, picture 0 or 1.
        const auto image = [&](const QString &folder, const QByteArray &patient, int picture) {
            writeFile(r.source + QStringLiteral("/%1/%1.txt").arg(folder), "Kopf\n" + patient + "\tMuster\tMax\t\n");
            QVERIFY(ImageFactory::write(r.source + QStringLiteral("/%1/Bild.png").arg(folder),
                                        Page{ImageFactory::Grey8, 20 + 4 * picture, 10}, "PNG"));
        };
        // Two pictures, each for two patients.
        image(QStringLiteral("4711"), "4711", 0);
        image(QStringLiteral("4712"), "4712", 1);
        image(QStringLiteral("4713"), "4713", 0);
        image(QStringLiteral("4714"), "4714", 1);
        QCOMPARE(runCard(QStringLiteral("mediDOK"), r, QStringLiteral("keep")).success, QStringLiteral("4"));
        const QMap<QString, QByteArray> first = contentsBelow(r.target);
        QCOMPARE(first.keys(), (QStringList{"Bild-1 (2).dcm", "Bild-1 (3).dcm", "Bild-1 (4).dcm", "Bild-1.dcm"}));

        // 4711 was finished and moved; a folder that sorts first holds
        // 4713's image once more, and a new patient has the same picture.
        QVERIFY(QDir(r.source + QStringLiteral("/4711")).removeRecursively());
        image(QStringLiteral("4700"), "4713", 0);
        image(QStringLiteral("4799"), "4799", 0);
        const int logStart = getLog()->count();
        const Outcome again = runCard(QStringLiteral("mediDOK"), r, QStringLiteral("keep"));
        QCOMPARE(again.rows, QStringList());
        QCOMPARE(again.success, QStringLiteral("5"));
        const QMap<QString, QByteArray> now = contentsBelow(r.target);
        for (auto it = first.constBegin(); it != first.constEnd(); ++it)
            QVERIFY2(now.value(it.key()) == it.value(), qPrintable(it.key()));
        // 4700 holds 4713's image once more, but did not write 4713's file:
        // it is written anew, and 4713 keeps its own.
        QStringList kept;
        for (const QString &line : logSince(logStart).filter(QStringLiteral("target file already holds this image")))
            kept << QFileInfo(line.section(QLatin1Char('('), 1).chopped(1)).fileName();
        QCOMPARE(kept, (QStringList{"Bild-1 (2).dcm", "Bild-1 (3).dcm", "Bild-1 (4).dcm"}));
        QCOMPARE(now.size(), 6);
        QCOMPARE(DicomFactory::value(r.target + QStringLiteral("/Bild-1 (5).dcm"), DCM_PatientID), QStringLiteral("4713"));
        QCOMPARE(DicomFactory::value(r.target + QStringLiteral("/Bild-1 (6).dcm"), DCM_PatientID), QStringLiteral("4799"));
    }
};

QUORIN_TEST_MAIN(TestConversionRerun)
#include "tst_conversionrerun.moc"
