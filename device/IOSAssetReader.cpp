/*
 * Turns an asset's UUID into a device path by a query on a local copy of the phone's photo
 * database, then copies that file over AFC. The first request starts the service and fetches the
 * database; later requests reuse both, so changes made on the phone afterwards are not seen.
 * Originals and thumbnails differ only in the path query and share one download helper.
 */
#include "device/IOSAssetReader.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// Seconds from the Unix epoch to 2001-01-01, the photo database's epoch.
constexpr quint32 kAppleEpoch = 978307200u;

// SQLite may hold committed changes in the -wal file that are not yet in the main file, so all
// three are fetched. The order must match kSuffixes, since both arrays are read with the same
// index.
const char* const kDeviceFiles[3]
    = { "/PhotoData/Photos.sqlite", "/PhotoData/Photos.sqlite-shm", "/PhotoData/Photos.sqlite-wal" };
const char* const kSuffixes[3] = { "", "-shm", "-wal" };

} // namespace

IOSAssetDb::IOSAssetDb(const QString& path)
    : path(path)
{
}

void IOSAssetDb::openCheckThrow()
{
    // Opened at the first query, because the file is downloaded only after this object is
    // constructed.
    if (!isOpen())
        openThrow(path, OpenReadWrite);
}

bool IOSAssetDb::isAssetExistsThrow(const QString& uuid)
{
    openCheckThrow();
    return queryThrow(Sqlite3Sql("select 1 from ZGENERICASSET where ZUUID=? limit 1").addTextParam(uuid)).moveNext();
}

QString IOSAssetDb::assetPath(const QString& uuid)
{
    openCheckThrow();
    Sqlite3Cursor c = queryThrow(
        Sqlite3Sql("select '/'||ZDIRECTORY||'/'||ZFILENAME as path from ZGENERICASSET where ZUUID=? limit 1")
            .addTextParam(uuid));
    return c.moveNext() ? c.getText(QStringLiteral("path")) : QString();
}

QString IOSAssetDb::assetThumbnailPath(const QString& uuid)
{
    openCheckThrow();
    Sqlite3Cursor c = queryThrow(Sqlite3Sql("select * from ZGENERICASSET where ZUUID=? limit 1").addTextParam(uuid));
    if (!c.moveNext())
        return QString();
    const int kind = c.getInt(QStringLiteral("ZKIND"));
    const int modified = c.getInt(QStringLiteral("ZMODIFICATIONDATE"));
    const QString fileName = c.getText(QStringLiteral("ZFILENAME"));
    const QString directory = c.getText(QStringLiteral("ZDIRECTORY"));
    // Only the end of the directory counts: "DCIM/100APPLE" gives "100APPLE".
    static const QRegularExpression cameraRoll(
        QStringLiteral("(\\d+APPLE)$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = cameraRoll.match(directory);
    if (!m.hasMatch())
        return QString();
    const QString folder = m.captured(1);
    if (kind == 0) {
        // Unix seconds in 32-bit signed arithmetic, as the device names its thumbnails.
        const qint32 t = qint32(quint32(modified) + kAppleEpoch);
        // The remainder of a negative number is negative in C++; the second step brings it into 0
        // to 99, so -7 becomes 93.
        const int bucket = ((t % 100) + 100) % 100;
        // A modification value of 600000005 gives t = 1578307205 and bucket 05:
        // "/DCIM/.THMB/05/100APPLE___IMG_0001.JPG.1578307205".
        return QStringLiteral("/DCIM/.THMB/%1/%2___%3.%4")
            .arg(bucket, 2, 10, QLatin1Char('0'))
            .arg(folder, fileName)
            .arg(t);
    }
    // The name is cut at its first dot: "IMG_0002.MOV" in 100APPLE gives
    // "/PhotoData/Metadata/DCIM/100APPLE/IMG_0002.THM".
    if (kind == 1)
        return QStringLiteral("/PhotoData/Metadata/DCIM/%1/%2.THM")
            .arg(folder, fileName.section(QLatin1Char('.'), 0, 0));
    return QString();
}

// The device must not be null, as the initialisers read it. Members are initialised in declaration
// order, so photosPath must stay declared before the database that takes its path from it.
IOSAssetReader::IOSAssetReader(QSharedPointer<IOSDevice> device, JobProgress& form)
    : device(device)
    , downloader(device->cacheDir().filePath(QStringLiteral("iphone.asset.manifest.db")), form)
    , afc(device->udid)
    , photosPath(device->cacheDir().filePath(QStringLiteral("Photos.sqlite")))
    , database(photosPath)
{
}

void IOSAssetReader::startCheckThrow()
{
    // Two separate flags let a request after a failed or cancelled fetch download the database
    // again without starting the service again.
    if (!started) {
        afc.startService();
        started = true;
    }
    if (downloaded)
        return;
    // The connection must be closed before the files under it are replaced.
    database.close();
    // The downloader writes nothing for a side file the phone does not have, so an old -wal or
    // -shm left here would be paired with the new database.
    for (const char* suffix : kSuffixes)
        QFile::remove(photosPath + QLatin1String(suffix));
    for (int i = 0; i < 3; ++i) {
        const _AfcFileInfo info = afc.fileInfo(QLatin1String(kDeviceFiles[i]));
        downloader.downloadFileThrow(afc, info, photosPath + QLatin1String(kSuffixes[i]), false);
    }
    // Set only after all three files went through; an exception before this makes the next request
    // start the fetch over.
    downloaded = true;
}

bool IOSAssetReader::isAssetExistsThrow(const QString& uuid)
{
    startCheckThrow();
    return database.isAssetExistsThrow(uuid);
}

bool IOSAssetReader::downloadThrow(const QString& devicePath, const QString& localPath)
{
    if (devicePath.isEmpty())
        return false;
    const _AfcFileInfo info = afc.fileInfo(devicePath);
    if (!info.isFile())
        return false;
    downloader.downloadFileThrow(afc, info, localPath, true);
    // Also true when the downloader skipped the file as unchanged.
    return true;
}

bool IOSAssetReader::downloadAssetThrow(const QString& uuid, const QString& localPath)
{
    // Must come before the path query, which opens the downloaded copy.
    startCheckThrow();
    return downloadThrow(database.assetPath(uuid), localPath);
}

// An asset without a known thumbnail path gives false, not an exception.
bool IOSAssetReader::downloadAssetThumbnailThrow(const QString& uuid, const QString& localPath)
{
    startCheckThrow();
    return downloadThrow(database.assetThumbnailPath(uuid), localPath);
}
