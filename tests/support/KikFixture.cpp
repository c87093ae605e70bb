/*
 * Writes a Kik data folder to disk for tests: the SQLite store, the preferences, and the plist and
 * content files beside it. Rows are first collected in a MirrorBuilder's lists, and writeThrow
 * then creates schema, rows, links and key bookkeeping in one transaction. The entity numbers
 * steer the store, since they appear in Z_ENT columns and in the names of the join tables and
 * their columns. Values travel as QVariants, which are turned into plist nodes or SQL bindings by
 * their type. A failed file write or SQL statement ends in an exception.
 */
#include "tests/support/KikFixture.h"
#include "tests/support/PlistBytes.h"

#include <plist/plist.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <memory>
#include <stdexcept>

namespace KikFixture {

namespace {

// Callers rely on the throw to skip the steps that follow, so a half-written fixture is not taken
// for a complete one.
[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error((QStringLiteral("KikFixture: ") + text).toUtf8().toStdString());
}

// Creates the parent folders first; if that fails, opening the file fails and reports it. The
// flush brings out an error in the buffered data here, where it can still be thrown, rather than
// in QFile's destructor.
void writeFileThrow(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush())
        fail(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
}

// plist_t is a plain void pointer, so the owning pointer needs this deleter. Freeing a root node
// frees the nodes inside it too, which is why just roots are held this way.
struct PlistDeleter
{
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Builds the tree recursively. A new node belongs to the caller until it is put into a dictionary
// or an array, which then owns it. QVariantMap iterates in key order, so equal maps give the same
// order of entries.
plist_t toNode(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), toNode(it.value()));
        return dict;
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant& item : v.toList())
            plist_array_append_item(array, toNode(item));
        return array;
    }
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return plist_new_uint(uint64_t(v.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(v.toDouble());
    // A type without a case of its own is written as its text, so an invalid variant becomes an
    // empty string.
    default:
        return plist_new_string(v.toString().toUtf8().constData());
    }
}

plist_t uid(uint64_t v) { return plist_new_uid(v); }
plist_t str(const QString& s) { return plist_new_string(s.toUtf8().constData()); }

