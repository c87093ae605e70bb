// The AFC file service client against the fake iPhone's "com.apple.afc", through the real libimobiledevice.

#include "device/mobiledevice_afc.h"
#include "tests/fakedevice/AfcTestPhone.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <sys/stat.h>

#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

// The fake phone and the clients that should find it share this identifier; a client given another
// one, such as "no-such-phone", fails to start its service.
const QString kUdid = QStringLiteral("00008030-001A2B3C4D5E6F70");

// Keeps the size of every write it is given.
class RecordingDevice : public QIODevice
{
public:
    // Opened here because QIODevice::write() refuses data on a device that is not open for
    // writing. Text mode is left off so that bytes arrive unchanged.
    RecordingDevice() { open(QIODevice::WriteOnly); }
    QList<qint64> chunks;
    QByteArray bytes;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override
    {
        // Returning len reports the whole block as accepted, so the code under test sees no short
        // write and the recorded sizes are its own chunk sizes.
        chunks.append(len);
        bytes.append(data, len);
        return len;
    }
};

// Test bytes that differ from one 8192-byte block to the next. i * 7 alone repeats after 256
// bytes, so i / 251 adds a slow drift: byte 0 is 0, byte 8192 is 32 and byte 16384 is 65. A
// repeated or swapped block therefore fails the comparison.
QByteArray pattern(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

} // namespace

// Runs mobiledevice_afc against a fake phone that init() builds afresh for each test and data row.
// Tests check a call from up to three sides: its return value, the request log of the fake
// service, and the files in the phone's folder on the local disk. Failures are injected through
// the fake with setFailure(), which takes the beginning of a request as it appears in that log.
class tst_mobiledevice_afc : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void notStartedFailsWithoutTraffic();
    void serviceRefused();
    void fileInfoOfMissingPath();
    void fileInfoFields();
    void mtimeIsCutToMilliseconds_data();
    void mtimeIsCutToMilliseconds();
    void listings();
    void delRemovesFolderWithContents();
    void renameAndMkdir();
    void readFileContentChunks_data();
    void readFileContentChunks();
    void readFailureEndsCopy();
    void writeThenReadBack();
    void failedWriteEndsCopyAndCloses();
    void openModesAndLock();
    void lastFailure_data();
    void lastFailure();

private:
    // QVERIFY returns from this helper, not from its caller, so after a failed put() the test is
    // marked as failed but still runs on.
    void put(const QString& rel, const QByteArray& bytes) { QVERIFY(test->put(rel, bytes)); }
    // Gives a client with its service running, or null. QVERIFY needs a void function, so the
    // check is left to the caller, which must test the pointer before using it.
    std::unique_ptr<mobiledevice_afc> started()
    {
        auto c = std::make_unique<mobiledevice_afc>(kUdid);
        if (!c->startService())
            return nullptr;
        return c;
    }

    // Owns the fake phone. The two raw pointers below are borrowed from it and dangle once
    // cleanup() has reset it.
    std::unique_ptr<AfcTestPhone> test;
    QString phone; // the phone's AFC area
    FakeDevice* fake = nullptr;
    FakeAfc* afc = nullptr;
};

void tst_mobiledevice_afc::init()
{
    // A new phone for each test means that files, request logs and injected failures do not carry
    // over to the next one.
    test = std::make_unique<AfcTestPhone>(kUdid);
    QVERIFY2(test->start(), qPrintable(test->error()));
    phone = test->phone;
    fake = test->device.get();
    afc = test->afc.get();
}

void tst_mobiledevice_afc::cleanup()
{
    // Must come before the reset, because fake points into the object that test owns.
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    test.reset();
}

