// The device sync client through the real libimobiledevice against the fake iPhone.

#include "device/iDevice.h"
#include "device/mobiledevice_sync.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileSync.h"

#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;

namespace {

// This udid is the one init() attaches, so calls with it find a phone, while "no-such-phone" in
// the tests below is never attached.
const QString kUdid = QStringLiteral("00008030-00112233AABBCCDD");
const QString kContacts = QStringLiteral("com.apple.Contacts");

// Runs f and gives the text of the runtime_error it threw. The marker returned when nothing was
// thrown makes a missing exception show up as a readable mismatch in QCOMPARE. Exceptions of other
// types are not caught here and go on to the caller.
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

// Qt Test calls init() before and cleanup() after each test function, and for tetheredValue()
// around each data row. Every test thus starts with a fresh phone, an empty log and no batches or
// refusals left from another test.
class tst_mobiledevice_sync : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void wholeRound();
    void refusedStart();
    void callsWithoutClient();
    void unknownUdid();
    void refusedService();
    void tetheredValue_data();
    void tetheredValue();

private:
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<FakeMobileSync> sync;
};

// The phone must be running before its address is exported, and the export has to come before the
// first client call, since libusbmuxd finds the fake through it. The sync service is installed
// last, on a phone that is already attached.
void tst_mobiledevice_sync::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    sync = std::make_unique<FakeMobileSync>();
    sync->install(*fake);
}

void tst_mobiledevice_sync::cleanup()
{
    // The check reads the fake, so it has to come before the reset.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake.reset();
    sync.reset();
}

namespace {

QByteArray plistXml(const char* body)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">") + body + "</plist>\n";
}

} // namespace

// Plays one full session: two batches from the phone, then one changed record to it, then the
// finish. The phone's record of messages is compared at the end, so an extra, missing or reordered
// message fails the test.
void tst_mobiledevice_sync::wholeRound()
{
    // The first argument holds the records by id, the second the actions that travel with them.
    // The non-ASCII name also shows that UTF-8 survives the way to the client.
    sync->addBatch(plistXml("<dict><key>1</key><dict><key>com.apple.syncservices.RecordEntityName</key>"
                            "<string>com.apple.contacts.Contact</string><key>first name</key><string>Zoë</string>"
                            "</dict></dict>"),
        plistXml("<dict><key>SyncDeviceLinkEntityNamesKey</key><array><string>com.apple.contacts.Contact</string>"
                 "</array></dict>"));
    // Without a second argument this batch has no actions, which the loop below relies on for its
    // second pass.
    sync->addBatch(plistXml("<dict><key>2</key><dict><key>com.apple.syncservices.RecordEntityName</key>"
                            "<string>com.apple.contacts.Contact</string><key>first name</key><string>Ann</string>"
                            "</dict></dict>"));
    sync->setRemapping(plistXml("<dict><key>computer-7</key><string>17</string></dict>"));

    QList<QString> names;
    // Declared outside the block so that it is checked after the client is freed, which shows the
    // mapping does not depend on the client.
    PlistCFType mapping;
    {
        mobiledevice_sync_client client;
        mobiledevice_sync_start_throw(
            kUdid, _mobiledevice_sync_ctx(kContacts, QString(), QStringLiteral("computer-anchor-2")), client);
        QVERIFY(client.client);
        mobiledevice_sync_start_recv_all_records_throw(client);
        bool more = true;
        int batches = 0;
        while (more) {
            PlistCFType entities;
            // Starts non-null on each pass. In the second batch the null check can then pass only
            // if the call itself cleared the value, not because nobody had touched it.
            PlistCFType actions = PlistCFType::createCFString(QStringLiteral("stale"));
            // The last batch comes together with false, so the body must still use the entities
            // after more turns false: the first call gives Zoë and true, the second Ann and false.
            more = mobiledevice_sync_record_next_throw(client, entities, &actions);
            ++batches;
            QVERIFY(entities.isCFDictionary());
            for (const PlistCFType& k : entities.dict_keys())
                names << entities.get(k).get(QStringLiteral("first name")).CFStringQString();
            // The first batch carries actions, the second the empty parameter: none.
            if (batches == 1)
                QCOMPARE(actions.get(QStringLiteral("SyncDeviceLinkEntityNamesKey")).at(0).CFStringQString(),
                    QStringLiteral("com.apple.contacts.Contact"));
            else
                QVERIFY(!actions.ref());
        }
        QCOMPARE(batches, 2);
        QCOMPARE(names, (QList<QString> { QStringLiteral("Zoë"), QStringLiteral("Ann") }));

        mobiledevice_sync_start_send_to_device_throw(client);
        PlistCFType mine = PlistCFType::createCFDictionary();
        PlistCFType record = PlistCFType::createCFDictionary();
        record.put(QStringLiteral("com.apple.syncservices.RecordEntityName"),
            PlistCFType::createCFString(QStringLiteral("com.apple.contacts.Contact")));
        record.put(QStringLiteral("first name"), PlistCFType::createCFString(QStringLiteral("Bo")));
        mine.put(QStringLiteral("computer-7"), record);
        // The record is sent under the computer's own id, "computer-7"; the answer maps it to the
        // phone's id, "17", as set with setRemapping().
        mapping = mobiledevice_sync_send_throw(client, mine, true, PlistCFType());
        QVERIFY(mine.isCFDictionary()); // still ours
        mobiledevice_sync_send_finish_throw(client);
    } // the client is freed here: the phone sees the disconnect
    QVERIFY(mapping.isCFDictionary());
    QCOMPARE(mapping.get(QStringLiteral("computer-7")).CFStringQString(), QStringLiteral("17"));
    QCOMPARE(sync->sentChanges().size(), 1);
    QVERIFY(sync->sentChanges().at(0).contains("<string>Bo</string>"));
    // The disconnect reaches the phone's thread after the client has gone.
    QTRY_COMPARE_WITH_TIMEOUT(sync->received().size(), 8, 10000);
    // One acknowledgement is expected for each of the two batches. The "---" stands where the
    // empty anchor was passed; refusedStart() shows "old-anchor" in the same place.
    QCOMPARE(sync->received(),
        (QStringList { QStringLiteral("SDMessageSyncDataClassWithDevice com.apple.Contacts --- computer-anchor-2 106 "
                                      "___EmptyParameterString___"),
            QStringLiteral("SDMessageGetAllRecordsFromDevice com.apple.Contacts"),
            QStringLiteral("SDMessageAcknowledgeChangesFromDevice com.apple.Contacts"),
            QStringLiteral("SDMessageAcknowledgeChangesFromDevice com.apple.Contacts"),
            QStringLiteral("DLMessagePing Preparing to get changes for device"),
            QStringLiteral("SDMessageProcessChanges com.apple.Contacts false ___EmptyParameterString___"),
            QStringLiteral("SDMessageFinishSessionOnDevice com.apple.Contacts"),
            QStringLiteral("DLMessageDisconnect All done, thanks for the memories") }));
}

