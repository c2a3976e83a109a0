// Copying N small files through the file search card (no exclude or include
// folders) against one cp of the same files into a flat folder.
//   bench_filesearchcard [N]      (default 500; the reference figure uses 10000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "ZFileSearchCard.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QToolButton>

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 500);

    const QString source = env.path(QStringLiteral("source"));
    const QString target = env.path(QStringLiteral("target"));
    const QString cpTarget = env.path(QStringLiteral("cp-target"));
    for (const QString &d : {source, target, cpTarget})
        QDir().mkpath(d);

    std::printf("writing %d small files ...\n", n);
    std::fflush(stdout);
    QStringList files;
    for (int i = 0; i < n; ++i) {
        const QString path = source + QStringLiteral("/%1/file%2.dat").arg(i / 100, 3, 10, QLatin1Char('0')).arg(i);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(512 + (i % 7) * 300, char('a' + i % 26))) < 0) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return 1;
        }
        files << path;
    }

    ZFileSearchCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.importDef->includeSubdirsCheck->setChecked(true);
    for (int i = 0; i < ZFileSearchCard::folderFields; ++i) {
        card.excludeDirEdits[i]->setText(QString());
        card.includeDirEdits[i]->setText(QString());
    }
    card.targetDirEdit->setText(target);
    showCard(card);

    ChunkTimes chunks(card.progress->progressBar, n);
    QElapsedTimer t;
    t.start();
    card.progress->startButton->click();
    const double cardSecs = t.nsecsElapsed() / 1e9;
    if (card.progress->successEdit->text() != QString::number(n)) {
        std::fprintf(stderr, "card copied %s files, expected %d\n", qPrintable(card.progress->successEdit->text()), n);
        return 1;
    }

    t.restart();
    const int rc = QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("-t"), cpTarget, QStringLiteral("--")} + files);
    const double cpSecs = t.nsecsElapsed() / 1e9;
    if (rc != 0) {
        std::fprintf(stderr, "cp failed (%d)\n", rc);
        return 1;
    }

    chunks.print();
    printResult("file search copying small files", n, cardSecs, "cp", cpSecs);
    return 0;
}
