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
        // The bar rises only; a change followed by a load has the first half of it.
        int shown = 0;
        auto show = [this, &shown](int percent) {
            if (percent > shown) {
                m_form->invokeUpdateProgress(QString(), percent, QString());
                shown = percent;
            }
        };
        const int changeTo = m_load ? 50 : 100;
        if (m_change) {
            db->openCheckThrow();
            db->beginTran();
            // A change of several deletes tells each one's share as it goes;
            // the bar keeps the highest.
            db->changeProgress = [&show, changeTo](int percent) { show(percent * (changeTo - 1) / 100); };
            m_change(*db);
            db->changeProgress = nullptr;
            throwIfCancelled();
            db->commitTran();
            committed = true;
            show(changeTo);
        }
        if (m_load) {
            const int loadFrom = m_change ? changeTo : 0;
            db->loadProgress = [this, &show, loadFrom](int percent) {
                show(loadFrom + percent * (100 - loadFrom) / 100);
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
