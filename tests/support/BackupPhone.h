#pragma once

// The backup agent of a fake phone: what the phone's side of "com.apple.mobilebackup2" does with the files it
// holds, as phones do it, for a FakeMobileBackup2 to play.
//
// Backup: the phone asks for the computer's Status.plist and Manifest.db; when they are the ones of its last
// backup to this computer the backup is incremental (only new and changed files are sent, files gone since are
// removed), else full. It checks the computer's free space, clears and makes the Snapshot folder, uploads into
// it, moves the files into place, removes the Snapshot folder and sends the finished Status.plist last. It never
// sends Info.plist (the computer writes that one).
//
// Restore: the phone asks for Status.plist, Manifest.plist, Manifest.db and Info.plist, unlocks an encrypted
// backup's keybag with the password of the request (the key derivation of the keybag's own round counts), reads
// Manifest.db and asks for every file it names (system domains only with RestoreSystemFiles), and keeps what it
// got: received() lists it, and the files (those of an encrypted backup decrypted with their keys from Manifest.db)
// replace the phone's own, or are added beside them, in its next backups. Files the restore does not name stay,
// unless the request says RemoveItemsNotRestored: then those of the domains the restore names go. Having applied
// them it restarts, as phones do.
//
// ChangePassword turns the encryption of its backups on or off or changes its password (the old one must be
// right; WillEncrypt in lockdown follows). Info and List are answered as phones since iOS 10 answer them: they
// cannot read a Manifest.db backup (List: 205, looking for Manifest.mbdb; Info: 207 for an encrypted backup, no DL
// message for a plain one).
//
// Failures a phone gives, with its codes: Find My iPhone on (211), a backup already running, too little space
// (105), a wrong password (207), files missing or unreadable (205), or any final ErrorCode the test sets.
//
//   auto phone = std::make_shared<BackupPhone>(udid);
//   phone->setContents([](BackupFixture::BackupFolderBuilder& b, QHash<QString, QString>& devicePaths) { ... });
//   mb2.setScript(BackupPhone::script(phone, workFolder));

#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class BackupPhone
{
public:
    // One file the phone took in a restore.
    struct Received
    {
        QString devicePath;
        qint64 size = 0;
        QByteArray sha1; // hex
    };

    // Codes of the phone's final reports (the MBErrorDomain numbers phones send).
    enum Code : quint64 {
        InsufficientSpace = 105,
        DownloadErrors = 205,
        BadPassword = 207,
        FindMyIPhone = 211,
    };

    explicit BackupPhone(const QString& udid);

    // What the Manifest.plist of a backup of this phone says of it (its own values where the spec leaves them
    // empty), for a backup folder that a test makes itself.
    static BackupFixture::Info infoOf(const fakedevice::PhoneSpec& spec);

    // Fills a backup with the phone's files: the entries, and the device path of each data file by its file id.
    using Contents = std::function<void(BackupFixture::BackupFolderBuilder&, QHash<QString, QString>& devicePaths)>;
    void setContents(Contents contents);
    // What Manifest.plist says of the phone where its lockdown values do not say it (they name the phone, its
    // model, version, build and serial in every backup it makes); the UDID stays the phone's.
    void setInfo(const BackupFixture::Info& info);
    // Encrypted backups with this keybag (its password is the phone's backup password); none: plain backups.
    // Once the phone's own backup service has turned encryption on or off or changed the password
    // (ChangePassword), that is the phone's state and a keybag set here no longer changes it.
    void setKeybag(const std::optional<BackupFixtureCrypto::Keybag>& keybag);
    // Whether the phone encrypts its backups now.
    bool encrypts() const;
    // Files of other apps the phone holds, besides the contents: count files in count / 100 + 1 apps.
    void setOtherAppFiles(int count);
    // Device paths of the domains the contents use ("AppDomain-com.kik.chat" -> its container).
    void setDomainPath(const QString& domain, const QString& path);

    // Failures.
    void setFindMyIPhone(bool on);
    // Another backup or restore runs on the phone: every request is refused.
    void setBusy(bool busy);
    // The phone's free space for a restore, in bytes; negative: plenty.
    void setFreeSpace(qint64 bytes);
    // Every run ends with this ErrorCode and description instead of 0.
    void setFinalError(quint64 code, const QString& description);
    // Holds each run before its final report until this gives true (asked on the fake's thread).
    void setHoldUntil(std::function<bool()> released);
    // After a restore it has applied the phone restarts (unless the request said RestoreShouldReboot false): it
    // goes away and is attached again after ms; negative (the default): it stays away until attached again.
    void setRebootComeback(int ms);
    // Holds each backup once its files are in place on the computer, before it sends the new Status.plist, until
    // this gives true: a backup still under way.
    void setHoldBeforeStatus(std::function<bool()> released);

    // Files of one domain of the phone change together, as an app on it writes a database and its side files:
    // edit gets the bytes the phone holds now of each path (its contents' own, or what a restore or an app left;
    // a null array where it holds no such file) and gives those it holds afterwards (null: the file is gone),
    // which its later backups carry. False when the phone holds none of the files.
    bool changeFiles(const QString& domain, const QStringList& relativePaths,
        const std::function<QList<QByteArray>(const QList<QByteArray>&)>& edit);
    // The bytes of one of the phone's files as it holds them now; null when it has no such file.
    QByteArray fileNow(const QString& domain, const QString& relativePath) const;

    QString udid() const;
    // The files of the last restore (empty when it failed), sorted by device path.
    QList<Received> received() const;
    // How many backups the phone made, and whether the last one was incremental.
    int backups() const;
    bool lastBackupIncremental() const;

    // The script of the backup service for this phone: answers the Backup or Restore request the computer
    // sends. Backups are built in workFolder.
    static QList<fakedevice::Mb2Step> script(const std::shared_ptr<BackupPhone>& phone, const QString& workFolder);
    // The steps for one request of a run (rec holds it); what script() plays.
    QList<fakedevice::Mb2Step> answer(const fakedevice::Mb2Record& rec, const QString& workFolder);

    struct State;

private:
    // Both run with the state's mutex held.
    QList<fakedevice::Mb2Step> backupSteps(const fakedevice::Mb2Record& rec, const QString& workFolder);
    QList<fakedevice::Mb2Step> restoreSteps(const fakedevice::Mb2Record& rec);
    QList<fakedevice::Mb2Step> passwordSteps(const fakedevice::Mb2Record& rec);
    QList<fakedevice::Mb2Step> infoSteps(const fakedevice::Mb2Record& rec);

    std::shared_ptr<State> d;
};
