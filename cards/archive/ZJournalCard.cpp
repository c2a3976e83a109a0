/*
 * Generates an X-ray journal from DICOM images, taken either from an archive over the network or
 * from single files in a folder, and writes xray.journal and journal.csv into a chosen target
 * folder. The constructor builds the option boxes and status fields and hands them to ZCard
 * through setRunFields and setOptionBoxes. runJob drives a run: checkStart validates the options
 * and opens the archive receiver, enterRunningState stores the column definitions, runArchive or
 * runFiles feed each image to processImage, and writeOutput sorts, saves, copies and exports the
 * journal. filterValues is filled by checkStart for rejectedByFilter, and m_rowDefinitions by
 * enterRunningState for fillRow, so both must run before any image is processed.
 */
#include "ZJournalCard.h"
#include "ZXRayEntryDialog.h"

#include "ZCardHelpers.h"
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"

#include "KMArchiveDatas.h"
#include "KMComfortItemView.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMDicomUtils.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMImage.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMReadAhead.h"
#include "KMSingleFilesDatas.h"
#include "KMXRayJournal.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryFile>
#include <QToolButton>
#include <QVBoxLayout>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dctag.h>

namespace {
// Creates a grid owned by the box; a negative margin leaves the style's default margins in place,
// which the filter box uses by passing -1.
QGridLayout *boxGrid(QGroupBox *box, int margin, int spacing)
{
    auto *g = new QGridLayout(box);
    if (margin >= 0)
        g->setContentsMargins(margin, margin, margin, margin);
    g->setSpacing(spacing);
    return g;
}

// Word-wrapped label with a 10 px font, used for the hint texts inside the boxes.
QLabel *smallLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("font-size: 10px;"));
    return l;
}

// One line of the column "DICOM-Tag": the key as DCMTK writes it and its name.
QString tagLine(const DcmTagKey &key)
{
    // The name comes from the DCMTK data dictionary through DcmTag; both strings are plain char
    // data, hence fromLatin1.
    DcmTag tag(key);
    return QString::fromLatin1(key.toString().c_str()) + QStringLiteral(" - ") + QString::fromLatin1(tag.getTagName());
}

// Whether the dictionary knows the tag, and whether it is a date.
enum class DateTag { Unknown, Date, NoDate };
// Three outcomes let checkColumns reject an unknown main tag while letting an unknown fallback tag
// pass; only a tag the dictionary knows with another VR is NoDate.
DateTag dateTag(const DcmTagKey &key)
{
    const KMDicomDictionary dict = getDicomDictionary();
    const DcmDictEntry *e = dict->findEntry(key, nullptr);
    if (!e)
        return DateTag::Unknown;
    // Only the DICOM date VR counts: a tag of VR DT (date and time) gives NoDate and is refused by
    // checkColumns.
    return e->getVR().getEVR() == EVR_DA ? DateTag::Date : DateTag::NoDate;
}

QString dateText(const QDateTime &dt)
{
    // An invalid date gives an empty string, so the failure log line in processImage still builds
    // for images without a study or series date.
    return dt.isValid() ? QLocale().toString(dt.date(), QLocale::ShortFormat) : QString();
}
} // namespace

