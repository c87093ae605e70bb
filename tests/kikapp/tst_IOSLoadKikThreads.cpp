/*
 * Runs the jobs that load Kik's data and checks what they leave on disk and what they report. A
 * typical test lets Backup::make() write a small iTunes backup and parse its manifest, then
 * runMirror() runs IOSLoadKikFromiTunesThread on it with a JobRecorder in the dialog's place and
 * returns the outcome as a Mirror. The copy puts both of Kik's containers into one folder,
 * com.kik.chat, below the cache folder, so tests check which parts of it are replaced, kept or
 * removed. A test that adds records after make() must write the backup again and parse it with a
 * new BackupManifest. Other tests read the copied store as well and compare its chats.
 */
#include "kikapp/IOSLoadKikFromiTunesThread.h"
#include "kikapp/IOSLoadKikMessagesThread.h"

#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikStoreLoadJob.h"
#include "device/IOSDevice.h"
#include "foundation/TestSwitches.h"
#include "kikapp/IOSKikDb.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

using BackupFixture::BackupFolderBuilder;
using BackupFixture::Entry;

namespace {

// The app's own container and the group container, by their names in a backup's manifest. The "-"
// parts the kind of domain from its name, and the parsed tree has a folder for each:
// /AppDomainGroup/group.com.kik.chat.
const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");

// A store with one user and no messages. Each call builds a new one, and mirror() compares the
// copied file with the bytes of a further call, so the builder has to give the same bytes for the
// same rows.
QByteArray storeBytes()
{
    QTemporaryDir dir;
    KikFixture::MirrorBuilder b(dir.path());
    b.addUser(1, QStringLiteral("a@talk.kik.com"));
    b.writeThrow();
    return TestTools::readFile(b.storePath());
}

// Kik's two containers (or one of them) in a backup folder.
struct Backup
{
    // Members are destroyed in reverse order, so the manifest and the builder go before the folder
    // they refer to; tmp must stay first. The builder is kept for tests that add records or ask
    // for the path of a data file.
    QTemporaryDir tmp;
    std::optional<BackupFolderBuilder> builder;
    std::unique_ptr<BackupManifest> manifest;

    // The steps depend on each other: entries, then encryption, then writing, then reading the
    // manifest, with the password set before parseInfo(). The default store is built anew at each
    // call that leaves the argument out; emptyStore() passes a store of no bytes instead.
    void make(BackupFixture::Manifest layout, bool encrypted, bool withApp, bool withGroup,
        const QString& appDomain = kApp, const QByteArray& store = storeBytes())
    {
        builder.emplace(tmp.filePath(QStringLiteral("bk")));
        BackupFolderBuilder& b = *builder;
        b.manifest = layout;
        if (withApp) {
            b.add(Entry::folder(appDomain, QString()));
            b.add(Entry::folder(appDomain, QStringLiteral("Documents")));
            b.add(Entry::file(appDomain, QStringLiteral("Documents/app-note.txt"), "app note"));
            b.add(Entry::folder(appDomain, QStringLiteral("Library")));
            // A folder without files has nothing but its own record to bring it into the mirror;
            // mirror() and foldersOnlyForKeptFiles() look for it.
            b.add(Entry::folder(appDomain, QStringLiteral("Library/Empty")));
            // The copy drops the colon from the name: mirror() expects this file as
            // Library/ab.txt.
            b.add(Entry::file(appDomain, QStringLiteral("Library/a:b.txt"), "colon"));
            // Links are not copied; mirror() checks that nothing exists at this path.
            b.add(Entry::link(appDomain, QStringLiteral("Library/link"), QStringLiteral("/etc/passwd")));
        }
        if (withGroup) {
            // These preferences name the core c1, the folder that holds the store below. When they
            // are missing the job does not report the store as found, as the second half of
            // oneContainerKeepsTheOther() shows.
            const QVariantMap prefs { { QStringLiteral("kik.cores"), QVariantList { QStringLiteral("c1") } } };
            b.add(Entry::folder(kGroup, QString()));
            b.add(Entry::folder(kGroup, QStringLiteral("Library")));
            b.add(Entry::folder(kGroup, QStringLiteral("Library/Preferences")));
            b.add(Entry::file(kGroup, QStringLiteral("Library/Preferences/group.com.kik.chat.plist"),
                KikFixture::plistBytes(prefs, false)));
            b.add(Entry::folder(kGroup, QStringLiteral("cores")));
            b.add(Entry::folder(kGroup, QStringLiteral("cores/private")));
            b.add(Entry::folder(kGroup, QStringLiteral("cores/private/c1")));
            b.add(Entry::file(kGroup, QStringLiteral("cores/private/c1/kik.sqlite"), store));
        }
        // Another app's container, which must stay out of the mirror. It is also what is left in
        // the backup when neither of Kik's containers is asked for, as in noKikData().
        b.add(Entry::folder(QStringLiteral("AppDomain-com.other.app"), QString()));
        b.add(Entry::file(QStringLiteral("AppDomain-com.other.app"), QStringLiteral("secret.txt"), "other"));
        if (encrypted) {
            // Manifest.db encrypted whole, as iOS 10.2 and later make it; a
            // Manifest.mbdb backup has no manifest key.
            BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
            bag.twoStep = layout == BackupFixture::Manifest::Db;
            b.encryptWith(bag, layout == BackupFixture::Manifest::Db);
        }
        b.writeThrow();
        manifest = std::make_unique<BackupManifest>(b.folder());
        manifest->readManifestInfo();
        // A QVERIFY in this helper would merely return to the test, which would go on with a
        // manifest that is still locked; qFatal ends the program instead.
        if (encrypted && !manifest->setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)))
            qFatal("the fixture's password was refused");
        manifest->parseInfo();
    }
};

