/*
 * Checks how MBDBParser holds, hashes, locates, reads and sorts the records of a backup manifest.
 * Tests with a matching _data slot run once per table row, and the others run once. Expected
 * fileIDs are either fixed hex strings or SHA-1 values worked out here with QCryptographicHash, so
 * the parser is never compared with itself alone. Tests that read files put their bytes on disk
 * through writeTemp, then pass the path or an open QFile to the parser. The field readers move
 * through that QFile in sequence, so the reads must follow the order in which the bytes were laid
 * down.
 */
#include "backup/MBDBParser.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <stdexcept>

using Binary = MBDBParser::_MBDBBinary;
using Item = MBDBParser::_MBDBItem;

class tst_MBDBParser : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void binaryValue_data();
    void binaryValue();
    void fileIds_data();
    void fileIds();
    void recordFileIdAndFolder();
    void recordFileIdFromBytes_data();
    void recordFileIdFromBytes();
    void layoutAndPaths_data();
    void layoutAndPaths();
    void readFileHash();
    void fieldReaders();
    void fieldReadersShortInput_data();
    void fieldReadersShortInput();
    void recordOrder();

private:
    QString writeTemp(const QByteArray& bytes);
    QTemporaryDir m_tmp;
    // Raised before each use, so files are named "f1", "f2" and so on. Qt Test runs all slots on
    // one object, so without the counter a later test would overwrite an earlier file in the
    // shared m_tmp.
    int m_files = 0;
};

QString tst_MBDBParser::writeTemp(const QByteArray& bytes)
{
    const QString path = m_tmp.filePath(QStringLiteral("f%1").arg(++m_files));
    QFile f(path);
    // QVERIFY cannot be used here because it expands to a plain return, which does not compile in
    // a function that returns a QString. qFatal ends the run instead.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
    // The QFile goes out of scope on return, which closes it and flushes the bytes before the
    // caller opens the path.
    return path;
}

// Builds a present value: setVal makes length follow the byte count, so bin("") has length 0. An
// absent value (length 0xFFFF) comes from a default Binary, not from this helper.
static Binary bin(const QByteArray& bytes)
{
    Binary b;
    b.setVal(bytes);
    return b;
}

void tst_MBDBParser::defaults()
{
    const Binary b;
    // Length 0xFFFF marks a value as absent, which is not the same as the empty value with length
    // 0. A new value must start out absent.
    QCOMPARE(b.length, quint16(0xFFFF));
    QVERIFY(b.data.isEmpty());

    const Item item;
    for (const Binary* s : { &item.domain, &item.relativePath, &item.linkTarget, &item.digest, &item.encryptionKey })
        QCOMPARE(s->length, quint16(0xFFFF));
    QCOMPARE(item.mode, quint16(0));
    QCOMPARE(item.inodeHigh, 0);
    QCOMPARE(item.inodeNumber, qint64(0));
    QCOMPARE(item.userID, 0);
    QCOMPARE(item.groupID, 0);
    QCOMPARE(item.lastModified + item.lastStatusChange + item.birth, 0);
    QCOMPARE(item.size, qint64(0));
    QCOMPARE(item.protectionClass, qint8(0));
    QVERIFY(!item.added && !item.modified && !item.removed);
    QVERIFY(item.properties.isEmpty());

    const MBDBParser::MBDBItemMap map;
    QVERIFY(map.items.isEmpty());
    QCOMPARE(map.lastInode, 0);
}

void tst_MBDBParser::binaryValue_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");

    QTest::newRow("absent") << 0xFFFF << QByteArray() << false << "";
    // isValid is false for length 0 as well as for 0xFFFF, so it cannot tell empty from absent;
    // only the length field can.
    QTest::newRow("empty") << 0 << QByteArray() << false << "";
    QTest::newRow("text") << 10 << QByteArray("HomeDomain") << true << "HomeDomain";
    // The size 5 is passed because the constructor without one would stop at the NUL. All five
    // bytes stay in data, while toString ends at the first NUL and gives "ab".
    QTest::newRow("NUL in the middle") << 5 << QByteArray("ab\0cd", 5) << true << "ab";
    // The length counts bytes, not characters: two ASCII letters and two 2-byte sequences make 6
    // bytes but only 4 characters.
    QTest::newRow("UTF-8") << 6 << QByteArray("f\xc3\xbcr\xc3\xa9") << true << QString::fromUtf8("f\xc3\xbcr\xc3\xa9");
}

