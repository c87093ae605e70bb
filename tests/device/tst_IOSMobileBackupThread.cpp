// The device backup job, through the real libimobiledevice against the fake iPhone's backup service, installation
// proxy and AFC service, without a window.

#include "device/FakeBackup2ToolHook.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlistCFType.h"
#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikPhone.h"
#include "tests/support/TestTools.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace fakedevice;

namespace {

// This one string has to agree in four places: the device handed to the job, the phone the fake
// attaches, the first part of the upload paths and the name of the backup folder on disk.
const QString kUdid = QStringLiteral("00008030-001122334455AA66");
const QString kKikUuid = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
// The container of an app the job is not asked for. A file whose device path lies under it is sent
// by the phone but must not be found on disk afterwards.
const QString kOtherUuid = QStringLiteral("11111111-2222-4333-8444-555555555555");
// Given both to the device object and to the manifests written as earlier backups, so an earlier
// folder counts as the same system unless a row sets another version.
const QString kVersion = QStringLiteral("14.2");

QByteArray plistBytes(const PlistCFType& p) { return p.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0); }

// An invalid QVariant gives a plist that parses but has no SnapshotState key. That is a different
// case from an empty or a wrong state, and earlierBackup has a row for it.
QByteArray statusPlist(const QVariant& state)
{
    PlistCFType d = PlistCFType::createCFDictionary();
    if (state.isValid())
        d.put(QStringLiteral("SnapshotState"), PlistCFType::createCFString(state.toString()));
    return plistBytes(d);
}

// The version sits one level down, as Lockdown/ProductVersion, and not at the top of the plist. It
// is the value the job has to find equal to the phone's before it goes on with an earlier folder.
QByteArray manifestPlist(const QString& version)
{
    PlistCFType lockdown = PlistCFType::createCFDictionary();
    lockdown.put(QStringLiteral("ProductVersion"), PlistCFType::createCFString(version));
    PlistCFType d = PlistCFType::createCFDictionary();
    d.put(QStringLiteral("Lockdown"), lockdown);
    return plistBytes(d);
}

// The backup path starts with the UDID and says where the file lands under the root. The device
// path says where it came from on the phone, and for app data it carries the container UUID that
// tells Kik's files from another app's.
Mb2UploadFile upload(const QString& backupPath, const QString& devicePath, const QByteArray& data)
{
    Mb2UploadFile f;
    f.backupPath = backupPath;
    f.devicePath = devicePath;
    f.data = data;
    return f;
}

} // namespace

// QtTest calls init() and cleanup() around each row, so every row gets its own fake phone and
// temporary folder. The backup root and AppSettings outlive a row, which is why init() also puts
// those back. A test sets its script or hooks first, calls run(), then looks at the returned
// JobRun, the record of the fake service and the files on disk.
class tst_IOSMobileBackupThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void keepsKikAndRemovesRestoreList();
    void afcRefusedStillBacksUp();
    void earlierBackup_data();
    void earlierBackup();
    void failureMessages_data();
    void failureMessages();
    void endedRunGivesEarlierBackupBack_data();
    void endedRunGivesEarlierBackupBack();
    void repeatBackupIsIncremental();
    void cancelKeepsPartialFolder();
    void cancelBeforeBackupAsksNothing();
    void tempFolders();
    void keptCopyComparedAndPut_data();
    void keptCopyComparedAndPut();
    void oddUdidTouchesNothing_data();
    void oddUdidTouchesNothing();

