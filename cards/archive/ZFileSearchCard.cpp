/*
 * Builds the file search page (a source folder with its filters, three exclude and three include
 * folders, a target folder, status and log) and runs the copy. runJob checks the folders, lists
 * the sources, lists the exclude and include folders with the source's filter patterns and hands
 * both lists to ZFileSearchRules. It then decides per source: an included name is copied, an
 * excluded name of the same size is passed over, and anything else is copied flat into the target.
 * Copies are queued in a KMCopyBatch and committed in groups, and each file's lines wait in a
 * PendingFile until finishFiles writes and counts them.
 */
#include "ZFileSearchCard.h"

#include "ZCardHelpers.h"
#include "ZFileSearchRules.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMCopyBatch.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>

#include <utility>

// Gives every group box of the page the same margins (5) and spacing (2).
static QVBoxLayout *boxLayout(QGroupBox *box)
{
    auto *l = new QVBoxLayout(box);
    l->setContentsMargins(5, 5, 5, 5);
    l->setSpacing(2);
    return l;
}

// Long explanations wrap instead of widening the scrolling page.
static QLabel *wrappedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

ZFileSearchCard::ZFileSearchCard(QWidget *parent) : ZCard(parent)
{
    QWidget *page = createScrollPage();
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(5);

    // The keys read here (SourceDir, ExcludeDir0 to ExcludeDir2, IncludeDir0 to IncludeDir2,
    // TargetDir) are the ones saveSettings writes; a key renamed on one side only loses its stored
    // folder.
    setSettingsGroup(QStringLiteral("FileSearch"));
    const auto settings = openSettings();

    sourceBox = new QGroupBox(tr("Quelle"), page);
    QVBoxLayout *source = boxLayout(sourceBox);
    source->addWidget(new QLabel(tr("Geben Sie hier das zu untersuchende Quellverzeichnis an."), sourceBox));
    importDef = new ZImageImportDefWidget(sourceBox, false);
    importDef->loadSettings(*settings, QStringLiteral("SourceDir"), QStringLiteral("*.dcm"));
    importDef->grid()->setContentsMargins(5, 5, 5, 5);
    importDef->grid()->setSpacing(2);
    source->addWidget(importDef);
    column->addWidget(sourceBox);

    excludeBox = new QGroupBox(tr("Exclude"), page);
    QVBoxLayout *exclude = boxLayout(excludeBox);
    exclude->addWidget(wrappedLabel(
        tr("Geben Sie hier die Verzeichnisse an, in denen sich bereits Dateien befinden, die nicht noch einmal "
           "kopiert werden sollen. Unterscheiden sich die Dateien in der Dateigröße, werden sie dennoch kopiert. Es "
           "müssen nicht alle Verzeichnisse angegeben werden. Es gelten auch für diese Verzeichnisse die oben "
           "angegebenen Optionen für Include- und Exclude-Filter, sowie für das einbeziehen von "
           "Unterverzeichnissen."),
        excludeBox));
    // One field per folderFields slot, three here, each restored from its numbered key; an empty
    // field is passed over when the run searches.
    for (int i = 0; i < folderFields; ++i) {
        excludeDirEdits[i] = new KMEditAndSelectDir(excludeBox);
        excludeDirEdits[i]->setText(settings->value(QStringLiteral("ExcludeDir%1").arg(i)).toString());
        exclude->addWidget(excludeDirEdits[i]);
    }
    column->addWidget(excludeBox);

    includeBox = new QGroupBox(tr("Include"), page);
    QVBoxLayout *include = boxLayout(includeBox);
    include->addWidget(wrappedLabel(
        tr("Geben Sie hier die Verzeichnisse an, in denen sich Dateien befinden, die nochmals kopiert werden "
           "sollen, obwohl sie eventuell in einem der Excludeverzeichnisse vorhenden sind. Es müssen nicht alle "
           "Verzeichnisse angegeben werden. Es gelten auch für diese Verzeichnisse die oben angegebenen Optionen "
           "für Include- und Exclude-Filter, sowie für das einbeziehen von Unterverzeichnissen."),
        includeBox));
    for (int i = 0; i < folderFields; ++i) {
        includeDirEdits[i] = new KMEditAndSelectDir(includeBox);
        includeDirEdits[i]->setText(settings->value(QStringLiteral("IncludeDir%1").arg(i)).toString());
        include->addWidget(includeDirEdits[i]);
    }
    column->addWidget(includeBox);

    targetBox = new QGroupBox(tr("Ziel"), page);
    QVBoxLayout *target = boxLayout(targetBox);
    target->addWidget(new QLabel(tr("Geben Sie hier das Zielverzeichnis für die Kopien an."), targetBox));
    targetDirEdit = new KMEditAndSelectDir(targetBox);
    targetDirEdit->setText(settings->value(QStringLiteral("TargetDir")).toString());
    target->addWidget(targetDirEdit);
    column->addWidget(targetBox);

    statusBox = createStatusBox();
    statusBox->setParent(page);
    // The error field holds errors and skipped files together, as showCounts writes them.
    progress->successLabel->setText(tr("kopiert:"));
    progress->errorLabel->setText(tr("Fehler / überspr.:"));
    column->addWidget(statusBox);

    QGroupBox *logBox = createLogBox();
    logBox->setParent(page);
    column->addWidget(logBox);

    setOptionBoxes({sourceBox, excludeBox, includeBox, targetBox});
}

