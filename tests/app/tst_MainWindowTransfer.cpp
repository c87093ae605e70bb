// Writing messages onto another attached iPhone, through the real jobs, the
// real libimobiledevice and the fake phone. The test plays the attach flow's
// part: it adds the target's node with the mirror and temporary backup that a
// load leaves behind, and keeps the window's own attach flow out of the way.
#include "app/DataSourceSelForm.h"
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "backup/PasscodeDlg.h"
#include "chat/KikLocalDb.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/KikFixture.h"
#include "tests/support/KikPhone.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_DataSourceSelForm.h"
#include "ui_MainWindow.h"

#include <plist/plist.h>

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace fakedevice;

namespace {

const QString kKikGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");
const QString kKikApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kOtherUdid = QStringLiteral("00008030-00FF00FF00FF0009");
const QString kNotes = QStringLiteral(
    "Notes:<br/>1) \"Find My iPhone\" must be disabled on iPhone. Check detail.<br/>2) If your iPhone is protected "
    "with a passcode, please go to your iPhone <b>Settings</b> -&gt; <b>Touch ID &amp; Passcode</b> -&gt;<b>Turn "
    "Pasccode Off</b> to turn off passcode first.<br/>3) Keep your iPhone offline (turn on <b>Airplane Mode</b>) "
    "until it has restarted after the transfer: messages that reach it before then are lost.<br/><br/><img "
    "src=\":res/turn-off-passcode-on-iphone.jpg\" width=\"250\"/>");
const char* const kChildCase = "VM_RESTORE_OPTION_CASE";

void writeDb(const QString& folder, int messages)
{
    LocalDbFixture::LocalDbBuilder b(folder);
    const qint64 user = b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com"));
    const qint64 chat = b.addChat(user, 1700000100000);
    for (int i = 0; i < messages; ++i)
        b.addMessage(chat, 1700000000000 + i * 1000, QStringLiteral("db message %1").arg(i + 1));
    b.writeThrow();
}

// Every file below folder with its bytes' SHA-256, hidden ones included; not
// the index that the backup job keeps beside a temporary backup's files.
QMap<QString, QByteArray> hashes(const QString& folder)
{
    QMap<QString, QByteArray> out;
    const QMap<QString, QByteArray> all = TestTools::snapshot(folder);
    for (auto it = all.begin(); it != all.end(); ++it)
        out.insert(it.key(), QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex());
    out.remove(QStringLiteral("dname.sqlite"));
    return out;
}

struct TargetSpec
{
    QString name = QStringLiteral("Target");
    QString udid = QStringLiteral("00008030-00AA11BB22CC0001");
    bool cloudBackup = false;
    bool encrypted = false;
    QString remembered; // the record's remembered password
    // OtherDevice: a Manifest.plist that names another device's UDID.
    // Damaged, Missing: what the refresh before the write leaves (a damaged Manifest.plist, no backup).
    enum PlistState { Good, Damaged, Missing, OtherDevice } plist = Good;
};

// The target's backup service: before it writes, the transfer brings the
// target's temporary backup up to date (a Backup request), then restores it.
// By default the phone has nothing new since its load and sends nothing.
QList<Mb2Step> phoneScript(const QList<Mb2Step>& restore, const QList<Mb2Step>& refresh = { Mb2Step::finalReport(0) })
{
    return { Mb2Step::then([restore, refresh](const Mb2Record& rec) {
        return rec.request == QLatin1String("Restore") ? restore : refresh;
    }) };
}

// Which option set a restore request carried.
QString modeOf(const Mb2Record& rec)
{
    if (rec.request != QLatin1String("Restore"))
        return QStringLiteral("none");
    return rec.optionKeys.contains(QStringLiteral("RestoreShouldReboot")) ? QStringLiteral("normal")
                                                                          : QStringLiteral("system");
}

} // namespace

class tst_MainWindowTransfer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void picker_data();
    void picker();
    void pickerNames_data();
    void pickerNames();
    void refusals_data();
    void refusals();
    void transfer_data();
    void transfer();
    void noMessageSelectedWritesNothing();
    void refreshCancelled();
    void laterFailures_data();
    void laterFailures();
    void unplug_data();
    void unplug();
    void restoreOption();
    void restoreOptionChild();

private:
    _IOSDeviceItemNode* addTarget(const TargetSpec& spec);
    _IOSDeviceItemNode* addSourcePhone(const QString& name, const QString& udid, int messages);
    _AbsDBItemNode* loadDb(const QString& name);
    void select(AbsTreeItemModel::_ItemNode* node);
    // The names of the iPhone nodes, extra iPhones of "virtual_ios" included.
    QStringList phoneNames() const
    {
        QStringList out;
        for (const AbsTreeItemModel::_ItemNode* n : w->modelMain->rootDevice->children)
            out << n->name;
        return out;
    }
    QString backupDir(const QString& udid) const
    {
        return iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(udid);
    }
    // Queues the answers to the picker (its one target confirmed) and the
    // notes box, through the switches.
    static void queueStart();
    // And those of a transfer that runs to its end: then the success box.
    static void queueSuccess();
    // The picker's answers were all used, by pickers that each listed one
    // target, selected as it came up: empty, or a failure's description.
    static QString pickersAnswered();
    // Those and the boxes the switch answered were all their answers, and the
    // watcher saw no box: empty, or a failure's description.
    static QString boxesOnlySwitched(const ModalWatcher& watcher);
    // How many password dialogs the watcher saw.
    static int passcodeDialogs(const ModalWatcher& watcher);
    // Runs the slot and waits until every queued answer has been used.
    void runSlot(const char* slot, ModalWatcher& watcher);

    WindowTestTools::FakeWindowEnv env;
    std::unique_ptr<MainWindow> w;
    QStringList attached;
};

void tst_MainWindowTransfer::initTestCase()
{
    using Env = WindowTestTools::FakeWindowEnv;
    // The refresh before a write runs the partial backup a load makes: it
    // reaches the phone's file and installation services too.
    const QString error = env.start(
        Env::Catalogue | Env::BackupService | Env::FileService | Env::OpenerRecorder, { KikPhone::kikApp() });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QDir data = g_dataSaveDir();
    writeDb(data.absoluteFilePath(QStringLiteral("local_databases/DbOne")), 3);
    writeDb(data.absoluteFilePath(QStringLiteral("virtual_ios/Virt")), 1);
    AppSettings::setWebServiceHost(QString());
    AppSettings::setTransferTutorialUrl(QString());
}

