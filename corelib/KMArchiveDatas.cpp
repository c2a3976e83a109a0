#include "KMArchiveDatas.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMImage.h"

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

void KMArchiveDatas::dropFound()
{
    delete m_foundImage;
    delete m_foundSeries;
    delete m_foundStudy;
    m_foundImage = nullptr;
    m_foundSeries = nullptr;
    m_foundStudy = nullptr;
}

void KMArchiveDatas::clear()
{
    dropFound();
    qDeleteAll(m_patients);
    m_patients.clear();
    m_query.close();
}

void KMArchiveDatas::close()
{
    m_query.close();
}

static KMDicomConnection *configuredArchive()
{
    KMCfgGroupDicom *dicom = getConfigGroup<KMCfgGroupDicom>();
    return dicom ? dicom->connections.first() : nullptr;
}

KMCondition KMArchiveDatas::lazyUpdate()
{
    dropFound();
    qDeleteAll(m_patients);
    m_patients.clear();
    // The target list may have been replaced since the last query.
    m_query.setTarget(configuredArchive());
    QList<KMArchiveQuery::PatientRow> rows;
    const KMCondition cond = m_query.queryPatients(rows);
    for (const auto &r : qAsConst(rows)) {
        if (m_patients.contains(r.patientId))
            continue;
        KMPatientInfo info;
        info.setPatientId(r.patientId);
        info.name = KMPersonName::fromDicom(r.patientName);
        m_patients.insert(r.patientId, new KMPatient(info, KMDataSourceArchive));
    }
    return cond;
}

KMPatient *KMArchiveDatas::findOrCreatePatient(const KMPatientInfo &info, const QString &issuer, int)
{
    KMPatient *p = m_patients.value(info.patientId());
    if (p && !issuer.isEmpty() && !p->patientInfo().issuerOfPatientId().isEmpty()
        && p->patientInfo().issuerOfPatientId() != issuer)
        return nullptr;
    return p;
}

bool KMArchiveDatas::isArchivePatient(const KMPatient *patient) const
{
    return patient && m_patients.value(patient->patientInfo().patientId()) == patient;
}

KMImage *KMArchiveDatas::findArchiveImage(KMPatient *patient, const QString &studyUid, const QString &seriesUid,
                                          const QString &sopClassUid, const QString &sopInstanceUid)
{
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
    if (askArchive && getArchiveDatas()->isArchivePatient(this))
        return getArchiveDatas()->findArchiveImage(this, studyUid, seriesUid, sopClassUid, sopInstanceUid);
    for (KMImage *image : images()) {
        const KMImageInfo info = image->imageInfo();
        if (info.sopInstanceUid != sopInstanceUid)
            continue;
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
