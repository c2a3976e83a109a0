#include "ZPSCard.h"

#include "KMFileUtils.h"
#include "KMLog.h"

#include <QDir>

ZPSCard::ZPSCard(QWidget *parent) : QWidget(parent) {}

QString ZPSCard::cacheSubPath(const QString &name)
{
    QString digits = name;
    digits.remove(QLatin1Char('.'));
    // Nineteen decimal digits always fit into 64 bits.
    digits = digits.right(19);
    bool ok = false;
    quint64 n = digits.toULongLong(&ok, 10);
    if (!ok)
        n = 0;

    QString levels[2];
    for (QString &level : levels) {
        quint64 d = 15;
        while (n % d != 0)
            --d;
        level = QString::number(d, 16).toUpper();
        --n; // 0 wraps to 2^64 - 1, which 15 divides
    }
    return levels[0] + QLatin1Char('/') + levels[1];
}

QString ZPSCard::cacheFilePath(const QString &sourceFile, const QString &targetDir)
{
    const QString base = getFileName(sourceFile, false);
    const QString sub = cacheSubPath(base);

    // An empty target names the working folder; joined as it stands it would
    // name the file-system root instead.
    QString root = targetDir.isEmpty() ? QStringLiteral(".") : targetDir;
    if (!QDir(root).mkpath(sub))
        log(0, QStringLiteral("failed to create cache subfolders"), LogColorFailure);
    while (root.size() > 1 && (root.endsWith(QLatin1Char('/')) || root.endsWith(QDir::separator())))
        root.chop(1);
    if (root == QLatin1String("/"))
        root.clear();
    return adaptFileOrPathToSystem(root + QLatin1Char('/') + sub + QLatin1Char('/') + base + QStringLiteral(".ps"));
}