struct Mirror
{
    // The results are copied out of the job, which is a local of runMirror() and gone when the
    // test looks at them. The data set starts as null, so isNull() tells that the job handed none
    // over.
    JobRun run;
    bool found = false;
    int skipped = 0;
    QString kikDir;
    QString cacheDir;
    KikData data { nullptr };
};

// beforeStart gets the recorder before the job runs, which lets a test confirm a cancel ahead of
// the first step. If the job does not end, the Mirror comes back with its defaults: nothing found
// and empty paths.
Mirror runMirror(BackupManifest& m, const QString& cacheDir, const std::function<void(JobRecorder&)>& beforeStart = {},
    bool loadData = false)
{
    // Declared before the job that reports to it, so it is destroyed after the job.
    JobRecorder progress;
    IOSLoadKikFromiTunesThread job(&m, progress, cacheDir, nullptr);
    job.loadData = loadData;
    if (beforeStart)
        beforeStart(progress);
    Mirror out;
    if (!JobRecorder::runToEnd(job)) {
        qWarning("the mirror job did not end");
        return out;
    }
    out.run = progress.asShown(QStringLiteral("Loading"));
    out.found = job.found;
    out.skipped = job.skippedFiles;
    out.kikDir = job.kikDir.absolutePath();
    out.cacheDir = job.cacheDir.absolutePath();
    out.data = job.data;
    return out;
}

// The tree as sorted lines "path folder|file".
void treeLines(const BackupManifest::_FileNode& node, const QString& prefix, QStringList& out)
{
    // Goes depth first in the tree's own order; sameWithoutFolderRecords() sorts the list before
    // it compares. The start node itself gets no line, so a path begins with the name of one of
    // its children.
    for (const BackupManifest::_FileNode* c : node.children) {
        const QString path = prefix + QLatin1Char('/') + c->name;
        out << path + (c->item.isFolder() ? QStringLiteral(" folder") : QStringLiteral(" file"));
        treeLines(*c, path, out);
    }
}

// Each chat as "partner: uid uid ...", sorted.
QStringList chatLines(const KikData& data)
{
    QStringList out;
    for (const _KikChat* chat : data.chats()) {
        // Sorting the ids within a chat and then the lines makes the result independent of the
        // order in which the chats and messages were read. A chat without a user shows as "?".
        QStringList uids;
        for (const _KikMessage* m : chat->messages)
            uids << m->uid;
        uids.sort();
        out << (chat->user ? chat->user->jid : QStringLiteral("?")) + QStringLiteral(": ")
                + uids.join(QLatin1Char(' '));
    }
    out.sort();
    return out;
}

// A recorder that confirms a cancel once the read of a store has told a
// percent of at least `at` (a report without status or text); -1: never.
class CancelDuringRead : public JobRecorder
{
public:
    explicit CancelDuringRead(int at)
        : m_at(at)
    {
    }

    // Called on the job's thread. The base class records the report before cancel() is called, so
    // the report that sets off the cancel is still in the list, and the test can compare the last
    // percent told with atCancel.
    void invokeUpdateProgress(QString status, int curProgress, QString progressText) override
    {
        const bool read = status.isEmpty() && progressText.isEmpty();
        jobThread = std::this_thread::get_id();
        JobRecorder::invokeUpdateProgress(status, curProgress, progressText);
        // exchange() stands last, so it is reached just when the percent is high enough, and it
        // returns the old value, so cancel() is called once. With m_at at 30, reports of 10, 25,
        // 35 and 45 cancel at 35.
        if (read && m_at >= 0 && curProgress >= m_at && !m_asked.exchange(true)) {
            atCancel = curProgress;
            cancel();
        }
    }

    int atCancel = -1; // the percent that confirmed the cancel
    std::atomic<std::thread::id> jobThread {}; // the thread that reports

private:
    const int m_at;
    std::atomic<bool> m_asked { false };
};

// The percents a store's read told, in order: the reports without status or
// text after the last one with a status.
QList<int> readPercents(const JobRecorder& progress)
{
    QList<int> out;
    // A report with a status starts the list again, which drops what was told before the read; one
    // with a text but no status is passed over. So ("Loading", 0), ("", 10), ("", 20, "x"), ("",
    // 30) gives 10 and 30.
    for (const JobRecorder::Report& r : progress.reports()) {
        if (r.kind != JobRecorder::Report::Progress)
            continue;
        if (!r.status.isEmpty())
            out.clear();
        else if (r.text.isEmpty())
            out << r.percent;
    }
    return out;
}

} // namespace

class tst_IOSLoadKikThreads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deviceJob();
    void mirror_data();
    void mirror();
    void readsStoreInJob_data();
    void readsStoreInJob();
    void storeReadTellsAndStops_data();
    void storeReadTellsAndStops();
    void oneContainerKeepsTheOther();
    void appNameIgnoresCase();
    void emptyStore();
    void noKikData();
    void cancelAtFirstNode();
    void failedCopyRemovesCache();
    void specialDataFileFailsTheCopy_data();
    void specialDataFileFailsTheCopy();
    void defaultCacheIsPrivate();
    void overlongNameIsSkipped_data();
    void overlongNameIsSkipped();
    void sameWithoutFolderRecords_data();
    void sameWithoutFolderRecords();
    void damagedRecordCostsItsFile_data();
    void damagedRecordCostsItsFile();
    void foldersOnlyForKeptFiles_data();
    void foldersOnlyForKeptFiles();
};

