/*
 * Checks the writing side of IOSKikDb: the rows it adds for users, chats, messages and
 * attachments, and the look-ups that must find them again. The tests build a store with
 * MirrorBuilder and write through IOSKikDb, and nearly all of them read the result with the
 * sqlite3 shell, so that a mistake shared by its writer and reader cannot hide. Keys flow from one
 * step to the next: a user's key goes into its chat, and the keys of chat and message go into the
 * link between them. Finding returns 0 for no row, and inserting returns the new primary key. The
 * last test runs the whole chain and loads the store back.
 */
#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QTemporaryDir>
#include <QtTest>

using KikFixture::MirrorBuilder;

namespace {

// Gives the result as the shell prints it: columns parted by "|", rows by a line break. NULL
// prints as nothing, just like an empty text, which is why queries wrap a column in quote() or
// typeof() where the difference matters.
QString one(const QString& dbPath, const QString& sql)
{
    return TestTools::sqlite3Lines(dbPath, sql).join(QLatin1Char('\n'));
}

// Fixed to UTC so that the expected seconds do not depend on the time zone of the machine.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// An empty store of the fixture with one person (Z_PK 1) and one group (2).
void emptyStore(MirrorBuilder& b)
{
    // With keys 1 and 2 taken, the next user inserted gets 3, a number the tests below rely on.
    // Changes to the builder must be made before this helper is called, as it ends by writing the
    // store.
    b.addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
    b.addUser(2, QStringLiteral("1100g_x@groups.kik.com"), QStringLiteral("Group"));
    b.writeThrow();
}

} // namespace

// The private slots run in the order of their declaration, after initTestCase.
class tst_IOSKikDbInsert : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void insertUser_data();
    void insertUser();
    void chats();
    void insertMessage_data();
    void insertMessage();
    void groupSender();
    void stanzaIdsInMemory();
    void missingEntityAndLinks();
    void storeThatCannotBeWritten();
    void roundTrip();
};

void tst_IOSKikDbInsert::initTestCase()
{
    // A skip raised in initTestCase skips every test of the class, not just this function.
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is needed as a judge (scripts/install-deps.sh installs it)");
}

void tst_IOSKikDbInsert::insertUser_data()
{
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<bool>("isGroup");
    QTest::addColumn<QString>("groupTab");
    QTest::addColumn<qint64>("photoMs"); // -1: no photo time
    // Z_ENT|Z_OPT|ZFLAGS|ZINTERNALID|ZPRESENCE|ZTYPE|ZDISPLAYNAMEASCII|quote(ZGROUPTAG)|typeof(ZPPTIMESTAMP)|ZPPTIMESTAMP
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("extra"); // Z_ENT|Z_OPT|ZLOCALFLAGS

    // The ASCII name is upper-cased and loses what is not ASCII: "Café Noir 2" becomes "CAF NOIR
    // 2", with no "E" put in for the accented letter. The flags are 257 for a person and 9 for a
    // group, the same in the user row and its extra row. The photo time is stored as text, in
    // milliseconds.
    QTest::newRow("person, accented name, photo time")
        << QStringLiteral("Café Noir 2") << false << QString() << qint64(1700000000123LL)
        << QStringLiteral("8|2|257|0|1|1|CAF NOIR 2|NULL|text|1700000000123") << QStringLiteral("9|7|257");
    // The emoji vanishes but the spaces on both sides stay, hence the two blanks in "FUN  CLUB!".
    // Without a photo time the column is NULL, seen as "null" from typeof and then as nothing.
    QTest::newRow("group with tag, outside the BMP")
        << QStringLiteral("Fun \U0001F600 club!") << true << QStringLiteral("#fun") << qint64(-1)
        << QStringLiteral("8|2|9|0|1|1|FUN  CLUB!|'#fun'|null|") << QStringLiteral("9|7|9");
    // ZDISPLAYNAMEASCII is printed without quote(), so this row accepts an empty text as well as
    // NULL there.
    QTest::newRow("empty name") << QString() << false << QString() << qint64(-1)
                                << QStringLiteral("8|2|257|0|1|1||NULL|null|") << QStringLiteral("9|7|257");
}

