#include "KMDicomUtils.h"

#include <QHash>
#include <QSet>
#include <QTextCodec>

#include <QtEndian>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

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

KMValuesAsRead::KMValuesAsRead() : m_before(dcmEnableAutomaticInputDataCorrection.get())
{
    dcmEnableAutomaticInputDataCorrection.set(OFFalse);
}

KMValuesAsRead::~KMValuesAsRead()
{
    dcmEnableAutomaticInputDataCorrection.set(m_before);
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

namespace {
bool isPlain(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7f || c.unicode() == 0x1b)
            return false;
    return true;
}

bool isPlain(const QByteArray &raw)
{
    for (const char c : raw)
        if (uchar(c) > 0x7f || c == 0x1b)
            return false;
    return true;
}

// The Specific Character Set of the item, else of the nearest item above
// it; empty for the default repertoire.
QByteArray characterSetFrom(DcmObject *item)
{
    for (DcmObject *o = item; o; o = o->getParent()) {
        if (o->ident() != EVR_item && o->ident() != EVR_dataset)
            continue;
        DcmElement *e = nullptr;
        if (static_cast<DcmItem *>(o)->findAndGetElement(DCM_SpecificCharacterSet, e, OFFalse).good() && e) {
            OFString v;
            e->getOFStringArray(v);
            return QByteArray(v.c_str(), int(v.length())).trimmed();
        }
    }
    return QByteArray();
}

// DCMTK's converter from a set to UTF-8; null when DCMTK cannot convert from
// it. One cache per thread: a converter holds conversion state, and opening
// one costs more than converting a value.
DcmSpecificCharacterSet *dcmtkConverter(const QByteArray &set)
{
    struct Entry {
        QByteArray set;
        std::unique_ptr<DcmSpecificCharacterSet> converter;
    };
    thread_local std::vector<Entry> cache;
    for (const Entry &e : cache)
        if (e.set == set)
            return e.converter.get();
    // Outside files name what sets they like; the caches must not grow with them.
    if (cache.size() >= 8)
        cache.clear();
    // DCMTK logs each set it cannot convert from: once per program is enough.
    static QSet<QByteArray> refused;
    static std::mutex refusedMutex;
    std::unique_ptr<DcmSpecificCharacterSet> converter;
    {
        const std::lock_guard<std::mutex> lock(refusedMutex);
        if (!refused.contains(set)) {
            converter = std::make_unique<DcmSpecificCharacterSet>();
            if (converter->selectCharacterSet(OFString(set.constData(), size_t(set.size()))).bad()) {
                converter.reset();
                if (refused.size() < 64)
                    refused.insert(set);
            }
        }
    }
    cache.push_back({set, std::move(converter)});
    return cache.back().converter.get();
}

// --- ISO 2022 where DCMTK cannot convert -------------------------------------
// glibc's iconv has no JIS X 0208 or JIS X 0212 in the 7-bit form DICOM
// uses (ISO-IR-87, ISO-IR-159), so DCMTK refuses every set that names IR 87
// or IR 159. Those values are decoded here: each designated set maps onto a
// codec Qt has (JIS X 0208 pairs with the high bit set are EUC-JP).
enum class G { None, Ascii, Romaji, Katakana, Jis0208, Jis0212, Ksc, Gb2312, Single };
struct GSet {
    G kind = G::None;
    QTextCodec *codec = nullptr; // G::Single only
};

// The sets in force at the start of a value and after each delimiter.
bool initialSets(const QByteArray &firstTerm, GSet &g0, GSet &g1)
{
    const QByteArray t = firstTerm.trimmed().toUpper();
    g0 = {G::Ascii, nullptr};
    g1 = {};
    if (t.isEmpty() || t == "ISO 2022 IR 6" || t == "ISO_IR 6")
        return true;
    if (t == "ISO 2022 IR 13" || t == "ISO_IR 13") {
        g0 = {G::Romaji, nullptr};
        g1 = {G::Katakana, nullptr};
        return true;
    }
    QTextCodec *c = codecFromCharacterSet(QString::fromLatin1(t));
    if (!c || c->mibEnum() == 106 /* UTF-8 */ || t.startsWith("GB"))
        return false;
    g1 = {G::Single, c};
    return true;
}

bool knownExtension(const QByteArray &term)
{
    const QByteArray t = term.trimmed().toUpper();
    static const QByteArray multiByte[] = {"ISO 2022 IR 87", "ISO 2022 IR 159", "ISO 2022 IR 149", "ISO 2022 IR 58",
                                           "ISO 2022 IR 13", "ISO 2022 IR 6"};
    for (const QByteArray &m : multiByte)
        if (t == m)
            return true;
    GSet g0, g1;
    return t.startsWith("ISO 2022") && initialSets(t, g0, g1);
}

bool appendDecoded(QTextCodec *codec, const QByteArray &bytes, QString &out)
{
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString s = codec->toUnicode(bytes.constData(), int(bytes.size()), &state);
    if (state.invalidChars || state.remainingChars)
        return false;
    out += s;
    return true;
}

// Reads the escape sequence at i (ESC, intermediates, final) into g0/g1.
bool designate(const QByteArray &raw, int &i, GSet &g0, GSet &g1)
{
    int j = i + 1;
    while (j < raw.size() && uchar(raw.at(j)) >= 0x20 && uchar(raw.at(j)) <= 0x2f && j - i <= 3)
        ++j;
    if (j >= raw.size())
        return false;
    const QByteArray seq = raw.mid(i + 1, j - i);
    i = j + 1;
    struct Single {
        char final;
        const char *codec;
    };
    static const Single singles[] = {{'A', "ISO-8859-1"}, {'B', "ISO-8859-2"}, {'C', "ISO-8859-3"},
                                     {'D', "ISO-8859-4"}, {'L', "ISO-8859-5"}, {'G', "ISO-8859-6"},
                                     {'F', "ISO-8859-7"}, {'H', "ISO-8859-8"}, {'M', "ISO-8859-9"},
                                     {'b', "ISO-8859-15"}, {'T', "TIS-620"}};
    if (seq == "(B")
        g0 = {G::Ascii, nullptr};
    else if (seq == "(J")
        g0 = {G::Romaji, nullptr};
    else if (seq == "$B" || seq == "$@")
        g0 = {G::Jis0208, nullptr};
    else if (seq == "$(D")
        g0 = {G::Jis0212, nullptr};
    else if (seq == ")I")
        g1 = {G::Katakana, nullptr};
    else if (seq == "$)C")
        g1 = {G::Ksc, nullptr};
    else if (seq == "$)A")
        g1 = {G::Gb2312, nullptr};
    else if (seq.size() == 2 && seq.at(0) == '-') {
        for (const Single &s : singles)
            if (seq.at(1) == s.final) {
                g1 = {G::Single, QTextCodec::codecForName(s.codec)};
                return g1.codec != nullptr;
            }
        return false;
    } else
        return false;
    return true;
}

// Whether decodeIso2022 knows every value of the set; gives the sets in
// force at the start.
bool iso2022Knows(const QByteArray &set, GSet &g0, GSet &g1)
{
    const QList<QByteArray> terms = set.split('\\');
    if (!initialSets(terms.first(), g0, g1))
        return false;
    for (int t = 1; t < terms.size(); ++t)
        if (!knownExtension(terms.at(t)))
            return false;
    return true;
}

bool decodeIso2022(const QByteArray &raw, const QByteArray &set, const QByteArray &delimiters, QString &out)
{
    GSet init0, init1;
    if (!iso2022Knows(set, init0, init1))
        return false;
    static QTextCodec *eucJp = QTextCodec::codecForName("EUC-JP"), *eucKr = QTextCodec::codecForName("EUC-KR"), *gb = QTextCodec::codecForName("GB18030");
    if (!eucJp || !eucKr || !gb)
        return false;
    GSet g0 = init0, g1 = init1;
    out.clear();
    int i = 0;
    const int n = int(raw.size());
    while (i < n) {
        const uchar b = uchar(raw.at(i));
        if (b == 0x1b) {
            if (!designate(raw, i, g0, g1))
                return false;
            continue;
        }
        if (b < 0x80) {
            if ((g0.kind == G::Jis0208 || g0.kind == G::Jis0212) && b >= 0x21 && b <= 0x7e) {
                if (i + 1 >= n || uchar(raw.at(i + 1)) < 0x21 || uchar(raw.at(i + 1)) > 0x7e)
                    return false;
                QByteArray euc;
                if (g0.kind == G::Jis0212)
                    euc += char(0x8f);
                euc += char(b | 0x80);
                euc += char(uchar(raw.at(i + 1)) | 0x80);
                if (!appendDecoded(eucJp, euc, out))
                    return false;
                i += 2;
                continue;
            }
            // A backslash that separates values stays one, whatever the set.
            const bool delimiter = delimiters.contains(char(b));
            if (g0.kind == G::Romaji && b == 0x5c && !delimiter)
                out += QChar(0x00a5);
            else if (g0.kind == G::Romaji && b == 0x7e)
                out += QChar(0x203e);
            else
                out += QChar(b);
            // Each delimiter returns to the sets of the first value.
            if (delimiter || b == '\r' || b == '\n' || b == '\t' || b == '\f') {
                g0 = init0;
                g1 = init1;
            }
            ++i;
            continue;
        }
        switch (g1.kind) {
        case G::Katakana:
            if (b < 0xa1 || b > 0xdf)
                return false;
            out += QChar(0xff61 + (b - 0xa1));
            ++i;
            break;
        case G::Ksc:
        case G::Gb2312:
            if (i + 1 >= n || !appendDecoded(g1.kind == G::Ksc ? eucKr : gb, raw.mid(i, 2), out))
                return false;
            i += 2;
            break;
        case G::Single:
            if (!appendDecoded(g1.codec, raw.mid(i, 1), out))
                return false;
            ++i;
            break;
        default:
            return false;
        }
    }
    return true;
}

// raw decoded with the whole set; false when it does not decode in it or
// the set is unknown.
bool decodeWithSet(const QByteArray &raw, const QByteArray &set, const OFString &delimiters, QString &out)
{
    if (DcmSpecificCharacterSet *converter = dcmtkConverter(set)) {
        OFString utf8;
        if (converter->convertString(raw.constData(), size_t(raw.size()), utf8, delimiters).bad())
            return false;
        out = QString::fromUtf8(utf8.c_str(), int(utf8.length()));
        return true;
    }
    return decodeIso2022(raw, set, QByteArray(delimiters.c_str()), out);
}

bool isKnownSet(const QByteArray &set)
{
    GSet g0, g1;
    return dcmtkConverter(set) || iso2022Knows(set, g0, g1);
}

// Whether every text can be written into the set as it stands: with code
// extensions, only in what the first value holds (no escape sequences are
// written).
bool setHolds(const QByteArray &set, const QStringList &texts)
{
    const QList<QByteArray> terms = set.split('\\');
    const QByteArray first = terms.first().trimmed().toUpper();
    QTextCodec *codec = first.isEmpty() ? nullptr : codecFromCharacterSet(QString::fromLatin1(first));
    const bool jisX0201 = first == "ISO_IR 13" || first == "ISO 2022 IR 13";
    for (const QString &t : texts) {
        if (isPlain(t))
            continue;
        // An escape written as it stands would switch sets in every reader.
        if (t.contains(QChar(0x1b)))
            return false;
        if (jisX0201) {
            // JIS X 0201 holds ASCII and the half-width katakana only.
            for (const QChar c : t)
                if (c.unicode() > 0x7f && (c.unicode() < 0xff61 || c.unicode() > 0xff9f))
                    return false;
            continue;
        }
        if (!codec || !codec->canEncode(t))
            return false;
    }
    return true;
}

// The bytes of a UN element read with the dictionary's VR: texts as they
// stand, binary numbers in the byte order of the data set's transfer syntax.
bool unknownVrValue(DcmElement *element, QByteArray &raw, DcmEVR &vr)
{
    const DcmTag known(element->getTag().getXTag());
    vr = known.getEVR();
    Uint8 *bytes = nullptr;
    const Uint32 length = element->getLength();
    if (length > 0 && (element->getUint8Array(bytes).bad() || !bytes))
        return false;
    const char *data = reinterpret_cast<const char *>(bytes);
    if (DcmVR(vr).isaString() && vr != EVR_UN) {
        raw = QByteArray(data, int(length));
        while (!raw.isEmpty() && (raw.endsWith(' ') || raw.endsWith('\0')))
            raw.chop(1);
        return true;
    }
    int size = 0;
    switch (vr) {
    case EVR_US:
    case EVR_SS:
        size = 2;
        break;
    case EVR_UL:
    case EVR_SL:
    case EVR_FL:
        size = 4;
        break;
    case EVR_FD:
        size = 8;
        break;
    default:
        return false;
    }
    if (length % size)
        return false;
    bool bigEndian = false;
    DcmItem *root = element->getRootItem();
    if (root && root->ident() == EVR_dataset)
        bigEndian = DcmXfer(static_cast<DcmDataset *>(root)->getOriginalXfer()).getByteOrder() == EBO_BigEndian;
    QStringList values;
    for (Uint32 at = 0; at < length; at += Uint32(size)) {
        const uchar *p = bytes + at;
        const quint64 v = size == 2 ? (bigEndian ? qFromBigEndian<quint16>(p) : qFromLittleEndian<quint16>(p))
                        : size == 4 ? (bigEndian ? qFromBigEndian<quint32>(p) : qFromLittleEndian<quint32>(p))
                                    : (bigEndian ? qFromBigEndian<quint64>(p) : qFromLittleEndian<quint64>(p));
        switch (vr) {
        case EVR_US:
        case EVR_UL:
            values << QString::number(v);
            break;
        case EVR_SS:
            values << QString::number(qint16(v));
            break;
        case EVR_SL:
            values << QString::number(qint32(v));
            break;
        case EVR_FL: {
            const quint32 b32 = quint32(v);
            float f;
            std::memcpy(&f, &b32, sizeof f);
            values << QString::number(double(f), 'g', 9);
            break;
        }
        default: {
            double d;
            std::memcpy(&d, &v, sizeof d);
            values << QString::number(d, 'g', 17);
            break;
        }
        }
    }
    raw = values.join(QLatin1Char('\\')).toLatin1();
    return true;
}
} // namespace

