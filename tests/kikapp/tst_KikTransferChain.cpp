// The road of a transfer, through the real libimobiledevice against the fake iPhone: back up two phones, open
// their backups, mirror Kik's containers, load them, write one phone's messages into the other's mirror, merge the
// changed files into its backup, trim the manifest and restore it onto the phone.

#include "backup/BackupManifest.h"
#include "backup/IOSMergeWAFiles2iTunesBKThread.h"
#include "chat/KikData.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/IOSMobileRestoreThread.h"
#include "foundation/AppSettings.h"
#include "foundation/Sqlite3DB.h"
#include "kikapp/IOSKikDb.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"
#include "kikapp/IOSRestoreKikMsgThread.h"
#include "resources/Catalogue.h"
#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupPhone.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace fakedevice;
using BackupFixture::BackupFolderBuilder;
using BackupFixture::Entry;

namespace {

const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");
const QString kOther = QStringLiteral("AppDomain-com.example.other");
const QString kHome = QStringLiteral("HomeDomain");
const QString kPurpleBuddy = QStringLiteral("Library/Preferences/com.apple.purplebuddy.plist");
const QString kKikUuid = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const QString kGroupUuid = QStringLiteral("5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D");
const QString kOtherUuid = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kSourceUdid = QStringLiteral("00008030-0000000000000A01");
const QString kTargetUdid = QStringLiteral("00008030-0000000000000B02");
const QString kCid = QStringLiteral("7d0c2b1a-5e4f-4a3b-9c8d-1e2f3a4b5c6d");
const QByteArray kPicture = "the picture's bytes";

// Python's sqlite3 and plistlib read a plain Manifest.db: every Files row with the protection class and the
// stored key of its MBFile archive.
const char* kManifestRows = R"(
import json, plistlib, sqlite3, sys
rows = []
for fid, dom, rel, flags, blob in sqlite3.connect(sys.argv[1]).execute(
        "select fileID, domain, relativePath, flags, file from Files order by domain, relativePath"):
    cls, key = 0, ""
    if blob:
        a = plistlib.loads(blob)
        o = a["$objects"]
        f = o[list(a["$top"].values())[0].data]
        cls = f.get("ProtectionClass", 0)
        k = f.get("EncryptionKey")
        if isinstance(k, plistlib.UID):
            v = o[k.data]
            key = bytes(v["NS.data"] if isinstance(v, dict) else v).hex()
    rows.append({"fileID": fid, "domain": dom, "path": rel, "flags": flags, "class": cls, "key": key})
print(json.dumps(rows))
)";

// One row of the Files table as the script prints it. A row without an archive blob keeps class 0
// and an empty key. storedKey is the raw value from the archive, with four bytes in front of the
// wrapped key; decryptedFile() skips them.
struct ManifestRow
{
    QString fileId;
    QString domain;
    QString path;
    int flags = 0;
    int protectionClass = 0;
    QByteArray storedKey;
};

// Runs the script with plainDb as its only argument and turns its JSON into rows. The database
// must already be decrypted. The script prints once, at its very end, so a run that fails leaves
// no JSON and the list comes back empty; chain() checks for that.
QList<ManifestRow> manifestRows(const QString& plainDb)
{
    const TestTools::ProcessResult r = TestTools::run(
        QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(kManifestRows), plainDb });
    if (r.exitCode != 0)
        qWarning("python3 could not read %s: %s", qPrintable(plainDb), r.err.constData());
    QList<ManifestRow> rows;
    for (const QJsonValue& v : QJsonDocument::fromJson(r.out).array()) {
        const QJsonObject o = v.toObject();
        // The key travels as hex because JSON cannot carry raw bytes.
        rows.append({ o.value(QStringLiteral("fileID")).toString(), o.value(QStringLiteral("domain")).toString(),
            o.value(QStringLiteral("path")).toString(), o.value(QStringLiteral("flags")).toInt(),
            o.value(QStringLiteral("class")).toInt(),
            QByteArray::fromHex(o.value(QStringLiteral("key")).toString().toLatin1()) });
    }
    return rows;
}

// Reduces a folder snapshot to one digest, so that two states of a backup compare as a single
// value. QMap iterates in key order, which makes the digest independent of the order in which the
// files were read.
QByteArray sha256(const QMap<QString, QByteArray>& snapshot)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it) {
        h.addData(it.key().toUtf8());
        // The zero byte ends the name and the content goes in as a fixed 32-byte digest, so a name
        // and its content cannot run together and give the digest of a different folder.
        h.addData(QByteArray(1, '\0'));
        h.addData(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256));
    }
    return h.result().toHex();
}

