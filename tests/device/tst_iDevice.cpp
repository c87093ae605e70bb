// Pairing and lockdown values against the fake iPhone, through the real libimobiledevice.

#include "device/iDevice.h"
#include "tests/fakedevice/FakeDevice.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

// iCloudBackupToolNotAvailable() repeats this id literally in its expected messages, so change
// both together.
const QString kUdid = QStringLiteral("00008101-000E2D4C3B2A1900");

// Builds the complete text expected in the error member after a failed pair(). The tests compare
// it as a whole, so the wording, the br tags and the space before the detail must match what
// pair() produces character for character.
QString framed(const QString& detail)
{
    return QStringLiteral(
               "Please make sure the usbmuxd service is running, unlock your iPhone and re-connect it, and tap "
               "Trust on your iPhone when it asks whether to trust this computer. Then please restart Vellomarine "
               "software.<br/><br/>Error detail: ")
        + detail;
}

} // namespace

// Each test gets its own FakeDevice from init(), plugs in one or more phones, sets how they
// answer, and then drives mobiledevice_pair, iDevice or the mobiledevice_info and mobiledevice_set
// functions. Results are checked from both sides: what the call returned, and what the fake logged
// or stored.
class tst_iDevice : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void trustedDevicePairsWithoutPairRequest();
    void refusedPairing_data();
    void refusedPairing();
    void pendingThenAccepted();
    void handshakeRefusedPairRequestAccepted();
    void unknownUdid();
    void lockdownUnreachable();
    void openNeedsTrust();
    void connectionFailures_data();
    void connectionFailures();
    void readValues();
    void readMissingOrDetached();
    void setValue();
    void setWithoutClientMakesNoCall();
    void iCloudBackupToolNotAvailable();

private:
    // Plugs in the phone that answers to kUdid. readValues() expects these values back through
    // lockdown, for example countryCode 262 as MobileSubscriberCountryCode, so a change here needs
    // one there. Tests that pass false choose the phone's answer to a Pair request, or its trust,
    // afterwards.
    void attach(bool trusted = true)
    {
        PhoneSpec spec;
        spec.udid = kUdid;
        spec.trusted = trusted;
        spec.deviceName = QStringLiteral("Zoë’s iPhone");
        spec.productVersion = QStringLiteral("14.2");
        spec.productType = QStringLiteral("iPhone12,1");
        spec.countryCode = QStringLiteral("262");
        spec.cloudBackupEnabled = true;
        fake->attach(spec);
    }
    // Replaced in init() and released in cleanup(), so log counts, attached phones and pair
    // records do not carry over from one test to the next.
    std::unique_ptr<FakeDevice> fake;
};

void tst_iDevice::init()
{
    fake = std::make_unique<FakeDevice>();
    // QVERIFY2 leaves init() on failure, so the address is exported only once the fake has
    // started, and Qt Test then skips the test function.
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_iDevice::cleanup()
{
    // The check dereferences the fake, so it has to come before the reset.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake.reset();
}

void tst_iDevice::trustedDevicePairsWithoutPairRequest()
{
    attach();
    mobiledevice_pair p(kUdid);
    QVERIFY(p.pair());
    QVERIFY(p.error.isEmpty());
    // An existing trust is enough for the handshake: a session starts and no Pair request goes
    // out, so the user would see no prompt.
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 0);
    QCOMPARE(fake->logCount(QStringLiteral("lockdown StartSession")), 1);
    // The connection is closed before pair() returns.
    QCOMPARE(fake->logCount(QStringLiteral("lockdown StopSession")), 1);
}

