// The fake iPhone, driven through the real libimobiledevice and libusbmuxd as the device code uses them.

#include "tests/fakedevice/FakeDevice.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008030-001122334455667A");

struct Connection
{
    idevice_t device = nullptr;
    lockdownd_client_t client = nullptr;
    ~Connection()
    {
        if (client)
            lockdownd_client_free(client);
        if (device)
            idevice_free(device);
    }
};

QString plistString(plist_t node)
{
    char* s = nullptr;
    if (node && plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &s);
    QString r = QString::fromUtf8(s);
    free(s);
    return r;
}

struct Events
{
    QMutex mutex;
    QStringList seen;
};

void onEvent(const idevice_event_t* event, void* user)
{
    auto* e = static_cast<Events*>(user);
    QMutexLocker lock(&e->mutex);
    e->seen << QStringLiteral("%1 %2 %3").arg(event->event).arg(QString::fromLatin1(event->udid)).arg(event->conn_type);
}

} // namespace

class tst_FakeDevice : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void listsUsbAndNetworkDevices();
    void trustedHandshakeReadsValues();
    void trustedHandshakeSendsNoPair();
    void phoneKeepsItsValues_data();
    void phoneKeepsItsValues();
    void pairAnswers_data();
    void pairAnswers();
    void pendingThenAccepted();
    void untrustedStaysPending();
    void answerSurvivesReattach_data();
    void answerSurvivesReattach();
    void unpair();
    void valuesWithoutSession_data();
    void valuesWithoutSession();
    void outsideClients_data();
    void outsideClients();
    void setValueNeedsSessionAndReadsBack();
    void startService();
    void events();
    void unplugEndsConnections();
    void unknownRequestIsReported();

private:
    std::unique_ptr<FakeDevice> fake;
};

void tst_FakeDevice::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_FakeDevice::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake->stop();
    fake.reset();
}

void tst_FakeDevice::listsUsbAndNetworkDevices()
{
    PhoneSpec usb;
    usb.udid = kUdid;
    PhoneSpec net;
    net.udid = QStringLiteral("NETWORK-ONLY-UDID");
    net.usb = false;
    fake->attach(usb);
    fake->attach(net);

    idevice_info_t* list = nullptr;
    int count = 0;
    QCOMPARE(idevice_get_device_list_extended(&list, &count), IDEVICE_E_SUCCESS);
    QStringList found;
    for (int i = 0; i < count; ++i)
        found << QStringLiteral("%1 %2").arg(QString::fromLatin1(list[i]->udid)).arg(list[i]->conn_type);
    idevice_device_list_extended_free(list);
    found.sort();
    QCOMPARE(found,
        QStringList({ QStringLiteral("%1 %2").arg(kUdid).arg(CONNECTION_USBMUXD),
            QStringLiteral("NETWORK-ONLY-UDID %1").arg(CONNECTION_NETWORK) }));

    // A USB-only lookup finds the first and not the second.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    idevice_t other = nullptr;
    QVERIFY(idevice_new_with_options(&other, "NETWORK-ONLY-UDID", IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS);
    QVERIFY(!other);
}

void tst_FakeDevice::trustedHandshakeReadsValues()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.deviceName = QStringLiteral("Anna’s iPhone");
    spec.productVersion = QStringLiteral("13.1.2");
    spec.cloudBackupEnabled = true;
    fake->attach(spec);

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);

    plist_t all = nullptr;
    QCOMPARE(lockdownd_get_value(c.client, nullptr, nullptr, &all), LOCKDOWN_E_SUCCESS);
    QCOMPARE(plist_get_node_type(all), PLIST_DICT);
    QCOMPARE(plistString(plist_dict_get_item(all, "DeviceName")), spec.deviceName);
    QCOMPARE(plistString(plist_dict_get_item(all, "ProductVersion")), QStringLiteral("13.1.2"));
    QCOMPARE(plistString(plist_dict_get_item(all, "ProductType")), spec.productType);
    QCOMPARE(plistString(plist_dict_get_item(all, "MobileSubscriberCountryCode")), spec.countryCode);
    plist_free(all);

    plist_t backup = nullptr;
    QCOMPARE(lockdownd_get_value(c.client, "com.apple.mobile.backup", nullptr, &backup), LOCKDOWN_E_SUCCESS);
    uint8_t on = 0;
    plist_get_bool_val(plist_dict_get_item(backup, "CloudBackupEnabled"), &on);
    QCOMPARE(on, uint8_t(1));
    plist_free(backup);

    plist_t missing = nullptr;
    QVERIFY(lockdownd_get_value(c.client, nullptr, "NoSuchKey", &missing) != LOCKDOWN_E_SUCCESS);
    QVERIFY(!missing);
}

