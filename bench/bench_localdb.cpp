// Backing messages up into a local chat database, twice, and loading it back,
// against the sqlite3 shell inserting and selecting the same rows in the same
// run. Prints times, ratios and peak memory.

#include "chat/BackupKikMessagesThread.h"
#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "chat/TinyKVSerializer.h"
#include "foundation/ProcessSetup.h"
#include "foundation/ProgressForm.h"
#include "resources/Catalogue.h"

#include <sys/resource.h>

#include <ctime>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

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
        user->photo_ts = QDateTime::fromMSecsSinceEpoch(kBaseMs - u);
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
        m->ts = QDateTime::fromMSecsSinceEpoch(kBaseMs + qint64(i) * 1000);
        m->rec_ts = QDateTime::fromMSecsSinceEpoch(kBaseMs + qint64(i) * 1000 + 250);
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

QString sqlText(const QString& s)
{
    if (s.isEmpty())
        return QStringLiteral("NULL");
    QString q = s;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

QByteArray sqlBlob(const QByteArray& b) { return b.isEmpty() ? QByteArray("NULL") : "X'" + b.toHex() + "'"; }

// The same rows the backup writes, as plain inserts with their ids given,
// after the schema, in one transaction.
QByteArray shellInsertScript(const Source& s)
{
    QFile res(QStringLiteral(":res/kiklocaldb.sql"));
    res.open(QIODevice::ReadOnly);
    QByteArray out = res.readAll();
    out += "BEGIN;\n";
    QHash<const _KikUser*, qint64> userIds;
    auto userRow = [&](const _KikUser* u) {
        if (userIds.contains(u))
            return userIds.value(u);
        const qint64 id = userIds.size() + 1;
        userIds.insert(u, id);
        out += QStringLiteral("INSERT INTO kik_user(_id,display_name,jid,photo_url,photo_ts,user_name,is_group,"
                              "group_tab,is_group_admin) VALUES(%1,%2,%3,%4,%5,%6,%7,%8,%9);\n")
                   .arg(id)
                   .arg(sqlText(u->display_name), sqlText(u->jid), sqlText(u->photo_url))
                   .arg(u->photo_ts.toMSecsSinceEpoch())
                   .arg(sqlText(u->user_name), u->is_group ? QStringLiteral("1") : QStringLiteral("NULL"),
                       u->is_group ? sqlText(u->group_tab) : QStringLiteral("NULL"),
                       u->is_group ? QStringLiteral("0") : QStringLiteral("NULL"))
                   .toUtf8();
        return id;
    };
    QHash<const _KikChat*, qint64> chatIds;
    qint64 msgId = 0;
    for (const _KikMessage* m : s.messages) {
        const qint64 uid = userRow(m->chat->user);
        qint64 cid = chatIds.value(m->chat);
        if (!cid) {
            cid = chatIds.size() + 1;
            chatIds.insert(m->chat, cid);
            out += QStringLiteral("INSERT INTO kik_chat(_id,user_id) VALUES(%1,%2);\n").arg(cid).arg(uid).toUtf8();
            for (const _KikMember& mem : m->chat->user->members) {
                const qint64 mid = userRow(mem.member);
                out += QStringLiteral("INSERT INTO kik_user_members VALUES(%1,%2,%3,0);\n")
                           .arg(uid)
                           .arg(mid)
                           .arg(mem.is_admin ? 1 : 0)
                           .toUtf8();
            }
        }
        const QString target = m->target_user ? QString::number(userRow(m->target_user)) : QStringLiteral("NULL");
        ++msgId;
        out += QStringLiteral("INSERT INTO kik_message(_id,ts,rec_ts,target_user,uid,was_me,body,content_id,app_id,"
                              "attachment) VALUES(%1,%2,%3,%4,%5,%6,%7,%8,%9,")
                   .arg(msgId)
                   .arg(m->ts.toMSecsSinceEpoch())
                   .arg(m->rec_ts.toMSecsSinceEpoch())
                   .arg(target, sqlText(m->uid), m->was_me ? QStringLiteral("1") : QStringLiteral("0"),
                       sqlText(m->body), sqlText(m->content_id), sqlText(m->app_id))
                   .toUtf8();
        out += sqlBlob(m->attachment.isEmpty() ? QByteArray() : TinyKVSerializer::ser(m->attachment)) + ");\n";
        out += QStringLiteral("INSERT INTO kik_chat_messages VALUES(%1,%2,%3);\n")
                   .arg(cid)
                   .arg(msgId)
                   .arg(m->ts.toMSecsSinceEpoch())
                   .toUtf8();
    }
    out += "UPDATE kik_chat SET last_ts=(SELECT max(ts) FROM kik_chat_messages "
           "WHERE kik_chat_messages.chat_id=kik_chat._id);\n";
    out += "COMMIT;\n";
    return out;
}

long g_shellPeakKb = 0;

// The peak resident size of a running process, from /proc (its own rusage
// would count what it shared with us before exec).
long hwmKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

double runShell(const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("sqlite3"), args);
    if (!p.waitForStarted()) {
        std::fprintf(stderr, "sqlite3 did not start: %s\n", qPrintable(p.errorString()));
        std::exit(1);
    }
    const qint64 pid = p.processId();
    p.write(input);
    p.closeWriteChannel();
    while (!p.waitForFinished(5))
        g_shellPeakKb = std::max(g_shellPeakKb, hwmKb(pid));
    const double secs = t.nsecsElapsed() / 1e9;
    const QByteArray err = p.readAllStandardError();
    if (p.exitCode() != 0 || !err.isEmpty()) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", err.constData());
        std::exit(1);
    }
    return secs;
}

