#include "chat/KikLocalDb.h"

#include "chat/KikData.h"
#include "chat/KikLocalDbJob.h"
#include "chat/TinyKVSerializer.h"
#include "foundation/ProcessSetup.h"
#include "foundation/TestSwitches.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/TestTools.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include <sqlite3.h>

namespace {

// The sqlite3 shell is an independent reader of our files.
QStringList shell(const QString& dbPath, const QString& sql) { return TestTools::sqlite3Lines(dbPath, sql); }

QString one(const QString& dbPath, const QString& sql) { return shell(dbPath, sql).join(QLatin1Char('\n')); }

QDateTime ms(qint64 v) { return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC); }

// True when opening throws a runtime_error that says something.
bool openFailsWithText(KikLocalDb& db)
{
    try {
        db.openCheckThrow();
    } catch (const std::runtime_error& e) {
        return qstrlen(e.what()) > 0;
    }
    return false;
}

} // namespace

class tst_KikLocalDb : public QObject
{
    Q_OBJECT

private:
    // withAddedIndex: the store as the program opens it, with the index it
    // adds to the script's.
    void verifySchema(const QString& dbPath, bool withAddedIndex = false);

private slots:
    void initTestCase();
    void schemaResource();
    void createsStore();
    void brokenStoreFolder();
    void failedCreationIsRetried();
    void nullUser();
    void insertUser_data();
    void insertUser();
    void usersMatchByExactJid();
    void saveMember();
    void chats();
    void insertMsg_data();
    void insertMsg();
    void bindChatMsg();
    void messageRunFinds_data();
    void messageRunFinds();
    void messageRunLinks();
    void messageRunFailures();
    void updateChatLastTS();
    void loadSkipsDanglingRows();
    void loadAttachmentPaths();
    void loadRefusesNamesOutsideFolders();
    void loadFilesEveryMessage_data();
    void loadFilesEveryMessage();
    void loadConnectionMode_data();
    void loadConnectionMode();
    void jobReleasesOnItsThread();
    void goneStoreIsNotMadeAgain_data();
    void goneStoreIsNotMadeAgain();
    void storeMovedWhileOpen();
    void changeJobProgress_data();
    void changeJobProgress();
    void cancelDuringTheSortStopsIt();
    void olderStoreGainsIndex();
    void statementPlans_data();
    void statementPlans();

private:
    QTemporaryDir m_tmp;
    QString storeDir(const char* name) const { return m_tmp.filePath(QString::fromLatin1(name)); }
    static QString dbFile(const QString& dir) { return dir + QStringLiteral("/vellomarine-kik.db"); }
};

void tst_KikLocalDb::initTestCase()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_tmp.isValid());
}

// The tables, their columns in order with declared types and keys, and the
// indexes, in the order the script creates them, as the sqlite3 shell sees them.
void tst_KikLocalDb::verifySchema(const QString& dbPath, bool withAddedIndex)
{
    QStringList added;
    if (withAddedIndex)
        added << QStringLiteral("index index_kik_chat_messages_message_id kik_chat_messages");
    QCOMPARE(shell(dbPath,
                 QStringLiteral("select type || ' ' || name || ' ' || tbl_name from sqlite_master "
                                "where name not like 'sqlite_%' order by rowid")),
        QStringList({
            QStringLiteral("table kik_user kik_user"),
            QStringLiteral("index index_kik_user_jid kik_user"),
            QStringLiteral("table kik_user_members kik_user_members"),
            QStringLiteral("table kik_chat kik_chat"),
            QStringLiteral("index index_kik_chat_last_ts kik_chat"),
            QStringLiteral("index index_kik_chat_user_id kik_chat"),
            QStringLiteral("table kik_message kik_message"),
            QStringLiteral("index index_kik_message_uid kik_message"),
            QStringLiteral("index index_kik_message_ts kik_message"),
            QStringLiteral("table kik_chat_messages kik_chat_messages"),
            QStringLiteral("index index_kik_chat_messages_chat_id_ts kik_chat_messages"),
        }) + added);

    const QList<QPair<QString, QStringList>> tables = {
        { QStringLiteral("kik_user"),
            { QStringLiteral("_id INTEGER 1"), QStringLiteral("display_name VARCHAR 0"),
                QStringLiteral("jid VARCHAR 0"), QStringLiteral("photo_url VARCHAR 0"),
                QStringLiteral("photo_ts LONG 0"), QStringLiteral("user_name VARCHAR 0"),
                QStringLiteral("is_group BOOLEAN 0"), QStringLiteral("group_tab VARCHAR 0"),
                QStringLiteral("is_group_admin BOOLEAN 0"), QStringLiteral("other BLOB 0") } },
        { QStringLiteral("kik_user_members"),
            { QStringLiteral("user_id INTEGER 1"), QStringLiteral("member_id INTEGER 2"),
                QStringLiteral("is_admin BOOLEAN 0"), QStringLiteral("is_banned BOOLEAN 0") } },
        { QStringLiteral("kik_chat"),
            { QStringLiteral("_id INTEGER 1"), QStringLiteral("last_ts LONG 0"), QStringLiteral("user_id INTEGER 0"),
                QStringLiteral("other BLOB 0") } },
        { QStringLiteral("kik_message"),
            { QStringLiteral("_id INTEGER 1"), QStringLiteral("ts LONG 0"), QStringLiteral("rec_ts LONG 0"),
                QStringLiteral("target_user INTEGER 0"), QStringLiteral("uid VARCHAR 0"),
                QStringLiteral("is_sysmsg BOOLEAN 0"), QStringLiteral("was_me BOOLEAN 0"),
                QStringLiteral("body TEXT 0"), QStringLiteral("content_id VARCHAR 0"),
                QStringLiteral("app_id VARCHAR 0"), QStringLiteral("sub_app_id VARCHAR 0"),
                QStringLiteral("render_ins BLOB 0"), QStringLiteral("attachment BLOB 0"),
                QStringLiteral("other BLOB 0") } },
        { QStringLiteral("kik_chat_messages"),
            { QStringLiteral("chat_id INTEGER 1"), QStringLiteral("message_id INTEGER 2"),
                QStringLiteral("ts LONG 0") } },
    };
    for (const auto& t : tables) {
        QCOMPARE(shell(dbPath,
                     QStringLiteral("select name || ' ' || type || ' ' || pk from pragma_table_info('%1') "
                                    "order by cid")
                         .arg(t.first)),
            t.second);
    }

    QList<QPair<QString, QString>> indexes = {
        { QStringLiteral("index_kik_user_jid"), QStringLiteral("jid") },
        { QStringLiteral("index_kik_chat_last_ts"), QStringLiteral("last_ts") },
        { QStringLiteral("index_kik_chat_user_id"), QStringLiteral("user_id") },
        { QStringLiteral("index_kik_message_uid"), QStringLiteral("uid") },
        { QStringLiteral("index_kik_message_ts"), QStringLiteral("ts") },
        { QStringLiteral("index_kik_chat_messages_chat_id_ts"), QStringLiteral("chat_id,ts") },
    };
    if (withAddedIndex)
        indexes << qMakePair(QStringLiteral("index_kik_chat_messages_message_id"), QStringLiteral("message_id"));
    for (const auto& ix : indexes) {
        QCOMPARE(shell(dbPath,
                     QStringLiteral("select group_concat(name, ',') from "
                                    "(select name from pragma_index_info('%1') order by seqno)")
                         .arg(ix.first))
                     .value(0),
            ix.second);
    }

    // AUTOINCREMENT keeps row ids from being reused after deletes.
    QCOMPARE(shell(dbPath, QStringLiteral("select count(*) from sqlite_master where name='sqlite_sequence'")),
        QStringList { QStringLiteral("1") });
}