void tst_FakeDevice::trustedHandshakeSendsNoPair()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    }
    // The order that libimobiledevice 1.3 keeps; freeing the client ends the session (no Goodbye).
    const QStringList expected { QStringLiteral("usbmuxd ListDevices"), QStringLiteral("usbmuxd Connect 62078"),
        QStringLiteral("lockdown QueryType"), QStringLiteral("lockdown GetValue ProductVersion"),
        QStringLiteral("usbmuxd ReadPairRecord ") + kUdid, QStringLiteral("usbmuxd ReadBUID"),
        QStringLiteral("lockdown StartSession"), QStringLiteral("lockdown StopSession") };
    QTRY_COMPARE(fake->log(), expected);
}

void tst_FakeDevice::phoneKeepsItsValues_data()
{
    QTest::addColumn<QString>("productVersion");
    QTest::addColumn<QString>("serial"); // the spec's; empty: the phone's own
    QTest::addColumn<QString>("build"); // the spec's; empty: the build of the version
    QTest::addColumn<QString>("buildPattern"); // what BuildVersion reads

    // The builds Apple gave these versions.
    QTest::newRow("12.4.1") << QStringLiteral("12.4.1") << QString() << QString() << QStringLiteral("^16G102$");
    QTest::newRow("13.1.2") << QStringLiteral("13.1.2") << QString() << QString() << QStringLiteral("^17A860$");
    QTest::newRow("16.5") << QStringLiteral("16.5") << QString() << QString() << QStringLiteral("^20F66$");
    // A version the fake has no build for gets one of Apple's form: major + 4, the minor's letter, a number.
    QTest::newRow("a version without a known build")
        << QStringLiteral("18.2") << QString() << QString() << QStringLiteral("^22C[0-9]+$");
    QTest::newRow("the spec's serial and build") << QStringLiteral("16.5") << QStringLiteral("C39TESTSERIAL")
                                                 << QStringLiteral("20F75") << QStringLiteral("^20F75$");
}