void tst_MainWindowTransfer::cleanupTestCase()
{
    w.reset();
    env.stop();
}

void tst_MainWindowTransfer::init()
{
    w = env.build();
    QVERIFY(env.fake->listenerCount() > 0);
    // The test adds the nodes that the attach flow would add.
    QObject::disconnect(&w->deviceSubscribe, nullptr, w.get(), nullptr);
    env.backup->clearRecord();
    env.backup->setScript({ Mb2Step::finalReport(0) });
    env.resetSwitches();
}

void tst_MainWindowTransfer::cleanup()
{
    w.reset();
    env.resetSwitches();
    for (const QString& udid : attached)
        env.fake->detach(udid);
    attached.clear();
    env.backup->waitIdle(20000);
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
    g_delDirCascade(iosbackup_temp_dir(QString()).absolutePath());
    g_delDirCascade(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache")));
}

_IOSDeviceItemNode* tst_MainWindowTransfer::addTarget(const TargetSpec& spec)
{
    PhoneSpec phone;
    phone.udid = spec.udid;
    phone.deviceName = spec.name;
    phone.cloudBackupEnabled = spec.cloudBackup;
    env.fake->attach(phone);
    attached << spec.udid;

    QSharedPointer<IOSDevice> device(new IOSDevice);
    device->name = spec.name;
    device->udid = spec.udid;
    device->productVersion = phone.productVersion;
    device->productType = phone.productType;
    device->countryCode = phone.countryCode;
    device->passcode = spec.remembered;

    // The mirror of the target's Kik containers, with one chat of its own.
    KikFixture::MirrorBuilder mirror(device->kikRootDir().absolutePath());
    mirror.core = QStringLiteral("c0re");
    mirror.addUser(1, QStringLiteral("zed_z1@talk.kik.com"), QStringLiteral("Zed"));
    mirror.addChat(10, 1, 7.0e8);
    mirror.addMessage(100, 1, 7.0e8, 1, QStringLiteral("already there"));
    mirror.chatMessages.append({ 10, 100 });
    mirror.writeThrow();
    // The folder of pictures that reading the mirror makes.
    QDir().mkpath(device->kikRootDir().absoluteFilePath(QStringLiteral("thumbs")));

    // The temporary backup made when it was loaded: Kik's files, another
    // app's, and the home-domain entries a restore always keeps.
    BackupFixture::BackupFolderBuilder b(backupDir(spec.udid));
    b.manifest = BackupFixture::Manifest::Db;
    // Damaged, Missing: an incomplete backup, which the refresh does not keep.
    if (spec.plist != TargetSpec::Damaged && spec.plist != TargetSpec::Missing)
        b.statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    b.info.udid = spec.plist == TargetSpec::OtherDevice ? kOtherUdid : spec.udid;
    b.info.deviceName = spec.name;
    b.info.productVersion = phone.productVersion;
    using BackupFixture::Entry;
    b.add(Entry::folder(QStringLiteral("HomeDomain"), QString()));
    b.add(Entry::folder(QStringLiteral("HomeDomain"), QStringLiteral("Library")));
    b.add(Entry::folder(QStringLiteral("HomeDomain"), QStringLiteral("Library/Preferences")));
    b.add(Entry::file(
        QStringLiteral("HomeDomain"), QStringLiteral("Library/Preferences/com.apple.purplebuddy.plist"), "buddy"));
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/Preferences/other.plist"), "other"));
    b.add(Entry::folder(kKikApp, QString()));
    b.add(Entry::folder(kKikGroup, QString()));
    QDirIterator it(mirror.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(mirror.root()).relativeFilePath(path);
        b.add(Entry::file(kKikGroup, rel, TestTools::readFile(path)));
    }
    // Files added to an encrypted backup reuse the keys of a class 3 and a class 4 file.
    Entry other = Entry::file(QStringLiteral("AppDomain-com.other.app"), QStringLiteral("Documents/x.txt"), "x");
    other.protectionClass = 4;
    b.add(other);
    if (spec.encrypted)
        b.encryptWith(BackupFixtureCrypto::Keybag::standard());
    b.writeThrow();
    return w->modelMain->addIOSDevice(device);
}

_IOSDeviceItemNode* tst_MainWindowTransfer::addSourcePhone(const QString& name, const QString& udid, int messages)
{
    _IOSDeviceItemNode* node = w->modelMain->addIOSDevice(WindowTestTools::phoneDevice(name, udid));
    KikDataBuilder b;
    _KikUser* bob = b.user(QStringLiteral("Bob"), QStringLiteral("bob_b1@talk.kik.com"));
    _KikChat* chat = b.chat(bob, b.at(600));
    for (int i = 0; i < messages; ++i)
        b.message(chat, b.at(10 * (i + 1)), QStringLiteral("phone message %1").arg(i + 1), i % 2 == 1);
    node->kikData = b.data;
    w->modelMain->listChats(node);
    return node;
}

_AbsDBItemNode* tst_MainWindowTransfer::loadDb(const QString& name)
{
    for (AbsTreeItemModel::_ItemNode* child : w->modelMain->rootLocalDb->children) {
        if (child->name != name)
            continue;
        auto* db = static_cast<_AbsDBItemNode*>(child);
        if (db->children.isEmpty()) {
            KikLocalDb store(QDir(g_localDbDir().absoluteFilePath(name)));
            KikData data;
            store.loadDataThrow(data);
            db->kikData = data;
            w->modelMain->listChats(db);
        }
        return db;
    }
    return nullptr;
}

void tst_MainWindowTransfer::select(AbsTreeItemModel::_ItemNode* node)
{
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node));
}

void tst_MainWindowTransfer::queueStart()
{
    DataSourceSelForm::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the notes
}

void tst_MainWindowTransfer::queueSuccess()
{
    queueStart();
    Tips::setNextAnswer(QMessageBox::Ok); // the success
}

QString tst_MainWindowTransfer::boxesOnlySwitched(const ModalWatcher& watcher)
{
    if (!watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty())
        return QStringLiteral("a box was shown: ") + watcher.messageTexts().join(QLatin1Char('\n'));
    if (Tips::pendingAnswers() != 0)
        return QStringLiteral("%1 answers left").arg(Tips::pendingAnswers());
    return pickersAnswered();
}

