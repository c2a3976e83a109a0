// The tag editor's size warning at its bound: a written file just below 90 %
// of its source's size is warned about, one just at or above it is not.
#include "CardTestSupport.h"
#include "DicomFactory.h"
#include "QuorinTest.h"

#include "KMEditAndSelect.h"
#include "KMLog.h"
#include "KMMessageBox.h"
#include "ZImageImportDefWidget.h"
#include "ZProgressWidget.h"
#include "ZTageditCard.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <cmath>

using namespace CardTest;

class TestTageditSizeBound : public QObject
{
    Q_OBJECT

    // Writes the one source file with a long comment; returns its size.
    static qint64 writeSource(const QString &path)
    {
        DicomFactory::Options o;
        o.patientId = QStringLiteral("SIZE-1");
        o.withPixelData = false;
        o.extra.append({DCM_PatientComments, QString(8000, QLatin1Char('c'))});
        QDir().mkpath(QFileInfo(path).absolutePath());
        return DicomFactory::writeMonochrome(path, o).ok ? QFileInfo(path).size() : -1;
    }

    // Runs the card into a fresh target folder with the comment set to
    // length characters; returns the written file's size.
    static qint64 runWithComment(const QString &source, int length, int *warnings)
    {
        const QString target = QuorinTest::freshDir(QStringLiteral("bound/target"));
        KMMessageBox::clearShown();
        ZTageditCard card;
        card.importDef->sourceDirEdit->setText(source);
        card.targetDirEdit->setText(target);
        card.targetDirRadio->setChecked(true);
        card.changeTagEdit[0]->setTag(DCM_PatientComments);
        card.searchTextEdit[0]->clear();
        card.newTextEdit[0]->setText(QString(length, QLatin1Char('n')));
        const int mark = getLog()->count();
        card.progress->startButton->click();
        const QStringList lines = logSince(mark);
        *warnings = int(lines.count(QStringLiteral("the saved file is smaller than 90% of the source file")))
            + int(KMMessageBox::shown().size());
        if (!lines.contains(QStringLiteral("tag edit successful")))
            return -1;
        return QFileInfo(target + QStringLiteral("/a.dcm")).size();
    }

private slots:
    void initTestCase() { QuorinTest::startLibrary(); }

    void bound_data()
    {
        QTest::addColumn<int>("offset"); // bytes of the written file from the first size not below 90 %
        QTest::addColumn<int>("warnings");
        QTest::newRow("just below 90 %") << -2 << 2; // the box and the log line
        QTest::newRow("at 90 % or just above") << 0 << 0;
        QTest::newRow("above 90 %") << 2 << 0;
    }

    void bound()
    {
        QFETCH(int, offset);
        QFETCH(int, warnings);
        const QString source = QuorinTest::freshDir(QStringLiteral("bound/source"));
        const qint64 sourceSize = writeSource(source + QStringLiteral("/a.dcm"));
        QVERIFY(sourceSize > 0);

        // What a comment of a known length gives; each two characters more
        // make the file two bytes longer (values are padded to even lengths).
        int seen = 0;
        const int probeLength = 7000;
        const qint64 probeSize = runWithComment(source, probeLength, &seen);
        QVERIFY(probeSize > 0);
        qint64 bound = qint64(std::ceil(0.9 * double(sourceSize)));
        if ((bound - probeSize) % 2 != 0)
            ++bound;
        const int length = probeLength + int(bound - probeSize) + offset;
        QVERIFY(length > 0 && length % 2 == 0);

        const qint64 written = runWithComment(source, length, &seen);
        QCOMPARE(written, bound + offset);
        QCOMPARE(0.9 * double(sourceSize) > double(written), offset < 0);
        QCOMPARE(seen, warnings);
    }
};

QUORIN_TEST_MAIN(TestTageditSizeBound)
#include "tst_tageditsizebound.moc"