// The tests compare texts in English, so the catalogue must be installed before the first job
// makes one.
void tst_IOSLoadKikThreads::initTestCase() { QVERIFY(installEnglishCatalogue(QCoreApplication::instance())); }

void tst_IOSLoadKikThreads::deviceJob()
{
    // Without a window: the job reports to a recorder.
    JobRecorder progress;
    auto device = QSharedPointer<IOSDevice>::create();
    // The job is expected to end in success after a single progress report and to set needBackup
    // on the way, which the caller can read once the job has ended.
    IOSLoadKikMessagesThread job(device, progress, nullptr);
    QVERIFY(!job.needBackup);
    QVERIFY(JobRecorder::runToEnd(job));
    QVERIFY(job.needBackup);
    const QList<JobRecorder::Report> reports = progress.reports();
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports[0].kind, JobRecorder::Report::Progress);
    QCOMPARE(reports[0].status, QStringLiteral("Loading Kik data from iPhone..."));
    QCOMPARE(reports[0].percent, 99);
    QCOMPARE(reports[1].kind, JobRecorder::Report::Success);
    QCOMPARE(reports[1].status, QString());
}

void tst_IOSLoadKikThreads::mirror_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("mbdb, plain") << int(BackupFixture::Manifest::Mbdb) << false;
    QTest::newRow("db, plain") << int(BackupFixture::Manifest::Db) << false;
    QTest::newRow("mbdb, encrypted") << int(BackupFixture::Manifest::Mbdb) << true;
    QTest::newRow("db, encrypted") << int(BackupFixture::Manifest::Db) << true;
}

void tst_IOSLoadKikThreads::mirror()
{
    QFETCH(int, layout);
    QFETCH(bool, encrypted);
    Backup bk;
    bk.make(BackupFixture::Manifest(layout), encrypted, true, true);
    QTemporaryDir cache;
    // In the encrypted rows the comparisons of file contents below also show that the copies were
    // decrypted.
    const Mirror m = runMirror(*bk.manifest, cache.path());
    QCOMPARE(m.run.result, 1);
    QVERIFY(m.run.messages.isEmpty());
    QVERIFY(m.found);
    const QDir k(m.kikDir);
    // The folder is named after the app and lies directly in the cache folder. Files of both
    // containers are then looked up under it: Documents from the app's, cores from the group's.
    QCOMPARE(k.absolutePath(), QDir(cache.path()).absoluteFilePath(QStringLiteral("com.kik.chat")));
    QCOMPARE(TestTools::readFile(k.absoluteFilePath(QStringLiteral("Documents/app-note.txt"))), QByteArray("app note"));
    QCOMPARE(TestTools::readFile(k.absoluteFilePath(QStringLiteral("cores/private/c1/kik.sqlite"))), storeBytes());
    QCOMPARE(TestTools::readFile(k.absoluteFilePath(QStringLiteral("Library/ab.txt"))), QByteArray("colon"));
    QVERIFY(QFileInfo(k.absoluteFilePath(QStringLiteral("Library/Empty"))).isDir());
    QVERIFY(!QFileInfo(k.absoluteFilePath(QStringLiteral("Library/link"))).exists());
    QVERIFY(!QFileInfo(k.absoluteFilePath(QStringLiteral("secret.txt"))).exists());
    // No record of the backup names this folder; the job makes it itself.
    QVERIFY(QFileInfo(k.absoluteFilePath(QStringLiteral("thumbs"))).isDir());
    QVERIFY(m.run.texts.contains(QStringLiteral("Loading kik.sqlite...")));
    QCOMPARE(m.run.statuses.value(0), QStringLiteral("Loading data from iTunes Backup..."));
}

void tst_IOSLoadKikThreads::readsStoreInJob_data()
{
    QTest::addColumn<bool>("loadData");
    QTest::newRow("asked") << true;
    QTest::newRow("not asked") << false;
}

