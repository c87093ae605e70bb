/*
 * Copies single files in chunks through one reused buffer, and folder trees by recursion that
 * hands each file to the same copy routine. The cancel flag is looked at before each file, folder
 * and chunk, and leaves as an exception through all levels of the recursion. Because the buffer is
 * a member, one object must not run two downloads at the same time.
 */
#include "device/IOSAfcFileDownload.h"

#include "device/mobiledevice_afc.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/UserError.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

constexpr int kBufferSize = 524288;

using vm::fail;

QString unreadable(const QString& devicePath)
{
    return QStringLiteral("Please restart your phone to try again.<br/><br/>can not read %1.").arg(devicePath);
}

// "/DCIM/100APPLE/" gives "100APPLE"; a path of slashes alone gives an empty name.
QString lastComponent(const QString& devicePath)
{
    QString p = devicePath;
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

IOSAfcFileDownload::IOSAfcFileDownload(const QString& cacheDbPath, JobProgress& form)
    : form(&form)
    , cache(cacheDbPath)
{
}

void IOSAfcFileDownload::downloadFileThrow(
    mobiledevice_afc& afc, const _AfcFileInfo& info, const QString& localPath, bool skipUnchanged)
{
    if (form->cancelled)
        throw JobCancelled {};
    const QDir folder = QFileInfo(localPath).absoluteDir();
    if (!folder.exists())
        folder.mkpath(folder.absolutePath());
    // Anything but a regular file ends here without an error, so a normal return does not prove
    // that a local file exists.
    if (info.isDir() || !info.isFile())
        return;
    const int secs = int(info.mtime.toSecsSinceEpoch());
    // Any difference in the recorded time, older or newer, causes a new copy.
    if (skipUnchanged && cache.fileDateSecs(info.path) == secs)
        return;

    AfcFile device;
    // The device file is opened first: if that fails, an existing local copy has not been
    // truncated yet.
    if (!afc.readFile(info.path, device))
        fail(unreadable(info.path));
    QFile local(localPath);
    if (!local.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("can not create %1.%2").arg(localPath, local.errorString()));
    if (buffer.isNull())
        buffer = QByteArray(kBufferSize, Qt::Uninitialized);

    const QString name = lastComponent(info.path);
    qint64 total = 0;
    for (;;) {
        if (form->cancelled) {
            local.close();
            local.remove();
            throw JobCancelled {};
        }
        const int n = device.read(buffer.data(), kBufferSize);
        if (n < 0) {
            // A read that fails part-way is not the end of the file: nothing of it is kept.
            local.close();
            local.remove();
            fail(unreadable(info.path));
        }
        if (n == 0)
            break;
        if (local.write(buffer.constData(), n) != n)
            fail(QStringLiteral("write file %1 failed. %2").arg(localPath, local.errorString()));
        total += n;
        // After two full chunks the total of 1,048,576 bytes shows as 1,024KB; sizes are rounded
        // down, so a file under 1,024 bytes shows 0.
        form->invokeUpdateProgress(QString(), -1,
            QStringLiteral("Loading %1, %L2KB / %L3KB").arg(name).arg(total / 1024).arg(info.size / 1024));
    }
    local.close();
    // QFile buffers its writes, so a full disk may show only when close() flushes the rest. This
    // check must come before the date is recorded, or a damaged copy would be skipped next time.
    if (local.error() != QFileDevice::NoError)
        fail(QStringLiteral("write file %1 failed. %2").arg(localPath, local.errorString()));
    // A download without skipUnchanged leaves no date and so never makes a later one skip the
    // file.
    if (skipUnchanged)
        cache.setFileDate(info.path, secs);
}

void IOSAfcFileDownload::downloadDirThrow(
    mobiledevice_afc& afc, const _AfcFileInfo& info, QDir localParent, bool skipUnchanged)
{
    if (form->cancelled)
        throw JobCancelled {};
    if (!info.isDir())
        return;
    // Names come from the device: each one must stay inside the folder it is joined to.
    const QString target = g_joinPathInside(localParent.absolutePath(), g_formatFileName(lastComponent(info.path)));
    // A target equal to the parent would spill the folder's contents into the parent itself.
    if (target.isNull() || target == localParent.absolutePath())
        return;
    for (const _AfcFileInfo& entry : afc.ls_finfo(info.path)) {
        if (entry.isFile()) {
            const QString local = g_joinPathInside(target, g_formatFileName(lastComponent(entry.path)));
            // A name that cannot be placed inside the target skips this entry only; the rest of
            // the folder goes on.
            if (!local.isNull() && local != target)
                downloadFileThrow(afc, entry, local, skipUnchanged);
        } else if (entry.isDir()) {
            // The child adds its own name to the target: "/DCIM" copied into "out" puts
            // "/DCIM/100APPLE" into "out/DCIM/100APPLE".
            downloadDirThrow(afc, entry, QDir(target), skipUnchanged);
        }
    }
}
