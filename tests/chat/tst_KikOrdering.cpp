#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

const QDateTime kBase = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);

// A message sent msecs after kBase (an invalid time for msecs == INT64_MIN).
std::unique_ptr<_KikMessage> msg(qint64 internalId, qint64 msecs)
{
    auto m = std::make_unique<_KikMessage>();
    m->internal_id = internalId;
    if (msecs != std::numeric_limits<qint64>::min())
        m->ts = kBase.addMSecs(msecs);
    return m;
}

constexpr qint64 kInvalid = std::numeric_limits<qint64>::min();

// The bounded sort in its plainest form: insertion sort of runs of 24, then
// bottom-up merges of run pairs between two buffers, with a check for pairs
// already in order. With comparators that are not orders its answer depends
// on exactly which comparisons it makes, and every faster form of the sort
// must give this answer.
template<typename T, typename Less>
QList<T> plainBoundedSort(QList<T> list, Less less)
{
    const int n = int(list.size());
    const int run = 24;
    for (int lo = 0; lo < n; lo += run) {
        const int hi = std::min(n, lo + run);
        for (int i = lo + 1; i < hi; ++i) {
            const T x = list[i];
            int j = i;
            while (j > lo && less(x, list[j - 1])) {
                list[j] = list[j - 1];
                --j;
            }
            list[j] = x;
        }
    }
    QList<T> other(list.size());
    QList<T>* src = &list;
    QList<T>* dst = &other;
    for (int width = run; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            const int mid = std::min(n, lo + width);
            const int hi = std::min(n, mid + width);
            int i = lo, j = mid, k = lo;
            if (mid < hi && !less((*src)[mid], (*src)[mid - 1])) {
                while (i < hi)
                    (*dst)[k++] = (*src)[i++];
                continue;
            }
            while (i < mid && j < hi)
                (*dst)[k++] = less((*src)[j], (*src)[i]) ? (*src)[j++] : (*src)[i++];
            while (i < mid)
                (*dst)[k++] = (*src)[i++];
            while (j < hi)
                (*dst)[k++] = (*src)[j++];
        }
        std::swap(src, dst);
    }
    return *src;
}

// The generic bounded sort, calling the comparator on every step.
auto viaComparator(bool (*less)(const _KikMessage*, const _KikMessage*))
{
    return [less](const _KikMessage* a, const _KikMessage* b) { return less(a, b); };
}

} // namespace

class tst_KikOrdering : public QObject
{
    Q_OBJECT

private slots:
    void messageOrder_data();
    void messageOrder();
    void nonTransitiveTriple();
    void chatOrder();
    void toTime_t_data();
    void toTime_t();
    void dtFromTimestamp_data();
    void dtFromTimestamp();
    void otherConversions();

    void sortMatchesStableSortForStrictOrders_data();
    void sortMatchesStableSortForStrictOrders();
    void sortSurvivesHostileComparators_data();
    void sortSurvivesHostileComparators();
    void sortManyMessages();
    void sortGivesThePlainSortsAnswer_data();
    void sortGivesThePlainSortsAnswer();
    void sortMakesThePlainSortsComparisons_data();
    void sortMakesThePlainSortsComparisons();
    void sortChats();
    void sortStopsBetweenRounds_data();
    void sortStopsBetweenRounds();
    void messageSortGivenUp_data();
    void messageSortGivenUp();
};

