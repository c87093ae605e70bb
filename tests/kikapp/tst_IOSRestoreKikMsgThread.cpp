/*
 * Runs IOSRestoreKikMsgThread against a mirrored phone store and checks what it leaves behind:
 * rows, side files, staged upload items and the reports shown to the user. A test builds a Target,
 * writes its mirror with writeThrow, adds source messages, then calls run or runInDialog, which
 * copy the job's count and items back into the Target. The results are read by outside tools,
 * sqlite3 for the store and Python's plistlib for property lists, so the job's own reading code
 * does not judge its writing. Failure and cancel tests compare full dumps of the store from before
 * and after the run.
 */
#include "kikapp/IOSRestoreKikMsgThread.h"

#include "chat/KikData.h"
#include "device/IOSDevice.h"
#include "foundation/ProgressForm.h"
#include "foundation/Sqlite3DB.h"
#include "resources/Catalogue.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikFixture.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <functional>
#include <optional>

using Item = IOSMergeWAFiles2iTunesBKThread::_Item;
using KikFixture::MirrorBuilder;

namespace {

// Domains that staged items are filed under. Target::domain picks between them by whether the
// mirror has a core, and a phone before iOS 8 gets the app domain in either case.
const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");
// Stands in front of the job's error texts. It holds dots, which are special in a pattern, so a
// regular expression built from it has to escape it first.
const QString kPrefix = QStringLiteral("Please restart your phone to try again.<br/><br/>");

// Python's plistlib as the judge of a property list file: the whole tree as
// JSON (UIDs, data and reals marked), and for a keyed archive the dictionary
// it decodes to, found through "$top" and the UIDs alone.
const char* kPlistToJson = R"(
import json, plistlib, sys
def c(v):
    if isinstance(v, plistlib.UID): return {"uid": v.data}
    if isinstance(v, (bytes, bytearray)): return {"data": bytes(v).hex()}
    if isinstance(v, bool): return {"bool": v}
    if isinstance(v, float): return {"real": v}
    if isinstance(v, dict): return {k: c(x) for k, x in v.items()}
    if isinstance(v, list): return [c(x) for x in v]
    return v
raw = open(sys.argv[1], "rb").read()
d = plistlib.loads(raw)
out = {"binary": raw.startswith(b"bplist00"), "raw": c(d)}
if isinstance(d, dict) and "$top" in d:
    o = d["$objects"]
    root = o[d["$top"]["$0"].data]
    out["decoded"] = {o[k.data]: c(o[v.data]) for k, v in zip(root["NS.keys"], root["NS.objects"])}
    out["keys"] = list(d.keys())
print(json.dumps(out))
)";

// Returns the script's output for the file at path. If Python fails, its output does not parse and
// the result is an empty object, so the caller's comparison fails; the warning then carries
// Python's own error text.
QJsonObject plistJson(const QString& path)
{
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(kPlistToJson), path });
    if (r.exitCode != 0)
        qWarning("python3 could not read %s: %s", qPrintable(path), r.err.constData());
    return QJsonDocument::fromJson(r.out).object();
}

// Has the same shape the script gives a plistlib.UID, so expected and real trees compare directly.
QJsonObject uid(int n) { return QJsonObject { { QStringLiteral("uid"), n } }; }

// The keyed archive of the metadata cache with the three texts at 8, 10 and 12.
QJsonArray archiveObjects(const QString& contentId, const QString& appId, const QString& fileUrl)
{
    // Key and value pair up by position: "fileURL" stands at 6, the fifth key, and so belongs to
    // the fifth value UID, 12, where fileUrl stands. Moving an entry means changing these ranges
    // too.
    QJsonArray keys, objects;
    for (int i = 2; i <= 7; ++i)
        keys.append(uid(i));
    for (int i = 8; i <= 13; ++i)
        objects.append(uid(i));
    return QJsonArray {
        QStringLiteral("$null"),
        QJsonObject { { QStringLiteral("NS.keys"), keys }, { QStringLiteral("NS.objects"), objects },
            { QStringLiteral("$class"), uid(14) } },
        QStringLiteral("contentID"),
        QStringLiteral("data"),
        QStringLiteral("appID"),
        QStringLiteral("state"),
        QStringLiteral("fileURL"),
        QStringLiteral("progress"),
        contentId,
        QJsonObject { { QStringLiteral("data"), QString() } },
        appId,
        1,
        fileUrl,
        QJsonObject { { QStringLiteral("real"), 1.0 } },
        QJsonObject {
            { QStringLiteral("$classes"), QJsonArray { QStringLiteral("NSDictionary"), QStringLiteral("NSObject") } },
            { QStringLiteral("$classname"), QStringLiteral("NSDictionary") } },
    };
}

// Wraps the object table in the outer dictionary of the archive. "$0" points at entry 1, the
// dictionary in which the script starts decoding.
QJsonObject archiveTop(const QJsonArray& objects)
{
    return QJsonObject { { QStringLiteral("$top"), QJsonObject { { QStringLiteral("$0"), uid(1) } } },
        { QStringLiteral("$objects"), objects }, { QStringLiteral("$version"), 100000 },
        { QStringLiteral("$archiver"), QStringLiteral("NSKeyedArchiver") } };
}

// Joins the output lines into one string, so that rows of a query, or a whole .dump, can be
// compared in a single QCOMPARE.
QString one(const QString& dbPath, const QString& sql)
{
    return TestTools::sqlite3Lines(dbPath, sql).join(QLatin1Char('\n'));
}

