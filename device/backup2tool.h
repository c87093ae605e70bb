#pragma once

#include "foundation/PlistCFType.h"

#include <QDir>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>

class Backup2ToolHook;
struct mobilebackup2_client_private;

// 0 backup, 1 restore.
using backup2tool_op = qint32;

// The request of one run of the backup service.
struct _backup2tool_req
{
    explicit _backup2tool_req(backup2tool_op op);

    backup2tool_op op;
    bool minimalOptions = false; // send reboot, copy and removal options only where they differ from the defaults
    bool restoreSystemFiles = true;
    bool restoreShouldReboot = true;
    bool restoreDontCopyBackup = true;
    bool restorePreserveSettings = true;
    bool removeItemsNotRestored = false;
    QString password; // sent as "Password" when not empty
};

// The computer's side of the iPhone's backup service "com.apple.mobilebackup2" for one device (by UDID) and one
// backup root folder: runThrow connects, asks the device for a backup (the device pushes its files) or a restore
// (the device pulls a prepared backup folder's files), and answers the device's device-link messages until the
// device says the run is over. Everything done to the backup folder goes through the file store.
//
// runThrow runs on the calling (worker) thread; cancel() may come from any thread, also before the run, and holds
// for the engine's life.
class backup2tool : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(backup2tool)

public:
    // A null store is replaced by a plain-folder store of the engine's own. Creates nothing on disk.
    backup2tool(QString udid, QDir root, QSharedPointer<Backup2ToolHook> hook, QObject* parent = nullptr);
    ~backup2tool() override;

    // One run. Returns on success and after a cancel; throws std::runtime_error (UTF-8 text for the user).
    void runThrow(_backup2tool_req req);
    // The run itself: the result code (0 success), the device's or the store's text in errorText.
    int innerRunThrow(_backup2tool_req req, QString& errorText);

    void setCancel();
    bool isCancel();
    // The last run got to the device's end (its final report of success, or its disconnect), not to a cancel.
    bool runCompleted() const { return m_completed; }
    QString status1() const { return statusText1; }
    QString status2() const { return statusText2; }
    double progress() const { return lastProgress; }

    // When not empty: the file of the device's backup folder sent whenever the device asks for "Manifest.db".
    QString manifestDbName;

signals:
    void update(double pg, QString status1, QString status2);

public slots:
    void cancel();

private:
    struct Run;

    // The steps of a run: connect and start the service, send the request, answer the device's messages until it
    // ends the run (a message ends it when its handler answers false, with the run's result).
    void connectThrow(const _backup2tool_req& req, Run& run);
    void sendRequestThrow(const _backup2tool_req& req, Run& run);
    int messageLoopThrow(Run& run, QString& errorText);
    bool handleMessageThrow(Run& run, const QString& name, const PlistCFType& message, int& result, QString& errorText);
    void createDirectory(mobilebackup2_client_private* client, const PlistCFType& message);
    // The device's final report: its code, its text (or the file it asked for and did not get) in errorText.
    int finalReport(const PlistCFType& message, QString& errorText) const;

    // File streams.
    void sendFilesThrow(mobilebackup2_client_private* client, PlistCFType message);
    void sendFileThrow(mobilebackup2_client_private* client, QString path, PlistCFType& errors);
    void recvFilesThrow(mobilebackup2_client_private* client, PlistCFType message);
    QString recvFileNameThrow(mobilebackup2_client_private* client);
    int recvFileThrow(mobilebackup2_client_private* client, QString devicePath, QString backupPath, QString& errorText);
    // File operations.
    void sendDirContentsThrow(mobilebackup2_client_private* client, PlistCFType message);
    void moveFilesThrow(mobilebackup2_client_private* client, PlistCFType message);
    void removeFilesThrow(mobilebackup2_client_private* client, PlistCFType message);
    void copyItemThrow(mobilebackup2_client_private* client, PlistCFType message);
    // The absolute path of a path the device names (relative to root) when it lies inside the run's own backup
    // folder (root/udid, also the folder a restore reads); null otherwise: a phone never reaches the backups of
    // other phones that share the root.
    QString runPath(const QString& path) const;

    QMutex mutex;
    QString udid;
    QDir root;
    QString backupPath; // root/udid; null when the UDID cannot name a folder
    QDir backupDir;
    QSharedPointer<Backup2ToolHook> hook;
    QString statusText1;
    QString statusText2;
    double lastProgress = 0;
    bool cancelRequested = false;
    bool m_completed = false;
    QString lastFileError;
    // The current upload: the reply's status (not 0 when a file's path was refused), whether a cancel ended it
    // while it waited for a name, and the buffer its blocks are read through.
    int m_uploadStatus = 0;
    bool m_uploadCancelled = false;
    QByteArray m_buffer;
};
