/*
 * Looks up and inserts users, chats and messages in Kik's SQLite store, and links chats to their
 * messages. Keys pass from step to step: a chat needs its user's Z_PK, and bindChatMessageThrow
 * needs those of both chat and message. The finds return 0 for no match; the inserts return the
 * new Z_PK, or 0 for null input. An insert does not look for an earlier row of the same record, so
 * the matching find comes first.
 */
#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "chat/KikOrdering.h"

namespace {

// Kik's times: whole seconds since 2001 as a real, by the Qt 4 rule of
// whole unsigned Unix seconds.
double kikTime(const QDateTime& dt) { return dt21FromUnixepochSecs(int(dtToTime_t(dt))); }

// The display name without the code units above U+007F (so characters
// outside the Basic Multilingual Plane go too), upper-cased.
QString asciiName(const QString& name)
{
    QString out;
    out.reserve(name.size());
    // A precomposed é is one unit above U+007F and is dropped, so "José" gives "JOS". A name with
    // no ASCII at all gives an empty string.
    for (const QChar c : name) {
        if (c.unicode() <= 0x7F)
            out.append(c);
    }
    return out.toUpper();
}

} // namespace

long long IOSKikDb::findUserThrow(_KikUser const* user)
{
    openCheckThrow();
    if (!user)
        return 0;
    Sqlite3Sql sql("select Z_PK from ZKIKUSER where ZJID=? limit 1");
    sql.addTextParam(user->jid);
    Sqlite3Cursor cur = queryThrow(sql);
    return cur.moveNext() ? cur.getInt64(QStringLiteral("Z_PK")) : 0;
}

long long IOSKikDb::insertUserThrow(_KikUser const* user)
{
    openCheckThrow();
    if (!user)
        return 0;
    // Both the user row and its extra row get this value, so it is worked out once.
    const int flags = user->is_group ? 9 : 257;
    Sqlite3Row row;
    row.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikUser")));
    row.setVal(QStringLiteral("Z_OPT"), 2);
    row.setVal(QStringLiteral("ZFLAGS"), flags);
    row.setVal(QStringLiteral("ZINTERNALID"), 0);
    row.setVal(QStringLiteral("ZPRESENCE"), 1);
    row.setVal(QStringLiteral("ZTYPE"), 1);
    row.setVal(QStringLiteral("ZDISPLAYNAME"), user->display_name);
    row.setVal(QStringLiteral("ZDISPLAYNAMEASCII"), asciiName(user->display_name));
    if (!user->group_tab.isEmpty())
        row.setVal(QStringLiteral("ZGROUPTAG"), user->group_tab);
    row.setVal(QStringLiteral("ZJID"), user->jid);
    // Milliseconds since 1970, as Kik keeps them and the loader reads them;
    // the VARCHAR column stores the integer as its digits.
    if (user->photo_ts.isValid())
        row.setVal(QStringLiteral("ZPPTIMESTAMP"), qlonglong(user->photo_ts.toMSecsSinceEpoch()));
    row.setVal(QStringLiteral("ZPPURL"), user->photo_url);
    row.setVal(QStringLiteral("ZUSERNAME"), user->user_name);
    executeThrow(row.insertSql(QStringLiteral("ZKIKUSER"), {}));
    // Read before the extra row is inserted, since that insert replaces the connection's last row
    // id.
    const qint64 u = lastInsertId();

    Sqlite3Row extra;
    extra.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikUserExtra")));
    extra.setVal(QStringLiteral("Z_OPT"), 7);
    extra.setVal(QStringLiteral("ZLOCALFLAGS"), flags);
    extra.setVal(QStringLiteral("ZUSER"), qlonglong(u));
    executeThrow(extra.insertSql(QStringLiteral("ZKIKUSEREXTRA"), {}));
    const qint64 e = lastInsertId();
    // The two rows point at each other. The extra row's key exists only after its insert, so the
    // user row gets its ZEXTRA in a second step.
    Sqlite3Sql link("update ZKIKUSER set ZEXTRA=? where Z_PK=?");
    link.addInt64Param(e);
    link.addInt64Param(u);
    executeThrow(link);
    return u;
}

