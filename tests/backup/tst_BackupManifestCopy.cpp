// Copying files out of plain and encrypted fixture backups
// (BackupManifest::copyItemThrow, copyFile): the copies must equal the files the
// fixture started from, carry the manifest's times, and never be ciphertext.
#include "backup/BackupManifest.h"

#include "foundation/FileUtils.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/TestTools.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace BackupFixture;

namespace {

// Every fixture entry lies in this one domain, so a node is found under kApp, a slash and its
// relative path, the same key collectFiles builds.
const QString kApp = QStringLiteral("AppDomain-com.kik.chat");

// One call of the progress callback, kept in the order received so that a test can check the whole
// sequence and not just the last value.
struct Progress
{
    qint64 total;
    qint64 done;
};

// The context must be a QList<Progress> pointer, as nothing checks the cast. Each call appends, so
// an empty list afterwards proves the callback never ran.
void recordProgress(qint64 total, qint64 done, void* context)
{
    static_cast<QList<Progress>*>(context)->append({ total, done });
}

// Walks the tree depth first and maps "domain/relativePath" to each file's node. Folders and nodes
// without a valid domain get no entry, but their children are still visited. The pointers lead
// into the manifest's own tree, so the manifest must outlive the map. If two files had the same
// key, the one visited later would replace the first.
void collectFiles(const BackupManifest::_FileNode* node, QMap<QString, const BackupManifest::_FileNode*>& out)
{
    for (const BackupManifest::_FileNode* child : node->children) {
        if (!child->item.isFolder() && child->item.domain.isValid())
            out.insert(child->item.domain.toString() + QLatin1Char('/') + child->item.relativePath.toString(), child);
        collectFiles(child, out);
    }
}

// Turns a thrown runtime_error into its text, so that success and failure can be compared in one
// line: a null string means that nothing was thrown. Exceptions of other types pass through and
// fail the test. The exception's class is lost here, so tests that care about it use a try block
// of their own.
QString errorOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// A backup with files of chosen sizes around the 8192-byte chunk of a copy
// with progress and the 64 KiB one of a copy without, each with a
// modification time of its own.
BackupFolderBuilder makeBackup(const QString& path, bool encrypted, bool twoLevel)
{
    BackupFolderBuilder b(path);
    // The flag picks the manifest format and with it the layout of the data files: Manifest.db
    // goes with two-character subfolders, Manifest.mbdb with all data files directly in the backup
    // folder.
    b.manifest = twoLevel ? Manifest::Db : Manifest::Mbdb;
    b.add(Entry::folder(kApp, QString()));
    b.add(Entry::folder(kApp, QStringLiteral("Documents")));
    // Sizes sit on and next to the boundaries where a copy can go wrong: nothing at all, the
    // 16-byte cipher block (15, 16), the 8192-byte chunk (8191 to 8193) and the 64 KiB chunk
    // (65536, 65537). The list has 11 entries, a number that tests below compare against, so a
    // change here must be made there too.
    const QList<int> sizes { 0, 1, 15, 16, 8191, 8192, 8193, 40000, 65536, 65537, 140000 };
    for (int i = 0; i < sizes.size(); ++i) {
        // The size is part of the name, which keeps names unique and lets a test ask for
        // "f8193.bin" directly. The contents are seeded with 77 plus the index, so f8193.bin, at
        // index 6, has seed 83. layoutReadAgainOnReopen rebuilds its expected bytes from that.
        Entry e = Entry::file(kApp, QStringLiteral("Documents/deep/f%1.bin").arg(sizes.at(i)),
            BackupFixtureCrypto::bytes(sizes.at(i), 77 + quint32(i)));
        // Times lie one day apart and well in the past, so a copy that kept the current time, or
        // took another record's, cannot match by chance.
        e.lastModified = 1500000000 + i * 86400;
        // Classes alternate, 3 for even indexes and 4 for odd, so one encrypted backup exercises
        // file keys wrapped under two different class keys.
        e.protectionClass = i % 2 ? 4 : 3;
        b.add(e);
    }
    // Encryption comes after the entries are in place. A test that adds an entry to an encrypted
    // builder later has to call encryptWith again, with the same keybag, before writing.
    if (encrypted) {
        BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
        bag.twoStep = twoLevel;
        b.encryptWith(bag);
    }
    return b;
}

// folder: the path to open it by, when not the builder's own.
std::unique_ptr<BackupManifest> open(const BackupFolderBuilder& b, const QString& folder = QString())
{
    // The order matters: readManifestInfo first, then the password where there is a keybag, and
    // parseInfo last, since an encrypted manifest can be read only once its keys are unlocked. The
    // tree under root is ready for collectFiles after that.
    auto m = std::make_unique<BackupManifest>(folder.isEmpty() ? b.folder() : folder);
    m->readManifestInfo();
    // QVERIFY cannot stand here because it expands to a return without a value. A refused password
    // therefore ends the whole run through qFatal, as no later result would mean anything.
    if (b.keybag && !m->setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)))
        qFatal("fixture password refused");
    m->parseInfo();
    return m;
}

} // namespace

