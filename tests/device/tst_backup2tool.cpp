// The backup-service engine through the real libimobiledevice against the fake iPhone's backup service.

// The tables of paths and texts read best as plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "device/Backup2ToolHook.h"
#include "device/backup2tool.h"
#include "foundation/AppSettings.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/fakedevice/FakeNotificationProxy.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupPhone.h"
#include "tests/support/TestTools.h"

#include <plist/plist.h>

#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008101-000E2D4C3B2A1900");

// The one description of the phone: init() attaches it to the fake, and the backup tests derive
// Info.plist from it, so both carry the same UDID.
fakedevice::PhoneSpec phoneSpec()
{
    fakedevice::PhoneSpec spec;
    spec.udid = kUdid;
    return spec;
}
// The trailing space matters: the tests of dropped links append the engine's detail text straight
// after it. failureTexts_data() has its own copy without the space, because there a line break or
// nothing follows.
const QString kAttach = QStringLiteral("Error attaching to device. Please Keep your iPhone connected and active. ");

// Makes test bytes that look random but depend only on size and seed. A test can therefore call it
// again with the same arguments to get the expected content, as downloadFrames() does with
// pattern(65536, 5), instead of keeping the first copy.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
    // platform. The multiplier is odd, so different seeds begin at different states; seed 0 begins
    // at 1.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, because the low bits of such a generator repeat after
        // very short periods.
        b[i] = char(x >> 16);
    }
    return b;
}

PlistCFType parseXml(const QString& xml) { return PlistCFType::createCFPropertyList(xml.toUtf8()); }

// Builds a plist array of UTF-8 strings in the given order. Appending hands the new string node to
// the array, so the array's owner is the one to free everything.
plist_t strings(const QStringList& items)
{
    plist_t a = plist_new_array();
    for (const QString& s : items)
        plist_array_append_item(a, plist_new_string(s.toUtf8().constData()));
    return a;
}

// Builds a plist dictionary from source and target pairs, the form in which the move messages
// carry their work. A list of pairs is taken rather than a map because the move3 case of
// fileOperations() relies on the items being handled in the order written. A repeated first text
// would replace the earlier entry.
plist_t pairs(const QList<QPair<QString, QString>>& items)
{
    plist_t d = plist_new_dict();
    for (const auto& p : items)
        plist_dict_set_item(d, p.first.toUtf8().constData(), plist_new_string(p.second.toUtf8().constData()));
    return d;
}

// Describes one file of an upload step. The device path is derived from the backup path, so a test
// can predict the "begin" line of RecordingHook: for "<udid>/good" it ends in
// "/var/mobile/<udid>/good". Tests that need another device path overwrite the field afterwards.
Mb2UploadFile uploadOf(const QString& backupPath, const QByteArray& data, quint32 blockSize = 65536)
{
    Mb2UploadFile f;
    f.devicePath = QStringLiteral("/var/mobile/") + backupPath;
    f.backupPath = backupPath;
    f.data = data;
    f.blockSize = blockSize;
    return f;
}

// A store that records what the engine asks of it and answers what the test chose.
class RecordingHook : public Backup2ToolHook
{
public:
    // One line per call, in order: "begin <backup path> <device path>", "end <backup path>
    // <size>", "move <source> <target>" or "copy <source> <target>". The line is added before the
    // answer is chosen, so a move or copy that is made to fail is listed as well.
    QStringList calls;
    // Once the list is used up, a move goes to the base class and returns that result. A 0 taken
    // from the list reports success without moving anything on disk.
    QList<int> moveResults; // one per move in turn; 0 after the list
    // Anything but 0 is returned as the copy's result with the text "copy failed", and no file is
    // copied. With 0 the base class does the copy.
    int copyResult = 0;
    // Makes the first message the engine offers to the hook end the run with stopCode.
    // failureTexts() uses it for its "store" row.
    bool stopAtMessage = false;
    int stopCode = 0;

    bool onHandleMsgContinue(QDir, QString, PlistCFType, int& code, QString& errorText) override
    {
        if (!stopAtMessage)
            return true;
        code = stopCode;
        // The text is cleared so that the failure the engine reports is built from the code alone;
        // the "store stops with -10" row expects no further detail after the standard sentence.
        errorText.clear();
        return false;
    }
    void recvFileBegin(QDir root, QString udid, QString backupPath, QString devicePath) override
    {
        calls << QStringLiteral("begin %1 %2").arg(backupPath, devicePath);
        // The base call stays because tests with this hook still expect the files on disk, even in
        // folders that no step of the script creates, as in backupRunOfFolder().
        Backup2ToolHook::recvFileBegin(root, udid, backupPath, devicePath);
    }
    void recvFileEnd(QDir, QString backupPath, unsigned long long size) override
    {
        // The size is the number of bytes of the finished file. A file whose transfer breaks off
        // gets no "end" line, which remoteErrorBlock() relies on.
        calls << QStringLiteral("end %1 %2").arg(backupPath).arg(size);
    }
    int moveFile(QDir root, QString source, QString target, QString& errorText) override
    {
        calls << QStringLiteral("move %1 %2").arg(source, target);
        // Scripted answers are used up from the front. With { 0, 10, 0, 0 } the first move
        // succeeds, the second returns 10, and a third would show up in calls if the engine asked
        // for it.
        if (moveResults.isEmpty())
            return Backup2ToolHook::moveFile(root, source, target, errorText);
        const int r = moveResults.takeFirst();
        if (r)
            errorText = QStringLiteral("move failed");
        return r;
    }
    int copyFile(QDir root, QString source, QString target, QString& errorText) override
    {
        calls << QStringLiteral("copy %1 %2").arg(source, target);
        if (copyResult) {
            errorText = QStringLiteral("copy failed");
            return copyResult;
        }
        return Backup2ToolHook::copyFile(root, source, target, errorText);
    }
};

} // namespace

// Runs the engine against a fake phone that plays a script of messages, then checks three things:
// the failure text, the files on disk and the fake's record of what the computer sent. Qt Test
// calls init() before and cleanup() after each test function, and again for each row of its _data
// function, so a case starts with a new phone and an empty root folder. Most cases go through
// run(), which sets the script, runs one request and waits until the record is complete.
class tst_backup2tool : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startupFailures_data();
    void startupFailures();
    void onlyBackupCreatesDeviceFolder();
    void requestOptions_data();
    void requestOptions();

    void progressAndTexts();
    void badMessages_data();
    void badMessages();

    void backupRunOfFolder();
    void restoreRunOfFolder();
    void downloadFrames();
    void manifestSubstitution();
    void nameLengths_data();
    void nameLengths();
    void sizeTexts();

    void fileOperations_data();
    void fileOperations();
    void listing();

    void failureTexts_data();
    void failureTexts();

    void missingFileNamed_data();
    void missingFileNamed();
    void remoteErrorBlock_data();
    void remoteErrorBlock();
    void linkDroppedWaitingForName();
    void cancelDuringDownload();
    void dropAtEveryStep();
    void dropInsideUpload_data();
    void dropInsideUpload();
    void pathsOutsideRoot();
    void requestsOfAnotherPhone_data();
    void requestsOfAnotherPhone();

    void sameAsIdevicebackup2Backup();
    void sameAsIdevicebackup2Restore();

private:
    // Lets idevicebackup2 (libimobiledevice-utils) run against the fake: it needs the notification proxy and
    // goes on without the other services it asks for.
    TestTools::ProcessResult runIdevicebackup2(const QStringList& args)
    {
        for (const char* service : { "com.apple.afc", "com.apple.mobile.installation_proxy",
                 "com.apple.springboardservices", "com.apple.mobile.diagnostics_relay" })
            fake->setServiceError(QString::fromLatin1(service), QStringLiteral("InvalidService"));
        // The script set by the preceding run() stays in place and is played again for the tool.
        // Clearing the record first keeps the engine's messages out of what the caller then reads,
        // so the caller must have copied the engine's record before this point.
        mb2->clearRecord();
        const TestTools::ProcessResult r = TestTools::run(
            QStringLiteral("idevicebackup2"), QStringList { "-u", kUdid } + args, QByteArray(), 120000);
        // The tool's process can end before the fake has finished recording. Callers check
        // scriptDone in the record to learn whether the script was played to its end.
        mb2->waitIdle(10000);
        return r;
    }
    std::unique_ptr<FakeNotificationProxy> np;

    // One run; the failure text, or an empty text on success.
    QString run(backup2tool_op op, const QList<Mb2Step>& script, QSharedPointer<Backup2ToolHook> hook = {},
        const std::function<void(backup2tool&)>& prepare = {}, const QString& udid = kUdid)
    {
        // Both calls come before the engine is built, so that mb2->record() afterwards describes
        // this run alone, even when a test calls run() several times.
        mb2->setScript(script);
        mb2->clearRecord();
        backup2tool engine(udid, QDir(root->path()), hook);
        // Gives the test the engine before it starts, to connect to its update signal or set a
        // field such as manifestDbName.
        if (prepare)
            prepare(engine);
        QString text;
        // The engine reports failure by throwing, and the text of the exception becomes the
        // result. Another kind of exception is not caught here and leaves the test function.
        try {
            // Op 0 reaches the phone as "Backup" and op 1 as "Restore", which
            // onlyBackupCreatesDeviceFolder() checks. Op 2 is used as the invalid one.
            engine.runThrow(_backup2tool_req(op));
        } catch (const std::runtime_error& e) {
            text = QString::fromUtf8(e.what());
        }
        // the fake records what it got on its own thread
        if (!mb2->waitIdle(10000))
            text += QStringLiteral(" [the fake's service did not end]");
        return text;
    }
    // The folder of the attached phone below the backup root. It does not exist at the start of a
    // test: either the test writes into it or a backup run creates it.
    QString deviceDir() const { return root->filePath(kUdid); }

    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<FakeMobileBackup2> mb2;
    std::unique_ptr<QTemporaryDir> root;
};

