#pragma once

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

class BackupManifest;
class Sqlite3DB;
class QFile;

// The records of a backup manifest (Manifest.mbdb or the Files table of
// Manifest.db) and the names and places of the data files they describe.
// Static operations only; the types are nested here.
class MBDBParser
{
public:
    // One byte string of a manifest record, kept as Manifest.mbdb stores it:
    // a 16-bit length (0xFFFF absent, 0 empty) and the bytes.
    struct _MBDBBinary
    {
        quint16 length = 0xFFFF;
        QByteArray data;

        // Neither absent nor empty.
        bool isValid() const;
        // "" for an absent or empty value, else the bytes as UTF-8 up to the
        // first NUL.
        QString toString() const;
        // An empty array gives an empty value, never an absent one. The length
        // is the byte count cut to 16 bits.
        void setVal(const QByteArray& bytes);
    };

    // An extra name/value pair of a Manifest.mbdb record.
    struct _MBDBProperty
    {
        _MBDBBinary name;
        _MBDBBinary value;
    };

    // One manifest entry.
    struct _MBDBItem
    {
        _MBDBBinary domain;
        _MBDBBinary relativePath; // empty for the domain's own root folder
        _MBDBBinary linkTarget; // symbolic link target
        _MBDBBinary digest; // SHA-1 of the contents as the manifest holds it
        _MBDBBinary encryptionKey; // the wrapped file key, as stored
        quint16 mode = 0; // bit 0x4000: folder
        qint32 inodeHigh = 0; // first half of Manifest.mbdb's 8-byte inode field
        qint64 inodeNumber = 0;
        qint32 userID = 0;
        qint32 groupID = 0;
        qint32 lastModified = 0; // Unix seconds
        qint32 lastStatusChange = 0;
        qint32 birth = 0;
        qint64 size = 0;
        qint8 protectionClass = 0;
        bool added = false; // the manifest writer inserts it
        bool modified = false; // the manifest writer updates it
        bool removed = false; // the manifest writer leaves it out
        QList<_MBDBProperty> properties; // Manifest.mbdb only, in file order
        // Manifest.db only: the fileID as its row holds it, which need not be
        // the one computed (some tools write upper-case hex); empty for a new record.
        QString storedFileId;

        // The fileID: getFileHashName of the domain and path, each as toString.
        QString backupFileName() const;
        // Tests the single bit 0x4000, not the whole file-type field.
        bool isFolder() const;
    };

    // A parsed manifest: the records by fileID, and the largest inode number
    // read (kept in 32 bits), from which added records take their numbers.
    struct MBDBItemMap
    {
        QHash<QString, _MBDBItem> items;
        qint32 lastInode = 0;
    };

    // True when the folder has no file "Manifest.mbdb" and has a file
    // "Manifest.db": the two-level layout.
    static bool isIos10Mbdb(const QDir& folder);
    // 40 lower-case hex digits: SHA-1 of the UTF-8 of domain + "-" + path.
    static QString getFileHashName(const QString& domain, const QString& relativePath);
    // Absolute path of a record's data file: fileID in the folder itself
    // (flat), or in the subfolder named by its first two characters
    // (two-level; with createFolder that subfolder is made, unreported).
    static QString getBKFilePath(const QDir& folder, const QString& fileID, bool createFolder);
    // Whether a data-file path that getBKFilePath gave may be read or written:
    // neither it nor its subfolder is a symbolic link, it is no special file
    // (a FIFO, a device, a socket), and the folder it lies in resolves inside
    // the backup folder. A path that does not exist yet is judged by its folder.
    static bool isPlainDataPath(const QDir& folder, const QString& path);
    // The error for a data file that isPlainDataPath refuses.
    static QString linkedDataPathText(const QString& path);
    // The 20-byte SHA-1 of the whole file; empty when it cannot be read or is
    // not a regular file.
    static QByteArray readFileHash(const QString& path);

    // --- Reading a manifest ---

    // Reads the backup's manifest: Manifest.mbdb (flat layout) or the Files
    // table of Manifest.db (two-level), through its decrypted copy when the
    // backup has a manifest key, with encrypted file descriptions when a
    // file-description key exists. Changes nothing in the backup folder.
    // Throws std::runtime_error.
    static MBDBItemMap parse(const BackupManifest& backup);
    // First 16 bytes of SHA-1(password + salt): the key of encrypted file descriptions.
    static QByteArray fileDescKey(const QByteArray& password, const QByteArray& salt);
    // The file-description key of an open Manifest.db: from the backup's password
    // and the "salt" row of its Properties table; empty when either is missing.
    static QByteArray fileDescKeyOf(Sqlite3DB& db, const QString& password);
    // AES-CBC (by key size 16/24/32) with the fixed IV of file descriptions.
    static QByteArray decryptFileDescThrow(const QByteArray& data, const QByteArray& key);
    static QByteArray encryptFileDescThrow(const QByteArray& data, const QByteArray& key);

    // --- Writing a manifest ---

    // The file key of one file written into an encrypted backup.
    struct ProtectionClsKeyInfo
    {
        int protectionClass = 0; // the class whose key wraps it
        _MBDBBinary wrappedKey; // the record's encryptionKey, exactly as stored
        QByteArray key; // unwrapped, 32 bytes
    };

    // Writes the records back in the form the folder uses: Manifest.mbdb
    // rebuilt whole from them (so they must be all of its records), or the
    // rows of Manifest.db's Files table that are marked removed, modified or
    // added changed in one transaction (through the decrypted copy, encrypted
    // back, when the backup has a manifest key). Either way the new manifest
    // is written beside the old one and renamed over it: a failure leaves the
    // old manifest whole. Throws std::runtime_error.
    static void save2File(QList<_MBDBItem> items, BackupManifest& backup);
    // The keyed archive (class MBFile) of a Files row, as a binary property list.
    static QByteArray mbFilePlist(const _MBDBItem& item);
    // Records the data file `target`, already written in the backup folder,
    // under (domain, relativePath), adding folder records for missing parents.
    // A record already there is marked modified and brought up to date (times,
    // size, digest, key and the key's class). False, with the reason in error,
    // when a parent is not a folder. An empty domain adds nothing.
    static bool appendFile(MBDBItemMap& map, bool class4, QString target, QString domain, QString relativePath,
        long long size, const ProtectionClsKeyInfo* class3Info, const ProtectionClsKeyInfo* class4Info, QString* error);
};

// Field readers of Manifest.mbdb (big-endian). Each reads exactly its width at
// the file's position and throws std::runtime_error (the file's error text, or
// an end-of-file text when the file simply ends) when the read comes short,
// so a truncated manifest can never be read out of step.
MBDBParser::_MBDBBinary g_readBinary(QFile& file);
quint16 g_readInt16(QFile& file);
quint32 g_readInt32(QFile& file);
qint8 g_readByte(QFile& file);

// Field writers of Manifest.mbdb (big-endian), the twins of the readers. Each
// throws std::runtime_error when the file takes fewer bytes than it should.
// A string goes out with the length it holds (FF FF absent, 00 00 empty);
// one whose bytes do not match that length (over 65,534 bytes) is refused.
void g_writeBinary(QFile& file, const MBDBParser::_MBDBBinary& value);
void g_writeInt16(QFile& file, const unsigned short& value);
void g_writeInt32(QFile& file, const unsigned int& value);
void g_writeByte(QFile& file, char value);

// Manifest order: by domain, then by relative path, each as toString (absent
// counts as ""), compared by UTF-16 code units, case-sensitively.
bool compareMBDBItemLess(const MBDBParser::_MBDBItem& a, const MBDBParser::_MBDBItem& b);
