/*
 * Looks through a message list for a keyword on the job's thread, in stretches of positions rather
 * than in one pass. The job keeps its own copy of the list and points the search at it, then walks
 * from the given position to the end of the wrapped order, stopping at the first match. Finding
 * nothing still ends as a success, with the result left at -1.
 */
#include "chat/KikSearchJob.h"

#include "foundation/JobProgress.h"
#include "foundation/TestSwitches.h"

#include <algorithm>

namespace {

// About a hundredth of a second of search per stretch.
constexpr qsizetype kStretch = 50000;

} // namespace

qsizetype KikMessageSearch::rowAt(qsizetype position) const
{
    // With start 7 of 10 rows, position 2 is row 9, and position 3 gives 10, which wraps to row 0.
    const qsizetype row = start + position;
    return row < count() ? row : row - count();
}

qsizetype KikMessageSearch::find(qsizetype from, qsizetype to) const
{
    const qsizetype n = count();
    to = std::min(to, n);
    for (qsizetype p = std::max<qsizetype>(from, 0); p < to; ++p) {
        const qsizetype row = rowAt(p);
        if (list->at(row)->summaryContains(keyword, Qt::CaseInsensitive))
            return row;
    }
    return -1;
}

KikSearchJob::KikSearchJob(KikData set, QList<_KikMessage*> list, qsizetype start, QString keyword, qsizetype from,
    QString status, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_set(std::move(set))
    , m_list(std::move(list))
    , m_from(from)
    , m_status(std::move(status))
{
    m_search.list = &m_list;
    // A start equal to the size is let through: rowAt() wraps position 0 to row 0.
    m_search.start = std::clamp<qsizetype>(start, 0, m_list.size());
    m_search.keyword = std::move(keyword);
}

void KikSearchJob::work()
{
    const qsizetype n = m_search.count();
    jobProgress().invokeUpdateProgress(m_status, n ? int(m_from * 100 / n) : 0, QString());
    for (qsizetype p = m_from; p < n; p += kStretch) {
        if (const auto& hook = TestSwitches::get().stretchObserver)
            hook(p);
        throwIfCancelled();
        found = m_search.find(p, p + kStretch);
        if (found >= 0)
            break;
        jobProgress().invokeUpdateProgress(QString(), int(std::min(n, p + kStretch) * 100 / n), QString());
    }
    jobProgress().invokeUpdateProgress(QString(), 100, QString());
    jobProgress().invokeSucceed(QString());
}
