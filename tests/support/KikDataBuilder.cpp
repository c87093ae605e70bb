/*
 * Creates users, groups, chats and messages on the heap and enters them by id in the maps of one
 * data set. Groups are built on plain users and attachment messages on plain messages, so they
 * share the id counters and defaults of those. The returned pointers stay usable for further
 * changes while the data set holds the entities.
 */
#include "tests/support/KikDataBuilder.h"

KikDataBuilder::KikDataBuilder() = default;

// For example, at(60) is 1700000060 seconds since the epoch; fixed times keep test results
// independent of the clock.
QDateTime KikDataBuilder::at(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(1700000000 + seconds, Qt::UTC); }

_KikUser* KikDataBuilder::user(const QString& displayName, const QString& jid, const QString& photoPath)
{
    auto* u = new _KikUser;
    u->id = m_nextUser++;
    u->display_name = displayName;
    u->jid = jid.isEmpty() ? QStringLiteral("user%1@talk.kik.com").arg(u->id) : jid;
    u->photo_path = photoPath;
    data.p()->users.insert(u->id, u);
    return u;
}

_KikUser* KikDataBuilder::group(const QString& displayName, const QList<_KikUser*>& memberUsers, const QString& jid)
{
    _KikUser* g = user(displayName, jid.isEmpty() ? QStringLiteral("group%1@groups.kik.com").arg(m_nextUser) : jid);
    g->is_group = true;
    for (_KikUser* m : memberUsers) {
        _KikMember member;
        member.group = g;
        member.member = m;
        g->members.append(member);
    }
    return g;
}

_KikChat* KikDataBuilder::chat(_KikUser* user, const QDateTime& lastTs)
{
    auto* c = new _KikChat;
    c->id = m_nextChat++;
    c->user = user;
    c->last_ts = lastTs;
    data.p()->chats.insert(c->id, c);
    return c;
}

_KikMessage* KikDataBuilder::message(
    _KikChat* chat, const QDateTime& ts, const QString& body, bool wasMe, _KikUser* targetUser)
{
    auto* m = new _KikMessage;
    m->id = m_nextMessage++;
    m->internal_id = m->id;
    m->ts = ts;
    m->rec_ts = ts;
    m->uid = QStringLiteral("builder-uid-%1").arg(m->id);
    m->was_me = wasMe;
    m->body = body;
    m->target_user = targetUser;
    m->chat = chat;
    // Without a chat the message is still entered in the data set, but no chat lists it.
    if (chat)
        chat->messages.append(m);
    data.p()->messages.insert(m->id, m);
    return m;
}

_KikMessage* KikDataBuilder::attachmentMessage(_KikChat* chat, const QDateTime& ts, const QString& appId,
    const QVariantHash& attachment, const QString& contentId, const QString& contentPath, const QString& previewPath)
{
    // Starts as a message from the other side with an empty body and no target user.
    _KikMessage* m = message(chat, ts, QString());
    m->app_id = appId;
    m->attachment = attachment;
    m->content_id = contentId;
    m->content_path = contentPath;
    m->preview_path = previewPath;
    return m;
}
