// The fake iPhone, driven through the real libimobiledevice and libusbmuxd as the device code uses them.

#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeTls.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace fakedevice;

namespace {

// Each test attaches fake phones described by a PhoneSpec and talks to them through
// libimobiledevice, its command line tools or RawLockdown, a hand-written client that can send
// what the library would not. It then compares what the client got with what the fake recorded:
// its log, pair records and unknown requests. A fresh fake is started and exported as the usbmuxd
// address before every test function and data row, and checked and stopped after it. Library calls
// block the test thread while the fake answers, so its service handlers run on other threads, and
// state that may arrive late is polled with the QTRY macros.
const QString kUdid = QStringLiteral("00008030-001122334455667A");

// Owns the handles that the library fills in through &c.device and &c.client. Because both start
// null and the destructor skips null, a failed QCOMPARE that leaves the test early still frees
// exactly what had been opened. Tests put one in an inner scope when the connection has to be over
// before the next check.
struct Connection
{
    idevice_t device = nullptr;
    lockdownd_client_t client = nullptr;
    ~Connection()
    {
        // The client goes first because freeing it still talks to the phone: it stops an open
        // session over a connection made through the device handle. With the device freed first,
        // that last exchange would use a dead handle.
        if (client)
            lockdownd_client_free(client);
        if (device)
            idevice_free(device);
    }
};

// Copies a string node and leaves the node with the caller. A null node, such as a missing key,
// and a node of another type both give an empty string, so callers can pass the result of
// plist_dict_get_item unchecked. Where an absent key must be told from an empty value, the tests
// look at the item itself.
QString plistString(plist_t node)
{
    char* s = nullptr;
    if (node && plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &s);
    QString r = QString::fromUtf8(s);
    free(s);
    return r;
}

// Shared between the library's event thread, which appends in onEvent, and the test thread, which
// polls the list. Every access takes the mutex. The object has to outlive the subscription, since
// the library holds a bare pointer to it.
struct Events
{
    QMutex mutex;
    QStringList seen;
};

// Turns an event into one comparable line: the event number (1 attached, 2 detached, 3 paired),
// the UDID and the connection type (1 USB, 2 network). "2 NET-UDID 2" is a network phone going
// away. The UDID is copied into the line, so nothing of the event is used after the callback
// returns.
void onEvent(const idevice_event_t* event, void* user)
{
    auto* e = static_cast<Events*>(user);
    QMutexLocker lock(&e->mutex);
    e->seen << QStringLiteral("%1 %2 %3").arg(event->event).arg(QString::fromLatin1(event->udid)).arg(event->conn_type);
}

// The bytes of a data node, or an empty array for a null node or another type. The length is
// passed on explicitly, so zero bytes inside the data survive. The array makes its own copy, which
// is why the library's buffer can be freed before returning.
QByteArray plistData(plist_t node)
{
    char* p = nullptr;
    uint64_t len = 0;
    if (node && plist_get_node_type(node) == PLIST_DATA)
        plist_get_data_val(node, &p, &len);
    QByteArray r(p, int(len));
    free(p);
    return r;
}

// plist_t is a plain void pointer, so a unique_ptr needs this deleter to own one. It frees the
// whole tree: a node got with plist_dict_get_item is borrowed from its root, must not be freed by
// itself and is gone once the owning Plist is.
struct PlistFree
{
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// The pair record the fake usbmuxd holds for the phone, as libimobiledevice reads it.
Plist pairRecord(const QString& udid)
{
    // The buffer is allocated by the library and can be freed right after parsing, because the
    // plist keeps its own copies. A missing record and one that does not parse both end as a null
    // Plist, which the tests check before they look up a key. The record comes from whichever fake
    // last exported its address.
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.toUtf8().constData(), &data, &size) != 0)
        return nullptr;
    plist_t rec = nullptr;
    plist_from_memory(data, size, &rec);
    free(data);
    return Plist(rec);
}

// Certificates are compared as DER, the encoded bytes themselves, because the same certificate can
// be wrapped in PEM text in more than one way. Text that holds no certificate gives an empty
// array.
QByteArray derOfPem(const QByteArray& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* out = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // below. It returns a negative number on failure, which qMax turns into length 0.
    const int len = cert ? i2d_X509(cert, &out) : 0;
    QByteArray r(reinterpret_cast<const char*>(out), qMax(len, 0));
    OPENSSL_free(out);
    X509_free(cert);
    return r;
}

