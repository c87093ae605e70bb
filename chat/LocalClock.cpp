#include "chat/LocalClock.h"

#include <limits>

namespace {

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if (a % b < 0)
        --q;
    return q;
}

} // namespace

LocalClock::LocalClock(bool zoneShown)
    : m_exact(zoneShown)
{
}

int LocalClock::offsetAtSpan(qint64 k)
{
    Entry& e = m_spans[size_t(k & qint64(m_spans.size() - 1))];
    if (e.filled && e.span == k)
        return e.offset;
    e.span = k;
    e.filled = true;
    e.offset = kUnknown;
    // The offset as Qt's own conversion gives it: the local wall time read
    // back as if it were UTC, less the instant.
    const qint64 ms = k * kSpanMs;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    if (local.isValid()) {
        const qint64 wall = QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
        const qint64 diff = wall - ms;
        if (diff % 1000 == 0 && diff > -86400000 && diff < 86400000)
            e.offset = int(diff / 1000);
    }
    return e.offset;
}

QDateTime LocalClock::shown(const QDateTime& t)
{
    if (!t.isValid())
        return QDateTime();
    if (m_exact)
        return t.toLocalTime();
    const qint64 ms = t.toMSecsSinceEpoch();
    // Far from any time a message holds: no span arithmetic near the limits.
    constexpr qint64 kFar = std::numeric_limits<qint64>::max() / 4;
    if (ms < -kFar || ms > kFar)
        return t.toLocalTime();
    const qint64 k = floorDiv(ms, kSpanMs);
    // The span's end is the next span's start: a change of offset anywhere
    // in the span, even at its last millisecond, makes the two differ.
    const int offset = offsetAtSpan(k);
    if (offset == kUnknown || offsetAtSpan(k + 1) != offset)
        return t.toLocalTime();
    return QDateTime::fromMSecsSinceEpoch(ms + qint64(offset) * 1000, Qt::UTC);
}
