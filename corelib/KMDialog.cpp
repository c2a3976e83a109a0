#include "KMDialog.h"

KMDialog::KMDialog(QWidget *parent, const QString &title) : QDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
}

KMDialogOkCancelBox::KMDialogOkCancelBox(QDialog *dialog)
    : QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog)
{
    connect(this, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(this, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}
