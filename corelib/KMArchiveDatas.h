#pragma once

#include "KMArchiveQuery.h"
#include "KMCondition.h"
#include "KMRecords.h"
#include "KMStoreReceiver.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

class DcmDataset;
class KMImage;
class KMPatient;
class KMStudy;
class KMSeries;

// What the program knows of the archive's contents: its patients, brought up
// to date on request, each patient's studies, series and images walked on
// request, and single images looked up by their identifiers. The archive is
// the first target of the DICOM configuration. The images of the walk fetch
// their data sets from the archive when they are first needed.
class KMArchiveDatas
{
public:
    // Refresh the archive data after each sent image.
    static inline bool st_bUpdateAfterImageSending = true;

    KMArchiveDatas();
    ~KMArchiveDatas();
    KMArchiveDatas(const KMArchiveDatas &) = delete;
    KMArchiveDatas &operator=(const KMArchiveDatas &) = delete;

    // The archive is the configured one again (the target list may have
    // been replaced); what was known of the former one is dropped.
    void resetDataSource();
    // Brings the patient list up to date (one query). Patients, studies,
    // series and images known before are deleted.
    KMCondition lazyUpdate();
    // The patients of the last update, in the archive's order.
    const QList<KMPatient *> &patients() const { return m_patientList; }
    // The images of an archive patient (KMPatient::createImageList).
    QList<KMImage *> imageList(KMPatient *patient, bool reload, KMCondition *cond);

    // The patient for the record: matched by patient ID (and issuer when
    // given). Only looks up: nothing is created in the archive.
    // Null when the archive does not hold the patient.
    KMPatient *findOrCreatePatient(const KMPatientInfo &info, const QString &issuer = QString(), int matching = 2);
    // Asks the archive for one image of an archive patient (KMPatient::findImage).
    KMImage *findArchiveImage(KMPatient *patient, const QString &studyUid, const QString &seriesUid,
                              const QString &sopClassUid, const QString &sopInstanceUid);
    bool isArchivePatient(const KMPatient *patient) const;

    // Starts the receiver for retrieved images under the program's AE title
    // on the C-MOVE receive port; bad when the port cannot be opened.
    KMCondition openReceiver();
    // The data set of an image of the walk, retrieved from the archive.
    KMCondition retrieveDataset(const KMImage *image, DcmDataset **dataset);
    KMArchiveQuery &query() { return m_query; }
    const KMStoreReceiver &receiver() const { return m_receiver; }

    // Forgets everything, closes the associations and stops the receiver.
    void clear();
    // Closes the associations and stops the receiver (after a run).
    void close();

private:
    void dropFound();
    void dropTree(KMPatient *patient);
    void dropPatients();

    KMArchiveQuery m_query;
    KMStoreReceiver m_receiver;
    QList<KMPatient *> m_patientList;
    QHash<QString, KMPatient *> m_patients;
    QSet<const KMPatient *> m_walked;
    // The last image found, with the study and series it hangs on.
    KMStudy *m_foundStudy = nullptr;
    KMSeries *m_foundSeries = nullptr;
    KMImage *m_foundImage = nullptr;
};

KMArchiveDatas *getArchiveDatas();
