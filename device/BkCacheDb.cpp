/*
 * Looks up, stores and deletes one date per device path in an SQLite table. The three operations
 * call openCheck first, which opens or creates the database on demand and begins the transaction
 * that the destructor commits. Until then the new dates are not durable: a process that ends
 * without the destructor loses them.
 */
#include "device/BkCacheDb.h"

#include "foundation/FileUtils.h"
#include "foundation/UserError.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

// Device paths are compared with "=": with LIKE an underscore, a percent sign or another letter case would find
// another file's row, and a changed file would be skipped as unchanged.

BkCacheDb::BkCacheDb(const QString& path)
    : path(path)
{
}

BkCacheDb::~BkCacheDb()
{
    // Never used, or never opened: there is no transaction to commit.
    if (!db.isOpen())
        return;
    // An exception leaving a destructor would end the program, so a failed commit only loses the
    // dates of this run.
    try {
        db.commitTran();
    } catch (const std::exception&) {
    }
    db.close();
}

QDir BkCacheDb::cacheDir() { return QDir(g_dataSaveDir().filePath(QStringLiteral("cache"))); }

void BkCacheDb::create()
{
    db.openThrow(path, Sqlite3DB::OpenReadWriteCreate);
    QFile res(QStringLiteral(":res/cache_db.sql"));
    if (!res.open(QIODevice::ReadOnly))
        vm::fail(res.errorString());
    QByteArray script = res.readAll();
    // Only the text before the first zero byte, if there is one, is run as SQL.
    const int nul = script.indexOf('\0');
    if (nul >= 0)
        script.truncate(nul);
    QString error;
    if (db.exec(QString::fromLocal8Bit(script), error) != 0)
        vm::fail(error);
}

void BkCacheDb::openCheck()
{
    if (db.isOpen())
        return;
    try {
        if (QFileInfo::exists(path))
            db.openThrow(path, Sqlite3DB::OpenReadWrite);
        else
            create();
    } catch (const std::exception&) {
        db.close(); // the next operation tries again
        throw;
    }
    // Without the transaction the cache still works; SQLite then commits each statement by itself,
    // which is slower.
    try {
        db.beginTran();
    } catch (const std::exception&) {
    }
}

int BkCacheDb::fileDateSecs(const QString& devicePath)
{
    try {
        openCheck();
        Sqlite3Cursor c
            = db.queryThrow(Sqlite3Sql("select last_date from manifest where file_name=?").addTextParam(devicePath));
        return c.moveNext() ? c.getInt(QStringLiteral("last_date")) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

void BkCacheDb::setFileDate(const QString& devicePath, int secs)
{
    try {
        openCheck();
        Sqlite3Cursor c
            = db.queryThrow(Sqlite3Sql("select last_date from manifest where file_name=?").addTextParam(devicePath));
        if (c.moveNext()) {
            // An unchanged date costs no write.
            if (c.getInt(QStringLiteral("last_date")) == secs)
                return;
            // The cursor of the select is dropped before the table it reads is written.
            c = Sqlite3Cursor();
            db.executeThrow(Sqlite3Sql("update manifest set last_date=? where file_name=?")
                                .addIntParam(secs)
                                .addTextParam(devicePath));
        } else {
            c = Sqlite3Cursor();
            db.executeThrow(Sqlite3Sql("insert into manifest(file_name,last_date) values(?,?)")
                                .addTextParam(devicePath)
                                .addIntParam(secs));
        }
    } catch (const std::exception&) {
    }
}

void BkCacheDb::remove(const QString& devicePath)
{
    try {
        openCheck();
        db.executeThrow(Sqlite3Sql("delete from manifest where file_name=?").addTextParam(devicePath));
    } catch (const std::exception&) {
    }
}
