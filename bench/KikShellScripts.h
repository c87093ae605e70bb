#pragma once

// The Kik store of the store benchmarks, and the sqlite3 shell as their
// baseline: running a script on a store, reading rows back, and the
// re-ordering pass's writes as a script of the same statements.

#include "tests/support/KikFixture.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 100000;

// A store of kMessages linked messages in kChats chats, each chat with its
// ChatExtra row.
inline void fill(KikFixture::MirrorBuilder& b)
{
    for (int c = 1; c <= kChats; ++c) {
        b.addUser(c, QStringLiteral("person%1_abc@talk.kik.com").arg(c));
        b.addChat(c, c);
        b.rows.append(
            { QStringLiteral("ZKIKCHATEXTRA"), { { QStringLiteral("Z_PK"), c }, { QStringLiteral("ZCHAT"), c } } });
    }
    // Messages of all chats interleaved, times mostly rising with clusters
    // of near-equal ones, and Kik's own numbering to be replaced.
    for (int pk = 1; pk <= kMessages; ++pk) {
        b.addMessage(pk, 1 + pk % 2, 600000000.0 + (pk / 3) * 20.0 + (pk % 5)).internalId = pk % 17;
        b.chatMessages.append({ 1 + (pk * 7) % kChats, pk });
    }
}

inline bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

inline double runShell(const QString& db, const QByteArray& script)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), db });
    if (!p.waitForStarted()) {
        std::fprintf(stderr, "sqlite3 did not start\n");
        std::exit(1);
    }
    p.write(script);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double secs = t.nsecsElapsed() / 1e9;
    const QByteArray err = p.readAllStandardError();
    if (p.exitCode() != 0 || !err.isEmpty()) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", err.constData());
        std::exit(1);
    }
    return secs;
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

// The pass's writes, read back from a store it has re-ordered, as a script.
inline QByteArray scriptFrom(const QString& reordered)
{
    QByteArray s = "BEGIN;\n"
                   "drop index ZKIKMESSAGE_ZINTERNALID_INDEX;\n"
                   "drop index ZKIKMESSAGE_ZCHATEXTRA_INDEX;\n"
                   "drop index ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX;\n";
    for (const QByteArray& r : shellRows(reordered,
             "select 'update ZKIKMESSAGE set ZINTERNALID='||ZINTERNALID||"
             "', ZCHATEXTRA='||quote(ZCHATEXTRA)||', ZLASTMESSAGECHAT='||"
             "quote(ZLASTMESSAGECHAT)||' where Z_PK='||Z_PK||';' from ZKIKMESSAGE"))
        s += r + '\n';
    for (const QByteArray& r : shellRows(reordered,
             "select 'update ZKIKCHAT set ZLASTMESSAGE='||ZLASTMESSAGE||"
             "', ZDATEUPDATED='||ZDATEUPDATED||' where Z_PK='||Z_PK||';' "
             "from ZKIKCHAT"))
        s += r + '\n';
    for (const QByteArray& r : shellRows(reordered,
             "select 'update ZKIKCHATEXTRA set ZLASTSEENMESSAGE='||"
             "ZLASTSEENMESSAGE||' where Z_PK='||Z_PK||';' from ZKIKCHATEXTRA"))
        s += r + '\n';
    for (const char* t : { "ZKIKATTACHMENT|KikAttachment", "ZKIKATTACHMENTEXTRA|KikAttachmentExtra", "ZKIKCHAT|KikChat",
             "ZKIKCHATEXTRA|KikChatExtra", "ZKIKMESSAGE|KikMessage", "ZKIKUSER|KikUser",
             "ZKIKUSEREXTRA|KikUserExtra" }) {
        const QList<QByteArray> parts = QByteArray(t).split('|');
        s += "update Z_PRIMARYKEY set Z_MAX=(select max(Z_PK) from " + parts[0] + ") where Z_NAME='" + parts[1]
            + "';\n";
    }
    s += "CREATE INDEX ZKIKMESSAGE_ZINTERNALID_INDEX ON ZKIKMESSAGE (ZINTERNALID);\n"
         "CREATE INDEX ZKIKMESSAGE_ZCHATEXTRA_INDEX ON ZKIKMESSAGE (ZCHATEXTRA);\n"
         "CREATE INDEX ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX ON ZKIKMESSAGE (ZLASTMESSAGECHAT);\n"
         "COMMIT;\n"
         "VACUUM;\n";
    return s;
}

} // namespace