// Qt Test runs the slots in the order declared, and calls each slot once per row of its _data
// partner where it has one. The class has no members: each test builds a backup and a target in
// temporary folders of its own, opens the backup, then often alters the data files on disk before
// copying. No test depends on another's result.
class tst_BackupManifestCopy : public QObject
{
    Q_OBJECT

private slots:
    void copiesWholeWithTimes_data();
    void copiesWholeWithTimes();
    void missingDataFile_data();
    void missingDataFile();
    void keyThatDoesNotUnwrapCopiesNothing_data();
    void keyThatDoesNotUnwrapCopiesNothing();
    void destinationThatCannotBeMade_data();
    void destinationThatCannotBeMade();
    void plantedLinksAreRefused_data();
    void plantedLinksAreRefused();
    void specialDataFilesAreRefused_data();
    void specialDataFilesAreRefused();
    void nullNodeDoesNothing();
    void largerThanItsRecord_data();
    void largerThanItsRecord();
    void sparseAsItsRecordSays_data();
    void sparseAsItsRecordSays();
    void failedDecryptionLeavesNothing_data();
    void failedDecryptionLeavesNothing();
    void layoutReadAgainOnReopen();
    void folderReachedThroughLink_data();
    void folderReachedThroughLink();
};

// The four rows cross encryption with manifest format, so both layouts are copied with and without
// decryption.
void tst_BackupManifestCopy::copiesWholeWithTimes_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("twoLevel");
    QTest::newRow("plain, Manifest.mbdb") << false << false;
    QTest::newRow("plain, Manifest.db") << false << true;
    QTest::newRow("encrypted, Manifest.mbdb") << true << false;
    QTest::newRow("encrypted, encrypted Manifest.db") << true << true;
}

// Copies each file twice, first by its node through copyFile with a progress callback and then by
// its item through copyItemThrow without one, and compares bytes and times with the builder's
// entries instead of with anything the manifest reports.
void tst_BackupManifestCopy::copiesWholeWithTimes()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, twoLevel);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), encrypted, twoLevel);
    b.writeThrow();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);

    int copied = 0;
    for (const Entry& e : std::as_const(b.entries)) {
        if (e.kind != Entry::File)
            continue;
        // A key that is not in the map yields a null pointer, so the check that follows catches a
        // record lost in parsing before it is dereferenced.
        const BackupManifest::_FileNode* node = nodes.value(e.domain + QLatin1Char('/') + e.relativePath);
        QVERIFY2(node, qPrintable(e.relativePath));
        const QString dst = g_joinPathInside(target.path(), e.domain + QLatin1Char('/') + e.relativePath);
        QVERIFY(!dst.isNull());
        // An older, longer file at the destination is replaced whole.
        if (copied == 2) {
            // This is the third file, of 15 bytes. If the copy wrote over the old 100000 bytes
            // without truncating, the leftover tail would show in the comparison of contents. The
            // old file's object closes at the end of this block, so its data is on disk before the
            // copy starts.
            QDir().mkpath(QFileInfo(dst).absolutePath());
            QFile old(dst);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(100000, 'x'));
        }
        QList<Progress> progress;
        m->copyFile(node, dst, &progress, recordProgress);
        ++copied;

        // Times first: reading the copy may move its access time.
        struct stat st
        {
        };
        // The stat result is taken once, right after the copy, and also serves the permission
        // check further down.
        QCOMPARE(::stat(QFile::encodeName(dst).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtime), qint64(e.lastModified));
        QCOMPARE(qint64(st.st_atime), qint64(e.lastModified));
        QCOMPARE(TestTools::readFile(dst), e.contents);
        // Decrypted bytes are their owner's alone, also over the file that was there.
        if (encrypted)
            QCOMPARE(int(st.st_mode & 07777), 0600);

        if (encrypted) {
            // A decrypting copy makes no progress reports even when given a callback, so the chunk
            // checks below apply to plain files only.
            QVERIFY(progress.isEmpty());
            continue;
        }
        // One report per 8192-byte chunk, done rising to the file's size.
        const qint64 size = e.contents.size();
        // This is a division rounded up: 0 bytes give no report, 8192 give one, 8193 give two, and
        // 140000 give (140000 + 8191) / 8192 = 18.
        QCOMPARE(progress.size(), int((size + 8191) / 8192));
        for (int i = 0; i < progress.size(); ++i) {
            QCOMPARE(progress.at(i).total, size);
            // Every report but the last stands at a full multiple of 8192, and the last is cut to
            // the size. For 8193 bytes the values are 8192 and 8193.
            QCOMPARE(progress.at(i).done, qMin(size, qint64(i + 1) * 8192));
        }
    }
    // Guards against a loop that passes because it found nothing to copy. The number is the length
    // of the size list in makeBackup.
    QCOMPARE(copied, 11);

    // Without a callback the copy is the same, in larger pieces.
    for (const Entry& e : std::as_const(b.entries)) {
        if (e.kind != Entry::File)
            continue;
        // The "again" folder is not made here, so the copy has to create it. File names alone are
        // enough, since each contains its own size.
        const QString again = target.filePath(QStringLiteral("again/") + QFileInfo(e.relativePath).fileName());
        // The lookup is dereferenced unchecked because the first loop has already proved that each
        // of these keys has a node.
        m->copyItemThrow(nodes.value(e.domain + QLatin1Char('/') + e.relativePath)->item, again, nullptr, nullptr);
        QCOMPARE(TestTools::readFile(again), e.contents);
        QCOMPARE(QFileInfo(again).lastModified().toSecsSinceEpoch(), qint64(e.lastModified));
    }
}