// A lockdown connection of the test's own, below libimobiledevice: length-prefixed plists on the raw socket, and
// the client side of TLS from OpenSSL, so that the test sees what is on the wire.
class RawLockdown
{
public:
    ~RawLockdown()
    {
        // TLS goes before the socket it runs on. SSL_set_fd does not hand the descriptor over to
        // OpenSSL, so freeing the SSL object leaves the socket open and it has to be closed here.
        dropTls();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Call it once, after the phone has been attached: the lookup gives 0 for an unknown UDID and
    // a negative number on an error, and both count as failure. On success the object owns a
    // socket connected to the phone's lockdown port.
    bool open(const QString& udid)
    {
        usbmuxd_device_info_t dev {};
        if (usbmuxd_get_device_by_udid(udid.toUtf8().constData(), &dev) <= 0)
            return false;
        // The descriptor is switched to blocking mode right after this. On a non-blocking socket a
        // read before the phone has answered would return at once with an error, and read() would
        // take that for the end of the connection.
        m_fd = usbmuxd_connect(dev.handle, 62078);
        if (m_fd < 0)
            return false;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        timeval limit { 60, 0 }; // a fake that stops answering fails the test instead of hanging it
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }
    // Sends one lockdown message; the dictionary stays with the caller. The text goes through
    // write(), so the same call is plain before startTls, encrypted after it and plain again after
    // stopTls.
    bool send(plist_t dict)
    {
        char* xml = nullptr;
        uint32_t len = 0;
        plist_to_xml(dict, &xml, &len);
        // The prefix is the length of the XML alone, without its own four bytes, in big-endian
        // order: 300 bytes of XML are announced as 00 00 01 2C. Prefix and text share one buffer
        // and so leave in a single write.
        QByteArray bytes(4, Qt::Uninitialized);
        qToBigEndian(len, bytes.data());
        bytes.append(xml, int(len));
        plist_to_xml_free(xml);
        return write(bytes.constData(), size_t(bytes.size()));
    }
    // Null when the phone closed the connection or sent no plist.
    Plist receive()
    {
        char be[4];
        if (!read(be, 4))
            return nullptr;
        // The length is bounded before memory is allocated for it, since the peer may have sent
        // something other than a plist message. The first bytes of a TLS alert, 15 03 03 00, would
        // read as a length of 352,518,912 and are refused here as no plist.
        const quint32 len = qFromBigEndian<quint32>(be);
        if (len == 0 || len > 1024 * 1024)
            return nullptr;
        QByteArray body(int(len), Qt::Uninitialized);
        if (!read(body.data(), len))
            return nullptr;
        plist_t p = nullptr;
        plist_from_memory(body.constData(), len, &p);
        return Plist(p);
    }
    // One request and its answer. The protocol carries no number to match them by, so the next
    // message on the connection is taken as the reply, and requests must not overlap. Extra keys
    // are added as strings only; a request with nested values is built by hand and goes through
    // send and receive.
    Plist request(const char* name, const QList<QPair<const char*, QString>>& strings = {})
    {
        Plist req(plist_new_dict());
        // The dictionary takes over the string nodes put into it, so freeing req frees them as
        // well.
        plist_dict_set_item(req.get(), "Request", plist_new_string(name));
        for (const auto& [key, value] : strings)
            plist_dict_set_item(req.get(), key, plist_new_string(value.toUtf8().constData()));
        if (!send(req.get()))
            return nullptr;
        return receive();
    }
    // StartSession as libimobiledevice sends it, with the ids given (an empty one is left out): the phone's answer.
    // A session that asks for TLS (EnableSessionSSL) goes on with startTls.
    Plist startSession(const QString& hostId, const QString& systemBuid = QString())
    {
        QList<QPair<const char*, QString>> ids;
        if (!hostId.isEmpty())
            ids.append({ "HostID", hostId });
        if (!systemBuid.isEmpty())
            ids.append({ "SystemBUID", systemBuid });
        return request("StartSession", ids);
    }
    // The client side of the handshake, showing the certificate given (none when empty).
    bool startTls(const QByteArray& certPem, const QByteArray& keyPem)
    {
        // Wraps the existing socket in TLS, so it belongs after a StartSession answer that asks
        // for it. The client does not verify the phone's certificate itself; a test reads it
        // afterwards with serverCertificateDer and compares it with the one it expects.
        m_ctx = SSL_CTX_new(TLS_client_method());
        // Level 0 lifts OpenSSL's own minimums for key sizes and digests. Whether the handshake
        // succeeds then depends on the phone's decision about the certificate and not on the local
        // OpenSSL policy.
        SSL_CTX_set_security_level(m_ctx, 0);
        if (!certPem.isEmpty()) {
            BIO* cb = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            BIO_free(kb);
            // The context takes its own references to the certificate and the key, so the local
            // ones are released straight away.
            SSL_CTX_use_certificate(m_ctx, cert);
            SSL_CTX_use_PrivateKey(m_ctx, key);
            X509_free(cert);
            EVP_PKEY_free(key);
        }
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        const bool ok = SSL_connect(m_ssl) == 1;
        // OpenSSL keeps errors in a queue per thread, and SSL_get_error looks at that queue.
        // Entries left by a handshake that was meant to fail could make a later TLS call in this
        // thread, also one inside libimobiledevice, look like a failure.
        ERR_clear_error();
        return ok;
    }
    // The phone's certificate as DER, for comparison with derOfPem. It can be read while TLS is
    // up; without an SSL object, before startTls or after stopTls, the result is empty.
    // SSL_get1_peer_certificate adds a reference, which is why the certificate is freed here.
    QByteArray serverCertificateDer() const
    {
        X509* cert = m_ssl ? SSL_get1_peer_certificate(m_ssl) : nullptr;
        unsigned char* out = nullptr;
        const int len = cert ? i2d_X509(cert, &out) : 0;
        QByteArray r(reinterpret_cast<const char*>(out), qMax(len, 0));
        OPENSSL_free(out);
        X509_free(cert);
        return r;
    }
    // As libimobiledevice ends TLS: its close_notify, not waiting for the phone's, then plain text again.
    void stopTls()
    {
        // A single SSL_shutdown sends the close_notify and does not wait for an answer. Dropping
        // the SSL object then switches read and write back to the bare socket, so the next request
        // goes out unencrypted. The order matters: after dropTls there would be nothing left to
        // send the notice with.
        SSL_shutdown(m_ssl);
        dropTls();
    }

private:
    void dropTls()
    {
        // Both pointers are cleared because the destructor calls this again after stopTls. The
        // null m_ssl is also what tells write and read to use the plain socket.
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        m_ssl = nullptr;
        m_ctx = nullptr;
    }
    // Succeeds only when the whole buffer went out. On a blocking socket SSL_write by default
    // returns after writing everything, while a short count from the plain send is treated as
    // failure. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    bool write(const char* p, size_t n)
    {
        if (m_ssl)
            return SSL_write(m_ssl, p, int(n)) == int(n);
        return ::send(m_fd, p, n, MSG_NOSIGNAL) == ssize_t(n);
    }
    // Fills the buffer completely, however the stream splits the bytes. An end of stream, the
    // receive timeout set in open and a TLS error all come back as false, so a caller cannot tell
    // a phone that hung up from one that stopped answering.
    bool read(char* p, size_t n)
    {
        while (n > 0) {
            const ssize_t r = m_ssl ? SSL_read(m_ssl, p, int(n)) : ::recv(m_fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    // -1 stands for no socket, which lets the destructor run after an open that failed early.
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

} // namespace

// Qt Test runs the private slots as test functions, with init and cleanup around each one and
// around each row of its _data table. No test depends on phones, answers or log entries left by
// another, since the fake member is replaced every time.
class tst_FakeDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void listsUsbAndNetworkDevices();
    void trustedHandshakeReadsValues();
    void trustedHandshakeSendsNoPair();
    void phoneKeepsItsValues_data();
    void phoneKeepsItsValues();
    void pairAnswers_data();
    void pairAnswers();
    void pendingThenAccepted();
    void untrustedStaysPending();
    void unpair();
    void valuesWithoutSession_data();
    void valuesWithoutSession();
    void outsideClients_data();
    void outsideClients();
    void setValueNeedsSessionAndReadsBack();
    void sessionIsTls_data();
    void sessionIsTls();
    void pairChecksCertificates_data();
    void pairChecksCertificates();
    void startSessionNeedsTrustedHost_data();
    void startSessionNeedsTrustedHost();
    void startService();
    void serviceTls_data();
    void serviceTls();
    void events();
    void unplugEndsConnections();
    void unknownRequestIsReported();

private:
    std::unique_ptr<FakeDevice> fake;
};

// Ignoring the signal makes such a write fail with EPIPE. Its default action would end the whole
// test process, and with it the remaining tests.
void tst_FakeDevice::initTestCase()
{
    // As libimobiledevice's own tools: a TLS connection the phone closed is written to when it is freed.
    ::signal(SIGPIPE, SIG_IGN);
}

// The address is exported after the fake has started and before the test makes its first library
// call, because the libraries find the fake through it. Exporting it each time also undoes a
// change of address that a test which stopped early left behind.
void tst_FakeDevice::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_FakeDevice::cleanup()
{
    // The check needs the running fake, so it comes before stop. Requests that are unknown on
    // purpose are sent to a second fake in unknownRequestIsReported, which keeps them out of this
    // one's record.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake->stop();
    fake.reset();
}

// The extended list tells how each phone is connected, which the plain UDID list does not. The two
// phones differ only in UDID and in the usb flag, so a wrong connection type shows up as a wrong
// line in the comparison.
void tst_FakeDevice::listsUsbAndNetworkDevices()
{
    PhoneSpec usb;
    usb.udid = kUdid;
    PhoneSpec net;
    net.udid = QStringLiteral("NETWORK-ONLY-UDID");
    net.usb = false;
    fake->attach(usb);
    fake->attach(net);

    idevice_info_t* list = nullptr;
    int count = 0;
    QCOMPARE(idevice_get_device_list_extended(&list, &count), IDEVICE_E_SUCCESS);
    QStringList found;
    for (int i = 0; i < count; ++i)
        found << QStringLiteral("%1 %2").arg(QString::fromLatin1(list[i]->udid)).arg(list[i]->conn_type);
    idevice_device_list_extended_free(list);
    // Sorting makes the comparison independent of the order in which the fake lists its phones.
    // Digits sort before letters, so the USB phone's line comes first in the expected list as
    // well.
    found.sort();
    QCOMPARE(found,
        QStringList({ QStringLiteral("%1 %2").arg(kUdid).arg(CONNECTION_USBMUXD),
            QStringLiteral("NETWORK-ONLY-UDID %1").arg(CONNECTION_NETWORK) }));

    // A USB-only lookup finds the first and not the second.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    // Starts null so that the check after the failed lookup shows that no handle was handed out.
    idevice_t other = nullptr;
    QVERIFY(idevice_new_with_options(&other, "NETWORK-ONLY-UDID", IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS);
    QVERIFY(!other);
}

void tst_FakeDevice::trustedHandshakeReadsValues()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    // The typographic apostrophe lies outside ASCII, so the comparison below also proves that the
    // name passes through the plist as UTF-8 unharmed.
    spec.deviceName = QStringLiteral("Anna’s iPhone");
    spec.productVersion = QStringLiteral("13.1.2");
    spec.cloudBackupEnabled = true;
    fake->attach(spec);

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);

    plist_t all = nullptr;
    QCOMPARE(lockdownd_get_value(c.client, nullptr, nullptr, &all), LOCKDOWN_E_SUCCESS);
    QCOMPARE(plist_get_node_type(all), PLIST_DICT);
    QCOMPARE(plistString(plist_dict_get_item(all, "DeviceName")), spec.deviceName);
    QCOMPARE(plistString(plist_dict_get_item(all, "ProductVersion")), QStringLiteral("13.1.2"));
    QCOMPARE(plistString(plist_dict_get_item(all, "ProductType")), spec.productType);
    QCOMPARE(plistString(plist_dict_get_item(all, "MobileSubscriberCountryCode")), spec.countryCode);
    plist_free(all);

    // Values outside the general domain are asked for by domain; a null key asks for everything in
    // it. The flag starts at 0, so the check holds only if the phone really answered true.
    plist_t backup = nullptr;
    QCOMPARE(lockdownd_get_value(c.client, "com.apple.mobile.backup", nullptr, &backup), LOCKDOWN_E_SUCCESS);
    uint8_t on = 0;
    plist_get_bool_val(plist_dict_get_item(backup, "CloudBackupEnabled"), &on);
    QCOMPARE(on, uint8_t(1));
    plist_free(backup);

    plist_t missing = nullptr;
    QVERIFY(lockdownd_get_value(c.client, nullptr, "NoSuchKey", &missing) != LOCKDOWN_E_SUCCESS);
    QVERIFY(!missing);
}

void tst_FakeDevice::trustedHandshakeSendsNoPair()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    {
        // The inner scope ends the connection before the log is compared, because StopSession is
        // logged only when the client is freed.
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    }
    // The order that libimobiledevice 1.3 keeps; freeing the client ends the session (no Goodbye). The TLS
    // handshake after StartSession reads the pair record again for the certificate it shows.
    const QStringList expected { QStringLiteral("usbmuxd ListDevices"), QStringLiteral("usbmuxd Connect 62078"),
        QStringLiteral("lockdown QueryType"), QStringLiteral("lockdown GetValue ProductVersion"),
        QStringLiteral("usbmuxd ReadPairRecord ") + kUdid, QStringLiteral("usbmuxd ReadBUID"),
        QStringLiteral("lockdown StartSession"), QStringLiteral("usbmuxd ReadPairRecord ") + kUdid,
        QStringLiteral("lockdown StopSession") };
    // The whole log is compared, in order, so an additional Pair, a repeated request or a changed
    // sequence fails the test as surely as a missing entry. An update of libimobiledevice that
    // talks to the phone differently will show up here first.
    QTRY_COMPARE(fake->log(), expected);
}

void tst_FakeDevice::phoneKeepsItsValues_data()
{
    QTest::addColumn<QString>("productVersion");
    QTest::addColumn<QString>("serial"); // the spec's; empty: the phone's own
    QTest::addColumn<QString>("build"); // the spec's; empty: the build of the version
    QTest::addColumn<QString>("buildPattern"); // what BuildVersion reads

    // The builds Apple gave these versions.
    QTest::newRow("12.4.1") << QStringLiteral("12.4.1") << QString() << QString() << QStringLiteral("^16G102$");
    // Real builds need not follow the rule that the fake uses for versions it does not know: that
    // rule would give 13.1.2 a build starting with 17B (13 + 4, and B for minor 1), while the
    // expected build is 17A860. For 18.2 below, it gives 22 and C, the letter for minor 2.
    QTest::newRow("13.1.2") << QStringLiteral("13.1.2") << QString() << QString() << QStringLiteral("^17A860$");
    QTest::newRow("16.5") << QStringLiteral("16.5") << QString() << QString() << QStringLiteral("^20F66$");
    // A version the fake has no build for gets one of Apple's form: major + 4, the minor's letter, a number.
    QTest::newRow("a version without a known build")
        << QStringLiteral("18.2") << QString() << QString() << QStringLiteral("^22C[0-9]+$");
    QTest::newRow("the spec's serial and build") << QStringLiteral("16.5") << QStringLiteral("C39TESTSERIAL")
                                                 << QStringLiteral("20F75") << QStringLiteral("^20F75$");
}

void tst_FakeDevice::phoneKeepsItsValues()
{
    QFETCH(QString, productVersion);
    QFETCH(QString, serial);
    QFETCH(QString, build);
    QFETCH(QString, buildPattern);
    // The checks below pick the answers by their place in this list: 0 the name, 1 the serial
    // number, 2 the build, 3 the version, 4 the UDID and 5 the Wi-Fi address. Add new keys at the
    // end.
    const QStringList keys { QStringLiteral("DeviceName"), QStringLiteral("SerialNumber"),
        QStringLiteral("BuildVersion"), QStringLiteral("ProductVersion"), QStringLiteral("UniqueDeviceID"),
        QStringLiteral("WiFiAddress") };
    // Opens a new session for each call, so the values come from the phone as it is attached now.
    // A failed connection gives an empty list, which the size check after each call catches before
    // any at(). A key the phone does not answer adds an empty string and so keeps the positions
    // right.
    auto valuesOf = [&keys](const QString& udid) {
        QStringList values;
        Connection c;
        if (idevice_new_with_options(&c.device, udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS
            || lockdownd_client_new_with_handshake(c.device, &c.client, "TEST") != LOCKDOWN_E_SUCCESS)
            return values;
        for (const QString& key : keys) {
            plist_t v = nullptr;
            lockdownd_get_value(c.client, nullptr, key.toUtf8().constData(), &v);
            values << plistString(v);
            plist_free(v);
        }
        return values;
    };
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.productVersion = productVersion;
    spec.serialNumber = serial;
    spec.buildVersion = build;
    fake->attach(spec);
    const QStringList first = valuesOf(kUdid);
    QCOMPARE(first.size(), keys.size());
    // The spec leaves the name unset, so the phone has to answer with the name made for its UDID.
    QCOMPARE(first.at(0), ownDeviceName(kUdid));
    QVERIFY2(first.at(0).endsWith(QString::fromUtf8("\u2019s iPhone")), qPrintable(first.at(0)));
    if (serial.isEmpty())
        QVERIFY2(QRegularExpression(QStringLiteral("^F[0-9A-HJ-NP-Z]{11}$")).match(first.at(1)).hasMatch(),
            qPrintable(first.at(1)));
    else
        QCOMPARE(first.at(1), serial);
    QVERIFY2(QRegularExpression(buildPattern).match(first.at(2)).hasMatch(), qPrintable(first.at(2)));
    QCOMPARE(first.at(3), productVersion);
    QCOMPARE(first.at(4), kUdid);
    // The pair record names the phone's own Wi-Fi address.
    char* record = nullptr;
    uint32_t size = 0;
    QCOMPARE(usbmuxd_read_pair_record(kUdid.toUtf8().constData(), &record, &size), 0);
    plist_t rec = nullptr;
    plist_from_memory(record, size, &rec);
    free(record);
    const QString recordedWiFi = plistString(rec ? plist_dict_get_item(rec, "WiFiMACAddress") : nullptr);
    plist_free(rec);
    QCOMPARE(recordedWiFi, first.at(5));

    // Plugged in again, the phone is the same phone.
    fake->detach(kUdid);
    // The same spec, with empty fields still empty, is attached a second time. The values can be
    // equal only if they depend on the phone and are not drawn anew at each attach.
    fake->attach(spec);
    QCOMPARE(valuesOf(kUdid), first);

    // Another phone has a serial and a Wi-Fi address of its own.
    PhoneSpec other = spec;
    // The copied spec differs in the UDID alone. When the row sets a serial number, the copy
    // carries the same one, so the serials are compared only for rows that leave it to the phone.
    other.udid = QStringLiteral("00008030-00AABBCCDDEEFF01");
    fake->attach(other);
    const QStringList second = valuesOf(other.udid);
    QCOMPARE(second.size(), keys.size());
    if (serial.isEmpty())
        QVERIFY(second.at(1) != first.at(1));
    QVERIFY(second.at(5) != first.at(5));
    QCOMPARE(second.at(4), other.udid);
}

// The enum values are stored as int, which QFETCH can read without registering the enums with Qt's
// type system. The test casts them back or compares them as numbers.
void tst_FakeDevice::pairAnswers_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("expected");
    // The answer outlives an unplug: once trusted, the computer is not asked
    // again; any other answer is given again.
    QTest::newRow("trust") << int(PairAnswer::Accept) << int(LOCKDOWN_E_SUCCESS);
    QTest::newRow("dialog pending") << int(PairAnswer::DialogPending)
                                    << int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    QTest::newRow("denied") << int(PairAnswer::UserDenied) << int(LOCKDOWN_E_USER_DENIED_PAIRING);
    QTest::newRow("passcode") << int(PairAnswer::PasswordProtected) << int(LOCKDOWN_E_PASSWORD_PROTECTED);
}

void tst_FakeDevice::pairAnswers()
{
    QFETCH(int, answer);
    QFETCH(int, expected);
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    // An untrusted phone answers pending until told otherwise, so the answer has to be in place
    // before the first handshake.
    fake->setPairAnswer(kUdid, PairAnswer(answer));

    {
        // Without a pair record the handshake itself asks the phone to pair.
        Connection h;
        QCOMPARE(
            idevice_new_with_options(&h.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(int(lockdownd_client_new_with_handshake(h.device, &h.client, "TEST")), expected);
    }
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 1);
    // The record exists exactly when pairing succeeded. The library stores it in usbmuxd after the
    // phone has accepted, and a refusal must leave nothing behind that a later handshake would try
    // to use.
    QCOMPARE(fake->hasPairRecord(kUdid), expected == LOCKDOWN_E_SUCCESS);

    if (expected != LOCKDOWN_E_SUCCESS) {
        // And so does a plain connection asked to pair.
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        // Opening a plain client does not ask the phone to pair, so the count rises from 1 to 2
        // through the explicit lockdownd_pair alone. The null argument lets the library make the
        // pair record itself.
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(int(lockdownd_pair(c.client, nullptr)), expected);
        QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 2);
        QVERIFY(!fake->hasPairRecord(kUdid));
    }

    // Plugged in again, the phone answers the same.
    fake->detach(kUdid);
    // The spec still says untrusted, but the phone keeps what it answered before. The log is
    // cleared so that the last count covers this attachment alone: for a denied phone one more
    // Pair, for a trusted one none.
    fake->attach(spec);
    fake->clearLog();
    Connection again;
    QCOMPARE(
        idevice_new_with_options(&again.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(int(lockdownd_client_new_with_handshake(again.device, &again.client, "TEST")), expected);
    // A trusted computer is not asked to pair again.
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), expected == LOCKDOWN_E_SUCCESS ? 0 : 1);
}

// The user takes a moment to answer: the first Pair meets an open dialog, the second comes after
// the tap. Each try uses a connection of its own, and the answer is changed while the phone stays
// attached, so the fake has to look it up at each Pair and not at attach.
void tst_FakeDevice::pendingThenAccepted()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer::DialogPending);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(lockdownd_pair(c.client, nullptr), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    }
    fake->setPairAnswer(kUdid, PairAnswer::Accept);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(lockdownd_pair(c.client, nullptr), LOCKDOWN_E_SUCCESS);
    }
    QVERIFY(fake->hasPairRecord(kUdid));
    // With the record the library saved, the next handshake opens a session.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
}

