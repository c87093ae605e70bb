#pragma once

#include "foundation/JobThread.h"

#include <QSharedPointer>
#include <QThread>

class IOSDevice;
class JobProgress;

// The first step of loading a connected iPhone. Kik's files are never read
// from the phone itself: this job shows that loading has begun and answers
// that a device backup is needed.
class IOSLoadKikMessagesThread : public JobThread
{
public:
    IOSLoadKikMessagesThread(QSharedPointer<IOSDevice> device, JobProgress& form, QObject* parent);
    ~IOSLoadKikMessagesThread() override;

    QSharedPointer<IOSDevice> device;
    JobProgress* form;
    bool needBackup = false; // true once the job has ended

protected:
    void work() override;

private:
    Q_DISABLE_COPY_MOVE(IOSLoadKikMessagesThread)
};
