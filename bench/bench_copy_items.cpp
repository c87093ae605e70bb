// Copying 2,000 files (256 MB) out of an encrypted backup with
// BackupManifest::copyItemThrow, against decrypting the same files with the
// openssl command (one run per file, the file keys given to it directly), in
// the same run. Prints MB/s of both and the ratio of our speed to openssl's.
#include "backup/BackupManifest.h"
#include "foundation/FileUtils.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace {

constexpr int kFiles = 2000;
constexpr qint64 kTotal = 256LL * 1024 * 1024;
constexpr int kRounds = 3;

double seconds(const std::function<void()>& run)
{
    QElapsedTimer t;
    t.start();
    run();
    return t.nsecsElapsed() / 1e9;
}

struct Job
{
    MBDBParser::_MBDBItem item;
    QString source; // the encrypted data file
    QString relative; // domain/path, the place of the copy
    QByteArray key; // the plain file key
};

void openssl(const Job& job, const QString& out)
{
    QDir().mkpath(QFileInfo(out).absolutePath());
    QProcess p;
    p.start(QStringLiteral("openssl"),
        { QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-nosalt"),
            QStringLiteral("-K"), QString::fromLatin1(job.key.toHex()), QStringLiteral("-iv"),
            QString(32, QLatin1Char('0')), QStringLiteral("-in"), job.source, QStringLiteral("-out"), out });
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl enc failed: " + p.readAllStandardError().toStdString());
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Optional first argument: the folder to work in (a tmpfs takes the disk out of the race).
    QTemporaryDir tmp(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/bench_copy_items-XXXXXX")
                               : QDir::tempPath() + QStringLiteral("/bench_copy_items-XXXXXX"));
    if (!tmp.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }

    try {
        using namespace BackupFixture;
        const QString domain = QStringLiteral("AppDomain-com.kik.chat");
        BackupFolderBuilder b(tmp.filePath(QStringLiteral("backup")));
        b.manifest = Manifest::Db;
        b.add(Entry::folder(domain, QString()));
        qint64 left = kTotal;
        for (int i = 0; i < kFiles; ++i) {
            // Sizes around 128 KB, not a multiple of the block size, adding up to 256 MB.
            const qint64 size = i + 1 < kFiles ? kTotal / kFiles + (i % 7 - 3) * 1000 : left;
            left -= size;
            Entry e = Entry::file(domain, QStringLiteral("attachments/%1/%2").arg(i % 50).arg(i),
                BackupFixtureCrypto::bytes(int(size), quint32(i)));
            e.protectionClass = i % 2 ? 4 : 3;
            b.add(e);
        }
        b.encryptWith(BackupFixtureCrypto::Keybag::standard());
        b.writeThrow();

        BackupManifest backup(b.folder());
        backup.readManifestInfo();
        if (!backup.setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)))
            throw std::runtime_error("the fixture's password was refused");
        const MBDBParser::MBDBItemMap map = MBDBParser::parse(backup);

        QList<Job> jobs;
        for (int i = 0; i < b.entries.size(); ++i) {
            const Entry& e = b.entries.at(i);
            if (e.kind != Entry::File)
                continue;
            const QString id = fileId(e.domain, e.relativePath);
            jobs.append({ map.items.value(id), b.dataFilePath(e), e.domain + QLatin1Char('/') + e.relativePath,
                BackupFolderBuilder::fileKey(i) });
        }
        if (jobs.size() != kFiles)
            throw std::runtime_error("the manifest does not hold every file");

        const QString oursDir = tmp.filePath(QStringLiteral("ours"));
        const QString theirsDir = tmp.filePath(QStringLiteral("openssl"));
        const auto ours = [&] {
            for (const Job& job : std::as_const(jobs))
                backup.copyItemThrow(job.item, g_joinPathInside(oursDir, job.relative), nullptr, nullptr);
        };
        const auto theirs = [&] {
            for (const Job& job : std::as_const(jobs))
                openssl(job, g_joinPathInside(theirsDir, job.relative));
        };

        // Taking turns, so that both meet the same state of the page cache; the best round counts.
        double bestOurs = 1e30;
        double bestTheirs = 1e30;
        for (int round = 0; round < kRounds; ++round) {
            QDir(oursDir).removeRecursively();
            QDir(theirsDir).removeRecursively();
            bestOurs = qMin(bestOurs, seconds(ours));
            bestTheirs = qMin(bestTheirs, seconds(theirs));
        }

        // Both must have written the same plain files.
        for (const Job& job : std::as_const(jobs)) {
            if (contents(g_joinPathInside(oursDir, job.relative))
                != contents(g_joinPathInside(theirsDir, job.relative)))
                throw std::runtime_error("the copies differ: " + job.relative.toStdString());
        }

        const double mb = double(kTotal) / (1024.0 * 1024.0);
        std::printf("copy out %d encrypted files, %.0f MB (best of %d)\n", kFiles, mb, kRounds);
        std::printf("copyItemThrow %8.1f MB/s   openssl enc loop %8.1f MB/s   ratio %.2f\n", mb / bestOurs,
            mb / bestTheirs, bestTheirs / bestOurs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_copy_items: %s\n", e.what());
        return 1;
    }
    return 0;
}
