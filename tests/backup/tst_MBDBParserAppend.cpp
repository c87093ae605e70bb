// Adding files to a parsed manifest (MBDBParser::appendFile): parent folders,
// inode numbers, keys, and records that already exist.
#include "backup/MBDBParser.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The records built by the helpers all use this domain, so a path alone is enough for at() to find
// one.
const QString kDomain = QStringLiteral("AppDomain-com.kik.chat");
// Set as the target's modification time, so the times that appendFile writes into records can be
// compared exactly.
constexpr qint32 kTime = 1650000000;

MBDBParser::_MBDBBinary binary(const QByteArray& bytes)
{
    MBDBParser::_MBDBBinary v;
    v.setVal(bytes);
    return v;
}

// A record as it might stand in the manifest before the call. Inode number 7 lies well below the
// new numbers, which start at 101, so a kept number can be told from a fresh one.
MBDBParser::_MBDBItem record(const QString& path, quint16 mode)
{
    MBDBParser::_MBDBItem item;
    item.domain = binary(kDomain.toUtf8());
    item.relativePath = binary(path.toUtf8());
    item.mode = mode;
    item.inodeNumber = 7;
    return item;
}

// A map holding folders (paths ending in "/") and files.
MBDBParser::MBDBItemMap mapWith(const QStringList& entries)
{
    MBDBParser::MBDBItemMap map;
    for (QString path : entries) {
        // The slash only marks a folder in the test's list. It is cut off before hashing because
        // records store folder paths without it: "a/b/" is filed under the fileID of "a/b".
        const bool folder = path.endsWith(QLatin1Char('/'));
        if (folder)
            path.chop(1);
        // The map key must be the fileID of the record's own domain and path, since that is how
        // records are looked up. Mode 040755 differs from the 040700 that appendFile gives to
        // folders it adds.
        map.items.insert(MBDBParser::getFileHashName(kDomain, path), record(path, folder ? 040755 : 0100644));
    }
    // The next record added should get inode number 101.
    map.lastInode = 100;
    return map;
}

// A staged data file with a known modification time.
QString writeTarget(const QTemporaryDir& tmp, const QByteArray& bytes)
{
    const QString path = tmp.filePath(QStringLiteral("target"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write the target");
    f.write(bytes);
    f.flush(); // a later flush would set the time again
    f.setFileTime(QDateTime::fromSecsSinceEpoch(kTime), QFileDevice::FileModificationTime);
    return path;
}

MBDBParser::ProtectionClsKeyInfo keyInfo(int cls)
{
    MBDBParser::ProtectionClsKeyInfo info;
    info.protectionClass = cls;
    // 44 bytes that differ by class: class 3 gives four bytes of 3 and forty 'd', class 4 four
    // bytes of 4 and forty 'e'. A comparison thus shows which class's key was stored.
    info.wrappedKey = binary(QByteArray(4, char(cls)) + QByteArray(40, char('a' + cls)));
    // Differs from wrappedKey in both size and content, so a record that held this key in place of
    // the wrapped one would fail the tests.
    info.key = QByteArray(32, char(cls));
    return info;
}

// Returns a reference into the map, so use it before the map is changed again. An unknown path
// gives a default record, whose domain length of 0xFFFF shows that nothing was found.
const MBDBParser::_MBDBItem& at(const MBDBParser::MBDBItemMap& map, const QString& path)
{
    // Static, so that the returned reference stays valid after the function ends.
    static const MBDBParser::_MBDBItem none;
    const auto it = map.items.constFind(MBDBParser::getFileHashName(kDomain, path));
    return it == map.items.constEnd() ? none : *it;
}

} // namespace

class tst_MBDBParserAppend : public QObject
{
    Q_OBJECT

private slots:
    void parentFolders_data();
    void parentFolders();
    void parentThatIsAFile();
    void newFile_data();
    void newFile();
    void existingRecord_data();
    void existingRecord();
    void emptyDomain();
};

void tst_MBDBParserAppend::parentFolders_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("added"); // in the order of their inode numbers
    // Only the missing folder is made: a/b gets inode number 101 and the file 102.
    QTest::newRow("a present, a/b missing") << QStringList { QStringLiteral("a/") } << QStringLiteral("a/b/f")
                                            << QStringList { QStringLiteral("a/b"), QStringLiteral("a/b/f") };
    // The walk goes from the deepest parent upwards and ends at the first folder it finds, so the
    // missing "a" is not added.
    QTest::newRow("a/b present, a missing: the walk stops at a/b")
        << QStringList { QStringLiteral("a/b/") } << QStringLiteral("a/b/f") << QStringList { QStringLiteral("a/b/f") };
    QTest::newRow("no parent") << QStringList() << QStringLiteral("f") << QStringList { QStringLiteral("f") };
    // Folders are numbered as the walk meets them and the file comes last: a/b is 101, a is 102
    // and a/b/f is 103.
    QTest::newRow("two new parents, deepest first")
        << QStringList() << QStringLiteral("a/b/f")
        << QStringList { QStringLiteral("a/b"), QStringLiteral("a"), QStringLiteral("a/b/f") };
}