void tst_MBDBParser::binaryValue()
{
    QFETCH(int, length);
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(QString, text);

    Binary b;
    // The fields are set directly, not through setVal, which would replace the 0xFFFF of the
    // "absent" row with 0.
    b.length = quint16(length);
    b.data = data;
    QCOMPARE(b.isValid(), valid);
    QCOMPARE(b.toString(), text);

    // setVal of the same bytes keeps absent and empty apart: never absent.
    const Binary set = bin(data);
    QCOMPARE(set.length, quint16(data.size()));
    QCOMPARE(set.data, data);
}

void tst_MBDBParser::fileIds_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileId");

    // The four home-domain entries that a restore always keeps.
    QTest::newRow("HomeDomain root") << "HomeDomain"
                                     << ""
                                     << "70765829101933f25994c71bbee6dfd685535bff";
    QTest::newRow("Library") << "HomeDomain"
                             << "Library"
                             << "c159d5c126017800b79c85665222fbe894c3dd77";
    QTest::newRow("Library/Preferences") << "HomeDomain"
                                         << "Library/Preferences"
                                         << "5f5e43af7970eafdc1329b189f273793e709c809";
    QTest::newRow("purplebuddy") << "HomeDomain"
                                 << "Library/Preferences/com.apple.purplebuddy.plist"
                                 << "80fa782261261e54bb73c0253e5b6beefb6a2f39";
}

// Checks each fixed fileID by both routes: from two strings, and from a record that holds the same
// texts as bytes.
void tst_MBDBParser::fileIds()
{
    QFETCH(QString, domain);
    QFETCH(QString, path);
    QFETCH(QString, fileId);

    QCOMPARE(MBDBParser::getFileHashName(domain, path), fileId);

    Item item;
    item.domain = bin(domain.toUtf8());
    // The root row leaves the path absent while getFileHashName above was given an empty string.
    // Both must lead to the same fileID, or the root record would not be found under its name.
    item.relativePath = path.isEmpty() ? Binary() : bin(path.toUtf8());
    QCOMPARE(item.backupFileName(), fileId);
}

void tst_MBDBParser::recordFileIdFromBytes_data()
{
    QTest::addColumn<QByteArray>("domain");
    QTest::addColumn<int>("domainLength"); // -1: the byte count
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("hashed"); // the text the fileID is the SHA-1 of

    QTest::newRow("ASCII") << QByteArray("AppDomain-com.kik.chat") << -1 << QByteArray("Documents/kik.sqlite")
                           << QByteArray("AppDomain-com.kik.chat-Documents/kik.sqlite");
    QTest::newRow("NUL in an ASCII path") << QByteArray("D") << -1 << QByteArray("a\0b", 3) << QByteArray("D-a");
    // The NUL cuts the domain down to nothing, but the hyphen between domain and path is still
    // hashed.
    QTest::newRow("NUL first") << QByteArray("\0x", 2) << -1 << QByteArray("p") << QByteArray("-p");
    // The length field decides whether a value counts, not the bytes held: "D" is ignored here
    // because the length says absent, and in the next row because it says empty.
    QTest::newRow("absent domain with bytes") << QByteArray("D") << 0xFFFF << QByteArray("p") << QByteArray("-p");
    QTest::newRow("empty domain with bytes") << QByteArray("D") << 0 << QByteArray("p") << QByteArray("-p");
    QTest::newRow("non-ASCII path") << QByteArray("D") << -1 << QByteArray("\xc3\xaf") << QByteArray("D-\xc3\xaf");
    // Not UTF-8: read as text, the byte becomes U+FFFD.
    QTest::newRow("invalid UTF-8") << QByteArray("D") << -1 << QByteArray("a\xff") << QByteArray("D-a\xef\xbf\xbd");
    // A lone 0x80 is a continuation byte with no lead byte, so it too turns into U+FFFD, whose
    // UTF-8 form is EF BF BD.
    QTest::newRow("invalid UTF-8 in the domain")
        << QByteArray("\x80") << -1 << QByteArray("p") << QByteArray("\xef\xbf\xbd-p");
}