void tst_iDevice::refusedPairing_data()
{
    QTest::addColumn<int>("answer");
    // Holds only the part after the fixed text; refusedPairing() wraps it with framed() before
    // comparing.
    QTest::addColumn<QString>("detail");
    // The answer travels as an int and is cast back to PairAnswer in refusedPairing().
    QTest::newRow("trust dialog pending") << int(
        PairAnswer::DialogPending) << "The device refused to pair: PairingDialogResponsePending (error code -19)";
    QTest::newRow("user denied") << int(PairAnswer::UserDenied)
                                 << "The device refused to pair: UserDeniedPairing (error code -18)";
    QTest::newRow("passcode") << int(PairAnswer::PasswordProtected)
                              << "The device refused to pair: PasswordProtected (error code -17)";
}

void tst_iDevice::refusedPairing()
{
    QFETCH(int, answer);
    QFETCH(QString, detail);
    attach(false);
    fake->setPairAnswer(kUdid, PairAnswer(answer));
    mobiledevice_pair p(kUdid);
    QVERIFY(!p.pair());
    QCOMPARE(p.error, framed(detail));
    // A lower bound is used because one pair() can send two requests, the handshake's and its own,
    // as handshakeRefusedPairRequestAccepted() counts.
    QVERIFY(fake->logCount(QStringLiteral("lockdown Pair")) >= 1);
    // A retry on the same object reports the device's answer again, not the previous frame inside a new one.
    QVERIFY(!p.pair());
    QCOMPARE(p.error, framed(detail));
    QVERIFY(!fake->hasPairRecord(kUdid));
}

// Follows one mobiledevice_pair object from a pending prompt to acceptance, then shows with a
// second object that the trust outlives the first.
void tst_iDevice::pendingThenAccepted()
{
    attach(false);
    fake->setPairAnswer(kUdid, PairAnswer::DialogPending);
    mobiledevice_pair p(kUdid);
    QVERIFY(!p.pair());
    // Copied before the retry so that the comparison after the successful call has the earlier
    // text to hold against.
    const QString shown = p.error;
    QVERIFY(shown.contains(QLatin1String("PairingDialogResponsePending")));

    fake->setPairAnswer(kUdid, PairAnswer::Accept); // the user chose Trust
    QVERIFY(p.pair());
    QCOMPARE(p.error, shown); // a successful call leaves the text alone
    QVERIFY(fake->hasPairRecord(kUdid));

    // From now on the handshake alone succeeds.
    fake->clearLog();
    QVERIFY(mobiledevice_pair(kUdid).pair());
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 0);
}

// Shows the two stages of pair(): a handshake first, and an explicit Pair request only when that
// fails. The answers are used up in order, so the handshake takes DialogPending and the request
// takes Accept. That makes two logged requests, and the error stays empty because the first
// refusal was overcome.
void tst_iDevice::handshakeRefusedPairRequestAccepted()
{
    // The handshake's own Pair request meets the pending Trust prompt; the next one, pair()'s own, is accepted.
    attach(false);
    fake->setPairAnswers(kUdid, { PairAnswer::DialogPending, PairAnswer::Accept });
    mobiledevice_pair p(kUdid);
    QVERIFY(p.pair());
    QVERIFY(p.error.isEmpty());
    QCOMPARE(fake->logCount(QStringLiteral("lockdown Pair")), 2);
    QVERIFY(fake->hasPairRecord(kUdid));
}

void tst_iDevice::unknownUdid()
{
    // A different phone is present on purpose: the lookup must go by id and not settle for
    // whichever device is attached.
    attach();
    mobiledevice_pair p(QStringLiteral("NOT-ATTACHED"));
    QVERIFY(!p.pair());
    QCOMPARE(p.error, framed(QStringLiteral("No device found.")));

    // A device reachable only over the network is not found either.
    PhoneSpec wifi;
    wifi.udid = QStringLiteral("WIFI-ONLY");
    wifi.usb = false;
    fake->attach(wifi);
    mobiledevice_pair w(wifi.udid);
    QVERIFY(!w.pair());
    QCOMPARE(w.error, framed(QStringLiteral("No device found.")));
}