void tst_MBDBParserAppend::parentFolders()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, path);
    QFETCH(QStringList, added);

    QTemporaryDir tmp;
    const QString target = writeTarget(tmp, "12345");
    MBDBParser::MBDBItemMap map = mapWith(existing);
    // A marker text: a successful call must leave the caller's error string alone.
    QString error = QStringLiteral("untouched");
    QVERIFY(MBDBParser::appendFile(map, false, target, kDomain, path, 5, nullptr, nullptr, &error));
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(map.items.size(), existing.size() + added.size());
    // Each added record, folder or file, uses up one inode number.
    QCOMPARE(map.lastInode, 100 + added.size());

    for (int i = 0; i < added.size(); ++i) {
        const MBDBParser::_MBDBItem& r = at(map, added.at(i));
        // The file is the last entry of each row, and the entries before it are new parent
        // folders.
        const bool isFile = i == added.size() - 1;
        QCOMPARE(r.relativePath.toString(), added.at(i));
        QCOMPARE(r.domain.toString(), kDomain);
        QCOMPARE(r.inodeNumber, qint64(101 + i));
        QCOMPARE(r.inodeHigh, 0);
        QCOMPARE(r.mode, quint16(isFile ? 0100644 : 040700));
        QCOMPARE(r.userID, 501);
        QCOMPARE(r.groupID, 501);
        // New folders take their times from the target file too, not from the clock.
        QCOMPARE(r.lastModified, kTime);
        QCOMPARE(r.lastStatusChange, kTime);
        QCOMPARE(r.birth, kTime);
        // The size passed in and protection class 3 belong to the file; new folders have size 0
        // and class 0.
        QCOMPARE(r.size, isFile ? 5 : 0);
        QCOMPARE(int(r.protectionClass), isFile ? 3 : 0);
        // These three must be absent (0xFFFF), not merely empty (0), as no keys were passed and
        // class 4 was not asked for.
        QCOMPARE(r.linkTarget.length, quint16(0xFFFF));
        QCOMPARE(r.digest.length, quint16(0xFFFF));
        QCOMPARE(r.encryptionKey.length, quint16(0xFFFF));
        QVERIFY(r.added);
        QVERIFY(!r.modified);
        QVERIFY(r.properties.isEmpty());
    }
}

