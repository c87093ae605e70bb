/*
 * Plays the phone's side of a backup or restore session from a script of steps, and records what
 * the computer sends back. A connection goes through the version exchange, the Hello and the
 * request, then runs its own copy of the script, and after the last step reads on until the link
 * closes. Steps come from the Mb2Step factories, and whole scripts can be built from a folder on
 * disk. The test and the serving code share one State under a mutex, so the script has to be set
 * before the computer connects, and waitIdle tells when the record has settled.
 */
#include "tests/fakedevice/FakeMobileBackup2.h"

#include <plist/plist.h>

#include <poll.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace fakedevice {

namespace {

constexpr quint32 kMaxName = 1024 * 1024; // what the fake accepts as a name from the computer
// Block lengths are checked against these 67108864 bytes before a buffer is allocated, so a
// garbled length cannot ask for gigabytes.
constexpr quint32 kMaxBlock = 64u * 1024 * 1024;

PlistHandle fromXml(const QByteArray& xml)
{
    plist_t p = nullptr;
    // Empty input skips the parser and gives an empty handle.
    if (!xml.isEmpty())
        plist_from_memory(xml.constData(), uint32_t(xml.size()), &p);
    return PlistHandle(p);
}

QByteArray toXml(plist_t node)
{
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(node, &out, &len);
    // The bytes are copied because libplist's buffer is released right after.
    QByteArray r(out, int(len));
    plist_to_xml_free(out);
    return r;
}

// Frame lengths go out with the high byte first: 261 becomes 00 00 01 05.
QByteArray be32(quint32 v)
{
    const quint32 b = qToBigEndian(v);
    return QByteArray(reinterpret_cast<const char*>(&b), 4);
}

// The length counts UTF-8 bytes, not characters, so a name of one "é" has length 2. An empty name
// would come out as the same four zero bytes that close a file list.
QByteArray nameFrame(const QString& name)
{
    const QByteArray u = name.toUtf8();
    return be32(quint32(u.size())) + u;
}

// Booleans, strings and unsigned integers become plain QVariants that a test can compare directly;
// other node types, such as reals or nested dictionaries, are kept as their XML text.
QVariant simpleValue(plist_t n)
{
    switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(n, &b);
        return QVariant(b != 0);
    }
    case PLIST_STRING:
        return plistString(n);
    case PLIST_UINT:
        return QVariant(qulonglong(plistUInt(n)));
    default:
        return QVariant(plistXml(n));
    }
}

// Writes a step's raw stream and drops the link once a byte limit is reached.
class LimitedWriter
{
public:
    LimitedWriter(ServiceConnection& conn, qint64 limit)
        : m_conn(conn)
        , m_limit(limit)
    {
    }
    bool write(const char* p, qint64 n)
    {
        // A negative limit switches the check off. With a limit of 10 and 8 bytes written, a write
        // of 4 sends 2 bytes and returns false, while a write of 2 still succeeds because the
        // limit may be reached exactly.
        if (m_limit >= 0 && m_written + n > m_limit) {
            const qint64 part = m_limit - m_written;
            if (part > 0)
                m_conn.writeAll(p, size_t(part));
            // Pinned to the limit, so a further non-empty write sends nothing and fails as well.
            m_written = m_limit;
            return false;
        }
        if (!m_conn.writeAll(p, size_t(n)))
            return false;
        m_written += n;
        return true;
    }
    bool write(const QByteArray& b) { return write(b.constData(), b.size()); }

private:
    ServiceConnection& m_conn;
    qint64 m_limit;
    qint64 m_written = 0;
};

} // namespace

struct FakeMobileBackup2::State
{
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    // Handlers now running. It is changed under the mutex, and idle is signalled after each
    // decrement.
    int active = 0;
    FakeDevice* fake = nullptr;
    QList<Mb2Step> script;
    quint64 helloErrorCode = 0;
    bool keepBytes = true;
    Mb2Record record;

    template<typename F>
    void edit(F f)
    {
        // The callback runs with the lock held, and std::mutex is not recursive: it must not call
        // edit again or a method of FakeMobileBackup2 that locks. Reports through unknown are
        // therefore made outside of it.
        std::lock_guard<std::mutex> lock(mutex);
        f(record);
    }
    void unknown(const QString& what) { fake->reportUnknown(QStringLiteral("mobilebackup2: ") + what); }

