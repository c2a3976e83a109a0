#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

class KMCondition;
class KMEditAndSelect;

// Seconds as "hh:mm:ss"; whole days go in front as "%1 Tag(e) + ".
QString formatDuration(int seconds);

// A folder field is valid when it names an existing folder (or is empty and
// allowEmpty is set). Otherwise a critical box titled title, the focus on the
// field, and false.
bool checkDirectory(KMEditAndSelect *field, const QString &title, bool allowEmpty);

// Start and end times as the time fields show them, in local time; empty for
// an invalid one.
QString dateTimeText(const QDateTime &dt);

// Seconds rounded to the nearest whole one, halves up.
qint64 roundSeconds(double seconds);

// Remaining seconds when done of total files took elapsedSeconds.
double estimateRemainingSeconds(double elapsedSeconds, int done, int total);

// The description of an error row: the condition's full text with every run
// of line feeds made one.
QString protocolText(const KMCondition &cond);
QString collapseLineFeeds(QString text);

// Shows the file in the desktop's file manager (its folder when none
// answers). Nothing is run through a shell.
void revealInFileManager(const QString &path);
// Test seam: the hook is called instead (an empty hook restores the real action).
void setRevealHook(std::function<void(const QString &)> hook);
