#pragma once

#include "backup/Keybag.h"
#include "backup/MBDBParser.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <functional>

#include <atomic>
#include <memory>
#include <stdexcept>

class QFile;
class QWidget;
class Sqlite3DB;

// The record of one iPhone backup folder of the kind iTunes or the Finder make.
// Made and read on the GUI thread; jobs use it on their worker thread while the
// GUI thread waits in their progress dialog, so it has no lock.
class BackupManifest : public QObject
{
public:
    // What Manifest.plist says about the backup; fields named after its keys.
    struct _InfoPlist
    {
        QString UniqueDeviceID;
        QString DeviceName;
        QDateTime Date;
        QString ProductType;
        QString ProductVersion;
        QString SerialNumber;
        bool IsEncrypted = false;
        QByteArray BackupKeyBag;
        QByteArray ManifestKey;
    };

    // Progress of a copy: (total bytes, bytes done, context).
    using ProgressCallback = void (*)(qint64 total, qint64 done, void* context);

    // The record of the folder at path (absolute in every caller). Reads nothing.
    explicit BackupManifest(const QString& path, QObject* parent = nullptr);
    ~BackupManifest() override;
    Q_DISABLE_COPY_MOVE(BackupManifest)

    // The folders in which backups are searched: "MobileSync/Backup" in the
    // per-user data folder (whether it exists is not checked).
    static QList<QDir> iTunesBackupDirs();
    // A folder counts as a backup when it holds Manifest.plist and at least
    // one of Manifest.mbdb and Manifest.db (only their existence is tested).
    static bool isBackupFolder(const QDir& folder);

    // Fills info and displayName from Manifest.plist (and the date from the
    // modification time of Status.plist). Throws std::runtime_error when
    // Manifest.plist is missing (with a hint in rich text) or cannot be
    // opened; a plist that does not parse leaves every field at its missing
    // value (infoParsed tells that case apart). On a throw nothing changes.
    void readManifestInfo();

    // The folder's identity: MD5 of the UTF-8 of dir's absolute path, as 32
    // lower-case hex digits.
    QString dirPathMd5() const;

    // Decrypts the AES-256-CBC file src (zero IV, PKCS#7) into dst, creating
    // dst's folder. The context and callback are accepted and not used.
    // Throws std::runtime_error, and DamagedDataFile for a src with holes
    // (no ciphertext has one), before anything is written; what a failed
    // decryption wrote is removed.
    void decryptFileThrow(const QByteArray& key, const QString& src, const QString& dst, void* context = nullptr,
        ProgressCallback callback = nullptr) const;

