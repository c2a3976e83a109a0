#pragma once

#include "ZCard.h"
#include "ZTagEditRules.h"

#include <QPointer>

#include <memory>

class DcmDataset;
class KMEditAndSelectDir;
class KMEditAndSelectTag;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QMessageBox;
class QRadioButton;

// Edits DICOM attributes in all files of a folder: when the condition rows
// hold for a file, the change rows are applied and the file is saved into a
// target folder or over itself. Keeps no settings.
class ZTageditCard : public ZCard
{
    Q_OBJECT
public:
    static const int conditionRows = 3;
    static const int changeRows = 10;

    explicit ZTageditCard(QWidget *parent = nullptr);
    ~ZTageditCard() override;

    // The rows as the form holds them now.
    QList<ZTagEditRules::Condition> conditions() const;
    QList<ZTagEditRules::Change> changes() const;

    QGroupBox *sourceBox = nullptr;
    QGroupBox *targetBox = nullptr;
    QRadioButton *overwriteRadio = nullptr;
    QRadioButton *targetDirRadio = nullptr;
    KMEditAndSelectDir *targetDirEdit = nullptr;
    QCheckBox *onlyChangedCheck = nullptr;
    QGroupBox *conditionsBox = nullptr;
    KMEditAndSelectTag *conditionTagEdit[conditionRows] = {};
    QComboBox *conditionOpCombo[conditionRows] = {};
    QLineEdit *conditionValueEdit[conditionRows] = {};
    QGroupBox *changesBox = nullptr;
    KMEditAndSelectTag *changeTagEdit[changeRows] = {};
    QLineEdit *searchTextEdit[changeRows] = {};
    QButtonGroup *valueSourceGroup[changeRows] = {};
    QLineEdit *newTextEdit[changeRows] = {};
    KMEditAndSelectTag *sourceTagEdit[changeRows] = {};
    QCheckBox *appendTextCheck[changeRows] = {};
    QGroupBox *statusBox = nullptr;

    // The frame's panels, for whoever drives the card from outside.
    using ZCard::importDef;
    using ZCard::logView;
    using ZCard::progress;

protected:
    void runJob() override;

private:
    struct Run {
        QList<ZTagEditRules::Condition> conditions;
        QList<ZTagEditRules::Change> changes;
        bool overwrite = false;
        bool onlyChanged = true;
        QString targetDir;
        int successes = 0;
        int errors = 0;
    };
    bool checkStart();
    void editFile(Run &run, const QString &path);
    void copyUnreadable(const Run &run, const QString &path);
    // Saves the data set to its target; false when the file failed.
    bool saveFile(const Run &run, const QString &path, std::unique_ptr<DcmDataset> &dataset, bool changed);
    QString targetPath(const Run &run, const QString &path) const;
    void showSizeWarning(const QString &source, const QString &target);

    QPointer<QMessageBox> m_sizeBox;
};