void tst_FakeDevice::phoneKeepsItsValues()
{
    QFETCH(QString, productVersion);
    QFETCH(QString, serial);
    QFETCH(QString, build);
    QFETCH(QString, buildPattern);
    const QStringList keys { QStringLiteral("DeviceName"), QStringLiteral("SerialNumber"),
        QStringLiteral("BuildVersion"), QStringLiteral("ProductVersion"), QStringLiteral("UniqueDeviceID"),
        QStringLiteral("WiFiAddress") };
    auto valuesOf = [&keys](const QString& udid) {
        QStringList values;
        Connection c;
        if (idevice_new_with_options(&c.device, udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS
            || lockdownd_client_new_with_handshake(c.device, &c.client, "TEST") != LOCKDOWN_E_SUCCESS)
            return values;
        for (const QString& key : keys) {
            plist_t v = nullptr;
            lockdownd_get_value(c.client, nullptr, key.toUtf8().constData(), &v);
            values << plistString(v);
            plist_free(v);
        }
        return values;
    };
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.productVersion = productVersion;
    spec.serialNumber = serial;
    spec.buildVersion = build;
    fake->attach(spec);
    const QStringList first = valuesOf(kUdid);
    QCOMPARE(first.size(), keys.size());
    QCOMPARE(first.at(0), ownDeviceName(kUdid));
    QVERIFY2(first.at(0).endsWith(QString::fromUtf8("\u2019s iPhone")), qPrintable(first.at(0)));
    if (serial.isEmpty())
        QVERIFY2(QRegularExpression(QStringLiteral("^F[0-9A-HJ-NP-Z]{11}$")).match(first.at(1)).hasMatch(),
            qPrintable(first.at(1)));
    else
        QCOMPARE(first.at(1), serial);
    QVERIFY2(QRegularExpression(buildPattern).match(first.at(2)).hasMatch(), qPrintable(first.at(2)));
    QCOMPARE(first.at(3), productVersion);
    QCOMPARE(first.at(4), kUdid);

    // Plugged in again, the phone is the same phone.
    fake->detach(kUdid);
    fake->attach(spec);
    QCOMPARE(valuesOf(kUdid), first);

    // Another phone has a serial and a Wi-Fi address of its own.
    PhoneSpec other = spec;
    other.udid = QStringLiteral("00008030-00AABBCCDDEEFF01");
    fake->attach(other);
    const QStringList second = valuesOf(other.udid);
    QCOMPARE(second.size(), keys.size());
    if (serial.isEmpty())
        QVERIFY(second.at(1) != first.at(1));
    QVERIFY(second.at(5) != first.at(5));
    QCOMPARE(second.at(4), other.udid);
}

void tst_FakeDevice::pairAnswers_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("expected");
    QTest::newRow("trust") << int(PairAnswer::Accept) << int(LOCKDOWN_E_SUCCESS);
    QTest::newRow("dialog pending") << int(PairAnswer::DialogPending)
                                    << int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    QTest::newRow("denied") << int(PairAnswer::UserDenied) << int(LOCKDOWN_E_USER_DENIED_PAIRING);
    QTest::newRow("passcode") << int(PairAnswer::PasswordProtected) << int(LOCKDOWN_E_PASSWORD_PROTECTED);
}

void tst_FakeDevice::pairAnswers()
{
    QFETCH(int, answer);
    QFETCH(int, expected);
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer(answer));

    // Without a pair record the handshake itself asks the phone to pair.
    Connection h;
    QCOMPARE(idevice_new_with_options(&h.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(int(lockdownd_client_new_with_handshake(h.device, &h.client, "TEST")), expected);
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 1);
    QCOMPARE(fake->hasPairRecord(kUdid), expected == LOCKDOWN_E_SUCCESS);
    if (expected == LOCKDOWN_E_SUCCESS)
        return;

    // And so does a plain connection asked to pair.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QCOMPARE(int(lockdownd_pair(c.client, nullptr)), expected);
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 2);
    QVERIFY(!fake->hasPairRecord(kUdid));
}

void tst_FakeDevice::pendingThenAccepted()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer::DialogPending);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(lockdownd_pair(c.client, nullptr), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    }
    fake->setPairAnswer(kUdid, PairAnswer::Accept);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(lockdownd_pair(c.client, nullptr), LOCKDOWN_E_SUCCESS);
    }
    QVERIFY(fake->hasPairRecord(kUdid));
    // With the record the library saved, the next handshake opens a session.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
}

void tst_FakeDevice::untrustedStaysPending()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    for (int i = 0; i < 2; ++i) {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(int(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")),
            int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING));
    }
    QVERIFY(!fake->hasPairRecord(kUdid));
    fake->setPairAnswer(kUdid, PairAnswer::Accept); // the user taps Trust
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QVERIFY(fake->hasPairRecord(kUdid));
}

void tst_FakeDevice::answerSurvivesReattach_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("afterReattach"); // the handshake's result once the phone is plugged in again
    QTest::newRow("Trust") << int(PairAnswer::Accept) << int(LOCKDOWN_E_SUCCESS);
    QTest::newRow("Don't Trust") << int(PairAnswer::UserDenied) << int(LOCKDOWN_E_USER_DENIED_PAIRING);
}

