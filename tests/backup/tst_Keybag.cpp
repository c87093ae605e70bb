/*
 * Builds keybags by hand or from a fixture and checks how they are parsed, how a key is derived
 * from the password, and how class keys and file keys are unwrapped. The steps share one
 * _KeybagInfo: parseKeybag fills it, deriveKeybagKeyThrow reads its salts and iteration counts,
 * unlockWithPasscode adds a KEY entry to the class keys it opens, and unwrapKeyForClass depends on
 * that entry. A file key therefore comes out only after parsing and unlocking, in that order.
 * Slots ending in _data supply the rows for the slot with the same name without that ending.
 */
#include "backup/Keybag.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/TestTools.h"

#include <QtEndian>
#include <QtTest>

#include <stdexcept>

namespace {

// Encodes one keybag record: four tag bytes, a big-endian 32-bit length, then the value. For
// example, rec("ITER", be32(10)) is 12 bytes long: ITER, 00 00 00 04, 00 00 00 0A. The tag must
// have at least four characters, because exactly four are copied.
QByteArray rec(const char* tag, const QByteArray& value)
{
    QByteArray out(tag, 4);
    char len[4];
    // The length counts the value alone, not the 8 bytes of tag and length in front of it.
    qToBigEndian<quint32>(quint32(value.size()), len);
    out.append(len, 4);
    out.append(value);
    return out;
}

// Integer values in a keybag are big-endian too, so they are converted here and do not depend on
// the byte order of the machine.
QByteArray be32(quint32 v)
{
    char b[4];
    qToBigEndian<quint32>(v, b);
    return QByteArray(b, 4);
}

} // namespace

class tst_Keybag : public QObject
{
    Q_OBJECT

private slots:
    void parseOwners();
    void parseLaterClassWins();
    void parseTruncated_data();
    void parseTruncated();
    void getInt32();
    void deriveMatchesOpenssl_data();
    void deriveMatchesOpenssl();
    void iterationsOutOfRange_data();
    void iterationsOutOfRange();
    void unlock_data();
    void unlock();
    void unlockStopsAtFirstFailure();
    void unwrapKeyForClass_data();
    void unwrapKeyForClass();
};

// Checks which owner a record goes to. The first UUID belongs to the bag and a later UUID opens a
// new class key, so the same tag can end up in either place depending on where it stands.
void tst_Keybag::parseOwners()
{
    QByteArray bag;
    bag += rec("VERS", be32(3));
    bag += rec("TYPE", be32(1));
    bag += rec("UUID", "bag-uuid-16bytes");
    bag += rec("HMCK", QByteArray(40, 'h'));
    // This WRAP comes before the second UUID and stays with the bag. The WRAP records further down
    // have other values (3 and 2), so a mix-up between the owners would show.
    bag += rec("WRAP", be32(1));
    bag += rec("SALT", "first-salt");
    bag += rec("ITER", be32(10));
    // The second UUID ends the bag's own header and starts the first class key.
    bag += rec("UUID", "class1-uuid-0000");
    bag += rec("CLAS", be32(1));
    bag += rec("WRAP", be32(3));
    bag += rec("KTYP", be32(0));
    bag += rec("WPKY", QByteArray(40, '1'));
    // A bag tag among a class key's records goes to the bag and replaces the earlier one.
    bag += rec("SALT", "second-salt");
    bag += rec("UUID", "class2-uuid-0000");
    bag += rec("CLAS", be32(2));
    bag += rec("WRAP", be32(2));
    bag += rec("WPKY", QByteArray(40, '2'));
    // No UUID follows the last class key, so the parser has to store it when the data ends.
    bag += rec("PBKY", "pub");

    const _KeybagInfo info = parseKeybag(bag);
    QCOMPARE(info.attributes.value(QStringLiteral("UUID")), QByteArray("bag-uuid-16bytes"));
    QCOMPARE(info.attributes.value(QStringLiteral("WRAP")), be32(1));
    QCOMPARE(info.attributes.value(QStringLiteral("SALT")), QByteArray("second-salt"));
    QCOMPARE(info.attributes.value(QStringLiteral("HMCK")), QByteArray(40, 'h'));
    QCOMPARE(info.attributes.value(QStringLiteral("VERS")), be32(3));
    QCOMPARE(info.attributeInt32(QStringLiteral("ITER")), 10u);
    // Class-key tags must not leak into the bag's attributes, just as SALT must not appear in the
    // class key it was found in.
    QVERIFY(!info.attributes.contains(QStringLiteral("CLAS")));
    QVERIFY(!info.attributes.contains(QStringLiteral("WPKY")));

    QCOMPARE(info.classKeys.keys(), (QList<int> { 1, 2 }));
    const _KeybagPros c1 = info.classKeys.value(1);
    QCOMPARE(c1.value(QStringLiteral("UUID")), QByteArray("class1-uuid-0000"));
    QCOMPARE(c1.getInt32(QStringLiteral("WRAP")), 3u);
    QCOMPARE(c1.value(QStringLiteral("WPKY")), QByteArray(40, '1'));
    QVERIFY(c1.contains(QStringLiteral("KTYP")));
    QVERIFY(!c1.contains(QStringLiteral("SALT")));
    const _KeybagPros c2 = info.classKeys.value(2);
    QCOMPARE(c2.value(QStringLiteral("UUID")), QByteArray("class2-uuid-0000"));
    QCOMPARE(c2.value(QStringLiteral("PBKY")), QByteArray("pub"));
    QCOMPARE(c2.getInt32(QStringLiteral("WRAP")), 2u);
    // Neither DPSL nor DPIC is in this bag, so there is no second derivation step to run.
    QVERIFY(!info.hasManifestKeyDerivation());
}

