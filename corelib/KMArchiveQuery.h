#pragma once

#include "KMAssociation.h"
#include "KMCondition.h"

#include <QList>
#include <QString>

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
    void close();

private:
    KMCondition ensureOpen();

    KMDicomConnection *m_target;
    KMAssociation m_assoc;
};
