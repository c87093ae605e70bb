// The AFC downloader and its download-date cache against the fake iPhone's AFC service.

#include "device/IOSAfcFileDownload.h"
#include "device/mobiledevice_afc.h"
#include "foundation/ProgressForm.h"
#include "foundation/Sqlite3DB.h"
#include "tests/fakedevice/AfcTestPhone.h"
#include "tests/support/JobRun.h"
#include "tests/support/ModalWatcher.h"

#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;

namespace {

// The fake phone in init() and the clients made below use this same identifier, so the clients ask
// for the phone that was started.
const QString kUdid = QStringLiteral("00008020-0011223344556677");

// Makes n bytes in which data from different offsets differs. The term i * 13 alone repeats after
// 256 bytes, so two chunks starting at multiples of 256 would be equal; i / 509 shifts the
// sequence. Byte 0 is 0, while byte 524288 is (0 + 1030) & 0xff = 6, so a chunk written twice or
// in the wrong place fails the comparison.
QByteArray pattern(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 13 + i / 509) & 0xff);
    return b;
}

// A missing file and an empty one both give an empty array, so tests that care about absence ask
// QFileInfo::exists() instead.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The cache's rows, read through a connection of our own: only what was committed.
QMap<QString, int> rows(const QString& dbPath)
{
    QMap<QString, int> r;
    // A database that was not created reads as no rows, so tests of failed downloads need not know
    // whether the cache file came into being.
    if (!QFileInfo::exists(dbPath))
        return r;
    Sqlite3DB db;
    db.openThrow(dbPath, 2);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select file_name, last_date from manifest"));
    // The map is keyed by file name, so two rows with one name would show up as a single entry.
    while (c.moveNext())
        r.insert(c.getText(QStringLiteral("file_name")), c.getInt(QStringLiteral("last_date")));
    return r;
}

// Downloads one device file on a worker thread behind the dialog.
class DownloadJob : public QThread
{
public:
    // The strings are copied, but the form is kept by reference and must outlive the thread.
    DownloadJob(const QString& db, const QString& devicePath, const QString& local, ProgressForm& form)
        : m_db(db)
        , m_devicePath(devicePath)
        , m_local(local)
        , m_form(form)
    {
    }

protected:
    // Client and downloader are both created here, so they belong to the worker thread from start
    // to end. The outcome reaches the dialog through the form's invoke calls; a cancel ends the
    // thread without reporting anything. No exception derived from std::exception leaves run().
    void run() override
    {
        try {
            mobiledevice_afc afc(kUdid);
            if (!afc.startService())
                throw std::runtime_error("no AFC");
            IOSAfcFileDownload d(m_db, m_form);
            d.downloadFileThrow(afc, afc.fileInfo(m_devicePath), m_local, true);
            // The downloader still exists at this point and commits its dates when the block ends.
            // Whoever reads the database has to wait for the thread to finish, not just for this
            // success.
            m_form.invokeSucceed(QString());
        } catch (const JobCancelled&) {
        } catch (const std::exception& e) {
            m_form.invokeErrorOccurred(QString::fromUtf8(e.what()));
        }
    }

private:
    QString m_db, m_devicePath, m_local;
    ProgressForm& m_form;
};

} // namespace

// Each test gets a new fake phone, folder set and form from init(). The test puts files on the
// phone, downloads them, and then checks three things: the local files, the rows committed to the
// date cache, and the log of requests the phone received. The log is what tells a skipped download
// from a repeated one.
class tst_IOSAfcFileDownload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void progressOfLargeFile();
    void unchangedFileIsSkipped();
    void changedTimeIsDownloadedAgain();
    void withoutSkipNoDatabase();
    void pathsAreMatchedExactly_data();
    void pathsAreMatchedExactly();
    void emptyDeviceFolderMakesNoLocalFolder();
    void folderTree();
    void cancelMidFileLeavesNoPartialFile();
    void failedReadMidFileIsAnError();
    void unreadableAndUncreatable();
    void datesKeptOnlyWhenDestroyed();

