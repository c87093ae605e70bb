/*
 * Plays usbmuxd and the phones behind it inside the test's process, so that a program using
 * libusbmuxd and libimobiledevice meets scripted phones. An accept thread takes connections on a
 * Unix socket and gives each its own thread, which answers mux requests until a Connect turns the
 * socket into a raw stream to lockdown or to a service handler. Lockdown's StartService hands out
 * a port, and a later mux Connect looks that port up to find the handler and its TLS identity. The
 * serving threads, the test's calls and the reboot threads share one State under one mutex; it is
 * not recursive, so helpers ending in Locked expect it held. Attach first, then script the phone:
 * attaching resets its values, its drop point and its lockdown refusal.
 */
#include "tests/fakedevice/FakeDevice.h"

#include "tests/fakedevice/FakeTls.h"
#include "tests/fakedevice/SocketIo.h"

#include <plist/plist.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fakedevice {

namespace {

// The port a computer connects to for lockdown. Other ports are looked up in servicePorts, which
// StartService fills.
constexpr quint16 kLockdownPort = 62078;
constexpr quint32 kMuxHeaderSize = 16;
constexpr quint32 kMuxPlistType = 8;
// Both limits are checked before a buffer is allocated, so a garbled length field cannot ask for
// gigabytes.
constexpr quint32 kMaxMuxMessage = 1024 * 1024;
constexpr quint32 kMaxLockdownMessage = 16 * 1024 * 1024;

// Lets unique_ptr free a whole plist tree. Put just root nodes in a Plist: a node set into a
// dictionary or appended to an array belongs to that parent and would be freed twice.
struct PlistFree
{
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A null node or one of another type gives a null QString, so callers can pass the result of a
// failed lookup straight in. libplist returns an allocated copy of the text, which is freed here.
QString stringOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return QString();
    char* s = nullptr;
    plist_get_string_val(node, &s);
    QString r = QString::fromUtf8(s);
    free(s);
    return r;
}

// Tolerates a null dictionary, which is what fromBytes gives for a message that does not parse. A
// missing key, a wrong type and an empty string all look empty to the caller.
QString stringItem(plist_t dict, const char* key)
{
    return dict ? stringOf(plist_dict_get_item(dict, key)) : QString();
}

quint64 uintItem(plist_t dict, const char* key, quint64 def = 0)
{
    plist_t n = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!n || plist_get_node_type(n) != PLIST_UINT)
        return def;
    uint64_t v = 0;
    plist_get_uint_val(n, &v);
    return v;
}

// The bytes are copied into the QByteArray before libplist's buffer is freed. A missing node and
// an empty data node both come out empty, which SavePairRecord treats as an error.
QByteArray dataOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_DATA)
        return QByteArray();
    char* p = nullptr;
    uint64_t len = 0;
    plist_get_data_val(node, &p, &len);
    QByteArray r(p, int(len));
    free(p);
    return r;
}

// The XML and binary writers each have their own release function, so the flag has to choose the
// same pair both times. The QByteArray holds its own copy by then.
QByteArray toBytes(plist_t node, bool binary)
{
    char* out = nullptr;
    uint32_t len = 0;
    if (binary)
        plist_to_bin(node, &out, &len);
    else
        plist_to_xml(node, &out, &len);
    QByteArray r(out, int(len));
    if (binary)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);
    return r;
}

QByteArray toXml(plist_t node) { return toBytes(node, false); }

// Accepts XML and binary alike, since plist_from_memory detects the format. Empty or unparsable
// bytes give a null Plist, so test the result before using it as a dictionary.
Plist fromBytes(const QByteArray& bytes)
{
    plist_t p = nullptr;
    if (!bytes.isEmpty())
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &p);
    return Plist(p);
}

// Gives a new node that the caller must free or hand to a parent. The type held by the variant
// decides the node: true becomes a boolean and 1 an integer, and a type not listed goes through
// toString.
plist_t fromVariant(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return plist_new_uint(v.toULongLong());
    case QMetaType::Double:
        return plist_new_real(v.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    default: {
        const QByteArray s = v.toString().toUtf8();
        return plist_new_string(s.constData());
    }
    }
}

// Not an exact inverse of fromVariant: an int 5 stored in a phone reads back as an unsigned 64-bit
// 5. Dictionaries, arrays and other remaining types come back as their XML text, which a test can
// still compare.
QVariant toVariant(plist_t n)
{
    if (!n)
        return QVariant();
    switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(n, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(n, &u);
        return QVariant(qulonglong(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(n, &d);
        return QVariant(d);
    }
    case PLIST_STRING:
        return QVariant(stringOf(n));
    case PLIST_DATA:
        return QVariant(dataOf(n));
    default:
        return QVariant(QString::fromUtf8(toXml(n)));
    }
}

// What a phone tells a computer that holds no session (one it does not trust yet): the values that describe the
// device, and the public key it pairs with; nothing of its owner's.
bool isPublicValue(const QString& key)
{
    // SerialNumber and MobileSubscriberCountryCode, which attach also sets, are not in this list,
    // so asking for them without a session is answered with MissingValue.
    static const QSet<QString> keys { QStringLiteral("BasebandVersion"), QStringLiteral("BuildVersion"),
        QStringLiteral("DeviceClass"), QStringLiteral("DeviceColor"), QStringLiteral("DeviceName"),
        QStringLiteral("DevicePublicKey"), QStringLiteral("HardwareModel"), QStringLiteral("ProductName"),
        QStringLiteral("ProductType"), QStringLiteral("ProductVersion"), QStringLiteral("ProtocolVersion"),
        QStringLiteral("UniqueChipID"), QStringLiteral("UniqueDeviceID"), QStringLiteral("WiFiAddress") };
    return keys.contains(key);
}

} // namespace

