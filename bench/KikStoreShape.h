#pragma once

// The people and groups of the benchmarks' mirrors of Kik's store, and the
// large history: 2,000 chats (one holds 30% of the messages), 10,000 users of
// which 200 are groups, eight years of times. The sizes and the membership
// step are parameters, so that each benchmark keeps its own shape.

#include "tests/support/KikFixture.h"

#include <QLatin1String>
#include <QString>
#include <QVariant>

namespace KikStoreShape {

struct People
{
    int users = 10000;
    int groups = 200; // the last users are the groups
    int membersPerGroup = 20;
    // Group u's member k is 1 + (u * memberU + k * memberK) % people.
    int memberU = 37;
    int memberK = 101;
    bool admins = false; // one administrator per group
    int people() const { return users - groups; }
};

// Users 1..people are people, the rest groups with their members.
inline void addPeople(KikFixture::MirrorBuilder& b, const People& p)
{
    b.core = QStringLiteral("0123abcd");
    for (int u = 1; u <= p.users; ++u) {
        const bool group = u > p.people();
        KikFixture::User& user = b.addUser(u,
            group ? QStringLiteral("1100%1_g@groups.kik.com").arg(u)
                  : QStringLiteral("person%1_abc@talk.kik.com").arg(u),
            QStringLiteral("User number %1").arg(u));
        user.userName = QStringLiteral("person%1").arg(u);
        user.ppUrl = QStringLiteral("http://profilepics.example.test/%1").arg(u);
        user.ppTimestamp = QString::number(1600000000000LL + u);
        if (!group)
            continue;
        for (int k = 0; k < p.membersPerGroup; ++k)
            b.members.append({ u, 1 + (u * p.memberU + k * p.memberK) % p.people() });
        if (p.admins)
            b.admins.append({ 1 + u % p.people(), u });
    }
}

constexpr int kChats = 2000;
constexpr double kBase2001 = 470000000.0; // seconds since 2001, late 2015
constexpr double kEightYears = 8.0 * 365 * 24 * 3600;

inline const char* const kWords[] = { "see", "you", "later", "tonight", "at", "the", "park", "with", "friends", "lol",
    "okay", "sure", "maybe", "tomorrow", "school", "game", "movie", "pizza", "send", "photo" };

// The chat of the i-th message: three in ten go to the largest chat (1), the
// others round the rest (in 64 bits: beyond 271,183 messages the product
// leaves an int, and the chat would be one that does not exist).
inline int chatOf(int i) { return i % 10 < 3 ? 1 : 2 + int((qint64(i) * 7919) % (kChats - 1)); }

// The large history: chats 1..1800 with people, 1801..2000 with the groups,
// whose messages name their senders. The newest message ends with lastWord
// when one is given (a word no other message holds, for a search).
inline void fillLargeHistory(KikFixture::MirrorBuilder& b, int messages, const QString& lastWord = QString())
{
    const People p;
    addPeople(b, p);
    for (int c = 1; c <= kChats; ++c) {
        const int user = c <= kChats - p.groups ? c : p.users - p.groups + (c - (kChats - p.groups));
        b.addChat(c, user, kBase2001 + kEightYears);
    }
    const double step = kEightYears / messages;
    b.messages.reserve(messages);
    b.chatMessages.reserve(messages);
    for (int i = 1; i <= messages; ++i) {
        const int chat = chatOf(i);
        const bool inGroup = chat > kChats - p.groups;
        QString body;
        for (int w = 0; w < 3 + i % 9; ++w)
            body += QLatin1String(kWords[(i * 31 + w * 17) % 20]) + QLatin1Char(' ');
        if (i == messages && !lastWord.isEmpty())
            body += lastWord;
        KikFixture::Message& m = b.addMessage(
            i, 1 + i % 2, kBase2001 + i * step, inGroup ? QVariant(1 + i % p.people()) : QVariant(), body);
        m.internalId = i;
        m.receivedTimestamp = kBase2001 + i * step + 0.5;
        m.stanzaId = QStringLiteral("%1-0000-4000-8000-%2")
                         .arg(i, 8, 16, QLatin1Char('0'))
                         .arg(chat, 12, 10, QLatin1Char('0'));
        b.chatMessages.append({ chat, i });
    }
}

} // namespace KikStoreShape
