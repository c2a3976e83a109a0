#pragma once

#include "KMDialog.h"
#include "KMXRayJournalEntryDef.h"

class KMEditAndSelectTag;
class QLineEdit;
class QRadioButton;

// "Definition Eintrag": edits one column definition of the X-ray journal.
// The key never changes; OK takes the text, the use (only where the column
// may be switched) and both tags over, and marks the definition as edited.
class ZXRayEntryDialog : public KMDialog
{
    Q_OBJECT
public:
    ZXRayEntryDialog(const KMXRayJournalEntryDef &definition, QWidget *parent = nullptr);
    ~ZXRayEntryDialog() override;

    void accept() override;
    KMXRayJournalEntryDef entryDefinition() const { return definition; }

    QLineEdit *nameEdit;
    QRadioButton *usedYesRadio;
    QRadioButton *usedNoRadio;
    KMEditAndSelectTag *tagEdit;
    KMEditAndSelectTag *fallbackTagEdit;

private:
    KMXRayJournalEntryDef definition;
};
