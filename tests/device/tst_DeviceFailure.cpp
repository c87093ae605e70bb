// The library's codes of each device service as the one failure form device/ hands up.

#include "device/DeviceFailure.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <libimobiledevice/mobilesync.h>

#include <QtTest>

#include <stdexcept>

// The table columns carry these enums inside a QVariant, which needs them known as meta types. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(DeviceService)
Q_DECLARE_METATYPE(LockdownCall)
Q_DECLARE_METATYPE(SyncCall)
Q_DECLARE_METATYPE(Backup2Call)

namespace {

// Ends in a space because the rows append their own text directly to it.
const QString kAttach = QStringLiteral("Error attaching to device. Please Keep your iPhone connected and active. ");

// A code that no table lists.
constexpr int kUnknown = 4711;

// Compares all parts of a failure. Code 0 alone means success, and each success row in the tables
// expects an empty text with it. A failed comparison returns only from this helper, so the tests
// call it as their last step.
void checkFailure(const DeviceFailure& f, DeviceService service, int code, const QString& text)
{
    QCOMPARE(f.service, service);
    QCOMPARE(f.code, code);
    QCOMPARE(f.failed(), code != 0);
    QCOMPARE(f.text, text);
}

} // namespace

class tst_DeviceFailure : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data();
    void lookup();
    void lockdown_data();
    void lockdown();
    void afc_data();
    void afc();
    void mobilesync_data();
    void mobilesync();
    void mobilebackup2_data();
    void mobilebackup2();
    void failWithThrowsTheText();
};

void tst_DeviceFailure::lookup_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Success keeps the service but has no text.
    QTest::newRow("found") << 0 << QString();
    // The constants are cast because the column holds int and QtTest checks the exact type of each
    // cell. Plain literals are accepted for a QString column.
    QTest::newRow("no device") << int(IDEVICE_E_NO_DEVICE) << "No device found.";
    QTest::newRow("usbmuxd unreachable") << int(IDEVICE_E_UNKNOWN_ERROR) << "No device found.";
    // All failed lookups share one text, so only the code kept in the failure tells them apart.
    QTest::newRow("unknown code") << kUnknown << "No device found.";
}

void tst_DeviceFailure::lookup()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    checkFailure(deviceLookupFailure(code), DeviceService::Device, code, text);
}

