// The DIX-Ray / Examion card over N generated raw images of 2000 x 2500
// 16-bit pixels with info blocks (a hundred per folder, listed in a mind
// export), against writing the same DICOM output alone: the finished data
// set of one image saved N times the way the card saves (temporary file,
// fsync, rename). The conversion should cost little more than its writing.
// Several alternating runs; the median of the ratios is printed.
//   bench_dixraycard [N] [RUNS]   (defaults 20 and 3; the reference figure uses 1000 and 3)

#include "BenchSupport.h"
#include "DIXRayFactory.h"

#include "KMEditAndSelect.h"
#include "ZConversionOutput.h"
#include "ZDIXRayCard.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QToolButton>
#include <QtEndian>

#include <dcmtk/dcmdata/dcfilefo.h>

namespace {
constexpr quint16 Columns = 2000;
constexpr quint16 Rows = 2500;

// The raw files; one pixel buffer, each file's first row made its own.
bool writeRawImages(const QString &dir, int n, qint64 *bytes, QList<DIXRayFactory::MindLine> *mind)
{
    std::printf("writing %d raw images of %d x %d ...\n", n, Columns, Rows);
    std::fflush(stdout);
    const QByteArray info = DIXRayFactory::infoText(DIXRayFactory::validInfo());
    QByteArray file = DIXRayFactory::rawImage(Columns, Rows, info);
    *bytes = 0;
    for (int i = 0; i < n; ++i) {
        auto *firstRow = reinterpret_cast<quint16 *>(file.data() + 64);
        for (int x = 0; x < Columns; ++x)
            firstRow[x] = qToLittleEndian(quint16((x + i) % 4096));
        const QString name = QStringLiteral("IMG%1.RAW").arg(i, 6, 10, QLatin1Char('0'));
        const QString path = dir + QStringLiteral("/%1/").arg(i / 100, 3, 10, QLatin1Char('0')) + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(file) != file.size())
            return false;
        *bytes += file.size();
        mind->append({name, QStringLiteral("07.03.09"), QStringLiteral("14:30"), QString(), QStringLiteral("4711")});
    }
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 20);
    const int runs = benchRuns(argc, argv, 3);

    const QString source = env.path(QStringLiteral("export"));
    const QString target = env.path(QStringLiteral("target"));
    const QString written = env.path(QStringLiteral("written"));
    const QString mindFile = env.path(QStringLiteral("mind.txt"));

    qint64 sourceBytes = 0;
    QList<DIXRayFactory::MindLine> mind;
    if (!writeRawImages(source, n, &sourceBytes, &mind))
        return 1;
    QFile m(mindFile);
    if (!m.open(QIODevice::WriteOnly) || m.write(DIXRayFactory::mindFile(mind)) < 0)
        return 1;
    m.close();
    QDir().mkpath(target);

    ZDIXRayCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.exportDirEdit->setText(target);
    card.mindFileEdit->setText(mindFile);
    showCard(card);

    BenchReport report(QStringLiteral("DIX-Ray raw images of 2000 x 2500 16-bit with info blocks"),
                       QStringLiteral("write"), n);
    QVector<double> cardSecs;
    for (int run = 0; run < runs; ++run) {
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        ChunkTimes chunks(card.progress->progressBar, n);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        if (card.progress->successEdit->text() != QStringLiteral("%1 / 0").arg(n)
            || card.progress->errorEdit->text() != QLatin1String("0")) {
            std::fprintf(stderr, "card converted %s files with %s errors, expected %d\n",
                         qPrintable(card.progress->successEdit->text()), qPrintable(card.progress->errorEdit->text()), n);
            return 1;
        }

        // Writing alone: the first output, read back once, saved n times.
        DcmFileFormat ff;
        const QString first = target + QStringLiteral("/IMG000000.RAW.dcm");
        if (ff.loadFile(QFile::encodeName(first).constData()).bad() || ff.loadAllDataIntoMemory().bad()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(first));
            return 1;
        }
        // Only one set of output files on disk at a time (1000 are 10 GB).
        QDir(target).removeRecursively();
        QDir(written).removeRecursively();
        QDir().mkpath(written);
        const RunClock writeClock(RunClock::ThisProcess);
        for (int i = 0; i < n; ++i) {
            const QString path = written + QStringLiteral("/%1.dcm").arg(i);
            const KMCondition saved = ZConversionOutput::saveFile(ff.getDataset(), path);
            if (saved.bad()) {
                std::fprintf(stderr, "%s\n", qPrintable(saved.createFullText()));
                return 1;
            }
        }
        const RunClock::Times writeTimes = writeClock.stop();
        QDir(written).removeRecursively();
        cardSecs << cardTimes.wall;
        report.addRun(cardTimes, writeTimes, chunks.tenths());
    }
    QDir(source).removeRecursively();

    report.print();
    const double median = BenchReport::median(cardSecs);
    std::printf("  %.1f files per second, %.0f MB per second of source read (%.1f MB per file)\n", n / median,
                sourceBytes / 1e6 / median, sourceBytes / 1e6 / n);
    return 0;
}