void tst_KikOrdering::messageOrder_data()
{
    QTest::addColumn<qint64>("idA");
    QTest::addColumn<qint64>("msA");
    QTest::addColumn<qint64>("idB");
    QTest::addColumn<qint64>("msB");
    QTest::addColumn<bool>("ascAB");
    QTest::addColumn<bool>("ascBA");
    QTest::addColumn<bool>("descAB");
    QTest::addColumn<bool>("descBA");

    // Both windows are inclusive: 10 in internal_id, 60 whole seconds.
    QTest::newRow("ids 10 apart, 60 s apart: by id")
        << qint64(5) << qint64(60000) << qint64(15) << qint64(0) << true << false << false << true;
    QTest::newRow("ids 11 apart: by time")
        << qint64(5) << qint64(60000) << qint64(16) << qint64(0) << false << true << true << false;
    QTest::newRow("61 s apart: by time") << qint64(5) << qint64(61000) << qint64(6) << qint64(0) << false << true
                                         << true << false;
    QTest::newRow("-61 s apart: by time")
        << qint64(6) << qint64(0) << qint64(5) << qint64(61000) << true << false << false << true;
    // Whole seconds decide the window: 60.999 s is 60 s.
    QTest::newRow("60.999 s is inside") << qint64(6) << qint64(0) << qint64(5) << qint64(60999) << false << true << true
                                        << false;
    QTest::newRow("equal ids inside the window")
        << qint64(5) << qint64(0) << qint64(5) << qint64(30000) << false << false << true << true;
    QTest::newRow("equal times outside the id window")
        << qint64(5) << qint64(0) << qint64(100) << qint64(0) << false << false << true << true;
    QTest::newRow("milliseconds decide by time")
        << qint64(5) << qint64(300) << qint64(100) << qint64(700) << true << false << false << true;
    QTest::newRow("invalid time comes first")
        << qint64(1) << kInvalid << qint64(100) << qint64(0) << true << false << false << true;
    QTest::newRow("invalid time, ids close")
        << qint64(9) << kInvalid << qint64(1) << qint64(0) << true << false << false << true;
    QTest::newRow("two invalid times, ids close: by id")
        << qint64(9) << kInvalid << qint64(1) << kInvalid << false << true << true << false;
    // The id difference is taken without overflow: these are far apart.
    QTest::newRow("extreme ids do not wrap")
        << std::numeric_limits<qint64>::min() << qint64(0) << std::numeric_limits<qint64>::max() << qint64(0) << false
        << false << true << true;
    QTest::newRow("negative ids") << qint64(-3) << qint64(5000) << qint64(4) << qint64(0) << true << false << false
                                  << true;
}

void tst_KikOrdering::messageOrder()
{
    QFETCH(qint64, idA);
    QFETCH(qint64, msA);
    QFETCH(qint64, idB);
    QFETCH(qint64, msB);
    const auto a = msg(idA, msA);
    const auto b = msg(idB, msB);
    QTEST(compareKikMsgAsc(a.get(), b.get()), "ascAB");
    QTEST(compareKikMsgAsc(b.get(), a.get()), "ascBA");
    QTEST(compareKikMsgDesc(a.get(), b.get()), "descAB");
    QTEST(compareKikMsgDesc(b.get(), a.get()), "descBA");
}

void tst_KikOrdering::nonTransitiveTriple()
{
    const auto a = msg(1, 200000);
    const auto b = msg(20, 100000);
    const auto c = msg(10, 150000);
    QVERIFY(compareKikMsgAsc(b.get(), a.get()));
    QVERIFY(compareKikMsgAsc(a.get(), c.get()));
    QVERIFY(compareKikMsgAsc(c.get(), b.get()));

    // The bounded sort still gives a permutation of the three.
    QList<_KikMessage*> list { a.get(), b.get(), c.get() };
    for (int round = 0; round < 6; ++round) {
        std::next_permutation(list.begin(), list.end());
        QList<_KikMessage*> sorted = list;
        sortKikMessagesAsc(sorted);
        QList<_KikMessage*> direct = list;
        boundedSort(direct, viaComparator(compareKikMsgAsc));
        QCOMPARE(sorted, direct);
        QList<_KikMessage*> overload = list;
        boundedSort(overload, compareKikMsgAsc);
        QCOMPARE(overload, direct);
        std::sort(sorted.begin(), sorted.end());
        QList<_KikMessage*> expected { a.get(), b.get(), c.get() };
        std::sort(expected.begin(), expected.end());
        QCOMPARE(sorted, expected);
    }
}

void tst_KikOrdering::chatOrder()
{
    _KikChat older, newer, never;
    older.last_ts = kBase;
    newer.last_ts = kBase.addSecs(1);
    QVERIFY(compareKikChatAsc(&newer, &older));
    QVERIFY(!compareKikChatAsc(&older, &newer));
    QVERIFY(!compareKikChatAsc(&older, &older));
    // An invalid last_ts sorts after every valid one.
    QVERIFY(compareKikChatAsc(&older, &never));
    QVERIFY(!compareKikChatAsc(&never, &older));
}

void tst_KikOrdering::toTime_t_data()
{
    QTest::addColumn<QDateTime>("dt");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("invalid") << QDateTime() << quint32(4294967295u);
    QTest::newRow("epoch") << QDateTime::fromSecsSinceEpoch(0, Qt::UTC) << quint32(0);
    QTest::newRow("fraction dropped") << QDateTime::fromMSecsSinceEpoch(1999, Qt::UTC) << quint32(1);
    QTest::newRow("just before epoch") << QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC) << quint32(4294967295u);
    QTest::newRow("last second in range")
        << QDateTime::fromSecsSinceEpoch(4294967294LL, Qt::UTC) << quint32(4294967294u);
    QTest::newRow("past the range") << QDateTime::fromSecsSinceEpoch(4294967295LL, Qt::UTC) << quint32(4294967295u);
    QTest::newRow("local time") << QDateTime::fromSecsSinceEpoch(1500000000) << quint32(1500000000u);
}

