#pragma once

#include "ZConversionCard.h"
#include "ZMedidokRules.h"

#include <QHash>
#include <QMap>

struct ZConvertedPage;

// Converts a mediDOK export: every page of every image file becomes a DICOM
// Secondary Capture file "N-p.dcm" in the target folder, with the patient of
// the folder's patient text file and the instance number, study date and
// study grouping that the image's name gives.
class ZMedidokCard : public ZConversionCard
{
    Q_OBJECT
public:
    using TagValue = ZMedidok::TagValue;

    explicit ZMedidokCard(QWidget *parent = nullptr);
    ~ZMedidokCard() override;

    // Appends Patient ID, Patient's Name and Patient's Birth Date from the
    // patient text file at path; bad (with nothing appended) when the file
    // cannot be opened or its second line has fewer than four fields.
    static KMCondition readTxtFile(const QString &path, QList<TagValue> &tagValues);

protected:
    bool prepareBeforeClock() override;
    void convertFile(const QString &source) override;

private:
    QString textFileOf(const QString &source);
    void appendUids(const QString &source, const ZMedidok::ImageName &name);
    KMCondition writePage(ZConvertedPage &page, const QString &source, const QString &baseName, QString &target);

    // Run data: the UIDs of the groups met so far, and the patient text
    // file found for each folder.
    QMap<QString, QString> studyUidCache;
    QMap<QString, QString> seriesUidCache;
    QHash<QString, QString> m_textFiles;
    // The file in work.
    QList<TagValue> tagValues;
    QString m_fileUid;
};
