// The encrypted variant of the backup-folder fixture: keys and ciphers from
// BackupFixtureCrypto (OpenSSL directly), none from the code under test.
#include "tests/support/BackupFixture.h"

#include <QFile>

#include <stdexcept>

namespace BackupFixture {

void BackupFolderBuilder::encryptWith(const BackupFixtureCrypto::Keybag& bag, bool descriptions)
{
    keybag = bag;
    encryptDescriptions = descriptions;
    info.isEncrypted = true;
    info.backupKeyBag = bag.serialize();
    if (bag.twoStep)
        info.manifestKey = bag.storedFileKey(manifestKeyClass, manifestKey);
    if (descriptions && !dbProperties.contains(QStringLiteral("salt")))
        dbProperties.insert(QStringLiteral("salt"), BackupFixtureCrypto::bytes(20, 31337));
    for (int i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.kind == Entry::File && !e.encryptionKey && bag.classKey(e.protectionClass))
            e.encryptionKey = bag.storedFileKey(e.protectionClass, fileKey(i));
    }
}

QByteArray BackupFolderBuilder::fileKey(int index) { return BackupFixtureCrypto::bytes(32, 5000 + quint32(index)); }

QByteArray BackupFolderBuilder::encryptedBytes(const Entry& entry) const
{
    // The file key as the manifest stores it; a key that does not unwrap (a
    // test's damaged one) leaves the data encrypted under a key nobody has.
    QByteArray key;
    const BackupFixtureCrypto::ClassKey* classKey = keybag->classKey(entry.protectionClass);
    if (classKey && entry.encryptionKey && entry.encryptionKey->size() > 4)
        key = BackupFixtureCrypto::aesUnwrap(classKey->key, entry.encryptionKey->mid(4));
    if (key.isEmpty())
        key = BackupFixtureCrypto::bytes(32, 666);
    return BackupFixtureCrypto::aesCbc(key, QByteArray(), entry.contents, true);
}

QByteArray BackupFolderBuilder::encryptedDescription(const QByteArray& archiveBytes) const
{
    const QByteArray key
        = BackupFixtureCrypto::fileDescKey(keybag->password, dbProperties.value(QStringLiteral("salt")));
    return BackupFixtureCrypto::encryptFileDesc(archiveBytes, key);
}

void BackupFolderBuilder::encryptManifestDbThrow(const QString& path) const
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("BackupFixture: cannot read the written Manifest.db");
    const QByteArray plain = f.readAll();
    f.close();
    const QByteArray cipher = BackupFixtureCrypto::aesCbc(manifestKey, QByteArray(), plain, true);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(cipher) != cipher.size() || !f.flush())
        throw std::runtime_error("BackupFixture: cannot write the encrypted Manifest.db");
}

} // namespace BackupFixture
