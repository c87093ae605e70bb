// Reading a Manifest.db of 500,000 records (or as many as the first argument
// says, for seeing how the cost grows) with MBDBParser::parse, against the
// sqlite3 shell selecting every row of its Files table to /dev/null, in the
// same run. The parse runs in a child process of its own so that its peak
// memory can be told apart from the making of the database. The parse decodes
// on worker threads and the shell has one: both run pinned to the same single
// core, and that ratio is the one the aim is about. Beside it, when this
// process was given more than one core, a line with no aim gives the parse all
// of them (the shell still uses one).
// The sides take turns; the medians of the per-round ratios count.
#include "BenchRounds.h"
#include "backup/BackupManifest.h"
#include "backup/MBDBParser.h"
#include "foundation/PlistCFType.h"

#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 500000;
constexpr int kRuns = 5;

// CPU time of this process so far (every thread), in ms.
double cpuMs()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3
        + (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

long peakRssKb()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

PlistCFType uid(long v) { return PlistCFType::createCFKeyedArchiverUID(v); }

// An MBFile keyed archive as current backups store it.
QByteArray mbFile(int i, const QString& path)
{
    PlistCFType objects = PlistCFType::createCFArray();
    objects.append(PlistCFType::createCFString(QStringLiteral("$null")));
    PlistCFType file = PlistCFType::createCFDictionary();
    file.put(QStringLiteral("RelativePath"), uid(2));
    file.put(QStringLiteral("Digest"), uid(3));
    file.put(QStringLiteral("Flags"), PlistCFType::createCFNumberInt64(1));
    file.put(QStringLiteral("Mode"), PlistCFType::createCFNumberInt64(0x81A4));
    file.put(QStringLiteral("InodeNumber"), PlistCFType::createCFNumberInt64(100000 + i));
    file.put(QStringLiteral("UserID"), PlistCFType::createCFNumberInt64(501));
    file.put(QStringLiteral("GroupID"), PlistCFType::createCFNumberInt64(501));
    file.put(QStringLiteral("LastModified"), PlistCFType::createCFNumberInt64(1700000000 + i));
    file.put(QStringLiteral("LastStatusChange"), PlistCFType::createCFNumberInt64(1700000000 + i));
    file.put(QStringLiteral("Birth"), PlistCFType::createCFNumberInt64(1690000000));
    file.put(QStringLiteral("Size"), PlistCFType::createCFNumberInt64(1000 + i % 5000));
    file.put(QStringLiteral("ProtectionClass"), PlistCFType::createCFNumberInt64(3));
    file.put(QStringLiteral("$class"), uid(4));
    objects.append(file);
    objects.append(PlistCFType::createCFString(path));
    objects.append(
        PlistCFType::createCFData(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha1)));
    PlistCFType cls = PlistCFType::createCFDictionary();
    cls.put(QStringLiteral("$classname"), PlistCFType::createCFString(QStringLiteral("MBFile")));
    PlistCFType classes = PlistCFType::createCFArray();
    classes.append(PlistCFType::createCFString(QStringLiteral("MBFile")));
    classes.append(PlistCFType::createCFString(QStringLiteral("NSObject")));
    cls.put(QStringLiteral("$classes"), classes);
    objects.append(cls);

    PlistCFType top = PlistCFType::createCFDictionary();
    top.put(QStringLiteral("root"), uid(1));
    PlistCFType archive = PlistCFType::createCFDictionary();
    archive.put(QStringLiteral("$version"), PlistCFType::createCFNumberInt64(100000));
    archive.put(QStringLiteral("$archiver"), PlistCFType::createCFString(QStringLiteral("NSKeyedArchiver")));
    archive.put(QStringLiteral("$top"), top);
    archive.put(QStringLiteral("$objects"), objects);
    return archive.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
}

