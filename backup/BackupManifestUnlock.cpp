// Opening an encrypted backup with its password.
#include "backup/BackupManifest.h"

#include "foundation/PrivateTempDir.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

bool anyClassKeyUnwrapped(const _KeybagInfo& keybag)
{
    for (const _KeybagPros& classKey : keybag.classKeys)
        if (classKey.contains(QStringLiteral("KEY")))
            return true;
    return false;
}

} // namespace

QString BackupManifest::privateDirPathThrow()
{
    if (!privateDir) {
        // Inside this run's own private folder, which a later start removes
        // should this run be killed before this object goes.
        const QString runDir = g_privateTempDirThrow();
        auto made = std::make_unique<QTemporaryDir>(runDir + QStringLiteral("/backup-XXXXXX"));
        if (!made->isValid()) {
            vm::fail(QCoreApplication::translate("BackupManifest", "can not create %1. %2")
                         .arg(runDir, made->errorString()));
        }
        // QTemporaryDir already makes it 0700; say so rather than rely on it.
        QFile::setPermissions(made->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        privateDir = std::move(made);
    }
    return privateDir->path();
}

bool BackupManifest::setPasscodeNoUIThrow(const QString& password, const std::function<bool()>& stopped)
{
    keybag = parseKeybag(info.BackupKeyBag);
    if (!unlockWithPasscode(password.toUtf8(), keybag, stopped))
        return false;
    // A keybag that unwraps nothing would take any password: an encrypted
    // backup opens only when the password really unwrapped a class key.
    if (info.IsEncrypted && !anyClassKeyUnwrapped(keybag))
        return false;
    takeUnlockedThrow(password);
    return true;
}

bool BackupManifest::unlockLikeThrow(const BackupManifest& unlocked)
{
    if (info.BackupKeyBag.isEmpty() || unlocked.info.BackupKeyBag != info.BackupKeyBag
        || !anyClassKeyUnwrapped(unlocked.keybag))
        return false;
    keybag = unlocked.keybag;
    takeUnlockedThrow(unlocked.passcode);
    return true;
}

void BackupManifest::takeUnlockedThrow(const QString& password)
{
    passcode = password;
    if (!keybag.hasManifestKeyDerivation())
        return;

    // The decrypted copy goes to our private folder, never beside the user's
    // backup, and goes away with this object.
    decryptedManifestPath = QDir(privateDirPathThrow()).absoluteFilePath(QStringLiteral("Manifest-decrypted.db"));
    // The first four bytes of ManifestKey (the class) are not read: every
    // class key is tried in ascending order.
    const QByteArray wrapped = info.ManifestKey.mid(4);
    for (auto it = keybag.classKeys.cbegin(); it != keybag.classKeys.cend(); ++it) {
        const QByteArray key = unwrapKeyForClass(keybag, it.key(), wrapped);
        if (key.isEmpty())
            continue;
        manifestDbKey = key;
        decryptFileThrow(key, dir.absoluteFilePath(QStringLiteral("Manifest.db")), decryptedManifestPath);
        return;
    }
}
