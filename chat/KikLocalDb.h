#pragma once

#include "chat/AbsKikDb.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>

#include <functional>
#include <memory>

struct _KikMember;
struct _KikChat;
struct _KikMessage;
struct _KikUser;

// The program's own chat store: one folder holding vellomarine-kik.db and the
// picture and attachment folders that belong to its rows. Chats from any
// source are merged into it without duplicates: users are matched by jid,
// chats by their user row, messages by uid and links by chat and message.
// Nothing here begins or commits a transaction; the caller does.
class KikLocalDb : public AbsKikDb
{
public:
    // Touches nothing on disk: the first operation opens or creates the store.
    explicit KikLocalDb(const QDir& folder);
    ~KikLocalDb() override;

    void openCheckThrow() override;
    void loadDataThrow(KikData& data) override;

    // Whether the open store's file was deleted, moved or replaced since it
    // was opened: what is written into it then reaches no one.
    bool storeMovedThrow();

    long long findUserThrow(const _KikUser* user);
    long long insertUserThrow(const _KikUser* user);
    void saveMemberThrow(const long long& groupId, const _KikMember& member);
    long long findChatThrow(const long long& userId);
    long long insertChatThrow(const long long& userId, const _KikChat* chat);
    long long findMsgThrow(const QString& uid);
    long long insertMsgThrow(const _KikMessage* msg);
    void bindChatMsgThrow(const long long& chatId, const long long& msgId, const QDateTime& ts);
    // The same with the sent time as Unix milliseconds.
    void bindChatMsgThrow(const long long& chatId, const long long& msgId, qint64 tsMs);
    void updateChatLastTSThrow();

    // findMsgThrow and bindChatMsgThrow for a run over many messages: each
    // statement is prepared once for the run and bound again per message.
    // A message that is stored already costs one look-up and one ignored
    // insert, and building the wrapper's statement and cursor for each of
    // them cost about as much as SQLite's own work. Made after the store is
    // open and ended before it closes, on the thread that uses the store.
    class MessageRun
    {
    public:
        explicit MessageRun(KikLocalDb& db);
        ~MessageRun();

        long long findMsgThrow(const QString& uid);
        void bindChatMsgThrow(long long chatId, long long msgId, qint64 tsMs);

    private:
        struct Finalize
        {
            void operator()(sqlite3_stmt* stmt) const;
        };
        using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

        Statement prepareThrow(const char* sql);
        // Resets stmt (when given) and throws the failure of sql.
        [[noreturn]] void failThrow(const char* sql, sqlite3_stmt* stmt, int rc);
        // Binds uid as the look-up's text: its UTF-8 in m_uid, which outlives
        // the binding.
        int bindUid(const QString& uid);

        KikLocalDb& m_db;
        QByteArray m_uid;
        Statement m_findMsg;
        Statement m_bindChatMsg;

        Q_DISABLE_COPY_MOVE(MessageRun)
    };

    // The deletes of the window's flows, inside the caller's transaction.
    // Messages by uid (every row with one of them goes), then the links to
    // messages that are gone, the chats left without links and the chats'
    // times.
    void deleteMessagesThrow(const QStringList& uids);
    // One chat row with its links, then the messages no chat links to any more.
    void deleteChatThrow(long long chatRow);

    // The texts of the statements above and of the loads, so that their plans
    // can be looked at.
    struct Sql
    {
        static const char* const messageIndex;
        static const char* const findMessage;
        static const char* const linkMessage;
        static const char* const deleteMessageByUid;
        static const char* const deleteUnlinkedLinks;
        static const char* const deleteEmptyChats;
        static const char* const updateChatLastTs;
        static const char* const deleteChat;
        static const char* const deleteChatLinks;
        static const char* const deleteUnlinkedMessages;
    };

    // The store's database file in a database's folder.
    static QString storeFile(const QDir& folder);

    // The file a name from the store's rows stands for inside one of its
    // folders; empty when the name would lead outside that folder.
    static QString pathInside(const QDir& folder, const QString& name);

    // Called by each of the deletes above as it goes with the share of its
    // work done (rising, 1 to 100; at most once per percent).
    std::function<void(int percent)> changeProgress;

    // A store that the program already lists: when its file is gone (its
    // folder deleted elsewhere), opening it fails with goneText() instead of
    // making it again, empty. Set before the first operation.
    bool mustExist = false;
    // The refusal: the database's name and its folder.
    QString goneText() const;

    QDir root;
    QDir thumbs;
    QDir prof;
    QDir files;

private:
    class Reader;

    // openCheckThrow, opening an existing file in the mode given.
    void openCheckThrow(int existingFileMode);

    void createSchemaThrow(const QString& dbPath);
    void addMissingIndexes();
    void reportChange(int percent);
    // Runs sql (its leading parameters, then a first and last id) over the
    // ids rangeSql gives as lo and hi, in ranges, telling the progress from
    // `from` to `to` as the ranges are done.
    void deleteInRangesThrow(const char* sql, const QList<qint64>& leading, const char* rangeSql,
        const QList<qint64>& rangeParams, int from, int to);

    int m_changeShown = 0;
};
