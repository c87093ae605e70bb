// Slots whose flows are not written yet: each does nothing until its flow
// is added in a file of its own beside MainWindow.cpp.
#include "app/MainWindow.h"

#include <QAction>
#include <QNetworkReply>

void MainWindow::onMainTreeSelected(QItemSelection, QItemSelection) { }
void MainWindow::onMainTreeContextMenu() { }
void MainWindow::onSMSItemSelected(QItemSelection, QItemSelection) { }
void MainWindow::onSMSContextMenu() { }
void MainWindow::onSMSSortIndicatorChanged(int, Qt::SortOrder) { }
void MainWindow::searchMessages() { }
void MainWindow::searchCotnact() { }
void MainWindow::miBackup() { }
void MainWindow::miBackupChat() { }
void MainWindow::miBackupAll() { }
void MainWindow::miBackupToolbar() { }
void MainWindow::miExport() { }
void MainWindow::miExportChat() { }
void MainWindow::miExportAll() { }
void MainWindow::miExportToolbar() { }
void MainWindow::miPrint() { }
void MainWindow::miPrintChat() { }
void MainWindow::miPrintAll() { }
void MainWindow::miPrintToolbar() { }
void MainWindow::miOpenDBFolder() { }
void MainWindow::miCheckUpdate() { }
void MainWindow::miHelp() { }
void MainWindow::miFeedback() { }
void MainWindow::miAbout() { }
void MainWindow::miHome() { }
void MainWindow::miUnmoutDevice() { }
void MainWindow::miClearCache() { }
void MainWindow::iosDeviceConnected(QString) { }
void MainWindow::iosDeviceDisconnected(QString) { }
void MainWindow::miI2i() { }
void MainWindow::miI2iChat() { }
void MainWindow::miI2iAll() { }
void MainWindow::miI2iToolbar() { }
void MainWindow::miDb2i() { }
void MainWindow::miDb2iChat() { }
void MainWindow::miDb2iAll() { }
void MainWindow::miDb2iToolbar() { }
void MainWindow::miImportiTunes() { }
void MainWindow::miImportiTunesToLocalDb() { }
void MainWindow::miExport2ITunesBKSel() { }
void MainWindow::miExport2ITunesBKChat() { }
void MainWindow::miExport2ITunesBKAll() { }
void MainWindow::miExport2ITunesBKToolbar() { }
void MainWindow::miViewIOSCacheFiles() { }
void MainWindow::onCheckVersionReadyRead(QNetworkReply*) { }
void MainWindow::onGetAdvLinkRead(QNetworkReply*) { }

// The seven kept actions exist from the start, disabled, so that enabling
// code always finds them.
void MainWindow::initMainMenu()
{
    for (QAction** act : { &actBackup, &actI2i, &actDb2i, &actExport, &actPrint, &actDelete, &actImportiTunes }) {
        *act = new QAction(this);
        (*act)->setEnabled(false);
    }
}

void MainWindow::sendDailyRequests() { }
