/*
 * Checks BackupManifest on real files, in two groups: whole-file AES-256-CBC encryption and
 * decryption, and the values, names and errors read from a backup folder. The cipher tests share
 * one temporary folder and one key, both ready after initTestCase, and keep their files apart by
 * name prefixes such as "enc-" and "dec-". The folder tests build a fresh QTemporaryDir, fill it
 * by the fixture or by hand, call readManifestInfo and look at the public fields. Failures arrive
 * as std::runtime_error, which errorOf turns into text to compare, whole where the wording is
 * fixed and by its start elsewhere.
 */
#include "backup/BackupManifest.h"

#include "foundation/AppSettings.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/TestTools.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

// QtTest runs the private slots in the order of their declaration. A slot whose name ends in _data
// is not a test: it fills the table for the slot named without that ending, which then runs once
// for each row.
class tst_BackupManifest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // whole-file encryption
    void encryptJudgedByOpenssl_data();
    void encryptJudgedByOpenssl();
    void decryptWhatOpensslEncrypted_data();
    void decryptWhatOpensslEncrypted();
    void decryptFailures_data();
    void decryptFailures();
    void decryptDestination();
    void encryptFailures();
    void plainCopy();

    // folder record and info
    void infoXmlAndBinary_data();
    void infoXmlAndBinary();
    void infoMissingValues_data();
    void infoMissingValues();
    void displayName_data();
    void displayName();
    void statusPlistDate();
    void missingManifest();
    void unreadableManifest();
    void manifestThatIsAPipe();
    void oversizedManifest_data();
    void oversizedManifest();
    void dirPathMd5();
    void backupDirsAndFolders();

private:
    // Full path of a name inside the shared folder. Tests that use it must pick names that no
    // other test uses, as files stay there until the whole run ends.
    QString path(const QString& name) const { return m_tmp.filePath(name); }
    // The text of the std::runtime_error that f throws, or an empty string when it returns
    // normally. An exception of another type is not caught and goes on to QtTest.
    static QString errorOf(const std::function<void()>& f);
    // Returns an empty array on success and the reason otherwise, so a caller compares with
    // QByteArray() and the reason shows up in the failure report.
    QByteArray opensslCbc(bool decrypt, const QString& in, const QString& out, const QByteArray& key);

    // Removed with all its content when the test object is destroyed.
    QTemporaryDir m_tmp;
    // The 32-byte key of the cipher tests. Tests that need a bad key change a copy, since later
    // tests rely on this one.
    QByteArray m_key;
};

namespace {
// A bare name without a folder, so the program is found through the search path. Tests that need
// it ask haveProgram first and skip when it is absent.
const QString kOpenssl = QStringLiteral("openssl");
}

void tst_BackupManifest::initTestCase()
{
    // A failure in initTestCase makes QtTest leave out the test functions, so none of them runs
    // without a usable folder.
    QVERIFY(m_tmp.isValid());
    // 64 hex digits give the 32 bytes that AES-256 needs.
    m_key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
}

QString tst_BackupManifest::errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        // The messages are taken as UTF-8, since they carry file paths that may hold letters
        // outside ASCII.
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Runs "openssl enc" on files: the independent judge of our cipher files.
QByteArray tst_BackupManifest::opensslCbc(bool decrypt, const QString& in, const QString& out, const QByteArray& key)
{
    // With -K and -iv openssl takes the raw key and start vector as hex and derives nothing from a
    // password. The 32 zero digits are a 16-byte zero vector, so the two sides agree on the first
    // block only if our code starts from the same one. -nosalt keeps the output free of a salt
    // header, leaving nothing but cipher blocks.
    QStringList args { QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-nosalt"),
        QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"), QString(32, QLatin1Char('0')),
        QStringLiteral("-in"), in, QStringLiteral("-out"), out };
    // The options of "enc" must follow the command word, so -d goes in at index 1, right after it.
    // Without it openssl encrypts.
    if (decrypt)
        args.insert(1, QStringLiteral("-d"));
    const TestTools::ProcessResult r = TestTools::run(kOpenssl, args);
    // Start failure is told apart from a bad exit code, because a program that did not start has
    // no error output to show.
    if (!r.started)
        return "openssl did not start";
    if (r.exitCode != 0)
        return "openssl failed: " + r.err;
    return QByteArray();
}

// A fixed seed gives the same bytes in each run, so a failing row can be repeated. The array
// starts uninitialised, which is fine because the loop writes all of its bytes.
static QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(gen.generate() & 0xFF);
    return bytes;
}

// Lengths shared by the two openssl tests. They cover no data at all, both sides of the 16-byte
// block limit (15 and 16), an aligned length and the one just past it (8192 and 8193), and a large
// file whose last block is partly filled.
static void sizesTable()
{
    QTest::addColumn<int>("size");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("15") << 15;
    QTest::newRow("16") << 16;
    QTest::newRow("8192") << 8192;
    QTest::newRow("8193") << 8193;
    QTest::newRow("3 MB and 5 bytes") << 3 * 1024 * 1024 + 5;
}

