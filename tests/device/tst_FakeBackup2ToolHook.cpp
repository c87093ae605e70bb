// The selective file store: its include rule, and backup runs through the real libimobiledevice against the fake
// iPhone with its installation proxy.

// The tables of paths read best as plain literals.
#undef QT_NO_CAST_FROM_ASCII

#include "backup/MBDBParser.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/TestTools.h"

#include <plist/plist.h>

#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;

namespace {

// Serves as both the udid of the attached phone and the name of the backup folder under root, so
// device paths in the scripts begin with it.
const QString kUdid = QStringLiteral("00008101-000E2D4C3B2A1900");
const QString kKik = QStringLiteral("0A1B2C3D-1111-2222-3333-444455556666");
const QString kKikGroup = QStringLiteral("9F8E7D6C-AAAA-BBBB-CCCC-DDDDEEEEFFFF");
const QString kOther = QStringLiteral("12345678-ABCD-ABCD-ABCD-1234567890AB");
// A well-formed uuid that apps() gives to no app, for paths whose uuid has no owner.
const QString kNobody = QStringLiteral("FFFFFFFF-0000-0000-0000-000000000000");

// Spells Kik's uuid in lower case while apps() reports it in upper case, so these paths only match
// when the comparison ignores letter case.
QString kikPath(const QString& file)
{
    return "/private/var/mobile/Containers/Data/Application/" + kKik.toLower() + "/" + file;
}

// The apps the proxy reports. Kik has a data container and a group container, the other app's uuid
// is given in lower case although the test paths spell it in upper case, and the third app has no
// container at all.
QList<FakeApp> apps()
{
    FakeApp kik { "com.kik.chat", "/private/var/mobile/Containers/Data/Application/" + kKik, {} };
    kik.groupContainers.insert("group.com.kik.chat", "/private/var/mobile/Containers/Shared/AppGroup/" + kKikGroup);
    FakeApp other { "com.other.app", "/private/var/mobile/Containers/Data/Application/" + kOther.toLower(), {} };
    FakeApp bare { "com.bare.app", QString(), {} };
    return { other, kik, bare };
}

// Builds a 40-character file name from a two-character prefix and n padded to 38 digits: fileId(1,
// "ab") is "ab", 37 zeros and "1". The prefix has to match the folder the file is uploaded to,
// because the index groups long names by their first two characters.
QString fileId(int n, const char* prefix)
{
    return QString::fromLatin1(prefix) + QStringLiteral("%1").arg(n, 38, 10, QLatin1Char('0'));
}

// An empty devicePath is replaced by one made from the last part of backupPath, so
// ".../Info.plist" becomes "/var/.backup/Info.plist"; backupRun finds that text again in the index
// rows.
Mb2UploadFile up(const QString& backupPath, const QString& devicePath, const QByteArray& data)
{
    Mb2UploadFile f;
    f.backupPath = backupPath;
    // the device names its own files too (an empty name would end the list)
    f.devicePath = devicePath.isEmpty() ? "/var/.backup/" + backupPath.section('/', -1) : devicePath;
    f.data = data;
    return f;
}

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so no case
// inherits the phone, script or backup folder of another. A test gives run() a script of device
// requests, then checks three things: the error text, the files on disk with the index rows, and
// the statuses the fake device received.
class tst_FakeBackup2ToolHook : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void purpleBuddyFileId();
    void includeRule_data();
    void includeRule();
    void backupRun();
    void droppedFileRemoteError_data();
    void droppedFileRemoteError();
    void indexLostWithoutManifestDb();
    void indexThatCannotOpen();

private:
    // Plays one scripted backup and returns the error text, or an empty string when the engine
    // ends without throwing. The engine is local, so once this returns it no longer keeps the hook
    // alive; the index closes when the caller's own reference goes.
    QString run(const QList<Mb2Step>& script, QSharedPointer<FakeBackup2ToolHook> hook)
    {
        mb2->setScript(script);
        // Status numbers in the tests count from the start of the current run, which matters when
        // a test calls run() twice.
        mb2->clearRecord();
        backup2tool engine(kUdid, QDir(root->path()), hook);
        QString text;
        try {
            engine.runThrow(_backup2tool_req(0));
        } catch (const std::runtime_error& e) {
            text = QString::fromUtf8(e.what());
        }
        // Callers read the record right after this, so the fake gets time to finish its side
        // first.
        mb2->waitIdle(10000);
        return text;
    }
    // Chooses Kik alone and leaves includeNonAppFiles at its default.
    QSharedPointer<FakeBackup2ToolHook> kikStore()
    {
        auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
        hook->includedBundleIds.insert("com.kik.chat");
        return hook;
    }
    QString deviceDir() const { return root->filePath(kUdid); }
    // Reads the index from a separate sqlite3 process, which sees committed rows only. The hook
    // that wrote them must be gone before this is called.
    QString sqlite(const QString& sql)
    {
        return TestTools::sqlite3Lines(deviceDir() + "/dname.sqlite", sql).join("\n");
    }

