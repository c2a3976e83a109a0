#pragma once

#include "KMCondition.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmDataset;
class DcmItem;
class QIODevice;
class QTextCodec;

// How the conversion cards write their DICOM files: the character set of a
// new data set, UIDs under DCMTK's site roots, and saving a file complete or
// not at all, never over an existing one.
namespace ZConversionOutput {

enum UidKind { StudyUid, SeriesUid, SopInstanceUid };
// The root a new UID of that kind starts with.
QString uidRoot(UidKind kind);
// A new UID under the root of its kind.
QString newUid(UidKind kind);

// Specific Character Set (0008,0005) for the codec ("ISO_IR 100" when no
// defined term fits it), replacing a value the data set has.
void putCharacterSet(DcmItem *dataset, QTextCodec *codec);
// A text attribute encoded with the codec, replacing a value the data set has.
KMCondition putText(DcmItem *dataset, const DcmTagKey &tag, const QString &value, QTextCodec *codec);
// The same, only when the data set does not hold the attribute yet.
KMCondition putTextIfMissing(DcmItem *dataset, const DcmTagKey &tag, const QString &value, QTextCodec *codec);

// Makes the data set valid for the IOD of its SOP Class before it is
// written (see KMIodRules): missing Type 1 and Type 2 attributes added, texts
// cut at their VR's maximum. A bad condition, naming each value, when an
// identifier, code or number is too long: the file must not be written.
// Each cut or refused value gets a failure line in the log.
KMCondition prepareForIod(DcmItem *dataset, QTextCodec *codec);

// Writes the data set as a DICOM file with a new meta header: into a
// temporary file beside target, renamed to target only when it is complete
// and on disk, and only when no file of that name exists. The data set stays
// the caller's.
KMCondition saveFile(DcmDataset *dataset, const QString &target, E_TransferSyntax xfer = EXS_LittleEndianExplicit);

// Whether the regular DICOM file at path (no link: the cards write none)
// holds the data set's image as this conversion writes it: the same
// attributes with the same values and every pixel, apart from what each
// write makes anew (the UIDs of study, series, instance and frame of
// reference, the meta header, the time of the write). The attributes are
// compared before a pixel is read.
bool holdsImage(const QString &path, DcmItem *dataset);
// Whether the regular file at path (no link) holds exactly the size bytes of
// in from offset on; sizes are compared before any byte is read.
bool holdsBytes(const QString &path, QIODevice &in, qint64 offset, qint64 size);

} // namespace ZConversionOutput
