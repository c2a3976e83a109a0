/*
 * Keeps one process-wide picture of the archive's contents, built from C-FIND queries that one
 * KMArchiveQuery sends to the first connection of the DICOM configuration. lazyUpdate rebuilds the
 * patient list; imageList walks one patient's studies, series and images when asked, and m_walked
 * keeps a patient from being walked twice unless a reload is asked for. Images made by the walk
 * fetch their data sets through retrieveDataset, which starts the C-MOVE receiver first when it is
 * not running. findArchiveImage answers identity lookups with a study, series and image kept only
 * until the next lookup or drop. Each query path first points the query at the configured archive
 * again when the configuration has changed.
 */
#include "KMArchiveDatas.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMDicomUtils.h"
#include "KMImage.h"

namespace {
// An image of the archive walk: its data set is retrieved when first needed
// and may be dropped and retrieved again.
class KMArchiveImage : public KMImage
{
public:
    KMArchiveImage(KMSeries *series, const KMImageInfo &info) : KMImage(series, info, KMDataSourceArchive) {}

protected:
    // The bool argument is ignored. Each call retrieves the data set from the archive again, so a
    // data set that was dropped costs another C-MOVE.
    KMCondition loadDataset(DcmDataset **dataset, bool) override
    {
        return getArchiveDatas()->retrieveDataset(this, dataset);
    }
    bool canLoadDataset() const override { return true; }
};

// Null when there is no DICOM group or it lists no connection. Callers compare this pointer with
// the query's target to notice a replaced target list.
KMDicomConnection *configuredArchive()
{
    KMCfgGroupDicom *dicom = getConfigGroup<KMCfgGroupDicom>();
    return dicom && !dicom->connections.isEmpty() ? dicom->connections.first() : nullptr;
}
} // namespace

// Built on first call. Its destructor runs clear at program exit.
KMArchiveDatas *getArchiveDatas()
{
    static KMArchiveDatas datas;
    return &datas;
}

KMArchiveDatas::KMArchiveDatas() = default;

KMArchiveDatas::~KMArchiveDatas()
{
    clear();
}

// The pointers are reset so that the next call, from dropPatients or from findArchiveImage, does
// not delete the same objects twice.
void KMArchiveDatas::dropFound()
{
    delete m_foundImage;
    delete m_foundSeries;
    delete m_foundStudy;
    m_foundImage = nullptr;
    m_foundSeries = nullptr;
    m_foundStudy = nullptr;
}

// Parents first: a deleted parent only unlinks its children, so nothing is
// searched in a list while a large series goes.
void KMArchiveDatas::dropTree(KMPatient *patient)
{
    // The lists are copied before anything is deleted, because deleting a parent changes its
    // children's lists. The found study is skipped because dropFound owns it.
    const QList<KMStudy *> studies = patient->studies();
    for (KMStudy *study : studies) {
        if (study == m_foundStudy)
            continue;
        const QList<KMSeries *> series = study->series();
        delete study;
        for (KMSeries *s : series) {
            const QList<KMImage *> images = s->images();
            delete s;
            qDeleteAll(images);
        }
    }
    m_walked.remove(patient);
}

void KMArchiveDatas::dropPatients()
{
    // The found study hangs on an archive patient, so it goes before the patients are deleted.
    dropFound();
    for (KMPatient *p : qAsConst(m_patientList))
        dropTree(p);
    qDeleteAll(m_patientList);
    m_patientList.clear();
    m_patients.clear();
    m_walked.clear();
}

void KMArchiveDatas::clear()
{
    dropPatients();
    close();
}

void KMArchiveDatas::close()
{
    m_query.close();
    m_receiver.stop();
}

void KMArchiveDatas::resetDataSource()
{
    // Compared by pointer. setTarget also releases the associations of the former archive.
    if (m_query.target() != configuredArchive()) {
        dropPatients();
        m_query.setTarget(configuredArchive());
    }
}

