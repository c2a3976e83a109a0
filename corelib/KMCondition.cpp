/*
 * Builds the status, text and details that operations return and shows them to the user, turning a
 * DCMTK condition into either the main text or the details depending on whether a caller text is
 * given.
 */
#include "KMCondition.h"
#include "KMMessageBox.h"

#include <dcmtk/ofstd/ofcond.h>

KMCondition::KMCondition() : m_status(StatusGood) {}

KMCondition::KMCondition(KMStatus status, const QString &text, const QString &details)
    : m_status(status), m_text(text), m_details(details)
{
}

// Only good or error status can result; with a caller text, DCMTK's text is kept as details only
// for a bad condition, so a good one keeps empty details.
KMCondition::KMCondition(const OFCondition &cond, const QString &text)
    : m_status(cond.good() ? StatusGood : StatusError)
{
    const QString dcmtkText = QString::fromLocal8Bit(cond.text());
    if (text.isEmpty()) {
        m_text = dcmtkText;
    } else {
        m_text = text;
        if (cond.bad())
            m_details = dcmtkText;
    }
}

// Either part alone is returned bare, so no stray blank lines appear.
QString KMCondition::createFullText() const
{
    if (m_details.isEmpty())
        return m_text;
    if (m_text.isEmpty())
        return m_details;
    return m_text + QStringLiteral("\n\n") + m_details;
}

int KMCondition::showMessage(const QString &title, QWidget *parent) const
{
    // An empty title falls back to the program's name.
    const QString boxTitle = title.isEmpty() ? QStringLiteral("Quorin") : title;
    if (good())
        return KMMessageBox::information(parent, boxTitle, createFullText(), QMessageBox::Ok,
                                         QMessageBox::NoButton, QString());
    return KMMessageBox::critical(parent, boxTitle, createFullText(), QMessageBox::Ok,
                                  QMessageBox::NoButton, QString());
}
