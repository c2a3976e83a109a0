#pragma once

#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QString>

class QIODevice;

// What the DIX-Ray / Examion "mind" database says about one image file. A
// default record (invalid date-time, empty texts) stands for a file the
// export does not list.
struct MindRecord {
    QDateTime dateTime; // when the image was taken; invalid when the export's date or time do not parse
    QString cdNumber;   // the CD that holds the image
    QString patientId;
};

// File name with extension, as the export writes it (case matters) -> record.
using MindMap = QMap<QString, MindRecord>;

// The mind export is a fixed-width text file: a line that is skipped, a line
// whose second word is the number N of field lines, N lines "name width",
// then one record per line. Every record line starts with one byte that
// belongs to no field. Bytes are characters (Latin-1), so positions count bytes.
namespace ZMindDatabase {

// Empties map and fills it from the export. A later record of a file name
// replaces an earlier one; a line without a file name is passed over.
// Two-digit years are taken as the latest such year not after currentYear.
void read(QIODevice &in, MindMap &map, int currentYear = QDate::currentDate().year());
MindMap parse(const QByteArray &content, int currentYear = QDate::currentDate().year());

// "dd.MM.yy" and "hh:mm" as the export writes them (taken as they stand,
// blanks included); invalid when they do not parse.
QDateTime parseDateTime(const QString &date, const QString &time, int currentYear);

} // namespace ZMindDatabase