// A stream socket may return less than was asked, so this loops until n bytes are in. False means
// the peer closed or an error came; what had arrived by then is lost to the caller, so the
// connection should be given up.
bool readExactFd(int fd, void* buffer, size_t n)
{
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero is the peer's orderly end. A shutdown from endConnectionsLocked or stop shows up
        // here too, and that is how a blocked serving thread wakes.
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The counterpart of readExactFd, looping over partial sends. False can come after part of the
// data has gone out, so the stream cannot be used for another message.
bool writeAllFd(int fd, const void* buffer, size_t n)
{
    const char* p = static_cast<const char*>(buffer);
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a computer that has hung up would raise SIGPIPE and by
        // default end the whole test program; with it the send fails with EPIPE.
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// What a phone keeps of a computer it trusts: the certificates that computer sent with Pair.
struct TrustedHost
{
    // Each pairing brings its own device certificate, so the phone has to show the one that
    // belongs to the computer it is talking to; tlsIdentity picks it from here.
    QByteArray deviceCertificate;
    QByteArray hostCertificate;
    QByteArray rootCertificate;
};

// One phone of the fake, kept in State::phones under its UDID. Unplugging just clears attached;
// the entry stays, so a later attach can find the trust and the answers of before. Setters called
// for an unknown UDID create an entry as well, with seen still false.
struct Phone
{
    PhoneSpec spec;
    KeyPtr key; // the phone's own key pair
    // Changes with each attach and with each return from a reboot, as usbmuxd numbers connections
    // and not phones. The UDID is the lasting identity.
    quint32 deviceId = 0;
    bool attached = false;
    bool seen = false; // attached at least once
    // Used up from the front, one per valid Pair request, until one is left; that last one then
    // answers all further requests.
    QList<PairAnswer> answers { PairAnswer::Accept };
    // The name of a lockdown request at which the connection ends without an answer. It stays in
    // force until it is changed or the phone is attached again.
    QString dropAt;
    bool refuseLockdown = false;
    // The computer's side of a pairing, while trusted below is the phone's side. They can disagree
    // on purpose: Unpair removes the host from trusted and leaves this record, DeletePairRecord
    // does the opposite.
    QByteArray pairRecord; // XML as usbmuxd keeps it; empty: none
    std::map<QString, TrustedHost> trusted; // by HostID
    std::map<QString, Plist> domains; // "" is the device's own dictionary
};

// Everything the threads share. It is held by shared_ptr because a reboot thread keeps its own
// reference instead of the FakeDevice pointer. Apart from path, which is fixed at construction,
// take the mutex before touching what can change while threads run.
struct FakeDevice::State
{
    mutable std::mutex mutex;
    QString path;
    QString error;
    QString buid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    int listenFd = -1;
    // A pipe whose one purpose is to end the accept thread's poll: stop writes a byte to wake[1],
    // and wake[0] becomes readable.
    int wake[2] = { -1, -1 };
    bool running = false;
    std::thread acceptThread;
    // Connection and reboot threads. A finished one stays here until stop joins it.
    std::vector<std::thread> threads;
    // Descriptors that a serving thread still owns. Others may shut them down, but the owning
    // thread does the close.
    std::set<int> openFds;
    std::map<int, QString> phoneFds; // connections to a phone's lockdown or services -> its UDID
    // Connections that sent Listen; they receive Attached, Detached and Paired events.
    std::vector<int> listeners;
    std::map<QString, Phone> phones;
    quint32 nextDeviceId = 1;
    quint16 nextPort = 49152;
    // What StartService promised for a port. Entries survive a Connect, so a port can be connected
    // to more than once, and they go when the phone's connections are ended.
    struct ServicePort
    {
        QString udid;
        QString service;
        std::shared_ptr<TlsIdentity> tls; // set: the connection runs TLS
    };
    std::map<quint16, ServicePort> servicePorts;
    QSet<QString> sslServices;
    QMap<QString, QString> serviceErrors;
    QMap<QString, ServiceHandler> handlers;
    QStringList log;
    QStringList unknown;

    void note(const QString& entry) { log.append(entry); }
    // The caller holds the mutex. The request goes into both lists and to the test's output;
    // clearLog empties just the log, so a test can still check at its end that nothing unknown was
    // asked.
    void unknownLocked(const QString& what)
    {
        qWarning("FAKE DEVICE: UNKNOWN REQUEST: %s", qPrintable(what));
        unknown.append(what);
        log.append(QStringLiteral("UNKNOWN ") + what);
    }
    // Finds attached phones only, so a DeviceID from before an unplug is refused. The pointer is
    // good while the mutex is held.
    Phone* phoneById(quint32 id)
    {
        for (auto& [udid, p] : phones)
            if (p.deviceId == id && p.attached)
                return &p;
        return nullptr;
    }
};

// --- usbmuxd framing -------------------------------------------------------------------------------------------

namespace {

// Header and body go out in one buffer. The first word counts the header too: a body of 300 bytes
// is announced as 316. Replies repeat the tag of their request, while events sent to listeners
// carry tag 0.
bool sendMux(int fd, quint32 tag, plist_t msg)
{
    const QByteArray body = toXml(msg);
    quint32 header[4] = { qToLittleEndian(quint32(kMuxHeaderSize + body.size())), qToLittleEndian(quint32(1)),
        qToLittleEndian(kMuxPlistType), qToLittleEndian(tag) };
    QByteArray all(reinterpret_cast<const char*>(header), sizeof header);
    all += body;
    return writeAllFd(fd, all.constData(), size_t(all.size()));
}

bool sendResult(int fd, quint32 tag, quint64 number)
{
    Plist msg(plist_new_dict());
    plist_dict_set_item(msg.get(), "MessageType", plist_new_string("Result"));
    plist_dict_set_item(msg.get(), "Number", plist_new_uint(number));
    return sendMux(fd, tag, msg.get());
}

// Builds a new dictionary that the caller owns. USB and network phones carry different keys, and a
// program tells them apart by ConnectionType; SerialNumber holds the UDID in both.
plist_t deviceProperties(const Phone& p)
{
    plist_t props = plist_new_dict();
    const QByteArray udid = p.spec.udid.toUtf8();
    if (p.spec.usb) {
        plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
        plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
        plist_dict_set_item(props, "DeviceID", plist_new_uint(p.deviceId));
        plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000u + p.deviceId));
        plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
        plist_dict_set_item(props, "SerialNumber", plist_new_string(udid.constData()));
    } else {
        // sockaddr_in in the daemon's layout: length, family, port, address
        const char addr[16] = { 16, 2, 0, 0, 10, 0, 0, char(p.deviceId), 0, 0, 0, 0, 0, 0, 0, 0 };
        plist_dict_set_item(props, "ConnectionType", plist_new_string("Network"));
        plist_dict_set_item(props, "DeviceID", plist_new_uint(p.deviceId));
        plist_dict_set_item(props, "EscapedFullServiceName",
            plist_new_string(QByteArray("fake@" + udid + "._apple-mobdev2._tcp.local.").constData()));
        plist_dict_set_item(props, "InterfaceIndex", plist_new_uint(2));
        plist_dict_set_item(props, "NetworkAddress", plist_new_data(addr, sizeof addr));
        plist_dict_set_item(props, "SerialNumber", plist_new_string(udid.constData()));
    }
    return props;
}

// Serves both as a Listen event and as an entry of the ListDevices answer, so the two describe a
// phone alike. The caller owns the result, or hands it on to the array it appends it to.
plist_t attachedMessage(const Phone& p)
{
    plist_t msg = plist_new_dict();
    plist_dict_set_item(msg, "DeviceID", plist_new_uint(p.deviceId));
    plist_dict_set_item(msg, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(msg, "Properties", deviceProperties(p));
    return msg;
}

plist_t idMessage(const char* type, quint32 id)
{
    plist_t msg = plist_new_dict();
    plist_dict_set_item(msg, "DeviceID", plist_new_uint(id));
    plist_dict_set_item(msg, "MessageType", plist_new_string(type));
    return msg;
}

// The phone's side of TLS with a computer it trusts: its device certificate from that pairing, its own key, and
// the client certificates the computer may show (libimobiledevice shows the root one, other clients the host one).
TlsIdentity tlsIdentity(const Phone& p, const TrustedHost& host)
{
    return TlsIdentity { p.key, host.deviceCertificate, { host.rootCertificate, host.hostCertificate } };
}

// The phone's own Wi-Fi address, the same at every attach: lockdown and the pair record give it alike.
QString wifiAddressOf(const QString& udid)
{
    // The last three bytes of the SHA-1 of the UDID follow a fixed prefix, so a phone keeps its
    // address without its being stored anywhere.
    const QByteArray h = QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha1);
    return QStringLiteral("a4:83:e7:") + QString::fromLatin1(h.right(3).toHex(':'));
}

// Fills both sides of a pairing at once: the record the computer will read and the phone's
// matching entry under the same HostID. Earlier pairings are dropped, so afterwards the phone
// trusts just this host. Needs the mutex held and p.key set, because the device certificate is
// made for that key.
void makeTrusted(FakeDevice::State& s, Phone& p)
{
    // The record a computer that paired with the phone keeps: real keys and certificates, as libimobiledevice
    // makes them, so that its TLS sessions with the phone work.
    const QString hostId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const PairCertificates certs = makePairCertificates(p.key.get());
    Plist rec(plist_new_dict());
    auto setData = [&](const char* key, const QByteArray& b) {
        plist_dict_set_item(rec.get(), key, plist_new_data(b.constData(), uint64_t(b.size())));
    };
    setData("DeviceCertificate", certs.deviceCertificate);
    setData("EscrowBag", QByteArray("fake-escrow-bag-") + p.spec.udid.toUtf8());
    setData("HostCertificate", certs.hostCertificate);
    plist_dict_set_item(rec.get(), "HostID", plist_new_string(hostId.toUtf8().constData()));
    setData("HostPrivateKey", certs.hostPrivateKey);
    setData("RootCertificate", certs.rootCertificate);
    setData("RootPrivateKey", certs.rootPrivateKey);
    plist_dict_set_item(rec.get(), "SystemBUID", plist_new_string(s.buid.toUtf8().constData()));
    plist_dict_set_item(rec.get(), "WiFiMACAddress", plist_new_string(wifiAddressOf(p.spec.udid).toUtf8().constData()));
    p.pairRecord = toXml(rec.get());
    p.trusted.clear();
    p.trusted[hostId] = { certs.deviceCertificate, certs.hostCertificate, certs.rootCertificate };
}

} // namespace

