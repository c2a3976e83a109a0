/*
 * Keeps DICOM files loaded one by one, each under its absolute path, and builds for each file a
 * patient, study, series and image of its own, which the store owns through an Entry. addFile
 * reads the file itself and, unless reload is asked, hands back the image already loaded for that
 * path. addReadFile takes a data set read elsewhere and always replaces an earlier entry for the
 * path. Both go through recordsOf and addDataset, which may pass over presentation states; unload
 * deletes one entry's tree, clear does so for all entries or the unprotected ones, and the
 * accessors walk the entries in the order they were added.
 */
#include "KMSingleFilesDatas.h"
#include "KMDicomUtils.h"
#include "KMImage.h"

#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

// One loaded file: its key and the four objects built for it, all deleted together by unload.
struct KMSingleFilesDatasBase::Entry {
    QString path; // absolute, for look-ups
    KMPatient *patient = nullptr;
    KMStudy *study = nullptr;
    KMSeries *series = nullptr;
    KMImage *image = nullptr;
};

bool isPresentationStateClass(const QString &sopClassUid)
{
    // Every softcopy presentation state class lies below this root.
    return sopClassUid.trimmed().startsWith(QLatin1String("1.2.840.10008.5.1.4.1.1.11."));
}

KMSingleFilesDatasBase::~KMSingleFilesDatasBase()
{
    clear(true);
}

// The look-up key is the absolute path with no symlinks resolved, so "a.dcm" and "/data/a.dcm"
// match when the working directory is /data, while two links to one file make two entries.
static QString keyOf(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

KMCondition KMSingleFilesDatasBase::addFile(const QString &path, KMImage **image, bool reload,
                                            bool skipPresentationStates, bool loadAllData)
{
    if (image)
        *image = nullptr;
    const QString key = keyOf(path);
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i)->path != key)
            continue;
        if (!reload) {
            if (image)
                *image = m_entries.at(i)->image;
            return KMCondition();
        }
        // The old tree is deleted before the file is read again, so a reload whose reading fails
        // leaves no entry for the path.
        unload(i);
        break;
    }

    DcmDataset *ds = nullptr;
    const KMCondition cond = KMImage::loadFile(path, &ds, true, loadAllData);
    if (cond.bad())
        return cond;
    return addDataset(path, key, ds, recordsOf(ds), image, skipPresentationStates);
}

KMCondition KMSingleFilesDatasBase::addReadFile(const QString &path, const KMCondition &read, DcmDataset *dataset,
                                                KMImage **image, bool skipPresentationStates, const Records *records)
{
    if (image)
        *image = nullptr;
    // The data set is taken over even when reading failed, so it is deleted here.
    if (read.bad()) {
        delete dataset;
        return read;
    }
    const QString key = keyOf(path);
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i)->path == key) {
            unload(i);
            break;
        }
    }
    // Records built beforehand, for example on another thread, are used only when marked valid;
    // otherwise they are read from the data set here.
    return addDataset(path, key, dataset, records && records->valid ? *records : recordsOf(dataset), image,
                      skipPresentationStates);
}

KMSingleFilesDatasBase::Records KMSingleFilesDatasBase::recordsOf(DcmDataset *ds)
{
    Records r;
    QTextCodec *codec = codecFromDataset(ds);
    r.image = KMImageInfo::fromDataset(ds, codec);
    // A presentation state is known by a SOP class under the root, or, when the class is empty, by
    // the modality PR.
    r.presentationState = isPresentationStateClass(r.image.sopClassUid)
        || (r.image.sopClassUid.isEmpty() && stringFromTag(ds, codec, DCM_Modality).trimmed() == QLatin1String("PR"));
    r.patient = KMPatientInfo::fromDataset(ds, codec);
    r.study = KMStudyInfo::fromDataset(ds, codec);
    r.series = KMSeriesInfo::fromDataset(ds, codec);
    r.valid = true;
    return r;
}

KMCondition KMSingleFilesDatasBase::addDataset(const QString &path, const QString &key, DcmDataset *ds,
                                               const Records &r, KMImage **image, bool skipPresentationStates)
{
    // A skipped presentation state still counts as success: the data set is freed and *image stays
    // null, as each caller set it beforehand.
    if (skipPresentationStates && r.presentationState) {
        delete ds;
        return KMCondition();
    }

    auto *e = new Entry;
    e->path = key;
    // The records are read from ds just now, so they start unchanged; no
    // need to have each entity read them a second time for comparison.
    e->patient = new KMPatient(r.patient, KMDataSourceSingleFile, nullptr, path);
    e->study = new KMStudy(e->patient, r.study, KMDataSourceSingleFile, nullptr);
    e->series = new KMSeries(e->study, r.series, KMDataSourceSingleFile, nullptr);
    e->image = new KMImage(e->series, r.image, KMDataSourceSingleFile);
    e->image->setSource(path, ds);
    m_entries.append(e);
    if (image)
        *image = e->image;
    return KMCondition();
}

void KMSingleFilesDatasBase::unload(int index)
{
    // takeAt removes the entry from the list, so every later index shifts down by one.
    Entry *e = m_entries.takeAt(index);
    delete e->image;
    delete e->series;
    delete e->study;
    delete e->patient;
    delete e;
}

void KMSingleFilesDatasBase::clear(bool all)
{
    // Walks backwards because unload shifts the entries after the index; with three entries and
    // the middle one protected, indices 2 and 0 are unloaded and the protected one stays.
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        KMImage *img = m_entries.at(i)->image;
        if (!all && img->isProtected())
            continue;
        unload(i);
    }
}

QList<KMImage *> KMSingleFilesDatasBase::images() const
{
    QList<KMImage *> out;
    for (const Entry *e : m_entries)
        out.append(e->image);
    return out;
}

QList<KMPatient *> KMSingleFilesDatasBase::patients() const
{
    QList<KMPatient *> out;
    for (const Entry *e : m_entries)
        out.append(e->patient);
    return out;
}

KMImage *KMSingleFilesDatasBase::findImage(const QString &path) const
{
    const QString key = keyOf(path);
    for (const Entry *e : m_entries)
        if (e->path == key)
            return e->image;
    return nullptr;
}

KMSingleFilesDatasBase *getSingleFilesDatas()
{
    // Never destroyed: DCMTK's globals may be gone at exit; freeSystem empties it.
    static auto *store = new KMSingleFilesDatasBase;
    return store;
}

KMCondition readDataset(const QString &path, DcmDataset **dataset, bool allowWithoutMetaHeader,
                        QString *mediaStorageSopClass)
{
    // A null target is refused before any reading; otherwise the file is read with every value
    // loaded.
    if (!dataset)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Kein Ziel für den Datensatz angegeben."));
    return KMImage::loadFile(path, dataset, allowWithoutMetaHeader, true, mediaStorageSopClass);
}
