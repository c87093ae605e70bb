#include "chat/KikLocalDbJob.h"

#include "chat/KikLocalDb.h"
#include "foundation/JobProgress.h"

#include <memory>

KikLocalDbJob::KikLocalDbJob(QDir folder, QString status, Change change, bool load, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_folder(std::move(folder))
    , m_status(std::move(status))
    , m_change(std::move(change))
    , m_load(load)
    , m_form(&form)
{
}

KikLocalDbJob::~KikLocalDbJob() = default;

void KikLocalDbJob::work()
{
    m_form->invokeUpdateProgress(m_status, 0, QString());
    release.clear();
    // Closing the connection rolls an unfinished transaction back.
    auto db = std::make_unique<KikLocalDb>(m_folder);
    try {
        if (m_change) {
            db->openCheckThrow();
            db->beginTran();
            m_change(*db);
            throwIfCancelled();
            db->commitTran();
            committed = true;
        }
        if (m_load) {
            int shown = 0;
            db->loadProgress = [this, &shown](int percent) {
                if (percent != shown) {
                    m_form->invokeUpdateProgress(QString(), percent, QString());
                    shown = percent;
                }
                return !m_form->cancelled;
            };
            KikData fresh;
            db->loadDataThrow(fresh);
            db->loadProgress = nullptr;
            throwIfCancelled();
            fresh.sortedMessages(sortAscending);
            throwIfCancelled();
            data = fresh;
        }
        db.reset();
        m_form->invokeSucceed(QString());
    } catch (...) {
        // A cancel or a failure: the change is rolled back before it is reported.
        db.reset();
        throw;
    }
}