// Asked to, the job reads the mirrored store itself, off the window's thread
// and behind its dialog, into the data set it hands over: the chats a read of
// the mirror gives.
void tst_IOSLoadKikThreads::readsStoreInJob()
{
    QFETCH(bool, loadData);
    QTemporaryDir tmp;
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    mirror.core = QStringLiteral("c1");
    mirror.addUser(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann"));
    mirror.addChat(10, 1, 6.95e8);
    mirror.addMessage(100, 1, 6.9e8, QVariant(), QStringLiteral("hi from Ann"));
    mirror.addMessage(101, 1, 6.95e8, QVariant(), QStringLiteral("hi Ann"));
    mirror.chatMessages = { { 10, 100 }, { 10, 101 } };
    mirror.writeThrow();
    BackupFolderBuilder b(tmp.filePath(QStringLiteral("bk")));
    // Packs the mirror folder as the group container, so the store that the job reads has gone
    // through a backup and back.
    KikBackupFixture::addMirror(b, mirror.root(), QLatin1String(KikBackupFixture::kGroupDomain), true);
    b.writeThrow();
    BackupManifest manifest(b.folder());
    manifest.readManifestInfo();
    manifest.parseInfo();

    QTemporaryDir cache;
    const Mirror m = runMirror(manifest, cache.path(), {}, loadData);
    QCOMPARE(m.run.result, 1);
    QVERIFY(m.found);
    // The data set is null exactly when the job was not asked to load.
    QCOMPARE(m.data.isNull(), !loadData);
    if (!loadData)
        return;
    KikData direct;
    IOSKikDb(QDir(m.kikDir)).loadDataThrow(direct);
    // Checks the direct read against known chats first; otherwise two empty results would pass as
    // equal in the next comparison.
    QCOMPARE(chatLines(direct), QStringList { QStringLiteral("ann_a1@talk.kik.com: stanza-100 stanza-101") });
    QCOMPARE(chatLines(m.data), chatLines(direct));
}

void tst_IOSLoadKikThreads::storeReadTellsAndStops_data()
{
    QTest::addColumn<bool>("import"); // the import's copy job, else the store load job on the mirror
    QTest::addColumn<int>("cancelAt");
    QTest::newRow("store load job, whole") << false << -1;
    QTest::newRow("store load job, cancelled") << false << 30;
    QTest::newRow("import, whole") << true << -1;
    QTest::newRow("import, cancelled") << true << 30;
}

// Kik's store of some ten thousand messages, read behind a progress dialog:
// the bar moves as the read goes, and a cancel confirmed during the read
// stops it at once, the job ending as cancelled without a data set. The part
// read goes to the releaser: the job's thread, which the dialog waits for,
// does not drop it.
void tst_IOSLoadKikThreads::storeReadTellsAndStops()
{
    QFETCH(bool, import);
    QFETCH(int, cancelAt);
    // Where each set was freed, and its size.
    QMutex freedMutex;
    QList<std::pair<std::thread::id, qsizetype>> freed;
    // The observer is called on whichever thread frees a set, hence the mutex. It refers to locals
    // of this test, so it must be taken out before they are gone.
    TestSwitches::get().releaseObserver = [&](qsizetype n) {
        QMutexLocker lock(&freedMutex);
        freed.append({ std::this_thread::get_id(), n });
    };
    // Locals are destroyed in reverse order: first the releaser, then this guard, which resets the
    // observer, and last the list and the mutex that the observer uses. Keep the declarations in
    // this order.
    auto restore = qScopeGuard([] { TestSwitches::get().releaseObserver = nullptr; });
    KikDataReleaser releaser;
    constexpr int kMessages = 12000;
    QTemporaryDir tmp;
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    mirror.core = QStringLiteral("c1");
    mirror.addUser(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann"));
    mirror.addUser(2, QStringLiteral("bob_b2@talk.kik.com"), QStringLiteral("Bob"));
    mirror.addChat(10, 1, 6.95e8);
    mirror.addChat(20, 2, 6.95e8);
    for (int i = 1; i <= kMessages; ++i) {
        mirror.addMessage(i, 1 + i % 2, 6.9e8 + i, QVariant(), QStringLiteral("message %1").arg(i));
        // i % 3 is 0 for every third message, so chat 10 gets 8000 of the 12,000 and chat 20 gets
        // 4000.
        mirror.chatMessages.append({ i % 3 ? 10 : 20, i });
    }
    mirror.writeThrow();

    CancelDuringRead progress(cancelAt);
    // Stays null if the job hands over no data set; the cancelled rows check that.
    KikData data(nullptr);
    std::optional<BackupFolderBuilder> b;
    std::unique_ptr<BackupManifest> manifest;
    QTemporaryDir cache;
    if (import) {
        b.emplace(tmp.filePath(QStringLiteral("bk")));
        KikBackupFixture::addMirror(*b, mirror.root(), QLatin1String(KikBackupFixture::kGroupDomain), true);
        b->writeThrow();
        manifest = std::make_unique<BackupManifest>(b->folder());
        manifest->readManifestInfo();
        manifest->parseInfo();
        IOSLoadKikFromiTunesThread job(manifest.get(), progress, cache.path(), nullptr);
        // Without this the import would end after the copy, and there would be no read to watch or
        // cancel.
        job.loadData = true;
        job.releaser = &releaser;
        QVERIFY(JobRecorder::runToEnd(job));
        data = job.data;
    } else {
        KikStoreLoadJob job(
            std::make_unique<IOSKikDb>(QDir(mirror.root())), QStringLiteral("Loading"), progress, nullptr);
        job.releaser = &releaser;
        QVERIFY(JobRecorder::runToEnd(job));
        data = job.data;
    }
    // The releaser's thread is started while the job's runs: their ids differ.
    releaser.wait();
    {
        QMutexLocker lock(&freedMutex);
        for (const auto& [thread, n] : freed)
            QVERIFY2(
                thread != progress.jobThread.load(), qPrintable(QStringLiteral("%1 messages freed by the job").arg(n)));
    }
    const JobRun run = progress.asShown(QStringLiteral("Loading"));
    // Neither a whole read nor a cancelled one may report an error.
    QCOMPARE(progress.texts(JobRecorder::Report::Error), QStringList());
    const QList<int> percents = readPercents(progress);
    const QString told = toString(run.steps);
    if (cancelAt < 0) {
        QCOMPARE(run.result, 1);
        QVERIFY(!data.isNull());
        // A finished read must hold the full number of messages, which the cancelled rows then use
        // as the upper limit for the part read.
        QCOMPARE(data.p()->messages.size(), qsizetype(kMessages));
        // Told as it went, rising, not once at the end.
        QVERIFY2(percents.size() >= 5, qPrintable(told));
        for (qsizetype i = 1; i < percents.size(); ++i)
            QVERIFY2(percents.at(i) > percents.at(i - 1), qPrintable(told));
        // The reported percents stay above 0 and reach at most 100.
        QVERIFY2(percents.first() > 0 && percents.last() <= 100, qPrintable(told));
        return;
    }
    // A cancel ends the job with result 0, as a failure does; the cancelled flag and the empty
    // list of errors tell the two apart.
    QCOMPARE(run.result, 0);
    QVERIFY(run.cancelled);
    QVERIFY(data.isNull());
    {
        // The part read, freed on the releaser's thread.
        QMutexLocker lock(&freedMutex);
        // Exactly one set was freed, larger than nothing and smaller than the whole. The loop
        // above ruled out the job's thread, and the last check rules out the test's own, which
        // leaves the releaser's.
        QCOMPARE(freed.size(), 1);
        QVERIFY(freed.first().second > 0 && freed.first().second < kMessages);
        QVERIFY(freed.first().first != std::this_thread::get_id());
    }
    // The read stopped at the cancel: nothing was told after it.
    QVERIFY2(progress.atCancel >= cancelAt && progress.atCancel < 80, qPrintable(told));
    QCOMPARE(percents.last(), progress.atCancel);
    // A success or an error told after the cancel would stand last in the list instead.
    QCOMPARE(progress.reports().last().kind, JobRecorder::Report::Progress);
}

void tst_IOSLoadKikThreads::oneContainerKeepsTheOther()
{
    QTemporaryDir cache;
    const QString k = cache.filePath(QStringLiteral("com.kik.chat"));
    // Puts a file into the mirror as if an earlier import had left it. A QVERIFY that fails in
    // here returns from the lambda, not from the test, though the test still counts as failed.
    auto plant = [&](const QString& rel) {
        QDir().mkpath(QFileInfo(k + QLatin1Char('/') + rel).absolutePath());
        QFile f(k + QLatin1Char('/') + rel);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old");
    };
    plant(QStringLiteral("Documents/old.txt"));
    plant(QStringLiteral("cores/private/old/kik.sqlite"));
    {
        Backup bk;
        bk.make(BackupFixture::Manifest::Mbdb, false, false, true); // the group container only
        // With just the group container in the backup, cores is replaced as a whole, so the old
        // core goes although the backup holds no file of that name. Documents belongs to the app
        // container and stays.
        const Mirror m = runMirror(*bk.manifest, cache.path());
        QCOMPARE(m.run.result, 1);
        QVERIFY(m.found);
        QVERIFY(QFile::exists(k + QStringLiteral("/Documents/old.txt")));
        QVERIFY(!QFile::exists(k + QStringLiteral("/cores/private/old/kik.sqlite")));
    }
    {
        Backup bk;
        bk.make(BackupFixture::Manifest::Mbdb, false, true, false); // the app container only
        // Runs on the cache that the first block left behind: the c1 store checked below comes
        // from that run, not from this backup.
        const Mirror m = runMirror(*bk.manifest, cache.path());
        QCOMPARE(m.run.result, 1);
        QVERIFY(!QFile::exists(k + QStringLiteral("/Documents/old.txt")));
        QVERIFY(QFile::exists(k + QStringLiteral("/cores/private/c1/kik.sqlite")));
        // The group preferences lay in Library, replaced: the adapter takes Documents/.
        QVERIFY(!m.found);
    }
}

void tst_IOSLoadKikThreads::appNameIgnoresCase()
{
    Backup bk;
    // The domain differs from kApp in its capitals alone; the file must still land under the usual
    // folder.
    bk.make(BackupFixture::Manifest::Db, false, true, false, QStringLiteral("AppDomain-Com.Kik.Chat"));
    QTemporaryDir cache;
    const Mirror m = runMirror(*bk.manifest, cache.path());
    QCOMPARE(m.run.result, 1);
    QCOMPARE(TestTools::readFile(m.kikDir + QStringLiteral("/Documents/app-note.txt")), QByteArray("app note"));
}

void tst_IOSLoadKikThreads::emptyStore()
{
    Backup bk;
    // The store exists in the backup but holds no bytes. Copying it succeeds, so the result is 1,
    // while found stays false because there is nothing to read.
    bk.make(BackupFixture::Manifest::Mbdb, false, true, true, kApp, QByteArray());
    QTemporaryDir cache;
    const Mirror m = runMirror(*bk.manifest, cache.path());
    QCOMPARE(m.run.result, 1);
    QVERIFY(!m.found);
}

void tst_IOSLoadKikThreads::noKikData()
{
    Backup bk;
    bk.make(BackupFixture::Manifest::Mbdb, false, false, false);
    QTemporaryDir cache;
    // A path that does not exist yet, so the last check can tell that the job made no folder
    // before it gave up.
    const QString target = cache.filePath(QStringLiteral("not-made"));
    const Mirror m = runMirror(*bk.manifest, target);
    QCOMPARE(m.run.result, 0);
    QCOMPARE(m.run.messages.size(), 1);
    QVERIFY2(m.run.messages.first().contains(QLatin1String("Found no Kik data in your iTunes Backup.")),
        qPrintable(m.run.messages.first()));
    QVERIFY(!QFileInfo::exists(target));
}

void tst_IOSLoadKikThreads::cancelAtFirstNode()
{
    Backup bk;
    bk.make(BackupFixture::Manifest::Mbdb, false, true, true);
    QTemporaryDir cache;
    const QString target = cache.filePath(QStringLiteral("cache"));
    // The user's confirmed Cancel, before the job reaches its first node.
    const Mirror m = runMirror(*bk.manifest, target, [](JobRecorder& progress) { progress.cancel(); });
    QCOMPARE(m.run.result, 0);
    QVERIFY(m.run.messages.isEmpty());
    QVERIFY(!QFileInfo::exists(target));
}

void tst_IOSLoadKikThreads::failedCopyRemovesCache()
{
    Backup bk;
    bk.make(BackupFixture::Manifest::Mbdb, false, false, true); // Library stays: no app container
    QTemporaryDir cache;
    const QString target = cache.filePath(QStringLiteral("cache"));
    // A folder where a file must go: the copy cannot be made.
    QVERIFY(QDir().mkpath(target + QStringLiteral("/com.kik.chat/Library/Preferences/group.com.kik.chat.plist/x")));
    const Mirror m = runMirror(*bk.manifest, target);
    QCOMPARE(m.run.result, 0);
    QCOMPARE(m.run.messages.size(), 1);
    // On failure the whole cache folder goes, including what was there before the run.
    QVERIFY(!QFileInfo::exists(target));
}

void tst_IOSLoadKikThreads::specialDataFileFailsTheCopy_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void tst_IOSLoadKikThreads::specialDataFileFailsTheCopy()
{
    // A FIFO nobody writes to, in place of a data file of Kik's container:
    // the copy is refused at once with the file's error, not held for ever.
    QFETCH(bool, encrypted);
    Backup bk;
    bk.make(BackupFixture::Manifest::Db, encrypted, true, true);
    // The path of a data file follows from the entry's domain and relative path, so an entry
    // without contents is enough to look it up.
    const QString data
        = bk.builder->dataFilePath(Entry::file(kApp, QStringLiteral("Documents/app-note.txt"), QByteArray()));
    QVERIFY(QFile::remove(data));
    // Opening a FIFO to read normally waits for a writer. The backup is already written and parsed
    // at this point, so the job meets the FIFO when it copies the file.
    QCOMPARE(::mkfifo(QFile::encodeName(data).constData(), 0600), 0);
    QTemporaryDir cache;
    const QString target = cache.filePath(QStringLiteral("cache"));
    const Mirror m = runMirror(*bk.manifest, target);
    QCOMPARE(m.run.result, 0);
    QCOMPARE(m.run.messages.size(), 1);
    QVERIFY2(m.run.messages.first().contains(MBDBParser::linkedDataPathText(data)), qPrintable(m.run.messages.first()));
    QVERIFY(!QFileInfo::exists(target));
}

void tst_IOSLoadKikThreads::overlongNameIsSkipped_data()
{
    QTest::addColumn<QString>("name"); // below Documents/
    QTest::addColumn<bool>("folder"); // holding the files "a" and "b"
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QString>("logged"); // what the day log says of them
    // Builds the pattern for the expected warning. The name is escaped because the result is used
    // as a regular expression, and the brackets around the count are escaped for the same reason.
    const auto longName = [](const QString& name, int files) {
        return QStringLiteral("could not copy \"%1\" \\(%2 files\\).*longer than 255 bytes")
            .arg(QRegularExpression::escape(name))
            .arg(files);
    };
    QTest::newRow("file, 256 bytes") << QString(256, QLatin1Char('n')) << false << 1
                                     << longName(QString(256, QLatin1Char('n')), 1);
    QTest::newRow("file, 255 bytes") << QString(255, QLatin1Char('n')) << false << 0 << QString();
    // The limit counts bytes, not characters: U+00FC takes two bytes in UTF-8, so 128 of them make
    // 256 and go over 255.
    QTest::newRow("file, 128 two-byte characters")
        << QString(128, QChar(0xfc)) << false << 1 << longName(QString(128, QChar(0xfc)), 1);
    QTest::newRow("folder, 256 bytes") << QString(256, QLatin1Char('d')) << true << 2
                                       << longName(QString(256, QLatin1Char('d')), 2);
    // Within the manifest's bounds, beyond the file system's once in the mirror's folder.
    QTest::newRow("folder, path of 4,073 bytes")
        << QStringList(254, QString(15, QLatin1Char('p'))).join(QLatin1Char('/')) << true << 2
        << QStringLiteral("could not copy \"p{15}\" \\(2 files\\).*its path would be longer than 4095 bytes");
}

// One name of Kik's containers that no file system holds (over 255 bytes)
// costs that file, or the files of that folder, not the import: they are
// counted and logged, and the rest is copied.
void tst_IOSLoadKikThreads::overlongNameIsSkipped()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(int, skipped);
    QFETCH(QString, logged);
    Backup bk;
    // The containers as make() writes them, written again with the long name added.
    bk.make(BackupFixture::Manifest::Db, false, true, true);
    BackupFolderBuilder& b = *bk.builder;
    const QString rel = QStringLiteral("Documents/") + name;
    if (folder) {
        b.add(Entry::folder(kApp, rel));
        b.add(Entry::file(kApp, rel + QStringLiteral("/a"), "a"));
        b.add(Entry::file(kApp, rel + QStringLiteral("/b"), "b"));
    } else {
        b.add(Entry::file(kApp, rel, "long"));
    }
    b.writeThrow();
    BackupManifest manifest(b.folder());
    manifest.readManifestInfo();
    manifest.parseInfo();

    if (!logged.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logged));
    QTemporaryDir cache;
    const Mirror m = runMirror(manifest, cache.filePath(QStringLiteral("cache")));
    QCOMPARE(m.run.messages, QStringList());
    QCOMPARE(m.run.result, 1);
    QVERIFY(m.found);
    // Files are counted, not names: a folder that is left out counts 2, for its files "a" and "b".
    QCOMPARE(m.skipped, skipped);
    const QDir kik(m.kikDir);
    // The entry exists exactly when nothing was skipped, which is the case for the name of 255
    // bytes.
    QCOMPARE(QFileInfo::exists(kik.filePath(rel)), skipped == 0);
    QCOMPARE(TestTools::readFile(kik.filePath(QStringLiteral("Documents/app-note.txt"))), QByteArray("app note"));
    QVERIFY(QFileInfo(kik.filePath(QStringLiteral("cores/private/c1/kik.sqlite"))).size() > 0);
}

