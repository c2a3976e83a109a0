/*
 * Drives the program's start and main window through the core library and checks what they leave
 * behind. It covers the values the first start stores in Quorin.ini, the cache folders and the
 * emptied target list. It checks restarts that keep files and ini edits, list sizes capped at 1000
 * and a configuration path that is a folder. It also checks the window's title and tabs, the
 * centring arithmetic, the compiled-in German translation and the message box seam. The library is
 * started once in initTestCase, and the slots share it in their declared order; slots that restart
 * it with freeSystem, startCoreLibrary and configureCoreLibrary leave it started for the next one.
 */
#include "QuorinTest.h"
#include "quorin.h"
#include "startup.h"

#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "KMSystem.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QTabWidget>

#include <iterator>

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    // Every slot below relies on this start, and productConfiguration reads the Quorin.ini it
    // leaves in the work folder.
    void initTestCase()
    {
        QuorinTest::startLibrary();
    }

    // Every value the first start stores in "Quorin.ini", read back from the
    // file. The journal columns are written out here, not taken from the code.
    void productConfiguration_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        struct Column {
            const char *key;
            const char *text;
            bool switchable, used, entryFlag;
            const char *tag, *fallbackTag;
        };
        // Row i of this table is stored under Columns/i+1, and its 15 rows are the entryCount of
        // 15 checked in secondStartWithFoldersPresent.
        const Column columns[] = {
            {"Date", "Datum", false, true, false, "0008,0023", "0008,0022"},
            {"PatientsName", "Patientenname", false, true, false, "0010,0010", "FFFF,FFFF"},
            {"PatientsBirthdate", "Geburtsdatum", false, true, false, "0010,0030", "FFFF,FFFF"},
            {"PregnancyStatus", "Schwanger", true, true, true, "0010,21C0", "FFFF,FFFF"},
            {"ChildFilter", "Kinderfilter", true, true, true, "FFFF,FFFF", "FFFF,FFFF"},
            {"RegionAndViewPosition", "Region und Strahlengang", false, true, false, "0020,4000", "0008,1030"},
            {"Voltage", "Röhrenspannung (in kV)", true, true, false, "0018,0060", "FFFF,FFFF"},
            {"mAs-Product", "Energiemenge (in mAs)", true, true, false, "0018,1152", "FFFF,FFFF"},
            {"DoseProduct", "Dosisflächenprodukt (in dGy*cm²)", true, true, false, "0018,115E", "FFFF,FFFF"},
            {"Blackening", "Schwärzungsgrad", true, true, true, "FFFF,FFFF", "FFFF,FFFF"},
            {"Optional1", "Optional 1", true, false, true, "FFFF,FFFF", "FFFF,FFFF"},
            {"Optional2", "Optional 2", true, false, true, "FFFF,FFFF", "FFFF,FFFF"},
            {"Optional3", "Optional 3", true, false, true, "FFFF,FFFF", "FFFF,FFFF"},
            {"XRayJournalComment", "Bemerkungen", true, true, true, "FFFF,FFFF", "FFFF,FFFF"},
            {"Assistent", "Röntgenassistent/in", false, true, false, "0008,1070", "FFFF,FFFF"},
        };
        // Ini values come back as text, so flags are compared with the words true and false.
        auto yes = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
        auto row = [](const QString &key, const QString &value) {
            QTest::newRow(qPrintable(key)) << key << value;
        };
        // QSettings arrays store their length under size and number their entries from 1, hence i
        // + 1 below: with 15 columns the keys run from Columns/1/Key to Columns/15/Key.
        row(QStringLiteral("XRayJournal/Columns/size"), QString::number(std::size(columns)));
        for (int i = 0; i < int(std::size(columns)); ++i) {
            const Column &c = columns[i];
            const QString at = QStringLiteral("XRayJournal/Columns/%1/").arg(i + 1);
            row(at + "Key", QString::fromUtf8(c.key));
            row(at + "Text", QString::fromUtf8(c.text));
            row(at + "Switchable", yes(c.switchable));
            row(at + "Used", yes(c.used));
            row(at + "EntryFlag", yes(c.entryFlag));
            // Tags are stored as group,element in hex; FFFF,FFFF is the value
            // KMXRayJournalEntryDef::noTag gives.
            row(at + "Tag", QString::fromLatin1(c.tag));
            row(at + "FallbackTag", QString::fromLatin1(c.fallbackTag));
        }
        row(QStringLiteral("XRayJournal/JournalFile"), QStringLiteral("./Caches/xray.journal"));
        // Zero targets, since configureCoreLibrary empties the list, as targetListIsEmptiedAtStart
        // shows.
        row(QStringLiteral("Dicom/Targets/size"), QStringLiteral("0"));
        row(QStringLiteral("Dicom/LocalAETitle"), QStringLiteral("QUORIN"));
        // Port 104 would need root on Linux: the receive port is a value of the ini file.
        row(QStringLiteral("Dicom/ReceivePortCMove"), QStringLiteral("10104"));
        row(QStringLiteral("Dicom/ActivateCStoreSCP"), QStringLiteral("false"));
        row(QStringLiteral("Dicom/UpdateArchiveAfterSending"), QStringLiteral("false"));
        // Each row gives name, folder and KeepInMemory: only Images is kept in memory, and every
        // cache gets a limit of 100 and CreateOnDemand true.
        const char *caches[][3] = {{"Images", "./Caches/Images/", "true"},
                                   {"Thumbs", "./Caches/Thumbs/", "false"},
                                   {"PS", "./Caches/PS/", "false"}};
        for (const auto &c : caches) {
            const QString at = QStringLiteral("CacheIPS/%1/").arg(QLatin1String(c[0]));
            row(at + "Path", QLatin1String(c[1]));
            row(at + "KeepInMemory", QLatin1String(c[2]));
            row(at + "Limit", QStringLiteral("100"));
            row(at + "CreateOnDemand", QStringLiteral("true"));
        }
        row(QStringLiteral("GUI/Style"), QStringLiteral("1"));
        row(QStringLiteral("GUI/ShowToolTips"), QStringLiteral("true"));
        row(QStringLiteral("GUI/StartPage"), QStringLiteral("0"));
        row(QStringLiteral("Log/LogToFile"), QStringLiteral("true"));
    }
    void productConfiguration()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        // Each row opens the file anew, so the check sees what is on disk and not the program's
        // settings in memory.
        const QSettings s(QuorinTest::workDir() + QStringLiteral("/Quorin.ini"), QSettings::IniFormat);
        // A missing key fails with its name instead of comparing an empty value.
        QVERIFY2(s.contains(key), qPrintable(key));
        QCOMPARE(s.value(key).toString(), value);
    }

    void firstStartMakesCacheFolders()
    {
        for (const char *sub : {"Caches/Images", "Caches/Thumbs", "Caches/PS"})
            QVERIFY(QFileInfo(QuorinTest::workDir() + QLatin1Char('/') + QLatin1String(sub)).isDir());
        // The local AE title read through the connection class matches the stored
        // Dicom/LocalAETitle.
        QCOMPARE(KMDicomConnection::localeAET(), QStringLiteral("QUORIN"));
    }

    void targetListIsEmptiedAtStart()
    {
        auto *dicom = getConfigGroup<KMCfgGroupDicom>();
        auto *c = new KMDicomConnection;
        c->aeTitle = QStringLiteral("OLD");
        // QPointer turns null when the connection is deleted, which is how the test sees that
        // emptying the list also destroyed it.
        QPointer<KMDicomConnection> guard(c);
        dicom->connections.append(c);
        // The old target is saved first, so the emptying must also reach the file: the size read
        // back at the end is 0, not 1.
        getConfig()->saveAll();
        configureCoreLibrary();
        QVERIFY(dicom->connections.isEmpty());
        QVERIFY(guard.isNull()); // the list owns its connections
        QSettings s(getConfig()->fileName(), QSettings::IniFormat);
        QCOMPARE(s.value("Dicom/Targets/size", 0).toInt(), 0);
    }

    void secondStartWithFoldersPresent()
    {
        // A file placed in an existing cache folder must survive the restart, so the start may not
        // clear or recreate folders that are already there.
        QFile marker(QuorinTest::workDir() + QStringLiteral("/Caches/Thumbs/keep.png"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write("x");
        marker.close();
        QVERIFY(freeSystem().good());
        QVERIFY(startCoreLibrary().good());
        QVERIFY(configureCoreLibrary().good());
        QVERIFY(marker.exists());
        // 15 is the number of rows in the productConfiguration_data table.
        QCOMPARE(getConfigGroup<KMCfgGroupXRayJournal>()->entryCount(), 15);
    }

    // The technician sets the receive port in the ini file; a start keeps it.
    void receivePortIsTakenFromIniFile()
    {
        {
            // The QSettings lives in its own block, so its destructor writes the change to disk
            // before the library restarts and reads the file.
            QSettings s(getConfig()->fileName(), QSettings::IniFormat);
            s.setValue(QStringLiteral("Dicom/ReceivePortCMove"), QStringLiteral("11999"));
        }
        QVERIFY(freeSystem().good());
        QVERIFY(startCoreLibrary().good());
        QVERIFY(configureCoreLibrary().good());
        // Both the static port the program uses and the file keep 11999, so neither the start nor
        // configureCoreLibrary writes back the default 10104.
        QCOMPARE(KMDicomConnection::st_strReceivePortCMove, QStringLiteral("11999"));
        QSettings s(getConfig()->fileName(), QSettings::IniFormat);
        QCOMPARE(s.value("Dicom/ReceivePortCMove").toString(), QStringLiteral("11999"));
    }

    // A list size edited by hand to the largest number held the start for
    // hours: it is cut to what the program can use, and the log says so.
    void hugeListSizeIsBounded_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        // 2147483647 is the largest int. Both rows expect one sentence that names the ini group in
        // brackets, the key as Targets\size or Columns\size, and the cap of 1000.
        QTest::newRow("targets") << "Dicom/Targets/size"
                                 << "configuration file: [Dicom] Targets\\size=2147483647 is more than can be used - "
                                    "only the first 1000 entries read";
        QTest::newRow("journal columns") << "XRayJournal/Columns/size"
                                         << "configuration file: [XRayJournal] Columns\\size=2147483647 is more than "
                                            "can be used - only the first 1000 entries read";
    }

    void hugeListSizeIsBounded()
    {
        QFETCH(QString, key);
        QFETCH(QString, line);
        {
            QSettings s(getConfig()->fileName(), QSettings::IniFormat);
            // The file holds one real target besides the oversized count.
            s.setValue(QStringLiteral("Dicom/Targets/1/AETitle"), QStringLiteral("ARCHIVE"));
            s.setValue(key, 2147483647);
        }
        // Log entries before the restart: only lines added from here on are compared, and there
        // must be exactly the one warning.
        const int from = getLog()->count();
        QElapsedTimer timer;
        timer.start();
        QVERIFY(freeSystem().good());
        QVERIFY(startCoreLibrary().good());
        // The start must end within 10 seconds even with the largest int as a list size; the
        // elapsed milliseconds are the failure text.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(getConfigGroup<KMCfgGroupDicom>()->connections.size() <= 1000);
        QVERIFY(getConfigGroup<KMCfgGroupXRayJournal>()->entryCount() <= 1000);
        QStringList lines;
        for (int i = from; i < getLog()->count(); ++i)
            lines << getLog()->entry(i).text;
        QCOMPARE(lines, QStringList{line});
        // The start stores the sizes it uses.
        QVERIFY(configureCoreLibrary().good());
        QSettings s(getConfig()->fileName(), QSettings::IniFormat);
        // The stored sizes are those in use: 0 targets, since configure empties them, or the 15
        // journal columns, both at most 15.
        QVERIFY(s.value(key).toInt() <= 15);
    }

    // "Quorin.ini" as a folder: the start ends with a box that says so.
    void configurationFolderIsNamed()
    {
        // freshDir makes Quorin.ini as a folder, so the start finds a directory where the file
        // should be.
        const QString folder = QuorinTest::freshDir(QStringLiteral("ini-folder/Quorin.ini"));
        QVERIFY(freeSystem().good());
        const KMCondition c = startCoreLibrary(folder);
        QVERIFY(c.bad());
        // The box text quotes the folder's full path through arg.
        QCOMPARE(c.text(), QStringLiteral("Die Konfigurationsdatei %1 ist ein Verzeichnis und keine Datei. Das "
                                          "Programm kann seine Konfiguration dort weder lesen noch speichern.\n\n"
                                          "Bitte entfernen Sie das Verzeichnis oder benennen Sie es um.")
                               .arg(folder));
        // Restarting with the default configuration leaves the library working for the slots that
        // follow.
        QVERIFY(startCoreLibrary().good());
        QVERIFY(configureCoreLibrary().good());
    }

    void windowTitleAndTabs()
    {
        // The window title carries the version as a fixed string.
        quorin w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Quorin 1.2.13.0"));
        QVERIFY(w.statusBar()->isHidden());
        QStringList captions;
        for (int i = 0; i < w.tabs()->count(); ++i)
            captions << w.tabs()->tabText(i);
        QCOMPARE(captions, (QStringList{"Datenübernahme", "Vorschaubilder", "Presentation States", "Tag Editor",
                                        "Generierung Röntgentagebuch", "Dateisuche"}));
        // The six standard tabs: every index from here on belongs to a card added by Ctrl+F5.
        const int standard = w.tabs()->count();

        // Plain F5 and Ctrl+F6 must not add tabs; only Ctrl+F5 opens the conversion cards.
        QTest::keyClick(&w, Qt::Key_F5);
        QCOMPARE(w.tabs()->count(), standard);
        QTest::keyClick(&w, Qt::Key_F6, Qt::ControlModifier);
        QCOMPARE(w.tabs()->count(), standard);

        // The conversion cards, once, in their order.
        const QStringList expected{"Arcforge", "DIX-Ray / Examion", "mediDOK", "Perkin Elmer"};
        // Class names are checked as well as captions, so a card with the right caption but the
        // wrong widget still fails.
        const QStringList expectedClasses{"ZArcforgeCard", "ZDIXRayCard", "ZMedidokCard", "ZPerkinElmerCard"};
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
        // The active tab before the keys: adding the cards must not switch to them.
        const int current = w.tabs()->currentIndex();
        QTest::keyClick(&w, Qt::Key_F5, Qt::ControlModifier);
        QCOMPARE(extCaptions(), expected);
        QCOMPARE(extClasses(), expectedClasses);
        // A second Ctrl+F5 and a Ctrl+Shift+F5 add nothing, so the four cards are still there once
        // each.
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
        // Each expected point is (screen width - window width) / 2 and (screen height - window
        // height) / 2 in integer division: 1920 and 900 give 510, and 1080 and 750 give 165.
        QTest::newRow("fits") << QRect(0, 0, 1920, 1080) << QSize(900, 750) << QPoint(510, 165);
        // Halves are dropped: (1025 - 600) / 2 = 212.5 gives 212, and (769 - 400) / 2 = 184.5
        // gives 184.
        QTest::newRow("odd") << QRect(0, 0, 1025, 769) << QSize(600, 400) << QPoint(212, 184);
        // A window larger than the screen gets negative offsets rounded toward zero: (800 - 901) /
        // 2 = -50.5 gives -50, and (600 - 751) / 2 = -75.5 gives -75.
        QTest::newRow("larger than screen") << QRect(0, 0, 800, 600) << QSize(901, 751) << QPoint(-50, -75);
        // The screen's origin at x 1920 is not added, so the same 510, 165 as in fits comes back.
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
        // ":de" is a Qt resource path, so the translation is inside the binary and not a file
        // beside it.
        QVERIFY(QFile::exists(QStringLiteral(":de")));
        QTranslator t;
        QVERIFY(t.load(QStringLiteral(":de")));
        // Qt's own platform theme string is translated, so the file carries Qt's strings and not
        // only the program's.
        QCOMPARE(t.translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    }

    void messageBoxSeam()
    {
        // The seam records every box instead of showing it; clearing drops the records of earlier
        // slots.
        KMMessageBox::clearShown();
        // One queued answer: the first box returns Yes though its default is No.
        KMMessageBox::setNextAnswers({QMessageBox::Yes});
        QCOMPARE(KMMessageBox::warning(nullptr, "T1", "first", QMessageBox::Yes | QMessageBox::No, QMessageBox::No),
                 QMessageBox::Yes);
        // Queue empty: the default button answers, else the first button.
        QCOMPARE(KMMessageBox::question(nullptr, "T2", "second", QMessageBox::Yes | QMessageBox::No, QMessageBox::No),
                 QMessageBox::No);
        // A critical box given no buttons records Ok as its only button and returns it.
        QCOMPARE(KMMessageBox::critical(nullptr, "T3", "third"), QMessageBox::Ok);
        // KMCondition::showMessage goes through the same seam as a critical box, with its two
        // texts joined by an empty line.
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
