/*
 * Checks AES key wrapping and AES-256-CBC streaming in QOpenSSLEVPAES against outside judges:
 * published vectors, OpenSSL's own wrap cipher, and round trips. Key wrapping is one static call,
 * aeswrap, which answers a refusal with an empty array. Streaming is a sequence on one object:
 * init, then updateAll or updateFd over the input, then finalAll or finalFd for the last block,
 * with the two byte counts added up. A failed stream step answers -1 and leaves its reason in
 * lastError and failure. The descriptor tests take the device route's ciphertext as their expected
 * result, so when both fail, look at streamCounts first.
 */
#include "backup/QOpenSSLEVPAES.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Qt Test runs a slot once per row of the slot with the same name plus _data. The object has no
// fields, so no state passes from one row to the next through it.
class tst_QOpenSSLEVPAES : public QObject
{
    Q_OBJECT

private slots:
    void keyWrapVectors_data();
    void keyWrapVectors();
    void keyWrapFailures_data();
    void keyWrapFailures();
    void streamCounts_data();
    void streamCounts();
    void streamFailures_data();
    void streamFailures();
    void unwrapAgreesWithOpenSsl_data();
    void unwrapAgreesWithOpenSsl();
    void descriptorStreams_data();
    void descriptorStreams();
    void descriptorFailures_data();
    void descriptorFailures();
};

// The blanks are taken out before decoding, so the vectors below can be written in groups of 16
// digits.
static QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// The wrapped form is 8 bytes longer than the key data, because the wrap adds one check block: 16
// bytes become 24, and 32 become 40.
void tst_QOpenSSLEVPAES::keyWrapVectors_data()
{
    QTest::addColumn<QByteArray>("kek");
    QTest::addColumn<QByteArray>("keyData");
    QTest::addColumn<QByteArray>("wrapped");

    // RFC 3394, section 4.
    QTest::newRow("4.1 128-bit data, 128-bit KEK")
        << hex("000102030405060708090A0B0C0D0E0F") << hex("00112233445566778899AABBCCDDEEFF")
        << hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5");
    QTest::newRow("4.2 128-bit data, 192-bit KEK")
        << hex("000102030405060708090A0B0C0D0E0F1011121314151617") << hex("00112233445566778899AABBCCDDEEFF")
        << hex("96778B25AE6CA435 F92B5B97C050AED2 468AB8A17AD84E5D");
    QTest::newRow("4.3 128-bit data, 256-bit KEK")
        << hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")
        << hex("00112233445566778899AABBCCDDEEFF") << hex("64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7");
    QTest::newRow("4.6 256-bit data, 256-bit KEK")
        << hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")
        << hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F")
        << hex("28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21");
}

void tst_QOpenSSLEVPAES::keyWrapVectors()
{
    QFETCH(QByteArray, kek);
    QFETCH(QByteArray, keyData);
    QFETCH(QByteArray, wrapped);

    // The same row serves both directions: true wraps, false unwraps. The comparison is made in
    // hex so that a mismatch prints as readable digits.
    QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, keyData, true).toHex(), wrapped.toHex());
    QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, wrapped, false).toHex(), keyData.toHex());
}

// Each row spoils one thing and keeps the rest valid, so an empty answer can only come from the
// fault the row is named after.
void tst_QOpenSSLEVPAES::keyWrapFailures_data()
{
    QTest::addColumn<QByteArray>("kek");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("wrap");

    const QByteArray kek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const QByteArray wrapped
        = hex("28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21");
    QByteArray damaged = wrapped;
    // Flips the lowest bit of the last of the 40 bytes, 0x21 to 0x20. Writing to the copy detaches
    // it, so wrapped itself stays intact for the other rows.
    damaged[39] = char(damaged[39] ^ 0x01);
    QByteArray otherKek = kek;
    otherKek[0] = 'x';

    QTest::newRow("unwrap with another key") << otherKek << wrapped << false;
    QTest::newRow("unwrap of damaged data") << kek << damaged << false;
    // AES takes keys of 16, 24 or 32 bytes. The 32 bytes of data would be fine, so the key's
    // length alone must cause the refusal.
    QTest::newRow("20-byte key") << QByteArray(20, 'k') << QByteArray(32, 'd') << true;
    QTest::newRow("empty key") << QByteArray() << QByteArray(32, 'd') << true;
    // The shortest wrapped form is 24 bytes, two blocks of 8 and the check block; 16 is a multiple
    // of 8 but still too short.
    QTest::newRow("unwrap too short") << kek << wrapped.left(16) << false;
    QTest::newRow("wrap of a length not a multiple of 8") << kek << QByteArray(20, 'd') << true;
    QTest::newRow("empty data") << kek << QByteArray() << true;
}

