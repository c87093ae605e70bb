// The device restore job, through the real libimobiledevice against the fake iPhone's backup service, without a
// window.

#include "device/IOSMobileRestoreThread.h"
#include "foundation/AppSettings.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupPhone.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"
#include "tests/support/TestTools.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008020-00AA11BB22CC33DD");
const QString kRestartNote = QStringLiteral("<br/><br/>Note: You can restart your device to try again.");

} // namespace

// Each case runs between init(), which lays out a backup folder and attaches a phone with a
// script, and cleanup(). A case may replace the script or the folder, then calls run() and
// compares the returned reports with what the fake service recorded.
class tst_IOSMobileRestoreThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void options_data();
    void options();
    void manifestDbName_data();
    void manifestDbName();
    void errorDomain205_data();
    void errorDomain205();
    void phoneAnswers_data();
    void phoneAnswers();
    void tips_data();
    void tips();
    void cancelEndsDialog();

private:
    // What a case can vary about the job; an untouched Setup is a normal restore without a
    // password that sends the trimmed manifest.
    struct Setup
    {
        bool tutorial = true;
        bool systemMode = false;
        QString password;
        QString manifestDbName = QStringLiteral("Manifest-kik.db");
    };
    // The job runs without a window; its reports are read as the dialog would show them.
    JobRun run(const Setup& s)
    {
        // Declared before the job, so it is destroyed after it.
        JobRecorder progress;
        auto device = QSharedPointer<IOSDevice>::create();
        device->udid = kUdid;
        IOSMobileRestoreThread job(s.tutorial, device, QDir(root), s.systemMode, progress, nullptr);
        // Changed only in system mode; options() expects RestoreSystemFiles to be false there and
        // true in a normal restore.
        if (s.systemMode)
            job.restoreSystemFiles = false;
        // Without a password the setter is not called at all, and options() then expects no
        // Password key in the request.
        if (!s.password.isEmpty())
            job.setBackupPasscode(s.password);
        job.manifestDbName = s.manifestDbName;
        // Published only while the job runs, so that untilCancelled() can reach the recorder. It
        // is cleared before this function returns, because the recorder is a local and the pointer
        // would dangle.
        live = &progress;
        const bool ended = JobRecorder::runToEnd(job);
        live = nullptr;
        // QVERIFY cannot be used in a function that returns a value, so a job that hangs gives a
        // warning and a default JobRun for the caller to compare.
        if (!ended) {
            qWarning("the restore job did not end");
            return JobRun();
        }
        // Callers read mb2->record() right after this returns, so the fake service has to settle
        // first.
        mb2->waitIdle(20000);
        return progress.asShown();
    }
    // The phone pauses until the user has confirmed a cancel, which comes as soon as the phone waits: the
    // engine has been told by then (the cancel returns once the dialog would have told it and ended).
    Mb2Step untilCancelled()
    {
        // The pointer is loaded once per call, so the null check and the later uses see the same
        // value. With no job running it is null and the answer is false, which keeps the phone
        // waiting.
        return Mb2Step::stallUntil([this] {
            JobRecorder* p = live;
            if (p)
                p->cancel();
            return p && p->cancelled;
        });
    }
    // The folder is named after the phone; root is set by init(), so this is of no use before
    // that.
    QString backupFolder() const { return root + QLatin1Char('/') + kUdid; }

    // Members are destroyed in reverse order, so the service goes before the device it was built
    // on, and both go before the folder. cleanup() keeps the same order.
    std::unique_ptr<QTemporaryDir> tmp;
    QString root;
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<FakeMobileBackup2> mb2;
    std::atomic<JobRecorder*> live { nullptr }; // the progress of the job that runs
};

void tst_IOSMobileRestoreThread::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    // The backups get a subfolder of their own because the fake device is given the temporary
    // folder itself, and phoneAnswers() puts the phone's files there too.
    root = tmp->filePath(QStringLiteral("root"));
    // The two manifests differ in content, so the bytes that arrive tell which file was sent.
    QVERIFY(TestTools::writeFile(backupFolder() + QStringLiteral("/Manifest.db"), "the whole manifest"));
    QVERIFY(TestTools::writeFile(backupFolder() + QStringLiteral("/Manifest-kik.db"), "the trimmed manifest"));
    QVERIFY(TestTools::writeFile(backupFolder() + QStringLiteral("/Status.plist"), "status"));
    fake = std::make_unique<FakeDevice>(tmp->path());
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    mb2 = std::make_unique<FakeMobileBackup2>(*fake);
    // The default script is a restore that succeeds: the phone asks for one file and then reports
    // 0. Cases that need another answer replace it before run().
    mb2->setScript({ Mb2Step::download({ kUdid + QStringLiteral("/Manifest.db") }, 10.0), Mb2Step::finalReport(0) });
    // tips() sets the tutorial address, and settings outlast a case, so each one starts with both
    // addresses empty.
    AppSettings::setTransferTutorialUrl(QString());
    AppSettings::setLockdownHelpUrl(QString());
}

