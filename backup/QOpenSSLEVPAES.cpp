#include "backup/QOpenSSLEVPAES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QIODevice>

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// RFC 3394's default initial value, the unwrap's integrity check.
const unsigned char kWrapCheck[8] = { 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6 };

// AES with one key, decrypting single blocks, kept set up for the thread. A
// copy-out unwraps a file key per file with one of two class keys: their
// schedules are made once, and the blocks run on the processor's AES
// instructions (OpenSSL's wrap cipher makes a schedule per set-up and ciphers
// in plain code, seven times slower).
EVP_CIPHER_CTX* blockDecryptor(const QByteArray& key)
{
    struct Slot
    {
        unsigned char key[32] = {};
        int size = 0;
        EVP_CIPHER_CTX* ctx = nullptr;
    };
    struct Slots
    {
        Slot slot[4];
        int next = 0;
        ~Slots()
        {
            for (Slot& s : slot) {
                EVP_CIPHER_CTX_free(s.ctx); // cleanses the schedule
                OPENSSL_cleanse(s.key, sizeof s.key);
            }
        }
    };
    thread_local Slots cache;
    const int size = int(key.size());
    for (Slot& s : cache.slot) {
        if (s.ctx && s.size == size && CRYPTO_memcmp(s.key, key.constData(), size_t(size)) == 0)
            return s.ctx;
    }
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static EVP_CIPHER* const ecb128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    static EVP_CIPHER* const ecb192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
    static EVP_CIPHER* const ecb256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    const EVP_CIPHER* cipher = size == 32 ? ecb256 : size == 24 ? ecb192 : ecb128;
#else
    const EVP_CIPHER* cipher = size == 32 ? EVP_aes_256_ecb() : size == 24 ? EVP_aes_192_ecb() : EVP_aes_128_ecb();
#endif
    Slot& s = cache.slot[cache.next];
    cache.next = (cache.next + 1) % 4;
    s.size = 0;
    if (!cipher || (!s.ctx && !(s.ctx = EVP_CIPHER_CTX_new())))
        return nullptr;
    if (EVP_CipherInit_ex(s.ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), nullptr, 0)
            != 1
        || EVP_CIPHER_CTX_set_padding(s.ctx, 0) != 1)
        return nullptr;
    std::memcpy(s.key, key.constData(), size_t(size));
    s.size = size;
    return s.ctx;
}

// RFC 3394 unwrapping (section 2.2.2, the indexed form) of data, which holds
// the check and n >= 2 blocks of 8 bytes; empty when the check fails.
QByteArray unwrapBlocks(EVP_CIPHER_CTX* ctx, const QByteArray& data)
{
    const int n = int(data.size() / 8) - 1;
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    QByteArray out(data.constData() + 8, n * 8);
    auto* r = reinterpret_cast<unsigned char*>(out.data());
    unsigned char b[16];
    std::memcpy(b, in, 8); // A
    for (int j = 5; j >= 0; --j) {
        for (int i = n; i >= 1; --i) {
            // A ^ t, t = n*j + i big-endian; then B = AES-1(K, (A ^ t) | R[i]).
            quint64 t = quint64(n) * quint64(j) + quint64(i);
            for (int k = 7; k >= 0 && t; --k, t >>= 8)
                b[k] ^= static_cast<unsigned char>(t & 0xff);
            std::memcpy(b + 8, r + (i - 1) * 8, 8);
            int len = 0;
            if (EVP_CipherUpdate(ctx, b, &len, b, 16) != 1 || len != 16) {
                OPENSSL_cleanse(out.data(), size_t(out.size()));
                return QByteArray();
            }
            std::memcpy(r + (i - 1) * 8, b + 8, 8);
        }
    }
    const bool intact = CRYPTO_memcmp(b, kWrapCheck, 8) == 0;
    OPENSSL_cleanse(b, sizeof b);
    if (!intact) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return QByteArray();
    }
    return out;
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

QString systemReason(int err, const char* otherwise)
{
    return err ? QString::fromLocal8Bit(std::strerror(err)) : QCoreApplication::translate("QOpenSSLEVPAES", otherwise);
}

const char* const kReadFailed = QT_TRANSLATE_NOOP("QOpenSSLEVPAES", "The file could not be read.");
const char* const kWriteFailed = QT_TRANSLATE_NOOP("QOpenSSLEVPAES", "The file could not be written.");

// Writes all n bytes to fd; false with errno set (0 for a write that took nothing).
bool writeFdFully(int fd, const unsigned char* data, qint64 n)
{
    while (n > 0) {
        const ssize_t written = ::write(fd, data, size_t(n));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = 0;
            return false;
        }
        data += written;
        n -= written;
    }
    return true;
}

} // namespace