    void serve(ServiceConnection& conn);
    // Reads the computer's answer to a step: false when the link ended (or the run is over).
    bool readStatus(DeviceLink& link, const QString& after);
    bool readDownload(DeviceLink& link);
    bool upload(ServiceConnection& conn, const Mb2Step& step);
    void drain(DeviceLink& link);
};

Mb2Step Mb2Step::msg(plist_t message, bool awaitStatus)
{
    Mb2Step s;
    s.kind = Message;
    // The message is kept as XML text, so a step can be copied freely without sharing a plist
    // node; serve parses it again when the step is played.
    s.message = toXml(message);
    const QString name = DeviceLink::messageName(message);
    // These three messages are not followed by a wait for a status, whatever the caller asked for.
    // That is why finalReport can leave the flag at its default.
    s.awaitStatus = awaitStatus && name != QLatin1String("DLMessageProcessMessage")
        && name != QLatin1String("DLMessageDisconnect") && name != QLatin1String("DLMessagePurgeDiskSpace");
    // This method takes over the node it is given: the caller must neither use nor free it
    // afterwards. The name had to be read first.
    plist_free(message);
    return s;
}

Mb2Step Mb2Step::msg(const char* name, std::initializer_list<plist_t> args, bool awaitStatus)
{
    // Builds the array [name, args...]. The arguments then belong to the array and are freed with
    // it by the other overload.
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string(name));
    for (plist_t a : args)
        plist_array_append_item(array, a);
    return msg(array, awaitStatus);
}

Mb2Step Mb2Step::upload(const QList<Mb2UploadFile>& files, quint64 totalSize, double progress)
{
    Mb2Step s;
    s.kind = Upload;
    s.files = files;
    // The announced total is given separately from the files and is not checked against their
    // sizes, so a script can announce a different one.
    s.totalSize = totalSize;
    s.progress = progress;
    return s;
}

Mb2Step Mb2Step::download(const QStringList& paths, double progress)
{
    Mb2Step s;
    s.kind = Download;
    s.paths = paths;
    s.progress = progress;
    return s;
}

Mb2Step Mb2Step::rawBytes(const QByteArray& bytes)
{
    Mb2Step s;
    s.kind = Raw;
    s.raw = bytes;
    return s;
}

Mb2Step Mb2Step::drop()
{
    Mb2Step s;
    s.kind = Drop;
    return s;
}

Mb2Step Mb2Step::stall(int ms)
{
    Mb2Step s;
    s.kind = Stall;
    s.stallMs = ms;
    return s;
}

Mb2Step Mb2Step::stallUntil(std::function<bool()> released, int timeoutMs)
{
    // The timeout stays as the upper bound: the stall ends when released returns true or the time
    // is up, whichever comes first.
    Mb2Step s = stall(timeoutMs);
    s.released = std::move(released);
    return s;
}

Mb2Step Mb2Step::then(std::function<QList<Mb2Step>(const Mb2Record&)> next)
{
    Mb2Step s;
    s.kind = Then;
    s.next = std::move(next);
    return s;
}

Mb2Step Mb2Step::rebootAfterRun(int comebackMs)
{
    Mb2Step s;
    s.kind = Reboot;
    // Shares the stallMs field with the stall steps; here it is the delay handed to the fake's
    // reboot once the run is over.
    s.stallMs = comebackMs;
    return s;
}

Mb2Step Mb2Step::setLockdownValue(const QString& domain, const QString& key, const QVariant& value)
{
    Mb2Step s;
    s.kind = SetValue;
    s.domain = domain;
    // The key travels as the single entry of paths, where serve picks it up again.
    s.paths = QStringList { key };
    s.value = value;
    return s;
}

