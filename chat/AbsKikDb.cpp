/*
 * Holds what the readers of a chat store share: table reads and statements that open the database
 * first, progress with cancelling, and the linking of loaded entities. A row count from
 * countThrowless can size a LoadPass, whose ask() turns the rows done into a percent for
 * loadProgress. The linking helpers store plain pointers and take no ownership.
 */
#include "chat/AbsKikDb.h"

#include "chat/KikData.h"

#include <stdexcept>

AbsKikDb::~AbsKikDb() = default;

QList<Sqlite3Row> AbsKikDb::tableRowsThrow(QString table)
{
    openCheckThrow();
    // The caller passes one of the store's own table names.
    Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select * from %1").arg(table)));
    QList<Sqlite3Row> rows;
    while (cur.moveNext())
        rows.append(cur.getRow());
    return rows;
}

void AbsKikDb::runSqlThrow(const Sqlite3Sql& sql)
{
    openCheckThrow();
    executeThrow(sql);
}

// The && chain ends at the first false, so later tables are not read; the result is dropped and
// the caller isn't told.
void AbsKikDb::readTables(TableReader& reader)
{
    // Users, their groups' members, the chats with them, the messages, then
    // which chat lists which message.
    (void)(reader.users() && reader.members() && reader.chats() && reader.messages() && reader.links());
}

// At least one row, since ask() divides by it and an uncountable table gives 0.
AbsKikDb::LoadPass::LoadPass(const AbsKikDb& db, qint64 rows, int from, int span)
    : m_db(db)
    , m_rows(qMax<qint64>(1, rows))
    , m_from(from)
    , m_span(span)
{
}

bool AbsKikDb::LoadPass::ask() const
{
    if (!m_db.loadProgress)
        return true;
    // With from 20, span 30 and 4000 rows, 2048 done gives 20 + 15 = 35. The qMin holds the
    // percent at from + span when more rows come than were counted.
    return m_db.loadProgress(m_from + int(qMin(m_done, m_rows) * m_span / m_rows));
}

qsizetype AbsKikDb::countThrowless(const QString& table)
{
    try {
        Sqlite3Cursor cur = queryThrow(Sqlite3Sql(QStringLiteral("select count(*) as n from ") + table));
        return cur.moveNext() ? qsizetype(qMax<qint64>(0, cur.getInt64(QStringLiteral("n")))) : 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

void AbsKikDb::addMember(_KikUser* group, _KikUser* member, bool isAdmin, bool isBanned)
{
    _KikMember m;
    m.group = group;
    m.member = member;
    m.is_admin = isAdmin;
    m.is_banned = isBanned;
    group->members.append(m);
}

void AbsKikDb::linkMessage(_KikChat* chat, _KikMessage* message)
{
    message->chat = chat;
    // A message linked to several chats is in each one's list, but its own chat is the last
    // linked.
    chat->messages.append(message);
}

void AbsKikDb::setPicturePaths(_KikMessage& message, const std::function<QString(const QString&)>& inThumbs)
{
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
        const QString name = message.attachment.value(QLatin1String(p.key)).toString();
        // Without a name the path keeps its earlier value.
        if (!name.isEmpty())
            message.*p.field = inThumbs(name);
    }
}