bool convertToUtf8(DcmItem *dataset)
{
    if (!dataset || !isKnownSet(characterSetFrom(dataset)))
        return false;
    // Decoded first, written after: DCMTK's own conversion of a data set
    // stops at the first value it cannot convert and leaves the values
    // before it converted under the old set.
    struct Converted {
        DcmElement *element;
        QByteArray utf8;
        QByteArray before;
        bool unknownVr;
    };
    std::vector<Converted> converted;
    std::vector<DcmItem *> declaring;
    DcmStack stack;
    while (dataset->nextObject(stack, OFTrue).good()) {
        DcmObject *o = stack.top();
        if (o->getTag() == DCM_SpecificCharacterSet) {
            if (o->getParent() && o->getParent() != dataset)
                declaring.push_back(static_cast<DcmItem *>(o->getParent()));
            continue;
        }
        if (!o->isLeaf())
            continue;
        auto *e = static_cast<DcmElement *>(o);
        if (e->ident() == EVR_UN) {
            // Stored without its VR, a text is still read as text (with the
            // dictionary's VR): left in its old bytes it would read wrong
            // under the new set.
            if (!DcmVR(DcmTag(e->getTag().getXTag()).getEVR()).isAffectedBySpecificCharacterSet())
                continue;
            QByteArray raw;
            DcmEVR vr;
            if (!unknownVrValue(e, raw, vr))
                return false;
            if (isPlain(raw))
                continue;
            QString text;
            if (!decodeWithSet(raw, characterSetFrom(e->getParent()), DcmVR(vr).getDelimiterChars(), text))
                return false;
            QByteArray utf8 = text.toUtf8();
            if (utf8.size() % 2)
                utf8 += ' ';
            Uint8 *bytes = nullptr;
            e->getUint8Array(bytes);
            converted.push_back({e, utf8, QByteArray(reinterpret_cast<const char *>(bytes), int(e->getLength())), true});
            continue;
        }
        if (!o->isAffectedBySpecificCharacterSet())
            continue;
        OFString v;
        if (e->getOFStringArray(v, OFFalse).bad())
            return false;
        const QByteArray raw(v.c_str(), int(v.length()));
        if (isPlain(raw))
            continue;
        QString text;
        if (!decodeWithSet(raw, characterSetFrom(e->getParent()), DcmVR(e->ident()).getDelimiterChars(), text))
            return false;
        converted.push_back({e, text.toUtf8(), raw, false});
    }
    const auto put = [](const Converted &c, const QByteArray &bytes) {
        if (c.unknownVr)
            return c.element->putUint8Array(reinterpret_cast<const Uint8 *>(bytes.constData()), Uint32(bytes.size()));
        return c.element->putString(bytes.constData(), Uint32(bytes.size()));
    };
    for (size_t i = 0; i < converted.size(); ++i) {
        if (put(converted[i], converted[i].utf8).bad()) {
            // All or nothing: what was already converted goes back.
            while (i-- > 0)
                put(converted[i], converted[i].before);
            return false;
        }
    }
    for (DcmItem *item : declaring)
        item->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    return dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192").good();
}