void tst_KikLocalDb::schemaResource()
{
    QFile res(QStringLiteral(":res/kiklocaldb.sql"));
    QVERIFY2(res.open(QIODevice::ReadOnly), qPrintable(res.errorString()));
    const QByteArray script = res.readAll();
    QVERIFY(!script.isEmpty());
    // ASCII text with CR LF line ends.
    for (char c : script)
        QVERIFY(static_cast<unsigned char>(c) < 0x80 && c != '\0');
    QVERIFY(script.endsWith("\r\n"));
    QCOMPARE(script.count('\n'), script.count("\r\n"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString dbPath = dir.filePath(QStringLiteral("shell.db"));
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("sqlite3"), { QStringLiteral("-bail"), dbPath }, script);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(r.err.isEmpty());
    verifySchema(dbPath);
}

void tst_KikLocalDb::createsStore()
{
    // The store's own folder is missing too: it comes into being as a parent.
    const QString dir = storeDir("new/store");
    KikData data;
    {
        KikLocalDb db { QDir(dir) };
        QVERIFY(!QFileInfo::exists(dir));
        db.loadDataThrow(data);
        QVERIFY(data.chats().isEmpty());
        QVERIFY(data.messages().isEmpty());
        QVERIFY(data.p()->users.isEmpty());
        // A second open on the same object is a no-op.
        db.openCheckThrow();
    }
    for (const char* sub : { "thumbs", "prof", "files" })
        QVERIFY2(QFileInfo(dir + QLatin1Char('/') + QLatin1String(sub)).isDir(), sub);
    verifySchema(dbFile(dir), true);

    // An existing file is opened as it is, never re-created.
    QVERIFY(shell(dbFile(dir), QStringLiteral("insert into kik_user(jid) values('kept')")).isEmpty());
    KikLocalDb again { QDir(dir) };
    KikData data2;
    again.loadDataThrow(data2);
    QCOMPARE(data2.p()->users.size(), 1);
    QCOMPARE(data2.p()->users.begin().value()->jid, QStringLiteral("kept"));
}

void tst_KikLocalDb::brokenStoreFolder()
{
    // A folder where the database file should be: the open fails with the
    // wrapper's error, and the next object fails the same way.
    const QString dir = storeDir("broken");
    QVERIFY(QDir().mkpath(dbFile(dir)));
    for (int round = 0; round < 2; ++round) {
        KikLocalDb db { QDir(dir) };
        QVERIFY(openFailsWithText(db));
    }
    QVERIFY(QFileInfo(dbFile(dir)).isDir());
}

// The schema script fails half-way (its journal cannot be made). The empty
// file is not left behind, so that the next open creates the store whole
// instead of opening a store without tables.
void tst_KikLocalDb::failedCreationIsRetried()
{
    const QString dir = storeDir("retry");
    const QString obstacle = dbFile(dir) + QStringLiteral("-journal");
    QVERIFY(QDir().mkpath(obstacle));
    {
        KikLocalDb db { QDir(dir) };
        QVERIFY(openFailsWithText(db));
        QVERIFY(!db.isOpen());
    }
    QVERIFY(!QFileInfo::exists(dbFile(dir)));
    QVERIFY(QDir().rmdir(obstacle));
    KikData data;
    KikLocalDb(QDir(dir)).loadDataThrow(data);
    verifySchema(dbFile(dir), true);
}

void tst_KikLocalDb::nullUser()
{
    const QString dir = storeDir("nulluser");
    KikLocalDb db { QDir(dir) };
    QCOMPARE(db.findUserThrow(nullptr), 0LL);
    QCOMPARE(db.insertUserThrow(nullptr), 0LL);
    // The store was still created, and nothing was written.
    QCOMPARE(one(dbFile(dir), QStringLiteral("select count(*) from kik_user")), QStringLiteral("0"));
}

void tst_KikLocalDb::insertUser_data()
{
    QTest::addColumn<bool>("isGroup");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<QString>("photoUrl");
    QTest::addColumn<QDateTime>("photoTs");
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<QString>("expected");

    QTest::newRow("person, nothing optional")
        << false << true << QString() << QDateTime() << QByteArray()
        << QStringLiteral("'Ann'|'ann_x@talk.kik.com'|NULL|NULL|'ann'|NULL|NULL|NULL|NULL");
    QTest::newRow("person with photo")
        << false << false << QStringLiteral("http://p/1") << ms(1600000000123) << QByteArray("\x00\x01", 2)
        << QStringLiteral("'Ann'|'ann_x@talk.kik.com'|'http://p/1'|1600000000123|'ann'|NULL|NULL|NULL|X'0001'");
    QTest::newRow("admin group") << true << true << QString() << QDateTime() << QByteArray()
                                 << QStringLiteral("'Ann'|'ann_x@talk.kik.com'|NULL|NULL|'ann'|1|'#tag'|1|NULL");
    QTest::newRow("group, not admin") << true << false << QString() << ms(-5) << QByteArray()
                                      << QStringLiteral("'Ann'|'ann_x@talk.kik.com'|NULL|-5|'ann'|1|'#tag'|0|NULL");
}

void tst_KikLocalDb::insertUser()
{
    QFETCH(bool, isGroup);
    QFETCH(bool, admin);
    QFETCH(QString, photoUrl);
    QFETCH(QDateTime, photoTs);
    QFETCH(QByteArray, other);
    QFETCH(QString, expected);

    const QString dir = m_tmp.filePath(QStringLiteral("user-") + QString::fromLatin1(QTest::currentDataTag()));
    KikLocalDb db { QDir(dir) };
    _KikUser u;
    u.display_name = QStringLiteral("Ann");
    u.jid = QStringLiteral("ann_x@talk.kik.com");
    u.user_name = QStringLiteral("ann");
    u.group_tab = QStringLiteral("#tag");
    u.is_group = isGroup;
    u.is_group_admin = admin;
    u.photo_url = photoUrl;
    u.photo_ts = photoTs;
    u.other = other;
    const long long id = db.insertUserThrow(&u);
    QVERIFY(id > 0);
    QCOMPARE(db.findUserThrow(&u), id);
    db.close();
    QCOMPARE(one(dbFile(dir),
                 QStringLiteral("select quote(display_name), quote(jid), quote(photo_url), "
                                "quote(photo_ts), quote(user_name), quote(is_group), quote(group_tab), "
                                "quote(is_group_admin), quote(other) from kik_user")),
        expected);
}

void tst_KikLocalDb::usersMatchByExactJid()
{
    const QString dir = storeDir("jidcase");
    KikLocalDb db { QDir(dir) };
    _KikUser a, b, c;
    a.jid = QStringLiteral("bob@talk.kik.com");
    b.jid = QStringLiteral("Bob@talk.kik.com");
    c.jid = QStringLiteral("carl@talk.kik.com");
    QCOMPARE(db.findUserThrow(&a), 0LL);
    const long long ida = db.insertUserThrow(&a);
    QCOMPARE(db.findUserThrow(&b), 0LL);
    const long long idb = db.insertUserThrow(&b);
    QVERIFY(ida != idb);
    QCOMPARE(db.findUserThrow(&a), ida);
    QCOMPARE(db.findUserThrow(&b), idb);
    QCOMPARE(db.findUserThrow(&c), 0LL);

    // Duplicates the schema does not forbid: the first row wins.
    db.close();
    shell(dbFile(dir), QStringLiteral("insert into kik_user(jid) values('bob@talk.kik.com')"));
    KikLocalDb again { QDir(dir) };
    QCOMPARE(again.findUserThrow(&a), ida);
}

void tst_KikLocalDb::saveMember()
{
    const QString dir = storeDir("members");
    KikLocalDb db { QDir(dir) };
    _KikUser group, known, fresh;
    group.jid = QStringLiteral("g_1@groups.kik.com");
    group.is_group = true;
    known.jid = QStringLiteral("known@talk.kik.com");
    fresh.jid = QStringLiteral("fresh@talk.kik.com");
    fresh.display_name = QStringLiteral("Fresh");
    const long long gid = db.insertUserThrow(&group);
    const long long kid = db.insertUserThrow(&known);

    _KikMember none;
    none.group = &group;
    db.saveMemberThrow(gid, none);
    QCOMPARE(db.tableRowsThrow(QStringLiteral("kik_user_members")).size(), 0);

    _KikMember m1;
    m1.group = &group;
    m1.member = &known;
    m1.is_admin = true;
    db.saveMemberThrow(gid, m1);
    m1.is_admin = false;
    m1.is_banned = true;
    db.saveMemberThrow(gid, m1); // the latest flags win

    _KikMember m2;
    m2.group = &group;
    m2.member = &fresh; // not yet stored: inserted first
    db.saveMemberThrow(gid, m2);
    const long long fid = db.findUserThrow(&fresh);
    QVERIFY(fid > 0);
    db.close();

    QCOMPARE(shell(dbFile(dir),
                 QStringLiteral("select user_id, member_id, is_admin, is_banned from kik_user_members "
                                "order by member_id")),
        QStringList({ QStringLiteral("%1|%2|0|1").arg(gid).arg(kid), QStringLiteral("%1|%2|0|0").arg(gid).arg(fid) }));
    QCOMPARE(one(dbFile(dir), QStringLiteral("select display_name from kik_user where _id=%1").arg(fid)),
        QStringLiteral("Fresh"));
}

void tst_KikLocalDb::chats()
{
    const QString dir = storeDir("chats");
    KikLocalDb db { QDir(dir) };
    _KikChat plain, withOther;
    withOther.other = QByteArray("x\0y", 3);
    QCOMPARE(db.findChatThrow(7), 0LL);
    const long long c1 = db.insertChatThrow(7, &plain);
    const long long c2 = db.insertChatThrow(8, &withOther);
    QCOMPARE(db.findChatThrow(7), c1);
    QCOMPARE(db.findChatThrow(8), c2);
    QCOMPARE(db.findChatThrow(9), 0LL);
    db.close();
    QCOMPARE(
        shell(dbFile(dir), QStringLiteral("select user_id, quote(last_ts), quote(other) from kik_chat order by _id")),
        QStringList({ QStringLiteral("7|NULL|NULL"), QStringLiteral("8|NULL|X'780079'") }));
}

void tst_KikLocalDb::insertMsg_data()
{
    QTest::addColumn<QDateTime>("recTs");
    QTest::addColumn<bool>("withSender");
    QTest::addColumn<QVariantHash>("attachment");
    QTest::addColumn<QString>("expected");

    QVariantHash a1;
    a1.insert(QStringLiteral("a"), 1);
    QTest::newRow("plain, invalid received time")
        << QDateTime() << false << QVariantHash()
        << QStringLiteral("1000|1000|NULL|'u1'|NULL|1|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
    // The attachment's bytes are the documented tinykv encoding of {a: 1}.
    QTest::newRow("sender and attachment")
        << ms(2000) << true << a1
        << QStringLiteral("1000|2000|1|'u1'|NULL|1|NULL|NULL|NULL|NULL|NULL|X'74696E796B7601000000616901000000'|NULL");
}

void tst_KikLocalDb::insertMsg()
{
    QFETCH(QDateTime, recTs);
    QFETCH(bool, withSender);
    QFETCH(QVariantHash, attachment);
    QFETCH(QString, expected);

    const QString dir = m_tmp.filePath(QStringLiteral("msg-") + QString::fromLatin1(QTest::currentDataTag()));
    KikLocalDb db { QDir(dir) };
    _KikUser sender;
    sender.jid = QStringLiteral("sender@talk.kik.com");
    _KikMessage m;
    m.ts = ms(1000);
    m.rec_ts = recTs;
    m.uid = QStringLiteral("u1");
    m.was_me = true;
    m.attachment = attachment;
    if (withSender)
        m.target_user = &sender;
    const long long id = db.insertMsgThrow(&m);
    QVERIFY(id > 0);
    QCOMPARE(db.findMsgThrow(QStringLiteral("u1")), id);
    QCOMPARE(db.findMsgThrow(QStringLiteral("U1")), 0LL);
    // The sender was stored as a side effect, once.
    QCOMPARE(db.findUserThrow(&sender) > 0, withSender);
    db.close();
    QCOMPARE(one(dbFile(dir),
                 QStringLiteral("select quote(ts), quote(rec_ts), quote(target_user), quote(uid), "
                                "quote(is_sysmsg), quote(was_me), quote(body), quote(content_id), "
                                "quote(app_id), quote(sub_app_id), quote(render_ins), quote(attachment), "
                                "quote(other) from kik_message")),
        expected);

    // Every optional column written.
    KikLocalDb db2 { QDir(dir) };
    _KikMessage full;
    full.ts = ms(-3000);
    full.uid = QStringLiteral("u2");
    full.body = QStringLiteral("h\u00e9llo");
    full.content_id = QStringLiteral("c-1");
    full.app_id = QStringLiteral("com.kik.ext.camera");
    full.sub_app_id = QStringLiteral("Cam");
    full.render_ins = QByteArray("\x01\x02", 2);
    full.other = QByteArray("\xff", 1);
    db2.insertMsgThrow(&full);
    db2.close();
    QCOMPARE(one(dbFile(dir),
                 QStringLiteral("select quote(ts), quote(rec_ts), quote(was_me), body, content_id, app_id, "
                                "sub_app_id, quote(render_ins), quote(other) from kik_message where uid='u2'")),
        QStringLiteral("-3000|-3000|0|h\u00e9llo|c-1|com.kik.ext.camera|Cam|X'0102'|X'FF'"));
}

void tst_KikLocalDb::bindChatMsg()
{
    const QString dir = storeDir("links");
    KikLocalDb db { QDir(dir) };
    db.bindChatMsgThrow(1, 2, ms(500));
    db.bindChatMsgThrow(1, 2, ms(900)); // an existing link keeps its ts
    db.bindChatMsgThrow(1, 3, ms(700));
    db.bindChatMsgThrow(4, 2, ms(100));
    db.close();
    QCOMPARE(shell(dbFile(dir), QStringLiteral("select chat_id, message_id, ts from kik_chat_messages order by 1, 2")),
        QStringList({ QStringLiteral("1|2|500"), QStringLiteral("1|3|700"), QStringLiteral("4|2|100") }));
}

// Messages the sqlite3 shell wrote, found by a run's look-up as by
// findMsgThrow: by the exact text, an empty uid as the empty text (never
// NULL), the first of two rows. Each run also looks up a non-ASCII and an
// ASCII uid in between, so that its text buffer changes form.
void tst_KikLocalDb::messageRunFinds_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<qlonglong>("expected");
    QTest::newRow("stored") << QStringLiteral("a6f0c3e2-0001") << 5LL;
    QTest::newRow("absent") << QStringLiteral("a6f0c3e2-0002") << 0LL;
    QTest::newRow("other letter case") << QStringLiteral("A6F0C3E2-0001") << 0LL;
    QTest::newRow("a longer text that starts the same") << QStringLiteral("a6f0c3e2-00011") << 0LL;
    QTest::newRow("empty") << QStringLiteral("") << 6LL;
    QTest::newRow("null") << QString() << 6LL;
    QTest::newRow("not ASCII") << QStringLiteral("h\u00e9llo-\U0001F600") << 8LL;
    QTest::newRow("first of two rows") << QStringLiteral("dup") << 9LL;
    QTest::newRow("long") << QString(300, QLatin1Char('x')) << 11LL;
}

void tst_KikLocalDb::messageRunFinds()
{
    QFETCH(QString, uid);
    QFETCH(qlonglong, expected);
    const QString dir = storeDir("runfinds");
    if (!QFileInfo::exists(dbFile(dir))) {
        KikLocalDb made { QDir(dir) };
        made.openCheckThrow();
        made.close();
        shell(dbFile(dir),
            QStringLiteral("insert into kik_message(_id, uid, ts) values(5, 'a6f0c3e2-0001', 0), (6, '', 0), "
                           "(7, NULL, 0), (8, 'h\u00e9llo-\U0001F600', 0), (9, 'dup', 0), (10, 'dup', 0), "
                           "(11, '%1', 0)")
                .arg(QString(300, QLatin1Char('x'))));
        QCOMPARE(one(dbFile(dir), QStringLiteral("select count(*) from kik_message")), QStringLiteral("7"));
    }
    KikLocalDb db { QDir(dir) };
    KikLocalDb::MessageRun run(db);
    QCOMPARE(run.findMsgThrow(uid), expected);
    QCOMPARE(run.findMsgThrow(QStringLiteral("h\u00e9llo-\U0001F600")), 8LL);
    QCOMPARE(run.findMsgThrow(uid), expected);
    QCOMPARE(run.findMsgThrow(QStringLiteral("a6f0c3e2-0001")), 5LL);
    QCOMPARE(run.findMsgThrow(uid), expected);
    QCOMPARE(db.findMsgThrow(uid), expected);
}

// A run's links as bindChatMsgThrow writes them, in the caller's transaction:
// a pair that is there keeps its ts, and nothing stays when the transaction
// is not committed.
void tst_KikLocalDb::messageRunLinks()
{
    const QString dir = storeDir("runlinks");
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
        db.beginTran();
        KikLocalDb::MessageRun run(db);
        run.bindChatMsgThrow(1, 2, 500);
        run.bindChatMsgThrow(1, 2, 900);
        run.bindChatMsgThrow(1, 3, -700);
        db.bindChatMsgThrow(1, 3, 800); // the wrapper's statement sees the run's row
        run.bindChatMsgThrow(4, 2, 100);
        db.commitTran();
    }
    const QStringList links { QStringLiteral("1|2|500"), QStringLiteral("1|3|-700"), QStringLiteral("4|2|100") };
    const QString query = QStringLiteral("select chat_id, message_id, ts from kik_chat_messages order by 1, 2");
    QCOMPARE(shell(dbFile(dir), query), links);
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
        db.beginTran();
        KikLocalDb::MessageRun run(db);
        run.bindChatMsgThrow(5, 6, 1);
        QCOMPARE(run.findMsgThrow(QStringLiteral("none")), 0LL);
    }
    QCOMPARE(shell(dbFile(dir), query), links);
}