// Lays out six boxes in rows 0 to 6 of one grid on a scroll page: source, period, filter, journal
// columns, target, status, and the log box from ZCard.
ZJournalCard::ZJournalCard(QWidget *parent) : ZCard(parent)
{
    QWidget *page = createScrollPage();
    auto *grid = new QGridLayout(page);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(5);

    // --- Bildquelle ---
    sourceBox = new QGroupBox(tr("Bildquelle"), page);
    QGridLayout *sourceGrid = boxGrid(sourceBox, 5, 2);
    archiveRadio = new QRadioButton(tr("Bildarchiv"), sourceBox);
    // The archive is the default source; the initial enabled states of the two source widgets must
    // match this by hand, since the toggled connections below react only to later changes.
    archiveRadio->setChecked(true);
    filesRadio = new QRadioButton(tr("Einzeldateien"), sourceBox);
    // An exclusive group keeps exactly one source checked, which is why checkStart and runJob read
    // only archiveRadio to pick the mode.
    auto *sourceGroup = new QButtonGroup(sourceBox);
    sourceGroup->setExclusive(true);
    sourceGroup->addButton(archiveRadio);
    sourceGroup->addButton(filesRadio);
    sourceGrid->addWidget(archiveRadio, 0, 0);
    sourceGrid->addWidget(filesRadio, 0, 2);
    connectionWidget = new ZDicomConnectionWidget(sourceBox);
    connectionWidget->grid()->setContentsMargins(0, 0, 0, 0);
    connectionWidget->grid()->setSpacing(2);
    sourceGrid->addWidget(connectionWidget, 1, 0);
    importDef = new ZImageImportDefWidget(sourceBox, false);
    importDef->grid()->setContentsMargins(0, 0, 0, 0);
    importDef->grid()->setSpacing(2);
    // Disabled at first because filesRadio starts unchecked; connectionWidget keeps the default
    // enabled state, matching the checked archiveRadio.
    importDef->setEnabled(false);
    sourceGrid->addWidget(importDef, 1, 2);
    // The archive must know where to send the images: the label names what is set.
    receiverHint = smallLabel(tr("Im Bildarchiv muß dieses DICOM-System für den Bildempfang bekanntgegeben werden "
                                 "(AE-Titel: %1, Port: %2)")
                                  .arg(KMDicomConnection::localeAET(), KMDicomConnection::st_strReceivePortCMove),
                              sourceBox);
    sourceGrid->addWidget(receiverHint, 2, 0);
    // Each source widget is enabled only while its radio button is checked.
    connect(archiveRadio, &QRadioButton::toggled, connectionWidget, &QWidget::setEnabled);
    connect(filesRadio, &QRadioButton::toggled, importDef, &QWidget::setEnabled);
    // Column 1 holds nothing and only makes a gap between the connection widget in column 0 and
    // the import widget in column 2.
    sourceGrid->setColumnStretch(0, 4);
    sourceGrid->setColumnStretch(1, 1);
    sourceGrid->setColumnStretch(2, 4);
    grid->addWidget(sourceBox, 0, 0);

    // --- Zeitraum ---
    periodBox = new QGroupBox(tr("Zeitraum"), page);
    QGridLayout *periodGrid = boxGrid(periodBox, 5, 2);
    fromCheck = new QCheckBox(tr("von:"), periodBox);
    fromDateEdit = new QDateEdit(periodBox);
    toCheck = new QCheckBox(tr("bis:"), periodBox);
    toDateEdit = new QDateEdit(periodBox);
    // Both date edits start disabled to match their unchecked checkboxes; the checkboxes enable
    // them from then on.
    for (QDateEdit *e : {fromDateEdit, toDateEdit}) {
        e->setCalendarPopup(true);
        e->setEnabled(false);
    }
    connect(fromCheck, &QCheckBox::toggled, fromDateEdit, &QWidget::setEnabled);
    connect(toCheck, &QCheckBox::toggled, toDateEdit, &QWidget::setEnabled);
    periodGrid->addWidget(fromCheck, 0, 1);
    periodGrid->addWidget(fromDateEdit, 0, 2);
    periodGrid->addWidget(toCheck, 0, 4);
    periodGrid->addWidget(toDateEdit, 0, 5);
    // The stretched empty columns 0, 3 and 6 centre the two label/date pairs with space between
    // them.
    for (int c : {0, 3, 6})
        periodGrid->setColumnStretch(c, 10);
    grid->addWidget(periodBox, 1, 0);

    // --- Filter ---
    filterBox = new QGroupBox(tr("Filter"), page);
    QGridLayout *filterGrid = boxGrid(filterBox, -1, 1);
    filterGrid->addWidget(new QLabel(tr("DICOM-Tag"), filterBox), 0, 0);
    filterGrid->addWidget(new QLabel(tr("Werte"), filterBox), 0, 1);
    // Row r sits in grid row r + 1 under the header row; a row takes part in filtering only if it
    // has both a tag and a value text.
    for (int r = 0; r < FilterRows; ++r) {
        // noTag as the starting value leaves the tag field empty, which rejectedByFilter reads as
        // a switched-off row.
        filterTagEdits[r] = new KMEditAndSelectTag(filterBox, KMXRayJournalEntryDef::noTag());
        filterTagEdits[r]->setToolTip(tr("zu prüfendes Tag"));
        filterValueEdits[r] = new QLineEdit(filterBox);
        filterValueEdits[r]->setToolTip(tr("mögliche Werte mit Semikolon getrennt"));
        filterGrid->addWidget(filterTagEdits[r], r + 1, 0);
        filterGrid->addWidget(filterValueEdits[r], r + 1, 1);
    }
    grid->addWidget(filterBox, 2, 0);

    // --- Röntgentagebuch ---
    m_entryDefinitions = getConfigGroup<KMCfgGroupXRayJournal>()->entryDefinitionList();
    journalBox = new QGroupBox(tr("Röntgentagebuch"), page);
    auto *journalLayout = new QVBoxLayout(journalBox);
    journalLayout->setContentsMargins(5, 5, 5, 5);
    journalLayout->setSpacing(2);
    journalLayout->addWidget(smallLabel(
        tr("Mit einem Doppelklick auf eine Zeile der Tabelle können Sie diesen Eintrag ändern. Einträge können "
           "deaktiviert sein und werden dann im System nicht verwendet.\nFür jedes Feld kann ein zweites "
           "Alternativ-Tag definiert werden, falls das erste Tag keinen Wert enthält."),
        journalBox));
    // One table row per definition: column 0 the field name with its used checkbox, column 1 the
    // main and fallback tags.
    columnTable = new QTableWidget(m_entryDefinitions.size(), 2, journalBox);
    columnTable->setHorizontalHeaderLabels({tr("Feld"), tr("DICOM-Tag")});
    columnTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    columnTable->setSelectionMode(QAbstractItemView::SingleSelection);
    columnTable->verticalHeader()->hide();
    columnTable->setMinimumHeight(200);
    columnView = new KMComfortItemView(columnTable, 1, false, QByteArray(), journalBox);
    journalLayout->addWidget(columnView);
    grid->addWidget(journalBox, 3, 0);
    // Filled before the signal connections below exist, so the initial filling cannot call
    // onCellChanged.
    updateJournalTable();
    connect(columnTable, &QTableWidget::cellChanged, this, &ZJournalCard::onCellChanged);
    connect(columnTable, &QTableWidget::cellDoubleClicked, this, &ZJournalCard::onCellDoubleClicked);

    // --- Ziel ---
    targetBox = new QGroupBox(tr("Ziel"), page);
    QGridLayout *targetGrid = boxGrid(targetBox, 5, 2);
    targetGrid->addWidget(
        smallLabel(tr("Im Zielverzeichnis wird eine Datei xray.journal gespeichert, welche direkt für kormida "
                      "weiterverwendet werden kann und eine Datei journal.csv für die Weiterverarbeitung mit "
                      "anderen Anwendungen, wie z.B. Excel."),
                   targetBox),
        0, 0, 1, 2);
    targetGrid->addWidget(new QLabel(tr("Pfad:"), targetBox), 1, 0);
    // The target defaults to the program's folder; checkStart checks that it exists and probes
    // whether files can be created there.
    targetDirEdit = new KMEditAndSelectDir(targetBox, QCoreApplication::applicationDirPath(), QString());
    targetGrid->addWidget(targetDirEdit, 1, 1);
    grid->addWidget(targetBox, 4, 0);

    // --- Prozeßstatus: the card's own fields ---
    auto *statusBox = new QGroupBox(tr("Prozeßstatus"), page);
    QGridLayout *statusGrid = boxGrid(statusBox, 5, 2);
    // Adds a read-only, centred line edit with its label at (row, column) and the edit at column +
    // 1 spanning span columns, and returns the edit.
    auto field = [&](const QString &label, const QString &tip, int row, int column, int span = 1) {
        auto *edit = new QLineEdit(statusBox);
        edit->setReadOnly(true);
        edit->setAlignment(Qt::AlignCenter);
        edit->setToolTip(tip);
        statusGrid->addWidget(new QLabel(label, statusBox), row, column);
        statusGrid->addWidget(edit, row, column + 1, 1, span);
        return edit;
    };
    // Status fields use columns 0 and 1 on the left and 3 and 4 on the right; column 2 stays an
    // empty gap of at least 20 pixels.
    currentNumberEdit = field(tr("aktuelle Nummer:"), tr("die laufende Nummer, des Bildes das gerade bearbeitet wird"),
                              0, 0);
    totalCountEdit = field(tr("Anzahl gesamt:"), tr("die Anzahl der Bilder insgesamt"), 0, 3);
    successEdit = field(tr("Erfolge / Überspr.:"),
                        tr("die Anzahl der Bilder, die erfolgreich verarbeitet wurden und\ndie Anzahl der Bilder die "
                           "übersprungen wurden, da sie außerhalb\ndes definierten Zeitraums lagen"),
                        1, 0);
    errorEdit = field(tr("Fehler:"), tr("die Anzahl der Bilder, bei denen ein Fehler auftrat"), 1, 3);
    startTimeEdit = field(tr("Startzeitpunkt:"), tr("der Zeitpunkt als der Prozeß gestartet wurde"), 2, 0);
    endTimeEdit = field(tr("Endezeitpunkt:"),
                        tr("der geschätzte Zeitpunkt, an dem der Vorgang abgeschlossen sein wird"), 2, 3);
    elapsedEdit = field(tr("verstrichene Zeit:"), tr("die seit Start des Prozesses vergangene Zeit"), 3, 0);
    remainingEdit = field(tr("verbleibende Zeit:"),
                          tr("die geschätzte Zeit, die noch benötigt wird um den Vorgang abzuschließen"), 3, 3);
    // A span of 4 stretches the step text over columns 1 to 4, under both field pairs.
    currentStepEdit = field(tr("aktueller Schritt:"), tr("die Aktion die gerade duchgeführt wird"), 4, 0, 4);
    statusGrid->addWidget(new QLabel(tr("prozentualer Fortschritt:"), statusBox), 5, 0);
    progressBar = new QProgressBar(statusBox);
    progressBar->setToolTip(tr("der Fortschritt des Gesamtprozesses in Prozent"));
    statusGrid->addWidget(progressBar, 5, 1, 1, 4);
    startButton = new QToolButton(statusBox);
    startButton->setIcon(QIcon(QStringLiteral(":/images/start.png")));
    startButton->setIconSize(QSize(64, 64));
    startButton->setMinimumWidth(100);
    startButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    startButton->setCursor(Qt::PointingHandCursor);
    startButton->setToolTip(tr("Start"));
    connect(startButton, &QToolButton::clicked, this, &ZCard::startstop);
    // The start button fills all six status rows in column 5, to the right of every field.
    statusGrid->addWidget(startButton, 0, 5, 6, 1);
    statusGrid->setColumnMinimumWidth(2, 20);
    grid->addWidget(statusBox, 5, 0);

    // ZCard updates these widgets during a run; successEdit is not among them because showCounts
    // here writes successes and skipped images into it together.
    ZRunFields fields;
    fields.currentNumber = currentNumberEdit;
    fields.totalCount = totalCountEdit;
    fields.errorCount = errorEdit;
    fields.startTime = startTimeEdit;
    fields.endTime = endTimeEdit;
    fields.elapsed = elapsedEdit;
    fields.remaining = remainingEdit;
    fields.currentStep = currentStepEdit;
    fields.progressBar = progressBar;
    fields.startButton = startButton;
    setRunFields(fields);
    // The five option boxes are handed to ZCard; the status and log boxes are not among them.
    setOptionBoxes({sourceBox, periodBox, filterBox, journalBox, targetBox});

    // The log box is built by ZCard and reparented into the scroll page so it scrolls with the
    // other boxes in row 6.
    QGroupBox *logBox = createLogBox();
    logBox->setParent(page);
    grid->addWidget(logBox, 6, 0);
}

