/*
 * Holds one backup or restore conversation with a device's mobilebackup2 service. runThrow calls
 * innerRunThrow, which connects, sends the request and then answers the device's messages until
 * one of them ends the run, a cancel is seen or something throws. A non-zero result becomes one
 * worded exception in runThrow. A finished run and a cancelled one both return normally, and
 * m_completed tells them apart. The handles of a run live in a Run on the stack, so an exception
 * releases them too.
 */
#include "device/backup2tool.h"

#include "device/Backup2ToolHook.h"
#include "device/DeviceFailure.h"
#include "device/IOSDevice.h"
#include "device/backup2toolPrivate.h"
#include "device/iDevice.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <plist/plist.h>

#include <QFileDevice>
#include <QMutexLocker>

#include <cstdlib>

using namespace backup2tool_detail;

namespace {

// Builds the options of a "Restore" request. Full mode writes all five switches; minimal mode
// writes the last three only when they are set to one particular value. With reboot and don't-copy
// true and remove false, minimal mode therefore sends RestoreSystemFiles, RestorePreserveSettings
// and RestoreDontCopyBackup, and leaves the other two keys out.
PlistCFType restoreOptions(const _backup2tool_req& req)
{
    PlistCFType opts = PlistCFType::createCFDictionary();
    opts.put(QStringLiteral("RestoreSystemFiles"), PlistCFType::createCFBoolean(req.restoreSystemFiles));
    opts.put(QStringLiteral("RestorePreserveSettings"), PlistCFType::createCFBoolean(req.restorePreserveSettings));
    if (!req.minimalOptions) {
        opts.put(QStringLiteral("RestoreShouldReboot"), PlistCFType::createCFBoolean(req.restoreShouldReboot));
        opts.put(QStringLiteral("RestoreDontCopyBackup"), PlistCFType::createCFBoolean(req.restoreDontCopyBackup));
        opts.put(QStringLiteral("RemoveItemsNotRestored"), PlistCFType::createCFBoolean(req.removeItemsNotRestored));
    } else {
        if (!req.restoreShouldReboot)
            opts.put(QStringLiteral("RestoreShouldReboot"), PlistCFType::createCFBoolean(false));
        if (req.restoreDontCopyBackup)
            opts.put(QStringLiteral("RestoreDontCopyBackup"), PlistCFType::createCFBoolean(true));
        if (req.removeItemsNotRestored)
            opts.put(QStringLiteral("RemoveItemsNotRestored"), PlistCFType::createCFBoolean(true));
    }
    if (!req.password.isEmpty())
        opts.put(QStringLiteral("Password"), PlistCFType::createCFString(req.password));
    return opts;
}

// The messages that carry their progress number at index 3 of the message array;
// DLMessageUploadFiles has it at index 2 and is handled by the caller.
bool isProgressAt3(const QString& name)
{
    return name == QLatin1String("DLMessageDownloadFiles") || name == QLatin1String("DLMessageMoveFiles")
        || name == QLatin1String("DLMessageMoveItems") || name == QLatin1String("DLMessageRemoveFiles")
        || name == QLatin1String("DLMessageRemoveItems");
}

} // namespace

// The handles of one run, released once in the order the device expects, on every way out: the service
// descriptor, the lockdown client, the mobilebackup2 client, the device.
struct backup2tool::Run
{
    explicit Run(const QString& udid)
        : dev(udid)
    {
    }
    // A copy would free the same handles a second time.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { release(); }

    void freeService()
    {
        if (service)
            lockdownd_service_descriptor_free(service);
        service = nullptr;
    }
    void freeLockdown()
    {
        if (dev.client)
            lockdownd_client_free(dev.client);
        dev.client = nullptr;
    }
    // Each pointer is cleared once freed, so this may run again: after the final report has
    // released everything, the destructor finds nothing left to do.
    void release()
    {
        freeService();
        freeLockdown();
        if (mb2)
            mobilebackup2_client_free(mb2);
        mb2 = nullptr;
        if (dev.device)
            idevice_free(dev.device);
        dev.device = nullptr;
    }

