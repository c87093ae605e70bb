#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>

#include <optional>

// Builds mirrors of Kik's two containers for tests: the Core Data store
// kik.sqlite with its tables and join tables, the group preferences that
// choose the data folder, attachment descriptions, metadata archives, content
// files and profile pictures. Written from the formats with libplist and
// SQLite's C API, sharing nothing with the adapter, so that it judges it.
//
//   KikFixture::MirrorBuilder b(dir.path());
//   b.core = QStringLiteral("abc");                 // cores/private/abc/; nullopt: Documents/
//   b.users.append({1, QStringLiteral("me@talk.kik.com")});
//   b.chats.append({10, 1});
//   b.messages.append({100, 2, 1.0e8});
//   b.chatMessages.append({10, 100});
//   b.writeThrow();
//   b.writeDescriptionThrow(QStringLiteral("cid"), KikFixture::Description{}.toPlist(QStringLiteral("cid")));
//
// Column values are QVariants: QString is stored as text, QByteArray as a
// BLOB, integers as integers, double as a real, and a null QVariant as NULL.
// Every builder function throws std::runtime_error.
namespace KikFixture {

// Z_PRIMARYKEY's entity numbers used unless told otherwise.
QMap<QString, int> defaultEntities(); // KikAttachment 1, KikChat 2, KikChatExtra 3,
                                      // KikAttachmentExtra 4, KikMessage 5, KikUser 8, KikUserExtra 9

using Columns = QList<QPair<QString, QVariant>>;

struct User
{
    User(qint64 pk = 0, const QString& jid = QString(), const QString& displayName = QString())
        : pk(pk)
        , jid(jid)
        , displayName(displayName)
    {
    }

    qint64 pk = 0;
    QString jid;
    QString displayName;
    QString userName;
    QString groupTag;
    QString ppUrl;
    // ZPPTIMESTAMP as stored; Kik's own rows hold milliseconds since 1970 as
    // the digits of a VARCHAR. Null: NULL.
    QVariant ppTimestamp;
    Columns columns; // further columns, or other values for the ones above
};

struct Chat
{
    Chat(qint64 pk = 0, const QVariant& user = QVariant(), double dateUpdated = 0)
        : pk(pk)
        , user(user)
        , dateUpdated(dateUpdated)
    {
    }

    qint64 pk = 0;
    QVariant user; // ZUSER; null: NULL
    double dateUpdated = 0; // ZDATEUPDATED, seconds since 2001
    Columns columns;
};

struct Message
{
    Message(qint64 pk = 0, int type = 1, double timestamp = 0, const QVariant& user = QVariant(),
        const QString& body = QString())
        : pk(pk)
        , type(type)
        , timestamp(timestamp)
        , user(user)
        , body(body)
    {
    }

    qint64 pk = 0;
    int type = 1; // ZTYPE: 1 received, 2 sent
    double timestamp = 0; // ZTIMESTAMP, seconds since 2001
    QVariant user; // ZUSER (the sender in a group); null: NULL
    QString body;
    QString stanzaId; // empty: "stanza-<pk>"
    qint64 internalId = 0;
    QVariant receivedTimestamp; // null: NULL
    QByteArray renderInstructions; // empty: NULL
    Columns columns;
};

struct Attachment
{
    Attachment(qint64 pk = 0, qint64 message = 0, const QString& content = QString())
        : pk(pk)
        , message(message)
        , content(content)
    {
    }

    qint64 pk = 0;
    qint64 message = 0; // ZMESSAGE
    QString content; // ZCONTENT, the content id
    Columns columns;
};

// Any other row (the ...EXTRA tables, Z_METADATA): table and values.
struct Row
{
    QString table;
    Columns values;
};

// The attachment description (a property list whose root is a dictionary).
// Keys whose list is empty are left out, except "image" and "string".
struct Description
{
    std::optional<QString> appId = QStringLiteral("com.kik.ext.camera");
    QList<QPair<QString, QByteArray>> images; // "image": name and picture bytes
    QList<QPair<QString, QString>> strings; // "string": name and value
    QList<QPair<QString, QString>> extras; // "extra": key and val
    std::optional<QVariantList> uris; // "uri": a list of QVariantMaps of strings

