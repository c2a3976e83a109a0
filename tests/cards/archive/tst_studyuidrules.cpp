/*
 * Tests the rules that rebuild and replace DICOM UIDs for loaded images. rebuildStudy gives all
 * images of one patient, one image day and one modality a shared new Study Instance UID, sets the
 * study date to midnight of that day, and records the result in a map keyed by patient, date and
 * modality. When one series falls on two days, images on any day but the first get a new series
 * UID per day. newStudyUid and newSeriesUid then replace UIDs through maps held by the rules
 * object, so equal inputs get equal results for as long as the object lives, while
 * newSopInstanceUid is static and gives a new UID on each call. Each change is written to a
 * ZRuleLog, which the tests read back as lines.
 */
#include "QuorinTest.h"
#include "CardTestSupport.h"

#include "ZStudyUidRules.h"

#include <QLocale>
#include <QRegularExpression>

using CardTest::linesOf;

namespace {
bool isUid(const QString &uid)
{
    static const QRegularExpression re(QStringLiteral("^[0-9]+(\\.[0-9]+)+$"));
    // Two or more dot-separated digit groups, within the 64-character limit DICOM sets for UIDs.
    return uid.size() <= 64 && re.match(uid).hasMatch();
}

// The records of one loaded image.
struct Image {
    QString patientId;
    KMStudyInfo study;
    KMSeriesInfo series;
    KMImageInfo image;
};

// Every image starts with the same study date (9:00 on 1 Jan 2001) and description, so the tests
// can see which fields a rebuild changes.
Image image(const QString &patientId, const QString &studyUid, const QString &seriesUid, Modality modality,
            const QDateTime &acquisition, const QDateTime &content = QDateTime())
{
    Image i;
    i.patientId = patientId;
    i.study.studyInstanceUid = studyUid;
    i.study.dateTime = QDateTime(QDate(2001, 1, 1), QTime(9, 0));
    i.study.description = QStringLiteral("Thorax");
    i.series.seriesInstanceUid = seriesUid;
    i.series.modality = modality;
    // The SOP UID reuses the last part of the series UID: series "1.7.1" gives "1.2.3.1.1", which
    // is the value the log line in newUidsLastAcrossRuns expects to be replaced.
    i.image.sopInstanceUid = QStringLiteral("1.2.3.") + seriesUid.section(QLatin1Char('.'), -1) + QStringLiteral(".1");
    i.image.acquisitionDateTime = acquisition;
    i.image.contentDateTime = content;
    return i;
}

// 14 March 2020, which the German locale writes as "14.03.20" in the log lines.
const QDate D(2020, 3, 14);
QDateTime at(const QDate &d, int hour)
{
    // The minute is always 5, so a rebuilt study time of 00:00 shows the time was reset, not
    // copied.
    return QDateTime(d, QTime(hour, 5));
}

ZStudyUidRules::Changes rebuild(ZStudyUidRules &rules, Image &i, ZRuleLog &log)
{
    return rules.rebuildStudy(i.patientId, i.study, i.series, i.image, log);
}
} // namespace

