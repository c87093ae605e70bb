/*
 * Reads and sorts into a local data set and copies it to the data member only after the last
 * cancel check, so a cancelled or failed run leaves data as constructed.
 */
#include "kikapp/KikStoreLoadJob.h"

#include "chat/KikLocalDb.h"
#include "foundation/JobProgress.h"
#include "kikapp/IOSKikDb.h"

KikStoreLoadJob::KikStoreLoadJob(QDir folder, Store store, QString status, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_folder(std::move(folder))
    , m_store(store)
    , m_status(std::move(status))
    , m_form(&form)
{
}

KikStoreLoadJob::~KikStoreLoadJob() = default;

void KikStoreLoadJob::work()
{
    // A mirror is read without step reports here, so its bar waits at 99.
    m_form->invokeUpdateProgress(m_status, m_store == Store::Local ? 0 : 99, QString());
    KikData fresh;
    if (m_store == Store::Local) {
        KikLocalDb db(m_folder);
        int shown = 0;
        // Repeated percentages are dropped; the result turns false once the form is cancelled.
        db.loadProgress = [this, &shown](int percent) {
            if (percent != shown) {
                m_form->invokeUpdateProgress(QString(), percent, QString());
                shown = percent;
            }
            return !m_form->cancelled;
        };
        db.loadDataThrow(fresh);
    } else {
        IOSKikDb db(m_folder);
        db.loadDataThrow(fresh);
    }
    throwIfCancelled();
    fresh.sortedMessages(sortAscending);
    throwIfCancelled();
    data = fresh;
    m_form->invokeSucceed(QString());
}