    // Declared first because mb2 and ip are built on it; members are destroyed in reverse order,
    // so it also outlives them.
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<FakeMobileBackup2> mb2;
    std::unique_ptr<FakeInstallationProxy> ip;
    std::unique_ptr<QTemporaryDir> root;
};

void tst_FakeBackup2ToolHook::init()
{
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    mb2 = std::make_unique<FakeMobileBackup2>(*fake);
    ip = std::make_unique<FakeInstallationProxy>(*fake);
    // The app list is set before the phone is attached, so the phone never shows up without it.
    ip->setApps(apps());
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    root = std::make_unique<QTemporaryDir>();
}

// The check needs a live fake, so it comes before stop(). The two services are released before the
// device they were built on.
void tst_FakeBackup2ToolHook::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake->stop();
    mb2.reset();
    ip.reset();
    fake.reset();
    root.reset();
}

// The hook holds this file id as a constant. Working it out again from the domain and the path
// catches a wrong digit, which would otherwise just make the rule miss the file.
void tst_FakeBackup2ToolHook::purpleBuddyFileId()
{
    QCOMPARE(QString::fromLatin1(FakeBackup2ToolHook::kPurpleBuddyFileId),
        MBDBParser::getFileHashName("HomeDomain", "Library/Preferences/com.apple.purplebuddy.plist"));
}

// Each row gives the backup name, the device path, the settings and the expected answer. Names are
// tried first, then the first uuid in the path, then the setting for non-app files.
void tst_FakeBackup2ToolHook::includeRule_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("dname");
    QTest::addColumn<bool>("nonApp");
    QTest::addColumn<QString>("bundle"); // the chosen app
    QTest::addColumn<bool>("proxy"); // the installation proxy answers
    QTest::addColumn<bool>("included");
    const QString any = "/var/mobile/Library/x";
    const QString other = "/var/mobile/Containers/Data/Application/" + kOther + "/a";
    // These names are let in although the path belongs to an app that was not chosen and non-app
    // files are off, so the name alone decides. The odd capitals show that letter case does not
    // count; the last name is the purplebuddy file's id.
    for (const char* n : { "Info.plist", "STATUS.PLIST", "Manifest.mbdb", "Manifest.mbdx", "Manifest.db",
             "manifest.PLIST", "80fa782261261e54bb73c0253e5b6beefb6a2f39" })
        QTest::newRow(n) << QString::fromLatin1(n) << other << false << "com.kik.chat" << true << true;
    // The whole name has to match: "Manifest.dbx" begins with "Manifest.db" but is judged by its
    // path like any other file.
    QTest::newRow("another name") << "Manifest.dbx" << any << false << "com.kik.chat" << true << false;
    QTest::newRow("kik container, lower case")
        << fileId(1, "ab") << kikPath("Documents/kik.sqlite") << false << "com.kik.chat" << true << true;
    QTest::newRow("kik group container") << fileId(2, "ab")
                                         << "/private/var/mobile/Containers/Shared/AppGroup/" + kKikGroup + "/x"
                                         << false << "com.kik.chat" << true << true;
    // Kik's uuid comes first in the path and the other app's second; the first one settles it.
    QTest::newRow("two uuids, kik first")
        << fileId(3, "ab") << kikPath(kOther + "/x") << false << "com.kik.chat" << true << true;
    // The same pair reversed: the first uuid belongs to an installed app that was not chosen, so
    // neither Kik's uuid further on nor the non-app setting lets the file in.
    QTest::newRow("two uuids, other first")
        << fileId(4, "ab") << other + "/" + kKik << true << "com.kik.chat" << true << false;
    QTest::newRow("another user app") << fileId(5, "ab") << other << false << "com.kik.chat" << true << false;
    // Non-app files means files of no known app. Another app's container stays out even with the
    // setting on.
    QTest::newRow("another user app, non-app files")
        << fileId(5, "ab") << other << true << "com.kik.chat" << true << false;
    QTest::newRow("uuid of no app") << fileId(6, "ab") << "/x/" + kNobody << false << "com.kik.chat" << true << false;
    // A uuid that no installed app owns counts as non-app, so the setting decides, just as for a
    // path without a uuid.
    QTest::newRow("uuid of no app, non-app files")
        << fileId(6, "ab") << "/x/" + kNobody << true << "com.kik.chat" << true << true;
    QTest::newRow("no uuid") << fileId(7, "ab") << any << false << "com.kik.chat" << true << false;
    QTest::newRow("no uuid, non-app files") << fileId(7, "ab") << any << true << "com.kik.chat" << true << true;
    // Bundle ids are compared exactly, unlike uuids: "com.Kik.chat" selects nothing.
    QTest::newRow("bundle id in other letter case")
        << fileId(8, "ab") << kikPath("a") << false << "com.Kik.chat" << true << false;
    // Without the proxy no uuid can be tied to an app, so even the chosen app's container is
    // unknown and stays out.
    QTest::newRow("proxy refused") << fileId(9, "ab") << kikPath("a") << false << "com.kik.chat" << false << false;
    // The same unknown container now passes as a non-app file.
    QTest::newRow("proxy refused, non-app files")
        << fileId(9, "ab") << kikPath("a") << true << "com.kik.chat" << false << true;
}

