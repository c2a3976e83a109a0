// Reads the ini files of Windows programs (a Conquest server's "dicom.ini") as those programs do.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// Sections and keys are found without regard to case; a value is taken as
// written, blanks around it trimmed: a backslash is a plain character (a
// Windows path ends in one) and never joins two lines. Lines that begin with
// ';' or '#' are comments. The first of two equal keys in a section counts.
class KMIniFile
{
public:
    KMIniFile() = default;
    // An absent or unreadable file reads as an empty one.
    static KMIniFile read(const QString &path);
    static KMIniFile parse(const QByteArray &text);

    bool contains(const QString &section, const QString &key) const;
    // Empty when the section or the key is missing.
    QString value(const QString &section, const QString &key) const;
    // The whole number the value begins with, as the program that writes the
    // file reads it ("2 ; routing on" is 2); 0 when it begins with none.
    int intValue(const QString &section, const QString &key) const;

private:
    static QString id(const QString &section, const QString &key);
    QHash<QString, QString> m_values;
};
