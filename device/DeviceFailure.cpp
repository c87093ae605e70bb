/*
 * Turns a library's error code into a DeviceFailure by way of constant tables. Each service's
 * function hands its table to lookUp, which picks the row for the call and code, and fill puts the
 * values into its text. Two cases are worded outside the tables: the device lookup, with one fixed
 * text, and a refused pairing, built from kPairAnswers. Code 0 gives a failure with no text. The
 * functions only return the failure; failWith is the one that throws it.
 */
#include "device/DeviceFailure.h"

#include "foundation/UserError.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>

#include <QCoreApplication>

namespace {

// Any code of a call that has no row of its own.
constexpr int kAnyCode = 1 << 30;

// One text of a table: %1 is the code, %2 the call's subject (a path, a service, the device's words). context is
// the catalogue context of a looked-up text, null for a plain one.
struct Row
{
    // The call's enum value as an int; kAfc, which does not tell calls apart, has 0 in every row.
    int call;
    // A code of the library, or kAnyCode for the call's fallback row.
    int code;
    const char* context;
    // Numbered markers, so a text may name the subject before the code.
    const char* text;
};

QString fill(const Row& row, int code, const QString& what)
{
    // A text with a context is translated when the failure is made, so it follows the language set
    // at that moment.
    const QString t = row.context ? QCoreApplication::translate(row.context, row.text) : QString::fromUtf8(row.text);
    const bool hasCode = t.contains(QLatin1String("%1"));
    const bool hasWhat = t.contains(QLatin1String("%2"));
    // One pass for both, so that a subject holding "%1" is not filled in again.
    if (hasCode && hasWhat)
        return t.arg(QString::number(code), what);
    // arg() without a marker to fill would log a warning, hence the tests for what the text holds.
    if (hasCode)
        return t.arg(code);
    // arg() fills the lowest marker number present, so a text with only %2 takes the subject
    // there: "start service %2 failed." with "x" becomes "start service x failed."
    if (hasWhat)
        return t.arg(what);
    return t;
}

// The row of the call and code, else the call's row for any code; every call of a table has one.
template<size_t N>
DeviceFailure lookUp(DeviceService service, const Row (&table)[N], int call, int code, const QString& what = QString())
{
    // Success is answered before the table is read; otherwise the fallback row would word it as an
    // error.
    if (code == 0)
        return DeviceFailure { service, 0, QString() };
    // An exact row returns at once and the fallback is only remembered, so the order of the rows
    // does not matter. A BackupRequest with MOBILEBACKUP2_E_BAD_VERSION gets the version text, one
    // with a code that has no row the "unspecified error" text.
    const Row* general = nullptr;
    for (const Row& row : table) {
        if (row.call != call)
            continue;
        if (row.code == code)
            return DeviceFailure { service, code, fill(row, code, what) };
        if (row.code == kAnyCode)
            general = &row;
    }
    // The assertion is gone from release builds; there a call without a fallback row gets the bare
    // number as its text.
    Q_ASSERT(general);
    return DeviceFailure { service, code, general ? fill(*general, code, what) : QString::number(code) };
}

// Pair has no row here, since lockdownFailure words its errors itself.
const Row kLockdown[] = {
    { int(LockdownCall::Connect), kAnyCode, nullptr, "Could not connect to lockdownd, error code %1\n" },
    { int(LockdownCall::Handshake), kAnyCode, nullptr, "open device failed, return %1." },
    { int(LockdownCall::StartService), kAnyCode, nullptr, "start service %2 failed." },
};

// What the device answered when it refused to pair, in its own words where the library keeps them.
struct PairAnswer
{
    int code;
    // Put into the translated sentence as it is, never translated.
    const char* word;
};
// A pairing code without an entry here gets the general pairing text with its number.
const PairAnswer kPairAnswers[] = {
    { LOCKDOWN_E_PASSWORD_PROTECTED, "PasswordProtected" },
    { LOCKDOWN_E_USER_DENIED_PAIRING, "UserDeniedPairing" },
    { LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, "PairingDialogResponsePending" },
    { LOCKDOWN_E_INVALID_HOST_ID, "InvalidHostID" },
    { LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION, "PairingProhibitedOverThisConnection" },
};

// The context is given twice on purpose: the macro only marks the text for the catalogue, while
// the field is what fill looks it up with. The two must agree, or the translation is not found.
const Row kAfc[] = {
    { 0, AFC_E_OBJECT_NOT_FOUND, "DeviceFailure",
        QT_TRANSLATE_NOOP("DeviceFailure", "%2 does not exist on the device.") },
    { 0, AFC_E_PERM_DENIED, "DeviceFailure",
        QT_TRANSLATE_NOOP("DeviceFailure", "The device does not allow access to %2.") },
    { 0, AFC_E_OBJECT_EXISTS, "DeviceFailure", QT_TRANSLATE_NOOP("DeviceFailure", "%2 already exists on the device.") },
    { 0, AFC_E_NO_SPACE_LEFT, "DeviceFailure",
        QT_TRANSLATE_NOOP("DeviceFailure", "The device has no space left for %2.") },
    { 0, kAnyCode, "DeviceFailure",
        QT_TRANSLATE_NOOP("DeviceFailure", "The device's file service failed on %2, error code %1.") },
};

// Each SyncCall needs a kAnyCode row here, so a new enum value needs a new row. Only Start uses
// the detail: code 5 with "busy" ends in "start failed. return 5. busy".
const Row kMobileSync[] = {
    { int(SyncCall::OpenDevice), kAnyCode, nullptr, "mobiledevice_sync_start_throw: open device failed. return %1." },
    { int(SyncCall::StartService), kAnyCode, nullptr,
        "mobiledevice_sync_start_throw: start service failed. return %1." },
    { int(SyncCall::Start), kAnyCode, nullptr, "mobiledevice_sync_start_throw: start failed. return %1. %2" },
    { int(SyncCall::GetAllRecords), kAnyCode, nullptr, "mobilesync_get_all_records_from_device failed. return %1." },
    { int(SyncCall::ReadyToSend), kAnyCode, nullptr,
        "mobilesync_ready_to_send_changes_from_computer failed. return %1." },
    { int(SyncCall::ReceiveChanges), kAnyCode, nullptr, "mobilesync_receive_changes failed. return %1." },
    { int(SyncCall::AcknowledgeChanges), kAnyCode, nullptr,
        "mobilesync_acknowledge_changes_from_device failed. return %1." },
    { int(SyncCall::SendChanges), kAnyCode, nullptr, "mobilesync_send_changes failed. return %1." },
    { int(SyncCall::RemapIdentifiers), kAnyCode, nullptr, "mobilesync_remap_identifiers failed. return %1." },
    { int(SyncCall::Finish), kAnyCode, nullptr, "mobilesync_finish failed. return %1." },
};

// A macro, not a constant, because it is joined to neighbouring literals at compile time. The
// blank at its end separates it from the text that follows.
#define VM_ATTACH_HINT "Error attaching to device. Please Keep your iPhone connected and active. "

// Only the two requests tell codes apart; the other calls have just the fallback row. Where a text
// has no %1, as with the requests, the number is found only in the code field of the result.
const Row kMobileBackup2[] = {
    { int(Backup2Call::VersionExchange), kAnyCode, nullptr,
        "Could not perform backup protocol version exchange, error code %1" },
    { int(Backup2Call::BackupRequest), MOBILEBACKUP2_E_BAD_VERSION, nullptr,
        "ERROR: Could not start backup process: backup protocol version mismatch!" },
    { int(Backup2Call::BackupRequest), MOBILEBACKUP2_E_REPLY_NOT_OK, nullptr,
        "Please restart your iPhone to try again. ERROR: Could not start backup process: device refused to start the "
        "backup process." },
    { int(Backup2Call::BackupRequest), kAnyCode, nullptr,
        "Please restart your iPhone to try again. ERROR: Could not start backup process: unspecified error "
        "occurred" },
    { int(Backup2Call::RestoreRequest), MOBILEBACKUP2_E_BAD_VERSION, nullptr,
        "ERROR: Could not start restore process: backup protocol version mismatch!" },
    { int(Backup2Call::RestoreRequest), MOBILEBACKUP2_E_REPLY_NOT_OK, nullptr,
        "ERROR: Could not start restore process: device refused to start the restore process. Please restart your "
        "iPhone to try again." },
    { int(Backup2Call::RestoreRequest), kAnyCode, nullptr,
        "ERROR: Could not start restore process: unspecified error occurred. Please restart your iPhone to try "
        "again." },
    { int(Backup2Call::Receive), kAnyCode, nullptr,
        "ERROR: Could not receive from mobilebackup2 (%1). Please restart your iPhone to try again." },
    { int(Backup2Call::ListingReply), kAnyCode, nullptr,
        "backup2tool::sendDirContentsThrow, Could not send status response, error %1" },
    { int(Backup2Call::MoveReply), kAnyCode, nullptr,
        "backup2tool::moveFilesThrow: Could not send status response, error %1." },
    { int(Backup2Call::RemoveReply), kAnyCode, nullptr,
        "backup2tool::removeFilesThrow: Could not send status response, error %1." },
    { int(Backup2Call::CopyReply), kAnyCode, nullptr,
        "backup2tool::copyItemThrow: Could not send status response, error %1." },
    { int(Backup2Call::UploadReply), kAnyCode, nullptr,
        VM_ATTACH_HINT "backup2tool::recvFilesThrow, Could not send status response, error %1" },
    { int(Backup2Call::SendName), kAnyCode, nullptr,
        VM_ATTACH_HINT "backup2tool::sendFileThrow: send path(%2) failed. return %1." },
    { int(Backup2Call::SendErrorBlock), kAnyCode, nullptr,
        VM_ATTACH_HINT "backup2tool::sendFileThrow: send error string failed. return %1." },
    { int(Backup2Call::SendBlock), kAnyCode, nullptr,
        VM_ATTACH_HINT "backup2tool::sendFileThrow: send buf failed. return %1." },
    { int(Backup2Call::SendEnd), kAnyCode, nullptr,
        VM_ATTACH_HINT "backup2tool::sendFileThrow: send status failed. return %1." },
};

} // namespace