QString tst_MainWindowTransfer::pickersAnswered()
{
    if (DataSourceSelForm::pendingAnswers() != 0)
        return QStringLiteral("%1 picker answers left").arg(DataSourceSelForm::pendingAnswers());
    for (const QStringList& listed : DataSourceSelForm::listedEntries()) {
        if (listed.size() != 1)
            return QStringLiteral("a picker listed ") + listed.join(QLatin1Char('|'));
    }
    const QList<int> preselected = DataSourceSelForm::preselectedEntries();
    if (preselected != QList<int>(preselected.size(), 0))
        return QStringLiteral("a picker came up without its target selected");
    return QString();
}

int tst_MainWindowTransfer::passcodeDialogs(const ModalWatcher& watcher)
{
    int n = 0;
    for (const ModalWatcher::Shown& s : watcher.shown())
        n += s.objectName == QLatin1String("PasscodeDlg");
    return n;
}

void tst_MainWindowTransfer::runSlot(const char* slot, ModalWatcher& watcher)
{
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot));
    QVERIFY(watcher.waitForAnswers(1000));
}

// ---------------------------------------------------------------------------

void tst_MainWindowTransfer::picker_data()
{
    QTest::addColumn<QString>("source"); // "phone", "chat" (of the phone), "db"
    QTest::addColumn<QStringList>("others"); // further attached phones
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("current");

    const QStringList none;
    QTest::newRow("only the source") << "phone" << none << none << -1;
    QTest::newRow("one other phone") << "phone" << QStringList { QStringLiteral("B") }
                                     << QStringList { QStringLiteral("B") } << 0;
    QTest::newRow("two other phones") << "phone" << QStringList { QStringLiteral("B"), QStringLiteral("C") }
                                      << QStringList { QStringLiteral("B"), QStringLiteral("C") } << -1;
    QTest::newRow("a chat of the phone") << "chat" << QStringList { QStringLiteral("B") }
                                         << QStringList { QStringLiteral("B") } << 0;
    QTest::newRow("the source's UDID twice") << "phone" << QStringList { QStringLiteral("A"), QStringLiteral("B") }
                                             << QStringList { QStringLiteral("B") } << 0;
    QTest::newRow("a database: every attached phone, no virtual one")
        << "db" << QStringList { QStringLiteral("B") } << QStringList { QStringLiteral("A"), QStringLiteral("B") }
        << -1;
}

void tst_MainWindowTransfer::picker()
{
    QFETCH(QString, source);
    QFETCH(QStringList, others);
    QFETCH(QStringList, entries);
    QFETCH(int, current);

    _IOSDeviceItemNode* phone = addSourcePhone(QStringLiteral("A"), QStringLiteral("udid-A"), 2);
    for (const QString& name : others)
        addSourcePhone(name, QStringLiteral("udid-") + name, 1);
    const char* slot = "miI2iAll";
    if (source == QLatin1String("phone")) {
        select(phone);
    } else if (source == QLatin1String("chat")) {
        select(phone->children.first());
        slot = "miI2iChat";
    } else {
        select(loadDb(QStringLiteral("DbOne")));
        slot = "miDb2iAll";
    }

    ModalWatcher watcher;
    QStringList got;
    int gotCurrent = -2;
    QStringList texts;
    QSize size;
    Qt::WindowFlags flags;
    bool iconsShown = true;
    const auto inspect = [&](QWidget* dlg) {
        auto* form = qobject_cast<DataSourceSelForm*>(dlg);
        QVERIFY(form);
        for (int i = 0; i < form->ui->cbDevice->count(); ++i) {
            got << form->ui->cbDevice->itemText(i);
            iconsShown = iconsShown && !form->ui->cbDevice->itemIcon(i).isNull();
        }
        gotCurrent = form->ui->cbDevice->currentIndex();
        texts << form->ui->lbSelDevice->text() << form->ui->btnOK->text() << form->ui->btnClose->text();
        size = form->size();
        flags = form->windowFlags();
    };
    if (entries.isEmpty()) {
        // Confirm without a choice warns and keeps the picker open.
        watcher.pressDialogButton(QStringLiteral("DataSourceSelForm"), QStringLiteral("btnOK"), inspect);
        Tips::setNextAnswer(QMessageBox::Ok);
    }
    watcher.pressDialogButton(QStringLiteral("DataSourceSelForm"), QStringLiteral("btnClose"),
        entries.isEmpty() ? ModalWatcher::Inspect() : ModalWatcher::Inspect(inspect));
    runSlot(slot, watcher);

    QCOMPARE(got, entries);
    QCOMPARE(gotCurrent, current);
    QVERIFY(iconsShown);
    QCOMPARE(texts,
        (QStringList {
            QStringLiteral("Please select an iPhone:"), QStringLiteral("Confirm"), QStringLiteral("Cancel") }));
    QCOMPARE(size, QSize(421, 152));
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    const QString boxes = boxesOnlySwitched(watcher);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes));
    QCOMPARE(Tips::answeredTexts(),
        entries.isEmpty() ? QStringList { QStringLiteral("Need to select a Device to continue.") } : QStringList());
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    // Cancel changed nothing: no notes box, nobody asked the phone anything.
    QCOMPARE(env.fake->logCount(QStringLiteral("service com.apple.mobilebackup2")), 0);
}

void tst_MainWindowTransfer::pickerNames_data()
{
    // The attached phones besides the source, as "name|model|UDID".
    QTest::addColumn<QStringList>("phones");
    QTest::addColumn<QStringList>("entries");
    const QString a = QStringLiteral("00008030-000A1B2C3D4E5F60");
    const QString b = QStringLiteral("00008101-0011223344557A9B");
    QTest::newRow("names differ") << QStringList { QStringLiteral("Ann|iPhone10,4|") + a,
        QStringLiteral("Bob|iPhone10,4|") + b }
                                  << QStringList { QStringLiteral("Ann"), QStringLiteral("Bob") };
    QTest::newRow("one name, two models")
        << QStringList { QStringLiteral("Fake iPhone|iPhone10,4|") + a, QStringLiteral("Fake iPhone|iPhone13,2|") + b }
        << QStringList { QStringLiteral("Fake iPhone (iPhone10,4, 5F60)"),
               QStringLiteral("Fake iPhone (iPhone13,2, 7A9B)") };
    QTest::newRow("one name, one model, a third phone of its own name")
        << QStringList { QStringLiteral("Fake iPhone|iPhone10,4|") + a, QStringLiteral("Zoe|iPhone10,4|udid-zoe"),
               QStringLiteral("Fake iPhone|iPhone10,4|") + b }
        << QStringList { QStringLiteral("Fake iPhone (iPhone10,4, 5F60)"), QStringLiteral("Zoe"),
               QStringLiteral("Fake iPhone (iPhone10,4, 7A9B)") };
    QTest::newRow("no model known") << QStringList { QStringLiteral("P||") + a, QStringLiteral("P||") + b }
                                    << QStringList { QStringLiteral("P (5F60)"), QStringLiteral("P (7A9B)") };
}

