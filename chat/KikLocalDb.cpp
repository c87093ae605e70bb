#include "chat/KikLocalDb.h"

#include "chat/KikData.h"
#include "chat/TinyKVSerializer.h"
#include "foundation/FileUtils.h"

#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <stdexcept>

namespace {

const QString kDbFileName = QStringLiteral("vellomarine-kik.db");

constexpr int kOpenReadWrite = SQLITE_OPEN_READWRITE; // 2
constexpr int kOpenReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; // 6

QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

QString imageName(const QVariantHash& attachment, const char* key)
{
    return attachment.value(QLatin1String(key)).toString();
}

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

void KikLocalDb::openCheckThrow()
{
    if (isOpen())
        return;
    for (const QDir* d : { &thumbs, &prof, &files }) {
        if (!d->exists())
            QDir().mkpath(d->absolutePath());
    }
    const QString dbPath = root.absoluteFilePath(kDbFileName);
    if (QFileInfo::exists(dbPath)) {
        openThrow(dbPath, kOpenReadWrite);
        return;
    }
    openThrow(dbPath, kOpenReadWriteCreate);
    createSchemaThrow(dbPath);
}

// Runs the schema script on the file just created. A store whose creation
// failed half-way would be opened as it is by every later call and fail on
// every query, so a failed creation removes the file again; it was empty.
void KikLocalDb::createSchemaThrow(const QString& dbPath)
{
    auto discard = [&](const std::string& message) {
        close();
        QFile::remove(dbPath);
        throw std::runtime_error(message);
    };

    QFile res(QStringLiteral(":res/kiklocaldb.sql"));
    if (!res.open(QIODevice::ReadOnly))
        discard(res.errorString().toStdString());
    QByteArray script = res.readAll();
    const int nul = script.indexOf('\0');
    if (nul >= 0)
        script.truncate(nul);

    char* err = nullptr;
    const int rc = sqlite3_exec(handle(), script.constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        discard(message);
    }
}

void KikLocalDb::loadDataThrow(KikData& data)
{
    openCheckThrow();
    __KikData* d = data.p();

    {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from kik_user")));
        while (cur.moveNext()) {
            const qint64 id = cur.getInt64(QStringLiteral("_id"));
            auto* u = new _KikUser;
            // Owned by the data set from here on, also when a later read throws.
            d->users.insert(id, u);
            u->id = id;
            u->display_name = cur.getText(QStringLiteral("display_name"));
            u->jid = cur.getText(QStringLiteral("jid"));
            u->photo_url = cur.getText(QStringLiteral("photo_url"));
            u->photo_ts = fromMs(cur.getInt64(QStringLiteral("photo_ts")));
            u->user_name = cur.getText(QStringLiteral("user_name"));
            u->is_group = cur.getInt(QStringLiteral("is_group")) != 0;
            u->group_tab = cur.getText(QStringLiteral("group_tab"));
            u->is_group_admin = cur.getInt(QStringLiteral("is_group_admin")) != 0;
            u->other = cur.getBlob(QStringLiteral("other"));
            u->photo_path = pathInside(prof, g_formatFileName(u->jid));
        }
    }
    {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from kik_user_members")));
        while (cur.moveNext()) {
            _KikUser* group = d->users.value(cur.getInt64(QStringLiteral("user_id")));
            _KikUser* member = d->users.value(cur.getInt64(QStringLiteral("member_id")));
            if (!group || !member)
                continue;
            _KikMember m;
            m.group = group;
            m.member = member;
            m.is_admin = cur.getInt(QStringLiteral("is_admin")) != 0;
            m.is_banned = cur.getInt(QStringLiteral("is_banned")) != 0;
            group->members.append(m);
        }
    }
    {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from kik_chat")));
        while (cur.moveNext()) {
            _KikUser* user = d->users.value(cur.getInt64(QStringLiteral("user_id")));
            if (!user)
                continue;
            const qint64 id = cur.getInt64(QStringLiteral("_id"));
            auto* c = new _KikChat;
            d->chats.insert(id, c);
            c->id = id;
            c->user = user;
            c->last_ts = fromMs(cur.getInt64(QStringLiteral("last_ts")));
            c->other = cur.getBlob(QStringLiteral("other"));
        }
    }
    {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from kik_message")));
        while (cur.moveNext()) {
            const qint64 id = cur.getInt64(QStringLiteral("_id"));
            auto* m = new _KikMessage;
            d->messages.insert(id, m);
            m->id = id;
            m->internal_id = id;
            m->ts = fromMs(cur.getInt64(QStringLiteral("ts")));
            m->rec_ts = fromMs(cur.getInt64(QStringLiteral("rec_ts")));
            m->uid = cur.getText(QStringLiteral("uid"));
            m->was_me = cur.getInt(QStringLiteral("was_me")) != 0;
            m->body = cur.getText(QStringLiteral("body"));
            m->content_id = cur.getText(QStringLiteral("content_id"));
            m->app_id = cur.getText(QStringLiteral("app_id"));
            m->sub_app_id = cur.getText(QStringLiteral("sub_app_id"));
            m->render_ins = cur.getBlob(QStringLiteral("render_ins"));
            m->other = cur.getBlob(QStringLiteral("other"));
            const qint64 target = cur.getInt64(QStringLiteral("target_user"));
            m->target_user = target > 0 ? d->users.value(target) : nullptr;
            const QByteArray atta = cur.getBlob(QStringLiteral("attachment"));
            if (!atta.isEmpty()) {
                m->attachment = TinyKVSerializer::unser(atta);
                m->preview_path = pathInside(thumbs, imageName(m->attachment, "image:preview"));
                m->icon_path = pathInside(thumbs, imageName(m->attachment, "image:icon"));
                m->png_preview_path = pathInside(thumbs, imageName(m->attachment, "image:png-preview"));
                m->content_path = pathInside(files, m->content_id);
            }
        }
    }
    {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from kik_chat_messages")));
        while (cur.moveNext()) {
            _KikChat* c = d->chats.value(cur.getInt64(QStringLiteral("chat_id")));
            _KikMessage* m = d->messages.value(cur.getInt64(QStringLiteral("message_id")));
            if (!c || !m)
                continue;
            m->chat = c;
            c->messages.append(m);
        }
    }
}

long long KikLocalDb::findUserThrow(const _KikUser* user)
{
    openCheckThrow();
    if (!user)
        return 0;
    Sqlite3Sql sql(QStringLiteral("select _id from kik_user where jid=?"));
    sql.addTextParam(user->jid);
    Sqlite3Cursor cur = queryThrow(sql);
    return cur.moveNext() ? cur.getInt64(QStringLiteral("_id")) : 0;
}

long long KikLocalDb::insertUserThrow(const _KikUser* user)
{
    openCheckThrow();
    if (!user)
        return 0;
    Sqlite3Row row;
    row.setVal(QStringLiteral("display_name"), user->display_name);
    row.setVal(QStringLiteral("jid"), user->jid);
    row.setVal(QStringLiteral("user_name"), user->user_name);
    if (!user->photo_url.isEmpty())
        row.setVal(QStringLiteral("photo_url"), user->photo_url);
    if (user->photo_ts.isValid())
        row.setVal(QStringLiteral("photo_ts"), qlonglong(user->photo_ts.toMSecsSinceEpoch()));
    if (user->is_group) {
        row.setVal(QStringLiteral("is_group"), 1);
        row.setVal(QStringLiteral("group_tab"), user->group_tab);
        row.setVal(QStringLiteral("is_group_admin"), user->is_group_admin ? 1 : 0);
    }
    if (!user->other.isEmpty())
        row.setVal(QStringLiteral("other"), user->other);
    executeThrow(row.insertSql(QStringLiteral("kik_user"), QSet<QString>()));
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
    executeThrow(Sqlite3Sql(
        QStringLiteral("replace into kik_user_members(user_id, member_id, is_admin, is_banned) values(%1, %2, %3, %4)")
            .arg(groupId)
            .arg(memberId)
            .arg(member.is_admin ? 1 : 0)
            .arg(member.is_banned ? 1 : 0)));
}

long long KikLocalDb::findChatThrow(const long long& userId)
{
    openCheckThrow();
    Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select _id from kik_chat where user_id=%1").arg(userId)));
    return cur.moveNext() ? cur.getInt64(QStringLiteral("_id")) : 0;
}

long long KikLocalDb::insertChatThrow(const long long& userId, const _KikChat* chat)
{
    openCheckThrow();
    Sqlite3Row row;
    row.setVal(QStringLiteral("user_id"), qlonglong(userId));
    if (!chat->other.isEmpty())
        row.setVal(QStringLiteral("other"), chat->other);
    executeThrow(row.insertSql(QStringLiteral("kik_chat"), QSet<QString>()));
    return lastInsertId();
}

long long KikLocalDb::findMsgThrow(const QString& uid)
{
    openCheckThrow();
    Sqlite3Sql sql(QStringLiteral("select _id from kik_message where uid=?"));
    sql.addTextParam(uid);
    Sqlite3Cursor cur = queryThrow(sql);
    return cur.moveNext() ? cur.getInt64(QStringLiteral("_id")) : 0;
}

long long KikLocalDb::insertMsgThrow(const _KikMessage* msg)
{
    openCheckThrow();
    Sqlite3Row row;
    const qlonglong ts = msg->ts.toMSecsSinceEpoch();
    row.setVal(QStringLiteral("ts"), ts);
    row.setVal(QStringLiteral("rec_ts"), msg->rec_ts.isValid() ? qlonglong(msg->rec_ts.toMSecsSinceEpoch()) : ts);
    if (msg->target_user) {
        long long target = findUserThrow(msg->target_user);
        if (target == 0)
            target = insertUserThrow(msg->target_user);
        row.setVal(QStringLiteral("target_user"), qlonglong(target));
    }
    row.setVal(QStringLiteral("uid"), msg->uid);
    row.setVal(QStringLiteral("was_me"), msg->was_me);
    if (!msg->body.isEmpty())
        row.setVal(QStringLiteral("body"), msg->body);
    if (!msg->content_id.isEmpty())
        row.setVal(QStringLiteral("content_id"), msg->content_id);
    if (!msg->app_id.isEmpty())
        row.setVal(QStringLiteral("app_id"), msg->app_id);
    if (!msg->sub_app_id.isEmpty())
        row.setVal(QStringLiteral("sub_app_id"), msg->sub_app_id);
    if (!msg->render_ins.isEmpty())
        row.setVal(QStringLiteral("render_ins"), msg->render_ins);
    if (!msg->attachment.isEmpty())
        row.setVal(QStringLiteral("attachment"), TinyKVSerializer::ser(msg->attachment));
    if (!msg->other.isEmpty())
        row.setVal(QStringLiteral("other"), msg->other);
    executeThrow(row.insertSql(QStringLiteral("kik_message"), QSet<QString>()));
    return lastInsertId();
}

void KikLocalDb::bindChatMsgThrow(const long long& chatId, const long long& msgId, const QDateTime& ts)
{
    openCheckThrow();
    // The pair is the table's primary key: an existing link stays as it is,
    // its ts included. One statement with parameters, so that it is prepared
    // once per connection and not once per message.
    Sqlite3Sql sql("insert or ignore into kik_chat_messages(chat_id, message_id, ts) values(?, ?, ?)");
    sql.addInt64Param(chatId).addInt64Param(msgId).addInt64Param(ts.toMSecsSinceEpoch());
    executeThrow(sql);
}

void KikLocalDb::updateChatLastTSThrow()
{
    openCheckThrow();
    executeThrow(Sqlite3Sql(QStringLiteral("update kik_chat set last_ts=(select max(ts) from kik_chat_messages "
                                           "where kik_chat_messages.chat_id=kik_chat._id)")));
}