private:
    // rel has no leading slash, unlike the device paths given to the downloader. The cache rows
    // compared below hold mtime itself, 1500000000 by default, so a test changes mtime to make a
    // file count as changed.
    void put(const QString& rel, const QByteArray& bytes, qint64 mtime = 1500000000)
    {
        // A failed check in a helper returns from the helper alone; the calling test goes on.
        QVERIFY(test->put(rel, bytes, mtime, 250000000));
    }
    // Gives null when the service does not start, which is why callers check the pointer before
    // using it.
    std::unique_ptr<mobiledevice_afc> client()
    {
        auto c = std::make_unique<mobiledevice_afc>(kUdid);
        // The move is written out because an operand of ?: is not moved implicitly, and a
        // unique_ptr cannot be copied.
        return c->startService() ? std::move(c) : nullptr;
    }
    // One download on this thread with a downloader of its own (its dates committed when it goes).
    void download(const QString& devicePath, const QString& local, bool skip = true)
    {
        // Declared before the downloader, so the client is destroyed after it.
        auto c = client();
        QVERIFY(c);
        IOSAfcFileDownload d(dbPath, *form);
        // The file information is asked for anew on each call, so a time changed by put() is seen.
        // Exceptions pass on to the calling test, and the downloader is destroyed on that way too.
        d.downloadFileThrow(*c, c->fileInfo(devicePath), local, skip);
    }

    std::unique_ptr<AfcTestPhone> test;
    QString phone, out, dbPath;
    // fake and afc are borrowed from test, which owns both. They are valid from init() until
    // cleanup() resets test.
    FakeDevice* fake = nullptr;
    FakeAfc* afc = nullptr;
    std::unique_ptr<ProgressForm> form;
};

void tst_IOSAfcFileDownload::init()
{
    test = std::make_unique<AfcTestPhone>(kUdid);
    QVERIFY2(test->start(), qPrintable(test->error()));
    phone = test->phone;
    fake = test->device.get();
    afc = test->afc.get();
    out = test->tempPath(QStringLiteral("out"));
    dbPath = test->tempPath(QStringLiteral("cache/dates.db"));
    // The folder for the database is made here, but out is left absent on purpose: downloads have
    // to create it, and emptyDeviceFolderMakesNoLocalFolder() checks at its end that it still does
    // not exist.
    QVERIFY(QDir().mkpath(test->tempPath(QStringLiteral("cache"))));
    form = std::make_unique<ProgressForm>(QString());
}

void tst_IOSAfcFileDownload::cleanup()
{
    // Uses the fake phone, so it has to come before test.reset() frees it.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    form.reset();
    test.reset();
}

void tst_IOSAfcFileDownload::progressOfLargeFile()
{
    // Chosen to need two chunks of unequal size: 524288 bytes and the remaining 475712.
    const QByteArray bytes = pattern(1000000);
    put(QStringLiteral("DCIM/100APPLE/IMG_0001.MOV"), bytes);
    // Neither out nor its subfolder "new" exists yet, so the downloader has to make the whole
    // path.
    const QString local = out + QStringLiteral("/new/IMG_0001.MOV");
    ModalWatcher watcher;
    DownloadJob job(dbPath, QStringLiteral("/DCIM/100APPLE/IMG_0001.MOV"), local, *form);
    const JobRun r = runJobInForm(job, *form, watcher);
    // On failure the message joins the dialog's messages, the watcher's problems and the phone's
    // request log, since the error arose on another thread.
    QVERIFY2(r.result == 1,
        qPrintable(r.messages.join(QLatin1Char('|')) + r.problems.join(QLatin1Char('|'))
            + afc->requests().join(QLatin1Char('|'))));
    QVERIFY(r.problems.isEmpty());
    // Sizes are whole units of 1024 bytes, rounded down: 524288 / 1024 = 512 and 1000000 / 1024 =
    // 976.56, shown as 976. The read that finds the end of the file adds no third text.
    QCOMPARE(r.texts,
        (QStringList { QStringLiteral("Loading IMG_0001.MOV, 512KB / 976KB"),
            QStringLiteral("Loading IMG_0001.MOV, 976KB / 976KB") }));
    QCOMPARE(contents(local), bytes);
    // Two reads bring data and the third finds the end of the file.
    QCOMPARE(afc->requestCount(QStringLiteral("FileRead /DCIM/100APPLE/IMG_0001.MOV 524288")), 3);
    // The device file is closed, and nothing further is asked of the phone after that.
    QCOMPARE(afc->requests().last(), QStringLiteral("FileClose /DCIM/100APPLE/IMG_0001.MOV"));
    QCOMPARE(rows(dbPath).value(QStringLiteral("/DCIM/100APPLE/IMG_0001.MOV")), 1500000000);
}

