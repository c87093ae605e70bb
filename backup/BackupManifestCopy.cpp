// Copying files out of a backup folder, decrypted when the backup is encrypted.
#include "backup/BackupManifest.h"

#include "foundation/FileUtils.h"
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
#include <functional>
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

// Removes what a copy wrote unless it got to its end: half a file, or
// the garbage of a decryption that failed, is no copy.
class PartialOutput
{
public:
    explicit PartialOutput(const QString& path)
        : m_path(QFile::encodeName(path))
    {
    }
    ~PartialOutput()
    {
        if (!m_kept)
            ::unlink(m_path.constData());
    }
    Q_DISABLE_COPY_MOVE(PartialOutput)
    void keep() { m_kept = true; }

private:
    QByteArray m_path;
    bool m_kept = false;
};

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
    // The record's size may be anything up to 2^63 - 1: the sum is not made.
    const qint64 size = qMax<qint64>(item.size, 0);
    const bool tooLarge = info.IsEncrypted ? ends.inSize - kCipherBlock > size : ends.inSize > size;
    const QString recordPath = item.domain.toString() + QLatin1Char('/') + item.relativePath.toString();
    if (tooLarge) {
        throw DamagedDataFile(trText(QT_TRANSLATE_NOOP("BackupManifest",
                                         "can not copy %1: its data file %2 holds %3 bytes, more than the %4 bytes its "
                                         "record says. The backup is damaged."))
                                  .arg(recordPath, src)
                                  .arg(ends.inSize)
                                  .arg(size)
                                  .toStdString());
    }
    // Ciphertext has no holes: a sparse file there is damaged, and its
    // gigabytes of zeros would decrypt into gigabytes of garbage.
    if (info.IsEncrypted && sourceHasHole(ends)) {
        throw DamagedDataFile(trText(QT_TRANSLATE_NOOP("BackupManifest",
                                         "can not copy %1: its data file %2 has holes, which an encrypted file never "
                                         "has. The backup is damaged."))
                                  .arg(recordPath, src)
                                  .toStdString());
    }

    if (info.IsEncrypted) {
        // Ciphertext copied out under the plain file's name would pass for the
        // file itself: a key that does not unwrap is an error.
        const QByteArray key = unwrapFileKey(keybag, item);
        if (key.isEmpty())
            fail(trText("can not decrypt %1. Its file key does not unwrap with the backup's keys.").arg(recordPath));
        // Decrypted bytes are for their owner only.
        openDestinationThrow(dst, ends, true);
        PartialOutput partial(dst);
        decryptEndsThrow(key, src, dst, ends);
        // What the padding may hold beyond the record's size is not the file's.
        struct stat st = {};
        if (::fstat(ends.out, &st) == 0 && st.st_size > size && ::ftruncate(ends.out, size) != 0)
            fail(trText("can not write %1. %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno))));
        setFileTimes(ends.out, item.lastModified);
        closeDestinationThrow(dst, ends, "can not write %1. %2");
        partial.keep();
        return;
    }

    openDestinationThrow(dst, ends, false);
    PartialOutput partial(dst);
    // Progress goes in steps of one chunk; without a callback larger reads
    // spare system calls. Holes stay holes: a sparse file costs the copy no
    // more disk than it costs the backup. Only what the file held at its open
    // is copied, which the check above held to the record's size.
    const qint64 total = ends.inSize;
    std::function<void(qint64)> progress;
    if (callback)
        progress = [&](qint64 done) { callback(total, done, context); };
    int err = 0;
    switch (g_copyKeepingHoles(ends.in, ends.out, qMin(size, total), &err, callback ? kChunk : kWholeChunk, progress)) {
    case HoleCopy::Done:
        break;
    case HoleCopy::ReadFailed:
        fail(trText("read %1 failed. %2").arg(src, QString::fromLocal8Bit(std::strerror(err))));
    case HoleCopy::WriteFailed:
        fail(trText("write %1 failed. %2").arg(dst, QString::fromLocal8Bit(std::strerror(err))));
    }
    setFileTimes(ends.out, item.lastModified);
    closeDestinationThrow(dst, ends, "write %1 failed. %2");
    partial.keep();
}

void BackupManifest::copyFile(const _FileNode* node, const QString& dst, void* context, ProgressCallback callback) const
{
    if (node)
        copyItemThrow(node->item, dst, context, callback);
}
