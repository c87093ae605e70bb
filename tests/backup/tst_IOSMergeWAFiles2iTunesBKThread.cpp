// The merge job on plain and encrypted fixture backups, run without a window: files
// in the right layout, encrypted with a fresh key each, records in the manifest,
// and a backup folder left byte-identical by every failure and cancel.
#include "backup/BackupManifest.h"
#include "backup/IOSMergeWAFiles2iTunesBKThread.h"
#include "backup/MBDBParser.h"
#include "foundation/TestSwitches.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/TestTools.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace BackupFixture;
using Item = IOSMergeWAFiles2iTunesBKThread::_Item;

namespace {

const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");

enum Layout { MbdbPlain, DbPlain, MbdbEncrypted, DbEncrypted, DbEncryptedWhole };

// Every file and folder below the folder, files with the SHA-1 of their bytes.
QStringList folderState(const QString& folder)
{
    QStringList out;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        out << QDir(folder).relativeFilePath(path) + QLatin1Char(' ')
                + (info.isDir() ? QStringLiteral("dir") : QString::fromLatin1(MBDBParser::readFileHash(path).toHex()));
    }
    out.sort();
    return out;
}

// A backup folder of the given layout with a few records of classes 3 and 4.
struct Backup
{
    QTemporaryDir tmp;
    std::optional<BackupFolderBuilder> builder;
    std::unique_ptr<BackupManifest> manifest;

    // moreClass4: the app domain gets one more file of class 4, so that most
    // of its files are of that class.
    // prepare, when given, gets the backup folder (made, empty) before the backup is written into it.
    explicit Backup(Layout layout, bool withClass4 = true, bool moreClass4 = false,
        const std::function<void(const QString&)>& prepare = {})
    {
        if (prepare) {
            QDir().mkpath(tmp.filePath(QStringLiteral("bk")));
            prepare(tmp.filePath(QStringLiteral("bk")));
        }
        builder.emplace(tmp.filePath(QStringLiteral("bk")));
        BackupFolderBuilder& b = *builder;
        b.manifest = (layout == MbdbPlain || layout == MbdbEncrypted) ? Manifest::Mbdb : Manifest::Db;
        b.add(Entry::folder(kApp, QString()));
        b.add(Entry::folder(kApp, QStringLiteral("Documents")));
        Entry store = Entry::file(kApp, QStringLiteral("Documents/kik.sqlite"), QByteArray(20000, 'o'));
        store.protectionClass = withClass4 ? 4 : 3;
        b.add(store);
        b.add(Entry::file(kApp, QStringLiteral("Documents/prefs.plist"), QByteArray("old prefs")));
        if (moreClass4) {
            Entry four = Entry::file(kApp, QStringLiteral("Documents/four.bin"), QByteArray(300, '4'));
            four.protectionClass = 4;
            b.add(four);
        }
        b.add(Entry::folder(kGroup, QString()));
        b.add(Entry::file(kGroup, QStringLiteral("keep.txt"), QByteArray(100, 'k')));
        if (layout == MbdbEncrypted || layout == DbEncrypted || layout == DbEncryptedWhole) {
            BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
            bag.twoStep = layout == DbEncryptedWhole;
            b.encryptWith(bag, layout == DbEncrypted || layout == DbEncryptedWhole);
        }
        b.writeThrow();
        manifest = open();
    }

    bool encrypted() const { return builder->keybag.has_value(); }
    QString folder() const { return builder->folder(); }

    // A fresh opening, unlocked with the password when the backup is encrypted.
    std::unique_ptr<BackupManifest> open() const
    {
        auto m = std::make_unique<BackupManifest>(folder());
        m->readManifestInfo();
        if (encrypted() && !m->setPasscodeNoUIThrow(QString::fromUtf8(builder->keybag->password)))
            qFatal("the fixture's password was refused");
        return m;
    }

    // The plain bytes of a record's data file, decrypted by the fixture's own
    // cryptography with the class key the record names.
    QByteArray plainData(const MBDBParser::_MBDBItem& r) const
    {
        const QString path = MBDBParser::getBKFilePath(QDir(folder()), r.backupFileName(), false);
        const QByteArray stored = TestTools::readFile(path);
        if (!encrypted())
            return stored;
        const BackupFixtureCrypto::ClassKey* classKey = builder->keybag->classKey(r.protectionClass);
        if (!classKey)
            return QByteArray("no class key");
        const QByteArray fileKey = BackupFixtureCrypto::aesUnwrap(classKey->key, r.encryptionKey.data.mid(4));
        if (fileKey.isEmpty())
            return QByteArray("key does not unwrap");
        return BackupFixtureCrypto::aesCbc(fileKey, QByteArray(), stored, false);
    }
};

// The job with a hook between two items.
class HookedJob : public IOSMergeWAFiles2iTunesBKThread
{
public:
    using IOSMergeWAFiles2iTunesBKThread::IOSMergeWAFiles2iTunesBKThread;
    std::function<void(int)> hook;

protected:
    void beforeItem(int index) override
    {
        if (hook)
            hook(index);
    }
};

struct Run
{
    int result = -1; // 1 after its success, 0 after its error or a cancel
    bool cancelled = false;
    bool committed = false; // the job's own word
    QList<int> percents; // the bar's value each time a report changed it
    QString status; // the status line and the progress text after the last report
    QString lastText;
    QStringList messages; // the texts of its error, and of its success when not empty
};