QTextCodec *codecForWriting(DcmItem *dataset, const QStringList &texts)
{
    static QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    if (!dataset)
        return nullptr;
    OFString value;
    const bool declared = dataset->findAndGetOFStringArray(DCM_SpecificCharacterSet, value).good();
    const QByteArray set = QByteArray(value.c_str(), int(value.length())).trimmed();
    bool plain = true;
    for (const QString &t : texts)
        plain = plain && isPlain(t);
    if (plain)
        return codecFromDataset(dataset);
    if (set.isEmpty()) {
        // Present but empty says no more than missing: texts were read as
        // Latin-1; say so before writing more of it.
        dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
        if (setHolds("ISO_IR 100", texts))
            return codecFromDataset(dataset);
    } else if (setHolds(set, texts)) {
        return codecFromDataset(dataset);
    }
    if (!convertToUtf8(dataset)) {
        // As before: the set stays as the file had it.
        if (set.isEmpty() && declared)
            dataset->putAndInsertString(DCM_SpecificCharacterSet, value.c_str());
        else if (set.isEmpty())
            delete dataset->remove(DCM_SpecificCharacterSet);
        return nullptr;
    }
    return utf8;
}

QString withoutPadding(QString value)
{
    const QChar nul(0);
    while (value.endsWith(QLatin1Char(' ')) || value.endsWith(nul))
        value.chop(1);
    return value;
}

