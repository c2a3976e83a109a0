#pragma once

#include <QString>

class OFCondition;
class QWidget;

typedef int KMStatus;

// Result of every library operation and of the cards' own steps. Status 0 is
// good; the program's own failures use status 2.
class KMCondition
{
public:
    enum { StatusGood = 0, StatusError = 1, StatusOwnError = 2 };

    KMCondition();
    KMCondition(KMStatus status, const QString &text, const QString &details = QString());
    // A DCMTK condition: its text becomes the details, unless no text is given.
    KMCondition(const OFCondition &cond, const QString &text = QString());

    bool good() const { return m_status == StatusGood; }
    bool bad() const { return !good(); }
    KMStatus status() const { return m_status; }
    QString text() const { return m_text; }
    QString details() const { return m_details; }

    // Text and details, separated by a blank line, as a technician reads them.
    QString createFullText() const;

    // Shows the condition modally through KMMessageBox (critical for a bad one).
    int showMessage(const QString &title = QString(), QWidget *parent = nullptr) const;

    static KMCondition makeGood() { return KMCondition(); }

private:
    KMStatus m_status;
    QString m_text;
    QString m_details;
};
