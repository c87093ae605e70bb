#pragma once

// The Kik store of the store benchmarks and their baseline: the re-ordering
// pass's writes read back from a store it has re-ordered, and the same
// statements run on SQLite's C interface, each prepared once with its values
// bound from memory. The sqlite3 shell reads rows back for the checks.

#include "tests/support/KikFixture.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 100000;

// A store of kMessages linked messages in kChats chats, each chat with its
// ChatExtra row.
inline void fill(KikFixture::MirrorBuilder& b, int messages = kMessages)
{
    for (int c = 1; c <= kChats; ++c) {
        b.addUser(c, QStringLiteral("person%1_abc@talk.kik.com").arg(c));
        b.addChat(c, c);
        b.rows.append(
            { QStringLiteral("ZKIKCHATEXTRA"), { { QStringLiteral("Z_PK"), c }, { QStringLiteral("ZCHAT"), c } } });
    }
    // Messages of all chats interleaved, times mostly rising with clusters
    // of near-equal ones, and Kik's own numbering to be replaced.
    for (int pk = 1; pk <= messages; ++pk) {
        b.addMessage(pk, 1 + pk % 2, 600000000.0 + (pk / 3) * 20.0 + (pk % 5)).internalId = pk % 17;
        b.chatMessages.append({ 1 + (pk * 7) % kChats, pk });
    }
}

inline bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

inline QList<QByteArray> shellRows(const QString& db, const char* sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), db, QString::fromLatin1(sql) });
    p.waitForFinished(-1);
    QList<QByteArray> rows = p.readAllStandardOutput().split('\n');
    while (!rows.isEmpty() && rows.last().isEmpty())
        rows.removeLast();
    return rows;
}

// A prepared statement of the baseline, reset after each run.
class Stmt
{
public:
    Stmt(sqlite3* db, const char* sql)
        : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(m_s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return m_s; }
    // Binds 0 as NULL when nullZero.
    void bind(int i, long long v, bool nullZero = false)
    {
        if (nullZero && v == 0)
            sqlite3_bind_null(m_s, i);
        else
            sqlite3_bind_int64(m_s, i, v);
    }
    void run()
    {
        const int rc = sqlite3_step(m_s);
        sqlite3_reset(m_s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(m_db));
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_s = nullptr;
};

inline sqlite3* openDb(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.toStdString());
    }
    return db;
}

inline void exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string e = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(std::string(sql).substr(0, 60) + ": " + e);
    }
}

// The re-ordering pass's writes: every message's new columns in Z_PK order,
// each chat's last message and time, each chat extra row's last seen message.
struct ReorderWrites
{
    struct Message
    {
        long long pk, internalId, extra, lastChat; // 0: NULL
    };
    struct Chat
    {
        long long pk, last;
        double updated;
    };
    struct Extra
    {
        long long pk, lastSeen;
    };
    std::vector<Message> messages;
    std::vector<Chat> chats;
    std::vector<Extra> extras;
};

// Read back from a store the pass has re-ordered (outside any timer).
inline ReorderWrites reorderWritesFrom(const QString& reordered)
{
    ReorderWrites w;
    sqlite3* db = openDb(reordered);
    {
        Stmt s(db,
            "select Z_PK, ZINTERNALID, coalesce(ZCHATEXTRA, 0), coalesce(ZLASTMESSAGECHAT, 0) from "
            "ZKIKMESSAGE order by Z_PK");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            w.messages.push_back({ sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1),
                sqlite3_column_int64(s.get(), 2), sqlite3_column_int64(s.get(), 3) });
    }
    {
        Stmt s(
            db, "select Z_PK, ZLASTMESSAGE, ZDATEUPDATED from ZKIKCHAT where ZLASTMESSAGE is not null order by Z_PK");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            w.chats.push_back({ sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1),
                sqlite3_column_double(s.get(), 2) });
    }
    {
        Stmt s(db, "select Z_PK, ZLASTSEENMESSAGE from ZKIKCHATEXTRA where ZLASTSEENMESSAGE is not null order by Z_PK");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            w.extras.push_back({ sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1) });
    }
    sqlite3_close(db);
    return w;
}

