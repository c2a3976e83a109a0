// Pages per second converting N generated 2000 x 2500 16-bit grey TIFF pages
// (five pages per file, as multi-page scans arrive) through the Arcforge
// card into DICOM files, against ImageMagick's convert writing the same
// pages as PNG, one call per file. Several alternating runs; the medians
// and the median ratio are printed.
//   bench_pageconversion [PAGES] [RUNS]   (defaults 20 and 3; the reference figure uses 500 and 5)

#include "BenchSupport.h"
#include "ImageFactory.h"

#include "KMEditAndSelect.h"
#include "ZArcforgeCard.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace {

// Page counts are rounded up to whole files of this many pages, so the counts checked after each
// run are always a multiple of five.
constexpr int pagesPerFile = 5;

// True only if the file opened and every byte of text was written; a short write counts as
// failure.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Counts only the plain files directly in dir, not subfolders. Both the card's DICOM output and
// convert's PNG output are checked this way.
int filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files).size();
}

// Removes only the files and keeps the folder itself, so the next run can write into it again.
void empty(const QString &dir)
{
    QDir d(dir);
    for (const QString &f : d.entryList(QDir::Files))
        d.remove(f);
}

} // namespace

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    int pages = benchCount(argc, argv, 20);
    const int runs = benchRuns(argc, argv, 3);
    // Ceiling division: 22 pages gives (22 + 4) / 5 = 5 files. Pages then becomes 25, so the
    // checks and the rates count every page actually written.
    const int files = (pages + pagesPerFile - 1) / pagesPerFile;
    pages = files * pagesPerFile;

    const QString source = env.path(QStringLiteral("scans"));
    const QString target = env.path(QStringLiteral("dicom"));
    const QString png = env.path(QStringLiteral("png"));
    for (const QString &d : {source, target, png})
        QDir().mkpath(d);

    std::printf("writing %d TIFF files of %d pages of 2000 x 2500 16-bit grey ...\n", files, pagesPerFile);
    std::fflush(stdout);
    QByteArray od;
    QStringList tiffs;
    const ImageFactory::Page page{ImageFactory::Grey16, 2000, 2500, false, true};
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("scan%1.tif").arg(i, 4, 10, QLatin1Char('0'));
        tiffs << source + QLatin1Char('/') + name;
        if (!ImageFactory::write(tiffs.last(), QList<ImageFactory::Page>(pagesPerFile, page))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(tiffs.last()));
            return 1;
        }
        // One row per file, in the column order of the SLW_OD table: the file name, owner P0 to P6
        // by file index modulo 7, series S1, a fixed date and time, and Thorax. For example, file
        // 9 belongs to P2.
        od += name.toLatin1() + "\tP" + QByteArray::number(i % 7) + "\tS1\t2019-04-03\t10:11:12\tThorax\n";
    }
    QByteArray pd;
    // One patient row for each owner P0 to P6 that the od rows name, in the column order of the
    // SLW_PD table.
    for (int p = 0; p < 7; ++p)
        pd += "P" + QByteArray::number(p) + "\tMuster\tMax\t\t\t1970-01-02\tWeg 1\t12345\tOrt\t0123\tm\n";
    // The three table definitions are written to the working directory, while the id, od and pd
    // data go under the environment path. Any failed write ends the program with 1.
    const bool tables =
        writeText(QStringLiteral("SLW_ID_TABLE.TXT"), "CREATE TABLE SLW_ID (ID TEXT,\nNAME TEXT)")
        && writeText(QStringLiteral("SLW_OD_TABLE.TXT"),
                     "CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\nAPPL TEXT)")
        && writeText(QStringLiteral("SLW_PD_TABLE.TXT"),
                     "CREATE TABLE SLW_PD (XUID TEXT,\nLNAME TEXT,\nFNAME TEXT,\nTITLE TEXT,\nNAME_ADD TEXT,\nBDATE "
                     "TEXT,\nSTREET TEXT,\nZIP TEXT,\nCITY TEXT,\nPHONE1 TEXT,\nSEX TEXT)")
        && writeText(env.path(QStringLiteral("id.txt")), "1\tArcforge\n")
        && writeText(env.path(QStringLiteral("od.txt")), od) && writeText(env.path(QStringLiteral("pd.txt")), pd);
    if (!tables)
        return 1;

    ZArcforgeCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.importDef->includeFilterEdit->clear();
    card.importDef->excludeFilterEdit->clear();
    card.importDef->unzipCheck->setChecked(false);
    card.exportDirEdit->setText(target);
    // With moving off, the TIFF files stay in the source folder, so every run converts the same
    // input.
    card.moveSourceCheck->setChecked(false);
    card.idFileEdit->setText(env.path(QStringLiteral("id.txt")));
    card.odFileEdit->setText(env.path(QStringLiteral("od.txt")));
    card.pdFileEdit->setText(env.path(QStringLiteral("pd.txt")));
    showCard(card);

    QVector<double> cardRates, convertRates, ratios, peaks;
    for (int run = 0; run < runs; ++run) {
        // Emptied before the card runs so the file count reflects this run alone. It is emptied
        // again afterwards so the DICOM files do not stay on disk during the convert timing.
        empty(target);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        // Rates and ratios use wall time; CPU time and peak memory are only printed.
        const double cardSecs = cardTimes.wall;
        if (filesIn(target) != pages || card.progress->errorEdit->text() != QLatin1String("0")) {
            std::fprintf(stderr, "card wrote %d of %d pages (%s errors)\n", filesIn(target), pages,
                         qPrintable(card.progress->errorEdit->text()));
            return 1;
        }
        empty(target);

        empty(png);
        QElapsedTimer t;
        t.start();
        for (const QString &tiff : tiffs) {
            // The %d is left for convert, which numbers each page of a multi-page file:
            // scan0003.tif yields scan0003-0.png through scan0003-4.png, five files per TIFF.
            const QString out = png + QLatin1Char('/') + QFileInfo(tiff).completeBaseName() + QStringLiteral("-%d.png");
            const int rc = QProcess::execute(QStringLiteral("convert"), {tiff, out});
            if (rc != 0) {
                std::fprintf(stderr, "convert failed (%d) on %s\n", rc, qPrintable(tiff));
                return 1;
            }
        }
        const double convertSecs = t.nsecsElapsed() / 1e9;
        if (filesIn(png) != pages) {
            std::fprintf(stderr, "convert wrote %d of %d pages\n", filesIn(png), pages);
            return 1;
        }
        empty(png);

        cardRates << pages / cardSecs;
        convertRates << pages / convertSecs;
        // A value above 1 means the card was faster: convert taking 10 s against the card's 4 s
        // gives 2.50.
        ratios << convertSecs / cardSecs;
        peaks << cardTimes.peakMB;
        std::printf("run %d: card %.3f s (%.2f pages/s, cpu %.3f s, peak %.0f MB), convert %.3f s (%.2f pages/s)\n",
                    run + 1, cardSecs, pages / cardSecs, cardTimes.cpu, cardTimes.peakMB, convertSecs,
                    pages / convertSecs);
        std::fflush(stdout);
    }
    std::printf("page conversion of %d 2000 x 2500 16-bit grey TIFF pages (%d per file), median of %d runs\n", pages,
                pagesPerFile, runs);
    std::printf("  card:    %.2f pages/s (DICOM files)\n", median(cardRates));
    std::printf("  convert: %.2f pages/s (PNG files)\n", median(convertRates));
    const double ratio = median(ratios);
    // A ratio below 1 is inverted for the wording, so 0.50 prints as 2.00x slower.
    std::printf("  median ratio convert time / card time: %.2f (the card is %.2fx %s)\n", ratio,
                ratio >= 1.0 ? ratio : 1.0 / ratio, ratio >= 1.0 ? "faster" : "slower");
    // Peak memory takes the highest value over the runs rather than the median.
    std::printf("  card's peak memory: %.0f MB (highest of the runs)\n", *std::max_element(peaks.cbegin(), peaks.cend()));
    return 0;
}