ZFileSearchCard::~ZFileSearchCard() = default;

// Writes back every field the constructor restored, under the same keys and indexes.
void ZFileSearchCard::saveSettings()
{
    const auto settings = openSettings();
    importDef->saveSettings(*settings, QStringLiteral("SourceDir"));
    for (int i = 0; i < folderFields; ++i)
        settings->setValue(QStringLiteral("ExcludeDir%1").arg(i), excludeDirEdits[i]->text());
    for (int i = 0; i < folderFields; ++i)
        settings->setValue(QStringLiteral("IncludeDir%1").arg(i), includeDirEdits[i]->text());
    settings->setValue(QStringLiteral("TargetDir"), targetDirEdit->text());
}

// Lists each non-empty field's folder with the source's patterns and joins the results in field
// order, so a name under the first field comes before the same name under the second; duplicates
// stay in the list, and ZFileSearchRules keeps the first of a name.
QStringList ZFileSearchCard::searchFolders(KMEditAndSelectDir *const *fields, const QStringList &include,
                                           const QStringList &exclude)
{
    QStringList files;
    for (int i = 0; i < folderFields; ++i) {
        const QString dir = fields[i]->text();
        // These folders are always searched with their sub-folders.
        if (!dir.isEmpty())
            files += searchFiles(dir, include, exclude, true);
    }
    return files;
}

// Each file's lines and counts, in the order of the files, once its
// group's copies have their names (results: those of the group's copies).
void ZFileSearchCard::finishFiles(const QVector<KMCopyBatch::Result> &results, QList<PendingFile> &waiting,
                                  Counts &counts)
{
    if (waiting.isEmpty())
        return;
    // Results hold one entry per copied file, in the order the copies were added; next moves only
    // on copied files, so a file that was passed over takes no result. value() gives a default
    // Result past the end instead of reading out of range.
    int next = 0;
    for (const PendingFile &file : qAsConst(waiting)) {
        file.lines.writeToLog();
        if (!file.copied) {
            ++counts.skipped;
        } else if (results.value(next++).ok) {
            logLine(QStringLiteral("file %1 copied to target dir").arg(file.name), LogColorInfo);
            ++counts.copied;
        } else {
            // The copy never replaces a file: a second source of the same
            // name fails here instead of overwriting the first one's copy.
            logLine(QStringLiteral("failed to copy file %1 to target dir").arg(file.name), LogColorFailure);
            ++counts.errors;
        }
    }
    // The list is cleared before the counts are shown, so a later call with the same list writes
    // no line twice.
    waiting.clear();
    showCounts(counts);
}

// The group with the worker may take a while (large files, a slow disk's
// flush): the window and the stop button stay alive meanwhile.
QVector<KMCopyBatch::Result> ZFileSearchCard::finishGroup(KMCopyBatch &copies)
{
    // Polls the commit with a short wait, handling events between polls until it is done, then
    // collects one result per copy of the group.
    while (!copies.waitForCommit(20))
        processEventsNow();
    return copies.finishCommit();
}

void ZFileSearchCard::showCounts(const Counts &counts)
{
    // For example, 2 errors and 5 skipped files read "2 / 5".
    setText(progress->successEdit, QString::number(counts.copied));
    setText(progress->errorEdit, QStringLiteral("%1 / %2").arg(counts.errors).arg(counts.skipped));
    processEvents();
}

