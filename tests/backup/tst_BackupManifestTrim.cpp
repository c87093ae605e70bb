// The trimmed Manifest.db of a restore (BackupManifest::saveManifestDbAsThrow),
// judged by the sqlite3 shell and, for encrypted backups, by openssl enc.
#include "backup/BackupManifest.h"

#include "foundation/Sqlite3DB.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/TestTools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace BackupFixture;

namespace {

// Builds a backup whose rows each probe one rule of the trim, runs saveManifestDbAsThrow on it and
// compares the rows left in the result with lists put together from always(), kikAppRows() and
// kikGroupRows(). makeBackup() only describes the backup: a test may still add encryption, then
// calls writeThrow() and finishFolder(), which adds the files the builder was told not to write.
// The callbacks handed to the trim are plain functions, so they report through globals that a test
// resets before the call and reads after it.
const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");
const QString kHome = QStringLiteral("HomeDomain");
const QString kPurple = QStringLiteral("Library/Preferences/com.apple.purplebuddy.plist");

QString row(const QString& domain, const QString& path) { return domain + QLatin1Char('|') + path; }

// The rows that survive every call below: the fixed entries and a row whose
// fileID is too short to judge.
QStringList always()
{
    return { row(kHome, QString()), row(kHome, QStringLiteral("Library")),
        row(kHome, QStringLiteral("Library/Preferences")), row(kHome, kPurple),
        row(QStringLiteral("ShortIdDomain"), QStringLiteral("x")) };
}

// The existing rows of Kik's app domain (not its missing file, link or escaping fileID).
QStringList kikAppRows()
{
    return { row(kApp, QString()), row(kApp, QStringLiteral("Documents")),
        row(kApp, QStringLiteral("Documents/kik.sqlite")) };
}

QStringList kikGroupRows() { return { row(kGroup, QString()), row(kGroup, QStringLiteral("Library/x")) }; }

// Returns the builder unwritten, so that a caller can still choose encryption before writeThrow().
// The path should lie two levels below the temporary folder, as in "parent/bk": the file that the
// "../escape" row points to is then still inside the temporary folder and is removed with it.
BackupFolderBuilder makeBackup(const QString& path)
{
    BackupFolderBuilder b(path);
    b.manifest = Manifest::Db;
    // An additional property, so that the later comparison of the Properties table covers a value
    // that this test chose itself.
    b.dbProperties.insert(QStringLiteral("note"), "kept as it is");
    b.add(Entry::folder(kApp, QString()));
    b.add(Entry::folder(kApp, QStringLiteral("Documents")));
    b.add(Entry::file(kApp, QStringLiteral("Documents/kik.sqlite"), "kik"));
    Entry missing = Entry::file(kApp, QStringLiteral("Documents/missing"), "gone");
    // The record goes into the database but no data file is written. Its domain is one of those
    // kept, so only the absent file can be the reason for dropping the row.
    missing.writeDataFile = false;
    b.add(missing);
    b.add(Entry::link(kApp, QStringLiteral("Documents/link"), QStringLiteral("kik.sqlite")));
    // Paths the reader skips: absolute, or with a "." or ".." component. Their
    // data files exist, so only the path can drop them.
    for (const char* path : { "/etc/passwd", "Documents/../../x", "./y", "Documents/.", "Documents//z/.." })
        b.add(Entry::file(kApp, QString::fromLatin1(path), "hostile"));
    b.add(Entry::folder(kGroup, QString()));
    b.add(Entry::file(kGroup, QStringLiteral("Library/x"), "group"));
    b.add(Entry::folder(kHome, QString()));
    b.add(Entry::folder(kHome, QStringLiteral("Library")));
    b.add(Entry::folder(kHome, QStringLiteral("Library/Preferences")));
    // Stored in upper case; its data file is put under that name below.
    Entry purple = Entry::file(kHome, kPurple, "buddy");
    // The row is in always(), so it has to survive even when no domain is kept. That requires the
    // fixed fileIDs to match whatever the case of the stored one.
    purple.storedFileId = fileId(kHome, kPurple).toUpper();
    purple.writeDataFile = false;
    b.add(purple);
    b.add(Entry::file(kHome, QStringLiteral("Library/Preferences/other.plist"), "other"));
    b.add(Entry::folder(kHome, QStringLiteral("Media")));
    b.add(Entry::file(QStringLiteral("AppDomain-com.apple.mobilesafari"), QStringLiteral("Library/s"), "safari"));
    b.add(Entry::file(QStringLiteral("CameraRollDomain"), QStringLiteral("Media/DCIM/1.jpg"), "jpg"));
    b.add(Entry::file(QStringLiteral("AppDomain-com.other.app"), QStringLiteral("Documents/o"), "other app"));
    // Differs from kApp only in case and is in none of the expected lists. It must not match kApp
    // in the set of domains, and with keepNonApp it must not pass as a non-app domain either.
    b.add(Entry::file(QStringLiteral("appdomain-com.kik.chat"), QStringLiteral("Documents/k"), "case"));
    Entry shortId = Entry::file(QStringLiteral("ShortIdDomain"), QStringLiteral("x"), "short");
    shortId.storedFileId = QStringLiteral("ab");
    b.add(shortId);
    // A fileID that leads out of the backup folder to a file that exists there.
    Entry escape = Entry::file(kApp, QStringLiteral("Documents/escape"), "escape");
    // A data file lies in a subfolder named by the first two characters of its fileID. Here those
    // are "..", so the path becomes bk/../../escape, which leaves the backup folder.
    // finishFolder() creates that file, so a mere test for existence would keep the row.
    escape.storedFileId = QStringLiteral("../escape");
    escape.writeDataFile = false;
    b.add(escape);
    return b;
}

// Call it after writeThrow(). QVERIFY leaves a function with a plain return, so this helper has to
// return void; a failure in it marks the test as failed but does not stop the caller.
void finishFolder(const BackupFolderBuilder& b, const QByteArray& purpleBytes)
{
    // Must be the same expression as the storedFileId set in makeBackup(), since both the
    // subfolder and the file name derive from it.
    const QString id = fileId(kHome, kPurple).toUpper();
    QDir().mkpath(b.folder() + QLatin1Char('/') + id.left(2));
    QFile f(b.folder() + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(purpleBytes);
    // What "../escape" names from the two-level layout: a real file beside the
    // backup's parent.
    QFile outside(QDir(b.folder()).absoluteFilePath(QStringLiteral("../../escape")));
    QVERIFY(outside.open(QIODevice::WriteOnly));
}

// A failing sqlite3 yields its error text as the only line, so a comparison with expected rows
// fails and shows the reason. Empty lines are dropped, among them the one after the last newline.
QStringList shell(const QString& db, const QString& sql)
{
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("sqlite3"), { db, sql });
    if (r.exitCode != 0)
        return { QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(r.err) };
    QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

// Gives the rows in the form that row() builds, with a NULL domain spelled "NULL" and a NULL path
// left empty. SQLite sorts this text by its bytes, and QStringList::sort() gives the same order
// for the ASCII names used here, so the expected lists need only a plain sort().
QStringList rows(const QString& db)
{
    return shell(db,
        QStringLiteral("select coalesce(domain,'NULL') || '|' || coalesce(relativePath,'') from Files "
                       "order by 1"));
}

// A file that can not be opened reads as empty, so comparing with known content also fails when
// the file is gone.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden entries are included, so a leftover work file with a leading dot would show up too. The
// list is sorted because QDirIterator promises no order.
QStringList listing(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// An empty result means that no std::runtime_error was thrown; an exception of another kind passes
// through to the caller.
QString errorOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

QSet<QString> kikDomains() { return { kApp, kGroup }; }

// What the callback saw, and what it did (a plain function pointer: no capture).
int g_rowsSeenByCallback = -1;
// Counts before it deletes, so the number is what the trim itself left. Afterwards the global
// tells three cases apart: -1 means that the callback never ran, -2 that the query gave no row,
// and any other value is the count.
void callbackDropsDocumentsFolder(Sqlite3DB* db)
{
    Sqlite3Cursor c = db->queryThrow(Sqlite3Sql("select count(*) as n from Files"));
    g_rowsSeenByCallback = c.moveNext() ? c.getInt(QStringLiteral("n")) : -2;
    db->executeThrow(Sqlite3Sql("delete from Files where relativePath = 'Documents'"));
}

// What the folders held while the working copy was open, before its compaction.
QStringList g_measuredFolders;
qint64 g_usedBeforeVacuum = -1;
void measureFolders(Sqlite3DB*)
{
    // Replaces the -1 that stands for "never called" before adding up, so that a sum of 0 still
    // counts as a measurement.
    g_usedBeforeVacuum = 0;
    for (const QString& folder : std::as_const(g_measuredFolders))
        g_usedBeforeVacuum += TestTools::diskBytesBelow(folder);
}

} // namespace

class tst_BackupManifestTrim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fixedEntriesAreTheHomeDomainOnes();
    void keepsOnlyWhatTheRuleKeeps_data();
    void keepsOnlyWhatTheRuleKeeps();
    void callbackRunsOnTheTrimmedCopy();
    void encryptedManifestIsEncryptedAgain();
    void failuresLeaveTheOldResult();
    void sparseManifestCostsNothing_data();
    void sparseManifestCostsNothing();
};

void tst_BackupManifestTrim::initTestCase()
{
    // A skip in initTestCase() skips all test functions of the class. rows() and shell() could
    // judge nothing without the program.
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("the sqlite3 shell judges these databases (scripts/install-deps.sh installs it)");
}

void tst_BackupManifestTrim::fixedEntriesAreTheHomeDomainOnes()
{
    // The fixed fileIDs are those of the home domain's root, Library,
    // Library/Preferences and the setup assistant's file: a row made under
    // each true fileID is kept by an otherwise empty keep rule.
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.filePath(QStringLiteral("bk")));
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kHome, QString()));
    b.add(Entry::folder(kHome, QStringLiteral("Library")));
    b.add(Entry::folder(kHome, QStringLiteral("Library/Preferences")));
    b.add(Entry::file(kHome, kPurple, "buddy"));
    // Begins with the same text as the fixed path "Library/Preferences" and is missing from the
    // expected rows: a fixed entry is matched as a whole, not as a prefix.
    b.add(Entry::folder(kHome, QStringLiteral("Library/Preferences2")));
    b.writeThrow();
    BackupManifest m(b.folder());
    const QString dest = m.dir.absoluteFilePath(QStringLiteral("Manifest-kik.db"));
    m.saveManifestDbAsThrow(false, {}, dest, nullptr);
    QCOMPARE(rows(dest),
        (QStringList { row(kHome, QString()), row(kHome, QStringLiteral("Library")),
            row(kHome, QStringLiteral("Library/Preferences")), row(kHome, kPurple) }));
}