// Flattens each item to domain|local|relative|overwrite|class4. A failed list comparison then
// prints readable text, and the order of the items counts as well as their content.
QStringList describe(const QList<Item>& items)
{
    QStringList out;
    for (const Item& i : items)
        out << QStringLiteral("%1|%2|%3|%4|%5")
                   .arg(i.domain, i.localFile, i.relativePath)
                   .arg(i.overwrite ? 1 : 0)
                   .arg(i.class4 ? 1 : 0);
    return out;
}

// Builds the expected counterpart of a describe line. The last field is fixed at 0, so a
// comparison also demands that class4 is not set.
QString item(const QString& domain, const QString& local, const QString& relative, bool overwrite)
{
    return QStringLiteral("%1|%2|%3|%4|0").arg(domain, local, relative).arg(overwrite ? 1 : 0);
}

// The job with a hook after each message's progress report.
class HookedJob : public IOSRestoreKikMsgThread
{
public:
    using IOSRestoreKikMsgThread::IOSRestoreKikMsgThread;
    // May stay empty; afterMessageProgress then does nothing.
    std::function<void(int)> hook;

protected:
    void afterMessageProgress(int index) override
    {
        if (hook)
            hook(index);
    }
};

// A target device with its mirror, and the chats of a source data set.
struct Target
{
    // Fills the builder but writes no file, so a test has to call writeThrow before it runs the
    // job. The phone starts with one user (ann, key 1), her chat (key 10) and one message (key
    // 100, stanza id "old-1"). Passing no core puts the store into the app container instead of
    // the group container.
    explicit Target(const QString& version = QStringLiteral("12.4"), std::optional<QString> core = QStringLiteral("c1"))
    {
        device = QSharedPointer<IOSDevice>::create();
        // A new id per Target keeps the devices of different tests apart.
        device->udid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        device->productVersion = version;
        builder.emplace(device->kikRootDir().absolutePath());
        builder->core = core;
        builder->addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
        builder->addChat(10, 1, 6.0e8);
        builder->addMessage(100, 1, 6.0e8, QVariant(), QStringLiteral("old")).stanzaId = QStringLiteral("old-1");
        // The link row is separate from the message row; without it the message would belong to no
        // chat.
        builder->chatMessages.append({ 10, 100 });
    }

    // Ends with a slash, so callers append relative names directly.
    QString data() const { return builder->dataDir() + QLatin1Char('/'); }
    QString store() const { return builder->storePath(); }
    QString prefix() const { return builder->dataPrefix(); }
    // Holds for iOS 8 and later; transfer overrides it for its iOS 7 row.
    QString domain() const { return builder->core ? kGroup : kApp; }
    QString attachment(const QString& cid) const { return data() + QStringLiteral("attachments/") + cid; }
    QString metadata(const QString& cid) const
    {
        return data() + QStringLiteral("content_manager/metadata_cache/") + cid;
    }

    _KikUser* user(const QString& jid)
    {
        auto* u = new _KikUser;
        u->id = source.p()->users.size() + 1;
        u->jid = jid;
        u->display_name = jid.section(QLatin1Char('_'), 0, 0);
        source.p()->users.insert(u->id, u);
        return u;
    }
    // u may be null, which makes a chat without a partner.
    _KikChat* chat(_KikUser* u)
    {
        auto* c = new _KikChat;
        c->id = source.p()->chats.size() + 1;
        c->user = u;
        source.p()->chats.insert(c->id, c);
        return c;
    }
    // Adds a message to the source and to the list handed to the job, in call order. c may be
    // null; the message is then in no chat's list. cid and withAttachment are independent, so a
    // test can make a message with only one half of an attachment. The content path stays unset
    // until the caller assigns it.
    _KikMessage* message(_KikChat* c, const QString& uid, const QString& cid = QString(), bool withAttachment = false)
    {
        auto* m = new _KikMessage;
        m->id = source.p()->messages.size() + 1;
        m->uid = uid;
        m->chat = c;
        m->body = QStringLiteral("text of ") + uid;
        // One minute per id keeps the times distinct and in order of creation: id 1 gets 10:01, id
        // 2 gets 10:02.
        m->ts = QDateTime(QDate(2021, 3, 1), QTime(10, 0), Qt::UTC).addSecs(m->id * 60);
        m->content_id = cid;
        if (withAttachment) {
            m->app_id = QStringLiteral("com.kik.ext.gallery");
            m->attachment.insert(
                QStringLiteral("string:file-url"), QStringLiteral("https://files.example.test/") + cid);
        }
        if (c)
            c->messages.append(m);
        source.p()->messages.insert(m->id, m);
        messages.append(m);
        return m;
    }
    // A content file of the source's mirror.
    QString content(const QString& name, const QByteArray& bytes)
    {
        const QString path = sourceDir.filePath(name);
        TestTools::writeFile(path, bytes);
        return path;
    }

    // Runs the job to its end without a window; its reports are read as the
    // dialog would show them.
    JobRun run(const std::function<void(HookedJob&, JobRecorder&)>& setUp = {})
    {
        JobRecorder progress;
        HookedJob job(device, messages, progress, nullptr);
        job.noUpload = noUpload;
        // With an empty list job.chats is left alone, and each message goes to the chat it points
        // to itself.
        if (!chats.isEmpty())
            job.chats = KikMessageChats(chats);
        // Runs after the fields are set and before the job starts, so a test can still change them
        // or install a hook.
        if (setUp)
            setUp(job, progress);
        // A job that does not end leaves count and items as they were, so after a first run count
        // is still -1 and cannot be mistaken for a run that moved nothing.
        if (!JobRecorder::runToEnd(job)) {
            qWarning("the transfer job did not end");
            return JobRun();
        }
        // The job is local to this call, so its results are copied out for the checks that follow.
        count = job.restoredMsgCount;
        items = job.uploadItems;
        return progress.asShown(QStringLiteral("Transfer"));
    }

