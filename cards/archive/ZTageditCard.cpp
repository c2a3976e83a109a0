#include "ZTageditCard.h"

#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"

#include "KMDicomFile.h"
#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMFileIdentity.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSingleFilesDatas.h"
#include "KMWorkAhead.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScopeGuard>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sys/stat.h>

using namespace ZTagEditRules;

namespace {
// The file a path reaches (behind links); false when there is none.
bool fileKeyOf(const QString &path, QPair<quint64, quint64> *key)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *key = qMakePair(quint64(st.st_dev), quint64(st.st_ino));
    return true;
}

QPair<quint64, quint64> keyOf(const KMFileIdentity &id)
{
    return qMakePair(id.device, id.inode);
}
} // namespace

static QGridLayout *gridOf(QGroupBox *box, int margin, int spacing)
{
    auto *grid = new QGridLayout(box);
    if (margin >= 0)
        grid->setContentsMargins(margin, margin, margin, margin);
    grid->setSpacing(spacing);
    return grid;
}

ZTageditCard::ZTageditCard(QWidget *parent) : ZCard(parent)
{
    QWidget *page = createScrollPage();
    auto *grid = new QGridLayout(page);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(5);

    sourceBox = new QGroupBox(tr("Quelle"), page);
    sourceBox->setMinimumWidth(400);
    auto *sourceLayout = new QHBoxLayout(sourceBox);
    sourceLayout->setContentsMargins(5, 5, 5, 5);
    sourceLayout->setSpacing(2);
    importDef = new ZImageImportDefWidget(sourceBox, false);
    importDef->grid()->setContentsMargins(5, 5, 5, 5);
    importDef->grid()->setSpacing(2);
    sourceLayout->addWidget(importDef);
    grid->addWidget(sourceBox, 0, 0);

    targetBox = new QGroupBox(tr("Ziel"), page);
    targetBox->setMinimumWidth(400);
    QGridLayout *target = gridOf(targetBox, 5, 2);
    overwriteRadio = new QRadioButton(tr("Quelldatei überschreiben"), targetBox);
    targetDirRadio = new QRadioButton(tr("Zielverzeichnis:"), targetBox);
    targetDirRadio->setChecked(true);
    targetDirEdit = new KMEditAndSelectDir(targetBox, QString(), QString());
    onlyChangedCheck = new QCheckBox(tr("nur geänderte Dateien speichern"), targetBox);
    onlyChangedCheck->setChecked(true);
    auto *targetGroup = new QButtonGroup(targetBox);
    targetGroup->addButton(overwriteRadio);
    targetGroup->addButton(targetDirRadio);
    target->addWidget(overwriteRadio, 0, 0, 1, 2);
    target->addWidget(targetDirRadio, 1, 0);
    target->addWidget(targetDirEdit, 1, 1);
    target->addWidget(onlyChangedCheck, 2, 0);
    grid->addWidget(targetBox, 0, 1);

    conditionsBox = new QGroupBox(tr("Definition der Bedingungen"), page);
    QGridLayout *cond = gridOf(conditionsBox, -1, 1);
    cond->addWidget(new QLabel(tr("DICOM-Tag"), conditionsBox), 0, 0);
    cond->addWidget(new QLabel(tr("Bedingung"), conditionsBox), 0, 1);
    cond->addWidget(new QLabel(tr("Wert"), conditionsBox), 0, 2);
    for (int i = 0; i < conditionRows; ++i) {
        conditionTagEdit[i] = new KMEditAndSelectTag(conditionsBox, offTag());
        conditionTagEdit[i]->setToolTip(tr("zu prüfendes Tag"));
        conditionOpCombo[i] = new QComboBox(conditionsBox);
        conditionOpCombo[i]->addItems(operatorTexts());
        conditionValueEdit[i] = new QLineEdit(conditionsBox);
        cond->addWidget(conditionTagEdit[i], i + 1, 0);
        cond->addWidget(conditionOpCombo[i], i + 1, 1);
        cond->addWidget(conditionValueEdit[i], i + 1, 2);
    }
    grid->addWidget(conditionsBox, 1, 0, 1, 2);

    changesBox = new QGroupBox(tr("Definition der Änderungen"), page);
    QGridLayout *chg = gridOf(changesBox, -1, 1);
    chg->addWidget(new QLabel(tr("DICOM-Tag"), changesBox), 0, 0);
    chg->addWidget(new QLabel(tr("Suchtext"), changesBox), 0, 1);
    chg->addWidget(new QLabel(tr("neuer Text"), changesBox), 0, 2, 1, 2);
    chg->addWidget(new QLabel(tr("aus anderem Tag"), changesBox), 0, 4, 1, 2);
    for (int i = 0; i < changeRows; ++i) {
        changeTagEdit[i] = new KMEditAndSelectTag(changesBox, offTag());
        changeTagEdit[i]->setToolTip(tr("Tag in dem die Änderungen vorgenommen werden sollen"));
        searchTextEdit[i] = new QLineEdit(changesBox);
        searchTextEdit[i]->setToolTip(
            tr("die Zeichenkette, die ersetzt werden soll oder\neine Liste von Zeichenketten für die keine "
               "Ersetzung vorgenommen werden soll - Zeichen '!' voranstellen (z.B. \"!text1;text2\") oder\nleer "
               "lassen, wenn alle Texte ersetzt werden sollen"));
        auto *newTextRadio = new QRadioButton(changesBox);
        newTextRadio->setChecked(true);
        newTextEdit[i] = new QLineEdit(changesBox);
        newTextEdit[i]->setToolTip(tr("der neue bzw. anzufügende Text"));
        auto *otherTagRadio = new QRadioButton(changesBox);
        sourceTagEdit[i] = new KMEditAndSelectTag(changesBox, offTag());
        sourceTagEdit[i]->setToolTip(tr("der Suchtext im Tag wird mit dem Inhalt dieses Tags erstezt"));
        sourceTagEdit[i]->setEnabled(false);
        appendTextCheck[i] = new QCheckBox(tr("Text anfügen"), changesBox);
        appendTextCheck[i]->setToolTip(tr("neu neue Text wird am Ende angefügt (sonst ersetzen)"));
        valueSourceGroup[i] = new QButtonGroup(changesBox);
        valueSourceGroup[i]->addButton(newTextRadio, 0);
        valueSourceGroup[i]->addButton(otherTagRadio, 1);
        connect(newTextRadio, &QRadioButton::toggled, newTextEdit[i], &QWidget::setEnabled);
        connect(otherTagRadio, &QRadioButton::toggled, sourceTagEdit[i], &QWidget::setEnabled);
        chg->addWidget(changeTagEdit[i], i + 1, 0);
        chg->addWidget(searchTextEdit[i], i + 1, 1);
        chg->addWidget(newTextRadio, i + 1, 2);
        chg->addWidget(newTextEdit[i], i + 1, 3);
        chg->addWidget(otherTagRadio, i + 1, 4);
        chg->addWidget(sourceTagEdit[i], i + 1, 5);
        chg->addWidget(appendTextCheck[i], i + 1, 6);
    }
    grid->addWidget(changesBox, 2, 0, 1, 2);

    statusBox = createStatusBox();
    statusBox->setParent(page);
    grid->addWidget(statusBox, 3, 0, 1, 2);

    QGroupBox *logBox = createLogBox();
    logBox->setParent(page);
    grid->addWidget(logBox, 4, 0, 1, 2);

    setOptionBoxes({sourceBox, targetBox, conditionsBox, changesBox});
}

