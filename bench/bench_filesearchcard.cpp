// Copying N small files through the file search card (no exclude or include
// folders) against one cp of the same files into a flat folder, in several
// alternating runs, each into an empty folder.
//   bench_filesearchcard [N] [RUNS]   (defaults 500 and 5; the reference figure uses 10000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "ZFileSearchCard.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QToolButton>

#include <unistd.h>

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 500);
    const int runs = benchRuns(argc, argv, 5);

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

    BenchReport report(QStringLiteral("file search copying small files"), QStringLiteral("cp"), n);
    for (int run = 0; run < runs; ++run) {
        for (const QString &d : {target, cpTarget}) {
            QDir(d).removeRecursively();
            QDir().mkpath(d);
        }
        // The card flushes its copies; the removal just done must not ride on
        // its first flush. Each run starts as the first, with an empty log.
        ::sync();
        getLog()->clear();
        ChunkTimes chunks(card.progress->progressBar, n);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        if (card.progress->successEdit->text() != QString::number(n)) {
            std::fprintf(stderr, "card copied %s files, expected %d\n", qPrintable(card.progress->successEdit->text()),
                         n);
            return 1;
        }

        const RunClock cpClock(RunClock::Children);
        const int rc = QProcess::execute(QStringLiteral("cp"),
                                         QStringList{QStringLiteral("-t"), cpTarget, QStringLiteral("--")} + files);
        const RunClock::Times cpTimes = cpClock.stop();
        if (rc != 0) {
            std::fprintf(stderr, "cp failed (%d)\n", rc);
            return 1;
        }
        report.addRun(cardTimes, cpTimes, chunks.tenths());
    }
    report.print();
    return 0;
}
