#include "QuorinTest.h"
#include "archive/CardTestSupport.h"
#include "DicomFactory.h"

#include "KMConfig.h"
#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMXRayJournal.h"
#include "ZConversionCard.h"
#include "ZFileSearchCard.h"
#include "ZImageImportDefWidget.h"
#include "ZJournalCard.h"
#include "ZPSCard.h"
#include "ZProgressWidget.h"
#include "ZTageditCard.h"
#include "ZThumbCard.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableWidget>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace CardTest;

namespace {

// The conversion frame with a step that takes every file.
class PassConversionCard : public ZConversionCard
{
    Q_OBJECT
public:
    static Frame frame()
    {
        Frame f;
        f.settingsGroup = QStringLiteral("UnlistedTest");
        f.doneFolder = false;
        f.startLogLine = QStringLiteral("start test conversion");
        return f;
    }
    PassConversionCard() : ZConversionCard(frame(), nullptr) {}

protected:
    void convertFile(const QString &) override { ++successes; }
};

// A card made ready to run over source, with the fields the test reads.
struct Driven {
    std::unique_ptr<ZCard> card;
    QLineEdit *total = nullptr;
    QLineEdit *errors = nullptr;
    QTableWidget *table = nullptr; // cards with an error protocol
};

void clearFilters(ZImageImportDefWidget *def, const QString &source)
{
    def->sourceDirEdit->setText(source);
    def->includeFilterEdit->clear();
    def->excludeFilterEdit->clear();
    def->includeSubdirsCheck->setChecked(true);
}

Driven drive(const QString &name, const QString &source, const QString &target)
{
    Driven d;
    if (name == QLatin1String("thumbnails")) {
        auto *card = new ZThumbCard;
        clearFilters(card->importDef, source);
        card->thumbDirEdit->setText(target);
        d = {std::unique_ptr<ZCard>(card), card->progress->totalCountEdit, card->progress->errorEdit};
    } else if (name == QLatin1String("presentation states")) {
        auto *card = new ZPSCard;
        card->sourceDirEdit->setText(source);
        card->targetDirEdit->setText(target);
        d = {std::unique_ptr<ZCard>(card), card->progress->totalCountEdit, card->progress->errorEdit};
    } else if (name == QLatin1String("tag editor")) {
        auto *card = new ZTageditCard;
        clearFilters(card->importDef, source);
        card->targetDirRadio->setChecked(true);
        card->targetDirEdit->setText(target);
        d = {std::unique_ptr<ZCard>(card), card->progress->totalCountEdit, card->progress->errorEdit};
    } else if (name == QLatin1String("journal")) {
        auto *card = new ZJournalCard;
        card->filesRadio->setChecked(true);
        clearFilters(card->importDef, source);
        card->targetDirEdit->setText(target);
        // The columns in use without a tag: kept empty.
        KMMessageBox::setNextAnswers({QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Yes});
        d = {std::unique_ptr<ZCard>(card), card->totalCountEdit, card->errorEdit};
    } else if (name == QLatin1String("file search")) {
        auto *card = new ZFileSearchCard;
        clearFilters(card->importDef, source);
        card->targetDirEdit->setText(target);
        d = {std::unique_ptr<ZCard>(card), card->progress->totalCountEdit, card->progress->errorEdit};
    } else {
        auto *card = new PassConversionCard;
        clearFilters(card->importDef, source);
        card->exportDirEdit->setText(target);
        d = {std::unique_ptr<ZCard>(card), card->progress->totalCountEdit, card->progress->errorEdit,
             card->errorTable};
    }
    return d;
}

} // namespace