// --- ServiceConnection -----------------------------------------------------------------------------------------

ServiceConnection::ServiceConnection(int fd, QString udid, QString service)
    : m_fd(fd)
    , m_udid(std::move(udid))
    , m_service(std::move(service))
{
}

ServiceConnection::~ServiceConnection() = default;

// Goes through TLS when a session is running and straight to the socket otherwise, so handlers and
// the plist framing need not know which it is.
bool ServiceConnection::readExact(void* buffer, size_t n)
{
    return m_tls ? m_tls->read(buffer, n) : readExactFd(m_fd, buffer, n);
}

bool ServiceConnection::writeAll(const void* buffer, size_t n)
{
    return m_tls ? m_tls->write(buffer, n) : writeAllFd(m_fd, buffer, n);
}

// Takes over the stream from the next byte on, so whatever has to travel in the clear must be
// written before. On failure no session is set and reads would go to the plain socket again;
// callers here end the connection instead.
bool ServiceConnection::startTls(const TlsIdentity& identity, QString* why)
{
    m_tls = TlsSession::accept(m_fd, identity, why);
    return m_tls != nullptr;
}

// Reads and throws away what the computer still sends, until the TLS stream ends or fails. Without
// TLS it returns at once.
void ServiceConnection::drain()
{
    char buffer[4096];
    while (m_tls && m_tls->readSome(buffer, sizeof buffer) > 0) { }
}

// Lets the computer finish its side and then drops the session, after which reads and writes are
// plain again on the same socket. False also when no TLS was running.
bool ServiceConnection::endTls()
{
    const bool closed = m_tls && m_tls->awaitClose();
    m_tls.reset();
    return closed;
}

// Messages are a 4-byte big-endian length followed by the plist: 00 00 01 2C announces 300 bytes.
// Null stands alike for a closed connection, a length of zero or above maxBytes, and a body that
// does not parse. The caller owns the node returned.
plist_t ServiceConnection::readPlist(quint32 maxBytes)
{
    quint32 be = 0;
    if (!readExact(&be, 4))
        return nullptr;
    const quint32 len = qFromBigEndian(be);
    if (len == 0 || len > maxBytes)
        return nullptr;
    QByteArray body(int(len), Qt::Uninitialized);
    if (!readExact(body.data(), len))
        return nullptr;
    return fromBytes(body).release();
}

// Writes the length prefix that readPlist expects, then the body. If the prefix cannot be sent the
// body is not tried.
bool ServiceConnection::writePlist(plist_t plist, bool binary)
{
    const QByteArray body = toBytes(plist, binary);
    const quint32 be = qToBigEndian(quint32(body.size()));
    return writeAll(&be, 4) && writeAll(body.constData(), size_t(body.size()));
}

// --- FakeDevice ------------------------------------------------------------------------------------------------

FakeDevice::FakeDevice(const QString& folder)
    : d(std::make_shared<State>())
{
    // The process id and this counter together keep socket paths apart, both between test programs
    // running at once and between several fakes in one program.
    static QAtomicInt counter;
    const QString dir = folder.isEmpty() ? QDir::tempPath() : folder;
    d->path = QDir(dir).absoluteFilePath(QStringLiteral("fake-usbmuxd-%1-%2")
                                             .arg(QCoreApplication::applicationPid())
                                             .arg(counter.fetchAndAddRelaxed(1)));
}

FakeDevice::~FakeDevice() { stop(); }

QString FakeDevice::error() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->error;
}

QString FakeDevice::socketPath() const { return d->path; }

// libusbmuxd reads this variable to find its daemon. It is set for the whole process, so with
// several fakes the last call decides, and it has to come before the code under test opens its
// connection.
void FakeDevice::exportAddress() const
{
    qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray("UNIX:") + QFile::encodeName(d->path));
}

// Returns true at once when already running. On failure it leaves nothing open and puts the reason
// in error(). After stop it may be called again on the same path.
bool FakeDevice::start()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->running)
        return true;
    const QByteArray path = QFile::encodeName(d->path);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux and one is kept for the closing zero, so a path may have
    // up to 107. A test folder nested deep can exceed that.
    if (size_t(path.size()) >= sizeof addr.sun_path) {
        d->error = QStringLiteral("socket path too long: ") + d->path;
        return false;
    }
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ::unlink(path.constData());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        d->error = QStringLiteral("cannot listen on %1: %2").arg(d->path, QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (::pipe2(d->wake, O_CLOEXEC) != 0) {
        d->error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(strerror(errno));
        ::close(fd);
        return false;
    }
    // Set before the thread starts, since acceptLoop reads the descriptors without taking the
    // mutex.
    d->listenFd = fd;
    d->running = true;
    d->acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// Ends the threads in an order that cannot deadlock or miss one: first the accept thread, so no
// new connection appears, then the sockets, then the serving and reboot threads. A second call
// finds running false and returns.
void FakeDevice::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->running)
            return;
        // Reboot threads look at this flag every 10 ms and give up their wait, and reboot starts
        // no new thread once it is false.
        d->running = false;
        const char c = 'x';
        (void)!::write(d->wake[1], &c, 1);
    }
    // Joined without the mutex, because the accept thread may be waiting for it to register a
    // connection.
    d->acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Shutting down wakes threads blocked in a read. The descriptors are closed by those
        // threads themselves, so none is closed twice.
        for (int fd : d->openFds)
            ::shutdown(fd, SHUT_RDWR);
        // The list is moved out so the joins can run without the mutex; each serving thread needs
        // it once more to take its descriptor out of the sets.
        threads.swap(d->threads);
    }
    for (auto& t : threads)
        t.join();
    std::lock_guard<std::mutex> lock(d->mutex);
    ::close(d->listenFd);
    ::close(d->wake[0]);
    ::close(d->wake[1]);
    d->listenFd = d->wake[0] = d->wake[1] = -1;
    d->listeners.clear();
    ::unlink(QFile::encodeName(d->path).constData());
}