KMCondition KMArchiveDatas::lazyUpdate()
{
    // Everything is dropped even when the query below fails; rows the query did return still
    // become patients.
    dropPatients();
    // The target list may have been replaced since the last query.
    m_query.setTarget(configuredArchive());
    QList<KMArchiveQuery::PatientRow> rows;
    const KMCondition cond = m_query.queryPatients(rows);
    for (const auto &r : qAsConst(rows)) {
        // A patient ID answered twice keeps its first row.
        if (m_patients.contains(r.patientId))
            continue;
        KMPatientInfo info;
        info.setPatientId(r.patientId);
        info.name = KMPersonName::fromDicom(r.patientName);
        info.birthDateTime = QDateTime(tagStringToDate(r.birthDate), QTime(0, 0));
        auto *p = new KMPatient(info, KMDataSourceArchive);
        m_patients.insert(r.patientId, p);
        m_patientList.append(p);
    }
    return cond;
}

QList<KMImage *> KMArchiveDatas::imageList(KMPatient *patient, bool reload, KMCondition *condOut)
{
    if (condOut)
        *condOut = KMCondition();
    // A patient the archive did not make gets only its own images back, with a good condition.
    if (!isArchivePatient(patient))
        return patient ? patient->images() : QList<KMImage *>();
    // A walk is made once; a failed one is not repeated behind the caller's back.
    if (m_walked.contains(patient) && !reload)
        return patient->images();
    dropTree(patient);
    // Marked before the queries run, so a failed walk is not retried until reload is asked for.
    m_walked.insert(patient);
    if (m_query.target() != configuredArchive())
        m_query.setTarget(configuredArchive());

    const QString patientId = patient->patientInfo().patientId();
    KMCondition cond;
    QList<KMStudyInfo> studies;
    cond = m_query.queryStudies(patientId, studies);
    // The loops stop at the first bad condition. What was built up to that point stays: a study
    // whose series query failed is left with no series.
    for (int i = 0; cond.good() && i < studies.size(); ++i) {
        auto *study = new KMStudy(patient, studies.at(i), KMDataSourceArchive);
        QList<KMSeriesInfo> series;
        cond = m_query.querySeries(patientId, studies.at(i).studyInstanceUid, series);
        for (int j = 0; cond.good() && j < series.size(); ++j) {
            auto *s = new KMSeries(study, series.at(j), KMDataSourceArchive);
            QList<KMImageInfo> images;
            cond = m_query.queryImages(patientId, studies.at(i).studyInstanceUid, series.at(j).seriesInstanceUid,
                                       images);
            // The image is not kept here. It hangs on s, and dropTree frees it through
            // s->images().
            for (const KMImageInfo &info : qAsConst(images))
                new KMArchiveImage(s, info);
        }
    }
    if (condOut)
        *condOut = cond;
    return patient->images();
}

KMCondition KMArchiveDatas::openReceiver()
{
    bool ok = false;
    // Surrounding blanks are allowed: " 104 " gives port 104; any text that is not a number gives
    // an error and starts nothing.
    const QString portText = KMDicomConnection::st_strReceivePortCMove.trimmed();
    const int port = portText.toInt(&ok);
    if (!ok)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Der Port \"%1\" für den Bildempfang (C-MOVE) ist keine Portnummer.")
                               .arg(portText));
    const QString aet = KMDicomConnection::localeAET();
    // Only the archive's associations are taken: its AE title, its address.
    const KMDicomConnection *archive = configuredArchive();
    const QString archiveAet = archive ? archive->aeTitle.trimmed() : QString();
    const QString archiveHost = archive ? archive->host.trimmed() : QString();
    // A receiver already running with the same port, AE title and archive peer is kept, so
    // repeated retrievals do not restart it.
    if (m_receiver.isRunning() && m_receiver.port() == port && m_receiver.aeTitle() == aet.trimmed()
        && m_receiver.archiveAeTitle() == archiveAet && m_receiver.archiveHost() == archiveHost)
        return KMCondition();
    return m_receiver.start(aet, port, archiveAet, archiveHost);
}