// One fake phone: Kik's two containers made by the mirror fixture, another app's file and the home-domain file,
// as the backup folder the phone uploads.
struct PhoneBackup
{
    QString udid;
    bool encrypted = false;
    std::unique_ptr<BackupFolderBuilder> builder;
    // Filled by make() for folder entries as well as files; chain() also uses its keys to look for
    // the other app's IDs.
    QHash<QString, QString> devicePaths; // fileID -> the file's path on the phone

    // Reads the builder, so it may be called only after make(). A plain phone has no keybag and
    // gives an empty password.
    QByteArray password() const { return builder->keybag ? builder->keybag->password : QByteArray(); }

    // mirror: the root that a MirrorBuilder filled with the group container.
    void make(const QString& folder, const QString& mirror, bool encrypt)
    {
        encrypted = encrypt;
        builder = std::make_unique<BackupFolderBuilder>(folder);
        builder->manifest = BackupFixture::Manifest::Db;
        // Its Manifest.plist says of the phone what the phone's lockdown says.
        PhoneSpec spec;
        // udid must be set before make() is called, since the backup's info is derived from it
        // here.
        spec.udid = udid;
        builder->info = BackupPhone::infoOf(spec);
        builder->statusPlistTime = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
        // Kik's store and its side files lie in the group container; Kik's own note in the app container.
        KikBackupFixture::addMirror(*builder, mirror, kGroup);
        builder->add(Entry::folder(kApp, QString()));
        builder->add(Entry::folder(kApp, QStringLiteral("Documents")));
        // A file of protection class 4 beside the class-3 ones, as phones have: the merge reuses a key of each.
        Entry note = Entry::file(kApp, QStringLiteral("Documents/app-note.txt"), "Kik's own note");
        note.protectionClass = 4;
        builder->add(note);
        builder->add(Entry::folder(kOther, QString()));
        builder->add(Entry::file(kOther, QStringLiteral("secret.txt"), "another app's secret"));
        builder->add(Entry::file(
            kHome, kPurpleBuddy, KikFixture::plistBytes(QVariantMap { { QStringLiteral("SetupDone"), true } }, false)));
        // The keybag is handed over after the last entry is added and before anything is written,
        // so the folder on disk is written in its encrypted form from the start.
        if (encrypt)
            builder->encryptWith(BackupFixtureCrypto::Keybag::standard());
        builder->writeThrow();
        // The folder on the phone for each domain used above. The UUIDs are the ones init() gives
        // the installation proxy, so a path the phone names lies in the container of a listed app.
        static const QHash<QString, QString> roots {
            { kApp, QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kKikUuid },
            { kGroup, QStringLiteral("/private/var/mobile/Containers/Shared/AppGroup/") + kGroupUuid },
            { kOther, QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kOtherUuid },
            { kHome, QStringLiteral("/private/var/mobile") },
        };
        // The key is the file ID because that is the name under which the file lies in the backup
        // folder. Documents/app-note.txt of the app domain thus maps to
        // /private/var/mobile/Containers/Data/Application/, the Kik UUID and the same relative
        // path.
        for (const Entry& e : builder->entries)
            devicePaths.insert(BackupFixture::fileId(e.domain, e.relativePath),
                roots.value(e.domain) + QLatin1Char('/') + e.relativePath);
    }

    // Answers which path the phone names for an uploaded file. The last segment of a path like
    // ab/ab12 is looked up as a file ID; a name that is no ID, such as Manifest.db, gets a path
    // under /var/.backup/ instead, which belongs to no app.
    QString devicePath(const QString& relativePath) const
    {
        const QString name = relativePath.section(QLatin1Char('/'), -1);
        return devicePaths.value(name, QStringLiteral("/var/.backup/") + relativePath);
    }
};

// A merge that can be made to break at a chosen item. The exception leaves beforeItem() as a real
// error would, so the job's own handling of it is what the test sees. The default of 0 is the
// setting for a merge that is meant to succeed, as chain() uses it.
class FailingMerge : public IOSMergeWAFiles2iTunesBKThread
{
public:
    using IOSMergeWAFiles2iTunesBKThread::IOSMergeWAFiles2iTunesBKThread;
    int failAt = 0;

protected:
    void beforeItem(int index) override
    {
        if (index == failAt)
            throw std::runtime_error("injected failure in the merge");
    }
};

} // namespace

