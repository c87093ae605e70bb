// Writing a manifest back (MBDBParser::save2File, the field writers, the MBFile
// archive), judged by the fixture's own encoders, python3's plistlib, the sqlite3
// shell and our reader.
#include "backup/BackupManifest.h"
#include "backup/MBDBParser.h"
#include "foundation/PlistCFType.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/TestTools.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <stdexcept>

using namespace BackupFixture;

namespace {

const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
// The dash sorts before the G in byte order, so rows of kApp come ahead of rows of kGroup in the
// "order by domain" query of manifestDbRows.
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");

// Copies the encryption flag, keybag and manifest key from the builder into the manifest; a value
// the builder lacks becomes false or an empty array. Call it after the builder has been given its
// encryption and before setPasscodeNoUIThrow, as manifestDbEncrypted does.
void takeInfo(BackupManifest& m, const BackupFolderBuilder& b)
{
    m.info.IsEncrypted = b.info.isEncrypted.value_or(false);
    m.info.BackupKeyBag = b.info.backupKeyBag.value_or(QByteArray());
    m.info.ManifestKey = b.info.manifestKey.value_or(QByteArray());
}

// Renders a counted string as length and hex bytes, so that "v" gives "1:76". An absent string
// gives "-" and an empty one "0:", which keeps the two apart in comparisons.
QString bin(const MBDBParser::_MBDBBinary& v)
{
    if (v.length == 0xFFFF)
        return QStringLiteral("-");
    // The stored length is printed next to the bytes and not derived from them, so a length that
    // disagrees with its data shows up as a difference.
    return QStringLiteral("%1:%2").arg(v.length).arg(QString::fromLatin1(v.data.toHex()));
}

// Every field of a record, so that a QCOMPARE names what differs.
QString describe(const MBDBParser::_MBDBItem& r)
{
    QStringList props;
    // Properties are listed in their stored order, so two records with the same pairs in a
    // different order count as different.
    for (const MBDBParser::_MBDBProperty& p : r.properties)
        props << bin(p.name) + QLatin1Char('=') + bin(p.value);
    // The five strings go in through one multi-argument call, which fills %1 to %5 in a single
    // pass; each later arg fills the lowest number still left, so the calls must stay in the order
    // of the placeholders. The mode is printed in octal: 0x81A4 reads 100644. The added, modified
    // and removed marks and storedFileId are not part of the text, so a comparison through it says
    // nothing about them.
    return QStringLiteral("%1 %2 t=%3 d=%4 k=%5 mode=%6 ino=%7/%8 uid=%9 gid=%10 times=%11,%12,%13 size=%14 cls=%15 "
                          "props=[%16]")
        .arg(bin(r.domain), bin(r.relativePath), bin(r.linkTarget), bin(r.digest), bin(r.encryptionKey))
        .arg(r.mode, 0, 8)
        .arg(r.inodeHigh)
        .arg(r.inodeNumber)
        .arg(r.userID)
        .arg(r.groupID)
        .arg(r.lastModified)
        .arg(r.lastStatusChange)
        .arg(r.birth)
        .arg(r.size)
        .arg(int(r.protectionClass))
        .arg(props.join(QLatin1Char(',')));
}

// One line per record, made of its map key and its fields. Sorting makes two maps comparable
// without depending on the order in which the container iterates.
QStringList describeAll(const MBDBParser::MBDBItemMap& map)
{
    QStringList out;
    for (auto it = map.items.cbegin(); it != map.items.cend(); ++it)
        out << it.key() + QLatin1Char(' ') + describe(it.value());
    out.sort();
    return out;
}

// Every file below the folder with the SHA-1 of its bytes.
QStringList folderHashes(const QString& folder)
{
    // Comparing two of these lists shows a file that was changed, added or deleted, which is how
    // the failure tests prove that a refused save left the folder as it was. The list is sorted
    // because QDirIterator promises no order.
    QStringList out;
    // Hidden files and subfolders are included, so that a temporary file left behind under a
    // dotted name also changes the list.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out << path + QLatin1Char(' ') + QString::fromLatin1(MBDBParser::readFileHash(path).toHex());
    }
    out.sort();
    return out;
}

