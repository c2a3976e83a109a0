#include "ZTagEditRules.h"

#include "KMDicomUtils.h"
#include "KMIodRules.h"

#include <QTextCodec>

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace ZTagEditRules {

QStringList operatorTexts()
{
    return {QStringLiteral("existiert"),   QStringLiteral("existiert nicht"), QStringLiteral("gleich"),
            QStringLiteral("ungleich"),    QStringLiteral("größer"),          QStringLiteral("kleiner"),
            QStringLiteral("endet mit"),   QStringLiteral("endet nicht mit"), QStringLiteral("beginnt mit"),
            QStringLiteral("beginnt nicht mit")};
}

DcmTagKey offTag()
{
    return DcmTagKey(0xffff, 0xffff);
}

bool isOffTag(const DcmTagKey &tag)
{
    return tag.getGroup() == 0xffff && tag.getElement() == 0xffff;
}

bool isWritableTag(const DcmTagKey &tag)
{
    const Uint16 group = tag.getGroup();
    return group != 0x0000 && group != 0x0002 && group != 0xfffe;
}

namespace {
// The raw value of the attribute: the top-level one when there is one (a
// sequence before it in the data set may hold the same tag, e.g. a
// referenced series' Series Instance UID), else the first inside a sequence.
bool rawValue(DcmItem *dataset, const DcmTagKey &tag, QByteArray &value)
{
    const bool topLevel = dataset->tagExists(tag, OFFalse);
    if (!topLevel && !dataset->tagExists(tag, OFTrue))
        return false;
    OFString v;
    if (dataset->findAndGetOFStringArray(tag, v, !topLevel).bad())
        return false;
    value = QByteArray(v.c_str(), int(v.length()));
    return true;
}

// A change row reads and writes the top level only: a value inside a
// sequence belongs to its item and is never copied up.
QString topLevelDecoded(DcmItem *dataset, const DcmTagKey &tag, QTextCodec *codec)
{
    if (isOffTag(tag))
        return QString();
    // The same attribute rawValue reads, decoded with the whole set.
    DcmElement *element = nullptr;
    if (dataset->findAndGetElement(tag, element, OFFalse).bad())
        return QString();
    return stringFromElement(element, codec);
}

// What the value written breaks of its VR (characters, length), or empty
// when it fits. The number of values is left to the row.
QString vrViolation(DcmItem *dataset, const DcmTagKey &tag, QTextCodec *codec)
{
    DcmElement *element = nullptr;
    if (dataset->findAndGetElement(tag, element, OFFalse).bad() || !element)
        return QString();
    const DcmVR vr(element->getTag().getEVR());
    const auto violated = [&vr](const OFCondition &c) {
        return QStringLiteral("the value does not fit its VR %1 (%2)")
            .arg(QString::fromLatin1(vr.getVRName()), QString::fromLocal8Bit(c.text()));
    };
    const OFCondition c = element->checkValue("1-n");
    if (c.bad())
        return violated(c);
    // DCMTK leaves the lengths to the writer, which turns a value too long
    // for its length field into UN.
    if (!vr.usesExtendedLengthEncoding() && element->getLength() > 0xfffe)
        return violated(EC_MaximumLengthViolated);
    if (!vr.isaString())
        return QString();
    // The limit counts the bytes written, in the data set's character set.
    if (quint64(longestValueBytes(element, codec)) > vr.getMaxValueLength())
        return violated(EC_MaximumLengthViolated);
    return QString();
}

QString tagText(const DcmTagKey &tag)
{
    return QLatin1Char('(') + tagToString(tag) + QLatin1Char(')');
}
} // namespace

QString conditionValue(DcmItem *dataset, const DcmTagKey &tag)
{
    QByteArray raw;
    if (!rawValue(dataset, tag, raw))
        return QString();
    // Null stands for missing; a present empty value is an empty text.
    return raw.isEmpty() ? QString(QLatin1String("")) : QString::fromLatin1(raw);
}

bool conditionHolds(DcmItem *dataset, const Condition &c)
{
    if (c.op == Exists)
        return dataset->tagExists(c.tag, OFTrue);
    if (c.op == NotExists)
        return !dataset->tagExists(c.tag, OFTrue);
    const QString v = conditionValue(dataset, c.tag);
    if (v.isNull())
        return false;
    const QString &w = c.value;
    switch (c.op) {
    case Equal:
        return v == w;
    case NotEqual:
        return v != w;
    case Greater:
        return v > w;
    case Less:
        return v < w;
    case EndsWith:
        return v.endsWith(w);
    case NotEndsWith:
        return !v.endsWith(w);
    case BeginsWith:
        return v.startsWith(w);
    case NotBeginsWith:
        return !v.startsWith(w);
    }
    return false;
}

bool conditionsHold(DcmItem *dataset, const QList<Condition> &conditions, ZRuleLog &log)
{
    bool evaluated = false;
    for (const Condition &c : conditions) {
        if (isOffTag(c.tag))
            continue;
        evaluated = true;
        if (!conditionHolds(dataset, c)) {
            log.info(QStringLiteral("conditions not fulfilled"));
            return false;
        }
    }
    if (evaluated)
        log.info(QStringLiteral("conditions fulfilled"));
    return true;
}

bool changeApplies(const QString &searchText, const QString &value)
{
    if (searchText.startsWith(QLatin1Char('!'))) {
        const QStringList parts = searchText.mid(1).split(QLatin1Char(';'));
        for (const QString &p : parts)
            if (value.contains(p))
                return false;
        return true;
    }
    return value.contains(searchText);
}

QString newValue(const QString &current, const QString &searchText, const QString &text, bool append)
{
    if (append)
        return current + text;
    if (!searchText.isEmpty() && !searchText.startsWith(QLatin1Char('!')))
        return QString(current).replace(searchText, text);
    return text;
}

ChangeResult applyChanges(DcmItem *dataset, const QList<Change> &changes, ZRuleLog &log)
{
    ChangeResult result;
    for (const Change &c : changes) {
        if (isOffTag(c.tag))
            continue;
        // Read anew for every row: a row before may have widened the set.
        QTextCodec *codec = codecFromDataset(dataset);
        const QString current = topLevelDecoded(dataset, c.tag, codec);
        if (!changeApplies(c.searchText, current))
            continue;
        const QString text = c.fromOtherTag ? topLevelDecoded(dataset, c.sourceTag, codec) : c.newText;
        const QString value = newValue(current, c.searchText, text, c.append);

        codec = codecForWriting(dataset, {value});
        if (!codec) {
            const QString set = stringFromTag(dataset, nullptr, DcmTagKey(0x0008, 0x0005));
            result.error = KMCondition(KMCondition::StatusOwnError,
                                       QStringLiteral("failed to change tag %1: the character set %2 of the file "
                                                      "cannot hold the new text")
                                           .arg(tagText(c.tag), set));
            log.failure(result.error.text());
            return result;
        }
        const QByteArray raw = codec->fromUnicode(value);
        const OFCondition put = dataset->putAndInsertString(c.tag, raw.constData(), OFTrue);
        if (put.bad()) {
            result.error = KMCondition(put, QStringLiteral("failed to change tag %1: %2")
                                                .arg(tagText(c.tag), QString::fromLocal8Bit(put.text())));
            log.failure(result.error.text());
            return result;
        }
        // DCMTK takes what does not fit (a long text becomes UN); the file would not be valid.
        const QString violation = vrViolation(dataset, c.tag, codec);
        if (!violation.isEmpty()) {
            result.error = KMCondition(KMCondition::StatusOwnError,
                                       QStringLiteral("failed to change tag %1: %2").arg(tagText(c.tag), violation));
            log.failure(result.error.text());
            return result;
        }
        log.add(QStringLiteral("%1 -> %2").arg(current, value), LogColorInfo, 1);
        result.changed = true;
    }
    return result;
}

} // namespace ZTagEditRules
