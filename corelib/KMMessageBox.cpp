/*
 * Routes every message box through one switch: when the seam is off, a real QMessageBox is shown,
 * and when it is on, no dialog appears and each call is recorded instead. The four typed helpers
 * all go to show(), which blocks. open() shows a box without blocking. While the seam is on,
 * show() takes its answers from a queue that setNextAnswers() and addNextAnswer() fill, and
 * shown(), lastShown() and openBoxes() read back what was asked. The seam's state is one
 * process-wide object, so it lasts from one call to the next until clearShown() resets it.
 */
#include "KMMessageBox.h"

#include <QQueue>

namespace {
// The switch, the queued answers and the record of boxes. It is shared by every call, so answers
// queued for one box are used up by whichever box comes next.
struct Seam {
    bool enabled = false;
    QQueue<QMessageBox::StandardButton> answers;
    QList<KMMessageBox::Shown> shown;
    QList<KMMessageBox::Shown> open; // opened without blocking, not yet closed
};

// Indexed by the kind passed to show() and open(), so its order must follow the order of Kind's
// values.
const QMessageBox::Icon icons[] = {QMessageBox::Critical, QMessageBox::Warning, QMessageBox::Question,
                                   QMessageBox::Information};
Seam &seam()
{
    static Seam s;
    return s;
}

// Walks the single-bit button flags upward and returns the lowest one that is set, or NoButton
// when none is set. For example, Yes|No gives Yes, because Yes has the lower bit.
QMessageBox::StandardButton firstButton(QMessageBox::StandardButtons buttons)
{
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (buttons & bit)
            return QMessageBox::StandardButton(bit);
    }
    return QMessageBox::NoButton;
}
} // namespace

QMessageBox::StandardButton KMMessageBox::show(Kind kind, QWidget *parent, const QString &title,
                                               const QString &text, QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton,
                                               const QString &detail)
{
    Seam &s = seam();
    // Picks the answer in this order: the next queued answer, then the default button, then the
    // first button given. The detail text is not recorded.
    if (s.enabled) {
        QMessageBox::StandardButton answer;
        if (!s.answers.isEmpty())
            answer = s.answers.dequeue();
        else if (defaultButton != QMessageBox::NoButton)
            answer = defaultButton;
        else
            answer = firstButton(buttons);
        s.shown.append(Shown{kind, title, text, buttons, defaultButton, answer});
        return answer;
    }

    // exec() blocks until the box is closed. The answer is read from the button that closed it.
    QMessageBox box(icons[kind], title, text, buttons, parent);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    if (!detail.isEmpty())
        box.setDetailedText(detail);
    box.exec();
    return box.standardButton(box.clickedButton());
}

QMessageBox *KMMessageBox::open(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                QMessageBox::StandardButtons buttons)
{
    Seam &s = seam();
    if (s.enabled) {
        // No answer is known without blocking, so NoButton is recorded as the answer.
        const Shown box{kind, title, text, buttons, QMessageBox::NoButton, QMessageBox::NoButton, false};
        s.shown.append(box);
        s.open.append(box);
        // With the seam on, callers get a null pointer and must not use it.
        return nullptr;
    }
    auto *box = new QMessageBox(icons[kind], title, text, buttons, parent);
    // The box deletes itself on close, so any pointer the caller keeps is only valid until then.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

QMessageBox::StandardButton KMMessageBox::critical(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton, const QString &detail)
{
    return show(Critical, parent, title, text, buttons, defaultButton, detail);
}

QMessageBox::StandardButton KMMessageBox::warning(QWidget *parent, const QString &title, const QString &text,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton defaultButton, const QString &detail)
{
    return show(Warning, parent, title, text, buttons, defaultButton, detail);
}

QMessageBox::StandardButton KMMessageBox::question(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton, const QString &detail)
{
    return show(Question, parent, title, text, buttons, defaultButton, detail);
}

QMessageBox::StandardButton KMMessageBox::information(QWidget *parent, const QString &title, const QString &text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton,
                                                      const QString &detail)
{
    return show(Information, parent, title, text, buttons, defaultButton, detail);
}

void KMMessageBox::setSeamEnabled(bool on)
{
    seam().enabled = on;
}

bool KMMessageBox::seamEnabled()
{
    return seam().enabled;
}

void KMMessageBox::setNextAnswers(const QList<QMessageBox::StandardButton> &answers)
{
    // Replaces any answers still queued; addNextAnswer() appends to the queue instead.
    seam().answers.clear();
    for (auto a : answers)
        seam().answers.enqueue(a);
}

void KMMessageBox::addNextAnswer(QMessageBox::StandardButton answer)
{
    seam().answers.enqueue(answer);
}

QList<KMMessageBox::Shown> KMMessageBox::shown()
{
    return seam().shown;
}

KMMessageBox::Shown KMMessageBox::lastShown()
{
    // With nothing recorded, returns a placeholder Information box with no buttons and NoButton as
    // the answer, rather than failing.
    return seam().shown.isEmpty() ? Shown{Information, {}, {}, {}, QMessageBox::NoButton, QMessageBox::NoButton, true}
                                  : seam().shown.last();
}

// Drops the pending answers and the open boxes as well, so the next check starts from an empty
// state.
void KMMessageBox::clearShown()
{
    seam().shown.clear();
    seam().answers.clear();
    seam().open.clear();
}

QList<KMMessageBox::Shown> KMMessageBox::openBoxes()
{
    return seam().open;
}

void KMMessageBox::closeOpen()
{
    // Forgets only the open boxes; the record in shown() is kept.
    seam().open.clear();
}