// The two services are built on the running fake before the phone is attached, so they are in
// place when the engine first finds the phone.
void tst_backup2tool::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    mb2 = std::make_unique<FakeMobileBackup2>(*fake);
    np = std::make_unique<FakeNotificationProxy>(*fake);
    fake->attach(phoneSpec());
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // The setting does not belong to the fixture and failureTexts() changes it, so it is put back
    // here. A link left over from one row would change the "Find my iPhone" texts of later tests.
    AppSettings::setFindMyIphoneHelpUrl(QString());
}

void tst_backup2tool::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    // The fake is stopped while its services still exist, because it works on its own thread. The
    // services then go before the fake they were built on, and the folder goes last.
    fake->stop();
    mb2.reset();
    np.reset();
    fake.reset();
    root.reset();
}

// The rows follow the engine's start-up: find the phone, open it, start the service, agree on a
// version, check the op. Each fault therefore shows that the steps before it went through.
void tst_backup2tool::startupFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unknown udid") << "udid" << 0
                                  << "backup2tool: No device found. Please restart your iPhone to try again.";
    // In libimobiledevice's lockdown errors, -18 means that the user denied the pairing, which is
    // the answer the "handshake" fault sets on the fake phone.
    QTest::newRow("refused handshake")
        << "handshake" << 0 << "backup2tool: open device failed, return -18. Please restart your iPhone to try again.";
    QTest::newRow("refused service")
        << "service" << 0
        << "backup2tool: start service com.apple.mobilebackup2 failed. Please restart your iPhone to try again.";
    // -8 is the library's code for no common protocol version. The fake brings it about by
    // answering the version exchange with error code 1.
    QTest::newRow("no common version") << "hello" << 1
                                       << "Could not perform backup protocol version exchange, error code -8";
    QTest::newRow("invalid op") << "" << 2 << "backup2tool: invalid op.";
}

void tst_backup2tool::startupFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, op);
    QFETCH(QString, expected);
    QString udid = kUdid;
    // A UDID that no attached phone has. The other faults keep kUdid and change the fake instead.
    // The handshake fault needs both settings: an untrusted phone, so that pairing is tried, and a
    // refusal as its answer.
    if (fault == QLatin1String("udid"))
        udid = QStringLiteral("00008101-FFFFFFFFFFFFFFFF");
    else if (fault == QLatin1String("handshake")) {
        fake->setTrusted(kUdid, false);
        fake->setPairAnswer(kUdid, PairAnswer::UserDenied);
    } else if (fault == QLatin1String("service"))
        fake->setServiceError(QStringLiteral("com.apple.mobilebackup2"), QStringLiteral("InvalidService"));
    else if (fault == QLatin1String("hello"))
        mb2->setHelloErrorCode(1);

    // The script holds a successful final report, so an engine that carried on in spite of the
    // fault would return no failure text and the comparison would fail.
    QCOMPARE(run(op, { Mb2Step::finalReport(0) }, {}, {}, udid), expected);
    const Mb2Record rec = mb2->record();
    QVERIFY(rec.request.isEmpty());
    // The op is checked after the version exchange, in which the engine offers 2.0 and 2.1, but
    // before a request is sent or the device folder is created.
    if (op == 2) {
        QCOMPARE(rec.helloVersions, QList<double>({ 2.0, 2.1 }));
        QVERIFY(!QFileInfo::exists(deviceDir()));
    }
    // Counts connections to the backup service. The first three faults stop the engine before it
    // connects. The condition groups as (hello or op 2) ? 1 : 0, because ?: binds more weakly than
    // ||.
    QCOMPARE(rec.connections, fault == QLatin1String("hello") || op == 2 ? 1 : 0);
}

// The restore has to run first: the backup creates the device folder, after which its absence
// could no longer be checked.
void tst_backup2tool::onlyBackupCreatesDeviceFolder()
{
    QCOMPARE(run(1, { Mb2Step::finalReport(0) }), QString());
    QVERIFY(!QFileInfo::exists(deviceDir()));
    QCOMPARE(mb2->record().request, QStringLiteral("Restore"));
    QCOMPARE(run(0, { Mb2Step::finalReport(0) }), QString());
    QVERIFY(QFileInfo(deviceDir()).isDir());
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.request, QStringLiteral("Backup"));
    QCOMPARE(rec.targetIdentifier, kUdid);
    QCOMPARE(rec.sourceIdentifier, kUdid);
    QVERIFY(rec.optionKeys.isEmpty());
    // the library's disconnect when the engine lets go of the client
    QCOMPARE(rec.messagesFromComputer, QStringList { QStringLiteral("DLMessageDisconnect") });
}

// The expected text lists the options as key=value, joined by spaces, in the order the fake
// received them. The second row has minimal options: RestoreShouldReboot and
// RemoveItemsNotRestored are not sent at all, rather than sent as false.
void tst_backup2tool::requestOptions_data()
{
    QTest::addColumn<bool>("minimal");
    QTest::addColumn<bool>("systemFiles");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("normal") << false << true << ""
                            << "RestoreSystemFiles=true RestorePreserveSettings=true RestoreShouldReboot=true "
                               "RestoreDontCopyBackup=true RemoveItemsNotRestored=false";
    QTest::newRow("system mode") << true << false << "pw"
                                 << "RestoreSystemFiles=false RestorePreserveSettings=true RestoreDontCopyBackup=true "
                                    "Password=pw";
}

void tst_backup2tool::requestOptions()
{
    QFETCH(bool, minimal);
    QFETCH(bool, systemFiles);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    mb2->setScript({ Mb2Step::finalReport(0) });
    // The engine is driven directly because run() builds its request from the op alone and has no
    // way to pass these options. A failure is not turned into text here; the exception leaves the
    // test.
    backup2tool engine(kUdid, QDir(root->path()), {});
    _backup2tool_req req(1);
    req.minimalOptions = minimal;
    req.restoreSystemFiles = systemFiles;
    req.password = password;
    engine.runThrow(req);
    const Mb2Record rec = mb2->record();
    QStringList got;
    // Goes through the recorded key list rather than the options themselves, so the order of
    // sending is compared too. Booleans are written as true or false and other values, such as the
    // password, through toString().
    for (const QString& k : rec.optionKeys) {
        const QVariant v = rec.options.value(k);
        got << k + QLatin1Char('=') + (v.typeId() == QMetaType::Bool ? (v.toBool() ? "true" : "false") : v.toString());
    }
    QCOMPARE(got.join(QLatin1Char(' ')), expected);
}

void tst_backup2tool::progressAndTexts()
{
    // The download step needs this file; without it the engine would report it as missing instead
    // of sending it.
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/a.txt"), "abc"));
    // In the move message, element 3 of the array, counted from the name as 0, carries the
    // progress. The create-directory message has 99.0 in the same place to show that the engine
    // does not read progress there.
    const QList<Mb2Step> script {
        Mb2Step::msg("DLMessageMoveFiles", { plist_new_dict(), plist_new_dict(), plist_new_real(12.5) }),
        Mb2Step::msg("DLMessageCreateDirectory", { plist_new_string("x"), plist_new_dict(), plist_new_real(99.0) }),
        Mb2Step::upload({}, 0, 40.0),
        Mb2Step::download({ kUdid + QStringLiteral("/a.txt") }, -1),
        Mb2Step::finalReport(0),
    };
    QList<QPair<double, QString>> updates;
    QCOMPARE(run(0, script, {},
                 [&](backup2tool& e) {
                     // Collects each update with its progress. The first text has to stay empty
                     // throughout this run, so only the second is kept.
                     connect(&e, &backup2tool::update, this, [&](double pg, QString s1, QString s2) {
                         QVERIFY(s1.isEmpty());
                         updates.append({ pg, s2 });
                     });
                 }),
        QString());
    const QString wait = QStringLiteral("This may take a few minutes. Please wait...");
    // Five messages give seven updates. Each message first repeats the waiting text with the
    // progress known so far, and only then is its own value applied: the move reports 0 although
    // it carries 12.5, which shows up with the next message. The upload and the download each add
    // one update of their own.
    const QList<QPair<double, QString>> expected {
        { 0, wait }, // the move
        { 12.5, wait }, // create directory: its element 3 is no progress
        { 12.5, wait }, // the upload
        { 40, QStringLiteral("Receiving files (size: 0 Bytes)...") },
        { 40, wait }, // the download: -1 leaves the progress
        { 40, QStringLiteral("Sending a.txt to device...") }, { 40, wait }, // the final report
    };
    QCOMPARE(updates, expected);
}