void tst_QOpenSSLEVPAES::keyWrapFailures()
{
    QFETCH(QByteArray, kek);
    QFETCH(QByteArray, data);
    QFETCH(bool, wrap);

    // An empty array is the only sign of failure aeswrap gives, so callers must test for it before
    // they use the result as a key.
    QVERIFY(QOpenSSLEVPAES::aeswrap(kek, data, wrap).isEmpty());
}

void tst_QOpenSSLEVPAES::streamCounts_data()
{
    QTest::addColumn<int>("plainSize");
    QTest::addColumn<int>("chunk");

    QTest::newRow("empty") << 0 << 8192;
    QTest::newRow("one byte") << 1 << 8192;
    QTest::newRow("one block") << 16 << 8192;
    QTest::newRow("one chunk") << 8192 << 8192;
    // 10007 bytes are 100 chunks of 100 and a rest of 7. A chunk holds six blocks of 16 and 4
    // bytes over, so the cipher has to carry a partial block from one update to the next.
    QTest::newRow("chunk not a multiple of the block") << 10007 << 100;
}

// Both directions through buffers: the counts that updateAll and finalAll
// answer add up to what they wrote, and the round trip is exact.
void tst_QOpenSSLEVPAES::streamCounts()
{
    QFETCH(int, plainSize);
    QFETCH(int, chunk);

    QByteArray plain(plainSize, Qt::Uninitialized);
    // Neighbouring blocks differ, since 16 bytes further on the value has moved by 112. A lost or
    // swapped block therefore shows in the final comparison, as it would not with one repeated
    // byte.
    for (int i = 0; i < plainSize; ++i)
        plain[i] = char(i * 7 + 3);
    const QByteArray key(32, 'K');
    const QByteArray iv(16, '\0');

    QByteArray cipherText;
    {
        QBuffer in(&plain);
        QBuffer out(&cipherText);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), key, iv, true));
        const qint64 n = aes.updateAll(&in, &out, chunk);
        const int f = aes.finalAll(&out, chunk);
        QVERIFY2(n >= 0 && f >= 0, qPrintable(aes.lastError));
        QCOMPARE(n + f, qint64(cipherText.size()));
        // CBC with padding always leaves a last block to write when encrypting, even for empty
        // input, so a final count of 0 would mean that the padding is missing.
        QVERIFY(f > 0 && f <= 16);
    }
    // Padding adds 1 to 16 bytes: 0 and 1 byte both give 16, 16 gives 32, and 10007 gives 626
    // blocks or 10016 bytes.
    QCOMPARE(cipherText.size(), (plainSize / 16 + 1) * 16);

    QByteArray back;
    {
        QBuffer in(&cipherText);
        QBuffer out(&back);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), key, iv, false));
        const qint64 n = aes.updateAll(&in, &out, chunk);
        // Decrypting may rightly end with a count of 0 here: a plaintext of 16 bytes has a second
        // block that is all padding. That is why the bounds on the final count are checked for
        // encryption only.
        const int f = aes.finalAll(&out, chunk);
        QVERIFY2(n >= 0 && f >= 0, qPrintable(aes.lastError));
        QCOMPARE(n + f, qint64(plainSize));
    }
    QCOMPARE(back, plain);
}

void tst_QOpenSSLEVPAES::streamFailures_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("inputReadable");
    QTest::addColumn<bool>("outputWritable");
    QTest::addColumn<bool>("initOk");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("failure");

    const QByteArray key(32, 'K');
    // The failure kind travels as an int, which needs no metatype declaration to be a test column.
    const int cipher = int(QOpenSSLEVPAES::Failure::Cipher);
    QTest::newRow("short key refused") << QByteArray(31, 'K') << true << true << false << "The cipher has no key."
                                       << cipher;
    QTest::newRow("long key refused") << QByteArray(33, 'K') << true << true << false << "The cipher has no key."
                                      << cipher;
    // An empty key differs from one of the wrong length: init accepts it, and the missing key is
    // only reported once updateAll is called.
    QTest::newRow("no key set") << QByteArray() << true << true << true << "The cipher has no key." << cipher;
    // A device that gives no reason of its own (a QBuffer) gets one in words.
    QTest::newRow("input not readable") << key << false << true << true << "The file could not be read."
                                        << int(QOpenSSLEVPAES::Failure::Read);
    QTest::newRow("output not writable") << key << true << false << true << "The file could not be written."
                                         << int(QOpenSSLEVPAES::Failure::Write);
}

