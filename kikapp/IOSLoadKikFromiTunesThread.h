#pragma once

#include "backup/BackupManifest.h"
#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QDir>

#include <functional>

class JobProgress;
class KikDataReleaser;

// Mirrors Kik's app container and app-group container out of an opened
// backup folder (its file tree built, unlocked when encrypted), decrypted,
// into one mirror folder that IOSKikDb opens, and tells whether Kik's store
// arrived. A failure or a cancel removes the cache folder. The folders it
// makes are its user's alone (0700), and every decrypted file in them is
// 0600.
class IOSLoadKikFromiTunesThread : public JobThread
{
public:
    // An empty cacheDir: the backup's own folder under
    // "vellomarine-itunes_cache" in this user's private temporary folder.
    IOSLoadKikFromiTunesThread(BackupManifest* backup, JobProgress& form, QString cacheDir, QObject* parent);
    ~IOSLoadKikFromiTunesThread() override;

    // The folder of the import caches, "vellomarine-itunes_cache" in this
    // user's private temporary folder, and the default cache of one backup
    // in it. They hold chats decrypted: a flow removes its cache when it
    // ends, and Clear Cache files removes them all. Throw what
    // g_privateTempDirThrow throws.
    static QString importCachesDirThrow();
    static QString defaultCacheDirThrow(const BackupManifest& backup);

    BackupManifest* backup; // borrowed; it outlives the job
    JobProgress* form;
    QDir cacheDir; // set by run() when the constructor was given none
    bool found = false; // the mirrored store exists and is not empty
    // When the store was not found: a reason that the mirror shows (Kik's
    // preferences too large to be read), for the box that tells it; else empty.
    QString notFoundReason;
    // Files of the containers left out because their names are longer than
    // a file system holds (255 bytes), or because their data files are larger
    // than their records say; each is named in the day log.
    int skippedFiles = 0;
    QDir kikDir; // cacheDir/"com.kik.chat", the mirror root
    // Set before the start: the mirrored store is then read here too, off
    // the window's thread, into data.
    bool loadData = false;
    KikData data { nullptr };
    // Set before the start: where the part of a read that was cancelled or
    // failed is dropped (see KikStoreLoadJob::readThrow).
    KikDataReleaser* releaser = nullptr;

protected:
    void work() override;

private:
    Q_DISABLE_COPY_MOVE(IOSLoadKikFromiTunesThread)
    // Copies a node (a folder with everything below it) into target; throws
    // JobCancelled on cancel and passes the copy's std::runtime_error.
    void copyThrow(BackupManifest::_FileNode const* node, QDir target);

    bool m_defaultCache = false;
};
