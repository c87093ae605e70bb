#pragma once

// The phone's installation proxy "com.apple.mobile.installation_proxy" for the fake device: Browse is answered
// from the apps the test gives, in pages of BrowsingApplications, then Complete; the options of every Browse are
// recorded.

#include "tests/fakedevice/FakeDevice.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

namespace fakedevice {

struct FakeApp
{
    QString bundleId;
    QString container; // the app's data container path (with its UUID), empty: none
    QMap<QString, QString> groupContainers; // group id -> path
};

class FakeInstallationProxy
{
public:
    // Registers the service's handler with the fake.
    explicit FakeInstallationProxy(FakeDevice& fake);

    void setApps(const QList<FakeApp>& apps, int pageSize = 2);
    // The ClientOptions of each Browse, as XML.
    QStringList browseOptions() const;

    struct State;

private:
    std::shared_ptr<State> d;
};

} // namespace fakedevice
