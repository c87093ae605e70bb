#include "backup/QOpenSSLEVPAES.h"

#include <openssl/evp.h>

#include <QBuffer>
#include <QtTest>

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
};

static QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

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

    QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, keyData, true).toHex(), wrapped.toHex());
    QCOMPARE(QOpenSSLEVPAES::aeswrap(kek, wrapped, false).toHex(), keyData.toHex());
}

void tst_QOpenSSLEVPAES::keyWrapFailures_data()
{
    QTest::addColumn<QByteArray>("kek");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("wrap");

    const QByteArray kek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const QByteArray wrapped
        = hex("28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21");
    QByteArray damaged = wrapped;
    damaged[39] = char(damaged[39] ^ 0x01);
    QByteArray otherKek = kek;
    otherKek[0] = 'x';

    QTest::newRow("unwrap with another key") << otherKek << wrapped << false;
    QTest::newRow("unwrap of damaged data") << kek << damaged << false;
    QTest::newRow("20-byte key") << QByteArray(20, 'k') << QByteArray(32, 'd') << true;
    QTest::newRow("empty key") << QByteArray() << QByteArray(32, 'd') << true;
    QTest::newRow("unwrap too short") << kek << wrapped.left(16) << false;
    QTest::newRow("wrap of a length not a multiple of 8") << kek << QByteArray(20, 'd') << true;
    QTest::newRow("empty data") << kek << QByteArray() << true;
}

void tst_QOpenSSLEVPAES::keyWrapFailures()
{
    QFETCH(QByteArray, kek);
    QFETCH(QByteArray, data);
    QFETCH(bool, wrap);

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
    QTest::newRow("chunk not a multiple of the block") << 10007 << 100;
}

// Both directions through buffers: the counts that updateAll and finalAll
// answer add up to what they wrote, and the round trip is exact.
void tst_QOpenSSLEVPAES::streamCounts()
{
    QFETCH(int, plainSize);
    QFETCH(int, chunk);

    QByteArray plain(plainSize, Qt::Uninitialized);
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
        QVERIFY(f > 0 && f <= 16);
    }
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
    const int cipher = int(QOpenSSLEVPAES::Failure::Cipher);
    QTest::newRow("short key refused") << QByteArray(31, 'K') << true << true << false << "The cipher has no key."
                                       << cipher;
    QTest::newRow("long key refused") << QByteArray(33, 'K') << true << true << false << "The cipher has no key."
                                      << cipher;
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
    QVERIFY(out.open(outputWritable ? QIODevice::WriteOnly : QIODevice::ReadOnly));

    QOpenSSLEVPAES aes;
    QCOMPARE(aes.init(EVP_aes_256_cbc(), key, QByteArray(16, '\0'), true), initOk);
    if (!initOk)
        QCOMPARE(aes.lastError, QStringLiteral("The cipher could not be set up with this key."));
    QCOMPARE(aes.updateAll(&in, &out, 8192), qint64(-1));
    QCOMPARE(aes.lastError, error);
    QCOMPARE(int(aes.failure), failure);
    QVERIFY(sink.isEmpty());
}

QTEST_GUILESS_MAIN(tst_QOpenSSLEVPAES)
#include "tst_QOpenSSLEVPAES.moc"