class tst_KikTransferChain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void chain_data();
    void chain();
    void failureKeepsTheBackup_data();
    void failureKeepsTheBackup();

private:
    // The phone is backed up, its backup opened (unlocked with the password remembered for it), Kik mirrored and
    // loaded. Returns the opened backup.
    std::unique_ptr<BackupManifest> loadPhone(
        const PhoneBackup& phone, QSharedPointer<IOSDevice>& device, KikData& data);
    // Both phones loaded, the source's messages written into the target's mirror: the staged items.
    void prepare(bool encrypted);
    // Works on targetBackup and items, so prepare() must have succeeded first; trim() and
    // restore() follow in that order.
    JobRun merge(int failAt = 0);
    void trim();
    JobRun restore(const QVariant& finalCode = 0, const QString& description = QString());
    // The backup thread puts each phone's backup into the shared temporary folder under its UDID.
    QString targetFolder() const { return iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(kTargetUdid); }
    QByteArray decryptedFile(const QByteArray& data, const ManifestRow& row) const;

    // The declaration order matters: members are destroyed in reverse, so the services go before
    // the fake device they were built on, and the temporary folder goes last. cleanup() keeps the
    // same dependency by hand.
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<FakeMobileBackup2> mb2;
    std::unique_ptr<FakeInstallationProxy> ip;
    std::unique_ptr<FakeAfc> afc;

    // The builders stay alive for the whole test because they hold the keybag and the manifest
    // key, which restore(), decryptedFile() and chain() need to read what the phone received.
    PhoneBackup sourcePhone, targetPhone;
    QSharedPointer<IOSDevice> source, target;
    KikData sourceData, targetData;
    std::unique_ptr<BackupManifest> sourceBackup, targetBackup;
    // Staged by prepare() and read by merge().
    QList<IOSMergeWAFiles2iTunesBKThread::_Item> items;
    int restoredCount = -1;
};

// A skip in initTestCase() skips every test of the class, so a machine without the two tools
// reports no failures.
void tst_KikTransferChain::initTestCase()
{
    for (const char* tool : { "sqlite3", "python3" }) {
        if (!TestTools::haveProgram(QLatin1String(tool)))
            QSKIP("sqlite3 and python3 judge the files the phone received (scripts/install-deps.sh installs them)");
    }
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
    // The backup service keeps one home-domain file by a fixed ID. If the fixture's path hashed to
    // another ID, loadPhone() would find that file dropped and every test would fail there with a
    // less direct message.
    QCOMPARE(BackupFixture::fileId(kHome, kPurpleBuddy), QString::fromLatin1(FakeBackup2ToolHook::kPurpleBuddyFileId));
}

// Builds a new fake device with its services and a new temporary folder for each data row, so no
// row sees the state of another.
void tst_KikTransferChain::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    fake = std::make_unique<FakeDevice>(tmp->path());
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    // The address is exported once the device has started and before a job runs, so that the
    // library connects to the fake.
    fake->exportAddress();
    mb2 = std::make_unique<FakeMobileBackup2>(*fake);
    ip = std::make_unique<FakeInstallationProxy>(*fake);
    // The group container is listed beside the app's own one, because Kik's store lies in the
    // group and only the note in the app container.
    FakeApp kik;
    kik.bundleId = QStringLiteral("com.kik.chat");
    kik.container = QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kKikUuid;
    kik.groupContainers.insert(QStringLiteral("group.com.kik.chat"),
        QStringLiteral("/private/var/mobile/Containers/Shared/AppGroup/") + kGroupUuid);
    FakeApp other;
    other.bundleId = QStringLiteral("com.example.other");
    other.container = QStringLiteral("/private/var/mobile/Containers/Data/Application/") + kOtherUuid;
    ip->setApps({ kik, other });
    QDir().mkpath(tmp->filePath(QStringLiteral("afc")));
    afc = std::make_unique<FakeAfc>(tmp->filePath(QStringLiteral("afc")));
    afc->install(*fake);
    AppSettings::setTransferTutorialUrl(QString());
    AppSettings::setLockdownHelpUrl(QString());
    // The UDIDs are the same in every row, so a backup left by an earlier row would lie exactly
    // where this one writes its own.
    iosbackup_clear_temp(QStringLiteral("kik"));
}

// The device is checked and stopped while its services still exist. The opened backups and loaded
// data are dropped next, then the services, the device and at last the folder.
void tst_KikTransferChain::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake->stop();
    sourceBackup.reset();
    targetBackup.reset();
    sourceData = KikData();
    targetData = KikData();
    items.clear();
    mb2.reset();
    ip.reset();
    afc.reset();
    fake.reset();
    tmp.reset();
}

