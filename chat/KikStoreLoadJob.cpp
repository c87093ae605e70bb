#include "chat/KikStoreLoadJob.h"

#include "chat/AbsKikDb.h"
#include "foundation/JobProgress.h"

KikStoreLoadJob::KikStoreLoadJob(std::unique_ptr<AbsKikDb> store, QString status, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_store(std::move(store))
    , m_status(std::move(status))
{
}

KikStoreLoadJob::~KikStoreLoadJob() = default;

KikData KikStoreLoadJob::readThrow(AbsKikDb& db, JobProgress& form, int from)
{
    // The bar rises only; the store tells its share of the read.
    int shown = from;
    db.loadProgress = [&form, &shown, from](int percent) {
        const int at = from + percent * (100 - from) / 100;
        if (at > shown) {
            form.invokeUpdateProgress(QString(), at, QString());
            shown = at;
        }
        return !form.cancelled;
    };
    KikData fresh;
    try {
        db.loadDataThrow(fresh);
    } catch (...) {
        db.loadProgress = nullptr;
        throw;
    }
    db.loadProgress = nullptr;
    if (form.cancelled)
        throw JobCancelled {};
    return fresh;
}

void KikStoreLoadJob::beginThrow()
{
    jobProgress().invokeUpdateProgress(m_status, 0, QString());
    release.clear();
}

void KikStoreLoadJob::loadStoreThrow(int from)
{
    KikData fresh = readThrow(*m_store, jobProgress(), from);
    fresh.sortedMessages(sortAscending);
    throwIfCancelled();
    data = fresh;
}

void KikStoreLoadJob::work()
{
    beginThrow();
    loadStoreThrow(0);
    closeStore();
    jobProgress().invokeSucceed(QString());
}
