// The main window's side of an iPhone coming and going, against the fake
// device through the real libimobiledevice: the attach flow with its Trust
// box, notes and loading chain, device events held while a flow runs (the
// constructor included), the detach, "Disconnect Device", "View Cache Files"
// and "Clear Cache files".
#include "app/DataSourceSelForm.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "backup/PasscodeDlg.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikOrdering.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/TestSwitches.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/app/BoxAnswers.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/fakedevice/FakeNotificationProxy.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/KikPhone.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace fakedevice;

namespace {

// The rows of a case that runs with a plain and an encrypted backup.
void plainAndEncrypted()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

const QString kUdidA = QStringLiteral("00008030-00000000000000AA");
const QString kUdidB = QStringLiteral("00008030-00000000000000BB");

// A device node as the attach flow leaves it: one chat of one message.
_IOSDeviceItemNode* addPhoneNode(MainWindow& w, const QString& udid, const QString& name)
{
    _IOSDeviceItemNode* node = w.modelMain->addIOSDevice(WindowTestTools::phoneDevice(name, udid));
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(name + QStringLiteral(" friend")), b.at(60));
    b.message(chat, b.at(10), QStringLiteral("hello"));
    node->kikData = b.data;
    w.modelMain->listChats(node);
    return node;
}

QStringList deviceNames(const MainWindow& w)
{
    QStringList names;
    for (const auto* c : w.modelMain->rootDevice->children)
        names << c->name;
    return names;
}

void makeCurrent(MainWindow& w, const AbsTreeItemModel::_ItemNode* node)
{
    w.ui->treeViewDS->setCurrentIndex(node ? w.modelMain->indexOfItemNode(node) : QModelIndex());
}

const QString kTrustText = QStringLiteral(
    "You need to allow this computer to access data on your iPhone. Please choose <b>\"Trust\"</b> option on your "
    "iPhone screen and then click the \"Retry\" button below. <br/><br/><img src=\":res/trust_iphone.png\"/>");
const QString kUnlockText = QStringLiteral(
    "Your iPhone is locked. Please unlock it with its passcode, choose <b>\"Trust\"</b> option on your iPhone screen "
    "when it asks, and then click the \"Retry\" button below. <br/><br/><img src=\":res/trust_iphone.png\"/>");
const QString kNoKik = QStringLiteral("Found no Kik data in your iTunes Backup. Please check if you have installed "
                                      "and logined Kik Messenger on your iPhone.");
const QString kEmptyStore = QStringLiteral(
    "Can't access Kik data on your iPhone. Please make sure you have installed and logined Kik on your iPhone.");
const QString kICloud
    = QStringLiteral("Failed to transfer data to device. Please turn off iCloud backup on your iPhone to try again.");

// The notes an attach shows. howTo is the "How to?" of encrypting backups,
// which only the Mac's third note carries: the Linux one names
// idevicebackup2 instead.
QString notesText(const QString& howTo)
{
    const QString third = kPlatform == Platform::Mac
        ? QStringLiteral("<p><b>3.</b> If you have Health and HomeKit data on your iPhone, please set a password in "
                         "iTunes to encrypt your iPhone backups on computer.(")
            + howTo + QStringLiteral(")</p>")
        : QStringLiteral("<p><b>3.</b> If you have Health and HomeKit data on your iPhone, please set a password to "
                         "encrypt your iPhone backups (for example \"idevicebackup2 encryption on PASSWORD\").</p>");
    return QStringLiteral("<p><b>Notes:</b></p><p><nobr><b>1.</b>  If your iPhone is protected with a passcode, "
                          "please enter your passcode on iPhone first.</nobr></p><p><nobr><b>2.</b>  Please make "
                          "sure you have installed and logined Kik on your iPhone.</nobr></p>")
        + third;
}

// The windows the watcher saw but for the jobs' progress dialogs: the
// switches answer all the others.
QStringList promptsShown(const ModalWatcher& watcher)
{
    QStringList out;
    for (const ModalWatcher::Shown& s : watcher.shown()) {
        if (s.objectName != QLatin1String("ProgressForm"))
            out << s.className + QLatin1Char(' ') + s.text;
    }
    return out;
}

// Queues the answers of an attach that loads the phone: OK to the notes, and
// the backup's password when it is encrypted.
void queueLoad(bool encrypted)
{
    Tips::setNextAnswer(QMessageBox::Ok);
    if (encrypted)
        PasscodeDlg::setNextAnswer(KikPhone::password());
}

// The names of the device nodes each time the devices root changes.
struct TreeLog
{
    QList<QStringList> states;
};

// Counts the device events that have reached the window: connected after the
// window's own receivers, each of its calls is queued behind the window's.
struct DeliveredEvents : QObject
{
    int count = 0;
    explicit DeliveredEvents(MobiledeviceSubscribe& events)
    {
        connect(&events, &MobiledeviceSubscribe::newDevice, this, [this] { ++count; });
        connect(&events, &MobiledeviceSubscribe::kickDevice, this, [this] { ++count; });
    }
};

// The warnings of the process (they are the day log's lines) while it lives,
// from any thread; the previous handler still gets each one.
class WarningLines
{
public:
    WarningLines()
    {
        QMutexLocker lock(&s_mutex);
        s_lines.clear();
        s_previous = qInstallMessageHandler(&WarningLines::handle);
    }
    ~WarningLines() { qInstallMessageHandler(s_previous); }
    Q_DISABLE_COPY_MOVE(WarningLines)

    QStringList containing(const QString& part) const
    {
        QMutexLocker lock(&s_mutex);
        return s_lines.filter(part);
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        {
            QMutexLocker lock(&s_mutex);
            if (type == QtWarningMsg)
                s_lines.append(text);
        }
        if (s_previous)
            s_previous(type, context, text);
    }

    static inline QMutex s_mutex;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace

class tst_MainWindowDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void attach_data();
    void attach();
    void phoneReadOffWindowThread();
    void loadedPasswordServesTransfer();
    void transferReachesLoadedPhone_data();
    void transferKeepsWhatPhoneReceived_data();
    void transferKeepsWhatPhoneReceived();
    void transferKeepsWhatArrivesDuringIt_data();
    void transferKeepsWhatArrivesDuringIt();
    void secondLoadIsIncremental_data();
    void secondLoadIsIncremental();
    void transferReachesLoadedPhone();
    void transferNotHiddenByPhonesWal();
    void refusedRestoreGivesBack();
    void changedPasswordAskedBeforeRefresh();
    void restoreEndsWithRestart();
    void trustBox_data();
    void trustBox();
    void notesLink();
    void eventsWaitForStalledBackup();
    void eventDuringConstructorBox();
    void heldAttachOfUnpluggedPhone();
    void detachWaitsForFlow();
    void heldUntilFlowReturns_data();
    void heldUntilFlowReturns();
    void unplugDuringLoad_data();
    void unplugDuringLoad();
    void promptClosesWhenPhoneGoes_data();
    void promptClosesWhenPhoneGoes();
    void unplugKeepsLastCompleteBackup();
    void oddUdidNotListed_data();
    void oddUdidNotListed();
    void detach_data();
    void detach();
    void removedPhoneSetGoesOffWindowThread_data();
    void removedPhoneSetGoesOffWindowThread();
    void disconnectDevice_data();
    void disconnectDevice();
    void viewCacheFiles();
    void clearCache();

private:
    std::unique_ptr<MainWindow> build() const { return env.build(); }
    // The transfer from another phone's node ("Source") to the loaded phone,
    // its answers queued through the switches, to its success box; watcher
    // saw no prompt. The backup service's record is that of the transfer's
    // restore.
    void transferFromSource(MainWindow& w, const ModalWatcher& watcher, const QList<Mb2Step>& script = {});
    // Sets the phone up on the fake (its backup service plays the phone's
    // backup), attaches it and returns once its attach flow has run to its
    // end; attached runs right after the attach, before the window sees it.
    void attachAndRun(MainWindow& w, const KikPhone& phone, const std::function<void()>& attached = {});
    void preparePhone(const KikPhone& phone);
    // A load of the phone that stops at the prompt ("trust": the Trust box,
    // "password": the password dialog, else the notes), and its attach.
    void stopAtPrompt(KikPhone& phone, const QString& prompt);
    void attachStoppingAt(const KikPhone& phone, const QString& prompt);
    static void watchTree(MainWindow& w, TreeLog& log);
    // Runs libimobiledevice's own backup client against the attached phone
    // with the arguments (the UDID's before them); its exit code and output.
    QPair<int, QString> idevicebackup2(const QStringList& args);

    WindowTestTools::FakeWindowEnv env;
};

void tst_MainWindowDevice::initTestCase()
{
    using Env = WindowTestTools::FakeWindowEnv;
    const QString error = env.start(
        Env::Catalogue | Env::BackupService | Env::FileService | Env::OpenerRecorder, { KikPhone::kikApp() });
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_MainWindowDevice::cleanupTestCase() { env.stop(); }

void tst_MainWindowDevice::init()
{
    env.resetSwitches();
    env.opened->urls.clear();
    env.backup->clearRecord();
    AppSettings::setWebServiceHost(QString());
    QDir(g_dataSaveDir().absoluteFilePath(QStringLiteral("virtual_ios"))).removeRecursively();
    QDir(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"))).removeRecursively();
    iosbackup_clear_temp(QStringLiteral("kik"));
}

void tst_MainWindowDevice::cleanup()
{
    for (const QString& udid : { kUdidA, kUdidB }) {
        if (env.fake->isAttached(udid))
            env.fake->detach(udid);
    }
    env.backup->waitIdle(20000);
    env.resetSwitches();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_MainWindowDevice::preparePhone(const KikPhone& phone)
{
    QList<Mb2Step> script;
    try {
        script = phone.backupScriptThrow(env.scratch.filePath(QStringLiteral("bk-") + phone.spec.udid));
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    env.backup->setScript(script);
}

void tst_MainWindowDevice::stopAtPrompt(KikPhone& phone, const QString& prompt)
{
    phone.spec.trusted = prompt != QLatin1String("trust");
    phone.encrypted = prompt == QLatin1String("password");
    if (!phone.spec.trusted)
        env.fake->setTrusted(phone.spec.udid, false);
}

void tst_MainWindowDevice::attachStoppingAt(const KikPhone& phone, const QString& prompt)
{
    preparePhone(phone);
    env.fake->attach(phone.spec);
    if (prompt == QLatin1String("trust"))
        env.fake->setPairAnswer(phone.spec.udid, PairAnswer::DialogPending);
}

void tst_MainWindowDevice::attachAndRun(MainWindow& w, const KikPhone& phone, const std::function<void()>& attached)
{
    preparePhone(phone);
    const int before = w.deviceSubscribe.deviceCount.loadAcquire();
    // The window's flow for the event runs inside the turn of the loop that
    // delivers it. This slot's call is queued after the window's, so the flow
    // has run once it has been called and the loop has come back here.
    bool delivered = false;
    const QMetaObject::Connection seen = connect(&w.deviceSubscribe, &MobiledeviceSubscribe::newDevice, this,
        [&delivered, udid = phone.spec.udid](const QString& added) { delivered = delivered || added == udid; });
    env.fake->attach(phone.spec);
    if (attached)
        attached();
    QTRY_VERIFY_WITH_TIMEOUT(delivered, 30000);
    disconnect(seen);
    QCOMPARE(w.deviceSubscribe.deviceCount.loadAcquire(), before + 1);
    env.backup->waitIdle(20000);
}

QPair<int, QString> tst_MainWindowDevice::idevicebackup2(const QStringList& args)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("idevicebackup2"));
    if (tool.isEmpty())
        return { -1,
            QStringLiteral("idevicebackup2 is missing: scripts/install-deps.sh installs libimobiledevice-utils") };
    // The client posts its notifications and looks for the apps' icons, which the phone has none of.
    FakeNotificationProxy notifications(*env.fake);
    const QString icons = QStringLiteral("com.apple.springboardservices");
    env.fake->setServiceHandler(icons, [](ServiceConnection& conn) { conn.drain(); });
    const auto servicesGo = qScopeGuard([this, icons] {
        env.fake->setServiceHandler(QStringLiteral("com.apple.mobile.notification_proxy"), {});
        env.fake->setServiceHandler(icons, {});
    });
    QProcess client;
    QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
    vars.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), QStringLiteral("UNIX:") + env.fake->socketPath());
    client.setProcessEnvironment(vars);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(tool, QStringList { QStringLiteral("-u"), kUdidA } + args);
    if (!client.waitForFinished(120000)) {
        client.kill();
        client.waitForFinished();
        return { -1, QStringLiteral("idevicebackup2 did not end: ") + QString::fromUtf8(client.readAll()) };
    }
    return { client.exitCode(), QString::fromUtf8(client.readAll()) };
}

