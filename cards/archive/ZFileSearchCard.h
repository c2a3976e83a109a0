#pragma once

#include "ZCard.h"

#include "KMCopyBatch.h"
#include "ZRuleLog.h"

class KMEditAndSelectDir;
class QGroupBox;

// Copies flat into one target folder every file of a source folder that is
// not kept already: a file of the same name and size in an exclude folder is
// passed over, unless a file of that name is in an include folder.
class ZFileSearchCard : public ZCard
{
    Q_OBJECT
public:
    static constexpr int folderFields = 3;

    explicit ZFileSearchCard(QWidget *parent = nullptr);
    ~ZFileSearchCard() override;

    QGroupBox *sourceBox = nullptr;
    QGroupBox *excludeBox = nullptr;
    KMEditAndSelectDir *excludeDirEdits[folderFields] = {};
    QGroupBox *includeBox = nullptr;
    KMEditAndSelectDir *includeDirEdits[folderFields] = {};
    QGroupBox *targetBox = nullptr;
    KMEditAndSelectDir *targetDirEdit = nullptr;
    QGroupBox *statusBox = nullptr;

    // The frame's panels, for whoever drives the card from outside.
    using ZCard::importDef;
    using ZCard::logView;
    using ZCard::progress;

protected:
    void runJob() override;
    void saveSettings() override;

private:
    struct PendingFile {
        QString name;
        ZRuleLog lines; // the file's lines before its result
        bool copied = false;
    };
    struct Counts {
        int copied = 0;
        int errors = 0;
        int skipped = 0;
    };
    void finishFiles(const QVector<KMCopyBatch::Result> &results, QList<PendingFile> &waiting, Counts &counts);
    void showCounts(const Counts &counts);
    QVector<KMCopyBatch::Result> finishGroup(KMCopyBatch &copies);
    QStringList searchFolders(KMEditAndSelectDir *const *fields, const QStringList &include,
                              const QStringList &exclude);
};
