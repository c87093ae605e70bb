/*
 * Turns a list of entries and a description of a device into the bytes of a backup folder on disk.
 * An entry's defaults are settled by its effective values; from there it goes through toMbdbRecord
 * and mbdbRecord into Manifest.mbdb, or through fileColumn and mbFileArchive into a row of
 * Manifest.db. Both manifests take the inode from inodeOf, and data files are named by fileId.
 * When a keybag is set, storedBytes, fileColumn and finishManifestDb can switch to encrypted
 * forms, so encryptWith has to run before writing starts. Failures caught here end in the
 * std::runtime_error thrown by fail.
 */
#include "tests/support/BackupFixture.h"
#include "tests/support/PlistBytes.h"

#include <plist/plist.h>
#include <sqlite3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <stdexcept>

namespace BackupFixture {

namespace {

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error((QStringLiteral("BackupFixture: ") + text).toUtf8().toStdString());
}

// Truncation replaces an older file of the same name. The flush brings a late write error out
// here; left to the destructor of QFile it would go unnoticed.
void writeFileThrow(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush())
        fail(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
}

// Writes the lowest bytes of value, the highest of them first: 0x1234 in 2 bytes gives 12 34.
// Higher bits are dropped without an error, so mbdbString and mbdbRecord check their counts before
// calling.
void appendBE(QByteArray& out, quint64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

// libplist nodes owned here until handed to a container.
struct PlistDeleter
{
    // plist_free releases a node with its children, so a Plist must hold the root and no node
    // already given to a container.
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

plist_t str(const QString& s) { return plist_new_string(s.toUtf8().constData()); }

// The explicit length keeps zero bytes inside the data; str, which passes a C string, ends at the
// first one.
plist_t data(const QByteArray& bytes) { return plist_new_data(bytes.constData(), uint64_t(bytes.size())); }

plist_t num(qint64 v) { return plist_new_uint(uint64_t(v)); }

// libplist 2.2 counts dates in seconds since 2001-01-01 00:00:00 UTC.
plist_t date(const QDateTime& dt)
{
    const QDateTime epoch2001(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    const qint64 ms = epoch2001.msecsTo(dt);
    qint64 sec = ms / 1000;
    qint64 rest = ms % 1000;
    // Division rounds toward zero, but the fraction must not be negative. For -1500 ms, sec is -1
    // and rest -500; the correction makes them -2 and 500, which is still -1.5 seconds.
    if (rest < 0) {
        rest += 1000;
        --sec;
    }
    // The second argument is in microseconds, hence the factor 1000. Seconds in 32 bits reach from
    // 2001 into January 2069.
    return plist_new_date(int32_t(sec), int32_t(rest * 1000));
}

// The list runs from the class itself up to its root class, since the first name also becomes
// "$classname". It must not be empty.
plist_t classRecord(const QStringList& classes)
{
    plist_t rec = plist_new_dict();
    plist_t list = plist_new_array();
    for (const QString& c : classes)
        plist_array_append_item(list, str(c));
    plist_dict_set_item(rec, "$classes", list);
    plist_dict_set_item(rec, "$classname", str(classes.first()));
    return rec;
}

// sqlite3_close refuses while a statement is still open, so statements have to be declared after
// the connection and destroyed before it.
struct DbCloser
{
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer
{
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Runs several statements separated by semicolons in one call. SQLite allocates the error text, so
// it is copied into a QString and freed before fail throws.
void exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const QString text = QString::fromUtf8(err ? err : "?");
        sqlite3_free(err);
        fail(QStringLiteral("SQL failed: %1: %2").arg(QString::fromUtf8(sql), text));
    }
}

std::unique_ptr<sqlite3_stmt, StmtFinalizer> prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        fail(QStringLiteral("SQL failed: %1: %2").arg(QString::fromUtf8(sql), QString::fromUtf8(sqlite3_errmsg(db))));
    return std::unique_ptr<sqlite3_stmt, StmtFinalizer>(s);
}

void bindText(sqlite3_stmt* s, int i, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text at once; utf8 is gone when this function
    // returns, well before the statement is stepped. Parameter indexes start at 1.
    sqlite3_bind_text(s, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt* s, int i, const QByteArray& bytes)
{
    // An empty array still has a non-null data pointer, so it is stored as a blob of length 0 and
    // not as NULL.
    sqlite3_bind_blob(s, i, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

} // namespace

// ---- Entry

Entry Entry::file(const QString& domain, const QString& relativePath, const QByteArray& contents)
{
    Entry e;
    e.kind = File;
    e.domain = domain;
    e.relativePath = relativePath;
    e.contents = contents;
    return e;
}

Entry Entry::folder(const QString& domain, const QString& relativePath)
{
    Entry e;
    e.kind = Folder;
    e.domain = domain;
    e.relativePath = relativePath;
    // Replaces the default class 3, as a folder has no contents to encrypt.
    e.protectionClass = 0;
    return e;
}

Entry Entry::link(const QString& domain, const QString& relativePath, const QString& target)
{
    Entry e;
    e.kind = Link;
    e.domain = domain;
    e.relativePath = relativePath;
    e.target = target;
    e.protectionClass = 0;
    return e;
}

// A mode that is set wins whatever the kind, even 0. In octal the defaults are 040755 for a
// folder, 0120755 for a link and 0100644 for a file.
quint16 Entry::effectiveMode() const
{
    if (mode)
        return *mode;
    switch (kind) {
    case Folder:
        return 0x41ED;
    case Link:
        return 0xA1ED;
    case File:
        break;
    }
    return 0x81A4;
}

// A size that is set may disagree with the contents, which lets a test describe a wrong manifest.
// A link counts 0, not the length of its target.
qint64 Entry::effectiveSize() const
{
    if (size)
        return *size;
    return kind == File ? contents.size() : 0;
}

// The hash covers the contents as given, before encryption. An empty file still gets the SHA-1 of
// no bytes, while folders and links get no digest unless one is set.
std::optional<QByteArray> Entry::effectiveDigest() const
{
    if (digest)
        return digest;
    if (kind == File)
        return QCryptographicHash::hash(contents, QCryptographicHash::Sha1);
    return std::nullopt;
}

// ---- encoders

QByteArray mbdbHeader() { return QByteArray("mbdb\x05\x00", 6); }

// Two bytes of length, then the bytes: "abc" gives 00 03 61 62 63. An empty value is 00 00, which
// a reader can tell from the absent FF FF.
QByteArray mbdbString(const std::optional<QByteArray>& value)
{
    QByteArray out;
    if (!value) {
        appendBE(out, 0xFFFF, 2);
        return out;
    }
    // A length of 65535 would read as the absent mark, and a longer one would lose its high bits
    // in appendBE.
    if (value->size() >= 0xFFFF)
        fail(QStringLiteral("a Manifest.mbdb string holds at most 65534 bytes"));
    appendBE(out, quint64(value->size()), 2);
    out += *value;
    return out;
}

// The fields follow one another without padding or names, so their order and widths are the
// format. The fixed part takes 40 bytes; with five absent strings and no properties a record is 50
// bytes long.
QByteArray mbdbRecord(const MbdbRecord& r)
{
    QByteArray out;
    out += mbdbString(r.domain);
    out += mbdbString(r.path);
    out += mbdbString(r.target);
    out += mbdbString(r.digest);
    out += mbdbString(r.encryptionKey);
    appendBE(out, r.mode, 2);
    appendBE(out, r.inodeHigh, 4);
    appendBE(out, r.inodeLow, 4);
    appendBE(out, r.userID, 4);
    appendBE(out, r.groupID, 4);
    appendBE(out, r.lastModified, 4);
    appendBE(out, r.lastStatusChange, 4);
    appendBE(out, r.birth, 4);
    appendBE(out, r.size, 8);
    appendBE(out, r.protectionClass, 1);
    // The count has one byte. With 256 pairs it would be written as 0, and a reader would take the
    // pairs for the next record.
    if (r.properties.size() > 255)
        fail(QStringLiteral("a Manifest.mbdb record holds at most 255 property pairs"));
    appendBE(out, quint64(r.properties.size()), 1);
    for (const auto& p : r.properties) {
        out += mbdbString(p.first);
        out += mbdbString(p.second);
    }
    return out;
}

MbdbRecord toMbdbRecord(const Entry& e, qint64 inode)
{
    MbdbRecord r;
    r.domain = e.domain.toUtf8();
    r.path = e.relativePath.toUtf8();
    // For other kinds the target stays absent (FF FF), whatever Entry::target holds.
    if (e.kind == Entry::Link)
        r.target = e.target.toUtf8();
    r.digest = e.effectiveDigest();
    r.encryptionKey = e.encryptionKey;
    r.mode = e.effectiveMode();
    r.inodeHigh = e.inodeHigh;
    // Just the low 32 bits come from inode; the other half is the entry's own inodeHigh. The casts
    // below keep the bit pattern, so a user ID of -1 becomes FF FF FF FF.
    r.inodeLow = quint32(quint64(inode) & 0xFFFFFFFFu);
    r.userID = quint32(e.userID);
    r.groupID = quint32(e.groupID);
    r.lastModified = quint32(e.lastModified);
    r.lastStatusChange = quint32(e.lastStatusChange);
    r.birth = quint32(e.birth);
    r.size = quint64(e.effectiveSize());
    r.protectionClass = quint8(e.protectionClass);
    r.properties = e.properties;
    return r;
}

// Objects refer to one another by their position in "$objects", so next has to grow by one with
// each append and in the same order. A plain file has its digest at 3 and the MBFile class at 4.
// With an encryption key the digest is at 3, the key at 4, the data class at 5 and the MBFile
// class at 6.
QByteArray mbFileArchive(const Entry& e, qint64 inode, const ArchiveOptions& options)
{
    // $objects: "$null", the MBFile, its path, then the optional objects it
    // refers to, and the class records last.
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, str(QStringLiteral("$null")));
    plist_t mbfile = plist_new_dict();
    // The array owns the dictionary from here on; mbfile stays usable for filling in its values
    // once the positions are known.
    plist_array_append_item(objects, mbfile);
    plist_array_append_item(objects, str(e.relativePath));
    // Positions 0, 1 and 2 are taken by the three objects above.
    uint64_t next = 3;

    std::optional<uint64_t> digestUid, keyUid, targetUid;
    const std::optional<QByteArray> digest = e.effectiveDigest();
    std::optional<uint64_t> dataClassUid;
    // Borrowed pointers: the dictionaries belong to objects and must not be freed through this
    // list.
    QList<plist_t> dataObjects; // NSMutableData objects whose "$class" is filled in below
    if (digest) {
        digestUid = next++;
        if (options.digestAsNSData) {
            plist_t d = plist_new_dict();
            plist_dict_set_item(d, "NS.data", data(*digest));
            dataObjects.append(d);
            plist_array_append_item(objects, d);
        } else {
            plist_array_append_item(objects, data(*digest));
        }
    }
    if (e.encryptionKey) {
        // The key is wrapped in an NS.data object whatever digestAsNSData says; that option
        // concerns the digest alone.
        keyUid = next++;
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "NS.data", data(*e.encryptionKey));
        dataObjects.append(d);
        plist_array_append_item(objects, d);
    }
    if (e.kind == Entry::Link) {
        targetUid = next++;
        plist_array_append_item(objects, str(e.target));
    }
    if (!dataObjects.isEmpty()) {
        // One class record serves the digest and the key. Its position is known only after the
        // optional objects are in place, so "$class" is set afterwards. Without data objects it is
        // left out and takes no position.
        dataClassUid = next++;
        plist_array_append_item(objects,
            classRecord({ QStringLiteral("NSMutableData"), QStringLiteral("NSData"), QStringLiteral("NSObject") }));
        for (plist_t d : dataObjects)
            plist_dict_set_item(d, "$class", plist_new_uid(*dataClassUid));
    }
    const uint64_t mbfileClassUid = next++;
    plist_array_append_item(objects, classRecord({ QStringLiteral("MBFile"), QStringLiteral("NSObject") }));

    plist_dict_set_item(mbfile, "$class", plist_new_uid(mbfileClassUid));
    plist_dict_set_item(mbfile, "Birth", num(e.birth));
    if (digestUid)
        plist_dict_set_item(mbfile, "Digest", plist_new_uid(*digestUid));
    if (keyUid)
        plist_dict_set_item(mbfile, "EncryptionKey", plist_new_uid(*keyUid));
    plist_dict_set_item(mbfile, "Flags", num(0));
    plist_dict_set_item(mbfile, "GroupID", num(e.groupID));
    plist_dict_set_item(mbfile, "InodeNumber", num(inode));
    plist_dict_set_item(mbfile, "LastModified", num(e.lastModified));
    plist_dict_set_item(mbfile, "LastStatusChange", num(e.lastStatusChange));
    plist_dict_set_item(mbfile, "Mode", num(e.effectiveMode()));
    plist_dict_set_item(mbfile, "ProtectionClass", num(e.protectionClass));
    // The path is appended third and unconditionally, so its position is fixed.
    plist_dict_set_item(mbfile, "RelativePath", plist_new_uid(2));
    plist_dict_set_item(mbfile, "Size", num(e.effectiveSize()));
    if (targetUid)
        plist_dict_set_item(mbfile, "Target", plist_new_uid(*targetUid));
    plist_dict_set_item(mbfile, "UserID", num(e.userID));

    Plist root(plist_new_dict());
    plist_dict_set_item(root.get(), "$archiver", str(QStringLiteral("NSKeyedArchiver")));
    // Hands the whole object list to root, which frees it along with the rest of the tree on
    // return.
    plist_dict_set_item(root.get(), "$objects", objects);
    plist_t top = plist_new_dict();
    // Position 1 is the MBFile dictionary, the object a reader starts from.
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(root.get(), "$top", top);
    plist_dict_set_item(root.get(), "$version", num(100000));
    return PlistBytes::serialise(root.get(), options.xml);
}

QByteArray manifestPlist(const Info& info)
{
    Plist root(plist_new_dict());
    if (info.backupKeyBag)
        plist_dict_set_item(root.get(), "BackupKeyBag", data(*info.backupKeyBag));
    if (info.date)
        plist_dict_set_item(root.get(), "Date", date(*info.date));
    // Three states: nullopt leaves the key out, while false and true both write it.
    if (info.isEncrypted)
        plist_dict_set_item(root.get(), "IsEncrypted", plist_new_bool(*info.isEncrypted ? 1 : 0));
    if (info.withLockdown) {
        plist_t lockdown = plist_new_dict();
        plist_dict_set_item(lockdown, "BuildVersion", str(info.buildVersion));
        plist_dict_set_item(lockdown, "DeviceName", str(info.deviceName));
        plist_dict_set_item(lockdown, "ProductType", str(info.productType));
        plist_dict_set_item(lockdown, "ProductVersion", str(info.productVersion));
        plist_dict_set_item(lockdown, "SerialNumber", str(info.serialNumber));
        plist_dict_set_item(lockdown, "UniqueDeviceID", str(info.udid));
        plist_dict_set_item(root.get(), "Lockdown", lockdown);
    }
    if (info.manifestKey)
        plist_dict_set_item(root.get(), "ManifestKey", data(*info.manifestKey));
    plist_dict_set_item(root.get(), "SystemDomainsVersion", str(QStringLiteral("24.0")));
    plist_dict_set_item(root.get(), "Version", str(QStringLiteral("10.0")));
    plist_dict_set_item(root.get(), "WasPasscodeSet", plist_new_bool(0));
    // The second argument asks for XML, the opposite of info.binary.
    return PlistBytes::serialise(root.get(), !info.binary);
}

// The hyphen is there even when the path is empty: domain "D" alone hashes "D-", and with path
// "a/b" it hashes "D-a/b".
QString fileId(const QString& domain, const QString& relativePath)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((domain + QLatin1Char('-') + relativePath).toUtf8(), QCryptographicHash::Sha1)
            .toHex());
}

int dbFlags(const Entry& e)
{
    // The mode decides on a folder, the kind on a link. 0x41ED has the bit 0x4000; 0xA1ED and
    // 0x81A4 do not. A File given a folder's mode is therefore flagged 2.
    if (e.effectiveMode() & 0x4000)
        return 2;
    if (e.kind == Entry::Link)
        return 4;
    return 1;
}

// ---- the folder

BackupFolderBuilder::BackupFolderBuilder(const QString& folder)
    : m_folder(QDir(folder).absolutePath())
{
}

// The first entry gets 1. With Manifest::Both the two manifests agree on the number because both
// ask here. The index must lie within entries.
qint64 BackupFolderBuilder::inodeOf(int index) const
{
    const Entry& e = entries.at(index);
    return e.inode ? *e.inode : qint64(index) + 1;
}

// In the two-level layout an ID starting with "ab" lies in the subfolder "ab" under its full name.
// The true ID is used even if storedFileId puts another one into the row.
QString BackupFolderBuilder::dataFilePath(const Entry& e) const
{
    const QString id = fileId(e.domain, e.relativePath);
    if (twoLevel())
        return m_folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
    return m_folder + QLatin1Char('/') + id;
}

// Existing content is not cleared first, so a manifest left from a run with another setting stays
// in the folder. Manifest::None still writes the property lists and the data files.
void BackupFolderBuilder::writeThrow() const
{
    if (!QDir().mkpath(m_folder))
        fail(QStringLiteral("cannot make %1").arg(m_folder));
    writeManifestPlistThrow();
    // The lambda is called on the spot, so the bytes are complete before the file is opened and
    // truncated.
    writeFileThrow(m_folder + QStringLiteral("/Info.plist"), [&] {
        Plist root(plist_new_dict());
        plist_dict_set_item(root.get(), "Device Name", str(info.deviceName));
        plist_dict_set_item(root.get(), "Product Version", str(info.productVersion));
        plist_dict_set_item(root.get(), "Unique Identifier", str(info.udid));
        return PlistBytes::serialise(root.get(), true);
    }());
    if (statusPlistTime) {
        const QString path = m_folder + QStringLiteral("/Status.plist");
        Plist root(plist_new_dict());
        plist_dict_set_item(root.get(), "SnapshotState", str(QStringLiteral("finished")));
        plist_dict_set_item(root.get(), "IsFullBackup", plist_new_bool(0));
        plist_dict_set_item(root.get(), "Version", str(QStringLiteral("3.3")));
        writeFileThrow(path, PlistBytes::serialise(root.get(), false));
        QFile f(path);
        // Done after writing, because a write would change the time again. ReadWrite opens the
        // file without truncating it, and setFileTime needs it open.
        if (!f.open(QIODevice::ReadWrite) || !f.setFileTime(*statusPlistTime, QFileDevice::FileModificationTime))
            fail(QStringLiteral("cannot set the time of %1").arg(path));
    }
    if (manifest == Manifest::Mbdb || manifest == Manifest::Both)
        writeManifestMbdbThrow();
    if (manifest == Manifest::Db || manifest == Manifest::Both)
        writeManifestDbThrow();
    writeDataFilesThrow();
}

void BackupFolderBuilder::writeManifestPlistThrow() const
{
    // Repeated from writeThrow so that this method works alone. The two manifest writers below
    // expect the folder to exist.
    if (!QDir().mkpath(m_folder))
        fail(QStringLiteral("cannot make %1").arg(m_folder));
    writeFileThrow(m_folder + QStringLiteral("/Manifest.plist"), manifestPlist(info));
}

void BackupFolderBuilder::writeManifestMbdbThrow() const
{
    QByteArray bytes = mbdbHeader();
    for (int i = 0; i < entries.size(); ++i)
        bytes += mbdbRecord(toMbdbRecord(entries.at(i), inodeOf(i)));
    // Comes after the last record, so the records before it stay readable. Without entries or
    // trailing bytes the file is just the 6-byte header.
    bytes += mbdbTrailingBytes;
    writeFileThrow(m_folder + QStringLiteral("/Manifest.mbdb"), bytes);
}

void BackupFolderBuilder::writeManifestDbThrow() const
{
    const QString path = m_folder + QStringLiteral("/Manifest.db");
    // CREATE TABLE would fail on a database left from before. The result is ignored, as there may
    // be no such file.
    QFile::remove(path);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        // SQLite may hand out a connection even when opening fails, and nothing owns it yet, so it
        // is closed by hand.
        sqlite3_close(raw);
        fail(QStringLiteral("cannot create %1").arg(path));
    }
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    // fileID is the primary key: two entries with the same ID make the second insert fail and the
    // method throw.
    exec(db.get(),
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
        "CREATE INDEX FilesDomainIdx ON Files(domain);"
        "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
        "CREATE INDEX FilesFlagsIdx ON Files(flags);"
        "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);");
    // One transaction for the rows saves a disk sync per insert. If something throws before
    // COMMIT, closing the connection rolls the rows back.
    exec(db.get(), "BEGIN");
    {
        // This block ends before the database is closed, so both statements are finalized by then;
        // otherwise sqlite3_close would report SQLITE_BUSY.
        auto ins = prepare(db.get(), "INSERT INTO Files(fileID, domain, relativePath, flags, file) VALUES(?,?,?,?,?)");
        for (int i = 0; i < entries.size(); ++i) {
            const Entry& e = entries.at(i);
            // A statement that has been stepped refuses new bindings until it is reset. On the
            // first pass this does nothing.
            sqlite3_reset(ins.get());
            bindText(ins.get(), 1, e.storedFileId ? *e.storedFileId : fileId(e.domain, e.relativePath));
            bindText(ins.get(), 2, e.domain);
            bindText(ins.get(), 3, e.relativePath);
            sqlite3_bind_int(ins.get(), 4, dbFlags(e));
            bindBlob(ins.get(), 5, fileColumn(e, i));
            if (sqlite3_step(ins.get()) != SQLITE_DONE)
                fail(QStringLiteral("cannot insert the row of %1-%2: %3")
                         .arg(e.domain, e.relativePath, QString::fromUtf8(sqlite3_errmsg(db.get()))));
        }
        auto prop = prepare(db.get(), "INSERT INTO Properties(key, value) VALUES(?,?)");
        for (auto it = dbProperties.cbegin(); it != dbProperties.cend(); ++it) {
            sqlite3_reset(prop.get());
            bindText(prop.get(), 1, it.key());
            bindBlob(prop.get(), 2, it.value());
            if (sqlite3_step(prop.get()) != SQLITE_DONE)
                fail(QStringLiteral("cannot insert the property %1").arg(it.key()));
        }
    }
    exec(db.get(), "COMMIT");
    // Released from the pointer so that the result of closing can be checked and the deleter does
    // not close it again.
    if (sqlite3_close(db.release()) != SQLITE_OK)
        fail(QStringLiteral("cannot close %1").arg(path));
    // Needs the closed file, because encryption works on the finished database as a whole.
    finishManifestDb(path);
}

