#include "foundation/PrivateTempDir.h"

#include "tests/support/PrivateDirHolder.h"
#include "tests/support/TestTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

int modeOf(const QString& path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QString refusal(const QString& path)
{
    try {
        g_makePrivateDirThrow(path);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Puts an environment variable back as it was when it goes.
auto keepEnv(const char* name)
{
    return qScopeGuard([name, old = qgetenv(name)] {
        if (old.isNull())
            qunsetenv(name);
        else
            qputenv(name, old);
    });
}

// The sweep a start runs, with tmp as the temporary folder and runtime as the
// runtime folder (none when empty).
void sweepIn(const QString& tmp, const QString& runtime)
{
    const auto tmpBack = keepEnv("TMPDIR");
    const auto runtimeBack = keepEnv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(tmp));
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    g_sweepPrivateTempDirs();
}

bool existsBytes(const QByteArray& path)
{
    struct stat st
    {
    };
    return ::lstat(path.constData(), &st) == 0;
}

uint ownerOf(const QString& path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? uint(st.st_uid) : uint(-1);
}

const QString kUserName = QStringLiteral("vellomarine-%1").arg(::geteuid());

} // namespace

class tst_PrivateTempDir : public QObject
{
    Q_OBJECT

private slots:
    void madeWithOwnerOnlyMode();
    void refused_data();
    void refused();
    void refusedWhenOwnedByAnotherUser();
    void onePathForTheRun();
    void placeNobodyElseCanTake_data();
    void placeNobodyElseCanTake();
    void sweepRemovesWhatEndedRunsLeft_data();
    void sweepRemovesWhatEndedRunsLeft();
    void sweepLeavesWhatIsNotOurs_data();
    void sweepLeavesWhatIsNotOurs();
    void sweepJudgesNamesByTheirBytes();
    void treeMadePrivate();
};

void tst_PrivateTempDir::madeWithOwnerOnlyMode()
{
    QTemporaryDir base;
    const QString path = base.filePath(QStringLiteral("p"));
    const mode_t old = ::umask(0); // a lax umask must not widen it
    g_makePrivateDirThrow(path);
    ::umask(old);
    QCOMPARE(modeOf(path), 0700);
    // A second call accepts the folder it made and keeps what it holds.
    QVERIFY(QFile(path + QStringLiteral("/keep")).open(QIODevice::WriteOnly));
    g_makePrivateDirThrow(path);
    QVERIFY(QFileInfo::exists(path + QStringLiteral("/keep")));
}

void tst_PrivateTempDir::refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("link to an own private folder") << "link"
                                                   << "symbolic link";
    QTest::newRow("dangling link") << "dangling"
                                   << "symbolic link";
    QTest::newRow("plain file") << "file"
                                << "not a folder";
    QTest::newRow("folder others can enter") << "open"
                                             << "other users";
    QTest::newRow("parent missing") << "noparent"
                                    << "cannot be used";
}

void tst_PrivateTempDir::refused()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QTemporaryDir base;
    QString path = base.filePath(QStringLiteral("p"));
    const QString target = base.filePath(QStringLiteral("target"));
    if (kind == QLatin1String("link")) {
        g_makePrivateDirThrow(target);
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("file")) {
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("open")) {
        QVERIFY(QDir().mkdir(path));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0777) == 0);
    } else {
        path = base.filePath(QStringLiteral("missing/p"));
    }
    const int before = modeOf(path);
    const QString text = refusal(path);
    QVERIFY2(text.contains(why), qPrintable(text));
    QVERIFY(text.contains(QDir::toNativeSeparators(path)));
    QCOMPARE(modeOf(path), before); // nothing there was changed
    if (kind == QLatin1String("dangling"))
        QVERIFY(!QFileInfo::exists(target)); // the link was not followed into a new folder
}

void tst_PrivateTempDir::refusedWhenOwnedByAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("Handing a folder to another user needs root.");
    QTemporaryDir base;
    const QString path = base.filePath(QStringLiteral("p"));
    QVERIFY(QDir().mkdir(path));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);
    QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    QVERIFY(refusal(path).contains(QStringLiteral("another user")));
}

