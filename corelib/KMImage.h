#pragma once

#include "KMCondition.h"
#include "KMRecords.h"

#include <QImage>
#include <QList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmDataset;
class DcmItem;
class KMAccessProtector;
class KMDicomImage;
class KMImage;
class KMPatient;
class KMSeries;
class KMStudy;

// Where an entity's data come from.
enum KMDataSourceType {
    KMDataSourceUnknown = 0,
    KMDataSourceSingleFile = 1, // loaded from a file by the single-files store
    KMDataSourceArchive = 2,
    KMDataSourceCache = 3,
    KMDataSourceNew = 4 // built by the program in memory
};

// The entity tree: patient > study > series > image. Each entity holds its
// value record; the cards change it by copy, change and write-back. The
// records reach every data set that leaves an image (saveImage, sendImage,
// prepareDatasetManipulation). Parents do not own their children: each entity
// is deleted by whoever made it, in any order (a deleted parent leaves its
// children without one).

class KMPatient
{
public:
    // sourceItem, when given, is the data set the entity was read from: a
    // record that differs from what it holds counts as changed from the start.
    explicit KMPatient(const KMPatientInfo &info = KMPatientInfo(), int dataSourceType = KMDataSourceUnknown,
                       DcmItem *sourceItem = nullptr, const QString &sourceName = QString());
    virtual ~KMPatient();
    KMPatient(const KMPatient &) = delete;
    KMPatient &operator=(const KMPatient &) = delete;

    KMPatientInfo patientInfo() const { return m_info; }
    // applyNow: the loaded data sets of the images below take the record at
    // once; otherwise when they next leave the library.
    void setPatientInfo(const KMPatientInfo &info, bool applyNow = true);
    // The record was changed since the entity was made (also when changed back).
    bool isChanged() const { return m_changed; }

    int dataSourceType() const { return m_sourceType; }
    QString sourceName() const { return m_sourceName; }
    const QList<KMStudy *> &studies() const { return m_studies; }
    QList<KMImage *> images() const;

    // The image with these identifiers below the patient, or null. For a
    // patient of the archive (getArchiveDatas) the archive is asked; the
    // answer stays valid until the next lookup. sopClassUid may be empty.
    KMImage *findImage(const QString &studyUid, const QString &seriesUid, const QString &sopClassUid,
                       const QString &sopInstanceUid, bool askArchive = true);
    // The patient's images. For a patient of the archive (getArchiveDatas)
    // its studies, series and images are asked for once (again with
    // reload); cond receives the first failure of that walk, the images
    // found until then are kept. maxCount 0: all. The list stays valid
    // until the archive data are updated or cleared.
    QList<KMImage *> createImageList(bool reload = false, int maxCount = 0, KMCondition *cond = nullptr);

private:
    friend class KMStudy;
    KMPatientInfo m_info;
    bool m_changed;
    int m_sourceType;
    QString m_sourceName;
    QList<KMStudy *> m_studies;
};

class KMStudy
{
public:
    KMStudy(KMPatient *patient, const KMStudyInfo &info = KMStudyInfo(), int dataSourceType = KMDataSourceUnknown,
            DcmItem *sourceItem = nullptr);
    virtual ~KMStudy();
    KMStudy(const KMStudy &) = delete;
    KMStudy &operator=(const KMStudy &) = delete;

    KMStudyInfo studyInfo() const { return m_info; }
    void setStudyInfo(const KMStudyInfo &info, bool applyNow = true);
    bool isChanged() const { return m_changed; }

    KMPatient *patient() const { return m_patient; }
    int dataSourceType() const { return m_sourceType; }
    const QList<KMSeries *> &series() const { return m_series; }
    QList<KMImage *> images() const;

private:
    friend class KMPatient;
    friend class KMSeries;
    KMPatient *m_patient;
    KMStudyInfo m_info;
    bool m_changed;
    int m_sourceType;
    QList<KMSeries *> m_series;
};

