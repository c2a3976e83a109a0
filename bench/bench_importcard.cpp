// N generated 256 x 256 16-bit images taken over through the import card into
// DCMTK's storescp, against DCMTK's storescu sending the same files (one
// association) to a second storescp. Both reference tools run with Nagle off,
// as the program switches it off itself.
//   bench_importcard [N]     (default 200; the reference figure uses 2000)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZImportCard.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QToolButton>

namespace {
// A storescp writing into dir; true once it accepts connections.
bool startStoreScp(QProcess &p, const QString &aet, int port, const QString &dir)
{
    QDir().mkpath(dir);
    p.setProcessEnvironment(noNagle());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral("storescp"),
            {QStringLiteral("-aet"), aet, QStringLiteral("-od"), dir, QString::number(port)});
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

int filesIn(const QString &dir)
{
    int n = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// Times of the "processing file" lines, for the cost per file over the run.
struct FileTimes : KMObserver {
    FileTimes() : KMObserver(false, {KMLog::MessageNewLine}) { timer.start(); }
    void observerMessage(KMObserverSubject *, const KMObserverParms &) override
    {
        const KMLog *log = getLog();
        if (log->entry(log->count() - 1).text.startsWith(QLatin1String("processing file:")))
            starts.append(timer.nsecsElapsed() / 1e9);
    }
    QElapsedTimer timer;
    QVector<double> starts;
};
} // namespace

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 200);

    const QString source = env.path(QStringLiteral("images"));
    if (writeBenchImages(source, n, 256, 16).size() != n)
        return 1;

    const int cardPort = freePort();
    const int refPort = freePort();
    QProcess cardScp, refScp;
    if (!startStoreScp(cardScp, QStringLiteral("CARDSCP"), cardPort, env.path(QStringLiteral("received-card")))
        || !startStoreScp(refScp, QStringLiteral("REFSCP"), refPort, env.path(QStringLiteral("received-ref")))) {
        std::fprintf(stderr, "storescp did not start\n");
        return 1;
    }

    // The card, headless, through its start button.
    ZImportCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.connectionWidget->aeTitleEdit->setText(QStringLiteral("CARDSCP"));
    card.connectionWidget->ipEdit->setText(QStringLiteral("127.0.0.1"));
    card.connectionWidget->portEdit->setText(QString::number(cardPort));
    showCard(card);
    FileTimes times;
    getLog()->attachObserver(&times);
    QElapsedTimer t;
    t.start();
    card.progress->startButton->click();
    const double cardSecs = t.nsecsElapsed() / 1e9;
    getLog()->detachObserver(&times);

    // The reference: one storescu association over the same files.
    QProcess scu;
    scu.setProcessEnvironment(noNagle());
    scu.setStandardInputFile(QProcess::nullDevice());
    t.restart();
    scu.start(QStringLiteral("storescu"), {QStringLiteral("+sd"), QStringLiteral("+r"), QStringLiteral("-aec"),
                                           QStringLiteral("REFSCP"), QStringLiteral("127.0.0.1"),
                                           QString::number(refPort), source});
    scu.waitForFinished(-1);
    const double refSecs = t.nsecsElapsed() / 1e9;

    const int gotCard = filesIn(env.path(QStringLiteral("received-card")));
    const int gotRef = filesIn(env.path(QStringLiteral("received-ref")));
    cardScp.kill();
    refScp.kill();
    cardScp.waitForFinished();
    refScp.waitForFinished();

    std::printf("import of %d files (received: card %d, storescu %d)\n", n, gotCard, gotRef);
    std::printf("  card:     %8.3f s  %8.0f files/s\n", cardSecs, n / cardSecs);
    std::printf("  storescu: %8.3f s  %8.0f files/s\n", refSecs, n / refSecs);
    std::printf("  ratio card / storescu throughput: %.2f\n", refSecs / cardSecs);
    const int tenth = n / 10;
    if (tenth > 0 && times.starts.size() == n) {
        const double first = times.starts[tenth] - times.starts[0];
        const double last = times.starts[n - 1] - times.starts[n - 1 - tenth];
        std::printf("  time of the last tenth / first tenth of the files: %.2f\n", last / first);
    }
    std::fflush(stdout);
    return gotCard == n && gotRef == n ? 0 : 1;
}
