#pragma once

#include "device/IOSDevice.h"
#include "foundation/JobThread.h"

#include <QDir>
#include <QList>
#include <QSharedPointer>
#include <QString>

class FakeBackup2ToolHook;
class JobProgress;
class backup2tool;

// The folder that holds the temporary device backups for a sub-folder name ("kik" everywhere): always in the
// default base folder, never in a data folder the link file names. An empty name gives the root itself.
QDir iosbackup_temp_dir(const QString& sub);
// Deletes that folder with everything in it, and the data folder's "__vellomarine_iosbk_temp.path".
void iosbackup_clear_temp(const QString& sub);
// A device's temporary backup, root/UDID, made by the joining helper; null when the UDID is no plain name.
QString iosbackup_folder(const QDir& root, const QString& udid);
// A device's complete temporary backup (root/UDID) set aside beside it before a run or a flow changes it, at next
// to no cost (hard links; the files at its top, which change in place, copied); false when it could not be.
// give_back puts it back in place of what the run left (false when none was kept), drop_kept removes it. None of
// them deletes a folder that does not lie strictly inside the temporary backups' folder.
bool iosbackup_keep(const QString& folder);
// Whether a device's temporary backup is complete, of the iOS version given: the next run goes on from it.
bool iosbackup_usable(const QString& folder, const QString& productVersion);
bool iosbackup_give_back(const QString& folder);
void iosbackup_drop_kept(const QString& folder);
// A copy of the kept backup of folder at to (whatever was there removed first), at the same low cost; false when
// none was kept or it could not be copied. Both lie strictly inside the temporary backups' folder.
bool iosbackup_copy_kept(const QString& folder, const QString& to);
// Whether the backup folder other holds the same data files (those below its top) by name and bytes as the kept
// backup of folder. A file the phone did not send again is still the kept one's hard link and is not read.
bool iosbackup_same_as_kept(const QString& folder, const QString& other);
// Puts the backup with in place of folder; false when it could not (folder then may be gone).
bool iosbackup_replace(const QString& folder, const QString& with);

// Makes a partial backup of an attached iPhone into root/UDID: the backup service engine with the selective
// store, which keeps the backup's own files and the containers of bundleIds. A complete earlier backup of the same
// iOS version is kept (the phone's run is incremental onto it); anything else in the way is deleted first. A run
// that does not get to its end (a failure, a cancel, an unplug) gives that earlier backup back as it was; without
// one, a failed run deletes the folder.
class IOSMobileBackupThread : public JobThread
{
    Q_OBJECT

public:
    IOSMobileBackupThread(bool tutorialNote, QSharedPointer<IOSDevice> device, bool keepNonAppFiles, QString subFolder,
        JobProgress& form, QObject* parent);
    ~IOSMobileBackupThread() override;

    const QDir& root() const { return m_root; }
    // Once the job has ended: root/UDID holds a complete backup, this run's or the earlier one given back.
    bool holdsCompleteBackup() const { return m_completeBackup; }

    QList<QString> bundleIds;

protected:
    void work() override;
    QString errorText(const std::exception& e) const override;

protected slots:
    void backupUpdate(double pg, QString status1, QString status2);

private:
    bool m_tutorialNote;
    QSharedPointer<IOSDevice> m_device;
    QDir m_root;
    backup2tool* m_engine;
    QSharedPointer<FakeBackup2ToolHook> m_store;
    bool m_completeBackup = false;

    Q_DISABLE_COPY_MOVE(IOSMobileBackupThread)
};
