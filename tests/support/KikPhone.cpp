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
const QString kAppContainer
    = QStringLiteral("/private/var/mobile/Containers/Data/Application/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const QString kGroupContainer
    = QStringLiteral("/private/var/mobile/Containers/Shared/AppGroup/5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B");
const QString kStore = QStringLiteral("cores/private/c1/kik.sqlite");
// Seconds since 2001 of the fixture's messages.
constexpr double kT0 = 7.0e8;

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error((QStringLiteral("KikPhone: ") + what).toStdString());
}

// Kik's store of the phone, opened from its bytes in a folder of its own; bytes() gives them back as changed.
class StoreFile
{
public:
    explicit StoreFile(const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            fail(QStringLiteral("the phone has no Kik store"));
        m_path = m_dir.filePath(QStringLiteral("kik.sqlite"));
        QFile f(m_path);
        if (!m_dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            fail(QStringLiteral("cannot copy the store"));
        f.close();
        if (sqlite3_open_v2(m_path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fail(QStringLiteral("cannot open the store"));
    }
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
        qint64 v = -1;
        exec(sql, params, [&v](sqlite3_stmt* st) { v = sqlite3_column_int64(st, 0); });
        return v;
    }
    QByteArray bytes()
    {
        sqlite3_close(m_db);
        m_db = nullptr;
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read the changed store"));
        return f.readAll();
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    sqlite3* m_db = nullptr;
};

QByteArray storeBytes(KikPhone::Kik kik)
{
    QTemporaryDir dir;
    KikFixture::MirrorBuilder b(dir.path());
    if (kik == KikPhone::Kik::Chats) {
        b.addUser(1, QStringLiteral("ann_x@talk.kik.com"), QStringLiteral("Ann"));
        b.addUser(2, QStringLiteral("bob_y@talk.kik.com"), QStringLiteral("Bob"));
        b.addChat(10, 1, kT0 + 300);
        b.addChat(20, 2, kT0 + 100);
        b.addMessage(100, 1, kT0 + 200, QVariant(), QStringLiteral("hi from Ann"));
        b.addMessage(101, 2, kT0 + 300, QVariant(), QStringLiteral("hello Ann"));
        b.addMessage(200, 1, kT0 + 100, QVariant(), QStringLiteral("Bob here"));
        b.chatMessages = { { 10, 100 }, { 10, 101 }, { 20, 200 } };
        b.writeThrow();
        QFile f(b.storePath());
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error("KikPhone: the store was not written");
        return f.readAll();
    }
    if (kik == KikPhone::Kik::DamagedStore)
        return QByteArray(4096, 'x');
    return QByteArray();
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
    std::exception_ptr error;
    const bool found = m_agent->changeFile(kGroup, kStore, [&](const QByteArray& bytes) {
        try {
            StoreFile store(bytes);
            auto entity = [&store](const char* name) {
                return store.integer(
                    QStringLiteral("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = ?"), { QLatin1String(name) });
            };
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
            const qint64 pk
                = qMax(store.integer(QStringLiteral("SELECT IFNULL(MAX(Z_PK), 0) FROM ZKIKMESSAGE")),
                      store.integer(QStringLiteral("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = ?"), { msgEnt }))
                + 1;
            double latest = 0;
            store.exec(QStringLiteral("SELECT IFNULL(MAX(ZTIMESTAMP), 0) FROM ZKIKMESSAGE"), {},
                [&latest](sqlite3_stmt* st) { latest = sqlite3_column_double(st, 0); });
            const double now = double(QDateTime::currentSecsSinceEpoch() - 978307200);
            const double at = qMax(now, latest + 1);
            store.exec(QStringLiteral("INSERT INTO ZKIKMESSAGE (Z_PK, Z_ENT, Z_OPT, ZFLAGS, ZINTERNALID, ZSTATE, "
                                      "ZSYSTEMSTATE, ZTYPE, ZUSER, ZRECEIVEDTIMESTAMP, ZTIMESTAMP, ZBODY, ZSTANZAID) "
                                      "VALUES (?, ?, 1, 0, 0, 16, 12, 1, ?, ?, ?, ?, ?)"),
                { pk, msgEnt, partner, at, at, body, QUuid::createUuid().toString(QUuid::WithoutBraces) });
            store.exec(QStringLiteral("INSERT INTO Z_%1MESSAGES (Z_%1CHAT, Z_%2MESSAGES) VALUES (?, ?)")
                           .arg(chatEnt)
                           .arg(msgEnt),
                { chatPk, pk });
            store.exec(QStringLiteral("UPDATE ZKIKCHAT SET ZLASTMESSAGE = ?, ZDATEUPDATED = ? WHERE Z_PK = ?"),
                { pk, at, chatPk });
            store.exec(QStringLiteral("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = ?"), { pk, msgEnt });
            store.exec(QStringLiteral("COMMIT"));
            return store.bytes();
        } catch (...) {
            error = std::current_exception();
            return bytes;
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
    StoreFile store(m_agent->fileNow(kGroup, kStore));
    QStringList bodies;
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
    const Kik what = kik;
    m_agent->setContents([what](BackupFixture::BackupFolderBuilder& b, QHash<QString, QString>& devicePaths) {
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
        add(Entry::file(kGroup, kStore, storeBytes(what)), kGroupContainer);
    });
}