// Returns the message of the exception that save2File threw, or an empty string when it succeeded.
// Only std::runtime_error is caught; another exception type passes through to the caller.
QString saveError(QList<MBDBParser::_MBDBItem> items, BackupManifest& m)
{
    try {
        MBDBParser::save2File(items, m);
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Builds a value through setVal, so its length follows from the bytes. The length has 16 bits:
// 70,000 bytes give 70000 - 65536 = 4464, a mismatch the failure tests rely on. A string literal
// passed in ends at its first NUL.
MBDBParser::_MBDBBinary binary(const QByteArray& bytes)
{
    MBDBParser::_MBDBBinary v;
    v.setVal(bytes);
    return v;
}

// Runs a script with python3 -c and parses what it prints as JSON; the arguments arrive in
// sys.argv from index 1 on. A failed run only warns and then yields an empty object, so the
// caller's own comparisons are what fail the test.
QJsonValue python(const QString& script, const QStringList& args)
{
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("python3"), QStringList { QStringLiteral("-c"), script } + args);
    if (r.exitCode != 0)
        qWarning("python3 failed: %s", r.err.constData());
    const QJsonDocument doc = QJsonDocument::fromJson(r.out);
    // Output that is not valid JSON gives a null document, which ends up here as an empty object.
    // Callers may still index into it: Qt returns an undefined value for a missing key or
    // position.
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// An MBFile archive as plistlib sees it: the objects with UIDs as {"uid": n}
// and bytes as hex, and the MBFile's keys in file order.
const char* kArchiveScript = R"(
import json, plistlib, sys
def plain(v):
    if isinstance(v, plistlib.UID): return {'uid': v.data}
    if isinstance(v, bytes): return v.hex()
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
out = []
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    p = plistlib.loads(data)
    out.append({'binary': data[:6] == b'bplist', 'rootKeys': list(p.keys()), 'archiver': p['$archiver'],
                'version': p['$version'], 'top': plain(p['$top']), 'objects': plain(p['$objects']),
                'fileKeys': list(p['$objects'][1].keys())})
print(json.dumps(out))
)";

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for its namesake. Each test builds its own temporary folder, so none depends on what another one
// wrote. A failed check returns from the slot at once, and QTemporaryDir then removes the folder.
class tst_MBDBWriter : public QObject
{
    Q_OBJECT

private slots:
    void fieldWriters_data();
    void fieldWriters();
    void fieldWriterFailures();
    void emptyMbdbIsTheHeader();
    void mbdbRewrittenByteForByte();
    void mbdbOrderAndRemovedRecords();
    void mbdbFailureKeepsTheOldManifest();
    void mbFileArchive_data();
    void mbFileArchive();
    void mbFileArchiveReadBack();
    void manifestDbRows_data();
    void manifestDbRows();
    void manifestDbEncrypted_data();
    void manifestDbEncrypted();
    void manifestDbFailureKeepsTheOldManifest();
    void manifestDbRowsByTheirStoredFileId();
};

void tst_MBDBWriter::fieldWriters_data()
{
    QTest::addColumn<int>("kind"); // 0 int16, 1 int32, 2 byte, 3 string
    // Kinds 0 to 2 use the number and leave length and bytes unused; kind 3 does the reverse.
    QTest::addColumn<quint32>("number");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("16-bit") << 0 << 0x41C0u << 0 << QByteArray() << QByteArray::fromHex("41c0");
    // The top bit is set and the four bytes differ, so a wrong byte order or a sign extension
    // would change the result.
    QTest::newRow("32-bit") << 1 << 0x89abcdefu << 0 << QByteArray() << QByteArray::fromHex("89abcdef");
    // 0xFC is above 127, so it comes back from the signed byte reader as -4; the comparison casts
    // the expected number to qint8 for that reason.
    QTest::newRow("byte") << 2 << 0xFCu << 0 << QByteArray() << QByteArray::fromHex("fc");
    // An absent string is the length 0xFFFF with no bytes after it, while an empty one is the
    // length 0. The two rows hold the writer and the reader to that difference.
    QTest::newRow("absent string") << 3 << 0u << 0xFFFF << QByteArray() << QByteArray::fromHex("ffff");
    QTest::newRow("empty string") << 3 << 0u << 0 << QByteArray() << QByteArray::fromHex("0000");
    // The size is passed explicitly because the value holds a NUL; without it the array would end
    // after "a". The length prefix 0003 counts the NUL as well.
    QTest::newRow("string") << 3 << 0u << 3 << QByteArray("a\0b", 3) << QByteArray::fromHex("0003610062");
}

void tst_MBDBWriter::fieldWriters()
{
    QFETCH(int, kind);
    QFETCH(quint32, number);
    QFETCH(int, length);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);

    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("f"));
    MBDBParser::_MBDBBinary value;
    // Length and data are set one by one and not through binary(), because the absent string needs
    // the length 0xFFFF with empty data.
    value.length = quint16(length);
    value.data = bytes;
    {
        // The inner scope closes the file, which flushes its buffer; without that, the read below
        // could miss bytes that had not reached the disk yet.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        switch (kind) {
        case 0:
            g_writeInt16(f, quint16(number));
            break;
        case 1:
            g_writeInt32(f, number);
            break;
        case 2:
            g_writeByte(f, char(number));
            break;
        default:
            g_writeBinary(f, value);
            break;
        }
    }
    QCOMPARE(TestTools::readFile(path), expected);

    // The readers take back what the writers wrote.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    switch (kind) {
    case 0:
        QCOMPARE(quint32(g_readInt16(f)), number);
        break;
    case 1:
        QCOMPARE(g_readInt32(f), number);
        break;
    case 2:
        QCOMPARE(g_readByte(f), qint8(number));
        break;
    default: {
        const MBDBParser::_MBDBBinary back = g_readBinary(f);
        QCOMPARE(back.length, value.length);
        QCOMPARE(back.data, value.data);
    }
    }
    // The reader must consume exactly what the writer produced. In a manifest the next field
    // starts right there, so a byte too many or too few would shift the rest of the record.
    QVERIFY(f.atEnd());
}

void tst_MBDBWriter::fieldWriterFailures()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("f"));
    {
        // Both refusals share one open file, which closes at the end of this scope. The check for
        // an empty file afterwards therefore also sees bytes that would still have sat in the
        // buffer.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 70,000 bytes: setVal cuts the length to 16 bits, the bytes would not match it.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_writeBinary(f, binary(QByteArray(70000, 'x'))));
        // A length that claims more bytes than the value has.
        MBDBParser::_MBDBBinary shortValue;
        // Set by hand, since setVal would have stored the matching length 3.
        shortValue.length = 5;
        shortValue.data = "abc";
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_writeBinary(f, shortValue));
    }
    QCOMPARE(TestTools::readFile(path), QByteArray()); // refused before anything went out

    // The file exists by now, so opening it for reading succeeds and each write to it fails. All
    // four writers have to turn that failed write into an exception instead of dropping the field
    // silently.
    QFile readOnly(path);
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_writeInt16(readOnly, 1));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_writeInt32(readOnly, 1));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_writeByte(readOnly, 1));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_writeBinary(readOnly, binary("abc")));
}

void tst_MBDBWriter::emptyMbdbIsTheHeader()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    // The folder starts with one record, so the save has to replace existing content and cannot
    // pass by leaving the file alone.
    b.add(Entry::file(kApp, QStringLiteral("Documents/a"), "aaa"));
    b.writeThrow();

    BackupManifest m(tmp.path());
    MBDBParser::save2File({}, m);
    // The six bytes are "mbdb" followed by 05 and 00. With no records the manifest is just this
    // header, and the parser must accept it and return an empty map.
    QCOMPARE(TestTools::readFile(tmp.filePath(QStringLiteral("Manifest.mbdb"))), QByteArray::fromHex("6d6264620500"));
    QCOMPARE(MBDBParser::parse(m).items.size(), 0);
}

