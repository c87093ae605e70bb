// The manifest reader over both formats and both layouts, plain and encrypted,
// against folders made by the fixture builder.
#include "backup/BackupManifest.h"
#include "backup/MBDBParser.h"
#include "foundation/ProcessSetup.h"
#include "foundation/Sqlite3DB.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/PipeWatchdog.h"
#include "tests/support/TestTools.h"

#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <stdexcept>

using namespace BackupFixture;

namespace {

// Manifest.plist's values as the backup engineer's reader gives them.
void takeInfo(BackupManifest& m, const BackupFolderBuilder& b)
{
    // Unset optionals fall back to false or an empty array, so a plain fixture gives plain values.
    // sameRecords calls this before setPasscodeNoUIThrow, so the keybag and manifest key are
    // already in m.info when the password is tried.
    m.info.IsEncrypted = b.info.isEncrypted.value_or(false);
    m.info.BackupKeyBag = b.info.backupKeyBag.value_or(QByteArray());
    m.info.ManifestKey = b.info.manifestKey.value_or(QByteArray());
}

// Returns the text of the error that parse throws, or an empty string when it succeeds. Only
// std::runtime_error is caught; another exception type would escape and fail the running case.
// Callers that expect a failure therefore have to check the text, since a successful parse is not
// reported as an error here.
QString parseError(const BackupManifest& m)
{
    try {
        MBDBParser::parse(m);
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// One entry for each shape the reader has to tell apart: a domain's root folder with an empty
// path, a file with content, a folder, a link, and an empty file. The order matters, because
// sameRecords looks up the file at index 1 together with fileKey(1).
QList<Entry> sampleEntries()
{
    QList<Entry> out;
    out << Entry::folder(QStringLiteral("AppDomain-com.kik.chat"), QString());
    Entry db = Entry::file(
        QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"), QByteArray(5000, 'k'));
    // Class, time and user are set by hand so that sameRecords can tell a value read from the
    // manifest from a default.
    db.protectionClass = 4;
    db.lastModified = 1600000001;
    db.userID = 502;
    out << db;
    out << Entry::folder(QStringLiteral("AppDomainGroup-group.com.kik.chat"), QStringLiteral("attachments"));
    Entry link = Entry::link(QStringLiteral("HomeDomain"), QStringLiteral("Library/l"), QStringLiteral("../x"));
    // The highest inode in the list, just under the limit of a signed 32-bit number. sameRecords
    // expects exactly this value as lastInode, although another entry follows the link.
    link.inode = 0x7fff0000LL;
    out << link;
    // The name has a two-byte UTF-8 character, so the lookup by fileId also checks that the reader
    // decodes paths and derives ids from them as the fixture does. The empty content gives a file
    // of size 0.
    out << Entry::file(QStringLiteral("HomeDomain"), QString::fromUtf8("Library/f\xc3\xbcr.txt"), QByteArray());
    return out;
}

} // namespace

// Qt Test runs each private slot as a case and calls the slot with the same name plus _data first
// to get its rows. Each case builds its own folder in a QTemporaryDir, so cases share nothing on
// disk; the only shared state is the optional core pin.
class tst_MBDBParserRead : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameRecords_data();
    void sameRecords();
    void duplicatesAndLastInode_data();
    void duplicatesAndLastInode();
    void largeManifestInRowOrder();
    void bothManifestsReadsMbdb();
    void malformedMbdbRecordIsSkippedWhole();
    void damagedManifests_data();
    void damagedManifests();
    void specialSideFileOfManifestDb_data();
    void specialSideFileOfManifestDb();
    void wrongPasswordForDescriptions();
    void saltWithoutPassword();
    void descriptionDetails();
    void expandingDescriptionIsDamaged_data();
    void expandingDescriptionIsDamaged();
    void fileDescCipher_data();
    void fileDescCipher();
    void fileDescCipherErrors();

private:
    // Held as a member so that the pin outlasts initTestCase and covers the cases after it. It
    // stays empty in a normal run.
    std::optional<TestTools::OneCore> m_oneCore;
};

// With VM_ONE_CORE set, every case runs on a single core, where the reader
// reads row by row instead of handing batches to worker threads.
void tst_MBDBParserRead::initTestCase()
{
    // A variable that is set but empty counts as unset, and the cases then run with the usual
    // number of cores.
    if (qEnvironmentVariableIsEmpty("VM_ONE_CORE"))
        return;
    m_oneCore.emplace();
    // A failure here stops the whole run, because Qt Test skips the remaining cases when
    // initTestCase fails. Without that, a run meant for one core could pass while still using
    // worker threads.
    QVERIFY2(m_oneCore->pinned(), "VM_ONE_CORE is set, but this system cannot keep a thread on one core");
    QCOMPARE(vm::usableCores(), 1);
}

void tst_MBDBParserRead::sameRecords_data()
{
    // The enum travels as an int, which Qt Test can store in a column without registering a type;
    // the test casts it back. twoStep means that the whole Manifest.db is encrypted, descriptions
    // that only the file column is, and the last row combines both.
    QTest::addColumn<int>("manifest");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("twoStep");
    QTest::addColumn<bool>("descriptions");
    QTest::newRow("Manifest.mbdb, flat") << int(Manifest::Mbdb) << false << false << false;
    QTest::newRow("Manifest.db, two-level") << int(Manifest::Db) << false << false << false;
    QTest::newRow("Manifest.mbdb, encrypted backup") << int(Manifest::Mbdb) << true << false << false;
    QTest::newRow("Manifest.db, encrypted descriptions") << int(Manifest::Db) << true << false << true;
    QTest::newRow("Manifest.db encrypted whole") << int(Manifest::Db) << true << true << false;
    QTest::newRow("Manifest.db encrypted whole and descriptions") << int(Manifest::Db) << true << true << true;
}

void tst_MBDBParserRead::sameRecords()
{
    QFETCH(int, manifest);
    QFETCH(bool, encrypted);
    QFETCH(bool, twoStep);
    QFETCH(bool, descriptions);

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest(manifest);
    b.entries = sampleEntries();
    if (encrypted) {
        BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
        // The bag has to be complete before encryptWith gets it, since the fixture encrypts from
        // what it holds.
        bag.twoStep = twoStep;
        b.encryptWith(bag, descriptions);
    }
    b.writeThrow();

    if (twoStep) {
        // An SQLite file starts with this text and a zero byte, 16 bytes in all. Without the
        // check, a fixture that forgot to encrypt would let the two-step rows pass while testing
        // only the plain path.
        QFile db(tmp.filePath(QStringLiteral("Manifest.db")));
        QVERIFY(db.open(QIODevice::ReadOnly));
        QVERIFY(!db.read(16).startsWith("SQLite format 3")); // really encrypted on disk
    }

    BackupManifest m(tmp.path());
    takeInfo(m, b);
    if (encrypted) {
        // The password has to be accepted before parse runs. Afterwards manifestDbKey is filled
        // only in the two-step rows; in the other encrypted rows the manifest itself opens without
        // a key.
        QVERIFY(m.setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
        QCOMPARE(m.manifestDbKey.isEmpty(), !twoStep);
    }
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    // Equal counts, together with the lookup of every entry below, show that the reader neither
    // lost a record nor added one.
    QCOMPARE(map.items.size(), b.entries.size());
    QCOMPARE(map.lastInode, qint32(0x7fff0000));
    const bool mbdb = b.manifest == Manifest::Mbdb;
    for (int i = 0; i < b.entries.size(); ++i) {
        const Entry& e = b.entries.at(i);
        const QString id = fileId(e.domain, e.relativePath);
        QVERIFY2(map.items.contains(id), qPrintable(id));
        const MBDBParser::_MBDBItem& r = map.items.value(id);
        QCOMPARE(r.domain.toString(), e.domain);
        QCOMPARE(r.relativePath.toString(), e.relativePath);
        QCOMPARE(r.linkTarget.toString(), e.target);
        // A length of 0xFFFF marks an absent string, which is different from an empty one. Only
        // links may have a target, so every other kind must show the marker; digest and
        // encryptionKey are checked the same way below.
        QCOMPARE(r.linkTarget.length == 0xFFFF, e.kind != Entry::Link);
        const std::optional<QByteArray> digest = e.effectiveDigest();
        QCOMPARE(r.digest.length == 0xFFFF, !digest.has_value());
        QCOMPARE(r.digest.data, digest.value_or(QByteArray()));
        QCOMPARE(r.encryptionKey.data, e.encryptionKey.value_or(QByteArray()));
        QCOMPARE(r.encryptionKey.length == 0xFFFF, !e.encryptionKey.has_value());
        QCOMPARE(r.mode, e.effectiveMode());
        // The fixture is asked for the inode because an entry may leave its own unset. The index
        // has to be the entry's place in b.entries.
        QCOMPARE(r.inodeNumber, b.inodeOf(i));
        QCOMPARE(r.userID, e.userID);
        QCOMPARE(r.groupID, e.groupID);
        QCOMPARE(r.lastModified, e.lastModified);
        QCOMPARE(r.lastStatusChange, e.lastStatusChange);
        QCOMPARE(r.birth, e.birth);
        QCOMPARE(r.size, e.effectiveSize());
        QCOMPARE(r.protectionClass, e.protectionClass);
        QCOMPARE(r.isFolder(), e.kind == Entry::Folder);
        // A freshly parsed map has been compared with nothing, so no record may carry a change
        // mark yet.
        QVERIFY(!r.added && !r.modified && !r.removed);
        // Checked for Manifest.db alone: a fileID column exists only there, and for these entries
        // it has to equal the id computed from domain and path.
        if (!mbdb) {
            QCOMPARE(r.inodeHigh, 0);
            QCOMPARE(r.storedFileId, id);
        }
    }
    if (encrypted) {
        // The parsed keys really are the per-file keys of the fixture.
        const Entry& e = b.entries.at(1);
        // Index 1 is the kik.sqlite file, which has a key; folders have none to unwrap.
        const MBDBParser::_MBDBItem r = map.items.value(fileId(e.domain, e.relativePath));
        // The stored key has four bytes in front of the wrapped key, and mid(4) skips them. The
        // class read from the same record picks the keybag key, so a wrong class or a shifted key
        // field makes the comparison fail.
        QCOMPARE(unwrapKeyForClass(m.keybag, r.protectionClass, r.encryptionKey.data.mid(4)),
            BackupFolderBuilder::fileKey(1));
    }
}

void tst_MBDBParserRead::duplicatesAndLastInode_data()
{
    QTest::addColumn<int>("manifest");
    QTest::newRow("Manifest.mbdb") << int(Manifest::Mbdb);
    QTest::newRow("Manifest.db") << int(Manifest::Db);
}

void tst_MBDBParserRead::duplicatesAndLastInode()
{
    QFETCH(int, manifest);
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest(manifest);
    Entry first = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("a"), "one");
    first.inode = 900; // the largest inode belongs to the record that gets replaced
    Entry second = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("a"), "two");
    second.inode = 5;
    second.size = 77;
    Entry other = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("b"), "x");
    other.inode = 10;
    // The repeated path comes last, with the other record in between, so replacing cannot depend
    // on the two being neighbours. Path a must end with size 77 from the second record.
    b.entries = { first, other, second };
    if (b.manifest == Manifest::Db) {
        // The stored fileID column plays no part (and is unique in Files).
        b.entries[1].storedFileId = QStringLiteral("0000000000000000000000000000000000000000");
        b.entries[2].storedFileId = QStringLiteral("1111111111111111111111111111111111111111");
    }
    b.writeThrow();

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    // Three records, two distinct ids.
    QCOMPARE(map.items.size(), 2);
    QCOMPARE(map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("a"))).size, qint64(77));
    QVERIFY(map.items.contains(fileId(QStringLiteral("HomeDomain"), QStringLiteral("b"))));
    // The inode 900 belongs to the first record for a, which is no longer in the map. lastInode
    // therefore has to be gathered while reading and cannot be computed from the surviving items,
    // which would give 10.
    QCOMPARE(map.lastInode, 900);
    if (b.manifest == Manifest::Db) {
        // storedFileId has to follow the record that won, so a carries the ones of entry 2. It is
        // kept beside the computed id, which remains the key of the map.
        QCOMPARE(map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("a"))).storedFileId,
            QStringLiteral("1111111111111111111111111111111111111111"));
        QCOMPARE(map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("b"))).storedFileId,
            QStringLiteral("0000000000000000000000000000000000000000"));
    }
}

