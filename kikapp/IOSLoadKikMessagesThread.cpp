/*
 * Runs a job that reads nothing from the device it holds: it shows the loading text and sets
 * needBackup before reporting success, so a success handler already finds the flag set.
 */
#include "kikapp/IOSLoadKikMessagesThread.h"

#include "device/IOSDevice.h"
#include "foundation/JobProgress.h"

#include <QCoreApplication>

IOSLoadKikMessagesThread::IOSLoadKikMessagesThread(QSharedPointer<IOSDevice> device, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , device(std::move(device))
    , form(&form)
{
}

IOSLoadKikMessagesThread::~IOSLoadKikMessagesThread() = default;

void IOSLoadKikMessagesThread::work()
{
    form->invokeUpdateProgress(
        QCoreApplication::translate("IOSLoadKikMessagesThread", "IDS_LOADING_IOS_KIK"), 99, QString());
    needBackup = true;
    form->invokeSucceed(QString());
}