void tst_DeviceFailure::lockdown_data()
{
    QTest::addColumn<LockdownCall>("call");
    QTest::addColumn<int>("code");
    // Named in the text of a failed service start; the rows for the other calls leave it empty.
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("text");
    // Filled with a short name and the number for those pairing codes that have words of their
    // own. Denied pairing gives "The device refused to pair: UserDeniedPairing (error code -18)".
    const QString refused = QStringLiteral("The device refused to pair: %1 (error code %2)");
    QTest::newRow("pair accepted") << LockdownCall::Pair << 0 << QString() << QString();
    QTest::newRow("pair: passcode") << LockdownCall::Pair << int(LOCKDOWN_E_PASSWORD_PROTECTED) << QString()
                                    << refused.arg(QLatin1String("PasswordProtected")).arg(-17);
    QTest::newRow("pair: denied") << LockdownCall::Pair << int(LOCKDOWN_E_USER_DENIED_PAIRING) << QString()
                                  << refused.arg(QLatin1String("UserDeniedPairing")).arg(-18);
    QTest::newRow("pair: pending") << LockdownCall::Pair << int(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) << QString()
                                   << refused.arg(QLatin1String("PairingDialogResponsePending")).arg(-19);
    QTest::newRow("pair: host id") << LockdownCall::Pair << int(LOCKDOWN_E_INVALID_HOST_ID) << QString()
                                   << refused.arg(QLatin1String("InvalidHostID")).arg(-21);
    QTest::newRow("pair: prohibited") << LockdownCall::Pair << int(LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION)
                                      << QString()
                                      << refused.arg(QLatin1String("PairingProhibitedOverThisConnection")).arg(-36);
    // A pairing code without words of its own falls back to a general sentence with the number,
    // and a code unknown to the library is handled the same way.
    QTest::newRow("pair: other code") << LockdownCall::Pair << int(LOCKDOWN_E_PAIRING_FAILED) << QString()
                                      << "Pairing with the device failed, error code -4";
    QTest::newRow("pair: unknown code") << LockdownCall::Pair << kUnknown << QString()
                                        << "Pairing with the device failed, error code 4711";
    // The line break at the end is part of the expected text, so trimming the message would fail
    // this row.
    QTest::newRow("connect") << LockdownCall::Connect << int(LOCKDOWN_E_MUX_ERROR) << QString()
                             << "Could not connect to lockdownd, error code -8\n";
    QTest::newRow("connect: unknown code")
        << LockdownCall::Connect << kUnknown << QString() << "Could not connect to lockdownd, error code 4711\n";
    // The pairing words belong to the pair request: a handshake refused the same way names only its code.
    QTest::newRow("handshake") << LockdownCall::Handshake << int(LOCKDOWN_E_USER_DENIED_PAIRING) << QString()
                               << "open device failed, return -18.";
    QTest::newRow("handshake ok") << LockdownCall::Handshake << 0 << QString() << QString();
    // The text names the service but not the code, which can then be read only from the code
    // field. The unknown code below gives the same wording.
    QTest::newRow("start service") << LockdownCall::StartService << int(LOCKDOWN_E_INVALID_SERVICE) << "com.apple.afc"
                                   << "start service com.apple.afc failed.";
    QTest::newRow("start service: unknown code") << LockdownCall::StartService << kUnknown << "com.apple.mobilebackup2"
                                                 << "start service com.apple.mobilebackup2 failed.";
}

void tst_DeviceFailure::lockdown()
{
    QFETCH(LockdownCall, call);
    QFETCH(int, code);
    QFETCH(QString, what);
    QFETCH(QString, text);
    // The service is Lockdown for each row, whichever call failed.
    checkFailure(lockdownFailure(call, code, what), DeviceService::Lockdown, code, text);
}

void tst_DeviceFailure::afc_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    // The path is passed on success too and must not appear in the result.
    QTest::newRow("success") << 0 << "/a" << QString();
    // Four codes have a sentence of their own: not found, denied, exists and no space left. The
    // remaining failures share one sentence that carries the number.
    QTest::newRow("not found") << int(AFC_E_OBJECT_NOT_FOUND) << "/DCIM/a.jpg"
                               << "/DCIM/a.jpg does not exist on the device.";
    QTest::newRow("denied") << int(AFC_E_PERM_DENIED) << "/private"
                            << "The device does not allow access to /private.";
    QTest::newRow("exists") << int(AFC_E_OBJECT_EXISTS) << "/b"
                            << "/b already exists on the device.";
    QTest::newRow("full") << int(AFC_E_NO_SPACE_LEFT) << "/c"
                          << "The device has no space left for /c.";
    // This code is known to the library but has no sentence of its own, so it is worded like the
    // unknown one below.
    QTest::newRow("io error") << int(AFC_E_IO_ERROR) << "/d"
                              << "The device's file service failed on /d, error code 20.";
    QTest::newRow("not connected") << int(AFC_E_SERVICE_NOT_CONNECTED) << "/e"
                                   << "The device's file service failed on /e, error code 11.";
    QTest::newRow("unknown code") << kUnknown << "/f"
                                  << "The device's file service failed on /f, error code 4711.";
    // A device's path is filled in as it is, also when it looks like a place holder.
    QTest::newRow("path with %1") << int(AFC_E_IO_ERROR) << "/x%1%2"
                                  << "The device's file service failed on /x%1%2, error code 20.";
}

