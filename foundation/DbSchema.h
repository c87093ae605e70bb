#pragma once

#include "foundation/Sqlite3DB.h"

#include <QHash>
#include <QList>
#include <QString>

// One table of a schema snapshot: its name as stored, its CREATE text and its
// columns by lower-case name.
class DbSchemaTable
{
public:
    DbSchemaTable() = default;

    QString name;
    QString sql;
    QHash<QString, _SqliteCol> columns;

    bool containsCol(QString name) const;
    // A default record when there is no such column.
    _SqliteCol col(QString name) const;
    QList<_SqliteCol> cols() const;
};

// A snapshot of an open database's schema ("select * from sqlite_master"): tables
// with their columns, and the SQL of each index. Names are looked up ignoring case.
// Later changes to the database show only after the next load.
class DbSchema
{
public:
    DbSchema() = default;

    // Replaces the content; the wrapper's errors pass through (what was read before
    // stays).
    void loadDbThrow(Sqlite3DB& db);

    bool containsTable(QString name) const;
    DbSchemaTable table(QString name) const;
    bool containsCol(QString const& table, QString const& col) const;
    QList<DbSchemaTable> tables() const;
    // Empty when the schema has no index of that name (SQLite's own indexes have no SQL).
    QString indexSql(QString name) const;

    // "ALTER TABLE table ADD COLUMN col type", run when the table lacks the column.
    // Throws "error:no table, <statement>" or "error:<error>, <statement>". The snapshot
    // is not changed.
    void addColumnThrow(Sqlite3DB& db, QString const& table, QString const& col, QString const& type);

private:
    QHash<QString, DbSchemaTable> m_tables;
    QHash<QString, QString> m_indexes;
};
