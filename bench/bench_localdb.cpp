// Backing messages up into a local chat database, twice, and loading it back,
// against a program on SQLite's C interface doing the same work in the same
// run: the same inserts and look-ups with prepared statements, in one
// transaction, with the same durability (the same file, default settings),
// and for the load every row read into the same QString and QByteArray
// values. The job's whole run, constructor (its sort) included, is timed.
// Prints times, the median of the per-round ratios and peak memory.

#include "BenchRounds.h"
#include "LoadBaseline.h"
#include "chat/BackupKikMessagesThread.h"
#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "foundation/ProcessSetup.h"
#include "foundation/ProgressForm.h"
#include "resources/Catalogue.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bench::attachmentOf;
using bench::colBlob;
using bench::colText;
using bench::trimHeap;

constexpr int kUsers = 5000;
constexpr int kGroups = 100;
constexpr int kChats = 1000;
constexpr int kMessages = 100000;
constexpr int kMembersPerGroup = (kUsers - kChats) / kGroups; // 40
constexpr qint64 kBaseMs = 1600000000000LL;

// The source data set: 900 chats with people, 100 group chats whose 40
// members each are the remaining people, 100 messages per chat, every tenth
// with an attachment. Attachment and photo files are left out: the figures
// are about the database.
struct Source
{
    KikData data;
    QList<_KikMessage*> messages;
};

Source buildSource()
{
    Source s;
    __KikData* d = s.data.p();
    QList<_KikUser*> users;
    for (int u = 0; u < kUsers; ++u) {
        auto* user = new _KikUser;
        user->id = u + 1;
        d->users.insert(user->id, user);
        const bool group = u >= kUsers - kGroups;
        user->is_group = group;
        user->jid = group ? QStringLiteral("group%1_xyz@groups.kik.com").arg(u)
                          : QStringLiteral("person%1_abc@talk.kik.com").arg(u);
        user->display_name = QStringLiteral("User number %1").arg(u);
        user->user_name = QStringLiteral("user%1").arg(u);
        user->photo_url = QStringLiteral("http://profilepics.example/%1/orig.jpg").arg(u);
        user->photo_ts = QDateTime::fromMSecsSinceEpoch(kBaseMs - u, Qt::UTC);
        if (group)
            user->group_tab = QStringLiteral("#tag%1").arg(u);
        users.append(user);
    }
    for (int g = 0; g < kGroups; ++g) {
        _KikUser* group = users[kUsers - kGroups + g];
        for (int k = 0; k < kMembersPerGroup; ++k) {
            _KikMember m;
            m.group = group;
            m.member = users[kChats - kGroups + g * kMembersPerGroup + k];
            m.is_admin = k == 0;
            group->members.append(m);
        }
    }
    QList<_KikChat*> chats;
    for (int c = 0; c < kChats; ++c) {
        auto* chat = new _KikChat;
        chat->id = c + 1;
        d->chats.insert(chat->id, chat);
        chat->user = c < kChats - kGroups ? users[c] : users[kUsers - kGroups + (c - (kChats - kGroups))];
        chats.append(chat);
    }
    for (int i = 0; i < kMessages; ++i) {
        auto* m = new _KikMessage;
        m->id = i + 1;
        m->internal_id = i + 1;
        d->messages.insert(m->id, m);
        _KikChat* chat = chats[i % kChats];
        m->chat = chat;
        chat->messages.append(m);
        m->ts = QDateTime::fromMSecsSinceEpoch(kBaseMs + qint64(i) * 1000, Qt::UTC);
        m->rec_ts = QDateTime::fromMSecsSinceEpoch(kBaseMs + qint64(i) * 1000 + 250, Qt::UTC);
        m->uid = QStringLiteral("a6f0c3e2-%1-4b7d-9c1e-%2")
                     .arg(i, 8, 10, QLatin1Char('0'))
                     .arg(i % kChats, 12, 10, QLatin1Char('0'));
        m->was_me = i % 3 == 0;
        m->body = QStringLiteral("Message %1 of the benchmark, a line of ordinary length.").arg(i);
        if (chat->user->is_group && !m->was_me)
            m->target_user = chat->user->members[(i / kChats) % kMembersPerGroup].member;
        if (i % 10 == 0) {
            m->content_id = QStringLiteral("0e2b6f1c-%1-content").arg(i);
            m->app_id = QStringLiteral("com.kik.ext.camera");
            m->attachment.insert(QStringLiteral("image:preview"), QStringLiteral("%1-preview.jpg").arg(i));
            m->attachment.insert(QStringLiteral("string:file-name"), QStringLiteral("IMG_%1.jpg").arg(i));
            m->attachment.insert(
                QStringLiteral("string:file-url"), QStringLiteral("https://platform.example/content/%1").arg(i));
            m->attachment.insert(QStringLiteral("int:file-size"), 123456 + i);
        }
        s.messages.append(m);
    }
    return s;
}