void tst_QOpenSSLEVPAES::streamFailures()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, inputReadable);
    QFETCH(bool, outputWritable);
    QFETCH(bool, initOk);
    QFETCH(QString, error);
    QFETCH(int, failure);

    QByteArray plain(100, 'p');
    QByteArray sink;
    QBuffer in(&plain);
    QBuffer out(&sink);
    if (inputReadable)
        QVERIFY(in.open(QIODevice::ReadOnly));
    // The output is opened for reading rather than left closed, so the refusal comes from a device
    // that is open but takes no writes. The 100 bytes of input hold six whole blocks, so there are
    // 96 bytes to write before the final step.
    QVERIFY(out.open(outputWritable ? QIODevice::WriteOnly : QIODevice::ReadOnly));

    QOpenSSLEVPAES aes;
    QCOMPARE(aes.init(EVP_aes_256_cbc(), key, QByteArray(16, '\0'), true), initOk);
    // This must be read before updateAll, which replaces lastError with its own message.
    if (!initOk)
        QCOMPARE(aes.lastError, QStringLiteral("The cipher could not be set up with this key."));
    // After a failed init the object must not encrypt with a leftover or partial key: updateAll
    // has to refuse and report that there is no key.
    QCOMPARE(aes.updateAll(&in, &out, 8192), qint64(-1));
    QCOMPARE(aes.lastError, error);
    QCOMPARE(int(aes.failure), failure);
    QVERIFY(sink.isEmpty());
}

namespace {

// OpenSSL's own key wrap cipher, as the judge of ours.
QByteArray opensslWrap(const QByteArray& kek, const QByteArray& data, bool wrap)
{
    // Sizes other than 32 and 24 fall through to AES-128, so callers must pass 16, 24 or 32 bytes.
    const EVP_CIPHER* cipher = kek.size() == 32 ? EVP_aes_256_wrap()
        : kek.size() == 24                      ? EVP_aes_192_wrap()
                                                : EVP_aes_128_wrap();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // OpenSSL refuses wrap ciphers unless this flag is set, and it must be set before the init
    // call. The null IV passed there selects the standard check value.
    EVP_CIPHER_CTX_set_flags(c.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(
            c.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(kek.constData()), nullptr, wrap ? 1 : 0)
        != 1)
        return QByteArray();
    // Wrapping adds 8 bytes and unwrapping removes 8, so 16 extra bytes are enough both ways; the
    // array is cut to the real length at the end.
    QByteArray out(data.size() + 16, '\0');
    int len = 0;
    int fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // A failed integrity check on unwrapping shows up as a result other than 1, so damaged data
    // gives an empty array, the same answer aeswrap gives.
    if (EVP_CipherUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()))
            != 1
        || EVP_CipherFinal_ex(c.get(), o + len, &fin) != 1)
        return QByteArray();
    out.resize(len + fin);
    return out;
}

// Repeatable test bytes: the same size and seed give the same array. The i >> 3 term keeps the
// bytes from repeating every 256, stretching the period to 2048. With seed 1, byte 0 is 17 and
// byte 8 is 1048 + 17 + 1, which is 42 after the mask.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed * 17 + (i >> 3)) & 0xff);
    return b;
}

} // namespace

void tst_QOpenSSLEVPAES::unwrapAgreesWithOpenSsl_data()
{
    QTest::addColumn<int>("kekSize");
    QTest::newRow("AES-128") << 16;
    QTest::newRow("AES-192") << 24;
    QTest::newRow("AES-256") << 32;
}

