#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>

class BackupManifest;
class IOSDevice;
class ProgressForm;
class QThread;
class QWidget;
struct _KikChat;
struct _KikMessage;

// Steps that several main-window flows take alike.

// Removes a folder (a flow's cache) when it goes out of scope, however the
// flow ends. An empty path removes nothing.
class FolderRemover
{
public:
    explicit FolderRemover(QString path = QString());
    ~FolderRemover();
    void setPath(const QString& path) { m_path = path; }

private:
    QString m_path;
    FolderRemover(const FolderRemover&) = delete;
    FolderRemover& operator=(const FolderRemover&) = delete;
};

// Starts the job, runs its progress dialog and waits for its thread; true when
// the job succeeded (its results may be read then), false after its error or
// a confirmed cancel, also one confirmed only after the job had finished: the
// flow then starts no further job.
bool runFlowJob(QThread& job, ProgressForm& form);

// For the last job of a flow that did not succeed: when the user confirmed the
// cancel only after the job had done its work, says so in a box. True then.
bool tellDoneBeforeCancel(const ProgressForm& form);
// The box that says so.
void showDoneBeforeCancel();

// The backup chooser, then the password dialog when the chosen backup is
// encrypted, then the backup's file tree. Null when the user backed out of a
// dialog, or after the error box of a backup that could not be read.
QSharedPointer<BackupManifest> chooseOpenedBackup(QWidget* parent);

// Unlocks a device's encrypted backup: with the password the device already
// holds when it opens the backup, else through the password dialog, whose
// password the device then keeps. False when the user backed out. A plain
// backup needs nothing.
bool unlockDeviceBackup(BackupManifest& backup, IOSDevice& device, QWidget* parent);

// Writes the messages into the device's Kik mirror, then merges the changed
// files into the backup, each job behind its progress dialog. The number of
// messages written, or -1 after an error or a cancel (shown by the dialogs);
// mergedBeforeCancel, when given, tells a cancel confirmed only after the
// merge had finished. Each message goes into those of chats that list it
// (none given: its own).
int writeKikIntoBackup(const QSharedPointer<IOSDevice>& device, const QList<_KikMessage*>& messages,
    const QList<_KikChat*>& chats, BackupManifest& backup, QWidget* parent, bool* mergedBeforeCancel = nullptr);

// What the user must do on the phone before messages are restored onto it:
// the two notes (Find My iPhone off, passcode off) with the guide link and the
// picture, as rich text beginning "Notes:".
QString transferNotesText();