// --- the baseline: SQLite's C interface --------------------------------------

[[noreturn]] void die(sqlite3* db, const char* what)
{
    std::fprintf(stderr, "baseline: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    std::exit(1);
}

struct Stmt
{
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* d, const char* sql)
        : db(d)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            die(db, sql);
    }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    // Texts and blobs are copied by SQLite where bound with these.
    void text(int i, const QString& v)
    {
        const QByteArray u = v.toUtf8();
        sqlite3_bind_text(s, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    }
    void textOrNull(int i, const QString& v)
    {
        if (v.isEmpty())
            sqlite3_bind_null(s, i);
        else
            text(i, v);
    }
    void blobOrNull(int i, const QByteArray& v)
    {
        if (v.isEmpty())
            sqlite3_bind_null(s, i);
        else
            sqlite3_bind_blob(s, i, v.constData(), int(v.size()), SQLITE_TRANSIENT);
    }
    void i64(int i, qint64 v) { sqlite3_bind_int64(s, i, v); }
    void null(int i) { sqlite3_bind_null(s, i); }
    // Runs a statement that returns no rows.
    void run()
    {
        if (sqlite3_step(s) != SQLITE_DONE)
            die(db, sqlite3_sql(s));
        sqlite3_reset(s);
    }
    // Runs a look-up of one id; 0 when there is no row.
    qint64 id()
    {
        const int rc = sqlite3_step(s);
        qint64 out = 0;
        if (rc == SQLITE_ROW)
            out = sqlite3_column_int64(s, 0);
        else if (rc != SQLITE_DONE)
            die(db, sqlite3_sql(s));
        sqlite3_reset(s);
        return out;
    }
};

