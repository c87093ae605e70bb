// Copying files out of a backup folder, decrypted when the backup is encrypted.
#include "backup/BackupManifest.h"

#include "foundation/UserError.h"

#include "backup/Keybag.h"

#include <sys/stat.h>
#include <utime.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

constexpr qint64 kChunk = 8192;

QString trText(const char* text) { return QCoreApplication::translate("BackupManifest", text); }

using vm::fail;

// The stored key: four bytes (the class) that are not read, then the wrapped key.
QByteArray unwrapFileKey(const _KeybagInfo& keybag, const MBDBParser::_MBDBItem& item)
{
    return unwrapKeyForClass(keybag, item.protectionClass, item.encryptionKey.data.mid(4));
}

void setFileTimes(const QString& path, qint32 lastModified)
{
    utimbuf times {};
    times.actime = time_t(lastModified);
    times.modtime = time_t(lastModified);
    ::utime(QFile::encodeName(path).constData(), &times); // a copy without its times is still whole
}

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

void BackupManifest::copyItemThrow(
    const MBDBParser::_MBDBItem& item, const QString& dst, void* context, ProgressCallback callback) const
{
    const QString src = dataFilePath(item);
    // A planted link would copy out whatever it points to. The data file
    // itself is judged by its open (no link followed, no special file read);
    // a subfolder that is a link is refused here.
    if (twoLevelLayout == 1) {
        struct stat st;
        const QString sub = QFileInfo(src).absolutePath();
        if (::lstat(QFile::encodeName(sub).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            fail(MBDBParser::linkedDataPathText(src));
    }

    if (info.IsEncrypted) {
        // Ciphertext copied out under the plain file's name would pass for the
        // file itself: a key that does not unwrap is an error.
        const QByteArray key = unwrapFileKey(keybag, item);
        if (key.isEmpty()) {
            fail(trText("can not decrypt %1. Its file key does not unwrap with the backup's keys.")
                     .arg(item.domain.toString() + QLatin1Char('/') + item.relativePath.toString()));
        }
        decryptFileThrow(key, src, dst);
        setFileTimes(dst, item.lastModified);
        return;
    }

    QFile in(src);
    QFile out(dst);
    openCopyEndsThrow(src, in, dst, out);

    const qint64 total = in.size();
    qint64 done = 0;
    QByteArray buffer(int(kChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), kChunk);
        if (n < 0)
            fail(trText("read %1 failed. %2").arg(src, in.errorString()));
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n)
            fail(trText("write %1 failed. %2").arg(dst, out.errorString()));
        done += n;
        if (callback)
            callback(total, done, context);
    }
    out.close();
    if (out.error() != QFileDevice::NoError)
        fail(trText("write %1 failed. %2").arg(dst, out.errorString()));

    setFileTimes(dst, item.lastModified);
}

void BackupManifest::copyFile(const _FileNode* node, const QString& dst, void* context, ProgressCallback callback) const
{
    if (node)
        copyItemThrow(node->item, dst, context, callback);
}