void tst_BackupManifestCopy::missingDataFile_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void tst_BackupManifestCopy::missingDataFile()
{
    QFETCH(bool, encrypted);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), encrypted, true);
    Entry gone = Entry::file(kApp, QStringLiteral("Documents/gone"), "never written");
    // The record goes into the manifest but its data file is left out, which is how an incomplete
    // backup looks to the copy.
    gone.writeDataFile = false;
    b.add(gone);
    if (encrypted)
        b.encryptWith(*b.keybag);
    b.writeThrow();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const BackupManifest::_FileNode* node = nodes.value(kApp + QStringLiteral("/Documents/gone"));
    QVERIFY(node);

    const QString dst = target.filePath(QStringLiteral("out/gone"));
    const QString source = b.dataFilePath(gone);
    const QString error = errorOf([&] { m->copyFile(node, dst); });
    // Only the start of the message is compared; what follows the path is left open.
    QVERIFY2(error.startsWith(QStringLiteral("can not open %1. ").arg(source)), qPrintable(error));
    QVERIFY(!QFileInfo::exists(dst));
    // Told apart from other failures: the mirroring job skips such a record.
    bool told = false;
    // The copy is repeated because errorOf keeps only the text, while this check is about the
    // class. MissingDataFile is caught by errorOf too, so it is a runtime_error, and its handler
    // has to come before any general one.
    try {
        m->copyFile(node, dst);
    } catch (const BackupManifest::MissingDataFile&) {
        told = true;
    }
    QVERIFY(told);
    // A file that is there but cannot be read is not "missing".
    const BackupManifest::_FileNode* other = nodes.value(kApp + QStringLiteral("/Documents/deep/f16.bin"));
    QVERIFY(other);
    // The path follows from the domain and the relative path, so an entry with empty contents is
    // enough to ask for it.
    const QString data = b.dataFilePath(Entry::file(kApp, QStringLiteral("Documents/deep/f16.bin"), QByteArray()));
    QVERIFY(QFile::remove(data));
    // A folder now has the data file's name: the path exists, but no file can be read there. Such
    // a failure must not be reported as a missing file, or a caller that skips missing records
    // would skip this one silently.
    QVERIFY(QDir().mkdir(data));
    told = false;
    try {
        m->copyFile(other, dst);
    } catch (const BackupManifest::MissingDataFile&) {
        told = true;
    } catch (const std::runtime_error&) {
    }
    QVERIFY(!told);
}

// Each row breaks the way from the backup's keys to the file key at a different point: the class
// key, the stored key's length, its contents, or its presence.
void tst_BackupManifestCopy::keyThatDoesNotUnwrapCopiesNothing_data()
{
    QTest::addColumn<int>("protectionClass");
    QTest::addColumn<QByteArray>("storedKey"); // empty: the fixture's own wrap
    QTest::addColumn<bool>("noKey");
    const BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    QTest::newRow("class key never unwrapped") << 5 << QByteArray() << false;
    QTest::newRow("unknown class") << 9 << bag.storedFileKey(3, BackupFixtureCrypto::bytes(32, 1)) << false;
    // Key wrapping adds 8 bytes, so a 16-byte key becomes 24, plus the 4 bytes in front. A 32-byte
    // file key would give 4 + 40.
    QTest::newRow("stored key of 4 + 24 bytes")
        << 3 << bag.storedFileKey(3, BackupFixtureCrypto::bytes(16, 1)) << false;
    // The length is right at 4 + 40 bytes, so a length check alone lets it through; only the
    // integrity check of the unwrapping can refuse it.
    QTest::newRow("stored key damaged") << 3 << QByteArray(4, '\3') + BackupFixtureCrypto::bytes(40, 99) << false;
    // The stored key is well formed, but the record names class 4 while the wrap was made with
    // class 3, so it must fail under the class key that the record selects.
    QTest::newRow("wrapped with another class")
        << 4 << bag.storedFileKey(3, BackupFixtureCrypto::bytes(32, 1)) << false;
    QTest::newRow("no stored key") << 3 << QByteArray() << true;
}