// The phone is found here but its lockdown connection is refused, so the detail differs from the
// one for an absent device. The newline at the end is part of the expected text.
void tst_iDevice::lockdownUnreachable()
{
    attach();
    fake->setRefuseLockdown(kUdid, true);
    mobiledevice_pair p(kUdid);
    QVERIFY(!p.pair());
    QCOMPARE(p.error, framed(QStringLiteral("Could not connect to lockdownd, error code -8\n")));
}

void tst_iDevice::openNeedsTrust()
{
    attach(false);
    fake->setPairAnswer(kUdid, PairAnswer::DialogPending);
    iDevice untrusted(kUdid);
    QVERIFY(!untrusted.open());
    // A failed handshake leaves the device handle set and only the client null. Code that wants to
    // know whether lockdown can be used must therefore test client, not device.
    QVERIFY(untrusted.device);
    QVERIFY(!untrusted.client);

    fake->setTrusted(kUdid, true);
    iDevice trusted(kUdid);
    QVERIFY(trusted.open());
    QVERIFY(trusted.client);

    iDevice nowhere(QStringLiteral("NOT-ATTACHED"));
    // newDevice() returns a library error code, so nonzero means failure, whereas open() returns
    // true on success.
    QVERIFY(nowhere.newDevice() != 0);
    QVERIFY(!nowhere.device);
    QVERIFY(nowhere.lockdowndWithHandshake() != 0); // not tried without a device
}

// The phone column selects the setup and the call column the method to run. The last three columns
// are what lastFailure() must hold afterwards.
void tst_iDevice::connectionFailures_data()
{
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("service");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const int lockdown = int(DeviceService::Lockdown);
    // open() stops at the lookup here, so the failure is recorded against Device and not Lockdown.
    QTest::newRow("lookup of an absent phone")
        << "absent"
        << "open" << int(DeviceService::Device) << int(IDEVICE_E_NO_DEVICE) << "No device found.";
    QTest::newRow("handshake the user denied")
        << "denied"
        << "open" << lockdown << int(LOCKDOWN_E_USER_DENIED_PAIRING) << "open device failed, return -18.";
    QTest::newRow("lockdown refused") << "refusing"
                                      << "lockdown" << lockdown << int(LOCKDOWN_E_MUX_ERROR)
                                      << "Could not connect to lockdownd, error code -8\n";
    // newDevice() is not called in this row, so the handshake meets a null device and reports the
    // invalid argument code, -1.
    QTest::newRow("handshake without a device")
        << "absent"
        << "handshake" << lockdown << int(LOCKDOWN_E_INVALID_ARG) << "open device failed, return -1.";
    // Success is recorded too: after open() the service is Lockdown, the last stage reached, with
    // code 0 and an empty text.
    QTest::newRow("trusted phone") << "trusted"
                                   << "open" << lockdown << 0 << QString();
}

void tst_iDevice::connectionFailures()
{
    QFETCH(QString, phone);
    QFETCH(QString, call);
    QFETCH(int, service);
    QFETCH(int, code);
    QFETCH(QString, text);
    // A phone is attached even for the absent rows; those differ only in the id given to iDevice
    // below. Only the denied row starts untrusted, since a trusted phone would not be asked to
    // pair.
    attach(phone != QLatin1String("denied"));
    if (phone == QLatin1String("denied"))
        fake->setPairAnswer(kUdid, PairAnswer::UserDenied);
    if (phone == QLatin1String("refusing"))
        fake->setRefuseLockdown(kUdid, true);
    iDevice dev(phone == QLatin1String("absent") ? QStringLiteral("NOT-ATTACHED") : kUdid);
    int result = 0;
    if (call == QLatin1String("open")) {
        // open() yields only a bool, so its code is checked through lastFailure() further down and
        // result stays unused for these rows.
        QCOMPARE(dev.open(), code == 0);
    } else if (call == QLatin1String("lockdown")) {
        // lockdown() needs the device handle, so the lookup must succeed first for the refusal to
        // come from lockdown itself.
        QCOMPARE(dev.newDevice(), 0);
        result = dev.lockdown();
    } else {
        result = dev.lockdowndWithHandshake();
    }
    if (call != QLatin1String("open"))
        QCOMPARE(result, code); // the library's code stays the call's result
    QCOMPARE(int(dev.lastFailure().service), service);
    QCOMPARE(dev.lastFailure().code, code);
    QCOMPARE(dev.lastFailure().text, text);
}

