#include "QuorinTest.h"
#include "TestStoreScp.h"

#include "DicomFactory.h"
#include "KMArchiveQuery.h"
#include "KMDicomConnection.h"
#include "KMStoreReceiver.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include "KMImage.h"
#include "KMSingleFilesDatas.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QProcess>
#include <QTcpServer>

class TestArchiveQuery : public QObject
{
    Q_OBJECT
    QuorinTest::Archive archive;
    KMDicomConnection target;
    QString study, series, sop;
    const QString patientId = QStringLiteral("AQ-") + QString::number(QDateTime::currentMSecsSinceEpoch());

private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
        archive = QuorinTest::testArchive();
        QVERIFY2(archive.available, "the Orthanc fixture is not running");
        target.aeTitle = archive.aeTitle;
        target.host = archive.host;
        target.port = QString::number(archive.dicomPort);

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
        ds->putAndInsertString(DCM_ContentDate, "20210304");
        const QString file = QuorinTest::workDir() + QStringLiteral("/aq.dcm");
        QVERIFY(ff.saveFile(file.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
        bool ok = false;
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
        QTest::newRow("wildcard") << sop.left(sop.size() - 3) + QStringLiteral("*");
        QTest::newRow("single-character wildcard") << sop.left(sop.size() - 1) + QStringLiteral("?");
        QTest::newRow("list") << sop + QStringLiteral(".77\\") + sop;
    }

    void onlyTheVeryImageIsFound()
    {
        QFETCH(QString, asked);
        KMArchiveQuery q(&target);
        bool found = true;
        q.imageExists(patientId, study, series, asked, found);
        QVERIFY(!found);
        found = true;
        q.imageExists(patientId, study.left(study.size() - 2) + QStringLiteral("*"), series, sop, found);
        QVERIFY(!found);
    }

    // The walk below a patient and the retrieval of its image over C-MOVE,
    // on either information model: one association for all queries, one
    // for all retrievals.
    void walkAndRetrieve_data()
    {
        QTest::addColumn<int>("models");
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
        QVERIFY(QuorinTest::registerPeer(archive, aet.toLower(), aet, port));
        const QString ownAet = KMDicomConnection::localeAET();
        KMDicomConnection::setLocaleAET(aet);
        KMStoreReceiver receiver;
        const KMCondition started = receiver.start(aet, port);
        QVERIFY2(started.good(), qPrintable(started.createFullText()));

        KMArchiveQuery q(&target);
        q.setModels(KMArchiveQuery::Models(models));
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
        QCOMPARE(KMAssociation::openedCount() - opened, 2);
        // An image the archive does not hold, and a UID that is a pattern.
        DcmDataset *ds = nullptr;
        KMCondition missing = q.retrieveImage(patientId, study, series, sop + QStringLiteral(".9"), &receiver, &ds);
        QVERIFY(missing.bad());
        QVERIFY2(missing.text().contains(QStringLiteral("nicht gesendet")), qPrintable(missing.text()));
        missing = q.retrieveImage(patientId, study, series, sop.left(10) + QStringLiteral("*"), &receiver, &ds);
        QVERIFY(missing.bad());
        QVERIFY(!ds);
        q.close();
        receiver.stop();
        KMDicomConnection::setLocaleAET(ownAet);
        QuorinTest::restDelete(archive, QStringLiteral("/modalities/") + aet.toLower());
    }

    void receiverPortInUse()
    {
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::Any, 0));
        KMStoreReceiver receiver;
        const KMCondition c = receiver.start(QStringLiteral("QUORIN"), busy.serverPort());
        QVERIFY(c.bad());
        QVERIFY(c.text().contains(QString::number(busy.serverPort())));
        QVERIFY(!receiver.isRunning());
        QVERIFY(receiver.start(QStringLiteral("QUORIN"), 0).bad());
    }

    // The receiver takes only the image asked for, only under its own AE
    // title, and leaves DCMTK's reading of files as it was.
    void receiverTakesOnlyWhatWasAsked()
    {
        const int port = QuorinTest::closedPort();
        KMStoreReceiver receiver;
        QVERIFY(receiver.start(QStringLiteral("RECEIVER"), port).good());
        QVERIFY(dcmEnableAutomaticInputDataCorrection.get());
        QCOMPARE(qgetenv("TCP_NODELAY"), QByteArray("1"));
        const QString file = QuorinTest::workDir() + QStringLiteral("/aq.dcm");
        auto storescu = [&](const QString &calledAet) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TCP_NODELAY"), QStringLiteral("1"));
            p.setProcessEnvironment(env);
            p.start(QStringLiteral("storescu"), {QStringLiteral("-aec"), calledAet, QStringLiteral("127.0.0.1"),
                                                 QString::number(port), file});
            p.waitForFinished(30000);
            return p.exitCode();
        };
        receiver.expect(sop + QStringLiteral(".1"));
        storescu(QStringLiteral("RECEIVER"));
        QCOMPARE(receiver.refusedCount(), 1);
        QVERIFY(!receiver.take(0));
        storescu(QStringLiteral("SOMEONE"));
        QCOMPARE(receiver.associationCount(), 1);
        receiver.expect(sop);
        storescu(QStringLiteral("RECEIVER"));
        DcmDataset *ds = receiver.take(5000);
        QVERIFY(ds);
        delete ds;
        receiver.stop();
        QVERIFY(!receiver.isRunning());
    }

    // Under which patient the archive holds an image, asked on the
    // association kept for sending; an archive that leaves the patient out of
    // its answers is asked below the patient itself.
    void imageHolding_data()
    {
        QTest::addColumn<QString>("peer");  // orthanc, or scp (answers name no patient)
        QTest::addColumn<QString>("askedId");
        QTest::addColumn<bool>("known");    // the image is the one held
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("heldUnderAsked");
        QTest::addColumn<QStringList>("named");
        const QString pid = patientId;
        QTest::newRow("held under the id asked") << "orthanc" << pid << true << true << true << QStringList{pid};
        QTest::newRow("held under another id") << "orthanc" << "OTHER" << true << true << false << QStringList{pid};
        QTest::newRow("not held") << "orthanc" << pid << false << false << false << QStringList();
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
        settings.findNamesPatient = false;
        TestStoreScp scp(settings);
        KMDicomConnection conn;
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
            QVERIFY(sendImage(image, &conn).good());
            s = w.studyUid;
            se = w.seriesUid;
            sop = w.sopInstanceUid;
        } else {
            conn.aeTitle = target.aeTitle;
            conn.host = target.host;
            conn.port = target.port;
        }
        if (!known)
            sop += QStringLiteral(".9");
        KMArchiveQuery::ImageHolding holding;
        const KMCondition cond = queryImageHolding(&conn, askedId, s, se, sop, holding);
        QVERIFY2(cond.good(), qPrintable(cond.createFullText()));
        QTEST(holding.held(), "held");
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
        target.closeAssociations();
    }

    void unreachableArchiveFails()
    {
        KMDicomConnection closed;
        closed.aeTitle = archive.aeTitle;
        closed.host = archive.host;
        closed.port = QString::number(QuorinTest::closedPort());
        KMArchiveQuery q(&closed);
        bool found = true;
        QVERIFY(q.imageExists(patientId, study, series, sop, found).bad());
        QVERIFY(!found);
    }
};

QUORIN_TEST_MAIN(TestArchiveQuery)
#include "tst_net_archivequery.moc"