void tst_MBDBParserAppend::parentThatIsAFile()
{
    QTemporaryDir tmp;
    const QString target = writeTarget(tmp, "x");
    // With no trailing slash, mapWith makes "a" a regular file.
    MBDBParser::MBDBItemMap map = mapWith({ QStringLiteral("a") });
    QString error;
    QVERIFY(!MBDBParser::appendFile(map, false, target, kDomain, QStringLiteral("a/b/f"), 1, nullptr, nullptr, &error));
    QCOMPARE(
        error, QStringLiteral("can not add a/b/f to the backup: its manifest names \"a\" as a file, not a folder."));
    // The deeper parent added before the walk met "a" stays; the file is not added.
    QCOMPARE(at(map, QStringLiteral("a/b")).mode, quint16(040700));
    // An absent domain means at() fell back to its default record, so the file was not added.
    QCOMPARE(at(map, QStringLiteral("a/b/f")).domain.length, quint16(0xFFFF));
    // The file "a" from the start and the new folder "a/b".
    QCOMPARE(map.items.size(), 2);
    // A null error string is allowed.
    QVERIFY(!MBDBParser::appendFile(map, false, target, kDomain, QStringLiteral("a/g"), 1, nullptr, nullptr, nullptr));
}

void tst_MBDBParserAppend::newFile_data()
{
    QTest::addColumn<bool>("class4");
    QTest::addColumn<bool>("keys");
    QTest::addColumn<qint64>("size");
    // The size 9 differs from the target's 26 bytes, so the size check shows that the argument was
    // used. In the last row 0 makes appendFile take the 26 from the file.
    QTest::newRow("plain backup, class 3") << false << false << qint64(9);
    QTest::newRow("plain backup, class 4 gets a digest") << true << false << qint64(9);
    QTest::newRow("encrypted, class 3 key") << false << true << qint64(9);
    QTest::newRow("encrypted, class 4 key and digest") << true << true << qint64(9);
    QTest::newRow("size 0: the target's size") << false << false << qint64(0);
}

void tst_MBDBParserAppend::newFile()
{
    QFETCH(bool, class4);
    QFETCH(bool, keys);
    QFETCH(qint64, size);

    QTemporaryDir tmp;
    const QByteArray bytes("stored bytes of the target");
    const QString target = writeTarget(tmp, bytes);
    const MBDBParser::ProtectionClsKeyInfo k3 = keyInfo(3);
    const MBDBParser::ProtectionClsKeyInfo k4 = keyInfo(4);
    MBDBParser::MBDBItemMap map = mapWith({});
    // Both keys are passed together, so appendFile has to pick the right one from the class4 flag.
    QVERIFY(MBDBParser::appendFile(
        map, class4, target, kDomain, QStringLiteral("f"), size, keys ? &k3 : nullptr, keys ? &k4 : nullptr, nullptr));
    const MBDBParser::_MBDBItem& r = at(map, QStringLiteral("f"));
    QCOMPARE(int(r.protectionClass), class4 ? 4 : 3);
    QCOMPARE(r.size, size > 0 ? size : qint64(bytes.size()));
    // A new record gets a digest only in class 4: the raw SHA-1 of the target's bytes. In class 3
    // it stays absent, with or without keys.
    if (class4)
        QCOMPARE(r.digest.data, QCryptographicHash::hash(bytes, QCryptographicHash::Sha1));
    else
        QCOMPARE(r.digest.length, quint16(0xFFFF));
    if (keys)
        QCOMPARE(r.encryptionKey.data, (class4 ? k4 : k3).wrappedKey.data);
    else
        QCOMPARE(r.encryptionKey.length, quint16(0xFFFF));
}

void tst_MBDBParserAppend::existingRecord_data()
{
    QTest::addColumn<bool>("class4");
    QTest::addColumn<bool>("keys");
    QTest::addColumn<int>("oldClass");
    QTest::addColumn<bool>("oldDigest");
    // A new file would get class 3 here, so keeping class 2 shows that without keys the old class
    // stands.
    QTest::newRow("plain backup: class kept") << false << false << 2 << false;
    // The old digest describes the replaced data, so it is renewed although class 4 was not asked
    // for.
    QTest::newRow("plain backup, digest brought up to date") << false << false << 3 << true;
    QTest::newRow("class 4 record gets a class 3 key") << false << true << 4 << true;
    QTest::newRow("class 1 record gets a class 4 key and digest") << true << true << 1 << false;
}

