// The device sync client through the real libimobiledevice against the fake iPhone.

#include "device/iDevice.h"
#include "device/mobiledevice_sync.h"
#include "tests/fakedevice/FakeDevice.h"

#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008030-00112233AABBCCDD");
const QString kContacts = QStringLiteral("com.apple.Contacts");

QString thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<nothing thrown>");
}

} // namespace

class tst_mobiledevice_sync : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void callsWithoutClient();
    void unknownUdid();
    void refusedService();
    void tetheredValue_data();
    void tetheredValue();

private:
    std::unique_ptr<FakeDevice> fake;
};

void tst_mobiledevice_sync::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
}

void tst_mobiledevice_sync::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake.reset();
}

void tst_mobiledevice_sync::callsWithoutClient()
{
    mobiledevice_sync_client none;
    mobiledevice_sync_start_recv_all_records_throw(none);
    mobiledevice_sync_start_send_to_device_throw(none);
    PlistCFType entities = PlistCFType::createCFString(QStringLiteral("untouched"));
    PlistCFType actions = PlistCFType::createCFString(QStringLiteral("untouched"));
    QVERIFY(!mobiledevice_sync_record_next_throw(none, entities, &actions));
    QCOMPARE(entities.CFStringQString(), QStringLiteral("untouched"));
    QCOMPARE(actions.CFStringQString(), QStringLiteral("untouched"));
    QVERIFY(!mobiledevice_sync_send_throw(none, PlistCFType::createCFDictionary(), true, PlistCFType()).ref());
    mobiledevice_sync_send_finish_throw(none);
    QVERIFY(fake->log().isEmpty());
}

void tst_mobiledevice_sync::unknownUdid()
{
    mobiledevice_sync_client client;
    const QString text = thrown([&] {
        mobiledevice_sync_start_throw(
            QStringLiteral("no-such-phone"), _mobiledevice_sync_ctx(kContacts, QString(), QStringLiteral("a")), client);
    });
    QCOMPARE(text, QStringLiteral("mobiledevice_sync_start_throw: open device failed. return -3."));
    QVERIFY(!client.client);
}

void tst_mobiledevice_sync::refusedService()
{
    fake->setServiceError(QStringLiteral("com.apple.mobilesync"), QStringLiteral("InvalidService"));
    mobiledevice_sync_client client;
    const QString text = thrown([&] {
        mobiledevice_sync_start_throw(kUdid, _mobiledevice_sync_ctx(kContacts, QString(), QStringLiteral("a")), client);
    });
    QVERIFY2(text.startsWith(QStringLiteral("mobiledevice_sync_start_throw: start service failed. return ")),
        qPrintable(text));
    QVERIFY(!client.client);
    QCOMPARE(fake->logCount(QStringLiteral("lockdown StartService com.apple.mobilesync")), 1);
}

void tst_mobiledevice_sync::tetheredValue_data()
{
    QTest::addColumn<bool>("disable");
    QTest::newRow("disable") << true;
    QTest::newRow("enable") << false;
}

void tst_mobiledevice_sync::tetheredValue()
{
    QFETCH(bool, disable);
    QVERIFY(mobiledevice_sync_set_tethered_throw(kUdid, kContacts, disable));
    QCOMPARE(fake->logCount(QStringLiteral("lockdown SetValue com.apple.mobile.tethered_sync/") + kContacts), 1);
    const PlistCFType v = mobiledevice_info(kUdid, QStringLiteral("com.apple.mobile.tethered_sync"), kContacts);
    QVERIFY(v.isCFDictionary());
    QCOMPARE(v.dict_size(), 1);
    QVERIFY(v.get(QStringLiteral("DisableTethered")).isCFBoolean());
    QCOMPARE(v.get(QStringLiteral("DisableTethered")).CFNumberBool(!disable), disable);

    QVERIFY(!mobiledevice_sync_set_tethered_throw(QStringLiteral("no-such-phone"), kContacts, disable));
}

QTEST_GUILESS_MAIN(tst_mobiledevice_sync)
#include "tst_mobiledevice_sync.moc"
