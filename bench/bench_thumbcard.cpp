// Thumbnails of N generated 512 x 512 images through the thumbnail card,
// against one DCMTK dcm2pnm run per file scaling to 128 pixels.
//   bench_thumbcard [N]      (default 50; the reference figure uses 2000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZThumbCard.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QToolButton>

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 50);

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

    ChunkTimes chunks(card.progress->progressBar, n);
    QElapsedTimer t;
    t.start();
    card.progress->startButton->click();
    const double cardSecs = t.nsecsElapsed() / 1e9;
    const QString expected = QStringLiteral("%1 / 0").arg(n);
    if (card.progress->successEdit->text() != expected) {
        std::fprintf(stderr, "card wrote %s thumbnails, expected %s\n", qPrintable(card.progress->successEdit->text()),
                     qPrintable(expected));
        return 1;
    }

    t.restart();
    for (int i = 0; i < files.size(); ++i) {
        const int rc = QProcess::execute(QStringLiteral("dcm2pnm"),
                                         {QStringLiteral("--scale-x-size"), QStringLiteral("128"), files.at(i),
                                          pnm + QStringLiteral("/%1.pnm").arg(i)});
        if (rc != 0) {
            std::fprintf(stderr, "dcm2pnm failed (%d) on %s\n", rc, qPrintable(files.at(i)));
            return 1;
        }
    }
    const double dcmtkSecs = t.nsecsElapsed() / 1e9;

    chunks.print();
    printResult("thumbnails of 512 x 512 images", n, cardSecs, "dcm2pnm", dcmtkSecs);
    return 0;
}