// Waits on the listening socket and the wake pipe together. The pipe is looked at first, so a stop
// wins over a connection that arrives at the same moment.
void FakeDevice::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = { { d->listenFd, POLLIN, 0 }, { d->wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(d->mutex);
        // stop may have begun between the poll and taking the lock; the new connection is then
        // closed here instead of being served.
        if (!d->running) {
            ::close(fd);
            return;
        }
        d->openFds.insert(fd);
        // Runs one connection from its first mux message to its end. Taking the descriptor out of
        // all the lists and closing it happen under one lock, so no event or shutdown can reach a
        // number the system has already given to another connection.
        d->threads.emplace_back([this, fd] {
            serveMux(fd);
            std::lock_guard<std::mutex> lock(d->mutex);
            d->openFds.erase(fd);
            d->phoneFds.erase(fd);
            d->listeners.erase(std::remove(d->listeners.begin(), d->listeners.end(), fd), d->listeners.end());
            ::close(fd);
        });
    }
}

// Answers mux requests one after another on a connection until it closes, sends a message with a
// bad length, or asks for Connect. After Connect the same socket carries the phone's protocol and
// does not come back to this loop.
void FakeDevice::serveMux(int fd)
{
    for (;;) {
        quint32 header[4];
        if (!readExactFd(fd, header, sizeof header))
            return;
        const quint32 len = qFromLittleEndian(header[0]);
        const quint32 version = qFromLittleEndian(header[1]);
        const quint32 type = qFromLittleEndian(header[2]);
        const quint32 tag = qFromLittleEndian(header[3]);
        // Below 16 the subtraction for the body size would wrap around. The stream cannot be
        // followed after a bad length, so the connection ends here.
        if (len < kMuxHeaderSize || len > kMaxMuxMessage) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->unknownLocked(QStringLiteral("usbmuxd message of length %1").arg(len));
            return;
        }
        QByteArray body(int(len - kMuxHeaderSize), Qt::Uninitialized);
        if (!readExactFd(fd, body.data(), size_t(body.size())))
            return;
        // The body has been read by now, so the next header starts at the right place and the
        // connection can go on after the refusal.
        if (version != 1 || type != kMuxPlistType) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->unknownLocked(QStringLiteral("usbmuxd binary message version %1 type %2").arg(version).arg(type));
            sendResult(fd, tag, 1);
            continue;
        }
        Plist msg = fromBytes(body);
        const QString what = stringItem(msg.get(), "MessageType");

        if (what == QLatin1String("ListDevices")) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("usbmuxd ListDevices"));
            Plist reply(plist_new_dict());
            plist_t list = plist_new_array();
            for (auto& [udid, p] : d->phones)
                if (p.attached)
                    plist_array_append_item(list, attachedMessage(p));
            plist_dict_set_item(reply.get(), "DeviceList", list);
            sendMux(fd, tag, reply.get());
        } else if (what == QLatin1String("Listen")) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("usbmuxd Listen"));
            sendResult(fd, tag, 0);
            // As the daemon does: first the devices already attached, then the events as they come.
            for (auto& [udid, p] : d->phones) {
                if (p.attached) {
                    Plist ev(attachedMessage(p));
                    sendMux(fd, 0, ev.get());
                }
            }
            // Sending the present phones and joining the listeners happen under the same lock, so
            // a phone attached meanwhile is announced exactly once: either in the loop above or as
            // an event.
            d->listeners.push_back(fd);
        } else if (what == QLatin1String("ReadBUID")) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("usbmuxd ReadBUID"));
            Plist reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "BUID", plist_new_string(d->buid.toUtf8().constData()));
            sendMux(fd, tag, reply.get());
        } else if (what == QLatin1String("ReadPairRecord")) {
            const QString id = stringItem(msg.get(), "PairRecordID");
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("usbmuxd ReadPairRecord ") + id);
            auto it = d->phones.find(id);
            if (it == d->phones.end() || it->second.pairRecord.isEmpty()) {
                sendResult(fd, tag, 2);
            } else {
                Plist reply(plist_new_dict());
                const QByteArray& rec = it->second.pairRecord;
                plist_dict_set_item(
                    reply.get(), "PairRecordData", plist_new_data(rec.constData(), uint64_t(rec.size())));
                sendMux(fd, tag, reply.get());
            }
        } else if (what == QLatin1String("SavePairRecord")) {
            const QString id = stringItem(msg.get(), "PairRecordID");
            const QByteArray data = dataOf(plist_dict_get_item(msg.get(), "PairRecordData"));
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("usbmuxd SavePairRecord ") + id);
            auto it = d->phones.find(id);
            // A record that is not a plist, or one for a phone the fake does not know, is refused
            // and the stored one stays. The phone need not be attached.
            if (it == d->phones.end() || data.isEmpty() || !fromBytes(data)) {
                sendResult(fd, tag, 2);
            } else {
                it->second.pairRecord = data;
                sendResult(fd, tag, 0);
            }
        } else if (what == QLatin1String("DeletePairRecord")) {
            const QString id = stringItem(msg.get(), "PairRecordID");
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("usbmuxd DeletePairRecord ") + id);
            auto it = d->phones.find(id);
            if (it != d->phones.end())
                it->second.pairRecord.clear();
            // Deleting a record that is not there succeeds as well.
            sendResult(fd, tag, 0);
        } else if (what == QLatin1String("Connect")) {
            const quint32 id = quint32(uintItem(msg.get(), "DeviceID"));
            // The client sends the port in network byte order inside the integer. On a
            // little-endian machine lockdown's 62078 (0xF27E) arrives as 32498 (0x7EF2) and is
            // swapped back here.
            const quint16 port = ntohs(quint16(uintItem(msg.get(), "PortNumber")));
            // udid doubles as the verdict: it stays empty when the phone is gone, refuses lockdown
            // or does not own the port, and the Connect is then refused. service stays empty for
            // lockdown.
            QString udid, service;
            ServiceHandler handler;
            std::shared_ptr<TlsIdentity> tls;
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                d->note(QStringLiteral("usbmuxd Connect %1").arg(port));
                Phone* p = d->phoneById(id);
                if (p && port == kLockdownPort) {
                    if (!p->refuseLockdown)
                        udid = p->spec.udid;
                } else if (p) {
                    auto sp = d->servicePorts.find(port);
                    // Port numbers are shared by all phones of the fake, so a port handed out by
                    // one phone must not open through another's DeviceID.
                    if (sp != d->servicePorts.end() && sp->second.udid == p->spec.udid) {
                        udid = p->spec.udid;
                        service = sp->second.service;
                        tls = sp->second.tls;
                        // A copy, looked up at connect time: a handler replaced after StartService
                        // still takes effect, while one replaced later leaves a running connection
                        // alone.
                        handler = d->handlers.value(service);
                        if (!handler)
                            d->unknownLocked(QStringLiteral("connect to service without handler: ") + service);
                    }
                }
                if (udid.isEmpty() || (!service.isEmpty() && !handler)) {
                    sendResult(fd, tag, 3);
                    // A refused Connect leaves the connection in mux mode, and the computer may
                    // send another request on it.
                    continue;
                }
                sendResult(fd, tag, 0);
                // Registered before the lock is released, so an unplug right after the answer
                // already finds this connection and ends it.
                d->phoneFds[fd] = udid;
            }
            // From here on the socket is a raw connection to the phone's service.
            if (service.isEmpty()) {
                serveLockdown(fd, udid);
            } else {
                {
                    std::lock_guard<std::mutex> lock(d->mutex);
                    d->note(QStringLiteral("service ") + service);
                }
                ServiceConnection conn(fd, udid, service);
                QString why;
                if (tls && !conn.startTls(*tls, &why)) {
                    std::lock_guard<std::mutex> lock(d->mutex);
                    d->note(QStringLiteral("service TLS failed: ") + why);
                    return;
                }
                // Called without the mutex. A handler can run for long, and one that calls back
                // into FakeDevice would otherwise lock the mutex a second time and hang.
                handler(conn);
                // A phone's service ends when the computer hangs up; with TLS the computer's close_notify comes
                // first, and it would meet a closed socket.
                if (conn.isTls())
                    conn.drain();
            }
            return;
        } else {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->unknownLocked(QStringLiteral("usbmuxd ") + (what.isEmpty() ? QString::fromUtf8(body) : what));
            sendResult(fd, tag, 1);
        }
    }
}

