#include "chat/BackupKikMessagesThread.h"
#include "foundation/TestSwitches.h"

#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "foundation/DayLog.h"
#include "resources/Catalogue.h"
#include "tests/support/FormSpy.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/PipeWatchdog.h"
#include "tests/support/TestTools.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <thread>

namespace {

QStringList shell(const QString& dbPath, const QString& sql) { return TestTools::sqlite3Lines(dbPath, sql); }

QString dbFile(const QString& dir) { return dir + QStringLiteral("/vellomarine-kik.db"); }

// Row counts of the five tables, users first.
QList<int> counts(const QString& dir)
{
    QList<int> out;
    for (const char* t : { "kik_user", "kik_user_members", "kik_chat", "kik_message", "kik_chat_messages" })
        out.append(
            shell(dbFile(dir), QStringLiteral("select count(*) from %1").arg(QLatin1String(t))).value(0).toInt());
    return out;
}

// Everything in the database, as the shell writes it out.
QStringList dump(const QString& dir) { return shell(dbFile(dir), QStringLiteral(".dump")); }

QDateTime ms(qint64 v) { return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC); }

// A source data set, as a loader would fill it, with its picture and
// attachment files in a folder of its own.
struct Source
{
    QTemporaryDir files;
    KikData data;

    _KikUser* user(qint64 id, const QString& jid, const QString& name, bool group = false)
    {
        auto* u = new _KikUser;
        data.p()->users.insert(id, u);
        u->id = id;
        u->jid = jid;
        u->display_name = name;
        u->user_name = name.toLower();
        u->is_group = group;
        u->photo_path = files.filePath(QStringLiteral("photo-%1.jpg").arg(id));
        return u;
    }
    _KikChat* chat(qint64 id, _KikUser* u)
    {
        auto* c = new _KikChat;
        data.p()->chats.insert(id, c);
        c->id = id;
        c->user = u;
        return c;
    }
    _KikMessage* message(qint64 id, _KikChat* c, const QString& uid, qint64 tsMs)
    {
        auto* m = new _KikMessage;
        data.p()->messages.insert(id, m);
        m->id = id;
        m->internal_id = id;
        m->uid = uid;
        m->ts = ms(tsMs);
        m->rec_ts = ms(tsMs + 5);
        m->body = QStringLiteral("body of %1").arg(uid);
        m->chat = c;
        if (c)
            c->messages.append(m);
        return m;
    }
    void attach(_KikMessage* m, const QString& preview, const QString& contentId)
    {
        m->attachment.insert(QStringLiteral("image:preview"), preview);
        m->attachment.insert(QStringLiteral("string:file-name"), QStringLiteral("pic.jpg"));
        m->preview_path
            = files.filePath(QStringLiteral("src-") + QString(preview).replace(QLatin1Char('/'), QLatin1Char('_')));
        m->content_id = contentId;
        m->app_id = QStringLiteral("com.kik.ext.gallery");
        if (!contentId.isEmpty())
            m->content_path = files.filePath(QStringLiteral("content-") + QString::number(m->id));
    }
};

// A person chat with Ann and a group chat whose members are Bob and Carl,
// with photos for everyone and attachment files for two messages.
struct Fixture : Source
{
    _KikUser *ann, *grp, *bob, *carl;
    _KikChat *annChat, *grpChat;
    QList<_KikMessage*> all;

    Fixture()
    {
        ann = user(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann"));
        ann->other = QByteArray("\x00user-other", 11);
        ann->photo_url = QStringLiteral("http://pics/ann");
        ann->photo_ts = ms(1234567);
        grp = user(2, QStringLiteral("1100_g@groups.kik.com"), QStringLiteral("Group"), true);
        grp->group_tab = QStringLiteral("#friends");
        grp->is_group_admin = true;
        bob = user(3, QStringLiteral("bob_b2@talk.kik.com"), QStringLiteral("Bob"));
        carl = user(4, QStringLiteral("carl_c3@talk.kik.com"), QStringLiteral("Carl"));
        _KikMember mb { grp, bob, true, false };
        _KikMember mc { grp, carl, false, true };
        grp->members = { mb, mc };
        for (_KikUser* u : { ann, grp, bob, carl })
            TestTools::writeFile(u->photo_path, "photo of " + u->jid.toUtf8());

        annChat = chat(10, ann);
        annChat->other = QByteArray("chat-other");
        grpChat = chat(11, grp);

        _KikMessage* a1 = message(100, annChat, QStringLiteral("uid-a1"), 1000000);
        a1->was_me = true;
        a1->other = QByteArray("\x01\x02msg-other", 11);
        a1->render_ins = QByteArray("\x0a\x0b", 2);
        attach(a1, QStringLiteral("a1-preview.jpg"), QStringLiteral("cid-a1"));
        a1->attachment.insert(QStringLiteral("image:icon"), QStringLiteral("a1-icon.png"));
        a1->icon_path = files.filePath(QStringLiteral("src-a1-icon.png"));
        QVariantHash uri;
        uri.insert(QStringLiteral("file-content-type"), QStringLiteral("video/mp4"));
        uri.insert(QStringLiteral("value"), QStringLiteral("http://v/1"));
        a1->attachment.insert(QStringLiteral("uri"), QVariantList { uri });
        TestTools::writeFile(a1->preview_path, "preview a1");
        TestTools::writeFile(a1->icon_path, "icon a1");
        TestTools::writeFile(a1->content_path, "content a1");
        _KikMessage* a2 = message(101, annChat, QStringLiteral("uid-a2"), 3000000);
        a2->rec_ts = QDateTime();
        _KikMessage* g1 = message(102, grpChat, QStringLiteral("uid-g1"), 2000000);
        g1->target_user = bob;
        attach(g1, QStringLiteral("g1-preview.jpg"), QStringLiteral("cid-g1"));
        TestTools::writeFile(g1->preview_path, "preview g1");
        TestTools::writeFile(g1->content_path, "content g1");
        _KikMessage* g2 = message(103, grpChat, QStringLiteral("uid-g2"), 2500000);
        g2->target_user = carl;
        all = { a1, a2, g1, g2 };
    }
};

struct Outcome
{
    int result = -1; // 1 after its success, 0 after its error or a confirmed cancel
    bool cancelled = false;
    QList<Step> steps; // the dialog's status, bar and text after each report, as it would show them
};

// The recorder, with a way in when the progress text first reads triggerText:
// trigger then runs on the job's thread, right after that report.
class TriggerRecorder : public JobRecorder
{
public:
    QString triggerText;
    std::function<void()> trigger;

