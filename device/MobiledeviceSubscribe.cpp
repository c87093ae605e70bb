#include "device/MobiledeviceSubscribe.h"

#include <libimobiledevice/libimobiledevice.h>

// The library's event callback; user is the MobiledeviceSubscribe. Runs on the library's event thread.
void subscribe(const idevice_event_t* event, void* user)
{
    if (!event || !user || event->conn_type != CONNECTION_USBMUXD)
        return; // network-connected devices never reach the system
    auto* self = static_cast<MobiledeviceSubscribe*>(user);
    const QString udid = QString::fromLatin1(event->udid);
    if (event->event == IDEVICE_DEVICE_ADD)
        self->invokeNewDevice(udid);
    else if (event->event == IDEVICE_DEVICE_REMOVE)
        self->invokeKickDevice(udid);
}

MobiledeviceSubscribe::MobiledeviceSubscribe(QObject* parent)
    : QObject(parent)
    , deviceCount(0)
{
}

MobiledeviceSubscribe::~MobiledeviceSubscribe() { idevice_event_unsubscribe(); }

bool MobiledeviceSubscribe::start()
{
    deviceCount.storeRelease(0);
    // A second subscribe would leave the first one running: every event twice, and a subscription that
    // idevice_event_unsubscribe() can no longer end, calling into this object after its destruction.
    idevice_event_unsubscribe();
    return idevice_event_subscribe(subscribe, this) == IDEVICE_E_SUCCESS;
}

void MobiledeviceSubscribe::stop() { idevice_event_unsubscribe(); }

void MobiledeviceSubscribe::invokeNewDevice(const QString& udid)
{
    deviceCount.fetchAndAddOrdered(1);
    emit newDevice(udid);
}

void MobiledeviceSubscribe::invokeKickDevice(const QString& udid)
{
    deviceCount.fetchAndAddOrdered(-1);
    emit kickDevice(udid);
}
