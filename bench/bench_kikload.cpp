// Loading a mirror of Kik's store into the chat model, against the sqlite3
// shell running the loader's seven selects on the same file (output to
// /dev/null), in the same run; then the same store with attachment
// descriptions (one 20 KB picture each), whose share is set against `cp -r`
// of those files. The sides take turns; prints times, the ratio of the minima,
// the median of the per-round ratios and peak memory.

#include "bench/BenchRounds.h"
#include "bench/KikStoreShape.h"
#include "chat/KikData.h"
#include "foundation/ProcessSetup.h"
#include "kikapp/IOSKikDb.h"
#include "tests/support/KikFixture.h"

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kUsers = 5000;
constexpr int kGroups = 200;
constexpr int kChats = 1000;
constexpr int kMessages = 100000;
constexpr int kMembersPerGroup = 20;
constexpr int kAttachments = 10000;
constexpr int kPictureBytes = 20 * 1024;

// Users 1..4800 are people, 4801..5000 groups; chats 1..200 are the groups',
// the others with people; 100 messages per chat, senders inside groups.
void fill(KikFixture::MirrorBuilder& b, bool withAttachments)
{
    KikStoreShape::People people;
    people.users = kUsers;
    people.groups = kGroups;
    people.membersPerGroup = kMembersPerGroup;
    people.memberU = 7;
    people.memberK = 13;
    people.admins = true;
    KikStoreShape::addPeople(b, people);
    const int perChat = kMessages / kChats;
    for (int c = 1; c <= kChats; ++c) {
        const int user = c <= kGroups ? kUsers - kGroups + c : kGroups + c;
        b.addChat(c, user, 700000000.0 + c);
        for (int i = 0; i < perChat; ++i) {
            const int pk = (c - 1) * perChat + i + 1;
            const QVariant sender = c <= kGroups ? QVariant(1 + (pk * 31) % (kUsers - kGroups)) : QVariant();
            KikFixture::Message& m = b.addMessage(pk, 1 + pk % 2, 600000000.0 + pk * 7, sender,
                QStringLiteral("Message %1 of chat %2, with some ordinary text").arg(i).arg(c));
            m.internalId = i;
            m.receivedTimestamp = 600000000.0 + pk * 7 + 1;
            m.stanzaId = QStringLiteral("%1-0000-4000-8000-%2")
                             .arg(pk, 8, 16, QLatin1Char('0'))
                             .arg(c, 12, 10, QLatin1Char('0'));
            b.chatMessages.append({ c, pk });
            if (withAttachments && pk % (kMessages / kAttachments) == 0)
                b.addAttachment(pk, pk,
                    QStringLiteral("%1-aaaa-bbbb-cccc-%2")
                        .arg(pk, 8, 16, QLatin1Char('0'))
                        .arg(pk, 12, 10, QLatin1Char('0')));
        }
    }
}

void writeDescriptions(const KikFixture::MirrorBuilder& b)
{
    QRandomGenerator rng(1234);
    for (const KikFixture::Attachment& a : b.attachments) {
        QByteArray picture(kPictureBytes, Qt::Uninitialized);
        rng.fillRange(reinterpret_cast<quint32*>(picture.data()), kPictureBytes / 4);
        KikFixture::Description d;
        d.appId = QStringLiteral("com.kik.ext.gallery");
        d.images = { { QStringLiteral("preview"), picture } };
        d.strings = { { QStringLiteral("app-name"), QStringLiteral("Gallery") },
            { QStringLiteral("file-url"), QStringLiteral("http://cdn.example.test/") + a.content },
            { QStringLiteral("file-name"), QStringLiteral("picture.jpg") } };
        b.writeDescriptionThrow(a.content, d.toPlist(a.content));
    }
}

long g_childPeakKb = 0;

// The peak resident size of a running process, from /proc (its own rusage
// would count what it shared with us before exec).
long hwmKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

double runTimed(const QString& program, const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted()) {
        std::fprintf(stderr, "%s did not start: %s\n", qPrintable(program), qPrintable(p.errorString()));
        std::exit(1);
    }
    const qint64 pid = p.processId();
    p.write(input);
    p.closeWriteChannel();
    while (!p.waitForFinished(5))
        g_childPeakKb = std::max(g_childPeakKb, hwmKb(pid));
    const double secs = t.nsecsElapsed() / 1e9;
    const QByteArray err = p.readAllStandardError();
    if (p.exitCode() != 0 || !err.isEmpty()) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), err.constData());
        std::exit(1);
    }
    return secs;
}