// Only the first row gets as far as the engine's own choice of handler. The other two are turned
// down by libimobiledevice, which accepts nothing but an array whose first element is a name
// beginning with "DL"; -2 is its plist error.
void tst_backup2tool::badMessages_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unknown") << "foo"
                             << "Message can not handle: DLMessageFoo";
    QTest::newRow("not an array")
        << "dict"
        << "ERROR: Could not receive from mobilebackup2 (-2). Please restart your iPhone to try again.";
    QTest::newRow("not a DL name")
        << "name"
        << "ERROR: Could not receive from mobilebackup2 (-2). Please restart your iPhone to try again.";
}

void tst_backup2tool::badMessages()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    Mb2Step step;
    if (kind == QLatin1String("foo"))
        step = Mb2Step::msg("DLMessageFoo", { plist_new_string("x") });
    else if (kind == QLatin1String("dict"))
        step = Mb2Step::msg(pairs({ { "DLMessageDownloadFiles", "x" } }));
    else
        step = Mb2Step::msg("SomethingElse", {});
    // The final report after the bad message would end the run without a failure text, so an
    // engine that skipped the bad message would be noticed.
    QCOMPARE(run(0, { step, Mb2Step::finalReport(0) }), expected);
}

// Plays a complete backup: a finished backup folder is built in src, turned into a script of
// uploads, received by the engine and compared file by file with the source.
void tst_backup2tool::backupRunOfFolder()
{
    QTemporaryDir src;
    BackupFixture::BackupFolderBuilder b(src.path());
    b.info = BackupPhone::infoOf(phoneSpec());
    b.manifest = BackupFixture::Manifest::Db;
    b.statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    b.add(BackupFixture::Entry::file("AppDomain-com.kik.chat", "Documents/kik.sqlite", pattern(200000, 1)));
    b.add(BackupFixture::Entry::file("HomeDomain", "Library/Preferences/x.plist", pattern(10, 2)));
    b.add(BackupFixture::Entry::file("HomeDomain", "empty", QByteArray()));
    b.writeThrow();

    QList<Mb2Step> script = FakeMobileBackup2::backupScript(src.path(), kUdid);
    // A second question about free space is put in at position 1. The next line keeps the first
    // two steps, which are now the two questions, and the last two, the upload and the final
    // report. These four steps explain the three statuses checked below, as the final report is
    // not answered.
    script.insert(1, Mb2Step::msg("DLMessageGetFreeDiskSpace", {}));
    script = script.mid(0, 2) + script.mid(script.size() - 2); // no folder creation: the store makes them
    auto hook = QSharedPointer<RecordingHook>::create();
    QCOMPARE(run(0, script, hook), QString());

    // Every file but Info.plist, which phones never send.
    QStringList files = FakeMobileBackup2::filesOf(src.path());
    // removeAll returns how many entries it removed, so this also checks that the source did have
    // an Info.plist.
    QVERIFY(files.removeAll(QStringLiteral("Info.plist")) == 1);
    // Keeps the comparisons below from passing on a nearly empty list. Three entries were added
    // above, and the rest are the backup's own files.
    QVERIFY(files.size() >= 6);
    QCOMPARE(FakeMobileBackup2::filesOf(deviceDir()), files);
    for (const QString& f : files)
        QVERIFY2(TestTools::readFile(src.filePath(f)) == TestTools::readFile(deviceDir() + QLatin1Char('/') + f),
            qPrintable(f));

    const Mb2Record rec = mb2->record();
    QVERIFY(rec.scriptDone);
    QCOMPARE(rec.statuses.size(), 3);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(rec.statuses[i].after, QStringLiteral("DLMessageGetFreeDiskSpace"));
        QCOMPARE(rec.statuses[i].code, 0);
        // libimobiledevice sends this placeholder when a status has no text. Seeing it together
        // with code 0 means the engine gave no error text.
        QCOMPARE(rec.statuses[i].text, QStringLiteral("___EmptyParameterString___"));
        // 2 to the power of 40 bytes. The exact value is required both times, so it does not
        // depend on the disk the test runs on.
        QCOMPARE(parseXml(rec.statuses[i].valueXml).CFNumberInt64(0), 1099511627776LL);
    }
    QCOMPARE(rec.statuses[2].after, QStringLiteral("DLMessageUploadFiles"));
    QCOMPARE(rec.statuses[2].code, 0);
    QVERIFY(parseXml(rec.statuses[2].valueXml).isCFDictionary());
    // every file begun with its device path and ended with its size
    QCOMPARE(hook->calls.size(), 2 * files.size());
    // dataFilePath() lies below src, so the source path and its slash are cut off and the device
    // folder's name is put in front. The result is the name under which the phone uploads the
    // file, and the part after the UDID also ends its device path.
    const QString kik = kUdid + QLatin1Char('/') + b.dataFilePath(b.entries[0]).mid(src.path().size() + 1);
    QVERIFY(hook->calls.contains(QStringLiteral("begin %1 /var/mobile/Backup/%2").arg(kik, kik.mid(kUdid.size() + 1))));
    QVERIFY(hook->calls.contains(QStringLiteral("end %1 200000").arg(kik)));
}

// The reverse of backupRunOfFolder(): the backup is built directly in the device folder, the phone
// asks for its files, and the fake's record must hold the same paths, in the order of filesOf(),
// with the same bytes.
void tst_backup2tool::restoreRunOfFolder()
{
    BackupFixture::BackupFolderBuilder b(deviceDir());
    b.statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    b.add(BackupFixture::Entry::file("AppDomain-com.kik.chat", "Documents/kik.sqlite", pattern(100000, 3)));
    // A size of exactly two blocks of 32768 bytes, so the file ends on a block boundary.
    b.add(BackupFixture::Entry::file("HomeDomain", "a", pattern(65536, 4)));
    b.writeThrow();
    QCOMPARE(run(1, FakeMobileBackup2::restoreScript(deviceDir(), kUdid)), QString());
    const Mb2Record rec = mb2->record();
    const QStringList files = FakeMobileBackup2::filesOf(deviceDir());
    QCOMPARE(rec.sentFiles.size(), files.size());
    for (int i = 0; i < files.size(); ++i) {
        QCOMPARE(rec.sentFiles[i].path, kUdid + QLatin1Char('/') + files[i]);
        QCOMPARE(rec.sentFiles[i].endCode, 0);
        QVERIFY(rec.sentFiles[i].data == TestTools::readFile(deviceDir() + QLatin1Char('/') + files[i]));
    }
    QCOMPARE(rec.statuses.size(), 1);
    QCOMPARE(rec.statuses[0].code, 0);
}

// Checks the file frames byte by byte. Two lists are requested: the first can be served in full,
// the second names Status.plist, which is deliberately not written.
void tst_backup2tool::downloadFrames()
{
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/big"), pattern(65536, 5)));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/small"), "hello"));
    const QList<Mb2Step> script {
        Mb2Step::download({ kUdid + QStringLiteral("/big"), kUdid + QStringLiteral("/empty") }),
        Mb2Step::download({ kUdid + QStringLiteral("/Status.plist"), kUdid + QStringLiteral("/small") }),
        Mb2Step::finalReport(102),
    };
    QCOMPARE(run(1, script), QStringLiteral("error code:102. <br/><br/>Status.plist not exists."));
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.sentFiles.size(), 4);
    // A block's length counts its code byte too. 65536 bytes are sent as two blocks of 32768, each
    // announced as 32769, and a last block of length 1 holds just the code that ends the file.
    QCOMPARE(rec.sentFiles[0].blockLengths, QList<quint32>({ 32769, 32769, 1 }));
    QVERIFY(rec.sentFiles[0].data == pattern(65536, 5));
    // An empty file has no data block, just the closing block with code 0. The missing file below
    // also has a single block of length 1, so the code, 0 or 6, is what tells the two apart.
    QCOMPARE(rec.sentFiles[1].blockLengths, QList<quint32>({ 1 }));
    QCOMPARE(rec.sentFiles[1].endCode, 0);
    QCOMPARE(rec.sentFiles[2].blockLengths, QList<quint32>({ 1 }));
    QCOMPARE(rec.sentFiles[2].endCode, 6);
    QCOMPARE(rec.sentFiles[3].data, QByteArray("hello"));
    QCOMPARE(rec.sentFiles[3].blockLengths, QList<quint32>({ 6, 1 }));
    QCOMPARE(rec.statuses.size(), 2);
    QCOMPARE(rec.statuses[0].code, 0);
    // A list with a missing file is answered with -13 and a dictionary of errors keyed by the
    // requested path. The rest of the list is still sent, which is why "small" arrives after the
    // missing Status.plist.
    QCOMPARE(rec.statuses[1].code, -13);
    QCOMPARE(rec.statuses[1].text, QStringLiteral("Multi status"));
    const PlistCFType errors = parseXml(rec.statuses[1].valueXml);
    QCOMPARE(errors.dict_size(), 1);
    const PlistCFType entry = errors.get(kUdid + QStringLiteral("/Status.plist"));
    QCOMPARE(entry.get(QStringLiteral("DLFileErrorCode")).CFNumberInt(0), -6);
    QVERIFY(entry.get(QStringLiteral("DLFileErrorString")).isCFString());
    QCOMPARE(entry.get(QStringLiteral("DLFileErrorString")).CFStringQString(), QString());
    // the bytes on the wire for the last two files, then the end of the list
    const QByteArray name = (kUdid + QStringLiteral("/small")).toUtf8();
    // Read from the left: length 1 and code 6 for the missing file; a four-byte big-endian name
    // length, 31 here, which fits in the last byte; the name; length 6, code 0x0c and "hello";
    // length 1 and code 0; then a zero length that ends the list. The explicit sizes are needed
    // because the literals contain zero bytes, at which a plain conversion would stop.
    QVERIFY(rec.rawFromComputer.endsWith(QByteArray("\0\0\0\x01\x06", 5) + QByteArray("\0\0\0", 3) + char(name.size())
        + name + QByteArray("\0\0\0\x06\x0chello\0\0\0\x01\0\0\0\0\0", 19)));
}

