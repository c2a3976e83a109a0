#include "KMImage.h"
#include "KMConfig.h"
#include "KMDicomFile.h"
#include "KMDicomImage.h"
#include "KMDicomNesting.h"
#include "KMDicomUtils.h"
#include "KMImageManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <memory>
#include <utility>

// --- patient -----------------------------------------------------------------

KMPatient::KMPatient(const KMPatientInfo &info, int type, DcmItem *item, const QString &sourceName)
    : m_info(info), m_changed(item && !(info == KMPatientInfo::fromDataset(item, codecFromDataset(item)))),
      m_sourceType(type), m_sourceName(sourceName)
{
}

KMPatient::~KMPatient()
{
    for (KMStudy *s : qAsConst(m_studies))
        s->m_patient = nullptr;
}

void KMPatient::setPatientInfo(const KMPatientInfo &info, bool applyNow)
{
    m_changed = m_changed || !(info == m_info);
    m_info = info;
    if (applyNow)
        for (KMImage *img : images())
            img->applyRecords(nullptr);
}

QList<KMImage *> KMPatient::images() const
{
    QList<KMImage *> out;
    for (const KMStudy *s : m_studies)
        out += s->images();
    return out;
}

// --- study -------------------------------------------------------------------

KMStudy::KMStudy(KMPatient *patient, const KMStudyInfo &info, int type, DcmItem *item)
    : m_patient(patient), m_info(info),
      m_changed(item && !(info == KMStudyInfo::fromDataset(item, codecFromDataset(item)))), m_sourceType(type)
{
    if (m_patient)
        m_patient->m_studies.append(this);
}

KMStudy::~KMStudy()
{
    for (KMSeries *s : qAsConst(m_series))
        s->m_study = nullptr;
    if (m_patient)
        m_patient->m_studies.removeAll(this);
}

void KMStudy::setStudyInfo(const KMStudyInfo &info, bool applyNow)
{
    m_changed = m_changed || !(info == m_info);
    m_info = info;
    if (applyNow)
        for (KMImage *img : images())
            img->applyRecords(nullptr);
}

QList<KMImage *> KMStudy::images() const
{
    QList<KMImage *> out;
    for (const KMSeries *s : m_series)
        out += s->images();
    return out;
}

// --- series ------------------------------------------------------------------

KMSeries::KMSeries(KMStudy *study, const KMSeriesInfo &info, int type, DcmItem *item, bool attach)
    : m_study(study), m_info(info),
      m_changed(item && !(info == KMSeriesInfo::fromDataset(item, codecFromDataset(item)))), m_sourceType(type)
{
    if (m_study && attach)
        m_study->m_series.append(this);
}

KMSeries::~KMSeries()
{
    for (KMImage *i : qAsConst(m_images))
        i->m_series = nullptr;
    if (m_study)
        m_study->m_series.removeAll(this);
}

void KMSeries::setSeriesInfo(const KMSeriesInfo &info, bool applyNow)
{
    m_changed = m_changed || !(info == m_info);
    m_info = info;
    if (applyNow)
        for (KMImage *img : qAsConst(m_images))
            img->applyRecords(nullptr);
}

// --- image ident -------------------------------------------------------------

namespace {
// A UID read from a file as a safe file-name part: only [0-9A-Za-z.-], no
// leading dot (no "." or ".." or hidden files), bounded length.
QString safeNamePart(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        const ushort u = c.unicode();
        const bool ok = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '.'
            || u == '-';
        out += ok ? c : QLatin1Char('_');
    }
    if (out.startsWith(QLatin1Char('.')))
        out[0] = QLatin1Char('_');
    return out.left(96);
}
} // namespace

QString KMImageIdent::thumbCacheBaseName() const
{
    QString sop = safeNamePart(sopInstanceUid.trimmed());
    if (sop.isEmpty()) {
        // Without a UID the file name stands for the image.
        const QByteArray h = QCryptographicHash::hash(fileName.toUtf8(), QCryptographicHash::Md5).toHex();
        sop = QStringLiteral("nouid-") + QString::fromLatin1(h);
    }
    QString study = safeNamePart(studyInstanceUid.trimmed());
    if (study.isEmpty())
        study = QStringLiteral("nostudy");
    return study + QLatin1Char('_') + sop + QStringLiteral(".jpg");
}

