/*
 * Builds the dialog from a copy of the definition: a name field, yes/no radios for use (disabled
 * unless the definition is switchable) and two tag selectors. accept writes the fields back into
 * that copy, and entryDefinition returns the copy.
 */
#include "ZXRayEntryDialog.h"

#include "KMEditAndSelect.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

ZXRayEntryDialog::ZXRayEntryDialog(const KMXRayJournalEntryDef &def, QWidget *parent)
    : KMDialog(parent, tr("Definition Eintrag")), definition(def)
{
    auto *grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tr("Bezeichnung:"), this), 0, 0);
    nameEdit = new QLineEdit(definition.text, this);
    nameEdit->setObjectName(QStringLiteral("nameEdit"));
    nameEdit->setMinimumWidth(250);
    grid->addWidget(nameEdit, 0, 1, 1, 2);

    grid->addWidget(new QLabel(tr("verwenden:"), this), 1, 0);
    usedYesRadio = new QRadioButton(tr("ja"), this);
    usedNoRadio = new QRadioButton(tr("nein"), this);
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(usedYesRadio);
    group->addButton(usedNoRadio);
    // Exactly one radio is checked from the start, and the exclusive group keeps it that way.
    usedYesRadio->setChecked(definition.used);
    usedNoRadio->setChecked(!definition.used);
    usedYesRadio->setEnabled(definition.switchable);
    usedNoRadio->setEnabled(definition.switchable);
    grid->addWidget(usedYesRadio, 1, 1);
    grid->addWidget(usedNoRadio, 1, 2);

    grid->addWidget(new QLabel(tr("DICOM-Tag 1:"), this), 2, 0);
    tagEdit = new KMEditAndSelectTag(this, definition.tag);
    grid->addWidget(tagEdit, 2, 1, 1, 2);
    grid->addWidget(new QLabel(tr("DICOM-Tag 2:"), this), 3, 0);
    fallbackTagEdit = new KMEditAndSelectTag(this, definition.fallbackTag);
    grid->addWidget(fallbackTagEdit, 3, 1, 1, 2);

    grid->addWidget(new KMDialogOkCancelBox(this), 4, 0, 1, 3);
}

ZXRayEntryDialog::~ZXRayEntryDialog() = default;

void ZXRayEntryDialog::accept()
{
    definition.text = nameEdit->text();
    // A definition that cannot be switched keeps its stored use, whatever the radios show.
    if (definition.switchable)
        definition.used = usedYesRadio->isChecked();
    definition.tag = tagEdit->tag();
    definition.fallbackTag = fallbackTagEdit->tag();
    // The flag is set on every OK, even when nothing was changed.
    definition.entryFlag = true;
    // The copy is updated before the base accept, so a caller that reads entryDefinition after
    // exec sees the new values.
    KMDialog::accept();
}