ZTageditCard::~ZTageditCard() = default;

QList<Condition> ZTageditCard::conditions() const
{
    QList<Condition> rows;
    for (int i = 0; i < conditionRows; ++i)
        rows.append(Condition{conditionTagEdit[i]->tag(), conditionOpCombo[i]->currentIndex(),
                              conditionValueEdit[i]->text()});
    return rows;
}

QList<Change> ZTageditCard::changes() const
{
    QList<Change> rows;
    for (int i = 0; i < changeRows; ++i)
        rows.append(Change{changeTagEdit[i]->tag(), searchTextEdit[i]->text(), valueSourceGroup[i]->checkedId() == 1,
                           newTextEdit[i]->text(), sourceTagEdit[i]->tag(), appendTextCheck[i]->isChecked()});
    return rows;
}

bool ZTageditCard::checkStart()
{
    const QString sourceDir = importDef->sourceDirEdit->text();
    if (sourceDir.isEmpty() || !QDir(sourceDir).exists()) {
        KMMessageBox::critical(this, tr("Importverzeichnis"),
                               tr("Das angegebene Quellverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                               QMessageBox::Ok, QMessageBox::NoButton, QString());
        importDef->sourceDirEdit->lineEdit()->setFocus(Qt::OtherFocusReason);
        return false;
    }
    // An empty field names the working folder.
    if (targetDirRadio->isChecked() && !QDir(targetDirEdit->text()).exists()) {
        KMMessageBox::critical(this, tr("Zielverzeichnis"),
                               tr("Das angegebene Zielverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                               QMessageBox::Ok, QMessageBox::NoButton, QString());
        targetDirEdit->lineEdit()->setFocus(Qt::OtherFocusReason);
        return false;
    }
    if (!checkTagFields())
        return false;
    if (overwriteRadio->isChecked()
        && KMMessageBox::warning(this, tr("Dateien überschreiben"),
                                 tr("Sind Sie sicher, daß Sie die Quelldateien mit den Änderungen überschreiben "
                                    "möchten?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QString())
            != QMessageBox::Yes)
        return false;
    return true;
}

bool ZTageditCard::checkTagFields()
{
    struct Field {
        KMEditAndSelectTag *edit;
        QString row;
        bool written;
    };
    QList<Field> fields;
    for (int i = 0; i < conditionRows; ++i)
        fields.append({conditionTagEdit[i], tr("Bedingung %1").arg(i + 1), false});
    for (int i = 0; i < changeRows; ++i) {
        fields.append({changeTagEdit[i], tr("Änderung %1").arg(i + 1), true});
        if (valueSourceGroup[i]->checkedId() == 1)
            fields.append({sourceTagEdit[i], tr("Änderung %1 (aus anderem Tag)").arg(i + 1), false});
    }
    // A text that names no tag would switch its row off: a condition would
    // let every file through, a change would count without changing.
    for (const Field &f : qAsConst(fields)) {
        QString text;
        if (!f.edit->holdsTagOrNothing())
            text = tr("%1: \"%2\" ist kein DICOM-Tag!\n\nBitte geben Sie das Tag als (gggg,eeee) oder mit seinem "
                      "Namen ein oder leeren Sie das Feld, um die Zeile abzuschalten.")
                       .arg(f.row, f.edit->text());
        else if (f.written && !isWritableTag(f.edit->tag()))
            text = tr("%1: das Tag (%2) kann nicht geändert werden - die Gruppen 0000, 0002 und FFFE gehören nicht "
                      "zu den Attributen des Datensatzes!\n\nBitte prüfen Sie Ihre Eingabe!")
                       .arg(f.row, tagToString(f.edit->tag()));
        if (text.isEmpty())
            continue;
        KMMessageBox::critical(this, tr("DICOM-Tag"), text, QMessageBox::Ok, QMessageBox::NoButton, QString());
        f.edit->lineEdit()->setFocus(Qt::OtherFocusReason);
        return false;
    }
    return true;
}

void ZTageditCard::runJob()
{
    if (!checkStart())
        return;

    beginRun(NoSettings);
    startClock();
    const QStringList files = searchSourceFiles(tr("Suche Dateien - Zusammenstellung der Dateiliste"));
    startLoop(files.size(), tr("Vorgang wird gestartet"), QStringLiteral("start tag edit process"));

    // Every value no row names is saved as it was read: DCMTK's correction
    // would take the blanks out of a UID that other files refer to.
    const KMValuesAsRead asRead;
    Run run;
    run.files = &files;
    run.conditions = conditions();
    run.changes = changes();
    run.overwrite = overwriteRadio->isChecked();
    run.onlyChanged = onlyChangedCheck->isChecked();
    run.targetDir = targetDirEdit->text();
    reportUnlisted(run.errors);
    // Into a target folder no listed file changes during the run (a source
    // is never replaced), so the next files can be read, edited and written
    // beside their names while this one is logged and named; naming stays in
    // list order. Over the sources, a link may name a file edited just
    // before: one file after the other.
    const int threads = run.overwrite ? 0 : KMWorkAhead<Edit>::threadsFor(files.size());
    KMWorkAhead<Edit> work(
        files.size(), [&run, &files](int i, bool inWorker) { return prepareFile(run, files.at(i), inWorker); },
        threads, 2 * threads, [](const Edit &e) { return e.deferred; });
    for (int i = 0; !work.atEnd(); ++i) {
        beginFile(i, files.at(i));
        showStep(tr("Lade Datei"));
        finishFile(run, files.at(i), work.take());
        showStep(tr("Entlade Bild"));
        setText(progress->successEdit, QString::number(run.successes));
        setText(progress->errorEdit, QString::number(run.errors));
        processEvents();
        if (!endFile())
            break;
    }
    endRun(tr("Vorgang abgebrochen"), QStringLiteral("tag edit process canceled by user"), tr("Vorgang beendet"),
           QStringLiteral("tag edit process finished"));
}

ZTageditCard::Edit ZTageditCard::prepareFile(const Run &run, const QString &path, bool inWorker)
{
    Edit e;
    e.sourceSize = QFileInfo(path).size();
    // Several large files at once could exhaust the memory.
    if (inWorker && e.sourceSize > maxFileAhead) {
        e.deferred = true;
        return e;
    }
    // Over the source the writer takes the file's identity before it is read.
    std::unique_ptr<KMDicomFileWriter> inPlace;
    if (run.overwrite) {
        inPlace = std::make_unique<KMDicomFileWriter>(path, KMDicomFileWriter::ReplaceRead);
        if (inPlace->readIdentity().valid) {
            e.readKey = keyOf(inPlace->readIdentity());
            if (run.handled.contains(e.readKey)) {
                e.handledBefore = true;
                return e;
            }
        }
    }
    DcmDataset *loaded = nullptr;
    QString mediaStorageSopClass;
    e.read = readDataset(path, &loaded, true, &mediaStorageSopClass);
    std::unique_ptr<DcmDataset> dataset(loaded);
    if (e.read.bad())
        return e;
    // Saved as a data set, a DICOMDIR would lose its meta header's class
    // and every record offset would point into the void.
    if (isMediaStorageDirectory(mediaStorageSopClass, dataset.get())) {
        e.directory = true;
        return e;
    }
    e.conditionsHold = conditionsHold(dataset.get(), run.conditions, e.conditionLines);
    if (e.conditionsHold) {
        const ChangeResult result = applyChanges(dataset.get(), run.changes, e.changeLines);
        e.changed = result.changed;
        e.failed = result.error.bad();
    }
    if (e.failed || (!e.changed && run.onlyChanged))
        return e;
    // The new file takes the place of the old one only after a complete
    // save. In a target folder a file from before the run is replaced
    // unless it is a source (decided when its turn comes); where there was
    // none, a file that turns up meanwhile is not.
    if (run.overwrite) {
        e.writer = std::move(inPlace);
    } else {
        const QString target = targetPath(run, path);
        struct stat st;
        e.replacing = ::lstat(QFile::encodeName(target).constData(), &st) == 0;
        e.writer = std::make_unique<KMDicomFileWriter>(target, e.replacing ? KMDicomFileWriter::ReplaceExisting
                                                                           : KMDicomFileWriter::KeepExisting);
    }
    DcmFileFormat ff(dataset.release(), OFFalse);
    e.saved = e.writer->write(ff, EXS_Unknown, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, EWM_createNewMeta);
    dataset.reset(ff.getAndRemoveDataset());
    return e;
}

void ZTageditCard::finishFile(Run &run, const QString &path, Edit e)
{
    if (e.handledBefore) {
        // Counted as the file came out under its first name.
        if (run.handled.value(e.readKey)) {
            logLine(QStringLiteral("file already handled in this run under another name - not edited again"),
                    LogColorInfo);
            ++run.successes;
        } else {
            logLine(QStringLiteral("file already failed in this run under another name - not edited again"),
                    LogColorFailure);
            ++run.errors;
        }
        return;
    }
    const int errorsBefore = run.errors;
    if (run.overwrite && e.readKey != FileKey())
        run.handled.insert(e.readKey, false); // replaced by the new file's when it is saved
    const auto remember = qScopeGuard([&] {
        if (run.handled.contains(e.readKey))
            run.handled.insert(e.readKey, run.errors == errorsBefore);
    });
    if (e.read.bad() || e.directory) {
        ++run.errors;
        logLine(e.directory ? QStringLiteral("file not edited - it is a DICOMDIR (Media Storage Directory), not an "
                                             "image")
                            : QStringLiteral("failed to load the file"),
                LogColorFailure);
        if (!run.overwrite)
            copyUnreadable(run, path);
        return;
    }
    e.conditionLines.writeToLog();
    if (e.conditionsHold) {
        showStep(tr("Editiere Tags"));
        e.changeLines.writeToLog();
    }
    if (e.failed) {
        // Half changed: nothing is written, the source stays as it was.
        ++run.errors;
    } else if (!e.changed && run.onlyChanged) {
        logLine(QStringLiteral("file not saved - no tags changed (no match)"), LogColorInfo);
        ++run.successes;
    } else if (saveFile(run, path, e)) {
        ++run.successes;
    } else {
        ++run.errors;
    }
}

QString ZTageditCard::targetPath(const Run &run, const QString &path)
{
    if (run.overwrite)
        return path;
    // An empty target field names the working folder.
    return adaptFileOrPathToSystem(QDir(run.targetDir).absoluteFilePath(getFileName(path, true)));
}

void ZTageditCard::copyUnreadable(Run &run, const QString &path)
{
    // QFile::copy never replaces a file: a second source of the same name
    // fails here instead of taking the first one's place.
    const QString target = targetPath(run, path);
    FileKey key;
    if (!QFile::copy(path, target))
        logLine(QStringLiteral("failed to copy the file %1 to target dir").arg(path), LogColorFailure);
    else if (fileKeyOf(target, &key))
        run.written.insert(key);
}

QString ZTageditCard::keptTarget(Run &run, const QString &target)
{
    FileKey key;
    if (!fileKeyOf(target, &key))
        return QString();
    if (run.written.contains(key))
        return QStringLiteral("Die Datei %1 wurde in diesem Lauf schon aus einer anderen Quelldatei geschrieben und "
                              "wird nicht überschrieben.")
            .arg(target);
    // Taken only now: a run into an empty folder needs none of it.
    if (!run.sourcesTaken) {
        run.sourcesTaken = true;
        FileKey source;
        for (const QString &f : *run.files)
            if (fileKeyOf(f, &source))
                run.sources.insert(source);
    }
    if (run.sources.contains(key))
        return QStringLiteral("Die Datei %1 ist eine Quelldatei dieses Laufs und wird nicht überschrieben.").arg(target);
    return QString();
}

bool ZTageditCard::saveFile(Run &run, const QString &path, Edit &e)
{
    KMCondition saved = e.saved;
    const QString target = e.writer->path();
    const bool shrunk = saved.good() && 0.9 * double(e.sourceSize) > double(e.writer->writtenSize());
    if (saved.good() && shrunk && run.overwrite) {
        // The source would be the only copy of what went missing.
        showSizeWarning(path, target);
        logLine(QStringLiteral("file not saved - the new file is smaller than 90% of the source file, the source "
                               "file is kept"),
                LogColorFailure);
        return false;
    }
    if (saved.good() && e.replacing) {
        const QString kept = keptTarget(run, target);
        if (!kept.isEmpty())
            saved = KMCondition(KMCondition::StatusError, kept);
    }
    // Only the source's replacement must reach the disk before the rename;
    // in a target folder the source is still there.
    if (saved.good())
        saved = e.writer->commit(run.overwrite);
    if (saved.bad() && !run.overwrite && !e.replacing) {
        // The name was taken after the file was prepared; say by whom when it was this run.
        const QString kept = keptTarget(run, target);
        if (!kept.isEmpty())
            saved = KMCondition(KMCondition::StatusError, kept);
    }
    if (saved.bad()) {
        logLine(saved.createFullText(), LogColorFailure);
        return false;
    }
    if (run.overwrite) {
        // The name now reaches the new file; another name (a hard link) of
        // the old one keeps the old file, which is still to be edited.
        run.handled.remove(e.readKey);
        run.handled.insert(keyOf(e.writer->writtenIdentity()), true);
    } else {
        run.written.insert(keyOf(e.writer->writtenIdentity()));
    }
    if (shrunk) {
        showSizeWarning(path, target);
        logLine(QStringLiteral("the saved file is smaller than 90% of the source file"), LogColorFailure);
    }
    if (e.changed)
        logLine(QStringLiteral("tag edit successful"), LogColorSuccess);
    else
        logLine(QStringLiteral("no tags changed (no match)"), LogColorInfo);
    return true;
}

void ZTageditCard::showSizeWarning(const QString &source, const QString &target)
{
    // One box at a time: it does not hold the run, and the log names every file.
    if (m_sizeBox)
        return;
    m_sizeBox = KMMessageBox::open(
        KMMessageBox::Critical, this, tr("Dateigröße"),
        tr("Die Größe der Zieldatei unterschreitet 90% der Quelldatei.\n\nQuelle: %1\n\nZiel: %2").arg(source, target),
        QMessageBox::Ok);
}
