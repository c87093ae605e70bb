#include "chat/KikOrdering.h"

#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "foundation/TestSwitches.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

quint32 msecsToTime_t(qint64 msecs)
{
    // Rounded down, so that a time just before 1970 is outside the range.
    qint64 secs = msecs / 1000;
    if (msecs % 1000 < 0)
        --secs;
    if (secs < 0 || secs > qint64(0xFFFFFFFEu))
        return 0xFFFFFFFFu;
    return quint32(secs);
}

quint32 dtToTime_t(const QDateTime& dt)
{
    if (!dt.isValid())
        return 0xFFFFFFFFu;
    return msecsToTime_t(dt.toMSecsSinceEpoch());
}

namespace KikOrder {

MsgKey msgKey(const _KikMessage* m)
{
    MsgKey k;
    k.internal_id = m->internal_id;
    k.valid = m->ts.isValid();
    k.msecs = k.valid ? m->ts.toMSecsSinceEpoch() : 0;
    k.secs = k.valid ? msecsToTime_t(k.msecs) : 0xFFFFFFFFu;
    return k;
}

} // namespace KikOrder

bool compareKikMsgAsc(const _KikMessage* a, const _KikMessage* b)
{
    return KikOrder::msgAsc(KikOrder::msgKey(a), KikOrder::msgKey(b));
}

bool compareKikMsgDesc(const _KikMessage* a, const _KikMessage* b)
{
    return KikOrder::msgDesc(KikOrder::msgKey(a), KikOrder::msgKey(b));
}

bool compareKikChatAsc(const _KikChat* a, const _KikChat* b) { return b->last_ts < a->last_ts; }

namespace {

// What the sort reads of a message, in 24 bytes rather than a MsgKey and a
// pointer: the time's validity is folded into its milliseconds (an invalid
// time is the least, as QDateTime orders), and the message is named by its
// place in the list. Exact as long as no valid time has the least value.
struct SortEntry
{
    qint64 internal_id;
    qint64 t; // sent time, Unix milliseconds; kInvalidTime when invalid
    quint32 secs; // sent time as dtToTime_t gives it
    quint32 pos; // the message's index in the list before the sort
};

constexpr qint64 kInvalidTime = std::numeric_limits<qint64>::min();

// KikOrder::inIdWindow on SortEntry, without branches: inside a merge its
// answer is as hard to predict as the comparison's.
inline bool inIdWindow(const SortEntry& a, const SortEntry& b)
{
    const quint64 up = quint64(a.internal_id) - quint64(b.internal_id);
    const quint64 down = quint64(b.internal_id) - quint64(a.internal_id);
    const quint64 d = a.internal_id >= b.internal_id ? up : down;
    // -60 <= a.secs - b.secs <= 60 modulo 2^32.
    return (d <= 10) & (quint32(a.secs - b.secs + 60u) <= 120u);
}

struct EntryAsc
{
    bool operator()(const SortEntry& a, const SortEntry& b) const
    {
        return inIdWindow(a, b) ? a.internal_id < b.internal_id : a.t < b.t;
    }
};

struct EntryDesc
{
    bool operator()(const SortEntry& a, const SortEntry& b) const
    {
        return inIdWindow(a, b) ? !(a.internal_id < b.internal_id) : !(a.t < b.t);
    }
};

// Fills entries from list; false when a valid time has kInvalidTime's value
// and folding would merge it with the invalid ones.
bool readEntries(const QList<_KikMessage*>& list, SortEntry* entries)
{
    const std::size_t n = std::size_t(list.size());
    _KikMessage* const* in = list.constData();
    // The messages lie wherever they were allocated, a cache miss each: ask
    // for a later one's keys while this one's are read.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            __builtin_prefetch(&in[i + kAhead]->internal_id);
            __builtin_prefetch(&in[i + kAhead]->ts);
        }
        const _KikMessage* m = in[i];
        SortEntry& e = entries[i];
        e.internal_id = m->internal_id;
        e.pos = quint32(i);
        if (m->ts.isValid()) {
            e.t = m->ts.toMSecsSinceEpoch();
            if (e.t == kInvalidTime)
                return false;
            e.secs = msecsToTime_t(e.t);
        } else {
            e.t = kInvalidTime;
            e.secs = 0xFFFFFFFFu;
        }
    }
    return true;
}

// Asks stop, when there is one, whether to give the sort up.
struct StopCheck
{
    const std::function<bool()>* stop;
    bool operator()() const { return stop && *stop && (*stop)(); }
};

// The general path: a whole MsgKey beside each message.
template<typename KeyLess>
bool sortByMsgKey(QList<_KikMessage*>& list, KeyLess keyLess, std::vector<KikOrder::MsgKey>* keysOut, StopCheck stop)
{
    struct Entry
    {
        KikOrder::MsgKey key;
        _KikMessage* message;
    };
    const std::size_t n = std::size_t(list.size());
    std::vector<Entry> entries(n), tmp(n);
    for (std::size_t i = 0; i < n; ++i) {
        _KikMessage* m = list.at(qsizetype(i));
        entries[i] = Entry { KikOrder::msgKey(m), m };
    }
    const Entry* sorted = BoundedSort::sortRangeInto(
        entries.data(), tmp.data(), n, [keyLess](const Entry& a, const Entry& b) { return keyLess(a.key, b.key); },
        stop);
    if (!sorted)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        list[qsizetype(i)] = sorted[i].message;
    if (keysOut) {
        keysOut->resize(n);
        for (std::size_t i = 0; i < n; ++i)
            (*keysOut)[i] = sorted[i].key;
    }
    return true;
}

