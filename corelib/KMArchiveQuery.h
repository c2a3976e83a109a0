#pragma once

#include "KMAssociation.h"
#include "KMCondition.h"
#include "KMRecords.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

class DcmDataset;
class KMDicomConnection;
class KMStoreReceiver;

// Queries of the archive's contents over C-FIND, on one association kept
// open for all queries of a run and reopened after a failure; images are
// retrieved over C-MOVE on a second association, also kept open.
class KMArchiveQuery
{
public:
    struct PatientRow {
        QString patientId;
        QString patientName;
        QString birthDate;
    };
    // The query/retrieve information models proposed to the archive.
    enum Models { BothModels, PatientRootOnly, StudyRootOnly };

    explicit KMArchiveQuery(KMDicomConnection *target = nullptr);
    void setTarget(KMDicomConnection *target);
    KMDicomConnection *target() const { return m_target; }
    // Takes effect with the next association.
    void setModels(Models models);
    Models models() const { return m_models; }

    // Every patient of the archive (patient level; archives without the
    // patient root model are asked at study level and the patients merged).
    KMCondition queryPatients(QList<PatientRow> &out);
    // The studies of a patient, the series of a study and the images of a
    // series, each once, in the archive's order. An answer that does not
    // belong to the entity asked for is dropped: an identifier read from a
    // file may hold a wildcard or a list.
    KMCondition queryStudies(const QString &patientId, QList<KMStudyInfo> &out);
    KMCondition querySeries(const QString &patientId, const QString &studyUid, QList<KMSeriesInfo> &out);
    KMCondition queryImages(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                            QList<KMImageInfo> &out);
    // Whether the archive holds the instance.
    KMCondition imageExists(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                            const QString &sopInstanceUid, bool &found);
    // The image's data set, sent by the archive to the receiver (which must
    // be running under an AE title the archive knows). The caller owns it.
    KMCondition retrieveImage(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                              const QString &sopInstanceUid, KMStoreReceiver *receiver, DcmDataset **dataset);
    // Asked every few tens of milliseconds while a retrieval waits (the
    // caller may process events in it); true cancels the retrieval, which
    // then ends within a second. None: the retrieval waits unasked.
    void setCancelHook(const std::function<bool()> &hook) { m_cancelHook = hook; }

    // Under which patient IDs the archive holds one instance.
    struct ImageHolding {
        QStringList patientIds; // as the archive's answers name them, each once
        bool unnamed = false;   // an answer named no patient ID
        bool held() const { return unnamed || !patientIds.isEmpty(); }
        // Leading and trailing blanks of an ID do not count (as in DICOM matching).
        bool heldUnder(const QString &patientId) const;
    };
    // The instance with this SOP Instance UID in this study and series, and
    // the patients the archive files it under, asked on an open association
    // that took a C-FIND context. An archive that names no patient in its
    // image answers is asked once more below patientId.
    static KMCondition imageHolding(KMAssociation &assoc, const QString &patientId, const QString &studyUid,
                                    const QString &seriesUid, const QString &sopInstanceUid, ImageHolding &holding);
    // The same for several instances of one series in one query (a list of
    // UIDs), by SOP Instance UID. An archive that does not match lists
    // answers with nothing: the instances then read as not held.
    static KMCondition imageHoldings(KMAssociation &assoc, const QString &patientId, const QString &studyUid,
                                     const QString &seriesUid, const QStringList &sopInstanceUids,
                                     QHash<QString, ImageHolding> &holdings);
    void close();

private:
    KMCondition openWith(KMAssociation &assoc, const char *patientRoot, const char *studyRoot);
    KMCondition ensureOpen();
    KMCondition ensureMoveOpen();
    // A C-FIND below the patient level with the keys and the attributes asked for.
    KMCondition findBelow(const char *level, const QString &patientId, const QList<QPair<DcmTagKey, QString>> &keys,
                          const QList<DcmTagKey> &returnKeys, void (*collect)(void *, DcmDataset *), void *data);
    // The model for a query below the patient level, with the keys it needs.
    QByteArray lowerLevelModel(DcmDataset &query, const char *level, const QString &patientId, bool move) const;

    KMDicomConnection *m_target;
    Models m_models = BothModels;
    KMAssociation m_assoc;
    KMAssociation m_moveAssoc;
    std::function<bool()> m_cancelHook;
};