// A statement of a run that fails says which and why, naming the file, and
// leaves the run usable; a store whose table is missing fails at the start.
void tst_KikLocalDb::messageRunFailures()
{
    const QString dir = storeDir("runfails");
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
    }
    shell(dbFile(dir),
        QStringLiteral("create trigger refuse before insert on kik_chat_messages "
                       "begin select raise(abort, 'no links today'); end"));
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
        db.beginTran();
        KikLocalDb::MessageRun run(db);
        QString text;
        // Which statement failed is for the day log; the text is the user's.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^Sqlite3DB: this statement failed: .*kik_chat_messages")));
        try {
            run.bindChatMsgThrow(1, 2, 3);
        } catch (const std::runtime_error& e) {
            text = QString::fromUtf8(e.what());
        }
        QVERIFY2(text.contains(QStringLiteral("no links today")), qPrintable(text));
        QVERIFY2(text.contains(dbFile(dir)), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("kik_chat_messages")), qPrintable(text));
        QCOMPARE(run.findMsgThrow(QStringLiteral("u")), 0LL);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run.bindChatMsgThrow(1, 2, 3));
    }
    shell(dbFile(dir), QStringLiteral("drop table kik_message"));
    KikLocalDb db { QDir(dir) };
    QString text;
    try {
        KikLocalDb::MessageRun run(db);
    } catch (const std::runtime_error& e) {
        text = QString::fromUtf8(e.what());
    }
    QVERIFY2(text.contains(QStringLiteral("no such table: kik_message")), qPrintable(text));
    QVERIFY2(text.contains(dbFile(dir)), qPrintable(text));
}

