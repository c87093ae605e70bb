// Reading a backup's manifest: Manifest.mbdb, or Manifest.db with plain or
// encrypted file descriptions.
#include "backup/MBDBParser.h"

#include "backup/BackupManifest.h"
#include "backup/MBFileDecoder.h"
#include "backup/QOpenSSLEVPAES.h"
#include "foundation/Sqlite3DB.h"

#include <openssl/evp.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>

#include <stdexcept>

namespace {

constexpr int kChunk = 8192;
constexpr int kOpenReadWrite = 2; // SQLITE_OPEN_READWRITE, no create

// The fixed IV of the file-description cipher; part of the format.
const QByteArray& fileDescIv()
{
    static const QByteArray iv = QByteArray::fromHex("9e4b71c2d85fa36e1b7c94d2e5a8f31c");
    return iv;
}

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toUtf8().toStdString()); }

void enter(MBDBParser::MBDBItemMap& map, MBDBParser::_MBDBItem&& item)
{
    // Kept in 32 bits, compared as signed numbers like the counter it feeds.
    if (item.inodeNumber > qint64(map.lastInode))
        map.lastInode = qint32(item.inodeNumber);
    const QString id = item.backupFileName();
    map.items.emplace(id, std::move(item));
}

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
        fail(file.errorString());
    file.read(6); // "mbdb" 05 00, not checked
    while (!file.atEnd()) {
        MBDBParser::_MBDBItem item;
        item.domain = g_readBinary(file);
        item.relativePath = g_readBinary(file);
        item.target = g_readBinary(file);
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
    db.openThrow(path, kOpenReadWrite);

    QByteArray descKey;
    const QByteArray password = backup.passcode.toUtf8();
    if (!password.isEmpty()) {
        Sqlite3Cursor hasTable
            = db.queryThrow(Sqlite3Sql("select 1 from sqlite_master where type='table' and name='Properties'"));
        if (hasTable.moveNext()) {
            Sqlite3Cursor salt = db.queryThrow(Sqlite3Sql("select * from Properties where key='salt' limit 1"));
            if (salt.moveNext())
                descKey = MBDBParser::fileDescKey(password, salt.getBlob(QStringLiteral("value")));
        }
    }

    const QString domainCol = QStringLiteral("domain");
    const QString pathCol = QStringLiteral("relativePath");
    const QString fileCol = QStringLiteral("file");
    // Room for every record at once: growing the hash moves each record again.
    // The count comes from the file, so it is capped.
    Sqlite3Cursor count = db.queryThrow(Sqlite3Sql("select count(*) as n from Files"));
    if (count.moveNext())
        map.items.reserve(qsizetype(qBound(qint64(0), count.getInt64(QStringLiteral("n")), qint64(4000000))));
    Sqlite3Cursor rows = db.queryThrow(Sqlite3Sql("select * from Files"));
    while (rows.moveNext()) {
        QByteArray description = rows.getBlob(fileCol);
        if (!descKey.isEmpty())
            description = MBDBParser::decryptFileDescThrow(QByteArray::fromBase64(description), descKey);

        MBDBParser::_MBDBItem item;
        const QByteArray domain = rows.getText(domainCol).toUtf8();
        if (domain.isEmpty())
            continue;
        item.domain.setVal(domain);
        item.relativePath.setVal(rows.getText(pathCol).toUtf8());
        if (!MBFileDecoder::decode(description, item))
            MBFileDecoder::decodeGeneral(description, item);
        enter(map, std::move(item));
    }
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
    const char* name = encrypt ? "MBDBParser::encryptFileDescThrow" : "MBDBParser::decryptFileDescThrow";
    const EVP_CIPHER* cipher = cbcForKey(key);
    if (!cipher)
        fail(QStringLiteral("%1, invalid key size.").arg(QLatin1String(name)));
    QOpenSSLEVPAES aes;
    aes.init(cipher, key, fileDescIv(), encrypt); // a failed set-up shows as a failed update
    QByteArray input = data;
    QBuffer in(&input);
    in.open(QIODevice::ReadOnly);
    QByteArray output;
    QBuffer out(&output);
    out.open(QIODevice::WriteOnly);
    if (aes.updateAll(&in, &out, kChunk) < 0 || aes.finalAll(&out, kChunk) < 0)
        fail(QStringLiteral("%1, %2").arg(QLatin1String(name), aes.lastError));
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