private:
    // The job runs without a window; its reports are read as the dialog would show them.
    JobRun run(bool tutorial = true, const QString& udid = kUdid)
    {
        JobRecorder progress;
        // The job gets its device as plain data, with the UDID and version filled in here. A test
        // can therefore pass a UDID that differs from the phone init() attached.
        auto device = QSharedPointer<IOSDevice>::create();
        device->udid = udid;
        device->productVersion = kVersion;
        IOSMobileBackupThread job(tutorial, device, false, QStringLiteral("kik"), progress, nullptr);
        // Names the app whose files are to be kept. It is set before the job starts, and the same
        // bundle id is in the app list that init() gives the installation proxy.
        job.bundleIds.append(QStringLiteral("com.kik.chat"));
        // Published just before the job starts and withdrawn as soon as runToEnd() returns,
        // because the recorder is a local of this function. Hooks that fire outside that span find
        // null and do nothing.
        live = &progress;
        const bool ended = JobRecorder::runToEnd(job);
        live = nullptr;
        // A job that does not end gives a default JobRun and leaves rootSeen as it was, so the
        // comparisons in the calling test have no real run behind them; the warning says why they
        // fail.
        if (!ended) {
            qWarning("the backup job did not end");
            return JobRun();
        }
        // The job's end and the end of the phone's side are two events. Waiting here lets a test
        // read mb2->record() right after run() without racing the fake service.
        mb2->waitIdle(20000);
        // Copied while the job still exists, as it is a local of this function;
        // keepsKikAndRemovesRestoreList compares it with the folder the helper functions name.
        rootSeen = job.root().absolutePath();
        return progress.asShown();
    }
    // The user confirms a cancel of the job that runs, from any thread; it returns once the dialog would have
    // told the engine and ended.
    void cancelRunningJob()
    {
        // The atomic is read once into a local, so the test for null and the call use the same
        // pointer even if run() clears the member in between.
        if (JobRecorder* p = live)
            p->cancel();
    }
    // The phone pauses until the user has confirmed a cancel, which comes as soon as the phone waits: the engine
    // has been told by then.
    Mb2Step untilCancelled()
    {
        // The condition itself confirms the cancel and then reports whether the recorder has seen
        // it, so the script cannot move on to its next step before the cancel is in place. With no
        // job running it gives false and the phone goes on waiting.
        return Mb2Step::stallUntil([this] {
            cancelRunningJob();
            const JobRecorder* p = live;
            return p && p->cancelled;
        });
    }
    // The backup of the test phone: the "kik" folder of the temporary backups, then the UDID. It
    // is computed anew at each call and does not say that the folder exists.
    QString folder() const { return iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdid); }
    // A small but complete backup: the four files at the top, one of Kik's and one of another
    // app's. Passing false leaves off the closing report, so that a caller can add a failure or a
    // cancel of its own after the same upload.
    QList<Mb2Step> backupScript(bool final = true)
    {
        const QString u = kUdid + QLatin1Char('/');
        // The status sent here is already "finished" and the version matches the phone. Tests that
        // end the run badly therefore show that the final report or the cancel decides the result,
        // and not the files that arrived. The 50.0 at the end of the upload is the progress that
        // cancelKeepsPartialFolder reads back as 50.
        QList<Mb2Step> s { Mb2Step::msg("DLMessageGetFreeDiskSpace", {}),
            Mb2Step::upload(
                { upload(u + QStringLiteral("Info.plist"), QStringLiteral("/var/.backup/Info.plist"), "info"),
                    upload(u + QStringLiteral("Status.plist"), QStringLiteral("/var/.backup/Status.plist"),
                        statusPlist(QStringLiteral("finished"))),
                    upload(u + QStringLiteral("Manifest.plist"), QStringLiteral("/var/.backup/Manifest.plist"),
                        manifestPlist(kVersion)),
                    upload(u + QStringLiteral("Manifest.db"), QStringLiteral("/var/.backup/Manifest.db"), "manifest"),
                    upload(u + QStringLiteral("ab/ab00000000000000000000000000000000000001"),
                        QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kKikUuid
                            + QStringLiteral("/Documents/kik.sqlite"),
                        "kik"),
                    upload(u + QStringLiteral("ef/ef00000000000000000000000000000000000002"),
                        QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kOtherUuid
                            + QStringLiteral("/x"),
                        "other") },
                0, 50.0) };
        // Success is a report with code 0; the failure tests send 105 with a text instead.
        if (final)
            s << Mb2Step::finalReport(0);
        return s;
    }

    // Members are destroyed in reverse order, so if cleanup() has not reset them the services
    // still go before the fake device they were built on, and the folder goes last.
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<FakeMobileBackup2> mb2;
    std::unique_ptr<FakeInstallationProxy> ip;
    std::unique_ptr<FakeAfc> afc;
    QString phone;
    QString rootSeen;
    // Atomic because the cancel can come from a thread of the fake phone while the test's own
    // thread sets and clears it.
    std::atomic<JobRecorder*> live { nullptr }; // the progress of the job that runs
};

// Builds the phone from the outside in: its files, the device, the services on it, then the
// attached phone and a default script. A test that needs another script or app list replaces it
// before calling run().
void tst_IOSMobileBackupThread::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    phone = tmp->filePath(QStringLiteral("phone"));
    // Two files on the phone's media side: the restore list, which the job should remove, and a
    // photo beside it, which shows that the removal goes no further.
    QVERIFY(TestTools::writeFile(phone + QStringLiteral("/iTunesRestore/RestoreApplications.plist"), "<plist/>"));
    QVERIFY(TestTools::writeFile(phone + QStringLiteral("/DCIM/keep.jpg"), "photo"));
    fake = std::make_unique<FakeDevice>(tmp->path());
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    mb2 = std::make_unique<FakeMobileBackup2>(*fake);
    ip = std::make_unique<FakeInstallationProxy>(*fake);
    FakeApp kik;
    kik.bundleId = QStringLiteral("com.kik.chat");
    // The UUID here is the one in the device path of kik.sqlite in backupScript(). That match ties
    // the uploaded file to the bundle id the job asks for.
    kik.container = QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kKikUuid;
    FakeApp other;
    other.bundleId = QStringLiteral("com.example.other");
    other.container = QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kOtherUuid;
    ip->setApps({ kik, other });
    afc = std::make_unique<FakeAfc>(phone);
    afc->install(*fake);
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.productVersion = kVersion;
    fake->attach(spec);
    mb2->setScript(backupScript());
    // Settings outlive a row. Without this, a failureMessages row with links would leave them set
    // for the next row, which expects plain text.
    AppSettings::setTransferTutorialUrl(QString());
    AppSettings::setLockdownHelpUrl(QString());
    // The backup root does not lie inside tmp, so a new QTemporaryDir does not empty it. A folder
    // left by the row before would otherwise be taken for an earlier backup.
    iosbackup_clear_temp(QStringLiteral("kik"));
}