void tst_DeviceFailure::afc()
{
    QFETCH(int, code);
    QFETCH(QString, path);
    QFETCH(QString, text);
    // The path lives on only inside the text; the failure has no separate value for it that is
    // checked here.
    checkFailure(afcFailure(code, path), DeviceService::Afc, code, text);
}

void tst_DeviceFailure::mobilesync_data()
{
    QTest::addColumn<SyncCall>("call");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("detail");
    // A column is needed because one call reports another service: opening the device fails with a
    // code of the device library, not of the sync service.
    QTest::addColumn<DeviceService>("service");
    QTest::addColumn<QString>("text");
    const DeviceService sync = DeviceService::MobileSync;
    // The same number can mean different things: -3 is a missing device here and a connection
    // error in the sync rows below. The service field tells which table the code belongs to.
    QTest::newRow("open device") << SyncCall::OpenDevice << int(IDEVICE_E_NO_DEVICE) << QString()
                                 << DeviceService::Device
                                 << "mobiledevice_sync_start_throw: open device failed. return -3.";
    QTest::newRow("start service") << SyncCall::StartService << int(MOBILESYNC_E_UNKNOWN_ERROR) << QString() << sync
                                   << "mobiledevice_sync_start_throw: start service failed. return -256.";
    // The device's own words follow the code after a space.
    QTest::newRow("start refused") << SyncCall::Start << int(MOBILESYNC_E_SYNC_REFUSED) << "Not now" << sync
                                   << "mobiledevice_sync_start_throw: start failed. return -7. Not now";
    // The device's words are free text, so a %1 in them must stay as it is and not be filled in.
    QTest::newRow("start, device's words with %1")
        << SyncCall::Start << int(MOBILESYNC_E_CANCELLED) << "50%1 done" << sync
        << "mobiledevice_sync_start_throw: start failed. return -8. 50%1 done";
    // The space before the device's words stays in the text when there are none.
    QTest::newRow("start without words") << SyncCall::Start << int(MOBILESYNC_E_BAD_VERSION) << QString() << sync
                                         << "mobiledevice_sync_start_throw: start failed. return -6. ";
    // From here on the text is made of a function name and the code, in one pattern for the
    // remaining calls.
    QTest::newRow("all records") << SyncCall::GetAllRecords << int(MOBILESYNC_E_MUX_ERROR) << QString() << sync
                                 << "mobilesync_get_all_records_from_device failed. return -3.";
    QTest::newRow("ready to send") << SyncCall::ReadyToSend << int(MOBILESYNC_E_NOT_READY) << QString() << sync
                                   << "mobilesync_ready_to_send_changes_from_computer failed. return -10.";
    QTest::newRow("receive") << SyncCall::ReceiveChanges << int(MOBILESYNC_E_PLIST_ERROR) << QString() << sync
                             << "mobilesync_receive_changes failed. return -2.";
    QTest::newRow("acknowledge") << SyncCall::AcknowledgeChanges << int(MOBILESYNC_E_MUX_ERROR) << QString() << sync
                                 << "mobilesync_acknowledge_changes_from_device failed. return -3.";
    QTest::newRow("send") << SyncCall::SendChanges << int(MOBILESYNC_E_WRONG_DIRECTION) << QString() << sync
                          << "mobilesync_send_changes failed. return -9.";
    QTest::newRow("remap") << SyncCall::RemapIdentifiers << int(MOBILESYNC_E_CANCELLED) << QString() << sync
                           << "mobilesync_remap_identifiers failed. return -8.";
    QTest::newRow("finish") << SyncCall::Finish << int(MOBILESYNC_E_MUX_ERROR) << QString() << sync
                            << "mobilesync_finish failed. return -3.";
    // A code outside the library's list is printed as it is, with no special wording.
    QTest::newRow("finish, unknown code")
        << SyncCall::Finish << kUnknown << QString() << sync << "mobilesync_finish failed. return 4711.";
    // No text at all on success, not even the name of the call.
    QTest::newRow("finish ok") << SyncCall::Finish << 0 << QString() << sync << QString();
}

