#pragma once

#include <QSharedPointer>

class BackupManifest;
class IOSDevice;
class PhoneWatch;
class QWidget;

// The backup chooser, then the password dialog when the chosen backup is
// encrypted, then the backup's file tree. Null when the user backed out of a
// dialog, or after the error box of a backup that could not be read.
QSharedPointer<BackupManifest> chooseOpenedBackup(QWidget* parent);

// Unlocks a device's encrypted backup: with the password the device already
// holds when it opens the backup, else through the password dialog, whose
// password the device then keeps. False when the user backed out, or when the
// watched phone went away while the dialog was open. A plain backup needs
// nothing. asked, when given, tells whether the dialog was shown.
bool unlockDeviceBackup(
    BackupManifest& backup, IOSDevice& device, QWidget* parent, PhoneWatch* watch = nullptr, bool* asked = nullptr);
