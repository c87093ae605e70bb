#pragma once

#include "device/DeviceFailure.h"
#include "foundation/PlistCFType.h"

#include <QString>

// The library's handle types (idevice_t, lockdownd_client_t), declared here so that users of this header do not
// pull in libimobiledevice.
struct idevice_private;
struct lockdownd_client_private;

// One connection to an iPhone on USB: the device handle and a lockdown client, both owned. Each call keeps what
// it met in lastFailure() (nothing failed after a call that succeeded).
class iDevice
{
public:
    explicit iDevice(const QString& udid);
    virtual ~iDevice(); // frees the lockdown client, then the device handle
    iDevice(const iDevice&) = delete;
    iDevice& operator=(const iDevice&) = delete;

    int newDevice(); // USB-only lookup of udid; the library's result, 0 on success
    int lockdowndWithHandshake(); // lockdown with pair-record check and session; 0 only with a trusting device
    int lockdown(); // plain lockdown connection, no handshake
    bool open(); // newDevice() and then lockdowndWithHandshake()
    const DeviceFailure& lastFailure() const { return failure; }

    QString udid;
    idevice_private* device = nullptr;
    lockdownd_client_private* client = nullptr;

protected:
    DeviceFailure failure;
};

// A phone that goes away during a TLS session leaves the library writing to a closed socket (its close_notify when
// the connection is freed); the process must not die of SIGPIPE for that, as libimobiledevice's own tools make sure.
// Called before each device lookup; the first call sets it for the whole process.
void ignoreBrokenPipes();

// The pairing check run when a device is attached. After a failed pair(), error holds the rich text to show, and
// locked tells a phone that refused because it is locked with its passcode.
class mobiledevice_pair
{
public:
    explicit mobiledevice_pair(const QString& udid);
    bool pair();

    QString udid;
    QString error;
    bool locked = false;
};

// True while usbmuxd lists the device on USB (it is plugged in); asks usbmuxd each time.
bool mobiledevice_attached(const QString& udid);

// The device's name as it gives it without pairing (lockdown's public values); empty when it cannot be read.
QString mobiledevice_public_name(const QString& udid);

// One lockdown value (an empty domain or key is passed as none: an empty domain and key read the device's whole
// dictionary, a domain with an empty key that domain's). An empty value when nothing could be read.
PlistCFType mobiledevice_info(const QString& udid, const QString& domain, const QString& key);
PlistCFType mobiledevice_info(iDevice* dev, const QString& domain, const QString& key);

// Writes a deep copy of value; the caller's value stays its own. False when the write failed.
bool mobiledevice_set(const QString& udid, const QString& domain, const QString& key, PlistCFType value);
bool mobiledevice_set(iDevice* dev, const QString& domain, const QString& key, PlistCFType value);

// Switches the device's iCloud backup through the device backup tool. Nothing in the system calls it.
void enableOrDisableICloudBackup(const QString& udid, bool enable);
