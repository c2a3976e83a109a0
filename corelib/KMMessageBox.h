#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

// Every message box of the program goes through here. Tests switch on the
// seam: boxes are then recorded instead of shown and answered from a queue.
class KMMessageBox
{
public:
    enum Kind { Critical, Warning, Question, Information };

    static QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                                const QString &detail = QString());
    static QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                               const QString &detail = QString());
    static QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                                const QString &detail = QString());
    static QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                                   const QString &detail = QString());

    // Shows the box and returns at once, without an answer: what runs behind
    // it (a card's job) goes on while the box is up. The box closes itself;
    // the pointer (null under the seam) tells whether it is still up.
    static QMessageBox *open(Kind kind, QWidget *parent, const QString &title, const QString &text,
                     QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    // --- test seam ---------------------------------------------------------
    struct Shown {
        Kind kind;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        QMessageBox::StandardButton answer;
        bool blocking = true; // false: opened with open()
    };
    // On: no box is shown; each box takes the next queued answer, or its
    // default button (else the first of its buttons) when the queue is empty.
    static void setSeamEnabled(bool on);
    static bool seamEnabled();
    static void setNextAnswers(const QList<QMessageBox::StandardButton> &answers);
    static void addNextAnswer(QMessageBox::StandardButton answer);
    static QList<Shown> shown();
    static Shown lastShown();
    static void clearShown();
    // The boxes opened with open() that are still up; closeOpen() closes them.
    static QList<Shown> openBoxes();
    static void closeOpen();

private:
    static QMessageBox::StandardButton show(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton, const QString &detail);
};
