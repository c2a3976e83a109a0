#include "ZFileSearchRules.h"

#include <QFileInfo>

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

ZFileSearchRules::ExcludeResult ZFileSearchRules::compareWithExcluded(const QString &fileName,
                                                                      qint64 sourceSize) const
{
    const auto it = m_excluded.constFind(nameKey(fileName));
    if (it == m_excluded.constEnd())
        return NotExcluded;
    if (it->size == -2) {
        const QFileInfo fi(it->path);
        it->size = fi.isFile() ? fi.size() : -1;
    }
    return it->size >= 0 && it->size == sourceSize ? SameSize : DifferentSize;
}
