/*
 * Carries out the device's file requests on an ordinary folder tree. Each operation that touches
 * the disk first turns the device's relative path into an absolute one through absOf. A null
 * result ends it: dirContents then gives an empty list, the others an error code with refusedText.
 * The class keeps no state between calls, so each operation looks at the disk afresh. The hooks
 * with empty bodies are there for derived stores to override.
 */
#include "device/Backup2ToolHook.h"

#include "foundation/FileUtils.h"

#include <QFileInfo>

namespace {

QString absOf(const QDir& root, const QString& path) { return g_joinPathInside(root.absolutePath(), path); }

QString refusedText(const QString& path) { return QStringLiteral("Path outside the backup folder: %1").arg(path); }

// Makes every missing level above path. Callers here go on without looking at the result: a folder
// that could not be made shows up as the error of the open, copy or rename that follows.
bool makeParent(const QString& path)
{
    const QDir parent = QFileInfo(path).absoluteDir();
    return parent.exists() || QDir().mkpath(parent.absolutePath());
}

// Deletes the folder tree. A symbolic link is removed as a link and never entered. Hidden entries are not
// listed, so a folder that holds one stays (with it). No failure is reported.
void rmdir_recursive(const QString& path) { deleteFolderTree(path, TreeEntries::VisibleOnly); }

// The path with its existing part resolved (links followed), the part still to be made appended as it is.
QString resolvedPath(const QString& path)
{
    // Walks up until a part exists, collecting the names passed in rest. With /b/l a link to /d
    // and x missing, /b/l/x/y gives rest "y", then "x/y", then /b/l resolves to /d and the result
    // is /d/x/y.
    QString rest;
    QString at = QDir::cleanPath(path);
    for (;;) {
        const QString real = QFileInfo(at).canonicalFilePath();
        if (!real.isEmpty())
            return rest.isEmpty() ? real : QDir::cleanPath(real + QLatin1Char('/') + rest);
        const int slash = at.lastIndexOf(QLatin1Char('/'));
        // Only the root, or a relative first name, is left above: there is nothing to resolve, so
        // the path goes back merely cleaned.
        if (slash <= 0)
            return QDir::cleanPath(path);
        rest = rest.isEmpty() ? at.mid(slash + 1) : at.mid(slash + 1) + QLatin1Char('/') + rest;
        at = at.left(slash);
    }
}

bool isSameOrInside(const QString& path, const QString& folder)
{
    // The added slash keeps a neighbour with the same beginning apart: /b/ab is not inside /b/a.
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Copies a file, or a folder level by level through itself. The first error ends the whole copy
// and is handed up unchanged; what was copied until then stays.
int copy_recursive(const QString& source, const QString& target, QString& errorText)
{
    const QFileInfo src(source);
    const QFileInfo dst(target);
    // Nothing is read through a link; and a folder copied into itself would copy what it has just made, level
    // after level, until the disk is full.
    if (src.isSymLink()) {
        errorText = QStringLiteral("Source is a symbolic link.");
        return QFileDevice::CopyError;
    }
    // Compared twice, as written and with links resolved. With /b/l a link to /b/a, copying /b/a
    // to /b/l/x passes the first test, but the second sees /b/a/x. Equal paths are refused too:
    // for a file, the removal of the old target below would delete the source itself.
    if (src.exists()
        && (isSameOrInside(QDir::cleanPath(dst.absoluteFilePath()), QDir::cleanPath(src.absoluteFilePath()))
            || isSameOrInside(resolvedPath(target), resolvedPath(source)))) {
        errorText = QStringLiteral("Destination lies inside the source.");
        return QFileDevice::CopyError;
    }
    if (src.isFile()) {
        if (dst.isDir()) {
            errorText = QStringLiteral("Destination is a folder.");
            return QFileDevice::CopyError;
        }
        // QFile::copy does not overwrite, so the old target has to go first. exists() follows
        // links and is false for a dangling one, hence the second test.
        if (dst.exists() || dst.isSymLink())
            QFile::remove(target);
        makeParent(target);
        QFile f(source);
        if (!f.copy(target)) {
            errorText = f.errorString();
            return f.error();
        }
        return 0;
    }
    if (src.isDir()) {
        if (dst.isFile()) {
            errorText = QStringLiteral("Destination is a file.");
            return QFileDevice::CopyError;
        }
        // An existing target folder is merged into: its entries without a counterpart in the
        // source stay.
        if (!dst.exists())
            QDir().mkpath(target);
        const QDir srcDir(source);
        const QDir dstDir(target);
        // Hidden entries are not asked for and so are not copied.
        const QFileInfoList entries
            = srcDir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& fi : entries) {
            const int r = copy_recursive(fi.absoluteFilePath(), dstDir.absoluteFilePath(fi.fileName()), errorText);
            if (r != 0)
                return r;
        }
        return 0;
    }
    // A source that is missing, or neither file nor folder, counts as copied.
    return 0;
}

} // namespace

