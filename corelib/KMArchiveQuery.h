#pragma once

#include "KMAssociation.h"
#include "KMCondition.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class KMDicomConnection;

// Queries of the archive's contents over C-FIND, on one association kept
// open for all queries of a run and reopened after a failure.
class KMArchiveQuery
{
public:
    struct PatientRow {
        QString patientId;
        QString patientName;
        QString birthDate;
    };

    explicit KMArchiveQuery(KMDicomConnection *target = nullptr);
    void setTarget(KMDicomConnection *target);
    KMDicomConnection *target() const { return m_target; }

    // Every patient of the archive (patient level; archives without the
    // patient root model are asked at study level and the patients merged).
    KMCondition queryPatients(QList<PatientRow> &out);
    // Whether the archive holds the instance.
    KMCondition imageExists(const QString &patientId, const QString &studyUid, const QString &seriesUid,
                            const QString &sopInstanceUid, bool &found);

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
    KMCondition ensureOpen();

    KMDicomConnection *m_target;
    KMAssociation m_assoc;
};