class TestUnlistedSources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }
    void init()
    {
        KMMessageBox::clearShown();
        KMMessageBox::setNextAnswers({});
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = QStringLiteral("./Caches/xray.journal");
    }

    // A name the system's encoding cannot give back and a folder the program
    // may not read are passed over by the listing; each card says so with a
    // failure line (and a row where it keeps an error protocol), counts them
    // as errors and in the total, and leaves them alone.
    void unlistedAreReportedAndCounted_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("extension");   // of the sources (the card's filter)
        QTest::addColumn<bool>("subdirs");         // whether the card searches below the folder
        QTest::addColumn<QString>("totalFormat");  // %1: listed + unlisted
        QTest::addColumn<QString>("errorsFormat"); // %1: unlisted
        QTest::newRow("thumbnails") << "thumbnails" << "dcm" << true << "%1" << "%1";
        QTest::newRow("presentation states, one folder") << "presentation states" << "pre" << false << "%1" << "%1";
        QTest::newRow("tag editor") << "tag editor" << "dcm" << true << "%1" << "%1";
        QTest::newRow("journal, files mode") << "journal" << "dcm" << true << "%1" << "%1";
        QTest::newRow("file search") << "file search" << "dcm" << true << "Quellen: %1 / Excl.: 0 / Incl.: 0"
                                     << "%1 / 0";
        QTest::newRow("conversion frame") << "conversion" << "dcm" << true << "%1" << "%1";
    }

    void unlistedAreReportedAndCounted()
    {
        QFETCH(QString, card);
        QFETCH(QString, extension);
        QFETCH(bool, subdirs);
        QFETCH(QString, totalFormat);
        QFETCH(QString, errorsFormat);

        const QString tag = QStringLiteral("unlisted-") + QString(card).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString source = QuorinTest::freshDir(tag + QStringLiteral("/source"));
        const QString target = QuorinTest::freshDir(tag + QStringLiteral("/target"));
        DicomFactory::Options o;
        o.patientId = tag;
        const QString good = source + QStringLiteral("/good.") + extension;
        QVERIFY(DicomFactory::writeMonochrome(good, o).ok);
        QVERIFY(QDir().mkpath(source + QStringLiteral("/locked")));
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/locked/inner.") + extension, o).ok);
        const QByteArray raw = QFile::encodeName(source);
        const QByteArray latin = raw + "/M\xfcller." + extension.toLatin1();
        QVERIFY(writeFile(source + QStringLiteral("/latin"), "not touched"));
        QVERIFY(::rename(raw + "/latin", latin) == 0);
        QVERIFY(::chmod(raw + "/locked", 0) == 0);

        Driven d = drive(card, source, target);
        const int mark = getLog()->count();
        bool folderLocked = false;
        {
            QuorinTest::PermissionsEnforced enforced;
            // Where root cannot be kept out of the folder, only the name is left to report.
            folderLocked = enforced.active();
            d.card->startstop();
        }
        ::chmod(raw + "/locked", 0755);
        QVERIFY(!d.card->isRunning());

        const QString latinShown = source + QStringLiteral("/M\\xFCller.") + extension;
        QStringList expectedLines{QStringLiteral("file name cannot be read - file not processed: ") + latinShown};
        QStringList expectedRows{latinShown};
        if (folderLocked && subdirs) {
            // The folder's entries come before the sub-folder searched after it.
            expectedLines << QStringLiteral("folder cannot be read - files in it not processed: ") + source
                                 + QStringLiteral("/locked");
            expectedRows << source + QStringLiteral("/locked");
        }
        const int unlisted = expectedLines.size();
        // A folder that could be read gives its file to the list.
        const int listed = 1 + (subdirs && !folderLocked ? 1 : 0);

        QStringList failures;
        for (int i = mark; i < getLog()->count(); ++i) {
            if (getLog()->entry(i).color == LogColorFailure && getLog()->entry(i).text.contains(QStringLiteral("cannot be read")))
                failures << getLog()->entry(i).text;
        }
        QCOMPARE(failures, expectedLines);
        if (d.table) {
            QStringList rows;
            for (int r = 0; r < d.table->rowCount(); ++r)
                rows << d.table->item(r, 0)->text();
            QCOMPARE(rows, expectedRows);
            QVERIFY(d.table->item(0, 1)->text().contains(QStringLiteral("nicht lesbar")));
        }
        QCOMPARE(d.total->text(), totalFormat.arg(listed + unlisted));
        QCOMPARE(d.errors->text(), errorsFormat.arg(unlisted));
        QVERIFY(::access(latin.constData(), F_OK) == 0);
        QVERIFY(QFileInfo::exists(source + QStringLiteral("/locked/inner.") + extension));
        ::unlink(latin.constData());
    }

    // A named pipe among the sources would hold the run at its open for
    // good; a killed run's temporary file would be taken for one more
    // source. Every card names the pipe as an error (row, failure line,
    // counted) without opening it, and passes over the leftover with an
    // information line, leaving both where they are.
    void specialFilesAndLeftovers_data() { unlistedAreReportedAndCounted_data(); }

    void specialFilesAndLeftovers()
    {
        QFETCH(QString, card);
        QFETCH(QString, extension);
        QFETCH(QString, totalFormat);
        QFETCH(QString, errorsFormat);

        const QString tag = QStringLiteral("special-") + QString(card).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString source = QuorinTest::freshDir(tag + QStringLiteral("/source"));
        const QString target = QuorinTest::freshDir(tag + QStringLiteral("/target"));
        DicomFactory::Options o;
        o.patientId = tag;
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/good.") + extension, o).ok);
        const QString pipe = source + QStringLiteral("/pipe.") + extension;
        QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0644) == 0);
        // What a killed in-place save leaves: a complete copy under the temporary name.
        const QString leftover = source + QStringLiteral("/.quorin-Xy12ab.part");
        QVERIFY(DicomFactory::writeMonochrome(leftover, o).ok);

        Driven d = drive(card, source, target);
        const int mark = getLog()->count();
        d.card->startstop();
        QVERIFY(!d.card->isRunning());

        QStringList failures, leftovers;
        for (int i = mark; i < getLog()->count(); ++i) {
            const KMLogEntry &e = getLog()->entry(i);
            if (e.color == LogColorFailure && e.text.contains(QStringLiteral("regular file")))
                failures << e.text;
            if (e.text.contains(QStringLiteral(".quorin-")))
                leftovers << QString::number(e.color) + QLatin1Char(' ') + e.text;
        }
        QCOMPARE(failures, QStringList{QStringLiteral("not a regular file - file not processed: ") + pipe});
        // The presentation-state card lists only its own kind of file.
        const bool taken = card != QLatin1String("presentation states");
        QCOMPARE(leftovers,
                 taken ? QStringList{QStringLiteral("2 temporary file of an interrupted run left in place - not "
                                                    "processed: ") + leftover}
                       : QStringList());
        if (d.table) {
            QCOMPARE(d.table->rowCount(), 1);
            QCOMPARE(d.table->item(0, 0)->text(), pipe);
            QVERIFY(d.table->item(0, 1)->text().contains(QStringLiteral("benannte Pipe")));
        }
        QCOMPARE(d.total->text(), totalFormat.arg(2));
        QCOMPARE(d.errors->text(), errorsFormat.arg(1));
        QVERIFY(QFileInfo(pipe).exists() && !QFileInfo(pipe).isFile());
        QVERIFY(QFileInfo::exists(leftover));
    }
};

QUORIN_TEST_MAIN(TestUnlistedSources)
#include "tst_unlistedsources.moc"
