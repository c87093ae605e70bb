/*
 * Copies a source folder by recursion into a save folder under the home folder, as a background
 * job. work() clears the save folder if asked, runs copyFiles and, on success, puts an empty
 * marker file into the copy. isUWPItunesCopied looks for nothing but that marker, which is why it
 * is written last. The first file that fails stops the recursion, and its error text goes to the
 * dialog.
 */
#include "device/CopyUWPItunesThread.h"

#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"

#include <QCoreApplication>
#include <QFile>

namespace {

const char* const kMarker = "__CopyUWPItunesThread";

QDir saveRoot() { return QDir(QDir::homePath() + QStringLiteral("/vellomarine_itunes/")); }

} // namespace

CopyUWPItunesThread::CopyUWPItunesThread(QString source, bool clearFirst, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_source(std::move(source))
    , m_clearFirst(clearFirst)
{
}

QDir CopyUWPItunesThread::uwpItunesSaveDir(const QString& source)
{
    // Must match the folder copyFiles makes for the same source: /x/iTunes is saved as iTunes
    // under the save root, and the marker goes there.
    return QDir(saveRoot().filePath(QFileInfo(source).fileName()));
}

bool CopyUWPItunesThread::isUWPItunesCopied(const QDir& dir) { return dir.exists(QLatin1String(kMarker)); }

bool CopyUWPItunesThread::copyFiles(const QFileInfo& source, QDir target, QString& error)
{
    if (!target.exists())
        target.mkpath(target.absolutePath());
    if (source.isFile()) {
        jobProgress().invokeUpdateProgress(QString(), -1, source.fileName());
        const QString to = target.filePath(source.fileName());
        // An entry already there counts as copied, so a repeated run only adds what is missing.
        if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
            return true;
        QFile from(source.filePath());
        if (!from.copy(to)) {
            error = from.errorString();
            return false;
        }
        return true;
    }
    if (source.isDir()) {
        // The subfolder is not made here but by the call for its first entry, so an empty source
        // folder leaves none.
        const QDir sub(target.filePath(source.fileName()));
        const QFileInfoList entries
            = QDir(source.filePath()).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& e : entries)
            if (!copyFiles(e, sub, error))
                return false;
    }
    return true;
}

void CopyUWPItunesThread::work()
{
    jobProgress().invokeUpdateProgress(QCoreApplication::translate("QThread", "Initiating iTunes..."), 99, QString());
    const QDir target = saveRoot();
    // Clears the whole save root, not just the copy of this source.
    if (m_clearFirst)
        deleteFolderTree(target.absolutePath(), TreeEntries::VisibleOnly);
    QString error;
    if (copyFiles(QFileInfo(m_source), target, error)) {
        QFile marker(uwpItunesSaveDir(m_source).filePath(QLatin1String(kMarker)));
        marker.open(QIODevice::WriteOnly);
        marker.close();
        jobProgress().invokeSucceed(QString());
    } else {
        jobProgress().invokeErrorOccurred(
            QCoreApplication::translate("QThread", "Can not copy iTunes files. %1").arg(error));
    }
}