void tst_FakeDevice::answerSurvivesReattach()
{
    QFETCH(int, answer);
    QFETCH(int, afterReattach);
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = false;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer(answer));
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(int(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")), afterReattach);
    }
    fake->detach(kUdid);
    fake->attach(spec);
    fake->clearLog();
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(int(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")), afterReattach);
    // A trusted computer is not asked to pair again.
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), afterReattach == LOCKDOWN_E_SUCCESS ? 0 : 1);
}

void tst_FakeDevice::unpair()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QCOMPARE(lockdownd_unpair(c.client, nullptr), LOCKDOWN_E_SUCCESS);
    }
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Unpair")), 1);
    QVERIFY(!fake->hasPairRecord(kUdid)); // the library deleted it from usbmuxd
    // Pairing again asks the phone's user again.
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(int(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")),
        int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING));
}

void tst_FakeDevice::valuesWithoutSession_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("key"); // empty: the whole dictionary
    QTest::addColumn<QStringList>("plain"); // the keys given without a session; "-": an error
    const QStringList publicKeys { QStringLiteral("BuildVersion"), QStringLiteral("DeviceClass"),
        QStringLiteral("DeviceName"), QStringLiteral("DevicePublicKey"), QStringLiteral("ProductType"),
        QStringLiteral("ProductVersion"), QStringLiteral("UniqueDeviceID"), QStringLiteral("WiFiAddress") };
    const QStringList error { QStringLiteral("-") };
    QTest::newRow("the whole dictionary") << QString() << QString() << publicKeys;
    QTest::newRow("a public value") << QString() << QStringLiteral("DeviceName") << QStringList();
    QTest::newRow("the serial number") << QString() << QStringLiteral("SerialNumber") << error;
    QTest::newRow("the country code") << QString() << QStringLiteral("MobileSubscriberCountryCode") << error;
    QTest::newRow("the backup domain") << QStringLiteral("com.apple.mobile.backup") << QString() << error;
}