// One lockdown connection, from the first request until the computer leaves, says Goodbye or is
// cut off. Each request is decided under the mutex, but the answer and any TLS change happen after
// it is released, since they wait for the computer and other threads must go on meanwhile.
void FakeDevice::serveLockdown(int fd, const QString& udid)
{
    ServiceConnection conn(fd, udid, QStringLiteral("lockdown"));
    // The session belongs to this connection, not to the phone: a second lockdown connection
    // starts without one. An empty id means no session.
    QString sessionId;
    QString sessionHost;
    for (;;) {
        // What follows the answer: TLS begins (StartSession) or ends (StopSession).
        std::unique_ptr<TlsIdentity> startTls;
        bool endTls = false;
        Plist req(conn.readPlist(kMaxLockdownMessage));
        if (!req)
            return;
        const QString request = stringItem(req.get(), "Request");
        Plist reply(plist_new_dict());
        plist_dict_set_item(reply.get(), "Request", plist_new_string(request.toUtf8().constData()));
        auto fail = [&](const char* error) { plist_dict_set_item(reply.get(), "Error", plist_new_string(error)); };
        auto success = [&] { plist_dict_set_item(reply.get(), "Result", plist_new_string("Success")); };
        bool close = false;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            // Looked up afresh for each request, because the phone may have been unplugged or its
            // settings changed since the last one.
            auto it = d->phones.find(udid);
            if (it == d->phones.end() || !it->second.attached)
                return; // unplugged
            Phone& phone = it->second;
            const QString domain = stringItem(req.get(), "Domain");
            const QString key = stringItem(req.get(), "Key");
            // Checked before any handling, so the dropped request changes nothing and the computer
            // sees the connection end in place of an answer.
            if (!phone.dropAt.isEmpty() && request == phone.dropAt) {
                d->note(QStringLiteral("lockdown dropped at ") + request);
                return;
            }

            if (request == QLatin1String("QueryType")) {
                d->note(QStringLiteral("lockdown QueryType"));
                plist_dict_set_item(reply.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
            } else if (request == QLatin1String("GetValue")) {
                // Gives entries such as "lockdown GetValue com.apple.mobile.backup/WillEncrypt",
                // "lockdown GetValue DeviceName", or just "lockdown GetValue" when everything is
                // asked for.
                QString entry = QStringLiteral("lockdown GetValue");
                if (!domain.isEmpty())
                    entry += QLatin1Char(' ') + domain + QLatin1Char('/') + key;
                else if (!key.isEmpty())
                    entry += QLatin1Char(' ') + key;
                d->note(entry);
                if (!domain.isEmpty())
                    plist_dict_set_item(reply.get(), "Domain", plist_new_string(domain.toUtf8().constData()));
                if (!key.isEmpty())
                    plist_dict_set_item(reply.get(), "Key", plist_new_string(key.toUtf8().constData()));
                auto dom = phone.domains.find(domain);
                // Borrowed from the phone's dictionary. It has to be copied before it goes into
                // the reply, which frees its contents.
                plist_t value = nullptr;
                if (dom != phone.domains.end())
                    value = key.isEmpty() ? dom->second.get()
                                          : plist_dict_get_item(dom->second.get(), key.toUtf8().constData());
                const bool open = !sessionId.isEmpty();
                // Without a session a named domain or a private key looks the same as a value that
                // does not exist. A request for the whole device dictionary passes here and is
                // filtered below.
                if (value && !open && (!domain.isEmpty() || (!key.isEmpty() && !isPublicValue(key))))
                    value = nullptr;
                if (value && !open && key.isEmpty()) {
                    // The whole dictionary without a session: a new one is built from the public
                    // keys, so the phone's own stays untouched.
                    plist_t shown = plist_new_dict();
                    plist_dict_iter iter = nullptr;
                    plist_dict_new_iter(value, &iter);
                    char* name = nullptr;
                    plist_t item = nullptr;
                    for (plist_dict_next_item(value, iter, &name, &item); name;
                         plist_dict_next_item(value, iter, &name, &item)) {
                        if (isPublicValue(QString::fromUtf8(name)))
                            plist_dict_set_item(shown, name, plist_copy(item));
                        free(name);
                        // libplist allocates the key name at each step. Resetting the pointer
                        // makes sure that the loop's end test sees null once the entries run out.
                        name = nullptr;
                    }
                    free(iter);
                    plist_dict_set_item(reply.get(), "Value", shown);
                } else if (value) {
                    plist_dict_set_item(reply.get(), "Value", plist_copy(value));
                } else {
                    fail("MissingValue");
                }
            } else if (request == QLatin1String("SetValue")) {
                d->note(QStringLiteral("lockdown SetValue ") + domain + QLatin1Char('/') + key);
                plist_t value = plist_dict_get_item(req.get(), "Value");
                // Needs a session, a value and a key; the domain may be empty and then means the
                // device's own dictionary. What is stored lasts through a reboot but not through a
                // new attach, which rebuilds the values.
                if (!sessionId.isEmpty() && value && !key.isEmpty()) {
                    auto& dom = phone.domains[domain];
                    if (!dom)
                        dom.reset(plist_new_dict());
                    plist_dict_set_item(dom.get(), key.toUtf8().constData(), plist_copy(value));
                    success();
                } else {
                    fail(sessionId.isEmpty() ? "NoRunningSession" : "MissingValue");
                }
            } else if (request == QLatin1String("Unpair")) {
                // The phone forgets the computer; pairing again asks its user again.
                d->note(QStringLiteral("lockdown Unpair"));
                const QString hostId = stringItem(plist_dict_get_item(req.get(), "PairRecord"), "HostID");
                if (phone.trusted.erase(hostId)) {
                    // One pending answer is left, so Pair keeps reporting the dialog until the
                    // test sets another answer.
                    phone.answers = { PairAnswer::DialogPending };
                    // A computer that unpairs itself loses its session at once, so StartService
                    // then fails with NoRunningSession, while TLS on the connection carries on.
                    if (hostId == sessionHost)
                        sessionId.clear();
                    success();
                } else {
                    fail("InvalidHostID");
                }
            } else if (request == QLatin1String("Pair") || request == QLatin1String("ValidatePair")) {
                d->note(QStringLiteral("lockdown ") + request);
                // A request without a PairRecord gives null here, hence an empty HostID and the
                // MissingHostID error; the certificate lookups below are not reached then.
                plist_t record = plist_dict_get_item(req.get(), "PairRecord");
                const QString hostId = stringItem(record, "HostID");
                // As a phone checks what the computer sends before it asks its user.
                const QString recordError = hostId.isEmpty() ? QStringLiteral("MissingHostID")
                    : stringItem(record, "SystemBUID").isEmpty()
                    ? QStringLiteral("InvalidPairRecord")
                    : pairCertificatesError(dataOf(plist_dict_get_item(record, "DeviceCertificate")),
                        dataOf(plist_dict_get_item(record, "HostCertificate")),
                        dataOf(plist_dict_get_item(record, "RootCertificate")), phone.key.get());
                // Asks just whether the host is trusted: faults in the record are not reported and
                // no answer is used up. Success is the absence of an Error entry, as it is for
                // Pair.
                if (request == QLatin1String("ValidatePair")) {
                    if (!phone.trusted.count(hostId))
                        fail("InvalidHostID");
                } else if (!recordError.isEmpty()) {
                    d->note(QStringLiteral("lockdown Pair refused: ") + recordError);
                    fail(recordError.toUtf8().constData());
                } else {
                    // With the answers DialogPending, Accept the first Pair is told to wait, and
                    // the second and all later ones are accepted. A refused record does not get
                    // here, so it uses none up.
                    const PairAnswer answer = phone.answers.size() > 1 ? phone.answers.takeFirst()
                                                                       : phone.answers.value(0, PairAnswer::Accept);
                    switch (answer) {
                    case PairAnswer::Accept: {
                        // Updates the phone's side of the pairing alone. The computer's record
                        // appears when the computer sends SavePairRecord to usbmuxd.
                        phone.trusted[hostId] = { dataOf(plist_dict_get_item(record, "DeviceCertificate")),
                            dataOf(plist_dict_get_item(record, "HostCertificate")),
                            dataOf(plist_dict_get_item(record, "RootCertificate")) };
                        const QByteArray bag = QByteArray("fake-escrow-bag-") + udid.toUtf8();
                        plist_dict_set_item(
                            reply.get(), "EscrowBag", plist_new_data(bag.constData(), uint64_t(bag.size())));
                        break;
                    }
                    case PairAnswer::DialogPending:
                        fail("PairingDialogResponsePending");
                        break;
                    case PairAnswer::UserDenied:
                        fail("UserDeniedPairing");
                        break;
                    case PairAnswer::PasswordProtected:
                        fail("PasswordProtected");
                        break;
                    }
                }
            } else if (request == QLatin1String("StartSession")) {
                d->note(QStringLiteral("lockdown StartSession"));
                const QString hostId = stringItem(req.get(), "HostID");
                auto host = phone.trusted.find(hostId);
                if (!sessionId.isEmpty()) {
                    fail("SessionActive");
                } else if (host == phone.trusted.end()) {
                    fail("InvalidHostID");
                } else {
                    sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                    sessionHost = hostId;
                    plist_dict_set_item(reply.get(), "EnableSessionSSL", plist_new_bool(1));
                    plist_dict_set_item(reply.get(), "SessionID", plist_new_string(sessionId.toUtf8().constData()));
                    // Prepared under the lock but begun after the answer has gone out, because the
                    // computer reads that answer in the clear before it starts its handshake.
                    startTls = std::make_unique<TlsIdentity>(tlsIdentity(phone, host->second));
                }
            } else if (request == QLatin1String("StopSession")) {
                d->note(QStringLiteral("lockdown StopSession"));
                // Two empty ids would compare equal, so a StopSession without a session needs the
                // second test to be refused.
                if (stringItem(req.get(), "SessionID") != sessionId || sessionId.isEmpty()) {
                    fail("InvalidSessionID");
                } else {
                    sessionId.clear();
                    success();
                }
                // libimobiledevice ends TLS after the answer, whatever it says.
                endTls = conn.isTls();
            } else if (request == QLatin1String("StartService")) {
                const QString service = stringItem(req.get(), "Service");
                d->note(QStringLiteral("lockdown StartService ") + service);
                plist_dict_set_item(reply.get(), "Service", plist_new_string(service.toUtf8().constData()));
                const QString err = d->serviceErrors.value(service);
                // A missing session is reported ahead of an error set by the test, so a scripted
                // service error shows up only once the computer has a session.
                if (sessionId.isEmpty()) {
                    fail("NoRunningSession");
                } else if (!err.isEmpty()) {
                    fail(err.toUtf8().constData());
                } else {
                    const quint16 port = d->nextPort++;
                    const bool ssl = d->sslServices.contains(service);
                    auto host = phone.trusted.find(sessionHost);
                    std::shared_ptr<TlsIdentity> tls;
                    if (ssl && host != phone.trusted.end())
                        tls = std::make_shared<TlsIdentity>(tlsIdentity(phone, host->second));
                    // The TLS identity is fixed now, from the host that holds this session; the
                    // mux Connect that follows carries no HostID to find it by.
                    d->servicePorts[port] = { udid, service, tls };
                    plist_dict_set_item(reply.get(), "EnableServiceSSL", plist_new_bool(ssl ? 1 : 0));
                    plist_dict_set_item(reply.get(), "Port", plist_new_uint(port));
                }
            } else if (request == QLatin1String("Goodbye")) {
                d->note(QStringLiteral("lockdown Goodbye"));
                success();
                close = true;
            } else {
                d->unknownLocked(
                    QStringLiteral("lockdown ") + (request.isEmpty() ? QString::fromUtf8(toXml(req.get())) : request));
                fail("UnknownRequest");
            }
        }
        // The answer goes out before TLS changes either way: StartSession's travels in the clear,
        // StopSession's still inside TLS.
        if (!conn.writePlist(reply.get(), false) || close)
            return;
        QString why;
        if (startTls && !conn.startTls(*startTls, &why)) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("lockdown TLS failed: ") + why);
            return; // a phone drops a connection whose handshake failed
        }
        if (endTls && !conn.endTls()) {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->note(QStringLiteral("lockdown TLS did not end with close_notify"));
            return;
        }
    }
}

