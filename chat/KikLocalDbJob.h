#pragma once

#include "chat/KikStoreLoadJob.h"

#include <QDir>
#include <QString>

#include <functional>

class KikLocalDb;
class JobProgress;

// A step on one local chat database that runs off the window's thread behind
// its progress dialog: a change in one transaction of its own, or a read of
// the whole store into a fresh data set (or both, in that order, the read
// being the store load job's). A change that fails or whose cancel was
// confirmed is rolled back whole. The store must exist: one that is gone is
// refused (KikLocalDb::mustExist).
class KikLocalDbJob : public KikStoreLoadJob
{
public:
    using Change = std::function<void(KikLocalDb&)>;
    // What follows the change: nothing, or a read of the whole store.
    enum class Then { Done, LoadStore };

    // Either may be left out: an empty change, or Then::Done.
    KikLocalDbJob(QDir folder, QString status, Change change, Then then, JobProgress& form, QObject* parent);
    ~KikLocalDbJob() override;

    // Read only after the job has ended: the change is in the store.
    bool committed = false;

protected:
    void work() override;

private:
    // The base's store, which is always this job's local store.
    KikLocalDb& localDb() const;

    Change m_change;
    Then m_then;

    Q_DISABLE_COPY_MOVE(KikLocalDbJob)
};