void tst_DeviceFailure::mobilesync()
{
    QFETCH(SyncCall, call);
    QFETCH(int, code);
    QFETCH(QString, detail);
    QFETCH(DeviceService, service);
    QFETCH(QString, text);
    // The expected service comes from the row, unlike in the other tests, where it is fixed.
    checkFailure(mobilesyncFailure(call, code, detail), service, code, text);
}

void tst_DeviceFailure::mobilebackup2_data()
{
    QTest::addColumn<Backup2Call>("call");
    QTest::addColumn<int>("code");
    // Holds the path for the row that sends a file name; the other calls leave it empty.
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("text");
    // Stored as int so that the rows below can use the value without a cast.
    const int badVersion = MOBILEBACKUP2_E_BAD_VERSION;
    const int notOk = MOBILEBACKUP2_E_REPLY_NOT_OK;
    QTest::newRow("exchange") << Backup2Call::VersionExchange << int(MOBILEBACKUP2_E_NO_COMMON_VERSION) << QString()
                              << "Could not perform backup protocol version exchange, error code -8";
    // A version mismatch comes without the advice to restart the phone, which the other refused
    // requests carry.
    QTest::newRow("backup: version") << Backup2Call::BackupRequest << badVersion << QString()
                                     << "ERROR: Could not start backup process: backup protocol version mismatch!";
    // For a backup the advice to restart stands before the error. For a restore it stands behind
    // it, so the two texts cannot be built from one pattern by changing a word.
    QTest::newRow("backup: refused")
        << Backup2Call::BackupRequest << notOk << QString()
        << "Please restart your iPhone to try again. ERROR: Could not start backup process: device refused to start "
           "the backup process.";
    QTest::newRow("backup: other")
        << Backup2Call::BackupRequest << int(MOBILEBACKUP2_E_MUX_ERROR) << QString()
        << "Please restart your iPhone to try again. ERROR: Could not start backup process: unspecified error "
           "occurred";
    // An unknown code reads the same as a known one without its own wording. The number is not in
    // the text, only in the code field.
    QTest::newRow("backup: unknown code")
        << Backup2Call::BackupRequest << kUnknown << QString()
        << "Please restart your iPhone to try again. ERROR: Could not start backup process: unspecified error "
           "occurred";
    QTest::newRow("restore: version") << Backup2Call::RestoreRequest << badVersion << QString()
                                      << "ERROR: Could not start restore process: backup protocol version mismatch!";
    // Here the advice follows the error, the reverse of the backup rows.
    QTest::newRow("restore: refused")
        << Backup2Call::RestoreRequest << notOk << QString()
        << "ERROR: Could not start restore process: device refused to start the restore process. Please restart your "
           "iPhone to try again.";
    QTest::newRow("restore: unknown code")
        << Backup2Call::RestoreRequest << kUnknown << QString()
        << "ERROR: Could not start restore process: unspecified error occurred. Please restart your iPhone to try "
           "again.";
    // The code stands in brackets in the middle of the sentence, not at its end.
    QTest::newRow("receive") << Backup2Call::Receive << int(MOBILEBACKUP2_E_PLIST_ERROR) << QString()
                             << "ERROR: Could not receive from mobilebackup2 (-2). Please restart your iPhone to try "
                                "again.";
    // The reply rows differ in punctuation: this one has a comma after the function name and no
    // full stop, while the move, remove and copy rows have a colon and a full stop. The comparison
    // is exact, so joining them into one pattern would fail.
    QTest::newRow("listing reply") << Backup2Call::ListingReply << int(MOBILEBACKUP2_E_MUX_ERROR) << QString()
                                   << "backup2tool::sendDirContentsThrow, Could not send status response, error -3";
    QTest::newRow("move reply") << Backup2Call::MoveReply << int(MOBILEBACKUP2_E_MUX_ERROR) << QString()
                                << "backup2tool::moveFilesThrow: Could not send status response, error -3.";
    QTest::newRow("remove reply") << Backup2Call::RemoveReply << int(MOBILEBACKUP2_E_SSL_ERROR) << QString()
                                  << "backup2tool::removeFilesThrow: Could not send status response, error -4.";
    QTest::newRow("copy reply") << Backup2Call::CopyReply << int(MOBILEBACKUP2_E_MUX_ERROR) << QString()
                                << "backup2tool::copyItemThrow: Could not send status response, error -3.";
    // From here on the failures while sending or receiving file data begin with the advice to keep
    // the phone connected.
    QTest::newRow("upload reply") << Backup2Call::UploadReply << int(MOBILEBACKUP2_E_MUX_ERROR) << QString()
                                  << kAttach
            + QLatin1String("backup2tool::recvFilesThrow, Could not send status response, error -3");
    // The path is put in the text so that a failed transfer can be traced to its file.
    QTest::newRow("send name") << Backup2Call::SendName << int(MOBILEBACKUP2_E_MUX_ERROR) << "UDID/Status.plist"
                               << kAttach
            + QLatin1String("backup2tool::sendFileThrow: send path(UDID/Status.plist) failed. return -3.");
    // The path goes through untouched even when it looks like place holders, as in the file
    // service test.
    QTest::newRow("send name with %1") << Backup2Call::SendName << int(MOBILEBACKUP2_E_MUX_ERROR) << "UDID/%1%2"
                                       << kAttach
            + QLatin1String("backup2tool::sendFileThrow: send path(UDID/%1%2) failed. return -3.");
    QTest::newRow("send error block") << Backup2Call::SendErrorBlock << int(MOBILEBACKUP2_E_MUX_ERROR) << QString()
                                      << kAttach
            + QLatin1String("backup2tool::sendFileThrow: send error string failed. return -3.");
    // A bare -1 and not a constant of the library, so the text must take any number the caller
    // passes.
    QTest::newRow("send block") << Backup2Call::SendBlock << -1 << QString()
                                << kAttach + QLatin1String("backup2tool::sendFileThrow: send buf failed. return -1.");
    QTest::newRow("send end") << Backup2Call::SendEnd << kUnknown << QString()
                              << kAttach
            + QLatin1String("backup2tool::sendFileThrow: send status failed. return 4711.");
    // Code 0 gives an empty text also for a call whose failures have long ones.
    QTest::newRow("success") << Backup2Call::Receive << 0 << QString() << QString();
}

