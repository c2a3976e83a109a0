/*
 * Exercises KMArchiveQuery, KMAssociation and KMStoreReceiver against a running archive fixture
 * reached over DICOM and its REST interface, and against TestStoreScp for archive behaviour that
 * the fixture cannot show. initTestCase uploads one Secondary Capture image under a patient ID
 * made unique by the current time; later tests query, look up and retrieve that image by its
 * study, series and SOP Instance UIDs, so they rely on it having run first. Retrieval is a C-MOVE
 * to a KMStoreReceiver started on a port of its own, which admits only the expected caller and the
 * expected image. Tests that register a peer or change the local AE title undo both at their end.
 */
#include "QuorinTest.h"
#include "TestStoreScp.h"

#include "DicomFactory.h"
#include "KMArchiveQuery.h"
#include "KMAssociation.h"
#include "KMDicomConnection.h"
#include "KMStoreReceiver.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include "KMImage.h"
#include "KMSingleFilesDatas.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/scu.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>

#include <cstring>

namespace {
// Sends a C-STORE whose command names another SOP Instance UID than its
// data set holds, as a faulty or forged sender would.
class MismatchedStoreScu : public DcmSCU
{
public:
    // Builds the C-STORE request by hand so its Affected SOP Instance UID can differ from the data
    // set's; returns the DIMSE status of the response, or 0xffff when no context was accepted,
    // sending failed or the answer is not a C-STORE response.
    Uint16 store(DcmDataset *dataset, const QString &commandUid)
    {
        // An ID of 0 means no presentation context for this class and transfer syntax was
        // accepted.
        const T_ASC_PresentationContextID id =
            findPresentationContextID(UID_SecondaryCaptureImageStorage, UID_LittleEndianExplicitTransferSyntax);
        T_DIMSE_Message msg;
        // Zeroing gives every field not set below a defined empty value.
        std::memset(&msg, 0, sizeof(msg));
        msg.CommandField = DIMSE_C_STORE_RQ;
        T_DIMSE_C_StoreRQ &req = msg.msg.CStoreRQ;
        req.MessageID = 1;
        OFStandard::strlcpy(req.AffectedSOPClassUID, UID_SecondaryCaptureImageStorage, sizeof(req.AffectedSOPClassUID));
        OFStandard::strlcpy(req.AffectedSOPInstanceUID, commandUid.toLatin1().constData(),
                            sizeof(req.AffectedSOPInstanceUID));
        req.DataSetType = DIMSE_DATASET_PRESENT;
        req.Priority = DIMSE_PRIORITY_MEDIUM;
        if (id == 0 || sendDIMSEMessage(id, &msg, dataset).bad())
            return 0xffff;
        T_DIMSE_Message rsp;
        std::memset(&rsp, 0, sizeof(rsp));
        T_ASC_PresentationContextID rspId = 0;
        DcmDataset *detail = nullptr;
        const OFCondition cond = receiveDIMSECommand(&rspId, &rsp, &detail);
        // The status detail is not needed and is freed at once.
        delete detail;
        if (cond.bad() || rsp.CommandField != DIMSE_C_STORE_RSP)
            return 0xffff;
        return rsp.msg.CStoreRSP.DimseStatus;
    }
};
} // namespace

class TestArchiveQuery : public QObject
{
    Q_OBJECT
    QuorinTest::Archive archive;
    // The fixture archive as a connection, filled in initTestCase and shared by the tests that
    // query it directly.
    KMDicomConnection target;
    // UIDs of the single image uploaded in initTestCase.
    QString study, series, sop;
    // The time in ms makes the ID differ from run to run, so queries in the shared archive find
    // only this run's image.
    const QString patientId = QStringLiteral("AQ-") + QString::number(QDateTime::currentMSecsSinceEpoch());

private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        archive = QuorinTest::testArchive();
        // Every test needs the archive; without it the whole case stops here.
        QVERIFY2(archive.available, "the Orthanc fixture is not running");
        target.aeTitle = archive.aeTitle;
        target.host = archive.host;
        target.port = QString::number(archive.dicomPort);

