// Device events through the real libimobiledevice, from the fake iPhone's usbmuxd.
// The process subscribes to the library once, so one fake serves every case.

#include "device/MobiledeviceSubscribe.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/HeldSockets.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008030-0000AAAA1111BBBB");

PhoneSpec phone(const QString& udid, bool usb = true)
{
    PhoneSpec spec;
    spec.udid = udid;
    spec.usb = usb;
    return spec;
}

// Records what reaches the GUI thread, and whether it came there.
class Receiver : public QObject
{
    Q_OBJECT
public:
    QStringList seen;
    bool offThread = false;
public slots:
    void onNew(const QString& udid) { note(QStringLiteral("new ") + udid); }
    void onKick(const QString& udid) { note(QStringLiteral("kick ") + udid); }

private:
    void note(const QString& s)
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            offThread = true;
        seen << s;
    }
};

} // namespace

class tst_MobiledeviceSubscribe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void deviceAttachedBeforeStart();
    void attachDetachInOrderOnGuiThread();
    void networkDevicesIgnored();
    void restartResetsCount();
    void oneSubscriptionForTheProcess();

private:
    void connectReceiver(MobiledeviceSubscribe& sub, Receiver& r)
    {
        connect(&sub, &MobiledeviceSubscribe::newDevice, &r, &Receiver::onNew);
        connect(&sub, &MobiledeviceSubscribe::kickDevice, &r, &Receiver::onKick);
    }
    std::unique_ptr<FakeDevice> fake;
};

void tst_MobiledeviceSubscribe::initTestCase()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_MobiledeviceSubscribe::cleanup()
{
    // A phone left attached would be announced to the next case's subscribers.
    for (const QString& udid : MobiledeviceSubscribe::attachedDevices())
        fake->detach(udid);
    QTRY_VERIFY(MobiledeviceSubscribe::attachedDevices().isEmpty());
    FAKEDEVICE_VERIFY_CLEAN(*fake);
}

void tst_MobiledeviceSubscribe::cleanupTestCase() { fake.reset(); }

void tst_MobiledeviceSubscribe::deviceAttachedBeforeStart()
{
    // Before the process's subscription, and after it: the same one event.
    fake->attach(phone(kUdid));
    MobiledeviceSubscribe first;
    Receiver r;
    connectReceiver(first, r);
    QCOMPARE(first.deviceCount.loadAcquire(), 0);
    QVERIFY(!first.started());
    QVERIFY(first.start());
    QVERIFY(first.started());
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    QCOMPARE(first.deviceCount.loadAcquire(), 1);
    QVERIFY(!r.offThread);
    QCOMPARE(MobiledeviceSubscribe::attachedDevices(), QStringList { kUdid });

    MobiledeviceSubscribe later;
    Receiver rl;
    connectReceiver(later, rl);
    QVERIFY(later.start());
    QTRY_COMPARE(rl.seen, QStringList { QStringLiteral("new ") + kUdid });
    QCOMPARE(later.deviceCount.loadAcquire(), 1);
    QVERIFY(!rl.offThread);
    // Both hear what follows.
    fake->detach(kUdid);
    QTRY_COMPARE(rl.seen.size(), 2);
    QTRY_COMPARE(r.seen.size(), 2);
    QCOMPARE(r.seen.last(), QStringLiteral("kick ") + kUdid);
    QCOMPARE(rl.seen.last(), QStringLiteral("kick ") + kUdid);
    QCOMPARE(first.deviceCount.loadAcquire(), 0);
    QCOMPARE(later.deviceCount.loadAcquire(), 0);
    QCOMPARE(fake->listenerCount(), 1);
}

void tst_MobiledeviceSubscribe::attachDetachInOrderOnGuiThread()
{
    MobiledeviceSubscribe sub;
    Receiver r;
    connectReceiver(sub, r);
    QVERIFY(sub.start());
    QTRY_COMPARE(fake->listenerCount(), 1);

    const QString second = QStringLiteral("SECOND-UDID");
    fake->attach(phone(kUdid));
    fake->attach(phone(second));
    fake->notifyPaired(kUdid); // neither a signal nor a count
    fake->detach(kUdid);
    fake->attach(phone(kUdid));
    fake->detach(second);
    const QStringList expected { QStringLiteral("new ") + kUdid, QStringLiteral("new ") + second,
        QStringLiteral("kick ") + kUdid, QStringLiteral("new ") + kUdid, QStringLiteral("kick ") + second };
    QTRY_COMPARE(r.seen, expected);
    QCOMPARE(sub.deviceCount.loadAcquire(), 1);
    QVERIFY(!r.offThread);

    fake->detach(kUdid);
    // The count changes on the event thread before the signal is queued, so wait for the signal.
    QTRY_COMPARE(r.seen.size(), expected.size() + 1);
    QCOMPARE(r.seen.last(), QStringLiteral("kick ") + kUdid);
    QCOMPARE(sub.deviceCount.loadAcquire(), 0);
}