// Takes one phone from attaching to loaded messages. The QVERIFY macros return without a value and
// do not fit a function that returns a pointer, so each failing step warns or simply returns null,
// and prepare() turns the null into a test failure.
std::unique_ptr<BackupManifest> tst_KikTransferChain::loadPhone(
    const PhoneBackup& phone, QSharedPointer<IOSDevice>& device, KikData& data)
{
    PhoneSpec spec;
    spec.udid = phone.udid;
    // The attached phone must announce the same encryption as the folder it is going to upload;
    // the opened backup is compared with it below.
    spec.willEncrypt = phone.encrypted;
    fake->attach(spec);
    device = QSharedPointer<IOSDevice>::create();
    device->udid = phone.udid;
    device->productVersion = spec.productVersion;
    // This stands for the remembered password: it unlocks the backup below and is handed to the
    // restore job later.
    device->passcode = QString::fromUtf8(phone.password());

    // The lambda holds phone by reference and is called while the backup runs. The phones are
    // members of the test, so they outlive the script.
    mb2->setScript(FakeMobileBackup2::backupScript(
        phone.builder->folder(), phone.udid, [&phone](const QString& rel) { return phone.devicePath(rel); }));
    {
        JobRecorder progress;
        IOSMobileBackupThread job(false, device, false, QStringLiteral("kik"), progress, nullptr);
        job.bundleIds.append(QStringLiteral("com.kik.chat"));
        const JobRun r = progress.runShown(job);
        // The fake side may still be finishing when the job has returned, so the folder is looked
        // at only after the service has come to rest.
        mb2->waitIdle(20000);
        if (r.result != 1)
            qWarning("backup of %s: %s", qPrintable(phone.udid), qPrintable(r.messages.join(QLatin1Char('\n'))));
        if (r.result != 1)
            return nullptr;
    }
    const QString folder = iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(phone.udid);
    // The backup service kept Kik's files and the fixed home-domain file, and nothing of the other app.
    for (const Entry& e : phone.builder->entries) {
        if (e.kind != Entry::File)
            continue;
        // A backup stores a file under the first two characters of its ID and then the full ID,
        // for example ab/ab12.
        const bool kept
            = QFileInfo::exists(folder + QLatin1Char('/') + BackupFixture::fileId(e.domain, e.relativePath).left(2)
                + QLatin1Char('/') + BackupFixture::fileId(e.domain, e.relativePath));
        // True for both kinds of mistake: a file of the other app that was kept, and any other
        // file that was dropped. For secret.txt, kept is false and the right side true, so the
        // check passes.
        if (kept == (e.domain == kOther)) {
            qWarning("backup of %s: %s/%s %s", qPrintable(phone.udid), qPrintable(e.domain), qPrintable(e.relativePath),
                kept ? "kept" : "dropped");
            return nullptr;
        }
    }

    auto backup = std::make_unique<BackupManifest>(folder);
    try {
        // The order is fixed: the manifest info tells whether the backup is encrypted, the
        // password then unlocks it, and only after that can its contents be parsed.
        backup->readManifestInfo();
        // The password is tried only on an encrypted backup, since the short-circuit skips the
        // call for a plain one.
        if (backup->info.IsEncrypted != phone.encrypted
            || (backup->info.IsEncrypted && !backup->setPasscodeNoUIThrow(device->passcode)))
            return nullptr;
        backup->parseInfo();
    } catch (const std::exception& e) {
        qWarning("opening the backup of %s: %s", qPrintable(phone.udid), e.what());
        return nullptr;
    }

    JobRecorder progress;
    IOSLoadKikFromiTunesThread job(backup.get(), progress, device->cacheDir().absolutePath(), nullptr);
    const JobRun r = progress.runShown(job);
    // A result of 1 alone is not enough: the job must also have found Kik and mirrored it to the
    // folder that IOSKikDb opens next.
    if (r.result != 1 || !job.found || job.kikDir != device->kikRootDir()) {
        qWarning("mirror of %s: %s", qPrintable(phone.udid), qPrintable(r.messages.join(QLatin1Char('\n'))));
        return nullptr;
    }
    try {
        IOSKikDb db(device->kikRootDir());
        db.loadDataThrow(data);
    } catch (const std::exception& e) {
        qWarning("loading %s: %s", qPrintable(phone.udid), e.what());
        return nullptr;
    }
    return backup;
}

