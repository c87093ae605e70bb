// The message search's order (from the row after the current one, wrapping
// round, the current row last) and its job: by stretches, each reported, a
// confirmed cancel ending it at the next stretch.
#include "chat/KikSearchJob.h"
#include "foundation/TestSwitches.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"

#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// A list of n messages, "hay" but for the rows given, which hold "Needle"
// beside an emoji (so that their summaries are built to be searched).
struct Messages
{
    Messages(qsizetype n, const QList<qsizetype>& needles)
    {
        owned.reserve(size_t(n));
        for (qsizetype i = 0; i < n; ++i) {
            owned.push_back(std::make_unique<_KikMessage>());
            owned.back()->body
                = needles.contains(i) ? QStringLiteral("a Needle\u2714 here") : QStringLiteral("hay \u2714 hay");
            list.append(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<_KikMessage>> owned;
    QList<_KikMessage*> list;
};

} // namespace

class tst_KikSearchJob : public QObject
{
    Q_OBJECT

private slots:
    void findsInWrappingOrder_data();
    void findsInWrappingOrder();
    void cancelEndsAtTheNextStretch();
};

void tst_KikSearchJob::findsInWrappingOrder_data()
{
    QTest::addColumn<qsizetype>("start");
    QTest::addColumn<qsizetype>("from"); // positions before it were looked at already
    QTest::addColumn<qsizetype>("found");
    // 120,000 rows, the needle in rows 10 and 110,000: three stretches.
    QTest::newRow("from the first row") << qsizetype(0) << qsizetype(0) << qsizetype(10);
    QTest::newRow("the rows before from are left out") << qsizetype(0) << qsizetype(11) << qsizetype(110000);
    QTest::newRow("from the start row on") << qsizetype(100000) << qsizetype(0) << qsizetype(110000);
    QTest::newRow("wraps round to the first rows") << qsizetype(115000) << qsizetype(0) << qsizetype(10);
    QTest::newRow("start past the end: from row 0") << qsizetype(120000) << qsizetype(0) << qsizetype(10);
    QTest::newRow("the row before the start looked at last")
        << qsizetype(110001) << qsizetype(10010) << qsizetype(110000);
    QTest::newRow("nothing left") << qsizetype(0) << qsizetype(110001) << qsizetype(-1);
}

void tst_KikSearchJob::findsInWrappingOrder()
{
    QFETCH(qsizetype, start);
    QFETCH(qsizetype, from);
    QFETCH(qsizetype, found);
    const Messages m(120000, { 10, 110000 });
    // The same search on the window's thread, over the whole order.
    KikMessageSearch search;
    search.list = &m.list;
    search.start = start > m.list.size() ? m.list.size() : start;
    search.keyword = QStringLiteral("NEEDLE");
    QCOMPARE(search.find(from, m.list.size()), found);

    JobRecorder recorder;
    KikSearchJob job(KikData(nullptr), m.list, start, QStringLiteral("needle"), from, QStringLiteral("Searching"),
        recorder, nullptr);
    const JobRun run = recorder.runShown(job);
    QCOMPARE(run.result, 1);
    QCOMPARE(job.found, found);
    QCOMPARE(run.statuses.first(), QStringLiteral("Searching"));
    QCOMPARE(run.percents.last(), 100);
    // The bar only rises.
    for (qsizetype i = 1; i < run.percents.size(); ++i)
        QVERIFY(run.percents.at(i) >= run.percents.at(i - 1));
}

// The needle lies in the third stretch; the cancel, confirmed during the
// second, ends the job before it: no success, nothing found.
void tst_KikSearchJob::cancelEndsAtTheNextStretch()
{
    const Messages m(150000, { 140000 });
    JobRecorder recorder;
    std::atomic<int> stretches { 0 };
    TestSwitches::get().stretchObserver = [&](qsizetype) {
        if (++stretches == 2)
            recorder.cancel();
    };
    auto restore = qScopeGuard([] { TestSwitches::get().stretchObserver = nullptr; });
    KikSearchJob job(KikData(nullptr), m.list, 0, QStringLiteral("needle"), 0, QString(), recorder, nullptr);
    const JobRun run = recorder.runShown(job);
    QCOMPARE(run.result, 0);
    QVERIFY(run.cancelled);
    QCOMPARE(stretches.load(), 2);
    QCOMPARE(job.found, qsizetype(-1));
    QVERIFY(recorder.texts(JobRecorder::Report::Success).isEmpty());
}

QTEST_GUILESS_MAIN(tst_KikSearchJob)
#include "tst_KikSearchJob.moc"
