/*
 * Writes small Kik stores into temporary directories, loads them with IOSKikDb and compares the
 * resulting KikData with expected values. A test fills a MirrorBuilder, calls writeThrow(), adds
 * or alters files on disk where needed, and then opens or loads; the builder's lists have no
 * effect on the store once it is written. IOSKikDb settles its data prefix and creates its
 * directories on construction, while the store is opened by openCheckThrow() or by loadDataThrow()
 * itself. The sqlite3 shell serves as an independent judge and also changes stores behind the
 * loader's back. Each test has its own directory, so no state passes between them.
 */
#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using KikFixture::MirrorBuilder;
using namespace Qt::StringLiterals;

namespace {

// Joins all output lines into one string. Columns arrive separated by the shell's '|', as in
// "text|1700000000123", and a statement that prints nothing, such as an update, gives an empty
// string.
QString one(const QString& dbPath, const QString& sql)
{
    return TestTools::sqlite3Lines(dbPath, sql).join(QLatin1Char('\n'));
}

// 2001-01-01 00:00:00 UTC plus seconds, as the loader gives Kik's times.
QDateTime t21(qint64 secs) { return QDateTime::fromSecsSinceEpoch(978307200 + secs, Qt::UTC); }

// Scans all loaded messages for the stanza id. A null result is meaningful: tests use it to show
// that a row was left out, so check it before dereferencing where the message may be missing.
_KikMessage* messageByUid(const KikData& data, const QString& uid)
{
    for (_KikMessage* m : data.p()->messages) {
        if (m->uid == uid)
            return m;
    }
    return nullptr;
}

} // namespace

// QTest runs these slots in declaration order and calls each one with a _data partner once per row
// of that partner.
class tst_IOSKikDb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void preferences_data();
    void preferences();
    void joinNames_data();
    void joinNames();
    void secondOpenRunsNoQuery();
    void missingStoreThenPresent();
    void createsRootAndThumbs();
    void fixtureTypes();
    void loadUsersAndGroups();
    void loadMessages();
    void loadTwoAttachmentRows();
    void loadRepeatedRows_data();
    void loadRepeatedRows();
    void loadRefusesStoreDefinedQueries_data();
    void loadRefusesStoreDefinedQueries();
    void loadPathsStayInside();
    void loadStoreOfAnotherVersion();
    void loadMissingJoinTable();
    void countsMatchShell();
};

void tst_IOSKikDb::initTestCase()
{
    // A skip inside initTestCase() skips every test in the class, not just this function.
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is needed as a judge (scripts/install-deps.sh installs it)");
}

// The rows pair the content of the preferences file with the directory, relative to the root,
// where the store is expected, and with the backup domain. Only a non-empty kik.cores array whose
// first entry is acceptable selects cores/private/ and the group domain; the others fall back to
// Documents/ and the app domain.
void tst_IOSKikDb::preferences_data()
{
    QTest::addColumn<QByteArray>("prefs"); // empty: no file
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("domain");

    const QString group = QStringLiteral("AppDomainGroup-group.com.kik.chat");
    const QString app = QStringLiteral("AppDomain-com.kik.chat");
    // Wraps the value as the sole kik.cores entry. The flag is false here and true in the "xml
    // file" row, so both plist encodings are covered.
    auto cores = [](const QVariant& v) {
        return KikFixture::plistBytes(QVariantMap { { QStringLiteral("kik.cores"), v } }, false);
    };
    QTest::newRow("no file") << QByteArray() << "Documents/" << app;
    QTest::newRow("one core") << cores(QVariantList { QStringLiteral("abc") }) << "cores/private/abc/" << group;
    QTest::newRow("two cores, first counts")
        << cores(QVariantList { QStringLiteral("first"), QStringLiteral("second") }) << "cores/private/first/" << group;
    QTest::newRow("xml file") << KikFixture::plistBytes(
        QVariantMap { { QStringLiteral("kik.cores"), QVariantList { QStringLiteral("x1") } } }, true)
                              << "cores/private/x1/" << group;
    QTest::newRow("empty array") << cores(QVariantList {}) << "Documents/" << app;
    QTest::newRow("a string") << cores(QStringLiteral("abc")) << "Documents/" << app;
    // The array is not empty, so the core branch is taken; the number 42 counts as an empty name,
    // which leaves the double slash in the prefix.
    QTest::newRow("first entry not a string") << cores(QVariantList { 42 }) << "cores/private//" << group;
    QTest::newRow("no kik.cores") << KikFixture::plistBytes(QVariantMap { { QStringLiteral("x"), 1 } }, false)
                                  << "Documents/" << app;
    QTest::newRow("not a dictionary") << KikFixture::plistBytes(QVariantList { QStringLiteral("abc") }, false)
                                      << "Documents/" << app;
    QTest::newRow("garbage") << QByteArray("bplist00garbage") << "Documents/" << app;
    // Three names that would lead out of cores/private/. The tag prefix "refused" is more than a
    // label: preferences() looks at it to decide whether a warning is due.
    QTest::newRow("refused: parent") << cores(QVariantList { QStringLiteral("..") }) << "Documents/" << app;
    QTest::newRow("refused: climbs out") << cores(QVariantList { QStringLiteral("../../etc") }) << "Documents/" << app;
    QTest::newRow("refused: absolute") << cores(QVariantList { QStringLiteral("/etc") }) << "Documents/" << app;
    // Far larger than preferences are: not read (the list itself stays readable).
    QByteArray padded = KikFixture::plistBytes(
        QVariantMap { { QStringLiteral("kik.cores"), QVariantList { QStringLiteral("x1") } } }, true);
    // Padding with zero bytes to exactly 16 * 1024 * 1024 = 16,777,216 bytes shows that the limit
    // itself is still read; the single byte appended for the next row tips it over.
    padded.resize(16 * 1024 * 1024, '\0');
    QTest::newRow("16 MiB") << padded << "cores/private/x1/" << group;
    padded.append('\0');
    QTest::newRow("over 16 MiB") << padded << "Documents/" << app;
}