void tst_FakeBackup2ToolHook::includeRule()
{
    QFETCH(QString, name);
    QFETCH(QString, dname);
    QFETCH(bool, nonApp);
    QFETCH(QString, bundle);
    QFETCH(bool, proxy);
    QFETCH(bool, included);
    // The refusal has to be in place before readAppuids() asks the proxy.
    if (!proxy)
        fake->setServiceError("com.apple.mobile.installation_proxy", "InvalidService");
    FakeBackup2ToolHook hook;
    hook.includeNonAppFiles = nonApp;
    hook.includedBundleIds.insert(bundle);
    hook.readAppuids(kUdid);
    // The app without a container still gets an entry, so three apps give 3; a refused proxy
    // leaves the map empty rather than failing.
    QCOMPARE(hook.appUuids.size(), proxy ? 3 : 0);
    // The name is passed inside a folder, so the rule must look at the last part of the path.
    QCOMPARE(hook.isFileIncluded(kUdid + "/ab/" + name, dname), included);
    if (proxy) {
        // The data container and the group container end up in one set, so a path through either
        // belongs to Kik.
        QCOMPARE(hook.appUuids.value("com.kik.chat"), QSet<QString>({ kKik, kKikGroup }));
        QVERIFY(hook.appUuids.value("com.bare.app").isEmpty());
        const QStringList options = ip->browseOptions();
        // One call to readAppuids() must cost one browse request, limited to user apps and the
        // three attributes the map needs.
        QCOMPARE(options.size(), 1);
        const PlistCFType o = PlistCFType::createCFPropertyList(options[0].toUtf8());
        QCOMPARE(o.get("ApplicationType").CFStringQString(), QStringLiteral("User"));
        QStringList attrs;
        for (int i = 0; i < o.get("ReturnAttributes").array_size(); ++i)
            attrs << o.get("ReturnAttributes").at(i).CFStringQString();
        QCOMPARE(attrs, QStringList({ "CFBundleIdentifier", "Container", "GroupContainers" }));
    }
}

