#pragma once

#include "ZCard.h"
#include "ZTagEditRules.h"
#include "KMDicomFile.h"

#include <QPair>
#include <QPointer>
#include <QSet>

#include <memory>

class KMDicomFileWriter;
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
    static constexpr int conditionRows = 3;
    static constexpr int changeRows = 10;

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
    // A file on disk: device and inode.
    using FileKey = QPair<quint64, quint64>;
    struct Run {
        const QStringList *files = nullptr;
        QList<ZTagEditRules::Condition> conditions;
        QList<ZTagEditRules::Change> changes;
        bool overwrite = false;
        bool onlyChanged = true;
        QString targetDir;
        int successes = 0;
        int errors = 0;
        // Over the sources: each file handled, as the name reaches it after
        // (the new file when saved), so that another name of it (a link)
        // does not edit it again.
        QHash<FileKey, bool> handled; // whether the file came through without an error
        // Into a target folder: the files this run put there, and (taken
        // when a target first exists) the sources; neither is replaced.
        QSet<FileKey> written;
        QSet<FileKey> sources;
        bool sourcesTaken = false;
    };
    // What was made of one file, away from the form: read, rules applied
    // (their lines kept for the log) and, when it is to be saved, written
    // beside its target but not yet named.
    struct Edit {
        bool deferred = false; // too large to read on a worker: read when its turn comes
        bool handledBefore = false; // over the sources: reached before under another name
        FileKey readKey;            // over the sources: the file as read
        bool replacing = false;     // into a target folder: a file was there when it was prepared
        KMCondition read;
        bool directory = false; // a DICOMDIR: read, but never edited
        ZRuleLog conditionLines;
        bool conditionsHold = false;
        ZRuleLog changeLines;
        bool changed = false;
        bool failed = false;
        qint64 sourceSize = 0;
        std::unique_ptr<KMDicomFileWriter> writer; // null: nothing to save
        KMCondition saved;
    };
    // Files larger than this are not read on a worker beside others.
    static constexpr qint64 maxFileAhead = qint64(64) << 20;

    bool checkStart();
    bool checkTagFields();
    // Touches no widget and nothing of the run but its settings, and over
    // the sources the files handled so far (that run reads no file on a
    // worker, so they are not changing meanwhile).
    static Edit prepareFile(const Run &run, const QString &path, bool inWorker);
    // The file's log lines, counters and naming, in list order.
    void finishFile(Run &run, const QString &path, Edit e);
    void copyUnreadable(Run &run, const QString &path);
    // Into a target folder: why the file at target must not be replaced, or empty.
    static QString keptTarget(Run &run, const QString &target);
    // Names the written file; false when the file failed.
    bool saveFile(Run &run, const QString &path, Edit &e);
    static QString targetPath(const Run &run, const QString &path);
    void showSizeWarning(const QString &source, const QString &target);

    QPointer<QMessageBox> m_sizeBox;
};
