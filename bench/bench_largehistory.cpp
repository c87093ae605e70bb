// Large histories: deleting the largest chat of a local database, reading a
// whole database, and searching the listed messages, each against what a
// user's best alternative does in the same run:
// - the delete against the same three deletes on SQLite's C interface with
//   prepared statements, on the same indexed store, one transaction, the same
//   durability (default settings);
// - the load against SQLite's C interface reading every row into the same Qt
//   values (QString, QByteArray, QDateTime), on a connection opened as ours
//   opens it for a load (no lock per call);
// - the search against a plain loop of QString::contains over the messages'
//   own bodies (the same strings, held the same way).
// Stores of 2,000 chats (one holds 30% of the messages), 10,000 users of which
// 200 are groups, eight years of times. Sizes: BENCH_SIZES (messages, comma
// separated), default 100000,300000,1000000,3000000; the delete runs up to
// 1M, the load from 300k, the search at 300k and 1M. BENCH_STEPS picks some
// of delete, load and search (default all). The growth lines judge our time
// per message at the larger sizes against ours at the smallest.
// "--profile" runs only our load, for a profiler.

#include "BenchRounds.h"
#include "LoadBaseline.h"
#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikLocalDb.h"
#include "chat/KikOrdering.h"
#include "chat/KikSearchJob.h"
#include "chat/KikSortJob.h"
#include "foundation/JobProgress.h"
#include "foundation/ProcessSetup.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using bench::attachmentOf;
using bench::colBlob;
using bench::colText;
using bench::trimHeap;

constexpr int kUsers = 10000;
constexpr int kGroups = 200;
constexpr int kChats = 2000;
constexpr qint64 kBaseMs = 1450000000000LL;
constexpr qint64 kEightYearsMs = 8LL * 365 * 24 * 3600 * 1000;
const char kNeedle[] = "zebracorn";

[[noreturn]] void die(sqlite3* db, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    std::exit(1);
}

struct Stmt
{
    Stmt(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            die(db, sql);
    }
    ~Stmt() { sqlite3_finalize(s); }
    sqlite3_stmt* s = nullptr;
};

void exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        die(db, sql);
}

void stepDone(sqlite3* db, sqlite3_stmt* s, const char* what)
{
    if (sqlite3_step(s) != SQLITE_DONE)
        die(db, what);
    sqlite3_reset(s);
}

sqlite3* openDb(const QString& dir, int flags = SQLITE_OPEN_READWRITE)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(dir + QStringLiteral("/vellomarine-kik.db")).constData(), &db, flags, nullptr)
        != SQLITE_OK)
        die(db, "open");
    return db;
}

const char* const kWords[] = { "see", "you", "later", "tonight", "at", "the", "park", "with", "friends", "lol", "okay",
    "sure", "maybe", "tomorrow", "school", "game", "movie", "pizza", "send", "photo" };