KMCondition KMArchiveDatas::retrieveDataset(const KMImage *image, DcmDataset **dataset)
{
    *dataset = nullptr;
    // The receiver is started on first use. A port that cannot be opened ends the retrieval before
    // any query is sent.
    if (!m_receiver.isRunning()) {
        const KMCondition cond = openReceiver();
        if (cond.bad())
            return cond;
    }
    const KMStudy *study = image->study();
    const KMSeries *series = image->series();
    const KMPatient *patient = image->patient();
    // Images found by findArchiveImage also pass this test, since they hang on a study and a
    // series.
    if (!study || !series || !patient)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Das Bild gehört zu keiner Serie des Archivs."));
    if (m_query.target() != configuredArchive())
        m_query.setTarget(configuredArchive());
    return m_query.retrieveImage(patient->patientInfo().patientId(), study->studyInfo().studyInstanceUid,
                                 series->seriesInfo().seriesInstanceUid, image->imageInfo().sopInstanceUid,
                                 &m_receiver, dataset);
}

KMPatient *KMArchiveDatas::findOrCreatePatient(const KMPatientInfo &info, const QString &issuer, int)
{
    // The matching argument is ignored; only the patient ID is looked up. The issuers are compared
    // only when both are given: a stored issuer "A" with an asked issuer "" still gives the
    // patient.
    KMPatient *p = m_patients.value(info.patientId());
    if (p && !issuer.isEmpty() && !p->patientInfo().issuerOfPatientId().isEmpty()
        && p->patientInfo().issuerOfPatientId() != issuer)
        return nullptr;
    return p;
}

bool KMArchiveDatas::isArchivePatient(const KMPatient *patient) const
{
    // Compared by pointer, so a local patient with the same ID is no archive patient.
    return patient && m_patients.value(patient->patientInfo().patientId()) == patient;
}

KMImage *KMArchiveDatas::findArchiveImage(KMPatient *patient, const QString &studyUid, const QString &seriesUid,
                                          const QString &sopClassUid, const QString &sopInstanceUid)
{
    // The image returned by the previous call is deleted here, so a pointer from an earlier lookup
    // must not be used after the next one.
    dropFound();
    if (!patient)
        return nullptr;
    if (m_query.target() != configuredArchive())
        m_query.setTarget(configuredArchive());
    bool found = false;
    // A failed lookup reads as "not found": the file is then sent.
    m_query.imageExists(patient->patientInfo().patientId(), studyUid, seriesUid, sopInstanceUid, found);
    if (!found)
        return nullptr;
    // A small stand-in for the archive's image: callers only need its identity.
    KMStudyInfo st;
    st.studyInstanceUid = studyUid;
    KMSeriesInfo se;
    se.seriesInstanceUid = seriesUid;
    KMImageInfo im;
    im.sopClassUid = sopClassUid;
    im.sopInstanceUid = sopInstanceUid;
    m_foundStudy = new KMStudy(patient, st, KMDataSourceArchive);
    m_foundSeries = new KMSeries(m_foundStudy, se, KMDataSourceArchive, nullptr, false);
    m_foundImage = new KMImage(m_foundSeries, im, KMDataSourceArchive);
    return m_foundImage;
}

KMImage *KMPatient::findImage(const QString &studyUid, const QString &seriesUid, const QString &sopClassUid,
                              const QString &sopInstanceUid, bool askArchive)
{
    // An archive patient is answered by the archive and is not searched in its walked images.
    if (askArchive && getArchiveDatas()->isArchivePatient(this))
        return getArchiveDatas()->findArchiveImage(this, studyUid, seriesUid, sopClassUid, sopInstanceUid);
    for (KMImage *image : images()) {
        const KMImageInfo info = image->imageInfo();
        if (info.sopInstanceUid != sopInstanceUid)
            continue;
        // The SOP Class UIDs are compared only when both are known. The study and series UIDs are
        // compared only when the image hangs on a study or series.
        if (!sopClassUid.isEmpty() && !info.sopClassUid.isEmpty() && info.sopClassUid != sopClassUid)
            continue;
        if (image->study() && image->study()->studyInfo().studyInstanceUid != studyUid)
            continue;
        if (image->series() && image->series()->seriesInfo().seriesInstanceUid != seriesUid)
            continue;
        return image;
    }
    return nullptr;
}

QList<KMImage *> KMPatient::createImageList(bool reload, int maxCount, KMCondition *cond)
{
    QList<KMImage *> images = getArchiveDatas()->imageList(this, reload, cond);
    // maxCount 0 or less means no limit. Only the returned list is cut; the walked tree keeps
    // every image.
    if (maxCount > 0 && images.size() > maxCount)
        images = images.mid(0, maxCount);
    return images;
}
