#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlistCFType.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace {

const QString kPreferencesPath = QStringLiteral("Library/Preferences/group.com.kik.chat.plist");
const QString kGroupDomain = QStringLiteral("AppDomainGroup-group.com.kik.chat");
const QString kAppDomain = QStringLiteral("AppDomain-com.kik.chat");

// Puts an entity into one of the data set's hashes, which own what they
// hold: an entity that the new one replaces under the same key is deleted
// (a store's rows may repeat a Z_PK).
template<typename T>
void putOwned(QHash<qint64, T*>& hash, qint64 id, T* entity)
{
    auto it = hash.find(id);
    if (it == hash.end()) {
        hash.insert(id, entity);
        return;
    }
    T* old = it.value();
    it.value() = entity;
    delete old;
}

// Kik's store comes from whoever made the backup: a name we read must be a
// table that holds rows, never a view or a virtual table (whose query or
// module the store itself defines), nor a table with columns computed on read.
void requireRealTableThrow(Sqlite3DB& db, const QString& name)
{
    Sqlite3Cursor cur = db.queryThrow(
        Sqlite3Sql("select type, rootpage, sql from sqlite_master where lower(name) = lower(?)").addTextParam(name));
    if (!cur.moveNext())
        return; // missing: the read itself names it
    static const QRegularExpression plainTable(
        QStringLiteral("^\\s*create\\s+table\\b"), QRegularExpression::CaseInsensitiveOption);
    bool real = cur.getText(QStringLiteral("type")) == QLatin1String("table")
        && cur.getInt64(QStringLiteral("rootpage")) > 0
        && plainTable.match(cur.getText(QStringLiteral("sql"))).hasMatch();
    if (real) {
        // hidden 2 and 3: generated columns, whose expression the store defines.
        Sqlite3Cursor cols = db.queryThrow(Sqlite3Sql("select hidden from pragma_table_xinfo(?)").addTextParam(name));
        while (real && cols.moveNext())
            real = cols.getInt(QStringLiteral("hidden")) < 2;
    }
    if (!real) {
        throw std::runtime_error(
            QCoreApplication::translate("IOSKikDb", "Kik's store %1 is damaged: %2 is not a table.")
                .arg(QDir::toNativeSeparators(db.path()), name)
                .toUtf8()
                .toStdString());
    }
}

} // namespace