// Unwrapping through a block cipher kept set up per key must answer what
// OpenSSL's wrap cipher answers: for keys taken in turn (more than are kept
// set up at once), for every length it takes, and for data that fails the check.
void tst_QOpenSSLEVPAES::unwrapAgreesWithOpenSsl()
{
    QFETCH(int, kekSize);
    QList<QByteArray> keks;
    // Keys that differ in their last byte only.
    for (int k = 0; k < 6; ++k) {
        // The six keys share all but their last byte, which is XORed with 1 to 6. A lookup that
        // compared less than the whole key would pick a cipher set up for another one and fail the
        // checks below.
        QByteArray kek = pattern(kekSize, 100);
        kek[kekSize - 1] = char(kek[kekSize - 1] ^ (k + 1));
        keks.append(kek);
    }
    // The second round comes back to each key after the other five have been used, so a key whose
    // cipher was given up in between must be set up again correctly.
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < keks.size(); ++k) {
            const QByteArray& kek = keks.at(k);
            // The wrap counter t ends at six times the number of 8-byte blocks: 186 for 248 bytes,
            // but 300 for 400 bytes, where it no longer fits in one byte.
            for (const int size : { 16, 24, 32, 64, 248, 400 }) { // 400: t passes 255
                const QByteArray plain = pattern(size, k * 7 + size);
                const QByteArray wrapped = opensslWrap(kek, plain, true);
                // Also catches a failure in opensslWrap itself, whose empty result would have size
                // 0.
                QCOMPARE(wrapped.size(), size + 8);
                QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, wrapped, false).toHex(), plain.toHex());
                // Another key of the set, and the data damaged at its first, a middle and its last byte.
                QVERIFY(QOpenSSLEVPAES::aeswrap(keks.at((k + 1) % keks.size()), wrapped, false).isEmpty());
                // For 16 bytes of plaintext the wrapped form has 24, so the damaged positions are
                // 0, 12 and 23.
                for (const int at : { 0, int(wrapped.size() / 2), int(wrapped.size() - 1) }) {
                    QByteArray damaged = wrapped;
                    damaged[at] = char(damaged[at] ^ 0x40);
                    // The judge has to refuse the damaged copy too; otherwise the next check would
                    // ask for more than OpenSSL does.
                    QVERIFY(opensslWrap(kek, damaged, false).isEmpty());
                    QVERIFY2(QOpenSSLEVPAES::aeswrap(kek, damaged, false).isEmpty(), qPrintable(QString::number(at)));
                }
                // The key still unwraps after a failed check.
                QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, wrapped, false), plain);
            }
            // Lengths it refuses: not whole blocks of 8, and too short.
            QVERIFY(QOpenSSLEVPAES::aeswrap(kek, opensslWrap(kek, pattern(32, 1), true) + 'x', false).isEmpty());
            QVERIFY(QOpenSSLEVPAES::aeswrap(kek, QByteArray(16, 'w'), false).isEmpty());
        }
    }
}

namespace {

// Returns a raw descriptor, or -1 on failure, which the caller must close. The mode 0600 matters
// only when the flags include O_CREAT.
int openFd(const QString& path, int flags)
{
    return ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0600);
}

} // namespace

void tst_QOpenSSLEVPAES::descriptorStreams_data()
{
    QTest::addColumn<int>("plainSize");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("sizeGiven"); // 0: the file's own, -1: none, else added to the file's

    QTest::newRow("empty") << 0 << 8192 << 0;
    QTest::newRow("one block") << 16 << 8192 << 0;
    // 24560 bytes grow to 24576 with padding, exactly three chunks, so the decrypting pass meets
    // the end of the file on a chunk boundary.
    QTest::newRow("whole chunks") << 3 * 8192 - 16 << 8192 << 0;
    QTest::newRow("chunk not a multiple of the block") << 10007 << 100 << 0;
    QTest::newRow("size not given") << 10007 << 100 << -1;
    QTest::newRow("file longer than given") << 100000 << 4096 << -50000;
    // The size passed is 19007 for the plaintext and 19016 for the ciphertext. Reading must stop
    // at the real end of the file and not wait for the missing 9000 bytes or report them as an
    // error.
    QTest::newRow("file shorter than given") << 10007 << 4096 << 9000;
}