Mb2Step Mb2Step::finalReport(const QVariant& code, const QString& description, const QString& content)
{
    // An invalid code leaves ErrorCode out of the report altogether, whereas finalReport(0) sends
    // an ErrorCode of 0. Empty texts are left out too.
    plist_t dict = plist_new_dict();
    if (code.isValid())
        plist_dict_set_item(dict, "ErrorCode", plist_new_uint(quint64(code.toLongLong())));
    if (!description.isEmpty())
        plist_dict_set_item(dict, "ErrorDescription", plist_new_string(description.toUtf8().constData()));
    if (!content.isEmpty())
        plist_dict_set_item(dict, "Content", plist_new_string(content.toUtf8().constData()));
    return msg("DLMessageProcessMessage", { dict });
}

FakeMobileBackup2::FakeMobileBackup2(FakeDevice& fake)
    : d(std::make_shared<State>())
{
    d->fake = &fake;
    // The handler shares ownership of the State, so a run in progress keeps it alive even if this
    // object goes away.
    std::shared_ptr<State> state = d;
    fake.setServiceHandler(QStringLiteral("com.apple.mobilebackup2"), [state](ServiceConnection& conn) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->active;
        }
        state->serve(conn);
        // Whichever way serve returns, control comes through here, which keeps the count balanced
        // and wakes waitIdle.
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->active;
        state->idle.notify_all();
    });
}

void FakeMobileBackup2::setScript(const QList<Mb2Step>& steps)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->script = steps;
}

void FakeMobileBackup2::setKeepBytes(bool keep)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->keepBytes = keep;
}

void FakeMobileBackup2::setHelloErrorCode(quint64 code)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->helloErrorCode = code;
}

Mb2Record FakeMobileBackup2::record() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->record;
}

bool FakeMobileBackup2::waitIdle(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    // Returns false if a run is still going at the timeout. With no connection being served it
    // returns true at once, also when the computer has not connected yet, so wait for the start of
    // the run by other means.
    return d->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return d->active == 0; });
}

void FakeMobileBackup2::clearRecord()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->record = Mb2Record();
}