void tst_MBDBParserRead::largeManifestInRowOrder()
{
    // Enough rows for the reader to enter them in several batches, with paths
    // that come again both within a batch and in later ones: each fileID keeps
    // the record read last, and lastInode follows the rows in their order.
    // Row r has path r % kPaths and the size 1000 + r / kPaths (its round).
    constexpr int kRows = 40000;
    // 40000 rows over 15000 paths make two full rounds and a third of 10000 rows. Paths 0 to 9999
    // therefore end in round 2 and the rest in round 1.
    constexpr int kPaths = 15000;
    // Kept in 32 bits, an inode above them reads as 7 and replaces any
    // lastInode; the last row's 50 then counts again, but only in row order.
    const auto inodeOf = [&](int r) { return r == kRows - 1 ? qint64(50) : r < kPaths ? 40 : 0x100000007LL; };
    // Building an archive for each row would be slow, so archives are shared by round and inode.
    // Four are enough: round 0 with 40, rounds 1 and 2 with the large inode, and round 2 with 50
    // for the last row.
    QHash<QPair<int, qint64>, QByteArray> descriptions;
    const auto descriptionOf = [&](int r) -> const QByteArray& {
        const QPair<int, qint64> key(r / kPaths, inodeOf(r));
        if (!descriptions.contains(key)) {
            Entry e = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("x"), "x");
            e.size = 1000 + key.first;
            descriptions.insert(key, mbFileArchive(e, key.second));
        }
        // The reference points into the hash and holds only until the next insert, so it has to be
        // used before descriptionOf is called again.
        return descriptions[key];
    };
    QTemporaryDir tmp;
    {
        // The inner block closes the database before the reader opens the same file.
        Sqlite3DB db;
        db.openThrow(tmp.filePath(QStringLiteral("Manifest.db")), Sqlite3DB::OpenReadWriteCreate);
        db.executeThrow(Sqlite3Sql("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                                   "flags INTEGER, file BLOB)"));
        // One transaction covers all the inserts; otherwise SQLite would commit each of the 40000
        // rows on its own, which is very slow.
        db.beginTran();
        for (int r = 0; r < kRows; ++r) {
            const QString path = QStringLiteral("Library/p%1").arg(r % kPaths);
            db.executeThrow(Sqlite3Sql("INSERT INTO Files VALUES (?, ?, ?, 1, ?)")
                                .addTextParam(QString::number(r)) // no real fileID: it plays no part
                                .addTextParam(QStringLiteral("HomeDomain"))
                                .addTextParam(path)
                                .addBlobParam(descriptionOf(r)));
        }
        db.commitTran();
    }
    // The expected value comes from the reader's rule applied row by row: compare in 64 bits,
    // store in 32. Round 0 gives 40, row 15000 turns that into 7, and row 39999 raises it to 50.
    qint32 lastInode = 0;
    for (int r = 0; r < kRows; ++r) {
        if (inodeOf(r) > qint64(lastInode))
            lastInode = qint32(inodeOf(r));
    }
    // Guards the test data itself. If the last row were entered before another row with the large
    // inode, the result would be 7, so 50 shows that the order was kept.
    QCOMPARE(lastInode, 50);

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    QCOMPARE(map.items.size(), kPaths);
    QCOMPARE(map.lastInode, lastInode);
    for (int p = 0; p < kPaths; ++p) {
        // Integer division finds the last round that still has path p. For p = 9999 it is 30000 /
        // 15000 = 2, giving row 39999; for p = 10000 it is 29999 / 15000 = 1, giving row 25000.
        const int lastRow = p + (kRows - 1 - p) / kPaths * kPaths;
        const auto it = map.items.constFind(fileId(QStringLiteral("HomeDomain"), QStringLiteral("Library/p%1").arg(p)));
        QVERIFY(it != map.items.constEnd());
        // Size and stored id are checked together because the size only tells the round, while the
        // id names the exact row. The message is built only on a mismatch, which keeps 15000
        // passes cheap.
        if (it->size != 1000 + lastRow / kPaths || it->storedFileId != QString::number(lastRow))
            QFAIL(qPrintable(QStringLiteral("path %1: size %2, row %3; the last row is %4")
                                 .arg(p)
                                 .arg(it->size)
                                 .arg(it->storedFileId)
                                 .arg(lastRow)));
    }
}

