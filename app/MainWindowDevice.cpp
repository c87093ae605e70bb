// An iPhone coming and going: the attach flow and its loading chain, the
// detach, and the device commands of the tree and the Tools menu.
#include "app/MainWindow.h"

#include "app/BackupChoice.h"
#include "app/FlowJob.h"
#include "app/ItemModelMain.h"
#include "app/KikDeviceBackup.h"
#include "app/PhoneWatch.h"
#include "backup/BackupManifest.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikStoreLoadJob.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/iDevice.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "foundation/PlistCFType.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "kikapp/IOSKikDb.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"
#include "kikapp/IOSLoadKikMessagesThread.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QModelIndex>
#include <QPersistentModelIndex>

#include <exception>
#include <memory>

void MainWindow::iosDeviceDisconnected(QString devid)
{
    const QList<AbsTreeItemModel::_ItemNode*> devices = modelMain->rootDevice->children;
    for (AbsTreeItemModel::_ItemNode* node : devices) {
        if (node->type != ITEMNODE_IOS_DEVICE)
            continue;
        const auto* phone = static_cast<_IOSDeviceItemNode*>(node);
        if (!phone->device || phone->device->udid != devid)
            continue;
        ui->treeViewDS->setCurrentIndex(QModelIndex());
        resetMessagesShow();
        removeSourceNode(static_cast<_AbsDBItemNode*>(node));
        return;
    }
}

void MainWindow::miUnmoutDevice()
{
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || (node->type != ITEMNODE_IOS_DEVICE && node->type != ITEMNODE_ANDROID_DEVICE))
        return;
    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    removeSourceNode(static_cast<_AbsDBItemNode*>(node));
}

void MainWindow::removeSourceNode(_AbsDBItemNode* node)
{
    // The callers have emptied the views; the chat nodes go with the node,
    // and only then the set they borrowed from.
    KikData data = std::move(node->kikData);
    node->kikData = KikData(nullptr);
    modelMain->removeNode(node);
    releaser->release(std::move(data));
}

void MainWindow::miViewIOSCacheFiles()
{
    const AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || node->type != ITEMNODE_IOS_DEVICE)
        return;
    const auto* phone = static_cast<const _IOSDeviceItemNode*>(node);
    if (phone->device)
        g_openFileOrFolder(phone->device->cacheDir().absolutePath());
}

void MainWindow::miClearCache()
{
    g_delDirCascade(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache")));
    iosbackup_clear_temp(QStringLiteral("kik"));
    // Imports remove their caches as they end; one left by a run that never
    // ended holds decrypted chats.
    try {
        g_delDirCascade(IOSLoadKikFromiTunesThread::importCachesDirThrow());
    } catch (const std::exception&) {
        // Without a usable private folder there is no cache in it.
    }
    Tips::info(tr("IDS_SUC_CLEAR_CACHE"));
}

void MainWindow::iniShowDSNode(AbsTreeItemModel::_ItemNode const* node)
{
    const QModelIndex index = modelMain->indexOfItemNode(node);
    ui->treeViewDS->expand(index);
    // A persistent index: the node may be gone by the next turn of the loop.
    MyTreeView* view = ui->treeViewDS;
    QMetaObject::invokeMethod(
        view,
        [view, target = QPersistentModelIndex(index)] {
            if (target.isValid())
                view->setCurrentIndex(target);
        },
        Qt::QueuedConnection);
}

namespace {

// The tutorial page on encrypting backups, on the maker's site; empty when no
// host is set.
QString encryptTutorialUrl()
{
    return AppSettings::webServiceUrl(QStringLiteral("/tutorial/encrypt-iphone-backup.html"));
}

QString attachNotes()
{
    const QString url = encryptTutorialUrl();
    const QString howTo = url.isEmpty() ? QStringLiteral("How to?")
                                        : QStringLiteral("<a href=\"%1\">How to?</a>").arg(url.toHtmlEscaped());
    return QStringLiteral("<p><b>Notes:</b></p>")
        + QStringLiteral("<p><nobr><b>1.</b>  If your iPhone is protected with a passcode, please enter your passcode "
                         "on iPhone first.</nobr></p>")
        + QStringLiteral(
            "<p><nobr><b>2.</b>  Please make sure you have installed and logined Kik on your iPhone.</nobr></p>")
        + PlatformTexts::encryptBackupsNote(howTo);
}

// An information box whose link opens through the one desktop opener.
void showNotesBox(const QString& text, PhoneWatch& watch)
{
    QWidget* label = nullptr;
    QSharedPointer<QMessageBox> box = g_messageBox(QMessageBox::Information, text, QMessageBox::Ok, &label, false);
    if (auto* textLabel = qobject_cast<QLabel*>(label)) {
        textLabel->setOpenExternalLinks(false);
        QObject::connect(textLabel, &QLabel::linkActivated, textLabel, [](const QString& link) { g_openLink(link); });
    }
    watch.execPrompt(box);
}

QString lockdownText(const PlistCFType& values, const char* key)
{
    return values.get(QString::fromLatin1(key)).CFStringQString();
}

// A UDID as the day log may show it: one line of printable ASCII, not too long.
QString loggedUdid(const QString& udid)
{
    QString out;
    for (const QChar c : udid.left(80)) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('\\'))
            out += c;
        else
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    if (udid.size() > 80)
        out += QStringLiteral("... (%1 characters)").arg(udid.size());
    return out;
}

} // namespace