void tst_MBDBParserAppend::existingRecord()
{
    QFETCH(bool, class4);
    QFETCH(bool, keys);
    QFETCH(int, oldClass);
    QFETCH(bool, oldDigest);

    QTemporaryDir tmp;
    const QByteArray bytes("the new data file");
    const QString target = writeTarget(tmp, bytes);
    MBDBParser::MBDBItemMap map = mapWith({ QStringLiteral("d/") });
    // Mode, owner and times are chosen to differ from those of a new record (0100644, 501, kTime),
    // so the checks can tell kept values from rewritten ones.
    MBDBParser::_MBDBItem old = record(QStringLiteral("d/f"), 0100600);
    old.protectionClass = qint8(oldClass);
    old.size = 1;
    old.userID = 33;
    old.lastModified = old.lastStatusChange = old.birth = 5;
    // Empty, not absent: the length of 0 has to come through the update without turning into
    // 0xFFFF.
    old.linkTarget = binary("");
    if (oldDigest)
        old.digest = binary(QByteArray(20, 'o'));
    old.encryptionKey = binary(QByteArray(44, 'o'));
    // Filed under the record's own fileID, the one appendFile must reach from kDomain and "d/f".
    // Under another key the call would add a second record instead of updating this one.
    map.items.insert(old.backupFileName(), old);

    const MBDBParser::ProtectionClsKeyInfo k3 = keyInfo(3);
    const MBDBParser::ProtectionClsKeyInfo k4 = keyInfo(4);
    QVERIFY(MBDBParser::appendFile(map, class4, target, kDomain, QStringLiteral("d/f"), 4321, keys ? &k3 : nullptr,
        keys ? &k4 : nullptr, nullptr));
    QCOMPARE(map.items.size(), 2);
    QCOMPARE(map.lastInode, 100); // no new number
    const MBDBParser::_MBDBItem& r = at(map, QStringLiteral("d/f"));
    QVERIFY(r.modified);
    QVERIFY(!r.added);
    QCOMPARE(r.inodeNumber, qint64(7));
    QCOMPARE(r.mode, quint16(0100600));
    QCOMPARE(r.userID, 33);
    QCOMPARE(r.linkTarget.length, quint16(0));
    QCOMPARE(r.lastModified, kTime);
    QCOMPARE(r.lastStatusChange, kTime);
    QCOMPARE(r.birth, kTime);
    // The record describes the new data file.
    QCOMPARE(r.size, qint64(4321));
    if (class4 || oldDigest)
        QCOMPARE(r.digest.data, QCryptographicHash::hash(bytes, QCryptographicHash::Sha1));
    else
        QCOMPARE(r.digest.length, quint16(0xFFFF));
    // A stored key comes with the class whose key unwraps it.
    if (keys) {
        QCOMPARE(r.encryptionKey.data, (class4 ? k4 : k3).wrappedKey.data);
        QCOMPARE(int(r.protectionClass), class4 ? 4 : 3);
    } else {
        // Without new keys the old key and the old class stay together; changing just one of them
        // would leave a key that its class cannot unwrap.
        QCOMPARE(r.encryptionKey.data, QByteArray(44, 'o'));
        QCOMPARE(int(r.protectionClass), oldClass);
    }
}

// With an empty domain the call reports success but does nothing: no file, no parent folders and
// no inode number used. A true result therefore does not prove that a record was added.
void tst_MBDBParserAppend::emptyDomain()
{
    QTemporaryDir tmp;
    const QString target = writeTarget(tmp, "x");
    MBDBParser::MBDBItemMap map = mapWith({ QStringLiteral("a") });
    QVERIFY(
        MBDBParser::appendFile(map, true, target, QString(), QStringLiteral("a/b/c"), 1, nullptr, nullptr, nullptr));
    QCOMPARE(map.items.size(), 1);
    QCOMPARE(map.lastInode, 100);
}

QTEST_GUILESS_MAIN(tst_MBDBParserAppend)
#include "tst_MBDBParserAppend.moc"