// Two groups carry class number 3. The later one replaces the earlier one as a whole, so both its
// UUID and its WPKY are expected, and one class key remains.
void tst_Keybag::parseLaterClassWins()
{
    QByteArray bag;
    bag += rec("UUID", "bag");
    bag += rec("WRAP", be32(1));
    bag += rec("DPIC", be32(5));
    bag += rec("UUID", "first");
    bag += rec("CLAS", be32(3));
    bag += rec("WPKY", "first-key");
    bag += rec("UUID", "no-class"); // never gets a CLAS: forms no class key
    bag += rec("KTYP", be32(1));
    bag += rec("UUID", "second");
    bag += rec("CLAS", be32(3));
    bag += rec("WPKY", "second-key");

    const _KeybagInfo info = parseKeybag(bag);
    QCOMPARE(info.classKeys.size(), 1);
    QCOMPARE(info.classKeys.value(3).value(QStringLiteral("UUID")), QByteArray("second"));
    QCOMPARE(info.classKeys.value(3).value(QStringLiteral("WPKY")), QByteArray("second-key"));
    // "DPIC" without "DPSL" is no encrypted Manifest.db.
    QVERIFY(!info.hasManifestKeyDerivation());

    // Class-key tags before the second "UUID" form a class key only with a "CLAS".
    QByteArray early;
    early += rec("UUID", "bag");
    early += rec("WPKY", "orphan");
    early += rec("CLAS", be32(7));
    const _KeybagInfo e = parseKeybag(early);
    QCOMPARE(e.classKeys.keys(), QList<int> { 7 });
    QCOMPARE(e.classKeys.value(7).value(QStringLiteral("WPKY")), QByteArray("orphan"));
    // The bag's UUID is not lent to a class key that has none of its own.
    QVERIFY(!e.classKeys.value(7).contains(QStringLiteral("UUID")));
}

// Damaged or cut-off input must give a partial result instead of an error. The column lastValue is
// compared just for the rows that expect two attributes.
void tst_Keybag::parseTruncated_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("attributeCount");
    QTest::addColumn<QByteArray>("lastValue");

    const QByteArray good = rec("SALT", "salt-bytes");
    QTest::newRow("empty") << QByteArray() << 0 << QByteArray();
    // Three bytes are too few for the 8-byte header, so SALT remains the single attribute.
    QTest::newRow("short header ignored") << (good + QByteArray("ITE")) << 1 << QByteArray();
    // The announced length is 4,294,967,295 but three bytes are left, so the value is cut to
    // "abc". Read as a signed 32-bit number the length would be -1, which a bounds check could let
    // through.
    QByteArray huge = good + QByteArray("ITER") + be32(0xFFFFFFFFu) + QByteArray("abc");
    QTest::newRow("huge announced length keeps the rest") << huge << 2 << QByteArray("abc");
    // A record without a value still counts as present. The attribute count of 2 proves it, since
    // looking up a missing tag would give an empty value as well.
    QByteArray zero = good + QByteArray("ITER") + be32(0);
    QTest::newRow("zero length") << zero << 2 << QByteArray();
}

void tst_Keybag::parseTruncated()
{
    QFETCH(QByteArray, data);
    QFETCH(int, attributeCount);
    QFETCH(QByteArray, lastValue);
    const _KeybagInfo info = parseKeybag(data);
    QCOMPARE(info.attributes.size(), attributeCount);
    QVERIFY(info.classKeys.isEmpty());
    if (attributeCount == 2)
        QCOMPARE(info.attributes.value(QStringLiteral("ITER")), lastValue);
}

