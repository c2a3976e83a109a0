#pragma once

#include "KMCondition.h"
#include "KMRecords.h"

#include <QList>
#include <QString>

class DcmDataset;
class KMImage;
class KMPatient;

// The store of single DICOM files loaded by path. Each file gets a tree of
// its own (patient, study, series, image), which the store owns.
class KMSingleFilesDatasBase
{
public:
    KMSingleFilesDatasBase() = default;
    virtual ~KMSingleFilesDatasBase();
    KMSingleFilesDatasBase(const KMSingleFilesDatasBase &) = delete;
    KMSingleFilesDatasBase &operator=(const KMSingleFilesDatasBase &) = delete;

    // Loads a DICOM file. Good with *image set: loaded. Good with *image
    // null: a presentation state, passed over when skipPresentationStates.
    // Bad: not loaded; the text names the file and the reason, the details
    // hold DCMTK's text. reload: a file loaded already is read again (else
    // its image is handed back); loadAllData: every value is read now, so a
    // truncated file is reported here and the file may afterwards be moved,
    // replaced or deleted.
    virtual KMCondition addFile(const QString &path, KMImage **image = nullptr, bool reload = false,
                                bool skipPresentationStates = true, bool loadAllData = true);
    // The records of a data set as a file of the store gets them; needs
    // nothing but the data set, so it may be built on any thread.
    struct Records {
        bool valid = false;
        bool presentationState = false;
        KMPatientInfo patient;
        KMStudyInfo study;
        KMSeriesInfo series;
        KMImageInfo image;
    };
    static Records recordsOf(DcmDataset *dataset);
    // The same for a file read completely already (read: the condition of
    // reading it, dataset: what was read, taken over; records: built from
    // it, when they were); a file loaded already is replaced.
    KMCondition addReadFile(const QString &path, const KMCondition &read, DcmDataset *dataset, KMImage **image,
                            bool skipPresentationStates = true, const Records *records = nullptr);
    // Unloads the images with their trees; with all false, images that a
    // KMAccessProtector holds stay.
    virtual void clear(bool all = true);

    int imageCount() const { return m_entries.size(); }
    QList<KMImage *> images() const;
    QList<KMPatient *> patients() const;
    KMImage *findImage(const QString &path) const;

private:
    struct Entry;
    void unload(int index);
    KMCondition addDataset(const QString &path, const QString &key, DcmDataset *ds, const Records &r,
                           KMImage **image, bool skipPresentationStates);
    QList<Entry *> m_entries;
};

KMSingleFilesDatasBase *getSingleFilesDatas();

// Reads a DICOM file completely into memory; the caller owns *dataset.
// allowWithoutMetaHeader also takes files without the DICOM file header
// (old ACR-NEMA style), when they hold DICOM identifiers or pixel data.
// mediaStorageSopClass: see KMImage::loadFile.
KMCondition readDataset(const QString &path, DcmDataset **dataset, bool allowWithoutMetaHeader = true,
                        QString *mediaStorageSopClass = nullptr);

// True for the SOP classes of presentation states.
bool isPresentationStateClass(const QString &sopClassUid);