// No answer is set at first, so this covers the default of an untrusted phone. Asking twice shows
// that asking does not change the answer. After Accept the handshake both pairs and opens the
// session in one call, where pendingThenAccepted pairs explicitly.
void tst_FakeDevice::untrustedStaysPending()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    for (int i = 0; i < 2; ++i) {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(int(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")),
            int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING));
    }
    QVERIFY(!fake->hasPairRecord(kUdid));
    fake->setPairAnswer(kUdid, PairAnswer::Accept); // the user taps Trust
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QVERIFY(fake->hasPairRecord(kUdid));
}

// The phone starts out trusted and is unpaired over a connection without a session. Afterwards it
// behaves like an untrusted one: the record is gone, so the handshake has to ask for pairing and
// meets the pending prompt.
void tst_FakeDevice::unpair()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(lockdownd_unpair(c.client, nullptr), LOCKDOWN_E_SUCCESS);
    }
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Unpair")), 1);
    QVERIFY(!fake->hasPairRecord(kUdid)); // the library deleted it from usbmuxd
    // Pairing again asks the phone's user again.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(int(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")),
        int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING));
}

void tst_FakeDevice::valuesWithoutSession_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("key"); // empty: the whole dictionary
    QTest::addColumn<QStringList>("plain"); // the keys given without a session; "-": an error
    // Kept in alphabetical order, because the test sorts the keys it receives before it compares
    // the two lists.
    const QStringList publicKeys { QStringLiteral("BuildVersion"), QStringLiteral("DeviceClass"),
        QStringLiteral("DeviceName"), QStringLiteral("DevicePublicKey"), QStringLiteral("ProductType"),
        QStringLiteral("ProductVersion"), QStringLiteral("UniqueDeviceID"), QStringLiteral("WiFiAddress") };
    const QStringList error { QStringLiteral("-") };
    QTest::newRow("the whole dictionary") << QString() << QString() << publicKeys;
    // The empty list stands for a single value: the test then requires success and a value,
    // without comparing keys. The one-element list "-" is kept apart from it and means that the
    // phone must refuse.
    QTest::newRow("a public value") << QString() << QStringLiteral("DeviceName") << QStringList();
    QTest::newRow("the serial number") << QString() << QStringLiteral("SerialNumber") << error;
    QTest::newRow("the country code") << QString() << QStringLiteral("MobileSubscriberCountryCode") << error;
    QTest::newRow("the backup domain") << QStringLiteral("com.apple.mobile.backup") << QString() << error;
}

