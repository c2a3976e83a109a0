// The journal card over files: column editor, start checks, the run and its output.
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "QuorinTest.h"
#include "startup.h"

#include "KMConfig.h"
#include "KMDicomUtils.h"
#include "KMDialog.h"
#include "KMEditAndSelect.h"
#include "KMFileUtils.h"
#include "KMMessageBox.h"
#include "KMXRayJournal.h"

#include <sys/stat.h>
#include "ZDicomConnectionWidget.h"
#include "ZImageImportDefWidget.h"
#include "ZJournalCard.h"
#include "ZXRayEntryDialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTableWidget>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <functional>

using namespace CardTest;

namespace {
using Edit = std::function<void(ZXRayEntryDialog *)>;

// Opens the dialog of a row as a double click does; edit fills it in, then
// it is accepted (or rejected with accept false). Returns what the dialog showed.
struct DialogSeen {
    // Set by the hook only when the dialog under exec is a ZXRayEntryDialog. It stays false if the
    // double click opened another dialog or none, so a test can tell that the row really reached
    // the editor.
    bool opened = false;
    // True only when both the yes and the no radio are enabled as the dialog opens, before edit
    // runs. Columns whose use may not be switched show them disabled.
    bool radiosEnabled = false;
    // The name field as the dialog filled it from the column definition, read before edit can
    // change it.
    QString name;
};
// Installs a KMDialog exec hook, emits the table's double-click signal, then removes the hook. The
// signal is delivered directly, so the hook has run and filled seen by the time emit returns.
// column picks the clicked cell: 0 for the name, 1 for the tags. Both open the same dialog.
DialogSeen editRow(ZJournalCard &card, int row, const Edit &edit, bool accept = true, int column = 0)
{
    DialogSeen seen;
    // The hook stands in for the modal loop. It receives the dialog in place of a running exec,
    // and its return value becomes exec's result, so the card sees Accepted or Rejected as if a
    // user had clicked.
    KMDialog::setExecHook([&](KMDialog *d) {
        auto *dialog = qobject_cast<ZXRayEntryDialog *>(d);
        seen.opened = dialog != nullptr;
        if (!dialog)
            return int(QDialog::Rejected);
        // Read before edit runs, so the value reflects what the card set up rather than what the
        // callback changed.
        seen.radiosEnabled = dialog->usedYesRadio->isEnabled() && dialog->usedNoRadio->isEnabled();
        seen.name = dialog->nameEdit->text();
        if (edit)
            edit(dialog);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
        // After accept() or reject(), result() holds the code that the card reads back from exec.
        return dialog->result();
    });
    emit card.columnTable->cellDoubleClicked(row, column);
    // Cleared straight after the signal, so the hook cannot catch a dialog that the test opens
    // later.
    KMDialog::setExecHook(nullptr);
    return seen;
}

// Linear search of the card's definitions by key. The tests use the returned index as the table
// row as well. Returns -1 when no definition carries the key.
int rowOf(const ZJournalCard &card, const QString &key)
{
    // The list is only read here; entryDefinitions() is called again on each pass.
    for (int i = 0; i < card.entryDefinitions().size(); ++i)
        if (card.entryDefinitions().at(i).key == key)
            return i;
    return -1;
}

void switchOff(ZJournalCard &card, const QString &key)
{
    // Answers the row's dialog with "not used" and OK. For a column that may not be switched, the
    // radios are disabled and its use stays as it was (see columnDialog).
    editRow(card, rowOf(card, key), [](ZXRayEntryDialog *d) { d->usedNoRadio->setChecked(true); });
}

// The three columns in use without a tag would each ask at the start.
void switchOffTaglessColumns(ZJournalCard &card)
{
    // Switching these off keeps the start from asking the three "Tag-Definition" questions, which
    // every run test would otherwise have to answer through scripted buttons.
    for (const char *key : {"ChildFilter", "Blackening", "XRayJournalComment"})
        switchOff(card, QLatin1String(key));
}

// Flattens the record of shown message boxes into "kind title" strings in the order they appeared,
// so a whole sequence compares with one QCOMPARE. Box texts are checked separately through
// lastShown.
QStringList boxes()
{
    QStringList out;
    for (const KMMessageBox::Shown &s : KMMessageBox::shown())
        out << QString::number(int(s.kind)) + QLatin1Char(' ') + s.title;
    return out;
}

// Builds the same "kind title" form as boxes(), so expected lists match it character for
// character.
QString box(KMMessageBox::Kind kind, const QString &title)
{
    return QString::number(int(kind)) + QLatin1Char(' ') + title;
}

// Options for a DICOM file whose patient ID is "JC-" plus the part before the first '^'. For
// example, "Müller^Jürgen" gives "JC-Müller". An invalid date leaves its field unset, which is how
// the tests write files without a content or an acquisition date.
DicomFactory::Options image(const QString &name, const QDate &content, const QDate &acquisition = QDate())
{
    DicomFactory::Options o;
    o.patientId = QStringLiteral("JC-") + name.section(QLatin1Char('^'), 0, 0);
    o.patientName = name;
    if (content.isValid())
        o.contentDateTime = QDateTime(content, QTime(9, 0));
    if (acquisition.isValid())
        o.acquisitionDateTime = QDateTime(acquisition, QTime(8, 59));
    return o;
}
} // namespace

// Each test builds a fresh ZJournalCard and fresh source and target folders. It drives the card
// through its widgets and reads the results from the status fields, the message box record, the
// log and the files written.
class TestJournalCard : public QObject
{
    Q_OBJECT

    void prepareFiles(ZJournalCard &card, const QString &source, const QString &target)
    {
        // Files mode enables the import definition panel. The empty include and exclude filters
        // let every file name through, and subfolders are searched, so filesRun finds sub/b.dcm.
        card.filesRadio->setChecked(true);
        card.importDef->sourceDirEdit->setText(source);
        card.importDef->includeFilterEdit->clear();
        card.importDef->excludeFilterEdit->clear();
        card.importDef->includeSubdirsCheck->setChecked(true);
        card.targetDirEdit->setText(target);
    }

private slots:
    // Runs once, before the first test.
    void initTestCase() { QuorinTest::startLibrary(); }
    void init()
    {
        // Runs before every test. The box record and the scripted answers are emptied so that one
        // test's boxes or leftover answers never reach the next.
        KMMessageBox::clearShown();
        KMMessageBox::setNextAnswers({});
        // Reset each time because failedSaveCopiesNothing and journalFileInTheTarget point it
        // elsewhere. outputFailures derives the expected copy source from this relative path
        // through adaptFileOrPathToSystem.
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = QStringLiteral("./Caches/xray.journal");
    }

    // A new card's defaults and the enabling rules between its mode radios, check boxes and
    // panels.
    void form()
    {
        ZJournalCard card;
        // Archive mode is the default, so only the connection widget is enabled until files mode
        // is chosen.
        QVERIFY(card.archiveRadio->isChecked());
        QVERIFY(card.connectionWidget->isEnabled());
        QVERIFY(!card.importDef->isEnabled());
        // The import panel of this card is built without an unzip option, so the pointer is null.
        QVERIFY(!card.importDef->unzipCheck);
        card.filesRadio->setChecked(true);
        QVERIFY(!card.connectionWidget->isEnabled());
        QVERIFY(card.importDef->isEnabled());
        // Each date edit follows its check box; while the box is unchecked, that end of the period
        // stays open.
        QVERIFY(!card.fromDateEdit->isEnabled());
        card.fromCheck->setChecked(true);
        QVERIFY(card.fromDateEdit->isEnabled());
        QCOMPARE(card.startButton->toolTip(), QStringLiteral("Start"));
        // The default target is the program's own folder.
        QCOMPARE(card.targetDirEdit->text(), QCoreApplication::applicationDirPath());
        // The hint names the receive port that is set, not a port the program does not use.
        QCOMPARE(card.receiverHint->text(),
                 QStringLiteral("Im Bildarchiv muß dieses DICOM-System für den Bildempfang bekanntgegeben werden "
                                "(AE-Titel: QUORIN, Port: 10104)"));
        // One row per journal column definition.
        QCOMPARE(card.columnTable->rowCount(), 15);
    }