bool makeManifestDb(const QString& path, int records)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    bool ok = sqlite3_exec(db,
                  "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags "
                  "INTEGER, file BLOB); CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB); BEGIN",
                  nullptr, nullptr, nullptr)
        == SQLITE_OK;
    sqlite3_stmt* ins = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO Files VALUES(?,?,?,?,?)", -1, &ins, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < records; ++i) {
        const QByteArray domain = QStringLiteral("AppDomain-com.example.app%1").arg(i % 200).toUtf8();
        const QString path = QStringLiteral("Library/Caches/folder%1/file%2.dat").arg(i % 1000).arg(i);
        const QByteArray pathUtf8 = path.toUtf8();
        const QByteArray id = MBDBParser::getFileHashName(QString::fromUtf8(domain), path).toLatin1();
        const QByteArray blob = mbFile(i, path);
        sqlite3_reset(ins);
        sqlite3_bind_text(ins, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, domain.constData(), int(domain.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, pathUtf8.constData(), int(pathUtf8.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 4, 1);
        sqlite3_bind_blob(ins, 5, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(ins) == SQLITE_DONE;
    }
    sqlite3_finalize(ins);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Child: parse the folder, print "<ms> <records> <peak RSS KB> <CPU ms>".
int parseChild(const QString& folder)
{
    BackupManifest backup(folder);
    QElapsedTimer t;
    const double cpuBefore = cpuMs();
    t.start();
    try {
        const MBDBParser::MBDBItemMap map = MBDBParser::parse(backup);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        std::printf(
            "%.1f %lld %ld %.1f\n", ms, static_cast<long long>(map.items.size()), peakRssKb(), cpuMs() - cpuBefore);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parse failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

// The core both sides run on when pinned: the last one this process may use.
int pinCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int core = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            core = c;
    }
    return core;
}

// How many cores this process may use.
int givenCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Pins a child process to one core before it runs, when core >= 0; else it
// keeps the cores this process was given.
void pinChild(QProcess& p, int core)
{
    if (core < 0)
        return;
    p.setChildProcessModifier([core] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        sched_setaffinity(0, sizeof set, &set);
    });
}

bool runChild(const QString& folder, int core, double* ms, long long* records, long* peakKb, double* cpu)
{
    QProcess p;
    pinChild(p, core);
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--parse"), folder });
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return false;
    const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
    if (f.size() != 4)
        return false;
    *ms = f[0].toDouble();
    *records = f[1].toLongLong();
    *peakKb = f[2].toLong();
    *cpu = f[3].toDouble();
    return true;
}

// The sqlite3 shell reading every row of Files; its wall time in ms.
double runShell(const QString& db, int core)
{
    QProcess shell;
    pinChild(shell, core);
    shell.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    shell.start(QStringLiteral("sqlite3"), { db, QStringLiteral("select * from Files") });
    if (!shell.waitForFinished(-1) || shell.exitCode() != 0) {
        std::fprintf(stderr, "the sqlite3 shell did not run\n");
        std::exit(1);
    }
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--parse")
        return parseChild(QString::fromLocal8Bit(argv[2]));
    // "--make FOLDER [RECORDS]" only writes FOLDER/Manifest.db, for a
    // profiler to run "--parse FOLDER" on.
    if ((argc == 3 || argc == 4) && QByteArray(argv[1]) == "--make") {
        const int records = argc == 4 ? std::atoi(argv[3]) : kRecords;
        return makeManifestDb(QString::fromLocal8Bit(argv[2]) + QStringLiteral("/Manifest.db"), records) ? 0 : 1;
    }

    QTemporaryDir tmp;
    const QString big = tmp.filePath(QStringLiteral("big"));
    const QString empty = tmp.filePath(QStringLiteral("empty"));
    QDir().mkpath(big);
    QDir().mkpath(empty);
    const int wanted = argc == 2 ? std::max(1, std::atoi(argv[1])) : kRecords;
    std::printf("making a Manifest.db of %d records...\n", wanted);
    std::fflush(stdout);
    if (!makeManifestDb(big + QStringLiteral("/Manifest.db"), wanted)
        || !makeManifestDb(empty + QStringLiteral("/Manifest.db"), 0)) {
        std::fprintf(stderr, "could not make the databases\n");
        return 1;
    }

    // Each round runs both sides on every core given, then both pinned to one
    // core; which side goes first changes every round.
    const int core = pinCore();
    const bool threaded = givenCores() > 1;
    const QString bigDb = big + QStringLiteral("/Manifest.db");
    bench::Rounds wall, pinned;
    std::vector<double> cpu, pinnedCpu;
    long long records = 0, none = 0;
    long peak = 0, emptyPeak = 0;
    for (int run = 0; run < kRuns; ++run) {
        for (const int c : { -1, core }) {
            if (c < 0 && !threaded)
                continue;
            double runMs = 0, runCpu = 0, emptyMs = 0, emptyCpu = 0;
            long runPeak = 0;
            double shellMs = 0;
            if (run % 2)
                shellMs = runShell(bigDb, c);
            if (!runChild(empty, c, &emptyMs, &none, &emptyPeak, &emptyCpu)
                || !runChild(big, c, &runMs, &records, &runPeak, &runCpu)) {
                std::fprintf(stderr, "the parse did not run\n");
                return 1;
            }
            if (run % 2 == 0)
                shellMs = runShell(bigDb, c);
            bench::Rounds& r = c < 0 ? wall : pinned;
            r.ours.push_back(runMs / 1e3);
            r.base.push_back(shellMs / 1e3);
            (c < 0 ? cpu : pinnedCpu).push_back(runCpu);
            peak = qMax(peak, runPeak);
            std::printf("  round %d%s: shell %.1f ms, parse %.1f ms (CPU %.1f ms)\n", run + 1,
                c < 0 ? "" : " (one core)", shellMs, runMs, runCpu);
        }
    }
    const double perRecord = records > 0 ? double(peak - emptyPeak) * 1024.0 / double(records) : 0;
    std::printf("Manifest.db with %lld records; baseline: sqlite3 shell, select * from Files\n", records);
    bench::printTimes("MBDBParser::parse, both on one core", pinned, "<= 4");
    if (threaded) {
        const std::string free = "MBDBParser::parse, threaded, cores " + bench::coresText();
        bench::printTimes(free.c_str(), wall, bench::kNoAim);
    }
    if (threaded)
        std::printf("  CPU time of the parse: median %.1f ms threaded\n", bench::Rounds::median(cpu));
    std::printf("  CPU time of the parse: median %.1f ms on one core\n", bench::Rounds::median(pinnedCpu));
    std::printf("  peak memory of the parse: %ld KB (%ld KB for an empty manifest)\n", peak, emptyPeak);
    std::printf("  memory per record:        %9.0f bytes  (aim: under 1024)\n", perRecord);
    return records == wanted ? 0 : 1;
}
