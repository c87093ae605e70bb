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

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <exception>

namespace {

PlistCFType readPlist(const QDir& dir, const char* name)
{
    QFile f(dir.absoluteFilePath(QLatin1String(name)));
    if (!f.open(QIODevice::ReadOnly))
        return PlistCFType();
    return PlistCFType::createCFPropertyList(f.readAll());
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
    , m_form(&form)
    , m_root(iosbackup_temp_dir(subFolder))
    , m_store(QSharedPointer<FakeBackup2ToolHook>::create())
{
    m_store->includeNonAppFiles = keepNonAppFiles;
    m_engine = new backup2tool(m_device->udid, m_root, m_store, nullptr);
    // Made before the job starts, so that a cancel the user confirms while the job prepares its run is not lost.
    m_form->connectUserCancel(m_engine, [engine = m_engine] { engine->cancel(); });
}

IOSMobileBackupThread::~IOSMobileBackupThread() { m_engine->deleteLater(); }

void IOSMobileBackupThread::backupUpdate(double pg, QString status1, QString status2)
{
    m_form->invokeUpdateProgress(status1, int(pg), status2);
}

void IOSMobileBackupThread::work()
{
    m_form->invokeUpdateProgress(QStringLiteral("Loading data from Device..."), 0, QString());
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

    const QString folder = m_root.absoluteFilePath(m_device->udid);
    if (QFileInfo(folder).isDir() && !earlierBackupUsable(QDir(folder), m_device->productVersion))
        g_delDirCascade(folder);

    connect(m_engine, &backup2tool::update, this, &IOSMobileBackupThread::backupUpdate);
    try {
        m_engine->runThrow(_backup2tool_req(backup2tool_op(0)));
    } catch (...) {
        // Whatever the failed run left is no backup to keep.
        g_delDirCascade(folder);
        throw;
    }
    m_form->invokeSucceed(QString());
}

QString IOSMobileBackupThread::errorText(const std::exception& e) const
{
    return failureMessage(QString::fromUtf8(e.what()), m_tutorialNote);
}
