/*
 * Makes the keys and certificates of a pairing, checks those a computer hands in, and runs the
 * phone's end of TLS on a connected socket. OpenSSL never touches the socket itself: TlsSession
 * gives it two memory BIOs, feed() carries one whole record from the socket into the first and
 * flush() carries pending output from the second to the socket. Because feed() takes no byte
 * beyond its record, whatever follows the end of TLS is still on the socket for plain reading.
 * accept() must succeed before the reading and writing methods have a session to work on.
 */
#include "tests/fakedevice/FakeTls.h"

#include "tests/fakedevice/SocketIo.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <QHash>
#include <QStringList>

#include <cerrno>
#include <mutex>

namespace fakedevice {

namespace {

constexpr int kKeyBits = 2048;
// The largest TLS 1.2 record: 2^14 bytes of data plus what compression and the cipher may add.
constexpr size_t kMaxRecord = 16384 + 2048;

struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// The handle takes the key over and frees it with EVP_PKEY_free when its last owner goes.
KeyPtr wrap(EVP_PKEY* key) { return KeyPtr(key, EVP_PKEY_free); }

KeyPtr newKey()
{
    EVP_PKEY* key = EVP_RSA_gen(kKeyBits);
    if (!key)
        qFatal("fake device: RSA key generation failed");
    return wrap(key);
}

// Copies the bytes, because the memory belongs to the BIO and goes with it.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(len));
}

// The BIO reads from the array's own memory without copying it, so bytes must outlive the BIO.
Bio memBio(const QByteArray& bytes) { return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size()))); }

// Null for empty or unreadable text. A failed read leaves entries in OpenSSL's error queue, which
// callers have to clear.
Cert certFromPem(const QByteArray& pem)
{
    if (pem.isEmpty())
        return nullptr;
    Bio bio = memBio(pem);
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

QByteArray certPem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioBytes(bio.get());
}

QByteArray certDer(X509* cert)
{
    // With a null pointer passed in, i2d_X509 allocates the buffer itself; OPENSSL_free returns it
    // after the copy.
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    if (len <= 0)
        return QByteArray();
    QByteArray r(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    return r;
}

// PKCS#1 ("RSA PRIVATE KEY"), the form libimobiledevice reads back.
QByteArray privateKeyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioBytes(bio.get());
}

// Signs subject's public key with issuerKey. A null issuer makes the certificate its own issuer,
// as for the root. Neither a subject nor an issuer name is set, so these certificates are tied
// together by signature alone.
Cert makeCertificate(EVP_PKEY* subject, EVP_PKEY* issuerKey, X509* issuer, bool ca, long serial)
{
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both offsets are seconds from now: valid at once and for ten years of 365 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
    X509_set_pubkey(cert.get(), subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext
        = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (!ca) {
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because it covers all fields and extensions; a change after it would
    // break the signature.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
        qFatal("fake device: certificate signing failed");
    return cert;
}

// The computer's root and host keys: the same for every pair record of the process.
struct ComputerKeys
{
    KeyPtr root;
    KeyPtr host;
};

const ComputerKeys& computerKeys()
{
    // Made on first use, as generating two RSA keys takes time, and never freed, so the raw
    // pointers makePairCertificates takes from them stay valid.
    static ComputerKeys* keys = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { keys = new ComputerKeys { newKey(), newKey() }; });
    return *keys;
}

// Empties the calling thread's error queue while reading it, so a second call right after gives an
// empty string.
QString sslErrors()
{
    QStringList all;
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        all << QString::fromLatin1(text);
    }
    return all.join(QStringLiteral("; "));
}

} // namespace