Backup2ToolHook::~Backup2ToolHook() = default;

void Backup2ToolHook::beginThrow(QDir, QString) { }

bool Backup2ToolHook::onHandleMsgContinue(QDir, QString, PlistCFType, int&, QString&) { return true; }

QList<Backup2ToolHook::DirItem> Backup2ToolHook::dirContents(QDir root, QString path)
{
    QList<DirItem> items;
    const QString abs = absOf(root, path);
    if (abs.isNull())
        return items;
    const QFileInfoList entries
        = QDir(abs).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    items.reserve(entries.size());
    for (const QFileInfo& fi : entries) {
        DirItem item;
        item.name = fi.fileName();
        // isDir() follows links, so a link to a folder is listed as a folder.
        item.type = fi.isDir() ? 2 : 1;
        item.size = fi.size();
        item.lastModified = fi.lastModified();
        items.append(item);
    }
    return items;
}

void Backup2ToolHook::recvFileBegin(QDir, QString, QString, QString) { }

int Backup2ToolHook::recvFileOpenWrite(QDir root, QString backupPath, QFile& file, QString& errorText)
{
    // The check is made on backupPath while the writing below goes by file.fileName(); the caller
    // must have both name the same file. On success the file is left open for the caller to write.
    if (absOf(root, backupPath).isNull()) {
        errorText = refusedText(backupPath);
        return QFileDevice::OpenError;
    }
    makeParent(file.fileName());
    // A new file, never a write into the old one: a copy of the earlier backup may share its data.
    QFile::remove(file.fileName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        errorText = file.errorString();
        return file.error();
    }
    return 0;
}

void Backup2ToolHook::recvFileEnd(QDir, QString, unsigned long long) { }

int Backup2ToolHook::moveFile(QDir root, QString source, QString target, QString& errorText)
{
    const QString src = absOf(root, source);
    const QString dst = absOf(root, target);
    if (src.isNull() || dst.isNull()) {
        errorText = refusedText(src.isNull() ? source : target);
        return QFileDevice::RenameError;
    }
    const QFileInfo srcInfo(src);
    // A source that is not there counts as moved, and the target is left untouched. A dangling
    // link does exist for this purpose and is moved.
    if (!srcInfo.exists() && !srcInfo.isSymLink())
        return 0;
    const QFileInfo dstInfo(dst);
    // QFile::rename does not replace an existing target, so it is cleared first. A link to a
    // folder takes the other branch, which removes the link and leaves the folder behind it alone.
    if (dstInfo.isDir() && !dstInfo.isSymLink())
        rmdir_recursive(dst);
    else
        QFile::remove(dst);
    makeParent(dst);
    QFile f(src);
    if (!f.rename(dst)) {
        errorText = f.errorString();
        return f.error();
    }
    return 0;
}

int Backup2ToolHook::removeFile(QDir root, QString path, QString& errorText)
{
    const QString abs = absOf(root, path);
    // The root itself is refused as well: a path that resolves to it would otherwise delete the
    // whole backup folder.
    if (abs.isNull() || abs == QDir::cleanPath(root.absolutePath())) {
        errorText = refusedText(path);
        return QFileDevice::RemoveError;
    }
    const QFileInfo fi(abs);
    // A link to a folder is removed as a link in the second branch. A path that is not there falls
    // through both and counts as removed.
    if (fi.isDir() && !fi.isSymLink())
        rmdir_recursive(abs);
    else if (fi.exists() || fi.isSymLink())
        QFile::remove(abs);
    return 0;
}

int Backup2ToolHook::copyFile(QDir root, QString source, QString target, QString& errorText)
{
    const QString src = absOf(root, source);
    const QString dst = absOf(root, target);
    if (src.isNull() || dst.isNull()) {
        errorText = refusedText(src.isNull() ? source : target);
        return QFileDevice::CopyError;
    }
    return copy_recursive(src, dst, errorText);
}

int Backup2ToolHook::mkdir(QDir root, QString path, QString& errorText)
{
    const QString abs = absOf(root, path);
    if (abs.isNull()) {
        errorText = refusedText(path);
        return QFileDevice::PermissionsError;
    }
    // An entry already there gives 0, so the device may ask for the same folder again.
    if (!QFileInfo::exists(abs))
        QDir().mkpath(abs);
    return 0;
}

bool Backup2ToolHook::isDroppingCurrentFile() const { return false; }
