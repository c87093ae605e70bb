/*
 * Helpers that let tests run outside programs, read and compare files, wait for a widget to stop
 * changing and pin a thread to one core. The database helpers build on each other: the backup
 * variant copies files into a temporary folder and hands the copy to the plain one, which starts
 * the sqlite3 shell through run(). Most failures come back as values, such as a marker text, an
 * empty list or false, so the calling test has to check them. Apart from the affinity a OneCore
 * object holds for its lifetime, no state is kept between calls.
 */
#include "tests/support/TestTools.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>
#if defined(Q_OS_LINUX)
#include <sched.h>
#endif

namespace TestTools {

// Blocks the caller. The result tells three failures apart: started is false when the program
// never ran, exitCode stays -1 with "(timed out)" in err when it was killed, and exitCode is -1
// without that text when it crashed.
ProcessResult run(const QString& program, const QStringList& args, const QByteArray& input, int timeoutMs)
{
    ProcessResult r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return r;
    r.started = true;
    if (!input.isEmpty())
        p.write(input);
    // Signals end of input; a program that reads its input to the end would otherwise wait until
    // the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        r.err = p.readAllStandardError();
        r.err += "\n(timed out)";
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

QStringList sqlite3Lines(const QString& dbPath, const QString& sql)
{
    const ProcessResult r = run(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), dbPath, sql });
    if (!r.started || r.exitCode != 0)
        qWarning("sqlite3 failed: %s", r.err.constData());
    QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'));
    // Only trailing empties go: "a\n\nb\n" splits into "a", "", "b", "" and yields "a", "", "b",
    // so empty rows in the middle keep their place.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QStringList sqlite3LinesOfBackup(
    const QString& backupFolder, const QString& domain, const QString& relativePath, const QString& sql)
{
    // Removed with its contents on return, which is late enough because sqlite3Lines() waits for
    // the shell to end.
    QTemporaryDir out;
    const QString name = relativePath.section(QLatin1Char('/'), -1);
    for (const QString& suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        // The suffix is part of the hashed text, so a "-wal" file has an id unrelated to its
        // database's and usually lies in another two-character folder.
        const QString id = QString::fromLatin1(QCryptographicHash::hash(
            (domain + QLatin1Char('-') + relativePath + suffix).toUtf8(), QCryptographicHash::Sha1)
                                                   .toHex());
        const QString data = QDir(backupFolder).filePath(id.left(2) + QLatin1Char('/') + id);
        if (!QFileInfo::exists(data)) {
            if (suffix.isEmpty())
                return { QStringLiteral("<missing>") };
            continue;
        }
        if (!out.isValid() || !QFile::copy(data, out.filePath(name + suffix)))
            return { QStringLiteral("<cannot copy %1>").arg(data) };
    }
    return sqlite3Lines(out.filePath(name), sql);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && f.open(QIODevice::WriteOnly)
        && f.write(bytes) == bytes.size();
}

QMap<QString, QByteArray> snapshot(const QString& dir)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(
        dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        // A link to a folder is recorded as "<dir>" too, and the iterator does not descend into
        // it.
        out.insert(QDir(dir).relativeFilePath(p), QFileInfo(p).isDir() ? QByteArray("<dir>") : readFile(p));
    }
    return out;
}

qint64 diskBytesBelow(const QString& path)
{
    const auto used = [](const QString& p) -> qint64 {
        struct stat st = {};
        // lstat measures a link itself, not its target. st_blocks counts 512-byte units whatever
        // the file system's block size, so 8 blocks give 4096 bytes. An entry that cannot be
        // examined adds 0.
        return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : 0;
    };
    qint64 total = used(path);
    QDirIterator it(
        path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += used(it.next());
    return total;
}

bool haveProgram(const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

QString sourceDir() { return qEnvironmentVariable("VM_SOURCE_DIR"); }

bool waitForSteadyPicture(const std::function<QImage()>& grab, int timeoutMs, bool refuseFlat)
{
    const auto flat = [](const QImage& image) {
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != first)
                    return false;
        return true;
    };
    QElapsedTimer clock;
    clock.start();
    QImage last;
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents();
        const QImage now = grab();
        // The null test comes first because flat() reads pixel (0, 0). As last starts out null, at
        // least two grabs are needed to succeed.
        if (!now.isNull() && now == last && !(refuseFlat && flat(now)))
            return true;
        last = now;
        // The poll step: events run between the two pictures compared.
        QTest::qWait(50);
    }
    return false;
}

bool waitForSteadyFrame(QWidget* widget, int timeoutMs)
{
    return waitForSteadyPicture([widget] { return widget->grab().toImage(); }, timeoutMs, true);
}

QStringList dateLinesOf(const QString& html)
{
    static const QRegularExpression re(QStringLiteral("<div class=\"dt\">([^<]*)</div>"));
    QStringList out;
    for (auto it = re.globalMatch(html); it.hasNext();)
        out.append(it.next().captured(1));
    return out;
}

OneCore::OneCore()
{
#if defined(Q_OS_LINUX)
    cpu_set_t before;
    CPU_ZERO(&before);
    if (sched_getaffinity(0, sizeof before, &before) != 0)
        return;
    // The core it runs on now, if it may stay there; else the first it may use.
    int core = sched_getcpu();
    // The range is tested before CPU_ISSET looks the core up; a failed sched_getcpu() gives -1 and
    // leads to the search. With cores 4 and 5 allowed, the search stops at 4.
    if (core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &before)) {
        core = 0;
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &before))
            ++core;
        if (core == CPU_SETSIZE)
            return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        return;
    // Set only once pinning has worked, so the destructor restores nothing after an early return.
    m_before = QByteArray(reinterpret_cast<const char*>(&before), sizeof before);
    m_pinned = true;
#endif
}

OneCore::~OneCore()
{
#if defined(Q_OS_LINUX)
    // Acts on the calling thread, so the object must be destroyed on the thread that made it.
    // Threads started in between keep the single core.
    if (m_pinned)
        sched_setaffinity(0, size_t(m_before.size()), reinterpret_cast<const cpu_set_t*>(m_before.constData()));
#endif
}

} // namespace TestTools
