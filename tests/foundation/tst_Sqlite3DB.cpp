/*
 * Exercises Sqlite3DB, its statements, cursors and rows against database files in a temporary
 * folder that init() replaces before each test row. The functions ending in _data fill a table of
 * cases, and the function of the same name fetches one row of it at a time with QFETCH. The usual
 * path is to open a connection, run Sqlite3Sql objects with bound values, step a Sqlite3Cursor and
 * compare what it reads. The expected result comes from the table, from SQLite's C interface on
 * the same handle or from a separate sqlite3 process. The only state the tests share through the
 * object is the folder, so no test relies on what another one wrote.
 */
#include "foundation/Sqlite3DB.h"
#include "tests/support/PipeWatchdog.h"
#include "tests/support/TestTools.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

// The wrapper against real database files; the sqlite3 shell judges what
// reached the file.
class tst_Sqlite3DB : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void bindsEveryValueAsParameter_data();
    void bindsEveryValueAsParameter();
    void nullAndUnknownColumnsReadAsDefaults();
    void readsByIndexAsByName();
    void readsEveryTypeAsTheCInterface_data();
    void readsEveryTypeAsTheCInterface();
    void failedStatementSaysWhatAndWhere_data();
    void failedStatementSaysWhatAndWhere();
    void openFlags();
    void openModes_data();
    void openModes();
    void uncommittedTransactionIsDiscardedOnClose_data();
    void uncommittedTransactionIsDiscardedOnClose();
    void failedCommitThrows();
    void lastInsertIdAndRowInsert();
    void rowInsertRefusesUnstorableValue();
    void tbCols();
    void execRunsScripts();
    void cursorNamesAndCopies();
    void cachedStatementRunsAgain();
    void cachedStatementKeepsNoValues_data();
    void cachedStatementKeepsNoValues();
    void cInterfaceOnHandle();
    void namesAndTextsReusedAcrossReads();
    void specialFilesRefused_data();
    void specialFilesRefused();
    void readValuesStayTheCallers_data();
    void readValuesStayTheCallers();
    void manyValuesInOneStatement();
    void statementTextsOfEveryLength();
    void cursorsEndInAnyOrder_data();
    void cursorsEndInAnyOrder();
    void connectionServesTheThreadThatOpenedIt_data();
    void connectionServesTheThreadThatOpenedIt();

private:
    // Gives a path inside the current temporary folder. Calls without a name in one test row all
    // mean the same t.db, which is how a test closes the file and then opens it again or hands it
    // to shell().
    QString dbPath(const QString& name = QStringLiteral("t.db")) const { return m_dir->filePath(name); }
    QString shell(const QString& path, const QString& sql) const;

    // Owns the folder of the running test row. Assigning a new one in init() destroys the old
    // object, and QTemporaryDir removes its folder then, so connections must be closed or gone by
    // the end of a test.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs sql on path in a separate sqlite3 process, so the answer comes from the file and not from
// the wrapper's own view of it. Problems come back as a text in angle brackets instead of a test
// failure, because QVERIFY and QCOMPARE cannot be used in a function that returns a value; the
// caller's comparison then fails and shows the reason.
QString tst_Sqlite3DB::shell(const QString& path, const QString& sql) const
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        return QStringLiteral("<no sqlite3 shell>");
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("sqlite3"), { path, sql });
    if (r.exitCode != 0)
        return QStringLiteral("<sqlite3 failed: %1>").arg(QString::fromUtf8(r.err));
    // The shell ends its output with a newline, which trimmed() takes off. It also takes white
    // space from both ends of the result, so an expected value must not begin or end with any.
    // Several rows stay separated by newlines and columns by the shell's | sign.
    return QString::fromUtf8(r.out).trimmed();
}

// Qt Test calls this before each test function and before each of its data rows, so two rows of
// one table never meet each other's files.
void tst_Sqlite3DB::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_Sqlite3DB::bindsEveryValueAsParameter_data()
{
    // The column holds a function instead of a value, so each row decides for itself which
    // add...Param call is tested. The type written here must be the same as in the QFETCH of the
    // test, and B below is that type.
    QTest::addColumn<std::function<void(Sqlite3Sql&)>>("bind");
    QTest::addColumn<QString>("quoted"); // sqlite3's typeof() and quote() of what was stored
    QTest::addColumn<QVariant>("readBack");

    using B = std::function<void(Sqlite3Sql&)>;
    // SQLite's quote() doubles each single quote inside a text, so it's'); is expected as
    // it''s'');. The text would end the statement and drop the table if it were pasted into the
    // SQL; bound as a parameter it is plain data.
    QTest::newRow("text with quotes and SQL")
        << B([](Sqlite3Sql& s) { s.addTextParam(QStringLiteral("it's'); DROP TABLE t;--")); })
        << "text|'it''s''); DROP TABLE t;--'" << QVariant(QStringLiteral("it's'); DROP TABLE t;--"));
    QTest::newRow("text non-ASCII") << B([](Sqlite3Sql& s) { s.addTextParam(QString::fromUtf8("Grüße 😀")); })
                                    << QString::fromUtf8("text|'Grüße 😀'") << QVariant(QString::fromUtf8("Grüße 😀"));
    // Around the length up to which a text's UTF-8 is kept inside the statement.
    for (const int n : { 1, 7, 8, 15, 16, 17, 47, 48, 49, 63, 64, 65, 300, 511, 512, 513, 2000 }) {
        // The length counts the final Z: 1 gives just Z, and 17 gives sixteen x and a Z. A copy
        // that loses its last character would drop the Z and so show up at each length.
        const QString text = QString(n - 1, QLatin1Char('x')) + QLatin1Char('Z');
        QTest::newRow(qPrintable(QStringLiteral("ASCII text of %1").arg(n)))
            << B([text](Sqlite3Sql& s) { s.addTextParam(text); }) << QStringLiteral("text|'%1'").arg(text)
            << QVariant(text);
    }
    QTest::newRow("short text, non-ASCII last")
        << B([](Sqlite3Sql& s) { s.addTextParam(QString::fromUtf8("abc\xC3\xA9")); })
        << QString::fromUtf8("text|'abc\xC3\xA9'") << QVariant(QString::fromUtf8("abc\xC3\xA9"));
    // The whole text of three characters is stored and must be read back, but quote() works on a
    // text that ends at the first NUL, so the shell shows only 'a'. The two expected values differ
    // for that reason.
    QTest::newRow("short text with a NUL inside")
        << B([](Sqlite3Sql& s) { s.addTextParam(QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")); })
        << "text|'a'" << QVariant(QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"));
    // QString() is a null string, yet it must be stored as an empty text and not as NULL. In Qt 6
    // a QVariant that holds a null QString is not itself null, so the null check of the test tells
    // the two apart.
    QTest::newRow("empty text is not NULL")
        << B([](Sqlite3Sql& s) { s.addTextParam(QString()); }) << "text|''" << QVariant(QString());
    // The smallest int is written as a subtraction because the literal 2147483648 does not fit an
    // int. It is expected back as a qint64, since SQLite's integers have 64 bits and do not
    // remember which call bound them.
    QTest::newRow("int") << B([](Sqlite3Sql& s) { s.addIntParam(-2147483647 - 1); }) << "integer|-2147483648"
                         << QVariant(qint64(-2147483647 - 1));
    // 9007199254740993 is 2 to the power 53 plus 1, the first positive integer a double cannot
    // hold. A path through double would give 9007199254740992.
    QTest::newRow("int64") << B([](Sqlite3Sql& s) { s.addInt64Param(Q_INT64_C(9007199254740993)); })
                           << "integer|9007199254740993" << QVariant(Q_INT64_C(9007199254740993));
    QTest::newRow("double") << B([](Sqlite3Sql& s) { s.addDoubleParam(0.5); }) << "real|0.5" << QVariant(0.5);
    // The explicit length 4 is needed: without it the constructor would stop at the NUL and the
    // blob would be the single byte a.
    QTest::newRow("blob with NUL bytes") << B([](Sqlite3Sql& s) { s.addBlobParam(QByteArray("a\0b\xff", 4)); })
                                         << "blob|X'610062FF'" << QVariant(QByteArray("a\0b\xff", 4));
    // Texts whose UTF-8 is longer than their characters.
    for (const int n : { 21, 63, 64, 65, 100, 200, 512, 513, 700 }) {
        // Character count and byte count lie far apart here: 21 signs take 63 bytes and 64 signs
        // take 192. Code that sized its room by characters would cut these texts short.
        const QString text = QString(n, QChar(0x20AC)); // three bytes each
        QTest::newRow(qPrintable(QStringLiteral("euro signs %1").arg(n)))
            << B([text](Sqlite3Sql& s) { s.addTextParam(text); }) << QStringLiteral("text|'%1'").arg(text)
            << QVariant(text);
    }
    {
        // A lone surrogate is stored as QString::toUtf8() writes it.
        const QString text = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
        // The expected text is made by the same round trip through UTF-8 and back, so the row does
        // not depend on which replacement Qt writes for half a surrogate pair.
        const QString stored = QString::fromUtf8(text.toUtf8());
        QTest::newRow("lone surrogate") << B([text](Sqlite3Sql& s) { s.addTextParam(text); })
                                        << QStringLiteral("text|'%1'").arg(stored) << QVariant(stored);
    }
    {
        // Stored with it; QString::fromUtf8() drops it.
        const QString text = QString(QChar(0xFEFF)) + QStringLiteral("x");
        // The two expectations differ by position. QString::fromUtf8() drops a byte order mark
        // only at the very start of its input: read alone, the value starts with it, while in the
        // shell's output it stands after text|' and survives.
        QTest::newRow("byte order mark kept") << B([text](Sqlite3Sql& s) { s.addTextParam(text); })
                                              << QStringLiteral("text|'%1'").arg(text) << QVariant(QStringLiteral("x"));
    }
    // Around the size up to which a blob is copied into the statement.
    for (const int n : { 1, 63, 64, 65, 5000 }) {
        QByteArray blob(n, '\0');
        // The pattern starts 5, 42, 79 and runs through all 256 byte values before it repeats,
        // because 37 is odd. A blob that was shifted, cut or only partly copied would not match
        // it.
        for (int i = 0; i < n; ++i)
            blob[i] = char(i * 37 + 5);
        QTest::newRow(qPrintable(QStringLiteral("blob of %1").arg(n)))
            << B([blob](Sqlite3Sql& s) { s.addBlobParam(blob); })
            << QStringLiteral("blob|X'%1'").arg(QString::fromLatin1(blob.toHex().toUpper())) << QVariant(blob);
    }
    // The counterpart of the empty text: a QByteArray without data must become a blob of length
    // zero, written X'' by quote(), and not NULL.
    QTest::newRow("empty blob is not NULL")
        << B([](Sqlite3Sql& s) { s.addBlobParam(QByteArray()); }) << "blob|X''" << QVariant(QByteArray());
    QTest::newRow("null") << B([](Sqlite3Sql& s) { s.addNullParam(); }) << "null|NULL" << QVariant();
}

// Stores the row's value in the second parameter, reads it back through the cursor, and then lets
// the shell judge the file. The inner block ends the cursor and the connection before the shell
// opens the database.
void tst_Sqlite3DB::bindsEveryValueAsParameter()
{
    QFETCH(std::function<void(Sqlite3Sql&)>, bind);
    QFETCH(QString, quoted);
    QFETCH(QVariant, readBack);

    {
        Sqlite3DB db;
        db.openThrow(dbPath(), 6);
        db.executeThrow(Sqlite3Sql("CREATE TABLE t (k INTEGER, v)"));
        Sqlite3Sql ins("INSERT INTO t (k, v) VALUES (?, ?)");
        ins.addIntParam(1);
        // Called after the key is added, because parameters are taken in the order of the add
        // calls: the key goes to the first question mark and the tested value to the second.
        bind(ins);
        db.executeThrow(ins);

        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT v FROM t WHERE k = 1"));
        QVERIFY(c.moveNext());
        const Sqlite3Row row = c.getRow();
        QCOMPARE(row.cols(), QStringList { QStringLiteral("v") });
        const QVariant got = row.val(QStringLiteral("v"));
        // Nullness is compared on its own, and the values only when the column is not null. A null
        // column thus needs no particular type inside its QVariant.
        QCOMPARE(got.isNull(), readBack.isNull());
        if (!readBack.isNull())
            QCOMPARE(got, readBack);
        QVERIFY(!c.moveNext());
    }
    QCOMPARE(shell(dbPath(), QStringLiteral("SELECT typeof(v) || '|' || quote(v) FROM t")), quoted);
    // The schema must still hold exactly one entry, the table t. It would hold none if the text
    // with DROP TABLE had run as SQL.
    QCOMPARE(shell(dbPath(), QStringLiteral("SELECT count(*) FROM sqlite_master")), QStringLiteral("1"));
}

// Getters do not throw for a NULL, an unknown name or a missing row. They give an empty text or
// blob, or zero, and isNull() answers true, so a caller that must tell zero from NULL has to ask
// isNull(), and one that must tell NULL from a wrong name has to ask hasColumn().
void tst_Sqlite3DB::nullAndUnknownColumnsReadAsDefaults()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB)"));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (NULL, NULL, NULL, NULL)"));
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT * FROM t"));
    // Before the first moveNext there is no row to read.
    QCOMPARE(c.getInt64(QStringLiteral("b")), qint64(0));
    QVERIFY(c.moveNext());
    for (const QString& col : { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
             QStringLiteral("no_such_column") }) {
        QVERIFY2(c.getText(col).isEmpty(), qPrintable(col));
        QCOMPARE(c.getInt(col), 0);
        QCOMPARE(c.getInt64(col), qint64(0));
        QCOMPARE(c.getDouble(col), 0.0);
        QVERIFY(c.getBlob(col).isEmpty());
        QVERIFY(c.isNull(col));
    }
    QVERIFY(c.hasColumn(QStringLiteral("a")));
    QVERIFY(!c.hasColumn(QStringLiteral("no_such_column")));
    QVERIFY(!c.moveNext());
    QVERIFY(!c.moveNext()); // stays at the end
}

