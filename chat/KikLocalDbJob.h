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
// confirmed is rolled back whole.
class KikLocalDbJob : public KikStoreLoadJob
{
public:
    using Change = std::function<void(KikLocalDb&)>;

    // Either may be left out: an empty change, or load false.
    KikLocalDbJob(QDir folder, QString status, Change change, bool load, JobProgress& form, QObject* parent);
    ~KikLocalDbJob() override;

    // Read only after the job has ended: the change is in the store.
    bool committed = false;

protected:
    void work() override;

private:
    // The base's store, which is always this job's local store.
    KikLocalDb& localDb() const;

    Change m_change;
    bool m_load;

    Q_DISABLE_COPY_MOVE(KikLocalDbJob)
};