class KMSeries
{
public:
    // attach: the study lists the series (false: it only knows its study).
    KMSeries(KMStudy *study, const KMSeriesInfo &info = KMSeriesInfo(), int dataSourceType = KMDataSourceUnknown,
             DcmItem *sourceItem = nullptr, bool attach = true);
    virtual ~KMSeries();
    KMSeries(const KMSeries &) = delete;
    KMSeries &operator=(const KMSeries &) = delete;

    KMSeriesInfo seriesInfo() const { return m_info; }
    void setSeriesInfo(const KMSeriesInfo &info, bool applyNow = true);
    bool isChanged() const { return m_changed; }

    KMStudy *study() const { return m_study; }
    KMPatient *patient() const { return m_study ? m_study->patient() : nullptr; }
    int dataSourceType() const { return m_sourceType; }
    const QList<KMImage *> &images() const { return m_images; }

private:
    friend class KMStudy;
    friend class KMImage;
    KMStudy *m_study;
    KMSeriesInfo m_info;
    bool m_changed;
    int m_sourceType;
    QList<KMImage *> m_images;
};

// What identifies an image, e.g. for its file in the thumbnail cache.
class KMImageIdent
{
public:
    QString patientId;
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString sopInstanceUid;
    QString fileName; // the file the image was loaded from, if any

    // The image's file in the configured thumbnail folder (relative paths
    // count from the working folder). The name is built from the UIDs with
    // every character outside [0-9A-Za-z.-] replaced, so it always lies
    // directly in that folder.
    QString createThumbCacheFileName() const;
    // The file-name part of the above.
    QString thumbCacheBaseName() const;
};

class KMImage
{
public:
    // An image built in memory (conversions): it takes over dicomImage and
    // dataset and deletes both with itself. The record is taken as given.
    KMImage(KMSeries *series, const KMImageInfo &info, int dataSourceType = KMDataSourceNew,
            KMDicomImage *dicomImage = nullptr, DcmDataset *dataset = nullptr);
    virtual ~KMImage();
    KMImage(const KMImage &) = delete;
    KMImage &operator=(const KMImage &) = delete;

    KMSeries *series() const { return m_series; }
    KMStudy *study() const { return m_series ? m_series->study() : nullptr; }
    KMPatient *patient() const { return m_series ? m_series->patient() : nullptr; }

    KMImageInfo imageInfo() const { return m_info; }
    void setImageInfo(const KMImageInfo &info);
    bool isChanged() const { return m_changed; }

    int dataSourceType() const { return m_sourceType; }
    QString fileName() const { return m_file; }
    KMImageIdent imageIdent() const;

    // While locked, the library makes no new UIDs for the image on its own
    // (a lossy-compressed copy keeps the SOP Instance UID). Explicit changes
    // through setImageInfo always apply.
    void lockUID(bool lock) { m_uidLocked = lock; }
    bool isUIDLocked() const { return m_uidLocked; }

    // The image object for pixel work, kept valid while the protector holds
    // the image. reload: build it anew; forChange: the caller changes the
    // pixels (the data set is then kept in memory); create: build it when it
    // does not exist yet. Null when the image has no pixel data.
    KMDicomImage *prepareImageManipulation(KMAccessProtector &protector, bool reload = false, bool forChange = false,
                                           bool create = true);
    // The data set, kept valid while the protector holds the image.
    // forChange: the caller changes it (it is then never freed and reloaded);
    // loadPixelData: every value is read into memory now; reload: the
    // in-memory data set is dropped and read again from the file (changes to
    // it are lost); withRecords: the changed records are written into it
    // first. Null when it cannot be had.
    DcmDataset *prepareDatasetManipulation(KMAccessProtector &protector, bool forChange = false,
                                           bool loadPixelData = false, bool reload = false, bool withRecords = true);
    // The data set holds pixel data (an image, not e.g. a report); false
    // when the data set cannot be had. Loads the data set when needed.
    bool hasDicomImage();
    // The data set is in memory (nothing needs to be loaded or fetched).
    bool isDatasetInMemory() const { return m_dataset != nullptr; }
    // Why the data set could last not be had (good after a load that worked).
    KMCondition lastLoadCondition() const { return m_loadCondition; }