KeyPtr deviceKey(const QString& udid)
{
    // Kept for the whole process (never freed), so that a phone attached again keeps its key.
    static std::mutex mutex;
    // The hash is reached only under the mutex, since several threads may ask for keys.
    static auto* keys = new QHash<QString, KeyPtr>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (KeyPtr k = keys->value(udid))
            return k;
    }
    // Generated without the lock, so a slow key does not hold up callers asking for other phones.
    // Two threads may both get here for one udid; the first to store its key wins, and the other
    // drops its own and returns the stored one.
    KeyPtr made = newKey();
    std::lock_guard<std::mutex> lock(mutex);
    KeyPtr& slot = (*keys)[udid];
    if (!slot)
        slot = made;
    return slot;
}

QByteArray publicKeyPem(EVP_PKEY* key)
{
    // For an RSA key the "type-specific" structure is PKCS#1, with the heading "RSA PUBLIC KEY".
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    unsigned char* out = nullptr;
    size_t len = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx, &out, &len) != 1)
        qFatal("fake device: public key encoding failed");
    QByteArray pem(reinterpret_cast<const char*>(out), int(len));
    OPENSSL_free(out);
    OSSL_ENCODER_CTX_free(ctx);
    return pem;
}

// Reads the same PKCS#1 form that publicKeyPem writes. Gives null for anything else and leaves the
// error queue empty.
KeyPtr publicKeyFromPem(const QByteArray& pem)
{
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx
        = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    // The decoder moves this pointer and lowers len as it reads, hence the local copies.
    const auto* data = reinterpret_cast<const unsigned char*>(pem.constData());
    size_t len = size_t(pem.size());
    const bool ok = ctx && OSSL_DECODER_from_data(ctx, &data, &len) == 1;
    OSSL_DECODER_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return wrap(key);
}

PairCertificates makePairCertificates(EVP_PKEY* devicePublicKey, EVP_PKEY* rootKey, EVP_PKEY* hostKey)
{
    // If either key is missing, both are replaced by the process's own, so a single key passed in
    // is not used.
    if (!rootKey || !hostKey) {
        const ComputerKeys& keys = computerKeys();
        rootKey = keys.root.get();
        hostKey = keys.host.get();
    }
    Cert root = makeCertificate(rootKey, rootKey, nullptr, true, 0);
    Cert host = makeCertificate(hostKey, rootKey, root.get(), false, 0);
    // Only the phone's public key is needed here, because the signature is made with the root's
    // private key.
    Cert device = makeCertificate(devicePublicKey, rootKey, root.get(), false, 0);
    PairCertificates r;
    r.deviceCertificate = certPem(device.get());
    r.hostCertificate = certPem(host.get());
    r.hostPrivateKey = privateKeyPem(hostKey);
    r.rootCertificate = certPem(root.get());
    r.rootPrivateKey = privateKeyPem(rootKey);
    return r;
}

// Gives an empty string when the three certificates fit together and belong to this phone,
// otherwise the error name. It looks at keys and signatures, not at validity dates or names.
QString pairCertificatesError(const QByteArray& deviceCertificate, const QByteArray& hostCertificate,
    const QByteArray& rootCertificate, EVP_PKEY* phoneKey)
{
    const QString invalid = QStringLiteral("InvalidPairRecord");
    Cert device = certFromPem(deviceCertificate);
    Cert host = certFromPem(hostCertificate);
    Cert root = certFromPem(rootCertificate);
    ERR_clear_error();
    if (!device || !host || !root)
        return invalid;
    EVP_PKEY* rootKey = X509_get0_pubkey(root.get());
    EVP_PKEY* deviceKeyInCert = X509_get0_pubkey(device.get());
    // Compares the public parts, so the key in the certificate can be matched with the phone's
    // full key pair.
    if (!rootKey || !deviceKeyInCert || EVP_PKEY_eq(deviceKeyInCert, phoneKey) != 1)
        return invalid;
    // The root is checked with its own key, being self-signed, and the other two must carry its
    // signature.
    for (X509* c : { root.get(), host.get(), device.get() })
        if (X509_verify(c, rootKey) != 1) {
            ERR_clear_error();
            return invalid;
        }
    return QString();
}

