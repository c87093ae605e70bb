/*
 * Parses the manifest as a job, passing the parser a callback that polls the job's cancel flag.
 */
#include "backup/BackupTreeThread.h"

#include "backup/BackupManifest.h"
#include "foundation/JobProgress.h"

BackupTreeThread::BackupTreeThread(BackupManifest& backup, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , backup(backup)
{
}

void BackupTreeThread::work()
{
    jobProgress().invokeUpdateProgress(tr("Reading the backup's list of files..."), 99, QString());
    backup.parseInfo([this] { return jobProgress().cancelled.load(); });
    // Reached whenever parseInfo returns normally; only an exception skips it.
    jobProgress().invokeSucceed(QString());
}
