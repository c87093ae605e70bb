// Reading a backup's manifest: Manifest.mbdb, or Manifest.db with plain or
// encrypted file descriptions.
#include "backup/MBDBParser.h"

#include "backup/BackupManifest.h"
#include "backup/MBFileDecoder.h"
#include "backup/QOpenSSLEVPAES.h"
#include "foundation/ProcessSetup.h"
#include "foundation/Sqlite3DB.h"
#include "foundation/UserError.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kChunk = 8192;
constexpr qsizetype kMaxSharedDomains = 65536;
constexpr size_t kBatchRows = 4096;
constexpr int kMaxWorkers = 3;

// The fixed IV of the file-description cipher; part of the format.
const QByteArray& fileDescIv()
{
    static const QByteArray iv = QByteArray::fromHex("9e4b71c2d85fa36e1b7c94d2e5a8f31c");
    return iv;
}

using vm::fail;

// The bytes that toString().toUtf8() gives for a value, without building the
// texts, when they are plain ASCII (every manifest path in practice); false
// for anything else, which takes the general way.
bool asciiKeyPart(const MBDBParser::_MBDBBinary& value, const char*& bytes, qsizetype& size)
{
    bytes = value.data.constData();
    size = 0;
    if (!value.isValid())
        return true;
    const void* nul = std::memchr(bytes, 0, size_t(value.data.size()));
    size = nul ? static_cast<const char*>(nul) - bytes : value.data.size();
    constexpr quint64 kHigh = 0x8080808080808080ULL;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 w;
        std::memcpy(&w, bytes + i, 8);
        if (w & kHigh)
            return false;
    }
    for (; i < size; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            return false;
    return true;
}

// Computes fileIDs as MBDBParser::getFileHashName does, with one buffer for
// the whole manifest. SHA-1 is fetched once and its context reused: a digest
// by EVP_sha1() looks the algorithm up under a lock on every call, several
// times the hashing of a fileID's two blocks.
class FileIdHasher
{
public:
    FileIdHasher()
        : m_ctx(EVP_MD_CTX_new())
    {
    }
    ~FileIdHasher() { EVP_MD_CTX_free(m_ctx); }
    FileIdHasher(const FileIdHasher&) = delete;
    FileIdHasher& operator=(const FileIdHasher&) = delete;

    QString fileId(const MBDBParser::_MBDBItem& item)
    {
        char hex[40];
        if (!hexId(item, hex))
            return item.backupFileName();
        return QString::fromLatin1(hex, sizeof hex);
    }

    // The fileID, and in storedId the row's own one: the same text when they
    // are equal (as nearly always), compared before either text is built.
    QString fileId(const MBDBParser::_MBDBItem& item, QByteArrayView stored, QString& storedId)
    {
        char hex[40];
        if (!hexId(item, hex)) {
            const QString id = item.backupFileName();
            storedId = storedIdOf(stored, id);
            return id;
        }
        const QString id = QString::fromLatin1(hex, sizeof hex);
        storedId = stored.size() == qsizetype(sizeof hex) && std::memcmp(stored.data(), hex, sizeof hex) == 0
            ? id
            : QString::fromUtf8(stored);
        return id;
    }

private:
    // The 40 hex digits of an ASCII domain and path; false for any other,
    // which takes the general way.
    bool hexId(const MBDBParser::_MBDBItem& item, char (&hex)[40])
    {
        const char* domain = nullptr;
        const char* path = nullptr;
        qsizetype domainSize = 0, pathSize = 0;
        if (!asciiKeyPart(item.domain, domain, domainSize) || !asciiKeyPart(item.relativePath, path, pathSize))
            return false;
        m_text.resize(domainSize + 1 + pathSize);
        char* out = m_text.data();
        std::memcpy(out, domain, size_t(domainSize));
        out[domainSize] = '-';
        std::memcpy(out + domainSize + 1, path, size_t(pathSize));
        unsigned char digest[SHA_DIGEST_LENGTH];
        const EVP_MD* md = sha1();
        if (!md || !m_ctx || EVP_DigestInit_ex2(m_ctx, md, nullptr) != 1
            || EVP_DigestUpdate(m_ctx, m_text.constData(), size_t(m_text.size())) != 1
            || EVP_DigestFinal_ex(m_ctx, digest, nullptr) != 1)
            return false;
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
            hex[2 * i] = digits[digest[i] >> 4];
            hex[2 * i + 1] = digits[digest[i] & 0x0F];
        }
        return true;
    }

    static QString storedIdOf(QByteArrayView stored, const QString& id)
    {
        if (stored.size() == id.size() && QLatin1String(stored.data(), stored.size()) == id)
            return id;
        return QString::fromUtf8(stored);
    }

    static const EVP_MD* sha1()
    {
        static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return md;
    }

    QByteArray m_text;
    EVP_MD_CTX* m_ctx;
};