void tst_BackupManifest::encryptJudgedByOpenssl_data() { sizesTable(); }

// Our encryption, openssl's decryption: a fault that our own two directions share, such as a wrong
// start vector, would cancel out in a round trip through our code alone, but not here.
void tst_BackupManifest::encryptJudgedByOpenssl()
{
    QFETCH(int, size);
    if (!TestTools::haveProgram(kOpenssl))
        QSKIP("the openssl command is not installed (scripts/install-deps.sh installs it)");

    // The size goes into the seed, so the rows do not just hold prefixes of the same byte
    // sequence.
    const QByteArray plain = randomBytes(size, quint32(size) + 1);
    const QString src = path(QStringLiteral("enc-plain-%1").arg(size));
    const QString ours = path(QStringLiteral("enc-ours-%1").arg(size));
    const QString back = path(QStringLiteral("enc-back-%1").arg(size));
    QVERIFY(TestTools::writeFile(src, plain));

    BackupManifest::encryptFileThrow(src, ours, m_key);
    // PKCS#7: padded to the next block, a whole block for an aligned length.
    QCOMPARE(QFileInfo(ours).size(), qint64((size / 16 + 1) * 16));
    // Our file is the input and openssl writes the plain text back. Its padding check also covers
    // the last block: 15 bytes fill up to 16, while 16 bytes become 32.
    QCOMPARE(opensslCbc(true, ours, back, m_key), QByteArray());
    QVERIFY(TestTools::readFile(back) == plain);
}

void tst_BackupManifest::decryptWhatOpensslEncrypted_data() { sizesTable(); }

// The opposite direction: openssl writes the cipher file and our code reads it. The seed offset of
// 1000 gives other bytes than the encryption test uses for the same size.
void tst_BackupManifest::decryptWhatOpensslEncrypted()
{
    QFETCH(int, size);
    if (!TestTools::haveProgram(kOpenssl))
        QSKIP("the openssl command is not installed (scripts/install-deps.sh installs it)");

    const QByteArray plain = randomBytes(size, quint32(size) + 1000);
    const QString src = path(QStringLiteral("dec-plain-%1").arg(size));
    const QString theirs = path(QStringLiteral("dec-theirs-%1").arg(size));
    const QString ours = path(QStringLiteral("dec-ours-%1").arg(size));
    QVERIFY(TestTools::writeFile(src, plain));
    QCOMPARE(opensslCbc(false, src, theirs, m_key), QByteArray());

    // The shared folder holds no Manifest.plist. Decryption takes key and paths from its
    // arguments, so it works without an earlier readManifestInfo.
    BackupManifest backup(m_tmp.path());
    backup.decryptFileThrow(m_key, theirs, ours, nullptr, nullptr);
    QVERIFY(TestTools::readFile(ours) == plain);
}

// Each row names one kind of damage. The word also ends the file names in decryptFailures, so an
// output left by one row cannot pass for the output of another.
void tst_BackupManifest::decryptFailures_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("wrong key") << "key";
    QTest::newRow("damaged last block") << "last";
    QTest::newRow("length not a multiple of 16") << "cut";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("31-byte key") << "shortkey";
}

// Encrypts a good file, spoils either the cipher bytes or the key, and expects one exact message
// and no output file.
void tst_BackupManifest::decryptFailures()
{
    QFETCH(QString, damage);

    // The fixed seed matters here: with a wrong key or a damaged block the padding can come out
    // valid by chance, about once in 256 cases. With fixed data and a fixed key the outcome is the
    // same in each run.
    const QByteArray plain = randomBytes(1000, 77);
    const QString src = path(QStringLiteral("fail-plain"));
    const QString cipher = path(QStringLiteral("fail-cipher-") + damage);
    const QString out = path(QStringLiteral("fail-out-") + damage);
    QVERIFY(TestTools::writeFile(src, plain));
    BackupManifest::encryptFileThrow(src, cipher, m_key);
    QByteArray bytes = TestTools::readFile(cipher);
    // 1000 bytes fill 62 blocks and 8 bytes of a 63rd; padding completes it, and 63 * 16 = 1008.
    // The damage below counts on this layout.
    QCOMPARE(bytes.size(), 1008);

    // A copy, as m_key must stay intact for the other tests.
    QByteArray key = m_key;
    // One branch for each row. The key row flips a single bit of byte 5. The last row changes byte
    // 1005, inside the final block (992 to 1007), which garbles that whole block and with it the
    // padding. The cut row leaves 1007 bytes, no longer whole blocks. The empty row lacks even the
    // padding block that an empty plain text has. The final branch leaves a key of 31 bytes.
    if (damage == QLatin1String("key"))
        key[5] = char(key[5] ^ 0x40);
    else if (damage == QLatin1String("last"))
        bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x55);
    else if (damage == QLatin1String("cut"))
        bytes.chop(1);
    else if (damage == QLatin1String("empty"))
        bytes.clear();
    else
        key.chop(1);
    QVERIFY(TestTools::writeFile(cipher, bytes));

    BackupManifest backup(m_tmp.path());
    // The last two arguments have defaults; the openssl test above passes them as nullptr.
    const QString error = errorOf([&] { backup.decryptFileThrow(key, cipher, out); });
    // A key of the wrong length is reported on its own. The other four cases share one text,
    // because a failed padding check cannot tell a wrong key from damaged data.
    const QString why = damage == QLatin1String("shortkey")
        ? QStringLiteral("The cipher has no key.")
        : QStringLiteral("The data does not decrypt with its key: the key is wrong or the file is damaged.");
    // The message names the cipher file, not the destination.
    QCOMPARE(error, QStringLiteral("can not decrypt %1. %2").arg(cipher, why));

    // The blocks before a damaged last one were written, and go with the
    // rest: nothing of a failed decryption stays.
    QVERIFY(!QFileInfo::exists(out));
}

