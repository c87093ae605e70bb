#include "backup/BackupManifest.h"

#include "backup/QOpenSSLEVPAES.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "foundation/PlistBounds.h"
#include "foundation/PlistCFType.h"
#include "foundation/ReplacingFile.h"
#include "foundation/UserError.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kChunk = 8192;
// Whole files are ciphered in larger pieces: a tenth of the system calls.
constexpr int kFileChunk = 64 * 1024;

// Texts looked up in the context of BackupManifest (a plain QObject subclass
// without Q_OBJECT, whose own tr() would use the context QObject).
QString trText(const char* text) { return QCoreApplication::translate("BackupManifest", text); }

// The folder given to "idevicebackup2 backup DIR" holds the backup in a
// sub-folder named after the phone: a user who picks DIR is told which
// sub-folders to pick instead.
QString backupSubfoldersHint(const QDir& folder)
{
    QStringList names;
    const QStringList subfolders = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : subfolders) {
        if (QFileInfo(folder.filePath(name + QStringLiteral("/Manifest.plist"))).isFile())
            names << name.toHtmlEscaped();
    }
    if (names.isEmpty())
        return QString();
    return trText(
        QT_TRANSLATE_NOOP("BackupManifest", "<br/>This folder holds backup folders: %1. Please choose one of them."))
        .arg(names.join(QStringLiteral(", ")));
}

using vm::fail;

// What a failed run of the cipher over src into dst says: the file that could
// not be read or written and the system's reason, or what the cipher could not do.
QString cipherFailureText(const QOpenSSLEVPAES& aes, const QString& src, const QString& dst, const char* cipherText)
{
    switch (aes.failure) {
    case QOpenSSLEVPAES::Failure::Read:
        return trText("read %1 failed. %2").arg(src, aes.lastError);
    case QOpenSSLEVPAES::Failure::Write:
        return trText("can not write %1. %2").arg(dst, aes.lastError);
    default:
        return trText(cipherText).arg(src, aes.lastError);
    }
}

} // namespace

BackupManifest::BackupManifest(const QString& path, QObject* parent)
    : QObject(parent)
    , dir(path)
{
}

BackupManifest::~BackupManifest() = default;

QList<QDir> BackupManifest::iTunesBackupDirs()
{
    return { QDir(g_osAppDir().absoluteFilePath(QStringLiteral("MobileSync/Backup"))) };
}

bool BackupManifest::isBackupFolder(const QDir& folder)
{
    const bool hasManifest = QFileInfo::exists(folder.filePath(QStringLiteral("Manifest.mbdb")))
        || QFileInfo::exists(folder.filePath(QStringLiteral("Manifest.db")));
    return hasManifest && QFileInfo::exists(folder.filePath(QStringLiteral("Manifest.plist")));
}

void BackupManifest::readManifestInfo()
{
    // The folder may have been backed up afresh, or be reached another way.
    twoLevelLayout = -1;
    pathHasLink = false;
    const QString path = dir.absoluteFilePath(QStringLiteral("Manifest.plist"));
    if (!QFileInfo::exists(path)) {
        QString text = QStringLiteral("Cannot find ") + path + backupSubfoldersHint(dir);
        // The hint points at a help page; without one configured it would
        // point nowhere, so it is left out.
        text += PlatformTexts::notABackupFolderHint(AppSettings::backupHelpUrl());
        fail(text);
    }
    // Opened without waiting: a FIFO put there would hold the window for ever.
    QFile file;
    QString why;
    switch (g_openOutsideFile(file, path, &why, true, PlistBounds::kMaxFileBytes)) {
    case OutsideOpen::Opened:
        break;
    case OutsideOpen::TooLarge:
        fail(g_fileTooLargeText(path, PlistBounds::kMaxFileBytes));
    case OutsideOpen::NotRegular:
        if (QFileInfo(path).isDir()) {
            // The system's own words for a folder in its place.
            QFile folder(path);
            folder.open(QIODevice::ReadOnly);
            fail(trText("can not open %1. %2").arg(path, folder.errorString()));
        }
        fail(g_notRegularFileText(path));
    default:
        fail(why);
    }
    // Bounded also when the file grew after it was judged.
    const QByteArray bytes = file.read(qMin(file.size(), PlistBounds::kMaxFileBytes) + 1);
    if (bytes.size() > PlistBounds::kMaxFileBytes)
        fail(g_fileTooLargeText(path, PlistBounds::kMaxFileBytes));
    const PlistCFType root = PlistCFType::createCFPropertyList(bytes);
    file.close();

    _InfoPlist read;
    if (root.isCFDictionary()) {
        const PlistCFType lockdown = root.get(QStringLiteral("Lockdown"));
        const bool haveLockdown = lockdown.isCFDictionary();
        const auto lockdownString = [&](const char* key) {
            if (!haveLockdown)
                return QString();
            const PlistCFType value = lockdown.get(QString::fromLatin1(key));
            return value.isCFString() ? value.CFStringQString() : QString();
        };
        read.UniqueDeviceID = lockdownString("UniqueDeviceID");
        read.DeviceName = lockdownString("DeviceName");
        read.Date = root.get(QStringLiteral("Date")).CFDateToDateTime(0);
        read.ProductType = lockdownString("ProductType");
        read.ProductVersion = lockdownString("ProductVersion");
        read.SerialNumber = lockdownString("SerialNumber");
        read.IsEncrypted = root.get(QStringLiteral("IsEncrypted")).CFNumberBool(false);
        read.BackupKeyBag = root.get(QStringLiteral("BackupKeyBag")).CFDataBytes();
        read.ManifestKey = root.get(QStringLiteral("ManifestKey")).CFDataBytes();
    }

    const QString folderName = dir.dirName();
    QString name;
    if (read.UniqueDeviceID.isEmpty()) {
        // Every text "contains" the empty UDID: the replacing rule would put
        // the device name between every two characters.
        name = read.DeviceName.isEmpty() ? folderName : read.DeviceName + QLatin1Char('-') + folderName;
    } else if (folderName.contains(read.UniqueDeviceID, Qt::CaseSensitive)) {
        name = QString(folderName).replace(read.UniqueDeviceID, read.DeviceName, Qt::CaseSensitive);
    } else {
        name = read.DeviceName + QLatin1Char('-') + folderName;
    }
    if (name.isEmpty())
        name = folderName;

    // The backup's date is the time Status.plist was last written.
    const QFileInfo status(dir.filePath(QStringLiteral("Status.plist")));
    if (status.isFile())
        read.Date = status.lastModified();

    info = read;
    infoParsed = root.isCFDictionary();
    displayName = name;
}

