/*
 * Pins the byte format of a key/value serializer and its behaviour on damaged input. Small helpers
 * build expected blobs by hand, so the writer is checked against bytes it did not produce and the
 * reader gets input the writer would not make. Table slots ending in _data feed the slot of the
 * same name, which QtTest runs once for each row. Values go through writeValue and readValue
 * alone, or as whole hashes through ser and unser, in a byte array form and a device form. Limits
 * on nesting and refusing devices are covered at the end.
 */
#include "chat/TinyKVSerializer.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <limits>

namespace {

// Dropping the spaces lets the literals be grouped by field: "69 01000000" gives the five bytes 69
// 01 00 00 00.
QByteArray hex(const char* h) { return QByteArray::fromHex(QByteArray(h).replace(' ', "")); }

// The value is put in little-endian order first, so copying its memory gives the same four bytes
// on any host: -2 becomes FE FF FF FF. The explicit size 4 is needed because zero bytes would end
// a C string.
QByteArray le32(qint32 v)
{
    const qint32 le = qToLittleEndian(v);
    return QByteArray(reinterpret_cast<const char*>(&le), 4);
}

// The prefix counts UTF-8 bytes, not characters, and does not count itself: str("a") is 01 00 00
// 00 61. The same layout serves for wrapping a nested blob, as the malformed rows do.
QByteArray str(const QByteArray& utf8) { return le32(qint32(utf8.size())) + utf8; }

const QByteArray kMagic("tinykv");
// Ten bytes that read as the pair a = 1: four of key length, the key, the tag and four of value.
const QByteArray kPairA1 = str("a") + 'i' + le32(1);

// Gives the bytes of one value without the leading magic. A failed write returns a marker text, so
// it cannot pass for a value that wrote nothing.
QByteArray writeOne(const QVariant& v)
{
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    if (!TinyKVSerializer::writeValue(buf, v))
        return QByteArray("<failed>");
    return buf.data();
}

// Nested lists (or hashes under the key "k") depth levels deep around a null,
// as the value of the key "a"; written front to back since every length is
// known ahead.
QByteArray nestedBlob(int depth, bool hashes)
{
    // Bytes one level adds. A hash takes 16: tag 1, length 4, magic 6 and the key "k" with its
    // length 5. A list takes 9: tag 1, length 4 and item count 4.
    const qint64 per = hashes ? 1 + 4 + 6 + 5 : 1 + 4 + 4;
    QByteArray out = kMagic + str("a");
    // The whole size is known here, so the deepest case, 100000 hashes and about 1.6 million
    // bytes, is built without growing the array again and again.
    out.reserve(out.size() + int(per * depth + 1));
    for (int level = depth; level >= 1; --level) {
        // Size of all that follows this level's own header: the deeper levels plus the one byte of
        // the null. For two lists it is 10 at the outer level and 1 at the inner one.
        const qint64 inner = per * (level - 1) + 1;
        if (hashes) {
            out += '{';
            // A hash length covers its own magic and key as well as the value, so the innermost
            // hash says 6 + 5 + 1 = 12.
            out += le32(qint32(6 + 5 + inner));
            out += kMagic + str("k");
        } else {
            out += '[';
            // A list length includes the four bytes of the item count but not the tag or the
            // length field, so the innermost list says 5.
            out += le32(qint32(4 + inner));
            out += le32(1);
        }
    }
    // The null is a bare tag with no payload, which is the + 1 in the size sums above.
    out += 'n';
    return out;
}

// Peels one container per turn, following the shape nestedBlob builds, and returns the number
// peeled if a null is left. Anything else at the core, such as an empty list or a hash without
// "k", gives -1, which matches no tested depth.
int depthOf(QVariant v)
{
    int depth = 0;
    for (;;) {
        if (v.typeId() == QMetaType::QVariantList && v.toList().size() == 1)
            v = v.toList().first();
        else if (v.typeId() == QMetaType::QVariantHash && v.toHash().contains(QStringLiteral("k")))
            v = v.toHash().value(QStringLiteral("k"));
        else
            return v.isNull() ? depth : -1;
        ++depth;
    }
}

// Accepts only a fixed number of bytes, then refuses.
class LimitedDevice : public QIODevice
{
public:
    // The device opens itself, so a test can hand it to the serializer straight away.
    explicit LimitedDevice(qint64 limit)
        : m_limit(limit)
    {
        open(QIODevice::WriteOnly);
    }
    // Public so that a test can look at what got through before the refusal.
    QByteArray written;

protected:
    // QIODevice declares this pure virtual, so it has to exist even though the device is opened
    // for writing only.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override
    {
        // A write that crosses the limit is accepted in part: with 6 of 10 bytes used, a write of
        // 8 takes 4 and returns 4. Once the limit is reached, further writes return -1. A writer
        // therefore has to compare the returned count with what it asked for.
        const qint64 n = qMin(len, m_limit - written.size());
        if (n <= 0)
            return -1;
        written.append(data, n);
        return n;
    }

private:
    qint64 m_limit;
};

} // namespace

