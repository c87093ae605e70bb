/*
 * Serves the AFC protocol from a local folder, so that the real client library can list, read and
 * change files as on a phone. Each connection gets a Session, which reads packets in a loop, turns
 * them into file operations and answers them one by one. The sessions and the test share a State:
 * it holds the folder, the record of requests, and the failures and hook the test has chosen.
 * Every known request is recorded there before it is carried out, so a chosen failure leaves the
 * folder as it was.
 */
#include "tests/fakedevice/FakeAfc.h"

#include "tests/fakedevice/FakeDevice.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QtEndian>

#include <map>
#include <mutex>

namespace fakedevice {

namespace {

constexpr char kMagic[8] = { 'C', 'F', 'A', '6', 'L', 'P', 'A', 'A' };
// Eight bytes of magic and four 64-bit little-endian numbers: the whole length, the length of the
// header part, the packet number and the operation, 8 + 4 * 8 = 40.
constexpr quint64 kHeaderSize = 40;
// Larger than anything the library sends (its reads and writes are far below), small enough to refuse junk.
constexpr quint64 kMaxPacket = 64ull * 1024 * 1024;

// These numbers go over the wire and must stay as they are. OpStatus, OpData and OpFileOpenResult
// are used for answers only; handle() treats them as unknown when they arrive as requests.
enum Operation : quint64 {
    OpStatus = 0x01,
    OpData = 0x02,
    OpReadDir = 0x03,
    OpRemovePath = 0x08,
    OpMakeDir = 0x09,
    OpGetFileInfo = 0x0A,
    OpFileOpen = 0x0D,
    OpFileOpenResult = 0x0E,
    OpFileRead = 0x0F,
    OpFileWrite = 0x10,
    OpFileClose = 0x14,
    OpRenamePath = 0x18,
    OpFileLock = 0x1B,
    OpRemovePathAndContents = 0x22,
};

// Gives 0 when fewer than eight bytes are left. As handles start at 1, a file request that is too
// short finds no open file and is answered with InvalidArg.
quint64 le64(const QByteArray& b, int at)
{
    return at + 8 <= b.size() ? qFromLittleEndian<quint64>(b.constData() + at) : 0;
}

// The NUL-terminated text that starts at `at`; `next` is set past its NUL (or to the end).
QString cString(const QByteArray& b, int at, int* next = nullptr)
{
    // For the rename data "/a", NUL, "/b", NUL the first call ends at 2 and sets next to 3, where
    // the second text starts. Without a NUL, next lies beyond the end, and a second call then
    // gives an empty text.
    int end = b.indexOf('\0', at);
    if (end < 0)
        end = b.size();
    if (next)
        *next = end + 1;
    return at < b.size() ? QString::fromUtf8(b.constData() + at, end - at) : QString();
}

// devicePath keeps the path just as the client sent it, since the request record and the read
// failures go by that text and not by the local path.
struct OpenFile
{
    std::unique_ptr<QFile> file;
    QString devicePath;
    quint64 mode = 0;
};

} // namespace

// Shared by the test's thread and the sessions. The mutex guards the requests, failures, read
// offsets and hook; root is set once in the constructor, before a session can exist, and is read
// without it.
struct FakeAfc::State
{
    QString root;
    mutable std::mutex mutex;
    QStringList requests;
    QMap<QString, quint64> failures;
    QMap<QString, qint64> readFailsAt;
    std::function<void(const QString&)> hook;

    // The local path of a device path, or an empty text when it would leave the folder.
    QString local(const QString& devicePath) const
    {
        // The added slash makes "Photos" and "/Photos" the same file, and cleaning turns "/a/../b"
        // into "/b".
        const QString clean = QDir::cleanPath(QLatin1Char('/') + devicePath);
        if (clean.contains(QLatin1String("/../")) || clean.endsWith(QLatin1String("/.."))
            || devicePath.contains(QChar(0)))
            return QString();
        return clean == QLatin1String("/") ? root : root + clean;
    }

