// Writing messages onto another attached iPhone: the target picker, the notes
// box, the checks that can refuse, then the write into the target's mirror,
// the merge into its temporary backup, the trimmed manifest and the restore.
#include "app/BackupChoice.h"
#include "app/DataSourceSelForm.h"
#include "app/FlowJob.h"
#include "app/ItemModelMain.h"
#include "app/KikDeviceBackup.h"
#include "app/MainWindow.h"
#include "app/MirrorSnapshot.h"
#include "app/PhoneWatch.h"
#include "app/RestoreOption.h"
#include "app/WriteIntoBackup.h"
#include "backup/BackupManifest.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikStoreLoadJob.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/IOSMobileRestoreThread.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "kikapp/IOSKikDb.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// The refusal of a temporary backup that cannot serve the transfer. Loading
// the phone again makes a new one.
QString unusableBackupText(const IOSDevice& device, const QString& why)
{
    return QStringLiteral("The temporary backup of the iPhone \"%1\" cannot be used: %2. Nothing was written. "
                          "Please disconnect the iPhone, connect it again so that it is loaded anew, and try the "
                          "transfer again.")
        .arg(device.name.toHtmlEscaped(), why);
}

// How many times the transfer writes onto a newer state of a target that
// keeps receiving before it gives up.
constexpr int kWriteRounds = 3;

// The folder of temporary backups that the look at the target before its
// restore goes into.
QString checkSubFolder() { return QStringLiteral("kik-check"); }

// Before the refresh: the target's temporary backup that the refresh goes on
// from is unlocked now (the remembered password, else the dialog), so that
// the user is not waited on between the refresh and the restore, and no key
// derivation runs there either: the refreshed backups reuse its keys while
// their keybag is the same. keys: that backup, when it is encrypted. A backup
// the refresh does not go on from is left to it. False when the user backed
// out or the phone went away.
bool unlockBeforeRefresh(IOSDevice& device, PhoneWatch& watch, QWidget* parent, std::shared_ptr<BackupManifest>& keys)
{
    const QString folder = iosbackup_folder(iosbackup_temp_dir(QStringLiteral("kik")), device.udid);
    if (folder.isNull() || !iosbackup_usable(folder, device.productVersion))
        return true;
    auto current = std::make_shared<BackupManifest>(folder);
    try {
        current->readManifestInfo();
    } catch (const std::exception&) {
        return true;
    }
    const QString owner = current->info.UniqueDeviceID;
    if (!current->infoParsed || !current->info.IsEncrypted
        || (!owner.isEmpty() && owner.compare(device.udid, Qt::CaseInsensitive) != 0))
        return true;
    const bool unlocked = unlockDeviceBackup(*current, device, parent, &watch);
    if (watch.tellIfLeft() || !unlocked)
        return false;
    keys = std::move(current);
    return true;
}