    // Releases the image object and/or the data set where they can be had
    // again (e.g. from the file) and no protector holds the image. A data set
    // prepared for change is only dropped with discardChanges.
    void freeMemory(bool dataset = true, bool imageObject = true, bool discardChanges = false);
    // With true, the library frees no image memory on its own; explicit
    // freeMemory calls still do.
    static void disableFreeMemory(bool disable) { s_freeMemoryDisabled = disable; }
    static bool freeMemoryDisabled() { return s_freeMemoryDisabled; }

    // Writes the image with its changed records as a DICOM file with a fresh
    // meta header. xfer EXS_Unknown keeps the image's own transfer syntax;
    // JPEG lossless falls back to explicit VR little endian for pixel data
    // that cannot be encoded so. quality (1..100, 0: 90) applies to lossy
    // JPEG only; reserved is not used (callers pass -1). An existing file at
    // path is never replaced: that is a bad condition. The file appears
    // complete or not at all (written beside it, then renamed).
    KMCondition saveImage(const QString &path, int quality = 0, int reserved = -1,
                          E_TransferSyntax xfer = EXS_LittleEndianExplicit);

    // The thumbnail (about 128 pixels on the long side, aspect kept); the
    // error thumbnail when none can be made. With create false, only one
    // made before is returned (else the error thumbnail).
    QImage thumbnail(bool create = true);

    // --- for the stores and for sending ---------------------------------------
    // Loads the data set from a file (the store's images). The Media Storage
    // SOP Class UID of the file's meta header (uidFromTag), when asked for:
    // empty without one.
    static KMCondition loadFile(const QString &path, DcmDataset **dataset, bool allowWithoutMetaHeader,
                                bool loadAllData, QString *mediaStorageSopClass = nullptr);
    void setSource(const QString &file, DcmDataset *dataset);
    // Hands the data set over to the caller (null while protected or none
    // is in memory); the image object built on it goes with it. For an
    // image about to be unloaded, whose data set another thread deletes.
    DcmDataset *takeDataset();
    // Writes the records of changed entities into the data set.
    void applyRecords(DcmDataset *dataset) const;
    // The in-memory data set with the records applied (loaded when needed).
    KMCondition outgoingDataset(DcmDataset **dataset);
    // A KMAccessProtector holds the image.
    bool isProtected() const { return !m_protectors.isEmpty(); }

protected:
    // Where the data set comes from when it is not in memory: the file by
    // default; images of other sources (e.g. an archive) load their own way.
    virtual KMCondition loadDataset(DcmDataset **dataset, bool loadAll);
    virtual bool canLoadDataset() const { return !m_file.isEmpty(); }

private:
    friend class KMSeries;
    friend class KMAccessProtector;
    KMCondition ensureDataset(bool loadAll);

    KMSeries *m_series;
    KMImageInfo m_info;
    bool m_changed = false;
    int m_sourceType;
    QString m_file;
    DcmDataset *m_dataset = nullptr;
    KMDicomImage *m_dicomImage = nullptr;
    bool m_datasetChanged = false;
    bool m_uidLocked = false;
    KMCondition m_loadCondition;
    QImage m_thumbnail;
    QList<KMAccessProtector *> m_protectors;

    static inline bool s_freeMemoryDisabled = false;
};

// Holds images while their data are in use: what prepare*Manipulation hands
// out stays valid until the reference is removed or the protector ends.
class KMAccessProtector
{
public:
    KMAccessProtector() = default;
    ~KMAccessProtector();
    KMAccessProtector(const KMAccessProtector &) = delete;
    KMAccessProtector &operator=(const KMAccessProtector &) = delete;

    void addObjectReference(KMImage *image);
    // Drops the reference to image; null drops all.
    void removeObjectReference(KMImage *image = nullptr);
    bool holds(const KMImage *image) const { return m_images.contains(const_cast<KMImage *>(image)); }

private:
    friend class KMImage;
    QList<KMImage *> m_images;
};