void tst_BackupManifestCopy::keyThatDoesNotUnwrapCopiesNothing()
{
    QFETCH(int, protectionClass);
    QFETCH(QByteArray, storedKey);
    QFETCH(bool, noKey);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), true, true);
    Entry bad = Entry::file(kApp, QStringLiteral("Documents/kik.sqlite"), QByteArray(5000, 'k'));
    bad.protectionClass = qint8(protectionClass);
    if (!storedKey.isEmpty())
        bad.encryptionKey = storedKey;
    b.add(bad);
    b.encryptWith(*b.keybag);
    // The key is emptied after encryptWith, because an empty key before that call means that the
    // fixture wraps one itself. It also has to happen before writeThrow, which puts the record on
    // disk.
    if (noKey)
        b.entries.last().encryptionKey = QByteArray();
    b.writeThrow();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const BackupManifest::_FileNode* node = nodes.value(kApp + QStringLiteral("/Documents/kik.sqlite"));
    QVERIFY(node);
    // The encrypted data is present, so the error checked below comes from the key and not from a
    // missing or empty data file.
    QVERIFY(QFileInfo(b.dataFilePath(bad)).size() > 0);

    const QString dst = target.filePath(QStringLiteral("out/kik.sqlite"));
    const QString error = errorOf([&] { m->copyFile(node, dst); });
    QCOMPARE(error,
        QStringLiteral("can not decrypt %1/Documents/kik.sqlite. Its file key does not unwrap with the "
                       "backup's keys.")
            .arg(kApp));
    QVERIFY(!QFileInfo::exists(dst));
    // Not even the destination's folder exists, which shows that the key is checked before
    // anything is created.
    QVERIFY(!QFileInfo::exists(target.filePath(QStringLiteral("out"))));
}

void tst_BackupManifestCopy::destinationThatCannotBeMade_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void tst_BackupManifestCopy::destinationThatCannotBeMade()
{
    QFETCH(bool, encrypted);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), encrypted, true);
    b.writeThrow();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const BackupManifest::_FileNode* node = nodes.value(kApp + QStringLiteral("/Documents/deep/f8193.bin"));
    QVERIFY(node);

    // A file stands where the destination's folder should be.
    QFile blocker(target.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString dst = target.filePath(QStringLiteral("blocker/kik.sqlite"));
    const QString error = errorOf([&] { m->copyFile(node, dst); });
    QVERIFY2(error.startsWith(QStringLiteral("can not create %1. ").arg(dst)), qPrintable(error));
    // The file in the way is still there and still empty: the failed copy neither replaced it with
    // a folder nor wrote into it.
    QCOMPARE(QFileInfo(blocker.fileName()).size(), 0);
}

void tst_BackupManifestCopy::plantedLinksAreRefused_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("twoLevel");
    QTest::addColumn<bool>("linkTheFolder"); // the two-character subfolder instead of the data file
    QTest::newRow("data file, plain") << false << true << false;
    QTest::newRow("data file, encrypted") << true << true << false;
    // The flat layout has no subfolders, so it is paired only with a linked data file. Rows that
    // link the folder need the two-level layout.
    QTest::newRow("data file, flat layout") << false << false << false;
    QTest::newRow("subfolder, plain") << false << true << true;
    QTest::newRow("subfolder, encrypted") << true << true << true;
}

void tst_BackupManifestCopy::plantedLinksAreRefused()
{
    // A data file, or a data subfolder, that is a link to something outside
    // the backup folder: nothing is read through it.
    QFETCH(bool, encrypted);
    QFETCH(bool, twoLevel);
    QFETCH(bool, linkTheFolder);
    QTemporaryDir bk, outside, target;
    const BackupFolderBuilder b = makeBackup(bk.path(), encrypted, twoLevel);
    b.writeThrow();
    // The backup is opened while it is still intact and the link is planted afterwards. The
    // refusal must therefore come from a check made when copying, not from one made at opening.
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const QString relative = QStringLiteral("Documents/deep/f8192.bin");
    const BackupManifest::_FileNode* node = nodes.value(kApp + QLatin1Char('/') + relative);
    QVERIFY(node);
    const QString data = b.dataFilePath(Entry::file(kApp, relative, QByteArray()));
    QVERIFY(QFileInfo(data).isFile());

    if (linkTheFolder) {
        const QString sub = QFileInfo(data).absolutePath();
        const QString moved = outside.filePath(QFileInfo(sub).fileName());
        // The subfolder is moved whole and a link with its old name takes its place. The data
        // file's own path still resolves to an ordinary file, so looking at the last path
        // component alone would not notice the link.
        QVERIFY(QDir().rename(sub, moved));
        QVERIFY(QFile::link(moved, sub));
    } else {
        const QString moved = outside.filePath(QStringLiteral("secret"));
        // The bytes are moved, not destroyed, so a copy that followed the link would succeed and
        // the test would fail.
        QVERIFY(QFile::rename(data, moved));
        QVERIFY(QFile::link(moved, data));
    }
    const QString dst = target.filePath(QStringLiteral("out.bin"));
    QCOMPARE(errorOf([&] { m->copyFile(node, dst); }), MBDBParser::linkedDataPathText(data));
    QVERIFY(!QFileInfo::exists(dst));
}

