#pragma once

#include <QDateTime>

#include <array>

// Data sets hold their times in UTC: a local-time QDateTime costs a
// localtime_r and a mktime to make, and a mktime each time it is read back as
// Unix time. Whatever shows a time shows it in local time.

// The local wall-clock time of many UTC instants, for the exports and pages
// that show one per message, with the text toLocalTime() gives, changes of
// the zone's offset included. The offset is looked up once per 15-minute
// span whose two ends have the same one, when a second time falls in it (a
// span met once costs one exact conversion, as toLocalTime() would); a time
// in a span with a change in it is converted exactly. One instance per thread.
class LocalClock
{
public:
    // zoneShown: the text shows the zone (its name or offset), which only an
    // exact local time gives: every time is converted exactly then.
    explicit LocalClock(bool zoneShown = false);

    // A date-time whose date() and time() are the local time of t, and whose
    // text in a format without a zone is that of t.toLocalTime(); invalid
    // when t is.
    QDateTime shown(const QDateTime& t);

private:
    static constexpr qint64 kSpanMs = 15 * 60 * 1000;
    static constexpr int kUnknown = 0x7FFFFFFF; // no offset Qt can give here

    // The offset (seconds east of UTC) at the instant, kUnknown when Qt
    // gives no local time there.
    static int offsetAt(qint64 ms);

    enum class Span : quint8 { None, Seen, Uniform, Changing };
    struct Entry
    {
        qint64 span = 0;
        int offset = 0;
        Span state = Span::None;
    };
    std::array<Entry, 64> m_spans {};
    bool m_exact;
};