// Through files opened as plain descriptors: the same ciphertext as through
// devices, every byte read whatever size was given, and the round trip exact.
void tst_QOpenSSLEVPAES::descriptorStreams()
{
    QFETCH(int, plainSize);
    QFETCH(int, chunk);
    QFETCH(int, sizeGiven);
    const QByteArray plain = pattern(plainSize, 3);
    const QByteArray key(32, 'K');
    const QByteArray iv(16, '\0');
    QTemporaryDir dir;
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    const QString cipherPath = dir.filePath(QStringLiteral("cipher"));
    const QString backPath = dir.filePath(QStringLiteral("back"));
    {
        QFile f(plainPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(plain), qint64(plain.size()));
    }

    // The reference ciphertext is made through QBuffer with the same key, IV and chunk size, so a
    // difference later on points to the descriptor route.
    QByteArray expected;
    {
        QByteArray copy = plain;
        QBuffer in(&copy);
        QBuffer out(&expected);
        QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
        QOpenSSLEVPAES aes;
        QVERIFY(aes.init(EVP_aes_256_cbc(), key, iv, true));
        QVERIFY(aes.updateAll(&in, &out, chunk) >= 0 && aes.finalAll(&out, chunk) >= 0);
    }

    // Runs one file through the cipher into another and returns the bytes written, update and
    // final together, or -1. The final step is skipped after a failed update, so lastError still
    // tells the first failure.
    const auto run = [&](const QString& from, const QString& to, qint64 fileSize, bool encrypt) {
        const int in = openFd(from, O_RDONLY);
        const int out = openFd(to, O_WRONLY | O_CREAT | O_TRUNC);
        QOpenSSLEVPAES aes;
        aes.init(EVP_aes_256_cbc(), key, iv, encrypt);
        const qint64 given = sizeGiven < 0 ? -1 : fileSize + sizeGiven;
        const qint64 n = aes.updateFd(in, out, chunk, sizeGiven == -1 ? -1 : given);
        const int f = n < 0 ? -1 : aes.finalFd(out);
        ::close(in);
        ::close(out);
        // QVERIFY leaves with a plain return, which a lambda that returns a count cannot do, so
        // the reason goes out as a warning and the caller's comparison fails on -1.
        if (n < 0 || f < 0)
            qWarning("%s", qPrintable(aes.lastError));
        return n < 0 || f < 0 ? qint64(-1) : n + f;
    };
    QCOMPARE(run(plainPath, cipherPath, plain.size(), true), qint64(expected.size()));
    QFile c(cipherPath);
    QVERIFY(c.open(QIODevice::ReadOnly));
    QCOMPARE(c.readAll().toHex(), expected.toHex());
    QCOMPARE(run(cipherPath, backPath, expected.size(), false), qint64(plain.size()));
    QFile b(backPath);
    QVERIFY(b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), plain);
}

void tst_QOpenSSLEVPAES::descriptorFailures_data()
{
    QTest::addColumn<QString>("input"); // a path, or "" for a file of this test
    QTest::addColumn<int>("inputFlags");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("error");

    const int read = int(QOpenSSLEVPAES::Failure::Read);
    const int write = int(QOpenSSLEVPAES::Failure::Write);
    const int cipher = int(QOpenSSLEVPAES::Failure::Cipher);
    // The system's own reasons, as a copy-out tells them.
    QTest::newRow("disk full") << QString() << O_RDONLY << "/dev/full" << true << write
                               << QString::fromLocal8Bit(std::strerror(ENOSPC));
    // The descriptor is valid but write-only, so opening succeeds and the first read fails with
    // EBADF.
    QTest::newRow("input not open for reading")
        << QString() << O_WRONLY << "" << true << read << QString::fromLocal8Bit(std::strerror(EBADF));
    // The dot resolves to the temporary folder itself. A folder can be opened read-only, and only
    // reading from it fails, with EISDIR.
    QTest::newRow("input a folder") << "." << O_RDONLY << "" << true << read
                                    << QString::fromLocal8Bit(std::strerror(EISDIR));
    QTest::newRow("no key") << QString() << O_RDONLY << "" << false << cipher << "The cipher has no key.";
}

void tst_QOpenSSLEVPAES::descriptorFailures()
{
    QFETCH(QString, input);
    QFETCH(int, inputFlags);
    QFETCH(QString, output);
    QFETCH(bool, withKey);
    QFETCH(int, failure);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    {
        QFile f(plainPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(5000, 1));
    }
    const int in = openFd(input.isEmpty() ? plainPath : dir.filePath(input), inputFlags);
    // Both opens must succeed; with a descriptor of -1 the test would meet a different error from
    // the one its row describes.
    QVERIFY(in >= 0);
    const QString outPath = output.isEmpty() ? dir.filePath(QStringLiteral("out")) : output;
    // Only the test's own output file is created and truncated. A path given by the row, such as
    // the device, is opened as it is.
    const int out = openFd(outPath, O_WRONLY | (output.isEmpty() ? O_CREAT | O_TRUNC : 0));
    QVERIFY(out >= 0);
    QOpenSSLEVPAES aes;
    aes.init(EVP_aes_256_cbc(), withKey ? QByteArray(32, 'K') : QByteArray(), QByteArray(16, '\0'), true);
    // 5000 bytes hold 312 whole blocks, so there is output before the final step, and a write
    // error has to show here rather than wait for finalFd.
    QCOMPARE(aes.updateFd(in, out, 4096, 5000), qint64(-1));
    ::close(in);
    ::close(out);
    QCOMPARE(int(aes.failure), failure);
    QCOMPARE(aes.lastError, error);
}

// Runs under QCoreApplication, so no display is needed. The moc include that follows is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_QOpenSSLEVPAES)
#include "tst_QOpenSSLEVPAES.moc"
