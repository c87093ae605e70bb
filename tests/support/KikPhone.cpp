/*
 * Stands in for a phone with Kik on it, whose files a fake backup agent serves. The public fields
 * are handed to the agent by setUpAgent(), which runs before a message is added, messages are read
 * or a backup script is made, so a field changed between calls counts from the next call. The
 * store travels as a list of byte arrays in the order of kStoreFiles: main file, WAL, shared
 * memory. StoreFile puts such a list into a temporary folder, lets SQLite work on it and hands
 * back the changed bytes before it closes. The first chats store is built from two fixture
 * mirrors, so that its latest message lies in the WAL.
 */
#include "tests/support/KikPhone.h"

#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/KikFixture.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QUuid>

#include <exception>
#include <functional>
#include <stdexcept>

using namespace fakedevice;
using BackupFixture::Entry;

namespace {

const QString kApp = QStringLiteral("AppDomain-com.kik.chat");
const QString kGroup = QStringLiteral("AppDomainGroup-group.com.kik.chat");
// Given out by kikApp() and set as the agent's domain path too, so the app listing and the backup
// agree on where the app's files lie.
const QString kAppContainer
    = QStringLiteral("/private/var/mobile/Containers/Data/Application/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const QString kGroupContainer
    = QStringLiteral("/private/var/mobile/Containers/Shared/AppGroup/5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B");
// The folder "c1" must match the "kik.cores" entry and the folder entries that setUpAgent()
// writes.
const QString kStore = QStringLiteral("cores/private/c1/kik.sqlite");
// Seconds since 2001 of the fixture's messages.
constexpr double kT0 = 7.0e8;

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error((QStringLiteral("KikPhone: ") + what).toStdString());
}

// Kik's store with its side files, as a phone holds them; a null array: no such file.
const QStringList kStoreFiles { kStore, kStore + QStringLiteral("-wal"), kStore + QStringLiteral("-shm") };

// Kik's store of the phone, opened from its files in a folder of its own, in WAL mode as Kik keeps it: what is
// written stays in the WAL (no checkpoint), and files() gives the files back as changed, the WAL included.
class StoreFile
{
public:
    // The list may be shorter than kStoreFiles: value() gives a null array past its end, so a main
    // file alone is enough. An empty main file is refused here, because SQLite would take it for a
    // new, empty database.
    explicit StoreFile(const QList<QByteArray>& files)
    {
        if (files.value(0).isEmpty())
            fail(QStringLiteral("the phone has no Kik store"));
        if (!m_dir.isValid())
            fail(QStringLiteral("cannot copy the store"));
        for (int i = 0; i < kStoreFiles.size(); ++i) {
            const QByteArray bytes = files.value(i);
            // Null means the file does not exist, while an empty array that is not null still
            // makes an empty file.
            if (bytes.isNull())
                continue;
            QFile f(path(i));
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
                fail(QStringLiteral("cannot copy the store"));
        }
        if (sqlite3_open_v2(path(0).toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fail(QStringLiteral("cannot open the store"));
        exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        // With automatic checkpoints on, a commit could move a grown WAL into the main file, and
        // the changes would no longer be in the WAL alone.
        exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    }
    // Closing the last connection normally checkpoints the WAL and deletes it, so files() has to
    // be called before this. The body runs before m_dir is destroyed, so the database is closed
    // before its folder goes.
    ~StoreFile() { sqlite3_close(m_db); }
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // Runs a statement with its "?" bound in order; row is called for each result row.
    void exec(
        const QString& sql, const QVariantList& params = {}, const std::function<void(sqlite3_stmt*)>& row = {}) const
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
            fail(QStringLiteral("%1: %2").arg(sql, QString::fromUtf8(sqlite3_errmsg(m_db))));
        // SQLite counts parameters from 1. Types other than double and string go through
        // toLongLong(), so a null QVariant is bound as 0, not as NULL.
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& v = params.at(i);
            if (v.typeId() == QMetaType::Double)
                sqlite3_bind_double(st, i + 1, v.toDouble());
            else if (v.typeId() == QMetaType::QString)
                sqlite3_bind_text(st, i + 1, v.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(st, i + 1, v.toLongLong());
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (row)
                row(st);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            fail(QStringLiteral("%1: %2").arg(sql, QString::fromUtf8(sqlite3_errmsg(m_db))));
    }
    qint64 integer(const QString& sql, const QVariantList& params = {}) const
    {
        // Stays -1 when the query has no row, which callers use as "not found"; with several rows
        // the last one wins.
        qint64 v = -1;
        exec(sql, params, [&v](sqlite3_stmt* st) { v = sqlite3_column_int64(st, 0); });
        return v;
    }
    // The store's files as they lie while it is open: what was written is still only in its WAL.
    QList<QByteArray> files() const
    {
        QList<QByteArray> out;
        for (int i = 0; i < kStoreFiles.size(); ++i) {
            QFile f(path(i));
            if (!f.exists()) {
                out.append(QByteArray());
                continue;
            }
            if (!f.open(QIODevice::ReadOnly))
                fail(QStringLiteral("cannot read the changed store"));
            const QByteArray bytes = f.readAll();
            // Keeps an existing empty file apart from a missing one, since readAll() may give a
            // null array for it.
            out.append(bytes.isNull() ? QByteArray("") : bytes);
        }
        return out;
    }
    // Keeps the last part of the path, so "cores/private/c1/kik.sqlite-wal" becomes
    // "kik.sqlite-wal". The files then lie side by side, where SQLite looks for the WAL.
    QString path(int i = 0) const { return m_dir.filePath(kStoreFiles.at(i).section(QLatin1Char('/'), -1)); }

private:
    QTemporaryDir m_dir;
    sqlite3* m_db = nullptr;
};

// A new message of the chat with that partner's display name, from the partner, as Kik writes one: dated now and
// after every message the store holds.
void insertMessageThrow(const StoreFile& store, const QString& chat, const QString& body)
{
    auto entity = [&store](const char* name) {
        return store.integer(
            QStringLiteral("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = ?"), { QLatin1String(name) });
    };
    // The entity numbers are part of the join table's names: with chat 2 and message 5 the row
    // below goes into Z_2MESSAGES (Z_2CHAT, Z_5MESSAGES).
    const qint64 chatEnt = entity("KikChat");
    const qint64 msgEnt = entity("KikMessage");
    qint64 chatPk = -1;
    qint64 partner = -1;
    store.exec(QStringLiteral("SELECT c.Z_PK, c.ZUSER FROM ZKIKCHAT c JOIN ZKIKUSER u ON u.Z_PK = c.ZUSER "
                              "WHERE u.ZDISPLAYNAME = ?"),
        { chat }, [&](sqlite3_stmt* st) {
            chatPk = sqlite3_column_int64(st, 0);
            partner = sqlite3_column_int64(st, 1);
        });
    if (chatPk < 0 || chatEnt < 0 || msgEnt < 0)
        fail(QStringLiteral("the phone has no chat %1").arg(chat));
    store.exec(QStringLiteral("BEGIN"));
    // Takes the larger of the highest key in use and Z_MAX, so that a key already handed out is
    // not used again. In the first chats store the highest message is 200, so the new one gets
    // 201.
    const qint64 pk = qMax(store.integer(QStringLiteral("SELECT IFNULL(MAX(Z_PK), 0) FROM ZKIKMESSAGE")),
                          store.integer(QStringLiteral("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = ?"), { msgEnt }))
        + 1;
    double latest = 0;
    store.exec(QStringLiteral("SELECT IFNULL(MAX(ZTIMESTAMP), 0) FROM ZKIKMESSAGE"), {},
        [&latest](sqlite3_stmt* st) { latest = sqlite3_column_double(st, 0); });
    // Turns seconds since 1970 into the store's seconds since 2001.
    const double now = double(QDateTime::currentSecsSinceEpoch() - 978307200);
    // Two messages added within the same second still get different times: if the first is dated
    // N, the second is dated N + 1.
    const double at = qMax(now, latest + 1);
    store.exec(QStringLiteral("INSERT INTO ZKIKMESSAGE (Z_PK, Z_ENT, Z_OPT, ZFLAGS, ZINTERNALID, ZSTATE, "
                              "ZSYSTEMSTATE, ZTYPE, ZUSER, ZRECEIVEDTIMESTAMP, ZTIMESTAMP, ZBODY, ZSTANZAID) "
                              "VALUES (?, ?, 1, 0, 0, 16, 12, 1, ?, ?, ?, ?, ?)"),
        { pk, msgEnt, partner, at, at, body, QUuid::createUuid().toString(QUuid::WithoutBraces) });
    store.exec(
        QStringLiteral("INSERT INTO Z_%1MESSAGES (Z_%1CHAT, Z_%2MESSAGES) VALUES (?, ?)").arg(chatEnt).arg(msgEnt),
        { chatPk, pk });
    // The chat has to point to the new message and carry its time, as the message row alone does
    // not change the chat.
    store.exec(
        QStringLiteral("UPDATE ZKIKCHAT SET ZLASTMESSAGE = ?, ZDATEUPDATED = ? WHERE Z_PK = ?"), { pk, at, chatPk });
    store.exec(QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = ?"), { pk, msgEnt });
    store.exec(QStringLiteral("COMMIT"));
}

// The chats' store in WAL mode with its latest message still only in the WAL, as Kik leaves it while it runs.
QList<QByteArray> chatsStoreFiles()
{
    // The whole store, and the one written before its latest message, which the WAL then adds.
    QTemporaryDir dir;
    // Both mirrors get the same users, chats and chat dates; they differ in message 101 and its
    // link to chat 10.
    auto build = [&dir](const QString& name, bool latest) {
        KikFixture::MirrorBuilder b(dir.filePath(name));
        b.addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
        b.addUser(2, QStringLiteral("bob_y@talk.kik.com"), QStringLiteral("Bob"));
        b.addChat(10, 1, kT0 + 300);
        b.addChat(20, 2, kT0 + 100);
        b.addMessage(100, 1, kT0 + 200, QVariant(), QStringLiteral("hi from Ann"));
        if (latest)
            b.addMessage(101, 2, kT0 + 300, QVariant(), QStringLiteral("hello Ann"));
        b.addMessage(200, 1, kT0 + 100, QVariant(), QStringLiteral("Bob here"));
        b.chatMessages = { { 10, 100 }, { 20, 200 } };
        if (latest)
            b.chatMessages.append({ 10, 101 });
        b.writeThrow();
        return b;
    };
    const KikFixture::MirrorBuilder whole = build(QStringLiteral("whole"), true);
    const KikFixture::MirrorBuilder older = build(QStringLiteral("older"), false);
    QFile f(older.storePath());
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("KikPhone: the store was not written");
    StoreFile store({ f.readAll() });
    // SQLite allows neither ATTACH in WAL mode's open write transaction nor DETACH inside one, so
    // both stand outside BEGIN and COMMIT.
    store.exec(QStringLiteral("ATTACH DATABASE ? AS whole"), { whole.storePath() });
    store.exec(QStringLiteral("BEGIN"));
    // EXCEPT leaves the rows that the older store lacks: message 101 and the pair (10, 101).
    // SELECT * relies on both stores having the same column order, which holds as one builder
    // wrote them. Z_MAX needs no change, because message 200 is the largest key in both.
    for (const QString& table : { QStringLiteral("ZKIKMESSAGE"), older.chatMessagesTable() })
        store.exec(
            QStringLiteral("INSERT INTO main.%1 SELECT * FROM whole.%1 EXCEPT SELECT * FROM main.%1").arg(table));
    store.exec(QStringLiteral("COMMIT"));
    store.exec(QStringLiteral("DETACH DATABASE whole"));
    // Must be read while the store is open, or the WAL would already be merged and gone.
    const QList<QByteArray> files = store.files();
    if (files.value(1).isEmpty())
        throw std::runtime_error("KikPhone: the store's WAL is empty");
    return files;
}

// Kik's store and its side files as the phone holds them at first (a null array: no such file). Made once: a WAL
// holds random salts, and the phone's files stay the same from one backup to the next.
QList<QByteArray> storeFiles(KikPhone::Kik kik)
{
    // A full block of bytes that is not empty but no SQLite database: it gets past the
    // constructor's check for an empty store and fails in SQLite.
    if (kik == KikPhone::Kik::DamagedStore)
        return { QByteArray(4096, 'x') };
    if (kik != KikPhone::Kik::Chats)
        return { QByteArray("") };
    // Built at the first call and shared by later ones, also between KikPhone objects.
    static const QList<QByteArray> chats = chatsStoreFiles();
    return chats;
}

} // namespace

KikPhone::KikPhone(const QString& udid)
    : m_agent(std::make_shared<BackupPhone>(udid))
{
    spec.udid = udid;
    spec.deviceName = ownDeviceName(udid);
}

QString KikPhone::password() { return QString::fromUtf8(BackupFixtureCrypto::Keybag::standard().password); }

QStringList KikPhone::chatNames() { return { QStringLiteral("Ann"), QStringLiteral("Bob") }; }

QStringList KikPhone::messageBodies()
{
    // Not in order of time: messagesNowThrow() gives the same three as "Bob here", "hi from Ann",
    // "hello Ann".
    return { QStringLiteral("hi from Ann"), QStringLiteral("hello Ann"), QStringLiteral("Bob here") };
}

FakeApp KikPhone::kikApp()
{
    FakeApp app;
    app.bundleId = QStringLiteral("com.kik.chat");
    app.container = kAppContainer;
    app.groupContainers.insert(QStringLiteral("group.com.kik.chat"), kGroupContainer);
    return app;
}

void KikPhone::addMessageThrow(const QString& chat, const QString& body) const
{
    setUpAgent();
    // Carries a failure out of the callback, so that it does not pass through the agent's code.
    // The callback then returns the files as it got them, and the error is thrown again once
    // changeFiles() is done.
    std::exception_ptr error;
    const bool found = m_agent->changeFiles(kGroup, kStoreFiles, [&](const QList<QByteArray>& files) {
        try {
            StoreFile store(files);
            insertMessageThrow(store, chat, body);
            // The result is made before the store's destructor runs, so the WAL is still there to
            // be read.
            return store.files();
        } catch (...) {
            error = std::current_exception();
            return files;
        }
    });
    if (error)
        std::rethrow_exception(error);
    if (!found)
        fail(QStringLiteral("Kik is not installed on the phone"));
}

QStringList KikPhone::messagesNowThrow() const
{
    setUpAgent();
    QList<QByteArray> files;
    // Keeps the order of kStoreFiles, by which StoreFile tells the main file from its side files.
    for (const QString& path : kStoreFiles)
        files.append(m_agent->fileNow(kGroup, path));
    // Works on a copy, and SQLite reads the WAL with it, so messages not yet in the main file are
    // found too.
    StoreFile store(files);
    QStringList bodies;
    // Z_PK settles the order of messages with equal times.
    store.exec(QStringLiteral("SELECT ZBODY FROM ZKIKMESSAGE ORDER BY ZTIMESTAMP, Z_PK"), {}, [&](sqlite3_stmt* st) {
        bodies << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    });
    return bodies;
}

QList<Mb2Step> KikPhone::backupScriptThrow(const QString& folder) const
{
    if (!QDir().mkpath(folder))
        throw std::runtime_error("KikPhone: cannot make the folder of the phone's backups");
    setUpAgent();
    return BackupPhone::script(m_agent, folder);
}

void KikPhone::setUpAgent() const
{
    m_agent->setInfo(BackupPhone::infoOf(spec));
    m_agent->setDomainPath(kApp, kAppContainer);
    m_agent->setDomainPath(kGroup, kGroupContainer);
    m_agent->setOtherAppFiles(otherAppFiles);
    m_agent->setHoldUntil(holdUntil);
    m_agent->setHoldBeforeStatus(holdBeforeStatus);
    std::optional<BackupFixtureCrypto::Keybag> bag;
    if (encrypted)
        bag = phoneRoundCounts ? BackupFixtureCrypto::Keybag::current() : BackupFixtureCrypto::Keybag::current(3, 5);
    m_agent->setKeybag(bag);
    // Copied so that the callback does not depend on this object, whose kik may change or which
    // may be gone when the agent runs it.
    const Kik what = kik;
    m_agent->setContents([what](BackupFixture::BackupFolderBuilder& b, QHash<QString, QString>& devicePaths) {
        // Adds the entry to the backup and, for a file, notes under its file id where it lies on
        // the device: "Documents/app-note.txt" becomes the container path plus
        // "/Documents/app-note.txt". Folders get no device path.
        auto add = [&](const Entry& e, const QString& container) {
            b.add(e);
            if (e.kind == Entry::File)
                devicePaths.insert(
                    BackupFixture::fileId(e.domain, e.relativePath), container + QLatin1Char('/') + e.relativePath);
        };
        // Every phone has its setup-assistant preferences.
        const QVariantMap buddy { { QStringLiteral("SetupDone"), true } };
        add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/Preferences/com.apple.purplebuddy.plist"),
                KikFixture::plistBytes(buddy, true)),
            QStringLiteral("/private/var/mobile"));
        // Without Kik the contents end here, with neither its app nor its group domain.
        if (what == Kik::NotInstalled)
            return;
        add(Entry::folder(kApp, QString()), kAppContainer);
        add(Entry::folder(kApp, QStringLiteral("Documents")), kAppContainer);
        // A phone keeps files of both protection classes 3 and 4; writing into
        // an encrypted backup reuses a key of each.
        Entry note = Entry::file(kApp, QStringLiteral("Documents/app-note.txt"), "app note");
        note.protectionClass = 4;
        add(note, kAppContainer);
        const QVariantMap prefs { { QStringLiteral("kik.cores"), QVariantList { QStringLiteral("c1") } } };
        add(Entry::folder(kGroup, QString()), kGroupContainer);
        add(Entry::folder(kGroup, QStringLiteral("Library")), kGroupContainer);
        add(Entry::folder(kGroup, QStringLiteral("Library/Preferences")), kGroupContainer);
        add(Entry::file(kGroup, QStringLiteral("Library/Preferences/group.com.kik.chat.plist"),
                KikFixture::plistBytes(prefs, false)),
            kGroupContainer);
        add(Entry::folder(kGroup, QStringLiteral("cores")), kGroupContainer);
        add(Entry::folder(kGroup, QStringLiteral("cores/private")), kGroupContainer);
        add(Entry::folder(kGroup, QStringLiteral("cores/private/c1")), kGroupContainer);
        const QList<QByteArray> store = storeFiles(what);
        for (int i = 0; i < kStoreFiles.size(); ++i) {
            // value() covers lists shorter than kStoreFiles, such as the damaged store's single
            // file; at() is then reached only for an index that exists. An empty store file is
            // still added, as it is not null.
            if (!store.value(i).isNull())
                add(Entry::file(kGroup, kStoreFiles.at(i), store.at(i)), kGroupContainer);
        }
    });
}