// Runs the job to its end without a window; the reports are read as the
// progress dialog would show them.
Run runJob(BackupManifest& m, const QList<Item>& items, const std::function<void(HookedJob&, JobRecorder&)>& setUp = {},
    const QList<Item>& removeItems = {})
{
    JobRecorder progress;
    HookedJob job(m, items, progress, nullptr);
    if (!removeItems.isEmpty())
        job.setRemoveItems(removeItems);
    if (setUp)
        setUp(job, progress);
    Run run;
    if (!JobRecorder::runToEnd(job)) {
        qWarning("the merge job did not end");
        return run;
    }
    run.result = 0;
    int bar = 0;
    for (const JobRecorder::Report& r : progress.reports()) {
        switch (r.kind) {
        case JobRecorder::Report::Progress: {
            if (!r.status.isEmpty())
                run.status = r.status;
            const int value = r.percent < 0 ? bar : r.percent;
            if (value <= 100 && value != bar)
                run.percents << (bar = value);
            run.lastText = r.text.isEmpty() ? QStringLiteral("Progress:%1%").arg(bar) : r.text;
            break;
        }
        case JobRecorder::Report::Success:
            run.result = 1;
            if (!r.status.isEmpty())
                run.messages << r.status;
            break;
        case JobRecorder::Report::Error:
            run.messages << r.status;
            break;
        default:
            break;
        }
    }
    run.cancelled = progress.cancelled;
    run.committed = job.committed;
    return run;
}

QStringList describeRecords(const MBDBParser::MBDBItemMap& map)
{
    QStringList out;
    for (const MBDBParser::_MBDBItem& r : map.items)
        out << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                   .arg(r.domain.toString(), r.relativePath.toString())
                   .arg(r.mode, 0, 8)
                   .arg(r.size)
                   .arg(int(r.protectionClass))
                   .arg(QString::fromLatin1(r.encryptionKey.data.toHex()), QString::fromLatin1(r.digest.data.toHex()));
    out.sort();
    return out;
}

const BackupManifest::_FileNode* child(const BackupManifest::_FileNode* node, const QString& name)
{
    if (!node)
        return nullptr;
    for (const BackupManifest::_FileNode* c : node->children)
        if (c->name == name)
            return c;
    return nullptr;
}

const BackupManifest::_FileNode* nodeAt(const BackupManifest& m, const QStringList& names)
{
    const BackupManifest::_FileNode* node = &m.root;
    for (const QString& name : names)
        node = child(node, name);
    return node;
}

// The file records of a backup as the outside reader (Python's standard
// library and the openssl command) sees them, by "domain/path"; empty when it
// failed, with its complaint in error.
QMap<QString, QJsonObject> outsideRecords(const QString& folder, const QByteArray& password, QString* error)
{
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("python3"),
        { TestTools::sourceDir() + QStringLiteral("/tests/support/backup_reader.py"), folder,
            QString::fromUtf8(password) });
    QMap<QString, QJsonObject> out;
    if (r.exitCode != 0) {
        *error = QString::fromUtf8(r.err);
        return out;
    }
    for (const QByteArray& line : r.out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        out.insert(
            o.value(QLatin1String("domain")).toString() + QLatin1Char('/') + o.value(QLatin1String("path")).toString(),
            o);
    }
    return out;
}

QString sha1Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace

class tst_IOSMergeWAFiles2iTunesBKThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mergeThreeFiles_data();
    void mergeThreeFiles();
    void emptyFileIsRecordedEmpty_data();
    void emptyFileIsRecordedEmpty();
    void freshKeyForEveryFile_data();
    void freshKeyForEveryFile();
    void skippedItemsAndEmptyList_data();
    void skippedItemsAndEmptyList();
    void targetNotOverwrittenKeepsItsRecord();
    void failuresLeaveTheFolderAlone_data();
    void failuresLeaveTheFolderAlone();
    void cancelAtTheCommit_data();
    void cancelAtTheCommit();
    void writeFailuresAreTold_data();
    void writeFailuresAreTold();
    void removalList();
    void upperCaseFileIdRowIsUpdated();
};

void tst_IOSMergeWAFiles2iTunesBKThread::initTestCase()
{
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
}

void tst_IOSMergeWAFiles2iTunesBKThread::mergeThreeFiles_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("Manifest.mbdb, flat") << int(MbdbPlain);
    QTest::newRow("Manifest.db, two-level") << int(DbPlain);
    QTest::newRow("Manifest.mbdb, encrypted") << int(MbdbEncrypted);
    QTest::newRow("Manifest.db, encrypted descriptions") << int(DbEncrypted);
    QTest::newRow("Manifest.db encrypted whole") << int(DbEncryptedWhole);
}

