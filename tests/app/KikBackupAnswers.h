#pragma once

#include "backup/BackupManifest.h"
#include "backup/LoadItunesBackupDlg.h"
#include "backup/PasscodeDlg.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"
#include "tests/support/ModalWatcher.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <functional>

// The phone's backup in the test HOME's default backup folder, and the
// answers of the backup chooser and the password dialog, for the app tests
// of the flows that read or write a backup folder.
namespace KikBackupAnswers {

inline QString backupFolder()
{
    return KikBackupFixture::defaultBackupRoot() + QStringLiteral("/00008030-001A2C3E0E88802E");
}

// A case's start: no local database, no backup in the default folder, and
// no mirror left by an import (the copy job's cache) or by a write into a
// backup (the data folder's "ios_cache").
inline void clearFolders()
{
    QDir(g_localDbDir()).removeRecursively();
    g_localDbDir();
    QDir(KikBackupFixture::defaultBackupRoot()).removeRecursively();
    QDir(g_privateTempDirThrow() + QStringLiteral("/vellomarine-itunes_cache")).removeRecursively();
    QDir(g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"))).removeRecursively();
}

enum class Content {
    Kik, // Ann's chat of two messages and Bob's of one
    NoKik, // another app only
    HeldFirst, // Kik, with the file "a-held" first in the group container, for a test to hold the copy at
    DamagedStore, // Kik, whose store holds bytes that are no database
    LargePreferences, // Kik, whose group preferences are padded past 16 MiB, so they cannot be read
};

struct Spec
{
    bool encrypted = false;
    BackupFixture::Manifest layout = BackupFixture::Manifest::Mbdb;
    Content content = Content::Kik;
    bool core = true; // false: the store in Documents/ and no group preferences
    QString productVersion = QStringLiteral("16.5");
    // Where Kik's mirror goes: the group container, or before iOS 8 (no app
    // groups) the app container.
    QString domain = QLatin1String(KikBackupFixture::kGroupDomain);
    // Ann's "hi Ann" is listed in Bob's chat too, as Kik's store can link
    // one message to several chats.
    bool sharedMessage = false;
    // false: the manifest lists only the files, as in backups other tools
    // rewrote.
    bool folderRecords = true;
};

struct Made
{
    QString password; // of an encrypted backup
    BackupFixture::BackupFolderBuilder builder { backupFolder() };
};

inline void writeBackup(const Spec& spec, Made& made)
{
    QTemporaryDir tmp;
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    if (spec.core)
        mirror.core = QStringLiteral("c1");
    KikBackupFixture::addAnnAndBob(mirror);
    if (spec.content == Content::LargePreferences) {
        QByteArray prefs = KikFixture::plistBytes(
            QVariantMap { { QStringLiteral("kik.cores"), QVariantList { QStringLiteral("c1") } } }, true);
        prefs.resize(16 * 1024 * 1024 + 1, '\0');
        mirror.preferences = prefs;
    }
    if (spec.sharedMessage)
        mirror.chatMessages.append({ 11, 101 });
    mirror.writeThrow();
    if (spec.content == Content::DamagedStore) {
        QFile store(mirror.storePath());
        if (!store.open(QIODevice::WriteOnly | QIODevice::Truncate) || store.write(QByteArray(4096, 'x')) != 4096)
            qFatal("cannot damage the store");
    }

    BackupFixture::BackupFolderBuilder& b = made.builder;
    b.manifest = spec.layout;
    b.info.productVersion = spec.productVersion;
    if (spec.content != Content::NoKik)
        KikBackupFixture::addMirror(b, mirror.root(), spec.domain, spec.folderRecords);
    if (spec.content == Content::HeldFirst) // right after the container's root
        b.entries.insert(1, BackupFixture::Entry::file(spec.domain, QStringLiteral("a-held"), QByteArray()));
    b.add(BackupFixture::Entry::folder(QStringLiteral("AppDomain-com.other.app"), QString()));
    // Real backups hold files of both protection classes the merge reuses keys of.
    BackupFixture::Entry note
        = BackupFixture::Entry::file(QStringLiteral("AppDomain-com.other.app"), QStringLiteral("note.txt"), "other");
    note.protectionClass = 4;
    b.add(note);
    if (spec.encrypted)
        made.password = KikBackupFixture::encrypt(b);
    b.writeThrow();
}

// The user picks the first listed backup and presses Load.
inline void pickBackup(ModalWatcher& watcher)
{
    watcher.answer(
        ModalWatcher::Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
        [](QWidget* d) {
            auto* list = d->findChild<QTreeView*>(QStringLiteral("listBackups"));
            list->setCurrentIndex(list->model()->index(0, 0));
            d->findChild<QPushButton*>(QStringLiteral("btnLoad"))->click();
        },
        QStringLiteral("pick the backup"));
}

// Types into the password dialog and presses OK (the button acts on press).
// A wrong try is followed by a warning box, and the dialog is busy with its
// check before it: type the next try only once when() holds (the warning
// has been answered), or queue it from that box's answer.
inline void typePassword(ModalWatcher& watcher, const QString& password, QList<QPointer<QWidget>>* dialogs = nullptr,
    std::function<bool(const QWidget*)> when = {})
{
    auto act = [password, dialogs](QWidget* d) {
        if (dialogs)
            dialogs->append(d);
        d->findChild<QLineEdit*>(QStringLiteral("txtPasscode"))->setText(password);
        QTest::mousePress(d->findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
    };
    const QString description = QStringLiteral("type a password");
    if (when)
        watcher.answerWhen(
            ModalWatcher::Kind::Dialog, QStringLiteral("PasscodeDlg"), std::move(when), act, description);
    else
        watcher.answer(ModalWatcher::Kind::Dialog, QStringLiteral("PasscodeDlg"), act, description);
}

} // namespace KikBackupAnswers

// Puts the test switches back after a case (reset) and checks that the case
// used every answer it queued for the backup chooser and the password dialog.
#define RESET_AND_VERIFY_BACKUP_ANSWERS(reset)                                                                         \
    do {                                                                                                               \
        const int choosers = LoadItunesBackupDlg::pendingAnswers();                                                    \
        const int passwords = PasscodeDlg::pendingAnswers();                                                           \
        reset;                                                                                                         \
        QCOMPARE(choosers, 0);                                                                                         \
        QCOMPARE(passwords, 0);                                                                                        \
    } while (false)
