/*
 * Turns one ImageMagick page into the image pixel module of a DICOM dataset. kind() picks grey,
 * bilevel or colour from the colourspace, a grey palette and the bit depth. convertToDicom
 * combines that kind with the requested representation to choose samples and bit sizes, then
 * removes alpha and reads the pixels into a DcmPixelData that it owns until it is inserted. It
 * then writes the module's attributes. isValid() holds the page to KMRasterImageFile's size
 * limits.
 */
#include "KMPixelGraphic.h"
#include "KMRasterImageFile.h"

#include <Magick++.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstring>
#include <memory>

namespace {

// True only for a palette image whose every entry has equal red, green and blue; a direct-class
// image or an empty colormap is not grey.
bool isGreyColormap(const MagickCore::Image *img)
{
    if (img->storage_class != MagickCore::PseudoClass || !img->colormap || img->colors == 0)
        return false;
    for (size_t i = 0; i < img->colors; ++i) {
        const MagickCore::PixelPacket &c = img->colormap[i];
        if (c.red != c.green || c.green != c.blue)
            return false;
    }
    return true;
}

// Writers that mean no alpha often leave the fourth byte 0 (32-bit BMP);
// read as alpha it would make the whole page transparent.
bool transparentEverywhere(Magick::Image &page)
{
    using MagickCore::Quantum; // for TransparentOpacity
    const size_t w = page.columns(), h = page.rows();
    for (size_t y = 0; y < h; ++y) {
        // A row that cannot be fetched ends the check as not transparent, so the alpha is then
        // removed over white rather than dropped.
        const MagickCore::PixelPacket *p = page.getConstPixels(0, ssize_t(y), w, 1);
        if (!p)
            return false;
        for (size_t x = 0; x < w; ++x)
            if (p[x].opacity != TransparentOpacity)
                return false;
    }
    return true;
}

KMCondition failed(const QString &details)
{
    return KMCondition(KMCondition::StatusOwnError,
                       QStringLiteral("Die Bildseite konnte nicht in ein DICOM-Bild umgewandelt werden."), details);
}

} // namespace

KMPixelGraphic::KMPixelGraphic(const Magick::Image &image, const QString &lossyMethod)
    : m_image(image), m_lossyMethod(lossyMethod)
{
}

bool KMPixelGraphic::isValid() const
{
    if (!m_image.isValid())
        return false;
    const size_t w = m_image.columns(), h = m_image.rows();
    // The product is taken in 64 bits so w*h cannot wrap before it is compared with maxPixels.
    return w > 0 && h > 0 && w <= size_t(KMRasterImageFile::maxSide) && h <= size_t(KMRasterImageFile::maxSide)
        && quint64(w) * h <= KMRasterImageFile::maxPixels;
}

KMPixelGraphic::Kind KMPixelGraphic::kind() const
{
    const MagickCore::Image *img = m_image.constImage();
    const MagickCore::ColorspaceType cs = img->colorspace;
    const bool grey = cs == MagickCore::GRAYColorspace || cs == MagickCore::LinearGRAYColorspace
        || cs == MagickCore::Rec601LumaColorspace || cs == MagickCore::Rec709LumaColorspace || isGreyColormap(img);
    if (!grey)
        return Colour;
    // Only a grey page of depth 1 is bilevel; a colour page of depth 1 stays Colour.
    return img->depth == 1 ? Bilevel : Grey;
}

