#include "chat/KikLocalDb.h"

#include "chat/KikData.h"
#include "chat/TinyKVSerializer.h"
#include "foundation/FileUtils.h"
#include "foundation/ProcessSetup.h"
#include "foundation/UserError.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const QString kDbFileName = QStringLiteral("vellomarine-kik.db");

// Held in UTC (LocalClock.h).
QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// KikLocalDb::pathInside for many names in one folder. A plain file name
// (no separator, not "." or "..", not a resource path) cannot lead outside,
// so it is joined to the folder's cleaned path directly; every other name
// goes the full way.
class FolderJoin
{
public:
    explicit FolderJoin(const QDir& folder)
        : m_folder(folder)
    {
        const QString abs = folder.absolutePath();
        m_base = g_joinPathInside(abs, QString());
        m_fast = !m_base.isEmpty() && !m_base.endsWith(QLatin1Char('/')) && m_base == QDir::cleanPath(abs);
    }

    QString path(const QString& name) const
    {
        if (name.isEmpty())
            return QString();
        if (m_fast && isPlainName(name)) {
            QString out;
            out.reserve(m_base.size() + 1 + name.size());
            out.append(m_base).append(QLatin1Char('/')).append(name);
            return out;
        }
        return KikLocalDb::pathInside(m_folder, name);
    }

private:
    static bool isPlainName(const QString& name)
    {
        if (name == QLatin1String(".") || name == QLatin1String("..") || name.startsWith(QLatin1Char(':')))
            return false;
        for (const QChar c : name) {
            if (c == QLatin1Char('/') || c.isNull())
                return false;
        }
        return true;
    }

    QDir m_folder;
    QString m_base;
    bool m_fast = false;
};

// Files the messages of a load under their ids in the data set's hash. Once
// the hash outgrows the caches every insert costs a miss or two, so the
// messages pass only hands them over and, where a second core is there, the
// filing runs on a thread of its own while the links are read; on one core
// the two would only take turns, evicting each other's data, so the filing
// runs at once. Ids are mostly 1..n: those go into a plain array by id, which
// the links read without hashing and the filing walks in order, never reading
// a message back (a miss per message). Every message handed over is filed by
// the time this is destroyed, so that the data set owns it also when the load
// ends early (a failure, a cancel).
class MessageFiler
{
public:
    // Ids from 1 to arrayIds go into the array.
    MessageFiler(QHash<qint64, _KikMessage*>& hash, qint64 arrayIds)
        : m_hash(hash)
        , m_arrayIds(qMax<qint64>(0, arrayIds))
    {
    }
    ~MessageFiler() { finish(); }

    void add(qint64 id, _KikMessage* m)
    {
        if (id > 0 && id <= m_arrayIds) {
            if (size_t(id) >= m_byId.size())
                m_byId.resize(size_t(m_arrayIds) + 1, nullptr);
            m_byId[size_t(id)] = m;
        } else {
            m_others.push_back({ id, m });
        }
    }

    // The message of an id in the array; null for the others, which the
    // hash gives once finish() has returned.
    _KikMessage* inArray(qint64 id) const { return inArray(id, 0); }
    // The same for the id `ahead` after id.
    _KikMessage* inArray(qint64 id, size_t ahead) const
    {
        if (id <= 0 || id >= qint64(m_byId.size()))
            return nullptr;
        const size_t at = size_t(id) + ahead;
        return at < m_byId.size() ? m_byId[at] : nullptr;
    }

    // Files what was handed over, on a thread where that gains; nothing more
    // may be added.
    void start()
    {
        if (m_filed || m_thread.joinable())
            return;
        if (vm::usableCores() < 2) {
            fileAll();
            return;
        }
        try {
            m_thread = std::thread([this] { fileAll(); });
        } catch (const std::system_error&) {
            fileAll(); // no thread to be had: here, then
        }
    }

    // Returns once every message handed over is in the hash.
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        fileAll();
    }