// With manifestDbName set, a request for Manifest.db is served from that file in the device
// folder, while the phone still sees the path it asked for. The three files differ in content, so
// the data shows which one was read.
void tst_backup2tool::manifestSubstitution()
{
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/Manifest-kik.db"), "trimmed"));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/Manifest.db"), "whole"));
    QVERIFY(TestTools::writeFile(root->filePath(QStringLiteral("Manifest.db")), "top"));
    // The first path differs in case and names a folder that does not exist, and still gets the
    // replacement. The last has no folder in front: it gets neither the replacement nor the
    // existing file in the root.
    const QList<Mb2Step> script {
        Mb2Step::download(
            { QStringLiteral("x/manifest.DB"), kUdid + QStringLiteral("/Manifest.db"), QStringLiteral("Manifest.db") }),
        Mb2Step::finalReport(0),
    };
    QCOMPARE(
        run(1, script, {}, [](backup2tool& e) { e.manifestDbName = QStringLiteral("Manifest-kik.db"); }), QString());
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.sentFiles.size(), 3);
    QCOMPARE(rec.sentFiles[0].path, QStringLiteral("x/manifest.DB"));
    QCOMPARE(rec.sentFiles[0].data, QByteArray("trimmed"));
    QCOMPARE(rec.sentFiles[1].data, QByteArray("trimmed"));
    // A file outside the device's own folder is answered as missing.
    QCOMPARE(rec.sentFiles[2].path, QStringLiteral("Manifest.db"));
    QCOMPARE(rec.sentFiles[2].data, QByteArray());
    QCOMPARE(rec.sentFiles[2].endCode, 6);
}

// The two sides of the limit: a name of 4096 bytes is accepted, and one byte more ends the run
// with an error that states the length.
void tst_backup2tool::nameLengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("expected");
    QTest::newRow("4096") << 4096 << "";
    QTest::newRow("4097") << 4097 << "backup2tool::recvFileNamesThrow: too large filename length (4097)!";
}

void tst_backup2tool::nameLengths()
{
    QFETCH(int, length);
    QFETCH(QString, expected);
    Mb2UploadFile f = uploadOf(kUdid + QStringLiteral("/f"), "data");
    // Only the device path is long. The path used for writing stays short, so limits of the file
    // system play no part. The text is plain ASCII, so the number of characters equals the number
    // of bytes sent.
    f.devicePath = QString(length, QLatin1Char('d'));
    auto hook = QSharedPointer<RecordingHook>::create();
    QCOMPARE(run(0, { Mb2Step::upload({ f }), Mb2Step::finalReport(0) }, hook), expected);
    if (expected.isEmpty()) {
        QCOMPARE(hook->calls.first(), QStringLiteral("begin %1/f %2").arg(kUdid, f.devicePath));
        QCOMPARE(TestTools::readFile(deviceDir() + QStringLiteral("/f")), QByteArray("data"));
    }
}

void tst_backup2tool::sizeTexts()
{
    QStringList texts;
    // The uploads hold no files; the number is the total size announced in the message, so
    // terabytes can be tested without sending data. Units change at powers of 1000, not 1024: 999
    // stays in Bytes, 1000 becomes 1.0 KB and 1500000 becomes 1.5 MB.
    const QList<Mb2Step> script { Mb2Step::upload({}, 999), Mb2Step::upload({}, 1000), Mb2Step::upload({}, 1500000),
        Mb2Step::upload({}, 2500000000ULL), Mb2Step::upload({}, 3000000000000ULL), Mb2Step::finalReport(0) };
    QCOMPARE(run(0, script, {},
                 [&](backup2tool& e) {
                     connect(&e, &backup2tool::update, this, [&](double, QString, QString s2) {
                         // Drops the waiting texts that come with every message, leaving one text
                         // per upload.
                         if (s2.startsWith(QLatin1String("Receiving")))
                             texts << s2;
                     });
                 }),
        QString());
    QCOMPARE(texts,
        QStringList({ "Receiving files (size: 999 Bytes)...", "Receiving files (size: 1.0 KB)...",
            "Receiving files (size: 1.5 MB)...", "Receiving files (size: 2.5 GB)...",
            "Receiving files (size: 3.0 TB)..." }));
}

// The code and text are those of the status the phone receives. Rows with a failure text end the
// run before a status is sent, so their code and text are not compared.
void tst_backup2tool::fileOperations_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("failure"); // the run's text, empty when it goes on
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");
    const QString a = kUdid + QStringLiteral("/a");
    // The second of three moves fails with 10, which reaches the phone as -10. The third pair must
    // not appear in the calls, as the engine stops at the first failure.
    QTest::newRow("move stops at 10") << "move3"
                                      << "" << qint64(-10) << "move failed"
                                      << QStringList { "move " + a + "1 " + a + "2", "move " + a + "3 " + a + "4" };
    // A source that does not exist is not an error for a move: the phone gets code 0.
    QTest::newRow("move of missing source") << "moveMissing"
                                            << "" << qint64(0) << "___EmptyParameterString___" << QStringList();
    // A copy result is translated for the phone and not just negated: 2 becomes -6 here and 17
    // becomes -7 in the next row.
    QTest::newRow("copy 2") << "copy2"
                            << "" << qint64(-6) << "copy failed" << QStringList { "copy " + a + " " + a + "c" };
    QTest::newRow("copy 17") << "copy17"
                             << "" << qint64(-7) << "copy failed" << QStringList { "copy " + a + " " + a + "c" };
    // The rows with -14 are refusals because of how source and target lie to each other. They work
    // on real files through the engine without a recording store.
    QTest::newRow("file onto folder") << "copyOntoFolder"
                                      << "" << qint64(-14) << "Destination is a folder." << QStringList();
    QTest::newRow("folder onto file") << "copyOntoFile"
                                      << "" << qint64(-14) << "Destination is a file." << QStringList();
    QTest::newRow("folder into itself") << "copyIntoItself"
                                        << "" << qint64(-14) << "Destination lies inside the source." << QStringList();
    QTest::newRow("folder onto itself") << "copyOntoItself"
                                        << "" << qint64(-14) << "Destination lies inside the source." << QStringList();
    QTest::newRow("folder into itself through a link")
        << "copyIntoLinked"
        << "" << qint64(-14) << "Destination lies inside the source." << QStringList();
    QTest::newRow("copy without target") << "copyInvalid"
                                         << "backup2tool::copyItemThrow: invalid message." << qint64(0) << ""
                                         << QStringList();
    QTest::newRow("listing without path")
        << "listEmpty"
        << "ERROR: Malformed DLContentsOfDirectory message" << qint64(0) << "" << QStringList();
    QTest::newRow("remove with empty path") << "remove"
                                            << "" << qint64(0) << "___EmptyParameterString___" << QStringList();
}

