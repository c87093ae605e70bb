// The transfer job writing 10,000 messages (1,000 with attachments, to 200
// partners of whom half are new) into a mirror whose store holds 100,000,
// against the sqlite3 shell inserting the same rows from a script in one
// transaction followed by the re-ordering pass's work as a script, in the same
// run. The job also writes 2,000 side files, which the baseline does not.
// Prints both times, the ratio, what the job's message look-ups by ZSTANZAID
// would cost as queries, and what its one read of every id costs.

#include "bench/KikShellScripts.h"
#include "chat/KikData.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Sqlite3DB.h"
#include "kikapp/IOSKikDb.h"
#include "kikapp/IOSRestoreKikMsgThread.h"
#include "resources/Catalogue.h"
#include "tests/support/KikFixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr int kNew = 10000;
constexpr int kWithAttachment = 1000;
constexpr int kPartners = 200;

// The source's messages: partners 1..100 are in the target's store already.
void buildSource(KikData& data, const QString& contentDir)
{
    QDir().mkpath(contentDir);
    QList<_KikChat*> chats;
    for (int i = 1; i <= kPartners; ++i) {
        auto* u = new _KikUser;
        u->id = i;
        u->jid = i <= kPartners / 2 ? QStringLiteral("person%1_abc@talk.kik.com").arg(i)
                                    : QStringLiteral("newcomer%1_xyz@talk.kik.com").arg(i);
        u->display_name = QStringLiteral("Partner %1").arg(i);
        data.p()->users.insert(u->id, u);
        auto* c = new _KikChat;
        c->id = i;
        c->user = u;
        data.p()->chats.insert(c->id, c);
        chats.append(c);
    }
    const QByteArray picture(1024, 'p');
    for (int i = 1; i <= kNew; ++i) {
        auto* m = new _KikMessage;
        m->id = i;
        m->uid = QStringLiteral("bench-%1-9f1c").arg(i);
        m->chat = chats.at(i % kPartners);
        m->was_me = i % 2;
        m->body = QStringLiteral("message number %1 of the benchmark").arg(i);
        m->ts = QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 37);
        if (i % (kNew / kWithAttachment) == 0) {
            m->content_id = QStringLiteral("0000%1-aaaa-4bbb-8ccc-dddddddddddd").arg(i, 4, 10, QLatin1Char('0'));
            m->app_id = QStringLiteral("com.kik.ext.gallery");
            m->attachment.insert(
                QStringLiteral("string:file-url"), QStringLiteral("https://files.example.test/") + m->content_id);
            m->content_path = contentDir + QLatin1Char('/') + m->content_id;
            QFile f(m->content_path);
            if (!f.open(QIODevice::WriteOnly) || f.write(picture) != picture.size())
                throw std::runtime_error("cannot write a content file");
        }
        m->chat->messages.append(m);
        data.p()->messages.insert(m->id, m);
    }
}

// The rows a run added, as the shell's INSERT statements.
QByteArray insertScript(const QString& store, const QHash<QString, QByteArray>& oldMax)
{
    QByteArray s = "BEGIN;\n";
    for (auto it = oldMax.constBegin(); it != oldMax.constEnd(); ++it) {
        QProcess p;
        p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), store });
        p.write(".mode insert " + it.key().toUtf8() + "\nselect * from " + it.key().toUtf8() + " where " + it.value()
            + ";\n");
        p.closeWriteChannel();
        p.waitForFinished(-1);
        s += p.readAllStandardOutput();
    }
    return s + "COMMIT;\n";
}

double runJob(const QSharedPointer<IOSDevice>& device, const QList<_KikMessage*>& messages, int* count)
{
    ProgressForm form(QStringLiteral("Transfer"), nullptr);
    IOSRestoreKikMsgThread job(device, messages, form, nullptr);
    job.noUpload = false;
    QElapsedTimer t;
    t.start();
    job.start(QThread::InheritPriority);
    const int result = form.exec();
    form.waitForThread(job, true);
    const double secs = t.nsecsElapsed() / 1e9;
    if (result != 1)
        throw std::runtime_error("the transfer job failed");
    *count = int(job.uploadItems.size());
    return secs;
}

} // namespace