sqlite3* openStore(const QString& dir)
{
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/vellomarine-kik.db");
    const bool fresh = !QFileInfo::exists(path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK)
        die(db, "open");
    if (fresh) {
        QFile res(QStringLiteral(":res/kiklocaldb.sql"));
        res.open(QIODevice::ReadOnly);
        if (sqlite3_exec(db, res.readAll().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            die(db, "schema");
    }
    // The index the program gives every store it opens: each link inserted
    // keeps it too, as ours does.
    if (sqlite3_exec(db, KikLocalDb::Sql::messageIndex, nullptr, nullptr, nullptr) != SQLITE_OK)
        die(db, "index");
    return db;
}

// The job's work, statement for statement: a chat's user and chat row looked
// up once per run (inserted with its members when new), every message looked
// up by uid and inserted when new (its group member looked up, inserted when
// new), every link inserted unless there, then the chats' last times.
double baseBackup(const Source& s, const QString& dir)
{
    return bench::timed([&] {
        sqlite3* db = openStore(dir);
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            die(db, "begin");
        {
            Stmt findUser(db, "select _id from kik_user where jid=?");
            Stmt insUser(db,
                "insert into kik_user(display_name,jid,user_name,photo_url,photo_ts,is_group,group_tab,"
                "is_group_admin,other) values(?,?,?,?,?,?,?,?,?)");
            Stmt insMember(db, "replace into kik_user_members(user_id,member_id,is_admin,is_banned) values(?,?,?,?)");
            Stmt findChat(db, "select _id from kik_chat where user_id=?");
            Stmt insChat(db, "insert into kik_chat(user_id,other) values(?,?)");
            Stmt findMsg(db, "select _id from kik_message where uid=?");
            Stmt insMsg(db,
                "insert into kik_message(ts,rec_ts,target_user,uid,was_me,body,content_id,app_id,sub_app_id,"
                "render_ins,attachment,other) values(?,?,?,?,?,?,?,?,?,?,?,?)");
            Stmt link(db, "insert or ignore into kik_chat_messages(chat_id,message_id,ts) values(?,?,?)");

            auto userRow = [&](const _KikUser* u) -> qint64 {
                findUser.text(1, u->jid);
                qint64 id = findUser.id();
                if (id)
                    return id;
                insUser.text(1, u->display_name);
                insUser.text(2, u->jid);
                insUser.text(3, u->user_name);
                insUser.textOrNull(4, u->photo_url);
                if (u->photo_ts.isValid())
                    insUser.i64(5, u->photo_ts.toMSecsSinceEpoch());
                else
                    insUser.null(5);
                if (u->is_group) {
                    insUser.i64(6, 1);
                    insUser.text(7, u->group_tab);
                    insUser.i64(8, u->is_group_admin ? 1 : 0);
                } else {
                    insUser.null(6);
                    insUser.null(7);
                    insUser.null(8);
                }
                insUser.blobOrNull(9, u->other);
                insUser.run();
                return sqlite3_last_insert_rowid(db);
            };

            QHash<const _KikChat*, qint64> chatRows;
            for (const _KikMessage* m : s.messages) {
                if (!m->chat || !m->chat->user)
                    continue;
                qint64 chatId = chatRows.value(m->chat, 0);
                if (!chatId) {
                    const _KikUser* user = m->chat->user;
                    const qint64 userId = userRow(user);
                    findChat.i64(1, userId);
                    chatId = findChat.id();
                    if (!chatId) {
                        insChat.i64(1, userId);
                        insChat.blobOrNull(2, m->chat->other);
                        insChat.run();
                        chatId = sqlite3_last_insert_rowid(db);
                        for (const _KikMember& mem : user->members) {
                            if (!mem.member)
                                continue;
                            insMember.i64(2, userRow(mem.member));
                            insMember.i64(1, userId);
                            insMember.i64(3, mem.is_admin ? 1 : 0);
                            insMember.i64(4, mem.is_banned ? 1 : 0);
                            insMember.run();
                        }
                    }
                    chatRows.insert(m->chat, chatId);
                }
                const qint64 ts = m->ts.toMSecsSinceEpoch();
                findMsg.text(1, m->uid);
                qint64 msgId = findMsg.id();
                if (!msgId) {
                    insMsg.i64(1, ts);
                    insMsg.i64(2, m->rec_ts.isValid() ? m->rec_ts.toMSecsSinceEpoch() : ts);
                    if (m->target_user)
                        insMsg.i64(3, userRow(m->target_user));
                    else
                        insMsg.null(3);
                    insMsg.text(4, m->uid);
                    insMsg.i64(5, m->was_me ? 1 : 0);
                    insMsg.textOrNull(6, m->body);
                    insMsg.textOrNull(7, m->content_id);
                    insMsg.textOrNull(8, m->app_id);
                    insMsg.textOrNull(9, m->sub_app_id);
                    insMsg.blobOrNull(10, m->render_ins);
                    insMsg.blobOrNull(
                        11, m->attachment.isEmpty() ? QByteArray() : TinyKVSerializer::ser(m->attachment));
                    insMsg.blobOrNull(12, m->other);
                    insMsg.run();
                    msgId = sqlite3_last_insert_rowid(db);
                }
                link.i64(1, chatId);
                link.i64(2, msgId);
                link.i64(3, ts);
                link.run();
            }
        }
        if (sqlite3_exec(db,
                "update kik_chat set last_ts=(select max(ts) from kik_chat_messages "
                "where kik_chat_messages.chat_id=kik_chat._id); COMMIT",
                nullptr, nullptr, nullptr)
            != SQLITE_OK)
            die(db, "commit");
        sqlite3_close(db);
    });
}

// The rows as plain values: texts as QString, blobs as QByteArray, but for a
// message's attachment, which the load hands on as the same dictionary ours
// makes of it.
struct BaseRows
{
    struct User
    {
        qint64 id, photo_ts, is_group, is_group_admin;
        QString display_name, jid, photo_url, user_name, group_tab;
        QByteArray other;
    };
    struct Member
    {
        qint64 user_id, member_id, is_admin, is_banned;
    };
    struct Chat
    {
        qint64 id, last_ts, user_id;
        QByteArray other;
    };
    struct Message
    {
        qint64 id, ts, rec_ts, target_user, is_sysmsg, was_me;
        QString uid, body, content_id, app_id, sub_app_id;
        QByteArray render_ins;
        QVariantHash attachment;
        QByteArray other;
    };
    struct Link
    {
        qint64 chat_id, message_id, ts;
    };
    std::vector<User> users;
    std::vector<Member> members;
    std::vector<Chat> chats;
    std::vector<Message> messages;
    std::vector<Link> links;
};

template<typename F>
void eachRow(sqlite3* db, const char* sql, F f)
{
    Stmt st(db, sql);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
        f(st.s);
    if (rc != SQLITE_DONE)
        die(db, sql);
}

double baseLoad(const QString& dir, BaseRows& out)
{
    return bench::timed([&] {
        sqlite3* db = nullptr;
        // Opened as ours opens a store to load it: one thread, so without
        // SQLite's lock on every call.
        if (sqlite3_open_v2(QFile::encodeName(dir + QStringLiteral("/vellomarine-kik.db")).constData(), &db,
                SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
            != SQLITE_OK)
            die(db, "open");
        eachRow(db,
            "select _id,display_name,jid,photo_url,photo_ts,user_name,is_group,group_tab,is_group_admin,other "
            "from kik_user",
            [&](sqlite3_stmt* s) {
                out.users.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 4),
                    sqlite3_column_int64(s, 6), sqlite3_column_int64(s, 8), colText(s, 1), colText(s, 2), colText(s, 3),
                    colText(s, 5), colText(s, 7), colBlob(s, 9) });
            });
        eachRow(db, "select user_id,member_id,is_admin,is_banned from kik_user_members", [&](sqlite3_stmt* s) {
            out.members.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                sqlite3_column_int64(s, 3) });
        });
        eachRow(db, "select _id,last_ts,user_id,other from kik_chat", [&](sqlite3_stmt* s) {
            out.chats.push_back(
                { sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2), colBlob(s, 3) });
        });
        eachRow(db,
            "select _id,ts,rec_ts,target_user,is_sysmsg,was_me,uid,body,content_id,app_id,sub_app_id,render_ins,"
            "attachment,other from kik_message",
            [&](sqlite3_stmt* s) {
                out.messages.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                    sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4),
                    sqlite3_column_int64(s, 5), colText(s, 6), colText(s, 7), colText(s, 8), colText(s, 9),
                    colText(s, 10), colBlob(s, 11), attachmentOf(s, 12), colBlob(s, 13) });
            });
        eachRow(db, "select chat_id,message_id,ts from kik_chat_messages", [&](sqlite3_stmt* s) {
            out.links.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2) });
        });
        sqlite3_close(db);
    });
}

