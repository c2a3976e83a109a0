#pragma once

#include "ZConversionCard.h"
#include "ZDIXRaySource.h"
#include "ZMindDatabase.h"

#include <QHash>
#include <QMap>
#include <QStringList>

#include <memory>

class KMEditAndSelectFile;
class KMReuseLargeBuffers;
class QCheckBox;
class QGroupBox;
class QIODevice;
class QTemporaryDir;

// Turns the image export of a DIX-Ray / Examion system into DICOM files: raw
// 16-bit images with an info block (checked against the system's "mind"
// database export, read at every run start), "MGDCMS" frame containers whose
// frames are copied unchanged, and gzip archives of either. JPEG files are
// skipped. A converted (or skipped) source can be moved to a done folder or,
// once its DICOM files are complete, deleted.
class ZDIXRayCard : public ZConversionCard
{
    Q_OBJECT
public:
    explicit ZDIXRayCard(QWidget *parent = nullptr);
    ~ZDIXRayCard() override;

    QCheckBox *deleteSourceCheck = nullptr;
    QGroupBox *conversionBox = nullptr;
    KMEditAndSelectFile *mindFileEdit = nullptr;
    QCheckBox *ignoreWinRarCheck = nullptr;

    // The mind database of the last run, with the records its lookups added.
    const MindMap &mindDatabase() const { return mindMap; }

protected:
    bool checkBeforeDoneFolder() override;
    bool checkOwnInputs() override;
    void saveOwnSettings(QSettings &settings) override;
    void prepareAfterClock() override;
    void convertFile(const QString &source) override;
    QString successText() const override;

private:
    void readMindDatabase();
    SourceFileType detectFileType(const QString &path);
    int detectContentType(const QString &path);
    // The unpacked file of an archive of the source list; false after its
    // error row (raising *errorCount) and log line.
    bool unpackArchive(const QString &archive, QString &unpacked, bool ignoreErrors, int *errorCount);
    // rowPath: the file the container's rows name (the listed source).
    bool splitContainerFile(const QString &file, const QString &rowPath, int *errorCount, int *successCount);
    bool convertRawFile(const QString &file, const QString &sourcePath, int *errorCount, int *successCount);
    void deleteSourceFile(const QString &path);

    // A frame of the container into the target folder: complete or not at all.
    bool copyFrame(QIODevice &container, qint64 offset, qint64 size, const QString &target, QString *reason);
    // The CD number of a source folder, listed once per run.
    int cdNumberOfFolder(const QString &folder);
    // The run's working folder and kept memory go.
    void endOfRun();

    QString tempDirPath; // this run's own working folder inside "Temp"
    std::unique_ptr<QTemporaryDir> m_runFolder;
    // Each raw image needs two image-sized buffers.
    std::unique_ptr<KMReuseLargeBuffers> m_buffers;
    MindMap mindMap;
    QMap<QString, QString> studyUidCache;
    QHash<QString, int> m_cdNumbers;
    bool m_ignoreWinRarErrors = false;
    int skipped = 0;
};
