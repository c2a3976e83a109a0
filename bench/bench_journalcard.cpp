// The X-ray journal of N generated 256 x 256 16-bit images (20 images per
// patient, 10 per study), from a private Orthanc archive and from the same
// files, against DCMTK's tools doing the same fetching and reading:
//   archive: the card walks the archive by C-FIND and retrieves every image
//            by C-MOVE to its own receiver; movescu retrieves every image by
//            one C-MOVE each (one association, the UIDs given) into a
//            storescp that stores nothing (--ignore). (movescu's own receiver,
//            +P, waits about half a second per retrieval and is no fair mark.)
//   files:   the card reads every file's attributes; dcmdump reads the same
//            files without pixel data (-M) and prints the journal's attributes.
// The archive and both reference tools run with Nagle off, as the program
// switches it off itself. Alternating rounds (3 by default); the median
// ratio counts.
//   bench_journalcard [N [ROUNDS]]   (default 200; the reference figure uses 2000)

#include "BenchSupport.h"

#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMEditAndSelect.h"
#include "KMMessageBox.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZJournalCard.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTcpServer>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>


namespace {
QString uid(const char *root)
{
    char buf[100];
    return QString::fromLatin1(dcmGenerateUniqueIdentifier(buf, root));
}

struct Image {
    QString study, series, sop;
};

// The images, and for each a C-MOVE query file for the reference.
QVector<Image> writeImages(const QString &dir, const QString &queries, int n)
{
    std::printf("writing %d images of 256 x 256 ...\n", n);
    std::fflush(stdout);
    QDir().mkpath(queries);
    QVector<Image> images;
    QString study, series;
    for (int i = 0; i < n; ++i) {
        if (i % 10 == 0) {
            study = uid(SITE_STUDY_UID_ROOT);
            series = uid(SITE_SERIES_UID_ROOT);
        }
        DicomFactory::Options o;
        o.rows = o.columns = 256;
        o.patientId = QStringLiteral("JOURNAL-%1").arg(i / 20);
        o.patientName = QStringLiteral("Bench^Patient %1").arg(i / 20);
        o.studyUid = study;
        o.seriesUid = series;
        o.instanceNumber = QString::number(i % 10 + 1);
        o.contentDateTime = QDateTime(QDate(2021, 1, 1).addDays(i % 365), QTime(9, 0));
        o.extra = {{DCM_KVP, QStringLiteral("70")}, {DCM_Exposure, QStringLiteral("5")},
                   {DCM_PregnancyStatus, QStringLiteral("1")}, {DCM_OperatorsName, QStringLiteral("Bench^Op")}};
        const QString path = dir + QStringLiteral("/%1/IM%2.dcm").arg(i / 100, 3, 10, QLatin1Char('0')).arg(i);
        QDir().mkpath(QFileInfo(path).absolutePath());
        const DicomFactory::Written w = DicomFactory::writeMonochrome(path, o);
        if (!w.ok)
            return {};
        images.append({w.studyUid, w.seriesUid, w.sopInstanceUid});
        DcmFileFormat q;
        DcmDataset *ds = q.getDataset();
        ds->putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
        ds->putAndInsertString(DCM_StudyInstanceUID, w.studyUid.toLatin1().constData());
        ds->putAndInsertString(DCM_SeriesInstanceUID, w.seriesUid.toLatin1().constData());
        ds->putAndInsertString(DCM_SOPInstanceUID, w.sopInstanceUid.toLatin1().constData());
        const QString qf = queries + QStringLiteral("/q%1.dcm").arg(i, 5, 10, QLatin1Char('0'));
        if (q.saveFile(QFile::encodeName(qf).constData(), EXS_LittleEndianExplicit).bad())
            return {};
    }
    return images;
}

bool runTool(const QString &program, const QStringList &args, bool quietOutput = true)
{
    QProcess p;
    p.setProcessEnvironment(noNagle());
    p.setStandardInputFile(QProcess::nullDevice());
    if (quietOutput)
        p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// One card run into a fresh target folder; the seconds it took (negative on failure).
double runCard(ZJournalCard &card, const QString &target, int n, double *walkSecs = nullptr)
{
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    card.targetDirEdit->setText(target);
    // The three columns in use without a tag ask at each start.
    KMMessageBox::setNextAnswers({QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Yes});
    QElapsedTimer t;
    double walked = -1;
    // The bar counts the walked patients, and drops back to 0 when the loop
    // over the images begins. (The number fields are drawn only now and
    // then: they may never show "1".)
    bool walking = false;
    const QMetaObject::Connection c = QObject::connect(card.progressBar, &QProgressBar::valueChanged, [&](int v) {
        if (v > 0)
            walking = true;
        else if (walking && walked < 0)
            walked = t.nsecsElapsed() / 1e9;
    });
    t.start();
    card.startButton->click();
    const double secs = t.nsecsElapsed() / 1e9;
    QObject::disconnect(c);
    if (walkSecs)
        *walkSecs = walked;
    if (card.successEdit->text() != QStringLiteral("%1 / 0").arg(n) || card.errorEdit->text() != QLatin1String("0")) {
        std::fprintf(stderr, "card run failed: %s successes / skipped, %s errors\n",
                     qPrintable(card.successEdit->text()), qPrintable(card.errorEdit->text()));
        return -1;
    }
    return secs;
}

void report(const char *what, int n, const QVector<double> &card, const char *tool, const QVector<double> &ref)
{
    QVector<double> ratios;
    for (int i = 0; i < card.size(); ++i)
        ratios << ref.at(i) / card.at(i);
    const double c = median(card), r = median(ref);
    std::printf("%s, %d images (median of %d rounds)\n", what, n, int(card.size()));
    std::printf("  card:     %8.3f s  (%.3f ms per image)\n", c, c * 1000.0 / n);
    std::printf("  %-9s %8.3f s  (%.3f ms per image)\n", tool, r, r * 1000.0 / n);
    std::printf("  median ratio %s time / card time: %.2f\n", tool, median(ratios));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 200);
    const int rounds = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 3;

    const QString source = env.path(QStringLiteral("images"));
    const QString queries = env.path(QStringLiteral("queries"));
    if (writeImages(source, queries, n).size() != n)
        return 1;

    QuorinTest::PrivateArchive archive(env.path(QStringLiteral("archive")));
    if (!archive.start()) {
        std::fprintf(stderr, "Orthanc did not start\n");
        return 1;
    }
    const QuorinTest::Archive a = archive.info();
    std::printf("storing the images in the archive ...\n");
    std::fflush(stdout);
    if (!runTool(QStringLiteral("storescu"), {QStringLiteral("+sd"), QStringLiteral("+r"), QStringLiteral("-aec"),
                                              a.aeTitle, a.host, QString::number(a.dicomPort), source}))
        return 1;

    const int cardPort = freePort();
    const int refPort = freePort();
    KMDicomConnection::st_strReceivePortCMove = QString::number(cardPort);
    if (!QuorinTest::registerPeer(a, QStringLiteral("quorin"), QStringLiteral("QUORIN"), cardPort)
        || !QuorinTest::registerPeer(a, QStringLiteral("refmove"), QStringLiteral("REFMOVE"), refPort)) {
        std::fprintf(stderr, "the archive did not take the peers\n");
        return 1;
    }
    QStringList queryFiles = filesBelow(queries);
    queryFiles.sort();
    QProcess storescp;
    storescp.setProcessEnvironment(noNagle());
    storescp.setStandardInputFile(QProcess::nullDevice());
    storescp.start(QStringLiteral("storescp"),
                   {QStringLiteral("-aet"), QStringLiteral("REFMOVE"), QStringLiteral("--ignore"),
                    QString::number(refPort)});
    if (!storescp.waitForStarted(5000)) {
        std::fprintf(stderr, "storescp did not start\n");
        return 1;
    }
    QStringList moveArgs{QStringLiteral("-S"),   QStringLiteral("-aet"), QStringLiteral("REFMOVE"),
                         QStringLiteral("-aem"), QStringLiteral("REFMOVE"), QStringLiteral("-aec"),
                         a.aeTitle,              a.host,                 QString::number(a.dicomPort)};
    moveArgs += queryFiles;
    QStringList dumpArgs{QStringLiteral("-q"), QStringLiteral("+sd"), QStringLiteral("+r"), QStringLiteral("-M")};
    for (const char *tag : {"0008,0023", "0008,0022", "0010,0010", "0010,0030", "0010,21c0", "0020,4000",
                            "0008,1030", "0018,0060", "0018,1152", "0018,115e", "0008,1070", "0008,0060"})
        dumpArgs << QStringLiteral("+P") << QLatin1String(tag);
    dumpArgs << source;

    ZJournalCard archiveCard;
    archiveCard.connectionWidget->aeTitleEdit->setText(a.aeTitle);
    archiveCard.connectionWidget->ipEdit->setText(a.host);
    archiveCard.connectionWidget->portEdit->setText(QString::number(a.dicomPort));
    showCard(archiveCard);
    ZJournalCard filesCard;
    filesCard.filesRadio->setChecked(true);
    filesCard.importDef->sourceDirEdit->setText(source);
    filesCard.importDef->includeFilterEdit->clear();
    filesCard.importDef->excludeFilterEdit->clear();
    filesCard.importDef->includeSubdirsCheck->setChecked(true);
    showCard(filesCard);

    QVector<double> cardArchive, refArchive, cardFiles, refFiles, walks;
    for (int r = 0; r < rounds; ++r) {
        std::printf("round %d of %d ...\n", r + 1, rounds);
        std::fflush(stdout);
        double walk = 0;
        const double ca = runCard(archiveCard, env.path(QStringLiteral("out-archive")), n, &walk);
        QElapsedTimer t;
        t.start();
        if (ca < 0 || !runTool(QStringLiteral("movescu"), moveArgs))
            return 1;
        const double ra = t.nsecsElapsed() / 1e9;
        const double cf = runCard(filesCard, env.path(QStringLiteral("out-files")), n);
        t.restart();
        if (cf < 0 || !runTool(QStringLiteral("dcmdump"), dumpArgs))
            return 1;
        const double rf = t.nsecsElapsed() / 1e9;
        cardArchive << ca;
        refArchive << ra;
        cardFiles << cf;
        refFiles << rf;
        walks << walk;
    }

    storescp.kill();
    storescp.waitForFinished();
    report("journal from the archive", n, cardArchive, "movescu", refArchive);
    if (std::all_of(walks.cbegin(), walks.cend(), [](double w) { return w >= 0; }))
        std::printf("  of the card's time, the archive walk (C-FIND) until the first image: %.3f s\n", median(walks));
    report("journal from files", n, cardFiles, "dcmdump", refFiles);
    return 0;
}