// Looks up each column's position once and checks that reading by position gives the same as
// reading by name, on a row of values, on a row of NULLs and for a name that does not exist.
void tst_Sqlite3DB::readsByIndexAsByName()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (a TEXT, b INTEGER, d BLOB)"));
    db.executeThrow(
        Sqlite3Sql("INSERT INTO t VALUES ('Gr\xC3\xBC\xC3\x9F', 8589934593, X'00FF10'), (NULL, NULL, NULL)"));
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT * FROM t"));
    const QStringList names
        = { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("d"), QStringLiteral("no_such_column") };
    QList<int> at;
    for (const QString& name : names)
        at.append(c.columnIndex(name));
    // An unknown name gives -1. That value is passed on to textAt() and the other getters below,
    // which must take it as a column without a value.
    QCOMPARE(at, (QList<int> { 0, 1, 2, -1 }));
    QCOMPARE(c.int64At(1), qint64(0)); // no row yet
    QVERIFY(c.moveNext());
    QCOMPARE(c.textAt(0), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"));
    QCOMPARE(c.int64At(1), qint64(8589934593));
    // 8589934593 is 2 times 4294967296 plus 1, so 1 is what remains when only 32 bits are kept.
    QCOMPARE(c.intAt(1), 1); // the low 32 bits, as getInt gives them
    QCOMPARE(c.blobAt(2), QByteArray("\x00\xFF\x10", 3));
    // The loop tests at its end because the cursor already stands on the first row. A plain while
    // would step first and leave the row that has values out of the comparison.
    do {
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(c.textAt(at[i]), c.getText(names[i]));
            QCOMPARE(c.intAt(at[i]), c.getInt(names[i]));
            QCOMPARE(c.int64At(at[i]), c.getInt64(names[i]));
            QCOMPARE(c.blobAt(at[i]), c.getBlob(names[i]));
        }
    } while (c.moveNext());
    QVERIFY(c.textAt(0).isEmpty()); // past the end
}

void tst_Sqlite3DB::readsEveryTypeAsTheCInterface_data()
{
    QTest::addColumn<QByteArray>("select"); // one row, one column v
    // The connection has no mutex: columns are read through their values
    // rather than through SQLite's column calls.
    QTest::addColumn<bool>("unlocked");

    // Constants (SQLite holds their texts as static data), stored values read
    // from the file, and values that each read converts in place.
    const std::pair<const char*, const char*> selects[] = {
        { "integer", "SELECT 8589934593 AS v" },
        { "negative integer", "SELECT -42 AS v" },
        { "real", "SELECT 2.75 AS v" },
        { "large real", "SELECT 1e300 AS v" },
        { "constant text", "SELECT 'user_1@talk.example.com' AS v" },
        { "text of digits", "SELECT '  12abc' AS v" },
        { "constant non-ASCII", "SELECT 'Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80' AS v" },
        { "empty text", "SELECT '' AS v" },
        { "blob", "SELECT x'00ff10' AS v" },
        { "empty blob", "SELECT x'' AS v" },
        { "null", "SELECT NULL AS v" },
        { "stored text", "SELECT v FROM t WHERE k = 1" },
        { "stored long text", "SELECT v FROM t WHERE k = 2" },
        { "stored non-ASCII", "SELECT v FROM t WHERE k = 3" },
        { "stored blob", "SELECT v FROM t WHERE k = 4" },
        { "stored large blob", "SELECT v FROM t WHERE k = 5" },
        { "stored integer", "SELECT v FROM t WHERE k = 6" },
        { "stored real", "SELECT v FROM t WHERE k = 7" },
        { "text with a NUL", "SELECT v FROM t WHERE k = 8" },
        { "computed text", "SELECT printf('%d-%s', 7, 'x') AS v" },
        { "invalid UTF-8", "SELECT CAST(x'41FF42C3' AS TEXT) AS v" },
    };
    // The whole list runs twice, once for a connection with a mutex and once for one without,
    // since the two read columns in different ways and must agree with the same reference.
    for (const bool unlocked : { false, true }) {
        for (const auto& [tag, select] : selects) {
            QTest::newRow(qPrintable(QString::fromUtf8(tag) + QLatin1String(unlocked ? ", no mutex" : "")))
                << QByteArray(select) << unlocked;
        }
    }
}

