/*
 * Supplies the keys and ciphers of an encrypted test backup, using OpenSSL. A password becomes the
 * key from derivedKey, which serialize uses to wrap class keys into the keybag; a class key in
 * turn wraps a file key in storedFileKey. Descriptions take a separate path, from fileDescKey to
 * encryptFileDesc. Test keys and identifiers come from seeded bytes, so runs repeat exactly. A
 * failed operation ends the process through qFatal, except in aesUnwrap, where failure is an
 * expected answer.
 */
#include "tests/support/BackupFixtureCrypto.h"

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QtEndian>
#include <QtGlobal>

#include <memory>

namespace BackupFixtureCrypto {

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key length in bytes picks the AES variant. Another length gives nullptr, which runCipher
// reports as a failure.
const EVP_CIPHER* cbcFor(int keySize)
{
    switch (keySize) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

const EVP_CIPHER* wrapFor(int keySize)
{
    switch (keySize) {
    case 16:
        return EVP_aes_128_wrap();
    case 24:
        return EVP_aes_192_wrap();
    case 32:
        return EVP_aes_256_wrap();
    default:
        return nullptr;
    }
}

// Shared by CBC and key wrapping. ok turns true only after the final step, so an early return
// leaves it false with an empty result.
QByteArray runCipher(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv, const QByteArray& data,
    bool encrypt, bool wrapMode, bool* ok)
{
    *ok = false;
    if (!cipher)
        return QByteArray();
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return QByteArray();
    // OpenSSL rejects wrap ciphers unless this flag is set before the cipher is initialised.
    if (wrapMode)
        EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    // A null pointer makes the wrap cipher use its standard initial value; aesCbc always passes 16
    // bytes.
    const auto* v = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
        return QByteArray();
    // Leaves room for growth: CBC padding adds at most 16 bytes and wrapping adds 8. A 32-byte key
    // gets a 96-byte buffer, of which 40 are kept.
    QByteArray out(data.size() * 2 + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.constData()), data.size()) != 1)
        return QByteArray();
    // In CBC this step adds the padding or checks it, so decrypting with a wrong key usually fails
    // here.
    if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
        return QByteArray();
    out.truncate(n1 + n2);
    *ok = true;
    return out;
}

// Tag, length as 4 big-endian bytes, then value. The tag must have four characters. VERS with the
// value 4 takes 12 bytes, ending in 00 00 00 04 00 00 00 04.
void putRecord(QByteArray& out, const char* tag, const QByteArray& value)
{
    out.append(tag, 4);
    char len[4];
    qToBigEndian<quint32>(quint32(value.size()), len);
    out.append(len, 4);
    out.append(value);
}

QByteArray be32(quint32 v)
{
    char b[4];
    qToBigEndian<quint32>(v, b);
    return QByteArray(b, 4);
}

} // namespace

// Padding is always in use: 16 bytes encrypt to 32, and input for decryption must be a whole
// number of 16-byte blocks.
QByteArray aesCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool encrypt)
{
    bool ok = false;
    const QByteArray out
        = runCipher(cbcFor(int(key.size())), key, iv.isEmpty() ? QByteArray(16, '\0') : iv, data, encrypt, false, &ok);
    if (!ok)
        qFatal("BackupFixtureCrypto::aesCbc failed");
    return out;
}

QByteArray aesWrap(const QByteArray& kek, const QByteArray& plainKey)
{
    bool ok = false;
    const QByteArray out = runCipher(wrapFor(int(kek.size())), kek, QByteArray(), plainKey, true, true, &ok);
    if (!ok)
        qFatal("BackupFixtureCrypto::aesWrap failed");
    return out;
}

// Unwrapping checks itself, so a wrong key gives an empty array instead of ending the process.
QByteArray aesUnwrap(const QByteArray& kek, const QByteArray& wrapped)
{
    bool ok = false;
    const QByteArray out = runCipher(wrapFor(int(kek.size())), kek, QByteArray(), wrapped, false, true, &ok);
    return ok ? out : QByteArray();
}

QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations, bool sha256)
{
    QByteArray out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
            reinterpret_cast<const unsigned char*>(salt.constData()), salt.size(), iterations,
            sha256 ? EVP_sha256() : EVP_sha1(), out.size(), reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        qFatal("BackupFixtureCrypto::pbkdf2 failed");
    return out;
}

// The same seed continues the same sequence, so a shorter result is the beginning of a longer one.
QByteArray bytes(int count, quint32 seed)
{
    // xorshift32: reproducible, and different for every seed.
    quint32 x = seed * 2654435761u + 0x9e3779b9u;
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xff);
    }
    return out;
}

Keybag Keybag::standard()
{
    Keybag bag;
    for (int cls = 1; cls <= 5; ++cls) {
        ClassKey k;
        k.protectionClass = cls;
        k.key = bytes(32, 100 + quint32(cls));
        // Class 5 lacks bit 2, so serialize wraps its key with a key the password does not give.
        k.wrap = cls == 5 ? 1 : 3;
        bag.classKeys.append(k);
    }
    return bag;
}

