// Opening an encrypted backup with its password (BackupManifest::setPasscodeNoUIThrow):
// the password check, the manifest key, and where the decrypted Manifest.db goes.
#include "backup/BackupManifest.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/TestTools.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

using namespace BackupFixture;

namespace {

// Builds encrypted backups with known keys, opens them through setPasscodeNoUIThrow and compares
// the class keys, the manifest key and the decrypted copy with the fixture's own. Most tests fill
// the manifest's info straight from the builder with takeInfo(), so that they can alter single
// fields before the password is tried; wholeOpening() goes through readManifestInfo() instead. The
// decrypted copy belongs to the BackupManifest object, so tests that check its removal hold that
// object by pointer and destroy it early.
void takeInfo(BackupManifest& m, const BackupFolderBuilder& b)
{
    m.info.IsEncrypted = b.info.isEncrypted.value_or(false);
    m.info.BackupKeyBag = b.info.backupKeyBag.value_or(QByteArray());
    m.info.ManifestKey = b.info.manifestKey.value_or(QByteArray());
}

QStringList listing(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

// The bool result is dropped, so an empty string covers an accepted and a refused password alike.
// Use it only where an exception is expected.
QString errorOf(BackupManifest& m, const QString& password)
{
    try {
        m.setPasscodeNoUIThrow(password);
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Only describes the backup; the caller still has to call writeThrow(). twoStep sets the manifest
// format and the form of the keybag together: true gives an encrypted Manifest.db, false the older
// mbdb manifest with a keybag that lacks the second derivation step.
BackupFolderBuilder encryptedFolder(const QString& path, bool twoStep = true)
{
    BackupFolderBuilder b(path);
    b.manifest = twoStep ? Manifest::Db : Manifest::Mbdb;
    b.add(Entry::folder(QStringLiteral("AppDomain-com.kik.chat"), QString()));
    // 3000 is not a multiple of 16 (187 blocks and 8 bytes), so the file's ciphertext needs
    // padding, and decrypting has to strip it to get exactly 3000 bytes back.
    b.add(Entry::file(
        QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"), QByteArray(3000, 's')));
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    bag.twoStep = twoStep;
    b.encryptWith(bag);
    return b;
}

} // namespace

class tst_BackupManifestUnlock : public QObject
{
    Q_OBJECT

private slots:
    void rightPasswordOpens_data();
    void rightPasswordOpens();
    void wrongPasswordDoesNot();
    void keybagThatUnwrapsNothing_data();
    void keybagThatUnwrapsNothing();
    void damagedKeybagIsRefused();
    void manifestKeyThatDoesNotUnwrap();
    void secondOpeningKeepsTheSecondCopy();
    void decryptionFailureIsAnError();
    void wholeOpening();
    void unlockedKeysServeTheSameKeybag_data();
    void unlockedKeysServeTheSameKeybag();
};

void tst_BackupManifestUnlock::rightPasswordOpens_data()
{
    QTest::addColumn<bool>("twoStep");
    QTest::newRow("encrypted Manifest.db") << true;
    QTest::newRow("keybag without DPIC/DPSL") << false;
}

void tst_BackupManifestUnlock::rightPasswordOpens()
{
    QFETCH(bool, twoStep);
    QTemporaryDir tmp;
    BackupFolderBuilder b = encryptedFolder(tmp.path(), twoStep);
    b.writeThrow();
    const QStringList before = listing(tmp.path());

    auto m = std::make_unique<BackupManifest>(tmp.path());
    takeInfo(*m, b);
    QVERIFY(m->setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
    QCOMPARE(m->passcode, QString::fromUtf8(b.keybag->password));
    // These are the classes that the password opens in the standard keybag.
    for (int cls = 1; cls <= 4; ++cls)
        QCOMPARE(m->keybag.classKeys.value(cls).value(QStringLiteral("KEY")), b.keybag->classKey(cls)->key);

    // Nothing is written into the user's backup folder.
    QCOMPARE(listing(tmp.path()), before);

    // Without the second step there is no manifest key, so no decrypted copy may be made.
    if (!twoStep) {
        QVERIFY(m->manifestDbKey.isEmpty());
        QVERIFY(m->decryptedManifestPath.isEmpty());
        return;
    }
    QCOMPARE(m->manifestDbKey, b.manifestKey);
    const QString copy = m->decryptedManifestPath;
    const QFileInfo copyInfo(copy);
    QCOMPARE(copyInfo.fileName(), QStringLiteral("Manifest-decrypted.db"));
    QVERIFY(!copy.startsWith(tmp.path()));
    QVERIFY(copyInfo.isFile());
    // The private folder is for this user alone.
    QVERIFY(
        QFile::permissions(copyInfo.absolutePath()).testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Masks out the owner's bits, which were checked above; nothing may remain for group or
    // others.
    QCOMPARE(QFile::permissions(copyInfo.absolutePath())
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                | QFile::ExeOther),
        QFileDevice::Permissions());

    // openssl and the sqlite3 shell judge the decrypted copy.
    if (TestTools::haveProgram(QStringLiteral("openssl"))) {
        QFile enc(tmp.filePath(QStringLiteral("Manifest.db")));
        QVERIFY(enc.open(QIODevice::ReadOnly));
        const TestTools::ProcessResult r = TestTools::run(QStringLiteral("openssl"),
            { QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                QString::fromLatin1(b.manifestKey.toHex()), QStringLiteral("-iv"), QString(32, QLatin1Char('0')) },
            enc.readAll());
        QCOMPARE(r.exitCode, 0);
        QFile plain(copy);
        QVERIFY(plain.open(QIODevice::ReadOnly));
        // openssl strips the padding, so equality also means that the copy carries no padding
        // bytes at its end.
        QCOMPARE(plain.readAll(), r.out);
    }
    if (TestTools::haveProgram(QStringLiteral("sqlite3"))) {
        const TestTools::ProcessResult r
            = TestTools::run(QStringLiteral("sqlite3"), { copy, QStringLiteral("select count(*) from Files") });
        QCOMPARE(r.exitCode, 0);
        // The folder and the file that encryptedFolder() adds.
        QCOMPARE(r.out.trimmed(), QByteArray("2"));
    }

    // Gone with the backup object.
    m.reset();
    // The static exists() asks the file system afresh, whereas copyInfo may still hold what it
    // read while the file was there.
    QVERIFY(!QFileInfo::exists(copy));
    QVERIFY(!QFileInfo::exists(copyInfo.absolutePath()));
    QCOMPARE(listing(tmp.path()), before);
}

void tst_BackupManifestUnlock::wrongPasswordDoesNot()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b = encryptedFolder(tmp.path());
    b.writeThrow();
    BackupManifest m(tmp.path());
    takeInfo(m, b);
    // The last candidate is the right password with a space added, so the input must not be
    // trimmed before it is tried. One object serves all three, which shows that a refusal leaves
    // no state behind.
    for (const QString& wrong :
        { QStringLiteral("wrong"), QStringLiteral(""), QString::fromUtf8(b.keybag->password) + QLatin1Char(' ') }) {
        QVERIFY(!m.setPasscodeNoUIThrow(wrong));
        QVERIFY(m.passcode.isEmpty());
        QVERIFY(m.manifestDbKey.isEmpty());
        QVERIFY(m.decryptedManifestPath.isEmpty());
    }
    // The right one still works afterwards.
    QVERIFY(m.setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
}

void tst_BackupManifestUnlock::keybagThatUnwrapsNothing_data()
{
    QTest::addColumn<bool>("emptyKeybag");
    QTest::addColumn<bool>("isEncrypted");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("no password-wrapped class key, encrypted") << false << true << false;
    QTest::newRow("empty keybag, encrypted") << true << true << false;
    // When no class key can be unwrapped, nothing proves the password right or wrong. An encrypted
    // backup must then refuse it, while one that is not encrypted accepts whatever is given.
    QTest::newRow("no password-wrapped class key, not encrypted") << false << false << true;
}

void tst_BackupManifestUnlock::keybagThatUnwrapsNothing()
{
    QFETCH(bool, emptyKeybag);
    QFETCH(bool, isEncrypted);
    QFETCH(bool, accepted);
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    // With wrap 1 the class keys depend on the device's key, so even the keybag's true password
    // unwraps none of them.
    for (BackupFixtureCrypto::ClassKey& k : bag.classKeys)
        k.wrap = 1;
    QTemporaryDir tmp;
    BackupManifest m(tmp.path());
    m.info.IsEncrypted = isEncrypted;
    m.info.BackupKeyBag = emptyKeybag ? QByteArray() : bag.serialize();
    // Both passwords must fare alike, and the passcode is stored exactly when the answer is yes.
    for (const QString& pw : { QStringLiteral("anything"), QString::fromUtf8(bag.password) }) {
        QCOMPARE(m.setPasscodeNoUIThrow(pw), accepted);
        QCOMPARE(m.passcode.isEmpty(), !accepted);
    }
}

void tst_BackupManifestUnlock::damagedKeybagIsRefused()
{
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    bag.twoStep = false;
    // Gives the count a known value, so that its entry can be found by its bytes below.
    bag.iterations = 1;
    QTemporaryDir tmp;
    BackupManifest m(tmp.path());
    m.info.IsEncrypted = true;
    // The fixture cannot derive with 2^31 rounds: patch the count in after
    // serialising. It is refused before any class key is tried.
    QByteArray bytes = bag.serialize();
    // A keybag entry is a 4-byte tag, a 4-byte big-endian length and the value, here "ITER", 4 and
    // 1.
    const QByteArray iter = QByteArray("ITER") + QByteArray::fromHex("00000004") + QByteArray::fromHex("00000001");
    const qsizetype at = bytes.indexOf(iter);
    QVERIFY(at > 0);
    // Skips 8 bytes, the tag and the length, and overwrites only the value. 0x80000000 is
    // 2147483648, one more than a signed 32-bit int can hold.
    bytes.replace(at + 8, 4, QByteArray::fromHex("80000000"));
    m.info.BackupKeyBag = bytes;
    const QString text = errorOf(m, QString::fromUtf8(bag.password));
    QVERIFY2(text.contains(QStringLiteral("damaged")), qPrintable(text));
    QVERIFY(m.passcode.isEmpty());
}

void tst_BackupManifestUnlock::manifestKeyThatDoesNotUnwrap()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b = encryptedFolder(tmp.path());
    b.writeThrow();
    BackupManifest m(tmp.path());
    takeInfo(m, b);
    // AES key wrap output is always a multiple of 8 bytes, so 39 bytes can not be unwrapped, where
    // the full 40 could.
    m.info.ManifestKey = m.info.ManifestKey.left(43); // 39 bytes after the class
    // The password is judged by the class keys alone, so it still counts as right. Callers must
    // not take true as proof that a decrypted manifest exists.
    QVERIFY(m.setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
    QVERIFY(m.manifestDbKey.isEmpty());
    QVERIFY(!QFileInfo::exists(m.decryptedManifestPath));
}

void tst_BackupManifestUnlock::secondOpeningKeepsTheSecondCopy()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b = encryptedFolder(tmp.path());
    b.writeThrow();
    BackupManifest m(tmp.path());
    takeInfo(m, b);
    const QString pw = QString::fromUtf8(b.keybag->password);
    QVERIFY(m.setPasscodeNoUIThrow(pw));
    const QString copy = m.decryptedManifestPath;
    QFile first(copy);
    QVERIFY(first.open(QIODevice::ReadOnly));
    const QByteArray firstBytes = first.readAll();
    first.close();

    // A changed Manifest.db (one more row) is decrypted again over the old copy.
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/new"), "n"));
    // Rewrites only the database. m.info is not taken again, so the second opening works with the
    // keybag and manifest key read at the start.
    b.writeManifestDbThrow();
    QVERIFY(m.setPasscodeNoUIThrow(pw));
    QCOMPARE(m.decryptedManifestPath, copy);
    QFile second(copy);
    QVERIFY(second.open(QIODevice::ReadOnly));
    QVERIFY(second.readAll() != firstBytes);
    // Two entries from encryptedFolder() and the added one: the parser reads the new copy, not
    // something remembered from the first opening.
    QCOMPARE(MBDBParser::parse(m).items.size(), 3);
}

void tst_BackupManifestUnlock::decryptionFailureIsAnError()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b = encryptedFolder(tmp.path());
    b.writeThrow();
    QFile db(tmp.filePath(QStringLiteral("Manifest.db")));
    QVERIFY(db.open(QIODevice::ReadWrite));
    // The ciphertext was a multiple of 16 bytes; 5 fewer leaves 11 in the last block, which CBC
    // can not decrypt.
    QVERIFY(db.resize(db.size() - 5)); // no longer whole blocks
    db.close();

    BackupManifest m(tmp.path());
    takeInfo(m, b);
    const QString text = errorOf(m, QString::fromUtf8(b.keybag->password));
    QCOMPARE(text,
        QStringLiteral("can not decrypt %1. The data does not decrypt with its key: the key is wrong or the file is "
                       "damaged.")
            .arg(tmp.filePath(QStringLiteral("Manifest.db"))));
    // The password was right: it is kept, as is the key.
    QCOMPARE(m.passcode, QString::fromUtf8(b.keybag->password));
    QCOMPARE(m.manifestDbKey, b.manifestKey);

    // A missing Manifest.db cannot be opened.
    QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("Manifest.db"))));
    // The same object is used again after its failure. The password is accepted once more and the
    // error now comes from opening the file.
    const QString missing = errorOf(m, QString::fromUtf8(b.keybag->password));
    QVERIFY2(missing.startsWith(QStringLiteral("can not open ")), qPrintable(missing));
}

void tst_BackupManifestUnlock::wholeOpening()
{
    // As every flow opens a backup: info, password, tree; then a file's key.
    QTemporaryDir tmp;
    BackupFolderBuilder b = encryptedFolder(tmp.path());
    b.writeThrow();
    const QStringList before = listing(tmp.path());
    auto m = std::make_unique<BackupManifest>(tmp.path());
    m->readManifestInfo();
    QVERIFY(m->info.IsEncrypted);
    // A wrong attempt first, to show that it does not spoil the opening that follows on the same
    // object.
    QVERIFY(!m->setPasscodeNoUIThrow(QStringLiteral("wrong")));
    QVERIFY(m->setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
    m->parseInfo();
    // value(0) yields a null pointer when there are no children, so each step down the tree checks
    // the pointer before it reads the name.
    const BackupManifest::_FileNode* apps = m->root.children.value(0);
    QVERIFY(apps && apps->name == QStringLiteral("Applications"));
    const BackupManifest::_FileNode* kik = apps->children.value(0);
    QVERIFY(kik && kik->name == QStringLiteral("com.kik.chat"));
    // The fixture has no "Documents" folder record: the folder is made for it.
    const BackupManifest::_FileNode* folder = kik->children.value(0);
    QVERIFY(folder && folder->name == QStringLiteral("Documents") && folder->item.isFolder());
    const BackupManifest::_FileNode* docs = folder->children.value(0);
    QVERIFY(docs && docs->name == QStringLiteral("kik.sqlite"));
    QCOMPARE(docs->item.relativePath.toString(), QStringLiteral("Documents/kik.sqlite"));

    // The record's key data starts with 4 bytes for the class, skipped by mid(4); the rest is the
    // file's key, wrapped with the key of that class.
    const QByteArray key
        = unwrapKeyForClass(m->keybag, docs->item.protectionClass, docs->item.encryptionKey.data.mid(4));
    QCOMPARE(key, BackupFolderBuilder::fileKey(1));
    QTemporaryDir out;
    const QString plain = out.filePath(QStringLiteral("kik.sqlite"));
    m->decryptFileThrow(key, MBDBParser::getBKFilePath(m->dir, docs->item.backupFileName(), false), plain);
    QFile f(plain);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray(3000, 's'));
    // Decrypted bytes are their owner's alone, also over a file that was there.
    const auto mode = [](const QString& path) {
        struct stat st
        {
        };
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    QCOMPARE(mode(plain), 0600);
    f.close();
    // Widened on purpose: writing into an existing file normally keeps its mode, so the second
    // decryption has to narrow it again to reach 0600.
    QVERIFY(::chmod(QFile::encodeName(plain).constData(), 0644) == 0);
    m->decryptFileThrow(key, MBDBParser::getBKFilePath(m->dir, docs->item.backupFileName(), false), plain);
    QCOMPARE(mode(plain), 0600);

    // Remembered now, because the path can not be asked for once the object is destroyed.
    const QString privateFolder = QFileInfo(m->decryptedManifestPath).absolutePath();
    QVERIFY(QFileInfo::exists(privateFolder));
    m.reset();
    QVERIFY(!QFileInfo::exists(privateFolder));
    QCOMPARE(listing(tmp.path()), before);
}

void tst_BackupManifestUnlock::unlockedKeysServeTheSameKeybag_data()
{
    QTest::addColumn<QString>("later"); // the later backup's keybag against the unlocked one's
    QTest::addColumn<bool>("reused");
    QTest::newRow("the same bytes") << "same" << true;
    QTest::newRow("another salt") << "salt" << false;
    QTest::newRow("another password") << "password" << false;
    QTest::newRow("the first one not unlocked") << "locked" << false;
    QTest::newRow("a plain later backup") << "plain" << false;
}

void tst_BackupManifestUnlock::unlockedKeysServeTheSameKeybag()
{
    // A later backup of the same phone opens with the keys of one already
    // unlocked, without a key derivation, exactly while its keybag is byte
    // for byte the same; its own Manifest.db is decrypted.
    QFETCH(QString, later);
    QFETCH(bool, reused);
    QTemporaryDir firstDir;
    QTemporaryDir laterDir;
    QVERIFY(firstDir.isValid() && laterDir.isValid());
    BackupFolderBuilder first = encryptedFolder(firstDir.path());
    first.writeThrow();
    BackupManifest unlocked(firstDir.path());
    takeInfo(unlocked, first);
    // In the "locked" case this object never gets a password, so it has no keys to lend although
    // both keybags are equal.
    if (later != QLatin1String("locked"))
        QVERIFY(unlocked.setPasscodeNoUIThrow(QString::fromUtf8(first.keybag->password)));

    // Built here and not by encryptedFolder(), because the keybag has to vary and the backup needs
    // one more file than the first.
    BackupFolderBuilder b(laterDir.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(QStringLiteral("AppDomain-com.kik.chat"), QString()));
    b.add(Entry::file(
        QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"), QByteArray(3000, 's')));
    b.add(Entry::file(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/new"), "n"));
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    // With another salt the password still fits, but the keybag's bytes differ, so the keys must
    // not be reused. The caller then has to open the backup with the password in the usual way.
    if (later == QLatin1String("salt"))
        bag.salt = BackupFixtureCrypto::bytes(20, 7);
    else if (later == QLatin1String("password"))
        bag.password = "another password";
    if (later != QLatin1String("plain"))
        b.encryptWith(bag);
    b.writeThrow();
    BackupManifest m(laterDir.path());
    takeInfo(m, b);
    QCOMPARE(m.unlockLikeThrow(unlocked), reused);
    if (!reused) {
        // A refused reuse leaves the object as it was, with nothing half set.
        QVERIFY(m.passcode.isEmpty());
        QVERIFY(m.manifestDbKey.isEmpty());
        QVERIFY(m.decryptedManifestPath.isEmpty());
        return;
    }
    QCOMPARE(m.passcode, QString::fromUtf8(bag.password));
    for (int cls = 1; cls <= 4; ++cls)
        QCOMPARE(m.keybag.classKeys.value(cls).value(QStringLiteral("KEY")), bag.classKey(cls)->key);
    QCOMPARE(m.manifestDbKey, b.manifestKey);
    // Each object has a decrypted copy of its own, so destroying one does not take away the
    // other's.
    QVERIFY(m.decryptedManifestPath != unlocked.decryptedManifestPath);
    // The later backup has three entries and the first only two, so this count can only come from
    // the later backup's own manifest.
    QCOMPARE(MBDBParser::parse(m).items.size(), 3);
}

// Runs the tests with a QCoreApplication, without any GUI. The .moc file has to be included after
// it because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_BackupManifestUnlock)
#include "tst_BackupManifestUnlock.moc"
