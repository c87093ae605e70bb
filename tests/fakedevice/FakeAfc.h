#pragma once

// The fake phone's file service "com.apple.afc": the AFC packet protocol over a folder of the test's.
//
// Every packet is a 40-byte little-endian header ("CFA6LPAA", entire length, header-and-data length, packet
// number, operation), its data, and for writes a payload after it. The phone answers with the same packet
// number: a status packet (a 64-bit code, 0 for success), a data packet, or for an open the file handle.
//
// The folder's entries stand for the phone's files: "/" is the folder itself, st_mtime is the file's own
// modification time in nanoseconds. A path that would lead outside the folder is refused.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace fakedevice {

class FakeDevice;

class FakeAfc
{
public:
    // AFC status codes the fake answers (libimobiledevice's afc_error_t).
    enum Status : quint64 {
        Success = 0,
        UnknownError = 1,
        ReadError = 4,
        WriteError = 5,
        InvalidArg = 7,
        ObjectNotFound = 8,
        ObjectIsDir = 9,
        PermDenied = 10,
        OpNotSupported = 15,
        ObjectExists = 16,
        ObjectBusy = 17,
        NoSpaceLeft = 18,
        OpWouldBlock = 19,
    };

    explicit FakeAfc(const QString& rootFolder);
    ~FakeAfc();
    FakeAfc(const FakeAfc&) = delete;
    FakeAfc& operator=(const FakeAfc&) = delete;

    // Serves "com.apple.afc" of every phone of the fake from this folder (the handler keeps the state alive).
    void install(FakeDevice& device);
    QString root() const;

    // What the computer asked, in order, one entry per packet:
    //   "GetFileInfo /a", "ReadDir /", "MakeDir /d", "RemovePath /a", "RemovePathAndContents /d",
    //   "RenamePath /a /b", "FileOpen /a 1", "FileRead /a 8192", "FileWrite /a 8192", "FileLock /a 2",
    //   "FileClose /a"
    QStringList requests() const;
    int requestCount(const QString& prefix) const; // entries that start with the prefix
    void clearRequests();

    // A request whose entry starts with the prefix is answered with the status instead (it does nothing);
    // Success clears it.
    void setFailure(const QString& requestPrefix, quint64 status);
    // Reads of this file give its bytes up to offset, then fail with ReadError (a read in the middle of a file).
    // A negative offset clears it.
    void setReadFailsAt(const QString& devicePath, qint64 offset);
    // Called on the fake's thread with each request's entry, before it is answered (a test cancels its job there).
    void setRequestHook(std::function<void(const QString&)> hook);

    struct State;

private:
    std::shared_ptr<State> d;
};

} // namespace fakedevice