// Runs a whole backup in which some files are stored and others are only noted in the index, then
// checks that the device is still given a consistent picture. Listings, a move and removals follow
// the upload because each has to combine the index with what is really on disk.
void tst_FakeBackup2ToolHook::backupRun()
{
    // Every file has its own prefix, so each two-character folder holds a single file and a
    // listing can be traced back to it.
    const QString kikDb = fileId(1, "ab");
    const QString kikGroupFile = fileId(2, "cd");
    const QString otherApp = fileId(3, "ef");
    const QString outside = fileId(4, "12");
    const QString buddy = QString::fromLatin1(FakeBackup2ToolHook::kPurpleBuddyFileId);
    const QString u = kUdid + "/";
    const QList<Mb2UploadFile> files {
        up(u + "Info.plist", QString(), "info"),
        up(u + "ab/" + kikDb, kikPath("Documents/kik.sqlite"), QByteArray(70000, 'k')),
        up(u + "cd/" + kikGroupFile, "/private/var/mobile/Containers/Shared/AppGroup/" + kKikGroup + "/p.plist", "g"),
        up(u + "ef/" + otherApp, "/private/var/mobile/Containers/Data/Application/" + kOther + "/x",
            QByteArray(5000, 'o')),
        up(u + "12/" + outside, "/var/mobile/Library/SMS/sms.db", QByteArray(300, 's')),
        up(u + "80/" + buddy, "/var/mobile/Library/Preferences/com.apple.purplebuddy.plist", "buddy"),
        up(u + "Manifest.db", QString(), "manifest"),
    };
    // A move request is a dictionary from old path to new path. plist_dict_set_item takes over the
    // string node, so it is not freed here.
    auto pairs = [](const QString& from, const QString& to) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, from.toUtf8().constData(), plist_new_string(to.toUtf8().constData()));
        return d;
    };
    auto list = [](const QString& path) {
        return Mb2Step::msg("DLContentsOfDirectory", { plist_new_string(path.toUtf8()) });
    };
    auto removal = [](const QString& path) {
        plist_t a = plist_new_array();
        plist_array_append_item(a, plist_new_string(path.toUtf8().constData()));
        return Mb2Step::msg("DLMessageRemoveFiles", { a });
    };
    // The position of a step is also its index in rec.statuses, so inserting a step shifts the
    // numbers checked below. The listing of "cd" has to follow the move, and the removals come
    // last because they delete what the listings look for.
    const QList<Mb2Step> script {
        Mb2Step::msg("DLMessageCreateDirectory", { plist_new_string((u + "ab").toUtf8()) }),
        Mb2Step::msg("DLMessageCopyItem",
            { plist_new_string((u + "Info.plist").toUtf8()), plist_new_string((u + "copy").toUtf8()) }),
        Mb2Step::upload(files),
        list(kUdid), // 3
        list(u + "ef"), // 4: the dropped file, from the index
        Mb2Step::msg("DLMessageMoveFiles", { pairs(u + "cd/" + kikGroupFile, u + "Snapshot/cd/" + kikGroupFile) }),
        list(u + "cd"), // 6: its included file has gone
        list(u + "Snapshot"), // 7: the real folder
        list(u + "Snapshot/cd"), // 8: from the index, like any two-character folder
        removal(u + "Snapshot/cd/" + kikGroupFile), // keeps the row
        removal(u + "12/" + outside), // forgets it
        removal(u + "ab"), // a two-character folder: no row goes
        Mb2Step::finalReport(0),
    };
    auto hook = kikStore();
    QCOMPARE(run(script, hook), QString());
    // The copy request is answered with success, as statuses[1] shows below, yet no copy is made.
    QVERIFY(!QFileInfo::exists(u + "copy"));
    QVERIFY(!QFileInfo::exists(deviceDir() + "/ab")); // removed by the device; mkdir made nothing

    // on disk: the backup's own files, buddy; Kik's database was removed with its folder, the group file moved away
    QStringList onDisk = FakeMobileBackup2::filesOf(deviceDir());
    // The test still holds the hook, so the index is open and its own files lie beside the backup.
    onDisk.removeAll("dname.sqlite");
    onDisk.removeAll("dname.sqlite-journal"); // the index's open transaction
    QCOMPARE(onDisk, QStringList({ "80/" + buddy, "Info.plist", "Manifest.db" }));
    QCOMPARE(TestTools::readFile(deviceDir() + "/80/" + buddy), QByteArray("buddy"));

    // The engine inside run() is gone, so this drops the last reference. Until then the rows sit
    // in an open transaction the sqlite3 shell cannot see.
    hook.reset(); // commits the index
    // The upload time is the real clock, so it is only compared with a fixed past second, giving 1
    // instead of a changing number. In the expected rows the other app's file has incl 0 but its
    // full size of 5000; Kik's two files keep their rows after being removed from disk, and only
    // the "12" file has none.
    const QString rows = sqlite("select f, p, d, size, incl, lastm > 1600000000 from dname order by f");
    QCOMPARE(rows.split("\n"),
        QStringList({ "80fa782261261e54bb73c0253e5b6beefb6a2f39|80|/var/mobile/Library/Preferences/"
                      "com.apple.purplebuddy.plist|5|1|1",
            "Info.plist||/var/.backup/Info.plist|4|1|1", "Manifest.db||/var/.backup/Manifest.db|8|1|1",
            kikDb + "|ab|" + kikPath("Documents/kik.sqlite") + "|70000|1|1",
            kikGroupFile + "|cd|/private/var/mobile/Containers/Shared/AppGroup/" + kKikGroup + "/p.plist|1|1|1",
            otherApp + "|ef|/private/var/mobile/Containers/Data/Application/" + kOther + "/x|5000|0|1" }));

    const Mb2Record rec = mb2->record();
    // Thirteen steps give twelve statuses, since the final report is not answered with one.
    QCOMPARE(rec.statuses.size(), 12);
    QCOMPARE(rec.statuses[1].code, 0); // the copy
    QCOMPARE(rec.statuses[2].code, 0); // the upload
    // Turns the listing in status i into sorted "name:type:size" strings. mid(10) cuts the ten
    // letters of "DLFileType" off the value, so "DLFileTypeRegular" becomes "Regular".
    auto names = [&](int i) {
        const PlistCFType d = PlistCFType::createCFPropertyList(rec.statuses[i].valueXml.toUtf8());
        QStringList n;
        for (const PlistCFType& k : d.dict_keys())
            n << k.CFStringQString() + ":" + d.get(k.CFStringQString()).get("DLFileType").CFStringQString().mid(10)
                    + ":" + QString::number(d.get(k.CFStringQString()).get("DLFileSize").CFNumberInt64(-1));
        n.sort();
        return n;
    };
    // "ef" is listed although its only file was dropped, and the index's own file, which is on
    // disk by then, is not. Folders taken from the index have size 0.
    QCOMPARE(names(3),
        QStringList({ "12:Directory:0", "80:Directory:0", "Info.plist:Regular:4", "Manifest.db:Regular:8",
            "ab:Directory:0", "cd:Directory:0", "ef:Directory:0" }));
    // The size is that of the full upload, though nothing was written: the device must believe the
    // file was stored.
    QCOMPARE(names(4), QStringList({ otherApp + ":Regular:5000" }));
    // The moved file still has its row, but a row marked as included is listed only when the file
    // is found in the folder asked for.
    QCOMPARE(names(6), QStringList());
    // A real folder reports the size the file system gives it, which differs between systems, so
    // it is read here instead of written down.
    QCOMPARE(
        names(7), QStringList({ "cd:Directory:" + QString::number(QFileInfo(deviceDir() + "/Snapshot/cd").size()) }));
    QCOMPARE(names(8), QStringList({ kikGroupFile + ":Regular:1" })); // index row, file found there
    for (int i = 9; i < 12; ++i)
        QCOMPARE(rec.statuses[i].code, 0);
}