    // Encrypts src into dst (AES-256-CBC, zero IV, PKCS#7), replacing dst only
    // once the whole file is written. An empty key makes it a plain copy that
    // refuses an existing dst. Throws std::runtime_error.
    static void encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key);
    // Copies src to dst, which must not exist yet, keeping src's mode. A failure
    // names the file and the system's reason, and removes what was written.
    // Throws std::runtime_error.
    static void copyNewFileThrow(const QString& src, const QString& dst);

    // --- Copying files out ---

    struct _FileNode;

    // Thrown by the copy when a record's data file is not in the folder (a
    // link record, a file the backup left out); its text is the usual
    // "can not open %1. %2".
    class MissingDataFile : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // Thrown by the copy, before anything is written, when a record's data
    // file is larger than the record says (an encrypted one: beyond the
    // record's size and the cipher's padding), or, in an encrypted backup,
    // has holes: a damaged file, or a sparse one of gigabytes that would cost
    // that much when copied.
    class DamagedDataFile : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // Copies the data file of one record to dst (its folders made as needed,
    // an existing file replaced), decrypted with the record's own file key when
    // the backup is encrypted, and gives dst the record's modification time as
    // access and modification time. A plain copy reports progress after every
    // chunk; a decryption reports none. Throws std::runtime_error, also when
    // the file key of an encrypted backup's record does not unwrap (nothing is
    // copied then) and when dst cannot be made. Never writes more than the
    // record's size, and keeps the holes of a sparse plain file; a data file
    // of an encrypted backup that has holes is damaged (DamagedDataFile).
    // What a copy that failed wrote is removed. dst is taken as it stands:
    // callers build it inside their target folder.
    void copyItemThrow(
        const MBDBParser::_MBDBItem& item, const QString& dst, void* context, ProgressCallback callback) const;
    // The path of a record's data file in this folder, as
    // MBDBParser::getBKFilePath gives it without creating folders; the
    // folder's layout is looked at once (again after readManifestInfo), not
    // once per file.
    QString dataFilePath(const MBDBParser::_MBDBItem& item) const;
    // copyItemThrow for the record of a tree node; a null node does nothing.
    void copyFile(
        const _FileNode* node, const QString& dst, void* context = nullptr, ProgressCallback callback = nullptr) const;

    // --- The trimmed manifest of a restore ---

    // Writes to destPath a copy of Manifest.db that keeps only the existing
    // Files rows (folders, and files whose data file is in the folder) of the
    // given domains and of four fixed home-domain entries, and, with
    // keepNonApp, those outside the app domains and of Apple's apps; then
    // compacts it. When Manifest.db has its own key (setPasscode must have
    // succeeded) the result is encrypted with it, and its plain form is kept
    // only in this backup's private folder. The callback, when given, gets
    // the open copy after the deletion. Throws std::runtime_error.
    void saveManifestDbAsThrow(bool keepNonApp, QSet<QString> domains, QString destPath, void (*callback)(Sqlite3DB*));

    _InfoPlist info;
    // Whether the last readManifestInfo found a dictionary in Manifest.plist;
    // false for a file that does not parse or holds something else.
    bool infoParsed = false;
    QString displayName;
    QString decryptedManifestPath;
    QByteArray manifestDbKey;
    QDir dir;
    QString passcode;

    // --- Unlocking an encrypted backup, and the file tree ---

    // One node of the backup's file tree. The root is a member; every other
    // node lives on the heap and is owned by its parent.
    struct _FileNode
    {
        _FileNode(_FileNode* parent, MBDBParser::_MBDBItem item, QString name);
        ~_FileNode();
        Q_DISABLE_COPY_MOVE(_FileNode)

        QString name;
        MBDBParser::_MBDBItem item;
        _FileNode* parent = nullptr; // not owned; null for the root
        QList<_FileNode*> children; // owned, in the order they were added
    };

    // Builds the tree below root from the manifest, once: a second call does
    // nothing. Throws what MBDBParser::parse throws, and std::runtime_error
    // for a manifest whose tree would need far more folders than it has
    // records (a damaged one: records name their folders, or share them);
    // with `stopped`, JobCancelled soon after it says true.
    // root then stays empty. GUI flows run it behind a progress dialog
    // (parseInfoBehindDialog).
    void parseInfo(const std::function<bool()>& stopped = {});
    // parseInfo in a job behind a progress dialog that paints while it runs;
    // GUI thread. False after its error (told by the dialog's one box) or a
    // confirmed cancel. Built into backup_widgets, like setPasscode.
    bool parseInfoBehindDialog(QWidget* parent);

    // Parses the keybag and unlocks it with the password (on the calling
    // thread). False for a wrong password, and for an encrypted backup whose
    // keybag unwraps no class key with it. For a backup whose Manifest.db is
    // encrypted, unwraps its key and decrypts it into this backup's private
    // folder (decryptedManifestPath). Throws std::runtime_error for a damaged
    // keybag or when that decryption fails. With `stopped`, the key
    // derivation runs on a thread of its own and a stop (stopped() true)
    // throws JobCancelled within a moment, the keybag left locked.
    bool setPasscodeNoUIThrow(const QString& password, const std::function<bool()>& stopped = {});
    // Unlocks this backup with the keys of another one already unlocked
    // when their keybags are byte for byte the same (a later backup of the
    // same phone and password): no key derivation runs. For a backup whose
    // Manifest.db is encrypted, decrypts it as setPasscodeNoUIThrow does.
    // False when the keybags differ or that one is not unlocked; throws
    // what the decryption throws.
    bool unlockLikeThrow(const BackupManifest& unlocked);
    // The same in the password-check job behind a progress dialog; GUI thread.
    // False after a confirmed cancel. failed: set when the check itself
    // failed (its error already told) or was cancelled: the password was not
    // refused. Built into backup_widgets (it opens a window): link that to
    // call it.
    bool setPasscode(const QString& password, bool* failed = nullptr);

    // A folder only this user can enter (0700), made on first use and removed
    // with this object: decrypted copies of the manifest go there, never into
    // the user's backup folder. Throws std::runtime_error when it cannot be made.
    QString privateDirPathThrow();

    // --- Keys of files written into the backup ---

    // A fresh random file key for one file written into this (unlocked,
    // encrypted) backup, wrapped with the key of its protection class as the
    // manifest stores it. Every file gets its own; none is borrowed from
    // another record. Throws std::runtime_error when the class has no unlocked
    // key or OpenSSL fails.
    MBDBParser::ProtectionClsKeyInfo newFileKeyThrow(int protectionClass) const;

    _FileNode root { nullptr, MBDBParser::_MBDBItem(), QString() };
    _KeybagInfo keybag;

