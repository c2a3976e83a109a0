#pragma once

#include "KMCondition.h"
#include "KMXRayJournalEntryDef.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

class QTranslator;
class QWidget;

// The program's entry, in the order the steps must run. The single steps are
// exposed so that tests can run them without an event loop.
int quorinMain(int argc, char *argv[]);

void setApplicationNames();
QTranslator *installGermanTranslator();
// Own DICOM identity and registration with the core library.
KMCondition startCoreLibrary(const QString &configFile = QStringLiteral("Quorin.ini"));
// The configuration this service tool needs; stored at once.
KMCondition configureCoreLibrary();
QList<KMXRayJournalEntryDef> defaultJournalColumns();
// Top-left corner that centres the window on the screen (may be negative).
QPoint centredPosition(const QRect &screen, const QSize &window);
void centreOnPrimaryScreen(QWidget *window);
