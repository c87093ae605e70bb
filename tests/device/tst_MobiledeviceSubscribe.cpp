// Device events through the real libimobiledevice, from the fake iPhone's usbmuxd.

#include "device/MobiledeviceSubscribe.h"
#include "tests/fakedevice/FakeDevice.h"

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
    void init();
    void cleanup();
    void deviceAttachedBeforeStart();
    void attachDetachInOrderOnGuiThread();
    void networkDevicesIgnored();
    void restartResetsCount();
    void destructorUnsubscribes();

private:
    void connectReceiver(MobiledeviceSubscribe& sub, Receiver& r)
    {
        connect(&sub, &MobiledeviceSubscribe::newDevice, &r, &Receiver::onNew);
        connect(&sub, &MobiledeviceSubscribe::kickDevice, &r, &Receiver::onKick);
    }
    std::unique_ptr<FakeDevice> fake;
};

void tst_MobiledeviceSubscribe::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_MobiledeviceSubscribe::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake.reset();
}

void tst_MobiledeviceSubscribe::deviceAttachedBeforeStart()
{
    fake->attach(phone(kUdid));
    MobiledeviceSubscribe sub;
    Receiver r;
    connectReceiver(sub, r);
    QCOMPARE(sub.deviceCount.loadAcquire(), 0);
    QVERIFY(sub.start());
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    QCOMPARE(sub.deviceCount.loadAcquire(), 1);
    QVERIFY(!r.offThread);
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
}

void tst_MobiledeviceSubscribe::restartResetsCount()
{
    MobiledeviceSubscribe sub;
    Receiver r;
    connectReceiver(sub, r);
    QVERIFY(sub.start());
    QTRY_COMPARE(fake->listenerCount(), 1);
    fake->attach(phone(kUdid));
    fake->attach(phone(QStringLiteral("OTHER-UDID")));
    QTRY_COMPARE(r.seen.size(), 2);
    QCOMPARE(sub.deviceCount.loadAcquire(), 2);

    sub.stop();
    QTRY_COMPARE(fake->listenerCount(), 0);
    fake->detach(QStringLiteral("OTHER-UDID"));
    r.seen.clear();
    QVERIFY(sub.start());
    // The count starts again from 0 and the device still attached is announced once.
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    QCOMPARE(sub.deviceCount.loadAcquire(), 1);

    // start() again while subscribed: the count is reset and the device announced once more, once.
    r.seen.clear();
    QVERIFY(sub.start());
    QTRY_COMPARE(r.seen, QStringList { QStringLiteral("new ") + kUdid });
    QTRY_COMPARE(fake->listenerCount(), 1);
    fake->attach(phone(QStringLiteral("THIRD-UDID")));
    QTRY_COMPARE(r.seen.size(), 2);
    QCOMPARE(sub.deviceCount.loadAcquire(), 2);

    // A detach whose attach came before the restart is counted all the same.
    sub.stop();
    QTRY_COMPARE(fake->listenerCount(), 0);
    fake->attach(phone(QStringLiteral("THIRD-UDID")));
    QVERIFY(sub.start());
    QTRY_COMPARE(sub.deviceCount.loadAcquire(), 2);
    fake->detach(kUdid);
    fake->detach(QStringLiteral("THIRD-UDID"));
    fake->detach(QStringLiteral("FOURTH-UDID"));
    QTRY_COMPARE(sub.deviceCount.loadAcquire(), 0);
}

void tst_MobiledeviceSubscribe::destructorUnsubscribes()
{
    {
        MobiledeviceSubscribe sub;
        QVERIFY(sub.start());
        QTRY_COMPARE(fake->listenerCount(), 1);
    }
    QTRY_COMPARE(fake->listenerCount(), 0);
    // Never started: the destructor's unsubscribe is harmless.
    {
        MobiledeviceSubscribe idle;
    }
}

QTEST_GUILESS_MAIN(tst_MobiledeviceSubscribe)
#include "tst_MobiledeviceSubscribe.moc"
