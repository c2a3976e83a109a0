// N generated 256 x 256 16-bit images taken over through the import card into
// DCMTK's storescp, against DCMTK's storescu sending the same files (one
// association) to a second storescp, in several alternating runs. Both
// reference tools run with Nagle off, as the program switches it off itself.
// With "ignore" both sinks take the images without storing them, so that the
// disk is not what a long run measures.
//   bench_importcard [N] [RUNS] [ignore]   (defaults 200 and 5; the reference figures use 2000 and 20000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZImportCard.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTcpSocket>
#include <QThread>
#include <QToolButton>

namespace {
// A storescp writing into dir (or storing nothing); true once it accepts connections.
bool startStoreScp(QProcess &p, const QString &aet, int port, const QString &dir, bool ignore)
{
    QDir().mkpath(dir);
    p.setProcessEnvironment(noNagle());
    p.setStandardInputFile(QProcess::nullDevice());
    QStringList args{QStringLiteral("-aet"), aet, QStringLiteral("-od"), dir};
    if (ignore)
        args << QStringLiteral("--ignore");
    p.start(QStringLiteral("storescp"), args << QString::number(port));
    if (!p.waitForStarted(5000))
        return false;
    for (int i = 0; i < 100; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (s.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void stop(QProcess &p)
{
    p.kill();
    p.waitForFinished();
}
} // namespace

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 200);
    const int runs = benchRuns(argc, argv, 5);
    bool ignore = false;
    for (int i = 1; i < argc; ++i)
        ignore = ignore || QLatin1String(argv[i]) == QLatin1String("ignore");

    const QString source = env.path(QStringLiteral("images"));
    if (writeBenchImages(source, n, 256, 16).size() != n)
        return 1;
    const QString cardDir = env.path(QStringLiteral("received-card"));
    const QString refDir = env.path(QStringLiteral("received-ref"));

    // The card, shown, through its start button.
    ZImportCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.connectionWidget->aeTitleEdit->setText(QStringLiteral("CARDSCP"));
    card.connectionWidget->ipEdit->setText(QStringLiteral("127.0.0.1"));
    showCard(card);

    BenchReport report(ignore ? QStringLiteral("import into storescp --ignore") : QStringLiteral("import into storescp"),
                       QStringLiteral("storescu"), n);
    for (int run = 0; run < runs; ++run) {
        // Each run starts as the first: empty sinks, an empty log.
        for (const QString &d : {cardDir, refDir})
            QDir(d).removeRecursively();
        getLog()->clear();
        const int cardPort = freePort();
        QProcess cardScp;
        if (!startStoreScp(cardScp, QStringLiteral("CARDSCP"), cardPort, cardDir, ignore)) {
            std::fprintf(stderr, "storescp did not start\n");
            return 1;
        }
        card.connectionWidget->portEdit->setText(QString::number(cardPort));
        ChunkTimes chunks(card.progress->progressBar, n);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        stop(cardScp);
        if (card.progress->sentEdit->text() != QString::number(n)
            || (!ignore && filesBelow(cardDir).size() != n)) {
            std::fprintf(stderr, "card sent %s files, expected %d\n", qPrintable(card.progress->sentEdit->text()), n);
            return 1;
        }

        // The reference: one storescu association over the same files.
        const int refPort = freePort();
        QProcess refScp;
        if (!startStoreScp(refScp, QStringLiteral("REFSCP"), refPort, refDir, ignore)) {
            std::fprintf(stderr, "storescp did not start\n");
            return 1;
        }
        QProcess scu;
        scu.setProcessEnvironment(noNagle());
        scu.setStandardInputFile(QProcess::nullDevice());
        const RunClock scuClock(RunClock::Children);
        scu.start(QStringLiteral("storescu"), {QStringLiteral("+sd"), QStringLiteral("+r"), QStringLiteral("-aec"),
                                               QStringLiteral("REFSCP"), QStringLiteral("127.0.0.1"),
                                               QString::number(refPort), source});
        scu.waitForFinished(-1);
        const RunClock::Times scuTimes = scuClock.stop();
        stop(refScp);
        if (scu.exitCode() != 0 || (!ignore && filesBelow(refDir).size() != n)) {
            std::fprintf(stderr, "storescu failed (%d)\n", scu.exitCode());
            return 1;
        }
        report.addRun(cardTimes, scuTimes, chunks.tenths());
    }
    report.print();
    return 0;
}