// Its checks return only from this function and not from the calling test, so each caller must ask
// currentTestFailed() before it goes on.
void tst_KikTransferChain::prepare(bool encrypted)
{
    // The source phone: a message the target has too, a text to a new partner and a picture.
    {
        KikFixture::MirrorBuilder b(tmp->filePath(QStringLiteral("files/source")));
        // The two phones use different core names, s9 here and c1 on the target. Files that kept
        // the source's name would end up in a folder where chain() does not look.
        b.core = QStringLiteral("s9");
        b.addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
        b.addUser(2, QStringLiteral("carl_z@talk.kik.com"), QStringLiteral("Carl"));
        b.addChat(10, 1, 6.0e8);
        b.addChat(11, 2, 6.0e8);
        // The target has a message with this same stanza ID. It is the duplicate that must not
        // appear twice in the final store.
        b.addMessage(100, 1, 6.0e8, QVariant(), QStringLiteral("hello Ann")).stanzaId = QStringLiteral("own-1");
        b.addMessage(101, 2, 6.0e8 + 60, QVariant(), QStringLiteral("hi Carl")).stanzaId = QStringLiteral("new-1");
        b.addMessage(102, 2, 6.0e8 + 120).stanzaId = QStringLiteral("new-2");
        // The content ID ties the picture's parts together: the attachment row, the description,
        // the metadata archive and the content file all carry it.
        b.addAttachment(1, 102, kCid);
        // Pairs of chat and message. Message 102, the picture, is linked to chat 10, which is
        // Ann's, so chain() expects new-2 under her name and only new-1 under Carl's.
        b.chatMessages = { { 10, 100 }, { 11, 101 }, { 10, 102 } };
        b.writeThrow();
        KikFixture::Description d;
        d.appId = QStringLiteral("com.kik.ext.gallery");
        d.strings = { { QStringLiteral("file-url"), QStringLiteral("https://files.example.test/picture") } };
        b.writeDescriptionThrow(kCid, d.toPlist(kCid));
        b.writeMetadataArchiveThrow(
            kCid, QStringLiteral("com.kik.ext.gallery"), QStringLiteral("https://files.example.test/picture"));
        b.writeContentFileThrow(kCid, kPicture);
    }
    // The target phone: Ann's chat with its one message.
    {
        KikFixture::MirrorBuilder b(tmp->filePath(QStringLiteral("files/target")));
        b.core = QStringLiteral("c1");
        b.addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
        b.addChat(10, 1, 6.0e8);
        b.addMessage(100, 1, 6.0e8, QVariant(), QStringLiteral("hello Ann")).stanzaId = QStringLiteral("own-1");
        b.chatMessages = { { 10, 100 } };
        b.writeThrow();
    }
    sourcePhone = PhoneBackup();
    targetPhone = PhoneBackup();
    // The UDID comes before make(), which writes it into the backup's info.
    sourcePhone.udid = kSourceUdid;
    sourcePhone.make(
        tmp->filePath(QStringLiteral("phones/source")), tmp->filePath(QStringLiteral("files/source")), encrypted);
    targetPhone.udid = kTargetUdid;
    targetPhone.make(
        tmp->filePath(QStringLiteral("phones/target")), tmp->filePath(QStringLiteral("files/target")), encrypted);

    // The phones are attached and backed up one after the other through the same fake device. The
    // target comes second and is the phone the restore then talks to.
    sourceBackup = loadPhone(sourcePhone, source, sourceData);
    QVERIFY(sourceBackup);
    QCOMPARE(sourceData.messages().size(), 3);
    targetBackup = loadPhone(targetPhone, target, targetData);
    QVERIFY(targetBackup);
    QCOMPARE(targetData.messages().size(), 1);

    JobRecorder progress;
    // Writes all of the source's messages into the target's mirror on disk. The target's backup
    // itself is still unchanged afterwards; merge() brings the changes into it.
    IOSRestoreKikMsgThread job(target, sourceData.messages(), progress, nullptr);
    job.noUpload = false;
    const JobRun r = progress.runShown(job);
    QCOMPARE(r.result, 1);
    QVERIFY(!r.cancelled);
    // Copied out because the job ends with this function while merge() needs the list later.
    items = job.uploadItems;
    restoredCount = job.restoredMsgCount;
    // The count covers all three source messages, including the one the target already had, so it
    // is no count of new rows.
    QCOMPARE(restoredCount, 3);
}