    // Records the request; gives the failure the test chose for it (Success: none).
    quint64 note(const QString& entry)
    {
        // The hook is copied under the lock but called after its release, so it may call
        // requests() or setFailure() without deadlocking. The failure has been picked by then: one
        // set by the hook counts from the next request on.
        std::function<void(const QString&)> h;
        quint64 failure = Success;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.append(entry);
            h = hook;
            // Keys are prefixes, walked in sorted order, and the first match wins. With both
            // "FileRead " and "FileRead /a" set, a read of /a gets the failure of the shorter one.
            for (auto it = failures.constBegin(); it != failures.constEnd(); ++it)
                if (entry.startsWith(it.key())) {
                    failure = it.value();
                    break;
                }
        }
        if (h)
            h(entry);
        return failure;
    }

    qint64 failOffset(const QString& devicePath) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return readFailsAt.value(devicePath, -1);
    }
};

namespace {

// Lives as long as one connection. Handles and the packet number belong to it, and files the
// client left open are closed when it is destroyed.
class Session
{
public:
    Session(FakeAfc::State& s, ServiceConnection& c, FakeDevice& dev)
        : st(s)
        , conn(c)
        , device(dev)
    {
    }

    void run()
    {
        for (;;) {
            char header[kHeaderSize];
            // A failed read means the link has ended, which is the normal way out of the loop.
            if (!conn.readExact(header, sizeof header))
                return;
            // After a wrong magic the start of the next packet cannot be found, so the session
            // ends instead of answering.
            if (memcmp(header, kMagic, sizeof kMagic) != 0) {
                device.reportUnknown(QStringLiteral("afc: packet without the AFC magic"));
                return;
            }
            const quint64 entire = qFromLittleEndian<quint64>(header + 8);
            const quint64 thisLen = qFromLittleEndian<quint64>(header + 16);
            packetNum = qFromLittleEndian<quint64>(header + 24);
            const quint64 op = qFromLittleEndian<quint64>(header + 32);
            // These checks must come before the subtractions below, which would otherwise wrap
            // around; the upper limit also keeps both sizes within int.
            if (thisLen < kHeaderSize || entire < thisLen || entire > kMaxPacket) {
                device.reportUnknown(QStringLiteral("afc: bad packet lengths %1/%2").arg(thisLen).arg(entire));
                return;
            }
            // The header part holds the operation's arguments, the payload the bytes to write. For
            // thisLen 48 and entire 60 that is 8 bytes of data, such as a handle, and 12 of
            // payload.
            QByteArray data(int(thisLen - kHeaderSize), Qt::Uninitialized);
            QByteArray payload(int(entire - thisLen), Qt::Uninitialized);
            if (!conn.readExact(data.data(), size_t(data.size()))
                || !conn.readExact(payload.data(), size_t(payload.size())))
                return;
            if (!handle(op, data, payload))
                return;
        }
    }

private:
    bool send(quint64 op, const QByteArray& data)
    {
        QByteArray packet(int(kHeaderSize), '\0');
        memcpy(packet.data(), kMagic, sizeof kMagic);
        // As a phone does, data answers carry their bytes after the header part (this_length = header only): the
        // library reads those in a loop, while the header part must arrive in one receive.
        const quint64 thisLen = op == OpStatus ? kHeaderSize + quint64(data.size()) : kHeaderSize;
        // 100 bytes of OpData give an entire length of 140 and a this length of 40; a status with
        // its 8-byte code gives 48 for both.
        qToLittleEndian<quint64>(kHeaderSize + quint64(data.size()), packet.data() + 8);
        qToLittleEndian<quint64>(thisLen, packet.data() + 16);
        // The answer repeats the request's number so that the client can match the two.
        qToLittleEndian<quint64>(packetNum, packet.data() + 24);
        qToLittleEndian<quint64>(op, packet.data() + 32);
        packet += data;
        return conn.writeAll(packet.constData(), size_t(packet.size()));
    }

    bool status(quint64 code)
    {
        QByteArray b(8, '\0');
        qToLittleEndian<quint64>(code, b.data());
        return send(OpStatus, b);
    }

    static QByteArray strings(const QStringList& list)
    {
        QByteArray b;
        for (const QString& s : list) {
            b += s.toUtf8();
            b += '\0';
        }
        return b;
    }