void tst_PrivateTempDir::onePathForTheRun()
{
    // The test's runtime folder is one of its own (mode 0700).
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QVERIFY(!runtime.isEmpty());
    QCOMPARE(modeOf(runtime), 0700);
    const QString first = g_privateTempDirThrow();
    const QString user = QFileInfo(first).absolutePath();
    QCOMPARE(user, QDir(runtime).absoluteFilePath(QStringLiteral("vellomarine")));
    QCOMPARE(modeOf(user), 0700);
    QVERIFY(QFileInfo(first).fileName().startsWith(QStringLiteral("run-")));
    QCOMPARE(modeOf(first), 0700);
    QVERIFY(QFile(first + QStringLiteral("/copy.jpg")).open(QIODevice::WriteOnly));
    QCOMPARE(g_privateTempDirThrow(), first);
    QVERIFY(QFileInfo::exists(first + QStringLiteral("/copy.jpg")));

    // Removed meanwhile: made again at the same path.
    QVERIFY(QDir(first).removeRecursively());
    QCOMPARE(g_privateTempDirThrow(), first);
    QCOMPARE(modeOf(first), 0700);

    // Replaced by a link: refused, even on a later call.
    QVERIFY(QDir(first).removeRecursively());
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), first));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, g_privateTempDirThrow());
    QVERIFY(QFile::remove(first));
}

void tst_PrivateTempDir::placeNobodyElseCanTake_data()
{
    QTest::addColumn<QString>("runtime"); // what XDG_RUNTIME_DIR names
    QTest::addColumn<bool>("inRuntime"); // whether the runs' folders go there
    QTest::newRow("runtime folder of the user's own") << "own" << true;
    QTest::newRow("no runtime folder") << "none" << false;
    QTest::newRow("runtime folder others can reach") << "open" << false;
    QTest::newRow("runtime folder a link") << "link" << false;
    QTest::newRow("runtime folder a relative path") << "relative" << false;
    if (::geteuid() == 0)
        QTest::newRow("runtime folder of another user") << "foreign" << false;
}

// The names other users can make first in a shared temporary folder do not
// stop a run: the name earlier runs used, taken, and names of the form a run
// makes, taken by another user or standing there as a link. A second run
// finds the folder of the first again.
void tst_PrivateTempDir::placeNobodyElseCanTake()
{
    QFETCH(QString, runtime);
    QFETCH(bool, inRuntime);
    QTemporaryDir tmp;
    QTemporaryDir mine; // mode 0700
    QString runtimePath;
    if (runtime == QLatin1String("own")) {
        runtimePath = mine.path();
    } else if (runtime == QLatin1String("open")) {
        runtimePath = mine.path();
        QVERIFY(::chmod(QFile::encodeName(runtimePath).constData(), 0755) == 0);
    } else if (runtime == QLatin1String("link")) {
        runtimePath = tmp.filePath(QStringLiteral("runtime-link"));
        QVERIFY(QFile::link(mine.path(), runtimePath));
    } else if (runtime == QLatin1String("relative")) {
        runtimePath = QStringLiteral("runtime");
    } else if (runtime == QLatin1String("foreign")) {
        runtimePath = mine.path();
        QVERIFY(::chown(QFile::encodeName(runtimePath).constData(), 65534, 65534) == 0);
    }

    const bool root = ::geteuid() == 0;
    // Taken: as a plain file by anyone, as a folder of its own by another user.
    const QString earlier = tmp.filePath(kUserName);
    if (root) {
        QVERIFY(QDir().mkdir(earlier));
        QVERIFY(::chmod(QFile::encodeName(earlier).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(earlier).constData(), 65534, 65534) == 0);
    } else {
        QVERIFY(TestTools::writeFile(earlier, "taken"));
    }
    const QString taken = tmp.filePath(kUserName + QStringLiteral("-AAAAAA"));
    if (root) {
        QVERIFY(QDir().mkdir(taken));
        QVERIFY(::chmod(QFile::encodeName(taken).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(taken).constData(), 65534, 65534) == 0);
    }
    QTemporaryDir linked;
    QVERIFY(QFile::link(linked.path(), tmp.filePath(kUserName + QStringLiteral("-000000"))));

    PrivateDirHolder first(tmp.path(), runtimePath);
    QVERIFY2(!first.dir.isEmpty(), first.process.readAllStandardError().constData());
    PrivateDirHolder second(tmp.path(), runtimePath);
    QVERIFY2(!second.dir.isEmpty(), second.process.readAllStandardError().constData());
    const QString user = QFileInfo(first.dir).absolutePath();
    QCOMPARE(QFileInfo(second.dir).absolutePath(), user);
    QVERIFY(first.dir != second.dir);
    for (const QString& path : { user, first.dir, second.dir }) {
        QCOMPARE(modeOf(path), 0700);
        QCOMPARE(ownerOf(path), uint(::geteuid()));
    }
    if (inRuntime) {
        QCOMPARE(user, QDir(runtimePath).absoluteFilePath(QStringLiteral("vellomarine")));
    } else {
        QCOMPARE(QFileInfo(user).absolutePath(), QDir(tmp.path()).absolutePath());
        QVERIFY2(QFileInfo(user).fileName().startsWith(kUserName + QLatin1Char('-')), qPrintable(user));
        QCOMPARE(QFileInfo(user).fileName().size(), kUserName.size() + 7);
        QVERIFY(user != taken);
        QVERIFY(QDir(linked.path()).isEmpty()); // nothing went through the link
        QVERIFY(!QFileInfo::exists(mine.filePath(QStringLiteral("vellomarine"))));
    }
    if (!root)
        QCOMPARE(TestTools::readFile(earlier), QByteArray("taken"));
    QVERIFY(first.end());
    QVERIFY(second.end());
}

