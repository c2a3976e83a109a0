/*
 * Keeps the include names as a set and the first path of each exclude name in a hash, both keyed
 * by nameKey; a lookup by name decides, and for an exclude match the sizes are compared, the
 * exclude file's size read once and kept in its mutable field.
 */
#include "ZFileSearchRules.h"

#include <QFileInfo>

// Case folding makes "IMG.DCM" and "img.dcm" one key.
QString ZFileSearchRules::nameKey(const QString &fileName)
{
    return fileName.toCaseFolded();
}

static QString nameOf(const QString &path)
{
    return QFileInfo(path).fileName();
}

void ZFileSearchRules::setIncludeFiles(const QStringList &paths)
{
    m_included.clear();
    m_included.reserve(paths.size());
    for (const QString &p : paths)
        m_included.insert(nameKey(nameOf(p)));
}

void ZFileSearchRules::setExcludeFiles(const QStringList &paths)
{
    m_excluded.clear();
    m_excluded.reserve(paths.size());
    for (const QString &p : paths) {
        const QString key = nameKey(nameOf(p));
        // The first file of a name in list order decides; later ones are never compared.
        if (!m_excluded.contains(key))
            m_excluded.insert(key, ExcludedFile{p});
    }
}

bool ZFileSearchRules::isIncluded(const QString &fileName) const
{
    return m_included.contains(nameKey(fileName));
}

const ZFileSearchRules::ExcludedFile *ZFileSearchRules::excludedFile(const QString &fileName) const
{
    const auto it = m_excluded.constFind(nameKey(fileName));
    return it == m_excluded.constEnd() ? nullptr : &*it;
}

ZFileSearchRules::ExcludeResult ZFileSearchRules::compareSizes(const ExcludedFile &kept, qint64 sourceSize)
{
    // The size is read only on the first comparison; a missing file or a folder gets -1, which
    // never equals a size and so answers DifferentSize. For example, an exclude file of 1000 bytes
    // against a 1000-byte source gives SameSize.
    if (kept.size == -2) {
        const QFileInfo fi(kept.path);
        kept.size = fi.isFile() ? fi.size() : -1;
    }
    return kept.size >= 0 && kept.size == sourceSize ? SameSize : DifferentSize;
}

ZFileSearchRules::ExcludeResult ZFileSearchRules::compareWithExcluded(const QString &fileName,
                                                                      qint64 sourceSize) const
{
    const ExcludedFile *kept = excludedFile(fileName);
    return kept ? compareSizes(*kept, sourceSize) : NotExcluded;
}

ZFileSearchRules::ExcludeResult ZFileSearchRules::compareWithExcluded(const QString &fileName,
                                                                      const QString &sourcePath) const
{
    const ExcludedFile *kept = excludedFile(fileName);
    return kept ? compareSizes(*kept, QFileInfo(sourcePath).size()) : NotExcluded;
}