KMCondition KMPixelGraphic::convertToDicom(DcmDataset *dataset, const QString &sopClassUid, bool newInstanceUid,
                                           EP_Representation representation)
{
    if (!dataset)
        return failed(QStringLiteral("Es wurde kein Datensatz übergeben."));
    if (!isValid())
        return failed(QStringLiteral("Die Seite hat keine oder zu viele Bildpunkte."));

    const Kind k = kind();
    const bool wide = representation == EPR_Uint16 || representation == EPR_Sint16;
    const size_t w = m_image.columns(), h = m_image.rows();
    const int samples = k == Colour ? 3 : 1;
    // Example: a grey page with EPR_Uint16 gets 16 bits allocated and stored, a bilevel page
    // always 8 allocated and 1 stored, and a colour page with EPR_Uint8 gets 8.
    const int bitsAllocated = (k != Bilevel && wide) ? 16 : 8;
    const int bitsStored = k == Bilevel ? 1 : bitsAllocated;
    // Counts samples, not pixels: a 3 x 2 colour page gives 18.
    const quint64 values = quint64(w) * h * quint64(samples);

    try {
        // Works on a copy so that m_image keeps its alpha and colourspace.
        Magick::Image page = m_image;
        if (page.matte()) {
            if (transparentEverywhere(page)) {
                // Clearing the flag keeps the colour values as written instead of blending them
                // with a background.
                page.matte(false);
            } else {
                // DICOM has no transparency.
                page.backgroundColor(Magick::ColorGray(1.0));
                page.alphaChannel(MagickCore::RemoveAlphaChannel);
            }
        }
        // Print scans come as CMYK (or Lab, YCbCr): their channels are no RGB.
        if (samples == 3 && page.colorSpace() != MagickCore::sRGBColorspace)
            page.colorSpace(MagickCore::sRGBColorspace);
        const std::string map = samples == 3 ? "RGB" : "I";
        auto pixelData = std::make_unique<DcmPixelData>(DCM_PixelData);
        if (bitsAllocated == 16) {
            Uint16 *words = nullptr;
            // The array belongs to pixelData and is freed with it on every early return.
            if (pixelData->createUint16Array(Uint32(values), words).bad() || !words)
                return failed(QStringLiteral("Kein Speicher für %1 Bildpunkte.").arg(values));
            page.write(0, 0, w, h, map, MagickCore::ShortPixel, words);
        } else {
            // Pixel data has an even length; an odd count gets a zero byte.
            const quint64 bytes = values + (values & 1);
            Uint8 *data = nullptr;
            if (pixelData->createUint8Array(Uint32(bytes), data).bad() || !data)
                return failed(QStringLiteral("Kein Speicher für %1 Bildpunkte.").arg(values));
            // Set before the write so the pad byte is zero. Example: 3 x 3 grey gives 9 values and
            // 10 bytes; when values is even, the last sample overwrites this byte.
            data[bytes - 1] = 0;
            page.write(0, 0, w, h, map, MagickCore::CharPixel, data);
            if (k == Bilevel) {
                // Thresholds at half range so black becomes 0 and white 1, matching one stored bit
                // under MONOCHROME2.
                for (quint64 i = 0; i < values; ++i)
                    data[i] = data[i] >= 128 ? 1 : 0;
            }
        }

        dataset->putAndInsertString(DCM_SOPClassUID, sopClassUid.toLatin1().constData());
        if (newInstanceUid) {
            char uid[100];
            dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
            dataset->putAndInsertString(DCM_SOPInstanceUID, uid);
        }
        dataset->putAndInsertUint16(DCM_SamplesPerPixel, Uint16(samples));
        dataset->putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2");
        if (samples == 3)
            dataset->putAndInsertUint16(DCM_PlanarConfiguration, 0);
        dataset->putAndInsertUint16(DCM_Rows, Uint16(h));
        dataset->putAndInsertUint16(DCM_Columns, Uint16(w));
        dataset->putAndInsertUint16(DCM_BitsAllocated, Uint16(bitsAllocated));
        dataset->putAndInsertUint16(DCM_BitsStored, Uint16(bitsStored));
        dataset->putAndInsertUint16(DCM_HighBit, Uint16(bitsStored - 1));
        dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
        if (!m_lossyMethod.isEmpty()) {
            dataset->putAndInsertString(DCM_LossyImageCompression, "01");
            dataset->putAndInsertString(DCM_LossyImageCompressionMethod, m_lossyMethod.toLatin1().constData());
        }
        // release hands ownership to the dataset, and true replaces any Pixel Data already there.
        const OFCondition inserted = dataset->insert(pixelData.release(), true);
        if (inserted.bad())
            return KMCondition(inserted, QStringLiteral("Die Bildpunkte konnten nicht in den Datensatz gelegt werden."));
        // Lets the dataset take its transfer syntax from the new uncompressed pixel data.
        dataset->updateOriginalXfer();
    } catch (const Magick::Exception &e) {
        // Thrown by alpha removal, the colourspace change or the write; its text becomes the
        // details.
        return failed(QString::fromLocal8Bit(e.what()));
    } catch (const std::bad_alloc &) {
        return failed(QStringLiteral("Kein Speicher für %1 Bildpunkte.").arg(values));
    }
    return KMCondition();
}