    bool fileInfo(const QString& path)
    {
        const QString loc = st.local(path);
        struct stat sb;
        // lstat() does not follow links, so a link is described as itself and is found even when
        // its target is missing.
        if (loc.isEmpty() || ::lstat(QFile::encodeName(loc).constData(), &sb) != 0)
            return status(FakeAfc::ObjectNotFound);
        const char* fmt = S_ISDIR(sb.st_mode) ? "S_IFDIR" : S_ISLNK(sb.st_mode) ? "S_IFLNK" : "S_IFREG";
        // AFC times are nanoseconds in one number: 5 s and 7 ns become 5000000007. The same value
        // serves as the birth time below.
        const quint64 mtime = quint64(sb.st_mtim.tv_sec) * 1000000000ull + quint64(sb.st_mtim.tv_nsec);
        QStringList kv { QStringLiteral("st_size"), QString::number(qint64(sb.st_size)), QStringLiteral("st_blocks"),
            QString::number(qint64(sb.st_blocks)), QStringLiteral("st_nlink"), QString::number(quint64(sb.st_nlink)),
            QStringLiteral("st_ifmt"), QLatin1String(fmt), QStringLiteral("st_mtime"), QString::number(mtime),
            QStringLiteral("st_birthtime"), QString::number(mtime) };
        return send(OpData, strings(kv));
    }

    bool readDir(const QString& path)
    {
        const QString loc = st.local(path);
        const QFileInfo fi(loc);
        // Unlike fileInfo(), this follows links, so a link with a missing target is not found
        // here.
        if (loc.isEmpty() || !fi.exists())
            return status(FakeAfc::ObjectNotFound);
        if (!fi.isDir())
            return status(FakeAfc::InvalidArg);
        // The two dot entries are put in front by hand and excluded from the listing, so they
        // appear once and first. Sorting by name keeps the answer the same from run to run.
        QStringList names { QStringLiteral("."), QStringLiteral("..") };
        names += QDir(loc).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        return send(OpData, strings(names));
    }

    bool open(quint64 mode, const QString& path)
    {
        const QString loc = st.local(path);
        if (loc.isEmpty())
            return status(FakeAfc::PermDenied);
        if (QFileInfo(loc).isDir())
            return status(FakeAfc::ObjectIsDir);
        QIODevice::OpenMode m;
        switch (mode) {
        case 1: // read only
            m = QIODevice::ReadOnly;
            break;
        case 2: // read and write, created when missing
            m = QIODevice::ReadWrite;
            break;
        case 3: // write only, created, truncated
            m = QIODevice::WriteOnly | QIODevice::Truncate;
            break;
        case 4: // read and write, created, truncated
            m = QIODevice::ReadWrite | QIODevice::Truncate;
            break;
        case 5: // append
            m = QIODevice::WriteOnly | QIODevice::Append;
            break;
        case 6: // read and append
            m = QIODevice::ReadWrite | QIODevice::Append;
            break;
        default:
            return status(FakeAfc::InvalidArg);
        }
        // Only mode 1 needs an existing file, the others create it. Without this check, a missing
        // file would fail in open() and be answered as PermDenied.
        if (mode == 1 && !QFileInfo::exists(loc))
            return status(FakeAfc::ObjectNotFound);
        auto f = std::make_unique<QFile>(loc);
        if (!f->open(m))
            return status(FakeAfc::PermDenied);
        // Handles count up and are not reused within a session, so one that has been closed stays
        // invalid.
        const quint64 h = nextHandle++;
        files[h] = OpenFile { std::move(f), path, mode };
        QByteArray b(8, '\0');
        qToLittleEndian<quint64>(h, b.data());
        return send(OpFileOpenResult, b);
    }

    bool read(OpenFile& of, quint64 size)
    {
        const qint64 failAt = st.failOffset(of.devicePath);
        const qint64 pos = of.file->pos();
        // With a failure at 10, a read of 16 from position 0 is cut to 10 bytes, and the next one,
        // at position 10, gets the error. An offset of 0 fails the first read.
        if (failAt >= 0 && pos >= failAt)
            return status(FakeAfc::ReadError);
        qint64 n = qint64(qMin<quint64>(size, kMaxPacket));
        if (failAt >= 0)
            n = qMin(n, failAt - pos);
        const QByteArray bytes = of.file->read(n);
        // No bytes alone are no error: at the end of the file an empty OpData goes out, which
        // tells the client to stop.
        if (bytes.isNull() && of.file->error() != QFileDevice::NoError)
            return status(FakeAfc::ReadError);
        return send(OpData, bytes);
    }