void tst_MBDBParserRead::bothManifestsReadsMbdb()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Both;
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("in-both"), "x"));
    b.writeThrow();
    // A record that only Manifest.mbdb has tells which manifest was read.
    MbdbRecord extra;
    extra.domain = QByteArray("MediaDomain");
    extra.path = QByteArray("only-in-mbdb");
    extra.inodeLow = 3;
    QFile f(tmp.filePath(QStringLiteral("Manifest.mbdb")));
    // Append keeps the record the fixture wrote and puts the extra one behind it. An MBDB file has
    // no record count to update, so this is enough to extend it.
    QVERIFY(f.open(QIODevice::Append));
    f.write(mbdbRecord(extra));
    f.close();

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    // Manifest.db alone would give one item here, and a merge of both would not be noticed by the
    // count, since in-both has the same id in each.
    QCOMPARE(map.items.size(), 2);
    QVERIFY(map.items.contains(fileId(QStringLiteral("MediaDomain"), QStringLiteral("only-in-mbdb"))));
}

void tst_MBDBParserRead::malformedMbdbRecordIsSkippedWhole()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Mbdb;
    b.writeThrow();

    // The fixture's manifest is replaced as a whole by bytes put together here, because the
    // builder writes entries and not deliberately odd records.
    QByteArray bytes = mbdbHeader();
    MbdbRecord noDomain; // absent domain, but a full record with properties
    noDomain.path = QByteArray("dropped");
    noDomain.digest = QByteArray(20, 'd');
    noDomain.inodeLow = 4000;
    // The property makes the record longer, so a reader that gave up right after the missing
    // domain would start the next record in the wrong place.
    noDomain.properties = { { QByteArray("n"), QByteArray("v") } };
    bytes += mbdbRecord(noDomain);
    MbdbRecord emptyDomain = noDomain;
    // A present string of length zero, unlike the absent domain above. Both kinds have to be
    // dropped.
    emptyDomain.domain = QByteArray("");
    bytes += mbdbRecord(emptyDomain);
    MbdbRecord many; // a property count above 127
    many.domain = QByteArray("HomeDomain");
    many.path = QByteArray("many");
    many.inodeLow = 12;
    // The count is stored in one byte, and 200 read as a signed byte would be -56. The properties
    // would then stay unread and be taken for the next record.
    for (int i = 0; i < 200; ++i)
        many.properties.append({ QByteArray::number(i), QByteArray("v") });
    bytes += mbdbRecord(many);
    // An ordinary record at the end shows that the reader was still in step after the dropped
    // records and the long property list.
    MbdbRecord after;
    after.domain = QByteArray("HomeDomain");
    after.path = QByteArray("after");
    after.mode = 0x81A4;
    after.size = 42;
    after.inodeLow = 13;
    bytes += mbdbRecord(after);
    QFile f(tmp.filePath(QStringLiteral("Manifest.mbdb")));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    QCOMPARE(map.items.size(), 2);
    const MBDBParser::_MBDBItem manyItem
        = map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("many")));
    QCOMPARE(manyItem.properties.size(), 200);
    // The last name shows that the properties were read to the end and in order, not merely
    // counted.
    QCOMPARE(manyItem.properties.last().name.toString(), QStringLiteral("199"));
    const MBDBParser::_MBDBItem afterItem
        = map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("after")));
    QCOMPARE(afterItem.size, qint64(42));
    QCOMPARE(afterItem.mode, quint16(0x81A4));
    // The dropped records' inodes still count: they were read.
    QCOMPARE(map.lastInode, 13);
}