void tst_PrivateTempDir::sweepRemovesWhatEndedRunsLeft_data()
{
    QTest::addColumn<bool>("withRuntime");
    QTest::newRow("runtime folder") << true;
    QTest::newRow("temporary folder") << false;
}

// A run killed leaves its folder, with its plain copy, behind: the next
// start's sweep removes it. A live run's folder stays, also this run's own,
// until that run has ended.
void tst_PrivateTempDir::sweepRemovesWhatEndedRunsLeft()
{
    QFETCH(bool, withRuntime);
    QTemporaryDir tmp;
    QTemporaryDir runtimeDir;
    const QString runtime = withRuntime ? runtimeDir.path() : QString();
    PrivateDirHolder killed(tmp.path(), runtime);
    PrivateDirHolder live(tmp.path(), runtime);
    PrivateDirHolder ended(tmp.path(), runtime);
    for (const PrivateDirHolder* h : { &killed, &live, &ended }) {
        QVERIFY(!h->dir.isEmpty());
        QVERIFY(QFileInfo::exists(h->dir + QStringLiteral("/Manifest-decrypted.db")));
    }
    QCOMPARE(QFileInfo(killed.dir).absolutePath(), QFileInfo(live.dir).absolutePath());
    QVERIFY(killed.dir != live.dir && live.dir != ended.dir);
    QVERIFY(killed.kill());
    QVERIFY(ended.end());

    sweepIn(tmp.path(), runtime);
    QVERIFY(!QFileInfo::exists(killed.dir));
    QVERIFY(!QFileInfo::exists(ended.dir));
    QVERIFY(QFileInfo::exists(live.dir + QStringLiteral("/Manifest-decrypted.db")));
    // The folder they all share stays.
    QVERIFY(QFileInfo(QFileInfo(live.dir).absolutePath()).isDir());

    QVERIFY(live.end());
    sweepIn(tmp.path(), runtime);
    QVERIFY(!QFileInfo::exists(live.dir));
}

void tst_PrivateTempDir::sweepLeavesWhatIsNotOurs_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("runtime folder") << "runtime";
    QTest::newRow("temporary folder") << "tmp";
    QTest::newRow("name of earlier runs") << "earlier";
}