void tst_IOSMobileBackupThread::cleanup()
{
    // Checked while the fake is still there to ask, before it is stopped and everything is taken
    // down.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake->stop();
    // The services were built on *fake, so they are released before it, and the folder it was
    // given goes after all of them.
    mb2.reset();
    ip.reset();
    afc.reset();
    fake.reset();
    tmp.reset();
}

// The plain good run with the default script: the restore list goes from the phone, the backup
// arrives, and of the two app files sent only Kik's stays.
void tst_IOSMobileBackupThread::keepsKikAndRemovesRestoreList()
{
    const JobRun r = run();
    QCOMPARE(r.result, 1);
    QVERIFY(r.messages.isEmpty());
    QCOMPARE(r.statuses.value(0), QStringLiteral("Loading data from Device..."));
    QCOMPARE(rootSeen, iosbackup_temp_dir(QStringLiteral("kik")).absolutePath());
    QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/iTunesRestore/RestoreApplications.plist")));
    QVERIFY(QFileInfo::exists(phone + QStringLiteral("/DCIM/keep.jpg")));
    // The missing file alone would not show how it went; the count shows that the job asked for it
    // over AFC, and exactly once.
    QCOMPARE(afc->requestCount(QStringLiteral("RemovePathAndContents /iTunesRestore/RestoreApplications.plist")), 1);
    QCOMPARE(mb2->record().request, QStringLiteral("Backup"));
    QVERIFY(QFileInfo::exists(folder() + QStringLiteral("/Manifest.db")));
    QVERIFY(QFileInfo::exists(folder() + QStringLiteral("/ab/ab00000000000000000000000000000000000001")));
    // The script did upload this file, in the same batch as Kik's, so its absence shows that the
    // job dropped it and not that the phone held it back.
    QVERIFY(!QFileInfo::exists(folder() + QStringLiteral("/ef/ef00000000000000000000000000000000000002")));
}

void tst_IOSMobileBackupThread::afcRefusedStillBacksUp()
{
    // The phone refuses to start AFC, so the restore list cannot be removed. That step is not a
    // condition for the backup: the result is still 1, with the list left on the phone and no
    // request seen by the AFC service.
    fake->setServiceError(QStringLiteral("com.apple.afc"), QStringLiteral("InvalidService"));
    const JobRun r = run();
    QCOMPARE(r.result, 1);
    QVERIFY(QFileInfo::exists(phone + QStringLiteral("/iTunesRestore/RestoreApplications.plist")));
    QVERIFY(afc->requests().isEmpty());
    QVERIFY(QFileInfo::exists(folder() + QStringLiteral("/Manifest.db")));
}

void tst_IOSMobileBackupThread::earlierBackup_data()
{
    QTest::addColumn<QStringList>("files"); // which of the earlier folder's files exist
    QTest::addColumn<QVariant>("state");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("kept");
    // The rows below pick from this list by index: 0 is Status.plist, 1 Manifest.plist, 2
    // Manifest.db and 3 Manifest.mbdb. So all.mid(1) is everything but the status.
    const QStringList all { QStringLiteral("Status.plist"), QStringLiteral("Manifest.plist"),
        QStringLiteral("Manifest.db"), QStringLiteral("Manifest.mbdb") };
    const QVariant finished = QStringLiteral("finished");
    QTest::newRow("complete") << all << finished << kVersion << true;
    QTest::newRow("Status.plist missing") << all.mid(1) << finished << kVersion << false;
    QTest::newRow("Manifest.plist missing") << QStringList { all[0], all[2], all[3] } << finished << kVersion << false;
    // Either form of the manifest database is enough. This row and the next leave out one of the
    // two and still expect the folder to be kept; the row after them has neither, and the folder
    // goes.
    QTest::newRow("only Manifest.mbdb") << QStringList { all[0], all[1], all[3] } << finished << kVersion << true;
    QTest::newRow("only Manifest.db") << QStringList { all[0], all[1], all[2] } << finished << kVersion << true;
    QTest::newRow("neither manifest") << QStringList { all[0], all[1] } << finished << kVersion << false;
    // The state is compared with its case: "Finished" is not "finished", and the folder is thrown
    // away.
    QTest::newRow("Finished") << all << QVariant(QStringLiteral("Finished")) << kVersion << false;
    QTest::newRow("no SnapshotState") << all << QVariant() << kVersion << false;
    // The phone says 14.2 and the earlier manifest 14.1, so the backup is not continued even
    // though it is complete.
    QTest::newRow("another iOS version") << all << finished << QStringLiteral("14.1") << false;
    // The value is a mark for the test body, which writes bytes that are no plist instead of a
    // dictionary with this state.
    QTest::newRow("plist that does not parse") << all << QVariant(QStringLiteral("<broken>")) << kVersion << false;
}

