#pragma once

#include <QString>

// The one form in which device/ hands up a failed libimobiledevice call: the service whose code it is, the
// library's code and the text for the user. Each service's codes become that form in one function below, reading
// one table (DeviceFailure.cpp); wrappers do not compose texts of their own from a raw code.

enum class DeviceService { Device, Lockdown, Afc, MobileSync, MobileBackup2 };

struct DeviceFailure
{
    DeviceService service = DeviceService::Device;
    int code = 0; // the library's code; 0: nothing failed
    QString text; // worded for the user; empty when nothing failed

    bool failed() const { return code != 0; }
};

// idevice_error_t of the device lookup by UDID.
DeviceFailure deviceLookupFailure(int code);

// lockdownd_error_t. For StartService, what names the service that was asked for.
enum class LockdownCall { Connect, Handshake, Pair, StartService };
DeviceFailure lockdownFailure(LockdownCall call, int code, const QString& what = QString());

// afc_error_t of a call on the device path.
DeviceFailure afcFailure(int code, const QString& path);

// mobilesync_error_t of the sync client's calls; OpenDevice carries the lookup's idevice_error_t. For Start, detail
// is the device's own description.
enum class SyncCall {
    OpenDevice,
    StartService,
    Start,
    GetAllRecords,
    ReadyToSend,
    ReceiveChanges,
    AcknowledgeChanges,
    SendChanges,
    RemapIdentifiers,
    Finish
};
DeviceFailure mobilesyncFailure(SyncCall call, int code, const QString& detail = QString());

// mobilebackup2_error_t of the backup engine's calls: the start of a run, the message receive, the status replies
// of the handlers and the raw frames of a download (for SendName, what is the path).
enum class Backup2Call {
    VersionExchange,
    BackupRequest,
    RestoreRequest,
    Receive,
    ListingReply,
    MoveReply,
    RemoveReply,
    CopyReply,
    UploadReply,
    SendName,
    SendErrorBlock,
    SendBlock,
    SendEnd
};
DeviceFailure mobilebackup2Failure(Backup2Call call, int code, const QString& what = QString());

// The advice that opens the engine's texts of a link that broke mid-transfer, with a blank after it.
QString backup2AttachHint();

// Throws the failure's text (vm::fail).
[[noreturn]] void failWith(const DeviceFailure& failure);
