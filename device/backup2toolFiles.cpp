// backup2tool: the two file streams of the backup service (files sent to the device, files received from it).

#include "device/backup2tool.h"

#include "device/Backup2ToolHook.h"
#include "device/DeviceFailure.h"
#include "device/backup2toolPrivate.h"
#include "foundation/FileUtils.h"

#include <libimobiledevice/mobilebackup2.h>

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstring>
#include <vector>

using namespace backup2tool_detail;

namespace {

// The length in front of a block counts the code byte too, so a full block announces 32769 and
// takes 32773 bytes on the wire.
constexpr quint32 kMaxBlockData = 32768; // data bytes of one block the engine sends
// Checked before the name's buffer is allocated, so a garbled length ends the run instead of
// asking for a huge allocation.
constexpr quint32 kMaxNameLength = 4096;
// A block of 600000 data bytes is read as 262144, 262144 and 75712, so memory use doesn't grow
// with the length the device announces.
constexpr quint32 kReadPiece = 256 * 1024; // a received block is read in pieces of this size
constexpr quint32 kMaxRemoteErrorText = 4096;
// A name-length read that yields nothing is tried again this often in a row: the library answers at once with no
// bytes on a broken link, after its own 30-second wait on a live but silent one.
constexpr int kEmptyNameReads = 10;

// The code is the fifth byte of a block, after the four length bytes. The local error is sent in
// place of a missing file's data; the remote error arrives with a text when the device can't
// deliver a file.
constexpr char kCodeSuccess = 0x00;
constexpr char kCodeLocalError = 0x06;
constexpr char kCodeRemoteError = 0x0B;
constexpr char kCodeFileData = 0x0C;

const QString kAttachHint = backup2AttachHint();

// One raw send of all the bytes; the library repeats the send itself. Returns the error code, and -1 when it
// reported success with fewer bytes.
int sendAll(mobilebackup2_client_private* client, const char* data, quint32 length)
{
    uint32_t sent = 0;
    const int e = mobilebackup2_send_raw(client, data, length, &sent);
    if (e != MOBILEBACKUP2_E_SUCCESS)
        return e;
    // A short send counts as a failure because the device would take the next bytes for the rest
    // of this piece.
    return sent == length ? 0 : -1;
}

// Receives exactly length bytes or fewer when the link broke or the device went silent.
quint32 receiveUpTo(mobilebackup2_client_private* client, char* data, quint32 length)
{
    // The count is passed on only with success, so callers compare the result with the length they
    // wanted and treat any difference as a broken stream.
    uint32_t got = 0;
    if (mobilebackup2_receive_raw(client, data, length, &got) != MOBILEBACKUP2_E_SUCCESS)
        return 0;
    return got;
}

// Units are decimal and tested from the largest down: 999 gives "999 Bytes", 1500 gives "1.5 KB".
QString sizeText(quint64 size)
{
    if (size >= 1000000000000ULL)
        return QString::asprintf("%0.1f TB", double(size) / 999999995904.0);
    if (size >= 1000000000ULL)
        return QString::asprintf("%0.1f GB", double(size) / 1e9);
    if (size >= 1000000ULL)
        return QString::asprintf("%0.1f MB", double(size) / 1e6);
    if (size >= 1000ULL)
        return QString::asprintf("%0.1f KB", double(size) / 1e3);
    return QString::asprintf("%d Bytes", int(size));
}

} // namespace