QStringList FakeMobileBackup2::filesOf(const QString& folder)
{
    QStringList files;
    const QDir base(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(base.relativeFilePath(it.next()));
    // Sorted because the directory iterator promises no order; scripts made from the same folder
    // then list the files alike.
    files.sort();
    return files;
}

QList<Mb2UploadFile> FakeMobileBackup2::uploadsOfFolder(
    const QString& folder, const QString& udid, const std::function<QString(const QString&)>& devicePath)
{
    QList<Mb2UploadFile> uploads;
    for (const QString& rel : filesOf(folder)) {
        QFile f(QDir(folder).filePath(rel));
        if (!f.open(QIODevice::ReadOnly))
            qFatal("fake device: cannot read %s", qPrintable(f.fileName()));
        Mb2UploadFile u;
        // Without a mapping function, "ab/abcd" gets the device path "/var/mobile/Backup/ab/abcd";
        // its backup path is the udid, a slash and "ab/abcd".
        u.devicePath = devicePath ? devicePath(rel) : QStringLiteral("/var/mobile/Backup/") + rel;
        u.backupPath = udid + QLatin1Char('/') + rel;
        u.data = f.readAll();
        uploads.append(u);
    }
    return uploads;
}

QList<Mb2Step> FakeMobileBackup2::backupScript(
    const QString& folder, const QString& udid, const std::function<QString(const QString&)>& devicePath)
{
    // As a phone sends them: never Info.plist (the computer writes that one), Status.plist last.
    QList<Mb2UploadFile> files;
    QList<Mb2UploadFile> status;
    for (const Mb2UploadFile& f : uploadsOfFolder(folder, udid, devicePath)) {
        // Strips the udid and its slash again, so only files at the top of the backup match the
        // two names below.
        const QString rel = f.backupPath.mid(udid.size() + 1);
        if (rel == QLatin1String("Status.plist"))
            status.append(f);
        else if (rel != QLatin1String("Info.plist"))
            files.append(f);
    }
    files += status;
    // Summed after the selection, so the announced size leaves out Info.plist.
    quint64 total = 0;
    for (const Mb2UploadFile& f : files)
        total += quint64(f.data.size());
    // A phone makes the folders before it uploads into them.
    QList<Mb2Step> steps { Mb2Step::msg("DLMessageGetFreeDiskSpace", {}) };
    QStringList folders;
    for (const Mb2UploadFile& f : files) {
        // Drops the last path part: "U/ab/abcd" gives "U/ab" and "U/Status.plist" gives "U". A
        // folder is listed once, at its first file.
        const QString dir = f.backupPath.section(QLatin1Char('/'), 0, -2);
        if (!folders.contains(dir))
            folders.append(dir);
    }
    for (const QString& dir : folders)
        steps.append(Mb2Step::msg("DLMessageCreateDirectory", { plist_new_string(dir.toUtf8().constData()) }));
    steps.append(Mb2Step::upload(files, total, 50.0));
    steps.append(Mb2Step::finalReport(0));
    return steps;
}

QList<Mb2Step> FakeMobileBackup2::restoreScript(const QString& folder, const QString& udid)
{
    // Asks for every file in the folder, Info.plist and Status.plist included, unlike
    // backupScript.
    QStringList paths;
    for (const QString& rel : filesOf(folder))
        paths.append(udid + QLatin1Char('/') + rel);
    return { Mb2Step::download(paths, 10.0), Mb2Step::finalReport(0) };
}

// --- serving ---------------------------------------------------------------------------------------------------

void FakeMobileBackup2::State::serve(ServiceConnection& conn)
{
    QList<Mb2Step> steps;
    quint64 helloCode = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The run works on its own copy: setScript during a run affects the next connection, and
        // steps added by Then do not reach the stored script.
        steps = script;
        helloCode = helloErrorCode;
        ++record.connections;
    }
    DeviceLink link(conn);
    if (!link.versionExchange(300, 0))
        return; // the computer went away or answered nonsense: the library reports that itself

    PlistHandle hello = link.receiveProcessMessage();
    if (!hello)
        return;
    if (plistString(plist_dict_get_item(hello.get(), "MessageName")) != QLatin1String("Hello")) {
        unknown(QStringLiteral("expected Hello, got ") + plistXml(hello.get()));
        return;
    }
    QList<double> versions;
    plist_t supported = plist_dict_get_item(hello.get(), "SupportedProtocolVersions");
    // If the Hello has no version list, the loop is skipped and an empty list is recorded.
    for (uint32_t i = 0; supported && i < plist_array_get_size(supported); ++i) {
        double v = 0;
        plist_get_real_val(plist_array_get_item(supported, i), &v);
        versions.append(v);
    }
    edit([&](Mb2Record& r) { r.helloVersions = versions; });

    plist_t response = plist_new_dict();
    plist_dict_set_item(response, "MessageName", plist_new_string("Response"));
    plist_dict_set_item(response, "ErrorCode", plist_new_uint(helloCode));
    if (helloCode == 0)
        plist_dict_set_item(response, "ProtocolVersion", plist_new_real(2.1));
    if (!link.sendProcessMessage(response))
        return;
    // A refused Hello ends the session here: no request is read, no step is played and scriptDone
    // is not set by this run.
    if (helloCode != 0) {
        drain(link);
        return;
    }

    PlistHandle request = link.receiveProcessMessage();
    if (!request) {
        drain(link);
        return;
    }
    // What the phone says of itself, for the metadata of the backup it makes.
    QVariantMap lockdown;
    for (const char* key :
        { "BuildVersion", "DeviceName", "ProductType", "ProductVersion", "SerialNumber", "UniqueDeviceID" }) {
        const QVariant v = fake->value(conn.udid(), QString(), QLatin1String(key));
        // Values the fake does not have are left out instead of being stored as invalid entries.
        if (v.isValid())
            lockdown.insert(QLatin1String(key), v);
    }
    edit([&](Mb2Record& r) {
        r.lockdown = lockdown;
        r.request = plistString(plist_dict_get_item(request.get(), "MessageName"));
        r.targetIdentifier = plistString(plist_dict_get_item(request.get(), "TargetIdentifier"));
        r.sourceIdentifier = plistString(plist_dict_get_item(request.get(), "SourceIdentifier"));
        // Options hold for the request they came with: a full backup asked for once is not every later one.
        r.options.clear();
        r.optionKeys.clear();
        r.requestValues.clear();
        plist_dict_iter top = nullptr;
        plist_dict_new_iter(request.get(), &top);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(request.get(), top, &key, &value);
            // libplist signals the end of the dictionary with a null key. The key is a copy to be
            // freed here, while the value still belongs to the dictionary.
            if (!key)
                break;
            const plist_type t = plist_get_node_type(value);
            // Just the strings and booleans at the top level are kept here; the Options dictionary
            // is recorded separately below with its other types too.
            if (t == PLIST_STRING || t == PLIST_BOOLEAN)
                r.requestValues.insert(QString::fromUtf8(key), simpleValue(value));
            free(key);
        }
        free(top);
        plist_t opts = plist_dict_get_item(request.get(), "Options");
        if (opts && plist_get_node_type(opts) == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(opts, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(opts, it, &key, &value);
                if (!key)
                    break;
                r.optionKeys.append(QString::fromUtf8(key));
                r.options.insert(QString::fromUtf8(key), simpleValue(value));
                free(key);
            }
            free(it);
        }
    });

    // A Reboot step is only noted and takes effect after the script and the drain. It has to stand
    // before the final report, since later steps are not reached, and an early return drops it.
    // With several, the last one counts.
    std::optional<int> rebootComeback;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        // A copy, because Then inserts into steps, which can move the elements while this one is
        // in use.
        const Mb2Step step = steps.at(i);
        switch (step.kind) {
        case Mb2Step::Reboot:
            rebootComeback = step.stallMs;
            break;
        case Mb2Step::SetValue:
            fake->setValue(conn.udid(), step.domain, step.paths.value(0), step.value);
            break;
        case Mb2Step::Message: {
            PlistHandle m = fromXml(step.message);
            if (!link.send(m.get()))
                return;
            if (step.awaitStatus && !readStatus(link, DeviceLink::messageName(m.get())))
                return;
            // The final report ends the run: what a script has after it is never played.
            if (DeviceLink::messageName(m.get()) == QLatin1String("DLMessageProcessMessage"))
                i = steps.size();
            break;
        }
        case Mb2Step::Upload: {
            plist_t array = plist_new_array();
            plist_array_append_item(array, plist_new_string("DLMessageUploadFiles"));
            // The message is [name, empty dictionary, progress, total size]; the file frames
            // follow it as raw bytes outside the message framing.
            plist_array_append_item(array, plist_new_dict());
            plist_array_append_item(array, plist_new_real(step.progress));
            plist_array_append_item(array, plist_new_uint(step.totalSize));
            const bool sent = link.send(array);
            plist_free(array);
            // Without the end of the list the computer waits for the next name: no status follows.
            if (!sent || !upload(conn, step)
                || (step.endOfList && !readStatus(link, QStringLiteral("DLMessageUploadFiles"))))
                return;
            break;
        }
        case Mb2Step::Download: {
            plist_t paths = plist_new_array();
            for (const QString& p : step.paths)
                plist_array_append_item(paths, plist_new_string(p.toUtf8().constData()));
            if (!link.sendMessage("DLMessageDownloadFiles", { paths, plist_new_dict(), plist_new_real(step.progress) })
                || !readDownload(link))
                return;
            break;
        }
        case Mb2Step::Raw:
            // No answer is awaited: the next step follows as soon as the bytes are written.
            if (!conn.writeAll(step.raw.constData(), size_t(step.raw.size())))
                return;
            break;
        case Mb2Step::Drop:
            // Leaves without draining, so the run stops here with scriptDone not set by it.
            return;
        case Mb2Step::Then: {
            Mb2Record seen;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The function gets a snapshot and runs without the lock, so it may itself call
                // record() or another locking method.
                seen = record;
            }
            const QList<Mb2Step> more = step.next ? step.next(seen) : QList<Mb2Step>();
            for (qsizetype k = 0; k < more.size(); ++k)
                steps.insert(i + 1 + k, more.at(k));
            break;
        }
        case Mb2Step::Stall: {
            // Silent until the time is up or the test lets it go. The computer closing the link (or the fake
            // stopping) ends the script here: the rest is not played.
            QElapsedTimer stalled;
            stalled.start();
            for (;;) {
                const qint64 left = step.stallMs - stalled.elapsed();
                if (left <= 0 || (step.released && step.released()))
                    break;
                // Only a hang-up or an error wakes the poll; data the computer sends meanwhile
                // stays unread until a later step.
                pollfd p { conn.fd(), POLLRDHUP, 0 };
                // With a release function the wait is cut into slices of at most 10 ms so that it
                // is asked again; otherwise one poll covers the time left.
                if (::poll(&p, 1, int(step.released ? qMin<qint64>(left, 10) : left)) > 0) {
                    drain(link);
                    return;
                }
            }
            break;
        }
        }
    }
    // Set before the drain, so a test can see the script as done while the computer still has the
    // link open.
    edit([](Mb2Record& r) { r.scriptDone = true; });
    drain(link);
    if (rebootComeback) {
        edit([](Mb2Record& r) { r.rebooted = true; });
        // Comes after the drain, so the computer has closed its side, or the link has failed,
        // before the device reboots.
        fake->reboot(conn.udid(), *rebootComeback);
    }
}