class tst_TinyKVSerializer : public QObject
{
    Q_OBJECT

private slots:
    void exactBytes();
    void valueBytes_data();
    void valueBytes();
    void roundTrip_data();
    void roundTrip();
    void attachmentRoundTrip();
    void malformed_data();
    void malformed();
    void damagedBlobs();
    void nesting_data();
    void nesting();
    void writerRefusesTooDeep();
    void deviceRefusesBytes();
    void primitives();
};

void tst_TinyKVSerializer::exactBytes()
{
    // One entry only, since QHash promises no order and a second key could make the bytes differ.
    QVariantHash one;
    one.insert(QStringLiteral("a"), 1);
    // The fields in order: six bytes of magic, key length 1, the key 61, the tag 69 and the value
    // 1 in four bytes.
    const QByteArray blob = hex("74 69 6E 79 6B 76 01 00 00 00 61 69 01 00 00 00");
    QCOMPARE(TinyKVSerializer::ser(one), blob);
    const QVariantHash back = TinyKVSerializer::unser(blob);
    QCOMPARE(back, one);
    // QVariant compares numbers across types, so a qlonglong 1 would equal the int 1 above. The
    // type has to be checked on its own.
    QCOMPARE(back.value(QStringLiteral("a")).typeId(), int(QMetaType::Int));

    // The list length 0A is 10: count 4, tag 1, string length 4 and one character.
    const QByteArray list = hex("5B 0A 00 00 00 01 00 00 00 73 01 00 00 00 78");
    QCOMPARE(writeOne(QVariantList { QStringLiteral("x") }), list);
    QBuffer buf;
    // QBuffer ignores setData while it is open, so the data goes in before open.
    buf.setData(list);
    buf.open(QIODevice::ReadOnly);
    QVariant v;
    QVERIFY(TinyKVSerializer::readValue(buf, v));
    QCOMPARE(v, QVariant(QVariantList { QStringLiteral("x") }));
    // The reader must stop exactly behind the value, or the next value in a stream would be read
    // from the wrong place.
    QVERIFY(buf.atEnd());

    // The empty hash is the magic alone, and reads back as empty with success.
    QCOMPARE(TinyKVSerializer::ser(QVariantHash()), kMagic);
    QBuffer magicOnly;
    magicOnly.setData(kMagic);
    magicOnly.open(QIODevice::ReadOnly);
    // Starts with an entry to show that a successful read replaces the caller's hash and does not
    // merge into it.
    QVariantHash h { { QStringLiteral("old"), 1 } };
    QVERIFY(TinyKVSerializer::unser(magicOnly, h));
    QVERIFY(h.isEmpty());
}

