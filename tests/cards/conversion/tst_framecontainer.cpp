/*
 * Tests for ZFrameContainer, which reads containers of frames. parseHeader takes the frame count,
 * the first frame's size and its offset from the header lines. parseTrailer reads the frame
 * information after each frame: the next size, a last-file mark, or a T-PICTYP line. walk reads a
 * QIODevice and calls back once per frame with its offset, size and zipped flag, then returns a
 * Walk with the frame count, an incomplete flag and a Fault, which faultText, faultDetails and
 * faultLogText turn into messages. Containers come from DIXRayFactory::container, with
 * ContainerOptions changing the count, the marks, the tail and where the data is cut.
 */
#include "QuorinTest.h"

#include "DIXRayFactory.h"
#include "ZFrameContainer.h"

#include <QBuffer>

using namespace ZFrameContainer;

// Bytes with zeros in them, as written.
#define BYTES(s) QByteArray(s, int(sizeof(s)) - 1)
using DIXRayFactory::ContainerOptions;

// Registering ContainerOptions lets it serve as a QTest data column.
Q_DECLARE_METATYPE(ContainerOptions)

namespace {
// Three frames built with different arguments, so the frames differ in size and the offsets
// between them differ too.
QList<QByteArray> threeFrames()
{
    return {DIXRayFactory::dicomBytes("F0"), DIXRayFactory::dicomBytes("F1", 10, 4), DIXRayFactory::dicomBytes("F2", 3, 3)};
}

// The frames the walk hands on, cut from the container by their offsets.
QList<QByteArray> framesOf(const QByteArray &container, Walk *walkOut = nullptr, QList<bool> *zipped = nullptr)
{
    // QBuffer needs a non-const QByteArray, so it reads a copy, while the frames are cut from the
    // original for comparison.
    QByteArray copy = container;
    QBuffer b(&copy);
    b.open(QIODevice::ReadOnly);
    QList<QByteArray> out;
    const Walk w = walk(b, [&](const Frame &f) {
        // The callback's offset and size index straight into the container's bytes.
        out << container.mid(f.offset, f.size);
        if (zipped)
            *zipped << f.zipped;
    });
    if (walkOut)
        *walkOut = w;
    return out;
}
} // namespace

