#pragma once

// What the load baselines share: a row's columns read into the values the
// loader makes of them, and the heap state each side's load starts from.

#include "chat/KikData.h"
#include "chat/TinyKVSerializer.h"

#include <malloc.h>
#include <sqlite3.h>

#include <QByteArray>
#include <QString>
#include <QVariantHash>

#include <cstdio>

namespace bench {

inline QString colText(sqlite3_stmt* s, int i)
{
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return t ? QString::fromUtf8(t, sqlite3_column_bytes(s, i)) : QString();
}

inline QByteArray colBlob(sqlite3_stmt* s, int i)
{
    const auto* b = static_cast<const char*>(sqlite3_column_blob(s, i));
    return b ? QByteArray(b, sqlite3_column_bytes(s, i)) : QByteArray();
}

// A message's attachment as the loader hands it on: the dictionary of its
// stored blob.
inline QVariantHash attachmentOf(sqlite3_stmt* s, int i)
{
    const QByteArray blob = colBlob(s, i);
    return blob.isEmpty() ? QVariantHash() : TinyKVSerializer::unser(blob);
}

// Each side's load starts from a heap given back to the system, as a first
// load in a fresh process does: ours trims after dropping a large data set,
// and the other side would otherwise find those pages, or its own of the
// round before, ready.
inline void trimHeap() { malloc_trim(0); }

// What a load gave: the two sides' loads are compared by these.
struct LoadCounts
{
    qint64 users = 0, chats = 0, messages = 0, links = 0;
    bool operator==(const LoadCounts& o) const
    {
        return users == o.users && chats == o.chats && messages == o.messages && links == o.links;
    }
};

inline LoadCounts countsOf(const KikData& data)
{
    const __KikData* d = data.p();
    LoadCounts c { d->users.size(), d->chats.size(), d->messages.size(), 0 };
    for (const _KikChat* chat : d->chats)
        c.links += chat->messages.size();
    return c;
}

// The baseline's rows: users, chats, messages and links, each a list.
template<typename Rows>
LoadCounts countsOfRows(const Rows& rows)
{
    return { qint64(rows.users.size()), qint64(rows.chats.size()), qint64(rows.messages.size()),
        qint64(rows.links.size()) };
}

// Prints both sides' counts; true when they agree.
inline bool sameLoad(const char* what, const LoadCounts& ours, const LoadCounts& base)
{
    const bool same = ours == base;
    std::printf("%s: users %lld/%lld, chats %lld/%lld, messages %lld/%lld, links %lld/%lld (ours/baseline)%s\n", what,
        qlonglong(ours.users), qlonglong(base.users), qlonglong(ours.chats), qlonglong(base.chats),
        qlonglong(ours.messages), qlonglong(base.messages), qlonglong(ours.links), qlonglong(base.links),
        same ? "  same rows" : "  DIFFERENT");
    return same;
}

} // namespace bench
