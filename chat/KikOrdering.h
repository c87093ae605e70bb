#pragma once

#include "chat/BoundedSort.h"

#include <QDateTime>
#include <QList>

#include <cstdint>
#include <functional>
#include <vector>

struct _KikChat;
struct _KikMessage;

// Seconds from 1970-01-01 00:00:00 UTC to 2001-01-01 00:00:00 UTC, the start
// of the messenger's own time scale.
constexpr qint64 kDt21EpochOffset = 978307200;

// A date-time as unsigned 32-bit Unix seconds, the way Qt 4's toTime_t gave
// them: whole seconds (rounded down), and 4294967295 for an invalid time or
// one outside 0 to 4294967294. Everything that relies on that rule uses this.
quint32 dtToTime_t(const QDateTime& dt);
// The same rule for Unix milliseconds.
quint32 msecsToTime_t(qint64 msecs);

// Two messages close in both internal_id (at most 10 apart) and sent time (at
// most 60 seconds apart) are ordered by internal_id, all others by sent time.
// Neither test is a strict weak order: sort only with the bounded sort.
bool compareKikMsgAsc(const _KikMessage* a, const _KikMessage* b);
bool compareKikMsgDesc(const _KikMessage* a, const _KikMessage* b);
// Newest last_ts first, in spite of the name.
bool compareKikChatAsc(const _KikChat* a, const _KikChat* b);

// The bounded sort with the comparators above. The message sorts read each
// message's keys once, then apply the same rule as compareKikMsgAsc/Desc, so
// they give exactly what boundedSort(list, compareKikMsgAsc/Desc) gives.
void sortKikMessagesAsc(QList<_KikMessage*>& list);
void sortKikMessagesDesc(QList<_KikMessage*>& list);
void sortKikMessages(QList<_KikMessage*>& list, bool ascending);
void sortKikChats(QList<_KikChat*>& list);
// The same sort, given up between its rounds once stop answers true (the
// user cancelled): false then, with the list as it was.
bool sortKikMessages(QList<_KikMessage*>& list, bool ascending, const std::function<bool()>& stop);

// boundedSort(list, compareKikMsgAsc) and boundedSort(list, compareKikMsgDesc)
// take the keyed path above; any other message comparator the generic one.
void boundedSort(QList<_KikMessage*>& list, bool (*less)(const _KikMessage*, const _KikMessage*));

// Kik seconds since 2001 (truncated to whole seconds, wrapped to unsigned
// 32-bit Unix time) as a UTC date-time, the form data sets hold (LocalClock.h).
QDateTime dtFromTimestamp(double t);
// Unix seconds to seconds since 2001 (32-bit difference).
double dt21FromUnixepochSecs(int s);
// Seconds since 2001 to Unix milliseconds, and back.
qint64 unixepochMsecFromDt21(double t);
double dt21FromUnixepochMsec(const qint64& ms);

namespace KikOrder {

// What the message ordering reads of a message.
struct MsgKey
{
    qint64 internal_id;
    qint64 msecs; // sent time, Unix milliseconds (0 when invalid)
    quint32 secs; // sent time as dtToTime_t gives it
    bool valid; // sent time is valid
};

MsgKey msgKey(const _KikMessage* m);

inline bool tsLess(const MsgKey& a, const MsgKey& b)
{
    // QDateTime's order: an invalid time before every valid one.
    if (!a.valid)
        return b.valid;
    if (!b.valid)
        return false;
    return a.msecs < b.msecs;
}

// True when both keys fall inside the two windows that order by internal_id.
inline bool inIdWindow(const MsgKey& a, const MsgKey& b)
{
    // |a - b| without signed overflow.
    const quint64 d = a.internal_id >= b.internal_id ? quint64(a.internal_id) - quint64(b.internal_id)
                                                     : quint64(b.internal_id) - quint64(a.internal_id);
    if (d > 10)
        return false;
    // Difference of the unsigned 32-bit seconds modulo 2^32, read as signed.
    const qint64 s = qint32(quint32(a.secs - b.secs));
    return s >= -60 && s <= 60;
}

inline bool msgAsc(const MsgKey& a, const MsgKey& b)
{
    return inIdWindow(a, b) ? a.internal_id < b.internal_id : tsLess(a, b);
}

inline bool msgDesc(const MsgKey& a, const MsgKey& b)
{
    return inIdWindow(a, b) ? !(a.internal_id < b.internal_id) : !tsLess(a, b);
}

} // namespace KikOrder

// sortKikMessagesAsc that also gives each message's key, in the sorted order
// (keys[i] belongs to list[i]), for callers that need the sent times again.
void sortKikMessagesAsc(QList<_KikMessage*>& list, std::vector<KikOrder::MsgKey>& keys);
// And given up as above: false, with the list as it was and keys empty.
bool sortKikMessagesAsc(
    QList<_KikMessage*>& list, std::vector<KikOrder::MsgKey>& keys, const std::function<bool()>& stop);