void ZFileSearchCard::runJob()
{
    // Each failed check returns before beginRun, so nothing of the run is started.
    if (!checkDirectory(importDef->sourceDirEdit, tr("Quelle"), false))
        return;
    for (KMEditAndSelectDir *field : excludeDirEdits)
        if (!checkDirectory(field, tr("Exclude"), true))
            return;
    for (KMEditAndSelectDir *field : includeDirEdits)
        if (!checkDirectory(field, tr("Include"), true))
            return;
    if (!checkDirectory(targetDirEdit, tr("Ziel"), false))
        return;

    beginRun(SaveBeforeSwitch);
    startClock();

    const QStringList includePatterns = importDef->includePatterns();
    const QStringList excludePatterns = importDef->excludePatterns();

    const QStringList sources = searchSourceFiles(tr("Quellen - Suche Dateien - Zusammenstellung der Dateiliste"));
    // The total line grows in three steps: with 40 listed sources, 2 unlisted entries, 10 excluded
    // and 3 included files it reads "Quellen: 42 / Excl.: 10 / Incl.: 3".
    QString total = tr("Quellen: %1").arg(sources.size() + unlistedCount());
    setText(progress->totalCountEdit, total);

    showBusy(tr("Exclude - Suche Dateien - Zusammenstellung der Dateiliste"));
    const QStringList excluded = searchFolders(excludeDirEdits, includePatterns, excludePatterns);
    total += QStringLiteral(" / ") + tr("Excl.: %1").arg(excluded.size());
    setText(progress->totalCountEdit, total);

    showBusy(tr("Include - Suche Dateien - Zusammenstellung der Dateiliste"));
    const QStringList included = searchFolders(includeDirEdits, includePatterns, excludePatterns);
    total += QStringLiteral(" / ") + tr("Incl.: %1").arg(included.size());
    setText(progress->totalCountEdit, total);

    // Both lists are hashed once here; the order of excluded decides which exclude file of a name
    // is compared.
    ZFileSearchRules rules;
    rules.setExcludeFiles(excluded);
    rules.setIncludeFiles(included);

    startLoop(sources.size(), tr("Dateisuche wird gestartet"), QStringLiteral("start search process"));
    const QString targetDir = targetDirEdit->text();
    Counts counts;
    // reportUnlisted is handed the error count, and the counts are shown at once when the listing
    // left anything out.
    reportUnlisted(counts.errors);
    if (unlistedCount() > 0)
        showCounts(counts);
    // The copies are flushed to disk in groups before they get their names;
    // a file's log lines wait for its group, so that each file's lines stay
    // together and "copied" is only said of a copy that is safe. A group is
    // copied, flushed and named on a worker while the next one is gathered;
    // its lines go out before any of the next group's.
    KMCopyBatch copies;
    QList<PendingFile> waiting;              // the group being gathered
    QList<QList<PendingFile>> committing;    // the groups with workers, oldest first
    // Waits for the oldest group's commit, hands its results to that group's files and drops it,
    // so groups finish in the order they were started and their lines never interleave.
    auto finishOldestGroup = [&] {
        const QVector<KMCopyBatch::Result> results = finishGroup(copies);
        finishFiles(results, committing.first(), counts);
        committing.removeFirst();
    };
    for (int i = 0; i < sources.size(); ++i) {
        const QString &path = sources.at(i);
        beginFile(i, path, false);
        PendingFile file;
        file.lines.info(QStringLiteral("processing file: %1").arg(path));
        showStep(tr("prüfe Include-Liste"));
        // The name alone is both the key for the rule lists and the copy's name in the flat
        // target, so two sources of one name meet at the same target file.
        file.name = getFileName(path, true);

        bool copy = true;
        // An included name is copied without any size comparison, so the include folders override
        // the exclude folders.
        if (rules.isIncluded(file.name)) {
            file.lines.info(QStringLiteral("file found in include list"));
        } else {
            showStep(tr("prüfe Exclude-Liste"));
            switch (rules.compareWithExcluded(file.name, path)) {
            case ZFileSearchRules::SameSize:
                file.lines.info(QStringLiteral("file found in exclude list with same file size"));
                copy = false;
                break;
            case ZFileSearchRules::DifferentSize:
                file.lines.info(QStringLiteral("file found in exclude list but has different file size"));
                break;
            case ZFileSearchRules::NotExcluded:
                break;
            }
        }
        if (copy) {
            showStep(tr("kopiere Datei"));
            file.copied = true;
            copies.add(path, adaptFileOrPathToSystem(targetDir + QLatin1Char('/') + file.name));
        }
        waiting.append(file);
        // Groups whose commit is already done are finished here without blocking, oldest first.
        while (!committing.isEmpty() && copies.commitDone())
            finishOldestGroup();
        if (copies.pending() == 0 && committing.isEmpty()) {
            // Nothing to flush and no group before: the lines need not wait.
            finishFiles({}, waiting, counts);
        } else if (copies.isDue()) {
            if (committing.size() >= KMCopyBatch::maxGroupsCommitting)
                finishOldestGroup();
            copies.startCommit();
            // std::exchange moves the gathered files into the queue and leaves waiting empty for
            // the next group.
            committing.append(std::exchange(waiting, {}));
        }
        // On a stop the loop ends, but the copies already queued are still committed below and
        // each queued file still gets its lines and its count.
        if (!endFile())
            break;
    }
    // The last, partly gathered group is committed even though it is not due.
    if (copies.pending() > 0) {
        copies.startCommit();
        committing.append(std::exchange(waiting, {}));
    }
    while (!committing.isEmpty())
        finishOldestGroup();
    // Files left here were gathered after the last commit and hold no copy, so they need no
    // results; their lines come after every group's.
    finishFiles({}, waiting, counts);
    endRun(tr("Dateisuche abgebrochen"), QStringLiteral("file search process canceled by user"),
           tr("Dateisuche beendet"), QStringLiteral("file search process finished"));
}