// Covers how the destination is made or replaced, and which path an error names: the destination
// when it cannot be created, the source when it cannot be opened.
void tst_BackupManifest::decryptDestination()
{
    const QString src = path(QStringLiteral("dest-plain"));
    const QString cipher = path(QStringLiteral("dest-cipher"));
    QVERIFY(TestTools::writeFile(src, "some plain text"));
    BackupManifest::encryptFileThrow(src, cipher, m_key);
    BackupManifest backup(m_tmp.path());

    // Missing folders of the destination are made.
    const QString deep = path(QStringLiteral("a/b/c/plain"));
    backup.decryptFileThrow(m_key, cipher, deep);
    QCOMPARE(TestTools::readFile(deep), QByteArray("some plain text"));

    // An existing destination is replaced whole, not overlaid.
    QVERIFY(TestTools::writeFile(deep, QByteArray(5000, 'x')));
    backup.decryptFileThrow(m_key, cipher, deep);
    QCOMPARE(TestTools::readFile(deep), QByteArray("some plain text"));

    // A destination that cannot be made is an error, never a silent return.
    const QString isDir = path(QStringLiteral("a/b"));
    QVERIFY(errorOf([&] {
        backup.decryptFileThrow(m_key, cipher, isDir);
    }).startsWith(QStringLiteral("can not create %1. ").arg(isDir)));
    // Here a parent is the problem: deep is a regular file, so no folder can be made at that path.
    const QString underFile = deep + QStringLiteral("/below");
    QVERIFY(errorOf([&] {
        backup.decryptFileThrow(m_key, cipher, underFile);
    }).startsWith(QStringLiteral("can not create %1. ").arg(underFile)));

    const QString missing = path(QStringLiteral("no-such-cipher"));
    QVERIFY(errorOf([&] {
        backup.decryptFileThrow(m_key, missing, path(QStringLiteral("x")));
    }).startsWith(QStringLiteral("can not open %1. ").arg(missing)));
    // An input that cannot be opened must not leave an empty destination behind.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("x"))));
}

// The failure cases of encryption with a key. In contrast to decryption, a missing destination
// folder is an error here.
void tst_BackupManifest::encryptFailures()
{
    const QString src = path(QStringLiteral("ef-plain"));
    QVERIFY(TestTools::writeFile(src, "plain"));

    const QString missing = path(QStringLiteral("ef-missing"));
    QVERIFY(errorOf([&] {
        BackupManifest::encryptFileThrow(missing, path(QStringLiteral("ef-out")), m_key);
    }).startsWith(QStringLiteral("can not open %1. ").arg(missing)));

    // The encryption makes no folders.
    const QString noFolder = path(QStringLiteral("ef-nofolder/out"));
    QVERIFY(errorOf([&] {
        BackupManifest::encryptFileThrow(src, noFolder, m_key);
    }).startsWith(QStringLiteral("can not create %1. ").arg(noFolder)));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("ef-nofolder"))));

    // A run that fails leaves the file it would have replaced whole.
    const QString existing = path(QStringLiteral("ef-existing"));
    QVERIFY(TestTools::writeFile(existing, "the user's data"));
    // A key of the wrong length must be refused, not treated like the empty key, which means a
    // plain copy (see plainCopy). Otherwise data meant to be encrypted would be written in the
    // clear.
    QCOMPARE(errorOf([&] { BackupManifest::encryptFileThrow(src, existing, QByteArray(31, 'k')); }),
        QStringLiteral("can not encrypt %1. The cipher has no key.").arg(src));
    QCOMPARE(TestTools::readFile(existing), QByteArray("the user's data"));
    // The pattern ends in a star to catch a helper file left beside the target under a longer
    // name. Only the target itself may match.
    QCOMPARE(QDir(m_tmp.path()).entryList({ QStringLiteral("ef-existing*") }, QDir::Files),
        QStringList({ QStringLiteral("ef-existing") }));

    // A run that succeeds replaces it.
    BackupManifest::encryptFileThrow(src, existing, m_key);
    // The 5 bytes of "plain" are padded to one block of 16.
    QCOMPARE(QFileInfo(existing).size(), qint64(16));
}

