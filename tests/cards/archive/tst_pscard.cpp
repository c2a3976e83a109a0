#include "QuorinTest.h"

#include "KMLog.h"
#include "ZPSCard.h"

#include <QDir>
#include <QFile>

class TestPSCard : public QObject
{
    Q_OBJECT

    static bool logHas(const QString &text)
    {
        for (int i = 0; i < getLog()->count(); ++i)
            if (getLog()->entry(i).text == text)
                return true;
        return false;
    }

private slots:
    void cacheSubPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("12345") << "12345" << "F/8";
        QTest::newRow("zero wraps to 2^64-1") << "0" << "F/F";
        QTest::newRow("letters") << "abc" << "F/F";
        QTest::newRow("empty") << "" << "F/F";
        QTest::newRow("1") << "1" << "1/F";
        QTest::newRow("2") << "2" << "2/1";
        QTest::newRow("30") << "30" << "F/1";
        QTest::newRow("31") << "31" << "1/F";
        QTest::newRow("2^32") << "4294967296" << "8/F";
        QTest::newRow("last 19 of 23 nines") << QString(23, QLatin1Char('9')) << "9/2";
        QTest::newRow("dots dropped, last 19 digits")
            << "1.2.840.113619.2.55.3.604688119.971.1220424917.562" << "2/9";
        QTest::newRow("digits with dots") << "1.2.3" << "3/2";
    }

    void cacheSubPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(ZPSCard::cacheSubPath(name), expected);
    }

    void cacheFilePathCreatesFolders()
    {
        const QString work = QuorinTest::freshDir(QStringLiteral("cachepath"));
        QDir::setCurrent(work);
        const QString dest = ZPSCard::cacheFilePath(QStringLiteral("/somewhere/1.2.3.pre"), QStringLiteral("Target"));
        QCOMPARE(dest, QDir::toNativeSeparators(QStringLiteral("Target/3/2/1.2.3.ps")));
        QVERIFY(QFileInfo(work + QStringLiteral("/Target/3/2")).isDir());
        QDir::setCurrent(QuorinTest::workDir());
    }

    void emptyTargetIsTheWorkingFolder()
    {
        const QString work = QuorinTest::freshDir(QStringLiteral("cacheempty"));
        QDir::setCurrent(work);
        const QString dest = ZPSCard::cacheFilePath(QStringLiteral("/somewhere/12345.pre"), QString());
        QCOMPARE(QFileInfo(dest).absoluteFilePath(), work + QStringLiteral("/F/8/12345.ps"));
        QVERIFY(QFileInfo(work + QStringLiteral("/F/8")).isDir());
        QDir::setCurrent(QuorinTest::workDir());
    }

    void uncreatableFoldersAreLogged()
    {
        const QString work = QuorinTest::freshDir(QStringLiteral("cachefile"));
        QFile f(work + QStringLiteral("/notadir"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        getLog()->clear();
        const QString dest = ZPSCard::cacheFilePath(QStringLiteral("1.pre"), f.fileName());
        QCOMPARE(dest, QDir::toNativeSeparators(f.fileName() + QStringLiteral("/1/F/1.ps")));
        QVERIFY(logHas(QStringLiteral("failed to create cache subfolders")));
    }
};

QUORIN_TEST_MAIN(TestPSCard)
#include "tst_pscard.moc"