// Finds the chat by its user and takes the first row. With fixFlags it also corrects a stored
// ZFLAGS that does not fit the user's kind; a null chat or user skips only that correction.
long long IOSKikDb::findChatThrow(long long const& userPk, _KikChat const* chat, bool fixFlags)
{
    openCheckThrow();
    Sqlite3Sql sql("select Z_PK,ZFLAGS from ZKIKCHAT where ZUSER=?");
    sql.addInt64Param(userPk);
    Sqlite3Cursor cur = queryThrow(sql);
    if (!cur.moveNext())
        return 0;
    const qint64 c = cur.getInt64(QStringLiteral("Z_PK"));
    if (fixFlags && chat && chat->user) {
        // The same pair that insertChatThrow writes; change both together. A group's chat stored
        // with 274 is rewritten to 275, and one already at 275 costs no update.
        const int want = chat->user->is_group ? 275 : 274;
        if (cur.getInt(QStringLiteral("ZFLAGS")) != want) {
            Sqlite3Sql fix("update ZKIKCHAT set ZFLAGS=? where Z_PK=?");
            fix.addIntParam(want);
            fix.addInt64Param(c);
            executeThrow(fix);
        }
    }
    return c;
}

// userPk must be the key of a stored user: the closing update of ZKIKUSER matches by it, and an
// update that matches no row raises no error.
long long IOSKikDb::insertChatThrow(_KikChat const* chat, long long const& userPk)
{
    openCheckThrow();
    if (!chat || !chat->user)
        return 0;
    Sqlite3Row row;
    row.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikChat")));
    row.setVal(QStringLiteral("Z_OPT"), 3);
    row.setVal(QStringLiteral("ZFLAGS"), chat->user->is_group ? 275 : 274);
    row.setVal(QStringLiteral("ZUSER"), qlonglong(userPk));
    executeThrow(row.insertSql(QStringLiteral("ZKIKCHAT"), {}));
    const qint64 c = lastInsertId();

    Sqlite3Row extra;
    extra.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikChatExtra")));
    extra.setVal(QStringLiteral("Z_OPT"), 10);
    extra.setVal(QStringLiteral("ZCHAT"), qlonglong(c));
    executeThrow(extra.insertSql(QStringLiteral("ZKIKCHATEXTRA"), {}));
    const qint64 e = lastInsertId();
    Sqlite3Sql toExtra("update ZKIKCHAT set ZEXTRA=? where Z_PK=?");
    toExtra.addInt64Param(e);
    toExtra.addInt64Param(c);
    executeThrow(toExtra);
    // The user's link back to the chat, the counterpart of the ZUSER set above.
    Sqlite3Sql toChat("update ZKIKUSER set ZCHATUSER=? where Z_PK=?");
    toChat.addInt64Param(c);
    toChat.addInt64Param(userPk);
    executeThrow(toChat);
    return c;
}

// Queries the table until indexStanzaIdsThrow has run, then answers from memory. A miss in memory
// returns 0 with no second look in the table, so message rows added later must also enter
// m_stanzaIds.
long long IOSKikDb::findMessageThrow(QString const& uid)
{
    openCheckThrow();
    // An empty id is left to the query: the memory holds only real ones.
    if (m_stanzaIndexed && !uid.isEmpty())
        return m_stanzaIds.value(uid, 0);
    Sqlite3Sql sql("select Z_PK from ZKIKMESSAGE where ZSTANZAID=?");
    sql.addTextParam(uid);
    Sqlite3Cursor cur = queryThrow(sql);
    return cur.moveNext() ? cur.getInt64(QStringLiteral("Z_PK")) : 0;
}

void IOSKikDb::indexStanzaIdsThrow()
{
    openCheckThrow();
    QHash<QString, long long> ids;
    Sqlite3Cursor cur = queryThrow(Sqlite3Sql(
        "select Z_PK,ZSTANZAID from ZKIKMESSAGE where ZSTANZAID is not null and ZSTANZAID<>'' order by Z_PK"));
    while (cur.moveNext()) {
        const QString id = cur.getText(QStringLiteral("ZSTANZAID"));
        // Rows come in Z_PK order, so the lowest key wins for a repeated id: with rows 12 and 40
        // sharing one, 12 is kept.
        if (!ids.contains(id))
            ids.insert(id, cur.getInt64(QStringLiteral("Z_PK")));
    }
    // Replaced only after the whole read, so a query that throws leaves the earlier index and its
    // flag as they were.
    m_stanzaIds = std::move(ids);
    m_stanzaIndexed = true;
}

