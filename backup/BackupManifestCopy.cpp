// Copying files out of a backup folder, decrypted when the backup is encrypted.
#include "backup/BackupManifest.h"

#include "foundation/UserError.h"

#include "backup/Keybag.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr qint64 kChunk = 8192;
constexpr qint64 kCipherBlock = 16; // AES: PKCS#7 adds 1 to 16 bytes
constexpr qint64 kWholeChunk = 64 * 1024;

QString trText(const char* text) { return QCoreApplication::translate("BackupManifest", text); }

using vm::fail;

// The stored key: four bytes (the class) that are not read, then the wrapped key.
QByteArray unwrapFileKey(const _KeybagInfo& keybag, const MBDBParser::_MBDBItem& item)
{
    const QByteArray& stored = item.encryptionKey.data;
    if (stored.size() <= 4)
        return QByteArray();
    // A view, not a copy.
    return unwrapKeyForClass(
        keybag, item.protectionClass, QByteArray::fromRawData(stored.constData() + 4, stored.size() - 4));
}

// A copy without its times is still whole: the result is not looked at.
void setFileTimes(int fd, qint32 lastModified)
{
    const timespec times[2] = { { time_t(lastModified), 0 }, { time_t(lastModified), 0 } };
    ::futimens(fd, times);
}

// openat2 (Linux 5.6) is younger than the kernels some containers run.
std::atomic<bool> g_noOpenat2 { false };

} // namespace

QString BackupManifest::dataFilePath(const MBDBParser::_MBDBItem& item) const
{
    if (twoLevelLayout < 0)
        twoLevelLayout = MBDBParser::isIos10Mbdb(dir) ? 1 : 0;
    const QString id = item.backupFileName();
    const QString base = dir.absolutePath();
    QString path;
    path.reserve(base.size() + id.size() + 4);
    path += base;
    path += QLatin1Char('/');
    if (twoLevelLayout == 1) {
        path += QStringView(id).left(2);
        path += QLatin1Char('/');
    }
    path += id;
    return path;
}

void BackupManifest::openDataFileThrow(const QString& src, CopyEnds& ends) const
{
    // A planted link would copy out whatever it points to. One open that
    // follows no link at all tells that there is none, and is all most
    // folders need; a link on the way (the user's own, to the folder, or a
    // planted one) is told apart below.
    if (!pathHasLink.load(std::memory_order_relaxed) && !g_noOpenat2.load(std::memory_order_relaxed)) {
        open_how how {};
        how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
        how.resolve = RESOLVE_NO_SYMLINKS;
        ends.in = int(::syscall(SYS_openat2, AT_FDCWD, QFile::encodeName(src).constData(), &how, sizeof how));
        if (ends.in >= 0) {
            openSourceThrow(src, ends);
            return;
        }
        const int err = errno;
        if (err == ENOSYS || err == EINVAL || err == E2BIG) // a kernel without it, or without these flags
            g_noOpenat2.store(true, std::memory_order_relaxed);
        else if (err != ELOOP && err != EPERM) // EPERM: a filter that does not know the call
            failSourceOpen(src, err);
    }
    // The data file itself is judged by its open (no link followed, no
    // special file read); a subfolder that is a link is refused here.
    if (twoLevelLayout == 1) {
        struct stat st;
        const qsizetype slash = src.lastIndexOf(QLatin1Char('/'));
        if (::lstat(QFile::encodeName(src.left(slash)).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            fail(MBDBParser::linkedDataPathText(src));
    }
    openSourceThrow(src, ends);
    // The link was on the way to the folder: its other files go this way at once.
    pathHasLink.store(true, std::memory_order_relaxed);
}

void BackupManifest::copyItemThrow(
    const MBDBParser::_MBDBItem& item, const QString& dst, void* context, ProgressCallback callback) const
{
    const QString src = dataFilePath(item);
    CopyEnds ends;
    openDataFileThrow(src, ends);
    // The record says how large the file is; a cipher adds at most one block.
    const qint64 size = qMax<qint64>(item.size, 0);
    const qint64 allowed = info.IsEncrypted ? size + kCipherBlock : size;
    if (ends.inSize > allowed) {
        throw DamagedDataFile(trText(QT_TRANSLATE_NOOP("BackupManifest",
                                         "can not copy %1: its data file %2 holds %3 bytes, more than the %4 bytes its "
                                         "record says. The backup is damaged."))
                                  .arg(item.domain.toString() + QLatin1Char('/') + item.relativePath.toString(), src)
                                  .arg(ends.inSize)
                                  .arg(size)
                                  .toStdString());
    }

    if (info.IsEncrypted) {
        // Ciphertext copied out under the plain file's name would pass for the
        // file itself: a key that does not unwrap is an error.
        const QByteArray key = unwrapFileKey(keybag, item);
        if (key.isEmpty()) {
            fail(trText("can not decrypt %1. Its file key does not unwrap with the backup's keys.")
                     .arg(item.domain.toString() + QLatin1Char('/') + item.relativePath.toString()));
        }
        // Decrypted bytes are for their owner only.
        openDestinationThrow(dst, ends, true);
        decryptEndsThrow(key, src, dst, ends);
        // What the padding may hold beyond the record's size is not the file's.
        struct stat st = {};
        if (::fstat(ends.out, &st) == 0 && st.st_size > size && ::ftruncate(ends.out, size) != 0)
            fail(trText("can not write %1. %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno))));
        setFileTimes(ends.out, item.lastModified);
        closeDestinationThrow(dst, ends, "can not write %1. %2");
        return;
    }

    openDestinationThrow(dst, ends, false);
    // Progress goes in steps of one chunk; without a callback larger reads
    // spare system calls.
    const qint64 chunk = callback ? kChunk : kWholeChunk;
    const qint64 total = ends.inSize;
    qint64 done = 0;
    thread_local std::unique_ptr<char[]> buffer(new char[kWholeChunk]);
    // A file that grows while it is read is not copied past its record's size.
    while (done < size) {
        ssize_t n = ::read(ends.in, buffer.get(), size_t(qMin(chunk, size - done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(trText("read %1 failed. %2").arg(src, QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = ::write(ends.out, buffer.get() + at, size_t(n - at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                fail(trText("write %1 failed. %2")
                         .arg(dst, QString::fromLocal8Bit(std::strerror(w == 0 ? ENOSPC : errno))));
            }
            at += w;
        }
        done += n;
        if (callback)
            callback(total, done, context);
        // A short read that reaches the size the open saw is the end.
        if (n < chunk && done >= total)
            break;
    }
    setFileTimes(ends.out, item.lastModified);
    closeDestinationThrow(dst, ends, "write %1 failed. %2");
}

void BackupManifest::copyFile(const _FileNode* node, const QString& dst, void* context, ProgressCallback callback) const
{
    if (node)
        copyItemThrow(node->item, dst, context, callback);
}
