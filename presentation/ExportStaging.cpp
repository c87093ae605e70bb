#include "presentation/ExportStaging.h"

#include "foundation/FileUtils.h"
#include "foundation/ReplacingFile.h"
#include "foundation/UserError.h"
#include "presentation/OutputFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Anything at the path, a dangling link too: one lstat.
bool entryExists(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The process's umask, read once (umask(2) cannot read it without setting
// it); every bit when it cannot be read, so that modes are always set.
mode_t processUmask()
{
    static const mode_t mask = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("Umask:")) {
                    bool ok = false;
                    const uint m = line.mid(6).trimmed().toUInt(&ok, 8);
                    if (ok)
                        return mode_t(m & 0777);
                }
            }
        }
        return mode_t(0777);
    }();
    return mask;
}

[[noreturn]] void failCopy(const QString& path, int err)
{
    vm::fail(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))));
}

// The rest of in to out through a buffer, for file systems that cannot copy
// between files in the kernel.
bool readWrite(int in, int out)
{
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// The size bytes of in to out: copy_file_range where the kernel offers it (no
// trip through user space), stopping once size bytes are there, which saves
// the call that would only find the end; else read and write. A file of size
// 0 may still have bytes (the kernel's own files), so it is read to its end.
bool copyBytes(int in, int out, qint64 size)
{
    if (size <= 0)
        return readWrite(in, out);
    for (qint64 left = size; left > 0;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n == 0)
            return true; // it got shorter since it was opened
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        return readWrite(in, out);
    }
    return true;
}

// The copy of copyToNewFileThrow; errors name the file as named.
void copyNew(const CopySource& source, const QString& dest, const QString& named)
{
    // The copy keeps the source's permissions, as a file copy does; made with
    // them, it needs a change of mode only for bits the umask takes away.
    const mode_t mode = source.mode() & 0777;
    const QByteArray destName = QFile::encodeName(dest);
    const int out = ::open(destName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0)
        failCopy(named, errno);
    bool ok = ((mode & processUmask()) == 0 || ::fchmod(out, mode) == 0) && copyBytes(source.fd(), out, source.size());
    int err = errno;
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(destName.constData());
        failCopy(named, err);
    }
}

// Makes sure the file's bytes are on the disk; 0, or the errno.
int syncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (::fsync(fd) != 0)
        err = errno;
    ::close(fd);
    return err;
}

QString key(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower(); }

} // namespace

CopySource::~CopySource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CopySource::open(const QString& path)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_error = 0;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            m_error = errno;
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_size = qint64(st.st_size);
    m_mode = st.st_mode;
    return true;
}

void copyToNewFileThrow(const CopySource& source, const QString& dest) { copyNew(source, dest, dest); }

ExportStaging::~ExportStaging() = default;

QString ExportStaging::stage(const QString& finalPath)
{
    const QFileInfo fi(finalPath);
    const QString final = fi.absoluteFilePath();
    QString temp;
    if (inMadeFolder(final)) {
        temp = final;
    } else {
        const QDir dir = fi.absoluteDir();
        do {
            // Within the file systems' limit also for a final name that takes it all.
            temp = dir.absoluteFilePath(g_fitFileName(QLatin1Char('.') + fi.fileName(),
                QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))));
        } while (entryExists(temp));
    }
    m_files.append({ temp, final });
    m_taken.insert(key(finalPath));
    return temp;
}

void ExportStaging::take(const QString& finalPath) { m_taken.insert(key(finalPath)); }

void ExportStaging::unstage(const QString& tempPath)
{
    for (qsizetype i = 0; i < m_files.size(); ++i) {
        if (m_files.at(i).temp == tempPath) {
            QFile::remove(tempPath);
            m_taken.remove(key(m_files.at(i).final));
            m_files.removeAt(i);
            return;
        }
    }
}

bool ExportStaging::stageCopyThrow(const QString& source, const QString& finalPath)
{
    CopySource in;
    if (!in.open(source)) {
        if (in.error() != 0)
            failCopy(source, in.error());
        return false;
    }
    stageCopyThrow(in, finalPath);
    return true;
}

void ExportStaging::stageCopyThrow(const CopySource& source, const QString& finalPath)
{
    const QString dest = stage(finalPath);
    try {
        copyNew(source, dest, finalPath);
    } catch (const std::runtime_error&) {
        // The copy removed what it wrote; only the name is given back.
        for (qsizetype i = m_files.size() - 1; i >= 0; --i) {
            if (m_files.at(i).temp == dest) {
                m_taken.remove(key(m_files.at(i).final));
                m_files.removeAt(i);
                break;
            }
        }
        throw;
    }
}

