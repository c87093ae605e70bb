// Reusable file keys of an encrypted backup (BackupManifest::firstEncryptedItem).
#include "backup/BackupManifest.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"

#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

using namespace BackupFixture;

class tst_BackupManifestKeys : public QObject
{
    Q_OBJECT

private slots:
    void keysOfBothClasses_data();
    void keysOfBothClasses();
};

void tst_BackupManifestKeys::keysOfBothClasses_data()
{
    QTest::addColumn<QList<int>>("classes"); // of the file entries, in order
    QTest::addColumn<bool>("found3");
    QTest::addColumn<bool>("found4");
    QTest::newRow("both classes, among others") << QList<int> { 2, 4, 1, 3 } << true << true;
    QTest::newRow("only class 3: throws, class 3 filled") << QList<int> { 3, 3 } << true << false;
    QTest::newRow("only class 4") << QList<int> { 4 } << false << true;
    // A stored key that no class key unwraps does not count.
    QTest::newRow("class 4 key damaged") << QList<int> { 3, -4 } << true << false;
}

void tst_BackupManifestKeys::keysOfBothClasses()
{
    QFETCH(QList<int>, classes);
    QFETCH(bool, found3);
    QFETCH(bool, found4);

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    // Folders (of class 3 here) are passed over.
    b.add(Entry::folder(QStringLiteral("HomeDomain"), QStringLiteral("Library")));
    for (int i = 0; i < classes.size(); ++i) {
        Entry e = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/f%1").arg(i), "data");
        e.protectionClass = qint8(qAbs(classes.at(i)));
        if (classes.at(i) < 0)
            e.encryptionKey = QByteArray(4, '\4') + QByteArray(40, 'x');
        b.add(e);
    }
    const BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    b.encryptWith(bag);
    b.writeThrow();

    BackupManifest m(tmp.path());
    m.readManifestInfo();
    QVERIFY(m.setPasscodeNoUIThrow(QString::fromUtf8(bag.password)));

    MBDBParser::ProtectionClsKeyInfo k3;
    MBDBParser::ProtectionClsKeyInfo k4;
    QString error;
    try {
        m.firstEncryptedItem(k3, k4);
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error, found3 && found4 ? QString() : QStringLiteral("BackupManifest::firstEncryptedItem, no valid keys"));

    for (const auto& [info, cls, found] : { std::tuple { &k3, 3, found3 }, std::tuple { &k4, 4, found4 } }) {
        QCOMPARE(info->key.isEmpty(), !found);
        if (!found)
            continue;
        QCOMPARE(info->protectionClass, cls);
        // The key is the one the fixture wrapped into the record it came from.
        bool matched = false;
        for (int i = 0; i < b.entries.size(); ++i) {
            const Entry& e = b.entries.at(i);
            if (e.kind == Entry::File && e.protectionClass == cls && e.encryptionKey == info->wrappedKey.data) {
                QCOMPARE(
                    info->key, BackupFixtureCrypto::aesUnwrap(bag.classKey(cls)->key, info->wrappedKey.data.mid(4)));
                QCOMPARE(info->key.size(), 32);
                matched = true;
            }
        }
        QVERIFY(matched);
    }
}

QTEST_GUILESS_MAIN(tst_BackupManifestKeys)
#include "tst_BackupManifestKeys.moc"