void tst_MBDBParserRead::damagedManifests_data()
{
    QTest::addColumn<QByteArray>("mbdb"); // Manifest.mbdb bytes, or empty for the Manifest.db cases
    QTest::addColumn<QByteArray>("db"); // Manifest.db bytes
    QTest::addColumn<int>("records"); // -1: must fail
    QTest::addColumn<QString>("error"); // part of the error text

    MbdbRecord r;
    r.domain = QByteArray("HomeDomain");
    r.path = QByteArray("Library/x");
    r.size = 12345;
    const QByteArray whole = mbdbHeader() + mbdbRecord(r);
    const QString ends = QStringLiteral("Manifest.mbdb: the file ends too early.");
    // A header without records, and even a file too short for a header, reads as an empty manifest
    // and raises no error.
    QTest::newRow("header only") << mbdbHeader() << QByteArray() << 0 << QString();
    QTest::newRow("shorter than the header") << QByteArray("mbd") << QByteArray() << 0 << QString();
    QTest::newRow("one whole record") << whole << QByteArray() << 1 << QString();
    // With no properties, the record ends in the size, the class and the property count. Cutting
    // five bytes therefore takes the last two fields and part of the size.
    QTest::newRow("cut in the size field") << whole.left(whole.size() - 5) << QByteArray() << -1 << ends;
    QTest::newRow("cut in the domain") << whole.left(12) << QByteArray() << -1 << ends;
    // The length says 5 but only two bytes follow. The size argument is needed because the data
    // begins with a zero byte, and the literal is split so that the letters are not read as part
    // of the hex escape.
    QTest::newRow("cut after a string length") << (whole
        + QByteArray("\x00\x05"
                     "ab",
            4)) << QByteArray() << -1 << ends;
    // 0xFFFE is the largest length that is not the marker for an absent string. The reader has to
    // compare it with the bytes that are left before taking them.
    QTest::newRow("huge announced length") << (whole
        + QByteArray("\xff\xfe"
                     "abc",
            5)) << QByteArray() << -1 << ends;
    QTest::newRow("Manifest.db is not a database")
        << QByteArray() << QByteArray(4096, 'z') << -1 << QStringLiteral("not a database");
    // SQLite opens a file of zero bytes as an empty database, so the failure comes later, from the
    // missing Files table. QByteArray("") is empty but not null, which is how the test knows to
    // write a Manifest.db.
    QTest::newRow("Manifest.db is empty") << QByteArray() << QByteArray("") << -1 << QStringLiteral("Files");
}