class TestStudyUidRules : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The log prints dates in the default locale; German is set here so the expected
        // "14.03.20" and "31.12.99" match.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    void rebuildOneStudyPerPatientDayModality()
    {
        ZStudyUidRules rules;
        ZRuleLog log;
        Image a = image("P1", "1.1.1", "1.1.1.1", Modality::CR, at(D, 8));
        Image b = image("P1", "1.1.2", "1.1.2.1", Modality::CR, at(D, 17));
        const ZStudyUidRules::Changes ca = rebuild(rules, a, log);
        const ZStudyUidRules::Changes cb = rebuild(rules, b, log);
        // Both images are rebuilt, with the second joining the first's study, but neither series
        // changes because each series sits on a single day.
        QVERIFY(ca.study && cb.study);
        QVERIFY(!ca.series && !cb.series);
        QVERIFY(isUid(a.study.studyInstanceUid));
        QVERIFY(a.study.studyInstanceUid != QLatin1String("1.1.1"));
        QCOMPARE(b.study.studyInstanceUid, a.study.studyInstanceUid);
        QCOMPARE(a.study.dateTime, QDateTime(D, QTime(0, 0)));
        QCOMPARE(b.study.dateTime, QDateTime(D, QTime(0, 0)));
        QCOMPARE(b.study.description, QStringLiteral("Thorax"));
        QCOMPARE(b.series.seriesInstanceUid, QStringLiteral("1.1.2.1"));
        // The map is keyed patient, then date, then modality as int, and holds the rebuilt UID.
        QCOMPARE(rules.rebuiltStudyMap().value("P1").value(D).value(int(Modality::CR)), a.study.studyInstanceUid);
        // The leading 2 on each line is the log level the rules use for a change; the no-date case
        // below logs with 0.
        QCOMPARE(linesOf(log), (QStringList{"2 rebuild study: patient P1, date 14.03.20, modality CR",
                                            "2 rebuild study: patient P1, date 14.03.20, modality CR"}));
    }

    void rebuildGrouping_data()
    {
        QTest::addColumn<QString>("patientId");
        QTest::addColumn<int>("modality");
        QTest::addColumn<QDateTime>("acquisition");
        QTest::addColumn<QDateTime>("content");
        QTest::addColumn<bool>("sameStudy");
        // the first image: P1, CR, acquired on D
        const int cr = int(Modality::CR);
        // The rows compare a second image against P1, CR on D. The day comes from the acquisition
        // time, and from the content time only when acquisition is invalid.
        QTest::newRow("same day, other hour") << "P1" << cr << at(D, 23) << QDateTime() << true;
        QTest::newRow("content date when no acquisition") << "P1" << cr << QDateTime() << at(D, 1) << true;
        QTest::newRow("acquisition before content") << "P1" << cr << at(D, 1) << at(D.addDays(1), 1) << true;
        QTest::newRow("next day") << "P1" << cr << at(D.addDays(1), 0) << QDateTime() << false;
        QTest::newRow("other modality") << "P1" << int(Modality::DX) << at(D, 8) << QDateTime() << false;
        QTest::newRow("other patient") << "P2" << cr << at(D, 8) << QDateTime() << false;
        // Patient IDs are compared case-sensitively, so "p1" and "P1" get separate studies.
        QTest::newRow("patient id differs in case") << "p1" << cr << at(D, 8) << QDateTime() << false;
    }

    void rebuildGrouping()
    {
        QFETCH(QString, patientId);
        QFETCH(int, modality);
        QFETCH(QDateTime, acquisition);
        QFETCH(QDateTime, content);
        QFETCH(bool, sameStudy);
        ZStudyUidRules rules;
        ZRuleLog log;
        Image first = image("P1", "1.1.1", "1.1.1.1", Modality::CR, at(D, 8));
        Image second = image(patientId, "1.1.1", "1.1.1.2", Modality(modality), acquisition, content);
        rebuild(rules, first, log);
        rebuild(rules, second, log);
        QCOMPARE(second.study.studyInstanceUid == first.study.studyInstanceUid, sameStudy);
        // The same choice of day the rules are expected to make: acquisition first, then content.
        const QDate day = acquisition.isValid() ? acquisition.date() : content.date();
        QCOMPARE(second.study.dateTime, QDateTime(day, QTime(0, 0)));
    }

    void rebuildWithoutImageDate()
    {
        ZStudyUidRules rules;
        ZRuleLog log;
        Image i = image("P1", "1.1.1", "1.1.1.1", Modality::CR, QDateTime(), QDateTime());
        const KMStudyInfo before = i.study;
        const ZStudyUidRules::Changes c = rebuild(rules, i, log);
        // Without any image date, nothing is changed or recorded; only the level-0 line is logged.
        QVERIFY(!c.study && !c.series);
        QCOMPARE(i.study.studyInstanceUid, before.studyInstanceUid);
        QCOMPARE(i.study.dateTime, before.dateTime);
        QVERIFY(rules.rebuiltStudyMap().isEmpty());
        QCOMPARE(linesOf(log), QStringList{"0 no valid image date found in image to rebuild study"});
    }

    void rebuildLogsUnknownModalityEmpty()
    {
        ZStudyUidRules rules;
        ZRuleLog log;
        Image i = image("P1", "1.1.1", "1.1.1.1", Modality::Unknown, at(QDate(1999, 12, 31), 8));
        rebuild(rules, i, log);
        // An unknown modality prints as an empty name at the end of the line.
        QCOMPARE(linesOf(log), QStringList{"2 rebuild study: patient P1, date 31.12.99, modality "});
    }

    // A series whose images fall on two days would otherwise sit in two studies
    // with one Series Instance UID.
    void rebuildSplitSeriesGetsOwnUidPerStudy()
    {
        ZStudyUidRules rules;
        ZRuleLog log;
        const QString series = QStringLiteral("1.5.5");
        Image day1a = image("P1", "1.5", series, Modality::CR, at(D, 23));
        Image day2a = image("P1", "1.5", series, Modality::CR, at(D.addDays(1), 0));
        Image day2b = image("P1", "1.5", series, Modality::CR, at(D.addDays(1), 1));
        Image day1b = image("P1", "1.5", series, Modality::CR, at(D, 22));

        // The first day seen keeps the original series UID, so the later image from that first day
        // (day1b) is unchanged too. Both day-2 images share one new UID, each with its own log
        // line.
        QVERIFY(!rebuild(rules, day1a, log).series);
        QVERIFY(rebuild(rules, day2a, log).series);
        QVERIFY(rebuild(rules, day2b, log).series);
        QVERIFY(!rebuild(rules, day1b, log).series);

        QCOMPARE(day1a.series.seriesInstanceUid, series);
        QCOMPARE(day1b.series.seriesInstanceUid, series);
        const QString split = day2a.series.seriesInstanceUid;
        QVERIFY(isUid(split));
        QVERIFY(split != series);
        QCOMPARE(day2b.series.seriesInstanceUid, split);
        QVERIFY(day2a.study.studyInstanceUid != day1a.study.studyInstanceUid);
        QCOMPARE(linesOf(log).filter(QStringLiteral("series")),
                 (QStringList{QStringLiteral("2 replace series uid %1 with %2").arg(series, split),
                              QStringLiteral("2 replace series uid %1 with %2").arg(series, split)}));

        // new Series UIDs on top keep the two apart
        rules.newSeriesUid(day1a.series, log);
        // After the split, the two UIDs differ, so newSeriesUid maps them to two distinct new
        // ones.
        rules.newSeriesUid(day2a.series, log);
        QVERIFY(day1a.series.seriesInstanceUid != day2a.series.seriesInstanceUid);
    }

    void rebuiltStudyGetsOneNewUid()
    {
        ZStudyUidRules rules;
        ZRuleLog log;
        Image a = image("P1", "1.1.1", "1.1.1.1", Modality::CR, at(D, 8));
        Image b = image("P1", "1.1.2", "1.1.2.1", Modality::CR, at(D, 9));
        rebuild(rules, a, log);
        rebuild(rules, b, log);
        const QString rebuilt = a.study.studyInstanceUid;
        // The log is cleared so that only the two replacement lines are compared.
        log.clear();
        rules.newStudyUid(a.study, log);
        rules.newStudyUid(b.study, log);
        QVERIFY(a.study.studyInstanceUid != rebuilt);
        QCOMPARE(b.study.studyInstanceUid, a.study.studyInstanceUid);
        // Both images carry the same rebuilt UID, so the map holds one entry, and the second call
        // reuses it.
        QCOMPARE(rules.studyUidMap(), (QMap<QString, QString>{{rebuilt, a.study.studyInstanceUid}}));
        const QString line = QStringLiteral("2 replace study uid %1 with %2").arg(rebuilt, a.study.studyInstanceUid);
        QCOMPARE(linesOf(log), (QStringList{line, line}));
    }

    void newUidsLastAcrossRuns()
    {
        ZStudyUidRules rules;
        QString study, series, sop, rebuilt;
        // The same rules object is used across runs, standing in for reloading one file twice on
        // one card.
        for (int run = 0; run < 2; ++run) {
            // every run loads the file afresh
            Image i = image("P1", "1.7", "1.7.1", Modality::DX, at(D, 8));
            ZRuleLog log;
            rebuild(rules, i, log);
            const QString rebuiltHere = i.study.studyInstanceUid;
            rules.newStudyUid(i.study, log);
            rules.newSeriesUid(i.series, log);
            // Static, so there is no map here: the SOP UID differs on every run, unlike the study
            // and series UIDs.
            ZStudyUidRules::newSopInstanceUid(i.image, log);

            QVERIFY(isUid(i.study.studyInstanceUid) && isUid(i.series.seriesInstanceUid)
                    && isUid(i.image.sopInstanceUid));
            QVERIFY(i.series.seriesInstanceUid != QLatin1String("1.7.1"));
            QCOMPARE(linesOf(log),
                     (QStringList{"2 rebuild study: patient P1, date 14.03.20, modality DX",
                                  QStringLiteral("2 replace study uid %1 with %2").arg(rebuiltHere, i.study.studyInstanceUid),
                                  QStringLiteral("2 replace series uid 1.7.1 with %1").arg(i.series.seriesInstanceUid),
                                  QStringLiteral("2 replace sop instance uid 1.2.3.1.1 with %1").arg(i.image.sopInstanceUid)}));
            if (run == 0) {
                rebuilt = rebuiltHere;
                study = i.study.studyInstanceUid;
                series = i.series.seriesInstanceUid;
                sop = i.image.sopInstanceUid;
            } else {
                QCOMPARE(rebuiltHere, rebuilt);
                QCOMPARE(i.study.studyInstanceUid, study);
                QCOMPARE(i.series.seriesInstanceUid, series);
                QVERIFY(i.image.sopInstanceUid != sop);
            }
        }
        // Both runs replaced the same series UID "1.7.1", so the map holds just one entry.
        QCOMPARE(rules.seriesUidMap().size(), 1);
    }

    void separateCardsMakeSeparateUids()
    {
        // The maps belong to each rules object, so two objects give different new UIDs for the
        // same input.
        ZStudyUidRules first, second;
        ZRuleLog log;
        Image a = image("P1", "1.7", "1.7.1", Modality::DX, at(D, 8));
        Image b = a;
        first.newStudyUid(a.study, log);
        second.newStudyUid(b.study, log);
        QVERIFY(a.study.studyInstanceUid != b.study.studyInstanceUid);
    }
};

QUORIN_TEST_MAIN(TestStudyUidRules)
#include "tst_studyuidrules.moc"