// Calls the client's operations without startService() and expects each to fail quietly, with no
// request sent and the phone's files untouched.
void tst_mobiledevice_afc::notStartedFailsWithoutTraffic()
{
    put(QStringLiteral("a.txt"), "abc");
    QVERIFY(QDir(phone).mkpath(QStringLiteral("d")));
    // Drops what the setup logged, so that the check for an empty log below speaks for the
    // client's calls alone.
    fake->clearLog();
    mobiledevice_afc c(kUdid);
    QVERIFY(!c.fileInfo(QStringLiteral("/a.txt")).isValid());
    QVERIFY(c.fileInfo(QStringLiteral("/a.txt")).path.isEmpty());
    QVERIFY(c.ls(QStringLiteral("/"), false).isEmpty());
    QVERIFY(c.ls_finfo(QStringLiteral("/")).isEmpty());
    QVERIFY(!c.mkdir(QStringLiteral("/e")));
    QVERIFY(!c.del(QStringLiteral("/a.txt")));
    QVERIFY(!c.rename(QStringLiteral("/a.txt"), QStringLiteral("/b.txt")));
    // The same object goes through four failing opens and must still be without a usable handle
    // when it is read, written and locked below.
    AfcFile f;
    QVERIFY(!c.openFile(QStringLiteral("/a.txt"), AFC_FOPEN_RDONLY, f));
    QVERIFY(!c.readFile(QStringLiteral("/a.txt"), f));
    QVERIFY(!c.readWriteFile(QStringLiteral("/a.txt"), f));
    QVERIFY(!c.writeFile(QStringLiteral("/a.txt"), f));
    RecordingDevice out;
    c.readFileContent(QStringLiteral("/a.txt"), out);
    QVERIFY(out.chunks.isEmpty());
    QVERIFY(c.readFileContent(QStringLiteral("/a.txt")).isEmpty());
    c.writeFileContent(QStringLiteral("/a.txt"), QByteArray("xyz"));
    // Closing a service that was not started must do no harm and cause no traffic either.
    c.closeService();

    char buf[4];
    // Without an open file, read and write give -1. lock() returns an error code instead, where 0
    // means success, so 1 is a failure here.
    QCOMPARE(f.read(buf, 4), -1);
    QCOMPARE(f.write(buf, 4), -1);
    QCOMPARE(f.lock(AFC_LOCK_EX), 1);

    QVERIFY2(afc->requests().isEmpty(), qPrintable(afc->requests().join(QLatin1Char('\n'))));
    QVERIFY2(fake->log().isEmpty(), qPrintable(fake->log().join(QLatin1Char('\n'))));
    // The file still holds "abc": neither the refused delete and rename nor the attempt to write
    // "xyz" reached it.
    QFile a(phone + QStringLiteral("/a.txt"));
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), QByteArray("abc"));
    QVERIFY(QFileInfo(phone + QStringLiteral("/d")).isDir());
}

// Two ways for startService() to fail: the phone refuses the service, or no phone has the
// requested identifier.
void tst_mobiledevice_afc::serviceRefused()
{
    fake->setServiceError(QStringLiteral("com.apple.afc"), QStringLiteral("InvalidService"));
    mobiledevice_afc c(kUdid);
    QVERIFY(!c.startService());
    // The client pointer stays null after the refusal, and a later mkdir() fails without sending a
    // request.
    QVERIFY(!c.afc);
    QVERIFY(!c.mkdir(QStringLiteral("/x")));
    QVERIFY(afc->requests().isEmpty());
    QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/x")));

    mobiledevice_afc other(QStringLiteral("no-such-phone"));
    QVERIFY(!other.startService());
}

void tst_mobiledevice_afc::fileInfoOfMissingPath()
{
    auto c = started();
    QVERIFY(c);
    const _AfcFileInfo info = c->fileInfo(QStringLiteral("/missing.jpg"));
    QVERIFY(!info.isValid());
    QVERIFY(!info.isFile());
    QVERIFY(!info.isDir());
    QVERIFY(!info.isLink());
    // One request in the log shows that isValid(), isFile(), isDir() and isLink() answer from the
    // returned information and do not ask the phone again.
    QCOMPARE(afc->requests(), QStringList { QStringLiteral("GetFileInfo /missing.jpg") });
}

