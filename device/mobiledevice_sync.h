#pragma once

#include "foundation/PlistCFType.h"

#include <QString>

struct mobilesync_client_private;

// One synchronisation of a data class: its name and the two anchors.
struct _mobiledevice_sync_ctx
{
    _mobiledevice_sync_ctx(const QString& dataClass, const QString& deviceAnchor, const QString& computerAnchor)
        : dataClass(dataClass)
        , deviceAnchor(deviceAnchor)
        , computerAnchor(computerAnchor)
    {
    }

    QString dataClass;
    QString deviceAnchor; // empty: none yet (the device is told "---")
    QString computerAnchor;
};

// The device's mobilesync client; freed when the holder goes. A null client means "no client": the functions
// below then do nothing (or give false / an empty value).
class mobiledevice_sync_client
{
public:
    mobiledevice_sync_client() = default;
    ~mobiledevice_sync_client();
    mobiledevice_sync_client(const mobiledevice_sync_client&) = delete;
    mobiledevice_sync_client& operator=(const mobiledevice_sync_client&) = delete;

    mobilesync_client_private* client = nullptr;
};

// Each throws std::runtime_error (UTF-8) with the library's result code when a library call fails.
void mobiledevice_sync_start_throw(
    const QString& udid, const _mobiledevice_sync_ctx& ctx, mobiledevice_sync_client& client);
void mobiledevice_sync_start_recv_all_records_throw(mobiledevice_sync_client& client);
void mobiledevice_sync_start_send_to_device_throw(mobiledevice_sync_client& client);
// One batch of the device's records, acknowledged; true while more batches follow.
bool mobiledevice_sync_record_next_throw(mobiledevice_sync_client& client, PlistCFType& entities, PlistCFType* actions);
// Sends one batch and gives the device's remapping of the computer's record identifiers.
PlistCFType mobiledevice_sync_send_throw(
    mobiledevice_sync_client& client, PlistCFType entities, bool isLastRecord, PlistCFType actions);
void mobiledevice_sync_send_finish_throw(mobiledevice_sync_client& client);
// Writes {"DisableTethered": disable} as the data class's value in "com.apple.mobile.tethered_sync".
bool mobiledevice_sync_set_tethered_throw(const QString& udid, const QString& dataClass, bool disable);
