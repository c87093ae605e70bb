#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// Builds a local chat database for tests: a folder holding vellomarine-kik.db,
// made from the program's schema resource through SQLite's C API, and the
// folders thumbs, prof and files with the files a test names. Times are
// milliseconds since 1970, as the store keeps them.
//
//   LocalDbFixture::LocalDbBuilder b(dir.filePath("Friends"));
//   const qint64 ann = b.addUser("Ann", "ann_x@talk.kik.com");
//   const qint64 chat = b.addChat(ann, 1700000000000);
//   b.addMessage(chat, 1700000000000, "hello");
//   b.prof.insert("ann_x@talk.kik.com", jpegBytes);
//   b.writeThrow();
//
// Every row type lies open as a list, so that a test can write what the
// helpers do not (a member whose user is missing, a link to no message).
// writeThrow throws std::runtime_error.
namespace LocalDbFixture {

struct User
{
    qint64 id = 0;
    QString displayName;
    QString jid;
    QString photoUrl;
    qint64 photoTsMs = 0;
    QString userName;
    bool isGroup = false;
    QString groupTab;
    bool isGroupAdmin = false;
    QByteArray other;
};

struct Member
{
    qint64 groupId = 0;
    qint64 memberId = 0;
    bool isAdmin = false;
    bool isBanned = false;
};

struct Chat
{
    qint64 id = 0;
    qint64 lastTsMs = 0;
    qint64 userId = 0;
    QByteArray other;
};

struct Message
{
    qint64 id = 0;
    qint64 tsMs = 0;
    qint64 recTsMs = 0;
    qint64 targetUser = 0; // 0: none
    QString uid;
    bool isSysmsg = false;
    bool wasMe = false;
    QString body;
    QString contentId;
    QString appId;
    QString subAppId;
    QByteArray renderIns;
    QByteArray attachment; // the tinykv bytes as stored; empty: NULL
    QByteArray other;
};

struct Link
{
    qint64 chatId = 0;
    qint64 messageId = 0;
    qint64 tsMs = 0;
};

class LocalDbBuilder
{
public:
    // The database's folder; it is made by writeThrow.
    explicit LocalDbBuilder(const QString& folder);

    // Helpers that pick the next free id and return it.
    qint64 addUser(const QString& displayName, const QString& jid, bool isGroup = false);
    void addMember(qint64 groupId, qint64 memberId, bool isAdmin = false);
    qint64 addChat(qint64 userId, qint64 lastTsMs);
    // A message with a unique uid, linked to the chat at its own time.
    qint64 addMessage(qint64 chatId, qint64 tsMs, const QString& body, bool wasMe = false, qint64 targetUser = 0);

    void writeThrow() const;

    QString folder;
    QList<User> users;
    QList<Member> members;
    QList<Chat> chats;
    QList<Message> messages;
    QList<Link> links;
    // File name -> contents, written into thumbs, prof and files.
    QMap<QString, QByteArray> thumbs;
    QMap<QString, QByteArray> prof;
    QMap<QString, QByteArray> files;
};

// The store's file name inside a database folder.
QString dbFileName();

} // namespace LocalDbFixture