void tst_TinyKVSerializer::valueBytes_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("bytes");
    // A bool has no tag of its own and is written as an int.
    QTest::newRow("true") << QVariant(true) << hex("69 01000000");
    QTest::newRow("int") << QVariant(-2) << hex("69 FEFFFFFF");
    // An unsigned value keeps its 32 bits under the signed tag: 4294967295 has the same bits as
    // -1.
    QTest::newRow("uint wraps") << QVariant(4294967295u) << hex("69 FFFFFFFF");
    // The 16-bit code unit is widened to 32 bits, so 263A is written as 3A 26 00 00.
    QTest::newRow("char") << QVariant(QChar(0x263A)) << hex("69 3A260000");
    // Eight different bytes make a wrong byte order visible.
    QTest::newRow("longlong") << QVariant(qlonglong(0x0102030405060708LL)) << hex("6C 0807060504030201");
    QTest::newRow("ulonglong") << QVariant(std::numeric_limits<qulonglong>::max()) << hex("6C FFFFFFFFFFFFFFFF");
    // 1.0 has the IEEE bits 3FF0000000000000, stored low byte first.
    QTest::newRow("double") << QVariant(1.0) << hex("64 000000000000F03F");
    // One character but two UTF-8 bytes, so the length is 2.
    QTest::newRow("string utf8") << QVariant(QString::fromUtf8("\xC3\xA9")) << hex("73 02000000 C3A9");
    QTest::newRow("empty string") << QVariant(QString()) << hex("73 00000000");
    // The size is given because the first byte is NUL and would end the literal at once.
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\x01\x02", 3)) << hex("76 03000000 000102");
    // Even an empty list has a payload, the four bytes of its count.
    QTest::newRow("empty list") << QVariant(QVariantList()) << hex("5B 04000000 00000000");
    // A string list is written as a general list with a tag on each item, so it shares its bytes
    // with a QVariantList of strings.
    QTest::newRow("string list") << QVariant(QStringList { QStringLiteral("x") })
                                 << hex("5B 0A000000 01000000 73 01000000 78");
    // A nested hash repeats the magic inside its payload, which makes the length 6 when it has no
    // entries.
    QTest::newRow("empty hash") << QVariant(QVariantHash()) << hex("7B 06000000 74696E796B76");
    QTest::newRow("invalid") << QVariant() << hex("6E");
    // A type without a tag is written as null and the write still succeeds. This and the next two
    // rows pin that for a map, a date-time and a float, whose content is not kept.
    QTest::newRow("map") << QVariant(QVariantMap { { QStringLiteral("a"), 1 } }) << hex("6E");
    QTest::newRow("date-time") << QVariant(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)) << hex("6E");
    QTest::newRow("float") << QVariant(1.0f) << hex("6E");
}

void tst_TinyKVSerializer::valueBytes()
{
    QFETCH(QVariant, value);
    // QTEST fetches the "bytes" column by itself, so only the value is fetched above.
    QTEST(writeOne(value), "bytes");
}