void tst_FakeDevice::valuesWithoutSession()
{
    QFETCH(QString, domain);
    QFETCH(QString, key);
    QFETCH(QStringList, plain);
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    // These hold the UTF-8 bytes for the whole test, since read passes pointers into them to the
    // library.
    const QByteArray d = domain.toUtf8();
    const QByteArray k = key.toUtf8();
    // Asks for the same value with or without a session, each time on a connection that closes
    // when the lambda returns. The value survives that: it is a tree of its own and the caller
    // frees it. An empty domain or key column becomes null, which asks for the general domain or
    // for the whole dictionary.
    const auto read = [&](bool session, plist_t* value) {
        Connection c;
        if (idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
            return LOCKDOWN_E_UNKNOWN_ERROR;
        const lockdownd_error_t opened = session ? lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")
                                                 : lockdownd_client_new(c.device, &c.client, "TEST");
        if (opened != LOCKDOWN_E_SUCCESS)
            return opened;
        return lockdownd_get_value(
            c.client, domain.isEmpty() ? nullptr : d.constData(), key.isEmpty() ? nullptr : k.constData(), value);
    };
    plist_t value = nullptr;
    const lockdownd_error_t r = read(false, &value);
    if (plain == QStringList { QStringLiteral("-") }) {
        QVERIFY(r != LOCKDOWN_E_SUCCESS);
        QVERIFY(!value);
    } else {
        QCOMPARE(r, LOCKDOWN_E_SUCCESS);
        QVERIFY(value);
        if (key.isEmpty()) {
            QStringList keys;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(value, &it);
            char* name = nullptr;
            plist_t item = nullptr;
            // The iterator hands out a newly allocated name and a borrowed item, so the name is
            // freed in each round and the item is not. A null name marks the end.
            for (plist_dict_next_item(value, it, &name, &item); name; plist_dict_next_item(value, it, &name, &item)) {
                keys << QString::fromUtf8(name);
                free(name);
                name = nullptr;
            }
            free(it);
            keys.sort();
            QCOMPARE(keys, plain);
        }
        plist_free(value);
    }
    // With a session the phone gives them all.
    value = nullptr;
    // The request that was just refused or cut down is repeated with a session. It has to succeed
    // for every row, which shows that the missing session was the reason and not an unknown key or
    // domain.
    QCOMPARE(read(true, &value), LOCKDOWN_E_SUCCESS);
    QVERIFY(value);
    if (key.isEmpty() && domain.isEmpty())
        QVERIFY(plist_dict_get_item(value, "SerialNumber"));
    plist_free(value);
}

void tst_FakeDevice::outsideClients_data()
{
    // libimobiledevice's own tools against the fake, as against a phone.
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<int>("answer"); // what the phone's user answers the Trust prompt
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode"); // -1: any but 0
    QTest::addColumn<QStringList>("shown"); // in its output
    QTest::addColumn<QStringList>("notShown");
    QTest::addColumn<int>("pairRecord"); // whether usbmuxd holds one afterwards; -1: not looked at
    const int pending = int(PairAnswer::DialogPending);
    const int accept = int(PairAnswer::Accept);
    const QStringList none;
    // The -s option makes a simple connection without pairing, so the pending prompt does not
    // matter, the tool succeeds and no pair record appears. The same tool without the option, two
    // rows below, has to pair first and stops there.
    QTest::newRow("ideviceinfo -s, untrusted: the public values")
        << false << pending << QStringList { QStringLiteral("ideviceinfo"), QStringLiteral("-s") } << 0
        << QStringList { QStringLiteral("DeviceName: ") + ownDeviceName(kUdid),
               QStringLiteral("ProductType: iPhone10,4") }
        << QStringList { QStringLiteral("SerialNumber"), QStringLiteral("MobileSubscriberCountryCode") } << 0;
    QTest::newRow("ideviceinfo, trusted: every value")
        << true << accept << QStringList { QStringLiteral("ideviceinfo") } << 0
        << QStringList { QStringLiteral("SerialNumber: "), QStringLiteral("MobileSubscriberCountryCode: 310") } << none
        << 1;
    QTest::newRow("ideviceinfo, untrusted: the prompt is pending")
        << false << pending << QStringList { QStringLiteral("ideviceinfo") } << -1
        << QStringList { QStringLiteral("Pairing dialog response pending") }
        << QStringList { QStringLiteral("DeviceName") } << 0;
    QTest::newRow("idevicepair pair, prompt pending")
        << false << pending << QStringList { QStringLiteral("idevicepair"), QStringLiteral("pair") } << -1
        << QStringList { QStringLiteral("Please accept the trust dialog") } << none << 0;
    QTest::newRow("idevicepair pair, the user trusts")
        << false << accept << QStringList { QStringLiteral("idevicepair"), QStringLiteral("pair") } << 0
        << QStringList { QStringLiteral("SUCCESS: Paired with device") } << none << 1;
    QTest::newRow("idevicepair pair, the user does not")
        << false << int(PairAnswer::UserDenied) << QStringList { QStringLiteral("idevicepair"), QStringLiteral("pair") }
        << -1 << QStringList { QStringLiteral("denied") } << QStringList { QStringLiteral("SUCCESS") } << 0;
    QTest::newRow("idevicepair validate, trusted")
        << true << accept << QStringList { QStringLiteral("idevicepair"), QStringLiteral("validate") } << 0
        << QStringList { QStringLiteral("SUCCESS: Validated pairing") } << none << 1;
    QTest::newRow("idevicepair unpair, trusted")
        << true << accept << QStringList { QStringLiteral("idevicepair"), QStringLiteral("unpair") } << 0
        << QStringList { QStringLiteral("SUCCESS: Unpaired") } << none << 0;
}

void tst_FakeDevice::outsideClients()
{
    QFETCH(bool, trusted);
    QFETCH(int, answer);
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, notShown);
    QFETCH(int, pairRecord);
    // The tools come from a separate package. Without them the rows fail with the package's name
    // and are not skipped, so that a machine lacking them does not pass unnoticed.
    if (QStandardPaths::findExecutable(command.first()).isEmpty())
        QFAIL(qPrintable(command.first() + QStringLiteral(" is missing (libimobiledevice-utils)")));
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = trusted;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer(answer));

    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child process gets the fake's address explicitly in its own environment.
    env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), QStringLiteral("UNIX:") + fake->socketPath());
    tool.setProcessEnvironment(env);
    // Error text may go to either output, so both are merged and the texts are searched for in one
    // string.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(command.first(), command.mid(1) + QStringList { QStringLiteral("-u"), kUdid });
    QVERIFY(tool.waitForStarted(30000));
    // This blocks the test thread until the tool ends, which works because the fake answers from
    // elsewhere. The limit keeps a tool that waits for an answer from hanging the test.
    QVERIFY(tool.waitForFinished(60000));
    const QString out = QString::fromUtf8(tool.readAll());
    // Checked before the exit code, because the code means something only after a normal exit.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    if (exitCode < 0)
        QVERIFY2(tool.exitCode() != 0, qPrintable(out));
    else
        QVERIFY2(tool.exitCode() == exitCode, qPrintable(out));
    for (const QString& text : shown)
        QVERIFY2(out.contains(text), qPrintable(text + QStringLiteral(" not in:\n") + out));
    for (const QString& text : notShown)
        QVERIFY2(!out.contains(text), qPrintable(text + QStringLiteral(" in:\n") + out));
    if (pairRecord >= 0)
        QCOMPARE(fake->hasPairRecord(kUdid), pairRecord == 1);
}