// Pins how numbers are read: the first four bytes count, big-endian, and bytes after them are
// ignored, so 00 00 00 0b 99 is 11. A short or missing value gives 0, which callers can't tell
// from a stored 0.
void tst_Keybag::getInt32()
{
    _KeybagPros p;
    p.insert(QStringLiteral("CLAS"), QByteArray::fromHex("0000000b99"));
    p.insert(QStringLiteral("WRAP"), QByteArray::fromHex("0002"));
    QCOMPARE(p.getInt32(QStringLiteral("CLAS")), 11u);
    QCOMPARE(p.getInt32(QStringLiteral("WRAP")), 0u); // too short to hold a number
    QCOMPARE(p.getInt32(QStringLiteral("KTYP")), 0u);
}

// The rows choose between one PBKDF2 step and two. The last row has a password whose UTF-8 form is
// longer than its character count, so the bytes must reach the derivation unchanged.
void tst_Keybag::deriveMatchesOpenssl_data()
{
    QTest::addColumn<bool>("twoStep");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("SHA-1 alone") << false << QByteArray("secret");
    QTest::newRow("SHA-256 then SHA-1") << true << QByteArray("secret");
    QTest::newRow("non-ASCII password") << true << QString::fromUtf8("p\xc3\xa4ss w\xc3\xb6rd").toUtf8();
}

// Compares the derived key with one computed by the openssl program, so that an error in the code
// under test can't also be in the expected value.
void tst_Keybag::deriveMatchesOpenssl()
{
    if (!TestTools::haveProgram(QStringLiteral("openssl")))
        QSKIP("openssl is not installed");
    QFETCH(bool, twoStep);
    QFETCH(QByteArray, password);

    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff01020304");
    const QByteArray dpsl = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    // The counts 7 and 13 differ, as do the two salts, so swapping the steps or their parameters
    // changes the result. Small counts keep the test quick.
    QByteArray bag = rec("SALT", salt) + rec("ITER", be32(7));
    if (twoStep)
        bag += rec("DPSL", dpsl) + rec("DPIC", be32(13));
    const _KeybagInfo info = parseKeybag(bag);
    QCOMPARE(info.hasManifestKeyDerivation(), twoStep);
    const QByteArray ours = deriveKeybagKeyThrow(password, info);
    QCOMPARE(ours.size(), 32);

    // Runs one PBKDF2 in openssl and returns 32 bytes. Password and salt are passed as hex because
    // they are raw bytes: in the two-step case the password of the second run is the binary output
    // of the first.
    auto kdf = [](const char* digest, const QByteArray& pass, const QByteArray& s, int iter) {
        const TestTools::ProcessResult r = TestTools::run(QStringLiteral("openssl"),
            { QStringLiteral("kdf"), QStringLiteral("-keylen"), QStringLiteral("32"), QStringLiteral("-kdfopt"),
                QStringLiteral("digest:") + QLatin1String(digest), QStringLiteral("-kdfopt"),
                QStringLiteral("hexpass:") + QString::fromLatin1(pass.toHex()), QStringLiteral("-kdfopt"),
                QStringLiteral("hexsalt:") + QString::fromLatin1(s.toHex()), QStringLiteral("-kdfopt"),
                QStringLiteral("iter:%1").arg(iter), QStringLiteral("PBKDF2") });
        // A failed run gives an empty array, which the size check on the expected key then
        // reports.
        if (r.exitCode != 0)
            return QByteArray();
        // The program prints hex pairs separated by colons and ends with a newline, so both are
        // removed before decoding.
        return QByteArray::fromHex(r.out.trimmed().replace(':', ""));
    };
    QByteArray expected;
    // SHA-256 with DPSL and DPIC runs first, and its 32-byte result is the password for SHA-1 with
    // SALT and ITER.
    if (twoStep)
        expected = kdf("SHA1", kdf("SHA256", password, dpsl, 13), salt, 7);
    else
        expected = kdf("SHA1", password, salt, 7);
    QCOMPARE(expected.size(), 32);
    QCOMPARE(ours.toHex(), expected.toHex());
}