    // The result says whether the answer could be written, not whether the operation worked. After
    // a refused request the session goes on; false ends it.
    bool handle(quint64 op, const QByteArray& data, const QByteArray& payload)
    {
        // File requests carry their handle in the first eight bytes; null means that this session
        // has no such file open.
        auto fileOf = [&](const QByteArray& d) -> OpenFile* {
            auto it = files.find(le64(d, 0));
            return it == files.end() ? nullptr : &it->second;
        };
        switch (op) {
        case OpGetFileInfo: {
            const QString path = cString(data, 0);
            if (const quint64 f = st.note(QStringLiteral("GetFileInfo ") + path))
                return status(f);
            return fileInfo(path);
        }
        case OpReadDir: {
            const QString path = cString(data, 0);
            if (const quint64 f = st.note(QStringLiteral("ReadDir ") + path))
                return status(f);
            return readDir(path);
        }
        case OpMakeDir: {
            const QString path = cString(data, 0);
            if (const quint64 f = st.note(QStringLiteral("MakeDir ") + path))
                return status(f);
            const QString loc = st.local(path);
            // mkpath() also makes missing parents and succeeds when the folder is already there.
            return status(!loc.isEmpty() && QDir().mkpath(loc) ? FakeAfc::Success : FakeAfc::PermDenied);
        }
        case OpRemovePath:
        case OpRemovePathAndContents: {
            const QString path = cString(data, 0);
            const bool all = op == OpRemovePathAndContents;
            if (const quint64 f
                = st.note((all ? QStringLiteral("RemovePathAndContents ") : QStringLiteral("RemovePath ")) + path))
                return status(f);
            const QString loc = st.local(path);
            const QFileInfo fi(loc);
            // The AFC area itself cannot be removed, only what is in it.
            if (loc.isEmpty() || loc == st.root)
                return status(FakeAfc::PermDenied);
            // exists() follows links, so a link whose target is gone needs the second test to be
            // removable.
            if (!fi.exists() && !fi.isSymLink())
                return status(FakeAfc::ObjectNotFound);
            bool ok;
            // A link to a folder is removed as a link; going into it would delete the target's
            // contents.
            if (fi.isDir() && !fi.isSymLink())
                ok = all ? QDir(loc).removeRecursively() : QDir().rmdir(loc);
            else
                ok = QFile::remove(loc);
            // A folder that is not empty: the phone answers an unknown error, which the library reads so.
            return status(ok ? FakeAfc::Success : FakeAfc::UnknownError);
        }
        case OpRenamePath: {
            int next = 0;
            const QString from = cString(data, 0, &next);
            const QString to = cString(data, next);
            if (const quint64 f = st.note(QStringLiteral("RenamePath %1 %2").arg(from, to)))
                return status(f);
            const QString a = st.local(from), b = st.local(to);
            if (a.isEmpty() || b.isEmpty())
                return status(FakeAfc::PermDenied);
            if (!QFileInfo::exists(a))
                return status(FakeAfc::ObjectNotFound);
            // QFile::rename() does not replace an existing file, so the target goes first. When
            // the target is a folder, this removal fails, then the rename does too, and the answer
            // is PermDenied.
            QFile::remove(b);
            return status(QFile::rename(a, b) ? FakeAfc::Success : FakeAfc::PermDenied);
        }
        case OpFileOpen: {
            // The mode takes the first eight bytes, and the path follows it.
            const quint64 mode = le64(data, 0);
            const QString path = cString(data, 8);
            if (const quint64 f = st.note(QStringLiteral("FileOpen %1 %2").arg(path).arg(mode)))
                return status(f);
            return open(mode, path);
        }
        case OpFileRead: {
            OpenFile* of = fileOf(data);
            const quint64 size = le64(data, 8);
            // A read with an unknown handle is recorded too, with "?" for the path, before it is
            // refused.
            if (const quint64 f
                = st.note(QStringLiteral("FileRead %1 %2").arg(of ? of->devicePath : QStringLiteral("?")).arg(size)))
                return status(f);
            return of ? read(*of, size) : status(FakeAfc::InvalidArg);
        }
        case OpFileWrite: {
            OpenFile* of = fileOf(data);
            if (const quint64 f = st.note(QStringLiteral("FileWrite %1 %2")
                                              .arg(of ? of->devicePath : QStringLiteral("?"))
                                              .arg(payload.size())))
                return status(f);
            if (!of)
                return status(FakeAfc::InvalidArg);
            // Mode 1 is read only. QFile buffers what it writes, so a test should look at the
            // local file only after the close.
            if (of->mode == 1)
                return status(FakeAfc::PermDenied);
            return status(of->file->write(payload) == payload.size() ? FakeAfc::Success : FakeAfc::WriteError);
        }
        // No lock is taken: the request is recorded and a known handle is told that it worked.
        case OpFileLock: {
            OpenFile* of = fileOf(data);
            if (const quint64 f = st.note(
                    QStringLiteral("FileLock %1 %2").arg(of ? of->devicePath : QStringLiteral("?")).arg(le64(data, 8))))
                return status(f);
            return status(of ? FakeAfc::Success : FakeAfc::InvalidArg);
        }
        case OpFileClose: {
            OpenFile* of = fileOf(data);
            // A failure chosen for the close returns before the erase, so the handle stays open
            // and usable.
            if (const quint64 f = st.note(QStringLiteral("FileClose ") + (of ? of->devicePath : QStringLiteral("?"))))
                return status(f);
            if (!of)
                return status(FakeAfc::InvalidArg);
            // Erasing the entry destroys the QFile, which flushes and closes it; of must not be
            // used afterwards.
            files.erase(le64(data, 0));
            return status(FakeAfc::Success);
        }
        default:
            device.reportUnknown(QStringLiteral("afc operation 0x%1").arg(op, 0, 16));
            return status(FakeAfc::OpNotSupported);
        }
    }