void tst_IOSMergeWAFiles2iTunesBKThread::mergeThreeFiles()
{
    QFETCH(int, layout);
    Backup bk { Layout(layout) };
    const MBDBParser::MBDBItemMap before = MBDBParser::parse(*bk.manifest);

    // The store replaces a class-4 record; the picture
    // needs two new folders; the text file lies in an existing one.
    const QString staging = bk.tmp.filePath(QStringLiteral("staged"));
    const QByteArray store = QByteArray(30001, 's');
    const QByteArray picture = BackupFixtureCrypto::bytes(9000, 77);
    const QByteArray text = "new text";
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/kik.sqlite"), store));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/pic.jpg"), picture));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/new.txt"), text));
    const QList<Item> items {
        Item(kApp, staging + QStringLiteral("/kik.sqlite"), QStringLiteral("Documents/kik.sqlite"), true, false),
        Item(kGroup, staging + QStringLiteral("/pic.jpg"), QStringLiteral("attachments/abc/pic.jpg"), false, false),
        Item(kApp, staging + QStringLiteral("/new.txt"), QStringLiteral("Documents/new.txt"), false, false),
    };

    const Run run = runJob(*bk.manifest, items);
    QCOMPARE(run.result, 1);
    QVERIFY(!run.cancelled);
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.status, QStringLiteral("Transferring files..."));
    QCOMPARE(run.percents, (QList<int> { 33, 66, 100 }));
    QCOMPARE(run.lastText, QStringLiteral("File: new.txt"));

    // Our reader, on a new opening of the backup, finds the three files.
    std::unique_ptr<BackupManifest> again = bk.open();
    const MBDBParser::MBDBItemMap after = MBDBParser::parse(*again);
    QCOMPARE(after.items.size(), before.items.size() + 4); // 2 new folders, 2 new files
    const struct
    {
        QString domain, path;
        QByteArray bytes;
    } expected[] = { { kApp, QStringLiteral("Documents/kik.sqlite"), store },
        { kGroup, QStringLiteral("attachments/abc/pic.jpg"), picture },
        { kApp, QStringLiteral("Documents/new.txt"), text } };
    for (const auto& e : expected) {
        const QString id = MBDBParser::getFileHashName(e.domain, e.path);
        QVERIFY2(after.items.contains(id), qPrintable(e.path));
        const MBDBParser::_MBDBItem& r = after.items[id];
        QCOMPARE(r.size, qint64(e.bytes.size()));
        // An existing record keeps its class; a new one takes its domain's
        // (a tie between 3 and 4 in the app domain: 3).
        const bool existing = before.items.contains(id);
        QCOMPARE(int(r.protectionClass), existing ? int(before.items[id].protectionClass) : 3);
        QCOMPARE(r.encryptionKey.isValid(), bk.encrypted());
        QVERIFY2(bk.plainData(r) == e.bytes, qPrintable(e.path));
    }
    const MBDBParser::_MBDBItem& store4
        = after.items[MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/kik.sqlite"))];
    QCOMPARE(store4.inodeNumber, before.items[store4.backupFileName()].inodeNumber);
    for (const QString& folder : { QStringLiteral("attachments"), QStringLiteral("attachments/abc") }) {
        const MBDBParser::_MBDBItem& r = after.items[MBDBParser::getFileHashName(kGroup, folder)];
        QCOMPARE(r.mode, quint16(040700));
        QVERIFY(r.isFolder());
    }
    // The records nobody touched still describe data files that decrypt.
    for (const QString& path : { QStringLiteral("Documents/prefs.plist") }) {
        const MBDBParser::_MBDBItem& r = after.items[MBDBParser::getFileHashName(kApp, path)];
        QCOMPARE(bk.plainData(r), QByteArray("old prefs"));
    }
    QCOMPARE(bk.plainData(after.items[MBDBParser::getFileHashName(kGroup, QStringLiteral("keep.txt"))]),
        QByteArray(100, 'k'));

    // The file tree lists them under their containers.
    again->parseInfo();
    QVERIFY(nodeAt(*again,
        { QStringLiteral("Applications"), QStringLiteral("com.kik.chat"), QStringLiteral("Documents"),
            QStringLiteral("kik.sqlite") }));
    QVERIFY(nodeAt(*again,
        { QStringLiteral("Applications"), QStringLiteral("com.kik.chat"), QStringLiteral("Documents"),
            QStringLiteral("new.txt") }));
    QVERIFY(nodeAt(*again,
        { QStringLiteral("AppDomainGroup"), QStringLiteral("group.com.kik.chat"), QStringLiteral("attachments"),
            QStringLiteral("abc"), QStringLiteral("pic.jpg") }));

    // Nothing temporary stayed behind: only manifests, plists and data files named by fileID.
    const QRegularExpression dataName(QStringLiteral("^([0-9a-f]{2}/)?[0-9a-f]{40}$"));
    for (const QString& entry : folderState(bk.folder())) {
        const QString name = entry.section(QLatin1Char(' '), 0, 0);
        const bool known = dataName.match(name).hasMatch()
            || QRegularExpression(QStringLiteral("^[0-9a-f]{2}$")).match(name).hasMatch()
            || name == QStringLiteral("Manifest.plist") || name == QStringLiteral("Info.plist")
            || name == QStringLiteral("Manifest.db") || name == QStringLiteral("Manifest.mbdb");
        QVERIFY2(known, qPrintable(name));
    }
}

void tst_IOSMergeWAFiles2iTunesBKThread::emptyFileIsRecordedEmpty_data() { mergeThreeFiles_data(); }

void tst_IOSMergeWAFiles2iTunesBKThread::emptyFileIsRecordedEmpty()
{
    // An empty staged file (a store's side file left empty) is recorded with its size, 0, also in an encrypted
    // backup, whose data file holds a block of padding.
    QFETCH(int, layout);
    Backup bk { Layout(layout) };
    const QString staged = bk.tmp.filePath(QStringLiteral("staged/kik.sqlite-wal"));
    QVERIFY(TestTools::writeFile(staged, QByteArray()));
    const QString path = QStringLiteral("Documents/kik.sqlite-wal");
    const Run run = runJob(*bk.manifest, { Item(kApp, staged, path, true, false) });
    QCOMPARE(run.result, 1);
    QCOMPARE(run.messages, QStringList());
    std::unique_ptr<BackupManifest> again = bk.open();
    const MBDBParser::MBDBItemMap after = MBDBParser::parse(*again);
    const QString id = MBDBParser::getFileHashName(kApp, path);
    QVERIFY(after.items.contains(id));
    QCOMPARE(after.items[id].size, qint64(0));
    QCOMPARE(bk.plainData(after.items[id]), QByteArray());
}

void tst_IOSMergeWAFiles2iTunesBKThread::freshKeyForEveryFile_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("withClass4");
    for (const auto& [name, layout] :
        { std::pair { "Manifest.db", DbEncryptedWhole }, std::pair { "Manifest.mbdb", MbdbEncrypted } }) {
        QTest::newRow(qPrintable(QStringLiteral("%1, class 3 only").arg(QLatin1String(name)))) << int(layout) << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, classes 3 and 4").arg(QLatin1String(name))))
            << int(layout) << true;
    }
}

