#pragma once

#include "KMCondition.h"

#include <QColor>
#include <QString>
#include <Qt>

class QSplashScreen;

// Registers the program with the library: names, configuration file, DICOM
// dictionary and codecs, ImageMagick. Fails with a readable condition when
// the DICOM data dictionary cannot be loaded.
KMCondition initSystem(const QString &manufacturer, const QString &softwareName, const QString &version,
                       const QString &licenseText, qint64 startValue1, qint64 startValue2,
                       const QString &configFile, qint64 reserved = 0, int flags = 0,
                       QSplashScreen *splash = nullptr, Qt::Alignment splashAlignment = Qt::AlignHCenter | Qt::AlignBottom,
                       const QColor &splashColor = Qt::white);
// Safe after a failed or without any initSystem.
KMCondition freeSystem();
bool systemInitialised();

QString softwareName();
QString softwareManufacturer();
QString softwareVersion();

class KMMemoryManagement
{
public:
    static void setAutoPixelDataManagement(bool on) { s_auto = on; }
    static bool autoPixelDataManagement() { return s_auto; }

private:
    static bool s_auto;
};