long peakKb(int who)
{
    rusage r {};
    getrusage(who, &r);
    return r.ru_maxrss;
}

// The run being timed, and when its success box showed: the job is done
// when the user is told so; the box's own showing is no part of its work.
QElapsedTimer* g_run = nullptr;
qint64 g_toldNs = -1;

// One backup run through the job protocol, as the main window drives it,
// the job's construction (which sorts the messages) included.
double runBackup(const Source& s, const QString& dir)
{
    ProgressForm form(QStringLiteral("Backup"), nullptr);
    QElapsedTimer t;
    g_run = &t;
    g_toldNs = -1;
    t.start();
    BackupKikMessagesThread job(s.messages, QDir(dir), form, nullptr);
    job.start(QThread::InheritPriority);
    const int result = form.exec();
    const bool ok = result == 1 && !form.cancelled;
    form.waitForThread(job, true);
    const double secs = (g_toldNs >= 0 ? g_toldNs : t.nsecsElapsed()) / 1e9;
    g_run = nullptr;
    if (!ok) {
        std::fprintf(stderr, "the backup did not succeed\n");
        std::exit(1);
    }
    return secs;
}

// The rows of a table and a digest of them all, to show that both sides wrote the same.
QByteArray tableDigest(const QString& dir, const char* table, qint64* rows)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(
        QFile::encodeName(dir + QStringLiteral("/vellomarine-kik.db")).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    QCryptographicHash h(QCryptographicHash::Sha1);
    *rows = 0;
    eachRow(db, QByteArray("select * from ").append(table).append(" order by 1, 2").constData(), [&](sqlite3_stmt* s) {
        ++*rows;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const int type = sqlite3_column_type(s, i);
            h.addData(QByteArrayView(reinterpret_cast<const char*>(&type), sizeof type));
            h.addData(QByteArrayView(static_cast<const char*>(sqlite3_column_blob(s, i)), sqlite3_column_bytes(s, i)));
        }
    });
    sqlite3_close(db);
    return h.result().toHex();
}