// A row of the Files table on its way to the map.
struct PendingRecord
{
    QByteArray description;
    MBDBParser::_MBDBItem item;
    QString id;
    bool skip = false; // no domain: dropped once its description is decrypted
    bool general = false; // left to the general decoder
    std::exception_ptr error;
};

// Decrypts and decodes a batch and computes its fileIDs, split into
// contiguous slices over worker threads; they are joined when it goes away.
class BatchWorkers
{
public:
    BatchWorkers(std::vector<PendingRecord>& batch, const QByteArray& descKey, int workers)
    {
        const size_t n = batch.size();
        const size_t count = std::min(size_t(workers), n);
        m_threads.reserve(count);
        for (size_t w = 0; w < count; ++w) {
            PendingRecord* first = batch.data() + n * w / count;
            PendingRecord* last = batch.data() + n * (w + 1) / count;
            try {
                m_threads.emplace_back([first, last, &descKey] { work(first, last, descKey); });
            } catch (const std::system_error&) {
                work(first, last, descKey); // no thread to be had: the slice is done here
            }
        }
    }
    ~BatchWorkers()
    {
        for (std::thread& t : m_threads)
            t.join();
    }
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;

private:
    static void work(PendingRecord* first, PendingRecord* last, const QByteArray& descKey)
    {
        FileIdHasher hasher;
        for (PendingRecord* r = first; r != last; ++r) {
            try {
                if (!descKey.isEmpty())
                    r->description = MBDBParser::decryptFileDescThrow(QByteArray::fromBase64(r->description), descKey);
                if (r->skip)
                    continue;
                r->general = !MBFileDecoder::decode(r->description, r->item);
                if (!r->general)
                    r->id = hasher.fileId(r->item);
            } catch (...) {
                r->error = std::current_exception();
            }
        }
    }

    std::vector<std::thread> m_threads;
};

// The bytes of a domain, shared with the records before it that have the same.
QByteArray sharedDomain(QSet<QByteArray>& domains, QByteArrayView bytes)
{
    const auto known = domains.constFind(QByteArray::fromRawData(bytes.data(), bytes.size()));
    if (known != domains.constEnd())
        return *known;
    QByteArray own = bytes.toByteArray();
    if (domains.size() < kMaxSharedDomains)
        domains.insert(own);
    return own;
}

void enter(MBDBParser::MBDBItemMap& map, MBDBParser::_MBDBItem&& item, const QString& id)
{
    // Kept in 32 bits, compared as signed numbers like the counter it feeds.
    if (item.inodeNumber > qint64(map.lastInode))
        map.lastInode = qint32(item.inodeNumber);
    map.items.emplace(id, std::move(item));
}

void enter(MBDBParser::MBDBItemMap& map, MBDBParser::_MBDBItem&& item)
{
    const QString id = item.backupFileName();
    enter(map, std::move(item), id);
}

