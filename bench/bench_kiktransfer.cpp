// The transfer job writing 10,000 messages (1,000 with attachments, to 200
// partners of whom half are new) into a mirror whose store holds 100,000,
// against the same work on SQLite's C interface: the rows the job added
// inserted through statements prepared once, their values bound from memory
// read before the timer, in one transaction, then the re-ordering pass's
// statements (see KikShellScripts.h), and the job's 2,000 side files written
// with the same bytes. The sides take turns. Prints both times, the ratios,
// what the job's message look-ups by ZSTANZAID would cost as queries, and what
// its one read of every id costs.

#include "bench/BenchRounds.h"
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
#include <QDirIterator>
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

// The rows a run added to one table, each value a copy SQLite keeps.
struct AddedRows
{
    QByteArray insert; // insert into T (columns) values (?, ...)
    int columns = 0;
    std::vector<sqlite3_value*> values; // row after row
};

std::vector<AddedRows> addedRowsOf(const QString& store, const QHash<QString, QByteArray>& added)
{
    std::vector<AddedRows> out;
    sqlite3* db = openDb(store);
    for (auto it = added.constBegin(); it != added.constEnd(); ++it) {
        AddedRows r;
        Stmt s(db, ("select * from " + it.key().toUtf8() + " where " + it.value()).constData());
        r.columns = sqlite3_column_count(s.get());
        QByteArray names, marks;
        for (int c = 0; c < r.columns; ++c) {
            names += QByteArray(c ? "," : "") + '"' + sqlite3_column_name(s.get(), c) + '"';
            marks += c ? ",?" : "?";
        }
        r.insert = "insert into " + it.key().toUtf8() + " (" + names + ") values (" + marks + ")";
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            for (int c = 0; c < r.columns; ++c)
                r.values.push_back(sqlite3_value_dup(sqlite3_column_value(s.get(), c)));
        }
        out.push_back(std::move(r));
    }
    sqlite3_close(db);
    return out;
}

// The side files a run wrote: path below the data folder, bytes.
QList<QPair<QString, QByteArray>> sideFilesOf(const QString& dataDir)
{
    QList<QPair<QString, QByteArray>> files;
    for (const char* sub : { "attachments", "content_manager/metadata_cache" }) {
        QDirIterator it(dataDir + QLatin1Char('/') + QLatin1String(sub), QDir::Files);
        while (it.hasNext()) {
            const QString p = it.next();
            QFile f(p);
            if (!f.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read a side file");
            files.append({ p.mid(dataDir.size() + 1), f.readAll() });
        }
    }
    return files;
}

// The baseline: the added rows, the re-ordering pass's statements, the side files.
void runBaseline(const QString& store, const std::vector<AddedRows>& rows, const ReorderWrites& writes,
    const QList<QPair<QString, QByteArray>>& files, const QString& filesDir)
{
    sqlite3* db = openDb(store);
    exec(db, "BEGIN");
    for (const AddedRows& r : rows) {
        Stmt s(db, r.insert.constData());
        for (size_t v = 0; v < r.values.size(); v += size_t(r.columns)) {
            for (int c = 0; c < r.columns; ++c)
                sqlite3_bind_value(s.get(), c + 1, r.values[v + size_t(c)]);
            s.run();
        }
    }
    exec(db, "COMMIT");
    applyReorderWrites(db, writes);
    sqlite3_close(db);
    QDir().mkpath(filesDir + QStringLiteral("/attachments"));
    QDir().mkpath(filesDir + QStringLiteral("/content_manager/data_cache"));
    QDir().mkpath(filesDir + QStringLiteral("/content_manager/metadata_cache"));
    for (const auto& f : files) {
        QFile out(filesDir + QLatin1Char('/') + f.first);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(f.second) != f.second.size())
            throw std::runtime_error("cannot write a side file");
    }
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
    // A number asks for more rounds than the least.
    const int rounds = std::max(bench::kMinRounds, argc > 1 ? std::atoi(argv[1]) : bench::kMinRounds);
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

        const QString baseFiles = tmp.filePath(QStringLiteral("base-files"));
        auto fresh = [&] {
            if (!copyFile(pristine, b.storePath()))
                throw std::runtime_error("cannot copy the store");
            g_delDirCascade(b.dataDir() + QStringLiteral("/attachments"));
            g_delDirCascade(b.dataDir() + QStringLiteral("/content_manager"));
        };
        int staged = 0;
        // One run first, untimed: what the baseline writes is read from it.
        fresh();
        runJob(device, messages, &staged);
        const std::vector<AddedRows> rows = addedRowsOf(b.storePath(), added);
        const ReorderWrites writes = reorderWritesFrom(b.storePath());
        const QList<QPair<QString, QByteArray>> files = sideFilesOf(b.dataDir());

        const bench::Rounds r = bench::alternate(
            rounds,
            [&] {
                fresh();
                return runJob(device, messages, &staged);
            },
            [&] {
                if (!copyFile(pristine, shellDb))
                    throw std::runtime_error("cannot copy the store");
                QDir(baseFiles).removeRecursively();
                return bench::timed([&] { runBaseline(shellDb, rows, writes, files, baseFiles); });
            });

        // The last round of each side left its store and files: both the same.
        const char* check = "select count(*), sum(ZINTERNALID), count(ZLASTMESSAGECHAT) from ZKIKMESSAGE";
        QList<QByteArray> a = shellRows(b.storePath(), check) + reorderDigest(b.storePath());
        QList<QByteArray> s = shellRows(shellDb, check) + reorderDigest(shellDb);
        for (auto it = added.constBegin(); it != added.constEnd(); ++it) {
            const QByteArray q = "select count(*) from " + it.key().toUtf8() + " where " + it.value();
            a += shellRows(b.storePath(), q.constData());
            s += shellRows(shellDb, q.constData());
        }
        bool sameFiles = true;
        for (const auto& f : files) {
            QFile x(b.dataDir() + QLatin1Char('/') + f.first), y(baseFiles + QLatin1Char('/') + f.first);
            sameFiles
                = sameFiles && x.open(QIODevice::ReadOnly) && y.open(QIODevice::ReadOnly) && x.readAll() == y.readAll();
        }
        std::printf("stores agree: %s (%s), side files agree: %s (%lld), %d files staged\n", a == s ? "yes" : "NO",
            a.value(0).constData(), sameFiles ? "yes" : "NO", qlonglong(files.size()), staged);
        if (a != s || !sameFiles)
            return 1;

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

        bench::printTimes("transfer of 10,000 messages vs inserts + re-ordering", r, "<= 3");
        const double ours = r.minOurs();
        std::printf("%-46s %9.1f ms  (%.2f of our time, an estimate)\n", "the same look-ups as queries", lookups * 1e3,
            lookups / ours);
        std::printf(
            "%-46s %9.1f ms  (%.2f of our time)\n", "reading every stanza id once", idRead * 1e3, idRead / ours);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kiktransfer: %s\n", e.what());
        return 1;
    }
    return 0;
}