void tst_FakeDevice::valuesWithoutSession()
{
    QFETCH(QString, domain);
    QFETCH(QString, key);
    QFETCH(QStringList, plain);
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    const QByteArray d = domain.toUtf8();
    const QByteArray k = key.toUtf8();
    const auto read = [&](bool session, plist_t* value) {
        Connection c;
        if (idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
            return LOCKDOWN_E_UNKNOWN_ERROR;
        const lockdownd_error_t opened = session ? lockdownd_client_new_with_handshake(c.device, &c.client, "TEST")
                                                 : lockdownd_client_new(c.device, &c.client, "TEST");
        if (opened != LOCKDOWN_E_SUCCESS)
            return opened;
        return lockdownd_get_value(
            c.client, domain.isEmpty() ? nullptr : d.constData(), key.isEmpty() ? nullptr : k.constData(), value);
    };
    plist_t value = nullptr;
    const lockdownd_error_t r = read(false, &value);
    if (plain == QStringList { QStringLiteral("-") }) {
        QVERIFY(r != LOCKDOWN_E_SUCCESS);
        QVERIFY(!value);
    } else {
        QCOMPARE(r, LOCKDOWN_E_SUCCESS);
        QVERIFY(value);
        if (key.isEmpty()) {
            QStringList keys;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(value, &it);
            char* name = nullptr;
            plist_t item = nullptr;
            for (plist_dict_next_item(value, it, &name, &item); name; plist_dict_next_item(value, it, &name, &item)) {
                keys << QString::fromUtf8(name);
                free(name);
                name = nullptr;
            }
            free(it);
            keys.sort();
            QCOMPARE(keys, plain);
        }
        plist_free(value);
    }
    // With a session the phone gives them all.
    value = nullptr;
    QCOMPARE(read(true, &value), LOCKDOWN_E_SUCCESS);
    QVERIFY(value);
    if (key.isEmpty() && domain.isEmpty())
        QVERIFY(plist_dict_get_item(value, "SerialNumber"));
    plist_free(value);
}

void tst_FakeDevice::outsideClients_data()
{
    // libimobiledevice's own tools against the fake, as against a phone.
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<int>("answer"); // what the phone's user answers the Trust prompt
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode"); // -1: any but 0
    QTest::addColumn<QStringList>("shown"); // in its output
    QTest::addColumn<QStringList>("notShown");
    QTest::addColumn<int>("pairRecord"); // whether usbmuxd holds one afterwards; -1: not looked at
    const int pending = int(PairAnswer::DialogPending);
    const int accept = int(PairAnswer::Accept);
    const QStringList none;
    QTest::newRow("ideviceinfo -s, untrusted: the public values")
        << false << pending << QStringList { QStringLiteral("ideviceinfo"), QStringLiteral("-s") } << 0
        << QStringList { QStringLiteral("DeviceName: ") + ownDeviceName(kUdid),
               QStringLiteral("ProductType: iPhone10,4") }
        << QStringList { QStringLiteral("SerialNumber"), QStringLiteral("MobileSubscriberCountryCode") } << 0;
    QTest::newRow("ideviceinfo, trusted: every value")
        << true << accept << QStringList { QStringLiteral("ideviceinfo") } << 0
        << QStringList { QStringLiteral("SerialNumber: "), QStringLiteral("MobileSubscriberCountryCode: 310") } << none
        << 1;
    QTest::newRow("ideviceinfo, untrusted: the prompt is pending")
        << false << pending << QStringList { QStringLiteral("ideviceinfo") } << -1
        << QStringList { QStringLiteral("Pairing dialog response pending") }
        << QStringList { QStringLiteral("DeviceName") } << 0;
    QTest::newRow("idevicepair pair, prompt pending")
        << false << pending << QStringList { QStringLiteral("idevicepair"), QStringLiteral("pair") } << -1
        << QStringList { QStringLiteral("Please accept the trust dialog") } << none << 0;
    QTest::newRow("idevicepair pair, the user trusts")
        << false << accept << QStringList { QStringLiteral("idevicepair"), QStringLiteral("pair") } << 0
        << QStringList { QStringLiteral("SUCCESS: Paired with device") } << none << 1;
    QTest::newRow("idevicepair pair, the user does not")
        << false << int(PairAnswer::UserDenied) << QStringList { QStringLiteral("idevicepair"), QStringLiteral("pair") }
        << -1 << QStringList { QStringLiteral("denied") } << QStringList { QStringLiteral("SUCCESS") } << 0;
    QTest::newRow("idevicepair validate, trusted")
        << true << accept << QStringList { QStringLiteral("idevicepair"), QStringLiteral("validate") } << 0
        << QStringList { QStringLiteral("SUCCESS: Validated pairing") } << none << 1;
    QTest::newRow("idevicepair unpair, trusted")
        << true << accept << QStringList { QStringLiteral("idevicepair"), QStringLiteral("unpair") } << 0
        << QStringList { QStringLiteral("SUCCESS: Unpaired") } << none << 0;
}

void tst_FakeDevice::outsideClients()
{
    QFETCH(bool, trusted);
    QFETCH(int, answer);
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, notShown);
    QFETCH(int, pairRecord);
    if (QStandardPaths::findExecutable(command.first()).isEmpty())
        QFAIL(qPrintable(command.first() + QStringLiteral(" is missing (libimobiledevice-utils)")));
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.trusted = trusted;
    fake->attach(spec);
    fake->setPairAnswer(kUdid, PairAnswer(answer));

    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), QStringLiteral("UNIX:") + fake->socketPath());
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(command.first(), command.mid(1) + QStringList { QStringLiteral("-u"), kUdid });
    QVERIFY(tool.waitForStarted(30000));
    QVERIFY(tool.waitForFinished(60000));
    const QString out = QString::fromUtf8(tool.readAll());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    if (exitCode < 0)
        QVERIFY2(tool.exitCode() != 0, qPrintable(out));
    else
        QVERIFY2(tool.exitCode() == exitCode, qPrintable(out));
    for (const QString& text : shown)
        QVERIFY2(out.contains(text), qPrintable(text + QStringLiteral(" not in:\n") + out));
    for (const QString& text : notShown)
        QVERIFY2(!out.contains(text), qPrintable(text + QStringLiteral(" in:\n") + out));
    if (pairRecord >= 0)
        QCOMPARE(fake->hasPairRecord(kUdid), pairRecord == 1);
}

