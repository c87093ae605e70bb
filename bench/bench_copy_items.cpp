// Copying 2,000 files (256 MB) out of an encrypted backup with
// BackupManifest::copyItemThrow, against a program on OpenSSL's EVP interface
// in the same process doing the same work: from the unlocked class keys, it
// unwraps each file's key with OpenSSL's AES key wrap (a context per class,
// set up once) and decrypts the file with the same 64 KiB reads as ours, the
// cipher fetched once and each folder made once, in the same run. A copy-out
// gives each file the record's modification time, so the baseline sets the
// same times too, the cheapest way (futimens on the open file).
// Both outputs are compared byte for byte, and their times. The sides take
// turns; prints MB/s of both and the median of the per-round ratios of our
// speed to the baseline's.
#include "BenchRounds.h"
#include "backup/BackupManifest.h"
#include "foundation/FileUtils.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

constexpr int kFiles = 2000;
constexpr qint64 kTotal = 256LL * 1024 * 1024;
constexpr int kRounds = 10; // even: each side goes first as often

struct Job
{
    MBDBParser::_MBDBItem item;
    QString source; // the encrypted data file
    QString relative; // domain/path, the place of the copy
    QByteArray key; // the plain file key, to check the baseline's unwrapping
    QByteArray wrapped; // the file key as the manifest stores it, without its first four bytes
};

// The class keys' AES key-wrap contexts, set up once: RFC 3394 unwrapping
// the way OpenSSL offers it, one update per key.
struct Unwrapper
{
    QMap<int, EVP_CIPHER_CTX*> byClass;
    ~Unwrapper()
    {
        for (EVP_CIPHER_CTX* c : std::as_const(byClass))
            EVP_CIPHER_CTX_free(c);
    }
    void add(int protectionClass, const QByteArray& classKey)
    {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        if (EVP_DecryptInit_ex(
                c, EVP_aes_256_wrap(), nullptr, reinterpret_cast<const unsigned char*>(classKey.constData()), nullptr)
            != 1)
            throw std::runtime_error("baseline: no AES-256 key wrap");
        byClass.insert(protectionClass, c);
    }
    void unwrap(int protectionClass, const QByteArray& wrapped, unsigned char* key) const
    {
        EVP_CIPHER_CTX* c = byClass.value(protectionClass);
        int len = 0;
        if (!c
            || EVP_DecryptUpdate(
                   c, key, &len, reinterpret_cast<const unsigned char*>(wrapped.constData()), int(wrapped.size()))
                != 1
            || len != 32)
            throw std::runtime_error("baseline: a file key does not unwrap");
    }
};

[[noreturn]] void baseFail(const char* what, const QString& path)
{
    throw std::runtime_error(std::string("baseline: ") + what + " " + path.toStdString() + ": " + std::strerror(errno));
}

constexpr int kRead = 64 * 1024;