void tst_IOSMobileRestoreThread::cleanup()
{
    // Has to come before the resets, since it dereferences the fake device.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    mb2.reset();
    fake.reset();
    tmp.reset();
}

void tst_IOSMobileRestoreThread::options_data()
{
    QTest::addColumn<bool>("systemMode");
    QTest::addColumn<QString>("password");
    // The keys are compared as a list, so their order counts, and values holds the expected value
    // at the same index.
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QVariantList>("values");
    const QStringList normal { QStringLiteral("RestoreSystemFiles"), QStringLiteral("RestorePreserveSettings"),
        QStringLiteral("RestoreShouldReboot"), QStringLiteral("RestoreDontCopyBackup"),
        QStringLiteral("RemoveItemsNotRestored") };
    // System mode leaves out RestoreShouldReboot and RemoveItemsNotRestored, so three keys remain
    // of the five.
    const QStringList system { QStringLiteral("RestoreSystemFiles"), QStringLiteral("RestorePreserveSettings"),
        QStringLiteral("RestoreDontCopyBackup") };
    QTest::newRow("normal") << false << QString() << normal << QVariantList { true, true, true, true, false };
    QTest::newRow("system") << true << QString() << system << QVariantList { false, true, true };
    // A password adds one key at the end, after the keys of the mode.
    QTest::newRow("normal with password")
        << false << QStringLiteral("s3cret") << (normal + QStringList { QStringLiteral("Password") })
        << QVariantList { true, true, true, true, false, QStringLiteral("s3cret") };
    QTest::newRow("system with password")
        << true << QStringLiteral("pw") << (system + QStringList { QStringLiteral("Password") })
        << QVariantList { false, true, true, QStringLiteral("pw") };
}

void tst_IOSMobileRestoreThread::options()
{
    QFETCH(bool, systemMode);
    QFETCH(QString, password);
    QFETCH(QStringList, keys);
    QFETCH(QVariantList, values);
    Setup s;
    s.systemMode = systemMode;
    s.password = password;
    const JobRun r = run(s);
    QCOMPARE(r.result, 1);
    QVERIFY(r.messages.isEmpty());
    QCOMPARE(r.statuses.value(0), QStringLiteral("Transferring data to Device..."));
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.request, QStringLiteral("Restore"));
    QCOMPARE(rec.targetIdentifier, kUdid);
    QCOMPARE(rec.optionKeys, keys);
    QCOMPARE(rec.options.size(), keys.size());
    // The key lists are equal by now, so a lookup by name cannot miss, and index i is valid in
    // values as long as the row gives one value per key.
    for (int i = 0; i < keys.size(); ++i)
        QCOMPARE(rec.options.value(keys.at(i)), values.at(i));
}

void tst_IOSMobileRestoreThread::manifestDbName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("trimmed manifest") << QStringLiteral("Manifest-kik.db") << QByteArray("the trimmed manifest");
    // With no name given, the folder's own Manifest.db is what the phone should get.
    QTest::newRow("empty name") << QString() << QByteArray("the whole manifest");
}

void tst_IOSMobileRestoreThread::manifestDbName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, sent);
    Setup s;
    s.manifestDbName = name;
    QCOMPARE(run(s).result, 1);
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.sentFiles.size(), 1);
    // The phone asks for Manifest.db in both rows. The trimmed file must therefore travel under
    // that name, and only its content shows the swap.
    QCOMPARE(rec.sentFiles.at(0).path, kUdid + QStringLiteral("/Manifest.db"));
    QCOMPARE(rec.sentFiles.at(0).data, sent);
    QCOMPARE(rec.sentFiles.at(0).endCode, 0);
}

void tst_IOSMobileRestoreThread::errorDomain205_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("deleted");
    // The final report carries code 105 in every row, so only the text can decide whether the
    // backup is deleted. The first two rows differ in case to show that the domain is matched in
    // either spelling.
    QTest::newRow("205 in lower case") << QStringLiteral(
        "Restore failed (mberrordomain/205): the backup is not compatible")
                                       << true;
    QTest::newRow("205 as the phone writes it") << QStringLiteral("MBErrorDomain/205 restore failed") << true;
    QTest::newRow("another error") << QStringLiteral("MBErrorDomain/211 not enough space") << false;
}

