#include "app/KikDeviceBackup.h"

#include "app/FlowJob.h"
#include "app/PhoneWatch.h"
#include "backup/BackupManifest.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool runKikDeviceBackup(
    const QSharedPointer<IOSDevice>& device, PhoneWatch& watch, QWidget* parent, const QString& subFolder)
{
    ProgressForm form(QString(), parent);
    IOSMobileBackupThread job(true, device, false, subFolder, form, parent);
    job.bundleIds.append(QStringLiteral("com.kik.chat"));
    if (runFlowJob(job, form, &watch))
        return true;
    // What a backup whose phone left had received is removed; a complete backup (the earlier one the job gave
    // back) stays for the next load. The job removes a partial one itself when the link fails first; when the
    // cancel of the unplug reached it first, it ended as after a user's cancel and kept it.
    if (watch.left() && !job.holdsCompleteBackup()) {
        const QString folder = iosbackup_folder(job.root(), device->udid);
        if (!folder.isNull())
            g_delDirCascadeInside(job.root().absolutePath(), folder);
    }
    watch.tellIfLeft();
    return false;
}

bool mirrorKikFromBackup(BackupManifest& backup, const IOSDevice& device, QWidget* parent, bool keepUntilDone)
{
    const QString cache = device.cacheDir().absolutePath();
    const QString folder = keepUntilDone ? cache + QStringLiteral(".new") : cache;
    // Whatever is deleted here and by the copy's job lies inside the mirrors' root.
    const QString mirrors = IOSDevice::cacheRoot();
    if (!g_isStrictlyInside(mirrors, folder)) {
        qWarning("No mirror made in %s: it does not lie inside %s", qUtf8Printable(folder), qUtf8Printable(mirrors));
        return false;
    }
    if (keepUntilDone)
        g_delDirCascadeInside(mirrors, folder);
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
    if (!found) {
        if (keepUntilDone)
            g_delDirCascadeInside(mirrors, folder);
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
            if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
                return true;
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            Tips::error(QCoreApplication::translate("MainWindow", "Failed to move %1 to %2: %3").arg(from, to, why));
            return false;
        };
        QDir().mkpath(cache);
        const bool hadMirror = QFileInfo::exists(mirror);
        bool moved = !hadMirror || move(mirror, aside);
        if (moved && !move(copied, mirror)) {
            moved = false;
            if (hadMirror)
                ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(mirror).constData());
        }
        g_delDirCascadeInside(mirrors, folder);
        if (!moved)
            return false;
    }
    return true;
}