long peakKb()
{
    rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

// The loader's seven selects, as the shell runs them.
QByteArray shellScript()
{
    return ".output /dev/null\n"
           "select * from Z_8ADMINSINVERSE;\n"
           "select * from Z_8BANSINVERSE;\n"
           "select * from ZKIKUSER;\n"
           "select * from Z_8MEMBERS;\n"
           "select * from ZKIKCHAT;\n"
           "select m.*,a.ZCONTENT from ZKIKMESSAGE as m left join ZKIKATTACHMENT as a on m.Z_PK=a.ZMESSAGE;\n"
           "select * from Z_2MESSAGES;\n";
}

struct Figures
{
    // Per round: our load, the shell's selects, cp -r (with attachments).
    std::vector<double> load, shell, copy;
    long peak = 0;
    qsizetype users = 0, chats = 0, messages = 0, withContent = 0;
};

// Rounds of both sides taking turns (the one that goes first changes every
// round); the thumbs folder and the copy's target are removed before every
// run, so each writes its files anew.
Figures measure(const KikFixture::MirrorBuilder& b, bool withAttachments, const QString& copyTarget)
{
    Figures f;
    for (int round = 0; round < bench::kMinRounds; ++round) {
        auto base = [&] {
            f.shell.push_back(
                runTimed(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), b.storePath() }, shellScript()));
            if (withAttachments) {
                QDir(copyTarget).removeRecursively();
                f.copy.push_back(runTimed(QStringLiteral("cp"),
                    { QStringLiteral("-r"), b.dataDir() + QStringLiteral("/attachments"), copyTarget }));
            } else {
                f.copy.push_back(0);
            }
        };
        auto ours = [&] {
            QDir(b.root() + QStringLiteral("/thumbs")).removeRecursively();
            KikData data;
            f.load.push_back(bench::timed([&] {
                IOSKikDb db { QDir(b.root()) };
                db.loadDataThrow(data);
            }));
            if (round == 0) {
                f.peak = peakKb();
                f.users = data.p()->users.size();
                f.chats = data.p()->chats.size();
                f.messages = data.p()->messages.size();
                for (const _KikMessage* m : data.p()->messages)
                    f.withContent += m->preview_path.isEmpty() ? 0 : 1;
            }
        };
        if (round % 2 == 0) {
            ours();
            base();
        } else {
            base();
            ours();
        }
    }
    return f;
}

bench::Rounds rounds(const std::vector<double>& ours, const std::vector<double>& base)
{
    bench::Rounds r;
    r.ours = ours;
    r.base = base;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    // As the program does at start-up: the zone read once, not at every conversion.
    g_pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    try {
        KikFixture::MirrorBuilder plain(tmp.filePath(QStringLiteral("plain")));
        fill(plain, false);
        plain.writeThrow();
        // --loads N: only N loads of the plain store, for a profiler.
        if (argc == 3 && QByteArray(argv[1]) == "--loads") {
            for (int i = 0; i < std::atoi(argv[2]); ++i) {
                KikData data;
                IOSKikDb(QDir(plain.root())).loadDataThrow(data);
            }
            return 0;
        }
        KikFixture::MirrorBuilder atta(tmp.filePath(QStringLiteral("atta")));
        fill(atta, true);
        atta.writeThrow();
        writeDescriptions(atta);

        const long peakBefore = peakKb();
        const Figures p = measure(plain, false, QString());
        const Figures a = measure(atta, true, tmp.filePath(QStringLiteral("copy")));

        std::printf("loaded: %lld users, %lld chats, %lld messages; %lld with a picture\n", qlonglong(a.users),
            qlonglong(a.chats), qlonglong(a.messages), qlonglong(a.withContent));
        bench::printTimes("load vs sqlite3 shell's seven selects", rounds(p.load, p.shell), "<= 2");
        std::vector<double> both, share;
        for (size_t i = 0; i < a.load.size(); ++i) {
            both.push_back(a.shell[i] + a.copy[i]);
            share.push_back(a.load[i] - p.load[i]);
        }
        // A mix of the two parts below, each within its own aim: within the larger.
        bench::printTimes("load with 10,000 descriptions vs selects + cp -r", rounds(a.load, both), "<= 3");
        bench::printTimes("load, the descriptions' share vs cp -r of them", rounds(share, a.copy), "<= 3");
        std::printf("peak memory (KiB): ours %ld before loading (fixture built), %ld after the plain load, %ld after "
                    "the load with descriptions; children (sqlite3, cp) %ld\n",
            peakBefore, p.peak, a.peak, g_childPeakKb);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kikload: %s\n", e.what());
        return 1;
    }
    return 0;
}
