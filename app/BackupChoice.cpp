/*
 * Opens a backup for reading, either one the user picks or one that belongs to a device. Both ways
 * ask for a password only when the backup is encrypted, and a false or null result means that the
 * flow should stop. The first also loads the file tree, which must wait until the backup is
 * unlocked.
 */
#include "app/BackupChoice.h"

#include "app/PhoneWatch.h"
#include "backup/BackupManifest.h"
#include "backup/LoadItunesBackupDlg.h"
#include "backup/PasscodeDlg.h"
#include "device/IOSDevice.h"
#include "foundation/Tips.h"

#include <exception>

QSharedPointer<BackupManifest> chooseOpenedBackup(QWidget* parent)
{
    QSharedPointer<BackupManifest> backup;
    {
        // The inner scope destroys the chooser before the next dialog opens; the shared pointer
        // keeps the backup alive.
        LoadItunesBackupDlg chooser(parent);
        if (chooser.exec() != 1 || !chooser.selected)
            return {};
        backup = chooser.selected;
    }
    try {
        if (backup->info.IsEncrypted) {
            // The password stays with this manifest only, for this one flow.
            PasscodeDlg passcode(backup.data(), parent);
            if (passcode.exec() != 1)
                return {};
        }
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return {};
    }
    // The manifest may hold a million records: read behind a dialog that paints.
    if (!backup->parseInfoBehindDialog(parent))
        return {};
    return backup;
}

bool unlockDeviceBackup(BackupManifest& backup, IOSDevice& device, QWidget* parent, PhoneWatch* watch, bool* asked)
{
    if (asked)
        *asked = false;
    // The held password is tried only when there is one; if it does not fit, the dialog follows.
    if (!backup.info.IsEncrypted || (!device.passcode.isEmpty() && backup.setPasscode(device.passcode)))
        return true;
    if (asked)
        *asked = true;
    PasscodeDlg dlg(&backup, parent);
    if ((watch ? watch->execPrompt(dlg) : dlg.exec()) != 1)
        return false;
    device.passcode = dlg.passcode;
    return true;
}