void tst_IOSMobileBackupThread::earlierBackup()
{
    QFETCH(QStringList, files);
    QFETCH(QVariant, state);
    QFETCH(QString, version);
    QFETCH(bool, kept);
    for (const QString& f : files) {
        // The manifest databases get a single byte. That is enough for the "complete" row to be
        // kept, so their presence counts here and not their content.
        QByteArray bytes = "x";
        if (f == QLatin1String("Status.plist"))
            bytes
                = state == QVariant(QStringLiteral("<broken>")) ? QByteArray("<?xml not a plist") : statusPlist(state);
        else if (f == QLatin1String("Manifest.plist"))
            bytes = manifestPlist(version);
        QVERIFY(TestTools::writeFile(folder() + QLatin1Char('/') + f, bytes));
    }
    // A file that no script sends. If it is still there after the run, the job went on with the
    // earlier folder; if not, the folder was cleared first.
    QVERIFY(TestTools::writeFile(folder() + QStringLiteral("/marker"), "earlier"));
    // The phone sends nothing but its final report, so what is in the folder afterwards depends on
    // the job's treatment of the earlier one alone.
    mb2->setScript({ Mb2Step::finalReport(0) });
    const JobRun r = run();
    QCOMPARE(r.result, 1);
    QCOMPARE(QFileInfo::exists(folder() + QStringLiteral("/marker")), kept);
}

void tst_IOSMobileBackupThread::failureMessages_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("tutorial");
    QTest::addColumn<bool>("links");
    QTest::addColumn<QString>("expected");
    // The two openings a known failure can get. Both are followed by the same A and B steps, so
    // the phrase found in the phone's text changes just the first sentence.
    const QString t1 = QStringLiteral("Connection to device lost. Please try the following solutions: <br/><br/>");
    const QString t2 = QStringLiteral("Failed to connect your iPhone. Please try the following solutions: <br/><br/>");
    // The steps that work on Linux: no iTunes.
    const QString a = QStringLiteral("A:<br/>Step 1) Restart your iPhone.<br/>Step 2) Unlock your iPhone, re-connect "
                                     "it and tap Trust when it asks; make sure the usbmuxd service is running. "
                                     "<br/>Step 3) Run Vellomarine software to try again. <br/><br/>");
    auto b = [](bool links) {
        return QStringLiteral("B:<br/>Step 1) Delete the pairing record of your iPhone from the lockdown folder of "
                              "your computer (/var/lib/lockdown).(%1) <br/>Step 2) Re-connect your iPhone and tap "
                              "Trust when it asks, so that it pairs again.<br/>Step 3) Run Vellomarine software to "
                              "try again. <br/>")
            .arg(links ? QStringLiteral("<a href=\"https://help.example/lockdown\">How to</a>")
                       : QStringLiteral("How to"));
    };
    // Without the tutorial the note is a fixed sentence and the links setting does not matter, so
    // note(false, true) and note(false, false) are the same text.
    auto note = [](bool tutorial, bool links) {
        if (!tutorial)
            return QStringLiteral("<br/><br/>Note: You can restart your device to try again.");
        return QStringLiteral("<br/><br/>Note: You can follow this %1 to try.")
            .arg(links ? QStringLiteral("<a href=\"https://help.example/tutorial\"><b>tutorial</b></a>")
                       : QStringLiteral("<b>tutorial</b>"));
    };
    // The phone's text is in lower case while the message shown has a capital C, so the phrase is
    // matched without regard to case.
    QTest::newRow("lost, lower case, tutorial, links")
        << QStringLiteral("connection to device lost") << true << true << t1 + a + b(true) + note(true, true);
    // The link to the lockdown help does not hang on the tutorial flag: step B has its link here
    // although the closing note is the one without a tutorial.
    QTest::newRow("setup, upper case, no tutorial")
        << QStringLiteral("Wait UNTIL SETUP IS FINISHED") << false << true << t2 + a + b(true) + note(false, true);
    // The text holds both phrases, with the setup one first, and still gets the "lost" opening.
    // The order of the checks decides, not the order in the text.
    QTest::newRow("both phrases, no links") << QStringLiteral("until Setup is finished; Connection to device lost")
                                            << true << false << t1 + a + b(false) + note(true, false);
    // With no known phrase the message carries the code from the final report, 105, and the
    // phone's own words, without the A and B steps.
    QTest::newRow("neither, tutorial, links")
        << QStringLiteral("The phone said no") << true << true
        << QStringLiteral("error code:105. <br/><br/>The phone said no") + note(true, true);
    QTest::newRow("neither, no tutorial")
        << QStringLiteral("The phone said no") << false << false
        << QStringLiteral("error code:105. <br/><br/>The phone said no") + note(false, false);
}

void tst_IOSMobileBackupThread::failureMessages()
{
    QFETCH(QString, description);
    QFETCH(bool, tutorial);
    QFETCH(bool, links);
    QFETCH(QString, expected);
    // init() has emptied both addresses, so a row without links needs no branch of its own.
    if (links) {
        AppSettings::setLockdownHelpUrl(QStringLiteral("https://help.example/lockdown"));
        AppSettings::setTransferTutorialUrl(QStringLiteral("https://help.example/tutorial"));
    }
    QList<Mb2Step> script = backupScript(false);
    script << Mb2Step::finalReport(105, description);
    mb2->setScript(script);
    const JobRun r = run(tutorial);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    // Looks for the expected text inside the message, so wording around it may change without
    // breaking the row. On a failure both texts are printed.
    QVERIFY2(r.messages.at(0).contains(expected), qPrintable(r.messages.at(0) + QStringLiteral("\n") + expected));
    // There was no earlier backup to give back, so a failed run leaves no folder, although the
    // script had uploaded a full set of files. A cancel after the same upload keeps them, as
    // cancelKeepsPartialFolder shows.
    QVERIFY(!QFileInfo::exists(folder()));
}

