// The re-ordering pass over a Kik store of 100,000 linked messages in 1,000
// chats, against the sqlite3 shell doing the same work from a script (the
// same updates in one transaction, the same index drops and re-creations,
// VACUUM), in the same run. Prints both times and the ratio.

#include "kikapp/IOSKikDb.h"
#include "tests/support/KikFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 100000;

void fill(KikFixture::MirrorBuilder& b)
{
    for (int c = 1; c <= kChats; ++c) {
        b.addUser(c, QStringLiteral("person%1_abc@talk.kik.com").arg(c));
        b.addChat(c, c);
        b.rows.append({ QStringLiteral("ZKIKCHATEXTRA"), { { QStringLiteral("Z_PK"), c }, { QStringLiteral("ZCHAT"), c } } });
    }
    // Messages of all chats interleaved, times mostly rising with clusters
    // of near-equal ones, and Kik's own numbering to be replaced.
    for (int pk = 1; pk <= kMessages; ++pk) {
        b.addMessage(pk, 1 + pk % 2, 600000000.0 + (pk / 3) * 20.0 + (pk % 5)).internalId = pk % 17;
        b.chatMessages.append({ 1 + (pk * 7) % kChats, pk });
    }
}

bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

double runShell(const QString& db, const QByteArray& script)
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

QList<QByteArray> shellRows(const QString& db, const char* sql)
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
QByteArray scriptFrom(const QString& reordered)
{
    QByteArray s = "BEGIN;\n"
                   "drop index ZKIKMESSAGE_ZINTERNALID_INDEX;\n"
                   "drop index ZKIKMESSAGE_ZCHATEXTRA_INDEX;\n"
                   "drop index ZKIKMESSAGE_ZLASTMESSAGECHAT_INDEX;\n";
    for (const QByteArray& r : shellRows(reordered, "select 'update ZKIKMESSAGE set ZINTERNALID='||ZINTERNALID||"
                                                    "', ZCHATEXTRA='||quote(ZCHATEXTRA)||', ZLASTMESSAGECHAT='||"
                                                    "quote(ZLASTMESSAGECHAT)||' where Z_PK='||Z_PK||';' from ZKIKMESSAGE"))
        s += r + '\n';
    for (const QByteArray& r : shellRows(reordered, "select 'update ZKIKCHAT set ZLASTMESSAGE='||ZLASTMESSAGE||"
                                                    "', ZDATEUPDATED='||ZDATEUPDATED||' where Z_PK='||Z_PK||';' "
                                                    "from ZKIKCHAT"))
        s += r + '\n';
    for (const QByteArray& r : shellRows(reordered, "select 'update ZKIKCHATEXTRA set ZLASTSEENMESSAGE='||"
                                                    "ZLASTSEENMESSAGE||' where Z_PK='||Z_PK||';' from ZKIKCHATEXTRA"))
        s += r + '\n';
    for (const char* t : { "ZKIKATTACHMENT|KikAttachment", "ZKIKATTACHMENTEXTRA|KikAttachmentExtra",
                           "ZKIKCHAT|KikChat", "ZKIKCHATEXTRA|KikChatExtra", "ZKIKMESSAGE|KikMessage",
                           "ZKIKUSER|KikUser", "ZKIKUSEREXTRA|KikUserExtra" }) {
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

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    try {
        KikFixture::MirrorBuilder b(tmp.filePath(QStringLiteral("mirror")));
        fill(b);
        b.writeThrow();
        const QString pristine = tmp.filePath(QStringLiteral("pristine.sqlite"));
        const QString shellDb = tmp.filePath(QStringLiteral("shell.sqlite"));
        if (!copyFile(b.storePath(), pristine))
            throw std::runtime_error("cannot copy the store");

        QByteArray script;
        double ours = -1;
        double shell = -1;
        for (int round = 0; round < 3; ++round) {
            if (!copyFile(pristine, b.storePath()))
                throw std::runtime_error("cannot copy the store");
            QElapsedTimer t;
            t.start();
            {
                IOSKikDb db { QDir(b.root()) };
                db.updateMsgZSortAndDbStatThrow();
            }
            const double o = t.nsecsElapsed() / 1e9;
            ours = round == 0 ? o : std::min(ours, o);
            if (round == 0)
                script = scriptFrom(b.storePath());
            if (!copyFile(pristine, shellDb))
                throw std::runtime_error("cannot copy the store");
            const double s = runShell(shellDb, script);
            shell = round == 0 ? s : std::min(shell, s);
        }
        const QList<QByteArray> a = shellRows(b.storePath(), "select sum(ZINTERNALID), count(ZCHATEXTRA) from ZKIKMESSAGE");
        const QList<QByteArray> c = shellRows(shellDb, "select sum(ZINTERNALID), count(ZCHATEXTRA) from ZKIKMESSAGE");
        std::printf("stores agree: %s (%s)\n", a == c ? "yes" : "NO", a.value(0).constData());
        std::printf("%-52s %9s %9s %7s %6s\n", "", "ours (s)", "shell (s)", "ratio", "aim");
        std::printf("%-52s %9.3f %9.3f %7.2f %6s\n", "re-ordering pass vs the same work as a script", ours, shell,
                    ours / shell, "1.5x");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kikreorder: %s\n", e.what());
        return 1;
    }
    return 0;
}
