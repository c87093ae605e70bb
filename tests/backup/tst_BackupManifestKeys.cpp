// Fresh file keys for files written into an encrypted backup
// (BackupManifest::newFileKeyThrow), judged by the fixture's own cryptography.
#include "backup/BackupManifest.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <stdexcept>

using namespace BackupFixture;

// Asks an unlocked encrypted backup for file keys and checks both forms of each one, the plain key
// and the wrapped bytes that a manifest record stores. Each data row builds its own backup in a
// temporary folder, reads its info, opens it with the fixture's password and then requests keys of
// one protection class. A class without an unlocked key has to be refused with an exact message.
class tst_BackupManifestKeys : public QObject
{
    Q_OBJECT

private slots:
    void freshKeys_data();
    void freshKeys();
};

void tst_BackupManifestKeys::freshKeys_data()
{
    QTest::addColumn<int>("protectionClass");
    QTest::addColumn<bool>("usable");
    QTest::newRow("class 3") << 3 << true;
    QTest::newRow("class 4") << 4 << true;
    QTest::newRow("class 1") << 1 << true;
    // Class 5 is wrapped with the device's key only (WRAP 1): never unlocked.
    QTest::newRow("class 5, not unlocked") << 5 << false;
    QTest::newRow("class 9, not in the keybag") << 9 << false;
}

void tst_BackupManifestKeys::freshKeys()
{
    QFETCH(int, protectionClass);
    QFETCH(bool, usable);

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(QStringLiteral("HomeDomain"), QStringLiteral("Library")));
    const BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    b.encryptWith(bag);
    b.writeThrow();

    BackupManifest m(tmp.path());
    m.readManifestInfo();
    QVERIFY(m.setPasscodeNoUIThrow(QString::fromUtf8(bag.password)));

    QSet<QByteArray> seen;
    // A refused class leaves the loop in its first round, after the message is compared. A usable
    // one goes round three times, to give the set below something to compare.
    for (int i = 0; i < 3; ++i) {
        QString error;
        MBDBParser::ProtectionClsKeyInfo info;
        try {
            info = m.newFileKeyThrow(protectionClass);
        } catch (const std::runtime_error& e) {
            error = QString::fromUtf8(e.what());
        }
        if (!usable) {
            QCOMPARE(error,
                QStringLiteral("The backup's keybag has no unlocked key of protection class %1, so no file of that "
                               "class can be written into it.")
                    .arg(protectionClass));
            return;
        }
        QCOMPARE(error, QString());
        QCOMPARE(info.protectionClass, protectionClass);
        QCOMPARE(info.key.size(), 32);
        // The stored form is the class number in 4 bytes, then the 32-byte key under AES key wrap,
        // which adds 8 bytes: 4 + 32 + 8 = 44.
        const QByteArray stored = info.wrappedKey.data;
        QCOMPARE(stored.size(), 44);
        QCOMPARE(info.wrappedKey.length, quint16(44));
        QCOMPARE(qFromLittleEndian<quint32>(stored.constData()), quint32(protectionClass));
        // Unwrapping with the fixture's class key must give back info.key, which proves that the
        // plain and the stored form are the same key.
        QCOMPARE(BackupFixtureCrypto::aesUnwrap(bag.classKey(protectionClass)->key, stored.mid(4)), info.key);
        seen.insert(info.key);
    }
    QCOMPARE(seen.size(), 3); // a new key every time
}

QTEST_GUILESS_MAIN(tst_BackupManifestKeys)
#include "tst_BackupManifestKeys.moc"