private:
    struct Pending
    {
        qint64 id;
        _KikMessage* message;
    };

    void fileAll()
    {
        if (m_filed)
            return;
        for (size_t id = 1; id < m_byId.size(); ++id) {
            if (_KikMessage* m = m_byId[id])
                m_hash.insert(qint64(id), m);
        }
        for (const Pending& p : m_others)
            m_hash.insert(p.id, p.message);
        m_others.clear();
        m_filed = true;
    }

    QHash<qint64, _KikMessage*>& m_hash;
    const qint64 m_arrayIds;
    std::vector<_KikMessage*> m_byId;
    std::vector<Pending> m_others;
    bool m_filed = false;
    std::thread m_thread;

    Q_DISABLE_COPY_MOVE(MessageFiler)
};

} // namespace

KikLocalDb::KikLocalDb(const QDir& folder)
    : root(folder)
    , thumbs(folder.absoluteFilePath(QStringLiteral("thumbs")))
    , prof(folder.absoluteFilePath(QStringLiteral("prof")))
    , files(folder.absoluteFilePath(QStringLiteral("files")))
{
}

KikLocalDb::~KikLocalDb() = default;

QString KikLocalDb::pathInside(const QDir& folder, const QString& name)
{
    if (name.isEmpty())
        return QString();
    const QString path = g_joinPathInside(folder.absolutePath(), name);
    if (path.isNull() || path == QDir::cleanPath(folder.absolutePath())) {
        qWarning("KikLocalDb: refused the file name \"%s\" in %s", qUtf8Printable(name),
            qUtf8Printable(folder.absolutePath()));
        return QString();
    }
    return path;
}

void KikLocalDb::openCheckThrow() { openCheckThrow(OpenReadWrite); }

void KikLocalDb::openCheckThrow(int existingFileMode)
{
    if (isOpen())
        return;
    const QString dbPath = root.absoluteFilePath(kDbFileName);
    // Before the folders are made: they would bring the deleted folder back.
    if (mustExist && !QFileInfo::exists(dbPath))
        vm::fail(goneText());
    for (const QDir* d : { &thumbs, &prof, &files }) {
        if (!d->exists())
            QDir().mkpath(d->absolutePath());
    }
    if (QFileInfo::exists(dbPath)) {
        openThrow(dbPath, existingFileMode);
    } else {
        openThrow(dbPath, OpenReadWriteCreate);
        createSchemaThrow(dbPath);
    }
    addMissingIndexes();
}

QString KikLocalDb::storeFile(const QDir& folder) { return folder.absoluteFilePath(kDbFileName); }

QString KikLocalDb::goneText() const
{
    return QCoreApplication::translate(
        "KikLocalDb", "The database \"%1\" is no longer there: its folder %2 was deleted or moved.")
        .arg(root.dirName().toHtmlEscaped(), QDir::toNativeSeparators(root.absolutePath()).toHtmlEscaped());
}

