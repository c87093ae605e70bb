// What a transfer keeps of a phone's mirror to put it back (MirrorSnapshot):
// its files are opened without waiting and without following a link.
#include "app/MirrorSnapshot.h"

#include "foundation/FileUtils.h"
#include "tests/support/PipeWatchdog.h"
#include "tests/support/TestTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <stdexcept>

namespace {

// A mirror as the copy out of a backup leaves it: Kik's store with its side
// files, an empty file and another one.
void makeMirror(const QString& root)
{
    TestTools::writeFile(root + QStringLiteral("/cores/private/c1/kik.sqlite"), "store");
    TestTools::writeFile(root + QStringLiteral("/cores/private/c1/kik.sqlite-wal"), "wal");
    TestTools::writeFile(root + QStringLiteral("/cores/private/c1/kik.sqlite-shm"), "shm");
    TestTools::writeFile(root + QStringLiteral("/Documents/empty"), QByteArray());
    TestTools::writeFile(root + QStringLiteral("/Documents/note"), "note");
}

// What stands at path in its place: "link", "fifo", or the file's bytes.
QByteArray entryAt(const QString& path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "<missing>";
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    return TestTools::readFile(path);
}

} // namespace

class tst_MirrorSnapshot : public QObject
{
    Q_OBJECT

private slots:
    void putsBack();
    void refusesWhatIsNoRegularFile_data();
    void refusesWhatIsNoRegularFile();
    void putsBackWithoutFollowing_data();
    void putsBackWithoutFollowing();
};

void tst_MirrorSnapshot::putsBack()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("mirror"));
    makeMirror(root);
    MirrorSnapshot snapshot;
    snapshot.takeThrow(root);
    // What a write does: the store changed, an empty file filled, files and
    // folders added.
    QVERIFY(TestTools::writeFile(root + QStringLiteral("/cores/private/c1/kik.sqlite"), "written"));
    QVERIFY(QFile::remove(root + QStringLiteral("/cores/private/c1/kik.sqlite-wal")));
    QVERIFY(TestTools::writeFile(root + QStringLiteral("/Documents/empty"), "filled"));
    QVERIFY(TestTools::writeFile(root + QStringLiteral("/attachments/new/a"), "a"));
    snapshot.restore();
    QMap<QString, QByteArray> expected;
    expected.insert(QStringLiteral("cores"), "<dir>");
    expected.insert(QStringLiteral("cores/private"), "<dir>");
    expected.insert(QStringLiteral("cores/private/c1"), "<dir>");
    expected.insert(QStringLiteral("cores/private/c1/kik.sqlite"), "store");
    expected.insert(QStringLiteral("cores/private/c1/kik.sqlite-wal"), "wal");
    expected.insert(QStringLiteral("cores/private/c1/kik.sqlite-shm"), "shm");
    expected.insert(QStringLiteral("Documents"), "<dir>");
    expected.insert(QStringLiteral("Documents/empty"), "");
    expected.insert(QStringLiteral("Documents/note"), "note");
    QCOMPARE(TestTools::snapshot(root), expected);
}

void tst_MirrorSnapshot::refusesWhatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO as the store's WAL") << "cores/private/c1/kik.sqlite-wal"
                                             << "fifo";
    QTest::newRow("link as the store") << "cores/private/c1/kik.sqlite"
                                       << "link";
    QTest::newRow("FIFO among the other files") << "Documents/pipe"
                                                << "fifo";
    QTest::newRow("link among the other files") << "Documents/note"
                                                << "link";
}

// A FIFO nobody writes to would hold the copy (on the window's thread) for
// ever, a link would copy what it points to: both are refused at once, with
// an error that names the file.
void tst_MirrorSnapshot::refusesWhatIsNoRegularFile()
{
    QFETCH(QString, relative);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("mirror"));
    makeMirror(root);
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(TestTools::writeFile(outside, "not the mirror's"));
    const QString path = root + QLatin1Char('/') + relative;
    QFile::remove(path);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(outside, path));

    QString error;
    {
        PipeWatchdog watchdog({ path }, 15000);
        MirrorSnapshot snapshot;
        try {
            snapshot.takeThrow(root);
        } catch (const std::runtime_error& e) {
            error = QString::fromUtf8(e.what());
        }
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the snapshot waited on a FIFO");
    }
    QCOMPARE(error, QStringLiteral("Failed to copy %1 before the transfer. ").arg(path) + g_notRegularFileText(path));
    QCOMPARE(TestTools::readFile(outside), QByteArray("not the mirror's"));
}

void tst_MirrorSnapshot::putsBackWithoutFollowing_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("after"); // what stands there after the restore
    QTest::newRow("link in place of an empty file") << "Documents/empty"
                                                    << "link" << QByteArray("link");
    QTest::newRow("FIFO in place of an empty file") << "Documents/empty"
                                                    << "fifo" << QByteArray("fifo");
    QTest::newRow("link in place of the store") << "cores/private/c1/kik.sqlite"
                                                << "link" << QByteArray("store");
    QTest::newRow("FIFO in place of the WAL") << "cores/private/c1/kik.sqlite-wal"
                                              << "fifo" << QByteArray("wal");
}

// Whatever was put in the mirror after the snapshot, its putting back never
// changes what a link points to and never waits on a FIFO: an empty file is
// emptied only when it is one, the store is put back beside and renamed over.
void tst_MirrorSnapshot::putsBackWithoutFollowing()
{
    QFETCH(QString, relative);
    QFETCH(QString, kind);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("mirror"));
    makeMirror(root);
    MirrorSnapshot snapshot;
    snapshot.takeThrow(root);

    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(TestTools::writeFile(outside, "not the mirror's"));
    const QString path = root + QLatin1Char('/') + relative;
    QVERIFY(QFile::remove(path));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(outside, path));
    if (after == "link" || after == "fifo")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("MirrorSnapshot: left .* as it is")));
    {
        PipeWatchdog watchdog({ path }, 15000);
        snapshot.restore();
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the restore waited on a FIFO");
    }
    QCOMPARE(TestTools::readFile(outside), QByteArray("not the mirror's"));
    QCOMPARE(entryAt(path), after);
    QCOMPARE(TestTools::readFile(root + QStringLiteral("/cores/private/c1/kik.sqlite")), QByteArray("store"));
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".restoring")));
}

QTEST_GUILESS_MAIN(tst_MirrorSnapshot)
#include "tst_MirrorSnapshot.moc"