void tst_MainWindowDevice::watchTree(MainWindow& w, TreeLog& log)
{
    MainWindow* window = &w;
    auto snap = [window, &log] {
        const QStringList names = deviceNames(*window);
        if (log.states.isEmpty() || log.states.last() != names)
            log.states.append(names);
    };
    connect(w.modelMain, &QAbstractItemModel::layoutChanged, window, snap);
    connect(w.modelMain, &QAbstractItemModel::rowsRemoved, window, snap);
}

void tst_MainWindowDevice::attach_data()
{
    QTest::addColumn<int>("kik");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("iCloud");
    QTest::addColumn<bool>("cancelPassword");
    QTest::addColumn<QString>("error"); // the box after the notes; empty: none
    QTest::addColumn<bool>("hasNode");

    const int chats = int(KikPhone::Kik::Chats);
    QTest::newRow("Kik with chats") << chats << false << false << false << QString() << true;
    QTest::newRow("encrypted backup") << chats << true << false << false << QString() << true;
    QTest::newRow("password dialog cancelled") << chats << true << false << true << QString() << false;
    QTest::newRow("Kik not installed") << int(KikPhone::Kik::NotInstalled) << false << false << false << kNoKik
                                       << false;
    QTest::newRow("empty kik.sqlite") << int(KikPhone::Kik::EmptyStore) << false << false << false << kEmptyStore
                                      << false;
    // Read after its node was added: the node stays, without chats.
    QTest::newRow("unreadable kik.sqlite")
        << int(KikPhone::Kik::DamagedStore) << false << false << false << QStringLiteral("An Error Occurred.") << true;
    QTest::newRow("iCloud backup on") << chats << false << true << false << kICloud << false;
}

void tst_MainWindowDevice::attach()
{
    QFETCH(int, kik);
    QFETCH(bool, encrypted);
    QFETCH(bool, iCloud);
    QFETCH(bool, cancelPassword);
    QFETCH(QString, error);
    QFETCH(bool, hasNode);

    KikPhone phone(kUdidA);
    phone.kik = KikPhone::Kik(kik);
    phone.encrypted = encrypted;
    phone.spec.deviceName = QStringLiteral("Ann's iPhone");
    phone.spec.productVersion = QStringLiteral("15.7");
    phone.spec.productType = QStringLiteral("iPhone13,2");
    phone.spec.countryCode = QStringLiteral("262");
    phone.spec.cloudBackupEnabled = iCloud;

    auto w = build();
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
    // Only an encrypted backup asks for its password, once.
    if (encrypted)
        PasscodeDlg::setNextAnswer(cancelPassword ? QString() : KikPhone::password());
    if (!error.isEmpty())
        Tips::setNextAnswer(QMessageBox::Ok);
    attachAndRun(*w, phone);

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.value(0), notesText(QStringLiteral("How to?")));
    QCOMPARE(Tips::answeredButtons().value(0), int(QMessageBox::Ok));
    // The iCloud check runs before any backup is asked for.
    QCOMPARE(env.backup->record().request, iCloud ? QString() : QStringLiteral("Backup"));

    QCOMPARE(texts.size(), error.isEmpty() ? 1 : 2);
    if (!error.isEmpty())
        QVERIFY2(texts.at(1).contains(error), qPrintable(texts.at(1)));
    if (!hasNode) {
        QVERIFY(w->modelMain->rootDevice->children.isEmpty());
        return;
    }
    QCOMPARE(deviceNames(*w), QStringList({ QStringLiteral("Ann's iPhone") }));
    auto* phoneNode = static_cast<_IOSDeviceItemNode*>(w->modelMain->rootDevice->children.first());
    if (!error.isEmpty()) {
        QVERIFY(phoneNode->children.isEmpty());
        QVERIFY(phoneNode->kikData.chats().isEmpty());
        return;
    }
    auto* node = phoneNode;
    QCOMPARE(node->device->udid, kUdidA);
    QCOMPARE(node->device->name, QStringLiteral("Ann's iPhone"));
    QCOMPARE(node->device->countryCode, QStringLiteral("262"));
    QCOMPARE(node->device->productVersion, QStringLiteral("15.7"));
    QCOMPARE(node->device->productType, QStringLiteral("iPhone13,2"));
    // The accepted password stays with the device for the transfer to it.
    QCOMPARE(node->device->passcode, encrypted ? KikPhone::password() : QString());
    QStringList chats;
    for (const auto* c : node->children)
        chats << c->name;
    QCOMPARE(chats, KikPhone::chatNames());
    QCOMPARE(node->kikData.messages().size(), KikPhone::messageBodies().size());
    const QModelIndex index = w->modelMain->indexOfItemNode(node);
    QVERIFY(w->ui->treeViewDS->isExpanded(index));
    QTRY_COMPARE(w->ui->treeViewDS->currentIndex(), index);
    // The mirror and the temporary backup stay for the transfer.
    QVERIFY(QFileInfo(node->device->kikRootDir().absoluteFilePath(QStringLiteral("cores/private/c1/kik.sqlite"))).size()
        > 0);
    QVERIFY(QFileInfo::exists(
        iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdidA + QStringLiteral("/Manifest.plist"))));
}

// The phone's mirror holds its whole history: it is read, and sorted for the
// list, off the window's thread behind a progress dialog, so that listing it
// when the phone's node becomes current takes no sort.
void tst_MainWindowDevice::phoneReadOffWindowThread()
{
    KikPhone phone(kUdidA);
    phone.spec.deviceName = QStringLiteral("Ann's iPhone");
    auto w = build();
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
    const qsizetype all = KikPhone::messageBodies().size();
    QMutex mutex;
    QList<qsizetype> wholeOnWindowThread;
    QList<qsizetype> wholeElsewhere;
    TestSwitches::get().sortObserver = [&](qsizetype n) {
        QMutexLocker lock(&mutex);
        if (n == all)
            (QThread::currentThread() == qApp->thread() ? wholeOnWindowThread : wholeElsewhere).append(n);
    };
    auto restore = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });
    attachAndRun(*w, phone);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    VERIFY_BOXES_ANSWERED(watcher, QStringList { notesText(QStringLiteral("How to?")) });
    QCOMPARE(deviceNames(*w), QStringList({ QStringLiteral("Ann's iPhone") }));
    auto* node = static_cast<_IOSDeviceItemNode*>(w->modelMain->rootDevice->children.first());
    QTRY_COMPARE(w->ui->treeViewDS->currentIndex(), w->modelMain->indexOfItemNode(node));
    TestSwitches::get().sortObserver = nullptr;

    QCOMPARE(wholeOnWindowThread, QList<qsizetype>());
    QCOMPARE(wholeElsewhere, QList<qsizetype> { all });
    QCOMPARE(w->modelSms->messages, node->kikData.sortedMessages(true));
}

void tst_MainWindowDevice::transferFromSource(MainWindow& w, const ModalWatcher& watcher, const QList<Mb2Step>& script)
{
    const QStringList targets = deviceNames(w);
    _IOSDeviceItemNode* source = addPhoneNode(w, kUdidB, QStringLiteral("Source"));
    makeCurrent(w, source);
    env.backup->clearRecord();
    if (!script.isEmpty())
        env.backup->setScript(script);
    const qsizetype before = Tips::answeredTexts().size();
    DataSourceSelForm::setNextAnswer(0); // the loaded phone, preselected
    Tips::setNextAnswer(QMessageBox::Ok); // the transfer's notes
    Tips::setNextAnswer(QMessageBox::Ok); // its success
    w.restoreMessages2IOS(source->kikData.messages());
    env.backup->waitIdle(20000);

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 0);
    QCOMPARE(DataSourceSelForm::listedEntries().value(0), targets);
    QCOMPARE(DataSourceSelForm::preselectedEntries().value(0), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), before + 2);
    QVERIFY2(texts.last().startsWith(QStringLiteral("Successfully transferred 1 messages to iPhone.")),
        qPrintable(texts.last()));
    QCOMPARE(env.backup->record().request, QStringLiteral("Restore"));
}

void tst_MainWindowDevice::loadedPasswordServesTransfer()
{
    // An encrypted phone asks for its password once while it loads; the
    // transfer to it later uses the remembered one.
    KikPhone phone(kUdidA);
    phone.encrypted = true;
    auto w = build();
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
    PasscodeDlg::setNextAnswer(KikPhone::password());
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);

    // From another phone's chat to the loaded one. It asks for no password:
    // a dialog that asked would take this cancel, and the transfer end there.
    PasscodeDlg::setNextAnswer(QString());
    transferFromSource(
        *w, watcher, { Mb2Step::download({ kUdidA + QStringLiteral("/Manifest.db") }, 10.0), Mb2Step::finalReport(0) });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(PasscodeDlg::pendingAnswers(), 1);
    QCOMPARE(Tips::answeredTexts().value(0), notesText(QStringLiteral("How to?")));
    QCOMPARE(env.backup->record().options.value(QStringLiteral("Password")).toString(), KikPhone::password());
    QCOMPARE(deviceNames(*w), QStringList({ QStringLiteral("Source") }));
}