void tst_IOSLoadKikThreads::defaultCacheIsPrivate()
{
    Backup bk;
    bk.make(BackupFixture::Manifest::Mbdb, false, true, true);
    // An empty cache path makes the job choose its own folder, whose last part comes from the
    // backup's path.
    const Mirror m = runMirror(*bk.manifest, QString());
    QCOMPARE(m.run.result, 1);
    QVERIFY(m.found);
    QVERIFY(m.cacheDir.endsWith(QStringLiteral("/vellomarine-itunes_cache/") + bk.manifest->dirPathMd5()));
    QVERIFY(!m.cacheDir.startsWith(QDir::tempPath() + QStringLiteral("/vellomarine-itunes_cache")));
    // The private folder above the cache is this user's alone.
    const QString priv = QFileInfo(QFileInfo(m.cacheDir).absolutePath()).absolutePath();
    struct stat st
    {
    };
    // lstat looks at the entry itself, so a link in this place would be judged as a link and not
    // by the folder it points to.
    QCOMPARE(::lstat(QFile::encodeName(priv).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QCOMPARE(st.st_uid, ::getuid());
}

void tst_IOSLoadKikThreads::damagedRecordCostsItsFile_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("deep"); // else a sparse data file of 3 GB
    QTest::newRow("50,000 components") << false << true;
    QTest::newRow("sparse 3 GB") << false << false;
    QTest::newRow("sparse 3 GB, encrypted") << true << false;
}

// A record that no file system could hold (a path 50,000 components deep)
// and a data file far larger than its record (a sparse one, which costs the
// backup nothing) cost their own file: the rest of the containers is copied,
// and what the copy writes stays small.
void tst_IOSLoadKikThreads::damagedRecordCostsItsFile()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, deep);
    Backup bk;
    bk.make(BackupFixture::Manifest::Db, encrypted, true, true);
    BackupFolderBuilder& b = *bk.builder;
    QString rel = QStringLiteral("Documents/big");
    if (deep)
        rel = QStringList(50000, QStringLiteral("abcd")).join(QLatin1Char('/'));
    const Entry big = Entry::file(kApp, rel, "four");
    // Added after make() has encrypted its entries, so an encrypted backup goes through
    // encryptWith() again, with the same keybag, before it is written.
    b.add(big);
    if (encrypted)
        b.encryptWith(*b.keybag, true);
    b.writeThrow();
    // Must come after writeThrow(), which writes the data file with its real contents. The 64-bit
    // operand is needed as well: 3 << 30 is 3,221,225,472 and does not fit an int.
    if (!deep)
        QVERIFY(QFile::resize(b.dataFilePath(big), qint64(3) << 30));
    BackupManifest manifest(b.folder());
    manifest.readManifestInfo();
    QVERIFY(!encrypted || manifest.setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
    // The deep record is refused while the manifest is parsed, so its warning is announced before
    // parseInfo(); the one about the large file comes from the copy and is announced further down.
    if (deep)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipped a damaged record.*abcd/abcd")));
    manifest.parseInfo();

    if (!deep) {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("could not copy \"big\".*%1 holds 3221225472 bytes")
                                   .arg(QRegularExpression::escape(b.dataFilePath(big)))));
    }
    QTemporaryDir cache;
    const Mirror m = runMirror(manifest, cache.filePath(QStringLiteral("cache")));
    QCOMPARE(m.run.messages, QStringList());
    QCOMPARE(m.run.result, 1);
    QVERIFY(m.found);
    // The deep record never reaches the job, so the job has nothing to count; the large file is
    // met during the copy and counts as 1.
    QCOMPARE(m.skipped, deep ? 0 : 1);
    const QDir kik(m.kikDir);
    // For the deep path the first component is enough: not even the top folder of the record may
    // be made.
    QVERIFY(!QFileInfo::exists(kik.filePath(deep ? QStringLiteral("abcd") : rel)));
    QCOMPARE(TestTools::readFile(kik.filePath(QStringLiteral("Documents/app-note.txt"))), QByteArray("app note"));
    QVERIFY(QFileInfo(kik.filePath(QStringLiteral("cores/private/c1/kik.sqlite"))).size() > 0);
    // Measures the disk space in use and not the file sizes, so a copy of the 3 GB written in full
    // would go over the limit of 16 MiB.
    const qint64 used = TestTools::diskBytesBelow(m.cacheDir);
    QVERIFY2(used < 16 * 1024 * 1024, qPrintable(QString::number(used)));
}

