// Peak memory of an import: a mirror of Kik's store of 1M messages read into
// a data set, its messages backed up into a new local database, and that
// database loaded, in the order the window's import runs them (the imported
// set handed to the loading job, which drops it on its thread before it
// reads). The baseline is the larger of the two data sets alone: the mirror
// read, and the database loaded, each by itself. Beside it, the same for a
// delete of the largest chat then the reload, as the window runs them (the
// database read in a job, the delete in a job, then the reading job that
// drops the old set first), against the database loaded alone. Every figure is the peak resident size of a fresh
// process (the benchmark runs itself once per measurement), so that neither side inherits the other's heap. The sides
// take turns; the figure is the median of the per-round ratios. BENCH_MESSAGES sets the size (default 1000000). The
// store: 2,000 chats (one holds 30% of the messages), 10,000 users of which 200 are groups, eight years of times.

#include "bench/BenchRounds.h"
#include "bench/KikStoreShape.h"
#include "chat/BackupKikMessagesThread.h"
#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "chat/KikLocalDbJob.h"
#include "foundation/JobProgress.h"
#include "foundation/ProcessSetup.h"
#include "kikapp/IOSKikDb.h"
#include "tests/support/KikFixture.h"

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace {

long peakKb()
{
    rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

// The backup job's reports, without a window: it ends on a success or an error.
class Recorder : public JobProgress
{
public:
    void invokeUpdateProgress(QString, int, QString) override { }
    void invokeErrorOccurred(QString err) override
    {
        std::fprintf(stderr, "backup failed: %s\n", qPrintable(err));
        cancelled = true;
    }
    void invokeSucceed(QString) override { succeeded = true; }
    void invokeTipsWait(QString) override { tipsPending = false; }
    void invokeSetCancelBtnText(QString const&) override { }
    void connectUserCancel(QObject*, std::function<void()>) override { }

    std::atomic<bool> succeeded { false };
};

// The list that hands the set over, holding its only handle (a list made of
// braces would leave a copy in the braces' array until the call returns).
QList<KikData> handOver(KikData& set)
{
    QList<KikData> list;
    list.append(std::exchange(set, KikData(nullptr)));
    return list;
}

// The window's reading job on the database, handed the sets to drop first;
// the set it read, or a null one after a failure.
KikData loadInJob(const QString& localDb, QList<KikData> release)
{
    Recorder form;
    KikLocalDbJob job(QDir(localDb), QString(), {}, KikLocalDbJob::Then::LoadStore, form, nullptr);
    job.release = std::move(release);
    job.start();
    job.wait();
    return form.succeeded ? job.data : KikData(nullptr);
}

// The window's job for a change of the database; true once committed.
bool changeInJob(const QString& localDb, const KikLocalDbJob::Change& change)
{
    Recorder form;
    KikLocalDbJob job(QDir(localDb), QString(), change, KikLocalDbJob::Then::Done, form, nullptr);
    job.start();
    job.wait();
    return form.succeeded && job.committed;
}

// One measurement, in a process of its own: prints the peak resident size in KB.
int child(const QByteArray& mode, const QString& mirror, const QString& localDb)
{
    try {
        KikData data;
        if (mode == "import" || mode == "sequence") {
            IOSKikDb { QDir(mirror) }.loadDataThrow(data);
        }
        if (mode == "sequence") {
            // As the window's import: every message into every chat that
            // lists it, then the imported set handed to the reading job.
            Recorder form;
            {
                BackupKikMessagesThread job(data.messages(), QDir(localDb), form, nullptr);
                job.chats = KikMessageChats(data.chats());
                job.start();
                job.wait();
            }
            if (!form.succeeded)
                return 1;
            data = loadInJob(localDb, handOver(data));
        }
        if (mode == "delete") {
            // As the window: the database read, its largest chat deleted
            // (found by its user), then read again by a job that drops the
            // old set first.
            data = loadInJob(localDb, {});
            const _KikChat* largest = nullptr;
            for (const _KikChat* c : data.chats()) {
                if (!largest || c->messages.size() > largest->messages.size())
                    largest = c;
            }
            if (!largest || !largest->user)
                return 1;
            auto user = std::make_shared<_KikUser>();
            user->jid = largest->user->jid;
            const qsizetype before = data.messageCount();
            if (!changeInJob(localDb,
                    [user](KikLocalDb& db) { db.deleteChatThrow(db.findChatThrow(db.findUserThrow(user.get()))); }))
                return 1;
            data = loadInJob(localDb, handOver(data));
            if (data.isNull() || data.messageCount() >= before) {
                std::fprintf(stderr, "delete: nothing deleted\n");
                return 1;
            }
        }
        if (mode == "load")
            KikLocalDb { QDir(localDb) }.loadDataThrow(data);
        if (data.isNull())
            return 1;
        if (data.p()->messages.isEmpty()) {
            std::fprintf(stderr, "%s: no messages read\n", mode.constData());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.constData(), e.what());
        return 1;
    }
    std::printf("%ld\n", peakKb());
    return 0;
}

long measure(const char* mode, const QString& mirror, const QString& localDb)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), QLatin1String(mode), mirror, localDb });
    if (!p.waitForStarted() || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "the %s run failed\n", mode);
        std::exit(1);
    }
    const long kb = p.readAllStandardOutput().trimmed().toLong();
    if (kb <= 0) {
        std::fprintf(stderr, "the %s run printed no peak\n", mode);
        std::exit(1);
    }
    return kb;
}