    // Runs the job behind its real progress dialog, as the flow does; setUp
    // queues the answers of the real windows it is to see.
    JobRun runInDialog(const std::function<void(HookedJob&, ProgressForm&, ModalWatcher&)>& setUp)
    {
        ProgressForm form(QStringLiteral("Transfer"), nullptr);
        HookedJob job(device, messages, form, nullptr);
        job.noUpload = noUpload;
        if (!chats.isEmpty())
            job.chats = KikMessageChats(chats);
        ModalWatcher watcher;
        // The answers are queued before the job starts, because a modal box would otherwise wait
        // for a click that does not come.
        setUp(job, form, watcher);
        const JobRun r = runJobInForm(job, form, watcher);
        count = job.restoredMsgCount;
        items = job.uploadItems;
        return r;
    }

    QSharedPointer<IOSDevice> device;
    // Optional because it can be built only once the device exists, from the device's Kik folder.
    std::optional<MirrorBuilder> builder;
    KikData source;
    QTemporaryDir sourceDir;
    // Plain pointers to objects that source holds; a test may swap the list for a chat's own one,
    // as messageInTwoChats does.
    QList<_KikMessage*> messages;
    QList<_KikChat*> chats; // the chats the messages were taken from; none: their own
    // Copied into the job before it starts, so it has to be set before run or runInDialog.
    bool noUpload = false;
    int count = -1;
    QList<Item> items;
};

} // namespace

class tst_IOSRestoreKikMsgThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void templateResource();
    void transfer_data();
    void transfer();
    void emptyList();
    void messagesWithoutChatOrUser();
    void sideFilesAndRowsAlreadyThere();
    void refusedContentId();
    void companionsOfTheStore();
    void storeInWalMode();
    void failingInsert();
    void cancelInTheFifth();
    void missingStore();
    void sideFileCannotBeCreated();
    void noUpload();
    void messageInTwoChats_data();
    void messageInTwoChats();
};

// A skip here skips the whole class, since without the two tools no result could be judged. The
// shown texts are compared in English, hence the catalogue.
void tst_IOSRestoreKikMsgThread::initTestCase()
{
    for (const char* tool : { "sqlite3", "python3" }) {
        if (!TestTools::haveProgram(QLatin1String(tool)))
            QSKIP("sqlite3 and python3 judge the written files (scripts/install-deps.sh installs them)");
    }
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
}

// Checks the template archive built into the program. Apart from the two sample texts, its tree
// must equal the one archiveObjects describes, which is also the shape transfer expects in a
// written metadata file.
void tst_IOSRestoreKikMsgThread::templateResource()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("template.plist"));
    QFile res(QStringLiteral(":res/ios_meta_cache_demo.plist"));
    QVERIFY(res.open(QIODevice::ReadOnly));
    // Python needs a real path and cannot open a Qt resource, so the bytes go to a temporary file
    // first.
    QVERIFY(TestTools::writeFile(path, res.readAll()));

    const QJsonObject j = plistJson(path);
    QVERIFY(j.value(QStringLiteral("binary")).toBool());
    QJsonObject raw = j.value(QStringLiteral("raw")).toObject();
    QJsonArray objects = raw.value(QStringLiteral("$objects")).toArray();
    // Also guards the fixed indexes 8 and 12 used below.
    QCOMPARE(objects.size(), 15);
    // Our own samples stand at 8 and 12: a content id and a web address.
    const QString sampleId = objects.at(8).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                 .match(sampleId)
                 .hasMatch(),
        qPrintable(sampleId));
    QVERIFY(objects.at(12).toString().startsWith(QLatin1String("https://")));
    // The samples are put back into the expected tree, so the comparison covers everything else:
    // key order, UIDs, class entry and the real-number type of the progress value.
    QCOMPARE(
        raw, archiveTop(archiveObjects(sampleId, QStringLiteral("com.kik.ext.gallery"), objects.at(12).toString())));
}

// The rows settle which domain the items get. Only the iOS 7 row turns a group container into the
// app domain; a phone with no known version is treated like a newer one and keeps the group
// domain.
void tst_IOSRestoreKikMsgThread::transfer_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("groupCore");
    QTest::addColumn<bool>("appDomainForAll"); // a target before iOS 8

    QTest::newRow("group container, iOS 12") << QStringLiteral("12.4.1") << true << false;
    QTest::newRow("app container, iOS 8") << QStringLiteral("8.0") << false << false;
    QTest::newRow("group container, iOS 7") << QStringLiteral("7.1.2") << true << true;
    QTest::newRow("group container, no version") << QString() << true << false;
}