void tst_backup2tool::fileOperations()
{
    QFETCH(QString, op);
    QFETCH(QString, failure);
    QFETCH(qint64, code);
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    const QString a = kUdid + QStringLiteral("/a");
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/a"), "A"));
    QDir().mkpath(deviceDir() + QStringLiteral("/folder"));
    // hook and store begin as the same object. Branches that call store.reset() run the engine
    // without a hook; hook then merely supplies the empty list of calls for the comparison below.
    auto hook = QSharedPointer<RecordingHook>::create();
    QSharedPointer<Backup2ToolHook> store = hook;
    Mb2Step step;
    if (op == QLatin1String("move3")) {
        // The zeros let the moves succeed without files a1, a3 and a5 existing. The entries after
        // the 10 stay unused when the engine stops where it should.
        hook->moveResults = { 0, 10, 0, 0 };
        step = Mb2Step::msg("DLMessageMoveItems",
            { pairs({ { a + "1", a + "2" }, { a + "3", a + "4" }, { a + "5", a + "6" } }), plist_new_dict(),
                plist_new_real(1) });
    } else if (op == QLatin1String("moveMissing")) {
        store.reset();
        step = Mb2Step::msg("DLMessageMoveFiles", { pairs({ { a + "none", a } }) });
    } else if (op.startsWith(QLatin1String("copy1")) || op == QLatin1String("copy2")) {
        // The number is read from the case name: mid(4) turns "copy17" into 17 and "copy2" into 2.
        hook->copyResult = op.mid(4).toInt();
        step
            = Mb2Step::msg("DLMessageCopyItem", { plist_new_string(a.toUtf8()), plist_new_string((a + "c").toUtf8()) });
    } else if (op == QLatin1String("copyOntoFolder")) {
        store.reset();
        step = Mb2Step::msg(
            "DLMessageCopyItem", { plist_new_string(a.toUtf8()), plist_new_string((kUdid + "/folder").toUtf8()) });
    } else if (op == QLatin1String("copyOntoFile")) {
        store.reset();
        step = Mb2Step::msg(
            "DLMessageCopyItem", { plist_new_string((kUdid + "/folder").toUtf8()), plist_new_string(a.toUtf8()) });
    } else if (op == QLatin1String("copyIntoItself") || op == QLatin1String("copyOntoItself")) {
        store.reset();
        // The file inside gives the check at the end something to compare: after the refusal, the
        // folder must hold f and nothing else.
        QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/folder/f"), "F"));
        step = Mb2Step::msg("DLMessageCopyItem",
            { plist_new_string((kUdid + "/folder").toUtf8()),
                plist_new_string(
                    (kUdid + (op == QLatin1String("copyIntoItself") ? "/folder/folder" : "/folder/")).toUtf8()) });
    } else if (op == QLatin1String("copyIntoLinked")) {
        store.reset();
        QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/folder/f"), "F"));
        // alias leads to folder, so alias/sub really lies inside folder although the two path
        // texts do not show it. Comparing the texts alone would let the copy go on into its own
        // source.
        QVERIFY(QFile::link(deviceDir() + QStringLiteral("/folder"), deviceDir() + QStringLiteral("/alias")));
        step = Mb2Step::msg("DLMessageCopyItem",
            { plist_new_string((kUdid + "/folder").toUtf8()), plist_new_string((kUdid + "/alias/sub").toUtf8()) });
    } else if (op == QLatin1String("copyInvalid")) {
        step = Mb2Step::msg("DLMessageCopyItem", { plist_new_string(a.toUtf8()) });
    } else if (op == QLatin1String("listEmpty")) {
        step = Mb2Step::msg("DLContentsOfDirectory", { plist_new_string("") });
    } else if (op == QLatin1String("remove")) {
        store.reset();
        // The last path does not exist, yet the removal is expected to succeed and to have removed
        // both the file and the folder named before it.
        step = Mb2Step::msg("DLMessageRemoveItems", { strings({ "", a, kUdid + "/folder", kUdid + "/none" }) });
    }
    QCOMPARE(run(0, { step, Mb2Step::finalReport(0) }, store), failure);
    QCOMPARE(hook->calls, calls);
    const Mb2Record rec = mb2->record();
    // A message that cannot be understood ends the run by an exception, so the phone gets no
    // status for it.
    if (!failure.isEmpty()) {
        QVERIFY(rec.statuses.isEmpty());
        return;
    }
    QCOMPARE(rec.statuses.size(), 1);
    QCOMPARE(rec.statuses[0].code, code);
    QCOMPARE(rec.statuses[0].text, text);
    QCOMPARE(parseXml(rec.statuses[0].valueXml).dict_size(), 0);
    if (op == QLatin1String("remove")) {
        QVERIFY(!QFileInfo::exists(deviceDir() + "/a"));
        QVERIFY(!QFileInfo::exists(deviceDir() + "/folder"));
    } else if (op.startsWith(QLatin1String("copyInto")) || op == QLatin1String("copyOntoItself")) {
        // Nothing was copied: the folder holds what it held.
        QCOMPARE(QDir(deviceDir() + "/folder").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "f" });
    } else {
        QCOMPARE(TestTools::readFile(deviceDir() + "/a"), QByteArray("A"));
    }
}

void tst_backup2tool::listing()
{
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/d/f1"), "12345"));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/d/.hidden"), "x"));
    QDir().mkpath(deviceDir() + QStringLiteral("/d/sub"));
    // The second request names a folder that does not exist, and the third a folder whose parent
    // is missing as well; both are to be answered with code 0.
    const QList<Mb2Step> script {
        Mb2Step::msg("DLContentsOfDirectory", { plist_new_string((kUdid + "/d").toUtf8()) }),
        Mb2Step::msg("DLContentsOfDirectory", { plist_new_string((kUdid + "/missing").toUtf8()) }),
        Mb2Step::msg("DLMessageCreateDirectory", { plist_new_string((kUdid + "/new/deep").toUtf8()) }),
        Mb2Step::finalReport(0),
    };
    QCOMPARE(run(0, script), QString());
    QVERIFY(QFileInfo(deviceDir() + "/new/deep").isDir());
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.statuses.size(), 3);
    const PlistCFType list = parseXml(rec.statuses[0].valueXml);
    // There are three entries on disk, but the hidden file is left out of the answer.
    QCOMPARE(list.dict_size(), 2);
    QCOMPARE(list.get("f1").get("DLFileType").CFStringQString(), QStringLiteral("DLFileTypeRegular"));
    QCOMPARE(list.get("f1").get("DLFileSize").CFNumberInt64(0), 5);
    QVERIFY(list.get("f1").get("DLFileModificationDate").isCFDate());
    QCOMPARE(list.get("sub").get("DLFileType").CFStringQString(), QStringLiteral("DLFileTypeDirectory"));
    QCOMPARE(rec.statuses[1].code, 0);
    QCOMPARE(parseXml(rec.statuses[1].valueXml).dict_size(), 0);
    // A missing folder gives an empty dictionary, not an error and not the placeholder string. The
    // answer to the created folder below has the placeholder in place of a dictionary.
    QVERIFY(parseXml(rec.statuses[1].valueXml).isCFDictionary());
    QCOMPARE(rec.statuses[2].code, 0);
    QCOMPARE(rec.statuses[2].valueXml.contains("___EmptyParameterString___"), true);
}

// A row gives the final report's code and description and the text the user gets to see. The
// descriptions "store" and "purge" are switches for failureTexts() and choose another script
// instead of being sent.
void tst_backup2tool::failureTexts_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QVariant>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    const QString restart = QStringLiteral("Please restart your iPhone to try again.");
    const QString drive = QStringLiteral(
        "Insufficient free disk space on drive to back up. Not enough free disk space on your computer.");
    const QString device = QStringLiteral(
        "Insufficient free disk space on device to restore. Not enough free disk space on your Device.");
    const QString attach = QStringLiteral("Error attaching to device. Please Keep your iPhone connected and active.");
    // The phone's text is trimmed before it is appended, so " Broken. " arrives as "Broken.".
    QTest::newRow("105 with text") << 0 << QVariant(105) << " Broken. "
                                   << ""
                                   << "error code:105. <br/><br/>Broken.";
    // Code 100 together with a text is shown as -36 with the advice on disk space. The next row
    // has the same code without a text and keeps 100.
    QTest::newRow("100 with text") << 0 << QVariant(100) << "x"
                                   << ""
                                   << "error code:-36. " + drive + "<br/><br/>x";
    QTest::newRow("100 without text") << 0 << QVariant(100) << ""
                                      << ""
                                      << "error code:100. " + restart;
    // The phone's wording decides here, not its code: 1 becomes -37. The words are found
    // regardless of upper and lower case and in the middle of a sentence.
    QTest::newRow("find my iphone")
        << 0 << QVariant(1) << "could not send; FIND MY IPHONE must be DISABLED"
        << ""
        << "error code:-37. Please follow this tutorial to disable \"Find my iPhone\" first and then restart your "
           "iPhone to try again.<br/><br/>could not send; FIND MY IPHONE must be DISABLED";
    // With a help address set, the words "this tutorial" become a link. The address goes into
    // HTML, so its & is written as &amp;.
    QTest::newRow("find my iphone, link")
        << 0 << QVariant(1) << "Find My iPhone must be disabled"
        << "https://help.example/fmi?a=1&b=2"
        << "error code:-37. Please follow <a href=\"https://help.example/fmi?a=1&amp;b=2\">this tutorial</a> to "
           "disable "
           "\"Find my iPhone\" first and then restart your iPhone to try again.<br/><br/>Find My iPhone must be "
           "disabled";
    QTest::newRow("could only send") << 0 << QVariant(3) << "It could ONLY send half"
                                     << ""
                                     << "error code:-10. " + attach + "<br/><br/>It could ONLY send half";
    // This row and the next have the same code and the same words apart from case. The op makes
    // the difference: a backup blames the computer's drive, a restore the phone.
    QTest::newRow("insufficient, backup") << 0 << QVariant(5) << "insufficient FREE space"
                                          << ""
                                          << "error code:-36. " + drive + "<br/><br/>insufficient FREE space";
    QTest::newRow("insufficient, restore") << 1 << QVariant(5) << "Insufficient free space"
                                           << ""
                                           << "error code:-36. " + device + "<br/><br/>Insufficient free space";
    QTest::newRow("incomplete restore directory")
        << 1 << QVariant(7) << "Failed to move the incomplete restore directory into place at path /x"
        << ""
        << "error code:7. <br/><br/>Please restart your iPhone first.<br/><br/>Failed to move the incomplete restore "
           "directory "
           "into place at path /x";
    // A description alone does not make a failure. Without a code, as here, or with code 0, as in
    // the next row, the run ends as a success.
    QTest::newRow("no error code") << 0 << QVariant() << "Something failed"
                                   << ""
                                   << "";
    QTest::newRow("code 0 with text") << 0 << QVariant(0) << "All fine"
                                      << ""
                                      << "";
    QTest::newRow("store stops with -10") << 0 << QVariant(-10) << "store"
                                          << ""
                                          << "error code:-10. " + attach;
    // The phone's request to purge disk space is itself taken as a sign that space has run out,
    // and it ends the run with -36. Here too the op decides whose disk is named.
    QTest::newRow("purge, backup") << 0 << QVariant() << "purge"
                                   << ""
                                   << "error code:-36. " + drive
            + "<br/><br/>Error: DLMessagePurgeDiskSpace(Insufficient free disk space).";
    QTest::newRow("purge, restore") << 1 << QVariant() << "purge"
                                    << ""
                                    << "error code:-36. " + device
            + "<br/><br/>Error: DLMessagePurgeDiskSpace(Insufficient free disk space).";
}