void tst_FakeDevice::setValueNeedsSessionAndReadsBack()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);

    // This connection stays open beside the second one, so the session opened below belongs to its
    // own connection and the refused write comes from a connection without one.
    Connection plain;
    QCOMPARE(
        idevice_new_with_options(&plain.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new(plain.device, &plain.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QVERIFY(lockdownd_set_value(plain.client, "com.example", "Key", plist_new_string("x")) != LOCKDOWN_E_SUCCESS);

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QCOMPARE(lockdownd_set_value(c.client, "com.example", "Key", plist_new_string("value")), LOCKDOWN_E_SUCCESS);
    // The value is looked up inside the fake first and then over the wire, so a failure tells
    // whether storing or reading back went wrong.
    QCOMPARE(
        fake->value(kUdid, QStringLiteral("com.example"), QStringLiteral("Key")).toString(), QStringLiteral("value"));
    plist_t v = nullptr;
    QCOMPARE(lockdownd_get_value(c.client, "com.example", "Key", &v), LOCKDOWN_E_SUCCESS);
    QCOMPARE(plistString(v), QStringLiteral("value"));
    plist_free(v);
}

void tst_FakeDevice::sessionIsTls_data()
{
    // The certificate the computer shows in the handshake, or "plain": no TLS after EnableSessionSSL.
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("served");
    QTest::newRow("the pair record's root certificate (libimobiledevice)") << QStringLiteral("root") << true;
    QTest::newRow("the pair record's host certificate") << QStringLiteral("host") << true;
    QTest::newRow("another computer's certificate") << QStringLiteral("stranger") << false;
    QTest::newRow("no certificate") << QStringLiteral("none") << false;
    QTest::newRow("plain text") << QStringLiteral("plain") << false;
}

void tst_FakeDevice::sessionIsTls()
{
    QFETCH(QString, client);
    QFETCH(bool, served);
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    // Read before the session starts: the record supplies the ids for StartSession, the client
    // certificate and key for the handshake and the device certificate expected from the phone.
    Plist rec = pairRecord(kUdid);
    QVERIFY(rec);
    const auto recordData = [&](const char* key) { return plistData(plist_dict_get_item(rec.get(), key)); };
    // Matches the beginning of the entry only, so the reason that may follow it can change without
    // breaking the test.
    const auto tlsFailed = [this] {
        for (const QString& entry : fake->log())
            if (entry.startsWith(QLatin1String("lockdown TLS failed")))
                return true;
        return false;
    };

    RawLockdown raw;
    QVERIFY(raw.open(kUdid));
    Plist started = raw.startSession(plistString(plist_dict_get_item(rec.get(), "HostID")),
        plistString(plist_dict_get_item(rec.get(), "SystemBUID")));
    QVERIFY(started);
    plist_t ssl = plist_dict_get_item(started.get(), "EnableSessionSSL");
    QVERIFY(ssl && plist_get_node_type(ssl) == PLIST_BOOLEAN);
    uint8_t on = 0;
    plist_get_bool_val(ssl, &on);
    QCOMPARE(on, uint8_t(1));
    const QString sessionId = plistString(plist_dict_get_item(started.get(), "SessionID"));
    QVERIFY(!sessionId.isEmpty());

    // A TLS record opens with its type, 0x16 for a handshake, while a short plist message opens
    // with the zero byte of its length prefix. The phone therefore sees at the first byte that no
    // handshake is coming.
    if (client == QLatin1String("plain")) {
        // A computer that goes on in plain text meets a phone that waits for a handshake, and hangs up.
        QVERIFY(!raw.request("GetValue", { { "Key", QStringLiteral("SerialNumber") } }));
        // The client may notice the closed connection before the fake's thread has written its log
        // entry, so the entry is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(tlsFailed(), 30000);
        return;
    }
    // For the row without a certificate both stay empty, and startTls then shows none.
    QByteArray cert, key;
    if (client == QLatin1String("root")) {
        cert = recordData("RootCertificate");
        key = recordData("RootPrivateKey");
    } else if (client == QLatin1String("host")) {
        cert = recordData("HostCertificate");
        key = recordData("HostPrivateKey");
    } else if (client == QLatin1String("stranger")) {
        // deviceKey serves only as a source of a key here. The one key plays the device, root and
        // host key of the other computer, so its root certificate is well formed but belongs to a
        // root that this phone's pair record does not name.
        KeyPtr other = deviceKey(QStringLiteral("ANOTHER-COMPUTER"));
        const PairCertificates theirs = makePairCertificates(other.get(), other.get(), other.get());
        cert = theirs.rootCertificate;
        key = theirs.rootPrivateKey;
    }
    const bool handshake = raw.startTls(cert, key);
    if (!served) {
        // The refusal has to reach SSL_connect itself. That is so where the server speaks last in
        // the handshake, as in TLS 1.2; in TLS 1.3 a client can finish before the server has
        // judged its certificate, and the failure would show only at the next read.
        QVERIFY(!handshake);
        QTRY_VERIFY_WITH_TIMEOUT(tlsFailed(), 30000);
        return;
    }
    QVERIFY(handshake);
    // The phone shows the device certificate of the pair record and answers in TLS what it gives a session only.
    QCOMPARE(raw.serverCertificateDer(), derOfPem(recordData("DeviceCertificate")));
    Plist serial = raw.request("GetValue", { { "Key", QStringLiteral("SerialNumber") } });
    QVERIFY(serial);
    QVERIFY(!plistString(plist_dict_get_item(serial.get(), "Value")).isEmpty());
    // Ends the session while TLS is still up, so the answer comes back encrypted. Only then is TLS
    // closed.
    Plist stopped = raw.request("StopSession", { { "SessionID", sessionId } });
    QVERIFY(stopped);
    QCOMPARE(plistString(plist_dict_get_item(stopped.get(), "Result")), QStringLiteral("Success"));
    // After the close_notify the connection is plain again, without a session.
    raw.stopTls();
    Plist name = raw.request("GetValue", { { "Key", QStringLiteral("DeviceName") } });
    QVERIFY(name);
    // The test left the name unset in its own spec, so the expected name is taken from the spec as
    // the fake completes it.
    QCOMPARE(plistString(plist_dict_get_item(name.get(), "Value")), phoneSpecOf(spec).deviceName);
    Plist secret = raw.request("GetValue", { { "Key", QStringLiteral("SerialNumber") } });
    QVERIFY(secret);
    // The phone does answer, but without a value: leaving TLS must also have ended the right to
    // read what a session may read.
    QVERIFY(!plist_dict_get_item(secret.get(), "Value"));
    QVERIFY(!tlsFailed());
}

void tst_FakeDevice::pairChecksCertificates_data()
{
    QTest::addColumn<QString>("change"); // what is wrong with the record the computer sends
    QTest::addColumn<QString>("error"); // the phone's answer; empty: it pairs
    const QString invalid = QStringLiteral("InvalidPairRecord");
    QTest::newRow("a record as libimobiledevice makes it") << QString() << QString();
    QTest::newRow("placeholder host certificate") << QStringLiteral("placeholder host") << invalid;
    QTest::newRow("placeholder root certificate") << QStringLiteral("placeholder root") << invalid;
    // This text is proper PEM, but of a private key, so it tests that the phone looks for a
    // certificate and not just for something in PEM form.
    QTest::newRow("a key where the host certificate goes") << QStringLiteral("key as host") << invalid;
    QTest::newRow("device certificate of another phone") << QStringLiteral("other phone") << invalid;
    QTest::newRow("host certificate of another root") << QStringLiteral("other root") << invalid;
    QTest::newRow("no HostID") << QStringLiteral("no HostID") << QStringLiteral("MissingHostID");
    QTest::newRow("no SystemBUID") << QStringLiteral("no SystemBUID") << invalid;
}

void tst_FakeDevice::pairChecksCertificates()
{
    QFETCH(QString, change);
    QFETCH(QString, error);
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer::Accept); // the user would trust: only the record decides

    RawLockdown raw;
    QVERIFY(raw.open(kUdid));
    // The public key is among the values given without a session. A computer needs it before
    // pairing, because the device certificate it makes must carry this key.
    Plist publicKey = raw.request("GetValue", { { "Key", QStringLiteral("DevicePublicKey") } });
    QVERIFY(publicKey);
    KeyPtr phoneKey = publicKeyFromPem(plistData(plist_dict_get_item(publicKey.get(), "Value")));
    QVERIFY(phoneKey);
    PairCertificates certs = makePairCertificates(phoneKey.get());
    QString hostId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QString buid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // The frame lines are right, but the body is far too short to hold a certificate, so the phone
    // must parse the content to notice.
    const QByteArray placeholder = "-----BEGIN CERTIFICATE-----\nZmFrZQ==\n-----END CERTIFICATE-----\n";
    if (change == QLatin1String("placeholder host")) {
        certs.hostCertificate = placeholder;
    } else if (change == QLatin1String("placeholder root")) {
        certs.rootCertificate = placeholder;
    } else if (change == QLatin1String("key as host")) {
        certs.hostCertificate = certs.hostPrivateKey;
    } else if (change == QLatin1String("other phone")) {
        // The default root key is made once per process, so this certificate is signed by the same
        // root key as the rest. What is wrong with it is the public key inside, which is not this
        // phone's.
        certs.deviceCertificate
            = makePairCertificates(deviceKey(QStringLiteral("00008030-0000000000000OTHER")).get()).deviceCertificate;
    } else if (change == QLatin1String("other root")) {
        KeyPtr other = deviceKey(QStringLiteral("ANOTHER-COMPUTER"));
        // Only the host certificate is replaced. The record keeps its own root certificate, so the
        // host certificate is genuine but its signature does not lead to the root sent with it.
        certs.hostCertificate = makePairCertificates(phoneKey.get(), other.get(), other.get()).hostCertificate;
    } else if (change == QLatin1String("no HostID")) {
        // A cleared id is left out of the record further down, which sends no key at all and not
        // an empty string.
        hostId.clear();
    } else if (change == QLatin1String("no SystemBUID")) {
        buid.clear();
    }

    // The request as lockdownd_pair sends it.
    Plist pair(plist_new_dict());
    plist_t record = plist_new_dict();
    const auto setData = [&](const char* k, const QByteArray& v) {
        plist_dict_set_item(record, k, plist_new_data(v.constData(), uint64_t(v.size())));
    };
    // The private keys stay with the computer; the phone gets the certificates alone. The root key
    // is needed again below for the client side of TLS.
    setData("DeviceCertificate", certs.deviceCertificate);
    setData("HostCertificate", certs.hostCertificate);
    setData("RootCertificate", certs.rootCertificate);
    if (!hostId.isEmpty())
        plist_dict_set_item(record, "HostID", plist_new_string(hostId.toUtf8().constData()));
    if (!buid.isEmpty())
        plist_dict_set_item(record, "SystemBUID", plist_new_string(buid.toUtf8().constData()));
    // From here the request owns the record, as it will own the options, so freeing pair frees
    // both.
    plist_dict_set_item(pair.get(), "PairRecord", record);
    plist_t options = plist_new_dict();
    plist_dict_set_item(options, "ExtendedPairingErrors", plist_new_bool(1));
    plist_dict_set_item(pair.get(), "PairingOptions", options);
    plist_dict_set_item(pair.get(), "ProtocolVersion", plist_new_string("2"));
    plist_dict_set_item(pair.get(), "Request", plist_new_string("Pair"));
    QVERIFY(raw.send(pair.get()));
    Plist paired = raw.receive();
    QVERIFY(paired);
    // An accepted request has no Error key, which reads as an empty string and so equals the empty
    // column of the good row.
    QCOMPARE(plistString(plist_dict_get_item(paired.get(), "Error")), error);
    QCOMPARE(plist_dict_get_item(paired.get(), "EscrowBag") != nullptr, error.isEmpty());

    // Only a record it took opens a session, and the phone's side of its TLS is the device certificate it got.
    if (hostId.isEmpty())
        hostId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // StartSession goes over the same connection as Pair. A row without a HostID uses a new one
    // here, since the point is that the phone knows no host after a refusal; all the refused rows
    // must end in InvalidHostID.
    Plist started = raw.startSession(hostId);
    QVERIFY(started);
    if (!error.isEmpty()) {
        QCOMPARE(plistString(plist_dict_get_item(started.get(), "Error")), QStringLiteral("InvalidHostID"));
        return;
    }
    QVERIFY(!plist_dict_get_item(started.get(), "Error"));
    // The phone has seen this root certificate only in the Pair request just accepted, so a
    // handshake that succeeds shows that it stored it as a client certificate to accept.
    QVERIFY(raw.startTls(certs.rootCertificate, certs.rootPrivateKey));
    QCOMPARE(raw.serverCertificateDer(), derOfPem(certs.deviceCertificate));
}

void tst_FakeDevice::startSessionNeedsTrustedHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("a HostID the phone does not know") << QStringLiteral("unknown");
    QTest::newRow("the HostID another phone trusts") << QStringLiteral("other");
    QTest::newRow("no HostID") << QString();
}

