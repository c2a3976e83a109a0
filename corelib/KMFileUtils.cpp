#include "KMFileUtils.h"
#include "KMWildcard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>

namespace {
struct SearchState {
    KMWildcardList include;
    KMWildcardList exclude;
    bool subdirs;
    QDir::SortFlags sort;
    QLineEdit *feedback;
    QElapsedTimer sinceFeedback;
    QStringList result;
};

void searchFolder(const QString &path, SearchState &st)
{
    if (st.feedback && st.sinceFeedback.elapsed() > 100) {
        st.feedback->setText(QDir::toNativeSeparators(path));
        QCoreApplication::processEvents();
        st.sinceFeedback.restart();
    }
    const QDir dir(path);
    const QDir::SortFlags sort = st.sort | QDir::IgnoreCase;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, sort);
    for (const QFileInfo &fi : files) {
        const QString name = fi.fileName();
        if (!st.include.isEmpty() && !st.include.matchesAny(name))
            continue;
        if (st.exclude.matchesAny(name))
            continue;
        st.result.append(QDir::toNativeSeparators(fi.absoluteFilePath()));
    }
    if (!st.subdirs)
        return;
    const QFileInfoList dirs = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, sort);
    for (const QFileInfo &fi : dirs) {
        if (fi.isSymLink())
            continue;
        searchFolder(fi.absoluteFilePath(), st);
    }
}
} // namespace

QStringList fileSearch(const QString &dir, const QStringList &includeFilter, const QStringList &excludeFilter,
                       bool includeSubdirs, QDir::SortFlags sort, QLineEdit *feedback)
{
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return QStringList();
    SearchState st{KMWildcardList(includeFilter), KMWildcardList(excludeFilter), includeSubdirs, sort, feedback,
                   QElapsedTimer(), QStringList()};
    st.sinceFeedback.start();
    searchFolder(QFileInfo(dir).absoluteFilePath(), st);
    return st.result;
}

QStringList splitFilterText(const QString &text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString adaptFileOrPathToSystem(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString getFileName(const QString &path, bool withExtension)
{
    const QFileInfo fi(path);
    return withExtension ? fi.fileName() : fi.completeBaseName();
}

QString getPathName(const QString &path)
{
    const QString p = QDir::fromNativeSeparators(path);
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return QDir::toNativeSeparators(p.left(slash + 1));
}

QString getFileExtension(const QString &path)
{
    return QFileInfo(path).suffix();
}

void splitFileName(const QString &path, QString &name, QString &dir)
{
    name = getFileName(path, true);
    dir = getPathName(path);
}

QString bytesToText(qint64 bytes)
{
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024)
        return QStringLiteral("%1 Bytes").arg(bytes);
    const QLocale de(QLocale::German);
    double value = double(bytes);
    int unit = -1;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return de.toString(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

static bool removeEntries(const QString &path, bool recursive)
{
    bool ok = true;
    const QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &fi : entries) {
        if (fi.isSymLink() || !fi.isDir()) {
            ok = QFile::remove(fi.absoluteFilePath()) && ok;
        } else if (recursive) {
            ok = removeEntries(fi.absoluteFilePath(), true) && ok;
            ok = dir.rmdir(fi.fileName()) && ok;
        }
    }
    return ok;
}

KMCondition clearKormidaDirectory(const QString &dir, bool recursive, bool keepDirectory)
{
    if (dir.trimmed().isEmpty())
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Es wurde kein Verzeichnis angegeben."));
    const QFileInfo fi(dir);
    const QString canonical = fi.canonicalFilePath();
    const QString absolute = QDir::cleanPath(fi.absoluteFilePath());
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString homeCanonical = QFileInfo(QDir::homePath()).canonicalFilePath();
    for (const QString &p : {canonical, absolute}) {
        if (p == QLatin1String("/") || p == home || (!homeCanonical.isEmpty() && p == homeCanonical))
            return KMCondition(KMCondition::StatusOwnError,
                               QStringLiteral("Das Verzeichnis %1 darf nicht geleert werden.").arg(dir));
    }
    if (fi.isSymLink() || !fi.isDir())
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(dir));
    bool ok = removeEntries(absolute, recursive);
    if (!keepDirectory)
        ok = QDir().rmdir(absolute) && ok;
    if (!ok)
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Das Verzeichnis %1 konnte nicht vollständig geleert werden.").arg(dir));
    return KMCondition();
}