// The store made as the program makes it (schema and its added index), then
// filled through the C interface in one transaction.
void buildStore(const QString& dir, int messages)
{
    {
        KikLocalDb made { QDir(dir) };
        made.openCheckThrow();
    }
    sqlite3* db = openDb(dir);
    exec(db, "begin");
    {
        Stmt u(db,
            "insert into kik_user(_id,display_name,jid,photo_url,photo_ts,user_name,is_group,group_tab,"
            "is_group_admin) values(?,?,?,?,?,?,?,?,?)");
        for (int i = 1; i <= kUsers; ++i) {
            const bool group = i > kUsers - kGroups;
            const QByteArray jid = group ? QByteArray("group") + QByteArray::number(i) + "_xyz@groups.kik.com"
                                         : QByteArray("person") + QByteArray::number(i) + "_abc@talk.kik.com";
            const QByteArray name = "User number " + QByteArray::number(i);
            sqlite3_bind_int64(u.s, 1, i);
            sqlite3_bind_text(u.s, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(u.s, 3, jid.constData(), int(jid.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(u.s, 4, "http://profilepics.example/orig.jpg", -1, SQLITE_STATIC);
            sqlite3_bind_int64(u.s, 5, kBaseMs - i);
            sqlite3_bind_text(u.s, 6, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(u.s, 7, group ? 1 : 0);
            if (group)
                sqlite3_bind_text(u.s, 8, "#tag", -1, SQLITE_STATIC);
            else
                sqlite3_bind_null(u.s, 8);
            sqlite3_bind_int(u.s, 9, 0);
            stepDone(db, u.s, "user");
        }
        Stmt m(db, "insert into kik_user_members(user_id,member_id,is_admin,is_banned) values(?,?,0,0)");
        for (int g = kUsers - kGroups + 1; g <= kUsers; ++g) {
            for (int k = 0; k < 20; ++k) {
                sqlite3_bind_int64(m.s, 1, g);
                sqlite3_bind_int64(m.s, 2, 1 + (g * 37 + k * 101) % (kUsers - kGroups));
                stepDone(db, m.s, "member");
            }
        }
        // Chats 1..1800 with people, 1801..2000 with the groups.
        Stmt c(db, "insert into kik_chat(_id,last_ts,user_id) values(?,?,?)");
        for (int i = 1; i <= kChats; ++i) {
            sqlite3_bind_int64(c.s, 1, i);
            sqlite3_bind_int64(c.s, 2, kBaseMs + kEightYearsMs);
            sqlite3_bind_int64(c.s, 3, i <= kChats - kGroups ? i : kUsers - kGroups + (i - (kChats - kGroups)));
            stepDone(db, c.s, "chat");
        }
        Stmt msg(db,
            "insert into kik_message(_id,ts,rec_ts,target_user,uid,was_me,body,app_id) "
            "values(?,?,?,?,?,?,?,?)");
        Stmt link(db, "insert into kik_chat_messages(chat_id,message_id,ts) values(?,?,?)");
        const qint64 step = kEightYearsMs / messages;
        for (int i = 1; i <= messages; ++i) {
            // Three in ten go to the largest chat, the others round the rest.
            // In 64 bits: beyond 271,183 messages the product leaves an int.
            const int chat = i % 10 < 3 ? 1 : 2 + int((qint64(i) * 7919) % (kChats - 1));
            const qint64 ts = kBaseMs + i * step;
            QByteArray body;
            for (int w = 0; w < 3 + i % 9; ++w)
                body += QByteArray(kWords[(i * 31 + w * 17) % 20]) + ' ';
            if (i % 50 == 0)
                body += "\xE2\x9C\x94"; // an emoji the summary replaces
            if (i == messages)
                body += kNeedle;
            const QByteArray uid = QByteArray::number(qint64(i) * 2654435761LL, 16) + "-uid-" + QByteArray::number(i);
            sqlite3_bind_int64(msg.s, 1, i);
            sqlite3_bind_int64(msg.s, 2, ts);
            sqlite3_bind_int64(msg.s, 3, ts + 500);
            if (chat > kChats - kGroups)
                sqlite3_bind_int64(msg.s, 4, 1 + i % (kUsers - kGroups));
            else
                sqlite3_bind_null(msg.s, 4);
            sqlite3_bind_text(msg.s, 5, uid.constData(), int(uid.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(msg.s, 6, i % 2);
            sqlite3_bind_text(msg.s, 7, body.constData(), int(body.size()), SQLITE_TRANSIENT);
            if (i % 20 == 0 && i != messages)
                sqlite3_bind_text(msg.s, 8, "com.kik.ext.camera", -1, SQLITE_STATIC);
            else
                sqlite3_bind_null(msg.s, 8);
            stepDone(db, msg.s, "message");
            sqlite3_bind_int64(link.s, 1, chat);
            sqlite3_bind_int64(link.s, 2, i);
            sqlite3_bind_int64(link.s, 3, ts);
            stepDone(db, link.s, "link");
        }
    }
    exec(db, "commit");
    sqlite3_close(db);
}

void copyStore(const QString& from, const QString& to)
{
    QDir(to).removeRecursively();
    QDir().mkpath(to);
    for (const char* sub : { "thumbs", "prof", "files" })
        QDir().mkpath(to + QLatin1Char('/') + QLatin1String(sub));
    if (!QFile::copy(from + QStringLiteral("/vellomarine-kik.db"), to + QStringLiteral("/vellomarine-kik.db"))) {
        std::fprintf(stderr, "copy failed\n");
        std::exit(1);
    }
}

// What the window's delete of a chat runs: the chat's row found by its user,
// then the three deletes in one transaction.
double oursDelete(const QString& dir)
{
    return bench::timed([&] {
        KikLocalDb db { QDir(dir) };
        db.openCheckThrow();
        _KikUser user;
        user.jid = QStringLiteral("person1_abc@talk.kik.com");
        const long long chatRow = db.findChatThrow(db.findUserThrow(&user));
        db.beginTran();
        db.deleteChatThrow(chatRow);
        db.commitTran();
    });
}

double baseDelete(const QString& dir)
{
    return bench::timed([&] {
        sqlite3* db = openDb(dir);
        qint64 chatRow = 0;
        {
            Stmt u(db, "select _id from kik_user where jid=?");
            sqlite3_bind_text(u.s, 1, "person1_abc@talk.kik.com", -1, SQLITE_STATIC);
            const qint64 user = sqlite3_step(u.s) == SQLITE_ROW ? sqlite3_column_int64(u.s, 0) : 0;
            Stmt c(db, "select _id from kik_chat where user_id=?");
            sqlite3_bind_int64(c.s, 1, user);
            chatRow = sqlite3_step(c.s) == SQLITE_ROW ? sqlite3_column_int64(c.s, 0) : 0;
        }
        exec(db, "begin");
        {
            Stmt a(db, "delete from kik_chat where _id=?");
            Stmt b(db, "delete from kik_chat_messages where chat_id=?");
            Stmt c(db,
                "delete from kik_message where (select 1 from kik_chat_messages where "
                "message_id=kik_message._id limit 1) is null");
            sqlite3_bind_int64(a.s, 1, chatRow);
            sqlite3_bind_int64(b.s, 1, chatRow);
            stepDone(db, a.s, "delete chat");
            stepDone(db, b.s, "delete links");
            stepDone(db, c.s, "delete messages");
        }
        exec(db, "commit");
        sqlite3_close(db);
    });
}

// The rows as plain Qt values.
struct BaseRows
{
    struct User
    {
        qint64 id;
        QDateTime photo_ts;
        bool is_group, is_group_admin;
        QString display_name, jid, photo_url, user_name, group_tab;
        QByteArray other;
    };
    struct Member
    {
        qint64 user_id, member_id;
        bool is_admin, is_banned;
    };
    struct Chat
    {
        qint64 id, user_id;
        QDateTime last_ts;
        QByteArray other;
    };
    struct Message
    {
        qint64 id, target_user;
        QDateTime ts, rec_ts;
        bool was_me;
        QString uid, body, content_id, app_id, sub_app_id;
        QByteArray render_ins;
        QVariantHash attachment; // the dictionary ours makes of the stored blob
        QByteArray other;
    };
    struct Link
    {
        qint64 chat_id, message_id;
    };
    std::vector<User> users;
    std::vector<Member> members;
    std::vector<Chat> chats;
    std::vector<Message> messages;
    std::vector<Link> links;
};

// In UTC, as the loader holds them.
QDateTime colTime(sqlite3_stmt* s, int i)
{
    return QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(s, i), Qt::UTC);
}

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
        // Opened as ours opens a store to load it: one thread, so without
        // SQLite's lock on every call.
        sqlite3* db = openDb(dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        eachRow(db,
            "select _id,display_name,jid,photo_url,photo_ts,user_name,is_group,group_tab,is_group_admin,other "
            "from kik_user",
            [&](sqlite3_stmt* s) {
                out.users.push_back({ sqlite3_column_int64(s, 0), colTime(s, 4), sqlite3_column_int(s, 6) != 0,
                    sqlite3_column_int(s, 8) != 0, colText(s, 1), colText(s, 2), colText(s, 3), colText(s, 5),
                    colText(s, 7), colBlob(s, 9) });
            });
        eachRow(db, "select user_id,member_id,is_admin,is_banned from kik_user_members", [&](sqlite3_stmt* s) {
            out.members.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                sqlite3_column_int(s, 2) != 0, sqlite3_column_int(s, 3) != 0 });
        });
        eachRow(db, "select _id,last_ts,user_id,other from kik_chat", [&](sqlite3_stmt* s) {
            out.chats.push_back(
                { sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 2), colTime(s, 1), colBlob(s, 3) });
        });
        eachRow(db,
            "select _id,ts,rec_ts,target_user,was_me,uid,body,content_id,app_id,sub_app_id,render_ins,"
            "attachment,other from kik_message",
            [&](sqlite3_stmt* s) {
                out.messages.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 3), colTime(s, 1),
                    colTime(s, 2), sqlite3_column_int(s, 4) != 0, colText(s, 5), colText(s, 6), colText(s, 7),
                    colText(s, 8), colText(s, 9), colBlob(s, 10), attachmentOf(s, 11), colBlob(s, 12) });
            });
        eachRow(db, "select chat_id,message_id,ts from kik_chat_messages", [&](sqlite3_stmt* s) {
            out.links.push_back({ sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1) });
        });
        sqlite3_close(db);
    });
}

