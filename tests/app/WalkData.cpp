#include "tests/app/WalkData.h"

#include "foundation/FileUtils.h"
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"
#include "tests/support/LocalDbFixture.h"

#include <QDir>
#include <QTemporaryDir>

namespace WalkData {

void writeLocalDbThrow(const QString& folder, const QStringList& people)
{
    LocalDbFixture::LocalDbBuilder b(folder);
    qint64 t = 1700000000000;
    for (const QString& who : people) {
        const qint64 chat = b.addChat(b.addUser(who, who.toLower() + QStringLiteral("_x@talk.kik.com")), t);
        b.addMessage(chat, t - 60000, QStringLiteral("Hi ") + who);
        b.addMessage(chat, t, QStringLiteral("See you"), true);
        t += 3600000;
    }
    b.writeThrow();
}

void writeDataFolderThrow()
{
    const QDir data = g_dataSaveDir();
    writeLocalDbThrow(data.absoluteFilePath(QStringLiteral("local_databases/Family")), { QStringLiteral("Mum") });
    writeLocalDbThrow(data.absoluteFilePath(QStringLiteral("local_databases/Work")), { QStringLiteral("Boss") });
    writeLocalDbThrow(data.absoluteFilePath(QStringLiteral("virtual_ios/Old iPhone")),
        { QStringLiteral("Ann"), QStringLiteral("Bob"), QStringLiteral("Carla") });
}

void writeBackupFolderThrow()
{
    QTemporaryDir tmp;
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    mirror.core = QStringLiteral("c1");
    mirror.addUser(1, QStringLiteral("dee_d1@talk.kik.com"), QStringLiteral("Dee"));
    mirror.addUser(2, QStringLiteral("eve_e2@talk.kik.com"), QStringLiteral("Eve"));
    mirror.addChat(10, 1, 6.95e8);
    mirror.addChat(11, 2, 7.1e8);
    mirror.addMessage(100, 1, 6.9e8, QVariant(), QStringLiteral("Dee asks"));
    mirror.addMessage(101, 2, 6.95e8, QVariant(), QStringLiteral("Dee hears back"));
    mirror.addMessage(102, 1, 7.1e8, QVariant(), QStringLiteral("Eve writes"));
    mirror.chatMessages = { { 10, 100 }, { 10, 101 }, { 11, 102 } };
    mirror.writeThrow();

    BackupFixture::BackupFolderBuilder b(
        KikBackupFixture::defaultBackupRoot() + QStringLiteral("/00008030-0011223344556677"));
    b.info.udid = QStringLiteral("00008030-0011223344556677");
    b.info.deviceName = QStringLiteral("Walk iPhone");
    KikBackupFixture::addMirror(b, mirror.root());
    b.writeThrow();
}

} // namespace WalkData
