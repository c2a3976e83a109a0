/*
 * Tests the process-wide log reached through getLog(): delivery to observers, HTML rendering of
 * lines, time stamps in the log file and the pane, and the texts of KMCondition. Recorder collects
 * the value of each message it is attached for and can run a hook inside the notification, which
 * is how reentrant detaching is tested. Because the log is shared by every test, each test
 * detaches what it attached.
 */
#include "QuorinTest.h"

#include <QElapsedTimer>
#include <QThread>

#include "KMCondition.h"
#include "KMLog.h"

#include <dcmtk/dcmnet/cond.h>

namespace {
struct Recorder : KMObserver {
    // By default it subscribes only to new-line messages.
    explicit Recorder(QList<int> msgs = {KMLog::MessageNewLine}) : KMObserver(false, msgs) {}
    QList<int> values;
    std::function<void()> onMessage;
    void observerMessage(KMObserverSubject *, const KMObserverParms &p) override
    {
        // The value is the level passed to log(), as observersGetEachLine expects 0 and 3 from
        // calls with those levels.
        values.append(p.value().toInt());
        if (onMessage)
            onMessage();
    }
};
} // namespace

class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void observersGetEachLine()
    {
        Recorder r;
        getLog()->attachObserver(&r);
        log(0, QStringLiteral("one"), LogColorInfo);
        log(3, QStringLiteral("two"), LogColorInfo);
        getLog()->detachObserver(&r);
        log(0, QStringLiteral("three"), LogColorInfo);
        // The line logged after detaching must not arrive.
        QCOMPARE(r.values, (QList<int>{0, 3}));
    }

    void observerMayDetachOthersDuringNotification()
    {
        auto *second = new Recorder;
        Recorder first;
        // The first observer detaches and deletes the second inside the notification; the log must
        // neither call the deleted one nor fail to notify the first.
        first.onMessage = [&] {
            getLog()->detachObserver(second);
            delete second;
            second = nullptr;
        };
        getLog()->attachObserver(&first);
        getLog()->attachObserver(second);
        log(0, QStringLiteral("x"), LogColorInfo);
        QCOMPARE(first.values.size(), 1);
        QVERIFY(!second);
        getLog()->detachObserver(&first);
    }

    void destroyedObserverDetachesItself()
    {
        {
            // r goes out of scope still attached; its destruction alone must take it off the log.
            Recorder r;
            getLog()->attachObserver(&r);
        }
        log(0, QStringLiteral("after"), LogColorInfo); // must not touch the dead observer
    }

    void htmlEscapesPathsAndValues()
    {
        getLog()->clear();
        // The markup and the ampersand must come out escaped, and the newline as <br>.
        log(0, QStringLiteral("processing file: /data/<b>evil</b>&co.dcm\nsecond"), LogColorFailure);
        const QString html = getLog()->logText(0, true, false);
        QVERIFY(!html.contains(QStringLiteral("<b>evil")));
        QVERIFY(html.contains(QStringLiteral("&lt;b&gt;evil&lt;/b&gt;&amp;co.dcm<br>second")));
        // With the log just cleared, logTextFrom(0, 0) must match the full HTML and logTextFrom(0,
        // 1) must be empty.
        QCOMPARE(getLog()->logTextFrom(0, 0), html);
        QVERIFY(getLog()->logTextFrom(0, 1).isEmpty());
    }

    // File, entry and pane agree on the local time of a line, to the millisecond.
    void timesOfALine()
    {
        const QString path = QuorinTest::freshDir(QStringLiteral("logfile")) + QStringLiteral("/Quorin.log");
        getLog()->setLogFile(path);
        const QDateTime before = QDateTime::currentDateTime();
        log(0, QStringLiteral("mit Zeit"), LogColorSuccess);
        const QDateTime after = QDateTime::currentDateTime();
        // Lines within one second and across the next share nothing stale.
        const int first = getLog()->count() - 1;
        QElapsedTimer t;
        t.start();
        // One line every 150 ms for 1.1 s gives about eight lines that reach past a second
        // boundary.
        while (t.elapsed() < 1100) {
            log(0, QStringLiteral("später ü"), LogColorFailure);
            QThread::msleep(150);
        }
        getLog()->setLogFile(QString());

        const KMLogEntry &e = getLog()->entry(first);
        QVERIFY(e.time >= before.addMSecs(-1) && e.time <= after.addMSecs(1));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        // The file ends with a newline, so split yields one empty string after the last line:
        // lines = entries since first + 1.
        QCOMPARE(lines.size(), getLog()->count() - first + 1);
        // A file line carries the time to the millisecond, then the number written for the colour
        // (1 for success and 0 for failure here), then the text.
        QCOMPARE(lines.first(), e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                                    + QStringLiteral(" 1 mit Zeit"));
        for (int i = first + 1; i < getLog()->count(); ++i)
            QCOMPARE(lines.at(i - first),
                     getLog()->entry(i).time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                         + QStringLiteral(" 0 später ü"));
        // entryText, used for the pane, shows the time to the second only.
        QCOMPARE(KMLog::entryText(e), e.time.toLocalTime().toString(QStringLiteral("hh:mm:ss")) + " mit Zeit");
    }

    void conditionTexts()
    {
        KMCondition good;
        QVERIFY(good.good());
        // A condition with its own status keeps that status and gives exactly its text.
        KMCondition own(2, QStringLiteral("Fehler beim Entpacken"));
        QVERIFY(own.bad());
        QCOMPARE(own.status(), 2);
        QCOMPARE(own.createFullText(), QStringLiteral("Fehler beim Entpacken"));
        KMCondition dcmtk(DUL_ASSOCIATIONREJECTED, QStringLiteral("abgelehnt"));
        QVERIFY(dcmtk.bad());
        // A DCMTK network condition puts the given text first, followed by a blank line.
        QVERIFY(dcmtk.createFullText().startsWith(QStringLiteral("abgelehnt\n\n")));
        QVERIFY(KMCondition(EC_Normal).good());
    }
};

QUORIN_TEST_MAIN(TestLog)
#include "tst_log.moc"