void tst_MainWindowTransfer::pickerNames()
{
    QFETCH(QStringList, phones);
    QFETCH(QStringList, entries);
    select(loadDb(QStringLiteral("DbOne")));
    for (const QString& p : phones) {
        const QStringList f = p.split(QLatin1Char('|'));
        _IOSDeviceItemNode* node = addSourcePhone(f.at(0), f.at(2), 1);
        node->device->productType = f.at(1);
    }
    ModalWatcher watcher; // closes a box the switches were not told about
    DataSourceSelForm::setNextAnswer(-1); // cancelled
    runSlot("miDb2iAll", watcher);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QVERIFY(watcher.shown().isEmpty());
    QVERIFY(Tips::answeredTexts().isEmpty());
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 0);
    QCOMPARE(DataSourceSelForm::listedEntries(), QList<QStringList> { entries });
}

// ---------------------------------------------------------------------------

void tst_MainWindowTransfer::refusals_data()
{
    QTest::addColumn<int>("cloud");
    QTest::addColumn<int>("encrypted");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<int>("plist");
    QTest::addColumn<bool>("passcodeDialog");
    QTest::addColumn<QString>("box"); // the box after the notes; empty: none

    QTest::newRow("iCloud backup on")
        << 1 << 0 << QString() << int(TargetSpec::Good) << false
        << QStringLiteral("Failed to transfer data to device. Please turn off iCloud backup on your iPhone to try "
                          "again.<br/><br/><img src=\":res/close_icloudbk.jpg\"/>");
    QTest::newRow("Manifest.plist missing")
        << 0 << 0 << QString() << int(TargetSpec::Missing) << false << QStringLiteral("Cannot find ");
    const auto unusable = [](const QString& why) {
        return QStringLiteral("The temporary backup of the iPhone \"Target\" cannot be used: ") + why
            + QStringLiteral(". Nothing was written. Please disconnect the iPhone, connect it again so that it is "
                             "loaded anew, and try the transfer again.");
    };
    const QString damaged = unusable(QStringLiteral("its Manifest.plist is damaged"));
    QTest::newRow("Manifest.plist damaged") << 0 << 0 << QString() << int(TargetSpec::Damaged) << false << damaged;
    QTest::newRow("Manifest.plist damaged, encrypted manifest")
        << 0 << 1 << QString() << int(TargetSpec::Damaged) << false << damaged;
    QTest::newRow("Manifest.plist of another device")
        << 0 << 0 << QString() << int(TargetSpec::OtherDevice) << false
        << unusable(QStringLiteral("it was made of another device (") + kOtherUdid + QLatin1Char(')'));
    QTest::newRow("password dialog cancelled") << 0 << 1 << QString() << int(TargetSpec::Good) << true << QString();
    QTest::newRow("remembered password refused, dialog cancelled")
        << 0 << 1 << QStringLiteral("not the password") << int(TargetSpec::Good) << true << QString();
}

void tst_MainWindowTransfer::refusals()
{
    QFETCH(int, cloud);
    QFETCH(int, encrypted);
    QFETCH(QString, remembered);
    QFETCH(int, plist);
    QFETCH(bool, passcodeDialog);
    QFETCH(QString, box);

    select(addSourcePhone(QStringLiteral("Source"), QStringLiteral("udid-src"), 3));
    TargetSpec spec;
    spec.cloudBackup = cloud;
    spec.encrypted = encrypted;
    spec.remembered = remembered;
    spec.plist = TargetSpec::PlistState(plist);
    _IOSDeviceItemNode* target = addTarget(spec);
    const QString mirror = target->device->cacheDir().absolutePath();
    const QMap<QString, QByteArray> mirrorBefore = hashes(mirror);
    QMap<QString, QByteArray> backupBefore = hashes(backupDir(spec.udid));
    QVERIFY(mirrorBefore.contains(QStringLiteral("com.kik.chat/cores/private/c0re/kik.sqlite")));
    QVERIFY(!backupBefore.isEmpty());
    // The refresh leaves a backup whose Manifest.plist is damaged, or none.
    if (spec.plist == TargetSpec::Damaged) {
        const QByteArray damaged("<?xml version=\"1.0\"?><plist><dict><key>");
        Mb2UploadFile file;
        file.devicePath = QStringLiteral("/var/mobile/Library/Backup/Manifest.plist");
        file.backupPath = spec.udid + QStringLiteral("/Manifest.plist");
        file.data = damaged;
        env.backup->setScript(phoneScript({}, { Mb2Step::upload({ file }), Mb2Step::finalReport(0) }));
        backupBefore = { { QStringLiteral("Manifest.plist"),
            QCryptographicHash::hash(damaged, QCryptographicHash::Sha256).toHex() } };
    } else if (spec.plist == TargetSpec::Missing) {
        backupBefore.clear();
    }

    ModalWatcher watcher;
    queueStart();
    if (passcodeDialog)
        PasscodeDlg::setNextAnswer(QString()); // cancelled
    if (!box.isEmpty())
        Tips::setNextAnswer(QMessageBox::Ok);
    runSlot("miI2iAll", watcher);
    WindowTestTools::deliverPostedEvents();

    const QString boxes = boxesOnlySwitched(watcher);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes));
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.value(0), kNotes);
    QCOMPARE(texts.size(), box.isEmpty() ? 1 : 2);
    if (!box.isEmpty())
        QVERIFY2(texts.at(1).contains(box), qPrintable(texts.at(1)));
    // The password dialog was asked exactly where expected and never shown.
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    QCOMPARE(passcodeDialogs(watcher), 0);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));

    // Nothing written: mirror and temporary backup byte for byte as they
    // were, or as the refresh left the backup; the phone was not restored.
    QCOMPARE(hashes(mirror), mirrorBefore);
    QCOMPARE(hashes(backupDir(spec.udid)), backupBefore);
    QCOMPARE(target->device->passcode, remembered);
    // The password is asked before the refresh (none remembered, or the remembered one refused): backing out
    // there asks the phone nothing.
    QCOMPARE(env.backup->record().request, cloud || passcodeDialog ? QString() : QStringLiteral("Backup"));
    QCOMPARE(phoneNames(), (QStringList { QStringLiteral("Virt"), QStringLiteral("Source"), spec.name }));
}

