/*
 * Builds fixed chat databases for tests: one function turns a list of names into a database, the
 * other calls it once per folder, so the times start over in each.
 */
#include "tests/app/WalkData.h"

#include "foundation/FileUtils.h"
#include "tests/support/LocalDbFixture.h"

#include <QDir>

namespace WalkData {

void writeLocalDbThrow(const QString& folder, const QStringList& people)
{
    LocalDbFixture::LocalDbBuilder b(folder);
    qint64 t = 1700000000000;
    for (const QString& who : people) {
        const qint64 chat = b.addChat(b.addUser(who, who.toLower() + QStringLiteral("_x@talk.kik.com")), t);
        b.addMessage(chat, t - 60000, QStringLiteral("Hi ") + who);
        b.addMessage(chat, t, QStringLiteral("See you"), true);
        // Keeps the chats' times distinct and rising in list order: Ann gets 1700000000000, Bob
        // 1700003600000, Carla 1700007200000.
        t += 3600000;
    }
    b.writeThrow();
}

void writeDataFolderThrow()
{
    const QDir data = g_dataSaveDir();
    writeLocalDbThrow(data.absoluteFilePath(QStringLiteral("local_databases/Family")), { QStringLiteral("Mum") });
    writeLocalDbThrow(data.absoluteFilePath(QStringLiteral("local_databases/Work")), { QStringLiteral("Boss") });
    // The phone's chats take the same form as a local database; only the parent folder differs.
    writeLocalDbThrow(data.absoluteFilePath(QStringLiteral("virtual_ios/Old iPhone")),
        { QStringLiteral("Ann"), QStringLiteral("Bob"), QStringLiteral("Carla") });
}

} // namespace WalkData
