#pragma once

#include "foundation/Sqlite3DB.h"

#include <QDir>
#include <QString>

// The download-date cache: for each device path, the device's modification time (whole seconds since the epoch)
// at its last complete download. Opened on first use and kept inside one transaction, committed when the object
// goes, so that recording a date costs no disk synchronisation. Its errors never reach the caller: a cache that
// cannot be read makes every file count as changed.
class BkCacheDb
{
public:
    explicit BkCacheDb(const QString& path);
    ~BkCacheDb();
    BkCacheDb(const BkCacheDb&) = delete;
    BkCacheDb& operator=(const BkCacheDb&) = delete;

    static QDir cacheDir(); // "cache" in the data folder; not created

    void create(); // throws std::runtime_error
    void openCheck(); // throws what opening throws
    int fileDateSecs(const QString& devicePath); // 0 without a row or on any error
    void setFileDate(const QString& devicePath, int secs);
    void remove(const QString& devicePath);

    QString path;
    Sqlite3DB db;
};