void tst_KikLocalDb::updateChatLastTS()
{
    const QString dir = storeDir("lastts");
    KikLocalDb db { QDir(dir) };
    _KikChat c;
    const long long a = db.insertChatThrow(1, &c);
    const long long b = db.insertChatThrow(2, &c);
    const long long e = db.insertChatThrow(3, &c);
    db.bindChatMsgThrow(a, 1, ms(300));
    db.bindChatMsgThrow(a, 2, ms(900));
    db.bindChatMsgThrow(b, 3, ms(-40));
    db.updateChatLastTSThrow();
    QCOMPARE(one(dbFile(dir),
                 QStringLiteral("select group_concat(quote(last_ts), ',') from "
                                "(select last_ts from kik_chat order by _id)")),
        QStringLiteral("900,-40,NULL"));
    // Links deleted by hand: the chat's last_ts goes back to NULL.
    db.runSqlThrow(Sqlite3Sql(QStringLiteral("delete from kik_chat_messages where chat_id=%1").arg(a)));
    db.updateChatLastTSThrow();
    QCOMPARE(one(dbFile(dir),
                 QStringLiteral("select group_concat(quote(last_ts), ',') from "
                                "(select last_ts from kik_chat order by _id)")),
        QStringLiteral("NULL,-40,NULL"));
    Q_UNUSED(e);
}