// An empty key turns encryptFileThrow into a byte-for-byte copy. This mode does not replace an
// existing destination, whereas encryption with a key does.
void tst_BackupManifest::plainCopy()
{
    const QString src = path(QStringLiteral("pc-plain"));
    const QString dst = path(QStringLiteral("pc-copy"));
    QVERIFY(TestTools::writeFile(src, "plain bytes"));

    BackupManifest::encryptFileThrow(src, dst, QByteArray());
    QCOMPARE(TestTools::readFile(dst), QByteArray("plain bytes"));

    // An existing destination is refused and left as it was.
    QVERIFY(TestTools::writeFile(dst, "already here"));
    QVERIFY(errorOf([&] {
        BackupManifest::encryptFileThrow(src, dst, QByteArray());
    }).startsWith(QStringLiteral("can not create %1. ").arg(dst)));
    QCOMPARE(TestTools::readFile(dst), QByteArray("already here"));

    const QString missing = path(QStringLiteral("pc-missing"));
    QVERIFY(errorOf([&] {
        BackupManifest::encryptFileThrow(missing, path(QStringLiteral("pc-2")), QByteArray());
    }).startsWith(QStringLiteral("can not open %1. ").arg(missing)));
}

void tst_BackupManifest::infoXmlAndBinary_data()
{
    QTest::addColumn<bool>("binary");
    QTest::newRow("XML") << false;
    QTest::newRow("binary") << true;
}

// Writes the same values as an XML and as a binary property list and expects identical fields from
// both, so callers need not care which form a backup uses.
void tst_BackupManifest::infoXmlAndBinary()
{
    QFETCH(bool, binary);

    QTemporaryDir tmp;
    BackupFixture::BackupFolderBuilder b(tmp.path());
    b.info.binary = binary;
    b.info.udid = QStringLiteral("00008030-001A2C3E0E88802E");
    // The two escapes are the UTF-8 bytes of one letter outside ASCII. A hex escape runs on as
    // long as hex digits follow; the "r" after it ends it, where a letter from a to f would become
    // part of it.
    b.info.deviceName = QString::fromUtf8("J\xc3\xbcrgen's iPhone");
    b.info.productType = QStringLiteral("iPhone12,1");
    b.info.productVersion = QStringLiteral("16.5");
    b.info.serialNumber = QStringLiteral("F2LZK0TESTX1");
    // Whole seconds in UTC: an XML date has no fractions of a second, so this value survives both
    // forms unchanged.
    b.info.date = QDateTime(QDate(2023, 7, 14), QTime(8, 30, 15), Qt::UTC);
    b.info.isEncrypted = true;
    // The length is given because the bytes contain NULs; without it the array would end after
    // "VERS".
    b.info.backupKeyBag = QByteArray("VERS\x00\x00\x00\x04\x00\x00\x00\x04", 12);
    // 4 bytes and then 40. The field must return all 44, so the leading 4 are not cut off when the
    // list is read.
    b.info.manifestKey = QByteArray::fromHex("03000000") + QByteArray(40, 'w');
    b.writeManifestPlistThrow();

    BackupManifest backup(tmp.path());
    backup.readManifestInfo();
    const BackupManifest::_InfoPlist& i = backup.info;
    QCOMPARE(i.UniqueDeviceID, b.info.udid);
    QCOMPARE(i.DeviceName, b.info.deviceName);
    QCOMPARE(i.Date, *b.info.date);
    QCOMPARE(i.ProductType, b.info.productType);
    QCOMPARE(i.ProductVersion, b.info.productVersion);
    QCOMPARE(i.SerialNumber, b.info.serialNumber);
    QCOMPARE(i.IsEncrypted, true);
    QCOMPARE(i.BackupKeyBag, *b.info.backupKeyBag);
    QCOMPARE(i.ManifestKey, *b.info.manifestKey);
    QVERIFY(backup.infoParsed);
}