JobRun tst_KikTransferChain::merge(int failAt)
{
    JobRecorder progress;
    FailingMerge job(*targetBackup, items, progress, nullptr);
    job.failAt = failAt;
    return progress.runShown(job);
}

// Writes the reduced manifest under its own name beside the backup's Manifest.db. It is limited to
// Kik's two domains, yet chain() also expects the fixed home-domain file in it. It has to run
// after merge(), or the files added there would be missing from the list.
void tst_KikTransferChain::trim()
{
    targetBackup->saveManifestDbAsThrow(
        false, { kApp, kGroup }, targetFolder() + QStringLiteral("/Manifest-kik.db"), nullptr);
}

// The phone asks for Manifest.db, then for every file the manifest it got names.
JobRun tst_KikTransferChain::restore(const QVariant& finalCode, const QString& description)
{
    const QByteArray manifestKey = targetPhone.encrypted ? targetPhone.builder->manifestKey : QByteArray();
    const QString work = tmp->filePath(QStringLiteral("phone-manifest.db"));
    // Drops what the two backups recorded, so that the record read later describes the restore
    // alone.
    mb2->clearRecord();
    mb2->setScript({ Mb2Step::download({ kTargetUdid + QStringLiteral("/Manifest.db") }, 10.0),
        Mb2Step::then([=](const Mb2Record& seen) -> QList<Mb2Step> {
            // This step builds its answer from what the phone has received so far. Without exactly
            // one file there is no manifest to read, and the phone reports an error instead of
            // asking for more.
            if (seen.sentFiles.size() != 1)
                return { Mb2Step::finalReport(1, QStringLiteral("no manifest")) };
            QByteArray bytes = seen.sentFiles.first().data;
            // An encrypted backup's manifest is itself encrypted, and the phone must open it
            // before it can query it.
            if (!manifestKey.isEmpty())
                bytes = BackupFixtureCrypto::aesCbc(manifestKey, QByteArray(), bytes, false);
            TestTools::writeFile(work, bytes);
            QStringList paths;
            try {
                Sqlite3DB db;
                db.openThrow(work, 1);
                // Flag 1 marks files; folders have no content to ask for. The order by ID is also
                // the order of the sorted path list in chain(), because each path begins with the
                // UDID and the start of the same ID.
                Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select fileID from Files where flags = 1 order by fileID"));
                while (c.moveNext()) {
                    const QString id = c.getText(QStringLiteral("fileID"));
                    paths.append(kTargetUdid + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id);
                }
            } catch (const std::exception& e) {
                // The script goes on with the paths it has so far, and the comparison of sent and
                // listed files in chain() then fails.
                qWarning("the phone could not read its manifest: %s", e.what());
            }
            return { Mb2Step::download(paths, 50.0), Mb2Step::finalReport(finalCode, description) };
        }) });

    JobRecorder progress;
    IOSMobileRestoreThread job(false, target, iosbackup_temp_dir(QStringLiteral("kik")), false, progress, nullptr);
    // The job reads this file, while the phone still asks for it as Manifest.db.
    job.manifestDbName = QStringLiteral("Manifest-kik.db");
    if (targetBackup->info.IsEncrypted)
        job.setBackupPasscode(target->passcode);
    const JobRun r = progress.runShown(job);
    // Lets the fake phone finish its script, so that the record is complete when the caller reads
    // it.
    mb2->waitIdle(20000);
    return r;
}

// Undoes the backup's file encryption in two steps: the class key from the keybag unwraps the
// file's own key, and that key decrypts the content. Failures come back as text in angle brackets,
// so that a failed comparison shows which step went wrong.
QByteArray tst_KikTransferChain::decryptedFile(const QByteArray& data, const ManifestRow& row) const
{
    if (!targetPhone.encrypted)
        return data;
    const BackupFixtureCrypto::ClassKey* classKey = targetPhone.builder->keybag->classKey(row.protectionClass);
    // With four bytes or fewer there is nothing behind the prefix to unwrap.
    if (!classKey || row.storedKey.size() <= 4)
        return QByteArray("<no key>");
    const QByteArray fileKey = BackupFixtureCrypto::aesUnwrap(classKey->key, row.storedKey.mid(4));
    return fileKey.isEmpty() ? QByteArray("<key does not unwrap>")
                             : BackupFixtureCrypto::aesCbc(fileKey, QByteArray(), data, false);
}