void tst_MainWindowDevice::transferReachesLoadedPhone_data() { plainAndEncrypted(); }

void tst_MainWindowDevice::transferReachesLoadedPhone()
{
    // Loaded through its backup, the phone then takes the transfer's restore as phones do: it asks for the
    // backup's files, unlocks an encrypted one with the remembered password and keeps what it got.
    QFETCH(bool, encrypted);
    KikPhone phone(kUdidA);
    phone.encrypted = encrypted;
    auto w = build();
    ModalWatcher watcher;
    queueLoad(encrypted);
    attachAndRun(*w, phone);
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    QCOMPARE(phone.agent()->backups(), 1);

    transferFromSource(*w, watcher);
    if (QTest::currentTestFailed())
        return;
    // The phone took the merged store, as it lies in the computer's backup.
    const QString folder = iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdidA);
    const QString storeId = BackupFixture::fileId(
        QStringLiteral("AppDomainGroup-group.com.kik.chat"), QStringLiteral("cores/private/c1/kik.sqlite"));
    QFile store(folder + QLatin1Char('/') + storeId.left(2) + QLatin1Char('/') + storeId);
    QVERIFY(store.open(QIODevice::ReadOnly));
    const QByteArray digest = QCryptographicHash::hash(store.readAll(), QCryptographicHash::Sha1).toHex();
    bool took = false;
    for (const BackupPhone::Received& r : phone.agent()->received())
        took = took || (r.devicePath.endsWith(QLatin1String("/cores/private/c1/kik.sqlite")) && r.sha1 == digest);
    QVERIFY(took);

    // Plugged in again, the phone's next backup brings the transferred message back.
    // (The transfer took its node away already, as the user is asked to unplug it.)
    env.fake->detach(kUdidA);
    QTRY_COMPARE_WITH_TIMEOUT(w->deviceSubscribe.deviceCount.loadAcquire(), 0, 30000);
    queueLoad(encrypted);
    attachAndRun(*w, phone);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts().size(), 4); // the notes, the transfer's two boxes, the notes
    QCOMPARE(Tips::answeredTexts().last(), notesText(QStringLiteral("How to?")));
    // The transfer's refresh before its write was the second backup, its look at the phone before the restore the
    // third. The merge changed the computer's copy of the backup: the phone's next one is full again.
    QCOMPARE(phone.agent()->backups(), 4);
    QVERIFY(!phone.agent()->lastBackupIncremental());
    _IOSDeviceItemNode* node = nullptr;
    for (auto* child : w->modelMain->rootDevice->children) {
        auto* n = static_cast<_IOSDeviceItemNode*>(child);
        if (n->device && n->device->udid == kUdidA)
            node = n;
    }
    QVERIFY(node);
    QCOMPARE(node->kikData.messages().size(), KikPhone::messageBodies().size() + 1);
}

void tst_MainWindowDevice::transferNotHiddenByPhonesWal()
{
    // Kik keeps its store in WAL mode: the phone's backup carries a WAL that holds its latest messages. Restarted
    // after the transfer, the phone's store holds what it held and what was transferred, as the sqlite3 shell reads
    // it, with whatever lies beside it, from a full backup that libimobiledevice's own client makes.
    KikPhone phone(kUdidA);
    auto w = build();
    ModalWatcher watcher;
    queueLoad(false);
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    transferFromSource(*w, watcher);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(env.fake->log().contains(QStringLiteral("reboot ") + kUdidA));

    // Back from its restart; the window is gone, so that no load runs.
    w.reset();
    env.fake->attach(phone.spec);
    QTemporaryDir backups;
    QVERIFY(backups.isValid());
    const QPair<int, QString> made
        = idevicebackup2({ QStringLiteral("backup"), QStringLiteral("--full"), backups.path() });
    QVERIFY2(made.first == 0 && made.second.contains(QStringLiteral("Backup Successful.")), qPrintable(made.second));

    const QString folder = QDir(backups.path()).filePath(kUdidA);
    const auto store = [&folder](const QString& sql) {
        return TestTools::sqlite3LinesOfBackup(folder, QStringLiteral("AppDomainGroup-group.com.kik.chat"),
            QStringLiteral("cores/private/c1/kik.sqlite"), sql);
    };
    QCOMPARE(store(QStringLiteral("pragma integrity_check;")), QStringList { QStringLiteral("ok") });
    QStringList expected = KikPhone::messageBodies() << QStringLiteral("hello");
    expected.sort();
    QCOMPARE(store(QStringLiteral("select ZBODY from ZKIKMESSAGE order by ZBODY;")), expected);
}

void tst_MainWindowDevice::refusedRestoreGivesBack()
{
    // Find My iPhone is on: the phone refuses the transfer's restore (211) and takes nothing. The mirror and the
    // temporary backup are as they were before the write, the backup set aside for the write back in its place.
    KikPhone phone(kUdidA);
    auto w = build();
    ModalWatcher watcher;
    queueLoad(false);
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    const QString folder = iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdidA);
    const auto* node = static_cast<_IOSDeviceItemNode*>(w->modelMain->rootDevice->children.value(0));
    QVERIFY(node);
    const QDir kik = node->device->kikRootDir();
    phone.agent()->setFindMyIPhone(true);
    // The refreshed backup as the write finds it: read while the refresh copies Kik's files out of it. The
    // backup job's own index beside it (and its journal) is left out.
    const auto files = [](const QString& root) {
        QMap<QString, QByteArray> all = TestTools::snapshot(root);
        all.removeIf([](const auto& file) { return file.key().startsWith(QLatin1String("dname.sqlite")); });
        return all;
    };
    QMap<QString, QByteArray> backupBefore;
    std::atomic<bool> read { false };
    TestSwitches::get().beforeBackupFileCopy = [&](const QString&) {
        if (!read.exchange(true))
            backupBefore = files(folder);
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().beforeBackupFileCopy = nullptr; });

    _IOSDeviceItemNode* source = addPhoneNode(*w, kUdidB, QStringLiteral("Source"));
    makeCurrent(*w, source);
    DataSourceSelForm::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the transfer's notes
    Tips::setNextAnswer(QMessageBox::Ok); // the restore's error
    w->restoreMessages2IOS(source->kikData.messages());
    QVERIFY(env.backup->waitIdle(20000));
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QString box = Tips::answeredTexts().last();
    QVERIFY2(box.contains(QStringLiteral("Find My iPhone must be disabled before restoring")), qPrintable(box));
    QCOMPARE(env.backup->record().request, QStringLiteral("Restore"));
    QVERIFY(phone.agent()->received().isEmpty());
    QCOMPARE(deviceNames(*w), (QStringList { phone.spec.deviceName, QStringLiteral("Source") }));

    QVERIFY(read);
    QCOMPARE(files(folder), backupBefore);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".complete")));
    QStringList bodies = KikPhone::messageBodies();
    bodies.sort();
    const QString sql = QStringLiteral("select ZBODY from ZKIKMESSAGE order by ZBODY;");
    QCOMPARE(TestTools::sqlite3LinesOfBackup(folder, QStringLiteral("AppDomainGroup-group.com.kik.chat"),
                 QStringLiteral("cores/private/c1/kik.sqlite"), sql),
        bodies);
    // The mirror's store, read from a copy with its side files.
    QTemporaryDir copy;
    QVERIFY(copy.isValid());
    for (const QString& name :
        { QStringLiteral("kik.sqlite"), QStringLiteral("kik.sqlite-wal"), QStringLiteral("kik.sqlite-shm") }) {
        const QString from = kik.absoluteFilePath(QStringLiteral("cores/private/c1/") + name);
        QVERIFY2(!QFileInfo::exists(from) || QFile::copy(from, copy.filePath(name)), qPrintable(from));
    }
    QCOMPARE(TestTools::sqlite3Lines(copy.filePath(QStringLiteral("kik.sqlite")), sql), bodies);
}

void tst_MainWindowDevice::changedPasswordAskedBeforeRefresh()
{
    // The phone's backup password changes after its load. Nothing waits on the user between the transfer's
    // refresh and its restore (a message the phone receives then is overwritten): the password dialog comes before
    // the backup that the write goes into, and the restore follows it.
    KikPhone phone(kUdidA);
    phone.encrypted = true;
    phone.spec.willEncrypt = true;
    auto w = build();
    ModalWatcher watcher;
    queueLoad(true);
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    const QString changed = QStringLiteral("changed on the phone");
    const QPair<int, QString> changepw
        = idevicebackup2({ QStringLiteral("changepw"), KikPhone::password(), changed, env.scratch.path() });
    QVERIFY2(changepw.second.contains(QStringLiteral("Backup encryption password has been changed successfully.")),
        qPrintable(changepw.second));

    // The phone's requests and the password dialog, in the order they came.
    QMutex lock;
    QStringList order;
    const auto note = [&lock, &order](const QString& what) {
        QMutexLocker locked(&lock);
        order << what;
    };
    env.backup->setScript(
        { Mb2Step::then([note, agent = phone.agent(), work = env.scratch.filePath(QStringLiteral("bk-") + kUdidA)](
                            const Mb2Record& rec) {
            note(rec.request);
            return agent->answer(rec, work);
        }) });
    watcher.answer(
        ModalWatcher::Kind::Dialog, QStringLiteral("PasscodeDlg"),
        [note, changed](QWidget* dlg) {
            note(QStringLiteral("password dialog"));
            dlg->findChild<QLineEdit*>(QStringLiteral("txtPasscode"))->setText(changed);
            dlg->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
        },
        QStringLiteral("type the new password"));
    _IOSDeviceItemNode* source = addPhoneNode(*w, kUdidB, QStringLiteral("Source"));
    makeCurrent(*w, source);
    DataSourceSelForm::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the transfer's notes
    Tips::setNextAnswer(QMessageBox::Ok); // its success
    w->restoreMessages2IOS(source->kikData.messages());
    QVERIFY(watcher.waitForAnswers(60000));
    QVERIFY(env.backup->waitIdle(20000));
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QString success = Tips::answeredTexts().last();
    QVERIFY2(success.startsWith(QStringLiteral("Successfully transferred 1 messages to iPhone.")), qPrintable(success));

    QMutexLocker locked(&lock);
    const qsizetype asked = order.indexOf(QStringLiteral("password dialog"));
    QVERIFY2(asked >= 0, qPrintable(order.join(QLatin1Char(' '))));
    // After the dialog: the backup the write goes into, the look at the phone before the restore, the restore.
    QCOMPARE(order.mid(asked),
        (QStringList { QStringLiteral("password dialog"), QStringLiteral("Backup"), QStringLiteral("Backup"),
            QStringLiteral("Restore") }));
    QCOMPARE(env.backup->record().options.value(QStringLiteral("Password")).toString(), changed);
    QVERIFY(!phone.agent()->received().isEmpty());
}