int main(int argc, char** argv)
{
    // The job writes into the data folder: give it one of its own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/share")).toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installEnglishCatalogue(&app);
    // One round by default: a number asks for more.
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 1);
    QTemporaryDir tmp;
    try {
        auto device = QSharedPointer<IOSDevice>::create();
        device->udid = QStringLiteral("bench-transfer-target");
        device->productVersion = QStringLiteral("14.2");
        KikFixture::MirrorBuilder b(device->kikRootDir().absolutePath());
        b.core = QStringLiteral("c1");
        fill(b);
        b.writeThrow();
        const QString pristine = tmp.filePath(QStringLiteral("pristine.sqlite"));
        const QString shellDb = tmp.filePath(QStringLiteral("shell.sqlite"));
        if (!copyFile(b.storePath(), pristine))
            throw std::runtime_error("cannot copy the store");
        KikData source;
        buildSource(source, tmp.filePath(QStringLiteral("content")));
        QList<_KikMessage*> messages = source.messages();
        std::sort(messages.begin(), messages.end(), [](auto* x, auto* y) { return x->id < y->id; });

        QHash<QString, QByteArray> added;
        for (const char* t : { "ZKIKUSER", "ZKIKUSEREXTRA", "ZKIKCHAT", "ZKIKCHATEXTRA", "ZKIKMESSAGE",
                 "ZKIKATTACHMENT", "ZKIKATTACHMENTEXTRA" }) {
            const QByteArray max
                = shellRows(pristine, (QByteArray("select coalesce(max(Z_PK), 0) from ") + t).constData()).value(0);
            added.insert(QString::fromLatin1(t), "Z_PK > " + max);
        }
        added.insert(b.chatMessagesTable(),
            "Z_5MESSAGES > " + shellRows(pristine, "select max(Z_PK) from ZKIKMESSAGE").value(0));

        QByteArray script;
        double ours = -1, shell = -1;
        int staged = 0;
        for (int round = 0; round < rounds; ++round) {
            if (!copyFile(pristine, b.storePath()))
                throw std::runtime_error("cannot copy the store");
            g_delDirCascade(b.dataDir() + QStringLiteral("/attachments"));
            g_delDirCascade(b.dataDir() + QStringLiteral("/content_manager"));
            const double o = runJob(device, messages, &staged);
            ours = round == 0 ? o : std::min(ours, o);
            if (round == 0)
                script = insertScript(b.storePath(), added) + scriptFrom(b.storePath());
            if (!copyFile(pristine, shellDb))
                throw std::runtime_error("cannot copy the store");
            const double s = runShell(shellDb, script);
            shell = round == 0 ? s : std::min(shell, s);
        }

        // What the job's look-ups by ZSTANZAID would cost as queries, on the
        // store it starts from (the store has no index on the column): a tenth
        // of them, timed, and counted ten times. The job reads every id once
        // instead; that read is timed too.
        if (!copyFile(pristine, shellDb))
            throw std::runtime_error("cannot copy the store");
        double lookups = 0;
        {
            Sqlite3DB db;
            db.openThrow(shellDb, 2);
            QElapsedTimer t;
            t.start();
            for (qsizetype i = 0; i < messages.size(); i += 10) {
                const _KikMessage* m = messages.at(i);
                Sqlite3Sql sql("select Z_PK from ZKIKMESSAGE where ZSTANZAID=?");
                sql.addTextParam(m->uid);
                Sqlite3Cursor c = db.queryThrow(sql);
                c.moveNext();
            }
            lookups = t.nsecsElapsed() / 1e9 * 10;
        }
        double idRead = 0;
        {
            if (!copyFile(pristine, b.storePath()))
                throw std::runtime_error("cannot copy the store");
            IOSKikDb db(device->kikRootDir());
            QElapsedTimer t;
            t.start();
            db.indexStanzaIdsThrow();
            idRead = t.nsecsElapsed() / 1e9;
        }

        const char* check = "select count(*), sum(ZINTERNALID), count(ZLASTMESSAGECHAT) from ZKIKMESSAGE";
        if (!copyFile(pristine, b.storePath()))
            throw std::runtime_error("cannot copy the store");
        g_delDirCascade(b.dataDir() + QStringLiteral("/attachments"));
        g_delDirCascade(b.dataDir() + QStringLiteral("/content_manager"));
        runJob(device, messages, &staged);
        const QList<QByteArray> a = shellRows(b.storePath(), check);
        if (!copyFile(pristine, shellDb))
            throw std::runtime_error("cannot copy the store");
        runShell(shellDb, script);
        const QList<QByteArray> s = shellRows(shellDb, check);
        std::printf("stores agree: %s (%s), %d files staged\n", a == s ? "yes" : "NO", a.value(0).constData(), staged);
        std::printf("%-52s %9s %9s %7s %6s\n", "", "ours (s)", "shell (s)", "ratio", "aim");
        std::printf("%-52s %9.3f %9.3f %7.2f %6s\n", "transfer of 10,000 messages vs inserts + re-ordering", ours,
            shell, ours / shell, "3x");
        std::printf("%-52s %9.3f %9s %7.2f   (against our time)\n", "the same look-ups as queries (estimate)", lookups,
            "", lookups / ours);
        std::printf("%-52s %9.3f %9s %7.2f   (share of our time, %d rounds)\n", "reading every stanza id once",
            idRead, "", idRead / ours, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kiktransfer: %s\n", e.what());
        return 1;
    }
    return 0;
}