// Reads one column through the wrapper and through a second statement on the C interface, side by
// side. No expected values are written down: SQLite's own conversions, such as text to number or
// blob to text, are the measure.
void tst_Sqlite3DB::readsEveryTypeAsTheCInterface()
{
    QFETCH(QByteArray, select);
    QFETCH(bool, unlocked);

    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (k INTEGER, v)"));
    const QString longText = QString(3000, QLatin1Char('y'));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (1, ?)").addTextParam(QStringLiteral("user_2@talk.example.com")));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (2, ?)").addTextParam(longText));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (3, ?)").addTextParam(QString::fromUtf8("\xE2\x82\xAC 5")));
    // These bytes are the digits 1 and 2, a NUL and the digit 3. Read as a number the blob gives
    // 12, while as text or blob it must keep its four bytes.
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (4, x'31320033')"));
    // 9000 bytes do not fit one page of SQLite's default size of 4096, so this value is spread
    // over several pages of the file.
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (5, zeroblob(9000))"));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (6, 77), (7, -0.5), (8, CAST(x'610062' AS TEXT))"));
    // Opening again on the same object replaces the connection; the table and rows come from the
    // file. This mode does not create a database, so the first open with 6 has to come before it.
    if (unlocked) {
        db.openThrow(dbPath(), Sqlite3DB::OpenReadWriteOneThread);
        if (sqlite3_threadsafe())
            QCOMPARE(sqlite3_db_mutex(db.handle()), nullptr);
    } else if (!sqlite3_db_mutex(db.handle())) {
        QSKIP("this SQLite library keeps no mutex for any connection");
    }

    // Each getter in turn, as a caller may mix them on one column: a read
    // can change how SQLite holds the value for the next. The C interface on
    // a statement of its own, with the same calls in the same order, gives
    // what each must read.
    sqlite3_stmt* ref = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db.handle(), select.constData(), -1, &ref, nullptr), SQLITE_OK);
    // Declared after db and so destroyed before it: the reference statement is finalized while its
    // connection still exists, also when a failed QCOMPARE returns early from the test.
    const auto finalize = qScopeGuard([ref] { sqlite3_finalize(ref); });
    QCOMPARE(sqlite3_step(ref), SQLITE_ROW);
    // The text must be asked for before its length. sqlite3_column_text() may convert the value to
    // UTF-8, and sqlite3_column_bytes() then counts the converted bytes. The explicit length keeps
    // what follows a NUL inside the text.
    auto cText = [ref] {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(ref, 0));
        return t ? QString::fromUtf8(t, sqlite3_column_bytes(ref, 0)) : QString();
    };
    // SQLite gives a null pointer both for NULL and for a blob of length zero, so both become an
    // empty QByteArray here. The check of isNull() further down is what tells them apart.
    auto cBlob = [ref] {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(ref, 0));
        return b ? QByteArray(b, sqlite3_column_bytes(ref, 0)) : QByteArray();
    };

    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(select.constData()));
    QVERIFY(c.moveNext());
    const QString v = QStringLiteral("v");
    QCOMPARE(c.getText(v), cText());
    QCOMPARE(c.getBlob(v), cBlob());
    QCOMPARE(c.getInt(v), sqlite3_column_int(ref, 0));
    QCOMPARE(c.getInt64(v), qint64(sqlite3_column_int64(ref, 0)));
    QCOMPARE(c.getDouble(v), sqlite3_column_double(ref, 0));
    QCOMPARE(c.getBlob(v), cBlob());
    QCOMPARE(c.getText(v), cText());
    QCOMPARE(c.textAt(0), cText());
    QCOMPARE(c.blobAt(0), cBlob());
    QCOMPARE(c.bytesAt(0).toByteArray(), cBlob());
    QCOMPARE(c.isNull(v), sqlite3_column_type(ref, 0) == SQLITE_NULL);
    QVERIFY(!c.moveNext());
}

// The reasons are parts of the expected message. Some come from SQLite itself; those about
// parameter counts and about more than one statement are checked as the wrapper words them.
void tst_Sqlite3DB::failedStatementSaysWhatAndWhere_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("params");
    QTest::addColumn<bool>("query");
    QTest::addColumn<QString>("reason");

    QTest::newRow("syntax") << "INSERT INTO t VALUES (" << 0 << false << "incomplete input";
    QTest::newRow("missing table") << "SELECT * FROM nowhere" << 0 << true << "no such table: nowhere";
    // The test binds x, which it has already stored in the UNIQUE column, so the insert collides.
    QTest::newRow("constraint") << "INSERT INTO t (u) VALUES (?)" << 1 << false << "UNIQUE constraint failed: t.u";
    QTest::newRow("too few parameters") << "INSERT INTO t (u) VALUES (?)" << 0 << false << "takes 1 parameters, but 0";
    QTest::newRow("too many parameters") << "SELECT * FROM t WHERE u = ?" << 2 << true << "takes 1 parameters, but 2";
    QTest::newRow("two statements") << "DELETE FROM t; DROP TABLE t" << 0 << false << "more than one statement";
    // The argument is -9223372036854775808, whose positive value does not fit 64 bits. The
    // statement prepares without error and fails when it is stepped, so this row reaches the error
    // path of moveNext(). The part in brackets is cut off before the reason is compared with
    // failureReason().
    QTest::newRow("failing while rows are read") << "SELECT u FROM t WHERE abs(-9223372036854775807 - 1) > 0" << 0
                                                 << true << "integer overflow (SQLite error 1)";
}

void tst_Sqlite3DB::failedStatementSaysWhatAndWhere()
{
    QFETCH(QString, sql);
    QFETCH(int, params);
    QFETCH(bool, query);
    QFETCH(QString, reason);

    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (u TEXT UNIQUE)"));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES ('x')"));
    Sqlite3Sql stmt(sql);
    for (int i = 0; i < params; ++i)
        stmt.addTextParam(QStringLiteral("x"));
    // The statement goes to the day log, not into the text a user reads.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^Sqlite3DB: this statement failed: ")
            + QRegularExpression::escape(sql.simplified()) + QLatin1Char('$')));
    // Qt Test fails a function whose announced message never arrives, so the expected warning
    // above also proves that the statement was logged, with its white space simplified.
    try {
        if (query) {
            // A query can fail at two points, when it is prepared in queryThrow() or when a row is
            // read in moveNext(). Both stand inside the try, and both must give a message of the
            // same form.
            Sqlite3Cursor c = db.queryThrow(stmt);
            while (c.moveNext()) { }
        } else {
            db.executeThrow(stmt);
        }
        QFAIL("no exception");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.contains(dbPath()), qPrintable(text));
        QVERIFY2(text.contains(reason), qPrintable(text));
        // The first twelve characters stand for the statement: for the missing table that is
        // SELECT * FRO. Neither they nor the word statement followed by a quote may appear in what
        // the user reads.
        QVERIFY2(!text.contains(sql.left(12), Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("statement \"")), qPrintable(text));
        QVERIFY2(text.startsWith(query ? QStringLiteral("A read failed") : QStringLiteral("A write failed")),
            qPrintable(text));
        // The reason alone, for a caller that names the database its own way.
        QVERIFY2(Sqlite3DB::failureReason(e).contains(reason.section(QStringLiteral(" (SQLite error"), 0, 0)),
            qPrintable(Sqlite3DB::failureReason(e)));
        // An exception that did not come from the wrapper has no reason to extract, and the answer
        // is then an empty text.
        QVERIFY(!Sqlite3DB::failureReason(std::runtime_error("another failure")).size());
    }
    // The connection stays usable and the table whole.
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT count(*) AS n FROM t"));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getInt(QStringLiteral("n")), 1);
}

void tst_Sqlite3DB::openFlags()
{
    QCOMPARE(sqlite_qt_version(), 7);

    Sqlite3DB db;
    QVERIFY(!db.isOpen());
    QVERIFY(db.handle() == nullptr);
    const QString missing = dbPath(QStringLiteral("missing.db"));
    try {
        // The bare numbers in these tests are SQLite's open flags: 2 is SQLITE_OPEN_READWRITE and
        // 6 adds SQLITE_OPEN_CREATE, which is 4. With 2 a missing file is an error, and the checks
        // below require that the attempt neither creates the file nor leaves the object open.
        db.openThrow(missing, 2);
        QFAIL("opened a missing file");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.contains(missing) && text.contains(QStringLiteral("does not exist")), qPrintable(text));
    }
    QVERIFY(!QFile::exists(missing));
    QVERIFY(!db.isOpen());

    // Statements on a closed connection fail clearly instead of crashing.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.executeThrow(Sqlite3Sql("SELECT 1")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.queryThrow(Sqlite3Sql("SELECT 1")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.beginTran());
    QString error;
    // exec() does not throw: it reports through a result other than 0 and a text in its second
    // argument. The other calls on a closed connection throw.
    QVERIFY(db.exec(QStringLiteral("SELECT 1"), error) != 0);
    QVERIFY(!error.isEmpty());

    db.openThrow(missing, 6);
    QVERIFY(db.isOpen());
    QVERIFY(QFile::exists(missing));
    db.close();
    db.openThrow(missing, 2); // exists now
    QVERIFY(db.isOpen());

    // A file that is not a database: the first statement says so, naming it.
    const QString junk = dbPath(QStringLiteral("junk.db"));
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'j'));
    f.close();
    // The open must succeed although the content is junk, because SQLite reads the header only
    // when a statement needs it. That is why this call stands before the try and the query inside
    // it.
    db.openThrow(junk, 2);
    try {
        db.queryThrow(Sqlite3Sql("SELECT * FROM sqlite_master")).moveNext();
        QFAIL("read a file that is no database");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.contains(junk) && text.contains(QStringLiteral("not a database")), qPrintable(text));
    }
}

void tst_Sqlite3DB::openModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("creates");
    QTest::addColumn<bool>("ownLock"); // SQLite serialises the connection's calls itself

    QTest::newRow("read-write") << Sqlite3DB::OpenReadWrite << false << true;
    QTest::newRow("read-write, create") << Sqlite3DB::OpenReadWriteCreate << true << true;
    QTest::newRow("read-write, one thread") << Sqlite3DB::OpenReadWriteOneThread << false << false;
}