// Can be called alone, since it makes the parent folders itself. Entries with the same domain and
// path share one file, and the last one wins.
void BackupFolderBuilder::writeDataFilesThrow() const
{
    for (const Entry& e : entries) {
        if (e.kind != Entry::File || !e.writeDataFile)
            continue;
        const QString path = dataFilePath(e);
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            fail(QStringLiteral("cannot make the folder of %1").arg(path));
        writeFileThrow(path, storedBytes(e));
    }
}

QByteArray BackupFolderBuilder::storedBytes(const Entry& entry) const
{
    if (keybag)
        return encryptedBytes(entry);
    return entry.contents;
}

QByteArray BackupFolderBuilder::fileColumn(const Entry& entry, int index) const
{
    // Raw bytes go in as they are, even when the other descriptions are encrypted.
    if (entry.rawFileColumn)
        return *entry.rawFileColumn;
    const QByteArray plain = mbFileArchive(entry, inodeOf(index), archive);
    if (keybag && encryptDescriptions)
        return encryptedDescription(plain);
    return plain;
}

void BackupFolderBuilder::finishManifestDb(const QString& path) const
{
    // Without the two-step derivation Manifest.db stays a plain database, though its rows may hold
    // encrypted descriptions.
    if (keybag && keybag->twoStep)
        encryptManifestDbThrow(path);
}

} // namespace BackupFixture
