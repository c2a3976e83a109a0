#pragma once

#include "startup.h"

#include "KMMessageBox.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QVector>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

// A benchmark runs headless in a temporary folder of its own: home, settings,
// working folder and "Quorin.ini" live there and are removed at the end, so
// a run never touches the user's settings or caches.
class BenchEnvironment
{
public:
    BenchEnvironment() : m_root(QDir::tempPath() + QStringLiteral("/quorin-bench-XXXXXX"))
    {
        const QString base = m_root.path();
        QDir(base).mkpath(QStringLiteral("home/.config"));
        QDir(base).mkpath(QStringLiteral("work"));
        qputenv("HOME", (base + QStringLiteral("/home")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (base + QStringLiteral("/home/.config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (base + QStringLiteral("/home/.local/share")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (base + QStringLiteral("/home/.cache")).toLocal8Bit());
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QDir::setCurrent(base + QStringLiteral("/work"));
        QStandardPaths::setTestModeEnabled(true);
        // No box may wait for a click that never comes.
        KMMessageBox::setSeamEnabled(true);
        setApplicationNames();
    }

    ~BenchEnvironment() { QDir::setCurrent(QDir::tempPath()); }

    bool isValid() const { return m_root.isValid(); }
    QString path(const QString &name) const { return m_root.path() + QStringLiteral("/work/") + name; }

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

private:
    QTemporaryDir m_root;
};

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