    void invokeUpdateProgress(QString status, int curProgress, QString progressText) override
    {
        JobRecorder::invokeUpdateProgress(status, curProgress, progressText);
        if (trigger && progressText == triggerText)
            std::exchange(trigger, nullptr)();
    }
};

// The steps the dialog titled title would show for these reports.
QList<Step> shownSteps(const QString& title, const QList<JobRecorder::Report>& reports)
{
    Step shown { title, 0, QString() };
    QList<Step> steps { shown };
    for (const JobRecorder::Report& r : reports) {
        if (r.kind != JobRecorder::Report::Progress)
            continue;
        if (!r.status.isEmpty())
            shown.status = r.status;
        if (r.percent >= 0 && r.percent <= 100)
            shown.percent = r.percent;
        shown.text = r.text.isEmpty() ? QStringLiteral("Progress:%1%").arg(shown.percent) : r.text;
        if (!(steps.last() == shown))
            steps.append(shown);
    }
    return steps;
}

} // namespace

class tst_BackupKikMessagesThread : public QObject
{
    Q_OBJECT

private:
    // Runs the job to its end without a window. The texts of the boxes the
    // dialog would show (its success, its error) are added to m_messages.
    Outcome backup(const QList<_KikMessage*>& messages, const QString& dir,
        const std::function<void(TriggerRecorder&)>& setup = {}, const QList<_KikChat*>& chats = {});
    // Runs a backup that is held at the copy of the content of message `held`:
    // the job stays inside that message until the user's cancel has been confirmed
    // when the progress text reads `trigger`.
    Outcome backupCancelledInside(
        Fixture& f, const QList<_KikMessage*>& messages, _KikMessage* held, const QString& dir, const QString& trigger);
    QString store(const char* name) const { return m_tmp.filePath(QString::fromLatin1(name)); }
    QTemporaryDir m_tmp;
    QStringList m_messages; // of every run of the test function, oldest first

private slots:
    void initTestCase();
    void init() { m_messages.clear(); }
    void progressAndTexts();
    void emptyList();
    void skippedMessagesCount();
    void sameBackupTwice();
    void chatSpreadOverTwoRuns();
    void sameUidInAnotherChat();
    void messageInTwoChats_data();
    void messageInTwoChats();
    void preparedOnItsOwnThread();
    void lastTsPerChat();
    void loadsBackEqual();
    void filesCopiedOnce();
    void fileNamesStayInside();
    void cancelAfterFirstMessage();
    void cancelDuringLastMessage();
    void cancelDuringTheSort();
    void failureLeavesStoreAsItWas();
    void writeFailuresNameTheDatabase_data();
    void writeFailuresNameTheDatabase();
    void goneStoreIsNotMadeAgain_data();
    void goneStoreIsNotMadeAgain();
    void failedCopyKeepsTheRows();
    void specialSourceIsAFailedCopy_data();
    void specialSourceIsAFailedCopy();
    void sparseSourceStaysSparse();
};

void tst_BackupKikMessagesThread::initTestCase()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_tmp.isValid());
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
}

Outcome tst_BackupKikMessagesThread::backup(const QList<_KikMessage*>& messages, const QString& dir,
    const std::function<void(TriggerRecorder&)>& setup, const QList<_KikChat*>& chats)
{
    Outcome out;
    TriggerRecorder progress;
    if (setup)
        setup(progress);
    BackupKikMessagesThread job(messages, QDir(dir), progress, nullptr);
    if (!chats.isEmpty())
        job.chats = KikMessageChats(chats);
    if (!JobRecorder::runToEnd(job)) {
        qWarning("the backup job did not end");
        return out;
    }
    const JobRun run = progress.asShown();
    out.result = run.result;
    out.cancelled = run.cancelled;
    out.steps = shownSteps(QStringLiteral("Backup"), progress.reports());
    m_messages += run.messages;
    return out;
}