void tst_MBDBParserRead::damagedManifests()
{
    QFETCH(QByteArray, mbdb);
    QFETCH(QByteArray, db);
    QFETCH(int, records);
    QFETCH(QString, error);

    QTemporaryDir tmp;
    // isNull picks the file, not isEmpty; with isEmpty the row for an empty Manifest.db would
    // write a Manifest.mbdb instead.
    QFile f(tmp.filePath(db.isNull() ? QStringLiteral("Manifest.mbdb") : QStringLiteral("Manifest.db")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(db.isNull() ? mbdb : db);
    f.close();

    BackupManifest m(tmp.path());
    if (records >= 0) {
        QCOMPARE(MBDBParser::parse(m).items.size(), records);
        return;
    }
    const QString text = parseError(m);
    QVERIFY(!text.isEmpty());
    if (!error.isEmpty())
        QVERIFY2(text.contains(error), qPrintable(text));
}

void tst_MBDBParserRead::specialSideFileOfManifestDb_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("journal") << QStringLiteral("-journal");
    QTest::newRow("WAL") << QStringLiteral("-wal");
    QTest::newRow("WAL index") << QStringLiteral("-shm");
}

// A FIFO beside a backup's Manifest.db where SQLite looks for a hot journal
// (or a WAL) would hold the reading thread, the window's, for ever: it is
// refused, by name, before SQLite opens the manifest.
void tst_MBDBParserRead::specialSideFileOfManifestDb()
{
    QFETCH(QString, suffix);
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.entries = sampleEntries();
    b.writeThrow();
    const QString side = tmp.filePath(QStringLiteral("Manifest.db") + suffix);
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // in this test does so by itself.
    QCOMPARE(::mkfifo(QFile::encodeName(side).constData(), 0600), 0);

    BackupManifest m(tmp.path());
    QString text;
    {
        // The watchdog turns a hang into a failed check. It is disarmed before fired is asked, so
        // the answer concerns the parse alone.
        PipeWatchdog watchdog({ side }, 15000);
        text = parseError(m);
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the reader waited on the FIFO");
    }
    // The whole text is compared, path included, so the message has to name the side file and not
    // Manifest.db.
    QCOMPARE(text,
        QStringLiteral("%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.")
            .arg(side));
}

void tst_MBDBParserRead::wrongPasswordForDescriptions()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.entries = sampleEntries();
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    // The database itself stays readable, so the wrong password is first noticed at a description
    // and not when the manifest is opened.
    bag.twoStep = false;
    b.encryptWith(bag, true);
    b.writeThrow();

    BackupManifest m(tmp.path());
    // The passcode is set directly, without setPasscodeNoUIThrow, so that the wrong password gets
    // as far as parse.
    m.passcode = QStringLiteral("not the password");
    const QString text = parseError(m);
    QCOMPARE(text,
        QStringLiteral("A file description of the manifest could not be decrypted: The data does not decrypt with its "
                       "key: the key is wrong or the file is damaged."));
}