void tst_IOSMobileBackupThread::endedRunGivesEarlierBackupBack_data()
{
    QTest::addColumn<QString>("end"); // how the run ends once the phone has replaced two files
    QTest::addColumn<bool>("newKept"); // the run's backup stays (else the earlier one, whole)
    QTest::newRow("failure") << "failure" << false;
    QTest::newRow("cancel") << "cancel" << false;
    QTest::newRow("finished") << "finished" << true;
}

void tst_IOSMobileBackupThread::endedRunGivesEarlierBackupBack()
{
    // An incremental run changes the earlier backup's files as it goes; until the phone has sent its new status
    // the earlier backup is the last complete one, and a run that ends early gives it back as it was.
    QFETCH(QString, end);
    QFETCH(bool, newKept);
    const QString kikFile = QStringLiteral("ab/ab00000000000000000000000000000000000001");
    // This status has no UUID while the new one below has, so the two files differ in their bytes
    // and the last comparison can tell which backup is on disk, although both say "finished".
    const QByteArray earlierStatus = statusPlist(QStringLiteral("finished"));
    QVERIFY(TestTools::writeFile(folder() + QStringLiteral("/Status.plist"), earlierStatus));
    QVERIFY(TestTools::writeFile(folder() + QStringLiteral("/Manifest.plist"), manifestPlist(kVersion)));
    QVERIFY(TestTools::writeFile(folder() + QStringLiteral("/Manifest.db"), "earlier manifest"));
    QVERIFY(TestTools::writeFile(folder() + QLatin1Char('/') + kikFile, "earlier kik"));
    const QString u = kUdid + QLatin1Char('/');
    const QString kikPath = QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kKikUuid
        + QStringLiteral("/Documents/k");
    // Both files replace ones that the earlier backup has, at the same paths. By the time the run
    // ends the old bytes have been overwritten or set aside, so giving them back takes more than
    // leaving the folder alone.
    QList<Mb2UploadFile> files { upload(u + kikFile, kikPath, "new kik"),
        upload(u + QStringLiteral("Manifest.db"), QStringLiteral("/var/.backup/Manifest.db"), "new manifest") };
    PlistCFType status = PlistCFType::createCFDictionary();
    status.put(QStringLiteral("SnapshotState"), PlistCFType::createCFString(QStringLiteral("finished")));
    status.put(QStringLiteral("UUID"), PlistCFType::createCFString(QStringLiteral("NEW")));
    // The new status is sent in the "finished" row and no other. In the failure and cancel rows
    // the run stops with two files replaced and the old status still the valid one.
    if (end == QLatin1String("finished"))
        files << upload(
            u + QStringLiteral("Status.plist"), QStringLiteral("/var/.backup/Status.plist"), plistBytes(status));
    QList<Mb2Step> script { Mb2Step::msg("DLMessageGetFreeDiskSpace", {}), Mb2Step::upload(files, 0, 50.0) };
    if (end == QLatin1String("failure"))
        script << Mb2Step::finalReport(105, QStringLiteral("no"));
    else if (end == QLatin1String("cancel"))
        script << untilCancelled() << Mb2Step::msg("DLMessageGetFreeDiskSpace", {}) << Mb2Step::stall(60000)
               << Mb2Step::finalReport(105, QStringLiteral("not reached"));
    else
        script << Mb2Step::finalReport(0);
    mb2->setScript(script);
    const JobRun r = run(false);
    QCOMPARE(r.result, newKept ? 1 : 0);
    // A failure tells the user once; a cancel and a good end say nothing.
    QCOMPARE(r.messages.size(), end == QLatin1String("failure") ? 1 : 0);
    QCOMPARE(
        TestTools::readFile(folder() + QLatin1Char('/') + kikFile), QByteArray(newKept ? "new kik" : "earlier kik"));
    QCOMPARE(TestTools::readFile(folder() + QStringLiteral("/Manifest.db")),
        QByteArray(newKept ? "new manifest" : "earlier manifest"));
    // Compared byte for byte, so a status rewritten with the same meaning but other contents would
    // not pass for the earlier one.
    QCOMPARE(
        TestTools::readFile(folder() + QStringLiteral("/Status.plist")), newKept ? plistBytes(status) : earlierStatus);
    // Nothing of the run's own is left beside the backup.
    QCOMPARE(QDir(iosbackup_temp_dir(QStringLiteral("kik")).absolutePath())
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { kUdid });
}