Outcome tst_BackupKikMessagesThread::backupCancelledInside(
    Fixture& f, const QList<_KikMessage*>& messages, _KikMessage* held, const QString& dir, const QString& trigger)
{
    // The job is held at its copy of the message's content: the hook opens a
    // pipe of the test's own, which nobody writes until the cancel.
    const QString content = f.files.filePath(QStringLiteral("held-content"));
    const QString fifo = f.files.filePath(QStringLiteral("hold-fifo"));
    if (!TestTools::writeFile(content, "held") || mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) {
        qWarning("could not make the hold in %s", qPrintable(f.files.path()));
        return Outcome(); // result -1: the caller's check fails
    }
    held->content_path = content;
    TestSwitches::get().beforeLocalDbFileCopy = [content, fifo](const QString& source) {
        if (source == content) {
            QFile pipe(fifo);
            pipe.open(QIODevice::ReadOnly);
        }
    };
    std::thread writer;
    const Outcome out = backup(messages, dir, [&](TriggerRecorder& progress) {
        progress.triggerText = trigger;
        progress.trigger = [&progress, &writer, fifo] {
            progress.cancel();
            // Opening the other end lets the job's copy go on (and end); it
            // waits for the job to open its own.
            writer = std::thread([fifo] {
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
                if (fd >= 0)
                    ::close(fd);
            });
        };
    });
    TestSwitches::get().beforeLocalDbFileCopy = nullptr;
    if (writer.joinable())
        writer.join();
    return out;
}

void tst_BackupKikMessagesThread::progressAndTexts()
{
    Fixture f;
    // One message has no chat: it advances the count and writes nothing.
    _KikMessage* loose = f.message(200, nullptr, QStringLiteral("uid-loose"), 2800000);
    const Outcome o = backup({ f.all[1], loose, f.all[0] }, store("progress"));
    QCOMPARE(o.result, 1);
    QVERIFY(!o.cancelled);
    const QString status = QStringLiteral("Backing up Kik messages...");
    const QList<Step> expected = {
        { QStringLiteral("Backup"), 0, QString() },
        { status, 0, QStringLiteral("Progress:0%") },
        { status, 33, QStringLiteral("Messages: 1/3") },
        { status, 66, QStringLiteral("Messages: 2/3") },
        { status, 100, QStringLiteral("Messages: 3/3") },
    };
    QVERIFY2(o.steps == expected, qPrintable(toString(o.steps)));
    QCOMPARE(m_messages, QStringList { QStringLiteral("Successfully backed up 3 messages.") });
    QCOMPARE(counts(store("progress")), QList<int>({ 1, 0, 1, 2, 2 }));
}

void tst_BackupKikMessagesThread::emptyList()
{
    const Outcome o = backup({}, store("empty/db"));
    QCOMPARE(o.result, 1);
    QCOMPARE(m_messages, QStringList { QStringLiteral("Successfully backed up 0 messages.") });
    QCOMPARE(counts(store("empty/db")), QList<int>({ 0, 0, 0, 0, 0 }));
    for (const char* sub : { "thumbs", "prof", "files" })
        QVERIFY(QFileInfo(store("empty/db") + QLatin1Char('/') + QLatin1String(sub)).isDir());
}

void tst_BackupKikMessagesThread::skippedMessagesCount()
{
    Source s;
    _KikChat* orphan = s.chat(1, nullptr);
    QList<_KikMessage*> list
        = { s.message(1, nullptr, QStringLiteral("x"), 1), s.message(2, orphan, QStringLiteral("y"), 2) };
    const Outcome o = backup(list, store("skipped"));
    QCOMPARE(o.result, 1);
    QCOMPARE(m_messages, QStringList { QStringLiteral("Successfully backed up 2 messages.") });
    QCOMPARE(counts(store("skipped")), QList<int>({ 0, 0, 0, 0, 0 }));
}

void tst_BackupKikMessagesThread::sameBackupTwice()
{
    Fixture f;
    const QString dir = store("twice");
    QCOMPARE(backup(f.all, dir).result, 1);
    // Ann, the group, Bob and Carl; two memberships; two chats; four messages and links.
    QCOMPARE(counts(dir), QList<int>({ 4, 2, 2, 4, 4 }));
    const QStringList before = dump(dir);
    QCOMPARE(backup(f.all, dir).result, 1);
    QCOMPARE(dump(dir), before);
    QCOMPARE(m_messages,
        QStringList({ QStringLiteral("Successfully backed up 4 messages."),
            QStringLiteral("Successfully backed up 4 messages.") }));
}

void tst_BackupKikMessagesThread::chatSpreadOverTwoRuns()
{
    Fixture f;
    const QString dir = store("spread");
    QCOMPARE(backup({ f.all[0], f.all[2] }, dir).result, 1);
    QCOMPARE(backup({ f.all[1], f.all[3] }, dir).result, 1);
    QCOMPARE(counts(dir), QList<int>({ 4, 2, 2, 4, 4 }));
    QCOMPARE(shell(dbFile(dir),
                 QStringLiteral("select u.jid, count(*) from kik_chat c join kik_user u on u._id=c.user_id "
                                "join kik_chat_messages l on l.chat_id=c._id group by c._id order by u.jid")),
        QStringList({ QStringLiteral("1100_g@groups.kik.com|2"), QStringLiteral("ann_a1@talk.kik.com|2") }));
}

void tst_BackupKikMessagesThread::sameUidInAnotherChat()
{
    Fixture f;
    const QString dir = store("sameuid");
    // The same message as it reached the group chat too.
    _KikMessage* copy = f.message(300, f.grpChat, QStringLiteral("uid-a2"), 3000000);
    QCOMPARE(backup({ f.all[1], copy }, dir).result, 1);
    QCOMPARE(counts(dir), QList<int>({ 4, 2, 2, 1, 2 }));
}

void tst_BackupKikMessagesThread::messageInTwoChats_data()
{
    QTest::addColumn<QString>("from"); // which messages, taken from where
    QTest::addColumn<QStringList>("links"); // partner:uid
    const QString a = QStringLiteral("ann_a1@talk.kik.com:");
    const QString g = QStringLiteral("1100_g@groups.kik.com:");
    const QString one = QStringLiteral("uid-1"), two = QStringLiteral("uid-2"), three = QStringLiteral("uid-3");
    QTest::newRow("a whole source") << "source" << QStringList { a + one, a + three, g + two, g + three };
    QTest::newRow("the group's list") << "group" << QStringList { g + two, g + three };
    QTest::newRow("Ann's list") << "ann" << QStringList { a + one, a + three };
    QTest::newRow("no chats given: its own") << "none" << QStringList { a + one, a + three, g + two };
}