// A store written by the sqlite3 shell, with rows that name users, chats or
// messages that do not exist.
void tst_KikLocalDb::loadSkipsDanglingRows()
{
    const QString dir = storeDir("dangling");
    {
        KikLocalDb(QDir(dir)).openCheckThrow();
    }
    const QStringList out = shell(dbFile(dir),
        QStringLiteral(
            "insert into kik_user(_id, display_name, jid, photo_ts, is_group, group_tab, is_group_admin, other) values"
            " (1, 'Group', 'g@groups.kik.com', 1500, 1, '#t', 1, X'0A0B'),"
            " (2, 'Ann', 'ann@talk.kik.com', NULL, NULL, NULL, NULL, NULL),"
            " (3, 'Bob', 'bo:b*?@talk.kik.com', NULL, 0, NULL, NULL, NULL);"
            "insert into kik_user_members values (1, 2, 1, 0), (1, 99, 0, 0), (98, 2, 0, 0), (1, 3, 0, 1);"
            "insert into kik_chat(_id, last_ts, user_id, other) values (10, 2000, 1, X'CC'), (11, NULL, 2, NULL),"
            " (12, 5, 77, NULL);"
            "insert into kik_message(_id, ts, rec_ts, target_user, uid, is_sysmsg, was_me, body, other) values"
            " (100, 1000, 1001, 2, 'm100', 1, 0, 'hi', X'01'),"
            " (101, 1100, 1100, 0, 'm101', NULL, 1, NULL, NULL),"
            " (102, 1200, 1200, -4, 'm102', NULL, 0, NULL, NULL),"
            " (103, 1300, 1300, 55, 'm103', NULL, 0, NULL, NULL),"
            " (104, 1400, 1400, NULL, 'm104', NULL, 0, NULL, NULL);"
            "insert into kik_chat_messages values (10, 100, 1000), (10, 101, 1100), (12, 102, 1200), (10, 999, 1),"
            " (11, 103, 1300), (10, 103, 1300);"));
    QVERIFY(out.isEmpty());

    KikData data;
    KikLocalDb(QDir(dir)).loadDataThrow(data);
    __KikData* d = data.p();
    QCOMPARE(d->users.size(), 3);
    QCOMPARE(d->chats.size(), 2); // chat 12 names no user
    QCOMPARE(d->messages.size(), 5);

    _KikUser* g = d->users.value(1);
    QVERIFY(g);
    QCOMPARE(g->id, 1LL);
    QCOMPARE(g->display_name, QStringLiteral("Group"));
    QVERIFY(g->is_group);
    QVERIFY(g->is_group_admin);
    QCOMPARE(g->group_tab, QStringLiteral("#t"));
    QCOMPARE(g->photo_ts, ms(1500));
    QCOMPARE(g->other, QByteArray("\x0a\x0b"));
    QCOMPARE(g->photo_path, QDir(dir).absoluteFilePath(QStringLiteral("prof/g@groups.kik.com")));
    // Members in row order; the rows naming users 98 and 99 are skipped.
    QCOMPARE(g->members.size(), 2);
    QCOMPARE(g->members[0].group, g);
    QCOMPARE(g->members[0].member, d->users.value(2));
    QVERIFY(g->members[0].is_admin);
    QVERIFY(!g->members[0].is_banned);
    QCOMPARE(g->members[1].member, d->users.value(3));
    QVERIFY(g->members[1].is_banned);
    QVERIFY(!d->users.value(2)->is_group);
    QVERIFY(d->users.value(2)->members.isEmpty());
    // File names are cleaned of the characters a file name may not hold.
    QCOMPARE(d->users.value(3)->photo_path, QDir(dir).absoluteFilePath(QStringLiteral("prof/bob@talk.kik.com")));

    _KikChat* c10 = d->chats.value(10);
    _KikChat* c11 = d->chats.value(11);
    QVERIFY(c10 && c11);
    QCOMPARE(c10->user, g);
    QCOMPARE(c10->last_ts, ms(2000));
    QCOMPARE(c10->other, QByteArray("\xcc"));
    QCOMPARE(c11->user, d->users.value(2));

    _KikMessage* m100 = d->messages.value(100);
    QCOMPARE(m100->id, 100LL);
    QCOMPARE(m100->internal_id, 100LL);
    QCOMPARE(m100->ts, ms(1000));
    QCOMPARE(m100->rec_ts, ms(1001));
    // Held in UTC, the one form every loader gives; the displays show local time.
    for (const QDateTime& t : { g->photo_ts, c10->last_ts, m100->ts, m100->rec_ts })
        QCOMPARE(t.timeSpec(), Qt::UTC);
    QCOMPARE(m100->uid, QStringLiteral("m100"));
    QCOMPARE(m100->body, QStringLiteral("hi"));
    QCOMPARE(m100->other, QByteArray("\x01"));
    QCOMPARE(m100->target_user, d->users.value(2));
    QCOMPARE(m100->chat, c10);
    QVERIFY(d->messages.value(101)->was_me);
    QVERIFY(!d->messages.value(101)->target_user);
    QVERIFY(!d->messages.value(102)->target_user); // negative
    QVERIFY(!d->messages.value(103)->target_user); // names no loaded user
    // A message whose only link names a chat that was not loaded keeps a null chat.
    QVERIFY(!d->messages.value(102)->chat);
    QVERIFY(!d->messages.value(104)->chat);
    // Linked to two chats: in both, and its chat is the later row's.
    QCOMPARE(d->messages.value(103)->chat, c10);
    QCOMPARE(c11->messages, QList<_KikMessage*> { d->messages.value(103) });
    QCOMPARE(c10->messages, QList<_KikMessage*>({ m100, d->messages.value(101), d->messages.value(103) }));
}

void tst_KikLocalDb::loadFilesEveryMessage_data()
{
    QTest::addColumn<int>("spacing"); // between message ids
    QTest::addColumn<int>("farFrom"); // the rows after this one get ids far beyond the others; 0: none
    QTest::addColumn<int>("stopAt"); // the progress at which the load is stopped; 100: never
    QTest::addColumn<bool>("oneCore"); // the load may use one core only
    QTest::newRow("ids 1..n") << 1 << 0 << 100 << false;
    QTest::newRow("sparse ids") << 1000 << 0 << 100 << false;
    QTest::newRow("ids 1..n, then far") << 1 << 50000 << 100 << false;
    QTest::newRow("stopped in the links") << 1 << 0 << 80 << false;
    QTest::newRow("stopped in the messages") << 1 << 0 << 0 << false;
    QTest::newRow("one core") << 1 << 0 << 100 << true;
    QTest::newRow("one core, then far") << 1 << 50000 << 100 << true;
    QTest::newRow("one core, stopped in the links") << 1 << 0 << 80 << true;
}

