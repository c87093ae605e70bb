// The backup-folder fixture judges our readers, so it is judged itself here by
// readers made by others: python3's plistlib, the sqlite3 shell, and a short
// Manifest.mbdb reader in python written from the format.
#include "tests/support/BackupFixture.h"

#include "backup/MBDBParser.h"
#include "tests/support/TestTools.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace BackupFixture;

// Three of the tests hand the written files to outside programs and skip themselves when one is
// not installed. layouts needs none: it checks that the builder and the project's own path lookup
// agree.
class tst_BackupFixture : public QObject
{
    Q_OBJECT

private slots:
    void manifestPlist_data();
    void manifestPlist();
    void manifestMbdb();
    void manifestDb_data();
    void manifestDb();
    void layouts_data();
    void layouts();

private:
    static QJsonValue python(const QString& script, const QStringList& args);
    static BackupFolderBuilder sample(const QString& folder);
};

// Runs a script that prints one JSON value; args arrive in it as sys.argv[1] and onward. On
// failure the result is null, which toObject and toArray turn into an empty object or array, so
// the caller's comparisons fail.
QJsonValue tst_BackupFixture::python(const QString& script, const QStringList& args)
{
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("python3"), QStringList { QStringLiteral("-c"), script } + args);
    // An assert that fails in a script ends python with a nonzero exit code, so it lands here too,
    // with its traceback in the warning.
    if (!r.started || r.exitCode != 0) {
        qWarning("python3 failed: %s", r.err.constData());
        return QJsonValue();
    }
    // QJsonDocument holds an array or an object, so the output is wrapped in brackets and taken
    // out again as element 0. Output that is not valid JSON leaves the array empty, and at(0) is
    // then undefined.
    return QJsonDocument::fromJson(QByteArray("[") + r.out + "]").array().at(0);
}