// --- TlsSession ------------------------------------------------------------------------------------------------

TlsSession::TlsSession(int fd)
    : m_fd(fd)
{
}

TlsSession::~TlsSession()
{
    // No close_notify of ours: libimobiledevice does not read one, and its bytes would meet it as plain text.
    if (m_ssl)
        SSL_free(m_ssl); // frees both memory BIOs
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

// Returns a session whose handshake is complete, or null with the reason in why. The session's
// destructor frees the OpenSSL objects but does not close fd, so the caller keeps charge of it.
std::unique_ptr<TlsSession> TlsSession::accept(int fd, const TlsIdentity& identity, QString* why)
{
    std::unique_ptr<TlsSession> s(new TlsSession(fd));
    auto fail = [&](const QString& reason) {
        if (why)
            *why = reason;
        ERR_clear_error();
        return nullptr;
    };
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could make a mere wait for data look like a failure.
    ERR_clear_error();
    s->m_ctx = SSL_CTX_new(TLS_server_method());
    if (!s->m_ctx)
        return fail(QStringLiteral("no TLS context: ") + sslErrors());
    // Phones take what libimobiledevice makes: SHA-1 signed certificates, any TLS from 1.0 to 1.2.
    SSL_CTX_set_security_level(s->m_ctx, 0);
    SSL_CTX_set_min_proto_version(s->m_ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(s->m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(s->m_ctx, SSL_OP_NO_TICKET);
    Cert cert = certFromPem(identity.certificate);
    if (!cert || SSL_CTX_use_certificate(s->m_ctx, cert.get()) != 1
        || SSL_CTX_use_PrivateKey(s->m_ctx, identity.key.get()) != 1 || SSL_CTX_check_private_key(s->m_ctx) != 1)
        return fail(QStringLiteral("the device certificate does not fit the phone's key: ") + sslErrors());
    // Certificates that cannot be parsed are skipped. They are kept as DER so that the comparison
    // does not depend on how the PEM text was laid out.
    for (const QByteArray& pem : identity.clientCertificates)
        if (Cert c = certFromPem(pem))
            s->m_accepted << certDer(c.get());
    // Without the second flag, a client that sends no certificate at all would get through, as the
    // callback below runs only for one that was sent.
    SSL_CTX_set_verify(s->m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The client's certificate must be one of the pair record's: no chain, no names, the very certificate.
    SSL_CTX_set_cert_verify_callback(
        s->m_ctx,
        [](X509_STORE_CTX* store, void* arg) -> int {
            auto* self = static_cast<TlsSession*>(arg);
            X509* leaf = X509_STORE_CTX_get0_cert(store);
            if (leaf && self->m_accepted.contains(certDer(leaf)))
                return 1;
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        },
        s.get());
    s->m_ssl = SSL_new(s->m_ctx);
    s->m_in = BIO_new(BIO_s_mem());
    s->m_out = BIO_new(BIO_s_mem());
    if (!s->m_ssl || !s->m_in || !s->m_out) {
        // The session does not own the BIOs yet, so they are freed here; BIO_free accepts null.
        // The destructor frees m_ssl if it was made.
        BIO_free(s->m_in);
        BIO_free(s->m_out);
        s->m_in = s->m_out = nullptr;
        return fail(QStringLiteral("no TLS session: ") + sslErrors());
    }
    // From here the session owns both BIOs; m_in and m_out remain as plain pointers for feed() and
    // flush().
    SSL_set_bio(s->m_ssl, s->m_in, s->m_out);
    SSL_set_accept_state(s->m_ssl);
    for (;;) {
        const int r = SSL_do_handshake(s->m_ssl);
        const bool flushed = s->flush(); // the alert of a failed handshake goes out too
        // A finished handshake still counts only once its last output is on the socket, because
        // the client waits for it.
        if (r == 1 && flushed)
            break;
        // Wanting more input is the one state worth another round: feed() brings the next record
        // and the handshake goes on from there.
        if (r != 1 && SSL_get_error(s->m_ssl, r) == SSL_ERROR_WANT_READ && flushed && s->feed())
            continue;
        return fail(QStringLiteral("TLS handshake failed: ") + sslErrors());
    }
    return s;
}

// Sends everything OpenSSL has queued, in pieces of up to 16384 bytes. False means the socket did
// not take it all.
bool TlsSession::flush()
{
    char buf[16384];
    while (BIO_ctrl_pending(m_out) > 0) {
        const int n = BIO_read(m_out, buf, sizeof buf);
        if (n <= 0 || !writeAllFd(m_fd, buf, size_t(n)))
            return false;
    }
    return true;
}

bool TlsSession::feed()
{
    // One whole record: type, version, 16-bit length, then the body.
    char record[5 + kMaxRecord];
    if (!readExactFd(m_fd, record, 5))
        return false;
    const unsigned type = static_cast<unsigned char>(record[0]);
    // The length is big-endian: the bytes 0x01 0x2C give 300.
    const size_t len = (size_t(static_cast<unsigned char>(record[3])) << 8) | static_cast<unsigned char>(record[4]);
    // Record types run from 20 (change cipher spec) to 23 (application data), and the major
    // version is 3 from TLS 1.0 to 1.2. The length check also keeps the body within the buffer.
    if (type < 20 || type > 23 || record[1] != 3 || len > kMaxRecord)
        return false; // not TLS: a phone drops such a connection
    if (!readExactFd(m_fd, record + 5, len))
        return false;
    return BIO_write(m_in, record, int(5 + len)) == int(5 + len);
}

// Fills exactly n bytes, over as many records as that takes. After false, part of the buffer may
// already be written.
bool TlsSession::read(void* buffer, size_t n)
{
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        const int r = SSL_read(m_ssl, p, int(qMin<size_t>(n, 1 << 30)));
        if (r > 0) {
            p += r;
            n -= size_t(r);
            continue;
        }
        const int e = SSL_get_error(m_ssl, r);
        // The flush comes first so that an alert OpenSSL queued for a failed read still goes out
        // before the method gives up.
        if (!flush() || e != SSL_ERROR_WANT_READ || !feed()) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

// Gives what is at hand, at most n bytes: the count, 0 at the end of the stream, or -1 for a TLS
// error.
int TlsSession::readSome(void* buffer, size_t n)
{
    for (;;) {
        const int r = SSL_read(m_ssl, buffer, int(qMin<size_t>(n, 1 << 30)));
        if (r > 0)
            return r;
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (e != SSL_ERROR_WANT_READ || !flush() || !feed()) {
            ERR_clear_error();
            // When OpenSSL only wanted more input and the socket could not supply it, this counts
            // as the end, like a close_notify; other errors give -1.
            return e == SSL_ERROR_WANT_READ ? 0 : -1;
        }
    }
}

bool TlsSession::write(const void* buffer, size_t n)
{
    const char* p = static_cast<const char*>(buffer);
    while (n > 0) {
        // At most one record's worth of data at a time, flushed before the next, so the output BIO
        // stays small: 40000 bytes go out as 16384, 16384 and 7232.
        const int chunk = int(qMin<size_t>(n, 16384));
        const int r = SSL_write(m_ssl, p, chunk);
        if (r <= 0 || !flush()) {
            ERR_clear_error();
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

// True only once the computer's close_notify has come. A socket that ends without it gives false
// here, where readSome() would report a plain end.
bool TlsSession::awaitClose()
{
    for (;;) {
        char byte;
        const int r = SSL_read(m_ssl, &byte, 1);
        if (r > 0)
            return false; // data where the end of TLS was due
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN)
            return true;
        if (e != SSL_ERROR_WANT_READ || !flush() || !feed()) {
            ERR_clear_error();
            return false;
        }
    }
}

} // namespace fakedevice
