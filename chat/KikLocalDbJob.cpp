#include "chat/KikLocalDbJob.h"

#include "chat/KikLocalDb.h"
#include "foundation/JobProgress.h"

#include <memory>

KikLocalDbJob::KikLocalDbJob(QDir folder, QString status, Change change, Then then, JobProgress& form, QObject* parent)
    : KikStoreLoadJob(std::make_unique<KikLocalDb>(folder), std::move(status), form, parent)
    , m_change(std::move(change))
    , m_then(then)
{
    // The window reads and changes only databases it lists: one deleted
    // meanwhile is told, not made again empty.
    localDb().mustExist = true;
}

KikLocalDbJob::~KikLocalDbJob() = default;

KikLocalDb& KikLocalDbJob::localDb() const { return static_cast<KikLocalDb&>(*store()); }

void KikLocalDbJob::work()
{
    beginThrow();
    // Closing the connection rolls an unfinished transaction back.
    try {
        const bool load = m_then == Then::LoadStore;
        const int changeTo = load ? 50 : 100;
        if (m_change) {
            // The bar rises only; a change followed by a load has the first half of it.
            int shown = 0;
            auto show = [this, &shown](int percent) {
                if (percent > shown) {
                    jobProgress().invokeUpdateProgress(QString(), percent, QString());
                    shown = percent;
                }
            };
            KikLocalDb& db = localDb();
            db.openCheckThrow();
            db.beginTran();
            // A change of several deletes tells each one's share as it goes;
            // the bar keeps the highest.
            db.changeProgress = [&show, changeTo](int percent) { show(percent * (changeTo - 1) / 100); };
            m_change(db);
            db.changeProgress = nullptr;
            throwIfCancelled();
            db.commitTran();
            committed = true;
            show(changeTo);
        }
        if (load)
            loadStoreThrow(m_change ? changeTo : 0);
        closeStore();
        jobProgress().invokeSucceed(QString());
    } catch (...) {
        // A cancel or a failure: the change is rolled back before it is reported.
        closeStore();
        throw;
    }
}
