#pragma once

#include <QAtomicInt>
#include <QObject>
#include <QString>

// Turns libimobiledevice's device events into Qt signals: a USB attach becomes newDevice(udid), a detach
// kickDevice(udid). The events come on the library's event thread; receivers on the GUI thread get them queued,
// in order. The library keeps one subscription per process, so only one subscriber may exist at a time.
class MobiledeviceSubscribe : public QObject
{
    Q_OBJECT

public:
    explicit MobiledeviceSubscribe(QObject* parent = nullptr);
    ~MobiledeviceSubscribe() override;
    Q_DISABLE_COPY_MOVE(MobiledeviceSubscribe)

    bool start(); // resets deviceCount, then subscribes; false when the library refuses
    void stop();

    void invokeNewDevice(const QString& udid);
    void invokeKickDevice(const QString& udid);

    // Attach events minus detach events since the last start(); written on the event thread.
    QAtomicInt deviceCount;

signals:
    void newDevice(QString devid);
    void kickDevice(QString devid);
};