QString KMImageIdent::createThumbCacheFileName() const
{
    QString dir;
    if (auto *cache = getConfigGroup<KMCfgGroupCacheIPS>())
        dir = cache->thumbnails.path;
    const QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(dir.isEmpty() ? QStringLiteral(".") : dir));
    return folder + QLatin1Char('/') + thumbCacheBaseName();
}

// --- image -------------------------------------------------------------------

KMImage::KMImage(KMSeries *series, const KMImageInfo &info, int type, KMDicomImage *dicomImage, DcmDataset *dataset)
    : m_series(series), m_info(info), m_sourceType(type), m_dataset(dataset),
      m_dicomImage(dicomImage)
{
    if (m_dicomImage) {
        if (!m_dataset)
            m_dataset = m_dicomImage->dataset();
        // The image takes the data set over; the image object only uses it.
        if (m_dicomImage->dataset() == m_dataset)
            m_dicomImage->setOwnsDataset(false);
    }
    if (m_series)
        m_series->m_images.append(this);
}

KMImage::~KMImage()
{
    for (KMAccessProtector *p : qAsConst(m_protectors))
        p->m_images.removeAll(this);
    if (m_series)
        m_series->m_images.removeAll(this);
    delete m_dicomImage;
    delete m_dataset;
}

void KMImage::setImageInfo(const KMImageInfo &info)
{
    m_changed = m_changed || !(info == m_info);
    m_info = info;
    applyRecords(nullptr);
}

KMImageIdent KMImage::imageIdent() const
{
    KMImageIdent id;
    if (const KMPatient *p = patient())
        id.patientId = p->patientInfo().patientId();
    if (const KMStudy *s = study())
        id.studyInstanceUid = s->studyInfo().studyInstanceUid;
    if (m_series)
        id.seriesInstanceUid = m_series->seriesInfo().seriesInstanceUid;
    id.sopInstanceUid = m_info.sopInstanceUid;
    id.fileName = m_file;
    return id;
}

namespace {
QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

using Texts = QList<QPair<DcmTagKey, QString>>;
Texts patientTexts(const KMPatientInfo &p)
{
    return {{DCM_PatientID, p.patientId()},
            {DCM_IssuerOfPatientID, p.issuerOfPatientId()},
            {DCM_PatientName, p.name.tagString()},
            {DCM_PatientSex, p.sex},
            {DCM_RETIRED_OtherPatientIDs, p.otherPatientIds},
            {DCM_PatientComments, p.comments},
            {DCM_PatientAddress, p.address},
            {DCM_PatientTelephoneNumbers, p.phone}};
}
Texts studyTexts(const KMStudyInfo &s)
{
    return {{DCM_StudyID, s.studyId},
            {DCM_AccessionNumber, s.accessionNumber},
            {DCM_StudyDescription, s.description},
            {DCM_ReferringPhysicianName, s.referringPhysician}};
}
Texts seriesTexts(const KMSeriesInfo &s)
{
    return {{DCM_SeriesNumber, s.seriesNumber}, {DCM_SeriesDescription, s.description}, {DCM_BodyPartExamined, s.bodyPart}};
}
Texts imageTexts(const KMImageInfo &i)
{
    return {{DCM_InstanceNumber, i.instanceNumber}, {DCM_ImageComments, i.imageComments}};
}
} // namespace