void tst_MBDBWriter::mbdbRewrittenByteForByte()
{
    // Records in manifest order, with what a rewrite must keep: empty and absent
    // strings apart, a high inode half, properties with an absent value.
    QList<MbdbRecord> records;
    MbdbRecord root;
    root.domain = kApp.toUtf8();
    root.path = QByteArray("");
    root.target = QByteArray(""); // empty, not absent
    // The three modes of this test cover the three kinds of entry. In octal 0x41ED is 040755, a
    // folder; 0x81A4 is 0100644, a regular file; 0xA1ED is 0120755, a symbolic link.
    root.mode = 0x41ED;
    root.inodeLow = 1;
    records << root;
    MbdbRecord file;
    file.domain = kApp.toUtf8();
    file.path = QByteArray("Documents/kik.sqlite");
    file.digest = QCryptographicHash::hash("x", QCryptographicHash::Sha1);
    file.encryptionKey = BackupFixtureCrypto::bytes(44, 7);
    file.mode = 0x81A4;
    // The two inode halves hold different values and the low one has its top bit set, so swapped
    // halves or a sign extension would show in the bytes.
    file.inodeHigh = 0x01020304;
    file.inodeLow = 0xF0000001u;
    file.userID = 501;
    file.groupID = 20;
    file.lastModified = 1700000000;
    file.lastStatusChange = 1700000100;
    file.birth = 1690000000;
    // The size needs more than 32 bits (0x123456789a is 78187493530), so a writer that cut it to
    // four significant bytes would fail the comparison.
    file.size = 0x123456789aULL;
    file.protectionClass = 4;
    file.properties = { { QByteArray("n"), QByteArray("v") }, { QByteArray("m"), std::nullopt } };
    records << file;
    MbdbRecord link;
    link.domain = kApp.toUtf8();
    link.path = QByteArray("Library/l");
    link.target = QByteArray("../x");
    link.mode = 0xA1ED;
    link.inodeLow = 3;
    records << link;

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    // The builder supplies only Manifest.plist here. Manifest.mbdb is put together below from raw
    // records, because the test needs exact control over absent and empty strings.
    b.writeManifestPlistThrow();
    QByteArray original = mbdbHeader();
    for (const MbdbRecord& r : records)
        original += mbdbRecord(r);
    {
        QFile f(tmp.filePath(QStringLiteral("Manifest.mbdb")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(original);
    }

    BackupManifest m(tmp.path());
    const MBDBParser::MBDBItemMap before = MBDBParser::parse(m);
    QCOMPARE(before.items.size(), 3);
    // values() follows the order of the map and not that of the file. The byte comparison below
    // therefore also requires save2File to bring the records back into manifest order itself.
    MBDBParser::save2File(before.items.values(), m);

    // Compared as hex so that a mismatch prints as readable text; raw bytes with NULs would not.
    QCOMPARE(TestTools::readFile(tmp.filePath(QStringLiteral("Manifest.mbdb"))).toHex(), original.toHex());
    QCOMPARE(describeAll(MBDBParser::parse(m)), describeAll(before));
    // Nothing but the manifest itself was left behind.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files, QDir::Name),
        (QStringList { QStringLiteral("Manifest.mbdb"), QStringLiteral("Manifest.plist") }));
}

void tst_MBDBWriter::mbdbOrderAndRemovedRecords()
{
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is not installed (scripts/install-deps.sh installs it)");

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    // The domains and paths differ only by case in places and are added out of order, so the
    // result tells a byte-wise sort from one that ignores case.
    b.add(Entry::file(QStringLiteral("a"), QStringLiteral("x"), "1"));
    b.add(Entry::file(QStringLiteral("B"), QStringLiteral("x"), "2"));
    b.add(Entry::file(QStringLiteral("b"), QStringLiteral("y"), "3"));
    b.add(Entry::file(QStringLiteral("b"), QStringLiteral("Y"), "4"));
    b.add(Entry::file(QStringLiteral("A"), QStringLiteral("gone"), "5"));
    b.writeThrow();

    BackupManifest m(tmp.path());
    MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    // Removed wins over the other marks; marks do not matter otherwise.
    MBDBParser::_MBDBItem& gone = map.items[MBDBParser::getFileHashName(QStringLiteral("A"), QStringLiteral("gone"))];
    // Carrying the other two marks as well, this record would be written if either of them were
    // looked at before removed.
    gone.removed = true;
    gone.modified = true;
    gone.added = true;
    map.items[MBDBParser::getFileHashName(QStringLiteral("b"), QStringLiteral("y"))].modified = true;
    MBDBParser::_MBDBItem added;
    added.domain = binary("B");
    added.relativePath = binary("a");
    added.added = true;
    // backupFileName() is called once domain and path are set, as the map key has to match
    // getFileHashName for the same pair.
    map.items.insert(added.backupFileName(), added);
    MBDBParser::save2File(map.items.values(), m);

    // The domain and path of each record, read by a reader written from the format.
    const QJsonArray names = python(QStringLiteral(R"(
import json, struct, sys
d = open(sys.argv[1], 'rb').read()
pos = 6
def s():
    global pos
    n, = struct.unpack('>H', d[pos:pos+2]); pos += 2
    if n == 0xFFFF: return None
    v = d[pos:pos+n]; pos += n
    return v
out = []
while pos < len(d):
    dom = s().decode(); path = s().decode(); s(); s(); s()
    pos += 39
    n = d[pos]; pos += 1
    for _ in range(2 * n): s()
    out.append(dom + '/' + path)
print(json.dumps(out))
)"),
        { tmp.filePath(QStringLiteral("Manifest.mbdb")) })
                                 .toArray();
    // The script skips the six header bytes, then reads five strings per record and keeps the
    // first two. The 39 bytes it jumps over are the fixed part: mode 2, inode 8, user and group 8,
    // three times 12, size 8 and protection class 1. The next byte counts the properties, each of
    // which is two strings.
    QStringList order;
    for (const QJsonValue& v : names)
        order << v.toString();
    // Upper case comes first in byte order: B is 0x42 and a is 0x61, so domain B leads, and within
    // domain b the path Y (0x59) precedes y (0x79). The domain decides before the path. A/gone is
    // missing because it was marked removed.
    QCOMPARE(order,
        (QStringList { QStringLiteral("B/a"), QStringLiteral("B/x"), QStringLiteral("a/x"), QStringLiteral("b/Y"),
            QStringLiteral("b/y") }));
}

void tst_MBDBWriter::mbdbFailureKeepsTheOldManifest()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.add(Entry::file(kApp, QStringLiteral("a"), "1"));
    b.add(Entry::file(kApp, QStringLiteral("b"), "2"));
    b.writeThrow();
    // Taken after the builder has written the backup and before the save, so it is the state a
    // failed save must leave behind.
    const QStringList before = folderHashes(tmp.path());

    BackupManifest m(tmp.path());
    MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    // The last record in manifest order cannot be encoded: the failure comes
    // after the other records went out.
    MBDBParser::_MBDBItem bad;
    // "zzz" sorts after kApp, whose first letter is a capital A, which places this record last.
    bad.domain = binary("zzz");
    // The stored length is 4464 while the data has 70,000 bytes, and g_writeBinary refuses such a
    // mismatch.
    bad.relativePath = binary(QByteArray(70000, 'p'));
    map.items.insert(bad.backupFileName(), bad);
    QVERIFY(!saveError(map.items.values(), m).isEmpty());
    // Equality here means more than an unchanged manifest: the partly written output must not
    // remain in the folder either.
    QCOMPARE(folderHashes(tmp.path()), before);
}

