// Construction, reset, the start-up tip, the chat-photo click and exit.
#include "app/MainWindow.h"
#include "foundation/TestSwitches.h"

#include "app/AdvLink.h"
#include "app/DeviceEventQueue.h"
#include "app/FlowJob.h"
#include "app/HeldWindowClose.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikLocalDb.h"
#include "chat/KikStoreLoadJob.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "foundation/UserNotice.h"
#include "foundation/WinMovable.h"
#include "kikapp/IOSKikDb.h"
#include "ui_MainWindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <unistd.h>

namespace {

const QString kLocalDbFileName = QStringLiteral("vellomarine-kik.db");
constexpr int kTipDelayMs = 10000;

// Subfolders in case-sensitive name order, without ".", ".." and hidden ones.
QStringList folderNames(const QDir& dir) { return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name); }

// The Date column's first width: room for its icon and a whole date and time
// as the view's font and style draw them, and never less than 160.
int dateSectionWidth(QTreeView* view)
{
    view->ensurePolished();
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.font = view->font();
    option.fontMetrics = view->fontMetrics();
    option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    option.decorationSize = QSize(ItemModelSms::kIconWidth, ItemModelSms::kIconWidth);
    option.text = ItemModelSms::widestDateText(option.fontMetrics);
    const QSize size = view->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), view);
    const int indent = view->rootIsDecorated() ? view->indentation() : 0;
    // A few pixels to spare: fonts may round a glyph's advance up when drawn.
    return std::max(160, size.width() + indent + 8);
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui_MainWindow>())
    , modelMain(nullptr)
    , modelSms(nullptr)
    , releaser(std::make_unique<KikDataReleaser>())
    , deviceEvents(std::make_unique<DeviceEventQueue>([this](bool attached, const QString& udid) {
        if (attached)
            iosDeviceConnected(udid);
        else
            iosDeviceDisconnected(udid);
    }))
{
    // Construction counts as a flow: a phone reported while a start-up box is
    // open, or between two of them, is loaded only once the window is whole.
    DeviceEventQueue::Hold hold(*deviceEvents);
    heldClose = std::make_unique<HeldWindowClose>(
        *this, [this](std::function<void()> call) { deviceEvents->arrived(std::move(call)); });
    // The libraries below the window warn through it, in the program's box.
    UserNotice::setWarningHandler([](const QString& text) { Tips::warning(text); });
    // The form and the style sheet.
    ui->setupUi(this);
    setStyleSheet(getStyleSheet());
    // The form's first size counts in logical pixels: under a scale factor it
    // can be larger than the screen, which would leave its bottom off it.
    if (const QScreen* s = screen())
        resize(size().boundedTo(s->availableGeometry().size()));

    // The views and the search fields; the buttons react on press.
    connect(ui->treeViewDS, &MyTreeView::onSelectionChanged, this, &MainWindow::onMainTreeSelected);
    connect(ui->treeViewDS, &MyTreeView::createContextMenu, this, &MainWindow::onMainTreeContextMenu);
    connect(ui->treeViewSMS, &MyTreeView::onSelectionChanged, this, &MainWindow::onSMSItemSelected);
    connect(ui->treeViewSMS, &MyTreeView::createContextMenu, this, &MainWindow::onSMSContextMenu);
    connect(ui->btnSearchHandle, &QToolButton::pressed, this, &MainWindow::searchCotnact);
    connect(ui->txtHandleKeyword, &QLineEdit::returnPressed, this, &MainWindow::searchCotnact);
    connect(ui->btnSearchSMS, &QToolButton::pressed, this, &MainWindow::searchMessages);
    connect(ui->txtSMSKeyword, &QLineEdit::returnPressed, this, &MainWindow::searchMessages);

    // The splitter's proportions, and the models of the source tree and the message list.
    ui->splitter->setSizes({ 200, 450, 350 });
    modelMain = new ItemModelMain(this);
    ui->treeViewDS->setModel(modelMain);
    modelSms = new ItemModelSms(this);
    ui->treeViewSMS->setModel(modelSms);
    // One line per message: without this the view sizes every row above the
    // one it goes to, seconds in a list of a million.
    ui->treeViewSMS->setUniformRowHeights(true);

    // The list's columns and its sort by date. The indicator is set before the
    // slot is connected, so that setting it here sorts nothing.
    QHeaderView* header = ui->treeViewSMS->header();
    header->resizeSection(0, dateSectionWidth(ui->treeViewSMS));
    header->resizeSection(1, 50);
    header->resizeSection(2, 120);
    ui->treeViewSMS->setSortingEnabled(true);
    header->setSectionsMovable(false);
    header->setSortIndicator(0, Qt::AscendingOrder);
    connect(header, &QHeaderView::sortIndicatorChanged, this, &MainWindow::onSMSSortIndicatorChanged);

    // The bubble view, the title, the empty message views, the chat photo's
    // clicks and the menus with the toolbar.
    bubbleViewMgr.setWebview(ui->webViewSMS);
    setWindowTitle(PlatformTexts::productTitle());
    resetMessagesShow();
    ui->lbChatImg->installEventFilter(this);
    initMainMenu();

    // The advert link of the last start. Its clicks go through the one
    // desktop opener, and whatever the file holds is reduced to one web link.
    lbAdvLink = new QLabel(ui->statusBar);
    lbAdvLink->setOpenExternalLinks(false);
    connect(lbAdvLink, &QLabel::linkActivated, this, [](const QString& link) { g_openLink(link); });
    ui->statusBar->setStyleSheet(QStringLiteral("QStatusBar::item{border: 0px}"));
    ui->statusBar->addWidget(lbAdvLink, 0);
    QFile adv(g_dataSaveDir().absoluteFilePath(QStringLiteral("last-adv")));
    if (adv.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = adv.readAll();
        adv.close();
        lbAdvLink->setText(advLinkForLabel(QString::fromUtf8(bytes)));
    }

    // Device events. Devices attached already are reported through the
    // first event loop that runs after this point.
    connect(&deviceSubscribe, &MobiledeviceSubscribe::newDevice, this,
        [this](const QString& udid) { deviceEvents->arrived(true, udid); });
    connect(&deviceSubscribe, &MobiledeviceSubscribe::kickDevice, this,
        [this](const QString& udid) { deviceEvents->arrived(false, udid); });
    if (!deviceSubscribe.start()) {
        Tips::warning(PlatformTexts::deviceServiceFailed());
    }

    // The tip for a phone that never shows up, then the sources kept on disk
    // (local databases and virtual iPhones), then the daily requests.
    usbTipTimer.setSingleShot(true);
    usbTipTimer.setInterval(kTipDelayMs);
    connect(&usbTipTimer, &QTimer::timeout, this, &MainWindow::androidUsbTips);
    usbTipTimer.start();
    scanLocalDbs();
    ui->treeViewDS->expand(modelMain->indexOfItemNode(modelMain->rootLocalDb));
    scanVirtualDevices();
    sendDailyRequests();
}