// The phone's own reason must reach the caller, appended to the step that failed and its return
// code.
void tst_mobiledevice_sync::refusedStart()
{
    sync->setRefusal(QStringLiteral("Sync refused: the phone syncs contacts with iCloud"));
    mobiledevice_sync_client client;
    const QString text = thrown([&] {
        mobiledevice_sync_start_throw(
            kUdid, _mobiledevice_sync_ctx(kContacts, QStringLiteral("old-anchor"), QStringLiteral("a")), client);
    });
    QCOMPARE(text,
        QStringLiteral("mobiledevice_sync_start_throw: start failed. return -7. Sync refused: the phone syncs contacts "
                       "with iCloud"));
    // The request is recorded although it was refused. value(0) gives an empty text if nothing
    // arrived, so the comparison fails instead of the index asserting.
    QCOMPARE(sync->received().value(0),
        QStringLiteral(
            "SDMessageSyncDataClassWithDevice com.apple.Contacts old-anchor a 106 ___EmptyParameterString___"));
}

// With a client that was never started, each call must return quietly: an exception would fail the
// test, and the empty log shows that the phone was not contacted at all.
void tst_mobiledevice_sync::callsWithoutClient()
{
    mobiledevice_sync_client none;
    mobiledevice_sync_start_recv_all_records_throw(none);
    mobiledevice_sync_start_send_to_device_throw(none);
    // Both out-parameters get a known text first, so the comparisons below prove that the call
    // left them alone.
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
    // A failed start leaves the client null, the same state callsWithoutClient() covers.
    QVERIFY(!client.client);
}

void tst_mobiledevice_sync::refusedService()
{
    fake->setServiceError(QStringLiteral("com.apple.mobilesync"), QStringLiteral("InvalidService"));
    mobiledevice_sync_client client;
    const QString text = thrown([&] {
        mobiledevice_sync_start_throw(kUdid, _mobiledevice_sync_ctx(kContacts, QString(), QStringLiteral("a")), client);
    });
    // Only the text up to the return code is fixed here, so the test does not depend on which
    // number the library gives for the refusal.
    QVERIFY2(text.startsWith(QStringLiteral("mobiledevice_sync_start_throw: start service failed. return ")),
        qPrintable(text));
    QVERIFY(!client.client);
    // Exactly one request: the refusal came from the phone, and the client did not try again.
    QCOMPARE(fake->logCount(QStringLiteral("lockdown StartService com.apple.mobilesync")), 1);
}

void tst_mobiledevice_sync::tetheredValue_data()
{
    QTest::addColumn<bool>("disable");
    QTest::newRow("disable") << true;
    QTest::newRow("enable") << false;
}

// Writes the setting through the sync client and reads it back through mobiledevice_info(), so
// both directions are checked against the phone's stored value.
void tst_mobiledevice_sync::tetheredValue()
{
    QFETCH(bool, disable);
    QVERIFY(mobiledevice_sync_set_tethered_throw(kUdid, kContacts, disable));
    QCOMPARE(fake->logCount(QStringLiteral("lockdown SetValue com.apple.mobile.tethered_sync/") + kContacts), 1);
    const PlistCFType v = mobiledevice_info(kUdid, QStringLiteral("com.apple.mobile.tethered_sync"), kContacts);
    QVERIFY(v.isCFDictionary());
    QCOMPARE(v.dict_size(), 1);
    QVERIFY(v.get(QStringLiteral("DisableTethered")).isCFBoolean());
    // The argument is the opposite of the expected value, so a result that merely echoed it would
    // fail: for disable = true, false is passed and true must come back.
    QCOMPARE(v.get(QStringLiteral("DisableTethered")).CFNumberBool(!disable), disable);

    // For an absent phone this call returns false, unlike mobiledevice_sync_start_throw(), which
    // throws.
    QVERIFY(!mobiledevice_sync_set_tethered_throw(QStringLiteral("no-such-phone"), kContacts, disable));
}

QTEST_GUILESS_MAIN(tst_mobiledevice_sync)
#include "tst_mobiledevice_sync.moc"
