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
    result = backup.setPasscodeNoUIThrow(password);
    jobProgress().invokeSucceed(QString());
}