MainWindow::~MainWindow()
{
    ui.reset();
    // Every set handed over is gone before the program ends.
    releaser.reset();
    // The by-value members go in reverse order: device events first.
}

void MainWindow::scanLocalDbs()
{
    // Hidden folders are never databases: a name beginning with a dot is refused.
    // A store that is no regular file (a folder, a FIFO) is listed too: its
    // selection says why it cannot be read.
    const QDir dir = g_localDbDir();
    for (const QString& name : folderNames(dir)) {
        if (QFileInfo::exists(QDir(dir.absoluteFilePath(name)).absoluteFilePath(kLocalDbFileName)))
            modelMain->addLocalDb(name);
    }
}

void MainWindow::scanVirtualDevices()
{
    const QDir dir(g_dataSaveDir().absoluteFilePath(QStringLiteral("virtual_ios")));
    if (!dir.exists())
        return;
    for (const QString& name : folderNames(dir)) {
        QSharedPointer<IOSDevice> device(new IOSDevice);
        device->name = name;
        device->udid = dir.absoluteFilePath(name);
        _IOSDeviceItemNode* node = modelMain->addIOSDevice(device);
        // Read behind a progress dialog: a large history takes seconds. A
        // failure has been told by the dialog and leaves the node without chats.
        const QDir folder(device->udid);
        std::unique_ptr<AbsKikDb> store;
        if (QFileInfo(folder.absoluteFilePath(kLocalDbFileName)).isFile())
            store = std::make_unique<KikLocalDb>(folder);
        else
            store = std::make_unique<IOSKikDb>(folder);
        ProgressForm form(QString(), this);
        KikStoreLoadJob job(std::move(store), tr("IDS_LOADING_LOCALDB_%1").arg(name), form, this);
        job.sortAscending = listAscending();
        job.releaser = releaser.get();
        if (!runFlowJob(job, form) || job.data.isNull())
            continue;
        node->kikData = job.data;
        modelMain->listChats(node);
    }
}

void MainWindow::resetMessagesShow()
{
    curChat = nullptr;
    modelSms->loadSMS({});
    bubbleViewMgr.showBubble({});
    ui->lbSMSCount->setText(tr("Messages: 0"));
    ui->lbChatImg->hide();
    ui->lbChatName->setText(QString());
}

void MainWindow::androidUsbTips()
{
    if (deviceSubscribe.deviceCount.loadAcquire() > 0)
        return;
    const QString text
        = tr("<b>Failed to Detect Your Phone.</b>") + QLatin1String("<br/><br/>") + PlatformTexts::noPhoneSteps();
    QWidget* label = nullptr;
    QSharedPointer<QMessageBox> box = g_messageBox(QMessageBox::Question, text, QMessageBox::Ok, &label, false);
    if (auto* textLabel = qobject_cast<QLabel*>(label)) {
        textLabel->setOpenExternalLinks(false);
        connect(textLabel, &QLabel::linkActivated, this, &MainWindow::androidUsbTipsHref);
    }
    g_execMessageBox(box);
}

void MainWindow::androidUsbTipsHref(const QString& link) { g_openLink(link); }

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (ui && watched == ui->lbChatImg && event->type() == QEvent::MouseButtonPress)
        onChatPhotoClicked();
    return QObject::eventFilter(watched, event);
}

void MainWindow::onChatPhotoClicked()
{
    if (!curChat || !curChat->user || curChat->user->is_group)
        return;
    const QString photo = curChat->user->photo_path;
    const QFileInfo info(photo);
    if (photo.isEmpty() || !info.isFile() || info.size() == 0)
        return;
    // The copy goes to this user's private folder, which stays at one path for
    // the run: a second click finds the first copy and opens it again.
    QString target;
    try {
        target = QDir(g_privateTempDirThrow()).absoluteFilePath(g_md5(photo) + QStringLiteral(".jpg"));
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return;
    }
    QFile::copy(photo, target); // an existing copy is kept
    g_openFileOrFolder(target);
}

void MainWindow::exitProgram()
{
    if (const auto& exit = TestSwitches::get().exitFunction) {
        exit(0);
        return;
    }
    // At once, without unwinding the window or running the event loop again;
    // what was written to the standard streams still goes out.
    std::fflush(nullptr);
    ::_exit(0);
}
