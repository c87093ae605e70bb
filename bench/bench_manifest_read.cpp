// Reading a Manifest.db of 500,000 records with MBDBParser::parse, against the
// sqlite3 shell selecting every row of its Files table to /dev/null, in the
// same run. The parse runs in a child process of its own so that its peak
// memory can be told apart from the making of the database.
#include "backup/BackupManifest.h"
#include "backup/MBDBParser.h"
#include "foundation/PlistCFType.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>

namespace {

constexpr int kRecords = 500000;
constexpr int kRuns = 3;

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

bool runChild(const QString& folder, double* ms, long long* records, long* peakKb, double* cpu = nullptr)
{
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--parse"), folder });
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return false;
    const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
    if (f.size() != 4)
        return false;
    *ms = f[0].toDouble();
    *records = f[1].toLongLong();
    *peakKb = f[2].toLong();
    if (cpu)
        *cpu = f[3].toDouble();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--parse")
        return parseChild(QString::fromLocal8Bit(argv[2]));

    QTemporaryDir tmp;
    const QString big = tmp.filePath(QStringLiteral("big"));
    const QString empty = tmp.filePath(QStringLiteral("empty"));
    QDir().mkpath(big);
    QDir().mkpath(empty);
    std::printf("making a Manifest.db of %d records...\n", kRecords);
    std::fflush(stdout);
    if (!makeManifestDb(big + QStringLiteral("/Manifest.db"), kRecords)
        || !makeManifestDb(empty + QStringLiteral("/Manifest.db"), 0)) {
        std::fprintf(stderr, "could not make the databases\n");
        return 1;
    }

    // The machine may be shared: each side runs kRuns times, alternating, and
    // its fastest run counts.
    double shellMs = 0, ms = 0, emptyMs = 0;
    long long records = 0, none = 0;
    long peak = 0, emptyPeak = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Baseline: the sqlite3 shell reading every row of Files.
        QProcess shell;
        shell.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        shell.start(
            QStringLiteral("sqlite3"), { big + QStringLiteral("/Manifest.db"), QStringLiteral("select * from Files") });
        if (!shell.waitForFinished(-1) || shell.exitCode() != 0) {
            std::fprintf(stderr, "the sqlite3 shell did not run\n");
            return 1;
        }
        const double runShellMs = double(t.nsecsElapsed()) / 1e6;

        double runMs = 0, runCpu = 0;
        long runPeak = 0;
        if (!runChild(empty, &emptyMs, &none, &emptyPeak) || !runChild(big, &runMs, &records, &runPeak, &runCpu)) {
            std::fprintf(stderr, "the parse did not run\n");
            return 1;
        }
        // The parse decodes on worker threads: its CPU time is shown beside its time.
        std::printf("  run %d: shell %.1f ms, parse %.1f ms (CPU %.1f ms)\n", run + 1, runShellMs, runMs, runCpu);
        shellMs = run == 0 ? runShellMs : qMin(shellMs, runShellMs);
        ms = run == 0 ? runMs : qMin(ms, runMs);
        peak = qMax(peak, runPeak);
    }
    const double perRecord = records > 0 ? double(peak - emptyPeak) * 1024.0 / double(records) : 0;
    std::printf("Manifest.db with %lld records\n", records);
    std::printf("  sqlite3 shell, select * from Files (baseline): %9.1f ms  (fastest of %d)\n", shellMs, kRuns);
    std::printf("  MBDBParser::parse:                             %9.1f ms  (fastest of %d)\n", ms, kRuns);
    std::printf("  ratio parse/shell:                             %9.2f  (aim: at most 4)\n", ms / shellMs);
    std::printf("  peak memory of the parse: %ld KB (%ld KB for an empty manifest)\n", peak, emptyPeak);
    std::printf("  memory per record:        %9.0f bytes  (aim: under 1024)\n", perRecord);
    return records == kRecords ? 0 : 1;
}
