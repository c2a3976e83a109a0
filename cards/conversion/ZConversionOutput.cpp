#include "ZConversionOutput.h"

#include "KMDicomFile.h"
#include "KMDicomUtils.h"
#include "KMIodRules.h"
#include "KMLog.h"

#include <QDir>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace ZConversionOutput {

QString uidRoot(UidKind kind)
{
    switch (kind) {
    case StudyUid:
        return QStringLiteral(SITE_STUDY_UID_ROOT);
    case SeriesUid:
        return QStringLiteral(SITE_SERIES_UID_ROOT);
    case SopInstanceUid:
        break;
    }
    return QStringLiteral(SITE_INSTANCE_UID_ROOT);
}

QString newUid(UidKind kind)
{
    char uid[100];
    const QByteArray root = uidRoot(kind).toLatin1();
    return QString::fromLatin1(dcmGenerateUniqueIdentifier(uid, root.constData()));
}

void putCharacterSet(DcmItem *dataset, QTextCodec *codec)
{
    const QString value = charSetValueForCodec(codec, QStringLiteral("ISO_IR 100"));
    putText(dataset, DCM_SpecificCharacterSet, value, codec);
}

KMCondition putText(DcmItem *dataset, const DcmTagKey &tag, const QString &value, QTextCodec *codec)
{
    const QByteArray raw = codec ? codec->fromUnicode(value) : value.toLatin1();
    const OFCondition c = dataset->putAndInsertString(tag, raw.constData(), OFTrue);
    if (c.bad())
        return KMCondition(c, QStringLiteral("Der Wert von %1 konnte nicht gesetzt werden.").arg(tagToString(tag)));
    return KMCondition();
}

KMCondition putTextIfMissing(DcmItem *dataset, const DcmTagKey &tag, const QString &value, QTextCodec *codec)
{
    if (dataset->tagExists(tag))
        return KMCondition();
    return putText(dataset, tag, value, codec);
}

KMCondition prepareForIod(DcmItem *dataset, QTextCodec *codec)
{
    const KMIodReport report = ::prepareForIod(dataset, codec);
    for (const QString &line : report.logLines())
        log(0, line, LogColorFailure, 0);
    if (report.ok())
        return KMCondition();
    return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Wert zu lang für die DICOM-Datei"),
                       report.refusalText());
}

KMCondition saveFile(DcmDataset *dataset, const QString &target, E_TransferSyntax xfer)
{
    dataset->chooseRepresentation(xfer, nullptr);
    if (!dataset->canWriteXfer(xfer))
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Die Datei %1 kann nicht in der Transfersyntax %2 gespeichert werden.")
                               .arg(QDir::toNativeSeparators(target),
                                    QString::fromLatin1(DcmXfer(xfer).getXferName())));

    KMDicomFileWriter writer(target, KMDicomFileWriter::KeepExisting);
    KMCondition written;
    {
        // The file format borrows the caller's data set for the write.
        DcmFileFormat ff(dataset, OFFalse);
        written = writer.write(ff, xfer, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, EWM_createNewMeta);
        ff.getAndRemoveDataset();
        dataset->setParent(nullptr);
    }
    return written.bad() ? written : writer.commit(true);
}

} // namespace ZConversionOutput
