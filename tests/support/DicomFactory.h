#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmDataset;

// Real DICOM test files, written with DCMTK. Every writer takes the options
// below (defaults give a small, valid image) and reports the UIDs it used.
namespace DicomFactory {

struct Options {
    // Patient
    QString patientId = QStringLiteral("QT-PATIENT");
    QString patientName = QStringLiteral("Muster^Max");
    QDate birthDate = QDate(1970, 1, 2);
    QString sex = QStringLiteral("M");
    // Study / series / image; empty UIDs are generated
    QString studyUid;
    QString seriesUid;
    QString sopInstanceUid;
    QString sopClassUid; // empty: DX for presentation (monochrome), secondary capture (colour)
    QString modality = QStringLiteral("DX");
    QDateTime studyDateTime = QDateTime(QDate(2020, 5, 17), QTime(10, 11, 12));
    QDateTime acquisitionDateTime; // invalid: left out
    QDateTime contentDateTime;     // invalid: left out
    QString studyDescription = QStringLiteral("Thorax");
    QString accessionNumber = QStringLiteral("ACC1");
    QString seriesNumber = QStringLiteral("1");
    QString instanceNumber = QStringLiteral("1");
    QString characterSet; // (0008,0005); empty: left out. Texts are written as
                          // UTF-8 for "ISO_IR 192", in ISO 2022 for sets with
                          // IR 87 or IR 149 (with IR 13 first: katakana too),
                          // else as Latin-1
    // Pixels
    int rows = 64;
    int columns = 48;
    int bitsStored = 12;   // monochrome only; 8 gives an 8-bit image, 32 a 32-bit one
    int rgbBits = 8;       // RGB only: 8 or 16 bits per sample
    bool withWindow = true; // Window Center/Width (monochrome only)
    bool withPixelData = true;
    bool omitSopInstanceUid = false;
    // Further attributes, written as given (replacing)
    QList<QPair<DcmTagKey, QString>> extra;
    // Attributes then written with exactly these bytes (NULs and other
    // control bytes included; an odd length gets the VR's padding).
    QList<QPair<DcmTagKey, QByteArray>> raw;
    // Text attributes then padded with NUL bytes (one, or two to keep the
    // length even), as some devices write them; before unknownVr.
    QList<DcmTagKey> nulPadded;
    // Attributes then stored with VR UN: their bytes as the dictionary's VR
    // has them, numbers little endian.
    QList<DcmTagKey> unknownVr;
};

struct Written {
    bool ok = false;
    QString error;
    QString path;
    QString studyUid;
    QString seriesUid;
    QString sopInstanceUid;
    QString sopClassUid;
};

// The monochrome pixel value at (x, y) for the given bits stored.
quint32 monochromeValue(int x, int y, int bitsStored);

// The data sets the writers below save (caller owns the result).
DcmDataset *monochromeDataset(const Options &o = Options(), Written *uids = nullptr);
DcmDataset *rgbDataset(const Options &o = Options(), Written *uids = nullptr);

// MONOCHROME2, 16 bits allocated (8 or 32 with bitsStored), explicit VR little endian.
Written writeMonochrome(const QString &path, const Options &o = Options());
// The monochrome image with every pixel 0, deflated (explicit VR little
// endian, zlib): a few kilobytes on disk however large the image, all of it
// in memory once read.
Written writeDeflated(const QString &path, const Options &o = Options());
// RGB, 8 (or rgbBits) bits per sample, secondary capture unless sopClassUid says otherwise.
Written writeRgb(const QString &path, const Options &o = Options());
// The monochrome image (or the RGB one with rgb) compressed into xfer
// (JPEG lossless by default; JPEG baseline needs bitsStored 8 or rgb). The
// UIDs reported are those the file holds (a lossy encoder makes a new SOP
// Instance UID).
Written writeCompressed(const QString &path, const Options &o = Options(),
                        E_TransferSyntax xfer = EXS_JPEGProcess14SV1, bool rgb = false);
// A Grayscale Softcopy Presentation State referring to no image in particular.
Written writePresentationState(const QString &path, const Options &o = Options());
// A copy of source cut after keepBytes bytes (default: two thirds of it).
bool writeTruncated(const QString &source, const QString &path, qint64 keepBytes = -1);
// A data set without pixels that ends in `levels` sequences nested one in
// the other, each in an item of undefined length: written byte by byte, as a
// writer that recursed per level would not survive the depth either.
enum class Nesting { ExplicitVr, ImplicitVr, Deflated };
Written writeNested(const QString &path, int levels, Nesting encoding = Nesting::ExplicitVr,
                    const Options &o = Options());
// A DICOMDIR in folder over the named files (their names relative to folder,
// in the DICOM form: upper case, up to eight characters per part).
bool writeDicomDir(const QString &folder, const QStringList &files, QString *error = nullptr);
// A file that is no DICOM file (text).
bool writeNonDicom(const QString &path, const QByteArray &content = QByteArray("This is no DICOM file.\n"));

// Reads a file back; the caller owns the data set (null when unreadable).
DcmDataset *read(const QString &path, E_TransferSyntax *fileXfer = nullptr);
// One attribute of a file as text (empty when missing), all values joined by
// backslashes, decoded as UTF-8 for "ISO_IR 192", else as Latin-1. Group
// 0002 tags are read from the file meta header.
QString value(const QString &path, const DcmTagKey &tag);
// One attribute of a file as its bytes stand (all values joined by
// backslashes, trailing padding removed); empty when missing.
QByteArray rawValue(const QString &path, const DcmTagKey &tag);
// The pixel data of a file, decompressed, as raw bytes (empty when none).
QByteArray pixelBytes(const QString &path);
// The error lines dciodvfy gives for a file, or the one line notValidated
// when dciodvfy did not run.
QStringList iodErrors(const QString &path);
inline const char notValidated[] = "dciodvfy did not run";
// The pixel data of a file as stored: the fragments of compressed pixel data
// one after the other, else the raw bytes (empty when none).
QByteArray storedPixelBytes(const QString &path);

} // namespace DicomFactory