// Covers the three shapes of a read: no domain and no key gives a dictionary of general values, a
// domain alone gives that domain's dictionary, and a key gives the bare value.
void tst_iDevice::readValues()
{
    attach();
    const PlistCFType all = mobiledevice_info(kUdid, QString(), QString());
    QVERIFY(all.isCFDictionary());
    QCOMPARE(all.get(QStringLiteral("DeviceName")).CFStringQString(), QStringLiteral("Zoë’s iPhone"));
    QCOMPARE(all.get(QStringLiteral("MobileSubscriberCountryCode")).CFStringQString(), QStringLiteral("262"));
    QCOMPARE(all.get(QStringLiteral("ProductVersion")).CFStringQString(), QStringLiteral("14.2"));
    QCOMPARE(all.get(QStringLiteral("ProductType")).CFStringQString(), QStringLiteral("iPhone12,1"));

    const PlistCFType backup = mobiledevice_info(kUdid, QStringLiteral("com.apple.mobile.backup"), QString());
    QVERIFY(backup.isCFDictionary());
    // Both checks pass the opposite of the expected result as argument, so an accessor that merely
    // handed its argument back would fail.
    QCOMPARE(backup.get(QStringLiteral("CloudBackupEnabled")).CFNumberBool(false), true);
    QCOMPARE(backup.get(QStringLiteral("WillEncrypt")).CFNumberBool(true), false);
    // The log entry is domain, slash, key. The list is searched for whole entries, so ending at
    // the slash proves that no key was sent.
    QVERIFY(fake->log().contains(QStringLiteral("lockdown GetValue com.apple.mobile.backup/")));

    const PlistCFType one = mobiledevice_info(kUdid, QString(), QStringLiteral("ProductVersion"));
    QVERIFY(!one.isCFDictionary());
    QCOMPARE(one.CFStringQString(), QStringLiteral("14.2"));

    // On an open connection several reads share it.
    iDevice dev(kUdid);
    QVERIFY(dev.open());
    QCOMPARE(mobiledevice_info(&dev, QString(), QStringLiteral("DeviceName")).CFStringQString(),
        QStringLiteral("Zoë’s iPhone"));
    QCOMPARE(mobiledevice_info(&dev, QStringLiteral("com.apple.mobile.backup"), QStringLiteral("CloudBackupEnabled"))
                 .CFNumberBool(false),
        true);
}

// Every failed read ends in a null reference, whether the key is missing, the phone is gone, the
// connection is null or dropped, or trust is lacking. Callers can therefore test the result alone,
// but cannot tell these causes apart by it.
void tst_iDevice::readMissingOrDetached()
{
    attach();
    const PlistCFType missing = mobiledevice_info(kUdid, QString(), QStringLiteral("NoSuchValue"));
    QVERIFY(!missing.ref());
    QVERIFY(!missing.isCFDictionary());

    fake->detach(kUdid);
    QVERIFY(!mobiledevice_info(kUdid, QString(), QString()).isCFDictionary());
    QVERIFY(!mobiledevice_info(nullptr, QString(), QString()).ref());

    // The phone drops the connection at the read.
    PhoneSpec dropping;
    dropping.udid = QStringLiteral("DROPPING");
    fake->attach(dropping);
    fake->setDropAt(dropping.udid, QStringLiteral("GetValue"));
    iDevice dev(dropping.udid);
    // Both steps must succeed although the drop is already set, which pins the failure below on
    // the read itself.
    QCOMPARE(dev.newDevice(), 0);
    QCOMPARE(dev.lockdown(), 0);
    QVERIFY(!mobiledevice_info(&dev, QString(), QString()).ref());
    QVERIFY(fake->log().contains(QStringLiteral("lockdown dropped at GetValue")));

    // An untrusted device: the handshake fails and nothing is read.
    PhoneSpec spec;
    spec.udid = QStringLiteral("UNTRUSTED");
    spec.trusted = false;
    fake->attach(spec);
    fake->setPairAnswer(spec.udid, PairAnswer::DialogPending);
    QVERIFY(!mobiledevice_info(spec.udid, QString(), QString()).ref());
}