namespace {

// Twenty bytes that depend on the UDID alone. The device name uses byte 0 and the serial number
// bytes 1 to 11, so both stay the same from run to run.
QByteArray udidDigest(const QString& udid) { return QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha1); }

} // namespace

QString ownDeviceName(const QString& udid)
{
    static const char* const owners[] = { "Ann", "Ben", "Cleo", "Dara", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jade" };
    const QByteArray h = udidDigest(udid);
    // The first digest byte modulo the ten names picks the owner: 47 gives entry 7.
    return QString::fromLatin1(owners[quint8(h.at(0)) % (sizeof owners / sizeof *owners)])
        + QString::fromUtf8("\u2019s iPhone");
}

QString ownSerialNumber(const QString& udid)
{
    // Twelve characters of the letters and digits serials use (no I, no O).
    static const char alphabet[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    const QByteArray h = udidDigest(udid);
    // A fixed first letter and eleven characters from the digest make twelve. The alphabet has 34
    // characters; the "- 1" leaves out its closing zero. A byte of 200 gives index 30, a W.
    QString serial = QStringLiteral("F");
    for (int i = 1; i < 12; ++i)
        serial += QLatin1Char(alphabet[quint8(h.at(i)) % (sizeof alphabet - 1)]);
    return serial;
}

QString buildVersionOf(const QString& productVersion)
{
    static const QMap<QString, QString> builds { { QStringLiteral("12.4"), QStringLiteral("16G77") },
        { QStringLiteral("12.4.1"), QStringLiteral("16G102") }, { QStringLiteral("12.5.7"), QStringLiteral("16H81") },
        { QStringLiteral("13.0"), QStringLiteral("17A577") }, { QStringLiteral("13.1.2"), QStringLiteral("17A860") },
        { QStringLiteral("13.7"), QStringLiteral("17H35") }, { QStringLiteral("14.0"), QStringLiteral("18A373") },
        { QStringLiteral("14.2"), QStringLiteral("18B92") }, { QStringLiteral("14.8"), QStringLiteral("18H17") },
        { QStringLiteral("15.0"), QStringLiteral("19A346") }, { QStringLiteral("15.7"), QStringLiteral("19H12") },
        { QStringLiteral("16.0"), QStringLiteral("20A362") }, { QStringLiteral("16.5"), QStringLiteral("20F66") },
        { QStringLiteral("16.5.1"), QStringLiteral("20F75") }, { QStringLiteral("17.0"), QStringLiteral("21A329") },
        { QStringLiteral("17.5"), QStringLiteral("21F79") } };
    const auto it = builds.constFind(productVersion);
    if (it != builds.cend())
        return *it;
    // Others as Apple forms them: the major version plus 4, a letter per minor version, a number.
    const QStringList parts = productVersion.split(QLatin1Char('.'));
    // Missing parts count as 0, and the minor version is held to 0..25 so that it stays a letter.
    // For "16.3.1" this gives 20, D and 60, so "20D60"; for "18" it gives "22A50".
    const int major = parts.value(0).toInt();
    const int minor = qBound(0, parts.value(1).toInt(), 25);
    const int patch = parts.value(2).toInt();
    return QStringLiteral("%1%2%3").arg(major + 4).arg(QChar(QLatin1Char(char('A' + minor)))).arg(50 + 10 * patch);
}

// Fills just the fields the test left empty, working on a copy. The results depend on the UDID and
// the product version, so a phone attached again with the same spec describes itself the same way.
PhoneSpec phoneSpecOf(PhoneSpec spec)
{
    if (spec.deviceName.isEmpty())
        spec.deviceName = ownDeviceName(spec.udid);
    if (spec.serialNumber.isEmpty())
        spec.serialNumber = ownSerialNumber(spec.udid);
    if (spec.buildVersion.isEmpty())
        spec.buildVersion = buildVersionOf(spec.productVersion);
    return spec;
}

// Plugs a phone in: gives it a new DeviceID, rebuilds its lockdown values from the spec, settles
// its trust and tells the listeners. It all happens under one lock, so no connection sees a
// half-built phone.
quint32 FakeDevice::attach(const PhoneSpec& given)
{
    const PhoneSpec spec = phoneSpecOf(given);
    KeyPtr key = deviceKey(spec.udid); // slow the first time: not under the lock
    std::lock_guard<std::mutex> lock(d->mutex);
    Phone& p = d->phones[spec.udid];
    p.key = key;
    // An untrusted phone plugged in again keeps what its user answered (and the computers it trusts) as long as
    // the test keeps it untrusted.
    const bool keepsTrust = p.seen && !p.spec.trusted && !spec.trusted;
    p.spec = spec;
    p.deviceId = d->nextDeviceId++;
    p.attached = true;
    p.seen = true;
    if (!keepsTrust)
        p.answers = { spec.trusted ? PairAnswer::Accept : PairAnswer::DialogPending };
    // Scripted faults and values do not survive an attach, so set them afterwards.
    p.dropAt.clear();
    p.refuseLockdown = false;
    p.domains.clear();
    Plist root(plist_new_dict());
    auto set
        = [&](plist_t dict, const char* key, const QVariant& v) { plist_dict_set_item(dict, key, fromVariant(v)); };
    set(root.get(), "BuildVersion", spec.buildVersion);
    set(root.get(), "DeviceClass", QStringLiteral("iPhone"));
    set(root.get(), "DeviceName", spec.deviceName);
    set(root.get(), "DevicePublicKey", publicKeyPem(p.key.get()));
    set(root.get(), "MobileSubscriberCountryCode", spec.countryCode);
    set(root.get(), "ProductType", spec.productType);
    set(root.get(), "ProductVersion", spec.productVersion);
    set(root.get(), "SerialNumber", spec.serialNumber);
    set(root.get(), "UniqueDeviceID", spec.udid);
    set(root.get(), "WiFiAddress", wifiAddressOf(spec.udid));
    p.domains[QString()] = std::move(root);
    Plist backup(plist_new_dict());
    set(backup.get(), "CloudBackupEnabled", spec.cloudBackupEnabled);
    set(backup.get(), "WillEncrypt", spec.willEncrypt);
    p.domains[QStringLiteral("com.apple.mobile.backup")] = std::move(backup);
    // The oldest iTunes that syncs this iOS: idevicebackup2 writes it into the Info.plist of a backup.
    Plist itunes(plist_new_dict());
    // "16.5" gives 16 and so the first choice below; a version that is not a number counts as 0
    // and gets the last.
    const int major = spec.productVersion.section(QLatin1Char('.'), 0, 0).toInt();
    set(itunes.get(), "MinITunesVersion",
        major >= 13       ? QStringLiteral("12.10.0")
            : major >= 12 ? QStringLiteral("12.8")
                          : QStringLiteral("12.5.1"));
    p.domains[QStringLiteral("com.apple.mobile.iTunes")] = std::move(itunes);
    if (spec.trusted) {
        // Runs at each attach of a trusted phone and makes a new HostID and new certificates, so a
        // record the computer read before the replug no longer opens a session.
        makeTrusted(*d, p);
    } else if (!keepsTrust) {
        p.pairRecord.clear();
        p.trusted.clear();
    }
    Plist ev(attachedMessage(p));
    for (int fd : d->listeners)
        sendMux(fd, 0, ev.get());
    return p.deviceId;
}

namespace {

// The phone's connections end, whatever they were doing. The serving threads see the end on their next read or
// write (a stalled script polls its socket).
void endConnectionsLocked(FakeDevice::State& s, const QString& udid)
{
    for (const auto& [fd, owner] : s.phoneFds)
        if (owner == udid)
            ::shutdown(fd, SHUT_RDWR);
    for (auto sp = s.servicePorts.begin(); sp != s.servicePorts.end();)
        sp = sp->second.udid == udid ? s.servicePorts.erase(sp) : std::next(sp);
}

// Until every listener has read all it was sent, for a few seconds at most. A
// listener then has the event in hand as a computer's has before its user can
// do anything more, and a program that keeps one listener for its whole run
// does not tell a later window of a phone already gone.
void waitListenersRead(const std::vector<int>& listeners)
{
    // Up to 5000 rounds of 1 ms, so about five seconds at least before it gives up. Callers hold
    // the mutex all that time, which keeps the list steady but makes other requests wait.
    for (int round = 0; round < 5000; ++round) {
        const bool read = std::all_of(listeners.cbegin(), listeners.cend(), [](int fd) {
            int unread = 0;
            // SIOCOUTQ reports what was sent and is still unread by the other end of the local
            // socket. A failing ioctl counts as read, so a broken listener does not hold up the
            // test.
            return ::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
        });
        if (read)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the poll step
    }
}

// The event without the cut connections. attached goes false first, so the phone takes no new
// Connect and its open lockdown connections end at their next request.
bool announceDetachLocked(FakeDevice::State& s, const QString& udid)
{
    auto it = s.phones.find(udid);
    if (it == s.phones.end() || !it->second.attached)
        return false;
    it->second.attached = false;
    Plist ev(idMessage("Detached", it->second.deviceId));
    for (int fd : s.listeners)
        sendMux(fd, 0, ev.get());
    waitListenersRead(s.listeners);
    return true;
}

// As with a cable pulled: every connection to the phone ends with the event.
// False when the phone is not attached.
bool unplugLocked(FakeDevice::State& s, const QString& udid)
{
    auto it = s.phones.find(udid);
    if (it == s.phones.end() || !it->second.attached)
        return false;
    // Connections are cut before the event goes out, so a computer that hears Detached finds its
    // connections to the phone already ended.
    endConnectionsLocked(s, udid);
    announceDetachLocked(s, udid);
    return true;
}

} // namespace

void FakeDevice::detach(const QString& udid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    unplugLocked(*d, udid);
}

// Unplugs the phone and, unless comebackMs is negative, plugs it in again from a thread after that
// time. Trust, values and scripted faults are kept, unlike with attach; the phone gets a new
// DeviceID. Does nothing for a phone that is not attached.
void FakeDevice::reboot(const QString& udid, int comebackMs)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!unplugLocked(*d, udid))
        return;
    const auto it = d->phones.find(udid);
    d->note(QStringLiteral("reboot ") + udid);
    if (comebackMs < 0 || !d->running)
        return;
    // Remembered to recognise this very unplug. If the phone left with id 3 and the test attached
    // it as 4 and detached it again, the ids differ and the thread leaves it alone.
    const quint32 gone = it->second.deviceId;
    std::shared_ptr<State> s = d;
    d->threads.emplace_back([s, udid, gone, comebackMs] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(comebackMs);
        // Waits in steps of 10 ms instead of one long sleep, so that stop, which joins this
        // thread, is not held up for the whole comeback time.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                if (!s->running)
                    return;
            }
            if (std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(s->mutex);
        auto p = s->phones.find(udid);
        // Attached or unplugged again by the test meanwhile: that stands.
        if (!s->running || p == s->phones.end() || p->second.attached || p->second.deviceId != gone)
            return;
        p->second.deviceId = s->nextDeviceId++;
        p->second.attached = true;
        Plist ev(attachedMessage(p->second));
        for (int fd : s->listeners)
            sendMux(fd, 0, ev.get());
    });
}