// The fileID of a record is getFileHashName of its two texts, whichever way
// it is computed.
void tst_MBDBParser::recordFileIdFromBytes()
{
    QFETCH(QByteArray, domain);
    QFETCH(int, domainLength);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, hashed);
    Item item;
    item.domain.data = domain;
    // The length is set by hand so that a row can pair bytes with a length that disagrees with
    // them; -1 stands for the true size.
    item.domain.length = quint16(domainLength < 0 ? domain.size() : domainLength);
    item.relativePath = bin(path);
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha1).toHex());
    QCOMPARE(item.backupFileName(), expected);
    QCOMPARE(MBDBParser::getFileHashName(item.domain.toString(), item.relativePath.toString()), expected);
}

void tst_MBDBParser::recordFileIdAndFolder()
{
    // toHex writes lowercase digits, which is the form fileIDs have, so the results can be
    // compared as plain strings.
    const auto sha1Hex = [](const QByteArray& text) {
        return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
    };

    // Absent domain: the text is a hyphen and the path.
    Item noDomain;
    noDomain.relativePath = bin("Library");
    QCOMPARE(noDomain.backupFileName(), sha1Hex("-Library"));

    // Bytes after a NUL do not count; non-ASCII goes in as UTF-8.
    Item nul;
    // 27 is 22 bytes of domain, the NUL and the 4 bytes of "junk". Without the explicit size the
    // junk would never reach the record.
    nul.domain = bin(QByteArray("AppDomain-com.kik.chat\0junk", 27));
    nul.relativePath = bin("Documents/k\xc3\xafk.sqlite");
    QCOMPARE(nul.backupFileName(), sha1Hex("AppDomain-com.kik.chat-Documents/k\xc3\xafk.sqlite"));
    QCOMPARE(MBDBParser::getFileHashName(
                 QStringLiteral("AppDomain-com.kik.chat"), QString::fromUtf8("Documents/k\xc3\xafk.sqlite")),
        nul.backupFileName());

    Item folder;
    // In octal this is 040700, a folder open to its owner only. The next value, 0x81A4, is
    // 0100644, a regular file; its top digit 8 leaves bit 0x4000 clear.
    folder.mode = 0x41C0;
    QVERIFY(folder.isFolder());
    folder.mode = 0x81A4;
    QVERIFY(!folder.isFolder());
    folder.mode = 0xA1ED; // symbolic link: no folder bit
    QVERIFY(!folder.isFolder());
    // The folder bit is enough by itself, with no permission bits set.
    folder.mode = 0x4000;
    QVERIFY(folder.isFolder());
}

void tst_MBDBParser::layoutAndPaths_data()
{
    QTest::addColumn<bool>("mbdb");
    QTest::addColumn<bool>("db");
    QTest::addColumn<bool>("twoLevel");

    // The two-level layout applies only when Manifest.db is there and Manifest.mbdb is not. With
    // both files, or with neither, the layout is flat.
    QTest::newRow("Manifest.mbdb only") << true << false << false;
    QTest::newRow("Manifest.db only") << false << true << true;
    QTest::newRow("both") << true << true << false;
    QTest::newRow("neither") << false << false << false;
}