void tst_BackupManifestCopy::specialDataFilesAreRefused_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("twoLevel");
    QTest::newRow("plain") << false << true;
    QTest::newRow("encrypted") << true << true;
    QTest::newRow("flat layout") << false << false;
}

void tst_BackupManifestCopy::specialDataFilesAreRefused()
{
    // A data file that is a FIFO nobody writes to: an open that waited for a
    // writer would never return.
    QFETCH(bool, encrypted);
    QFETCH(bool, twoLevel);
    QTemporaryDir bk, target;
    const BackupFolderBuilder b = makeBackup(bk.path(), encrypted, twoLevel);
    b.writeThrow();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const QString relative = QStringLiteral("Documents/deep/f15.bin");
    const BackupManifest::_FileNode* node = nodes.value(kApp + QLatin1Char('/') + relative);
    QVERIFY(node);
    const QString data = b.dataFilePath(Entry::file(kApp, relative, QByteArray()));
    QVERIFY(QFile::remove(data));
    // The FIFO takes the exact name of the data file. A plain blocking open for reading would hang
    // here, so a regression shows up as a test that never ends, not as a wrong message.
    QCOMPARE(::mkfifo(QFile::encodeName(data).constData(), 0600), 0);

    const QString dst = target.filePath(QStringLiteral("out.bin"));
    // The refusal uses the same text as for a link, so this message covers data paths that are not
    // ordinary files as well.
    QCOMPARE(errorOf([&] { m->copyFile(node, dst); }), MBDBParser::linkedDataPathText(data));
    QVERIFY(!QFileInfo::exists(dst));
    // The other files still copy.
    const BackupManifest::_FileNode* other = nodes.value(kApp + QStringLiteral("/Documents/deep/f16.bin"));
    QVERIFY(other);
    // The same destination is used again, which also shows that the refused copy left nothing
    // there that gets in the way.
    QCOMPARE(errorOf([&] { m->copyFile(other, dst); }), QString());
    QCOMPARE(QFileInfo(dst).size(), 16);
}

// The data files' layout is looked at once per opening: a folder backed up
// afresh in the other layout copies again once it is opened again.
void tst_BackupManifestCopy::layoutReadAgainOnReopen()
{
    QTemporaryDir bk, target;
    const QString folder = bk.filePath(QStringLiteral("backup"));
    const BackupFolderBuilder flat = makeBackup(folder, false, false);
    flat.writeThrow();
    const auto m = open(flat);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const BackupManifest::_FileNode* node = nodes.value(kApp + QStringLiteral("/Documents/deep/f8193.bin"));
    QVERIFY(node);
    const QString dst = target.filePath(QStringLiteral("out.bin"));
    // Index 6 of the size list in makeBackup is 8193, and its contents are seeded with 77 plus
    // that index. Inserting a size earlier in the list would shift the seed.
    const QByteArray bytes = BackupFixtureCrypto::bytes(8193, 77 + 6);
    QCOMPARE(errorOf([&] { m->copyFile(node, dst); }), QString());
    QCOMPARE(TestTools::readFile(dst), bytes);
    QCOMPARE(m->dataFilePath(node->item), MBDBParser::getBKFilePath(m->dir, node->item.backupFileName(), false));

    // The second backup must stand at the same path, since the manifest object stays bound to it.
    // Removing the old folder first keeps flat data files from being found in place of the new
    // ones.
    QVERIFY(QDir(folder).removeRecursively());
    const BackupFolderBuilder twoLevel = makeBackup(folder, false, true);
    twoLevel.writeThrow();
    // Without this the second comparison could pass on the bytes left by the first copy.
    QVERIFY(QFile::remove(dst));
    // Only readManifestInfo runs again, without parseInfo. The node from the first opening is used
    // further on, so this call must leave the tree alone. Both backups hold the same domain and
    // path, so the backup file name in that node still fits.
    m->readManifestInfo();
    QCOMPARE(m->dataFilePath(node->item), MBDBParser::getBKFilePath(m->dir, node->item.backupFileName(), false));
    // The expected ending is the first two characters of the name, a slash and the full name: a
    // file "ab12" would lie at "ab/ab12".
    QVERIFY(m->dataFilePath(node->item)
                .endsWith(node->item.backupFileName().left(2) + QLatin1Char('/') + node->item.backupFileName()));
    QCOMPARE(errorOf([&] { m->copyFile(node, dst); }), QString());
    QCOMPARE(TestTools::readFile(dst), bytes);
}

void tst_BackupManifestCopy::folderReachedThroughLink_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("twoLevel");
    QTest::newRow("plain, flat") << false << false;
    QTest::newRow("plain, two levels") << false << true;
    QTest::newRow("encrypted, two levels") << true << true;
}

