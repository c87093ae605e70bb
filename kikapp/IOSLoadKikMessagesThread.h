#pragma once

#include <QSharedPointer>
#include <QThread>

class IOSDevice;
class ProgressForm;

// The first step of loading a connected iPhone. Kik's files are never read
// from the phone itself: this job shows that loading has begun and answers
// that a device backup is needed.
class IOSLoadKikMessagesThread : public QThread
{
public:
    IOSLoadKikMessagesThread(QSharedPointer<IOSDevice> device, ProgressForm& form, QObject* parent);
    ~IOSLoadKikMessagesThread() override;

    QSharedPointer<IOSDevice> device;
    ProgressForm* form;
    bool needBackup = false; // true once run() has ended

protected:
    void run() override;

private:
    Q_DISABLE_COPY_MOVE(IOSLoadKikMessagesThread)
};