void tst_BackupManifest::infoMissingValues_data()
{
    // The other columns say which values must come through: lockdownRead for the device name and
    // UDID, dateRead for the date.
    QTest::addColumn<QByteArray>("plist");
    QTest::addColumn<bool>("lockdownRead");
    QTest::addColumn<bool>("dateRead");
    QTest::addColumn<bool>("parsed"); // a dictionary was read

    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // Only two of the Lockdown strings are present, so the product and serial fields have to stay
    // empty even in the rows that parse well.
    const QByteArray lockdown = "<key>Lockdown</key><dict><key>DeviceName</key><string>Phone</string>"
                                "<key>UniqueDeviceID</key><string>U1</string></dict>";
    const QByteArray dateKey = "<key>Date</key><date>2020-01-02T03:04:05Z</date>";
    QTest::newRow("no IsEncrypted, no keys")
        << head + "<dict>" + lockdown + dateKey + "</dict></plist>" << true << true << true;
    // Lockdown is good but the other four values have wrong types. Each is dropped by itself: the
    // name is still read, and the string "yes" does not count as true.
    QTest::newRow("values of other types") << head + "<dict>" + lockdown
            + "<key>Date</key><string>2020</string><key>IsEncrypted</key><string>yes</string>"
              "<key>BackupKeyBag</key><string>bag</string><key>ManifestKey</key><integer>3</integer></dict></plist>"
                                           << true << false << true;
    QTest::newRow("Lockdown not a dictionary")
        << head + "<dict><key>Lockdown</key><array><string>Phone</string></array>" + dateKey + "</dict></plist>"
        << false << true << true;
    QTest::newRow("Lockdown strings of other types")
        << head + "<dict><key>Lockdown</key><dict><key>DeviceName</key><integer>1</integer></dict></dict></plist>"
        << false << false << true;
    QTest::newRow("not a property list") << QByteArray("this is no plist") << false << false << false;
    // Has the start of a binary list but breaks off after 11 bytes, too short for the 32-byte
    // trailer that such a list ends with.
    QTest::newRow("damaged binary list") << QByteArray("bplist00\xd1\x01\x02") << false << false << false;
    QTest::newRow("empty file") << QByteArray() << false << false << false;
    // Well-formed XML with the right keys inside, but the root must be a dictionary, so this
    // counts as not parsed.
    QTest::newRow("root is an array") << head + "<array>" + lockdown + "</array></plist>" << false << false << false;
    // A binary list that shares its objects: strings and an array used twice
    // are read; arrays that each hold the next one twice (a few hundred bytes
    // that expand to two million nodes) make it a damaged list.
    for (const bool hostile : { false, true }) {
        BinaryPlistWriter w;
        // The writer returns a number for each object, and using it again makes a reference
        // instead of a copy. "Phone" thus serves as the device name and, in the harmless row, also
        // as both members of the junk array.
        const int phone = w.ascii("Phone");
        const int inner = w.dict({ w.ascii("DeviceName"), w.ascii("UniqueDeviceID") }, { phone, w.ascii("U1") });
        const int junk = hostile ? w.doublingArrays(20) : w.array({ phone, phone });
        const int pair = w.array({ junk, junk });
        const QByteArray bytes = w.bytes(w.dict({ w.ascii("Lockdown"), w.ascii("Junk") }, { inner, pair }));
        // One flag drives both outcomes: the harmless list yields name and UDID and counts as
        // parsed, the hostile one yields nothing. Neither has a Date key, so dateRead is false in
        // both rows.
        QTest::newRow(hostile ? "shared arrays expanding far beyond the bytes" : "shared strings and arrays")
            << bytes << !hostile << false << !hostile;
    }
}

// A Manifest.plist that lacks keys, or holds them with other types, or does
// not parse: no error, and each field takes its missing value.
void tst_BackupManifest::infoMissingValues()
{
    QFETCH(QByteArray, plist);
    QFETCH(bool, lockdownRead);
    QFETCH(bool, dateRead);
    QFETCH(bool, parsed);

    QTemporaryDir tmp;
    // Written byte by byte instead of through the fixture, which is used elsewhere for well-formed
    // lists.
    QVERIFY(TestTools::writeFile(tmp.filePath(QStringLiteral("Manifest.plist")), plist));
    BackupManifest backup(tmp.path());
    backup.readManifestInfo();
    const BackupManifest::_InfoPlist& i = backup.info;
    QCOMPARE(i.DeviceName, lockdownRead ? QStringLiteral("Phone") : QString());
    QCOMPARE(i.UniqueDeviceID, lockdownRead ? QStringLiteral("U1") : QString());
    QCOMPARE(i.ProductType, QString());
    QCOMPARE(i.ProductVersion, QString());
    QCOMPARE(i.SerialNumber, QString());
    QCOMPARE(i.Date.isValid(), dateRead);
    // The date is compared only when one is expected; in the other rows it must be invalid, as
    // checked just above.
    if (dateRead)
        QCOMPARE(i.Date, QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC));
    QCOMPARE(i.IsEncrypted, false);
    QVERIFY(i.BackupKeyBag.isEmpty());
    QVERIFY(i.ManifestKey.isEmpty());
    // A backup that tells nothing about itself still needs a name to show, so this holds even for
    // an empty file.
    QVERIFY(!backup.displayName.isEmpty());
    // infoParsed tells a dictionary without the wanted values from a file that is no usable list;
    // the fields alone look the same in both cases.
    QCOMPARE(backup.infoParsed, parsed);
}

