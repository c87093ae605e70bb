#include "backup/BackupManifest.h"

#include "tests/support/TestTools.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <stdexcept>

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

private:
    QString path(const QString& name) const { return m_tmp.filePath(name); }
    static QByteArray readAll(const QString& file);
    static void writeFile(const QString& file, const QByteArray& bytes);
    static QString errorOf(const std::function<void()>& f);
    QByteArray opensslCbc(bool decrypt, const QString& in, const QString& out, const QByteArray& key);

    QTemporaryDir m_tmp;
    QByteArray m_key;
};

namespace {
const QString kOpenssl = QStringLiteral("openssl");
}

void tst_BackupManifest::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
}

QByteArray tst_BackupManifest::readAll(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

void tst_BackupManifest::writeFile(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

QString tst_BackupManifest::errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Runs "openssl enc" on files: the independent judge of our cipher files.
QByteArray tst_BackupManifest::opensslCbc(bool decrypt, const QString& in, const QString& out, const QByteArray& key)
{
    QStringList args {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-nosalt"),
        QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"), QString(32, QLatin1Char('0')),
        QStringLiteral("-in"), in, QStringLiteral("-out"), out};
    if (decrypt)
        args.insert(1, QStringLiteral("-d"));
    const TestTools::ProcessResult r = TestTools::run(kOpenssl, args);
    if (!r.started)
        return "openssl did not start";
    if (r.exitCode != 0)
        return "openssl failed: " + r.err;
    return QByteArray();
}

static QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(gen.generate() & 0xFF);
    return bytes;
}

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

void tst_BackupManifest::encryptJudgedByOpenssl_data()
{
    sizesTable();
}

void tst_BackupManifest::encryptJudgedByOpenssl()
{
    QFETCH(int, size);
    if (!TestTools::haveProgram(kOpenssl))
        QSKIP("the openssl command is not installed (scripts/install-deps.sh installs it)");

    const QByteArray plain = randomBytes(size, quint32(size) + 1);
    const QString src = path(QStringLiteral("enc-plain-%1").arg(size));
    const QString ours = path(QStringLiteral("enc-ours-%1").arg(size));
    const QString back = path(QStringLiteral("enc-back-%1").arg(size));
    writeFile(src, plain);

    BackupManifest::encryptFileThrow(src, ours, m_key);
    // PKCS#7: padded to the next block, a whole block for an aligned length.
    QCOMPARE(QFileInfo(ours).size(), qint64((size / 16 + 1) * 16));
    QCOMPARE(opensslCbc(true, ours, back, m_key), QByteArray());
    QVERIFY(readAll(back) == plain);
}

void tst_BackupManifest::decryptWhatOpensslEncrypted_data()
{
    sizesTable();
}

void tst_BackupManifest::decryptWhatOpensslEncrypted()
{
    QFETCH(int, size);
    if (!TestTools::haveProgram(kOpenssl))
        QSKIP("the openssl command is not installed (scripts/install-deps.sh installs it)");

    const QByteArray plain = randomBytes(size, quint32(size) + 1000);
    const QString src = path(QStringLiteral("dec-plain-%1").arg(size));
    const QString theirs = path(QStringLiteral("dec-theirs-%1").arg(size));
    const QString ours = path(QStringLiteral("dec-ours-%1").arg(size));
    writeFile(src, plain);
    QCOMPARE(opensslCbc(false, src, theirs, m_key), QByteArray());

    BackupManifest backup(m_tmp.path());
    backup.decryptFileThrow(m_key, theirs, ours, nullptr, nullptr);
    QVERIFY(readAll(ours) == plain);
}

void tst_BackupManifest::decryptFailures_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("wrong key") << "key";
    QTest::newRow("damaged last block") << "last";
    QTest::newRow("length not a multiple of 16") << "cut";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("31-byte key") << "shortkey";
}

void tst_BackupManifest::decryptFailures()
{
    QFETCH(QString, damage);

    const QByteArray plain = randomBytes(1000, 77);
    const QString src = path(QStringLiteral("fail-plain"));
    const QString cipher = path(QStringLiteral("fail-cipher-") + damage);
    const QString out = path(QStringLiteral("fail-out-") + damage);
    writeFile(src, plain);
    BackupManifest::encryptFileThrow(src, cipher, m_key);
    QByteArray bytes = readAll(cipher);
    QCOMPARE(bytes.size(), 1008);

    QByteArray key = m_key;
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
    writeFile(cipher, bytes);

    BackupManifest backup(m_tmp.path());
    const QString error = errorOf([&] { backup.decryptFileThrow(key, cipher, out); });
    const QString stepFailed = damage == QLatin1String("shortkey")
        ? QStringLiteral("QOpenSSLEVPAES::updateAll, EVP_CipherUpdate return false.")
        : QStringLiteral("QOpenSSLEVPAES::finalAll, EVP_CipherFinal return false.");
    QCOMPARE(error, QStringLiteral("BackupManifest::decryptFile: decrypt failed. ") + stepFailed);

    if (damage == QLatin1String("last")) {
        // The blocks before the last one were written and stay.
        QCOMPARE(readAll(out), plain.left(1008 - 16));
    }
}