void tst_MBDBWriter::mbFileArchive_data()
{
    QTest::addColumn<bool>("withDigest");
    QTest::addColumn<bool>("withKey");
    // The smallest archive holds four objects: $null, the MBFile, its path and the MBFile class. A
    // digest adds one object, and a key adds two, the data object and its class, so both together
    // give 4 + 1 + 2 = 7. The MBFile class comes last, so fileClass is objects - 1 in each row.
    QTest::addColumn<int>("objects");
    QTest::addColumn<int>("fileClass");
    QTest::newRow("folder: no digest, no key") << false << false << 4 << 3;
    QTest::newRow("digest only") << true << false << 5 << 4;
    QTest::newRow("key only") << false << true << 6 << 5;
    QTest::newRow("digest and key") << true << true << 7 << 6;
}

void tst_MBDBWriter::mbFileArchive()
{
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is not installed (scripts/install-deps.sh installs it)");
    QFETCH(bool, withDigest);
    QFETCH(bool, withKey);
    QFETCH(int, objects);
    QFETCH(int, fileClass);

    MBDBParser::_MBDBItem item;
    item.domain = binary(kApp.toUtf8());
    // The two escaped bytes are the UTF-8 form of one non-ASCII letter, so the check on object 2
    // shows that the path is stored as text and survives the conversion.
    item.relativePath = binary("Documents/f\xc3\xbcr.txt");
    // A link target is set on purpose: the archive must not carry it, which the check for the
    // missing Target key confirms further down.
    item.linkTarget = binary("ignored");
    item.digest = withDigest ? binary(QByteArray(20, '\x11')) : binary(QByteArray()); // empty counts as none
    if (withKey)
        item.encryptionKey = binary(QByteArray(44, '\x22'));
    item.mode = 0x81A4;
    // Inode number and size both exceed 32 bits here, so a truncated integer in the archive would
    // be noticed.
    item.inodeNumber = 0x1122334455LL;
    item.userID = 501;
    item.groupID = 502;
    item.lastModified = 1700000001;
    item.lastStatusChange = 1700000002;
    item.birth = 1700000003;
    item.size = 0x7777777777LL;
    item.protectionClass = 4;

    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("a.plist"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(MBDBParser::mbFilePlist(item));
    }
    const QJsonObject a = python(QString::fromLatin1(kArchiveScript), { path }).toArray().at(0).toObject();
    QVERIFY(a.value(QLatin1String("binary")).toBool());
    QCOMPARE(a.value(QLatin1String("rootKeys")).toVariant().toStringList(),
        (QStringList { QStringLiteral("$archiver"), QStringLiteral("$objects"), QStringLiteral("$top"),
            QStringLiteral("$version") }));
    QCOMPARE(a.value(QLatin1String("archiver")).toString(), QStringLiteral("NSKeyedArchiver"));
    QCOMPARE(a.value(QLatin1String("version")).toInt(), 100000);
    // The root is a reference to object 1, so the MBFile has to sit directly behind $null in the
    // object list.
    QCOMPARE(a.value(QLatin1String("top"))
                 .toObject()
                 .value(QLatin1String("root"))
                 .toObject()
                 .value(QLatin1String("uid"))
                 .toInt(),
        1);

    const QJsonArray objs = a.value(QLatin1String("objects")).toArray();
    QCOMPARE(objs.size(), objects);
    QCOMPARE(objs.at(0).toString(), QStringLiteral("$null"));
    QCOMPARE(objs.at(2).toString(), QString::fromUtf8("Documents/f\xc3\xbcr.txt"));
    // Gives the index a reference points to, or -1 when the value is missing or is no reference.
    // The -1 matters because index 0 is a real object, $null.
    const auto uidOf = [](const QJsonValue& v) { return v.toObject().value(QLatin1String("uid")).toInt(-1); };

    // The expected keys are in byte order, with $class first because of its dollar sign. Digest
    // and EncryptionKey belong between Birth and Flags and are left out entirely when the record
    // has none.
    QStringList keys { QStringLiteral("$class"), QStringLiteral("Birth") };
    if (withDigest)
        keys << QStringLiteral("Digest");
    if (withKey)
        keys << QStringLiteral("EncryptionKey");
    keys << QStringLiteral("Flags") << QStringLiteral("GroupID") << QStringLiteral("InodeNumber")
         << QStringLiteral("LastModified") << QStringLiteral("LastStatusChange") << QStringLiteral("Mode")
         << QStringLiteral("ProtectionClass") << QStringLiteral("RelativePath") << QStringLiteral("Size")
         << QStringLiteral("UserID");
    // The order is checked against a separate list from the script, since a QJsonObject sorts its
    // keys and would hide the order in the file.
    QCOMPARE(a.value(QLatin1String("fileKeys")).toVariant().toStringList(), keys);

    const QJsonObject mbFile = objs.at(1).toObject();
    QCOMPARE(uidOf(mbFile.value(QLatin1String("$class"))), fileClass);
    QCOMPARE(uidOf(mbFile.value(QLatin1String("RelativePath"))), 2);
    QCOMPARE(mbFile.value(QLatin1String("Flags")).toInt(), 0);
    QCOMPARE(mbFile.value(QLatin1String("Mode")).toInt(), 0x81A4);
    // toInteger reads 64 bits; toInt would return its default for a number this large.
    QCOMPARE(mbFile.value(QLatin1String("InodeNumber")).toInteger(), 0x1122334455LL);
    QCOMPARE(mbFile.value(QLatin1String("Size")).toInteger(), 0x7777777777LL);
    QCOMPARE(mbFile.value(QLatin1String("UserID")).toInt(), 501);
    QCOMPARE(mbFile.value(QLatin1String("GroupID")).toInt(), 502);
    QCOMPARE(mbFile.value(QLatin1String("LastModified")).toInt(), 1700000001);
    QCOMPARE(mbFile.value(QLatin1String("LastStatusChange")).toInt(), 1700000002);
    QCOMPARE(mbFile.value(QLatin1String("Birth")).toInt(), 1700000003);
    QCOMPARE(mbFile.value(QLatin1String("ProtectionClass")).toInt(), 4);
    QVERIFY(!mbFile.contains(QLatin1String("Target")));
    if (withDigest) {
        QCOMPARE(uidOf(mbFile.value(QLatin1String("Digest"))), 3);
        QCOMPARE(objs.at(3).toString(), QString::fromLatin1(QByteArray(20, '\x11').toHex()));
    }
    if (withKey) {
        // The digest takes index 3 when there is one, which pushes the key to 4; otherwise the key
        // itself is at 3. Its class follows directly, and the MBFile class comes after that: 4, 5
        // and 6 with a digest.
        const int keyUid = withDigest ? 4 : 3;
        QCOMPARE(uidOf(mbFile.value(QLatin1String("EncryptionKey"))), keyUid);
        const QJsonObject key = objs.at(keyUid).toObject();
        QCOMPARE(uidOf(key.value(QLatin1String("$class"))), keyUid + 1);
        // Unlike the digest, which is a plain data value in the object list, the key is wrapped in
        // an object of its own with the bytes under NS.data and a reference to its class.
        QCOMPARE(key.value(QLatin1String("NS.data")).toString(), QString::fromLatin1(QByteArray(44, '\x22').toHex()));
        const QJsonObject keyClass = objs.at(keyUid + 1).toObject();
        QCOMPARE(keyClass.value(QLatin1String("$classname")).toString(), QStringLiteral("NSMutableData"));
        QCOMPARE(keyClass.value(QLatin1String("$classes")).toVariant().toStringList(),
            (QStringList { QStringLiteral("NSMutableData"), QStringLiteral("NSData"), QStringLiteral("NSObject") }));
    }
    const QJsonObject fileClassRecord = objs.at(fileClass).toObject();
    QCOMPARE(fileClassRecord.value(QLatin1String("$classname")).toString(), QStringLiteral("MBFile"));
    QCOMPARE(fileClassRecord.value(QLatin1String("$classes")).toVariant().toStringList(),
        (QStringList { QStringLiteral("MBFile"), QStringLiteral("NSObject") }));
}

