#pragma once

// The fake phone's keys, certificates and TLS, as a phone has them.
//
// Each phone has its own RSA key pair (made once per UDID and process: a 2048-bit key takes a while). A pair
// record holds a root certificate, a host certificate signed by it and a device certificate for the phone's public
// key, signed by the same root, as libimobiledevice makes them. A session runs TLS on the lockdown connection with
// the device certificate and the phone's private key, and takes only the client certificates of the pair record.

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace fakedevice {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The phone's key pair for this UDID; the same one for the whole process.
KeyPtr deviceKey(const QString& udid);
// A public key as phones give DevicePublicKey: PKCS#1 RSA public key in PEM.
QByteArray publicKeyPem(EVP_PKEY* key);
KeyPtr publicKeyFromPem(const QByteArray& pem);

// The certificates and keys of a pair record, in PEM.
struct PairCertificates
{
    QByteArray deviceCertificate;
    QByteArray hostCertificate;
    QByteArray hostPrivateKey;
    QByteArray rootCertificate;
    QByteArray rootPrivateKey;
};

// What a computer makes when it pairs with the phone whose public key this is. Without keys of its own given, the
// computer's root and host keys are made once per process.
PairCertificates makePairCertificates(
    EVP_PKEY* devicePublicKey, EVP_PKEY* rootKey = nullptr, EVP_PKEY* hostKey = nullptr);

// The phone's check of what a computer sends with Pair: empty when the certificates are real, the device
// certificate carries the phone's own key and all of them come from the root; otherwise the error a phone answers.
QString pairCertificatesError(const QByteArray& deviceCertificate, const QByteArray& hostCertificate,
    const QByteArray& rootCertificate, EVP_PKEY* phoneKey);

// What the phone's side of a TLS session needs: its certificate and key, and the client certificates it takes.
struct TlsIdentity
{
    KeyPtr key;
    QByteArray certificate;
    QList<QByteArray> clientCertificates;
};

// The server side of TLS on a connected socket. Records are read from the socket one at a time, so that after the
// peer's close_notify nothing of what follows in plain text has been taken.
class TlsSession
{
public:
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the handshake; null with the reason when it fails (the connection is then of no further use).
    static std::unique_ptr<TlsSession> accept(int fd, const TlsIdentity& identity, QString* why);
    bool read(void* buffer, size_t n);
    bool write(const void* buffer, size_t n);
    // Up to n bytes; 0 at the peer's end (close_notify or the socket closed), -1 on an error.
    int readSome(void* buffer, size_t n);
    // Waits for the peer's close_notify; true when it came, and the socket is then plain again.
    bool awaitClose();

private:
    explicit TlsSession(int fd);
    bool flush();
    bool feed();

    int m_fd;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    QList<QByteArray> m_accepted; // DER of the client certificates taken
};

} // namespace fakedevice
