// File keys for files written into an encrypted backup.
#include "backup/BackupManifest.h"

#include "backup/QOpenSSLEVPAES.h"
#include "foundation/UserError.h"

#include <openssl/rand.h>

#include <QCoreApplication>
#include <QtEndian>

// Makes a random 32-byte key for one file, wraps it with its class key from the unlocked keybag,
// and returns both forms, the bare key and the wrapped one in the manifest's layout.
MBDBParser::ProtectionClsKeyInfo BackupManifest::newFileKeyThrow(int protectionClass) const
{
    const auto fail = [protectionClass](const char* why) {
        vm::fail(QCoreApplication::translate("BackupManifest", why).arg(protectionClass));
    };
    // value() gives an empty default for a missing entry, so an unknown class and one without a
    // "KEY" both end in the error below.
    const QByteArray classKey = keybag.classKeys.value(protectionClass).value(QStringLiteral("KEY"));
    if (classKey.isEmpty())
        fail("The backup's keybag has no unlocked key of protection class %1, so no file of that class can be "
             "written into it.");

    QByteArray key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1)
        fail("No random file key could be made for a file of protection class %1.");
    const QByteArray wrapped = QOpenSSLEVPAES::aeswrap(classKey, key, true);
    // AES key wrap adds 8 bytes: a 32-byte key gives 40, so another size means the wrap failed.
    if (wrapped.size() != 40)
        fail("A new file key could not be wrapped with the key of protection class %1.");

    // As the format stores it: the class in four little-endian bytes, then the wrapped key.
    QByteArray stored(4, '\0');
    qToLittleEndian<quint32>(quint32(protectionClass), stored.data());
    // 4 + 40 = 44 bytes; unwrapFileKey skips the first four when the file is copied out.
    stored += wrapped;

    MBDBParser::ProtectionClsKeyInfo info;
    info.protectionClass = protectionClass;
    info.wrappedKey.setVal(stored);
    info.key = key;
    return info;
}
