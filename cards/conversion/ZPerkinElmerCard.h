#pragma once

#include "ZBackupIni.h"
#include "ZConversionCard.h"

class DcmDataset;

// Takes the DICOM files of a PerkinElmer detector backup and writes a new
// DICOM file for each into the target folder, named by its new SOP Instance
// UID: the backup's procedure code as patient name and ID, dates and times
// from the file's modification time, new study, series and instance UIDs,
// and the generator values of "backup.ini" (one beside the files of each
// folder). The source files are only read.
class ZPerkinElmerCard : public ZConversionCard
{
    Q_OBJECT
public:
    explicit ZPerkinElmerCard(QWidget *parent = nullptr);
    ~ZPerkinElmerCard() override;

protected:
    void prepareAfterClock() override;
    void convertFile(const QString &source) override;

private:
    // The backup.ini of the source's folder, read once per folder. False
    // after the file's error row.
    bool findBackupIni(const QString &source);
    void putGeneratorValues(DcmDataset *dataset);

    // The folder last looked at and what it holds.
    QString m_folder;
    QString m_iniPath; // empty when the folder has no backup.ini
    KMCondition m_iniRead;
    ZBackupIni m_ini;
};