void tst_MobiledeviceSubscribe::networkDevicesIgnored()
{
    fake->attach(phone(QStringLiteral("WIFI-EARLY"), false));
    MobiledeviceSubscribe sub;
    Receiver r;
    connectReceiver(sub, r);
    QVERIFY(sub.start());
    QTRY_COMPARE(fake->listenerCount(), 1);
    fake->attach(phone(QStringLiteral("WIFI-LATE"), false));
    fake->detach(QStringLiteral("WIFI-EARLY"));
    // A USB device afterwards shows that the events before it were delivered and dropped.
    fake->attach(phone(kUdid));
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    QCOMPARE(sub.deviceCount.loadAcquire(), 1);
    QCOMPARE(MobiledeviceSubscribe::attachedDevices(), QStringList { kUdid });
    fake->detach(QStringLiteral("WIFI-LATE"));
}

void tst_MobiledeviceSubscribe::restartResetsCount()
{
    MobiledeviceSubscribe sub;
    Receiver r;
    connectReceiver(sub, r);
    // Started all along: shows when an event has gone by.
    MobiledeviceSubscribe witness;
    Receiver w;
    connectReceiver(witness, w);
    QVERIFY(witness.start());
    QVERIFY(sub.start());
    QTRY_COMPARE(fake->listenerCount(), 1);
    fake->attach(phone(kUdid));
    fake->attach(phone(QStringLiteral("OTHER-UDID")));
    QTRY_COMPARE(r.seen.size(), 2);
    QCOMPARE(sub.deviceCount.loadAcquire(), 2);

    // Stopped, it hears nothing more.
    sub.stop();
    QVERIFY(!sub.started());
    fake->detach(QStringLiteral("OTHER-UDID"));
    QTRY_COMPARE(w.seen.size(), 3);
    QCOMPARE(r.seen.size(), 2);
    QCOMPARE(sub.deviceCount.loadAcquire(), 2);
    r.seen.clear();
    QVERIFY(sub.start());
    // The count starts again from 0 and the device still attached is announced once.
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    QCOMPARE(sub.deviceCount.loadAcquire(), 1);

    // start() again while started: the count is reset and the device announced once more, once.
    r.seen.clear();
    QVERIFY(sub.start());
    QVERIFY(sub.start());
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    fake->attach(phone(QStringLiteral("THIRD-UDID")));
    QTRY_COMPARE(r.seen.size(), 2);
    QCOMPARE(r.seen.last(), QStringLiteral("new THIRD-UDID"));
    QCOMPARE(sub.deviceCount.loadAcquire(), 2);

    // A detach whose attach came before the restart is counted all the same.
    sub.stop();
    QVERIFY(sub.start());
    QCOMPARE(sub.deviceCount.loadAcquire(), 2);
    fake->detach(kUdid);
    fake->detach(QStringLiteral("THIRD-UDID"));
    fake->detach(QStringLiteral("FOURTH-UDID"));
    QTRY_COMPARE(sub.deviceCount.loadAcquire(), 0);
    QCOMPARE(fake->listenerCount(), 1);
}

void tst_MobiledeviceSubscribe::oneSubscriptionForTheProcess()
{
    // Subscribers come and go while the test holds descriptors of its own,
    // some opened after a subscriber went (where a descriptor the library let
    // go would be found again): the process's subscription never ends.
    fake->attach(phone(kUdid));
    HeldSockets held;
    QVERIFY(held.add());
    for (int i = 0; i < 12; ++i) {
        MobiledeviceSubscribe sub;
        Receiver r;
        connectReceiver(sub, r);
        QVERIFY(sub.start());
        QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
        if (i % 3 == 0)
            QVERIFY(held.add());
    }
    // Never started: the destructor is harmless.
    {
        MobiledeviceSubscribe idle;
    }
    // One started now still hears events.
    MobiledeviceSubscribe alive;
    Receiver r;
    connectReceiver(alive, r);
    QVERIFY(alive.start());
    QTRY_COMPARE(r.seen.size(), 1);
    fake->detach(kUdid);
    QTRY_COMPARE(r.seen.size(), 2);

    QCOMPARE(fake->listenerCount(), 1);
    QCOMPARE(fake->logCount(QStringLiteral("usbmuxd Listen")), 1);
    QVERIFY2(held.problems().isEmpty(), qPrintable(held.problems().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_MobiledeviceSubscribe)
#include "tst_MobiledeviceSubscribe.moc"
