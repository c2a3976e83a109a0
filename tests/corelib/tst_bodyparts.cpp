/*
 * Checks the body-part lookup: bodyPartExamined turns free text into a defined Body Part Examined
 * term or into an empty string, and the table behind getBodyPartNames holds, after its first
 * entry, only distinct code-string terms that lead back to their own values.
 */
#include "QuorinTest.h"

#include "KMBodyParts.h"

#include <QSet>

class TestBodyParts : public QObject
{
    Q_OBJECT
private slots:
    void lookup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("term");
        QTest::newRow("defined term") << "CHEST" << "CHEST";
        QTest::newRow("lower case") << "chest" << "CHEST";
        QTest::newRow("blanks around") << " Hand " << "HAND";
        QTest::newRow("spine part") << "lspine" << "LSPINE";
        // A description that starts with a term but goes on must give no term, so the lookup
        // matches the whole trimmed text, never a prefix.
        QTest::newRow("description, no term") << "HAND LINKS, DORSOPALMAR" << "";
        QTest::newRow("German name is no term") << "Thorax" << "";
        QTest::newRow("empty") << "" << "";
    }
    void lookup()
    {
        QFETCH(QString, name);
        QTEST(bodyPartExamined(name), "term");
    }

    // Every term is a valid Body Part Examined value, once.
    void termsAreCodeStrings()
    {
        QSet<QString> seen;
        const auto &entries = getBodyPartNames().entries();
        QVERIFY(entries.size() > 100);
        // The first entry has no DICOM name, which is why the loop below starts at the second.
        QCOMPARE(getBodyPartNames().dicomName(entries.first().value), QString());
        for (const auto &e : entries.mid(1)) {
            const QString term = QString::fromLatin1(e.dicom);
            // At most 16 characters per term; the inner loop then allows only upper-case letters,
            // digits and underscore.
            QVERIFY2(!term.isEmpty() && term.size() <= 16, e.dicom);
            for (const QChar c : term)
                QVERIFY2((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c.isDigit() || c == QLatin1Char('_'), e.dicom);
            QVERIFY2(!seen.contains(term), e.dicom);
            seen.insert(term);
            QVERIFY(!QString::fromUtf8(e.display).isEmpty());
            // Each term must map back to its own entry's value through fromDicomName.
            QCOMPARE(getBodyPartNames().fromDicomName(term), e.value);
        }
    }
};

QUORIN_TEST_MAIN(TestBodyParts)
#include "tst_bodyparts.moc"