// Every file written into an encrypted backup gets a fresh key of its own,
// wrapped with the key of the class of the record it replaces, or for a new
// record the class most of its domain's files use: read back by the outside
// reader, every record decrypts with its own key and no two share one.
void tst_IOSMergeWAFiles2iTunesBKThread::freshKeyForEveryFile()
{
    QFETCH(int, layout);
    QFETCH(bool, withClass4);
    if (!TestTools::haveProgram(QStringLiteral("python3")) || !TestTools::haveProgram(QStringLiteral("openssl")))
        QSKIP("python3 and openssl judge the backup (scripts/install-deps.sh installs them)");
    Backup bk { Layout(layout), withClass4, withClass4 };
    const QByteArray password = bk.builder->keybag->password;
    QString error;
    const QMap<QString, QJsonObject> before = outsideRecords(bk.folder(), password, &error);
    QVERIFY2(!before.isEmpty(), qPrintable(error));

    const QString staging = bk.tmp.filePath(QStringLiteral("staged"));
    struct Written
    {
        QString domain, path, local;
        QByteArray bytes;
        bool overwrite;
        int cls; // the class the record must have
    };
    const QList<Written> written {
        { kApp, QStringLiteral("Documents/kik.sqlite"), QStringLiteral("kik.sqlite"), QByteArray(30001, 's'), true,
            withClass4 ? 4 : 3 },
        { kApp, QStringLiteral("Documents/prefs.plist"), QStringLiteral("prefs.plist"), "new prefs", true, 3 },
        { kApp, QStringLiteral("Documents/new.txt"), QStringLiteral("new.txt"), "new text", false, withClass4 ? 4 : 3 },
        { kGroup, QStringLiteral("attachments/abc/pic.jpg"), QStringLiteral("pic.jpg"),
            BackupFixtureCrypto::bytes(9000, 77), false, 3 },
        { kGroup, QStringLiteral("attachments/abc/same.jpg"), QStringLiteral("same.jpg"),
            BackupFixtureCrypto::bytes(9000, 77), false, 3 },
    };
    QList<Item> items;
    for (const Written& w : written) {
        QVERIFY(TestTools::writeFile(staging + QLatin1Char('/') + w.local, w.bytes));
        items << Item(w.domain, staging + QLatin1Char('/') + w.local, w.path, w.overwrite, false);
    }
    const Run run = runJob(*bk.manifest, items);
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.result, 1);

    const QMap<QString, QJsonObject> after = outsideRecords(bk.folder(), password, &error);
    QVERIFY2(!after.isEmpty(), qPrintable(error));
    QCOMPARE(after.size(), before.size() + 3);
    for (const Written& w : written) {
        const QString name = w.domain + QLatin1Char('/') + w.path;
        QVERIFY2(after.contains(name), qPrintable(name));
        const QJsonObject r = after.value(name);
        QCOMPARE(r.value(QLatin1String("sha1")).toString(), sha1Hex(w.bytes));
        QCOMPARE(r.value(QLatin1String("class")).toInt(), w.cls);
        // The stored key begins with its class, little-endian.
        QCOMPARE(r.value(QLatin1String("stored")).toString().left(8),
            QStringLiteral("%1").arg(w.cls, 2, 16, QLatin1Char('0')) + QStringLiteral("000000"));
        if (before.contains(name))
            QVERIFY2(r.value(QLatin1String("key")) != before.value(name).value(QLatin1String("key")), qPrintable(name));
    }
    // No two files share a key, also two with the same contents.
    QSet<QString> keys;
    for (const QJsonObject& r : after)
        keys.insert(r.value(QLatin1String("key")).toString());
    QCOMPARE(keys.size(), after.size());
    // The records nobody touched are as they were.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (std::none_of(written.cbegin(), written.cend(),
                [&](const Written& w) { return w.domain + QLatin1Char('/') + w.path == it.key(); }))
            QCOMPARE(after.value(it.key()), it.value());
    }
}

void tst_IOSMergeWAFiles2iTunesBKThread::skippedItemsAndEmptyList_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("Manifest.mbdb") << int(MbdbPlain);
    QTest::newRow("Manifest.db") << int(DbPlain);
    QTest::newRow("Manifest.db encrypted whole") << int(DbEncryptedWhole);
}

void tst_IOSMergeWAFiles2iTunesBKThread::skippedItemsAndEmptyList()
{
    QFETCH(int, layout);
    Backup bk { Layout(layout) };
    const QStringList records = describeRecords(MBDBParser::parse(*bk.manifest));
    const QString folderPath = bk.tmp.filePath(QStringLiteral("a folder"));
    QDir().mkpath(folderPath);
    const QList<Item> items {
        Item(kApp, bk.tmp.filePath(QStringLiteral("x")), QString(), true, false),
        Item(kApp, QString(), QStringLiteral("Documents/a"), true, false),
        Item(kApp, folderPath, QStringLiteral("Documents/b"), true, false),
        Item(kApp, bk.tmp.filePath(QStringLiteral("missing")), QStringLiteral("Documents/c"), true, false),
    };
    QVERIFY(TestTools::writeFile(bk.tmp.filePath(QStringLiteral("x")), "x"));
    const Run run = runJob(*bk.manifest, items);
    QCOMPARE(run.result, 1);
    QCOMPARE(run.percents, (QList<int> { 25, 50, 75, 100 }));
    QCOMPARE(run.lastText, QStringLiteral("File: c"));
    QCOMPARE(describeRecords(MBDBParser::parse(*bk.manifest)), records);

    const Run empty = runJob(*bk.manifest, {});
    QCOMPARE(empty.result, 1);
    QCOMPARE(empty.messages, QStringList());
    QCOMPARE(describeRecords(MBDBParser::parse(*bk.manifest)), records);
    // The manifest was written again (encrypted again where it is) and still opens.
    QCOMPARE(describeRecords(MBDBParser::parse(*bk.open())), records);
}

