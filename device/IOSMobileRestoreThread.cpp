/*
 * Drives one restore as a job. The constructor builds the engine and ties the form's cancel to it,
 * so the engine lives from before the job starts until the thread object goes. work() fills in the
 * request and blocks in the engine's runThrow, whose update signals come back through backupUpdate
 * to the form. A failure leaves work() as an exception, and errorText words it for the user.
 */
#include "device/IOSMobileRestoreThread.h"

#include "device/DeviceJobTexts.h"
#include "device/IOSMobileBackupThread.h"
#include "device/backup2tool.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"

#include <QCoreApplication>

#include <exception>

IOSMobileRestoreThread::IOSMobileRestoreThread(
    bool tutorialTip, QSharedPointer<IOSDevice> device, QDir root, bool systemMode, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , m_tutorialTip(tutorialTip)
    , m_device(std::move(device))
    , m_root(std::move(root))
    , m_systemMode(systemMode)
{
    // The engine has no parent, so the destructor has to release it. The null hook makes the
    // engine create a plain one for itself.
    m_engine = new backup2tool(m_device->udid, m_root, QSharedPointer<Backup2ToolHook>(), nullptr);
    // Made before the job starts, so that a cancel the user confirms while the job prepares its run is not lost.
    jobProgress().connectUserCancel(m_engine, [engine = m_engine] { engine->cancel(); });
}

IOSMobileRestoreThread::~IOSMobileRestoreThread() { m_engine->deleteLater(); }

// Takes effect only when called before work() copies it into the request; an empty passcode sends
// no "Password" option.
void IOSMobileRestoreThread::setBackupPasscode(QString const& password) { passcode = password; }

void IOSMobileRestoreThread::backupUpdate(double pg, QString status1, QString status2)
{
    // The fraction is cut off, not rounded: 42.9 is shown as 42.
    jobProgress().invokeUpdateProgress(status1, int(pg), status2);
}

void IOSMobileRestoreThread::work()
{
    jobProgress().invokeUpdateProgress(tr("Transferring data to Device..."), 0, QString());
    connect(m_engine, &backup2tool::update, this, &IOSMobileRestoreThread::backupUpdate);
    // Operation 1 is the one the engine sends as "Restore"; 0 would be a backup.
    _backup2tool_req req(backup2tool_op(1));
    req.minimalOptions = m_systemMode;
    req.restoreSystemFiles = restoreSystemFiles;
    req.restoreShouldReboot = true;
    req.restoreDontCopyBackup = true;
    req.restorePreserveSettings = true;
    req.removeItemsNotRestored = false;
    req.password = passcode;
    m_engine->manifestDbName = manifestDbName;
    try {
        m_engine->runThrow(req);
    } catch (const std::exception& e) {
        // The phone refused this backup: the next loading makes a fresh one.
        if (QString::fromUtf8(e.what()).contains(QLatin1String("MBErrorDomain/205"), Qt::CaseInsensitive)) {
            const QString folder = iosbackup_folder(m_root, m_device->udid);
            if (!folder.isNull())
                g_delDirCascadeInside(m_root.absolutePath(), folder);
        }
        throw;
    }
    // runThrow also returns without an exception after a cancel, so its return alone does not
    // prove that the phone took the backup.
    m_applied = m_engine->runCompleted();
    jobProgress().invokeSucceed(QString());
}

QString IOSMobileRestoreThread::errorText(const std::exception& e) const
{
    return QString::fromUtf8(e.what())
        + (m_tutorialTip ? tr("<br/><br/>Tip: You can follow this %1 to try.")
                               .arg(g_helpLink(AppSettings::transferTutorialUrl(), tr("<b>tutorial</b>")))
                         : tr("<br/><br/>Note: You can restart your device to try again."));
}
