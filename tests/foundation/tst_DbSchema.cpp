/*
 * Checks that DbSchema reads the tables, columns and index SQL of a SQLite database into a
 * snapshot and answers lookups from it. The databases are made by the sqlite3 shell through
 * makeDb, opened with Sqlite3DB and handed to loadDbThrow; a later change in the database shows
 * only after another load. addColumnThrow alters the database and leaves the snapshot as it was,
 * and failures arrive as std::runtime_error. The files lie in one temporary folder that lasts for
 * the whole run, so a name used twice means the same file.
 */
#include "foundation/DbSchema.h"
#include "tests/support/TestTools.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

class tst_DbSchema : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void emptyDatabase();
    void tablesColumnsAndIndexes();
    void lookupsIgnoreCase_data();
    void lookupsIgnoreCase();
    void snapshotAndReload();
    void addColumn();
    void closedDatabaseThrows();

private:
    // A database made by the sqlite3 shell, not by our own wrapper.
    QString makeDb(const QString& name, const QByteArray& script);
    QTemporaryDir m_dir;
};

void tst_DbSchema::initTestCase()
{
    // A skip in initTestCase leaves out every test of the class, not just this function.
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_dir.isValid());
}

QString tst_DbSchema::makeDb(const QString& name, const QByteArray& script)
{
    const QString path = m_dir.filePath(name);
    const auto r = TestTools::run(QStringLiteral("sqlite3"), { path }, script);
    // A failure is only reported here: QVERIFY does a bare return and so cannot stand in a
    // function that returns a QString. The caller gets the path in either case.
    if (!r.started || r.exitCode != 0)
        qWarning("sqlite3 failed: %s", r.err.constData());
    return path;
}

void tst_DbSchema::emptyDatabase()
{
    const QString path = makeDb(QStringLiteral("empty.db"), "PRAGMA user_version = 1;");
    Sqlite3DB db;
    db.openThrow(path, 2);
    DbSchema schema;
    schema.loadDbThrow(db);
    QVERIFY(schema.tables().isEmpty());
    QVERIFY(!schema.containsTable(QStringLiteral("ZKIKUSER")));
    // A missing table comes back as an empty object and not as an exception, so its cols() can be
    // called as well.
    QVERIFY(schema.table(QStringLiteral("ZKIKUSER")).name.isEmpty());
    QVERIFY(schema.table(QStringLiteral("ZKIKUSER")).cols().isEmpty());
    QVERIFY(!schema.containsCol(QStringLiteral("ZKIKUSER"), QStringLiteral("ZJID")));
    QVERIFY(schema.indexSql(QStringLiteral("any")).isEmpty());
}