void tst_MainWindowDevice::transferKeepsWhatPhoneReceived_data() { plainAndEncrypted(); }

void tst_MainWindowDevice::transferKeepsWhatPhoneReceived()
{
    // The phone receives a message after its load; a transfer of three messages from another phone then restores
    // them together with it, each once.
    QFETCH(bool, encrypted);
    KikPhone phone(kUdidA);
    phone.encrypted = encrypted;
    auto w = build();
    ModalWatcher watcher;
    queueLoad(encrypted);
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    const QString received = QStringLiteral("received after the load");
    try {
        phone.addMessageThrow(KikPhone::chatNames().first(), received);
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }

    _IOSDeviceItemNode* source
        = w->modelMain->addIOSDevice(WindowTestTools::phoneDevice(QStringLiteral("Source"), kUdidB));
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Sid")), b.at(600));
    const QStringList sent { QStringLiteral("sent 1"), QStringLiteral("sent 2"), QStringLiteral("sent 3") };
    for (int i = 0; i < sent.size(); ++i)
        b.message(chat, b.at(10 * (i + 1)), sent.at(i), i == 1);
    source->kikData = b.data;
    w->modelMain->listChats(source);
    makeCurrent(*w, source);
    DataSourceSelForm::setNextAnswer(0); // the loaded phone, preselected
    Tips::setNextAnswer(QMessageBox::Ok); // the transfer's notes
    Tips::setNextAnswer(QMessageBox::Ok); // its success
    // The transfer asks for no password: one asked would take this cancel.
    PasscodeDlg::setNextAnswer(QString());
    w->restoreMessages2IOS(source->kikData.messages());
    QVERIFY(env.backup->waitIdle(20000));
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(DataSourceSelForm::listedEntries(), QList<QStringList> { { phone.spec.deviceName } });
    QCOMPARE(DataSourceSelForm::preselectedEntries(), QList<int> { 0 });
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 0);
    QCOMPARE(PasscodeDlg::pendingAnswers(), 1);
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 3);
    QVERIFY2(texts.last().startsWith(QStringLiteral("Successfully transferred 3 messages to iPhone.")),
        qPrintable(texts.last()));

    QStringList now;
    try {
        now = phone.messagesNowThrow();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    for (const QString& body : KikPhone::messageBodies() + sent + QStringList { received })
        QVERIFY2(now.count(body) == 1, qPrintable(body + QStringLiteral(" in: ") + now.join(QLatin1Char('|'))));
    QCOMPARE(now.size(), KikPhone::messageBodies().size() + sent.size() + 1);
    // The refresh was the phone's second backup, incremental as a load's; so was the look at the phone before
    // the restore, the third.
    QCOMPARE(phone.agent()->backups(), 3);
    QVERIFY(phone.agent()->lastBackupIncremental());
}

void tst_MainWindowDevice::transferKeepsWhatArrivesDuringIt_data()
{
    QTest::addColumn<bool>("encrypted");
    // "after the refresh": one message right after the phone read its files for the refresh, one once the
    // restore began. "after every backup": one after each backup the phone makes. "every half second": one
    // every half second throughout.
    QTest::addColumn<QString>("arrivals");
    for (const bool encrypted : { false, true }) {
        const char* kind = encrypted ? "encrypted" : "plain";
        for (const char* arrivals : { "after the refresh", "after every backup", "every half second" })
            QTest::addRow("%s, %s", kind, arrivals) << encrypted << QString::fromLatin1(arrivals);
    }
}

void tst_MainWindowDevice::transferKeepsWhatArrivesDuringIt()
{
    // The phone keeps receiving while a transfer runs. Everything it holds when the transfer last looks at its
    // Kik files before the restore is on it after the restart; what arrives later is lost to the restore, and the
    // test tells how much. A phone that changes at every look is given up on, with a box and no restore. No key
    // derivation runs after the refresh began: the refreshed backups reuse the key.
    QFETCH(bool, encrypted);
    QFETCH(QString, arrivals);
    KikPhone phone(kUdidA);
    phone.encrypted = encrypted;
    auto w = build();
    ModalWatcher watcher;
    queueLoad(encrypted);
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);

    QMutex lock;
    QStringList arrived;
    QStringList order; // the phone's requests and the key derivations, as they came
    qsizetype beforeLastLook = 0; // messages the phone held when its last backup read its files
    qsizetype beforeRestore = -1; // and when the restore began
    QString failure;
    const auto receive = [&] { // lock held
        const QString body = QStringLiteral("arrived %1").arg(arrived.size() + 1);
        try {
            phone.addMessageThrow(KikPhone::chatNames().first(), body);
            arrived << body;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    };
    env.backup->setScript({ Mb2Step::then(
        [&, agent = phone.agent(), work = env.scratch.filePath(QStringLiteral("bk-") + kUdidA)](const Mb2Record& rec) {
            QMutexLocker locked(&lock);
            order << rec.request;
            if (rec.request == QLatin1String("Backup"))
                beforeLastLook = arrived.size();
            else if (rec.request == QLatin1String("Restore"))
                beforeRestore = arrived.size();
            const QList<Mb2Step> steps = agent->answer(rec, work); // the phone's files as they are now
            const bool refresh = rec.request == QLatin1String("Backup") && order.count(QStringLiteral("Backup")) == 1;
            if ((arrivals == QLatin1String("after the refresh") && (refresh || rec.request == QLatin1String("Restore")))
                || (arrivals == QLatin1String("after every backup") && rec.request == QLatin1String("Backup")))
                receive();
            return steps;
        }) });
    TestSwitches::get().beforeKeyDerivation = [&lock, &order] {
        QMutexLocker locked(&lock);
        order << QStringLiteral("key derivation");
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().beforeKeyDerivation = nullptr; });
    std::atomic<bool> stop { false };
    std::thread steady;
    if (arrivals == QLatin1String("every half second")) {
        steady = std::thread([&] {
            while (!stop) {
                {
                    QMutexLocker locked(&lock);
                    receive();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the phone's pace, not a wait
            }
        });
    }
    const auto stopSteady = qScopeGuard([&] {
        stop = true;
        if (steady.joinable())
            steady.join();
    });

    _IOSDeviceItemNode* source = addPhoneNode(*w, kUdidB, QStringLiteral("Source"));
    makeCurrent(*w, source);
    DataSourceSelForm::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the transfer's notes
    Tips::setNextAnswer(QMessageBox::Ok); // its success, or that it gave up
    PasscodeDlg::setNextAnswer(QString()); // no password is asked: one asked would take this cancel
    w->restoreMessages2IOS(source->kikData.messages());
    QVERIFY(env.backup->waitIdle(20000));
    stop = true;
    if (steady.joinable())
        steady.join();

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(PasscodeDlg::pendingAnswers(), 1);
    QMutexLocker locked(&lock);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 3);
    const qsizetype refresh = order.indexOf(QStringLiteral("Backup"));
    QVERIFY2(refresh >= 0, qPrintable(order.join(QLatin1Char(' '))));
    QVERIFY2(!order.mid(refresh).contains(QStringLiteral("key derivation")), qPrintable(order.join(QLatin1Char(' '))));
    order.removeAll(QStringLiteral("key derivation"));

    const QString gaveUp = QStringLiteral(
        "The iPhone \"%1\" kept receiving Kik messages while the transfer was writing, so nothing was transferred. "
        "Please turn on Airplane Mode on the iPhone and try the transfer again.")
                               .arg(phone.spec.deviceName);
    const bool success = texts.last().startsWith(QStringLiteral("Successfully transferred 1 messages to iPhone."));
    QVERIFY2(success || texts.last().contains(gaveUp), qPrintable(texts.last()));
    const QString backups = QStringLiteral("Backup");
    if (arrivals == QLatin1String("after the refresh")) {
        // The refresh, the look that finds the message, the look that finds nothing new, the restore.
        QVERIFY(success);
        QCOMPARE(order, (QStringList { backups, backups, backups, QStringLiteral("Restore") }));
    } else if (arrivals == QLatin1String("after every backup")) {
        // The refresh and three looks, each finding a new message; then the transfer gives up.
        QVERIFY2(!success, qPrintable(texts.last()));
        QCOMPARE(order, (QStringList { backups, backups, backups, backups }));
    }

    QStringList now;
    try {
        now = phone.messagesNowThrow();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    // Whatever the phone held before the restore began (all it got, when none began) is on it.
    const qsizetype kept = success ? beforeLastLook : arrived.size();
    if (arrivals != QLatin1String("every half second"))
        QCOMPARE(kept, success ? beforeRestore : arrived.size());
    for (const QString& body : KikPhone::messageBodies() + arrived.mid(0, kept))
        QVERIFY2(now.count(body) == 1, qPrintable(body + QStringLiteral(" in: ") + now.join(QLatin1Char('|'))));
    QCOMPARE(now.count(QStringLiteral("hello")), success ? 1 : 0);
    qsizetype lost = 0;
    for (const QString& body : arrived)
        lost += now.contains(body) ? 0 : 1;
    qInfo("%lld of %lld messages that reached the phone during the transfer were lost (they came after its last "
          "look before the restore); the transfer %s",
        static_cast<long long>(lost), static_cast<long long>(arrived.size()), success ? "succeeded" : "gave up");
    // The notes asked the user to keep the phone offline until it restarts.
    QVERIFY2(texts.at(1).contains(QStringLiteral("<b>Airplane Mode</b>")), qPrintable(texts.at(1)));
}

void tst_MainWindowDevice::restoreEndsWithRestart()
{
    // Having taken the whole backup, the phone restarts to apply it. The window may learn that it went away before
    // the restore job has told its end: the transfer still ends as a success, not as a phone gone mid-way.
    KikPhone phone(kUdidA);
    auto w = build();
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
    attachAndRun(*w, phone);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    std::atomic<bool> announced { false };
    phone.agent()->setHoldUntil([this, &announced, devices = &w->deviceSubscribe.deviceCount] {
        // The transfer's refresh before its write is a backup: only the restore is held.
        if (env.backup->record().request != QLatin1String("Restore"))
            return true;
        // The event of the restart comes first; the final report follows once the window has had it.
        if (!announced.exchange(true))
            env.fake->announceDetach(kUdidA);
        return devices->loadAcquire() == 0;
    });
    transferFromSource(*w, watcher);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(announced);
    QVERIFY(!phone.agent()->received().isEmpty());
    QCOMPARE(deviceNames(*w), QStringList({ QStringLiteral("Source") }));
    // The notes, the transfer's notes and its success: no box of a phone gone.
    QCOMPARE(Tips::answeredTexts().size(), 3);
    for (const QString& text : Tips::answeredTexts())
        QVERIFY2(!text.contains(QStringLiteral("was disconnected")), qPrintable(text));
    env.fake->endConnections(kUdidA);
}

void tst_MainWindowDevice::secondLoadIsIncremental_data() { plainAndEncrypted(); }

