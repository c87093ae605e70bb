/*
 * Holds the steps that the backup and transfer flows are built from. runFlowJob is the centre: it
 * runs a worker thread behind a progress form and, given a PhoneWatch, ends the form when the
 * phone goes away. The watch remembers that departure, so a flow can ask about it after a job or
 * prompt has returned. MirrorSnapshot must be taken before a folder is changed and can then undo
 * changes to it. The Kik functions use these parts to back up a phone, copy its data into a local
 * mirror and write messages into a backup.
 */
#include "app/FlowHelpers.h"

#include "backup/BackupManifest.h"
#include "backup/IOSMergeWAFiles2iTunesBKThread.h"
#include "backup/LoadItunesBackupDlg.h"
#include "backup/PasscodeDlg.h"
#include "chat/KikData.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/MobiledeviceSubscribe.h"
#include "device/iDevice.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/ProgressForm.h"
#include "foundation/ReplacingFile.h"
#include "foundation/Tips.h"
#include "foundation/UserError.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"
#include "kikapp/IOSRestoreKikMsgThread.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <exception>
#include <stdexcept>

FolderRemover::FolderRemover(QString path)
    : m_path(std::move(path))
{
}

// Runs on each way out of the owning scope, early returns and exceptions included. An empty path
// removes nothing.
FolderRemover::~FolderRemover()
{
    if (!m_path.isEmpty())
        g_delDirCascade(m_path);
}

// True only when the form was accepted and no cancel was recorded. The watch, when given, must
// outlive the form, which keeps a pointer to it in its check.
bool runFlowJob(QThread& job, ProgressForm& form, PhoneWatch* watch)
{
    if (watch) {
        watch->m_form = &form;
        form.goneCheck = [watch] { return watch->m_left || !mobiledevice_attached(watch->udid()); };
    }
    form.endsWithThread(job);
    job.start(QThread::InheritPriority);
    // A phone that left before this job raised its event while no form was registered, so none
    // would come now. The call is queued so that it runs inside exec() below, not before it.
    if (watch && watch->m_left)
        QMetaObject::invokeMethod(&form, &ProgressForm::endForGoneDevice, Qt::QueuedConnection);
    const bool ok = form.exec() == 1 && !form.cancelled;
    // Callers keep the job and the form on their stack, and a QThread must not be destroyed while
    // it runs, so the thread has to end before this returns.
    form.waitForThread(job, true);
    // The form is forgotten so that a later unplug does not reach a destroyed one. m_jobEnded adds
    // up over the jobs of a flow: a later job that ends normally does not clear it.
    if (watch) {
        watch->m_form = nullptr;
        watch->m_jobEnded = watch->m_jobEnded || form.endedForGoneDevice();
    }
    return ok;
}

// True means that the work was complete before the cancel came and that the user has just been
// told so.
bool tellDoneBeforeCancel(const ProgressForm& form)
{
    if (!form.finishedBeforeCancel())
        return false;
    showDoneBeforeCancel();
    return true;
}

void showDoneBeforeCancel() { Tips::info(QCoreApplication::translate("MainWindow", "IDS_DONE_BEFORE_CANCEL")); }
PhoneWatch::PhoneWatch(MobiledeviceSubscribe& events, const QString& udid, const QString& name)
    : name(name)
    , m_udid(udid)
{
    // Events of other phones are ignored. m_left is set before the form or prompt is closed, so
    // the code that resumes after their exec() already finds it. With this object as context, the
    // connection ends when the watch is destroyed.
    connect(&events, &MobiledeviceSubscribe::kickDevice, this, [this](const QString& gone) {
        if (gone != m_udid)
            return;
        m_left = true;
        if (m_form)
            m_form->endForGoneDevice();
        if (m_prompt)
            m_prompt->done(QDialog::Rejected);
    });
}