private:
    // The two open ends of a copy, as plain descriptors (QFile would add a
    // stat and a seek to every open); closed with the object.
    struct CopyEnds
    {
        CopyEnds() = default;
        ~CopyEnds();
        Q_DISABLE_COPY_MOVE(CopyEnds)
        int in = -1;
        int out = -1;
        qint64 inSize = 0; // the source's size at its open
    };
    // Opens src for reading: a link, a FIFO or a device put there is refused
    // (MBDBParser::linkedDataPathText), a missing one throws MissingDataFile,
    // any other failure "can not open %1. %2".
    static void openSourceThrow(const QString& src, CopyEnds& ends);
    // What openSourceThrow throws for an open of src that failed with err.
    [[noreturn]] static void failSourceOpen(const QString& src, int err);
    // The same for a record's data file at src (dataFilePath), refusing also
    // a data subfolder that is a link.
    void openDataFileThrow(const QString& src, CopyEnds& ends) const;
    // Opens dst (with its missing folders, made 0700) for writing over whatever it held;
    // throws "can not create %1. %2". ownerOnly: dst is its owner's alone
    // (0600), also when it was there before.
    static void openDestinationThrow(const QString& dst, CopyEnds& ends, bool ownerOnly);
    // Whether ends.in has a hole before its end (it is read from its start after).
    static bool sourceHasHole(const CopyEnds& ends);
    // Decrypts ends.in into ends.out; a failure names src or dst.
    static void decryptEndsThrow(const QByteArray& key, const QString& src, const QString& dst, CopyEnds& ends);
    // Closes ends.out; a failure to write back throws failedText with dst.
    static void closeDestinationThrow(const QString& dst, CopyEnds& ends, const char* failedText);

    // Once the keybag is unlocked with the password: keeps it and opens an
    // encrypted Manifest.db.
    void takeUnlockedThrow(const QString& password);

    std::unique_ptr<QTemporaryDir> privateDir;
    // The data files' layout: -1 not looked at yet, else MBDBParser::isIos10Mbdb.
    // Set on first use, on the worker thread of a job while the GUI thread
    // waits for it, like the rest of this object.
    mutable int twoLevelLayout = -1;
    // A link on the way to this folder was met: its data files are opened
    // the slower way, which tells such a link from a planted one. Until
    // readManifestInfo.
    mutable std::atomic<bool> pathHasLink { false };
};
