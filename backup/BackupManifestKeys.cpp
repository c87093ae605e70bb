// Reusable file keys of an encrypted backup.
#include "backup/BackupManifest.h"

#include <stdexcept>

void BackupManifest::firstEncryptedItem(
    MBDBParser::ProtectionClsKeyInfo& class3, MBDBParser::ProtectionClsKeyInfo& class4) const
{
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(*this);
    for (const MBDBParser::_MBDBItem& item : map.items) {
        if (item.isFolder())
            continue;
        const int cls = item.protectionClass;
        MBDBParser::ProtectionClsKeyInfo* slot = cls == 3 ? &class3 : cls == 4 ? &class4 : nullptr;
        if (!slot || !slot->key.isEmpty())
            continue;
        // The stored key: four bytes of class, then the wrapped key.
        const QByteArray key = unwrapKeyForClass(keybag, cls, item.encryptionKey.data.mid(4));
        if (key.isEmpty())
            continue;
        slot->protectionClass = cls;
        slot->wrappedKey = item.encryptionKey;
        slot->key = key;
        if (!class3.key.isEmpty() && !class4.key.isEmpty())
            return;
    }
    throw std::runtime_error("BackupManifest::firstEncryptedItem, no valid keys");
}
