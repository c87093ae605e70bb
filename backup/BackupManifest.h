#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QObject>
#include <QString>

// The record of one iPhone backup folder of the kind iTunes or the Finder make.
// Made and read on the GUI thread; jobs use it on their worker thread while the
// GUI thread waits in their progress dialog, so it has no lock.
class BackupManifest : public QObject
{
public:
    // What Manifest.plist says about the backup; fields named after its keys.
    struct _InfoPlist {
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

    BackupManifest(const QString& path, QObject* parent = nullptr);
    ~BackupManifest() override;
    Q_DISABLE_COPY_MOVE(BackupManifest)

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
