#include "kikapp/IOSKikDb.h"

#include "chat/BoundedSort.h"

#include <QList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The message indexes on the columns the pass rewrites, with the text that
// re-creates each.
const struct
{
    const char* name;
    const char* create;
} kMessageIndexes[] = {
    { "ZKIKMESSAGE_ZINTERNALID_INDEX", "CREATE INDEX ZKIKMESSAGE_ZINTERNALID_INDEX ON ZKIKMESSAGE (ZINTERNALID)" },
    { "ZKIKMESSAGE_ZCHATEXTRA_INDEX", "CREATE INDEX ZKIKMESSAGE_ZCHATEXTRA_INDEX ON ZKIKMESSAGE (ZCHATEXTRA)" },
    { "ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX",
        "CREATE INDEX ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX ON ZKIKMESSAGE (ZLASTMESSAGECHAT)" },
};

// Z_PRIMARYKEY's counter of each entity and the table it counts.
const struct
{
    const char* table;
    const char* entity;
} kCounters[] = {
    { "ZKIKATTACHMENT", "KikAttachment" },
    { "ZKIKATTACHMENTEXTRA", "KikAttachmentExtra" },
    { "ZKIKCHAT", "KikChat" },
    { "ZKIKCHATEXTRA", "KikChatExtra" },
    { "ZKIKMESSAGE", "KikMessage" },
    { "ZKIKUSER", "KikUser" },
    { "ZKIKUSEREXTRA", "KikUserExtra" },
};

} // namespace

bool compareIOSKikMsgSortInfoAsc(IOSKikMsgSortInfo const& a, IOSKikMsgSortInfo const& b)
{
    // |a - b| without signed overflow.
    const quint64 d = a.msgPk >= b.msgPk ? quint64(a.msgPk) - quint64(b.msgPk) : quint64(b.msgPk) - quint64(a.msgPk);
    if (d <= 10 && std::fabs(a.timestamp - b.timestamp) <= 60.0)
        return a.msgPk < b.msgPk;
    return a.timestamp < b.timestamp;
}

