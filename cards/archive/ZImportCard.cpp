/*
 * Imports DICOM files from a folder into a DICOM archive: each file may be unzipped into a Temp
 * folder, is loaded, has its patient ID changed by the chosen rules, and is then written to an
 * archiving folder when last modified before a date or else, unless a skip rule applies, sent to
 * the target. runJob checks the options, resets the run's state and calls importFile per file,
 * which passes an ImportItem through the steps; its flags decide whether the source may be
 * deleted. m_sentImages catches a SOP Instance UID sent from different content, and m_pending
 * holds sent sources of one series until the archive confirms them.
 */
#include "ZImportCard.h"

#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZPatientIdRules.h"
#include "ZProgressWidget.h"
#include "ZRuleLog.h"

#include "KMArchiveDatas.h"
#include "KMAssociation.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMDicomImage.h"
#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMImage.h"
#include "KMImageManager.h"
#include "KMIniFile.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSingleFilesDatas.h"
#include "KMSystem.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRadioButton>
#include <QSettings>
#include <QToolButton>

#include <utility>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>

namespace {
// Renders a check box state for the settings protocol.
QString yesNo(bool on)
{
    return on ? QStringLiteral("yes") : QStringLiteral("no");
}

// A KMEditAndSelect passes the focus to its line edit, so a refused field is ready for typing;
// other widgets take the focus themselves.
void focusField(QWidget *field)
{
    if (auto *e = qobject_cast<KMEditAndSelect *>(field))
        field = e->lineEdit();
    field->setFocus(Qt::OtherFocusReason);
}

// Whether a folder holds anything in its sub-folders that is not a folder.
bool hasFilesBelow(const QString &dir)
{
    // Only the sub-folders are walked, so files directly in dir do not count; inside them a
    // symbolic link counts as a file even when it points at a folder. For example, an empty
    // dir/a/b gives false, dir/a/x.dcm gives true.
    const QFileInfoList subs = QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &sub : subs) {
        QDirIterator it(sub.absoluteFilePath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (it.fileInfo().isSymLink() || !it.fileInfo().isDir())
                return true;
        }
    }
    return false;
}

// Equal for files of equal bytes; read in pieces into one buffer, so a large
// file costs no more memory than the buffer. Empty when the file cannot be read.
QByteArray contentFingerprint(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("");
    // A 64 KiB buffer (1 << 16 bytes) is reused for every piece.
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    size_t hash = 0;
    qint64 total = 0, n = 0;
    while ((n = file.read(buffer.data(), buffer.size())) > 0) {
        // Each piece's hash is seeded with the hash so far, so the result depends on every byte
        // and on their order.
        hash = qHashBits(buffer.constData(), size_t(n), hash);
        total += n;
    }
    // A read error part way through gives the same empty result as a file that cannot be opened.
    if (n < 0)
        return QByteArray("");
    // Size and hash together, as "<bytes>:<hex hash>", so two files must agree on both to compare
    // equal. The empty result for an unreadable file is not null, which callers tell apart from a
    // fingerprint not yet taken.
    return QByteArray::number(total) + ':' + QByteArray::number(quint64(hash), 16);
}

// Writes a rule's copy of the patient record back and logs its lines.
void writeBack(KMImage *image, const KMPatientInfo &info, bool changed, const ZRuleLog &lines)
{
    // The record is written only when the rule changed it; the rule's lines are logged either way.
    if (changed)
        image->patient()->setPatientInfo(info, true);
    lines.writeToLog();
}
} // namespace