// What `openssl enc -d -aes-256-cbc -K key -iv 0` does for one file, through
// EVP with 64 KiB reads and the cipher fetched once, without the process
// start-up, and then `touch -d` on the open file. A folder is made when the
// file's open finds it missing, so each is made once, at no cost to the others.
void evpDecrypt(
    EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const Unwrapper& keys, const Job& job, const QString& out)
{
    unsigned char key[32];
    keys.unwrap(job.item.protectionClass, job.wrapped, key);
    const int in = ::open(QFile::encodeName(job.source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        baseFail("open", job.source);
    const QByteArray outName = QFile::encodeName(out);
    int fd = ::open(outName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && QDir().mkpath(QFileInfo(out).absolutePath()))
        fd = ::open(outName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        baseFail("create", out);
    static const unsigned char iv[16] = {};
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) != 1)
        throw std::runtime_error("baseline: EVP_DecryptInit_ex failed");
    static unsigned char inBuf[kRead];
    static unsigned char outBuf[kRead + EVP_MAX_BLOCK_LENGTH];
    int outLen = 0;
    for (;;) {
        const ssize_t n = ::read(in, inBuf, sizeof inBuf);
        if (n < 0)
            baseFail("read", job.source);
        if (n == 0)
            break;
        if (EVP_DecryptUpdate(ctx, outBuf, &outLen, inBuf, int(n)) != 1)
            throw std::runtime_error("baseline: EVP_DecryptUpdate failed");
        if (outLen > 0 && ::write(fd, outBuf, size_t(outLen)) != outLen)
            baseFail("write", out);
    }
    if (EVP_DecryptFinal_ex(ctx, outBuf, &outLen) != 1)
        throw std::runtime_error("baseline: EVP_DecryptFinal_ex failed");
    if (outLen > 0 && ::write(fd, outBuf, size_t(outLen)) != outLen)
        baseFail("write", out);
    const timespec times[2] = { { time_t(job.item.lastModified), 0 }, { time_t(job.item.lastModified), 0 } };
    if (::futimens(fd, times) != 0)
        baseFail("futimens", out);
    ::close(in);
    if (::close(fd) != 0)
        baseFail("close", out);
}

qint64 modified(const QString& path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw std::runtime_error("cannot stat " + path.toStdString());
    return qint64(st.st_mtime);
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
            e.lastModified = 1600000000 + i * 3600; // each its own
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
            const MBDBParser::_MBDBItem item = map.items.value(id);
            jobs.append({ item, b.dataFilePath(e), e.domain + QLatin1Char('/') + e.relativePath,
                BackupFolderBuilder::fileKey(i), item.encryptionKey.data.mid(4) });
        }
        if (jobs.size() != kFiles)
            throw std::runtime_error("the manifest does not hold every file");

        const QString oursDir = tmp.filePath(QStringLiteral("ours"));
        const QString theirsDir = tmp.filePath(QStringLiteral("evp"));
        const auto ours = [&] {
            QDir(oursDir).removeRecursively();
            return bench::timed([&] {
                for (const Job& job : std::as_const(jobs))
                    backup.copyItemThrow(job.item, g_joinPathInside(oursDir, job.relative), nullptr, nullptr);
            });
        };
        // The baseline starts from what ours has after the password: the class keys.
        Unwrapper keys;
        for (auto it = backup.keybag.classKeys.cbegin(); it != backup.keybag.classKeys.cend(); ++it) {
            const QByteArray classKey = it.value().value(QStringLiteral("KEY"));
            if (classKey.size() == 32)
                keys.add(it.key(), classKey);
        }
        for (const Job& job : std::as_const(jobs)) {
            unsigned char key[32];
            keys.unwrap(job.item.protectionClass, job.wrapped, key);
            if (QByteArray(reinterpret_cast<const char*>(key), 32) != job.key)
                throw std::runtime_error("baseline: a file key unwraps wrong");
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (!ctx || !cbc)
            throw std::runtime_error("baseline: no AES-256-CBC");
        const auto theirs = [&] {
            QDir(theirsDir).removeRecursively();
            return bench::timed([&] {
                for (const Job& job : std::as_const(jobs))
                    evpDecrypt(ctx, cbc, keys, job, g_joinPathInside(theirsDir, job.relative));
            });
        };
        // Taking turns, so that both meet the same state of the page cache.
        const bench::Rounds r = bench::alternate(kRounds, ours, theirs);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cbc);

        // Both must have written the same plain files, with the record's time.
        for (const Job& job : std::as_const(jobs)) {
            const QString a = g_joinPathInside(oursDir, job.relative);
            const QString b = g_joinPathInside(theirsDir, job.relative);
            if (contents(a) != contents(b))
                throw std::runtime_error("the copies differ: " + job.relative.toStdString());
            if (modified(a) != job.item.lastModified || modified(b) != job.item.lastModified)
                throw std::runtime_error("a copy lacks the record's time: " + job.relative.toStdString());
        }

        const double mb = double(kTotal) / (1024.0 * 1024.0);
        std::printf("copy out %d encrypted files, %.0f MB; ratio: our speed / the baseline's\n", kFiles, mb);
        bench::printThroughput("copyItemThrow vs EVP loop", r, mb, ">= 1.0");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_copy_items: %s\n", e.what());
        return 1;
    }
    return 0;
}