// Checks for each mode whether it creates a missing file, whether the connection has a mutex of
// its own, and that a table can be written and read through it.
void tst_Sqlite3DB::openModes()
{
    QFETCH(int, mode);
    QFETCH(bool, creates);
    QFETCH(bool, ownLock);
    if (!sqlite3_threadsafe())
        QSKIP("this SQLite library takes no locks in any mode");

    const QString path = dbPath(QStringLiteral("modes.db"));
    Sqlite3DB db;
    if (creates) {
        db.openThrow(path, mode);
    } else {
        // A mode that does not create must fail on the missing file and leave nothing behind. A
        // second object then makes the file, and the same call has to succeed on the same db
        // object, so a failed open does not spoil it.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.openThrow(path, mode));
        QVERIFY(!QFile::exists(path));
        Sqlite3DB maker;
        maker.openThrow(path, Sqlite3DB::OpenReadWriteCreate);
        maker.close();
        db.openThrow(path, mode);
    }
    QVERIFY(db.isOpen());
    // sqlite3_db_mutex() gives a null pointer for a connection opened without a mutex. That makes
    // the mode visible from outside.
    QCOMPARE(sqlite3_db_mutex(db.handle()) != nullptr, ownLock);
    // Every mode reads and writes.
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (v TEXT)"));
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (?)").addTextParam(QStringLiteral("x")));
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT v FROM t"));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getText(QStringLiteral("v")), QStringLiteral("x"));
}

void tst_Sqlite3DB::uncommittedTransactionIsDiscardedOnClose_data()
{
    QTest::addColumn<int>("howClosed");
    QTest::newRow("close()") << 0;
    QTest::newRow("destructor") << 1;
    QTest::newRow("close() with a cursor open") << 2;
    QTest::newRow("reopen on the same object") << 3;
}

// Commits the value 1, then leaves 48 more inserts uncommitted and ends the connection in one of
// four ways. In each case only the 1 may be left in the file.
void tst_Sqlite3DB::uncommittedTransactionIsDiscardedOnClose()
{
    QFETCH(int, howClosed);
    {
        Sqlite3DB db;
        db.openThrow(dbPath(), 6);
        db.executeThrow(Sqlite3Sql("CREATE TABLE t (v INTEGER)"));
        db.beginTran();
        db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (1)"));
        db.commitTran();
    }
    // Declared outside the inner block so that it outlives the connection it came from. In each of
    // the four cases the cursor is still on a row when its connection goes.
    Sqlite3Cursor survivor;
    {
        auto db = std::make_unique<Sqlite3DB>();
        db->openThrow(dbPath(), 2);
        db->beginTran();
        db->beginTran(); // a second begin keeps the open transaction
        // Adds the values 2 to 49. The query after it runs inside the same transaction and leaves
        // a statement open, which is the harder case for closing and rolling back.
        for (int i = 2; i < 50; ++i)
            db->executeThrow(Sqlite3Sql("INSERT INTO t VALUES (?)").addIntParam(i));
        survivor = db->queryThrow(Sqlite3Sql("SELECT v FROM t"));
        QVERIFY(survivor.moveNext());
        // 0 and 2 close in the same way; only 2 then asks the cursor for another row. 1 does
        // nothing here and leaves the work to the destructor at db.reset(), and 3 opens another
        // file on the object, which has to discard the transaction on the first one.
        if (howClosed == 0 || howClosed == 2)
            db->close();
        else if (howClosed == 3)
            db->openThrow(dbPath(QStringLiteral("other.db")), 6);
        if (howClosed == 2)
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, survivor.moveNext());
        db.reset();
    }
    QCOMPARE(shell(dbPath(), QStringLiteral("SELECT group_concat(v) FROM t")), QStringLiteral("1"));
    // A journal still lying there would mean that the rollback was left to the next one who opens
    // the file.
    QVERIFY(!QFile::exists(dbPath() + QStringLiteral("-journal")));

    Sqlite3DB db;
    db.openThrow(dbPath(), 2);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT count(*) AS n FROM t"));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getInt(QStringLiteral("n")), 1);
}

// A deferred foreign key lets the insert pass and makes the commit itself fail. The error must
// reach the caller, and the row must not be in the file after the close.
void tst_Sqlite3DB::failedCommitThrows()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    QString error;
    QCOMPARE(db.exec(QStringLiteral("PRAGMA foreign_keys = ON;"
                                    "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                                    "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"),
                 error),
        0);
    db.beginTran();
    db.executeThrow(Sqlite3Sql("INSERT INTO c VALUES (42)")); // checked only at commit
    try {
        db.commitTran();
        QFAIL("a commit that failed was reported as done");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.contains(QStringLiteral("FOREIGN KEY")) && text.contains(dbPath()), qPrintable(text));
    }
    db.close();
    QCOMPARE(shell(dbPath(), QStringLiteral("SELECT count(*) FROM c")), QStringLiteral("0"));
    db.openThrow(dbPath(), 2);
    db.commitTran(); // nothing open: nothing to do
}

// Uses a table whose name contains a space and a double quote. SQL text must write that quote
// twice, while insertSql() is given the plain name and has to do the quoting itself.
void tst_Sqlite3DB::lastInsertIdAndRowInsert()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(
        Sqlite3Sql("CREATE TABLE \"odd \"\"name\" (_id INTEGER PRIMARY KEY, i, big, d, flag, s, b, n, unset)"));
    // Sets the id by hand. SQLite gives the next row the largest id plus one, so the two inserts
    // that follow must report 42 and 43.
    db.executeThrow(Sqlite3Sql("INSERT INTO \"odd \"\"name\" (_id) VALUES (41)"));
    QCOMPARE(db.lastInsertId(), qint64(41));

    Sqlite3Row row;
    row.setVal(QStringLiteral("i"), 7);
    row.setVal(QStringLiteral("big"), Q_INT64_C(1700000000123));
    row.setVal(QStringLiteral("d"), 2.25);
    row.setVal(QStringLiteral("flag"), true);
    row.setVal(QStringLiteral("s"), QStringLiteral("x'); DELETE FROM t; --"));
    row.setVal(QStringLiteral("b"), QByteArray("\x00\x01", 2));
    row.setVal(QStringLiteral("n"), QVariant());
    row.setVal(QStringLiteral("i"), 8); // replaces, keeps its place
    QCOMPARE(row.cols(),
        (QStringList { QStringLiteral("i"), QStringLiteral("big"), QStringLiteral("d"), QStringLiteral("flag"),
            QStringLiteral("s"), QStringLiteral("b"), QStringLiteral("n") }));

    const Sqlite3Sql sql = row.insertSql(QStringLiteral("odd \"name"), QSet<QString>());
    // Seven names were set, with i counted once although it was set twice. The null value of n
    // takes a parameter as well, whereas the column unset was never named and gets its NULL from
    // the table.
    QCOMPARE(sql.paramCount(), 7);
    db.executeThrow(sql);
    QCOMPARE(db.lastInsertId(), qint64(42));
    Sqlite3Row flagOnly;
    flagOnly.setVal(QStringLiteral("flag"), false);
    db.executeThrow(flagOnly.insertSql(QStringLiteral("odd \"name"), {}));
    QCOMPARE(db.lastInsertId(), qint64(43));
    db.close();

    // Type and quoted value are joined without a gap, so the integer 8 reads integer8 and a NULL
    // reads nullNULL. Booleans arrive as the integers 1 and 0. The condition leaves out row 41,
    // and the newline in the expected text separates rows 42 and 43.
    QCOMPARE(shell(dbPath(),
                 QStringLiteral("SELECT typeof(i)||quote(i), typeof(big)||quote(big), quote(d), "
                                "typeof(flag)||quote(flag), quote(s), quote(b), quote(n), quote(unset) "
                                "FROM \"odd \"\"name\" WHERE _id >= 42")),
        QStringLiteral("integer8|integer1700000000123|2.25|integer1|'x''); DELETE FROM t; --'|X'0001'|NULL|NULL\n"
                       "nullNULL|nullNULL|NULL|integer0|NULL|NULL|NULL|NULL"));
}

// insertSql() throws for a row without columns, and for a value whose type it does not store, here
// a QDateTime. The refusal comes while the statement is built, before any database is involved.
void tst_Sqlite3DB::rowInsertRefusesUnstorableValue()
{
    Sqlite3Row empty;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, empty.insertSql(QStringLiteral("t"), {}));
    Sqlite3Row row;
    row.setVal(QStringLiteral("when"), QDateTime::currentDateTimeUtc());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, row.insertSql(QStringLiteral("t"), {}));
}

// Reads back the description of a table's columns in the order they were declared. An unknown
// table gives an empty list and not an exception.
void tst_Sqlite3DB::tbCols()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE \"My Table\" (_id INTEGER PRIMARY KEY, jid TEXT NOT NULL DEFAULT 'x', "
                               "Data BLOB)"));
    const QList<_SqliteCol> cols = db.tbCols(QStringLiteral("My Table"));
    QCOMPARE(cols.size(), 3);
    QCOMPARE(cols.at(0).name, QStringLiteral("_id"));
    QCOMPARE(cols.at(0).pk, 1);
    QCOMPARE(cols.at(1).name, QStringLiteral("jid"));
    QCOMPARE(cols.at(1).type, QStringLiteral("TEXT"));
    QVERIFY(cols.at(1).notNull);
    // The default is the SQL text as it was declared, quotes included, and not the value it stands
    // for.
    QCOMPARE(cols.at(1).defaultValue, QStringLiteral("'x'"));
    QCOMPARE(cols.at(2).name, QStringLiteral("Data"));
    QVERIFY(!cols.at(2).notNull);
    QVERIFY(db.tbCols(QStringLiteral("nowhere")).isEmpty());
    QVERIFY(db.tbCols(QStringLiteral("My Table') --")).isEmpty()); // a name, never SQL
}