void tst_IOSKikDb::preferences()
{
    QFETCH(QByteArray, prefs);
    QFETCH(QString, prefix);
    QFETCH(QString, domain);

    QTemporaryDir dir;
    // QTest cannot tell an absent file from an empty one in this column, so empty bytes mean that
    // no file is written.
    if (!prefs.isEmpty()) {
        QDir().mkpath(dir.filePath(QStringLiteral("Library/Preferences")));
        QFile f(dir.filePath(QStringLiteral("Library/Preferences/group.com.kik.chat.plist")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(prefs);
    }
    // Expected warnings must be announced before the IOSKikDb is constructed, since that is when
    // the preferences are read. An announced message that never arrives fails the test, so only
    // the rows with this tag prefix announce it.
    if (QByteArray(QTest::currentDataTag()).startsWith("refused"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the core")));
    if (QByteArray(QTest::currentDataTag()).startsWith("over"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is larger than 16 MiB and is not read")));
    IOSKikDb db { QDir(dir.path()) };
    // Checked before any store exists: the prefix and domain come from the preferences alone.
    QCOMPARE(db.dataPrefix, prefix);
    QCOMPARE(db.backupDomain, domain);

    // The store is looked for there: a fixture store under that prefix opens.
    MirrorBuilder b(dir.path());
    // Field 2 between slashes is the core name: "cores/private/abc/" gives "abc", and
    // "cores/private//" gives an empty name. cleanPath() on both sides below folds the double
    // slash of that last case.
    if (prefix.startsWith(QLatin1String("cores/")))
        b.core = prefix.section(QLatin1Char('/'), 2, 2);
    b.preferences = prefs.isEmpty() ? std::optional<QByteArray>() : std::optional<QByteArray>(prefs);
    b.writeThrow();
    QCOMPARE(QDir::cleanPath(b.storePath()), QDir::cleanPath(dir.filePath(prefix + QStringLiteral("kik.sqlite"))));
    // The same object, constructed before the store was written, can open it now, so the file is
    // looked for at opening time.
    db.openCheckThrow();
    QVERIFY(db.isOpen());
    QCOMPARE(QDir::cleanPath(db.path()), QDir::cleanPath(b.storePath()));
}

// Expected names are listed as table, column A, column B for each of the links chat-messages,
// admins, bans and members, in that order; joinNames() collects the actual ones in the same order.
void tst_IOSKikDb::joinNames_data()
{
    QTest::addColumn<int>("chat");
    QTest::addColumn<int>("message");
    QTest::addColumn<int>("user"); // 0: no KikUser row
    QTest::addColumn<QStringList>("names"); // the twelve names, record by record

    // Chat number 2 gives Z_2MESSAGES and Z_2CHAT, message number 5 gives Z_5MESSAGES, and user
    // number 8 gives the other nine names.
    QTest::newRow("2 5 8") << 2 << 5 << 8
                           << QStringList { u"Z_2MESSAGES"_s, u"Z_2CHAT"_s, u"Z_5MESSAGES"_s, u"Z_8ADMINSINVERSE"_s,
                                  u"Z_8ADMINS"_s, u"Z_8ADMINSINVERSE"_s, u"Z_8BANSINVERSE"_s, u"Z_8BANS"_s,
                                  u"Z_8BANSINVERSE"_s, u"Z_8MEMBERS"_s, u"Z_8MEMBERSINVERSE"_s, u"Z_8MEMBERS"_s };
    // A two-digit number must go in whole. Only the two names built from the chat's number change.
    QTest::newRow("chat 12") << 12 << 5 << 8
                             << QStringList { u"Z_12MESSAGES"_s, u"Z_12CHAT"_s, u"Z_5MESSAGES"_s, u"Z_8ADMINSINVERSE"_s,
                                    u"Z_8ADMINS"_s, u"Z_8ADMINSINVERSE"_s, u"Z_8BANSINVERSE"_s, u"Z_8BANS"_s,
                                    u"Z_8BANSINVERSE"_s, u"Z_8MEMBERS"_s, u"Z_8MEMBERSINVERSE"_s, u"Z_8MEMBERS"_s };
    // Without a KikUser row the number 0 goes into the names. Opening still succeeds; such tables
    // matter only when something reads them.
    QTest::newRow("no KikUser") << 2 << 5 << 0
                                << QStringList { u"Z_2MESSAGES"_s, u"Z_2CHAT"_s, u"Z_5MESSAGES"_s,
                                       u"Z_0ADMINSINVERSE"_s, u"Z_0ADMINS"_s, u"Z_0ADMINSINVERSE"_s,
                                       u"Z_0BANSINVERSE"_s, u"Z_0BANS"_s, u"Z_0BANSINVERSE"_s, u"Z_0MEMBERS"_s,
                                       u"Z_0MEMBERSINVERSE"_s, u"Z_0MEMBERS"_s };
}

void tst_IOSKikDb::joinNames()
{
    QFETCH(int, chat);
    QFETCH(int, message);
    QFETCH(int, user);
    QFETCH(QStringList, names);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.entities.insert(QStringLiteral("KikChat"), chat);
    b.entities.insert(QStringLiteral("KikMessage"), message);
    // The row is taken out rather than set to 0, because the case under test is a Z_PRIMARYKEY
    // table with no entry for KikUser.
    if (user)
        b.entities.insert(QStringLiteral("KikUser"), user);
    else
        b.entities.remove(QStringLiteral("KikUser"));
    b.writeThrow();

    IOSKikDb db { QDir(dir.path()) };
    db.openCheckThrow();
    QCOMPARE(db.entityNumbers.value(QStringLiteral("KikChat")), chat);
    // This test never sets KikUserExtra, so the 9 comes from the builder's defaults and shows that
    // other entities are read as well.
    QCOMPARE(db.entityNumbers.value(QStringLiteral("KikUserExtra")), 9);
    const QStringList got { db.chatMessagesLink.table, db.chatMessagesLink.colA, db.chatMessagesLink.colB,
        db.adminsLink.table, db.adminsLink.colA, db.adminsLink.colB, db.bansLink.table, db.bansLink.colA,
        db.bansLink.colB, db.membersLink.table, db.membersLink.colA, db.membersLink.colB };
    QCOMPARE(got, names);
    // The table was created as ZKIKMESSAGE; finding it in lower case shows that the schema lookup
    // ignores case, as SQLite does for names.
    QVERIFY(db.schema.containsTable(QStringLiteral("zkikmessage")));
}

void tst_IOSKikDb::secondOpenRunsNoQuery()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.writeThrow();
    IOSKikDb db { QDir(dir.path()) };
    db.openCheckThrow();
    QCOMPARE(db.chatMessagesLink.table, QStringLiteral("Z_2MESSAGES"));

    // Changes the entity number while the database is open, so a second read would be visible as
    // 77. The select that follows proves that the change reached the file.
    QVERIFY(one(b.storePath(), QStringLiteral("update Z_PRIMARYKEY set Z_ENT=77 where Z_NAME='KikChat'")).isEmpty());
    QCOMPARE(one(b.storePath(), QStringLiteral("select Z_ENT from Z_PRIMARYKEY where Z_NAME='KikChat'")),
        QStringLiteral("77"));
    // Opening an open store does nothing: the number stays 2, and the link names derived from it
    // stay in step.
    db.openCheckThrow();
    QCOMPARE(db.entityNumbers.value(QStringLiteral("KikChat")), 2);
    QCOMPARE(db.chatMessagesLink.table, QStringLiteral("Z_2MESSAGES"));
}

void tst_IOSKikDb::missingStoreThenPresent()
{
    QTemporaryDir dir;
    IOSKikDb db { QDir(dir.path()) };
    // A failed open must leave the object closed but usable, since the same db is opened again
    // below once the store exists.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.openCheckThrow());
    QVERIFY(!db.isOpen());
    // Opening never creates the store.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("Documents/kik.sqlite"))));

    MirrorBuilder b(dir.path());
    b.writeThrow();
    db.openCheckThrow();
    QVERIFY(db.isOpen());
    QCOMPARE(db.entityNumbers.value(QStringLiteral("KikMessage")), 5);
}

void tst_IOSKikDb::createsRootAndThumbs()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("a/b/com.kik.chat"));
    // Braces are needed here: IOSKikDb db(QDir(root)) would declare a function. Construction alone
    // has to create the whole chain a/b/com.kik.chat as well as thumbs inside it; no open follows.
    IOSKikDb db { QDir(root) };
    QVERIFY(QFileInfo(root + QStringLiteral("/thumbs")).isDir());
    QCOMPARE(db.thumbsDir.absolutePath(), QDir(root).absoluteFilePath(QStringLiteral("thumbs")));
    QCOMPARE(db.dataPrefix, QStringLiteral("Documents/"));
}

// The fixture stores values the way Kik's own store types them.
void tst_IOSKikDb::fixtureTypes()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    // Given as a string so that the column holds text, which is what the typeof() check below
    // expects.
    b.users.last().ppTimestamp = QStringLiteral("1700000000123");
    b.addChat(10, 1, 5.5);
    b.addMessage(100, 2, 7.25, {}, QStringLiteral("hi"));
    b.messages.last().renderInstructions = QByteArray("\x01\x02", 2);
    b.writeThrow();
    QCOMPARE(one(b.storePath(), QStringLiteral("select typeof(ZPPTIMESTAMP), ZPPTIMESTAMP from ZKIKUSER")),
        QStringLiteral("text|1700000000123"));
    QCOMPARE(one(b.storePath(), QStringLiteral("select typeof(ZDATEUPDATED) from ZKIKCHAT")), QStringLiteral("real"));
    QCOMPARE(
        one(b.storePath(), QStringLiteral("select typeof(ZTIMESTAMP), typeof(ZRENDERINSTRUCTIONSET) from ZKIKMESSAGE")),
        QStringLiteral("real|blob"));
    // In a LIKE pattern '_' matches any single character and '%' any run, so this counts the
    // indexes whose names start with ZKIKMESSAGE and end in INDEX.
    QCOMPARE(one(b.storePath(),
                 QStringLiteral("select count(*) from sqlite_master where type='index' and "
                                "name like 'ZKIKMESSAGE_%_INDEX'")),
        QStringLiteral("3"));
    // Z_MAX has to follow the highest primary key written, here the single message 100.
    QCOMPARE(one(b.storePath(), QStringLiteral("select Z_MAX from Z_PRIMARYKEY where Z_NAME='KikMessage'")),
        QStringLiteral("100"));
}

void tst_IOSKikDb::loadUsersAndGroups()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.core = QStringLiteral("core1");
    // Derives every text field from the primary key, so a value that lands on the wrong user shows
    // up in the comparison. The photo time is left NULL unless one is passed.
    auto user = [&](qint64 pk, const QString& jid, const QVariant& pp = QVariant()) {
        KikFixture::User u;
        u.pk = pk;
        u.jid = jid;
        u.displayName = QStringLiteral("Name %1").arg(pk);
        u.userName = QStringLiteral("user%1").arg(pk);
        u.groupTag = QStringLiteral("#tag%1").arg(pk);
        u.ppUrl = QStringLiteral("http://pp.example.test/%1").arg(pk);
        u.ppTimestamp = pp;
        b.users.append(u);
    };
    user(1, QStringLiteral("me_x@talk.kik.com"), QStringLiteral("1700000000123"));
    // Zero, a negative number, NULL and text that is no number, in users 2 to 5, must all lead to
    // an invalid photo time rather than a date near 1970.
    user(2, QStringLiteral("bob_y@talk.kik.com"), 0);
    user(3, QStringLiteral("ann_z@talk.kik.com"), -5);
    user(4, QStringLiteral("1100abc_g@GROUPS.KIK.COM")); // NULL photo time
    user(5, QStringLiteral("groups.kik.com@talk.kik.com"), QStringLiteral("abc"));
    user(6, QStringLiteral("9911_g@groups.kik.com"));
    // Group 4: members 1 (administrator), 2 (banned and administrator), 3;
    // a member row naming a missing user and one naming a missing group.
    b.members = { { 4, 1 }, { 4, 2 }, { 4, 3 }, { 4, 99 }, { 98, 1 }, { 6, 2 } };
    // Mind the order of the pairs: members are { group, user }, but admins and bans are { user,
    // group }. So { 5, 6 } makes user 5 an administrator of group 6.
    b.admins = { { 1, 4 }, { 2, 4 }, { 5, 6 } };
    b.bans = { { 2, 4 } };
    // Administrator sets keyed by user 1's own pk mark it as an administrator.
    b.admins.append({ 1, 1 });
    b.writeThrow();
    // User 1 gets both pictures, user 2 only the small one and user 3 none, which covers the order
    // of preference: orig_ first, then thumb_.
    b.writeProfilePictureThrow(QStringLiteral("orig_me_x@talk.kik.com"), "big");
    b.writeProfilePictureThrow(QStringLiteral("thumb_me_x@talk.kik.com"), "small");
    b.writeProfilePictureThrow(QStringLiteral("thumb_bob_y@talk.kik.com"), "small");

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    // No openCheckThrow() comes first; loading opens the store by itself.
    db.loadDataThrow(data);
    const auto& users = data.p()->users;
    // Groups are rows of the user table too, so all six entries count, persons and groups alike.
    QCOMPARE(users.size(), 6);

    const _KikUser* me = users.value(1);
    QCOMPARE(me->display_name, QStringLiteral("Name 1"));
    QCOMPARE(me->user_name, QStringLiteral("user1"));
    QCOMPARE(me->group_tab, QStringLiteral("#tag1"));
    QCOMPARE(me->photo_url, QStringLiteral("http://pp.example.test/1"));
    // The text is a count of milliseconds since 1970, and the .123 of the last second is kept.
    QCOMPARE(me->photo_ts, QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC));
    QCOMPARE(me->photo_ts.timeSpec(), Qt::UTC);
    QVERIFY(!me->is_group);
    QVERIFY(me->is_group_admin);
    QCOMPARE(me->photo_path, b.dataDir() + QStringLiteral("/profpix/orig_me_x@talk.kik.com"));
    // User 2 administers group 4, but this flag comes only from a row that names the user itself
    // on both sides, as { 1, 1 } does.
    QVERIFY(!users.value(2)->is_group_admin);
    QCOMPARE(users.value(2)->photo_path, b.dataDir() + QStringLiteral("/profpix/thumb_bob_y@talk.kik.com"));
    // Neither picture exists: the thumb_ path all the same.
    QCOMPARE(users.value(3)->photo_path, b.dataDir() + QStringLiteral("/profpix/thumb_ann_z@talk.kik.com"));
    for (qint64 pk : { 2, 3, 4, 5 })
        QVERIFY2(!users.value(pk)->photo_ts.isValid(), qPrintable(QString::number(pk)));

    const _KikUser* group = users.value(4);
    QVERIFY(group->is_group); // suffix in capitals
    QVERIFY(!users.value(5)->is_group); // the domain elsewhere in the jid
    QVERIFY(users.value(6)->is_group);
    // Of the four rows for group 4 the one for user 99 is dropped, since no such user exists; the
    // rest keep the order in which they were written.
    QCOMPARE(group->members.size(), 3);
    QCOMPARE(group->members.at(0).member, me);
    QCOMPARE(group->members.at(0).group, group);
    QVERIFY(group->members.at(0).is_admin && !group->members.at(0).is_banned);
    QVERIFY(group->members.at(1).is_admin && group->members.at(1).is_banned);
    QVERIFY(!group->members.at(2).is_admin && !group->members.at(2).is_banned);
    QCOMPARE(users.value(6)->members.size(), 1);
    QVERIFY(!users.value(6)->members.at(0).is_admin); // user 5 administers it, not 2
}