// The rule behind the rows: where the folder name contains the UDID, the device name takes its
// place, at each occurrence and with letter case respected. Otherwise the device name and a hyphen
// go in front of the folder name. Without a device name the folder name stands alone.
void tst_BackupManifest::displayName_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("udid");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");

    const QString udid = QStringLiteral("00008030-001a2c3e0e88802e");
    QTest::newRow("named by the UDID") << udid << udid << "Anna's iPhone"
                                       << "Anna's iPhone";
    QTest::newRow("UDID and a time stamp") << udid + QStringLiteral("-20240301-101500") << udid << "Anna's iPhone"
                                           << "Anna's iPhone-20240301-101500";
    QTest::newRow("UDID in other letter case")
        << udid.toUpper() << udid << "Anna's iPhone" << QStringLiteral("Anna's iPhone-") + udid.toUpper();
    QTest::newRow("another name") << "my backup" << udid << "Anna's iPhone"
                                  << "Anna's iPhone-my backup";
    QTest::newRow("UDID twice") << udid + QLatin1Char('_') + udid << udid << "P"
                                << "P_P";
    // An empty string is contained in any string, so an empty UDID has to count as absent and not
    // as a match to replace.
    QTest::newRow("no UDID in Manifest.plist") << "my backup"
                                               << ""
                                               << "Anna's iPhone"
                                               << "Anna's iPhone-my backup";
    QTest::newRow("no UDID, no device name") << "my backup"
                                             << ""
                                             << ""
                                             << "my backup";
    // Replacing the UDID with an empty device name would leave nothing to show, so the folder name
    // is kept.
    QTest::newRow("no device name, named by the UDID") << udid << udid << "" << udid;
}

void tst_BackupManifest::displayName()
{
    QFETCH(QString, folder);
    QFETCH(QString, udid);
    QFETCH(QString, device);
    QFETCH(QString, expected);

    QTemporaryDir tmp;
    // The folder's own name is part of the input, hence a subfolder with the row's name instead of
    // the temporary folder, whose name is random.
    BackupFixture::BackupFolderBuilder b(tmp.filePath(folder));
    b.info.udid = udid;
    b.info.deviceName = device;
    b.writeManifestPlistThrow();

    BackupManifest backup(tmp.filePath(folder));
    backup.readManifestInfo();
    QCOMPARE(backup.displayName, expected);
}