    // As a QVariantMap for plistBytes(); "id" is the content id.
    QVariantMap toPlist(const QString& contentId) const;
};

// A property list of a QVariant tree: QVariantMap is a dictionary,
// QVariantList an array, QString a string, QByteArray data, bool a boolean,
// integers integers, double a real.
QByteArray plistBytes(const QVariant& value, bool xml);

// The metadata archive Kik keeps per attachment: an NSKeyedArchiver binary
// property list of one NSDictionary whose keys contentID, data, appID, state,
// fileURL, progress lie at $objects[2..7] and their values at [8..13].
QByteArray metadataArchive(const QString& contentId, const QString& appId, const QString& fileUrl);

class MirrorBuilder
{
public:
    // The mirror root (Kik's app and group containers side by side); made
    // with its parents when missing.
    explicit MirrorBuilder(const QString& root);

    // The active core: the group preferences name it in "kik.cores" and the
    // store lies in cores/private/<core>/. nullopt: no preferences file and
    // the store in Documents/.
    std::optional<QString> core;
    // Raw bytes for the preferences file instead (written also without core).
    std::optional<QByteArray> preferences;

    QMap<QString, int> entities = defaultEntities();
    QList<User> users;
    QList<Chat> chats;
    QList<Message> messages;
    QList<Attachment> attachments;
    QList<Row> rows;
    QList<QPair<qint64, qint64>> chatMessages; // (chat, message)
    QList<QPair<qint64, qint64>> admins; // (administrator, group)
    QList<QPair<qint64, qint64>> bans; // (banned user, group)
    QList<QPair<qint64, qint64>> members; // (group, member)

    // Appends a row and gives it back for further values.
    User& addUser(qint64 pk, const QString& jid, const QString& displayName = QString());
    Chat& addChat(qint64 pk, const QVariant& user, double dateUpdated = 0);
    Message& addMessage(
        qint64 pk, int type, double timestamp, const QVariant& user = QVariant(), const QString& body = QString());
    Attachment& addAttachment(qint64 pk, qint64 message, const QString& content);

    // Left out of the schema: "TABLE.COLUMN" entries and whole tables.
    QSet<QString> omitColumns;
    QSet<QString> omitTables;
    // Which of ZKIKMESSAGE_ZINTERNALID_INDEX, ZKIKMESSAGE_ZCHATEXTRA_INDEX and
    // ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX the store has.
    QSet<QString> messageIndexes = allMessageIndexes();
    static QSet<QString> allMessageIndexes();

    // The join tables' names and key columns for the current entity numbers.
    QString chatMessagesTable() const; // Z_<chat>MESSAGES (Z_<chat>CHAT, Z_<message>MESSAGES)
    QString adminsTable() const; // Z_<user>ADMINSINVERSE (Z_<user>ADMINS, Z_<user>ADMINSINVERSE)
    QString bansTable() const; // Z_<user>BANSINVERSE (Z_<user>BANS, Z_<user>BANSINVERSE)
    QString membersTable() const; // Z_<user>MEMBERS (Z_<user>MEMBERSINVERSE, Z_<user>MEMBERS)

    QString root() const { return m_root; }
    // "cores/private/<core>/" or "Documents/".
    QString dataPrefix() const;
    QString dataDir() const; // root + dataPrefix, no closing slash
    QString storePath() const;

    // Writes the preferences and the store (replacing an older one). Rows
    // are inserted in list order, Z_MAX is the largest Z_PK of each table.
    void writeThrow() const;

    // Side files under dataDir(), written at once (folders made as needed).
    void writeDescriptionThrow(const QString& contentId, const QVariant& plist, bool xml = false) const;
    void writeMetadataArchiveThrow(const QString& contentId, const QString& appId, const QString& fileUrl) const;
    void writeContentFileThrow(const QString& name, const QByteArray& bytes) const;
    // "profpix/" + name, for instance "orig_" + jid or "thumb_" + jid.
    void writeProfilePictureThrow(const QString& name, const QByteArray& bytes) const;
    // Any file below dataDir().
    void writeDataFileThrow(const QString& relativePath, const QByteArray& bytes) const;

private:
    QString m_root;
};

} // namespace KikFixture
