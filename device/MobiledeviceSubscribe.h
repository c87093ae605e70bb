#pragma once

#include <QAtomicInt>
#include <QObject>
#include <QString>
#include <QStringList>

// Turns libimobiledevice's device events into Qt signals: a USB attach becomes newDevice(udid), a detach
// kickDevice(udid). The events come on the library's event thread; receivers on the GUI thread get them queued,
// in order.
//
// The process subscribes to the library once, at the first start(), and never ends that subscription:
// libusbmuxd 2.0 ends it without a lock against its own listener thread, and can then shut down and close a
// descriptor number that by then belongs to someone else. Each object is a receiver of that one subscription:
// start() first announces the devices attached now, each as an attach event, then passes on every event until
// stop() or the destructor. Any number of objects may be started at a time.
class MobiledeviceSubscribe : public QObject
{
    Q_OBJECT

public:
    explicit MobiledeviceSubscribe(QObject* parent = nullptr);
    ~MobiledeviceSubscribe() override; // stop()
    Q_DISABLE_COPY_MOVE(MobiledeviceSubscribe)

    // Resets deviceCount, then receives events; false when the library refuses the subscription.
    bool start();
    // No call from the event thread reaches this object once it returns.
    void stop();
    bool started() const;

    void invokeNewDevice(const QString& udid);
    void invokeKickDevice(const QString& udid);

    // The USB devices attached now, as the process's subscription has heard of them, in order of arrival.
    static QStringList attachedDevices();

    // Attach events minus detach events since the last start(); written on the event thread.
    QAtomicInt deviceCount;

signals:
    void newDevice(QString devid);
    void kickDevice(QString devid);

private:
    int m_generation = 0; // the announcement of an earlier start() is dropped
};
