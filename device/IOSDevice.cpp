#include "device/IOSDevice.h"

#include "device/IOSVersion.h"
#include "foundation/FileUtils.h"

QDir IOSDevice::cacheDir() const
{
    // The UDID comes from the attached device. A real one is a plain folder name
    // (hex digits and a dash); anything that is not, or that would lead outside
    // "ios_cache", gets the folder named by its MD5 instead.
    const QString base = g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"));
    QString path;
    if (!udid.contains(QLatin1Char('/')) && !udid.contains(QLatin1Char('\\')))
        path = g_joinPathInside(base, udid);
    if (path.isNull())
        path = g_joinPathInside(base, g_md5(udid.toUtf8()));
    const QDir dir(path);
    if (!dir.exists())
        QDir().mkpath(dir.absolutePath());
    return dir;
}

QDir IOSDevice::kikRootDir() const { return QDir(cacheDir().absoluteFilePath(QStringLiteral("com.kik.chat"))); }

QList<int> IOSDevice::versionList() const { return _IOSVersion::parse(productVersion); }
