#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariant>

// A process-wide, thread-safe registry of the devices that some operation is working on, keyed by UDID.
class WorkingDeviceSet
{
public:
    static WorkingDeviceSet* instance();

    void set(const QString& key, const QVariant& value);
    QVariant get(const QString& key); // invalid when the key is not registered
    bool contains(const QString& key);
    void remove(const QString& key);

private:
    WorkingDeviceSet() = default;
    Q_DISABLE_COPY_MOVE(WorkingDeviceSet)

    QHash<QString, QVariant> entries;
    QMutex mutex;
};

// Registers a key for the lifetime of a block. The entry is one per key: the last locker's value wins, and the
// first locker to go removes it for all.
class WorkingDeviceLocker
{
public:
    WorkingDeviceLocker(const QString& key, const QVariant& value);
    ~WorkingDeviceLocker();
    Q_DISABLE_COPY_MOVE(WorkingDeviceLocker)

private:
    QString key;
};