void tst_FakeBackup2ToolHook::droppedFileRemoteError_data()
{
    QTest::addColumn<bool>("dropped");
    QTest::newRow("dropped file: goes on") << true;
    QTest::newRow("included file: fails") << false;
}

// Sends a file that breaks off with a remote error, followed by a good one. For a dropped file the
// error costs nothing, so the run goes on; for an included file the backup would have a hole, so
// the run must stop.
void tst_FakeBackup2ToolHook::droppedFileRemoteError()
{
    QFETCH(bool, dropped);
    // Both cases use the same backup name; only the device path decides. The dropped one puts the
    // other app's uuid under AppGroup, where the uuid counts and not the kind of container.
    Mb2UploadFile bad = up(kUdid + "/ef/" + fileId(3, "ef"),
        dropped ? "/private/var/mobile/Containers/Shared/AppGroup/" + kOther + "/x" : kikPath("Library/x"),
        QByteArray(1000, 'x'));
    bad.remoteError = true;
    bad.remoteErrorText = "Failed to fully upload";
    // Status.plist comes second to show whether the engine still reads the stream in step after
    // the error.
    const QList<Mb2UploadFile> files { bad, up(kUdid + "/Status.plist", QString(), "status") };
    const QString text = run({ Mb2Step::upload(files), Mb2Step::finalReport(0) }, kikStore());
    if (dropped) {
        QCOMPARE(text, QString());
        QCOMPARE(TestTools::readFile(deviceDir() + "/Status.plist"), QByteArray("status"));
        // The upload as a whole gets one status, and it is 0 in spite of the failed file.
        QCOMPARE(mb2->record().statuses.size(), 1);
        QCOMPARE(mb2->record().statuses[0].code, 0);
    } else {
        QCOMPARE(text,
            QStringLiteral(
                "Please restart your iPhone to try again. backup2tool::recvFileThrow: remote error. Failed to "
                "fully upload"));
        // The run ended at the bad file, so nothing after it was stored.
        QVERIFY(!QFileInfo::exists(deviceDir() + "/Status.plist"));
    }
}

