#include "foundation/FileUtils.h"

#include "foundation/ProcessSetup.h"
#include "foundation/TestSwitches.h"
#include "foundation/UserError.h"
#include "foundation/UserNotice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kProductId = QStringLiteral("5E0C1A9B3F7D24E68C0B4A2F9D1E6C83");

QString linkFilePath()
{
    return QDir(g_defaultSaveDirPath()).absoluteFilePath(kProductId + QStringLiteral(".redirect"));
}

// Why the run's link file was not followed; written once, by the first call
// of g_dataSaveDir.
QString& linkIgnored()
{
    static QString why;
    return why;
}

// Something is there, a dangling symbolic link included.
bool entryExists(const QString& path)
{
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

void openWithDesktop(const QUrl& url)
{
    bool opened = false;
    {
        // The opener and what it starts (a file manager, a browser) make the
        // user's files, not ours: they get the umask the user started us with.
        // It is the process's for the moment of the start.
        const int user = g_userUmask();
        const mode_t ours = user >= 0 ? ::umask(mode_t(user)) : 0;
        if (const auto& opener = TestSwitches::get().desktopOpener)
            opened = opener(url);
        else
            opened = QDesktopServices::openUrl(url); // hands the URL over as one argument; no shell
        if (user >= 0)
            ::umask(ours);
    }
    if (opened)
        return;
    // Without xdg-open (or another handler) nothing would happen at all.
    const QString what = url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()) : url.toString();
    qWarning("FileUtils: the desktop could not open %s", qUtf8Printable(what));
    UserNotice::warning(QCoreApplication::translate("FileUtils",
        "Failed to open %1: the desktop has no program to open it with. Installing xdg-utils (xdg-open) "
        "provides one.")
                            .arg(what.toHtmlEscaped()));
}

} // namespace

QDir g_osAppDir()
{
    return QDir(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).absolutePath());
}

QString g_defaultSaveDirPath() { return g_osAppDir().absoluteFilePath(QStringLiteral("VelloMarine")); }

