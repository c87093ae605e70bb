#include "foundation/PrivateTempDir.h"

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
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <stdexcept>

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

QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The folder itself, never through a link, and without waiting on anything.
int openFolderAt(int dirFd, const char* name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the folder open at fd, as their bytes, without "." and "..";
// fd stays open and where it was. Empty when it cannot be listed.
QList<QByteArray> namesIn(int fd)
{
    QList<QByteArray> names;
    const int listFd = ::dup(fd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(dir);
    return names;
}

// A folder of this user that nobody else can reach.
bool ownPrivateFolder(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The name of the folders in the temporary folder that hold the run folders
// where there is no runtime folder: this prefix and six letters that mkdtemp
// chose. Another user can make a folder of that name too, but never one of
// ours: a folder is ours only when we own it.
QByteArray fallbackPrefix() { return "vellomarine-" + QByteArray::number(qulonglong(::geteuid())) + '-'; }

// The user's runtime folder ($XDG_RUNTIME_DIR) when it is a folder of this
// user's alone, which nobody else can make anything in; empty otherwise.
QString runtimeRoot()
{
    const QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    if (!dir.startsWith('/') || QFile::encodeName(QFile::decodeName(dir)) != dir)
        return QString();
    struct stat st
    {
    };
    if (::lstat(dir.constData(), &st) != 0 || !ownPrivateFolder(st))
        return QString();
    return QFile::decodeName(dir) + QStringLiteral("/vellomarine");
}

// Whether name is one that mkdtemp made from the fallback prefix.
bool isFallbackName(const QByteArray& name)
{
    const QByteArray prefix = fallbackPrefix();
    if (name.size() != prefix.size() + 6 || !name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const char c = name.at(i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Where there is no runtime folder: a folder of ours with the fallback
// prefix found in the temporary folder (the first by name), else a new one.
QString fallbackRootThrow()
{
    const QString tmp = QDir(QDir::tempPath()).absolutePath();
    const QByteArray tmpNative = QFile::encodeName(tmp);
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(tmpNative.constData())) {
        while (const dirent* e = ::readdir(dir)) {
            const QByteArray name(e->d_name);
            if (isFallbackName(name))
                names << name;
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const QByteArray& name : names) {
        struct stat st
        {
        };
        if (::fstatat(AT_FDCWD, (tmpNative + '/' + name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && ownPrivateFolder(st))
            return tmp + QLatin1Char('/') + QString::fromLatin1(name);
    }
    QByteArray made = tmpNative + '/' + fallbackPrefix() + "XXXXXX";
    if (!::mkdtemp(made.data())) // mode 0700
        refuse(tmp, lastError());
    return QFile::decodeName(made);
}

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
    static bool inRuntime = false; // decided lies in the runtime folder
    static int lockFd = -1; // held for the whole run: the folder is ours
    QMutexLocker lock(&mutex);
    if (!decided.isEmpty()) {
        // Checked on every call: the folders may have been removed or
        // replaced since the last one.
        const QString userDir = QFileInfo(decided).absolutePath();
        try {
            g_makePrivateDirThrow(userDir);
        } catch (const std::runtime_error&) {
            // A folder in the temporary folder that went (a clean-up of the
            // temporary folder) may have been made again by another user:
            // then this run takes another one. Nobody else can make one in
            // the runtime folder.
            if (inRuntime)
                throw;
            ::close(lockFd);
            lockFd = -1;
            decided.clear();
        }
    }
    if (decided.isEmpty()) {
        const QString runtime = runtimeRoot();
        inRuntime = !runtime.isEmpty();
        const QString userDir = inRuntime ? runtime : fallbackRootThrow();
        g_makePrivateDirThrow(userDir);
        QString made;
        lockFd = makeLockedThrow(userDir, made);
        decided = made;
        return decided;
    }
    const QString userDir = QFileInfo(decided).absolutePath();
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

namespace {

// Removes everything in the folder open at fd, each entry by its name's
// bytes as listed: a link or a special file is removed itself, a folder with
// what it holds. What cannot be removed stays.
void removeContents(int fd)
{
    for (const QByteArray& name : namesIn(fd)) {
        const int sub = openFolderAt(fd, name.constData());
        if (sub < 0) {
            ::unlinkat(fd, name.constData(), 0);
            continue;
        }
        removeContents(sub);
        ::close(sub);
        ::unlinkat(fd, name.constData(), AT_REMOVEDIR);
    }
}

// The run folders in the folder open at dirFd (one that holds run folders,
// shown as shownPath) that no running instance holds.
void sweepRunFolders(int dirFd, const QString& shownPath)
{
    struct stat st
    {
    };
    // Only a folder of this user that nobody else can reach.
    if (::fstat(dirFd, &st) != 0 || !ownPrivateFolder(st))
        return;
    for (const QByteArray& name : namesIn(dirFd)) {
        if (!name.startsWith("run-") && !name.startsWith(".new-"))
            continue;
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
        // Judged and removed by the bytes of its name: a name that is not
        // UTF-8 would decode to another folder's name.
        struct stat now
        {
        };
        if (::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(now, opened)) {
            removeContents(fd);
            ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
            qInfo("PrivateTempDir: removed %s/%s, left by a run that has ended", qUtf8Printable(shownPath),
                name.toPercentEncoding("/").constData());
        }
        ::close(fd);
    }
}

} // namespace

void g_sweepPrivateTempDirs()
{
    if (const QString runtime = runtimeRoot(); !runtime.isEmpty()) {
        const int fd = openFolderAt(AT_FDCWD, QFile::encodeName(runtime).constData());
        if (fd >= 0) {
            sweepRunFolders(fd, runtime);
            ::close(fd);
        }
    }
    // The folders of the temporary folder: those made where there was no
    // runtime folder, and the one name that earlier runs used there.
    const QString tmp = QDir(QDir::tempPath()).absolutePath();
    const int tmpFd = openFolderAt(AT_FDCWD, QFile::encodeName(tmp).constData());
    if (tmpFd < 0)
        return;
    const QByteArray earlier = fallbackPrefix().chopped(1);
    for (const QByteArray& name : namesIn(tmpFd)) {
        if (name != earlier && !isFallbackName(name))
            continue;
        const int fd = openFolderAt(tmpFd, name.constData());
        if (fd < 0)
            continue;
        sweepRunFolders(fd, tmp + QLatin1Char('/') + QString::fromLatin1(name));
        ::close(fd);
    }
    ::close(tmpFd);
}

namespace {

// The entries of the folder open at fd lose the permissions of the group and
// others, folders with what they hold; depth bounds how far down it goes.
void makeContentsPrivate(int fd, int depth)
{
    for (const QByteArray& name : namesIn(fd)) {
        struct stat st
        {
        };
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        if (!S_ISDIR(st.st_mode)) {
            // In a folder that only this user can change by now, so the
            // entry is the one just judged.
            if ((st.st_mode & 077) != 0)
                ::fchmodat(fd, name.constData(), st.st_mode & 07700, 0);
            continue;
        }
        const int sub = openFolderAt(fd, name.constData());
        if (sub < 0)
            continue;
        struct stat opened
        {
        };
        if (::fstat(sub, &opened) == 0 && opened.st_uid == ::geteuid()) {
            if ((opened.st_mode & 077) != 0)
                ::fchmod(sub, opened.st_mode & 07700);
            if (depth > 0)
                makeContentsPrivate(sub, depth - 1);
        }
        ::close(sub);
    }
}

} // namespace

bool g_makeTreePrivate(const QString& path)
{
    const int fd = openFolderAt(AT_FDCWD, QFile::encodeName(path).constData());
    if (fd < 0)
        return false; // missing, a link, no folder
    struct stat st
    {
    };
    bool changed = false;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        // The folder first: nobody else can reach or change what it holds
        // while that is looked at.
        if (::fchmod(fd, st.st_mode & 07700) == 0) {
            makeContentsPrivate(fd, 256);
            changed = true;
        }
    }
    ::close(fd);
    return changed;
}
