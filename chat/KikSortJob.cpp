/*
 * Sorts messages on the job's thread in one of two ways, fixed by the constructor used: through
 * the set's own sortedMessages(), or in place on the list handed in.
 */
#include "chat/KikSortJob.h"

#include "chat/KikOrdering.h"
#include "foundation/JobProgress.h"

KikSortJob::KikSortJob(KikData set, bool ascending, QString status, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_set(std::move(set))
    , m_whole(true)
    , m_ascending(ascending)
    , m_status(std::move(status))
{
}

// The list is moved into sorted at once, so until work() has run that field holds the messages
// unsorted.
KikSortJob::KikSortJob(
    KikData set, QList<_KikMessage*> list, bool ascending, QString status, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , sorted(std::move(list))
    , m_set(std::move(set))
    , m_whole(false)
    , m_ascending(ascending)
    , m_status(std::move(status))
{
}

void KikSortJob::work()
{
    // One sort, with no step between to stop at: the dialog has no Cancel.
    jobProgress().invokeUpdateProgress(m_status, 0, QString());
    if (m_whole)
        sorted = m_set.sortedMessages(m_ascending);
    else
        sortKikMessages(sorted, m_ascending);
    jobProgress().invokeUpdateProgress(QString(), 100, QString());
    jobProgress().invokeSucceed(QString());
}