void tst_TinyKVSerializer::roundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    // A column of its own, because several input types share a tag and come back as a different
    // type.
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("true is 1") << QVariant(true) << QVariant(1);
    QTest::newRow("false is 0") << QVariant(false) << QVariant(0);
    QTest::newRow("int") << QVariant(std::numeric_limits<int>::min()) << QVariant(std::numeric_limits<int>::min());
    // 4294967294 is 2^32 - 2, whose bits read as the signed value -2.
    QTest::newRow("uint") << QVariant(4294967294u) << QVariant(-2);
    QTest::newRow("char") << QVariant(QChar(u'A')) << QVariant(65);
    QTest::newRow("longlong") << QVariant(std::numeric_limits<qlonglong>::min())
                              << QVariant(std::numeric_limits<qlonglong>::min());
    // 2^63 has only the top bit set, which reads as the smallest signed 64-bit value.
    QTest::newRow("ulonglong") << QVariant(qulonglong(1) << 63) << QVariant(std::numeric_limits<qlonglong>::min());
    QTest::newRow("double") << QVariant(-1234.5e-7) << QVariant(-1234.5e-7);
    // The literal is split before "e" because that letter is a hex digit and would be taken into
    // the escape \x9F. The text has UTF-8 sequences of two, three and four bytes.
    QTest::newRow("string") << QVariant(QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                          "e \xE2\x9C\x93 \xF0\x9F\x98\x80"))
                            << QVariant(QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                          "e \xE2\x9C\x93 \xF0\x9F\x98\x80"));
    QTest::newRow("bytes with NUL") << QVariant(QByteArray("a\0b", 3)) << QVariant(QByteArray("a\0b", 3));
    // The list type changes on the way back, and a null string returns as one that compares equal
    // to it.
    QTest::newRow("string list") << QVariant(QStringList { QStringLiteral("a"), QString() })
                                 << QVariant(QVariantList { QStringLiteral("a"), QString() });
    // The conversion of bool to int also applies inside nested lists.
    QTest::newRow("mixed list") << QVariant(QVariantList { 1, QStringLiteral("s"), QVariant(), QVariantList { true } })
                                << QVariant(QVariantList { 1, QStringLiteral("s"), QVariant(), QVariantList { 1 } });
    QTest::newRow("hash") << QVariant(
        QVariantHash { { QStringLiteral("x"), 2.5 }, { QStringLiteral("y"), QVariantHash() } })
                          << QVariant(QVariantHash {
                                 { QStringLiteral("x"), 2.5 }, { QStringLiteral("y"), QVariantHash() } });
    QTest::newRow("map is null") << QVariant(QVariantMap { { QStringLiteral("a"), 1 } }) << QVariant();
    QTest::newRow("date is null") << QVariant(QDate(2020, 1, 1)) << QVariant();
    QTest::newRow("invalid") << QVariant() << QVariant();
}

void tst_TinyKVSerializer::roundTrip()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, expected);
    // The second key is a probe for the position: when it is written behind "k", a value read too
    // short or too long would spoil it.
    QVariantHash in { { QStringLiteral("k"), value }, { QStringLiteral("next"), QStringLiteral("after") } };
    const QVariantHash out = TinyKVSerializer::unser(TinyKVSerializer::ser(in));
    // A null value still keeps its key, so two entries are expected also where the value comes
    // back null.
    QCOMPARE(out.size(), 2);
    const QVariant got = out.value(QStringLiteral("k"));
    QCOMPARE(got.typeId(), expected.typeId());
    QCOMPARE(got, expected);
    QCOMPARE(out.value(QStringLiteral("next")), QVariant(QStringLiteral("after")));
}

void tst_TinyKVSerializer::attachmentRoundTrip()
{
    // The shape the local store keeps, through a device and back.
    QVariantHash uri1 { { QStringLiteral("file-content-type"), QStringLiteral("video/mp4") },
        { QStringLiteral("value"), QStringLiteral("http://example.invalid/v.mp4") } };
    QVariantHash att { { QStringLiteral("image:preview"), QStringLiteral("p.jpg") },
        { QStringLiteral("string:file-url"), QStringLiteral("http://example.invalid/f") },
        { QStringLiteral("string:file-name"), QString::fromUtf8("f\xC3\xB6to.jpg") },
        { QStringLiteral("extra:jsonData"), QStringLiteral("{\"a\":1}") },
        { QStringLiteral("uri"), QVariantList { uri1, uri1 } } };
    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    // Two bytes ahead of the blob show that the device forms start at the current position and not
    // at the beginning of the device.
    buf.write("xx");
    QVERIFY(TinyKVSerializer::ser(buf, att));
    // Both calls walk the same hash object, so the entries come in the same order and the bytes
    // can be compared.
    QCOMPARE(buf.data().mid(2), TinyKVSerializer::ser(att));
    buf.seek(2);
    QVariantHash back;
    QVERIFY(TinyKVSerializer::unser(buf, back));
    QCOMPARE(back, att);
}

