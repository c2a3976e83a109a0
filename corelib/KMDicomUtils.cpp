#include "KMDicomUtils.h"

#include <QHash>
#include <QTextCodec>

#include <mutex>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcitem.h>

KMDicomDictionary::KMDicomDictionary() : m_dict(&dcmDataDict.rdlock()) {}

KMDicomDictionary::~KMDicomDictionary()
{
    dcmDataDict.rdunlock();
}

bool KMDicomDictionary::isLoaded() const
{
    return m_dict->isDictionaryLoaded();
}

QString KMDicomDictionary::tagName(const DcmTagKey &tag) const
{
    const DcmDictEntry *e = m_dict->findEntry(tag, nullptr);
    return e ? QString::fromLatin1(e->getTagName()) : QString();
}

QString KMDicomDictionary::vrName(const DcmTagKey &tag) const
{
    const DcmDictEntry *e = m_dict->findEntry(tag, nullptr);
    return e ? QString::fromLatin1(e->getVR().getVRName()) : QString();
}

KMDicomDictionary getDicomDictionary()
{
    return KMDicomDictionary();
}

QString groupToHexString(Uint16 group)
{
    return QStringLiteral("%1").arg(group, 4, 16, QLatin1Char('0')).toUpper();
}

QString elementToHexString(Uint16 element)
{
    return QStringLiteral("%1").arg(element, 4, 16, QLatin1Char('0')).toUpper();
}

QString tagToString(const DcmTagKey &tag)
{
    return groupToHexString(tag.getGroup()) + QLatin1Char(',') + elementToHexString(tag.getElement());
}

DcmTagKey tagFromString(const QString &text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('(')) && t.contains(QLatin1Char(')')))
        t = t.mid(1, t.indexOf(QLatin1Char(')')) - 1);
    const QStringList parts = t.split(QLatin1Char(','));
    if (parts.size() != 2)
        return DcmTagKey(0xffff, 0xffff);
    bool okG = false, okE = false;
    const QString g = parts.at(0).trimmed(), e = parts.at(1).trimmed();
    const uint group = g.toUInt(&okG, 16), element = e.toUInt(&okE, 16);
    if (!okG || !okE || g.size() > 4 || e.size() > 4)
        return DcmTagKey(0xffff, 0xffff);
    return DcmTagKey(Uint16(group), Uint16(element));
}

QString dateToTagString(const QDate &date)
{
    return date.isValid() ? date.toString(QStringLiteral("yyyyMMdd")) : QString();
}

QString timeToTagString(const QTime &time)
{
    return time.isValid() ? time.toString(QStringLiteral("hhmmss")) : QString();
}