// Links inside the backup folder are refused, not those on the way to it: a
// user may keep backups on another disk behind a link.
void tst_BackupManifestCopy::folderReachedThroughLink()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, twoLevel);
    QTemporaryDir bk, target;
    const QString real = bk.filePath(QStringLiteral("disk/backup"));
    const BackupFolderBuilder b = makeBackup(real, encrypted, twoLevel);
    b.writeThrow();
    const QString linked = bk.filePath(QStringLiteral("linked"));
    // The link replaces the parent "disk", not the backup folder itself, so it lies above
    // everything the refusal applies to.
    QVERIFY(QFile::link(bk.filePath(QStringLiteral("disk")), linked));
    const auto m = open(b, linked + QStringLiteral("/backup"));
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    // All 11 files must be found through the link, or the loops below would check less than they
    // seem to.
    QCOMPARE(nodes.size(), 11);
    for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
        const QString dst = target.filePath(QFileInfo(it.key()).fileName());
        QCOMPARE(errorOf([&] { m->copyFile(it.value(), dst); }), QString());
    }
    for (const Entry& e : std::as_const(b.entries)) {
        if (e.kind == Entry::File)
            QCOMPARE(TestTools::readFile(target.filePath(QFileInfo(e.relativePath).fileName())), e.contents);
    }

    // Links planted inside such a folder are still refused.
    QTemporaryDir outside;
    const QString relative = QStringLiteral("Documents/deep/f8192.bin");
    const BackupManifest::_FileNode* node = nodes.value(kApp + QLatin1Char('/') + relative);
    QVERIFY(node);
    // The manifest's own path is asked for, not the builder's, because the error names the file by
    // the way the backup was opened, and that way leads through the link.
    const QString data = m->dataFilePath(node->item);
    QVERIFY(data.startsWith(linked));
    const QString moved = outside.filePath(QStringLiteral("secret"));
    QVERIFY(QFile::rename(data, moved));
    QVERIFY(QFile::link(moved, data));
    const QString dst = target.filePath(QStringLiteral("out.bin"));
    QCOMPARE(errorOf([&] { m->copyFile(node, dst); }), MBDBParser::linkedDataPathText(data));
    if (twoLevel) {
        // Removing a link deletes the link and not its target, so the moved file can go back to
        // its place. The subfolder is then linked with a proper file inside it, which tests the
        // second refusal on its own.
        QVERIFY(QFile::remove(data));
        QVERIFY(QFile::rename(moved, data));
        const QString sub = QFileInfo(data).absolutePath();
        const QString movedSub = outside.filePath(QStringLiteral("sub"));
        QVERIFY(QDir().rename(sub, movedSub));
        QVERIFY(QFile::link(movedSub, sub));
        QCOMPARE(errorOf([&] { m->copyFile(node, dst); }), MBDBParser::linkedDataPathText(data));
    }
    // One check covers both refusals, since each would have written to this same path.
    QVERIFY(!QFileInfo::exists(dst));
}

void tst_BackupManifestCopy::nullNodeDoesNothing()
{
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), false, true);
    b.writeThrow();
    const auto m = open(b);
    QList<Progress> progress;
    m->copyFile(nullptr, target.filePath(QStringLiteral("x")), &progress, recordProgress);
    QVERIFY(progress.isEmpty());
    // A null node is not an error: no exception, no progress report, and no file or folder in the
    // target.
    QVERIFY(QDir(target.path()).isEmpty());
}

// The change column is a small command: "sparse" stretches the data file, "grow N" appends N bytes
// to it, "record N" makes the record claim N bytes, and an empty one changes nothing. The contents
// are ten bytes throughout.
void tst_BackupManifestCopy::largerThanItsRecord_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("copied"); // empty: refused as damaged
    const QByteArray ten("0123456789");
    QTest::newRow("plain, sparse 3 GB") << false << "sparse" << QByteArray();
    QTest::newRow("plain, one byte more") << false << "grow 1" << QByteArray();
    QTest::newRow("plain, record says less") << false << "record 3" << QByteArray();
    QTest::newRow("plain, as the record says") << false << "" << ten;
    QTest::newRow("encrypted, sparse 3 GB") << true << "sparse" << QByteArray();
    // The ten bytes encrypt to one block of 16. One more block makes 32, beyond the 10 + 16 = 26
    // that the record and the padding allow.
    QTest::newRow("encrypted, one block more") << true << "grow 16" << QByteArray();
    // Ten bytes are one block of ciphertext, within three bytes and the padding.
    QTest::newRow("encrypted, record says less") << true << "record 3" << ten.left(3);
    QTest::newRow("encrypted, as the record says") << true << "" << ten;
    // The largest sizes a record can hold: the cipher's block is not added to them.
    QTest::newRow("plain, record says 2^63 - 1") << false << "record 9223372036854775807" << ten;
    QTest::newRow("encrypted, record says 2^63 - 1") << true << "record 9223372036854775807" << ten;
    // Adding 16 here gives 2^63, one more than a qint64 holds. A wrapped, negative limit would
    // make the small data file look too large.
    QTest::newRow("encrypted, record says 2^63 - 16") << true << "record 9223372036854775792" << ten;
    // The neighbour on the other side: adding 16 gives exactly 2^63 - 1, the largest value that
    // still fits.
    QTest::newRow("encrypted, record says 2^63 - 17") << true << "record 9223372036854775791" << ten;
}

