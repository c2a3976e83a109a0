#pragma once

#include "ZCard.h"

#include <QString>

class KMEditAndSelectDir;
class QGroupBox;

// Carries the presentation states of a Kormida1 installation ("*.pre" in one
// folder) over into the two-level presentation-state cache of Kormida2.
// Files are copied byte for byte; sources are never changed.
class ZPSCard : public ZCard
{
    Q_OBJECT
public:
    explicit ZPSCard(QWidget *parent = nullptr);
    ~ZPSCard() override;

    // The two cache folder levels for a file name without folder and extension,
    // as two hex digits joined by "/".
    static QString cacheSubPath(const QString &name);
    // Creates the cache folders of the file below targetDir and returns the
    // native path of its destination. An empty targetDir is the working folder.
    static QString cacheFilePath(const QString &sourceFile, const QString &targetDir);

    QGroupBox *optionsBox = nullptr;
    KMEditAndSelectDir *sourceDirEdit = nullptr;
    KMEditAndSelectDir *targetDirEdit = nullptr;
    QGroupBox *statusBox = nullptr;

    // The frame's panels, for whoever drives the card from outside.
    using ZCard::logView;
    using ZCard::progress;

protected:
    void runJob() override;
    void saveSettings() override;
};