    iDevice dev; // the device handle and the lockdown client
    lockdownd_service_descriptor_t service = nullptr;
    mobilebackup2_client_t mb2 = nullptr;
};

namespace backup2tool_detail {

int sendStatus(mobilebackup2_client_private* client, int code, const QString& text, const PlistCFType& value)
{
    // The UTF-8 bytes need a variable of their own, because the library reads them through a bare
    // pointer during the call.
    const QByteArray t = text.toUtf8();
    return mobilebackup2_send_status_response(
        client, code, text.isEmpty() ? nullptr : t.constData(), static_cast<plist_t>(value.ref()));
}

// Reads a plist number as a double, whether it is stored as a real or as an integer. NaN serves as
// the "no real here" mark, since 0 is a valid progress value; an item that is no number at all
// gives def.
double numberAsDouble(const PlistCFType& item, double def)
{
    const double real = item.CFNumberDouble(qQNaN());
    if (!qIsNaN(real))
        return real;
    return item.isCFNumber() ? double(item.CFNumberInt64(0)) : def;
}

} // namespace backup2tool_detail

_backup2tool_req::_backup2tool_req(backup2tool_op op)
    : op(op)
{
}

backup2tool::backup2tool(QString udid, QDir root, QSharedPointer<Backup2ToolHook> hook, QObject* parent)
    : QObject(parent)
    , udid(std::move(udid))
    , root(std::move(root))
    , hook(std::move(hook))
{
    // Null when the UDID is no plain name: such a run is refused before anything is touched.
    backupPath = IOSDevice::udidFolder(this->root.absolutePath(), this->udid);
    // The members are meant here, hence this->: the parameters of the same names have already been
    // moved from. With a null backupPath the root only fills the field, as innerRunThrow refuses
    // the run.
    backupDir = QDir(backupPath.isNull() ? this->root.absolutePath() : backupPath);
    // From here on hook is not null, so the run calls it without a test.
    if (!this->hook)
        this->hook = QSharedPointer<Backup2ToolHook>::create();
}

backup2tool::~backup2tool() = default;

// Turns a path named by the device into an absolute one, or into a null string when it leaves this
// device's own backup folder. Callers must test for null before they touch the disk.
QString backup2tool::runPath(const QString& path) const
{
    if (backupPath.isNull())
        return QString();
    const QString abs = g_joinPathInside(root.absolutePath(), path);
    const QString base = QDir::cleanPath(backupDir.absolutePath());
    // The added slash keeps out neighbours that merely share the beginning: with the base /b/abc,
    // /b/abc/x passes and /b/abcd/x does not. The base folder itself is allowed.
    if (abs.isNull() || (abs != base && !abs.startsWith(base + QLatin1Char('/'))))
        return QString();
    return abs;
}

// Only sets a flag, under the mutex because the cancel can come from another thread than the run.
// The run ends when the message loop next looks at it, so a message being handled is finished
// first.
void backup2tool::setCancel()
{
    QMutexLocker lock(&mutex);
    cancelRequested = true;
}

bool backup2tool::isCancel()
{
    QMutexLocker lock(&mutex);
    return cancelRequested;
}

void backup2tool::cancel() { setCancel(); }

