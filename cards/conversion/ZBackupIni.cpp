#include "ZBackupIni.h"

#include "KMFileUtils.h"

#include <QFile>
#include <QFileInfo>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <cmath>
#include <limits>

namespace {
QString keyOf(const QString &section, const QString &key)
{
    return section.trimmed().toLower() + QLatin1Char('\n') + key.trimmed().toLower();
}

QString unquoted(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    return value;
}
} // namespace

std::optional<ZBackupIni> ZBackupIni::parse(const QByteArray &bytes, KMUndecodableLine *undecodable)
{
    // Saved by a Windows editor, the file may be UTF-16 with its mark.
    const std::optional<QString> text = decodeTextFile(bytes, undecodable);
    if (!text)
        return std::nullopt;
    ZBackupIni ini;
    QString section;
    for (QStringView line : QStringView(*text).split(QLatin1Char('\n'))) {
        line = line.trimmed(); // also a carriage return before the line feed
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype end = line.indexOf(QLatin1Char(']'));
            // A line "[" without its bracket opens no section.
            if (end > 0)
                section = line.mid(1, end - 1).trimmed().toString();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed().toString();
        if (key.isEmpty())
            continue;
        ini.m_values.insert(keyOf(section, key), unquoted(line.mid(eq + 1).toString()));
    }
    return ini;
}

KMCondition ZBackupIni::read(const QString &path, ZBackupIni &out)
{
    // Looked up by name beside the images: a pipe of that name would hold
    // the run in its open.
    if (QFileInfo::exists(path)) {
        const KMCondition regular = checkRegularFile(path);
        if (regular.bad())
            return KMCondition(KMCondition::StatusOwnError, regular.text(), QString());
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Die Datei %1 kann nicht gelesen werden.").arg(path), f.errorString());
    const QByteArray bytes = f.read(maxFileSize + 1);
    if (bytes.size() > maxFileSize)
        return KMCondition(KMCondition::StatusOwnError,
                           QStringLiteral("Die Datei %1 ist zu groß für eine backup.ini.").arg(path));
    KMUndecodableLine bad;
    std::optional<ZBackupIni> ini = parse(bytes, &bad);
    // A procedure code with a character the file lost would name no patient.
    if (!ini)
        return KMCondition(KMCondition::StatusOwnError, bad.describe(path));
    out = std::move(*ini);
    return KMCondition();
}

QString ZBackupIni::value(const QString &section, const QString &key) const
{
    return m_values.value(keyOf(section, key));
}

bool ZBackupIni::contains(const QString &section, const QString &key) const
{
    return m_values.contains(keyOf(section, key));
}

QString numberForVr(const QString &text, ZNumberVr vr)
{
    QString t = text.trimmed();
    // A decimal comma, as the detector writes on a German system; a text
    // with both a comma and a point is ambiguous and no number.
    if (t.count(QLatin1Char(',')) == 1 && !t.contains(QLatin1Char('.')))
        t.replace(QLatin1Char(','), QLatin1Char('.'));
    if (t.isEmpty())
        return QString();
    // Only what DS allows: sign, digits, point, exponent (no "inf", "nan", hex).
    for (const QChar c : t) {
        if (!(c.isDigit() && c.unicode() < 128) && c != QLatin1Char('.') && c != QLatin1Char('+')
            && c != QLatin1Char('-') && c != QLatin1Char('e') && c != QLatin1Char('E'))
            return QString();
    }
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return QString();
    if (vr == ZNumberVr::IS) {
        const double r = std::round(v);
        if (r < double(std::numeric_limits<qint32>::min()) || r > double(std::numeric_limits<qint32>::max()))
            return QString();
        return QString::number(qint64(r));
    }
    if (t.size() <= 16)
        return t;
    // Too long for DS: the closest value that fits.
    for (int precision = 15; precision > 0; --precision) {
        const QString s = QString::number(v, 'g', precision);
        if (s.size() <= 16)
            return s;
    }
    return QString();
}

QList<ZGeneratorValue> generatorValues(const ZBackupIni &ini)
{
    struct Def {
        const char *key;
        DcmTagKey tag;
        ZNumberVr vr;
    };
    static const Def defs[] = {
        {"KV", DCM_KVP, ZNumberVr::DS},
        {"MAS", DCM_Exposure, ZNumberVr::IS},
        {"DGYCM2", DCM_ImageAndFluoroscopyAreaDoseProduct, ZNumberVr::DS},
        {"MS", DCM_ExposureTime, ZNumberVr::IS},
        {"MA", DCM_XRayTubeCurrent, ZNumberVr::IS},
    };
    QList<ZGeneratorValue> out;
    for (const Def &d : defs) {
        ZGeneratorValue g;
        g.key = QString::fromLatin1(d.key);
        g.tag = d.tag;
        g.inFile = ini.contains(QStringLiteral("GENERATOR"), g.key);
        g.iniText = ini.value(QStringLiteral("GENERATOR"), g.key);
        g.value = numberForVr(g.iniText, d.vr);
        out << g;
    }
    return out;
}