void tst_IOSAfcFileDownload::unchangedFileIsSkipped()
{
    put(QStringLiteral("a.jpg"), "first");
    const QString local = out + QStringLiteral("/a.jpg");
    download(QStringLiteral("/a.jpg"), local);
    QCOMPARE(contents(local), QByteArray("first"));
    // With the local copy gone, a skip becomes visible. It also shows that the recorded date alone
    // decides: a missing local file does not cause a new download.
    QVERIFY(QFile::remove(local));
    afc->clearRequests();
    download(QStringLiteral("/a.jpg"), local);
    // A request name without a path counts the requests for any path, so this covers every file
    // opened since the log was cleared.
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen")), 0);
    QVERIFY(!QFileInfo::exists(local));
}

void tst_IOSAfcFileDownload::changedTimeIsDownloadedAgain()
{
    put(QStringLiteral("a.jpg"), "first");
    const QString local = out + QStringLiteral("/a.jpg");
    download(QStringLiteral("/a.jpg"), local);
    // One second more is enough to count as changed. The new content then replaces the existing
    // local file, and the row takes the new time.
    put(QStringLiteral("a.jpg"), "second", 1500000001);
    download(QStringLiteral("/a.jpg"), local);
    QCOMPARE(contents(local), QByteArray("second"));
    QCOMPARE(rows(dbPath), (QMap<QString, int> { { QStringLiteral("/a.jpg"), 1500000001 } }));
}

void tst_IOSAfcFileDownload::withoutSkipNoDatabase()
{
    put(QStringLiteral("a.jpg"), "first");
    const QString local = out + QStringLiteral("/a.jpg");
    download(QStringLiteral("/a.jpg"), local, false);
    download(QStringLiteral("/a.jpg"), local, false);
    // Without skipping, the second call opens the file again although its time is the same.
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen /a.jpg 1")), 2);
    QCOMPARE(contents(local), QByteArray("first"));
    // The date cache is not merely left empty but not created at all.
    QVERIFY(!QFileInfo::exists(dbPath));
}

void tst_IOSAfcFileDownload::pathsAreMatchedExactly_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // In an SQL LIKE pattern "_" stands for any one character and "%" for any run of them, and
    // LIKE ignores the case of ASCII letters. Taken as a pattern, the first path of each row would
    // match the second: "_" covers the X here, "%" covers the last 0 of 1000 in the next row.
    QTest::newRow("underscore") << QStringLiteral("/IMG_0001.JPG") << QStringLiteral("/IMGX0001.JPG");
    QTest::newRow("percent") << QStringLiteral("/100%.JPG") << QStringLiteral("/1000.JPG");
    QTest::newRow("letter case") << QStringLiteral("/Photo.jpg") << QStringLiteral("/photo.JPG");
}

void tst_IOSAfcFileDownload::pathsAreMatchedExactly()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    // The same time on both: a look-up that finds the other's row would skip the second file.
    put(first.mid(1), "one");
    // mid(1) drops the leading slash, as put() takes paths relative to the phone's folder.
    put(second.mid(1), "two");
    // The second path goes first so that its row is already there when the first path, the one
    // that could act as a pattern, is looked up.
    download(second, out + QStringLiteral("/two"));
    download(first, out + QStringLiteral("/one"));
    QCOMPARE(contents(out + QStringLiteral("/one")), QByteArray("one"));
    QCOMPARE(rows(dbPath), (QMap<QString, int> { { first, 1500000000 }, { second, 1500000000 } }));
    // Now the row is updated rather than added. In the letter case row, a comparison that ignored
    // case would move the first file's time to 1600000000 as well.
    put(second.mid(1), "two, changed", 1600000000);
    download(second, out + QStringLiteral("/two"));
    QCOMPARE(rows(dbPath), (QMap<QString, int> { { first, 1500000000 }, { second, 1600000000 } }));
}