void tst_BackupManifestTrim::keepsOnlyWhatTheRuleKeeps_data()
{
    QTest::addColumn<bool>("keepNonApp");
    QTest::addColumn<QStringList>("domains");
    QTest::addColumn<QStringList>("extra"); // beyond always() and the NULL rows

    QTest::newRow("restore of Kik") << false << QStringList { kApp, kGroup } << kikAppRows() + kikGroupRows();
    QTest::newRow("no domains") << false << QStringList() << QStringList {};
    // Keeping non-app rows adds the rest of the home domain, the camera roll and Safari's own app
    // domain, but not com.other.app. The group domain is not in the set this time, and its rows
    // are expected to go: an app group does not count as non-app.
    QTest::newRow("app only, keep non-app") << true << QStringList { kApp }
                                            << kikAppRows()
            + QStringList { row(kHome, QStringLiteral("Library/Preferences/other.plist")),
                  row(kHome, QStringLiteral("Media")),
                  row(QStringLiteral("AppDomain-com.apple.mobilesafari"), QStringLiteral("Library/s")),
                  row(QStringLiteral("CameraRollDomain"), QStringLiteral("Media/DCIM/1.jpg")) };
}

void tst_BackupManifestTrim::keepsOnlyWhatTheRuleKeeps()
{
    QFETCH(bool, keepNonApp);
    QFETCH(QStringList, domains);
    QFETCH(QStringList, extra);

    QTemporaryDir tmp;
    BackupFolderBuilder b = makeBackup(tmp.filePath(QStringLiteral("parent/bk")));
    b.writeThrow();
    finishFolder(b, "buddy");
    // Rows whose fileID or domain is NULL are kept, as malformed calls are.
    {
        // The block ends this connection before the manifest's bytes are captured below.
        Sqlite3DB db;
        db.openThrow(b.folder() + QStringLiteral("/Manifest.db"), 2);
        db.executeThrow(
            Sqlite3Sql("insert into Files(fileID, domain, relativePath, flags) values(NULL, 'X', 'nullid', 1)"));
        db.executeThrow(Sqlite3Sql("insert into Files(fileID, domain, relativePath, flags) values('0123456789abcdef', "
                                   "NULL, 'nulldomain', 1)"));
    }
    const QString manifest = b.folder() + QStringLiteral("/Manifest.db");
    // Captured after the two inserts, so any difference found later comes from
    // saveManifestDbAsThrow().
    const QByteArray manifestBefore = bytesOf(manifest);
    const QStringList folderBefore = listing(b.folder());

    BackupManifest m(b.folder());
    m.readManifestInfo();
    const QString dest = m.dir.absoluteFilePath(QStringLiteral("Manifest-kik.db"));
    m.saveManifestDbAsThrow(keepNonApp, QSet<QString>(domains.cbegin(), domains.cend()), dest, nullptr);

    QStringList expected
        = always() + extra + QStringList { QStringLiteral("NULL|nulldomain"), QStringLiteral("X|nullid") };
    expected.sort();
    QCOMPARE(rows(dest), expected);
    QCOMPARE(shell(dest, QStringLiteral("pragma integrity_check")), QStringList { QStringLiteral("ok") });
    // The schema, the other tables and the kept rows stay as they were.
    QCOMPARE(shell(dest, QStringLiteral("select type, name, sql from sqlite_master order by name")),
        shell(manifest, QStringLiteral("select type, name, sql from sqlite_master order by name")));
    // hex() turns the values into plain text, so a line break or a zero byte inside one can not
    // disturb the split into lines.
    QCOMPARE(shell(dest, QStringLiteral("select key, hex(value) from Properties")),
        shell(manifest, QStringLiteral("select key, hex(value) from Properties")));
    // This row was kept through its upper-case fileID, so the comparison also shows that the trim
    // does not rewrite the ID to the case it matched.
    QCOMPARE(shell(dest,
                 QStringLiteral("select fileID, hex(file), flags from Files where relativePath = "
                                "'Library/Preferences/com.apple.purplebuddy.plist'")),
        shell(manifest,
            QStringLiteral("select fileID, hex(file), flags from Files where relativePath = "
                           "'Library/Preferences/com.apple.purplebuddy.plist'")));

    // The backup itself is untouched; only the result is new, no work file stays.
    QCOMPARE(bytesOf(manifest), manifestBefore);
    QStringList after = folderBefore;
    after << QStringLiteral("Manifest-kik.db");
    after.sort();
    QCOMPARE(listing(b.folder()), after);

    // A second run on the unchanged backup gives the same file.
    const QByteArray first = bytesOf(dest);
    // dest exists by now, so this call also shows that an earlier result in its place is no
    // obstacle.
    m.saveManifestDbAsThrow(keepNonApp, QSet<QString>(domains.cbegin(), domains.cend()), dest, nullptr);
    QCOMPARE(bytesOf(dest), first);
}

