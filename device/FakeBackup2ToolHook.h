#pragma once

#include "device/Backup2ToolHook.h"
#include "device/FakeDNameDb.h"

#include <QHash>
#include <QSet>
#include <QString>

// The selective file store of a device backup: of everything the device uploads, only the chosen apps' containers
// and app-group containers, the backup's own files and one fixed home-domain file reach the disk; the data of
// every other file is read and dropped. Every uploaded file gets a row in the index "dname.sqlite" of the device's
// backup folder, and the device's listings are answered from it, so a dropped file is listed with the size and
// time the device sent for it.
class FakeBackup2ToolHook : public Backup2ToolHook
{
public:
    FakeBackup2ToolHook();
    ~FakeBackup2ToolHook() override;

    void beginThrow(QDir root, QString udid) override;
    QList<DirItem> dirContents(QDir root, QString path) override;
    void recvFileBegin(QDir root, QString udid, QString backupPath, QString devicePath) override;
    int recvFileOpenWrite(QDir root, QString backupPath, QFile& file, QString& errorText) override;
    void recvFileEnd(QDir root, QString backupPath, unsigned long long size) override;
    int removeFile(QDir root, QString path, QString& errorText) override;
    int copyFile(QDir root, QString source, QString target, QString& errorText) override;
    int mkdir(QDir root, QString path, QString& errorText) override;
    bool isDroppingCurrentFile() const override;

    // An empty device path is taken from the index.
    bool isFileIncluded(const QString& path, QString dname);
    // The UUIDs of the user apps' containers, from the device's installation proxy; a failure changes nothing.
    void readAppuids(const QString& udid);

    bool includeNonAppFiles = false;
    QSet<QString> includedBundleIds;
    FakeDNameDb dnameDb;
    QSet<QString> alwaysIncludedNames;
    QHash<QString, QSet<QString>> appUuids;
    QSet<QString> userAppUuids;

    // The fileID of Library/Preferences/com.apple.purplebuddy.plist in HomeDomain.
    static const char* const kPurpleBuddyFileId;

private:
    void openIndexThrow(const QDir& root, const QString& udid);
    bool m_currentDropped = false;
};
