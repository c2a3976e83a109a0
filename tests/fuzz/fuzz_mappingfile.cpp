// Patient-ID mapping files as technicians receive them from other systems.
#include "ZPatientIdRules.h"
#include "ZRuleLog.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/map.txt");
    // A new file each time: ext4 flushes a file cut to nothing and written
    // again on close, which cost most of each run.
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return 0;
    f.write(reinterpret_cast<const char *>(data), qint64(size));
    f.close();
    QHash<QString, QString> map;
    ZRuleLog log;
    bool undecodable = false;
    // The file exists: reading it fails only when a line does not decode.
    if (ZPatientIdRules::readMappingFile(path, map, log, &undecodable).bad() && (!undecodable || !map.isEmpty()))
        __builtin_trap();
    const auto readable = [](const QString &id) {
        for (const QChar c : id) {
            if (c == QChar::ReplacementCharacter || c.category() == QChar::Other_Control)
                return false;
        }
        return !id.endsWith(QLatin1Char(' '));
    };
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key().contains(QLatin1Char(';')) || it.value().contains(QLatin1Char(';')) || !readable(it.key())
            || !readable(it.value()))
            __builtin_trap();
    }
    for (const ZLogLine &line : log.lines()) {
        if (!readable(line.text + QLatin1Char('.')))
            __builtin_trap();
    }
    return 0;
}