void tst_DbSchema::tablesColumnsAndIndexes()
{
    // AUTOINCREMENT makes SQLite add the sqlite_sequence table, and UNIQUE makes it add an index
    // without SQL. The view and the trigger are there to be left out.
    const QString path = makeDb(QStringLiteral("kik.db"),
        "CREATE TABLE ZKIKUSER (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZDISPLAYNAME VARCHAR);\n"
        "CREATE TABLE ZKIKMESSAGE (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, ZBODY VARCHAR, "
        "ZTIMESTAMP TIMESTAMP, UNIQUE(ZBODY));\n"
        "CREATE INDEX ZKIKMESSAGE_ZTIMESTAMP_INDEX ON ZKIKMESSAGE (ZTIMESTAMP);\n"
        "CREATE VIEW V_USERS AS SELECT ZJID FROM ZKIKUSER;\n"
        "CREATE TRIGGER T1 AFTER INSERT ON ZKIKUSER BEGIN SELECT 1; END;\n"
        "INSERT INTO ZKIKMESSAGE (ZBODY) VALUES ('x');\n");
    Sqlite3DB db;
    db.openThrow(path, 2);
    DbSchema schema;
    schema.loadDbThrow(db);

    QStringList names;
    for (const DbSchemaTable& t : schema.tables())
        names.append(t.name);
    // Sorted so that the order of the load does not matter; sqlite_sequence comes last because
    // lower case follows upper case.
    names.sort();
    // Views and triggers are not tables; SQLite's own sequence table is.
    QCOMPARE(names,
        (QStringList { QStringLiteral("ZKIKMESSAGE"), QStringLiteral("ZKIKUSER"), QStringLiteral("sqlite_sequence") }));

    const DbSchemaTable user = schema.table(QStringLiteral("ZKIKUSER"));
    QCOMPARE(user.name, QStringLiteral("ZKIKUSER"));
    QCOMPARE(user.sql,
        QStringLiteral("CREATE TABLE ZKIKUSER (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZDISPLAYNAME VARCHAR)"));
    QStringList cols;
    for (const _SqliteCol& c : user.cols())
        cols.append(c.name);
    cols.sort();
    QCOMPARE(cols, (QStringList { QStringLiteral("ZDISPLAYNAME"), QStringLiteral("ZJID"), QStringLiteral("Z_PK") }));
    QCOMPARE(user.col(QStringLiteral("zjid")).name, QStringLiteral("ZJID"));
    QCOMPARE(user.col(QStringLiteral("zjid")).type, QStringLiteral("VARCHAR"));
    QVERIFY(user.col(QStringLiteral("nothing")).name.isEmpty());

    QCOMPARE(schema.indexSql(QStringLiteral("ZKIKMESSAGE_ZTIMESTAMP_INDEX")),
        QStringLiteral("CREATE INDEX ZKIKMESSAGE_ZTIMESTAMP_INDEX ON ZKIKMESSAGE (ZTIMESTAMP)"));
    // SQLite's index for UNIQUE has no SQL and so reads as absent.
    QVERIFY(schema.indexSql(QStringLiteral("sqlite_autoindex_ZKIKMESSAGE_1")).isEmpty());
    QVERIFY(!schema.containsTable(QStringLiteral("V_USERS")));
    // The trigger does have SQL in the database, so a lookup by name alone would return it.
    QVERIFY(schema.indexSql(QStringLiteral("T1")).isEmpty());
}

void tst_DbSchema::lookupsIgnoreCase_data()
{
    QTest::addColumn<QString>("tableName");
    QTest::addColumn<QString>("colName");
    QTest::newRow("upper") << "ZKIKUSER"
                           << "ZJID";
    QTest::newRow("lower") << "zkikuser"
                           << "zjid";
    QTest::newRow("mixed") << "ZKikUser"
                           << "zJid";
}

void tst_DbSchema::lookupsIgnoreCase()
{
    QFETCH(QString, tableName);
    QFETCH(QString, colName);
    // Each data row calls makeDb on the same case.db. From the second row on the table and index
    // are already there, and without IF NOT EXISTS the shell would report an error.
    const QString path = makeDb(QStringLiteral("case.db"),
        "CREATE TABLE IF NOT EXISTS ZKikUser (ZJid TEXT);\n"
        "CREATE INDEX IF NOT EXISTS Idx_Jid ON ZKikUser(ZJid);\n");
    Sqlite3DB db;
    db.openThrow(path, 2);
    DbSchema schema;
    schema.loadDbThrow(db);
    QVERIFY(schema.containsTable(tableName));
    QVERIFY(schema.containsCol(tableName, colName));
    QVERIFY(schema.table(tableName).containsCol(colName));
    QCOMPARE(schema.table(tableName).name, QStringLiteral("ZKikUser")); // the name as stored
    QVERIFY(!schema.indexSql(QStringLiteral("IDX_JID")).isEmpty());
    // ZJI is the start of ZJid; only whole names may match.
    QVERIFY(!schema.containsCol(tableName, QStringLiteral("ZJI")));
}