// Lays the page out on a grid: import, target and archiving in rows 0 to 2 of the left column, the
// other options spanning those rows on the right, and status and error list across both columns
// below.
ZImportCard::ZImportCard(QWidget *parent) : ZCard(parent)
{
    setSettingsGroup(QStringLiteral("Import"));
    QWidget *page = createScrollPage();
    auto *grid = new QGridLayout(page);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(5);

    std::unique_ptr<QSettings> settings = openSettings();

    // --- Importoptionen
    importBox = new QGroupBox(QStringLiteral("Importoptionen"), page);
    importBox->setMinimumWidth(400);
    auto *importLayout = new QHBoxLayout(importBox);
    importLayout->setContentsMargins(5, 5, 5, 5);
    importLayout->setSpacing(2);
    importDef = new ZImageImportDefWidget(importBox, true);
    importDef->layout()->setContentsMargins(5, 5, 5, 5);
    importDef->layout()->setSpacing(2);
    importLayout->addWidget(importDef);
    // Restores the import folder and its filters under the ImportDir key, which saveSettings
    // writes as well.
    importDef->loadSettings(*settings, QStringLiteral("ImportDir"), QStringLiteral("*.dcm"));
    grid->addWidget(importBox, 0, 0);

    // --- Bildarchiv (Ziel)
    targetBox = new QGroupBox(QStringLiteral("Bildarchiv (Ziel)"), page);
    targetBox->setMinimumWidth(400);
    auto *targetLayout = new QHBoxLayout(targetBox);
    targetLayout->setContentsMargins(5, 5, 5, 5);
    targetLayout->setSpacing(2);
    connectionWidget = new ZDicomConnectionWidget(targetBox);
    connectionWidget->layout()->setContentsMargins(5, 5, 5, 5);
    connectionWidget->layout()->setSpacing(2);
    targetLayout->addWidget(connectionWidget);
    // Only the import definition and these three target fields are restored; every other option
    // starts at the defaults set below each time the card is built.
    connectionWidget->aeTitleEdit->setText(settings->value(QStringLiteral("TargetAETitle"), QString()).toString());
    connectionWidget->ipEdit->setText(settings->value(QStringLiteral("TargetIP"), QString()).toString());
    connectionWidget->portEdit->setText(settings->value(QStringLiteral("TargetPort"), QString()).toString());
    grid->addWidget(targetBox, 1, 0);

    // --- Archivierung
    archiveBox = new QGroupBox(QStringLiteral("Archivierung"), page);
    // Archiving is off until the box is checked; its check state is what isDueForArchive and
    // startChecks test.
    archiveBox->setCheckable(true);
    archiveBox->setChecked(false);
    auto *archiveLayout = new QGridLayout(archiveBox);
    archiveLayout->setContentsMargins(5, 5, 5, 5);
    archiveLayout->setSpacing(2);
    archiveLayout->addWidget(new QLabel(QStringLiteral("Dateien älter als Datum:"), archiveBox), 0, 0);
    // Files whose last modification day lies before this date are archived instead of sent.
    archiveDateEdit = new QDateEdit(QDate(2000, 1, 1), archiveBox);
    archiveDateEdit->setCalendarPopup(false);
    archiveDateEdit->setToolTip(QStringLiteral("Dateien die älter sind als dieses Datum werden archiviert und nicht an das Zielarchiv übertragen"));
    archiveLayout->addWidget(archiveDateEdit, 0, 1);
    archiveLayout->addWidget(new QLabel(QStringLiteral("Zielordner:"), archiveBox), 1, 0);
    archiveDirEdit = new KMEditAndSelectDir(archiveBox, QString(), QString());
    archiveDirEdit->lineEdit()->setToolTip(QStringLiteral("der Pfad, wo die Dateien abzulegen sind"));
    archiveDirEdit->button()->setToolTip(QStringLiteral("Verzeichnis wählen"));
    archiveLayout->addWidget(archiveDirEdit, 1, 1);
    keepFoldersCheck = new QCheckBox(QStringLiteral("Ordnerstruktur beibehalten"), archiveBox);
    keepFoldersCheck->setToolTip(QStringLiteral("aktivieren Sie diese Option, um im Zielordner die gleiche Ordnerstruktur herzustellen, wie im Quellverzeichnis"));
    archiveLayout->addWidget(keepFoldersCheck, 2, 0, 1, 2);
    archiveLayout->addWidget(new QLabel(QStringLiteral("Format:"), archiveBox), 3, 0);
    archiveFormatCombo = new QComboBox(archiveBox);
    archiveFormatCombo->setToolTip(QStringLiteral("wählen Sie das DICOM-Zielformat der Bilder"));
    // The item's index is what archiveFile reads: 0 saves uncompressed, 1 as lossless JPEG, so the
    // order of these two items matters.
    archiveFormatCombo->addItem(QStringLiteral("unkomprimiert"));
    archiveFormatCombo->addItem(QStringLiteral("verlustfreies JPEG"));
    archiveFormatCombo->setCurrentIndex(0);
    archiveLayout->addWidget(archiveFormatCombo, 3, 1);
    archiveLayout->addWidget(hintLabel(QStringLiteral("Können die Bilder nicht mit gewünschter Kompression gespeichert werden, erfolgt die Speicherung automatisch unkomprimiert."), archiveBox), 4, 0, 1, 2);
    archiveLayout->setRowStretch(5, 100);
    grid->addWidget(archiveBox, 2, 0);

    // --- sonstige Optionen
    otherBox = new QGroupBox(QStringLiteral("sonstige Optionen"), page);
    auto *o = new QGridLayout(otherBox);
    o->setContentsMargins(5, 5, 5, 5);
    o->setSpacing(2);
    o->setColumnStretch(0, 1);
    o->setColumnStretch(1, 10);
    o->setColumnStretch(2, 10);
    // Small factories for the option rows; an empty tip leaves the check box without a tool tip.
    auto check = [this](const QString &text, const QString &tip) {
        auto *c = new QCheckBox(text, otherBox);
        if (!tip.isEmpty())
            c->setToolTip(tip);
        return c;
    };
    auto edit = [this](const QString &tip) {
        auto *e = new QLineEdit(otherBox);
        e->setToolTip(tip);
        return e;
    };

    hipaxCheck = check(QStringLiteral("Hipax/Promis-Bug beheben (Patientendaten)"),
                       QStringLiteral("die eventuell falsch eingetragenen Patientendaten werden automatisch korrigiert"));
    o->addWidget(hipaxCheck, 0, 0, 1, 3);
    replaceIdCheck = check(QStringLiteral("Patienten-ID mit Patienteninfo ersetzen:"),
                           QStringLiteral("bildet aus dem Patientennamen und dem Geburtstag eine neue ID"));
    o->addWidget(replaceIdCheck, 1, 0, 1, 3);
    // The button ids are the mode numbers used by startChecks, replaceIdApplies and the protocol:
    // 0 replaces every ID, 1 only an empty one, 2 only the ID typed in replaceIdEdit, which sits
    // below the third button.
    replaceIdModeGroup = new QButtonGroup(this);
    auto *allRadio = new QRadioButton(QStringLiteral("alle"), otherBox);
    auto *emptyRadio = new QRadioButton(QStringLiteral("nur wenn leer"), otherBox);
    auto *onlyRadio = new QRadioButton(QStringLiteral("nur diese:"), otherBox);
    replaceIdModeGroup->addButton(allRadio, 0);
    replaceIdModeGroup->addButton(emptyRadio, 1);
    replaceIdModeGroup->addButton(onlyRadio, 2);
    // "alle" is checked from the start, so the exclusive group always has a checked id.
    allRadio->setChecked(true);
    o->addWidget(allRadio, 2, 1);
    o->addWidget(onlyRadio, 2, 2);
    o->addWidget(emptyRadio, 3, 1);
    replaceIdEdit = edit(QStringLiteral("tragen Sie die zu ersetzende Patienten-ID ein oder lassen Sie dieses Feld leer um alle ID's zu ersetzen"));
    o->addWidget(replaceIdEdit, 3, 2);

    mappingCheck = check(QStringLiteral("Patienten-ID mit Mapping-Tabelle ersetzen:"),
                         QStringLiteral("jede ID wird mit der zugehörigen ID aus der Textdatei ersetzt\n([alte PatID];[neue PatID])"));
    o->addWidget(mappingCheck, 4, 0, 1, 2);
    mappingFileEdit = new KMEditAndSelectFile(this, true, QString(), QString(), QStringLiteral("Mapping-Datei"),
                                              QFileDialog::Options());
    o->addWidget(mappingFileEdit, 4, 2);

    cutLeadingCheck = check(QStringLiteral("führenden Text von ID abschneiden:"),
                            QStringLiteral("beginnt die Patienten-ID mit diesem Text (z.B. \"000\"), so wird dieser abgeschnitten (Wildcards möglich)"));
    o->addWidget(cutLeadingCheck, 5, 0, 1, 2);
    cutLeadingEdit = edit(QStringLiteral("der abzuschneidende Text (z.B. \"000\") - Wildcards möglich"));
    o->addWidget(cutLeadingEdit, 5, 2);
    cutTrailingCheck = check(QStringLiteral("angefügten Text von ID abschneiden:"),
                             QStringLiteral("endet die Patienten-ID mit diesem Text (z.B. \"-*\"), so wird dieser abgeschnitten (Wildcards möglich)"));
    o->addWidget(cutTrailingCheck, 6, 0, 1, 2);
    cutTrailingEdit = edit(QStringLiteral("der abzuschneidende Text (z.B. \"-*\") - Wildcards möglich"));
    o->addWidget(cutTrailingEdit, 6, 2);
    trimIdCheck = check(QStringLiteral("führende oder abschließende Leerzeichen von ID abschneiden"), QString());
    o->addWidget(trimIdCheck, 7, 0, 1, 3);
    appendIdCheck = check(QStringLiteral("Arztkennung an ID anfügen:"),
                          QStringLiteral("an jede Patienten-ID wird diese Kennung angefügt (z.B. \"1\")"));
    o->addWidget(appendIdCheck, 8, 0, 1, 2);
    appendIdEdit = edit(QStringLiteral("der anzufügende Text (z.B. \"1\")"));
    o->addWidget(appendIdEdit, 8, 2);
    rebuildStudiesCheck = check(QStringLiteral("Untersuchungen neu bilden (mit Bilddatum)"),
                                QStringLiteral("entsprechend des Aufnahmedatums der Bilder werden neue Untersuchungen gebildet"));
    o->addWidget(rebuildStudiesCheck, 9, 0, 1, 3);

    auto *uidRow = new QHBoxLayout;
    uidRow->setContentsMargins(0, 0, 0, 0);
    uidRow->setSpacing(10);
    newStudyUidCheck = check(QStringLiteral("Study UID neu erzeugen"),
                             QStringLiteral("aktivieren Sie diese Option, um für die zu sendenden Bilder neue Study Instance UID's zu generieren"));
    newSeriesUidCheck = check(QStringLiteral("Series UID neu erzeugen"),
                              QStringLiteral("aktivieren Sie diese Option, um für die zu sendenden Bilder neue Series Instance UID's zu generieren"));
    newSopUidCheck = check(QStringLiteral("SOP Inst. UID neu erzeugen"),
                           QStringLiteral("aktivieren Sie diese Option, um für die zu sendenden Bilder neue SOP Instance UID's (Bild-UID) zu generieren"));
    uidRow->addWidget(newStudyUidCheck);
    uidRow->addWidget(newSeriesUidCheck);
    uidRow->addWidget(newSopUidCheck);
    o->addLayout(uidRow, 10, 0, 1, 3);
    QLabel *uidHint = hintLabel(QStringLiteral("Diese Optionen sollten nur in einem zweiten Durchlauf (ggf. zusammen mit der Option \"Überspringen\") genutzt werden, wenn die Daten Inkonsistenzen aufwiesen. Nach dem ersten Durchlauf ist die Datei PacsTrouble.log des Conquest dahingehend zu prüfen."), otherBox);
    // Unlike the other hints this one asks for at least its own height, so the long UID warning is
    // not cut.
    uidHint->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    o->addWidget(uidHint, 11, 1, 1, 2);

    deleteSourcesCheck = check(QStringLiteral("sicheres Löschen der Quelldateien"),
                               QStringLiteral("aktivieren Sie diese Option, um die Quelldateien anschließend zu löschen"));
    o->addWidget(deleteSourcesCheck, 12, 0, 1, 3);
    o->addWidget(hintLabel(QStringLiteral("Nur erfolgreich übertragene oder archivierte Dateien werden gelöscht.<br><b>Achtung:</b> Das Löschen kann nicht rückgängig gemacht werden! Es ist empfehlenswert bereits ein Backup der kompletten Datenbank als Sicherheitskopie des Datenbestandes zu erstellen, falls dieses nicht bereits vorhanden ist. Auf das Risiko eines dennoch möglichen Datenverlustes sei hiermit ausdrücklich hingewiesen!"), otherBox), 13, 1, 1, 2);
    deleteEmptyDirsCheck = check(QStringLiteral("leere Verzeichnisse im Anschluß löschen"),
                                 QStringLiteral("aktivieren Sie diese Option, um nach dem Importvorgang alle leeren Verzeichnisse im Importpfad zu löschen"));
    o->addWidget(deleteEmptyDirsCheck, 14, 0, 1, 3);
    skipExistingCheck = check(QStringLiteral("im Archiv bereits vorhande Bilder überspringen"),
                              QStringLiteral("aktivieren Sie diese Option, um vor jedem Senden zu prüfen, ob das Bild bereits im Archiv existiert (NICHT aktivieren, wenn Archiv noch leer, da sonst langsamer)"));
    o->addWidget(skipExistingCheck, 15, 0, 1, 3);
    skipOldCheck = check(QStringLiteral("Bilder älter als Datum überspringen:"),
                         QStringLiteral("aktivieren Sie diese Option, um vor jedem Senden zu prüfen, ob das definierte Datumstag des Bildes neuer als das angegebene Datum ist"));
    o->addWidget(skipOldCheck, 16, 0, 1, 2);
    // The skip date starts as today, so turning the rule on without changing it skips every image
    // dated before today.
    skipOldDateEdit = new QDateEdit(QDate::currentDate(), otherBox);
    skipOldDateEdit->setCalendarPopup(true);
    skipOldDateEdit->setToolTip(QStringLiteral("die Datumsangabe im Bild muß neuer oder gleich diesem Datum sein, damit das Bild an das Bildarchiv gesendet wird"));
    o->addWidget(skipOldDateEdit, 16, 2);
    auto *tagLabel = new QLabel(QStringLiteral("Datums-Tag:"), otherBox);
    tagLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    o->addWidget(tagLabel, 17, 1);
    // The date tag defaults to Content Date; startChecks asks first when a chosen tag is not of
    // type DA.
    skipOldTagEdit = new KMEditAndSelectTag(otherBox, DCM_ContentDate);
    o->addWidget(skipOldTagEdit, 17, 2);
    exportFailuresCheck = check(QStringLiteral("fehlerhafte Dateien kopieren nach:"),
                                QStringLiteral("aktivieren Sie diese Option, um alle Dateien die einen Fehler verursacht haben zu exportieren"));
    o->addWidget(exportFailuresCheck, 18, 0, 1, 2);
    failureDirEdit = new KMEditAndSelectDir(otherBox, QString(), QString());
    failureDirEdit->lineEdit()->setToolTip(QStringLiteral("der Pfad, wo die Dateien abzulegen sind"));
    failureDirEdit->button()->setToolTip(QStringLiteral("Verzeichnis wählen"));
    o->addWidget(failureDirEdit, 18, 2);
    o->addWidget(hintLabel(QStringLiteral("Änderungen (Patienten-ID, Study UID usw.) sind dabei enthalten"), otherBox), 19, 1, 1, 2);
    thumbnailsCheck = check(QStringLiteral("Vorschaubilder in diesem Pfad speichern:"),
                            QStringLiteral("aktivieren Sie diese Option, um für jedes Bild bereits ein Vorschaubild zu generieren"));
    o->addWidget(thumbnailsCheck, 20, 0, 1, 2);
    thumbnailDirEdit = new KMEditAndSelectDir(otherBox, QString(), QString());
    thumbnailDirEdit->lineEdit()->setToolTip(QStringLiteral("der Pfad, wo die Vorschaubilder abzulegen sind"));
    thumbnailDirEdit->button()->setToolTip(QStringLiteral("Verzeichnis wählen"));
    o->addWidget(thumbnailDirEdit, 20, 2);
    thumbnailsAlsoNotSentCheck = check(QStringLiteral("auch nicht gesendete speichern"),
                                       QStringLiteral("aktivieren Sie diese Option, um auch für die Bilder ein Vorschaubild zu generieren, die nicht an das Archiv gesendet wurden"));
    o->addWidget(thumbnailsAlsoNotSentCheck, 21, 1);
    grid->addWidget(otherBox, 0, 1, 3, 1);

    // --- Prozeßstatus and Fehlerprotokoll
    statusBox = createStatusBox(true);
    grid->addWidget(statusBox, 3, 0, 1, 2);
    errorBox = createErrorBox(EmptyRowsAtStart);
    grid->addWidget(errorBox, 4, 0, 1, 2);
    setOptionBoxes({importBox, targetBox, archiveBox, otherBox});
    // Rows 0 to 3 share little height; the error list in row 4 takes nearly all that is left.
    for (int r = 0; r <= 3; ++r)
        grid->setRowStretch(r, 1);
    grid->setRowStretch(4, 130);
}