void tst_TinyKVSerializer::malformed_data()
{
    QTest::addColumn<QByteArray>("blob");
    // What the device form returns. The rows show two outcomes: a bad or cut key ends the hash
    // with success and keeps the pairs before it, while a bad value fails the read and drops those
    // pairs too.
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QVariantHash>("expected");
    const QVariantHash none;
    const QVariantHash a1 { { QStringLiteral("a"), 1 } };
    const QByteArray keyA = str("a");

    QTest::newRow("empty") << QByteArray() << false << none;
    QTest::newRow("short magic") << QByteArray("tiny") << false << none;
    // Only the last letter differs, so all six bytes of the magic have to be compared.
    QTest::newRow("wrong magic") << QByteArray("tinykw") + kPairA1 << false << none;
    // Fewer than four bytes cannot hold a key length, so the hash simply ends here.
    QTest::newRow("three stray bytes") << kMagic + hex("010000") << true << none;
    // Here the key is complete, so the missing tag counts as a broken value and the earlier pair a
    // = 1 is lost as well.
    QTest::newRow("key without value tag") << kMagic + kPairA1 + str("b") << false << none;
    QTest::newRow("unknown tag after a good pair") << kMagic + kPairA1 + str("b") + 'x' << false << none;
    QTest::newRow("truncated int") << kMagic + keyA + hex("69 0100") << false << none;
    QTest::newRow("truncated double") << kMagic + keyA + hex("64 00000000") << false << none;
    QTest::newRow("negative key length") << kMagic + kPairA1 + le32(-1) + "bb" << true << a1;
    QTest::newRow("huge key length") << kMagic + kPairA1 + le32(0x7FFFFFFF) + "b" << true << a1;
    QTest::newRow("truncated key") << kMagic + kPairA1 + le32(5) + "bc" << true << a1;
    QTest::newRow("two bytes of a key length") << kMagic + kPairA1 + hex("0100") << true << a1;
    QTest::newRow("negative string length") << kMagic + keyA + 's' + le32(-1) << false << none;
    QTest::newRow("huge string length") << kMagic + keyA + 's' + le32(0x7FFFFFFF) + "x" << false << none;
    QTest::newRow("truncated string") << kMagic + keyA + 's' + le32(3) + "xy" << false << none;
    QTest::newRow("negative bytes length") << kMagic + keyA + 'v' + le32(-5) << false << none;
    QTest::newRow("huge bytes length") << kMagic + keyA + 'v' + le32(0x7FFFFFFF) << false << none;
    QTest::newRow("negative hash length") << kMagic + keyA + '{' + le32(-1) << false << none;
    QTest::newRow("huge hash length") << kMagic + keyA + '{' + le32(0x7FFFFFFF) + kMagic << false << none;
    QTest::newRow("negative list length") << kMagic + keyA + '[' + le32(-1) << false << none;
    QTest::newRow("huge list length") << kMagic + keyA + '[' + le32(0x7FFFFFFF) + le32(0) << false << none;

    // Malformed nested hashes are empty hashes; reading goes on after them.
    const QByteArray b2 = str("b") + 'i' + le32(2);
    const QVariantHash emptyThenB { { QStringLiteral("a"), QVariantHash() }, { QStringLiteral("b"), 2 } };
    // The length 3 matches the payload "xyz", so the reader knows where the damaged hash ends and
    // still finds the pair b = 2 behind it.
    QTest::newRow("nested hash without magic") << kMagic + keyA + '{' + str("xyz") + b2 << true << emptyThenB;
    const QByteArray badInner = kMagic + str("q") + 'x';
    QTest::newRow("nested hash with a bad value") << kMagic + keyA + '{' + str(badInner) + b2 << true << emptyThenB;
    const QByteArray truncInner = kMagic + str("q") + 'i' + hex("01");
    QTest::newRow("nested hash cut short inside") << kMagic + keyA + '{' + str(truncInner) + b2 << true << emptyThenB;

    const QVariantHash emptyList { { QStringLiteral("a"), QVariantList() } };
    // A negative count reads as an empty list. The length 4 covers the count alone.
    QTest::newRow("list count -1") << kMagic + keyA + '[' + le32(4) + le32(-1) << true << emptyList;
    QTest::newRow("list count 0 with junk") << kMagic + keyA + '[' + le32(6) + le32(0) + "zz" << true << emptyList;
    // Unlike a bad count, a payload too short to hold a count fails the whole read.
    QTest::newRow("list payload under 4 bytes") << kMagic + keyA + '[' + le32(2) + hex("0000") << false << none;
    // The length 9 is the count 4 plus one int item of 5, so the second promised item has no bytes
    // left.
    QTest::newRow("list count beyond its items")
        << kMagic + keyA + '[' + le32(9) + le32(2) + 'i' + le32(1) << false << none;
    // The payload ends after 69 01, though the three bytes behind it would complete the int.
    // Failure shows that an item may not read beyond its list.
    QTest::newRow("list item reads past payload")
        << kMagic + keyA + '[' + le32(6) + le32(1) + hex("69 01") + hex("000000") << false << none;
    QTest::newRow("huge list count") << kMagic + keyA + '[' + le32(5) + le32(0x7FFFFFFF) + 'n' << false << none;
    // The length 10 is the count 4, one null and five spare bytes. The spare bytes are skipped, so
    // the pair b = 2 is read from the right place.
    QTest::newRow("list trailing bytes ignored")
        << kMagic + keyA + '[' + le32(10) + le32(1) + 'n' + hex("0102030405") + b2 << true
        << QVariantHash { { QStringLiteral("a"), QVariantList { QVariant() } }, { QStringLiteral("b"), 2 } };

    QTest::newRow("null after a value") << kMagic + kPairA1 + str("b")
            + 'n' << true << QVariantHash { { QStringLiteral("a"), 1 }, { QStringLiteral("b"), QVariant() } };
    QTest::newRow("later duplicate wins")
        << kMagic + kPairA1 + str("a") + 'i' + le32(7) << true << QVariantHash { { QStringLiteral("a"), 7 } };
}