void tst_Sqlite3DB::execRunsScripts()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    // Starts with a text in it so that the check after the first script proves that a successful
    // exec() clears the argument.
    QString error = QStringLiteral("stale");
    QCOMPARE(
        db.exec(QStringLiteral("CREATE TABLE a (v); INSERT INTO a VALUES (1); INSERT INTO a VALUES (2);"), error), 0);
    QVERIFY(error.isEmpty());
    // Stops at the first failing statement; the ones before it stay applied.
    QVERIFY(
        db.exec(QStringLiteral("INSERT INTO a VALUES (3); INSERT INTO nowhere VALUES (4); INSERT INTO a VALUES (5);"),
            error)
        != 0);
    QVERIFY2(error.contains(QStringLiteral("no such table: nowhere")) && error.contains(dbPath()), qPrintable(error));
    db.close();
    // 3 was inserted before the failing statement and stays, because no transaction was open
    // around the script. 5 came after the failure and was never run.
    QCOMPARE(shell(dbPath(), QStringLiteral("SELECT group_concat(v) FROM a")), QStringLiteral("1,2,3"));
}

// Covers how a column is found, by exact name, without regard to case or by alias, and what copies
// of a cursor share.
void tst_Sqlite3DB::cursorNamesAndCopies()
{
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (ZJID TEXT, n INTEGER)"));
    for (int i = 1; i <= 3; ++i)
        db.executeThrow(
            Sqlite3Sql("INSERT INTO t VALUES (?, ?)").addTextParam(QStringLiteral("j%1").arg(i)).addIntParam(i));

    // The rows hold n from 1 to 3 and the query starts at 2, so two rows come: j2 with 20 and 2,
    // then j3 with 30 and 3.
    Sqlite3Cursor c
        = db.queryThrow(Sqlite3Sql("SELECT ZJID, n * 10 AS tens, n FROM t WHERE n >= ? ORDER BY n").addIntParam(2));
    QCOMPARE(c.columnNames(), (QStringList { QStringLiteral("ZJID"), QStringLiteral("tens"), QStringLiteral("n") }));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getText(QStringLiteral("ZJID")), QStringLiteral("j2"));
    QCOMPARE(c.getText(QStringLiteral("zjid")), QStringLiteral("j2")); // no exact name: matched ignoring case
    QCOMPARE(c.getInt(QStringLiteral("tens")), 20); // the alias
    QCOMPARE(c.getText(QStringLiteral("tens")), QStringLiteral("20"));
    QCOMPARE(c.getDouble(QStringLiteral("n")), 2.0);

    Sqlite3Cursor copy = c; // shares the position
    // Stepping the copy moves the original too, so c now reads the row with n = 3 although c
    // itself was not stepped.
    QVERIFY(copy.moveNext());
    QCOMPARE(c.getInt64(QStringLiteral("n")), qint64(3));
    // A cursor made without a query has no rows and does not throw. After the assignment it takes
    // over the position of c on the last row, so the next step finds the end for both of them.
    Sqlite3Cursor assigned;
    QVERIFY(!assigned.moveNext());
    assigned = c;
    QVERIFY(!assigned.moveNext());
    QVERIFY(!c.moveNext());

    // Two columns of one name: the first one answers, every time.
    Sqlite3Cursor twin = db.queryThrow(Sqlite3Sql("SELECT 1 AS x, 2 AS x, 3 AS y"));
    QVERIFY(twin.moveNext());
    // Asking several times with another name in between covers both the first lookup of x and the
    // later ones, which may be answered from a remembered position.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(twin.getInt(QStringLiteral("x")), 1);
        QCOMPARE(twin.getInt(QStringLiteral("y")), 3);
    }

    // An empty text runs nothing and gives no rows.
    db.executeThrow(Sqlite3Sql("  -- nothing "));
    QVERIFY(!db.queryThrow(Sqlite3Sql("")).moveNext());
}

void tst_Sqlite3DB::cachedStatementRunsAgain()
{
    // The same text runs with new values each time, also after an error and
    // after the schema changed underneath it.
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (u TEXT UNIQUE)"));
    const char* insert = "INSERT INTO t (u) VALUES (?)";
    db.beginTran();
    for (int i = 0; i < 1000; ++i)
        db.executeThrow(Sqlite3Sql(insert).addTextParam(QString::number(i)));
    // The value 7 is already there from the loop. SQLite undoes only the failing statement and
    // leaves the transaction open, so the thousand rows before it still reach the commit.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.executeThrow(Sqlite3Sql(insert).addTextParam(QStringLiteral("7"))));
    db.executeThrow(Sqlite3Sql(insert).addTextParam(QStringLiteral("after error")));
    db.commitTran();
    db.executeThrow(Sqlite3Sql("ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 5"));
    db.executeThrow(Sqlite3Sql(insert).addTextParam(QStringLiteral("after alter")));
    db.executeThrow(Sqlite3Sql("VACUUM")); // no statement of ours is left running
    // More distinct texts than are kept prepared, each run several times.
    for (int round = 0; round < 3; ++round) {
        // The number k is written into the SQL itself and not bound, which gives 40 different
        // statement texts. The later rounds come back to texts that may have been dropped from the
        // cache since.
        for (int k = 0; k < 40; ++k)
            db.executeThrow(Sqlite3Sql(QStringLiteral("INSERT INTO t (u, extra) VALUES (?, %1)").arg(k))
                                .addTextParam(QStringLiteral("r%1k%2").arg(round).arg(k)));
    }
    db.close();
    // Rows: 1000 from the loop, one after the error, one after the ALTER and 3 times 40, which
    // makes 1122. The first 1002 have the default 5 in extra, so 5010; each round adds 0 + 1 + ...
    // + 39 = 780, so the sum is 5010 + 2340 = 7350.
    QCOMPARE(shell(dbPath(), QStringLiteral("SELECT count(*), count(DISTINCT u), sum(extra) FROM t")),
        QStringLiteral("1122|1122|%1").arg(5010 + 3 * (39 * 40 / 2)));
}

void tst_Sqlite3DB::cachedStatementKeepsNoValues_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("run") << "run";
    QTest::newRow("failed run") << "failed";
    QTest::newRow("cursor read to its end") << "read";
    QTest::newRow("cursor dropped after one row") << "dropped";
}

// A statement kept prepared for the next run of its text must not point into
// the values of the statement object that ran it, which is gone by then:
// SQLite may read a binding at any time until it is replaced or cleared (its
// expanded text, a trace).
void tst_Sqlite3DB::cachedStatementKeepsNoValues()
{
    QFETCH(QString, how);
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (a TEXT UNIQUE, b BLOB, c TEXT, n INTEGER)"));
    // This row serves two cases: the failed insert collides with it, and the query has one row to
    // return.
    db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES ('taken', NULL, NULL, 0)"));
    // The first two cases insert and the last two select. Both texts take four parameters in the
    // same order of types, so the binding code below fits either of them.
    const bool write = how == QLatin1String("run") || how == QLatin1String("failed");
    const char* text = write ? "INSERT INTO t (a, b, c, n) VALUES (?, ?, ?, ?)"
                             : "SELECT a FROM t WHERE a <> ? OR b <> ? OR c <> ? OR n <> ?";
    {
        // Values the statement object keeps on the heap (longer than what it
        // copies inside itself), and one it keeps inside; all gone after the
        // block.
        const QString longText = QString(100, QLatin1Char('L'));
        const QByteArray longBlob(100, 'B');
        // Held by pointer so that its end can be placed exactly: reset() destroys the values
        // before the bindings of the kept statement are looked at.
        auto sql = std::make_unique<Sqlite3Sql>(text);
        sql->addTextParam(how == QLatin1String("failed") ? QStringLiteral("taken") : longText)
            .addBlobParam(longBlob)
            .addTextParam(QStringLiteral("short"))
            .addIntParam(7);
        if (how == QLatin1String("run")) {
            db.executeThrow(*sql);
        } else if (how == QLatin1String("failed")) {
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.executeThrow(*sql));
        } else {
            // The cursor ends with this block, before sql.reset(). In the dropped case it ends
            // while standing on a row, so letting go of the cursor must itself clear the bindings.
            Sqlite3Cursor c = db.queryThrow(*sql);
            QVERIFY(c.moveNext());
            if (how == QLatin1String("read"))
                QVERIFY(!c.moveNext());
        }
        sql.reset();
    }
    QString expanded;
    int kept = 0;
    // Walks the statements that are still prepared on the connection and picks the one under test
    // by its text. The INSERT from the set-up or another kept statement may be in the list as
    // well.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
        if (std::strcmp(sqlite3_sql(s), text) != 0)
            continue;
        ++kept;
        // SQLite builds this text from the current bindings and writes NULL for a parameter
        // without a value. The caller owns the memory and must give it back with sqlite3_free().
        char* e = sqlite3_expanded_sql(s);
        expanded = QString::fromUtf8(e);
        sqlite3_free(e);
    }
    QCOMPARE(kept, 1); // kept prepared for the next run
    // Each question mark must have become NULL. For the insert that is VALUES (NULL, NULL, NULL,
    // NULL); a value left bound would appear in its place.
    QCOMPARE(expanded, QString::fromLatin1(text).replace(QLatin1Char('?'), QStringLiteral("NULL")));
    // And it runs again with values of its own.
    if (write) {
        db.executeThrow(Sqlite3Sql(text)
                            .addTextParam(QStringLiteral("again"))
                            .addBlobParam("x")
                            .addTextParam(QStringLiteral("y"))
                            .addIntParam(1));
        QCOMPARE(shell(dbPath(), QStringLiteral("SELECT count(*) FROM t WHERE a = 'again'")), QStringLiteral("1"));
    } else {
        // The stored row holds taken, which differs from none, so the condition is true and the
        // row comes back. A value left from the first run is not needed for that.
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(text)
                                            .addTextParam(QStringLiteral("none"))
                                            .addBlobParam("x")
                                            .addTextParam(QStringLiteral("y"))
                                            .addIntParam(1));
        QVERIFY(c.moveNext());
        QCOMPARE(c.getText(QStringLiteral("a")), QStringLiteral("taken"));
    }
}