void tst_MainWindowDevice::secondLoadIsIncremental()
{
    // Plugged in again, the phone finds its last backup on the computer and sends only what changed; the chats
    // load from the backup the two runs made together.
    QFETCH(bool, encrypted);
    KikPhone phone(kUdidA);
    phone.encrypted = encrypted;
    phone.otherAppFiles = 300;
    auto w = build();
    ModalWatcher watcher;
    for (int load = 1; load <= 2; ++load) {
        queueLoad(encrypted);
        attachAndRun(*w, phone);
        QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
        QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
        // Each load said its notes and nothing more.
        VERIFY_BOXES_ANSWERED(watcher, QStringList(load, notesText(QStringLiteral("How to?"))));
        QCOMPARE(phone.agent()->backups(), load);
        QCOMPARE(phone.agent()->lastBackupIncremental(), load == 2);
        QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
        auto* node = static_cast<_IOSDeviceItemNode*>(w->modelMain->rootDevice->children.first());
        QStringList chats;
        for (const auto* c : node->children)
            chats << c->name;
        QCOMPARE(chats, KikPhone::chatNames());
        QCOMPARE(node->kikData.messages().size(), KikPhone::messageBodies().size());
        env.fake->detach(kUdidA);
        QTRY_VERIFY_WITH_TIMEOUT(w->modelMain->rootDevice->children.isEmpty(), 30000);
    }
}

void tst_MainWindowDevice::trustBox_data()
{
    QTest::addColumn<int>("answer"); // what the phone answers a pairing with, until the user taps Trust
    QTest::addColumn<QStringList>("presses"); // the Trust boxes' buttons
    QTest::addColumn<int>("trustAt"); // the box during which the user taps Trust on the phone; -1: never
    QTest::addColumn<QString>("ask"); // what the boxes ask for

    QTest::newRow("Retry while the prompt is pending, then Trust")
        << int(PairAnswer::DialogPending) << QStringList({ QStringLiteral("Retry"), QStringLiteral("Retry") }) << 1
        << kTrustText;
    QTest::newRow("Abort") << int(PairAnswer::DialogPending) << QStringList({ QStringLiteral("Abort") }) << -1
                           << kTrustText;
    QTest::newRow("Don't Trust, Retry, Abort")
        << int(PairAnswer::UserDenied) << QStringList({ QStringLiteral("Retry"), QStringLiteral("Abort") }) << -1
        << kTrustText;
    // A locked phone shows no Trust prompt: each box says to unlock it.
    QTest::newRow("locked, Retry, then unlocked and Trust")
        << int(PairAnswer::PasswordProtected) << QStringList({ QStringLiteral("Retry"), QStringLiteral("Retry") }) << 1
        << kUnlockText;
    QTest::newRow("locked, Abort") << int(PairAnswer::PasswordProtected) << QStringList({ QStringLiteral("Abort") })
                                   << -1 << kUnlockText;
}

void tst_MainWindowDevice::trustBox()
{
    QFETCH(int, answer);
    QFETCH(QStringList, presses);
    QFETCH(int, trustAt);
    QFETCH(QString, ask);
    const bool loads = trustAt >= 0;

    KikPhone phone(kUdidA);
    phone.spec.trusted = false;
    // A phone keeps its trust when it is plugged in again: this one trusts no
    // computer yet, whatever an earlier case left.
    env.fake->setTrusted(kUdidA, false);

    auto w = build();
    ModalWatcher watcher;
    for (int i = 0; i < presses.size(); ++i) {
        const bool retry = presses.at(i) == QLatin1String("Retry");
        watcher.pressButton(retry ? QMessageBox::Retry : QMessageBox::Abort, [this, i, trustAt](QWidget*) {
            if (i == trustAt)
                env.fake->setPairAnswer(kUdidA, PairAnswer::Accept);
        });
    }
    watcher.pressButton(QMessageBox::Ok); // the notes, or the pairing error
    attachAndRun(*w, phone, [&] { env.fake->setPairAnswer(kUdidA, PairAnswer(answer)); });

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(watcher.pendingAnswers(), 0);
    const QList<ModalWatcher::Shown> boxes = watcher.shown(ModalWatcher::Kind::MessageBox);
    QCOMPARE(boxes.size(), presses.size() + 1);
    for (int i = 0; i < presses.size(); ++i) {
        // The title line comes first, then the text as written.
        QVERIFY2(boxes.at(i).text.endsWith(ask), qPrintable(boxes.at(i).text));
        QVERIFY(boxes.at(i).text.contains(QStringLiteral("Vellomarine Pardolex")));
        QCOMPARE(boxes.at(i).icon, int(QMessageBox::Warning));
        QCOMPARE(boxes.at(i).buttons, QStringList({ QStringLiteral("Abort"), QStringLiteral("Retry") }));
    }
    QCOMPARE(env.fake->hasPairRecord(kUdidA), loads);
    const QString last = boxes.last().text;
    if (loads) {
        QCOMPARE(last, notesText(QStringLiteral("How to?")));
        QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    } else {
        // The pairing error, with what the phone answered.
        QVERIFY2(last.contains(QStringLiteral("Error detail: ")), qPrintable(last));
        const char* said = answer == int(PairAnswer::UserDenied) ? "UserDeniedPairing"
            : answer == int(PairAnswer::PasswordProtected)       ? "PasswordProtected"
                                                                 : "PairingDialogResponsePending";
        QVERIFY2(last.contains(QLatin1String(said)), qPrintable(last));
        QVERIFY(w->modelMain->rootDevice->children.isEmpty());
        QCOMPARE(env.backup->record().connections, 0);
    }
}

void tst_MainWindowDevice::notesLink()
{
    // With the web service's host set, "How to?" links to its tutorial page
    // where the platform's notes have one, and a link in the box goes to the
    // one opener.
    KikPhone phone(kUdidA);
    phone.spec.cloudBackupEnabled = true; // ends the flow after the notes
    auto w = build(); // its daily requests go nowhere
    AppSettings::setWebServiceHost(QStringLiteral("127.0.0.1:9"));
    ModalWatcher watcher;
    bool opensItself = true;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget* box) {
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        opensItself = label->openExternalLinks();
        emit label->linkActivated(QStringLiteral("http://127.0.0.1:9/tutorial/encrypt-iphone-backup.html"));
    });
    watcher.pressButton(QMessageBox::Ok);
    attachAndRun(*w, phone);
    QVERIFY(watcher.problems().isEmpty());
    const QString url = AppSettings::webServiceUrl(QStringLiteral("/tutorial/encrypt-iphone-backup.html"));
    QVERIFY(url.startsWith(QStringLiteral("http://127.0.0.1:9/")));
    QCOMPARE(watcher.messageTexts().value(0), notesText(QStringLiteral("<a href=\"%1\">How to?</a>").arg(url)));
    QVERIFY(!opensItself);
    QCOMPARE(env.opened->urls, QList<QUrl>({ QUrl(url) }));
}

void tst_MainWindowDevice::eventsWaitForStalledBackup()
{
    // While the first phone's backup runs (the fake stalls before its final
    // report), a second phone is attached and the first unplugged: the first
    // load ends with the box of a phone that went away, then the second runs.
    // The fake holds the first backup until both events have reached the
    // window: this slot's call is queued after the window's own.
    std::atomic<bool> eventsArrived { false };
    KikPhone first(kUdidA);
    first.spec.deviceName = QStringLiteral("First");
    first.holdUntil = [&eventsArrived] { return eventsArrived.load(); };
    KikPhone second(kUdidB);
    second.spec.deviceName = QStringLiteral("Second");

    auto w = build();
    connect(&w->deviceSubscribe, &MobiledeviceSubscribe::kickDevice, this, [&eventsArrived](const QString& udid) {
        if (udid == kUdidA)
            eventsArrived = true;
    });
    TreeLog tree;
    watchTree(*w, tree);
    ModalWatcher watcher;
    QStringList notesSeenDuringFirst;
    bool secondSent = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
        if (secondSent || env.backup->record().request.isEmpty())
            return;
        // The first backup has begun: the second phone gets its own script.
        secondSent = true;
        preparePhone(second);
        env.fake->attach(second.spec);
        env.fake->detach(kUdidA);
    });
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) { poll.start(); });
    watcher.pressButton(QMessageBox::Ok); // the first phone went away
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) { notesSeenDuringFirst = deviceNames(*w); });
    attachAndRun(*w, first);
    QTRY_VERIFY_WITH_TIMEOUT(w->deviceSubscribe.deviceCount.loadAcquire() == 1 && watcher.pendingAnswers() == 0, 30000);
    // The second phone's flow goes on after its notes, to its node.
    QTRY_VERIFY_WITH_TIMEOUT(
        !tree.states.isEmpty() && tree.states.last() == QStringList { QStringLiteral("Second") }, 30000);
    env.backup->waitIdle(20000);
    poll.stop();

    QVERIFY(secondSent);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    const QStringList texts = watcher.messageTexts();
    QCOMPARE(texts.size(), 3);
    QCOMPARE(texts.at(0), notesText(QStringLiteral("How to?")));
    QVERIFY2(texts.at(1).contains(QStringLiteral("The iPhone \"First\" was disconnected.")), qPrintable(texts.at(1)));
    // The second phone's flow began only once the first had ended, without a node.
    QCOMPARE(texts.at(2), notesText(QStringLiteral("How to?")));
    QCOMPARE(notesSeenDuringFirst, QStringList());
    const QList<QStringList> expected = { { QStringLiteral("Second") } };
    QCOMPARE(tree.states, expected);
}

void tst_MainWindowDevice::eventDuringConstructorBox()
{
    // A phone attached before start is reported while the constructor shows
    // the error of an unreadable "virtual_ios" folder.
    const QString broken = g_dataSaveDir().absoluteFilePath(QStringLiteral("virtual_ios/broken/vellomarine-kik.db"));
    QDir().mkpath(QFileInfo(broken).absolutePath());
    {
        QFile f(broken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    KikPhone phone(kUdidA);
    phone.spec.deviceName = QStringLiteral("Early");
    preparePhone(phone);
    env.fake->attach(phone.spec);

    ModalWatcher watcher;
    bool constructed = false;
    int countInBox = -1;
    bool constructedAtNotes = false;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) {
        [[maybe_unused]] const bool ok = QTest::qWaitFor([&] { return env.fake->listenerCount() > 0; }, 10000);
        // The phone's event reaches this box's loop. It is counted just before
        // it is sent: a count already there is an event already queued to the
        // window; without one, the event comes later.
        MainWindow* window = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            window = window ? window : qobject_cast<MainWindow*>(top);
        QVERIFY(window);
        auto sent = std::make_shared<std::atomic<bool>>(false);
        connect(
            &window->deviceSubscribe, &MobiledeviceSubscribe::newDevice, this, [sent] { *sent = true; },
            Qt::DirectConnection);
        if (window->deviceSubscribe.deviceCount.loadAcquire() == 0)
            QVERIFY(QTest::qWaitFor([&] { return sent->load(); }, 10000));
        WindowTestTools::deliverPostedEvents();
        countInBox = int(watcher.shown(ModalWatcher::Kind::MessageBox).size());
    });
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) { constructedAtNotes = constructed; });
    auto w = std::make_unique<MainWindow>();
    WindowTestTools::holdStartTip(*w);
    constructed = true;
    QCOMPARE(countInBox, 1); // only the error box while it was open
    // nothing more before construction ended
    QCOMPARE(int(watcher.shown(ModalWatcher::Kind::MessageBox).size()), 1);
    QTRY_VERIFY_WITH_TIMEOUT(deviceNames(*w).contains(QStringLiteral("Early")), 30000);
    env.backup->waitIdle(20000);
    QVERIFY(watcher.problems().isEmpty());
    QVERIFY(constructedAtNotes);
    const QStringList texts = watcher.messageTexts();
    QCOMPARE(texts.size(), 2);
    QVERIFY(texts.at(0).contains(QStringLiteral("An Error Occurred.")));
    QCOMPARE(texts.at(1), notesText(QStringLiteral("How to?")));
    QCOMPARE(deviceNames(*w), QStringList({ QStringLiteral("broken"), QStringLiteral("Early") }));
}