void tst_DeviceFailure::mobilebackup2()
{
    QFETCH(Backup2Call, call);
    QFETCH(int, code);
    QFETCH(QString, what);
    QFETCH(QString, text);
    // Both the text and the code are checked, which matters for the rows whose text leaves the
    // code out.
    checkFailure(mobilebackup2Failure(call, code, what), DeviceService::MobileBackup2, code, text);
}

void tst_DeviceFailure::failWithThrowsTheText()
{
    // The path has a letter outside ASCII, which takes two bytes in UTF-8. It shows that the text
    // survives the way through the exception's char string.
    const DeviceFailure f = afcFailure(AFC_E_OBJECT_NOT_FOUND, QStringLiteral("/Zoë"));
    // Stays empty if nothing is thrown, so the comparison at the end fails in that case too.
    QString thrown;
    try {
        failWith(f);
    } catch (const std::runtime_error& e) {
        // The bytes of what() are decoded as UTF-8, so failWith has to encode the text that way.
        // Read as Latin-1, the ë would turn into two characters.
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(thrown, QStringLiteral("/Zoë does not exist on the device."));
}

// Runs without a window system, and no device is needed, since the functions under test are given
// only codes and texts.
QTEST_GUILESS_MAIN(tst_DeviceFailure)
#include "tst_DeviceFailure.moc"