IOSKikDb::IOSKikDb(const QDir& root)
    : rootDir(root)
{
    const PlistCFType prefs = PlistCFType::createCFPropertyListFromFile(rootDir.absoluteFilePath(kPreferencesPath));
    if (prefs.isCFDictionary()) {
        const PlistCFType cores = prefs.get(QStringLiteral("kik.cores"));
        if (cores.array_size() >= 1) {
            // The core's name comes from a file of the mirror: it may name a
            // folder below cores/private, never one outside it.
            const QString core = cores.at(0).CFStringQString();
            if (g_joinPathInside(rootDir.absoluteFilePath(QStringLiteral("cores/private")), core).isNull()) {
                qWarning("IOSKikDb: refused the core \"%s\" of %s", qUtf8Printable(core),
                    qUtf8Printable(rootDir.absoluteFilePath(kPreferencesPath)));
            } else {
                dataPrefix = QStringLiteral("cores/private/%1/").arg(core);
                backupDomain = kGroupDomain;
            }
        }
    }
    if (dataPrefix.isEmpty()) {
        dataPrefix = QStringLiteral("Documents/");
        backupDomain = kAppDomain;
    }
    thumbsDir = QDir(rootDir.absoluteFilePath(QStringLiteral("thumbs")));
    // The pictures are taken out of the chats: for their owner alone, as the
    // decrypted mirror they come from.
    if (!thumbsDir.exists() && QDir().mkpath(thumbsDir.absolutePath()))
        QFile::setPermissions(thumbsDir.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

IOSKikDb::~IOSKikDb() = default;

void IOSKikDb::openCheckThrow()
{
    if (isOpen())
        return;
    // Never creates the store.
    openThrow(rootDir.absoluteFilePath(dataPrefix + QStringLiteral("kik.sqlite")), OpenReadWrite);
    requireRealTableThrow(*this, QStringLiteral("Z_PRIMARYKEY"));
    schema.loadDbThrow(*this);

    Sqlite3Cursor cur = queryThrow(Sqlite3Sql("select * from Z_PRIMARYKEY"));
    while (cur.moveNext())
        entityNumbers.insert(cur.getText(QStringLiteral("Z_NAME")), cur.getInt(QStringLiteral("Z_ENT")));

    const QString user = QString::number(entityNumbers.value(QStringLiteral("KikUser")));
    const QString chat = QString::number(entityNumbers.value(QStringLiteral("KikChat")));
    const QString message = QString::number(entityNumbers.value(QStringLiteral("KikMessage")));
    chatMessagesLink = { QStringLiteral("Z_%1MESSAGES").arg(chat), QStringLiteral("Z_%1CHAT").arg(chat),
        QStringLiteral("Z_%1MESSAGES").arg(message) };
    adminsLink = { QStringLiteral("Z_%1ADMINSINVERSE").arg(user), QStringLiteral("Z_%1ADMINS").arg(user),
        QStringLiteral("Z_%1ADMINSINVERSE").arg(user) };
    bansLink = { QStringLiteral("Z_%1BANSINVERSE").arg(user), QStringLiteral("Z_%1BANS").arg(user),
        QStringLiteral("Z_%1BANSINVERSE").arg(user) };
    membersLink = { QStringLiteral("Z_%1MEMBERS").arg(user), QStringLiteral("Z_%1MEMBERSINVERSE").arg(user),
        QStringLiteral("Z_%1MEMBERS").arg(user) };
}

QString IOSKikDb::dataPathInside(const QString& folder, const QString& name) const
{
    const QString base = rootDir.absoluteFilePath(dataPrefix + folder);
    const QString path = g_joinPathInside(base, name);
    if (path.isNull() || path == QDir::cleanPath(base)) {
        qWarning("IOSKikDb: refused the name \"%s\" in %s", qUtf8Printable(name), qUtf8Printable(base));
        return QString();
    }
    return path;
}

void IOSKikDb::loadDataThrow(KikData& data)
{
    openCheckThrow();
    __KikData* d = data.p();

    // Column names built once: the lookups below run for every row.
    static const QString cPk = QStringLiteral("Z_PK");
    static const QString cDisplayName = QStringLiteral("ZDISPLAYNAME");
    static const QString cGroupTag = QStringLiteral("ZGROUPTAG");
    static const QString cJid = QStringLiteral("ZJID");
    static const QString cPpUrl = QStringLiteral("ZPPURL");
    static const QString cPpTimestamp = QStringLiteral("ZPPTIMESTAMP");
    static const QString cUserName = QStringLiteral("ZUSERNAME");
    static const QString cUser = QStringLiteral("ZUSER");
    static const QString cDateUpdated = QStringLiteral("ZDATEUPDATED");
    static const QString cType = QStringLiteral("ZTYPE");
    static const QString cInternalId = QStringLiteral("ZINTERNALID");
    static const QString cReceived = QStringLiteral("ZRECEIVEDTIMESTAMP");
    static const QString cTimestamp = QStringLiteral("ZTIMESTAMP");
    static const QString cBody = QStringLiteral("ZBODY");
    static const QString cStanzaId = QStringLiteral("ZSTANZAID");
    static const QString cRender = QStringLiteral("ZRENDERINSTRUCTIONSET");
    static const QString cContent = QStringLiteral("ZCONTENT");

    auto selectAll = [this](const QString& table) {
        requireRealTableThrow(*this, table);
        return queryThrow(Sqlite3Sql(QStringLiteral("select * from ") + table));
    };

    // Neighbouring rows often hold the same moment (a message's sent and
    // received times), and a local-time conversion is dear: keep the last.
    double lastSecs = 0;
    QDateTime lastTime = dtFromTimestamp(0);
    auto timeOf = [&](double secs) -> const QDateTime& {
        if (secs != lastSecs) {
            lastTime = dtFromTimestamp(secs);
            lastSecs = secs;
        }
        return lastTime;
    };

    QHash<qint64, QSet<qint64>> admins;
    QHash<qint64, QSet<qint64>> bans;
    {
        Sqlite3Cursor cur = selectAll(adminsLink.table);
        while (cur.moveNext())
            admins[cur.getInt64(adminsLink.colB)].insert(cur.getInt64(adminsLink.colA));
    }
    {
        Sqlite3Cursor cur = selectAll(bansLink.table);
        while (cur.moveNext())
            bans[cur.getInt64(bansLink.colB)].insert(cur.getInt64(bansLink.colA));
    }

    const QString groupSuffix = QLatin1Char('@') + AppSettings::kikGroupDomain();
    // The profile pictures present, listed once instead of a file test per
    // user; a name below a subfolder is tested on its own.
    const QString profFolder = QStringLiteral("profpix");
    const QStringList profList = QDir(rootDir.absoluteFilePath(dataPrefix + profFolder))
                                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QSet<QString> profNames(profList.cbegin(), profList.cend());
    auto profExists = [&](const QString& name, const QString& path) {
        return !path.isEmpty()
            && (name.contains(QLatin1Char('/')) ? QFileInfo::exists(path) : profNames.contains(name));
    };
    {
        Sqlite3Cursor cur = selectAll(QStringLiteral("ZKIKUSER"));
        while (cur.moveNext()) {
            auto* u = new _KikUser;
            u->id = cur.getInt64(cPk);
            putOwned(d->users, u->id, u);
            u->display_name = cur.getText(cDisplayName);
            u->group_tab = cur.getText(cGroupTag);
            u->jid = cur.getText(cJid);
            u->photo_url = cur.getText(cPpUrl);
            // Milliseconds since 1970, kept by Kik as the digits of a VARCHAR.
            const qint64 ppMs = cur.getInt64(cPpTimestamp);
            if (ppMs > 0)
                u->photo_ts = QDateTime::fromMSecsSinceEpoch(ppMs);
            u->user_name = cur.getText(cUserName);
            u->is_group = u->jid.endsWith(groupSuffix, Qt::CaseInsensitive);
            const auto adm = admins.constFind(u->id);
            u->is_group_admin = adm != admins.constEnd() && adm->contains(1);
            const QString origName = QStringLiteral("orig_") + u->jid;
            const QString orig = dataPathInside(profFolder, origName);
            u->photo_path
                = profExists(origName, orig) ? orig : dataPathInside(profFolder, QStringLiteral("thumb_") + u->jid);
        }
    }
    {
        Sqlite3Cursor cur = selectAll(membersLink.table);
        while (cur.moveNext()) {
            const qint64 groupPk = cur.getInt64(membersLink.colA);
            const qint64 memberPk = cur.getInt64(membersLink.colB);
            _KikUser* group = d->users.value(groupPk);
            _KikUser* member = d->users.value(memberPk);
            if (!group || !member)
                continue;
            _KikMember m;
            m.group = group;
            m.member = member;
            m.is_admin = admins.value(groupPk).contains(memberPk);
            m.is_banned = bans.value(groupPk).contains(memberPk);
            group->members.append(m);
        }
    }
    {
        Sqlite3Cursor cur = selectAll(QStringLiteral("ZKIKCHAT"));
        while (cur.moveNext()) {
            _KikUser* user = d->users.value(cur.getInt64(cUser));
            if (!user)
                continue;
            auto* c = new _KikChat;
            c->id = cur.getInt64(cPk);
            putOwned(d->chats, c->id, c);
            c->user = user;
            c->last_ts = timeOf(cur.getDouble(cDateUpdated));
        }
    }
    {
        requireRealTableThrow(*this, QStringLiteral("ZKIKMESSAGE"));
        requireRealTableThrow(*this, QStringLiteral("ZKIKATTACHMENT"));
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(
            "select m.*,a.ZCONTENT from ZKIKMESSAGE as m left join ZKIKATTACHMENT as a on m.Z_PK=a.ZMESSAGE"));
        // A message joined with several attachment rows, or a store whose
        // rows repeat a Z_PK, comes more than once: the first row of a
        // message is the one kept, and a repeat is dropped before any work
        // (reading its description again is what makes such a store slow).
        QSet<qint64> seen;
        while (cur.moveNext()) {
            const qint64 pk = cur.getInt64(cPk);
            if (seen.contains(pk))
                continue;
            seen.insert(pk);
            const int type = cur.getInt(cType);
            if (type != 1 && type != 2)
                continue;
            auto* m = new _KikMessage;
            m->id = pk;
            putOwned(d->messages, m->id, m);
            m->internal_id = cur.getInt64(cInternalId);
            m->was_me = type == 2;
            const qint64 sender = cur.getInt64(cUser);
            if (sender > 0)
                m->target_user = d->users.value(sender);
            m->rec_ts = timeOf(cur.getDouble(cReceived));
            m->ts = timeOf(cur.getDouble(cTimestamp));
            m->body = cur.getText(cBody);
            m->uid = cur.getText(cStanzaId);
            m->render_ins = cur.getBlob(cRender);
            m->content_id = cur.getText(cContent);
            if (m->content_id.isEmpty())
                continue;
            readAttaContentInfo(m);
            m->sub_app_id = m->attachment.value(QStringLiteral("string:app-name")).toString();
            const struct
            {
                const char* key;
                QString _KikMessage::*field;
            } pictures[] = {
                { "image:preview", &_KikMessage::preview_path },
                { "image:icon", &_KikMessage::icon_path },
                { "image:png-preview", &_KikMessage::png_preview_path },
            };
            for (const auto& p : pictures) {
                const QString name = m->attachment.value(QLatin1String(p.key)).toString();
                if (!name.isEmpty())
                    m->*p.field = thumbsDir.absoluteFilePath(name);
            }
            m->content_path
                = dataPathInside(QStringLiteral("content_manager/data_cache"), g_formatFileName(m->content_id));
        }
    }
    {
        // Links mostly come chat by chat: keep the last chat found.
        qint64 lastChatPk = 0;
        _KikChat* lastChat = nullptr;
        Sqlite3Cursor cur = selectAll(chatMessagesLink.table);
        while (cur.moveNext()) {
            const qint64 chatPk = cur.getInt64(chatMessagesLink.colA);
            if (!lastChat || chatPk != lastChatPk) {
                lastChat = d->chats.value(chatPk);
                lastChatPk = chatPk;
            }
            _KikMessage* m = d->messages.value(cur.getInt64(chatMessagesLink.colB));
            if (!lastChat || !m)
                continue;
            m->chat = lastChat;
            lastChat->messages.append(m);
        }
    }
}