void tst_IOSMobileRestoreThread::errorDomain205()
{
    QFETCH(QString, description);
    QFETCH(bool, deleted);
    mb2->setScript({ Mb2Step::finalReport(105, description) });
    Setup s;
    s.tutorial = false;
    const JobRun r = run(s);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    QVERIFY2(r.messages.at(0).contains(QStringLiteral("error code:105. <br/><br/>") + description + kRestartNote),
        qPrintable(r.messages.at(0)));
    // Only the phone's own folder may go; the check at the end makes sure that the root holding it
    // stays.
    QCOMPARE(QFileInfo::exists(backupFolder()), !deleted);
    if (!deleted)
        QVERIFY(QFileInfo::exists(backupFolder() + QStringLiteral("/Manifest-kik.db")));
    QVERIFY(QFileInfo::exists(root));
}

void tst_IOSMobileRestoreThread::phoneAnswers_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message"); // what the box holds before the note; empty: success
    QTest::addColumn<bool>("deleted"); // the backup folder is gone after the failure

    // The rows pass these as int, and phoneAnswers() declares the same list again, so both must
    // keep the same order.
    enum { None, FindMy, Space, Missing, Busy };
    // Made with the same arguments as the keybag that phoneAnswers() encrypts with; if they
    // differ, the row with the right password fails.
    const QString pw = QString::fromUtf8(BackupFixtureCrypto::Keybag::current(3, 5).password);
    QTest::newRow("plain") << false << QString() << int(None) << QString() << false;
    QTest::newRow("encrypted, its password") << true << pw << int(None) << QString() << false;
    QTest::newRow("encrypted, a wrong password")
        << true << QStringLiteral("not-it") << int(None)
        << QStringLiteral(
               "error code:207. <br/><br/>Invalid password when restoring encrypted backup (MBErrorDomain/207).")
        << false;
    // The code shown need not be the number in the phone's text: here it is -37 beside
    // MBErrorDomain/211, and in the next row -36 beside 105.
    QTest::newRow("Find My iPhone on")
        << false << QString() << int(FindMy)
        << QStringLiteral("error code:-37. Please follow this tutorial to disable \"Find my iPhone\" first and then "
                          "restart your iPhone to try again.<br/><br/>Find My iPhone must be disabled before restoring "
                          "(MBErrorDomain/211)")
        << false;
    QTest::newRow("too little space on the phone")
        << false << QString() << int(Space)
        << QStringLiteral("error code:-36. Insufficient free disk space on device to restore. Not enough free disk "
                          "space on your Device.<br/><br/>Insufficient free disk space on device to restore "
                          "(MBErrorDomain/105)")
        << false;
    // The one row whose text holds MBErrorDomain/205, and so the one that expects the backup
    // folder to be deleted.
    QTest::newRow("a file of the backup missing")
        << false << QString() << int(Missing)
        << QStringLiteral("error code:205. <br/><br/>Multiple errors downloading files (MBErrorDomain/205)") << true;
    QTest::newRow("a backup already running")
        << false << QString() << int(Busy)
        << QStringLiteral("error code:1. <br/><br/>A backup or restore is already in progress (MBErrorDomain/1)")
        << false;
}

