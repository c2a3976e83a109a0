#pragma once

#include "ui_quorin.h"

#include <QMainWindow>

class QTabWidget;

// The main window: one tab per card; the conversion cards appear on Ctrl+F5.
class quorin : public QMainWindow
{
    Q_OBJECT
public:
    explicit quorin(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~quorin() override;

    QTabWidget *tabs() const { return tabWidget; }

public slots:
    void showExtCards();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    Ui::quorinClass ui;
    QTabWidget *tabWidget;
    bool closeAfterRun = false;
};
