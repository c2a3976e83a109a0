// The PerkinElmer card over N generated 1024 x 1024 16-bit DX images of a
// detector backup (a hundred per folder, each folder with its backup.ini),
// against copying the same tree and one DCMTK dcmodify call over all copies
// making the same changes (procedure code, dates, new UIDs, generator
// values). Several alternating runs; the median of the ratios is printed.
//   bench_perkinelmercard [N] [RUNS]   (defaults 100 and 3; the reference figure uses 2000 and 5)

#include "BenchSupport.h"

#include "KMEditAndSelect.h"
#include "ZImageImportDefWidget.h"
#include "ZPerkinElmerCard.h"
#include "ZProgressWidget.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QToolButton>


int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 100);
    const int runs = benchRuns(argc, argv, 3);

    const QString source = env.path(QStringLiteral("backup"));
    const QString target = env.path(QStringLiteral("target"));
    const QString copies = env.path(QStringLiteral("copies"));
    QDir().mkpath(target);

    // writeBenchImages names its files *.dcm, which the card's default filter
    // excludes; the detector's own files carry no extension.
    const QStringList written = writeBenchImages(source, n, 1024, 16);
    if (written.size() != n)
        return 1;
    for (const QString &f : written) {
        const QString plain = f.chopped(4);
        QFile::rename(f, plain);
        const QString ini = QFileInfo(plain).absolutePath() + QStringLiteral("/backup.ini");
        if (!QFileInfo::exists(ini)) {
            QFile out(ini);
            out.open(QIODevice::WriteOnly);
            out.write("[DETECTOR]\r\nPCode=PC-4711\r\n[GENERATOR]\r\nKV=70\r\nMAS=12,5\r\nDGYCM2=3,75\r\nMS=125\r\n"
                      "MA=250\r\n");
        }
    }
    const int sources = filesBelow(source).size();

    ZPerkinElmerCard card;
    card.importDef->sourceDirEdit->setText(source);
    card.exportDirEdit->setText(target);
    showCard(card);

    const QStringList modify{QStringLiteral("-nb"),  QStringLiteral("-gst"), QStringLiteral("-gse"),
                             QStringLiteral("-gin"), QStringLiteral("-i"),   QStringLiteral("PatientName=PC-4711"),
                             QStringLiteral("-i"),   QStringLiteral("PatientID=PC-4711"),
                             QStringLiteral("-i"),   QStringLiteral("StudyDate=20240101"),
                             QStringLiteral("-i"),   QStringLiteral("StudyTime=101010"),
                             QStringLiteral("-i"),   QStringLiteral("SeriesDate=20240101"),
                             QStringLiteral("-i"),   QStringLiteral("SeriesTime=101010"),
                             QStringLiteral("-i"),   QStringLiteral("AcquisitionDate=20240101"),
                             QStringLiteral("-i"),   QStringLiteral("AcquisitionTime=101010"),
                             QStringLiteral("-i"),   QStringLiteral("KVP=70"),
                             QStringLiteral("-i"),   QStringLiteral("Exposure=13"),
                             QStringLiteral("-i"),   QStringLiteral("ImageAndFluoroscopyAreaDoseProduct=3.75"),
                             QStringLiteral("-i"),   QStringLiteral("ExposureTime=125"),
                             QStringLiteral("-i"),   QStringLiteral("XRayTubeCurrent=250"),
                             QStringLiteral("-i"),   QStringLiteral("SeriesNumber=1"),
                             QStringLiteral("-i"),   QStringLiteral("InstanceNumber=1"),
                             QStringLiteral("-i"),   QStringLiteral("Modality=DX")};

    BenchReport report(QStringLiteral("PerkinElmer backup of 1024 x 1024 16-bit DX images"),
                       QStringLiteral("cp+dcmodify"), n);
    for (int run = 0; run < runs; ++run) {
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        ChunkTimes chunks(card.progress->progressBar, sources);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        if (card.progress->successEdit->text() != QString::number(n) || card.progress->errorEdit->text() != "0") {
            std::fprintf(stderr, "card converted %s files with %s errors, expected %d\n",
                         qPrintable(card.progress->successEdit->text()), qPrintable(card.progress->errorEdit->text()), n);
            return 1;
        }

        // The reference writes new files too: a copy of the tree, then dcmodify over the copies.
        QDir(copies).removeRecursively();
        const RunClock toolClock(RunClock::Children);
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), source, copies}) != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        QStringList images;
        for (const QString &f : filesBelow(copies)) {
            if (!f.endsWith(QLatin1String("backup.ini")))
                images << f;
        }
        if (QProcess::execute(QStringLiteral("dcmodify"), modify + images) != 0) {
            std::fprintf(stderr, "dcmodify failed\n");
            return 1;
        }
        report.addRun(cardTimes, toolClock.stop(), chunks.tenths());
    }
    report.print();
    return 0;
}