// Escapes and bytes a set has no character for are dropped in decoding,
// which can leave padding the raw value did not have: trimmed as a reader
// trims it, each value at both ends, only at the end in the texts whose
// leading spaces count.
static QString trimmedAsRead(QString text, DcmEVR vr)
{
    const QLatin1Char space(' ');
    const QChar nul(0);
    const QLatin1String spaceBefore(" \\"), spaceAfter("\\ ");
    if (!text.startsWith(space) && !text.endsWith(space) && !text.contains(spaceBefore) && !text.contains(spaceAfter)
        && !text.contains(nul))
        return text;
    const bool oneText = vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR;
    QStringList values = oneText ? QStringList{text} : text.split(QLatin1Char('\\'));
    for (QString &v : values) {
        v = withoutPadding(std::move(v));
        if (!oneText)
            while (v.startsWith(space))
                v.remove(0, 1);
    }
    return values.join(QLatin1Char('\\'));
}

QString stringFromElement(DcmElement *element, QTextCodec *codec)
{
    if (!element)
        return QString();
    QByteArray raw;
    DcmEVR vr = element->ident();
    if (vr != EVR_UN || !unknownVrValue(element, raw, vr)) {
        vr = element->ident();
        OFString value;
        if (element->getOFStringArray(value).bad())
            return QString();
        raw = QByteArray(value.c_str(), int(value.length()));
    }
    // Only values with escape sequences need the whole set; the rest decode
    // with the codec of the first value, as fast as they did.
    if (raw.contains('\x1b')) {
        QString text;
        if (!decodeWithSet(raw, characterSetFrom(element->getParent()), DcmVR(vr).getDelimiterChars(), text))
            text = codec ? codec->toUnicode(raw) : QString::fromLatin1(raw);
        return trimmedAsRead(text, vr);
    }
    return trimmedAsRead(codec ? codec->toUnicode(raw) : QString::fromLatin1(raw), vr);
}

