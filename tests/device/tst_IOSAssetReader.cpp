// The photo asset reader against a photo library in the fake iPhone's AFC area.

#include "device/IOSAssetReader.h"
#include "foundation/ProgressForm.h"
#include "tests/fakedevice/AfcTestPhone.h"

#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008110-000A0B0C0D0E0F10");
// Seconds from 1970-01-01 to 2001-01-01 UTC. Adding it turns the library's times into Unix times:
// 600000000 becomes 1578307200.
const qint64 kAppleEpoch = 978307200;

// One row for the fake photo library. directory has no leading slash; the reader's device paths
// do.
struct Asset
{
    QString uuid, directory, fileName;
    // The expectations below treat 0 as a photo and 1 as a video; 2 stands for a kind that gets no
    // thumbnail path.
    int kind;
    qint64 modified; // seconds since 2001-01-01
};

// Each entry serves a case in thumbnailPaths_data(). The last two digits of the times matter,
// because they name the thumbnail folder: 00, 37 and 05 for the three camera-roll photos.
const QList<Asset> kAssets {
    { QStringLiteral("PHOTO-00"), QStringLiteral("DCIM/100APPLE"), QStringLiteral("IMG_0001.JPG"), 0, 600000000 },
    { QStringLiteral("PHOTO-37"), QStringLiteral("DCIM/100APPLE"), QStringLiteral("IMG_0003.JPG"), 0, 600000037 },
    { QStringLiteral("PHOTO-LOWER"), QStringLiteral("dcim/101apple"), QStringLiteral("IMG_0100.HEIC"), 0, 612345605 },
    { QStringLiteral("VIDEO"), QStringLiteral("DCIM/100APPLE"), QStringLiteral("IMG_0002.MOV"), 1, 600000100 },
    { QStringLiteral("SHARED"), QStringLiteral("PhotoData/CPLAssets/group42"), QStringLiteral("IMG_9.JPG"), 0,
        600000200 },
    { QStringLiteral("OTHER-KIND"), QStringLiteral("DCIM/100APPLE"), QStringLiteral("IMG_0004.JPG"), 2, 600000300 },
};

} // namespace

// Each test builds a small photo database in the fake phone's PhotoData folder. Path rules are
// tested on IOSAssetDb, which opens that file directly; the remaining tests go through
// IOSAssetReader, which first copies the library over AFC into the device's cache folder. As that
// folder depends on the UDID, it is shared between tests and emptied in init().
class tst_IOSAssetReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void thumbnailPaths_data();
    void thumbnailPaths();
    void assetPathsAndExistence();
    void phoneWithoutWal();
    void rowsOnlyInWalAreRead();
    void downloadsAssetAndThumbnail();
    void phoneWithoutPhotoLibrary();