long peakKb(int who)
{
    rusage r {};
    getrusage(who, &r);
    return r.ru_maxrss;
}

// One backup run through the job protocol, as the main window drives it.
double runBackup(const Source& s, const QString& dir)
{
    ProgressForm form(QStringLiteral("Backup"), nullptr);
    BackupKikMessagesThread job(s.messages, QDir(dir), form, nullptr);
    QElapsedTimer t;
    t.start();
    job.start(QThread::InheritPriority);
    const int result = form.exec();
    const bool ok = result == 1 && !form.cancelled;
    form.waitForThread(job, true);
    const double secs = t.nsecsElapsed() / 1e9;
    if (!ok) {
        std::fprintf(stderr, "the backup did not succeed\n");
        std::exit(1);
    }
    return secs;
}

qint64 count(const QString& db, const char* table)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), { db, QStringLiteral("select count(*) from %1").arg(QLatin1String(table)) });
    p.waitForFinished(-1);
    return p.readAllStandardOutput().trimmed().toLongLong();
}

// The job ends with an information box; the benchmark answers it at once.
void closeSuccessBox()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->done(QMessageBox::Ok);
}

} // namespace

int main(int argc, char** argv)
{
    g_pinLocalTimeZone();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installEnglishCatalogue(&app);
    // The success box of the job is answered at once.
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [] { closeSuccessBox(); });
    boxCloser.start(20);

    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const Source src = buildSource();
    const long peakAfterSource = peakKb(RUSAGE_SELF);

    const QByteArray script = shellInsertScript(src);
    const QString shellDb = tmp.filePath(QStringLiteral("shell.db"));
    const double shellInsert = runShell({ QStringLiteral("-batch"), QStringLiteral("-bail"), shellDb }, script);

    const QString store = tmp.filePath(QStringLiteral("store"));
    const double first = runBackup(src, store);
    const long peakAfterFirst = peakKb(RUSAGE_SELF);
    const double second = runBackup(src, store);
    const long peakAfterSecond = peakKb(RUSAGE_SELF);

    auto timedLoad = [&](KikData& into) {
        QElapsedTimer t;
        t.start();
        KikLocalDb(QDir(store)).loadDataThrow(into);
        return t.nsecsElapsed() / 1e9;
    };
    // Single runs of a fraction of a second vary by half on a shared machine:
    // the select and the load take turns, and the fastest of each counts.
    const int rounds = 3;
    double shellSelect = -1;
    double load = -1;
    KikData loaded;
    long peakAfterLoad = 0;
    for (int round = 0; round < rounds; ++round) {
        const double sel = runShell({ QStringLiteral("-batch"), shellDb },
            "select * from kik_user; select * from kik_user_members; select * from kik_chat; "
            "select * from kik_message; select * from kik_chat_messages;\n");
        KikData into;
        const double l = timedLoad(into);
        if (round == 0) {
            // The first load is the one whose memory is measured and whose counts are shown.
            peakAfterLoad = peakKb(RUSAGE_SELF);
            loaded = into;
        }
        shellSelect = round == 0 ? sel : std::min(shellSelect, sel);
        load = round == 0 ? l : std::min(load, l);
    }

    const QString ourDb = store + QStringLiteral("/vellomarine-kik.db");
    for (const char* table : { "kik_user", "kik_user_members", "kik_chat", "kik_message", "kik_chat_messages" }) {
        const qint64 a = count(shellDb, table);
        const qint64 b = count(ourDb, table);
        std::printf("rows %-18s shell %7lld  ours %7lld%s\n", table, a, b, a == b ? "" : "  DIFFERENT");
    }
    std::printf("loaded: %lld users, %lld chats, %lld messages\n", qlonglong(loaded.p()->users.size()),
        qlonglong(loaded.p()->chats.size()), qlonglong(loaded.p()->messages.size()));
    std::printf("%-44s %9s %9s %7s %6s\n", "", "ours (s)", "shell (s)", "ratio", "aim");
    std::printf("%-44s %9.3f %9.3f %7.2f %6s\n", "first backup into an empty store vs insert", first, shellInsert,
        first / shellInsert, "3x");
    std::printf("%-44s %9.3f %9.3f %7.2f %6s\n", "second backup (all rows there) vs insert", second, shellInsert,
        second / shellInsert, "2x");
    std::printf("%-44s %9.3f %9.3f %7.2f %6s\n", "load vs select * (fastest of 3 each)", load, shellSelect,
        load / shellSelect, "2x");
    std::printf("peak memory (KiB): ours %ld with the source data alone, %ld after the first backup, %ld after the "
                "second, %ld after the load (source and loaded data sets both held); sqlite3 shell %ld\n",
        peakAfterSource, peakAfterFirst, peakAfterSecond, peakAfterLoad, g_shellPeakKb);
    return 0;
}