// Enters the records of a large manifest a batch at a time, each batch in
// the order of the hash's buckets: one insert after another in row order
// lands at a random place of a table far larger than the caches, and waits
// for memory several times. Only the order of the inserts changes: records
// with the same fileID keep their row order (the one read last stays), and
// lastInode follows row order as enter() does. Where the buckets lie is
// QHash's own affair; should it place them otherwise, the result is the same.
class BucketOrderedEntry
{
public:
    explicit BucketOrderedEntry(MBDBParser::MBDBItemMap& map)
        : m_map(map)
    {
        m_ids.reserve(kEntryBatch);
        m_items.reserve(kEntryBatch);
        m_order.reserve(kEntryBatch);
    }
    BucketOrderedEntry(const BucketOrderedEntry&) = delete;
    BucketOrderedEntry& operator=(const BucketOrderedEntry&) = delete;

    void add(const QString& id, MBDBParser::_MBDBItem&& item)
    {
        if (item.inodeNumber > qint64(m_map.lastInode))
            m_map.lastInode = qint32(item.inodeNumber);
        // Hashed while the text is still in the cache; the table does not
        // change before the batch is entered.
        const size_t buckets = size_t(m_map.items.capacity()) * 2;
        const size_t bucket = buckets ? qHash(id, m_seed) & (buckets - 1) : 0;
        m_order.push_back({ bucket, m_ids.size() });
        m_ids.push_back(id);
        m_items.push_back(std::move(item));
        if (m_ids.size() == kEntryBatch)
            flush();
    }

    // Enters what is held; called once more after the last record.
    void flush()
    {
        std::sort(m_order.begin(), m_order.end());
        for (const Slot& s : m_order)
            m_map.items.emplace(std::move(m_ids[s.row]), std::move(m_items[s.row]));
        m_order.clear();
        m_ids.clear();
        m_items.clear();
    }

private:
    static constexpr size_t kEntryBatch = 16384;
    struct Slot
    {
        size_t bucket;
        size_t row; // of the batch: equal buckets stay in row order
        bool operator<(const Slot& o) const { return bucket != o.bucket ? bucket < o.bucket : row < o.row; }
    };
    MBDBParser::MBDBItemMap& m_map;
    const size_t m_seed = QHashSeed::globalSeed();
    std::vector<QString> m_ids;
    std::vector<MBDBParser::_MBDBItem> m_items;
    std::vector<Slot> m_order;
};

qint64 readInt64(QFile& file)
{
    const quint64 high = g_readInt32(file);
    const quint64 low = g_readInt32(file);
    return qint64((high << 32) | low);
}

void readMbdb(const BackupManifest& backup, MBDBParser::MBDBItemMap& map)
{
    QFile file(backup.dir.absoluteFilePath(QStringLiteral("Manifest.mbdb")));
    if (!file.open(QIODevice::ReadOnly))
        fail(QCoreApplication::translate("BackupManifest", "can not open %1. %2")
                 .arg(file.fileName(), file.errorString()));
    file.read(6); // "mbdb" 05 00, not checked
    while (!file.atEnd()) {
        MBDBParser::_MBDBItem item;
        item.domain = g_readBinary(file);
        item.relativePath = g_readBinary(file);
        item.linkTarget = g_readBinary(file);
        item.digest = g_readBinary(file);
        item.encryptionKey = g_readBinary(file);
        item.mode = g_readInt16(file);
        item.inodeHigh = qint32(g_readInt32(file));
        item.inodeNumber = qint64(g_readInt32(file));
        item.userID = qint32(g_readInt32(file));
        item.groupID = qint32(g_readInt32(file));
        item.lastModified = qint32(g_readInt32(file));
        item.lastStatusChange = qint32(g_readInt32(file));
        item.birth = qint32(g_readInt32(file));
        item.size = readInt64(file);
        item.protectionClass = g_readByte(file);
        // The count is one unsigned byte in the format; read as such, a count
        // above 127 still leaves the next record aligned.
        const int pairs = quint8(g_readByte(file));
        item.properties.reserve(pairs);
        for (int i = 0; i < pairs; ++i) {
            MBDBParser::_MBDBProperty property;
            property.name = g_readBinary(file);
            property.value = g_readBinary(file);
            item.properties.append(std::move(property));
        }
        // A record without a domain is read whole before it is dropped, so the
        // records after it stay aligned.
        if (item.domain.toString().isEmpty())
            continue;
        enter(map, std::move(item));
    }
}