void tst_IOSKikDb::loadMessages()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addUser(2, QStringLiteral("g1@groups.kik.com"));
    b.addChat(10, 1, 500.0);
    b.addChat(11, 2, 600.0);
    b.addChat(12, 77, 0.0); // no such user
    b.addChat(13, QVariant(), 0.0); // NULL user
    // Returns a reference into b.messages, which the next append may invalidate. Finish with one
    // message before adding another, as is done with nullTimes below. Times are offset by the key,
    // so message 100 is sent at 1100 and received at 2100.5.
    auto msg = [&](qint64 pk, int type, const QVariant& user, const QString& uid) -> KikFixture::Message& {
        KikFixture::Message m;
        m.pk = pk;
        m.type = type;
        m.user = user;
        m.stanzaId = uid;
        m.timestamp = 1000 + pk;
        m.receivedTimestamp = 2000.5 + pk;
        m.internalId = pk * 3;
        m.body = QStringLiteral("body %1").arg(pk);
        b.messages.append(m);
        return b.messages.last();
    };
    msg(100, 2, QVariant(), QStringLiteral("sent"));
    // The literal is split because "\x03abc" would take a, b and c as further hex digits. The
    // explicit length makes it five bytes: 0x0a, 0x03 and the three letters.
    msg(101, 1, 1, QStringLiteral("received")).renderInstructions = QByteArray("\x0a\x03"
                                                                               "abc",
        5);
    // Type 1 is a received message and type 2 a sent one; a row of another type is not loaded at
    // all.
    msg(102, 3, 1, QStringLiteral("status")); // neither sent nor received
    msg(103, 1, 0, QStringLiteral("zero-user"));
    msg(104, 1, 55, QStringLiteral("missing-user"));
    KikFixture::Message& nullTimes = msg(105, 1, 2, QStringLiteral("null-times"));
    nullTimes.receivedTimestamp = QVariant();
    // The extra column entry overrides the time that msg() has set, so that this row holds NULL
    // for both times.
    nullTimes.columns.append({ QStringLiteral("ZTIMESTAMP"), QVariant() });
    msg(106, 2, QVariant(), QStringLiteral("two-chats"));
    // Pairs are { chat, message }. Message 102 is not loaded, 999 does not exist and chat 12 is
    // skipped, so those rows add nothing. Chat 10 ends up with 100, 101, 103 and 106, and chat 11
    // with 105 and 106.
    b.chatMessages = { { 10, 100 }, { 10, 101 }, { 10, 102 }, { 10, 103 }, { 11, 105 }, { 10, 106 }, { 11, 106 },
        { 10, 999 }, { 12, 104 } };
    b.writeThrow();

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(data);
    // Chats 12 and 13 are left out because their user is missing or NULL. Of the seven messages
    // only the one of type 3 is gone, which leaves six.
    QCOMPARE(data.p()->chats.size(), 2);
    QCOMPARE(data.p()->messages.size(), 6);
    QVERIFY(!messageByUid(data, QStringLiteral("status")));

    const _KikChat* c10 = data.p()->chats.value(10);
    QCOMPARE(c10->user, data.p()->users.value(1));
    QCOMPARE(c10->last_ts, t21(500));
    QList<qint64> ids;
    for (const _KikMessage* m : c10->messages)
        ids.append(m->id);
    QCOMPARE(ids, (QList<qint64> { 100, 101, 103, 106 }));

    const _KikMessage* sent = messageByUid(data, QStringLiteral("sent"));
    QVERIFY(sent->was_me);
    QCOMPARE(sent->id, 100);
    QCOMPARE(sent->internal_id, 300);
    QCOMPARE(sent->ts, t21(1100));
    // 2100.5 is cut to 2100, not rounded up.
    QCOMPARE(sent->rec_ts, t21(2100)); // whole seconds
    // Held in UTC, the one form every loader gives; the displays show local time.
    for (const QDateTime& t : { c10->last_ts, sent->ts, sent->rec_ts })
        QCOMPARE(t.timeSpec(), Qt::UTC);
    QCOMPARE(sent->body, QStringLiteral("body 100"));
    QVERIFY(!sent->target_user);
    QVERIFY(sent->content_id.isEmpty() && sent->content_path.isEmpty() && sent->attachment.isEmpty());

    const _KikMessage* received = messageByUid(data, QStringLiteral("received"));
    QVERIFY(!received->was_me);
    QCOMPARE(received->target_user, data.p()->users.value(1));
    QCOMPARE(received->render_ins,
        QByteArray("\x0a\x03"
                   "abc",
            5));
    QCOMPARE(received->chat, c10);
    // A user number of 0 or one without a row leaves target_user null, yet the message itself is
    // kept, so code that uses target_user must allow for null.
    QVERIFY(!messageByUid(data, QStringLiteral("zero-user"))->target_user);
    QVERIFY(!messageByUid(data, QStringLiteral("missing-user"))->target_user);
    QVERIFY(!messageByUid(data, QStringLiteral("missing-user"))->chat); // its chat was skipped

    const _KikMessage* nt = messageByUid(data, QStringLiteral("null-times"));
    // A NULL time reads as 0 seconds, which is 2001-01-01 and a valid date, unlike the photo times
    // of users, which become invalid.
    QCOMPARE(nt->ts, t21(0));
    QCOMPARE(nt->rec_ts, t21(0));
    QVERIFY(nt->ts.isValid());

    _KikMessage* both = messageByUid(data, QStringLiteral("two-chats"));
    // A message can stand in the lists of several chats but has one chat pointer. Going from the
    // message back to its chat therefore does not always lead to the list it was found in.
    QCOMPARE(both->chat, data.p()->chats.value(11)); // the later link row
    QVERIFY(c10->messages.contains(both));
    QVERIFY(data.p()->chats.value(11)->messages.contains(both));
}