    void columnTable()
    {
        ZJournalCard card;
        QTableWidget *t = card.columnTable;
        // Row 0 is the date column. Its tag cell lists the main tag, then the fallback tag, one
        // per line.
        QCOMPARE(t->item(0, 0)->text(), QStringLiteral("Datum"));
        QCOMPARE(t->item(0, 0)->checkState(), Qt::Checked);
        QCOMPARE(t->item(0, 1)->text(),
                 QStringLiteral("(0008,0023) - ContentDate\n(0008,0022) - AcquisitionDate"));
        const int child = rowOf(card, QStringLiteral("ChildFilter"));
        // The child filter column has neither a tag nor a fallback, so both lines show the
        // unknown-tag text. This is why the run tests switch such columns off.
        QCOMPARE(t->item(child, 1)->text(),
                 QStringLiteral("(\?\?\?\?,\?\?\?\?) - Unknown Tag & Data\n(\?\?\?\?,\?\?\?\?) - Unknown Tag & Data"));
        // Optional columns start unused.
        QCOMPARE(t->item(rowOf(card, QStringLiteral("Optional1")), 0)->checkState(), Qt::Unchecked);

        // A click on a check box does not last.
        t->item(0, 0)->setCheckState(Qt::Unchecked);
        // The check box only mirrors the definition. A direct change is put back at once, so a
        // column's use can be changed only through the dialog.
        QCOMPARE(t->item(0, 0)->checkState(), Qt::Checked);
        QVERIFY(card.entryDefinitions().at(0).used);
    }

    void columnDialog()
    {
        ZJournalCard card;
        const int voltage = rowOf(card, QStringLiteral("Voltage"));
        // Copied rather than referenced, so the later comparison sees the state before both edits.
        const KMXRayJournalEntryDef before = card.entryDefinitions().at(voltage);
        // entryFlag stays false until a dialog for the column is accepted.
        QVERIFY(!before.entryFlag);

        // Cancel changes nothing.
        DialogSeen seen = editRow(card, voltage, [](ZXRayEntryDialog *d) {
            d->nameEdit->setText(QStringLiteral("nicht übernommen"));
            d->usedNoRadio->setChecked(true);
        }, false);
        QVERIFY(seen.opened);
        // The dialog opens with the column's current name. After the reject, neither the name nor
        // the use changed by edit is taken over.
        QCOMPARE(seen.name, QStringLiteral("Röhrenspannung (in kV)"));
        QCOMPARE(card.entryDefinitions().at(voltage).text, before.text);
        QVERIFY(card.entryDefinitions().at(voltage).used);

        // OK takes text, use and both tags; the key stays. A double click on
        // the tag column opens the same dialog.
        seen = editRow(card, voltage, [](ZXRayEntryDialog *d) {
            d->nameEdit->setText(QStringLiteral("kV"));
            d->usedNoRadio->setChecked(true);
            d->tagEdit->setTag(DCM_KVP);
            d->fallbackTagEdit->setTag(DCM_StudyDescription);
        }, true, 1);
        // Voltage is switchable, so its radios were enabled. The OK path changed four fields at
        // once, and each is checked below on the definition and on the table row.
        QVERIFY(seen.radiosEnabled);
        const KMXRayJournalEntryDef after = card.entryDefinitions().at(voltage);
        QCOMPARE(after.key, QStringLiteral("Voltage"));
        QCOMPARE(after.text, QStringLiteral("kV"));
        QVERIFY(!after.used);
        QVERIFY(after.entryFlag);
        // The main tag is checked through the tag cell text below, where (0018,0060) is KVP.
        QVERIFY(after.fallbackTag == DCM_StudyDescription);
        QCOMPARE(card.columnTable->item(voltage, 0)->text(), QStringLiteral("kV"));
        // A column not in use shows an unchecked box, while the text cell follows the new name.
        QCOMPARE(card.columnTable->item(voltage, 0)->checkState(), Qt::Unchecked);
        QCOMPARE(card.columnTable->item(voltage, 1)->text(),
                 QStringLiteral("(0018,0060) - KVP\n(0008,1030) - StudyDescription"));

        // A column that may not be switched keeps its use; OK alone marks it edited.
        const int name = rowOf(card, QStringLiteral("PatientsName"));
        // PatientsName may not be switched off. Its radios are disabled, so choosing No has no
        // effect, yet accepting still sets entryFlag.
        seen = editRow(card, name, [](ZXRayEntryDialog *d) { d->usedNoRadio->setChecked(true); });
        QVERIFY(!seen.radiosEnabled);
        QVERIFY(card.entryDefinitions().at(name).used);
        QVERIFY(card.entryDefinitions().at(name).entryFlag);

        // Edits reach the library only with a run.
        QCOMPARE(getConfigGroup<KMCfgGroupXRayJournal>()->entryDefinition(QStringLiteral("Voltage")).text,
                 QStringLiteral("Röhrenspannung (in kV)"));
    }

