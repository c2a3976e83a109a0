#pragma once

#include "DicomFactory.h"
#include "QuorinTest.h"
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QVector>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <cstdio>
#include <memory>

// A benchmark runs headless in a temporary folder of its own, set up as for
// the tests: home, settings, working folder and "Quorin.ini" live there and
// are removed at the end, so a run never touches the user's settings.
class BenchEnvironment
{
public:
    BenchEnvironment() { QuorinTest::setUpEnvironment(); }

    QString path(const QString &name) const { return QuorinTest::workDir() + QLatin1Char('/') + name; }

    // After the application object exists.
    static bool startLibrary()
    {
        const KMCondition c = startCoreLibrary();
        if (c.bad()) {
            std::fprintf(stderr, "core library did not start: %s\n", qPrintable(c.createFullText()));
            return false;
        }
        configureCoreLibrary();
        return true;
    }
};

// n monochrome images of the given size below dir, a hundred files per
// folder as an archive export lays them out, each in a series of its own or
// imagesPerSeries to a series; their paths, or none on failure.
inline QStringList writeBenchImages(const QString &dir, int n, int size, int bitsStored, int imagesPerSeries = 1)
{
    std::printf("writing %d images of %d x %d ...\n", n, size, size);
    std::fflush(stdout);
    QStringList files;
    DicomFactory::Options o;
    for (int i = 0; i < n; ++i) {
        o.rows = size;
        o.columns = size;
        o.bitsStored = bitsStored;
        o.patientId = QStringLiteral("BENCH-%1").arg(i / 20);
        o.instanceNumber = QString::number(i + 1);
        if (i % qMax(1, imagesPerSeries) == 0) {
            // Empty UIDs are made anew by the writer; a series keeps the ones of its first image.
            o.studyUid.clear();
            o.seriesUid.clear();
        }
        const QString path = dir + QStringLiteral("/%1/IM%2.dcm").arg(i / 100, 3, 10, QLatin1Char('0')).arg(i);
        QDir().mkpath(QFileInfo(path).absolutePath());
        const DicomFactory::Written w = DicomFactory::writeMonochrome(path, o);
        if (!w.ok) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return QStringList();
        }
        if (imagesPerSeries > 1) {
            o.studyUid = w.studyUid;
            o.seriesUid = w.seriesUid;
        }
        files << path;
    }
    return files;
}

// Times of each tenth of the run, read off the progress bar: a per-file cost
// that grows as the run goes shows here.
class ChunkTimes
{
public:
    ChunkTimes(QProgressBar *bar, int total) : m_total(total)
    {
        m_timer.start();
        QObject::connect(bar, &QProgressBar::valueChanged, bar, [this](int v) {
            const int chunk = qMax(1, m_total / 10);
            if (v > 0 && v % chunk == 0 && v / chunk > m_times.size())
                m_times.append(m_timer.nsecsElapsed() / 1e6);
        });
    }
    void print() const
    {
        if (m_times.isEmpty())
            return;
        const int chunk = qMax(1, m_total / 10);
        std::printf("  card ms per file, by tenth of the run:");
        double last = 0;
        for (double t : m_times) {
            std::printf(" %.2f", (t - last) / chunk);
            last = t;
        }
        std::printf("\n");
    }

private:
    int m_total;
    QElapsedTimer m_timer;
    QVector<double> m_times;
};

// The card is shown (painted offscreen) as a technician would see it; with
// BENCH_HIDDEN set it runs unshown, which leaves out the cost of drawing.
inline void showCard(QWidget &card)
{
    card.resize(1000, 900);
    if (!qEnvironmentVariableIsSet("BENCH_HIDDEN"))
        card.show();
    QCoreApplication::processEvents();
}

// The second argument: how many alternating runs a benchmark makes.
inline int benchRuns(int argc, char *argv[], int fallback)
{
    return argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : fallback;
}

// A port on 127.0.0.1 that is free now.
inline int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The environment for a reference tool: DCMTK leaves Nagle's algorithm on
// unless told, while the program switches it off itself.
inline QProcessEnvironment noNagle()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TCP_NODELAY"), QStringLiteral("1"));
    return env;
}

// The median of several alternating runs (the mean of the middle two for an even count).
inline double median(QVector<double> v)
{
    if (v.isEmpty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const int n = v.size();
    return n % 2 ? v.at(n / 2) : (v.at(n / 2 - 1) + v.at(n / 2)) / 2.0;
}

// Every file below dir, with its full path.
inline QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

inline int benchCount(int argc, char *argv[], int fallback)
{
    for (int i = 1; i < argc; ++i) {
        bool ok = false;
        const int n = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (ok && n > 0)
            return n;
    }
    return fallback;
}

inline void printResult(const char *what, int n, double cardSecs, const char *otherName, double otherSecs)
{
    std::printf("%s, %d files\n", what, n);
    std::printf("  card:  %8.3f s  (%.3f ms per file)\n", cardSecs, cardSecs * 1000.0 / n);
    std::printf("  %-6s %8.3f s  (%.3f ms per file)\n", otherName, otherSecs, otherSecs * 1000.0 / n);
    const double ratio = cardSecs > 0 ? otherSecs / cardSecs : 0.0;
    std::printf("  ratio %s time / card time: %.2f (the card is %.2fx %s)\n", otherName, ratio,
                ratio >= 1.0 ? ratio : (ratio > 0 ? 1.0 / ratio : 0.0), ratio >= 1.0 ? "faster" : "slower");
    std::fflush(stdout);
}