void tst_backup2tool::failureTexts()
{
    QFETCH(int, op);
    QFETCH(QVariant, code);
    QFETCH(QString, description);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    AppSettings::setFindMyIphoneHelpUrl(url);
    QSharedPointer<Backup2ToolHook> store;
    QList<Mb2Step> script;
    if (description == QLatin1String("store")) {
        auto hook = QSharedPointer<RecordingHook>::create();
        hook->stopAtMessage = true;
        hook->stopCode = code.toInt();
        store = hook;
        // No final report follows in this script or in the purge one, because the run must already
        // end at that single message.
        script = { Mb2Step::msg("DLMessageGetFreeDiskSpace", {}) };
    } else if (description == QLatin1String("purge")) {
        script = { Mb2Step::msg("DLMessagePurgeDiskSpace", {}) };
    } else {
        script = { Mb2Step::finalReport(code, description) };
    }
    QCOMPARE(run(op, script, store), expected);
    // Both cases stop at the message without answering it.
    if (description == QLatin1String("store") || description == QLatin1String("purge"))
        QVERIFY(mb2->record().statuses.isEmpty());
}

// Every row has the same missing Info.plist, and only the code and the phone's description change.
// The name of the file appears in the first row alone; in the others the phone's words choose the
// message, -36 or -37.
void tst_backup2tool::missingFileNamed_data()
{
    QTest::addColumn<QVariant>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("expected");
    // A restore of a temporary backup, which has no Info.plist: the phone asks for it first.
    QTest::newRow("the phone says nothing")
        << QVariant(102) << QString() << QStringLiteral("error code:102. <br/><br/>Info.plist not exists.");
    QTest::newRow("too little space on the phone")
        << QVariant(105) << QStringLiteral("Insufficient free disk space on device to restore (MBErrorDomain/105)")
        << QStringLiteral("error code:-36. Insufficient free disk space on device to restore. Not enough free disk "
                          "space on your Device.<br/><br/>Insufficient free disk space on device to restore "
                          "(MBErrorDomain/105)");
    QTest::newRow("Find My iPhone on")
        << QVariant(211) << QStringLiteral("Find My iPhone must be disabled before restoring (MBErrorDomain/211)")
        << QStringLiteral("error code:-37. Please follow this tutorial to disable \"Find my iPhone\" first and then "
                          "restart your iPhone to try again.<br/><br/>Find My iPhone must be disabled before restoring "
                          "(MBErrorDomain/211)");
}

void tst_backup2tool::missingFileNamed()
{
    // The phone's own words say why a restore failed; the file the computer did not have is named only when the
    // phone gives none.
    QFETCH(QVariant, code);
    QFETCH(QString, description);
    QFETCH(QString, expected);
    AppSettings::setFindMyIphoneHelpUrl(QString());
    // Status.plist is there and Info.plist is not, so the list has one good and one missing file,
    // and the missing one is the second entry of the record.
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/Status.plist"), "status"));
    const QList<Mb2Step> script {
        Mb2Step::download({ kUdid + QStringLiteral("/Status.plist"), kUdid + QStringLiteral("/Info.plist") }),
        Mb2Step::finalReport(code, description),
    };
    QCOMPARE(run(1, script), expected);
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.sentFiles.size(), 2);
    QCOMPARE(rec.sentFiles.at(1).endCode, 6);
}

// The phone may break a file off with an error block after some data or instead of it. Both rows
// expect the same text and the same calls.
void tst_backup2tool::remoteErrorBlock_data()
{
    QTest::addColumn<bool>("afterData");
    QTest::newRow("after data blocks") << true;
    QTest::newRow("as the first block") << false;
}

void tst_backup2tool::remoteErrorBlock()
{
    QFETCH(bool, afterData);
    // With data, 100000 bytes in blocks of at most 40000 go out before the error block. Without
    // data, the error block is the first thing after the names.
    Mb2UploadFile bad = uploadOf(kUdid + QStringLiteral("/bad"), afterData ? pattern(100000, 6) : QByteArray(), 40000);
    bad.remoteError = true;
    bad.remoteErrorText = "E" + QByteArray(5000, 'x');
    const QList<Mb2UploadFile> files { uploadOf(kUdid + QStringLiteral("/good"), "ok"), bad,
        uploadOf(kUdid + QStringLiteral("/after"), "never") };
    auto hook = QSharedPointer<RecordingHook>::create();
    const QString text = run(0, { Mb2Step::upload(files), Mb2Step::finalReport(0) }, hook);
    // The phone's text of 5001 bytes is cut to 4096: the E and 4095 times x.
    QCOMPARE(text,
        QStringLiteral("Please restart your iPhone to try again. backup2tool::recvFileThrow: remote error. E")
            + QString(4095, QLatin1Char('x')));
    // The broken file has a "begin" but no "end", and the third file is not begun at all, since
    // the error ends the run and not just the one file.
    QCOMPARE(hook->calls,
        QStringList({ "begin " + kUdid + "/good /var/mobile/" + kUdid + "/good", "end " + kUdid + "/good 2",
            "begin " + kUdid + "/bad /var/mobile/" + kUdid + "/bad" }));
    QVERIFY(!QFileInfo::exists(deviceDir() + QStringLiteral("/after")));
    QVERIFY(mb2->record().statuses.isEmpty());
}

void tst_backup2tool::linkDroppedWaitingForName()
{
    Mb2Step up = Mb2Step::upload({ uploadOf(kUdid + QStringLiteral("/one"), "1") });
    // Without the mark that ends the list, the engine expects another file name after the first
    // file and is waiting for it when the link goes down.
    up.endOfList = false;
    QCOMPARE(run(0, { up, Mb2Step::drop() }),
        kAttach + QStringLiteral("backup2tool::recvFileNamesThrow: could not read filename."));
    // A file that was complete before the link dropped stays on disk although the run failed.
    QCOMPARE(TestTools::readFile(deviceDir() + QStringLiteral("/one")), QByteArray("1"));
}

// Cancels from inside the update that announces the second of three files. The first file has been
// sent in full by then, and the third must not be started.
void tst_backup2tool::cancelDuringDownload()
{
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/a"), pattern(70000, 7)));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/b"), pattern(70000, 8)));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/c"), "c"));
    // The report would give a failure text if the engine read it. A cancelled run is expected to
    // end without one.
    const QList<Mb2Step> script { Mb2Step::download({ kUdid + "/a", kUdid + "/b", kUdid + "/c" }),
        Mb2Step::finalReport(1, "not reached") };
    QCOMPARE(run(1, script, {},
                 [](backup2tool& e) {
                     connect(&e, &backup2tool::update, &e, [&e](double, QString, QString s2) {
                         if (s2 == QLatin1String("Sending b to device..."))
                             e.cancel();
                     });
                 }),
        QString());
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.sentFiles.size(), 2);
    QCOMPARE(rec.sentFiles[0].endCode, 0);
    QCOMPARE(rec.sentFiles[1].path, kUdid + "/b");
    // The name of b went out before the cancel took effect, so the record has an entry for it,
    // with -1 in place of an end code and without data.
    QCOMPARE(rec.sentFiles[1].endCode, -1);
    QVERIFY(rec.sentFiles[1].data.isEmpty());
    // A cancelled list is not answered with a status; the disconnect is the one message that
    // follows.
    QVERIFY(rec.statuses.isEmpty());
    QCOMPARE(rec.messagesFromComputer, QStringList { QStringLiteral("DLMessageDisconnect") });
}

void tst_backup2tool::dropAtEveryStep()
{
    QTemporaryDir src;
    QVERIFY(TestTools::writeFile(src.filePath("f1"), pattern(1000, 9)));
    QVERIFY(TestTools::writeFile(src.filePath("f2"), pattern(50, 10)));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/r"), "r"));
    // A download and a folder listing are added to the backup script, so that the link is also cut
    // after steps in which the computer sends data.
    QList<Mb2Step> full = FakeMobileBackup2::backupScript(src.path(), kUdid);
    full.insert(2, Mb2Step::download({ kUdid + "/r" }));
    full.insert(3, Mb2Step::msg("DLContentsOfDirectory", { plist_new_string(kUdid.toUtf8()) }));
    // Pass i plays the first i steps and then drops the link: with i = 0 the phone drops before
    // its first message, and in the last pass the drop takes the place of the final step. Each
    // pass must end with a receive error rather than as a success. The passes share one device
    // folder, so later ones meet the files of earlier ones.
    for (int i = 0; i < full.size(); ++i) {
        QList<Mb2Step> script = full.mid(0, i);
        script.append(Mb2Step::drop());
        const QString text = run(0, script);
        QVERIFY2(text.startsWith(QLatin1String("ERROR: Could not receive from mobilebackup2 (")),
            qPrintable(QStringLiteral("drop before step %1: %2").arg(i).arg(text)));
    }
}

