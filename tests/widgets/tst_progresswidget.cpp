/*
 * Checks where ZProgressWidget places its fields in the grid of the group box it is given, in the
 * simple and the detailed form, and that clear() empties only the text fields. Cell holds one grid
 * position; with toString beside it, QCOMPARE prints a mismatch as "(row,column span rows x
 * columns)". cellOf returns (-1,-1) with a zero span for a widget that is not in the grid, which
 * no real cell equals.
 */
#include "QuorinTest.h"

#include "ZProgressWidget.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

namespace {
struct Cell {
    int row, column, rowSpan, columnSpan;
    bool operator==(const Cell &o) const
    {
        return row == o.row && column == o.column && rowSpan == o.rowSpan && columnSpan == o.columnSpan;
    }
};
// Found by QCOMPARE through argument-dependent lookup, because it sits in the same namespace as
// Cell.
char *toString(const Cell &c)
{
    return QTest::toString(QStringLiteral("(%1,%2 span %3x%4)").arg(c.row).arg(c.column).arg(c.rowSpan).arg(c.columnSpan));
}
Cell cellOf(QGridLayout *grid, QWidget *w)
{
    const int i = grid->indexOf(w);
    Cell c{-1, -1, 0, 0};
    if (i >= 0)
        grid->getItemPosition(i, &c.row, &c.column, &c.rowSpan, &c.columnSpan);
    return c;
}
} // namespace

class TestProgressWidget : public QObject
{
    Q_OBJECT
private slots:
    void layout_data()
    {
        QTest::addColumn<bool>("detailed");
        QTest::newRow("simple") << false;
        QTest::newRow("detailed") << true;
    }
    void layout()
    {
        QFETCH(bool, detailed);
        QGroupBox box(QStringLiteral("Prozeßstatus"));
        ZProgressWidget p(&box, detailed);
        // The widget installs its grid on the parent box, not on itself, as the next checks
        // confirm.
        QGridLayout *grid = qobject_cast<QGridLayout *>(box.layout());
        QVERIFY(grid);
        QCOMPARE(grid, p.grid());
        QVERIFY(!p.layout());
        QCOMPARE(grid->contentsMargins(), QMargins(5, 5, 5, 5));
        QCOMPARE(grid->spacing(), 2);
        QCOMPARE(grid->columnMinimumWidth(2), 20);

        // The detailed form has one more row of counts (sent and archived in row 2, skipped in row
        // 3), so the lower rows move down by one. Simple: m=3 puts the errors in row 2 and the
        // progress bar in row 6; detailed: errors in row 3, bar in row 7.
        const int m = detailed ? 4 : 3;
        QCOMPARE(cellOf(grid, p.currentFileEdit), (Cell{0, 1, 1, 4}));
        QCOMPARE(cellOf(grid, p.currentNumberEdit), (Cell{1, 1, 1, 1}));
        QCOMPARE(cellOf(grid, p.totalCountLabel), (Cell{1, 3, 1, 1}));
        QCOMPARE(cellOf(grid, p.totalCountEdit), (Cell{1, 4, 1, 1}));
        QCOMPARE(cellOf(grid, p.errorEdit), (Cell{m - 1, 4, 1, 1}));
        QCOMPARE(cellOf(grid, p.startTimeEdit), (Cell{m, 1, 1, 1}));
        QCOMPARE(cellOf(grid, p.endTimeEdit), (Cell{m, 4, 1, 1}));
        QCOMPARE(cellOf(grid, p.elapsedEdit), (Cell{m + 1, 1, 1, 1}));
        QCOMPARE(cellOf(grid, p.remainingEdit), (Cell{m + 1, 4, 1, 1}));
        QCOMPARE(cellOf(grid, p.currentStepEdit), (Cell{m + 2, 1, 1, 4}));
        QCOMPARE(cellOf(grid, p.progressLabel), (Cell{m + 3, 0, 1, 1}));
        QCOMPARE(cellOf(grid, p.progressBar), (Cell{m + 3, 1, 1, 4}));
        // The button fills the height of every row: 7 rows simple, 8 detailed.
        QCOMPARE(cellOf(grid, p.startButton), (Cell{0, 5, detailed ? 8 : 7, 1}));
        QCOMPARE(grid->rowCount(), detailed ? 8 : 7);

        // Each form leaves the other form's widgets null.
        if (detailed) {
            QVERIFY(!p.successLabel && !p.successEdit);
            QCOMPARE(cellOf(grid, p.sentEdit), (Cell{2, 1, 1, 1}));
            QCOMPARE(cellOf(grid, p.archivedEdit), (Cell{2, 4, 1, 1}));
            QCOMPARE(cellOf(grid, p.skippedEdit), (Cell{3, 1, 1, 1}));
            QCOMPARE(p.sentLabel->text(), QStringLiteral("übernommene Dateien:"));
        } else {
            QVERIFY(!p.sentEdit && !p.archivedEdit && !p.skippedEdit && !p.sentLabel);
            QCOMPARE(cellOf(grid, p.successEdit), (Cell{2, 1, 1, 1}));
            QCOMPARE(p.successLabel->text(), QStringLiteral("Erfolg:"));
        }

        // Read-only fields, centred but for the file name.
        for (QLineEdit *e : {p.currentFileEdit, p.currentNumberEdit, p.totalCountEdit, p.errorEdit, p.startTimeEdit,
                             p.endTimeEdit, p.elapsedEdit, p.remainingEdit, p.currentStepEdit}) {
            QVERIFY(e->isReadOnly());
            QVERIFY(!e->toolTip().isEmpty());
            QCOMPARE(e->alignment() & Qt::AlignHorizontal_Mask,
                     e == p.currentFileEdit ? Qt::Alignment(Qt::AlignLeft) : Qt::Alignment(Qt::AlignHCenter));
        }
        QCOMPARE(p.currentStepEdit->toolTip(), QStringLiteral("die Aktion die gerade duchgeführt wird"));

        QCOMPARE(p.startButton->iconSize(), QSize(64, 64));
        QVERIFY(!p.startButton->icon().isNull());
        QCOMPARE(p.startButton->minimumWidth(), 100);
        QCOMPARE(p.startButton->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(p.startButton->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(p.startButton->toolTip(), QStringLiteral("Start"));
    }

    // Runs with the same two rows as layout.
    void clearEmptiesFieldsOnly_data()
    {
        layout_data();
    }
    void clearEmptiesFieldsOnly()
    {
        QFETCH(bool, detailed);
        QGroupBox box;
        ZProgressWidget p(&box, detailed);
        QList<QLineEdit *> fields = box.findChildren<QLineEdit *>();
        // 10 line edits in the simple form and 12 in the detailed one: the nine common fields plus
        // successEdit, or plus the sent, archived and skipped fields.
        QCOMPARE(fields.size(), detailed ? 12 : 10);
        for (QLineEdit *e : fields)
            e->setText(QStringLiteral("x"));
        // The label text and the bar value are set so the check can show that clear() leaves them
        // as they were.
        p.errorLabel->setText(QStringLiteral("Fehler / überspr.:"));
        p.progressBar->setRange(0, 10);
        p.progressBar->setValue(4);

        p.clear();
        for (QLineEdit *e : fields)
            QVERIFY(e->text().isEmpty());
        QCOMPARE(p.errorLabel->text(), QStringLiteral("Fehler / überspr.:"));
        QCOMPARE(p.progressBar->value(), 4);
    }
};

QUORIN_TEST_MAIN(TestProgressWidget)
#include "tst_progresswidget.moc"
