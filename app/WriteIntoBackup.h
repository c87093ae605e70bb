#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>

class BackupManifest;
class IOSDevice;
class QWidget;
struct _KikChat;
struct _KikMessage;

// Writes the messages into the device's Kik mirror, then merges the changed
// files into the backup, each job behind its progress dialog. The number of
// messages written, or -1 after an error or a cancel (shown by the dialogs);
// mergedBeforeCancel, when given, tells a cancel confirmed only once the
// merge had put its files into the backup. Each message goes into those of chats that list it
// (none given: its own).
int writeKikIntoBackup(const QSharedPointer<IOSDevice>& device, const QList<_KikMessage*>& messages,
    const QList<_KikChat*>& chats, BackupManifest& backup, QWidget* parent, bool* mergedBeforeCancel = nullptr);

// What the user must do on the phone before messages are restored onto it:
// the two notes (Find My iPhone off, passcode off) with the guide link and the
// picture, as rich text beginning "Notes:". offline: a third note asks to
// keep the phone offline until it has restarted (a transfer onto a phone).
QString transferNotesText(bool offline = false);
