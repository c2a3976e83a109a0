// backup.ini files of PerkinElmer detector backups, and the generator values read from them.
#include "ZBackupIni.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KMUndecodableLine bad;
    const std::optional<ZBackupIni> parsed =
        ZBackupIni::parse(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)), &bad);
    if (!parsed) {
        if (bad.line < 1 || bad.start.contains(QChar::ReplacementCharacter))
            __builtin_trap();
        return 0;
    }
    const ZBackupIni &ini = *parsed;
    if (ini.procedureCode().contains(QChar::ReplacementCharacter))
        __builtin_trap();
    for (const ZGeneratorValue &g : generatorValues(ini)) {
        if (g.value.isNull())
            continue;
        // What is put must be a number its attribute can hold.
        const bool integer = g.key != QLatin1String("KV") && g.key != QLatin1String("DGYCM2");
        if (g.value.size() > (integer ? 12 : 16))
            __builtin_trap();
        bool ok = false;
        if (integer)
            g.value.toInt(&ok);
        else
            g.value.toDouble(&ok);
        if (!ok)
            __builtin_trap();
    }
    return 0;
}
