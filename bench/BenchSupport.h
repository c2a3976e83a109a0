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

#include <sys/resource.h>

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

// When each file of the run began, read off the progress bar (value v: v
// files done); the last value is the end of the loop. During a run the bar
// takes a new value only when the window is drawn, so the values between two
// seen ones are interpolated. The tenths leave out what comes before the
// first file ends (searching, connecting), so a per-file cost that grows as
// the run goes shows as it is.
class ChunkTimes
{
public:
    ChunkTimes(QProgressBar *bar, int total) : m_total(total), m_at(total + 1, -1.0)
    {
        m_timer.start();
        m_connection = QObject::connect(bar, &QProgressBar::valueChanged, bar, [this](int v) {
            if (v >= 0 && v <= m_total && m_at[v] < 0)
                m_at[v] = m_timer.nsecsElapsed() / 1e6;
        });
    }
    ~ChunkTimes() { QObject::disconnect(m_connection); }

    // Milliseconds per file in each tenth of the run; empty for fewer than 20 files.
    QVector<double> tenths() const
    {
        QVector<double> out;
        if (m_total < 20)
            return out;
        // The first value seen after the first file ended starts the first tenth.
        int first = 1;
        while (first < m_total && m_at[first] < 0)
            ++first;
        for (int k = 0; k < 10; ++k) {
            const int from = qMax(first, m_total * k / 10), to = m_total * (k + 1) / 10;
            const double a = at(from), b = at(to);
            if (a < 0 || b < 0 || to <= from)
                return QVector<double>();
            out << (b - a) / (to - from);
        }
        return out;
    }
    // The tenths of one run on a line of their own.
    void print() const
    {
        const QVector<double> t = tenths();
        if (t.isEmpty())
            return;
        std::printf("  card ms per file, by tenth of the run:");
        for (double v : t)
            std::printf(" %.2f", v);
        std::printf("\n");
    }

private:
    // When value v was reached: seen, or between the seen values around it.
    double at(int v) const
    {
        if (m_at[v] >= 0)
            return m_at[v];
        int lo = v, hi = v;
        while (lo > 0 && m_at[lo] < 0)
            --lo;
        while (hi < m_total && m_at[hi] < 0)
            ++hi;
        if (m_at[lo] < 0 || m_at[hi] < 0)
            return -1.0;
        return m_at[lo] + (m_at[hi] - m_at[lo]) * (v - lo) / (hi - lo);
    }

    int m_total;
    QElapsedTimer m_timer;
    QVector<double> m_at;
    QMetaObject::Connection m_connection;
};

// Wall-clock and processor time of one run: of this process (the card) or of
// the children it waited for (a reference tool). On a shared machine the wall
// time carries the others' load, the processor time much less of it.
class RunClock
{
public:
    enum Whose { ThisProcess, Children };
    explicit RunClock(Whose whose) : m_whose(whose)
    {
        if (whose == ThisProcess)
            resetPeakMemory();
        m_cpuStart = cpuSeconds();
        m_wall.start();
    }
    struct Times {
        double wall = 0;
        double cpu = 0;
        double peakMB = 0; // this process only
    };
    Times stop() const
    {
        return {m_wall.nsecsElapsed() / 1e9, cpuSeconds() - m_cpuStart, m_whose == ThisProcess ? peakMemoryMB() : 0};
    }

    // The peak resident memory of this process since the last reset, in MB.
    static double peakMemoryMB()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
        return 0;
    }