void tst_IOSMobileBackupThread::repeatBackupIsIncremental()
{
    // A phone with thousands of another app's files: the first backup sends them all and the store keeps none;
    // the second is incremental onto the first; once the app is gone the phone removes its files.
    ip->setApps({ KikPhone::kikApp() });
    KikPhone kik(kUdid);
    kik.spec.productVersion = kVersion;
    kik.otherAppFiles = 2000;
    // The phone side keeps its state in a folder under tmp. The last part of the test passes the
    // same folder again, and the run is still expected to be incremental.
    mb2->setScript(kik.backupScriptThrow(tmp->filePath(QStringLiteral("phone-backups"))));
    // Lists the files in two-letter folders such as "ab", where backed up data lies, and leaves
    // out the ones at the top and in longer-named folders. The names are sorted so that two runs
    // can be compared as whole lists.
    auto dataFiles = [this] {
        QStringList names;
        for (const QFileInfo& dir : QDir(folder()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (dir.fileName().size() == 2)
                names += QDir(dir.filePath()).entryList(QDir::Files);
        }
        names.sort();
        return names;
    };
    // Kik's database in its group container, and one of the other app's files.
    const QString kikStore = BackupFixture::fileId(
        QStringLiteral("AppDomainGroup-group.com.kik.chat"), QStringLiteral("cores/private/c1/kik.sqlite"));
    const QString otherFile = BackupFixture::fileId(
        QStringLiteral("AppDomain-com.example.other7"), QStringLiteral("Documents/file777.dat"));
    // The device path the store has on record for a file id. An empty string can mean no entry or
    // a database that did not open, so a check for "gone" needs a second look at an entry that
    // must exist.
    auto indexed = [this](const QString& name) {
        // The store commits its index when it goes, with the engine the job leaves to the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        FakeDNameDb db;
        if (!db.open(folder() + QStringLiteral("/dname.sqlite")))
            return QString();
        return db.getDName(name);
    };

    JobRun r = run();
    QCOMPARE(r.result, 1);
    QVERIFY2(r.messages.isEmpty(), qPrintable(r.messages.join(QLatin1Char('\n'))));
    const QStringList kept = dataFiles();
    // Kik's five files (its store with the WAL and shared memory beside it) and the home-domain preferences the
    // store always keeps.
    QCOMPARE(kept.size(), 6);
    QVERIFY(kept.contains(kikStore));
    QVERIFY(!QDir(folder()).exists(QStringLiteral("Snapshot")));
    // The bytes of the other app's file were not kept, but its entry in the index was.
    QVERIFY(indexed(otherFile).contains(QStringLiteral("/Documents/file777.dat")));
    QCOMPARE(kik.agent()->backups(), 1);
    QVERIFY(!kik.agent()->lastBackupIncremental());

    // Clears what the first run left in the record, so the checks below speak of the second run.
    mb2->clearRecord();
    r = run();
    QCOMPARE(r.result, 1);
    QCOMPARE(kik.agent()->backups(), 2);
    QVERIFY(kik.agent()->lastBackupIncremental());
    Mb2Record rec = mb2->record();
    QVERIFY(!rec.sentFiles.isEmpty());
    QCOMPARE(rec.sentFiles.last().path, kUdid + QStringLiteral("/Manifest.db"));
    QCOMPARE(rec.sentFiles.last().endCode, 0);
    // The incremental run leaves exactly the same set of data files: none lost, and none of the
    // other app's 2000 let in.
    QCOMPARE(dataFiles(), kept);

    // The other app is gone from the phone. The script is built again because the one in place was
    // made while the phone still had 2000 such files.
    kik.otherAppFiles = 0;
    mb2->setScript(kik.backupScriptThrow(tmp->filePath(QStringLiteral("phone-backups"))));
    mb2->clearRecord();
    r = run();
    QCOMPARE(r.result, 1);
    QVERIFY(kik.agent()->lastBackupIncremental());
    QVERIFY(mb2->record().messagesFromComputer.size() > 0);
    QCOMPARE(dataFiles(), kept);
    // The entry seen after the first run has gone with the app. The next line finds Kik's entry in
    // the same index, which shows that the empty answer does not come from a database that failed
    // to open.
    QCOMPARE(indexed(otherFile), QString());
    QVERIFY(!indexed(kikStore).isEmpty());
}

void tst_IOSMobileBackupThread::cancelKeepsPartialFolder()
{
    // The user cancels once the upload has been received, while the phone pauses. The message after the cancel
    // wakes the engine, which then leaves before the phone's final report; a stall that a closed link ends keeps
    // that report back until then.
    QList<Mb2Step> script = backupScript(false);
    script << untilCancelled() << Mb2Step::msg("DLMessageGetFreeDiskSpace", {}) << Mb2Step::stall(60000)
           << Mb2Step::finalReport(105, QStringLiteral("not reached"));
    mb2->setScript(script);
    const JobRun r = run();
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancelled);
    // The last percentage shown is the 50 sent with the upload. The cancel neither resets it nor
    // fills it up.
    QCOMPARE(r.percents.value(r.percents.size() - 1), 50); // the upload's progress was shown
    QVERIFY2(r.messages.isEmpty(), qPrintable(r.messages.join(QLatin1Char('\n')))); // a cancel is no error
    // The engine stopped before the phone's final report.
    QVERIFY(!mb2->record().scriptDone);
    // The files received before the cancel stay on disk. No earlier backup was there to give back,
    // unlike in endedRunGivesEarlierBackupBack.
    QVERIFY(QFileInfo::exists(folder() + QStringLiteral("/Manifest.db")));
}

void tst_IOSMobileBackupThread::cancelBeforeBackupAsksNothing()
{
    // The cancel is confirmed while the job still clears the phone's app list, before its backup begins: the
    // phone is not asked for a backup.
    afc->setRequestHook([this](const QString& request) {
        // The hook runs when the request for the restore list reaches the fake phone. At that
        // point the job is known to be running and has not yet turned to the backup service.
        if (request.startsWith(QLatin1String("RemovePathAndContents /iTunesRestore/")))
            cancelRunningJob();
    });
    const JobRun r = run();
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancelled);
    QVERIFY2(r.messages.isEmpty(), qPrintable(r.messages.join(QLatin1Char('\n'))));
    // Not just no backup request: the job did not even connect to the backup service.
    QCOMPARE(mb2->record().connections, 0);
}

