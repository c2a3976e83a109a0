#pragma once

#include "KMCondition.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class DcmDataset;
class KMDicomImage;
class QTextCodec;

// One page of an image file, converted: a Secondary Capture data set with the
// character set, the pixels and (for grey pages) a window, and the image
// object over it. Both belong to the page; the card may take them over.
struct ZConvertedPage {
    int number = 0; // 1-based
    int count = 0;
    QString statusText; // "Verarbeite Seite %1 von %2"
    QTextCodec *codec = nullptr;
    std::unique_ptr<DcmDataset> dataset;
    std::unique_ptr<KMDicomImage> image;

    ZConvertedPage();
    ~ZConvertedPage();
    ZConvertedPage(ZConvertedPage &&) noexcept;
};

// What the card lends the conversion.
struct ZPageConversionSteps {
    // The texts the card will put into the pages: they choose the pages'
    // character set (possibleTextCodecForDicom).
    QStringList texts;
    // Shows a status text, with events processed.
    std::function<void(const QString &text)> showStep;
    // One error row for the source file; the card counts it and marks the file failed.
    std::function<void(const QString &sourceFile, const KMCondition &cond)> addError;
    // The card's attributes, the target's name and the write. Sets target
    // to the path it wrote or tried to write.
    std::function<KMCondition(ZConvertedPage &page, QString &target)> completePage;
};

// Every page of imageFile becomes one DICOM file through the card's
// completion, in page order. Error rows name sourceFile (the file of the
// list, which may be the archive imageFile was unpacked from). True when
// every page was written; otherwise the error row and its log line are out,
// the following pages are not converted and those written before stay.
// A file that is no supported raster image, or has no page, fails.
bool convertPages(const QString &imageFile, const QString &sourceFile, const ZPageConversionSteps &steps);