// Kik's store can link one message to several chats: backed up from a chat's
// list it goes into that chat, from a whole source into every chat that lists
// it; a second run adds nothing.
// The window's thread makes the job and its chats: the sort of the messages
// and the reading of the chats' lists wait for the job's own thread, since at
// a million messages each takes most of a second.
void tst_BackupKikMessagesThread::preparedOnItsOwnThread()
{
    Source s;
    _KikChat* annChat = s.chat(1, s.user(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann")));
    _KikChat* grpChat = s.chat(2, s.user(2, QStringLiteral("1100_g@groups.kik.com"), QStringLiteral("Group"), true));
    _KikMessage* early = s.message(1, annChat, QStringLiteral("uid-1"), 1000);
    _KikMessage* late = s.message(2, annChat, QStringLiteral("uid-2"), 3000);
    const QList<_KikMessage*> newestFirst { late, early };

    // Looks at the job, on its thread, as it reports its success.
    class SuccessPeek : public JobRecorder
    {
    public:
        std::function<void()> peek;
        void invokeSucceed(QString text) override
        {
            if (peek)
                peek();
            JobRecorder::invokeSucceed(text);
        }
    };
    SuccessPeek progress;
    BackupKikMessagesThread job(newestFirst, QDir(store("prepared")), progress, nullptr);
    QCOMPARE(job.messages, newestFirst);
    // The chats are read when the job asks: a message listed after they were
    // handed over is still found in its chat.
    const KikMessageChats chats({ grpChat });
    grpChat->messages.append(late);
    QCOMPARE(chats.of(late), QList<_KikChat*> { grpChat });
    QCOMPARE(chats.of(early), QList<_KikChat*> { annChat }); // none lists it: its own chat

    job.chats = chats;
    QList<_KikChat*> chatsAtSuccess;
    progress.peek = [&] { chatsAtSuccess = job.chats.of(late); };
    QVERIFY(JobRecorder::runToEnd(job));
    QCOMPARE(progress.asShown().result, 1);
    QCOMPARE(job.messages, (QList<_KikMessage*> { early, late }));
    QCOMPARE(shell(dbFile(store("prepared")), QStringLiteral("select count(*) from kik_chat_messages")),
        QStringList { QStringLiteral("2") });
    // The map the run read is freed on its thread before it tells its
    // success, not with the job on the window's thread.
    QCOMPARE(chatsAtSuccess, QList<_KikChat*> { annChat });
}

void tst_BackupKikMessagesThread::messageInTwoChats()
{
    QFETCH(QString, from);
    QFETCH(QStringList, links);
    links.sort(); // as the query orders them
    Source s;
    _KikChat* annChat = s.chat(1, s.user(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann")));
    _KikChat* grpChat = s.chat(2, s.user(2, QStringLiteral("1100_g@groups.kik.com"), QStringLiteral("Group"), true));
    s.message(1, annChat, QStringLiteral("uid-1"), 1000);
    s.message(2, grpChat, QStringLiteral("uid-2"), 2000);
    _KikMessage* shared = s.message(3, annChat, QStringLiteral("uid-3"), 3000);
    grpChat->messages.append(shared); // its own chat stays Ann's

    QList<_KikMessage*> messages = s.data.messages();
    QList<_KikChat*> chats = s.data.chats();
    if (from == QLatin1String("group") || from == QLatin1String("ann")) {
        _KikChat* chat = from == QLatin1String("group") ? grpChat : annChat;
        messages = chat->messages;
        chats = { chat };
    } else if (from == QLatin1String("none")) {
        chats.clear();
    }
    const QString dir = store(qPrintable(QStringLiteral("twochats-") + from));
    QCOMPARE(backup(messages, dir, {}, chats).result, 1);
    const QString linksSql
        = QStringLiteral("select u.jid || ':' || m.uid from kik_chat_messages l join kik_chat c on c._id=l.chat_id "
                         "join kik_user u on u._id=c.user_id join kik_message m on m._id=l.message_id order by 1");
    QCOMPARE(shell(dbFile(dir), linksSql), links);
    const QStringList before = dump(dir);
    QCOMPARE(backup(messages, dir, {}, chats).result, 1);
    QCOMPARE(dump(dir), before);
    QCOMPARE(m_messages, QStringList(2, QStringLiteral("Successfully backed up %1 messages.").arg(messages.size())));
}

void tst_BackupKikMessagesThread::lastTsPerChat()
{
    Fixture f;
    const QString dir = store("lastts");
    QCOMPARE(backup({ f.all[0], f.all[2] }, dir).result, 1);
    QCOMPARE(shell(dbFile(dir), QStringLiteral("select last_ts from kik_chat order by _id")),
        QStringList({ QStringLiteral("1000000"), QStringLiteral("2000000") }));
    QCOMPARE(backup({ f.all[1], f.all[3] }, dir).result, 1);
    QCOMPARE(shell(dbFile(dir), QStringLiteral("select last_ts from kik_chat order by _id")),
        QStringList({ QStringLiteral("3000000"), QStringLiteral("2500000") }));
    // The greatest link time, also against the shell's own computation.
    QCOMPARE(shell(dbFile(dir),
                 QStringLiteral("select count(*) from kik_chat where last_ts is not "
                                "(select max(ts) from kik_chat_messages where chat_id=kik_chat._id)")),
        QStringList { QStringLiteral("0") });
}

void tst_BackupKikMessagesThread::loadsBackEqual()
{
    Fixture f;
    const QString dir = store("roundtrip");
    QCOMPARE(backup(f.all, dir).result, 1);

    KikData data;
    KikLocalDb(QDir(dir)).loadDataThrow(data);
    QCOMPARE(data.p()->users.size(), 4);
    QCOMPARE(data.chats().size(), 2);
    QCOMPARE(data.messages().size(), 4);
    const QDir root(dir);

    QHash<QString, _KikUser*> users;
    for (_KikUser* u : std::as_const(data.p()->users))
        users.insert(u->jid, u);
    for (const _KikUser* src : { f.ann, f.grp, f.bob, f.carl }) {
        const _KikUser* u = users.value(src->jid);
        QVERIFY2(u, qPrintable(src->jid));
        QCOMPARE(u->display_name, src->display_name);
        QCOMPARE(u->user_name, src->user_name);
        QCOMPARE(u->is_group, src->is_group);
        QCOMPARE(u->group_tab, src->group_tab);
        QCOMPARE(u->is_group_admin, src->is_group_admin);
        QCOMPARE(u->photo_url, src->photo_url);
        QCOMPARE(u->other, src->other);
        // A time that was never set reads back as the epoch (the column is NULL).
        QCOMPARE(u->photo_ts, src->photo_ts.isValid() ? src->photo_ts : ms(0));
        QCOMPARE(u->photo_path, root.absoluteFilePath(QStringLiteral("prof/") + src->jid));
        QCOMPARE(TestTools::readFile(u->photo_path), TestTools::readFile(src->photo_path));
    }
    const _KikUser* g = users.value(f.grp->jid);
    QCOMPARE(g->members.size(), 2);
    QCOMPARE(g->members[0].member, users.value(f.bob->jid));
    QVERIFY(g->members[0].is_admin);
    QVERIFY(!g->members[0].is_banned);
    QCOMPARE(g->members[1].member, users.value(f.carl->jid));
    QVERIFY(!g->members[1].is_admin);
    QVERIFY(g->members[1].is_banned);
    QCOMPARE(g->members[1].group, g);

    QHash<QString, _KikMessage*> msgs;
    for (_KikMessage* m : data.messages())
        msgs.insert(m->uid, m);
    for (const _KikMessage* src : std::as_const(f.all)) {
        const _KikMessage* m = msgs.value(src->uid);
        QVERIFY2(m, qPrintable(src->uid));
        QCOMPARE(m->ts, src->ts);
        QCOMPARE(m->rec_ts, src->rec_ts.isValid() ? src->rec_ts : src->ts);
        QCOMPARE(m->was_me, src->was_me);
        QCOMPARE(m->body, src->body);
        QCOMPARE(m->content_id, src->content_id);
        QCOMPARE(m->app_id, src->app_id);
        QCOMPARE(m->render_ins, src->render_ins);
        QCOMPARE(m->other, src->other);
        QCOMPARE(m->attachment, src->attachment);
        QCOMPARE(m->internal_id, m->id);
        QVERIFY(m->chat);
        QCOMPARE(m->chat->user->jid, src->chat->user->jid);
        QVERIFY(m->chat->messages.contains(const_cast<_KikMessage*>(m)));
        QCOMPARE(
            m->target_user ? m->target_user->jid : QString(), src->target_user ? src->target_user->jid : QString());
        // Attachment paths lead to the copies inside the store.
        QCOMPARE(TestTools::readFile(m->preview_path), TestTools::readFile(src->preview_path));
        QCOMPARE(TestTools::readFile(m->icon_path), TestTools::readFile(src->icon_path));
        QCOMPARE(TestTools::readFile(m->content_path), TestTools::readFile(src->content_path));
        if (!src->content_id.isEmpty())
            QCOMPARE(m->content_path, root.absoluteFilePath(QStringLiteral("files/") + src->content_id));
    }
    for (_KikChat* c : data.chats()) {
        if (c->user->jid == f.ann->jid) {
            QCOMPARE(c->other, f.annChat->other);
            QCOMPARE(c->last_ts, ms(3000000));
        } else {
            QVERIFY(c->other.isEmpty());
            QCOMPARE(c->last_ts, ms(2500000));
        }
    }
}

void tst_BackupKikMessagesThread::filesCopiedOnce()
{
    Fixture f;
    const QString dir = store("files");
    const QString profAnn = dir + QStringLiteral("/prof/") + f.ann->jid;
    const QString profBob = dir + QStringLiteral("/prof/") + f.bob->jid;
    const QString preview = dir + QStringLiteral("/thumbs/a1-preview.jpg");
    const QString content = dir + QStringLiteral("/files/cid-a1");
    // Carl's photo is missing: skipped without a word.
    QVERIFY(QFile::remove(f.carl->photo_path));
    QCOMPARE(backup({ f.all[0], f.all[2] }, dir).result, 1);
    QCOMPARE(TestTools::readFile(profAnn), QByteArray("photo of ann_a1@talk.kik.com"));
    QCOMPARE(TestTools::readFile(profBob), QByteArray("photo of bob_b2@talk.kik.com"));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/prof/") + f.grp->jid));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/prof/") + f.carl->jid));
    QCOMPARE(TestTools::readFile(preview), QByteArray("preview a1"));
    QCOMPARE(TestTools::readFile(dir + QStringLiteral("/thumbs/a1-icon.png")), QByteArray("icon a1"));
    QCOMPARE(TestTools::readFile(content), QByteArray("content a1"));
    QCOMPARE(TestTools::readFile(dir + QStringLiteral("/files/cid-g1")), QByteArray("content g1"));

    // Second run: chats are known, so photos are not copied again, while the
    // attachment copies are tried again; nothing is ever overwritten.
    QVERIFY(QFile::remove(profBob));
    QVERIFY(QFile::remove(preview));
    QVERIFY(TestTools::writeFile(content, "edited in the store"));
    QVERIFY(TestTools::writeFile(f.all[0]->content_path, "changed at the source"));
    QVERIFY(TestTools::writeFile(f.carl->photo_path, "carl appears"));
    QCOMPARE(backup({ f.all[0], f.all[2] }, dir).result, 1);
    QVERIFY(!QFileInfo::exists(profBob));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/prof/") + f.carl->jid));
    QCOMPARE(TestTools::readFile(preview), QByteArray("preview a1"));
    QCOMPARE(TestTools::readFile(content), QByteArray("edited in the store"));

    // A message with an attachment but no files at all is stored, nothing copied.
    _KikMessage* bare = f.message(400, f.annChat, QStringLiteral("uid-bare"), 5);
    f.attach(bare, QStringLiteral("bare.jpg"), QStringLiteral("cid-bare"));
    QCOMPARE(backup({ bare }, dir).result, 1);
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/thumbs/bare.jpg")));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/files/cid-bare")));
    QCOMPARE(counts(dir).value(3), 3);
}

