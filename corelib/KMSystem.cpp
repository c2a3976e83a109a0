/*
 * Sets up and tears down the process-wide parts the library needs: DCMTK logging, its data
 * dictionary and codecs, ImageMagick, the configuration file and the log file beside it.
 * initSystem and freeSystem share one function-local SystemState, which holds the software's
 * identity for the accessors and the flag that pairs codec registration with cleanup. initSystem
 * returns at its first failure, so systemInitialised is true only after it got through the
 * configuration load, and until freeSystem.
 */
#include "KMSystem.h"
#include "KMAssociation.h"
#include "KMConfig.h"
#include "KMDicomConnection.h"
#include "KMLog.h"
#include "KMMemory.h"
#include "KMSingleFilesDatas.h"

#include <QDir>
#include <QFileInfo>

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/oflog/oflog.h>

#include <Magick++.h>

bool KMMemoryManagement::s_auto = true;

namespace {
struct SystemState {
    QString manufacturer;
    QString name;
    QString version;
    bool initialised = false;
    bool codecsRegistered = false;
};
SystemState &state()
{
    static SystemState s;
    return s;
}
} // namespace

// The unnamed parameters are accepted and ignored. The identity is stored first, so softwareName
// and its siblings answer even when a later step fails.
KMCondition initSystem(const QString &manufacturer, const QString &name, const QString &version, const QString &,
                       qint64, qint64, const QString &configFile, qint64, int, QSplashScreen *, Qt::Alignment,
                       const QColor &)
{
    SystemState &s = state();
    s.manufacturer = manufacturer;
    s.name = name;
    s.version = version;

    kmDisableNagle();
    // DCMTK's own console logging would flood the terminal during long runs.
    OFLog::configure(OFLogger::ERROR_LOG_LEVEL);

    // Checked before anything is registered: without the dictionary the function returns at once,
    // with codecs unregistered and the configuration unread. The message names the value of
    // DCMDICTPATH, or DCMTK's default path when that variable is unset.
    if (!dcmDataDict.isDictionaryLoaded()) {
        const QString path = qEnvironmentVariable("DCMDICTPATH", QStringLiteral(DCM_DICT_DEFAULT_PATH));
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Das DICOM-Datenwörterbuch konnte nicht geladen werden.\n\n"
                                          "Ohne es können keine DICOM-Dateien gelesen werden. Bitte prüfen Sie die "
                                          "DCMTK-Installation (gesucht: %1).")
                               .arg(path));
    }

    // The flag makes repeated initSystem calls register each codec once, and lets freeSystem clean
    // up only what was registered.
    if (!s.codecsRegistered) {
        DJDecoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
        DcmRLEEncoderRegistration::registerCodecs();
        s.codecsRegistered = true;
    }
    useReusableMagickBuffers();
    Magick::InitializeMagick(nullptr);

    KMConfig *config = getConfig();
    config->setFileName(QFileInfo(configFile).absoluteFilePath());
    // Before the configuration is read: what its reading logs is kept too.
    const QFileInfo cfg(config->fileName());
    // The log file sits beside the configuration with its last suffix replaced, e.g.
    // /opt/app/settings.ini gives /opt/app/settings.log and a.b.ini gives a.b.log.
    getLog()->setLogFile(cfg.absolutePath() + QLatin1Char('/') + cfg.completeBaseName() + QStringLiteral(".log"));
    KMCondition cond = config->load();
    // A failed load returns with the codecs registered and the log file set, but with initialised
    // still false.
    if (cond.bad())
        return cond;

    s.initialised = true;
    return KMCondition();
}

KMCondition freeSystem()
{
    SystemState &s = state();
    // The open associations of every configured connection are closed first; without a DICOM group
    // there is nothing to close.
    if (KMCfgGroupDicom *dicom = getConfigGroup<KMCfgGroupDicom>()) {
        for (KMDicomConnection *c : dicom->connections)
            c->closeAssociations();
    }
    // All images go here, protected ones too.
    getSingleFilesDatas()->clear(true);
    getLog()->setLogFile(QString());
    if (s.codecsRegistered) {
        DJDecoderRegistration::cleanup();
        DJEncoderRegistration::cleanup();
        DJLSDecoderRegistration::cleanup();
        DJLSEncoderRegistration::cleanup();
        DcmRLEDecoderRegistration::cleanup();
        DcmRLEEncoderRegistration::cleanup();
        s.codecsRegistered = false;
    }
    s.initialised = false;
    return KMCondition();
}

bool systemInitialised()
{
    return state().initialised;
}

QString softwareName()
{
    return state().name;
}

QString softwareManufacturer()
{
    return state().manufacturer;
}

QString softwareVersion()
{
    return state().version;
}