void tst_MBDBParser::layoutAndPaths()
{
    QFETCH(bool, mbdb);
    QFETCH(bool, db);
    QFETCH(bool, twoLevel);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir folder(tmp.path());
    // Opening for writing creates the file, and the temporary QFile closes it at once. An empty
    // file will do, as the layout depends on which manifests exist.
    if (mbdb)
        QVERIFY(QFile(folder.filePath(QStringLiteral("Manifest.mbdb"))).open(QIODevice::WriteOnly));
    if (db)
        QVERIFY(QFile(folder.filePath(QStringLiteral("Manifest.db"))).open(QIODevice::WriteOnly));
    QCOMPARE(MBDBParser::isIos10Mbdb(folder), twoLevel);

    // The first two characters of the fileID name the subfolder in the two-level layout, here
    // "80".
    const QString id = QStringLiteral("80fa782261261e54bb73c0253e5b6beefb6a2f39");
    const QString base = folder.absolutePath();
    const QString expected = twoLevel ? base + QStringLiteral("/80/") + id : base + QLatin1Char('/') + id;

    // With false the call only works out the path. This has to be checked before the call with
    // true, which may create the subfolder and would hide one made by mistake.
    QCOMPARE(MBDBParser::getBKFilePath(folder, id, false), expected);
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/80")));
    QCOMPARE(MBDBParser::getBKFilePath(folder, id, true), expected);
    // Only the two-level layout makes the subfolder; the flat one makes nothing.
    QCOMPARE(QFileInfo(base + QStringLiteral("/80")).isDir(), twoLevel);
    QCOMPARE(QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), twoLevel ? 1 : 0);

    // A folder named Manifest.mbdb is not the file: it does not make the layout flat.
    if (db && !mbdb) {
        QVERIFY(folder.mkdir(QStringLiteral("Manifest.mbdb")));
        QVERIFY(MBDBParser::isIos10Mbdb(folder));
    }
}

void tst_MBDBParser::readFileHash()
{
    const QByteArray contents(100000, 'z');
    QCOMPARE(
        MBDBParser::readFileHash(writeTemp(contents)), QCryptographicHash::hash(contents, QCryptographicHash::Sha1));
    // An empty file still has a digest, the SHA-1 of no bytes. That leaves an empty return value
    // free to mean that the file could not be read, as for the missing file and the folder below.
    const QByteArray empty = MBDBParser::readFileHash(writeTemp(QByteArray()));
    QCOMPARE(empty.toHex(), QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    QVERIFY(MBDBParser::readFileHash(m_tmp.filePath(QStringLiteral("missing"))).isEmpty());
    QVERIFY(MBDBParser::readFileHash(m_tmp.path()).isEmpty());
}

void tst_MBDBParser::fieldReaders()
{
    // One stream of 18 bytes for all the readers. Numbers are stored high byte first, and a string
    // is a 16-bit length followed by that many bytes.
    QByteArray bytes;
    bytes += QByteArray::fromHex("FFFF"); // absent
    bytes += QByteArray::fromHex("0000"); // empty
    bytes += QByteArray::fromHex("0003") + "abc";
    // This value and the 32-bit one have the top bit set and different first and last bytes, so a
    // wrong byte order or a lost high bit would show.
    bytes += QByteArray::fromHex("8001"); // 16-bit
    bytes += QByteArray::fromHex("F0000001"); // 32-bit
    bytes += QByteArray::fromHex("7F80FF");

    QFile f(writeTemp(bytes));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The absent marker has no bytes after it, so only two bytes may be consumed; taking 0xFFFF as
    // a size would swallow all the later fields.
    const Binary absent = g_readBinary(f);
    QCOMPARE(absent.length, quint16(0xFFFF));
    QVERIFY(absent.data.isEmpty());
    const Binary empty = g_readBinary(f);
    QCOMPARE(empty.length, quint16(0));
    QVERIFY(empty.data.isEmpty());
    const Binary abc = g_readBinary(f);
    QCOMPARE(abc.length, quint16(3));
    QCOMPARE(abc.data, QByteArray("abc"));
    QCOMPARE(g_readInt16(f), quint16(0x8001));
    QCOMPARE(g_readInt32(f), quint32(0xF0000001));
    QCOMPARE(g_readByte(f), qint8(127));
    // Single bytes are signed: 0x80 reads as -128 and 0xFF as -1.
    QCOMPARE(g_readByte(f), qint8(-128));
    QCOMPARE(g_readByte(f), qint8(-1));
    // Shows that the readers together took exactly the bytes laid down, none skipped and none
    // left.
    QVERIFY(f.atEnd());
}

void tst_MBDBParser::fieldReadersShortInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reader");

    QTest::newRow("16-bit, nothing") << QByteArray() << "int16";
    QTest::newRow("16-bit, one byte") << QByteArray("\x01", 1) << "int16";
    QTest::newRow("32-bit, three bytes") << QByteArray("\x01\x02\x03", 3) << "int32";
    QTest::newRow("byte, nothing") << QByteArray() << "byte";
    QTest::newRow("string, half a length") << QByteArray("\x00", 1) << "binary";
    QTest::newRow("string, one byte of five") << QByteArray("\x00\x05x", 3) << "binary";
    QTest::newRow("string, four bytes of five") << QByteArray("\x00\x05wxyz", 6) << "binary";
    // 0xFFFE, or 65534, is the longest real length, one below the absent marker. It must be taken
    // as a size and fail for lack of bytes, not pass as absent.
    QTest::newRow("string, longest length, no bytes") << QByteArray("\xFF\xFE", 2) << "binary";
}

