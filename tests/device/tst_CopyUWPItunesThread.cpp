// The store-app iTunes copy job under the test's HOME, run without a window, and the recursive delete it uses.

#include "device/CopyUWPItunesThread.h"
#include "foundation/FileUtils.h"
#include "tests/support/JobRecorder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Creates missing parent folders and replaces the content of an existing file. QVERIFY returns
// only from this helper: on failure the test is marked as failed but the caller runs on.
void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The marker text keeps a file that cannot be opened apart from an empty one.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class tst_CopyUWPItunesThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void saveDirAndMarker();
    void copiesTreeAndMarks();
    void existingFilesAreSkipped();
    void clearFirstRemovesEveryEarlierCopy();
    void failedCopyShowsErrorWithoutMarker();
    void delDirCascadeKeepsLinkTargetsAndHiddenEntries();

private:
    // Runs one job to its end and returns what the recorder collected. If the job does not end,
    // the result is a default JobRun with a warning in the log.
    JobRun run(bool clearFirst)
    {
        JobRecorder progress;
        CopyUWPItunesThread job(source, clearFirst, progress, nullptr);
        if (!JobRecorder::runToEnd(job)) {
            qWarning("the copy job did not end");
            return JobRun();
        }
        return progress.asShown();
    }

    // Replacing the pointer deletes the previous folder from disk, so each test starts with a
    // source tree of its own.
    std::unique_ptr<QTemporaryDir> tmp;
    QString source; // ".../Apple Mobile Device Support"
    QString home;
};

void tst_CopyUWPItunesThread::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    home = QDir::homePath();
    // The next step deletes a folder below the home folder, so the test stops here unless HOME
    // points to a place made for it.
    QVERIFY2(!home.isEmpty() && home != QStringLiteral("/root"), "the test runs under a HOME of its own");
    // The copies live under HOME and not in the temporary folder, so those of the previous test
    // would otherwise still be there.
    QDir(home + QStringLiteral("/vellomarine_itunes")).removeRecursively();
    source = tmp->filePath(QStringLiteral("Apple Mobile Device Support"));
    // Files at three depths show that the copy goes down through nested folders.
    put(source + QStringLiteral("/AppleMobileDeviceService.exe"), "service");
    put(source + QStringLiteral("/lib/CoreFoundation.dll"), "cf");
    put(source + QStringLiteral("/lib/deeper/ASL.dll"), "asl");
}

void tst_CopyUWPItunesThread::saveDirAndMarker()
{
    const QDir d = CopyUWPItunesThread::uwpItunesSaveDir(source);
    // The save folder takes only the last part of the source path, not the path above it.
    QCOMPARE(d.absolutePath(), home + QStringLiteral("/vellomarine_itunes/Apple Mobile Device Support"));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(d));
    // The marker counts by its presence; an empty file is enough.
    put(d.filePath(QStringLiteral("__CopyUWPItunesThread")), QByteArray());
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(d));
}

void tst_CopyUWPItunesThread::copiesTreeAndMarks()
{
    const JobRun r = run(false);
    QCOMPARE(r.result, 1);
    QVERIFY(r.messages.isEmpty());
    QCOMPARE(r.statuses.value(0), QStringLiteral("Initiating iTunes..."));
    // The test asks only that 99 was among the reported values, not how many steps led there.
    QVERIFY(r.percents.contains(99));
    QVERIFY(r.texts.contains(QStringLiteral("ASL.dll")));
    const QDir d = CopyUWPItunesThread::uwpItunesSaveDir(source);
    QCOMPARE(contents(d.filePath(QStringLiteral("AppleMobileDeviceService.exe"))), QByteArray("service"));
    QCOMPARE(contents(d.filePath(QStringLiteral("lib/CoreFoundation.dll"))), QByteArray("cf"));
    QCOMPARE(contents(d.filePath(QStringLiteral("lib/deeper/ASL.dll"))), QByteArray("asl"));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(d));
    QCOMPARE(QFileInfo(d.filePath(QStringLiteral("__CopyUWPItunesThread"))).size(), qint64(0));
}

void tst_CopyUWPItunesThread::existingFilesAreSkipped()
{
    QCOMPARE(run(false).result, 1);
    const QDir d = CopyUWPItunesThread::uwpItunesSaveDir(source);
    // Both sides are changed after the first copy, so the content shows which one the second run
    // kept. The marker left by the first run does not stop it from copying the added file.
    put(d.filePath(QStringLiteral("lib/CoreFoundation.dll")), "edited copy");
    put(source + QStringLiteral("/lib/CoreFoundation.dll"), "new source");
    put(source + QStringLiteral("/lib/added.dll"), "added");
    QCOMPARE(run(false).result, 1);
    QCOMPARE(contents(d.filePath(QStringLiteral("lib/CoreFoundation.dll"))), QByteArray("edited copy"));
    QCOMPARE(contents(d.filePath(QStringLiteral("lib/added.dll"))), QByteArray("added"));
}

