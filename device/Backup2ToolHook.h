#pragma once

#include "foundation/PlistCFType.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

// The file store of the backup-service engine (backup2tool): every listing, file write, move, removal, copy and
// folder creation that the device asks for during a backup or restore run goes through it. The class itself is the
// plain-folder store: it does what the device asks inside the backup root folder. Every path is relative to root
// as the device names it; a path that would lead outside root is refused (see the operations).
//
// Int results: 0 for success, otherwise the QFile error code of the failed operation, with a text for the device
// in errorText. The engine sends the negated code to the device.
class Backup2ToolHook
{
public:
    struct DirItem
    {
        QString name; // last component
        int type = 1; // 1 file, 2 folder
        qint64 size = 0;
        QDateTime lastModified;
    };

    Backup2ToolHook() = default;
    virtual ~Backup2ToolHook();
    Backup2ToolHook(const Backup2ToolHook&) = delete;
    Backup2ToolHook& operator=(const Backup2ToolHook&) = delete;

    // Once at the start of each run, before the device is opened; an exception ends the run.
    virtual void beginThrow(QDir root, QString udid);
    // For every message received, before the engine acts on it; false ends the run with code and errorText.
    virtual bool onHandleMsgContinue(QDir root, QString udid, PlistCFType message, int& code, QString& errorText);
    // A missing or refused folder gives an empty list.
    virtual QList<DirItem> dirContents(QDir root, QString path);
    virtual void recvFileBegin(QDir root, QString udid, QString backupPath, QString devicePath);
    // file is already named with the absolute path of backupPath; 0 with file left closed drops the data.
    virtual int recvFileOpenWrite(QDir root, QString backupPath, QFile& file, QString& errorText);
    virtual void recvFileEnd(QDir root, QString backupPath, unsigned long long size);
    virtual int moveFile(QDir root, QString source, QString target, QString& errorText);
    virtual int removeFile(QDir root, QString path, QString& errorText);
    virtual int copyFile(QDir root, QString source, QString target, QString& errorText);
    virtual int mkdir(QDir root, QString path, QString& errorText);

    // Whether the store throws away the file of the current upload (the one of the last recvFileBegin): the
    // engine then takes a device error for that file as a log line and goes on. The plain store keeps every file.
    virtual bool isDroppingCurrentFile() const;
};