// One SQLite connection for the store, with its statements by SQL text.
class Store
{
public:
    explicit Store(const QString& path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK)
            fail(QStringLiteral("cannot create %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(m_db))));
    }
    // The statements go first, because sqlite3_close refuses to close a connection that still has
    // prepared ones. If an exception leaves a transaction open, closing the connection rolls it
    // back.
    ~Store()
    {
        for (sqlite3_stmt* s : std::as_const(m_statements))
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void exec(const QString& sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
            // The message is copied before it is freed, as SQLite allocated it and fail() does not
            // return.
            const QString text = QString::fromUtf8(err ? err : "?");
            sqlite3_free(err);
            fail(QStringLiteral("%1: %2").arg(sql, text));
        }
    }

    // Column names go into the SQL text as they are, while values are bound. Columns Z_PK and
    // ZUSER for ZKIKCHAT give "INSERT INTO ZKIKCHAT (Z_PK,ZUSER) VALUES (?,?)". Rows with the same
    // columns in the same order share one prepared statement. An empty column list inserts
    // nothing.
    void insert(const QString& table, const Columns& values)
    {
        if (values.isEmpty())
            return;
        QString sql = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (");
        QString marks;
        for (int i = 0; i < values.size(); ++i) {
            if (i) {
                sql += QLatin1Char(',');
                marks += QLatin1Char(',');
            }
            sql += values.at(i).first;
            marks += QLatin1Char('?');
        }
        sql += QStringLiteral(") VALUES (") + marks + QLatin1Char(')');
        sqlite3_stmt* stmt = statement(sql);
        // SQLite counts parameters from 1, the list from 0. Each parameter is bound anew, so no
        // value of an earlier row stays in a reused statement.
        for (int i = 0; i < values.size(); ++i)
            bind(stmt, i + 1, values.at(i).second);
        // The result is kept, then the statement is reset so that the next row can bind to it
        // again; SQLite does not accept new bindings on a statement that has been stepped and not
        // reset.
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            fail(QStringLiteral("%1: %2").arg(sql, QString::fromUtf8(sqlite3_errmsg(m_db))));
    }

private:
    sqlite3_stmt* statement(const QString& sql)
    {
        // A reference into the hash: a new text gets a null entry that the prepare call fills in
        // place. After a failed prepare the entry stays null, which sqlite3_finalize accepts.
        sqlite3_stmt*& s = m_statements[sql];
        if (!s && sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &s, nullptr) != SQLITE_OK)
            fail(QStringLiteral("%1: %2").arg(sql, QString::fromUtf8(sqlite3_errmsg(m_db))));
        return s;
    }

    static void bind(sqlite3_stmt* stmt, int i, const QVariant& v)
    {
        // Tested before the type, so that an unset value becomes SQL NULL and not the integer 0 of
        // the default case.
        if (v.isNull()) {
            sqlite3_bind_null(stmt, i);
            return;
        }
        switch (v.typeId()) {
        case QMetaType::QString: {
            const QByteArray u = v.toString().toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes; the local array is gone by the time
            // the statement is stepped. The same holds for the blob below.
            sqlite3_bind_text(stmt, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            sqlite3_bind_blob(stmt, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::Double:
        case QMetaType::Float:
            sqlite3_bind_double(stmt, i, v.toDouble());
            break;
        // Integers and booleans arrive here; another type is stored as whatever toLongLong makes
        // of it.
        default:
            sqlite3_bind_int64(stmt, i, v.toLongLong());
        }
    }

    sqlite3* m_db = nullptr;
    QHash<QString, sqlite3_stmt*> m_statements;
};

// `base` with `over` applied: a column of `over` replaces the same column of
// `base` in place, others are appended.
Columns merged(Columns base, const Columns& over)
{
    // For a user row, a ZFLAGS in `over` takes the place of the default 257, and a ZPRESENCE,
    // which the defaults lack, goes to the end. If `over` names a column twice, the later value
    // wins, because an appended column is found like the others.
    for (const auto& c : over) {
        bool found = false;
        for (auto& b : base) {
            if (b.first == c.first) {
                b.second = c.second;
                found = true;
                break;
            }
        }
        if (!found)
            base.append(c);
    }
    return base;
}

// In Qt 6 a variant that holds a null QString is not itself null, so it would be bound as empty
// text. This makes it an invalid variant, which becomes SQL NULL, while an empty but non-null
// string stays text.
QVariant textOrNull(const QString& s) { return s.isNull() ? QVariant() : QVariant(s); }

} // namespace

// As a builder's entity numbers these yield names such as Z_2MESSAGES for the chats' messages and
// Z_8MEMBERS for the group members. A different numbering changes those names along with the Z_ENT
// values.
QMap<QString, int> defaultEntities()
{
    return {
        { QStringLiteral("KikAttachment"), 1 },
        { QStringLiteral("KikChat"), 2 },
        { QStringLiteral("KikChatExtra"), 3 },
        { QStringLiteral("KikAttachmentExtra"), 4 },
        { QStringLiteral("KikMessage"), 5 },
        { QStringLiteral("KikUser"), 8 },
        { QStringLiteral("KikUserExtra"), 9 },
    };
}

// The keys "image" and "string" are written even when their lists are empty, whereas "app-id",
// "extra" and "uri" are left out when there is nothing for them. Entries of "extra" are keyed
// "key" and "val", unlike the "name" and "value" of the other two lists. Lists, not maps, keep the
// order and allow a name to occur twice.
QVariantMap Description::toPlist(const QString& contentId) const
{
    QVariantMap root;
    if (appId)
        root.insert(QStringLiteral("app-id"), *appId);
    root.insert(QStringLiteral("id"), contentId);
    QVariantList image;
    for (const auto& i : images)
        image.append(QVariantMap { { QStringLiteral("name"), i.first }, { QStringLiteral("value"), i.second } });
    root.insert(QStringLiteral("image"), image);
    QVariantList string;
    for (const auto& s : strings)
        string.append(QVariantMap { { QStringLiteral("name"), s.first }, { QStringLiteral("value"), s.second } });
    root.insert(QStringLiteral("string"), string);
    if (!extras.isEmpty()) {
        QVariantList extra;
        for (const auto& e : extras)
            extra.append(QVariantMap { { QStringLiteral("key"), e.first }, { QStringLiteral("val"), e.second } });
        root.insert(QStringLiteral("extra"), extra);
    }
    if (uris)
        root.insert(QStringLiteral("uri"), *uris);
    return root;
}

QByteArray plistBytes(const QVariant& value, bool xml)
{
    Plist root(toNode(value));
    return PlistBytes::serialise(root.get(), xml);
}

// Builds a keyed archive by hand. The values sit in the flat "$objects" array and refer to one
// another by index: 0 is "$null", 1 the dictionary, 2 to 7 its keys, 8 to 13 its values and 14 the
// class. The indexes are fixed numbers, so adding, removing or moving an append below means
// changing them too.
QByteArray metadataArchive(const QString& contentId, const QString& appId, const QString& fileUrl)
{
    Plist root(plist_new_dict());
    plist_t top = plist_new_dict();
    // The archive's entry point refers to object 1, the dictionary.
    plist_dict_set_item(top, "$0", uid(1));
    plist_dict_set_item(root.get(), "$top", top);

    plist_t objects = plist_new_array();
    plist_array_append_item(objects, str(QStringLiteral("$null")));
    plist_t dict = plist_new_dict();
    plist_t keys = plist_new_array();
    plist_t vals = plist_new_array();
    // Pairs key and value by position: for i = 4 the key is object 6, "fileURL", and the value
    // object 12, the given URL.
    for (uint64_t i = 0; i < 6; ++i) {
        plist_array_append_item(keys, uid(2 + i));
        plist_array_append_item(vals, uid(8 + i));
    }
    plist_dict_set_item(dict, "NS.keys", keys);
    plist_dict_set_item(dict, "NS.objects", vals);
    plist_dict_set_item(dict, "$class", uid(14));
    plist_array_append_item(objects, dict);
    for (const char* k : { "contentID", "data", "appID", "state", "fileURL", "progress" })
        plist_array_append_item(objects, plist_new_string(k));
    // The six values follow in the order of the six keys above; a swap here would put a value
    // under the wrong key without an error.
    plist_array_append_item(objects, str(contentId));
    plist_array_append_item(objects, plist_new_data("", 0));
    plist_array_append_item(objects, str(appId));
    plist_array_append_item(objects, plist_new_uint(1));
    plist_array_append_item(objects, str(fileUrl));
    plist_array_append_item(objects, plist_new_real(1.0));
    // Object 14, which the dictionary's "$class" refers to: the class name, and the chain from the
    // class up to its base.
    plist_t cls = plist_new_dict();
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string("NSDictionary"));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(cls, "$classes", classes);
    plist_dict_set_item(cls, "$classname", plist_new_string("NSDictionary"));
    plist_array_append_item(objects, cls);
    plist_dict_set_item(root.get(), "$objects", objects);

    plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    return PlistBytes::serialise(root.get(), false);
}

// The root is made absolute at once, so a later change of the working directory does not move the
// mirror.
MirrorBuilder::MirrorBuilder(const QString& root)
    : m_root(QDir(root).absolutePath())
{
    QDir().mkpath(m_root);
}

// The reference points into the list, and a later append may move its elements. Finish changing
// one row before adding the next; the same goes for the other add methods.
User& MirrorBuilder::addUser(qint64 pk, const QString& jid, const QString& displayName)
{
    users.append(User(pk, jid, displayName));
    return users.last();
}

Chat& MirrorBuilder::addChat(qint64 pk, const QVariant& user, double dateUpdated)
{
    chats.append(Chat(pk, user, dateUpdated));
    return chats.last();
}

Message& MirrorBuilder::addMessage(qint64 pk, int type, double timestamp, const QVariant& user, const QString& body)
{
    messages.append(Message(pk, type, timestamp, user, body));
    return messages.last();
}

Attachment& MirrorBuilder::addAttachment(qint64 pk, qint64 message, const QString& content)
{
    attachments.append(Attachment(pk, message, content));
    return attachments.last();
}

// The names have to match the pattern ZKIKMESSAGE_<column>_INDEX that writeThrow builds for its
// three columns; a name that matches none of them creates no index.
QSet<QString> MirrorBuilder::allMessageIndexes()
{
    return { QStringLiteral("ZKIKMESSAGE_ZINTERNALID_INDEX"), QStringLiteral("ZKIKMESSAGE_ZCHATEXTRA_INDEX"),
        QStringLiteral("ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX") };
}

// With KikChat numbered 2 this is Z_2MESSAGES. The name is worked out on each call, so a change to
// `entities` has to come before the name is used. An entity missing from the map counts as 0.
QString MirrorBuilder::chatMessagesTable() const
{
    return QStringLiteral("Z_%1MESSAGES").arg(entities.value(QStringLiteral("KikChat")));
}

QString MirrorBuilder::adminsTable() const
{
    return QStringLiteral("Z_%1ADMINSINVERSE").arg(entities.value(QStringLiteral("KikUser")));
}

QString MirrorBuilder::bansTable() const
{
    return QStringLiteral("Z_%1BANSINVERSE").arg(entities.value(QStringLiteral("KikUser")));
}

QString MirrorBuilder::membersTable() const
{
    return QStringLiteral("Z_%1MEMBERS").arg(entities.value(QStringLiteral("KikUser")));
}

// With a core named "abc" the data goes to cores/private/abc/, without one to Documents/. Store,
// attachments and pictures follow this choice, so set `core` before writing them.
QString MirrorBuilder::dataPrefix() const
{
    return core ? QStringLiteral("cores/private/%1/").arg(*core) : QStringLiteral("Documents/");
}

// cleanPath also drops the prefix's trailing slash, which is why users of this path add their own.
QString MirrorBuilder::dataDir() const { return QDir::cleanPath(m_root + QLatin1Char('/') + dataPrefix()); }

QString MirrorBuilder::storePath() const { return dataDir() + QStringLiteral("/kik.sqlite"); }

// Replaces the store with a new one built from the lists; files written beside it by the other
// write methods stay. The order matters: tables come before their rows, and Z_PRIMARYKEY is filled
// last, because it needs the highest key seen per table. `omitTables` and `omitColumns` shape the
// schema, so that a test can imitate a store that lacks parts of it.
void MirrorBuilder::writeThrow() const
{
    const QString prefsPath = m_root + QStringLiteral("/Library/Preferences/group.com.kik.chat.plist");
    // Given preference bytes are written unchanged and win over `core`. With a core alone, a
    // preferences file is made that lists it under "kik.cores"; with neither, none is written.
    if (preferences) {
        writeFileThrow(prefsPath, *preferences);
    } else if (core) {
        const QVariantMap prefs { { QStringLiteral("kik.cores"), QVariantList { *core } } };
        writeFileThrow(prefsPath, plistBytes(prefs, false));
    }

    QDir().mkpath(dataDir());
    const QString path = storePath();
    // The side files have to go along with the store: SQLite could take a leftover log or journal
    // for part of the new database.
    for (const char* side : { "", "-wal", "-shm", "-journal" })
        QFile::remove(path + QLatin1String(side));

    const int userEnt = entities.value(QStringLiteral("KikUser"));
    const int chatEnt = entities.value(QStringLiteral("KikChat"));
    const int msgEnt = entities.value(QStringLiteral("KikMessage"));

    // The tables of Kik's store with the columns the program reads and
    // writes, typed as Core Data types them.
    const QString I = QStringLiteral("INTEGER"), T = QStringLiteral("TIMESTAMP"), V = QStringLiteral("VARCHAR"),
                  B = QStringLiteral("BLOB");
    // Z_PK is not listed, since the loop that creates the tables puts it first in each of them.
    const QList<QPair<QString, QList<QPair<QString, QString>>>> tables = {
        { QStringLiteral("ZKIKUSER"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZFLAGS"), I },
                { QStringLiteral("ZINTERNALID"), I }, { QStringLiteral("ZPRESENCE"), I },
                { QStringLiteral("ZTYPE"), I }, { QStringLiteral("ZCHATUSER"), I }, { QStringLiteral("ZEXTRA"), I },
                { QStringLiteral("ZDISPLAYNAME"), V }, { QStringLiteral("ZDISPLAYNAMEASCII"), V },
                { QStringLiteral("ZGROUPTAG"), V }, { QStringLiteral("ZJID"), V },
                { QStringLiteral("ZPPTIMESTAMP"), V }, { QStringLiteral("ZPPURL"), V },
                { QStringLiteral("ZUSERNAME"), V } } },
        { QStringLiteral("ZKIKUSEREXTRA"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZLOCALFLAGS"), I },
                { QStringLiteral("ZUSER"), I } } },
        { QStringLiteral("ZKIKCHAT"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZFLAGS"), I },
                { QStringLiteral("ZEXTRA"), I }, { QStringLiteral("ZLASTMESSAGE"), I }, { QStringLiteral("ZUSER"), I },
                { QStringLiteral("ZDATEUPDATED"), T } } },
        { QStringLiteral("ZKIKCHATEXTRA"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZCHAT"), I },
                { QStringLiteral("ZLASTSEENMESSAGE"), I } } },
        { QStringLiteral("ZKIKMESSAGE"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZFLAGS"), I },
                { QStringLiteral("ZINTERNALID"), I }, { QStringLiteral("ZSTATE"), I },
                { QStringLiteral("ZSYSTEMSTATE"), I }, { QStringLiteral("ZTYPE"), I },
                { QStringLiteral("ZCHATEXTRA"), I }, { QStringLiteral("ZLASTMESSAGECHAT"), I },
                { QStringLiteral("ZUSER"), I }, { QStringLiteral("ZRECEIVEDTIMESTAMP"), T },
                { QStringLiteral("ZTIMESTAMP"), T }, { QStringLiteral("ZBODY"), V }, { QStringLiteral("ZSTANZAID"), V },
                { QStringLiteral("ZRENDERINSTRUCTIONSET"), B } } },
        { QStringLiteral("ZKIKATTACHMENT"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZFLAGS"), I },
                { QStringLiteral("ZINTERNALID"), I }, { QStringLiteral("ZRETRYCOUNT"), I },
                { QStringLiteral("ZSTATE"), I }, { QStringLiteral("ZTYPE"), I }, { QStringLiteral("ZEXTRA"), I },
                { QStringLiteral("ZMESSAGE"), I }, { QStringLiteral("ZTIMESTAMP"), T },
                { QStringLiteral("ZCONTENT"), V } } },
        { QStringLiteral("ZKIKATTACHMENTEXTRA"),
            { { QStringLiteral("Z_ENT"), I }, { QStringLiteral("Z_OPT"), I }, { QStringLiteral("ZATTACHMENT"), I } } },
    };

    Store db(path);
    // One transaction spares a disk sync per row, and a failure on the way leaves no partly filled
    // tables behind.
    db.exec(QStringLiteral("BEGIN"));
    db.exec(QStringLiteral("CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, "
                           "Z_MAX INTEGER)"));
    db.exec(QStringLiteral("CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), "
                           "Z_PLIST BLOB)"));
    for (const auto& t : tables) {
        if (omitTables.contains(t.first))
            continue;
        QString sql = QStringLiteral("CREATE TABLE ") + t.first + QStringLiteral(" ( Z_PK INTEGER PRIMARY KEY");
        for (const auto& c : t.second) {
            // An omitted column is named with its table, as in "ZKIKUSER.ZUSERNAME", so the same
            // column name in another table is not affected.
            if (!omitColumns.contains(t.first + QLatin1Char('.') + c.first))
                sql += QStringLiteral(", ") + c.first + QLatin1Char(' ') + c.second;
        }
        db.exec(sql + QStringLiteral(" )"));
    }
    // The two columns together form the primary key, so a pair that is linked twice fails on
    // insert and throws.
    auto joinTable = [&](const QString& table, const QString& a, const QString& b) {
        if (!omitTables.contains(table))
            db.exec(
                QStringLiteral("CREATE TABLE %1 ( %2 INTEGER, %3 INTEGER, PRIMARY KEY (%2, %3) )").arg(table, a, b));
    };
    // With the default numbers this creates Z_2MESSAGES with the columns Z_2CHAT and Z_5MESSAGES.
    joinTable(chatMessagesTable(), QStringLiteral("Z_%1CHAT").arg(chatEnt), QStringLiteral("Z_%1MESSAGES").arg(msgEnt));
    joinTable(
        adminsTable(), QStringLiteral("Z_%1ADMINS").arg(userEnt), QStringLiteral("Z_%1ADMINSINVERSE").arg(userEnt));
    joinTable(bansTable(), QStringLiteral("Z_%1BANS").arg(userEnt), QStringLiteral("Z_%1BANSINVERSE").arg(userEnt));
    // Here the INVERSE column comes first, the other way round than for admins and bans. The links
    // call for this table names its columns in the same order, so the two have to be changed
    // together.
    joinTable(
        membersTable(), QStringLiteral("Z_%1MEMBERSINVERSE").arg(userEnt), QStringLiteral("Z_%1MEMBERS").arg(userEnt));
    // An index needs its table. If its column is omitted instead, the index has to be left out of
    // `messageIndexes`, or creating it fails.
    if (!omitTables.contains(QStringLiteral("ZKIKMESSAGE"))) {
        for (const char* col : { "ZINTERNALID", "ZCHATEXTRA", "ZLASTMESSAGECHAT" }) {
            const QString name = QStringLiteral("ZKIKMESSAGE_%1_INDEX").arg(QLatin1String(col));
            if (messageIndexes.contains(name))
                db.exec(QStringLiteral("CREATE INDEX %1 ON ZKIKMESSAGE (%2)").arg(name, QLatin1String(col)));
        }
    }

    // Rows, with the columns a table lacks dropped.
    QHash<QString, qint64> maxPk;
    // Drops the values of omitted columns, so rows need not know the schema a test asked for.
    // Omitted tables are not handled: a row for one fails and throws, so such a test must not add
    // any.
    auto put = [&](const QString& table, const Columns& values) {
        Columns kept;
        for (const auto& c : values) {
            if (!omitColumns.contains(table + QLatin1Char('.') + c.first))
                kept.append(c);
            // Noted for Z_PRIMARYKEY below. The maximum starts at 0, so keys 10 and 11 leave 11.
            if (c.first == QLatin1String("Z_PK"))
                maxPk[table] = qMax(maxPk.value(table), c.second.toLongLong());
        }
        db.insert(table, kept);
    };
    auto ent = [&](const char* name) { return QVariant(entities.value(QLatin1String(name))); };

    // Here and in the loops below, the row's own `columns` are merged last, so a test can override
    // a default, even the key or the entity number. Columns named by neither stay NULL.
    for (const User& u : users) {
        put(QStringLiteral("ZKIKUSER"),
            merged({ { QStringLiteral("Z_PK"), u.pk }, { QStringLiteral("Z_ENT"), ent("KikUser") },
                       { QStringLiteral("Z_OPT"), 1 }, { QStringLiteral("ZFLAGS"), 257 },
                       { QStringLiteral("ZTYPE"), 1 }, { QStringLiteral("ZDISPLAYNAME"), textOrNull(u.displayName) },
                       { QStringLiteral("ZGROUPTAG"), textOrNull(u.groupTag) },
                       { QStringLiteral("ZJID"), textOrNull(u.jid) }, { QStringLiteral("ZPPTIMESTAMP"), u.ppTimestamp },
                       { QStringLiteral("ZPPURL"), textOrNull(u.ppUrl) },
                       { QStringLiteral("ZUSERNAME"), textOrNull(u.userName) } },
                u.columns));
    }
    for (const Chat& c : chats) {
        put(QStringLiteral("ZKIKCHAT"),
            merged({ { QStringLiteral("Z_PK"), c.pk }, { QStringLiteral("Z_ENT"), ent("KikChat") },
                       { QStringLiteral("Z_OPT"), 1 }, { QStringLiteral("ZFLAGS"), 274 },
                       { QStringLiteral("ZUSER"), c.user }, { QStringLiteral("ZDATEUPDATED"), c.dateUpdated } },
                c.columns));
    }
    // State and system state depend on the type: 30 and 0 for type 2, 16 and 12 for the others. A
    // message without a stanza id gets one from its key, such as "stanza-100", so that the ids
    // differ between messages.
    for (const Message& m : messages) {
        put(QStringLiteral("ZKIKMESSAGE"),
            merged(
                { { QStringLiteral("Z_PK"), m.pk }, { QStringLiteral("Z_ENT"), ent("KikMessage") },
                    { QStringLiteral("Z_OPT"), 1 }, { QStringLiteral("ZFLAGS"), 0 },
                    { QStringLiteral("ZINTERNALID"), m.internalId },
                    { QStringLiteral("ZSTATE"), m.type == 2 ? 30 : 16 },
                    { QStringLiteral("ZSYSTEMSTATE"), m.type == 2 ? 0 : 12 }, { QStringLiteral("ZTYPE"), m.type },
                    { QStringLiteral("ZUSER"), m.user }, { QStringLiteral("ZRECEIVEDTIMESTAMP"), m.receivedTimestamp },
                    { QStringLiteral("ZTIMESTAMP"), m.timestamp }, { QStringLiteral("ZBODY"), textOrNull(m.body) },
                    { QStringLiteral("ZSTANZAID"),
                        m.stanzaId.isEmpty() ? QStringLiteral("stanza-%1").arg(m.pk) : m.stanzaId },
                    { QStringLiteral("ZRENDERINSTRUCTIONSET"),
                        m.renderInstructions.isEmpty() ? QVariant() : QVariant(m.renderInstructions) } },
                m.columns));
    }
    // The type defaults to 6; flags, state, timestamp and the rest are NULL unless `columns` sets
    // them.
    for (const Attachment& a : attachments) {
        put(QStringLiteral("ZKIKATTACHMENT"),
            merged(
                { { QStringLiteral("Z_PK"), a.pk }, { QStringLiteral("Z_ENT"), ent("KikAttachment") },
                    { QStringLiteral("Z_OPT"), 1 }, { QStringLiteral("ZTYPE"), 6 },
                    { QStringLiteral("ZMESSAGE"), a.message }, { QStringLiteral("ZCONTENT"), textOrNull(a.content) } },
                a.columns));
    }
    // Free rows for whatever table, written without defaults, so Z_ENT and the like have to be
    // given. Without a Z_PK, SQLite picks the key and the row does not count towards Z_MAX.
    for (const Row& r : rows)
        put(r.table, r.values);
    // Inserts directly, as join tables have no Z_PK to track. A table may be omitted as long as
    // its list of pairs is empty.
    auto links
        = [&](const QString& table, const QString& a, const QString& b, const QList<QPair<qint64, qint64>>& pairs) {
              for (const auto& p : pairs)
                  db.insert(table, { { a, p.first }, { b, p.second } });
          };
    links(chatMessagesTable(), QStringLiteral("Z_%1CHAT").arg(chatEnt), QStringLiteral("Z_%1MESSAGES").arg(msgEnt),
        chatMessages);
    links(adminsTable(), QStringLiteral("Z_%1ADMINS").arg(userEnt), QStringLiteral("Z_%1ADMINSINVERSE").arg(userEnt),
        admins);
    links(bansTable(), QStringLiteral("Z_%1BANS").arg(userEnt), QStringLiteral("Z_%1BANSINVERSE").arg(userEnt), bans);
    links(membersTable(), QStringLiteral("Z_%1MEMBERSINVERSE").arg(userEnt), QStringLiteral("Z_%1MEMBERS").arg(userEnt),
        members);

    const QHash<QString, QString> tableOf = {
        { QStringLiteral("KikUser"), QStringLiteral("ZKIKUSER") },
        { QStringLiteral("KikUserExtra"), QStringLiteral("ZKIKUSEREXTRA") },
        { QStringLiteral("KikChat"), QStringLiteral("ZKIKCHAT") },
        { QStringLiteral("KikChatExtra"), QStringLiteral("ZKIKCHATEXTRA") },
        { QStringLiteral("KikMessage"), QStringLiteral("ZKIKMESSAGE") },
        { QStringLiteral("KikAttachment"), QStringLiteral("ZKIKATTACHMENT") },
        { QStringLiteral("KikAttachmentExtra"), QStringLiteral("ZKIKATTACHMENTEXTRA") },
    };
    // Core Data takes the next free key from Z_MAX, so it has to be at least the highest Z_PK in
    // the table. With chats 10 and 11, KikChat gets 11; an entity without rows, or one that has no
    // table above, gets 0.
    for (auto it = entities.constBegin(); it != entities.constEnd(); ++it) {
        const QString table = tableOf.value(it.key());
        db.insert(QStringLiteral("Z_PRIMARYKEY"),
            { { QStringLiteral("Z_ENT"), it.value() }, { QStringLiteral("Z_NAME"), it.key() },
                { QStringLiteral("Z_SUPER"), 0 }, { QStringLiteral("Z_MAX"), maxPk.value(table) } });
    }
    db.exec(QStringLiteral("COMMIT"));
}

// The file is named by the content id alone, without an extension, and may be XML or binary.
void MirrorBuilder::writeDescriptionThrow(const QString& contentId, const QVariant& plist, bool xml) const
{
    writeDataFileThrow(QStringLiteral("attachments/") + contentId, plistBytes(plist, xml));
}

// Stored under the bare content id as well, but in the content manager's folder, and in binary
// form.
void MirrorBuilder::writeMetadataArchiveThrow(
    const QString& contentId, const QString& appId, const QString& fileUrl) const
{
    writeDataFileThrow(
        QStringLiteral("content_manager/metadata_cache/") + contentId, metadataArchive(contentId, appId, fileUrl));
}

void MirrorBuilder::writeContentFileThrow(const QString& name, const QByteArray& bytes) const
{
    writeDataFileThrow(QStringLiteral("content_manager/data_cache/") + name, bytes);
}

void MirrorBuilder::writeProfilePictureThrow(const QString& name, const QByteArray& bytes) const
{
    writeDataFileThrow(QStringLiteral("profpix/") + name, bytes);
}

// The other data writers end here. The folder is worked out on each call from the current `core`,
// missing folders are created, and a file of the same name is replaced. The store need not exist
// yet, so these calls may come before or after writeThrow.
void MirrorBuilder::writeDataFileThrow(const QString& relativePath, const QByteArray& bytes) const
{
    writeFileThrow(dataDir() + QLatin1Char('/') + relativePath, bytes);
}

} // namespace KikFixture