QString g_dataSaveDirLink(QString* why)
{
    QFile f(linkFilePath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // A file written with echo ends in a line break, which no folder's name
    // does here.
    QByteArray bytes = f.readAll();
    while (bytes.endsWith('\n') || bytes.endsWith('\r'))
        bytes.chop(1);
    const QString path = QString::fromUtf8(bytes);
    if (path.isEmpty() || path.contains(QChar(0)) || !QFileInfo(path).isDir()) {
        if (why)
            *why = QStringLiteral(
                "The link file %1 names \"%2\", which is not an existing folder: the data stays in %3.")
                       .arg(QDir::toNativeSeparators(f.fileName()), path,
                           QDir::toNativeSeparators(g_defaultSaveDirPath()));
        return QString();
    }
    return path;
}

void g_setDataSaveDirLink(const QString& path) { g_saveFileAtomic(linkFilePath(), path.toUtf8()); }

bool g_saveFileAtomic(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

QDir g_dataSaveDir()
{
    // Decided once per run (before any worker thread exists at start-up); a
    // link written later takes effect at the next start.
    static const QString g_curDataSaveDirPath = [] {
        QString base = g_dataSaveDirLink(&linkIgnored());
        if (base.isEmpty())
            base = g_defaultSaveDirPath();
        return QDir(base).absoluteFilePath(kProductId);
    }();
    QDir().mkpath(g_curDataSaveDirPath);
    return QDir(g_curDataSaveDirPath);
}

QString g_dataSaveDirLinkIgnored()
{
    g_dataSaveDir();
    return linkIgnored();
}

QDir g_localDbDir()
{
    const QString path = g_dataSaveDir().absoluteFilePath(QStringLiteral("local_databases"));
    if (!QFileInfo(path).isDir())
        QDir().mkpath(path);
    return QDir(path);
}

void g_delDirCascade(const QString& dirPath) { deleteFolderTree(dirPath, TreeEntries::All); }

void deleteFolderTree(const QString& path, TreeEntries entries)
{
    const QFileInfo top(path);
    if (top.isSymLink()) {
        // A link that stands for the folder goes; its target is not ours.
        QFile::remove(path);
        return;
    }
    if (!top.isDir())
        return;
    const QDir::Filters filters = entries == TreeEntries::All
        ? QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot
        : QDir::AllEntries | QDir::NoDotAndDotDot;
    // A folder goes once what it held has gone. The folders still to do are
    // a list, not frames of a recursion: a tree may be of any depth.
    struct Folder
    {
        QString path;
        bool emptied = false;
    };
    QList<Folder> pending { { top.absoluteFilePath() } };
    while (!pending.isEmpty()) {
        if (pending.last().emptied) {
            QDir().rmdir(pending.takeLast().path);
            continue;
        }
        pending.last().emptied = true;
        QDir dir(pending.last().path);
        for (const QFileInfo& fi : dir.entryInfoList(filters, QDir::Unsorted)) {
            if (fi.isDir() && !fi.isSymLink())
                pending.append({ fi.absoluteFilePath() });
            else
                dir.remove(fi.fileName());
        }
    }
}

bool g_isStrictlyInside(const QString& root, const QString& path)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    const QString cleanRoot = QDir::cleanPath(QDir(root).absolutePath());
    const QString cleanPath = QDir::cleanPath(QDir(path).absolutePath());
    const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    return cleanPath.size() > prefix.size() && cleanPath.startsWith(prefix);
}

bool g_delDirCascadeInside(const QString& root, const QString& path)
{
    if (!g_isStrictlyInside(root, path)) {
        qWarning("Refused to delete %s: it does not lie inside %s", qUtf8Printable(path), qUtf8Printable(root));
        return false;
    }
    g_delDirCascade(path);
    return true;
}

QString g_getValidFilePath(const QString& filePath) { return g_getValidFilePath(filePath, entryExists); }

QString g_getValidFilePath(const QString& filePath, const std::function<bool(const QString&)>& taken)
{
    if (!taken(filePath))
        return filePath;
    const QFileInfo fi(filePath);
    const QString base = fi.baseName(); // before the first dot
    const QString suffix = fi.suffix(); // after the last dot
    const QDir dir = fi.absoluteDir();
    for (qint64 n = 1;; ++n) {
        QString tail = QStringLiteral("(%1)").arg(n);
        if (!suffix.isEmpty())
            tail += QLatin1Char('.') + suffix;
        const QString candidate = dir.absoluteFilePath(g_fitFileName(base, tail));
        if (!taken(candidate))
            return candidate;
    }
}

QString g_fitFileName(const QString& stem, const QString& tail, int maxBytes)
{
    const int tailBytes = int(tail.toUtf8().size());
    if (int(stem.toUtf8().size()) + tailBytes <= maxBytes)
        return stem + tail;
    const int budget = maxBytes - tailBytes;
    // The longest run of whole characters from the start that fits.
    QTextBoundaryFinder chars(QTextBoundaryFinder::Grapheme, stem);
    qsizetype cut = 0;
    int bytes = 0;
    for (qsizetype at = chars.toNextBoundary(); at > 0; at = chars.toNextBoundary()) {
        bytes += int(QStringView(stem).mid(cut, at - cut).toUtf8().size());
        if (bytes > budget)
            break;
        cut = at;
    }
    return stem.left(cut) + tail;
}

QString g_formatFileName(const QString& text)
{
    static const QString dropped = QStringLiteral("\\/:*?\"<>|\n\r\t");
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!dropped.contains(c))
            out.append(c);
    }
    return out.trimmed();
}

QString g_joinPathInside(const QString& base, const QString& name)
{
    if (base.isEmpty() || base.contains(QChar(0)) || name.contains(QChar(0)))
        return QString();
    const QString cleanBase = QDir::cleanPath(QDir(base).absolutePath());
    if (name.isEmpty())
        return cleanBase;
    if (QDir::isAbsolutePath(name) || name.startsWith(QLatin1Char('/')))
        return QString();
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
    }
    const QString joined = QDir::cleanPath(cleanBase + QLatin1Char('/') + name);
    const QString prefix = cleanBase.endsWith(QLatin1Char('/')) ? cleanBase : cleanBase + QLatin1Char('/');
    if (joined != cleanBase && !joined.startsWith(prefix))
        return QString();
    return joined;
}