QString BackupManifest::dirPathMd5() const { return g_md5(dir.absolutePath()); }

BackupManifest::CopyEnds::~CopyEnds()
{
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
}

namespace {

QString systemText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Makes folder and the folders above it that are missing, as the owner's
// alone (0700): what is copied out of a backup is private, decrypted or not.
// Only what the file needs is made, when its copy is about to be written.
bool makeOwnerOnlyFolders(const QByteArray& folder)
{
    QList<QByteArray> pending { folder };
    while (!pending.isEmpty()) {
        const QByteArray& at = pending.constLast();
        if (::mkdir(at.constData(), 0700) == 0 || errno == EEXIST) {
            pending.removeLast();
            continue;
        }
        const qsizetype slash = at.lastIndexOf('/');
        if (errno != ENOENT || slash <= 0)
            return false;
        pending.append(at.left(slash));
    }
    return true;
}

} // namespace

void BackupManifest::failSourceOpen(const QString& src, int err)
{
    if (err == ELOOP)
        fail(MBDBParser::linkedDataPathText(src));
    const QString text = trText("can not open %1. %2").arg(src, systemText(err));
    if (err == ENOENT)
        throw MissingDataFile(text.toUtf8().toStdString());
    fail(text);
}

void BackupManifest::openSourceThrow(const QString& src, CopyEnds& ends)
{
    // The source is a data file of the backup folder: a FIFO or a device put
    // there would hold the open (or the reads) for ever, a link would read
    // something else. Opened without waiting; reads of a regular file never
    // block, so the flag can stay.
    if (ends.in < 0) {
        ends.in = ::open(QFile::encodeName(src).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (ends.in < 0)
            failSourceOpen(src, errno);
    }
    struct stat st = {};
    if (::fstat(ends.in, &st) != 0 || !S_ISREG(st.st_mode))
        fail(MBDBParser::linkedDataPathText(src));
    ends.inSize = st.st_size;
}

void BackupManifest::openDestinationThrow(const QString& dst, CopyEnds& ends, bool ownerOnly)
{
    // A destination that cannot be made is an error: a caller must never take
    // a missing copy for a decrypted one. Its folder is made when the first
    // open finds it missing, so that a run of many files into one folder
    // looks for the folder once.
    const QByteArray path = QFile::encodeName(dst);
    bool narrow = false;
    const auto openOut = [&] {
        if (!ownerOnly)
            return ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // A new file is made its owner's alone; only one that was there
        // needs its mode narrowed.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        narrow = true;
        return ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    ends.out = openOut();
    if (ends.out < 0 && errno == ENOENT) {
        const int err = errno;
        if (makeOwnerOnlyFolders(QFile::encodeName(QFileInfo(dst).absolutePath())))
            ends.out = openOut();
        else if (errno == ENOENT)
            errno = err;
    }
    if (ends.out < 0)
        fail(trText("can not create %1. %2").arg(dst, systemText(errno)));
    // A file that was there keeps its mode through the open; nothing is
    // written into it before it is narrowed.
    if (narrow && ::fchmod(ends.out, 0600) != 0)
        fail(trText("can not create %1. %2").arg(dst, systemText(errno)));
}

void BackupManifest::decryptEndsThrow(const QByteArray& key, const QString& src, const QString& dst, CopyEnds& ends)
{
    static const QByteArray zeroIv(16, '\0');
    // One cipher context per thread for all its files, set up afresh for each.
    thread_local QOpenSSLEVPAES aes;
    aes.failure = QOpenSSLEVPAES::Failure::None;
    aes.lastError.clear();
    aes.init(EVP_aes_256_cbc(), key, zeroIv, false);
    if (aes.updateFd(ends.in, ends.out, kFileChunk, ends.inSize) < 0 || aes.finalFd(ends.out) < 0)
        fail(cipherFailureText(aes, src, dst, "can not decrypt %1. %2"));
}

void BackupManifest::closeDestinationThrow(const QString& dst, CopyEnds& ends, const char* failedText)
{
    const int fd = ends.out;
    ends.out = -1;
    // A file system that writes back late tells its failure here.
    if (::close(fd) != 0 && errno != EINTR)
        fail(trText(failedText).arg(dst, systemText(errno)));
}

void BackupManifest::decryptFileThrow(
    const QByteArray& key, const QString& src, const QString& dst, void* context, ProgressCallback callback) const
{
    Q_UNUSED(context);
    Q_UNUSED(callback);

    CopyEnds ends;
    openSourceThrow(src, ends);
    // Ciphertext has no holes: a sparse file would decrypt into gigabytes of garbage.
    if (sourceHasHole(ends)) {
        throw DamagedDataFile(trText(QT_TRANSLATE_NOOP("BackupManifest",
                                         "can not decrypt %1: it has holes, which an encrypted file never has. The "
                                         "backup is damaged."))
                                  .arg(src)
                                  .toStdString());
    }
    // Decrypted bytes are for their owner only.
    openDestinationThrow(dst, ends, true);
    // What a failed decryption wrote is garbage: it goes.
    try {
        decryptEndsThrow(key, src, dst, ends);
        closeDestinationThrow(dst, ends, "can not write %1. %2");
    } catch (...) {
        ::unlink(QFile::encodeName(dst).constData());
        throw;
    }
}

bool BackupManifest::sourceHasHole(const CopyEnds& ends)
{
    // SEEK_HOLE finds the end of the file when there is no hole before it,
    // also on file systems that cannot tell holes.
    if (ends.inSize <= 0)
        return false;
    const off_t hole = ::lseek(ends.in, 0, SEEK_HOLE);
    ::lseek(ends.in, 0, SEEK_SET); // the decryption reads from the start
    return hole >= 0 && hole < ends.inSize;
}

void BackupManifest::copyNewFileThrow(const QString& src, const QString& dst)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(trText("can not open %1. %2").arg(src, in.errorString()));
    QFile out(dst);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        vm::failWrite(trText("can not create %1. %2").arg(dst, out.errorString()), dst, out.errorString());
    out.setPermissions(in.permissions());
    // Unlike QFile::copy, which says only "Failure to write block", a failed
    // write is told with the system's reason ("No space left on device").
    const auto failAndRemove = [&out](const QString& text) {
        out.close();
        out.remove();
        fail(text);
    };
    const auto failWriteAndRemove = [&out, &dst]() {
        const QString reason = out.errorString();
        out.close();
        out.remove();
        vm::failWrite(trText("can not write %1. %2").arg(dst, reason), dst, reason);
    };
    QByteArray buffer(int(kFileChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0)
            failAndRemove(trText("read %1 failed. %2").arg(src, in.errorString()));
        if (!g_writeFully(&out, buffer.constData(), n))
            failWriteAndRemove();
    }
    out.close();
    if (out.error() != QFileDevice::NoError)
        failWriteAndRemove();
}

void BackupManifest::encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key)
{
    if (key.isEmpty()) {
        copyNewFileThrow(src, dst);
        return;
    }

    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(trText("can not open %1. %2").arg(src, in.errorString()));

    // The destination may be a file of the user's backup (a data file, the
    // encrypted Manifest.db): write a new file beside it and rename it over the
    // old one at the end, so a failure leaves the old file whole.
    ReplacingFile out(dst);
    if (!out.open())
        vm::failWrite(trText("can not create %1. %2").arg(dst, out.file.errorString()), dst, out.file.errorString());

    QOpenSSLEVPAES aes;
    aes.init(EVP_aes_256_cbc(), key, QByteArray(16, '\0'), true);
    if (aes.updateAll(&in, &out.file, kFileChunk) < 0 || aes.finalAll(&out.file, kChunk) < 0) {
        const QString text = cipherFailureText(aes, src, dst, "can not encrypt %1. %2");
        if (aes.failure == QOpenSSLEVPAES::Failure::Write)
            vm::failWrite(text, dst, aes.lastError);
        fail(text);
    }
    QString error;
    if (!out.commit(&error))
        vm::failWrite(trText("can not write %1. %2").arg(dst, error), dst, error);
}
