/*
 * Keeps the record of uploaded files in one SQLite table and answers folder listings from it.
 * Opening starts a transaction that inserts renew from time to time and the destructor commits;
 * lookups use the same connection and so see rows not yet committed. A row begins with size 0 and
 * gets its received size through a later update. Once the index is open, database errors are
 * swallowed, so a caller cannot tell a failed write from a good one.
 */
#include "device/FakeDNameDb.h"

#include <QFileInfo>

#include <exception>

namespace {

// A 40-character name starting "3d0d" goes under "3d"; "Status.plist", with 12 characters, gets no
// prefix and is listed at the top.
QString prefixOf(const QString& name) { return name.size() >= 32 ? name.left(2) : QString(); }

// Whole seconds since 1970 as an unsigned 32-bit value.
qint64 secondsOf(const QDateTime& time) { return qint64(quint32(time.toSecsSinceEpoch())); }

QDateTime timeOf(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

} // namespace

FakeDNameDb::~FakeDNameDb()
{
    // After an explicit close() no transaction is left to commit.
    if (!isOpen())
        return;
    // An exception that escapes a destructor ends the program, so a failed commit is dropped here.
    try {
        commitTran();
    } catch (const std::exception&) {
    }
}

bool FakeDNameDb::open(const QString& path, QString* errorText)
{
    // A second call keeps the index already open, even when it names another path.
    if (isOpen())
        return true;
    try {
        // Only a new file gets the schema; an existing one is taken to have it.
        if (QFileInfo::exists(path)) {
            openThrow(path, OpenReadWrite);
        } else {
            openThrow(path, OpenReadWriteCreate);
            executeThrow(Sqlite3Sql("create table dname(f VARCHAR PRIMARY KEY, p VARCHAR, d VARCHAR, size INTEGER, "
                                    "lastm INTEGER, incl INTEGER)"));
            executeThrow(Sqlite3Sql("create index idx_dname on dname(p)"));
        }
        // Without a surrounding transaction SQLite would commit every single insert on its own,
        // which is very slow for thousands of files.
        beginTran();
        return true;
    } catch (const std::exception& e) {
        if (errorText)
            *errorText = QString::fromUtf8(e.what());
        // Leaves isOpen() false, so the other methods turn into no-ops and a later open() can try
        // again.
        close();
        return false;
    }
}

void FakeDNameDb::insert(const QString& name, const QString& dname, bool included, const QDateTime& time)
{
    if (!isOpen())
        return;
    try {
        // The primary key on f makes this overwrite the row of a name sent again, which also puts
        // its size back to 0.
        Sqlite3Sql sql("replace into dname(f,p,d,size,lastm,incl) values(?,?,?,?,?,?)");
        sql.addTextParam(name).addTextParam(prefixOf(name)).addTextParam(dname).addInt64Param(0);
        sql.addInt64Param(secondsOf(time)).addIntParam(included ? 1 : 0);
        executeThrow(sql);
        ++insertCount;
        // Only inserts that succeeded are counted, so the commits fall at 10,000, 20,000 and so
        // on.
        if (insertCount % 10000 == 0) {
            commitTran();
            beginTran();
        }
    } catch (const std::exception&) {
    }
}

void FakeDNameDb::update(const QString& name, const QDateTime& time, qint64 size)
{
    if (!isOpen())
        return;
    try {
        // A name without a row changes nothing; no row is added for it.
        executeThrow(Sqlite3Sql("update dname set size=?, lastm=? where f=?")
                         .addInt64Param(size)
                         .addInt64Param(secondsOf(time))
                         .addTextParam(name));
    } catch (const std::exception&) {
    }
}

void FakeDNameDb::remove(const QString& name)
{
    if (!isOpen())
        return;
    try {
        executeThrow(Sqlite3Sql("delete from dname where f=?").addTextParam(name));
    } catch (const std::exception&) {
    }
}

QString FakeDNameDb::getDName(const QString& name)
{
    if (!isOpen())
        return QString();
    try {
        Sqlite3Cursor c = queryThrow(Sqlite3Sql("select d from dname where f=?").addTextParam(name));
        return c.moveNext() ? c.getText(QStringLiteral("d")) : QString();
    } catch (const std::exception&) {
        return QString();
    }
}

QList<Backup2ToolHook::DirItem> FakeDNameDb::items(const QString& prefix)
{
    QList<Backup2ToolHook::DirItem> list;
    if (!isOpen())
        return list;
    try {
        if (prefix.isEmpty()) {
            // A folder's time is that of its newest file: rows under "3d" with times 100 and 250
            // give one folder "3d" with time 250.
            Sqlite3Cursor groups = queryThrow(Sqlite3Sql("select p, max(lastm) as lastm from dname group by p"));
            while (groups.moveNext()) {
                const QString p = groups.getText(QStringLiteral("p"));
                if (p.isEmpty())
                    continue;
                Backup2ToolHook::DirItem item;
                item.name = p;
                item.type = 2;
                item.size = 0;
                item.lastModified = timeOf(groups.getInt64(QStringLiteral("lastm")));
                list.append(item);
            }
        }
        Sqlite3Cursor rows = queryThrow(Sqlite3Sql("select * from dname where p=?").addTextParam(prefix));
        while (rows.moveNext()) {
            Backup2ToolHook::DirItem item;
            item.name = rows.getText(QStringLiteral("f"));
            item.type = 1;
            item.size = rows.getInt64(QStringLiteral("size"));
            item.lastModified = timeOf(rows.getInt64(QStringLiteral("lastm")));
            list.append(item);
        }
    } catch (const std::exception&) {
    }
    // When a query fails part-way, the entries gathered up to then are still returned.
    return list;
}