    FakeAfc::State& st;
    ServiceConnection& conn;
    FakeDevice& device;
    quint64 packetNum = 0;
    quint64 nextHandle = 1;
    std::map<quint64, OpenFile> files;
};

} // namespace

FakeAfc::FakeAfc(const QString& rootFolder)
    : d(std::make_shared<State>())
{
    // Made absolute and cleaned so that local() can append "/..." directly and the test for the
    // root folder can compare plain text.
    d->root = QDir::cleanPath(QDir(rootFolder).absolutePath());
}

FakeAfc::~FakeAfc() = default;

// The handler shares ownership of the State, so it stays valid after this object is gone. The
// device is held only as a plain pointer and must outlive the sessions.
void FakeAfc::install(FakeDevice& device)
{
    std::shared_ptr<State> state = d;
    FakeDevice* dev = &device;
    device.setServiceHandler(
        QStringLiteral("com.apple.afc"), [state, dev](ServiceConnection& conn) { Session(*state, conn, *dev).run(); });
}

QString FakeAfc::root() const { return d->root; }

QStringList FakeAfc::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

// Counts by prefix, so "FileRead /a" also counts reads of "/ab".
int FakeAfc::requestCount(const QString& prefix) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    int n = 0;
    for (const QString& r : d->requests)
        n += r.startsWith(prefix) ? 1 : 0;
    return n;
}

// Forgets only the record; chosen failures, read offsets and the hook stay in force.
void FakeAfc::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->requests.clear();
}

// Success takes the entry for this very prefix away. It cannot exempt one path from a shorter
// prefix that also matches.
void FakeAfc::setFailure(const QString& requestPrefix, quint64 status)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (status == Success)
        d->failures.remove(requestPrefix);
    else
        d->failures[requestPrefix] = status;
}

// The hook runs inside the session, before the request is carried out, so the client waits until
// it returns. An empty function turns it off.
void FakeAfc::setRequestHook(std::function<void(const QString&)> hook)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->hook = std::move(hook);
}

// The path must be spelled as the client spells it when opening: "a" and "/a" are different keys
// here. A negative offset removes the entry.
void FakeAfc::setReadFailsAt(const QString& devicePath, qint64 offset)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (offset < 0)
        d->readFailsAt.remove(devicePath);
    else
        d->readFailsAt[devicePath] = offset;
}

} // namespace fakedevice
