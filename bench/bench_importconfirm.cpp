// What confirming each image costs before its source is deleted: N generated
// 256 x 256 16-bit images taken over through the import card into a private
// Orthanc archive with "Quelldateien löschen" on (each image is looked up in
// the archive before its source goes) and off, in alternating runs, each on
// fresh files and a fresh archive. The sources of a series are confirmed in
// one query, so the cost depends on how many images a series holds: each
// image in a series of its own (the default), or S to a series. DCMTK's
// storescu sending the same kind of files to the same archive (one
// association) gives the reference.
//   bench_importconfirm [N [S]]     (default 200 1; runs 3 of each)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "KMMessageBox.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZImportCard.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace {
// One run of the card over fresh files into a fresh archive; seconds, or -1.
double cardRun(BenchEnvironment &env, int n, int perSeries, int run, bool deleteSources)
{
    QuorinTest::PrivateArchive archive(env.path(QStringLiteral("orthanc")));
    if (!archive.start())
        return -1;
    const QString source = env.path(QStringLiteral("images-%1").arg(run));
    if (writeBenchImages(source, n, 256, 16, perSeries).size() != n)
        return -1;
    ZImportCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.connectionWidget->aeTitleEdit->setText(archive.info().aeTitle);
    card.connectionWidget->ipEdit->setText(archive.info().host);
    card.connectionWidget->portEdit->setText(QString::number(archive.info().dicomPort));
    card.deleteSourcesCheck->setChecked(deleteSources);
    showCard(card);
    KMMessageBox::setNextAnswers({QMessageBox::Yes});
    ChunkTimes chunks(card.progress->progressBar, n);
    QElapsedTimer t;
    t.start();
    card.progress->startButton->click();
    const double secs = t.nsecsElapsed() / 1e9;
    std::printf("%s", deleteSources ? "deleting: " : "keeping:  ");
    chunks.print();
    const bool allSent = card.progress->sentEdit->text() == QString::number(n);
    int left = 0;
    for (QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++left;
    QDir(source).removeRecursively();
    return allSent && left == (deleteSources ? 0 : n) ? secs : -1;
}

double storescuRun(BenchEnvironment &env, int n, int perSeries)
{
    QuorinTest::PrivateArchive archive(env.path(QStringLiteral("orthanc")));
    if (!archive.start())
        return -1;
    const QString source = env.path(QStringLiteral("images-ref"));
    if (writeBenchImages(source, n, 256, 16, perSeries).size() != n)
        return -1;
    QProcess scu;
    scu.setProcessEnvironment(noNagle());
    scu.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    scu.start(QStringLiteral("storescu"),
              {QStringLiteral("+sd"), QStringLiteral("+r"), QStringLiteral("-aet"), QStringLiteral("QUORIN"),
               QStringLiteral("-aec"), archive.info().aeTitle, archive.info().host,
               QString::number(archive.info().dicomPort), source});
    scu.waitForFinished(-1);
    const double secs = t.nsecsElapsed() / 1e9;
    QDir(source).removeRecursively();
    return scu.exitCode() == 0 ? secs : -1;
}
} // namespace

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 200);
    const int perSeries = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 1;
    const int runs = 3;

    QVector<double> plain, confirmed, ratios;
    for (int r = 0; r < runs; ++r) {
        const double off = cardRun(env, n, perSeries, 2 * r, false);
        const double on = cardRun(env, n, perSeries, 2 * r + 1, true);
        if (off <= 0 || on <= 0) {
            std::fprintf(stderr, "a run failed (archive not started or not every file sent)\n");
            return 1;
        }
        plain << off;
        confirmed << on;
        ratios << on / off;
    }
    const double ref = storescuRun(env, n, perSeries);

    std::printf("import of %d files, %d to a series, into Orthanc, %d runs each (medians)\n", n, perSeries, runs);
    std::printf("  card, sources kept:                 %8.3f s  (%.3f ms per file)\n", median(plain),
                median(plain) * 1000 / n);
    std::printf("  card, sources deleted on confirm:   %8.3f s  (%.3f ms per file)\n", median(confirmed),
                median(confirmed) * 1000 / n);
    if (ref > 0)
        std::printf("  storescu:                           %8.3f s  (%.3f ms per file)\n", ref, ref * 1000 / n);
    std::printf("  median ratio of time with / without confirming: %.2f\n", median(ratios));
    std::fflush(stdout);
    return 0;
}