namespace {
// DCMTK reads nested sequences recursively, about 1.5 KB of stack a level.
// A file is read on the caller's stack as long as it has handed out no more
// item tags than this many levels fit; one with more is read again on a
// thread with room for all of its items, up to the last bound.
constexpr qint64 itemsOnCallerStack = 1000;
constexpr std::size_t stackPerItem = 4096;
constexpr qint64 maxItems = 256 * 1024;

// itemBudget -1: no bound. *crowded: the reading ended at the budget.
KMCondition readWithDcmtk(const QString &path, qint64 fileSize, DcmDataset **dataset, bool allowWithoutMetaHeader,
                          bool loadAllData, qint64 itemBudget, bool *crowded, QString *mediaStorageSopClass)
{
    auto fail = [&](const QString &text, const QString &details = QString()) {
        return KMCondition(KMCondition::StatusError, text.arg(native(path)), details);
    };
    DcmFileFormat ff;
    // Everything in one pass when asked: deferred values would open the file
    // again. DCMTK allocates what a value's length claims before it reads:
    // a value longer than the whole file is deferred instead, so that the
    // lie ends the reading at the end of the file, not in gigabytes.
    const Uint32 wholeFile = Uint32(qMin<qint64>(fileSize, 0xfffffffeLL));
    KMItemBoundedFileStream stream(path, itemBudget);
    OFCondition cond = stream.status();
    if (cond.good()) {
        ff.transferInit();
        cond = ff.read(stream, EXS_Unknown, EGL_noChange, loadAllData ? wholeFile : Uint32(DCM_MaxReadLength));
        ff.transferEnd();
    }
    if (stream.budgetExceeded()) {
        *crowded = true;
        return KMCondition(KMCondition::StatusError, QString());
    }
    if (cond.good() && loadAllData)
        cond = ff.loadAllDataIntoMemory();
    // A file header was read when its transfer syntax is there; saves
    // opening the file once more just to look for the preamble.
    const bool preamble = ff.getMetaInfo() && ff.getMetaInfo()->tagExists(DCM_TransferSyntaxUID);
    if (cond.bad()) {
        if (preamble)
            return fail(QStringLiteral("Die DICOM-Datei %1 ist unvollständig oder beschädigt und kann nicht gelesen "
                                       "werden."),
                        QString::fromLocal8Bit(cond.text()));
        return fail(QStringLiteral("Die Datei %1 ist keine DICOM-Datei oder ist beschädigt."),
                    QString::fromLocal8Bit(cond.text()));
    }
    // Whatever works on the data set later (copies, writing, searches)
    // recurses per level as well, on whichever stack it runs.
    if (qMax(sequenceDepth(ff.getMetaInfo()), sequenceDepth(ff.getDataset())) > KMMaxSequenceDepth)
        return fail(QStringLiteral("Die Datei %1 enthält mehr als %2 ineinander verschachtelte Sequenzen und wird "
                                   "nicht gelesen (beschädigt oder manipuliert).")
                        .arg(QStringLiteral("%1"), QString::number(KMMaxSequenceDepth)));
    if (!preamble && !allowWithoutMetaHeader)
        return fail(QStringLiteral("Die Datei %1 ist keine DICOM-Datei (der DICOM-Dateikopf fehlt)."));
    DcmDataset *ds = ff.getDataset();
    // Without a file header almost anything parses as a data set; a DICOM
    // object names itself or carries pixels.
    if (!preamble && !ds->tagExists(DCM_SOPClassUID) && !ds->tagExists(DCM_SOPInstanceUID)
        && !ds->tagExists(DCM_StudyInstanceUID) && !ds->tagExists(DCM_PixelData))
        return fail(QStringLiteral("Die Datei %1 ist keine DICOM-Datei."));
    // As readers read it: with DCMTK's correction off a blank in front of
    // the class stays in the value.
    if (mediaStorageSopClass && preamble)
        *mediaStorageSopClass = uidFromTag(ff.getMetaInfo(), DCM_MediaStorageSOPClassUID);
    *dataset = ff.getAndRemoveDataset();
    return KMCondition();
}
} // namespace

KMCondition KMImage::loadFile(const QString &path, DcmDataset **dataset, bool allowWithoutMetaHeader, bool loadAllData,
                              QString *mediaStorageSopClass)
{
    *dataset = nullptr;
    if (mediaStorageSopClass)
        mediaStorageSopClass->clear();
    const QFileInfo fi(path);
    auto fail = [&](const QString &text, const QString &details = QString()) {
        return KMCondition(KMCondition::StatusError, text.arg(native(path)), details);
    };
    if (!fi.exists())
        return fail(QStringLiteral("Die Datei %1 existiert nicht."));
    if (fi.isDir())
        return fail(QStringLiteral("%1 ist ein Verzeichnis und keine DICOM-Datei."));
    if (!fi.isReadable())
        return fail(QStringLiteral("Die Datei %1 kann nicht gelesen werden (keine Berechtigung)."));
    if (fi.size() == 0)
        return fail(QStringLiteral("Die Datei %1 ist leer und keine DICOM-Datei."));

    // A crafted file of 20,000 nested sequences ran the program out of
    // stack. Every level begins with an item, so the items a file holds
    // bound how deep reading it can nest.
    bool crowded = false;
    KMCondition result =
        readWithDcmtk(path, fi.size(), dataset, allowWithoutMetaHeader, loadAllData, itemsOnCallerStack, &crowded,
                      mediaStorageSopClass);
    if (!crowded)
        return result;
    const qint64 items = countItemTags(path);
    if (items > maxItems)
        return fail(QStringLiteral("Die Datei %1 enthält mehr als %2 Sequenz-Einträge und wird nicht gelesen "
                                   "(beschädigt oder manipuliert).")
                        .arg(QStringLiteral("%1"), QString::number(maxItems)));
    auto read = [&] {
        result = readWithDcmtk(path, fi.size(), dataset, allowWithoutMetaHeader, loadAllData, -1, &crowded,
                               mediaStorageSopClass);
    };
    if (!runWithStack(std::size_t(qMax<qint64>(items, 0)) * stackPerItem + (std::size_t(8) << 20), read))
        return fail(QStringLiteral("Die Datei %1 kann nicht gelesen werden: für ihre %2 Sequenz-Einträge fehlt der "
                                   "Arbeitsspeicher.")
                        .arg(QStringLiteral("%1"), QString::number(items)));
    return result;
}

