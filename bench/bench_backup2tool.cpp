// A backup run receiving 1 GB (256 files of 4 MB) through the fake iPhone with the plain-folder store, and a
// restore run sending it, against idevicebackup2 ("backup" and "restore --skip-apps") of the same scripts through
// the same fake, in the same run. Both sides go through the same libimobiledevice and the same fake, so the ratio
// measures the engine and its store. The sides take turns; prints MB/s of both and the median of the per-round
// ratios of our speed to idevicebackup2's. VM_BENCH_MB sets a smaller total for a quick look.
#include "BenchRounds.h"
#include "FakePhoneBench.h"
#include "device/backup2tool.h"
#include "tests/support/BackupFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>

using namespace fakedevice;
using benchphone::check;
using benchphone::kUdid;

namespace {

constexpr qint64 kFileSize = 4 * 1024 * 1024;
constexpr int kToolMs = 600000; // the longest idevicebackup2 may take

QByteArray pattern(qint64 size)
{
    QByteArray b(int(size), Qt::Uninitialized);
    quint32 x = 12345;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[int(i)] = char(x >> 16);
    }
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 totalMb
        = qEnvironmentVariableIsSet("VM_BENCH_MB") ? qEnvironmentVariableIntValue("VM_BENCH_MB") : 1024;
    const int files = int(qMax<qint64>(1, totalMb * 1024 * 1024 / kFileSize));
    const double mb = double(files) * double(kFileSize) / 1e6;
    try {
        QTemporaryDir work;
        benchphone::Phone phone(work.path(),
            { "com.apple.afc", "com.apple.mobile.installation_proxy", "com.apple.springboardservices",
                "com.apple.mobile.diagnostics_relay" });
        FakeMobileBackup2& mb2 = *phone.mb2;
        phone.attach();

        // The backup script (one 4 MB buffer shared by all files).
        const benchphone::BackupScript pushed = benchphone::backupScript(files, pattern(kFileSize), [](int i) {
            return benchphone::PhoneFile { QStringLiteral("/var/mobile/f%1").arg(i), QStringLiteral("f%1").arg(i) };
        });
        const QList<Mb2UploadFile>& uploads = pushed.uploads;
        const QList<Mb2Step>& backup = pushed.steps;

        const QString oursRoot = work.filePath(QStringLiteral("ours"));
        const QString baseRoot = work.filePath(QStringLiteral("base"));
        const bench::Rounds up = bench::alternate(
            bench::kMinRounds,
            [&] {
                benchphone::fresh(oursRoot);
                mb2.setScript(backup);
                backup2tool engine(kUdid, QDir(oursRoot), {});
                const double t = bench::timed([&] { engine.runThrow(_backup2tool_req(0)); });
                mb2.waitIdle(60000);
                return t;
            },
            [&] { return benchphone::toolBackup(phone, backup, baseRoot, kToolMs); });
        for (const Mb2UploadFile& f : uploads) {
            check(QFileInfo(oursRoot + QLatin1Char('/') + f.backupPath).size() == kFileSize, "our backup lost a file");
            check(
                QFileInfo(baseRoot + QLatin1Char('/') + f.backupPath).size() == kFileSize, "their backup lost a file");
        }
        QDir(baseRoot).removeRecursively();

        // The restore: what our backup received, with the backup's own files that idevicebackup2 asks for.
        BackupFixture::BackupFolderBuilder own(oursRoot + QLatin1Char('/') + kUdid);
        own.manifest = BackupFixture::Manifest::Db;
        own.statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
        own.writeThrow();
        const QList<Mb2Step> restore = FakeMobileBackup2::restoreScript(oursRoot + QLatin1Char('/') + kUdid, kUdid);
        auto sentAll = [&] {
            const Mb2Record r = mb2.record();
            qint64 bytes = 0;
            for (const Mb2SentFile& f : r.sentFiles)
                bytes += f.size;
            return r.scriptDone && bytes >= qint64(files) * kFileSize;
        };
        const bench::Rounds down = bench::alternate(
            bench::kMinRounds,
            [&] {
                mb2.setScript(restore);
                mb2.clearRecord();
                backup2tool engine(kUdid, QDir(oursRoot), {});
                const double t = bench::timed([&] { engine.runThrow(_backup2tool_req(1)); });
                mb2.waitIdle(60000);
                check(sentAll(), "our restore did not send every file");
                return t;
            },
            [&] {
                mb2.setScript(restore);
                mb2.clearRecord();
                const double t = bench::timed([&] {
                    benchphone::runTool(
                        { QStringLiteral("restore"), QStringLiteral("--skip-apps"), oursRoot }, kToolMs);
                });
                mb2.waitIdle(60000);
                check(sentAll(), "idevicebackup2 did not send every file");
                return t;
            });
        mb2.clearRecord();

        std::printf("%d files of 4 MB (%.0f MB) through the fake iPhone; base: idevicebackup2\n", files, mb);
        bench::printThroughput("backup (plain-folder store)", up, mb, ">= 0.83");
        bench::printThroughput("restore", down, mb, ">= 0.83");
        phone.fake.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_backup2tool: %s\n", e.what());
        return 1;
    }
    return 0;
}