void tst_TinyKVSerializer::malformed()
{
    QFETCH(QByteArray, blob);
    QFETCH(bool, ok);
    QFETCH(QVariantHash, expected);

    // Read from a copy that ends exactly at the blob, so that the sanitizer
    // sees any read past it.
    const QByteArray exact(blob.constData(), blob.size());
    const QVariantHash got = TinyKVSerializer::unser(exact);
    QCOMPARE(got, expected);
    // Equal hashes may still hold numbers of different types, so the types are compared entry by
    // entry.
    for (auto it = got.cbegin(); it != got.cend(); ++it)
        QCOMPARE(it.value().typeId(), expected.value(it.key()).typeId());

    // The device form: false for a failed read; a bad magic leaves the hash.
    QBuffer buf;
    buf.setData(exact);
    buf.open(QIODevice::ReadOnly);
    const QVariantHash sentinel { { QStringLiteral("old"), 1 } };
    QVariantHash h = sentinel;
    QCOMPARE(TinyKVSerializer::unser(buf, h), ok);
    // Only a short or wrong magic leaves the caller's entry in place. A failure further in
    // replaces the hash, and the rows expect it empty then.
    const bool badMagic = exact.size() < 6 || !exact.startsWith(kMagic);
    QCOMPARE(h, badMagic ? sentinel : expected);
}