// ---------------------------------------------------------------------------

void tst_MainWindowTransfer::transfer_data()
{
    QTest::addColumn<QString>("source"); // "phone" or "db"
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("remembered"); // "right", "wrong" or empty
    QTest::newRow("iPhone to iPhone") << "phone" << false << QString();
    QTest::newRow("database to iPhone, encrypted backup, password remembered") << "db" << true << "right";
    QTest::newRow("remembered password no longer opens the backup: asked, then remembered")
        << "phone" << true << "wrong";
}

void tst_MainWindowTransfer::transfer()
{
    QFETCH(QString, source);
    QFETCH(bool, encrypted);
    QFETCH(QString, remembered);

    const QString password = QString::fromLatin1(BackupFixtureCrypto::Keybag::standard().password);
    const char* slot = "miDb2iAll";
    QStringList bodies { QStringLiteral("db message 1"), QStringLiteral("db message 2"),
        QStringLiteral("db message 3") };
    if (source == QLatin1String("db")) {
        select(loadDb(QStringLiteral("DbOne")));
    } else {
        select(addSourcePhone(QStringLiteral("Source"), QStringLiteral("udid-src"), 3));
        slot = "miI2iAll";
        bodies = QStringList { QStringLiteral("phone message 1"), QStringLiteral("phone message 2"),
            QStringLiteral("phone message 3") };
    }
    TargetSpec spec;
    spec.encrypted = encrypted;
    if (remembered == QLatin1String("right"))
        spec.remembered = password;
    else if (remembered == QLatin1String("wrong"))
        spec.remembered = QStringLiteral("an old password");
    _IOSDeviceItemNode* target = addTarget(spec);
    const QSharedPointer<IOSDevice> device = target->device;
    env.backup->setScript(phoneScript(
        { Mb2Step::download({ spec.udid + QStringLiteral("/Manifest.db") }, 10.0), Mb2Step::finalReport(0) }));

    ModalWatcher watcher;
    queueSuccess();
    const bool asks = remembered == QLatin1String("wrong");
    if (asks)
        PasscodeDlg::setNextAnswer(password);
    runSlot(slot, watcher);
    QVERIFY(env.backup->waitIdle(20000));

    const QString boxes = boxesOnlySwitched(watcher);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes));
    QCOMPARE(Tips::answeredTexts(),
        (QStringList { kNotes,
            QStringLiteral("Successfully transferred %1 messages to iPhone. Now please disconnect your iPhone from "
                           "computer.")
                .arg(bodies.size()) }));
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(PasscodeDlg::pendingAnswers(), 0);
    QCOMPARE(passcodeDialogs(watcher), 0);
    if (encrypted)
        QCOMPARE(device->passcode, password);

    // The restore request: normal options, the remembered password.
    const Mb2Record rec = env.backup->record();
    QCOMPARE(rec.request, QStringLiteral("Restore"));
    QCOMPARE(rec.targetIdentifier, spec.udid);
    QStringList keys { QStringLiteral("RestoreSystemFiles"), QStringLiteral("RestorePreserveSettings"),
        QStringLiteral("RestoreShouldReboot"), QStringLiteral("RestoreDontCopyBackup"),
        QStringLiteral("RemoveItemsNotRestored") };
    if (encrypted)
        keys << QStringLiteral("Password");
    QCOMPARE(rec.optionKeys, keys);
    QCOMPARE(rec.options.value(QStringLiteral("RestoreSystemFiles")), QVariant(true));
    if (encrypted)
        QCOMPARE(rec.options.value(QStringLiteral("Password")).toString(), password);

    // Asked for Manifest.db, the phone got the trimmed manifest.
    const QString trimmed = backupDir(spec.udid) + QStringLiteral("/Manifest-kik.db");
    QCOMPARE(rec.sentFiles.size(), 1);
    QCOMPARE(rec.sentFiles.at(0).path, spec.udid + QStringLiteral("/Manifest.db"));
    QCOMPARE(rec.sentFiles.at(0).data, TestTools::readFile(trimmed));
    if (!encrypted) {
        const QStringList domains
            = TestTools::sqlite3Lines(trimmed, QStringLiteral("select distinct domain from Files order by domain;"));
        QCOMPARE(domains, (QStringList { kKikApp, kKikGroup, QStringLiteral("HomeDomain") }));
        const QStringList home = TestTools::sqlite3Lines(
            trimmed, QStringLiteral("select relativePath from Files where domain='HomeDomain' order by 1;"));
        QCOMPARE(home,
            (QStringList { QString(), QStringLiteral("Library"), QStringLiteral("Library/Preferences"),
                QStringLiteral("Library/Preferences/com.apple.purplebuddy.plist") }));
    }

    // The messages are in the target's mirror.
    const QStringList stored = TestTools::sqlite3Lines(
        device->kikRootDir().absoluteFilePath(QStringLiteral("cores/private/c0re/kik.sqlite")),
        QStringLiteral("select ZBODY from ZKIKMESSAGE order by ZBODY;"));
    QCOMPARE(stored.size(), bodies.size() + 1);
    for (const QString& body : bodies)
        QVERIFY2(stored.contains(body), qPrintable(stored.join(QLatin1Char('|'))));

    // The target's node has left the tree; the source stays.
    QStringList left { QStringLiteral("Virt") };
    if (source != QLatin1String("db"))
        left << QStringLiteral("Source");
    QCOMPARE(phoneNames(), left);
}

// Transferring the selected messages with none selected writes nothing: no
// target is asked for, the phone is neither backed up nor restored, its
// mirror stays as it was, and no success is told.
void tst_MainWindowTransfer::noMessageSelectedWritesNothing()
{
    select(addSourcePhone(QStringLiteral("Source"), QStringLiteral("udid-src"), 3));
    TargetSpec spec;
    _IOSDeviceItemNode* target = addTarget(spec);
    const QString mirror = target->device->cacheDir().absolutePath();
    const QMap<QString, QByteArray> mirrorBefore = hashes(mirror);

    ModalWatcher watcher;
    DataSourceSelForm::setNextAnswer(0); // a flow going on would take it
    Tips::setNextAnswer(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miI2i"));
    WindowTestTools::deliverPostedEvents();
    QVERIFY2(watcher.shown().isEmpty(), qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("There are no messages to write.") });
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 1);
    QCOMPARE(DataSourceSelForm::listedEntries(), QList<QStringList>());
    env.resetSwitches();
    QCOMPARE(env.backup->record().request, QString());
    QCOMPARE(hashes(mirror), mirrorBefore);
    QCOMPARE(phoneNames(), (QStringList { QStringLiteral("Virt"), QStringLiteral("Source"), spec.name }));
}