// Answers a download request with one stream: for each file its name and blocks, then a zero name
// length, then the status message. A cancel leaves at once, without the end mark or the status.
void backup2tool::sendFilesThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    const PlistCFType list = message.at(1);
    // Stays null until sendFileThrow meets a missing file; that alone decides which status is sent
    // at the end.
    PlistCFType errors;
    const int count = list.array_size();
    for (int i = 0; i < count; ++i) {
        if (isCancel())
            return;
        const QString path = list.at(i).CFStringQString();
        // An empty name would go out as length zero, which marks the end of the list.
        if (path.isEmpty())
            continue;
        emit update(
            lastProgress, QString(), QStringLiteral("Sending %1 to device...").arg(path.section(QLatin1Char('/'), -1)));
        sendFileThrow(client, path, errors);
        // sendFileThrow returns quietly when cancelled in the middle of a file, so without this
        // second check the end mark could follow an unfinished file.
        if (isCancel())
            return;
    }
    const char endOfList[4] = { 0, 0, 0, 0 };
    uint32_t sent = 0;
    mobilebackup2_send_raw(client, endOfList, 4, &sent);
    if (errors.ref())
        sendStatus(client, -13, QStringLiteral("Multi status"), errors);
    else
        sendStatus(client, 0, QString(), PlistCFType::createCFDictionary());
}

// A missing file is noted in errors and the list goes on; a failed send, open or read throws and
// ends the run.
void backup2tool::sendFileThrow(mobilebackup2_client_private* client, QString path, PlistCFType& errors)
{
    const QByteArray name = path.toUtf8();
    // The length is the number of UTF-8 bytes, not of characters, in big-endian order: "é.txt" has
    // five characters but is announced as 0, 0, 0, 6.
    const quint32 nameLength = qToBigEndian(quint32(name.size()));
    int e = sendAll(client, reinterpret_cast<const char*>(&nameLength), 4);
    if (e == 0 && !name.isEmpty())
        e = sendAll(client, name.constData(), quint32(name.size()));
    if (e != 0)
        failWith(mobilebackup2Failure(Backup2Call::SendName, e, path));

    QString local;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // Only the source of the data changes: the device has already been sent the name it asked for.
    // The name needs a slash before it, so a bare "Manifest.db" takes the ordinary way.
    if (!manifestDbName.isEmpty() && slash >= 0
        && path.mid(slash + 1).compare(QLatin1String("Manifest.db"), Qt::CaseInsensitive) == 0)
        local = backupPath.isNull() ? QString() : g_joinPathInside(backupPath, manifestDbName);
    else
        local = runPath(path); // a path outside the run's folder is answered as missing

    const QFileInfo info(local);
    // A folder counts as missing too, since isFile is false for it.
    if (local.isNull() || !info.isFile()) {
        lastFileError = QStringLiteral("%1 not exists.")
                            .arg(local.isNull() ? path.section(QLatin1Char('/'), -1) : info.fileName());
        if (!errors.ref())
            errors = PlistCFType::createCFDictionary();
        PlistCFType entry = PlistCFType::createCFDictionary();
        entry.put(QStringLiteral("DLFileErrorString"), PlistCFType::createCFString(QString()));
        entry.put(QStringLiteral("DLFileErrorCode"), PlistCFType::createCFNumberInt64(-6));
        errors.put(path, entry);
        // Length 1 means the code byte alone. This block also finishes the file, so no end block
        // follows it.
        const char block[5] = { 0, 0, 0, 1, kCodeLocalError };
        e = sendAll(client, block, 5);
        if (e != 0)
            failWith(mobilebackup2Failure(Backup2Call::SendErrorBlock, e));
        return;
    }

    // An empty file sends no data block, just the end block below.
    if (info.size() > 0) {
        QFile file(local);
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("backup2tool::sendFileThrow: can not open %1. %2")
                     .arg(info.fileName(), file.errorString()));
        // length, code, data: one reused buffer, one send per block
        std::vector<char> buffer(5 + kMaxBlockData);
        // Set once: each read fills the buffer from offset 5 and each length goes to offsets 0 to
        // 3, so the code at offset 4 survives.
        buffer[4] = kCodeFileData;
        while (!file.atEnd()) {
            if (isCancel())
                return;
            const qint64 n = file.read(buffer.data() + 5, kMaxBlockData);
            // Zero is a failure here as well, because the loop saw more data to come; going on
            // could repeat without end.
            if (n <= 0)
                fail(QStringLiteral("backup2tool::sendFileThrow: can not read %1. %2")
                         .arg(info.fileName(), file.errorString()));
            // The code byte is counted: 100 data bytes give length 101, and 105 bytes are sent.
            const quint32 length = qToBigEndian(quint32(n + 1));
            std::memcpy(buffer.data(), &length, 4);
            e = sendAll(client, buffer.data(), quint32(5 + n));
            if (e != 0)
                failWith(mobilebackup2Failure(Backup2Call::SendBlock, e));
        }
    }
    const char endBlock[5] = { 0, 0, 0, 1, kCodeSuccess };
    e = sendAll(client, endBlock, 5);
    if (e != 0)
        failWith(mobilebackup2Failure(Backup2Call::SendEnd, e));
}

