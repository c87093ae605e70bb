#pragma once

#include "chat/KikData.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantHash>

// Builds an in-memory data set for tests, the way the loaders fill one: every
// entity is owned by `data`, ids count up from 1 per kind, a message's
// internal_id is its id, and it is appended to its chat's messages.
//
//   KikDataBuilder b;
//   _KikUser* ann = b.user("Ann");
//   _KikChat* chat = b.chat(ann, b.at(60));
//   b.message(chat, b.at(10), "hi");
//   KikData data = b.data;
class KikDataBuilder
{
public:
    KikDataBuilder();

    // A fixed time plus the given seconds, in UTC as the loaders give times.
    static QDateTime at(qint64 seconds);

    _KikUser* user(const QString& displayName, const QString& jid = QString(), const QString& photoPath = QString());
    // A group with the given members (borrowed users of this data set).
    _KikUser* group(
        const QString& displayName, const QList<_KikUser*>& memberUsers = {}, const QString& jid = QString());
    // user may be null: a chat whose user is unknown.
    _KikChat* chat(_KikUser* user, const QDateTime& lastTs);
    _KikMessage* message(
        _KikChat* chat, const QDateTime& ts, const QString& body, bool wasMe = false, _KikUser* targetUser = nullptr);
    // A message with an attachment (app id, attachment hash, content id and
    // local files as the loaders set them).
    _KikMessage* attachmentMessage(_KikChat* chat, const QDateTime& ts, const QString& appId,
        const QVariantHash& attachment, const QString& contentId = QString(), const QString& contentPath = QString(),
        const QString& previewPath = QString());

    KikData data;

private:
    qint64 m_nextUser = 1;
    qint64 m_nextChat = 1;
    qint64 m_nextMessage = 1;
};