void tst_IOSMobileBackupThread::tempFolders()
{
    const QString base = g_defaultSaveDirPath() + QStringLiteral("/__vellomarine_iosbk_temp");
    // The link sends the data folder elsewhere, and the temporary backups must not follow it: both
    // paths below are still under the default folder.
    g_setDataSaveDirLink(tmp->filePath(QStringLiteral("elsewhere")));
    QCOMPARE(iosbackup_temp_dir(QString()).absolutePath(), QDir(base).absolutePath());
    QCOMPARE(
        iosbackup_temp_dir(QStringLiteral("kik")).absolutePath(), QDir(base + QStringLiteral("/kik")).absolutePath());
    // The link is a global setting, so it is taken back before the steps that write to the data
    // folder. g_dataSaveDir() below is read without it.
    g_setDataSaveDirLink(QString());

    iosbackup_clear_temp(QStringLiteral("kik"));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/kik")));
    // Clearing also removes this file in the data folder, beside the backup folders and not in
    // them.
    const QString pathFile = g_dataSaveDir().filePath(QStringLiteral("__vellomarine_iosbk_temp.path"));
    QVERIFY(TestTools::writeFile(pathFile, "x"));
    iosbackup_clear_temp(QStringLiteral("kik"));
    QVERIFY(!QFileInfo::exists(pathFile));

    QVERIFY(TestTools::writeFile(base + QStringLiteral("/kik/") + kUdid + QStringLiteral("/f"), "x"));
    // A sibling of "kik". Clearing one name must leave the backups under other names alone.
    QVERIFY(TestTools::writeFile(base + QStringLiteral("/other/f"), "x"));
    iosbackup_clear_temp(QStringLiteral("kik"));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/kik")));
    QVERIFY(QFileInfo::exists(base + QStringLiteral("/other/f")));
}

void tst_IOSMobileBackupThread::keptCopyComparedAndPut_data()
{
    // What a backup run onto a copy of the kept backup does to its files.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("same");
    QTest::newRow("nothing") << "none" << true;
    QTest::newRow("a data file sent again, same bytes") << "resent" << true;
    // Manifest.db gets new contents and the backups still count as the same, so the comparison
    // goes by the data files in the subfolders and not by the files at the top.
    QTest::newRow("only the files at the top") << "top" << true;
    // "wal bytes" becomes "WAL bytes", nine bytes both times, so comparing sizes would miss the
    // change.
    QTest::newRow("a data file changed, same size") << "changed" << false;
    QTest::newRow("a data file added") << "added" << false;
    QTest::newRow("a data file removed") << "removed" << false;
}