namespace {
// The number written by count digits from position from, or -1. Dates and
// times are read for every file of a run: a format parser per value would
// cost more than the rest of reading the patient, study and series.
int digitsAt(const QString &t, int from, int count)
{
    if (from + count > t.size())
        return -1;
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const ushort c = t.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

QDate tagStringToDate(const QString &text)
{
    const QString t = text.trimmed();
    int y = -1, m = -1, d = -1;
    if (t.size() == 8) {
        y = digitsAt(t, 0, 4), m = digitsAt(t, 4, 2), d = digitsAt(t, 6, 2);
    } else if (t.size() == 10 && t.at(4) == QLatin1Char('.') && t.at(7) == QLatin1Char('.')) { // ACR-NEMA form
        y = digitsAt(t, 0, 4), m = digitsAt(t, 5, 2), d = digitsAt(t, 8, 2);
    }
    // A negative year would be a valid date before Christ.
    return y > 0 && m > 0 && d > 0 ? QDate(y, m, d) : QDate();
}

QTime tagStringToTime(const QString &text)
{
    QString t = text.trimmed();
    const int dot = t.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        t.truncate(dot);
    t.remove(QLatin1Char(':'));
    if (t.size() != 2 && t.size() != 4 && t.size() != 6)
        return QTime();
    const int h = digitsAt(t, 0, 2);
    const int m = t.size() >= 4 ? digitsAt(t, 2, 2) : 0;
    const int s = t.size() == 6 ? digitsAt(t, 4, 2) : 0;
    return h >= 0 && m >= 0 && s >= 0 ? QTime(h, m, s) : QTime();
}

namespace {
struct CharsetEntry {
    const char *term;
    const char *codec;
};
// Single-byte sets with and without code extensions, and the multi-byte sets
// that carry no escape sequences.
const CharsetEntry charsets[] = {
    {"ISO_IR 6", "ISO-8859-1"},      {"ISO_IR 100", "ISO-8859-1"},  {"ISO 2022 IR 100", "ISO-8859-1"},
    {"ISO_IR 101", "ISO-8859-2"},    {"ISO 2022 IR 101", "ISO-8859-2"}, {"ISO_IR 109", "ISO-8859-3"},
    {"ISO 2022 IR 109", "ISO-8859-3"}, {"ISO_IR 110", "ISO-8859-4"},  {"ISO 2022 IR 110", "ISO-8859-4"},
    {"ISO_IR 144", "ISO-8859-5"},    {"ISO 2022 IR 144", "ISO-8859-5"}, {"ISO_IR 127", "ISO-8859-6"},
    {"ISO 2022 IR 127", "ISO-8859-6"}, {"ISO_IR 126", "ISO-8859-7"},  {"ISO 2022 IR 126", "ISO-8859-7"},
    {"ISO_IR 138", "ISO-8859-8"},    {"ISO 2022 IR 138", "ISO-8859-8"}, {"ISO_IR 148", "ISO-8859-9"},
    {"ISO 2022 IR 148", "ISO-8859-9"}, {"ISO_IR 203", "ISO-8859-15"}, {"ISO 2022 IR 203", "ISO-8859-15"},
    {"ISO_IR 166", "TIS-620"},       {"ISO 2022 IR 166", "TIS-620"}, {"ISO_IR 13", "Shift_JIS"},
    {"ISO 2022 IR 13", "Shift_JIS"}, {"ISO_IR 192", "UTF-8"},       {"GB18030", "GB18030"},
    {"GBK", "GBK"},
};
} // namespace

QTextCodec *codecFromCharacterSet(const QString &term)
{
    const QString t = term.trimmed().toUpper();
    if (t.isEmpty())
        return nullptr;
    // Looked up for every file: the codec lookup by name is slow. Files are
    // read and edited on several threads at once.
    static QHash<QString, QTextCodec *> cache;
    static std::mutex cacheMutex;
    const std::lock_guard<std::mutex> lock(cacheMutex);
    const auto hit = cache.constFind(t);
    if (hit != cache.constEnd())
        return hit.value();
    QTextCodec *codec = nullptr;
    for (const auto &c : charsets) {
        if (t == QLatin1String(c.term)) {
            codec = QTextCodec::codecForName(c.codec);
            break;
        }
    }
    // Only known terms are kept: the values of outside files must not grow it.
    if (codec)
        cache.insert(t, codec);
    return codec;
}

QString characterSetFromCodec(QTextCodec *codec)
{
    if (!codec)
        return QString();
    const QByteArray name = codec->name();
    if (name == "UTF-8")
        return QStringLiteral("ISO_IR 192");
    for (const auto &c : charsets) {
        if (name == c.codec && QByteArray(c.term).startsWith("ISO_IR") && QByteArray(c.term) != "ISO_IR 6")
            return QString::fromLatin1(c.term);
        if (name == c.codec && (name == "GB18030" || name == "GBK"))
            return QString::fromLatin1(c.term);
    }
    return QString();
}

QTextCodec *possibleTextCodecForDicom(const QStringList &texts)
{
    static QTextCodec *latin1 = QTextCodec::codecForName("ISO-8859-1");
    static QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    for (const QString &t : texts) {
        if (!latin1->canEncode(t))
            return utf8;
    }
    return latin1;
}

QString charSetValueForCodec(QTextCodec *codec, const QString &fallback)
{
    const QString term = characterSetFromCodec(codec);
    return term.isEmpty() ? fallback : term;
}

QTextCodec *codecFromDataset(DcmItem *dataset, QTextCodec *fallback)
{
    static QTextCodec *latin1 = QTextCodec::codecForName("ISO-8859-1");
    QTextCodec *deflt = fallback ? fallback : latin1;
    if (!dataset)
        return deflt;
    OFString value;
    if (dataset->findAndGetOFStringArray(DCM_SpecificCharacterSet, value).bad())
        return deflt;
    // With code extensions the first value names the default repertoire; an
    // empty first value means ASCII, for which Latin-1 is a safe superset.
    const QStringList terms = QString::fromLatin1(value.c_str()).split(QLatin1Char('\\'));
    for (const QString &term : terms) {
        if (term.trimmed().isEmpty())
            continue;
        if (QTextCodec *c = codecFromCharacterSet(term))
            return c;
    }
    return deflt;
}

QTextCodec *codecForWriting(DcmItem *dataset, const QStringList &texts)
{
    QTextCodec *codec = codecFromDataset(dataset);
    bool encodable = true, ascii = true;
    for (const QString &t : texts) {
        encodable = encodable && codec->canEncode(t);
        for (const QChar c : t)
            ascii = ascii && c.unicode() <= 0x7f;
    }
    if (!ascii && !dataset->tagExists(DCM_SpecificCharacterSet)) {
        // Texts were read as Latin-1; say so before writing more of it.
        dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    }
    if (encodable)
        return codec;
    if (dataset->convertToUTF8().bad())
        return nullptr;
    return codecFromDataset(dataset);
}

QString stringFromTag(DcmItem *dataset, QTextCodec *codec, const DcmTagKey &tag, bool searchIntoSub)
{
    if (!dataset)
        return QString();
    OFString value;
    if (dataset->findAndGetOFStringArray(tag, value, searchIntoSub).bad())
        return QString();
    const QByteArray raw(value.c_str(), int(value.length()));
    return codec ? codec->toUnicode(raw) : QString::fromLatin1(raw);
}

QDate dateFromTag(DcmItem *dataset, QTextCodec *codec, const DcmTagKey &tag)
{
    return tagStringToDate(stringFromTag(dataset, codec, tag));
}
