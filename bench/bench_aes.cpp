// Whole-file AES-256-CBC of a 512 MB file: BackupManifest::encryptFileThrow and
// decryptFileThrow against an EVP loop in the same process (64 KiB reads,
// plain read and write, the same key and IV; the outputs are compared), and as
// a second line against the openssl command on the same file (one process per
// whole file: its start-up is nothing beside 512 MB). The sides take turns;
// prints MB/s of both and the median of the per-round ratios of our speed to
// the baseline's, with their range. The aimed lines run on a file system in
// memory, the same lines on the disk carry no aim.
#include "BenchRounds.h"
#include "backup/BackupManifest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

constexpr qint64 kSize = 512LL * 1024 * 1024;
constexpr int kRounds = 7;

// Ours and openssl take turns, so that both meet the same state of the page
// cache and the disk.
bench::Rounds race(const std::function<void()>& ours, const std::function<void()>& theirs)
{
    return bench::alternate(
        kRounds, [&] { return bench::timed(ours); }, [&] { return bench::timed(theirs); });
}

void openssl(bool decrypt, const QByteArray& key, const QString& in, const QString& out)
{
    QStringList args { QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-nosalt"),
        QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"), QString(32, QLatin1Char('0')),
        QStringLiteral("-in"), in, QStringLiteral("-out"), out };
    if (decrypt)
        args.insert(1, QStringLiteral("-d"));
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl enc failed: " + p.readAllStandardError().toStdString());
}

// The whole file through EVP: 64 KiB reads, one write per update.
void evpFile(bool decrypt, const QByteArray& key, const QString& in, const QString& out)
{
    const int fin = ::open(QFile::encodeName(in).constData(), O_RDONLY | O_CLOEXEC);
    const int fout = ::open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fin < 0 || fout < 0)
        throw std::runtime_error("EVP loop: cannot open its files");
    static const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, iv, decrypt ? 0 : 1) != 1)
        throw std::runtime_error("EVP loop: init failed");
    static unsigned char inBuf[64 * 1024];
    static unsigned char outBuf[64 * 1024 + EVP_MAX_BLOCK_LENGTH];
    int len = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fin, inBuf, sizeof inBuf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_CipherUpdate(ctx, outBuf, &len, inBuf, int(n)) == 1 && ::write(fout, outBuf, size_t(len)) == len;
        if (!ok)
            break;
    }
    ok = ok && EVP_CipherFinal_ex(ctx, outBuf, &len) == 1 && ::write(fout, outBuf, size_t(len)) == len;
    EVP_CIPHER_CTX_free(ctx);
    ::close(fin);
    ok = ::close(fout) == 0 && ok;
    if (!ok)
        throw std::runtime_error("EVP loop failed");
}

QByteArray digest(const QString& path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f))
        throw std::runtime_error("cannot read " + path.toStdString());
    return h.result();
}

// Whether folder lies on a file system held in memory.
bool inMemory(const QString& folder)
{
    struct statfs fs;
    return ::statfs(QFile::encodeName(folder).constData(), &fs) == 0
        && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// The four races on files in a folder under parent; the lines against the EVP
// loop carry their aims only where aimed. False when the outputs differ.
bool raceIn(const QString& parent, const char* where, bool aimed)
{
    QTemporaryDir tmp(parent + QStringLiteral("/bench_aes-XXXXXX"));
    if (!tmp.isValid())
        throw std::runtime_error("no temporary folder in " + parent.toStdString());
    const QString plain = tmp.filePath(QStringLiteral("plain"));
    const QString cipher = tmp.filePath(QStringLiteral("cipher"));
    const QString out = tmp.filePath(QStringLiteral("out"));
    const QByteArray key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    {
        QFile f(plain);
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write " + plain.toStdString());
        QByteArray block(1 << 20, Qt::Uninitialized);
        QRandomGenerator gen(42);
        for (qint64 done = 0; done < kSize; done += block.size()) {
            gen.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            if (f.write(block) != block.size())
                throw std::runtime_error("cannot write " + plain.toStdString());
        }
    }

    BackupManifest backup(tmp.path());
    // Warm the page cache once so that both sides read from memory.
    openssl(false, key, plain, cipher);

    const QString evpOut = tmp.filePath(QStringLiteral("evp"));
    const bench::Rounds enc = race(
        [&] { BackupManifest::encryptFileThrow(plain, cipher, key); }, [&] { evpFile(false, key, plain, evpOut); });
    const bool sameEnc = digest(cipher) == digest(evpOut);
    const bench::Rounds dec
        = race([&] { backup.decryptFileThrow(key, cipher, out); }, [&] { evpFile(true, key, cipher, evpOut); });
    const bool sameDec = digest(out) == digest(evpOut) && digest(out) == digest(plain);
    const bench::Rounds encTool
        = race([&] { BackupManifest::encryptFileThrow(plain, cipher, key); }, [&] { openssl(false, key, plain, out); });
    const bench::Rounds decTool
        = race([&] { backup.decryptFileThrow(key, cipher, out); }, [&] { openssl(true, key, cipher, out); });

    const double mb = double(kSize) / (1024.0 * 1024.0);
    std::printf("AES-256-CBC, %lld MB file in %s, %s (ratio: our throughput / the baseline's); outputs agree: %s\n",
        kSize / (1024 * 1024), qPrintable(QDir(tmp.path()).absolutePath()), where, sameEnc && sameDec ? "yes" : "NO");
    if (!sameEnc || !sameDec)
        return false;
    const std::string suffix = std::string(", ") + where;
    bench::printThroughput(("encrypt vs EVP loop" + suffix).c_str(), enc, mb, aimed ? ">= 0.9" : bench::kNoAim);
    bench::printThroughput(("decrypt vs EVP loop" + suffix).c_str(), dec, mb, aimed ? ">= 0.9" : bench::kNoAim);
    // The command reads and writes 8 KB at a time: shown, but no fair
    // baseline, so no aim; the EVP loops above are the fair ones.
    bench::printThroughput(("encrypt vs openssl enc" + suffix).c_str(), encTool, mb, bench::kNoAim);
    bench::printThroughput(("decrypt vs openssl enc -d" + suffix).c_str(), decTool, mb, bench::kNoAim);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The aimed lines run on a file system in memory (VM_BENCH_MEMORY_DIR, else
    // /dev/shm): on a disk its noise, not the code, decides them. The same
    // races on the disk (the folder named by the first argument, else the
    // temporary folder) are printed beside them without an aim.
    const QString memory = qEnvironmentVariableIsEmpty("VM_BENCH_MEMORY_DIR")
        ? QStringLiteral("/dev/shm")
        : qEnvironmentVariable("VM_BENCH_MEMORY_DIR");
    const QString disk = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    if (!inMemory(memory)) {
        std::fprintf(
            stderr, "%s is not a file system in memory (tmpfs); set VM_BENCH_MEMORY_DIR to one\n", qPrintable(memory));
        return 1;
    }
    // The race there holds four files of kSize at once.
    if (struct statfs fs; ::statfs(QFile::encodeName(memory).constData(), &fs) != 0
        || qint64(fs.f_bavail) * qint64(fs.f_bsize) < 4 * kSize) {
        std::fprintf(stderr, "%s has less than %lld MB free; set VM_BENCH_MEMORY_DIR to a larger tmpfs\n",
            qPrintable(memory), 4 * kSize / (1024 * 1024));
        return 1;
    }
    try {
        if (!raceIn(memory, "in memory", true))
            return 1;
        if (inMemory(disk))
            std::printf("%s is in memory too: no disk line\n", qPrintable(disk));
        else if (!raceIn(disk, "on disk", false))
            return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