// False when stop gave the sort up: the list is as it was, keysOut empty.
template<typename EntryLess, typename KeyLess>
bool sortMessagesByKey(QList<_KikMessage*>& list, EntryLess entryLess, KeyLess keyLess,
    std::vector<KikOrder::MsgKey>* keysOut = nullptr, const std::function<bool()>* stop = nullptr)
{
    const std::size_t n = std::size_t(list.size());
    if (const auto& hook = TestSwitches::get().sortObserver)
        hook(list.size());
    if (n < 2) {
        if (keysOut) {
            keysOut->clear();
            for (const _KikMessage* m : qAsConst(list))
                keysOut->push_back(KikOrder::msgKey(m));
        }
        return true;
    }
    // Each message's keys are read once instead of twice per comparison, a
    // pointer away each time. The keys are sorted in place, each with its
    // message's index, so that the merges read them in order. Uninitialised
    // buffers: every entry is written before it is read.
    std::unique_ptr<SortEntry[]> entries;
    if (n <= std::numeric_limits<quint32>::max()) {
        entries.reset(new SortEntry[n]);
        if (!readEntries(list, entries.get()))
            entries.reset();
    }
    if (!entries) {
        if (sortByMsgKey(list, keyLess, keysOut, StopCheck { stop }))
            return true;
        if (keysOut)
            keysOut->clear();
        return false;
    }
    const std::unique_ptr<SortEntry[]> tmp(new SortEntry[n]);
    const SortEntry* sorted = BoundedSort::sortRangeInto(entries.get(), tmp.get(), n, entryLess, StopCheck { stop });
    if (!sorted) {
        if (keysOut)
            keysOut->clear();
        return false;
    }
    QList<_KikMessage*> out(qsizetype(n), nullptr);
    _KikMessage** o = out.data();
    _KikMessage* const* in = list.constData();
    for (std::size_t i = 0; i < n; ++i)
        o[i] = in[sorted[i].pos];
    list.swap(out);
    if (keysOut) {
        keysOut->resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            KikOrder::MsgKey& k = (*keysOut)[i];
            const SortEntry& e = sorted[i];
            k.internal_id = e.internal_id;
            k.valid = e.t != kInvalidTime;
            k.msecs = k.valid ? e.t : 0;
            k.secs = e.secs;
        }
    }
    return true;
}

const auto kKeyAsc = [](const KikOrder::MsgKey& a, const KikOrder::MsgKey& b) { return KikOrder::msgAsc(a, b); };
const auto kKeyDesc = [](const KikOrder::MsgKey& a, const KikOrder::MsgKey& b) { return KikOrder::msgDesc(a, b); };

} // namespace

void sortKikMessagesAsc(QList<_KikMessage*>& list) { sortMessagesByKey(list, EntryAsc(), kKeyAsc); }

void sortKikMessagesAsc(QList<_KikMessage*>& list, std::vector<KikOrder::MsgKey>& keys)
{
    sortMessagesByKey(list, EntryAsc(), kKeyAsc, &keys);
}

void sortKikMessagesDesc(QList<_KikMessage*>& list) { sortMessagesByKey(list, EntryDesc(), kKeyDesc); }

void sortKikMessages(QList<_KikMessage*>& list, bool ascending)
{
    if (ascending)
        sortKikMessagesAsc(list);
    else
        sortKikMessagesDesc(list);
}

bool sortKikMessages(QList<_KikMessage*>& list, bool ascending, const std::function<bool()>& stop)
{
    return ascending ? sortMessagesByKey(list, EntryAsc(), kKeyAsc, nullptr, &stop)
                     : sortMessagesByKey(list, EntryDesc(), kKeyDesc, nullptr, &stop);
}

bool sortKikMessagesAsc(
    QList<_KikMessage*>& list, std::vector<KikOrder::MsgKey>& keys, const std::function<bool()>& stop)
{
    return sortMessagesByKey(list, EntryAsc(), kKeyAsc, &keys, &stop);
}

void boundedSort(QList<_KikMessage*>& list, bool (*less)(const _KikMessage*, const _KikMessage*))
{
    if (less == compareKikMsgAsc)
        sortKikMessagesAsc(list);
    else if (less == compareKikMsgDesc)
        sortKikMessagesDesc(list);
    else
        boundedSort<_KikMessage*>(list, less);
}

void sortKikChats(QList<_KikChat*>& list) { boundedSort(list, compareKikChatAsc); }

QDateTime dtFromTimestamp(double t)
{
    // Truncated toward zero, then wrapped into unsigned 32-bit Unix time. The
    // wrap is done on the exact whole number, so that huge or non-finite
    // values from a damaged database give some date instead of undefined
    // behaviour (non-finite ones give the start of 2001).
    double whole = std::isfinite(t) ? std::trunc(t) : 0.0;
    whole = std::fmod(whole, 4294967296.0);
    if (whole < 0)
        whole += 4294967296.0;
    const quint32 unix = quint32(quint64(whole) + quint64(kDt21EpochOffset));
    return QDateTime::fromSecsSinceEpoch(qint64(unix), Qt::UTC);
}

double dt21FromUnixepochSecs(int s) { return double(qint32(quint32(s) - quint32(kDt21EpochOffset))); }

qint64 unixepochMsecFromDt21(double t)
{
    const double ms = std::trunc((t + double(kDt21EpochOffset)) * 1000.0);
    // Saturate what a 64-bit integer cannot hold.
    if (std::isnan(ms))
        return 0;
    if (ms >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (ms <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(ms);
}

double dt21FromUnixepochMsec(const qint64& ms) { return double(ms) / 1000.0 - double(kDt21EpochOffset); }
