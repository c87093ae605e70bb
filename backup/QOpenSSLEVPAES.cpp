#include "backup/QOpenSSLEVPAES.h"

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QIODevice>

#include <vector>

bool g_writeFully(QIODevice* out, const char* data, qint64 n)
{
    while (n > 0) {
        const qint64 written = out->write(data, n);
        if (written <= 0)
            return false;
        data += written;
        n -= written;
    }
    return true;
}

namespace {

// Given a built-in cipher such as EVP_aes_256_cbc(), OpenSSL 3 looks it up in
// its providers again at every set-up; the two ciphers of a copy-out (a key
// unwrap and a decryption per file) are looked up once for the process.
const EVP_CIPHER* providerCipher(const EVP_CIPHER* cipher)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    static EVP_CIPHER* const wrap = EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr);
    if (cipher == EVP_aes_256_cbc() && cbc)
        return cbc;
    if (cipher == EVP_aes_256_wrap() && wrap)
        return wrap;
#endif
    return cipher;
}

} // namespace

void QOpenSSLEVPAES::CtxDeleter::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

QOpenSSLEVPAES::QOpenSSLEVPAES()
    : ctx(EVP_CIPHER_CTX_new())
{
}

QOpenSSLEVPAES::~QOpenSSLEVPAES() = default;

bool QOpenSSLEVPAES::fail(Failure kind, const QString& why)
{
    failure = kind;
    lastError = why;
    return false;
}

bool QOpenSSLEVPAES::init(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv, bool encrypt)
{
    encrypting = encrypt;
    const QString failed
        = QCoreApplication::translate("QOpenSSLEVPAES", "The cipher could not be set up with this key.");
    if (!ctx || !cipher)
        return fail(Failure::Cipher, failed);
    // OpenSSL takes the key and IV as bare pointers and reads as many bytes as
    // the cipher wants: a shorter buffer would be read past its end.
    if ((!key.isEmpty() && key.size() != EVP_CIPHER_get_key_length(cipher))
        || (!iv.isEmpty() && iv.size() != EVP_CIPHER_get_iv_length(cipher))) {
        ready = false;
        return fail(Failure::Cipher, failed);
    }
    const auto* k = key.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), providerCipher(cipher), nullptr, k, v, encrypt ? 1 : 0) != 1) {
        ready = false;
        return fail(Failure::Cipher, failed);
    }
    if (k)
        ready = true;
    return true;
}

namespace {

QString reasonOf(const QIODevice* device, const char* otherwise)
{
    const QString why = device ? device->errorString() : QString();
    return why.isEmpty() || why == QLatin1String("Unknown error")
        ? QCoreApplication::translate("QOpenSSLEVPAES", otherwise)
        : why;
}

} // namespace