void tst_mobiledevice_afc::fileInfoFields()
{
    put(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"), pattern(1234));
    // The first argument is the link's target. It is relative, so it resolves to the DCIM folder
    // beside the link, inside the phone's area.
    QVERIFY(QFile::link(QStringLiteral("DCIM"), phone + QStringLiteral("/link")));
    auto c = started();
    QVERIFY(c);
    const _AfcFileInfo f = c->fileInfo(QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG"));
    QVERIFY(f.isValid());
    QVERIFY(f.isFile());
    QVERIFY(!f.isDir());
    QCOMPARE(f.path, QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG"));
    QCOMPARE(f.size, qint64(1234));
    QCOMPARE(f.ifmt, QStringLiteral("S_IFREG"));
    // Compared in whole seconds; the handling of the fraction has its own test,
    // mtimeIsCutToMilliseconds().
    QCOMPARE(f.mtime.toSecsSinceEpoch(),
        QFileInfo(phone + QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG")).lastModified().toSecsSinceEpoch());
    const _AfcFileInfo d = c->fileInfo(QStringLiteral("/DCIM"));
    QVERIFY(d.isDir());
    QVERIFY(!d.isFile());
    // The link is reported as a link, not as the folder it points to.
    QVERIFY(c->fileInfo(QStringLiteral("/link")).isLink());

    // Filled in by hand to show that the type text is compared without regard to case.
    _AfcFileInfo lower;
    lower.ifmt = QStringLiteral("s_ifdir");
    QVERIFY(lower.isDir());
}

void tst_mobiledevice_afc::mtimeIsCutToMilliseconds_data()
{
    QTest::addColumn<qint64>("secs");
    QTest::addColumn<long>("nsecs");
    QTest::addColumn<qint64>("msecs");
    // 1,234,567,891,999,999,999 ns: the last six digits are dropped, not rounded up to ...892,000.
    QTest::newRow("999999999 ns") << qint64(1234567891) << 999999999L << qint64(1234567891999);
    // This count of nanoseconds is too large for a double to hold exactly:
    // 1,700,000,000,999,999,999 would become 1,700,000,001,000,000,000 and give the next
    // millisecond. The expected value needs integer arithmetic.
    QTest::newRow("present-day") << qint64(1700000000) << 999999999L << qint64(1700000000999);
    // 1,234,567 s are 1,234,567,000 ms, and 891,999,999 ns add 891 ms, which gives 1,234,567,891.
    QTest::newRow("1,234,567,891,999,999 ns") << qint64(1234567) << 891999999L << qint64(1234567891);
    QTest::newRow("whole second") << qint64(1500000000) << 0L << qint64(1500000000000);
    // 999,999 ns is one short of a millisecond, so it adds nothing.
    QTest::newRow("below a millisecond") << qint64(1500000000) << 999999L << qint64(1500000000000);
}

void tst_mobiledevice_afc::mtimeIsCutToMilliseconds()
{
    QFETCH(qint64, secs);
    QFETCH(long, nsecs);
    QFETCH(qint64, msecs);
    QVERIFY(test->put(QStringLiteral("t.bin"), "x", secs, nsecs));
    const QByteArray local = QFile::encodeName(phone + QStringLiteral("/t.bin"));
    struct stat sb;
    // Reads back the time that was really stored. A file system with coarser times would make the
    // expected milliseconds wrong, so the row is skipped there rather than failed.
    QCOMPARE(stat(local.constData(), &sb), 0);
    if (sb.st_mtim.tv_nsec != nsecs)
        QSKIP("the test folder's file system does not keep nanoseconds");
    auto c = started();
    QVERIFY(c);
    QCOMPARE(c->fileInfo(QStringLiteral("/t.bin")).mtime.toMSecsSinceEpoch(), msecs);
}

void tst_mobiledevice_afc::listings()
{
    put(QStringLiteral("Media/b.txt"), "bb");
    put(QStringLiteral("Media/a.txt"), "a");
    QVERIFY(QDir(phone).mkpath(QStringLiteral("Media/sub")));
    auto c = started();
    QVERIFY(c);
    // The second argument decides whether "." and ".." are left out: false keeps them, true drops
    // them.
    QCOMPARE(c->ls(QStringLiteral("/Media"), false),
        (QStringList { QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a.txt"), QStringLiteral("b.txt"),
            QStringLiteral("sub") }));
    QCOMPARE(c->ls(QStringLiteral("/Media"), true),
        (QStringList { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("sub") }));
    // A folder that does not exist gives an empty list, the same result as a folder with nothing
    // in it.
    QVERIFY(c->ls(QStringLiteral("/Nowhere"), true).isEmpty());

    // Forgets the ls() calls above, so the exact request list checked below belongs to ls_finfo()
    // alone.
    afc->clearRequests();
    // One entry vanishes between the listing and its information: it is left out.
    afc->setFailure(QStringLiteral("GetFileInfo /Media/b.txt"), FakeAfc::ObjectNotFound);
    const QList<_AfcFileInfo> infos = c->ls_finfo(QStringLiteral("/Media"));
    QCOMPARE(infos.size(), 2);
    QCOMPARE(infos.at(0).path, QStringLiteral("/Media/a.txt"));
    QVERIFY(infos.at(0).isFile());
    QCOMPARE(infos.at(0).size, qint64(1));
    QCOMPARE(infos.at(1).path, QStringLiteral("/Media/sub"));
    QVERIFY(infos.at(1).isDir());
    // One listing, then one information request per name. "." and ".." are not asked about, and
    // the failure on b.txt does not stop the loop before sub.
    QCOMPARE(afc->requests(),
        (QStringList { QStringLiteral("ReadDir /Media"), QStringLiteral("GetFileInfo /Media/a.txt"),
            QStringLiteral("GetFileInfo /Media/b.txt"), QStringLiteral("GetFileInfo /Media/sub") }));
    QCOMPARE(c->ls_finfo(QStringLiteral("/")).size(), 1);
    // Under the root the path is joined with a single slash: "/Media", not "//Media".
    QCOMPARE(c->ls_finfo(QStringLiteral("/")).at(0).path, QStringLiteral("/Media"));
}

// del() leaves the walk through a folder to the phone, so it serves for files and filled folders
// alike.
void tst_mobiledevice_afc::delRemovesFolderWithContents()
{
    put(QStringLiteral("iTunesRestore/RestoreApplications.plist"), "<plist/>");
    put(QStringLiteral("iTunesRestore/deep/er/file"), "x");
    put(QStringLiteral("keep.txt"), "k");
    auto c = started();
    QVERIFY(c);
    QVERIFY(c->del(QStringLiteral("/iTunesRestore")));
    QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/iTunesRestore")));
    QVERIFY(QFileInfo::exists(phone + QStringLiteral("/keep.txt")));
    QVERIFY(c->del(QStringLiteral("/keep.txt")));
    QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/keep.txt")));
    // The file is already gone, so a second removal reports failure.
    QVERIFY(!c->del(QStringLiteral("/keep.txt")));
    // Three calls, three requests, the failed one included. The folder with its nested files took
    // just one of them.
    QCOMPARE(afc->requestCount(QStringLiteral("RemovePathAndContents ")), 3);
}

void tst_mobiledevice_afc::renameAndMkdir()
{
    put(QStringLiteral("old.txt"), "content");
    auto c = started();
    QVERIFY(c);
    QVERIFY(c->mkdir(QStringLiteral("/New Folder")));
    QVERIFY(QFileInfo(phone + QStringLiteral("/New Folder")).isDir());
    // The new name has a space and a non-ASCII letter, and the read that follows uses it again, so
    // the encoding must hold in both calls.
    QVERIFY(c->rename(QStringLiteral("/old.txt"), QStringLiteral("/New Folder/nouveau é.txt")));
    QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/old.txt")));
    QCOMPARE(c->readFileContent(QStringLiteral("/New Folder/nouveau é.txt")), QByteArray("content"));
    // The source was moved away above, so this rename has nothing to act on.
    QVERIFY(!c->rename(QStringLiteral("/old.txt"), QStringLiteral("/x.txt")));
    // No path follows the request name, so the failure applies to whichever folder is created
    // next.
    afc->setFailure(QStringLiteral("MakeDir "), FakeAfc::PermDenied);
    QVERIFY(!c->mkdir(QStringLiteral("/Refused")));
    QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/Refused")));
}

void tst_mobiledevice_afc::readFileContentChunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<qint64>>("chunks");
    // An empty file causes no write to the output at all, not a write of length 0.
    QTest::newRow("empty") << 0 << QList<qint64> {};
    // 8192 + 8192 + 3616 = 20000: full blocks, then the remainder.
    QTest::newRow("20000") << 20000 << QList<qint64> { 8192, 8192, 3616 };
    QTest::newRow("exactly 8192") << 8192 << QList<qint64> { 8192 };
}

void tst_mobiledevice_afc::readFileContentChunks()
{
    QFETCH(int, size);
    QFETCH(QList<qint64>, chunks);
    const QByteArray bytes = pattern(size);
    put(QStringLiteral("f.bin"), bytes);
    auto c = started();
    QVERIFY(c);
    RecordingDevice out;
    c->readFileContent(QStringLiteral("/f.bin"), out);
    QCOMPARE(out.chunks, chunks);
    QCOMPARE(out.bytes, bytes);
    const QStringList req = afc->requests();
    // The trailing 1 is the open mode, read-only.
    QCOMPARE(req.first(), QStringLiteral("FileOpen /f.bin 1"));
    QCOMPARE(req.last(), QStringLiteral("FileClose /f.bin"));
    // The copy stops at a read that returns nothing, not at a short one, hence one read more than
    // there are chunks: four for 20000 bytes, two for 8192 and one for an empty file.
    QCOMPARE(afc->requestCount(QStringLiteral("FileRead /f.bin 8192")), chunks.size() + 1);
    // The overload that returns the bytes comes after the request checks, because it adds requests
    // of its own to the log.
    QCOMPARE(c->readFileContent(QStringLiteral("/f.bin")), bytes);

    afc->clearRequests();
    RecordingDevice none;
    c->readFileContent(QStringLiteral("/missing.bin"), none);
    QVERIFY(none.chunks.isEmpty());
    // After a failed open there is no handle, so neither a read nor a close may follow.
    QCOMPARE(afc->requests(), QStringList { QStringLiteral("FileOpen /missing.bin 1") });
}

// Reads past a set offset fail. The failure is seen first through AfcFile, then through the copy
// loop built for whole files.
void tst_mobiledevice_afc::readFailureEndsCopy()
{
    put(QStringLiteral("f.bin"), pattern(20000));
    afc->setReadFailsAt(QStringLiteral("/f.bin"), 10000);
    auto c = started();
    QVERIFY(c);
    AfcFile f;
    QVERIFY(c->readFile(QStringLiteral("/f.bin"), f));
    char buf[8192];
    QCOMPARE(f.read(buf, 8192), 8192);
    // The second read is cut short at the failing offset: 10000 - 8192 = 1808 bytes. The error
    // shows up on the third read.
    QCOMPARE(f.read(buf, 8192), 10000 - 8192);
    QCOMPARE(f.read(buf, 8192), -1);
    f.close();
    // close() resets the handle to 0, the value that stands for "not open".
    QCOMPARE(f.handle, uint64_t(0));

    RecordingDevice out;
    c->readFileContent(QStringLiteral("/f.bin"), out);
    // The bytes read before the error stay in the output, and the file on the phone is still
    // closed. The caller gets no return value that tells a partial copy from a full one.
    QCOMPARE(out.bytes.size(), 10000);
    QCOMPARE(afc->requests().last(), QStringLiteral("FileClose /f.bin"));
}

void tst_mobiledevice_afc::writeThenReadBack()
{
    const QByteArray bytes = pattern(20000);
    auto c = started();
    QVERIFY(c);
    put(QStringLiteral("w.bin"), pattern(30000)); // longer than what is written: truncated
    c->writeFileContent(QStringLiteral("/w.bin"), bytes);
    // Mode 3 opens for writing and truncates, so none of the old 30000 bytes remain behind the new
    // 20000. The data goes out in the same 8192-byte blocks as when reading.
    QCOMPARE(afc->requests(),
        (QStringList { QStringLiteral("FileOpen /w.bin 3"), QStringLiteral("FileWrite /w.bin 8192"),
            QStringLiteral("FileWrite /w.bin 8192"), QStringLiteral("FileWrite /w.bin 3616"),
            QStringLiteral("FileClose /w.bin") }));
    QCOMPARE(c->readFileContent(QStringLiteral("/w.bin")), bytes);
    QFile local(phone + QStringLiteral("/w.bin"));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), bytes);

    // With no data the open still takes place, and it is what creates the empty file.
    c->writeFileContent(QStringLiteral("/empty.bin"), QByteArray());
    QVERIFY(QFileInfo(phone + QStringLiteral("/empty.bin")).isFile());
    QCOMPARE(QFileInfo(phone + QStringLiteral("/empty.bin")).size(), qint64(0));
}

void tst_mobiledevice_afc::failedWriteEndsCopyAndCloses()
{
    auto c = started();
    QVERIFY(c);
    afc->setFailure(QStringLiteral("FileWrite /w.bin"), FakeAfc::WriteError);
    c->writeFileContent(QStringLiteral("/w.bin"), pattern(30000));
    // 30000 bytes would take four writes. After the first one fails the other three are not sent,
    // but the close is.
    QCOMPARE(afc->requests(),
        (QStringList { QStringLiteral("FileOpen /w.bin 3"), QStringLiteral("FileWrite /w.bin 8192"),
            QStringLiteral("FileClose /w.bin") }));

    afc->clearRequests();
    afc->setFailure(QStringLiteral("FileOpen /x.bin"), FakeAfc::PermDenied);
    c->writeFileContent(QStringLiteral("/x.bin"), pattern(10));
    // When the open itself fails, nothing was opened, so no write and no close follow.
    QCOMPARE(afc->requests(), QStringList { QStringLiteral("FileOpen /x.bin 3") });
}

void tst_mobiledevice_afc::openModesAndLock()
{
    put(QStringLiteral("rw.bin"), "12345");
    auto c = started();
    QVERIFY(c);
    {
        // Declared in an inner block so that its destructor sends FileClose before the request
        // list is checked.
        AfcFile f;
        QVERIFY(c->readWriteFile(QStringLiteral("/rw.bin"), f));
        QVERIFY(f.handle != 0);
        // The file works through the client's own connection.
        QVERIFY(f.client == c->afc);
        QCOMPARE(f.lock(AFC_LOCK_EX), 0);
        QCOMPARE(f.lock(AFC_LOCK_UN), 0);
        char buf[8];
        // Asking for 8 bytes of a 5-byte file gives 5. That leaves the position at the end, so the
        // write below appends "67" and the file becomes "1234567".
        QCOMPARE(f.read(buf, 8), 5);
        QCOMPARE(QByteArray(buf, 5), QByteArray("12345"));
        QCOMPARE(f.write("67", 2), 2);
    } // closed by its destructor
    // The last number is the open mode for FileOpen (2, read and write), the lock operation for
    // FileLock (6 exclusive, 12 unlock) and the byte count for the read and the write.
    QCOMPARE(afc->requests(),
        (QStringList { QStringLiteral("FileOpen /rw.bin 2"), QStringLiteral("FileLock /rw.bin 6"),
            QStringLiteral("FileLock /rw.bin 12"), QStringLiteral("FileRead /rw.bin 8"),
            QStringLiteral("FileWrite /rw.bin 2"), QStringLiteral("FileClose /rw.bin") }));
    QCOMPARE(c->readFileContent(QStringLiteral("/rw.bin")), QByteArray("1234567"));

    AfcFile created;
    // Opening for reading and writing creates a missing file, while readFile() below fails on one
    // and leaves the handle at 0.
    QVERIFY(c->readWriteFile(QStringLiteral("/new.bin"), created));
    created.close();
    QVERIFY(QFileInfo(phone + QStringLiteral("/new.bin")).isFile());
    AfcFile missing;
    QVERIFY(!c->readFile(QStringLiteral("/none.bin"), missing));
    QCOMPARE(missing.handle, uint64_t(0));
    afc->setFailure(QStringLiteral("FileLock "), FakeAfc::ObjectBusy);
    // Declared after c, so it is destroyed first and can still close through the client.
    AfcFile busy;
    QVERIFY(c->readFile(QStringLiteral("/rw.bin"), busy));
    // lock() passes on the service's error code, not a plain true or false.
    QCOMPARE(busy.lock(AFC_LOCK_EX), int(AFC_E_OBJECT_BUSY));
}

// Rows pair a call with the failure it must leave behind. A call is a verb, a space and a path,
// apart from "refused", "no phone" and the "unstarted" row, which lastFailure() handles on their
// own. Three codes have their own sentence (not found, no permission, no space); the others get a
// general one ending in the number.
void tst_mobiledevice_afc::lastFailure_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("service");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const int afcService = int(DeviceService::Afc);
    QTest::newRow("info of a missing file") << "info /missing.jpg" << afcService << int(AFC_E_OBJECT_NOT_FOUND)
                                            << "/missing.jpg does not exist on the device.";
    QTest::newRow("listing of a file") << "ls /a.txt" << afcService << int(AFC_E_INVALID_ARG)
                                       << "The device's file service failed on /a.txt, error code 7.";
    QTest::newRow("removing the root") << "del /" << afcService << int(AFC_E_PERM_DENIED)
                                       << "The device does not allow access to /.";
    QTest::newRow("renaming a missing file")
        << "rename /gone" << afcService << int(AFC_E_OBJECT_NOT_FOUND) << "/gone does not exist on the device.";
    QTest::newRow("reading a missing file")
        << "read /gone" << afcService << int(AFC_E_OBJECT_NOT_FOUND) << "/gone does not exist on the device.";
    QTest::newRow("opening a folder") << "read /d" << afcService << int(AFC_E_OBJECT_IS_DIR)
                                      << "The device's file service failed on /d, error code 9.";
    QTest::newRow("a full phone") << "mkdir /full" << afcService << int(AFC_E_NO_SPACE_LEFT)
                                  << "The device has no space left for /full.";
    // Success must wipe the earlier failure: code 0 and an empty text.
    QTest::newRow("a call that succeeds after one that failed") << "info /a.txt" << afcService << 0 << QString();
    QTest::newRow("not started") << "unstarted mkdir /e" << afcService << int(AFC_E_SERVICE_NOT_CONNECTED)
                                 << "The device's file service failed on /e, error code 11.";
    // The layer that failed is recorded as well: here lockdown, which starts services, and in the
    // next row the device lookup, since the file service was not reached in either case.
    QTest::newRow("service refused") << "refused" << int(DeviceService::Lockdown) << int(LOCKDOWN_E_INVALID_SERVICE)
                                     << "start service com.apple.afc failed.";
    QTest::newRow("unknown phone") << "no phone" << int(DeviceService::Device) << int(IDEVICE_E_NO_DEVICE)
                                   << "No device found.";
}

void tst_mobiledevice_afc::lastFailure()
{
    QFETCH(QString, call);
    QFETCH(int, service);
    QFETCH(int, code);
    QFETCH(QString, text);
    put(QStringLiteral("a.txt"), "abc");
    QVERIFY(QDir(phone).mkpath(QStringLiteral("d")));
    // Set for all rows, but it matches just the "full phone" row.
    afc->setFailure(QStringLiteral("MakeDir /full"), FakeAfc::NoSpaceLeft);

    std::unique_ptr<mobiledevice_afc> c;
    if (call == QLatin1String("refused")) {
        fake->setServiceError(QStringLiteral("com.apple.afc"), QStringLiteral("InvalidService"));
        c = std::make_unique<mobiledevice_afc>(kUdid);
        QVERIFY(!c->startService());
    } else if (call == QLatin1String("no phone")) {
        c = std::make_unique<mobiledevice_afc>(QStringLiteral("no-such-phone"));
        QVERIFY(!c->startService());
    } else if (call.startsWith(QLatin1String("unstarted "))) {
        c = std::make_unique<mobiledevice_afc>(kUdid);
        // Fields are counted from 0, so "unstarted mkdir /e" gives "/e".
        QVERIFY(!c->mkdir(call.section(QLatin1Char(' '), 2)));
    } else {
        c = started();
        QVERIFY(c);
        // A freshly started client carries no failure.
        QVERIFY(!c->lastFailure().failed());
        // Every call below but the last row's fails; the one before it leaves a failure to be cleared.
        QVERIFY(!c->fileInfo(QStringLiteral("/before")).isValid());
        QVERIFY(c->lastFailure().failed());
        const QString verb = call.section(QLatin1Char(' '), 0, 0);
        // Takes everything after the first space, so a path may itself contain spaces.
        const QString path = call.section(QLatin1Char(' '), 1);
        AfcFile f;
        if (verb == QLatin1String("info"))
            QCOMPARE(c->fileInfo(path).isValid(), code == 0);
        else if (verb == QLatin1String("ls"))
            QVERIFY(c->ls(path, false).isEmpty());
        else if (verb == QLatin1String("del"))
            QVERIFY(!c->del(path));
        else if (verb == QLatin1String("rename"))
            QVERIFY(!c->rename(path, QStringLiteral("/other")));
        else if (verb == QLatin1String("read"))
            QVERIFY(!c->readFile(path, f));
        else if (verb == QLatin1String("mkdir"))
            QVERIFY(!c->mkdir(path));
        else
            QFAIL(qPrintable(call));
    }
    QCOMPARE(int(c->lastFailure().service), service);
    QCOMPARE(c->lastFailure().code, code);
    QCOMPARE(c->lastFailure().text, text);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_mobiledevice_afc)
#include "tst_mobiledevice_afc.moc"