// Adds one user and checks three things: the returned key, the columns of the user row, and the
// extra row that goes with it.
void tst_IOSKikDbInsert::insertUser()
{
    QFETCH(QString, displayName);
    QFETCH(bool, isGroup);
    QFETCH(QString, groupTab);
    QFETCH(qint64, photoMs);
    QFETCH(QString, row);
    QFETCH(QString, extra);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    emptyStore(b);
    _KikUser u;
    u.display_name = displayName;
    u.jid = QStringLiteral("new_y@talk.kik.com");
    u.user_name = QStringLiteral("newy");
    u.photo_url = QStringLiteral("http://pp.example.test/y");
    u.group_tab = groupTab;
    u.is_group = isGroup;
    // Otherwise photo_ts stays an invalid QDateTime, which must be stored as NULL and not as some
    // time.
    if (photoMs >= 0)
        u.photo_ts = QDateTime::fromMSecsSinceEpoch(photoMs, Qt::UTC);

    qint64 pk = 0;
    {
        // The block ends the life of db before the shell reads the file.
        IOSKikDb db { QDir(dir.path()) };
        QCOMPARE(db.findUserThrow(&u), 0);
        // A null pointer adds no row: the insert that follows still gets key 3, right after the
        // fixture's two users.
        QCOMPARE(db.insertUserThrow(nullptr), 0);
        pk = db.insertUserThrow(&u);
        QCOMPARE(pk, 3);
        QCOMPARE(db.findUserThrow(&u), pk);
    }
    const QString s = b.storePath();
    QCOMPARE(one(s,
                 QStringLiteral("select Z_ENT,Z_OPT,ZFLAGS,ZINTERNALID,ZPRESENCE,ZTYPE,ZDISPLAYNAMEASCII,"
                                "quote(ZGROUPTAG),typeof(ZPPTIMESTAMP),ZPPTIMESTAMP from ZKIKUSER where Z_PK=3")),
        row);
    QCOMPARE(one(s, QStringLiteral("select ZDISPLAYNAME,ZJID,ZUSERNAME,ZPPURL from ZKIKUSER where Z_PK=3")),
        displayName + QStringLiteral("|new_y@talk.kik.com|newy|http://pp.example.test/y"));
    // The join asks for both directions, ZEXTRA pointing to the extra row and ZUSER pointing back.
    // If either link were wrong the query would return nothing and the comparison would fail.
    QCOMPARE(one(s,
                 QStringLiteral("select e.Z_ENT,e.Z_OPT,e.ZLOCALFLAGS from ZKIKUSER u join ZKIKUSEREXTRA e on "
                                "e.Z_PK=u.ZEXTRA and e.ZUSER=u.Z_PK where u.Z_PK=3")),
        extra);
}

