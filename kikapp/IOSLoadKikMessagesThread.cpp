#include "kikapp/IOSLoadKikMessagesThread.h"

#include "device/IOSDevice.h"
#include "foundation/ProgressForm.h"

#include <QCoreApplication>

IOSLoadKikMessagesThread::IOSLoadKikMessagesThread(QSharedPointer<IOSDevice> device, ProgressForm& form,
                                                   QObject* parent)
    : QThread(parent)
    , device(std::move(device))
    , form(&form)
{
}

IOSLoadKikMessagesThread::~IOSLoadKikMessagesThread() = default;

void IOSLoadKikMessagesThread::run()
{
    form->invokeUpdateProgress(QCoreApplication::translate("IOSLoadKikMessagesThread", "IDS_LOADING_IOS_KIK"), 99,
                               QString());
    needBackup = true;
    form->invokeSucceed(QString());
}