namespace {

// The rows of one pass: a message's new number and, for a chat's last
// message, its chat and extra row; a chat's last message and its time.
struct MessageUpdate
{
    long long pk;
    int internalId;
    bool last; // the chat's last message: it points to its chat and extra row
    long long extraPk; // 0: NULL
    long long chatPk;
};

struct ChatUpdate
{
    long long chatPk;
    long long lastPk;
    double timestamp;
    long long extraPk;
};

// Every chat-linked message with its chat's extra row, by chat.
QHash<long long, QList<IOSKikMsgSortInfo>> chatMessagesThrow(IOSKikDb& db)
{
    static const QString cPk = QStringLiteral("Z_PK");
    static const QString cExtra = QStringLiteral("extra_id");
    static const QString cTimestamp = QStringLiteral("ZTIMESTAMP");
    const IOSKikDb::LinkTable& link = db.chatMessagesLink;
    Sqlite3Cursor cur = db.queryThrow(Sqlite3Sql(QStringLiteral("select m.Z_PK, m.ZTIMESTAMP, cm.") + link.colA
        + QStringLiteral(", e.Z_PK as extra_id from zkikmessage as m inner join ") + link.table
        + QStringLiteral(" as cm on m.z_pk=cm.") + link.colB + QStringLiteral(" left join zkikchatextra as e on cm.")
        + link.colA + QStringLiteral("=e.ZCHAT")));
    QHash<long long, QList<IOSKikMsgSortInfo>> chats;
    while (cur.moveNext()) {
        IOSKikMsgSortInfo r;
        r.msgPk = cur.getInt64(cPk);
        r.chatPk = cur.getInt64(link.colA);
        r.extraPk = cur.getInt64(cExtra);
        r.timestamp = cur.getDouble(cTimestamp);
        chats[r.chatPk].append(r);
    }
    return chats;
}

// Each chat's messages in order, numbered. The rows go out in Z_PK order,
// not chat by chat: in hash order the updates touch the table's pages at
// random and a large store outgrows SQLite's page cache. A stable sort keeps
// the chats' order for a message linked to more than one chat, so the last
// chat still has the last word.
void numberMessages(QHash<long long, QList<IOSKikMsgSortInfo>>& chats, std::vector<MessageUpdate>& messages,
    std::vector<ChatUpdate>& lastOfChat)
{
    lastOfChat.reserve(size_t(chats.size()));
    for (auto it = chats.begin(); it != chats.end(); ++it) {
        QList<IOSKikMsgSortInfo>& list = it.value();
        boundedSort(list, compareIOSKikMsgSortInfoAsc);
        const IOSKikMsgSortInfo last = list.last();
        for (int i = 0; i < list.size(); ++i) {
            const IOSKikMsgSortInfo& r = list.at(i);
            // A chat without an extra row has none to point to.
            if (r.msgPk == last.msgPk)
                messages.push_back({ r.msgPk, i, true, last.extraPk > 0 ? last.extraPk : 0, last.chatPk });
            else
                messages.push_back({ r.msgPk, i, false, 0, 0 });
        }
        lastOfChat.push_back({ last.chatPk, last.msgPk, last.timestamp, last.extraPk });
    }
    std::stable_sort(
        messages.begin(), messages.end(), [](const MessageUpdate& a, const MessageUpdate& b) { return a.pk < b.pk; });
    std::sort(lastOfChat.begin(), lastOfChat.end(),
        [](const ChatUpdate& a, const ChatUpdate& b) { return a.chatPk < b.chatPk; });
}

void writeMessagesThrow(IOSKikDb& db, const std::vector<MessageUpdate>& messages)
{
    for (const MessageUpdate& u : messages) {
        Sqlite3Sql sql("update ZKIKMESSAGE set ZINTERNALID=?, ZCHATEXTRA=?, ZLASTMESSAGECHAT=? where Z_PK=?");
        sql.addIntParam(u.internalId);
        if (u.extraPk > 0)
            sql.addInt64Param(u.extraPk);
        else
            sql.addNullParam();
        if (u.last)
            sql.addInt64Param(u.chatPk);
        else
            sql.addNullParam();
        sql.addInt64Param(u.pk);
        db.executeThrow(sql);
    }
}

void writeChatsThrow(IOSKikDb& db, const std::vector<ChatUpdate>& lastOfChat)
{
    for (const ChatUpdate& c : lastOfChat) {
        Sqlite3Sql chat("update ZKIKCHAT set ZLASTMESSAGE=?, ZDATEUPDATED=? where Z_PK=?");
        chat.addInt64Param(c.lastPk);
        chat.addDoubleParam(c.timestamp);
        chat.addInt64Param(c.chatPk);
        db.executeThrow(chat);
        if (c.extraPk > 0) {
            Sqlite3Sql extra("update ZKIKCHATEXTRA set ZLASTSEENMESSAGE=? where Z_PK=?");
            extra.addInt64Param(c.lastPk);
            extra.addInt64Param(c.extraPk);
            db.executeThrow(extra);
        }
    }
}

void writeCountersThrow(IOSKikDb& db)
{
    for (const auto& counter : kCounters) {
        if (db.schema.containsTable(QLatin1String(counter.table)))
            db.executeThrow(Sqlite3Sql(QStringLiteral("update Z_PRIMARYKEY set Z_MAX=(select max(Z_PK) from %1) "
                                                      "where Z_NAME='%2'")
                                           .arg(QLatin1String(counter.table), QLatin1String(counter.entity))));
    }
}

} // namespace

void IOSKikDb::updateMsgZSortAndDbStatThrow()
{
    openCheckThrow();
    QHash<long long, QList<IOSKikMsgSortInfo>> chats = chatMessagesThrow(*this);

    // Everything from the index drops to their re-creation lies in one
    // transaction: a pass that fails leaves the store as it was, indexes
    // included, once the connection is closed.
    beginTran();
    for (const auto& index : kMessageIndexes) {
        if (!schema.indexSql(QLatin1String(index.name)).isEmpty())
            executeThrow(Sqlite3Sql(QStringLiteral("drop index ") + QLatin1String(index.name)));
    }
    std::vector<MessageUpdate> messages;
    std::vector<ChatUpdate> lastOfChat;
    numberMessages(chats, messages, lastOfChat);
    writeMessagesThrow(*this, messages);
    writeChatsThrow(*this, lastOfChat);
    writeCountersThrow(*this);
    for (const auto& index : kMessageIndexes) {
        if (!schema.indexSql(QLatin1String(index.name)).isEmpty())
            executeThrow(Sqlite3Sql(index.create));
    }
    commitTran();
    executeThrow(Sqlite3Sql("VACUUM"));
}