private:
    void put(const QString& rel, const QByteArray& bytes) { QVERIFY(test->put(rel, bytes)); }
    // The device's photo database; with wal, the connection stays open and later rows stay in "-wal".
    void makeLibrary(bool wal, const QList<Asset>& walOnly = {})
    {
        // Creates the database and its one table, then adds the rows of kAssets. Without wal the
        // connection is closed again and leaves a single complete file. With wal it stays open,
        // and the rows in walOnly exist only in the "-wal" file.
        QVERIFY(QDir().mkpath(phone + QStringLiteral("/PhotoData")));
        library = std::make_unique<Sqlite3DB>();
        library->openThrow(phone + QStringLiteral("/PhotoData/Photos.sqlite"), 6);
        QString error;
        // Automatic checkpoints are switched off; one of them could move the later rows into the
        // main file.
        if (wal)
            QCOMPARE(library->exec(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"), error), 0);
        QCOMPARE(library->exec(QStringLiteral("CREATE TABLE ZGENERICASSET (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, "
                                              "ZUUID VARCHAR, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, ZKIND INTEGER, "
                                              "ZMODIFICATIONDATE TIMESTAMP)"),
                     error),
            0);
        // The parameters are bound in the order of the question marks, so they must follow the
        // column list.
        auto insert = [&](const Asset& a) {
            library->executeThrow(Sqlite3Sql("insert into ZGENERICASSET (Z_ENT, ZUUID, ZDIRECTORY, ZFILENAME, ZKIND, "
                                             "ZMODIFICATIONDATE) values (33, ?, ?, ?, ?, ?)")
                                      .addTextParam(a.uuid)
                                      .addTextParam(a.directory)
                                      .addTextParam(a.fileName)
                                      .addIntParam(a.kind)
                                      .addInt64Param(a.modified));
        };
        for (const Asset& a : kAssets)
            insert(a);
        if (wal) {
            // Moves the rows so far into the main file and empties the "-wal" file. Whatever is
            // inserted after this is missing from the main file, so a reader that ignores "-wal"
            // cannot see it.
            QCOMPARE(library->exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"), error), 0);
            for (const Asset& a : walOnly)
                insert(a);
            // Holds only while the connection is open: when the last connection closes, SQLite
            // checkpoints and removes the "-wal" file. Hence library is a member and not a local
            // variable.
            QVERIFY(QFileInfo(phone + QStringLiteral("/PhotoData/Photos.sqlite-wal")).size() > 0);
        } else {
            library.reset();
            QVERIFY(!QFileInfo::exists(phone + QStringLiteral("/PhotoData/Photos.sqlite-wal")));
        }
    }
    // Each call makes a new record, but all of them lead to the same cache folder, as only the
    // UDID is set.
    QSharedPointer<IOSDevice> device()
    {
        auto d = QSharedPointer<IOSDevice>::create();
        d->udid = kUdid;
        return d;
    }

    std::unique_ptr<AfcTestPhone> test;
    QString phone;
    // fake and afc are borrowed from test and become invalid when cleanup() resets it.
    FakeDevice* fake = nullptr;
    FakeAfc* afc = nullptr;
    std::unique_ptr<ProgressForm> form;
    std::unique_ptr<Sqlite3DB> library;
};

void tst_IOSAssetReader::init()
{
    test = std::make_unique<AfcTestPhone>(kUdid);
    QVERIFY2(test->start(), qPrintable(test->error()));
    phone = test->phone;
    fake = test->device.get();
    afc = test->afc.get();
    form = std::make_unique<ProgressForm>(QString());
    // The same UDID gives the same folder in each test. Without this, a library copy or a date
    // cache from the test before would still be there and change what gets downloaded.
    QDir(device()->cacheDir()).removeRecursively();
}

void tst_IOSAssetReader::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    // Closes the database before test.reset() gives up the phone whose folder holds it.
    library.reset();
    form.reset();
    test.reset();
}

void tst_IOSAssetReader::thumbnailPaths_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("expected");
    // The number at the end is the Unix time, here 600000000 + 978307200 = 1578307200, and the
    // folder is its remainder by 100, written with two digits. The offset itself ends in 00, so
    // the library's own time gives the same folder.
    QTest::newRow("t mod 100 = 0") << QStringLiteral(
        "PHOTO-00") << QStringLiteral("/DCIM/.THMB/00/100APPLE___IMG_0001.JPG.%1").arg(600000000 + kAppleEpoch);
    QTest::newRow("t mod 100 = 37") << QStringLiteral(
        "PHOTO-37") << QStringLiteral("/DCIM/.THMB/37/100APPLE___IMG_0003.JPG.%1").arg(600000037 + kAppleEpoch);
    // The folder counts as camera roll in any letter case and keeps its spelling in the file name,
    // while /DCIM/.THMB is fixed. 612345605 + 978307200 = 1590652805, which gives 05 and not 5.
    QTest::newRow("folder in lower case") << QStringLiteral(
        "PHOTO-LOWER") << QStringLiteral("/DCIM/.THMB/05/101apple___IMG_0100.HEIC.%1").arg(612345605 + kAppleEpoch);
    // For a video neither time nor remainder is used: the asset's path is put below
    // /PhotoData/Metadata and its extension becomes THM.
    QTest::newRow("video") << QStringLiteral("VIDEO")
                           << QStringLiteral("/PhotoData/Metadata/DCIM/100APPLE/IMG_0002.THM");
    // This row and the next two expect an empty path: no thumbnail is an ordinary answer, not an
    // error.
    QTest::newRow("outside a camera-roll folder") << QStringLiteral("SHARED") << QString();
    QTest::newRow("other kind") << QStringLiteral("OTHER-KIND") << QString();
    QTest::newRow("unknown asset") << QStringLiteral("NO-SUCH") << QString();
}

