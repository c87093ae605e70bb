#include "device/IOSMobileBackupThread.h"

#include "device/DeviceJobTexts.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "device/mobiledevice_afc.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/PlatformTexts.h"
#include "foundation/PlistCFType.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstdio>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The phone wrote them: read without waiting on a FIFO and never whole when far too large.
PlistCFType readPlist(const QDir& dir, const char* name)
{
    return PlistCFType::createCFPropertyListFromFile(dir.absoluteFilePath(QLatin1String(name)));
}

// A complete earlier backup of this iOS version: its metadata files are there, its snapshot finished.
bool earlierBackupUsable(const QDir& dir, const QString& productVersion)
{
    if (!dir.exists(QStringLiteral("Status.plist")))
        return false;
    if (!dir.exists(QStringLiteral("Manifest.plist"))
        || (!dir.exists(QStringLiteral("Manifest.mbdb")) && !dir.exists(QStringLiteral("Manifest.db"))))
        return false;
    // The values read are borrowed from their documents: keep the documents while they are looked at.
    const PlistCFType status = readPlist(dir, "Status.plist");
    const PlistCFType state = status.get(QStringLiteral("SnapshotState"));
    if (!state.isCFString() || state.CFStringQString() != QLatin1String("finished"))
        return false;
    const PlistCFType manifest = readPlist(dir, "Manifest.plist");
    const PlistCFType lockdown = manifest.get(QStringLiteral("Lockdown"));
    const PlistCFType version = lockdown.get(QStringLiteral("ProductVersion"));
    return version.isCFString() && version.CFStringQString() == productVersion;
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A copy of a backup folder that costs next to nothing: the data files in its subfolders are hard links (the
// store replaces such a file, never writes into it), the files at its top (manifests, the store's index, which
// change in place) are copied. A link that the file system refuses becomes a copy. Links and special files are
// left out. False when something could not be copied.
bool linkCopy(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir base(from);
    QDirIterator it(
        from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        const QString target = to + QLatin1Char('/') + base.relativeFilePath(path);
        if (fi.isSymLink())
            continue;
        if (fi.isDir()) {
            if (!QDir().mkpath(target))
                return false;
            continue;
        }
        if (!fi.isFile())
            continue;
        const bool top = fi.absolutePath() == base.absolutePath();
        if (!top && ::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0)
            continue;
        if (!QFile::copy(path, target))
            return false;
    }
    return true;
}

QString failureMessage(const QString& error, bool tutorialNote)
{
    const QString steps = PlatformTexts::backupRetrySteps(
        g_helpLink(AppSettings::lockdownHelpUrl(), QCoreApplication::translate("IOSMobileBackupThread", "How to")));
    const QString note = tutorialNote
        ? QCoreApplication::translate("IOSMobileBackupThread", "<br/><br/>Note: You can follow this %1 to try.")
              .arg(g_helpLink(AppSettings::transferTutorialUrl(),
                  QCoreApplication::translate("IOSMobileBackupThread", "<b>tutorial</b>")))
        : QCoreApplication::translate(
            "IOSMobileBackupThread", "<br/><br/>Note: You can restart your device to try again.");
    if (error.contains(QLatin1String("Connection to device lost"), Qt::CaseInsensitive))
        return QCoreApplication::translate(
                   "IOSMobileBackupThread", "Connection to device lost. Please try the following solutions: <br/><br/>")
            + steps + note;
    if (error.contains(QLatin1String("until Setup is finished"), Qt::CaseInsensitive))
        return QCoreApplication::translate("IOSMobileBackupThread",
                   "Failed to connect your iPhone. Please try the following solutions: <br/><br/>")
            + steps + note;
    return error + note;
}

} // namespace

QDir iosbackup_temp_dir(const QString& sub)
{
    QDir base(g_defaultSaveDirPath() + QStringLiteral("/__vellomarine_iosbk_temp"));
    if (!sub.isEmpty())
        base = QDir(base.filePath(sub));
    return QDir(base.absolutePath());
}

QString iosbackup_folder(const QDir& root, const QString& udid)
{
    return IOSDevice::udidFolder(root.absolutePath(), udid);
}

namespace {

QString keptOf(const QString& folder) { return folder + QStringLiteral(".complete"); }

// What these functions delete is a phone's temporary backup or its kept copy, never anything above them.
bool removeTempBackup(const QString& folder)
{
    return g_delDirCascadeInside(iosbackup_temp_dir(QString()).absolutePath(), folder);
}

} // namespace

bool iosbackup_keep(const QString& folder)
{
    const QString kept = keptOf(folder);
    if (!removeTempBackup(kept))
        return false;
    if (linkCopy(folder, kept))
        return true;
    removeTempBackup(kept);
    return false;
}

bool iosbackup_usable(const QString& folder, const QString& productVersion)
{
    return earlierBackupUsable(QDir(folder), productVersion);
}

bool iosbackup_give_back(const QString& folder)
{
    const QString kept = keptOf(folder);
    if (!QFileInfo(kept).isDir())
        return false;
    if (!removeTempBackup(folder))
        return false;
    if (::rename(QFile::encodeName(kept).constData(), QFile::encodeName(folder).constData()) == 0)
        return true;
    removeTempBackup(kept);
    return false;
}

void iosbackup_drop_kept(const QString& folder) { removeTempBackup(keptOf(folder)); }

bool iosbackup_copy_kept(const QString& folder, const QString& to)
{
    const QString kept = keptOf(folder);
    const QString root = iosbackup_temp_dir(QString()).absolutePath();
    if (!QFileInfo(kept).isDir() || !g_isStrictlyInside(root, to) || !removeTempBackup(to))
        return false;
    if (linkCopy(kept, to))
        return true;
    removeTempBackup(to);
    return false;
}

namespace {

// The data files of a backup folder (below its top) by their path inside it.
QHash<QString, QFileInfo> dataFilesOf(const QString& folder)
{
    QHash<QString, QFileInfo> files;
    const QDir base(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        if (fi.absolutePath() != base.absolutePath())
            files.insert(base.relativeFilePath(path), fi);
    }
    return files;
}

bool sameFileBytes(const QFileInfo& a, const QFileInfo& b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    if (::stat(QFile::encodeName(a.absoluteFilePath()).constData(), &sa) != 0
        || ::stat(QFile::encodeName(b.absoluteFilePath()).constData(), &sb) != 0)
        return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    if (sa.st_size != sb.st_size)
        return false;
    QFile fa(a.absoluteFilePath());
    QFile fb(b.absoluteFilePath());
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 chunk = 1 << 20;
    while (!fa.atEnd()) {
        if (fa.read(chunk) != fb.read(chunk))
            return false;
    }
    return fb.atEnd();
}

} // namespace

bool iosbackup_same_as_kept(const QString& folder, const QString& other)
{
    const QString kept = keptOf(folder);
    if (!QFileInfo(kept).isDir() || !QFileInfo(other).isDir())
        return false;
    const QHash<QString, QFileInfo> first = dataFilesOf(kept);
    const QHash<QString, QFileInfo> second = dataFilesOf(other);
    if (first.size() != second.size())
        return false;
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        const auto other = second.constFind(it.key());
        if (other == second.cend() || !sameFileBytes(it.value(), other.value()))
            return false;
    }
    return true;
}