void tst_DbSchema::snapshotAndReload()
{
    const QString first = makeDb(QStringLiteral("one.db"), "CREATE TABLE a (x);\nCREATE INDEX ia ON a(x);\n");
    const QString second = makeDb(QStringLiteral("two.db"), "CREATE TABLE b (y);\n");
    Sqlite3DB db;
    db.openThrow(first, 2);
    DbSchema schema;
    schema.loadDbThrow(db);
    QVERIFY(schema.containsTable(QStringLiteral("a")));

    // Dropped in the database: the snapshot still answers until the next load.
    QString error;
    QCOMPARE(db.exec(QStringLiteral("DROP INDEX ia"), error), 0);
    QCOMPARE(schema.indexSql(QStringLiteral("ia")), QStringLiteral("CREATE INDEX ia ON a(x)"));
    schema.loadDbThrow(db);
    QVERIFY(schema.indexSql(QStringLiteral("ia")).isEmpty());

    // Loading another database leaves exactly its tables.
    Sqlite3DB db2;
    db2.openThrow(second, 2);
    schema.loadDbThrow(db2);
    // One table and not two: a load replaces the snapshot and does not add to it.
    QCOMPARE(schema.tables().size(), 1);
    QVERIFY(schema.containsTable(QStringLiteral("B")));
    QVERIFY(!schema.containsTable(QStringLiteral("a")));
}

void tst_DbSchema::addColumn()
{
    const QString path = makeDb(QStringLiteral("add.db"), "CREATE TABLE ZKIKUSER (ZJID TEXT);\n");
    Sqlite3DB db;
    db.openThrow(path, 2);
    DbSchema schema;
    schema.loadDbThrow(db);

    // The name differs from ZJID in case only, so nothing may be altered; SQLite would refuse the
    // duplicate name and the call would throw.
    schema.addColumnThrow(db, QStringLiteral("ZKIKUSER"), QStringLiteral("zJid"), QStringLiteral("TEXT")); // exists
    schema.addColumnThrow(db, QStringLiteral("ZKIKUSER"), QStringLiteral("ZNEW"), QStringLiteral("INTEGER"));
    QVERIFY(!schema.containsCol(QStringLiteral("ZKIKUSER"), QStringLiteral("ZNEW"))); // the snapshot stays

    try {
        schema.addColumnThrow(db, QStringLiteral("NOPE"), QStringLiteral("C"), QStringLiteral("TEXT"));
        QFAIL("no exception for a missing table");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("error:no table, ALTER TABLE NOPE ADD COLUMN C TEXT"));
    }
    try {
        // SQLite cannot add a UNIQUE column with ALTER TABLE, so this error comes from the
        // database itself.
        schema.addColumnThrow(db, QStringLiteral("ZKIKUSER"), QStringLiteral("BAD"), QStringLiteral("TEXT UNIQUE"));
        QFAIL("no exception for a column SQLite refuses");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        // The middle of the message is left unchecked, since its wording is up to SQLite; only
        // both ends are fixed.
        QVERIFY2(text.startsWith(QLatin1String("error:")), e.what());
        QVERIFY2(text.endsWith(QLatin1String(", ALTER TABLE ZKIKUSER ADD COLUMN BAD TEXT UNIQUE")), e.what());
    }
    db.close();

    // The sqlite3 shell sees the one new column.
    const auto r = TestTools::run(QStringLiteral("sqlite3"), { path, QStringLiteral("PRAGMA table_info(ZKIKUSER);") });
    QCOMPARE(r.exitCode, 0);
    // The parts are number, name, type, not-null, default (empty here) and primary key. Two rows
    // show that neither zJid nor BAD was added.
    QCOMPARE(r.out, QByteArray("0|ZJID|TEXT|0||0\n1|ZNEW|INTEGER|0||0\n"));
}

void tst_DbSchema::closedDatabaseThrows()
{
    Sqlite3DB db;
    DbSchema schema;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, schema.loadDbThrow(db));
}

QTEST_GUILESS_MAIN(tst_DbSchema)
#include "tst_DbSchema.moc"