        // dcmGenerateUniqueIdentifier writes into uid and returns it; each result is copied into a
        // QString before the buffer is reused.
        char uid[100];
        study = QString::fromLatin1(dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
        series = QString::fromLatin1(dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
        sop = QString::fromLatin1(dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
        DcmFileFormat ff;
        DcmDataset *ds = ff.getDataset();
        ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
        ds->putAndInsertString(DCM_SOPInstanceUID, sop.toLatin1());
        ds->putAndInsertString(DCM_StudyInstanceUID, study.toLatin1());
        ds->putAndInsertString(DCM_SeriesInstanceUID, series.toLatin1());
        ds->putAndInsertString(DCM_PatientID, patientId.toLatin1());
        ds->putAndInsertString(DCM_PatientName, "Query^Test");
        ds->putAndInsertString(DCM_Modality, "OT");
        // The content date is checked later as 2021-03-04 in the image rows.
        ds->putAndInsertString(DCM_ContentDate, "20210304");
        const QString file = QuorinTest::workDir() + QStringLiteral("/aq.dcm");
        QVERIFY(ff.saveFile(file.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
        bool ok = false;
        // Uploads over REST, so the image is in the archive before any DICOM query asks for it.
        QuorinTest::restPostFile(archive, QStringLiteral("/instances"), file, &ok);
        QVERIFY(ok);
    }

    void patientsAndImages()
    {
        KMArchiveQuery q(&target);
        QList<KMArchiveQuery::PatientRow> patients;
        KMCondition cond = q.queryPatients(patients);
        QVERIFY2(cond.good(), qPrintable(cond.createFullText()));
        bool listed = false;
        for (const auto &p : patients)
            listed = listed || (p.patientId == patientId && p.patientName == QStringLiteral("Query^Test"));
        QVERIFY(listed);

        // Several lookups on the one association.
        bool found = false;
        // The three lookups go one after another through the same KMArchiveQuery; an extra ".9" on
        // the SOP UID must not match, and an empty series UID must not act as a wildcard either.
        QVERIFY(q.imageExists(patientId, study, series, sop, found).good());
        QVERIFY(found);
        QVERIFY(q.imageExists(patientId, study, series, sop + QStringLiteral(".9"), found).good());
        QVERIFY(!found);
        QVERIFY(q.imageExists(patientId, study, QString(), sop, found).good());
        QVERIFY(!found);
    }

    // UIDs come from the files: a wildcard or a list in one must not find
    // another image (the file would count as archived and could be deleted).
    void onlyTheVeryImageIsFound_data()
    {
        QTest::addColumn<QString>("asked");
        // Each row would match the real UID if passed through as a pattern: its last three
        // characters replaced by *, its last one by ?, or the UID listed after another.
        QTest::newRow("wildcard") << sop.left(sop.size() - 3) + QStringLiteral("*");
        QTest::newRow("single-character wildcard") << sop.left(sop.size() - 1) + QStringLiteral("?");
        QTest::newRow("list") << sop + QStringLiteral(".77\\") + sop;
    }

    void onlyTheVeryImageIsFound()
    {
        QFETCH(QString, asked);
        KMArchiveQuery q(&target);
        // found starts true, so a lookup that returns without clearing it fails the check.
        bool found = true;
        q.imageExists(patientId, study, series, asked, found);
        QVERIFY(!found);
        found = true;
        // A wildcard in the study UID must not match either.
        q.imageExists(patientId, study.left(study.size() - 2) + QStringLiteral("*"), series, sop, found);
        QVERIFY(!found);
    }

    // The walk below a patient and the retrieval of its image over C-MOVE,
    // on either information model: one association for all queries, one
    // for all retrievals.
    void walkAndRetrieve_data()
    {
        QTest::addColumn<int>("models");
        // Each row limits the query to the information model it names, or allows both.
        QTest::newRow("both") << int(KMArchiveQuery::BothModels);
        QTest::newRow("patient root") << int(KMArchiveQuery::PatientRootOnly);
        QTest::newRow("study root") << int(KMArchiveQuery::StudyRootOnly);
    }

    void walkAndRetrieve()
    {
        QFETCH(int, models);
        // An AE title of this test alone: the shared archive's other peers stay as they are.
        const QString aet = QStringLiteral("AQ%1").arg(QCoreApplication::applicationPid() % 100000);
        const int port = QuorinTest::closedPort();
        // The archive must know this AE title and port to move images there; the entry is deleted
        // through /modalities/ at the end.
        QVERIFY(QuorinTest::registerPeer(archive, aet.toLower(), aet, port));
        const QString ownAet = KMDicomConnection::localeAET();
        // The local AE title is switched for the test and restored before it ends.
        KMDicomConnection::setLocaleAET(aet);
        KMStoreReceiver receiver;
        // The receiver listens under aet on port and admits the archive's AE title from the
        // archive's host.
        const KMCondition started = receiver.start(aet, port, archive.aeTitle, archive.host);
        QVERIFY2(started.good(), qPrintable(started.createFullText()));

        KMArchiveQuery q(&target);
        q.setModels(KMArchiveQuery::Models(models));
        // openedCount is a running total, so the test compares its difference.
        const int opened = KMAssociation::openedCount();
        QList<KMStudyInfo> studies;
        QVERIFY(q.queryStudies(patientId, studies).good());
        QCOMPARE(studies.size(), 1);
        QCOMPARE(studies.at(0).studyInstanceUid, study);
        QList<KMSeriesInfo> seriesList;
        QVERIFY(q.querySeries(patientId, study, seriesList).good());
        QCOMPARE(seriesList.size(), 1);
        QCOMPARE(seriesList.at(0).modalityText, QStringLiteral("OT"));
        QList<KMImageInfo> images;
        QVERIFY(q.queryImages(patientId, study, series, images).good());
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.at(0).sopInstanceUid, sop);
        QCOMPARE(images.at(0).contentDateTime.date(), QDate(2021, 3, 4));
        // A patient ID with a wildcard finds nobody else's studies.
        QVERIFY(q.queryStudies(patientId.left(4) + QStringLiteral("*"), studies).good());
        QVERIFY(studies.isEmpty());

        // Retrieving the same image twice checks that the second retrieval reuses the association
        // of the first.
        for (int i = 0; i < 2; ++i) {
            DcmDataset *ds = nullptr;
            const KMCondition got = q.retrieveImage(patientId, study, series, sop, &receiver, &ds);
            QVERIFY2(got.good(), qPrintable(got.createFullText()));
            QVERIFY(ds);
            OFString name;
            ds->findAndGetOFString(DCM_PatientName, name);
            QCOMPARE(QString::fromLatin1(name.c_str()), QStringLiteral("Query^Test"));
            delete ds;
        }
        // 2 = one association for the four queries plus one for both retrievals.
        QCOMPARE(KMAssociation::openedCount() - opened, 2);
        // An image the archive does not hold, and a UID that is a pattern.
        DcmDataset *ds = nullptr;
        // For an image the archive does not hold, the error text must say that nothing was sent.
        KMCondition missing = q.retrieveImage(patientId, study, series, sop + QStringLiteral(".9"), &receiver, &ds);
        QVERIFY(missing.bad());
        QVERIFY2(missing.text().contains(QStringLiteral("nicht gesendet")), qPrintable(missing.text()));
        // A pattern in place of the SOP UID must fail and leave ds null.
        missing = q.retrieveImage(patientId, study, series, sop.left(10) + QStringLiteral("*"), &receiver, &ds);
        QVERIFY(missing.bad());
        QVERIFY(!ds);
        q.close();
        receiver.stop();
        KMDicomConnection::setLocaleAET(ownAet);
        QuorinTest::restDelete(archive, QStringLiteral("/modalities/") + aet.toLower());
    }

    // The archive calls under another AE title than the one entered for it:
    // the receiver refuses it, and the failure says so.
    void refusedArchiveIsNamed()
    {
        const QString aet = QStringLiteral("AR%1").arg(QCoreApplication::applicationPid() % 100000);
        const int port = QuorinTest::closedPort();
        QVERIFY(QuorinTest::registerPeer(archive, aet.toLower(), aet, port));
        // The archive takes retrievals only from a peer it knows.
        const QString ownAet = KMDicomConnection::localeAET();
        KMDicomConnection::setLocaleAET(aet);
        KMStoreReceiver receiver;
        // The receiver expects a calling AE title that the archive does not use, so the archive's
        // association is refused.
        QVERIFY(receiver.start(aet, port, QStringLiteral("NOT") + archive.aeTitle, archive.host).good());
        KMArchiveQuery q(&target);
        DcmDataset *ds = nullptr;
        const KMCondition got = q.retrieveImage(patientId, study, series, sop, &receiver, &ds);
        QVERIFY(got.bad());
        QVERIFY(!ds);
        // The failure must name the archive's real AE title as the one refused.
        QVERIFY2(got.text().contains(QStringLiteral("AE-Titel \"%1\" wurde abgelehnt").arg(archive.aeTitle)),
                 qPrintable(got.createFullText()));
        // The refused association does not count as one the receiver accepted.
        QCOMPARE(receiver.associationCount(), 0);
        q.close();
        receiver.stop();
        KMDicomConnection::setLocaleAET(ownAet);
        QuorinTest::restDelete(archive, QStringLiteral("/modalities/") + aet.toLower());
    }

    void receiverPortInUse()
    {
        // busy holds a port picked by the system, so starting the receiver there must fail and
        // name the port; port 0 must be refused as well.
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::Any, 0));
        KMStoreReceiver receiver;
        const KMCondition c =
            receiver.start(QStringLiteral("QUORIN"), busy.serverPort(), archive.aeTitle, archive.host);
        QVERIFY(c.bad());
        QVERIFY(c.text().contains(QString::number(busy.serverPort())));
        QVERIFY(!receiver.isRunning());
        QVERIFY(receiver.start(QStringLiteral("QUORIN"), 0, archive.aeTitle, archive.host).bad());
    }

    // The receiver takes only the image asked for, only from the archive
    // (its calling AE title and address) under its own AE title, and
    // leaves DCMTK's reading of files as it was. An image not asked for
    // ends its association on its command, before the data set is read.
    void receiverTakesOnlyWhatWasAsked_data()
    {
        QTest::addColumn<QString>("archiveHost");
        QTest::addColumn<QString>("calling");
        QTest::addColumn<QString>("called");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("outcome"); // taken, association refused, image refused
        QTest::newRow("the archive, the image asked for") << "127.0.0.1" << "ARCHIVE" << "RECEIVER" << true << "taken";
        QTest::newRow("an archive on this machine by name") << "localhost" << "ARCHIVE" << "RECEIVER" << true
                                                           << "taken";
        QTest::newRow("another calling AE title") << "127.0.0.1" << "STORESCU" << "RECEIVER" << true
                                                 << "association refused";
        QTest::newRow("another called AE title") << "127.0.0.1" << "ARCHIVE" << "SOMEONE" << true
                                                << "association refused";
        QTest::newRow("another address") << "192.0.2.1" << "ARCHIVE" << "RECEIVER" << true << "association refused";
        // asked false makes the receiver expect sop + ".1" while sop is sent.
        QTest::newRow("an image not asked for") << "127.0.0.1" << "ARCHIVE" << "RECEIVER" << false
                                               << "image refused";
    }

    void receiverTakesOnlyWhatWasAsked()
    {
        QFETCH(QString, archiveHost);
        QFETCH(QString, calling);
        QFETCH(QString, called);
        QFETCH(bool, asked);
        QFETCH(QString, outcome);
        const int port = QuorinTest::closedPort();
        KMStoreReceiver receiver;
        QVERIFY(receiver.start(QStringLiteral("RECEIVER"), port, QStringLiteral("ARCHIVE"), archiveHost).good());
        // Right after start, DCMTK's global input data correction must be on and TCP_NODELAY must
        // be set to 1.
        QVERIFY(dcmEnableAutomaticInputDataCorrection.get());
        QCOMPARE(qgetenv("TCP_NODELAY"), QByteArray("1"));
        receiver.expect(asked ? sop : sop + QStringLiteral(".1"));

        DcmFileFormat ff;
        QVERIFY(ff.loadFile((QuorinTest::workDir() + QStringLiteral("/aq.dcm")).toLocal8Bit().constData()).good());
        KMAssociation a;
        a.addContext(UID_SecondaryCaptureImageStorage, {UID_LittleEndianExplicitTransferSyntax});
        KMAssociation::Peer peer;
        peer.callingAETitle = calling;
        peer.calledAETitle = called;
        peer.host = QStringLiteral("127.0.0.1");
        peer.port = port;
        const KMCondition opened = a.open(peer);
        Uint16 status = 0xffff;
        KMCondition stored;
        if (opened.good())
            stored = a.store(ff.getDataset(), a.findContext(UID_SecondaryCaptureImageStorage), &status);
        // take is given 5000 to wait only where an image should arrive; the other rows pass 0.
        DcmDataset *ds = receiver.take(outcome == QLatin1String("taken") ? 5000 : 0);
        if (outcome == QLatin1String("taken")) {
            QVERIFY2(stored.good(), qPrintable(opened.createFullText() + stored.createFullText()));
            QVERIFY(ds);
            QCOMPARE(receiver.associationCount(), 1);
        } else if (outcome == QLatin1String("association refused")) {
            QVERIFY(opened.bad());
            QVERIFY2(opened.text().contains(QStringLiteral("abgelehnt")), qPrintable(opened.text()));
            QCOMPARE(receiver.associationCount(), 0);
            if (called == QLatin1String("RECEIVER")) {
                QCOMPARE(receiver.refusedAssociationCount(), 1);
                // Named by what was wrong: the address, or the AE title.
                const QString named = calling == QLatin1String("ARCHIVE") ? QStringLiteral("127.0.0.1") : calling;
                QVERIFY2(receiver.lastRefusal().contains(named), qPrintable(receiver.lastRefusal()));
            }
        } else {
            // No answer about the image: the association ended under it.
            QVERIFY(opened.good());
            QVERIFY(stored.bad());
            // 0xffff is the value status started with, so it shows that no response arrived.
            QCOMPARE(status, Uint16(0xffff));
            QVERIFY(!a.isOpen());
            QCOMPARE(receiver.refusedCount(), 1);
        }
        if (outcome != QLatin1String("taken"))
            QVERIFY(!ds);
        delete ds;
        // Release comes after the checks, since in the image-refused row the association is
        // already closed.
        a.release();
        receiver.stop();
        QVERIFY(!receiver.isRunning());
    }

    // The image is taken by its data set's own SOP Instance UID, not only by
    // the one its command names.
    void receiverChecksTheDataSetItself()
    {
        const int port = QuorinTest::closedPort();
        KMStoreReceiver receiver;
        QVERIFY(receiver.start(QStringLiteral("RECEIVER"), port, QStringLiteral("ARCHIVE"), QStringLiteral("127.0.0.1"))
                    .good());
        receiver.expect(sop);
        DcmFileFormat ff;
        QVERIFY(ff.loadFile((QuorinTest::workDir() + QStringLiteral("/aq.dcm")).toLocal8Bit().constData()).good());
        // Only the data set's UID changes; the command still names sop, the UID the receiver
        // expects.
        ff.getDataset()->putAndInsertString(DCM_SOPInstanceUID, (sop + QStringLiteral(".2")).toLatin1().constData());

        MismatchedStoreScu scu;
        scu.setAETitle("ARCHIVE");
        scu.setPeerAETitle("RECEIVER");
        scu.setPeerHostName("127.0.0.1");
        scu.setPeerPort(Uint16(port));
        OFList<OFString> syntaxes;
        syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
        scu.addPresentationContext(UID_SecondaryCaptureImageStorage, syntaxes);
        QVERIFY(scu.initNetwork().good());
        QVERIFY(scu.negotiateAssociation().good());
        // The receiver must answer this mismatch with status 0x0124 and count it as one refusal.
        const Uint16 status = scu.store(ff.getDataset(), sop);
        scu.releaseAssociation();

        DcmDataset *ds = receiver.take(0);
        QVERIFY(!ds);
        QCOMPARE(status, Uint16(0x0124));
        QCOMPARE(receiver.refusedCount(), 1);
        receiver.stop();
    }

    // An answer to another C-MOVE request (another message ID) is not this
    // retrieval's answer: the association is given up as broken.
    void moveAnswerForAnotherRequest()
    {
        TestStoreScp::Settings settings;
        settings.answerMoveForAnother = true;
        TestStoreScp scp(settings);
        QVERIFY(scp.start());
        KMAssociation a;
        a.addContext(UID_MOVEStudyRootQueryRetrieveInformationModel, {UID_LittleEndianExplicitTransferSyntax});
        QVERIFY(a.open(scp.peer()).good());
        DcmDataset query;
        query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
        query.putAndInsertString(DCM_StudyInstanceUID, study.toLatin1().constData());
        query.putAndInsertString(DCM_SeriesInstanceUID, series.toLatin1().constData());
        query.putAndInsertString(DCM_SOPInstanceUID, sop.toLatin1().constData());
        KMAssociation::MoveResult result;
        // move must not take the answer to another message ID as its own; it fails and closes the
        // association.
        const KMCondition got = a.move(&query, UID_MOVEStudyRootQueryRetrieveInformationModel,
                                       QStringLiteral("RECEIVER"), &result);
        // The SCP received exactly one C-MOVE.
        QCOMPARE(scp.moveCount(), 1);
        QVERIFY2(got.bad(), "an answer to another request was taken");
        QVERIFY(!a.isOpen());
    }

    // An archive that keeps a retrieval pending: the caller is asked every
    // few tens of milliseconds and its cancel ends the retrieval within a
    // second, with a C-CANCEL, whether the archive answers it or not.
    void pendingRetrievalIsCancelled_data()
    {
        QTest::addColumn<bool>("ignoreCancel");
        QTest::newRow("archive answers the cancel") << false;
        QTest::newRow("archive ignores the cancel") << true;
    }

    void pendingRetrievalIsCancelled()
    {
        QFETCH(bool, ignoreCancel);
        TestStoreScp::Settings settings;
        settings.holdMove = true;
        settings.ignoreCancel = ignoreCancel;
        TestStoreScp scp(settings);
        QVERIFY(scp.start());
        KMDicomConnection conn;
        conn.aeTitle = scp.aeTitle();
        conn.host = QStringLiteral("127.0.0.1");
        conn.port = QString::number(scp.port());
        KMStoreReceiver receiver;
        QVERIFY(receiver.start(QStringLiteral("RECEIVER"), QuorinTest::closedPort(), scp.aeTitle(), conn.host).good());

        KMArchiveQuery q(&conn);
        int asked = 0;
        QElapsedTimer sinceCancel;
        // The hook returns true from its tenth call on, and sinceCancel starts at that call, so
        // the timings below are measured from the cancel.
        q.setCancelHook([&] {
            ++asked;
            if (asked == 10)
                sinceCancel.start();
            return asked >= 10;
        });
        DcmDataset *ds = nullptr;
        const KMCondition got = q.retrieveImage(patientId, study, series, sop, &receiver, &ds);
        // A valid timer shows that the hook was reached ten times.
        QVERIFY(sinceCancel.isValid());
        QVERIFY2(sinceCancel.elapsed() < 1000, qPrintable(QString::number(sinceCancel.elapsed())));
        QVERIFY(got.bad());
        QVERIFY2(got.text().contains(QStringLiteral("abgebrochen")), qPrintable(got.text()));
        QVERIFY(!ds);
        // QTRY_COMPARE waits for the C-CANCEL to reach the SCP, which may happen after
        // retrieveImage has returned.
        QTRY_COMPARE(scp.cancelCount(), 1);
        // Exactly ten calls: after the first true the hook is not asked again.
        QCOMPARE(asked, 10);
        QElapsedTimer closing;
        closing.start();
        q.close();
        receiver.stop();
        // Closing the query and stopping the receiver take less than a second together, in both
        // rows.
        QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    }

    // Under which patient the archive holds an image, asked on the
    // association kept for sending; an archive that leaves the patient out of
    // its answers is asked below the patient itself.
    void imageHolding_data()
    {
        // peer selects the fixture archive or TestStoreScp; askedId is the patient ID the question
        // is put under, and named the patient IDs the holding must list.
        QTest::addColumn<QString>("peer");  // orthanc, or scp (answers name no patient)
        QTest::addColumn<QString>("askedId");
        QTest::addColumn<bool>("known");    // the image is the one held
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("heldUnderAsked");
        QTest::addColumn<QStringList>("named");
        const QString pid = patientId;
        QTest::newRow("held under the id asked") << "orthanc" << pid << true << true << true << QStringList{pid};
        // Asked under another ID, the image is held but not under it, and the holding names the
        // real ID.
        QTest::newRow("held under another id") << "orthanc" << "OTHER" << true << true << false << QStringList{pid};
        QTest::newRow("not held") << "orthanc" << pid << false << false << false << QStringList();
        // When answers name no patient, the patient is learned only by asking under an ID: SCP-1
        // finds and names it, another ID or none names nobody, yet the image still counts as held.
        QTest::newRow("nameless answers, asked under its id") << "scp" << "SCP-1" << true << true << true
                                                             << QStringList{"SCP-1"};
        QTest::newRow("nameless answers, asked under another id") << "scp" << "OTHER" << true << true << false
                                                                  << QStringList();
        QTest::newRow("nameless answers, asked under no id") << "scp" << "" << true << true << false << QStringList();
    }

    void imageHolding()
    {
        QFETCH(QString, peer);
        QFETCH(QString, askedId);
        QFETCH(bool, known);
        TestStoreScp::Settings settings;
        // The SCP's C-FIND answers leave the patient out.
        settings.findNamesPatient = false;
        // The SCP is built in every row but started only for scp rows.
        TestStoreScp scp(settings);
        KMDicomConnection conn;
        // Local copies, because scp rows switch to the image DicomFactory wrote; sop here shadows
        // the member.
        QString s = study, se = series, sop = this->sop;
        if (peer == QLatin1String("scp")) {
            QVERIFY(scp.start());
            conn.aeTitle = scp.aeTitle();
            conn.host = QStringLiteral("127.0.0.1");
            conn.port = QString::number(scp.port());
            // The receiver learns the image by being sent it.
            KMSingleFilesDatasBase files;
            KMImage *image = nullptr;
            DicomFactory::Options o;
            o.patientId = QStringLiteral("SCP-1");
            const DicomFactory::Written w =
                DicomFactory::writeMonochrome(QuorinTest::workDir() + QStringLiteral("/scp.dcm"), o);
            QVERIFY(w.ok);
            QVERIFY(files.addFile(w.path, &image).good());
            // Sending opens the association that the later query must reuse, as the association
            // count at the end checks.
            QVERIFY(sendImage(image, &conn).good());
            s = w.studyUid;
            se = w.seriesUid;
            sop = w.sopInstanceUid;
        } else {
            conn.aeTitle = target.aeTitle;
            conn.host = target.host;
            conn.port = target.port;
        }
        // ".9" makes the UID one the archive does not hold.
        if (!known)
            sop += QStringLiteral(".9");
        KMArchiveQuery::ImageHolding holding;
        const KMCondition cond = queryImageHolding(&conn, askedId, s, se, sop, holding);
        QVERIFY2(cond.good(), qPrintable(cond.createFullText()));
        QTEST(holding.held(), "held");
        // heldUnder is checked against the ID asked, which may be empty or another patient's.
        QTEST(holding.heldUnder(askedId), "heldUnderAsked");
        QTEST(holding.patientIds, "named");
        conn.closeAssociations();
        if (peer == QLatin1String("scp"))
            QCOMPARE(scp.associationCount(), 1); // sent and asked on one association
    }

    // Several images of a series in one query (a list of UIDs), each answered for.
    void imageHoldingsOfASeries()
    {
        DicomFactory::Options o;
        o.patientId = patientId;
        o.studyUid = study;
        // A new series in the same study keeps these three images apart from the first one.
        o.seriesUid = series + QStringLiteral(".2");
        QStringList uids;
        for (int i = 0; i < 3; ++i) {
            const DicomFactory::Written w =
                DicomFactory::writeMonochrome(QuorinTest::workDir() + QStringLiteral("/s%1.dcm").arg(i), o);
            QVERIFY(w.ok);
            bool ok = false;
            QuorinTest::restPostFile(archive, QStringLiteral("/instances"), w.path, &ok);
            QVERIFY(ok);
            uids << w.sopInstanceUid;
        }
        const QString unknown = uids.first() + QStringLiteral(".9");
        QHash<QString, KMArchiveQuery::ImageHolding> held;
        const KMCondition cond =
            queryImageHoldings(&target, patientId, study, o.seriesUid, uids + QStringList{unknown}, held);
        QVERIFY2(cond.good(), qPrintable(cond.createFullText()));
        QCOMPARE(held.size(), 4);
        for (const QString &uid : uids)
            QVERIFY(held.value(uid).heldUnder(patientId));
        QVERIFY(!held.value(unknown).held());
        // Closes the associations the holdings query left open on the shared connection.
        target.closeAssociations();
    }

    void unreachableArchiveFails()
    {
        KMDicomConnection closed;
        closed.aeTitle = archive.aeTitle;
        closed.host = archive.host;
        // The fixture's AE title and host with a port from closedPort: imageExists must fail and
        // clear found, which started true.
        closed.port = QString::number(QuorinTest::closedPort());
        KMArchiveQuery q(&closed);
        bool found = true;
        QVERIFY(q.imageExists(patientId, study, series, sop, found).bad());
        QVERIFY(!found);
    }
};

QUORIN_TEST_MAIN(TestArchiveQuery)
#include "tst_net_archivequery.moc"