bool iosbackup_replace(const QString& folder, const QString& with)
{
    const QString root = iosbackup_temp_dir(QString()).absolutePath();
    if (!g_isStrictlyInside(root, with) || !QFileInfo(with).isDir() || !removeTempBackup(folder))
        return false;
    QDir().mkpath(QFileInfo(folder).absolutePath());
    return ::rename(QFile::encodeName(with).constData(), QFile::encodeName(folder).constData()) == 0;
}

void iosbackup_clear_temp(const QString& sub)
{
    g_delDirCascade(iosbackup_temp_dir(sub).absolutePath());
    QFile::remove(g_dataSaveDir().filePath(QStringLiteral("__vellomarine_iosbk_temp.path")));
}

IOSMobileBackupThread::IOSMobileBackupThread(bool tutorialNote, QSharedPointer<IOSDevice> device, bool keepNonAppFiles,
    QString subFolder, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_tutorialNote(tutorialNote)
    , m_device(std::move(device))
    , m_root(iosbackup_temp_dir(subFolder))
    , m_store(QSharedPointer<FakeBackup2ToolHook>::create())
{
    m_store->includeNonAppFiles = keepNonAppFiles;
    m_engine = new backup2tool(m_device->udid, m_root, m_store, nullptr);
    // Made before the job starts, so that a cancel the user confirms while the job prepares its run is not lost.
    jobProgress().connectUserCancel(m_engine, [engine = m_engine] { engine->cancel(); });
}

IOSMobileBackupThread::~IOSMobileBackupThread() { m_engine->deleteLater(); }

void IOSMobileBackupThread::backupUpdate(double pg, QString status1, QString status2)
{
    jobProgress().invokeUpdateProgress(status1, int(pg), status2);
}

void IOSMobileBackupThread::work()
{
    jobProgress().invokeUpdateProgress(QStringLiteral("Loading data from Device..."), 0, QString());
    const QString folder = iosbackup_folder(m_root, m_device->udid);
    if (folder.isNull())
        vm::fail(QStringLiteral("The iPhone's UDID cannot name a folder on this computer; nothing was backed up."));
    const QString root = m_root.absolutePath();
    {
        // An app list left from an earlier restore would make the phone reinstall apps; not being able to remove
        // it does not stop the backup.
        mobiledevice_afc afc(m_device->udid);
        if (afc.startService()) {
            afc.del(QStringLiteral("/iTunesRestore/RestoreApplications.plist"));
            afc.closeService();
        }
    }
    for (const QString& id : qAsConst(bundleIds))
        m_store->includedBundleIds.insert(id);

    // The last complete backup waits beside the folder while a run may change it; found there, the run that set
    // it aside never ended and it is the backup to go on from.
    iosbackup_give_back(folder);
    if (QFileInfo(folder).isDir() && !earlierBackupUsable(QDir(folder), m_device->productVersion))
        g_delDirCascadeInside(root, folder);
    // An incremental run changes the earlier backup as it goes. Until the phone has sent the new status, a run
    // that ends (a failure, a cancel, an unplug) gives the earlier one back whole, so that the next load is
    // incremental again.
    bool earlierKept = false;
    QByteArray earlierStatus;
    if (QFileInfo(folder).isDir()) {
        earlierStatus = fileBytes(folder + QStringLiteral("/Status.plist"));
        earlierKept = iosbackup_keep(folder);
    }
    const auto giveEarlierBack = [&] {
        // The store's index of the run is dropped with the run.
        m_store->dnameDb.close();
        iosbackup_give_back(folder);
    };
    m_completeBackup = earlierKept;

    connect(m_engine, &backup2tool::update, this, &IOSMobileBackupThread::backupUpdate);
    try {
        m_engine->runThrow(_backup2tool_req(backup2tool_op(0)));
    } catch (...) {
        // Whatever the failed run left is no backup to keep.
        if (earlierKept)
            giveEarlierBack();
        else
            g_delDirCascadeInside(root, folder);
        throw;
    }
    // A cancel ends the run without an error: the phone's new status tells whether it got to its end.
    const bool finished = earlierBackupUsable(QDir(folder), m_device->productVersion)
        && fileBytes(folder + QStringLiteral("/Status.plist")) != earlierStatus;
    if (finished) {
        iosbackup_drop_kept(folder);
        m_completeBackup = true;
    } else if (earlierKept) {
        giveEarlierBack();
    }
    jobProgress().invokeSucceed(QString());
}

QString IOSMobileBackupThread::errorText(const std::exception& e) const
{
    return failureMessage(QString::fromUtf8(e.what()), m_tutorialNote);
}
