#include "ZFileSearchCard.h"

#include "ZCardHelpers.h"
#include "ZFileSearchRules.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>

static QVBoxLayout *boxLayout(QGroupBox *box)
{
    auto *l = new QVBoxLayout(box);
    l->setContentsMargins(5, 5, 5, 5);
    l->setSpacing(2);
    return l;
}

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
    progress->successLabel->setText(tr("kopiert:"));
    progress->errorLabel->setText(tr("Fehler / überspr.:"));
    column->addWidget(statusBox);

    QGroupBox *logBox = createLogBox();
    logBox->setParent(page);
    column->addWidget(logBox);

    setOptionBoxes({sourceBox, excludeBox, includeBox, targetBox});
}

ZFileSearchCard::~ZFileSearchCard() = default;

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

void ZFileSearchCard::runJob()
{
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

    showBusy(tr("Quellen - Suche Dateien - Zusammenstellung der Dateiliste"));
    const QStringList sources = searchFiles(importDef->sourceDirEdit->text(), includePatterns, excludePatterns,
                                            importDef->includeSubdirsCheck->isChecked());
    QString total = tr("Quellen: %1").arg(sources.size());
    setText(progress->totalCountEdit, total);

    showBusy(tr("Exclude - Suche Dateien - Zusammenstellung der Dateiliste"));
    const QStringList excluded = searchFolders(excludeDirEdits, includePatterns, excludePatterns);
    total += QStringLiteral(" / ") + tr("Excl.: %1").arg(excluded.size());
    setText(progress->totalCountEdit, total);

    showBusy(tr("Include - Suche Dateien - Zusammenstellung der Dateiliste"));
    const QStringList included = searchFolders(includeDirEdits, includePatterns, excludePatterns);
    total += QStringLiteral(" / ") + tr("Incl.: %1").arg(included.size());
    setText(progress->totalCountEdit, total);

    ZFileSearchRules rules;
    rules.setExcludeFiles(excluded);
    rules.setIncludeFiles(included);

    startLoop(sources.size(), tr("Dateisuche wird gestartet"), QStringLiteral("start search process"));
    const QString targetDir = targetDirEdit->text();
    int copied = 0, errors = 0, skipped = 0;
    for (int i = 0; i < sources.size(); ++i) {
        const QString &path = sources.at(i);
        beginFile(i, path);
        showStep(tr("prüfe Include-Liste"));
        const QString name = getFileName(path, true);

        bool copy = true;
        if (rules.isIncluded(name)) {
            logLine(QStringLiteral("file found in include list"), LogColorInfo);
        } else {
            showStep(tr("prüfe Exclude-Liste"));
            switch (rules.compareWithExcluded(name, QFileInfo(path).size())) {
            case ZFileSearchRules::SameSize:
                logLine(QStringLiteral("file found in exclude list with same file size"), LogColorInfo);
                copy = false;
                break;
            case ZFileSearchRules::DifferentSize:
                logLine(QStringLiteral("file found in exclude list but has different file size"), LogColorInfo);
                break;
            case ZFileSearchRules::NotExcluded:
                break;
            }
        }

        if (!copy) {
            ++skipped;
        } else {
            showStep(tr("kopiere Datei"));
            const QString dest = adaptFileOrPathToSystem(targetDir + QLatin1Char('/') + name);
            // QFile::copy never replaces a file: a second source of the same
            // name fails here instead of overwriting the first one's copy.
            if (QFile::copy(path, dest)) {
                logLine(QStringLiteral("file %1 copied to target dir").arg(name), LogColorInfo);
                ++copied;
            } else {
                logLine(QStringLiteral("failed to copy file %1 to target dir").arg(name), LogColorFailure);
                ++errors;
            }
        }
        setText(progress->successEdit, QString::number(copied));
        setText(progress->errorEdit, QStringLiteral("%1 / %2").arg(errors).arg(skipped));
        processEvents();
        if (!endFile())
            break;
    }
    endRun(tr("Dateisuche abgebrochen"), QStringLiteral("file search process canceled by user"),
           tr("Dateisuche beendet"), QStringLiteral("file search process finished"));
}