Keybag Keybag::current(quint32 iterations, quint32 dpic)
{
    Keybag bag = standard();
    bag.iterations = iterations;
    bag.dpic = dpic;
    for (int cls = 6; cls <= 11; ++cls) {
        ClassKey k;
        k.protectionClass = cls;
        k.key = bytes(32, 100 + quint32(cls));
        bag.classKeys.append(k);
    }
    for (ClassKey& k : bag.classKeys) {
        // Class 2 alone gets a public key, which serialize writes as an additional PBKY record.
        if (k.protectionClass == 2) {
            k.keyType = 1;
            k.publicKey = bytes(32, 300);
        }
    }
    return bag;
}

QByteArray Keybag::derivedKey() const
{
    // Holds all inputs of the derivation, so changing a field of the bag makes the cached key
    // stale. The cache saves repeating the slow iterations, but it is written in a const method,
    // so threads sharing a bag need a lock.
    const QByteArray from = password + '\0' + salt + '\0' + dpsl + '\0' + QByteArray::number(iterations) + ' '
        + QByteArray::number(dpic) + ' ' + QByteArray::number(int(twoStep));
    if (derivedCache.isEmpty() || derivedFrom != from) {
        derivedFrom = from;
        // In two steps, the password goes through SHA-256 with dpsl and dpic rounds, and that
        // 32-byte result is the password for the SHA-1 step.
        derivedCache = twoStep ? pbkdf2(pbkdf2(password, dpsl, int(dpic), true), salt, int(iterations), false)
                               : pbkdf2(password, salt, int(iterations), false);
    }
    return derivedCache;
}

QByteArray Keybag::serialize() const
{
    const QByteArray kek = derivedKey();
    QByteArray out;
    putRecord(out, "VERS", be32(4));
    putRecord(out, "TYPE", be32(1));
    putRecord(out, "UUID", bytes(16, 7));
    putRecord(out, "HMCK", bytes(40, 8));
    putRecord(out, "WRAP", be32(1));
    putRecord(out, "SALT", salt);
    putRecord(out, "ITER", be32(iterations));
    if (twoStep) {
        putRecord(out, "DPWT", be32(1));
        putRecord(out, "DPIC", be32(dpic));
        putRecord(out, "DPSL", dpsl);
    }
    for (const ClassKey& k : classKeys) {
        // A second UUID record marks the start of a class block, so it has to come before CLAS and
        // the rest.
        putRecord(out, "UUID", bytes(16, 200 + quint32(k.protectionClass)));
        putRecord(out, "CLAS", be32(quint32(k.protectionClass)));
        if (k.hasWrap)
            putRecord(out, "WRAP", be32(k.wrap));
        putRecord(out, "KTYP", be32(k.keyType));
        if (k.hasWpky) {
            // An override is written unchanged. Otherwise wrap decides: 3 & 2 is nonzero and takes
            // the password key, 1 & 2 is 0 and takes the other key.
            QByteArray wpky = k.wrappedOverride;
            if (wpky.isEmpty()) {
                // A key not wrapped with the password key is wrapped with some
                // other key (the device's): the password cannot unwrap it.
                wpky = aesWrap((k.wrap & 2) ? kek : bytes(32, 999), k.key);
            }
            putRecord(out, "WPKY", wpky);
        }
        if (!k.publicKey.isEmpty())
            putRecord(out, "PBKY", k.publicKey);
    }
    return out;
}

// Returns the first match. The pointer leads into classKeys and is invalid once that list changes.
const ClassKey* Keybag::classKey(int protectionClass) const
{
    for (const ClassKey& k : classKeys)
        if (k.protectionClass == protectionClass)
            return &k;
    return nullptr;
}

QByteArray Keybag::storedFileKey(int protectionClass, const QByteArray& fileKey) const
{
    const ClassKey* k = classKey(protectionClass);
    if (!k)
        qFatal("BackupFixtureCrypto::Keybag::storedFileKey: no such class");
    char le[4];
    // Little-endian, unlike the keybag records. For class 3 and a 32-byte key the result is 03 00
    // 00 00 and 40 wrapped bytes, 44 in all.
    qToLittleEndian<quint32>(quint32(protectionClass), le);
    return QByteArray(le, 4) + aesWrap(k->key, fileKey);
}

QByteArray fileDescIv() { return QByteArray::fromHex("9e4b71c2d85fa36e1b7c94d2e5a8f31c"); }

QByteArray fileDescKey(const QByteArray& password, const QByteArray& salt)
{
    // SHA-1 gives 20 bytes; the first 16 make an AES-128 key.
    return QCryptographicHash::hash(password + salt, QCryptographicHash::Sha1).left(16);
}

QByteArray encryptFileDesc(const QByteArray& archive, const QByteArray& key)
{
    // A 100-byte archive is padded to 112 bytes and becomes 152 characters of Base64. The IV is
    // fixed, so equal archives under one key give equal text.
    return aesCbc(key, fileDescIv(), archive, true).toBase64();
}

} // namespace BackupFixtureCrypto