void tst_IOSKikDb::loadTwoAttachmentRows()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addChat(10, 1, 0.0);
    b.addMessage(100, 1, 50.0);
    // Two attachment rows for message 100 make a join of messages and attachments return that
    // message twice.
    b.addAttachment(1, 100, QStringLiteral("cid-first"));
    b.addAttachment(2, 100, QStringLiteral("cid-second"));
    b.chatMessages = { { 10, 100 } };
    b.writeThrow();
    for (const char* cid : { "cid-first", "cid-second" }) {
        KikFixture::Description desc;
        // The picture bytes contain the content id, so each description would leave a differently
        // named thumbnail, and the files show which descriptions were read.
        desc.images = { { QStringLiteral("preview"), QByteArray("picture of ") + cid } };
        desc.strings = { { QStringLiteral("app-name"), QString::fromLatin1(cid) } };
        b.writeDescriptionThrow(QLatin1String(cid), desc.toPlist(QLatin1String(cid)));
    }

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(data);
    // The message's first row is kept; the second repeats it and is dropped
    // before its description is read.
    QCOMPARE(data.p()->messages.size(), 1);
    const _KikMessage* m = data.p()->messages.value(100);
    QCOMPARE(m->content_id, QStringLiteral("cid-first"));
    QCOMPARE(m->sub_app_id, QStringLiteral("cid-first"));
    QCOMPARE(data.p()->chats.value(10)->messages, (QList<_KikMessage*> { data.p()->messages.value(100) }));
    for (const char* cid : { "cid-first", "cid-second" }) {
        const QByteArray bytes = QByteArray("picture of ") + cid;
        const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        // A thumbnail is named after the MD5 of its bytes, 32 hex digits split 8-4-4-4-12 like a
        // UUID.
        const QString dashed
            = md5.left(8) + u'-' + md5.mid(8, 4) + u'-' + md5.mid(12, 4) + u'-' + md5.mid(16, 4) + u'-' + md5.mid(20);
        const bool first = QByteArray(cid) == "cid-first";
        // The file of the second id must be absent: dropping the row after saving its picture
        // would leave a stray thumbnail.
        QCOMPARE(QFile::exists(db.thumbsDir.absoluteFilePath(dashed)), first);
        if (first)
            QCOMPARE(m->preview_path, db.thumbsDir.absoluteFilePath(dashed));
    }
}

