/*
 * Turns rows and files collected in memory into a database folder on disk. The add helpers just
 * append to the builder's lists and touch no file, so tests can edit those lists freely until
 * writeThrow runs. writeThrow then makes the folders, writes their files, replaces the database,
 * applies the schema and inserts the lists in one transaction. Failures of the file system and of
 * SQLite both end in fail, which throws.
 */
#include "tests/support/LocalDbFixture.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace LocalDbFixture {

namespace {

// Does not return, so callers need no path after it. The text is passed on as UTF-8, which keeps
// non-ASCII paths readable.
[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error((QStringLiteral("LocalDbFixture: ") + what).toUtf8().toStdString());
}

// Owns one SQLite connection and closes it when it leaves scope, also when an insert throws.
// Copying is barred because two owners would close the same handle twice.
class Db
{
public:
    explicit Db(const QString& path)
    {
        if (sqlite3_open_v2(
                QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK)
            fail(QStringLiteral("cannot create %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db))));
    }
    ~Db() { sqlite3_close(db); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // sqlite3_exec runs statements separated by semicolons in turn, so a whole schema file can be
    // passed in one call.
    void exec(const QByteArray& sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &err) != SQLITE_OK) {
            // Copies the message before freeing it, since fail throws and nothing after it would
            // run.
            const QString text = QString::fromUtf8(err ? err : "?");
            sqlite3_free(err);
            fail(text);
        }
    }

    // One row; values are bound in order: qint64, bool, QString (text, NULL
    // when null) and QByteArray (blob, NULL when empty).
    template<typename... Args>
    void insert(const char* sql, const Args&... args)
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
            fail(QString::fromUtf8(sqlite3_errmsg(db)));
        // The comma fold runs left to right, so the first value gets index 1, where SQLite's
        // parameters start. Values must match the question marks in number and order; a parameter
        // left unbound is stored as NULL.
        int i = 0;
        (bind(st, ++i, args), ...);
        const int rc = sqlite3_step(st);
        // Finalized before the result is checked, so that the statement is released even when fail
        // throws.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            fail(QString::fromUtf8(sqlite3_errmsg(db)));
    }

private:
    // The overload follows the argument's type. A plain int would fit qint64 and bool equally well
    // and not compile, so pass ids and times as qint64.
    static void bind(sqlite3_stmt* st, int i, qint64 v) { sqlite3_bind_int64(st, i, v); }
    static void bind(sqlite3_stmt* st, int i, bool v) { sqlite3_bind_int(st, i, v ? 1 : 0); }
    static void bind(sqlite3_stmt* st, int i, const QString& v)
    {
        // A string that is empty but not null goes on to be stored as empty text, not NULL.
        if (v.isNull()) {
            sqlite3_bind_null(st, i);
            return;
        }
        const QByteArray u = v.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because u is gone before
        // the statement is stepped.
        sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    }
    static void bind(sqlite3_stmt* st, int i, const QByteArray& v)
    {
        if (v.isEmpty())
            sqlite3_bind_null(st, i);
        else
            sqlite3_bind_blob(st, i, v.constData(), int(v.size()), SQLITE_TRANSIENT);
    }

    sqlite3* db = nullptr;
};

// The directory must exist already. A file of the same name is overwritten, and a short write
// counts as a failure.
void writeFiles(const QDir& dir, const QMap<QString, QByteArray>& files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile f(dir.absoluteFilePath(it.key()));
        if (!f.open(QIODevice::WriteOnly) || f.write(it.value()) != it.value().size())
            fail(QStringLiteral("cannot write %1").arg(f.fileName()));
    }
}

// Takes the highest id plus one, so rows a test appended by hand are respected: an empty list
// gives 1, and ids 1 and 7 give 8, leaving the gap unfilled.
template<typename T>
qint64 nextId(const QList<T>& rows)
{
    qint64 id = 0;
    for (const T& r : rows)
        id = qMax(id, r.id);
    return id + 1;
}

} // namespace

QString dbFileName() { return QStringLiteral("vellomarine-kik.db"); }

LocalDbBuilder::LocalDbBuilder(const QString& folder)
    : folder(folder)
{
}

