#include "device/MobiledeviceSubscribe.h"

#include <libimobiledevice/libimobiledevice.h>

#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace {

// The process's one subscription, its receivers and the devices attached now.
struct Subscription
{
    // Never destroyed: the library's thread may call it until the process ends.
    static Subscription& instance()
    {
        static auto* const one = new Subscription;
        return *one;
    }

    bool ensureSubscribed();

    QMutex subscribeMutex;
    bool subscribed = false;

    // Held by the event thread while it hands an event on, so that a receiver
    // that stops or goes meanwhile waits for it.
    QMutex mutex;
    QStringList attached;
    QList<MobiledeviceSubscribe*> receivers;
};

} // namespace

// The library's event callback; user is the process's Subscription. Runs on the library's event thread.
void subscribe(const idevice_event_t* event, void* user)
{
    if (!event || !user || event->conn_type != CONNECTION_USBMUXD)
        return; // network-connected devices never reach the system
    if (event->event != IDEVICE_DEVICE_ADD && event->event != IDEVICE_DEVICE_REMOVE)
        return;
    auto* self = static_cast<Subscription*>(user);
    const QString udid = QString::fromLatin1(event->udid);
    QMutexLocker lock(&self->mutex);
    if (event->event == IDEVICE_DEVICE_ADD) {
        self->attached.append(udid);
        for (MobiledeviceSubscribe* receiver : std::as_const(self->receivers))
            receiver->invokeNewDevice(udid);
    } else {
        self->attached.removeOne(udid);
        for (MobiledeviceSubscribe* receiver : std::as_const(self->receivers))
            receiver->invokeKickDevice(udid);
    }
}

bool Subscription::ensureSubscribed()
{
    // A lock of its own: a subscription made while the library's thread runs
    // hands the attached devices to the callback at once, on this thread.
    QMutexLocker lock(&subscribeMutex);
    if (!subscribed)
        subscribed = idevice_event_subscribe(subscribe, this) == IDEVICE_E_SUCCESS;
    return subscribed;
}

MobiledeviceSubscribe::MobiledeviceSubscribe(QObject* parent)
    : QObject(parent)
    , deviceCount(0)
{
}

MobiledeviceSubscribe::~MobiledeviceSubscribe() { stop(); }

bool MobiledeviceSubscribe::start()
{
    Subscription& s = Subscription::instance();
    if (!s.ensureSubscribed()) {
        stop();
        deviceCount.storeRelease(0);
        return false;
    }
    QMutexLocker lock(&s.mutex);
    deviceCount.storeRelease(0);
    const int generation = ++m_generation;
    if (!s.receivers.contains(this))
        s.receivers.append(this);
    // The devices attached now come first, through the event loop as the
    // library's own events do; what arrives after this point follows them.
    const QStringList now = s.attached;
    if (now.isEmpty())
        return true;
    deviceCount.fetchAndAddOrdered(int(now.size()));
    QMetaObject::invokeMethod(
        this,
        [this, generation, now] {
            if (generation != m_generation)
                return;
            for (const QString& udid : now)
                emit newDevice(udid);
        },
        Qt::QueuedConnection);
    return true;
}

void MobiledeviceSubscribe::stop()
{
    Subscription& s = Subscription::instance();
    QMutexLocker lock(&s.mutex);
    ++m_generation;
    s.receivers.removeAll(this);
}

bool MobiledeviceSubscribe::started() const
{
    Subscription& s = Subscription::instance();
    QMutexLocker lock(&s.mutex);
    return std::any_of(s.receivers.cbegin(), s.receivers.cend(),
        [this](const MobiledeviceSubscribe* receiver) { return receiver == this; });
}

QStringList MobiledeviceSubscribe::attachedDevices()
{
    Subscription& s = Subscription::instance();
    QMutexLocker lock(&s.mutex);
    return s.attached;
}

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
