/*
 * Runs each conversion card (Arcforge, mediDOK, DIX-Ray, PerkinElmer) once over a small export
 * built from factories, then checks what it wrote. Each test slot makes fresh source and target
 * folders and fills the card's widgets as a user would. It then calls startstop, which runs the
 * whole conversion before returning, and requires an empty error table and the expected number of
 * target files. Only after that does it start the shared checkClock, collect dciodvfy errors
 * through errorsBelow and log the timing with report. The physician config set in initTestCase is
 * shared by all slots, and init clears the shown message boxes before each one.
 */
#include "QuorinTest.h"
#include "../archive/CardTestSupport.h"
#include "DIXRayFactory.h"
#include "DicomFactory.h"
#include "ImageFactory.h"

#include "ZArcforgeCard.h"
#include "ZDIXRayCard.h"
#include "ZImageImportDefWidget.h"
#include "ZMedidokCard.h"
#include "ZPerkinElmerCard.h"
#include "ZProgressWidget.h"

#include "KMConfig.h"
#include "KMEditAndSelect.h"
#include "KMMessageBox.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSet>
#include <QTableWidget>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

// Every file a conversion card writes on its main path, judged by dciodvfy
// from dicom3tools: an "Error" line fails the test.

using namespace CardTest;
using ImageFactory::Page;

namespace {

// dciodvfy's error lines for a file (its verdict on the IOD of the file's
// SOP Class); one line "dciodvfy did not run" when it could not be started.
// A DX image needs the patient's orientation as a value, which no export
// gives; the writer leaves it out rather than invent side markers.
bool unknowable(const QString &file, const QString &error)
{
    // Both parts must hold. The error must name the PatientOrientation element, and the file's SOP
    // Class must be DX For Presentation, so the same error in a CR or any other file still fails.
    // The SOP Class is read from the file only when the first test passes.
    return error.contains(QLatin1String("</PatientOrientation(0020,0020)>"))
        && DicomFactory::value(file, DCM_SOPClassUID) == QLatin1String(UID_DigitalXRayImageStorageForPresentation);
}

// "file: error" for every error of every file below dir, less the errors
// the source of each file already had (by the file's source).
QStringList errorsBelow(const QString &dir, const QSet<QString> &sourceErrors = {})
{
    QStringList out;
    // filesBelow gives names relative to dir, so each is joined with dir for reading and used as
    // it is in the reported line.
    for (const QString &name : filesBelow(dir))
        for (const QString &e : DicomFactory::iodErrors(dir + QLatin1Char('/') + name))
            if (!sourceErrors.contains(e) && !unknowable(dir + QLatin1Char('/') + name, e)) {
                out << name + QStringLiteral(": ") + e;
                // Each kept error is also logged as it is found, so the full list shows in the
                // test log even though QVERIFY2 prints one joined message.
                qWarning("%s", qPrintable(out.last()));
            }
    // An empty list means every file passed, or only known or exempt errors were found.
    return out;
}

// Each error row becomes "column 0: column 1". Tests compare the result with an empty list, so a
// failing QCOMPARE prints the card's rows.
QStringList errorRows(const QTableWidget *table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r)
        rows << table->item(r, 0)->text() + QStringLiteral(": ") + table->item(r, 1)->text();
    return rows;
}

// One clock is shared by all slots. Each slot restarts it after the conversion, so report times
// only the dciodvfy checks.
QElapsedTimer checkClock;
void report(const char *card, int files)
{
    // The file count is passed in by the caller, not counted here. Each caller passes the number
    // it has just compared with filesBelow.
    qInfo("%s: %d files checked by dciodvfy in %lld ms", card, files, qint64(checkClock.elapsed()));
}

} // namespace

