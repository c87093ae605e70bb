/*
 * Keeps one path text for the whole process and builds helper paths by joining text; no file is
 * looked up.
 */
#include "device/MobileDeviceLoader.h"

#include "foundation/UserNotice.h"

namespace {

QString& storeAppITunesPath()
{
    static QString path;
    return path;
}

} // namespace

int mobiledevice_init()
{
    QString error;
    // The empty path passed here replaces whatever an earlier mobiledevice_loader_ini call stored.
    const int r = mobiledevice_loader_ini(error, QString(), QStringList());
    if (r <= 0) {
        UserNotice::warning(error);
        return 0;
    }
    return r;
}

int mobiledevice_loader_ini(QString& /*error*/, QString uwpiTunesPath, QStringList /*args*/)
{
    storeAppITunesPath() = uwpiTunesPath;
    return 1;
}

QString mobiledevice_loader_ini_uwpiTunesPath() { return storeAppITunesPath(); }

// Appends the name as it is and leaves env unchanged.
QString mobiledevice_exe32_path(QString name, QProcessEnvironment& /*env*/)
{
    return QStringLiteral(
               "/System/Library/PrivateFrameworks/MobileDevice.framework/Versions/A/AppleMobileDeviceHelper.app/"
               "Contents/Resources/")
        + name;
}
