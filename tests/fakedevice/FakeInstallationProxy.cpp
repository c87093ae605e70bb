/*
 * Answers Browse requests for the installed apps from a list the test sets, and keeps the options
 * that came with them. The constructor registers a handler, which runs serve for a connection
 * until the link ends, a write fails or a command other than Browse arrives. The test and the
 * handler meet in one State: setApps fills it, serve copies from it, browseOptions reads back what
 * was asked.
 */
#include "tests/fakedevice/FakeInstallationProxy.h"

#include "tests/fakedevice/DeviceLink.h"

#include <plist/plist.h>

#include <mutex>

namespace fakedevice {

struct FakeInstallationProxy::State
{
    // Guards apps, pageSize and options. The fake pointer is set before the handler is registered
    // and is not changed afterwards.
    mutable std::mutex mutex;
    FakeDevice* fake = nullptr;
    QList<FakeApp> apps;
    int pageSize = 2;
    QStringList options;

    void serve(ServiceConnection& conn);
};

namespace {

plist_t appDict(const FakeApp& app)
{
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "CFBundleIdentifier", plist_new_string(app.bundleId.toUtf8().constData()));
    // The Container key is left out for an app without one, while GroupContainers is sent even
    // when it is empty.
    if (!app.container.isEmpty())
        plist_dict_set_item(d, "Container", plist_new_string(app.container.toUtf8().constData()));
    plist_t groups = plist_new_dict();
    for (auto it = app.groupContainers.constBegin(); it != app.groupContainers.constEnd(); ++it)
        plist_dict_set_item(groups, it.key().toUtf8().constData(), plist_new_string(it.value().toUtf8().constData()));
    plist_dict_set_item(d, "GroupContainers", groups);
    return d;
}

} // namespace

void FakeInstallationProxy::State::serve(ServiceConnection& conn)
{
    for (;;) {
        PlistHandle msg(conn.readPlist(1024 * 1024));
        if (!msg)
            return;
        const QString command = plistString(plist_dict_get_item(msg.get(), "Command"));
        if (command != QLatin1String("Browse")) {
            fake->reportUnknown(QStringLiteral("installation_proxy: ") + plistXml(msg.get()));
            return;
        }
        QList<FakeApp> list;
        int page = 2;
        {
            // The list is copied so that the lock is not held during the writes below; a later
            // setApps shows from the next Browse on.
            std::lock_guard<std::mutex> lock(mutex);
            options.append(plistXml(plist_dict_get_item(msg.get(), "ClientOptions")));
            list = apps;
            // A page of at least 1 keeps the loop below advancing.
            page = qMax(1, pageSize);
        }
        // Five apps in pages of 2 give CurrentIndex 0, 2, 4 with CurrentAmount 2, 2, 1. With no
        // apps the loop is skipped and Complete is the whole answer.
        for (int i = 0; i < list.size(); i += page) {
            PlistHandle reply(plist_new_dict());
            plist_t current = plist_new_array();
            const int n = qMin(page, int(list.size()) - i);
            for (int k = 0; k < n; ++k)
                plist_array_append_item(current, appDict(list[i + k]));
            plist_dict_set_item(reply.get(), "CurrentAmount", plist_new_uint(quint64(n)));
            plist_dict_set_item(reply.get(), "CurrentIndex", plist_new_uint(quint64(i)));
            plist_dict_set_item(reply.get(), "CurrentList", current);
            plist_dict_set_item(reply.get(), "Status", plist_new_string("BrowsingApplications"));
            plist_dict_set_item(reply.get(), "Total", plist_new_uint(quint64(list.size())));
            if (!conn.writePlist(reply.get(), false))
                return;
        }
        PlistHandle done(plist_new_dict());
        plist_dict_set_item(done.get(), "Status", plist_new_string("Complete"));
        if (!conn.writePlist(done.get(), false))
            return;
    }
}

FakeInstallationProxy::FakeInstallationProxy(FakeDevice& fake)
    : d(std::make_shared<State>())
{
    d->fake = &fake;
    // The handler holds its own reference, so the State outlives this object if the handler does.
    std::shared_ptr<State> state = d;
    fake.setServiceHandler(QStringLiteral("com.apple.mobile.installation_proxy"),
        [state](ServiceConnection& conn) { state->serve(conn); });
}

void FakeInstallationProxy::setApps(const QList<FakeApp>& apps, int pageSize)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->apps = apps;
    d->pageSize = pageSize;
}

QStringList FakeInstallationProxy::browseOptions() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->options;
}

} // namespace fakedevice