bool FakeMobileBackup2::State::upload(ServiceConnection& conn, const Mb2Step& step)
{
    // The limit counts the raw stream of this step across its files, names and length fields
    // included, but not the DLMessageUploadFiles message before it.
    LimitedWriter out(conn, step.dropAfterBytes);
    for (const Mb2UploadFile& f : step.files) {
        if (!out.write(nameFrame(f.devicePath)) || !out.write(nameFrame(f.backupPath)))
            return false;
        if (f.rawBlocks) {
            // Given blocks go out verbatim, without an added end marker: they have to bring their
            // own if the file is to end.
            if (!out.write(f.blocks))
                return false;
            continue;
        }
        // A block size of 0 is raised to 1, or the loop would not advance.
        const quint32 blockSize = qMax<quint32>(1, f.blockSize);
        for (qint64 pos = 0; pos < f.data.size(); pos += blockSize) {
            const qint64 n = qMin<qint64>(blockSize, f.data.size() - pos);
            // The length includes the code byte. Five bytes in blocks of 4 give length 5 with 4
            // bytes, then length 2 with 1 byte; the end marker after them has length 1. An empty
            // file has the end marker alone.
            const QByteArray head = be32(quint32(n + 1)) + char(0x0C);
            if (!out.write(head) || !out.write(f.data.constData() + pos, n))
                return false;
        }
        // The error block takes the place of the end marker, after whatever data the file has. A
        // text of 3 bytes gives length 4.
        if (f.remoteError) {
            if (!out.write(be32(quint32(f.remoteErrorText.size() + 1)) + char(0x0B) + f.remoteErrorText))
                return false;
        } else if (!out.write(be32(1) + char(0x00))) {
            return false;
        }
    }
    // A zero name length closes the list. A step without it still counts as sent, and serve then
    // skips the status.
    return !step.endOfList || out.write(be32(0));
}