double oursLoad(const QString& dir, KikData& out)
{
    return bench::timed([&] {
        KikLocalDb db { QDir(dir) };
        db.loadDataThrow(out);
    });
}

// The progress side of a job with no dialog.
class QuietProgress : public JobProgress
{
public:
    void invokeUpdateProgress(QString, int, QString) override { }
    void invokeErrorOccurred(QString) override { }
    void invokeSucceed(QString) override { }
    void invokeTipsWait(QString) override { }
    void invokeSetCancelBtnText(QString const&) override { }
    void connectUserCancel(QObject*, std::function<void()>) override { }
};

// The longest the window's thread goes without a turn of its event loop:
// `start` on it, then the loop's turns until `done`, then `finish` on it.
template<typename Start, typename Done, typename Finish>
double longestStall(Start&& start, Done&& done, Finish&& finish)
{
    QElapsedTimer t;
    t.start();
    start();
    qint64 last = t.nsecsElapsed();
    qint64 worst = last;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = t.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
        if (done())
            loop.quit();
    });
    tick.start();
    loop.exec();
    const qint64 before = t.nsecsElapsed();
    finish();
    worst = std::max(worst, t.nsecsElapsed() - before);
    return double(worst) / 1e9;
}

// Seconds per message of each side's fastest run at one size.
struct PerMessage
{
    int n;
    double ours;
    double base;
};