void tst_MainWindowDevice::heldAttachOfUnpluggedPhone()
{
    // A phone plugged in and out while a box of another flow is open: its
    // attach, handled afterwards, finds no phone and ends with the box of a
    // phone that went away, named by its UDID (it never gave its name).
    auto w = build();
    KikPhone phone(kUdidA);
    preparePhone(phone);
    DeliveredEvents delivered(w->deviceSubscribe);
    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) {
        env.fake->attach(phone.spec);
        [[maybe_unused]] bool seen = QTest::qWaitFor([&] { return delivered.count == 1; }, 10000);
        env.fake->detach(kUdidA);
        seen = QTest::qWaitFor([&] { return delivered.count == 2; }, 10000);
    });
    watcher.pressButton(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miClearCache"));
    QVERIFY(watcher.waitForAnswers(30000));
    WindowTestTools::deliverPostedEvents();
    QCOMPARE(delivered.count, 2);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    const QStringList texts = watcher.messageTexts();
    QCOMPARE(texts.size(), 2);
    QVERIFY2(texts.at(1).contains(QStringLiteral("The iPhone \"%1\" was disconnected.").arg(kUdidA)),
        qPrintable(texts.at(1)));
    QVERIFY(w->modelMain->rootDevice->children.isEmpty());
    QCOMPARE(env.backup->record().connections, 0);
}

void tst_MainWindowDevice::detachWaitsForFlow()
{
    // The phone's node is there from an earlier load; its detach arrives
    // while a box of another flow is open. (Its attach ends at the iCloud
    // warning.)
    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    makeCurrent(*w, node);
    KikPhone phone(kUdidA);
    phone.spec.cloudBackupEnabled = true;
    {
        ModalWatcher early; // closes a box the switch was not told about
        Tips::setNextAnswer(QMessageBox::Ok); // the notes
        Tips::setNextAnswer(QMessageBox::Ok); // the iCloud warning
        attachAndRun(*w, phone);
        QCOMPARE(promptsShown(early), QStringList());
        QCOMPARE(Tips::pendingAnswers(), 0);
        QCOMPARE(Tips::answeredTexts().size(), 2);
        QVERIFY2(Tips::answeredTexts().at(1).contains(kICloud), qPrintable(Tips::answeredTexts().at(1)));
    }

    DeliveredEvents delivered(w->deviceSubscribe);
    ModalWatcher watcher;
    QStringList insideBox;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) {
        env.fake->detach(kUdidA);
        // The queued event reaches this nested loop.
        [[maybe_unused]] const bool gone = QTest::qWaitFor([&] { return delivered.count == 1; }, 10000);
        insideBox = deviceNames(*w);
    });
    QMetaObject::invokeMethod(w.get(), "miClearCache");
    QCOMPARE(delivered.count, 1);
    QVERIFY(watcher.problems().isEmpty());
    QCOMPARE(watcher.messageTexts(), QStringList({ QStringLiteral("Successfully cleared cache files.") }));
    QCOMPARE(insideBox, QStringList({ QStringLiteral("Phone A") }));
    // Handled once the flow has returned.
    QTRY_VERIFY(w->modelMain->rootDevice->children.isEmpty());
    QVERIFY(!w->ui->treeViewDS->currentIndex().isValid());
}

void tst_MainWindowDevice::heldUntilFlowReturns_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<int>("kind"); // the flow's first window: ModalWatcher::Kind
    QTest::addColumn<QString>("choose"); // a menu's entry to choose; empty: the window is closed
    QTest::addColumn<bool>("fromEventThread"); // as the subscription sends it; else on the GUI thread
    struct Flow
    {
        const char* tag;
        const char* slot;
        ModalWatcher::Kind kind;
        const char* choose;
    };
    const Flow flows[] = {
        { "box", "miClearCache", ModalWatcher::Kind::MessageBox, "" },
        { "dialog", "miAbout", ModalWatcher::Kind::Dialog, "" },
        { "menu", "onMainTreeContextMenu", ModalWatcher::Kind::Menu, "" },
        { "file dialog", "miExportAll", ModalWatcher::Kind::FileDialog, "" },
        // The event comes as the menu closes; the flow goes on with a dialog.
        { "menu, then a file dialog", "onMainTreeContextMenu", ModalWatcher::Kind::Menu, "Export Messages to File" },
    };
    for (const Flow& f : flows) {
        for (const bool thread : { true, false }) {
            QTest::addRow("%s, %s", f.tag, thread ? "from the event thread" : "on the GUI thread")
                << QByteArray(f.slot) << int(f.kind) << QString::fromLatin1(f.choose) << thread;
        }
    }
}

void tst_MainWindowDevice::heldUntilFlowReturns()
{
    // No slot says that it is a flow. The detach is sent as the flow's first
    // window is answered, queued behind the answer: from the event thread it
    // reaches the window in the turn that closes the window, before the loop
    // has ended; on the GUI thread it arrives while the window is shown.
    QFETCH(QByteArray, slot);
    QFETCH(int, kind);
    QFETCH(QString, choose);
    QFETCH(bool, fromEventThread);
    auto w = build();
    makeCurrent(*w, addPhoneNode(*w, kUdidA, QStringLiteral("Phone A")));

    MainWindow* window = w.get();
    auto detach = [window, fromEventThread] {
        if (!fromEventThread) {
            emit window->deviceSubscribe.kickDevice(kUdidA);
            return;
        }
        // Queued to the window before join() returns.
        std::thread sender([window] { emit window->deviceSubscribe.kickDevice(kUdidA); });
        sender.join();
    };
    auto answer = [choose](QWidget* shown) {
        if (auto* menu = qobject_cast<QMenu*>(shown)) {
            for (QAction* a : menu->actions()) {
                if (!choose.isEmpty() && a->text().remove(QLatin1Char('&')) == choose) {
                    menu->setActiveAction(a);
                    QTest::keyClick(menu, Qt::Key_Return);
                    return;
                }
            }
            menu->close();
        } else if (auto* dialog = qobject_cast<QDialog*>(shown)) {
            dialog->reject();
        }
    };
    QStringList insideFlow;
    ModalWatcher watcher;
    watcher.answer(
        ModalWatcher::Kind(kind), QString(),
        [&, answer, detach](QWidget* shown) {
            QMetaObject::invokeMethod(
                shown,
                [target = QPointer<QWidget>(shown), answer] {
                    if (target)
                        answer(target);
                },
                Qt::QueuedConnection);
            detach();
            insideFlow = deviceNames(*window);
        },
        QStringLiteral("answer, with a detach behind"));
    if (!choose.isEmpty())
        watcher.typeFileName(QString());

    QVERIFY(QMetaObject::invokeMethod(w.get(), slot.constData()));
    const QStringList flowReturned = deviceNames(*w);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(watcher.pendingAnswers(), 0);
    QCOMPARE(insideFlow, QStringList({ QStringLiteral("Phone A") }));
    QCOMPARE(flowReturned, QStringList({ QStringLiteral("Phone A") }));
    // Handled once the flow has returned.
    QTRY_VERIFY(w->modelMain->rootDevice->children.isEmpty());
    QVERIFY(!w->ui->treeViewDS->currentIndex().isValid());
}

void tst_MainWindowDevice::unplugDuringLoad_data()
{
    QTest::addColumn<QString>("step"); // where the phone is unplugged
    QTest::newRow("Trust box") << "trust";
    QTest::newRow("notes box") << "notes";
    QTest::newRow("backup") << "backup";
    // The computer learns of the unplug from the event while the backup's link is still open: the cancel of the
    // unplug reaches the backup before any failure of the link does.
    QTest::newRow("backup, the event first") << "backup-event";
    QTest::newRow("password dialog") << "password";
}