void tst_MBDBWriter::mbFileArchiveReadBack()
{
    // A record written as a Files row comes back through our reader with every
    // field the archive carries; a null path is written as "".
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kApp, QString()));
    b.writeThrow();

    MBDBParser::_MBDBItem item;
    item.domain = binary(kApp.toUtf8());
    item.relativePath = binary("Library/x");
    item.digest = binary(QByteArray(20, '\x33'));
    item.encryptionKey = binary(BackupFixtureCrypto::bytes(44, 9));
    item.mode = 0x81A4;
    // Equal to 2^32 + 5. A reader or writer that kept 32 bits would return 5, and the description
    // below would differ.
    item.inodeNumber = 0x100000005LL;
    item.userID = 501;
    item.groupID = 501;
    item.lastModified = 1;
    item.lastStatusChange = 2;
    item.birth = 3;
    // Larger than 2^32 as well, for the same reason as the inode number.
    item.size = 5000000000LL;
    item.protectionClass = 3;
    // The mark makes save2File insert a new row. Link target and properties stay unset, as the
    // comparison covers just what the archive can bring back.
    item.added = true;

    BackupManifest m(tmp.path());
    MBDBParser::save2File({ item }, m);
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    QVERIFY(map.items.contains(item.backupFileName()));
    item.added = false;
    QCOMPARE(describe(map.items.value(item.backupFileName())), describe(item));

    MBDBParser::_MBDBItem nullPath;
    const PlistCFType archive = PlistCFType::createCFPropertyList(MBDBParser::mbFilePlist(nullPath));
    QCOMPARE(archive.get(QStringLiteral("$objects")).at(2).CFStringQString(), QString());
    // The comparison above treats a null and an empty QString as equal, so it would also pass for
    // an object that is no string. This check rules that out.
    QVERIFY(archive.get(QStringLiteral("$objects")).at(2).isCFString());
}

