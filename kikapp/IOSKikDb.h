#pragma once

#include "chat/AbsKikDb.h"
#include "foundation/DbSchema.h"

#include <QDir>
#include <QHash>
#include <QString>

struct _KikChat;
struct _KikMessage;
struct _KikUser;

// One chat-linked message as the re-ordering pass sees it.
struct IOSKikMsgSortInfo
{
    qint64 msgPk = 0;
    qint64 chatPk = 0;
    qint64 extraPk = 0; // the chat's ZKIKCHATEXTRA row; 0 when it has none
    double timestamp = 0; // ZTIMESTAMP, seconds since 2001
};

// Messages close in both Z_PK (at most 10 apart) and time (at most 60 s) by
// Z_PK, all others by time. Not a strict weak order: sort with boundedSort.
bool compareIOSKikMsgSortInfoAsc(IOSKikMsgSortInfo const& a, IOSKikMsgSortInfo const& b);

// Kik's own Core Data store kik.sqlite inside a mirror folder: Kik's app
// container and its app-group container copied side by side. The group
// preferences choose the data folder (dataPrefix) that holds the store and
// its side files; the entity numbers of Z_PRIMARYKEY name the join tables.
// An adapter serves one thread and one use.
class IOSKikDb : public AbsKikDb
{
public:
    // A join table and its two key columns.
    struct LinkTable
    {
        QString table;
        QString colA;
        QString colB;
    };

    // Reads the group preferences and creates root/"thumbs"; never fails and
    // never opens the store.
    explicit IOSKikDb(const QDir& root);
    ~IOSKikDb() override;

    // Opens dataPrefix + "kik.sqlite" (never creating it), reads the schema,
    // the entity numbers and the join-table names. Returns at once when the
    // store is open; a store that cannot be opened throws and a later call
    // tries again.
    void openCheckThrow() override;
    // Users, group memberships, chats, messages with their attachments and
    // the chat-message links. Entities enter `data` as they are made, so what
    // was loaded before an error stays owned by it.
    void loadDataThrow(KikData& data) override;

    // Sets the message's app_id and fills its attachment hash from the
    // attachment description of its content_id; picture bytes go to
    // thumbsDir under their dashed MD5, at most 16 of them and each name
    // once (the rest is ignored with one warning). Reports and throws nothing.
    void readAttaContentInfo(_KikMessage* message);

    // Writing into the store, the way Kik's own rows look: Z_PK assigned by
    // the store, Z_ENT from the entity numbers, a fixed Z_OPT per table and
    // the companion ...EXTRA rows. Each opens the store first; a null
    // argument gives 0 and writes nothing. Nothing here begins or commits a
    // transaction: the caller does.
    long long findUserThrow(_KikUser const* user);
    long long insertUserThrow(_KikUser const* user);
    // With fixFlags, the first chat row found gets the flags of a group or a
    // person chat as the chat's user is one or the other.
    long long findChatThrow(long long const& userPk, _KikChat const* chat, bool fixFlags);
    long long insertChatThrow(_KikChat const* chat, long long const& userPk);
    long long findMessageThrow(QString const& uid);
    // From here on findMessageThrow answers from memory: every stanza id of
    // the store is read once (the store has no index on ZSTANZAID, so each
    // look-up would read the whole table) and insertMessageThrow adds the
    // ones it writes. For a caller that writes messages through this adapter
    // alone, as the transfer job does.
    void indexStanzaIdsThrow();
    long long insertMessageThrow(_KikMessage const* message);
    void bindChatMessageThrow(long long const& chatPk, long long const& messagePk);

    // Numbers the messages of every chat in order (ZINTERNALID), marks each
    // chat's last message, and brings Z_PRIMARYKEY's counters up to date, in
    // one transaction that also drops and re-creates the message indexes;
    // then compacts the file. A failure leaves the transaction open: closing
    // the adapter discards it, indexes included.
    void updateMsgZSortAndDbStatThrow();

    QDir rootDir;
    QDir thumbsDir;
    DbSchema schema;
    QHash<QString, int> entityNumbers;
    QString dataPrefix;
    QString backupDomain;
    // The group preferences are there but too large to be read: dataPrefix
    // is then the default, which may not be where the store is.
    bool preferencesTooLarge = false;
    // The group preferences as a backup names them: domain and path.
    static QString preferencesBackupPath();
    LinkTable chatMessagesLink;
    LinkTable adminsLink;
    LinkTable bansLink;
    LinkTable membersLink;

private:
    class Reader;

    // rootDir joined with dataPrefix + folder + name, where name comes from
    // outside (a content id, a jid): empty, with a warning, when it would
    // lead outside that folder.
    QString dataPathInside(const QString& folder, const QString& name) const;

    bool m_stanzaIndexed = false;
    // The first row of each stanza id, as the look-up query finds it.
    QHash<QString, long long> m_stanzaIds;
};

// The keys and values, as texts, of a keyed archive of one string-keyed
// NSDictionary laid out as Kik's metadata cache lays it out: $objects[1]
// holds "NS.keys" (n entries), the keys follow at $objects[2..n+1] and their
// values at [n+2..2n+1]. Empty when the file is missing or laid out otherwise.
QHash<QString, QString> readNSStringKeyedArchiver(QString const& path);