void tst_IOSKikDb::loadRepeatedRows_data()
{
    QTest::addColumn<int>("copies"); // rows of the one message
    QTest::addColumn<int>("attachments"); // attachment rows of it

    QTest::newRow("message row repeated") << 3 << 1;
    // The joined rows are the product of both counts, so this case gives 4 * 3 = 12 rows for a
    // single message.
    QTest::newRow("both repeated") << 4 << 3;
    // 90,000 joined rows: each once read the description again.
    QTest::newRow("join blow-up") << 300 << 300;
}

void tst_IOSKikDb::loadRepeatedRows()
{
    QFETCH(int, copies);
    QFETCH(int, attachments);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addChat(10, 1, 0.0);
    b.addMessage(100, 1, 50.0, {}, QStringLiteral("body"));
    for (int a = 1; a <= attachments; ++a)
        b.addAttachment(a, 100, QStringLiteral("cid%1").arg(a));
    b.chatMessages = { { 10, 100 } };
    b.writeThrow();
    for (int a = 1; a <= attachments; ++a) {
        const QString cid = QStringLiteral("cid%1").arg(a);
        KikFixture::Description desc;
        // Uses the id itself as picture data, so every description read would leave a thumbnail of
        // its own.
        desc.images = { { QStringLiteral("preview"), cid.toUtf8() } };
        b.writeDescriptionThrow(cid, desc.toPlist(cid));
    }
    // A store that does not hold Z_PK unique: the message table as plain
    // rows, the one message repeated.
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("sqlite3"),
        { QStringLiteral("-batch"), b.storePath(),
            QStringLiteral("create table M as select * from ZKIKMESSAGE; drop table ZKIKMESSAGE;"
                           "alter table M rename to ZKIKMESSAGE;"
                           "with recursive n(i) as (select 2 union all select i+1 from n where i < %1)"
                           " insert into ZKIKMESSAGE select ZKIKMESSAGE.* from ZKIKMESSAGE, n;")
                .arg(copies) });
    QVERIFY2(r.started && r.exitCode == 0, r.err.constData());
    // Creating the table from a select loses the primary key, so equal Z_PK values are accepted.
    // The recursive query yields 2 up to copies, one insert for each: for 4 copies it gives 2, 3
    // and 4, three rows beside the original. The count guards against the test passing on an
    // unchanged store.
    QCOMPARE(one(b.storePath(), QStringLiteral("select count(*) from ZKIKMESSAGE")), QString::number(copies));

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(data);
    QCOMPARE(data.p()->messages.size(), 1);
    const _KikMessage* m = data.p()->messages.value(100);
    QCOMPARE(m->content_id, QStringLiteral("cid1"));
    QCOMPARE(m->body, QStringLiteral("body"));
    // The repeats must not add the message to its chat again either.
    QCOMPARE(data.p()->chats.value(10)->messages.size(), 1);
    // One description read: the first one's picture alone.
    QCOMPARE(db.thumbsDir.entryList(QDir::Files).size(), 1);
    QVERIFY(QFile::exists(m->preview_path));
}