void tst_MainWindowDevice::unplugDuringLoad()
{
    QFETCH(QString, step);
    KikPhone phone(kUdidA);
    phone.spec.deviceName = QStringLiteral("Gone <Phone>");
    stopAtPrompt(phone, step);
    // Unplugged while a prompt is open: a real window, and the one box after
    // it takes an answer queued while it is open.
    auto unplug = [this](QWidget*) {
        env.fake->detach(kUdidA);
        Tips::setNextAnswer(QMessageBox::Ok);
    };
    // The backup has sent all its files and waits before its final report.
    std::atomic<bool> unplugged { false };
    // With the event first, the phone's connections end once the window's
    // listener has had the event, as a real cable pull closes them a moment
    // later; left open, the job would wait out the backup service's timeout.
    std::atomic<QAtomicInt*> windowDevices { nullptr };
    std::atomic<bool> connectionsEnded { false };
    const bool backup = step.startsWith(QLatin1String("backup"));
    if (backup) {
        const bool eventFirst = step == QLatin1String("backup-event");
        phone.holdUntil = [this, &unplugged, &windowDevices, &connectionsEnded, eventFirst] {
            if (!unplugged.exchange(true)) {
                if (eventFirst)
                    env.fake->announceDetach(kUdidA);
                else
                    env.fake->detach(kUdidA);
            } else if (eventFirst && !connectionsEnded) {
                const QAtomicInt* devices = windowDevices.load();
                if (devices && devices->loadAcquire() == 0) {
                    connectionsEnded = true;
                    env.fake->endConnections(kUdidA);
                }
            }
            return false;
        };
    }

    auto w = build();
    windowDevices = &w->deviceSubscribe.deviceCount;
    ModalWatcher watcher;
    if (step == QLatin1String("trust")) {
        watcher.pressButton(QMessageBox::Retry, unplug);
    } else if (step == QLatin1String("notes")) {
        watcher.pressButton(QMessageBox::Ok, unplug);
    } else {
        Tips::setNextAnswer(QMessageBox::Ok); // the notes
        if (step == QLatin1String("password")) {
            watcher.answer(
                ModalWatcher::Kind::Dialog, QStringLiteral("PasscodeDlg"),
                [unplug](QWidget* dlg) {
                    unplug(dlg);
                    dlg->findChild<QLineEdit*>(QStringLiteral("txtPasscode"))->setText(KikPhone::password());
                    dlg->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
                },
                QStringLiteral("unplug, then type the password"));
        } else {
            Tips::setNextAnswer(QMessageBox::Ok); // the one box
        }
    }
    attachStoppingAt(phone, step);
    QTRY_VERIFY_WITH_TIMEOUT(watcher.pendingAnswers() == 0 && Tips::pendingAnswers() == 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(w->deviceSubscribe.deviceCount.loadAcquire(), 0, 30000);
    QVERIFY(env.backup->waitIdle(20000));
    env.fake->endConnections(kUdidA);

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    // The real prompt, where there was one, came before the boxes the switch answered.
    QCOMPARE(watcher.shown(ModalWatcher::Kind::MessageBox).size(),
        step == QLatin1String("trust") || step == QLatin1String("notes") ? 1 : 0);
    const QStringList texts = watcher.messageTexts() + Tips::answeredTexts();
    if (step == QLatin1String("trust"))
        QVERIFY2(texts.value(0).endsWith(kTrustText), qPrintable(texts.value(0)));
    else
        QCOMPARE(texts.value(0), notesText(QStringLiteral("How to?")));
    QCOMPARE(texts.size(), 2);
    QVERIFY2(texts.at(1).contains(QStringLiteral("The iPhone \"Gone &lt;Phone&gt;\" was disconnected. ")),
        qPrintable(texts.at(1)));
    QVERIFY(w->modelMain->rootDevice->children.isEmpty());
    // What the backup had received is gone with it.
    if (backup)
        QVERIFY(!QFileInfo::exists(iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdidA)));
    int passwordDialogs = 0;
    for (const ModalWatcher::Shown& shown : watcher.shown())
        passwordDialogs += shown.objectName == QLatin1String("PasscodeDlg");
    QCOMPARE(passwordDialogs, step == QLatin1String("password") ? 1 : 0);
}

void tst_MainWindowDevice::promptClosesWhenPhoneGoes_data()
{
    QTest::addColumn<QString>("prompt"); // open when the phone is unplugged
    QTest::newRow("Trust box") << "trust";
    QTest::newRow("notes box") << "notes";
    QTest::newRow("password dialog") << "password";
}

void tst_MainWindowDevice::promptClosesWhenPhoneGoes()
{
    // The prompt is left open: the window closes it once the phone has gone,
    // then tells that it went, in one box.
    QFETCH(QString, prompt);
    KikPhone phone(kUdidA);
    phone.spec.deviceName = QStringLiteral("Gone");
    stopAtPrompt(phone, prompt);
    auto w = build();
    ModalWatcher watcher;
    // Closes a prompt that is still open long after the unplug, so that a
    // window that keeps it does not hang the test.
    bool stayedOpen = false;
    QString screenshot;
    const auto unplug = [this, &stayedOpen, &screenshot, prompt](QWidget* window) {
        const QString path = WindowTestTools::screenshotPath(QStringLiteral("prompt-%1.png").arg(prompt));
        if (!path.isEmpty() && window->grab().save(path))
            screenshot = path;
        env.fake->detach(kUdidA);
        QTimer::singleShot(30000, window, [window, &stayedOpen] {
            stayedOpen = true;
            static_cast<QDialog*>(window)->done(QDialog::Rejected);
        });
    };
    const QString description = QStringLiteral("unplug the phone, leave the prompt open");
    if (prompt == QLatin1String("password")) {
        watcher.pressButton(QMessageBox::Ok); // the notes
        watcher.answer(ModalWatcher::Kind::Dialog, QStringLiteral("PasscodeDlg"), unplug, description);
    } else {
        watcher.answer(ModalWatcher::Kind::MessageBox, QString(), unplug, description);
    }
    watcher.pressButton(QMessageBox::Ok); // the one box
    attachStoppingAt(phone, prompt);
    QVERIFY(watcher.waitForAnswers(60000));
    QTRY_COMPARE_WITH_TIMEOUT(w->deviceSubscribe.deviceCount.loadAcquire(), 0, 30000);
    QVERIFY(env.backup->waitIdle(20000));

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QVERIFY(!screenshot.isEmpty() || WindowTestTools::screenshotPath(QStringLiteral("x")).isEmpty());
    QVERIFY2(!stayedOpen, "the prompt stayed open after its phone had gone");
    const QStringList texts = watcher.messageTexts();
    QCOMPARE(texts.size(), 2);
    if (prompt == QLatin1String("trust"))
        QVERIFY2(texts.at(0).endsWith(kTrustText), qPrintable(texts.at(0)));
    else
        QCOMPARE(texts.at(0), notesText(QStringLiteral("How to?")));
    QVERIFY2(texts.at(1).contains(QStringLiteral("The iPhone \"Gone\" was disconnected. ")), qPrintable(texts.at(1)));
    QVERIFY(w->modelMain->rootDevice->children.isEmpty());
}

void tst_MainWindowDevice::unplugKeepsLastCompleteBackup()
{
    // Loaded once, the phone receives a message and is unplugged early in its next load, its files already moved
    // into the computer's backup: that backup is given back as the last complete one, so the load after it is
    // incremental again and sends only what changed.
    KikPhone phone(kUdidA);
    auto w = build();
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
    attachAndRun(*w, phone);
    VERIFY_BOXES_ANSWERED(watcher, QStringList { notesText(QStringLiteral("How to?")) });
    QCOMPARE(phone.agent()->backups(), 1);
    env.fake->detach(kUdidA);
    QTRY_VERIFY_WITH_TIMEOUT(w->modelMain->rootDevice->children.isEmpty(), 30000);

    phone.addMessageThrow(QStringLiteral("Ann"), QStringLiteral("sent while it was away"));
    std::atomic<bool> unplugged { false };
    phone.holdBeforeStatus = [this, &unplugged] {
        if (!unplugged.exchange(true))
            env.fake->detach(kUdidA);
        return false;
    };
    {
        Tips::setNextAnswer(QMessageBox::Ok); // the notes
        Tips::setNextAnswer(QMessageBox::Ok); // the one box
        preparePhone(phone);
        env.fake->attach(phone.spec);
        QTRY_VERIFY_WITH_TIMEOUT(Tips::pendingAnswers() == 0, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(w->deviceSubscribe.deviceCount.loadAcquire(), 0, 30000);
        QVERIFY(env.backup->waitIdle(20000));
        QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
        QCOMPARE(promptsShown(watcher), QStringList());
        const QStringList texts = Tips::answeredTexts();
        QCOMPARE(texts.size(), 3);
        QCOMPARE(texts.at(1), notesText(QStringLiteral("How to?")));
        QVERIFY2(
            texts.at(2).contains(QStringLiteral("was disconnected. Nothing was changed on it or on this computer.")),
            qPrintable(texts.at(2)));
    }
    QVERIFY(unplugged);
    QVERIFY(w->modelMain->rootDevice->children.isEmpty());
    QCOMPARE(phone.agent()->backups(), 1);
    const QDir temp = iosbackup_temp_dir(QStringLiteral("kik"));
    QCOMPARE(temp.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { kUdidA });
    QVERIFY(!QDir(temp.absoluteFilePath(kUdidA)).exists(QStringLiteral("Snapshot")));

    phone.holdBeforeStatus = {};
    env.backup->clearRecord();
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
    attachAndRun(*w, phone);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts().size(), 4); // the notes only
    QCOMPARE(Tips::answeredTexts().last(), notesText(QStringLiteral("How to?")));
    QCOMPARE(phone.agent()->backups(), 2);
    QVERIFY(phone.agent()->lastBackupIncremental());
    // The phone took the computer's Status.plist and Manifest.db of the first load.
    const Mb2Record rec = env.backup->record();
    QCOMPARE(rec.sentFiles.size(), 2);
    QCOMPARE(deviceNames(*w), QStringList({ phone.spec.deviceName }));
    auto* node = static_cast<_IOSDeviceItemNode*>(w->modelMain->rootDevice->children.first());
    QStringList bodies;
    for (const _KikMessage* m : node->kikData.messages())
        bodies << m->body;
    QVERIFY2(bodies.contains(QStringLiteral("sent while it was away")), qPrintable(bodies.join(QLatin1Char('\n'))));
    QCOMPARE(bodies.size(), KikPhone::messageBodies().size() + 1);
}

void tst_MainWindowDevice::oddUdidNotListed_data()
{
    // A phone's UDID is the USB serial that usbmuxd passes on. The fake takes
    // any; libusbmuxd 2.0 hands on at most 43 bytes of it and drops a device
    // without one, so the empty UDID and a long plain one reach the window's
    // subscription as the library would pass them from another usbmuxd.
    QTest::addColumn<QString>("udid"); // "<abs>": an absolute path outside the data folder
    QTest::addColumn<bool>("throughFake");
    QTest::newRow("parent") << ".." << true;
    QTest::newRow("parent of parent") << "../.." << true;
    QTest::newRow("absolute") << "<abs>" << true;
    QTest::newRow("subfolder") << "a/b" << true;
    QTest::newRow("300 bytes") << QStringLiteral("a/") + QString(298, QLatin1Char('b')) << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("300 letters") << QString(300, QLatin1Char('A')) << false;
}