ZJournalCard::~ZJournalCard() = default;

// --- column table ------------------------------------------------------------------

void ZJournalCard::updateJournalTable()
{
    // Rebuilds every row from m_entryDefinitions with new items, so it is rerun after any change
    // to a definition.
    for (int i = 0; i < m_entryDefinitions.size(); ++i) {
        const KMXRayJournalEntryDef def = m_entryDefinitions.at(i);
        auto *name = new QTableWidgetItem(def.text);
        // The name is checkable but not editable; the check only mirrors def.used, and
        // onCellChanged undoes clicks on it.
        name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        name->setCheckState(def.used ? Qt::Checked : Qt::Unchecked);
        columnTable->setItem(i, 0, name);
        // Main tag on the first line, fallback tag on the second; the row height of 40 leaves room
        // for both lines.
        auto *tags = new QTableWidgetItem(tagLine(def.tag) + QLatin1Char('\n') + tagLine(def.fallbackTag));
        tags->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        columnTable->setItem(i, 1, tags);
        columnTable->setRowHeight(i, 40);
    }
    columnView->applySettings();
}

void ZJournalCard::onCellChanged(int row, int column)
{
    // Only the checkbox column of an existing row is handled; the tag column is not editable
    // anyway.
    if (column != 0 || row < 0 || row >= m_entryDefinitions.size())
        return;
    // Whether a column is used is changed only through the dialog, so a click on the checkbox is
    // reverted to def.used. Example: unchecking a used row sets it back to checked, which fires
    // cellChanged once more, now with equal states, so the recursion stops there.
    if (QTableWidgetItem *item = columnTable->item(row, 0)) {
        const Qt::CheckState state = m_entryDefinitions.at(row).used ? Qt::Checked : Qt::Unchecked;
        if (item->checkState() != state)
            item->setCheckState(state);
    }
}