void tst_IOSMergeWAFiles2iTunesBKThread::targetNotOverwrittenKeepsItsRecord()
{
    Backup bk { DbEncryptedWhole };
    const QString id = MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/prefs.plist"));
    const MBDBParser::_MBDBItem old = MBDBParser::parse(*bk.manifest).items.value(id);
    const QString dataPath = MBDBParser::getBKFilePath(QDir(bk.folder()), id, false);
    const QByteArray stored = TestTools::readFile(dataPath);
    const QString local = bk.tmp.filePath(QStringLiteral("prefs.plist"));
    QVERIFY(TestTools::writeFile(local, "a longer new text that is not written"));

    const Run run = runJob(*bk.manifest, { Item(kApp, local, QStringLiteral("Documents/prefs.plist"), false, false) });
    QCOMPARE(run.result, 1);
    QCOMPARE(TestTools::readFile(dataPath), stored);
    const MBDBParser::_MBDBItem now = MBDBParser::parse(*bk.open()).items.value(id);
    QCOMPARE(now.size, old.size);
    QCOMPARE(now.encryptionKey.data, old.encryptionKey.data);
    QCOMPARE(bk.plainData(now), QByteArray("old prefs"));
}

void tst_IOSMergeWAFiles2iTunesBKThread::failuresLeaveTheFolderAlone_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("failure");
    for (const auto& [name, layout] : { std::pair { "flat", MbdbPlain }, std::pair { "two-level", DbPlain },
             std::pair { "encrypted", DbEncryptedWhole } }) {
        // A folder where the second item's data file should be: to be
        // overwritten, not to be overwritten, and where a record already names a file.
        for (const char* failure : { "cancel", "folder in the way", "folder in the way, kept",
                 "recorded file is a folder", "parent is a file", "manifest fails" })
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), QLatin1String(failure))))
                << int(layout) << QString::fromLatin1(failure);
    }
    QTest::newRow("two-level: subfolder cannot be made") << int(DbPlain) << QStringLiteral("subfolder blocked");
    // Planted links to a place outside the backup: nothing is written through them.
    QTest::newRow("two-level: subfolder is a link") << int(DbPlain) << QStringLiteral("subfolder link");
    QTest::newRow("encrypted: subfolder is a link") << int(DbEncryptedWhole) << QStringLiteral("subfolder link");
    QTest::newRow("two-level: data file is a link") << int(DbPlain) << QStringLiteral("data file link");
    QTest::newRow("flat: data file is a link") << int(MbdbPlain) << QStringLiteral("data file link");
    // A FIFO nobody writes to where the data file should be.
    QTest::newRow("two-level: data file is a pipe") << int(DbPlain) << QStringLiteral("data file pipe");
    QTest::newRow("encrypted: data file is a pipe") << int(DbEncryptedWhole) << QStringLiteral("data file pipe");
    // The store's record is of class 4, whose key the keybag does not give.
    QTest::newRow("encrypted: class 4 key not unlocked") << int(DbEncrypted) << QStringLiteral("class 4 locked");
    // The data files are already in place when the manifest's rename fails.
    QTest::newRow("flat: manifest cannot be put in place") << int(MbdbPlain) << QStringLiteral("rename fails");
    QTest::newRow("encrypted flat: manifest cannot be put in place")
        << int(MbdbEncrypted) << QStringLiteral("rename fails");
}