void tst_BackupManifestTrim::callbackRunsOnTheTrimmedCopy()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b = makeBackup(tmp.filePath(QStringLiteral("parent/bk")));
    b.writeThrow();
    finishFolder(b, "buddy");
    BackupManifest m(b.folder());
    const QString dest = m.dir.absoluteFilePath(QStringLiteral("Manifest-kik.db"));
    g_rowsSeenByCallback = -1;
    m.saveManifestDbAsThrow(false, kikDomains(), dest, callbackDropsDocumentsFolder);
    QStringList expected = always() + kikAppRows() + kikGroupRows();
    // 5 fixed rows, 3 of the app and 2 of the group make 10. The callback must see just these, so
    // it runs after the rows are dropped; its own delete then leaves 9 in the result.
    QCOMPARE(g_rowsSeenByCallback, expected.size());
    expected.removeOne(row(kApp, QStringLiteral("Documents")));
    expected.sort();
    QCOMPARE(rows(dest), expected);
}

void tst_BackupManifestTrim::encryptedManifestIsEncryptedAgain()
{
    if (!TestTools::haveProgram(QStringLiteral("openssl")))
        QSKIP("openssl enc judges the encrypted result (scripts/install-deps.sh installs it)");
    QTemporaryDir tmp;
    BackupFolderBuilder b = makeBackup(tmp.filePath(QStringLiteral("parent/bk")));
    b.encryptWith(BackupFixtureCrypto::Keybag::standard());
    b.writeThrow();
    // 16 bytes are one whole AES block, a size that encrypted data can have; the 5 bytes of
    // "buddy" could not be AES-CBC output.
    finishFolder(b, BackupFixtureCrypto::bytes(16, 3));
    const QStringList folderBefore = listing(b.folder());

    // Held by pointer so that the test can destroy the object itself and then look for what it
    // leaves behind.
    auto m = std::make_unique<BackupManifest>(b.folder());
    m->readManifestInfo();
    QVERIFY(m->setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password)));
    QVERIFY(!m->manifestDbKey.isEmpty());
    const QString dest = m->dir.absoluteFilePath(QStringLiteral("Manifest-kik.db"));
    m->saveManifestDbAsThrow(false, kikDomains(), dest, nullptr);

    const QByteArray cipher = bytesOf(dest);
    QVERIFY(!cipher.startsWith("SQLite format 3"));
    // CBC output consists of whole 16-byte blocks; any other size could not be decrypted.
    QCOMPARE(cipher.size() % 16, 0);
    // The key goes in as hex, and the 32 hex digits after -iv make the 16 bytes of the
    // initialisation vector. openssl checks and strips the padding by default, so exit code 0 also
    // means that the last block was padded properly.
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("openssl"),
        { QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
            QString::fromLatin1(b.manifestKey.toHex()), QStringLiteral("-iv"), QString(32, QLatin1Char('0')) },
        cipher);
    QCOMPARE(r.exitCode, 0);
    const QString plain = tmp.filePath(QStringLiteral("judged.db"));
    {
        // The block closes the file, and so flushes it, before the sqlite3 shell opens it.
        QFile f(plain);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(r.out);
    }
    QCOMPARE(shell(plain, QStringLiteral("pragma integrity_check")), QStringList { QStringLiteral("ok") });
    QStringList expected = always() + kikAppRows() + kikGroupRows();
    expected.sort();
    QCOMPARE(rows(plain), expected);

    // Nothing plain beside the user's backup: only the encrypted result is new.
    QStringList after = folderBefore;
    after << QStringLiteral("Manifest-kik.db");
    after.sort();
    QCOMPARE(listing(b.folder()), after);

    // Again on the unchanged backup: the same ciphertext.
    m->saveManifestDbAsThrow(false, kikDomains(), dest, nullptr);
    // With the same key and initialisation vector, equal plaintext gives equal ciphertext, so this
    // also shows that the plain copy comes out the same on each run.
    QCOMPARE(bytesOf(dest), cipher);
    QCOMPARE(listing(b.folder()), after);

    // The plain working files lived in the private folder and go with the backup object.
    const QString privateDir = m->privateDirPathThrow();
    // Finding the working files here first gives the last check its meaning: the folder held
    // something and was still removed. Its path is fetched beforehand because the object is gone
    // by then.
    QVERIFY(!listing(privateDir).filter(QStringLiteral("Manifest-kik.db")).isEmpty());
    m.reset();
    QVERIFY(!QFileInfo::exists(privateDir));
}

