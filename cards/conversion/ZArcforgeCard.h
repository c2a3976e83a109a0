#pragma once

#include "ZArcforgeTables.h"
#include "ZConversionCard.h"

#include <QDir>
#include <QSqlDatabase>

#include <memory>

class KMCfgGroupPhysicianInfo;
class KMEditAndSelectFile;
class KMSeries;
class QButtonGroup;
class QLineEdit;
struct ZConvertedPage;

// Converts an Arcforge export: image files (possibly one per archive) into
// DICOM Secondary Capture files, with patient, study and series taken from
// the export's OD and PD tables.
class ZArcforgeCard : public ZConversionCard
{
    Q_OBJECT
public:
    explicit ZArcforgeCard(QWidget *parent = nullptr);
    ~ZArcforgeCard() override;

    // Of exactly two names, the one that does not end in ".xml" (any case):
    // 0 when the second does, else 1 when the first does, else -1; -1 for
    // any other number of names.
    static int indexOfNonXmlFile(const QStringList &names);

    QGroupBox *databaseBox = nullptr;
    KMEditAndSelectFile *idFileEdit = nullptr;
    KMEditAndSelectFile *odFileEdit = nullptr;
    KMEditAndSelectFile *pdFileEdit = nullptr;
    QButtonGroup *separatorGroup = nullptr;
    QLineEdit *dateFormatEdit = nullptr;
    QLineEdit *timeFormatEdit = nullptr;

    // One table of the export into the run's database, shown on the
    // progress panel; stops between records when asked.
    KMCondition importTable(QSqlDatabase db, const QString &table, const QString &definitionFile,
                            const QString &dataFile, QChar separator);

protected:
    bool checkOwnInputs() override;
    void saveOwnSettings(QSettings &settings) override;
    bool prepareBeforeClock() override;
    void convertFile(const QString &source) override;
    QString successText() const override;

private:
    QString unpack(const QString &source);
    void copyDicomFile(const QString &source, const QString &file);
    void convertImage(const QString &source, const QString &file);
    KMCondition writePage(KMSeries *series, ZConvertedPage &page, const QString &source, const QString &file,
                          QString &target);
    void clearTemp();

    // Run data.
    std::unique_ptr<ZArcforge::Lookups> m_lookups;
    ZArcforge::UidCache m_studyUids;
    ZArcforge::UidCache m_seriesUids;
    QDir m_sourceDir;
    QString m_dateFormat;
    QString m_timeFormat;
    KMCfgGroupPhysicianInfo *m_physician = nullptr;
    int m_dicomCount = 0;
};