void tst_IOSAfcFileDownload::emptyDeviceFolderMakesNoLocalFolder()
{
    // A nested empty folder, so going down one level does not create anything either; local
    // folders appear only when there is a file to put in them.
    QVERIFY(QDir(phone).mkpath(QStringLiteral("Empty/Inner")));
    auto c = client();
    QVERIFY(c);
    IOSAfcFileDownload d(dbPath, *form);
    d.downloadDirThrow(*c, c->fileInfo(QStringLiteral("/Empty")), QDir(out), true);
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/Empty")));
    // Not a folder: nothing.
    put(QStringLiteral("file.txt"), "x");
    d.downloadDirThrow(*c, c->fileInfo(QStringLiteral("/file.txt")), QDir(out), true);
    // Checks the parent folder itself, so nothing at all may have been written by either call.
    QVERIFY(!QFileInfo::exists(out));
}

void tst_IOSAfcFileDownload::folderTree()
{
    put(QStringLiteral("Media/PhotoData/a.bin"), "a");
    put(QStringLiteral("Media/PhotoData/sub/b.bin"), "b");
    put(QStringLiteral("Media/PhotoData/sub/deeper/c.bin"), "c");
    // The link points to a.bin in its own folder, so it could be followed. It is left out
    // nevertheless, both as a local file and as a row.
    QVERIFY(QFile::link(QStringLiteral("a.bin"), phone + QStringLiteral("/Media/PhotoData/link.bin")));
    auto c = client();
    QVERIFY(c);
    {
        // The inner block ends the downloader's life, which commits the dates that rows() reads
        // below.
        IOSAfcFileDownload d(dbPath, *form);
        // The last part of the device path becomes the top local folder: files land in
        // out/PhotoData, without Media.
        d.downloadDirThrow(*c, c->fileInfo(QStringLiteral("/Media/PhotoData")), QDir(out), true);
    }
    QCOMPARE(contents(out + QStringLiteral("/PhotoData/a.bin")), QByteArray("a"));
    QCOMPARE(contents(out + QStringLiteral("/PhotoData/sub/b.bin")), QByteArray("b"));
    QCOMPARE(contents(out + QStringLiteral("/PhotoData/sub/deeper/c.bin")), QByteArray("c"));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/PhotoData/link.bin")));
    // One row each for a.bin, b.bin and c.bin, none for the folders or the link.
    QCOMPARE(rows(dbPath).size(), 3);
}

void tst_IOSAfcFileDownload::cancelMidFileLeavesNoPartialFile()
{
    put(QStringLiteral("big.mov"), pattern(1500000));
    ProgressForm* f = form.get();
    // The hook sees each request as it is logged and keeps a plain pointer to the form. It is
    // removed further down, before the second half of the test.
    afc->setRequestHook([f](const QString& entry) {
        if (entry == QLatin1String("FileRead /big.mov 524288"))
            f->cancelled = true; // the user confirmed a cancel while the first chunk was on its way
    });
    const QString local = out + QStringLiteral("/big.mov");
    bool threw = false;
    try {
        download(QStringLiteral("/big.mov"), local);
    } catch (const JobCancelled&) {
        threw = true;
    }
    QVERIFY(threw);
    QVERIFY(!QFileInfo::exists(local));
    // The read during which the flag was set is the last one: the flag is noticed before a second
    // chunk is requested.
    QCOMPARE(afc->requestCount(QStringLiteral("FileRead")), 1);
    // The device file is closed even though the download ends by an exception.
    QCOMPARE(afc->requests().last(), QStringLiteral("FileClose /big.mov"));
    // An interrupted file gets no date; with one, the next run would skip it and it would stay
    // missing.
    QVERIFY(rows(dbPath).isEmpty());

    // Cancelled before a file or a folder begins: nothing is asked of the device.
    afc->setRequestHook({});
    afc->clearRequests();
    auto c = client();
    QVERIFY(c);
    // The form is still marked as cancelled from above. Asking for file information is not
    // affected by that, so the test can prepare the arguments as usual.
    const _AfcFileInfo info = c->fileInfo(QStringLiteral("/big.mov"));
    IOSAfcFileDownload d(dbPath, *form);
    QVERIFY_THROWS_EXCEPTION(JobCancelled, d.downloadFileThrow(*c, info, local, true));
    QVERIFY_THROWS_EXCEPTION(JobCancelled, d.downloadDirThrow(*c, c->fileInfo(QStringLiteral("/")), QDir(out), true));
    // Only opening files and listing folders are counted, because the fileInfo() calls of the test
    // itself also reach the phone.
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen")), 0);
    QCOMPARE(afc->requestCount(QStringLiteral("ReadDir")), 0);
}

