#pragma once

#include "foundation/JobThread.h"

#include <QList>
#include <QString>

class BackupManifest;
class JobProgress;

// Puts staged files into an opened backup folder and names them in its
// manifest, behind a progress dialog. In an encrypted backup every file
// written gets a fresh file key of its own, wrapped with the key of the class
// of the record it replaces (a new record: 4 when the item asks for it, else
// the class most of its domain's files use, else 3).
//
// The backup folder changes all at once or not at all: every file is first
// written under a temporary name beside its place, the new manifest is written
// beside the old one, and only then are they renamed into place (an old data
// file is kept aside until the manifest is in place, so a failure can put it
// back). A failure, or a cancel confirmed before the files go into place,
// leaves the folder as it was.
// A data file in the way that is not a regular file (a folder) stops the
// merge, whether or not its item may overwrite it.
class IOSMergeWAFiles2iTunesBKThread : public JobThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IOSMergeWAFiles2iTunesBKThread)

public:
    // One staged file; for the removal list, a domain and a path prefix.
    struct _Item
    {
        _Item(QString domain, QString localFile, QString relativePath, bool overwrite, bool class4);

        QString domain;
        QString localFile;
        QString relativePath; // below the domain's root, no leading "/"
        bool overwrite = false; // replace the backup's file when it is already there
        bool class4 = false; // protection class 4 instead of 3
    };

    // Keeps the backup and the form by reference; both must outlive the job.
    IOSMergeWAFiles2iTunesBKThread(
        BackupManifest& backup, QList<_Item> const& items, JobProgress& form, QObject* parent = nullptr);

    // Records of these domains whose paths start with the item's relativePath
    // (both ignoring case; an empty path means the whole domain) are removed.
    void setRemoveItems(QList<_Item> const& items);

    // True once the files and the manifest are in the backup folder: from then
    // on a cancel comes too late. Read only after the job has ended.
    bool committed = false;

protected:
    void work() override;
    // Called on the worker thread before the cancel check of each item
    // (counted from 1). Does nothing; a test's way in between two items.
    virtual void beforeItem(int index);

private:
    void mergeThrow();

    BackupManifest& backup;
    QList<_Item> items;
    QList<_Item> removeItems;
    JobProgress* form;
};
