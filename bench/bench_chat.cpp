// Bounded sort against std::stable_sort on 1,000,000 messages, and tinykv
// against QDataStream on 100,000 attachment hashes. Prints each figure with
// its baseline from the same run, and the ratio.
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
#include <memory>
#include <vector>

namespace {

template <typename F>
double bestMs(int rounds, F f)
{
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

void report(const char* what, double ms, const char* baseline, double baseMs)
{
    std::printf("%-44s %9.1f ms   %-34s %9.1f ms   ratio %.2f\n", what, ms, baseline, baseMs, ms / baseMs);
}

void benchSort(int n, bool direct)
{
    QRandomGenerator rng(42);
    std::vector<std::unique_ptr<_KikMessage>> owned;
    owned.reserve(n);
    QList<_KikMessage*> list;
    list.reserve(n);
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1600000000);
    for (int i = 0; i < n; ++i) {
        auto m = std::make_unique<_KikMessage>();
        // Roughly chronological, as a loaded history is, with local jitter.
        m->internal_id = i + qint64(rng.bounded(40));
        m->ts = base.addMSecs(qint64(i) * 30000 + qint64(rng.bounded(200000)));
        list.append(m.get());
        owned.push_back(std::move(m));
    }
    std::shuffle(list.begin(), list.end(), std::mt19937(1));

    auto strict = [](const _KikMessage* a, const _KikMessage* b) {
        if (a->ts != b->ts)
            return a->ts < b->ts;
        return a->internal_id < b->internal_id;
    };
    const double base1 = bestMs(5, [&] {
        QList<_KikMessage*> l = list;
        std::stable_sort(l.begin(), l.end(), strict);
    });
    const double keyed = bestMs(5, [&] {
        QList<_KikMessage*> l = list;
        sortKikMessagesAsc(l);
    });
    std::printf("sorting %d shuffled messages\n", n);
    report("sortKikMessagesAsc (bounded, keys once)", keyed, "std::stable_sort (ts, id)", base1);
    if (direct) {
        // The comparator converts both local times on every call.
        const double directMs = bestMs(1, [&] {
            QList<_KikMessage*> l = list;
            boundedSort(l, [](const _KikMessage* a, const _KikMessage* b) { return compareKikMsgAsc(a, b); });
        });
        report("bounded sort calling compareKikMsgAsc", directMs, "std::stable_sort (ts, id)", base1);
    }
}

QVariantHash attachment(int i)
{
    QVariantHash uriVideo{{QStringLiteral("file-content-type"), QStringLiteral("video/mp4")},
                          {QStringLiteral("value"), QStringLiteral("https://example.invalid/v/%1.mp4").arg(i)}};
    QVariantHash uriGif{{QStringLiteral("file-content-type"), QStringLiteral("image/gif")},
                        {QStringLiteral("value"), QStringLiteral("https://example.invalid/g/%1.gif").arg(i)}};
    return QVariantHash{
        {QStringLiteral("image:preview"), QStringLiteral("%1-preview.jpg").arg(i)},
        {QStringLiteral("image:icon"), QStringLiteral("%1-icon.png").arg(i)},
        {QStringLiteral("string:file-url"), QStringLiteral("https://example.invalid/f/%1").arg(i)},
        {QStringLiteral("string:file-name"), QStringLiteral("photo-%1.jpg").arg(i)},
        {QStringLiteral("string:app-name"), QStringLiteral("Gallery")},
        {QStringLiteral("string:title"), QStringLiteral("A title for %1").arg(i)},
        {QStringLiteral("extra:jsonData"), QStringLiteral("{\"id\":%1,\"w\":640,\"h\":480}").arg(i)},
        {QStringLiteral("uri"), QVariantList{uriVideo, uriGif}},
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
    const double tkvWrite = bestMs(5, [&] {
        for (int i = 0; i < n; ++i)
            tkv[size_t(i)] = TinyKVSerializer::ser(hashes[size_t(i)]);
    });
    const double qdsWrite = bestMs(5, [&] {
        for (int i = 0; i < n; ++i) {
            QByteArray out;
            QDataStream s(&out, QIODevice::WriteOnly);
            s << hashes[size_t(i)];
            qds[size_t(i)] = out;
        }
    });
    size_t checksum = 0;
    const double tkvRead = bestMs(5, [&] {
        for (int i = 0; i < n; ++i)
            checksum += size_t(TinyKVSerializer::unser(tkv[size_t(i)]).size());
    });
    const double qdsRead = bestMs(5, [&] {
        for (int i = 0; i < n; ++i) {
            QDataStream s(qds[size_t(i)]);
            QVariantHash h;
            s >> h;
            checksum += size_t(h.size());
        }
    });
    std::printf("%d attachment hashes (checksum %zu)\n", n, checksum);
    report("tinykv write", tkvWrite, "QDataStream write", qdsWrite);
    report("tinykv read", tkvRead, "QDataStream read", qdsRead);
    report("tinykv write + read", tkvWrite + tkvRead, "QDataStream write + read", qdsWrite + qdsRead);
}

} // namespace

int main()
{
    g_pinLocalTimeZone();
    benchSort(1000000, false);
    benchSort(100000, true);
    benchTinyKV();
    return 0;
}
