#pragma once

#include "tests/support/BackupFixture.h"

#include <QString>

namespace KikFixture {
class MirrorBuilder;
}

// iPhone backup folders that hold Kik: a mirror written by
// KikFixture::MirrorBuilder, put into a BackupFixture folder as the phone's
// backup holds it.
//
//   KikFixture::MirrorBuilder mirror(tmp.filePath("mirror"));
//   ... rows ...; mirror.writeThrow();
//   BackupFixture::BackupFolderBuilder b(KikBackupFixture::defaultBackupRoot() + "/udid");
//   KikBackupFixture::addMirror(b, mirror.root());
//   KikBackupFixture::encrypt(b);                // optional
//   b.writeThrow();
namespace KikBackupFixture {

inline const char kAppDomain[] = "AppDomain-com.kik.chat";
inline const char kGroupDomain[] = "AppDomainGroup-group.com.kik.chat";

// The folder of the user's backups that the backup chooser scans
// (MobileSync/Backup in the data location); not created here.
QString defaultBackupRoot();

// Adds the domain's root folder, then every folder and file below the mirror
// root (sorted, folders before what they hold) at its relative path. Kik's
// store and group preferences belong to the group container, so that is the
// default domain. Without folderRecords only the files get records, as in
// backups that other tools rewrote.
void addMirror(BackupFixture::BackupFolderBuilder& builder, const QString& mirrorRoot,
    const QString& domain = QLatin1String(kGroupDomain), bool folderRecords = true);

// The chats the import tests read back: Ann's of two messages ("hi from Ann"
// and "hi Ann", 100 and 101, in chat 10) and Bob's of one ("hi from Bob",
// 102, in chat 11), users 1 and 2.
void addAnnAndBob(KikFixture::MirrorBuilder& mirror);

// Makes the folder encrypted with the standard fixture keybag, with
// Manifest.db encrypted whole when the layout has one, as iOS 10.2 and later
// write it. Call after the entries are added. Returns the password.
QString encrypt(BackupFixture::BackupFolderBuilder& builder);

} // namespace KikBackupFixture