// Enough messages for the progress to be asked, in two chats: every message
// read is in the data set under its id, also when the load is stopped, and
// every link that was read is made.
void tst_KikLocalDb::loadFilesEveryMessage()
{
    QFETCH(int, spacing);
    QFETCH(int, farFrom);
    QFETCH(int, stopAt);
    QFETCH(bool, oneCore);
    constexpr int kMessages = 70000;
    constexpr qint64 kFar = 1000000000000LL;
    std::optional<TestTools::OneCore> pin;
    if (oneCore) {
        pin.emplace();
        if (!pin->pinned())
            QSKIP("this system cannot keep a thread on one core");
        QCOMPARE(vm::usableCores(), 1);
    }
    const QString dir = storeDir(QTest::currentDataTag());
    {
        KikLocalDb(QDir(dir)).openCheckThrow();
    }
    const QStringList out = shell(dbFile(dir),
        QStringLiteral("begin;"
                       "insert into kik_user(_id, jid) values (1, 'ann@talk.kik.com'), (2, 'bob@talk.kik.com');"
                       "insert into kik_chat(_id, user_id) values (1, 1), (2, 2);"
                       "create temp table s(i integer primary key);"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < %1)"
                       " insert into s select i from n;"
                       "create temp table ids(i integer primary key, id integer);"
                       "insert into ids select i, case when %3 > 0 and i > %3 then i + %4 else i * %2 end from s;"
                       "insert into kik_message(_id, ts, rec_ts, uid, body) select id, i, i, 'u' || i, 'b' from ids;"
                       "insert into kik_chat_messages select 1 + i % 2, id, i from ids;"
                       "commit;")
            .arg(kMessages)
            .arg(spacing)
            .arg(farFrom)
            .arg(kFar));
    QVERIFY2(out.isEmpty(), qPrintable(out.join(QLatin1Char('\n'))));

    KikData data;
    KikLocalDb db { QDir(dir) };
    QList<int> asked;
    db.loadProgress = [&asked, stopAt](int percent) {
        asked << percent;
        return percent < stopAt;
    };
    db.loadDataThrow(data);
    const __KikData* d = data.p();
    QVERIFY(!asked.isEmpty());
    if (stopAt == 0)
        QVERIFY(d->messages.size() > 0 && d->messages.size() < kMessages);
    else
        QCOMPARE(d->messages.size(), kMessages);
    qsizetype linked = 0;
    for (auto it = d->messages.cbegin(); it != d->messages.cend(); ++it) {
        QCOMPARE(it.value()->id, it.key());
        const bool far = it.key() > kFar;
        QVERIFY(far || it.key() % spacing == 0);
        const qint64 row = far ? it.key() - kFar : it.key() / spacing;
        QVERIFY(!far || (farFrom > 0 && row > farFrom));
        QCOMPARE(it.value()->uid, QStringLiteral("u%1").arg(row));
        if (it.value()->chat) {
            ++linked;
            QCOMPARE(it.value()->chat, d->chats.value(1 + row % 2));
        }
    }
    const qsizetype listed = d->chats.value(1)->messages.size() + d->chats.value(2)->messages.size();
    QCOMPARE(listed, linked);
    if (stopAt == 100)
        QCOMPARE(linked, qsizetype(kMessages));
    else
        QVERIFY(linked < kMessages);
}

void tst_KikLocalDb::loadConnectionMode_data()
{
    QTest::addColumn<bool>("fileThere"); // the store's file exists before the load
    QTest::addColumn<bool>("openedBefore"); // openCheckThrow ran before the load
    QTest::addColumn<bool>("ownLock"); // SQLite serialises the connection's calls itself
    QTest::newRow("opened by the load") << true << false << false;
    QTest::newRow("opened before") << true << true << true;
    QTest::newRow("made by the load") << false << false << true;
}

// A load that opens the store opens it for one thread (no lock of SQLite's
// on every call); a connection that is open already is used as it is. Either
// serves the changes that follow on the same object.
void tst_KikLocalDb::loadConnectionMode()
{
    QFETCH(bool, fileThere);
    QFETCH(bool, openedBefore);
    QFETCH(bool, ownLock);
    if (!sqlite3_threadsafe())
        QSKIP("this SQLite library takes no locks in any mode");
    const QString dir = storeDir(QTest::currentDataTag());
    if (fileThere) {
        KikLocalDb(QDir(dir)).openCheckThrow();
        QVERIFY(shell(dbFile(dir), QStringLiteral("insert into kik_user(_id, jid) values (1, 'ann@talk.kik.com');"))
                    .isEmpty());
    }
    KikLocalDb db { QDir(dir) };
    if (openedBefore)
        db.openCheckThrow();
    KikData data;
    db.loadDataThrow(data);
    QCOMPARE(data.p()->users.size(), fileThere ? 1 : 0);
    QVERIFY(db.isOpen());
    QCOMPARE(sqlite3_db_mutex(db.handle()) != nullptr, ownLock);

    _KikUser bob;
    bob.jid = QStringLiteral("bob@talk.kik.com");
    db.beginTran();
    const long long id = db.insertUserThrow(&bob);
    db.commitTran();
    QCOMPARE(db.findUserThrow(&bob), id);
    QCOMPARE(one(dbFile(dir), QStringLiteral("select count(*) from kik_user;")), QString::number(fileThere ? 2 : 1));
}

// A message that notes the thread it is deleted on.
struct ThreadNotingMessage : _KikMessage
{
    explicit ThreadNotingMessage(QThread** where)
        : where(where)
    {
    }
    ~ThreadNotingMessage() override { *where = QThread::currentThread(); }
    QThread** where;
};

// The data set a load job is handed to release goes on the job's thread,
// before the store is read, and the job hands the window the store as read.
void tst_KikLocalDb::jobReleasesOnItsThread()
{
    QThread* where = nullptr;
    KikData old;
    old.p()->messages.insert(1, new ThreadNotingMessage(&where));
    JobRecorder form;
    {
        KikLocalDb(QDir(storeDir("release"))).openCheckThrow();
    }
    KikLocalDbJob job(
        QDir(storeDir("release")), QStringLiteral("Loading"), {}, KikLocalDbJob::Then::LoadStore, form, nullptr);
    job.release.append(std::move(old));
    QVERIFY(old.isNull());
    QVERIFY(JobRecorder::runToEnd(job));
    QCOMPARE(where, static_cast<QThread*>(&job));
    QVERIFY(job.release.isEmpty());
    QVERIFY(!job.data.isNull());
    QCOMPARE(form.texts(JobRecorder::Report::Error), QStringList());
}

void tst_KikLocalDb::goneStoreIsNotMadeAgain_data()
{
    QTest::addColumn<bool>("change"); // a change job, else a load job
    QTest::newRow("read") << false;
    QTest::newRow("change") << true;
}

// A job on a database whose folder was deleted refuses it with one error that
// names it, and makes neither the folder nor an empty store again.
void tst_KikLocalDb::goneStoreIsNotMadeAgain()
{
    QFETCH(bool, change);
    const QString dir = storeDir(change ? "gone.change" : "gone.read");
    {
        KikLocalDb(QDir(dir)).openCheckThrow();
    }
    QVERIFY(QDir(dir).removeRecursively());
    JobRecorder form;
    KikLocalDbJob::Change deletes;
    if (change)
        deletes = [](KikLocalDb& db) { db.deleteMessagesThrow({ QStringLiteral("u1") }); };
    KikLocalDbJob job(QDir(dir), QStringLiteral("Working"), deletes,
        change ? KikLocalDbJob::Then::Done : KikLocalDbJob::Then::LoadStore, form, nullptr);
    QVERIFY(JobRecorder::runToEnd(job));
    QVERIFY(!job.committed);
    QVERIFY(job.data.isNull());
    const QStringList errors = form.texts(JobRecorder::Report::Error);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first(),
        QStringLiteral("The database \"%1\" is no longer there: its folder %2 was deleted or moved.")
            .arg(QFileInfo(dir).fileName(), dir));
    QVERIFY(!QFileInfo::exists(dir));

    // A store of its own without the switch is still made where none is.
    KikLocalDb(QDir(dir)).openCheckThrow();
    QVERIFY(QFileInfo(dbFile(dir)).isFile());
}

// The open store tells when its file was deleted under it, and only then.
void tst_KikLocalDb::storeMovedWhileOpen()
{
    const QString dir = storeDir("moved");
    KikLocalDb db { QDir(dir) };
    QVERIFY(!db.storeMovedThrow()); // not open
    db.openCheckThrow();
    QVERIFY(!db.storeMovedThrow());
    QVERIFY(QDir(dir).removeRecursively());
    QVERIFY(db.storeMovedThrow());
}

