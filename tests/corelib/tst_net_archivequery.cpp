#include "QuorinTest.h"
#include "TestStoreScp.h"

#include "DicomFactory.h"
#include "KMArchiveQuery.h"
#include "KMDicomConnection.h"
#include "KMImage.h"
#include "KMSingleFilesDatas.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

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