qint64 QOpenSSLEVPAES::updateAll(QIODevice* in, QIODevice* out, int chunkSize)
{
    if (!in || chunkSize <= 0)
        return fail(Failure::Read, reasonOf(in, QT_TRANSLATE_NOOP("QOpenSSLEVPAES", "The file could not be read."))),
               -1;
    if (!ready || !out) {
        // A context without a key would run on an undefined key schedule.
        return fail(Failure::Cipher, QCoreApplication::translate("QOpenSSLEVPAES", "The cipher has no key.")), -1;
    }
    const QString cipherFailed = encrypting
        ? QCoreApplication::translate("QOpenSSLEVPAES", "The data could not be encrypted.")
        : QCoreApplication::translate("QOpenSSLEVPAES", "The data could not be decrypted.");
    // Kept for the thread's next file: fresh buffers for every file of a
    // large copy-out cost a page fault per page each time. Left
    // uninitialised: every byte used is read or ciphered into first.
    struct Buffers
    {
        std::unique_ptr<char[]> in;
        std::unique_ptr<unsigned char[]> out;
        int size = 0;
    };
    thread_local Buffers buffers;
    if (buffers.size < chunkSize) {
        buffers.in.reset(new char[size_t(chunkSize)]);
        buffers.out.reset(new unsigned char[size_t(chunkSize) + EVP_MAX_BLOCK_LENGTH]);
        buffers.size = chunkSize;
    }
    char* const inData = buffers.in.get();
    unsigned char* const outData = buffers.out.get();
    qint64 total = 0;
    for (;;) {
        const qint64 n = in->read(inData, chunkSize);
        if (n == 0)
            return total;
        if (n < 0)
            return fail(
                       Failure::Read, reasonOf(in, QT_TRANSLATE_NOOP("QOpenSSLEVPAES", "The file could not be read."))),
                   -1;
        int outLen = 0;
        if (EVP_CipherUpdate(ctx.get(), outData, &outLen, reinterpret_cast<const unsigned char*>(inData), int(n)) != 1)
            return fail(Failure::Cipher, cipherFailed), -1;
        if (outLen == 0)
            continue;
        if (!g_writeFully(out, reinterpret_cast<const char*>(outData), outLen))
            return fail(Failure::Write,
                       reasonOf(out, QT_TRANSLATE_NOOP("QOpenSSLEVPAES", "The file could not be written."))),
                   -1;
        total += outLen;
    }
}

int QOpenSSLEVPAES::finalAll(QIODevice* out, int bufferSize)
{
    // The last block of a decryption holds the padding: a wrong key or damaged
    // data shows here.
    const QString failed = encrypting
        ? QCoreApplication::translate("QOpenSSLEVPAES", "The data could not be encrypted.")
        : QCoreApplication::translate(
            "QOpenSSLEVPAES", "The data does not decrypt with its key: the key is wrong or the file is damaged.");
    if (!ready || !out)
        return fail(Failure::Cipher, QCoreApplication::translate("QOpenSSLEVPAES", "The cipher has no key.")), -1;
    // The final step writes up to one block, whatever the caller asked for.
    std::vector<unsigned char> buf(size_t(qMax(bufferSize, int(EVP_MAX_BLOCK_LENGTH))));
    int outLen = 0;
    if (EVP_CipherFinal_ex(ctx.get(), buf.data(), &outLen) != 1)
        return fail(Failure::Cipher, failed), -1;
    if (outLen > 0 && !g_writeFully(out, reinterpret_cast<const char*>(buf.data()), outLen))
        return fail(Failure::Write,
                   reasonOf(out, QT_TRANSLATE_NOOP("QOpenSSLEVPAES", "The file could not be written."))),
               -1;
    return outLen;
}

QByteArray QOpenSSLEVPAES::aeswrap(const QByteArray& key, const QByteArray& data, bool wrap)
{
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
    case 32:
        cipher = EVP_aes_256_wrap();
        break;
    case 24:
        cipher = EVP_aes_192_wrap();
        break;
    case 16:
        cipher = EVP_aes_128_wrap();
        break;
    default:
        return QByteArray();
    }
    if (data.isEmpty())
        return QByteArray();

    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> c(EVP_CIPHER_CTX_new());
    if (!c)
        return QByteArray();
    EVP_CIPHER_CTX_set_flags(c.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // No IV: RFC 3394's default initial value A6A6A6A6A6A6A6A6 is the check.
    if (EVP_CipherInit_ex(c.get(), providerCipher(cipher), nullptr,
            reinterpret_cast<const unsigned char*>(key.constData()), nullptr, wrap ? 1 : 0)
        != 1)
        return QByteArray();

    // Wrapping adds 8 bytes; room for twice the input (and at least one block
    // more) covers both directions.
    QByteArray out(qMax(data.size() * 2, data.size() + 16), Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (EVP_CipherUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()))
            != 1
        || len < 0)
        return QByteArray();
    int finalLen = 0;
    if (EVP_CipherFinal_ex(c.get(), o + len, &finalLen) != 1)
        return QByteArray();
    out.resize(len + finalLen);
    return out;
}
