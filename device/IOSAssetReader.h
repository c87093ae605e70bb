#pragma once

#include "device/IOSAfcFileDownload.h"
#include "device/IOSDevice.h"
#include "device/mobiledevice_afc.h"
#include "foundation/Sqlite3DB.h"

#include <QSharedPointer>
#include <QString>

class JobProgress;

// The device's photo database (a local copy of "/PhotoData/Photos.sqlite"): where an asset and its thumbnail lie
// on the device. Database errors pass on as the wrapper's exceptions.
class IOSAssetDb : public Sqlite3DB
{
public:
    explicit IOSAssetDb(const QString& path);

    void openCheckThrow();
    bool isAssetExistsThrow(const QString& uuid);
    QString assetPath(const QString& uuid); // "/DCIM/100APPLE/IMG_0001.JPG", empty when unknown
    QString assetThumbnailPath(const QString& uuid); // empty outside a camera-roll folder

    QString path;
};

// Fetches single photos or videos, and their thumbnails, from an attached iPhone by asset UUID. The photo
// database is downloaded once per reader, at its first operation. The downloads throw what the downloader throws
// (JobCancelled on cancel, std::runtime_error).
class IOSAssetReader
{
public:
    IOSAssetReader(QSharedPointer<IOSDevice> device, JobProgress& form);

    void startCheckThrow();
    bool isAssetExistsThrow(const QString& uuid);
    bool downloadAssetThrow(const QString& uuid, const QString& localPath);
    bool downloadAssetThumbnailThrow(const QString& uuid, const QString& localPath);

private:
    bool downloadThrow(const QString& devicePath, const QString& localPath);

    QSharedPointer<IOSDevice> device;
    IOSAfcFileDownload downloader;
    bool started = false;
    bool downloaded = false;
    mobiledevice_afc afc;
    QString photosPath;
    IOSAssetDb database;
};