// A data file larger than its record says (an encrypted one: beyond the
// record's size and the cipher's padding) is damaged: refused before anything
// is written, and nothing is written past the record's size.
void tst_BackupManifestCopy::largerThanItsRecord()
{
    QFETCH(bool, encrypted);
    QFETCH(QString, change);
    QFETCH(QByteArray, copied);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), encrypted, true);
    Entry ten = Entry::file(kApp, QStringLiteral("Documents/ten"), "0123456789");
    if (change.startsWith(QLatin1String("record ")))
        ten.size = change.mid(7).toLongLong();
    b.add(ten);
    if (encrypted)
        b.encryptWith(*b.keybag);
    b.writeThrow();
    const QString data = b.dataFilePath(ten);
    if (change == QLatin1String("sparse")) {
        // Growing a file by resize leaves a hole, so the 3 GB take almost no disk space. The cast
        // comes before the shift because 3 << 30 does not fit in a 32-bit int.
        QVERIFY(QFile::resize(data, qint64(3) << 30));
    } else if (change.startsWith(QLatin1String("grow "))) {
        QFile f(data);
        QVERIFY(f.open(QIODevice::Append));
        QVERIFY(f.write(QByteArray(change.mid(5).toInt(), 'x')) > 0);
    }
    // Measured after the change, with the appending QFile already closed by the end of its block,
    // because the error text has to quote the size actually on disk.
    const qint64 dataSize = QFileInfo(data).size();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const BackupManifest::_FileNode* node = nodes.value(kApp + QStringLiteral("/Documents/ten"));
    QVERIFY(node);

    const QString dst = target.filePath(QStringLiteral("out/ten"));
    bool damaged = false;
    QString error;
    try {
        m->copyFile(node, dst);
    } catch (const BackupManifest::DamagedDataFile& e) {
        damaged = true;
        error = QString::fromUtf8(e.what());
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    if (copied.isEmpty()) {
        QVERIFY2(damaged, qPrintable(error));
        QCOMPARE(error,
            QStringLiteral("can not copy %1/Documents/ten: its data file %2 holds %3 bytes, more than the %4 bytes "
                           "its record says. The backup is damaged.")
                .arg(kApp, data)
                .arg(dataSize)
                .arg(node->item.size));
        QVERIFY(!QFileInfo::exists(dst));
        // The folder is missing too, so the sizes were compared before the destination was
        // prepared.
        QVERIFY(!QFileInfo::exists(target.filePath(QStringLiteral("out"))));
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(TestTools::readFile(dst), copied);
    }
}

void tst_BackupManifestCopy::sparseAsItsRecordSays_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// A sparse data file of 3 GB whose record says 3 GB: a plain one is copied
// with its holes, at no cost on disk; an encrypted one is damaged
// (ciphertext has no holes) and refused before anything is decrypted.
void tst_BackupManifestCopy::sparseAsItsRecordSays()
{
    QFETCH(bool, encrypted);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), encrypted, true);
    const qint64 size = qint64(3) << 30;
    Entry big = Entry::file(kApp, QStringLiteral("Documents/big"), "0123456789");
    // The record and the stretched data file agree on 3 GB here, so the size check passes and only
    // the holes are left to decide the outcome.
    big.size = size;
    b.add(big);
    if (encrypted)
        b.encryptWith(*b.keybag);
    b.writeThrow();
    const QString data = b.dataFilePath(big);
    QVERIFY(QFile::resize(data, size));
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const BackupManifest::_FileNode* node = nodes.value(kApp + QStringLiteral("/Documents/big"));
    QVERIFY(node);
    // The size is above what 32 bits hold signed, so this also shows that the manifest carries it
    // through unshortened.
    QCOMPARE(node->item.size, size);

    const QString dst = target.filePath(QStringLiteral("out/big"));
    bool damaged = false;
    QString error;
    QList<Progress> progress;
    try {
        m->copyFile(node, dst, &progress, recordProgress);
    } catch (const BackupManifest::DamagedDataFile& e) {
        damaged = true;
        error = QString::fromUtf8(e.what());
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    // Space used on disk is measured, not file length, since the plain copy does have a length of
    // 3 GB. Taken before the two cases part, it also covers the refused copy.
    const qint64 used = TestTools::diskBytesBelow(target.path());
    QVERIFY2(used < 16 * 1024 * 1024, qPrintable(QString::number(used)));
    if (encrypted) {
        QVERIFY2(damaged, qPrintable(error));
        QCOMPARE(error,
            QStringLiteral("can not copy %1/Documents/big: its data file %2 has holes, which an encrypted file "
                           "never has. The backup is damaged.")
                .arg(kApp, data));
        QVERIFY(!QFileInfo::exists(target.filePath(QStringLiteral("out"))));
        return;
    }
    QCOMPARE(error, QString());
    QCOMPARE(QFileInfo(dst).size(), size);
    QFile copy(dst);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.read(10), QByteArray("0123456789"));
    QVERIFY(copy.seek(size - 4));
    // Eight bytes are asked for from four before the end. Getting just four zeros proves both that
    // the hole reads as zeros and that the file ends where the record says.
    QCOMPARE(copy.read(8), QByteArray(4, '\0'));
    // Progress as the data goes: the hole is passed in one step, not in
    // 393,216 chunks of zeros.
    QVERIFY(!progress.isEmpty());
    QVERIFY2(progress.size() < 16, qPrintable(QString::number(progress.size())));
    // The first report already covers the ten real bytes, so progress starts with the data and not
    // after the hole.
    QVERIFY(progress.constFirst().done >= 10);
    QCOMPARE(progress.constLast().total, size);
}

