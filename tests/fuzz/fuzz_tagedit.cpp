// The tag editor's rules on attribute values as outside files carry them:
// conditions with every operator, then change rows whose search and new
// texts come from the input too, through the character-set widening.
// The first input line holds the rows' texts, separated by 0x01 bytes; each
// further line is one attribute: its first byte picks the tag (a sequence
// item for other odd bytes above 0x80, stored with VR UN for bytes from 0xE0
// on), the rest is the raw value; the pick bytes 0x7F and 0xFF put the SOP
// Class UID instead. The first row text is also taken as a meta header's
// class for the DICOMDIR test.
#include "ZTagEditRules.h"

#include "KMDicomUtils.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/oflog/oflog.h>

#include <QList>
#include <QString>

using namespace ZTagEditRules;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const DcmTagKey tags[] = {DCM_SpecificCharacterSet, DCM_PatientName, DCM_PatientID, DCM_Modality,
                                     DCM_StudyDescription,     DCM_ImageType,   DCM_Rows,      DCM_PatientComments};
    const size_t tagCount = sizeof(tags) / sizeof(tags[0]);

    QList<QByteArray> lines = QByteArray(reinterpret_cast<const char *>(data), int(size)).split('\n');
    const QList<QByteArray> texts = lines.isEmpty() ? QList<QByteArray>() : lines.takeFirst().split('\x01');
    auto text = [&texts](int i) { return QString::fromLatin1(texts.value(i)); };

    DcmDataset ds;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const unsigned char pick = static_cast<unsigned char>(line.at(0));
        const DcmTagKey tag = pick == 0x7f || pick == 0xff ? DCM_SOPClassUID : tags[pick % tagCount];
        DcmItem *target = &ds;
        if (pick > 0x80 && pick < 0xe0 && (pick & 1))
            ds.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, target, -2);
        if (pick >= 0xe0) {
            // As an outside file may store a text: its bytes under VR UN.
            QByteArray raw = line.mid(1);
            if (raw.size() % 2)
                raw += ' ';
            auto *un = new DcmOtherByteOtherWord(DcmTag(tag, EVR_UN));
            un->putUint8Array(reinterpret_cast<const Uint8 *>(raw.constData()), Uint32(raw.size()));
            ds.insert(un, OFTrue);
        } else if (target) {
            target->putAndInsertString(tag, line.mid(1).constData());
        }
    }

    // A class read as readers read it has no padding left to take off.
    const QString uid = uidAsRead(text(0));
    if (uidAsRead(uid) != uid || uid.startsWith(QLatin1Char(' ')) || uid.endsWith(QLatin1Char(' '))
        || uid.startsWith(QChar(0)) || uid.endsWith(QChar(0)))
        __builtin_trap();
    (void)isMediaStorageDirectory(text(0), &ds);

    ZRuleLog log;
    for (int op = Exists; op <= NotBeginsWith; ++op)
        for (const DcmTagKey &tag : tags)
            (void)conditionsHold(&ds, {Condition{tag, op, text(0)}}, log);

    QList<Change> changes;
    for (size_t i = 0; i < tagCount; ++i) {
        Change c;
        c.tag = tags[i];
        c.searchText = text(int(i % 3));
        c.newText = text(int(i % 3) + 1);
        c.fromOtherTag = i % 4 == 3;
        c.sourceTag = tags[(i + 1) % tagCount];
        c.append = i % 2 == 1;
        changes.append(c);
    }
    (void)applyChanges(&ds, changes, log);
    return 0;
}
