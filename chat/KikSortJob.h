#pragma once

#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QList>
#include <QString>

class JobProgress;

// Sorts a long message list off the window's thread behind its progress
// dialog: a whole data set (its kept order, __KikData::sortedMessages) or a
// list of its messages (one chat's). The job holds a handle on the set, so
// the messages it reads stay alive until it has ended.
class KikSortJob : public JobThread
{
public:
    // The whole set.
    KikSortJob(KikData set, bool ascending, QString status, JobProgress& form, QObject* parent);
    // Messages of the set.
    KikSortJob(
        KikData set, QList<_KikMessage*> list, bool ascending, QString status, JobProgress& form, QObject* parent);

    // Read only after the job has ended successfully.
    QList<_KikMessage*> sorted;

protected:
    void work() override;

private:
    KikData m_set;
    bool m_whole;
    bool m_ascending;
    QString m_status;

    Q_DISABLE_COPY_MOVE(KikSortJob)
};