// Iteration counts that must be refused before any hashing starts. The rows cover zero, values
// that turn negative in a signed 32-bit int, and counts just above or far above 20,000,000, for
// ITER and DPIC alike.
void tst_Keybag::iterationsOutOfRange_data()
{
    QTest::addColumn<QByteArray>("bag");
    const QByteArray salt = rec("SALT", "salt");
    QTest::newRow("ITER 0") << (salt + rec("ITER", be32(0)));
    // A missing number reads as 0, so this must end like the row before it.
    QTest::newRow("ITER missing") << salt;
    QTest::newRow("ITER 2^31") << (salt + rec("ITER", be32(0x80000000u)));
    QTest::newRow("ITER 2^32-1") << (salt + rec("ITER", be32(0xFFFFFFFFu)));
    QTest::newRow("DPIC 0") << (salt + rec("ITER", be32(1)) + rec("DPSL", "s") + rec("DPIC", be32(0)));
    QTest::newRow("DPIC 2^31") << (salt + rec("ITER", be32(1)) + rec("DPSL", "s") + rec("DPIC", be32(0x80000000u)));
    // Accepted before, and each would keep the password check busy for minutes or hours.
    QTest::newRow("ITER 100,000,001") << (salt + rec("ITER", be32(100000001u)));
    QTest::newRow("ITER 2^31-1") << (salt + rec("ITER", be32(0x7FFFFFFFu)));
    QTest::newRow("DPIC 100,000,001") << (salt + rec("ITER", be32(1)) + rec("DPSL", "s")
        + rec("DPIC", be32(100000001u)));
    QTest::newRow("DPIC 2^31-1") << (salt + rec("ITER", be32(1)) + rec("DPSL", "s") + rec("DPIC", be32(0x7FFFFFFFu)));
    // Phones write 10,000,000 and 10,000: more than twice that is a damaged keybag.
    QTest::newRow("ITER 20,000,001") << (salt + rec("ITER", be32(20000001u)));
    QTest::newRow("DPIC 20,000,001") << (salt + rec("ITER", be32(1)) + rec("DPSL", "s") + rec("DPIC", be32(20000001u)));
    QTest::newRow("ITER and DPIC 100,000,000")
        << (salt + rec("ITER", be32(100000000u)) + rec("DPSL", "s") + rec("DPIC", be32(100000000u)));
    // A valid DPIC must not hide a bad ITER.
    QTest::newRow("ITER 2^31-1 after DPIC")
        << (salt + rec("ITER", be32(0x7FFFFFFFu)) + rec("DPSL", "s") + rec("DPIC", be32(1)));
}

// Refusal means a std::runtime_error whose text contains "damaged". An exception of another type
// is not caught here and fails the test too.
void tst_Keybag::iterationsOutOfRange()
{
    QFETCH(QByteArray, bag);
    bool threw = false;
    try {
        deriveKeybagKeyThrow("pw", parseKeybag(bag));
    } catch (const std::runtime_error& e) {
        threw = true;
        QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("damaged")));
    }
    // Without this flag a derivation that simply succeeded would pass unnoticed.
    QVERIFY(threw);
}

// Each row gives a serialized bag, a password, the expected result and the classes that must hold
// a KEY afterwards, in ascending order.
void tst_Keybag::unlock_data()
{
    using namespace BackupFixtureCrypto;
    QTest::addColumn<QByteArray>("bag");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QList<int>>("unlocked");

    Keybag standard = Keybag::standard();
    QTest::newRow("right password, two-step")
        << standard.serialize() << standard.password << true << QList<int> { 1, 2, 3, 4 };
    QTest::newRow("wrong password") << standard.serialize() << QByteArray("wrong") << false << QList<int> {};
    // The password is used exactly as given, so a trailing blank must not be trimmed away.
    QTest::newRow("password with a blank more")
        << standard.serialize() << (standard.password + ' ') << false << QList<int> {};
    Keybag single = Keybag::standard();
    single.twoStep = false;
    QTest::newRow("right password, SHA-1 alone")
        << single.serialize() << single.password << true << QList<int> { 1, 2, 3, 4 };
    QTest::newRow("SHA-1 bag, wrong password") << single.serialize() << QByteArray("x") << false << QList<int> {};

    // Nothing wrapped with the password key: the bag itself accepts every
    // password (the backup refuses to open on that, see BackupManifest).
    Keybag none = Keybag::standard();
    // WRAP is a set of bits, and the password is involved where bit 2 is set: 3 has it, 1 does
    // not. With 1 everywhere there is nothing to unwrap and so nothing that could fail.
    for (ClassKey& k : none.classKeys)
        k.wrap = 1;
    QTest::newRow("no class key with bit 2") << none.serialize() << QByteArray("anything") << true << QList<int> {};
    Keybag noWrap = Keybag::standard();
    // A missing WRAP reads as 0, so bit 2 is not set and the WPKY is left alone.
    for (ClassKey& k : noWrap.classKeys)
        k.hasWrap = false;
    QTest::newRow("WPKY without WRAP is skipped") << noWrap.serialize() << QByteArray("x") << true << QList<int> {};
    Keybag noWpky = Keybag::standard();
    // The index counts from zero, so this is class 3. Its absence doesn't fail the unlock; it is
    // merely missing from the expected list.
    noWpky.classKeys[2].hasWpky = false;
    QTest::newRow("class without WPKY gets no KEY")
        << noWpky.serialize() << noWpky.password << true << QList<int> { 1, 2, 4 };
}