void tst_Sqlite3DB::cInterfaceOnHandle()
{
    // SQL functions are registered on the connection with SQLite's own calls.
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    // Static, so the lambda can use it without a capture. Only a lambda without captures converts
    // to the plain function pointer that SQLite takes.
    static int calls = 0;
    auto twice = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        ++calls;
        sqlite3_result_int(ctx, sqlite3_value_int(argv[0]) * *static_cast<int*>(sqlite3_user_data(ctx)));
    };
    // SQLite keeps only the address and hands it back through sqlite3_user_data() on each call.
    // The variable must live as long as the function is registered, which static makes sure of.
    static int factor = 2;
    QCOMPARE(sqlite3_create_function_v2(db.handle(), "twice", 1, SQLITE_ANY, &factor, twice, nullptr, nullptr, nullptr),
        SQLITE_OK);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT twice(?) AS r").addIntParam(21));
    QVERIFY(c.moveNext());
    QCOMPARE(c.getInt(QStringLiteral("r")), 42);
    // The function ran once for the one row; reading the column did not run it again.
    QCOMPARE(calls, 1);
}

void tst_Sqlite3DB::namesAndTextsReusedAcrossReads()
{
    // Names and statement texts are remembered between reads: what a caller
    // changes afterwards must count, never the remembered value.
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);

    // A name whose buffer the caller changes in place between reads.
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT 1 AS a, 2 AS b, 3 AS Cc UNION ALL SELECT 10, 20, 30"));
    // Built at run time so that its characters lie in memory of its own. A QStringLiteral points
    // to constant data and would get a new buffer at the first write, and then the same address
    // would not come up with another name in it.
    QString name = QString::fromLatin1("a");
    QVERIFY(c.moveNext());
    QCOMPARE(c.getInt(name), 1);
    const QChar* buffer = name.constData();
    name[0] = QLatin1Char('b');
    // If the cursor had kept a shared copy of the string, the write would have moved name to a new
    // buffer. The same address with different characters is the case that a lookup by address
    // alone would get wrong.
    QCOMPARE(name.constData(), buffer); // changed where it stood
    QCOMPARE(c.getInt(name), 2);
    QCOMPARE(c.getInt(QStringLiteral("cc")), 3); // ignoring case
    QCOMPARE(c.getInt(QStringLiteral("nope")), 0);
    QVERIFY(c.moveNext());
    // Another order, and names asked once more.
    QCOMPARE(c.getInt(QStringLiteral("nope")), 0);
    QVERIFY(c.isNull(QStringLiteral("nope")));
    QCOMPARE(c.getInt(QStringLiteral("CC")), 30);
    QCOMPARE(c.getInt(name), 20);
    QCOMPARE(c.getInt(QStringLiteral("a")), 10);
    QVERIFY(!c.moveNext());
    // Past the last row values read as zero, while the column names are still known.
    QCOMPARE(c.getInt(QStringLiteral("a")), 0); // no current row
    QVERIFY(c.hasColumn(QStringLiteral("a")));

    // The same names in another statement name other columns.
    Sqlite3Cursor other = db.queryThrow(Sqlite3Sql("SELECT 4 AS b, 5 AS a"));
    QVERIFY(other.hasColumn(name));
    QVERIFY(other.moveNext());
    QCOMPARE(other.getInt(QStringLiteral("a")), 5);
    QCOMPARE(other.getInt(name), 4);
    QVERIFY(!other.hasColumn(QStringLiteral("cc")));

    // More names than are remembered, read in turn over several rows.
    QStringList cols;
    QStringList selects;
    // Makes the columns c0 to c99, where ci holds n times i. The value expected from a column
    // therefore says both which row and which column was read.
    for (int i = 0; i < 100; ++i) {
        cols.append(QStringLiteral("c%1").arg(i));
        selects.append(QStringLiteral("n * %1 AS c%1").arg(i));
    }
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (n INTEGER)"));
    for (int n = 1; n <= 3; ++n)
        db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (?)").addIntParam(n));
    Sqlite3Cursor wide
        = db.queryThrow(Sqlite3Sql(QStringLiteral("SELECT %1 FROM t ORDER BY n").arg(selects.join(QLatin1Char(',')))));
    for (int n = 1; n <= 3; ++n) {
        QVERIFY(wide.moveNext());
        for (int k = 0; k < 100; ++k) {
            // 37 and 100 share no factor, so the hundred steps visit each column exactly once. In
            // the first row the order begins 1, 38, 75, 12.
            const int i = (k * 37 + n) % 100; // a different order in each row
            QCOMPARE(wide.getInt(cols.at(i)), n * i);
        }
    }

    // A text buffer changed between two statements built from it.
    char sql[] = "SELECT 1 AS v";
    Sqlite3Sql first(sql);
    // Index 7 is the digit after SELECT and the space. The address of the text stays the same
    // while its content changes, and first must have kept what it was given.
    sql[7] = '2';
    Sqlite3Sql second(sql);
    QCOMPARE(first.sql(), QByteArray("SELECT 1 AS v"));
    QCOMPARE(second.sql(), QByteArray("SELECT 2 AS v"));
    Sqlite3Cursor v = db.queryThrow(second);
    QVERIFY(v.moveNext());
    QCOMPARE(v.getInt(QStringLiteral("v")), 2);
    QCOMPARE(Sqlite3Sql(sql).sql(), QByteArray("SELECT 2 AS v"));
    QCOMPARE(Sqlite3Sql("").sql(), QByteArray());
}

// Each row puts something other than the expected regular file at the database's name or at one of
// the names beside it, and says whether the open has to refuse it.
void tst_Sqlite3DB::specialFilesRefused_data()
{
    QTest::addColumn<bool>("wal"); // the database is in WAL mode
    QTest::addColumn<QString>("suffix"); // of the name beside the database; empty: the database itself
    QTest::addColumn<QString>("kind"); // what stands there
    QTest::addColumn<bool>("refused");

    QTest::newRow("hot journal is a FIFO") << false << QStringLiteral("-journal") << QStringLiteral("fifo") << true;
    QTest::newRow("journal is a folder") << false << QStringLiteral("-journal") << QStringLiteral("folder") << true;
    QTest::newRow("journal is a link to a FIFO")
        << false << QStringLiteral("-journal") << QStringLiteral("link to fifo") << true;
    QTest::newRow("WAL is a FIFO") << true << QStringLiteral("-wal") << QStringLiteral("fifo") << true;
    QTest::newRow("WAL index is a FIFO") << true << QStringLiteral("-shm") << QStringLiteral("fifo") << true;
    QTest::newRow("database is a FIFO") << false << QString() << QStringLiteral("fifo") << true;
    QTest::newRow("database is a folder") << false << QString() << QStringLiteral("folder") << true;
    // A regular file is allowed beside the database. An empty journal holds nothing to roll back,
    // so the row must still read normally.
    QTest::newRow("empty journal left behind")
        << false << QStringLiteral("-journal") << QStringLiteral("file") << false;
    // What counts is where a link leads: this one leads to a regular file and is accepted, while
    // the link to a FIFO above is refused.
    QTest::newRow("database through a link") << false << QString() << QStringLiteral("link to db") << false;
}

// SQLite opens a hot journal with a blocking open: a FIFO there (or at any
// name it reads) would hold the thread for ever. Such a name is refused, with
// the path, before SQLite sees the database; a wait on one fails the test.
void tst_Sqlite3DB::specialFilesRefused()
{
    QFETCH(bool, wal);
    QFETCH(QString, suffix);
    QFETCH(QString, kind);
    QFETCH(bool, refused);

    const QString real = dbPath(QStringLiteral("real.db"));
    {
        // The database is made with SQLite's own calls, so the wrapper meets the path for the
        // first time in the part that is tested.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(real.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
        // When the last connection to a WAL database closes, SQLite removes the -wal and -shm
        // files, which leaves those names free for the FIFO. The file itself stays marked as WAL,
        // so the next open looks for them again.
        const char* sql = wal ? "pragma journal_mode=wal; create table t(v); insert into t values('kept');"
                              : "create table t(v); insert into t values('kept');";
        QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(db);
    }
    QString path = real;
    // path is what gets opened and at is where the odd thing stands. With a suffix they differ,
    // for example real.db and real.db-journal; without one both become other.db.
    QString at = real + suffix;
    const QString fifo = dbPath(QStringLiteral("a-fifo"));
    // Made in each row, though only the links point to it. The watchdog can then be given both
    // names whatever the kind is.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    if (suffix.isEmpty()) {
        path = at = dbPath(QStringLiteral("other.db"));
        if (kind == QLatin1String("link to db"))
            QVERIFY(QFile::link(real, at));
    }
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(at));
    else if (kind == QLatin1String("link to fifo"))
        QVERIFY(QFile::link(fifo, at));
    else if (kind == QLatin1String("file"))
        QVERIFY(TestTools::writeFile(at, QByteArray()));

    QString error;
    QStringList values;
    {
        // Armed just around the part that could block, and disarmed before its verdict is read.
        // Failures are gathered in error and judged after the block, when the connection and the
        // watchdog are gone.
        PipeWatchdog watchdog({ at, fifo }, 15000);
        try {
            Sqlite3DB db;
            db.openThrow(path, SQLITE_OPEN_READWRITE);
            Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select v from t"));
            while (c.moveNext())
                values << c.getText(QStringLiteral("v"));
        } catch (const std::runtime_error& e) {
            error = QString::fromUtf8(e.what());
        }
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the open waited on a FIFO");
    }
    if (!refused) {
        QCOMPARE(error, QString());
        QCOMPARE(values, QStringList { QStringLiteral("kept") });
        return;
    }
    // The message must name the entry that is in the way, which for the rows with a suffix is not
    // the path that was passed to openThrow().
    QCOMPARE(error,
        QStringLiteral("%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.")
            .arg(at));
    QVERIFY(values.isEmpty());
}

