// The backup file index, judged with the sqlite3 shell.

#include "device/FakeDNameDb.h"
#include "tests/support/TestTools.h"

#include <QtTest>

#include <cstdlib>

namespace {

// Fixed times 500 seconds apart, so the rows can be compared as exact numbers and a changed time
// is told from a kept one.
const QDateTime kT1 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
const QDateTime kT2 = QDateTime::fromSecsSinceEpoch(1700000500, Qt::UTC);

// Makes a 40-character name, two letters and 38 digits, long enough for the index to file it under
// its first two letters.
QString name40(char a, char b, int n)
{
    return QString(QLatin1Char(a)) + QLatin1Char(b) + QStringLiteral("%1").arg(n, 38, 10, QLatin1Char('0'));
}

} // namespace

// Each test writes through FakeDNameDb, mostly in a block of its own so that the destructor
// commits and closes, and then reads the file with the sqlite3 shell. The shell is a separate
// process and judges only what really reached the disk.
class tst_FakeDNameDb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rowsAndPrefixes();
    void items();
    void closedIndexDoesNothing();
    void existingFileGetsNoCreate();
    void commitsEveryTenThousand();
    void failedInsertDoesNotCount();

private:
    QString sqlite(const QString& path, const char* sql)
    {
        return TestTools::sqlite3Lines(path, QString::fromLatin1(sql)).join(QLatin1Char('\n'));
    }
};

// A skip in initTestCase() makes Qt Test skip the whole class, so a machine without the shell
// reports no false failures.
void tst_FakeDNameDb::initTestCase()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is not installed; scripts/install-deps.sh installs it");
}

void tst_FakeDNameDb::rowsAndPrefixes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dname.sqlite"));
    // 31 and 32 characters lie on either side of a limit: the shorter name is stored with an empty
    // p, the longer one with its first two characters, "ab".
    const QString n31(31, QLatin1Char('a'));
    const QString n32 = QStringLiteral("ab") + QString(30, QLatin1Char('c'));
    {
        FakeDNameDb db;
        QString error;
        QVERIFY2(db.open(path, &error), qPrintable(error));
        db.insert(n31, QStringLiteral("/d/31"), true, kT1);
        db.insert(n32, QStringLiteral("/d/32"), false, kT1);
        db.insert(QStringLiteral("Manifest.db"), QString(), true, kT1);
        db.update(n32, kT2, 777);
        db.insert(n31, QStringLiteral("/d/31-again"), false, kT2); // replaces, size back at 0
        db.update(n31, kT2, 5);
        // The last insert wins over the earlier update: the size of 5 is gone and the row ends
        // with 0.
        db.insert(n31, QStringLiteral("/d/31-third"), true, kT2);
        // Neither updating nor removing an unknown name may fail or create a row.
        db.update(QStringLiteral("missing"), kT2, 9);
        db.remove(QStringLiteral("missing"));
        QCOMPARE(db.getDName(n32), QStringLiteral("/d/32"));
        QCOMPARE(db.getDName(QStringLiteral("missing")), QString());
        // Three inserts of n31, one of n32 and one of Manifest.db make 5. Replacing a row counts,
        // updates and removals do not.
        QCOMPARE(db.insertCount, 5);
    }
    QCOMPARE(sqlite(path, "select f, p, d, size, lastm, incl from dname order by f"),
        QStringLiteral("Manifest.db|||0|1700000000|1\n") + n31 + QStringLiteral("||/d/31-third|0|1700000500|1\n") + n32
            + QStringLiteral("|ab|/d/32|777|1700000500|0"));
    // The stored schema is compared letter for letter, so any change to the create statements
    // shows up here.
    QCOMPARE(sqlite(path, "select sql from sqlite_master order by name"),
        QStringLiteral("CREATE TABLE dname(f VARCHAR PRIMARY KEY, p VARCHAR, d VARCHAR, size INTEGER, lastm INTEGER, "
                       "incl INTEGER)\nCREATE INDEX idx_dname on dname(p)"));
    {
        // Opens the file a second time: the rows survive, and removing one of the three leaves 2.
        FakeDNameDb db;
        QVERIFY(db.open(path));
        db.remove(n32);
    }
    QCOMPARE(sqlite(path, "select count(*) from dname"), QStringLiteral("2"));
}

void tst_FakeDNameDb::items()
{
    QTemporaryDir dir;
    FakeDNameDb db;
    QVERIFY(db.open(dir.filePath(QStringLiteral("dname.sqlite"))));
    db.insert(name40('a', 'b', 1), QString(), true, kT1);
    db.insert(name40('a', 'b', 2), QString(), false, kT2);
    db.insert(name40('c', 'd', 3), QString(), false, kT1);
    db.insert(QStringLiteral("Info.plist"), QString(), true, kT1);
    db.update(QStringLiteral("Info.plist"), kT2, 42);
    QStringList got;
    // An empty prefix asks for the top level. Names with an empty p appear as files, type 1; the
    // others are gathered into one folder, type 2, for each prefix. "ab" holds files of both times
    // and shows the later one, 1700000500.
    for (const Backup2ToolHook::DirItem& i : db.items(QString()))
        got << QStringLiteral("%1 %2 %3 %4").arg(i.name).arg(i.type).arg(i.size).arg(i.lastModified.toSecsSinceEpoch());
    got.sort();
    QCOMPARE(got,
        QStringList({ QStringLiteral("Info.plist 1 42 1700000500"), QStringLiteral("ab 2 0 1700000500"),
            QStringLiteral("cd 2 0 1700000000") }));
    got.clear();
    // Asking for "ab" gives its files under their full names and leaves out "cd" and Info.plist.
    // Both lists are sorted first, so the test asks for no particular order.
    for (const Backup2ToolHook::DirItem& i : db.items(QStringLiteral("ab")))
        got << i.name + QLatin1Char(' ') + QString::number(i.type);
    got.sort();
    QCOMPARE(
        got, QStringList({ name40('a', 'b', 1) + QStringLiteral(" 1"), name40('a', 'b', 2) + QStringLiteral(" 1") }));
}

