#pragma once

#include <QDialog>
#include <QDialogButtonBox>

// A plain modal dialog with a title.
class KMDialog : public QDialog
{
    Q_OBJECT
public:
    explicit KMDialog(QWidget *parent = nullptr, const QString &title = QString());
};

// Ok and Cancel, wired to the dialog they sit in.
class KMDialogOkCancelBox : public QDialogButtonBox
{
    Q_OBJECT
public:
    explicit KMDialogOkCancelBox(QDialog *dialog);
};