void tst_FakeDevice::startSessionNeedsTrustedHost()
{
    QFETCH(QString, host);
    // Both phones are attached as trusted, so each has a pair record of its own. The HostID of
    // this one is therefore real and in use, but must not open a session on the phone under test.
    const QString other = QStringLiteral("00008030-00000000000000CC");
    for (const QString& udid : { kUdid, other }) {
        PhoneSpec spec;
        spec.udid = udid;
        fake->attach(spec);
    }
    QString hostId;
    if (host == QLatin1String("unknown")) {
        hostId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    } else if (host == QLatin1String("other")) {
        Plist rec = pairRecord(other);
        QVERIFY(rec);
        hostId = plistString(plist_dict_get_item(rec.get(), "HostID"));
        QVERIFY(!hostId.isEmpty());
    }
    RawLockdown raw;
    QVERIFY(raw.open(kUdid));
    Plist started = raw.startSession(hostId);
    QVERIFY(started);
    QCOMPARE(plistString(plist_dict_get_item(started.get(), "Error")), QStringLiteral("InvalidHostID"));
    // The client starts TLS when this key asks for it, so a refusal must not carry it.
    QVERIFY(!plist_dict_get_item(started.get(), "EnableSessionSSL"));
    // No TLS begins: the connection stays plain and the phone goes on answering.
    Plist type = raw.request("QueryType");
    QVERIFY(type);
    QCOMPARE(plistString(plist_dict_get_item(type.get(), "Type")), QStringLiteral("com.apple.mobile.lockdown"));
}

