/*
 * Works on the files of a device through its AFC service. startService() opens the lockdown
 * connection, has lockdown start the service and connects a client to it. The path operations run
 * on that client and record "service not connected" while it is null; their results pass through
 * kept(), which stores the failure and gives the bool. openFile() lends the same client pointer to
 * an AfcFile, and the whole-file copies are loops over such a handle.
 */
#include "device/mobiledevice_afc.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <QBuffer>
#include <QIODevice>

namespace {

constexpr int kCopyChunk = 8192;

// Copies the names out of the library's null-terminated list and frees it, so the caller must not
// touch list afterwards.
QStringList takeList(char** list)
{
    QStringList r;
    if (!list)
        return r;
    for (char** p = list; *p; ++p)
        r.append(QString::fromUtf8(*p));
    afc_dictionary_free(list);
    return r;
}

// Keeps the call's result as the client's failure; true when the call succeeded.
bool kept(DeviceFailure& failure, int code, const QString& path)
{
    failure = afcFailure(code, path);
    return code == AFC_E_SUCCESS;
}

} // namespace

bool _AfcFileInfo::isFile() const { return ifmt.compare(QLatin1String("S_IFREG"), Qt::CaseInsensitive) == 0; }
bool _AfcFileInfo::isDir() const { return ifmt.compare(QLatin1String("S_IFDIR"), Qt::CaseInsensitive) == 0; }
bool _AfcFileInfo::isLink() const { return ifmt.compare(QLatin1String("S_IFLNK"), Qt::CaseInsensitive) == 0; }

AfcFile::~AfcFile() { close(); }

int AfcFile::read(char* buf, int len)
{
    // A negative len is refused because the cast to uint32_t would make it a huge count: -1 would
    // become 4294967295.
    if (!client || handle == 0 || len < 0)
        return -1;
    uint32_t got = 0;
    if (afc_file_read(client, handle, buf, uint32_t(len), &got) != AFC_E_SUCCESS)
        return -1;
    return int(got);
}

int AfcFile::write(const char* buf, int len)
{
    if (!client || handle == 0 || len < 0)
        return -1;
    uint32_t put = 0;
    if (afc_file_write(client, handle, buf, uint32_t(len), &put) != AFC_E_SUCCESS)
        return -1;
    return int(put);
}

int AfcFile::lock(afc_lock_op_t op)
{
    if (!client || handle == 0)
        return 1;
    return afc_file_lock(client, handle, op);
}

void AfcFile::close()
{
    if (handle != 0 && client) {
        afc_file_close(client, handle);
        // Clearing the handle makes a second close() do nothing, so an explicit close() and the
        // destructor can both run.
        handle = 0;
    }
}

mobiledevice_afc::mobiledevice_afc(const QString& udid)
    : iDevice(udid)
{
}

// Runs before the base destructor, so the AFC client is freed while the device handle it was
// opened on still exists.
mobiledevice_afc::~mobiledevice_afc() { closeService(); }

bool mobiledevice_afc::startService()
{
    if (afc) {
        failure = DeviceFailure();
        return true;
    }
    if (!open())
        return false;
    lockdownd_service_descriptor_t service = nullptr;
    int started = lockdownd_start_service(client, AFC_SERVICE_NAME, &service);
    if (started == LOCKDOWN_E_SUCCESS && !service)
        started = LOCKDOWN_E_UNKNOWN_ERROR; // no descriptor to connect with
    failure = lockdownFailure(LockdownCall::StartService, started, QStringLiteral(AFC_SERVICE_NAME));
    if (failure.failed()) {
        if (service)
            lockdownd_service_descriptor_free(service);
        return false;
    }
    const afc_error_t r = afc_client_new(device, service, &afc);
    // The descriptor is needed only to connect, so it is freed here whether or not
    // afc_client_new() succeeded.
    lockdownd_service_descriptor_free(service);
    if (!kept(failure, r, QStringLiteral("/")))
        afc = nullptr;
    return afc != nullptr;
}

void mobiledevice_afc::closeService()
{
    if (afc) {
        afc_client_free(afc);
        afc = nullptr;
    }
}

_AfcFileInfo mobiledevice_afc::fileInfo(const QString& path)
{
    if (!afc) {
        kept(failure, AFC_E_SERVICE_NOT_CONNECTED, path);
        return _AfcFileInfo();
    }
    char** list = nullptr;
    const afc_error_t r = afc_get_file_info(afc, path.toUtf8().constData(), &list);
    // Success without a list is turned into an unknown error, so the loop below never meets a null
    // list.
    if (!kept(failure, r == AFC_E_SUCCESS && !list ? AFC_E_UNKNOWN_ERROR : r, path)) {
        if (list)
            afc_dictionary_free(list);
        return _AfcFileInfo();
    }
    _AfcFileInfo info(path);
    // Keys and values alternate up to a closing null: "st_size", "4096", "st_ifmt", "S_IFREG",
    // null takes two rounds. Testing p[1] as well stops at a key that has no value. Without an
    // st_ifmt entry the record stays invalid, whatever else was read.
    for (char** p = list; p[0] && p[1]; p += 2) {
        const QLatin1String key(p[0]);
        const QString value = QString::fromLatin1(p[1]);
        if (key == QLatin1String("st_ifmt")) {
            info.ifmt = value;
        } else if (key == QLatin1String("st_size")) {
            info.size = value.toLongLong();
        } else if (key == QLatin1String("st_mtime")) {
            // Nanoseconds; whole milliseconds, cut toward zero. Integer division keeps the exact digits where a
            // double (53 bits) would round a present-day count.
            info.mtime = QDateTime::fromMSecsSinceEpoch(value.toLongLong() / 1000000);
        }
    }
    afc_dictionary_free(list);
    return info;
}