// ---------------------------------------------------------------------------

void tst_MainWindowTransfer::refreshCancelled()
{
    // A cancel confirmed while the refresh copies Kik's files out of the
    // target's backup leaves its mirror as it was, and the phone is not
    // restored.
    select(addSourcePhone(QStringLiteral("Source"), QStringLiteral("udid-src"), 3));
    TargetSpec spec;
    _IOSDeviceItemNode* target = addTarget(spec);
    const QString mirror = target->device->cacheDir().absolutePath();
    const QMap<QString, QByteArray> mirrorBefore = hashes(mirror);
    // The copy waits on its thread until the cancel is confirmed.
    std::atomic<bool> cancelConfirmed { false };
    TestSwitches::get().beforeBackupFileCopy = [&cancelConfirmed](const QString&) {
        QDeadlineTimer limit(60000);
        while (!cancelConfirmed && !limit.hasExpired())
            QThread::msleep(5); // the poll step
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().beforeBackupFileCopy = nullptr; });

    ModalWatcher watcher;
    queueStart();
    watcher.answerWhen(
        ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
        ModalWatcher::statusIs(QStringLiteral("Loading data from iTunes Backup...")),
        [&cancelConfirmed](QWidget* form) {
            form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click(); // returns once answered
            cancelConfirmed = true;
        },
        QStringLiteral("cancel the copy"));
    Tips::setNextAnswer(QMessageBox::Yes);
    runSlot("miI2iAll", watcher);
    WindowTestTools::deliverPostedEvents();

    const QString boxes = boxesOnlySwitched(watcher);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes));
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::answeredTexts(), (QStringList { kNotes, QStringLiteral("Are You Sure You Want To Cancel?") }));
    QCOMPARE(hashes(mirror), mirrorBefore);
    QVERIFY(!QFileInfo::exists(mirror + QStringLiteral(".new")));
    QCOMPARE(env.backup->record().request, QStringLiteral("Backup"));
    QCOMPARE(phoneNames(), (QStringList { QStringLiteral("Virt"), QStringLiteral("Source"), spec.name }));
}

void tst_MainWindowTransfer::laterFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("box"); // start of the box after the notes; empty: none
    QTest::newRow("Manifest-kik.db cannot be written") << "manifest folder"
                                                       << "RestoreMessages2IOS: ";
    QTest::newRow("the phone fails the restore") << "restore fails"
                                                 << "An Error Occurred.";
    // The phone first asks for the backup's Info.plist, which a temporary backup does not have.
    QTest::newRow("too little space on the phone")
        << "no space"
        << "error code:-36. Insufficient free disk space on device to restore. Not enough free disk space on your "
           "Device.<br/><br/>Insufficient free disk space on device to restore (MBErrorDomain/105)<br/><br/>Tip: ";
    QTest::newRow("the restore is cancelled") << "restore cancelled" << QString();
    // The phone ends the restore while the question is open; then Yes.
    QTest::newRow("the restore ends before the cancel is confirmed")
        << "restore done first"
        << "It was too late to cancel: the work had already been done.";
}

void tst_MainWindowTransfer::laterFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, box);

    select(addSourcePhone(QStringLiteral("Source"), QStringLiteral("udid-src"), 3));
    TargetSpec spec;
    _IOSDeviceItemNode* target = addTarget(spec);
    if (fault == QLatin1String("manifest folder"))
        QVERIFY(QDir().mkpath(backupDir(spec.udid) + QStringLiteral("/Manifest-kik.db")));
    // The refresh finds nothing new: this is what the write starts from.
    const QString mirror = target->device->cacheDir().absolutePath();
    const QMap<QString, QByteArray> mirrorBefore = hashes(mirror);
    const QMap<QString, QByteArray> backupBefore = hashes(backupDir(spec.udid));
    if (fault == QLatin1String("restore fails"))
        env.backup->setScript(
            phoneScript({ Mb2Step::finalReport(105, QStringLiteral("MBErrorDomain/211 not enough space")) }));
    if (fault == QLatin1String("no space"))
        env.backup->setScript(phoneScript({ Mb2Step::download({ spec.udid + QStringLiteral("/Info.plist") }),
            Mb2Step::finalReport(
                105, QStringLiteral("Insufficient free disk space on device to restore (MBErrorDomain/105)")) }));
    // The phone is busy until the cancel is confirmed; its next message wakes the engine, which leaves. A stall
    // that a closed link ends keeps the final report back until then.
    std::atomic<bool> cancelConfirmed { false };
    std::atomic<bool> restoreEnded { false };
    if (fault == QLatin1String("restore cancelled"))
        env.backup->setScript(phoneScript({ Mb2Step::stallUntil([&cancelConfirmed] { return cancelConfirmed.load(); }),
            Mb2Step::msg("DLMessageGetFreeDiskSpace", {}), Mb2Step::stall(60000),
            Mb2Step::then([&restoreEnded](const Mb2Record&) {
                restoreEnded = true;
                return QList<Mb2Step> { Mb2Step::finalReport(105, QStringLiteral("not reached")) };
            }) }));
    std::atomic<bool> questionOpen { false };
    const bool doneFirst = fault == QLatin1String("restore done first");
    if (doneFirst)
        env.backup->setScript(phoneScript(
            { Mb2Step::stallUntil([&questionOpen] { return questionOpen.load(); }), Mb2Step::finalReport(0) }));

    ModalWatcher watcher;
    queueStart();
    // The question is a real box, held open until the job has ended; the box
    // after it takes an answer queued while it is open.
    if (doneFirst)
        cancelAfterJobEnds(
            watcher, ModalWatcher::statusIs(QStringLiteral("Transferring data to Device...")), [&questionOpen] {
                Tips::setNextAnswer(QMessageBox::Ok);
                questionOpen = true;
            });
    // The restore's dialog, once it says what it does: Cancel, then Yes. The
    // dialogs of the jobs before it are left alone.
    if (fault == QLatin1String("restore cancelled")) {
        watcher.answerWhen(
            ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
            ModalWatcher::statusIs(QStringLiteral("Transferring data to Device...")),
            [&cancelConfirmed](QWidget* form) {
                form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click(); // returns once answered
                cancelConfirmed = true;
            },
            QStringLiteral("cancel the restore"));
        Tips::setNextAnswer(QMessageBox::Yes);
    }
    if (!box.isEmpty() && !doneFirst)
        Tips::setNextAnswer(QMessageBox::Ok);
    runSlot("miI2iAll", watcher);
    WindowTestTools::deliverPostedEvents();

    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(texts.value(0), kNotes);
    const QString question = QStringLiteral("Are You Sure You Want To Cancel?");
    if (box.isEmpty()) {
        QCOMPARE(texts, (QStringList { kNotes, question })); // the cancel's question, then nothing
    } else if (doneFirst) {
        // No success box, and no "disconnect" advice: the box says it was too late.
        QCOMPARE(watcher.messageTexts(), QStringList { question });
        QCOMPARE(texts, (QStringList { kNotes, box }));
        const QString pickers = pickersAnswered();
        QVERIFY2(pickers.isEmpty(), qPrintable(pickers));
    } else {
        QCOMPARE(texts.size(), 2);
        QVERIFY2(texts.at(1).contains(box), qPrintable(texts.at(1)));
    }
    if (!doneFirst) {
        const QString boxes = boxesOnlySwitched(watcher);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes));
    }
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    if (fault == QLatin1String("restore cancelled")) {
        // The engine left before the phone's final report.
        QVERIFY(env.backup->waitIdle(20000));
        QVERIFY(!restoreEnded);
    }
    // The target's node stays. Unless the phone took the restore, the mirror and the temporary backup are as
    // they were before the write; the backup set aside meanwhile went back into its place.
    QCOMPARE(phoneNames(), (QStringList { QStringLiteral("Virt"), QStringLiteral("Source"), spec.name }));
    QVERIFY(!QFileInfo::exists(backupDir(spec.udid) + QStringLiteral(".complete")));
    if (!doneFirst) {
        QCOMPARE(hashes(mirror), mirrorBefore);
        QCOMPARE(hashes(backupDir(spec.udid)), backupBefore);
    } else {
        QVERIFY(hashes(mirror) != mirrorBefore);
        QVERIFY(hashes(backupDir(spec.udid)) != backupBefore);
    }
}

