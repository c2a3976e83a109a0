/*
 * Turns every page of a raster image file into a Secondary Capture DICOM data set and hands each
 * one to the card's completion callback. convertPages opens the file and then, page by page,
 * decodes the page with ImageMagick and wraps it in a KMPixelGraphic. It converts that graphic
 * into a fresh data set that carries the character set chosen once from the card's texts. It then
 * builds a KMDicomImage over the data set, both to check it and to derive a window for grey pages,
 * and calls completePage. Any failure writes one error row for the source file through addError
 * and ends the loop; pages completed before it remain.
 */
#include "ZPageConversion.h"
#include "ZConversionOutput.h"

#include "KMDicomImage.h"
#include "KMDicomUtils.h"
#include "KMFileUtils.h"
#include "KMLog.h"
#include "KMPixelGraphic.h"
#include "KMRasterImageFile.h"

#include <QFileInfo>
#include <QTextCodec>

#include <Magick++.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmimgle/dcmimage.h>

// Defined here rather than in the header because DcmDataset and KMDicomImage are only
// forward-declared there, and the unique_ptr members need complete types to be destroyed or moved.
ZConvertedPage::ZConvertedPage() = default;
ZConvertedPage::~ZConvertedPage()
{
    // The image object refers to the data set: it goes first.
    image.reset();
    dataset.reset();
}
ZConvertedPage::ZConvertedPage(ZConvertedPage &&) noexcept = default;

namespace {

const char secondaryCaptureImageStorage[] = "1.2.840.10008.5.1.4.1.1.7";

// Logs each warning the file hands over as its own failure-coloured line; it is called after the
// open and after each page read, so a warning is logged next to the step that raised it.
void logWarnings(KMRasterImageFile &file)
{
    for (const QString &w : file.takeWarnings())
        log(0, QStringLiteral("warning while loading the file\n") + w, LogColorFailure);
}

// Grey pages get the window they are shown with: a bilevel page its two
// values, any other the range of its values without the outliers. A page of
// one or two values has nothing between its extremes; its window spans them.
void setWindow(ZConvertedPage &page)
{
    // Colour pages keep whatever window the conversion gave them.
    if (!page.image->isMonochrome())
        return;
    // The image is not null-checked here: convertPages calls this only after the image's status
    // was EIS_Normal, which it accepts only for a non-null image.
    DicomImage *di = page.image->dcmtkImage(true);
    if (page.image->isBinary())
        di->setWindow(1.0, 2.0);
    else if (!di->setMinMaxWindow(1))
        di->setMinMaxWindow(0);
    // The derived centre and width go out as text with six significant digits, encoded with the
    // page's codec.
    double centre = 0, width = 0;
    di->getWindow(centre, width);
    ZConversionOutput::putText(page.dataset.get(), DCM_WindowCenter, QString::number(centre, 'g', 6), page.codec);
    ZConversionOutput::putText(page.dataset.get(), DCM_WindowWidth, QString::number(width, 'g', 6), page.codec);
}

} // namespace