void KMImage::setSource(const QString &file, DcmDataset *dataset)
{
    m_file = file;
    if (dataset != m_dataset) {
        delete m_dicomImage;
        m_dicomImage = nullptr;
        delete m_dataset;
        m_dataset = dataset;
    }
    m_thumbnail = QImage();
}

DcmDataset *KMImage::takeDataset()
{
    if (isProtected())
        return nullptr;
    delete m_dicomImage;
    m_dicomImage = nullptr;
    m_datasetChanged = false;
    return std::exchange(m_dataset, nullptr);
}

KMCondition KMImage::loadDataset(DcmDataset **dataset, bool loadAll)
{
    return loadFile(m_file, dataset, true, loadAll);
}

KMCondition KMImage::ensureDataset(bool loadAll)
{
    if (!m_dataset) {
        if (!canLoadDataset())
            return KMCondition(KMCondition::StatusError, QStringLiteral("Das Bild enthält keine Daten."));
        DcmDataset *ds = nullptr;
        m_loadCondition = loadDataset(&ds, loadAll);
        if (m_loadCondition.bad())
            return m_loadCondition;
        m_dataset = ds;
    } else if (loadAll) {
        const OFCondition c = m_dataset->loadAllDataIntoMemory();
        if (c.bad())
            return KMCondition(KMCondition::StatusError,
                               QStringLiteral("Die Datei %1 kann nicht vollständig gelesen werden.").arg(native(m_file)),
                               QString::fromLocal8Bit(c.text()));
    }
    return KMCondition();
}

void KMImage::applyRecords(DcmDataset *dataset) const
{
    DcmDataset *ds = dataset ? dataset : m_dataset;
    if (!ds)
        return; // applied when the data set is next prepared or leaves the library
    const KMPatient *p = patient();
    const KMStudy *st = study();
    const bool pc = p && p->isChanged(), stc = st && st->isChanged(), sec = m_series && m_series->isChanged(),
               ic = isChanged();
    if (!pc && !stc && !sec && !ic)
        return;

    Texts values;
    if (pc)
        values += patientTexts(p->patientInfo());
    if (stc)
        values += studyTexts(st->studyInfo());
    if (sec)
        values += seriesTexts(m_series->seriesInfo());
    if (ic)
        values += imageTexts(m_info);
    // Only the texts that change must fit the set: the others stay byte for
    // byte, also in sets with code extensions that no text is written into.
    QTextCodec *read = codecFromDataset(ds);
    QStringList texts;
    for (const auto &v : qAsConst(values))
        if (stringFromTag(ds, read, v.first) != v.second)
            texts << v.second;

    // A set that cannot be converted keeps its codec: what it cannot hold
    // is written as the codec's replacement characters.
    QTextCodec *codec = codecForWriting(ds, texts);
    if (!codec)
        codec = codecFromDataset(ds);

    if (pc)
        p->patientInfo().insertInDataset(ds, codec);
    if (stc)
        st->studyInfo().insertInDataset(ds, codec);
    if (sec)
        m_series->seriesInfo().insertInDataset(ds, codec);
    if (ic)
        m_info.insertInDataset(ds, codec);
}

