#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

// Decides for the file search card whether a source file is copied. Names are
// compared without folder and without regard to case; both lists are hashed
// once, so each source file costs one lookup however long the lists are.
class ZFileSearchRules
{
public:
    enum ExcludeResult {
        NotExcluded,        // no file of that name in the exclude folders
        SameSize,           // found with the same size: the file is kept already
        DifferentSize       // found, but the sizes differ
    };

    // Full paths as the file search lists them, in search order.
    void setIncludeFiles(const QStringList &paths);
    void setExcludeFiles(const QStringList &paths);

    // A file of that name is in one of the include folders.
    bool isIncluded(const QString &fileName) const;
    // Only the first exclude file of that name counts; its size is read when
    // first asked for. One that can no longer be read counts as different,
    // so the source is copied rather than lost.
    ExcludeResult compareWithExcluded(const QString &fileName, qint64 sourceSize) const;
    // The same for a source file whose size is read only when an exclude
    // file has its name.
    ExcludeResult compareWithExcluded(const QString &fileName, const QString &sourcePath) const;

    static QString nameKey(const QString &fileName);

private:
    struct ExcludedFile {
        QString path;
        mutable qint64 size = -2; // -2: not read yet, -1: unreadable
    };
    const ExcludedFile *excludedFile(const QString &fileName) const;
    static ExcludeResult compareSizes(const ExcludedFile &kept, qint64 sourceSize);

    QSet<QString> m_included;
    QHash<QString, ExcludedFile> m_excluded;
};
