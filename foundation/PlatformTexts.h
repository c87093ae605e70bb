#pragma once

#include <QString>

// Texts that tell the user what to do name the platform the program runs on:
// a Mac user is sent to iTunes or the Finder, a Linux user to what works
// there (the usbmuxd service, a phone unlocked and trusting this computer, a
// backup folder made by idevicebackup2 or copied from a Mac or PC).
enum class Platform { Mac, Linux };

#if defined(Q_OS_MACOS)
constexpr Platform kPlatform = Platform::Mac;
#else
constexpr Platform kPlatform = Platform::Linux;
#endif

namespace PlatformTexts {

// The product title: window title, box titles, About.
QString productTitle(Platform p = kPlatform);
// The device service could not be started at all.
QString deviceServiceFailed(Platform p = kPlatform);
// A phone that could not be paired: how to make it visible again.
QString reconnectAdvice(Platform p = kPlatform);
// The steps of the tip shown when no phone came within seconds of start (rich text).
QString noPhoneSteps(Platform p = kPlatform);
// The data folder's base is not writable; `folder` is its path (rich text,
// with the help link where the platform has one, empty `helpUrl`: none).
QString storageNotWritable(const QString& folder, const QString& helpUrl, Platform p = kPlatform);
// No backup folder was found where backups are looked for (rich text).
QString noBackupsFound(const QString& helpUrl, Platform p = kPlatform);
// The hint added to "Cannot find .../Manifest.plist" (rich text, may be empty).
QString notABackupFolderHint(const QString& helpUrl, Platform p = kPlatform);
// The two ways to try again after a phone's backup failed to connect (rich
// text); `lockdownHowTo` is the "How to" of deleting the pairing records.
QString backupRetrySteps(const QString& lockdownHowTo, Platform p = kPlatform);
// The third note shown as a phone attaches (rich text); `howTo` is the "How
// to?" of encrypting backups, where the platform has one.
QString encryptBackupsNote(const QString& howTo, Platform p = kPlatform);

} // namespace PlatformTexts
