/*
 * Tests that convertPages turns raster images into DICOM pages, and checks the files written, the
 * steps shown, the errors and the log lines. ImageFactory writes the input images. The Conversion
 * helper runs one conversion and saves each converted page as a DICOM file, and DicomFactory reads
 * tags and pixel bytes back from those files. Other slots call KMRasterImageFile's header-only
 * probes (lossyMethod, rasterFormat) directly, check that the ImageMagick security policy refuses
 * script and vector coders, and measure glibc's heap while KMReuseLargeBuffers is in effect.
 * initTestCase starts the library before the other slots run.
 */
#include "DicomFactory.h"
#include "ImageFactory.h"
#include "QuorinTest.h"

#include "KMLog.h"
#include "KMMemory.h"
#include "KMRasterImageFile.h"
#include "ZPageConversion.h"

#include <QBuffer>
#include <QtEndian>

#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <Magick++.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

using ImageFactory::Page;

Q_DECLARE_METATYPE(QList<ImageFactory::Page>)

// One call of convertPages with a completion that saves each page plainly
// into a folder, and everything the call reported.
struct Conversion {
    // The value convertPages returned; every failures row expects false.
    bool ok = false;
    QStringList steps;
    // errorSources and errors grow together, one pair for each addError call, so index i of one
    // belongs to index i of the other.
    QStringList errorSources;
    QList<KMCondition> errors;
    // Only paths whose save succeeded, in the order the pages were completed.
    QStringList targets;
    QStringList log; // "colour text"

    Conversion(const QString &file, const QString &outDir, const QString &source = QString())
    {
        // The log is shared by all conversions, so its length before the call marks where this
        // call's entries begin.
        const int logStart = getLog()->count();
        ZPageConversionSteps s;
        s.showStep = [this](const QString &t) { steps << t; };
        s.addError = [this](const QString &src, const KMCondition &c) {
            errorSources << src;
            errors << c;
        };
        // Captures file, outDir and this by reference; s is local to the constructor.
        s.completePage = [&](ZConvertedPage &page, QString &target) {
            // Target names join the source's base name and the page number: page 2 of "scan.tif"
            // goes to "scan-2.dcm", and pages expects numbering from 1.
            target = outDir + QStringLiteral("/%1-%2.dcm").arg(QFileInfo(file).completeBaseName()).arg(page.number);
            DcmFileFormat ff(page.dataset.get());
            // Saved in explicit little endian; a failed save still returns its condition but adds
            // no target.
            const OFCondition c = ff.saveFile(QFile::encodeName(target).constData(), EXS_LittleEndianExplicit);
            if (c.good())
                targets << target;
            return KMCondition(c);
        };
        QDir().mkpath(outDir);
        // Without a source, the file itself is the source; failures passes an archive path to
        // check that errors name it.
        ok = convertPages(file, source.isEmpty() ? file : source, s);
        // Only entries added during this call are copied, each as "<colour> <text>", e.g. "1 load
        // file successful - number pages: 3".
        for (int i = logStart; i < getLog()->count(); ++i)
            log << QString::number(getLog()->entry(i).color) + QLatin1Char(' ') + getLog()->entry(i).text;
    }
};

class TestPageConversion : public QObject
{
    Q_OBJECT

    static QString value(const QString &file, const DcmTagKey &tag) { return DicomFactory::value(file, tag); }

    // photometric/allocated/stored, e.g. "MONOCHROME2 16/16".
    static QString pixelKind(const QString &file)
    {
        return QStringLiteral("%1 %2/%3")
            .arg(value(file, DCM_PhotometricInterpretation), value(file, DCM_BitsAllocated),
                 value(file, DCM_BitsStored));
    }

private slots:
    // Runs once, before the other slots.
    void initTestCase() { QuorinTest::startLibrary(); }

    // Every kind of page becomes a displayable DICOM image of its own kind,
    // one file per page in page order.
    void pages_data()
    {
        QTest::addColumn<QList<Page>>("pages");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("kinds"); // per target file
        QTest::addColumn<QStringList>("windows"); // "centre/width", empty: no window

        QTest::newRow("16-bit grey TIFF") << QList<Page>{{ImageFactory::Grey16, 200, 100}} << "TIFF"
                                          << QStringList{"MONOCHROME2 16/16"} << QStringList{"ramp"};
        QTest::newRow("8-bit grey PNG") << QList<Page>{{ImageFactory::Grey8, 200, 100}} << "PNG"
                                        << QStringList{"MONOCHROME2 8/8"} << QStringList{"ramp"};
        // A bilevel page is stored one byte per pixel with one bit used, and its window is centre
        // 1, width 2.
        QTest::newRow("1-bit TIFF") << QList<Page>{{ImageFactory::Bilevel, 64, 64}} << "TIFF"
                                    << QStringList{"MONOCHROME2 8/1"} << QStringList{"1/2"};
        // Colour pages carry no window, given as an empty entry.
        QTest::newRow("RGB JPEG") << QList<Page>{{ImageFactory::Rgb, 64, 40}} << "JPEG" << QStringList{"RGB 8/8"}
                                  << QStringList{""};
        QTest::newRow("palette GIF") << QList<Page>{{ImageFactory::Rgb, 64, 40}} << "GIF" << QStringList{"RGB 8/8"}
                                     << QStringList{""};
        QTest::newRow("grey palette GIF") << QList<Page>{{ImageFactory::Grey8, 64, 40}} << "GIF"
                                          << QStringList{"MONOCHROME2 8/8"} << QStringList{"ramp"};
        QTest::newRow("PNG with alpha") << QList<Page>{{ImageFactory::RgbAlpha, 64, 40}} << "PNG"
                                        << QStringList{"RGB 8/8"} << QStringList{""};
        // CMYK input comes out as RGB, like every colour row here.
        QTest::newRow("CMYK TIFF") << QList<Page>{{ImageFactory::Cmyk, 16, 8}} << "TIFF" << QStringList{"RGB 8/8"}
                                   << QStringList{""};
        QTest::newRow("BMP") << QList<Page>{{ImageFactory::Rgb, 33, 17}} << "BMP" << QStringList{"RGB 8/8"}
                             << QStringList{""};
        // Two values at depth 8: no value lies between the extremes the
        // window leaves out, so it spans both.
        QTest::newRow("two-valued 8-bit PNG") << QList<Page>{{ImageFactory::TwoValued8, 32, 24}} << "PNG"
                                              << QStringList{"MONOCHROME2 8/8"} << QStringList{"128/256"};
        QTest::newRow("two-valued 8-bit TIFF") << QList<Page>{{ImageFactory::TwoValued8, 32, 24}} << "TIFF"
                                               << QStringList{"MONOCHROME2 8/8"} << QStringList{"128/256"};
        // Each page keeps its own kind and window, in page order.
        QTest::newRow("three-page TIFF")
            << QList<Page>{{ImageFactory::Grey16, 120, 80}, {ImageFactory::Bilevel, 64, 64}, {ImageFactory::Rgb, 30, 20}}
            << "TIFF" << QStringList{"MONOCHROME2 16/16", "MONOCHROME2 8/1", "RGB 8/8"}
            << QStringList{"ramp", "1/2", ""};
        // Photoshop's layers kept in a TIFF are no pages; the TIFF's own are.
        QTest::newRow("TIFF with Photoshop layers") << QList<Page>{{ImageFactory::Grey8, 60, 45}} << "Photoshop TIFF"
                                                    << QStringList{"MONOCHROME2 8/8"} << QStringList{"ramp"};
        QTest::newRow("two-page TIFF with Photoshop layers")
            << QList<Page>{{ImageFactory::Rgb, 60, 45}, {ImageFactory::Grey16, 30, 20}} << "Photoshop TIFF"
            << QStringList{"RGB 8/8", "MONOCHROME2 16/16"} << QStringList{"", "ramp"};
    }