// The sweep removes only folders of this user that it finds unlocked under
// this user's own folder: nothing another user owns, no link, and nothing at
// all in a user folder that others can reach.
void tst_PrivateTempDir::sweepLeavesWhatIsNotOurs()
{
    QFETCH(QString, where);
    QTemporaryDir tmp;
    QTemporaryDir runtimeDir;
    QTemporaryDir elsewhere;
    const QString runtime = where == QLatin1String("runtime") ? runtimeDir.path() : QString();
    const QString user = where == QLatin1String("runtime")
        ? runtimeDir.filePath(QStringLiteral("vellomarine"))
        : tmp.filePath(where == QLatin1String("tmp") ? kUserName + QStringLiteral("-x1Y2z3") : kUserName);
    g_makePrivateDirThrow(user);
    const QString target = elsewhere.filePath(QStringLiteral("keep"));
    QVERIFY(TestTools::writeFile(target + QStringLiteral("/file"), "keep"));
    QVERIFY(QFile::link(target, user + QStringLiteral("/run-link")));
    QVERIFY(TestTools::writeFile(user + QStringLiteral("/run-file"), "a file"));
    // Not one of ours: the sweep knows its runs by their names.
    QVERIFY(TestTools::writeFile(user + QStringLiteral("/other/file"), "kept"));
    const bool root = ::geteuid() == 0;
    const QString foreign = user + QStringLiteral("/run-foreign");
    if (root) {
        QVERIFY(TestTools::writeFile(foreign + QStringLiteral("/file"), "theirs"));
        QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
    }
    const QString dead = user + QStringLiteral("/run-dead");
    QVERIFY(TestTools::writeFile(dead + QStringLiteral("/Manifest-decrypted.db"), "plain"));
    // A folder of the same form that another user made: what it holds is not
    // this user's to remove.
    const QString theirs = tmp.filePath(kUserName + QStringLiteral("-Th31r5"));
    if (root) {
        QVERIFY(TestTools::writeFile(theirs + QStringLiteral("/run-dead/file"), "theirs"));
        QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(theirs).constData(), 65534, 65534) == 0);
    }

    // A user folder others can reach is not trusted: nothing in it is removed.
    QVERIFY(::chmod(QFile::encodeName(user).constData(), 0755) == 0);
    sweepIn(tmp.path(), runtime);
    QVERIFY(QFileInfo::exists(dead + QStringLiteral("/Manifest-decrypted.db")));
    QVERIFY(::chmod(QFile::encodeName(user).constData(), 0700) == 0);

    sweepIn(tmp.path(), runtime);
    QVERIFY(!QFileInfo::exists(dead));
    QVERIFY(QFileInfo(user + QStringLiteral("/run-link")).isSymLink());
    QCOMPARE(TestTools::readFile(target + QStringLiteral("/file")), QByteArray("keep"));
    QCOMPARE(TestTools::readFile(user + QStringLiteral("/run-file")), QByteArray("a file"));
    QCOMPARE(TestTools::readFile(user + QStringLiteral("/other/file")), QByteArray("kept"));
    if (!root)
        QSKIP("A folder of another user needs root to be made; the rest was checked.");
    QCOMPARE(TestTools::readFile(foreign + QStringLiteral("/file")), QByteArray("theirs"));
    QCOMPARE(TestTools::readFile(theirs + QStringLiteral("/run-dead/file")), QByteArray("theirs"));
}

