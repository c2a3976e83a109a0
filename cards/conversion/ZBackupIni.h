#pragma once

#include "KMCondition.h"
#include "KMFileUtils.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

// The "backup.ini" a PerkinElmer detector writes beside the DICOM files of a
// backup. Read by hand rather than with QSettings: the detector writes values
// such as "12,5", which QSettings would split into a list at the comma (and
// it gives backslashes and quotes meanings of its own).
//
// The format as read: "[SECTION]" lines open a section, "key=value" lines
// give values; blank lines and lines starting with ';' or '#' are skipped.
// Section and key names compare without regard to case, as on the
// detector's own system; a key given twice keeps its last value. Values are
// trimmed, one pair of enclosing double quotes is removed, and the text is
// read by its byte-order mark (UTF-8, UTF-16, UTF-32), else as UTF-8, or as
// Latin-1 when it is no valid UTF-8 (decodeTextFile).
class ZBackupIni
{
public:
    // Larger files are no backup.ini; reading stops there.
    static constexpr qint64 maxFileSize = 1024 * 1024;

    // Nothing, and undecodable says where, when a line does not decode.
    static std::optional<ZBackupIni> parse(const QByteArray &bytes, KMUndecodableLine *undecodable);
    // Reads the file; a bad condition when it cannot be read, is too large or
    // does not decode.
    static KMCondition read(const QString &path, ZBackupIni &out);

    // The value, or a null string when the key is missing.
    QString value(const QString &section, const QString &key) const;
    bool contains(const QString &section, const QString &key) const;

    // The procedure code: "PCode" of "[DETECTOR]".
    QString procedureCode() const { return value(QStringLiteral("DETECTOR"), QStringLiteral("PCode")); }

private:
    QHash<QString, QString> m_values; // "section\nkey" in lower case -> value
};

// The value representations of the generator attributes.
enum class ZNumberVr { DS, IS };

// A number from the ini file in the form the VR allows: a decimal comma
// becomes a point; DS keeps its digits (at most 16 characters), IS is
// rounded to a whole number. A null string when the text is no such number.
QString numberForVr(const QString &text, ZNumberVr vr);

// One generator attribute of "[GENERATOR]" and what became of it.
struct ZGeneratorValue {
    QString key;       // "KV", "MAS", "DGYCM2", "MS", "MA"
    DcmTagKey tag;
    bool inFile = false; // the key is in the file
    QString iniText;     // as the file holds it
    QString value;       // to be put; null when the data set keeps its own value
};

// The five generator values in the order they are put. A key that is
// missing, empty or no number leaves its attribute as the file had it.
QList<ZGeneratorValue> generatorValues(const ZBackupIni &ini);