void tst_FakeDevice::setValueNeedsSessionAndReadsBack()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);

    Connection plain;
    QCOMPARE(
        idevice_new_with_options(&plain.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new(plain.device, &plain.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QVERIFY(lockdownd_set_value(plain.client, "com.example", "Key", plist_new_string("x")) != LOCKDOWN_E_SUCCESS);

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    QCOMPARE(lockdownd_set_value(c.client, "com.example", "Key", plist_new_string("value")), LOCKDOWN_E_SUCCESS);
    QCOMPARE(
        fake->value(kUdid, QStringLiteral("com.example"), QStringLiteral("Key")).toString(), QStringLiteral("value"));
    plist_t v = nullptr;
    QCOMPARE(lockdownd_get_value(c.client, "com.example", "Key", &v), LOCKDOWN_E_SUCCESS);
    QCOMPARE(plistString(v), QStringLiteral("value"));
    plist_free(v);
}

void tst_FakeDevice::startService()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    const QString afc = QStringLiteral("com.apple.afc");
    QStringList served;
    fake->setServiceHandler(afc, [&served](ServiceConnection& conn) {
        char buf[5] = {};
        if (conn.readExact(buf, 4))
            served << QString::fromLatin1(buf);
        conn.writeAll("pong", 4);
    });

    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);

    lockdownd_service_descriptor_t service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_SUCCESS);
    QVERIFY(service && service->port > 0);
    QCOMPARE(service->ssl_enabled, uint8_t(0));
    idevice_connection_t conn = nullptr;
    QCOMPARE(idevice_connect(c.device, service->port, &conn), IDEVICE_E_SUCCESS);
    uint32_t sent = 0;
    QCOMPARE(idevice_connection_send(conn, "ping", 4, &sent), IDEVICE_E_SUCCESS);
    char reply[5] = {};
    uint32_t got = 0;
    QCOMPARE(idevice_connection_receive_timeout(conn, reply, 4, &got, 5000), IDEVICE_E_SUCCESS);
    QCOMPARE(QByteArray(reply), QByteArray("pong"));
    idevice_disconnect(conn);
    lockdownd_service_descriptor_free(service);
    QCOMPARE(served, QStringList { QStringLiteral("ping") });

    fake->setServiceError(afc, QStringLiteral("InvalidService"));
    service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_INVALID_SERVICE);
    QVERIFY(!service);
}

void tst_FakeDevice::events()
{
    PhoneSpec early;
    early.udid = QStringLiteral("EARLY-UDID");
    fake->attach(early);

    Events events;
    QCOMPARE(idevice_event_subscribe(onEvent, &events), IDEVICE_E_SUCCESS);
    auto seen = [&events] {
        QMutexLocker lock(&events.mutex);
        return events.seen;
    };
    QTRY_COMPARE(seen(), QStringList { QStringLiteral("1 EARLY-UDID 1") });
    QCOMPARE(fake->listenerCount(), 1);

    PhoneSpec usb;
    usb.udid = kUdid;
    PhoneSpec net;
    net.udid = QStringLiteral("NET-UDID");
    net.usb = false;
    fake->attach(usb);
    fake->attach(net);
    fake->notifyPaired(kUdid);
    fake->detach(kUdid);
    fake->detach(QStringLiteral("NET-UDID"));
    const QStringList expected { QStringLiteral("1 EARLY-UDID 1"), QStringLiteral("1 %1 1").arg(kUdid),
        QStringLiteral("1 NET-UDID 2"), QStringLiteral("3 %1 1").arg(kUdid), QStringLiteral("2 %1 1").arg(kUdid),
        QStringLiteral("2 NET-UDID 2") };
    QTRY_COMPARE(seen(), expected);
    QCOMPARE(idevice_event_unsubscribe(), IDEVICE_E_SUCCESS);
    QTRY_COMPARE(fake->listenerCount(), 0);
}