void tst_MBDBParserRead::saltWithoutPassword()
{
    // A salt row means nothing without a password: descriptions are plain.
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.entries = sampleEntries();
    // Decryption of descriptions needs both a salt and a password. This half supplies only the
    // salt, and the second half only the password.
    b.dbProperties.insert(QStringLiteral("salt"), "some salt");
    b.writeThrow();
    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    QCOMPARE(map.items.size(), b.entries.size());
    // And a password with no salt row reads plain archives too.
    QTemporaryDir tmp2;
    BackupFolderBuilder b2(tmp2.path());
    b2.manifest = Manifest::Db;
    b2.entries = sampleEntries();
    b2.writeThrow();
    BackupManifest m2(tmp2.path());
    m2.passcode = QStringLiteral("pw");
    QCOMPARE(MBDBParser::parse(m2).items.size(), b2.entries.size());
}

void tst_MBDBParserRead::descriptionDetails()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    // The digest is then archived as an NSData object instead of plain bytes, and the reader has
    // to give the same 20 bytes of SHA-1 for both forms.
    b.archive.digestAsNSData = true;
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("nsdata"), "abc"));
    Entry noDigest = Entry::folder(QStringLiteral("HomeDomain"), QStringLiteral("nodigest"));
    b.add(noDigest);
    Entry emptyTarget = Entry::link(QStringLiteral("HomeDomain"), QStringLiteral("emptytarget"), QString());
    b.add(emptyTarget);
    Entry garbage = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("garbage"), "g");
    // A file column that cannot be read costs the record its details only. Domain and path come
    // from their own columns, so the item stays in the map with mode and size 0.
    garbage.rawFileColumn = QByteArray("not a property list");
    b.add(garbage);
    Entry empty = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("empty"), "e");
    empty.rawFileColumn = QByteArray();
    b.add(empty);
    Entry noDomain = Entry::file(QString(), QStringLiteral("nodomain"), "n");
    b.add(noDomain);
    b.writeThrow();

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    QCOMPARE(map.items.size(), 5); // the row without a domain is dropped
    const auto item
        = [&](const char* path) { return map.items.value(fileId(QStringLiteral("HomeDomain"), QLatin1String(path))); };
    QCOMPARE(item("nsdata").digest.data, QCryptographicHash::hash("abc", QCryptographicHash::Sha1));
    QCOMPARE(item("nodigest").digest.length, quint16(0xFFFF));
    // An empty link target is reported as absent, with the same marker as a missing digest.
    QCOMPARE(item("emptytarget").linkTarget.length, quint16(0xFFFF));
    QCOMPARE(item("garbage").mode, quint16(0));
    QCOMPARE(item("garbage").relativePath.toString(), QStringLiteral("garbage"));
    QCOMPARE(item("empty").size, qint64(0));
}