// An empty result can mean an empty folder or a failed call; lastFailure() tells the two apart.
QStringList mobiledevice_afc::ls(const QString& path, bool skipDots)
{
    if (!afc) {
        kept(failure, AFC_E_SERVICE_NOT_CONNECTED, path);
        return QStringList();
    }
    char** list = nullptr;
    if (!kept(failure, afc_read_directory(afc, path.toUtf8().constData(), &list), path)) {
        if (list)
            afc_dictionary_free(list);
        return QStringList();
    }
    QStringList names = takeList(list);
    if (skipDots) {
        names.removeAll(QStringLiteral("."));
        names.removeAll(QStringLiteral(".."));
    }
    return names;
}

// Makes one request for the listing and one more for each name, so 100 entries cost 101 requests.
// An entry whose fileInfo() fails, say because it was deleted in between, is left out, and
// lastFailure() then describes the last entry asked for, not the listing.
QList<_AfcFileInfo> mobiledevice_afc::ls_finfo(const QString& path)
{
    QList<_AfcFileInfo> r;
    const QString folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    for (const QString& name : ls(path, true)) {
        _AfcFileInfo info = fileInfo(folder + name);
        if (info.isValid())
            r.append(info);
    }
    return r;
}

bool mobiledevice_afc::mkdir(const QString& path)
{
    return kept(failure, afc ? afc_make_directory(afc, path.toUtf8().constData()) : AFC_E_SERVICE_NOT_CONNECTED, path);
}

bool mobiledevice_afc::del(const QString& path)
{
    return kept(failure,
        afc ? afc_remove_path_and_contents(afc, path.toUtf8().constData()) : AFC_E_SERVICE_NOT_CONNECTED, path);
}

// A failure is recorded against from, even when to is the path the device refused.
bool mobiledevice_afc::rename(const QString& from, const QString& to)
{
    return kept(failure,
        afc ? afc_rename_path(afc, from.toUtf8().constData(), to.toUtf8().constData()) : AFC_E_SERVICE_NOT_CONNECTED,
        from);
}

bool mobiledevice_afc::openFile(const QString& path, afc_file_mode_t mode, AfcFile& file)
{
    if (!afc)
        return kept(failure, AFC_E_SERVICE_NOT_CONNECTED, path);
    // Closing first lets one AfcFile be reused without leaving its earlier handle open on the
    // device. If the new open fails, file stays closed.
    file.close();
    uint64_t h = 0;
    const afc_error_t r = afc_file_open(afc, path.toUtf8().constData(), mode, &h);
    // AfcFile takes a handle of 0 as "not open", so a successful open that gives 0 has to count as
    // a failure.
    if (!kept(failure, r == AFC_E_SUCCESS && h == 0 ? AFC_E_UNKNOWN_ERROR : r, path))
        return false;
    file.client = afc;
    file.handle = h;
    return true;
}

bool mobiledevice_afc::readFile(const QString& path, AfcFile& file) { return openFile(path, AFC_FOPEN_RDONLY, file); }
bool mobiledevice_afc::readWriteFile(const QString& path, AfcFile& file) { return openFile(path, AFC_FOPEN_RW, file); }
bool mobiledevice_afc::writeFile(const QString& path, AfcFile& file) { return openFile(path, AFC_FOPEN_WRONLY, file); }

// When the file cannot be opened, out is left untouched. A read error further on ends the loop
// just as the end of the file does, so out may then hold only the first part.
void mobiledevice_afc::readFileContent(const QString& path, QIODevice& out)
{
    AfcFile file;
    if (!readFile(path, file))
        return;
    char buf[kCopyChunk];
    for (;;) {
        const int n = file.read(buf, kCopyChunk);
        if (n <= 0)
            break;
        out.write(buf, n);
    }
    file.close();
}

QByteArray mobiledevice_afc::readFileContent(const QString& path)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    readFileContent(path, buffer);
    buffer.close();
    return bytes;
}

void mobiledevice_afc::writeFileContent(const QString& path, QIODevice& in)
{
    AfcFile file;
    if (!writeFile(path, file))
        return;
    char buf[kCopyChunk];
    bool failed = false;
    while (!failed) {
        const qint64 n = in.read(buf, kCopyChunk);
        if (n <= 0)
            break;
        // The library may take part of a chunk; a failed or empty write ends the copy.
        for (qint64 done = 0; done < n;) {
            // If 8192 bytes were read and the device took 5000, the next round sends the remaining
            // 3192 from buf + 5000. A result of 0 has to stop the copy, as done would no longer
            // advance.
            const int put = file.write(buf + done, int(n - done));
            if (put <= 0) {
                failed = true;
                break;
            }
            done += put;
        }
    }
    file.close();
}

void mobiledevice_afc::writeFileContent(const QString& path, const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    writeFileContent(path, buffer);
}
