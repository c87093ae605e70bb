#pragma once

#include "backup/IOSMergeWAFiles2iTunesBKThread.h"
#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class IOSDevice;
class JobProgress;
struct _KikMessage;

// Writes chosen messages into a target's mirror of Kik's containers (the
// folder IOSDevice::kikRootDir() names): the chat partners, chats and
// messages go into Kik's store in one transaction, each attachment gets the
// side files Kik keeps beside its store when they are missing, and the store
// is re-ordered and closed. Every file the transfer must carry is then listed
// in uploadItems, in staging order, for the merge job. Nothing is written on
// the phone here.
//
// The flow starts the job behind its progress dialog and reads
// restoredMsgCount and uploadItems only when the dialog ended with 1 and was
// not cancelled.
class IOSRestoreKikMsgThread : public JobThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IOSRestoreKikMsgThread)

public:
    // Keeps the device (shared), a copy of the list (the messages stay the
    // source's and are only read) and the form (borrowed). Touches no file.
    IOSRestoreKikMsgThread(
        QSharedPointer<IOSDevice> device, QList<_KikMessage*> const& messages, JobProgress& form, QObject* parent);
    ~IOSRestoreKikMsgThread() override;

    bool noUpload = false; // true: uploadFileThrow stages nothing
    int restoredMsgCount = 0; // messages with a chat and a user, counted by run()
    QList<IOSMergeWAFiles2iTunesBKThread::_Item> uploadItems;
    QSharedPointer<IOSDevice> device;
    QList<_KikMessage*> messages;
    // The chats each message is written into; by default its own chat. Set
    // before the job starts.
    KikMessageChats chats;
    JobProgress* form;
    int iosMajor = 0; // the target's first version number, 0 when it has none

    // Stages one file: a target before iOS 8 takes every file into
    // "AppDomain-com.kik.chat", and one leading "/" of relativePath is dropped.
    void uploadFileThrow(QString localFile, QString relativePath, bool overwrite, QString domain);

protected:
    void work() override;
    QString errorText(const std::exception& e) const override;
    // Called on the worker thread after the progress report of each message
    // (counted from 1), before the message's cancel check would come round
    // again. Does nothing; a test's way in between two messages.
    virtual void afterMessageProgress(int index);

private:
    void restoreThrow();
};
