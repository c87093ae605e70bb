// The local-database fixture builder, read back by the program's own store
// and by the sqlite3 shell: what a test asks for is what the store holds.
#include "tests/support/LocalDbFixture.h"

#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/TestTools.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Two ways of making chat data are checked through the structures the program itself reads. One
// builder writes a folder to disk, which the sqlite3 shell and then KikLocalDb read back; the
// other fills a KikData in memory, with no file between. In both, what the add calls return, ids
// or pointers, is what the checks later look up or compare.
class tst_LocalDbFixture : public QObject
{
    Q_OBJECT

private slots:
    void readBackByTheStore();
    void inMemoryBuilder();
};

void tst_LocalDbFixture::readBackByTheStore()
{
    // Declared first so that it is destroyed last: its destructor removes the folder, which the
    // store reads until the end of the test.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Friends"));
    LocalDbFixture::LocalDbBuilder b(folder);
    const qint64 ann = b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_1@talk.kik.com"));
    const qint64 bob = b.addUser(QStringLiteral("Bob"), QStringLiteral("bob_2@talk.kik.com"));
    // The group gets no name, so the display text expected below, "Ann,Bob", has to come from its
    // members in the order added.
    const qint64 grp = b.addUser(QString(), QStringLiteral("1100_g@groups.kik.com"), true);
    b.addMember(grp, ann, true);
    b.addMember(grp, bob);
    // The chat's time is later than its message's (1700000000123), so the last_ts check fails if
    // the two are mixed up.
    const qint64 annChat = b.addChat(ann, 1700000100000);
    const qint64 grpChat = b.addChat(grp, 1700000200000);
    // The odd 123 milliseconds would be lost, and the check fail, if a time were cut to whole
    // seconds anywhere on the way.
    b.addMessage(annChat, 1700000000123, QStringLiteral("hello"));
    b.addMessage(grpChat, 1700000200000, QStringLiteral("hi all"), true, bob);
    b.prof.insert(QStringLiteral("ann_1@talk.kik.com"), "jpeg bytes");
    b.files.insert(QStringLiteral("cid-1"), "content");
    b.writeThrow();

    const QString db = QDir(folder).absoluteFilePath(LocalDbFixture::dbFileName());
    // Without the shell only this raw look at the table is skipped; the checks through the store
    // still run.
    if (TestTools::haveProgram(QStringLiteral("sqlite3"))) {
        QCOMPARE(TestTools::sqlite3Lines(db, QStringLiteral("select ts from kik_message order by _id")),
            QStringList({ QStringLiteral("1700000000123"), QStringLiteral("1700000200000") }));
    }
    QVERIFY(QFile::exists(QDir(folder).absoluteFilePath(QStringLiteral("files/cid-1"))));
    QVERIFY(QDir(QDir(folder).absoluteFilePath(QStringLiteral("thumbs"))).exists());

    KikLocalDb store { QDir(folder) };
    KikData data;
    store.loadDataThrow(data);
    QCOMPARE(data.p()->users.size(), 3);
    QCOMPARE(data.p()->chats.size(), 2);
    QCOMPARE(data.p()->messages.size(), 2);
    const _KikUser* group = data.p()->users.value(grp);
    QVERIFY(group && group->is_group);
    QCOMPARE(group->display(), QStringLiteral("Ann,Bob"));
    QVERIFY(group->members.at(0).is_admin);
    const _KikUser* a = data.p()->users.value(ann);
    QVERIFY(QFile::exists(a->photo_path));
    const _KikChat* c = data.p()->chats.value(annChat);
    QCOMPARE(c->last_ts.toMSecsSinceEpoch(), 1700000100000);
    QCOMPARE(c->messages.size(), 1);
    QCOMPARE(c->messages.at(0)->body, QStringLiteral("hello"));
    QCOMPARE(c->messages.at(0)->ts.toMSecsSinceEpoch(), 1700000000123);
    const _KikMessage* sent = data.p()->chats.value(grpChat)->messages.at(0);
    QVERIFY(sent->was_me);
    // Compares pointers: the message must refer to the very user object held in the users map, not
    // an equal one.
    QCOMPARE(sent->target_user, data.p()->users.value(bob));
}

void tst_LocalDbFixture::inMemoryBuilder()
{
    KikDataBuilder b;
    _KikUser* ann = b.user(QStringLiteral("Ann"));
    _KikUser* g = b.group(QString(), { ann, b.user(QStringLiteral("Bob")) });
    _KikChat* chat = b.chat(g, b.at(100));
    _KikMessage* m = b.message(chat, b.at(10), QStringLiteral("hi"), false, ann);
    _KikMessage* pic = b.attachmentMessage(chat, b.at(20), QStringLiteral("com.kik.ext.camera"),
        { { QStringLiteral("uri"), QStringLiteral("x") } }, QStringLiteral("cid"));
    const KikData data = b.data;
    // Ann, Bob and the group itself, which counts as a user.
    QCOMPARE(data.p()->users.size(), 3);
    QCOMPARE(g->display(), QStringLiteral("Ann,Bob"));
    QCOMPARE(chat->messages, QList<_KikMessage*>({ m, pic }));
    QCOMPARE(m->chat, chat);
    QCOMPARE(m->internal_id, m->id);
    QVERIFY(m->uid != pic->uid);
    QCOMPARE(pic->summary(), QStringLiteral("[IMAGE]"));
    QCOMPARE(data.p()->messages.value(pic->id), pic);
}

QTEST_GUILESS_MAIN(tst_LocalDbFixture)
#include "tst_LocalDbFixture.moc"