// A copy of a database's folder (its files and sub-folders).
bool copyFolder(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    const QDir source(from);
    for (const QFileInfo& f : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = QDir(to).filePath(f.fileName());
        if (f.isDir() ? !copyFolder(f.filePath(), target) : !QFile::copy(f.filePath(), target))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    g_pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    if (argc == 5 && QByteArray(argv[1]) == "--child")
        return child(argv[2], QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));

    const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 0, bench::kMinRounds);
    const int messages
        = qEnvironmentVariableIsSet("BENCH_MESSAGES") ? qEnvironmentVariableIntValue("BENCH_MESSAGES") : 1000000;
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const QString mirror = tmp.filePath(QStringLiteral("mirror"));
    try {
        KikFixture::MirrorBuilder b(mirror);
        KikStoreShape::fillLargeHistory(b, messages);
        b.writeThrow();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot build the store: %s\n", e.what());
        return 1;
    }
    // The database that the first import makes is the one loaded alone.
    const QString kept = tmp.filePath(QStringLiteral("kept"));
    const QString scratch = tmp.filePath(QStringLiteral("scratch"));

    const QString deleted = tmp.filePath(QStringLiteral("deleted"));
    std::vector<double> ratios, seqs, imports, loads, deleteRatios, deletes, alones;
    for (int i = 0; i < rounds; ++i) {
        long seq = 0, imp = 0, load = 0;
        auto sequence = [&] {
            const QString target = i == 0 ? kept : scratch;
            QDir(target).removeRecursively();
            seq = measure("sequence", mirror, target);
            if (target == scratch)
                QDir(scratch).removeRecursively();
        };
        if (i % 2 == 0) {
            sequence();
            imp = measure("import", mirror, kept);
            load = measure("load", mirror, kept);
        } else {
            load = measure("load", mirror, kept);
            imp = measure("import", mirror, kept);
            sequence();
        }
        // The delete on a copy of the database, against the load beside it.
        auto removeChat = [&] {
            QDir(deleted).removeRecursively();
            if (!copyFolder(kept, deleted)) {
                std::fprintf(stderr, "cannot copy the database\n");
                std::exit(1);
            }
            return measure("delete", mirror, deleted);
        };
        long del = 0, alone = 0;
        if (i % 2 == 0) {
            del = removeChat();
            alone = measure("load", mirror, kept);
        } else {
            alone = measure("load", mirror, kept);
            del = removeChat();
        }
        deleteRatios.push_back(double(del) / double(alone));
        deletes.push_back(del / 1024.0);
        alones.push_back(alone / 1024.0);
        ratios.push_back(double(seq) / double(std::max(imp, load)));
        seqs.push_back(seq / 1024.0);
        imports.push_back(imp / 1024.0);
        loads.push_back(load / 1024.0);
    }
    const double median = bench::Rounds::median(ratios);
    const char* aim = "<= 1.3";
    const QByteArray sizeName = messages % 1000000 == 0 ? QByteArray::number(messages / 1000000) + "M"
                                                        : QByteArray::number(messages / 1000) + "k";
    const QByteArray what = "import then load, " + sizeName + ", peak memory";
    bench::parseAim(aim);
    // Peaks in MB, medians of the rounds.
    auto range = [](const std::vector<double>& v) {
        return QByteArray::number(*std::min_element(v.begin(), v.end()), 'f', 2) + "-"
            + QByteArray::number(*std::max_element(v.begin(), v.end()), 'f', 2);
    };
    std::printf("%-46s import+load %7.1f MB  import alone %7.1f MB  load alone %7.1f MB  median ratio %5.2f (%s)  aim "
                "%s  (%d rounds)\n",
        what.constData(), bench::Rounds::median(seqs), bench::Rounds::median(imports), bench::Rounds::median(loads),
        median, range(ratios).constData(), aim, rounds);
    std::fflush(stdout);
    bench::summarise(what.constData(), median, aim);

    const double deleteMedian = bench::Rounds::median(deleteRatios);
    const QByteArray deleteWhat = "delete largest chat then reload, " + sizeName + ", peak memory";
    std::printf("%-46s delete+reload %7.1f MB  load alone %7.1f MB  median ratio %5.2f (%s)  aim %s  (%d rounds)\n",
        deleteWhat.constData(), bench::Rounds::median(deletes), bench::Rounds::median(alones), deleteMedian,
        range(deleteRatios).constData(), aim, rounds);
    std::fflush(stdout);
    bench::summarise(deleteWhat.constData(), deleteMedian, aim);
    return 0;
}
