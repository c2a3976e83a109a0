#include "QuorinTest.h"

#include "ZFileSearchRules.h"

#include <QDir>
#include <QFile>

static void writeFile(const QString &path, int size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}

class TestFileSearchCard : public QObject
{
    Q_OBJECT

private slots:
    void rules_data()
    {
        // Exclude and include folders hold (relative path, size); the sources
        // are decided by name and size.
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QStringList>("included");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("isIncluded");
        QTest::addColumn<int>("excludeResult");
        const QStringList ex{"a/Img1.DCM:10", "b/img1.dcm:20", "a/other.txt:5", "c/zero.bin:0"};
        QTest::newRow("unknown name") << ex << QStringList() << "new.dcm" << 10 << false
                                      << int(ZFileSearchRules::NotExcluded);
        QTest::newRow("same size, other case") << ex << QStringList() << "img1.dcm" << 10 << false
                                               << int(ZFileSearchRules::SameSize);
        QTest::newRow("first of a name decides") << ex << QStringList() << "IMG1.dcm" << 20 << false
                                                 << int(ZFileSearchRules::DifferentSize);
        QTest::newRow("empty files") << ex << QStringList() << "ZERO.BIN" << 0 << false
                                     << int(ZFileSearchRules::SameSize);
        QTest::newRow("folder is not part of the name") << ex << QStringList() << "a" << 10 << false
                                                        << int(ZFileSearchRules::NotExcluded);
        QTest::newRow("include ignores case") << ex << QStringList{"x/deep/OTHER.TXT:1"} << "other.txt" << 5
                                              << true << int(ZFileSearchRules::SameSize);
        QTest::newRow("umlauts fold") << QStringList{"a/ÄRZTE.txt:3"} << QStringList{"ärzte.TXT:1"} << "Ärzte.txt"
                                      << 3 << true << int(ZFileSearchRules::SameSize);
    }

    void rules()
    {
        QFETCH(QStringList, excluded);
        QFETCH(QStringList, included);
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, isIncluded);
        QFETCH(int, excludeResult);

        const QString root = QuorinTest::freshDir(QStringLiteral("rules"));
        auto make = [&](const QStringList &specs, const QString &sub) {
            QStringList paths;
            for (const QString &s : specs) {
                const QString path = root + QLatin1Char('/') + sub + QLatin1Char('/') + s.section(QLatin1Char(':'), 0, 0);
                writeFile(path, s.section(QLatin1Char(':'), 1).toInt());
                paths << path;
            }
            return paths;
        };
        ZFileSearchRules rules;
        rules.setExcludeFiles(make(excluded, QStringLiteral("ex")));
        rules.setIncludeFiles(make(included, QStringLiteral("in")));
        QCOMPARE(rules.isIncluded(name), isIncluded);
        QCOMPARE(int(rules.compareWithExcluded(name, size)), excludeResult);
    }

    void vanishedExcludeFileCountsAsDifferent()
    {
        const QString root = QuorinTest::freshDir(QStringLiteral("vanished"));
        writeFile(root + QStringLiteral("/gone.dat"), 0);
        ZFileSearchRules rules;
        rules.setExcludeFiles({root + QStringLiteral("/gone.dat")});
        QVERIFY(QFile::remove(root + QStringLiteral("/gone.dat")));
        // Never skip a source on the word of a file that is not there.
        QCOMPARE(rules.compareWithExcluded(QStringLiteral("gone.dat"), 0), ZFileSearchRules::DifferentSize);
    }
};

QUORIN_TEST_MAIN(TestFileSearchCard)
#include "tst_filesearchcard.moc"
