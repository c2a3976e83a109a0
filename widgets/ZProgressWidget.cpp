/*
 * Lays out a progress panel of read-only fields, a bar and a start button in one grid, which is
 * installed on the parent box rather than on this widget. The constructor fills rows 0 and 1 with
 * the current file and its counts, then adds two counter rows in the detailed form or one in the
 * simple form, then four rows for the times, the step and the bar. m records the first row after
 * the counters. Which counter fields exist decides the form: isDetailed tests sentEdit, and clear
 * relies on the absent fields being null.
 */
#include "ZProgressWidget.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

ZProgressWidget::ZProgressWidget(QWidget *parent, bool detailed) : QWidget(parent)
{
    // The grid belongs to the parent box: the fields sit in the box itself and
    // line up with its title, while this object stays an empty handle.
    m_grid = new QGridLayout(parent ? parent : this);
    m_grid->setContentsMargins(5, 5, 5, 5);
    m_grid->setSpacing(2);
    // The widget is hidden so that this empty handle, a child of the box outside any layout, is
    // not drawn over the fields.
    if (parent)
        hide();

    currentFileLabel = label(tr("aktuelle Datei:"));
    // The file name is left-aligned; every other field is centred by default.
    currentFileEdit = field(tr("der Dateiname der Datei, die gerade verarbeitet wird"), false);
    currentNumberLabel = label(tr("aktuelle Nummer:"));
    currentNumberEdit = field(tr("die laufende Nummer, der Datei die gerade bearbeitet wird"));
    totalCountLabel = label(tr("Dateianzahl gesamt:"));
    totalCountEdit = field(tr("die Anzahl der gefundenen Dateien insgesamt"));

    m_grid->addWidget(currentFileLabel, 0, 0);
    m_grid->addWidget(currentFileEdit, 0, 1, 1, 4);
    m_grid->addWidget(currentNumberLabel, 1, 0);
    m_grid->addWidget(currentNumberEdit, 1, 1);
    m_grid->addWidget(totalCountLabel, 1, 3);
    m_grid->addWidget(totalCountEdit, 1, 4);

    // m is the first row after the counters: 4 in the detailed form and 3 in the simple one. The
    // time, step and bar rows then take rows m to m + 3, e.g. 4 to 7.
    int m;
    if (detailed) {
        sentLabel = label(tr("übernommene Dateien:"));
        sentEdit = field(tr("die Anzahl der Dateien, die erfolgreich an das Zielarchiv übertragen wurden"));
        archivedLabel = label(tr("archivierte Dateien:"));
        archivedEdit = field(
            tr("die Anzahl der Dateien, die archiviert wurden (nur bei aktivierter Archivierungsoption)"));
        skippedLabel = label(tr("übersprungene Dateien:"));
        skippedEdit = field(tr("die Anzahl der Dateien, die nicht an das Archiv gesendet wurden, da sie dort "
                               "bereits vorhanden sind (nur bei aktivierter Option)"));
        errorLabel = label(tr("Fehler:"));
        errorEdit = field(tr("die Anzahl der Dateien, bei denen ein Fehler auftrat"));
        m_grid->addWidget(sentLabel, 2, 0);
        m_grid->addWidget(sentEdit, 2, 1);
        m_grid->addWidget(archivedLabel, 2, 3);
        m_grid->addWidget(archivedEdit, 2, 4);
        m_grid->addWidget(skippedLabel, 3, 0);
        m_grid->addWidget(skippedEdit, 3, 1);
        m_grid->addWidget(errorLabel, 3, 3);
        m_grid->addWidget(errorEdit, 3, 4);
        m = 4;
    } else {
        successLabel = label(tr("Erfolg:"));
        successEdit = field(tr("die Anzahl der Dateien, die erfolgreich verarbeitet wurden"));
        errorLabel = label(tr("Fehler:"));
        errorEdit = field(tr("die Anzahl der Dateien, bei denen ein Fehler auftrat"));
        m_grid->addWidget(successLabel, 2, 0);
        m_grid->addWidget(successEdit, 2, 1);
        m_grid->addWidget(errorLabel, 2, 3);
        m_grid->addWidget(errorEdit, 2, 4);
        m = 3;
    }

    startTimeLabel = label(tr("Startzeitpunkt:"));
    startTimeEdit = field(tr("der Zeitpunkt als der Prozeß gestartet wurde"));
    endTimeLabel = label(tr("Endezeitpunkt:"));
    endTimeEdit = field(tr("der geschätzte Zeitpunkt, an dem der Importvorgang abgeschlossen sein wird"));
    elapsedLabel = label(tr("verstrichene Zeit:"));
    elapsedEdit = field(tr("die seit Start des Prozesses vergangene Zeit"));
    remainingLabel = label(tr("verbleibende Zeit:"));
    remainingEdit = field(tr("die geschätzte Zeit, die noch benötigt wird um den Vorgang abzuschließen"));
    currentStepLabel = label(tr("aktueller Schritt:"));
    currentStepEdit = field(tr("die Aktion die gerade duchgeführt wird"));
    progressLabel = label(tr("prozentualer Fortschritt:"));
    progressBar = new QProgressBar(this);
    progressBar->setToolTip(tr("der Fortschritt des Gesamtprozesses in Prozent"));

    m_grid->addWidget(startTimeLabel, m, 0);
    m_grid->addWidget(startTimeEdit, m, 1);
    m_grid->addWidget(endTimeLabel, m, 3);
    m_grid->addWidget(endTimeEdit, m, 4);
    m_grid->addWidget(elapsedLabel, m + 1, 0);
    m_grid->addWidget(elapsedEdit, m + 1, 1);
    m_grid->addWidget(remainingLabel, m + 1, 3);
    m_grid->addWidget(remainingEdit, m + 1, 4);
    m_grid->addWidget(currentStepLabel, m + 2, 0);
    m_grid->addWidget(currentStepEdit, m + 2, 1, 1, 4);
    m_grid->addWidget(progressLabel, m + 3, 0);
    m_grid->addWidget(progressBar, m + 3, 1, 1, 4);

    startButton = new QToolButton(this);
    startButton->setIcon(QIcon(QStringLiteral(":/images/start.png")));
    startButton->setIconSize(QSize(64, 64));
    startButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    startButton->setMinimumWidth(100);
    startButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    startButton->setCursor(Qt::PointingHandCursor);
    startButton->setToolTip(tr("Start"));
    // In column 5, the button spans m + 4 rows from row 0, down to the bar: 8 rows in the detailed
    // form and 7 in the simple one.
    m_grid->addWidget(startButton, 0, 5, m + 4, 1);

    // Column 2 is an empty gap at least 20 pixels wide between the two label and field pairs; only
    // the field columns 1 and 4 stretch, and they stretch equally.
    m_grid->setColumnMinimumWidth(2, 20);
    m_grid->setColumnStretch(1, 1);
    m_grid->setColumnStretch(4, 1);
}

QLabel *ZProgressWidget::label(const QString &text)
{
    // Labels and fields are created as children of this widget, but QGridLayout::addWidget
    // reparents them to the layout's widget, which is the box when a parent was given.
    return new QLabel(text, this);
}

QLineEdit *ZProgressWidget::field(const QString &toolTip, bool centred)
{
    auto *edit = new QLineEdit(this);
    // Every field is read-only; the panel only shows values that its owner writes into the public
    // fields.
    edit->setReadOnly(true);
    edit->setToolTip(toolTip);
    if (centred)
        edit->setAlignment(Qt::AlignCenter);
    return edit;
}

void ZProgressWidget::clear()
{
    // The list names the fields of both forms; those belonging to the other form are null and are
    // skipped.
    for (QLineEdit *e : {currentFileEdit, currentNumberEdit, totalCountEdit, successEdit, errorEdit, startTimeEdit,
                         endTimeEdit, elapsedEdit, remainingEdit, currentStepEdit, sentEdit, archivedEdit,
                         skippedEdit}) {
        if (e)
            e->clear();
    }
}