void tst_KikOrdering::toTime_t()
{
    QFETCH(QDateTime, dt);
    QTEST(dtToTime_t(dt), "expected");
}

void tst_KikOrdering::dtFromTimestamp_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<qint64>("unixSecs");
    QTest::newRow("start of 2001") << 0.0 << qint64(978307200);
    QTest::newRow("fraction dropped") << 1.999 << qint64(978307201);
    QTest::newRow("toward zero") << -0.9 << qint64(978307200);
    QTest::newRow("negative") << -1.5 << qint64(978307199);
    QTest::newRow("last unsigned second") << 3316660095.0 << qint64(4294967295LL);
    QTest::newRow("wraps to 1970") << 3316660096.0 << qint64(0);
    QTest::newRow("wraps below 1970") << -978307201.0 << qint64(4294967295LL);
    QTest::newRow("huge") << 1e300 << qint64(978307200); // 1e300 is a multiple of 2^32
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << qint64(978307200);
}

void tst_KikOrdering::dtFromTimestamp()
{
    QFETCH(double, t);
    QFETCH(qint64, unixSecs);
    const QDateTime dt = ::dtFromTimestamp(t);
    QVERIFY(dt.isValid());
    QCOMPARE(dt.timeSpec(), Qt::UTC);
    QCOMPARE(dt.toMSecsSinceEpoch(), unixSecs * 1000);
}

void tst_KikOrdering::otherConversions()
{
    QCOMPARE(dt21FromUnixepochSecs(978307200), 0.0);
    QCOMPARE(dt21FromUnixepochSecs(0), -978307200.0);
    // The difference is 32-bit and wraps.
    QCOMPARE(dt21FromUnixepochSecs(std::numeric_limits<int>::min()), 1169176448.0);
    QCOMPARE(unixepochMsecFromDt21(0.5), qint64(978307200500LL));
    QCOMPARE(unixepochMsecFromDt21(-978307200.0019), qint64(-1));
    QCOMPARE(unixepochMsecFromDt21(1e300), std::numeric_limits<qint64>::max());
    QCOMPARE(unixepochMsecFromDt21(-1e300), std::numeric_limits<qint64>::min());
    QCOMPARE(unixepochMsecFromDt21(std::numeric_limits<double>::quiet_NaN()), qint64(0));
    QCOMPARE(dt21FromUnixepochMsec(978307200500LL), 0.5);
    QCOMPARE(dt21FromUnixepochMsec(0), -978307200.0);
}

void tst_KikOrdering::sortMatchesStableSortForStrictOrders_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("keys");
    for (int n : { 0, 1, 2, 3, 23, 24, 25, 47, 48, 49, 100, 1000, 4099 }) {
        for (int keys : { 1, 3, 1000000 }) {
            QTest::addRow("n=%d keys=%d", n, keys) << n << keys;
        }
    }
}

void tst_KikOrdering::sortMatchesStableSortForStrictOrders()
{
    // (key, position) pairs sorted by key only: equal keys show stability.
    QFETCH(int, n);
    QFETCH(int, keys);
    QRandomGenerator rng(quint32(n * 31 + keys));
    QList<std::pair<int, int>> list;
    for (int i = 0; i < n; ++i)
        list.append({ int(rng.bounded(keys)), i });
    auto byKey = [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; };

    QList<std::pair<int, int>> expected = list;
    std::stable_sort(expected.begin(), expected.end(), byKey);
    boundedSort(list, byKey);
    QCOMPARE(list, expected);
}

void tst_KikOrdering::sortSurvivesHostileComparators_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("always true") << 0;
    QTest::newRow("always false") << 1;
    QTest::newRow("random") << 2;
    QTest::newRow("less-or-equal") << 3;
}