    void startChecks_data()
    {
        // Each row gives a setup keyword, the buttons queued as answers to the boxes, the expected
        // box sequence and the text of the last box.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("lastText"); // of the last box
        using B = QMessageBox;
        // The warning the start shows for each used column without a valid tag; it asks whether to
        // go on with that column left empty.
        const QString tagDef = box(KMMessageBox::Warning, QStringLiteral("Tag-Definition"));
        const QString check = QStringLiteral("\n\nBitte prüfen Sie Ihre Eingabe!");
        const QString dateHint = QStringLiteral("\n\nBitte definieren Sie ein gültiges DICOM-Datums-Tag.");
        const QString sourceText = QStringLiteral("Das angegebene Quellverzeichnis existiert nicht!") + check;
        const QString targetText = QStringLiteral("Das angegebene Zielverzeichnis existiert nicht!") + check;
        const QString dateText =
            QStringLiteral("Das definierte Tag für das Datum der Aufnahme ist nicht vom Type DATE.") + dateHint;
        const QString oldText = QStringLiteral("Die Datei %1 existiert bereits im angegebenen Zielverzeichnis.\n\nSoll "
                                               "die bereits existierende Datei zunächst gelöscht werden?");
        // Rows with an empty answer list expect a single critical box with no question before it.
        QTest::newRow("source missing") << "source missing" << QList<B::StandardButton>{}
                                        << QStringList{box(KMMessageBox::Critical, "Quellverzeichnis")} << sourceText;
        QTest::newRow("source empty") << "source empty" << QList<B::StandardButton>{}
                                      << QStringList{box(KMMessageBox::Critical, "Quellverzeichnis")} << sourceText;
        QTest::newRow("end before start")
            << "end before start" << QList<B::StandardButton>{}
            << QStringList{box(KMMessageBox::Critical, "Zeitraum")}
            << QStringLiteral("Das angegebene Endedatum ist kleiner als das Startdatum.");
        // A tag field with text that is no tag refuses the start rather than switching the filter off.
        QTest::newRow("filter tag no tag")
            << "filter tag no tag" << QList<B::StandardButton>{} << QStringList{box(KMMessageBox::Critical, "Filter")}
            << QStringLiteral("Das Feld \"DICOM-Tag\" der Filterzeile 2 enthält kein gültiges DICOM-Tag: "
                              "\"(0008,006O)\"\n\nBitte geben Sie ein Tag in der Form (gggg,eeee) an oder leeren "
                              "Sie das Feld, um den Filter abzuschalten.");
        // Answering No to the first tag question, the one for the child filter, ends the start
        // there with one box only.
        QTest::newRow("tag question answered no")
            << "default columns" << QList<B::StandardButton>{B::No} << QStringList{tagDef}
            << QStringLiteral("Die Spalte Kinderfilter im Röntgentagebuch wurde aktiviert - allerdings wurde kein "
                              "gültiges Tag dafür konfiguriert!\n\nWollen Sie mit diesen Einstellungen fortfahren "
                              "und diese Spalte somit immer frei lassen?");
        // Three Yes answers pass the questions for ChildFilter, Blackening and XRayJournalComment.
        // The missing target then stops the start with a fourth box.
        QTest::newRow("three questions, then target missing")
            << "default columns, target missing" << QList<B::StandardButton>{B::Yes, B::Yes, B::Yes}
            << QStringList{tagDef, tagDef, tagDef, box(KMMessageBox::Critical, "Zielverzeichnis")} << targetText;
        QTest::newRow("date tag no date") << "date tag no date" << QList<B::StandardButton>{}
                                          << QStringList{box(KMMessageBox::Critical, "Datum")} << dateText;
        QTest::newRow("date fallback no date")
            << "date fallback no date" << QList<B::StandardButton>{}
            << QStringList{box(KMMessageBox::Critical, "Datum")}
            << QStringLiteral("Das definierte Alternativ-Tag für das Datum der Aufnahme ist nicht vom Type DATE.")
                + dateHint;
        // A date column without a main tag first draws the tag question. After Yes, the date check
        // still refuses with the main-tag text.
        QTest::newRow("date without tag") << "date without tag" << QList<B::StandardButton>{B::Yes}
                                          << QStringList{tagDef, box(KMMessageBox::Critical, "Datum")} << dateText;
        QTest::newRow("birth date no date")
            << "birth date no date" << QList<B::StandardButton>{}
            << QStringList{box(KMMessageBox::Critical, "Geburtsdatum")}
            << QStringLiteral("Das definierte Tag für das Geburtsdatum des Patienten ist nicht vom Type DATE.")
                + dateHint;
        QTest::newRow("birth date fallback no date")
            << "birth date fallback no date" << QList<B::StandardButton>{}
            << QStringList{box(KMMessageBox::Critical, "Geburtsdatum")}
            << QStringLiteral("Das definierte Alternativ-Tag für das Geburtsdatum des Patienten ist nicht vom Type "
                              "DATE.")
                + dateHint;
        QTest::newRow("target missing") << "target missing" << QList<B::StandardButton>{}
                                        << QStringList{box(KMMessageBox::Critical, "Zielverzeichnis")} << targetText;
        QTest::newRow("target not writable")
            << "target not writable" << QList<B::StandardButton>{}
            << QStringList{box(KMMessageBox::Critical, "Zielverzeichnis")}
            << QStringLiteral("In das angegebene Zielverzeichnis kann nicht geschrieben werden!\n\nBitte wählen Sie "
                              "ein Verzeichnis, in dem Sie Dateien anlegen dürfen.");
        // In the "old files" setup, both xray.journal and journal.csv exist in the target.
        // Answering No to the journal question stops the start at once.
        QTest::newRow("old journal kept") << "old files" << QList<B::StandardButton>{B::No}
                                          << QStringList{box(KMMessageBox::Question, "Datei xray.journal")}
                                          << oldText.arg(QStringLiteral("xray.journal"));
        // Yes deletes the old journal, then No to the CSV question stops the start. startChecks
        // then verifies that the journal is gone and the CSV is kept.
        QTest::newRow("old csv kept") << "old files" << QList<B::StandardButton>{B::Yes, B::No}
                                      << QStringList{box(KMMessageBox::Question, "Datei xray.journal"),
                                                     box(KMMessageBox::Question, "Datei journal.csv")}
                                      << oldText.arg(QStringLiteral("journal.csv"));
        // The journal name is taken by a non-empty folder, so deleting it after Yes fails. A
        // critical box with the same title follows.
        QTest::newRow("old journal cannot go")
            << "old journal cannot go" << QList<B::StandardButton>{B::Yes}
            << QStringList{box(KMMessageBox::Question, "Datei xray.journal"),
                           box(KMMessageBox::Critical, "Datei xray.journal")}
            << QStringLiteral("Fehler beim Löschen der Datei!");
    }