// The chat flags are 274 for a person and 275 for a group. The store starts with a group chat
// carrying the person's value, to see when findChatThrow corrects it and when it leaves it alone.
void tst_IOSKikDbInsert::chats()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("ann_x@talk.kik.com"));
    b.addUser(2, QStringLiteral("1100g_x@groups.kik.com"));
    // Key 10 is the highest in use, so the next chat gets 11.
    b.addChat(10, 2).columns.append({ QStringLiteral("ZFLAGS"), 274 }); // a group chat flagged as a person's
    b.writeThrow();
    const QString s = b.storePath();

    _KikUser person;
    person.jid = QStringLiteral("ann_x@talk.kik.com");
    _KikUser group;
    group.jid = QStringLiteral("1100g_x@groups.kik.com");
    group.is_group = true;
    _KikChat personChat;
    personChat.user = &person;
    _KikChat groupChat;
    groupChat.user = &group;
    // Its user is left unset. Inserting such a chat returns 0, as for a null pointer, because
    // there is nothing to tell a person's chat from a group's.
    _KikChat noUser;

    IOSKikDb db { QDir(dir.path()) };
    QCOMPARE(db.findChatThrow(1, &personChat, true), 0);
    QCOMPARE(db.insertChatThrow(&noUser, 1), 0);
    QCOMPARE(db.insertChatThrow(nullptr, 1), 0);
    const qint64 c = db.insertChatThrow(&personChat, 1);
    QCOMPARE(c, 11);
    // The extra row takes key 1's place in its own table but is tied to the chat: ZEXTRA leads to
    // it and its ZCHAT leads back to 11.
    QCOMPARE(one(s,
                 QStringLiteral("select c.Z_ENT,c.Z_OPT,c.ZFLAGS,c.ZUSER,e.Z_ENT,e.Z_OPT,e.ZCHAT from ZKIKCHAT c "
                                "join ZKIKCHATEXTRA e on e.Z_PK=c.ZEXTRA where c.Z_PK=11")),
        QStringLiteral("2|3|274|1|3|10|11"));
    // Inserting a chat also updates the user's row, so that ZCHATUSER of user 1 now points to chat
    // 11. Both sides have to change together.
    QCOMPARE(one(s, QStringLiteral("select ZCHATUSER from ZKIKUSER where Z_PK=1")), QStringLiteral("11"));
    QCOMPARE(db.findChatThrow(1, &personChat, true), 11);

    // The flags are corrected only when asked, and only with the chat's user known.
    QCOMPARE(db.findChatThrow(2, &groupChat, false), 10);
    // The third argument asks for the correction, but this chat has no user and cannot say which
    // value is right, so 274 stays.
    QCOMPARE(db.findChatThrow(2, &noUser, true), 10);
    QCOMPARE(one(s, QStringLiteral("select ZFLAGS from ZKIKCHAT where Z_PK=10")), QStringLiteral("274"));
    // Now both conditions hold: the correction is asked for and the user is known to be a group.
    // The key returned is still 10, and only the flags change, from 274 to 275.
    QCOMPARE(db.findChatThrow(2, &groupChat, true), 10);
    QCOMPARE(one(s, QStringLiteral("select ZFLAGS from ZKIKCHAT where Z_PK=10")), QStringLiteral("275"));
    // A chat inserted for a group is expected to carry 275 from the start, without a correcting
    // look-up.
    const qint64 g = db.insertChatThrow(&groupChat, 2);
    QCOMPARE(one(s, QStringLiteral("select ZFLAGS from ZKIKCHAT where Z_PK=%1").arg(g)), QStringLiteral("275"));
}

// The expected rows depend on three things: sent or received, with or without a content id, and
// whether a received time is given.
void tst_IOSKikDbInsert::insertMessage_data()
{
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("contentId");
    QTest::addColumn<bool>("withAttachment");
    QTest::addColumn<QDateTime>("ts");
    QTest::addColumn<QDateTime>("recTs");
    // Z_ENT|Z_OPT|ZFLAGS|ZSTATE|ZSYSTEMSTATE|ZTYPE|quote(ZUSER)|ZRECEIVEDTIMESTAMP|ZTIMESTAMP|quote(ZBODY)|ZSTANZAID|quote(ZINTERNALID)
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("attachment"); // the attachment rows, empty when none

    const QDateTime t = utc(2020, 5, 1, 12, 0, 0);
    // Unix time of 2001-01-01 00:00 UTC, the moment from which Apple's stores count seconds. Noon
    // of 2020-05-01 is 1588334400 in Unix time and so 610027200 in the store.
    const double secs = 978307200;
    const QString ts = QString::number(t.toSecsSinceEpoch() - qint64(secs));
    // Here the two times differ: %1 is the received time, 610027205, and %2 the message's own,
    // 610027200. A sent message has state 30, system state 0 and type 2.
    QTest::newRow("sent text") << true << QString() << false << t << utc(2020, 5, 1, 12, 0, 5)
                               << QStringLiteral("5|3|0|30|0|2|NULL|%1|%2|'hello'|uid-1|NULL")
                                      .arg(t.toSecsSinceEpoch() + 5 - qint64(secs))
                                      .arg(ts)
                               << QString();
    // Without a valid received time the message's own time is stored in both columns. A received
    // message has state 16, system state 12 and type 1.
    QTest::newRow("received, no received time")
        << false << QString() << false << t << QDateTime()
        << QStringLiteral("5|3|0|16|12|1|NULL|%1|%1|'hello'|uid-1|NULL").arg(ts) << QString();
    // 900 ms past the start of 2001 must give 0. Rounding would give 1.
    QTest::newRow("fraction of a second dropped")
        << false << QString() << false << utc(2001, 1, 1, 0, 0, 0, 900) << QDateTime()
        << QStringLiteral("5|3|0|16|12|1|NULL|0|0|'hello'|uid-1|NULL") << QString();
    // With a content id ZFLAGS becomes 4 and the body is stored as NULL, although the message does
    // carry the text "hello". The attachment hash is empty, so no attachment row is expected.
    QTest::newRow("content id, empty attachment")
        << true << QStringLiteral("cid-1") << false << t << QDateTime()
        << QStringLiteral("5|3|4|30|0|2|NULL|%1|%1|NULL|uid-1|NULL").arg(ts) << QString();
    // The attachment row repeats the time and content id of the message and names it by key 1. The
    // last three numbers belong to its extra row, which points back to attachment 1.
    QTest::newRow("content id and attachment") << true << QStringLiteral("cid-1") << true << t << QDateTime()
                                               << QStringLiteral("5|3|4|30|0|2|NULL|%1|%1|NULL|uid-1|NULL").arg(ts)
                                               << QStringLiteral("1|1|4|0|0|0|6|1|%1|cid-1|4|1|1").arg(ts);
}

