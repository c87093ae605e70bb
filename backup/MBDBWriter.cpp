// Writing a backup's manifest: the Manifest.mbdb field writers, the MBFile
// archive of a Manifest.db row, and adding files to a parsed manifest.
#include "backup/MBDBParser.h"

#include "backup/StagedManifest.h"
#include "foundation/PlistCFType.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

using vm::fail;

// A short write counts as a failure just like the -1 of a failed one: a field cut off in the
// middle would shift all the fields after it.
void writeExactly(QFile& file, const char* bytes, qint64 n)
{
    if (file.write(bytes, n) != n)
        fail(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                 .arg(file.fileName(), file.errorString()));
}

// In a keyed archive objects refer to each other by their index in $objects; this wraps such an
// index.
PlistCFType uid(long value) { return PlistCFType::createCFKeyedArchiverUID(value); }

// Describes a class for the archive: the names run from the class itself up to its root class, and
// the first also becomes $classname, so the list must not be empty.
PlistCFType classRecord(const QStringList& classes)
{
    PlistCFType names = PlistCFType::createCFArray();
    for (const QString& name : classes)
        names.append(PlistCFType::createCFString(name));
    PlistCFType record = PlistCFType::createCFDictionary();
    record.put(QStringLiteral("$classes"), names);
    record.put(QStringLiteral("$classname"), PlistCFType::createCFString(classes.first()));
    return record;
}

// Seconds since 1970 in the 32 bits a record has for them; 0 when the file has no valid time, as
// when it does not exist.
qint32 modificationTime(const QFileInfo& file)
{
    const QDateTime time = file.lastModified();
    return time.isValid() ? qint32(time.toSecsSinceEpoch()) : 0;
}

// The fields that files and folders share. Size, digest, key and protection class keep their
// defaults here; appendFile() sets them for a file, while a folder stays as it is. The caller
// passes an inode number it has just taken from the map's counter.
MBDBParser::_MBDBItem newRecord(const QString& domain, const QString& path, quint16 mode, qint32 time, qint32 inode)
{
    MBDBParser::_MBDBItem item;
    item.domain.setVal(domain.toUtf8());
    item.relativePath.setVal(path.toUtf8());
    item.mode = mode;
    item.inodeNumber = inode;
    item.userID = 501;
    item.groupID = 501;
    item.lastModified = time;
    item.lastStatusChange = time;
    item.birth = time;
    item.added = true;
    return item;
}

} // namespace

// Writes a two-byte length and then the bytes, so "abc" goes out as 00 03 61 62 63. Lengths 0 and
// 0xFFFF stand alone, with no bytes after them.
void g_writeBinary(QFile& file, const MBDBParser::_MBDBBinary& value)
{
    // The bytes must match the length they go out with, or every later field
    // of the manifest would be read out of step.
    if (value.length != 0 && value.length != 0xFFFF && value.data.size() != value.length)
        fail(QStringLiteral("%1: a manifest string of %2 bytes does not fit its length field.")
                 .arg(file.fileName())
                 .arg(value.data.size()));
    g_writeInt16(file, value.length);
    if (value.length == 0 || value.length == 0xFFFF)
        return;
    writeExactly(file, value.data.constData(), value.length);
}

// The high byte goes first whatever the byte order of the machine: 0x81A4 is written as 81 A4.
void g_writeInt16(QFile& file, const unsigned short& value)
{
    const char b[2] = { char(value >> 8), char(value) };
    writeExactly(file, b, 2);
}