// A name that is not UTF-8 decodes to U+FFFD, the name of another folder:
// the sweep removes the folder that ended by its own name, and never the
// live run's folder that its decoded form names.
void tst_PrivateTempDir::sweepJudgesNamesByTheirBytes()
{
    QTemporaryDir tmp;
    QTemporaryDir runtime;
    PrivateDirHolder live(tmp.path(), runtime.path());
    QVERIFY(!live.dir.isEmpty());
    const QByteArray user = QFile::encodeName(QFileInfo(live.dir).absolutePath());
    // The live run's folder, still held by it, now named "run-" U+FFFD.
    const QByteArray liveName = user + "/run-\xEF\xBF\xBD";
    QVERIFY(::rename(QFile::encodeName(live.dir).constData(), liveName.constData()) == 0);
    const QByteArray deadName = user + "/run-\xff";
    QVERIFY(::mkdir(deadName.constData(), 0700) == 0);
    QVERIFY(::mkdir((deadName + "/sub\xfe").constData(), 0700) == 0);
    const int fd = ::open((deadName + "/sub\xfe/Manifest-decrypted.db").constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    ::close(fd);

    sweepIn(tmp.path(), runtime.path());
    QVERIFY(existsBytes(liveName + "/Manifest-decrypted.db"));
    QVERIFY(!existsBytes(deadName));

    QVERIFY(live.end());
    sweepIn(tmp.path(), runtime.path());
    QVERIFY(!existsBytes(liveName));
}

// A folder that an earlier run made under umask 022 becomes the user's
// alone with what it holds; links are not followed, a FIFO is not waited
// on, entries of another user stay; a private folder is not looked into.
void tst_PrivateTempDir::treeMadePrivate()
{
    QTemporaryDir base;
    QTemporaryDir outside;
    const QString top = base.filePath(QStringLiteral("data"));
    const mode_t old = ::umask(022);
    const auto restore = qScopeGuard([old] { ::umask(old); });
    QString deep = top;
    for (int i = 0; i < 40; ++i)
        deep += QStringLiteral("/d");
    QVERIFY(TestTools::writeFile(deep + QStringLiteral("/db"), "rows"));
    QVERIFY(TestTools::writeFile(top + QStringLiteral("/run.sh"), "#!/bin/sh"));
    QVERIFY(::chmod(QFile::encodeName(top + QStringLiteral("/run.sh")).constData(), 0755) == 0);
    QVERIFY(::mkfifo(QFile::encodeName(top + QStringLiteral("/pipe")).constData(), 0644) == 0);
    QVERIFY(TestTools::writeFile(outside.filePath(QStringLiteral("theirs/file")), "outside"));
    QVERIFY(::chmod(QFile::encodeName(outside.filePath(QStringLiteral("theirs"))).constData(), 0755) == 0);
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("theirs")), top + QStringLiteral("/link")));
    const bool root = ::geteuid() == 0;
    const QString foreign = top + QStringLiteral("/foreign");
    if (root) {
        QVERIFY(TestTools::writeFile(foreign, "theirs"));
        QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
    }
    // A link standing for the folder changes nothing.
    const QString alias = base.filePath(QStringLiteral("alias"));
    QVERIFY(QFile::link(top, alias));
    QVERIFY(!g_makeTreePrivate(alias));
    QCOMPARE(modeOf(top), 0755);

    QVERIFY(g_makeTreePrivate(top));
    QCOMPARE(modeOf(top), 0700);
    QCOMPARE(modeOf(deep), 0700);
    QCOMPARE(modeOf(deep + QStringLiteral("/db")), 0600);
    QCOMPARE(modeOf(top + QStringLiteral("/run.sh")), 0700);
    QCOMPARE(modeOf(top + QStringLiteral("/pipe")), 0600);
    QCOMPARE(modeOf(outside.filePath(QStringLiteral("theirs"))), 0755);
    QCOMPARE(modeOf(outside.filePath(QStringLiteral("theirs/file"))), 0644);
    if (root)
        QCOMPARE(modeOf(foreign), 0644);

    // Private already: left as it is, without a look inside.
    QVERIFY(::chmod(QFile::encodeName(deep + QStringLiteral("/db")).constData(), 0644) == 0);
    QVERIFY(!g_makeTreePrivate(top));
    QCOMPARE(modeOf(deep + QStringLiteral("/db")), 0644);
}

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], PrivateDirHolder::argument) == 0) {
        QCoreApplication app(argc, argv);
        return PrivateDirHolder::main();
    }
    QCoreApplication app(argc, argv);
    tst_PrivateTempDir t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_PrivateTempDir.moc"
