/*
 * Starts and runs the program. quorinMain first sets the application names, then creates the
 * QApplication and installs the German translator. It then registers the program with the core
 * library, fills and saves the configuration groups this tool needs, and shows the main window
 * centred on the primary screen. Teardown runs in reverse: the window is deleted, then the core
 * library is freed, then the translator is deleted.
 */
#include "startup.h"
#include "quorin.h"

#include "KMArchiveDatas.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMImage.h"
#include "KMSystem.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QTranslator>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <new>

#ifndef QUORIN_ORGANIZATION_DOMAIN
// Used only when the build defines no domain of its own.
#define QUORIN_ORGANIZATION_DOMAIN "kormida.example"
#endif
#ifndef QUORIN_START_VALUE_1
// Both values default to zero when the build gives none; initSystem receives them as qint64.
#define QUORIN_START_VALUE_1 0
#endif
#ifndef QUORIN_START_VALUE_2
#define QUORIN_START_VALUE_2 0
#endif

void setApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("kormida"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(QUORIN_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("Quorin"));
}

// The translator is created on the heap and returned, so the caller deletes it after the event
// loop ends. If the resource fails to load, the translator is still installed and Qt's texts stay
// untranslated.
QTranslator *installGermanTranslator()
{
    auto *translator = new QTranslator;
    // Qt's own texts (dialog buttons, file dialogs) in German.
    (void)translator->load(QStringLiteral(":de"));
    QCoreApplication::installTranslator(translator);
    return translator;
}

KMCondition startCoreLibrary(const QString &configFile)
{
    // The DICOM identity is set before initSystem runs, and initSystem's condition is passed back
    // so quorinMain can stop on failure.
    KMDicomConnection::setOwnStandards(false, QStringLiteral("QUORIN"), QStringLiteral("104"), 60, 0, 60, false,
                                       QString(), QString());
    return initSystem(QStringLiteral("Kormida"), QStringLiteral("Quorin"), QStringLiteral("1.2.13.0"), QString(),
                      qint64(QUORIN_START_VALUE_1), qint64(QUORIN_START_VALUE_2), configFile, 0, 0, nullptr,
                      Qt::AlignHCenter | Qt::AlignBottom, Qt::white);
}

QList<KMXRayJournalEntryDef> defaultJournalColumns()
{
    // The tag (ffff,ffff) fills a tag slot that has no DICOM source, in either the first or the
    // second position.
    const DcmTagKey none(0xffff, 0xffff);
    QList<KMXRayJournalEntryDef> l;
    // Each entry gives a key, a translated heading, three flags, a first tag and a second tag. For
    // example, Date uses ContentDate and AcquisitionDate, and RegionAndViewPosition uses
    // ImageComments and StudyDescription.
    l << KMXRayJournalEntryDef("Date", QObject::tr("Datum"), false, true, false, DCM_ContentDate, DCM_AcquisitionDate)
      << KMXRayJournalEntryDef("PatientsName", QObject::tr("Patientenname"), false, true, false, DCM_PatientName, none)
      << KMXRayJournalEntryDef("PatientsBirthdate", QObject::tr("Geburtsdatum"), false, true, false,
                               DCM_PatientBirthDate, none)
      << KMXRayJournalEntryDef("PregnancyStatus", QObject::tr("Schwanger"), true, true, true, DCM_PregnancyStatus,
                               none)
      << KMXRayJournalEntryDef("ChildFilter", QObject::tr("Kinderfilter"), true, true, true, none, none)
      << KMXRayJournalEntryDef("RegionAndViewPosition", QObject::tr("Region und Strahlengang"), false, true, false,
                               DCM_ImageComments, DCM_StudyDescription)
      << KMXRayJournalEntryDef("Voltage", QObject::tr("Röhrenspannung (in kV)"), true, true, false, DCM_KVP, none)
      << KMXRayJournalEntryDef("mAs-Product", QObject::tr("Energiemenge (in mAs)"), true, true, false, DCM_Exposure,
                               none)
      << KMXRayJournalEntryDef("DoseProduct", QObject::tr("Dosisflächenprodukt (in dGy*cm²)"), true, true, false,
                               DCM_ImageAndFluoroscopyAreaDoseProduct, none)
      << KMXRayJournalEntryDef("Blackening", QObject::tr("Schwärzungsgrad"), true, true, true, none, none)
      << KMXRayJournalEntryDef("Optional1", QObject::tr("Optional 1"), true, false, true, none, none)
      << KMXRayJournalEntryDef("Optional2", QObject::tr("Optional 2"), true, false, true, none, none)
      << KMXRayJournalEntryDef("Optional3", QObject::tr("Optional 3"), true, false, true, none, none)
      << KMXRayJournalEntryDef("XRayJournalComment", QObject::tr("Bemerkungen"), true, true, true, none, none)
      << KMXRayJournalEntryDef("Assistent", QObject::tr("Röntgenassistent/in"), false, true, false,
                               DCM_OperatorsName, none);
    return l;
}