// Three messages: a text into a chat the target has, a picture with its
// content file into a new chat, and a picture whose content file is missing.
void tst_IOSRestoreKikMsgThread::transfer()
{
    QFETCH(QString, version);
    QFETCH(bool, groupCore);
    QFETCH(bool, appDomainForAll);

    Target t(version, groupCore ? std::optional<QString>(QStringLiteral("c1")) : std::nullopt);
    t.builder->writeThrow();
    _KikChat* ann = t.chat(t.user(QStringLiteral("ann_x@talk.kik.com")));
    _KikChat* bob = t.chat(t.user(QStringLiteral("bob_y@talk.kik.com")));
    const QString cid2 = QStringLiteral("2a1b0c3d-0000-4000-8000-000000000002");
    const QString cid3 = QStringLiteral("2a1b0c3d-0000-4000-8000-000000000003");
    t.message(ann, QStringLiteral("m1"));
    _KikMessage* m2 = t.message(bob, QStringLiteral("m2"), cid2, true);
    m2->content_path = t.content(QStringLiteral("picture.jpg"), "JPEG bytes");
    _KikMessage* m3 = t.message(bob, QStringLiteral("m3"), cid3, true);
    // The path is set but no file is there, which differs from a message with no path at all.
    m3->content_path = t.sourceDir.filePath(QStringLiteral("gone.jpg"));

    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.statuses, QStringList { QStringLiteral("Transferring messages to iPhone...") });
    QCOMPARE(run.texts,
        (QStringList { QStringLiteral("Progress:0%"), QStringLiteral("Messages: 1/3"), QStringLiteral("Messages: 2/3"),
            QStringLiteral("Messages: 3/3") }));
    // Whole percent, rounded down: 1 of 3 gives 33, 2 of 3 gives 66. The leading 0 is the opening
    // report.
    QCOMPARE(run.percents, (QList<int> { 0, 33, 66, 100 }));
    QCOMPARE(t.count, 3);

    // Each message linked to the chat of its partner; bob is new.
    const QString s = t.store();
    QCOMPARE(one(s,
                 QStringLiteral("select m.ZSTANZAID, u.ZJID from ZKIKMESSAGE m join Z_2MESSAGES l on "
                                "l.Z_5MESSAGES = m.Z_PK join ZKIKCHAT c on c.Z_PK = l.Z_2CHAT join ZKIKUSER u on "
                                "u.Z_PK = c.ZUSER order by m.ZSTANZAID")),
        QStringLiteral("m1|ann_x@talk.kik.com\nm2|bob_y@talk.kik.com\nm3|bob_y@talk.kik.com\n"
                       "old-1|ann_x@talk.kik.com"));
    // Ann's chat was found by her jid and reused; only bob's was added.
    QCOMPARE(one(s, QStringLiteral("select count(*) from ZKIKCHAT")), QStringLiteral("2"));
    QCOMPARE(one(s, QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));

    // The upload domain can differ from where the store lies in the mirror: on iOS 7 the group
    // container's files go out under the app domain.
    const QString d = appDomainForAll ? kApp : t.domain();
    const QString p = t.prefix();
    // Each message stages its description, content and metadata in that order, and the store comes
    // last. Without a content file only the description goes out, so the third message has one
    // item. Side files do not replace what the phone has, while the store must.
    QCOMPARE(describe(t.items),
        (QStringList {
            item(d, t.attachment(cid2), p + QStringLiteral("attachments/") + cid2, false),
            item(d, m2->content_path, p + QStringLiteral("content_manager/data_cache/") + cid2, false),
            item(d, t.metadata(cid2), p + QStringLiteral("content_manager/metadata_cache/") + cid2, false),
            item(d, t.attachment(cid3), p + QStringLiteral("attachments/") + cid3, false),
            item(d, s, p + QStringLiteral("kik.sqlite"), true),
        }));

    // The side files, as another reader sees them.
    const QJsonObject desc = plistJson(t.attachment(cid2));
    QVERIFY(desc.value(QStringLiteral("binary")).toBool());
    QCOMPARE(desc.value(QStringLiteral("raw")).toObject().value(QStringLiteral("id")).toString(), cid2);
    QVERIFY(QFileInfo(t.attachment(cid3)).size() > 0);
    const QJsonObject meta = plistJson(t.metadata(cid2));
    QVERIFY(meta.value(QStringLiteral("binary")).toBool());
    const QString url = QStringLiteral("https://files.example.test/") + cid2;
    // The raw tree proves the layout of the archive; the decoded form below proves that a reader
    // following the UIDs gets the right value for each key.
    QCOMPARE(meta.value(QStringLiteral("raw")).toObject(),
        archiveTop(archiveObjects(cid2, QStringLiteral("com.kik.ext.gallery"), url)));
    QCOMPARE(meta.value(QStringLiteral("decoded")).toObject(),
        (QJsonObject { { QStringLiteral("contentID"), cid2 },
            { QStringLiteral("data"), QJsonObject { { QStringLiteral("data"), QString() } } },
            { QStringLiteral("appID"), QStringLiteral("com.kik.ext.gallery") }, { QStringLiteral("state"), 1 },
            { QStringLiteral("fileURL"), url },
            { QStringLiteral("progress"), QJsonObject { { QStringLiteral("real"), 1.0 } } } }));
    QVERIFY(!QFileInfo::exists(t.metadata(cid3)));
    // Content files are staged from where they lie, never copied.
    QVERIFY(QDir(t.data() + QStringLiteral("content_manager/data_cache")).isEmpty());
}

// Nothing to transfer is still a success: the folders are made, the chats are re-ordered and the
// store is staged.
void tst_IOSRestoreKikMsgThread::emptyList()
{
    Target t;
    t.builder->writeThrow();
    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.texts, QStringList { QStringLiteral("Progress:0%") }); // the opening report only
    QCOMPARE(t.count, 0);
    QCOMPARE(
        describe(t.items), QStringList { item(kGroup, t.store(), t.prefix() + QStringLiteral("kik.sqlite"), true) });
    // The re-ordering pass ran: the chat's only message became its last one.
    QCOMPARE(one(t.store(), QStringLiteral("select quote(ZLASTMESSAGE) from ZKIKCHAT where Z_PK=10")),
        QStringLiteral("100"));
    for (const char* folder : { "attachments", "content_manager/data_cache", "content_manager/metadata_cache" })
        QVERIFY2(QFileInfo(t.data() + QLatin1String(folder)).isDir(), folder);
}