KMCondition KMImage::outgoingDataset(DcmDataset **dataset)
{
    *dataset = nullptr;
    const KMCondition cond = ensureDataset(true);
    if (cond.bad())
        return cond;
    applyRecords(m_dataset);
    *dataset = m_dataset;
    return KMCondition();
}

namespace {
// DCMTK decodes compressed pixels inside the data set it draws from, and its
// decoders change that data set on the way: the compressed form can no longer
// be written, and a lossy image is re-encoded when sent, under a new SOP
// Instance UID. An image object that only reads compressed pixels is
// therefore built on a copy, so that what is sent or saved stays the file as
// read; uncompressed pixels are read in place.
KMDicomImage *newImageObject(DcmDataset *dataset, bool forChange, unsigned long frameCount = 0)
{
    const bool copy = !forChange && DcmXfer(dataset->getOriginalXfer()).isEncapsulated();
    return new KMDicomImage(copy ? new DcmDataset(*dataset) : dataset, copy, false, nullptr, EXS_Unknown, 0, 0,
                            frameCount);
}
} // namespace

KMDicomImage *KMImage::prepareImageManipulation(KMAccessProtector &protector, bool reload, bool forChange, bool create)
{
    protector.addObjectReference(this);
    if (!hasDicomImage() || ensureDataset(true).bad())
        return nullptr;
    // Pixels about to change must be those of the image's own data set.
    const bool readsCopy = m_dicomImage && m_dicomImage->ownsDataset();
    if ((reload || (forChange && readsCopy)) && m_dicomImage && m_protectors.size() <= 1) {
        delete m_dicomImage;
        m_dicomImage = nullptr;
    }
    if (!m_dicomImage && create)
        m_dicomImage = newImageObject(m_dataset, forChange);
    if (forChange) {
        m_datasetChanged = true;
        m_thumbnail = QImage();
    }
    return m_dicomImage;
}

DcmDataset *KMImage::prepareDatasetManipulation(KMAccessProtector &protector, bool forChange, bool loadPixelData,
                                                bool reload, bool withRecords)
{
    protector.addObjectReference(this);
    // Never pull the data set from under another holder.
    if (reload && canLoadDataset() && m_protectors.size() <= 1) {
        delete m_dicomImage;
        m_dicomImage = nullptr;
        delete m_dataset;
        m_dataset = nullptr;
        m_datasetChanged = false;
        m_thumbnail = QImage();
    }
    if (ensureDataset(loadPixelData).bad())
        return nullptr;
    if (withRecords)
        applyRecords(m_dataset);
    if (forChange) {
        m_datasetChanged = true;
        m_thumbnail = QImage();
    }
    return m_dataset;
}

bool KMImage::hasDicomImage()
{
    if (ensureDataset(false).bad())
        return false;
    Uint16 rows = 0, columns = 0;
    m_dataset->findAndGetUint16(DCM_Rows, rows);
    m_dataset->findAndGetUint16(DCM_Columns, columns);
    return rows > 0 && columns > 0
        && (m_dataset->tagExists(DCM_PixelData) || m_dataset->tagExists(DCM_FloatPixelData)
            || m_dataset->tagExists(DCM_DoubleFloatPixelData));
}

void KMImage::freeMemory(bool dataset, bool imageObject, bool discardChanges)
{
    if (isProtected())
        return;
    const bool dropDataset = dataset && m_dataset && canLoadDataset() && (!m_datasetChanged || discardChanges);
    if (imageObject || dropDataset) {
        delete m_dicomImage;
        m_dicomImage = nullptr;
    }
    if (dropDataset) {
        delete m_dataset;
        m_dataset = nullptr;
        m_datasetChanged = false;
    }
}

QImage KMImage::thumbnail(bool create)
{
    if (!m_thumbnail.isNull())
        return m_thumbnail;
    if (!create || !hasDicomImage() || ensureDataset(true).bad())
        return KMImageManager::errorThumbImage();
    QImage t;
    if (m_dicomImage) {
        t = m_dicomImage->render(KMImageManager::thumbnailSize);
    } else {
        // A passing image object, so that a thumbnail does not keep the
        // decoded pixels in memory. The first frame is all a thumbnail shows.
        const std::unique_ptr<KMDicomImage> tmp(newImageObject(m_dataset, false, 1));
        t = tmp->render(KMImageManager::thumbnailSize);
    }
    if (t.isNull())
        return KMImageManager::errorThumbImage();
    m_thumbnail = t;
    return t;
}