// Runs the request and throws one message for any non-zero result; a result of 0 returns quietly,
// even when the device sent some text with it.
void backup2tool::runThrow(_backup2tool_req req)
{
    QString text;
    const int result = innerRunThrow(req, text);
    if (result == 0)
        return;
    text = text.trimmed();

    // The result code is replaced by a known one when the text shows the cause. The first match
    // wins, so a text about Find My iPhone gives -37 whatever else it says. Without a text the
    // result goes on unchanged.
    int code = result;
    if (!text.isEmpty()) {
        if (text.contains(QLatin1String("Find My iPhone must be disabled"), Qt::CaseInsensitive)) {
            code = -37;
        } else if (text.contains(QLatin1String("could not send"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("could only send"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("Could not receive"), Qt::CaseInsensitive)) {
            code = -10;
        } else if (result == 100 || text.contains(QLatin1String("Insufficient free"), Qt::CaseInsensitive)) {
            code = -36;
        } else if (text.contains(QLatin1String("Failed to move the incomplete restore directory into place at path"),
                       Qt::CaseInsensitive)) {
            // Only the text gains a hint here; the code stays the device's own, so the default
            // case below words it.
            text = tr("Please restart your iPhone first.") + QLatin1String("<br/><br/>") + text;
        }
    }

    QString message = QStringLiteral("error code:%1. ").arg(code);
    switch (code) {
    case -37: {
        const QString url = AppSettings::findMyIphoneHelpUrl();
        // The message is shown as HTML, so the address is escaped, and without an address plain
        // words stand in for the link.
        const QString link = url.isEmpty()
            ? QStringLiteral("this tutorial")
            : QStringLiteral("<a href=\"%1\">this tutorial</a>").arg(url.toHtmlEscaped());
        message += tr("Please follow ") + link
            + tr(" to disable \"Find my iPhone\" first and then restart your iPhone to try again.");
        break;
    }
    case -36:
        message += req.op == 1
            ? tr("Insufficient free disk space on device to restore. Not enough free disk space on your Device.")
            : tr("Insufficient free disk space on drive to back up. Not enough free disk space on your computer.");
        break;
    case -10:
        message += tr("Error attaching to device. Please Keep your iPhone connected and active.");
        break;
    default:
        if (text.isEmpty())
            message += tr("Please restart your iPhone to try again.");
        break;
    }
    // The device's own text stays in the message, as callers search it: IOSMobileRestoreThread
    // looks for "MBErrorDomain/205" there to decide whether to delete the backup.
    if (!text.isEmpty())
        message += QLatin1String("<br/><br/>") + text;
    fail(message);
}

int backup2tool::innerRunThrow(_backup2tool_req req, QString& errorText)
{
    // Cleared before the first way out, so that a run cancelled early does not show the result of
    // the one before.
    m_completed = false;
    // A cancel that came while the job prepared the run stands: the device is not asked at all.
    if (isCancel())
        return 0;
    lastProgress = 0;
    if (backupPath.isNull())
        fail(QStringLiteral("backup2tool: the device's UDID cannot name a folder on this computer."));

    hook->beginThrow(root, udid);

    // Declared before connecting, so that handles opened by a connectThrow that fails halfway are
    // released as well.
    Run run(udid);
    connectThrow(req, run);
    sendRequestThrow(req, run);
    return messageLoopThrow(run, errorText);
}

// Opens the device, starts the backup service through lockdown, connects the mobilebackup2 client
// and agrees on a protocol version. Each step needs the handle from the one before, and the first
// failure throws.
void backup2tool::connectThrow(const _backup2tool_req& req, Run& run)
{
    const auto cannotOpen = [](const DeviceFailure& failure) {
        fail(QStringLiteral("backup2tool: %1 Please restart your iPhone to try again.").arg(failure.text));
    };
    if (run.dev.newDevice() != 0)
        cannotOpen(run.dev.lastFailure());
    if (run.dev.lockdowndWithHandshake() != 0)
        cannotOpen(run.dev.lastFailure());

    // Only a backup creates its folder; a restore reads from one that must already be there.
    if (req.op == 0 && !backupDir.exists())
        QDir().mkpath(backupDir.absolutePath());

    int started = lockdownd_start_service_with_escrow_bag(run.dev.client, MOBILEBACKUP2_SERVICE_NAME, &run.service);
    // Lockdown was needed only to start the service. The descriptor in run.service must last until
    // the client has been made from it.
    run.freeLockdown();
    if (started == LOCKDOWN_E_SUCCESS && (!run.service || run.service->port == 0))
        started = LOCKDOWN_E_UNKNOWN_ERROR; // nothing to connect to
    if (started != LOCKDOWN_E_SUCCESS)
        cannotOpen(lockdownFailure(LockdownCall::StartService, started, QStringLiteral(MOBILEBACKUP2_SERVICE_NAME)));

    // Not tested: without a client the version exchange fails with the library's code.
    mobilebackup2_client_new(run.dev.device, run.service, &run.mb2);
    run.freeService();

    double versions[] = { 2.0, 2.1 };
    double remoteVersion = 0;
    // Offers both protocol versions; the one the device picks comes back in remoteVersion, and
    // only the return code decides here.
    const int exchange = mobilebackup2_version_exchange(run.mb2, versions, 2, &remoteVersion);
    if (exchange != MOBILEBACKUP2_E_SUCCESS)
        failWith(mobilebackup2Failure(Backup2Call::VersionExchange, exchange));
}

void backup2tool::sendRequestThrow(const _backup2tool_req& req, Run& run)
{
    if (req.op != 0 && req.op != 1)
        fail(QStringLiteral("backup2tool: invalid op."));
    // The same UDID goes out as target and as source, since the device's own backup is made or
    // restored.
    const QByteArray id = udid.toLocal8Bit();
    int requestCode = 0;
    if (req.op == 1) {
        const PlistCFType opts = restoreOptions(req);
        requestCode = mobilebackup2_send_request(
            run.mb2, "Restore", id.constData(), id.constData(), static_cast<plist_t>(opts.ref()));
    } else {
        requestCode = mobilebackup2_send_request(run.mb2, "Backup", id.constData(), id.constData(), nullptr);
    }
    if (requestCode != MOBILEBACKUP2_E_SUCCESS)
        failWith(
            mobilebackup2Failure(req.op == 1 ? Backup2Call::RestoreRequest : Backup2Call::BackupRequest, requestCode));
}

// Receives and answers one message per pass. Returns the run's result, with the reason in
// errorText; 0 also stands for a cancel. Errors of the connection throw.
int backup2tool::messageLoopThrow(Run& run, QString& errorText)
{
    for (;;) {
        if (isCancel())
            return 0;
        // Sent on every pass, also after a timeout, so that the form keeps hearing from the run
        // while the device is silent.
        emit update(lastProgress, QString(), QStringLiteral("This may take a few minutes. Please wait..."));

        plist_t node = nullptr;
        char* dlName = nullptr;
        const int received = mobilebackup2_receive_message(run.mb2, &node, &dlName);
        // The library hands back what it got also with an error code (a message that is not a DL message).
        const PlistCFType message(node, true);
        const QString name = dlName ? QString::fromUtf8(dlName) : QString();
        // The name has been copied, so the C string can go before any of the ways out below;
        // freeing null does nothing.
        free(dlName);
        if (received == MOBILEBACKUP2_E_RECEIVE_TIMEOUT)
            continue;
        if (received != MOBILEBACKUP2_E_SUCCESS)
            failWith(mobilebackup2Failure(Backup2Call::Receive, received));

        double pg = 0;
        if (isProgressAt3(name))
            pg = numberAsDouble(message.at(3), 0);
        else if (name == QLatin1String("DLMessageUploadFiles"))
            pg = numberAsDouble(message.at(2), 0);
        // A message without a usable number leaves the last value standing, so the bar does not
        // drop to 0 between transfers.
        if (pg > 0)
            lastProgress = pg;

        int code = 0;
        // The hook sees each message before the engine does. When it returns false the run ends
        // with the code it set, the engine does not answer the message, and m_completed stays
        // false.
        if (!hook->onHandleMsgContinue(root, udid, message, code, errorText))
            return code;
        if (!handleMessageThrow(run, name, message, code, errorText))
            return code;
    }
}

// Answers one message by its name. Returns true to go on with the loop and false when the run is
// over, with its outcome in result. An unknown name throws, because the device would otherwise be
// left waiting for an answer.
bool backup2tool::handleMessageThrow(
    Run& run, const QString& name, const PlistCFType& message, int& result, QString& errorText)
{
    if (name == QLatin1String("DLMessageDownloadFiles")) {
        sendFilesThrow(run.mb2, message);
    } else if (name == QLatin1String("DLMessageUploadFiles")) {
        recvFilesThrow(run.mb2, message);
    } else if (name == QLatin1String("DLMessageGetFreeDiskSpace")) {
        // The answer is a constant, 2 to the power of 40 bytes (1 TiB), and not a measurement of
        // the disk.
        sendStatus(run.mb2, 0, QString(), PlistCFType::createCFNumberInt64(1099511627776LL));
    } else if (name == QLatin1String("DLContentsOfDirectory")) {
        sendDirContentsThrow(run.mb2, message);
    } else if (name == QLatin1String("DLMessageCreateDirectory")) {
        createDirectory(run.mb2, message);
    } else if (name == QLatin1String("DLMessageMoveFiles") || name == QLatin1String("DLMessageMoveItems")) {
        moveFilesThrow(run.mb2, message);
    } else if (name == QLatin1String("DLMessageRemoveFiles") || name == QLatin1String("DLMessageRemoveItems")) {
        removeFilesThrow(run.mb2, message);
    } else if (name == QLatin1String("DLMessageCopyItem")) {
        copyItemThrow(run.mb2, message);
    } else if (name == QLatin1String("DLMessageDisconnect")) {
        // The device closing the conversation counts as a completed run.
        m_completed = true;
        result = 0;
        return false;
    } else if (name == QLatin1String("DLMessageProcessMessage")) {
        result = finalReport(message, errorText);
        // The report is held in message, apart from the handles, so the connection can be closed
        // already here.
        run.release();
        m_completed = result == 0;
        return false;
    } else if (name == QLatin1String("DLMessagePurgeDiskSpace")) {
        errorText = QStringLiteral("Error: DLMessagePurgeDiskSpace(Insufficient free disk space).");
        // runThrow reaches the same -36 from the words "Insufficient free" in the text and then
        // picks the wording for a backup or a restore.
        result = -36;
        return false;
    } else {
        fail(QStringLiteral("Message can not handle: %1").arg(name));
    }
    return true;
}

void backup2tool::createDirectory(mobilebackup2_client_private* client, const PlistCFType& message)
{
    // A refused folder is answered with an error; the store's own result is not looked at.
    const QString path = message.at(1).CFStringQString();
    QString text;
    if (runPath(path).isNull()) {
        // Qt's error number goes out negated, as 0 means success to the device.
        sendStatus(client, -QFileDevice::PermissionsError, refusedPathText(path), PlistCFType());
    } else {
        hook->mkdir(root, path, text);
        sendStatus(client, 0, QString(), PlistCFType());
    }
}

// Reads the device's closing report. A missing ErrorCode counts as 0, that is, as success. The
// text is taken from ErrorDescription, then from Content, then from the last file error.
int backup2tool::finalReport(const PlistCFType& message, QString& errorText) const
{
    const PlistCFType d = message.at(1);
    const int result = d.get(QStringLiteral("ErrorCode")).CFNumberInt(0);
    errorText = d.get(QStringLiteral("ErrorDescription")).CFStringQString();
    if (errorText.isEmpty())
        errorText = d.get(QStringLiteral("Content")).CFStringQString();
    // The phone's own words say why it failed; a file the computer did not have is named only when it says
    // nothing (a temporary backup has no Info.plist, which phones ask for when they restore).
    if (errorText.isEmpty() && !lastFileError.isEmpty())
        errorText = QLatin1Char(' ') + lastFileError;
    return result;
}