// Takes an upload as pairs of names, device path then backup path, each pair followed by the
// file's blocks. An empty name ends the list, and one status answers the whole upload.
void backup2tool::recvFilesThrow(mobilebackup2_client_private* client, PlistCFType message)
{
    // Used for the status text only; the blocks decide how much is read.
    const quint64 size = quint64(message.at(3).CFNumberInt64(0));
    emit update(lastProgress, QString(), QStringLiteral("Receiving files (size: %1)...").arg(sizeText(size)));

    QString errorText;
    // The two helpers report through these members, so values left by an earlier upload must be
    // cleared first.
    m_uploadStatus = 0;
    m_uploadCancelled = false;
    for (;;) {
        const QString devicePath = recvFileNameThrow(client);
        if (devicePath.isEmpty())
            break;
        const QString backupPath = recvFileNameThrow(client);
        if (backupPath.isEmpty())
            break;
        // A refused path isn't announced to the hook, but recvFileThrow still runs to take its
        // blocks off the stream.
        if (!runPath(backupPath).isNull())
            hook->recvFileBegin(root, udid, backupPath, devicePath);
        recvFileThrow(client, devicePath, backupPath, errorText);
    }
    // An empty name also results from a cancel; this flag tells it from the list's end, and then
    // no reply is sent.
    if (m_uploadCancelled)
        return;
    const int e = sendStatus(client, m_uploadStatus, errorText, PlistCFType::createCFDictionary());
    if (e != MOBILEBACKUP2_E_SUCCESS)
        failWith(mobilebackup2Failure(Backup2Call::UploadReply, e));
}

QString backup2tool::recvFileNameThrow(mobilebackup2_client_private* client)
{
    const QString cannotRead
        = kAttachHint + QStringLiteral("backup2tool::recvFileNamesThrow: could not read filename.");
    quint32 be = 0;
    for (int emptyReads = 0;;) {
        const quint32 got = receiveUpTo(client, reinterpret_cast<char*>(&be), 4);
        if (got == 4)
            break;
        // One to three bytes can't be completed by a new read of four, so they fail at once. Nine
        // empty reads in a row are tolerated; the tenth throws.
        if (got != 0 || ++emptyReads >= kEmptyNameReads)
            fail(cannotRead);
        // Looked at only after an empty read, so a cancel ends the waiting but never cuts a name
        // that is arriving.
        if (isCancel()) {
            m_uploadCancelled = true;
            return QString();
        }
    }
    const quint32 length = qFromBigEndian(be);
    if (length == 0)
        return QString();
    if (length > kMaxNameLength)
        fail(QStringLiteral("backup2tool::recvFileNamesThrow: too large filename length (%1)!").arg(length));
    QByteArray name(int(length), Qt::Uninitialized);
    if (receiveUpTo(client, name.data(), length) != length)
        fail(cannotRead);
    return QString::fromUtf8(name);
}

