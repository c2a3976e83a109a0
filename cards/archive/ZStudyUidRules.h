#pragma once

#include "KMRecords.h"
#include "ZRuleLog.h"

#include <QDate>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QString>

// Study rebuilding and new UIDs for the images the import sends. The maps
// live as long as the object (the card holds one): a second run reuses the
// UIDs of the first, so a study sent again keeps its new UID.
class ZStudyUidRules
{
public:
    // patient ID -> image day -> Modality value -> Study Instance UID of the rebuilt study
    using RebuiltStudyMap = QMap<QString, QMap<QDate, QMap<int, QString>>>;

    // The records the card has to write back.
    struct Changes {
        bool study = false;
        bool series = false;
    };

    // One study per patient, image day and modality. The study record gets
    // the rebuilt UID and the day at 00:00:00. A series whose images fall on
    // several rebuilt studies keeps its UID in the first of them and gets a
    // new one, shared by its images there, in each further one.
    Changes rebuildStudy(const QString &patientId, KMStudyInfo &study, KMSeriesInfo &series, const KMImageInfo &image,
                         ZRuleLog &log);

    // old UID -> new UID, made once and kept.
    void newStudyUid(KMStudyInfo &study, ZRuleLog &log);
    void newSeriesUid(KMSeriesInfo &series, ZRuleLog &log);
    // A fresh UID every time.
    static void newSopInstanceUid(KMImageInfo &image, ZRuleLog &log);

    const RebuiltStudyMap &rebuiltStudyMap() const { return m_rebuiltStudyMap; }
    const QMap<QString, QString> &studyUidMap() const { return m_studyUidMap; }
    const QMap<QString, QString> &seriesUidMap() const { return m_seriesUidMap; }

private:
    RebuiltStudyMap m_rebuiltStudyMap;
    QMap<QString, QString> m_studyUidMap;
    QMap<QString, QString> m_seriesUidMap;
    // old Series UID -> the rebuilt study in which it stays
    QHash<QString, QString> m_seriesHomeStudy;
    // (old Series UID, rebuilt study) -> the series' UID in that study
    QHash<QPair<QString, QString>, QString> m_splitSeriesUid;
};
