#include "foundation/PrivateTempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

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
    QCOMPARE(QFileInfo(first).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    QCOMPARE(QFileInfo(first).fileName(), QStringLiteral("vellomarine-%1").arg(::geteuid()));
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

QTEST_GUILESS_MAIN(tst_PrivateTempDir)
#include "tst_PrivateTempDir.moc"