QString label(int n)
{
    return n >= 1000000 && n % 1000000 == 0 ? QStringLiteral("%1M").arg(n / 1000000)
                                            : QStringLiteral("%1k").arg(n / 1000);
}

} // namespace

int main(int argc, char** argv)
{
    g_pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    // "--profile" runs only our load, three times per size, for a profiler;
    // a number is the count of rounds.
    const bool profile = argc > 1 && QByteArray(argv[1]) == "--profile";
    const int rounds = !profile && argc > 1 ? std::atoi(argv[1]) : bench::kMinRounds;
    std::vector<int> sizes;
    const QByteArray env = qgetenv("BENCH_SIZES");
    for (const QByteArray& s : (env.isEmpty() ? QByteArray("100000,300000,1000000,3000000") : env).split(','))
        sizes.push_back(s.toInt());

    const QByteArray steps = qgetenv("BENCH_STEPS");
    auto step = [&steps](const char* name) { return steps.isEmpty() || steps.split(',').contains(name); };

    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    std::vector<PerMessage> loadPerMessage;
    std::vector<PerMessage> searchPerMessage;
    bool loadsAgree = true;
    for (const int n : sizes) {
        const QString pristine = tmp.filePath(QStringLiteral("pristine%1").arg(n));
        buildStore(pristine, n);
        const QString work = tmp.filePath(QStringLiteral("work"));
        const QString name = label(n);
        if (profile) {
            for (int i = 0; i < 3; ++i) {
                KikData data;
                std::printf("our load, %s: %.1f ms\n", qPrintable(name), oursLoad(pristine, data) * 1e3);
                std::printf("its release: %.1f ms\n", bench::timed([&] { data = KikData(nullptr); }) * 1e3);
            }
            QDir(pristine).removeRecursively();
            continue;
        }

        if (n <= 1000000 && step("delete")) {
            const bench::Rounds r = bench::alternate(
                rounds,
                [&] {
                    copyStore(pristine, work);
                    return oursDelete(work);
                },
                [&] {
                    copyStore(pristine, work);
                    return baseDelete(work);
                });
            bench::printTimes(qPrintable(QStringLiteral("delete largest chat (30%), %1").arg(name)), r, "<= 1.5");
            std::fflush(stdout);
        }

        if (n >= 300000 && step("load")) {
            bench::LoadCounts oursLoaded, baseLoaded;
            const bench::Rounds r = bench::alternate(
                rounds,
                [&] {
                    trimHeap();
                    KikData data;
                    const double t = oursLoad(pristine, data);
                    oursLoaded = bench::countsOf(data);
                    return t;
                },
                [&] {
                    trimHeap();
                    BaseRows rows;
                    const double t = baseLoad(pristine, rows);
                    baseLoaded = bench::countsOfRows(rows);
                    return t;
                });
            if (!bench::sameLoad(qPrintable(QStringLiteral("first load, %1").arg(name)), oursLoaded, baseLoaded))
                loadsAgree = false;
            bench::printTimes(qPrintable(QStringLiteral("first load, %1").arg(name)), r, "<= 1.5");
            loadPerMessage.push_back({ n, r.minOurs() / n, r.minBase() / n });
            std::fflush(stdout);
        }

        if ((n == 300000 || n == 1000000) && step("search")) {
            // The list as the window holds it: sorted by time, the needle in
            // the last row, the search starting at the first.
            KikData data;
            KikLocalDb { QDir(pristine) }.loadDataThrow(data);
            QList<_KikMessage*> list = data.messages();
            sortKikMessages(list, true);
            const QString keyword = QString::fromLatin1(kNeedle);
            int foundOurs = -1;
            int foundBase = -1;
            const bench::Rounds r = bench::alternate(
                rounds,
                [&] {
                    // The scan the window and its search job run.
                    KikMessageSearch search;
                    search.list = &list;
                    search.keyword = keyword;
                    return bench::timed([&] { foundOurs = int(search.find(0, list.size())); });
                },
                [&] {
                    return bench::timed([&] {
                        foundBase = -1;
                        // The messages' own strings, as our scan reads them:
                        // a list of copies would be slower to walk.
                        for (int i = 0; i < list.size(); ++i) {
                            if (list.at(i)->body.contains(keyword, Qt::CaseInsensitive)) {
                                foundBase = i;
                                break;
                            }
                        }
                    });
                });
            if (foundOurs != foundBase || foundOurs != int(list.size()) - 1)
                std::printf("search found rows %d and %d of %lld\n", foundOurs, foundBase, qint64(list.size()));
            bench::printTimes(qPrintable(QStringLiteral("message search, %1 listed").arg(name)), r, "<= 1.1");
            searchPerMessage.push_back({ n, r.minOurs() / n, r.minBase() / n });
            std::fflush(stdout);
        }
        if (n >= 1000000 && step("window")) {
            // How long the window's thread is held by a sort of the whole
            // list into the other order from the list header: with the job,
            // the longest stretch without a turn of its event loop; before,
            // the sort on it.
            KikData data;
            KikLocalDb { QDir(pristine) }.loadDataThrow(data);
            bool ascending = true;
            data.sortedMessages(ascending);
            const bench::Rounds resort = bench::alternate(
                rounds,
                [&] {
                    ascending = !ascending;
                    QuietProgress progress;
                    std::unique_ptr<KikSortJob> job;
                    QList<_KikMessage*> listed;
                    return longestStall(
                        [&] {
                            job = std::make_unique<KikSortJob>(data, ascending, QString(), progress, nullptr);
                            job->start();
                        },
                        [&] { return job->isFinished(); },
                        [&] {
                            job->wait();
                            listed = job->sorted;
                            job.reset();
                        });
                },
                [&] {
                    QList<_KikMessage*> listed = data.sortedMessages(ascending);
                    return bench::timed([&] { sortKikMessages(listed, !ascending); });
                });
            bench::printTimes(qPrintable(QStringLiteral("window held by a re-sort, %1").arg(name)), resort, "<= 0.1");
            data = KikData(nullptr);
            // The same for the release of a removed node's set: handed to
            // the releaser, against the destructor on the window's thread.
            KikDataReleaser releaser;
            const bench::Rounds release = bench::alternate(
                rounds,
                [&] {
                    KikData set;
                    KikLocalDb { QDir(pristine) }.loadDataThrow(set);
                    const int alive = __KikData::live();
                    return longestStall(
                        [&] { releaser.release(std::move(set)); }, [&] { return __KikData::live() < alive; }, [] {});
                },
                [&] {
                    KikData set;
                    KikLocalDb { QDir(pristine) }.loadDataThrow(set);
                    return bench::timed([&] { set = KikData(nullptr); });
                });
            bench::printTimes(qPrintable(QStringLiteral("window held by a release, %1").arg(name)), release, "<= 0.1");
            std::fflush(stdout);
        }
        QDir(pristine).removeRecursively();
        QDir(work).removeRecursively();
    }
    // Linearity: our time per message at each size over our time per message
    // at the smallest, judged on its own; a share of the baseline's would move
    // with the baseline's growth. The baseline's growth is printed beside it.
    auto linear = [](const char* what, const std::vector<PerMessage>& v) {
        for (size_t i = 1; i < v.size(); ++i) {
            const double ours = v[i].ours / v[0].ours;
            const double base = v[i].base / v[0].base;
            const QByteArray name = QByteArray(what) + ", growth " + label(v[i].n).toLatin1() + " vs "
                + label(v[0].n).toLatin1() + " per message";
            const char* aim = "<= 1.15";
            bench::parseAim(aim);
            std::printf("%-46s ours %5.2f  aim %s (linear: about 1)  baseline's growth %5.2f, no aim\n",
                name.constData(), ours, aim, base);
            bench::summarise(name.constData(), ours, aim);
        }
    };
    linear("first load", loadPerMessage);
    linear("message search", searchPerMessage);
    return loadsAgree ? 0 : 1;
}