// Two runs over one folder. Each kikStore() hook lives only for its own run() statement, so the
// index is closed before the shell reads it.
void tst_FakeBackup2ToolHook::indexLostWithoutManifestDb()
{
    QDir().mkpath(deviceDir());
    const QList<Mb2Step> first { Mb2Step::upload({ up(kUdid + "/Info.plist", QString(), "1") }),
        Mb2Step::finalReport(0) };
    QCOMPARE(run(first, kikStore()), QString());
    QCOMPARE(sqlite("select f from dname"), QStringLiteral("Info.plist"));
    // a folder with Manifest.mbdb and no Manifest.db: the index goes at the start and comes back with the first file
    QFile mbdb(deviceDir() + "/Manifest.mbdb");
    // The file stays empty: its presence is what matters here.
    QVERIFY(mbdb.open(QIODevice::WriteOnly));
    mbdb.close();
    const QList<Mb2Step> second { Mb2Step::msg("DLContentsOfDirectory", { plist_new_string(kUdid.toUtf8()) }),
        Mb2Step::upload({ up(kUdid + "/Status.plist", QString(), "2") }), Mb2Step::finalReport(0) };
    QCOMPARE(run(second, kikStore()), QString());
    // The row of the first run is gone, so the index was started afresh and not added to.
    QCOMPARE(sqlite("select f from dname"), QStringLiteral("Status.plist"));
    // With the index gone the device is told the folder is empty, although Manifest.mbdb lies in
    // it. The listing comes before the upload in the script, so no new row exists yet.
    QCOMPARE(PlistCFType::createCFPropertyList(mb2->record().statuses[0].valueXml.toUtf8()).dict_size(), 0);
}

void tst_FakeBackup2ToolHook::indexThatCannotOpen()
{
    // A folder with the index's name makes SQLite fail to open it on any system, without touching
    // permissions.
    QDir().mkpath(deviceDir() + "/dname.sqlite");
    // With Manifest.db present the folder does not match the case above, where the index is
    // dropped at the start.
    QFile db(deviceDir() + "/Manifest.db");
    QVERIFY(db.open(QIODevice::WriteOnly));
    db.close();
    const QString text = run({ Mb2Step::finalReport(0) }, kikStore());
    QVERIFY2(text.startsWith(QLatin1String("open dname.sqlite failed. ")), qPrintable(text));
    // Some reason must follow the fixed text; its wording is left open.
    QVERIFY(text.size() > QStringLiteral("open dname.sqlite failed. ").size());
    QCOMPARE(mb2->record().connections, 0); // the run did not start
}

QTEST_GUILESS_MAIN(tst_FakeBackup2ToolHook)
#include "tst_FakeBackup2ToolHook.moc"
