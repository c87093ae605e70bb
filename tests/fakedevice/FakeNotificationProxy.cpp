/*
 * Serves the notification proxy by reading one property list after another and turning each known
 * command into a line of the record, until a shutdown, an unknown command or the end of the
 * connection. The handler and the object share one State, whose mutex lets a test read the record
 * while a connection is served.
 */
#include "tests/fakedevice/FakeNotificationProxy.h"

#include "tests/fakedevice/DeviceLink.h"

#include <plist/plist.h>

#include <mutex>

namespace fakedevice {

struct FakeNotificationProxy::State
{
    mutable std::mutex mutex;
    QStringList record;
    FakeDevice* fake = nullptr;

    void note(const QString& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.append(entry);
    }
};

FakeNotificationProxy::FakeNotificationProxy(FakeDevice& fake)
    : d(std::make_shared<State>())
{
    // Set before the handler is registered, since the handler reads it without the lock.
    d->fake = &fake;
    std::shared_ptr<State> state = d;
    fake.setServiceHandler(QStringLiteral("com.apple.mobile.notification_proxy"), [state](ServiceConnection& conn) {
        for (;;) {
            // A null handle ends the service quietly, without a report to the fake.
            PlistHandle msg(conn.readPlist(1024 * 1024));
            if (!msg)
                return;
            const QString command = plistString(plist_dict_get_item(msg.get(), "Command"));
            const QString name = plistString(plist_dict_get_item(msg.get(), "Name"));
            if (command == QLatin1String("ObserveNotification")) {
                state->note(QStringLiteral("observe ") + name);
            } else if (command == QLatin1String("PostNotification")) {
                state->note(QStringLiteral("post ") + name);
            } else if (command == QLatin1String("Shutdown")) {
                // Noted before the reply, so a computer that has read ProxyDeath finds the
                // shutdown already recorded.
                state->note(QStringLiteral("shutdown"));
                PlistHandle reply(plist_new_dict());
                plist_dict_set_item(reply.get(), "Command", plist_new_string("ProxyDeath"));
                conn.writePlist(reply.get(), false);
                return;
            } else {
                state->fake->reportUnknown(QStringLiteral("notification_proxy: ") + plistXml(msg.get()));
                return;
            }
        }
    });
}

QStringList FakeNotificationProxy::record() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->record;
}

} // namespace fakedevice
