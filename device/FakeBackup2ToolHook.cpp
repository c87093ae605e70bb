/*
 * Stores only the chosen files of a backup but keeps an index, dname.sqlite, that also lists the
 * dropped ones. beginThrow opens an existing index and reads which container UUIDs belong to which
 * app. For an upload, recvFileBegin adds the row, recvFileOpenWrite decides whether the data is
 * kept, and recvFileEnd records the size. dirContents then answers from the index, so a dropped
 * file still looks present to the device. All of them rest on isFileIncluded for the choice.
 */
#include "device/FakeBackup2ToolHook.h"

#include "device/IOSDevice.h"
#include "device/iDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/UserError.h"

#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <plist/plist.h>

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

const char* const FakeBackup2ToolHook::kPurpleBuddyFileId = "80fa782261261e54bb73c0253e5b6beefb6a2f39";

namespace {

// Gives the first UUID anywhere in the path, in upper case so that sets and lookups can compare
// exactly, or a null string when there is none.
QString uuidOf(const QString& path)
{
    static const QRegularExpression re(QStringLiteral("([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(path);
    return m.hasMatch() ? m.captured(1).toUpper() : QString();
}

// "u/ab/abcd" gives "abcd"; a path without a slash is returned whole.
QString lastComponent(const QString& path) { return path.section(QLatin1Char('/'), -1); }

} // namespace

FakeBackup2ToolHook::FakeBackup2ToolHook()
{
    // Entries must be lower case, because isFileIncluded lowers the name before it looks:
    // "Manifest.db" is found as "manifest.db".
    alwaysIncludedNames = { QStringLiteral("info.plist"), QStringLiteral("status.plist"),
        QStringLiteral("manifest.mbdb"), QStringLiteral("manifest.mbdx"), QStringLiteral("manifest.db"),
        QStringLiteral("manifest.plist"), QString::fromLatin1(kPurpleBuddyFileId) };
}

FakeBackup2ToolHook::~FakeBackup2ToolHook() = default;

void FakeBackup2ToolHook::openIndexThrow(const QDir& root, const QString& udid)
{
    const QString folder = IOSDevice::udidFolder(root.absolutePath(), udid);
    if (folder.isNull())
        vm::fail(QStringLiteral("open dname.sqlite failed. The device's UDID cannot name a folder."));
    QString error;
    if (!dnameDb.open(folder + QStringLiteral("/dname.sqlite"), &error))
        vm::fail(QStringLiteral("open dname.sqlite failed. %1").arg(error));
}

void FakeBackup2ToolHook::beginThrow(QDir root, QString udid)
{
    const QString folder = IOSDevice::udidFolder(root.absolutePath(), udid);
    if (folder.isNull())
        vm::fail(QStringLiteral("backup2tool: the device's UDID cannot name a folder on this computer."));
    const QDir backup(folder);
    const QString index = backup.absoluteFilePath(QStringLiteral("dname.sqlite"));
    // Without Manifest.db an index left in the folder has no backup to go with it. It would report
    // dropped files as present, so it is deleted and the run starts with none.
    if (!QFileInfo::exists(backup.absoluteFilePath(QStringLiteral("Manifest.db"))))
        QFile::remove(index);
    const QFileInfo indexInfo(index);
    // With no index there, opening is left to the first recvFileBegin.
    if (indexInfo.exists() || indexInfo.isSymLink())
        openIndexThrow(root, udid);
    readAppuids(udid);
}

// Fills appUuids and userAppUuids from the apps on the device. A failure is silent and leaves them
// as they were; if they are empty, no file matches a chosen app, and one with a UUID counts as a
// non-app file.
void FakeBackup2ToolHook::readAppuids(const QString& udid)
{
    iDevice dev(udid);
    if (!dev.open())
        return;
    instproxy_client_t ip = nullptr;
    if (instproxy_client_start_service(dev.device, &ip, "VELLOMARINE") != INSTPROXY_E_SUCCESS || !ip)
        return;
    plist_t options = instproxy_client_options_new();
    instproxy_client_options_add(options, "ApplicationType", "User", nullptr);
    // The attribute list ends with the null pointer. Only these three are asked for, as nothing
    // else is read below.
    instproxy_client_options_set_return_attributes(
        options, "CFBundleIdentifier", "Container", "GroupContainers", nullptr);
    plist_t apps = nullptr;
    const instproxy_error_t e = instproxy_browse(ip, options, &apps);
    instproxy_client_options_free(options);
    const PlistCFType result(apps, true); // frees the result on every way out
    if (e == INSTPROXY_E_SUCCESS) {
        for (int i = 0; i < result.array_size(); ++i) {
            const PlistCFType app = result.at(i);
            if (!app.isCFDictionary())
                continue;
            QSet<QString> uuids;
            const QString container = uuidOf(app.get(QStringLiteral("Container")).CFStringQString());
            if (!container.isEmpty())
                uuids.insert(container);
            const PlistCFType groups = app.get(QStringLiteral("GroupContainers"));
            for (const PlistCFType& key : groups.dict_keys()) {
                const QString uuid = uuidOf(groups.get(key.CFStringQString()).CFStringQString());
                if (!uuid.isEmpty())
                    uuids.insert(uuid);
            }
            // One set holds the UUIDs of all user apps together, the map those of each app by
            // bundle identifier; isFileIncluded needs both.
            userAppUuids.unite(uuids);
            appUuids.insert(app.get(QStringLiteral("CFBundleIdentifier")).CFStringQString(), uuids);
        }
    }
    instproxy_client_free(ip);
}

bool FakeBackup2ToolHook::isFileIncluded(const QString& path, QString dname)
{
    const QString name = lastComponent(path);
    if (alwaysIncludedNames.contains(name.toLower()))
        return true;
    // Callers without the device's name rely on the row that recvFileBegin has stored for this
    // file.
    if (dname.isEmpty())
        dname = dnameDb.getDName(name);
    const QString uuid = uuidOf(dname);
    if (!uuid.isEmpty()) {
        for (const QString& id : includedBundleIds) {
            auto it = appUuids.constFind(id);
            if (it != appUuids.constEnd() && it->contains(uuid))
                return true;
        }
    }
    if (!includeNonAppFiles)
        return false;
    if (uuid.isEmpty())
        return true;
    // A UUID of no known user app still counts as a non-app file. With only app A chosen and
    // includeNonAppFiles set, a file of app B is left out, while one with an unknown UUID is kept.
    return !userAppUuids.contains(uuid);
}

QList<Backup2ToolHook::DirItem> FakeBackup2ToolHook::dirContents(QDir root, QString path)
{
    const QString name = lastComponent(path);
    // Snapshot folders are listed from the disk, not from the index.
    if (name.compare(QLatin1String("Snapshot"), Qt::CaseInsensitive) == 0)
        return Backup2ToolHook::dirContents(root, path);
    // A name of one or two characters, such as "ab", is taken as the beginning of the file names
    // in that folder. A longer one asks with an empty prefix and gets the index rows unchanged.
    const QString prefix = name.size() <= 2 ? name : QString();
    const QList<DirItem> rows = dnameDb.items(prefix);
    if (prefix.isEmpty())
        return rows;
    QList<DirItem> items;
    for (const DirItem& row : rows) {
        const QString relative = path + QLatin1Char('/') + row.name;
        // A file left out by choice is reported from its row, since it has no data on disk. A
        // chosen one must really be there and is reported with its size and date on disk; if it is
        // missing it is not listed.
        if (!isFileIncluded(relative, QString())) {
            items.append(row);
            continue;
        }
        const QString local = g_joinPathInside(root.absolutePath(), relative);
        const QFileInfo fi(local);
        if (local.isNull() || !fi.isFile())
            continue;
        DirItem item;
        item.name = fi.fileName();
        item.type = 1;
        item.size = fi.size();
        item.lastModified = fi.lastModified();
        items.append(item);
    }
    return items;
}

void FakeBackup2ToolHook::recvFileBegin(QDir root, QString udid, QString backupPath, QString devicePath)
{
    if (!dnameDb.isOpen())
        openIndexThrow(root, udid);
    // The device path is passed in because the index has no row for this file yet.
    const bool included = isFileIncluded(backupPath, devicePath);
    dnameDb.insert(lastComponent(backupPath), devicePath, included, QDateTime::currentDateTimeUtc());
}

int FakeBackup2ToolHook::recvFileOpenWrite(QDir root, QString backupPath, QFile& file, QString& errorText)
{
    // Has to come after recvFileBegin, whose row gives the device's name for backupPath.
    m_currentDropped = !isFileIncluded(backupPath, QString());
    // Returning 0 with the file still closed tells the engine to drop the data.
    if (m_currentDropped)
        return 0;
    return Backup2ToolHook::recvFileOpenWrite(root, backupPath, file, errorText);
}

void FakeBackup2ToolHook::recvFileEnd(QDir, QString backupPath, unsigned long long size)
{
    // Runs without regard to m_currentDropped, so the index can hold the size of a file that was
    // not stored.
    dnameDb.update(lastComponent(backupPath), QDateTime::currentDateTimeUtc(), qint64(size));
}

int FakeBackup2ToolHook::removeFile(QDir root, QString path, QString& errorText)
{
    const QString name = lastComponent(path);
    // Names shorter than three characters are the prefix folders, which have no row of their own;
    // snapshot paths leave the index alone too.
    if (!path.contains(QLatin1String("snapshot"), Qt::CaseInsensitive) && name.size() >= 3)
        dnameDb.remove(name);
    Backup2ToolHook::removeFile(root, path, errorText);
    return 0;
}

// Answered as done without touching the disk. The folders a kept file needs are made when it is
// opened for writing.
int FakeBackup2ToolHook::copyFile(QDir, QString, QString, QString&) { return 0; }

int FakeBackup2ToolHook::mkdir(QDir, QString, QString&) { return 0; }

// Describes the upload of the last recvFileOpenWrite and holds until the next one.
bool FakeBackup2ToolHook::isDroppingCurrentFile() const { return m_currentDropped; }