qint64 LocalDbBuilder::addUser(const QString& displayName, const QString& jid, bool isGroup)
{
    User u;
    u.id = nextId(users);
    u.displayName = displayName;
    u.jid = jid;
    u.isGroup = isGroup;
    users.append(u);
    return u.id;
}

// Neither id is looked up, and the member is never banned; for a banned one, append to members
// directly.
void LocalDbBuilder::addMember(qint64 groupId, qint64 memberId, bool isAdmin)
{
    members.append({ groupId, memberId, isAdmin, false });
}

qint64 LocalDbBuilder::addChat(qint64 userId, qint64 lastTsMs)
{
    Chat c;
    c.id = nextId(chats);
    c.userId = userId;
    c.lastTsMs = lastTsMs;
    chats.append(c);
    return c.id;
}

// Received time equals sent time, and the uid comes from the id, such as fixture-uid-3. The chat's
// lastTsMs stays as addChat set it, even if this message is newer.
qint64 LocalDbBuilder::addMessage(qint64 chatId, qint64 tsMs, const QString& body, bool wasMe, qint64 targetUser)
{
    Message m;
    m.id = nextId(messages);
    m.tsMs = tsMs;
    m.recTsMs = tsMs;
    m.targetUser = targetUser;
    m.uid = QStringLiteral("fixture-uid-%1").arg(m.id);
    m.wasMe = wasMe;
    m.body = body;
    messages.append(m);
    links.append({ chatId, m.id, tsMs });
    return m.id;
}

void LocalDbBuilder::writeThrow() const
{
    const QDir root(folder);
    for (const char* sub : { "thumbs", "prof", "files" }) {
        if (!QDir().mkpath(root.absoluteFilePath(QString::fromLatin1(sub))))
            fail(QStringLiteral("cannot make %1/%2").arg(folder, QString::fromLatin1(sub)));
    }
    writeFiles(QDir(root.absoluteFilePath(QStringLiteral("thumbs"))), thumbs);
    writeFiles(QDir(root.absoluteFilePath(QStringLiteral("prof"))), prof);
    writeFiles(QDir(root.absoluteFilePath(QStringLiteral("files"))), files);

    QFile schema(QStringLiteral(":/res/kiklocaldb.sql"));
    if (!schema.open(QIODevice::ReadOnly))
        fail(QStringLiteral("the schema resource is missing"));
    const QString path = root.absoluteFilePath(dbFileName());
    // Starts from an empty file, so a second call does not meet the tables and rows of the first.
    // The result is ignored because usually there is nothing to remove.
    QFile::remove(path);
    Db db(path);
    db.exec(schema.readAll());
    // One transaction spares a commit per row. If an insert throws, closing the connection rolls
    // the rows back.
    db.exec("BEGIN");
    for (const User& u : users) {
        db.insert("insert into kik_user (_id, display_name, jid, photo_url, photo_ts, user_name, is_group, group_tab, "
                  "is_group_admin, other) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            u.id, u.displayName, u.jid, u.photoUrl, u.photoTsMs, u.userName, u.isGroup, u.groupTab, u.isGroupAdmin,
            u.other);
    }
    for (const Member& m : members) {
        db.insert("insert into kik_user_members (user_id, member_id, is_admin, is_banned) values (?, ?, ?, ?)",
            m.groupId, m.memberId, m.isAdmin, m.isBanned);
    }
    for (const Chat& c : chats)
        db.insert("insert into kik_chat (_id, last_ts, user_id, other) values (?, ?, ?, ?)", c.id, c.lastTsMs, c.userId,
            c.other);
    for (const Message& m : messages) {
        db.insert(
            "insert into kik_message (_id, ts, rec_ts, target_user, uid, is_sysmsg, was_me, body, content_id, "
            "app_id, sub_app_id, render_ins, attachment, other) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            m.id, m.tsMs, m.recTsMs, m.targetUser, m.uid, m.isSysmsg, m.wasMe, m.body, m.contentId, m.appId, m.subAppId,
            m.renderIns, m.attachment, m.other);
    }
    for (const Link& l : links)
        db.insert(
            "insert into kik_chat_messages (chat_id, message_id, ts) values (?, ?, ?)", l.chatId, l.messageId, l.tsMs);
    db.exec("COMMIT");
}

} // namespace LocalDbFixture