void tst_FakeDevice::startService()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    const QString afc = QStringLiteral("com.apple.afc");
    QStringList served;
    // The handler runs on the fake's side while the test waits for the reply. It records what it
    // read before it writes "pong", so once the reply has arrived the list is complete and can be
    // compared without polling.
    fake->setServiceHandler(afc, [&served](ServiceConnection& conn) {
        // One byte more than is read, all zero, so that the four characters end in a terminator.
        char buf[5] = {};
        if (conn.readExact(buf, 4))
            served << QString::fromLatin1(buf);
        conn.writeAll("pong", 4);
    });

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);

    lockdownd_service_descriptor_t service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_SUCCESS);
    QVERIFY(service && service->port > 0);
    QCOMPARE(service->ssl_enabled, uint8_t(0));
    idevice_connection_t conn = nullptr;
    QCOMPARE(idevice_connect(c.device, service->port, &conn), IDEVICE_E_SUCCESS);
    uint32_t sent = 0;
    QCOMPARE(idevice_connection_send(conn, "ping", 4, &sent), IDEVICE_E_SUCCESS);
    char reply[5] = {};
    uint32_t got = 0;
    QCOMPARE(idevice_connection_receive_timeout(conn, reply, 4, &got, 5000), IDEVICE_E_SUCCESS);
    QCOMPARE(QByteArray(reply), QByteArray("pong"));
    idevice_disconnect(conn);
    lockdownd_service_descriptor_free(service);
    QCOMPARE(served, QStringList { QStringLiteral("ping") });

    // The error is set while the session is open and takes effect at the next StartService,
    // although the same service has just been started successfully. The descriptor is reset to
    // null to show that a refusal gives none.
    fake->setServiceError(afc, QStringLiteral("InvalidService"));
    service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_INVALID_SERVICE);
    QVERIFY(!service);
}

void tst_FakeDevice::serviceTls_data()
{
    QTest::addColumn<bool>("ssl");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void tst_FakeDevice::serviceTls()
{
    QFETCH(bool, ssl);
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    const QString afc = QStringLiteral("com.apple.afc");
    // Set before the service is started, because the answer to StartService tells the client
    // whether to run a handshake on the service connection.
    fake->setServiceSsl(afc, ssl);
    // -1 means that the handler has not run, so a service that was not reached cannot pass for one
    // served in plain text.
    std::atomic<int> servedTls { -1 };
    QByteArray served;
    fake->setServiceHandler(afc, [&](ServiceConnection& conn) {
        servedTls = conn.isTls() ? 1 : 0;
        char buf[4];
        if (conn.readExact(buf, 4))
            served = QByteArray(buf, 4);
        conn.writeAll("pong", 4);
    });

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_t service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_SUCCESS);
    QCOMPARE(service->ssl_enabled, uint8_t(ssl ? 1 : 0));
    // libimobiledevice's service client runs the handshake the answer asks for.
    service_client_t client = nullptr;
    QCOMPARE(service_client_new(c.device, service, &client), SERVICE_E_SUCCESS);
    lockdownd_service_descriptor_free(service);
    uint32_t sent = 0;
    QCOMPARE(service_send(client, "ping", 4, &sent), SERVICE_E_SUCCESS);
    char reply[5] = {};
    uint32_t got = 0;
    QCOMPARE(service_receive_with_timeout(client, reply, 4, &got, 30000), SERVICE_E_SUCCESS);
    service_client_free(client);
    QCOMPARE(QByteArray(reply), QByteArray("pong"));
    // Safe to read without a lock because the handler filled it before sending the reply that was
    // received above.
    QCOMPARE(served, QByteArray("ping"));
    QCOMPARE(servedTls.load(), ssl ? 1 : 0);
}

