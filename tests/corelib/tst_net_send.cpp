/*
 * Exercises sending images over DICOM storage. Each case writes a synthetic file with
 * DicomFactory, loads it through getSingleFilesDatas into a KMImage and sends it with sendImage.
 * It then checks what arrived, either by querying the archive fixture's REST interface or by
 * inspecting a local TestStoreScp receiver. The receiver can answer a fixed status, accept only
 * certain transfer syntaxes, refuse classes or drop the association, which lets the cases check
 * error texts, association reuse and decompression on the way out. init gives each case a fresh
 * directory and cleanup clears the loaded files, so images do not carry over between cases.
 */
#include "DicomFactory.h"
#include "QuorinTest.h"
#include "TestStoreScp.h"

#include "KMDicomConnection.h"
#include "KMImage.h"
#include "KMSingleFilesDatas.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>

namespace {
// The archive's id of an instance, empty when it does not hold it.
QString instanceId(const QuorinTest::Archive &a, const QString &sopUid)
{
    // Posts a compact JSON query to /tools/find at instance level. The answer is a JSON array of
    // ids, and an empty array or an unparsable reply both give an empty string.
    const QByteArray body = QJsonDocument(QJsonObject{{"Level", "Instance"},
                                                      {"Query", QJsonObject{{"SOPInstanceUID", sopUid}}}})
                                .toJson(QJsonDocument::Compact);
    const QJsonArray ids = QJsonDocument::fromJson(QuorinTest::restPost(a, QStringLiteral("/tools/find"), body)).array();
    return ids.isEmpty() ? QString() : ids.first().toString();
}

bool patientStored(const QuorinTest::Archive &a, const QString &patientId)
{
    const QByteArray body = QJsonDocument(QJsonObject{{"Level", "Patient"},
                                                      {"Query", QJsonObject{{"PatientID", patientId}}}})
                                .toJson(QJsonDocument::Compact);
    bool ok = false;
    const QByteArray answer = QuorinTest::restPost(a, QStringLiteral("/tools/find"), body, &ok);
    // A failed request counts as stored, so callers asserting !patientStored fail instead of
    // passing when the query itself breaks.
    return !ok || !QJsonDocument::fromJson(answer).array().isEmpty();
}

QJsonObject instanceTags(const QuorinTest::Archive &a, const QString &id)
{
    // The simplified tags are looked up by keyword such as PatientID and read as strings by the
    // comparisons below.
    return QJsonDocument::fromJson(QuorinTest::restGet(a, QStringLiteral("/instances/%1/simplified-tags").arg(id)))
        .object();
}
} // namespace

class TestSend : public QObject
{
    Q_OBJECT
    QuorinTest::Archive archive;
    // Scratch directory for the current case's files, replaced by init before every test function.
    QString dir;
    int counter = 0;

    QString unique(const QString &prefix)
    {
        // Joins the prefix, process id and a pre-incremented counter. For example, the third call
        // in process 4711 with prefix SEND gives "SEND-4711-3". Patient ids and file names thus
        // stay distinct across cases and across runs that share one archive.
        return QStringLiteral("%1-%2-%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
    }

    static void aim(KMDicomConnection &c, const QString &aet, int port)
    {
        // Only the AE title and port vary, since every target here runs on the loopback address.
        c.aeTitle = aet;
        c.host = QStringLiteral("127.0.0.1");
        c.port = QString::number(port);
    }

    // Writes and loads a file; kind: monochrome, rgb or jpeg.
    KMImage *loadNew(const QString &kind, DicomFactory::Options o, DicomFactory::Written *w = nullptr)
    {
        const QString path = dir + QLatin1Char('/') + unique(QStringLiteral("f")) + QStringLiteral(".dcm");
        DicomFactory::Written written;
        // Any kind other than rgb or jpeg falls back to a monochrome file.
        if (kind == QLatin1String("rgb"))
            written = DicomFactory::writeRgb(path, o);
        else if (kind == QLatin1String("jpeg"))
            written = DicomFactory::writeCompressed(path, o);
        else
            written = DicomFactory::writeMonochrome(path, o);
        // A failed write returns null before the out parameter is filled, so the caller's QVERIFY
        // on the image catches it.
        if (!written.ok)
            return nullptr;
        if (w)
            *w = written;
        KMImage *img = nullptr;
        // addFile hands the loaded image back through img, and its condition decides between
        // returning that image and null.
        return getSingleFilesDatas()->addFile(path, &img, false, true, true).good() ? img : nullptr;
    }

private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        archive = QuorinTest::testArchive();
        QVERIFY2(archive.available, "the Orthanc fixture is not running");
    }
    void init() { dir = QuorinTest::freshDir(QStringLiteral("send")); }
    // Clearing after each case removes the images loadNew created, so later cases start with
    // nothing loaded.
    void cleanup() { getSingleFilesDatas()->clear(true); }