KMCondition configureCoreLibrary()
{
    KMMemoryManagement::setAutoPixelDataManagement(false);
    // With no handler installed, a failed operator new throws std::bad_alloc at once.
    std::set_new_handler(nullptr);
    KMImage::disableFreeMemory(true);

    auto *journal = getConfigGroup<KMCfgGroupXRayJournal>();
    journal->setEntryDefinitionList(defaultJournalColumns());
    journal->entryDefinitionsChanged();

    // Every stored DICOM connection is dropped, so saveAll writes an empty list.
    getConfigGroup<KMCfgGroupDicom>()->connections.clear();

    KMDicomConnection::setLocaleAET(QStringLiteral("QUORIN"));
    KMDicomConnection::st_bActivateCStoreSCP = false;
    // The C-MOVE receive port is left as "Quorin.ini" has it (10104 when it
    // says nothing): 104 would need root on Linux.

    QDir dir(QStringLiteral("."));
    // The folders are made relative to the working directory, and an existing folder is left as it
    // is. The subfolders are made only if cd succeeds.
    dir.mkdir(QStringLiteral("Caches"));
    if (dir.cd(QStringLiteral("Caches"))) {
        dir.mkdir(QStringLiteral("Images"));
        dir.mkdir(QStringLiteral("Thumbs"));
        dir.mkdir(QStringLiteral("PS"));
    }

    auto *cache = getConfigGroup<KMCfgGroupCacheIPS>();
    // These paths point into the folders made above.
    cache->images = KMCacheRecord{QStringLiteral("./Caches/Images/"), true, 100, true};
    cache->thumbnails = KMCacheRecord{QStringLiteral("./Caches/Thumbs/"), false, 100, true};
    cache->presentationStates = KMCacheRecord{QStringLiteral("./Caches/PS/"), false, 100, true};

    auto *gui = getConfigGroup<KMCfgGroupGUI>();
    gui->style = 1;
    gui->showToolTips = true;
    gui->startPage = 0;
    getConfigGroup<KMCfgGroupLog>()->logToFile = true;
    KMArchiveDatas::st_bUpdateAfterImageSending = false;

    // saveAll stores every group, so these settings are written to the configuration file.
    // quorinMain ignores the result.
    return getConfig()->saveAll(true, true);
}

// Example: a 1920 x 1080 screen and a 1000 x 900 window give (460, 90). A window 2001 wide gives
// (1920 - 2001) / 2 = -40.
QPoint centredPosition(const QRect &screen, const QSize &window)
{
    // Integer division truncates toward zero, as the window may be larger than the screen.
    return QPoint((screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2);
}

void centreOnPrimaryScreen(QWidget *window)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // With no primary screen, the window keeps its current position.
    if (!screen)
        return;
    const QPoint p = centredPosition(screen->geometry(), window->size());
    // Only the position changes; the size passed in is the window's own.
    window->setGeometry(p.x(), p.y(), window->width(), window->height());
}

int quorinMain(int argc, char *argv[])
{
    setApplicationNames();
    QApplication app(argc, argv);
    QTranslator *translator = installGermanTranslator();

    KMCondition cond = startCoreLibrary();
    // On failure, no window is made. The core library is freed and the translator deleted before
    // -1 is returned.
    if (cond.bad()) {
        cond.showMessage(QString(), nullptr);
        freeSystem();
        delete translator;
        return -1;
    }
    configureCoreLibrary();

    auto *window = new quorin;
    window->show();
    // quorin::closeEvent can hold the close back while a card runs, so quitting waits until the
    // window really closes.
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, &QCoreApplication::quit);
    centreOnPrimaryScreen(window);

    const int result = app.exec();

    // The window and its cards are deleted before freeSystem frees the core library.
    delete window;
    const KMCondition freed = freeSystem();
    delete translator;
    // A failed freeSystem replaces the event loop's result with -1.
    return freed.bad() ? -1 : result;
}
