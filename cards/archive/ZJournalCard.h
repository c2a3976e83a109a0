#pragma once

#include "ZCard.h"

#include "KMXRayJournalEntryDef.h"

#include <QList>
#include <QStringList>

class DcmDataset;
class KMComfortItemView;
class KMEditAndSelectDir;
class KMEditAndSelectTag;
class KMImage;
class KMXRayJournalItem;
class QCheckBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QRadioButton;
class QTableWidget;
class QToolButton;
class ZDicomConnectionWidget;

// Generates the X-ray journal: one row per X-ray image of the archive (every
// image of every patient, retrieved one at a time) or of a folder's DICOM
// files, narrowed by a period and up to three attribute filters, written to
// a target folder as "xray.journal" and "journal.csv". Keeps no settings:
// only the column definitions and the tested archive go to the library.
class ZJournalCard : public ZCard
{
    Q_OBJECT
public:
    static constexpr int FilterRows = 3;

    explicit ZJournalCard(QWidget *parent = nullptr);
    ~ZJournalCard() override;

    // The card's working copy of the column definitions.
    const QList<KMXRayJournalEntryDef> &entryDefinitions() const { return m_entryDefinitions; }

    QGroupBox *sourceBox;
    QRadioButton *archiveRadio;
    ZDicomConnectionWidget *connectionWidget;
    QLabel *receiverHint;
    QRadioButton *filesRadio;
    QGroupBox *periodBox;
    QCheckBox *fromCheck;
    QDateEdit *fromDateEdit;
    QCheckBox *toCheck;
    QDateEdit *toDateEdit;
    QGroupBox *filterBox;
    KMEditAndSelectTag *filterTagEdits[FilterRows];
    QLineEdit *filterValueEdits[FilterRows];
    QGroupBox *journalBox;
    QTableWidget *columnTable;
    KMComfortItemView *columnView;
    QGroupBox *targetBox;
    KMEditAndSelectDir *targetDirEdit;
    QLineEdit *currentNumberEdit;
    QLineEdit *totalCountEdit;
    QLineEdit *successEdit;
    QLineEdit *errorEdit;
    QLineEdit *startTimeEdit;
    QLineEdit *endTimeEdit;
    QLineEdit *elapsedEdit;
    QLineEdit *remainingEdit;
    QLineEdit *currentStepEdit;
    QProgressBar *progressBar;
    QToolButton *startButton;

    using ZCard::importDef;
    using ZCard::logView;

public slots:
    // Refills the column table from the working copy.
    void updateJournalTable();
    // A check box of the table follows the definition, never the click.
    void onCellChanged(int row, int column);
    // Edits the row's definition in the dialog "Definition Eintrag".
    void onCellDoubleClicked(int row, int column);

protected:
    void runJob() override;

private:
    struct Counts {
        int successes = 0;
        int skipped = 0;
        int errors = 0;
        int total = 0; // images or files the second pass was to handle
        bool totalKnown = true; // false: a stop ended the count early
    };

    bool checkStart();
    bool checkColumns();
    bool removeOldFile(const QString &name);
    void enterRunningState();
    // The two ways of collecting images; false when the run could not ask
    // the archive for all of them.
    bool runArchive(Counts &counts);
    void runFiles(Counts &counts);
    KMCondition processImage(KMImage *image, int *successes, int *skipped, int *errors);
    bool outsidePeriod(const KMImage *image) const;
    bool rejectedByFilter(DcmDataset *dataset);
    void fillRow(DcmDataset *dataset, KMXRayJournalItem &item) const;
    void showCounts(int successes, int skipped, int errors);
    // What the journal lacks, for the closing box; empty when nothing.
    QString missingText(const Counts &counts, bool walkComplete, bool stopped) const;
    void writeOutput(const QString &missing);

    QList<KMXRayJournalEntryDef> m_entryDefinitions;
    // The definition of each field of a row, in field order, for one run.
    QVector<KMXRayJournalEntryDef> m_rowDefinitions;
    QStringList filterValues[FilterRows];
};