// The offsets count bytes of the upload stream: a length of 4 bytes and the device path of 9, a
// length of 4 bytes and the backup path of 3, then a block with a length of 4 bytes, a code byte
// and the data. They depend on the two paths set in dropInsideUpload() and must change with them.
// A value of -1 goes with the rows that send raw frames.
void tst_backup2tool::dropInsideUpload_data()
{
    QTest::addColumn<qint64>("dropAfter");
    QTest::addColumn<QByteArray>("raw"); // frames instead of the file's blocks
    QTest::addColumn<QString>("expected");
    const QString name = kAttach + QStringLiteral("backup2tool::recvFileNamesThrow: could not read filename.");
    const QString data = kAttach + QStringLiteral("backup2tool::recvFileThrow: recv null data.");
    QTest::newRow("in the first name length") << qint64(2) << QByteArray() << name;
    QTest::newRow("in the first name") << qint64(6) << QByteArray() << name;
    // 4 + 9 + 2 = 15 bytes: the device path is complete, and two of the four length bytes of the
    // backup path have arrived.
    QTest::newRow("in the second name length") << qint64(4 + 9 + 2) << QByteArray() << name;
    QTest::newRow("in a block length") << qint64(4 + 9 + 4 + 3 + 2) << QByteArray() << data;
    // 4 + 9 + 4 + 3 + 5 = 20 + 5 bytes of names and block header, then 1000 of the file's 5000
    // bytes.
    QTest::newRow("in a block") << qint64(4 + 9 + 4 + 3 + 5 + 1000) << QByteArray() << data;
    // The length field says 0xfffffff0 while just the code and three bytes follow. The literal is
    // split because a, b and c are hexadecimal digits and would otherwise be read as part of \x0c.
    QTest::newRow("oversized block") << qint64(-1)
                                     << QByteArray("\xff\xff\xff\xf0\x0c"
                                                   "abc",
                                            8)
                                     << data;
    // A block has at least its code byte, so a length of 0 leaves nothing to read and is reported
    // like missing data.
    QTest::newRow("zero block length") << qint64(-1) << QByteArray("\0\0\0\0", 4) << data;
    // The code byte 0xfe is read as a signed value and so appears as -2 in the text.
    QTest::newRow("unknown block code") << qint64(-1) << QByteArray("\0\0\0\x01\xfe", 5)
                                        << "backup2tool::recvFileThrow: invalid code -2.";
    // The first five bytes end the file properly with length 1 and code 0. The next four are then
    // read as the length of another name: 0x7fffffff, or 2147483647.
    QTest::newRow("oversized name") << qint64(-1) << QByteArray("\0\0\0\x01\0\x7f\xff\xff\xff", 9)
                                    << "backup2tool::recvFileNamesThrow: too large filename length (2147483647)!";
}

void tst_backup2tool::dropInsideUpload()
{
    QFETCH(qint64, dropAfter);
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    Mb2UploadFile f = uploadOf(QStringLiteral("x/f"), pattern(5000, 11));
    f.devicePath = QStringLiteral("/var/f123");
    // The raw bytes take the place of the file's blocks; the two names in front of them are still
    // sent as usual.
    if (!raw.isEmpty()) {
        f.rawBlocks = true;
        f.blocks = raw;
    }
    Mb2Step up = Mb2Step::upload({ f });
    up.dropAfterBytes = dropAfter;
    up.endOfList = false;
    QCOMPARE(run(0, { up, Mb2Step::drop() }), expected);
}

// Sends paths that leave the device folder by "..", by an absolute path or by going out and coming
// back in, once for each kind of request. Nothing outside may change, and the run must still go on
// to its end.
void tst_backup2tool::pathsOutsideRoot()
{
    QVERIFY(TestTools::writeFile(root->filePath("outside"), "secret"));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/in"), "in"));
    const QString parent = QFileInfo(root->path()).absolutePath();
    // The process number keeps this name apart from files of other runs, since the places checked
    // below, the root's parent and /tmp, are shared.
    const QString escape = QStringLiteral("escape-%1").arg(QCoreApplication::applicationPid());
    // Three bad files come before a good one. The second begins with the device's own folder and
    // then climbs out, so looking at the start of the path would not be enough. The last shows
    // that the frames of refused files are still read, or the stream would be out of step.
    QList<Mb2UploadFile> up { uploadOf(QStringLiteral("../") + escape, "evil"),
        uploadOf(kUdid + QStringLiteral("/../../") + escape, "evil"),
        uploadOf(QStringLiteral("/tmp/") + escape, "evil"), uploadOf(kUdid + QStringLiteral("/ok"), "ok") };
    const QList<Mb2Step> script {
        Mb2Step::upload(up),
        Mb2Step::download({ QStringLiteral("../") + QFileInfo(root->path()).fileName() + QStringLiteral("/outside"),
            kUdid + QStringLiteral("/in") }),
        Mb2Step::msg("DLMessageMoveFiles", { pairs({ { kUdid + "/in", "../" + escape } }) }),
        Mb2Step::msg("DLMessageCopyItem",
            { plist_new_string((kUdid + "/in").toUtf8()),
                plist_new_string(QStringLiteral("/tmp/%1").arg(escape).toUtf8()) }),
        Mb2Step::msg("DLContentsOfDirectory", { plist_new_string("..") }),
        Mb2Step::msg("DLMessageRemoveFiles", { strings({ "../" + QFileInfo(root->path()).fileName() + "/outside" }) }),
        Mb2Step::msg("DLMessageCreateDirectory", { plist_new_string(("../" + escape).toUtf8()) }),
        Mb2Step::finalReport(0),
    };
    auto hook = QSharedPointer<RecordingHook>::create();
    // A refused path does not fail the run; the phone learns of it through the status of its
    // request.
    QCOMPARE(run(0, script, hook), QString());
    QVERIFY(!QFileInfo::exists(parent + QLatin1Char('/') + escape));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/") + escape));
    QCOMPARE(TestTools::readFile(root->filePath("outside")), QByteArray("secret"));
    QCOMPARE(TestTools::readFile(deviceDir() + "/ok"), QByteArray("ok"));
    QCOMPARE(TestTools::readFile(deviceDir() + "/in"), QByteArray("in"));
    // only the file inside reached the store
    QCOMPARE(hook->calls.filter(QStringLiteral("begin")).size(), 1);
    const Mb2Record rec = mb2->record();
    // One status for each of the seven requests before the final report. The codes differ by kind
    // of request: -1 for the upload, -13 for download, listing and new folder, -10 for the move,
    // -14 for the copy and -9 for the removal.
    QCOMPARE(rec.statuses.size(), 7);
    QCOMPARE(rec.statuses[0].code, -1);
    QVERIFY(rec.statuses[0].text.startsWith(QLatin1String("Path outside the backup folder: ")));
    QCOMPARE(rec.sentFiles.size(), 2);
    QCOMPARE(rec.sentFiles[0].endCode, 6);
    QCOMPARE(rec.sentFiles[1].data, QByteArray("in"));
    QCOMPARE(rec.statuses[1].code, -13);
    QCOMPARE(rec.statuses[2].after, QStringLiteral("DLMessageMoveFiles"));
    QCOMPARE(rec.statuses[2].code, -10); // the rename error
    QCOMPARE(rec.statuses[3].code, -14);
    // Every refusal is answered with an error, never with 0.
    QCOMPARE(rec.statuses[4].code, -13);
    QCOMPARE(parseXml(rec.statuses[4].valueXml).dict_size(), 0);
    QCOMPARE(rec.statuses[5].code, -9);
    QCOMPARE(rec.statuses[6].code, -13);
    // Starts at 2 because the upload's text was checked above, and the download reports its
    // failures per file rather than in the status text.
    for (int i = 2; i < 7; ++i)
        QVERIFY2(rec.statuses[i].text.startsWith(QLatin1String("Path outside the backup folder: ")),
            qPrintable(rec.statuses[i].text));
}

// The codes are those that pathsOutsideRoot() expects for the same kinds of request: a
// neighbouring folder inside the root is treated like a place outside it.
void tst_backup2tool::requestsOfAnotherPhone_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<qint64>("code");
    QTest::newRow("listing") << "list" << qint64(-13);
    QTest::newRow("new folder") << "mkdir" << qint64(-13);
    QTest::newRow("removal") << "remove" << qint64(-9);
    QTest::newRow("move away") << "moveFrom" << qint64(-10);
    QTest::newRow("move onto") << "moveOnto" << qint64(-10);
    QTest::newRow("copy from") << "copyFrom" << qint64(-14);
    QTest::newRow("copy onto") << "copyOnto" << qint64(-14);
}