void tst_BackupKikMessagesThread::fileNamesStayInside()
{
    Source s;
    const QString dir = store("inside/db");
    _KikUser* dots = s.user(1, QStringLiteral(".."), QStringLiteral("Dots"));
    TestTools::writeFile(dots->photo_path, "dots photo");
    _KikChat* c = s.chat(1, dots);
    _KikMessage* m = s.message(1, c, QStringLiteral("m"), 1);
    s.attach(m, QStringLiteral("../../escaped.jpg"), QStringLiteral("../escaped-content"));
    TestTools::writeFile(m->preview_path, "x");
    TestTools::writeFile(m->content_path, "y");
    QCOMPARE(backup({ m }, dir).result, 1);
    // The rows are stored; the refused names copied nothing anywhere.
    QCOMPARE(counts(dir), QList<int>({ 1, 0, 1, 1, 1 }));
    QVERIFY(!QFileInfo::exists(store("escaped.jpg")));
    QVERIFY(!QFileInfo::exists(store("inside/escaped.jpg")));
    QVERIFY(!QFileInfo::exists(store("inside/db/escaped-content")));
    QVERIFY(!QFileInfo::exists(store("inside/prof")));
    QCOMPARE(QDir(dir + QStringLiteral("/prof")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QCOMPARE(QDir(dir + QStringLiteral("/thumbs")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QCOMPARE(QDir(dir + QStringLiteral("/files")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void tst_BackupKikMessagesThread::cancelAfterFirstMessage()
{
    Fixture f;
    const QString dir = store("cancel");
    // An earlier backup is in the store already.
    QCOMPARE(backup({ f.all[1] }, dir).result, 1);
    const QStringList before = dump(dir);

    // The cancel confirmed inside the first message is seen at the start of
    // the second message.
    const Outcome o = backupCancelledInside(f, f.all, f.all[0], dir, QStringLiteral("Messages: 1/4"));
    QCOMPARE(o.result, 0);
    QVERIFY(o.cancelled);
    // A cancel reports nothing.
    QCOMPARE(m_messages.size(), 1); // the earlier backup's alone
    QCOMPARE(dump(dir), before);
    // Files copied before the cancel stay.
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/files/cid-a1")));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/thumbs/a1-preview.jpg")));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/files/cid-g1")));
}

// A cancel confirmed while the job sorts its messages stops it there: it
// reports nothing and never goes on to open the database.
void tst_BackupKikMessagesThread::cancelDuringTheSort()
{
    Fixture f;
    const QString dir = store("cancel-sort");
    QList<qsizetype> sorts;
    const auto unhook = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });
    const Outcome o = backup(f.all, dir, [&sorts](TriggerRecorder& progress) {
        TestSwitches::get().sortObserver = [&sorts, &progress](qsizetype n) {
            sorts << n;
            progress.cancel();
        };
    });
    QCOMPARE(sorts, QList<qsizetype> { f.all.size() });
    QCOMPARE(o.result, 0);
    QVERIFY(o.cancelled);
    QCOMPARE(m_messages, QStringList());
    QVERIFY2(!QFileInfo::exists(dir), qPrintable(QDir(dir).entryList().join(QLatin1Char(' '))));
}

void tst_BackupKikMessagesThread::cancelDuringLastMessage()
{
    Fixture f;
    const QString dir = store("cancel-last");
    QCOMPARE(backup({}, dir).result, 1);
    const QStringList before = dump(dir);

    // The cancel is confirmed inside the last message, after the job's last
    // check at the start of a message. The run still keeps no rows.
    const Outcome o = backupCancelledInside(f, { f.all[0], f.all[2] }, f.all[2], dir, QStringLiteral("Messages: 2/2"));
    QCOMPARE(o.result, 0);
    QVERIFY(o.cancelled);
    QCOMPARE(m_messages.size(), 1); // the earlier backup's alone
    QCOMPARE(dump(dir), before);
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/files/cid-a1")));
}

void tst_BackupKikMessagesThread::failureLeavesStoreAsItWas()
{
    Fixture f;
    const QString dir = store("failure");
    QCOMPARE(backup({ f.all[1] }, dir).result, 1);
    // The third message of the next run cannot be written.
    QVERIFY(shell(dbFile(dir),
        QStringLiteral("create trigger boom before insert on kik_message when new.uid='uid-g2' "
                       "begin select raise(abort, 'simulated write failure'); end;"))
                .isEmpty());
    const QStringList before = dump(dir);
    const Outcome o = backup(f.all, dir);
    QCOMPARE(o.result, 0);
    QCOMPARE(m_messages.size(), 2);
    QVERIFY2(m_messages.at(1).contains(QStringLiteral("simulated write failure")), qPrintable(m_messages.at(1)));
    QCOMPARE(dump(dir), before);

    // Once the cause is gone the same backup goes through.
    QVERIFY(shell(dbFile(dir), QStringLiteral("drop trigger boom")).isEmpty());
    QCOMPARE(backup(f.all, dir).result, 1);
    QCOMPARE(counts(dir), QList<int>({ 4, 2, 2, 4, 4 }));
}

void tst_BackupKikMessagesThread::writeFailuresNameTheDatabase_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("read-only folder") << QStringLiteral("read-only");
    QTest::newRow("full disk") << QStringLiteral("full disk");
    QTest::newRow("file size limit") << QStringLiteral("file size limit");
}

// A store that the system will not let grow is told with the database the
// user chose and the reason, never SQLite's statement; nothing of the run is
// kept. A full disk is a small tmpfs of the test's own, filled up, and a
// read-only folder that tmpfs mounted read-only (both need root; elsewhere the
// folder's write permission is taken away instead); a file size limit
// (RLIMIT_FSIZE) runs anywhere.
void tst_BackupKikMessagesThread::writeFailuresNameTheDatabase()
{
    QFETCH(QString, place);
    const bool root = ::geteuid() == 0;
    if (place == QLatin1String("full disk") && !root)
        QSKIP("a small file system of the test's own needs root (mount -t tmpfs)");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("Walk Plain.v2"));
    QVERIFY(QDir().mkpath(dir));
    QString mounted;
    const auto unmount = qScopeGuard([&mounted] {
        if (!mounted.isEmpty())
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
    });
    if (root && place != QLatin1String("file size limit")) {
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            QSKIP("this system refuses to mount a tmpfs here, even to root");
        mounted = dir;
    }

    Fixture f;
    QCOMPARE(backup({ f.all[1] }, dir).result, 1);
    const QStringList before = dump(dir);

    QString reason;
    rlimit oldLimit {};
    if (place == QLatin1String("read-only")) {
        if (root) {
            QCOMPARE(::mount(nullptr, QFile::encodeName(dir).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        } else {
            QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
            QVERIFY(QFile::setPermissions(dbFile(dir), QFile::ReadOwner));
        }
        reason = QStringLiteral("attempt to write a readonly database");
    } else if (place == QLatin1String("full disk")) {
        struct statvfs fs
        {
        };
        QCOMPARE(::statvfs(QFile::encodeName(dir).constData(), &fs), 0);
        QVERIFY(TestTools::writeFile(
            dir + QStringLiteral("/filler"), QByteArray(qint64(fs.f_bavail) * qint64(fs.f_frsize), 'f')));
        reason = QStringLiteral("database or disk is full");
    } else {
        // A write past the limit fails with EFBIG instead of a signal.
        ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
        rlimit small = oldLimit;
        small.rlim_cur = 6 * 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    }
    const Outcome o = backup(f.all, dir);
    if (place == QLatin1String("file size limit"))
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    if (!root && place == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QCOMPARE(o.result, 0);
    QCOMPARE(m_messages.size(), 2);
    const QString message = m_messages.at(1);
    QVERIFY2(message.startsWith(QStringLiteral("Failed to write to the database ") + dir + QStringLiteral(": ")),
        qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    const QString ours = QString(message).remove(dir);
    for (const char* sql : { "insert", "select", "update", "kik_", "statement", "vellomarine-kik.db", "-journal" })
        QVERIFY2(!ours.contains(QLatin1String(sql), Qt::CaseInsensitive), qPrintable(message));
    if (place == QLatin1String("full disk"))
        QVERIFY(QFile::remove(dir + QStringLiteral("/filler")));
    QCOMPARE(dump(dir), before);
}

void tst_BackupKikMessagesThread::goneStoreIsNotMadeAgain_data()
{
    QTest::addColumn<bool>("during"); // deleted while the run writes, else before it
    QTest::newRow("deleted before the run") << false;
    QTest::newRow("deleted after the first message") << true;
}

// A run into a database that must be there, whose folder is deleted before
// it or while it writes, fails with a text naming the database and makes
// neither the folder nor a store again.
void tst_BackupKikMessagesThread::goneStoreIsNotMadeAgain()
{
    QFETCH(bool, during);
    Fixture f;
    const QString dir = store(during ? "gone.during" : "gone.before");
    QCOMPARE(backup({ f.all[1] }, dir).result, 1);
    if (!during)
        QVERIFY(QDir(dir).removeRecursively());
    TriggerRecorder progress;
    progress.triggerText = QStringLiteral("Messages: 1/%1").arg(f.all.size());
    if (during)
        progress.trigger = [dir] { QDir(dir).removeRecursively(); };
    BackupKikMessagesThread job(f.all, QDir(dir), progress, nullptr);
    job.mustExist = true;
    QVERIFY(JobRecorder::runToEnd(job));
    const JobRun run = progress.asShown();
    QCOMPARE(run.result, 0);
    QCOMPARE(run.messages.size(), 1);
    const QString told = during ? QStringLiteral("The database \"%1\" was deleted or moved while the messages were "
                                                 "written into it (%2): they were not kept.")
                                : QStringLiteral("The database \"%1\" is no longer there: its folder %2 was "
                                                 "deleted or moved.");
    QVERIFY2(run.messages.first().contains(told.arg(QFileInfo(dir).fileName(), dir)), qPrintable(run.messages.first()));
    QVERIFY(!QFileInfo::exists(dir));
}

// An attachment file that cannot be copied beside the rows does not undo
// them: the run commits, its box counts the files it could not copy, and the
// day log names each.
void tst_BackupKikMessagesThread::failedCopyKeepsTheRows()
{
    Fixture f;
    const QString dir = store("copyfail");
    QCOMPARE(backup({ f.all[1] }, dir).result, 1);
    // The attachment folder is a file: the content copies cannot be made.
    QVERIFY(QDir(dir).rmdir(QStringLiteral("files")));
    QVERIFY(TestTools::writeFile(dir + QStringLiteral("/files"), "in the way"));
    int failedNamed = 0;
    for (const _KikMessage* m : std::as_const(f.all)) {
        if (m->content_id.isEmpty() || m->content_path.isEmpty() || !QFileInfo::exists(m->content_path))
            continue;
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(
                QStringLiteral("could not copy .*%1.*files/%2")
                    .arg(QRegularExpression::escape(m->content_path), QRegularExpression::escape(m->content_id))));
        ++failedNamed;
    }
    QCOMPARE(failedNamed, 2);
    // The box names the day log's file, where the program keeps its logs.
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    logsaver_install_msghandler(logs.path(), 10);
    qInstallMessageHandler(testHandler); // the warnings stay the test's to check
    const QString logFile = logsaver_currentFile();
    QVERIFY2(logFile.startsWith(logs.path() + QStringLiteral("/log-")) && logFile.endsWith(QLatin1String(".txt")),
        qPrintable(logFile));
    const Outcome o = backup(f.all, dir);
    QCOMPARE(o.result, 1);
    QCOMPARE(counts(dir), QList<int>({ 4, 2, 2, 4, 4 }));
    QCOMPARE(m_messages.size(), 2);
    QCOMPARE(m_messages.at(1),
        QStringLiteral("Successfully backed up 4 messages.<br/><br/>2 attachment or photo files could not be "
                       "copied; today's log ")
            + logFile + QStringLiteral(" names them."));
}

void tst_BackupKikMessagesThread::specialSourceIsAFailedCopy_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("attachment content") << QStringLiteral("content");
    QTest::newRow("thumbnail") << QStringLiteral("preview");
    QTest::newRow("photo") << QStringLiteral("photo");
}

// A FIFO where a source file should be (a local database's files, thumbs or
// prof folder) is refused at once: the run keeps its rows and counts the file
// as one that could not be copied, and nothing waits for a writer.
void tst_BackupKikMessagesThread::specialSourceIsAFailedCopy()
{
    QFETCH(QString, which);
    Fixture f;
    _KikMessage* m = f.all[0];
    const QString source = which == QLatin1String("content") ? m->content_path
        : which == QLatin1String("preview")                  ? m->preview_path
                                                             : f.ann->photo_path;
    QVERIFY(QFile::remove(source));
    QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
    const QString dir = store(QTest::currentDataTag());
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(
            QStringLiteral("could not copy .*%1.*is not a regular file").arg(QRegularExpression::escape(source))));
    Outcome o;
    {
        PipeWatchdog watchdog({ source }, 20000);
        o = backup({ m }, dir);
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the job waited on the FIFO");
    }
    QCOMPARE(o.result, 1);
    QCOMPARE(counts(dir).value(3), 1);
    QCOMPARE(m_messages,
        QStringList { QStringLiteral("Successfully backed up 1 messages.<br/><br/>1 attachment or photo files could "
                                     "not be copied; today's log ")
            + logsaver_currentFile() + QStringLiteral(" names them.") });
    // The other files of the message came along.
    const int copied = QDir(dir + QStringLiteral("/files")).entryList(QDir::Files).size()
        + QDir(dir + QStringLiteral("/thumbs")).entryList(QDir::Files).size()
        + QDir(dir + QStringLiteral("/prof")).entryList(QDir::Files).size();
    QCOMPARE(copied, 3);
}

// An attachment of a local database that is a sparse file of 3 GB (it costs
// that folder nothing) costs the store it is copied into no more: no record
// says how large it should be, so its holes stay holes.
void tst_BackupKikMessagesThread::sparseSourceStaysSparse()
{
    Fixture f;
    _KikMessage* m = f.all[0];
    QVERIFY(QFile::resize(m->content_path, qint64(3) << 30));
    const QString dir = store("sparse");
    QCOMPARE(backup({ m }, dir).result, 1);
    QCOMPARE(m_messages, QStringList { QStringLiteral("Successfully backed up 1 messages.") });
    const QString content = dir + QStringLiteral("/files/cid-a1");
    QCOMPARE(QFileInfo(content).size(), qint64(3) << 30);
    QVERIFY2(
        TestTools::diskBytesBelow(dir) < 16 * 1024 * 1024, qPrintable(QString::number(TestTools::diskBytesBelow(dir))));
    QFile copy(content);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.read(11), QByteArray("content a1\0", 11));
}

QTEST_GUILESS_MAIN(tst_BackupKikMessagesThread)
#include "tst_BackupKikMessagesThread.moc"