void tst_KikTransferChain::chain_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// Runs the whole transfer and judges it by what the phone received, not by the files the program
// left behind: first the manifest, then the set of files, then their decrypted contents.
void tst_KikTransferChain::chain()
{
    QFETCH(bool, encrypted);
    prepare(encrypted);
    if (QTest::currentTestFailed())
        return;
    const JobRun merged = merge();
    QCOMPARE(merged.result, 1);
    QCOMPARE(merged.messages, QStringList());
    trim();
    const JobRun restored = restore();
    QCOMPARE(restored.result, 1);
    QCOMPARE(restored.messages, QStringList());

    // The phone got the trimmed manifest for Manifest.db, then exactly the files it lists, as they lie in the backup.
    const Mb2Record rec = mb2->record();
    QCOMPARE(rec.request, QStringLiteral("Restore"));
    QVERIFY(rec.scriptDone);
    QVERIFY(rec.sentFiles.size() > 1);
    QCOMPARE(rec.sentFiles.first().path, kTargetUdid + QStringLiteral("/Manifest.db"));
    QCOMPARE(rec.sentFiles.first().data, TestTools::readFile(targetFolder() + QStringLiteral("/Manifest-kik.db")));
    QByteArray manifest = rec.sentFiles.first().data;
    if (encrypted) {
        // A readable SQLite header here would mean that the trimmed manifest of an encrypted
        // backup went out in the clear.
        QVERIFY(!manifest.startsWith("SQLite format 3"));
        manifest = BackupFixtureCrypto::aesCbc(targetPhone.builder->manifestKey, QByteArray(), manifest, false);
    }
    const QString plain = tmp->filePath(QStringLiteral("received-manifest.db"));
    QVERIFY(TestTools::writeFile(plain, manifest));
    const QList<ManifestRow> rows = manifestRows(plain);
    QVERIFY(!rows.isEmpty());

    QHash<QString, ManifestRow> byPath; // domain + "/" + path
    QStringList listed;
    for (const ManifestRow& row : rows) {
        // The other app's domain must not show up even as a name in the manifest.
        QVERIFY2(row.domain == kApp || row.domain == kGroup || row.domain == kHome, qPrintable(row.domain));
        byPath.insert(row.domain + QLatin1Char('/') + row.path, row);
        if (row.flags == 1)
            listed.append(kTargetUdid + QLatin1Char('/') + row.fileId.left(2) + QLatin1Char('/') + row.fileId);
    }
    listed.sort();
    QStringList sent;
    QHash<QString, QByteArray> sentData;
    for (const Mb2SentFile& f : rec.sentFiles.mid(1)) {
        QCOMPARE(f.endCode, 0);
        sent.append(f.path);
        sentData.insert(f.path, f.data);
        // The recorded path begins with the UDID, so it resolves directly inside the temporary
        // folder that holds the backups.
        QCOMPARE(f.data, TestTools::readFile(iosbackup_temp_dir(QStringLiteral("kik")).absoluteFilePath(f.path)));
    }
    // Equal lists rule out a missing file, an extra one and one sent twice.
    QCOMPARE(sent, listed);
    // Picks the other app's entries by their container path and searches for their IDs in the
    // recorded traffic as well as among the sent names.
    for (const QString& id : targetPhone.devicePaths.keys()) {
        if (targetPhone.devicePaths.value(id).contains(kOtherUuid))
            QVERIFY2(!rec.rawFromComputer.contains(id.toLatin1()) && !sent.join(QLatin1Char(' ')).contains(id),
                qPrintable(id));
    }
    QVERIFY(byPath.contains(kHome + QLatin1Char('/') + kPurpleBuddy));

    // Follows a file the way the phone would: from domain and path to its manifest row, from the
    // row's ID to the sent bytes, and from there to the plain content.
    auto received = [&](const QString& domainPath) -> QByteArray {
        if (!byPath.contains(domainPath))
            return QByteArray("<not in the manifest>");
        const ManifestRow& row = byPath.value(domainPath);
        const QString path = kTargetUdid + QLatin1Char('/') + row.fileId.left(2) + QLatin1Char('/') + row.fileId;
        if (!sentData.contains(path))
            return QByteArray("<not sent>");
        return decryptedFile(sentData.value(path), row);
    };

    // Kik's store, decrypted, holds the new messages once beside the phone's own, each in its partner's chat.
    const QString prefix = kGroup + QStringLiteral("/cores/private/c1/");
    const QString store = tmp->filePath(QStringLiteral("received-kik.sqlite"));
    QVERIFY(TestTools::writeFile(store, received(prefix + QStringLiteral("kik.sqlite"))));
    QCOMPARE(
        TestTools::sqlite3Lines(store, QStringLiteral("pragma integrity_check")), QStringList { QStringLiteral("ok") });
    // Each message is joined to its chat through the link table. The last column counts the links,
    // so a message put into a chat twice would show 2.
    QCOMPARE(TestTools::sqlite3Lines(store,
                 QStringLiteral("select m.ZSTANZAID, u.ZJID, count(*) from ZKIKMESSAGE m join Z_2MESSAGES l on "
                                "l.Z_5MESSAGES = m.Z_PK join ZKIKCHAT c on c.Z_PK = l.Z_2CHAT join ZKIKUSER u on "
                                "u.Z_PK = c.ZUSER group by m.Z_PK order by m.ZSTANZAID")),
        (QStringList { QStringLiteral("new-1|carl_z@talk.kik.com|1"), QStringLiteral("new-2|ann_x@talk.kik.com|1"),
            QStringLiteral("own-1|ann_x@talk.kik.com|1") }));
    // The joined query leaves out messages without a chat, so the bare count is needed too: three
    // from the source and one on the target, less the shared own-1, make three.
    QCOMPARE(TestTools::sqlite3Lines(store, QStringLiteral("select count(*) from ZKIKMESSAGE")),
        QStringList { QStringLiteral("3") });

    // The picture's side files came along, under the target's own data folder.
    QCOMPARE(received(prefix + QStringLiteral("content_manager/data_cache/") + kCid), kPicture);
    const QByteArray description = received(prefix + QStringLiteral("attachments/") + kCid);
    // The binary property list signature shows that the file was decrypted properly and still has
    // its format.
    QVERIFY2(description.startsWith("bplist00"), description.constData());
    QVERIFY(description.contains(kCid.toLatin1()));
    const QByteArray archive = received(prefix + QStringLiteral("content_manager/metadata_cache/") + kCid);
    QVERIFY2(archive.startsWith("bplist00"), archive.constData());
    QVERIFY(archive.contains("NSKeyedArchiver"));
    // What the phone had stays: its app container's note.
    QCOMPARE(received(kApp + QStringLiteral("/Documents/app-note.txt")), QByteArray("Kik's own note"));
}

