// backup2tool: the file operations the device asks for (listing, moves, removals, copy).

#include "device/backup2tool.h"

#include "device/Backup2ToolHook.h"
#include "device/backup2toolPrivate.h"

#include <libimobiledevice/mobilebackup2.h>

using namespace backup2tool_detail;

namespace {

int statusOf(int storeResult)
{
    if (storeResult == 2)
        return -6;
    if (storeResult == 17)
        return -7;
    return -storeResult;
}

} // namespace

void backup2tool::sendDirContentsThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const QString path = message.at(1).CFStringQString();
    if (path.isEmpty())
        fail(QStringLiteral("ERROR: Malformed DLContentsOfDirectory message"));
    const QList<Backup2ToolHook::DirItem> items = hook->dirContents(root, path);
    PlistCFType listing = PlistCFType::createCFDictionary();
    for (const Backup2ToolHook::DirItem& item : items) {
        PlistCFType entry = PlistCFType::createCFDictionary();
        entry.put(QStringLiteral("DLFileType"),
            PlistCFType::createCFString(
                item.type == 2 ? QStringLiteral("DLFileTypeDirectory") : QStringLiteral("DLFileTypeRegular")));
        entry.put(QStringLiteral("DLFileSize"), PlistCFType::createCFNumberInt64(item.size));
        entry.put(QStringLiteral("DLFileModificationDate"), PlistCFType::createCFDate(item.lastModified));
        listing.put(item.name, entry);
    }
    const int e = sendStatus(client, 0, QString(), listing);
    if (e != MOBILEBACKUP2_E_SUCCESS)
        fail(QStringLiteral("backup2tool::sendDirContentsThrow, Could not send status response, error %1").arg(e));
}

void backup2tool::moveFilesThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const PlistCFType pairs = message.at(1);
    QString errorText;
    int c = 0;
    const QList<PlistCFType> keys = pairs.dict_keys();
    for (const PlistCFType& key : keys) {
        const QString source = key.CFStringQString();
        const QString target = pairs.get(source).CFStringQString();
        if (source.isEmpty() || target.isEmpty())
            continue;
        c = hook->moveFile(root, source, target, errorText);
        if (c != 0)
            break;
    }
    const int e = sendStatus(client, statusOf(c), errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        fail(QStringLiteral("backup2tool::moveFilesThrow: Could not send status response, error %1.").arg(e));
}

void backup2tool::removeFilesThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const PlistCFType paths = message.at(1);
    QString errorText;
    const int count = paths.array_size();
    for (int i = 0; i < count; ++i) {
        const QString path = paths.at(i).CFStringQString();
        if (!path.isEmpty())
            hook->removeFile(root, path, errorText);
    }
    const int e = sendStatus(client, 0, errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        fail(QStringLiteral("backup2tool::removeFilesThrow: Could not send status response, error %1.").arg(e));
}

void backup2tool::copyItemThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const QString source = message.at(1).CFStringQString();
    const QString target = message.at(2).CFStringQString();
    if (source.isEmpty() || target.isEmpty())
        fail(QStringLiteral("backup2tool::copyItemThrow: invalid message."));
    QString errorText;
    const int c = hook->copyFile(root, source, target, errorText);
    const int e = sendStatus(client, statusOf(c), errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        fail(QStringLiteral("backup2tool::copyItemThrow: Could not send status response, error %1.").arg(e));
}
