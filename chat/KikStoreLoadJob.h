#pragma once

#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QList>
#include <QString>

#include <memory>

class AbsKikDb;
class JobProgress;
class KikDataReleaser;

// Reads a whole store into a fresh data set off the window's thread, behind
// its progress dialog, and sorts its messages in the order the window lists
// them: reading and sorting a large history takes seconds. The store is any
// reader of one (the program's own or a mirror of Kik's containers); its
// progress and the stop at a cancel come through AbsKikDb.
class KikStoreLoadJob : public JobThread
{
public:
    KikStoreLoadJob(std::unique_ptr<AbsKikDb> store, QString status, JobProgress& form, QObject* parent);
    ~KikStoreLoadJob() override;

    // Reads db whole into a fresh data set on the calling job's thread,
    // moving the bar of form from `from` to 100 as the store tells its
    // progress. A cancel confirmed meanwhile stops the read and throws
    // JobCancelled. The part read of a read that does not end with its set
    // (a cancel, a failure) goes to releaser when one is given: dropping a
    // large part takes a while, which the dialog, waiting for this thread,
    // is spared. Without one it goes with the stack.
    static KikData readThrow(AbsKikDb& db, JobProgress& form, int from, KikDataReleaser* releaser = nullptr);

    // Data sets the job drops on its own thread before it reads: releasing
    // a large history takes a while, which the window is spared.
    QList<KikData> release;
    bool sortAscending = true; // set before the start
    // Set before the start: where a set read in part, or read and then not
    // taken (a cancel, a failure), is dropped, rather than on this thread or
    // the window's. None: dropped where the last handle goes.
    KikDataReleaser* releaser = nullptr;
    // Read only after the job has ended: the store as read, when it succeeded.
    KikData data { nullptr };

protected:
    void work() override;

    // The status shown, then the sets to release dropped.
    void beginThrow();
    // Reads the store into data, the bar rising from `from`, and sorts it.
    void loadStoreThrow(int from);
    AbsKikDb* store() const { return m_store.get(); }
    // Closes the store: a change not committed is rolled back.
    void closeStore() { m_store.reset(); }

private:
    std::unique_ptr<AbsKikDb> m_store;
    QString m_status;

    Q_DISABLE_COPY_MOVE(KikStoreLoadJob)
};