    void sendCarriesChangedRecords_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("arrivedSyntax");
        // Uncompressed images must arrive in explicit little endian. The JPEG lossless image must
        // keep its own syntax, even though every sendImage call here passes
        // EXS_LittleEndianExplicit.
        QTest::newRow("monochrome") << "monochrome" << UID_LittleEndianExplicitTransferSyntax;
        QTest::newRow("rgb") << "rgb" << UID_LittleEndianExplicitTransferSyntax;
        QTest::newRow("jpeg lossless in its own syntax") << "jpeg" << UID_JPEGProcess14SV1TransferSyntax;
    }
    void sendCarriesChangedRecords()
    {
        QFETCH(QString, kind);
        QFETCH(QString, arrivedSyntax);
        DicomFactory::Options o;
        o.patientId = unique(QStringLiteral("SEND"));
        DicomFactory::Written w;
        KMImage *img = loadNew(kind, o, &w);
        QVERIFY(img);
        // The file's bytes are kept to show later that the edits changed only what was sent, not
        // the file on disk.
        const QByteArray before = QuorinTest::readFile(w.path);
        // The arrival is found by the UID the factory wrote, so the UID is locked before the
        // records are changed.
        img->lockUID(true);
        KMPatientInfo p = img->patient()->patientInfo();
        const QString newId = o.patientId + QStringLiteral("-NEW");
        p.setPatientId(newId);
        p.name = KMPersonName(QStringLiteral("Gesendet"), QStringLiteral("Gerd"));
        img->patient()->setPatientInfo(p, true);
        KMSeriesInfo s = img->series()->seriesInfo();
        s.description = QStringLiteral("neue Serie");
        img->series()->setSeriesInfo(s, true);

        KMDicomConnection target;
        aim(target, archive.aeTitle, archive.dicomPort);
        const KMCondition c = sendImage(img, &target, false, EXS_LittleEndianExplicit);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));

        const QString id = instanceId(archive, w.sopInstanceUid);
        QVERIFY(!id.isEmpty());
        const QJsonObject tags = instanceTags(archive, id);
        QCOMPARE(tags.value("PatientID").toString(), newId);
        QCOMPARE(tags.value("PatientName").toString(), QStringLiteral("Gesendet^Gerd"));
        QCOMPARE(tags.value("SeriesDescription").toString(), QStringLiteral("neue Serie"));
        // The archive returns the transfer syntax UID as raw text, which is compared with the
        // row's expected syntax.
        QCOMPARE(QString::fromLatin1(
                     QuorinTest::restGet(archive, QStringLiteral("/instances/%1/metadata/TransferSyntax").arg(id))),
                 arrivedSyntax);
        // The patient and series edits must not have been written back into the source file.
        QCOMPARE(QuorinTest::readFile(w.path), before);
    }

    void refusedStore_data()
    {
        QTest::addColumn<QString>("sopClass");
        QTest::addColumn<bool>("withoutInstanceUid");
        QTest::addColumn<QString>("reason");
        // One row offers a SOP class the archive does not accept; the other writes the file
        // without a SOP Instance UID. Both must fail with the row's reason text.
        QTest::newRow("class the archive does not take") << "1.2.826.0.1.3680043.9.9999.1" << false
                                                         << "nimmt Bilder der SOP-Klasse";
        QTest::newRow("no SOP Instance UID") << "" << true << "keine SOP Instance UID";
    }
    void refusedStore()
    {
        QFETCH(QString, sopClass);
        QFETCH(bool, withoutInstanceUid);
        QFETCH(QString, reason);
        KMDicomConnection target;
        aim(target, archive.aeTitle, archive.dicomPort);
        DicomFactory::Options o;
        o.patientId = unique(QStringLiteral("REFUSED"));
        o.sopClassUid = sopClass;
        o.omitSopInstanceUid = withoutInstanceUid;
        KMImage *bad = loadNew(QStringLiteral("monochrome"), o);
        QVERIFY(bad);
        const KMCondition c = sendImage(bad, &target, false, EXS_LittleEndianExplicit);
        QVERIFY(c.bad());
        QVERIFY2(c.text().contains(reason), qPrintable(c.createFullText()));
        // Neither refused store may leave the patient in the archive.
        QVERIFY(!patientStored(archive, o.patientId));

        // The next image goes through on the same connection.
        DicomFactory::Options good;
        good.patientId = unique(QStringLiteral("AFTER"));
        DicomFactory::Written w;
        KMImage *img = loadNew(QStringLiteral("monochrome"), good, &w);
        QVERIFY(img);
        const KMCondition next = sendImage(img, &target, false, EXS_LittleEndianExplicit);
        QVERIFY2(next.good(), qPrintable(next.createFullText()));
        QVERIFY(!instanceId(archive, w.sopInstanceUid).isEmpty());
    }

    void archiveGoesAwayAndComesBack()
    {
        // A private archive lets the case stop and restart a receiver without disturbing the
        // shared fixture that the other cases use.
        QuorinTest::PrivateArchive pa(QuorinTest::freshDir(QStringLiteral("private-archive")));
        QVERIFY(pa.start());
        KMDicomConnection target;
        aim(target, pa.info().aeTitle, pa.info().dicomPort);
        DicomFactory::Options o;
        o.patientId = unique(QStringLiteral("AWAY"));

        KMImage *first = loadNew(QStringLiteral("monochrome"), o);
        QVERIFY(first);
        KMCondition c = sendImage(first, &target, false, EXS_LittleEndianExplicit);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));

        // After the stop, the same target must fail with the unreachable text within 20 seconds
        // instead of hanging on the dead association.
        pa.stop();
        KMImage *second = loadNew(QStringLiteral("monochrome"), o);
        QVERIFY(second);
        QElapsedTimer t;
        t.start();
        c = sendImage(second, &target, false, EXS_LittleEndianExplicit);
        QVERIFY(c.bad());
        QVERIFY2(c.text().contains(QStringLiteral("nicht erreichbar")), qPrintable(c.createFullText()));
        QVERIFY(t.elapsed() < 20000);

        QVERIFY(pa.start()); // may come up on other ports
        // Only the port is refreshed. The AE title set before the stop is kept, so the restarted
        // archive must answer to the same title.
        target.port = QString::number(pa.info().dicomPort);
        DicomFactory::Written w;
        KMImage *third = loadNew(QStringLiteral("monochrome"), o, &w);
        QVERIFY(third);
        c = sendImage(third, &target, false, EXS_LittleEndianExplicit);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QVERIFY(!instanceId(pa.info(), w.sopInstanceUid).isEmpty());
    }

    void storeResponseStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("good");
        QTest::addColumn<QString>("textPart");
        // Success and the two warning rows must count as good. Each failure row expects its status
        // code in hex in the text, matched without regard to case, so 0xA700 is found whether
        // written in upper or lower case.
        QTest::newRow("success") << 0x0000 << true << "";
        QTest::newRow("warning: coercion of data elements") << 0xB000 << true << "";
        QTest::newRow("warning: elements discarded") << 0xB006 << true << "";
        QTest::newRow("out of resources") << 0xA700 << false << "0xa700";
        QTest::newRow("cannot understand") << 0xC000 << false << "0xc000";
        QTest::newRow("class not supported") << 0x0122 << false << "0x0122";
    }
    void storeResponseStatus()
    {
        QFETCH(int, status);
        QFETCH(bool, good);
        QFETCH(QString, textPart);
        TestStoreScp::Settings s;
        // The row's int is narrowed to the 16-bit status the receiver answers the store with.
        s.status = Uint16(status);
        TestStoreScp scp(s);
        QVERIFY(scp.start());
        KMDicomConnection target;
        aim(target, scp.aeTitle(), scp.port());
        KMImage *img = loadNew(QStringLiteral("monochrome"), DicomFactory::Options());
        QVERIFY(img);
        const KMCondition c = sendImage(img, &target, false, EXS_LittleEndianExplicit);
        QCOMPARE(c.good(), good);
        QVERIFY2(c.text().contains(textPart, Qt::CaseInsensitive), qPrintable(c.createFullText()));
        // Exactly one store must reach the receiver whatever status it answers, so a failing
        // status must not lead to a resend.
        QCOMPARE(scp.received().size(), 1);
    }

    // An archive that did not know the SOP attributes may have kept them with
    // VR UN: the C-STORE command names the data set's UIDs as a reader reads
    // them, whichever syntax the receiver takes.
    void commandNamesUidsStoredAsUnknownVr_data()
    {
        QTest::addColumn<QString>("receiverSyntax");
        QTest::newRow("explicit VR") << QStringLiteral(UID_LittleEndianExplicitTransferSyntax);
        QTest::newRow("implicit VR") << QStringLiteral(UID_LittleEndianImplicitTransferSyntax);
    }
    void commandNamesUidsStoredAsUnknownVr()
    {
        QFETCH(QString, receiverSyntax);
        TestStoreScp::Settings s;
        // The receiver accepts only the row's syntax, so the UID handling for attributes kept as
        // UN must hold for both explicit and implicit encoding.
        s.transferSyntaxes = QStringList{receiverSyntax};
        TestStoreScp scp(s);
        QVERIFY(scp.start());
        KMDicomConnection target;
        aim(target, scp.aeTitle(), scp.port());
        DicomFactory::Options o;
        o.unknownVr = {DCM_SOPClassUID, DCM_SOPInstanceUID};
        DicomFactory::Written w;
        KMImage *img = loadNew(QStringLiteral("monochrome"), o, &w);
        QVERIFY(img);
        const KMCondition c = sendImage(img, &target, false, EXS_LittleEndianExplicit);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QCOMPARE(scp.received().size(), 1);
        const TestStoreScp::Received got = scp.received().first();
        QCOMPARE(got.transferSyntax, receiverSyntax);
        QCOMPARE(got.commandSopInstanceUid, w.sopInstanceUid);
        QCOMPARE(got.commandSopClassUid, w.sopClassUid);
    }

    void oneAssociationForARun()
    {
        TestStoreScp::Settings s;
        // The rgb file is the one refused further down, so its class is the one listed here.
        s.refusedClasses << QStringLiteral(UID_SecondaryCaptureImageStorage);
        TestStoreScp scp(s);
        QVERIFY(scp.start());
        KMDicomConnection target;
        aim(target, scp.aeTitle(), scp.port());
        // The work for the time the archive stores runs once per image sent,
        // also on the association opened anew.
        int whileStoring = 0;
        target.setWhileStoring([&whileStoring] { ++whileStoring; });
        // Each send loads a fresh file, sends it and clears the loaded files right away. A load
        // failure becomes a bad condition built with code 2, so the check on the result catches
        // it.
        auto send = [&](const QString &kind) {
            KMImage *img = loadNew(kind, DicomFactory::Options());
            const KMCondition c = img ? sendImage(img, &target, false, EXS_LittleEndianExplicit)
                                      : KMCondition(2, QStringLiteral("not loaded"));
            getSingleFilesDatas()->clear(true);
            return c;
        };
        // Four monochrome images in a row must share a single association.
        for (int i = 0; i < 4; ++i)
            QVERIFY(send(QStringLiteral("monochrome")).good());
        QCOMPARE(scp.associationCount(), 1);

        // A class the receiver refuses was offered from the start: no new association.
        const KMCondition refused = send(QStringLiteral("rgb"));
        QVERIFY(refused.bad());
        QVERIFY2(refused.text().contains(QStringLiteral("nimmt Bilder der SOP-Klasse")), qPrintable(refused.text()));
        QCOMPARE(scp.associationCount(), 1);

        // A compressed syntax not offered yet: one new association, then it stays.
        QVERIFY(send(QStringLiteral("jpeg")).good());
        QVERIFY(send(QStringLiteral("jpeg")).good());
        QVERIFY(send(QStringLiteral("monochrome")).good());
        QCOMPARE(scp.associationCount(), 2);
        const QList<TestStoreScp::Received> got = scp.received();
        // Seven stores arrive: four monochrome, two jpeg and one monochrome. The refused rgb image
        // is neither received nor counted by the callback. Index 4 is the first jpeg image, and
        // index 6 is the last monochrome one, which keeps explicit little endian on the second
        // association.
        QCOMPARE(got.size(), 7);
        QCOMPARE(whileStoring, 7);
        QCOMPARE(got.at(4).transferSyntax, QStringLiteral(UID_JPEGProcess14SV1TransferSyntax));
        QCOMPARE(got.at(6).transferSyntax, QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
    }

    // Decompressing for a peer that refuses the image's own syntax works on
    // a copy: the image keeps its UID and its compressed pixels as read.
    void compressedImageDecompressedWhereTheSyntaxIsRefused_data()
    {
        QTest::addColumn<int>("xfer");
        QTest::addColumn<int>("bits");
        QTest::newRow("JPEG lossless") << int(EXS_JPEGProcess14SV1) << 12;
        QTest::newRow("JPEG baseline") << int(EXS_JPEGProcess1) << 8;
    }

    void compressedImageDecompressedWhereTheSyntaxIsRefused()
    {
        QFETCH(int, xfer);
        QFETCH(int, bits);
        TestStoreScp::Settings s;
        // The receiver takes only implicit little endian, so neither JPEG syntax is accepted and
        // the pixels must be decompressed for sending.
        s.transferSyntaxes = QStringList{QStringLiteral(UID_LittleEndianImplicitTransferSyntax)};
        TestStoreScp scp(s);
        QVERIFY(scp.start());
        KMDicomConnection target;
        aim(target, scp.aeTitle(), scp.port());
        DicomFactory::Options o;
        o.bitsStored = bits;
        const DicomFactory::Written w =
            DicomFactory::writeCompressed(dir + QStringLiteral("/refused.dcm"), o, E_TransferSyntax(xfer));
        QVERIFY2(w.ok, qPrintable(w.error));
        KMImage *img = nullptr;
        QVERIFY(getSingleFilesDatas()->addFile(w.path, &img, false, true, true).good() && img);
        // Locking the UID means the receiver must see exactly the UID the factory wrote.
        img->lockUID(true);
        const QByteArray before = QuorinTest::readFile(w.path);
        const KMCondition c = sendImage(img, &target, false, EXS_LittleEndianExplicit);
        QVERIFY2(c.good(), qPrintable(c.createFullText()));
        QCOMPARE(scp.received().size(), 1);
        QCOMPARE(scp.received().first().transferSyntax, QStringLiteral(UID_LittleEndianImplicitTransferSyntax));
        QCOMPARE(scp.received().first().sopInstanceUid, w.sopInstanceUid);
        // Both the file on disk and a fresh save of the in-memory image must still hold the
        // compressed pixel bytes, so decompressing did not replace the image's own data.
        QCOMPARE(QuorinTest::readFile(w.path), before);
        const QString saved = dir + QStringLiteral("/refused-saved.dcm");
        QVERIFY(img->saveImage(saved, 0, -1, EXS_Unknown).good());
        QVERIFY(DicomFactory::storedPixelBytes(saved) == DicomFactory::storedPixelBytes(w.path));
    }

    void associationClosedByThePeerBetweenImages()
    {
        TestStoreScp::Settings s;
        // The receiver closes the association after every store. Each later send must notice this
        // and open a new one, so three sends give three associations and no failures.
        s.dropAfterStore = true;
        TestStoreScp scp(s);
        QVERIFY(scp.start());
        KMDicomConnection target;
        aim(target, scp.aeTitle(), scp.port());
        for (int i = 0; i < 3; ++i) {
            KMImage *img = loadNew(QStringLiteral("monochrome"), DicomFactory::Options());
            QVERIFY(img);
            const KMCondition c = sendImage(img, &target, false, EXS_LittleEndianExplicit);
            QVERIFY2(c.good(), qPrintable(c.createFullText()));
        }
        QCOMPARE(scp.received().size(), 3);
        QCOMPARE(scp.associationCount(), 3);
    }
};

QUORIN_TEST_MAIN(TestSend)
#include "tst_net_send.moc"
