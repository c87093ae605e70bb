// backup2tool: the file operations the device asks for (listing, moves, removals, copy).

#include "device/backup2tool.h"

#include "device/Backup2ToolHook.h"
#include "device/DeviceFailure.h"
#include "device/backup2toolPrivate.h"

#include <libimobiledevice/mobilebackup2.h>

#include <QFileDevice>

using namespace backup2tool_detail;

namespace {

// Turns a store result into the status the device gets: 0 stays 0, 2 becomes -6, the code
// sendFileThrow reports for a missing file, 17 becomes -7, and others change sign, so 5 becomes
// -5.
int statusOf(int storeResult)
{
    if (storeResult == 2)
        return -6;
    if (storeResult == 17)
        return -7;
    return -storeResult;
}

} // namespace

// Replies with a dictionary from item name to type, size and date. A message without a path throws
// and ends the run, while a refused path is only answered with an error.
void backup2tool::sendDirContentsThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const QString path = message.at(1).CFStringQString();
    if (path.isEmpty())
        fail(QStringLiteral("ERROR: Malformed DLContentsOfDirectory message"));
    if (runPath(path).isNull()) {
        const int e = sendStatus(
            client, -QFileDevice::PermissionsError, refusedPathText(path), PlistCFType::createCFDictionary());
        if (e != MOBILEBACKUP2_E_SUCCESS)
            failWith(mobilebackup2Failure(Backup2Call::ListingReply, e));
        return;
    }
    // An empty list still gets a reply: status 0 with an empty dictionary.
    const QList<Backup2ToolHook::DirItem> items = hook->dirContents(root, path);
    PlistCFType listing = PlistCFType::createCFDictionary();
    for (const Backup2ToolHook::DirItem& item : items) {
        PlistCFType entry = PlistCFType::createCFDictionary();
        // Type 2 alone is reported as a directory; any other value passes as a regular file.
        entry.put(QStringLiteral("DLFileType"),
            PlistCFType::createCFString(
                item.type == 2 ? QStringLiteral("DLFileTypeDirectory") : QStringLiteral("DLFileTypeRegular")));
        entry.put(QStringLiteral("DLFileSize"), PlistCFType::createCFNumberInt64(item.size));
        entry.put(QStringLiteral("DLFileModificationDate"), PlistCFType::createCFDate(item.lastModified));
        listing.put(item.name, entry);
    }
    const int e = sendStatus(client, 0, QString(), listing);
    if (e != MOBILEBACKUP2_E_SUCCESS)
        failWith(mobilebackup2Failure(Backup2Call::ListingReply, e));
}

// The message holds a dictionary with sources as keys and targets as values. The first failure
// stops the loop, and moves already done are not undone.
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
        // Both ends are checked, since either one outside the folder could touch another phone's
        // backup. The text names the source when both are refused.
        if (runPath(source).isNull() || runPath(target).isNull()) {
            c = QFileDevice::RenameError;
            errorText = refusedPathText(runPath(source).isNull() ? source : target);
            break;
        }
        c = hook->moveFile(root, source, target, errorText);
        if (c != 0)
            break;
    }
    // A failed move is the device's to handle and is only reported; this call throws just when the
    // reply can't be sent.
    const int e = sendStatus(client, statusOf(c), errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        failWith(mobilebackup2Failure(Backup2Call::MoveReply, e));
}

void backup2tool::removeFilesThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const PlistCFType paths = message.at(1);
    QString errorText;
    // A refused path is not removed and makes the reply an error; the others are removed all the same.
    int c = 0;
    const int count = paths.array_size();
    for (int i = 0; i < count; ++i) {
        const QString path = paths.at(i).CFStringQString();
        if (path.isEmpty())
            continue;
        if (runPath(path).isNull()) {
            // The first refusal sets the code and text, and later ones don't replace it.
            if (c == 0) {
                c = QFileDevice::RemoveError;
                errorText = refusedPathText(path);
            }
            continue;
        }
        QString storeText;
        hook->removeFile(root, path, storeText);
        // Store texts leave the code at 0, so they travel with a success status. The latest text
        // wins until a path is refused; from then on the refusal's text stays.
        if (c == 0 && !storeText.isEmpty())
            errorText = storeText;
    }
    const int e = sendStatus(client, statusOf(c), errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        failWith(mobilebackup2Failure(Backup2Call::RemoveReply, e));
}

void backup2tool::copyItemThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const QString source = message.at(1).CFStringQString();
    const QString target = message.at(2).CFStringQString();
    // Without both paths there is nothing to answer about, so this ends the run, unlike a failed
    // copy.
    if (source.isEmpty() || target.isEmpty())
        fail(QStringLiteral("backup2tool::copyItemThrow: invalid message."));
    QString errorText;
    // Preset for the refused case, which calls no store function; it reaches the device as -14.
    // Otherwise the store's result replaces it.
    int c = QFileDevice::CopyError;
    if (runPath(source).isNull() || runPath(target).isNull())
        errorText = refusedPathText(runPath(source).isNull() ? source : target);
    else
        c = hook->copyFile(root, source, target, errorText);
    const int e = sendStatus(client, statusOf(c), errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        failWith(mobilebackup2Failure(Backup2Call::CopyReply, e));
}
