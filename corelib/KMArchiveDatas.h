#pragma once

#include "KMArchiveQuery.h"
#include "KMCondition.h"
#include "KMRecords.h"

#include <QHash>
#include <QString>

class KMImage;
class KMPatient;
class KMStudy;
class KMSeries;

// What the program knows of the archive's contents: its patients, brought up
// to date on request, and single images looked up by their identifiers. The
// archive is the first target of the DICOM configuration.
class KMArchiveDatas
{
public:
    // Refresh the archive data after each sent image.
    static inline bool st_bUpdateAfterImageSending = true;

    KMArchiveDatas();
    ~KMArchiveDatas();
    KMArchiveDatas(const KMArchiveDatas &) = delete;
    KMArchiveDatas &operator=(const KMArchiveDatas &) = delete;

    // Brings the patient list up to date (one query).
    KMCondition lazyUpdate();
    // The archive's patient for the record: matched by patient ID (and
    // issuer when given). Only looks up: nothing is created in the archive.
    // Null when the archive does not hold the patient.
    KMPatient *findOrCreatePatient(const KMPatientInfo &info, const QString &issuer = QString(), int matching = 2);
    // Asks the archive for one image of an archive patient (KMPatient::findImage).
    KMImage *findArchiveImage(KMPatient *patient, const QString &studyUid, const QString &seriesUid,
                              const QString &sopClassUid, const QString &sopInstanceUid);
    bool isArchivePatient(const KMPatient *patient) const;
    // Forgets everything and closes the query association.
    void clear();
    // Closes the query association (after a run).
    void close();

private:
    void dropFound();

    KMArchiveQuery m_query;
    QHash<QString, KMPatient *> m_patients;
    // The last image found, with the study and series it hangs on.
    KMStudy *m_foundStudy = nullptr;
    KMSeries *m_foundSeries = nullptr;
    KMImage *m_foundImage = nullptr;
};

KMArchiveDatas *getArchiveDatas();
