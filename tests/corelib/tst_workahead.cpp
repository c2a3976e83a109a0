#include "QuorinTest.h"

#include "KMWorkAhead.h"

#include <atomic>
#include <memory>

namespace {
struct Item {
    int index = -1;
    bool inWorker = false;
    bool deferred = false;
    std::unique_ptr<int> payload; // results are moved, never copied
};
} // namespace

// Items prepared ahead on workers come back in order, and no further ahead than asked.
class TestWorkAhead : public QObject
{
    Q_OBJECT
private slots:
    void inOrder_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("by the caller") << 0;
        QTest::newRow("one worker") << 1;
        QTest::newRow("three workers") << 3;
    }
    // Every third item asks to be prepared by the caller, as a file too large
    // to hold beside others does.
    void inOrder()
    {
        QFETCH(int, threads);
        const int count = 50;
        KMWorkAhead<Item> work(
            count,
            [](int i, bool inWorker) {
                Item it;
                it.index = i;
                it.inWorker = inWorker;
                it.deferred = inWorker && i % 3 == 0;
                it.payload = std::make_unique<int>(i * 10);
                return it;
            },
            threads, 4, [](const Item &it) { return it.deferred; });
        for (int i = 0; i < count; ++i) {
            QVERIFY(!work.atEnd());
            const Item it = work.take();
            QCOMPARE(it.index, i);
            QCOMPARE(*it.payload, i * 10);
            QVERIFY(!it.deferred);
            QCOMPARE(it.inWorker, threads > 0 && i % 3 != 0);
        }
        QVERIFY(work.atEnd());
    }

    // A run stopped early: the workers went no further than depth beyond the
    // item taken last, and ending does not wait for the rest.
    void boundedAndStoppable()
    {
        std::atomic<int> started{0};
        {
            KMWorkAhead<Item> work(
                1000,
                [&started](int i, bool inWorker) {
                    ++started;
                    Item it;
                    it.index = i;
                    it.inWorker = inWorker;
                    return it;
                },
                3, 4);
            QCOMPARE(work.take().index, 0);
            QCOMPARE(work.take().index, 1);
            QTest::qWait(50);
            QVERIFY(started.load() <= 2 + 4);
        }
        QVERIFY(started.load() <= 2 + 4);
    }
};

QUORIN_TEST_MAIN(TestWorkAhead)
#include "tst_workahead.moc"