void tst_BackupManifestCopy::failedDecryptionLeavesNothing_data()
{
    QTest::addColumn<bool>("wholeFile"); // decryptFileThrow, else a record's copy
    QTest::addColumn<bool>("sparse"); // else bytes that are no ciphertext of the key
    QTest::newRow("record, damaged ciphertext") << false << false;
    QTest::newRow("file, damaged ciphertext") << true << false;
    QTest::newRow("file, sparse") << true << true;
}

// A decryption that fails leaves nothing at its destination (an older file
// there included: it was being replaced), and a file with holes is refused
// before anything is written.
void tst_BackupManifestCopy::failedDecryptionLeavesNothing()
{
    QFETCH(bool, wholeFile);
    QFETCH(bool, sparse);
    QTemporaryDir bk, target;
    BackupFolderBuilder b = makeBackup(bk.path(), true, true);
    b.writeThrow();
    const auto m = open(b);
    QMap<QString, const BackupManifest::_FileNode*> nodes;
    collectFiles(&m->root, nodes);
    const QString relative = QStringLiteral("Documents/deep/f40000.bin");
    const BackupManifest::_FileNode* node = nodes.value(kApp + QLatin1Char('/') + relative);
    QVERIFY(node);
    const QString data = b.dataFilePath(Entry::file(kApp, relative, QByteArray()));
    if (sparse) {
        QVERIFY(QFile::resize(data, qint64(3) << 30));
    } else {
        // Blocks of another key: the padding at the end does not check out.
        const QByteArray other = BackupFixtureCrypto::aesCbc(
            BackupFixtureCrypto::bytes(32, 5), QByteArray(16, '\0'), BackupFixtureCrypto::bytes(40000, 6), true);
        // The record and its file key stay as they were and only the bytes on disk change, so the
        // key unwraps and the failure can appear only while decrypting.
        QVERIFY(TestTools::writeFile(data, other));
    }
    const QString dst = target.filePath(QStringLiteral("out/f.bin"));
    // An older file is put there so that the two outcomes can be told apart: refused before
    // writing, it survives; failed while decrypting, it is gone.
    QVERIFY(TestTools::writeFile(dst, "an older copy"));
    bool damaged = false;
    QString error;
    try {
        // decryptFileThrow takes the key and both paths directly, with no record involved. The key
        // given here differs from the one used for the replaced blocks, so the padding cannot be
        // expected to check out.
        if (wholeFile)
            m->decryptFileThrow(BackupFixtureCrypto::bytes(32, 9), data, dst);
        else
            m->copyFile(node, dst);
    } catch (const BackupManifest::DamagedDataFile& e) {
        damaged = true;
        error = QString::fromUtf8(e.what());
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    // Holes are reported as DamagedDataFile, while a decryption that fails at its padding is an
    // ordinary runtime_error. The two must stay distinct for callers that catch by class.
    QCOMPARE(damaged, sparse);
    if (sparse) {
        QCOMPARE(error,
            QStringLiteral("can not decrypt %1: it has holes, which an encrypted file never has. The backup is "
                           "damaged.")
                .arg(data));
        QCOMPARE(TestTools::readFile(dst), QByteArray("an older copy"));
    } else {
        QVERIFY2(error.startsWith(QStringLiteral("can not decrypt %1. ").arg(data)), qPrintable(error));
        QVERIFY(!QFileInfo::exists(dst));
    }
    // Looks at the whole target folder and not just the destination path, so a large partial
    // result left under another name would be noticed as well.
    const qint64 used = TestTools::diskBytesBelow(target.path());
    QVERIFY2(used < 16 * 1024 * 1024, qPrintable(QString::number(used)));
}

// No window system is needed, so the tests also run on machines without a display. The moc include
// after it is required because the class with Q_OBJECT is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_BackupManifestCopy)
#include "tst_BackupManifestCopy.moc"