void g_openFileOrFolder(const QString& path) { openWithDesktop(QUrl::fromLocalFile(path)); }

void g_openLink(const QString& url) { openWithDesktop(QUrl(url)); }

QString g_md5(const QString& text) { return g_md5(text.toUtf8(), false); }

QString g_md5(const QByteArray& bytes, bool dashed)
{
    const QString hex = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    if (!dashed)
        return hex;
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-')
        + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

QString htmlEscape(const QString& text, unsigned escapes)
{
    const bool quote = escapes & HtmlQuote;
    const bool lineBreak = escapes & HtmlLineBreak;
    const auto special = [quote, lineBreak](QChar c) {
        return c == QLatin1Char('&') || c == QLatin1Char('<') || c == QLatin1Char('>')
            || (quote && c == QLatin1Char('"')) || (lineBreak && c == QLatin1Char('\n'));
    };
    // One pass; most texts have nothing to replace and are shared as they are.
    qsizetype first = 0;
    const qsizetype n = text.size();
    const QChar* d = text.constData();
    while (first < n && !special(d[first]))
        ++first;
    if (first == n)
        return text;
    QString out;
    out.reserve(n + 16);
    // The runs between the characters replaced go in whole.
    qsizetype run = 0;
    for (qsizetype i = first; i < n; ++i) {
        if (!special(d[i]))
            continue;
        QLatin1String replacement;
        switch (d[i].unicode()) {
        case '&':
            replacement = QLatin1String("&amp;");
            break;
        case '<':
            replacement = QLatin1String("&lt;");
            break;
        case '>':
            replacement = QLatin1String("&gt;");
            break;
        case '"':
            replacement = QLatin1String("&quot;");
            break;
        default: // a line feed
            replacement = QLatin1String("<br/>");
        }
        out.append(d + run, i - run);
        out.append(replacement);
        run = i + 1;
    }
    out.append(d + run, n - run);
    return out;
}

QString htmlEncode(const QString& text) { return htmlEscape(text, HtmlLineBreak); }

OutsideOpen g_openOutsideFile(QFile& file, const QString& path, QString* systemError, bool followLastLink,
    qint64 maxBytes, QIODevice::OpenMode mode)
{
    // A FIFO without a reader refuses a writer at once (ENXIO) instead of waiting for one.
    const bool write = mode.testFlag(QIODevice::WriteOnly);
    const int fd = ::open(QFile::encodeName(path).constData(),
        (write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | (followLastLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        if (systemError)
            *systemError = QString::fromLocal8Bit(std::strerror(err));
        if (write && err == ENXIO)
            return OutsideOpen::NotRegular; // a FIFO, as a read finds it
        return err == ELOOP ? OutsideOpen::Link : OutsideOpen::Failed;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OutsideOpen::NotRegular;
    }
    if (maxBytes >= 0 && st.st_size > maxBytes) {
        ::close(fd);
        return OutsideOpen::TooLarge;
    }
    // Reads and writes of a regular file never block, so the flag can stay.
    if (!file.open(fd, (write ? QIODevice::WriteOnly : QIODevice::ReadOnly) | QIODevice::Unbuffered,
            QFileDevice::AutoCloseHandle)) {
        if (systemError)
            *systemError = file.errorString();
        ::close(fd);
        return OutsideOpen::Failed;
    }
    return OutsideOpen::Opened;
}

bool g_isSpecialEntry(const QString& path, bool followLastLink)
{
    struct stat st = {};
    const QByteArray name = QFile::encodeName(path);
    const int rc = followLastLink ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st);
    if (rc != 0)
        return followLastLink && errno != ENOENT && errno != ENOTDIR && g_isSpecialEntry(path, false);
    return !S_ISREG(st.st_mode);
}

HoleCopy g_copyKeepingHoles(
    int in, int out, qint64 end, int* error, qint64 chunk, const std::function<void(qint64)>& progress)
{
    // Only data is read: the holes of a sparse file (gigabytes that cost its
    // disk nothing) stay holes in the copy, so that it never costs more disk
    // than the source does.
    char buffer[64 * 1024];
    chunk = qBound<qint64>(1, chunk, qint64(sizeof buffer));
    const auto failed = [error](HoleCopy kind) {
        if (error)
            *error = errno;
        return kind;
    };
    for (off_t pos = 0; pos < end;) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) // nothing but a hole is left
            break;
        if (data < 0) // a file system that cannot tell: all of it is data
            data = pos;
        off_t hole = data < end ? ::lseek(in, data, SEEK_HOLE) : end;
        if (hole <= data || hole > end)
            hole = end;
        for (pos = data; pos < hole;) {
            const ssize_t n = ::pread(in, buffer, size_t(qMin<off_t>(chunk, hole - pos)), pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failed(HoleCopy::ReadFailed);
            if (n == 0) { // it shrank since the open
                end = pos;
                break;
            }
            // A run of zeros is left a hole too, for file systems that do not tell holes.
            const bool zeros = buffer[0] == 0 && std::memcmp(buffer, buffer + 1, size_t(n - 1)) == 0;
            for (ssize_t done = 0; done < n && !zeros;) {
                const ssize_t w = ::pwrite(out, buffer + done, size_t(n - done), pos + done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w == 0)
                    errno = ENOSPC;
                if (w <= 0)
                    return failed(HoleCopy::WriteFailed);
                done += w;
            }
            pos += n;
            if (progress)
                progress(pos);
        }
    }
    if (::ftruncate(out, end) != 0)
        return failed(HoleCopy::WriteFailed);
    return HoleCopy::Done;
}

void g_copyOutsideFileThrow(const QString& source, const QString& target)
{
    QFile in;
    QString why;
    switch (g_openOutsideFile(in, source, &why)) {
    case OutsideOpen::Opened:
    case OutsideOpen::TooLarge:
        break;
    case OutsideOpen::Link:
    case OutsideOpen::NotRegular:
        vm::fail(g_notRegularFileText(source));
    case OutsideOpen::Failed:
        vm::fail(QStringLiteral("%1: %2").arg(source, why));
    }
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        vm::fail(QStringLiteral("%1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno))));
    // Only what the file held at its open is copied.
    const int fd = in.handle();
    const auto systemText = [](int err) { return QString::fromLocal8Bit(std::strerror(err)); };
    QString failure;
    struct stat opened = {};
    int err = 0;
    if (::fstat(fd, &opened) != 0) {
        failure = QStringLiteral("%1: %2").arg(source, systemText(errno));
    } else {
        switch (g_copyKeepingHoles(fd, out, opened.st_size, &err)) {
        case HoleCopy::Done:
            break;
        case HoleCopy::ReadFailed:
            failure = QStringLiteral("%1: %2").arg(source, systemText(err));
            break;
        case HoleCopy::WriteFailed:
            failure = QStringLiteral("%1: %2").arg(target, systemText(err));
            break;
        }
    }
    // The copy keeps the source's permissions, as QFile::copy does.
    if (failure.isEmpty())
        ::fchmod(out, opened.st_mode & 0777);
    if (::close(out) != 0 && failure.isEmpty())
        failure = QStringLiteral("%1: %2").arg(target, systemText(errno));
    if (!failure.isEmpty()) {
        QFile::remove(target);
        vm::fail(failure);
    }
}

QString g_notRegularFileText(const QString& path)
{
    return QCoreApplication::translate(
        "FileUtils", "%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.")
        .arg(QDir::toNativeSeparators(path));
}

QString g_fileTooLargeText(const QString& path, qint64 maxBytes)
{
    return QCoreApplication::translate(
        "FileUtils", "%1 is larger than %2 MiB and is not read: it is damaged or not what its name says.")
        .arg(QDir::toNativeSeparators(path))
        .arg(maxBytes / (1024 * 1024));
}