// Each row puts something other than a plain table under a name that the loader reads. Reading
// such an object runs SQL or module code chosen by the store, so the amount of work is no longer
// bounded by the rows stored.
void tst_IOSKikDb::loadRefusesStoreDefinedQueries_data()
{
    QTest::addColumn<QString>("sql"); // run on the written store
    QTest::addColumn<QString>("table"); // the one named in the error

    QTest::newRow("users a recursive view")
        << QStringLiteral("drop table ZKIKUSER; create view ZKIKUSER as with recursive r(n) as"
                          " (select 1 union all select n+1 from r limit 5000)"
                          " select n as Z_PK, 'u' || n || '@talk.kik.com' as ZJID from r;")
        << QStringLiteral("ZKIKUSER");
    // The view returns exactly the rows of the renamed table. The refusal must therefore depend on
    // the kind of object, not on what it contains.
    QTest::newRow("entity numbers a view")
        << QStringLiteral("alter table Z_PRIMARYKEY rename to ZP; create view Z_PRIMARYKEY as select * from ZP;")
        << QStringLiteral("Z_PRIMARYKEY");
    QTest::newRow("chat-message links a view")
        << QStringLiteral("alter table Z_2MESSAGES rename to L; create view Z_2MESSAGES as select * from L;")
        << QStringLiteral("Z_2MESSAGES");
    QTest::newRow("attachments a virtual table")
        << QStringLiteral("drop table ZKIKATTACHMENT;"
                          " create virtual table ZKIKATTACHMENT using fts5(Z_PK, ZMESSAGE, ZCONTENT);")
        << QStringLiteral("ZKIKATTACHMENT");
    // This one is an ordinary table, but reading ZBIG builds 100,000 characters for each row
    // although none are stored. It is refused with the same "is not a table" message as the views.
    QTest::newRow("chats with a column computed on read")
        << QStringLiteral("drop table ZKIKCHAT; create table ZKIKCHAT (Z_PK integer primary key, ZUSER integer,"
                          " ZDATEUPDATED real, ZBIG text generated always as (printf('%.*c', 100000, 'x')) virtual);"
                          " insert into ZKIKCHAT (Z_PK, ZUSER, ZDATEUPDATED) values (10, 1, 0);")
        << QStringLiteral("ZKIKCHAT");
}

