// The main window's side of an iPhone coming and going, against the fake
// device through the real libimobiledevice: device events held while a flow
// runs, the detach, "Disconnect Device", "View Cache Files" and "Clear Cache
// files".
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/FileUtils.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

const QString kUdidA = QStringLiteral("00008030-00000000000000AA");
const QString kUdidB = QStringLiteral("00008030-00000000000000BB");

struct OpenRecorder
{
    QList<QUrl> urls;
};

// A device node as the attach flow leaves it: one chat of one message.
_IOSDeviceItemNode* addPhoneNode(MainWindow& w, const QString& udid, const QString& name)
{
    QSharedPointer<IOSDevice> device(new IOSDevice);
    device->udid = udid;
    device->name = name;
    _IOSDeviceItemNode* node = w.modelMain->addIOSDevice(device);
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

void writeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

} // namespace

class tst_MainWindowDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void detachWaitsForFlow();
    void detach_data();
    void detach();
    void disconnectDevice_data();
    void disconnectDevice();
    void viewCacheFiles();
    void clearCache();

private:
    std::unique_ptr<MainWindow> build();

    std::unique_ptr<FakeDevice> fake;
    std::shared_ptr<OpenRecorder> opened;
};

void tst_MainWindowDevice::initTestCase()
{
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
    opened = std::make_shared<OpenRecorder>();
    auto rec = opened;
    g_setDesktopOpener([rec](const QUrl& url) { rec->urls.append(url); });
}

void tst_MainWindowDevice::cleanupTestCase()
{
    g_setDesktopOpener({});
    fake.reset();
}

void tst_MainWindowDevice::init()
{
    opened->urls.clear();
    QDir(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"))).removeRecursively();
    iosbackup_clear_temp(QStringLiteral("kik"));
}

void tst_MainWindowDevice::cleanup()
{
    for (const QString& udid : { kUdidA, kUdidB }) {
        if (fake->isAttached(udid))
            fake->detach(udid);
    }
    FAKEDEVICE_VERIFY_CLEAN(*fake);
}

std::unique_ptr<MainWindow> tst_MainWindowDevice::build()
{
    auto w = std::make_unique<MainWindow>();
    // The subscription must reach the fake before the window can go.
    [[maybe_unused]] const bool listening = QTest::qWaitFor([this] { return fake->listenerCount() > 0; }, 10000);
    return w;
}

void tst_MainWindowDevice::detachWaitsForFlow()
{
    // The phone's node is there from an earlier load; its detach arrives
    // while a box of another flow is open.
    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    makeCurrent(*w, node);
    PhoneSpec spec;
    spec.udid = kUdidA;
    spec.trusted = false;
    fake->attach(spec);
    QTRY_COMPARE(w->deviceSubscribe.deviceCount.loadAcquire(), 1);
    QTest::qWait(100);

    ModalWatcher watcher;
    QStringList insideBox;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) {
        fake->detach(kUdidA);
        [[maybe_unused]] const bool gone
            = QTest::qWaitFor([&] { return w->deviceSubscribe.deviceCount.loadAcquire() == 0; }, 10000);
        QTest::qWait(200); // the queued event reaches this nested loop
        insideBox = deviceNames(*w);
    });
    QMetaObject::invokeMethod(w.get(), "miClearCache");
    QVERIFY(watcher.problems().isEmpty());
    QCOMPARE(watcher.messageTexts(), QStringList({ QStringLiteral("Successfully cleared cache files.") }));
    QCOMPARE(insideBox, QStringList({ QStringLiteral("Phone A") }));
    // Handled once the flow has returned.
    QTRY_VERIFY(w->modelMain->rootDevice->children.isEmpty());
    QVERIFY(!w->ui->treeViewDS->currentIndex().isValid());
}

void tst_MainWindowDevice::detach_data()
{
    QTest::addColumn<QStringList>("udids"); // of the nodes, in tree order
    QTest::addColumn<QString>("detached");
    QTest::addColumn<QStringList>("left");

    QTest::newRow("unknown UDID") << QStringList({ kUdidA }) << kUdidB << QStringList({ QStringLiteral("n0") });
    QTest::newRow("UDID on two nodes: the first goes")
        << QStringList({ kUdidB, kUdidA, kUdidA }) << kUdidA << QStringList({ QStringLiteral("n0"), QStringLiteral("n2") });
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
    writeFile(cacheFile);
    const AbsTreeItemModel::_ItemNode* target = current == QLatin1String("device") ? node
        : current == QLatin1String("chat")                                      ? node->children.first()
        : current == QLatin1String("root")                                      ? w->modelMain->rootDevice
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
    QVERIFY(opened->urls.isEmpty());

    makeCurrent(*w, node);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miViewIOSCacheFiles"));
    QCOMPARE(opened->urls, QList<QUrl>({ QUrl::fromLocalFile(folder) }));
    QVERIFY(QFileInfo(folder).isDir()); // created when missing
}

void tst_MainWindowDevice::clearCache()
{
    auto w = build();
    _IOSDeviceItemNode* node = addPhoneNode(*w, kUdidA, QStringLiteral("Phone A"));
    const QString mirror = node->device->kikRootDir().absoluteFilePath(QStringLiteral("Library/kik.sqlite"));
    const QString backup = iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kUdidA + QStringLiteral("/Manifest.db"));
    const QString marker = g_dataSaveDir().absoluteFilePath(QStringLiteral("__vellomarine_iosbk_temp.path"));
    const QString localDb = g_dataSaveDir().absoluteFilePath(QStringLiteral("local_databases/Keep/file"));
    for (const QString& f : { mirror, backup, marker, localDb })
        writeFile(f);
    makeCurrent(*w, node->children.first());

    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miClearCache"));
    QVERIFY(watcher.problems().isEmpty());
    const QList<ModalWatcher::Shown> boxes = watcher.shown(ModalWatcher::Kind::MessageBox);
    QCOMPARE(boxes.size(), 1); // no question first
    QCOMPARE(boxes.at(0).text, QStringLiteral("Successfully cleared cache files."));

    QVERIFY(!QFileInfo::exists(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"))));
    QVERIFY(!QFileInfo::exists(iosbackup_temp_dir(QStringLiteral("kik")).absolutePath()));
    QVERIFY(!QFileInfo::exists(marker));
    QVERIFY(QFileInfo::exists(localDb));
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