// The pass's statements on an open connection: in one transaction the index
// drops, the updates, the counters and the index re-creations; then VACUUM.
inline void applyReorderWrites(sqlite3* db, const ReorderWrites& w)
{
    exec(db, "BEGIN");
    exec(db, "drop index ZKIKMESSAGE_ZINTERNALID_INDEX");
    exec(db, "drop index ZKIKMESSAGE_ZCHATEXTRA_INDEX");
    exec(db, "drop index ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX");
    {
        Stmt s(db, "update ZKIKMESSAGE set ZINTERNALID=?, ZCHATEXTRA=?, ZLASTMESSAGECHAT=? where Z_PK=?");
        for (const auto& m : w.messages) {
            s.bind(1, m.internalId);
            s.bind(2, m.extra, true);
            s.bind(3, m.lastChat, true);
            s.bind(4, m.pk);
            s.run();
        }
    }
    {
        Stmt s(db, "update ZKIKCHAT set ZLASTMESSAGE=?, ZDATEUPDATED=? where Z_PK=?");
        for (const auto& c : w.chats) {
            s.bind(1, c.last);
            sqlite3_bind_double(s.get(), 2, c.updated);
            s.bind(3, c.pk);
            s.run();
        }
    }
    {
        Stmt s(db, "update ZKIKCHATEXTRA set ZLASTSEENMESSAGE=? where Z_PK=?");
        for (const auto& e : w.extras) {
            s.bind(1, e.lastSeen);
            s.bind(2, e.pk);
            s.run();
        }
    }
    for (const char* t : { "ZKIKATTACHMENT|KikAttachment", "ZKIKATTACHMENTEXTRA|KikAttachmentExtra", "ZKIKCHAT|KikChat",
             "ZKIKCHATEXTRA|KikChatExtra", "ZKIKMESSAGE|KikMessage", "ZKIKUSER|KikUser",
             "ZKIKUSEREXTRA|KikUserExtra" }) {
        const QList<QByteArray> parts = QByteArray(t).split('|');
        exec(db,
            ("update Z_PRIMARYKEY set Z_MAX=(select max(Z_PK) from " + parts[0] + ") where Z_NAME='" + parts[1] + "'")
                .constData());
    }
    exec(db, "CREATE INDEX ZKIKMESSAGE_ZINTERNALID_INDEX ON ZKIKMESSAGE (ZINTERNALID)");
    exec(db, "CREATE INDEX ZKIKMESSAGE_ZCHATEXTRA_INDEX ON ZKIKMESSAGE (ZCHATEXTRA)");
    exec(db, "CREATE INDEX ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX ON ZKIKMESSAGE (ZLASTMESSAGECHAT)");
    exec(db, "COMMIT");
    exec(db, "VACUUM");
}

// What the checks compare of two stores: the re-ordered columns, the chats'
// last messages, the counters and the indexes.
inline QList<QByteArray> reorderDigest(const QString& store)
{
    QList<QByteArray> d;
    for (const char* sql : { "select count(*), sum(ZINTERNALID), count(ZCHATEXTRA), count(ZLASTMESSAGECHAT), "
                             "sum(Z_PK * (ZINTERNALID + 1) % 1000003) from ZKIKMESSAGE",
             "select sum(Z_PK * ZLASTMESSAGE % 1000003), sum(ZDATEUPDATED) from ZKIKCHAT",
             "select sum(Z_PK * ZLASTSEENMESSAGE % 1000003) from ZKIKCHATEXTRA",
             "select group_concat(Z_NAME || '=' || Z_MAX) from Z_PRIMARYKEY",
             "select group_concat(name) from (select name from sqlite_master where type='index' order by name)" })
        d += shellRows(store, sql);
    return d;
}

} // namespace