void tst_iDevice::setValue()
{
    attach();
    // The value is used again after the first write and once more after the detach, so
    // mobiledevice_set() must not consume it. The non-ASCII letter also checks the text encoding
    // in both directions.
    PlistCFType v = PlistCFType::createCFString(QStringLiteral("välue"));
    QVERIFY(mobiledevice_set(kUdid, QStringLiteral("com.example.test"), QStringLiteral("Key"), v));
    // Looks at what the fake stored, independently of mobiledevice_info(), so that a fault shared
    // by writing and reading cannot hide.
    QCOMPARE(fake->value(kUdid, QStringLiteral("com.example.test"), QStringLiteral("Key")).toString(),
        QStringLiteral("välue"));
    // The caller's value stays its own and alive.
    QCOMPARE(v.CFStringQString(), QStringLiteral("välue"));
    QCOMPARE(mobiledevice_info(kUdid, QStringLiteral("com.example.test"), QStringLiteral("Key")).CFStringQString(),
        QStringLiteral("välue"));

    iDevice dev(kUdid);
    QVERIFY(dev.open());
    QVERIFY(mobiledevice_set(&dev, QStringLiteral("com.apple.mobile.backup"), QStringLiteral("WillEncrypt"),
        PlistCFType::createCFBoolean(true)));
    QCOMPARE(
        fake->value(kUdid, QStringLiteral("com.apple.mobile.backup"), QStringLiteral("WillEncrypt")), QVariant(true));

    fake->detach(kUdid);
    QVERIFY(!mobiledevice_set(kUdid, QString(), QStringLiteral("Key"), v));
}

void tst_iDevice::setWithoutClientMakesNoCall()
{
    attach();
    // Emptied after attaching, so the log comparison below also covers the construction of
    // iDevice, which must cause no traffic.
    fake->clearLog();
    iDevice dev(kUdid);
    QVERIFY(
        !mobiledevice_set(&dev, QString(), QStringLiteral("Key"), PlistCFType::createCFString(QStringLiteral("x"))));
    QVERIFY(
        !mobiledevice_set(nullptr, QString(), QStringLiteral("Key"), PlistCFType::createCFString(QStringLiteral("x"))));
    QCOMPARE(fake->log(), QStringList());

    // With a device handle but no lockdown client still nothing goes out.
    QCOMPARE(dev.newDevice(), 0);
    // Cleared again so that anything logged by newDevice() is not counted against the write.
    fake->clearLog();
    QVERIFY(
        !mobiledevice_set(&dev, QString(), QStringLiteral("Key"), PlistCFType::createCFString(QStringLiteral("x"))));
    QCOMPARE(fake->log(), QStringList());
}

void tst_iDevice::iCloudBackupToolNotAvailable()
{
    // The expectation must be registered before the call, and Qt Test fails the test if the
    // message never arrives. The text must match exactly: false has to turn into "cloud off" and
    // true into "cloud on".
    QTest::ignoreMessage(QtWarningMsg,
        "DeviceBackupTool main_: not available on this platform (-u 00008101-000E2D4C3B2A1900 cloud off)");
    enableOrDisableICloudBackup(kUdid, false);
    QTest::ignoreMessage(
        QtWarningMsg, "DeviceBackupTool main_: not available on this platform (-u 00008101-000E2D4C3B2A1900 cloud on)");
    enableOrDisableICloudBackup(kUdid, true);
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(tst_iDevice)
#include "tst_iDevice.moc"