// Such messages are passed over without an error. They count for the progress but not for
// restoredMsgCount, and leave neither rows nor files, although their attachments are complete.
void tst_IOSRestoreKikMsgThread::messagesWithoutChatOrUser()
{
    Target t;
    t.builder->writeThrow();
    const QString cid = QStringLiteral("cid-x");
    t.message(nullptr, QStringLiteral("no chat"), cid, true)->content_path = t.content(QStringLiteral("a"), "x");
    t.message(t.chat(nullptr), QStringLiteral("no user"), cid, true)->content_path
        = t.content(QStringLiteral("b"), "y");
    const QString before
        = one(t.store(), QStringLiteral("select count(*) from ZKIKMESSAGE; select count(*) from ZKIKUSER"));

    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    QCOMPARE(run.percents, (QList<int> { 0, 50, 100 }));
    QCOMPARE(t.count, 0);
    QCOMPARE(
        describe(t.items), QStringList { item(kGroup, t.store(), t.prefix() + QStringLiteral("kik.sqlite"), true) });
    QCOMPARE(one(t.store(), QStringLiteral("select count(*) from ZKIKMESSAGE; select count(*) from ZKIKUSER")), before);
    // Both messages use the same content id, so this one check covers the two of them.
    QVERIFY(!QFileInfo::exists(t.attachment(cid)));
}

// A message the store already has, side files already in the mirror (full,
// empty), two messages sharing one content id, a missing content file with an
// archive in the mirror, and messages with only half an attachment.
void tst_IOSRestoreKikMsgThread::sideFilesAndRowsAlreadyThere()
{
    Target t(QStringLiteral("9.3"), std::nullopt);
    t.builder->writeThrow();
    const QString a = QStringLiteral("cid-a"), b = QStringLiteral("cid-b"), c = QStringLiteral("cid-c"),
                  d = QStringLiteral("cid-d");
    t.builder->writeDataFileThrow(QStringLiteral("attachments/") + a, "old description");
    t.builder->writeDataFileThrow(QStringLiteral("content_manager/metadata_cache/") + a, "old archive");
    t.builder->writeDataFileThrow(QStringLiteral("content_manager/metadata_cache/") + c, "archive of c");
    t.builder->writeDataFileThrow(QStringLiteral("attachments/") + d, QByteArray());

    _KikChat* ann = t.chat(t.user(QStringLiteral("ann_x@talk.kik.com")));
    const QString file = t.content(QStringLiteral("f"), "content");
    t.message(ann, QStringLiteral("old-1"), a, true)->content_path = file;
    t.message(ann, QStringLiteral("b1"), b, true)->content_path = file;
    t.message(ann, QStringLiteral("b2"), b, true)->content_path = file;
    // An empty content file is treated like an absent one: only the description of c is staged,
    // and the archive already in the mirror is neither changed nor sent.
    t.message(ann, QStringLiteral("c1"), c, true)->content_path = t.content(QStringLiteral("empty"), QByteArray());
    t.message(ann, QStringLiteral("d1"), d, true);
    t.message(ann, QStringLiteral("id only"), QStringLiteral("cid-e"), false)->content_path = file;
    t.message(ann, QStringLiteral("data only"), QString(), true)->content_path = file;

    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    // Counts messages handled, not rows added. "old-1" is among the seven although it was in the
    // store before.
    QCOMPARE(t.count, 7);
    const QString s = t.store();
    QCOMPARE(one(s, QStringLiteral("select count(*) from ZKIKMESSAGE where ZSTANZAID='old-1'")), QStringLiteral("1"));
    // One old row plus six new ones; the message already there was recognised by its stanza id.
    QCOMPARE(one(s, QStringLiteral("select count(*) from ZKIKMESSAGE")), QStringLiteral("7"));
    QCOMPARE(one(s, QStringLiteral("select count(*) from Z_2MESSAGES where Z_2CHAT=10")), QStringLiteral("7"));

    // Existing side files that are not empty are kept byte for byte, yet they are still staged
    // below.
    QCOMPARE(TestTools::readFile(t.attachment(a)), QByteArray("old description"));
    QCOMPARE(TestTools::readFile(t.metadata(a)), QByteArray("old archive"));
    QCOMPARE(TestTools::readFile(t.metadata(c)), QByteArray("archive of c"));
    // An empty description counts as not there and is written anew.
    QVERIFY(QFileInfo(t.attachment(d)).size() > 0);
    QVERIFY(!QFileInfo::exists(t.attachment(QStringLiteral("cid-e"))));

    const QString p = QStringLiteral("Documents/");
    auto desc = [&](const QString& cid) {
        return item(kApp, t.attachment(cid), p + QStringLiteral("attachments/") + cid, false);
    };
    auto data = [&](const QString& cid) {
        return item(kApp, file, p + QStringLiteral("content_manager/data_cache/") + cid, false);
    };
    auto meta = [&](const QString& cid) {
        return item(kApp, t.metadata(cid), p + QStringLiteral("content_manager/metadata_cache/") + cid, false);
    };
    // The two messages sharing b stage its three files twice; the list is not cleared of
    // duplicates. The messages with half an attachment add nothing, which leaves 3 + 3 + 3 + 1 + 1
    // items and the store.
    QCOMPARE(describe(t.items),
        (QStringList { desc(a), data(a), meta(a), desc(b), data(b), meta(b), desc(b), data(b), meta(b), desc(c),
            desc(d), item(kApp, s, p + QStringLiteral("kik.sqlite"), true) }));
}

