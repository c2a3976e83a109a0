#include "KMDicomImage.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimage/diregist.h> // colour images for DicomImage
#include <dcmtk/dcmimgle/dcmimage.h>

#include <cstring>
#include <memory>

KMDicomImage::KMDicomImage(DcmDataset *dataset, bool ownsDataset, bool deferCreation, DcmDataset *presentationState,
                           E_TransferSyntax xfer, unsigned long flags, unsigned long firstFrame,
                           unsigned long frameCount)
    : m_dataset(dataset), m_ownsDataset(ownsDataset), m_presentationState(presentationState), m_xfer(xfer),
      // This object decides over the data set; DCMTK must neither delete it
      // nor detach its pixel data.
      m_flags(flags & ~(CIF_TakeOverExternalDataset | CIF_MayDetachPixelData)), m_firstFrame(firstFrame),
      m_frameCount(frameCount)
{
    if (!deferCreation)
        dcmtkImage(true);
}

KMDicomImage::~KMDicomImage()
{
    delete m_image;
    if (m_ownsDataset)
        delete m_dataset;
}

namespace {
// DCMTK allocates what the header claims, whatever the file holds: a few
// hundred bytes claiming 65535 x 65535 pixels took 4 GB and 15 s. Uncompressed
// pixels must be there for the frames asked, and no image is larger than
// this (the largest detectors and scanned films stay far below it).
constexpr quint64 maxPixels = quint64(1) << 26;

// DCMTK decodes every frame of compressed pixels into a buffer of the size
// the header claims before the codec finds that the data cannot fill it.
// Where a codec cannot compress beyond a known ratio, compressed data too
// small for the claim are refused first: RLE needs two bytes for at most
// 128, lossless JPEG at least a bit a sample, sequential JPEG two bits an
// 8 x 8 block. Other codecs are left to try.
bool plausibleCompressedSize(DcmDataset *ds, DcmPixelData *pixels, E_TransferSyntax xfer, Uint16 rows,
                             Uint16 columns, Uint16 samples, Uint16 bitsAllocated)
{
    quint64 maxRatio = 0;
    if (xfer == EXS_RLELossless)
        maxRatio = 128;
    else if (xfer == EXS_JPEGProcess14SV1 || xfer == EXS_JPEGProcess14)
        maxRatio = 32;
    else if (xfer == EXS_JPEGProcess1 || xfer == EXS_JPEGProcess2_4)
        maxRatio = 1024;
    if (maxRatio == 0)
        return true;
    Sint32 frames = 1;
    if (ds->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    const quint64 claimed = quint64(rows) * columns * qMax<quint64>(samples, 1) * quint64(frames)
        * qMax<quint64>((bitsAllocated + 7) / 8, 1);
    DcmPixelSequence *fragments = nullptr;
    if (pixels->getEncapsulatedRepresentation(xfer, nullptr, fragments).bad() || !fragments)
        return true; // DCMTK reports it itself
    quint64 held = 0;
    for (unsigned long i = 0; i < fragments->card(); ++i) {
        DcmPixelItem *item = nullptr;
        if (fragments->getItem(item, i).good() && item)
            held += item->getLength();
    }
    return held * maxRatio >= claimed;
}

bool plausibleSize(DcmDataset *ds, unsigned long frameCount)
{
    Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 16;
    ds->findAndGetUint16(DCM_Rows, rows);
    ds->findAndGetUint16(DCM_Columns, columns);
    ds->findAndGetUint16(DCM_SamplesPerPixel, samples);
    ds->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    Sint32 frames = 1;
    if (ds->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    if (frameCount > 0 && quint64(frames) > frameCount)
        frames = Sint32(frameCount);
    const quint64 pixels = quint64(rows) * columns * qMax<quint64>(samples, 1) * quint64(frames);
    if (pixels > maxPixels)
        return false;
    DcmElement *pixelData = nullptr;
    if (ds->findAndGetElement(DCM_PixelData, pixelData).bad() || !pixelData)
        return true; // DCMTK reports the missing pixels itself
    const E_TransferSyntax xfer = ds->getOriginalXfer();
    if (DcmXfer(xfer).isEncapsulated()) {
        // A file may give (7FE0,0010) a VR that makes DCMTK read it as some
        // other element: then it holds no fragments to draw from.
        auto *encapsulated = dynamic_cast<DcmPixelData *>(pixelData);
        return encapsulated
            && plausibleCompressedSize(ds, encapsulated, xfer, rows, columns, samples, bitsAllocated);
    }
    quint64 bits = pixels * qMax<quint64>(bitsAllocated, 1);
    // Subsampled colour holds two (4:2:2) or one and a half (4:2:0) of three samples.
    OFString photometric;
    ds->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    if (photometric.find("422") != OFString_npos)
        bits = bits * 2 / 3;
    else if (photometric.find("420") != OFString_npos)
        bits = bits / 2;
    return quint64(pixelData->getLength()) * 8 >= bits;
}
} // namespace

DicomImage *KMDicomImage::dcmtkImage(bool create)
{
    if (!m_image && create && m_dataset && plausibleSize(m_dataset, m_frameCount)) {
        const E_TransferSyntax xfer = m_xfer == EXS_Unknown ? m_dataset->getOriginalXfer() : m_xfer;
        m_image = new DicomImage(m_dataset, xfer, m_flags, m_firstFrame, m_frameCount);
    }
    return m_image;
}

bool KMDicomImage::isValid()
{
    DicomImage *img = dcmtkImage(true);
    return img && img->getStatus() == EIS_Normal;
}

bool KMDicomImage::isMonochrome()
{
    return isValid() && m_image->isMonochrome();
}

bool KMDicomImage::isBinary()
{
    if (!isMonochrome())
        return false;
    if (m_image->getDepth() == 1)
        return true;
    double min = 0, max = 0;
    return m_image->getMinMaxValues(min, max) && min >= 0.0 && max <= 1.0;
}

QImage KMDicomImage::render(int maxSide)
{
    if (!isValid() || maxSide < 1)
        return QImage();
    const unsigned long w = m_image->getWidth(), h = m_image->getHeight();
    if (w == 0 || h == 0)
        return QImage();
    // Every thumbnail gets the same long side, small images too.
    unsigned long tw, th;
    if (w >= h) {
        tw = unsigned(maxSide);
        th = qMax(1ul, (h * tw + w / 2) / w);
    } else {
        th = unsigned(maxSide);
        tw = qMax(1ul, (w * th + h / 2) / h);
    }
    std::unique_ptr<DicomImage> scaled(m_image->createScaledImage(tw, th, 1 /*interpolate*/, 0));
    if (!scaled || scaled->getStatus() != EIS_Normal)
        return QImage();
    const bool mono = scaled->isMonochrome();
    if (mono) {
        if (scaled->getWindowCount() > 0)
            scaled->setWindow(0);
        else
            scaled->setMinMaxWindow(0);
    }
    const int bytesPerPixel = mono ? 1 : 3;
    const auto *data = static_cast<const uchar *>(scaled->getOutputData(8, 0, 0));
    if (!data || scaled->getOutputDataSize(8) < tw * th * bytesPerPixel)
        return QImage();
    QImage out(int(tw), int(th), mono ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    for (unsigned long y = 0; y < th; ++y)
        std::memcpy(out.scanLine(int(y)), data + y * tw * bytesPerPixel, tw * bytesPerPixel);
    return out;
}