// The job ends with an information box; the benchmark answers it as soon as it shows.
class SuccessBoxCloser : public QObject
{
protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(o)) {
                if (g_run && g_toldNs < 0)
                    g_toldNs = g_run->nsecsElapsed();
                QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
            }
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    g_pinLocalTimeZone();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installEnglishCatalogue(&app);
    SuccessBoxCloser closer;
    app.installEventFilter(&closer);
    // "--profile first|second|load" runs only our side of one step, ten
    // times, for a profiler; a number is the count of rounds.
    const bool profile = argc > 2 && QByteArray(argv[1]) == "--profile";
    const int rounds = !profile && argc > 1 ? std::atoi(argv[1]) : bench::kMinRounds;

    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const Source src = buildSource();
    const long peakAfterSource = peakKb(RUSAGE_SELF);
    if (profile) {
        const QByteArray step = argv[2];
        const QString store = tmp.filePath(QStringLiteral("profile"));
        if (step != "first")
            runBackup(src, store);
        for (int i = 0; i < 10; ++i) {
            if (step == "first") {
                QDir(store).removeRecursively();
                runBackup(src, store);
            } else if (step == "second") {
                runBackup(src, store);
            } else {
                KikData into;
                KikLocalDb(QDir(store)).loadDataThrow(into);
            }
        }
        return 0;
    }

    // Each round backs up twice into a new store on each side (the second run
    // finds every row there and only looks up), then loads each side's store.
    bench::Rounds first, second, load;
    long peakAfterBackups = 0;
    long peakAfterLoad = 0;
    qint64 loadedMessages = 0;
    QString lastOurs, lastBase;
    bench::LoadCounts oursLoaded, baseLoaded;
    for (int r = 0; r < std::max(rounds, bench::kMinRounds); ++r) {
        const QString ours = tmp.filePath(QStringLiteral("ours-%1").arg(r));
        const QString base = tmp.filePath(QStringLiteral("base-%1").arg(r));
        const bool oursFirst = r % 2 == 0;
        for (bench::Rounds* which : { &first, &second }) {
            if (oursFirst) {
                which->ours.push_back(runBackup(src, ours));
                which->base.push_back(baseBackup(src, base));
            } else {
                which->base.push_back(baseBackup(src, base));
                which->ours.push_back(runBackup(src, ours));
            }
        }
        peakAfterBackups = std::max(peakAfterBackups, peakKb(RUSAGE_SELF));
        auto ourLoad = [&] {
            trimHeap();
            KikData into;
            const double secs = bench::timed([&] { KikLocalDb(QDir(ours)).loadDataThrow(into); });
            loadedMessages = into.p()->messages.size();
            oursLoaded = bench::countsOf(into);
            peakAfterLoad = std::max(peakAfterLoad, peakKb(RUSAGE_SELF));
            return secs;
        };
        auto baseLoadOnce = [&] {
            trimHeap();
            BaseRows rows;
            const double secs = baseLoad(base, rows);
            baseLoaded = bench::countsOfRows(rows);
            return secs;
        };
        if (oursFirst) {
            load.ours.push_back(ourLoad());
            load.base.push_back(baseLoadOnce());
        } else {
            load.base.push_back(baseLoadOnce());
            load.ours.push_back(ourLoad());
        }
        // Stores of earlier rounds go, so that the page cache holds the same on every round.
        if (!lastOurs.isEmpty()) {
            QDir(lastOurs).removeRecursively();
            QDir(lastBase).removeRecursively();
        }
        lastOurs = ours;
        lastBase = base;
    }

    bool same = true;
    for (const char* table : { "kik_user", "kik_user_members", "kik_chat", "kik_message", "kik_chat_messages" }) {
        qint64 a = 0, b = 0;
        const QByteArray da = tableDigest(lastBase, table, &a);
        const QByteArray db = tableDigest(lastOurs, table, &b);
        same = same && da == db;
        std::printf("rows %-18s baseline %7lld  ours %7lld%s\n", table, a, b, da == db ? "  same rows" : "  DIFFERENT");
    }
    std::printf("loaded %lld messages\n", qlonglong(loadedMessages));
    same = bench::sameLoad("load", oursLoaded, baseLoaded) && same;
    bench::printTimes("first backup into an empty store", first, "<= 1.5");
    bench::printTimes("second backup (every row there)", second, "<= 1.5");
    bench::printTimes("load (every row into Qt values)", load, "<= 1.5");
    std::printf("peak memory (KiB): %ld with the source data alone, %ld after the backups, %ld after a load\n",
        peakAfterSource, peakAfterBackups, peakAfterLoad);
    return same ? 0 : 1;
}