void tst_KikOrdering::sortSurvivesHostileComparators()
{
    // Comparators that break every rule: the sort must stay inside the list
    // (the sanitizer build checks) and give back a permutation.
    QFETCH(int, kind);
    QRandomGenerator rng(7);
    QList<int> list;
    for (int i = 0; i < 5000; ++i)
        list.append(int(rng.bounded(50)));
    QList<int> original = list;

    QRandomGenerator coin(11);
    boundedSort(list, [kind, &coin](int a, int b) {
        switch (kind) {
        case 0:
            return true;
        case 1:
            return false;
        case 2:
            return coin.bounded(2) == 1;
        default:
            return a <= b;
        }
    });
    if (kind == 1)
        QCOMPARE(list, original); // stable: nothing moves
    if (kind == 3)
        QVERIFY(std::is_sorted(list.begin(), list.end()));
    std::sort(list.begin(), list.end());
    std::sort(original.begin(), original.end());
    QCOMPARE(list, original);
}

void tst_KikOrdering::sortManyMessages()
{
    // 100,000 messages with many equal and near-equal keys.
    const int n = 100000;
    QRandomGenerator rng(2024);
    std::vector<std::unique_ptr<_KikMessage>> owned;
    QList<_KikMessage*> list;
    for (int i = 0; i < n; ++i) {
        const qint64 ms = rng.bounded(3) == 0 ? kInvalid : qint64(rng.bounded(600)) * 1000 + rng.bounded(3) * 400;
        owned.push_back(msg(qint64(rng.bounded(200)), ms));
        list.append(owned.back().get());
    }
    QList<_KikMessage*> identity = list;
    std::sort(identity.begin(), identity.end());

    for (bool ascending : { true, false }) {
        QList<_KikMessage*> keyed = list;
        sortKikMessages(keyed, ascending);
        QList<_KikMessage*> direct = list;
        boundedSort(direct, viaComparator(ascending ? compareKikMsgAsc : compareKikMsgDesc));
        // The keyed sort answers exactly what the comparator answers.
        QVERIFY(keyed == direct);
        QList<_KikMessage*> overload = list;
        boundedSort(overload, ascending ? compareKikMsgAsc : compareKikMsgDesc);
        QVERIFY(overload == direct);
        std::sort(keyed.begin(), keyed.end());
        QVERIFY(keyed == identity);
    }

    // Where the rule is a proper order (ids more than 10 apart, so by time
    // alone) the result is ordered, and ties keep their input order.
    QList<_KikMessage*> spaced;
    std::vector<std::unique_ptr<_KikMessage>> spacedOwned;
    for (int i = 0; i < n; ++i) {
        const qint64 ms = rng.bounded(5) == 0 ? kInvalid : qint64(rng.bounded(5000)) * 250;
        spacedOwned.push_back(msg(qint64(i) * 11, ms));
        spaced.append(spacedOwned.back().get());
    }
    std::shuffle(spaced.begin(), spaced.end(), std::mt19937(5));
    QHash<const _KikMessage*, int> position;
    for (int i = 0; i < spaced.size(); ++i)
        position.insert(spaced[i], i);

    QList<_KikMessage*> asc = spaced;
    sortKikMessagesAsc(asc);
    for (int i = 1; i < asc.size(); ++i) {
        QVERIFY(!(asc[i]->ts < asc[i - 1]->ts));
        if (asc[i]->ts == asc[i - 1]->ts)
            QVERIFY(position.value(asc[i - 1]) < position.value(asc[i]));
    }
    QList<_KikMessage*> desc = spaced;
    sortKikMessagesDesc(desc);
    for (int i = 1; i < desc.size(); ++i)
        QVERIFY(!(desc[i - 1]->ts < desc[i]->ts));
}

void tst_KikOrdering::sortGivesThePlainSortsAnswer_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("n");
    // Sizes around the sort's runs and the blocks it merges in the cache.
    const QList<int> sizes { 2, 25, 97, 6143, 6144, 6145, 12289, 30001 };
    const char* const shapes[] = { "id windows", "invalid times", "duplicates", "32-bit seconds edge", "before 1970",
        "least valid time", "extreme ids" };
    for (int shape = 0; shape < int(std::size(shapes)); ++shape) {
        for (int n : sizes)
            QTest::addRow("%s, n=%d", shapes[shape], n) << shape << n;
    }
}

