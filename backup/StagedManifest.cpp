#include "backup/StagedManifest.h"

#include "backup/BackupManifest.h"
#include "foundation/ReplacingFile.h"
#include "foundation/Sqlite3DB.h"
#include "foundation/UserError.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace {

using vm::fail;

QString trText(const char* text) { return QCoreApplication::translate("BackupManifest", text); }

void removeDatabaseFiles(const QString& path)
{
    for (const char* suffix : { "", "-journal", "-wal", "-shm" })
        QFile::remove(path + QLatin1String(suffix));
}

// Files flags: 2 folder, 4 symbolic link, 1 anything else.
int filesFlags(const MBDBParser::_MBDBItem& item)
{
    if (item.isFolder())
        return 2;
    return item.linkTarget.isValid() ? 4 : 1;
}

void writeRecord(QFile& file, const MBDBParser::_MBDBItem& item)
{
    // The reader takes the count as one byte; more pairs could not be read back.
    if (item.properties.size() > 255)
        fail(QStringLiteral("%1: a manifest record with %2 properties cannot be written.")
                 .arg(file.fileName())
                 .arg(item.properties.size()));
    g_writeBinary(file, item.domain);
    g_writeBinary(file, item.relativePath);
    g_writeBinary(file, item.linkTarget);
    g_writeBinary(file, item.digest);
    g_writeBinary(file, item.encryptionKey);
    g_writeInt16(file, item.mode);
    g_writeInt32(file, quint32(item.inodeHigh));
    g_writeInt32(file, quint32(quint64(item.inodeNumber) & 0xFFFFFFFFu));
    g_writeInt32(file, quint32(item.userID));
    g_writeInt32(file, quint32(item.groupID));
    g_writeInt32(file, quint32(item.lastModified));
    g_writeInt32(file, quint32(item.lastStatusChange));
    g_writeInt32(file, quint32(item.birth));
    const quint64 size = quint64(item.size);
    g_writeInt32(file, quint32(size >> 32));
    g_writeInt32(file, quint32(size & 0xFFFFFFFFu));
    g_writeByte(file, char(item.protectionClass));
    g_writeByte(file, char(item.properties.size() & 0xFF));
    for (const MBDBParser::_MBDBProperty& property : item.properties) {
        g_writeBinary(file, property.name);
        g_writeBinary(file, property.value);
    }
}

// The value of a Files row's "file" column: the archive, or with a
// file-description key the Base64 of its encryption (as text).
void bindFile(Sqlite3Sql& sql, const MBDBParser::_MBDBItem& item, const QByteArray& descKey)
{
    const QByteArray archive = MBDBParser::mbFilePlist(item);
    if (descKey.isEmpty())
        sql.addBlobParam(archive);
    else
        sql.addTextParam(QString::fromLatin1(MBDBParser::encryptFileDescThrow(archive, descKey).toBase64()));
}

} // namespace

StagedManifest::~StagedManifest()
{
    if (!m_committed)
        discard();
}

void StagedManifest::discard()
{
    if (!m_staged.isEmpty())
        removeDatabaseFiles(m_staged);
    if (!m_plainStaged.isEmpty())
        removeDatabaseFiles(m_plainStaged);
    m_staged.clear();
    m_plainStaged.clear();
}

void StagedManifest::writeThrow(QList<MBDBParser::_MBDBItem> items, BackupManifest& backup)
{
    discard();
    m_committed = false;
    std::sort(items.begin(), items.end(), compareMBDBItemLess);
    try {
        if (MBDBParser::isIos10Mbdb(backup.dir))
            writeDbThrow(items, backup);
        else
            writeMbdbThrow(items, backup);
    } catch (...) {
        discard();
        throw;
    }
}