// ---------------------------------------------------------------------------

void tst_MainWindowTransfer::unplug_data()
{
    QTest::addColumn<QString>("step"); // where the target is unplugged
    QTest::newRow("notes box") << "notes";
    QTest::newRow("password dialog") << "password";
    QTest::newRow("restore, after the mirror and the backup were written") << "restore";
}

void tst_MainWindowTransfer::unplug()
{
    QFETCH(QString, step);
    _AbsDBItemNode* db = loadDb(QStringLiteral("DbOne"));
    select(db);
    TargetSpec spec;
    spec.encrypted = step == QLatin1String("password");
    _IOSDeviceItemNode* target = addTarget(spec);
    const QString mirror = target->device->cacheDir().absolutePath();
    const QString dbFolder = g_localDbDir().absoluteFilePath(QStringLiteral("DbOne"));
    const QMap<QString, QByteArray> mirrorBefore = hashes(mirror);
    const QMap<QString, QByteArray> backupBefore = hashes(backupDir(spec.udid));
    const QMap<QString, QByteArray> dbBefore = hashes(dbFolder);
    QVERIFY(!dbBefore.isEmpty());
    std::atomic<bool> unplugged { false };
    if (step == QLatin1String("restore")) {
        env.backup->setScript(phoneScript({ Mb2Step::stallUntil([this, &unplugged, udid = spec.udid] {
                                               if (!unplugged.exchange(true))
                                                   env.fake->detach(udid);
                                               return false;
                                           }),
            Mb2Step::finalReport(0) }));
    }

    ModalWatcher watcher;
    const auto unplug = [this, udid = spec.udid](QWidget*) { env.fake->detach(udid); };
    DataSourceSelForm::setNextAnswer(0);
    // Unplugged while the notes are open: a real box, and the one after it
    // takes an answer queued while it is open.
    if (step == QLatin1String("notes")) {
        watcher.pressButton(QMessageBox::Ok, [unplug](QWidget* box) {
            Tips::setNextAnswer(QMessageBox::Ok);
            unplug(box);
        });
    } else {
        Tips::setNextAnswer(QMessageBox::Ok);
    }
    if (step == QLatin1String("password")) {
        const QString password = QString::fromLatin1(BackupFixtureCrypto::Keybag::standard().password);
        watcher.answer(
            ModalWatcher::Kind::Dialog, QStringLiteral("PasscodeDlg"),
            [unplug, password](QWidget* dlg) {
                unplug(dlg);
                dlg->findChild<QLineEdit*>(QStringLiteral("txtPasscode"))->setText(password);
                dlg->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
            },
            QStringLiteral("unplug, then type the password"));
    }
    if (step != QLatin1String("notes"))
        Tips::setNextAnswer(QMessageBox::Ok); // the one box
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miDb2iAll"));
    QVERIFY(watcher.waitForAnswers(60000));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QVERIFY(env.backup->waitIdle(20000));

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 0);
    QCOMPARE(DataSourceSelForm::listedEntries(), QList<QStringList> { { spec.name } });
    // The real notes box, where there was one, came before those the switch answered.
    const QStringList texts = watcher.messageTexts() + Tips::answeredTexts();
    QCOMPARE(watcher.shown(ModalWatcher::Kind::MessageBox).size(), step == QLatin1String("notes") ? 1 : 0);
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.at(0), kNotes);
    QVERIFY2(texts.at(1).contains(QStringLiteral("The iPhone \"Target\" was disconnected. ")), qPrintable(texts.at(1)));
    QCOMPARE(passcodeDialogs(watcher), step == QLatin1String("password") ? 1 : 0);
    // The password is asked before the refresh's backup.
    const QString request = step == QLatin1String("restore") ? QStringLiteral("Restore") : QString();
    QCOMPARE(env.backup->record().request, request);
    // The mirror, the database and the temporary backup as they were, also the
    // backup that the write had changed: nothing was changed on this computer.
    QCOMPARE(hashes(mirror), mirrorBefore);
    QCOMPARE(hashes(dbFolder), dbBefore);
    QCOMPARE(hashes(backupDir(spec.udid)), backupBefore);
    QVERIFY(!QFileInfo::exists(backupDir(spec.udid) + QStringLiteral(".complete")));
}

// ---------------------------------------------------------------------------
// The restore option is asked at most once per run when it is answered, so
// each case runs two transfers in a process of its own.

