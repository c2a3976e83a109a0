/*
 * Copies presentation states ("*.pre") from a source folder into a two-level cache below a target
 * folder, each under its base name with ".ps". The constructor builds the options, status and log
 * boxes and fills both folder fields from the "PS" settings group; saveSettings writes them back.
 * runJob checks both folders and lists the files. For each file it derives the destination with
 * cacheFilePath, skips files already there, and shows copies, skips and errors in the status
 * fields until endFile returns false. cacheSubPath picks the two folder levels from the digits of
 * the name.
 */
#include "ZPSCard.h"

#include "ZProgressWidget.h"

#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMMessageBox.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

ZPSCard::ZPSCard(QWidget *parent) : ZCard(parent)
{
    setSettingsGroup(QStringLiteral("PS"));
    const auto settings = openSettings();

    QWidget *page = createScrollPage();
    auto *grid = new QGridLayout(page);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(5);

    optionsBox = new QGroupBox(tr("Optionen"), page);
    optionsBox->setMinimumWidth(400);
    auto *options = new QGridLayout(optionsBox);
    options->setContentsMargins(5, 5, 5, 5);
    options->setSpacing(2);
    options->addWidget(new QLabel(tr("Quell-Verzeichnis (Kormida1):"), optionsBox), 0, 0);
    sourceDirEdit = new KMEditAndSelectDir(optionsBox, settings->value(QStringLiteral("SourceDir")).toString(),
                                           tr("Pfad Presentation States Kormida1"));
    options->addWidget(sourceDirEdit, 0, 1);
    options->addWidget(new QLabel(tr("Ziel-Verzeichnis (Kormida2):"), optionsBox), 1, 0);
    targetDirEdit = new KMEditAndSelectDir(optionsBox, settings->value(QStringLiteral("TargetDir")).toString(),
                                           tr("Pfad Presentation States Kormida2"));
    options->addWidget(targetDirEdit, 1, 1);
    grid->addWidget(optionsBox, 0, 0);

    statusBox = createStatusBox();
    statusBox->setParent(page);
    // runJob writes copies and skips together into this field as "copied / skipped", e.g. "3 / 1".
    progress->successLabel->setText(tr("Erfolg / Überspr.:"));
    grid->addWidget(statusBox, 1, 0);

    QGroupBox *logBox = createLogBox();
    logBox->setParent(page);
    grid->addWidget(logBox, 2, 0);

    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 1);
    grid->setRowStretch(2, 10);
    setOptionBoxes({optionsBox});
}

ZPSCard::~ZPSCard() = default;

void ZPSCard::saveSettings()
{
    const auto settings = openSettings();
    settings->setValue(QStringLiteral("SourceDir"), sourceDirEdit->text());
    settings->setValue(QStringLiteral("TargetDir"), targetDirEdit->text());
}