void tst_IOSMergeWAFiles2iTunesBKThread::failuresLeaveTheFolderAlone()
{
    QFETCH(int, layout);
    QFETCH(QString, failure);
    Backup bk { Layout(layout) };
    if (failure == QLatin1String("class 4 locked"))
        bk.manifest->keybag.classKeys[4].remove(QStringLiteral("KEY"));

    const QString staging = bk.tmp.filePath(QStringLiteral("staged"));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/kik.sqlite"), QByteArray(5000, 'n')));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/b"), "second"));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/c"), "third"));
    // The first item overwrites a file and adds one; the second is where it fails.
    QString second = QStringLiteral("Documents/second.txt");
    if (failure == QLatin1String("parent is a file"))
        second = QStringLiteral("Documents/kik.sqlite/second.txt");
    if (failure == QLatin1String("recorded file is a folder"))
        second = QStringLiteral("Documents/prefs.plist");
    const bool folderInTheWay = failure.startsWith(QLatin1String("folder in the way"))
        || failure == QLatin1String("recorded file is a folder");
    const QString secondId = MBDBParser::getFileHashName(kApp, second);
    const QString secondTarget = MBDBParser::getBKFilePath(QDir(bk.folder()), secondId, false);
    if (folderInTheWay) {
        QFile::remove(secondTarget);
        QVERIFY(TestTools::writeFile(secondTarget + QStringLiteral("/inside"), "a folder where the file should go"));
    }
    if (failure == QLatin1String("subfolder blocked"))
        QVERIFY(TestTools::writeFile(QFileInfo(secondTarget).absolutePath(), "a file where the subfolder should go"));
    const QString outside = bk.tmp.filePath(QStringLiteral("outside"));
    QVERIFY(TestTools::writeFile(outside + QStringLiteral("/secret"), "outside the backup"));
    if (failure == QLatin1String("subfolder link")) {
        const QString sub = QFileInfo(secondTarget).absolutePath();
        if (QFileInfo::exists(sub))
            QVERIFY(QDir().rename(sub, outside + QStringLiteral("/sub")));
        else
            QVERIFY(QDir().mkpath(outside + QStringLiteral("/sub")));
        QVERIFY(QFile::link(outside + QStringLiteral("/sub"), sub));
    }
    if (failure == QLatin1String("data file link")) {
        QDir().mkpath(QFileInfo(secondTarget).absolutePath());
        QVERIFY(QFile::link(outside + QStringLiteral("/secret"), secondTarget));
    }
    if (failure == QLatin1String("data file pipe")) {
        QFile::remove(secondTarget);
        QDir().mkpath(QFileInfo(secondTarget).absolutePath());
        QCOMPARE(::mkfifo(QFile::encodeName(secondTarget).constData(), 0600), 0);
    }
    const QStringList outsideBefore = folderState(outside);
    if (failure == QLatin1String("manifest fails")) {
        if (MBDBParser::isIos10Mbdb(QDir(bk.folder()))) {
            if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
                QSKIP("sqlite3 is not installed (scripts/install-deps.sh installs it)");
            // The encrypted manifest is changed through the private decrypted copy.
            const QString db = bk.manifest->manifestDbKey.isEmpty() ? bk.folder() + QStringLiteral("/Manifest.db")
                                                                    : bk.manifest->decryptedManifestPath;
            QCOMPARE(TestTools::run(QStringLiteral("sqlite3"),
                         { db,
                             QStringLiteral("create trigger boom before insert on Files when "
                                            "new.relativePath='Documents/third.txt' begin "
                                            "select raise(abort, 'forced'); end;") })
                         .exitCode,
                0);
        }
    }
    const QList<Item> items {
        Item(kApp, staging + QStringLiteral("/kik.sqlite"), QStringLiteral("Documents/kik.sqlite"), true, false),
        Item(kApp, staging + QStringLiteral("/b"), second,
            !folderInTheWay || failure == QLatin1String("folder in the way"), false),
        Item(kApp, staging + QStringLiteral("/c"), QStringLiteral("Documents/third.txt"), true, false),
    };
    const QStringList before = folderState(bk.folder());
    QByteArray decryptedBefore;
    if (!bk.manifest->decryptedManifestPath.isEmpty())
        decryptedBefore = TestTools::readFile(bk.manifest->decryptedManifestPath);

    std::function<void(HookedJob&, JobRecorder&)> setUp;
    if (failure == QLatin1String("cancel")) {
        // Between the first and the second item the user confirms a cancel.
        setUp = [](HookedJob& job, JobRecorder& progress) {
            job.hook = [&progress](int index) {
                if (index == 2)
                    progress.cancel();
            };
        };
    }
    // The Manifest.mbdb failure: a string that cannot be encoded, in the last item's record.
    if (failure == QLatin1String("manifest fails") && !MBDBParser::isIos10Mbdb(QDir(bk.folder()))) {
        QVERIFY(TestTools::writeFile(staging + QStringLiteral("/long"), "long"));
        const QList<Item> withLong = items
            + QList<Item> { Item(
                kApp, staging + QStringLiteral("/long"), QString(70000, QLatin1Char('p')), true, false) };
        const Run run = runJob(*bk.manifest, withLong, setUp);
        QCOMPARE(run.result, 0);
        QCOMPARE(run.messages.size(), 1);
        QCOMPARE(folderState(bk.folder()), before);
        return;
    }

    // After the manifest has been read, a folder takes its name, so that
    // renaming the new manifest over it fails; put back after the run.
    const QString mbdb = bk.folder() + QStringLiteral("/Manifest.mbdb");
    const QString mbdbAside = bk.tmp.filePath(QStringLiteral("Manifest.mbdb.aside"));
    if (failure == QLatin1String("rename fails")) {
        setUp = [mbdb, mbdbAside](HookedJob& job, JobRecorder&) {
            job.hook = [mbdb, mbdbAside](int index) {
                if (index == 1 && QFile::rename(mbdb, mbdbAside))
                    QVERIFY(TestTools::writeFile(mbdb + QStringLiteral("/in the way"), "x"));
            };
        };
    }

    const Run run = runJob(*bk.manifest, items, setUp);
    if (failure == QLatin1String("rename fails")) {
        QVERIFY(QDir(mbdb).removeRecursively());
        QVERIFY(QFile::rename(mbdbAside, mbdb));
    }
    QCOMPARE(run.result, 0);
    QVERIFY(run.cancelled);
    if (failure == QLatin1String("cancel")) {
        // A cancel ends the job without a word.
        QCOMPARE(run.messages, QStringList());
    } else {
        QCOMPARE(run.messages.size(), 1);
        const QString& message = run.messages.first();
        if (folderInTheWay)
            QVERIFY2(message.contains(QStringLiteral("can not overwrite ") + secondTarget), qPrintable(message));
        if (failure == QLatin1String("parent is a file"))
            QVERIFY2(
                message.contains(QStringLiteral("can not add Documents/kik.sqlite/second.txt to the backup: its "
                                                "manifest names \"Documents/kik.sqlite\" as a file, not a folder.")),
                qPrintable(message));
        if (failure == QLatin1String("manifest fails"))
            QVERIFY2(message.contains(QLatin1String("forced")), qPrintable(message));
        if (failure == QLatin1String("class 4 locked"))
            QVERIFY2(message.contains(QLatin1String("has no unlocked key of protection class 4")), qPrintable(message));
        if (failure.endsWith(QLatin1String(" link")) || failure.endsWith(QLatin1String(" pipe")))
            QVERIFY2(message.contains(MBDBParser::linkedDataPathText(secondTarget)), qPrintable(message));
    }
    QCOMPARE(folderState(bk.folder()), before);
    QCOMPARE(folderState(outside), outsideBefore);
    if (!decryptedBefore.isEmpty())
        QVERIFY(TestTools::readFile(bk.manifest->decryptedManifestPath) == decryptedBefore);
}