void tst_IOSAssetReader::thumbnailPaths()
{
    QFETCH(QString, uuid);
    QFETCH(QString, expected);
    makeLibrary(false);
    // Opened straight from the phone's folder, so no AFC transfer is involved. makeLibrary(false)
    // has closed its own connection by now.
    IOSAssetDb db(phone + QStringLiteral("/PhotoData/Photos.sqlite"));
    QCOMPARE(db.assetThumbnailPath(uuid), expected);
}

void tst_IOSAssetReader::assetPathsAndExistence()
{
    makeLibrary(false);
    IOSAssetDb db(phone + QStringLiteral("/PhotoData/Photos.sqlite"));
    // Slash, directory, slash, file name, as stored in the row. The path comes from the database
    // alone; no such file was put on the phone.
    QCOMPARE(db.assetPath(QStringLiteral("VIDEO")), QStringLiteral("/DCIM/100APPLE/IMG_0002.MOV"));
    QCOMPARE(db.assetPath(QStringLiteral("NO-SUCH")), QString());
    QVERIFY(db.isAssetExistsThrow(QStringLiteral("SHARED")));
    // Identifiers are compared with letter case.
    QVERIFY(!db.isAssetExistsThrow(QStringLiteral("shared")));
}

void tst_IOSAssetReader::phoneWithoutWal()
{
    makeLibrary(false);
    IOSAssetReader reader(device(), *form);
    QVERIFY(reader.isAssetExistsThrow(QStringLiteral("PHOTO-37")));
    // A second look-up on the same reader, so that the counts below can show that it reuses the
    // first one's copy.
    QVERIFY(!reader.isAssetExistsThrow(QStringLiteral("NO-SUCH")));
    const QDir cache = device()->cacheDir();
    QVERIFY(QFileInfo(cache.filePath(QStringLiteral("Photos.sqlite"))).size() > 0);
    QVERIFY(!QFileInfo::exists(cache.filePath(QStringLiteral("Photos.sqlite-wal"))));
    // The library is downloaded once per reader, and without dates.
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen /PhotoData/Photos.sqlite 1")), 1);
    // The missing "-wal" file is asked about once as well, and its absence is not an error.
    QCOMPARE(afc->requestCount(QStringLiteral("GetFileInfo /PhotoData/Photos.sqlite-wal")), 1);
    // The library itself is fetched without the skip option, so the date cache is not created by
    // look-ups alone.
    QVERIFY(!QFileInfo::exists(cache.filePath(QStringLiteral("iphone.asset.manifest.db"))));
}

void tst_IOSAssetReader::rowsOnlyInWalAreRead()
{
    const Asset late { QStringLiteral("LATE"), QStringLiteral("DCIM/102APPLE"), QStringLiteral("IMG_2000.JPG"), 0,
        600000099 };
    // The connection stays open until cleanup(), which keeps the "-wal" file on the phone while
    // the reader copies it.
    makeLibrary(true, { late });
    // A copy left from an earlier run is replaced.
    const QDir cache = device()->cacheDir();
    QFile stale(cache.filePath(QStringLiteral("Photos.sqlite-wal")));
    // This works because cacheDir() has just made the folder again after init() removed it.
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
    stale.close();
    IOSAssetReader reader(device(), *form);
    // LATE is found only if the "-wal" file was copied next to the main file under the matching
    // name, where SQLite looks for it. PHOTO-00 then shows that the rows of the main file are
    // still read.
    QVERIFY(reader.isAssetExistsThrow(QStringLiteral("LATE")));
    QVERIFY(reader.isAssetExistsThrow(QStringLiteral("PHOTO-00")));
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen /PhotoData/Photos.sqlite-wal 1")), 1);
}

