#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <memory>

class BackupManifest;
class IOSDevice;
class MobiledeviceSubscribe;
class ProgressForm;
class QDialog;
class QMessageBox;
class QTemporaryDir;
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

class PhoneWatch;

// Starts the job, runs its progress dialog and waits for its thread; true when
// the job succeeded (its results may be read then), false after its error or
// a confirmed cancel, also one confirmed only after the job had finished (the
// flow then starts no further job). With a watch, the unplug of its phone ends the dialog
// at once and without a word (see PhoneWatch).
bool runFlowJob(QThread& job, ProgressForm& form, PhoneWatch* watch = nullptr);

// One phone through a flow that works with it. Its Detached event reaches the
// watch at once, even while the window holds device events for later. The
// flow asks left() after each box or dialog (which asks usbmuxd too, so that
// an unplug is seen however late its event comes); a job run with the watch
// ends at once when the phone goes, and so does one whose error comes while
// usbmuxd no longer lists the phone. Either way the flow ends with tell():
// one box. A prompt about the phone (trust, password, notes) run through the
// watch closes when the phone goes.
class PhoneWatch : public QObject
{
public:
    PhoneWatch(MobiledeviceSubscribe& events, const QString& udid, const QString& name);

    const QString& udid() const { return m_udid; }
    QString name; // named in the box; the UDID while it is empty
    bool left();
    // The box for the phone that went away.
    void tell() const;
    // tell() when the phone has left; true then, and the flow ends.
    bool tellIfLeft();

    // Run a prompt about the phone as g_execMessageBox and exec() do. The
    // phone's going away closes it with 0 (QDialog::Rejected), and a phone
    // already gone gets none; the flow then asks left().
    int execPrompt(const QSharedPointer<QMessageBox>& box);
    int execPrompt(QDialog& dialog);

private:
    friend bool runFlowJob(QThread&, ProgressForm&, PhoneWatch*);
    QString m_udid;
    bool m_left = false;
    bool m_jobEnded = false; // a job's dialog ended because the phone had gone
    QPointer<ProgressForm> m_form;
    QPointer<QDialog> m_prompt;
};

// What a write into a phone's mirror may change, kept so that a transfer
// whose phone goes away puts the mirror back as it was: Kik's store files
// (kik.sqlite and its side files) are copied, every other file is listed with
// its size (the write adds files and fills empty ones, and changes no other).
class MirrorSnapshot
{
public:
    MirrorSnapshot();
    ~MirrorSnapshot(); // removes the copies
    void takeThrow(const QString& root);
    // Removes what was added, empties what was empty, puts the stores back.
    void restore() const;

private:
    QString m_root;
    std::unique_ptr<QTemporaryDir> m_copies;
    QHash<QString, qint64> m_sizes; // relative path -> size
    QList<QString> m_stores;
};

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
// password the device then keeps. False when the user backed out, or when the
// watched phone went away while the dialog was open. A plain backup needs
// nothing.
bool unlockDeviceBackup(BackupManifest& backup, IOSDevice& device, QWidget* parent, PhoneWatch* watch = nullptr);

// The partial backup of the phone's Kik containers into its temporary backup
// that a load makes, incremental when a complete one is there. False after its
// error or a cancel (told by its dialog), or when the phone went away (told:
// one box).
bool runKikDeviceBackup(const QSharedPointer<IOSDevice>& device, PhoneWatch& watch, QWidget* parent);

// Mirrors Kik's containers out of the opened temporary backup into the
// device's mirror. False after the job's error or a cancel, or when no store
// arrived (told). With keepUntilDone the copy goes into a folder beside the
// mirror and takes its place once complete: a failure or a cancel leaves the
// mirror as it was.
bool mirrorKikFromBackup(BackupManifest& backup, const IOSDevice& device, QWidget* parent, bool keepUntilDone = false);

// Writes the messages into the device's Kik mirror, then merges the changed
// files into the backup, each job behind its progress dialog. The number of
// messages written, or -1 after an error or a cancel (shown by the dialogs);
// mergedBeforeCancel, when given, tells a cancel confirmed only after the
// merge had finished. Each message goes into those of chats that list it
// (none given: its own).
int writeKikIntoBackup(const QSharedPointer<IOSDevice>& device, const QList<_KikMessage*>& messages,
    const QList<_KikChat*>& chats, BackupManifest& backup, QWidget* parent, bool* mergedBeforeCancel = nullptr);

// The text of ours for a phone that was unplugged during a flow.
QString phoneGoneText(const QString& name);

// What the user must do on the phone before messages are restored onto it:
// the two notes (Find My iPhone off, passcode off) with the guide link and the
// picture, as rich text beginning "Notes:".
QString transferNotesText();
