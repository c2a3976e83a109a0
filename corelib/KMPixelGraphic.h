#pragma once
// One page of a foreign image (an ImageMagick image) and its conversion into a DICOM image.

#include "KMCondition.h"

#include <QString>

#include <Magick++/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmimgle/diutils.h>

class DcmDataset;

class KMPixelGraphic
{
public:
    enum Kind { Grey, Bilevel, Colour };

    // lossyMethod: how the page's file was coded when that lost pixels, as
    // Lossy Image Compression Method names it (KMRasterImageFile::lossyMethod);
    // empty for lossless coding.
    explicit KMPixelGraphic(const Magick::Image &image, const QString &lossyMethod = QString());

    // The page has pixels, and no more than a DICOM image can hold.
    bool isValid() const;
    const Magick::Image &magickImage() const { return m_image; }
    // How the page is written: grey (also a grey palette), bilevel (grey of
    // one bit) or colour.
    Kind kind() const;

    // Puts the page into dataset as a DICOM image of sopClassUid (image
    // pixel module, SOP Class UID and, with newInstanceUid, a new SOP
    // Instance UID). Grey pages become MONOCHROME2 of 8 or 16 bits as the
    // representation says, bilevel pages 8 bits with one stored (0 black,
    // 1 white), colour and palette pages RGB; a transparent page is laid over
    // white, as it shows on paper, but an alpha channel that is transparent
    // everywhere counts as none. A page with a lossy method is marked as
    // lossy, with that method. Bad when the page cannot be read out.
    KMCondition convertToDicom(DcmDataset *dataset, const QString &sopClassUid, bool newInstanceUid,
                               EP_Representation representation);

private:
    Magick::Image m_image;
    QString m_lossyMethod;
};
