#include "app/AppStart.h"

#include "app/MainWindow.h"
#include "app/PowerAssertion.h"
#include "backup/Keybag.h"
#include "device/IOSMobileBackupThread.h"
#include "foundation/AppSettings.h"
#include "foundation/CURLHelper.h"
#include "foundation/DayLog.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/ProcessSetup.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLockFile>

namespace {

constexpr int kRequiredWrapperVersion = 7;

// A box whose links open through the one desktop opener.
void showLinkBox(QMessageBox::Icon icon, const QString& text)
{
    QWidget* label = nullptr;
    QSharedPointer<QMessageBox> box = g_messageBox(icon, text, QMessageBox::Ok, &label, false);
    if (auto* textLabel = qobject_cast<QLabel*>(label)) {
        textLabel->setOpenExternalLinks(false);
        QObject::connect(textLabel, &QLabel::linkActivated, textLabel, [](const QString& link) { g_openLink(link); });
    }
    g_execMessageBox(box);
}

// The default base folder, never a redirected one; a missing folder counts as
// not writable.
bool defaultBaseWritable()
{
    const QFileInfo base(g_defaultSaveDirPath());
    return base.isDir() && base.isWritable();
}

void warnStorage()
{
    const QString help
        = AppSettings::webServiceUrl(QStringLiteral("/tutorial/access-iphone-backups-on-mac-os-mojave.html"));
    showLinkBox(QMessageBox::Warning,
        PlatformTexts::storageNotWritable(QDir::toNativeSeparators(g_defaultSaveDirPath()), help));
}

// Folders that earlier runs made under a wider umask become the user's alone.
void makeEarlierFoldersPrivate(const QDir& data)
{
    for (const QString& path : { data.absolutePath(), iosbackup_temp_dir(QString()).absolutePath() }) {
        if (g_makeTreePrivate(path))
            qInfo("%s and what it holds are now this user's alone", qUtf8Printable(QDir::toNativeSeparators(path)));
    }
}

// A lock file that names no holder at all (a run ended between making it and
// writing its process id into it, a full disk) is not stale by that id; one
// older than any start's writing of it is taken away.
bool staleWithoutHolder(QLockFile& lock, const QString& path)
{
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock.error() != QLockFile::LockFailedError || lock.getLockInfo(&pid, &host, &app))
        return false;
    const QDateTime changed = QFileInfo(path).lastModified();
    return changed.isValid() && qAbs(changed.secsTo(QDateTime::currentDateTime())) > 60 && lock.removeStaleLockFile();
}

class PowerAssertion
{
public:
    PowerAssertion()
    {
        if (IOPMAssertionCreateWithName(QStringLiteral("NoDisplaySleepAssertion"), kIOPMAssertionLevelOn,
                QStringLiteral("Describe Activity Type"), &id)
            != kIOReturnSuccess)
            id = 0;
    }
    ~PowerAssertion()
    {
        if (id != 0)
            IOPMAssertionRelease(id);
    }
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

private:
    IOPMAssertionID id = 0;
};

} // namespace

int runVellomarine(QApplication& app, int (*wrapperVersion)())
{
    g_makeNewFilesPrivate();
    installEnglishCatalogue(&app);
    PowerAssertion assertion;

    if (!wrapperVersion || wrapperVersion() != kRequiredWrapperVersion) {
        Tips::error(QStringLiteral("invalid libsqlite_qt."));
        return 1;
    }

    // The first use of the data folder: it is fixed here for the whole run.
    // One program per data folder; a lock whose holder has ended (a kill, a
    // crash) is stale by its process id, whatever its age.
    const QDir data = g_dataSaveDir();
    const QString lockPath = data.absoluteFilePath(QStringLiteral("vellomarine.lock"));
    QLockFile running(lockPath);
    running.setStaleLockTime(0);
    if (!running.tryLock(0) && staleWithoutHolder(running, lockPath))
        running.tryLock(0);
    if (!running.isLocked()) {
        if (running.error() == QLockFile::LockFailedError) {
            Tips::info(QObject::tr("Vellomarine Pardolex is already running."));
            return 1;
        }
        // A data folder that cannot take the lock cannot take our data
        // either: the storage warning follows.
    }
    logsaver_install_msghandler(data.absoluteFilePath(QStringLiteral("qlogs")), 10);
    if (const QString ignored = g_dataSaveDirLinkIgnored(); !ignored.isEmpty())
        qWarning("%s", qUtf8Printable(ignored));
    if (!running.isLocked())
        qWarning("The data folder %s cannot be locked for this run", qUtf8Printable(data.absolutePath()));
    makeEarlierFoldersPrivate(data);
    // What a killed or crashed run left in its private folder (plain copies
    // of manifests and stores) goes now.
    g_sweepPrivateTempDirs();
    CURLHelper::initLibCurl();
    if (g_webSandboxDisabledForRoot())
        qInfo("Running as root: the web view's sandbox is switched off (QTWEBENGINE_DISABLE_SANDBOX=1).");

    int code = 0;
    {
        MainWindow window;
        window.show();
        if (!defaultBaseWritable())
            warnStorage();
        code = app.exec();
    }
    // A password check cancelled during its key derivation left it running;
    // OpenSSL's clean-up at exit must not run under it.
    waitForKeyDerivations();
    return code;
}