// A short read throws (never a value made of what was there), and the reader
// stops at the end of the file.
void tst_MBDBParser::fieldReadersShortInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reader);

    QFile f(writeTemp(bytes));
    QVERIFY(f.open(QIODevice::ReadOnly));
    bool threw = false;
    // A plain try block is used because the message is checked too: it must name the file. An
    // exception of another type is not caught here and fails the test.
    try {
        if (reader == QLatin1String("int16"))
            g_readInt16(f);
        else if (reader == QLatin1String("int32"))
            g_readInt32(f);
        else if (reader == QLatin1String("byte"))
            g_readByte(f);
        else
            g_readBinary(f);
    } catch (const std::runtime_error& e) {
        threw = true;
        QVERIFY(!QByteArray(e.what()).isEmpty());
        QVERIFY2(QString::fromUtf8(e.what()).contains(f.fileName()), e.what());
    }
    QVERIFY(threw);
    QVERIFY(f.pos() <= bytes.size());
}

void tst_MBDBParser::recordOrder()
{
    // A null array leaves the field absent, while "" is not null and gives a present value of
    // length 0. This lets the cases below tell the two apart.
    const auto item = [](const QByteArray& domain, const QByteArray& path) {
        Item i;
        if (!domain.isNull())
            i.domain = bin(domain);
        if (!path.isNull())
            i.relativePath = bin(path);
        return i;
    };
    const Item absentDomain = item(QByteArray(), "b");
    const Item emptyDomain = item("", "c");
    const Item home = item("HomeDomain", QByteArray());
    const Item homeLib = item("HomeDomain", "Library");
    const Item homeLibLower = item("HomeDomain", "library");
    const Item homeLower = item("homeDomain", "A");
    const Item umlaut = item("HomeDomain", "\xc3\xa4"); // U+00E4 sorts after every ASCII letter

    QVERIFY(compareMBDBItemLess(absentDomain, emptyDomain)); // both "": by path
    QVERIFY(!compareMBDBItemLess(emptyDomain, absentDomain));
    QVERIFY(compareMBDBItemLess(emptyDomain, home));
    QVERIFY(compareMBDBItemLess(home, homeLib)); // absent path counts as ""
    QVERIFY(compareMBDBItemLess(homeLib, homeLibLower)); // capitals first
    QVERIFY(compareMBDBItemLess(homeLibLower, umlaut));
    // 'H' (0x48) sorts before 'h' (0x68), so this holds although the path "A" would come before
    // the umlaut.
    QVERIFY(compareMBDBItemLess(umlaut, homeLower)); // the domain decides first
    // std::sort needs a strict order, in which no item is less than itself; its behaviour is
    // undefined otherwise.
    QVERIFY(!compareMBDBItemLess(homeLib, homeLib));

    // No two of these items compare equal, so there is just one correct result, even though
    // std::sort does not keep the order of equal items.
    QList<Item> list { homeLower, umlaut, homeLib, absentDomain, homeLibLower, home, emptyDomain };
    std::sort(list.begin(), list.end(), compareMBDBItemLess);
    QStringList order;
    for (const Item& i : list)
        order << i.domain.toString() + QLatin1Char('|') + i.relativePath.toString();
    QCOMPARE(order,
        QStringList({ QStringLiteral("|b"), QStringLiteral("|c"), QStringLiteral("HomeDomain|"),
            QStringLiteral("HomeDomain|Library"), QStringLiteral("HomeDomain|library"),
            QString::fromUtf8("HomeDomain|\xc3\xa4"), QStringLiteral("homeDomain|A") }));
}

// The guiless main sets up a QCoreApplication, so the tests run without a display. The .moc file
// is included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_MBDBParser)
#include "tst_MBDBParser.moc"
