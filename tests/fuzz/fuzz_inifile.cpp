// "dicom.ini" files of a Conquest server, as the target panel and the import card read them.
#include "KMIniFile.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    const KMIniFile ini = KMIniFile::parse(text);
    const QString section = QStringLiteral("sscscp");
    for (const char *key : {"MyACRNema", "TCPPort", "ExportConverters"}) {
        const QString k = QString::fromLatin1(key);
        const QString value = ini.value(section, k);
        // A value is one line, trimmed; any case of the names finds the same one.
        if (value.contains(QLatin1Char('\n')) || value != value.trimmed())
            __builtin_trap();
        if (ini.value(section.toUpper(), k.toLower()) != value || (!ini.contains(section, k) && !value.isEmpty()))
            __builtin_trap();
        (void)ini.intValue(section, k);
    }
    return 0;
}
