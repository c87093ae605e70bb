#pragma once

#include "device/BkCacheDb.h"

#include <QByteArray>
#include <QDir>
#include <QString>

class JobProgress;
class mobiledevice_afc;
struct _AfcFileInfo;

// Copies files and folder trees from a device's AFC area into local folders for a job: progress through the
// job's dialog, its cancel honoured (JobCancelled is thrown), and, with skipUnchanged, a file skipped when its
// device time equals the one recorded at its last complete download. Failures throw std::runtime_error with a
// text for the user; a file that failed or was cancelled part-way is deleted locally and gets no date.
class IOSAfcFileDownload
{
public:
    IOSAfcFileDownload(const QString& cacheDbPath, JobProgress& form);

    void downloadFileThrow(
        mobiledevice_afc& afc, const _AfcFileInfo& info, const QString& localPath, bool skipUnchanged);
    // Into the folder of the device folder's (cleaned) name inside localParent, made for its first file.
    void downloadDirThrow(mobiledevice_afc& afc, const _AfcFileInfo& info, QDir localParent, bool skipUnchanged);

private:
    JobProgress* form;
    BkCacheDb cache;
    QByteArray buffer; // 512 KiB once the first file is copied
};