// Writes the message, its sender if not yet stored, and any attachment rows. The chat link is left
// to bindChatMessageThrow, and ZINTERNALID and the last-message columns to
// updateMsgZSortAndDbStatThrow, which reaches only linked messages.
long long IOSKikDb::insertMessageThrow(_KikMessage const* message)
{
    openCheckThrow();
    if (!message)
        return 0;
    const bool sent = message->was_me;
    const bool hasContent = !message->content_id.isEmpty();
    Sqlite3Row row;
    row.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikMessage")));
    row.setVal(QStringLiteral("Z_OPT"), 3);
    row.setVal(QStringLiteral("ZFLAGS"), hasContent ? 4 : 0);
    row.setVal(QStringLiteral("ZSTATE"), sent ? 30 : 16);
    row.setVal(QStringLiteral("ZSYSTEMSTATE"), sent ? 0 : 12);
    row.setVal(QStringLiteral("ZTYPE"), sent ? 2 : 1);
    // Without a target_user, ZUSER stays out of the insert.
    if (message->target_user) {
        qint64 sender = findUserThrow(message->target_user);
        if (!sender)
            sender = insertUserThrow(message->target_user);
        row.setVal(QStringLiteral("ZUSER"), qlonglong(sender));
    }
    // A message without a valid receive time takes its own timestamp for both columns.
    row.setVal(
        QStringLiteral("ZRECEIVEDTIMESTAMP"), kikTime(message->rec_ts.isValid() ? message->rec_ts : message->ts));
    row.setVal(QStringLiteral("ZTIMESTAMP"), kikTime(message->ts));
    // A message with a content id carries no body; the id goes into the attachment row instead.
    if (!hasContent)
        row.setVal(QStringLiteral("ZBODY"), message->body);
    row.setVal(QStringLiteral("ZSTANZAID"), message->uid);
    if (!message->render_ins.isEmpty())
        row.setVal(QStringLiteral("ZRENDERINSTRUCTIONSET"), message->render_ins);
    executeThrow(row.insertSql(QStringLiteral("ZKIKMESSAGE"), {}));
    const qint64 m = lastInsertId();
    // An id already known keeps its earlier key, the same rule as in indexStanzaIdsThrow.
    if (m_stanzaIndexed && !message->uid.isEmpty() && !m_stanzaIds.contains(message->uid))
        m_stanzaIds.insert(message->uid, m);

    // The attachment is only tested for being empty; its bytes are not stored here.
    if (hasContent && !message->attachment.isEmpty()) {
        Sqlite3Row atta;
        atta.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikAttachment")));
        atta.setVal(QStringLiteral("Z_OPT"), 1);
        atta.setVal(QStringLiteral("ZFLAGS"), 4);
        atta.setVal(QStringLiteral("ZINTERNALID"), 0);
        atta.setVal(QStringLiteral("ZRETRYCOUNT"), 0);
        atta.setVal(QStringLiteral("ZSTATE"), 0);
        atta.setVal(QStringLiteral("ZTYPE"), 6);
        atta.setVal(QStringLiteral("ZMESSAGE"), qlonglong(m));
        atta.setVal(QStringLiteral("ZTIMESTAMP"), kikTime(message->ts));
        atta.setVal(QStringLiteral("ZCONTENT"), message->content_id);
        executeThrow(atta.insertSql(QStringLiteral("ZKIKATTACHMENT"), {}));
        const qint64 a = lastInsertId();

        Sqlite3Row extra;
        extra.setVal(QStringLiteral("Z_ENT"), entityNumbers.value(QStringLiteral("KikAttachmentExtra")));
        extra.setVal(QStringLiteral("Z_OPT"), 1);
        extra.setVal(QStringLiteral("ZATTACHMENT"), qlonglong(a));
        executeThrow(extra.insertSql(QStringLiteral("ZKIKATTACHMENTEXTRA"), {}));
        const qint64 x = lastInsertId();
        Sqlite3Sql toExtra("update ZKIKATTACHMENT set ZEXTRA=? where Z_PK=?");
        toExtra.addInt64Param(x);
        toExtra.addInt64Param(a);
        executeThrow(toExtra);
    }
    return m;
}

void IOSKikDb::bindChatMessageThrow(long long const& chatPk, long long const& messagePk)
{
    openCheckThrow();
    // Table and column names cannot be bound as parameters, so they are joined into the text. colA
    // holds the chat and colB the message, as the sorting pass reads them.
    Sqlite3Sql sql(QStringLiteral("replace into ") + chatMessagesLink.table + QLatin1Char('(') + chatMessagesLink.colA
        + QLatin1Char(',') + chatMessagesLink.colB + QStringLiteral(") values(?,?)"));
    sql.addInt64Param(chatPk);
    sql.addInt64Param(messagePk);
    executeThrow(sql);
}
