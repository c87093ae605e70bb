// The built main window: its form, the start-up scans, the 10-second tip, the
// chat-photo click and the advert label. The data folder is fixed once per
// process, so each case empties and refills it before it builds a window.
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/Tips.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/HeldSockets.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/KikFixture.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/ModalWatcher.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QMutex>
#include <QScopeGuard>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

using TestTools::sl;

QDir dataDir() { return g_dataSaveDir(); }

// Only these two folders and the last-adv file go; whatever else the data folder holds stays.
// Results are ignored, because a folder or file that is not there is the usual case and leaves the
// state wanted here.
void clearDataFolder()
{
    for (const char* sub : { "local_databases", "virtual_ios" })
        QDir(dataDir().absoluteFilePath(QString::fromLatin1(sub))).removeRecursively();
    QFile::remove(dataDir().absoluteFilePath(QStringLiteral("last-adv")));
}

// A local database with one chat of two messages, named after its folder.
void writeLocalDb(const QString& folder, const QString& who)
{
    LocalDbFixture::LocalDbBuilder b(folder);
    const qint64 user = b.addUser(who, who.toLower() + QStringLiteral("_a1@talk.kik.com"));
    // The chat carries the time of the later of its two messages, 1700000100000.
    const qint64 chat = b.addChat(user, 1700000100000);
    b.addMessage(chat, 1700000000000, QStringLiteral("hello ") + who);
    b.addMessage(chat, 1700000100000, QStringLiteral("bye"), true);
    b.writeThrow();
}

// A folder whose store cannot be read.
void writeDamagedDb(const QString& folder)
{
    // QFile::open() creates a file but not its folder, so the folder has to exist first.
    QDir().mkpath(folder);
    QFile f(QDir(folder).absoluteFilePath(LocalDbFixture::dbFileName()));
    // A failed QVERIFY leaves only this helper: the case is marked as failed, but the caller goes
    // on with its next statement.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file bears a store's name, which is enough for the folder to be listed; its 4096 filler
    // bytes then make reading it fail.
    f.write(QByteArray(4096, 'x'));
}

// Three extra iPhones: "broken" unreadable, "dbdev" a local database of two
// messages, "mirror" a mirror of Kik's containers with one.
void writeVirtualPhones(const QString& virt)
{
    // The names are in alphabetical order, the order in which the cases expect both the tree nodes
    // and the progress dialogs.
    writeDamagedDb(virt + QStringLiteral("/broken"));
    writeLocalDb(virt + QStringLiteral("/dbdev"), QStringLiteral("Dana"));
    // A Kik mirror: the app and group containers as a phone's backup gives them.
    KikFixture::MirrorBuilder mirror(virt + QStringLiteral("/mirror"));
    // The numbers tie the records together: chat 10 is with user 1, message 100 is from user 1,
    // and the pair { 10, 100 } below puts that message into that chat.
    mirror.addUser(1, QStringLiteral("mia_x@talk.kik.com"), QStringLiteral("Mia"));
    mirror.addChat(10, 1, 7.0e8);
    mirror.addMessage(100, 1, 7.0e8, QVariant(), QStringLiteral("hi from the phone"));
    mirror.chatMessages.append({ 10, 100 });
    mirror.writeThrow();
}

// Takes the direct children only and keeps the tree's order, so a comparison with its result
// checks the sorting as well as the set of names.
QStringList childNames(const AbsTreeItemModel::_ItemNode* node)
{
    QStringList names;
    for (const auto* c : node->children)
        names << c->name;
    return names;
}

} // namespace

// QtTest runs the slots in the order they are declared, with init() before and cleanup() after
// each case and each data row. A case fills the data folder, queues answers for the boxes it
// expects, and only then builds a window, because the constructor already scans the folder and may
// show boxes. The cases share one environment, so whatever they change in it must be undone by
// these two slots or by a guard of their own.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void formAndSettings();
    void headerAndSortIndicator();

    void scans_data();
    void scans();
    void virtualPhonesReadBehindProgress();

    void tipWithoutPhone();
    void noTipWithPhoneAttachedBeforeStart();
    void tipByRealTimerOnlyOnce();
    void windowsShareOneSubscription();

    void chatPhotoOpensPrivateCopy();
    void chatPhotoIgnored_data();
    void chatPhotoIgnored();

    void advertLabel_data();
    void advertLabel();

    void exitGoesThroughReplaceableFunction();

