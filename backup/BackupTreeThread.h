#pragma once

#include "foundation/JobThread.h"

class BackupManifest;
class JobProgress;

// Reads a backup's manifest into its file tree (BackupManifest::parseInfo) off
// the GUI thread: a manifest of a million records takes seconds, and the
// window behind the progress dialog keeps painting meanwhile. A cancel ends
// it within a few thousand records, the tree left unbuilt.
class BackupTreeThread : public JobThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackupTreeThread)

public:
    BackupTreeThread(BackupManifest& backup, JobProgress& form, QObject* parent = nullptr);

protected:
    void work() override;

private:
    BackupManifest& backup;
};