    void pages()
    {
        QFETCH(QList<Page>, pages);
        QFETCH(QString, format);
        QFETCH(QStringList, kinds);
        QFETCH(QStringList, windows);

        const QString dir = QuorinTest::freshDir(QStringLiteral("pages"));
        // "Photoshop TIFF" is no writer name: it picks the layered writer and the ".tif" ending,
        // while every other format is also the file's ending in lower case.
        const bool layers = format == QLatin1String("Photoshop TIFF");
        const QString file = dir + QStringLiteral("/scan.") + (layers ? QStringLiteral("tif") : format.toLower());
        QVERIFY(layers ? ImageFactory::writeTiffWithPhotoshopLayers(file, pages)
                       : ImageFactory::write(file, pages, format.toLatin1().constData()));

        const Conversion c(file, dir + QStringLiteral("/out"));
        // On failure the message shows the first error's full text, or nothing when no error came.
        QVERIFY2(c.ok, qPrintable(c.errors.isEmpty() ? QString() : c.errors.first().createFullText()));
        // The call's first log line, in colour 1, reports the page count.
        QCOMPARE(c.log.first(), QStringLiteral("1 load file successful - number pages: %1").arg(pages.size()));
        // The first step is compared up to its opening parenthesis; what follows is not checked.
        QCOMPARE(c.steps.first().left(16), QStringLiteral("Lade Bilddatei ("));
        // Both %1 take the page count, so the last step shown belongs to the last page, e.g. page
        // 3 of 3.
        QCOMPARE(c.steps.last(), QStringLiteral("Verarbeite Seite %1 von %1 - Erstelle DICOM-Ziel-Datei").arg(pages.size()));
        // One target per page, none missing and none extra.
        QCOMPARE(c.targets.size(), pages.size());
        for (int i = 0; i < pages.size(); ++i) {
            const QString &t = c.targets.at(i);
            QCOMPARE(QFileInfo(t).fileName(), QStringLiteral("scan-%1.dcm").arg(i + 1));
            QCOMPARE(pixelKind(t), kinds.at(i));
            // Every page is stored as a Secondary Capture image with an instance UID of its own.
            QCOMPARE(value(t, DCM_SOPClassUID), QStringLiteral("1.2.840.10008.5.1.4.1.1.7"));
            QVERIFY(!value(t, DCM_SOPInstanceUID).isEmpty());
            QCOMPARE(value(t, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 100"));
            QCOMPARE(value(t, DCM_Rows).toInt(), pages.at(i).height);
            QCOMPARE(value(t, DCM_Columns).toInt(), pages.at(i).width);
            // Both tags missing give "/", which the rows with an empty window expect.
            const QString window = value(t, DCM_WindowCenter) + QLatin1Char('/') + value(t, DCM_WindowWidth);
            if (windows.at(i).isEmpty()) {
                QCOMPARE(window, QStringLiteral("/"));
            } else if (windows.at(i) == QLatin1String("ramp")) {
                // The window spans the ramp's values.
                const ImageFactory::Kind kind = pages.at(i).kind;
                // lo and hi are the ramp's values at its first and last column.
                const double lo = ImageFactory::greyValue(kind, 0, pages.at(i).width);
                const double hi = ImageFactory::greyValue(kind, pages.at(i).width - 1, pages.at(i).width);
                const double centre = value(t, DCM_WindowCenter).toDouble();
                const double width = value(t, DCM_WindowWidth).toDouble();
                // If the ramp ran from 0 to 1000, the centre would have to lie within 500 ± 51 and
                // the width between 900 and 1102.
                QVERIFY2(qAbs(centre - (lo + hi) / 2) <= (hi - lo) * 0.05 + 1, qPrintable(window));
                QVERIFY2(width >= (hi - lo) * 0.9 && width <= (hi - lo) * 1.1 + 2, qPrintable(window));
            } else {
                QCOMPARE(window, windows.at(i));
            }
        }
    }

    // The pixels arrive as they were: grey values exactly, bilevel as 0/1,
    // transparency laid over white, and JPEG marked as lossy.
    void pixelValues()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("pixels"));
        const QString grey = dir + QStringLiteral("/grey.tif");
        // A 100 x 10 ramp of 16-bit grey.
        QVERIFY(ImageFactory::write(grey, Page{ImageFactory::Grey16, 100, 10}));
        const Conversion g(grey, dir + QStringLiteral("/out"));
        QVERIFY(g.ok);
        const QByteArray px = DicomFactory::pixelBytes(g.targets.first());
        // Two bytes per pixel: 100 * 10 * 2 = 2000.
        QCOMPARE(px.size(), 100 * 10 * 2);
        const auto *words = reinterpret_cast<const quint16 *>(px.constData());
        // Row 5 starts at word 500; columns 0, 37 and 99 cover both ends and a point between, each
        // compared with the ramp's own value.
        for (int x : {0, 37, 99})
            QCOMPARE(words[5 * 100 + x], ImageFactory::greyValue(ImageFactory::Grey16, x, 100));

        const QString bilevel = dir + QStringLiteral("/bw.tif");
        QVERIFY(ImageFactory::write(bilevel, Page{ImageFactory::Bilevel, 16, 16}));
        const Conversion b(bilevel, dir + QStringLiteral("/out"));
        const QByteArray bw = DicomFactory::pixelBytes(b.targets.first());
        // One byte per pixel, so byte 8 is pixel (8,0).
        QCOMPARE(quint8(bw.at(0)), quint8(0));  // black square at (0,0)
        QCOMPARE(quint8(bw.at(8)), quint8(1));  // white square at (8,0)

        const QString alpha = dir + QStringLiteral("/alpha.png");
        QVERIFY(ImageFactory::write(alpha, Page{ImageFactory::RgbAlpha, 20, 4}, "PNG"));
        const Conversion a(alpha, dir + QStringLiteral("/out"));
        const QByteArray rgb = DicomFactory::pixelBytes(a.targets.first());
        QCOMPARE(rgb.left(3), QByteArray("\xff\xff\xff", 3)); // transparent: white
        // Pixel 19 is the last of row 0 in a 20-pixel row, and byte 57 is its red sample.
        QCOMPARE(quint8(rgb.at(19 * 3)), quint8(200));       // opaque: its colour

        const QString cmyk = dir + QStringLiteral("/cyan.tif");
        QVERIFY(ImageFactory::write(cmyk, Page{ImageFactory::Cmyk, 4, 4}));
        const Conversion k(cmyk, dir + QStringLiteral("/out"));
        QCOMPARE(DicomFactory::pixelBytes(k.targets.first()).left(3), QByteArray("\x00\xff\xff", 3)); // cyan in RGB

        const QString jpeg = dir + QStringLiteral("/photo.jpg");
        QVERIFY(ImageFactory::write(jpeg, Page{ImageFactory::Rgb, 16, 16}, "JPEG"));
        const Conversion j(jpeg, dir + QStringLiteral("/out"));
        // The JPEG page is marked lossy with "01".
        QCOMPARE(value(j.targets.first(), DCM_LossyImageCompression), QStringLiteral("01"));
        // The 16-bit TIFF page from g has no such tag, which reads as an empty string.
        QCOMPARE(value(g.targets.first(), DCM_LossyImageCompression), QString());
    }