// The i-th value of the reading tests: texts and blobs of many lengths, some
// not ASCII, some of thousands of bytes, some NULL.
static QString textOf(int i)
{
    // Rows 5, 16, 27 and so on have no text at all and are stored as NULL.
    if (i % 11 == 5)
        return QString();
    // Lengths run from 0 to 44, with 1100 added in each thirteenth row: row 1 has 7 characters and
    // row 13 has 1 + 1100 = 1101. Short and long texts follow each other closely, so a buffer used
    // again for the next row has to shrink and grow.
    const int n = (i * 7) % 45 + (i % 13 == 0 ? 1100 : 0);
    QString s;
    for (int k = 0; k < n; ++k)
        s += QChar(char16_t(u'a' + (i + k) % 26));
    // Puts one two-byte character into the middle, so a text that starts as ASCII stops being so
    // halfway. In row 4, with 28 characters, it stands at index 14.
    if (i % 9 == 4 && n > 0)
        s[n / 2] = QChar(0x00E9);
    if (i % 17 == 3)
        s += QString::fromUtf8("\xF0\x9F\x98\x80");
    return s;
}

// The blob of row i, computed anew on each call, so the writer and the later comparisons need no
// shared list. Rows 2, 9, 16 and so on have none, and the test must bind NULL for them by the same
// rule.
static QByteArray blobOf(int i)
{
    if (i % 7 == 2)
        return QByteArray();
    // Between 0 and 69 bytes, plus 5000 in each nineteenth row: row 19 has 25 + 5000 bytes. In row
    // 14 the length is 0 without the row being NULL, which stores an empty blob.
    const int n = (i * 5) % 70 + (i % 19 == 0 ? 5000 : 0);
    QByteArray b(n, Qt::Uninitialized);
    for (int k = 0; k < n; ++k)
        b[k] = char(i * 31 + k);
    return b;
}

void tst_Sqlite3DB::readValuesStayTheCallers_data()
{
    QTest::addColumn<bool>("byName");
    QTest::addColumn<int>("keepEvery"); // the caller keeps every n-th row's values; 0: none
    QTest::addColumn<bool>("changeThem"); // the caller changes the values it was given in place

    QTest::newRow("by name, nothing kept") << true << 0 << false;
    QTest::newRow("by name, every third kept") << true << 3 << false;
    QTest::newRow("by name, one in fifty kept") << true << 50 << false;
    QTest::newRow("by index, every third kept") << false << 3 << false;
    QTest::newRow("by index, all kept") << false << 1 << false;
    QTest::newRow("by name, changed by the caller") << true << 0 << true;
    QTest::newRow("by index, kept and changed") << false << 4 << true;
}

// A text or blob a cursor gave stays as it was read while the caller holds
// it, whatever the cursor reads next: a cursor that wrote a row's value into
// the memory of one it gave before would break this.
void tst_Sqlite3DB::readValuesStayTheCallers()
{
    QFETCH(bool, byName);
    QFETCH(int, keepEvery);
    QFETCH(bool, changeThem);

    constexpr int kRows = 300;
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE v (i INTEGER, t TEXT, b BLOB)"));
    db.beginTran();
    for (int i = 0; i < kRows; ++i) {
        Sqlite3Sql ins("INSERT INTO v (i, t, b) VALUES (?, ?, ?)");
        ins.addIntParam(i);
        const QString t = textOf(i);
        // Also true when textOf() computed a length of zero, as in row 45: the string was never
        // appended to and is still null. Such a row is stored as NULL too, and reads back as an
        // empty text that compares equal.
        if (t.isNull())
            ins.addNullParam();
        else
            ins.addTextParam(t);
        if (i % 7 == 2)
            ins.addNullParam();
        else
            ins.addBlobParam(blobOf(i));
        db.executeThrow(ins);
    }
    db.commitTran();

    QList<int> keptAt;
    QStringList keptTexts;
    QList<QByteArray> keptBlobs;
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT i, t, b FROM v ORDER BY i"));
    const QString tName = QStringLiteral("t"), bName = QStringLiteral("b");
    int i = 0;
    while (c.moveNext()) {
        QCOMPARE(c.getInt(QStringLiteral("i")), i);
        QString t = byName ? c.getText(tName) : c.textAt(1);
        QByteArray b = byName ? c.getBlob(bName) : c.blobAt(2);
        QCOMPARE(t, textOf(i));
        QCOMPARE(b, blobOf(i));
        // Copies of QString and QByteArray share their data, so the lists hold the very memory the
        // cursor gave out. The loop at the end finds out whether later rows were written into it.
        if (keepEvery && i % keepEvery == 0) {
            keptAt << i;
            keptTexts << t;
            keptBlobs << b;
        }
        // Writes into the values just received and reads the same row again, which must still give
        // the stored values and not the # sign. Empty values are left out because they have no
        // first element to change.
        if (changeThem && !t.isEmpty() && !b.isEmpty()) {
            t[0] = QLatin1Char('#');
            b[0] = '#';
            QCOMPARE((byName ? c.getText(tName) : c.textAt(1)), textOf(i));
            QCOMPARE((byName ? c.getBlob(bName) : c.blobAt(2)), blobOf(i));
        }
        ++i;
    }
    QCOMPARE(i, kRows);
    // Runs after the cursor has passed its last row, so the kept values have outlasted each later
    // read.
    for (int k = 0; k < keptAt.size(); ++k) {
        QCOMPARE(keptTexts.at(k), textOf(keptAt.at(k)));
        QCOMPARE(keptBlobs.at(k), blobOf(keptAt.at(k)));
    }
}

void tst_Sqlite3DB::manyValuesInOneStatement()
{
    // More values than a statement keeps without an allocation, and a copy of
    // the statement that runs after the original has gone.
    constexpr int kColumns = 60;
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    QStringList cols;
    QStringList marks;
    for (int k = 0; k < kColumns; ++k) {
        cols << QStringLiteral("c%1").arg(k);
        marks << QStringLiteral("?");
    }
    db.executeThrow(Sqlite3Sql(QStringLiteral("CREATE TABLE w (%1)").arg(cols.join(QLatin1Char(',')))));
    // Computes the value of one cell, so that writing and checking use the same rule. The kinds
    // take turns with k: text, blob, integer, non-ASCII text. Row 1, column 6 is an integer,
    // 1000000007 + 6 = 1000000013.
    const auto value = [](int row, int k) -> QVariant {
        switch (k % 4) {
        case 0:
            return QStringLiteral("text %1 of row %2, ").arg(k).arg(row).repeated(k % 5 + 1);
        case 1:
            return QByteArray(k + row, char(k));
        case 2:
            return qint64(row) * 1000000007LL + k;
        default:
            return QString::fromUtf8("Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC ").repeated(k);
        }
    };
    const QString insert = QStringLiteral("INSERT INTO w VALUES (%1)").arg(marks.join(QLatin1Char(',')));
    for (int row = 0; row < 3; ++row) {
        // Declared outside the block in which sql is filled. The statement that runs is a copy
        // whose source has been destroyed, so the copy must own its text and its sixty values.
        Sqlite3Sql copy;
        {
            Sqlite3Sql sql(insert);
            for (int k = 0; k < kColumns; ++k) {
                const QVariant v = value(row, k);
                if (v.typeId() == QMetaType::QString)
                    sql.addTextParam(v.toString());
                else if (v.typeId() == QMetaType::QByteArray)
                    sql.addBlobParam(v.toByteArray());
                else
                    sql.addInt64Param(v.toLongLong());
            }
            copy = sql;
        }
        db.executeThrow(copy);
    }
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("SELECT * FROM w ORDER BY rowid"));
    for (int row = 0; row < 3; ++row) {
        QVERIFY(c.moveNext());
        const Sqlite3Row got = c.getRow();
        for (int k = 0; k < kColumns; ++k)
            QCOMPARE(got.val(cols.at(k)), value(row, k));
    }
    QVERIFY(!c.moveNext());
}

void tst_Sqlite3DB::statementTextsOfEveryLength()
{
    // Texts kept inside the statement and shared ones, each run several times
    // beside another of the same length that differs only at its end.
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    // Around 192 the lengths go up in single steps, which catches a mistake by one at the limit
    // between the two ways of keeping a text.
    for (const int length : { 24, 191, 192, 193, 400 }) {
        QList<Sqlite3Sql> sqls;
        for (int v = 1; v <= 2; ++v) {
            const QByteArray head("SELECT ? AS v,");
            const QByteArray tail = QByteArray::number(v);
            // Fills the middle with spaces, which SQL ignores. For length 24 the head takes 14
            // characters and the digit 1, so 9 spaces stand between them. The two texts of one
            // length differ only in their last character.
            const QByteArray text = head + QByteArray(length - head.size() - tail.size(), ' ') + tail;
            QCOMPARE(text.size(), qsizetype(length));
            sqls << Sqlite3Sql(text.constData());
            QCOMPARE(sqls.last().sql(), text);
        }
        for (int round = 0; round < 4; ++round) {
            for (int v = 1; v <= 2; ++v) {
                // Works on a copy because each run adds a parameter. The statement in the list
                // must stay without one, or the next round would pass two values for one question
                // mark.
                Sqlite3Sql sql = sqls.at(v - 1);
                sql.addIntParam(round);
                Sqlite3Cursor c = db.queryThrow(sql);
                QVERIFY(c.moveNext());
                QCOMPARE(c.getInt(QStringLiteral("v")), round);
                // The second column is the digit at the end of the text. If one text were taken
                // for the other, this would give the wrong one of 1 and 2.
                QCOMPARE(c.intAt(1), v);
            }
        }
    }
}