void tst_MBDBWriter::manifestDbRows_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("plain backup") << QString();
    // A password but no Properties table: the archives stay plain blobs.
    QTest::newRow("password without Properties table") << QStringLiteral("pw");
}

void tst_MBDBWriter::manifestDbRows()
{
    if (!TestTools::haveProgram(QStringLiteral("python3")) || !TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("python3 or sqlite3 is not installed (scripts/install-deps.sh installs them)");
    QFETCH(QString, password);

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kApp, QString()));
    b.add(Entry::file(kApp, QStringLiteral("Documents/kept"), "kept"));
    b.add(Entry::file(kApp, QStringLiteral("Documents/changed"), "old"));
    b.add(Entry::file(kApp, QStringLiteral("Documents/removed"), "gone"));
    b.writeThrow();

    BackupManifest m(tmp.path());
    // The passcode is assigned directly, without setPasscodeNoUIThrow, because this backup was
    // built without a keybag to unlock.
    m.passcode = password;
    MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    const QString keptId = MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/kept"));
    const QString changedId = MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/changed"));
    const QString removedId = MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/removed"));
    map.items[changedId].modified = true;
    map.items[changedId].size = 123456;
    map.items[removedId].removed = true;
    // Marked both ways, this record must lose its row and not have it updated.
    map.items[removedId].modified = true;
    // Changing a record nobody marked must not reach its row.
    map.items[keptId].size = 999;
    MBDBParser::_MBDBItem folder;
    folder.domain = binary(kGroup.toUtf8());
    folder.relativePath = binary("attachments");
    // A folder that also has a link target. Its row is expected with flag 2, so the mode decides
    // the kind and not the presence of a target.
    folder.linkTarget = binary("also a link");
    folder.mode = 040700;
    folder.added = true;
    MBDBParser::_MBDBItem link;
    link.domain = binary(kGroup.toUtf8());
    link.relativePath = binary("l");
    link.linkTarget = binary("../x");
    // Octal 0120000 marks a symbolic link, which is expected to become flag 4 in the row.
    link.mode = 0120755;
    link.added = true;
    map.items.insert(folder.backupFileName(), folder);
    map.items.insert(link.backupFileName(), link);
    MBDBParser::save2File(map.items.values(), m);

    // The rows as the sqlite3 shell sees them.
    const TestTools::ProcessResult rows = TestTools::run(QStringLiteral("sqlite3"),
        { QStringLiteral("-separator"), QStringLiteral("|"), tmp.filePath(QStringLiteral("Manifest.db")),
            QStringLiteral("select fileID, domain, relativePath, flags, typeof(file) from Files order by domain, "
                           "relativePath") });
    QCOMPARE(rows.exitCode, 0);
    const QString fid = MBDBParser::getFileHashName(kGroup, QStringLiteral("attachments"));
    const QString lid = MBDBParser::getFileHashName(kGroup, QStringLiteral("l"));
    // The flags are 1 for a file, 2 for a folder and 4 for a link. The first line has two bars in
    // a row because the root folder has an empty path, and Documents/removed does not appear at
    // all.
    QCOMPARE(QString::fromUtf8(rows.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
        (QStringList {
            MBDBParser::getFileHashName(kApp, QString()) + QStringLiteral("|") + kApp + QStringLiteral("||2|blob"),
            changedId + QStringLiteral("|") + kApp + QStringLiteral("|Documents/changed|1|blob"),
            keptId + QStringLiteral("|") + kApp + QStringLiteral("|Documents/kept|1|blob"),
            fid + QStringLiteral("|") + kGroup + QStringLiteral("|attachments|2|blob"),
            lid + QStringLiteral("|") + kGroup + QStringLiteral("|l|4|blob"),
        }));

    // The changed archive, read by plistlib, carries the new size; the untouched one its old size.
    const QString changedPath = tmp.filePath(QStringLiteral("changed.plist"));
    const QString keptPath = tmp.filePath(QStringLiteral("kept.plist"));
    // The archives are fetched as hex, since the shell prints text and raw blob bytes would not
    // survive that. Each file closes at the end of its turn, before python3 opens it.
    for (const auto& [id, path] : { std::pair { changedId, changedPath }, std::pair { keptId, keptPath } }) {
        const TestTools::ProcessResult blob = TestTools::run(QStringLiteral("sqlite3"),
            { tmp.filePath(QStringLiteral("Manifest.db")),
                QStringLiteral("select hex(file) from Files where fileID='%1'").arg(id) });
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromHex(blob.out.trimmed()));
    }
    const QJsonArray archives = python(QString::fromLatin1(kArchiveScript), { changedPath, keptPath }).toArray();
    QCOMPARE(archives.at(0)
                 .toObject()
                 .value(QLatin1String("objects"))
                 .toArray()
                 .at(1)
                 .toObject()
                 .value(QLatin1String("Size"))
                 .toInt(),
        123456);
    // 4 is the length of "kept". The 999 set in the map did not reach the database, because that
    // record carried no mark.
    QCOMPARE(archives.at(1)
                 .toObject()
                 .value(QLatin1String("objects"))
                 .toArray()
                 .at(1)
                 .toObject()
                 .value(QLatin1String("Size"))
                 .toInt(),
        4);

    // And our reader agrees.
    const MBDBParser::MBDBItemMap after = MBDBParser::parse(m);
    // Four rows at the start, minus one removed, plus the new folder and the new link.
    QCOMPARE(after.items.size(), 5);
    QVERIFY(!after.items.contains(removedId));
    QCOMPARE(after.items.value(changedId).size, 123456);
    QCOMPARE(after.items.value(keptId).size, 4);
    QCOMPARE(after.items.value(fid).mode, quint16(040700));
}