void tst_BackupManifestTrim::failuresLeaveTheOldResult()
{
    QTemporaryDir tmp;
    BackupFolderBuilder b = makeBackup(tmp.filePath(QStringLiteral("parent/bk")));
    b.writeThrow();
    finishFolder(b, "buddy");
    const QString dest = QDir(b.folder()).absoluteFilePath(QStringLiteral("Manifest-kik.db"));
    {
        // Puts known bytes at dest. Each failure below must leave them as they are, so the result
        // may be put in place only after the whole trim has succeeded.
        QFile old(dest);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the result of an earlier run");
    }

    // A Manifest.db without a Files table: the delete fails.
    const QString manifest = b.folder() + QStringLiteral("/Manifest.db");
    {
        Sqlite3DB db;
        db.openThrow(manifest, 2);
        db.executeThrow(Sqlite3Sql("drop table Files"));
    }
    BackupManifest m(b.folder());
    // Only the fact of a failure is checked, not its wording. The source still opens as a database
    // here, so the error arises in the middle of the work and not at its start.
    QVERIFY(!errorOf([&] { m.saveManifestDbAsThrow(false, kikDomains(), dest, nullptr); }).isEmpty());
    QCOMPARE(bytesOf(dest), QByteArray("the result of an earlier run"));

    // No Manifest.db at all.
    QVERIFY(QFile::remove(manifest));
    QVERIFY(!errorOf([&] { m.saveManifestDbAsThrow(false, kikDomains(), dest, nullptr); }).isEmpty());
    QCOMPARE(bytesOf(dest), QByteArray("the result of an earlier run"));
}