// A phone that has already left raises no further event to close the box, so the box is not shown
// at all. The value returned instead is 0, which matches no standard button.
int PhoneWatch::execPrompt(const QSharedPointer<QMessageBox>& box)
{
    if (m_left)
        return QDialog::Rejected;
    m_prompt = box.data();
    const int answer = g_execMessageBox(box);
    m_prompt = nullptr;
    return answer;
}

// The dialog stays the caller's; m_prompt points to it only while it runs, so an unplug afterwards
// cannot touch it.
int PhoneWatch::execPrompt(QDialog& dialog)
{
    if (m_left)
        return QDialog::Rejected;
    m_prompt = &dialog;
    const int answer = dialog.exec();
    m_prompt = nullptr;
    return answer;
}

void PhoneWatch::tell() const { Tips::error(phoneGoneText(name.isEmpty() ? m_udid : name)); }

bool PhoneWatch::left()
{
    // The system is asked only while neither flag is set. A phone found missing is remembered, so
    // plugging it in again does not make the flow believe that it stayed.
    if (!m_left && !m_jobEnded && !mobiledevice_attached(m_udid))
        m_left = true;
    return m_left || m_jobEnded;
}

bool PhoneWatch::tellIfLeft()
{
    if (!left())
        return false;
    tell();
    return true;
}

QString phoneGoneText(const QString& name)
{
    // The name is free text: "A<b" goes in as "A&lt;b" and cannot be read as markup.
    return QCoreApplication::translate("MainWindow", "IDS_IPHONE_GONE_%1").arg(name.toHtmlEscaped());
}

MirrorSnapshot::MirrorSnapshot() = default;

MirrorSnapshot::~MirrorSnapshot() = default;

namespace {

// The prefix also covers the companions SQLite keeps beside a database, such as "kik.sqlite-wal";
// a store and its log have to be saved and put back together.
bool isStoreFile(const QString& name) { return name.startsWith(QLatin1String("kik.sqlite")); }

} // namespace

// Records each entry below root by its relative path, with its size or -1 for a folder, and copies
// the store files only. Nothing else may write to the folder meanwhile, or sizes and copies would
// not describe the same state.
void MirrorSnapshot::takeThrow(const QString& root)
{
    m_root = QDir(root).absolutePath();
    m_copies = std::make_unique<QTemporaryDir>(g_privateTempDirThrow() + QStringLiteral("/mirror-XXXXXX"));
    if (!m_copies->isValid())
        vm::fail(QCoreApplication::translate("MainWindow", "Failed to create a folder for the copy of the mirror: ")
            + m_copies->errorString());
    const QDir base(m_root);
    QDirIterator it(
        m_root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    int n = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = base.relativeFilePath(path);
        m_sizes.insert(rel, it.fileInfo().isDir() ? -1 : it.fileInfo().size());
        if (it.fileInfo().isDir())
            continue;
        if (!isStoreFile(it.fileName()))
            continue;
        // Copies are named by number, in step with m_stores: the first store is copied to "0" and
        // its path becomes m_stores.at(0). restore() relies on that match.
        const QString copy = m_copies->filePath(QString::number(n++));
        if (!QFile::copy(path, copy))
            vm::fail(QCoreApplication::translate("MainWindow", "Failed to copy %1 before the transfer.").arg(path));
        m_stores.append(rel);
    }
}

