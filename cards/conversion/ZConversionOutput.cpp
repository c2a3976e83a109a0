#include "ZConversionOutput.h"

#include "KMDicomUtils.h"
#include "KMFileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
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

KMCondition saveFile(DcmDataset *dataset, const QString &target, E_TransferSyntax xfer)
{
    auto fail = [&](const QString &text, const QString &details = QString()) {
        return KMCondition(KMCondition::StatusOwnError, text, details);
    };
    const QString shown = QDir::toNativeSeparators(target);
    const QFileInfo fi(target);
    if (fi.exists() || fi.isSymLink())
        return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.").arg(shown));
    const QString folder = fi.absolutePath();
    if (!QFileInfo(folder).isDir())
        return fail(QStringLiteral("Das Verzeichnis %1 existiert nicht.").arg(QDir::toNativeSeparators(folder)));

    dataset->chooseRepresentation(xfer, nullptr);
    if (!dataset->canWriteXfer(xfer))
        return fail(QStringLiteral("Die Datei %1 kann nicht in der Transfersyntax %2 gespeichert werden.")
                        .arg(shown, QString::fromLatin1(DcmXfer(xfer).getXferName())));

    QTemporaryFile tmp(folder + QStringLiteral("/.") + fi.fileName() + QStringLiteral(".XXXXXX.part"));
    if (!tmp.open())
        return fail(QStringLiteral("Im Verzeichnis %1 kann keine Datei angelegt werden.")
                        .arg(QDir::toNativeSeparators(folder)),
                    tmp.errorString());
    tmp.close();

    // The file format borrows the caller's data set for the write.
    DcmFileFormat ff(dataset, OFFalse);
    const OFCondition c = ff.saveFile(QFile::encodeName(tmp.fileName()).constData(), xfer, EET_UndefinedLength,
                                      EGL_recalcGL, EPD_noChange, 0, 0, EWM_createNewMeta);
    ff.getAndRemoveDataset();
    dataset->setParent(nullptr);
    if (c.bad())
        return KMCondition(c, QStringLiteral("Die Datei %1 konnte nicht gespeichert werden.").arg(shown));
    if (!syncNewFile(tmp.fileName()))
        return fail(QStringLiteral("Die Datei %1 konnte nicht vollständig geschrieben werden.").arg(shown));
    QString error;
    bool exists = false;
    if (!renameNoReplace(tmp.fileName(), target, &error, &exists)) {
        if (exists)
            return fail(QStringLiteral("Die Datei %1 existiert bereits und wird nicht überschrieben.").arg(shown));
        return fail(QStringLiteral("Die Datei %1 konnte nicht angelegt werden.").arg(shown), error);
    }
    return KMCondition();
}

} // namespace ZConversionOutput