void readManifestDb(const BackupManifest& backup, MBDBParser::MBDBItemMap& map)
{
    const QString path = backup.manifestDbKey.isEmpty() ? backup.dir.absoluteFilePath(QStringLiteral("Manifest.db"))
                                                        : backup.decryptedManifestPath;
    Sqlite3DB db;
    // Only this thread uses the connection (the workers get the rows' bytes).
    db.openThrow(path, Sqlite3DB::OpenReadWriteOneThread);

    const QByteArray descKey = MBDBParser::fileDescKeyOf(db, backup.passcode);

    const QString domainCol = QStringLiteral("domain");
    const QString pathCol = QStringLiteral("relativePath");
    const QString fileCol = QStringLiteral("file");
    const QString idCol = QStringLiteral("fileID");
    // Room for every record at once: growing the hash moves each record again.
    // Room for just as many: QHash rounds its table up to a power of two,
    // and room for twice as many made the table, and the storage set aside
    // beside it, grow faster than the records (4.2 slots per record at
    // 500,000 records, 5.6 at 1.5 million), and the cost per record with
    // them. The count comes from the file, so it is capped.
    Sqlite3Cursor count = db.queryThrow(Sqlite3Sql("select count(*) as n from Files"));
    if (count.moveNext())
        map.items.reserve(qsizetype(qBound(qint64(0), count.getInt64(QStringLiteral("n")), qint64(4000000))));
    // Rows are read here in batches; each batch is decoded and given its
    // fileIDs by worker threads while the next one is read, then entered in
    // row order, so the result is that of reading row by row. The general
    // decoder and the hash stay on this thread.
    FileIdHasher hasher;
    // A backup has few domains and many records in each: records share the
    // bytes of their domain. The set is capped, since the names come from the file.
    QSet<QByteArray> domains;
    Sqlite3Cursor rows = db.queryThrow(Sqlite3Sql("select * from Files"));
    auto readBatch = [&](std::vector<PendingRecord>& batch) {
        batch.clear();
        batch.reserve(kBatchRows);
        while (batch.size() < kBatchRows && rows.moveNext()) {
            batch.emplace_back();
            PendingRecord& r = batch.back();
            r.description = rows.getBlob(fileCol);
            // The texts' own UTF-8 bytes, without the detour through QString.
            QByteArray domain = rows.getBlob(domainCol);
            // Still decrypted first: a description that does not decrypt fails
            // the read even when its record would be dropped.
            r.skip = domain.isEmpty();
            if (r.skip)
                continue;
            const auto known = domains.constFind(domain);
            if (known != domains.constEnd())
                domain = *known;
            else if (domains.size() < kMaxSharedDomains)
                domains.insert(domain);
            r.item.domain.setVal(domain);
            r.item.relativePath.setVal(rows.getBlob(pathCol));
            r.item.storedFileId = rows.getText(idCol);
        }
    };
    const int workers = qBound(0, vm::usableCores() - 1, kMaxWorkers);
    if (workers == 0) {
        // One core: row by row, each row's bytes read where the statement holds them.
        const int fileAt = rows.columnIndex(fileCol);
        const int domainAt = rows.columnIndex(domainCol);
        const int pathAt = rows.columnIndex(pathCol);
        const int idAt = rows.columnIndex(idCol);
        BucketOrderedEntry entry(map);
        while (rows.moveNext()) {
            const QByteArrayView file = rows.bytesAt(fileAt);
            QByteArray description = QByteArray::fromRawData(file.data(), file.size());
            if (!descKey.isEmpty())
                description = MBDBParser::decryptFileDescThrow(QByteArray::fromBase64(description), descKey);
            const QByteArrayView domain = rows.bytesAt(domainAt);
            if (domain.isEmpty())
                continue;
            MBDBParser::_MBDBItem item;
            item.domain.setVal(sharedDomain(domains, domain));
            item.relativePath.setVal(rows.bytesAt(pathAt).toByteArray());
            if (!MBFileDecoder::decode(description, item))
                MBFileDecoder::decodeGeneral(description, item);
            const QString id = hasher.fileId(item, rows.bytesAt(idAt), item.storedFileId);
            entry.add(id, std::move(item));
        }
        entry.flush();
        db.close();
        return;
    }
    std::vector<PendingRecord> current, next;
    BucketOrderedEntry entry(map);
    readBatch(current);
    while (!current.empty()) {
        std::exception_ptr readError;
        {
            BatchWorkers pool(current, descKey, workers);
            try {
                readBatch(next);
            } catch (...) {
                // Reported after the records read before it, as a row-by-row read would.
                readError = std::current_exception();
                next.clear();
            }
        }
        for (PendingRecord& r : current) {
            if (r.error)
                std::rethrow_exception(r.error);
            if (r.skip)
                continue;
            if (r.general) {
                MBFileDecoder::decodeGeneral(r.description, r.item);
                r.id = hasher.fileId(r.item);
            }
            entry.add(r.id, std::move(r.item));
        }
        if (readError)
            std::rethrow_exception(readError);
        std::swap(current, next);
    }
    entry.flush();
    db.close();
}