void tst_FakeDevice::unplugEndsConnections()
{
    // Open at the unplug: a lockdown session and a service connection whose
    // handler waits for the computer. Another phone's connection stays.
    const QString other = QStringLiteral("00008030-00000000000000CC");
    for (const QString& udid : { kUdid, other }) {
        PhoneSpec spec;
        spec.udid = udid;
        fake->attach(spec);
    }
    std::atomic<int> ended { 0 };
    fake->setServiceHandler(QStringLiteral("com.apple.afc"), [&ended](ServiceConnection& conn) {
        char buf[4];
        while (conn.readExact(buf, sizeof buf)) { }
        ++ended;
    });
    Connection c;
    QCOMPARE(idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_t service = nullptr;
    QCOMPARE(lockdownd_start_service(c.client, "com.apple.afc", &service), LOCKDOWN_E_SUCCESS);
    idevice_connection_t conn = nullptr;
    QCOMPARE(idevice_connect(c.device, service->port, &conn), IDEVICE_E_SUCCESS);
    QTRY_COMPARE(fake->logCount(QStringLiteral("service com.apple.afc")), 1);
    Connection kept;
    QCOMPARE(
        idevice_new_with_options(&kept.device, other.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QCOMPARE(lockdownd_client_new_with_handshake(kept.device, &kept.client, "TEST"), LOCKDOWN_E_SUCCESS);

    fake->detach(kUdid);
    QTRY_COMPARE(ended.load(), 1);
    char byte = 0;
    uint32_t got = 0;
    QVERIFY(idevice_connection_receive_timeout(conn, &byte, 1, &got, 10000) != IDEVICE_E_SUCCESS);
    QCOMPARE(got, 0u);
    plist_t value = nullptr;
    QVERIFY(lockdownd_get_value(c.client, nullptr, "DeviceName", &value) != LOCKDOWN_E_SUCCESS);
    QVERIFY(!value);
    // The port it gave is gone with it.
    idevice_connection_t again = nullptr;
    QVERIFY(idevice_connect(c.device, service->port, &again) != IDEVICE_E_SUCCESS);
    idevice_disconnect(conn);
    lockdownd_service_descriptor_free(service);

    QCOMPARE(lockdownd_get_value(kept.client, nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
    plist_free(value);
}

void tst_FakeDevice::unknownRequestIsReported()
{
    FakeDevice other;
    QVERIFY(other.start());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(other.socketPath());
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const QByteArray body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key>"
                            "<string>Frobnicate</string></dict></plist>";
    quint32 header[4]
        = { qToLittleEndian(quint32(16 + body.size())), qToLittleEndian(1u), qToLittleEndian(8u), qToLittleEndian(7u) };
    QCOMPARE(::write(fd, header, sizeof header), ssize_t(sizeof header));
    QCOMPARE(::write(fd, body.constData(), size_t(body.size())), ssize_t(body.size()));
    // The answer is a failed result with the request's tag, so the client does not hang.
    quint32 reply[4] = {};
    QCOMPARE(::read(fd, reply, sizeof reply), ssize_t(sizeof reply));
    QCOMPARE(qFromLittleEndian(reply[3]), 7u);
    ::close(fd);
    QCOMPARE(other.unknownRequests(), QStringList { QStringLiteral("usbmuxd Frobnicate") });

    // A lockdown request the fake does not serve is answered with an error and reported.
    other.exportAddress();
    PhoneSpec spec;
    spec.udid = kUdid;
    other.attach(spec);
    {
        Connection c;
        QCOMPARE(
            idevice_new_with_options(&c.device, kUdid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
        QCOMPARE(lockdownd_client_new(c.device, &c.client, "TEST"), LOCKDOWN_E_SUCCESS);
        QVERIFY(lockdownd_enter_recovery(c.client) != LOCKDOWN_E_SUCCESS);
    }
    fake->exportAddress();
    QCOMPARE(other.unknownRequests(),
        QStringList({ QStringLiteral("usbmuxd Frobnicate"), QStringLiteral("lockdown EnterRecovery") }));
}

QTEST_GUILESS_MAIN(tst_FakeDevice)
#include "tst_FakeDevice.moc"
