#include "ZPatientIdRules.h"

#include "KMDicomUtils.h"
#include "KMFileUtils.h"
#include "KMWildcard.h"

#include <QDir>
#include <QFile>
#include <QTextCodec>

#include <algorithm>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace ZPatientIdRules {

QString patientNameFromDataset(DcmItem *dataset, QTextCodec *codec)
{
    if (!dataset)
        return QString();
    OFString value;
    if (dataset->findAndGetOFStringArray(DCM_PatientName, value, true).bad())
        return QString();
    const QByteArray raw(value.c_str(), int(value.length()));
    const QString text = codec ? codec->toUnicode(raw) : QString::fromLatin1(raw);
    // An empty attribute is present all the same.
    return text.isNull() ? QString(QLatin1String("")) : text;
}

bool fixHipaxBug(KMPatientInfo &info, const QString &patientName, ZRuleLog &log)
{
    if (patientName.isNull() || patientName.contains(QLatin1Char('^')))
        return false;
    QStringList parts = patientName.split(QLatin1Char(','));
    if (parts.size() != 4)
        return false;
    for (QString &p : parts)
        p = p.trimmed();
    if (parts.at(3).isEmpty())
        return false;

    QDate birthDate = QDate::fromString(parts.at(3), QStringLiteral("dd.MM.yyyy"));
    if (!birthDate.isValid() && parts.at(2).size() >= 8)
        birthDate = QDate::fromString(parts.at(2).right(8), QStringLiteral("ddMMyyyy"));
    // Without a readable birth date the name is not taken for a misplaced
    // identity: a repair would move a name part into the ID and drop the
    // record's birth date.
    if (!birthDate.isValid())
        return false;

    info.name = KMPersonName(parts.at(0), parts.at(1));
    if (info.birthDateTime.isValid())
        info.birthDateTime.setDate(birthDate);
    else
        info.birthDateTime = QDateTime(birthDate, QTime(0, 0));
    info.setPatientId(parts.at(2), true, QString());
    log.info(QStringLiteral("hipax bug removed"));
    return true;
}

bool replaceIdApplies(int mode, const QString &currentId, const QString &onlyThisId)
{
    switch (mode) {
    case ReplaceAll:
        return true;
    case ReplaceIfEmpty:
        return currentId.isEmpty();
    case ReplaceOnlyThis:
        return currentId == onlyThisId;
    default:
        return false;
    }
}

bool replaceIdWithPatientInfo(KMPatientInfo &info, ZRuleLog &log)
{
    const QString oldId = info.patientId();
    const QString newId = createSpecialPatientID(info.name, info.birthDateTime.date());
    // Without name and birth date only the separators remain ("--"), the
    // same for every such patient.
    if (std::none_of(newId.cbegin(), newId.cend(), [](QChar c) { return c.isLetterOrNumber(); })) {
        log.failure(QStringLiteral("can not replace patient id %1 - no patient data to build an ID from").arg(oldId));
        return false;
    }
    info.setPatientId(newId, false, QString());
    log.info(QStringLiteral("replace patient id %1 with %2").arg(oldId, newId));
    return true;
}

bool mapPatientId(KMPatientInfo &info, const QHash<QString, QString> &map, ZRuleLog &log)
{
    const QString oldId = info.patientId();
    const QString newId = map.value(oldId);
    if (newId.isEmpty()) {
        log.info(QStringLiteral("could not find new patient id for old id: %1").arg(oldId));
        return false;
    }
    info.setPatientId(newId, false, QString());
    log.info(QStringLiteral("replace patient id %1 with %2").arg(oldId, newId));
    return true;
}

namespace {
// noMatchText takes the ID; doneText the cut text, the new and the old ID.
bool removeText(KMPatientInfo &info, const QString &pattern, bool fromBegin, const QString &doneText,
                const QString &noMatchText, ZRuleLog &log)
{
    const QString oldId = info.patientId();
    const KMWildcard wildcard(pattern, Qt::CaseInsensitive);
    for (int i = 1; i < oldId.size(); ++i) {
        const QString candidate = fromBegin ? oldId.left(i) : oldId.right(i);
        if (!wildcard.matches(candidate))
            continue;
        const QString newId = fromBegin ? oldId.mid(i) : oldId.left(oldId.size() - i);
        info.setPatientId(newId, false, QString());
        log.info(doneText.arg(candidate, newId, oldId));
        return true;
    }
    log.info(noMatchText.arg(oldId));
    return false;
}
} // namespace