void tst_MBDBParserRead::expandingDescriptionIsDamaged_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("padding"); // unused objects: past the direct reader's object count
    QTest::addColumn<bool>("damaged");
    // Four levels stay at a few dozen nodes, so this row shows that sharing alone is accepted and
    // Size and Mode are read. Twenty levels double past a million.
    QTest::newRow("shared arrays, a few levels") << 4 << 0 << false;
    QTest::newRow("shared arrays, expanding far") << 20 << 0 << true;
    QTest::newRow("shared arrays, expanding far, general reader") << 20 << 5000 << true;
}

void tst_MBDBParserRead::expandingDescriptionIsDamaged()
{
    // An MBFile archive whose record carries arrays that each hold the next one
    // twice: a description of a few hundred bytes that would expand to two
    // million nodes. Such a description is damaged: the record keeps no field
    // of it, and the record beside it is read as usual.
    QFETCH(int, levels);
    QFETCH(int, padding);
    QFETCH(bool, damaged);
    BinaryPlistWriter w;
    // Keyed archives keep $null at index 0 of $objects. The record is therefore at index 1, and
    // that is what uid(1) under root refers to.
    const int null = w.ascii("$null");
    const int junk = w.doublingArrays(levels);
    const int record = w.dict({ w.ascii("Size"), w.ascii("Mode"), w.ascii("Junk") },
        { w.integer(42), w.integer(0x81A4), w.array({ junk, junk }) });
    const int objects = w.array({ null, record });
    const int top = w.dict({ w.ascii("root") }, { w.uid(1) });
    // Nothing refers to these integers. They only raise the number of objects in the file, so that
    // the general reader has to detect the expansion too.
    for (int i = 0; i < padding; ++i)
        w.integer(quint64(i));
    const QByteArray archive = w.bytes(w.dict({ w.ascii("$objects"), w.ascii("$top") }, { objects, top }));

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    Entry hostile = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("hostile"), "h");
    hostile.rawFileColumn = archive;
    b.add(hostile);
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("plain"), "plain"));
    b.writeThrow();

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    const MBDBParser::_MBDBItem read = map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("hostile")));
    // The sizes and modes sit beside the expanding arrays in the same dictionary, so zeros show
    // that the description was rejected as a whole and not cut off at Junk.
    QCOMPARE(read.size, damaged ? 0 : 42);
    QCOMPARE(read.mode, quint16(damaged ? 0 : 0x81A4));
    QCOMPARE(map.items.value(fileId(QStringLiteral("HomeDomain"), QStringLiteral("plain"))).size, 5);
}