void tst_IOSMobileRestoreThread::phoneAnswers()
{
    // A phone that asks for the backup's files, checks the password against the backup's keybag, and refuses as
    // phones do.
    QFETCH(bool, encrypted);
    QFETCH(QString, password);
    QFETCH(int, failure);
    QFETCH(QString, message);
    QFETCH(bool, deleted);
    enum { None, FindMy, Space, Missing, Busy };

    // init() wrote plain words as manifests; this phone reads a real backup, so the folder is
    // built anew.
    QDir(backupFolder()).removeRecursively();
    BackupFixture::BackupFolderBuilder b(backupFolder());
    b.manifest = BackupFixture::Manifest::Db;
    b.info.udid = kUdid;
    b.statusPlistTime = QDateTime::currentDateTimeUtc();
    const QString group = QStringLiteral("AppDomainGroup-group.com.kik.chat");
    b.add(BackupFixture::Entry::folder(group, QString()));
    const BackupFixture::Entry store
        = BackupFixture::Entry::file(group, QStringLiteral("cores/private/c1/kik.sqlite"), QByteArray(5000, 'k'));
    b.add(store);
    b.add(BackupFixture::Entry::file(group, QStringLiteral("Library/Preferences/group.com.kik.chat.plist"), "prefs"));
    if (encrypted)
        b.encryptWith(BackupFixtureCrypto::Keybag::current(3, 5), true);
    try {
        b.writeThrow();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    // The job uses Manifest-kik.db by default, and the copy from init() went with the old folder.
    // QFile::copy does not overwrite, so that removal is also what lets this succeed.
    QVERIFY(QFile::copy(
        backupFolder() + QStringLiteral("/Manifest.db"), backupFolder() + QStringLiteral("/Manifest-kik.db")));
    // Removed after the manifest was written, so the manifest still lists a file that is no longer
    // there.
    if (failure == Missing)
        QVERIFY(QFile::remove(b.dataFilePath(store)));

    auto phone = std::make_shared<BackupPhone>(kUdid);
    phone->setDomainPath(group, QStringLiteral("/private/var/mobile/Containers/Shared/AppGroup/G"));
    phone->setFindMyIPhone(failure == FindMy);
    phone->setBusy(failure == Busy);
    // Less than the 5000 bytes of the store alone, so the backup cannot fit.
    if (failure == Space)
        phone->setFreeSpace(1000);
    mb2->setScript(BackupPhone::script(phone, tmp->filePath(QStringLiteral("phone"))));
    Setup s;
    s.tutorial = false;
    s.password = password;
    const JobRun r = run(s);
    QCOMPARE(mb2->record().request, QStringLiteral("Restore"));
    const QList<BackupPhone::Received> got = phone->received();
    if (message.isEmpty()) {
        QCOMPARE(r.result, 1);
        QVERIFY2(r.messages.isEmpty(), qPrintable(r.messages.join(QLatin1Char('\n'))));
        // Three entries were added, but the folder is not counted as a received file.
        QCOMPARE(got.size(), 2);
        // The device path is the domain's path set above followed by the entry's relative path.
        // The preferences arrive first although they were added last.
        QCOMPARE(got.at(0).devicePath,
            QStringLiteral(
                "/private/var/mobile/Containers/Shared/AppGroup/G/Library/Preferences/group.com.kik.chat.plist"));
        QCOMPARE(got.at(1).devicePath,
            QStringLiteral("/private/var/mobile/Containers/Shared/AppGroup/G/cores/private/c1/kik.sqlite"));
        // Compared with the file as it lies in the backup, not with the 5000 plain bytes, so the
        // check also holds for the encrypted row.
        QFile f(b.dataFilePath(store));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(got.at(1).sha1, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex());
        return;
    }
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    QVERIFY2(r.messages.at(0).contains(message), qPrintable(r.messages.at(0) + QStringLiteral("\n") + message));
    QVERIFY2(r.messages.at(0).contains(kRestartNote), qPrintable(r.messages.at(0)));
    // A refusal must come before any file is stored, even when only one of the two is missing.
    QCOMPARE(got.size(), 0);
    QCOMPARE(QFileInfo::exists(backupFolder()), !deleted);
}

void tst_IOSMobileRestoreThread::tips_data()
{
    QTest::addColumn<bool>("tutorial");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("tip");
    // The address goes into an HTML attribute, so its "&" must appear as "&amp;" in the message.
    QTest::newRow("tutorial with its page")
        << true << QStringLiteral("https://help.example/transfer?a=1&b=2")
        << QStringLiteral("<br/><br/>Tip: You can follow this <a href=\"https://help.example/transfer?a=1&amp;b=2\">"
                          "<b>tutorial</b></a> to try.");
    QTest::newRow("tutorial without a page")
        << true << QString() << QStringLiteral("<br/><br/>Tip: You can follow this <b>tutorial</b> to try.");
    // An address is set here too, to show that without the tutorial flag it is not used.
    QTest::newRow("restart note") << false << QStringLiteral("https://help.example/transfer") << kRestartNote;
}

void tst_IOSMobileRestoreThread::tips()
{
    QFETCH(bool, tutorial);
    QFETCH(QString, url);
    QFETCH(QString, tip);
    AppSettings::setTransferTutorialUrl(url);
    mb2->setScript({ Mb2Step::finalReport(105, QStringLiteral("The phone said no")) });
    Setup s;
    s.tutorial = tutorial;
    const JobRun r = run(s);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    QVERIFY2(r.messages.at(0).contains(QStringLiteral("The phone said no") + tip), qPrintable(r.messages.at(0)));
}

void tst_IOSMobileRestoreThread::cancelEndsDialog()
{
    // The phone is busy until the user has cancelled; its next message wakes the engine, which leaves. A stall
    // that a closed link ends keeps the final report back until then.
    mb2->setScript({ untilCancelled(), Mb2Step::msg("DLMessageGetFreeDiskSpace", {}), Mb2Step::stall(60000),
        Mb2Step::finalReport(105, QStringLiteral("not reached")) });
    const JobRun r = run(Setup());
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancelled);
    QVERIFY2(r.messages.isEmpty(), qPrintable(r.messages.join(QLatin1Char('\n')))); // a cancel is no error
    // The engine stopped before the phone's final report.
    QVERIFY(!mb2->record().scriptDone);
    // Unlike a 205 failure, a cancel leaves the backup in place for another try.
    QVERIFY(QFileInfo::exists(backupFolder() + QStringLiteral("/Manifest-kik.db")));
}

QTEST_GUILESS_MAIN(tst_IOSMobileRestoreThread)
#include "tst_IOSMobileRestoreThread.moc"
