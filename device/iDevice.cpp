/*
 * Opens USB connections to a device and asks its lockdown service for values, pairing and
 * settings. A connection is built in two steps: newDevice() finds the device handle, then
 * lockdown() or lockdowndWithHandshake() opens a client on it. Both steps store their outcome in
 * failure, from which pair() takes its message. The mobiledevice_ functions that take a udid open
 * an iDevice of their own for one task and close it on return; those that take a pointer work on
 * the caller's connection, which must already have a lockdown client.
 */
#include "device/iDevice.h"

#include "device/DeviceBackupTool.h"
#include "foundation/PlatformTexts.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <QStringList>

#include <csignal>
#include <mutex>

namespace {

const char* const kClientLabel = "VELLOMARINE";

// A null array, not merely an empty one, stands for "none": the caller tests isNull() to pass the
// library a null pointer.
QByteArray utf8OrNone(const QString& s) { return s.isEmpty() ? QByteArray() : s.toUtf8(); }

} // namespace

iDevice::iDevice(const QString& udid)
    : udid(udid)
{
}

iDevice::~iDevice()
{
    if (client)
        lockdownd_client_free(client);
    if (device)
        idevice_free(device);
}

void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int iDevice::newDevice()
{
    ignoreBrokenPipes();
    const int r = idevice_new_with_options(&device, udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX);
    failure = deviceLookupFailure(r);
    return r;
}

int iDevice::lockdowndWithHandshake()
{
    // Without a device handle the library is not called; the invalid-argument code is stored like
    // a library result, so a call made before newDevice() shows up in lastFailure().
    const int r = device ? lockdownd_client_new_with_handshake(device, &client, kClientLabel) : LOCKDOWN_E_INVALID_ARG;
    failure = lockdownFailure(LockdownCall::Handshake, r);
    return r;
}

int iDevice::lockdown()
{
    const int r = device ? lockdownd_client_new(device, &client, kClientLabel) : LOCKDOWN_E_INVALID_ARG;
    failure = lockdownFailure(LockdownCall::Connect, r);
    return r;
}

bool iDevice::open() { return newDevice() == 0 && lockdowndWithHandshake() == 0; }

mobiledevice_pair::mobiledevice_pair(const QString& udid)
    : udid(udid)
{
}

// A handshake that succeeds means the device already trusts this computer, so no pairing is
// requested. Only when it fails is a plain connection opened and the pair request sent over it, as
// that needs no earlier trust.
bool mobiledevice_pair::pair()
{
    locked = false;
    {
        iDevice dev(udid);
        if (dev.newDevice() != 0) {
            error = dev.lastFailure().text;
        } else if (dev.lockdowndWithHandshake() == 0) {
            return true;
        } else if (dev.lockdown() != 0) {
            error = dev.lastFailure().text;
        } else {
            const DeviceFailure refused = lockdownFailure(LockdownCall::Pair, lockdownd_pair(dev.client, nullptr));
            if (!refused.failed())
                return true;
            error = refused.text;
            // Only this refusal sets locked; an unanswered trust prompt, for example, leaves it
            // false and shows in error alone.
            locked = refused.code == LOCKDOWN_E_PASSWORD_PROTECTED;
        }
    }
    const QString launch = PlatformTexts::reconnectAdvice();
    // One arg() call fills both places in a single pass, so a percent sign and digit inside the
    // advice are not taken for a placeholder.
    error = QStringLiteral("%1<br/><br/>Error detail: %2").arg(launch, error);
    return false;
}

bool mobiledevice_attached(const QString& udid)
{
    iDevice dev(udid);
    return dev.newDevice() == 0;
}

QString mobiledevice_public_name(const QString& udid)
{
    iDevice dev(udid);
    if (dev.newDevice() != 0 || dev.lockdown() != 0)
        return QString();
    return mobiledevice_info(&dev, QString(), QStringLiteral("DeviceName")).CFStringQString();
}

PlistCFType mobiledevice_info(const QString& udid, const QString& domain, const QString& key)
{
    iDevice dev(udid);
    if (!dev.open())
        return PlistCFType();
    return mobiledevice_info(&dev, domain, key);
}

PlistCFType mobiledevice_info(iDevice* dev, const QString& domain, const QString& key)
{
    if (!dev || !dev->client)
        return PlistCFType();
    const QByteArray d = utf8OrNone(domain);
    const QByteArray k = utf8OrNone(key);
    plist_t value = nullptr;
    if (lockdownd_get_value(
            dev->client, d.isNull() ? nullptr : d.constData(), k.isNull() ? nullptr : k.constData(), &value)
            != LOCKDOWN_E_SUCCESS
        || !value) {
        if (value)
            plist_free(value);
        return PlistCFType();
    }
    return PlistCFType(value, true);
}

bool mobiledevice_set(const QString& udid, const QString& domain, const QString& key, PlistCFType value)
{
    iDevice dev(udid);
    if (!dev.open())
        return false;
    return mobiledevice_set(&dev, domain, key, value);
}

bool mobiledevice_set(iDevice* dev, const QString& domain, const QString& key, PlistCFType value)
{
    if (!dev || !dev->client)
        return false;
    // An empty value has no node to copy; the library would be handed a null.
    if (!value.ref())
        return false;
    plist_t copy = plist_copy(static_cast<plist_t>(value.ref()));
    const QByteArray d = domain.toUtf8();
    const QByteArray k = key.toUtf8();
    // The library takes the copy over, whatever the result.
    return lockdownd_set_value(dev->client, d.constData(), k.constData(), copy) == LOCKDOWN_E_SUCCESS;
}

void enableOrDisableICloudBackup(const QString& udid, bool enable)
{
    const QByteArray id = udid.toUtf8();
    const char* argv[5] = { "", "-u", id.constData(), "cloud", enable ? "on" : "off" };
    main_(nullptr, 5, argv);
}