namespace {

struct OptionCase
{
    const char* tag;
    const char* body; // the server's reply; null: see host
    const char* host; // "server", "refused", "none"
    bool neverAnswer;
    const char* modes; // what the phone saw in the two restores
    int requests; // at the server, over both
};

const OptionCase kOptionCases[] = {
    { "system_mode 1", "{\"system_mode\":1}", "server", false, "system,system", 1 },
    { "system_mode 0", "{\"system_mode\":0}", "server", false, "normal,normal", 1 },
    { "empty object", "{}", "server", false, "normal,normal", 1 },
    { "system_mode -1", "{\"system_mode\":-1}", "server", false, "normal,normal", 4 },
    { "an array", "[1]", "server", false, "normal,normal", 4 },
    { "not JSON", "x", "server", false, "normal,normal", 4 },
    { "a string value", "{\"system_mode\":\"abc\"}", "server", false, "normal,normal", 4 },
    { "after a NUL", "{\"system_mode\":1}\0{", "server", false, "system,system", 1 },
    { "refused port", nullptr, "refused", false, "normal,normal", 0 },
    { "never answers", nullptr, "server", true, "normal,normal", 4 },
    { "no host", "{\"system_mode\":1}", "none", false, "normal,normal", 0 },
};

} // namespace

void tst_MainWindowTransfer::restoreOption()
{
    struct Child
    {
        const OptionCase* c;
        std::unique_ptr<QTemporaryDir> home;
        std::unique_ptr<QProcess> process;
    };
    std::vector<Child> children;
    for (const OptionCase& c : kOptionCases) {
        Child child { &c, std::make_unique<QTemporaryDir>(), std::make_unique<QProcess>() };
        QVERIFY(child.home->isValid());
        QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
        for (const char* var : { "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR" }) {
            const QString dir = child.home->filePath(QString::fromLatin1(var));
            QVERIFY(QDir().mkpath(dir));
            vars.insert(QString::fromLatin1(var), dir);
        }
        vars.insert(QString::fromLatin1(kChildCase), QString::fromLatin1(c.tag));
        // Leaks are looked for in this process; a child's leak checker only slows it down.
        vars.insert(QStringLiteral("ASAN_OPTIONS"),
            vars.value(QStringLiteral("ASAN_OPTIONS"))
                .replace(QStringLiteral("detect_leaks=1"), QStringLiteral("detect_leaks=0")));
        child.process->setProcessEnvironment(vars);
        child.process->setProcessChannelMode(QProcess::MergedChannels);
        children.push_back(std::move(child));
    }
    // A few at a time: each child starts a web engine of many processes and
    // holds its window's thread in the option request, whose time limit a
    // machine loaded by all of them at once (and by other tests) can exceed,
    // which changes what the child sees.
    constexpr size_t kAtOnce = 4;
    size_t started = 0;
    const auto startNext = [&children, &started] {
        if (started == children.size())
            return true;
        Child& next = children.at(started++);
        next.process->start(QCoreApplication::applicationFilePath(), { QStringLiteral("restoreOptionChild") });
        return next.process->waitForStarted();
    };
    while (started < std::min(kAtOnce, children.size()))
        QVERIFY(startNext());
    // A failure names the child's lines that tell what happened: the text of
    // the web engine's start-up before them would fill the message alone.
    const auto telling = [](const QByteArray& out) {
        QStringList lines;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("RESULT") || line.startsWith("FAIL!") || line.contains("Loc: [")
                || line.startsWith("Totals"))
                lines << QString::fromUtf8(line);
        }
        return lines.join(QLatin1Char('\n'));
    };
    for (Child& child : children) {
        const QString tag = QString::fromLatin1(child.c->tag);
        QVERIFY2(child.process->waitForFinished(240000), qPrintable(tag));
        const QByteArray out = child.process->readAll();
        QVERIFY2(child.process->exitStatus() == QProcess::NormalExit && child.process->exitCode() == 0,
            qPrintable(tag + QStringLiteral(":\n") + telling(out)));
        const QString expected = QStringLiteral("RESULT modes=%1 requests=%2")
                                     .arg(QString::fromLatin1(child.c->modes))
                                     .arg(child.c->requests);
        QVERIFY2(out.contains(expected.toUtf8()),
            qPrintable(tag + QStringLiteral(": expected ") + expected + QStringLiteral(", got:\n") + telling(out)));
        QVERIFY(startNext());
    }
}

void tst_MainWindowTransfer::restoreOptionChild()
{
    const QByteArray tag = qgetenv(kChildCase);
    if (tag.isEmpty())
        QSKIP("Runs in a process of its own, started by restoreOption.");
    const OptionCase* c = nullptr;
    for (const OptionCase& one : kOptionCases)
        c = tag == one.tag ? &one : c;
    QVERIFY(c);

    LoopbackHttpServer server;
    LoopbackHttpServer::Response reply;
    if (c->body)
        reply.body = QByteArray(c->body, int(qstrlen(c->body)) + (tag == "after a NUL" ? 2 : 0));
    reply.neverAnswer = c->neverAnswer;
    server.setResponse(reply);
    if (qstrcmp(c->host, "server") == 0)
        AppSettings::setWebServiceHost(server.hostSetting());
    else if (qstrcmp(c->host, "refused") == 0)
        AppSettings::setWebServiceHost(QStringLiteral("127.0.0.1:%1").arg(LoopbackHttpServer::closedPort()));
    else
        AppSettings::setWebServiceHost(QString());

    _IOSDeviceItemNode* source = addSourcePhone(QStringLiteral("Source"), QStringLiteral("udid-src"), 3);
    QStringList modes;
    for (int run = 0; run < 2; ++run) {
        // A success removes the target's node and leaves no current node.
        select(source);
        TargetSpec spec;
        addTarget(spec);
        env.backup->clearRecord();
        ModalWatcher watcher;
        queueSuccess();
        runSlot("miI2iAll", watcher);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(env.backup->waitIdle(20000));
        QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
        const QString boxes = boxesOnlySwitched(watcher);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes));
        QCOMPARE(Tips::answeredTexts().size(), 2 * (run + 1)); // the notes and the success, each time
        modes << modeOf(env.backup->record());
    }
    for (const LoopbackHttpServer::Request& r : server.requests()) {
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path, QByteArray("/itunes_bk_options.php"));
        QVERIFY(r.body.isEmpty());
    }
    printf("RESULT modes=%s requests=%d\n", qPrintable(modes.join(QLatin1Char(','))), server.requestCount());
    fflush(stdout);
}

QTEST_MAIN(tst_MainWindowTransfer)
#include "tst_MainWindowTransfer.moc"
