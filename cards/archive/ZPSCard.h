#pragma once

#include <QString>
#include <QWidget>

// Carries the presentation states of a Kormida1 installation ("*.pre" in one
// folder) over into the two-level presentation-state cache of Kormida2.
class ZPSCard : public QWidget
{
    Q_OBJECT
public:
    explicit ZPSCard(QWidget *parent = nullptr);

    // The two cache folder levels for a file name without folder and extension,
    // as two hex digits joined by "/".
    static QString cacheSubPath(const QString &name);
    // Creates the cache folders of the file below targetDir and returns the
    // native path of its destination. An empty targetDir is the working folder.
    static QString cacheFilePath(const QString &sourceFile, const QString &targetDir);
};
