/*
 * Checks the pass behind IOSKikDb::updateMsgZSortAndDbStatThrow, which numbers a chat's messages
 * in ZINTERNALID and rewrites the marks and counters that go with that order. A store test builds
 * a database in a temporary folder with MirrorBuilder, runs the pass on it and then questions the
 * file through the sqlite3 shell, so another program than the writer judges the result. Rows must
 * be handed to the builder before writeThrow(), and the pass must be over before the shell reads.
 * compare() needs no store: it calls the ordering function directly.
 */
#include "kikapp/IOSKikDb.h"

#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using KikFixture::MirrorBuilder;

namespace {

// Joins the printed rows with newlines, so one string comparison covers a result of several rows.
// A statement that prints nothing gives an empty string.
QString one(const QString& dbPath, const QString& sql)
{
    return TestTools::sqlite3Lines(dbPath, sql).join(QLatin1Char('\n'));
}

void runPass(const QString& root)
{
    // The database object is destroyed on return, before the caller opens the same file with the
    // shell.
    IOSKikDb db { QDir(root) };
    db.updateMsgZSortAndDbStatThrow();
}

// Chat 10 (extra row 1) with the given messages, (Z_PK, time) each.
void oneChat(MirrorBuilder& b, const QList<QPair<qint64, double>>& msgs)
{
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addChat(10, 1);
    // ZCHAT ties extra row 1 to chat 10; order() later expects that 1 in ZCHATEXTRA of the chat's
    // last message.
    b.rows.append(
        { QStringLiteral("ZKIKCHATEXTRA"), { { QStringLiteral("Z_PK"), 1 }, { QStringLiteral("ZCHAT"), 10 } } });
    for (const auto& m : msgs) {
        // The tests here use two to four messages, so the pass has no reason to give out 99: a row
        // it did not renumber would show.
        b.addMessage(m.first, 1, m.second).internalId = 99;
        b.chatMessages.append({ 10, m.first });
    }
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data runs before its
// namesake and fills the rows that QFETCH reads there.
class tst_IOSKikDbSort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void compare_data();
    void compare();
    void order_data();
    void order();
    void bookkeeping();
    void indexesKept_data();
    void indexesKept();
    void largeStoreWithTies();
    void failureLeavesStoreAsItWas();
};

void tst_IOSKikDbSort::initTestCase()
{
    // A skip in initTestCase() skips the tests after it as well, compare() included.
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is needed as a judge (scripts/install-deps.sh installs it)");
}

// The rows pin down a rule of two parts: keys at most 10 apart with times at most 60 s apart are
// ordered by Z_PK, other pairs by time. So 110 at 0 s against 100 at 60 s is still inside the
// window and 110 is not less, while 111 against 100 is outside it and 0 s comes before 60 s.
void tst_IOSKikDbSort::compare_data()
{
    QTest::addColumn<qint64>("pkA");
    QTest::addColumn<double>("tA");
    QTest::addColumn<qint64>("pkB");
    QTest::addColumn<double>("tB");
    QTest::addColumn<bool>("less");

    QTest::newRow("close: by Z_PK") << qint64(100) << 30.0 << qint64(101) << 0.0 << true;
    QTest::newRow("close, reversed") << qint64(101) << 0.0 << qint64(100) << 30.0 << false;
    QTest::newRow("window edges: 10 and 60") << qint64(110) << 0.0 << qint64(100) << 60.0 << false;
    QTest::newRow("pk 11 apart: by time") << qint64(111) << 0.0 << qint64(100) << 60.0 << true;
    QTest::newRow("61 s apart: by time") << qint64(100) << 61.0 << qint64(101) << 0.0 << false;
    // Sorting needs a strict order, in which an entry never comes before its equal.
    QTest::newRow("equal") << qint64(5) << 1.0 << qint64(5) << 1.0 << false;
    // The distance between these keys does not fit into a qint64, so a plain subtraction would
    // overflow. The smaller key also has the earlier time, so both parts of the rule give true.
    QTest::newRow("extreme keys") << qint64(std::numeric_limits<qint64>::min()) << 1.0
                                  << qint64(std::numeric_limits<qint64>::max()) << 2.0 << true;
}

void tst_IOSKikDbSort::compare()
{
    QFETCH(qint64, pkA);
    QFETCH(double, tA);
    QFETCH(qint64, pkB);
    QFETCH(double, tB);
    QFETCH(bool, less);
    IOSKikMsgSortInfo a;
    a.msgPk = pkA;
    a.timestamp = tA;
    IOSKikMsgSortInfo b;
    b.msgPk = pkB;
    b.timestamp = tB;
    QCOMPARE(compareIOSKikMsgSortInfoAsc(a, b), less);
}

void tst_IOSKikDbSort::order_data()
{
    QTest::addColumn<QList<qint64>>("pks");
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QList<qint64>>("order"); // Z_PKs by ZINTERNALID; empty: any permutation

    // By time alone 102 (20 s) would come before 101 (30 s); with keys 1 apart Z_PK decides.
    QTest::newRow("close together: by Z_PK")
        << QList<qint64> { 100, 101, 102 } << QList<double> { 0, 30, 20 } << QList<qint64> { 100, 101, 102 };
    QTest::newRow("far apart: by time") << QList<qint64> { 5, 500 } << QList<double> { 1000, 10 }
                                        << QList<qint64> { 500, 5 };
    // 1 comes before 5 by key (4 apart, 50 s), 5 before 20 by time (15 apart, 50 against 60), and
    // 20 before 1 by time (19 apart, 60 against 100). No order satisfies the three, so order()
    // checks just the numbering and the marks.
    QTest::newRow("a cycle of three") << QList<qint64> { 1, 5, 20 } << QList<double> { 100, 50, 60 } << QList<qint64>();
}

void tst_IOSKikDbSort::order()
{
    QFETCH(QList<qint64>, pks);
    QFETCH(QList<double>, times);
    QFETCH(QList<qint64>, order);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    QList<QPair<qint64, double>> msgs;
    for (int i = 0; i < pks.size(); ++i)
        msgs.append({ pks.at(i), times.at(i) });
    oneChat(b, msgs);
    b.writeThrow();
    runPass(dir.path());

    const QString s = b.storePath();
    const QStringList byId
        = TestTools::sqlite3Lines(s, QStringLiteral("select Z_PK from ZKIKMESSAGE order by ZINTERNALID"));
    QCOMPARE(one(s,
                 QStringLiteral("select group_concat(ZINTERNALID) from (select ZINTERNALID from ZKIKMESSAGE "
                                "order by ZINTERNALID)")),
        pks.size() == 3 ? QStringLiteral("0,1,2") : QStringLiteral("0,1"));
    if (!order.isEmpty()) {
        QStringList want;
        for (qint64 pk : order)
            want.append(QString::number(pk));
        QCOMPARE(byId, want);
    }
    // The last one carries the chat's marks; the others have none.
    const QString last = byId.last();
    // quote() turns NULL into text; without it one NULL would make the whole joined row NULL.
    QCOMPARE(one(s,
                 QStringLiteral("select Z_PK||':'||quote(ZCHATEXTRA)||':'||quote(ZLASTMESSAGECHAT) from ZKIKMESSAGE "
                                "where ZCHATEXTRA is not null or ZLASTMESSAGECHAT is not null")),
        last + QStringLiteral(":1:10"));
    // The expected time is read back through the same shell, so both sides are printed in the same
    // number format.
    QCOMPARE(one(s, QStringLiteral("select ZLASTMESSAGE, ZDATEUPDATED from ZKIKCHAT")),
        last + QLatin1Char('|') + one(s, QStringLiteral("select ZTIMESTAMP from ZKIKMESSAGE where Z_PK=") + last));
    QCOMPARE(one(s, QStringLiteral("select ZLASTSEENMESSAGE from ZKIKCHATEXTRA")), last);
}

void tst_IOSKikDbSort::bookkeeping()
{
    // Chat 10 holds messages 1 and 3, chat 20 holds 2, 3 and 4. Their times are at least 1000 s
    // apart, so time decides and the numbers are 0, 1 and 0, 1, 2: message 3 gets 1 from either
    // chat.
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addUser(2, QStringLiteral("b@talk.kik.com"));
    b.addChat(10, 1);
    b.addChat(20, 2); // no extra row
    b.addChat(30, 2); // no messages
    b.rows.append(
        { QStringLiteral("ZKIKCHATEXTRA"), { { QStringLiteral("Z_PK"), 7 }, { QStringLiteral("ZCHAT"), 10 } } });
    b.rows.append(
        { QStringLiteral("ZKIKUSEREXTRA"), { { QStringLiteral("Z_PK"), 41 }, { QStringLiteral("ZUSER"), 1 } } });
    // Kik's own numbering is replaced; message 3 is in both chats, message 9 in none.
    const QList<qint64> pks { 1, 2, 3, 4, 9 };
    for (qint64 pk : pks)
        b.addMessage(pk, 1, 1000.0 * pk).internalId = 50 + pk;
    b.chatMessages = { { 10, 1 }, { 10, 3 }, { 20, 2 }, { 20, 3 }, { 20, 4 } };
    b.writeThrow();
    // Clears the counters first, so the values checked at the end must come from the pass.
    QCOMPARE(one(b.storePath(), QStringLiteral("update Z_PRIMARYKEY set Z_MAX=0")), QString());
    runPass(dir.path());

    const QString s = b.storePath();
    // No chat links message 9, so it keeps its starting number 50 + 9 = 59. Message 4 is the last
    // of chat 20 but gets no ZCHATEXTRA, as that chat has no extra row.
    QCOMPARE(one(s,
                 QStringLiteral("select Z_PK, ZINTERNALID, quote(ZCHATEXTRA), quote(ZLASTMESSAGECHAT) from "
                                "ZKIKMESSAGE where Z_PK in (1,2,4,9) order by Z_PK")),
        QStringLiteral("1|0|NULL|NULL\n2|0|NULL|NULL\n4|2|NULL|20\n9|59|NULL|NULL"));
    // Message 3: second in chat 10 (its last) and in chat 20 (not its last);
    // the chat visited later decides.
    const QString m3 = one(s,
        QStringLiteral("select ZINTERNALID, quote(ZCHATEXTRA), quote(ZLASTMESSAGECHAT) from "
                       "ZKIKMESSAGE where Z_PK=3"));
    // If chat 10 is visited later, its marks 7 and 10 stay; if chat 20 is, it clears them, because
    // its last message is 4. Both are accepted, so the order of the chats is left open.
    QVERIFY2(m3 == QStringLiteral("1|7|10") || m3 == QStringLiteral("1|NULL|NULL"), qPrintable(m3));
    QCOMPARE(
        one(s, QStringLiteral("select Z_PK, quote(ZLASTMESSAGE), quote(ZDATEUPDATED) from ZKIKCHAT order by Z_PK")),
        QStringLiteral("10|3|3000\n20|4|4000\n30|NULL|0")); // whole seconds: numeric affinity
    QCOMPARE(one(s, QStringLiteral("select ZLASTSEENMESSAGE from ZKIKCHATEXTRA")), QStringLiteral("3"));
    // Z_MAX becomes the highest Z_PK in the entity's table, such as 30 for the chats 10, 20 and
    // 30, and NULL for a table without rows.
    QCOMPARE(one(s, QStringLiteral("select Z_NAME, quote(Z_MAX) from Z_PRIMARYKEY order by Z_NAME")),
        QStringLiteral("KikAttachment|NULL\nKikAttachmentExtra|NULL\nKikChat|30\nKikChatExtra|7\n"
                       "KikMessage|9\nKikUser|2\nKikUserExtra|41"));
    QCOMPARE(one(s, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

void tst_IOSKikDbSort::indexesKept_data()
{
    QTest::addColumn<QStringList>("indexes");
    // Keep the names in alphabetical order: indexesKept() compares them with a list that the query
    // sorts by name.
    QTest::newRow("all three") << QStringList { QStringLiteral("ZKIKMESSAGE_ZCHATEXTRA_INDEX"),
        QStringLiteral("ZKIKMESSAGE_ZINTERNALID_INDEX"), QStringLiteral("ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX") };
    QTest::newRow("only internal id") << QStringList { QStringLiteral("ZKIKMESSAGE_ZINTERNALID_INDEX") };
    QTest::newRow("none") << QStringList();
}

void tst_IOSKikDbSort::indexesKept()
{
    QFETCH(QStringList, indexes);
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.messageIndexes = QSet<QString>(indexes.cbegin(), indexes.cend());
    oneChat(b, { { 1, 5.0 }, { 2, 6.0 } });
    b.writeThrow();
    runPass(dir.path());
    QCOMPARE(TestTools::sqlite3Lines(b.storePath(),
                 QStringLiteral("select name from sqlite_master where type='index' "
                                "and tbl_name='ZKIKMESSAGE' order by name")),
        indexes);
    // This also compares index entries with the table's rows, so an index kept by name but out of
    // step with the new numbers would be reported.
    QCOMPARE(one(b.storePath(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

// Many equal and nearly equal keys: the comparator answers in cycles and
// ties; the pass must still number every chat's messages 0..n-1 once.
void tst_IOSKikDbSort::largeStoreWithTies()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    const int chats = 50;
    // The times below take 21 values (7 times 3), so the 2000 messages of a chat are full of ties.
    const int perChat = 2000;
    for (int c = 1; c <= chats; ++c)
        b.addChat(c, 1);
    for (int i = 0; i < chats * perChat; ++i) {
        const int pk = i + 1;
        // Times in a few clusters, equal within each, and neighbours 5 s apart.
        b.addMessage(pk, 1, (pk % 7) * 40.0 + (pk % 3) * 5.0);
        // 7919 shares no factor with 50, so fifty messages in a row go to fifty different chats
        // and each chat ends with exactly 2000. The product stays below 800 million and fits an
        // int.
        b.chatMessages.append({ 1 + (i * 7919) % chats, pk });
    }
    b.writeThrow();
    runPass(dir.path());
    const QString s = b.storePath();
    // A chat counts when its n numbers are distinct, start at 0 and end at n-1, which leaves no
    // room for a gap or a repeat.
    QCOMPARE(one(s,
                 QStringLiteral("select count(*) from (select cm.Z_2CHAT as c, count(*) as n, "
                                "count(distinct m.ZINTERNALID) as d, min(m.ZINTERNALID) as lo, "
                                "max(m.ZINTERNALID) as hi from ZKIKMESSAGE m join Z_2MESSAGES cm on "
                                "cm.Z_5MESSAGES=m.Z_PK group by cm.Z_2CHAT) where n=d and lo=0 and hi=n-1 "
                                "and n=%1")
                     .arg(perChat)),
        QString::number(chats));
    QCOMPARE(one(s, QStringLiteral("select count(*) from ZKIKMESSAGE where ZLASTMESSAGECHAT is not null")),
        QString::number(chats));
}

void tst_IOSKikDbSort::failureLeavesStoreAsItWas()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    oneChat(b, { { 1, 5.0 }, { 2, 6.0 }, { 3, 7.0 }, { 4, 8.0 } });
    b.writeThrow();
    const QString s = b.storePath();
    // RAISE(ABORT) undoes just the statement that hit the trigger. Whatever the pass wrote earlier
    // has to be rolled back by the pass itself, and the comparison of the two dumps tests that.
    QCOMPARE(one(s,
                 QStringLiteral("CREATE TRIGGER fail_midway BEFORE UPDATE OF ZINTERNALID ON ZKIKMESSAGE "
                                "WHEN NEW.Z_PK = 3 BEGIN SELECT RAISE(ABORT, 'injected failure'); END")),
        QString());
    const QString before = one(s, QStringLiteral(".dump"));
    // Makes sure that the dump shows this index; otherwise a pass that dropped it and then failed
    // could go unnoticed.
    QVERIFY(before.contains(QLatin1String("ZKIKMESSAGE_ZINTERNALID_INDEX")));
    {
        // The inner block destroys the database object before the shell dumps the store again.
        IOSKikDb db { QDir(dir.path()) };
        try {
            db.updateMsgZSortAndDbStatThrow();
            QFAIL("the injected failure must reach the caller");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("injected failure")), e.what());
        }
    }
    QCOMPARE(one(s, QStringLiteral(".dump")), before);
}

QTEST_GUILESS_MAIN(tst_IOSKikDbSort)
#include "tst_IOSKikDbSort.moc"