void tst_MBDBWriter::manifestDbEncrypted_data()
{
    // The two columns switch two independent layers of encryption: one around the database file,
    // the other around the archive in each row. Each is tested alone and then with the other, as
    // save2File must undo and redo them separately.
    QTest::addColumn<bool>("twoStep"); // Manifest.db encrypted whole
    QTest::addColumn<bool>("descriptions"); // encrypted file descriptions
    QTest::newRow("descriptions encrypted") << false << true;
    QTest::newRow("Manifest.db encrypted whole") << true << false;
    QTest::newRow("both") << true << true;
}

void tst_MBDBWriter::manifestDbEncrypted()
{
    if (!TestTools::haveProgram(QStringLiteral("python3")) || !TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("python3 or sqlite3 is not installed (scripts/install-deps.sh installs them)");
    QFETCH(bool, twoStep);
    QFETCH(bool, descriptions);

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kApp, QString()));
    b.add(Entry::file(kApp, QStringLiteral("Documents/a"), "aaaa"));
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    // Has to be set before encryptWith, which takes the keybag and decides how the manifest will
    // be written.
    bag.twoStep = twoStep;
    b.encryptWith(bag, descriptions);
    b.writeThrow();
    const QString password = QString::fromUtf8(bag.password);

    BackupManifest m(tmp.path());
    takeInfo(m, b);
    QVERIFY(m.setPasscodeNoUIThrow(password));
    // The database key is present exactly when the database file itself is encrypted; with
    // encrypted descriptions alone it stays empty.
    QCOMPARE(m.manifestDbKey.isEmpty(), !twoStep);
    MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    MBDBParser::_MBDBItem added;
    added.domain = binary(kApp.toUtf8());
    added.relativePath = binary("Documents/new");
    added.digest = binary(QByteArray(20, '\x44'));
    added.encryptionKey = binary(QByteArray(44, '\x55'));
    added.mode = 0100644;
    added.size = 77;
    added.protectionClass = 3;
    added.added = true;
    map.items.insert(added.backupFileName(), added);
    MBDBParser::save2File(map.items.values(), m);

    // The plain database: Manifest.db itself, or our own decryption of it.
    QString plainDb = tmp.filePath(QStringLiteral("Manifest.db"));
    if (twoStep) {
        // A plain SQLite file starts with this text, so its absence shows that the save encrypted
        // the database again before putting it in place.
        QVERIFY(!TestTools::readFile(plainDb).startsWith("SQLite format 3"));
        plainDb = tmp.filePath(QStringLiteral("check.db"));
        QFile f(plainDb);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(BackupFixtureCrypto::aesCbc(
            b.manifestKey, QByteArray(), TestTools::readFile(tmp.filePath(QStringLiteral("Manifest.db"))), false));
        // Closed explicitly, as the comparison below and the sqlite3 shell read the file while
        // this object still exists.
        f.close();
        // The decrypted copy in the private folder follows Manifest.db.
        QCOMPARE(TestTools::readFile(m.decryptedManifestPath), TestTools::readFile(plainDb));
    }
    const TestTools::ProcessResult row = TestTools::run(QStringLiteral("sqlite3"),
        { plainDb,
            QStringLiteral("select typeof(file), hex(file) from Files where fileID='%1'")
                .arg(added.backupFileName()) });
    QCOMPARE(row.exitCode, 0);
    const QList<QByteArray> cols = row.out.trimmed().split('|');
    QCOMPARE(cols.size(), 2);
    // An encrypted archive is stored as Base64, hence as text; an unencrypted one stays a blob.
    QCOMPARE(cols.at(0), descriptions ? QByteArray("text") : QByteArray("blob"));
    // hex() was applied by the query, so undoing it gives the column's own bytes: the archive
    // itself, or its Base64 text, which is decoded and then decrypted below.
    QByteArray archive = QByteArray::fromHex(cols.at(1));
    if (descriptions) {
        // The key for the descriptions is derived from the password and the salt in the Properties
        // table. The fixture's own derivation is used here, so an error shared by our writer and
        // reader cannot cancel itself out.
        const TestTools::ProcessResult salt = TestTools::run(QStringLiteral("sqlite3"),
            { plainDb, QStringLiteral("select hex(value) from Properties where key='salt'") });
        const QByteArray key = BackupFixtureCrypto::fileDescKey(bag.password, QByteArray::fromHex(salt.out.trimmed()));
        archive = BackupFixtureCrypto::aesCbc(
            key, BackupFixtureCrypto::fileDescIv(), QByteArray::fromBase64(archive), false);
    }
    const QString archivePath = tmp.filePath(QStringLiteral("a.plist"));
    {
        QFile f(archivePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(archive);
    }
    const QJsonObject a = python(QString::fromLatin1(kArchiveScript), { archivePath }).toArray().at(0).toObject();
    const QJsonArray objs = a.value(QLatin1String("objects")).toArray();
    // Digest and key are both set, which gives the full archive of seven objects, as in
    // mbFileArchive.
    QCOMPARE(objs.size(), 7);
    QCOMPARE(objs.at(1).toObject().value(QLatin1String("Size")).toInt(), 77);
    QCOMPARE(objs.at(2).toString(), QStringLiteral("Documents/new"));

    // A new opening of the backup reads the new record back.
    BackupManifest again(tmp.path());
    // Starts from the builder's data again and not from m, so the record has to come from the
    // folder and not from state kept in memory.
    takeInfo(again, b);
    QVERIFY(again.setPasscodeNoUIThrow(password));
    const MBDBParser::MBDBItemMap after = MBDBParser::parse(again);
    QCOMPARE(after.items.size(), 3);
    added.added = false;
    QCOMPARE(describe(after.items.value(added.backupFileName())), describe(added));
    // Nothing decrypted and no temporary file was left in the backup folder.
    QStringList names = QDir(tmp.path()).entryList(QDir::Files);
    // These two were written by the test itself and are taken out before looking for strays. Of
    // the rest, names that begin with Manifest are allowed for the database and the plist alone,
    // so a journal or a decrypted copy with such a name fails the check.
    names.removeAll(QStringLiteral("check.db"));
    names.removeAll(QStringLiteral("a.plist"));
    for (const QString& name : names)
        QVERIFY2(!name.startsWith(QStringLiteral("Manifest")) || name == QStringLiteral("Manifest.db")
                || name == QStringLiteral("Manifest.plist"),
            qPrintable(name));
}

