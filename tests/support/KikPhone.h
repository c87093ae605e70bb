#pragma once

// A fake iPhone with Kik installed, for the tests of the flows that load a
// phone: its backup service uploads a backup folder of Kik's containers, made
// by the backup and Kik fixture builders, through the device link as a phone
// does, with Kik's app and group containers at the device paths that the
// installation proxy names.
//
//   fakedevice::FakeMobileBackup2 mb2(fake);
//   fakedevice::FakeInstallationProxy ip(fake);
//   ip.setApps({ KikPhone::kikApp() });
//   KikPhone phone(QStringLiteral("00008030-..."));
//   phone.encrypted = true;
//   mb2.setScript(phone.backupScriptThrow(tmp.filePath("phone")));
//   fake.attach(phone.spec);

#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/BackupPhone.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class KikPhone
{
public:
    // What of Kik the phone holds.
    enum class Kik {
        Chats, // two chats of three messages: Ann (2) and Bob (1); the store in WAL mode, Ann's latest in its WAL
        EmptyStore, // both containers, with an empty kik.sqlite
        DamagedStore, // both containers, with a kik.sqlite that is not a database
        NotInstalled // neither container
    };

    explicit KikPhone(const QString& udid);

    fakedevice::PhoneSpec spec; // udid and the phone's own name set; version and type as the fake's defaults
    Kik kik = Kik::Chats;
    bool encrypted = false;
    // Holds the backup before its final report until this gives true (asked on the fake's thread); none: no
    // hold.
    std::function<bool()> holdUntil;
    // Holds each backup before it sends its new Status.plist (its files already moved into place) until this
    // gives true; none: no hold.
    std::function<bool()> holdBeforeStatus;
    // Keybags with a current phone's round counts (seconds of key derivation) instead of the tests' small ones.
    bool phoneRoundCounts = false;
    // Files of other apps on the phone, which the computer is to drop.
    int otherAppFiles = 0;

    // The backup password of an encrypted phone.
    static QString password();
    // The display names of the chats of Kik::Chats, newest first, and the bodies of their messages.
    static QStringList chatNames();
    static QStringList messageBodies();

    // Kik as the installation proxy lists it.
    static fakedevice::FakeApp kikApp();

    // The script of the phone's backup service: the phone answers a Backup (incremental after its first to
    // the computer) or a Restore request as BackupPhone does; its backups are built in folder. Copies of this
    // object share the one phone, so a second backup knows the first. Throws std::runtime_error.
    QList<fakedevice::Mb2Step> backupScriptThrow(const QString& folder) const;
    // The phone receives a message in the chat of that name (one of chatNames(), or of a restore's store), as Kik
    // keeps one: a new row of its store from the chat's partner, dated now and after every message it holds, left
    // in the store's WAL. Its later backups carry it. Throws std::runtime_error when the phone has no store or no
    // such chat.
    void addMessageThrow(const QString& chat, const QString& body) const;
    // The bodies of the messages of the phone's store as it holds it now (with its WAL), oldest first. Throws.
    QStringList messagesNowThrow() const;

    // The phone's backup agent: failures to set, the files of its last restore.
    std::shared_ptr<BackupPhone> agent() const { return m_agent; }

private:
    // Gives the agent this phone's settings and contents.
    void setUpAgent() const;

    std::shared_ptr<BackupPhone> m_agent;
};