void tst_TinyKVSerializer::damagedBlobs()
{
    // Flipped bytes and cuts of a real attachment blob: whatever reads back
    // must write and read back the same (and nothing reads past the input,
    // which the sanitizer build checks).
    const QVariantHash uri { { QStringLiteral("file-content-type"), QStringLiteral("image/gif") },
        { QStringLiteral("value"), QStringLiteral("http://example.invalid/g") } };
    const QVariantHash att { { QStringLiteral("string:file-name"), QStringLiteral("a.gif") },
        { QStringLiteral("uri"), QVariantList { uri, 3, qlonglong(4), 0.5 } },
        { QStringLiteral("extra:raw"), QByteArray("\x01\x02") },
        { QStringLiteral("inner"), QVariantHash { { QStringLiteral("n"), QVariant() } } } };
    const QByteArray good = TinyKVSerializer::ser(att);
    QCOMPARE(TinyKVSerializer::unser(good), att);
    // A fixed seed gives the same random sequence in each run, so a failing round can be repeated.
    QRandomGenerator rng(99);
    int readable = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray blob = good;
        const int flips = 1 + int(rng.bounded(3));
        // One to three bytes are overwritten. Two hits may fall on the same place or write the old
        // byte again, so a round can leave the blob as it was.
        for (int f = 0; f < flips; ++f)
            blob[int(rng.bounded(quint32(blob.size())))] = char(rng.bounded(256));
        // About half of the rounds also cut the blob. The bound excludes the full size, so a cut
        // drops at least one byte.
        if (rng.bounded(2))
            blob.truncate(int(rng.bounded(quint32(blob.size()))));
        const QByteArray exact(blob.constData(), blob.size());
        const QVariantHash got = TinyKVSerializer::unser(exact);
        if (got.isEmpty())
            continue;
        ++readable;
        // Compared with what was read and not with att, since damage may turn one valid value into
        // another.
        QCOMPARE(TinyKVSerializer::unser(TinyKVSerializer::ser(got)), got);
    }
    // Without this the loop could skip each round as unreadable and pass with nothing checked.
    QVERIFY(readable > 0);
}

void tst_TinyKVSerializer::nesting_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("hashes");
    QTest::addColumn<bool>("readable");
    // Taken from the class so that the rows on both sides of the bound move with it. The outer
    // hash is not counted: the bound applies to the containers below "a".
    const int max = TinyKVSerializer::kMaxDepth;
    for (bool hashes : { false, true }) {
        const char* kind = hashes ? "hashes" : "lists";
        QTest::addRow("%d nested %s", max, kind) << max << hashes << true;
        QTest::addRow("%d nested %s", max + 1, kind) << max + 1 << hashes << false;
        // Deep enough that a reader recursing without a bound would be likely to run out of stack.
        QTest::addRow("100000 nested %s", kind) << 100000 << hashes << false;
    }
}

void tst_TinyKVSerializer::nesting()
{
    // Nesting deeper than the bound reads as a damaged blob, never as a crash.
    QFETCH(int, depth);
    QFETCH(bool, hashes);
    QFETCH(bool, readable);
    const QByteArray blob = nestedBlob(depth, hashes);
    const QVariantHash got = TinyKVSerializer::unser(blob);
    if (readable) {
        QCOMPARE(depthOf(got.value(QStringLiteral("a"))), depth);
        // Each hash in this blob has a single key, so writing it again has only one possible order
        // and must give the same bytes.
        QCOMPARE(TinyKVSerializer::ser(got), blob);
    } else {
        // A malformed nested hash reads as an empty one, but a container beyond the bound fails
        // the whole read, for hashes as for lists.
        QVERIFY(got.isEmpty());
    }
    QBuffer buf;
    buf.setData(blob);
    buf.open(QIODevice::ReadOnly);
    QVariantHash h;
    QCOMPARE(TinyKVSerializer::unser(buf, h), readable);
}