class TestFrameContainer : public QObject
{
    Q_OBJECT
private slots:
    // count is the third '#' field of the second line and size is the third field of the fourth.
    // offset falls right after the fourth line feed, or at the end of the data if fewer lines
    // exist. In the first row, "MGDCMS\n" (7), "a#b#3#c\n" (8), "x\n" (2) and "d#e#100#f\n" (10)
    // give 27. Fields that are missing or not numbers give 0; blanks and a '\r' around a number
    // are ignored. A long head with no zero still parses.
    void header_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("offset");
        QTest::newRow("four lines, frame after") << BYTES("MGDCMS\na#b#3#c\nx\nd#e#100#f\n\0\0DICM") << 3ll
                                                 << 100ll << 27ll;
        QTest::newRow("frame's first bytes before a zero") << BYTES("MGDCMS\na#b#2\nx\nd#e#50\nPK\3\4\0")
                                                           << 2ll << 50ll << 22ll;
        QTest::newRow("three lines") << QByteArray("MGDCMS\na#b#3\nx") << 3ll << 0ll << 14ll;
        QTest::newRow("fields missing") << QByteArray("MGDCMS\na#b\nx\nd\n") << 0ll << 0ll << 15ll;
        QTest::newRow("no numbers") << QByteArray("MGDCMS\na#b#drei\nx\nd#e#f\n") << 0ll << 0ll << 24ll;
        QTest::newRow("blanks around numbers") << QByteArray("MGDCMS\na#b# 4 \nx\nd#e# 9\r\n") << 4ll << 9ll << 25ll;
        QTest::newRow("empty") << QByteArray() << 0ll << 0ll << 0ll;
        QByteArray longHead = "MGDCMS\na#b#1\nx\nd#e#7\n" + QByteArray(2000, 'x');
        QTest::newRow("no zero in 1000 bytes") << longHead << 1ll << 7ll << 21ll;
    }
    void header()
    {
        QFETCH(QByteArray, head);
        const Header h = parseHeader(head);
        QTEST(h.frameCount, "count");
        QTEST(h.firstSize, "size");
        QTEST(h.firstOffset, "offset");
    }

    // advance is the number of bytes the trailer takes, for example "IMG#0\n" (6) plus
    // "FS#1#77#E\n" (10) gives 16, and nextSize is the third field of the second line. The 14-byte
    // last-file mark sets last, and a T-PICTYP line sets incomplete. Text with no line feed, empty
    // text, or text starting with a zero is not valid. A missing size field is valid with nextSize
    // 0.
    void trailer_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("last");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<qint64>("nextSize");
        QTest::addColumn<qint64>("advance");
        QTest::newRow("two lines, next frame") << BYTES("IMG#0\nFS#1#77#E\n\0\0") << true << false << false
                                               << 77ll << 16ll;
        QTest::newRow("next frame starts with text") << BYTES("I\nF#1#5\nPK\3\4\0") << true << false << false
                                                     << 5ll << 8ll;
        QTest::newRow("last file") << QByteArray("#*lastfile*#\n\n") << true << true << false << 0ll << 14ll;
        QTest::newRow("T-PICTYP") << QByteArray("I\nF#1#5\nT-PICTYP=2\n\n") << true << false << true << 5ll << 20ll;
        QTest::newRow("no line feed") << QByteArray("frame information") << false << false << false << 0ll << 0ll;
        QTest::newRow("nothing") << QByteArray() << false << false << false << 0ll << 0ll;
        QTest::newRow("zero first") << BYTES("\0I\nF#1#5\n") << false << false << false << 0ll << 0ll;
        QTest::newRow("size field missing") << QByteArray("I\nF#1\n") << true << false << false << 0ll << 6ll;
    }
    void trailer()
    {
        QFETCH(QByteArray, text);
        const Trailer t = parseTrailer(text);
        QTEST(t.valid, "valid");
        // Other fields are checked only for valid trailers, and nextSize only when the trailer is
        // not the last.
        if (!t.valid)
            return;
        QTEST(t.last, "last");
        QTEST(t.incomplete, "incomplete");
        if (!t.last)
            QTEST(t.nextSize, "nextSize");
        QTEST(t.advance, "advance");
    }

    // The default options give three frames ending with the last-file mark. MoreFrames is raised
    // when anything other than zeros follows the point where the walk stops: after the count,
    // after T-PICTYP, or after the last mark. Zero padding of any length is accepted. A broken
    // trailer, a zero count, an impossible count and a cut-off frame raise their own faults.
    void walk_data()
    {
        QTest::addColumn<ContainerOptions>("options");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<int>("fault");

        QTest::newRow("three frames") << ContainerOptions() << 3 << false << int(Fault::None);
        ContainerOptions o;
        o.announcedFrames = 5;
        QTest::newRow("five announced, last file after three") << o << 3 << false << int(Fault::None);
        o = ContainerOptions();
        o.lastFileMark = false;
        QTest::newRow("count reached, next size 0, no last mark") << o << 3 << false << int(Fault::None);
        // The frames after the count or after "T-PICTYP" would be lost.
        o = ContainerOptions();
        o.announcedFrames = 2;
        QTest::newRow("two announced, a third follows") << o << 2 << false << int(Fault::MoreFrames);
        o = ContainerOptions();
        o.picTypAfter = 1;
        QTest::newRow("T-PICTYP after the second, a third follows") << o << 2 << false << int(Fault::MoreFrames);
        o = ContainerOptions();
        o.picTypAfter = 2;
        o.lastFileMark = false;
        QTest::newRow("T-PICTYP after the last") << o << 3 << true << int(Fault::None);
        o = ContainerOptions();
        o.lastFileMarkAfter = 0;
        QTest::newRow("last mark after the first, two frames follow") << o << 1 << false << int(Fault::MoreFrames);
        o = ContainerOptions();
        o.tail = BYTES("\0\0x");
        QTest::newRow("a byte after the last mark") << o << 3 << false << int(Fault::MoreFrames);
        o.tail = QByteArray(70000, '\0') + 'x';
        QTest::newRow("a byte after long zeros") << o << 3 << false << int(Fault::MoreFrames);
        // Zeros after the end are padding, whichever trailer ends the container.
        o.tail = QByteArray(70000, '\0');
        QTest::newRow("zeros after the last mark") << o << 3 << false << int(Fault::None);
        o.lastFileMark = false;
        QTest::newRow("zeros after the count, no last mark") << o << 3 << false << int(Fault::None);
        o.picTypAfter = 2;
        QTest::newRow("zeros after T-PICTYP") << o << 3 << true << int(Fault::None);
        o.tail = BYTES("\0x");
        QTest::newRow("a byte after T-PICTYP") << o << 3 << false << int(Fault::MoreFrames);
        // The count reached with a next size of 0 and no last mark: only the
        // data after the trailer shows that frames go on.
        o = ContainerOptions();
        o.lastFileMark = false;
        o.tail = BYTES("\0\0x");
        QTest::newRow("a byte after the count, no last mark") << o << 3 << false << int(Fault::MoreFrames);
        o.tail = threeFrames().at(0);
        QTest::newRow("a frame after the count, no last mark") << o << 3 << false << int(Fault::MoreFrames);
        o = ContainerOptions();
        o.brokenTrailerAfter = 1;
        QTest::newRow("trailer without line feed") << o << 1 << false << int(Fault::BadTrailer);
        o = ContainerOptions();
        o.announcedFrames = 0;
        QTest::newRow("no frame announced") << o << 0 << false << int(Fault::NoFrames);
        o = ContainerOptions();
        o.announcedFrames = 1000000000;
        o.lastFileMark = false;
        // The last trailer then states a next size of 0.
        QTest::newRow("count larger than the frames, no last mark") << o << 3 << false << int(Fault::BadSize);
        o = ContainerOptions();
        // Cutting the 14-byte last mark and 5 more bytes shortens the third frame, so only two
        // frames are handed on.
        o.cutBytes = 14 + 5;
        QTest::newRow("last frame cut short") << o << 2 << false << int(Fault::ShortFrame);
    }
    // The frames handed on must equal the leading frames put in, and faultText must be empty
    // exactly when there is no fault.
    void walk()
    {
        QFETCH(ContainerOptions, options);
        const QList<QByteArray> frames = threeFrames();
        Walk w;
        const QList<QByteArray> got = framesOf(DIXRayFactory::container(frames, options), &w);
        QTEST(w.frames, "frames");
        QTEST(w.incomplete, "incomplete");
        QTEST(int(w.fault), "fault");
        QCOMPARE(got, frames.mid(0, got.size()));
        QCOMPARE(faultText(w).isEmpty(), w.fault == Fault::None);
    }

    // A container that ends right after a frame: no frame information.
    void endsAfterFrame()
    {
        ContainerOptions o;
        o.cutBytes = 14; // "#*lastfile*#\n\n"
        // With the 14-byte last mark cut off, the single frame has no trailer after it and is not
        // handed on.
        const QByteArray c = DIXRayFactory::container(threeFrames().mid(0, 1), o);
        Walk w;
        QCOMPARE(framesOf(c, &w).size(), 0);
        QCOMPARE(int(w.fault), int(Fault::BadTrailer));
        QCOMPARE(faultText(w), QStringLiteral("Fehlerhafte Frame-Informationen"));
        QCOMPARE(faultLogText(w), QStringLiteral("wrong frame information"));
    }

    // A zip frame is flagged zipped and a plain frame is not; both come back as the bytes written,
    // not unpacked.
    void zippedFrames()
    {
        const QByteArray dicom = DIXRayFactory::dicomBytes("Z");
        const QByteArray zipped = DIXRayFactory::zip({{"image.dcm", dicom}});
        QList<bool> zippedFlags;
        QCOMPARE(framesOf(DIXRayFactory::container({zipped, dicom}), nullptr, &zippedFlags),
                 (QList<QByteArray>{zipped, dicom}));
        QCOMPARE(zippedFlags, (QList<bool>{true, false}));
    }

    // Sizes that are no positive number end the walk; it never loops.
    void badSizes_data()
    {
        // details comes from faultDetails and names the frame's index with its bad size, or the
        // frame that data follows. A huge first size is reported as ShortFrame with no details,
        // since the data ends before it.
        QTest::addColumn<QByteArray>("container");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("details");
        QTest::newRow("first size zero") << BYTES("MGDCMS\na#b#3\nx\nd#e#0\n\0") << int(Fault::BadSize)
                                         << "Frame 0: Größe 0";
        QTest::newRow("first size negative") << BYTES("MGDCMS\na#b#3\nx\nd#e#-20\n\0")
                                             << int(Fault::BadSize) << "Frame 0: Größe -20";
        QTest::newRow("next size negative")
            << BYTES("MGDCMS\na#b#99\nx\nd#e#2\n\0\0I\nF#1#-30\n\0\0") << int(Fault::BadSize)
            << "Frame 1: Größe -30";
        QTest::newRow("count reached, the trailer announces another")
            << BYTES("MGDCMS\na#b#1\nx\nd#e#2\n\0\0I\nF#1#30\n") << int(Fault::MoreFrames)
            << "Nach Frame 0 folgen weitere Daten.";
        QTest::newRow("huge size") << BYTES("MGDCMS\na#b#9\nx\nd#e#999999999999\n\0")
                                   << int(Fault::ShortFrame) << "";
    }
    // Only the fault and its details are checked; the frames handed on are discarded.
    void badSizes()
    {
        QFETCH(QByteArray, container);
        Walk w;
        framesOf(container, &w);
        QTEST(int(w.fault), "fault");
        QTEST(faultDetails(w), "details");
    }
};

QUORIN_TEST_MAIN(TestFrameContainer)
#include "tst_framecontainer.moc"