void tst_BackupManifest::decryptDestination()
{
    const QString src = path(QStringLiteral("dest-plain"));
    const QString cipher = path(QStringLiteral("dest-cipher"));
    writeFile(src, "some plain text");
    BackupManifest::encryptFileThrow(src, cipher, m_key);
    BackupManifest backup(m_tmp.path());

    // Missing folders of the destination are made.
    const QString deep = path(QStringLiteral("a/b/c/plain"));
    backup.decryptFileThrow(m_key, cipher, deep);
    QCOMPARE(readAll(deep), QByteArray("some plain text"));

    // An existing destination is replaced whole, not overlaid.
    writeFile(deep, QByteArray(5000, 'x'));
    backup.decryptFileThrow(m_key, cipher, deep);
    QCOMPARE(readAll(deep), QByteArray("some plain text"));

    // A destination that cannot be made is an error, never a silent return.
    const QString isDir = path(QStringLiteral("a/b"));
    QVERIFY(errorOf([&] { backup.decryptFileThrow(m_key, cipher, isDir); })
                .startsWith(QStringLiteral("can not create %1. ").arg(isDir)));
    const QString underFile = deep + QStringLiteral("/below");
    QVERIFY(errorOf([&] { backup.decryptFileThrow(m_key, cipher, underFile); })
                .startsWith(QStringLiteral("can not create %1. ").arg(underFile)));

    const QString missing = path(QStringLiteral("no-such-cipher"));
    QVERIFY(errorOf([&] { backup.decryptFileThrow(m_key, missing, path(QStringLiteral("x"))); })
                .startsWith(QStringLiteral("can not open %1. ").arg(missing)));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("x"))));
}

void tst_BackupManifest::encryptFailures()
{
    const QString src = path(QStringLiteral("ef-plain"));
    writeFile(src, "plain");

    const QString missing = path(QStringLiteral("ef-missing"));
    QVERIFY(errorOf([&] { BackupManifest::encryptFileThrow(missing, path(QStringLiteral("ef-out")), m_key); })
                .startsWith(QStringLiteral("can not open %1. ").arg(missing)));

    // The encryption makes no folders.
    const QString noFolder = path(QStringLiteral("ef-nofolder/out"));
    QVERIFY(errorOf([&] { BackupManifest::encryptFileThrow(src, noFolder, m_key); })
                .startsWith(QStringLiteral("can not create %1. ").arg(noFolder)));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("ef-nofolder"))));

    // A run that fails leaves the file it would have replaced whole.
    const QString existing = path(QStringLiteral("ef-existing"));
    writeFile(existing, "the user's data");
    QCOMPARE(errorOf([&] { BackupManifest::encryptFileThrow(src, existing, QByteArray(31, 'k')); }),
        QStringLiteral("BackupManifest::encryptFileThrow: encrypt failed. "
                       "QOpenSSLEVPAES::updateAll, EVP_CipherUpdate return false."));
    QCOMPARE(readAll(existing), QByteArray("the user's data"));
    QCOMPARE(QDir(m_tmp.path()).entryList({QStringLiteral("ef-existing*")}, QDir::Files),
        QStringList({QStringLiteral("ef-existing")}));

    // A run that succeeds replaces it.
    BackupManifest::encryptFileThrow(src, existing, m_key);
    QCOMPARE(QFileInfo(existing).size(), qint64(16));
}

void tst_BackupManifest::plainCopy()
{
    const QString src = path(QStringLiteral("pc-plain"));
    const QString dst = path(QStringLiteral("pc-copy"));
    writeFile(src, "plain bytes");

    BackupManifest::encryptFileThrow(src, dst, QByteArray());
    QCOMPARE(readAll(dst), QByteArray("plain bytes"));

    // An existing destination is refused and left as it was.
    writeFile(dst, "already here");
    QVERIFY(errorOf([&] { BackupManifest::encryptFileThrow(src, dst, QByteArray()); })
                .startsWith(QStringLiteral("can not write %1. ").arg(dst)));
    QCOMPARE(readAll(dst), QByteArray("already here"));

    const QString missing = path(QStringLiteral("pc-missing"));
    QVERIFY(errorOf([&] { BackupManifest::encryptFileThrow(missing, path(QStringLiteral("pc-2")), QByteArray()); })
                .startsWith(QStringLiteral("can not write %1. ").arg(path(QStringLiteral("pc-2")))));
}

QTEST_GUILESS_MAIN(tst_BackupManifest)
#include "tst_BackupManifest.moc"