// The time of a Status.plist file takes precedence over the Date in Manifest.plist. The two dates
// differ in day and time, so the result shows which source was used.
void tst_BackupManifest::statusPlistDate()
{
    QTemporaryDir tmp;
    const QDateTime manifestDate(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    const QDateTime statusDate(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    // Builds a backup folder and returns its path. Both kinds carry the manifest date;
    // Status.plist gets its time only on request.
    const auto make = [&](const QString& name, bool withStatus) {
        BackupFixture::BackupFolderBuilder b(tmp.filePath(name));
        b.info.date = manifestDate;
        if (withStatus)
            b.statusPlistTime = statusDate;
        b.writeThrow();
        return tmp.filePath(name);
    };
    const auto dateOf = [](const QString& folder) {
        BackupManifest backup(folder);
        backup.readManifestInfo();
        return backup.info.Date;
    };

    QCOMPARE(dateOf(make(QStringLiteral("with"), true)), statusDate);
    QCOMPARE(dateOf(make(QStringLiteral("without"), false)), manifestDate);

    // A folder named Status.plist is no file: the Manifest.plist date stands.
    const QString folderNamed = make(QStringLiteral("folder"), false);
    QVERIFY(QDir(folderNamed).mkdir(QStringLiteral("Status.plist")));
    QCOMPARE(dateOf(folderNamed), manifestDate);

    // A link to a file counts, with the file's time.
    const QString linked = make(QStringLiteral("linked"), false);
    // Points at the file in "with", which the first check above created, so that check must come
    // first. The link itself is made now, so statusDate can only come from its target.
    QVERIFY(QFile::link(tmp.filePath(QStringLiteral("with/Status.plist")), linked + QStringLiteral("/Status.plist")));
    QCOMPARE(dateOf(linked), statusDate);
}

void tst_BackupManifest::missingManifest()
{
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(folder));
    const QString expectedPath = QDir(folder).absoluteFilePath(QStringLiteral("Manifest.plist"));

    BackupManifest backup(folder);
    // Marks two fields to show further down that the failed reads left them alone.
    backup.displayName = QStringLiteral("before");
    backup.info.DeviceName = QStringLiteral("before");

    // This setting is global to the process, not part of the backup object. The test leaves it
    // empty at the end.
    AppSettings::setBackupHelpUrl(QStringLiteral("https://help.example/backup?a=1&b=2"));
    QCOMPARE(errorOf([&] { backup.readManifestInfo(); }),
        QStringLiteral("Cannot find ") + expectedPath
            + QStringLiteral("<br/>Please choose a backup folder made by idevicebackup2 or copied from a Mac or PC."));
    // The Mac's help page does not help on Linux: the hint is the same without it.
    AppSettings::setBackupHelpUrl(QString());
    QCOMPARE(errorOf([&] { backup.readManifestInfo(); }),
        QStringLiteral("Cannot find ") + expectedPath
            + QStringLiteral("<br/>Please choose a backup folder made by idevicebackup2 or copied from a Mac or PC."));

    QCOMPARE(backup.displayName, QStringLiteral("before"));
    QCOMPARE(backup.info.DeviceName, QStringLiteral("before"));

    // The folder "idevicebackup2 backup DIR" was given holds the backups one
    // level down: the error names them, and only them.
    const QString hint
        = QStringLiteral("<br/>Please choose a backup folder made by idevicebackup2 or copied from a Mac or PC.");
    // Four candidates, of which two should be listed. "no-manifest" stays empty and
    // "plist-is-folder" gets a folder in place of the file, so neither may appear in the error.
    for (const char* sub : { "00008030-000A11112222333B", "a&b", "no-manifest", "plist-is-folder" })
        QVERIFY(QDir(folder).mkpath(QString::fromLatin1(sub)));
    // The files stay empty: for this hint it is enough that Manifest.plist exists as a file.
    for (const char* sub : { "00008030-000A11112222333B", "a&b" }) {
        QFile plist(QDir(folder).filePath(QString::fromLatin1(sub) + QStringLiteral("/Manifest.plist")));
        QVERIFY(plist.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(folder).mkpath(QStringLiteral("plist-is-folder/Manifest.plist")));
    // The message is HTML, as its line breaks show, so the name "a&b" must appear in it as
    // "a&amp;b".
    QCOMPARE(errorOf([&] { backup.readManifestInfo(); }),
        QStringLiteral("Cannot find ") + expectedPath
            + QStringLiteral("<br/>This folder holds backup folders: 00008030-000A11112222333B, a&amp;b. Please choose "
                             "one of them.")
            + hint);

    // A manifest alone makes no backup folder for the search.
    QVERIFY(!BackupManifest::isBackupFolder(QDir(folder)));
}

// Something called Manifest.plist exists but cannot be opened, here because it is a folder. The
// error must say so and not claim that nothing was found, which would send the user looking for
// another folder.
void tst_BackupManifest::unreadableManifest()
{
    QTemporaryDir tmp;
    QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("Manifest.plist")));
    BackupManifest backup(tmp.path());
    const QString error = errorOf([&] { backup.readManifestInfo(); });
    QVERIFY(!error.isEmpty());
    QVERIFY2(!error.startsWith(QStringLiteral("Cannot find")), qPrintable(error));
    // A second, independent attempt to open the same path supplies the system's reason, so the
    // expected text does not depend on the wording or language of the platform.
    QFile probe(tmp.filePath(QStringLiteral("Manifest.plist")));
    QVERIFY(!probe.open(QIODevice::ReadOnly));
    QCOMPARE(error, QStringLiteral("can not open %1. %2").arg(probe.fileName(), probe.errorString()));
    QVERIFY(backup.displayName.isEmpty());
}

// A FIFO nobody writes to in place of Manifest.plist: reading the backup's
// values fails at once, never waits for a writer.
void tst_BackupManifest::manifestThatIsAPipe()
{
    QTemporaryDir tmp;
    const QString fifo = tmp.filePath(QStringLiteral("Manifest.plist"));
    // Opening a FIFO for reading normally blocks until a writer appears. If the check of the file
    // type were lost, this test would hang instead of reporting a failure.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    BackupManifest backup(tmp.path());
    QCOMPARE(errorOf([&] { backup.readManifestInfo(); }),
        QStringLiteral("%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.")
            .arg(fifo));
    QVERIFY(backup.displayName.isEmpty());
}

// The limit is inclusive: 16 * 1048576 = 16777216 bytes are still read, 16777217 are not.
void tst_BackupManifest::oversizedManifest_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("refused");
    const qint64 mib = 1024 * 1024;
    QTest::newRow("16 MiB") << 16 * mib << false;
    QTest::newRow("one byte more") << 16 * mib + 1 << true;
    QTest::newRow("sparse 64 MiB") << 64 * mib << true;
}

