#pragma once

#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/JobThread.h"

#include <QDir>
#include <QList>

#include <functional>
#include <vector>

class JobProgress;
struct _KikMessage;

// The job that merges messages, with their chats, people, memberships, photos
// and attachment files, into one local chat database. All rows of a run are
// written in one transaction: a cancelled or failed run keeps none of them.
class BackupKikMessagesThread : public JobThread
{
public:
    BackupKikMessagesThread(const QList<_KikMessage*>& messages, QDir dbDir, JobProgress& form, QObject* parent);
    ~BackupKikMessagesThread() override;

    // Borrowed from the data set that owns them; sorted ascending when the
    // job runs.
    QList<_KikMessage*> messages;
    // The chats each message is written into; by default its own chat. Set
    // before the job starts; emptied when it ends.
    KikMessageChats chats;
    // Files the flow could not bring along before this job (named in the day
    // log); set before the start, counted in the closing box with the job's own.
    int failedBefore = 0;
    // Attachment and photo files of the last run that could not be copied
    // beside its rows (each named in the day log), failedBefore included.
    int failedCopies = 0;

    // The database is one the program lists: when it is gone, the run fails
    // and makes no new one (KikLocalDb::mustExist). Set before the start.
    bool mustExist = false;

    QDir dbDir;
    JobProgress* form;

protected:
    void work() override;

private:
    // The sort's key of each message, in the same order: the sent times are
    // not worked out again.
    std::vector<KikOrder::MsgKey> m_keys;

    Q_DISABLE_COPY_MOVE(BackupKikMessagesThread)
};