// Small wrapped text whose size hint the layout ignores, so a long hint does not force its row
// taller.
QLabel *ZImportCard::hintLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("font-size: 10px;"));
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    return l;
}

// The error thumbnail belongs to the card; runJob replaces it at each start and deletes it at the
// end.
ZImportCard::~ZImportCard()
{
    delete errorThumbnail;
}

// Writes the same four values the constructor restores and nothing else.
void ZImportCard::saveSettings()
{
    std::unique_ptr<QSettings> s = openSettings();
    importDef->saveSettings(*s, QStringLiteral("ImportDir"));
    s->setValue(QStringLiteral("TargetAETitle"), connectionWidget->aeTitleEdit->text());
    s->setValue(QStringLiteral("TargetIP"), connectionWidget->ipEdit->text());
    s->setValue(QStringLiteral("TargetPort"), connectionWidget->portEdit->text());
}

// One line per option, logged at the start of each run; dates follow the locale's short format and
// the skip tag is written as group,element in hex. ID Replace Type is the checked button id, 0, 1
// or 2.
QStringList ZImportCard::settingsProtocol() const
{
    const QLocale locale;
    const DcmTagKey tag = skipOldTagEdit->tag();
    return {
        QStringLiteral("--- Import ---"),
        QStringLiteral("Importfolder: ") + importDef->sourceDirEdit->text(),
        QStringLiteral("Includefilter: ") + importDef->includeFilterEdit->text(),
        QStringLiteral("Excludefilter: ") + importDef->excludeFilterEdit->text(),
        QStringLiteral("Subdirs: ") + yesNo(importDef->includeSubdirsCheck->isChecked()),
        QStringLiteral("Unzip: ") + yesNo(importDef->unzipCheck->isChecked()),
        QStringLiteral("WinRAR: ") + yesNo(importDef->useWinRarCheck->isChecked()),
        QStringLiteral("--- Target Archive ---"),
        QStringLiteral("Target AETitle: ") + connectionWidget->aeTitleEdit->text(),
        QStringLiteral("Target IP: ") + connectionWidget->ipEdit->text(),
        QStringLiteral("Target Port: ") + connectionWidget->portEdit->text(),
        QStringLiteral("--- Archiving ---"),
        QStringLiteral("Archiving: ") + yesNo(archiveBox->isChecked()),
        QStringLiteral("Archiving Date: ") + locale.toString(archiveDateEdit->date(), QLocale::ShortFormat),
        QStringLiteral("Archiving Dir: ") + archiveDirEdit->text(),
        QStringLiteral("Keep Folders: ") + yesNo(keepFoldersCheck->isChecked()),
        QStringLiteral("Archiving Format: ") + archiveFormatCombo->currentText(),
        QStringLiteral("--- Other Settings ---"),
        QStringLiteral("Remove Hipax Bug: ") + yesNo(hipaxCheck->isChecked()),
        QStringLiteral("ID Replace: ") + yesNo(replaceIdCheck->isChecked()),
        QStringLiteral("ID Replace Type: ") + QString::number(replaceIdModeGroup->checkedId()),
        QStringLiteral("ID to replace: ") + replaceIdEdit->text(),
        QStringLiteral("ID Replace from mapping file: ") + yesNo(mappingCheck->isChecked()),
        QStringLiteral("mapping file: ") + mappingFileEdit->text(),
        QStringLiteral("Remove Text from begin of Patient ID: ") + yesNo(cutLeadingCheck->isChecked()),
        QStringLiteral("Remove Text from begin of Patient ID: ") + cutLeadingEdit->text(),
        QStringLiteral("Remove Text from end of Patient ID: ") + yesNo(cutTrailingCheck->isChecked()),
        QStringLiteral("Remove Text from end of Patient ID: ") + cutTrailingEdit->text(),
        QStringLiteral("Trimm Whitespaces from Patient ID: ") + yesNo(trimIdCheck->isChecked()),
        QStringLiteral("Add Text to Patient ID: ") + yesNo(appendIdCheck->isChecked()),
        QStringLiteral("Add Text to Patient ID: ") + appendIdEdit->text(),
        QStringLiteral("Rebuild Studies: ") + yesNo(rebuildStudiesCheck->isChecked()),
        QStringLiteral("Study UID Replace: ") + yesNo(newStudyUidCheck->isChecked()),
        QStringLiteral("Series UID Replace: ") + yesNo(newSeriesUidCheck->isChecked()),
        QStringLiteral("SOP Instance UID Replace: ") + yesNo(newSopUidCheck->isChecked()),
        QStringLiteral("Delete Source Files: ") + yesNo(deleteSourcesCheck->isChecked()),
        QStringLiteral("Delete Empty Folders: ") + yesNo(deleteEmptyDirsCheck->isChecked()),
        QStringLiteral("Skip Existing: ") + yesNo(skipExistingCheck->isChecked()),
        QStringLiteral("Skip Old: ") + yesNo(skipOldCheck->isChecked()),
        QStringLiteral("Skip Old Date: ") + locale.toString(skipOldDateEdit->date(), QLocale::ShortFormat),
        QStringLiteral("Skip Old Tag: ") + groupToHexString(tag.getGroup()) + QLatin1Char(',')
            + elementToHexString(tag.getElement()),
        QStringLiteral("Export Failure Files: ") + yesNo(exportFailuresCheck->isChecked()),
        QStringLiteral("Failure Files Dir: ") + failureDirEdit->text(),
        QStringLiteral("Save Thumbnails: ") + yesNo(thumbnailsCheck->isChecked()),
        QStringLiteral("Thumbnail Dir: ") + thumbnailDirEdit->text(),
    };
}

// --- start checks ---------------------------------------------------------------

