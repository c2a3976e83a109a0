// The mediDOK card over N generated 512 x 512 grey JPEG images of an export
// (a hundred per patient folder, each folder with its patient text file and
// the same image names as every other folder, so that every target name is
// taken many times over), against DCMTK's img2dcm called once per image,
// as a technician would script it.
//   bench_medidokcard [N] [RUNS]   (defaults 200 and 5; alternating runs, medians printed)

#include "BenchSupport.h"
#include "ImageFactory.h"

#include "KMEditAndSelect.h"
#include "ZImageImportDefWidget.h"
#include "ZMedidokCard.h"
#include "ZProgressWidget.h"

#include <QFile>
#include <QLineEdit>
#include <QToolButton>

int main(int argc, char *argv[])
{
    BenchEnvironment env;
    QApplication app(argc, argv);
    if (!BenchEnvironment::startLibrary())
        return 1;
    const int n = benchCount(argc, argv, 200);
    const int runs = benchRuns(argc, argv, 5);

    const QString source = env.path(QStringLiteral("export"));

    std::printf("writing %d images of 512 x 512 ...\n", n);
    std::fflush(stdout);
    // One image, copied: the card's work does not depend on the pixels.
    const QString model = env.path(QStringLiteral("model.jpg"));
    if (!ImageFactory::write(model, ImageFactory::Page{ImageFactory::Grey8, 512, 512}, "JPEG"))
        return 1;
    QStringList images;
    for (int i = 0; i < n; ++i) {
        const QString folder = source + QStringLiteral("/P%1").arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0) {
            QDir().mkpath(folder);
            QFile text(folder + QLatin1Char('/') + QFileInfo(folder).fileName() + QStringLiteral(".txt"));
            text.open(QIODevice::WriteOnly);
            text.write("Patientendaten\r\n" + QFileInfo(folder).fileName().toLatin1()
                       + "\tM\xfcller\tJ\xfcrgen\t12.03.1950\r\n");
        }
        const QString image = folder + QStringLiteral("/IMG_20100315.%1.jpg").arg(i % 100 + 1);
        if (!QFile::copy(model, image))
            return 1;
        images << image;
    }
    const int sources = n + (n + 99) / 100;

    ZMedidokCard card;
    card.importDef->sourceDirEdit->setText(source);
    showCard(card);

    BenchReport report(QStringLiteral("mediDOK export of 512 x 512 grey JPEG images"), QStringLiteral("img2dcm"), n);
    for (int r = 0; r < runs; ++r) {
        // Each run into empty folders, so both write every file anew.
        const QString target = env.path(QStringLiteral("target%1").arg(r));
        const QString reference = env.path(QStringLiteral("reference%1").arg(r));
        QDir().mkpath(target);
        QDir().mkpath(reference);
        card.exportDirEdit->setText(target);

        ChunkTimes chunks(card.progress->progressBar, sources);
        const RunClock cardClock(RunClock::ThisProcess);
        card.progress->startButton->click();
        const RunClock::Times cardTimes = cardClock.stop();
        if (card.progress->successEdit->text() != QString::number(n) || card.progress->errorEdit->text() != "0") {
            std::fprintf(stderr, "card converted %s files with %s errors, expected %d\n",
                         qPrintable(card.progress->successEdit->text()), qPrintable(card.progress->errorEdit->text()),
                         n);
            return 1;
        }

        const RunClock toolClock(RunClock::Children);
        for (int i = 0; i < images.size(); ++i) {
            const QStringList args{QStringLiteral("-q"), QStringLiteral("-k"),
                                   QStringLiteral("PatientName=M\xc3\xbcller^J\xc3\xbcrgen"), images.at(i),
                                   reference + QStringLiteral("/%1.dcm").arg(i)};
            if (QProcess::execute(QStringLiteral("img2dcm"), args) != 0) {
                std::fprintf(stderr, "img2dcm failed on %s\n", qPrintable(images.at(i)));
                return 1;
            }
        }
        report.addRun(cardTimes, toolClock.stop(), chunks.tenths());
    }
    report.print();
    return 0;
}