// The order of the four entries matters, as the tests address them by index: 0 is a folder, 1 a
// file with content, 2 a link and 3 an empty file with properties.
BackupFolderBuilder tst_BackupFixture::sample(const QString& folder)
{
    BackupFolderBuilder b(folder);
    b.add(Entry::folder(QStringLiteral("AppDomain-com.kik.chat"), QString()));
    b.add(Entry::file(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"), "SQLite!"));
    Entry link = Entry::link(QStringLiteral("HomeDomain"), QStringLiteral("Library/l"), QStringLiteral("../x"));
    // Wider than 32 bits, to show what each layout keeps: Manifest.mbdb has the low part
    // 0x34567890, Manifest.db the whole number.
    link.inode = 0x1234567890LL;
    // Deliberately different from 0x12, the upper part of inode, so the test can tell that the
    // high field is written from this member.
    link.inodeHigh = 7;
    b.add(link);
    Entry props = Entry::file(QStringLiteral("HomeDomain"), QString::fromUtf8("Library/f\xc3\xbcr.txt"), "");
    // One property has a value and one has none. The second must be written as an absent string,
    // which is not the same as an empty one.
    props.properties = { { QByteArray("com.apple.x"), QByteArray("v") }, { QByteArray("n"), std::nullopt } };
    // The file at index 1 is read back with class 3, so a different value here shows that the
    // class is taken from the entry.
    props.protectionClass = 4;
    b.add(props);
    return b;
}

void tst_BackupFixture::manifestPlist_data()
{
    QTest::addColumn<bool>("binary");
    QTest::newRow("XML") << false;
    QTest::newRow("binary") << true;
}

void tst_BackupFixture::manifestPlist()
{
    QFETCH(bool, binary);
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is not installed (scripts/install-deps.sh installs it)");

    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.path());
    b.info.binary = binary;
    b.info.deviceName = QString::fromUtf8("J\xc3\xbcrgen's iPhone");
    // The time is given in UTC because plistlib returns the date without a zone; a local time
    // would shift the expected text by the offset of the machine.
    b.info.date = QDateTime(QDate(2023, 7, 14), QTime(8, 30, 15), Qt::UTC);
    b.info.isEncrypted = true;
    // The value contains zero bytes, so its length of 12 has to be given, or the array would end
    // after "VERS".
    b.info.backupKeyBag = QByteArray("VERS\x00\x00\x00\x04\x00\x00\x00\x04", 12);
    b.writeManifestPlistThrow();

    const QJsonObject o = python(QStringLiteral(R"(
import json, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    head = f.read(6); f.seek(0); p = plistlib.load(f)
l = p['Lockdown']
print(json.dumps({'binary': head == b'bplist', 'date': p['Date'].isoformat(), 'enc': p['IsEncrypted'],
  'bag': p['BackupKeyBag'].hex(), 'mk': 'ManifestKey' in p, 'name': l['DeviceName'], 'udid': l['UniqueDeviceID'],
  'type': l['ProductType'], 'ver': l['ProductVersion'], 'serial': l['SerialNumber']}))
)"),
        { tmp.filePath(QStringLiteral("Manifest.plist")) })
                              .toObject();
    // plistlib loads both forms alike, so the script looks at the first six bytes of the file to
    // tell which one was written.
    QCOMPARE(o.value(QLatin1String("binary")).toBool(), binary);
    QCOMPARE(o.value(QLatin1String("date")).toString(), QStringLiteral("2023-07-14T08:30:15"));
    QCOMPARE(o.value(QLatin1String("enc")).toBool(), true);
    // "VERS" is 56455253 in hex, and 00000004 follows twice.
    QCOMPARE(o.value(QLatin1String("bag")).toString(), QStringLiteral("564552530000000400000004"));
    // The test gives no manifest key, and the entry must then be left out even though the backup
    // is marked as encrypted.
    QCOMPARE(o.value(QLatin1String("mk")).toBool(), false);
    // These values are compared with the builder's own fields, so a changed default there needs no
    // change here.
    QCOMPARE(o.value(QLatin1String("name")).toString(), b.info.deviceName);
    QCOMPARE(o.value(QLatin1String("udid")).toString(), b.info.udid);
    QCOMPARE(o.value(QLatin1String("type")).toString(), b.info.productType);
    QCOMPARE(o.value(QLatin1String("ver")).toString(), b.info.productVersion);
    QCOMPARE(o.value(QLatin1String("serial")).toString(), b.info.serialNumber);
}

void tst_BackupFixture::manifestMbdb()
{
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is not installed (scripts/install-deps.sh installs it)");

    QTemporaryDir tmp;
    BackupFolderBuilder b = sample(tmp.path());
    b.manifest = Manifest::Mbdb;
    b.writeThrow();

    // Manifest.mbdb read by a reader written from the format alone.
    const QJsonArray records = python(QStringLiteral(R"(
import json, struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:6] == b'mbdb\x05\x00'
pos = 6
def s():
    global pos
    n, = struct.unpack('>H', d[pos:pos+2]); pos += 2
    if n == 0xFFFF: return None
    v = d[pos:pos+n]; assert len(v) == n; pos += n
    return v.hex()
out = []
while pos < len(d):
    r = {'domain': s(), 'path': s(), 'target': s(), 'digest': s(), 'key': s()}
    (r['mode'], r['ihigh'], r['ilow'], r['uid'], r['gid'], r['mtime'], r['ctime'], r['birth'], r['size'],
     r['cls'], n) = struct.unpack('>HIIIIIIIqBB', d[pos:pos+40]); pos += 40
    r['props'] = [[s(), s()] for _ in range(n)]
    out.append(r)
print(json.dumps(out))
)"),
        { tmp.filePath(QStringLiteral("Manifest.mbdb")) })
                                   .toArray();
    // A failed script gives an empty array, so the test stops at this count before any field is
    // looked at.
    QCOMPARE(records.size(), 4);
    // The script returns strings as hex, since digests and keys are raw bytes that JSON text
    // cannot hold. The expected literals are therefore turned into hex as well.
    const auto hex = [](const char* s) { return QString::fromLatin1(QByteArray(s).toHex()); };

    const QJsonObject root = records.at(0).toObject();
    QCOMPARE(root.value(QLatin1String("domain")).toString(), hex("AppDomain-com.kik.chat"));
    QCOMPARE(root.value(QLatin1String("path")).toString(), QString()); // empty, not absent
    // toString gives an empty string for null too, so this check is the one that separates a
    // length of 0 from the absent mark 0xFFFF.
    QVERIFY(!root.value(QLatin1String("path")).isNull());
    QVERIFY(root.value(QLatin1String("target")).isNull());
    QVERIFY(root.value(QLatin1String("digest")).isNull());
    QVERIFY(root.value(QLatin1String("key")).isNull());
    // 0x4000 marks a folder and 0x1ED is the permissions 0755. The file below has 0x8000 for a
    // regular file and 0x1A4, which is 0644.
    QCOMPARE(root.value(QLatin1String("mode")).toInt(), 0x41ED);
    QCOMPARE(root.value(QLatin1String("ilow")).toInt(), 1);
    QCOMPARE(root.value(QLatin1String("cls")).toInt(), 0);

    const QJsonObject file = records.at(1).toObject();
    QCOMPARE(file.value(QLatin1String("digest")).toString(),
        QString::fromLatin1(QCryptographicHash::hash("SQLite!", QCryptographicHash::Sha1).toHex()));
    QCOMPARE(file.value(QLatin1String("mode")).toInt(), 0x81A4);
    QCOMPARE(file.value(QLatin1String("size")).toInt(), 7);
    QCOMPARE(file.value(QLatin1String("uid")).toInt(), 501);
    QCOMPARE(file.value(QLatin1String("mtime")).toInt(), 1700000000);
    QCOMPARE(file.value(QLatin1String("ctime")).toInt(), 1700000100);
    QCOMPARE(file.value(QLatin1String("birth")).toInt(), 1690000000);
    QCOMPARE(file.value(QLatin1String("cls")).toInt(), 3);

    const QJsonObject link = records.at(2).toObject();
    QCOMPARE(link.value(QLatin1String("target")).toString(), hex("../x"));
    QCOMPARE(link.value(QLatin1String("ihigh")).toInt(), 7);
    // 0x1234567890 cut to 32 bits is 0x34567890. The 0x12 that falls away does not go into the
    // high field, which holds the 7.
    QCOMPARE(link.value(QLatin1String("ilow")).toInteger(), 0x34567890LL);

    const QJsonObject props = records.at(3).toObject();
    QCOMPARE(props.value(QLatin1String("path")).toString(), hex("Library/f\xc3\xbcr.txt"));
    QCOMPARE(props.value(QLatin1String("cls")).toInt(), 4);
    const QJsonArray pairs = props.value(QLatin1String("props")).toArray();
    QCOMPARE(pairs.size(), 2);
    QCOMPARE(pairs.at(0).toArray().at(1).toString(), hex("v"));
    // The script gives None for the length 0xFFFF, which arrives here as null: the property is
    // there, its value is absent.
    QVERIFY(pairs.at(1).toArray().at(1).isNull());

    // Our field readers walk the same bytes to the same end.
    QFile f(tmp.filePath(QStringLiteral("Manifest.mbdb")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Skips the six header bytes, which the script has already asserted.
    QVERIFY(f.seek(6));
    for (int i = 0; i < 4; ++i) {
        const MBDBParser::_MBDBBinary domain = g_readBinary(f);
        QCOMPARE(QString::fromLatin1(domain.data.toHex()),
            records.at(i).toObject().value(QLatin1String("domain")).toString());
        // Path, target, digest and key. An absent string takes up just its two length bytes, so a
        // reader that used 0xFFFF as a size would lose its place here.
        for (int k = 0; k < 4; ++k)
            g_readBinary(f);
        // The mode follows five strings of varying length, so a match shows that the readers are
        // still at the right byte.
        QCOMPARE(g_readInt16(f), quint16(records.at(i).toObject().value(QLatin1String("mode")).toInt()));
        // The two inode halves, user, group and the three times, 28 bytes in all.
        for (int k = 0; k < 7; ++k)
            g_readInt32(f);
        // Steps over the file size. With the mode, the seven numbers, the class and the property
        // count the fixed part is 2 + 28 + 8 + 1 + 1 = 40 bytes, the same as in the script.
        QVERIFY(f.seek(f.pos() + 8));
        g_readByte(f);
        const int n = g_readByte(f);
        // A property is a name and a value, so the fourth record with its two properties takes
        // four reads.
        for (int k = 0; k < 2 * n; ++k)
            g_readBinary(f);
    }
    // A reader that took one byte too many or too few anywhere would not stop exactly at the end
    // of the file.
    QVERIFY(f.atEnd());
}

void tst_BackupFixture::manifestDb_data()
{
    QTest::addColumn<bool>("xml");
    QTest::addColumn<bool>("nsData");
    QTest::newRow("binary archives") << false << false;
    // The digest then sits one reference deeper, as the "NS.data" of an object of its own. The
    // expected values are the same for both rows.
    QTest::newRow("XML archives, digest as NSMutableData") << true << true;
}

void tst_BackupFixture::manifestDb()
{
    QFETCH(bool, xml);
    QFETCH(bool, nsData);
    if (!TestTools::haveProgram(QStringLiteral("python3")) || !TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("python3 or sqlite3 is not installed (scripts/install-deps.sh installs them)");

    QTemporaryDir tmp;
    BackupFolderBuilder b = sample(tmp.path());
    b.manifest = Manifest::Db;
    b.archive.xml = xml;
    b.archive.digestAsNSData = nsData;
    b.entries[1].encryptionKey = QByteArray(44, 'k');
    // The fileID column is stored as given, whatever the true fileID is.
    b.entries[3].storedFileId = QStringLiteral("0000000000000000000000000000000000000000");
    b.dbProperties.insert(QStringLiteral("salt"), QByteArray("0123456789abcdef"));
    b.writeThrow();
    const QString db = tmp.filePath(QStringLiteral("Manifest.db"));

    // Ordering by rowid gives the rows as they were inserted, which matches the indexes of the
    // entries. The shell puts "|" between columns, so an empty path shows as "||". The salt is
    // binary and is therefore read as hex.
    const TestTools::ProcessResult rows = TestTools::run(QStringLiteral("sqlite3"),
        { db,
            QStringLiteral("SELECT fileID, domain, relativePath, flags FROM Files ORDER BY rowid; "
                           "SELECT key, hex(value) FROM Properties;") });
    QCOMPARE(rows.exitCode, 0);
    // The last column of a file row is its flags: 2 for a folder, 1 for a file, 4 for a link.
    const QString expected
        = QStringList({
                          fileId(QStringLiteral("AppDomain-com.kik.chat"), QString())
                              + QStringLiteral("|AppDomain-com.kik.chat||2"),
                          fileId(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"))
                              + QStringLiteral("|AppDomain-com.kik.chat|Documents/kik.sqlite|1"),
                          fileId(QStringLiteral("HomeDomain"), QStringLiteral("Library/l"))
                              + QStringLiteral("|HomeDomain|Library/l|4"),
                          QStringLiteral("0000000000000000000000000000000000000000")
                              + QString::fromUtf8("|HomeDomain|Library/f\xc3\xbcr.txt|1"),
                          QStringLiteral("salt|30313233343536373839616263646566"),
                      })
              .join(QLatin1Char('\n'))
        + QLatin1Char('\n');
    QCOMPARE(QString::fromUtf8(rows.out), expected);

    // The archives, unpacked by plistlib with their references followed.
    const QJsonArray archives = python(QStringLiteral(R"(
import json, plistlib, sqlite3, sys
out = []
for (blob,) in sqlite3.connect(sys.argv[1]).execute('SELECT file FROM Files ORDER BY rowid'):
    assert blob.startswith(b'<?xml') == (sys.argv[2] == 'xml')
    p = plistlib.loads(blob)
    assert p['$archiver'] == 'NSKeyedArchiver' and p['$version'] == 100000
    objs = p['$objects']
    assert objs[0] == '$null'
    # A UID is plistlib.UID in a binary list and {'CF$UID': n} in an XML one.
    def uid(v):
        if isinstance(v, plistlib.UID): return v.data
        if isinstance(v, dict) and list(v) == ['CF$UID']: return v['CF$UID']
        return None
    top = objs[uid(p['$top']['root'])]
    def deref(v):
        v = objs[uid(v)]
        if isinstance(v, dict) and 'NS.data' in v:
            assert objs[uid(v['$class'])]['$classname'] == 'NSMutableData'
            v = v['NS.data']
        return v.hex() if isinstance(v, bytes) else v
    r = {k: (deref(v) if uid(v) is not None else v) for k, v in top.items()}
    r['$class'] = objs[uid(top['$class'])]['$classname']
    out.append(r)
print(json.dumps(out))
)"),
        { db, xml ? QStringLiteral("xml") : QStringLiteral("binary") })
                                    .toArray();
    // The script follows each reference by its index into "$objects", so a wrong index shows up as
    // a wrong value or as a script that fails.
    QCOMPARE(archives.size(), 4);
    const QJsonObject root = archives.at(0).toObject();
    QCOMPARE(root.value(QLatin1String("$class")).toString(), QStringLiteral("MBFile"));
    QCOMPARE(root.value(QLatin1String("RelativePath")).toString(), QString());
    QCOMPARE(root.value(QLatin1String("Mode")).toInt(), 0x41ED);
    QCOMPARE(root.value(QLatin1String("InodeNumber")).toInt(), 1);
    // What an entry does not have must be missing from its archive. contains tells that apart from
    // an empty value, which toString would not.
    QVERIFY(!root.contains(QLatin1String("Digest")));
    QVERIFY(!root.contains(QLatin1String("EncryptionKey")));
    QVERIFY(!root.contains(QLatin1String("Target")));

    const QJsonObject file = archives.at(1).toObject();
    QCOMPARE(file.value(QLatin1String("RelativePath")).toString(), QStringLiteral("Documents/kik.sqlite"));
    // The same hex is expected from both kinds of digest, because the script unwraps NSMutableData
    // before it reports the bytes.
    QCOMPARE(file.value(QLatin1String("Digest")).toString(),
        QString::fromLatin1(QCryptographicHash::hash("SQLite!", QCryptographicHash::Sha1).toHex()));
    QCOMPARE(file.value(QLatin1String("EncryptionKey")).toString(), QString::fromLatin1(QByteArray(44, 'k').toHex()));
    QCOMPARE(file.value(QLatin1String("Size")).toInt(), 7);
    QCOMPARE(file.value(QLatin1String("ProtectionClass")).toInt(), 3);
    QCOMPARE(file.value(QLatin1String("UserID")).toInt(), 501);
    QCOMPARE(file.value(QLatin1String("GroupID")).toInt(), 501);
    QCOMPARE(file.value(QLatin1String("LastModified")).toInt(), 1700000000);
    QCOMPARE(file.value(QLatin1String("LastStatusChange")).toInt(), 1700000100);
    QCOMPARE(file.value(QLatin1String("Birth")).toInt(), 1690000000);

    const QJsonObject link = archives.at(2).toObject();
    QCOMPARE(link.value(QLatin1String("Target")).toString(), QStringLiteral("../x"));
    // Nothing is cut off here, unlike in Manifest.mbdb. The value does not fit an int, so toInt
    // would return its default of 0.
    QCOMPARE(link.value(QLatin1String("InodeNumber")).toInteger(), 0x1234567890LL);
    // 0xA000 marks a symbolic link, with the permissions 0755 in the low bits.
    QCOMPARE(link.value(QLatin1String("Mode")).toInt(), 0xA1ED);
}

void tst_BackupFixture::layouts_data()
{
    QTest::addColumn<int>("manifest");
    QTest::addColumn<bool>("twoLevel");
    QTest::newRow("Manifest.mbdb: flat") << int(Manifest::Mbdb) << false;
    QTest::newRow("Manifest.db: two-level") << int(Manifest::Db) << true;
    // With both manifests in the folder, Manifest.mbdb decides and the data files stay flat.
    QTest::newRow("both: flat") << int(Manifest::Both) << false;
}

void tst_BackupFixture::layouts()
{
    QFETCH(int, manifest);
    QFETCH(bool, twoLevel);

    QTemporaryDir tmp;
    BackupFolderBuilder b = sample(tmp.path());
    b.manifest = Manifest(manifest);
    // Turns off the data file of an entry that would otherwise get one, so the listing at the end
    // can show that the flag is obeyed.
    b.entries[3].writeDataFile = false;
    b.writeThrow();

    const QDir dir(tmp.path());
    QCOMPARE(MBDBParser::isIos10Mbdb(dir), twoLevel);
    const QString id = fileId(QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"));
    const QString path = b.dataFilePath(b.entries.at(1));
    // In the two-level layout a file lies in a folder named by the first two characters of its id;
    // in the flat one it lies directly in the backup folder.
    QCOMPARE(path, twoLevel ? dir.absoluteFilePath(id.left(2) + QLatin1Char('/') + id) : dir.absoluteFilePath(id));
    // The builder and the parser work out the path separately, so a test that reads data files
    // relies on this agreement.
    QCOMPARE(MBDBParser::getBKFilePath(dir, id, false), path);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("SQLite!"));

    // Only files get data files, and only when asked.
    QStringList files = dir.entryList(QDir::Files);
    // Here the top folder holds the manifests and the data files lie one level down, so the first
    // listing is dropped and the subfolders are read instead.
    if (twoLevel) {
        files.clear();
        for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            files += QDir(dir.filePath(sub)).entryList(QDir::Files);
    } else {
        // In the flat layout the data files lie beside the manifests. The pattern keeps names of
        // 40 hex digits, the length of a SHA-1 in hex.
        files = files.filter(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")));
    }
    // Four entries leave one data file: the folder and the link have none, and the last file was
    // told not to write its own.
    QCOMPARE(files, QStringList { id });
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("Manifest.plist"))).isFile());
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("Info.plist"))).isFile());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Status.plist"))));
}

QTEST_GUILESS_MAIN(tst_BackupFixture)
#include "tst_BackupFixture.moc"