void tst_IOSMergeWAFiles2iTunesBKThread::cancelAtTheCommit_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("afterCommit"); // the cancel is confirmed once the files are in place
    for (const int layout : { int(MbdbPlain), int(DbEncryptedWhole) }) {
        const char* name = layout == MbdbPlain ? "Manifest.mbdb" : "Manifest.db encrypted whole";
        QTest::newRow(qPrintable(QStringLiteral("%1, just before the commit").arg(QLatin1String(name))))
            << layout << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, just after the commit").arg(QLatin1String(name))))
            << layout << true;
    }
}

// A cancel confirmed at the last moment before the files and the manifest
// go into place leaves the folder byte for byte; one confirmed right after
// finds the job committed, which is how the flow knows to say it came too late.
void tst_IOSMergeWAFiles2iTunesBKThread::cancelAtTheCommit()
{
    QFETCH(int, layout);
    QFETCH(bool, afterCommit);
    Backup bk { Layout(layout) };
    const QString staging = bk.tmp.filePath(QStringLiteral("staged"));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/kik.sqlite"), QByteArray(5000, 'n')));
    QVERIFY(TestTools::writeFile(staging + QStringLiteral("/pic.jpg"), "a new picture"));
    const QList<Item> items {
        Item(kApp, staging + QStringLiteral("/kik.sqlite"), QStringLiteral("Documents/kik.sqlite"), true, false),
        Item(kGroup, staging + QStringLiteral("/pic.jpg"), QStringLiteral("attachments/new/pic.jpg"), false, false),
    };
    const QStringList before = folderState(bk.folder());
    QList<bool> calls;
    const auto unhook = qScopeGuard([] { TestSwitches::get().backupMergeCommit = nullptr; });
    const Run run = runJob(*bk.manifest, items, [&](HookedJob&, JobRecorder& progress) {
        TestSwitches::get().backupMergeCommit = [&calls, &progress, afterCommit](bool committed) {
            calls << committed;
            if (committed == afterCommit)
                progress.cancel();
        };
    });
    QVERIFY(run.cancelled);
    QCOMPARE(run.committed, afterCommit);
    QCOMPARE(run.messages, QStringList());
    if (!afterCommit) {
        QCOMPARE(calls, QList<bool> { false });
        QCOMPARE(folderState(bk.folder()), before);
        return;
    }
    QCOMPARE(calls, (QList<bool> { false, true }));
    QVERIFY(folderState(bk.folder()) != before);
    const QString id = MBDBParser::getFileHashName(kApp, QStringLiteral("Documents/kik.sqlite"));
    const MBDBParser::_MBDBItem record = MBDBParser::parse(*bk.open()).items.value(id);
    QCOMPARE(bk.plainData(record), QByteArray(5000, 'n'));
}

void tst_IOSMergeWAFiles2iTunesBKThread::writeFailuresAreTold_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("target");
    for (const auto& [name, layout] : { std::pair { "plain", DbPlain }, std::pair { "encrypted", DbEncryptedWhole } }) {
        for (const char* target : { "file size limit", "full disk", "read-only" })
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(name), QLatin1String(target))))
                << int(layout) << QString::fromLatin1(target);
    }
    // Room for the data file and the manifest's copy, none for SQLite's
    // journal: the change of the copy's rows fails.
    QTest::newRow("plain, full disk at the manifest's rows") << int(DbPlain) << QStringLiteral("full at rows");
}