// A content id becomes a file name, so one that would lead out of its folder gets no side files.
// The message itself is still transferred and counted.
void tst_IOSRestoreKikMsgThread::refusedContentId()
{
    Target t;
    t.builder->writeThrow();
    _KikChat* ann = t.chat(t.user(QStringLiteral("ann_x@talk.kik.com")));
    t.message(ann, QStringLiteral("evil"), QStringLiteral("../escaped"), true)->content_path
        = t.content(QStringLiteral("f"), "content");
    // Must be set before the run. It also makes the test fail if the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no side files.*\\.\\./escaped")));
    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    QCOMPARE(t.count, 1);
    QCOMPARE(
        one(t.store(), QStringLiteral("select count(*) from ZKIKMESSAGE where ZSTANZAID='evil'")), QStringLiteral("1"));
    QCOMPARE(
        describe(t.items), QStringList { item(kGroup, t.store(), t.prefix() + QStringLiteral("kik.sqlite"), true) });
    // These are the places the id would have reached: "attachments/../escaped" is "escaped" in the
    // data folder, and from either cache folder it is "content_manager/escaped".
    QVERIFY(!QFileInfo::exists(t.data() + QStringLiteral("escaped")));
    QVERIFY(!QFileInfo::exists(t.data() + QStringLiteral("content_manager/escaped")));
}

// SQLite keeps the write-ahead log and its index while another connection
// reads the store; both then travel with the store, after it.
void tst_IOSRestoreKikMsgThread::companionsOfTheStore()
{
    Target t;
    t.builder->writeThrow();
    t.message(t.chat(t.user(QStringLiteral("ann_x@talk.kik.com"))), QStringLiteral("m1"));
    Sqlite3DB other;
    other.openThrow(t.store(), 2);
    QString error;
    // The SELECT inside BEGIN holds a read transaction open. The job's connection is then not the
    // last one to close, so SQLite cannot remove the log.
    QCOMPARE(other.exec(QStringLiteral("PRAGMA journal_mode=WAL; BEGIN; SELECT count(*) FROM ZKIKMESSAGE;"), error), 0);

    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    QVERIFY(QFileInfo(t.store() + QStringLiteral("-wal")).size() > 0);
    const QString p = t.prefix();
    QCOMPARE(describe(t.items),
        (QStringList { item(kGroup, t.store(), p + QStringLiteral("kik.sqlite"), true),
            item(kGroup, t.store() + QStringLiteral("-shm"), p + QStringLiteral("kik.sqlite-shm"), true),
            item(kGroup, t.store() + QStringLiteral("-wal"), p + QStringLiteral("kik.sqlite-wal"), true) }));
    // The reader ends its transaction and closes before the store is checked from outside.
    QCOMPARE(other.exec(QStringLiteral("COMMIT"), error), 0);
    other.close();
    QCOMPARE(
        one(t.store(), QStringLiteral("select count(*) from ZKIKMESSAGE where ZSTANZAID='m1'")), QStringLiteral("1"));
}

