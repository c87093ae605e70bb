/*
 * Asks the desktop session over D-Bus to hold off its screen saver, and later to let it run again.
 * Creating sends Inhibit and files the returned cookie under an id of our own; releasing takes
 * that cookie out and sends it back with UnInhibit. Both share one table behind a mutex, which is
 * not held during a bus call.
 */
#include "app/PowerAssertion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
// A desktop that does not answer within this time is taken as absent.
constexpr int kCallTimeoutMs = 2000;

struct Registry
{
    QMutex mutex;
    // Raised before use, so the first id is 1 and 0 stays free to mean no assertion.
    IOPMAssertionID lastId = 0;
    QHash<IOPMAssertionID, quint32> cookies; // our id -> the session's cookie
};

Registry& registry()
{
    static Registry r;
    return r;
}

// The session bus only when one is named: without an address, libdbus could try
// to start a bus of its own.
bool sessionBusNamed() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }

} // namespace

int IOPMAssertionCreateWithName(
    const QString& assertionType, int level, const QString& assertionName, IOPMAssertionID* assertionId)
{
    // Cleared ahead of the checks, so every failure below leaves 0 behind.
    if (assertionId)
        *assertionId = 0;
    if (!assertionId || level != kIOPMAssertionLevelOn || !sessionBusNamed())
        return kIOReturnError;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return kIOReturnError;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("Vellomarine") << (assertionName.isEmpty() ? assertionType : assertionName);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // A timeout comes back as an error message too; the empty check must precede constFirst(),
    // which needs an element.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return kIOReturnError;
    bool ok = false;
    const quint32 cookie = reply.arguments().constFirst().toUInt(&ok);
    if (!ok)
        return kIOReturnError;
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    *assertionId = ++r.lastId;
    r.cookies.insert(*assertionId, cookie);
    return kIOReturnSuccess;
}

int IOPMAssertionRelease(IOPMAssertionID assertionId)
{
    quint32 cookie = 0;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        if (!r.cookies.contains(assertionId))
            return kIOReturnError;
        // Removed before the bus is asked: a second release of the same id fails, even when the
        // first UnInhibit got no answer.
        cookie = r.cookies.take(assertionId);
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return kIOReturnError;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
    call << cookie;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage ? kIOReturnSuccess : kIOReturnError;
}