void tst_IOSKikDb::loadRefusesStoreDefinedQueries()
{
    QFETCH(QString, sql);
    QFETCH(QString, table);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addChat(10, 1, 0.0);
    b.addMessage(100, 1, 50.0);
    b.addAttachment(1, 100, QStringLiteral("cid"));
    b.chatMessages = { { 10, 100 } };
    b.writeThrow();
    // The SQL in the rows spells this name out. If the builder's default numbers changed, this
    // line would say so before the view test fails for an unclear reason.
    QCOMPARE(b.chatMessagesTable(), QStringLiteral("Z_2MESSAGES"));
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), b.storePath(), sql });
    QVERIFY2(r.started && r.exitCode == 0, r.err.constData());

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    try {
        db.loadDataThrow(data);
        // QFAIL records the failure and returns; it does not throw, so the catch below cannot
        // swallow it.
        QFAIL("a store that defines its own queries must be refused");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.contains(QStringLiteral("Kik's store %1 is damaged: %2 is not a table.")
                                   .arg(QDir::toNativeSeparators(b.storePath()), table)),
            e.what());
    }
    // Nothing of the refused table entered the data set.
    if (table == QLatin1String("ZKIKUSER"))
        QVERIFY(data.p()->users.isEmpty());
}

void tst_IOSKikDb::loadPathsStayInside()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    // The first jid climbs out of the picture directory and must give no path. The second has a
    // slash but stays below that directory, so its path is kept as it is.
    b.addUser(1, QStringLiteral("../../../outside"));
    b.addUser(2, QStringLiteral("sub/dir@talk.kik.com"));
    b.addChat(10, 1, 0.0);
    b.addMessage(100, 1, 0.0);
    b.addMessage(101, 1, 0.0);
    b.addMessage(102, 1, 0.0);
    b.addAttachment(1, 100, QStringLiteral("a/b:c"));
    // From Documents/attachments/, two steps up reach the temporary root, where a readable
    // description is placed below. An unchecked path would find it and fill app_id.
    b.addAttachment(2, 101, QStringLiteral("../../kik.sqlite"));
    b.addAttachment(3, 102, QStringLiteral(".."));
    b.writeThrow();
    // The raw content id names the description, the cleaned one the content.
    KikFixture::Description desc;
    desc.appId = QStringLiteral("com.kik.cards");
    b.writeDescriptionThrow(QStringLiteral("a/b:c"), desc.toPlist(QStringLiteral("a/b:c")));
    // A description outside attachments/ that "../" would reach.
    QFile::copy(b.dataDir() + QStringLiteral("/attachments/a/b:c"), dir.filePath(QStringLiteral("kik.sqlite")));

    // Each call accounts for one warning, so five refusals are expected; with fewer the test
    // fails. A change in how often a path is checked alters this number.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the name")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the name")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the name")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the name")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the name")));
    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(data);

    QVERIFY(data.p()->users.value(1)->photo_path.isEmpty());
    QCOMPARE(data.p()->users.value(2)->photo_path, b.dataDir() + QStringLiteral("/profpix/thumb_sub/dir@talk.kik.com"));
    const _KikMessage* ok = data.p()->messages.value(100);
    QCOMPARE(ok->app_id, QStringLiteral("com.kik.cards"));
    // Cleaning takes the slash and the colon out of "a/b:c", which leaves "abc".
    QCOMPARE(ok->content_path, b.dataDir() + QStringLiteral("/content_manager/data_cache/abc"));
    // The raw id is refused for the description, but the cleaned one is an ordinary file name, so
    // this message keeps a content path and has no attachment.
    const _KikMessage* climbing = data.p()->messages.value(101);
    QCOMPARE(climbing->content_id, QStringLiteral("../../kik.sqlite"));
    QVERIFY(climbing->app_id.isEmpty());
    QVERIFY(climbing->attachment.isEmpty());
    // g_formatFileName drops the slashes: "....kik.sqlite" inside data_cache.
    QCOMPARE(climbing->content_path, b.dataDir() + QStringLiteral("/content_manager/data_cache/....kik.sqlite"));
    // ".." contains nothing that cleaning would remove, so it is refused for the content path as
    // well.
    const _KikMessage* dots = data.p()->messages.value(102);
    QVERIFY(dots->attachment.isEmpty() && dots->content_path.isEmpty());
}

