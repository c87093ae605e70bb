#pragma once

#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QDir>
#include <QString>

#include <functional>

class KikLocalDb;
class JobProgress;

// A step on one local chat database that runs off the window's thread behind
// its progress dialog: a change in one transaction of its own, or a read of
// the whole store into a fresh data set (or both, in that order). A change
// that fails or whose cancel was confirmed is rolled back whole.
class KikLocalDbJob : public JobThread
{
public:
    using Change = std::function<void(KikLocalDb&)>;

    // Either may be left out: an empty change, or load false.
    KikLocalDbJob(QDir folder, QString status, Change change, bool load, JobProgress& form, QObject* parent);
    ~KikLocalDbJob() override;

    // Data sets the job drops on its own thread before it starts: deleting
    // a large history takes a while, which the window is spared.
    QList<KikData> release;
    // The order the window lists the messages in: a load sorts the whole set
    // that way on the job's thread (__KikData::sortedMessages), so that the
    // window only shows it.
    bool sortAscending = true;
    // Read only after the job has ended.
    KikData data { nullptr }; // the store as read, when the job succeeded with a load
    bool committed = false; // the change is in the store

protected:
    void work() override;

private:
    QDir m_folder;
    QString m_status;
    Change m_change;
    bool m_load;
    JobProgress* m_form;

    Q_DISABLE_COPY_MOVE(KikLocalDbJob)
};