bool FakeMobileBackup2::State::readStatus(DeviceLink& link, const QString& after)
{
    PlistHandle reply = link.receive();
    if (!reply)
        return false;
    const QString name = DeviceLink::messageName(reply.get());
    // The name is recorded before it is judged, so unexpected messages show up in the record as
    // well.
    edit([&](Mb2Record& r) { r.messagesFromComputer.append(name); });
    if (name == QLatin1String("DLMessageStatusResponse")) {
        Mb2StatusResponse s;
        s.after = after;
        // Index 0 holds the message name; code, text and value follow at 1, 2 and 3.
        s.code = qint64(plistUInt(plist_array_get_item(reply.get(), 1)));
        s.text = plistString(plist_array_get_item(reply.get(), 2));
        s.valueXml = plistXml(plist_array_get_item(reply.get(), 3));
        edit([&](Mb2Record& r) { r.statuses.append(s); });
        return true;
    }
    // A disconnect in place of a status ends the run without a report; anything else is reported
    // as unknown.
    if (name != QLatin1String("DLMessageDisconnect"))
        unknown(QStringLiteral("expected a status response to %1, got %2").arg(after, plistXml(reply.get())));
    return false;
}

// Reads the files the computer sends: a name frame, then blocks up to an end code, repeated until
// a name length of 0, after which the status is due. False ends the run, be it for a lost link, a
// bad length or code, or a message in place of a frame.
bool FakeMobileBackup2::State::readDownload(DeviceLink& link)
{
    ServiceConnection& conn = link.connection();
    bool keep = true;
    // Uses edit merely for its lock. The setting is read once, so a change applies from the next
    // download on.
    edit([&](Mb2Record&) { keep = keepBytes; });
    auto readRaw = [&](void* p, size_t n) {
        if (!conn.readExact(p, n))
            return false;
        // Keeps the stream as it came, lengths and names included; with keep off nothing is
        // stored, but parsing goes on the same.
        if (keep)
            edit([&](Mb2Record& r) { r.rawFromComputer.append(static_cast<const char*>(p), int(n)); });
        return true;
    };
    // A DL message where a frame was due: the computer left the download (a cancel).
    auto isMessage = [&](const QByteArray& bytes) {
        // The four length bytes are already consumed by then, so a message shows itself by the
        // binary plist signature at the start of the payload.
        if (!bytes.startsWith("bplist00"))
            return false;
        plist_t m = nullptr;
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &m);
        PlistHandle msg(m);
        edit([&](Mb2Record& r) { r.messagesFromComputer.append(DeviceLink::messageName(msg.get())); });
        return true;
    };
    for (;;) {
        quint32 be = 0;
        if (!readRaw(&be, 4))
            return false;
        const quint32 len = qFromBigEndian(be);
        if (len == 0)
            break;
        if (len > kMaxName) {
            unknown(QStringLiteral("download name of %1 bytes").arg(len));
            return false;
        }
        QByteArray name(int(len), Qt::Uninitialized);
        if (!readRaw(name.data(), len))
            return false;
        if (isMessage(name))
            return false;
        Mb2SentFile file;
        file.path = QString::fromUtf8(name);
        for (;;) {
            quint32 blen = 0;
            if (!readRaw(&blen, 4))
                break;
            blen = qFromBigEndian(blen);
            // Recorded before the check, so a test can also see a length that was refused.
            file.blockLengths.append(blen);
            if (blen == 0 || blen > kMaxBlock) {
                unknown(QStringLiteral("download block of %1 bytes for %2").arg(blen).arg(file.path));
                break;
            }
            QByteArray block(int(blen), Qt::Uninitialized);
            if (!readRaw(block.data(), blen))
                break;
            if (isMessage(block)) {
                // The length belonged to the message, not to a block of this file.
                file.blockLengths.removeLast();
                break;
            }
            const char code = block.at(0);
            if (code == 0x0C) {
                if (keep)
                    file.data.append(block.constData() + 1, block.size() - 1);
                // Counted even when the bytes are not kept. Blocks of length 5 and 2 make a size
                // of 5, as each has one code byte.
                file.size += block.size() - 1;
            } else if (code == 0x00 || code == 0x06) {
                file.endCode = code;
                break;
            } else {
                unknown(QStringLiteral("download block code %1 for %2").arg(int(code)).arg(file.path));
                break;
            }
        }
        // Just the two end codes set endCode here, so leaving the loop otherwise marks the file as
        // incomplete. It is still recorded with what had arrived before the run ends.
        const bool complete = file.endCode >= 0;
        edit([&](Mb2Record& r) { r.sentFiles.append(file); });
        if (!complete)
            return false;
    }
    return readStatus(link, QStringLiteral("DLMessageDownloadFiles"));
}

void FakeMobileBackup2::State::drain(DeviceLink& link)
{
    // What the computer sends until it closes the link (the library's DLMessageDisconnect, usually).
    for (;;) {
        PlistHandle m = link.receive();
        // The loop ends when nothing more can be received, not at DLMessageDisconnect, so messages
        // after a disconnect are recorded and reported too.
        if (!m)
            return;
        const QString name = DeviceLink::messageName(m.get());
        edit([&](Mb2Record& r) { r.messagesFromComputer.append(name); });
        if (name != QLatin1String("DLMessageDisconnect"))
            unknown(QStringLiteral("message after the end of the script: ") + plistXml(m.get()));
    }
}

} // namespace fakedevice