// --- saving ------------------------------------------------------------------

namespace {
bool isLossless(E_TransferSyntax x)
{
    return x == EXS_JPEGProcess14SV1 || x == EXS_JPEGProcess14 || x == EXS_JPEGLSLossless || x == EXS_RLELossless
        || x == EXS_DeflatedLittleEndianExplicit;
}
} // namespace

KMCondition KMImage::saveImage(const QString &path, int quality, int, E_TransferSyntax xfer)
{
    auto fail = [&](const QString &text, const QString &details = QString()) {
        return KMCondition(KMCondition::StatusError, text, details);
    };
    if (path.trimmed().isEmpty())
        return fail(QStringLiteral("Es wurde kein Dateiname zum Speichern angegeben."));
    const QFileInfo fi(path);
    if (fi.exists() || fi.isSymLink())
        return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.").arg(native(path)));
    const QString folder = fi.absolutePath();
    if (!QFileInfo(folder).isDir())
        return fail(QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(native(folder)));

    DcmDataset *source = nullptr;
    KMCondition cond = outgoingDataset(&source);
    if (cond.bad())
        return cond;

    // Conversions work on a copy: the loaded image stays as it is.
    DcmFileFormat ff(source, OFTrue);
    DcmDataset *ds = ff.getDataset();
    E_TransferSyntax target = xfer == EXS_Unknown ? source->getOriginalXfer() : xfer;
    if (target == EXS_Unknown)
        target = EXS_LittleEndianExplicit;

    DJ_RPLossless jpegLossless;
    DJ_RPLossy jpegLossy(quality > 0 && quality <= 100 ? quality : 90);
    DJLSRepresentationParameter jpegLsLossless(2, OFTrue);
    const DcmRepresentationParameter *params = nullptr;
    // Pixels already in the target syntax are written as read (no parameters:
    // those given would not match the read form's and make DCMTK encode anew).
    if (target != source->getOriginalXfer()) {
        if (target == EXS_JPEGProcess14SV1 || target == EXS_JPEGProcess14)
            params = &jpegLossless;
        else if (target == EXS_JPEGProcess1 || target == EXS_JPEGProcess2_4)
            params = &jpegLossy;
        else if (target == EXS_JPEGLSLossless)
            params = &jpegLsLossless;
    }

    ds->chooseRepresentation(target, params);
    if (!ds->canWriteXfer(target)) {
        const QString name = QString::fromLatin1(DcmXfer(target).getXferName());
        if (!isLossless(target))
            return fail(QStringLiteral("Das Bild kann nicht in der Transfersyntax %1 gespeichert werden.").arg(name));
        // Pixel data the lossless codec cannot take (e.g. 32 bits) are stored uncompressed.
        target = EXS_LittleEndianExplicit;
        ds->chooseRepresentation(target, nullptr);
        if (!ds->canWriteXfer(target))
            return fail(QStringLiteral("Das Bild kann weder in der Transfersyntax %1 noch unkomprimiert gespeichert "
                                       "werden.")
                            .arg(name));
    }
    if (m_uidLocked && !m_info.sopInstanceUid.isEmpty()) {
        // A lossy codec gives the copy a new SOP Instance UID; a locked image keeps its own.
        ds->putAndInsertString(DCM_SOPInstanceUID, m_info.sopInstanceUid.toLatin1().constData());
    }

    KMDicomFileWriter writer(path, KMDicomFileWriter::KeepExisting);
    cond = writer.write(ff, target, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, EWM_createNewMeta);
    if (cond.bad())
        return cond;
    return writer.commit(true);
}

// --- protector ---------------------------------------------------------------

KMAccessProtector::~KMAccessProtector()
{
    removeObjectReference(nullptr);
}

void KMAccessProtector::addObjectReference(KMImage *image)
{
    if (!image || m_images.contains(image))
        return;
    m_images.append(image);
    image->m_protectors.append(this);
}

void KMAccessProtector::removeObjectReference(KMImage *image)
{
    const QList<KMImage *> drop = image ? QList<KMImage *>{image} : m_images;
    for (KMImage *i : drop) {
        if (!m_images.removeAll(i))
            continue;
        i->m_protectors.removeAll(this);
    }
}