// The last column says whether the target's backup folder must be gone after the failure. Of these
// cases only error 205 makes the restore delete it.
void tst_KikTransferChain::failureKeepsTheBackup_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("merge fails") << false << QStringLiteral("merge") << false;
    QTest::newRow("merge fails, encrypted") << true << QStringLiteral("merge") << false;
    QTest::newRow("restore fails") << false << QStringLiteral("MBErrorDomain/211 not enough space") << false;
    QTest::newRow("restore fails with 205") << false << QStringLiteral("MBErrorDomain/205 restore failed") << true;
}

// Breaks the chain at one step and compares digests of the backup folder from before and after. A
// failed merge must leave the folder as the phone's backup made it, a failed restore as merge()
// and trim() left it.
void tst_KikTransferChain::failureKeepsTheBackup()
{
    QFETCH(bool, encrypted);
    QFETCH(QString, failure);
    QFETCH(bool, deleted);
    prepare(encrypted);
    if (QTest::currentTestFailed())
        return;
    if (failure == QLatin1String("merge")) {
        const QByteArray before = sha256(TestTools::snapshot(targetFolder()));
        // The failure comes at item 2 and not at the first one, and the folder must still have the
        // same digest.
        const JobRun r = merge(2);
        QCOMPARE(r.result, 0);
        QCOMPARE(r.messages.size(), 1);
        QVERIFY2(r.messages.first().contains(QLatin1String("injected failure in the merge")),
            qPrintable(r.messages.first()));
        QCOMPARE(sha256(TestTools::snapshot(targetFolder())), before);
        return;
    }
    QCOMPARE(merge().result, 1);
    trim();
    // Taken after trim(), so the digest includes the merged files and Manifest-kik.db, which a
    // failed restore must leave in place.
    const QByteArray before = sha256(TestTools::snapshot(targetFolder()));
    // The phone ends with an error code and the row's text. The user has to see that text in
    // exactly one message.
    const JobRun r = restore(105, failure);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.messages.size(), 1);
    QVERIFY2(r.messages.first().contains(failure), qPrintable(r.messages.first()));
    if (deleted)
        QVERIFY(!QFileInfo::exists(targetFolder()));
    else
        QCOMPARE(sha256(TestTools::snapshot(targetFolder())), before);
}

// The jobs need only a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_KikTransferChain)
#include "tst_KikTransferChain.moc"