// For a Detached event while service connections stay open. The phone then counts as gone, so a
// later detach does nothing; use endConnections to cut what is left.
void FakeDevice::announceDetach(const QString& udid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    announceDetachLocked(*d, udid);
}

// The phone stays attached and listeners hear nothing. The computer can connect to lockdown again
// but must ask for its services anew.
void FakeDevice::endConnections(const QString& udid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    endConnectionsLocked(*d, udid);
}

// Sends the event alone and changes no trust or record, so the test arranges those first. Nothing
// is sent for a phone that is not attached.
void FakeDevice::notifyPaired(const QString& udid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->phones.find(udid);
    if (it == d->phones.end() || !it->second.attached)
        return;
    Plist ev(idMessage("Paired", it->second.deviceId));
    for (int fd : d->listeners)
        sendMux(fd, 0, ev.get());
}

bool FakeDevice::isAttached(const QString& udid) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->phones.find(udid);
    return it != d->phones.end() && it->second.attached;
}

int FakeDevice::listenerCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->listeners.size());
}

// Replaces what was left of an earlier list; the one answer then holds for all further Pair
// requests.
void FakeDevice::setPairAnswer(const QString& udid, PairAnswer answer)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->phones[udid].answers = { answer };
}

void FakeDevice::setPairAnswers(const QString& udid, const QList<PairAnswer>& answers)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // An empty list becomes a single Accept, so the list is left with an answer to give.
    d->phones[udid].answers = answers.isEmpty() ? QList<PairAnswer> { PairAnswer::Accept } : answers;
}