void StagedManifest::writeMbdbThrow(QList<MBDBParser::_MBDBItem>& items, BackupManifest& backup)
{
    m_target = backup.dir.absoluteFilePath(QStringLiteral("Manifest.mbdb"));
    m_staged = g_siblingTempPath(m_target, QStringLiteral("new"));
    QFile file(m_staged);
    const auto failWrite = [this, &file](const char* text) {
        vm::failWrite(trText(text).arg(m_staged, file.errorString()), m_staged, file.errorString());
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        failWrite("can not create %1. %2");
    if (QFileInfo::exists(m_target))
        file.setPermissions(QFileInfo(m_target).permissions());

    static const char header[6] = { 'm', 'b', 'd', 'b', 5, 0 };
    if (file.write(header, 6) != 6)
        failWrite("can not write %1. %2");
    for (const MBDBParser::_MBDBItem& item : items) {
        if (!item.removed)
            writeRecord(file, item);
    }
    // Buffered writes may fail only here.
    if (!file.flush())
        failWrite("can not write %1. %2");
    file.close();
    if (file.error() != QFileDevice::NoError)
        failWrite("can not write %1. %2");
}

void StagedManifest::writeDbThrow(QList<MBDBParser::_MBDBItem>& items, BackupManifest& backup)
{
    const bool encrypted = !backup.manifestDbKey.isEmpty();
    const QString manifestDb = backup.dir.absoluteFilePath(QStringLiteral("Manifest.db"));
    // The rows are changed in a copy: the manifest in place stays whole until
    // the commit, whatever happens to the transaction or the encryption.
    const QString source = encrypted ? backup.decryptedManifestPath : manifestDb;
    const QString work = g_siblingTempPath(source, QStringLiteral("new"));
    if (encrypted)
        m_plainStaged = work;
    else
        m_staged = work;
    if (!QFileInfo(source).isFile()) {
        // The wrapper names what is missing in its own words.
        Sqlite3DB missing;
        missing.openThrow(source, Sqlite3DB::OpenReadWrite);
    }
    BackupManifest::copyNewFileThrow(source, work);
    try {
        changeCopyThrow(items, backup, work, manifestDb);
    } catch (const std::runtime_error& e) {
        // The copy is a file of ours: a failure of SQLite's names it, and
        // its reason is what the caller needs.
        const QString reason = Sqlite3DB::failureReason(e);
        if (reason.isEmpty())
            throw;
        vm::failWrite(QString::fromUtf8(e.what()), work, reason);
    }

    m_target = manifestDb;
    if (encrypted) {
        m_plainTarget = backup.decryptedManifestPath;
        m_staged = g_siblingTempPath(manifestDb, QStringLiteral("new"));
        BackupManifest::encryptFileThrow(work, m_staged, backup.manifestDbKey);
    } else if (QFileInfo::exists(manifestDb)) {
        QFile::setPermissions(work, QFileInfo(manifestDb).permissions());
    }
}

void StagedManifest::changeCopyThrow(const QList<MBDBParser::_MBDBItem>& items, const BackupManifest& backup,
    const QString& work, const QString& manifestDb)
{
    Sqlite3DB db;
    db.openThrow(work, Sqlite3DB::OpenReadWrite);

    const QByteArray descKey = MBDBParser::fileDescKeyOf(db, backup.passcode);

    // A record read from a row is changed in that row, found by the fileID it
    // holds: another tool may have written it other than we compute it.
    const auto changeRowThrow = [&](Sqlite3Sql& sql, const QString& rowId) {
        db.executeThrow(sql);
        if (sqlite3_changes(db.handle()) == 0)
            fail(trText("The manifest %1 no longer holds the record %2.").arg(manifestDb, rowId));
    };
    db.beginTran();
    for (const MBDBParser::_MBDBItem& item : items) {
        const QString fileId = item.backupFileName();
        const QString rowId = item.storedFileId.isEmpty() ? fileId : item.storedFileId;
        if (item.removed) {
            // A record added in this run has no row yet.
            if (!item.added) {
                Sqlite3Sql sql("delete from Files where fileID=?");
                sql.addTextParam(rowId);
                changeRowThrow(sql, rowId);
            }
        } else if (item.modified && !item.added) {
            Sqlite3Sql sql("update Files set file=?,domain=?,relativePath=?,flags=? where fileID=?");
            bindFile(sql, item, descKey);
            sql.addTextParam(item.domain.toString())
                .addTextParam(item.relativePath.toString())
                .addIntParam(filesFlags(item))
                .addTextParam(rowId);
            changeRowThrow(sql, rowId);
        } else if (item.added) {
            Sqlite3Sql sql("replace into Files(fileID,domain,relativePath,flags,file) values(?,?,?,?,?)");
            sql.addTextParam(fileId)
                .addTextParam(item.domain.toString())
                .addTextParam(item.relativePath.toString())
                .addIntParam(filesFlags(item));
            bindFile(sql, item, descKey);
            db.executeThrow(sql);
        }
    }
    db.commitTran();
    db.close();
}

void StagedManifest::commitThrow()
{
    if (m_committed || m_staged.isEmpty())
        fail(trText("The new manifest of %1 was not written, so it cannot be put in place.").arg(m_target));
    QString error;
    if (!g_renameOver(m_staged, m_target, &error))
        vm::failWrite(trText("can not write %1. %2").arg(m_target, error), m_target, error);
    m_committed = true;
    m_staged.clear();
    // The decrypted copy follows, so a later reading of this backup sees
    // what Manifest.db now holds. Both lie in our private folder.
    if (!m_plainStaged.isEmpty()) {
        if (!g_renameOver(m_plainStaged, m_plainTarget, &error)) {
            qWarning("StagedManifest: the decrypted manifest could not be brought up to date: %s",
                error.toLocal8Bit().constData());
            removeDatabaseFiles(m_plainStaged);
        }
        m_plainStaged.clear();
    }
}