// Takes the folder back towards the recorded state: new files go, files that were empty are
// emptied again, stores are copied back and new folders are removed. A file other than a store
// that already held data is left alone, since only its size was recorded. Without an earlier
// takeThrow() it does nothing.
void MirrorSnapshot::restore() const
{
    if (m_root.isEmpty())
        return;
    const QDir base(m_root);
    QDirIterator it(
        m_root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    QStringList newFolders;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = base.relativeFilePath(path);
        const auto was = m_sizes.constFind(rel);
        // A link to a folder is handled like a file, so that a new one is removed as a link and
        // not kept for rmdir.
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            if (was == m_sizes.constEnd())
                newFolders.append(path);
        } else if (was == m_sizes.constEnd()) {
            QFile::remove(path);
        } else if (was.value() == 0 && it.fileInfo().size() != 0) {
            // Opening with Truncate is what empties the file: one recorded with 0 bytes that now
            // has 5000 is back to 0, and still exists.
            QFile f(path);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.close();
        }
    }
    for (int i = 0; i < m_stores.size(); ++i) {
        const QString path = base.absoluteFilePath(m_stores.at(i));
        // The copy is completed beside the store and then renamed over it, so a copy that fails
        // leaves the present store in place. The leftover is removed first because QFile::copy
        // does not overwrite.
        const QString tmp = path + QStringLiteral(".restoring");
        QFile::remove(tmp);
        if (QFile::copy(m_copies->filePath(QString::number(i)), tmp))
            g_renameOver(tmp, path, nullptr);
    }
    // Deepest first: a new folder's new subfolders go before it.
    std::sort(
        newFolders.begin(), newFolders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // rmdir takes only empty folders, so one whose file could not be removed stays. Sorting by
    // path length works because a subfolder's path is longer than its parent's.
    for (const QString& folder : newFolders)
        QDir().rmdir(folder);
}

QSharedPointer<BackupManifest> chooseOpenedBackup(QWidget* parent)
{
    QSharedPointer<BackupManifest> backup;
    {
        // The chooser is gone before the password dialog opens; the shared pointer carries the
        // chosen backup out of this scope.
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
        // Comes after the password step, since an encrypted backup has to be unlocked first, and
        // inside the try, so that a manifest that throws ends in the error box and a null result.
        backup->parseInfo();
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return {};
    }
    return backup;
}

bool unlockDeviceBackup(BackupManifest& backup, IOSDevice& device, QWidget* parent, PhoneWatch* watch)
{
    // A held password that fits avoids the dialog. The device's password is replaced only after
    // the dialog was accepted, so backing out leaves the old one.
    if (!backup.info.IsEncrypted || (!device.passcode.isEmpty() && backup.setPasscode(device.passcode)))
        return true;
    PasscodeDlg dlg(&backup, parent);
    if ((watch ? watch->execPrompt(dlg) : dlg.exec()) != 1)
        return false;
    device.passcode = dlg.passcode;
    return true;
}

// True when the backup finished. After a plain cancel with the phone still attached, left() is
// false, so nothing is removed here and no message is shown.
bool runKikDeviceBackup(const QSharedPointer<IOSDevice>& device, PhoneWatch& watch, QWidget* parent)
{
    ProgressForm form(QString(), parent);
    IOSMobileBackupThread job(true, device, false, QStringLiteral("kik"), form, parent);
    job.bundleIds.append(QStringLiteral("com.kik.chat"));
    if (runFlowJob(job, form, &watch))
        return true;
    // What a backup whose phone left had received is removed; a complete backup (the earlier one the job gave
    // back) stays for the next load. The job removes a partial one itself when the link fails first; when the
    // cancel of the unplug reached it first, it ended as after a user's cancel and kept it.
    if (watch.left() && !job.holdsCompleteBackup())
        g_delDirCascade(job.root().absoluteFilePath(device->udid));
    watch.tellIfLeft();
    return false;
}

