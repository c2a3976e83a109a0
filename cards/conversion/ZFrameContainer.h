#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// The "MGDCMS" frame containers of the DIX-Ray / Examion export: finished
// DICOM files (plain or zipped) one after the other, with short text lines
// before the first and after each that give the next one's size.
//
//   header:  "MGDCMS..." \n  "a#b#<frame count>#..." \n  ... \n  "a#b#<size of frame 0>#..." \n
//   frame 0  (size bytes)
//   trailer: ... \n "a#b#<size of frame 1>#..." \n       ("#*lastfile*#" as first line: last frame)
//   frame 1 ...
//
// Header and trailers are read as the text of at most 1000 bytes up to the
// first zero byte; a field that is missing or no number reads as 0.
namespace ZFrameContainer {

struct Header {
    qint64 frameCount = 0;
    qint64 firstSize = 0;
    qint64 firstOffset = 0;
};
Header parseHeader(const QByteArray &head);

struct Trailer {
    bool valid = false;      // at least two lines
    bool last = false;       // "#*lastfile*#": no frame follows
    bool incomplete = false; // "T-PICTYP": the export cut the container off here
    qint64 nextSize = 0;
    qint64 advance = 0;      // from the trailer's start to the next frame
};
Trailer parseTrailer(const QByteArray &text);

struct Frame {
    int index = 0;
    qint64 offset = 0;
    qint64 size = 0;
    bool zipped = false; // the frame is a zip archive holding the DICOM file
};

enum class Fault {
    None,
    NoFrames,   // the header announces no frame
    BadSize,    // a frame size that is no positive number
    ShortFrame, // the file ends inside a frame
    BadTrailer, // no frame information after a frame
    MoreFrames  // a frame follows where header and trailers say the container ends
};

struct Walk {
    int frames = 0;          // frames handed on
    bool incomplete = false; // ended at a "T-PICTYP" trailer
    Fault fault = Fault::None;
    Frame faultFrame;        // the frame the fault belongs to
    qint64 bytesThere = 0;   // ShortFrame: the bytes of it in the file
};

// Walks the container and hands on every frame that lies whole in the file
// and is followed by readable frame information, in order. Stops at the last
// frame, at the announced count, or at the first fault; never reads past the
// end, and always ends (every frame moves the position forward). A container
// that goes on where it says it ends (a trailer announcing a frame after the
// count is reached, data after a "#*lastfile*#" or "T-PICTYP" trailer) is a
// fault: its frames after that point would be lost without a word. Zero bytes
// after the end are padding.
Walk walk(QIODevice &in, const std::function<void(const Frame &)> &onFrame);

// The fault as the error protocol states it (German text and details) and
// as the log line (English).
QString faultText(const Walk &w);
QString faultDetails(const Walk &w);
QString faultLogText(const Walk &w);

} // namespace ZFrameContainer