void tst_KikLocalDb::changeJobProgress_data()
{
    QTest::addColumn<bool>("wholeChat"); // delete chat 1, else the uids of its messages
    QTest::addColumn<QString>("left"); // messages, links, chats and chat 2's last_ts afterwards
    // Message 2 is in both chats: a chat's delete keeps it. Only the delete of
    // messages sets the chats' times again.
    QTest::newRow("delete a chat") << true << QStringLiteral("1501|1501|1|0");
    QTest::newRow("delete messages") << false << QStringLiteral("1500|1500|1|2999");
}

// A change job over a store of some thousand messages moves the bar as it
// goes, rising only, from 0 to 100, and the change is in the store.
void tst_KikLocalDb::changeJobProgress()
{
    QFETCH(bool, wholeChat);
    QFETCH(QString, left);
    constexpr int kMessages = 3000;
    const QString dir = storeDir(wholeChat ? "change-chat" : "change-messages");
    {
        KikLocalDb(QDir(dir)).openCheckThrow();
    }
    const QStringList out = shell(dbFile(dir),
        QStringLiteral("begin;"
                       "insert into kik_user(_id, jid) values (1, 'ann@talk.kik.com'), (2, 'bob@talk.kik.com');"
                       "insert into kik_chat(_id, user_id, last_ts) values (1, 1, 0), (2, 2, 0);"
                       "create temp table s(i integer primary key);"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < %1)"
                       " insert into s select i from n;"
                       "insert into kik_message(_id, ts, rec_ts, uid, body) select i, i, i, 'u' || i, 'b' from s;"
                       "insert into kik_chat_messages select 1 + i % 2, i, i from s;"
                       "insert into kik_chat_messages values (2, 2, 2);"
                       "commit;")
            .arg(kMessages));
    QVERIFY2(out.isEmpty(), qPrintable(out.join(QLatin1Char('\n'))));

    QStringList uids;
    for (int i = 2; i <= kMessages; i += 2)
        uids << QStringLiteral("u%1").arg(i);
    KikLocalDbJob::Change change;
    if (wholeChat)
        change = [](KikLocalDb& db) { db.deleteChatThrow(1); };
    else
        change = [uids](KikLocalDb& db) { db.deleteMessagesThrow(uids); };
    JobRecorder form;
    KikLocalDbJob job(QDir(dir), QStringLiteral("Deleting"), change, KikLocalDbJob::Then::Done, form, nullptr);
    const JobRun run = form.runShown(job);
    QCOMPARE(run.result, 1);
    QVERIFY(job.committed);
    QCOMPARE(one(dbFile(dir),
                 QStringLiteral("select (select count(*) from kik_message), (select count(*) from kik_chat_messages),"
                                " (select count(*) from kik_chat), (select last_ts from kik_chat where _id=2)")),
        left);

    const QString shown = toString(run.steps);
    QVERIFY2(run.percents.size() >= 2, qPrintable(shown));
    QCOMPARE(run.percents.first(), 0);
    QCOMPARE(run.percents.last(), 100);
    qsizetype between = 0;
    for (qsizetype i = 1; i < run.percents.size(); ++i) {
        QVERIFY2(run.percents.at(i) > run.percents.at(i - 1), qPrintable(shown));
        if (run.percents.at(i) < 100)
            ++between;
    }
    // Told as it went, not once at the end.
    QVERIFY2(between >= 10, qPrintable(shown));
}

// A cancel confirmed as the read store's messages are being sorted stops the
// sort between its rounds: the job ends without a word and its set keeps no
// sorted list, rather than the sort running to its end first.
void tst_KikLocalDb::cancelDuringTheSortStopsIt()
{
    constexpr int kMessages = 3000;
    const QString dir = storeDir("cancel-sort");
    {
        KikLocalDb(QDir(dir)).openCheckThrow();
    }
    const QStringList out = shell(dbFile(dir),
        QStringLiteral("begin;"
                       "insert into kik_user(_id, jid) values (1, 'ann@talk.kik.com');"
                       "insert into kik_chat(_id, user_id, last_ts) values (1, 1, 0);"
                       "create temp table s(i integer primary key);"
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < %1)"
                       " insert into s select i from n;"
                       "insert into kik_message(_id, ts, rec_ts, uid, body) select i, (i * 7919) % %1, i, 'u' || i,"
                       " 'b' from s;"
                       "insert into kik_chat_messages select 1, i, i from s;"
                       "commit;")
            .arg(kMessages));
    QVERIFY2(out.isEmpty(), qPrintable(out.join(QLatin1Char('\n'))));

    JobRecorder form;
    QList<qsizetype> sorts;
    TestSwitches::get().sortObserver = [&form, &sorts](qsizetype n) {
        sorts << n;
        form.cancel();
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });
    KikLocalDbJob job(QDir(dir), QStringLiteral("Loading"), {}, KikLocalDbJob::Then::LoadStore, form, nullptr);
    job.sortAscending = false;
    QVERIFY(JobRecorder::runToEnd(job));
    QCOMPARE(sorts, QList<qsizetype> { kMessages });
    QVERIFY(form.cancelled);
    QCOMPARE(form.texts(JobRecorder::Report::Error), QStringList());
    QCOMPARE(form.texts(JobRecorder::Report::Success), QStringList());
    // The set as read stays with the job (for its releaser), all of it.
    QVERIFY(!job.data.isNull());
    QCOMPARE(job.data.messageCount(), qsizetype(kMessages));
    QVERIFY(!job.data.sortedIn(false));
}

void tst_KikLocalDb::loadAttachmentPaths()
{
    const QString dir = storeDir("atta");
    QVariantHash full;
    full.insert(QStringLiteral("image:preview"), QStringLiteral("p.jpg"));
    full.insert(QStringLiteral("image:icon"), QString());
    full.insert(QStringLiteral("image:png-preview"), QStringLiteral("pp.png"));
    full.insert(QStringLiteral("string:file-url"), QStringLiteral("http://x/y"));
    QVariantList uri;
    QVariantHash entry;
    entry.insert(QStringLiteral("file-content-type"), QStringLiteral("video/mp4"));
    entry.insert(QStringLiteral("value"), QStringLiteral("http://v"));
    uri.append(entry);
    full.insert(QStringLiteral("uri"), uri);
    const QByteArray blob = TinyKVSerializer::ser(full);
    QVERIFY(!blob.isEmpty());
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
        Sqlite3Sql sql(QStringLiteral("insert into kik_message(_id, ts, uid, content_id, attachment) values"
                                      " (1, 0, 'a', 'cid', ?), (2, 0, 'b', 'cid2', NULL), (3, 0, 'c', NULL, ?),"
                                      " (4, 0, 'd', 'cid4', X'00')"));
        sql.addBlobParam(blob);
        sql.addBlobParam(blob);
        db.runSqlThrow(sql);
    }
    KikData data;
    KikLocalDb(QDir(dir)).loadDataThrow(data);
    const QDir root(dir);
    _KikMessage* m1 = data.p()->messages.value(1);
    QCOMPARE(m1->attachment, full);
    QCOMPARE(m1->preview_path, root.absoluteFilePath(QStringLiteral("thumbs/p.jpg")));
    QCOMPARE(m1->icon_path, QString()); // an empty name gives no path
    QCOMPARE(m1->png_preview_path, root.absoluteFilePath(QStringLiteral("thumbs/pp.png")));
    QCOMPARE(m1->content_path, root.absoluteFilePath(QStringLiteral("files/cid")));
    // A content id without attachment bytes gives no content path.
    _KikMessage* m2 = data.p()->messages.value(2);
    QVERIFY(m2->attachment.isEmpty());
    QVERIFY(m2->content_path.isEmpty());
    QVERIFY(m2->preview_path.isEmpty());
    _KikMessage* m3 = data.p()->messages.value(3);
    QCOMPARE(m3->preview_path, root.absoluteFilePath(QStringLiteral("thumbs/p.jpg")));
    QVERIFY(m3->content_path.isEmpty());
    // Unreadable bytes: an empty hash, and still a content path.
    _KikMessage* m4 = data.p()->messages.value(4);
    QVERIFY(m4->attachment.isEmpty());
    QCOMPARE(m4->content_path, root.absoluteFilePath(QStringLiteral("files/cid4")));
}

