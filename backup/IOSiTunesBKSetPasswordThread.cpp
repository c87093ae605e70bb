#include "backup/IOSiTunesBKSetPasswordThread.h"

#include "backup/BackupManifest.h"
#include "foundation/JobProgress.h"

IOSiTunesBKSetPasswordThread::IOSiTunesBKSetPasswordThread(
    BackupManifest& backup, QString password, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , backup(backup)
    , password(std::move(password))
{
}

void IOSiTunesBKSetPasswordThread::work()
{
    // A check that throws leaves it false.
    result = false;
    jobProgress().invokeUpdateProgress(tr("Verifying. Please wait..."), 99, QString());
    // A cancel does not wait for the key derivation, which cannot be stopped
    // half-way: it ends on its own thread and is dropped.
    result = backup.setPasscodeNoUIThrow(password, [this] { return jobProgress().cancelled.load(); });
    jobProgress().invokeSucceed(QString());
}
