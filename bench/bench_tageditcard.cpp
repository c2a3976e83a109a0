// One change (Patient ID) on N generated 256 x 256 images through the tag
// editor card in target-folder mode, against one DCMTK dcmodify call over
// copies of the same files (which keeps each original as ".bak", as the card
// keeps its sources). Several runs alternate between the two; the shared
// report prints the medians.
//   bench_tageditcard [N] [runs]      (default 200 files, 5 runs; the reference figure uses 2000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZTageditCard.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

static bool copyFiles(const QStringList &files, const QString &from, const QString &to, QStringList &copies)
{
    copies.clear();
    for (const QString &f : files) {
        const QString c = to + f.mid(from.size());
        QDir().mkpath(QFileInfo(c).absolutePath());
        if (!QFile::copy(f, c))
            return false;
        copies << c;
    }
    return true;
}

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 200);
    const int runs = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;

    const QString source = env.path(QStringLiteral("images"));
    QDir().mkpath(source);
    const QStringList files = writeBenchImages(source, n, 256, 12);
    if (files.size() != n)
        return 1;

    ZTageditCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.importDef->includeSubdirsCheck->setChecked(true);
    card.targetDirRadio->setChecked(true);
    card.changeTagEdit[0]->setTag(DCM_PatientID);
    card.newTextEdit[0]->setText(QStringLiteral("BENCH-NEW"));
    showCard(card);

    BenchReport report(QStringLiteral("tag edit of the Patient ID"), QStringLiteral("dcmodify"), n);
    for (int r = 0; r < runs; ++r) {
        const QString target = env.path(QStringLiteral("target%1").arg(r));
        QDir().mkpath(target);
        card.targetDirEdit->setText(target);
        ChunkTimes chunks(card.progress->progressBar, n);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        if (card.progress->successEdit->text() != QString::number(n)) {
            std::fprintf(stderr, "card edited %s files, expected %d\n", qPrintable(card.progress->successEdit->text()),
                         n);
            return 1;
        }

        QStringList copies;
        if (!copyFiles(files, source, env.path(QStringLiteral("copies%1").arg(r)), copies)) {
            std::fprintf(stderr, "could not copy the images\n");
            return 1;
        }
        const RunClock toolClock(RunClock::Children);
        const int rc = QProcess::execute(QStringLiteral("dcmodify"),
                                         QStringList{QStringLiteral("-m"), QStringLiteral("(0010,0020)=BENCH-NEW")}
                                             + copies);
        if (rc != 0) {
            std::fprintf(stderr, "dcmodify failed (%d)\n", rc);
            return 1;
        }
        report.addRun(cardTimes, toolClock.stop(), chunks.tenths());
    }
    report.print();
    return 0;
}