void g_writeInt32(QFile& file, const unsigned int& value)
{
    const char b[4] = { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
    writeExactly(file, b, 4);
}

void g_writeByte(QFile& file, char value) { writeExactly(file, &value, 1); }

// Builds the keyed archive that describes one file. The objects refer to each other by position,
// so the numbers are worked out first and the appends below must follow exactly that order. The
// domain is not part of the archive; the Files table has its own column for it.
QByteArray MBDBParser::mbFilePlist(const _MBDBItem& item)
{
    const bool hasDigest = item.digest.isValid();
    const bool hasKey = item.encryptionKey.isValid();
    // Objects: $null, the MBFile, its path, [digest], [key, key class], MBFile class.
    const long digestUid = 3;
    // Absent objects leave no gap. With digest and key the numbers are digest 3, key 4, key class
    // 5, MBFile class 6; with a key alone they are key 3, key class 4, MBFile class 5; with
    // neither, the MBFile class is 3.
    const long keyUid = hasDigest ? 4 : 3;
    const long keyClassUid = keyUid + 1;
    const long fileClassUid = 3 + (hasDigest ? 1 : 0) + (hasKey ? 2 : 0);

    PlistCFType file = PlistCFType::createCFDictionary();
    file.put(QStringLiteral("$class"), uid(fileClassUid));
    file.put(QStringLiteral("Birth"), PlistCFType::createCFNumberInt32(int(item.birth)));
    if (hasDigest)
        file.put(QStringLiteral("Digest"), uid(digestUid));
    if (hasKey)
        file.put(QStringLiteral("EncryptionKey"), uid(keyUid));
    file.put(QStringLiteral("Flags"), PlistCFType::createCFNumberInt32(0));
    file.put(QStringLiteral("GroupID"), PlistCFType::createCFNumberInt32(int(item.groupID)));
    file.put(QStringLiteral("InodeNumber"), PlistCFType::createCFNumberInt64(item.inodeNumber));
    file.put(QStringLiteral("LastModified"), PlistCFType::createCFNumberInt32(int(item.lastModified)));
    file.put(QStringLiteral("LastStatusChange"), PlistCFType::createCFNumberInt32(int(item.lastStatusChange)));
    file.put(QStringLiteral("Mode"), PlistCFType::createCFNumberInt32(int(item.mode)));
    file.put(QStringLiteral("ProtectionClass"), PlistCFType::createCFNumberInt8(char(item.protectionClass)));
    file.put(QStringLiteral("RelativePath"), uid(2));
    file.put(QStringLiteral("Size"), PlistCFType::createCFNumberInt64(item.size));
    file.put(QStringLiteral("UserID"), PlistCFType::createCFNumberInt32(int(item.userID)));

    PlistCFType objects = PlistCFType::createCFArray();
    // "$null" takes index 0, which puts the MBFile at 1, where $top points, and the path at 2,
    // where RelativePath points.
    objects.append(PlistCFType::createCFString(QStringLiteral("$null")));
    objects.append(file);
    objects.append(PlistCFType::createCFString(item.relativePath.toString()));
    if (hasDigest)
        objects.append(PlistCFType::createCFData(item.digest.data));
    if (hasKey) {
        PlistCFType key = PlistCFType::createCFDictionary();
        key.put(QStringLiteral("$class"), uid(keyClassUid));
        key.put(QStringLiteral("NS.data"), PlistCFType::createCFData(item.encryptionKey.data));
        objects.append(key);
        objects.append(
            classRecord({ QStringLiteral("NSMutableData"), QStringLiteral("NSData"), QStringLiteral("NSObject") }));
    }
    objects.append(classRecord({ QStringLiteral("MBFile"), QStringLiteral("NSObject") }));

    PlistCFType top = PlistCFType::createCFDictionary();
    top.put(QStringLiteral("root"), uid(1));

    PlistCFType root = PlistCFType::createCFDictionary();
    root.put(QStringLiteral("$archiver"), PlistCFType::createCFString(QStringLiteral("NSKeyedArchiver")));
    root.put(QStringLiteral("$objects"), objects);
    root.put(QStringLiteral("$top"), top);
    root.put(QStringLiteral("$version"), PlistCFType::createCFNumberInt32(100000));
    return root.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
}

// Adds a file's record to the parsed manifest or updates the one it has, after making records for
// missing parent folders. An empty domain changes nothing and still returns true; false means that
// a parent path is recorded as something other than a folder.
bool MBDBParser::appendFile(MBDBItemMap& map, bool class4, QString target, QString domain, QString relativePath,
    long long size, const ProtectionClsKeyInfo* class3Info, const ProtectionClsKeyInfo* class4Info, QString* error)
{
    if (domain.isEmpty())
        return true;

    const QFileInfo targetInfo(target);
    const qint32 time = modificationTime(targetInfo);

    // Parents, deepest first, up to the first one the manifest already has.
    // The domain's root (empty path) never gets a record here.
    QString parent = relativePath;
    // For "Library/Prefs/a.plist" this visits "Library/Prefs", then "Library", and ends when no
    // slash is left. A slash at position 0 ends it too, since cutting there would leave the empty
    // root path.
    for (qsizetype slash = parent.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = parent.lastIndexOf(QLatin1Char('/'))) {
        parent.truncate(slash);
        const QString parentId = getFileHashName(domain, parent);
        const auto found = map.items.constFind(parentId);
        if (found != map.items.constEnd()) {
            if (found->isFolder())
                break;
            if (error)
                *error = QCoreApplication::translate("BackupManifest",
                    "can not add %1 to the backup: its manifest names \"%2\" as a file, not a folder.")
                             .arg(relativePath, parent);
            return false;
        }
        // Mode 040700 is a directory open to its owner only. The counter is raised before use,
        // because lastInode is a number already taken.
        map.items.insert(parentId, newRecord(domain, parent, 040700, time, ++map.lastInode));
    }

    const QString fileId = getFileHashName(domain, relativePath);
    // A size of zero or less from the caller means that the size of the target on disk is used.
    const qint64 recordedSize = size > 0 ? qint64(size) : targetInfo.size();
    // Looked up only after the parents are in, since inserting into the hash can invalidate
    // iterators.
    auto it = map.items.find(fileId);
    if (it != map.items.end()) {
        it->modified = true;
        // The data file was replaced: its record must describe the new one.
        it->size = recordedSize;
        if (it->digest.isValid())
            it->digest.setVal(readFileHash(target));
    } else {
        _MBDBItem item = newRecord(domain, relativePath, 0100644, time, ++map.lastInode);
        // For a new record this class stands unless key information below replaces it.
        item.size = recordedSize;
        item.protectionClass = class4 ? 4 : 3;
        it = map.items.insert(fileId, item);
    }
    _MBDBItem& record = *it;

    // A class 4 record gets a digest even if it had none; otherwise only an existing digest is
    // renewed, above.
    if (class4)
        record.digest.setVal(readFileHash(target));
    record.lastModified = time;
    record.lastStatusChange = time;
    record.birth = time;

    // Without key information for the chosen class, the record's key and protection class stay
    // untouched.
    const ProtectionClsKeyInfo* keyInfo = class4 ? class4Info : class3Info;
    if (keyInfo) {
        record.encryptionKey = keyInfo->wrappedKey;
        // The key is unwrapped with the class key of the record's class: a
        // record that kept its old class could no longer be decrypted.
        record.protectionClass = qint8(keyInfo->protectionClass > 0 ? keyInfo->protectionClass : (class4 ? 4 : 3));
    }
    return true;
}

// An exception while writing leaves before the commit is reached, so the order of these two calls
// matters.
void MBDBParser::save2File(QList<_MBDBItem> items, BackupManifest& backup)
{
    StagedManifest staged;
    staged.writeThrow(std::move(items), backup);
    staged.commitThrow();
}
