#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class KMEditAndSelectDir;
class QCheckBox;
class QGridLayout;
class QLineEdit;
class QSettings;

// The source panel: folder, include and exclude wildcards, sub-folders and,
// for the cards that read archives, the unpacking row.
class ZImageImportDefWidget : public QWidget
{
public:
    ZImageImportDefWidget(QWidget *parent, bool withUnpacking = false);

    KMEditAndSelectDir *sourceDirEdit = nullptr;
    QLineEdit *includeFilterEdit = nullptr;
    QLineEdit *excludeFilterEdit = nullptr;
    QCheckBox *includeSubdirsCheck = nullptr;
    QCheckBox *unzipCheck = nullptr;     // null without the unpacking row
    QCheckBox *useWinRarCheck = nullptr; // null without the unpacking row

    QGridLayout *grid() const { return m_grid; }

    // The filter texts split at blanks, empty parts dropped.
    QStringList includePatterns() const;
    QStringList excludePatterns() const;

    // The cards' common keys: the folder under folderKey, then "IncludeFilter",
    // "ExcludeFilter", "IncludeSubdirs" and, with the unpacking row,
    // "UnzipFirst" and "UseWinRAR".
    void loadSettings(QSettings &s, const QString &folderKey, const QString &excludeDefault);
    void saveSettings(QSettings &s, const QString &folderKey) const;

    // The unpacking folder "Temp" beside the program, native, with a trailing
    // separator; empty after a warning when it cannot be made.
    QString tempDir();
    // Why the folder named folderName may not be used while archives are
    // unpacked into temp: it is, holds or lies in it, and temp is emptied
    // after every file. Empty when the two lie apart.
    static QString tempOverlapText(const QString &dir, const QString &folderName, const QString &temp);

    // Unpacks archive into targetDir and returns the unpacker's exit code
    // (-2: could not be started, -1: crashed). With "WinRAR benutzen" the
    // files land flat in targetDir, otherwise with their stored folders.
    int unzip(const QString &archive, const QString &targetDir) const;

    // The same without the panel: flat or keeping the stored folders.
    static int unpack(const QString &archive, const QString &targetDir, bool flat);

    // Test seam: other programs in place of "unzip" and "bsdtar" (empty: those).
    static void setUnpackPrograms(const QString &unzipProgram, const QString &flatProgram);

private:
    QGridLayout *m_grid;
};