void ZPSCard::runJob()
{
    // An empty field names the working folder.
    if (!QDir(sourceDirEdit->text()).exists()) {
        KMMessageBox::warning(this, tr("Verzeichnis Kormida1"),
                              tr("Das angegebene Quell-Verzeichnis (Kormida1) existiert nicht."), QMessageBox::Ok,
                              QMessageBox::NoButton, QString());
        return;
    }
    if (!QDir(targetDirEdit->text()).exists()) {
        KMMessageBox::warning(this, tr("Verzeichnis Kormida2"),
                              tr("Das angegebene Ziel-Verzeichnis (Kormida2) existiert nicht."), QMessageBox::Ok,
                              QMessageBox::NoButton, QString());
        return;
    }

    const QString sourceDir = sourceDirEdit->text();
    const QString targetDir = targetDirEdit->text();
    beginRun(SaveAfterSwitch, {QStringLiteral("--- Options ---"), QStringLiteral("Sourcefolder: ") + sourceDir,
                               QStringLiteral("Targetfolder: ") + targetDir});
    startClock();

    // Searching "." for an empty field keeps the search on the same folder the existence check
    // above accepted.
    const QStringList files = searchRunFiles(tr("Suche Dateien - Zusammenstellung der Dateiliste"),
                                             sourceDir.isEmpty() ? QStringLiteral(".") : sourceDir,
                                             {QStringLiteral("*.pre")}, {}, false);

    startLoop(files.size(), tr("Vorgang wird gestartet"), QStringLiteral("start process"));
    int copied = 0, skipped = 0, errors = 0;
    reportUnlisted(errors);
    for (int i = 0; i < files.size(); ++i) {
        const QString &path = files.at(i);
        beginFile(i, path, false);
        const QString dest = cacheFilePath(path, targetDir);
        showStep(tr("Kopiere Datei"));
        // An existing destination is counted as a skip and never overwritten; QFile::copy would
        // also refuse it, which would count it as an error instead.
        if (QFile::exists(dest)) {
            logLine(QStringLiteral("presentation state already exists"), LogColorInfo);
            ++skipped;
        } else if (QFile::copy(path, dest)) {
            logLine(QStringLiteral("copy file successful"), LogColorSuccess);
            ++copied;
        } else {
            logLine(QStringLiteral("failed to copy the file"), LogColorFailure);
            ++errors;
        }
        setText(progress->successEdit, QStringLiteral("%1 / %2").arg(copied).arg(skipped));
        setText(progress->errorEdit, QString::number(errors));
        processEvents();
        // A false return ends the loop early; endRun then closes the run.
        if (!endFile())
            break;
    }
    endRun(tr("Vorgang abgebrochen"), QStringLiteral("presentation state process canceled by user"),
           tr("Vorgang beendet"), QStringLiteral("presentation state process finished"));
}

QString ZPSCard::cacheSubPath(const QString &name)
{
    QString digits = name;
    digits.remove(QLatin1Char('.'));
    // Nineteen decimal digits always fit into 64 bits.
    digits = digits.right(19);
    bool ok = false;
    quint64 n = digits.toULongLong(&ok, 10);
    // Any character other than a digit or dot makes the parse fail, as does an empty name. Then n
    // is 0, which every d divides, so such names all land in "F/F" (0 wraps to 2^64 - 1, also
    // divisible by 15).
    if (!ok)
        n = 0;

    QString levels[2];
    for (QString &level : levels) {
        // The loop stops at 1 at the latest, so d is always 1 to 15, one hex digit. Example:
        // "1.2.40" gives n = 1240; 10 is the largest divisor up to 15, giving "A". Then 1239 gives
        // 7, so the result is "A/7".
        quint64 d = 15;
        while (n % d != 0)
            --d;
        level = QString::number(d, 16).toUpper();
        --n; // 0 wraps to 2^64 - 1, which 15 divides
    }
    return levels[0] + QLatin1Char('/') + levels[1];
}

QString ZPSCard::cacheFilePath(const QString &sourceFile, const QString &targetDir)
{
    const QString base = getFileName(sourceFile, false);
    const QString sub = cacheSubPath(base);

    // An empty target names the working folder; joined as it stands it would
    // name the file-system root instead.
    QString root = targetDir.isEmpty() ? QStringLiteral(".") : targetDir;
    // A failure is only logged. The path is still returned, and the copy into the missing folder
    // then fails and counts as an error.
    if (!QDir(root).mkpath(sub))
        log(0, QStringLiteral("failed to create cache subfolders"), LogColorFailure);
    // Trailing separators are cut so the join below doesn't double them, e.g. "C:/cache/" becomes
    // "C:/cache". The root "/" keeps one character and is then emptied, so the result starts
    // "/A/7" and not "//A/7".
    while (root.size() > 1 && (root.endsWith(QLatin1Char('/')) || root.endsWith(QDir::separator())))
        root.chop(1);
    if (root == QLatin1String("/"))
        root.clear();
    return adaptFileOrPathToSystem(root + QLatin1Char('/') + sub + QLatin1Char('/') + base + QStringLiteral(".ps"));
}
