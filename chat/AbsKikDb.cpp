#include "chat/AbsKikDb.h"

AbsKikDb::~AbsKikDb() = default;

QList<Sqlite3Row> AbsKikDb::tableRowsThrow(QString table)
{
    openCheckThrow();
    // The caller passes one of the store's own table names.
    Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from %1").arg(table)));
    QList<Sqlite3Row> rows;
    while (cur.moveNext())
        rows.append(cur.getRow());
    return rows;
}

void AbsKikDb::runSqlThrow(const Sqlite3Sql& sql)
{
    openCheckThrow();
    executeThrow(sql);
}
