#include "backup/IOSiTunesBKSetPasswordThread.h"

#include "backup/BackupManifest.h"
#include "foundation/JobProgress.h"

#include <exception>

IOSiTunesBKSetPasswordThread::IOSiTunesBKSetPasswordThread(
    BackupManifest& backup, QString password, JobProgress& form, QObject* parent)
    : QThread(parent)
    , backup(backup)
    , password(std::move(password))
    , form(form)
{
}

void IOSiTunesBKSetPasswordThread::run()
{
    result = false;
    form.invokeUpdateProgress(tr("Verifying. Please wait..."), 99, QString());
    try {
        result = backup.setPasscodeNoUIThrow(password);
        form.invokeSucceed(QString());
    } catch (const std::exception& e) {
        result = false;
        form.invokeErrorOccurred(QString::fromUtf8(e.what()));
    }
}