void tst_Keybag::unlock()
{
    QFETCH(QByteArray, bag);
    QFETCH(QByteArray, password);
    QFETCH(bool, expected);
    QFETCH(QList<int>, unlocked);

    // Not const, because unlocking writes the KEY entries into this object.
    _KeybagInfo info = parseKeybag(bag);
    QCOMPARE(unlockWithPasscode(password, info), expected);
    QList<int> withKey;
    for (auto it = info.classKeys.cbegin(); it != info.classKeys.cend(); ++it) {
        if (it.value().contains(QStringLiteral("KEY"))) {
            withKey.append(it.key());
            // The unwrapped key is the fixture's plain class key.
            QCOMPARE(it.value().value(QStringLiteral("KEY")), BackupFixtureCrypto::bytes(32, 100 + quint32(it.key())));
        }
    }
    QCOMPARE(withKey, unlocked);
}

// Class keys are unwrapped in ascending class order and the first failure ends the loop. Classes 1
// and 2 keep the keys they already got, while class 4 is not reached although its own data is
// intact.
void tst_Keybag::unlockStopsAtFirstFailure()
{
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    // The replacement has the proper 40 bytes, so the unwrapping itself has to fail, not a length
    // check.
    bag.classKeys[2].wrappedOverride = BackupFixtureCrypto::bytes(40, 55); // class 3 is damaged
    _KeybagInfo info = parseKeybag(bag.serialize());
    QVERIFY(!unlockWithPasscode(bag.password, info));
    QVERIFY(info.classKeys.value(1).contains(QStringLiteral("KEY")));
    QVERIFY(info.classKeys.value(2).contains(QStringLiteral("KEY")));
    QVERIFY(!info.classKeys.value(3).contains(QStringLiteral("KEY")));
    QVERIFY(!info.classKeys.value(4).contains(QStringLiteral("KEY")));
}

// Just the first row finds a key. The others change one condition at a time: the length, the
// class, or whether the bag was unlocked.
void tst_Keybag::unwrapKeyForClass_data()
{
    QTest::addColumn<int>("cls");
    QTest::addColumn<int>("trim"); // bytes taken off (negative: added) the 40-byte wrap
    QTest::addColumn<bool>("unlock");
    QTest::addColumn<bool>("found");
    QTest::newRow("class 3") << 3 << 0 << true << true;
    QTest::newRow("39 bytes") << 3 << 1 << true << false;
    QTest::newRow("41 bytes") << 3 << -1 << true << false;
    QTest::newRow("class not in the bag") << 9 << 0 << true << false;
    QTest::newRow("class never unwrapped") << 5 << 0 << true << false;
    QTest::newRow("bag not unlocked") << 3 << 0 << false << false;
}

void tst_Keybag::unwrapKeyForClass()
{
    QFETCH(int, cls);
    QFETCH(int, trim);
    QFETCH(bool, unlock);
    QFETCH(bool, found);
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    _KeybagInfo info = parseKeybag(bag.serialize());
    if (unlock)
        QVERIFY(unlockWithPasscode(bag.password, info));
    const QByteArray fileKey = BackupFixtureCrypto::bytes(32, 77);
    // A class that is not in the bag has no key to wrap with, so class 3 stands in. The lookup
    // then fails because of the class number and not because of missing input.
    const int wrapClass = bag.classKey(cls) ? cls : 3;
    // The stored form has four bytes ahead of the wrapped key. Dropping them leaves 40 bytes: the
    // 32-byte key and 8 more from the wrapping.
    QByteArray wrapped = bag.storedFileKey(wrapClass, fileKey).mid(4);
    QCOMPARE(wrapped.size(), 40);
    if (trim > 0)
        wrapped.chop(trim);
    else if (trim < 0)
        wrapped.append(QByteArray(-trim, 'x'));
    // The leading :: is needed because the test slot has the same name and would hide the free
    // function.
    const QByteArray got = ::unwrapKeyForClass(info, cls, wrapped);
    // Failure is reported by an empty array, not by an exception.
    if (found)
        QCOMPARE(got, fileKey);
    else
        QVERIFY(got.isEmpty());
}

// Runs with a plain QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Keybag)
#include "tst_Keybag.moc"