void ZJournalCard::onCellDoubleClicked(int row, int)
{
    // A double click in any column opens the dialog for that row.
    if (row < 0 || row >= m_entryDefinitions.size())
        return;
    // The dialog works on a copy; the row definition changes only when the dialog is accepted, and
    // only in m_entryDefinitions until a run starts.
    ZXRayEntryDialog dialog(m_entryDefinitions.at(row), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_entryDefinitions[row] = dialog.entryDefinition();
    updateJournalTable();
}

// --- start checks ------------------------------------------------------------------

bool ZJournalCard::checkStart()
{
    // Shows the message, moves the focus to the offending widget if one is given, and returns
    // false so each check can end with return critical(...).
    auto critical = [this](const QString &title, const QString &text, QWidget *focus = nullptr) {
        KMMessageBox::critical(this, title, text, QMessageBox::Ok, QMessageBox::NoButton, QString());
        if (focus)
            focus->setFocus(Qt::OtherFocusReason);
        return false;
    };
    // The archive checks come before the guard below exists; a failure at either of them returns
    // with no receiver left open, since it is opened only after the target is installed.
    const bool archiveMode = archiveRadio->isChecked();
    if (archiveMode) {
        if (!installTestedTarget(connectionWidget))
            return false;
        // The images come back on the receive port: a port that cannot be
        // opened is said now, not after the archive has been walked.
        const KMCondition receiver = getArchiveDatas()->openReceiver();
        if (receiver.bad())
            return critical(tr("Bildempfang"),
                            receiver.createFullText()
                                + tr("\n\nDer Port für den Bildempfang wird in der Datei Quorin.ini eingestellt "
                                     "(Abschnitt Dicom, Schlüssel ReceivePortCMove)."));
    }
    // ok becomes true only at the very end; until then, every return after the guard is built
    // closes the receiver in archive mode through its destructor.
    bool ok = false;
    // Whatever refuses the start from here on closes the receiver again.
    struct CloseReceiver {
        bool &ok;
        bool archive;
        ~CloseReceiver()
        {
            if (archive && !ok)
                getArchiveDatas()->close();
        }
    } closeReceiver{ok, archiveMode};

    if (!archiveMode) {
        // An empty path is refused explicitly because QDir with an empty path means the current
        // directory, which exists.
        const QString source = importDef->sourceDirEdit->text();
        if (source.isEmpty() || !QDir(source).exists())
            return critical(tr("Quellverzeichnis"),
                            tr("Das angegebene Quellverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                            importDef->sourceDirEdit->lineEdit());
    }
    // Only compared when both bounds are active; equal dates are accepted and give a one-day
    // period.
    if (fromCheck->isChecked() && toCheck->isChecked() && toDateEdit->date() < fromDateEdit->date())
        return critical(tr("Zeitraum"), tr("Das angegebene Endedatum ist kleiner als das Startdatum."), toDateEdit);

    // A tag field that holds text but no tag would switch its row off unseen.
    for (int r = 0; r < FilterRows; ++r) {
        // Rows are numbered from 1 in the message, so the first row is reported as row 1.
        if (!filterTagEdits[r]->holdsTagOrNothing())
            return critical(tr("Filter"),
                            tr("Das Feld \"DICOM-Tag\" der Filterzeile %1 enthält kein gültiges DICOM-Tag: \"%2\"\n\n"
                               "Bitte geben Sie ein Tag in der Form (gggg,eeee) an oder leeren Sie das Feld, um den "
                               "Filter abzuschalten.")
                                .arg(r + 1)
                                .arg(filterTagEdits[r]->text().trimmed()),
                            filterTagEdits[r]->lineEdit());
    }
    // Empty parts stay: "CR;" accepts an empty value. An empty field is no row.
    for (int r = 0; r < FilterRows; ++r) {
        const QString text = filterValueEdits[r]->text();
        // Split without trimming, so "CR;DX" gives CR and DX, while "CR; DX" gives " DX" with its
        // space, which rejectedByFilter then compares exactly.
        filterValues[r] = text.isEmpty() ? QStringList() : text.split(QLatin1Char(';'));
    }

    // The column definitions are checked before the target; checkColumns may ask the user whether
    // to go on and shows its own messages.
    if (!checkColumns())
        return false;

    const QString target = targetDirEdit->text();
    // An empty target is refused for the same reason as the empty source above.
    if (target.isEmpty() || !QDir(target).exists())
        return critical(tr("Zielverzeichnis"),
                        tr("Das angegebene Zielverzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!"),
                        targetDirEdit->lineEdit());
    // The program's own folder, the default, is rarely writable on Linux;
    // that is said now rather than after the whole run.
    {
        // QTemporaryFile fills in the XXXXXX part with a unique name and removes the file when
        // probe leaves this block, so the probe leaves nothing behind.
        QTemporaryFile probe(target + QStringLiteral("/.quorin-write-test-XXXXXX"));
        if (!probe.open())
            return critical(tr("Zielverzeichnis"),
                            tr("In das angegebene Zielverzeichnis kann nicht geschrieben werden!\n\nBitte wählen Sie "
                               "ein Verzeichnis, in dem Sie Dateien anlegen dürfen."),
                            targetDirEdit->lineEdit());
    }
    // The second file is asked about only if the first is already absent or deleted; a No for
    // either one refuses the start, and the guard then closes the receiver.
    if (!removeOldFile(QStringLiteral("xray.journal")) || !removeOldFile(QStringLiteral("journal.csv")))
        return false;
    // Only this path keeps the receiver open for the run itself.
    ok = true;
    return true;
}

bool ZJournalCard::checkColumns()
{
    // Pairs an entry key with the dialog title and the messages for a wrong main tag and a wrong
    // fallback tag.
    struct DateColumn {
        const char *key;
        QString title, tagText, fallbackText;
    };
    const QString hint = tr("\n\nBitte definieren Sie ein gültiges DICOM-Datums-Tag.");
    // These two entry keys are checked for date tags whether or not their columns are used.
    const DateColumn dateColumns[] = {
        {"Date", tr("Datum"), tr("Das definierte Tag für das Datum der Aufnahme ist nicht vom Type DATE.") + hint,
         tr("Das definierte Alternativ-Tag für das Datum der Aufnahme ist nicht vom Type DATE.") + hint},
        {"PatientsBirthdate", tr("Geburtsdatum"),
         tr("Das definierte Tag für das Geburtsdatum des Patienten ist nicht vom Type DATE.") + hint,
         tr("Das definierte Alternativ-Tag für das Geburtsdatum des Patienten ist nicht vom Type DATE.") + hint},
    };
    for (const KMXRayJournalEntryDef &def : qAsConst(m_entryDefinitions)) {
        // A used column without a tag only asks; the default button is No, and any answer but Yes
        // refuses the start.
        if (def.used && KMXRayJournalEntryDef::isNoTag(def.tag)) {
            const auto answer = KMMessageBox::warning(
                this, tr("Tag-Definition"),
                tr("Die Spalte %1 im Röntgentagebuch wurde aktiviert - allerdings wurde kein gültiges Tag dafür "
                   "konfiguriert!\n\nWollen Sie mit diesen Einstellungen fortfahren und diese Spalte somit immer "
                   "frei lassen?")
                    .arg(def.text),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QString());
            if (answer != QMessageBox::Yes)
                return false;
        }
        for (const DateColumn &c : dateColumns) {
            // Each definition matches at most one of the two keys; all others skip the date check.
            if (def.key != QLatin1String(c.key))
                continue;
            // The main tag must be known as a date: a tag the dictionary does not know is refused
            // as well.
            if (dateTag(def.tag) != DateTag::Date) {
                KMMessageBox::critical(this, c.title, c.tagText, QMessageBox::Ok, QMessageBox::NoButton, QString());
                return false;
            }
            // The fallback is refused only when the dictionary knows it with another VR; a
            // fallback it does not know passes.
            if (dateTag(def.fallbackTag) == DateTag::NoDate) {
                KMMessageBox::critical(this, c.title, c.fallbackText, QMessageBox::Ok, QMessageBox::NoButton,
                                       QString());
                return false;
            }
        }
    }
    return true;
}

bool ZJournalCard::removeOldFile(const QString &name)
{
    // The same path as writeOutput builds, so the check covers exactly the files the run will
    // write.
    const QString path = targetDirEdit->text() + QLatin1Char('/') + name;
    const QFileInfo fi(path);
    // QFileInfo::exists follows links, so a dangling symbolic link reports false; isSymLink
    // catches it, and the question and removal apply to it too.
    if (!fi.exists() && !fi.isSymLink())
        return true;
    const QString title = tr("Datei %1").arg(name);
    const auto answer = KMMessageBox::question(
        this, title,
        tr("Die Datei %1 existiert bereits im angegebenen Zielverzeichnis.\n\nSoll die bereits existierende Datei "
           "zunächst gelöscht werden?")
            .arg(name),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QString());
    // The default button is No; keeping the old file refuses the start.
    if (answer != QMessageBox::Yes)
        return false;
    // A file that cannot be deleted refuses the start as well, after telling the user.
    if (!QFile::remove(path)) {
        KMMessageBox::critical(this, title, tr("Fehler beim Löschen der Datei!"), QMessageBox::Ok,
                               QMessageBox::NoButton, QString());
        return false;
    }
    return true;
}

// --- run -----------------------------------------------------------------------------

void ZJournalCard::runJob()
{
    // checkStart leaves the archive receiver open only when it returns true; every refusal has
    // already closed it.
    if (!checkStart())
        return;
    // enterRunningState must come first: it clears the status fields and fills m_rowDefinitions,
    // which fillRow reads for every image.
    enterRunningState();
    startClock();
    loopStart = QDateTime::currentDateTimeUtc();

    Counts counts;
    bool complete = true;
    if (archiveRadio->isChecked()) {
        // The window stays live while the archive holds a retrieval pending,
        // and a stop cancels the retrieval.
        getArchiveDatas()->query().setCancelHook([this] {
            processEventsNow();
            return stopRequested;
        });
        // Only the archive can report an incomplete walk; the file mode keeps complete at true.
        complete = runArchive(counts);
        // The hook is reset to an empty function, so later queries of the archive no longer call
        // into this card.
        getArchiveDatas()->query().setCancelHook({});
    } else {
        runFiles(counts);
    }

    // The step text stays as it was when the run finishes.
    showEnd(tr("Generierung abgebrochen"), QStringLiteral("generation process canceled by user"),
            currentStepEdit->text(), QStringLiteral("generation process finished"));
    stopClock();
    switchToIdle();
    // Read before the output is written, so the missing text tells whether the user stopped the
    // run.
    const bool stopped = stopRequested;
    // The walk's images and the network are not kept beyond the run.
    if (archiveRadio->isChecked())
        getArchiveDatas()->clear();
    // Written also after a stop or errors: the partial journal is saved and the warning lists what
    // it lacks.
    writeOutput(missingText(counts, complete, stopped));
    leaveRunning();
}

QString ZJournalCard::missingText(const Counts &counts, bool walkComplete, bool stopped) const
{
    const bool archive = archiveRadio->isChecked();
    // Names the counted things: images in archive mode, files in file mode, in singular for
    // exactly one.
    auto items = [archive](int n) {
        if (archive)
            return n == 1 ? tr("1 Bild") : tr("%1 Bilder").arg(n);
        return n == 1 ? tr("1 Datei") : tr("%1 Dateien").arg(n);
    };
    // Every error is an image or file without its row; a stop leaves the
    // rest of the total unhandled.
    const int notReached = stopped ? qMax(0, counts.total - counts.successes - counts.skipped - counts.errors) : 0;
    // Skipped images are not missing: they lie outside the period or fail a filter, so the journal
    // is right without them.
    const int missing = counts.errors + notReached;
    QStringList reasons;
    if (counts.errors > 0) {
        const bool one = counts.errors == 1;
        // The archive wording mentions retrieval, as archive images can also fail to arrive.
        const QString failed = archive ? (one ? tr("%1 konnte nicht abgerufen oder gelesen werden (siehe Log)")
                                              : tr("%1 konnten nicht abgerufen oder gelesen werden (siehe Log)"))
                                       : (one ? tr("%1 konnte nicht gelesen werden (siehe Log)")
                                              : tr("%1 konnten nicht gelesen werden (siehe Log)"));
        reasons << failed.arg(items(counts.errors));
    }
    if (stopped)
        reasons << (notReached > 0
                        ? tr("die Generierung wurde abgebrochen (%1 nicht bearbeitet)").arg(items(notReached))
                        : tr("die Generierung wurde abgebrochen"));
    if (!walkComplete)
        reasons << tr("nicht alle Bilder des Archivs konnten abgefragt werden (siehe Log)");
    // An empty result means a complete journal, which writeOutput reads as the success case.
    if (reasons.isEmpty())
        return QString();
    QString head;
    // A stop right after the last image, or an incomplete walk with no errors, leaves reasons but
    // no number, so the head names no count.
    if (missing == 0)
        head = tr("es fehlen Bilder");
    else if (!walkComplete || !counts.totalKnown)
        head = tr("es fehlen mindestens %1").arg(items(missing));
    else
        head = (missing == 1 ? tr("es fehlt %1") : tr("es fehlen %1")).arg(items(missing));
    // Gives a head line and one "- " line per reason, e.g. "es fehlen 30 Bilder:" followed by an
    // error line and a stop line.
    return head + QStringLiteral(":\n- ") + reasons.join(QStringLiteral("\n- "));
}

void ZJournalCard::enterRunningState()
{
    KMCfgGroupXRayJournal *group = getConfigGroup<KMCfgGroupXRayJournal>();
    // The run uses the definitions as edited in the table: they are written to the configuration
    // and its change is announced first.
    group->setEntryDefinitionList(m_entryDefinitions);
    group->entryDefinitionsChanged();
    // Looked up once for the run, not for every field of every image.
    m_rowDefinitions.clear();
    // m_rowDefinitions is indexed by field number in the order of KMXRayJournalItem::keys(), with
    // FieldCount entries, exactly as fillRow reads it.
    for (int f = 0; f < KMXRayJournalItem::FieldCount; ++f)
        m_rowDefinitions.append(group->entryDefinition(KMXRayJournalItem::keys().at(f)));
    // The journal is emptied, so the run's rows are the only ones sorted, saved and exported.
    getXRayJournal()->clear(false);
    // The status fields from a previous run are cleared before the new run shows its values.
    for (QLineEdit *e : {currentNumberEdit, totalCountEdit, successEdit, errorEdit, elapsedEdit, remainingEdit,
                         currentStepEdit})
        e->clear();
    enterRunning();
    switchToRunning();
}

bool ZJournalCard::runArchive(Counts &counts)
{
    bool complete = true;
    showStep(tr("komplette Patientenliste abfragen"));
    KMArchiveDatas *archive = getArchiveDatas();
    // After the reset the patient list is queried anew; on failure the run goes on with whatever
    // patients() returns and marks the walk as incomplete.
    archive->resetDataSource();
    const KMCondition updated = archive->lazyUpdate();
    if (updated.bad()) {
        logLine(QStringLiteral("failed to query the patient list of the archive: %1").arg(updated.createFullText()),
                LogColorFailure);
        complete = false;
    }
    const QList<KMPatient *> patients = archive->patients();
    const int n = patients.size();
    logLine(QStringLiteral("start generation process - mode archive"), LogColorInfo);
    // During the first pass the progress bar counts patients, not images.
    progressBar->setRange(0, n);
    progressBar->setValue(0);
    processEvents();

    // First pass: the image lists, for the total.
    int total = 0;
    // k counts from 1, so the step text reads "Patient 1 von n" and the bar reaches n on the last
    // patient.
    for (int k = 1; k <= n; ++k) {
        progressBar->setValue(k);
        processEvents();
        showStep(tr("Erstelle Bildliste - Patient %1 von %2").arg(k).arg(n));
        KMPatient *patient = patients.at(k - 1);
        KMCondition walked;
        // The size of each image list adds to the total even when the query of that patient
        // failed; the failure only marks the walk incomplete.
        total += patient->createImageList(false, 0, &walked).size();
        if (walked.bad()) {
            logLine(QStringLiteral("failed to query the images of patient %1: %2")
                        .arg(patient->patientInfo().name.fullName(), walked.createFullText()),
                    LogColorFailure);
            complete = false;
        }
        setText(totalCountEdit, QString::number(total));
        processEvents();
        // A stop ends the first pass with a partial total, which the check after the loop turns
        // into totalKnown = false.
        if (stopRequested)
            break;
        // The estimate covers the patient-list phase, k patients of n.
        updateEstimate(k, n);
    }

    // The counts start anew here and the total is the sum of the image lists from the first pass.
    counts = Counts();
    counts.total = total;
    showCounts(0, 0, 0);
    // From here on the progress runs over images, up to the counted total.
    beginLoop(total);
    if (stopRequested) {
        // The walk did not get to count every image.
        counts.totalKnown = false;
        return complete;
    }

    // Second pass: one image at a time, its data released at once.
    int h = 0;
    for (KMPatient *patient : patients) {
        // The image lists are built again per patient for the second pass, without a condition to
        // report failures.
        const QList<KMImage *> images = patient->createImageList(false, 0);
        for (KMImage *image : images) {
            // Archive images have no file path, so beginFile gets an empty name.
            beginFile(h, QString(), false);
            // processImage updates the counts through the pointers; its returned condition is not
            // used here.
            processImage(image, &counts.successes, &counts.skipped, &counts.errors);
            image->freeMemory(true, true, false);
            ++h;
            // endFile false ends both loops at once; the images not reached count as missing
            // through notReached.
            if (!endFile())
                return complete;
        }
    }
    return complete;
}

void ZJournalCard::runFiles(Counts &counts)
{
    // The search shows its own step text while it builds the list of files in the source folder.
    const QStringList files = searchSourceFiles(tr("Suche Dateien - Zusammenstellung der Dateiliste"));
    logLine(QStringLiteral("start generation process - mode files"), LogColorInfo);
    beginLoop(files.size());
    KMSingleFilesDatasBase *store = getSingleFilesDatas();
    // The store is emptied before the run and again after every loaded file, so it holds at most
    // one file at a time on the success path.
    store->clear(true);
    counts = Counts();
    counts.total = files.size();
    showCounts(0, 0, 0);
    reportUnlisted(counts.errors);
    // What the search could not list is among the files, as an error each.
    counts.total += counts.errors;
    if (stopRequested)
        return;

    // Only the attributes are read, a few files ahead on reader threads,
    // with their records: the pixel data stay on disk.
    KMReadAhead ahead;
    ahead.start(files, false, KMReadAhead::maxThreads);
    for (int h = 0; h < files.size(); ++h) {
        const QString &path = files.at(h);
        beginFile(h, path, false);
        logLine(QStringLiteral("loading image: %1").arg(path), LogColorInfo);
        showStep(tr("Lade Bild"));
        KMImage *image = nullptr;
        KMReadAhead::Read read;
        // If the reader threads already have this file, their condition, dataset and records go to
        // addReadFile; otherwise addFile reads the file on this thread.
        const KMCondition loaded = ahead.take(path, &read)
            ? store->addReadFile(path, read.condition, read.dataset, &image, true, &read.records)
            : store->addFile(path, &image, true, true, false);
        if (loaded.bad()) {
            logLine(QStringLiteral("failed to load the file: %1").arg(path), LogColorFailure);
            logLine(loaded.createFullText(), LogColorFailure);
            // A file that fails to load counts as an error and never reaches processImage.
            showCounts(counts.successes, counts.skipped, ++counts.errors);
        } else {
            if (image) {
                processImage(image, &counts.successes, &counts.skipped, &counts.errors);
            } else {
                // A presentation state: no X-ray image, no journal row.
                logLine(QStringLiteral("file holds no image: %1").arg(path), LogColorInfo);
                showCounts(counts.successes, ++counts.skipped, counts.errors);
            }
            // The image's dataset is taken and handed back to the read-ahead, which disposes of
            // it, before the store is cleared.
            showStep(tr("Entlade Bild"));
            if (image)
                ahead.dispose(image->takeDataset());
            store->clear(true);
        }
        // endFile false ends the loop; the files not reached count as missing when a stop was
        // requested.
        if (!endFile())
            break;
    }
}

bool ZJournalCard::outsidePeriod(const KMImage *image) const
{
    // Both the acquisition and the content date are checked; an invalid one is ignored, and an
    // image with neither valid date always passes.
    const KMImageInfo info = image->imageInfo();
    for (const QDateTime &dt : {info.acquisitionDateTime, info.contentDateTime}) {
        if (!dt.isValid())
            continue;
        // The bounds are inclusive: with from set to 1 March, an image of 28 February is outside,
        // one of 1 March is inside.
        if (fromCheck->isChecked() && dt.date() < fromDateEdit->date())
            return true;
        if (toCheck->isChecked() && dt.date() > toDateEdit->date())
            return true;
    }
    return false;
}

bool ZJournalCard::rejectedByFilter(DcmDataset *dataset)
{
    // Active rows combine with AND: an image is rejected as soon as one active row does not match.
    for (int r = 0; r < FilterRows; ++r) {
        const DcmTagKey tag = filterTagEdits[r]->tag();
        // A row without a tag or without a value text is switched off.
        if (KMXRayJournalEntryDef::isNoTag(tag) || filterValues[r].isEmpty())
            continue;
        DcmElement *element = nullptr;
        // An image without the attribute passes the row.
        if (dataset->findAndGetElement(tag, element, OFFalse).bad() || !element)
            continue;
        // Decoded as the journal's columns are, so a value outside ASCII can match.
        const QString text = stringFromElement(element, codecFromDataset(dataset));
        // A whole, case-sensitive match against the list: with values CR and DX, an image whose
        // value is MR is rejected.
        if (!filterValues[r].contains(text)) {
            logLine(QStringLiteral("filter does not match (tag value: %1)").arg(text), LogColorInfo);
            return true;
        }
    }
    return false;
}

void ZJournalCard::fillRow(DcmDataset *dataset, KMXRayJournalItem &item) const
{
    // One codec from the dataset's character set decodes every text field of the row.
    QTextCodec *codec = codecFromDataset(dataset);
    // A field without a tag yields an empty string without reading the dataset.
    auto textOf = [&](const DcmTagKey &tag) {
        return KMXRayJournalEntryDef::isNoTag(tag) ? QString() : stringFromTag(dataset, codec, tag);
    };
    // Maps the DICOM text to a status and keeps a display name only for the three statuses listed
    // below; anything else yields an empty string.
    auto pregnancyOf = [&](const DcmTagKey &tag) {
        const PregnancyStatus s = getPregnancyStatusNames().fromDicomName(textOf(tag));
        // "unknown" (4) says nothing for the journal.
        if (s == PregnancyStatus::NotPregnant || s == PregnancyStatus::PossiblyPregnant
            || s == PregnancyStatus::DefinitelyPregnant)
            return getPregnancyStatusNames().displayName(s);
        return QString();
    };
    // Each field falls back to its second tag when the first yields nothing: an invalid date for
    // date fields, an empty string for all others.
    for (int f = 0; f < KMXRayJournalItem::FieldCount; ++f) {
        const KMXRayJournalEntryDef &def = m_rowDefinitions.at(f);
        if (KMXRayJournalItem::isDateField(f)) {
            QDate d = KMXRayJournalEntryDef::isNoTag(def.tag) ? QDate() : dateFromTag(dataset, codec, def.tag);
            if (!d.isValid() && !KMXRayJournalEntryDef::isNoTag(def.fallbackTag))
                d = dateFromTag(dataset, codec, def.fallbackTag);
            item.setDateValue(f, d);
        } else if (f == KMXRayJournalItem::PregnancyStatus) {
            QString v = pregnancyOf(def.tag);
            if (v.isEmpty())
                v = pregnancyOf(def.fallbackTag);
            item.setText(f, v);
        } else {
            QString v = textOf(def.tag);
            if (v.isEmpty())
                v = textOf(def.fallbackTag);
            item.setText(f, v);
        }
    }
}

KMCondition ZJournalCard::processImage(KMImage *image, int *successes, int *skipped, int *errors)
{
    // The period is checked first, from the image info, so an image outside the period is never
    // loaded or retrieved.
    if (outsidePeriod(image)) {
        showCounts(*successes, ++*skipped, *errors);
        return KMCondition();
    }
    // The step text changes only when the dataset must still be loaded or retrieved.
    if (!image->isDatasetInMemory())
        setText(currentStepEdit, tr("Lade Bild"));
    KMAccessProtector guard;
    // The guard lives until this function returns and so covers every use of dataset below.
    DcmDataset *dataset = image->prepareDatasetManipulation(guard, false, false, false, true);
    if (!dataset) {
        // A retrieval cancelled by the stop is no failure of the archive;
        // the image counts among those the stop left out.
        if (stopRequested) {
            logLine(QStringLiteral("image retrieval canceled by user"), LogColorInfo);
            return KMCondition(KMCondition::StatusOwnError, tr("Abruf des Bildes abgebrochen."), QString());
        }
        const KMPatient *patient = image->patient();
        const KMStudy *study = image->study();
        const KMSeries *series = image->series();
        const KMImageInfo info = image->imageInfo();
        // The instance number is appended after the arguments are filled in, at the end of the
        // last line.
        logLine(QStringLiteral("failed to receive the image from the archive\n\tpatient: %1\n\tstudy date: %2\n\t"
                               "series date: %3\n\timage id: %4\tinstance number: ")
                        .arg(patient ? patient->patientInfo().name.fullName() : QString(),
                             study ? dateText(study->studyInfo().dateTime) : QString(),
                             series ? dateText(series->seriesInfo().dateTime) : QString(), info.sopInstanceUid)
                    + info.instanceNumber,
                LogColorFailure);
        if (image->lastLoadCondition().bad())
            logLine(image->lastLoadCondition().createFullText(), LogColorFailure);
        showCounts(*successes, *skipped, ++*errors);
        return KMCondition(KMCondition::StatusOwnError, tr("Fehler beim Abrufen des Bildes."), QString());
    }
    showStep(tr("Lade Datei"));
    // The filter reads the loaded dataset, so it runs only after the period check and loading have
    // passed.
    if (rejectedByFilter(dataset)) {
        showCounts(*successes, ++*skipped, *errors);
        return KMCondition();
    }
    KMXRayJournalItem item;
    fillRow(dataset, item);
    // A failed add counts as an error, so the image falls among the missing ones.
    const KMCondition added = getXRayJournal()->addItem(item, false);
    if (added.bad()) {
        logLine(QStringLiteral("failed to add new journal entry"), LogColorFailure);
        showCounts(*successes, *skipped, ++*errors);
        return added;
    }
    showCounts(++*successes, *skipped, *errors);
    return KMCondition();
}

void ZJournalCard::showCounts(int successes, int skipped, int errors)
{
    // The success field shows both numbers, e.g. "12 / 3" for 12 rows added and 3 images skipped.
    setText(successEdit, QStringLiteral("%1 / %2").arg(successes).arg(skipped));
    setText(errorEdit, QString::number(errors));
}

// --- output -----------------------------------------------------------------------

void ZJournalCard::writeOutput(const QString &missing)
{
    KMXRayJournal *journal = getXRayJournal();
    // A failed sort is logged and shown, but the journal is still saved and exported.
    const KMCondition sorted = journal->sort();
    if (sorted.bad()) {
        logLine(QStringLiteral("failed to sort the xray-journal"), LogColorFailure);
        sorted.showMessage(QString(), nullptr);
    } else {
        logLine(QStringLiteral("journal successfuly sorted"), LogColorSuccess);
    }

    // The configured journal file is the source of the copy; target paths are built from the
    // folder checked in checkStart.
    const QString source = adaptFileOrPathToSystem(getConfigGroup<KMCfgGroupXRayJournal>()->journalFile);
    const QString journalTarget = adaptFileOrPathToSystem(targetDirEdit->text() + QStringLiteral("/xray.journal"));
    const QString csvTarget = adaptFileOrPathToSystem(targetDirEdit->text() + QStringLiteral("/journal.csv"));

    bool failed = false;
    const KMCondition saved = journal->save();
    // Nothing is copied after a failed save, which leaves the target without xray.journal.
    if (saved.bad()) {
        logLine(QStringLiteral("failed to save xray.journal (%1)").arg(source), LogColorFailure);
        saved.showMessage(QString(), nullptr);
        failed = true;
        // Whatever lies at the journal path is an older journal: it must not
        // reach the target as if it were this one.
        logLine(QStringLiteral("xray.journal not copied to %1: the journal could not be saved").arg(journalTarget),
                LogColorFailure);
    } else if (QFileInfo(source).canonicalFilePath() != QFileInfo(journalTarget).canonicalFilePath()) {
        if (!QFile::copy(source, journalTarget)) {
            logLine(QStringLiteral("failed to copy file\n%1 to\n%2").arg(source, journalTarget), LogColorFailure);
            KMMessageBox::critical(this, tr("Kopieren"),
                                   tr("Fehler beim Kopieren der Datei\n%1 nach\n%2").arg(source, journalTarget),
                                   QMessageBox::Ok, QMessageBox::NoButton, QString());
            failed = true;
        }
    }
    if (!failed)
        logLine(QStringLiteral("xray.journal successfully generated"), LogColorSuccess);

    // The CSV is exported even when saving or copying the journal failed.
    const KMCondition exported = journal->exportToCSV(-1, csvTarget);
    if (exported.bad()) {
        logLine(QStringLiteral("fail to export csv file %1").arg(csvTarget), LogColorFailure);
        exported.showMessage(QString(), nullptr);
        // A failed export ends here, with its own message and no summary dialog.
        return;
    }
    logLine(QStringLiteral("journal.csv successfully generated"), LogColorSuccess);
    // After a save or copy failure the error messages already shown stand alone, with no summary
    // dialog.
    if (failed)
        return;
    // A non-empty text from missingText turns the success message into a warning that includes the
    // reasons and both paths.
    if (!missing.isEmpty()) {
        // Saved, but not the whole journal: images that failed, a stopped
        // run, or an archive that could not be asked for all of its images.
        logLine(QStringLiteral("the journal is incomplete"), LogColorFailure);
        KMMessageBox::warning(this, tr("Röntgentagebuch unvollständig"),
                              tr("Das Röntgentagebuch wurde gespeichert und als CSV-Datei exportiert, es ist aber "
                                 "unvollständig: %1\n\n%2\n%3")
                                  .arg(missing, journalTarget, csvTarget),
                              QMessageBox::Ok, QMessageBox::NoButton, QString());
        return;
    }
    KMMessageBox::information(this, tr("Erfolg"),
                              tr("Das Röntgentagebuch wurde erfolgreich gespeichert und als CSV-Datei exportiert.\n\n"
                                 "%1\n%2")
                                  .arg(journalTarget, csvTarget),
                              QMessageBox::Ok, QMessageBox::NoButton, QString());
}
