// Writing messages into an iPhone backup folder on this computer, so that they
// reach a phone when the user restores that backup: the backup's Kik
// containers are mirrored into a virtual device's cache, the messages written
// into the mirror, and the changed files merged back into the backup.
#include "app/BackupChoice.h"
#include "app/FlowJob.h"
#include "app/FolderRemover.h"
#include "app/MainWindow.h"
#include "app/WriteIntoBackup.h"
#include "backup/BackupManifest.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"

#include <QSharedPointer>

void MainWindow::export2ITunesBK(QList<_KikMessage*> const& messages, const QList<_KikChat*>& chats)
{
    // Nothing to write: the backup is not even opened.
    if (messages.isEmpty()) {
        tellNothingToWrite();
        return;
    }
    const QSharedPointer<BackupManifest> backup = chooseOpenedBackup(this);
    if (!backup)
        return;

    // Never shown in the tree: a record that only names the mirror and
    // carries the backup's iOS version to the write job.
    const auto device = QSharedPointer<IOSDevice>::create();
    device->udid = QStringLiteral("virtual_") + backup->dirPathMd5();
    device->productVersion = backup->info.ProductVersion;
    const QString cache = device->cacheDir().absolutePath();
    // Removed however the flow ends.
    const FolderRemover remover(cache);

    {
        ProgressForm form(QString(), this);
        IOSLoadKikFromiTunesThread copy(backup.data(), form, cache, this);
        if (!runFlowJob(copy, form))
            return;
        if (!copy.found) {
            QString text = QStringLiteral("Found no Kik data in your iTunes Backup. Please check if you have installed "
                                          "and logined Kik Messenger on your iPhone.");
            if (!copy.notFoundReason.isEmpty())
                text += QStringLiteral("<br/><br/>") + copy.notFoundReason.toHtmlEscaped();
            Tips::error(text);
            return;
        }
    }
    bool mergedBeforeCancel = false;
    const int count = writeKikIntoBackup(device, messages, chats, *backup, this, &mergedBeforeCancel);
    if (count < 0) {
        if (mergedBeforeCancel)
            showDoneBeforeCancel();
        return;
    }
    Tips::info(tr("Successfully transferred %1 messages to iPhone.").arg(count) + QStringLiteral("<br/><br/>")
        + transferNotesText());
}