void tst_IOSKikDbInsert::insertMessage()
{
    QFETCH(bool, sent);
    QFETCH(QString, contentId);
    QFETCH(bool, withAttachment);
    QFETCH(QDateTime, ts);
    QFETCH(QDateTime, recTs);
    QFETCH(QString, row);
    QFETCH(QString, attachment);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    emptyStore(b);
    _KikMessage m;
    m.was_me = sent;
    m.uid = QStringLiteral("uid-1");
    m.body = QStringLiteral("hello");
    m.content_id = contentId;
    m.ts = ts;
    m.rec_ts = recTs;
    // A single entry is enough to make the hash non-empty, which is what separates this row from
    // the one before it.
    if (withAttachment)
        m.attachment.insert(QStringLiteral("string:app-name"), QStringLiteral("Gallery"));

    IOSKikDb db { QDir(dir.path()) };
    // Each row of the table starts with a new store that holds no messages, so the first key is 1.
    // The null pointer in between returns 0 and must not use up that key.
    QCOMPARE(db.findMessageThrow(m.uid), 0);
    QCOMPARE(db.insertMessageThrow(nullptr), 0);
    QCOMPARE(db.insertMessageThrow(&m), 1);
    QCOMPARE(db.findMessageThrow(m.uid), 1);
    const QString s = b.storePath();
    QCOMPARE(one(s,
                 QStringLiteral("select Z_ENT,Z_OPT,ZFLAGS,ZSTATE,ZSYSTEMSTATE,ZTYPE,quote(ZUSER),ZRECEIVEDTIMESTAMP,"
                                "ZTIMESTAMP,quote(ZBODY),ZSTANZAID,quote(ZINTERNALID) from ZKIKMESSAGE")),
        row);
    // Whole seconds: the TIMESTAMP column's numeric affinity keeps them as integers.
    QCOMPARE(one(s, QStringLiteral("select typeof(ZTIMESTAMP), typeof(ZRENDERINSTRUCTIONSET) from ZKIKMESSAGE")),
        QStringLiteral("integer|null"));
    // An inner join gives no lines where there is no attachment, which matches the empty text in
    // the table. Where there is one, it also proves that ZEXTRA leads to an existing row.
    QCOMPARE(one(s,
                 QStringLiteral("select a.Z_ENT,a.Z_OPT,a.ZFLAGS,a.ZINTERNALID,a.ZRETRYCOUNT,a.ZSTATE,a.ZTYPE,"
                                "a.ZMESSAGE,a.ZTIMESTAMP,a.ZCONTENT,x.Z_ENT,x.Z_OPT,x.ZATTACHMENT from "
                                "ZKIKATTACHMENT a join ZKIKATTACHMENTEXTRA x on x.Z_PK=a.ZEXTRA")),
        attachment);
}