bool removeLeadingText(KMPatientInfo &info, const QString &pattern, ZRuleLog &log)
{
    return removeText(info, pattern, true,
                      QStringLiteral("remove %1 from begin of patient id (new id: %2, old id: %3)"),
                      QStringLiteral("no match for text removing at begin (id: %1)"), log);
}

bool removeTrailingText(KMPatientInfo &info, const QString &pattern, ZRuleLog &log)
{
    return removeText(info, pattern, false,
                      QStringLiteral("remove %1 from end of patient id (new id: %2, old id: %3)"),
                      QStringLiteral("no match for text removing at end (id: %1)"), log);
}

bool trimPatientId(KMPatientInfo &info)
{
    info.setPatientId(info.patientId().trimmed(), false, QString());
    return true;
}

bool addTextToPatientId(KMPatientInfo &info, const QString &text, ZRuleLog &log)
{
    const QString added = text.startsWith(QLatin1Char('-')) ? text : QLatin1Char('-') + text;
    const QString newId = info.patientId() + added;
    info.setPatientId(newId, false, QString());
    log.info(QStringLiteral("add %1 to patient id (new id: %2)").arg(added, newId));
    return true;
}

namespace {
// The mapping file's text. Bad when the file cannot be opened, and when a
// line of it does not decode (undecodable set).
KMCondition mappingText(const QString &path, QString &text, bool *undecodable)
{
    QFile file(path);
    // Binary: the text mode's line-end translation works on bytes and would
    // tear UTF-16 characters apart.
    if (!file.open(QIODevice::ReadOnly))
        return KMCondition(KMCondition::StatusOwnError, QStringLiteral("Fehler beim Öffnen der Mapping-Datei."),
                           path);
    // Read as Latin-1, a file in UTF-8 or UTF-16 would map nothing or give
    // wrong IDs ("MÃœLLER"); current editors save UTF-8 without a mark.
    KMUndecodableLine bad;
    std::optional<QString> decoded = decodeTextFile(file.readAll(), &bad);
    if (!decoded) {
        if (undecodable)
            *undecodable = true;
        return KMCondition(KMCondition::StatusOwnError, bad.describe(QDir::toNativeSeparators(path)));
    }
    text = std::move(*decoded);
    return KMCondition();
}

bool hasControlCharacter(const QString &id)
{
    return std::any_of(id.cbegin(), id.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}
} // namespace

KMCondition checkMappingFileDecodes(const QString &path)
{
    QString text;
    bool undecodable = false;
    const KMCondition read = mappingText(path, text, &undecodable);
    return undecodable ? read : KMCondition();
}

KMCondition readMappingFile(const QString &path, QHash<QString, QString> &map, ZRuleLog &log, bool *undecodable)
{
    map.clear();
    if (undecodable)
        *undecodable = false;
    QString text;
    const KMCondition read = mappingText(path, text, undecodable);
    if (read.bad())
        return read;
    // Line ends CR LF become LF; a stray CR is dropped as well, as a file read
    // in text mode loses it.
    text.remove(QLatin1Char('\r'));

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        QStringList parts = line.split(QLatin1Char(';'));
        // Each ID as the program reads IDs from images, its padding dropped:
        // "NEW1\0" would be sent as NEW1 and then not be found under its own
        // name. A control character left inside an ID is no character of an
        // ID at all.
        for (QString &part : parts)
            part = withoutPadding(std::move(part));
        if (parts.size() != 2 || hasControlCharacter(parts.at(0)) || hasControlCharacter(parts.at(1))) {
            log.failure(QStringLiteral("wrong line in mapping file: ") + withVisibleControls(line));
            continue;
        }
        map.insert(parts.at(0), parts.at(1));
    }
    return KMCondition();
}

} // namespace ZPatientIdRules
