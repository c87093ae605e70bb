#include "device/IOSDevice.h"

#include "device/IOSVersion.h"
#include "foundation/FileUtils.h"

QDir IOSDevice::cacheDir() const
{
    const QDir dir(QDir::cleanPath(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache/") + udid)));
    if (!dir.exists())
        QDir().mkpath(dir.absolutePath());
    return dir;
}

QDir IOSDevice::kikRootDir() const { return QDir(cacheDir().absoluteFilePath(QStringLiteral("com.kik.chat"))); }

QList<int> IOSDevice::versionList() const { return _IOSVersion::parse(productVersion); }
