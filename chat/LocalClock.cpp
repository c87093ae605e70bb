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

int LocalClock::offsetAt(qint64 ms)
{
    // As Qt's own conversion gives it: the local wall time read back as if
    // it were UTC, less the instant.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    if (!local.isValid())
        return kUnknown;
    const qint64 diff = QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch() - ms;
    if (diff % 1000 != 0 || diff <= -86400000 || diff >= 86400000)
        return kUnknown;
    return int(diff / 1000);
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
    Entry& e = m_spans[size_t(k & qint64(m_spans.size() - 1))];
    if (e.span != k || e.state == Span::None) {
        e.span = k;
        e.state = Span::Seen;
        return t.toLocalTime();
    }
    if (e.state == Span::Seen) {
        // The span's end is the next span's start: a change of offset
        // anywhere in the span, even at its last millisecond, makes the two
        // differ.
        e.offset = offsetAt(k * kSpanMs);
        const bool uniform = e.offset != kUnknown && offsetAt((k + 1) * kSpanMs) == e.offset;
        e.state = uniform ? Span::Uniform : Span::Changing;
    }
    if (e.state == Span::Changing)
        return t.toLocalTime();
    return QDateTime::fromMSecsSinceEpoch(ms + qint64(e.offset) * 1000, Qt::UTC);
}