// The cipher's texts are looked up only when they are shown: a copy-out runs
// thousands of files that never fail.
template<typename Read, typename Write>
qint64 QOpenSSLEVPAES::run(int chunkSize, Read&& read, Write&& write, qint64 inSize)
{
    if (!ready) {
        // A context without a key would run on an undefined key schedule.
        return fail(Failure::Cipher, QCoreApplication::translate("QOpenSSLEVPAES", "The cipher has no key.")), -1;
    }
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
    qint64 taken = 0;
    for (;;) {
        const qint64 n = read(inData, chunkSize);
        if (n < 0)
            return -1;
        if (n == 0)
            return total;
        taken += n;
        int outLen = 0;
        if (EVP_CipherUpdate(ctx.get(), outData, &outLen, reinterpret_cast<const unsigned char*>(inData), int(n))
            != 1) {
            return fail(Failure::Cipher,
                       encrypting ? QCoreApplication::translate("QOpenSSLEVPAES", "The data could not be encrypted.")
                                  : QCoreApplication::translate("QOpenSSLEVPAES", "The data could not be decrypted.")),
                   -1;
        }
        if (outLen > 0) {
            if (!write(outData, outLen))
                return -1;
            total += outLen;
        }
        // A short read that reaches the known size is the end: no empty read to tell it.
        if (n < chunkSize && inSize >= 0 && taken >= inSize)
            return total;
    }
}

template<typename Write>
int QOpenSSLEVPAES::finish(Write&& write)
{
    if (!ready)
        return fail(Failure::Cipher, QCoreApplication::translate("QOpenSSLEVPAES", "The cipher has no key.")), -1;
    // The final step writes up to one block.
    unsigned char buf[EVP_MAX_BLOCK_LENGTH];
    int outLen = 0;
    if (EVP_CipherFinal_ex(ctx.get(), buf, &outLen) != 1) {
        // The last block of a decryption holds the padding: a wrong key or
        // damaged data shows here.
        return fail(Failure::Cipher,
                   encrypting ? QCoreApplication::translate("QOpenSSLEVPAES", "The data could not be encrypted.")
                              : QCoreApplication::translate("QOpenSSLEVPAES",
                                  "The data does not decrypt with its key: the key is wrong or the file is damaged.")),
               -1;
    }
    if (outLen > 0 && !write(buf, outLen))
        return -1;
    return outLen;
}

qint64 QOpenSSLEVPAES::updateAll(QIODevice* in, QIODevice* out, int chunkSize)
{
    if (!in || chunkSize <= 0)
        return fail(Failure::Read, reasonOf(in, kReadFailed)), -1;
    if (!out)
        return fail(Failure::Cipher, QCoreApplication::translate("QOpenSSLEVPAES", "The cipher has no key.")), -1;
    return run(
        chunkSize,
        [&](char* data, int size) -> qint64 {
            const qint64 n = in->read(data, size);
            if (n < 0)
                fail(Failure::Read, reasonOf(in, kReadFailed));
            return n;
        },
        [&](const unsigned char* data, int size) {
            if (g_writeFully(out, reinterpret_cast<const char*>(data), size))
                return true;
            return fail(Failure::Write, reasonOf(out, kWriteFailed));
        },
        -1);
}

int QOpenSSLEVPAES::finalAll(QIODevice* out, int bufferSize)
{
    Q_UNUSED(bufferSize);
    if (!out)
        return fail(Failure::Cipher, QCoreApplication::translate("QOpenSSLEVPAES", "The cipher has no key.")), -1;
    return finish([&](const unsigned char* data, int size) {
        if (g_writeFully(out, reinterpret_cast<const char*>(data), size))
            return true;
        return fail(Failure::Write, reasonOf(out, kWriteFailed));
    });
}

qint64 QOpenSSLEVPAES::updateFd(int in, int out, int chunkSize, qint64 inSize)
{
    if (in < 0 || chunkSize <= 0)
        return fail(Failure::Read, systemReason(EBADF, kReadFailed)), -1;
    if (out < 0)
        return fail(Failure::Write, systemReason(EBADF, kWriteFailed)), -1;
    return run(
        chunkSize,
        [&](char* data, int size) -> qint64 {
            for (;;) {
                const ssize_t n = ::read(in, data, size_t(size));
                if (n >= 0)
                    return n;
                if (errno != EINTR)
                    return fail(Failure::Read, systemReason(errno, kReadFailed)), -1;
            }
        },
        [&](const unsigned char* data, int size) {
            if (writeFdFully(out, data, size))
                return true;
            return fail(Failure::Write, systemReason(errno, kWriteFailed));
        },
        inSize);
}

int QOpenSSLEVPAES::finalFd(int out)
{
    if (out < 0)
        return fail(Failure::Write, systemReason(EBADF, kWriteFailed)), -1;
    return finish([&](const unsigned char* data, int size) {
        if (writeFdFully(out, data, size))
            return true;
        return fail(Failure::Write, systemReason(errno, kWriteFailed));
    });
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
    // Unwrapping what OpenSSL's wrap cipher takes (a check and two or more
    // blocks): the same steps over a block cipher kept set up.
    if (!wrap && data.size() >= 24 && data.size() % 8 == 0 && data.size() <= 4096) {
        if (EVP_CIPHER_CTX* block = blockDecryptor(key))
            return unwrapBlocks(block, data);
    }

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
