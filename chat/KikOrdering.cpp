#include "chat/KikOrdering.h"

#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "foundation/TestSwitches.h"

#include <cmath>
#include <limits>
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

template<typename KeyLess>
void sortMessagesByKey(QList<_KikMessage*>& list, KeyLess keyLess, std::vector<KikOrder::MsgKey>* keysOut = nullptr)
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
        return;
    }
    // Each message's keys are read once instead of twice per comparison, a
    // pointer away each time. The keys are sorted in place, each with its
    // message, so that the merges read them in order.
    struct Entry
    {
        KikOrder::MsgKey key;
        _KikMessage* message;
    };
    std::vector<Entry> entries(n), tmp(n);
    for (std::size_t i = 0; i < n; ++i) {
        _KikMessage* m = list.at(qsizetype(i));
        entries[i] = Entry { KikOrder::msgKey(m), m };
    }
    BoundedSort::sortRange(
        entries.data(), tmp.data(), n, [keyLess](const Entry& a, const Entry& b) { return keyLess(a.key, b.key); });
    for (std::size_t i = 0; i < n; ++i)
        list[qsizetype(i)] = entries[i].message;
    if (keysOut) {
        keysOut->resize(n);
        for (std::size_t i = 0; i < n; ++i)
            (*keysOut)[i] = entries[i].key;
    }
}

} // namespace

void sortKikMessagesAsc(QList<_KikMessage*>& list) { sortMessagesByKey(list, KikOrder::msgAsc); }

void sortKikMessagesAsc(QList<_KikMessage*>& list, std::vector<KikOrder::MsgKey>& keys)
{
    sortMessagesByKey(list, KikOrder::msgAsc, &keys);
}

void sortKikMessagesDesc(QList<_KikMessage*>& list) { sortMessagesByKey(list, KikOrder::msgDesc); }

void sortKikMessages(QList<_KikMessage*>& list, bool ascending)
{
    if (ascending)
        sortKikMessagesAsc(list);
    else
        sortKikMessagesDesc(list);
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