void tst_CopyUWPItunesThread::clearFirstRemovesEveryEarlierCopy()
{
    // A copy made from another source, in a folder beside the tested one. Clearing removes it too,
    // since it empties the whole store and not only this source's folder.
    const QString other = home + QStringLiteral("/vellomarine_itunes/Other Source/old.dll");
    put(other, "old");
    QCOMPARE(run(false).result, 1);
    const QDir d = CopyUWPItunesThread::uwpItunesSaveDir(source);
    put(d.filePath(QStringLiteral("lib/CoreFoundation.dll")), "edited copy");
    // A file that the source does not have. Only clearing can remove it, as a plain copy leaves
    // existing files alone.
    put(d.filePath(QStringLiteral("stale.dll")), "stale");
    QCOMPARE(run(true).result, 1);
    QVERIFY(!QFileInfo::exists(other));
    QVERIFY(!QFileInfo::exists(d.filePath(QStringLiteral("stale.dll"))));
    QCOMPARE(contents(d.filePath(QStringLiteral("lib/CoreFoundation.dll"))), QByteArray("cf"));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(d));
}

void tst_CopyUWPItunesThread::failedCopyShowsErrorWithoutMarker()
{
    // A file where the copy needs a folder: the files below it cannot be written (also as root).
    const QDir d = CopyUWPItunesThread::uwpItunesSaveDir(source);
    // Creates "lib" as a plain file, so no folder of that name can be made.
    put(d.filePath(QStringLiteral("lib")), "in the way");
    const JobRun r = run(false);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    // The job's error text names the file that could not be written.
    QVERIFY2(r.messages.at(0).contains(
                 QStringLiteral("Can not copy iTunes files. Cannot create ") + d.filePath(QStringLiteral("lib/"))),
        qPrintable(r.messages.at(0)));
    // Without the marker a partial copy is not taken for a finished one.
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(d));
}

void tst_CopyUWPItunesThread::delDirCascadeKeepsLinkTargetsAndHiddenEntries()
{
    const QString outside = tmp->filePath(QStringLiteral("outside"));
    put(outside + QStringLiteral("/precious.txt"), "keep");
    const QString root = tmp->filePath(QStringLiteral("victim"));
    put(root + QStringLiteral("/a/b/file.txt"), "x");
    // A link to a folder inside the tree: following it would delete precious.txt, which lies
    // outside. The next link points at the file itself.
    QVERIFY(QFile::link(outside, root + QStringLiteral("/a/linked")));
    QVERIFY(QFile::link(outside + QStringLiteral("/precious.txt"), root + QStringLiteral("/filelink")));
    deleteFolderTree(root, TreeEntries::VisibleOnly);
    QVERIFY(!QFileInfo::exists(root));
    QCOMPARE(contents(outside + QStringLiteral("/precious.txt")), QByteArray("keep"));

    // The folder given as a link: the link goes, the folder it names stays.
    const QString link = tmp->filePath(QStringLiteral("outside-link"));
    QVERIFY(QFile::link(outside, link));
    deleteFolderTree(link, TreeEntries::VisibleOnly);
    // Asks about the link itself, because exists() would follow it to its target.
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(contents(outside + QStringLiteral("/precious.txt")), QByteArray("keep"));

    const QString hidden = tmp->filePath(QStringLiteral("hidden"));
    put(hidden + QStringLiteral("/.keep"), "h");
    put(hidden + QStringLiteral("/visible.txt"), "v");
    deleteFolderTree(hidden, TreeEntries::VisibleOnly);
    // The hidden file stays in this mode, and with it the folder that holds it.
    QVERIFY(QFileInfo::exists(hidden + QStringLiteral("/.keep")));
    QVERIFY(!QFileInfo::exists(hidden + QStringLiteral("/visible.txt")));
    // A folder that does not exist only has to be accepted; nothing is checked afterwards.
    deleteFolderTree(tmp->filePath(QStringLiteral("never-there")), TreeEntries::VisibleOnly);
}

QTEST_GUILESS_MAIN(tst_CopyUWPItunesThread)
#include "tst_CopyUWPItunesThread.moc"