// With keepUntilDone the copy is built in a sibling folder, the cache path plus ".new", and
// replaces the old mirror only when complete; otherwise it goes straight into the cache folder.
// False means that there is no new mirror to use.
bool mirrorKikFromBackup(BackupManifest& backup, const IOSDevice& device, QWidget* parent, bool keepUntilDone)
{
    const QString cache = device.cacheDir().absolutePath();
    const QString folder = keepUntilDone ? cache + QStringLiteral(".new") : cache;
    // Clears what an interrupted earlier run may have left, so that old files do not mix with the
    // new copy.
    if (keepUntilDone)
        g_delDirCascade(folder);
    // Read from the backup on this computer: it runs to its end whatever the
    // phone does, so that the mirror is never left half-copied.
    bool found = false;
    {
        ProgressForm form(QString(), parent);
        IOSLoadKikFromiTunesThread job(&backup, form, folder, parent);
        if (!runFlowJob(job, form))
            return false; // the job removed its folder
        found = job.found;
    }
    // The job can succeed without finding any Kik data; that is reported here, and with
    // keepUntilDone the existing mirror has not been touched yet.
    if (!found) {
        if (keepUntilDone)
            g_delDirCascade(folder);
        Tips::error(QStringLiteral("Can't access Kik data on your iPhone. Please make sure you have installed and "
                                   "logined Kik on your iPhone."));
        return false;
    }
    if (keepUntilDone) {
        // The old mirror goes aside into the new folder, which then goes with it.
        const QString copied = QDir(folder).absoluteFilePath(QStringLiteral("com.kik.chat"));
        const QString aside = QDir(folder).absoluteFilePath(QStringLiteral("old"));
        const QString mirror = device.kikRootDir().absolutePath();
        const auto move = [](const QString& from, const QString& to) {
            // A rename moves a whole folder in one step but only within one file system, which is
            // why the new copy is built next to the cache. errno is read before the message is put
            // together, since other calls may change it.
            if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
                return true;
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            Tips::error(QCoreApplication::translate("MainWindow", "Failed to move %1 to %2: %3").arg(from, to, why));
            return false;
        };
        // rename() creates no folders, so the cache folder has to exist before anything is moved.
        QDir().mkpath(cache);
        const bool hadMirror = QFileInfo::exists(mirror);
        bool moved = !hadMirror || move(mirror, aside);
        // When the new copy cannot take the mirror's place, the old one is moved back from "old".
        // This has to happen before the folder is deleted below, or the old mirror would go with
        // it.
        if (moved && !move(copied, mirror)) {
            moved = false;
            if (hadMirror)
                ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(mirror).constData());
        }
        g_delDirCascade(folder);
        if (!moved)
            return false;
    }
    return true;
}

// Works in two jobs: the first writes the messages and lists the files to upload, the second
// merges those files into the backup. Returns the number of messages written, or -1 if either job
// failed or was cancelled. If the first one stops, mergedBeforeCancel is not written, so the
// caller must initialise it.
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
        // Taken out here because the job and its form end with this scope, before the merge gets a
        // form of its own.
        staged = job.uploadItems;
        written = job.restoredMsgCount;
    }
    ProgressForm form(QString(), parent);
    IOSMergeWAFiles2iTunesBKThread job(backup, staged, form, parent);
    const bool ok = runFlowJob(job, form);
    // A cancel gives -1 even when the merge was already complete; this flag lets the caller tell
    // the two apart.
    if (mergedBeforeCancel)
        *mergedBeforeCancel = form.finishedBeforeCancel();
    return ok ? written : -1;
}

QString transferNotesText()
{
    // The guide lives on the maker's site; without a host there is no page to
    // link to, and the word stays as plain text.
    const QString guide = AppSettings::webServiceUrl(QStringLiteral("/guides/how-to-disable-find-my-iphone.html"));
    // The address is escaped because it goes into a quoted attribute of rich text, where a bare
    // quote would end it early.
    const QString detail = guide.isEmpty()
        ? QStringLiteral("detail")
        : QStringLiteral("<a href=\"") + guide.toHtmlEscaped() + QStringLiteral("\">detail</a>");
    return QStringLiteral("Notes:<br/>1) \"Find My iPhone\" must be disabled on iPhone. Check ") + detail
        + QStringLiteral(".<br/>2) If your iPhone is protected with a passcode, please go to your iPhone "
                         "<b>Settings</b> -&gt; <b>Touch ID &amp; Passcode</b> -&gt;<b>Turn Pasccode Off</b> to "
                         "turn off passcode first.<br/><br/><img src=\":res/turn-off-passcode-on-iphone.jpg\" "
                         "width=\"250\"/>");
}
