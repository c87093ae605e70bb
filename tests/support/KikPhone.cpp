#include "tests/support/KikPhone.h"

#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"
#include "tests/support/KikFixture.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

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
// Seconds since 2001 of the fixture's messages.
constexpr double kT0 = 7.0e8;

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

QList<Mb2Step> KikPhone::backupScriptThrow(const QString& folder) const
{
    if (!QDir().mkpath(folder))
        throw std::runtime_error("KikPhone: cannot make the folder of the phone's backups");
    m_agent->setInfo(BackupPhone::infoOf(spec));
    m_agent->setDomainPath(kApp, kAppContainer);
    m_agent->setDomainPath(kGroup, kGroupContainer);
    m_agent->setOtherAppFiles(otherAppFiles);
    m_agent->setHoldUntil(holdUntil);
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
        add(Entry::file(kGroup, QStringLiteral("cores/private/c1/kik.sqlite"), storeBytes(what)), kGroupContainer);
    });
    return BackupPhone::script(m_agent, folder);
}