void tst_IOSRestoreKikMsgThread::storeInWalMode()
{
    // Kik's store in WAL mode as a phone leaves it, a table still only in its WAL. Closed by the job, the store
    // holds everything, and it is staged with empty side files that take the place of the old ones.
    Target t;
    t.builder->writeThrow();
    t.message(t.chat(t.user(QStringLiteral("ann_x@talk.kik.com"))), QStringLiteral("m1"));
    // Keyed by the suffix of the file name; the empty suffix is the store itself.
    QMap<QString, QByteArray> asLeft; // the store's files while it was open
    {
        Sqlite3DB kik;
        kik.openThrow(t.store(), 2);
        QString error;
        // Automatic checkpoints are switched off so that the new table stays in the log and is not
        // moved into the main file.
        QCOMPARE(kik.exec(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE "
                                         "wal_only(x); INSERT INTO wal_only VALUES (7);"),
                     error),
            0);
        // Read while the connection is still open: closing the last one would carry the log into
        // the store and delete both side files.
        for (const QString& suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") })
            asLeft.insert(suffix, TestTools::readFile(t.store() + suffix));
    }
    // Puts the saved bytes back after the connection has closed, which recreates the state of a
    // store that was not closed properly.
    for (auto it = asLeft.cbegin(); it != asLeft.cend(); ++it)
        QVERIFY(TestTools::writeFile(t.store() + it.key(), it.value()));
    QVERIFY(asLeft.value(QStringLiteral("-wal")).size() > 0);

    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    const QString p = t.prefix();
    // The side files are staged although they are empty, and with overwrite set. An old log left
    // beside the new store would not belong to it.
    QCOMPARE(describe(t.items),
        (QStringList { item(kGroup, t.store(), p + QStringLiteral("kik.sqlite"), true),
            item(kGroup, t.store() + QStringLiteral("-shm"), p + QStringLiteral("kik.sqlite-shm"), true),
            item(kGroup, t.store() + QStringLiteral("-wal"), p + QStringLiteral("kik.sqlite-wal"), true) }));
    for (const QString& suffix : { QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        const QFileInfo side(t.store() + suffix);
        QVERIFY2(side.isFile() && side.size() == 0, qPrintable(side.filePath()));
    }
    // The store alone holds the table of the old WAL and the message.
    QTemporaryDir alone;
    // The store is copied without its side files, so whatever the queries find must lie in the
    // main file.
    QVERIFY(QFile::copy(t.store(), alone.filePath(QStringLiteral("kik.sqlite"))));
    QCOMPARE(one(alone.filePath(QStringLiteral("kik.sqlite")), QStringLiteral("select x from wal_only")),
        QStringLiteral("7"));
    QCOMPARE(one(alone.filePath(QStringLiteral("kik.sqlite")),
                 QStringLiteral("select count(*) from ZKIKMESSAGE where ZSTANZAID='m1'")),
        QStringLiteral("1"));
}

// A failed insert in the middle of the list must undo the whole run, including bob's new user and
// chat and the four messages before it.
void tst_IOSRestoreKikMsgThread::failingInsert()
{
    Target t;
    t.builder->writeThrow();
    // The trigger lets m1 to m4 through and aborts on m5. It is created before the dump is taken,
    // so both dumps contain it.
    one(t.store(),
        QStringLiteral("create trigger fail_fifth before insert on ZKIKMESSAGE when NEW.ZSTANZAID = 'm5' "
                       "begin select raise(abort, 'injected failure'); end"));
    _KikChat* bob = t.chat(t.user(QStringLiteral("bob_y@talk.kik.com")));
    for (int i = 1; i <= 10; ++i)
        t.message(bob, QStringLiteral("m%1").arg(i), QStringLiteral("cid-%1").arg(i), true)->content_path
            = t.content(QStringLiteral("f%1").arg(i), "content");
    const QString before = one(t.store(), QStringLiteral(".dump"));

    const JobRun run = t.run();
    QCOMPARE(run.result, 0);
    QCOMPARE(run.messages.size(), 1);
    const QRegularExpression shown(
        QRegularExpression::escape(kPrefix) + QStringLiteral("A write failed on the database file .*injected failure"));
    QVERIFY2(shown.match(run.messages.first()).hasMatch(), qPrintable(run.messages.first()));
    // The statement is for the day log, not for the user.
    QVERIFY2(!run.messages.first().contains(QStringLiteral("ZKIKMESSAGE")), qPrintable(run.messages.first()));
    QVERIFY(!run.texts.contains(QStringLiteral("Messages: 6/10")));
    // Nothing of the run reached the store; the side files of the first four stay.
    QCOMPARE(one(t.store(), QStringLiteral(".dump")), before);
    for (int i = 1; i <= 4; ++i) {
        QVERIFY(QFileInfo(t.attachment(QStringLiteral("cid-%1").arg(i))).size() > 0);
        QVERIFY(QFileInfo(t.metadata(QStringLiteral("cid-%1").arg(i))).size() > 0);
    }
    // The fifth insert failed before its description was made, so a message's row comes before its
    // side files.
    QVERIFY(!QFileInfo::exists(t.attachment(QStringLiteral("cid-5"))));
}

// A cancel is undone like an error: the messages already inserted, bob and his chat are all gone
// from the store afterwards.
void tst_IOSRestoreKikMsgThread::cancelInTheFifth()
{
    Target t;
    t.builder->writeThrow();
    _KikChat* bob = t.chat(t.user(QStringLiteral("bob_y@talk.kik.com")));
    for (int i = 1; i <= 10; ++i)
        t.message(bob, QStringLiteral("m%1").arg(i));
    const QString before = one(t.store(), QStringLiteral(".dump"));

    const JobRun run = t.run([](HookedJob& job, JobRecorder& progress) {
        // During the fifth message the user confirms a cancel.
        job.hook = [&progress](int index) {
            if (index == 5)
                progress.cancel();
        };
    });
    QCOMPARE(run.result, 0);
    QVERIFY(run.cancelled);
    // A cancel ends the job without a word.
    QCOMPARE(run.messages, QStringList());
    // The cancel takes effect before the next message is reported.
    QVERIFY(!run.texts.contains(QStringLiteral("Messages: 6/10")));
    QCOMPARE(one(t.store(), QStringLiteral(".dump")), before);
}

// The job must report the absent store and not let SQLite create an empty one in its place. The
// folders are made before the store is opened, so they exist even after this failure.
void tst_IOSRestoreKikMsgThread::missingStore()
{
    Target t;
    t.builder->writeThrow();
    QVERIFY(QFile::remove(t.store()));
    t.message(t.chat(t.user(QStringLiteral("ann_x@talk.kik.com"))), QStringLiteral("m1"));
    const JobRun run = t.run();
    QCOMPARE(run.result, 0);
    QCOMPARE(run.messages.size(), 1);
    QVERIFY2(run.messages.first().contains(kPrefix + QStringLiteral("Opening failed on the database file")),
        qPrintable(run.messages.first()));
    QVERIFY(!QFileInfo::exists(t.store()));
    QVERIFY(QFileInfo(t.data() + QStringLiteral("content_manager/metadata_cache")).isDir());
}

// The description's place is a link into a folder that does not exist, so
// the file cannot be created (also for root); the box names the path's end.
void tst_IOSRestoreKikMsgThread::sideFileCannotBeCreated()
{
    Target t;
    t.builder->writeThrow();
    // 42 characters, long enough to fill most of the 50 that the message shows.
    const QString cid = QStringLiteral("0123456789abcdef0123456789abcdef0123456789");
    // The link needs its folder, which the job would otherwise make only during the run.
    QDir().mkpath(t.data() + QStringLiteral("attachments"));
    QVERIFY(QFile::link(t.sourceDir.filePath(QStringLiteral("no/such/folder")), t.attachment(cid)));
    t.message(t.chat(t.user(QStringLiteral("ann_x@talk.kik.com"))), QStringLiteral("m1"), cid, true);
    // The message's row was inserted by the time the file fails, so the dump at the end shows that
    // the insert was taken back.
    const QString before = one(t.store(), QStringLiteral(".dump"));

    // The error box is kept as a picture for review.
    bool shot = false;
    const JobRun run = t.runInDialog([&shot](HookedJob&, ProgressForm&, ModalWatcher& watcher) {
        watcher.pressButton(QMessageBox::Ok, [&shot](QWidget* box) {
            const QString dir = qEnvironmentVariable("VM_SCREENSHOT_DIR");
            // Without the variable no picture is taken and shot stays false, which the check after
            // the run accepts. With it set, a picture that cannot be saved fails the test.
            shot = !dir.isEmpty() && QDir().mkpath(dir)
                && box->grab().save(dir + QStringLiteral("/transfer_side_file_error.png"));
        });
    });
    QCOMPARE(run.result, 0);
    QCOMPARE(run.messages.size(), 1);
    QVERIFY(shot || qEnvironmentVariableIsEmpty("VM_SCREENSHOT_DIR"));
    const QString path = t.attachment(cid);
    // Ensures that more than 30 characters are cut off, so the check that the front part is absent
    // has something to find.
    QVERIFY(path.size() > 80);
    // "attachments/" and the id make 54 characters, so the last 50 start inside the folder name:
    // "chments/" followed by the whole id.
    const QString expected = kPrefix + QStringLiteral("can not create ") + path.right(50) + QStringLiteral(". ");
    QVERIFY2(run.messages.first().contains(expected), qPrintable(run.messages.first()));
    QVERIFY2(!run.messages.first().contains(path.left(path.size() - 50)), qPrintable(run.messages.first()));
    QCOMPARE(one(t.store(), QStringLiteral(".dump")), before);
}

// The flag only empties the upload list. The row and side files are written to the mirror as
// usual, and the message is counted.
void tst_IOSRestoreKikMsgThread::noUpload()
{
    Target t;
    t.builder->writeThrow();
    const QString cid = QStringLiteral("cid-1");
    t.message(t.chat(t.user(QStringLiteral("ann_x@talk.kik.com"))), QStringLiteral("m1"), cid, true)->content_path
        = t.content(QStringLiteral("f"), "content");
    t.noUpload = true;
    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    QCOMPARE(t.count, 1);
    QVERIFY(t.items.isEmpty());
    QVERIFY(QFileInfo(t.attachment(cid)).size() > 0);
    QVERIFY(QFileInfo(t.metadata(cid)).size() > 0);
    QCOMPARE(
        one(t.store(), QStringLiteral("select count(*) from ZKIKMESSAGE where ZSTANZAID='m1'")), QStringLiteral("1"));
}

// Message m3 is listed by both chats. The whole source gives it two links; Bob's list gives it
// one, to bob, though the message itself points to ann's chat.
void tst_IOSRestoreKikMsgThread::messageInTwoChats_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("links"); // stanza id|partner, in order
    QTest::newRow("a whole source") << "source"
                                    << "m1|ann_x@talk.kik.com\nm2|bob_y@talk.kik.com\nm3|ann_x@talk.kik.com\n"
                                       "m3|bob_y@talk.kik.com\nold-1|ann_x@talk.kik.com";
    QTest::newRow("Bob's list") << "bob"
                                << "m2|bob_y@talk.kik.com\nm3|bob_y@talk.kik.com\nold-1|ann_x@talk.kik.com";
}