// An index that was never opened accepts each call, does nothing and counts nothing, so callers
// need no check of their own.
void tst_FakeDNameDb::closedIndexDoesNothing()
{
    FakeDNameDb db;
    db.insert(QStringLiteral("x"), QStringLiteral("/x"), true, kT1);
    db.update(QStringLiteral("x"), kT1, 1);
    db.remove(QStringLiteral("x"));
    QCOMPARE(db.getDName(QStringLiteral("x")), QString());
    QVERIFY(db.items(QString()).isEmpty());
    QCOMPARE(db.insertCount, 0);
    QTemporaryDir dir;
    QString error;
    // SQLite creates a missing file but not a missing folder, so this open has to fail, give a
    // reason and leave the index closed.
    QVERIFY(!db.open(dir.filePath(QStringLiteral("missing/dname.sqlite")), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!db.isOpen());
}

void tst_FakeDNameDb::existingFileGetsNoCreate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dname.sqlite"));
    // an index of an earlier run, without the index on p
    QCOMPARE(sqlite(path,
                 "create table dname(f VARCHAR PRIMARY KEY, p VARCHAR, d VARCHAR, size INTEGER, lastm INTEGER, incl "
                 "INTEGER); insert into dname values('Status.plist','','/s',3,1700000000,1);"),
        QString());
    {
        FakeDNameDb db;
        QString error;
        QVERIFY2(db.open(path, &error), qPrintable(error));
        QCOMPARE(db.getDName(QStringLiteral("Status.plist")), QStringLiteral("/s"));
    }
    // No idx_dname appears, so open() left the schema of the existing file alone. The second name
    // is the index SQLite itself makes for the primary key.
    QCOMPARE(sqlite(path, "select name from sqlite_master"), QStringLiteral("dname\nsqlite_autoindex_dname_1"));
}

// The inserts run in a child process that dies without closing the index. Of 15,000 rows the first
// 10,000 were committed as a batch; the last 5,000 were in an open transaction and are lost.
void tst_FakeDNameDb::commitsEveryTenThousand()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dname.sqlite"));
    QProcess child;
    child.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--inserts"), path, QStringLiteral("15000") });
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);
    // The numbers are padded to five digits, so text order equals insert order and min and max
    // prove that exactly the first batch survived.
    QCOMPARE(sqlite(path, "select count(*), min(f), max(f) from dname"), QStringLiteral("10000|n00000|n09999"));
}

void tst_FakeDNameDb::failedInsertDoesNotCount()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dname.sqlite"));
    {
        // Opening and closing once creates the table, which the shell needs before it can add the
        // trigger.
        FakeDNameDb db;
        QVERIFY(db.open(path));
    }
    // raise(abort) undoes only the refused insert and leaves the transaction open with the rows
    // before it.
    QCOMPARE(sqlite(path,
                 "create trigger refuse before insert on dname when new.f like 'bad%' "
                 "begin select raise(abort, 'refused'); end;"),
        QString());
    QProcess child;
    // 9,999 good inserts, one refused, one good: the good one is the 10,000th and commits
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--inserts"), path, QStringLiteral("9999"), QStringLiteral("bad") });
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);
    // If the refused insert counted, the commit would come at that point with 9,999 rows and the
    // last good one would be lost.
    QCOMPARE(sqlite(path, "select count(*) from dname"), QStringLiteral("10000"));
}

// "--inserts PATH N [bad]": N inserts (then a refused one and one more good one), then an exit that skips the
// destructor, as a process that dies would.
int main(int argc, char** argv)
{
    // Handled before Qt Test sees the arguments, since it would not know "--inserts".
    if (argc >= 4 && qstrcmp(argv[1], "--inserts") == 0) {
        // Never deleted, because the destructor would commit the rows whose loss is being tested.
        auto* db = new FakeDNameDb;
        if (!db->open(QString::fromLocal8Bit(argv[2])))
            return 2;
        const int n = atoi(argv[3]);
        for (int i = 0; i < n; ++i)
            db->insert(QStringLiteral("n%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("/d"), true, kT1);
        if (argc >= 5) {
            db->insert(QStringLiteral("bad"), QStringLiteral("/d"), true, kT1);
            // The exit code tells the parent what went wrong: 2 for a failed open, 3 for a refused
            // insert that was counted.
            if (db->insertCount != n)
                return 3;
            db->insert(QStringLiteral("n%1").arg(n, 5, 10, QLatin1Char('0')), QStringLiteral("/d"), true, kT1);
        }
        // Ends the process without destructors or exit handlers. The next program to open the file
        // rolls the unfinished transaction back.
        std::_Exit(0);
    }
    QCoreApplication app(argc, argv);
    tst_FakeDNameDb t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_FakeDNameDb.moc"