// A write that the system refuses is told with its reason in the system's
// words and the path, never a function's name, and the backup stays as it
// was. A full disk is a small tmpfs and a read-only target a tmpfs mounted
// read-only (both need root, which CI has; elsewhere the folder's write
// permission is taken away instead); a file size limit (RLIMIT_FSIZE) runs
// anywhere.
void tst_IOSMergeWAFiles2iTunesBKThread::writeFailuresAreTold()
{
    QFETCH(int, layout);
    QFETCH(QString, target);
    const bool root = ::geteuid() == 0;
    const bool fullAtRows = target == QLatin1String("full at rows");
    if ((target == QLatin1String("full disk") || fullAtRows) && !root)
        QSKIP("a small file system of the test's own needs root (mount -t tmpfs)");

    QString mounted;
    const auto unmount = qScopeGuard([&mounted] {
        if (!mounted.isEmpty())
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
    });
    bool mountRefused = false;
    const auto prepare = [&](const QString& folder) {
        if (!root || target == QLatin1String("file size limit"))
            return;
        // Room for the fixture's backup, not for the store that is merged in.
        const char* size = fullAtRows ? "size=4m,mode=0755" : "size=512k,mode=0755";
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, size) != 0) {
            mountRefused = true;
            return;
        }
        mounted = folder;
    };
    Backup bk { Layout(layout), true, false, prepare };
    if (mountRefused)
        QSKIP("this system refuses to mount a tmpfs here, even to root");

    QString reason;
    const QString local = bk.tmp.filePath(QStringLiteral("staged/kik.sqlite"));
    if (fullAtRows) {
        // SQLite's own words: it tells a full disk so.
        reason = QStringLiteral("database or disk is full");
        QVERIFY(TestTools::writeFile(local, BackupFixtureCrypto::bytes(5000, 5)));
        const auto pages = [](qint64 bytes) { return (bytes + 4095) / 4096 * 4096; };
        const qint64 room = pages(5000) + pages(QFileInfo(bk.folder() + QStringLiteral("/Manifest.db")).size());
        struct statvfs fs
        {
        };
        QCOMPARE(::statvfs(QFile::encodeName(bk.folder()).constData(), &fs), 0);
        const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
        QVERIFY(free > room);
        QVERIFY(TestTools::writeFile(bk.tmp.filePath(QStringLiteral("bk/filler")), QByteArray(free - room, 'f')));
    } else if (target == QLatin1String("full disk")) {
        reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
    } else if (target == QLatin1String("read-only")) {
        if (root) {
            QCOMPARE(
                ::mount(nullptr, QFile::encodeName(mounted).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
            reason = QString::fromLocal8Bit(std::strerror(EROFS));
        } else {
            QDirIterator it(bk.folder(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            QStringList folders { bk.folder() };
            while (it.hasNext())
                folders << it.next();
            for (const QString& f : folders)
                QVERIFY(QFile::setPermissions(f, QFile::ReadOwner | QFile::ExeOwner));
            reason = QString::fromLocal8Bit(std::strerror(EACCES));
        }
    } else {
        reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    }

    if (!fullAtRows)
        QVERIFY(TestTools::writeFile(local, BackupFixtureCrypto::bytes(1 << 20, 5)));
    const QStringList before = folderState(bk.folder());

    rlimit oldLimit {};
    const bool limited = target == QLatin1String("file size limit");
    if (limited) {
        // A write past the limit fails with EFBIG instead of a signal.
        ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
        rlimit small = oldLimit;
        small.rlim_cur = 256 * 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const Run run = runJob(*bk.manifest, { Item(kApp, local, QStringLiteral("Documents/kik.sqlite"), true, false) });
    if (limited)
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);

    QCOMPARE(run.result, 0);
    QCOMPARE(run.messages.size(), 1);
    const QString message = run.messages.first();
    QVERIFY2(message.contains(reason), qPrintable(message));
    // The folder the user chose, never a file of ours in it (a temporary
    // name, a data file's hash) nor a statement of SQL.
    QVERIFY2(message.contains(QStringLiteral("backup folder ") + bk.folder() + QLatin1Char(':')), qPrintable(message));
    QVERIFY2(!message.contains(bk.folder() + QLatin1Char('/')), qPrintable(message));
    const QString ours = QString(message).remove(bk.folder());
    for (const char* internal : { ".part", ".new", "Files", "update ", "statement", "8e281be6657d4523" })
        QVERIFY2(!ours.contains(QLatin1String(internal), Qt::CaseInsensitive), qPrintable(message));
    QVERIFY2(!message.contains(QLatin1String("::")) && !message.contains(QLatin1String("Failure to write block"))
            && !message.contains(QLatin1String("Unknown error")),
        qPrintable(message));
    QCOMPARE(folderState(bk.folder()), before);
    if (fullAtRows)
        QVERIFY(QFile::remove(bk.tmp.filePath(QStringLiteral("bk/filler"))));
    if (!root && target == QLatin1String("read-only"))
        QFile::setPermissions(bk.folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void tst_IOSMergeWAFiles2iTunesBKThread::removalList()
{
    Backup bk { DbPlain };
    const Run run = runJob(*bk.manifest, {}, {},
        { Item(kGroup.toUpper(), QString(), QString(), false, false),
            Item(kApp, QString(), QStringLiteral("documents/PREFS"), false, false) });
    QCOMPARE(run.result, 1);
    QStringList left;
    for (const MBDBParser::_MBDBItem& r : MBDBParser::parse(*bk.manifest).items)
        left << r.domain.toString() + QLatin1Char('/') + r.relativePath.toString();
    left.sort();
    QCOMPARE(left,
        (QStringList { kApp + QStringLiteral("/"), kApp + QStringLiteral("/Documents"),
            kApp + QStringLiteral("/Documents/kik.sqlite") }));
}

void tst_IOSMergeWAFiles2iTunesBKThread::upperCaseFileIdRowIsUpdated()
{
    if (!TestTools::haveProgram(QStringLiteral("sqlite3")))
        QSKIP("sqlite3 is not installed (scripts/install-deps.sh installs it)");
    // A row whose stored fileID is the upper-case form of the one we compute:
    // the merge changes that row, not a row of the computed fileID.
    QTemporaryDir tmp;
    BackupFolderBuilder b(tmp.filePath(QStringLiteral("bk")));
    b.manifest = Manifest::Db;
    b.add(Entry::folder(kApp, QString()));
    b.add(Entry::folder(kApp, QStringLiteral("Documents")));
    const QString path = QStringLiteral("Documents/prefs.plist");
    const QString upper = MBDBParser::getFileHashName(kApp, path).toUpper();
    Entry prefs = Entry::file(kApp, path, "old prefs");
    prefs.storedFileId = upper;
    b.add(prefs);
    b.writeThrow();
    const QString local = tmp.filePath(QStringLiteral("prefs.plist"));
    const QByteArray contents("the new preferences");
    QVERIFY(TestTools::writeFile(local, contents));

    BackupManifest m(b.folder());
    m.readManifestInfo();
    const Run run = runJob(m, { Item(kApp, local, path, true, false) });
    QCOMPARE(run.result, 1);
    QCOMPARE(run.messages, QStringList());

    const QString db = b.folder() + QStringLiteral("/Manifest.db");
    QCOMPARE(TestTools::sqlite3Lines(db, QStringLiteral("select fileID from Files where relativePath='%1'").arg(path)),
        QStringList { upper });
    const MBDBParser::_MBDBItem record = MBDBParser::parse(m).items.value(MBDBParser::getFileHashName(kApp, path));
    QCOMPARE(record.size, qint64(contents.size()));
    QCOMPARE(record.digest.data, QCryptographicHash::hash(contents, QCryptographicHash::Sha1));
}

QTEST_GUILESS_MAIN(tst_IOSMergeWAFiles2iTunesBKThread)
#include "tst_IOSMergeWAFiles2iTunesBKThread.moc"