// Opens the target's refreshed temporary backup for the write: a backup that
// cannot serve the restore is refused with one box, before anything is written.
// keys: an unlocked backup of the phone whose keys serve while the keybag is
// the same; it becomes this one once it is unlocked. asked tells that the
// password dialog was shown (the phone's backup password changed since the
// backup before the refresh).
bool openTargetBackup(BackupManifest& backup, IOSDevice& device, std::shared_ptr<BackupManifest>& keys,
    PhoneWatch& watch, bool& asked, QWidget* parent)
{
    asked = false;
    try {
        backup.readManifestInfo();
        // A Manifest.plist that does not parse reads as a plain backup with
        // no keys: the write and the merge would change mirror and backup for
        // a restore the phone cannot take.
        if (!backup.infoParsed) {
            Tips::error(unusableBackupText(device, QStringLiteral("its Manifest.plist is damaged")));
            return false;
        }
        const QString owner = backup.info.UniqueDeviceID;
        if (!owner.isEmpty() && owner.compare(device.udid, Qt::CaseInsensitive) != 0) {
            Tips::error(unusableBackupText(
                device, QStringLiteral("it was made of another device (%1)").arg(owner.toHtmlEscaped())));
            return false;
        }
        if (!backup.info.IsEncrypted || !keys || !backup.unlockLikeThrow(*keys)) {
            const bool unlocked = unlockDeviceBackup(backup, device, parent, &watch, &asked);
            if (watch.tellIfLeft() || !unlocked)
                return false;
        }
        backup.parseInfo();
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

// Reads the target's refreshed mirror behind its progress dialog.
bool readTargetStore(const IOSDevice& device, bool ascending, KikData& now, KikDataReleaser* releaser, QWidget* parent)
{
    ProgressForm form(QString(), parent);
    KikStoreLoadJob job(std::make_unique<IOSKikDb>(device.kikRootDir()),
        QCoreApplication::translate("IOSLoadKikMessagesThread", "IDS_LOADING_IOS_KIK"), form, parent);
    job.sortAscending = ascending;
    job.releaser = releaser;
    if (!runFlowJob(job, form) || job.data.isNull())
        return false;
    now = job.data;
    return true;
}

// The manifest the restore sends in place of Manifest.db: Kik's two domains only.
bool writeTrimmedManifest(BackupManifest& backup)
{
    try {
        backup.saveManifestDbAsThrow(false,
            QSet<QString> {
                QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("AppDomainGroup-group.com.kik.chat") },
            backup.dir.absoluteFilePath(QStringLiteral("Manifest-kik.db")), nullptr);
    } catch (const std::exception& e) {
        Tips::error(QStringLiteral("RestoreMessages2IOS: ") + QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

// Restores the target's temporary backup onto it. False when the restore did
// not end as one should; toldDone then says whether a cancel confirmed after
// the phone had taken everything was already told.
bool restoreTarget(const QSharedPointer<IOSDevice>& device, PhoneWatch& watch, bool& toldDone, QWidget* parent)
{
    ProgressForm form(QString(), parent);
    IOSMobileRestoreThread job(
        true, device, iosbackup_temp_dir(QStringLiteral("kik")), isItunesRestoreUsingSystemMode(), form, parent);
    if (isItunesRestoreUsingSystemMode())
        job.restoreSystemFiles = false;
    if (!device->passcode.isEmpty())
        job.setBackupPasscode(device->passcode);
    job.manifestDbName = QStringLiteral("Manifest-kik.db");
    // The phone restarts once it has applied the restore: its going away then ends the restore as expected.
    if (runFlowJob(job, form, &watch) || (job.restoreApplied() && watch.left()))
        return true;
    toldDone = tellDoneBeforeCancel(form);
    return false;
}

// Each target by its name; targets that share a name also by their model and
// the last four characters of their UDID, so that the user can tell them apart.
QStringList targetLabels(const QList<_IOSDeviceItemNode*>& targets)
{
    QHash<QString, int> uses;
    for (const _IOSDeviceItemNode* phone : targets)
        ++uses[phone->device->name];
    QStringList labels;
    for (const _IOSDeviceItemNode* phone : targets) {
        const IOSDevice& device = *phone->device;
        if (uses.value(device.name) < 2) {
            labels << device.name;
            continue;
        }
        QStringList detail;
        if (!device.productType.isEmpty())
            detail << device.productType;
        detail << device.udid.right(4);
        labels << QStringLiteral("%1 (%2)").arg(device.name, detail.join(QStringLiteral(", ")));
    }
    return labels;
}

// What a write changed, kept so that it can be given back: the mirror as it
// was and the temporary backup set aside before the write.
class WriteUndo
{
public:
    explicit WriteUndo(QString folder)
        : m_folder(std::move(folder))
    {
    }
    ~WriteUndo() { iosbackup_drop_kept(m_folder); }
    Q_DISABLE_COPY_MOVE(WriteUndo)

    // False after its error box: nothing was written.
    bool take(const IOSDevice& device)
    {
        try {
            mirror.takeThrow(device.cacheDir().absolutePath());
        } catch (const std::exception& e) {
            Tips::error(QString::fromUtf8(e.what()));
            return false;
        }
        // The kept backup is what the look before the restore goes on from.
        if (!iosbackup_keep(m_folder)) {
            Tips::error(QCoreApplication::translate("MainWindow", "Failed to copy %1 before the transfer.")
                            .arg(QDir::toNativeSeparators(m_folder)));
            return false;
        }
        return true;
    }
    // The mirror goes back as it was, and the temporary backup as it was
    // before the write (removed when it could not be set aside).
    void giveBack(PhoneWatch& watch)
    {
        mirror.restore();
        if (merged && !iosbackup_give_back(m_folder))
            g_delDirCascadeInside(iosbackup_temp_dir(QStringLiteral("kik")).absolutePath(), m_folder);
        merged = false;
        watch.tellIfLeft();
    }

    MirrorSnapshot mirror;
    bool merged = false;

private:
    QString m_folder;
};

// Whether the target's Kik files changed since the backup the write went
// into: a backup of Kik's containers into check, incremental onto a copy of
// that backup (kept before the write), so that the phone sends only what
// changed. Failed after the backup's error, a cancel or an unplug (told).
enum class TargetLook { Same, Changed, Failed };
TargetLook lookAtTarget(const QSharedPointer<IOSDevice>& device, const QString& backupFolder, const QString& check,
    PhoneWatch& watch, QWidget* parent)
{
    if (!iosbackup_copy_kept(backupFolder, check)) {
        Tips::error(QCoreApplication::translate("MainWindow", "Failed to copy %1 before the transfer.")
                        .arg(QDir::toNativeSeparators(backupFolder)));
        return TargetLook::Failed;
    }
    if (!runKikDeviceBackup(device, watch, parent, checkSubFolder()))
        return TargetLook::Failed;
    return iosbackup_same_as_kept(backupFolder, check) ? TargetLook::Same : TargetLook::Changed;
}

} // namespace

void MainWindow::restoreMessages2IOS(QList<_KikMessage*> const& messages, const QList<_KikChat*>& chats)
{
    if (!currentNode())
        return;
    // Nothing to write: no phone is asked for, nor refreshed or restored.
    if (messages.isEmpty()) {
        tellNothingToWrite();
        return;
    }

    QList<DataSourceSelForm::_SelItem> items;
    const QList<_IOSDeviceItemNode*> targets = transferTargets(sourceNode());
    const QStringList labels = targetLabels(targets);
    for (int i = 0; i < targets.size(); ++i)
        items.append(DataSourceSelForm::_SelItem(QStringLiteral(":res/iphone.png"), labels.at(i), targets.at(i)));
    _IOSDeviceItemNode* target = nullptr;
    {
        DataSourceSelForm picker(this);
        target = static_cast<_IOSDeviceItemNode*>(
            picker.execSel(QCoreApplication::translate("QObject", "IDS_SEL_ONE_IOS_DEVICE"), items));
    }
    if (!target)
        return;
    const QSharedPointer<IOSDevice> device = target->device;
    PhoneWatch watch(deviceSubscribe, device->udid, device->name);

    watch.execPrompt(g_messageBox(QMessageBox::Information, transferNotesText(true), QMessageBox::Ok, nullptr, false));
    if (watch.tellIfLeft())
        return;

    // Everything that can refuse comes before anything is written into the
    // target's mirror or its temporary backup.
    if (!device->checkiTunesBackupSettings(true, false, QString(), QString()) || watch.tellIfLeft())
        return;
    // The phone has received messages since it was loaded: its temporary
    // backup and its mirror are brought up to date as a load makes them, so
    // that the restore carries them along with the written ones. What reaches
    // the phone between this backup and the restore would be overwritten:
    // nothing in between waits on the user or derives a key, and just before
    // the restore a look at the phone's Kik files finds what changed, onto
    // which the write is made again. The password is asked before; when the
    // refreshed backup needs another one after all (changed on the phone), it
    // is asked and the backup is made again.
    std::shared_ptr<BackupManifest> keys;
    if (!unlockBeforeRefresh(*device, watch, this, keys))
        return;
    const QString backupFolder = iosbackup_folder(iosbackup_temp_dir(QStringLiteral("kik")), device->udid);
    const QString checkFolder = iosbackup_folder(iosbackup_temp_dir(checkSubFolder()), device->udid);
    const auto dropCheck = qScopeGuard([&checkFolder] {
        if (!checkFolder.isNull())
            g_delDirCascadeInside(iosbackup_temp_dir(QString()).absolutePath(), checkFolder);
    });
    std::shared_ptr<BackupManifest> refreshed;
    for (bool asked = true; asked;) {
        if (!runKikDeviceBackup(device, watch, this))
            return;
        if (backupFolder.isNull() || checkFolder.isNull())
            return; // the backup job refused it
        refreshed = std::make_shared<BackupManifest>(backupFolder);
        if (!openTargetBackup(*refreshed, *device, keys, watch, asked, this))
            return;
        if (refreshed->info.IsEncrypted)
            keys = refreshed;
    }

    // Unless the restore ends with the phone's own success (a refusal, a failure, a cancel, an unplug), the
    // phone never took what is written: the undo gives it back.
    std::unique_ptr<WriteUndo> undo;
    int restored = -1;
    for (int round = 1;; ++round) {
        BackupManifest& backup = *refreshed;
        if (!mirrorKikFromBackup(backup, *device, this, true) || watch.tellIfLeft())
            return;
        // The node lists what the phone holds now, as its mirror does.
        KikData now(nullptr);
        if (!readTargetStore(*device, listAscending(), now, releaser.get(), this) || watch.tellIfLeft())
            return;
        modelMain->clearChilds(target);
        KikData loaded = std::move(target->kikData);
        target->kikData = now;
        modelMain->listChats(target);
        releaser->release(std::move(loaded));

        undo.reset();
        undo = std::make_unique<WriteUndo>(backupFolder);
        if (!undo->take(*device))
            return;
        bool mergedBeforeCancel = false;
        restored = writeKikIntoBackup(device, messages, chats, backup, this, &mergedBeforeCancel);
        undo->merged = restored >= 0 || mergedBeforeCancel;
        if (restored < 0 || watch.left() || !writeTrimmedManifest(backup)) {
            undo->giveBack(watch);
            return;
        }
        const TargetLook look = lookAtTarget(device, backupFolder, checkFolder, watch, this);
        if (look == TargetLook::Same)
            break;
        undo->giveBack(watch);
        if (look == TargetLook::Failed)
            return;
        // The look's backup is what the phone holds now: the next round writes into it, and the next load goes
        // on from it.
        refreshed.reset();
        if (!iosbackup_replace(backupFolder, checkFolder)) {
            Tips::error(QCoreApplication::translate("MainWindow", "Failed to move %1 to %2: %3")
                            .arg(QDir::toNativeSeparators(checkFolder), QDir::toNativeSeparators(backupFolder),
                                QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (round == kWriteRounds) {
            Tips::error(QCoreApplication::translate("MainWindow",
                "The iPhone \"%1\" kept receiving Kik messages while the transfer was writing, so nothing was "
                "transferred. Please turn on Airplane Mode on the iPhone and try the transfer again.")
                            .arg(device->name.toHtmlEscaped()));
            return;
        }
        refreshed = std::make_shared<BackupManifest>(backupFolder);
        bool asked = false;
        if (!openTargetBackup(*refreshed, *device, keys, watch, asked, this))
            return;
        if (refreshed->info.IsEncrypted)
            keys = refreshed;
    }
    bool toldDone = false;
    if (!restoreTarget(device, watch, toldDone, this)) {
        if (!toldDone)
            undo->giveBack(watch);
        return;
    }

    Tips::info(QStringLiteral("Successfully transferred %1 messages to iPhone. Now please disconnect your iPhone "
                              "from computer.")
                   .arg(restored));
    iosDeviceDisconnected(device->udid);
}

// The two transfer families: each member differs only in the messages it hands over.
void MainWindow::miI2i() { runFamily(MessagePick::Sel, &MainWindow::restoreMessages2IOS); }
void MainWindow::miI2iChat() { runFamily(MessagePick::Chat, &MainWindow::restoreMessages2IOS); }
void MainWindow::miI2iAll() { runFamily(MessagePick::All, &MainWindow::restoreMessages2IOS); }
void MainWindow::miI2iToolbar() { runFamily(MessagePick::Toolbar, &MainWindow::restoreMessages2IOS); }
void MainWindow::miDb2i() { runFamily(MessagePick::Sel, &MainWindow::restoreMessages2IOS); }
void MainWindow::miDb2iChat() { runFamily(MessagePick::Chat, &MainWindow::restoreMessages2IOS); }
void MainWindow::miDb2iAll() { runFamily(MessagePick::All, &MainWindow::restoreMessages2IOS); }
void MainWindow::miDb2iToolbar() { runFamily(MessagePick::Toolbar, &MainWindow::restoreMessages2IOS); }
