#pragma once

#include <QWidget>

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;

// The "Prozeßstatus" panel. It lays its labels, fields, bar and start/stop
// button out directly in the parent's grid, so the parent box must have no
// layout of its own. The detailed form (import card) has four counters, the
// simple form two; the fields of the other form stay null.
class ZProgressWidget : public QWidget
{
public:
    ZProgressWidget(QWidget *parent, bool detailed = false);

    // Empties every field that exists; bar and labels stay.
    void clear();

    bool isDetailed() const { return sentEdit != nullptr; }
    QGridLayout *grid() const { return m_grid; }

    QLabel *currentFileLabel = nullptr;
    QLineEdit *currentFileEdit = nullptr;
    QLabel *currentNumberLabel = nullptr;
    QLineEdit *currentNumberEdit = nullptr;
    QLabel *totalCountLabel = nullptr;
    QLineEdit *totalCountEdit = nullptr;
    QLabel *successLabel = nullptr;
    QLineEdit *successEdit = nullptr;
    QLabel *errorLabel = nullptr;
    QLineEdit *errorEdit = nullptr;
    QLabel *startTimeLabel = nullptr;
    QLineEdit *startTimeEdit = nullptr;
    QLabel *endTimeLabel = nullptr;
    QLineEdit *endTimeEdit = nullptr;
    QLabel *elapsedLabel = nullptr;
    QLineEdit *elapsedEdit = nullptr;
    QLabel *remainingLabel = nullptr;
    QLineEdit *remainingEdit = nullptr;
    QLabel *currentStepLabel = nullptr;
    QLineEdit *currentStepEdit = nullptr;
    QLabel *progressLabel = nullptr;
    QProgressBar *progressBar = nullptr;
    QToolButton *startButton = nullptr;
    QLabel *sentLabel = nullptr;
    QLineEdit *sentEdit = nullptr;
    QLabel *archivedLabel = nullptr;
    QLineEdit *archivedEdit = nullptr;
    QLabel *skippedLabel = nullptr;
    QLineEdit *skippedEdit = nullptr;

private:
    QLabel *label(const QString &text);
    QLineEdit *field(const QString &toolTip, bool centred = true);

    QGridLayout *m_grid;
};