void tst_Sqlite3DB::cursorsEndInAnyOrder_data()
{
    QTest::addColumn<QList<int>>("order"); // of the three cursors' ends; -1: the connection closes there
    QTest::newRow("in order") << QList<int> { 0, 1, 2, -1 };
    QTest::newRow("backwards") << QList<int> { 2, 1, 0, -1 };
    QTest::newRow("middle first") << QList<int> { 1, 0, 2, -1 };
    QTest::newRow("closed first") << QList<int> { -1, 1, 2, 0 };
    QTest::newRow("closed between") << QList<int> { 1, -1, 0, 2 };
    QTest::newRow("closed last but one") << QList<int> { 0, 2, -1, 1 };
}

// Three cursors are open on one connection and end in the order of the row, with the close of the
// connection somewhere among them. The connection and the cursors have to let go of each other
// whichever goes first.
void tst_Sqlite3DB::cursorsEndInAnyOrder()
{
    QFETCH(QList<int>, order);
    Sqlite3DB db;
    db.openThrow(dbPath(), 6);
    db.executeThrow(Sqlite3Sql("CREATE TABLE t (n INTEGER)"));
    for (int n = 1; n <= 3; ++n)
        db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (?)").addIntParam(n));
    std::vector<std::unique_ptr<Sqlite3Cursor>> cursors;
    // The first and third text are the same, so two cursors run one text at the same time and each
    // needs a position of its own. The second one doubles n to be told apart: on their first rows
    // they read 1, 2 and 1.
    const char* const queries[]
        = { "SELECT n FROM t ORDER BY n", "SELECT n * 2 AS n FROM t ORDER BY n", "SELECT n FROM t ORDER BY n" };
    for (const char* q : queries) {
        cursors.push_back(std::make_unique<Sqlite3Cursor>(db.queryThrow(Sqlite3Sql(q))));
        QVERIFY(cursors.back()->moveNext());
    }
    for (const int k : order) {
        if (k >= 0) {
            cursors[size_t(k)].reset();
            continue;
        }
        // The cursors left stand on their rows; once closed, each fails once, then has no rows.
        for (size_t other = 0; other < cursors.size(); ++other) {
            if (cursors[other])
                QCOMPARE(cursors[other]->getInt(QStringLiteral("n")), other == 1 ? 2 : 1);
        }
        // Closes while the remaining cursors are on their rows. Those already ended are null
        // pointers and are skipped in the loops around this call.
        db.close();
        for (const auto& left : cursors) {
            if (!left)
                continue;
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, left->moveNext());
            QVERIFY(!left->moveNext());
        }
    }
    QVERIFY(!db.isOpen());
    db.openThrow(dbPath(), 2);
    Sqlite3Cursor again = db.queryThrow(Sqlite3Sql(queries[0]));
    QVERIFY(again.moveNext());
    QCOMPARE(again.getInt(QStringLiteral("n")), 1);
}

// How a child process ended and what it printed.
struct ChildEnd
{
    int signal = 0; // the signal that ended it; 0 when it exited
    // Stays -1 when the child could not be started or waited for, or was ended by a signal. It
    // then matches neither a normal exit nor the codes 3 and 4 used below.
    int exitCode = -1;
    QByteArray output; // standard output and error
};

// Runs body in a child process of this one, which then exits with 0 (3 when
// body threw).
static ChildEnd inChild(const std::function<void()>& body)
{
    ChildEnd end;
    int fds[2];
    if (pipe(fds) != 0)
        return end;
    // The child gets a copy of the stdio buffers. Text still waiting in them could be written a
    // second time from there, into the pipe that is meant for the child's own output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Both streams go into the one pipe, so whichever of them a message is written to, the
        // parent can find it in output.
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // Qt Test's own handler would report the abort as the test's crash.
        ::signal(SIGABRT, SIG_DFL);
        int code = 0;
        try {
            body();
        } catch (...) {
            code = 3;
        }
        // _exit() ends the child without exit handlers or static destructors, which belong to the
        // test program it was copied from. Returning instead would let the child run on through
        // the remaining tests.
        _exit(code);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return end;
    }
    char buffer[4096];
    ssize_t n = 0;
    // The end of the pipe is reached only once each writing end is closed, and so the parent
    // closes its own before the loop. Reading comes before waitpid(), because a child with more
    // output than the pipe holds would otherwise wait for a reader while the parent waits for it.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        end.output.append(buffer, qsizetype(n));
    ::close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return end;
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        end.exitCode = WEXITSTATUS(status);
    return end;
}

void tst_Sqlite3DB::connectionServesTheThreadThatOpenedIt_data()
{
    QTest::addColumn<int>("mode");
    // What a second thread does with a connection the first opened; the
    // first opens it, runs a statement and, for "step", starts a cursor.
    QTest::addColumn<QString>("use");
    QTest::addColumn<bool>("stops"); // the program is stopped

    // Five uses in two modes give ten rows. The result must not depend on whether SQLite has a
    // mutex for the connection; only the use decides.
    for (const int mode : { Sqlite3DB::OpenReadWrite, Sqlite3DB::OpenReadWriteOneThread }) {
        const QString m = mode == Sqlite3DB::OpenReadWrite ? QStringLiteral("mutex") : QStringLiteral("no mutex");
        QTest::newRow(qPrintable(m + QStringLiteral(", query prepared"))) << mode << QStringLiteral("query") << true;
        QTest::newRow(qPrintable(m + QStringLiteral(", statement run"))) << mode << QStringLiteral("run") << true;
        QTest::newRow(qPrintable(m + QStringLiteral(", cursor stepped"))) << mode << QStringLiteral("step") << true;
        QTest::newRow(qPrintable(m + QStringLiteral(", own connection"))) << mode << QStringLiteral("own") << false;
        QTest::newRow(qPrintable(m + QStringLiteral(", nothing"))) << mode << QStringLiteral("nothing") << false;
    }
}

// Only the thread that opened a connection uses it; in the builds that check
// (debug and sanitizer builds), another thread that prepares, runs or steps
// a statement on it stops the program and says what happened.
void tst_Sqlite3DB::connectionServesTheThreadThatOpenedIt()
{
    QFETCH(int, mode);
    QFETCH(QString, use);
    QFETCH(bool, stops);
    // Only the rows that expect a stop are skipped. Those with a connection of their own, or with
    // an idle second thread, must pass in any build.
    if (stops && !VM_SQLITE_OWNER_CHECKS)
        QSKIP("this build does not check which thread uses a connection (a debug or sanitizer build does)");

    const QString path = dbPath(QStringLiteral("owner.db"));
    {
        // This connection is closed before the fork, and the child opens its own. SQLite does not
        // allow a connection to be carried over into a child process.
        Sqlite3DB maker;
        maker.openThrow(path, Sqlite3DB::OpenReadWriteCreate);
        maker.executeThrow(Sqlite3Sql("CREATE TABLE t (n INTEGER)"));
        maker.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (1), (2)"));
    }
    // The body runs in the child and cannot use the QVERIFY macros to report to the parent. It
    // throws instead, which inChild() turns into exit code 3.
    const ChildEnd end = inChild([&] {
        Sqlite3DB db;
        db.openThrow(path, mode);
        // Adds the third row, which is why the second thread's own connection has to count 3.
        db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (3)"));
        Sqlite3Cursor rows = db.queryThrow(Sqlite3Sql("SELECT n FROM t ORDER BY n"));
        if (!rows.moveNext())
            throw std::runtime_error("no first row");
        std::thread other([&] {
            if (use == QLatin1String("query"))
                db.queryThrow(Sqlite3Sql("SELECT count(*) FROM t"));
            else if (use == QLatin1String("run"))
                db.executeThrow(Sqlite3Sql("INSERT INTO t VALUES (4)"));
            else if (use == QLatin1String("step"))
                rows.moveNext();
            else if (use == QLatin1String("own")) {
                Sqlite3DB mine;
                mine.openThrow(path, mode);
                Sqlite3Cursor c = mine.queryThrow(Sqlite3Sql("SELECT count(*) AS n FROM t"));
                // Ends the whole child with a code of its own. An exception that left the thread's
                // function would call std::terminate() and look like the abort that other rows
                // expect.
                if (!c.moveNext() || c.getInt(QStringLiteral("n")) != 3)
                    std::_Exit(4);
            }
        });
        // The thread uses db and rows by reference, so it must have ended before they are used
        // again here or destroyed.
        other.join();
        // Back on the thread that opened it, the connection serves again.
        if (!rows.moveNext() || rows.getInt(QStringLiteral("n")) != 2)
            throw std::runtime_error("no second row");
    });
    if (!stops) {
        QVERIFY2(end.signal == 0 && end.exitCode == 0, end.output.constData());
        return;
    }
    // SIGABRT alone is not enough, since an uncaught exception in the second thread ends the child
    // in the same way. The text in the output shows that the ownership check was the cause.
    QVERIFY2(end.signal == SIGABRT, end.output.constData());
    // Running a statement prepares it first, so the run and query cases are stopped at the same
    // point and share one wording. Only the cursor, whose statement is already prepared, gets as
    // far as reading a row.
    const QByteArray what = use == QLatin1String("step") ? "a row read" : "a statement prepared";
    const QByteArray said
        = what + " on the connection to \"" + path.toLocal8Bit() + "\" from a thread other than the one that opened it";
    QVERIFY2(end.output.contains(said), end.output.constData());
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc output is
// included after it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_Sqlite3DB)
#include "tst_Sqlite3DB.moc"
