#include "device/IOSDevice.h"

#include "device/IOSVersion.h"
#include "foundation/FileUtils.h"

bool IOSDevice::isPlainUdid(const QString& udid)
{
    if (udid.isEmpty() || udid.size() > 64)
        return false;
    for (const QChar c : udid) {
        const char16_t u = c.unicode();
        const bool plain
            = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || u == u'-';
        if (!plain)
            return false;
    }
    return true;
}

QString IOSDevice::udidFolder(const QString& base, const QString& udid)
{
    return isPlainUdid(udid) ? g_joinPathInside(base, udid) : QString();
}

QString IOSDevice::cacheRoot() { return g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache")); }

QDir IOSDevice::cacheDir() const
{
    // The UDID of an attached phone is a plain name. A virtual device's is not
    // always one (a folder's path): anything that would lead outside
    // "ios_cache" gets the folder named by its MD5 instead.
    const QString base = cacheRoot();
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
