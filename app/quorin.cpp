#include "quorin.h"

#include "KMSystem.h"
#include "ZCard.h"
#include "ZArcforgeCard.h"
#include "ZDIXRayCard.h"
#include "ZFileSearchCard.h"
#include "ZImportCard.h"
#include "ZJournalCard.h"
#include "ZMedidokCard.h"
#include "ZPSCard.h"
#include "ZPerkinElmerCard.h"
#include "ZTageditCard.h"
#include "ZThumbCard.h"

#include <QCloseEvent>

#include <QKeyEvent>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// The conversion cards are revealed once for the whole process.
bool extCardsShown = false;
} // namespace

quorin::quorin(QWidget *parent, Qt::WindowFlags flags) : QMainWindow(parent, flags)
{
    ui.setupUi(this);
    ui.statusBar->hide();
    setWindowTitle(softwareName() + QLatin1Char(' ') + softwareVersion());

    auto *layout = new QVBoxLayout(ui.centralWidget);
    layout->setContentsMargins(2, 2, 2, 2);
    tabWidget = new QTabWidget(this);
    layout->addWidget(tabWidget);

    // Each card is added before the next one is made.
    tabWidget->addTab(new ZImportCard(this), tr("Datenübernahme"));
    tabWidget->addTab(new ZThumbCard(this), tr("Vorschaubilder"));
    tabWidget->addTab(new ZPSCard(this), tr("Presentation States"));
    tabWidget->addTab(new ZTageditCard(this), tr("Tag Editor"));
    tabWidget->addTab(new ZJournalCard(this), tr("Generierung Röntgentagebuch"));
    tabWidget->addTab(new ZFileSearchCard(this), tr("Dateisuche"));
}

quorin::~quorin() = default;

void quorin::showExtCards()
{
    if (extCardsShown)
        return;
    extCardsShown = true;
    // One line per conversion card, in the order Arcforge, DIX-Ray / Examion,
    // mediDOK, Perkin Elmer; each card is added before the next one is made.
    tabWidget->addTab(new ZArcforgeCard(this), tr("Arcforge"));
    tabWidget->addTab(new ZDIXRayCard(this), tr("DIX-Ray / Examion"));
    tabWidget->addTab(new ZMedidokCard(this), tr("mediDOK"));
    tabWidget->addTab(new ZPerkinElmerCard(this), tr("Perkin Elmer"));
}

void quorin::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F5 && (event->modifiers() & Qt::ControlModifier))
        showExtCards();
}

void quorin::closeEvent(QCloseEvent *event)
{
    // A run is never cut off in the middle of a file: it is asked to stop,
    // and the window closes once the card is idle again.
    if (ZCard *card = ZCard::runningCard()) {
        event->ignore();
        if (!closeAfterRun) {
            closeAfterRun = true;
            card->requestStop();
            connect(card, &ZCard::runFinished, this, &QWidget::close,
                    Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        }
        return;
    }
    closeAfterRun = false;
    QMainWindow::closeEvent(event);
}
