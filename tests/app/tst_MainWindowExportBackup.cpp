// Writing messages into a backup folder through the main window, driven by
// the modal watcher, on plain and encrypted fixture backups in the test
// HOME's default backup folder: what the backup then holds, the success box,
// the virtual device's mirror removed after every outcome, and a failed
// merge that leaves the backup as it was.
#include "backup/BackupManifest.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "tests/app/BoxAnswers.h"
#include "tests/app/KikBackupAnswers.h"
#include "tests/app/LocalDbAnswer.h"
#include "tests/app/PipeHold.h"
#include "tests/app/WindowTestTools.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/ModalWatcher.h"

#include <QAction>
#include <QCryptographicHash>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>

using namespace WindowTestTools;
using namespace KikBackupAnswers;
using Kind = ModalWatcher::Kind;

namespace {

const QString kGroup = QLatin1String(KikBackupFixture::kGroupDomain);
const QString kStore = QStringLiteral("cores/private/c1/kik.sqlite");

// The virtual device's folders left in the data folder's "ios_cache".
QStringList virtualCaches()
{
    return QDir(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache")))
        .entryList({ QStringLiteral("virtual_*") }, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QString virtualCache()
{
    const QByteArray md5 = QCryptographicHash::hash(backupFolder().toUtf8(), QCryptographicHash::Md5).toHex();
    return g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache/virtual_") + QString::fromLatin1(md5));
}

// Kik's store as the backup now holds it, read by our manifest reader and
// copied out (decrypted) of the container ({"AppDomainGroup",
// "group.com.kik.chat"} or {"Applications", "com.kik.chat"}); then its message
// bodies, by the sqlite3 shell.
QStringList storeBodies(const QString& password, const QStringList& container)
{
    BackupManifest m(backupFolder());
    m.readManifestInfo();
    if (!password.isEmpty() && !m.setPasscodeNoUIThrow(password))
        return { QStringLiteral("(password refused)") };
    m.parseInfo();
    const BackupManifest::_FileNode* node = &m.root;
    for (const QString& name : container + kStore.split(QLatin1Char('/'))) {
        const BackupManifest::_FileNode* next = nullptr;
        for (const BackupManifest::_FileNode* c : node->children)
            if (c->name == name)
                next = c;
        if (!next)
            return { QStringLiteral("(no %1)").arg(name) };
        node = next;
    }
    QTemporaryDir out;
    const QString copy = out.filePath(QStringLiteral("kik.sqlite"));
    m.copyFile(node, copy);
    return TestTools::sqlite3Lines(copy, QStringLiteral("select ZBODY from ZKIKMESSAGE order by ZBODY;"));
}

// Answers the progress dialog whose status line reads status (checked each
// time a progress dialog is up, since the flow runs three in a row).
void whenStatus(ModalWatcher& watcher, const QString& status, const std::function<void(QWidget*)>& act)
{
    watcher.answerWhen(Kind::Dialog, QStringLiteral("ProgressForm"), ModalWatcher::statusIs(status), act,
        QStringLiteral("wait for ") + status);
}

} // namespace

class tst_MainWindowExportBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void exportsIntoBackup_data();
    void exportsIntoBackup();
    void cancelledWriteLeavesBackup_data();
    void cancelledWriteLeavesBackup();
    void cancelAtTheMergeCommit_data();
    void cancelAtTheMergeCommit();
    void failureLeavesBackup_data();
    void failureLeavesBackup();
    void noMessagesLeaveBackup_data();
    void noMessagesLeaveBackup();

private:
    WindowTestTools::FakeWindowEnv env;
};

void tst_MainWindowExportBackup::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_MainWindowExportBackup::cleanupTestCase() { env.stop(); }

void tst_MainWindowExportBackup::init()
{
    clearFolders();
    env.resetSwitches();
}

void tst_MainWindowExportBackup::cleanup()
{
    RESET_AND_VERIFY_BACKUP_ANSWERS(env.resetSwitches());
    AppSettings::setWebServiceHost(QString());
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_MainWindowExportBackup::exportsIntoBackup_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("version");
    QTest::newRow("plain") << false << QStringLiteral("16.5");
    QTest::newRow("encrypted") << true << QStringLiteral("16.5");
    // The backup's version reaches the write job: before iOS 8 it writes into
    // the app container, where such a backup keeps Kik's store.
    QTest::newRow("iOS 7, plain") << false << QStringLiteral("7.1");
}

// A database's messages go into the backup: our reader and the sqlite3 shell
// find them in Kik's store there, and an import of the backup brings them
// back. The success box has the count and both notes; no mirror is left.
void tst_MainWindowExportBackup::exportsIntoBackup()
{
    QFETCH(bool, encrypted);
    QFETCH(QString, version);
    const bool old = version.startsWith(QLatin1String("7."));
    Spec spec;
    spec.encrypted = encrypted;
    spec.layout = old ? BackupFixture::Manifest::Mbdb : BackupFixture::Manifest::Db;
    spec.productVersion = version;
    if (old)
        spec.domain = QLatin1String(KikBackupFixture::kAppDomain);
    Made made;
    writeBackup(spec, made);
    {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Work")));
        const qint64 cy = b.addUser(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com"));
        const qint64 chat = b.addChat(cy, 1600000100000);
        b.addMessage(chat, 1600000000000, QStringLiteral("to the phone 1"));
        b.addMessage(chat, 1600000100000, QStringLiteral("to the phone 2"), true);
        b.writeThrow();
    }
    AppSettings::setWebServiceHost(QStringLiteral("127.0.0.1:9"));
    auto w = env.build();
    auto* work = static_cast<_LocalDbItemNode*>(w->modelMain->rootLocalDb->children.value(0));
    QVERIFY(work);
    loadLocalDbNode(*w, work);
    selectNode(*w, work);

    {
        ModalWatcher watcher;
        LoadItunesBackupDlg::setNextAnswer(0);
        if (encrypted)
            PasscodeDlg::setNextAnswer(made.password);
        bool shot = false;
        watcher.pressButton(QMessageBox::Ok, [&shot](QWidget* box) {
            // Kept for a look at the notes and their picture.
            const QString dir = qEnvironmentVariable("VM_SCREENSHOT_DIR");
            shot = !dir.isEmpty() && QDir().mkpath(dir)
                && box->grab().save(QDir(dir).absoluteFilePath(QStringLiteral("export-backup-success.png")));
        });
        QMetaObject::invokeMethod(w.get(), "miExport2ITunesBKAll"); // a database's context-menu entry
        VERIFY_WATCHER_DONE(watcher);

        const QStringList texts = watcher.messageTexts();
        QCOMPARE(texts.size(), 1);
        const QString expected = QStringLiteral(
            "Successfully transferred 2 messages to iPhone.<br/><br/>Notes:<br/>1) \"Find My iPhone\" must be disabled "
            "on iPhone. Check <a href=\"http://127.0.0.1:9/guides/how-to-disable-find-my-iphone.html\">detail</a>.<br/>"
            "2) If your iPhone is protected with a passcode, please go to your iPhone <b>Settings</b> -&gt; <b>Touch "
            "ID "
            "&amp; Passcode</b> -&gt;<b>Turn Pasccode Off</b> to turn off passcode first.<br/><br/><img "
            "src=\":res/turn-off-passcode-on-iphone.jpg\" width=\"250\"/>");
        QVERIFY2(texts.first().contains(expected), qPrintable(texts.first()));
        QVERIFY(shot);
    }
    QCOMPARE(virtualCaches(), QStringList());

    const QStringList all = { QStringLiteral("hi Ann"), QStringLiteral("hi from Ann"), QStringLiteral("hi from Bob"),
        QStringLiteral("to the phone 1"), QStringLiteral("to the phone 2") };
    const QStringList container = old
        ? QStringList { QStringLiteral("Applications"), QStringLiteral("com.kik.chat") }
        : QStringList { QStringLiteral("AppDomainGroup"), QStringLiteral("group.com.kik.chat") };
    QCOMPARE(storeBodies(made.password, container), all);
    if (!encrypted && !old) {
        // The manifest names the store once, and its data file is the new store.
        const QStringList ids = TestTools::sqlite3Lines(backupFolder() + QStringLiteral("/Manifest.db"),
            QStringLiteral("select fileID from Files where domain='%1' and relativePath='%2';").arg(kGroup, kStore));
        QCOMPARE(ids.size(), 1);
        const QString data = backupFolder() + QLatin1Char('/') + ids.first().left(2) + QLatin1Char('/') + ids.first();
        QCOMPARE(TestTools::sqlite3Lines(data, QStringLiteral("select ZBODY from ZKIKMESSAGE order by ZBODY;")), all);
    }

    // The backup imports with the exported messages.
    ModalWatcher importing;
    LoadItunesBackupDlg::setNextAnswer(0);
    if (encrypted)
        PasscodeDlg::setNextAnswer(made.password);
    LocalDbSelForm::setNextAnswer(QStringLiteral("Check"));
    Tips::setNextAnswer(QMessageBox::Ok); // the backup job's success box
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(importing);
    QCOMPARE(LocalDbSelForm::pendingAnswers(), 0);
    VERIFY_BOXES_ANSWERED(importing, QStringList { QStringLiteral("Successfully backed up 5 messages.") });
    QCOMPARE(TestTools::sqlite3Lines(
                 g_localDbDir().absoluteFilePath(QStringLiteral("Check/")) + LocalDbFixture::dbFileName(),
                 QStringLiteral("select body from kik_message order by body;")),
        all);
}

void tst_MainWindowExportBackup::cancelledWriteLeavesBackup_data()
{
    QTest::addColumn<bool>("late");
    QTest::newRow("confirmed while the job runs") << false;
    QTest::newRow("confirmed after the job ended") << true;
}

// A cancel confirmed while the write job runs, or only once it has ended:
// the flow starts no merge, nothing reaches the backup, no success box shows
// and the mirror goes. A pipe where the job writes the first attachment's
// side file holds it until the question is open.
void tst_MainWindowExportBackup::cancelledWriteLeavesBackup()
{
    QFETCH(bool, late);
    Spec spec;
    spec.core = false; // the store in Documents/, which the group container's copy leaves
    Made made;
    writeBackup(spec, made);
    const auto before = TestTools::snapshot(backupFolder());
    const QString pipe = virtualCache() + QStringLiteral("/com.kik.chat/Documents/attachments/cid-held");
    QVERIFY(QDir().mkpath(QFileInfo(pipe).absolutePath()));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    auto w = env.build();
    KikDataBuilder kb;
    _KikChat* chat
        = kb.chat(kb.user(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com")), KikDataBuilder::at(200));
    kb.attachmentMessage(chat, KikDataBuilder::at(100), QStringLiteral("com.kik.ext.gallery"),
        { { QStringLiteral("string:file-name"), QStringLiteral("a.jpg") } }, QStringLiteral("cid-held"));
    kb.message(chat, KikDataBuilder::at(200), QStringLiteral("after the held one"));

    ModalWatcher watcher;
    {
        PipeHold hold(pipe, false);
        LoadItunesBackupDlg::setNextAnswer(0);
        const auto writing = ModalWatcher::statusIs(QStringLiteral("Transferring messages to iPhone..."));
        if (late) {
            // The job writes through the pipe and ends while the question is
            // open: the watcher answers it.
            cancelAfterJobEnds(watcher, writing, [&hold] { hold.release(); });
        } else {
            whenStatus(watcher, QStringLiteral("Transferring messages to iPhone..."), [&hold](QWidget* form) {
                form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
                // Confirmed: let the job's write into the pipe end.
                hold.release();
            });
            Tips::setNextAnswer(QMessageBox::Yes);
        }
        w->export2ITunesBK(kb.data.messages());
    }
    VERIFY_WATCHER_DONE(watcher);
    const QStringList question { QStringLiteral("Are You Sure You Want To Cancel?") };
    if (late) {
        QCOMPARE(watcher.messageTexts(), question);
        QCOMPARE(Tips::answeredTexts(), QStringList());
    } else {
        VERIFY_BOXES_ANSWERED(watcher, question);
    }
    for (const ModalWatcher::Shown& s : watcher.shown(Kind::Dialog))
        QVERIFY2(s.text != QLatin1String("Transferring files..."), "the merge job started");
    QCOMPARE(virtualCaches(), QStringList());
    QCOMPARE(TestTools::snapshot(backupFolder()), before);
}

void tst_MainWindowExportBackup::cancelAtTheMergeCommit_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("afterCommit");
    QTest::newRow("plain, confirmed just before the commit") << false << false;
    QTest::newRow("plain, confirmed just after the commit") << false << true;
    QTest::newRow("encrypted, confirmed just after the commit") << true << true;
}

// The merge job is held at the last moment before its files go into the
// backup, or right after, and the cancel is confirmed there: before, the
// backup stays byte for byte and nothing is said; after, the backup holds
// the messages and the box says the cancel came too late.
void tst_MainWindowExportBackup::cancelAtTheMergeCommit()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, afterCommit);
    Spec spec;
    spec.encrypted = encrypted;
    spec.layout = BackupFixture::Manifest::Db;
    Made made;
    writeBackup(spec, made);
    const auto before = TestTools::snapshot(backupFolder());
    auto w = env.build();
    KikDataBuilder kb;
    _KikChat* chat
        = kb.chat(kb.user(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com")), KikDataBuilder::at(200));
    kb.message(chat, KikDataBuilder::at(100), QStringLiteral("written at the last moment"));

    std::atomic<bool> held { false };
    QSemaphore go;
    TestSwitches::get().backupMergeCommit = [&held, &go, afterCommit](bool committed) {
        if (committed != afterCommit)
            return;
        held = true;
        go.tryAcquire(1, 60000);
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().backupMergeCommit = nullptr; });
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    if (encrypted)
        PasscodeDlg::setNextAnswer(made.password);
    const auto merging = ModalWatcher::statusIs(QStringLiteral("Transferring files..."));
    watcher.answerWhen(
        Kind::Dialog, QStringLiteral("ProgressForm"),
        [&held, merging](const QWidget* form) { return held.load() && merging(form); },
        [&go, afterCommit](QWidget* form) {
            Tips::setNextAnswer(QMessageBox::Yes); // are you sure
            if (afterCommit)
                Tips::setNextAnswer(QMessageBox::Ok); // too late
            form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
            go.release();
        },
        QStringLiteral("cancel the merge at its commit"));
    w->export2ITunesBK(kb.data.messages());
    VERIFY_WATCHER_DONE(watcher);
    QStringList boxes { QStringLiteral("Are You Sure You Want To Cancel?") };
    if (afterCommit)
        boxes << QStringLiteral("It was too late to cancel: the work had already been done.");
    VERIFY_BOXES_ANSWERED(watcher, boxes);
    QCOMPARE(virtualCaches(), QStringList());
    if (!afterCommit) {
        QCOMPARE(TestTools::snapshot(backupFolder()), before);
        return;
    }
    const QStringList bodies
        = storeBodies(made.password, { QStringLiteral("AppDomainGroup"), QStringLiteral("group.com.kik.chat") });
    QVERIFY2(bodies.contains(QStringLiteral("written at the last moment")), qPrintable(bodies.join(QLatin1Char('|'))));
}

void tst_MainWindowExportBackup::failureLeavesBackup_data()
{
    QTest::addColumn<bool>("merge"); // false: a backup without Kik
    QTest::addColumn<QString>("error");
    QTest::newRow("no Kik") << false
                            << QStringLiteral("Found no Kik data in your iTunes Backup. Please check if you have "
                                              "installed and logined Kik");
    QTest::newRow("merge fails on its second file") << true << QStringLiteral("can not overwrite");
}

// A failure shows its one error box, and leaves every file of the backup as it
// was and no mirror behind. A backup without Kik fails in the copy job. The
// merge's second file is the store's side file, which a mirror left from an
// earlier run still holds (copying the group container leaves Documents/ as
// it was); a folder takes its data-file path.
void tst_MainWindowExportBackup::failureLeavesBackup()
{
    QFETCH(bool, merge);
    QFETCH(QString, error);
    Spec spec;
    spec.layout = BackupFixture::Manifest::Db;
    spec.content = merge ? Content::Kik : Content::NoKik;
    spec.core = false;
    Made made;
    writeBackup(spec, made);
    if (merge) {
        const QString stale = virtualCache() + QStringLiteral("/com.kik.chat/Documents/kik.sqlite-shm");
        QVERIFY(QDir().mkpath(QFileInfo(stale).absolutePath()));
        QVERIFY(TestTools::writeFile(stale, "left by an earlier run"));
        const QString second = BackupFixture::fileId(
            QLatin1String(KikBackupFixture::kAppDomain), QStringLiteral("Documents/kik.sqlite-shm"));
        QVERIFY(QDir().mkpath(
            backupFolder() + QLatin1Char('/') + second.left(2) + QLatin1Char('/') + second + QStringLiteral("/x")));
    }
    const auto before = TestTools::snapshot(backupFolder());
    auto w = env.build();
    KikDataBuilder kb;
    kb.message(kb.chat(kb.user(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com")), KikDataBuilder::at(100)),
        KikDataBuilder::at(100), QStringLiteral("never arrives"));

    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the error
    w->export2ITunesBK(kb.data.messages());
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY2(watcher.shown(Kind::MessageBox).isEmpty(), qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(error), qPrintable(texts.first()));
    QCOMPARE(virtualCaches(), QStringList());
    QCOMPARE(TestTools::snapshot(backupFolder()), before);
}

void tst_MainWindowExportBackup::noMessagesLeaveBackup_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// With no message to write, the flow opens no backup, changes no byte of one
// and tells no success: it says there is nothing to write. The chooser's
// answer that a flow going on would take stays queued.
void tst_MainWindowExportBackup::noMessagesLeaveBackup()
{
    QFETCH(bool, encrypted);
    Spec spec;
    spec.encrypted = encrypted;
    spec.layout = BackupFixture::Manifest::Db;
    Made made;
    writeBackup(spec, made);
    const auto before = TestTools::snapshot(backupFolder());
    auto w = env.build();

    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    if (encrypted)
        PasscodeDlg::setNextAnswer(made.password);
    Tips::setNextAnswer(QMessageBox::Ok);
    w->export2ITunesBK(QList<_KikMessage*>());
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY2(watcher.shown().isEmpty(), qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("There are no messages to write.") });
    QCOMPARE(LoadItunesBackupDlg::pendingAnswers(), 1);
    env.resetSwitches();
    QCOMPARE(virtualCaches(), QStringList());
    QCOMPARE(TestTools::snapshot(backupFolder()), before);
}

QTEST_MAIN(tst_MainWindowExportBackup)
#include "tst_MainWindowExportBackup.moc"