// Reads one file's blocks up to its end or error block. Data that can't be stored is still read to
// the last byte, because the next length follows directly and the stream would otherwise lose its
// place.
int backup2tool::recvFileThrow(
    mobilebackup2_client_private* client, QString devicePath, QString backupPath, QString& errorText)
{
    Q_UNUSED(devicePath)
    const QString nullData = kAttachHint + QStringLiteral("backup2tool::recvFileThrow: recv null data.");
    const QString local = runPath(backupPath);
    QFile file(local);
    int openCode = 0;
    if (local.isNull()) {
        // Not ours to write: the blocks are read and dropped, and the upload's reply says so.
        m_uploadStatus = -1;
        errorText = refusedPathText(backupPath);
    } else {
        openCode = hook->recvFileOpenWrite(root, backupPath, file, errorText);
    }

    // The buffer belongs to the object, so it grows once and serves later files too.
    if (m_buffer.size() < int(kReadPiece))
        m_buffer.resize(int(kReadPiece));
    char* const buffer = m_buffer.data();
    unsigned long long count = 0;
    for (;;) {
        char header[5];
        if (receiveUpTo(client, header, 4) != 4)
            fail(nullData);
        quint32 length = 0;
        std::memcpy(&length, header, 4);
        length = qFromBigEndian(length);
        // Length zero has no room for the code byte, and the subtraction below would wrap to
        // 4294967295.
        if (length == 0 || receiveUpTo(client, header + 4, 1) != 1)
            fail(nullData);
        const char code = header[4];
        quint32 payload = length - 1;

        if (code == kCodeFileData) {
            while (payload > 0) {
                const quint32 piece = qMin(payload, kReadPiece);
                if (receiveUpTo(client, buffer, piece) != piece)
                    fail(nullData);
                // After the first failed write nothing more is written, which keeps that first
                // error for the report. A file the hook left closed is skipped without an error.
                if (openCode == 0 && file.isOpen() && file.write(buffer, piece) != qint64(piece)) {
                    openCode = file.error();
                    errorText = file.errorString();
                }
                // Counts the bytes received, whether or not they were written.
                count += piece;
                payload -= piece;
            }
        } else if (code == kCodeSuccess) {
            while (payload > 0) {
                const quint32 piece = qMin(payload, kReadPiece);
                if (receiveUpTo(client, buffer, piece) != piece)
                    fail(nullData);
                payload -= piece;
            }
            // Closing flushes the buffered data, so it comes before the hook hears that the file
            // is finished.
            if (file.isOpen())
                file.close();
            if (!local.isNull())
                hook->recvFileEnd(root, backupPath, count);
            break;
        } else if (code == kCodeRemoteError) {
            // The device's text, cut at 4 KiB; the rest is read and dropped.
            QByteArray text;
            while (payload > 0) {
                const quint32 piece = qMin(payload, kReadPiece);
                if (receiveUpTo(client, buffer, piece) != piece)
                    fail(nullData);
                // With nothing collected yet, a piece of 5000 bytes adds 4096 and later pieces add
                // none.
                if (quint32(text.size()) < kMaxRemoteErrorText)
                    text.append(buffer, int(qMin(piece, kMaxRemoteErrorText - quint32(text.size()))));
                payload -= piece;
            }
            const QString remote = QString::fromUtf8(text);
            if (local.isNull() || hook->isDroppingCurrentFile()) {
                // Nothing of this file is kept, so its failed upload costs nothing.
                qWarning("backup2tool: the device could not send %s: %s", qUtf8Printable(backupPath),
                    qUtf8Printable(remote));
                return 0;
            }
            errorText = remote;
            fail(QStringLiteral("Please restart your iPhone to try again. backup2tool::recvFileThrow: remote error. %1")
                     .arg(remote));
        } else {
            // The cast makes the number the same whether plain char is signed or not: 0xFF is
            // shown as -1.
            fail(QStringLiteral("backup2tool::recvFileThrow: invalid code %1.")
                     .arg(int(static_cast<signed char>(code))));
        }
    }
    // An open or write error is thrown only here, after the end block.
    if (openCode != 0)
        fail(QStringLiteral("backup2tool::recvFileThrow: Write %1 failed. %2")
                 .arg(QFileInfo(local).absoluteFilePath(), errorText));
    return 0;
}