void tst_BackupManifestTrim::sparseManifestCostsNothing_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// A Manifest.db grown to 3 GB of holes (which cost its disk nothing): the
// trimmed copy keeps the holes, and an encrypted one, which no ciphertext
// can be, is refused before anything is decrypted.
void tst_BackupManifestTrim::sparseManifestCostsNothing()
{
    QFETCH(bool, encrypted);
    QTemporaryDir tmp;
    BackupFolderBuilder b = makeBackup(tmp.filePath(QStringLiteral("parent/bk")));
    if (encrypted)
        b.encryptWith(BackupFixtureCrypto::Keybag::standard());
    b.writeThrow();
    finishFolder(b, encrypted ? BackupFixtureCrypto::bytes(16, 3) : QByteArray("buddy"));
    const QString manifest = b.folder() + QStringLiteral("/Manifest.db");
    // 3 << 30 is 3221225472, more than a 32-bit int can hold, hence the cast. Growing a file this
    // way writes no data, so on a file system with sparse files the new part takes no space.
    QVERIFY(QFile::resize(manifest, qint64(3) << 30));

    auto m = std::make_unique<BackupManifest>(b.folder());
    m->readManifestInfo();
    const QString dest = m->dir.absoluteFilePath(QStringLiteral("Manifest-kik.db"));
    QString error;
    // Both places are measured, the temporary folder with the backup and its result, and the
    // private folder with the working files, so a filled-in copy is noticed in either.
    g_measuredFolders = QStringList { tmp.path(), m->privateDirPathThrow() };
    g_usedBeforeVacuum = -1;
    try {
        // For the encrypted case the refusal already comes from this call, since opening with the
        // password is what decrypts the manifest. The trim below is then never reached.
        if (encrypted)
            m->setPasscodeNoUIThrow(QString::fromUtf8(b.keybag->password));
        m->saveManifestDbAsThrow(false, kikDomains(), dest, measureFolders);
    } catch (const BackupManifest::DamagedDataFile& e) {
        // The prefix records which exception type arrived, so the comparison below checks the type
        // together with the text.
        error = QStringLiteral("damaged: ") + QString::fromUtf8(e.what());
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    // Counts the space really taken, not the sizes the files report. The limit of 16 MiB leaves
    // ample room for the fixture's small files, while a single copy with its holes written out
    // would take 3 GiB.
    const qint64 used = TestTools::diskBytesBelow(tmp.path()) + TestTools::diskBytesBelow(m->privateDirPathThrow());
    QVERIFY2(used < 16 * 1024 * 1024, qPrintable(QString::number(used)));
    if (encrypted) {
        QCOMPARE(error,
            QStringLiteral("damaged: can not decrypt %1: it has holes, which an encrypted file never has. The backup "
                           "is damaged.")
                .arg(manifest));
        QVERIFY(!QFileInfo::exists(dest));
        // A refusal must leave nothing half done: no result beside the backup and no working file
        // in the private folder.
        QCOMPARE(listing(m->privateDirPathThrow()), QStringList());
        return;
    }
    QCOMPARE(error, QString());
    // The working copy kept the holes (the compaction would hide it after).
    QVERIFY2(g_usedBeforeVacuum >= 0 && g_usedBeforeVacuum < 16 * 1024 * 1024,
        qPrintable(QString::number(g_usedBeforeVacuum)));
    QStringList expected = always() + kikAppRows() + kikGroupRows();
    expected.sort();
    QCOMPARE(rows(dest), expected);
    // size() is the length of the file including any holes, so a result that was merely sparse
    // would still report 3 GiB. Only a compacted database gets below 1 MiB.
    QVERIFY(QFileInfo(dest).size() < 1024 * 1024);
}

QTEST_GUILESS_MAIN(tst_BackupManifestTrim)
#include "tst_BackupManifestTrim.moc"