void tst_IOSLoadKikThreads::sameWithoutFolderRecords_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("mbdb, plain") << int(BackupFixture::Manifest::Mbdb) << false;
    QTest::newRow("db, encrypted") << int(BackupFixture::Manifest::Db) << true;
}

// Backups that other tools rewrote often list only the files: the tree and
// the chats found are the same as with the folders' own records.
void tst_IOSLoadKikThreads::sameWithoutFolderRecords()
{
    QFETCH(int, layout);
    QFETCH(bool, encrypted);
    QTemporaryDir tmp;
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    mirror.core = QStringLiteral("c1");
    KikBackupFixture::addAnnAndBob(mirror);
    mirror.writeThrow();

    QStringList trees[2];
    QStringList chats[2];
    // The index doubles as the flag: place 0 holds the results without folder records, place 1
    // those with them.
    for (int withFolders = 0; withFolders < 2; ++withFolders) {
        BackupFolderBuilder b(tmp.filePath(QStringLiteral("bk%1").arg(withFolders)));
        b.manifest = BackupFixture::Manifest(layout);
        KikBackupFixture::addMirror(b, mirror.root(), QLatin1String(KikBackupFixture::kGroupDomain), withFolders);
        // Encrypts after the entries are in and before the backup is written; the password
        // returned is needed to open the manifest again.
        const QString password = encrypted ? KikBackupFixture::encrypt(b) : QString();
        b.writeThrow();
        BackupManifest manifest(b.folder());
        manifest.readManifestInfo();
        QVERIFY(!encrypted || manifest.setPasscodeNoUIThrow(password));
        manifest.parseInfo();
        treeLines(manifest.root, QString(), trees[withFolders]);
        trees[withFolders].sort();

        QTemporaryDir cache;
        const Mirror m = runMirror(manifest, cache.path());
        QCOMPARE(m.run.result, 1);
        QVERIFY(m.found);
        IOSKikDb db { QDir(m.kikDir) };
        KikData data;
        db.loadDataThrow(data);
        chats[withFolders] = chatLines(data);
    }
    // Makes sure that the tree with records really lists the core's folder, so the comparison
    // after it cannot pass on two empty lists.
    QVERIFY(trees[1].contains(QStringLiteral("/AppDomainGroup/group.com.kik.chat/cores/private/c1 folder")));
    QCOMPARE(trees[0], trees[1]);
    // The chats are checked against known contents before the two runs are compared with each
    // other.
    QCOMPARE(chats[1],
        (QStringList { QStringLiteral("ann_a1@talk.kik.com: stanza-100 stanza-101"),
            QStringLiteral("bob_b2@talk.kik.com: stanza-102") }));
    QCOMPARE(chats[0], chats[1]);
}