void MainWindow::iosDeviceConnected(QString devid)
{
    // The UDID names the phone's folders on this computer; usbmuxd passes on
    // any serial number a USB device gives.
    if (!IOSDevice::isPlainUdid(devid)) {
        qWarning("iPhone not listed: its UDID \"%s\" is not a plain name of letters, digits and '-' (at most 64)",
            qUtf8Printable(loggedUdid(devid)));
        return;
    }
    QSharedPointer<IOSDevice> device(new IOSDevice);
    PhoneWatch watch(deviceSubscribe, devid, QString());
    try {
        mobiledevice_pair pairing(devid);
        while (!pairing.pair()) {
            // Before pairing only the phone's public values can be read: its
            // name for the box of a phone unplugged while it asks for trust.
            if (watch.name.isEmpty())
                watch.name = mobiledevice_public_name(devid);
            if (watch.tellIfLeft())
                return;
            // A locked phone shows no Trust prompt until it is unlocked.
            const QString ask = pairing.locked
                ? tr("Your iPhone is locked. Please unlock it with its passcode, choose <b>\"Trust\"</b> option on "
                     "your iPhone screen when it asks, and then click the \"Retry\" button below. <br/><br/><img "
                     "src=\":res/trust_iphone.png\"/>")
                : tr("You need to allow this computer to access data on your iPhone. Please choose <b>\"Trust\"</b> "
                     "option on your iPhone screen and then click the \"Retry\" button below. <br/><br/><img "
                     "src=\":res/trust_iphone.png\"/>");
            const int answer = watch.execPrompt(
                g_messageBox(QMessageBox::Warning, ask, QMessageBox::Retry | QMessageBox::Abort, nullptr, true));
            if (watch.tellIfLeft())
                return;
            if (answer == QMessageBox::Abort) {
                Tips::error(pairing.error);
                return;
            }
        }

        const PlistCFType values = mobiledevice_info(devid, QString(), QString());
        device->udid = devid;
        device->name = lockdownText(values, "DeviceName");
        device->countryCode = lockdownText(values, "MobileSubscriberCountryCode");
        device->productVersion = lockdownText(values, "ProductVersion");
        device->productType = lockdownText(values, "ProductType");
        if (!device->name.isEmpty())
            watch.name = device->name;

        showNotesBox(attachNotes(), watch);
        if (watch.tellIfLeft())
            return;

        bool needBackup = false;
        if (!loadIOSKikMessages(device, needBackup, watch))
            return;

        // Unplugged while its data was read from the backup: no node.
        if (watch.tellIfLeft())
            return;
        _IOSDeviceItemNode* node = modelMain->addIOSDevice(device);
        // The mirror is on this computer: its read runs to its end whatever
        // the phone does, behind a progress dialog. A failure has been told
        // and leaves the node without chats.
        KikData data(nullptr);
        {
            ProgressForm form(QString(), this);
            KikStoreLoadJob job(std::make_unique<IOSKikDb>(device->kikRootDir()),
                QCoreApplication::translate("IOSLoadKikMessagesThread", "IDS_LOADING_IOS_KIK"), form, this);
            job.sortAscending = listAscending();
            job.releaser = releaser.get();
            if (!runFlowJob(job, form) || job.data.isNull())
                return;
            data = job.data;
        }
        node->kikData = data;
        modelMain->listChats(node);
        iniShowDSNode(node);
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
    }
}

bool MainWindow::loadIOSKikMessages(QSharedPointer<IOSDevice> device, bool& needBackup, PhoneWatch& watch)
{
    {
        ProgressForm form(QString(), this);
        IOSLoadKikMessagesThread job(device, form, this);
        if (!runFlowJob(job, form, &watch)) {
            watch.tellIfLeft();
            return false;
        }
        needBackup = job.needBackup;
    }
    if (!needBackup)
        return true;

    if (!device->checkiTunesBackupSettings(true, false, QString(), QString()))
        return false;
    if (watch.tellIfLeft())
        return false;

    if (!runKikDeviceBackup(device, watch, this))
        return false;

    const QString folder = iosbackup_folder(iosbackup_temp_dir(QStringLiteral("kik")), device->udid);
    if (folder.isNull())
        return false; // the backup job refused it
    BackupManifest manifest(folder, this);
    try {
        manifest.readManifestInfo();
        const bool unlocked = unlockDeviceBackup(manifest, *device, this, &watch);
        if (watch.tellIfLeft() || !unlocked)
            return false;
        manifest.parseInfo();
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return false;
    }
    return mirrorKikFromBackup(manifest, *device, this);
}