bool ZImportCard::startChecks()
{
    // refuse shows the error, puts the focus on the field and returns false, so returning its
    // result ends the checks; confirm defaults to No and goes on for any answer other than No.
    auto refuse = [this](const QString &title, const QString &text, QWidget *field) {
        KMMessageBox::critical(this, title, text, QMessageBox::Ok, QMessageBox::NoButton, QString());
        focusField(field);
        return false;
    };
    auto confirm = [this](const QString &title, const QString &text) {
        return KMMessageBox::warning(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                                     QString())
            != QMessageBox::No;
    };
    // Appended to each of the three UID warnings below.
    const QString uidNote = QStringLiteral(
        "\n\nSind Sie wirklich sicher, daß Sie jede UID mit einer neuen ersetzen wollen, bevor das Bild an das "
        "Bildarchiv gesendet wird?\n\nAnmerkung: Diese Option sollte wirklich nur dann verwendet werden, wenn "
        "Probleme mit der Gültigkeit der Daten vorliegen (Inkosistenzen).");

    // 1. import folder
    const QString importDir = importDef->sourceDirEdit->text();
    // An empty field counts as missing; a QDir of an empty path would be the working folder, which
    // exists.
    if (importDir.isEmpty() || !QDir(importDir).exists())
        return refuse(QStringLiteral("Importverzeichnis"),
                      QStringLiteral("Das angegebene Importverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                      importDef->sourceDirEdit);
    // 2. mapping file
    if (mappingCheck->isChecked() && !QFile::exists(mappingFileEdit->text()))
        return refuse(QStringLiteral("Mapping-Datei"),
                      QStringLiteral("Die angegebene Mapping-Datei existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                      mappingFileEdit);
    // A pipe of that name would hold the start in its open, with no run to stop.
    if (mappingCheck->isChecked()) {
        const KMCondition regular = checkRegularFile(mappingFileEdit->text());
        if (regular.bad())
            return refuse(QStringLiteral("Mapping-Datei"), regular.text(), mappingFileEdit);
        // Read after the confirmations, a file that does not decode would be
        // named only after the target was tested and taken over.
        const KMCondition decodes = ZPatientIdRules::checkMappingFileDecodes(mappingFileEdit->text());
        if (decodes.bad())
            return refuse(QStringLiteral("Mapping-Datei"), decodes.text(), mappingFileEdit);
    }
    // 3. target archive: once it answers it becomes the configured target,
    // even if a later check refuses the start.
    KMDicomConnection *target = installTestedTarget(connectionWidget);
    // A target that does not answer ends the checks; this method adds no message of its own.
    if (!target)
        return false;
    m_target = target;
    // 4. archive folder
    if (archiveBox->isChecked()
        && (archiveDirEdit->text().isEmpty() || !QDir(archiveDirEdit->text()).exists()))
        return refuse(QStringLiteral("Archivierungsverzeichnis"),
                      QStringLiteral("Das angegebene Verzeichnis für die Archivierung existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                      archiveDirEdit);
    // 5. replacing the patient ID
    if (replaceIdCheck->isChecked()) {
        // The confirmation names what will be replaced: mode 1 an empty ID, mode 2 the typed ID,
        // and 0 or anything else all IDs.
        QString what;
        switch (replaceIdModeGroup->checkedId()) {
        case 1:
            what = QStringLiteral("einer leeren Patienten-ID");
            break;
        case 2:
            what = QStringLiteral("der Patienten-ID \"%1\"").arg(replaceIdEdit->text());
            break;
        default:
            what = QStringLiteral("aller Patienten-ID's");
        }
        if (!confirm(QStringLiteral("Patienten-ID ersetzen"),
                     QStringLiteral("Das Ersetzen %1 mit einer neuen ID (\"Name-Vorname-Geburtsdatum\") wurde "
                                    "aktiviert!\n\nSind Sie wirklich sicher, daß diese Ersetzungen durchgeführt "
                                    "werden sollen?")
                         .arg(what)))
            return false;
    }
    // 6. mapping
    if (mappingCheck->isChecked()) {
        if (!confirm(QStringLiteral("Patienten-ID ersetzen"),
                     QStringLiteral("Das Ersetzen der Patienten-IDs mit neuen IDs aus einer Mapping-Datei wurde "
                                    "aktiviert!\n\nSind Sie wirklich sicher, daß diese Ersetzungen durchgeführt "
                                    "werden sollen?")))
            return false;
        bool undecodable = false;
        const KMCondition read = readMappingFile(&undecodable);
        // Changed since the early look.
        if (undecodable)
            return refuse(QStringLiteral("Mapping-Datei"), read.text(), mappingFileEdit);
        // Other read failures show their own message and leave the focus where it is.
        if (read.bad()) {
            read.showMessage(QString(), nullptr);
            return false;
        }
    }
    // 7.-9. texts for the ID steps
    const QString cutText = QStringLiteral(
        "Es wurde kein abzuschneidender Text angegeben. Tragen Sie diesen ein oder deaktivieren Sie diese Option!");
    // A checked step with an empty text is refused, for example cutting leading text with nothing
    // typed, and the focus goes to that text field.
    if (cutLeadingCheck->isChecked() && cutLeadingEdit->text().isEmpty())
        return refuse(QStringLiteral("Text abschneiden"), cutText, cutLeadingEdit);
    if (cutTrailingCheck->isChecked() && cutTrailingEdit->text().isEmpty())
        return refuse(QStringLiteral("Text abschneiden"), cutText, cutTrailingEdit);
    if (appendIdCheck->isChecked() && appendIdEdit->text().isEmpty())
        return refuse(QStringLiteral("Arztkennung"),
                      QStringLiteral("Es wurde keine anzufügende Arztkennung angegeben. Tragen Sie diese ein oder "
                                     "deaktivieren Sie diese Option!"),
                      appendIdEdit);
    // 10.-12. new UIDs
    if (newStudyUidCheck->isChecked()
        && !confirm(QStringLiteral("neue Study Instance UID erzeugen"),
                    QStringLiteral("Das Erzeugen neuer Study Instance UID's wurde aktiviert!") + uidNote))
        return false;
    if (newSeriesUidCheck->isChecked()
        && !confirm(QStringLiteral("neue Series Instance UID erzeugen"),
                    QStringLiteral("Das Erzeugen neuer Series Instance UID's wurde aktiviert!") + uidNote))
        return false;
    if (newSopUidCheck->isChecked()
        && !confirm(QStringLiteral("neue SOP Instance UID erzeugen"),
                    QStringLiteral("Das Erzeugen neuer SOP Instance UID's wurde aktiviert!") + uidNote))
        return false;
    // 13. deleting the sources
    if (deleteSourcesCheck->isChecked()
        && !confirm(QStringLiteral("Löschen der Quellen"),
                    QStringLiteral("Das Löschen der Quelldateien wurde aktiviert!\n\nSind Sie wirklich sicher, daß "
                                   "die Originaldateien im Anschluß an den Import unwiderruflich gelöscht werden "
                                   "sollen?")))
        return false;
    // 14. the date tag of the skip rule
    if (skipOldCheck->isChecked()) {
        // An empty VR means the tag is not in the dictionary; a DA tag passes without a question,
        // and any other VR asks first, since its text may not parse as a date.
        const QString vr = getDicomDictionary().vrName(skipOldTagEdit->tag());
        if (vr.isEmpty()) {
            if (!confirm(QStringLiteral("Überspringen alter Dateien"),
                         QStringLiteral("Das angegebene Datums-Tag wurde im DICOM Dictionary nicht gefunden. Wollen "
                                        "Sie dennoch mit diesem Tag fortfahren?")))
                return false;
        } else if (vr != QLatin1String("DA")
                   && !confirm(QStringLiteral("Überspringen alter Dateien"),
                               QStringLiteral("Das angegebene Datums-Tag ist nicht vom Typ \"DA\". Eine Prüfung des "
                                              "Datums ist bei falscher Formatierung der Datumsangabe im Tag nicht "
                                              "möglich. Wollen Sie dennoch mit diesem Tag fortfahren?"))) {
            return false;
        }
    }
    // 15.-16. folders for failed files and thumbnails (empty: the working folder)
    if (exportFailuresCheck->isChecked() && !QDir(failureDirEdit->text()).exists()) {
        // Unlike the other refusals this one is a warning and moves no focus.
        KMMessageBox::warning(this, QStringLiteral("Exportverzeichnis"),
                              QStringLiteral("Das angegebene Verzeichnis für den Export fehlerhafter Dateien existiert nicht."),
                              QMessageBox::Ok, QMessageBox::NoButton, QString());
        return false;
    }
    if (thumbnailsCheck->isChecked() && !QDir(thumbnailDirEdit->text()).exists()) {
        KMMessageBox::warning(this, QStringLiteral("Verzeichnis Vorschaubilder"),
                              QStringLiteral("Das angegebene Verzeichnis zur Speicherung der Vorschaubilder existiert nicht."),
                              QMessageBox::Ok, QMessageBox::NoButton, QString());
        return false;
    }
    // 17. Temp folder
    m_tempDir.clear();
    if (importDef->unzipCheck->isChecked()) {
        m_tempDir = importDef->tempDir();
        // An empty Temp folder from tempDir ends the checks without a message from this method.
        if (m_tempDir.isEmpty() || !tempDirIsApart())
            return false;
    }
    // 18. routing of a Conquest server in the working folder
    if (QFile::exists(QStringLiteral("dicom.ini"))) {
        // ExportConverters in section sscscp is read from a dicom.ini in the working folder; a
        // count above zero asks before the start.
        const int converters = KMIniFile::read(QStringLiteral("dicom.ini"))
                                   .intValue(QStringLiteral("sscscp"), QStringLiteral("ExportConverters"));
        if (converters > 0
            && !confirm(QStringLiteral("Routing"),
                        QStringLiteral("<b>Achtung: Im Conquest ist ein Routing konfiguriert (ExportConverter). Es wird "
                                       "dringend empfohlen das Routing zu deaktivieren!</b><br><br>Sie sollten bei einer "
                                       "Datenübernahme die neuen Bilder nicht an die Arbeitsstationen weiterleiten. Dies "
                                       "kann zu Überlastungen des Systems führen und somit zu Fehlern beim Import. Das "
                                       "Weiterleiten der kompletten Datenbank ist im Allgemeinen auch nicht sinnvoll.<br><br>"
                                       "Deaktivieren Sie vorrübergehend die Einstellungen für das Routing und starten Sie "
                                       "anschließend den Importvorgang erneut.<br><br>Wollen Sie den Vorgang trotz "
                                       "aktiviertem Routing fortsetzen?")))
            return false;
    }
    // The target installed in step 3 stays in m_target for the run.
    return true;
}

// The Temp folder is emptied after every file: a folder of the run that is,
// holds or lies in it would lose its files there.
bool ZImportCard::tempDirIsApart()
{
    // tempOverlapText returns an empty text when the folder and Temp are apart and the message
    // otherwise; the import folder is always checked, the archive and failure folders only when
    // their options are on.
    const auto apart = [&](const QString &dir, const QString &name) {
        return ZImageImportDefWidget::tempOverlapText(dir, name, m_tempDir);
    };
    QString text = apart(importDef->sourceDirEdit->text(), QStringLiteral("Importverzeichnis"));
    if (!text.isEmpty()) {
        KMMessageBox::critical(this, QStringLiteral("Importverzeichnis"), text, QMessageBox::Ok, QMessageBox::NoButton,
                               QString());
        focusField(importDef->sourceDirEdit);
        return false;
    }
    if (archiveBox->isChecked()
        && !(text = apart(archiveDirEdit->text(), QStringLiteral("Verzeichnis für die Archivierung"))).isEmpty()) {
        KMMessageBox::critical(this, QStringLiteral("Archivierungsverzeichnis"), text, QMessageBox::Ok,
                               QMessageBox::NoButton, QString());
        focusField(archiveDirEdit);
        return false;
    }
    // As the other refusal of this folder: a warning, the focus stays.
    if (exportFailuresCheck->isChecked()
        && !(text = apart(failureDirEdit->text(), QStringLiteral("Verzeichnis für den Export fehlerhafter Dateien")))
                .isEmpty()) {
        KMMessageBox::warning(this, QStringLiteral("Exportverzeichnis"), text, QMessageBox::Ok, QMessageBox::NoButton,
                              QString());
        return false;
    }
    return true;
}

// --- the run ---------------------------------------------------------------------

void ZImportCard::showCounters()
{
    // Four separate counters; a file can move between them later, as when confirmPendingSources
    // takes a sent one back.
    setText(progress->sentEdit, QString::number(m_sent));
    setText(progress->archivedEdit, QString::number(m_archived));
    setText(progress->skippedEdit, QString::number(m_skipped));
    setText(progress->errorEdit, QString::number(m_errors));
}

void ZImportCard::runJob()
{
    // A refusal starts nothing, though a target that answered may already be installed.
    if (!startChecks())
        return;

    // Paired with switchToIdle and leaveRunning at the end of the method, in reverse order.
    enterRunning();
    switchToRunning();
    // With thumbnails on, the chosen folder goes into the configuration's thumbnails record, and
    // the configuration is saved before any image is read.
    if (thumbnailsCheck->isChecked()) {
        KMCfgGroupCacheIPS *cache = getConfigGroup<KMCfgGroupCacheIPS>();
        cache->thumbnails = KMCacheRecord{thumbnailDirEdit->text(), false, 100, false};
        getConfig()->saveAll(true, true);
    }
    saveSettings();
    logSettingsProtocol(settingsProtocol());
    // A fresh error thumbnail per run; saveThumbnail writes no thumbnail equal to it.
    delete errorThumbnail;
    errorThumbnail = KMImageManager::errorThumb();
    startClock();
    if (skipExistingCheck->isChecked()) {
        showStep(QStringLiteral("Archivdaten abfragen"));
        // A failed query is only logged and the run goes on.
        const KMCondition cond = getArchiveDatas()->lazyUpdate();
        if (cond.bad())
            logLine(QStringLiteral("failed to query the archive data\n") + cond.createFullText(), LogColorFailure);
        // The images are looked up on the association kept for sending; an
        // archive that serves one association at a time would wait on this one.
        getArchiveDatas()->close();
    }
    const QStringList files = searchSourceFiles(QStringLiteral("Suche Dateien - Zusammenstellung der Dateiliste"));
    startLoop(files.size(), QStringLiteral("Importvorgang wird gestartet"), QStringLiteral("start import process"));
    getSingleFilesDatas()->clear(true);
    // Counters, sent UIDs and the pending series start empty, so clashes and confirmations never
    // reach across runs.
    m_sent = m_archived = m_skipped = m_errors = 0;
    m_sentImages.clear();
    m_pending = PendingSeries();
    // What the listing could not take is neither imported nor deleted.
    reportUnlisted(m_errors, QStringLiteral("folder cannot be read - files in it not imported: %1"),
                   QStringLiteral("file name cannot be read - file not imported: %1"));
    // The files are read, and their records built, a few ahead of the one
    // being sent: the wait for the archive's answer costs the run nothing.
    if (!importDef->unzipCheck->isChecked())
        m_readAhead.start(files);
    loopStart = QDateTime::currentDateTimeUtc();
    // The window is drawn and the stop button heard while the archive
    // stores each image, not after its answer.
    if (m_target)
        m_target->setWhileStoring([this] { processEventsWhileWaiting(); });

    // endFile returning false is a stop; the files after it are not touched.
    for (int i = 0; i < files.size(); ++i) {
        importFile(i, files.at(i));
        if (!endFile())
            break;
    }
    // The store callback is removed first, so no later store calls back into the finished loop.
    if (m_target)
        m_target->setWhileStoring({});
    // Files read ahead but never reached are dropped.
    m_readAhead.clear();

    // Also after a stop: the sources of the last series go once confirmed.
    confirmPendingSources();
    // Empty folders are removed after the last deletions, so folders emptied by this run go too.
    if (deleteEmptyDirsCheck->isChecked()) {
        showStep(QStringLiteral("Lösche leere Verzeichnisse"));
        removeEmptyImportDirs();
    }
    // The associations of a run do not outlive it: an idle one would be
    // dropped by the archive and fail the first file of the next run.
    if (m_target)
        m_target->closeAssociations();
    getArchiveDatas()->close();
    m_sentImages.clear();
    showEnd(QStringLiteral("Importvorgang abgebrochen"), QStringLiteral("import process canceled by user"),
            QStringLiteral("Importvorgang beendet"), QStringLiteral("import process finished"));
    stopClock();
    switchToIdle();
    // Deleted and set to null, so the destructor's delete has nothing left to free.
    delete errorThumbnail;
    errorThumbnail = nullptr;
    leaveRunning();
}

void ZImportCard::importFile(int index, const QString &source)
{
    beginFile(index, source, true);
    ImportItem item;
    item.source = source;
    // loaded is the file actually read: the source itself, or after unzipping the single file in
    // Temp.
    item.loaded = source;
    const bool unpack = importDef->unzipCheck->isChecked();
    // The file was read while those before were sent. Its identity was taken
    // before it was read: a file renamed over the source later is not the one read.
    KMReadAhead::Read read;
    // take succeeds only for a file the read-ahead holds; otherwise the file is read now and its
    // identity taken at this point.
    const bool readAlready = !unpack && m_readAhead.take(source, &read);
    item.sourceIdentity = readAlready ? read.identity : KMFileIdentity::of(source);

    // The && stops at the first failing step: a failed unpack loads nothing, and a failed load or
    // a presentation state reaches only the clean-up below.
    if ((!unpack || unpackFile(item)) && loadFile(item, readAlready ? &read : nullptr)) {
        // The image object only matters for thumbnails.
        KMAccessProtector protector;
        prepareImage(item, protector);
        // The ID steps come first, so archiving, skip checks, sending and failure export all see
        // the changed patient ID; archived files get no thumbnail.
        if (!applyPatientIdSteps(item)) {
            // its error row is written
        } else if (isDueForArchive(item)) {
            archiveImage(item);
        } else {
            // sendFlag is set before the skip rules, which clear it again, and saveThumbnail reads
            // it to tell sent from unsent files.
            item.sendFlag = true;
            if (!applySkipRules(item))
                sendFile(item);
            saveThumbnail(item);
        }
    }
    // Temp is emptied after every file, also when unpacking or loading failed.
    if (unpack)
        clearTempDir();
    // The source is judged before the image is unloaded, since removeSource may name the image in
    // an error row.
    deleteSource(item);
    unloadFile(item);
}

bool ZImportCard::unpackFile(ImportItem &item)
{
    showStep(QStringLiteral("Entpacke Datei"));
    const int rc = importDef->unzip(item.source, m_tempDir);
    // Only the top level of Temp is listed, without links; files in sub-folders are found by
    // hasFilesBelow.
    const QStringList unpacked = QDir(m_tempDir).entryList(
        QStringList{QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Unsorted);
    if (rc == 0 && hasUnreadableNamesBelow(m_tempDir)) {
        // Qt's listing passes over such a name: the archive would count as
        // holding only the other files, and go once they were taken over.
        addErrorRow(nullptr, item.source,
                    KMCondition(2, QStringLiteral("Archiv enthält Dateinamen, die in der Zeichenkodierung des Systems "
                                                  "nicht lesbar sind")),
                    &m_errors);
        logLine(QStringLiteral("archive includes file names that cannot be read"), LogColorFailure);
        item.errorFlag = true;
        return false;
    }
    if (rc != 0 || unpacked.isEmpty()) {
        addErrorRow(nullptr, item.source, KMCondition(2, QStringLiteral("Fehler beim Entpacken")), &m_errors);
        logLine(QStringLiteral("failed to unzip the file"), LogColorFailure);
        item.errorFlag = true;
        return false;
    }
    // For example, an archive holding a.dcm and sub/b.dcm lists one file at the top but has a file
    // below, and is refused.
    if (unpacked.size() > 1 || hasFilesBelow(m_tempDir)) {
        // Files in stored folders count as well: the archive is deleted
        // after its one file was taken over.
        addErrorRow(nullptr, item.source, KMCondition(2, QStringLiteral("Archiv enthält mehrere Dateien")), &m_errors);
        logLine(QStringLiteral("archive includes more than one file"), LogColorFailure);
        item.errorFlag = true;
        return false;
    }
    // The one unpacked file is what gets loaded; item.source stays the archive.
    item.loaded = adaptFileOrPathToSystem(QDir(m_tempDir).filePath(unpacked.first()));
    return true;
}

bool ZImportCard::loadFile(ImportItem &item, KMReadAhead::Read *read)
{
    showStep(QStringLiteral("Lade Datei"));
    // A file from the read-ahead passes its read result, dataset and records; any other file is
    // read here.
    const KMCondition load =
        read ? getSingleFilesDatas()->addReadFile(item.loaded, read->condition, read->dataset, &item.image, true,
                                                  &read->records)
             : getSingleFilesDatas()->addFile(item.loaded, &item.image, false, true, true);
    if (load.bad()) {
        addErrorRow(item.image, item.source, load, &m_errors);
        logLine(QStringLiteral("failed to load the file"), LogColorFailure);
        item.errorFlag = true;
        return false;
    }
    // Success without an image is a presentation state: counted as skipped, not as an error, and
    // returning false stops the file with its source kept, since confirmed stays false.
    if (!item.image) {
        logLine(QStringLiteral("skip presentation state file"), LogColorFailure);
        ++m_skipped;
        showCounters();
        return false;
    }
    return true;
}

void ZImportCard::prepareImage(ImportItem &item, KMAccessProtector &protector)
{
    item.image->lockUID(true);
    // Only with thumbnails on is the image prepared for rendering, with presentation states turned
    // off; the protector from importFile keeps it prepared until saveThumbnail.
    if (thumbnailsCheck->isChecked()) {
        if (KMDicomImage *dicomImage = item.image->prepareImageManipulation(protector, false, false, true))
            dicomImage->allowPresentationState(false);
    }
}

bool ZImportCard::applyPatientIdSteps(ImportItem &item)
{
    // Each step works on the ID the step before left, in a fixed order: Hipax fix, replacement,
    // mapping, cutting in front, cutting at the end, trimming, appending; so the appended text
    // follows an already mapped and cut ID.
    KMImage *image = item.image;
    if (hipaxCheck->isChecked())
        fixHipaxBug(image);
    // replaceIdApplies decides by the mode and the current ID whether to replace; only a
    // replacement that cannot be built stops the file.
    if (replaceIdCheck->isChecked()
        && ZPatientIdRules::replaceIdApplies(replaceIdModeGroup->checkedId(),
                                             image->patient()->patientInfo().patientId(), replaceIdEdit->text())
        && !replaceIdWithPatientInfo(image)) {
        // Every such file would get the same ID and different patients would merge.
        addErrorRow(image, item.source, KMCondition(2, QStringLiteral("no patient data to build an ID from")),
                    &m_errors);
        item.errorFlag = true;
        return false;
    }
    if (mappingCheck->isChecked())
        mapPatientId(image);
    if (cutLeadingCheck->isChecked())
        removeLeadingText(image);
    if (cutTrailingCheck->isChecked())
        removeTrailingText(image);
    if (trimIdCheck->isChecked())
        trimPatientId(image);
    if (appendIdCheck->isChecked())
        addTextToPatientId(image);
    return true;
}

// The comparison is strict: a file last modified on the archive date itself is sent, not archived.
bool ZImportCard::isDueForArchive(const ImportItem &item) const
{
    // By the source's modification day, also when it was an archive that was unpacked.
    return archiveBox->isChecked() && QFileInfo(item.source).lastModified().date() < archiveDateEdit->date();
}

// Success counts the file as archived and confirmed, which lets deleteSource remove its source; a
// failure writes an error row and keeps it.
void ZImportCard::archiveImage(ImportItem &item)
{
    showStep(QStringLiteral("Archiviere Datei"));
    const KMCondition cond = archiveFile(item.source, item.loaded, item.image);
    if (cond.bad()) {
        addErrorRow(item.image, item.source, cond, &m_errors);
        item.errorFlag = true;
        logLine(QStringLiteral("archiving file failed\n") + cond.text(), LogColorFailure);
        return;
    }
    ++m_archived;
    showCounters();
    processEvents();
    logLine(QStringLiteral("archiving file successful"), LogColorSuccess);
    item.confirmed = true;
    item.archived = true;
}

// Returns true when the file must not be sent, whether skipped or failed; only skips count in
// m_skipped, failures were counted by their error rows.
bool ZImportCard::applySkipRules(ImportItem &item)
{
    KMImage *image = item.image;
    bool skipped = false;
    const QString patientId = image->patient()->patientInfo().patientId();
    // Without a patient ID the file fails before sending; nothing to look up.
    if (skipExistingCheck->isChecked() && !patientId.isEmpty()) {
        showStep(QStringLiteral("Überprüfe Existenz des Bildes im Bildarchiv"));
        const QString sopUid = image->imageInfo().sopInstanceUid;
        KMArchiveQuery::ImageHolding holding;
        const KMCondition cond = queryImageHolding(m_target, patientId, image->study()->studyInfo().studyInstanceUid,
                                                   image->series()->seriesInfo().seriesInstanceUid, sopUid, holding);
        if (cond.bad()) {
            // Not known to be there: the file is sent.
            logLine(QStringLiteral("failed to look up the image in the archive\n") + cond.createFullText(),
                    LogColorFailure);
        } else if (holding.heldUnder(patientId)) {
            // What the archive holds may have come from another file of this run.
            if (sentEarlierWithOtherContent(item, sopUid)) {
                item.sendFlag = false;
                return true;
            }
            // A skipped file is not checked against the date as well; confirmed lets deleteSource
            // remove the source, since the archive already holds the image under this patient.
            skipped = true;
            item.confirmed = true;
            logLine(QStringLiteral("file skipped - already exists in archive"), LogColorInfo);
        } else if (holding.held()) {
            // Archives keep their first copy of an instance: sent again it
            // would be answered with success and still not be stored.
            QStringList others;
            // For example, an image held under "A" and "B" is reported as held under patient id
            // "A", "B".
            for (const QString &id : qAsConst(holding.patientIds))
                others << QLatin1Char('"') + id + QLatin1Char('"');
            if (holding.unnamed)
                others << QStringLiteral("an unnamed patient");
            addErrorRow(image, item.source,
                        KMCondition(2, QStringLiteral("the archive holds this image (SOP Instance UID %1) under "
                                                      "patient id %2, not under the file's patient id \"%3\"")
                                           .arg(sopUid, others.join(QStringLiteral(", ")), patientId)),
                        &m_errors);
            logLine(QStringLiteral("file not sent - archive holds the image under another patient id"),
                    LogColorFailure);
            item.errorFlag = true;
            item.sendFlag = false;
            return true;
        }
    }
    if (!skipped && skipOldCheck->isChecked()) {
        showStep(QStringLiteral("Überprüfe Datum des Bildes"));
        KMAccessProtector dateProtector;
        // The date is read from the loaded dataset and decoded with the codec taken from that
        // dataset.
        DcmDataset *ds = image->prepareDatasetManipulation(dateProtector, false, false, false, true);
        const QDate date = dateFromTag(ds, codecFromDataset(ds), skipOldTagEdit->tag());
        // A tag that is missing or does not parse is only logged, and the file is sent.
        if (!date.isValid()) {
            logLine(QStringLiteral("failed to analyze specified date tag for skip old images"), LogColorFailure);
        } else if (date < skipOldDateEdit->date()) {
            skipped = true;
            logLine(QStringLiteral("file skipped - older as specified date"), LogColorInfo);
        }
    }
    if (skipped) {
        item.sendFlag = false;
        ++m_skipped;
        showCounters();
        processEvents();
    }
    return skipped;
}

void ZImportCard::sendFile(ImportItem &item)
{
    KMImage *image = item.image;
    // Checked first, so no UID is changed for a file that is not sent.
    if (image->patient()->patientInfo().patientId().isEmpty()) {
        addErrorRow(image, item.source, KMCondition(2, QStringLiteral("no patient id")), &m_errors);
        item.errorFlag = true;
        logLine(QStringLiteral("can not send image to archive - no patient id"), LogColorFailure);
        return;
    }
    // The study and UID steps run before the clash check, which looks at the SOP Instance UID the
    // image is finally sent with.
    if (rebuildStudiesCheck->isChecked())
        rebuildStudy(image);
    if (newStudyUidCheck->isChecked())
        newStudyUid(image);
    if (newSeriesUidCheck->isChecked())
        newSeriesUid(image);
    if (newSopUidCheck->isChecked())
        newSopInstanceUid(image);
    const QString sopUid = image->imageInfo().sopInstanceUid;
    if (sentEarlierWithOtherContent(item, sopUid))
        return;
    showStep(QStringLiteral("Sende Datei an Bildarchiv"));
    // 0xffff stays when no status is set, which is not success, so such a store keeps its source.
    Uint16 storeStatus = 0xffff;
    const KMCondition sent = sendImage(image, m_target, false, EXS_LittleEndianExplicit, &storeStatus);
    if (sent.bad()) {
        addErrorRow(image, item.source, sent, &m_errors);
        item.errorFlag = true;
        logLine(QStringLiteral("failed to send image to archive\n") + sent.text(), LogColorFailure);
        return;
    }
    // Only the first file of a UID is recorded; a later one is compared with it in
    // sentEarlierWithOtherContent.
    if (!m_sentImages.contains(sopUid)) {
        // Read again only when a later file brings the same UID, unless the
        // loaded file will be gone by then (deleted, or unpacked into Temp).
        SentImage first{item.source, item.loaded, item.sourceIdentity, item.content};
        // The fingerprint is taken now only when the loaded file may be gone later, deleted or
        // emptied out of Temp; otherwise it is taken when a second file of the UID arrives.
        if (first.content.isNull() && (deleteSourcesCheck->isChecked() || item.loaded != item.source))
            first.content = contentFingerprint(item.loaded);
        m_sentImages.insert(sopUid, first);
    }
    // A warning means the archive changed or dropped parts of the image:
    // what it holds is not the file, so the file stays.
    item.confirmed = storeStatus == STATUS_Success;
    if (!item.confirmed)
        item.keptReason = QStringLiteral("original file kept - archive stored the image with status %1")
                              .arg(KMAssociation::storeStatusText(storeStatus));
    else if (deleteSourcesCheck->isChecked())
        awaitConfirmation(item);
    // Counted as sent even with a warning status; confirmPendingSources takes it back when the
    // archive does not hold the image.
    ++m_sent;
    showCounters();
    processEvents();
    logLine(QStringLiteral("send image to archive successful"), LogColorSuccess);
}

// The same SOP Instance UID from two files of other content: the archive
// keeps the first and answers success to the second without storing it.
bool ZImportCard::sentEarlierWithOtherContent(ImportItem &item, const QString &sopInstanceUid)
{
    const auto first = m_sentImages.find(sopInstanceUid);
    // The first file of a UID is never a clash.
    if (first == m_sentImages.end())
        return false;
    // A first file changed since it was read has unknown content: a clash.
    if (first->content.isNull())
        first->content = KMFileIdentity::of(first->loaded) == first->loadedIdentity ? contentFingerprint(first->loaded)
                                                                                   : QByteArray("");
    // Null means not yet taken; the item's own fingerprint is taken once and kept in the item.
    if (item.content.isNull())
        item.content = contentFingerprint(item.loaded);
    // Same bytes are no clash: two identical copies of one image in different folders are both
    // sent. An unreadable item, whose fingerprint is empty, always clashes.
    if (!item.content.isEmpty() && item.content == first->content)
        return false;
    addErrorRow(item.image, item.source,
                KMCondition(2, QStringLiteral("SOP Instance UID %1 was already sent in this run from %2, a file of "
                                              "other content")
                                   .arg(sopInstanceUid, QDir::toNativeSeparators(first->source))),
                &m_errors);
    logLine(QStringLiteral("can not send image to archive - sop instance uid already sent from another file"),
            LogColorFailure);
    item.errorFlag = true;
    return true;
}

// A source goes only once the archive holds the image under the patient,
// study and series it was sent with. The images of a series are confirmed
// together, in one image query on the association kept for sending, when
// the run comes to another series, at most a hundred at a time, and at its
// end: one query per image would cost as much as a fifth of the import.
void ZImportCard::awaitConfirmation(ImportItem &item)
{
    KMImage *image = item.image;
    const QString patientId = image->patient()->patientInfo().patientId();
    const QString studyUid = image->study()->studyInfo().studyInstanceUid;
    const QString seriesUid = image->series()->seriesInfo().seriesInstanceUid;
    // A change of patient, study or series, or a hundredth file, confirms the pending group first;
    // for example 250 images of one series are asked about as 100, 100 and the last 50.
    if (!m_pending.files.isEmpty()
        && (m_pending.patientId != patientId || m_pending.studyUid != studyUid || m_pending.seriesUid != seriesUid
            || m_pending.files.size() >= 100))
        confirmPendingSources();
    m_pending.patientId = patientId;
    m_pending.studyUid = studyUid;
    m_pending.seriesUid = seriesUid;
    m_pending.files.append(PendingSource{item.source, item.sourceIdentity, image->imageInfo().sopInstanceUid});
    // awaitsArchive makes deleteSource leave the file to confirmPendingSources.
    item.awaitsArchive = true;
}

void ZImportCard::confirmPendingSources()
{
    if (m_pending.files.isEmpty())
        return;
    showStep(QStringLiteral("Lösche Quelldatei"));
    // The group is taken out first, so m_pending is empty again before any query runs.
    const PendingSeries series = std::exchange(m_pending, PendingSeries());
    QStringList uids;
    for (const PendingSource &f : series.files)
        uids << f.sopInstanceUid;
    QHash<QString, KMArchiveQuery::ImageHolding> held;
    const KMCondition batch =
        queryImageHoldings(m_target, series.patientId, series.studyUid, series.seriesUid, uids, held);
    for (const PendingSource &f : series.files) {
        KMArchiveQuery::ImageHolding holding = held.value(f.sopInstanceUid.trimmed());
        KMCondition cond = batch;
        // An archive that does not match lists of UIDs answers with nothing:
        // each image is asked about alone then. (A failed query is not asked
        // again: with the archive gone, each would wait for its timeout.)
        if (series.files.size() > 1 && batch.good() && !holding.heldUnder(series.patientId))
            cond = queryImageHolding(m_target, series.patientId, series.studyUid, series.seriesUid, f.sopInstanceUid,
                                     holding);
        if (cond.good() && holding.heldUnder(series.patientId)) {
            // Later files were processed since: the line says which file goes.
            logLine(QStringLiteral("image confirmed in archive: ") + QDir::toNativeSeparators(f.source),
                    LogColorInfo);
            // A source replaced since it was read is kept and counts as failed, not as taken over.
            if (!removeSource(f.source, f.identity, nullptr))
                --m_sent;
            continue;
        }
        const KMCondition row = cond.bad()
            ? KMCondition(2, QStringLiteral("the image was sent, but the archive could not be asked whether it "
                                            "holds it; the original file is kept"),
                          cond.createFullText())
            : KMCondition(2, QStringLiteral("the image was sent, but the archive does not hold it under patient id "
                                            "\"%1\", study %2 and series %3; the original file is kept")
                                 .arg(series.patientId, series.studyUid, series.seriesUid));
        // The file is not taken over as sent; it now counts as failed.
        --m_sent;
        // No image is passed: a failure export of this row is a plain copy of the source.
        addErrorRow(nullptr, f.source, row, &m_errors);
        logLine(QStringLiteral("image sent, but not found in the archive as sent - original file kept: ")
                    + QDir::toNativeSeparators(f.source),
                LogColorFailure);
    }
    showCounters();
}

void ZImportCard::saveThumbnail(ImportItem &item)
{
    // Thumbnails are saved for sent files, and for unsent ones only with the second option.
    if (!thumbnailsCheck->isChecked() || !(item.sendFlag || thumbnailsAlsoNotSentCheck->isChecked()))
        return;
    const QImage thumb = item.image->thumbnail(true);
    if (thumb != *errorThumbnail)
        KMImageManager::saveThumbnail(thumb, item.image->imageIdent().createThumbCacheFileName());
}

void ZImportCard::clearTempDir()
{
    if (clearKormidaDirectory(m_tempDir, true, true).good())
        logLine(QStringLiteral("temporary file removed"), LogColorSuccess);
    else
        logLine(QStringLiteral("failed to remove temporary file"), LogColorFailure);
}

void ZImportCard::deleteSource(ImportItem &item)
{
    // Nothing is deleted without the option, and a sent file waiting for its series is left to
    // confirmPendingSources.
    if (!deleteSourcesCheck->isChecked() || item.awaitsArchive)
        return;
    // Only a file the archive confirmed, that was archived, or that the
    // archive already holds may go.
    if (item.confirmed && !item.errorFlag) {
        showStep(QStringLiteral("Lösche Quelldatei"));
        // A source replaced since it was read is kept and counts as failed,
        // no longer as archived or found in the archive.
        if (!removeSource(item.source, item.sourceIdentity, item.image)) {
            // With deletion on, a confirmed send always awaits the archive and returned above, so
            // a file here was either archived or skipped as already held; the matching counter
            // gives it up.
            --(item.archived ? m_archived : m_skipped);
            showCounters();
        }
    } else if (!item.keptReason.isEmpty()) {
        // A kept reason, such as a warning status from the store, is logged only when deleting is
        // on.
        logLine(item.keptReason, LogColorFailure);
    }
}

bool ZImportCard::removeSource(const QString &source, const KMFileIdentity &identity, KMImage *image)
{
    // A file renamed over the source or rewritten since is not the one that
    // went to the archive.
    if (KMFileIdentity::of(source) != identity) {
        addErrorRow(image, source,
                    KMCondition(2, QStringLiteral("the file was replaced or changed after it was read; it is not "
                                                  "deleted")),
                    &m_errors);
        logLine(QStringLiteral("original file kept - replaced or changed since it was read"), LogColorFailure);
        return false;
    }
    // A remove that fails is only logged and still returns true, so the counters keep the file as
    // taken over.
    if (QFile::remove(source))
        logLine(QStringLiteral("original file removed"), LogColorSuccess);
    else
        logLine(QStringLiteral("failed to remove original file"), LogColorFailure);
    return true;
}

void ZImportCard::unloadFile(ImportItem &item)
{
    showStep(QStringLiteral("Entlade Bild"));
    // The dataset is handed to the read-ahead's dispose before the files data is cleared; a file
    // that loaded no image has none to hand over.
    if (item.image)
        m_readAhead.dispose(item.image->takeDataset());
    getSingleFilesDatas()->clear(true);
    processEvents();
}

// --- archiving and failure export -------------------------------------------------

KMCondition ZImportCard::archiveFile(const QString &sourceFile, const QString &loadedFile, KMImage *image)
{
    QString name, folder;
    // The name comes from the loaded file, so an unzipped file keeps its own name, while the
    // folder structure comes from the source.
    splitFileName(loadedFile, name, folder);
    const QString archiveDir = archiveDirEdit->text();
    QString relative;
    if (keepFoldersCheck->isChecked()) {
        // On cleaned absolute paths, so that "/a/b/", "/a//b" and a relative
        // spelling of the import folder give the same relative folder.
        const QString importDir = QDir::cleanPath(QFileInfo(importDef->sourceDirEdit->text()).absoluteFilePath());
        const QString sourceDir = QFileInfo(sourceFile).absolutePath();
        // For example, import folder /data/in and source /data/in/2001/a/x.zip give 2001/a, so the
        // file goes to 2001/a below the archive folder; a source directly in /data/in gives "."
        // and goes flat.
        relative = QDir(importDir).relativeFilePath(QDir::cleanPath(sourceDir));
        // A source outside the import folder goes flat; "..alt" is a folder name, not a step up.
        if (relative == QLatin1String(".") || relative == QLatin1String("..")
            || relative.startsWith(QLatin1String("../")))
            relative.clear();
    }
    QString target = archiveDir + QLatin1Char('/') + name;
    if (!relative.isEmpty()) {
        const QString dir = archiveDir + QLatin1Char('/') + relative;
        // A missing folder is created as a path below the archive folder; if that fails, the file
        // is not saved.
        if (!QDir(dir).exists() && !QDir(archiveDir).mkpath(relative))
            return KMCondition(2, QStringLiteral("Fehler beim Erstellen des Verzeichnisses %1")
                                      .arg(QDir::toNativeSeparators(dir)),
                               QString());
        target = dir + QLatin1Char('/') + name;
    }
    target = QDir::toNativeSeparators(QDir::cleanPath(target));
    // Combo index 1 saves lossless JPEG, any other index explicit little endian.
    const E_TransferSyntax xfer =
        archiveFormatCombo->currentIndex() == 1 ? EXS_JPEGProcess14SV1 : EXS_LittleEndianExplicit;
    // saveImage never replaces an existing file: a name met twice fails the
    // second file (its source is kept) instead of losing the first.
    KMCondition cond = image->saveImage(target, 0, -1, xfer);
    // A success without the file on disk is turned into an error, so the source is never deleted
    // for it.
    if (cond.good() && !QFileInfo(target).isFile())
        cond = KMCondition(2, QStringLiteral("Die archivierte Datei %1 fehlt.").arg(target));
    return cond;
}

void ZImportCard::addErrorRow(KMImage *image, const QString &sourceFile, const KMCondition &cond, int *errors)
{
    // The row, the counter and its field are updated before any export, and the export's own
    // result is not checked.
    writeErrorRow(sourceFile, cond);
    ++*errors;
    setText(progress->errorEdit, QString::number(*errors));
    if (exportFailuresCheck->isChecked()) {
        // An empty field is the working folder; a name met before gets a
        // number, so no earlier export is replaced.
        const QString dir = failureDirEdit->text().isEmpty() ? QDir::currentPath() : failureDirEdit->text();
        const QFileInfo fi(sourceFile);
        QString target = dir + QLatin1Char('/') + fi.fileName();
        // For example, with x.dcm present the export becomes "x (2).dcm", then "x (3).dcm"; a name
        // without suffix gets "x (2)".
        for (int n = 2; QFileInfo::exists(target); ++n) {
            const QString suffix = fi.suffix().isEmpty() ? QString() : QLatin1Char('.') + fi.suffix();
            target = dir + QLatin1Char('/') + fi.completeBaseName() + QStringLiteral(" (%1)").arg(n) + suffix;
        }
        // With an image the export holds the run's changes; without one, as for unpack or
        // confirmation failures, the source is copied as it is.
        if (image)
            image->saveImage(target, 0, -1, EXS_LittleEndianExplicit);
        else
            QFile::copy(sourceFile, target);
    }
    processEvents();
}

// Fills patientIdMap from the mapping file and logs the reader's lines even when it fails;
// undecodable tells a file that does not decode from other failures.
KMCondition ZImportCard::readMappingFile(bool *undecodable)
{
    ZRuleLog lines;
    const KMCondition cond =
        ZPatientIdRules::readMappingFile(mappingFileEdit->text(), patientIdMap, lines, undecodable);
    lines.writeToLog();
    return cond;
}

// --- patient-ID steps ---------------------------------------------------------------

void ZImportCard::fixHipaxBug(KMImage *image)
{
    KMAccessProtector protector;
    DcmDataset *ds = image->prepareDatasetManipulation(protector, false, false, false, true);
    // Without a dataset there is no name to compare, and the record stays as it is.
    if (!ds)
        return;
    const QString name = ZPatientIdRules::patientNameFromDataset(ds, codecFromDataset(ds));
    KMPatientInfo info = image->patient()->patientInfo();
    ZRuleLog lines;
    writeBack(image, info, ZPatientIdRules::fixHipaxBug(info, name, lines), lines);
}

bool ZImportCard::replaceIdWithPatientInfo(KMImage *image)
{
    KMPatientInfo info = image->patient()->patientInfo();
    ZRuleLog lines;
    // A false result writes nothing back and makes applyPatientIdSteps fail the file.
    const bool built = ZPatientIdRules::replaceIdWithPatientInfo(info, lines);
    writeBack(image, info, built, lines);
    return built;
}

void ZImportCard::mapPatientId(KMImage *image)
{
    KMPatientInfo info = image->patient()->patientInfo();
    ZRuleLog lines;
    writeBack(image, info, ZPatientIdRules::mapPatientId(info, patientIdMap, lines), lines);
}

void ZImportCard::removeLeadingText(KMImage *image)
{
    KMPatientInfo info = image->patient()->patientInfo();
    ZRuleLog lines;
    writeBack(image, info, ZPatientIdRules::removeLeadingText(info, cutLeadingEdit->text(), lines), lines);
}

void ZImportCard::removeTrailingText(KMImage *image)
{
    KMPatientInfo info = image->patient()->patientInfo();
    ZRuleLog lines;
    writeBack(image, info, ZPatientIdRules::removeTrailingText(info, cutTrailingEdit->text(), lines), lines);
}

void ZImportCard::trimPatientId(KMImage *image)
{
    KMPatientInfo info = image->patient()->patientInfo();
    // Trimming logs no lines, so an empty log is passed.
    writeBack(image, info, ZPatientIdRules::trimPatientId(info), ZRuleLog());
}

void ZImportCard::addTextToPatientId(KMImage *image)
{
    KMPatientInfo info = image->patient()->patientInfo();
    ZRuleLog lines;
    writeBack(image, info, ZPatientIdRules::addTextToPatientId(info, appendIdEdit->text(), lines), lines);
}

// --- study and UID steps --------------------------------------------------------------

void ZImportCard::rebuildStudy(KMImage *image)
{
    // Works on copies of the study and series records; only those uidRules reports as changed are
    // written back, and the lines are logged afterwards.
    KMStudyInfo study = image->study()->studyInfo();
    KMSeriesInfo series = image->series()->seriesInfo();
    ZRuleLog lines;
    const ZStudyUidRules::Changes changes = uidRules.rebuildStudy(image->patient()->patientInfo().patientId(), study,
                                                                  series, image->imageInfo(), lines);
    if (changes.study)
        image->study()->setStudyInfo(study, true);
    if (changes.series)
        image->series()->setSeriesInfo(series, true);
    lines.writeToLog();
}

void ZImportCard::newStudyUid(KMImage *image)
{
    KMStudyInfo study = image->study()->studyInfo();
    ZRuleLog lines;
    // The new UID is always written back, unlike the rule steps above.
    uidRules.newStudyUid(study, lines);
    image->study()->setStudyInfo(study, true);
    lines.writeToLog();
}

void ZImportCard::newSeriesUid(KMImage *image)
{
    KMSeriesInfo series = image->series()->seriesInfo();
    ZRuleLog lines;
    uidRules.newSeriesUid(series, lines);
    image->series()->setSeriesInfo(series, true);
    lines.writeToLog();
}

void ZImportCard::newSopInstanceUid(KMImage *image)
{
    KMImageInfo info = image->imageInfo();
    ZRuleLog lines;
    // The SOP Instance UID rule is static and draws on no state of uidRules.
    ZStudyUidRules::newSopInstanceUid(info, lines);
    image->setImageInfo(info);
    lines.writeToLog();
}

// --- empty folders ----------------------------------------------------------------------

void ZImportCard::removeEmptyImportDirs()
{
    const QString dir = importDef->sourceDirEdit->text();
    // An empty import field removes nothing; the import folder itself is never removed, only
    // folders below it.
    if (!dir.isEmpty())
        removeEmptyDirs(dir);
}

void ZImportCard::removeEmptyDirs(const QString &path)
{
    QDir dir(path);
    // Symlinked folders are not entered: what they point to is not ours.
    const QFileInfoList subs = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo &sub : subs) {
        if (sub.isSymLink())
            continue;
        // Children are handled first, so a folder that held only empty folders is empty by the
        // time its own rmdir runs; rmdir fails on a folder with files, which keeps it. For
        // example, an empty in/a/b and in/a/c/x.dcm remove b and keep c and a.
        removeEmptyDirs(sub.absoluteFilePath());
        dir.rmdir(sub.fileName());
    }
}