private:
    // The caller owns the window, which goes at the end of its scope, before cleanup() runs.
    // tipByRealTimerOnlyOnce() constructs MainWindow itself instead, since it needs the start-up
    // tip.
    std::unique_ptr<MainWindow> build() const { return env.build(); }

    // One environment for the whole run: the fake phones, the recorder of opened links and the
    // scratch folder. Nothing here empties the scratch folder between cases, so files in it need
    // names of their own.
    WindowTestTools::FakeWindowEnv env;
};

void tst_MainWindow::initTestCase()
{
    using Env = WindowTestTools::FakeWindowEnv;
    // Started once for all cases. The recorder asked for here goes with env.opened, which init()
    // uses before every case. When this check fails, QtTest runs none of the cases.
    const QString error = env.start(Env::Catalogue | Env::OpenerRecorder);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_MainWindow::cleanupTestCase() { env.stop(); }

// Runs before every data row too. The recorded links are cleared because the cases compare the
// whole list, so one left over from an earlier case would fail them.
void tst_MainWindow::init()
{
    clearDataFolder();
    env.opened->urls.clear();
    env.resetSwitches();
}

// Runs after a failed case as well, so a switch left set by an early return does not reach the
// next one. The case's local window is already destroyed when the fake is checked.
void tst_MainWindow::cleanup()
{
    env.resetSwitches();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

// Checks the form as the constructor leaves it, then once more after the window is laid out. The
// watcher is set up before the window is built, so that the last check covers boxes shown during
// construction too.
void tst_MainWindow::formAndSettings()
{
    ModalWatcher watcher;
    auto w = build();
    QCOMPARE(w->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w->size(), QSize(1000, 680));
    QCOMPARE(w->windowTitle(), QStringLiteral("Vellomarine Pardolex for Linux"));
    QVERIFY(!w->isVisible()); // the constructor does not show it

    struct Named
    {
        const char* name;
        const char* className;
    };
    // Object name and exact class of each widget. className() gives the most derived class with a
    // Q_OBJECT macro, so a tree view that was a plain QTreeView would fail where MyTreeView is
    // listed.
    const Named table[] = {
        { "centralWidget", "QWidget" },
        { "splitter", "QSplitter" },
        { "widget_5", "QWidget" },
        { "widget_4", "QWidget" },
        { "txtHandleKeyword", "QLineEdit" },
        { "btnSearchHandle", "QToolButton" },
        { "treeViewDS", "MyTreeView" },
        { "widget", "QWidget" },
        { "widget_3", "QWidget" },
        { "txtSMSKeyword", "QLineEdit" },
        { "btnSearchSMS", "QToolButton" },
        { "treeViewSMS", "MyTreeView" },
        { "lbSMSCount", "QLabel" },
        { "widget_2", "QWidget" },
        { "lbConversation", "QWidget" },
        { "widget_6", "QWidget" },
        { "lbChatName", "QLabel" },
        { "lbChatImg", "QLabel" },
        { "webViewSMS", "QWebEngineView" },
        { "menuBar", "QMenuBar" },
        { "mainToolBar", "QToolBar" },
        { "statusBar", "QStatusBar" },
    };
    for (const Named& n : table) {
        // findChild() searches all levels, so this proves only that the widget exists somewhere in
        // the window; the parents that matter are compared below.
        QWidget* found = w->findChild<QWidget*>(QString::fromLatin1(n.name));
        QVERIFY2(found, n.name);
        QCOMPARE(found->metaObject()->className(), n.className);
    }
    // A borrowed pointer: the window keeps the form, so it must not be used once w is gone.
    const Ui_MainWindow* ui = w->ui.get();
    QCOMPARE(ui->centralWidget->parentWidget(), w.get());
    QCOMPARE(ui->widget_5->parentWidget(), ui->splitter);
    QCOMPARE(ui->treeViewSMS->parentWidget(), ui->widget);
    QCOMPARE(ui->lbChatImg->parentWidget(), ui->lbConversation);
    QCOMPARE(ui->lbChatName->parentWidget(), ui->widget_6);
    QCOMPARE(ui->webViewSMS->parentWidget(), ui->widget_2);

    QCOMPARE(ui->splitter->orientation(), Qt::Horizontal);
    QCOMPARE(ui->splitter->handleWidth(), 1);
    QVERIFY(!ui->splitter->childrenCollapsible());
    // The pane sizes take effect once the window is laid out; two pixels
    // wider than the form, the two 1-pixel handles leave the panes 1000.
    w->resize(1002, 680);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(ui->splitter->sizes(), QList<int>({ 200, 450, 350 }));
    QCOMPARE(ui->btnSearchHandle->text(), QStringLiteral("..."));
    QVERIFY(!ui->btnSearchHandle->icon().isNull());
    QVERIFY(!ui->btnSearchSMS->icon().isNull());
    QVERIFY(ui->treeViewDS->isHeaderHidden());
    QCOMPARE(ui->treeViewDS->frameShadow(), QFrame::Sunken);
    QCOMPARE(ui->treeViewDS->lineWidth(), 1);
    QVERIFY(!ui->treeViewSMS->showDropIndicator());
    QCOMPARE(ui->treeViewSMS->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(ui->treeViewSMS->indentation(), 5);
    QVERIFY(!ui->treeViewSMS->itemsExpandable());
    QVERIFY(ui->treeViewSMS->header()->isSortIndicatorShown());
    QCOMPARE(ui->lbSMSCount->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(ui->lbSMSCount->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    // The mask drops any other alignment flag, while both of these must be set.
    QCOMPARE(ui->lbSMSCount->alignment() & (Qt::AlignRight | Qt::AlignVCenter), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(ui->lbConversation->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui->horizontalLayout_4->contentsMargins(), QMargins(10, 0, 10, 0));
    QCOMPARE(ui->verticalLayout_2->spacing(), 0);
    QCOMPARE(ui->verticalLayout_4->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(ui->horizontalLayout_3->count(), 3);
    QCOMPARE(ui->horizontalLayout_3->itemAt(1)->widget(), ui->lbChatName);
    QCOMPARE(ui->horizontalSpacer->sizeHint(), QSize(269, 20));
    QCOMPARE(ui->horizontalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // Equal minimum and maximum sizes pin the picture to 32 by 32 whatever the layout offers.
    QCOMPARE(ui->lbChatImg->minimumSize(), QSize(32, 32));
    QCOMPARE(ui->lbChatImg->maximumSize(), QSize(32, 32));
    QCOMPARE(ui->lbChatImg->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui->lbChatImg->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(ui->webViewSMS->contextMenuPolicy(), Qt::NoContextMenu);
    QVERIFY(!ui->webViewSMS->acceptDrops());
    QVERIFY(!ui->mainToolBar->isMovable());
    QVERIFY(!ui->mainToolBar->isFloatable());
    QCOMPARE(ui->mainToolBar->iconSize(), QSize(52, 52));
    QCOMPARE(w->toolBarArea(ui->mainToolBar), Qt::TopToolBarArea);

    // The reset of construction: an empty header, no picture, no chat.
    QCOMPARE(ui->lbChatName->text(), QString());
    // isHidden() asks whether the label itself was hidden. The window has been shown by now, so
    // this is not merely the effect of an unshown parent.
    QVERIFY(ui->lbChatImg->isHidden());
    QVERIFY(!w->curChat);
    QCOMPARE(w->modelSms->rowCount(), 0);
    QVERIFY(w->lbAdvLink);
    QCOMPARE(w->lbAdvLink->parentWidget(), ui->statusBar);
    QCOMPARE(w->lbAdvLink->text(), QString());
    // The kept actions belong to the File menu; only the import is on at start.
    QMenu* file = ui->menuBar->actions().value(0) ? ui->menuBar->actions()[0]->menu() : nullptr;
    // Checked first, because the loop compares each action's parent with this pointer and a null
    // one would make the comparison meaningless.
    QVERIFY(file);
    // The expected state is computed per action: true for actImportiTunes, false for the other
    // six. With no data loaded, they have nothing to work on.
    for (QAction* a :
        { w->actBackup, w->actI2i, w->actDb2i, w->actExport, w->actPrint, w->actDelete, w->actImportiTunes }) {
        QVERIFY(a && a->parent() == file);
        QCOMPARE(a->isEnabled(), a == w->actImportiTunes);
    }
    QVERIFY(watcher.shown().isEmpty());
}

// The data folder is empty here, so the count label and the columns show what an empty list starts
// with: four columns, sorted by the first one, the date, in ascending order.
void tst_MainWindow::headerAndSortIndicator()
{
    auto w = build();
    QHeaderView* header = w->ui->treeViewSMS->header();
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: 0"));
    QCOMPARE(w->modelSms->columnCount(), 4);
    // Date: 160 or what a whole date and time needs (see tst_MainWindowMessages).
    QVERIFY2(header->sectionSize(0) >= 160, qPrintable(QString::number(header->sectionSize(0))));
    QCOMPARE(header->sectionSize(1), 50);
    QCOMPARE(header->sectionSize(2), 120);
    QVERIFY(w->ui->treeViewSMS->isSortingEnabled());
    QVERIFY(!header->sectionsMovable());
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(w->modelSms->headerData(3, Qt::Horizontal).toString(), QStringLiteral("Content"));
}

// The setup name picks the branch of scans() that fills the folder. Both name lists are in tree
// order, and chatsPerDevice runs parallel to devices: in the "virtual" row, { 0, 1, 1 } means none
// for broken and one each for dbdev and mirror. errorBoxes counts the phones that cannot be read.
void tst_MainWindow::scans_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("localDbs");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QList<int>>("chatsPerDevice");
    QTest::addColumn<int>("errorBoxes");

    QTest::newRow("local databases by name, hidden and plain folders skipped")
        << "localdbs" << sl({ "A", "b" }) << QStringList() << QList<int>() << 0;
    QTest::newRow("empty folders") << "empty" << QStringList() << QStringList() << QList<int>() << 0;
    // No branch of scans() matches this name, so the folders stay removed as init() left them.
    QTest::newRow("missing folders") << "missing" << QStringList() << QStringList() << QList<int>() << 0;
    QTest::newRow("virtual iPhones, one unreadable")
        << "virtual" << QStringList() << sl({ "broken", "dbdev", "mirror" }) << QList<int>({ 0, 1, 1 }) << 1;
    // An unreadable phone keeps its node, without chats, and costs one box. Two of them come
    // before the readable one, so the row also shows that a failure does not end the scan: the
    // chats are { 0, 0, 1 }.
    QTest::newRow("two unreadable virtual iPhones")
        << "twobroken" << QStringList() << sl({ "bad1", "bad2", "good" }) << QList<int>({ 0, 0, 1 }) << 2;
}

// The constructor does the scanning, so everything is written before build(). Local databases are
// only listed at start, while the extra iPhones are read at once; the two loops at the end check
// that difference.
void tst_MainWindow::scans()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, localDbs);
    QFETCH(QStringList, devices);
    QFETCH(QList<int>, chatsPerDevice);
    QFETCH(int, errorBoxes);

    const QString local = dataDir().absoluteFilePath(QStringLiteral("local_databases"));
    const QString virt = dataDir().absoluteFilePath(QStringLiteral("virtual_ios"));
    if (setup == QLatin1String("localdbs")) {
        // Written before A although it is listed after it, so the expected order cannot come from
        // the order of creation.
        writeLocalDb(local + QStringLiteral("/b"), QStringLiteral("Bea"));
        // Listed but not read: a damaged store shows no box at start.
        writeDamagedDb(local + QStringLiteral("/A"));
        writeLocalDb(local + QStringLiteral("/.h"), QStringLiteral("Hidden"));
        // A folder without a store file must not be listed, even though it is not empty.
        QVERIFY(QDir().mkpath(local + QStringLiteral("/nodb/thumbs")));
    } else if (setup == QLatin1String("empty")) {
        QVERIFY(QDir().mkpath(local));
        QVERIFY(QDir().mkpath(virt));
    } else if (setup == QLatin1String("virtual")) {
        writeVirtualPhones(virt);
    } else if (setup == QLatin1String("twobroken")) {
        writeDamagedDb(virt + QStringLiteral("/bad1"));
        writeDamagedDb(virt + QStringLiteral("/bad2"));
        writeLocalDb(virt + QStringLiteral("/good"), QStringLiteral("Gus"));
    }

    ModalWatcher watcher; // closes a box the switch was not told about
    // Each expected box takes one queued answer. Too few boxes leave an answer pending; one too
    // many finds the queue empty and opens for real, where the watcher closes and records it. The
    // three checks after build() together pin the exact number.
    for (int i = 0; i < errorBoxes; ++i)
        Tips::setNextAnswer(QMessageBox::Ok);
    auto w = build();
    QVERIFY2(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts().size(), errorBoxes);
    for (const QString& text : Tips::answeredTexts())
        QVERIFY2(text.contains(QStringLiteral("An Error Occurred.")), qPrintable(text));

    ItemModelMain* m = w->modelMain;
    QCOMPARE(childNames(m->rootLocalDb), localDbs);
    // The local databases start expanded, the devices collapsed, as the matching check further
    // down shows.
    QVERIFY(w->ui->treeViewDS->isExpanded(m->indexOfItemNode(m->rootLocalDb)));
    for (const auto* node : m->rootLocalDb->children) {
        QCOMPARE(node->type, int(ITEMNODE_LOCALDB));
        QVERIFY(node->children.isEmpty()); // not read yet
        // The cast relies on the node type compared above.
        QVERIFY(static_cast<const _LocalDbItemNode*>(node)->kikData.chats().isEmpty());
    }

    QCOMPARE(childNames(m->rootDevice), devices);
    QVERIFY(!w->ui->treeViewDS->isExpanded(m->indexOfItemNode(m->rootDevice)));
    for (int i = 0; i < devices.size(); ++i) {
        const auto* node = static_cast<const _IOSDeviceItemNode*>(m->rootDevice->children.at(i));
        QCOMPARE(node->type, int(ITEMNODE_IOS_DEVICE));
        QCOMPARE(node->device->name, devices.at(i));
        // An extra iPhone has no identifier of a real device: the absolute path of its folder
        // takes that place.
        QCOMPARE(node->device->udid, QDir(virt).absoluteFilePath(devices.at(i)));
        QVERIFY(node->device->productVersion.isEmpty());
        // The tree nodes and the loaded data are counted separately, as a chat could be read
        // without getting its node.
        QCOMPARE(int(node->children.size()), chatsPerDevice.at(i));
        QCOMPARE(int(node->kikData.chats().size()), chatsPerDevice.at(i));
    }
}

// Reading an extra iPhone's whole store takes seconds with a large history:
// each is read behind a progress dialog, off the window's thread, and sorted
// there for the list; an unreadable one still tells its error.
void tst_MainWindow::virtualPhonesReadBehindProgress()
{
    writeVirtualPhones(dataDir().absoluteFilePath(QStringLiteral("virtual_ios")));
    // The observer may be called from a reading thread as well as from this one, and both lists
    // are filled under this lock.
    QMutex mutex;
    QList<qsizetype> sortedOnWindowThread;
    QList<qsizetype> sortedElsewhere;
    // Called with the number of messages of each sort; the current thread decides which list gets
    // it.
    TestSwitches::get().sortObserver = [&](qsizetype n) {
        QMutexLocker lock(&mutex);
        (QThread::currentThread() == qApp->thread() ? sortedOnWindowThread : sortedElsewhere).append(n);
    };
    // The observer refers to local variables, so it must be removed even when a check returns
    // early.
    auto restore = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });

    ModalWatcher watcher; // closes a box the switch was not told about
    Tips::setNextAnswer(QMessageBox::Ok);
    // Collects the status texts of the progress dialogs while it lives, so it has to exist before
    // the constructor shows the first one.
    WindowTestTools::ProgressFormsShown forms;
    auto w = build();
    // Removed before the checks, so that the lists stay as the construction left them and the call
    // of sortedMessages() at the end adds nothing.
    TestSwitches::get().sortObserver = nullptr;

    QVERIFY2(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QVERIFY2(Tips::answeredTexts().value(0).contains(QStringLiteral("An Error Occurred.")),
        qPrintable(Tips::answeredTexts().value(0)));
    // One dialog per phone, including the one that turns out to be unreadable.
    QCOMPARE(forms.statuses, sl({ "Loading broken...", "Loading dbdev...", "Loading mirror..." }));
    QCOMPARE(sortedOnWindowThread, QList<qsizetype>());
    // Which sort was recorded first does not matter here. The sizes are 1 for mirror and 2 for
    // dbdev; broken never gets as far as a sort.
    std::sort(sortedElsewhere.begin(), sortedElsewhere.end());
    QCOMPARE(sortedElsewhere, (QList<qsizetype> { 1, 2 }));
    QCOMPARE(childNames(w->modelMain->rootDevice), sl({ "broken", "dbdev", "mirror" }));
    const auto* dbdev = static_cast<const _IOSDeviceItemNode*>(w->modelMain->rootDevice->children.at(1));
    QCOMPARE(dbdev->kikData.sortedMessages(true).size(), 2);
}

// Calls the tip directly instead of waiting ten seconds for it. The box is modal, so everything to
// be read from it is read in the callback while it is open.
void tst_MainWindow::tipWithoutPhone()
{
    ModalWatcher watcher;
    QLabel* tipLabel = nullptr;
    // Starts as true so that the check below fails if the callback never reached the label.
    bool opensItself = true;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget* box) {
        // qt_msgbox_label is the object name QMessageBox gives to its text label.
        tipLabel = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (!tipLabel)
            return;
        opensItself = tipLabel->openExternalLinks();
        const QString shot = WindowTestTools::screenshotPath(QStringLiteral("tst_MainWindow-tip.png"));
        if (!shot.isEmpty())
            box->grab().save(shot);
        // The text holds no link; a link the label reports reaches the one opener.
        emit tipLabel->linkActivated(QStringLiteral("https://example.com/usb-help"));
    });
    auto w = build();
    // Called by name on the window's own thread, so the slot runs at once and returns only when
    // the box has been answered.
    QMetaObject::invokeMethod(w.get(), "androidUsbTips");
    QVERIFY(watcher.problems().isEmpty());
    const QList<ModalWatcher::Shown> boxes = watcher.shown(ModalWatcher::Kind::MessageBox);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.at(0).text.contains(QStringLiteral("<b>Failed to Detect Your Phone.</b><br/><br/>For iPhone")));
    // Steps that work on Linux: no iTunes, no USB driver to install.
    QVERIFY(boxes.at(0).text.contains(QStringLiteral("<br/>3. Make sure the usbmuxd service is running")));
    QVERIFY(!boxes.at(0).text.contains(QStringLiteral("iTunes")));
    QVERIFY(!boxes.at(0).text.contains(QStringLiteral("Vellomarine Pardolex"))); // no heading
    QCOMPARE(boxes.at(0).icon, int(QMessageBox::Question));
    QCOMPARE(boxes.at(0).buttons, sl({ "OK" }));
    // Tells only that the label was found. The box may be gone by now, so the pointer must not be
    // followed.
    QVERIFY(tipLabel);
    QVERIFY(!opensItself);
    QCOMPARE(env.opened->urls, QList<QUrl>({ QUrl(QStringLiteral("https://example.com/usb-help")) }));
}

void tst_MainWindow::noTipWithPhoneAttachedBeforeStart()
{
    PhoneSpec spec;
    spec.udid = QStringLiteral("00008030-000011112222333A");
    spec.cloudBackupEnabled = true; // its load ends at the iCloud warning, after the notes
    // Attached before the window is built, so the window meets the phone during its start.
    env.fake->attach(spec);
    // Also when a check fails: a phone left attached would bring its boxes
    // into the next test's window.
    const auto detach = qScopeGuard([&] { env.fake->detach(spec.udid); });
    {
        ModalWatcher watcher; // closes a box the switch was not told about
        // Two answers for the two boxes of the phone's load, its notes and its iCloud warning. A
        // tip would find no answer left and open as a real box, which the watcher would record.
        Tips::setNextAnswer(QMessageBox::Ok);
        Tips::setNextAnswer(QMessageBox::Ok);
        auto w = build();
        QTRY_COMPARE(w->deviceSubscribe.deviceCount.loadAcquire(), 1);
        QVERIFY(env.fake->listenerCount() > 0);
        // Both answers used up means that the load has shown its last expected box; only then is
        // the tip asked for.
        QTRY_COMPARE_WITH_TIMEOUT(Tips::pendingAnswers(), 0, 20000);
        QMetaObject::invokeMethod(w.get(), "androidUsbTips");
        // Lets anything the call has posted run first, so that a delayed tip would show up in the
        // checks below.
        WindowTestTools::deliverPostedEvents();
        QCOMPARE(Tips::answeredTexts().size(), 2);
        for (const QString& text : Tips::answeredTexts())
            QVERIFY2(!text.contains(QStringLiteral("Failed to Detect Your Phone.")), qPrintable(text));
        QVERIFY2(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
            qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
        QVERIFY(watcher.problems().isEmpty());
    }
}

void tst_MainWindow::tipByRealTimerOnlyOnce()
{
    ModalWatcher watcher;
    QElapsedTimer sinceStart;
    qint64 tipAfterMs = -1;
    // Runs when the box is up. The initial -1 fails the lower limit below if it never does.
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) { tipAfterMs = sinceStart.elapsed(); });
    // Started before the constructor, so the measured time includes construction and cannot come
    // out shorter than the timer's own.
    sinceStart.start();
    auto w = std::make_unique<MainWindow>(); // with its start-up tip
    QVERIFY(env.waitSubscribed(*w));
    // Thirty seconds leave a slow machine twenty beyond the timer's ten.
    QVERIFY(watcher.waitForShown(1, 30000));
    QVERIFY(watcher.shown().at(0).text.contains(QStringLiteral("Failed to Detect Your Phone.")));
    // Not before its time, ten seconds after start; a busy machine only makes
    // it later (the timer is a coarse one, which may fire up to 5 % early).
    QVERIFY2(tipAfterMs >= 9000, qPrintable(QString::number(tipAfterMs)));

    // A phone attached later brings no further tip: only its own load's
    // notes and, here, its iCloud warning.
    // The tip was a real box, timed as it showed; the load's two boxes after
    // it take queued answers.
    PhoneSpec spec;
    spec.udid = QStringLiteral("00008030-000011112222333B");
    spec.cloudBackupEnabled = true;
    // Queued only after the tip was shown: an answer waiting earlier would have been taken by the
    // tip, which would then not have opened as a real box.
    Tips::setNextAnswer(QMessageBox::Ok);
    Tips::setNextAnswer(QMessageBox::Ok);
    env.fake->attach(spec);
    const auto detach = qScopeGuard([&] { env.fake->detach(spec.udid); }); // also when a check fails
    QTRY_COMPARE(w->deviceSubscribe.deviceCount.loadAcquire(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(Tips::pendingAnswers(), 0, 20000);
    WindowTestTools::deliverPostedEvents();
    const QStringList texts = Tips::answeredTexts();
    // The tip was answered by the watcher and is not in this list, so these are the two boxes of
    // the load.
    QCOMPARE(texts.size(), 2);
    QVERIFY(!texts.at(0).contains(QStringLiteral("Failed to Detect Your Phone.")));
    QVERIFY(!texts.at(1).contains(QStringLiteral("Failed to Detect Your Phone.")));
    // Boxes only: the load's short job has a progress dialog too.
    QCOMPARE(watcher.shown(ModalWatcher::Kind::MessageBox).size(), 1);
    QVERIFY(watcher.problems().isEmpty());
}

void tst_MainWindow::windowsShareOneSubscription()
{
    // Windows come and go while the test holds descriptors of its own, each
    // but the first opened just after a window went, where a descriptor that
    // the window's going let go of would be found again. The process
    // subscribes to device events once for all of them and never ends it.
    HeldSockets held;
    QVERIFY(held.add());
    for (int i = 0; i < 8; ++i) {
        auto w = build();
        QVERIFY(env.waitSubscribed(*w));
        // Destroyed here rather than at the end of the loop body, because the next descriptor must
        // be opened after the window has gone.
        w.reset();
        QVERIFY(held.add());
    }
    // One subscription for eight windows, and still one listener after the last of them is
    // destroyed.
    QCOMPARE(env.fake->logCount(QStringLiteral("usbmuxd Listen")), 1);
    QCOMPARE(env.fake->listenerCount(), 1);
    QVERIFY2(held.problems().isEmpty(), qPrintable(held.problems().join(QLatin1Char('\n'))));
}

// Clicks the picture twice with the photo changed in between, first by calling the filter directly
// and then by sending the event to the label.
void tst_MainWindow::chatPhotoOpensPrivateCopy()
{
    const QString photo = env.scratch.filePath(QStringLiteral("ann.jpg"));
    {
        QFile f(photo);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("first photo");
    }
    // Declared before the window and so destroyed after it: the window's curChat points to a chat
    // made through this builder.
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Ann"), QString(), photo), b.at(1));
    auto w = build();
    w->curChat = chat;
    QLabel* img = w->ui->lbChatImg;

    QMouseEvent press(
        QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QVERIFY(!w->eventFilter(img, &press)); // not consumed
    // The name of the copy comes from the photo's path, not from its content. That is why the
    // changed photo below still leads to the same file.
    const QString copy = QDir(g_privateTempDirThrow()).absoluteFilePath(g_md5(photo) + QStringLiteral(".jpg"));
    QCOMPARE(env.opened->urls, QList<QUrl>({ QUrl::fromLocalFile(copy) }));
    QFile c(copy);
    QVERIFY(c.open(QIODevice::ReadOnly));
    QCOMPARE(c.readAll(), QByteArray("first photo"));
    // Closed so that the same object can be opened again below; QFile refuses to open a file it
    // already has open.
    c.close();

    // The photo changes; a second click, delivered through the installed
    // filter, opens the first copy again.
    {
        QFile f(photo);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("second photo");
    }
    QMouseEvent again(
        QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers the press before it returns, through the filters on the label, so this
    // also proves that the window has installed its own.
    QCoreApplication::sendEvent(img, &again);
    QCOMPARE(env.opened->urls.size(), 2);
    QCOMPARE(env.opened->urls.at(1), QUrl::fromLocalFile(copy));
    QVERIFY(c.open(QIODevice::ReadOnly));
    QCOMPARE(c.readAll(), QByteArray("first photo"));

    // Other events are passed on untouched and open nothing.
    QMouseEvent release(
        QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QVERIFY(!w->eventFilter(img, &release));
    QCOMPARE(env.opened->urls.size(), 2);
}

// Each row takes away one thing a click needs. In "group", "nochat" and "nouser" the photo file is
// real, so it is not the file that stops the opening.
void tst_MainWindow::chatPhotoIgnored_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("group") << "group";
    QTest::newRow("missing photo") << "missing";
    QTest::newRow("empty photo") << "empty";
    QTest::newRow("no chat") << "nochat";
    QTest::newRow("chat without user") << "nouser";
}

void tst_MainWindow::chatPhotoIgnored()
{
    QFETCH(QString, kind);
    // The kind is part of the name, so no row finds the file of another; "missing" in particular
    // stays without one.
    const QString photo = env.scratch.filePath(QStringLiteral("p-") + kind);
    if (kind != QLatin1String("missing")) {
        QFile f(photo);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Opening for writing has already created the file, so skipping the write leaves it with
        // zero bytes.
        if (kind != QLatin1String("empty"))
            f.write("a photo");
    }
    KikDataBuilder b;
    _KikUser* u = kind == QLatin1String("group") ? b.group(QStringLiteral("G")) : b.user(QStringLiteral("P"));
    // Set on the user directly, since the group is made from a name alone and must have a photo
    // here too.
    u->photo_path = photo;
    _KikChat* chat = b.chat(kind == QLatin1String("nouser") ? nullptr : u, b.at(1));
    auto w = build();
    w->curChat = kind == QLatin1String("nochat") ? nullptr : chat;
    QMouseEvent press(
        QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // An ignored click is passed on just like one that opens the photo.
    QVERIFY(!w->eventFilter(w->ui->lbChatImg, &press));
    QVERIFY(env.opened->urls.isEmpty());
}

// The stored text is what the file holds, the shown one what the label must hold. The label's text
// is the link rebuilt from its address and its plain text, in this program's own style.
void tst_MainWindow::advertLabel_data()
{
    QTest::addColumn<QByteArray>("stored"); // empty: no file
    QTest::addColumn<QString>("shown");
    const QString ours = QStringLiteral("<a style=\"color:#FF8B00;text-decoration:none;\" "
                                        "href=\"http://ads.example.com/p?a=1&amp;b=2\">Try &quot;Pro&quot; now</a>");
    // Stored and shown are the same, so a link in this form comes through unchanged, with its
    // &amp; and &quot; neither decoded nor escaped twice.
    QTest::newRow("as this program writes it") << ours.toUtf8() << ours;
    // An address of this kind leaves the label empty; its text is not kept either.
    QTest::newRow("a script link") << QByteArray("<a href=\"javascript:alert(1)\">click</a>") << QString();
    // Only the address and the words survive: "Get <b>it</b>" becomes "Get it", while the click
    // handler, the image and the script are gone and the single quotes have become double ones.
    QTest::newRow("extra markup")
        << QByteArray("<a href='https://ads.example.com/x' onclick=\"steal()\"><img src=\"http://t/x.gif\"/>Get "
                      "<b>it</b></a><script>x()</script>")
        << QStringLiteral(
               "<a style=\"color:#FF8B00;text-decoration:none;\" href=\"https://ads.example.com/x\">Get it</a>");
    QTest::newRow("missing file") << QByteArray() << QString();
}

void tst_MainWindow::advertLabel()
{
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);
    // init() has removed the file, so an empty value simply leaves it missing. It must be written
    // before build(), as the text is compared right after construction.
    if (!stored.isEmpty()) {
        QFile f(dataDir().absoluteFilePath(QStringLiteral("last-adv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(stored);
    }
    auto w = build();
    QCOMPARE(w->lbAdvLink->text(), shown);
    // With this on, QLabel would open the link itself and not emit linkActivated, and the opener
    // would be bypassed.
    QVERIFY(!w->lbAdvLink->openExternalLinks());
    // The signal carries its own address, so this works in the rows with an empty label too.
    emit w->lbAdvLink->linkActivated(QStringLiteral("https://ads.example.com/x"));
    QCOMPARE(env.opened->urls, QList<QUrl>({ QUrl(QStringLiteral("https://ads.example.com/x")) }));
}

void tst_MainWindow::exitGoesThroughReplaceableFunction()
{
    QList<int> codes;
    // The replacement only records the code and returns, so the case goes on after exitProgram().
    // It refers to a local list and is therefore removed before the list goes.
    TestSwitches::get().exitFunction = [&codes](int code) { codes << code; };
    auto w = build();
    w->exitProgram();
    TestSwitches::get().exitFunction = nullptr;
    // Comparing the whole list checks for a single call as well as for the code 0.
    QCOMPARE(codes, QList<int>({ 0 }));
}

int main(int argc, char* argv[])
{
    // Written out instead of using QTEST_MAIN, because Qt WebEngine takes custom URL schemes only
    // before the application object exists.
    KikBubbleViewMgr::registerUrlScheme();
    // Also has to be set before the application is constructed to have an effect.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Created after the application and so destroyed before it, together with the environment it
    // holds.
    tst_MainWindow t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindow.moc"
