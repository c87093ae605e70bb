#pragma once

// A fake iPhone behind a fake usbmuxd, for tests of the device code through the real libimobiledevice.
//
// The fake listens on a Unix socket; libusbmuxd talks to it once USBMUXD_SOCKET_ADDRESS names that socket
// ("UNIX:/path", see exportAddress()). It speaks the usbmuxd plist protocol (device list, listen with attach,
// detach and paired events, pair records, connect) and, behind Connect to port 62078, lockdown (query type,
// values per domain (without a session only the public ones), pairing with the answers of the Trust prompt and a
// check of the computer's certificates, unpairing, sessions in TLS, service start).
//
// It serves on threads of its own; every public call is thread-safe. A request it does not know is logged with
// qWarning at once and kept in unknownRequests(): a test checks that list (FAKEDEVICE_VERIFY_CLEAN) so that a
// gap in the fake shows up as a failure of the test that caused it, not as a hang.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

typedef void* plist_t;

namespace fakedevice {

// How the phone answers a Pair request (what the user does with the Trust prompt).
enum class PairAnswer {
    Accept, // the user chose Trust
    DialogPending, // the Trust prompt is still on the screen: "PairingDialogResponsePending"
    UserDenied, // the user chose Don't Trust: "UserDeniedPairing"
    PasswordProtected // the phone is locked with a passcode: "PasswordProtected"
};

struct PhoneSpec
{
    QString udid;
    bool usb = true; // false: a network-connected device (Wi-Fi sync)
    // The fake usbmuxd holds a pair record that the phone accepts. An untrusted phone answers Pair with
    // "PairingDialogResponsePending" until its user answers (setPairAnswer).
    bool trusted = true;
    // Empty: the phone's own, as phoneSpecOf() gives them (the name and serial made from the UDID, the same at
    // every attach; the build of productVersion).
    QString deviceName;
    QString serialNumber;
    QString buildVersion;
    QString productVersion = QStringLiteral("12.4.1");
    QString productType = QStringLiteral("iPhone10,4");
    QString countryCode = QStringLiteral("310");
    bool cloudBackupEnabled = false;
    bool willEncrypt = false;
};

// One phone, one story: the name its owner gave it, its serial number and its build, where the spec leaves them
// empty. Lockdown and the backups of the phone tell the same.
QString ownDeviceName(const QString& udid);
QString ownSerialNumber(const QString& udid);
// The build of an iOS version as Apple numbers them ("16.5" -> "20F66").
QString buildVersionOf(const QString& productVersion);
PhoneSpec phoneSpecOf(PhoneSpec spec);

struct TlsIdentity;
class TlsSession;

// The raw connection to a service of the fake phone after a usbmuxd Connect to the port that StartService gave.
// Reads and writes go through TLS while a session of it runs on the connection.
class ServiceConnection
{
public:
    ServiceConnection(int fd, QString udid, QString service);
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;
    int fd() const { return m_fd; }
    const QString& udid() const { return m_udid; }
    const QString& service() const { return m_service; }

    // The phone's side of a TLS handshake on this connection; false (with the reason) when it fails.
    bool startTls(const TlsIdentity& identity, QString* why);
    // The client's close_notify ends TLS; the connection goes on in plain text. False when it did not come.
    bool endTls();
    bool isTls() const { return m_tls != nullptr; }
    // Reads and drops whatever comes until the computer ends the connection.
    void drain();

    // Length-prefixed plists (32-bit big-endian length, then XML or binary). A null result: the peer closed,
    // or sent something that is not a plist (maxBytes caps what is accepted).
    plist_t readPlist(quint32 maxBytes = 64u * 1024 * 1024);
    bool writePlist(plist_t plist, bool binary);
    // Exactly n bytes, or false when the connection ended first.
    bool readExact(void* buffer, size_t n);
    bool writeAll(const void* buffer, size_t n);

private:
    int m_fd;
    QString m_udid;
    QString m_service;
    std::unique_ptr<TlsSession> m_tls;
};

class FakeDevice
{
public:
    // The socket is made in the given folder (QDir::tempPath() when empty).
    explicit FakeDevice(const QString& folder = QString());
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    bool start(); // false with error() when the socket cannot be made
    void stop(); // closes every connection and joins the threads
    QString error() const;
    QString socketPath() const;
    // Points libusbmuxd of this process at the fake (USBMUXD_SOCKET_ADDRESS=UNIX:<socketPath>).
    void exportAddress() const;

