#include "app/FlowHelpers.h"

#include "backup/BackupManifest.h"
#include "backup/IOSMergeWAFiles2iTunesBKThread.h"
#include "backup/LoadItunesBackupDlg.h"
#include "backup/PasscodeDlg.h"
#include "chat/KikData.h"
#include "device/IOSDevice.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "kikapp/IOSRestoreKikMsgThread.h"

#include <QCoreApplication>
#include <QThread>

#include <exception>

FolderRemover::FolderRemover(QString path)
    : m_path(std::move(path))
{
}

FolderRemover::~FolderRemover()
{
    if (!m_path.isEmpty())
        g_delDirCascade(m_path);
}

bool runFlowJob(QThread& job, ProgressForm& form)
{
    job.start(QThread::InheritPriority);
    const bool ok = form.exec() == 1 && !form.cancelled;
    form.waitForThread(job, true);
    return ok;
}

bool tellDoneBeforeCancel(const ProgressForm& form)
{
    if (!form.finishedBeforeCancel())
        return false;
    showDoneBeforeCancel();
    return true;
}

void showDoneBeforeCancel() { Tips::info(QCoreApplication::translate("MainWindow", "IDS_DONE_BEFORE_CANCEL")); }

QSharedPointer<BackupManifest> chooseOpenedBackup(QWidget* parent)
{
    QSharedPointer<BackupManifest> backup;
    {
        LoadItunesBackupDlg chooser(parent);
        if (chooser.exec() != 1 || !chooser.selected)
            return {};
        backup = chooser.selected;
    }
    try {
        if (backup->info.IsEncrypted) {
            // The password stays with this manifest only, for this one flow.
            PasscodeDlg passcode(backup.data(), parent);
            if (passcode.exec() != 1)
                return {};
        }
        backup->parseInfo();
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return {};
    }
    return backup;
}

bool unlockDeviceBackup(BackupManifest& backup, IOSDevice& device, QWidget* parent)
{
    if (!backup.info.IsEncrypted || (!device.passcode.isEmpty() && backup.setPasscode(device.passcode)))
        return true;
    PasscodeDlg dlg(&backup, parent);
    if (dlg.exec() != 1)
        return false;
    device.passcode = dlg.passcode;
    return true;
}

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
    if (mergedBeforeCancel)
        *mergedBeforeCancel = form.finishedBeforeCancel();
    return ok ? written : -1;
}

QString transferNotesText()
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
                         "turn off passcode first.<br/><br/><img src=\":res/turn-off-passcode-on-iphone.jpg\" "
                         "width=\"250\"/>");
}