void tst_KikOrdering::sortGivesThePlainSortsAnswer()
{
    // The keyed sorts against the plain sort calling the comparators, on
    // inputs where the ordering is no order at all: ids within 10 of each
    // other and times within a minute, mixed with times that only the
    // fallbacks of the ordering tell apart.
    QFETCH(int, shape);
    QFETCH(int, n);
    QRandomGenerator rng(quint32(shape * 1000003 + n));
    const qint64 edgeMs = qint64(4294967295LL) * 1000 - kBase.toMSecsSinceEpoch();
    const qint64 epochMs = -kBase.toMSecsSinceEpoch();
    std::vector<std::unique_ptr<_KikMessage>> owned;
    QList<_KikMessage*> list;
    for (int i = 0; i < n; ++i) {
        // Ids and times close together, so that many pairs fall into the id
        // window and out of it again across a run.
        qint64 id = qint64(rng.bounded(n / 4 + 3));
        qint64 ms = qint64(rng.bounded(n / 2 + 3)) * 7000 + qint64(rng.bounded(1000));
        bool least = false;
        switch (shape) {
        case 1:
            if (rng.bounded(3) == 0)
                ms = kInvalid;
            break;
        case 2:
            id = qint64(rng.bounded(4));
            ms = qint64(rng.bounded(3)) * 30000;
            break;
        case 3:
            // Whole seconds either side of the last unsigned 32-bit second,
            // where they stop being in range and the difference wraps.
            ms = edgeMs + qint64(rng.bounded(240000)) - 120000;
            break;
        case 4:
            ms = epochMs + qint64(rng.bounded(240000)) - 180000;
            break;
        case 5: {
            // A valid time as small as a QDateTime holds, with invalid ones.
            const int pick = int(rng.bounded(4));
            if (pick == 0)
                ms = kInvalid;
            least = pick == 1;
            break;
        }
        case 6: {
            const qint64 far[] = { std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min() + 5,
                std::numeric_limits<qint64>::max() - 2, std::numeric_limits<qint64>::max() - 7, 0 };
            id = far[rng.bounded(5)] + qint64(rng.bounded(3));
            break;
        }
        }
        owned.push_back(msg(id, ms));
        if (least)
            owned.back()->ts = QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min(), Qt::UTC);
        list.append(owned.back().get());
    }
    if (shape == 5)
        QVERIFY(std::any_of(list.begin(), list.end(), [](const _KikMessage* m) {
            return m->ts.isValid() && m->ts.toMSecsSinceEpoch() == std::numeric_limits<qint64>::min();
        }));

    for (bool ascending : { true, false }) {
        const auto less = ascending ? compareKikMsgAsc : compareKikMsgDesc;
        const QList<_KikMessage*> expected = plainBoundedSort(list, less);
        QList<_KikMessage*> keyed = list;
        sortKikMessages(keyed, ascending);
        QVERIFY2(keyed == expected, ascending ? "ascending" : "descending");
        QList<_KikMessage*> generic = list;
        boundedSort(generic, viaComparator(less));
        QVERIFY2(generic == expected, ascending ? "ascending, generic" : "descending, generic");
    }
    // The keys handed back belong to the messages in their sorted places.
    QList<_KikMessage*> withKeys = list;
    std::vector<KikOrder::MsgKey> keys;
    sortKikMessagesAsc(withKeys, keys);
    QVERIFY(withKeys == plainBoundedSort(list, compareKikMsgAsc));
    QCOMPARE(keys.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        const KikOrder::MsgKey k = KikOrder::msgKey(withKeys[i]);
        const KikOrder::MsgKey& got = keys[size_t(i)];
        QVERIFY2(got.internal_id == k.internal_id && got.msecs == k.msecs && got.secs == k.secs && got.valid == k.valid,
            qPrintable(QStringLiteral("key %1").arg(i)));
    }
}

void tst_KikOrdering::sortMakesThePlainSortsComparisons_data()
{
    QTest::addColumn<int>("n");
    for (int n : { 0, 1, 24, 25, 6145, 49151, 49152, 49153, 98305, 120001 })
        QTest::addRow("n=%d", n) << n;
}

