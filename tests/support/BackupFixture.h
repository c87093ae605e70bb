#pragma once

#include "tests/support/BackupFixtureCrypto.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <optional>

// Builds iPhone backup folders for tests, written from the documented formats
// with encoders of its own (libplist, SQLite's C API, SHA-1 of Qt), so that it
// judges our manifest reader and writer rather than repeating them.
//
//   BackupFixture::BackupFolderBuilder b(dir.path());
//   b.manifest = BackupFixture::Manifest::Db;          // two-level layout
//   b.add(BackupFixture::Entry::folder("AppDomain-com.kik.chat", ""));
//   b.add(BackupFixture::Entry::file("AppDomain-com.kik.chat", "Documents/kik.sqlite", bytes));
//   b.writeThrow();
//
// Encrypted folders: BackupFolderBuilder::encryptWith with a keybag of
// BackupFixtureCrypto (known password, small iteration counts).
namespace BackupFixture {

// The manifest files the folder gets; the layout of the data files follows:
// two-level ("xx/fileID") exactly when there is a Manifest.db and no
// Manifest.mbdb, flat ("fileID") otherwise.
enum class Manifest { Mbdb, Db, Both, None };

// One file, folder or symbolic link of the backup.
struct Entry
{
    enum Kind { File, Folder, Link };

    Kind kind = File;
    QString domain;
    QString relativePath;
    QByteArray contents; // the data file of a File
    QString target; // of a Link

    std::optional<quint16> mode; // default 0x81A4 file, 0x41ED folder, 0xA1ED link
    std::optional<qint64> inode; // default: position in the builder's list + 1
    quint32 inodeHigh = 0; // the first half of Manifest.mbdb's inode field
    qint32 userID = 501;
    qint32 groupID = 501;
    qint32 lastModified = 1700000000;
    qint32 lastStatusChange = 1700000100;
    qint32 birth = 1690000000;
    std::optional<qint64> size; // default: contents.size() for a File, else 0
    qint8 protectionClass = 3;
    // nullopt: SHA-1 of the contents for a File, absent otherwise. An empty
    // array is stored as an empty (not absent) value.
    std::optional<QByteArray> digest;
    // The wrapped file key exactly as stored; absent in a plain backup.
    std::optional<QByteArray> encryptionKey;
    // Extra name/value pairs of a Manifest.mbdb record (nullopt: absent value).
    QList<QPair<std::optional<QByteArray>, std::optional<QByteArray>>> properties;

    bool writeDataFile = true; // false: the manifest names a missing data file
    std::optional<QString> storedFileId; // Manifest.db: a fileID column other than the true one
    std::optional<QByteArray> rawFileColumn; // Manifest.db: these bytes instead of the MBFile archive

    static Entry file(const QString& domain, const QString& relativePath, const QByteArray& contents);
    static Entry folder(const QString& domain, const QString& relativePath);
    static Entry link(const QString& domain, const QString& relativePath, const QString& target);