QString stringFromTag(DcmItem *dataset, QTextCodec *codec, const DcmTagKey &tag, bool searchIntoSub)
{
    if (!dataset)
        return QString();
    DcmElement *element = nullptr;
    if (dataset->findAndGetElement(tag, element, searchIntoSub).bad())
        return QString();
    return stringFromElement(element, codec);
}

QString uidAsRead(const QString &value)
{
    int begin = 0, end = value.size();
    const auto padding = [&value](int i) { return value.at(i) == QLatin1Char(' ') || value.at(i).isNull(); };
    while (begin < end && padding(begin))
        ++begin;
    while (end > begin && padding(end - 1))
        --end;
    return value.mid(begin, end - begin);
}

QString uidFromTag(DcmItem *item, const DcmTagKey &tag)
{
    return uidAsRead(stringFromTag(item, nullptr, tag));
}

bool isMediaStorageDirectory(const QString &mediaStorageSopClass, DcmItem *dataset)
{
    const QLatin1String directory(UID_MediaStorageDirectoryStorage);
    return uidAsRead(mediaStorageSopClass) == directory || uidFromTag(dataset, DCM_SOPClassUID) == directory;
}

QDate dateFromTag(DcmItem *dataset, QTextCodec *codec, const DcmTagKey &tag)
{
    return tagStringToDate(stringFromTag(dataset, codec, tag));
}
