#pragma once

// The phone's notification proxy "com.apple.mobile.notification_proxy" for the fake device: records the
// notifications the computer observes and posts, and answers Shutdown with ProxyDeath.

#include "tests/fakedevice/FakeDevice.h"

#include <QStringList>

#include <memory>

namespace fakedevice {

class FakeNotificationProxy
{
public:
    // Registers the service's handler with the fake.
    explicit FakeNotificationProxy(FakeDevice& fake);

    // "observe NAME", "post NAME", "shutdown", in order.
    QStringList record() const;

    struct State;

private:
    std::shared_ptr<State> d;
};

} // namespace fakedevice
