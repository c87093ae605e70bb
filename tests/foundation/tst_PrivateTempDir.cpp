#include "foundation/PrivateTempDir.h"

#include "tests/support/PrivateDirHolder.h"
#include "tests/support/TestTools.h"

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

// The sweep a start runs, with tmp as the temporary folder.
void sweepIn(const QString& tmp)
{
    const QByteArray old = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&old] {
        if (old.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", old);
    });
    qputenv("TMPDIR", QFile::encodeName(tmp));
    g_sweepPrivateTempDirs();
}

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
    void sweepRemovesWhatEndedRunsLeft();
    void sweepLeavesWhatIsNotOurs();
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
    const QString first = g_privateTempDirThrow();
    const QString user = QFileInfo(first).absolutePath();
    QCOMPARE(QFileInfo(user).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    QCOMPARE(QFileInfo(user).fileName(), QStringLiteral("vellomarine-%1").arg(::geteuid()));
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

// A run killed leaves its folder, with its plain copy, behind: the next
// start's sweep removes it. A live run's folder stays, also this run's own,
// until that run has ended.
void tst_PrivateTempDir::sweepRemovesWhatEndedRunsLeft()
{
    QTemporaryDir tmp;
    PrivateDirHolder killed(tmp.path());
    PrivateDirHolder live(tmp.path());
    PrivateDirHolder ended(tmp.path());
    for (const PrivateDirHolder* h : { &killed, &live, &ended }) {
        QVERIFY(!h->dir.isEmpty());
        QVERIFY(QFileInfo::exists(h->dir + QStringLiteral("/Manifest-decrypted.db")));
    }
    QCOMPARE(QFileInfo(killed.dir).absolutePath(), QFileInfo(live.dir).absolutePath());
    QVERIFY(killed.dir != live.dir && live.dir != ended.dir);
    QVERIFY(killed.kill());
    QVERIFY(ended.end());

    sweepIn(tmp.path());
    QVERIFY(!QFileInfo::exists(killed.dir));
    QVERIFY(!QFileInfo::exists(ended.dir));
    QVERIFY(QFileInfo::exists(live.dir + QStringLiteral("/Manifest-decrypted.db")));
    // The folder they all share stays.
    QVERIFY(QFileInfo(QFileInfo(live.dir).absolutePath()).isDir());

    QVERIFY(live.end());
    sweepIn(tmp.path());
    QVERIFY(!QFileInfo::exists(live.dir));
}

// The sweep removes only folders of this user that it finds unlocked under
// this user's own folder: nothing another user owns, no link, and nothing at
// all in a user folder that others can reach.
void tst_PrivateTempDir::sweepLeavesWhatIsNotOurs()
{
    QTemporaryDir tmp;
    QTemporaryDir elsewhere;
    const QString user = tmp.filePath(QStringLiteral("vellomarine-%1").arg(::geteuid()));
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

    // A user folder others can reach is not trusted: nothing in it is removed.
    QVERIFY(::chmod(QFile::encodeName(user).constData(), 0755) == 0);
    sweepIn(tmp.path());
    QVERIFY(QFileInfo::exists(dead + QStringLiteral("/Manifest-decrypted.db")));
    QVERIFY(::chmod(QFile::encodeName(user).constData(), 0700) == 0);

    sweepIn(tmp.path());
    QVERIFY(!QFileInfo::exists(dead));
    QVERIFY(QFileInfo(user + QStringLiteral("/run-link")).isSymLink());
    QCOMPARE(TestTools::readFile(target + QStringLiteral("/file")), QByteArray("keep"));
    QCOMPARE(TestTools::readFile(user + QStringLiteral("/run-file")), QByteArray("a file"));
    QCOMPARE(TestTools::readFile(user + QStringLiteral("/other/file")), QByteArray("kept"));
    if (!root)
        QSKIP("A folder of another user needs root to be made; the rest was checked.");
    QCOMPARE(TestTools::readFile(foreign + QStringLiteral("/file")), QByteArray("theirs"));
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