void tst_FakeDevice::events()
{
    // Attached before anyone listens: a new subscriber is told about the phones already there, so
    // this one must arrive as an ordinary attach event.
    PhoneSpec early;
    early.udid = QStringLiteral("EARLY-UDID");
    fake->attach(early);

    Events events;
    QCOMPARE(idevice_event_subscribe(onEvent, &events), IDEVICE_E_SUCCESS);
    // Returns a copy made under the lock, so the comparison works on a list that the event thread
    // can no longer change.
    auto seen = [&events] {
        QMutexLocker lock(&events.mutex);
        return events.seen;
    };
    // Waiting for the first event also makes sure that the subscription is in place before the
    // phones below come and go; otherwise their events could be missed or folded into the initial
    // list.
    QTRY_COMPARE(seen(), QStringList { QStringLiteral("1 EARLY-UDID 1") });
    QCOMPARE(fake->listenerCount(), 1);

    PhoneSpec usb;
    usb.udid = kUdid;
    PhoneSpec net;
    net.udid = QStringLiteral("NET-UDID");
    net.usb = false;
    fake->attach(usb);
    fake->attach(net);
    fake->notifyPaired(kUdid);
    fake->detach(kUdid);
    fake->detach(QStringLiteral("NET-UDID"));
    // Events must arrive in the order of the calls above: both attaches, the pairing (3) of the
    // USB phone and then the two detaches. The last number stays 1 for the USB phone and 2 for the
    // network phone throughout.
    const QStringList expected { QStringLiteral("1 EARLY-UDID 1"), QStringLiteral("1 %1 1").arg(kUdid),
        QStringLiteral("1 NET-UDID 2"), QStringLiteral("3 %1 1").arg(kUdid), QStringLiteral("2 %1 1").arg(kUdid),
        QStringLiteral("2 NET-UDID 2") };
    QTRY_COMPARE(seen(), expected);
    QCOMPARE(idevice_event_unsubscribe(), IDEVICE_E_SUCCESS);
    // The fake learns of the closed listener connection a little later than the client closes it,
    // hence the polling.
    QTRY_COMPARE(fake->listenerCount(), 0);
}

void tst_FakeDevice::unplugEndsConnections()
{
    // Open at the unplug: a lockdown session and a service connection whose
    // handler waits for the computer. Another phone's connection stays.
    const QString other = QStringLiteral("00008030-00000000000000CC");
    for (const QString& udid : { kUdid, other }) {
        PhoneSpec spec;
        spec.udid = udid;
        fake->attach(spec);
    }
    std::atomic<int> ended { 0 };
    // The handler sends nothing and returns only once readExact fails, so the counter rises
    // exactly when the connection is cut under it. It is atomic because the handler's thread
    // writes it while the test polls.
    fake->setServiceHandler(QStringLiteral("com.apple.afc"), [&ended](ServiceConnection& conn) {
        char buf[4];
        while (conn.readExact(buf, sizeof buf)) { }
        ++ended;
    });
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_t service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_SUCCESS);
    idevice_connection_t conn = nullptr;
    QCOMPARE(idevice_connect(c.device, service->port, &conn), IDEVICE_E_SUCCESS);
    // The unplug must not come before the fake has taken up the service connection, or there might
    // be no waiting handler to end and the counter would stay at 0.
    QTRY_COMPARE(fake->logCount(QStringLiteral("service com.apple.afc")), 1);
    Connection kept;
    QCOMPARE(
        idevice_new_with_options(&kept.device, other.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(kept.device, &kept.client, "TEST"), LOCKDOWN_E_SUCCESS);

    fake->detach(kUdid);
    QTRY_COMPARE(ended.load(), 1);
    char byte = 0;
    uint32_t got = 0;
    // The client's end of the service connection must see the cut as well, with no byte delivered,
    // and not run into an open connection that merely stays silent.
    QVERIFY(idevice_connection_receive_timeout(conn, &byte, 1, &got, 10000) != IDEVICE_E_SUCCESS);
    QCOMPARE(got, 0u);
    plist_t value = nullptr;
    QVERIFY(lockdownd_get_value(c.client, nullptr, "DeviceName", &value) != LOCKDOWN_E_SUCCESS);
    QVERIFY(!value);
    // The port it gave is gone with it.
    idevice_connection_t again = nullptr;
    // The descriptor is kept until after this check because its port number is tried once more.
    QVERIFY(idevice_connect(c.device, service->port, &again) != IDEVICE_E_SUCCESS);
    idevice_disconnect(conn);
    lockdownd_service_descriptor_free(service);

    // The other phone's session was opened before the unplug and is used again without
    // reconnecting, so the answer proves that its connection was left alone.
    QCOMPARE(lockdownd_get_value(kept.client, nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
    plist_free(value);
}

void tst_FakeDevice::unknownRequestIsReported()
{
    // A second fake takes the requests that are unknown on purpose. It is reached through its
    // socket path at first, so the exported address still names the fixture's fake.
    FakeDevice other;
    QVERIFY(other.start());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so the path copied in below is followed by a terminator without copying one.
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(other.socketPath());
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const QByteArray body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key>"
                            "<string>Frobnicate</string></dict></plist>";
    // Four little-endian numbers open a usbmuxd message: the total length with these 16 bytes,
    // protocol version 1, message type 8 for a plist, and a tag. A body of 100 bytes would be
    // announced as 116. The tag 7 is arbitrary; the reply has to repeat it.
    quint32 header[4]
        = { qToLittleEndian(quint32(16 + body.size())), qToLittleEndian(1u), qToLittleEndian(8u), qToLittleEndian(7u) };
    QCOMPARE(::write(fd, header, sizeof header), ssize_t(sizeof header));
    QCOMPARE(::write(fd, body.constData(), size_t(body.size())), ssize_t(body.size()));
    // The answer is a failed result with the request's tag, so the client does not hang.
    quint32 reply[4] = {};
    QCOMPARE(::read(fd, reply, sizeof reply), ssize_t(sizeof reply));
    QCOMPARE(qFromLittleEndian(reply[3]), 7u);
    ::close(fd);
    // Compared at once after the reply, so the fake has to note the request before it answers.
    QCOMPARE(other.unknownRequests(), QStringList { QStringLiteral("usbmuxd Frobnicate") });

    // A lockdown request the fake does not serve is answered with an error and reported.
    other.exportAddress();
    PhoneSpec spec;
    spec.udid = kUdid;
    other.attach(spec);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        // EnterRecovery is a real lockdown request that the library can send but the fake does not
        // serve. It goes over a connection without a session and must come back as an error.
        QVERIFY(lockdownd_enter_recovery(c.client) != LOCKDOWN_E_SUCCESS);
    }
    // Hands the address back to the fixture's fake, since the second one ends with this function.
    fake->exportAddress();
    QCOMPARE(other.unknownRequests(),
        QStringList({ QStringLiteral("usbmuxd Frobnicate"), QStringLiteral("lockdown EnterRecovery") }));
}

// Supplies a main with a QCoreApplication and no GUI, so the tests run without a display. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_FakeDevice)
#include "tst_FakeDevice.moc"
