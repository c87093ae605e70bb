// An iPhone coming and going: device events held while a flow runs, the
// attach flow and its loading chain, the detach, and the device commands of
// the tree and the Tools menu.
#include "app/MainWindow.h"

#include "app/ItemModelMain.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/FileUtils.h"
#include "foundation/Tips.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QModelIndex>
#include <QPersistentModelIndex>

MainWindow::FlowGuard::FlowGuard(MainWindow* window)
    : m_window(window)
{
    ++m_window->flowDepth;
}

MainWindow::FlowGuard::~FlowGuard()
{
    if (--m_window->flowDepth > 0 || m_window->heldDeviceEvents.isEmpty() || m_window->handlingDeviceEvents)
        return;
    // Handled from the event loop, once whatever called the flow has returned
    // too; events that arrive before then join the queue behind the held ones.
    QMetaObject::invokeMethod(m_window, &MainWindow::handleHeldDeviceEvents, Qt::QueuedConnection);
}

void MainWindow::deviceEventArrived(bool attached, const QString& udid)
{
    heldDeviceEvents.append({ attached, udid });
    handleHeldDeviceEvents();
}

void MainWindow::handleHeldDeviceEvents()
{
    if (flowDepth > 0 || handlingDeviceEvents)
        return;
    handlingDeviceEvents = true;
    // Each handler runs as a flow of its own, so what arrives meanwhile waits
    // behind the events already held.
    while (!heldDeviceEvents.isEmpty() && flowDepth == 0) {
        const HeldDeviceEvent event = heldDeviceEvents.takeFirst();
        if (event.attached)
            iosDeviceConnected(event.udid);
        else
            iosDeviceDisconnected(event.udid);
    }
    handlingDeviceEvents = false;
}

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
        modelMain->removeNode(node);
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
    modelMain->removeNode(node);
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
    FlowGuard guard(this);
    g_delDirCascade(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache")));
    iosbackup_clear_temp(QStringLiteral("kik"));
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