    quint16 effectiveMode() const;
    qint64 effectiveSize() const;
    std::optional<QByteArray> effectiveDigest() const;
};

// What Manifest.plist says. Fields left nullopt are left out of the file.
struct Info
{
    QString udid = QStringLiteral("00008030-001A2C3E0E88802E");
    QString deviceName = QStringLiteral("Test iPhone");
    QString productType = QStringLiteral("iPhone12,1");
    QString productVersion = QStringLiteral("16.5");
    QString serialNumber = QStringLiteral("F2LZK0TESTX1");
    QString buildVersion = QStringLiteral("20F66"); // the build of productVersion
    bool withLockdown = true; // false: no "Lockdown" dictionary at all
    std::optional<QDateTime> date = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    std::optional<bool> isEncrypted = false;
    std::optional<QByteArray> backupKeyBag;
    std::optional<QByteArray> manifestKey;
    bool binary = false; // binary property list instead of XML
};

// How a Manifest.db row's "file" archive is written.
struct ArchiveOptions
{
    bool xml = false; // XML instead of binary property list
    bool digestAsNSData = false; // "Digest" as an NSMutableData object {NS.data} instead of plain data
};

// One Manifest.mbdb record at the level of the bytes; nullopt strings are
// absent (FF FF), empty ones empty (00 00).
struct MbdbRecord
{
    std::optional<QByteArray> domain, path, target, digest, encryptionKey;
    quint16 mode = 0;
    quint32 inodeHigh = 0;
    quint32 inodeLow = 0;
    quint32 userID = 0, groupID = 0;
    quint32 lastModified = 0, lastStatusChange = 0, birth = 0;
    quint64 size = 0;
    quint8 protectionClass = 0;
    QList<QPair<std::optional<QByteArray>, std::optional<QByteArray>>> properties;
};

// Encoders of the formats, usable on their own.
QByteArray mbdbHeader(); // "mbdb" 05 00
QByteArray mbdbString(const std::optional<QByteArray>& value);
QByteArray mbdbRecord(const MbdbRecord& record);
MbdbRecord toMbdbRecord(const Entry& entry, qint64 inode);
// The keyed archive (NSKeyedArchiver, class MBFile) of a Manifest.db row.
QByteArray mbFileArchive(const Entry& entry, qint64 inode, const ArchiveOptions& options = ArchiveOptions());
// Manifest.plist bytes.
QByteArray manifestPlist(const Info& info);
// 40 lower-case hex digits: SHA-1 of the UTF-8 of domain + "-" + path.
QString fileId(const QString& domain, const QString& relativePath);
// The Files flags of Manifest.db: 2 folder, 4 link, 1 file.
int dbFlags(const Entry& entry);

class BackupFolderBuilder
{
public:
    // The backup folder; made with its parents when missing.
    explicit BackupFolderBuilder(const QString& folder);

    Info info;
    Manifest manifest = Manifest::Mbdb;
    ArchiveOptions archive;
    QList<Entry> entries; // written in this order
    // When set, Status.plist is written and given this modification time.
    std::optional<QDateTime> statusPlistTime;
    // Rows of the Properties table of Manifest.db (for instance "salt").
    QMap<QString, QByteArray> dbProperties;
    // Appended to Manifest.mbdb after the records (truncated or damaged tails).
    QByteArray mbdbTrailingBytes;

    void add(const Entry& entry) { entries.append(entry); }

    // Makes the folder an encrypted backup (call after adding the entries):
    // Manifest.plist gets IsEncrypted, the keybag and, for a keybag with
    // DPIC/DPSL, a ManifestKey (manifestKeyClass, manifestKey) with which the
    // written Manifest.db is encrypted whole. Every file entry without an
    // encryptionKey gets a file key of its own (fileKey), wrapped with the key
    // of its protectionClass; data files are stored encrypted with it. With
    // encryptDescriptions, Manifest.db gets a "salt" property and its "file"
    // columns are stored encrypted under the key derived from password and salt.
    void encryptWith(const BackupFixtureCrypto::Keybag& keybag, bool encryptDescriptions = false);
    std::optional<BackupFixtureCrypto::Keybag> keybag;
    bool encryptDescriptions = false;
    int manifestKeyClass = 3;
    QByteArray manifestKey = BackupFixtureCrypto::bytes(32, 4242);
    // The plain file key given to the entry at this index by encryptWith.
    static QByteArray fileKey(int index);

    // Writes Manifest.plist, Info.plist, Status.plist (when asked), the
    // manifest files and the data files. Throws std::runtime_error.
    void writeThrow() const;
    void writeManifestPlistThrow() const;
    void writeManifestMbdbThrow() const;
    void writeManifestDbThrow() const;
    void writeDataFilesThrow() const;

    QString folder() const { return m_folder; }
    bool twoLevel() const { return manifest == Manifest::Db; }
    // Where the entry's data file lies in this folder's layout.
    QString dataFilePath(const Entry& entry) const;
    qint64 inodeOf(int index) const;

private:
    // Seams for encrypted backups: the bytes stored for a data file, the value
    // of a Files row's "file" column, and what happens to Manifest.db once
    // its rows are written. The plain forms store everything as it is.
    QByteArray storedBytes(const Entry& entry) const;
    QByteArray fileColumn(const Entry& entry, int index) const;
    void finishManifestDb(const QString& path) const;
    // The encrypted forms behind those seams (BackupFixtureEncrypted.cpp).
    QByteArray encryptedBytes(const Entry& entry) const;
    QByteArray encryptedDescription(const QByteArray& archiveBytes) const;
    void encryptManifestDbThrow(const QString& path) const;

    QString m_folder;
};

} // namespace BackupFixture