void tst_TinyKVSerializer::writerRefusesTooDeep()
{
    QVariant v;
    // Wraps a null in as many lists as the bound allows, so one more list around it is the first
    // depth to be refused.
    for (int i = 0; i < TinyKVSerializer::kMaxDepth; ++i)
        v = QVariantList { v };
    QVariantHash ok { { QStringLiteral("a"), v } };
    QVERIFY(!TinyKVSerializer::ser(ok).isEmpty());
    QVariantHash deep { { QStringLiteral("a"), QVariantList { v } } };
    // An empty array means failure here. It cannot be mixed up with an empty hash, which gives the
    // six bytes of the magic.
    QCOMPARE(TinyKVSerializer::ser(deep), QByteArray());
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    // The bound also holds for a single value written without a hash around it.
    QVERIFY(!TinyKVSerializer::writeValue(buf, QVariantList { v }));
}

void tst_TinyKVSerializer::deviceRefusesBytes()
{
    const QVariantHash h { { QStringLiteral("a"), 1 }, { QStringLiteral("b"), QStringLiteral("two") } };
    // Ten bytes are the magic plus the length of the first key, so the device refuses in the
    // middle of a pair.
    LimitedDevice full(10);
    QVERIFY(!TinyKVSerializer::ser(full, h));
    // Bytes accepted before the refusal stay in the device; a failed write is not taken back.
    QCOMPARE(full.written.size(), 10);
    QVERIFY(full.written.startsWith(kMagic));

    LimitedDevice roomy(1000);
    QVERIFY(TinyKVSerializer::ser(roomy, h));
    QCOMPARE(TinyKVSerializer::unser(roomy.written), h);

    QBuffer readOnly;
    readOnly.open(QIODevice::ReadOnly);
    QVERIFY(!TinyKVSerializer::ser(readOnly, h));
}

void tst_TinyKVSerializer::primitives()
{
    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    QVERIFY(TinyKVSerializer::writeByte(buf, 'z'));
    QVERIFY(TinyKVSerializer::writeInt32(buf, -7));
    // Bit 40 is the lowest bit of the sixth byte, hence 00 00 00 00 00 01 00 00 below.
    QVERIFY(TinyKVSerializer::writeInt64(buf, 1LL << 40));
    QVERIFY(TinyKVSerializer::writeDouble(buf, 0.25));
    // The primitives write no tag. Binary data and strings share one layout, a length followed by
    // the bytes.
    QVERIFY(TinyKVSerializer::writeBinay(buf, QByteArray("bin")));
    QVERIFY(TinyKVSerializer::writeString(buf, QStringLiteral("str")));
    QCOMPARE(buf.data(),
        QByteArray("z") + le32(-7) + hex("0000000000010000") + hex("000000000000D03F") + str("bin") + str("str"));
    // Nothing in these bytes tells the types apart, so the reads below have to follow the order of
    // the writes.
    buf.seek(0);
    char b;
    qint32 i;
    qint64 l;
    double d;
    QByteArray bin;
    QString s;
    QVERIFY(TinyKVSerializer::readByte(buf, b) && b == 'z');
    QVERIFY(TinyKVSerializer::readInt32(buf, i) && i == -7);
    QVERIFY(TinyKVSerializer::readInt64(buf, l) && l == (1LL << 40));
    QVERIFY(TinyKVSerializer::readDouble(buf, d) && d == 0.25);
    QVERIFY(TinyKVSerializer::readBinary(buf, bin) && bin == "bin");
    QVERIFY(TinyKVSerializer::readString(buf, s) && s == QStringLiteral("str"));
    // At the end of the data the reads report failure through their result.
    QVERIFY(!TinyKVSerializer::readByte(buf, b));
    QVERIFY(!TinyKVSerializer::readInt32(buf, i));

    QBuffer shortBuf;
    // The length promises 100 bytes and three follow, so the read must fail and not return a
    // shorter array.
    shortBuf.setData(le32(100) + "abc");
    shortBuf.open(QIODevice::ReadOnly);
    QVERIFY(!TinyKVSerializer::readBinary(shortBuf, bin));
}

// The test class is declared in a source file, so the meta-object code generated for it is
// included right below.
QTEST_GUILESS_MAIN(tst_TinyKVSerializer)
#include "tst_TinyKVSerializer.moc"
