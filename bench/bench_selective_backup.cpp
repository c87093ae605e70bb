// A backup run of many small files (20,000 of 4 KB by default, 2% of them Kik's) through the fake iPhone with the
// selective store, against idevicebackup2 "backup" of the same script through the same fake (it keeps every file),
// in the same run; and the index statements of that run (an insert and an update per file) through FakeDNameDb,
// against the same statements on SQLite's C interface, each prepared once, the values bound from memory made before
// the timer, committed every 10,000 files as the index does (the same durability). The sides take turns; prints both
// times and the median of the per-round ratios. "--files N" sets another count (100000 for the full size; it takes
// more than a quarter of an hour on a loaded machine).
#include "BenchRounds.h"
#include "FakePhoneBench.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "tests/fakedevice/FakeInstallationProxy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <vector>

#include <cstdio>
#include <stdexcept>

using namespace fakedevice;
using benchphone::check;
using benchphone::kUdid;

namespace {

const QString kKik = QStringLiteral("0A1B2C3D-1111-2222-3333-444455556666");
const QString kOther = QStringLiteral("12345678-ABCD-ABCD-ABCD-1234567890AB");
constexpr int kFileSize = 4096;
constexpr int kKikEvery = 50; // 2%

constexpr int kToolMs = 1800000; // the longest idevicebackup2 may take

// The rows a query gives, through the sqlite3 shell (for the checks only).
QByteArray shellOut(const QString& db, const QByteArray& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), db, QString::fromUtf8(sql) });
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        throw std::runtime_error("sqlite3 failed");
    return p.readAllStandardOutput();
}

