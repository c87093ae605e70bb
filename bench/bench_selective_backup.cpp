// A backup run of many small files (100,000 of 4 KB by default, 2% of them Kik's) through the fake iPhone with the
// selective store, against idevicebackup2 "backup" of the same script through the same fake (it keeps every file),
// in the same run; and the index statements of that run (an insert and an update per file) through FakeDNameDb,
// against the sqlite3 shell running the same inserts and updates from a script in one transaction. The sides take
// turns; prints both times and the median of the per-round ratios. "--files N" sets a smaller count for a quick look.
#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "BenchRounds.h"
#include "FakePhoneBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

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

void runShell(const QString& db, const QByteArray& script)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), db });
    if (!p.waitForStarted())
        throw std::runtime_error("sqlite3 did not start");
    p.write(script);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    if (p.exitCode() != 0 || !p.readAllStandardError().isEmpty())
        throw std::runtime_error("sqlite3 failed");
}

int fileCount(const QStringList& args)
{
    const int i = args.indexOf(QStringLiteral("--files"));
    if (i < 0)
        return 100000;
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
                ? QStringLiteral("/private/var/mobile/Containers/Data/Application/%1/Library/f%2").arg(kKik.toLower()).arg(i)
                : i % 2 ? QStringLiteral("/private/var/mobile/Containers/Data/Application/%1/Documents/f%2").arg(kOther).arg(i)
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
        QByteArray script("create table dname(f VARCHAR PRIMARY KEY, p VARCHAR, d VARCHAR, size INTEGER, lastm "
                          "INTEGER, incl INTEGER);\ncreate index idx_dname on dname(p);\nbegin;\n");
        for (int i = 0; i < files; ++i) {
            const Mb2UploadFile& f = uploads.at(i);
            const QString name = f.backupPath.section(QLatin1Char('/'), -1);
            rows.append({ name, name.left(2), f.devicePath, i % kKikEvery == 0 });
            script += QStringLiteral("replace into dname(f,p,d,size,lastm,incl) values('%1','%2','%3',0,%4,%5);\n"
                                     "update dname set size=%6, lastm=%4 where f='%1';\n")
                          .arg(name, name.left(2), f.devicePath)
                          .arg(secs)
                          .arg(rows.last().incl ? 1 : 0)
                          .arg(kFileSize)
                          .toUtf8();
        }
        script += "commit;\n";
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
                return bench::timed([&] { runShell(baseDb, script); });
            });
        {
            FakeDNameDb db;
            check(db.open(oursDb) && db.items(QString()).size() == pushed.folders.size(), "index rows missing");
        }

        std::printf("%d files of 4 KB, 1 in %d Kik's, through the fake iPhone\n", files, kKikEvery);
        bench::printTimes("backup run, selective store / idevicebackup2", run, "<= 1.0");
        bench::printTimes("index statements / sqlite3 shell script", index, "<= 1.5");
        phone.fake.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_selective_backup: %s\n", e.what());
        return 1;
    }
    return 0;
}