bool convertPages(const QString &imageFile, const QString &sourceFile, const ZPageConversionSteps &steps)
{
    // The status line names the file's size before the possibly long load.
    steps.showStep(QStringLiteral("Lade Bilddatei (%1)").arg(bytesToText(QFileInfo(imageFile).size())));
    KMRasterImageFile file;
    const KMCondition opened = file.open(imageFile);
    logWarnings(file);
    // Shared by the open failure and every page-read failure, so both give the same error title,
    // with the library's full text as details.
    const auto loadFailed = [&](const QString &text) {
        log(0, QStringLiteral("failed to load file\n") + text, LogColorFailure);
        steps.addError(sourceFile,
                       KMCondition(KMCondition::StatusOwnError, QStringLiteral("Fehler beim Laden der Datei"), text));
    };
    if (opened.bad()) {
        loadFailed(opened.createFullText());
        return false;
    }
    const int count = file.pageCount();
    log(0, QStringLiteral("load file successful - number pages: %1").arg(count), LogColorSuccess);
    // A file without a page has not been converted: its source must stay.
    if (count == 0) {
        log(0, QStringLiteral("failed to load file\nthe file holds no image"), LogColorFailure);
        steps.addError(sourceFile, KMCondition(KMCondition::StatusOwnError, QStringLiteral("Fehler beim Laden der Datei"),
                                               QStringLiteral("Die Datei enthält kein Bild.")));
        return false;
    }

    // Chosen once for the whole file, so every page of it declares the same character set.
    QTextCodec *codec = possibleTextCodecForDicom(steps.texts);
    for (int index = 0; index < count; ++index) {
        const int number = index + 1;
        const QString statusText = QStringLiteral("Verarbeite Seite %1 von %2").arg(number).arg(count);
        steps.showStep(statusText);

        Magick::Image magickPage;
        const KMCondition read = file.readPage(index, magickPage);
        logWarnings(file);
        // Pages are decoded as they are needed: an error of ImageMagick's on
        // any page is an error of loading the file, as on the first read.
        if (read.bad()) {
            loadFailed(read.createFullText());
            return false;
        }
        // The file's lossy compression method travels with each page's graphic.
        auto graphic = std::make_unique<KMPixelGraphic>(magickPage, file.lossyMethod());
        // Drops this loop's handle on the decoded page once the graphic has been built from it.
        magickPage = Magick::Image();
        if (!graphic->isValid()) {
            log(0, QStringLiteral("failed to load page %1").arg(number), LogColorFailure);
            steps.addError(sourceFile, KMCondition(KMCondition::StatusOwnError,
                                                   QStringLiteral("Fehler beim Laden der Seite %1").arg(number)));
            return false;
        }

        ZConvertedPage page;
        page.number = number;
        page.count = count;
        page.statusText = statusText;
        page.codec = codec;
        // Each page gets a data set of its own; the character set is put in before the pixel
        // conversion adds any other attribute.
        page.dataset = std::make_unique<DcmDataset>();
        ZConversionOutput::putCharacterSet(page.dataset.get(), codec);
        // Pages deeper than 8 bits per sample, for example 16-bit TIFF pages, are stored as 16-bit
        // values; all others are stored as 8-bit values.
        const EP_Representation representation = graphic->magickImage().depth() > 8 ? EPR_Uint16 : EPR_Uint8;
        const KMCondition converted =
            graphic->convertToDicom(page.dataset.get(), QString::fromLatin1(secondaryCaptureImageStorage), true,
                                    representation);
        // The graphic is not needed once its pixels are in the data set.
        graphic.reset();
        if (converted.bad()) {
            steps.addError(sourceFile, converted);
            log(0, QStringLiteral("failed to convert pixel graphic to dicom\n") + converted.text(), LogColorFailure);
            return false;
        }

        page.image = std::make_unique<KMDicomImage>(page.dataset.get(), false, false, nullptr,
                                                    page.dataset->getOriginalXfer(), 0, 0, 1);
        DicomImage *di = page.image->dcmtkImage(true);
        // A null image counts as an invalid document, so the error row carries DCMTK's text for
        // that status.
        const EI_Status status = di ? di->getStatus() : EIS_InvalidDocument;
        if (status != EIS_Normal) {
            const QString text = QString::fromLatin1(DicomImage::getString(status));
            steps.addError(sourceFile, KMCondition(KMCondition::StatusOwnError, text));
            log(0, text, LogColorFailure);
            return false;
        }
        // Runs only now that the image is known to be valid.
        setWindow(page);

        steps.showStep(statusText + QStringLiteral(" - ") + QStringLiteral("Erstelle DICOM-Ziel-Datei"));
        QString target;
        // The page is passed by reference, so the card may take over its data set and image.
        // Target is filled even when the write fails, which is why the log line can name it.
        const KMCondition written = steps.completePage(page, target);
        if (written.bad()) {
            log(0, QStringLiteral("failed to save target file (%1)").arg(target), LogColorFailure);
            steps.addError(sourceFile, written);
            return false;
        }
    }
    // Reached only after every page, at least one, went through completePage without error.
    return true;
}
