/*
 * Sets up titled modal dialogs whose exec() hands the dialog to one process-wide hook while one is
 * set, and a button box that accepts or rejects the dialog it sits in.
 */
#include "KMDialog.h"

namespace {
std::function<int(KMDialog *)> &execHook()
{
    static std::function<int(KMDialog *)> hook;
    return hook;
}
} // namespace

KMDialog::KMDialog(QWidget *parent, const QString &title) : QDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
}

int KMDialog::exec()
{
    // An empty hook tests false, so without one the real modal loop runs.
    if (execHook())
        return execHook()(this);
    return QDialog::exec();
}

void KMDialog::setExecHook(std::function<int(KMDialog *)> hook)
{
    execHook() = std::move(hook);
}

KMDialogOkCancelBox::KMDialogOkCancelBox(QDialog *dialog)
    : QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog)
{
    connect(this, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(this, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}
