/*
 * Turns a Kik mirror on disk into the entries of a backup folder, fills a mirror with two small
 * chats, and encrypts the result on request. The functions work on builders owned by the caller
 * and leave the final writing to it. The mirror has to be written before addMirror, which reads
 * its files at once.
 */
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

#include <stdexcept>

namespace KikBackupFixture {

QString defaultBackupRoot()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .absoluteFilePath(QStringLiteral("MobileSync/Backup"));
}

void addMirror(
    BackupFixture::BackupFolderBuilder& builder, const QString& mirrorRoot, const QString& domain, bool folderRecords)
{
    const QDir root(mirrorRoot);
    QStringList paths;
    QDirIterator it(mirrorRoot, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << root.relativeFilePath(it.next());
    // The directory iterator promises no order, so the paths are gathered first; sorting also
    // makes the records come out the same on each run.
    paths.sort(); // a folder sorts before the paths below it
    if (folderRecords)
        builder.add(BackupFixture::Entry::folder(domain, QString()));
    for (const QString& rel : paths) {
        const QString path = root.absoluteFilePath(rel);
        if (QFileInfo(path).isDir()) {
            if (folderRecords)
                builder.add(BackupFixture::Entry::folder(domain, rel));
            continue;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + path.toStdString());
        builder.add(BackupFixture::Entry::file(domain, rel, f.readAll()));
    }
}

void addAnnAndBob(KikFixture::MirrorBuilder& mirror)
{
    mirror.addUser(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann"));
    mirror.addUser(2, QStringLiteral("bob_b2@talk.kik.com"), QStringLiteral("Bob"));
    mirror.addChat(10, 1, 6.95e8);
    mirror.addChat(11, 2, 7.1e8);
    // Messages 100 and 101 link to chat 10 and 102 to chat 11. Each chat's update time equals its
    // newest message: 6.95e8 for chat 10 and 7.1e8 for chat 11.
    mirror.addMessage(100, 1, 6.9e8, QVariant(), QStringLiteral("hi from Ann"));
    mirror.addMessage(101, 2, 6.95e8, QVariant(), QStringLiteral("hi Ann"));
    mirror.addMessage(102, 1, 7.1e8, QVariant(), QStringLiteral("hi from Bob"));
    mirror.chatMessages = { { 10, 100 }, { 10, 101 }, { 11, 102 } };
}

QString encrypt(BackupFixture::BackupFolderBuilder& builder)
{
    BackupFixtureCrypto::Keybag bag = BackupFixtureCrypto::Keybag::standard();
    // The keybag's two-step setting and the encryption of the manifest itself both follow the
    // layout, so they have to be decided together.
    const bool db = builder.manifest == BackupFixture::Manifest::Db;
    bag.twoStep = db;
    builder.encryptWith(bag, db);
    return QString::fromUtf8(bag.password);
}

} // namespace KikBackupFixture