// In a group the sender of a message is its target_user, stored in ZUSER. One sender is missing
// from the store and one is present, so the first must be added on the way and the second only
// looked up.
void tst_IOSKikDbInsert::groupSender()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    emptyStore(b);
    _KikUser known;
    known.jid = QStringLiteral("ann_x@talk.kik.com");
    _KikUser stranger;
    stranger.jid = QStringLiteral("new_z@talk.kik.com");
    stranger.display_name = QStringLiteral("Zed");
    _KikMessage a;
    a.uid = QStringLiteral("a");
    a.target_user = &stranger;
    // Has to come back as a blob with the same two bytes, shown as 0102 by hex(). The other
    // message sets nothing here and must get NULL, not an empty blob.
    a.render_ins = QByteArray("\x01\x02", 2);
    _KikMessage b2;
    b2.uid = QStringLiteral("b");
    b2.target_user = &known;

    IOSKikDb db { QDir(dir.path()) };
    // No user is inserted by the test itself: insertMessageThrow has to find or add the sender
    // before it writes the message row that refers to it.
    db.insertMessageThrow(&a);
    db.insertMessageThrow(&b2);
    const QString s = b.storePath();
    // The new sender was inserted, with its extra row, and is the first message's ZUSER.
    QCOMPARE(one(s,
                 QStringLiteral("select u.Z_PK,u.ZDISPLAYNAME,e.ZUSER from ZKIKUSER u join ZKIKUSEREXTRA e on "
                                "e.Z_PK=u.ZEXTRA where u.ZJID='new_z@talk.kik.com'")),
        QStringLiteral("3|Zed|3"));
    QCOMPARE(one(s,
                 QStringLiteral("select ZSTANZAID,ZUSER,typeof(ZRENDERINSTRUCTIONSET),hex(ZRENDERINSTRUCTIONSET) "
                                "from ZKIKMESSAGE order by Z_PK")),
        QStringLiteral("a|3|blob|0102\nb|1|null|"));
    // Two users from the fixture plus the stranger make 3. A fourth would mean that the known
    // sender had been added again.
    QCOMPARE(one(s, QStringLiteral("select count(*) from ZKIKUSER")), QStringLiteral("3"));
}

// The look-ups answered from memory are the query's, for ids the store held
// before and ids written since: the first row of a repeated id, ids compared
// exactly, and an empty id finding the row whose id is empty, never the one
// whose id is NULL.
void tst_IOSKikDbInsert::stanzaIdsInMemory()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
    // Rows 1 and 2 share an id on purpose, so a look-up of "dup" must give 1, the first of them.
    b.addMessage(1, 1, 10).stanzaId = QStringLiteral("dup");
    b.addMessage(2, 1, 20).stanzaId = QStringLiteral("dup");
    b.addMessage(3, 1, 30).stanzaId = QStringLiteral("x");
    b.addMessage(4, 1, 40);
    b.addMessage(5, 1, 50);
    b.writeThrow();
    // Changed by the shell after the store is written and before IOSKikDb opens it, so the index
    // is built from a store that holds both a NULL id and an empty one.
    TestTools::sqlite3Lines(b.storePath(),
        QStringLiteral(
            "update ZKIKMESSAGE set ZSTANZAID=NULL where Z_PK=4; update ZKIKMESSAGE set ZSTANZAID='' where Z_PK=5"));
    const QStringList ids { QStringLiteral("dup"), QStringLiteral("x"), QStringLiteral("new"),
        QStringLiteral("missing"), QString(), QStringLiteral("DUP") };

    IOSKikDb indexed { QDir(dir.path()) };
    // From here on this object answers from memory. The object named plain further down never
    // makes this call and so asks the store.
    indexed.indexStanzaIdsThrow();
    QCOMPARE(indexed.findMessageThrow(QStringLiteral("dup")), 1);
    QCOMPARE(indexed.findMessageThrow(QStringLiteral("x")), 3);
    QCOMPARE(indexed.findMessageThrow(QStringLiteral("new")), 0);
    _KikMessage fresh;
    fresh.uid = QStringLiteral("new");
    // The id was not known when the index was built, so inserting has to add it there as well.
    // Otherwise the look-up would go on returning 0 for a row that exists.
    QCOMPARE(indexed.insertMessageThrow(&fresh), 6);
    _KikMessage again;
    again.uid = QStringLiteral("dup");
    // Inserting does not look for the id first and adds row 7 for a repeated one. The index must
    // keep 1 for "dup" all the same, as the query returns the first row. Callers who want no
    // repeats have to call findMessageThrow before.
    QCOMPARE(indexed.insertMessageThrow(&again), 7);
    QList<long long> fromMemory;
    for (const QString& id : ids)
        fromMemory.append(indexed.findMessageThrow(id));
    // Closed before the second object opens the same store.
    indexed.close();

    IOSKikDb plain { QDir(dir.path()) };
    QList<long long> fromQuery;
    for (const QString& id : ids)
        fromQuery.append(plain.findMessageThrow(id));
    QCOMPARE(fromMemory, fromQuery);
    // In the order of ids: "dup" 1, "x" 3, "new" 6, "missing" 0, the empty id 5 and "DUP" 0, as
    // case counts. The parentheses around the list keep the macro from splitting it at its commas.
    QCOMPARE(fromMemory, (QList<long long> { 1, 3, 6, 0, 5, 0 }));
}