DeviceFailure deviceLookupFailure(int code)
{
    // The lookup tells no more than that the phone cannot be reached by its UDID, whatever its code.
    if (code == 0)
        return DeviceFailure { DeviceService::Device, 0, QString() };
    // The text is the same for every code, but the code is kept, so failed() is true and a caller
    // can still log it.
    return DeviceFailure { DeviceService::Device, code, QStringLiteral("No device found.") };
}

DeviceFailure lockdownFailure(LockdownCall call, int code, const QString& what)
{
    // A Pair call with code 0 may go to lookUp although kLockdown has no row for it, because
    // lookUp answers 0 before it searches. With any other code it must not get there.
    if (call != LockdownCall::Pair || code == 0)
        return lookUp(DeviceService::Lockdown, kLockdown, int(call), code, what);
    for (const PairAnswer& answer : kPairAnswers) {
        // Word and number go in with one arg() call, the word as %1 and the code as %2.
        if (answer.code == code)
            return DeviceFailure { DeviceService::Lockdown, code,
                QCoreApplication::translate("iDevice", "The device refused to pair: %1 (error code %2)")
                    .arg(QLatin1String(answer.word), QString::number(code)) };
    }
    return DeviceFailure { DeviceService::Lockdown, code,
        QCoreApplication::translate("iDevice", "Pairing with the device failed, error code %1").arg(code) };
}

// The 0 is the call column of kAfc; the path fills %2.
DeviceFailure afcFailure(int code, const QString& path) { return lookUp(DeviceService::Afc, kAfc, 0, code, path); }

DeviceFailure mobilesyncFailure(SyncCall call, int code, const QString& detail)
{
    DeviceFailure failure = lookUp(DeviceService::MobileSync, kMobileSync, int(call), code, detail);
    // The code of this call comes from the device lookup, not from mobilesync. The service is
    // corrected so that nobody reads the number against the wrong list of codes.
    if (call == SyncCall::OpenDevice)
        failure.service = DeviceService::Device;
    return failure;
}

DeviceFailure mobilebackup2Failure(Backup2Call call, int code, const QString& what)
{
    return lookUp(DeviceService::MobileBackup2, kMobileBackup2, int(call), code, what);
}

QString backup2AttachHint() { return QStringLiteral(VM_ATTACH_HINT); }

// Only the text travels on; service and code are lost to whoever catches it. Call it for a failure
// whose failed() is true, as otherwise the text is empty.
void failWith(const DeviceFailure& failure) { vm::fail(failure.text); }