// Manifest.plist holds a few KB; one far larger (a sparse file costs nothing
// on disk) is refused before it is read. The fixture's XML list ends in a
// hole of NUL bytes, which a reader of the whole file passes over.
void tst_BackupManifest::oversizedManifest()
{
    QFETCH(qint64, size);
    QFETCH(bool, refused);
    QTemporaryDir tmp;
    BackupFixture::BackupFolderBuilder b(tmp.path());
    b.info.deviceName = QStringLiteral("Big");
    b.writeManifestPlistThrow();
    const QString plist = tmp.filePath(QStringLiteral("Manifest.plist"));
    // Here truncate makes the file longer. The added range reads as zero bytes and follows the
    // complete list written by the fixture.
    QCOMPARE(::truncate(QFile::encodeName(plist).constData(), off_t(size)), 0);

    BackupManifest backup(tmp.path());
    const QString error = errorOf([&] { backup.readManifestInfo(); });
    // The accepted size must also yield the values, which shows that the list is still parsed with
    // the padding behind it.
    if (!refused) {
        QCOMPARE(error, QString());
        QCOMPARE(backup.info.DeviceName, QStringLiteral("Big"));
        return;
    }
    QCOMPARE(error,
        QStringLiteral("%1 is larger than 16 MiB and is not read: it is damaged or not what its name says.")
            .arg(plist));
    QVERIFY(backup.displayName.isEmpty());
}

// The identity of a backup is the MD5 of its absolute, cleaned path in UTF-8, as lower-case hex.
// Different spellings of one path must give the same value, or the same backup would count as
// several.
void tst_BackupManifest::dirPathMd5()
{
    QTemporaryDir tmp;
    const QString folder = QDir(tmp.path()).absoluteFilePath(QStringLiteral("Backup 1"));
    QVERIFY(QDir().mkpath(folder));
    const QString expected
        = QString::fromLatin1(QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Md5).toHex());

    QCOMPARE(BackupManifest(folder).dirPathMd5(), expected);
    QCOMPARE(BackupManifest(folder + QLatin1Char('/')).dirPathMd5(), expected);
    // There is no folder "x", so the path has to be cleaned as text; resolving it step by step in
    // the file system would fail.
    QCOMPARE(BackupManifest(tmp.path() + QStringLiteral("/./x/../Backup 1")).dirPathMd5(), expected);
    QCOMPARE(expected.size(), 32);
    QCOMPARE(expected, expected.toLower());

    // The path as given: a link to the folder is another identity.
    const QString link = QDir(tmp.path()).absoluteFilePath(QStringLiteral("link"));
    // The link leads to the same folder, yet the hash must differ, so resolving links before
    // hashing would break this.
    QVERIFY(QFile::link(folder, link));
    QVERIFY(BackupManifest(link).dirPathMd5() != expected);
}

void tst_BackupManifest::backupDirsAndFolders()
{
    // The list holds one absolute path below the user's generic data location. The test reads only
    // the path and does not ask whether the folder exists.
    const QList<QDir> dirs = BackupManifest::iTunesBackupDirs();
    QCOMPARE(dirs.size(), 1);
    QVERIFY(dirs.first().isAbsolute());
    QCOMPARE(dirs.first().absolutePath(),
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).absolutePath()
            + QStringLiteral("/MobileSync/Backup"));

    QTemporaryDir tmp;
    // Fills a folder with one-byte files of the given names. The lambda returns a value, so
    // QVERIFY, which leaves by a plain return, cannot be used in it; a failed write ends the
    // program through qFatal instead.
    const auto folderWith = [&](const QString& name, const QStringList& files) {
        const QString folder = tmp.filePath(name);
        QDir().mkpath(folder);
        for (const QString& f : files)
            if (!TestTools::writeFile(folder + QLatin1Char('/') + f, "x"))
                qFatal("cannot write %s", qPrintable(f));
        return QDir(folder);
    };
    const QString plist = QStringLiteral("Manifest.plist");
    const QString mbdb = QStringLiteral("Manifest.mbdb");
    const QString db = QStringLiteral("Manifest.db");
    // A backup folder needs Manifest.plist together with at least one of Manifest.db and
    // Manifest.mbdb. Both databases without the plist, as in "e", are not enough. The content "x"
    // is no valid manifest, so only the presence of the files counts.
    QVERIFY(BackupManifest::isBackupFolder(folderWith(QStringLiteral("a"), { plist, mbdb })));
    QVERIFY(BackupManifest::isBackupFolder(folderWith(QStringLiteral("b"), { plist, db })));
    QVERIFY(BackupManifest::isBackupFolder(folderWith(QStringLiteral("c"), { plist, db, mbdb })));
    QVERIFY(!BackupManifest::isBackupFolder(folderWith(QStringLiteral("d"), { plist })));
    QVERIFY(!BackupManifest::isBackupFolder(folderWith(QStringLiteral("e"), { db, mbdb })));
}

// Creates a QCoreApplication without a GUI, so the tests run on machines without a display. The
// moc file is included after it because a class with Q_OBJECT that is declared in a .cpp file
// needs its generated code in the same unit.
QTEST_GUILESS_MAIN(tst_BackupManifest)
#include "tst_BackupManifest.moc"