bool ExportStaging::isTaken(const QString& finalPath) const { return m_taken.contains(key(finalPath)); }

QString ExportStaging::freeInRun(const QString& path) const
{
    return g_getValidFilePath(path, [this](const QString& p) { return isTaken(p); });
}

QString ExportStaging::freeOnDisk(const QString& path) const
{
    // In a folder this run made, whatever is on disk the run put there.
    if (inMadeFolder(path))
        return freeInRun(path);
    return g_getValidFilePath(path, [this](const QString& p) { return isTaken(p) || entryExists(p); });
}

bool ExportStaging::makePath(const QString& dir, int* err, QString* failedIn)
{
    // The missing folders, outermost first. A path that cannot be looked at
    // (below a file, or in a folder that cannot be entered) is named by the
    // nearest folder that can, with the reason.
    QStringList missing;
    int blocked = 0;
    for (QString p = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());;) {
        struct stat st;
        if (::lstat(QFile::encodeName(p).constData(), &st) == 0) {
            if (blocked != 0) {
                if (err)
                    *err = blocked;
                if (failedIn)
                    *failedIn = p;
                return false;
            }
            break;
        }
        if (errno == ENOENT && blocked == 0)
            missing.prepend(p);
        else if (blocked == 0)
            blocked = errno;
        const QString parent = QFileInfo(p).absolutePath();
        if (parent == p)
            break;
        p = parent;
    }
    m_lastFolder.clear();
    for (const QString& p : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(p).constData(), 0777) == 0) {
            m_madeDirs.append(p);
            continue;
        }
        const int e = errno; // before anything else may set it
        if (e == EEXIST && QFileInfo(p).isDir())
            continue; // made by someone else meanwhile
        if (err)
            *err = e;
        if (failedIn)
            *failedIn = QFileInfo(p).absolutePath();
        return false;
    }
    if (missing.isEmpty() && !QFileInfo(dir).isDir()) {
        // Something that is no folder stands there.
        if (err)
            *err = ENOTDIR;
        if (failedIn)
            *failedIn = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
        return false;
    }
    return true;
}

bool ExportStaging::madeFolder(const QString& dir) const
{
    return m_madeDirs.contains(QDir::cleanPath(QFileInfo(dir).absoluteFilePath()));
}

bool ExportStaging::inMadeFolder(const QString& path) const
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 && QDir::isAbsolutePath(path) ? path.left(slash) : QFileInfo(path).absolutePath();
    if (folder != m_lastFolder || m_lastFolder.isEmpty()) {
        m_lastFolderMade = madeFolder(folder);
        m_lastFolder = folder;
    }
    return m_lastFolderMade;
}

void ExportStaging::commit()
{
    // By value: the rollback clears the list that the name may come from.
    auto fail = [this](QString finalPath, const QString& reason) {
        rollback();
        vm::fail(writeFailureText(finalPath, reason));
    };
    // The temporary files lie beside their final names, so what makes a rename
    // fail is a folder standing at a final name; and a file that replaces one
    // of the user's does so only once its bytes are on the disk (a failing
    // device or a network file system may tell only now). Look at every name
    // first: a failure then replaces nothing, also when other files of the run
    // come before it.
    for (const Staged& s : std::as_const(m_files)) {
        struct stat st;
        if (s.temp == s.final || ::lstat(QFile::encodeName(s.final).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            fail(s.final, QString::fromLocal8Bit(std::strerror(EISDIR)));
        const int err = syncFile(s.temp);
        if (err != 0)
            fail(s.final, QString::fromLocal8Bit(std::strerror(err)));
    }
    while (!m_files.isEmpty()) {
        const Staged s = m_files.takeFirst();
        if (s.temp == s.final)
            continue; // written in place
        QString reason;
        if (!g_renameOver(s.temp, s.final, &reason)) {
            QFile::remove(s.temp);
            fail(s.final, reason);
        }
    }
    m_taken.clear();
    m_madeDirs.clear();
    m_lastFolder.clear();
}

void ExportStaging::rollback()
{
    for (const Staged& s : std::as_const(m_files))
        QFile::remove(s.temp);
    m_files.clear();
    m_taken.clear();
    // Outermost first: removing it takes the ones inside with it.
    for (const QString& d : std::as_const(m_madeDirs)) {
        if (QFileInfo(d).isDir())
            g_delDirCascade(d);
    }
    m_madeDirs.clear();
    m_lastFolder.clear();
}
