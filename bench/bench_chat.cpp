// Bounded sort against std::stable_sort on 1,000,000 and 100,000 messages,
// both reading each message's keys once, and tinykv against QDataStream on
// 100,000 attachment hashes. The sides take turns; prints each figure with its
// baseline from the same run and the median of the per-round ratios.
#include "BenchRounds.h"
#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "chat/TinyKVSerializer.h"
#include "foundation/ProcessSetup.h"

#include <QBuffer>
#include <QDataStream>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

void benchSort(int n)
{
    QRandomGenerator rng(42);
    std::vector<std::unique_ptr<_KikMessage>> owned;
    owned.reserve(n);
    QList<_KikMessage*> list;
    list.reserve(n);
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
    for (int i = 0; i < n; ++i) {
        auto m = std::make_unique<_KikMessage>();
        // Roughly chronological, as a loaded history is, with local jitter.
        m->internal_id = i + qint64(rng.bounded(40));
        m->ts = base.addMSecs(qint64(i) * 30000 + qint64(rng.bounded(200000)));
        list.append(m.get());
        owned.push_back(std::move(m));
    }
    std::shuffle(list.begin(), list.end(), std::mt19937(1));

    // Both sides read each message's keys once, inside the timer: the
    // baseline sorts (sent time, id, message) triples with std::stable_sort
    // and writes the messages back in that order.
    struct Keyed
    {
        qint64 ms; // an invalid time before every valid one, as QDateTime orders
        qint64 id;
        _KikMessage* m;
    };
    const auto theirs = [&] {
        QList<_KikMessage*> l = list;
        return bench::timed([&] {
            std::vector<Keyed> keyed;
            keyed.reserve(size_t(l.size()));
            for (_KikMessage* m : std::as_const(l))
                keyed.push_back({ m->ts.isValid() ? m->ts.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(),
                    m->internal_id, m });
            std::stable_sort(keyed.begin(), keyed.end(),
                [](const Keyed& a, const Keyed& b) { return a.ms != b.ms ? a.ms < b.ms : a.id < b.id; });
            for (size_t i = 0; i < keyed.size(); ++i)
                l[qsizetype(i)] = keyed[i].m;
        });
    };
    const auto ours = [&] {
        QList<_KikMessage*> l = list;
        return bench::timed([&] { sortKikMessagesAsc(l); });
    };
    const bench::Rounds r = bench::alternate(7, ours, theirs);
    std::printf("sorting %d shuffled messages\n", n);
    // One name per size, so that the summary has a line for each.
    const std::string what = "sortKikMessagesAsc vs std::stable_sort, keys once, " + std::to_string(n / 1000) + "k";
    bench::printTimes(what.c_str(), r, "<= 1.25");
}

QVariantHash attachment(int i)
{
    QVariantHash uriVideo { { QStringLiteral("file-content-type"), QStringLiteral("video/mp4") },
        { QStringLiteral("value"), QStringLiteral("https://example.invalid/v/%1.mp4").arg(i) } };
    QVariantHash uriGif { { QStringLiteral("file-content-type"), QStringLiteral("image/gif") },
        { QStringLiteral("value"), QStringLiteral("https://example.invalid/g/%1.gif").arg(i) } };
    return QVariantHash {
        { QStringLiteral("image:preview"), QStringLiteral("%1-preview.jpg").arg(i) },
        { QStringLiteral("image:icon"), QStringLiteral("%1-icon.png").arg(i) },
        { QStringLiteral("string:file-url"), QStringLiteral("https://example.invalid/f/%1").arg(i) },
        { QStringLiteral("string:file-name"), QStringLiteral("photo-%1.jpg").arg(i) },
        { QStringLiteral("string:app-name"), QStringLiteral("Gallery") },
        { QStringLiteral("string:title"), QStringLiteral("A title for %1").arg(i) },
        { QStringLiteral("extra:jsonData"), QStringLiteral("{\"id\":%1,\"w\":640,\"h\":480}").arg(i) },
        { QStringLiteral("uri"), QVariantList { uriVideo, uriGif } },
    };
}

void benchTinyKV()
{
    const int n = 100000;
    std::vector<QVariantHash> hashes;
    hashes.reserve(n);
    for (int i = 0; i < n; ++i)
        hashes.push_back(attachment(i));

    std::vector<QByteArray> tkv(n), qds(n);
    const bench::Rounds write = bench::alternate(
        5,
        [&] {
            return bench::timed([&] {
                for (int i = 0; i < n; ++i)
                    tkv[size_t(i)] = TinyKVSerializer::ser(hashes[size_t(i)]);
            });
        },
        [&] {
            return bench::timed([&] {
                for (int i = 0; i < n; ++i) {
                    QByteArray out;
                    QDataStream s(&out, QIODevice::WriteOnly);
                    s << hashes[size_t(i)];
                    qds[size_t(i)] = out;
                }
            });
        });
    size_t checksum = 0;
    const bench::Rounds read = bench::alternate(
        5,
        [&] {
            return bench::timed([&] {
                for (int i = 0; i < n; ++i)
                    checksum += size_t(TinyKVSerializer::unser(tkv[size_t(i)]).size());
            });
        },
        [&] {
            return bench::timed([&] {
                for (int i = 0; i < n; ++i) {
                    QDataStream s(qds[size_t(i)]);
                    QVariantHash h;
                    s >> h;
                    checksum += size_t(h.size());
                }
            });
        });
    std::printf("%d attachment hashes (checksum %zu)\n", n, checksum);
    bench::printTimes("tinykv write vs QDataStream write", write, "<= 1.0");
    bench::printTimes("tinykv read vs QDataStream read", read, "<= 1.0");
}

} // namespace

int main()
{
    g_pinLocalTimeZone();
    benchSort(1000000);
    benchSort(100000);
    benchTinyKV();
    return 0;
}