const EVP_CIPHER* cbcForKey(const QByteArray& key)
{
    switch (key.size() * 8) {
    case 256:
        return EVP_aes_256_cbc();
    case 192:
        return EVP_aes_192_cbc();
    case 128:
        return EVP_aes_128_cbc();
    default:
        return nullptr;
    }
}

QByteArray runFileDescCipher(const QByteArray& data, const QByteArray& key, bool encrypt)
{
    const QString what = encrypt
        ? QCoreApplication::translate("BackupManifest", "A file description of the manifest could not be encrypted: %1")
        : QCoreApplication::translate(
            "BackupManifest", "A file description of the manifest could not be decrypted: %1");
    const EVP_CIPHER* cipher = cbcForKey(key);
    if (!cipher)
        fail(what.arg(QCoreApplication::translate("BackupManifest", "its key has an unusable size.")));
    QOpenSSLEVPAES aes;
    aes.init(cipher, key, fileDescIv(), encrypt); // a failed set-up shows as a failed update
    QByteArray input = data;
    QBuffer in(&input);
    in.open(QIODevice::ReadOnly);
    QByteArray output;
    QBuffer out(&output);
    out.open(QIODevice::WriteOnly);
    if (aes.updateAll(&in, &out, kChunk) < 0 || aes.finalAll(&out, kChunk) < 0)
        fail(what.arg(aes.lastError));
    out.close();
    return output;
}

} // namespace

MBDBParser::MBDBItemMap MBDBParser::parse(const BackupManifest& backup)
{
    MBDBItemMap map;
    if (isIos10Mbdb(backup.dir))
        readManifestDb(backup, map);
    else
        readMbdb(backup, map);
    return map;
}

QByteArray MBDBParser::fileDescKey(const QByteArray& password, const QByteArray& salt)
{
    return QCryptographicHash::hash(password + salt, QCryptographicHash::Sha1).left(16);
}

QByteArray MBDBParser::fileDescKeyOf(Sqlite3DB& db, const QString& password)
{
    const QByteArray pw = password.toUtf8();
    if (pw.isEmpty())
        return QByteArray();
    Sqlite3Cursor hasTable
        = db.queryThrow(Sqlite3Sql("select 1 from sqlite_master where type='table' and name='Properties'"));
    if (!hasTable.moveNext())
        return QByteArray();
    Sqlite3Cursor salt = db.queryThrow(Sqlite3Sql("select * from Properties where key='salt' limit 1"));
    if (!salt.moveNext())
        return QByteArray();
    return fileDescKey(pw, salt.getBlob(QStringLiteral("value")));
}

QByteArray MBDBParser::decryptFileDescThrow(const QByteArray& data, const QByteArray& key)
{
    if (data.isEmpty())
        return QByteArray();
    return runFileDescCipher(data, key, false);
}

QByteArray MBDBParser::encryptFileDescThrow(const QByteArray& data, const QByteArray& key)
{
    return runFileDescCipher(data, key, true);
}
