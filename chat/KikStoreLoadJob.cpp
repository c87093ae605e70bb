#include "chat/KikStoreLoadJob.h"

#include "chat/AbsKikDb.h"
#include "chat/KikDataReleaser.h"
#include "foundation/JobProgress.h"

KikStoreLoadJob::KikStoreLoadJob(std::unique_ptr<AbsKikDb> store, QString status, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_store(std::move(store))
    , m_status(std::move(status))
{
}

KikStoreLoadJob::~KikStoreLoadJob()
{
    // The flow has taken its handle when it wanted the set; one it did not
    // want (a cancel confirmed after the read) is not dropped on its thread.
    if (releaser)
        releaser->release(std::move(data));
}

KikData KikStoreLoadJob::readThrow(AbsKikDb& db, JobProgress& form, int from, KikDataReleaser* releaser)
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
        db.loadProgress = nullptr;
        if (form.cancelled)
            throw JobCancelled {};
    } catch (...) {
        db.loadProgress = nullptr;
        if (releaser)
            releaser->release(std::move(fresh));
        throw;
    }
    return fresh;
}

void KikStoreLoadJob::beginThrow()
{
    jobProgress().invokeUpdateProgress(m_status, 0, QString());
    release.clear();
}

void KikStoreLoadJob::loadStoreThrow(int from)
{
    // Kept by the job at once, so that a cancel during the sort hands it
    // over with the job.
    data = readThrow(*m_store, jobProgress(), from, releaser);
    // A large history takes a second or more to sort: a cancel stops it
    // between its rounds.
    data.p()->sortIn(sortAscending, [this] { return jobProgress().cancelled.load(); });
    throwIfCancelled();
}

void KikStoreLoadJob::work()
{
    beginThrow();
    loadStoreThrow(0);
    closeStore();
    jobProgress().invokeSucceed(QString());
}
