/*
 * Free helpers for the cards: duration and time texts, the remaining-time estimate, a directory
 * check that shows its own error box, condition text for the protocol, and showing a file in the
 * file manager. revealInFileManager calls the hook set by setRevealHook when one is set; without
 * it, it asks the session bus file manager to show the file and opens the folder instead when the
 * bus is missing or the call fails.
 */
#include "ZCardHelpers.h"

#include "KMCondition.h"
#include "KMEditAndSelect.h"
#include "KMMessageBox.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>
#include <QUrl>

#include <cmath>

QString formatDuration(int seconds)
{
    // A clock set back during a run must not show a day minus a second.
    seconds = qMax(0, seconds);
    // Whole days go in front and the rest as clock time, because QTime wraps at midnight: 90061 s
    // gives "1 Tag(e) + " and 01:01:01.
    const double days = seconds / 86400.0;
    QString prefix;
    if (days >= 1.0)
        prefix = QStringLiteral("%1 Tag(e) + ").arg(int(days));
    return prefix + QTime(0, 0).addSecs(seconds).toString(Qt::TextDate);
}

bool checkDirectory(KMEditAndSelect *field, const QString &title, bool allowEmpty)
{
    const QString dir = field->text();
    QString text;
    // An empty field passes only with allowEmpty; each refusal shows the box and puts the focus
    // back in the field.
    if (dir.isEmpty()) {
        if (allowEmpty)
            return true;
        text = QObject::tr("Das Verzeichnis wurde nicht angegeben!\n\nBitte ergänzen Sie Ihre Eingabe!");
    } else if (!QDir(dir).exists()) {
        text = QObject::tr("Das angegebene Verzeichnis existiert nicht!\n\nBitte prüfen Sie Ihre Eingabe!");
    } else {
        return true;
    }
    KMMessageBox::critical(field, title, text, QMessageBox::Ok, QMessageBox::NoButton, QString());
    field->lineEdit()->setFocus(Qt::OtherFocusReason);
    return false;
}

QString dateTimeText(const QDateTime &dt)
{
    // An invalid time gives an empty text, so unset times leave the fields blank.
    return dt.isValid() ? QLocale().toString(dt.toLocalTime(), QLocale::ShortFormat) : QString();
}

qint64 roundSeconds(double seconds)
{
    // Half rounds up: 2.5 gives 3, -2.5 gives -2.
    return qint64(std::floor(seconds + 0.5));
}

double estimateRemainingSeconds(double elapsedSeconds, int done, int total)
{
    if (done <= 0)
        return 0.0;
    // Linear: 30 s for 3 of 10 gives 10 s each times 7 left, 70 s; nothing done gives 0 instead of
    // dividing by zero.
    return elapsedSeconds / done * (total - done);
}

QString collapseLineFeeds(QString text)
{
    static const QRegularExpression runs(QStringLiteral("\n{2,}"));
    return text.replace(runs, QStringLiteral("\n"));
}

QString protocolText(const KMCondition &cond)
{
    return collapseLineFeeds(cond.createFullText());
}

namespace {
std::function<void(const QString &)> &revealHook()
{
    // Empty until setRevealHook sets it.
    static std::function<void(const QString &)> hook;
    return hook;
}
} // namespace

void setRevealHook(std::function<void(const QString &)> hook)
{
    revealHook() = std::move(hook);
}

void revealInFileManager(const QString &path)
{
    const QString file = QFileInfo(path).absoluteFilePath();
    if (revealHook()) {
        revealHook()(file);
        return;
    }
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // Asynchronous: a file manager that is slow to start must not freeze a run.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError())
            QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
}