void tst_IOSLoadKikThreads::foldersOnlyForKeptFiles_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// Rows of Kik's group container with folders of their own and no folder
// records (16 rows of 255 components, within the tree's bound): only the
// folders that a copied file needs are made, not those above files that the
// backup left out; folders that records name are made, empty ones too.
void tst_IOSLoadKikThreads::foldersOnlyForKeptFiles()
{
    QFETCH(bool, encrypted);
    Backup bk;
    bk.make(BackupFixture::Manifest::Db, encrypted, true, true);
    BackupFolderBuilder& b = *bk.builder;
    // With r0 before and f after them, the 250 folders and the three of cores/private/c1 make a
    // path of 255 components.
    const QString chain = QStringList(250, QStringLiteral("d")).join(QLatin1Char('/'));
    for (int i = 0; i < 16; ++i) {
        Entry e = Entry::file(kGroup, QStringLiteral("cores/private/c1/r%1/%2/f").arg(i).arg(chain), "row");
        // Just the first row has its data file in the backup; the other fifteen are records
        // without contents.
        e.writeDataFile = i == 0;
        b.add(e);
    }
    if (encrypted)
        b.encryptWith(*b.keybag, true);
    b.writeThrow();
    BackupManifest manifest(b.folder());
    manifest.readManifestInfo();
    QVERIFY(!encrypted || manifest.setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
    manifest.parseInfo();

    QTemporaryDir cache;
    const Mirror m = runMirror(manifest, cache.filePath(QStringLiteral("cache")));
    QCOMPARE(m.run.messages, QStringList());
    QCOMPARE(m.run.result, 1);
    QVERIFY(m.found);
    // A record whose data file is absent from the backup is not counted as skipped.
    QCOMPARE(m.skipped, 0);
    const QDir kik(m.kikDir);
    QCOMPARE(
        TestTools::readFile(kik.filePath(QStringLiteral("cores/private/c1/r0/%1/f").arg(chain))), QByteArray("row"));
    // The one kept row's 251 folders, and none of the others'.
    int folders = 0;
    // Walks the folders at any depth below c1. The count expected is r0 and the 250 named "d"
    // under it, 251 in all; folders made for the other rows would raise it.
    QDirIterator it(kik.filePath(QStringLiteral("cores/private/c1")), QDir::Dirs | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString folder = it.next();
        ++folders;
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
        // Folders made just because a file needs them have no record to take a mode from; they
        // must be open to their owner alone.
        QCOMPARE(int(st.st_mode & 0777), 0700);
    }
    QCOMPARE(folders, 251);
    QVERIFY(!QFileInfo::exists(kik.filePath(QStringLiteral("cores/private/c1/r1"))));
    // A folder that a record names is made, though it holds nothing.
    QVERIFY(QFileInfo(kik.filePath(QStringLiteral("Library/Empty"))).isDir());
}

// Starts the tests with a QCoreApplication, so no display is needed. The .moc included below is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_IOSLoadKikThreads)
#include "tst_IOSLoadKikThreads.moc"
