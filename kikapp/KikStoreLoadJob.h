#pragma once

#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QDir>
#include <QString>

class JobProgress;

// Reads a whole store into a fresh data set off the window's thread, behind
// its progress dialog, and sorts its messages in the order the window lists
// them: reading and sorting a large history takes seconds. The folder holds
// either the program's own store or a mirror of Kik's containers.
class KikStoreLoadJob : public JobThread
{
public:
    enum class Store { Local, Mirror };

    KikStoreLoadJob(QDir folder, Store store, QString status, JobProgress& form, QObject* parent);
    ~KikStoreLoadJob() override;

    bool sortAscending = true; // set before the start
    // Read only after the job has ended: the store as read, when it succeeded.
    KikData data { nullptr };

protected:
    void work() override;

private:
    QDir m_folder;
    Store m_store;
    QString m_status;
    JobProgress* m_form;

    Q_DISABLE_COPY_MOVE(KikStoreLoadJob)
};