void tst_MBDBWriter::manifestDbFailureKeepsTheOldManifest()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("sqlite3 is not installed (scripts/install-deps.sh installs it)");

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kApp, QString()));
    b.add(Entry::file(kApp, QStringLiteral("Documents/a"), "aaaa"));
    b.add(Entry::file(kApp, QStringLiteral("Documents/z"), "zzzz"));
    b.writeThrow();
    // A statement in the middle of the transaction fails: the first record in
    // order has been updated by then.
    QCOMPARE(TestTools::run(QStringLiteral("sqlite3"),
                 { tmp.filePath(QStringLiteral("Manifest.db")),
                     QStringLiteral("create trigger boom before update on Files when "
                                    "new.relativePath='Documents/z' begin select raise(abort, 'forced'); end;") })
                 .exitCode,
        0);
    // Taken after the trigger was created, since adding it changes the bytes of Manifest.db.
    const QStringList before = folderHashes(tmp.path());

    BackupManifest m(tmp.path());
    MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    // Marking the root folder and both files makes the save update three rows. Documents/z comes
    // last, so the trigger aborts after earlier updates have already run.
    for (MBDBParser::_MBDBItem& item : map.items) {
        item.modified = true;
        item.size = 1;
    }
    const QString error = saveError(map.items.values(), m);
    // The text given to raise() must reach the caller, so the database's own reason is not lost on
    // the way.
    QVERIFY2(error.contains(QLatin1String("forced")), qPrintable(error));
    // The earlier updates have to be rolled back without a trace: the same bytes in Manifest.db
    // and no journal or working copy next to it.
    QCOMPARE(folderHashes(tmp.path()), before);
}

void tst_MBDBWriter::manifestDbRowsByTheirStoredFileId()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("sqlite3 is not installed (scripts/install-deps.sh installs it)");

    // Rows whose fileID is written in upper case, as some tools write it.
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kApp, QString()));
    const QString changedPath = QStringLiteral("Documents/changed");
    // The map is still keyed by the lower-case name from getFileHashName. The row can thus be
    // found only through storedFileId, which keeps the spelling of the database.
    const QString goneId = MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/gone")).toUpper();
    const QString changedId = MBDBParser::getFileHashName(kApp, changedPath).toUpper();
    Entry changed = Entry::file(kApp, changedPath, "old");
    changed.storedFileId = changedId;
    b.add(changed);
    Entry gone = Entry::file(kApp, QStringLiteral("Documents/gone"), "gone");
    gone.storedFileId = goneId;
    b.add(gone);
    b.writeThrow();
    const QString db = tmp.filePath(QStringLiteral("Manifest.db"));

    BackupManifest m(tmp.path());
    MBDBParser::MBDBItemMap map = MBDBParser::parse(m);
    const QString changedKey = MBDBParser::getFileHashName(kApp, changedPath);
    map.items[changedKey].modified = true;
    map.items[changedKey].size = 777;
    // The delete has to use the stored upper-case ID too; with the map key it would match no row,
    // and the record would survive.
    map.items[MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/gone"))].removed = true;
    // A record added in this run and then changed again still gets its row.
    MBDBParser::_MBDBItem added;
    added.domain = binary(kApp.toUtf8());
    added.relativePath = binary("Documents/new");
    added.mode = 0100644;
    added.size = 5;
    added.added = true;
    // With both marks set, added has to win: an update would look for a row that does not exist
    // yet.
    added.modified = true;
    map.items.insert(added.backupFileName(), added);
    MBDBParser::save2File(map.items.values(), m);

    // Three rows remain. The root folder's line ends in a space because its path is empty, the
    // changed row keeps its upper-case ID, and the new one gets the lower-case name from
    // backupFileName().
    QCOMPARE(TestTools::sqlite3Lines(
                 db, QStringLiteral("select fileID || ' ' || relativePath from Files order by relativePath")),
        (QStringList { MBDBParser::getFileHashName(kApp, QString()) + QLatin1Char(' '),
            changedId + QLatin1Char(' ') + changedPath, added.backupFileName() + QStringLiteral(" Documents/new") }));
    const MBDBParser::MBDBItemMap after = MBDBParser::parse(m);
    QCOMPARE(after.items.value(changedKey).size, 777);
    QCOMPARE(after.items.value(changedKey).storedFileId, changedId);
    QCOMPARE(after.items.value(added.backupFileName()).size, 5);

    // A record whose row has gone meanwhile: a clear failure, the manifest as it was.
    MBDBParser::MBDBItemMap again = MBDBParser::parse(m);
    // A delete prints nothing, so an empty result is what a successful statement gives.
    QVERIFY(
        TestTools::sqlite3Lines(db, QStringLiteral("delete from Files where fileID='%1'").arg(changedId)).isEmpty());
    // Taken after the delete, as the failed save is measured against the folder in that state.
    const QStringList before = folderHashes(tmp.path());
    // Without the mark the save would have no reason to touch this row, and the missing row would
    // go unnoticed.
    again.items[changedKey].modified = true;
    const QString error = saveError(again.items.values(), m);
    // The message names the stored upper-case ID and not the map key, so it can be looked up in
    // the database as it stands.
    QCOMPARE(error, QStringLiteral("The manifest %1 no longer holds the record %2.").arg(db, changedId));
    QCOMPARE(folderHashes(tmp.path()), before);
}

QTEST_GUILESS_MAIN(tst_MBDBWriter)
#include "tst_MBDBWriter.moc"
