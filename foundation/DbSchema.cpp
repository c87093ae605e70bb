/*
 * Reads a database's table and index definitions into hashes keyed by lower-case name and answers
 * lookups by lowering the asked name the same way. Lookups and addColumnThrow's checks see just
 * what the last loadDbThrow stored, so load first: until then every table counts as missing.
 */
#include "foundation/DbSchema.h"

#include "foundation/UserError.h"

bool DbSchemaTable::containsCol(QString name) const { return columns.contains(name.toLower()); }

_SqliteCol DbSchemaTable::col(QString name) const { return columns.value(name.toLower()); }

QList<_SqliteCol> DbSchemaTable::cols() const { return columns.values(); }

void DbSchema::loadDbThrow(Sqlite3DB& db)
{
    // Cleared before the query, so a throw leaves no entries of an earlier load behind.
    m_tables.clear();
    m_indexes.clear();
    Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql("select * from sqlite_master"));
    while (cursor.moveNext()) {
        const QString type = cursor.getText(QStringLiteral("type"));
        if (type.compare(QLatin1String("table"), Qt::CaseInsensitive) == 0) {
            DbSchemaTable t;
            t.name = cursor.getText(QStringLiteral("tbl_name"));
            t.sql = cursor.getText(QStringLiteral("sql"));
            for (const _SqliteCol& c : db.tbCols(t.name))
                t.columns.insert(c.name.toLower(), c);
            m_tables.insert(t.name.toLower(), t);
        } else if (type.compare(QLatin1String("index"), Qt::CaseInsensitive) == 0) {
            m_indexes.insert(cursor.getText(QStringLiteral("name")).toLower(), cursor.getText(QStringLiteral("sql")));
        }
    }
}

bool DbSchema::containsTable(QString name) const { return m_tables.contains(name.toLower()); }

DbSchemaTable DbSchema::table(QString name) const { return m_tables.value(name.toLower()); }

bool DbSchema::containsCol(QString const& table, QString const& col) const
{
    // One lookup serves both tests; the end check comes first, so an unknown table gives false and
    // is never dereferenced.
    auto it = m_tables.constFind(table.toLower());
    return it != m_tables.constEnd() && it->containsCol(col);
}

QList<DbSchemaTable> DbSchema::tables() const { return m_tables.values(); }

QString DbSchema::indexSql(QString name) const { return m_indexes.value(name.toLower()); }

void DbSchema::addColumnThrow(Sqlite3DB& db, QString const& table, QString const& col, QString const& type)
{
    // Built before the checks because both error texts quote it.
    const QString sql = QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, col, type);
    if (!containsTable(table))
        vm::fail(QStringLiteral("error:no table, %1").arg(sql));
    // A column already in the snapshot counts as success, whatever its type.
    if (containsCol(table, col))
        return;
    QString error;
    if (db.exec(sql, error) != 0)
        vm::fail(QStringLiteral("error:%1, %2").arg(error, sql));
}
