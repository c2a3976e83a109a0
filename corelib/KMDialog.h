#pragma once

#include <QDialog>
#include <QDialogButtonBox>

#include <functional>

// A plain modal dialog with a title.
class KMDialog : public QDialog
{
    Q_OBJECT
public:
    explicit KMDialog(QWidget *parent = nullptr, const QString &title = QString());

    int exec() override;

    // Test seam: while a hook is set, exec() shows nothing and hands the
    // dialog to the hook, which fills it in, accepts or rejects it, and
    // returns the result. An empty hook restores the modal dialog.
    static void setExecHook(std::function<int(KMDialog *)> hook);
};

// Ok and Cancel, wired to the dialog they sit in.
class KMDialogOkCancelBox : public QDialogButtonBox
{
    Q_OBJECT
public:
    explicit KMDialogOkCancelBox(QDialog *dialog);
};