// Two separate matters: a store whose entity list lacks a name the writer needs, and the link
// between a chat and a message being written twice.
void tst_IOSKikDbInsert::missingEntityAndLinks()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    // Must come before emptyStore, which writes the entity list out. The insert is then expected
    // to carry on with Z_ENT 0 instead of failing.
    b.entities.remove(QStringLiteral("KikAttachmentExtra"));
    emptyStore(b);
    _KikMessage m;
    m.uid = QStringLiteral("u");
    m.content_id = QStringLiteral("cid");
    m.attachment.insert(QStringLiteral("string:app-name"), QStringLiteral("Gallery"));
    IOSKikDb db { QDir(dir.path()) };
    const qint64 pk = db.insertMessageThrow(&m);
    QCOMPARE(one(b.storePath(), QStringLiteral("select Z_ENT from ZKIKATTACHMENTEXTRA")), QStringLiteral("0"));

    db.bindChatMessageThrow(7, pk);
    // The same pair again adds no second line, so a caller may bind without checking first. There
    // is no chat 7 in this store, and the link is made nonetheless.
    db.bindChatMessageThrow(7, pk);
    QCOMPARE(one(b.storePath(), QStringLiteral("select Z_2CHAT,Z_5MESSAGES from Z_2MESSAGES")), QStringLiteral("7|1"));
}

// A write that fails must reach the caller as an exception and leave no user row behind.
void tst_IOSKikDbInsert::storeThatCannotBeWritten()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    emptyStore(b);
    _KikUser u;
    u.jid = QStringLiteral("new@talk.kik.com");
    IOSKikDb db { QDir(dir.path()) };
    // Run while the store can still be written, so that the failure below comes from the write and
    // not from opening the file.
    QCOMPARE(db.findUserThrow(&u), 0);
    // SQLite cannot make its rollback journal where a folder of that name
    // stands: every write fails, also for root.
    QVERIFY(QDir().mkpath(b.storePath() + QStringLiteral("-journal")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.insertUserThrow(&u));
    QDir().rmdir(b.storePath() + QStringLiteral("-journal"));
    // Still the fixture's two users, so nothing of the failed insert stayed.
    QCOMPARE(one(b.storePath(), QStringLiteral("select count(*) from ZKIKUSER")), QStringLiteral("2"));
}