    // Attaching announces the phone to every listener; returns its usbmuxd DeviceID. Attaching a UDID again sets
    // the phone up afresh from the spec (values, trust, pairing answers, faults), except that an untrusted phone
    // attached again untrusted keeps its user's answer and the computers it trusts, as a phone does.
    quint32 attach(const PhoneSpec& spec);
    void detach(const QString& udid);
    // An unplug in two moves, for the order in which a computer may learn of it: the Detached event alone (the
    // phone's connections stay open), and later the end of every connection of the phone.
    void announceDetach(const QString& udid);
    void endConnections(const QString& udid);
    // The phone restarts (as after applying a restore): it goes away as at an unplug and, after comebackMs, is
    // attached again as it was (values, trust, pairing), under a new DeviceID. A negative time: it stays away
    // until attached again.
    void reboot(const QString& udid, int comebackMs);
    void notifyPaired(const QString& udid);
    bool isAttached(const QString& udid) const;
    int listenerCount() const;

    void setPairAnswer(const QString& udid, PairAnswer answer);
    // One answer per Pair request in turn; the last one stays for the requests after it.
    void setPairAnswers(const QString& udid, const QList<PairAnswer>& answers);
    // The phone drops the lockdown connection when it receives this request (e.g. "GetValue"); empty: never.
    void setDropAt(const QString& udid, const QString& request);
    // usbmuxd refuses connections to the phone's lockdown port (as when lockdownd is not answering).
    void setRefuseLockdown(const QString& udid, bool refuse);
    void setTrusted(const QString& udid, bool trusted); // makes or deletes the pair record and the trust
    bool hasPairRecord(const QString& udid) const;

    // Lockdown values; an empty domain is the device's own dictionary. Takes QString, bool, integers, QByteArray.
    void setValue(const QString& udid, const QString& domain, const QString& key, const QVariant& value);
    void removeValue(const QString& udid, const QString& domain, const QString& key);
    QVariant value(const QString& udid, const QString& domain, const QString& key) const;

    // StartService of this service answers the error (e.g. "InvalidService") instead of a port; empty clears it.
    void setServiceError(const QString& service, const QString& error);
    // StartService of this service answers EnableServiceSSL true, and its connections run TLS from their first
    // byte, with the certificates of the pair record that started it.
    void setServiceSsl(const QString& service, bool on);
    // The handler serves one connection to the service; it runs on a thread of the fake and returns when done.
    using ServiceHandler = std::function<void(ServiceConnection&)>;
    void setServiceHandler(const QString& service, ServiceHandler handler);

    // What happened, in order: "usbmuxd ListDevices", "lockdown GetValue ProductVersion",
    // "lockdown GetValue com.apple.mobile.backup/", "lockdown Pair", "service com.apple.afc", ...
    QStringList log() const;
    int logCount(const QString& entry) const;
    void clearLog();
    QStringList unknownRequests() const;
    // Adds a failure of the fake's own making (unknown request, bad frame) from a service handler.
    void reportUnknown(const QString& what);

    struct State;

private:
    void acceptLoop();
    void serveMux(int fd);
    void serveLockdown(int fd, const QString& udid);

    std::shared_ptr<State> d;
};

} // namespace fakedevice

// In a test's cleanup(): the test fails when the fake met a request it does not know.
#define FAKEDEVICE_VERIFY_CLEAN(fake)                                                                                  \
    do {                                                                                                               \
        const QStringList unknown_ = (fake).unknownRequests();                                                         \
        QVERIFY2(unknown_.isEmpty(),                                                                                   \
            qPrintable(QStringLiteral("fake device met unknown requests: ") + unknown_.join(QStringLiteral("; "))));   \
    } while (0)