// Kik's store can link one message to several chats: transferred from a
// chat's list it goes into that chat, from a whole source into every chat of
// the source that lists it.
void tst_IOSRestoreKikMsgThread::messageInTwoChats()
{
    QFETCH(QString, from);
    QFETCH(QString, links);
    Target t;
    t.builder->writeThrow();
    _KikChat* ann = t.chat(t.user(QStringLiteral("ann_x@talk.kik.com")));
    _KikChat* bob = t.chat(t.user(QStringLiteral("bob_y@talk.kik.com")));
    t.message(ann, QStringLiteral("m1"));
    t.message(bob, QStringLiteral("m2"));
    _KikMessage* shared = t.message(ann, QStringLiteral("m3"));
    // Only bob's list gains the message; its own chat pointer still names ann's chat.
    bob->messages.append(shared);
    if (from == QLatin1String("bob")) {
        t.messages = bob->messages;
        // Limits the links to bob's chat. Left empty, the job would fall back on each message's
        // own chat, which for m3 is ann's.
        t.chats = { bob };
    } else {
        t.chats = t.source.chats();
    }
    const JobRun run = t.run();
    QCOMPARE(run.result, 1);
    // Messages are counted, not links: the whole source gives 3, although m3 is linked twice.
    QCOMPARE(t.count, int(t.messages.size()));
    QCOMPARE(one(t.store(),
                 QStringLiteral("select m.ZSTANZAID, u.ZJID from ZKIKMESSAGE m join Z_2MESSAGES l on "
                                "l.Z_5MESSAGES = m.Z_PK join ZKIKCHAT c on c.Z_PK = l.Z_2CHAT join ZKIKUSER u on "
                                "u.Z_PK = c.ZUSER order by m.ZSTANZAID, u.ZJID")),
        links);
}

// The Q_OBJECT class is declared in this .cpp, so the code moc generates for it has to be included
// here, after the class.
QTEST_MAIN(tst_IOSRestoreKikMsgThread)
#include "tst_IOSRestoreKikMsgThread.moc"