class TestConversionIod : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        auto *physician = getConfigGroup<KMCfgGroupPhysicianInfo>();
        physician->institutionName = QStringLiteral("Praxis am Markt");
        physician->institutionAddress = QStringLiteral("Markt 1, Bonn");
        // A missing dciodvfy fails the whole class at once, instead of every file giving the
        // single "dciodvfy did not run" line as its error.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("dciodvfy")).isEmpty(),
                 "dciodvfy (dicom3tools) is not installed");
    }

    // A message box shown by one slot's card is not seen by the next slot.
    void init() { KMMessageBox::clearShown(); }

    // Pages of every kind: 16-bit and 8-bit grey, bi-level, colour, a
    // palette GIF; one patient whose birth date does not parse.
    void arcforge()
    {
        const QString base = QStringLiteral("arcforge");
        const QString source = QuorinTest::freshDir(base + QStringLiteral("/source"));
        const QString target = QuorinTest::freshDir(base + QStringLiteral("/target"));
        const QString exports = QuorinTest::freshDir(base + QStringLiteral("/exports"));
        // The three table definitions use relative paths, so they land in the working folder
        // rather than in exports.
        writeFile(QStringLiteral("SLW_ID_TABLE.TXT"), "CREATE TABLE SLW_ID (ID TEXT,\nNAME TEXT)");
        writeFile(QStringLiteral("SLW_OD_TABLE.TXT"),
                  "CREATE TABLE SLW_OD (FILE TEXT,\nOWNER TEXT,\nSERIES TEXT,\nDDATE TEXT,\nDTIME TEXT,\nAPPL TEXT)");
        writeFile(QStringLiteral("SLW_PD_TABLE.TXT"),
                  "CREATE TABLE SLW_PD (XUID TEXT,\nLNAME TEXT,\nFNAME TEXT,\nTITLE TEXT,\nNAME_ADD TEXT,\n"
                  "BDATE TEXT,\n"
                  "STREET TEXT,\nZIP TEXT,\nCITY TEXT,\nPHONE1 TEXT,\nSEX TEXT)");
        writeFile(exports + QStringLiteral("/id.txt"), "1\tArcforge\n");
        // Columns follow SLW_OD_TABLE in order: file, owner (a patient XUID in pd.txt), series,
        // date, time, application.
        writeFile(exports + QStringLiteral("/od.txt"), "scan.tif\tP1\tS1\t2019-04-03\t10:11:12\tThorax\n"
                                                       "knee.jpg\tP1\tS2\t2019-04-05\t08:00:00\tKnie\n"
                                                       "hand.gif\tP2\tS1\t2019-04-06\t09:00:00\tHand\n");
        writeFile(exports + QStringLiteral("/pd.txt"),
                  "P1\tO'Brien\tMax\tDr.\tjun.\t1970-01-02\tWeg 1\t12345\tOrt\t0123\tm\n"
                  "P2\tM\xfcller\tErika\t\t\t02.03.1980\t\t\tBonn\t\tw\n");
        QVERIFY(ImageFactory::write(source + QStringLiteral("/scan.tif"),
                                    QList<Page>{{ImageFactory::Grey16, 80, 60}, {ImageFactory::Bilevel, 64, 64},
                                                {ImageFactory::Grey8, 40, 30}}));
        QVERIFY(ImageFactory::write(source + QStringLiteral("/knee.jpg"), Page{ImageFactory::Rgb, 40, 30}, "JPEG"));
        QVERIFY(ImageFactory::write(source + QStringLiteral("/hand.gif"), Page{ImageFactory::Rgb, 40, 30}, "GIF"));

        ZArcforgeCard card;
        card.importDef->sourceDirEdit->setText(source);
        card.exportDirEdit->setText(target);
        // The sources stay in place, so nothing beyond the target folder changes.
        card.moveSourceCheck->setChecked(false);
        card.idFileEdit->setText(exports + QStringLiteral("/id.txt"));
        card.odFileEdit->setText(exports + QStringLiteral("/od.txt"));
        card.pdFileEdit->setText(exports + QStringLiteral("/pd.txt"));
        card.startstop();
        // The error table is checked before the file count, so a card failure shows its own rows
        // rather than a count mismatch.
        QCOMPARE(errorRows(card.errorTable), QStringList());
        // Five objects: scan.tif's three pages plus one each for knee.jpg and hand.gif.
        QCOMPARE(filesBelow(target).size(), 5);
        checkClock.start();
        const QStringList errors = errorsBelow(target);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        report("Arcforge", 5);
    }

    // Grouped and ungrouped names, one without a date, several pages.
    void medidok()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("medidok/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("medidok/target"));
        // The patient file sits in the folder and carries the folder's name, 4711.
        writeFile(source + QStringLiteral("/4711/4711.txt"),
                  "Patientendaten\r\n4711\tM\xfcller\tJ\xfcrgen\t12.03.1950\r\n");
        QVERIFY(ImageFactory::write(source + QStringLiteral("/4711/PAT_20100315.1.jpg"),
                                    Page{ImageFactory::Rgb, 40, 30}, "JPEG"));
        QVERIFY(ImageFactory::write(source + QStringLiteral("/4711/_20100316.png"), Page{ImageFactory::Grey8, 40, 30},
                                    "PNG"));
        QVERIFY(ImageFactory::write(source + QStringLiteral("/4711/scan.tif"),
                                    QList<Page>{{ImageFactory::Grey16, 80, 60}, {ImageFactory::Bilevel, 64, 64}}));

        ZMedidokCard card;
        card.importDef->sourceDirEdit->setText(source);
        card.exportDirEdit->setText(target);
        card.moveSourceCheck->setChecked(false);
        card.startstop();
        QCOMPARE(errorRows(card.errorTable), QStringList());
        // Four objects: the JPEG, the PNG and scan.tif's two pages.
        QCOMPARE(filesBelow(target).size(), 4);
        checkClock.start();
        const QStringList errors = errorsBelow(target);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        report("mediDOK", 4);
    }

    // A CR and a DX raw image.
    void dixray()
    {
        using namespace DIXRayFactory;
        const QString source = QuorinTest::freshDir(QStringLiteral("dixray/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("dixray/target"));
        const QString mind = QuorinTest::workDir() + QStringLiteral("/dixray/mind.txt");
        // The mind file lists only IMG0001.RAW. IMG0002.RAW still has to convert from its own info
        // text.
        writeFile(mind, mindFile({{"IMG0001.RAW", "01.01.08", "10:00", "12", "4711"}}));
        writeFile(source + QStringLiteral("/disk0012"), "CD");
        writeFile(source + QStringLiteral("/IMG0001.RAW"), rawImage(6, 4, infoText(validInfo()), 1));
        // The second image changes T-Geraet to DX and sets PKZL, which makes it the DX case next
        // to the CR one.
        const Keys dx = withKey(withKey(validInfo(), "T-Geraet", "DX"), "PKZL", "0815");
        writeFile(source + QStringLiteral("/IMG0002.RAW"), rawImage(8, 6, infoText(dx), 2));

        ZDIXRayCard card;
        card.importDef->sourceDirEdit->setText(source);
        card.exportDirEdit->setText(target);
        card.mindFileEdit->setText(mind);
        // The filter limits the run to the .RAW files, so disk0012 in the same folder is not
        // converted.
        card.importDef->includeFilterEdit->setText(QStringLiteral("*.RAW"));
        card.startstop();
        QCOMPARE(errorRows(card.errorTable), QStringList());
        // Targets take the source's full name plus ".dcm", compared here as an exact sorted list.
        QCOMPARE(filesBelow(target), (QStringList{"IMG0001.RAW.dcm", "IMG0002.RAW.dcm"}));
        checkClock.start();
        const QStringList errors = errorsBelow(target);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        report("DIX-Ray", 2);
    }

    // The card changes the detector's files: it may add no error of its
    // own to those the input has.
    void perkinElmer()
    {
        const QString source = QuorinTest::freshDir(QStringLiteral("perkinelmer/source"));
        const QString target = QuorinTest::freshDir(QStringLiteral("perkinelmer/target"));
        writeFile(source + QStringLiteral("/backup.ini"),
                  "[DETECTOR]\r\nPCode=PC-4711\r\n\r\n[GENERATOR]\r\nKV=70\r\nMAS=12,5\r\nDGYCM2=3,75\r\n"
                  "MS=125\r\nMA=250\r\n");
        DicomFactory::Options o;
        o.patientId = QStringLiteral("DETECTOR-ID");
        const QString input = source + QStringLiteral("/IMG00001");
        QVERIFY(DicomFactory::writeMonochrome(input, o).ok);
        const QStringList inputErrors = DicomFactory::iodErrors(input);
        // The input must have been checked by dciodvfy; otherwise "known" would hold only the
        // did-not-run line and excuse nothing.
        QVERIFY(!inputErrors.contains(QLatin1String(DicomFactory::notValidated)));
        // Errors the detector's input already has are kept in a set, and errorsBelow leaves these
        // out of the result.
        const QSet<QString> known(inputErrors.cbegin(), inputErrors.cend());

        ZPerkinElmerCard card;
        card.importDef->sourceDirEdit->setText(source);
        card.exportDirEdit->setText(target);
        card.startstop();
        QCOMPARE(errorRows(card.errorTable), QStringList());
        // One input file gives one target.
        QCOMPARE(filesBelow(target).size(), 1);
        checkClock.start();
        // Only errors that are not already in the input, and not the exempt DX orientation error,
        // fail the test.
        const QStringList errors = errorsBelow(target, known);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        report("PerkinElmer", 1);
    }
};

QUORIN_TEST_MAIN(TestConversionIod)
#include "tst_conversioniod.moc"
