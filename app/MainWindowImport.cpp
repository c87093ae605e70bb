// Bringing the Kik chats of an iTunes or Finder backup folder into a local
// database.
#include "app/BackupChoice.h"
#include "app/FlowJob.h"
#include "app/FolderRemover.h"
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "backup/BackupManifest.h"
#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "kikapp/IOSKikDb.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"

#include <QSharedPointer>

#include <exception>

void MainWindow::importKikFromiTunes(QString name)
{
    const QSharedPointer<BackupManifest> backup = chooseOpenedBackup(this);
    if (!backup)
        return;

    // The copy of Kik's folders holds the chats, decrypted when the backup is
    // encrypted: it goes when the import ends, whatever the ending.
    FolderRemover remover;
    try {
        remover.setPath(IOSLoadKikFromiTunesThread::defaultCacheDirThrow(*backup));
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return;
    }

    bool ok = false;
    bool found = false;
    QString notFoundReason;
    int skipped = 0;
    KikData data(nullptr);
    {
        ProgressForm form(QString(), this);
        IOSLoadKikFromiTunesThread job(backup.data(), form, QString(), this);
        // Kik's store is read in the job too, behind its dialog.
        job.loadData = true;
        job.releaser = releaser.get();
        ok = runFlowJob(job, form);
        found = job.found;
        notFoundReason = job.notFoundReason;
        skipped = job.skippedFiles;
        data = job.data;
        job.data = KikData(nullptr);
    }
    // A failed copy has told its error, a cancel needs no word: only a copy
    // that ended without Kik's store is told here. A store read whose cancel
    // came too late is not dropped on the window's thread.
    if (!ok) {
        releaser->release(std::move(data));
        return;
    }
    if (!found) {
        QString text = QStringLiteral("Found no Kik data in your iTunes Backup.");
        if (!notFoundReason.isEmpty())
            text += QStringLiteral("<br/><br/>") + notFoundReason.toHtmlEscaped();
        Tips::error(text);
        releaser->release(std::move(data));
        return;
    }

    if (data.isNull())
        return;
    if (name.isEmpty())
        name = backup->info.DeviceName + QStringLiteral("_Backup");
    // A whole source: each message goes into every chat that lists it.
    // The imported set is done with once its messages are in the database:
    // it goes before the database is read, on the reading job's thread.
    const QList<_KikMessage*> messages = data.messages();
    const QList<_KikChat*> chats = data.chats();
    backupMessages(name, messages, chats, std::move(data), skipped);
}

void MainWindow::miImportiTunes() { importKikFromiTunes(QString()); }

void MainWindow::miImportiTunesToLocalDb()
{
    const AbsTreeItemModel::_ItemNode* node = currentNode();
    if (node && node->type == ITEMNODE_LOCALDB)
        importKikFromiTunes(node->name);
}
