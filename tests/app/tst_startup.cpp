#include "QuorinTest.h"
#include "quorin.h"
#include "startup.h"

#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QSettings>
#include <QTabWidget>

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QuorinTest::startLibrary();
    }

    void configurationIsStoredInIniFile()
    {
        const QString ini = QuorinTest::workDir() + QStringLiteral("/Quorin.ini");
        QVERIFY(QFile::exists(ini));
        QSettings s(ini, QSettings::IniFormat);

        const int n = s.beginReadArray(QStringLiteral("XRayJournal/Columns"));
        QCOMPARE(n, 15);
        s.setArrayIndex(0);
        QCOMPARE(s.value("Key").toString(), QStringLiteral("Date"));
        QCOMPARE(s.value("Tag").toString(), QStringLiteral("0008,0023"));
        QCOMPARE(s.value("FallbackTag").toString(), QStringLiteral("0008,0022"));
        s.setArrayIndex(3);
        QCOMPARE(s.value("Key").toString(), QStringLiteral("PregnancyStatus"));
        QCOMPARE(s.value("EntryFlag").toBool(), true);
        QCOMPARE(s.value("Tag").toString(), QStringLiteral("0010,21C0"));
        s.setArrayIndex(4);
        QCOMPARE(s.value("Tag").toString(), QStringLiteral("FFFF,FFFF"));
        s.setArrayIndex(10);
        QCOMPARE(s.value("Used").toBool(), false);
        s.setArrayIndex(14);
        QCOMPARE(s.value("Key").toString(), QStringLiteral("Assistent"));
        QCOMPARE(s.value("Text").toString(), QStringLiteral("Röntgenassistent/in"));
        QCOMPARE(s.value("Tag").toString(), QStringLiteral("0008,1070"));
        s.endArray();

        QCOMPARE(s.value("Dicom/Targets/size", 0).toInt(), 0);
        QCOMPARE(s.value("CacheIPS/Images/Path").toString(), QStringLiteral("./Caches/Images/"));
        QCOMPARE(s.value("CacheIPS/Images/KeepInMemory").toBool(), true);
        QCOMPARE(s.value("CacheIPS/Thumbs/Path").toString(), QStringLiteral("./Caches/Thumbs/"));
        QCOMPARE(s.value("CacheIPS/Thumbs/KeepInMemory").toBool(), false);
        QCOMPARE(s.value("CacheIPS/PS/Path").toString(), QStringLiteral("./Caches/PS/"));
        QCOMPARE(s.value("CacheIPS/PS/Limit").toInt(), 100);

        for (const char *sub : {"Caches/Images", "Caches/Thumbs", "Caches/PS"})
            QVERIFY(QFileInfo(QuorinTest::workDir() + QLatin1Char('/') + QLatin1String(sub)).isDir());
        QCOMPARE(KMDicomConnection::localeAET(), QStringLiteral("QUORIN"));
    }

    void targetListIsEmptiedAtStart()
    {
        auto *dicom = getConfigGroup<KMCfgGroupDicom>();
        auto *c = new KMDicomConnection;
        c->aeTitle = QStringLiteral("OLD");
        QPointer<KMDicomConnection> guard(c);
        dicom->connections.append(c);
        getConfig()->saveAll();
        configureCoreLibrary();
        QVERIFY(dicom->connections.isEmpty());
        QVERIFY(guard.isNull()); // the list owns its connections
        QSettings s(getConfig()->fileName(), QSettings::IniFormat);
        QCOMPARE(s.value("Dicom/Targets/size", 0).toInt(), 0);
    }

    void secondStartWithFoldersPresent()
    {
        QFile marker(QuorinTest::workDir() + QStringLiteral("/Caches/Thumbs/keep.png"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write("x");
        marker.close();
        QVERIFY(freeSystem().good());
        QVERIFY(startCoreLibrary().good());
        QVERIFY(configureCoreLibrary().good());
        QVERIFY(marker.exists());
        QCOMPARE(getConfigGroup<KMCfgGroupXRayJournal>()->entryCount(), 15);
    }

    void windowTitleAndTabs()
    {
        quorin w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Quorin 1.2.13.0"));
        QVERIFY(w.statusBar()->isHidden());
        const int standard = w.tabs()->count();

        QTest::keyClick(&w, Qt::Key_F5);
        QCOMPARE(w.tabs()->count(), standard);
        QTest::keyClick(&w, Qt::Key_F6, Qt::ControlModifier);
        QCOMPARE(w.tabs()->count(), standard);

        // The conversion cards that exist, once, in their order.
        const QList<QPair<QString, QString>> order{{"ZArcforgeCard", "Arcforge"},
                                                   {"ZDIXRayCard", "DIX-Ray / Examion"},
                                                   {"ZMedidokCard", "mediDOK"},
                                                   {"ZPerkinElmerCard", "Perkin Elmer"}};
        const QStringList built = QStringLiteral(QUORIN_CONVERSION_CARDS).split(QLatin1Char(','), Qt::SkipEmptyParts);
        QStringList expected, expectedClasses;
        for (const auto &card : order) {
            if (built.contains(card.first)) {
                expectedClasses << card.first;
                expected << card.second;
            }
        }
        QCOMPARE(expectedClasses.size(), built.size());
        auto extClasses = [&] {
            QStringList classes;
            for (int i = standard; i < w.tabs()->count(); ++i)
                classes << QString::fromLatin1(w.tabs()->widget(i)->metaObject()->className());
            return classes;
        };
        auto extCaptions = [&] {
            QStringList captions;
            for (int i = standard; i < w.tabs()->count(); ++i)
                captions << w.tabs()->tabText(i);
            return captions;
        };
        const int current = w.tabs()->currentIndex();
        QTest::keyClick(&w, Qt::Key_F5, Qt::ControlModifier);
        QCOMPARE(extCaptions(), expected);
        QCOMPARE(extClasses(), expectedClasses);
        QTest::keyClick(&w, Qt::Key_F5, Qt::ControlModifier);
        QTest::keyClick(&w, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(extCaptions(), expected);
        QCOMPARE(w.tabs()->currentIndex(), current);

        // Once for the whole program: a later window stays standard.
        quorin second;
        QTest::keyClick(&second, Qt::Key_F5, Qt::ControlModifier);
        QCOMPARE(second.tabs()->count(), standard);
    }

    void centring_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("fits") << QRect(0, 0, 1920, 1080) << QSize(900, 750) << QPoint(510, 165);
        QTest::newRow("odd") << QRect(0, 0, 1025, 769) << QSize(600, 400) << QPoint(212, 184);
        QTest::newRow("larger than screen") << QRect(0, 0, 800, 600) << QSize(901, 751) << QPoint(-50, -75);
        QTest::newRow("origin ignored") << QRect(1920, 0, 1920, 1080) << QSize(900, 750) << QPoint(510, 165);
    }

    void centring()
    {
        QFETCH(QRect, screen);
        QFETCH(QSize, window);
        QFETCH(QPoint, expected);
        QCOMPARE(centredPosition(screen, window), expected);
    }

    void germanTranslationIsCompiledIn()
    {
        QVERIFY(QFile::exists(QStringLiteral(":de")));
        QTranslator t;
        QVERIFY(t.load(QStringLiteral(":de")));
        QCOMPARE(t.translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    }

    void messageBoxSeam()
    {
        KMMessageBox::clearShown();
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        QCOMPARE(KMMessageBox::warning(nullptr, "T1", "first", QMessageBox::Yes | QMessageBox::No, QMessageBox::No),
                 QMessageBox::Yes);
        // Queue empty: the default button answers, else the first button.
        QCOMPARE(KMMessageBox::question(nullptr, "T2", "second", QMessageBox::Yes | QMessageBox::No, QMessageBox::No),
                 QMessageBox::No);
        QCOMPARE(KMMessageBox::critical(nullptr, "T3", "third"), QMessageBox::Ok);
        KMCondition(2, "failed", "because").showMessage();
        const auto shown = KMMessageBox::shown();
        QCOMPARE(shown.size(), 4);
        QCOMPARE(shown[0].kind, KMMessageBox::Warning);
        QCOMPARE(shown[0].title, QStringLiteral("T1"));
        QCOMPARE(shown[0].defaultButton, QMessageBox::No);
        QCOMPARE(shown[1].kind, KMMessageBox::Question);
        QCOMPARE(shown[2].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(shown[3].kind, KMMessageBox::Critical);
        QCOMPARE(shown[3].text, QStringLiteral("failed\n\nbecause"));
    }
};

QUORIN_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