void FakeDevice::setDropAt(const QString& udid, const QString& request)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->phones[udid].dropAt = request;
}

void FakeDevice::setRefuseLockdown(const QString& udid, bool refuse)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->phones[udid].refuseLockdown = refuse;
}

// Changes the pairing without a replug and without an event. The spec keeps its own trusted flag,
// so a phone attached as untrusted and trusted here keeps that trust when it is attached as
// untrusted again.
void FakeDevice::setTrusted(const QString& udid, bool trusted)
{
    KeyPtr key = deviceKey(udid);
    std::lock_guard<std::mutex> lock(d->mutex);
    Phone& p = d->phones[udid];
    // A phone not attached yet has no key, and makeTrusted needs one for the certificates.
    if (!p.key)
        p.key = key;
    if (trusted) {
        makeTrusted(*d, p);
    } else {
        p.pairRecord.clear();
        p.trusted.clear();
    }
}

bool FakeDevice::hasPairRecord(const QString& udid) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->phones.find(udid);
    return it != d->phones.end() && !it->second.pairRecord.isEmpty();
}

// Creates the domain when it is missing; an empty domain is the device's own dictionary. No
// session is needed here, unlike for the computer's SetValue.
void FakeDevice::setValue(const QString& udid, const QString& domain, const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto& dom = d->phones[udid].domains[domain];
    if (!dom)
        dom.reset(plist_new_dict());
    plist_dict_set_item(dom.get(), key.toUtf8().constData(), fromVariant(value));
}

void FakeDevice::removeValue(const QString& udid, const QString& domain, const QString& key)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto& domains = d->phones[udid].domains;
    auto it = domains.find(domain);
    // Asks for the key first, so removing a value or a domain that is not there does nothing.
    if (it != domains.end() && plist_dict_get_item(it->second.get(), key.toUtf8().constData()))
        plist_dict_remove_item(it->second.get(), key.toUtf8().constData());
}

// Shows the stored value whatever the session rules would hide from a computer, so a test can
// check what a SetValue left behind. An unknown phone, domain or key gives an invalid QVariant.
QVariant FakeDevice::value(const QString& udid, const QString& domain, const QString& key) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto p = d->phones.find(udid);
    if (p == d->phones.end())
        return QVariant();
    auto it = p->second.domains.find(domain);
    if (it == p->second.domains.end())
        return QVariant();
    return toVariant(plist_dict_get_item(it->second.get(), key.toUtf8().constData()));
}

// The text becomes the Error of StartService for this service on all phones; an empty one lets the
// service start again.
void FakeDevice::setServiceError(const QString& service, const QString& error)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (error.isEmpty())
        d->serviceErrors.remove(service);
    else
        d->serviceErrors.insert(service, error);
}

// Read at StartService, so ports handed out before the change keep the mode they were given.
void FakeDevice::setServiceSsl(const QString& service, bool on)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (on)
        d->sslServices.insert(service);
    else
        d->sslServices.remove(service);
}

void FakeDevice::setServiceHandler(const QString& service, ServiceHandler handler)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->handlers.insert(service, std::move(handler));
}

QStringList FakeDevice::log() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->log;
}

// Counts whole entries, not prefixes: "lockdown GetValue" does not count "lockdown GetValue
// DeviceName".
int FakeDevice::logCount(const QString& entry) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->log.count(entry));
}

void FakeDevice::clearLog()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->log.clear();
}

QStringList FakeDevice::unknownRequests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->unknown;
}

// Lets code outside this class, such as a service handler, record a request it does not know. It
// takes the mutex itself, so it must not be called with it held.
void FakeDevice::reportUnknown(const QString& what)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->unknownLocked(what);
}

} // namespace fakedevice
