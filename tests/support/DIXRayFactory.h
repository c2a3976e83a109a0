#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// Files as a DIX-Ray / Examion export holds them, made in the test: raw
// images with info blocks, mind database exports, frame containers, and
// gzip and zip archives.
namespace DIXRayFactory {

using Keys = QList<QPair<QString, QString>>;

// A complete, valid info block's keys (a CR image of patient "4711").
Keys validInfo();
// keys with key set to value (appended when missing) or, with a null value, removed.
Keys withKey(Keys keys, const QString &key, const QString &value);
// "key=value" lines with CR LF, encoded in code page 850.
QByteArray infoText(const Keys &keys);

// The pixel value at (x, y) of the generated images.
quint16 pixelValue(int x, int y, int seed = 0);
// A raw image: 60 bytes of header, columns and rows, the pixels, the info
// text, 13 bytes of padding and the info length as 7 characters.
QByteArray rawImage(quint16 columns, quint16 rows, const QByteArray &info, int seed = 0);

struct MindLine {
    QString file;
    QString date; // "dd.MM.yy"
    QString time; // "hh:mm"
    QString cd;
    QString patient;
};
// A mind export with the field lines mindatei 12, minddatu 8, minduhrz 5,
// mindcdnr 4, mindkurz 10 (or the given ones) and one record per line.
QByteArray mindFile(const QList<MindLine> &lines);
QByteArray mindFile(const QList<QPair<QString, int>> &fields, const QList<QByteArray> &recordLines);

struct ContainerOptions {
    int announcedFrames = -1;  // frame count in the header; -1: the number of frames
    bool lastFileMark = true;  // the last trailer begins "#*lastfile*#"
    int lastFileMarkAfter = -1; // the trailer after this frame is "#*lastfile*#" although frames follow
    int picTypAfter = -1;      // the trailer after this frame carries "T-PICTYP" as its third line
    int brokenTrailerAfter = -1; // the trailer after this frame has no line feed
    int cutBytes = 0;          // bytes cut off the end of the container
    QByteArray tail;           // bytes after the end (after the cut)
};
// An "MGDCMS" container of the frames.
QByteArray container(const QList<QByteArray> &frames, const ContainerOptions &o = ContainerOptions());

// A gzip stream of content; storedName goes into the header when not null.
QByteArray gzip(const QByteArray &content, const QByteArray &storedName = QByteArray());
// A zip archive of stored (uncompressed) members.
QByteArray zip(const QList<QPair<QString, QByteArray>> &members);
// A zip archive of one deflated member whose headers state statedSize as
// its unpacked size (-1: the true one).
QByteArray zipDeflated(const QString &name, const QByteArray &content, qint64 statedSize = -1);

// A small DICOM file's bytes (written with DicomFactory).
QByteArray dicomBytes(const QString &patientId, int rows = 8, int columns = 6);

} // namespace DIXRayFactory
