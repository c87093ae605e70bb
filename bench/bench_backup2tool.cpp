// A backup run receiving 1 GB (256 files of 4 MB) through the fake iPhone with the plain-folder store, and a
// restore run sending it, against idevicebackup2 ("backup" and "restore --skip-apps") of the same scripts through
// the same fake, in the same run. Both sides go through the same libimobiledevice and the same fake, so the ratio
// measures the engine and its store. The sides take turns; prints MB/s of both and the median of the per-round
// ratios of our speed to idevicebackup2's. VM_BENCH_MB sets a smaller total for a quick look.
#include "device/backup2tool.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/fakedevice/FakeNotificationProxy.h"
#include "tests/support/BackupFixture.h"
#include "BenchRounds.h"

#include <plist/plist.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008101-000E2D4C3B2A1900");
constexpr qint64 kFileSize = 4 * 1024 * 1024;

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

void runTool(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("idevicebackup2"), QStringList { QStringLiteral("-u"), kUdid } + args);
    if (!p.waitForStarted() || !p.waitForFinished(600000))
        throw std::runtime_error("idevicebackup2 did not run");
    (void)p.readAll();
}

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 totalMb = qEnvironmentVariableIsSet("VM_BENCH_MB") ? qEnvironmentVariableIntValue("VM_BENCH_MB") : 1024;
    const int files = int(qMax<qint64>(1, totalMb * 1024 * 1024 / kFileSize));
    const double mb = double(files) * double(kFileSize) / 1e6;
    try {
        QTemporaryDir work;
        FakeDevice fake(work.path());
        check(fake.start(), "fake device did not start");
        fake.exportAddress();
        FakeMobileBackup2 mb2(fake);
        mb2.setKeepBytes(false);
        FakeNotificationProxy np(fake);
        for (const char* service : { "com.apple.afc", "com.apple.mobile.installation_proxy",
                 "com.apple.springboardservices", "com.apple.mobile.diagnostics_relay" })
            fake.setServiceError(QString::fromLatin1(service), QStringLiteral("InvalidService"));
        PhoneSpec spec;
        spec.udid = kUdid;
        fake.attach(spec);

        // The backup script: folders, one upload of every file (one 4 MB buffer shared by all), the final report.
        const QByteArray data = pattern(kFileSize);
        QList<Mb2UploadFile> uploads;
        QList<Mb2Step> backup { Mb2Step::msg("DLMessageGetFreeDiskSpace", {}) };
        for (int i = 0; i < files; ++i) {
            const QString id = BackupFixture::fileId(QStringLiteral("HomeDomain"), QStringLiteral("f%1").arg(i));
            Mb2UploadFile f;
            f.devicePath = QStringLiteral("/var/mobile/f%1").arg(i);
            f.backupPath = kUdid + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
            f.data = data;
            uploads.append(f);
            backup.append(Mb2Step::msg(
                "DLMessageCreateDirectory", { plist_new_string((kUdid + QLatin1Char('/') + id.left(2)).toUtf8()) }));
        }
        backup.append(Mb2Step::upload(uploads, quint64(files) * quint64(kFileSize), 10));
        backup.append(Mb2Step::finalReport(0));

        const QString oursRoot = work.filePath(QStringLiteral("ours"));
        const QString baseRoot = work.filePath(QStringLiteral("base"));
        auto fresh = [](const QString& dir) {
            QDir(dir).removeRecursively();
            QDir().mkpath(dir);
        };
        const bench::Rounds up = bench::alternate(
            bench::kMinRounds,
            [&] {
                fresh(oursRoot);
                mb2.setScript(backup);
                backup2tool engine(kUdid, QDir(oursRoot), {});
                const double t = bench::timed([&] { engine.runThrow(_backup2tool_req(0)); });
                mb2.waitIdle(60000);
                return t;
            },
            [&] {
                fresh(baseRoot);
                mb2.setScript(backup);
                mb2.clearRecord();
                const double t = bench::timed([&] { runTool({ QStringLiteral("backup"), baseRoot }); });
                mb2.waitIdle(60000);
                check(mb2.record().scriptDone, "idevicebackup2 did not finish the backup script");
                return t;
            });
        for (const Mb2UploadFile& f : uploads) {
            check(QFileInfo(oursRoot + QLatin1Char('/') + f.backupPath).size() == kFileSize, "our backup lost a file");
            check(QFileInfo(baseRoot + QLatin1Char('/') + f.backupPath).size() == kFileSize, "their backup lost a file");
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
                const double t
                    = bench::timed([&] { runTool({ QStringLiteral("restore"), QStringLiteral("--skip-apps"), oursRoot }); });
                mb2.waitIdle(60000);
                check(sentAll(), "idevicebackup2 did not send every file");
                return t;
            });
        mb2.clearRecord();

        std::printf("%d files of 4 MB (%.0f MB) through the fake iPhone; base: idevicebackup2\n", files, mb);
        bench::printThroughput("backup (plain-folder store)", up, mb, ">= 0.83, within 1.2x");
        bench::printThroughput("restore", down, mb, ">= 0.83, within 1.2x");
        fake.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_backup2tool: %s\n", e.what());
        return 1;
    }
    return 0;
}