private:
    // The kernel starts the peak anew from the present size.
    static void resetPeakMemory()
    {
        QFile refs(QStringLiteral("/proc/self/clear_refs"));
        if (refs.open(QIODevice::WriteOnly))
            refs.write("5");
    }
    double cpuSeconds() const
    {
        rusage u{};
        getrusage(m_whose == ThisProcess ? RUSAGE_SELF : RUSAGE_CHILDREN, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

    Whose m_whose;
    double m_cpuStart = 0;
    QElapsedTimer m_wall;
};

// The median of several alternating runs (the mean of the middle two for an even count).
inline double median(QVector<double> v)
{
    if (v.isEmpty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const int n = v.size();
    return n % 2 ? v.at(n / 2) : (v.at(n / 2 - 1) + v.at(n / 2)) / 2.0;
}

// Runs of the card and of the reference tool, alternating so that both see
// the same changes of load; prints each run and then the medians.
class BenchReport
{
public:
    BenchReport(const QString &what, const QString &reference, int files)
        : m_what(what), m_ref(reference), m_files(files)
    {
    }

    void addRun(const RunClock::Times &card, const RunClock::Times &ref, const QVector<double> &tenths)
    {
        m_card << card;
        m_refs << ref;
        m_ratios << (card.wall > 0 ? ref.wall / card.wall : 0.0);
        m_peaks << card.peakMB;
        if (!tenths.isEmpty())
            m_tenths << tenths;
        std::printf("run %d: card %.3f s (cpu %.3f s, peak %.0f MB), %s %.3f s (cpu %.3f s), ratio %.2f\n",
                    int(m_card.size()), card.wall, card.cpu, m_peaks.last(), qPrintable(m_ref), ref.wall, ref.cpu,
                    m_ratios.last());
        std::fflush(stdout);
    }

    static double median(const QVector<double> &v) { return ::median(v); }

    double medianRatio() const { return median(m_ratios); }

    void print() const
    {
        const int runs = m_card.size();
        auto wall = [](const QVector<RunClock::Times> &t) {
            QVector<double> v;
            for (const auto &x : t)
                v << x.wall;
            return median(v);
        };
        auto cpu = [](const QVector<RunClock::Times> &t) {
            QVector<double> v;
            for (const auto &x : t)
                v << x.cpu;
            return median(v);
        };
        const double card = wall(m_card), ref = wall(m_refs), ratio = medianRatio();
        std::printf("%s, %d files, median of %d alternating runs\n", qPrintable(m_what), m_files, runs);
        std::printf("  card:  %8.3f s  %8.3f ms per file  %8.0f files/s  (cpu %.3f s)\n", card,
                    card * 1000.0 / m_files, card > 0 ? m_files / card : 0.0, cpu(m_card));
        std::printf("  %-6s %8.3f s  %8.3f ms per file  %8.0f files/s  (cpu %.3f s)\n", qPrintable(m_ref + ':'),
                    ref, ref * 1000.0 / m_files, ref > 0 ? m_files / ref : 0.0, cpu(m_refs));
        std::printf("  ratio %s time / card time (median of the runs' ratios): %.2f (the card is %.2fx %s)\n",
                    qPrintable(m_ref), ratio, ratio >= 1.0 ? ratio : (ratio > 0 ? 1.0 / ratio : 0.0),
                    ratio >= 1.0 ? "faster" : "slower");
        if (!m_tenths.isEmpty()) {
            QVector<double> tenths;
            std::printf("  card ms per file, by tenth of the run (median of the runs):");
            for (int k = 0; k < 10; ++k) {
                QVector<double> v;
                for (const QVector<double> &t : m_tenths)
                    v << t.at(k);
                tenths << median(v);
                std::printf(" %.3f", tenths.last());
            }
            std::printf("\n  last tenth / first tenth: %.2f\n", tenths.first() > 0 ? tenths.last() / tenths.first() : 0.0);
        }
        std::printf("  card's peak memory: %.0f MB (highest of the runs)\n",
                    *std::max_element(m_peaks.constBegin(), m_peaks.constEnd()));
        std::fflush(stdout);
    }

private:
    QString m_what, m_ref;
    int m_files;
    QVector<RunClock::Times> m_card, m_refs;
    QVector<double> m_ratios, m_peaks;
    QVector<QVector<double>> m_tenths;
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

// The second number on the command line: how many alternating runs.
inline int benchRuns(int argc, char *argv[], int fallback)
{
    int seen = 0;
    for (int i = 1; i < argc; ++i) {
        bool ok = false;
        const int n = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (ok && n > 0 && ++seen == 2)
            return n;
    }
    return fallback;
}