int fileCount(const QStringList& args)
{
    const int i = args.indexOf(QStringLiteral("--files"));
    if (i < 0)
        return 20000;
    const int n = i + 1 < args.size() ? args.at(i + 1).toInt() : 0;
    if (n <= 0)
        throw std::runtime_error("--files needs a positive count");
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    try {
        const int files = fileCount(app.arguments());
        QTemporaryDir work;
        benchphone::Phone phone(
            work.path(), { "com.apple.afc", "com.apple.springboardservices", "com.apple.mobile.diagnostics_relay" });
        FakeMobileBackup2& mb2 = *phone.mb2;
        FakeInstallationProxy ip(phone.fake);
        ip.setApps({ FakeApp { QStringLiteral("com.kik.chat"),
                         QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kKik, {} },
            FakeApp { QStringLiteral("com.other.app"),
                QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kOther, {} } });
        phone.attach();

        // The backup script (one 4 KB buffer shared by all files).
        const benchphone::BackupScript pushed = benchphone::backupScript(files, QByteArray(kFileSize, 'k'), [](int i) {
            const bool kik = i % kKikEvery == 0;
            const QString device = kik
                ? QStringLiteral("/private/var/mobile/Containers/Data/Application/%1/Library/f%2")
                      .arg(kKik.toLower())
                      .arg(i)
                : i % 2
                ? QStringLiteral("/private/var/mobile/Containers/Data/Application/%1/Documents/f%2").arg(kOther).arg(i)
                : QStringLiteral("/var/mobile/Media/DCIM/f%1").arg(i);
            return benchphone::PhoneFile { device, device };
        });
        const QList<Mb2UploadFile>& uploads = pushed.uploads;
        const QList<Mb2Step>& backup = pushed.steps;

        const QString oursRoot = work.filePath(QStringLiteral("ours"));
        const QString baseRoot = work.filePath(QStringLiteral("base"));
        const bench::Rounds run = bench::alternate(
            bench::kMinRounds,
            [&] {
                benchphone::fresh(oursRoot);
                mb2.setScript(backup);
                mb2.clearRecord();
                auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
                hook->includedBundleIds.insert(QStringLiteral("com.kik.chat"));
                const double t = bench::timed([&] {
                    backup2tool engine(kUdid, QDir(oursRoot), hook);
                    engine.runThrow(_backup2tool_req(0));
                    hook.reset(); // the index is committed when the store goes
                });
                mb2.waitIdle(60000);
                check(mb2.record().scriptDone, "our run did not finish the backup script");
                return t;
            },
            [&] { return benchphone::toolBackup(phone, backup, baseRoot, kToolMs); });
        for (int i = 0; i < files; ++i) {
            const QString path = uploads.at(i).backupPath;
            const bool kept = QFileInfo(oursRoot + QLatin1Char('/') + path).size() == kFileSize;
            check(kept == (i % kKikEvery == 0), "our store kept a file it should drop or lost one of Kik's");
            check(QFileInfo(baseRoot + QLatin1Char('/') + path).size() == kFileSize, "their backup lost a file");
        }
        QDir(baseRoot).removeRecursively();

        // The index statements of that run: an insert when a file begins, an update of size and time when it ends.
        const QDateTime when = QDateTime::currentDateTimeUtc();
        const qint64 secs = when.toSecsSinceEpoch();
        struct Row
        {
            QString name, prefix, dname;
            bool incl;
        };
        QList<Row> rows;
        struct Utf8Row
        {
            QByteArray name, prefix, dname;
            int incl;
        };
        std::vector<Utf8Row> utf8;
        for (int i = 0; i < files; ++i) {
            const Mb2UploadFile& f = uploads.at(i);
            const QString name = f.backupPath.section(QLatin1Char('/'), -1);
            rows.append({ name, name.left(2), f.devicePath, i % kKikEvery == 0 });
            utf8.push_back({ name.toUtf8(), name.left(2).toUtf8(), f.devicePath.toUtf8(), rows.last().incl ? 1 : 0 });
        }
        const auto baseIndex = [&](const QString& path) {
            sqlite3* db = nullptr;
            check(sqlite3_open_v2(
                      QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
                    == SQLITE_OK,
                "baseline index did not open");
            const auto exec
                = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
            exec("create table dname(f VARCHAR PRIMARY KEY, p VARCHAR, d VARCHAR, size INTEGER, lastm INTEGER, "
                 "incl INTEGER)");
            exec("create index idx_dname on dname(p)");
            exec("begin");
            sqlite3_stmt* ins = nullptr;
            sqlite3_stmt* upd = nullptr;
            sqlite3_prepare_v2(db, "replace into dname(f,p,d,size,lastm,incl) values(?,?,?,?,?,?)", -1, &ins, nullptr);
            sqlite3_prepare_v2(db, "update dname set size=?, lastm=? where f=?", -1, &upd, nullptr);
            check(ins && upd, "baseline statements did not prepare");
            int n = 0;
            for (const Utf8Row& r : utf8) {
                sqlite3_bind_text(ins, 1, r.name.constData(), int(r.name.size()), SQLITE_STATIC);
                sqlite3_bind_text(ins, 2, r.prefix.constData(), int(r.prefix.size()), SQLITE_STATIC);
                sqlite3_bind_text(ins, 3, r.dname.constData(), int(r.dname.size()), SQLITE_STATIC);
                sqlite3_bind_int64(ins, 4, 0);
                sqlite3_bind_int64(ins, 5, secs);
                sqlite3_bind_int(ins, 6, r.incl);
                check(sqlite3_step(ins) == SQLITE_DONE, "baseline insert failed");
                sqlite3_reset(ins);
                if (++n % 10000 == 0) {
                    exec("commit");
                    exec("begin");
                }
                sqlite3_bind_int64(upd, 1, kFileSize);
                sqlite3_bind_int64(upd, 2, secs);
                sqlite3_bind_text(upd, 3, r.name.constData(), int(r.name.size()), SQLITE_STATIC);
                check(sqlite3_step(upd) == SQLITE_DONE, "baseline update failed");
                sqlite3_reset(upd);
            }
            sqlite3_finalize(ins);
            sqlite3_finalize(upd);
            exec("commit");
            sqlite3_close(db);
        };
        const QString oursDb = work.filePath(QStringLiteral("ours.sqlite"));
        const QString baseDb = work.filePath(QStringLiteral("base.sqlite"));
        const bench::Rounds index = bench::alternate(
            bench::kMinRounds,
            [&] {
                QFile::remove(oursDb);
                return bench::timed([&] {
                    FakeDNameDb db;
                    check(db.open(oursDb), "index did not open");
                    for (const Row& r : rows) {
                        db.insert(r.name, r.dname, r.incl, when);
                        db.update(r.name, when, kFileSize);
                    }
                    check(db.insertCount == files, "index lost an insert");
                });
            },
            [&] {
                QFile::remove(baseDb);
                return bench::timed([&] { baseIndex(baseDb); });
            });
        {
            FakeDNameDb db;
            check(db.open(oursDb) && db.items(QString()).size() == pushed.folders.size(), "index rows missing");
        }
        {
            // Both made the same rows.
            const QByteArray rowsSql = "select f, p, d, size, lastm, incl from dname order by f";
            check(shellOut(oursDb, rowsSql) == shellOut(baseDb, rowsSql), "the two indexes differ");
        }

        std::printf("%d files of 4 KB, 1 in %d Kik's, through the fake iPhone\n", files, kKikEvery);
        bench::printTimes("backup run, selective store / idevicebackup2", run, "<= 1.0");
        bench::printTimes("index statements / prepared C statements", index, "<= 1.5");
        phone.fake.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_selective_backup: %s\n", e.what());
        return 1;
    }
    return 0;
}
