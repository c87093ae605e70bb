#include "app/WriteIntoBackup.h"

#include "app/FlowJob.h"
#include "backup/IOSMergeWAFiles2iTunesBKThread.h"
#include "chat/KikData.h"
#include "foundation/AppSettings.h"
#include "foundation/ProgressForm.h"
#include "kikapp/IOSRestoreKikMsgThread.h"

int writeKikIntoBackup(const QSharedPointer<IOSDevice>& device, const QList<_KikMessage*>& messages,
    const QList<_KikChat*>& chats, BackupManifest& backup, QWidget* parent, bool* mergedBeforeCancel)
{
    QList<IOSMergeWAFiles2iTunesBKThread::_Item> staged;
    int written = 0;
    {
        ProgressForm form(QString(), parent);
        IOSRestoreKikMsgThread job(device, messages, form, parent);
        job.noUpload = false;
        job.chats = KikMessageChats(chats);
        if (!runFlowJob(job, form))
            return -1;
        staged = job.uploadItems;
        written = job.restoredMsgCount;
    }
    ProgressForm form(QString(), parent);
    IOSMergeWAFiles2iTunesBKThread job(backup, staged, form, parent);
    const bool ok = runFlowJob(job, form);
    // A cancel confirmed while the merge put its files in place comes too late
    // as well, however near its end: the backup holds the messages.
    if (mergedBeforeCancel)
        *mergedBeforeCancel = !ok && (form.finishedBeforeCancel() || job.committed);
    return ok ? written : -1;
}

QString transferNotesText(bool offline)
{
    // The guide lives on the maker's site; without a host there is no page to
    // link to, and the word stays as plain text.
    const QString guide = AppSettings::webServiceUrl(QStringLiteral("/guides/how-to-disable-find-my-iphone.html"));
    const QString detail = guide.isEmpty()
        ? QStringLiteral("detail")
        : QStringLiteral("<a href=\"") + guide.toHtmlEscaped() + QStringLiteral("\">detail</a>");
    return QStringLiteral("Notes:<br/>1) \"Find My iPhone\" must be disabled on iPhone. Check ") + detail
        + QStringLiteral(".<br/>2) If your iPhone is protected with a passcode, please go to your iPhone "
                         "<b>Settings</b> -&gt; <b>Touch ID &amp; Passcode</b> -&gt;<b>Turn Pasccode Off</b> to "
                         "turn off passcode first.")
        // What reaches the phone between the transfer's last look at it and its restart is overwritten.
        + (offline ? QStringLiteral("<br/>3) Keep your iPhone offline (turn on <b>Airplane Mode</b>) until it has "
                                    "restarted after the transfer: messages that reach it before then are lost.")
                   : QString())
        + QStringLiteral("<br/><br/><img src=\":res/turn-off-passcode-on-iphone.jpg\" width=\"250\"/>");
}