    // Transparency over part of a page is laid over white; an alpha channel
    // that is transparent everywhere (a 32-bit BMP whose fourth byte old
    // writers leave 0) is no alpha, and the page keeps its colours.
    void transparency_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("header"); // BMP's info header; 0: a PNG transparent on its left half
        QTest::addColumn<int>("alpha");  // BMP's fourth byte
        QTest::addColumn<QByteArray>("left");  // RGB at (1, 2)
        QTest::addColumn<QByteArray>("right"); // RGB at (18, 2)
        const QByteArray left("\xc8\x02\x01", 3), right("\xc8\x02\x12", 3);
        // 40, 108 and 124 are the sizes of the BMP info header, the V4 header and the V5 header.
        QTest::newRow("32-bit BMP, fourth byte 0") << "old.bmp" << 40 << 0 << left << right;
        QTest::newRow("32-bit BMP V4, alpha 0 everywhere") << "v4.bmp" << 108 << 0 << left << right;
        QTest::newRow("32-bit BMP V5, alpha 0 everywhere") << "v5.bmp" << 124 << 0 << left << right;
        QTest::newRow("32-bit BMP V5, opaque") << "opaque.bmp" << 124 << 255 << left << right;
        // The PNG's left half is transparent, so (1,2) comes out white while (18,2) keeps its
        // colour.
        QTest::newRow("PNG, left half transparent") << "half.png" << 0 << 0 << QByteArray("\xff\xff\xff", 3)
                                                   << QByteArray("\xc8\x82\x1e", 3);
    }

    void transparency()
    {
        QFETCH(QString, name);
        QFETCH(int, header);
        QFETCH(int, alpha);
        QFETCH(QByteArray, left);
        QFETCH(QByteArray, right);
        const QString dir = QuorinTest::freshDir(QStringLiteral("transparency"));
        const QString file = dir + QLatin1Char('/') + name;
        const int w = 20, h = 4;
        // A positive header size picks the 32-bit BMP writer with that header and fourth byte; 0
        // picks the PNG.
        if (header > 0)
            QVERIFY(ImageFactory::writeBmp32(file, w, h, quint8(alpha), header));
        else
            QVERIFY(ImageFactory::write(file, Page{ImageFactory::RgbAlpha, w, h}, "PNG"));
        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY(c.ok);
        QCOMPARE(pixelKind(c.targets.first()), QStringLiteral("RGB 8/8"));
        const QByteArray rgb = DicomFactory::pixelBytes(c.targets.first());
        // Three bytes per pixel: 20 * 4 * 3 = 240.
        QCOMPARE(rgb.size(), w * h * 3);
        // Pixel (x, y) starts at byte (y * w + x) * 3, so (1,2) starts at 123 and (18,2) at 174.
        QCOMPARE(rgb.mid((2 * w + 1) * 3, 3).toHex(), left.toHex());
        QCOMPARE(rgb.mid((2 * w + 18) * 3, 3).toHex(), right.toHex());
    }

    // Each frame of an animation becomes a page as it is shown: the whole
    // canvas, the frames before it underneath as their disposal leaves them.
    void animation_data()
    {
        // Each row names the writer, the disposal value given to the second, blue frame only, and
        // the hex RGB that page 3 must show at (25,18).
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("dispose");       // of the blue frame
        QTest::addColumn<QByteArray>("under"); // page 3 where the blue patch was
        // GIF can take the blue patch away again; WebP leaves it.
        QTest::newRow("GIF") << "GIF" << 3 << QByteArray("ff0000");
        QTest::newRow("WebP") << "WEBP" << 1 << QByteArray("0000ff");
    }

    void animation()
    {
        QFETCH(QString, format);
        QFETCH(int, dispose);
        QFETCH(QByteArray, under);
        const QString dir = QuorinTest::freshDir(QStringLiteral("animation"));
        const QString file = dir + QStringLiteral("/anim.") + format.toLower();
        const int w = 60, h = 50;
        // Red canvas, a blue patch, a green patch.
        QVERIFY(ImageFactory::writeAnimation(file, w, h,
                                             {{0, 0, w, h, 0xff0000, 1},
                                              {20, 15, 10, 8, 0x0000ff, dispose},
                                              {40, 30, 6, 6, 0x00ff00, 1}},
                                             format.toLatin1().constData()));
        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY2(c.ok, qPrintable(c.errors.isEmpty() ? QString() : c.errors.first().createFullText()));
        // Three frames give three pages.
        QCOMPARE(c.targets.size(), 3);
        // Hex of the three bytes of pixel (x, y) in a row-major RGB page w pixels wide.
        auto at = [w](const QByteArray &rgb, int x, int y) { return rgb.mid((y * w + x) * 3, 3).toHex(); };
        const QByteArray red("ff0000"), blue("0000ff"), green("00ff00");
        QList<QByteArray> pages;
        for (const QString &t : c.targets) {
            // Every page is the full 60 x 50 canvas, not the size of its patch.
            QCOMPARE(value(t, DCM_Columns).toInt(), w);
            QCOMPARE(value(t, DCM_Rows).toInt(), h);
            pages << DicomFactory::pixelBytes(t);
            QCOMPARE(pages.last().size(), w * h * 3);
        }
        // (25,18) lies in the blue patch, which page 1 does not have yet.
        QCOMPARE(at(pages[0], 25, 18), red);
        QCOMPARE(at(pages[1], 0, 0), red); // where the patch does not cover
        QCOMPARE(at(pages[1], 20, 15), blue);
        QCOMPARE(at(pages[1], 29, 22), blue);
        // Column 30 is just right of the patch.
        QCOMPARE(at(pages[1], 30, 22), red);
        // Page 3 shows at this spot whatever the blue frame's disposal left there.
        QCOMPARE(at(pages[2], 25, 18), under);
        QCOMPARE(at(pages[2], 42, 32), green);
        // The last pixel, (59,49), lies outside both patches and stays red.
        QCOMPARE(at(pages[2], 59, 49), red);
    }

    // Pixels that went through lossy coding are marked so, with the method;
    // losslessly coded JPEG 2000 and WebP are not.
    void lossyCompression_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format"); // "9/7 J2K", "9/7 JP2": irreversible JPEG 2000
        // Kind as an int; "9/7 " rows ignore it because they write their own image.
        QTest::addColumn<int>("kind");
        // lossless goes to ImageFactory::write as the coding choice; the "9/7 " rows ignore it
        // too.
        QTest::addColumn<bool>("lossless");
        QTest::addColumn<QString>("lossy");
        QTest::addColumn<QString>("method");
        // lossy is the expected LossyImageCompression value and method the expected
        // LossyImageCompressionMethod; both are empty for lossless coding.
        QTest::newRow("JPEG") << "p.jpg" << "JPEG" << int(ImageFactory::Rgb) << false << "01" << "ISO_10918_1";
        QTest::newRow("JPEG 2000, 9/7 wavelet (J2K)") << "p.j2k" << "9/7 J2K" << int(ImageFactory::Grey8) << false
                                                      << "01" << "ISO_15444_1";
        QTest::newRow("JPEG 2000, 9/7 wavelet (JP2)") << "p.jp2" << "9/7 JP2" << int(ImageFactory::Grey8) << false
                                                      << "01" << "ISO_15444_1";
        QTest::newRow("JPEG 2000, 5/3 wavelet (J2K)") << "p.j2k" << "J2K" << int(ImageFactory::Grey8) << true << ""
                                                      << "";
        QTest::newRow("JPEG 2000, 5/3 wavelet (JP2)") << "p.jp2" << "JP2" << int(ImageFactory::Rgb) << true << ""
                                                      << "";
        QTest::newRow("WebP lossy") << "p.webp" << "WEBP" << int(ImageFactory::Rgb) << false << "01" << "WEBP";
        QTest::newRow("WebP lossy with alpha") << "p.webp" << "WEBP" << int(ImageFactory::RgbAlpha) << false << "01"
                                               << "WEBP";
        QTest::newRow("WebP lossless") << "p.webp" << "WEBP" << int(ImageFactory::Rgb) << true << "" << "";
        QTest::newRow("PNG") << "p.png" << "PNG" << int(ImageFactory::Rgb) << true << "" << "";
    }

    void lossyCompression()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QFETCH(int, kind);
        QFETCH(bool, lossless);
        QFETCH(QString, lossy);
        QFETCH(QString, method);
        const QString dir = QuorinTest::freshDir(QStringLiteral("lossy"));
        const QString file = dir + QLatin1Char('/') + name;
        // "9/7 J2K" calls writeIrreversibleJpeg2000 with "J2K", the text after the four-character
        // prefix.
        if (format.startsWith(QLatin1String("9/7 ")))
            QVERIFY(ImageFactory::writeIrreversibleJpeg2000(file, 32, 24, format.mid(4).toLatin1().constData()));
        else
            QVERIFY(ImageFactory::write(file, Page{ImageFactory::Kind(kind), 32, 24}, format.toLatin1().constData(),
                                        lossless));
        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY2(c.ok, qPrintable(c.errors.isEmpty() ? QString() : c.errors.first().createFullText()));
        QCOMPARE(value(c.targets.first(), DCM_LossyImageCompression), lossy);
        QCOMPARE(value(c.targets.first(), DCM_LossyImageCompressionMethod), method);
    }

    // Lossy or lossless is read from the headers alone, however they are
    // laid out, and a header that runs past the file ends the search.
    void lossyMethodFromHeaders_data()
    {
        // Two-byte big-endian value: be16(12) gives the bytes 0x00 0x0c.
        auto be16 = [](int v) { return QByteArray(1, char(v >> 8)) + char(v & 0xff); };
        auto le32 = [](quint32 v) {
            QByteArray b(4, '\0');
            qToLittleEndian<quint32>(v, b.data());
            return b;
        };
        auto be32 = [](quint32 v) {
            QByteArray b(4, '\0');
            qToBigEndian<quint32>(v, b.data());
            return b;
        };
        // Each JPEG 2000 segment is a marker and a length that counts its own two bytes plus the
        // body: siz is 4 = 2 + 2 zero bytes, comment is 6 = 2 + "abcd", and tile is 10 = 2 + 8.
        const QByteArray soc("\xff\x4f"), siz = QByteArray("\xff\x51") + be16(4) + QByteArray(2, '\0');
        const QByteArray comment = QByteArray("\xff\x64") + be16(6) + "abcd";
        const QByteArray tile = QByteArray("\xff\x90") + be16(10) + QByteArray(8, '\0');
        // COD's length 12 covers the 2 length bytes, the 9 fixed bytes and the transform byte
        // last; lossyJ2k ends in 0 and losslessJ2k in 1, which the rows expect as 9/7 and 5/3.
        auto cod = [&](char transform) {
            return QByteArray("\xff\x52") + be16(12) + QByteArray("\0\0\0\x01\0\x05\x04\x04\0", 9) + transform;
        };
        const QByteArray lossyJ2k = soc + siz + cod(0), losslessJ2k = soc + siz + cod(1);
        // A JP2 box is a big-endian length that counts its 8-byte header, then the 4-character
        // type, then the body.
        auto box = [&](const char *type, const QByteArray &body) {
            return be32(quint32(8 + body.size())) + type + body;
        };
        const QByteArray jp2Start = box("jP  ", "\r\n\x87\n") + box("ftyp", "jp2 \0\0\0\0jp2 ");
        // A RIFF chunk is its type, the little-endian size of the body alone, the body, and one
        // pad byte for an odd size: chunk("ALPH", "abc") is 4 + 4 + 3 + 1 = 12 bytes.
        auto chunk = [&](const char *type, const QByteArray &body) {
            return QByteArray(type, 4) + le32(quint32(body.size())) + body + QByteArray(body.size() % 2, '\0');
        };
        // The RIFF size counts "WEBP" and the chunks but not the 8 bytes before it.
        auto riff = [&](const QByteArray &chunks) {
            return "RIFF" + le32(quint32(4 + chunks.size())) + "WEBP" + chunks;
        };
        // An animation frame chunk is 16 zero bytes of frame header followed by the frame's image
        // chunk.
        auto frame = [&](const QByteArray &image) { return chunk("ANMF", QByteArray(16, '\0') + image); };
        const QByteArray vp8 = chunk("VP8 ", QByteArray(11, 'x')), vp8l = chunk("VP8L", QByteArray(9, 'y'));
        const QByteArray vp8x = chunk("VP8X", QByteArray(10, '\0'));

        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("method");
        // Only the first four bytes of a JPEG are given, and they are enough for its method.
        QTest::newRow("JPEG") << "JPEG" << QByteArray("\xff\xd8\xff\xe0") << "ISO_10918_1";
        QTest::newRow("PNG") << "PNG" << QByteArray("\x89PNG\r\n\x1a\n") << "";
        QTest::newRow("J2K 9/7") << "J2K" << lossyJ2k << "ISO_15444_1";
        QTest::newRow("J2K 5/3") << "J2K" << losslessJ2k << "";
        // A comment segment before COD is skipped by its length, and COD is still found.
        QTest::newRow("J2K COD after a comment") << "J2K" << soc + siz + comment + cod(0) << "ISO_15444_1";
        // A tile-part marker ahead of any COD ends the search without a method.
        QTest::newRow("J2K tile before any COD") << "J2K" << soc + siz + tile + cod(0) << "";
        // The missing last byte is COD's transform, so no method is given.
        QTest::newRow("J2K cut inside COD") << "J2K" << lossyJ2k.chopped(1) << "";
        // A length of 0 cannot even cover its own two bytes, and no method is given.
        QTest::newRow("J2K segment of length 0") << "J2K" << soc + QByteArray("\xff\x51\0\0", 4) + cod(0) << "";
        // Boxes before the codestream box are skipped by their lengths.
        QTest::newRow("JP2 9/7") << "JP2" << jp2Start + box("jp2h", QByteArray(30, 'h')) + box("jp2c", lossyJ2k)
                                 << "ISO_15444_1";
        QTest::newRow("JP2 5/3") << "JP2" << jp2Start + box("jp2c", losslessJ2k) << "";
        // A length of 1 means a 64-bit length follows the type, here a high word of 0 and a low
        // word of 16 + the codestream size; the 16 counts the 4-byte length, the 4-byte type and
        // the 8-byte length.
        QTest::newRow("JP2 codestream box with 64-bit length")
            << "JP2" << jp2Start + be32(1) + "jp2c" + be32(0) + be32(quint32(16 + lossyJ2k.size())) + lossyJ2k
            << "ISO_15444_1";
        // A length of 0 makes the box run to the end of the file.
        QTest::newRow("JP2 codestream box to the end") << "JP2" << jp2Start + be32(0) + "jp2c" + lossyJ2k
                                                       << "ISO_15444_1";
        // A jp2h box claiming more bytes than the file has ends the search before the codestream
        // box.
        QTest::newRow("JP2 box longer than the file")
            << "JP2" << jp2Start + be32(0x7fffffff) + "jp2h" + box("jp2c", lossyJ2k) << "";
        QTest::newRow("WebP VP8") << "WEBP" << riff(vp8) << "WEBP";
        QTest::newRow("WebP VP8L") << "WEBP" << riff(vp8l) << "";
        QTest::newRow("WebP VP8X, alpha, VP8") << "WEBP" << riff(vp8x + chunk("ALPH", "abc") + vp8) << "WEBP";
        QTest::newRow("WebP VP8X, profile, VP8L") << "WEBP" << riff(vp8x + chunk("ICCP", "icc") + vp8l) << "";
        // A lossy second frame is enough to make the file lossy, although the first frame is
        // lossless.
        QTest::newRow("WebP animation, lossy second frame")
            << "WEBP" << riff(vp8x + chunk("ANIM", QByteArray(6, '\0')) + frame(vp8l) + frame(vp8)) << "WEBP";
        QTest::newRow("WebP animation, lossless frames")
            << "WEBP" << riff(vp8x + chunk("ANIM", QByteArray(6, '\0')) + frame(vp8l) + frame(vp8l)) << "";
        // The ICCP size runs past the end of the file, and the result is empty although a VP8
        // chunk follows it.
        QTest::newRow("WebP chunk longer than the file")
            << "WEBP" << riff(vp8x + QByteArray("ICCP\xff\xff\xff\xff") + vp8) << "";
        QTest::newRow("WebP cut in a chunk header") << "WEBP" << riff(vp8x).chopped(3) << "";
    }

    void lossyMethodFromHeaders()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, method);
        // lossyMethod reads the row's bytes from this device alone.
        QBuffer buffer(&bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QCOMPARE(KMRasterImageFile::lossyMethod(format, buffer), method);
    }

    // A few extreme pixels do not stretch the window of a grey page.
    void windowIgnoresOutliers()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("outliers"));
        const QString file = dir + QStringLiteral("/o.tif");
        QVERIFY(ImageFactory::write(file, Page{ImageFactory::Grey16, 200, 100, true}));
        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY(c.ok);
        // The width must lie between 45000 and 50000; a window stretched to the extreme pixels
        // would be wider.
        const double width = value(c.targets.first(), DCM_WindowWidth).toDouble();
        QVERIFY2(width < 50000, qPrintable(QString::number(width)));
        QVERIFY(width > 45000);
    }

    // While a job keeps freed image buffers on the heap, ImageMagick's
    // buffer of a page serves the next page of its size, also where a line
    // logged for the page lies right behind it; otherwise the heap grows
    // by a page for many pages. On a thread of its own, whose heap holds
    // nothing else yet.
    void freedPagesServeTheNextPages()
    {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
        // Other allocators, and the sanitizer's own, would not show glibc's reuse.
        QSKIP("measures glibc's heap");
#else
        KMRasterImageFile::applySecurityPolicy();
        // The guard stays in effect until the slot ends, and the job thread runs and finishes
        // within that time.
        const KMReuseLargeBuffers onHeap;
        // 512 KiB lies above glibc's default mmap threshold of 128 KiB, so such a page could
        // otherwise get a mapping of its own.
        const size_t pageBytes = 512 * 1024;
        QSet<void *> places;
        bool allocated = true;
        // places and allocated are written only on the job thread and read only after join.
        std::thread job([&] {
            std::vector<QByteArray> logged;
            // 24 pages, stopping early if one cannot be had.
            for (int i = 0; i < 24 && allocated; ++i) {
                void *page = MagickCore::AcquireAlignedMemory(1, pageBytes);
                allocated = page != nullptr;
                places.insert(page);
                // A 100-byte buffer is allocated while the page is held and kept until the thread
                // ends, so it can sit right behind the freed page.
                logged.emplace_back(100, 'x');
                MagickCore::RelinquishAlignedMemory(page);
            }
        });
        job.join();
        QVERIFY(allocated);
        // At most two distinct addresses for the 24 pages; the message gives the count.
        QVERIFY2(places.size() <= 2, qPrintable(QStringLiteral("24 pages at %1 places").arg(places.size())));
#endif
    }

    // A job that kept its buffers on the heap leaves them there for the
    // jobs after it: an image-sized buffer gets no mapping of its own.
    void buffersStayOnTheHeapAfterAJob()
    {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
        QSKIP("measures glibc's heap");
#else
        { const KMReuseLargeBuffers job; }
        // The guard made and ended just above stands for a finished job; hblks counts the blocks
        // glibc has mapped with mmap.
        const size_t mappedBefore = mallinfo2().hblks;
        // Kept where the compiler cannot leave the allocation out.
        static void *volatile page;
        // 2 MiB, well above glibc's default mmap threshold.
        page = std::malloc(2 * 1024 * 1024);
        QVERIFY(page);
        const size_t mappedWith = mallinfo2().hblks;
        std::free(page);
        // No new mapped block means the 2 MiB came from the heap.
        QCOMPARE(mappedWith, mappedBefore);
#endif
    }

    // Every failure is one error row naming the source, one log line in
    // colour 0, and no success; files that are no raster image never reach
    // ImageMagick.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: made by the row's name
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("rowText");
        QTest::addColumn<QString>("detailPart");
        // Pages saved before the failure; only the row with a broken second page expects one.
        QTest::addColumn<int>("written");

        // The ending says TIFF, but the bytes are text.
        QTest::newRow("text file") << QByteArray("Befund vom 3.4.2019\n") << "befund.tif"
                                   << "Fehler beim Laden der Datei" << "Dateiformat wird nicht unterstützt" << 0;
        // The refusal names what is read and what never is.
        QTest::newRow("refusal names the formats read") << QByteArray("Befund\n") << "befund.txt"
                                                        << "Fehler beim Laden der Datei" << "TGA (.tga" << 0;
        QTest::newRow("refusal names the kinds refused") << QByteArray("Befund\n") << "befund.txt"
                                                         << "Fehler beim Laden der Datei" << "Hilfsprogramm" << 0;
        // An empty file is refused like a text file.
        QTest::newRow("empty file") << QByteArray() << "empty.jpg" << "Fehler beim Laden der Datei"
                                    << "Dateiformat wird nicht unterstützt" << 0;
        // SVG bytes named ".png" are refused by their first bytes, whatever the ending says.
        QTest::newRow("SVG named png")
            << QByteArray("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                          "<image href=\"text:/etc/passwd\" width=\"10\" height=\"10\"/></svg>")
            << "drawing.png" << "Fehler beim Laden der Datei" << "Dateiformat wird nicht unterstützt" << 0;
        QTest::newRow("PostScript") << QByteArray("%!PS-Adobe-3.0\n(hello) print quit\n") << "page.ps"
                                    << "Fehler beim Laden der Datei" << "Dateiformat wird nicht unterstützt" << 0;
        QTest::newRow("MVG") << QByteArray("push graphic-context\nviewbox 0 0 10 10\nimage over 0,0 0,0 'x.png'\n")
                             << "scan.gif" << "Fehler beim Laden der Datei" << "Dateiformat wird nicht unterstützt" << 0;
        // A TIFF signature with nothing behind it fails while decoding; an empty detailPart
        // accepts any details.
        QTest::newRow("TIFF head, no image") << QByteArray("II*\0\0\0\0\0garbage", 15) << "bad.tif"
                                             << "Fehler beim Laden der Datei" << "" << 0;
        QTest::newRow("GIF without image") << QByteArray("GIF89a\x0a\0\x0a\0\0\0\0;", 14) << "none.gif"
                                           << "Fehler beim Laden der Datei" << "" << 0;
        // A PNG whose header claims 16000 x 9000 is refused with a detail about its size.
        QTest::newRow("PNG claiming 16000 x 9000") << QByteArray() << "lying.png" << "Fehler beim Laden der Datei"
                                                   << "zu groß" << 0;
        // The larger claim also fails, with any details accepted.
        QTest::newRow("PNG claiming 60000 x 60000") << QByteArray() << "huge.png" << "Fehler beim Laden der Datei"
                                                    << "" << 0;
        // Each frame is shown on the whole canvas: a small frame does not
        // make a large canvas cheap.
        QTest::newRow("GIF canvas 60000 x 60000") << QByteArray() << "canvas.gif" << "Fehler beim Laden der Datei"
                                                  << "zu groß" << 0;
        // A page is decoded only when it is converted; ImageMagick's error on
        // it fails the file as on the first read, with the text it gives.
        QTest::newRow("second page broken") << QByteArray() << "broken.tif" << "Fehler beim Laden der Datei"
                                            << "Read error" << 1;
        QTest::newRow("RGB TIFF short of rows") << QByteArray() << "short.tif" << "Fehler beim Laden der Datei"
                                                << "Not enough data for scanline 0" << 0;
        // Libtiff reports the short strip of a plane through the same channel; ImageMagick
        // then keeps the part of the page it read.
        QTest::newRow("planar RGB TIFF, strips short of a plane")
            << QByteArray() << "planar.tif" << "Fehler beim Laden der Datei" << "Not enough data for scanline 0" << 0;
        // A name's ending names a format only where the first bytes name none.
        QTest::newRow("text named tga") << QByteArray("Befund vom 3.4.2019\n") << "befund.tga"
                                        << "Fehler beim Laden der Datei" << "" << 0;
        QTest::newRow("missing file") << QByteArray() << "missing.tif" << "Fehler beim Laden der Datei"
                                      << "nicht geöffnet" << 0;
    }

    void failures()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, name);
        QFETCH(QString, rowText);
        QFETCH(QString, detailPart);
        QFETCH(int, written);

        const QString dir = QuorinTest::freshDir(QStringLiteral("failures"));
        const QString file = dir + QLatin1Char('/') + name;
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        // Rows with no content are made by their data tag.
        if (tag == QLatin1String("PNG claiming 16000 x 9000"))
            QVERIFY(ImageFactory::writeLyingPng(file, 16000, 9000));
        else if (tag == QLatin1String("PNG claiming 60000 x 60000"))
            QVERIFY(ImageFactory::writeLyingPng(file, 60000, 60000));
        else if (tag == QLatin1String("GIF canvas 60000 x 60000")) {
            // An 8 x 8 animation whose header is patched below.
            QVERIFY(ImageFactory::writeAnimation(file, 8, 8, {{0, 0, 8, 8, 0xff0000, 1}, {2, 2, 2, 2, 0x00ff00, 1}}));
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(6)); // logical screen width and height
            // The four bytes replace the width and height the writer stored, so the canvas takes
            // the row's size while the frames stay 8 x 8.
            QCOMPARE(f.write(QByteArray("\x60\xea\x60\xea", 4)), qint64(4));
        } else if (tag == QLatin1String("second page broken"))
            QVERIFY(ImageFactory::writeTiffWithBrokenSecondPage(file));
        else if (tag == QLatin1String("RGB TIFF short of rows"))
            QVERIFY(ImageFactory::writeTiffShortOfRows(file));
        else if (tag == QLatin1String("planar RGB TIFF, strips short of a plane"))
            QVERIFY(ImageFactory::writePlanarTiffInShortStrips(file));
        else if (tag != QLatin1String("missing file")) {
            // Every other row except "missing file" writes its content, which is empty for "empty
            // file".
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }

        // An archive path other than the file, so errorSources shows which path the error is
        // charged to.
        const QString source = dir + QStringLiteral("/archive.zip");
        const Conversion c(file, dir + QStringLiteral("/out"), source);
        QVERIFY(!c.ok);
        QCOMPARE(c.errors.size(), 1);
        QCOMPARE(c.errorSources.first(), source);
        QCOMPARE(c.errors.first().text(), rowText);
        QVERIFY(c.errors.first().bad());
        // An empty detailPart matches any details, since every string contains the empty string.
        QVERIFY2(c.errors.first().details().contains(detailPart), qPrintable(c.errors.first().details()));
        QCOMPARE(c.targets.size(), written);
        // The out folder must hold exactly the saved pages, with no file left over from the
        // failure.
        QCOMPARE(QDir(dir + QStringLiteral("/out")).entryList(QDir::Files).size(), written);
        // The call's last log line is in colour 0.
        QVERIFY(c.log.last().startsWith(QLatin1String("0 failed to load")));
    }

    // A warning of ImageMagick is logged in colour 0, and the page is converted.
    void warningIsLogged_data()
    {
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("kind");
        // A text chunk with a wrong checksum is damage libpng only warns about.
        QTest::newRow("tEXt checksum") << "tEXt: CRC error" << "MONOCHROME2 8/8";
        // ImageMagick leaves this one on the image it returns, where laying
        // the page over white would meet it again.
        QTest::newRow("iCCP window size") << "iCCP: invalid window size" << "RGB 8/8";
    }

    void warningIsLogged()
    {
        QFETCH(QString, warning);
        QFETCH(QString, kind);
        const QString dir = QuorinTest::freshDir(QStringLiteral("warning"));
        const QString file = dir + QStringLiteral("/w.png");
        // The iCCP row has its own writer; the other row inserts a broken text chunk into a plain
        // grey PNG.
        if (QByteArray(QTest::currentDataTag()).startsWith("iCCP")) {
            QVERIFY(ImageFactory::writePngWithBrokenIccp(file));
        } else {
            QVERIFY(ImageFactory::write(file, Page{ImageFactory::Grey8, 16, 8}, "PNG"));
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QByteArray b = f.readAll();
            // A length of 13, the tEXt type, the 13 bytes of "Comment\0hello", and four zero bytes
            // in place of its checksum: 4 + 4 + 13 + 4 = 25 bytes.
            const QByteArray text("\0\0\0\x0dtEXtComment\0hello\0\0\0\0", 25);
            // 33 is the 8-byte PNG signature plus the 25-byte header chunk (length, type, 13 data
            // bytes, checksum).
            b.insert(33, text); // after the signature and the header chunk
            f.seek(0);
            // The file only grows, so writing from 0 replaces all of it.
            f.write(b);
        }

        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY2(c.ok, qPrintable(c.errors.isEmpty() ? QString() : c.errors.first().createFullText()));
        QCOMPARE(c.targets.size(), 1);
        // filter matches by substring: the warning line starts with colour 0 and this header line,
        // with ImageMagick's text after the newline.
        const QStringList logged = c.log.filter(QStringLiteral("0 warning while loading the file\n"));
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().contains(warning), qPrintable(logged.first()));
        // The page keeps its kind: grey stays grey, and the iCCP page comes out RGB.
        QCOMPARE(pixelKind(c.targets.first()), kind);
    }

    // Raster formats that ImageMagick decodes itself are read, known by
    // their first bytes or, without a signature, by the name's ending; each
    // page becomes a valid Secondary Capture image.
    void otherRasterFormats_data()
    {
        QTest::addColumn<QString>("format"); // ImageMagick's writer
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<Page>>("pages");
        QTest::addColumn<QString>("photometric");

        const QList<Page> rgb{{ImageFactory::Rgb, 33, 17}};
        const QList<Page> grey{{ImageFactory::Grey8, 33, 17}};
        const QList<Page> bilevel{{ImageFactory::Bilevel, 32, 16}};
        QTest::newRow("ICO") << "ICO" << "logo.ico" << rgb << "RGB";
        QTest::newRow("TGA") << "TGA" << "scan.tga" << rgb << "RGB";
        // A TGA named ".VST"; without a signature, this ending is also taken as TGA.
        QTest::newRow("TGA, other ending") << "TGA" << "scan.VST" << rgb << "RGB";
        QTest::newRow("PCX") << "PCX" << "scan.pcx" << rgb << "RGB";
        // Two pages, and only the last one, RGB, is checked for photometric and size.
        QTest::newRow("DCX, two pages") << "DCX" << "fax.dcx" << QList<Page>{grey.first(), rgb.first()} << "RGB";
        QTest::newRow("PSD") << "PSD" << "scan.psd" << rgb << "RGB";
        QTest::newRow("SGI") << "SGI" << "scan.sgi" << rgb << "RGB";
        QTest::newRow("XPM") << "XPM" << "icon.xpm" << rgb << "RGB";
        QTest::newRow("DDS") << "DDS" << "tex.dds" << rgb << "RGB";
        QTest::newRow("PICT") << "PICT" << "scan.pct" << rgb << "RGB";
        QTest::newRow("Sun raster") << "SUN" << "scan.ras" << rgb << "RGB";
        QTest::newRow("VIFF") << "VIFF" << "scan.viff" << rgb << "RGB";
        QTest::newRow("XBM") << "XBM" << "mask.xbm" << bilevel << "MONOCHROME2";
        QTest::newRow("XWD") << "XWD" << "dump.xwd" << rgb << "RGB";
        QTest::newRow("MIFF") << "MIFF" << "scan.miff" << grey << "MONOCHROME2";
        QTest::newRow("DPX") << "DPX" << "film.dpx" << rgb << "RGB";
        QTest::newRow("Cineon") << "CIN" << "film.cin" << rgb << "RGB";
        QTest::newRow("FITS") << "FITS" << "plate.fits" << grey << "MONOCHROME2";
        QTest::newRow("Radiance HDR") << "HDR" << "light.hdr" << rgb << "RGB";
        QTest::newRow("JNG") << "JNG" << "photo.jng" << rgb << "RGB";
        QTest::newRow("MNG") << "MNG" << "movie.mng" << rgb << "RGB";
        QTest::newRow("PAM") << "PAM" << "scan.pam" << rgb << "RGB";
        QTest::newRow("PFM") << "PFM" << "scan.pfm" << grey << "MONOCHROME2";
        QTest::newRow("WBMP") << "WBMP" << "sign.wbmp" << bilevel << "MONOCHROME2";
        QTest::newRow("OTB") << "OTB" << "sign.otb" << bilevel << "MONOCHROME2";
        QTest::newRow("Palm") << "PALM" << "scan.palm" << rgb << "RGB";
    }

    void otherRasterFormats()
    {
        QFETCH(QString, format);
        QFETCH(QString, name);
        QFETCH(QList<Page>, pages);
        QFETCH(QString, photometric);

        const QString dir = QuorinTest::freshDir(QStringLiteral("formats"));
        const QString file = dir + QLatin1Char('/') + name;
        QVERIFY(ImageFactory::write(file, pages, format.toLatin1().constData()));

        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY2(c.ok, qPrintable(c.errors.isEmpty() ? QString() : c.errors.first().createFullText()));
        QCOMPARE(c.targets.size(), pages.size());
        // Only the last target is checked for kind and size, though every page must be saved.
        const QString t = c.targets.last();
        QCOMPARE(value(t, DCM_PhotometricInterpretation), photometric);
        QCOMPARE(value(t, DCM_Rows).toInt(), pages.last().height);
        QCOMPARE(value(t, DCM_Columns).toInt(), pages.last().width);
        // The page's own modules; patient, study and the like are the card's.
        QStringList errors;
        // Keeps errors in ImagePixel and SOPCommon, those marked as not validated, and those tied
        // to no module; errors in other modules are left out.
        for (const QString &e : DicomFactory::iodErrors(t))
            if (e.contains(QLatin1String("Module=<ImagePixel>")) || e.contains(QLatin1String("Module=<SOPCommon>"))
                || e.contains(QLatin1String(DicomFactory::notValidated)) || !e.contains(QLatin1String("Module=")))
                errors << e;
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    }

    // GIMP's layers make one page, the upper one over the lower where it lies.
    void xcfLayersMakeOnePage()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("xcf"));
        const QString file = dir + QStringLiteral("/drawing.xcf");
        QVERIFY(ImageFactory::writeXcf(file));
        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY2(c.ok, qPrintable(c.errors.isEmpty() ? QString() : c.errors.first().createFullText()));
        QCOMPARE(c.targets.size(), 1);
        const QString t = c.targets.first();
        QCOMPARE(value(t, DCM_Rows).toInt(), 6);
        QCOMPARE(value(t, DCM_Columns).toInt(), 8);
        QCOMPARE(value(t, DCM_PhotometricInterpretation), QStringLiteral("RGB"));
        const QByteArray px = DicomFactory::pixelBytes(t);
        QCOMPARE(px.size(), 8 * 6 * 3);
        // Red sample of pixel (x, y) in the 8-pixel-wide RGB page.
        const auto red = [&px](int x, int y) { return quint8(px.at((y * 8 + x) * 3)); };
        // (0,0) shows the lower layer's red; (2,1) and (3,2) show the upper layer's.
        QCOMPARE(red(0, 0), quint8(100));
        QCOMPARE(red(2, 1), quint8(200));
        QCOMPARE(red(3, 2), quint8(200));
    }

    // The format comes from the first bytes whatever the name says; only a
    // file that no signature names is taken by its name's ending.
    void recognition_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("name");
        // The expected format name, empty where the file is not taken.
        QTest::addColumn<QString>("format");

        // The PNG signature wins over the ".tga" ending.
        QTest::newRow("PNG named tga") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) << "a.tga" << "PNG";
        // With no signature, ".TGA" in capitals still names TGA, while ".dat" names nothing.
        QTest::newRow("no signature, tga") << QByteArray("\0\0\x02\0\0\0\0\0", 8) << "a.TGA" << "TGA";
        QTest::newRow("no signature, dat") << QByteArray("\0\0\x02\0\0\0\0\0", 8) << "a.dat" << "";
        QTest::newRow("no signature, wbmp") << QByteArray("\0\0\x28\x1e", 4) << "sign.wbmp" << "WBMP";
        // SVG text names no raster format, so the ".tga" ending decides.
        QTest::newRow("svg named tga") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") << "a.tga"
                                       << "TGA";
        // An empty head gives nothing, even with a ".tga" ending.
        QTest::newRow("empty file named tga") << QByteArray() << "a.tga" << "";
        QTest::newRow("cursor") << QByteArray("\0\0\x02\0\x01\0\x20\x20\0\0\x01\0\x20\0\0\0\0\0\0\0\0\0", 22)
                                << "a.cur" << "CUR";
        QTest::newRow("GIMP") << QByteArray("gimp xcf v011\0") << "a" << "XCF";
        QTest::newRow("Utah RLE") << QByteArray("\x52\xcc\0\0\0\0\x20\0\x20\0", 10) << "a" << "RLE";
        QTest::newRow("Photoshop large") << QByteArray("8BPS\0\x02", 6) << "a" << "PSD";
        // PostScript text is taken by a ".tga" ending but not under its own ".ps".
        QTest::newRow("PostScript") << QByteArray("%!PS-Adobe-3.0\n") << "a.tga" << "TGA";
        QTest::newRow("PostScript, own name") << QByteArray("%!PS-Adobe-3.0\n") << "a.ps" << "";
        QTest::newRow("PDF") << QByteArray("%PDF-1.4\n") << "a.pdf" << "";
        QTest::newRow("MVG") << QByteArray("push graphic-context\n") << "a.mvg" << "";
        // A define that is not an XBM width is not taken even when named ".xbm", while real XBM
        // defines are taken with no ending at all.
        QTest::newRow("C header") << QByteArray("#define VERSION 3\n") << "a.xbm" << "";
        QTest::newRow("XBM") << QByteArray("#define x_width 16\n#define x_height 8\n") << "a" << "XBM";
        // OpenEXR and DICOM signatures give no format here.
        QTest::newRow("OpenEXR") << QByteArray("\x76\x2f\x31\x01\x02\0\0\0", 8) << "a.exr" << "";
        QTest::newRow("DICOM") << (QByteArray(128, '\0') + "DICM") << "a.dcm" << "";
    }

    void recognition()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, name);
        QFETCH(QString, format);
        QCOMPARE(KMRasterImageFile::rasterFormat(head, name), format);
    }

    // Whatever a caller asks of ImageMagick itself, scripts and vector
    // formats stay shut once the conversion has been used.
    void securityPolicyRefusesScriptCoders_data()
    {
        QTest::addColumn<QString>("coder");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("SVG") << "SVG" << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
        QTest::newRow("MVG") << "MVG" << QByteArray("viewbox 0 0 4 4\n");
        QTest::newRow("PS") << "PS" << QByteArray("%!PS\n");
        QTest::newRow("TXT") << "TXT" << QByteArray("hello");
        QTest::newRow("MSL") << "MSL" << QByteArray("<image><read filename=\"x.png\"/></image>");
    }

    void securityPolicyRefusesScriptCoders()
    {
        QFETCH(QString, coder);
        QFETCH(QByteArray, content);
        // The policy is set before the direct read below.
        KMRasterImageFile::applySecurityPolicy();
        const QString file = QuorinTest::freshDir(QStringLiteral("policy")) + QStringLiteral("/x");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        bool refused = false;
        try {
            Magick::Image img;
            // The "coder:" prefix forces that coder on a file that has no ending.
            img.read((coder + QLatin1Char(':') + file).toStdString());
        } catch (const Magick::Exception &e) {
            // Only an exception naming the security policy counts; a read that succeeds, or fails
            // for another reason, leaves refused false.
            refused = QString::fromLocal8Bit(e.what()).contains(QLatin1String("security policy"));
        }
        QVERIFY(refused);
    }

    // The file name is never read as ImageMagick syntax (page selection,
    // coder prefixes).
    void oddFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("page selection") << "scan[1].tif";
        QTest::newRow("coder prefix") << "svg:scan.tif";
        QTest::newRow("percent") << "scan%d.tif";
    }

    void oddFileNames()
    {
        QFETCH(QString, name);
        const QString dir = QuorinTest::freshDir(QStringLiteral("names"));
        const QString file = dir + QLatin1Char('/') + name;
        // Two pages, so a name read as selecting page 1 would give one target instead of two.
        QVERIFY(ImageFactory::write(dir + QStringLiteral("/plain.tif"),
                                    QList<Page>{{ImageFactory::Grey8, 20, 10}, {ImageFactory::Grey8, 20, 10}}));
        // Written under a plain name and then renamed, so only the conversion meets the odd name.
        QVERIFY(QFile::rename(dir + QStringLiteral("/plain.tif"), file));
        const Conversion c(file, dir + QStringLiteral("/out"));
        QVERIFY(c.ok);
        // Both pages arrive, so the name was taken as a plain path.
        QCOMPARE(c.targets.size(), 2);
    }
};

QUORIN_TEST_MAIN(TestPageConversion)
#include "tst_pageconversion.moc"
