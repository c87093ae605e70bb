#pragma once

#include "foundation/JobThread.h"

#include <QString>

class BackupManifest;
class JobProgress;

// Checks a backup password off the GUI thread (BackupManifest::setPasscode runs
// it behind a progress dialog). A wrong password still ends the dialog with
// success: the answer is `result`, read after the thread has ended. A cancel
// ends the job at once, even in the middle of the key derivation.
class IOSiTunesBKSetPasswordThread : public JobThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IOSiTunesBKSetPasswordThread)

public:
    IOSiTunesBKSetPasswordThread(
        BackupManifest& backup, QString password, JobProgress& form, QObject* parent = nullptr);

    bool result = false;

protected:
    void work() override;

private:
    BackupManifest& backup;
    QString password;
};