void tst_IOSAfcFileDownload::failedReadMidFileIsAnError()
{
    put(QStringLiteral("big.mov"), pattern(1000000));
    // The first chunk covers bytes 0 to 524287 and succeeds; the failure at 600000 falls into the
    // second. So there is already data to throw away when the error comes.
    afc->setReadFailsAt(QStringLiteral("/big.mov"), 600000);
    const QString local = out + QStringLiteral("/big.mov");
    QString error;
    try {
        download(QStringLiteral("/big.mov"), local);
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error, QStringLiteral("Please restart your phone to try again.<br/><br/>can not read /big.mov."));
    QVERIFY(!QFileInfo::exists(local));
    QVERIFY(rows(dbPath).isEmpty());
    QCOMPARE(afc->requests().last(), QStringLiteral("FileClose /big.mov"));

    // A later good read downloads it whole.
    afc->setReadFailsAt(QStringLiteral("/big.mov"), -1);
    // The failed attempt left no row, so the unchanged time does not make this one skip the file.
    download(QStringLiteral("/big.mov"), local);
    QCOMPARE(contents(local), pattern(1000000));
}

void tst_IOSAfcFileDownload::unreadableAndUncreatable()
{
    put(QStringLiteral("a.jpg"), "x");
    // Here the failure comes at opening, before any data is read, and gives the same message as a
    // failed read.
    afc->setFailure(QStringLiteral("FileOpen /a.jpg"), FakeAfc::PermDenied);
    QString error;
    try {
        download(QStringLiteral("/a.jpg"), out + QStringLiteral("/a.jpg"));
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error, QStringLiteral("Please restart your phone to try again.<br/><br/>can not read /a.jpg."));

    // Lifts the failure again, so that the next error can come from the local side alone.
    afc->setFailure(QStringLiteral("FileOpen /a.jpg"), FakeAfc::Success);
    QVERIFY(QDir().mkpath(out + QStringLiteral("/taken.jpg"))); // a folder where the file should go
    error.clear();
    try {
        download(QStringLiteral("/a.jpg"), out + QStringLiteral("/taken.jpg"));
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    // Only the beginning is compared; the rest of the message is left open and printed if the
    // check fails.
    QVERIFY2(
        error.startsWith(QStringLiteral("can not create ") + out + QStringLiteral("/taken.jpg.")), qPrintable(error));
    QVERIFY(rows(dbPath).isEmpty());

    // A missing device file is no error: nothing is written.
    download(QStringLiteral("/missing.jpg"), out + QStringLiteral("/missing.jpg"));
    // Getting here also shows that the call did not throw, since nothing above would have caught
    // it.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/missing.jpg")));
}

void tst_IOSAfcFileDownload::datesKeptOnlyWhenDestroyed()
{
    put(QStringLiteral("a.jpg"), "x");
    auto c = client();
    QVERIFY(c);
    {
        IOSAfcFileDownload d(dbPath, *form);
        d.downloadFileThrow(*c, c->fileInfo(QStringLiteral("/a.jpg")), out + QStringLiteral("/a.jpg"), true);
        // The database file already exists while the downloader lives, but its row is not visible
        // to the separate connection in rows() until the commit.
        QVERIFY(QFileInfo::exists(dbPath));
        QVERIFY(rows(dbPath).isEmpty());
    }
    QCOMPARE(rows(dbPath), (QMap<QString, int> { { QStringLiteral("/a.jpg"), 1500000000 } }));

    // A cache that cannot be opened: every file counts as changed, nothing is recorded, nothing fails.
    const QString bad = test->tempPath(QStringLiteral("not-a-db"));
    {
        // The block closes the file, so the text is on disk before SQLite tries to open it.
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is not a database file at all, just text that is long enough");
    }
    afc->clearRequests();
    // Each pass has its own downloader. With a working cache the second would find the first one's
    // date and skip the file, so two opens show that nothing was remembered.
    for (int i = 0; i < 2; ++i) {
        IOSAfcFileDownload d(bad, *form);
        d.downloadFileThrow(*c, c->fileInfo(QStringLiteral("/a.jpg")), out + QStringLiteral("/b.jpg"), true);
    }
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen /a.jpg")), 2);
    QCOMPARE(contents(out + QStringLiteral("/b.jpg")), QByteArray("x"));
}

QTEST_MAIN(tst_IOSAfcFileDownload)
#include "tst_IOSAfcFileDownload.moc"