// Names from rows are file names inside the store's folders, never paths out of them.
void tst_KikLocalDb::loadRefusesNamesOutsideFolders()
{
    const QString dir = storeDir("outside");
    QVariantHash atta;
    atta.insert(QStringLiteral("image:preview"), QStringLiteral("../../escape.jpg"));
    atta.insert(QStringLiteral("image:icon"), QStringLiteral("/etc/passwd"));
    atta.insert(QStringLiteral("image:png-preview"), QStringLiteral("ok.png"));
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
        Sqlite3Sql sql(QStringLiteral("insert into kik_message(_id, ts, uid, content_id, attachment) values"
                                      " (1, 0, 'a', '../files2/x', ?)"));
        sql.addBlobParam(TinyKVSerializer::ser(atta));
        db.runSqlThrow(sql);
        db.runSqlThrow(Sqlite3Sql(QStringLiteral("insert into kik_user(_id, jid) values (1, '..'), (2, '.')")));
    }
    KikData data;
    KikLocalDb(QDir(dir)).loadDataThrow(data);
    _KikMessage* m = data.p()->messages.value(1);
    QVERIFY(m->preview_path.isEmpty());
    QVERIFY(m->icon_path.isEmpty());
    QCOMPARE(m->png_preview_path, QDir(dir).absoluteFilePath(QStringLiteral("thumbs/ok.png")));
    QVERIFY(m->content_path.isEmpty());
    QVERIFY(data.p()->users.value(1)->photo_path.isEmpty());
    QVERIFY(data.p()->users.value(2)->photo_path.isEmpty());
}

QTEST_GUILESS_MAIN(tst_KikLocalDb)
// A store made by the schema script alone, as older builds made them: opening
// it adds the index on the links' message, and the file stays whole for any
// reader, the script's tables and indexes as they were.
void tst_KikLocalDb::olderStoreGainsIndex()
{
    const QString dir = storeDir("older");
    QVERIFY(QDir().mkpath(dir));
    QFile res(QStringLiteral(":res/kiklocaldb.sql"));
    QVERIFY(res.open(QIODevice::ReadOnly));
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("sqlite3"), { QStringLiteral("-bail"), dbFile(dir) }, res.readAll());
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(shell(dbFile(dir), QStringLiteral("insert into kik_chat_messages values(1, 2, 3)")).isEmpty());
    verifySchema(dbFile(dir));
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
    }
    verifySchema(dbFile(dir), true);
    QCOMPARE(one(dbFile(dir), QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
    QCOMPARE(one(dbFile(dir), QStringLiteral("select chat_id, message_id, ts from kik_chat_messages")),
        QStringLiteral("1|2|3"));
    // A second open finds it there and adds nothing.
    {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
    }
    verifySchema(dbFile(dir), true);
}

void tst_KikLocalDb::statementPlans_data()
{
    QTest::addColumn<bool>("older"); // a store made by the script alone, then opened
    QTest::addColumn<QString>("sql");
    const QStringList statements = {
        QString::fromLatin1(KikLocalDb::Sql::deleteMessageByUid),
        QString::fromLatin1(KikLocalDb::Sql::deleteUnlinkedLinks),
        QString::fromLatin1(KikLocalDb::Sql::deleteEmptyChats),
        QString::fromLatin1(KikLocalDb::Sql::updateChatLastTs),
        QString::fromLatin1(KikLocalDb::Sql::deleteChat),
        QString::fromLatin1(KikLocalDb::Sql::deleteChatLinks),
        QString::fromLatin1(KikLocalDb::Sql::deleteUnlinkedMessages),
        // the look-ups of the deletes and of the backup job
        QStringLiteral("select _id from kik_user where jid=?"),
        QStringLiteral("select _id from kik_chat where user_id=?"),
        QStringLiteral("select _id from kik_message where uid=?"),
        // the load: one scan of each table, nothing per row
        QStringLiteral("select * from kik_user"),
        QStringLiteral("select * from kik_user_members"),
        QStringLiteral("select * from kik_chat"),
        QStringLiteral("select * from kik_message"),
        QStringLiteral("select * from kik_chat_messages"),
    };
    for (bool older : { false, true }) {
        for (const QString& sql : statements)
            QTest::addRow("%s: %s", older ? "older" : "made", qPrintable(sql)) << older << sql;
    }
}

// No statement of the deletes and loads scans a table once per row: every
// scan inside a subquery is a search by an index instead.
void tst_KikLocalDb::statementPlans()
{
    QFETCH(bool, older);
    QFETCH(QString, sql);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("store"));
    if (older) {
        QVERIFY(QDir().mkpath(dir));
        QFile res(QStringLiteral(":res/kiklocaldb.sql"));
        QVERIFY(res.open(QIODevice::ReadOnly));
        const TestTools::ProcessResult r
            = TestTools::run(QStringLiteral("sqlite3"), { QStringLiteral("-bail"), dbFile(dir) }, res.readAll());
        QVERIFY2(r.exitCode == 0, r.err.constData());
    }
    KikLocalDb db { QDir(dir) };
    db.openCheckThrow();

    struct Step
    {
        qint64 parent;
        QString detail;
    };
    QHash<qint64, Step> steps;
    QList<qint64> order;
    Sqlite3Sql explain(QStringLiteral("explain query plan ") + sql);
    for (int i = int(sql.count(QLatin1Char('?'))); i > 0; --i)
        explain.addNullParam();
    Sqlite3Cursor cur = db.queryThrow(explain);
    while (cur.moveNext()) {
        const qint64 id = cur.getInt64(QStringLiteral("id"));
        steps.insert(id, { cur.getInt64(QStringLiteral("parent")), cur.getText(QStringLiteral("detail")) });
        order << id;
    }
    QStringList plan;
    for (qint64 id : order)
        plan << steps.value(id).detail;
    const QString shown = plan.join(QStringLiteral(" / "));
    QVERIFY2(!order.isEmpty(), qPrintable(shown));
    for (qint64 id : order) {
        if (!steps.value(id).detail.startsWith(QLatin1String("SCAN")))
            continue;
        for (qint64 up = steps.value(id).parent; up != 0 && steps.contains(up); up = steps.value(up).parent)
            QVERIFY2(!steps.value(up).detail.contains(QLatin1String("SUBQUERY")), qPrintable(shown));
    }
}

#include "tst_KikLocalDb.moc"