bool KikLocalDb::storeMovedThrow()
{
    if (!isOpen())
        return false;
    int moved = 0;
    const int rc = sqlite3_file_control(handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    if (rc != SQLITE_OK)
        vm::fail(QStringLiteral("%1: %2").arg(
            QDir::toNativeSeparators(root.absoluteFilePath(kDbFileName)), QString::fromUtf8(sqlite3_errstr(rc))));
    return moved != 0;
}

const char* const KikLocalDb::Sql::messageIndex
    = "create index if not exists index_kik_chat_messages_message_id on kik_chat_messages(message_id)";
const char* const KikLocalDb::Sql::findMessage = "select _id from kik_message where uid=?";
// The pair is the table's primary key: an existing link stays as it is, its
// ts included.
const char* const KikLocalDb::Sql::linkMessage
    = "insert or ignore into kik_chat_messages(chat_id, message_id, ts) values(?, ?, ?)";
const char* const KikLocalDb::Sql::deleteMessageByUid = "delete from kik_message where uid=?";
// The long deletes go by ranges of row ids, so that their progress can be told
// between the ranges; the ranges use the tables' keys.
const char* const KikLocalDb::Sql::deleteUnlinkedLinks
    = "delete from kik_chat_messages where rowid between ? and ? and (select 1 from "
      "kik_message where _id=kik_chat_messages.message_id limit 1) is null";
const char* const KikLocalDb::Sql::deleteEmptyChats
    = "delete from kik_chat where (select 1 from kik_chat_messages where chat_id=kik_chat._id limit 1) is null";
const char* const KikLocalDb::Sql::updateChatLastTs = "update kik_chat set last_ts=(select max(ts) from "
                                                      "kik_chat_messages where kik_chat_messages.chat_id=kik_chat._id)";
const char* const KikLocalDb::Sql::deleteChat = "delete from kik_chat where _id=?";
const char* const KikLocalDb::Sql::deleteChatLinks
    = "delete from kik_chat_messages where chat_id=? and message_id between ? and ?";
const char* const KikLocalDb::Sql::deleteUnlinkedMessages
    = "delete from kik_message where _id between ? and ? and (select 1 from "
      "kik_chat_messages where message_id=kik_message._id limit 1) is null";

// The schema gives the links no index on their message, and the delete of
// messages no chat links to looks every message up there: without one, that
// is a scan of the links per message. Stores made by older builds gain it
// here; an index changes no table, so those builds still read the file. A
// store that cannot take it now (locked, read-only, damaged) is used as it
// is: the statements that follow report what is wrong with it.
void KikLocalDb::addMissingIndexes()
{
    char* err = nullptr;
    if (sqlite3_exec(handle(), Sql::messageIndex, nullptr, nullptr, &err) != SQLITE_OK) {
        qWarning("KikLocalDb: could not add an index to %s: %s", qUtf8Printable(root.absolutePath()),
            err ? err : "unknown error");
    }
    sqlite3_free(err);
}

// Runs the schema script on the file just created. A store whose creation
// failed half-way would be opened as it is by every later call and fail on
// every query, so a failed creation removes the file again; it was empty.
void KikLocalDb::createSchemaThrow(const QString& dbPath)
{
    auto discard = [&](const QString& message) {
        close();
        QFile::remove(dbPath);
        vm::fail(message);
    };

    QFile res(QStringLiteral(":res/kiklocaldb.sql"));
    if (!res.open(QIODevice::ReadOnly))
        discard(res.errorString());
    QByteArray script = res.readAll();
    const int nul = script.indexOf('\0');
    if (nul >= 0)
        script.truncate(nul);

    char* err = nullptr;
    const int rc = sqlite3_exec(handle(), script.constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const QString message = QString::fromUtf8(err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        discard(message);
    }
}

// One read of the store into a data set, a table per function. The messages
// and their links are nearly all of the work; a link per message is the
// common case.
class KikLocalDb::Reader : public TableReader
{
public:
    Reader(KikLocalDb& db, __KikData* d)
        : m_db(db)
        , d(d)
        , m_profJoin(db.prof)
        , m_thumbsJoin(db.thumbs)
        , m_filesJoin(db.files)
        , m_inThumbs([this](const QString& name) { return m_thumbsJoin.path(name); })
    {
        // Sized once instead of growing (and rehashing) row by row.
        d->users.reserve(d->users.size() + db.countThrowless(QStringLiteral("kik_user")));
        d->chats.reserve(d->chats.size() + db.countThrowless(QStringLiteral("kik_chat")));
        m_messageRows = db.countThrowless(QStringLiteral("kik_message"));
        d->messages.reserve(d->messages.size() + m_messageRows);
    }

    bool users() override;
    bool members() override;
    bool chats() override;
    bool messages() override;
    bool links() override;

private:
    // The columns of a message row, found by name once per read.
    struct MessageColumns
    {
        explicit MessageColumns(const Sqlite3Cursor& cur);
        int id, ts, recTs, uid, wasMe, body, contentId, appId, subAppId, renderIns, other, targetUser, attachment;
    };
    // A message row as the entity it stands for; the entity is the data set's.
    _KikMessage* message(const Sqlite3Cursor& cur, const MessageColumns& col, qint64 id);
    // The message of a link by its row id.
    _KikMessage* linkedMessage(qint64 id);

    KikLocalDb& m_db;
    __KikData* d;
    LastTime<qint64, fromMs> m_time;
    const FolderJoin m_profJoin;
    const FolderJoin m_thumbsJoin;
    const FolderJoin m_filesJoin;
    const std::function<QString(const QString&)> m_inThumbs;
    qsizetype m_messageRows = 0;
    static constexpr size_t kLinkAhead = 8;
    std::unique_ptr<MessageFiler> m_filer;
};

bool KikLocalDb::Reader::users()
{
    Sqlite3Cursor cur = m_db.queryThrow(Sqlite3Sql("select * from kik_user"));
    while (cur.moveNext()) {
        const qint64 id = cur.getInt64(QStringLiteral("_id"));
        auto* u = new _KikUser;
        // Owned by the data set from here on, also when a later read throws.
        d->users.insert(id, u);
        u->id = id;
        u->display_name = cur.getText(QStringLiteral("display_name"));
        u->jid = cur.getText(QStringLiteral("jid"));
        u->photo_url = cur.getText(QStringLiteral("photo_url"));
        u->photo_ts = m_time(cur.getInt64(QStringLiteral("photo_ts")));
        u->user_name = cur.getText(QStringLiteral("user_name"));
        u->is_group = cur.getInt(QStringLiteral("is_group")) != 0;
        u->group_tab = cur.getText(QStringLiteral("group_tab"));
        u->is_group_admin = cur.getInt(QStringLiteral("is_group_admin")) != 0;
        u->other = cur.getBlob(QStringLiteral("other"));
        u->photo_path = m_profJoin.path(g_formatFileName(u->jid));
    }
    return true;
}

bool KikLocalDb::Reader::members()
{
    Sqlite3Cursor cur = m_db.queryThrow(Sqlite3Sql("select * from kik_user_members"));
    while (cur.moveNext()) {
        _KikUser* group = d->users.value(cur.getInt64(QStringLiteral("user_id")));
        _KikUser* member = d->users.value(cur.getInt64(QStringLiteral("member_id")));
        if (group && member)
            addMember(group, member, cur.getInt(QStringLiteral("is_admin")) != 0,
                cur.getInt(QStringLiteral("is_banned")) != 0);
    }
    return true;
}

bool KikLocalDb::Reader::chats()
{
    Sqlite3Cursor cur = m_db.queryThrow(Sqlite3Sql("select * from kik_chat"));
    while (cur.moveNext()) {
        _KikUser* user = d->users.value(cur.getInt64(QStringLiteral("user_id")));
        if (!user)
            continue;
        const qint64 id = cur.getInt64(QStringLiteral("_id"));
        auto* c = new _KikChat;
        d->chats.insert(id, c);
        c->id = id;
        c->user = user;
        c->last_ts = m_time(cur.getInt64(QStringLiteral("last_ts")));
        c->other = cur.getBlob(QStringLiteral("other"));
    }
    return true;
}

bool KikLocalDb::Reader::messages()
{
    // A set that holds messages already may hold these ids too: the hash
    // alone tells which message an id stands for then.
    m_filer = std::make_unique<MessageFiler>(d->messages, d->messages.isEmpty() ? d->messages.capacity() : 0);
    Sqlite3Cursor cur = m_db.queryThrow(Sqlite3Sql("select * from kik_message"));
    const MessageColumns col(cur);
    LoadPass pass(m_db, m_messageRows, 0, 80);
    while (cur.moveNext()) {
        if (!pass.next())
            return false;
        message(cur, col, cur.int64At(col.id));
    }
    m_filer->start();
    return true;
}

KikLocalDb::Reader::MessageColumns::MessageColumns(const Sqlite3Cursor& cur)
    : id(cur.columnIndex(QStringLiteral("_id")))
    , ts(cur.columnIndex(QStringLiteral("ts")))
    , recTs(cur.columnIndex(QStringLiteral("rec_ts")))
    , uid(cur.columnIndex(QStringLiteral("uid")))
    , wasMe(cur.columnIndex(QStringLiteral("was_me")))
    , body(cur.columnIndex(QStringLiteral("body")))
    , contentId(cur.columnIndex(QStringLiteral("content_id")))
    , appId(cur.columnIndex(QStringLiteral("app_id")))
    , subAppId(cur.columnIndex(QStringLiteral("sub_app_id")))
    , renderIns(cur.columnIndex(QStringLiteral("render_ins")))
    , other(cur.columnIndex(QStringLiteral("other")))
    , targetUser(cur.columnIndex(QStringLiteral("target_user")))
    , attachment(cur.columnIndex(QStringLiteral("attachment")))
{
}

_KikMessage* KikLocalDb::Reader::message(const Sqlite3Cursor& cur, const MessageColumns& col, qint64 id)
{
    auto* m = new _KikMessage;
    m->id = id;
    // Owned by the data set from here on, also when a later read throws.
    m_filer->add(id, m);
    m->internal_id = id;
    m->ts = m_time(cur.int64At(col.ts));
    m->rec_ts = m_time(cur.int64At(col.recTs));
    m->uid = cur.textAt(col.uid);
    m->was_me = cur.intAt(col.wasMe) != 0;
    m->body = cur.textAt(col.body);
    m->content_id = cur.textAt(col.contentId);
    m->app_id = cur.textAt(col.appId);
    m->sub_app_id = cur.textAt(col.subAppId);
    m->render_ins = cur.blobAt(col.renderIns);
    m->other = cur.blobAt(col.other);
    const qint64 target = cur.int64At(col.targetUser);
    m->target_user = target > 0 ? d->users.value(target) : nullptr;
    const QByteArray atta = cur.blobAt(col.attachment);
    if (!atta.isEmpty()) {
        m->attachment = TinyKVSerializer::unser(atta);
        setPicturePaths(*m, m_inThumbs);
        m->content_path = m_filesJoin.path(m->content_id);
    }
    return m;
}

bool KikLocalDb::Reader::links()
{
    LinkedChat chatOf(d->chats);
    Sqlite3Cursor cur = m_db.queryThrow(Sqlite3Sql("select * from kik_chat_messages"));
    const int chatAt = cur.columnIndex(QStringLiteral("chat_id"));
    const int messageAt = cur.columnIndex(QStringLiteral("message_id"));
    LoadPass pass(m_db, m_messageRows, 80, 19);
    while (cur.moveNext()) {
        if (!pass.next())
            return false;
        _KikChat* c = chatOf(cur.int64At(chatAt));
        const qint64 id = cur.int64At(messageAt);
        _KikMessage* m = linkedMessage(id);
        if (c && m)
            linkMessage(c, m);
        // Links mostly come in the order of their messages: the message a
        // few rows on is asked for now, so that setting its chat finds it in
        // the cache and not a miss per link.
        if (const _KikMessage* ahead = m_filer->inArray(id, kLinkAhead))
            __builtin_prefetch(&ahead->chat, 1); // for a write
    }
    return true;
}

_KikMessage* KikLocalDb::Reader::linkedMessage(qint64 id)
{
    if (_KikMessage* m = m_filer->inArray(id))
        return m;
    // Not of this load's array: the hash, once every message is filed in it.
    m_filer->finish();
    return d->messages.value(id);
}

void KikLocalDb::loadDataThrow(KikData& data)
{
    // SQLite's lock on every call of a connection guards against two threads
    // using it at once, which the wrapper's own unguarded state (its statement
    // cache, its cursors) rules out already: a store is used by one thread at
    // a time. A connection opened for a load takes no such lock.
    openCheckThrow(OpenReadWriteOneThread);
    Reader read(*this, data.p());
    readTables(read);
}

// Every statement below has a fixed text with its values bound, so that it is
// prepared once per connection; a value that is absent is bound as NULL.
namespace {

Sqlite3Sql& addTextOrNull(Sqlite3Sql& sql, const QString& value)
{
    return value.isEmpty() ? sql.addNullParam() : sql.addTextParam(value);
}

Sqlite3Sql& addBlobOrNull(Sqlite3Sql& sql, const QByteArray& value)
{
    return value.isEmpty() ? sql.addNullParam() : sql.addBlobParam(value);
}

long long firstId(Sqlite3Cursor cur) { return cur.moveNext() ? cur.getInt64(QStringLiteral("_id")) : 0; }

} // namespace

long long KikLocalDb::findUserThrow(const _KikUser* user)
{
    openCheckThrow();
    if (!user)
        return 0;
    Sqlite3Sql sql("select _id from kik_user where jid=?");
    sql.addTextParam(user->jid);
    return firstId(queryThrow(sql));
}

long long KikLocalDb::insertUserThrow(const _KikUser* user)
{
    openCheckThrow();
    if (!user)
        return 0;
    Sqlite3Sql sql("insert into kik_user(display_name, jid, user_name, photo_url, photo_ts, is_group, group_tab, "
                   "is_group_admin, other) values(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sql.addTextParam(user->display_name).addTextParam(user->jid).addTextParam(user->user_name);
    addTextOrNull(sql, user->photo_url);
    if (user->photo_ts.isValid())
        sql.addInt64Param(user->photo_ts.toMSecsSinceEpoch());
    else
        sql.addNullParam();
    if (user->is_group)
        sql.addIntParam(1).addTextParam(user->group_tab).addIntParam(user->is_group_admin ? 1 : 0);
    else
        sql.addNullParam().addNullParam().addNullParam();
    addBlobOrNull(sql, user->other);
    executeThrow(sql);
    return lastInsertId();
}

void KikLocalDb::saveMemberThrow(const long long& groupId, const _KikMember& member)
{
    openCheckThrow();
    if (!member.member)
        return;
    long long memberId = findUserThrow(member.member);
    if (memberId == 0)
        memberId = insertUserThrow(member.member);
    Sqlite3Sql sql("replace into kik_user_members(user_id, member_id, is_admin, is_banned) values(?, ?, ?, ?)");
    sql.addInt64Param(groupId).addInt64Param(memberId);
    sql.addIntParam(member.is_admin ? 1 : 0).addIntParam(member.is_banned ? 1 : 0);
    executeThrow(sql);
}

long long KikLocalDb::findChatThrow(const long long& userId)
{
    openCheckThrow();
    Sqlite3Sql sql("select _id from kik_chat where user_id=?");
    sql.addInt64Param(userId);
    return firstId(queryThrow(sql));
}

long long KikLocalDb::insertChatThrow(const long long& userId, const _KikChat* chat)
{
    openCheckThrow();
    Sqlite3Sql sql("insert into kik_chat(user_id, other) values(?, ?)");
    sql.addInt64Param(userId);
    addBlobOrNull(sql, chat->other);
    executeThrow(sql);
    return lastInsertId();
}

long long KikLocalDb::findMsgThrow(const QString& uid)
{
    openCheckThrow();
    Sqlite3Sql sql(Sql::findMessage);
    sql.addTextParam(uid);
    return firstId(queryThrow(sql));
}

long long KikLocalDb::insertMsgThrow(const _KikMessage* msg)
{
    openCheckThrow();
    long long target = 0;
    if (msg->target_user) {
        target = findUserThrow(msg->target_user);
        if (target == 0)
            target = insertUserThrow(msg->target_user);
    }
    Sqlite3Sql sql("insert into kik_message(ts, rec_ts, target_user, uid, was_me, body, content_id, app_id, "
                   "sub_app_id, render_ins, attachment, other) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const qint64 ts = msg->ts.toMSecsSinceEpoch();
    sql.addInt64Param(ts).addInt64Param(msg->rec_ts.isValid() ? msg->rec_ts.toMSecsSinceEpoch() : ts);
    if (msg->target_user)
        sql.addInt64Param(target);
    else
        sql.addNullParam();
    sql.addTextParam(msg->uid).addIntParam(msg->was_me ? 1 : 0);
    addTextOrNull(sql, msg->body);
    addTextOrNull(sql, msg->content_id);
    addTextOrNull(sql, msg->app_id);
    addTextOrNull(sql, msg->sub_app_id);
    addBlobOrNull(sql, msg->render_ins);
    addBlobOrNull(sql, msg->attachment.isEmpty() ? QByteArray() : TinyKVSerializer::ser(msg->attachment));
    addBlobOrNull(sql, msg->other);
    executeThrow(sql);
    return lastInsertId();
}

void KikLocalDb::bindChatMsgThrow(const long long& chatId, const long long& msgId, const QDateTime& ts)
{
    bindChatMsgThrow(chatId, msgId, qint64(ts.toMSecsSinceEpoch()));
}

void KikLocalDb::bindChatMsgThrow(const long long& chatId, const long long& msgId, qint64 tsMs)
{
    openCheckThrow();
    // One statement with parameters, so that it is prepared once per
    // connection and not once per message.
    Sqlite3Sql sql(Sql::linkMessage);
    sql.addInt64Param(chatId).addInt64Param(msgId).addInt64Param(tsMs);
    executeThrow(sql);
}

void KikLocalDb::MessageRun::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

KikLocalDb::MessageRun::MessageRun(KikLocalDb& db)
    : m_db(db)
{
    m_db.openCheckThrow();
    m_findMsg = prepareThrow(Sql::findMessage);
    m_bindChatMsg = prepareThrow(Sql::linkMessage);
}

KikLocalDb::MessageRun::~MessageRun() = default;

KikLocalDb::MessageRun::Statement KikLocalDb::MessageRun::prepareThrow(const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(m_db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    Statement owned(stmt);
    if (rc != SQLITE_OK || !stmt)
        failThrow(sql, nullptr, rc != SQLITE_OK ? rc : SQLITE_MISUSE);
    return owned;
}

// The statement is reset once the failure is worded (a reset may change
// SQLite's message), so that it holds no read or write open in the run's
// transaction.
void KikLocalDb::MessageRun::failThrow(const char* sql, sqlite3_stmt* stmt, int rc)
{
    const struct ResetAfter
    {
        sqlite3_stmt* stmt;
        ~ResetAfter()
        {
            if (stmt)
                sqlite3_reset(stmt);
        }
    } reset { stmt };
    m_db.failStatementThrow(sql, rc);
}

// The wrapper's binding of a text: UTF-8, and an empty text as an empty text,
// never NULL.
int KikLocalDb::MessageRun::bindUid(const QString& uid)
{
    m_uid = uid.toUtf8();
    static const char kEmpty[] = "";
    return sqlite3_bind_text64(m_findMsg.get(), 1, m_uid.isEmpty() ? kEmpty : m_uid.constData(),
        sqlite3_uint64(m_uid.size()), SQLITE_STATIC, SQLITE_UTF8);
}

long long KikLocalDb::MessageRun::findMsgThrow(const QString& uid)
{
    sqlite3_stmt* stmt = m_findMsg.get();
    int rc = bindUid(uid);
    if (rc != SQLITE_OK)
        failThrow(Sql::findMessage, stmt, rc);
    rc = sqlite3_step(stmt);
    long long id = 0;
    if (rc == SQLITE_ROW)
        id = sqlite3_column_int64(stmt, 0);
    else if (rc != SQLITE_DONE)
        failThrow(Sql::findMessage, stmt, rc);
    // Ends the read at once: the first row is the one.
    sqlite3_reset(stmt);
    return id;
}

void KikLocalDb::MessageRun::bindChatMsgThrow(long long chatId, long long msgId, qint64 tsMs)
{
    sqlite3_stmt* stmt = m_bindChatMsg.get();
    int rc = sqlite3_bind_int64(stmt, 1, chatId);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 2, msgId);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 3, tsMs);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
        failThrow(Sql::linkMessage, stmt, rc);
    sqlite3_reset(stmt);
}

void KikLocalDb::updateChatLastTSThrow()
{
    openCheckThrow();
    executeThrow(Sqlite3Sql(Sql::updateChatLastTs));
}

void KikLocalDb::reportChange(int percent)
{
    percent = qBound(0, percent, 100);
    if (changeProgress && percent > m_changeShown) {
        m_changeShown = percent;
        changeProgress(percent);
    }
}

void KikLocalDb::deleteInRangesThrow(const char* sql, const QList<qint64>& leading, const char* rangeSql,
    const QList<qint64>& rangeParams, int from, int to)
{
    qint64 lo = 0;
    qint64 hi = -1;
    {
        Sqlite3Sql range(rangeSql);
        for (qint64 v : rangeParams)
            range.addInt64Param(v);
        Sqlite3Cursor cur = queryThrow(range);
        if (cur.moveNext() && !cur.isNull(QStringLiteral("lo"))) {
            lo = cur.getInt64(QStringLiteral("lo"));
            hi = cur.getInt64(QStringLiteral("hi"));
        }
    }
    // About a hundred ranges: fine enough for the bar, few enough to cost nothing.
    constexpr qint64 kRanges = 100;
    const qint64 count = hi >= lo ? hi - lo + 1 : 0;
    const qint64 step = qMax<qint64>(1, (count + kRanges - 1) / kRanges);
    for (qint64 first = lo; first <= hi; first += step) {
        const qint64 last = qMin(hi, first + step - 1);
        Sqlite3Sql del(sql);
        for (qint64 v : leading)
            del.addInt64Param(v);
        executeThrow(del.addInt64Param(first).addInt64Param(last));
        reportChange(from + int((last - lo + 1) * (to - from) / count));
        if (last == hi)
            break;
    }
    reportChange(to);
}

void KikLocalDb::deleteMessagesThrow(const QStringList& uids)
{
    openCheckThrow();
    m_changeShown = 0;
    // The uids are a share of the work by their number against the links' scan.
    qint64 links = 0;
    {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql("select count(*) as n from kik_chat_messages"));
        if (cur.moveNext())
            links = cur.getInt64(QStringLiteral("n"));
    }
    const qint64 work = qMax<qint64>(1, uids.size() + links);
    const int uidsTo = int(qint64(uids.size()) * 90 / work);
    for (qsizetype i = 0; i < uids.size(); ++i) {
        executeThrow(Sqlite3Sql(Sql::deleteMessageByUid).addTextParam(uids.at(i)));
        reportChange(int((i + 1) * uidsTo / uids.size()));
    }
    deleteInRangesThrow(Sql::deleteUnlinkedLinks, {},
        "select min(rowid) as lo, max(rowid) as hi from kik_chat_messages", {}, uidsTo, 90);
    executeThrow(Sqlite3Sql(Sql::deleteEmptyChats));
    reportChange(95);
    updateChatLastTSThrow();
    reportChange(100);
}

void KikLocalDb::deleteChatThrow(long long chatRow)
{
    openCheckThrow();
    m_changeShown = 0;
    executeThrow(Sqlite3Sql(Sql::deleteChat).addInt64Param(chatRow));
    deleteInRangesThrow(Sql::deleteChatLinks, { chatRow },
        "select min(message_id) as lo, max(message_id) as hi from kik_chat_messages where chat_id=?", { chatRow }, 0,
        40);
    deleteInRangesThrow(
        Sql::deleteUnlinkedMessages, {}, "select min(_id) as lo, max(_id) as hi from kik_message", {}, 40, 100);
}