void tst_MainWindowDevice::oddUdidNotListed()
{
    QFETCH(QString, udid);
    QFETCH(bool, throughFake);

    // Short enough to pass libusbmuxd whole.
    QTemporaryDir outside(QStringLiteral("/tmp/udid-XXXXXX"));
    QVERIFY(outside.isValid());
    if (udid == QLatin1String("<abs>"))
        udid = outside.path() + QStringLiteral("/abs");
    // What a UDID taken as a folder name would reach from the temporary
    // backups' root: the data folder with a local database, another phone's
    // mirror and temporary backup, the root's parent, a folder below the root,
    // a folder elsewhere.
    const QString temp = iosbackup_temp_dir(QStringLiteral("kik")).absolutePath();
    const QString otherPhone = QStringLiteral("00008030-0000000000000CCC");
    const QStringList sentinels = { g_dataSaveDir().absoluteFilePath(QStringLiteral("sentinel.txt")),
        g_localDbDir().absoluteFilePath(QStringLiteral("Kept/sentinel.txt")),
        g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache/")) + otherPhone
            + QStringLiteral("/com.kik.chat/sentinel.txt"),
        temp + QLatin1Char('/') + otherPhone + QStringLiteral("/Manifest.plist"),
        temp + QStringLiteral("/a/sentinel.txt"), temp + QStringLiteral("/a/b/sentinel.txt"),
        iosbackup_temp_dir(QString()).absoluteFilePath(QStringLiteral("sentinel.txt")),
        outside.path() + QStringLiteral("/abs/sentinel.txt") };
    for (const QString& f : sentinels)
        QVERIFY(TestTools::writeFile(f, "keep"));
    const auto removeSentinels = qScopeGuard([&sentinels] {
        for (const QString& f : sentinels)
            QFile::remove(f);
        QDir(g_localDbDir().absoluteFilePath(QStringLiteral("Kept"))).removeRecursively();
    });
    const auto checkSentinels = [&sentinels] {
        for (const QString& f : sentinels)
            QVERIFY2(QFileInfo(f).isFile(), qPrintable(f + QStringLiteral(" is gone")));
    };

    auto w = build();
    WindowTestTools::holdStartTip(*w);
    ModalWatcher watcher;
    WarningLines warnings;
    const QString why = QStringLiteral("iPhone not listed: its UDID \"") + udid.left(40);
    PhoneSpec odd;
    odd.udid = udid;
    const auto unplug = qScopeGuard([&] {
        if (throughFake && env.fake->isAttached(udid))
            env.fake->detach(udid);
    });
    // Were a backup asked of it, it would end at once.
    env.backup->setScript({ Mb2Step::finalReport(1, QStringLiteral("Backup refused (MBErrorDomain/1)")) });
    // Called after the window's own receiver: the window's handling of the
    // event has run by then.
    bool delivered = false;
    const QMetaObject::Connection seen = connect(&w->deviceSubscribe, &MobiledeviceSubscribe::newDevice, this,
        [&delivered](const QString& added) { delivered = delivered || added != kUdidA; });
    const auto unwatch = qScopeGuard([&seen] { disconnect(seen); });
    if (throughFake)
        env.fake->attach(odd);
    else
        w->deviceSubscribe.invokeNewDevice(udid);

    // The window may hold the event for a turn of its loop: the day-log line
    // tells that it was handled. A window that took the phone has run its
    // flow for it by the time the wait ends.
    QTest::qWaitFor([&] { return delivered && !warnings.containing(why).isEmpty(); }, 30000);
    QVERIFY(delivered);
    checkSentinels();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(warnings.containing(why).size(), 1);
    QVERIFY(w->modelMain->rootDevice->children.isEmpty());
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(promptsShown(watcher), QStringList());
    QCOMPARE(Tips::answeredTexts(), QStringList());
    QCOMPARE(env.backup->record().request, QString());

    // The program goes on: a phone attached beside it loads.
    KikPhone phone(kUdidA);
    queueLoad(false);
    attachAndRun(*w, phone);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { notesText(QStringLiteral("How to?")) });
    QCOMPARE(deviceNames(*w), QStringList { phone.spec.deviceName });
    auto* node = static_cast<_IOSDeviceItemNode*>(w->modelMain->rootDevice->children.first());
    QCOMPARE(node->kikData.messages().size(), KikPhone::messageBodies().size());
    QVERIFY(QFileInfo::exists(temp + QLatin1Char('/') + kUdidA + QStringLiteral("/Manifest.plist")));
    checkSentinels();
}

void tst_MainWindowDevice::detach_data()
{
    QTest::addColumn<QStringList>("udids"); // of the nodes, in tree order
    QTest::addColumn<QString>("detached");
    QTest::addColumn<QStringList>("left");

    QTest::newRow("unknown UDID") << QStringList({ kUdidA }) << kUdidB << QStringList({ QStringLiteral("n0") });
    QTest::newRow("UDID on two nodes: the first goes") << QStringList({ kUdidB, kUdidA, kUdidA }) << kUdidA
                                                       << QStringList({ QStringLiteral("n0"), QStringLiteral("n2") });
    // UDIDs are compared as they are.
    QTest::newRow("other letter case") << QStringList({ kUdidA }) << kUdidA.toLower()
                                       << QStringList({ QStringLiteral("n0") });
}

void tst_MainWindowDevice::detach()
{
    QFETCH(QStringList, udids);
    QFETCH(QString, detached);
    QFETCH(QStringList, left);

    auto w = build();
    QList<_IOSDeviceItemNode*> nodes;
    for (int i = 0; i < udids.size(); ++i)
        nodes << addPhoneNode(*w, udids.at(i), QStringLiteral("n%1").arg(i));
    // The list shows the last node's chat; a removal empties it first.
    makeCurrent(*w, nodes.last()->children.first());
    w->modelSms->loadSMS(nodes.last()->kikData.messages());
    QCOMPARE(w->modelSms->rowCount(), 1);
    const bool removes = left.size() < udids.size();

    QVERIFY(QMetaObject::invokeMethod(w.get(), "iosDeviceDisconnected", Q_ARG(QString, detached)));
    QCOMPARE(deviceNames(*w), left);
    QCOMPARE(w->modelSms->rowCount(), removes ? 0 : 1);
    QCOMPARE(w->ui->treeViewDS->currentIndex().isValid(), !removes);
}

void tst_MainWindowDevice::removedPhoneSetGoesOffWindowThread_data()
{
    QTest::addColumn<bool>("unplugged"); // else "Disconnect Device"
    QTest::newRow("unplugged") << true;
    QTest::newRow("disconnected from the menu") << false;
}

// Releasing a large history takes a while: the set of a phone's node that
// goes is dropped on another thread, after the list and the chat nodes that
// borrow from it.
void tst_MainWindowDevice::removedPhoneSetGoesOffWindowThread()
{
    QFETCH(bool, unplugged);
    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    makeCurrent(*w, node);
    w->modelSms->loadSMS(node->kikData.messages());
    const qsizetype messages = node->kikData.messageCount();
    QVERIFY(messages > 0);
    QMutex mutex;
    QList<qsizetype> onWindowThread;
    QList<qsizetype> elsewhere;
    TestSwitches::get().releaseObserver = [&](qsizetype n) {
        QMutexLocker lock(&mutex);
        (QThread::currentThread() == qApp->thread() ? onWindowThread : elsewhere).append(n);
    };
    auto restore = qScopeGuard([] { TestSwitches::get().releaseObserver = nullptr; });
    const int before = __KikData::live();
    if (unplugged)
        QVERIFY(QMetaObject::invokeMethod(w.get(), "iosDeviceDisconnected", Q_ARG(QString, kUdidA)));
    else
        QVERIFY(QMetaObject::invokeMethod(w.get(), "miUnmoutDevice"));
    QCOMPARE(deviceNames(*w), QStringList());
    QCOMPARE(w->modelSms->rowCount(), 0);
    w->releaser->wait();
    TestSwitches::get().releaseObserver = nullptr;
    QCOMPARE(__KikData::live(), before - 1);
    QMutexLocker lock(&mutex);
    QCOMPARE(onWindowThread, QList<qsizetype>());
    QCOMPARE(elsewhere, QList<qsizetype> { messages });
}

void tst_MainWindowDevice::disconnectDevice_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("removed");
    QTest::newRow("device node") << "device" << true;
    QTest::newRow("chat of the device") << "chat" << false;
    QTest::newRow("devices root") << "root" << false;
    QTest::newRow("no current node") << "none" << false;
}

void tst_MainWindowDevice::disconnectDevice()
{
    QFETCH(QString, current);
    QFETCH(bool, removed);

    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    const QString cacheFile = node->device->cacheDir().absoluteFilePath(QStringLiteral("kept"));
    QVERIFY(TestTools::writeFile(cacheFile, "x"));
    const AbsTreeItemModel::_ItemNode* target = current == QLatin1String("device") ? node
        : current == QLatin1String("chat")                                         ? node->children.first()
        : current == QLatin1String("root")                                         ? w->modelMain->rootDevice
                                                                                   : nullptr;
    makeCurrent(*w, target);
    w->modelSms->loadSMS(node->kikData.messages());

    ModalWatcher watcher;
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miUnmoutDevice"));
    QVERIFY(watcher.shown().isEmpty()); // nothing is said
    QCOMPARE(deviceNames(*w), removed ? QStringList() : QStringList({ QStringLiteral("Phone A") }));
    QCOMPARE(w->modelSms->rowCount(), removed ? 0 : 1);
    QVERIFY(QFileInfo::exists(cacheFile)); // nothing on disk goes
}

void tst_MainWindowDevice::viewCacheFiles()
{
    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    const QString folder = g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache/") + kUdidA);
    QVERIFY(!QFileInfo::exists(folder));

    // Other nodes open nothing.
    makeCurrent(*w, node->children.first());
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miViewIOSCacheFiles"));
    QVERIFY(env.opened->urls.isEmpty());

    makeCurrent(*w, node);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miViewIOSCacheFiles"));
    QCOMPARE(env.opened->urls, QList<QUrl>({ QUrl::fromLocalFile(folder) }));
    QVERIFY(QFileInfo(folder).isDir()); // created when missing
}

void tst_MainWindowDevice::clearCache()
{
    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    const QString mirror = node->device->kikRootDir().absoluteFilePath(QStringLiteral("Library/kik.sqlite"));
    const QString backup
        = iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdidA + QStringLiteral("/Manifest.db"));
    const QString marker = g_dataSaveDir().absoluteFilePath(QStringLiteral("__vellomarine_iosbk_temp.path"));
    const QString localDb = g_dataSaveDir().absoluteFilePath(QStringLiteral("local_databases/Keep/file"));
    // An import cache that a run which never ended left behind.
    const QString imported = IOSLoadKikFromiTunesThread::importCachesDirThrow()
        + QStringLiteral("/0123abcd/com.kik.chat/cores/private/c1/kik.sqlite");
    const QString opened = g_privateTempDirThrow() + QStringLiteral("/opened-attachment.jpg");
    for (const QString& f : { mirror, backup, marker, localDb, imported, opened })
        QVERIFY(TestTools::writeFile(f, "x"));
    makeCurrent(*w, node->children.first());

    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miClearCache"));
    QVERIFY(watcher.problems().isEmpty());
    // One box only: no question first.
    VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully cleared cache files.") });

    QVERIFY(!QFileInfo::exists(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"))));
    QVERIFY(!QFileInfo::exists(iosbackup_temp_dir(QStringLiteral("kik")).absolutePath()));
    QVERIFY(!QFileInfo::exists(marker));
    QVERIFY(!QFileInfo::exists(IOSLoadKikFromiTunesThread::importCachesDirThrow()));
    QVERIFY(QFileInfo::exists(localDb));
    QVERIFY(QFileInfo::exists(opened)); // not a cache of a flow
    // The tree is not touched.
    QCOMPARE(deviceNames(*w), QStringList({ QStringLiteral("Phone A") }));
    QCOMPARE(node->children.size(), 1);
    QCOMPARE(w->ui->treeViewDS->currentIndex(), w->modelMain->indexOfItemNode(node->children.first()));
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindowDevice t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindowDevice.moc"
