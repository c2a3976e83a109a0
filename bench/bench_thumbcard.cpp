// Thumbnails of N generated 512 x 512 images through the thumbnail card,
// against one DCMTK dcm2pnm run per file scaling to 128 pixels, in several
// alternating runs, each into an empty folder.
//   bench_thumbcard [N] [RUNS]   (defaults 50 and 3; the reference figure uses 1000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZThumbCard.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QToolButton>

// Writes the source images once, then in each run times the card and a dcm2pnm loop over the same
// files and adds both times to the report; any failed check or tool call ends the program with
// exit code 1.
int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 50);
    const int runs = benchRuns(argc, argv, 3);

    const QString source = env.path(QStringLiteral("images"));
    const QString thumbs = env.path(QStringLiteral("thumbs"));
    const QString pnm = env.path(QStringLiteral("pnm"));
    for (const QString &d : {source, thumbs, pnm})
        QDir().mkpath(d);

    const QStringList files = writeBenchImages(source, n, 512, 12);
    if (files.size() != n)
        return 1;

    ZThumbCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.importDef->includeSubdirsCheck->setChecked(true);
    card.thumbDirEdit->setText(thumbs);
    showCard(card);

    BenchReport report(QStringLiteral("thumbnails of 512 x 512 images"), QStringLiteral("dcm2pnm"), n);
    // The card's success field is compared as a whole with "N / 0", for example "50 / 0" for the
    // default count; any other text, such as one failed thumbnail, stops the bench.
    const QString expected = QStringLiteral("%1 / 0").arg(n);
    for (int run = 0; run < runs; ++run) {
        // Both output folders are emptied before each run, so neither side finds files left by the
        // run before.
        for (const QString &d : {thumbs, pnm}) {
            QDir(d).removeRecursively();
            QDir().mkpath(d);
        }
        ChunkTimes chunks(card.progress->progressBar, n);
        // The card's clock counts this process and the tool's clock its child processes, which
        // each QProcess::execute call starts.
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        if (card.progress->successEdit->text() != expected) {
            std::fprintf(stderr, "card wrote %s thumbnails, expected %s\n",
                         qPrintable(card.progress->successEdit->text()), qPrintable(expected));
            return 1;
        }

        const RunClock toolClock(RunClock::Children);
        // Outputs are named by the file's index, so the third image goes to pnm/2.pnm and no two
        // outputs share a name.
        for (int i = 0; i < files.size(); ++i) {
            const int rc = QProcess::execute(QStringLiteral("dcm2pnm"),
                                             {QStringLiteral("--scale-x-size"), QStringLiteral("128"), files.at(i),
                                              pnm + QStringLiteral("/%1.pnm").arg(i)});
            if (rc != 0) {
                std::fprintf(stderr, "dcm2pnm failed (%d) on %s\n", rc, qPrintable(files.at(i)));
                return 1;
            }
        }
        report.addRun(cardTimes, toolClock.stop(), chunks.tenths());
    }
    report.print();
    return 0;
}