void tst_IOSKikDb::loadStoreOfAnotherVersion()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    // Leaves out columns the loader normally reads. They must come back as empty fields while the
    // rest of the row is still loaded.
    b.omitColumns = { QStringLiteral("ZKIKMESSAGE.ZRENDERINSTRUCTIONSET"), QStringLiteral("ZKIKUSER.ZGROUPTAG"),
        QStringLiteral("ZKIKUSER.ZPPTIMESTAMP") };
    b.addUser(1, QStringLiteral("a@talk.kik.com"), QStringLiteral("Ann"));
    b.addChat(10, 1, 0.0);
    b.addMessage(100, 2, 3.0, {}, QStringLiteral("hello"));
    b.chatMessages = { { 10, 100 } };
    b.writeThrow();
    // Confirms that the column is really absent from the written store; otherwise the empty value
    // below would prove nothing.
    QVERIFY(!one(b.storePath(), QStringLiteral("select sql from sqlite_master where name='ZKIKMESSAGE'"))
                 .contains(QLatin1String("ZRENDERINSTRUCTIONSET")));

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(data);
    const _KikMessage* m = data.p()->messages.value(100);
    QCOMPARE(m->body, QStringLiteral("hello"));
    QVERIFY(m->render_ins.isEmpty());
    QCOMPARE(data.p()->users.value(1)->display_name, QStringLiteral("Ann"));
    QVERIFY(data.p()->users.value(1)->group_tab.isEmpty());
    QCOMPARE(data.p()->chats.value(10)->messages.size(), 1);
}

void tst_IOSKikDb::loadMissingJoinTable()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    // Unlike an omitted column, a missing link table is an error, and its name has to appear in
    // the message.
    b.omitTables = { b.chatMessagesTable() };
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.addChat(10, 1, 0.0);
    b.addMessage(100, 2, 3.0);
    b.writeThrow();

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    try {
        db.loadDataThrow(data);
        QFAIL("a missing join table must fail the load");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("Z_2MESSAGES")), e.what());
    }
    // What was loaded before the error stays in (and is owned by) the data set.
    QCOMPARE(data.p()->users.size(), 1);
    // All three counts being 1 shows that the links are read after users, chats and messages. A
    // caller that catches the error holds a partly filled data set, with messages not yet attached
    // to chats.
    QCOMPARE(data.p()->chats.size(), 1);
    QCOMPARE(data.p()->messages.size(), 1);
}

void tst_IOSKikDb::countsMatchShell()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.core = QStringLiteral("c");
    // Users 1 to 50 are persons and 51 to 60 are groups.
    for (int u = 1; u <= 60; ++u)
        b.addUser(u, u > 50 ? QStringLiteral("g%1@groups.kik.com").arg(u) : QStringLiteral("p%1@talk.kik.com").arg(u));
    // Chats 1001 to 1040 belong to users 21 to 60, all of whom exist, so none is dropped for want
    // of a user.
    for (int c = 1; c <= 40; ++c)
        b.addChat(1000 + c, c + 20, double(c));
    for (int m = 1; m <= 900; ++m) {
        // Every 37th message gets type 4 and is not loaded: 24 of 900, which leaves 876. The
        // others alternate between types 1 and 2.
        b.addMessage(m, m % 37 == 0 ? 4 : 1 + m % 2, double(m));
        // Messages 300, 600 and 900 get no link, so they are loaded but appear in no chat.
        if (m % 300 != 0)
            b.chatMessages.append({ 1001 + m % 45, m }); // chats 1041..1045 do not exist
        if (m % 10 == 0)
            b.addAttachment(m, m, QStringLiteral("cid%1").arg(m));
    }
    for (int g = 51; g <= 60; ++g) {
        // Group 51 gets users 2 to 6 and group 60 gets users 11 to 15: ten groups with five
        // members each, 50 rows in all.
        for (int u = 1; u <= 5; ++u)
            b.members.append({ g, g - 50 + u });
    }
    b.writeThrow();

    KikData data;
    IOSKikDb db { QDir(dir.path()) };
    db.loadDataThrow(data);
    const QString s = b.storePath();
    QCOMPARE(QString::number(data.p()->users.size()), one(s, QStringLiteral("select count(*) from ZKIKUSER")));
    QCOMPARE(QString::number(data.p()->chats.size()),
        one(s, QStringLiteral("select count(*) from ZKIKCHAT where ZUSER in (select Z_PK from ZKIKUSER)")));
    QCOMPARE(QString::number(data.p()->messages.size()),
        one(s, QStringLiteral("select count(*) from ZKIKMESSAGE where ZTYPE in (1,2)")));
    // Counted from the loaded lists rather than from messages.size(), since unlinked messages and
    // links to absent chats make the two differ.
    int links = 0;
    int members = 0;
    for (const _KikChat* c : data.p()->chats)
        links += c->messages.size();
    for (const _KikUser* u : data.p()->users)
        members += u->members.size();
    // The joins state the loader's rules in SQL: a link counts only if its chat exists, the chat's
    // user exists and the message is of type 1 or 2.
    QCOMPARE(QString::number(links),
        one(s,
            QStringLiteral("select count(*) from Z_2MESSAGES cm join ZKIKCHAT c on c.Z_PK=cm.Z_2CHAT "
                           "join ZKIKUSER u on u.Z_PK=c.ZUSER join ZKIKMESSAGE m on m.Z_PK=cm.Z_5MESSAGES "
                           "where m.ZTYPE in (1,2)")));
    QCOMPARE(QString::number(members), one(s, QStringLiteral("select count(*) from Z_8MEMBERS")));
    QCOMPARE(data.p()->users.value(55)->members.size(), 5);
}

// A QCoreApplication is enough here, as nothing in these tests shows a window, so they also run
// without a display.
QTEST_GUILESS_MAIN(tst_IOSKikDb)
#include "tst_IOSKikDb.moc"