void tst_IOSMobileBackupThread::keptCopyComparedAndPut()
{
    QFETCH(QString, change);
    QFETCH(bool, same);
    const QString folder = iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdid);
    const QString check = iosbackup_temp_dir(QStringLiteral("kik-check")).absoluteFilePath(kUdid);
    // Set up before the first check because a failing QVERIFY returns at once. init() clears the
    // "kik" folder but not "kik-check", so the whole root is removed here.
    const auto clear = qScopeGuard([] { g_delDirCascade(iosbackup_temp_dir(QString()).absolutePath()); });
    QVERIFY(TestTools::writeFile(folder + QStringLiteral("/Manifest.db"), "manifest"));
    QVERIFY(TestTools::writeFile(folder + QStringLiteral("/ab/ab01"), "store bytes"));
    QVERIFY(TestTools::writeFile(folder + QStringLiteral("/cd/cd02"), "wal bytes"));
    // Nothing kept yet, or a copy that would not lie inside the temporary backups' folder: no copy.
    QVERIFY(!iosbackup_copy_kept(folder, check));
    // Makes the kept backup, which the checks further down read from beside the folder under the
    // same name with ".complete" added. From here on a copy can be made.
    QVERIFY(iosbackup_keep(folder));
    QVERIFY(!iosbackup_copy_kept(folder, tmp->filePath(QStringLiteral("outside"))));
    QVERIFY(!QFileInfo::exists(tmp->filePath(QStringLiteral("outside"))));
    QVERIFY(TestTools::writeFile(check + QStringLiteral("/left/over"), "x")); // what an earlier look left
    QVERIFY(iosbackup_copy_kept(folder, check));
    // The copy starts from an empty place. A file left from before would count as one added and
    // make the comparison fail for the wrong reason.
    QVERIFY(!QFileInfo::exists(check + QStringLiteral("/left/over")));
    QCOMPARE(TestTools::readFile(check + QStringLiteral("/ab/ab01")), QByteArray("store bytes"));

    // As the backup store writes: a new file in place of the old one, never into it.
    const auto replace = [&check](const QString& rel, const QByteArray& bytes) {
        // Gives false when there is no old file to remove, so a wrong path fails the row instead
        // of quietly turning a replacement into an addition.
        const QString path = check + QLatin1Char('/') + rel;
        return QFile::remove(path) && TestTools::writeFile(path, bytes);
    };
    if (change == QLatin1String("resent"))
        QVERIFY(replace(QStringLiteral("ab/ab01"), "store bytes"));
    else if (change == QLatin1String("top"))
        QVERIFY(replace(QStringLiteral("Manifest.db"), "the phone's new manifest"));
    else if (change == QLatin1String("changed"))
        QVERIFY(replace(QStringLiteral("cd/cd02"), "WAL bytes"));
    else if (change == QLatin1String("added"))
        QVERIFY(TestTools::writeFile(check + QStringLiteral("/ef/ef03"), "new"));
    else if (change == QLatin1String("removed"))
        QVERIFY(QFile::remove(check + QStringLiteral("/cd/cd02")));
    // Has to come before iosbackup_replace(), which takes the check folder away.
    QCOMPARE(iosbackup_same_as_kept(folder, check), same);
    // The kept backup itself is as it was.
    QCOMPARE(TestTools::readFile(folder + QStringLiteral(".complete/cd/cd02")), QByteArray("wal bytes"));
    QCOMPARE(TestTools::readFile(folder + QStringLiteral(".complete/Manifest.db")), QByteArray("manifest"));

    // The look's backup takes the place of the backup.
    QVERIFY(iosbackup_replace(folder, check));
    // The folder is moved and not copied: nothing is left at the old place, and that is what makes
    // the second replace below fail.
    QVERIFY(!QFileInfo::exists(check));
    QCOMPARE(TestTools::readFile(folder + QStringLiteral("/Manifest.db")),
        change == QLatin1String("top") ? QByteArray("the phone's new manifest") : QByteArray("manifest"));
    // In the "removed" row the file must be missing from the backup too, so replacing is no merge:
    // files of the old folder do not survive in the new one.
    QCOMPARE(QFileInfo::exists(folder + QStringLiteral("/cd/cd02")), change != QLatin1String("removed"));
    // Nothing to put in its place: the backup stays.
    QVERIFY(!iosbackup_replace(folder, check));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/ab/ab01")));
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The test functions
// that follow are declared in the class above and are found through it, so their place after this
// line does not matter.
QTEST_GUILESS_MAIN(tst_IOSMobileBackupThread)
void tst_IOSMobileBackupThread::oddUdidTouchesNothing_data()
{
    // A job handed a device whose UDID is no plain name (the window lists no
    // such phone) deletes and writes nothing: root/UDID would be the root, a
    // folder above it or one elsewhere.
    QTest::addColumn<QString>("udid"); // "<abs>": a folder outside the data folder
    // Joined to the root, an empty name gives the root itself, with the backups of all phones in
    // it.
    QTest::newRow("empty") << "";
    QTest::newRow("parent") << "..";
    // The root is two folders below the default data folder, so this name leads out of the
    // temporary backups altogether.
    QTest::newRow("parent of parent") << "../..";
    QTest::newRow("subfolder") << "a/b";
    // A mark and not the path itself: the rows are made before init() runs, when there is no
    // temporary folder yet. The test body puts the real path in.
    QTest::newRow("absolute") << "<abs>";
    // Holds no separator and no dots, but is longer than the 255 bytes common file systems allow
    // for one name.
    QTest::newRow("300 letters") << QString(300, QLatin1Char('A'));
}

void tst_IOSMobileBackupThread::oddUdidTouchesNothing()
{
    QFETCH(QString, udid);
    if (udid == QLatin1String("<abs>"))
        udid = tmp->filePath(QStringLiteral("abs"));
    const QString root = iosbackup_temp_dir(QStringLiteral("kik")).absolutePath();
    // Each one unusable as an earlier backup, so that a job taking it for one would delete it.
    const QStringList sentinels = { g_dataSaveDir().absoluteFilePath(QStringLiteral("sentinel.txt")),
        root + QStringLiteral("/sentinel.txt"), root + QStringLiteral("/00008030-0000000000000CCC/Status.plist"),
        root + QStringLiteral("/a/b/sentinel.txt"), iosbackup_temp_dir(QString()).absoluteFilePath(QStringLiteral("x")),
        tmp->filePath(QStringLiteral("abs/sentinel.txt")) };
    // There is a file at each place a bad name could lead to: the root for an empty name, the
    // folder above for "..", the data folder for "../..", then a/b and the absolute path. One more
    // stands for another phone's backup; its Status.plist is no plist.
    for (const QString& f : sentinels)
        QVERIFY(TestTools::writeFile(f, "keep"));

    const JobRun r = run(true, udid);

    // Reads the contents back, so a file that was deleted and written anew with other bytes is
    // caught as well.
    for (const QString& f : sentinels)
        QVERIFY2(TestTools::readFile(f) == "keep", qPrintable(f + QStringLiteral(" is gone")));
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    QVERIFY2(r.messages.first().contains(QStringLiteral("UDID cannot name a folder")), qPrintable(r.messages.first()));
    // The job gave up before it asked the phone for anything: the record holds no request.
    QCOMPARE(mb2->record().request, QString());
    // Nothing was made either.
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a/b/Manifest.plist")));
    // The root holds what the test put there and no more, hidden files included, so the job made
    // no folder of its own. entryList() sorts by name, and the expected list is written in that
    // order.
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList(
            { QStringLiteral("00008030-0000000000000CCC"), QStringLiteral("a"), QStringLiteral("sentinel.txt") }));
}

#include "tst_IOSMobileBackupThread.moc"
