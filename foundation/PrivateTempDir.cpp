#include "foundation/PrivateTempDir.h"

#include "foundation/FileUtils.h"
#include "foundation/UserError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {

[[noreturn]] void refuse(const QString& path, const QString& why)
{
    vm::fail(QCoreApplication::translate("PrivateTempDir", "The private temporary folder %1 cannot be used: %2")
                 .arg(QDir::toNativeSeparators(path), why));
}

} // namespace

void g_makePrivateDirThrow(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), S_IRWXU) == 0) {
        // mkdir's mode is narrowed by the umask only, so it is 0700 or less;
        // make it exactly 0700 so the owner can use it.
        if (::chmod(native.constData(), S_IRWXU) != 0)
            refuse(path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (errno != EEXIST)
        refuse(path, QString::fromLocal8Bit(std::strerror(errno)));

    // Something was there before us: judge the entry itself, never what a
    // link points to.
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        refuse(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(st.st_mode))
        refuse(path, QStringLiteral("it is a symbolic link."));
    if (!S_ISDIR(st.st_mode))
        refuse(path, QStringLiteral("it is not a folder."));
    if (st.st_uid != ::geteuid())
        refuse(path, QStringLiteral("it belongs to another user."));
    if ((st.st_mode & 07777) != S_IRWXU)
        refuse(path, QStringLiteral("other users can reach it."));
}

namespace {

QString userDirPath()
{
    return QDir(QDir::tempPath())
        .absoluteFilePath(QStringLiteral("vellomarine-%1").arg(static_cast<qulonglong>(::geteuid())));
}

QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The folder itself, never through a link, and without waiting on anything.
int openFolderAt(int dirFd, const char* name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder of this run, locked: made under a pending name, locked, then
// renamed to target (when empty: "run-" and the pending name's own letters),
// so that a sweep never finds it unlocked under its name. Returns the lock's
// descriptor and sets target.
int makeLockedThrow(const QString& userDir, QString& target)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        QByteArray pending = QFile::encodeName(userDir + QStringLiteral("/.new-XXXXXX"));
        if (!::mkdtemp(pending.data())) // mode 0700
            refuse(userDir, lastError());
        const int fd = openFolderAt(AT_FDCWD, pending.constData());
        if (fd < 0) {
            const QString why = lastError();
            ::rmdir(pending.constData());
            refuse(userDir, why);
        }
        // A start's sweep may take a pending folder before its maker does;
        // it removes it, and another is made.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const QString name = target.isEmpty()
            ? userDir + QStringLiteral("/run-") + QFile::decodeName(pending).section(QLatin1Char('-'), -1)
            : target;
        const QByteArray native = QFile::encodeName(name);
        int renamed = ::renameat2(AT_FDCWD, pending.constData(), AT_FDCWD, native.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) // a file system without it
            renamed = ::rename(pending.constData(), native.constData());
        if (renamed == 0) {
            target = name;
            return fd;
        }
        const int err = errno;
        ::close(fd);
        ::rmdir(pending.constData());
        if (err == ENOENT || (err == EEXIST && target.isEmpty()))
            continue; // swept meanwhile, or the name is taken
        errno = err;
        refuse(name, lastError());
    }
    refuse(userDir, QStringLiteral("it changed while a folder was made in it."));
}

} // namespace

QString g_privateTempDirThrow()
{
    static QMutex mutex;
    static QString decided;
    static int lockFd = -1; // held for the whole run: the folder is ours
    QMutexLocker lock(&mutex);
    // Checked on every call: the folders may have been removed or replaced
    // since the last one.
    const QString userDir = decided.isEmpty() ? userDirPath() : QFileInfo(decided).absolutePath();
    g_makePrivateDirThrow(userDir);
    if (decided.isEmpty()) {
        QString made;
        lockFd = makeLockedThrow(userDir, made);
        decided = made;
        return decided;
    }
    const QByteArray native = QFile::encodeName(decided);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            refuse(decided, lastError());
        QString again = decided;
        const int fd = makeLockedThrow(userDir, again);
        ::close(lockFd);
        lockFd = fd;
        return decided;
    }
    g_makePrivateDirThrow(decided);
    // Another folder now stands at the path: it is ours only once locked.
    struct stat held
    {
    };
    if (::fstat(lockFd, &held) != 0 || !sameEntry(held, st)) {
        const int fd = openFolderAt(AT_FDCWD, native.constData());
        if (fd < 0)
            refuse(decided, lastError());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            refuse(decided, QStringLiteral("another program holds it."));
        }
        ::close(lockFd);
        lockFd = fd;
    }
    return decided;
}

void g_sweepPrivateTempDirs()
{
    const QString userDir = userDirPath();
    const int dirFd = openFolderAt(AT_FDCWD, QFile::encodeName(userDir).constData());
    if (dirFd < 0)
        return;
    struct stat st
    {
    };
    // Only a folder of this user that nobody else can reach.
    if (::fstat(dirFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(dirFd);
        return;
    }
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dirFd);
        return;
    }
    QList<QByteArray> names;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name.startsWith("run-") || name.startsWith(".new-"))
            names << name;
    }
    ::closedir(dir);
    for (const QByteArray& name : names) {
        const int fd = openFolderAt(dirFd, name.constData());
        if (fd < 0)
            continue; // a link, a file, gone
        struct stat opened
        {
        };
        // A live run holds its folder's lock; so does this one.
        if (::fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) || opened.st_uid != ::geteuid()
            || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        struct stat now
        {
        };
        const QString path = userDir + QLatin1Char('/') + QFile::decodeName(name);
        if (::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(now, opened)) {
            g_delDirCascade(path);
            qInfo("PrivateTempDir: removed %s, left by a run that has ended", qUtf8Printable(path));
        }
        ::close(fd);
    }
    ::close(dirFd);
}
