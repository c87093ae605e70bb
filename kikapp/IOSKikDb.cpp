#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlistBounds.h"
#include "foundation/PlistCFType.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <functional>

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
        vm::fail(QCoreApplication::translate("IOSKikDb", "Kik's store %1 is damaged: %2 is not a table.")
                     .arg(QDir::toNativeSeparators(db.path()), name));
    }
}

} // namespace

IOSKikDb::IOSKikDb(const QDir& root)
    : rootDir(root)
{
    const QString prefsFile = rootDir.absoluteFilePath(kPreferencesPath);
    const PlistCFType prefs = PlistCFType::createCFPropertyListFromFile(prefsFile);
    if (!prefs.ref())
        preferencesTooLarge = QFileInfo(prefsFile).size() > PlistBounds::kMaxFileBytes;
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

QString IOSKikDb::preferencesBackupPath() { return kGroupDomain + QLatin1Char('/') + kPreferencesPath; }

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

namespace {

// The profile pictures, listed once instead of a file test per user.
class ProfilePictures
{
public:
    explicit ProfilePictures(const QString& folder)
    {
        const QStringList names
            = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        m_names = QSet<QString>(names.cbegin(), names.cend());
    }

    // A name below a subfolder is tested on its own.
    bool exists(const QString& name, const QString& path) const
    {
        return !path.isEmpty() && (name.contains(QLatin1Char('/')) ? QFileInfo::exists(path) : m_names.contains(name));
    }

private:
    QSet<QString> m_names;
};

} // namespace

// One read of Kik's store into a data set, a table per function, each
// looking up what the ones before made.
class IOSKikDb::Reader : public TableReader
{
public:
    Reader(IOSKikDb& db, __KikData* d)
        : m_db(db)
        , d(d)
        , m_groupSuffix(QLatin1Char('@') + AppSettings::kikGroupDomain())
        , m_inThumbs([&db](const QString& name) { return db.thumbsDir.absoluteFilePath(name); })
    {
    }

    bool users() override;
    bool members() override;
    // Before the users: the administrators and the banned of each group,
    // which the users and the members are told.
    void adminsAndBans();
    bool chats() override;
    bool messages() override;
    bool links() override;

private:
    Sqlite3Cursor selectAllThrow(const QString& table);
    // The group of each row of a join table to the users its rows name.
    QHash<qint64, QSet<qint64>> groupSetsThrow(const LinkTable& link);
    // The message row as the entity it stands for, now the data set's.
    _KikMessage* message(const Sqlite3Cursor& cur, qint64 pk, int type);
    // What a message's attachment description and files add to it.
    void attachment(_KikMessage* m);

    IOSKikDb& m_db;
    __KikData* d;
    const QString m_groupSuffix;
    const std::function<QString(const QString&)> m_inThumbs;
    LastTime<double, dtFromTimestamp> m_time;
    QHash<qint64, QSet<qint64>> m_admins;
    QHash<qint64, QSet<qint64>> m_bans;
};

Sqlite3Cursor IOSKikDb::Reader::selectAllThrow(const QString& table)
{
    requireRealTableThrow(m_db, table);
    return m_db.queryThrow(Sqlite3Sql(QStringLiteral("select * from ") + table));
}

QHash<qint64, QSet<qint64>> IOSKikDb::Reader::groupSetsThrow(const LinkTable& link)
{
    QHash<qint64, QSet<qint64>> sets;
    Sqlite3Cursor cur = selectAllThrow(link.table);
    while (cur.moveNext())
        sets[cur.getInt64(link.colB)].insert(cur.getInt64(link.colA));
    return sets;
}

void IOSKikDb::Reader::adminsAndBans()
{
    m_admins = groupSetsThrow(m_db.adminsLink);
    m_bans = groupSetsThrow(m_db.bansLink);
}

bool IOSKikDb::Reader::users()
{
    const QString profFolder = QStringLiteral("profpix");
    const ProfilePictures pictures(m_db.rootDir.absoluteFilePath(m_db.dataPrefix + profFolder));
    Sqlite3Cursor cur = selectAllThrow(QStringLiteral("ZKIKUSER"));
    while (cur.moveNext()) {
        auto* u = new _KikUser;
        u->id = cur.getInt64(QStringLiteral("Z_PK"));
        putOwned(d->users, u->id, u);
        u->display_name = cur.getText(QStringLiteral("ZDISPLAYNAME"));
        u->group_tab = cur.getText(QStringLiteral("ZGROUPTAG"));
        u->jid = cur.getText(QStringLiteral("ZJID"));
        u->photo_url = cur.getText(QStringLiteral("ZPPURL"));
        // Milliseconds since 1970, kept by Kik as the digits of a VARCHAR.
        const qint64 ppMs = cur.getInt64(QStringLiteral("ZPPTIMESTAMP"));
        if (ppMs > 0)
            u->photo_ts = QDateTime::fromMSecsSinceEpoch(ppMs, Qt::UTC);
        u->user_name = cur.getText(QStringLiteral("ZUSERNAME"));
        u->is_group = u->jid.endsWith(m_groupSuffix, Qt::CaseInsensitive);
        const auto adm = m_admins.constFind(u->id);
        u->is_group_admin = adm != m_admins.constEnd() && adm->contains(1);
        const QString origName = QStringLiteral("orig_") + u->jid;
        const QString orig = m_db.dataPathInside(profFolder, origName);
        u->photo_path = pictures.exists(origName, orig)
            ? orig
            : m_db.dataPathInside(profFolder, QStringLiteral("thumb_") + u->jid);
    }
    return true;
}

bool IOSKikDb::Reader::members()
{
    const LinkTable& link = m_db.membersLink;
    Sqlite3Cursor cur = selectAllThrow(link.table);
    while (cur.moveNext()) {
        const qint64 groupPk = cur.getInt64(link.colA);
        const qint64 memberPk = cur.getInt64(link.colB);
        _KikUser* group = d->users.value(groupPk);
        _KikUser* member = d->users.value(memberPk);
        if (group && member)
            addMember(
                group, member, m_admins.value(groupPk).contains(memberPk), m_bans.value(groupPk).contains(memberPk));
    }
    return true;
}

bool IOSKikDb::Reader::chats()
{
    Sqlite3Cursor cur = selectAllThrow(QStringLiteral("ZKIKCHAT"));
    while (cur.moveNext()) {
        _KikUser* user = d->users.value(cur.getInt64(QStringLiteral("ZUSER")));
        if (!user)
            continue;
        auto* c = new _KikChat;
        c->id = cur.getInt64(QStringLiteral("Z_PK"));
        putOwned(d->chats, c->id, c);
        c->user = user;
        c->last_ts = m_time(cur.getDouble(QStringLiteral("ZDATEUPDATED")));
    }
    return true;
}

bool IOSKikDb::Reader::messages()
{
    const QString table = QStringLiteral("ZKIKMESSAGE");
    requireRealTableThrow(m_db, table);
    requireRealTableThrow(m_db, QStringLiteral("ZKIKATTACHMENT"));
    const qsizetype rows = m_db.countThrowless(table);
    d->messages.reserve(d->messages.size() + rows);
    Sqlite3Cursor cur = m_db.queryThrow(
        Sqlite3Sql("select m.*,a.ZCONTENT from ZKIKMESSAGE as m left join ZKIKATTACHMENT as a on m.Z_PK=a.ZMESSAGE"));
    // Nearly all of the read: the messages, their descriptions and pictures.
    LoadPass pass(m_db, rows, 0, 80);
    // A message joined with several attachment rows, or a store whose rows
    // repeat a Z_PK, comes more than once: the first row of a message is the
    // one kept, and a repeat is dropped before any work (reading its
    // description again is what makes such a store slow). Into an empty
    // data set the messages hash knows the rows loaded, and the set only
    // those passed over for their type: a second hash of every message is
    // a good part of a large read.
    const bool fresh = d->messages.isEmpty();
    QSet<qint64> seen;
    while (cur.moveNext()) {
        if (!pass.next())
            return false;
        const qint64 pk = cur.getInt64(QStringLiteral("Z_PK"));
        if (seen.contains(pk) || (fresh && d->messages.contains(pk)))
            continue;
        const int type = cur.getInt(QStringLiteral("ZTYPE"));
        const bool kept = type == 1 || type == 2;
        if (!fresh || !kept)
            seen.insert(pk);
        if (!kept)
            continue;
        _KikMessage* m = message(cur, pk, type);
        if (!m->content_id.isEmpty())
            attachment(m);
    }
    return true;
}

_KikMessage* IOSKikDb::Reader::message(const Sqlite3Cursor& cur, qint64 pk, int type)
{
    auto* m = new _KikMessage;
    m->id = pk;
    putOwned(d->messages, m->id, m);
    m->internal_id = cur.getInt64(QStringLiteral("ZINTERNALID"));
    m->was_me = type == 2;
    const qint64 sender = cur.getInt64(QStringLiteral("ZUSER"));
    if (sender > 0)
        m->target_user = d->users.value(sender);
    m->rec_ts = m_time(cur.getDouble(QStringLiteral("ZRECEIVEDTIMESTAMP")));
    m->ts = m_time(cur.getDouble(QStringLiteral("ZTIMESTAMP")));
    m->body = cur.getText(QStringLiteral("ZBODY"));
    m->uid = cur.getText(QStringLiteral("ZSTANZAID"));
    m->render_ins = cur.getBlob(QStringLiteral("ZRENDERINSTRUCTIONSET"));
    m->content_id = cur.getText(QStringLiteral("ZCONTENT"));
    return m;
}

void IOSKikDb::Reader::attachment(_KikMessage* m)
{
    m_db.readAttaContentInfo(m);
    m->sub_app_id = m->attachment.value(QStringLiteral("string:app-name")).toString();
    setPicturePaths(*m, m_inThumbs);
    m->content_path
        = m_db.dataPathInside(QStringLiteral("content_manager/data_cache"), g_formatFileName(m->content_id));
}

bool IOSKikDb::Reader::links()
{
    LinkedChat chatOf(d->chats);
    const LinkTable& link = m_db.chatMessagesLink;
    Sqlite3Cursor cur = selectAllThrow(link.table);
    LoadPass pass(m_db, m_db.countThrowless(link.table), 80, 19);
    while (cur.moveNext()) {
        if (!pass.next())
            return false;
        _KikChat* c = chatOf(cur.getInt64(link.colA));
        _KikMessage* m = d->messages.value(cur.getInt64(link.colB));
        if (c && m)
            linkMessage(c, m);
    }
    return true;
}

void IOSKikDb::loadDataThrow(KikData& data)
{
    openCheckThrow();
    Reader read(*this, data.p());
    read.adminsAndBans();
    readTables(read);
}
