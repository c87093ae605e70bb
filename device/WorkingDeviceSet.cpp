/*
 * Keeps a hash of keys behind one mutex, which WorkingDeviceLocker fills on construction and
 * empties on destruction. Each call locks for itself, so contains() followed by set() is not one
 * step: another thread may register the key in between.
 */
#include "device/WorkingDeviceSet.h"

#include <QMutexLocker>
#include <QSharedPointer>

WorkingDeviceSet* WorkingDeviceSet::instance()
{
    // A function-local static is built once, thread-safely, and released at exit.
    static const QSharedPointer<WorkingDeviceSet> one(new WorkingDeviceSet);
    return one.data();
}

void WorkingDeviceSet::set(const QString& key, const QVariant& value)
{
    QMutexLocker lock(&mutex);
    entries.insert(key, value);
}

QVariant WorkingDeviceSet::get(const QString& key)
{
    QMutexLocker lock(&mutex);
    // Returns a copy, so the caller holds nothing that needs the lock.
    return entries.value(key);
}

bool WorkingDeviceSet::contains(const QString& key)
{
    QMutexLocker lock(&mutex);
    return entries.contains(key);
}

void WorkingDeviceSet::remove(const QString& key)
{
    QMutexLocker lock(&mutex);
    entries.remove(key);
}

WorkingDeviceLocker::WorkingDeviceLocker(const QString& key, const QVariant& value)
    : key(key)
{
    WorkingDeviceSet::instance()->set(key, value);
}

WorkingDeviceLocker::~WorkingDeviceLocker() { WorkingDeviceSet::instance()->remove(key); }
