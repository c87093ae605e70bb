#pragma once

// The phone's backup service "com.apple.mobilebackup2" for the fake device.
//
// Each connection runs the device link's version exchange, answers Hello, takes the Backup or Restore request and
// then plays the script: device messages, uploads of files with their raw frames, downloads that read the
// computer's frames back, raw bytes, drops and stalls (the computer closing the link during a stall ends the
// script). It records the request with its options, every status response (codes as signed numbers:
// libimobiledevice sends them as unsigned 64-bit values), every file and raw byte the computer sent, and the name
// of every message it got.

#include "tests/fakedevice/DeviceLink.h"
#include "tests/fakedevice/FakeDevice.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace fakedevice {

// One file the phone pushes in an upload.
struct Mb2UploadFile
{
    QString devicePath; // the file's path on the phone
    QString backupPath; // relative to the computer's backup root: "<udid>/..."
    QByteArray data;
    quint32 blockSize = 65536; // data bytes per code-12 block
    bool remoteError = false; // ends with a code-11 block of remoteErrorText instead of the end block
    QByteArray remoteErrorText;
    bool rawBlocks = false; // blocks is written after the names instead of the data's blocks
    QByteArray blocks;
};

struct Mb2Record;

struct Mb2Step
{
    enum Kind { Message, Upload, Download, Raw, Drop, Stall, Then, Reboot, SetValue };
    Kind kind = Message;
    QByteArray message; // Message: the DL message array (XML)
    bool awaitStatus = true; // Message: read a status response after it
    QList<Mb2UploadFile> files; // Upload
    quint64 totalSize = 0; // Upload: element 3 of DLMessageUploadFiles
    double progress = 0; // Upload (element 2), Download (element 3)
    bool endOfList = true; // Upload: the zero length after the last file
    qint64 dropAfterBytes = -1; // Upload: the link drops after this many raw bytes (names and blocks)
    QStringList paths; // Download
    QByteArray raw; // Raw
    int stallMs = 0; // Stall: the longest it lasts; Reboot: the time until the phone is back
    std::function<bool()> released; // Stall: ends it early once true (asked on the fake's thread)
    std::function<QList<Mb2Step>(const Mb2Record&)> next; // Then
    QString domain; // SetValue, with paths.first() the key
    QVariant value; // SetValue

    // Takes the message over. Messages that end a run (DLMessageProcessMessage, DLMessageDisconnect,
    // DLMessagePurgeDiskSpace) get no status response.
    static Mb2Step msg(plist_t message, bool awaitStatus = true);
    // [name, args...] with the args taken over.
    static Mb2Step msg(const char* name, std::initializer_list<plist_t> args, bool awaitStatus = true);
    static Mb2Step upload(const QList<Mb2UploadFile>& files, quint64 totalSize = 0, double progress = 0);
    static Mb2Step download(const QStringList& paths, double progress = 0);
    static Mb2Step rawBytes(const QByteArray& bytes);
    static Mb2Step drop();
    static Mb2Step stall(int ms);
    // Silent until released() gives true (a test's own event, such as a cancel the user confirmed), or at most
    // timeoutMs: a hold that lasts as long as the test needs it, whatever the speed of the machine.
    static Mb2Step stallUntil(std::function<bool()> released, int timeoutMs = 60000);
    // The steps that follow, made when the script gets here from what has been recorded so far (a phone that
    // asks for the files its Manifest.db names, once it has it).
    static Mb2Step then(std::function<QList<Mb2Step>(const Mb2Record&)> next);
    // Once the run is over and the computer has closed the link, the phone restarts (FakeDevice::reboot): the
    // end of a restore it applies. Put before the final report.
    static Mb2Step rebootAfterRun(int comebackMs);
    // The phone changes one of its lockdown values (FakeDevice::setValue), as a changed backup setting does.
    static Mb2Step setLockdownValue(const QString& domain, const QString& key, const QVariant& value);
    // The final DLMessageProcessMessage: {ErrorCode code} (none when code is null), with a description. It ends
    // the run: the steps after it are not played.
    static Mb2Step finalReport(
        const QVariant& code = 0, const QString& description = QString(), const QString& content = QString());
};

struct Mb2StatusResponse
{
    QString after; // name of the message it answers
    qint64 code = 0;
    QString text; // "___EmptyParameterString___" when the computer gave none
    QString valueXml; // element 3 as XML
};

// One file the computer sent in a download.
struct Mb2SentFile
{
    QString path;
    QByteArray data; // empty when the fake does not keep bytes
    qint64 size = 0;
    int endCode = -1; // 0 end block, 6 the computer's error, -1 the frames stopped
    QList<quint32> blockLengths; // every block's length field, end block included
};

struct Mb2Record
{
    int connections = 0;
    QList<double> helloVersions;
    QString request; // "Backup", "Restore"
    QString targetIdentifier;
    QString sourceIdentifier;
    QVariantMap options; // of the last request: booleans and strings
    QVariantMap requestValues; // the last request's own strings and booleans (ChangePassword's passwords)
    // The phone's own lockdown values when the request came (DeviceName, ProductType, ProductVersion,
    // BuildVersion, SerialNumber, UniqueDeviceID): what the Manifest.plist of its backup says of it.
    QVariantMap lockdown;
    QStringList optionKeys; // in the order they came
    QList<Mb2StatusResponse> statuses;
    QList<Mb2SentFile> sentFiles;
    QByteArray rawFromComputer; // every raw byte of the downloads, in order
    QStringList messagesFromComputer; // names of all DL messages after the request
    bool scriptDone = false; // every step was played
    bool rebooted = false; // the phone restarted after the run
};

class FakeMobileBackup2
{
public:
    // Registers the service's handler with the fake.
    explicit FakeMobileBackup2(FakeDevice& fake);

    void setScript(const QList<Mb2Step>& steps);
    // Hello is answered with this ErrorCode (1: no common version).
    void setHelloErrorCode(quint64 code);
    // Whether the record keeps the bytes of downloads (on by default; a benchmark counts them only).
    void setKeepBytes(bool keep);
    Mb2Record record() const;
    // Waits until no connection to the service is being served; false after the time-out.
    bool waitIdle(int timeoutMs) const;
    void clearRecord();

    // Every file under folder (as BackupFixture::BackupFolderBuilder writes it), sorted by relative path, as an
    // upload into "<udid>/<relative path>". devicePath names each file on the phone (default:
    // "/var/mobile/Backup/<relative path>").
    static QList<Mb2UploadFile> uploadsOfFolder(const QString& folder, const QString& udid,
        const std::function<QString(const QString& relativePath)>& devicePath = {});
    // The relative paths of every file under folder, sorted.
    static QStringList filesOf(const QString& folder);
    // Free space, a folder creation for each folder of the files, the uploads of folder (devicePath as for
    // uploadsOfFolder) as a phone sends them (no Info.plist, Status.plist last), the final report with ErrorCode 0.
    // A folder made with the phone's own values (BackupPhone::infoOf) tells the phone's story.
    static QList<Mb2Step> backupScript(const QString& folder, const QString& udid,
        const std::function<QString(const QString& relativePath)>& devicePath = {});
    // A download of every file of folder ("<udid>/<relative path>"), the final report with ErrorCode 0.
    static QList<Mb2Step> restoreScript(const QString& folder, const QString& udid);

    struct State;

private:
    std::shared_ptr<State> d;
};

} // namespace fakedevice