void tst_MBDBParserRead::fileDescCipher_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("opensslCipher");
    QTest::newRow("AES-128 (the description key)")
        << MBDBParser::fileDescKey("password", "salt") << QStringLiteral("-aes-128-cbc");
    QTest::newRow("AES-192") << BackupFixtureCrypto::bytes(24, 9) << QStringLiteral("-aes-192-cbc");
    QTest::newRow("AES-256") << BackupFixtureCrypto::bytes(32, 9) << QStringLiteral("-aes-256-cbc");
}

void tst_MBDBParserRead::fileDescCipher()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, opensslCipher);
    // The key is the first 16 bytes of SHA-1 over password and salt joined without a separator,
    // which makes it an AES-128 key.
    QCOMPARE(MBDBParser::fileDescKey("password", "salt"),
        QCryptographicHash::hash("passwordsalt", QCryptographicHash::Sha1).left(16));

    const QByteArray plain = BackupFixtureCrypto::bytes(1000, 3);
    const QByteArray cipher = MBDBParser::encryptFileDescThrow(plain, key);
    // Padding fills the last block: 1000 bytes need 63 blocks of 16, which is 1008. Input that
    // already fits gets a whole block more, so empty data becomes 16 bytes.
    QCOMPARE(cipher.size(), 1008);
    QCOMPARE(MBDBParser::decryptFileDescThrow(cipher, key), plain);
    QCOMPARE(MBDBParser::encryptFileDescThrow(QByteArray(), key).size(), 16);
    // Empty input gives empty output before the key is looked at; the three-byte key would
    // otherwise be refused for its size.
    QVERIFY(MBDBParser::decryptFileDescThrow(QByteArray(), QByteArray("bad")).isEmpty());

    // The checks above have already run at this point, so a system without the program loses only
    // the comparison with an independent implementation.
    if (!TestTools::haveProgram(QStringLiteral("openssl")))
        QSKIP("openssl is not installed");
    // The fixed IV, judged by openssl enc.
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("openssl"),
        { QStringLiteral("enc"), QStringLiteral("-d"), opensslCipher, QStringLiteral("-K"),
            QString::fromLatin1(key.toHex()), QStringLiteral("-iv"),
            QStringLiteral("9e4b71c2d85fa36e1b7c94d2e5a8f31c") },
        cipher);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, plain);
}

void tst_MBDBParserRead::fileDescCipherErrors()
{
    // Runs one direction and returns the error text, or an empty string if nothing was thrown. The
    // results of the calls are dropped because only the failure matters here.
    const auto error = [](bool encrypt, const QByteArray& data, const QByteArray& key) {
        try {
            encrypt ? MBDBParser::encryptFileDescThrow(data, key) : MBDBParser::decryptFileDescThrow(data, key);
        } catch (const std::runtime_error& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    // AES takes keys of 16, 24 or 32 bytes, so 20 fits none of them. The text names the direction,
    // which is why both are checked.
    QCOMPARE(error(false, "x", QByteArray(20, 'k')),
        QStringLiteral("A file description of the manifest could not be decrypted: its key has an unusable size."));
    QCOMPARE(error(true, "x", QByteArray(20, 'k')),
        QStringLiteral("A file description of the manifest could not be encrypted: its key has an unusable size."));
    // The key is usable here, but 17 bytes are not a whole number of 16-byte blocks. The message
    // is the same as for a wrong key, since the reader reports both as data that does not decrypt.
    QCOMPARE(error(false, QByteArray(17, 'x'), QByteArray(16, 'k')),
        QStringLiteral("A file description of the manifest could not be decrypted: The data does not decrypt with its "
                       "key: the key is wrong or the file is damaged."));
}

// Runs the cases under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_MBDBParserRead)
#include "tst_MBDBParserRead.moc"
