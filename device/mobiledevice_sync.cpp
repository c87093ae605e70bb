/*
 * Runs a sync of one data class with a device through libimobiledevice's mobilesync client,
 * reporting library errors through fail(). mobiledevice_sync_start_throw() comes first, as it
 * fills the client the other steps share. To read, request all records and then fetch batches
 * until the fetch returns false; to write, announce that the computer is ready and then send
 * batches, marking the last. The finish step ends the session. Without a client, the steps after
 * the start do nothing.
 */
#include "device/mobiledevice_sync.h"

#include "device/DeviceFailure.h"
#include "device/iDevice.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/mobilesync.h>
#include <plist/plist.h>

#include <cstdlib>

namespace {

[[noreturn]] void fail(SyncCall call, int code, const QString& detail = QString())
{
    failWith(mobilesyncFailure(call, code, detail));
}

} // namespace

mobiledevice_sync_client::~mobiledevice_sync_client()
{
    if (client)
        mobilesync_client_free(client);
}

void mobiledevice_sync_start_throw(
    const QString& udid, const _mobiledevice_sync_ctx& ctx, mobiledevice_sync_client& client)
{
    iDevice dev(udid);
    if (const int r = dev.newDevice(); r != 0)
        fail(SyncCall::OpenDevice, r);
    // A client from an earlier start is freed first; its pointer would otherwise be overwritten
    // and its connection never closed.
    if (client.client) {
        mobilesync_client_free(client.client);
        client.client = nullptr;
    }
    if (const int r = mobilesync_client_start_service(dev.device, &client.client, "VELLOMARINE"); r != 0) {
        client.client = nullptr;
        fail(SyncCall::StartService, r);
    }
    const QByteArray deviceAnchor = ctx.deviceAnchor.toUtf8();
    const QByteArray computerAnchor = ctx.computerAnchor.toUtf8();
    const QByteArray dataClass = ctx.dataClass.toUtf8();
    // An empty device anchor goes in as null, the library's form for one that is not known; the
    // computer anchor is passed even when empty.
    mobilesync_anchors_t anchors = mobilesync_anchors_new(
        deviceAnchor.isEmpty() ? nullptr : deviceAnchor.constData(), computerAnchor.constData());
    mobilesync_sync_type_t syncType = MOBILESYNC_SYNC_TYPE_FAST;
    uint64_t deviceVersion = 0;
    char* description = nullptr;
    const int r
        = mobilesync_start(client.client, dataClass.constData(), anchors, 106, &syncType, &deviceVersion, &description);
    // Anchors and description are released before r is checked, because fail() does not return.
    // The text is copied first so that the error can still carry it.
    mobilesync_anchors_free(anchors);
    const QString text = description ? QString::fromUtf8(description) : QString();
    free(description);
    if (r != 0)
        fail(SyncCall::Start, r, text);
}

void mobiledevice_sync_start_recv_all_records_throw(mobiledevice_sync_client& client)
{
    if (!client.client)
        return;
    if (const int r = mobilesync_get_all_records_from_device(client.client); r != 0)
        fail(SyncCall::GetAllRecords, r);
}

void mobiledevice_sync_start_send_to_device_throw(mobiledevice_sync_client& client)
{
    if (!client.client)
        return;
    if (const int r = mobilesync_ready_to_send_changes_from_computer(client.client); r != 0)
        fail(SyncCall::ReadyToSend, r);
}

// Fetches one batch and acknowledges it; true means that more will follow. The last batch arrives
// together with false, so the caller has to use entities before leaving its loop. With no client
// the result is also false, but entities keeps its old content.
bool mobiledevice_sync_record_next_throw(mobiledevice_sync_client& client, PlistCFType& entities, PlistCFType* actions)
{
    if (!client.client)
        return false;
    plist_t received = nullptr;
    plist_t receivedActions = nullptr;
    uint8_t isLast = 1;
    if (const int r = mobilesync_receive_changes(client.client, &received, &isLast, &receivedActions); r != 0) {
        if (received)
            plist_free(received);
        if (receivedActions)
            plist_free(receivedActions);
        fail(SyncCall::ReceiveChanges, r);
    }
    entities = received ? PlistCFType(received, true) : PlistCFType();
    if (actions)
        *actions = receivedActions ? PlistCFType(receivedActions, true) : PlistCFType();
    else if (receivedActions)
        plist_free(receivedActions);
    if (const int r = mobilesync_acknowledge_changes_from_device(client.client); r != 0)
        fail(SyncCall::AcknowledgeChanges, r);
    return isLast == 0;
}

PlistCFType mobiledevice_sync_send_throw(
    mobiledevice_sync_client& client, PlistCFType entities, bool isLastRecord, PlistCFType actions)
{
    if (!client.client)
        return PlistCFType();
    // The library sends copies of both; ours stay ours.
    if (const int r = mobilesync_send_changes(client.client, static_cast<plist_t>(entities.ref()), isLastRecord ? 1 : 0,
            static_cast<plist_t>(actions.ref()));
        r != 0)
        fail(SyncCall::SendChanges, r);
    // The identifier mapping is read after each batch, not just the last; when the library gives
    // none, the result is an empty value.
    plist_t mapping = nullptr;
    if (const int r = mobilesync_remap_identifiers(client.client, &mapping); r != 0) {
        if (mapping)
            plist_free(mapping);
        fail(SyncCall::RemapIdentifiers, r);
    }
    return mapping ? PlistCFType(mapping, true) : PlistCFType();
}

void mobiledevice_sync_send_finish_throw(mobiledevice_sync_client& client)
{
    if (!client.client)
        return;
    if (const int r = mobilesync_finish(client.client); r != 0)
        fail(SyncCall::Finish, r);
}

// Goes through lockdown on a connection of its own, so no sync client is needed. The data class
// serves as the key, and enabling again stores DisableTethered as false instead of removing it.
bool mobiledevice_sync_set_tethered_throw(const QString& udid, const QString& dataClass, bool disable)
{
    PlistCFType value = PlistCFType::createCFDictionary();
    value.put(QStringLiteral("DisableTethered"), PlistCFType::createCFBoolean(disable));
    return mobiledevice_set(udid, QStringLiteral("com.apple.mobile.tethered_sync"), dataClass, value);
}
