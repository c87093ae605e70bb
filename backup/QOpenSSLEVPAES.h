#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

class QIODevice;

// OpenSSL's own forward declarations (openssl/types.h), so that this header
// does not pull OpenSSL into every file that includes it.
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// Writes all n bytes to out. Qt reports a short write (a disk that fills up in
// the middle of a block) with no reason; the rest is written again, so that a
// failure ends with the system's own reason in out's errorString().
bool g_writeFully(QIODevice* out, const char* data, qint64 n);

// AES over OpenSSL's EVP interface: streams one device through a cipher into
// another in chunks, and wraps or unwraps keys (RFC 3394).
// One object serves one run: init, updateAll, finalAll.
class QOpenSSLEVPAES
{
public:
    QOpenSSLEVPAES();
    ~QOpenSSLEVPAES();
    Q_DISABLE_COPY_MOVE(QOpenSSLEVPAES)

    // Sets up the context for the cipher in the given direction. An empty key
    // or IV is passed as none; a key or IV of another length than the cipher's
    // is refused rather than letting OpenSSL read past it.
    bool init(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv, bool encrypt);

    // Feeds the whole input through the cipher. Answers the number of bytes
    // written to the output, or -1 with lastError set. 64 bits wide: backup
    // files may be larger than 2 GB.
    qint64 updateAll(QIODevice* in, QIODevice* out, int chunkSize);

    // Runs the final step (padding added, or checked and removed). Answers the
    // number of bytes written (0 to 16), or -1 with lastError set.
    int finalAll(QIODevice* out, int bufferSize);

    // The same over plain file descriptors, for whole files: no device layer
    // in between. inSize, the input's size when known (else -1), spares the
    // empty read at the end: a short read that reaches it ends the input.
    // A read or write failure carries the system's reason.
    qint64 updateFd(int in, int out, int chunkSize, qint64 inSize = -1);
    int finalFd(int out);

    // RFC 3394 key wrap (wrap true) or unwrap with a 16, 24 or 32 byte key and
    // the default initial value; empty on any failure (for unwrapping also a
    // failed integrity check, i.e. a wrong key).
    static QByteArray aeswrap(const QByteArray& key, const QByteArray& data, bool wrap);

    struct CtxDeleter
    {
        void operator()(EVP_CIPHER_CTX* c) const;
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx;
    // What failed, and why in words (for a read or write, the device's own
    // reason, such as "No space left on device"); a caller adds the file's path.
    enum class Failure { None, Read, Write, Cipher };
    Failure failure = Failure::None;
    QString lastError;

private:
    bool fail(Failure kind, const QString& why);
    template<typename Read, typename Write>
    qint64 run(int chunkSize, Read&& read, Write&& write, qint64 inSize);
    template<typename Write>
    int finish(Write&& write);

    bool ready = false; // a key has been set up: the context may run
    bool encrypting = true;
};
