#pragma once

#include "chat/AbsKikDb.h"

#include <QDateTime>
#include <QDir>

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

    // The file a name from the store's rows stands for inside one of its
    // folders; empty when the name would lead outside that folder.
    static QString pathInside(const QDir& folder, const QString& name);

    QDir root;
    QDir thumbs;
    QDir prof;
    QDir files;

private:
    void createSchemaThrow(const QString& dbPath);
};