void tst_KikOrdering::sortMakesThePlainSortsComparisons()
{
    // A comparator that answers each pair by a coin fixed for that pair:
    // the result shows any comparison made in a different order or left out.
    QFETCH(int, n);
    QList<int> list;
    for (int i = 0; i < n; ++i)
        list.append(i);
    std::shuffle(list.begin(), list.end(), std::mt19937(quint32(n)));
    const auto coin = [](int a, int b) {
        quint64 h = (quint64(quint32(a)) << 32 | quint32(b)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        return (h & 0x100) != 0;
    };
    const QList<int> expected = plainBoundedSort(list, coin);
    boundedSort(list, coin);
    QCOMPARE(list, expected);
}

void tst_KikOrdering::sortChats()
{
    _KikChat a, b, c, d;
    a.last_ts = kBase;
    b.last_ts = kBase.addSecs(10);
    d.last_ts = kBase.addSecs(-10);
    QList<_KikChat*> list { &a, &c, &b, &d };
    sortKikChats(list);
    QCOMPARE(list, (QList<_KikChat*> { &b, &a, &d, &c }));
}

void tst_KikOrdering::sortStopsBetweenRounds_data()
{
    QTest::addColumn<int>("stopAt"); // the stop check that first answers true; 0: none does
    QTest::newRow("never stopped") << 0;
    QTest::newRow("stopped at the first check") << 1;
    QTest::newRow("stopped after the first block of rounds") << 2;
}

// A sort of a million keys asked to stop gives up at the next check between
// its rounds: it makes a small share of a whole sort's comparisons, not all
// of them, and says it gave up. Never stopped, it is the sort as before.
void tst_KikOrdering::sortStopsBetweenRounds()
{
    QFETCH(int, stopAt);
    constexpr std::size_t n = 1000000;
    std::vector<quint32> keys(n);
    std::mt19937 random(57);
    for (quint32& k : keys)
        k = quint32(random());
    std::vector<quint32> idx(keys), tmp(n);
    qint64 comparisons = 0;
    int checks = 0;
    const quint32* result = BoundedSort::sortRangeInto(
        idx.data(), tmp.data(), n,
        [&comparisons](quint32 a, quint32 b) {
            ++comparisons;
            return a < b;
        },
        [&checks, stopAt] { return ++checks == stopAt; });

    std::vector<quint32> expected(keys);
    std::stable_sort(expected.begin(), expected.end());
    // A whole sort takes about n log2(n / 24) comparisons.
    const qint64 whole = qint64(n) * 15;
    if (stopAt == 0) {
        QVERIFY(result);
        QVERIFY(std::equal(expected.cbegin(), expected.cend(), result));
        QVERIFY2(comparisons > whole, qPrintable(QString::number(comparisons)));
        // At least one check per round over the whole range (the first
        // rounds run block by block, with a check before each block).
        QVERIFY2(checks >= 5, qPrintable(QString::number(checks)));
        return;
    }
    QVERIFY(!result);
    QCOMPARE(checks, stopAt);
    if (stopAt == 1) {
        QCOMPARE(comparisons, qint64(0));
        return;
    }
    QVERIFY2(comparisons > 0, "the first block was not sorted");
    QVERIFY2(comparisons < whole / 10, qPrintable(QString::number(comparisons)));
}

void tst_KikOrdering::messageSortGivenUp_data()
{
    QTest::addColumn<bool>("ascending");
    QTest::addColumn<bool>("withKeys");
    QTest::newRow("ascending") << true << false;
    QTest::newRow("descending") << false << false;
    QTest::newRow("ascending, with the keys") << true << true;
}

// The message sorts with a stop: given up, the list is as it was (and no keys
// are given); never stopped, the answer is the sort without a stop's.
void tst_KikOrdering::messageSortGivenUp()
{
    QFETCH(bool, ascending);
    QFETCH(bool, withKeys);
    std::vector<std::unique_ptr<_KikMessage>> owned;
    QList<_KikMessage*> list;
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        owned.push_back(msg(qint64(random() % 100000), qint64(random() % 10000000)));
        list.append(owned.back().get());
    }
    const QList<_KikMessage*> unsorted = list;
    QList<_KikMessage*> expected = list;
    sortKikMessages(expected, ascending);

    int checks = 0;
    const std::function<bool()> stopSecond = [&checks] { return ++checks == 2; };
    std::vector<KikOrder::MsgKey> keys;
    const bool sorted
        = withKeys ? sortKikMessagesAsc(list, keys, stopSecond) : sortKikMessages(list, ascending, stopSecond);
    QVERIFY(!sorted);
    QCOMPARE(checks, 2);
    QVERIFY(list == unsorted);
    QVERIFY(keys.empty());

    const std::function<bool()> never = [] { return false; };
    QVERIFY(withKeys ? sortKikMessagesAsc(list, keys, never) : sortKikMessages(list, ascending, never));
    QVERIFY(list == expected);
    if (withKeys) {
        QCOMPARE(keys.size(), std::size_t(list.size()));
        QCOMPARE(keys.front().internal_id, list.first()->internal_id);
        QCOMPARE(keys.back().msecs, list.last()->ts.toMSecsSinceEpoch());
    }
}

QTEST_GUILESS_MAIN(tst_KikOrdering)

#include "tst_KikOrdering.moc"
