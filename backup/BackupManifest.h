#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QList>
#include <QObject>
#include <QString>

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
    // value. On a throw nothing changes.
    void readManifestInfo();

    // The folder's identity: MD5 of the UTF-8 of dir's absolute path, as 32
    // lower-case hex digits.
    QString dirPathMd5() const;

    // Decrypts the AES-256-CBC file src (zero IV, PKCS#7) into dst, creating
    // dst's folder. The context and callback are accepted and not used.
    // Throws std::runtime_error; a dst written before a failure stays.
    void decryptFileThrow(const QByteArray& key, const QString& src, const QString& dst, void* context = nullptr,
        ProgressCallback callback = nullptr) const;

    // Encrypts src into dst (AES-256-CBC, zero IV, PKCS#7), replacing dst only
    // once the whole file is written. An empty key makes it a plain copy that
    // refuses an existing dst. Throws std::runtime_error.
    static void encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key);

    _InfoPlist info;
    QString displayName;
    QString decryptedManifestPath;
    QByteArray manifestDbKey;
    QDir dir;
    QString passcode;
};
