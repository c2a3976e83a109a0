/*
 * Applies UID rules to study, series and image records in place and logs each replacement to the
 * given ZRuleLog. The object's maps remember every generated UID, so later calls with the same key
 * get the same UID back. The exception is newSopInstanceUid, which keeps no state.
 */
#include "ZStudyUidRules.h"

#include <QLocale>

ZStudyUidRules::Changes ZStudyUidRules::rebuildStudy(const QString &patientId, KMStudyInfo &study,
                                                     KMSeriesInfo &series, const KMImageInfo &image, ZRuleLog &log)
{
    Changes changes;
    // Acquisition time wins and content time is the fallback. With neither valid, nothing is
    // changed and both Changes flags stay false.
    const QDateTime imageTime =
        image.acquisitionDateTime.isValid() ? image.acquisitionDateTime : image.contentDateTime;
    if (!imageTime.isValid()) {
        log.failure(QStringLiteral("no valid image date found in image to rebuild study"));
        return changes;
    }
    const QDate day = imageTime.date();

    // operator[] inserts an empty entry on first use, so an empty uid means this patient, day and
    // modality has no study yet. createUID fills the record and the map keeps that UID. A second
    // CT image of the same patient and day then reuses it.
    QString &uid = m_rebuiltStudyMap[patientId][day][int(series.modality)];
    if (uid.isEmpty()) {
        study.createUID();
        uid = study.studyInstanceUid;
    }
    study.studyInstanceUid = uid;
    // Only the day is kept, at local midnight.
    study.dateTime = QDateTime(day, QTime(0, 0), Qt::LocalTime);
    changes.study = true;
    log.info(QStringLiteral("rebuild study: patient %1, date %2, modality %3")
                 .arg(patientId, QLocale().toString(day, QLocale::ShortFormat),
                      getModalityNames().dicomName(series.modality)));

    // A series belongs to exactly one study: where its images are spread over
    // several rebuilt studies, it keeps its UID only in the first.
    const QString oldSeriesUid = series.seriesInstanceUid;
    if (oldSeriesUid.isEmpty())
        return changes;
    // value() gives an empty text for an unknown series, so the first rebuilt study seen becomes
    // its home.
    const QString home = m_seriesHomeStudy.value(oldSeriesUid);
    if (home.isEmpty()) {
        m_seriesHomeStudy.insert(oldSeriesUid, uid);
        return changes;
    }
    if (home == uid)
        return changes;
    // Keyed by old UID and study, so every image of the series in that further study shares one
    // new UID.
    QString &splitUid = m_splitSeriesUid[qMakePair(oldSeriesUid, uid)];
    if (splitUid.isEmpty()) {
        series.createUID();
        splitUid = series.seriesInstanceUid;
    }
    series.seriesInstanceUid = splitUid;
    changes.series = true;
    log.info(QStringLiteral("replace series uid %1 with %2").arg(oldSeriesUid, splitUid));
    return changes;
}

void ZStudyUidRules::newStudyUid(KMStudyInfo &study, ZRuleLog &log)
{
    const QString oldUid = study.studyInstanceUid;
    // Any old UID, even an empty one, is a key and gets its new UID once.
    QString &newUid = m_studyUidMap[oldUid];
    if (newUid.isEmpty()) {
        study.createUID();
        newUid = study.studyInstanceUid;
    }
    study.studyInstanceUid = newUid;
    log.info(QStringLiteral("replace study uid %1 with %2").arg(oldUid, newUid));
}

void ZStudyUidRules::newSeriesUid(KMSeriesInfo &series, ZRuleLog &log)
{
    const QString oldUid = series.seriesInstanceUid;
    QString &newUid = m_seriesUidMap[oldUid];
    if (newUid.isEmpty()) {
        series.createUID();
        newUid = series.seriesInstanceUid;
    }
    series.seriesInstanceUid = newUid;
    log.info(QStringLiteral("replace series uid %1 with %2").arg(oldUid, newUid));
}

void ZStudyUidRules::newSopInstanceUid(KMImageInfo &image, ZRuleLog &log)
{
    const QString oldUid = image.sopInstanceUid;
    // No map: calling it twice on the same image gives two different UIDs.
    image.createUID();
    log.info(QStringLiteral("replace sop instance uid %1 with %2").arg(oldUid, image.sopInstanceUid));
}