    // Every refused start: its boxes in order, nothing run, the log untouched.
    void startChecks()
    {
        // setup selects which of the branches below prepares the single fault. Most branches
        // compare the whole string.
        QFETCH(QString, setup);
        QFETCH(QList<QMessageBox::StandardButton>, answers);
        QFETCH(QStringList, expected);
        QFETCH(QString, lastText);
        // Both folders are made fresh for each data row, so no files from an earlier row remain.
        const QString source = QuorinTest::freshDir(QStringLiteral("checks/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("checks/target"));
        ZJournalCard card;
        prepareFiles(card, source, target);
        // Rows starting with "default columns" keep the tagless columns in use so that the tag
        // questions appear.
        if (!setup.startsWith(QLatin1String("default columns")))
            switchOffTaglessColumns(card);
        const int date = rowOf(card, QStringLiteral("Date"));
        // A path below the fresh source that is never created.
        if (setup == QLatin1String("source missing"))
            card.importDef->sourceDirEdit->setText(source + QStringLiteral("/missing"));
        // An empty source field is refused with the same box as a missing folder.
        if (setup == QLatin1String("source empty"))
            card.importDef->sourceDirEdit->setText(QString());
        // A reversed period: 2 March to 1 March.
        if (setup == QLatin1String("end before start")) {
            card.fromCheck->setChecked(true);
            card.toCheck->setChecked(true);
            card.fromDateEdit->setDate(QDate(2021, 3, 2));
            card.toDateEdit->setDate(QDate(2021, 3, 1));
        }
        // endsWith matches both "target missing" and "default columns, target missing".
        if (setup.endsWith(QLatin1String("target missing")))
            card.targetDirEdit->setText(target + QStringLiteral("/missing"));
        // PatientName is not a date tag, so the date column fails the DATE type check through its
        // main tag. The next two branches do the same through the fallback and through no tag at
        // all.
        if (setup == QLatin1String("date tag no date"))
            editRow(card, date, [](ZXRayEntryDialog *d) { d->tagEdit->setTag(DCM_PatientName); });
        if (setup == QLatin1String("date fallback no date"))
            editRow(card, date, [](ZXRayEntryDialog *d) { d->fallbackTagEdit->setTag(DCM_PatientName); });
        if (setup == QLatin1String("date without tag"))
            editRow(card, date, [](ZXRayEntryDialog *d) { d->tagEdit->setTag(KMXRayJournalEntryDef::noTag()); });
        // The same check for the birth date, with PatientID as main tag and PatientAge as
        // fallback; neither is of type DATE.
        if (setup == QLatin1String("birth date no date"))
            editRow(card, rowOf(card, QStringLiteral("PatientsBirthdate")),
                    [](ZXRayEntryDialog *d) { d->tagEdit->setTag(DCM_PatientID); });
        if (setup == QLatin1String("birth date fallback no date"))
            editRow(card, rowOf(card, QStringLiteral("PatientsBirthdate")),
                    [](ZXRayEntryDialog *d) { d->fallbackTagEdit->setTag(DCM_PatientAge); });
        // Row index 0 is a valid filter, while index 1 holds text that does not parse as a tag.
        // The expected text counts rows from 1, so index 1 appears as "Filterzeile 2".
        if (setup == QLatin1String("filter tag no tag")) {
            card.filterTagEdits[0]->setTag(DCM_Modality);
            card.filterValueEdits[0]->setText(QStringLiteral("DX"));
            // A letter O for a zero: before, the row silently let every image pass.
            card.filterTagEdits[1]->setText(QStringLiteral("(0008,006O)"));
            card.filterValueEdits[1]->setText(QStringLiteral("DX"));
        }
        // A folder with content under the journal's name, which the deletion after Yes cannot
        // remove.
        if (setup == QLatin1String("old journal cannot go"))
            QVERIFY(QDir().mkpath(target + QStringLiteral("/xray.journal/inside")));
        // On Linux /proc exists but accepts no new files, so the existence check passes and the
        // write check fails.
        if (setup == QLatin1String("target not writable"))
            card.targetDirEdit->setText(QStringLiteral("/proc"));
        // Both output names exist before the start, so the overwrite questions appear.
        if (setup == QLatin1String("old files")) {
            QVERIFY(writeFile(target + QStringLiteral("/xray.journal"), "old journal"));
            QVERIFY(writeFile(target + QStringLiteral("/journal.csv"), "old csv"));
        }

        // The setup above may itself have shown boxes or used answers, so the record is cleared
        // again just before the click.
        KMMessageBox::clearShown();
        KMMessageBox::setNextAnswers(answers);
        // The log entry count so far. logSince(mark) then returns only what the click wrote, which
        // must be nothing for a refused start.
        const int mark = getLog()->count();
        card.startButton->click();
        QCOMPARE(boxes(), expected);
        QCOMPARE(KMMessageBox::lastShown().text, lastText);
        QVERIFY(logSince(mark).isEmpty());
        // A refused start leaves the card idle, with its source box enabled.
        QVERIFY(!card.isRunning());
        QVERIFY(card.sourceBox->isEnabled());
        if (setup == QLatin1String("old files")) {
            // What was answered with No stays; what was answered with Yes is gone.
            const bool journalKept = answers.value(0) == QMessageBox::No;
            // answers.value(0) gives a default button rather than No for an empty list. Only the
            // "old files" rows reach here, and in them the first answer belongs to the journal
            // question.
            QCOMPARE(QFile::exists(target + QStringLiteral("/xray.journal")), journalKept);
            // In both "old files" rows the CSV survives: either its question never came, or it was
            // answered No.
            QCOMPARE(readFile(target + QStringLiteral("/journal.csv")), QByteArray("old csv"));
        }
    }

    // The journal of a folder over a period, with filters and a column
    // switched off; the files read back.
    void filesRun()
    {
        // Ten files in all, laid out so that each path through the run occurs at least once. Four
        // become journal rows (a, b, c, k), five are skipped (d before the period, e by modality,
        // f by its content date, h without an image, j by body part) and one is an error (g, not
        // DICOM).
        const QString source = QuorinTest::freshDir(QStringLiteral("run/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("run/target"));
        using P = QPair<DcmTagKey, QString>;

        // Content and acquisition on 4 March, inside the period, with the Latin-1 character set
        // for the umlauts.
        DicomFactory::Options a = image(QStringLiteral("Müller^Jürgen"), QDate(2021, 3, 4), QDate(2021, 3, 4));
        a.characterSet = QStringLiteral("ISO_IR 100");
        a.birthDate = QDate(1950, 12, 31);
        // The StudyComments value starts with '=' and so would be read as a formula by a
        // spreadsheet. The CSV check below expects it with a leading apostrophe.
        a.extra = {P(DCM_PregnancyStatus, "1"), P(DCM_KVP, "70"), P(DCM_Exposure, "5"),
                   P(DCM_ImageAndFluoroscopyAreaDoseProduct, "1.5"), P(DCM_ImageComments, "Thorax p.a."),
                   P(DCM_OperatorsName, "Schmidt^Anna"), P(DCM_RETIRED_StudyComments, "=cmd|' /C calc'!A0")};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"), a).ok);

        // Written in UTF-8. Its study description holds the CSV separator and is expected quoted
        // in the region column.
        DicomFactory::Options b = image(QStringLiteral("Groß^Eva"), QDate(2021, 3, 5));
        b.characterSet = QStringLiteral("ISO_IR 192");
        b.modality = QStringLiteral("CR");
        b.birthDate = QDate(1980, 5, 6);
        b.studyDescription = QStringLiteral("Hand; links");
        b.extra = {P(DCM_PregnancyStatus, "2"), P(DCM_KVP, "66")};
        QVERIFY(QDir().mkpath(source + QStringLiteral("/sub")));
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/sub/b.dcm"), b).ok);

        // Without dates: never outside the period.
        DicomFactory::Options c = image(QStringLiteral("Ohne^Datum"), QDate());
        // Without content or acquisition date, this file is kept despite the period and sorted
        // last.
        c.extra = {P(DCM_PregnancyStatus, "3")};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/c.dcm"), c).ok);
        // Before the period.
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/d.dcm"),
                                              image(QStringLiteral("Vorher^D"), QDate(2021, 2, 28)))
                    .ok);
        // A modality the filter does not take.
        DicomFactory::Options e = image(QStringLiteral("Mammo^E"), QDate(), QDate(2021, 3, 10));
        // This file has only an acquisition date (10 March), which lies inside the period, but the
        // DX;CR filter drops its MG modality.
        e.modality = QStringLiteral("MG");
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/e.dcm"), e).ok);
        // One date inside, the other outside.
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/f.dcm"),
                                              image(QStringLiteral("Halb^F"), QDate(2021, 4, 2), QDate(2021, 3, 10)))
                    .ok);
        // Not a DICOM file. It is the one load error, counted in errorEdit and named in the log.
        QVERIFY(DicomFactory::writeNonDicom(source + QStringLiteral("/g.dcm")));
        // A DICOM file without an image. It is logged and counted among the skipped files, not the
        // errors.
        QVERIFY(DicomFactory::writePresentationState(source + QStringLiteral("/h.dcm")).ok);
        // Rejected by the second filter row; k lacks the attribute and passes.
        DicomFactory::Options j = image(QStringLiteral("Hand^J"), QDate(2021, 3, 6));
        // The second filter row takes only CHEST, so HAND is rejected. k and the other files lack
        // BodyPartExamined and pass this row.
        j.extra = {P(DCM_BodyPartExamined, "HAND")};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/j.dcm"), j).ok);
        DicomFactory::Options k = image(QStringLiteral("Kein^Teil"), QDate(2021, 3, 7));
        k.extra = {P(DCM_PregnancyStatus, "4")};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/k.dcm"), k).ok);

        // A period from 1 to 31 March, with both ends switched on.
        ZJournalCard card;
        prepareFiles(card, source, target);
        card.fromCheck->setChecked(true);
        card.fromDateEdit->setDate(QDate(2021, 3, 1));
        card.toCheck->setChecked(true);
        card.toDateEdit->setDate(QDate(2021, 3, 31));
        card.filterTagEdits[0]->setTag(DCM_Modality);
        // Several values are separated by ';', and a match on any one of them lets the file pass.
        card.filterValueEdits[0]->setText(QStringLiteral("DX;CR"));
        card.filterTagEdits[1]->setTag(DCM_BodyPartExamined);
        card.filterValueEdits[1]->setText(QStringLiteral("CHEST"));
        // A tag without values: the row is off.
        card.filterTagEdits[2]->setTag(DCM_PatientSex);
        // With Voltage off, the CSV has no voltage column, while the journal file still holds 70
        // for a.
        switchOff(card, QStringLiteral("Voltage"));
        switchOff(card, QStringLiteral("ChildFilter"));
        switchOff(card, QStringLiteral("Blackening"));
        // Giving the comment column a tag lets the formula from a.dcm reach the Bemerkungen cell.
        editRow(card, rowOf(card, QStringLiteral("XRayJournalComment")),
                [](ZXRayEntryDialog *d) { d->tagEdit->setTag(DCM_RETIRED_StudyComments); });

        const int mark = getLog()->count();
        // The run completes inside click(), so isRunning is already false when it returns.
        card.startButton->click();
        QVERIFY(!card.isRunning());
        // 10 files were found. "4 / 5" is written rows over skipped files, and there is 1 error: 4
        // + 5 + 1 = 10, which is where the progress bar stands.
        QCOMPARE(card.totalCountEdit->text(), QStringLiteral("10"));
        QCOMPARE(card.successEdit->text(), QStringLiteral("4 / 5"));
        QCOMPARE(card.errorEdit->text(), QStringLiteral("1"));
        QCOMPARE(card.progressBar->value(), 10);
        QCOMPARE(card.startButton->toolTip(), QStringLiteral("startet den Prozeß"));
        // The file that could not be read is missing from the journal.
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Warning, "Röntgentagebuch unvollständig")});
        QCOMPARE(KMMessageBox::lastShown().text,
                 QStringLiteral("Das Röntgentagebuch wurde gespeichert und als CSV-Datei exportiert, es ist aber "
                                "unvollständig: es fehlt 1 Datei:\n- 1 Datei konnte nicht gelesen werden (siehe "
                                "Log)\n\n%1/xray.journal\n%1/journal.csv")
                     .arg(target));

        const QStringList lines = logSince(mark);
        // The first new log line names the mode.
        QCOMPARE(lines.first(), QStringLiteral("start generation process - mode files"));
        QVERIFY(lines.contains(QStringLiteral("filter does not match (tag value: MG)")));
        QVERIFY(lines.contains(QStringLiteral("filter does not match (tag value: HAND)")));
        QVERIFY(lines.contains(QStringLiteral("failed to load the file: %1/g.dcm").arg(source)));
        QVERIFY(lines.contains(QStringLiteral("file holds no image: %1/h.dcm").arg(source)));
        // The tail from "generation process finished" onward fixes the order: sort, save the
        // journal, export the CSV, then the note that the journal is incomplete.
        QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("generation process finished"))),
                 (QStringList{"generation process finished", "journal successfuly sorted",
                              "xray.journal successfully generated", "journal.csv successfully generated",
                              "the journal is incomplete"}));

        // Sorted by date, the undated row last; umlauts of both character
        // sets; the formula neutralised; a separator quoted; states 1-3
        // named and 4 left empty.
        const QStringList csv = QuorinTest::csvLines(target + QStringLiteral("/journal.csv"));
        // The header lists only the columns in use. The rows are a, b and k by date, then c with
        // an empty date. Pregnancy states map 1 to nein, 2 to möglicherweise, 3 to ja and 4 to an
        // empty cell.
        QCOMPARE(csv, (QStringList{
                          "Datum;Patientenname;Geburtsdatum;Schwanger;Region und Strahlengang;Energiemenge (in mAs);"
                          "Dosisflächenprodukt (in dGy*cm²);Bemerkungen;Röntgenassistent/in",
                          "04.03.2021;Müller^Jürgen;31.12.1950;nein;Thorax p.a.;5;1.5;'=cmd|' /C calc'!A0;Schmidt^Anna",
                          "05.03.2021;Groß^Eva;06.05.1980;möglicherweise;\"Hand; links\";;;;",
                          "07.03.2021;Kein^Teil;02.01.1970;;Thorax;;;;",
                          ";Ohne^Datum;02.01.1970;ja;Thorax;;;;",
                      }));

        // The journal file holds every field, the switched-off voltage too.
        QList<KMXRayJournalItem> rows;
        // parseJournalText reads the written file back into items, and good() reports whether the
        // parse succeeded.
        QVERIFY(KMXRayJournal::parseJournalText(readFile(target + QStringLiteral("/xray.journal")), rows).good());
        // The same four rows as in the CSV, in the same order.
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(0).voltage, QStringLiteral("70"));
        QCOMPARE(rows.at(1).patientsName, QStringLiteral("Groß^Eva"));
        // The written file matches the library's journal in memory.
        QCOMPARE(rows, getXRayJournal()->items());
        // Single files: the target panel was neither tested nor saved.
        QVERIFY(getConfigGroup<KMCfgGroupDicom>()->connections.isEmpty());
        // The run installed the card's definitions.
        QVERIFY(!getConfigGroup<KMCfgGroupXRayJournal>()->entryDefinition(QStringLiteral("Voltage")).used);
    }

    // One image against the period, the filters and the fallback tags.
    void imageRules_data()
    {
        // Each row writes one file, r.dcm, and runs the card. counts is written rows over skipped
        // files; date and pregnancy are checked only when a row is written.
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("counts");    // successes / skipped
        QTest::addColumn<QString>("date");      // of the row, when one is written
        QTest::addColumn<QString>("pregnancy"); // of the row, when one is written
        // The period runs from 1 to 31 March. Both end days count; the days next to them do not.
        QTest::newRow("first day of the period") << "first day" << "1 / 0" << "01.03.2021" << "";
        QTest::newRow("last day of the period") << "last day" << "1 / 0" << "31.03.2021" << "";
        QTest::newRow("the day before") << "day before" << "0 / 1" << "" << "";
        QTest::newRow("the day after") << "day after" << "0 / 1" << "" << "";
        // The value list DX;CR includes CR, but "cr" does not match CR.
        QTest::newRow("filter value among several") << "CR in DX;CR" << "1 / 0" << "04.03.2021" << "";
        QTest::newRow("filter is case-sensitive") << "CR in cr" << "0 / 1" << "" << "";
        // A trailing ';' adds an empty value, which matches an empty BodyPartExamined. Without it,
        // the empty attribute is rejected.
        QTest::newRow("empty value after a semicolon") << "empty in CHEST;" << "1 / 0" << "04.03.2021" << "";
        QTest::newRow("empty value, no empty one asked") << "empty in CHEST" << "0 / 1" << "" << "";
        // The filter value with an umlaut matches whether the file encodes it in UTF-8 or in
        // Latin-1.
        QTest::newRow("value outside ASCII, UTF-8") << "umlaut ISO_IR 192" << "1 / 0" << "04.03.2021" << "";
        QTest::newRow("value outside ASCII, Latin-1") << "umlaut ISO_IR 100" << "1 / 0" << "04.03.2021" << "";
        QTest::newRow("values without a tag are off") << "values without tag" << "1 / 0" << "04.03.2021" << "";
        // With no content date, the row takes its date, 5 March, from the acquisition date.
        QTest::newRow("date from the fallback tag") << "acquisition date only" << "1 / 0" << "05.03.2021" << "";
        // Status 4 gives way to the fallback's value 3, shown as ja. A missing status is read from
        // the fallback too, while 4 with no fallback leaves the cell empty.
        QTest::newRow("pregnancy state from the fallback tag")
            << "pregnancy unknown, fallback 3" << "1 / 0" << "04.03.2021" << "ja";
        QTest::newRow("pregnancy missing, fallback 1") << "pregnancy missing, fallback 1" << "1 / 0" << "04.03.2021"
                                                       << "nein";
        QTest::newRow("pregnancy unknown, no fallback") << "pregnancy unknown" << "1 / 0" << "04.03.2021" << "";
    }

    void imageRules()
    {
        QFETCH(QString, rule);
        QFETCH(QString, counts);
        QFETCH(QString, date);
        QFETCH(QString, pregnancy);
        using P = QPair<DcmTagKey, QString>;
        const QString source = QuorinTest::freshDir(QStringLiteral("rules/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("rules/target"));
        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);

        // 4 March by default, used as both content and acquisition date unless a day rule changes
        // it.
        QDate content(2021, 3, 4);
        if (rule == QLatin1String("first day"))
            content = QDate(2021, 3, 1);
        if (rule == QLatin1String("last day"))
            content = QDate(2021, 3, 31);
        if (rule == QLatin1String("day before"))
            content = QDate(2021, 2, 28);
        if (rule == QLatin1String("day after"))
            content = QDate(2021, 4, 1);
        // Only the fallback date rule writes a file with an acquisition date and no content date.
        DicomFactory::Options o = rule == QLatin1String("acquisition date only")
            ? image(QStringLiteral("Regel^R"), QDate(), QDate(2021, 3, 5))
            : image(QStringLiteral("Regel^R"), content, content);
        // Matches the four period rules: "first day", "last day", "day before" and "day after".
        if (rule.endsWith(QLatin1String(" day")) || rule.startsWith(QLatin1String("day "))) {
            card.fromCheck->setChecked(true);
            card.fromDateEdit->setDate(QDate(2021, 3, 1));
            card.toCheck->setChecked(true);
            card.toDateEdit->setDate(QDate(2021, 3, 31));
        }
        // rule.mid(6) is the part after "CR in ", for example "DX;CR" or "cr".
        if (rule.startsWith(QLatin1String("CR in "))) {
            o.modality = QStringLiteral("CR");
            card.filterTagEdits[0]->setTag(DCM_Modality);
            card.filterValueEdits[0]->setText(rule.mid(6));
        }
        // The attribute is present with an empty value; mid(9) gives "CHEST;" or "CHEST".
        if (rule.startsWith(QLatin1String("empty in "))) {
            o.extra << P(DCM_BodyPartExamined, QString());
            card.filterTagEdits[1]->setTag(DCM_BodyPartExamined);
            card.filterValueEdits[1]->setText(rule.mid(9));
        }
        // mid(7) yields the character set, "ISO_IR 192" or "ISO_IR 100". The second value of
        // filter row 3 matches the file's "Klinik Süd".
        if (rule.startsWith(QLatin1String("umlaut "))) {
            o.characterSet = rule.mid(7);
            o.extra << P(DCM_InstitutionName, QStringLiteral("Klinik Süd"));
            card.filterTagEdits[2]->setTag(DCM_InstitutionName);
            card.filterValueEdits[2]->setText(QStringLiteral("Klinik Nord;Klinik Süd"));
        }
        // Filter row 3 gets values but no tag, so it is off and the file passes.
        if (rule == QLatin1String("values without tag"))
            card.filterValueEdits[2]->setText(QStringLiteral("XX"));
        if (rule.startsWith(QLatin1String("pregnancy unknown")))
            o.extra << P(DCM_PregnancyStatus, QStringLiteral("4"));
        // rule.right(1) is the final digit, "3" or "1", which is written to PatientComments. The
        // pregnancy column gets that tag as its fallback.
        if (rule.contains(QLatin1String("fallback"))) {
            o.extra << P(DCM_PatientComments, rule.right(1));
            editRow(card, rowOf(card, QStringLiteral("PregnancyStatus")),
                    [](ZXRayEntryDialog *d) { d->fallbackTagEdit->setTag(DCM_PatientComments); });
        }
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/r.dcm"), o).ok);

        // A skipped file is not an error: in every row the run ends with the success box and
        // errorEdit at 0.
        card.startButton->click();
        QCOMPARE(card.successEdit->text(), counts);
        QCOMPARE(card.errorEdit->text(), QStringLiteral("0"));
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Information, "Erfolg")});
        const QList<KMXRayJournalItem> rows = getXRayJournal()->items();
        // The library's journal holds one row when counts begins with 1, and none otherwise.
        QCOMPARE(rows.size(), counts.startsWith(QLatin1Char('1')) ? 1 : 0);
        if (!rows.isEmpty()) {
            QCOMPARE(rows.first().date.toString(QStringLiteral("dd.MM.yyyy")), date);
            QCOMPARE(rows.first().pregnancyStatus, pregnancy);
        }
    }

    // A copy or export that fails is shown, and no success is claimed.
    void outputFailures_data()
    {
        // Each row names the output that another file occupies during the run.
        QTest::addColumn<QString>("blocked"); // the file that appears in the target during the run
        QTest::newRow("copy fails") << "xray.journal";
        QTest::newRow("export fails") << "journal.csv";
    }

    void outputFailures()
    {
        QFETCH(QString, blocked);
        const QString source = QuorinTest::freshDir(QStringLiteral("outfail/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("outfail/target"));
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"),
                                              image(QStringLiteral("Aus^A"), QDate(2021, 1, 1)))
                    .ok);
        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        // The blocker appears only after the start checks, while the first image is loaded. No
        // overwrite question is asked, and the output step meets a file it must not replace.
        const QString blocker = target + QLatin1Char('/') + blocked;
        // The card is the connection's context. The !exists test keeps a later "Lade Bild" from
        // writing the file again.
        connect(card.currentStepEdit, &QLineEdit::textChanged, &card, [&](const QString &t) {
            if (t == QLatin1String("Lade Bild") && !QFile::exists(blocker))
                QVERIFY(writeFile(blocker, "someone else's file"));
        });
        const int mark = getLog()->count();
        card.startButton->click();
        // The foreign file is left byte for byte.
        QCOMPARE(readFile(blocker), QByteArray("someone else's file"));
        const QStringList lines = logSince(mark);
        // In both the box and the log, the copy source is the library's journal path in system
        // form.
        const QString journalSource =
            adaptFileOrPathToSystem(getConfigGroup<KMCfgGroupXRayJournal>()->journalFile);
        if (blocked == QLatin1String("xray.journal")) {
            // A failed copy shows a critical box and logs both paths without the "successfully
            // generated" line. The CSV is still exported with its header and one row.
            QCOMPARE(boxes(), QStringList{box(KMMessageBox::Critical, "Kopieren")});
            QCOMPARE(KMMessageBox::lastShown().text,
                     QStringLiteral("Fehler beim Kopieren der Datei\n%1 nach\n%2").arg(journalSource, blocker));
            QVERIFY(lines.contains(QStringLiteral("failed to copy file\n%1 to\n%2").arg(journalSource, blocker)));
            QVERIFY(!lines.contains(QStringLiteral("xray.journal successfully generated")));
            // The export still runs.
            QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 2);
        } else {
            // A failed export names the blocked path in a box titled Quorin, while the journal
            // copy is logged as generated.
            QCOMPARE(boxes(), QStringList{box(KMMessageBox::Critical, "Quorin")});
            QVERIFY2(KMMessageBox::lastShown().text.contains(blocker), qPrintable(KMMessageBox::lastShown().text));
            QVERIFY(lines.contains(QStringLiteral("fail to export csv file %1").arg(blocker)));
            QVERIFY(lines.contains(QStringLiteral("xray.journal successfully generated")));
        }
    }

    // A stopped run writes what it has, but never calls it a success.
    void stoppedRunIsNoSuccess()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("stop/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("stop/target"));
        // Three files dated 1, 2 and 3 January.
        for (int i = 0; i < 3; ++i)
            QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/%1.dcm").arg(i),
                                                  image(QStringLiteral("Stop^%1").arg(i), QDate(2021, 1, 1 + i)))
                        .ok);
        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        const int mark = getLog()->count();
        // The stop click comes while the first file is in work.
        connect(card.currentNumberEdit, &QLineEdit::textChanged, card.startButton, [&](const QString &t) {
            if (t == QLatin1String("1"))
                card.startButton->click();
        });
        card.startButton->click();
        // The step field shows the cancel text, and the log records the stop. The warning box
        // names the stop, and both outputs exist, the CSV with one data row.
        QCOMPARE(card.currentStepEdit->text(), QStringLiteral("Generierung abgebrochen"));
        QCOMPARE(card.successEdit->text(), QStringLiteral("1 / 0"));
        QVERIFY(logSince(mark).contains(QStringLiteral("generation process canceled by user")));
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Warning, "Röntgentagebuch unvollständig")});
        QVERIFY(KMMessageBox::lastShown().text.contains(QStringLiteral("die Generierung wurde abgebrochen")));
        QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 2);
        QVERIFY(QFile::exists(target + QStringLiteral("/xray.journal")));
    }

    // A save that fails leaves no older journal in the target as if it were new.
    void failedSaveCopiesNothing()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("nosave/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("nosave/target"));
        const QString store = QuorinTest::freshDir(QStringLiteral("nosave/store"));
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"),
                                              image(QStringLiteral("Neu^A"), QDate(2021, 1, 1)))
                    .ok);
        // A stale journal at the library's path whose name leaves no room for
        // the temporary file beside it: the save fails, the stale file stays.
        const QString stale = store + QLatin1Char('/') + QString(250, QLatin1Char('j'));
        // 250 'j' characters as the file name of the stale journal.
        QVERIFY(writeFile(stale, "stale journal"));
        // The library's journal path now points at the stale file.
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = stale;

        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        const int mark = getLog()->count();
        card.startButton->click();
        const QStringList lines = logSince(mark);
        // The log names the failed save with its path. Nothing reaches the target under the
        // journal's name, and the stale content stays.
        QVERIFY(lines.contains(QStringLiteral("failed to save xray.journal (%1)").arg(stale)));
        QVERIFY(!lines.contains(QStringLiteral("xray.journal successfully generated")));
        QVERIFY(!QFile::exists(target + QStringLiteral("/xray.journal")));
        QCOMPARE(readFile(stale), QByteArray("stale journal"));
        // The CSV is still exported; no success is claimed.
        QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 2);
        // Only a critical box titled Quorin appears, with no success box.
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Critical, "Quorin")});
    }

    // A stop before the first file: nothing is read, the empty journal is
    // written and called incomplete, the file not reached counted beside the
    // one the search could not list.
    void stoppedAtOnce()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("stop0/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("stop0/target"));
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"),
                                              image(QStringLiteral("Stop^A"), QDate(2021, 1, 1)))
                    .ok);
        // A named pipe in the source. The expected count of two missing files takes it in beside
        // a.dcm.
        QVERIFY(::mkfifo(QFile::encodeName(source + QStringLiteral("/p.dcm")).constData(), 0644) == 0);
        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        // The click is queued before the start, so it arrives as a stop once the run lets events
        // through, before a.dcm is read.
        queueClick(card.startButton);
        card.startButton->click();
        // Nothing was read, so there are no rows and no skipped files, and the CSV holds only its
        // header.
        QCOMPARE(card.successEdit->text(), QStringLiteral("0 / 0"));
        QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 1);
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Warning, "Röntgentagebuch unvollständig")});
        QVERIFY2(KMMessageBox::lastShown().text.contains(QStringLiteral("es fehlen 2 Dateien")),
                 qPrintable(KMMessageBox::lastShown().text));
    }

    // The library's journal file is the target's own: nothing to copy.
    void journalFileInTheTarget()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("same/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("same/target"));
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"),
                                              image(QStringLiteral("Same^A"), QDate(2021, 1, 1)))
                    .ok);
        // Here the copy source and the target file are the same, and the run still ends with
        // success and one row.
        getConfigGroup<KMCfgGroupXRayJournal>()->journalFile = target + QStringLiteral("/xray.journal");
        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        card.startButton->click();
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Information, "Erfolg")});
        QList<KMXRayJournalItem> rows;
        QVERIFY(KMXRayJournal::parseJournalText(readFile(target + QStringLiteral("/xray.journal")), rows).good());
        QCOMPARE(rows.size(), 1);
    }

    // Names and operators in every character set reach the journal and its
    // CSV as text, ISO 2022 code extensions and VR UN included.
    void charactersInTheOutput_data()
    {
        // "-" means the SpecificCharacterSet element is written with an empty value rather than
        // left out.
        QTest::addColumn<QString>("charset"); // "-": present but empty
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("operatorName");
        QTest::addColumn<bool>("operatorAsUn");
        QTest::newRow("ISO_IR 100") << "ISO_IR 100" << QStringLiteral("Müller^Jürgen") << QStringLiteral("Groß^Eva")
                                    << false;
        QTest::newRow("ISO_IR 192") << "ISO_IR 192" << QStringLiteral("Wang^XiaoDong=王^小東")
                                    << QStringLiteral("Иванова^Анна") << false;
        // ISO 2022 pairs: a single-byte set for the first part, with a Japanese or Korean
        // multi-byte set switched in by escape sequences.
        QTest::newRow("IR 6 + IR 87") << "ISO 2022 IR 6\\ISO 2022 IR 87"
                                      << QStringLiteral("Yamada^Tarou=山田^太郎=やまだ^たろう")
                                      << QStringLiteral("Sato^Hanako=佐藤^花子") << false;
        QTest::newRow("IR 6 + IR 149") << "ISO 2022 IR 6\\ISO 2022 IR 149" << QStringLiteral("Hong^Gildong=洪^吉當=홍^길동")
                                       << QStringLiteral("Kim^Minsu=김^민수") << false;
        QTest::newRow("IR 13 + IR 87") << "ISO 2022 IR 13\\ISO 2022 IR 87"
                                       << QStringLiteral("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう")
                                       << QStringLiteral("ｻﾄｳ^ﾊﾅｺ=佐藤^花子") << false;
        QTest::newRow("empty") << "-" << QStringLiteral("Müller^Hans") << QStringLiteral("Schmidt^Anna") << false;
        // The Operators' Name is written with VR UN, and the test expects it decoded as text in
        // the file's character set all the same.
        QTest::newRow("operator stored as UN") << "ISO_IR 100" << QStringLiteral("Bauer^Jörg")
                                               << QStringLiteral("Schäfer^Anna") << true;
    }

    void charactersInTheOutput()
    {
        QFETCH(QString, charset);
        QFETCH(QString, name);
        QFETCH(QString, operatorName);
        QFETCH(bool, operatorAsUn);
        const QString source = QuorinTest::freshDir(QStringLiteral("charsets/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("charsets/target"));
        DicomFactory::Options o = image(name, QDate(2021, 3, 4));
        // For "-" the option stays empty, and the element is added through extra with an empty
        // value.
        o.characterSet = charset == QLatin1String("-") ? QString() : charset;
        o.extra = {{DCM_OperatorsName, operatorName}};
        if (charset == QLatin1String("-"))
            o.extra << qMakePair(DCM_SpecificCharacterSet, QString());
        // unknownVr makes the factory store Operators' Name with VR UN.
        if (operatorAsUn)
            o.unknownVr = {DCM_OperatorsName};
        QVERIFY(DicomFactory::writeMonochrome(source + QStringLiteral("/a.dcm"), o).ok);

        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        card.startButton->click();
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Information, "Erfolg")});
        QList<KMXRayJournalItem> rows;
        QVERIFY(KMXRayJournal::parseJournalText(readFile(target + QStringLiteral("/xray.journal")), rows).good());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).patientsName, name);
        QCOMPARE(rows.at(0).assistent, operatorName);
        const QStringList csv = QuorinTest::csvLines(target + QStringLiteral("/journal.csv"));
        QCOMPARE(csv.size(), 2);
        // Column 1 of the data row is the patient name. The last column is the operator, since the
        // tagless columns are off.
        QCOMPARE(csv.at(1).section(QLatin1Char(';'), 1, 1), name);
        QCOMPARE(csv.at(1).section(QLatin1Char(';'), -1), operatorName);
    }

    // Values padded with a NUL, as some devices write them, reach the
    // journal and its CSV as readers read them, without it.
    void nulPaddedValuesInTheOutput_data()
    {
        QTest::addColumn<QString>("key"); // journal column
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value");
        QTest::newRow("kV, DS") << "Voltage" << "0018,0060" << QStringLiteral("120");
        QTest::newRow("mAs, IS") << "mAs-Product" << "0018,1152" << QStringLiteral("5");
        QTest::newRow("dose area product, DS, two NULs") << "DoseProduct" << "0018,115E" << QStringLiteral("1.5");
        QTest::newRow("name, PN") << "PatientsName" << "0010,0010" << QStringLiteral("Müller^Jürgen");
        QTest::newRow("operator, PN") << "Assistent" << "0008,1070" << QStringLiteral("Schmidt^Anna");
    }

    void nulPaddedValuesInTheOutput()
    {
        QFETCH(QString, key);
        QFETCH(QString, tag);
        QFETCH(QString, value);
        const QString source = QuorinTest::freshDir(QStringLiteral("padded/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("padded/target"));
        DicomFactory::Options o = image(QStringLiteral("Muster^Max"), QDate(2021, 3, 4));
        // The same tag gets both the value and the NUL padding. The rawValue check confirms that
        // the file really ends the value with a NUL before the card reads it.
        o.extra = {{tagFromString(tag), value}};
        o.nulPadded = {tagFromString(tag)};
        const QString path = source + QStringLiteral("/a.dcm");
        QVERIFY(DicomFactory::writeMonochrome(path, o).ok);
        QVERIFY(DicomFactory::rawValue(path, tagFromString(tag)).endsWith('\0'));

        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        // Columns not in use by default are switched on, so their value appears in both outputs.
        if (!card.entryDefinitions().at(rowOf(card, key)).used)
            editRow(card, rowOf(card, key), [](ZXRayEntryDialog *d) { d->usedYesRadio->setChecked(true); });
        card.startButton->click();
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Information, "Erfolg")});
        QList<KMXRayJournalItem> rows;
        QVERIFY(KMXRayJournal::parseJournalText(readFile(target + QStringLiteral("/xray.journal")), rows).good());
        QCOMPARE(rows.size(), 1);
        // fieldOfKey maps the column key to the item field that holds it.
        QCOMPARE(rows.at(0).text(KMXRayJournalItem::fieldOfKey(key)), value);
        QVERIFY(!readFile(target + QStringLiteral("/xray.journal")).contains('\0'));
        const QByteArray csvBytes = readFile(target + QStringLiteral("/journal.csv"));
        QVERIFY(!csvBytes.contains('\0'));
        const QStringList csv = QuorinTest::csvLines(target + QStringLiteral("/journal.csv"));
        QCOMPARE(csv.size(), 2);
        // The value must appear as a whole cell, with its padding gone.
        QVERIFY2(csv.at(1).split(QLatin1Char(';')).contains(value), qPrintable(csv.at(1)));
    }

    // A control byte inside a value (a NUL, a line break, a tab, DEL) reaches
    // neither file: the cell shows the readable text, a blank where the byte
    // stood inside, nothing where it stood at an end. Escape sequences of
    // ISO 2022 are decoded first and never taken for control bytes.
    void controlBytesInTheOutput_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QByteArray>("raw"); // Patient's Name and Operators' Name as the file holds them
        QTest::addColumn<QString>("cell");
        // The length argument keeps the embedded NUL, where a plain literal would end at it. A
        // byte inside becomes a blank, and one at an end is dropped.
        QTest::newRow("NUL inside") << "" << QByteArray("Muster\0X^Max", 12) << "Muster X^Max";
        QTest::newRow("leading NUL") << "" << QByteArray("\0Muster^Max", 11) << "Muster^Max";
        QTest::newRow("NUL inside, UTF-8") << "ISO_IR 192" << QByteArray("M\xc3\xbcller\0J^Max", 13) << "Müller J^Max";
        // CR and LF each become a blank, hence two spaces.
        QTest::newRow("CR LF inside") << "" << QByteArray("Muster\r\n^Max") << "Muster  ^Max";
        QTest::newRow("tab inside") << "" << QByteArray("Muster\t^Max") << "Muster ^Max";
        // Not a control byte: the ';' stays in the cell, and csvField quotes it in the CSV.
        QTest::newRow("the CSV separator") << "" << QByteArray("Muster;Max") << "Muster;Max";
        QTest::newRow("DEL") << "" << QByteArray("Mus\x7fter^Max") << "Mus ter^Max";
        QTest::newRow("ISO 2022 escapes")
            << "ISO 2022 IR 6\\ISO 2022 IR 87" << QByteArray("Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B")
            << QStringLiteral("Yamada^Tarou=山田^太郎");
    }

    void controlBytesInTheOutput()
    {
        QFETCH(QString, charset);
        QFETCH(QByteArray, raw);
        QFETCH(QString, cell);
        const QString source = QuorinTest::freshDir(QStringLiteral("controls/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("controls/target"));
        DicomFactory::Options o = image(QStringLiteral("Muster^Max"), QDate(2021, 3, 4));
        o.characterSet = charset;
        o.raw = {{DCM_PatientName, raw}, {DCM_OperatorsName, raw}};
        const QString path = source + QStringLiteral("/a.dcm");
        QVERIFY(DicomFactory::writeMonochrome(path, o).ok);
        // Confirms that the file holds exactly the given bytes before the run reads them.
        QCOMPARE(DicomFactory::rawValue(path, DCM_PatientName), raw);

        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        card.startButton->click();
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Information, "Erfolg")});
        const QByteArray journal = readFile(target + QStringLiteral("/xray.journal"));
        // strayControlBytes returns the offending bytes, so an empty result means none were found.
        QCOMPARE(QuorinTest::strayControlBytes(journal, true), QByteArray());
        QList<KMXRayJournalItem> rows;
        QVERIFY(KMXRayJournal::parseJournalText(journal, rows).good());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).patientsName, cell);
        QCOMPARE(rows.at(0).assistent, cell);
        QCOMPARE(QuorinTest::strayControlBytes(readFile(target + QStringLiteral("/journal.csv")), false), QByteArray());
        const QStringList csv = QuorinTest::csvLines(target + QStringLiteral("/journal.csv"));
        QCOMPARE(csv.size(), 2);
        // csvField gives the cell as the exporter writes it, quoting included, so the checks also
        // hold for the separator row.
        const QString field = KMXRayJournal::csvField(cell);
        // The name is the second column and the operator the last.
        QVERIFY2(csv.at(1).startsWith(QStringLiteral("04.03.2021;") + field + QLatin1Char(';')), qPrintable(csv.at(1)));
        QVERIFY2(csv.at(1).endsWith(QLatin1Char(';') + field), qPrintable(csv.at(1)));
    }

    void emptyFolder()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("empty/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("empty/target"));
        ZJournalCard card;
        prepareFiles(card, source, target);
        switchOffTaglessColumns(card);
        card.startButton->click();
        // With no files, the progress bar gets maximum 1 and stands full. The CSV holds only its
        // header, and the run counts as a success.
        QCOMPARE(card.progressBar->maximum(), 1);
        QCOMPARE(card.progressBar->value(), 1);
        QCOMPARE(QuorinTest::csvLines(target + QStringLiteral("/journal.csv")).size(), 1);
        QCOMPARE(boxes(), QStringList{box(KMMessageBox::Information, "Erfolg")});
    }
};

// The moc include after the main compiles the meta-object code for the Q_OBJECT class defined in
// this .cpp file.
QUORIN_TEST_MAIN(TestJournalCard)
#include "tst_journalcard.moc"