// A phone names the folder of another phone's cached backup beside its own: nothing there is read, moved,
// removed or written, each request is refused with an error, and the run goes on.
void tst_backup2tool::requestsOfAnotherPhone()
{
    QFETCH(QString, op);
    QFETCH(qint64, code);
    const QString other = QStringLiteral("00008030-001A2C3E0E88802E");
    QVERIFY(TestTools::writeFile(root->filePath(other + QStringLiteral("/Manifest.plist")), "other phone"));
    QVERIFY(TestTools::writeFile(deviceDir() + QStringLiteral("/mine"), "mine"));
    // Taken before the run, so the comparison afterwards covers the other folder as a whole and
    // not just its one file.
    const auto otherBefore = TestTools::snapshot(root->filePath(other));
    const QString theirs = other + QStringLiteral("/Manifest.plist");
    const QString mine = kUdid + QStringLiteral("/mine");
    Mb2Step step;
    if (op == QLatin1String("list"))
        step = Mb2Step::msg("DLContentsOfDirectory", { plist_new_string(other.toUtf8()) });
    else if (op == QLatin1String("mkdir"))
        step = Mb2Step::msg("DLMessageCreateDirectory", { plist_new_string((other + "/new").toUtf8()) });
    else if (op == QLatin1String("remove"))
        step = Mb2Step::msg("DLMessageRemoveItems", { strings({ theirs, other }) });
    else if (op == QLatin1String("moveFrom"))
        step = Mb2Step::msg("DLMessageMoveItems", { pairs({ { theirs, kUdid + "/taken" } }) });
    else if (op == QLatin1String("moveOnto"))
        step = Mb2Step::msg("DLMessageMoveItems", { pairs({ { mine, theirs } }) });
    else if (op == QLatin1String("copyFrom"))
        step = Mb2Step::msg(
            "DLMessageCopyItem", { plist_new_string(theirs.toUtf8()), plist_new_string((kUdid + "/taken").toUtf8()) });
    else if (op == QLatin1String("copyOnto"))
        step
            = Mb2Step::msg("DLMessageCopyItem", { plist_new_string(mine.toUtf8()), plist_new_string(theirs.toUtf8()) });
    // The file for the other phone comes first, so the arrival of the second shows that its data
    // was read past and not taken for the next name.
    const QList<Mb2UploadFile> up { uploadOf(other + QStringLiteral("/Manifest.plist"), "evil"),
        uploadOf(kUdid + QStringLiteral("/ok"), "ok") };
    const QList<Mb2Step> script {
        step,
        Mb2Step::download({ theirs }),
        Mb2Step::upload(up),
        Mb2Step::finalReport(0),
    };
    auto hook = QSharedPointer<RecordingHook>::create();
    QCOMPARE(run(0, script, hook), QString());
    // The refusal comes before the store is asked, so the hook sees no move or copy for either
    // direction.
    QCOMPARE(hook->calls.filter(QStringLiteral("move")), QStringList());
    QCOMPARE(hook->calls.filter(QStringLiteral("copy")), QStringList());
    QCOMPARE(TestTools::snapshot(root->filePath(other)), otherBefore);
    QCOMPARE(TestTools::readFile(deviceDir() + "/ok"), QByteArray("ok"));
    QVERIFY(!QFileInfo::exists(deviceDir() + "/taken"));
    QCOMPARE(TestTools::readFile(deviceDir() + "/mine"), QByteArray("mine"));
    const Mb2Record rec = mb2->record();
    // The statuses belong to the request under test, the download and the upload, in that order.
    QCOMPARE(rec.statuses.size(), 3);
    QCOMPARE(rec.statuses[0].code, code);
    QVERIFY2(rec.statuses[0].text.startsWith(QLatin1String("Path outside the backup folder: ")),
        qPrintable(rec.statuses[0].text));
    // The download of the other phone's file is answered as missing, its upload dropped.
    QCOMPARE(rec.sentFiles.size(), 1);
    QCOMPARE(rec.sentFiles[0].endCode, 6);
    QVERIFY(rec.sentFiles[0].data.isEmpty());
    QCOMPARE(rec.statuses[2].code, -1);
    QCOMPARE(hook->calls.filter(QStringLiteral("begin")).size(), 1);
}

// Plays the same script to the engine and to idevicebackup2 and compares both results with the
// source folder, so the expected behaviour comes from an independent program and not just from
// this test.
void tst_backup2tool::sameAsIdevicebackup2Backup()
{
    if (!TestTools::haveProgram(QStringLiteral("idevicebackup2")))
        QSKIP("idevicebackup2 (libimobiledevice-utils) is not installed; scripts/install-deps.sh installs it");
    QTemporaryDir src;
    BackupFixture::BackupFolderBuilder b(src.path());
    b.info = BackupPhone::infoOf(phoneSpec());
    b.manifest = BackupFixture::Manifest::Db;
    b.statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    b.add(BackupFixture::Entry::file("AppDomain-com.kik.chat", "Documents/kik.sqlite", pattern(300000, 21)));
    b.add(BackupFixture::Entry::file("HomeDomain", "Library/a", pattern(65536, 22)));
    b.add(BackupFixture::Entry::file("HomeDomain", "empty", QByteArray()));
    b.writeThrow();
    const QList<Mb2Step> script = FakeMobileBackup2::backupScript(src.path(), kUdid);

    QCOMPARE(run(0, script), QString());
    // A copy, because runIdevicebackup2() clears the record before the tool starts. The script
    // stays set from the run above.
    const Mb2Record ours = mb2->record();
    QTemporaryDir theirs;
    const TestTools::ProcessResult r = runIdevicebackup2({ "backup", theirs.path() });
    QVERIFY2(r.started, "idevicebackup2 did not start");
    const Mb2Record other = mb2->record();
    QVERIFY2(other.scriptDone, r.out.constData());
    QCOMPARE(other.request, ours.request);

    QStringList expected = FakeMobileBackup2::filesOf(src.path());
    QStringList got = FakeMobileBackup2::filesOf(theirs.filePath(kUdid));
    // Info.plist is not part of the upload, so whether the computer's side writes one of its own
    // is left out of the comparison.
    expected.removeAll(QStringLiteral("Info.plist"));
    got.removeAll(QStringLiteral("Info.plist"));
    QCOMPARE(FakeMobileBackup2::filesOf(deviceDir()), expected);
    QCOMPARE(got, expected);
    for (const QString& f : expected) {
        QVERIFY2(
            TestTools::readFile(theirs.filePath(kUdid + QLatin1Char('/') + f)) == TestTools::readFile(src.filePath(f)),
            qPrintable(f));
        QVERIFY2(TestTools::readFile(deviceDir() + QLatin1Char('/') + f) == TestTools::readFile(src.filePath(f)),
            qPrintable(f));
    }
    // both answered the upload with success
    QCOMPARE(ours.statuses.last().code, 0);
    QCOMPARE(other.statuses.last().after, QStringLiteral("DLMessageUploadFiles"));
    QCOMPARE(other.statuses.last().code, 0);
    QVERIFY(np->record().contains(QStringLiteral("shutdown")));
}

// Both programs restore from the same device folder with the same script, and the fake's two
// records are compared entry by entry.
void tst_backup2tool::sameAsIdevicebackup2Restore()
{
    if (!TestTools::haveProgram(QStringLiteral("idevicebackup2")))
        QSKIP("idevicebackup2 (libimobiledevice-utils) is not installed; scripts/install-deps.sh installs it");
    BackupFixture::BackupFolderBuilder b(deviceDir());
    b.manifest = BackupFixture::Manifest::Db;
    b.statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    // 100001 bytes leave a short last block: three of 32768 and one of 1697. The next file fills
    // exactly one block and the third is empty, so the three cases of splitting a file are
    // compared.
    b.add(BackupFixture::Entry::file("AppDomain-com.kik.chat", "Documents/kik.sqlite", pattern(100001, 23)));
    b.add(BackupFixture::Entry::file("HomeDomain", "Library/b", pattern(32768, 24)));
    b.add(BackupFixture::Entry::file("HomeDomain", "empty", QByteArray()));
    b.writeThrow();
    QList<Mb2Step> script = FakeMobileBackup2::restoreScript(deviceDir(), kUdid);
    // Adds a file that does not exist to the first request, so the handling of a missing file is
    // compared as well. It is the reason for the -13 at the end.
    script[0].paths.append(kUdid + QStringLiteral("/missing-file"));

    QCOMPARE(run(1, script), QString());
    const Mb2Record ours = mb2->record();
    const TestTools::ProcessResult r = runIdevicebackup2({ "restore", "--skip-apps", root->path() });
    QVERIFY2(r.started, "idevicebackup2 did not start");
    const Mb2Record other = mb2->record();
    QVERIFY2(other.scriptDone, r.out.constData());
    QCOMPARE(other.request, QStringLiteral("Restore"));

    QCOMPARE(other.sentFiles.size(), ours.sentFiles.size());
    for (int i = 0; i < ours.sentFiles.size(); ++i) {
        const Mb2SentFile& a = ours.sentFiles[i];
        const Mb2SentFile& o = other.sentFiles[i];
        QCOMPARE(o.path, a.path);
        QCOMPARE(o.endCode, a.endCode);
        // Data and block lengths are compared for files that were sent in full. For the missing
        // one, the path and the end code have to agree.
        if (a.endCode == 0) {
            QVERIFY2(o.data == a.data, qPrintable(a.path));
            QCOMPARE(o.blockLengths, a.blockLengths);
        }
    }
    QCOMPARE(other.statuses.last().code, ours.statuses.last().code);
    QCOMPARE(ours.statuses.last().code, -13);
}

QTEST_GUILESS_MAIN(tst_backup2tool)
#include "tst_backup2tool.moc"