void tst_IOSAssetReader::downloadsAssetAndThumbnail()
{
    makeLibrary(false);
    put(QStringLiteral("DCIM/100APPLE/IMG_0003.JPG"), "the photo");
    // The same path that thumbnailPaths() expects for PHOTO-37, ending in 1578307237.
    put(QStringLiteral("DCIM/.THMB/37/100APPLE___IMG_0003.JPG.%1").arg(600000037 + kAppleEpoch), "its thumbnail");
    put(QStringLiteral("PhotoData/Metadata/DCIM/100APPLE/IMG_0002.THM"), "video thumbnail");
    put(QStringLiteral("PhotoData/CPLAssets/group42/IMG_9.JPG"), "shared photo");
    const QString out = test->tempPath(QStringLiteral("out"));
    {
        // The block ends the reader's life, so the dates of these downloads are committed before
        // the second reader starts.
        IOSAssetReader reader(device(), *form);
        // The result tells whether the asset could be had. A missing file, an unknown asset or an
        // asset without a thumbnail gives false and does not throw.
        QVERIFY(reader.downloadAssetThrow(QStringLiteral("PHOTO-37"), out + QStringLiteral("/photo.jpg")));
        QVERIFY(reader.downloadAssetThumbnailThrow(QStringLiteral("PHOTO-37"), out + QStringLiteral("/thumb.jpg")));
        QVERIFY(reader.downloadAssetThumbnailThrow(QStringLiteral("VIDEO"), out + QStringLiteral("/video.thm")));
        // The video file itself is not on the phone; an asset outside the camera roll has no thumbnail.
        QVERIFY(!reader.downloadAssetThrow(QStringLiteral("VIDEO"), out + QStringLiteral("/video.mov")));
        // Being outside the camera roll rules out a thumbnail but not the asset itself, whose path
        // is built as usual.
        QVERIFY(reader.downloadAssetThrow(QStringLiteral("SHARED"), out + QStringLiteral("/shared.jpg")));
        QVERIFY(!reader.downloadAssetThumbnailThrow(QStringLiteral("SHARED"), out + QStringLiteral("/shared.thm")));
        QVERIFY(!reader.downloadAssetThrow(QStringLiteral("NO-SUCH"), out + QStringLiteral("/none.jpg")));
    }
    // A missing file gives a text of its own, so it cannot be mistaken for an empty one.
    auto read = [](const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    QCOMPARE(read(out + QStringLiteral("/photo.jpg")), QByteArray("the photo"));
    QCOMPARE(read(out + QStringLiteral("/thumb.jpg")), QByteArray("its thumbnail"));
    QCOMPARE(read(out + QStringLiteral("/video.thm")), QByteArray("video thumbnail"));
    QCOMPARE(read(out + QStringLiteral("/shared.jpg")), QByteArray("shared photo"));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/video.mov")));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/shared.thm")));

    // The dates went to the device's asset cache: a second reader skips the unchanged photo.
    QVERIFY(QFileInfo::exists(device()->cacheDir().filePath(QStringLiteral("iphone.asset.manifest.db"))));
    // Drops the requests of the first reader; the count below is for the second one alone.
    afc->clearRequests();
    IOSAssetReader again(device(), *form);
    // A skipped photo still gives true, as the local copy is up to date.
    QVERIFY(again.downloadAssetThrow(QStringLiteral("PHOTO-37"), out + QStringLiteral("/photo.jpg")));
    QCOMPARE(afc->requestCount(QStringLiteral("FileOpen /DCIM/100APPLE/IMG_0003.JPG")), 0);
}

void tst_IOSAssetReader::phoneWithoutPhotoLibrary()
{
    // Making a reader does not fail without a library. The error comes with the first look-up,
    // which is when the library is fetched.
    IOSAssetReader reader(device(), *form);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.isAssetExistsThrow(QStringLiteral("PHOTO-00")));
    // The failed download leaves no empty file behind that could later be opened as a library.
    QVERIFY(!QFileInfo::exists(device()->cacheDir().filePath(QStringLiteral("Photos.sqlite"))));
}

QTEST_MAIN(tst_IOSAssetReader)
#include "tst_IOSAssetReader.moc"