// Messages written into an empty store load back with their users, chats,
// texts, times, senders, content ids and photo times.
void tst_IOSKikDbInsert::roundTrip()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.writeThrow();

    // The objects here carry ids of their own. The store hands out its own keys, so the comparison
    // at the end goes by jid and uid and never by id.
    KikData src;
    auto* ann = new _KikUser;
    ann->id = 1;
    ann->jid = QStringLiteral("ann_x@talk.kik.com");
    ann->display_name = QStringLiteral("Ann");
    ann->user_name = QStringLiteral("ann");
    ann->photo_ts = QDateTime::fromMSecsSinceEpoch(1650000000456LL, Qt::UTC);
    auto* group = new _KikUser;
    group->id = 2;
    group->jid = QStringLiteral("1100g_x@groups.kik.com");
    group->display_name = QStringLiteral("Friends");
    group->is_group = true;
    src.p()->users.insert(1, ann);
    src.p()->users.insert(2, group);
    auto* annChat = new _KikChat;
    annChat->id = 1;
    annChat->user = ann;
    auto* groupChat = new _KikChat;
    groupChat->id = 2;
    groupChat->user = group;
    src.p()->chats.insert(1, annChat);
    src.p()->chats.insert(2, groupChat);
    const QDateTime base = utc(2022, 3, 4, 5, 6, 7);
    QList<_KikMessage*> list;
    // Messages 0 to 2 go to Ann's chat and 3 to 5 to the group, with the even ones sent by me.
    // That leaves 3 and 5 as received in the group, and 5 also has a content id and an attachment.
    for (int i = 0; i < 6; ++i) {
        auto* m = new _KikMessage;
        m->id = i + 1;
        m->uid = QStringLiteral("uid-%1").arg(i);
        m->was_me = i % 2 == 0;
        // The extra 250 ms must be gone after loading.
        m->ts = base.addSecs(i * 100).addMSecs(250);
        m->body = QStringLiteral("text %1").arg(i);
        m->chat = i < 3 ? annChat : groupChat;
        // Only a received group message needs a sender of its own. In a chat between two people
        // the other side is the chat's user.
        if (i >= 3 && !m->was_me)
            m->target_user = ann;
        if (i == 5) {
            m->content_id = QStringLiteral("cid-5");
            m->attachment.insert(QStringLiteral("string:app-name"), QStringLiteral("Gallery"));
        }
        m->chat->messages.append(m);
        src.p()->messages.insert(m->id, m);
        list.append(m);
    }

    {
        // The block closes the writing object before the store is loaded again below.
        IOSKikDb db { QDir(dir.path()) };
        db.openCheckThrow();
        db.beginTran();
        for (_KikMessage* m : list) {
            // Find first and insert only on 0: Ann is inserted for message 0 and found for
            // messages 1 and 2. The look-ups must therefore see rows of the transaction that is
            // still open.
            qint64 user = db.findUserThrow(m->chat->user);
            if (!user)
                user = db.insertUserThrow(m->chat->user);
            // Comes after the user because it needs the key in user, whether found or just made.
            // The message does not need the chat's key, since the two are joined only by the
            // binding at the end of the round.
            qint64 chat = db.findChatThrow(user, m->chat, true);
            if (!chat)
                chat = db.insertChatThrow(m->chat, user);
            qint64 msg = db.findMessageThrow(m->uid);
            if (!msg)
                msg = db.insertMessageThrow(m);
            db.bindChatMessageThrow(chat, msg);
        }
        db.commitTran();
        // Run after the commit, once all messages and their links are in the store.
        db.updateMsgZSortAndDbStatThrow();
    }

    KikData loaded;
    // A new object and an empty KikData, so that what is compared can only have come from the
    // file.
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(loaded);
    QCOMPARE(loaded.p()->users.size(), 2);
    QCOMPARE(loaded.p()->chats.size(), 2);
    QCOMPARE(loaded.p()->messages.size(), 6);
    for (const _KikUser* u : loaded.p()->users) {
        // The store holds just these two people, so a jid that is not Ann's must be the group's.
        // If it is neither, the comparison of the jids right below fails.
        const _KikUser* orig = u->jid == ann->jid ? ann : group;
        QCOMPARE(u->jid, orig->jid);
        QCOMPARE(u->display_name, orig->display_name);
        QCOMPARE(u->user_name, orig->user_name);
        QCOMPARE(u->is_group, orig->is_group);
        QCOMPARE(u->photo_ts, orig->photo_ts);
    }
    for (const _KikMessage* m : loaded.p()->messages) {
        const _KikMessage* orig = nullptr;
        for (const _KikMessage* o : list) {
            if (o->uid == m->uid)
                orig = o;
        }
        // Stops here for a uid that was never written, before orig is dereferenced.
        QVERIFY(orig);
        QCOMPARE(m->was_me, orig->was_me);
        QCOMPARE(m->ts, orig->ts.addMSecs(-250)); // to the second
        // No received time was set on the way in, so the message's own time was stored for both.
        QCOMPARE(m->rec_ts, m->ts);
        QCOMPARE(m->content_id, orig->content_id);
        // The text of message 5 is expected to be lost, because a message with a content id is
        // stored without its body.
        QCOMPARE(m->body, orig->content_id.isEmpty() ? orig->body : QString());
        QVERIFY(m->chat);
        QCOMPARE(m->chat->user->jid, orig->chat->user->jid);
        // An empty jid stands for no sender, which lets the four messages without one be compared
        // without touching a null pointer.
        QCOMPARE(
            m->target_user ? m->target_user->jid : QString(), orig->target_user ? orig->target_user->jid : QString());
    }
    // The chat of a message is kept only in the link table, so three messages in each chat show
    // that every binding was written and read back.
    for (const _KikChat* c : loaded.p()->chats)
        QCOMPARE(c->messages.size(), 3);
}

QTEST_GUILESS_MAIN(tst_IOSKikDbInsert)
#include "tst_IOSKikDbInsert.moc"
