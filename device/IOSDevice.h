#pragma once

#include <QDir>
#include <QList>
#include <QString>

// The record of one iPhone the system works with, shared by QSharedPointer between the tree, flows and jobs.
// Fields are set on the GUI thread before the jobs that read them start.
class IOSDevice
{
public:
    IOSDevice() = default;

    // A phone's UDID is the USB serial number that usbmuxd passes on: any printable text. Only a plain name of
    // 1 to 64 letters, digits and '-' may name the phone and its folders; a phone with any other is not listed.
    static bool isPlainUdid(const QString& udid);
    // The folder named by a UDID inside base, made by the joining helper; null unless the UDID is a plain name.
    static QString udidFolder(const QString& base, const QString& udid);
    // "ios_cache" in the data folder: the root of the phones' cache folders and mirrors.
    static QString cacheRoot();

    // "ios_cache/<udid>" in the data folder, created when missing (a failure shows when it is written to).
    QDir cacheDir() const;
    // The device's local mirror of Kik's containers, "com.kik.chat" in cacheDir(); not created here.
    QDir kikRootDir() const;
    // The numbers of productVersion: 12.4.1 gives 12, 4, 1.
    QList<int> versionList() const;
    // True when the asked-for backup settings of the device allow a backup or restore; otherwise warns with
    // what to change and returns false. GUI thread only.
    bool checkiTunesBackupSettings(bool checkICloud = true, bool checkEncrypt = false,
        const QString& iCloudText = QString(), const QString& encryptText = QString()) const;

    QString name;
    QString udid;
    QString countryCode;
    QString productVersion;
    QString productType;
    QString passcode;
};
