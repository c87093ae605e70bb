#include "backup/IOSMergeWAFiles2iTunesBKThread.h"

#include "backup/BackupManifest.h"
#include "backup/MBDBParser.h"
#include "backup/StagedManifest.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/ReplacingFile.h"
#include "foundation/TestSwitches.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>

#include <exception>
#include <stdexcept>

#include <unistd.h>

namespace {

using vm::fail;

bool existsOrLink(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The data files of one merge, written under temporary names beside their
// places and renamed into place together with the manifest. Dropped without
// a commit, it removes everything it wrote, folders included.
class DataFileStage
{
public:
    DataFileStage() = default;
    ~DataFileStage()
    {
        if (m_committed)
            return;
        for (const Staged& s : std::as_const(m_files))
            QFile::remove(s.staged);
        for (auto it = m_createdDirs.crbegin(); it != m_createdDirs.crend(); ++it)
            QDir().rmdir(*it);
    }
    Q_DISABLE_COPY_MOVE(DataFileStage)

    // Makes the folder of a data file when it is missing, and remembers it.
    void ensureFolder(const QString& target)
    {
        const QString folder = QFileInfo(target).absolutePath();
        if (QFileInfo::exists(folder) || !QDir().mkdir(folder))
            return;
        m_createdDirs.append(folder);
    }

    // The target is there now, or will be once the stage is committed.
    bool present(const QString& target) const { return m_byTarget.contains(target) || existsOrLink(target); }
    // Where the target's contents lie before the commit.
    QString currentPath(const QString& target) const
    {
        const auto it = m_byTarget.constFind(target);
        return it == m_byTarget.constEnd() ? target : m_files.at(*it).staged;
    }

    // Writes the file that is to become target (encrypted with key unless it
    // is empty) and answers where it was written.
    QString stageThrow(const QString& target, const QString& localFile, const QByteArray& key)
    {
        const QString staged = g_siblingTempPath(target, QStringLiteral("part"));
        try {
            BackupManifest::encryptFileThrow(localFile, staged, key);
        } catch (...) {
            QFile::remove(staged);
            throw;
        }
        const auto it = m_byTarget.constFind(target);
        if (it != m_byTarget.constEnd()) {
            // The same file staged twice: the later one wins.
            QFile::remove(m_files.at(*it).staged);
            m_files[*it].staged = staged;
        } else {
            m_byTarget.insert(target, int(m_files.size()));
            m_files.append({ target, staged });
        }
        return staged;
    }

    // Renames every staged file into place, then the manifest; on a failure
    // puts back what was renamed and throws.
    void commitThrow(StagedManifest& manifest)
    {
        QList<Done> done;
        for (const Staged& s : std::as_const(m_files)) {
            QString error;
            QString old;
            if (existsOrLink(s.target)) {
                old = g_siblingTempPath(s.target, QStringLiteral("old"));
                // A second name for the old file keeps it whole while the new
                // one replaces it in one step; where the file system has no
                // hard links, it is moved aside instead.
                if (::link(QFile::encodeName(s.target).constData(), QFile::encodeName(old).constData()) != 0
                    && !g_renameOver(s.target, old, &error)) {
                    undo(done);
                    fail(IOSMergeWAFiles2iTunesBKThread::tr("can not overwrite %1").arg(s.target));
                }
            }
            if (!g_renameOver(s.staged, s.target, &error)) {
                if (!old.isEmpty())
                    g_renameOver(old, s.target, nullptr);
                undo(done);
                if (!old.isEmpty())
                    fail(IOSMergeWAFiles2iTunesBKThread::tr("can not overwrite %1").arg(s.target));
                vm::failWrite(
                    QCoreApplication::translate("BackupManifest", "can not write %1. %2").arg(s.target, error),
                    s.target, error);
            }
            done.append({ s.target, old });
        }
        try {
            manifest.commitThrow();
        } catch (...) {
            undo(done);
            throw;
        }
        m_committed = true;
        for (const Done& d : std::as_const(done)) {
            if (!d.old.isEmpty() && !QFile::remove(d.old))
                qWarning("IOSMergeWAFiles2iTunesBKThread: can not remove %s", d.old.toLocal8Bit().constData());
        }
    }

private:
    struct Staged
    {
        QString target;
        QString staged;
    };
    struct Done
    {
        QString target;
        QString old; // the file it replaced, kept aside; empty when there was none
    };

    void undo(const QList<Done>& done)
    {
        for (auto it = done.crbegin(); it != done.crend(); ++it) {
            if (it->old.isEmpty())
                QFile::remove(it->target);
            else if (!g_renameOver(it->old, it->target, nullptr))
                qWarning("IOSMergeWAFiles2iTunesBKThread: can not put back %s", it->target.toLocal8Bit().constData());
        }
    }

    QList<Staged> m_files;
    QHash<QString, int> m_byTarget;
    QStringList m_createdDirs;
    bool m_committed = false;
};

// The protection class most of each domain's files use (the lower one on a
// tie): a new file of an encrypted backup is written like its neighbours.
QHash<QString, int> usualClasses(const MBDBParser::MBDBItemMap& map)
{
    QHash<QString, QMap<int, int>> counts;
    for (const MBDBParser::_MBDBItem& r : map.items) {
        if (!r.isFolder() && r.protectionClass > 0)
            ++counts[r.domain.toString()][int(r.protectionClass)];
    }
    QHash<QString, int> usual;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        int best = 0;
        int bestCount = 0;
        for (auto c = it->cbegin(); c != it->cend(); ++c) {
            if (c.value() > bestCount) {
                best = c.key();
                bestCount = c.value();
            }
        }
        usual.insert(it.key(), best);
    }
    return usual;
}

using Item = IOSMergeWAFiles2iTunesBKThread::_Item;

// Stages one item's file (a new key of its own in an encrypted backup) and
// writes its record; an item with nothing to copy is passed over.
void stageItemThrow(BackupManifest& backup, MBDBParser::MBDBItemMap& map, DataFileStage& stage,
    const QHash<QString, int>& usual, const Item& item)
{
    const bool encrypted = backup.info.IsEncrypted;
    if (item.relativePath.isEmpty() || item.localFile.isEmpty())
        return;
    const QFileInfo local(item.localFile);
    if (!local.isFile())
        return;

    const QString fileId = MBDBParser::getFileHashName(item.domain, item.relativePath);
    const QString target = MBDBParser::getBKFilePath(backup.dir, fileId, false);
    // Nothing is written through a planted link: the whole merge stops,
    // and the stage takes back what it wrote.
    if (!MBDBParser::isPlainDataPath(backup.dir, target))
        fail(MBDBParser::linkedDataPathText(target));
    stage.ensureFolder(target);

    QString dataFile = stage.currentPath(target);
    const bool present = stage.present(target);
    // Only a regular file can be kept or replaced: renaming over a folder
    // would fail once everything else is in place, and a record kept for
    // one would name a file that is not there. The whole merge stops.
    if (present && !QFileInfo(dataFile).isFile())
        fail(IOSMergeWAFiles2iTunesBKThread::tr("can not overwrite %1").arg(target));
    // Every file written into an encrypted backup gets a key of its own,
    // of the class of the record it replaces (a new one: its domain's).
    MBDBParser::ProtectionClsKeyInfo fileKey;
    const bool write = !present || item.overwrite;
    if (write && encrypted) {
        const auto record = map.items.constFind(fileId);
        int cls = record != map.items.constEnd() ? int(record->protectionClass) : 0;
        if (cls <= 0)
            cls = item.class4 ? 4 : usual.value(item.domain, 3);
        fileKey = backup.newFileKeyThrow(cls);
    }
    if (write)
        dataFile = stage.stageThrow(target, item.localFile, fileKey.key);
    qInfo("IOSMergeWAFiles2iTunesBKThread: %s ==> (%s) %s", target.toLocal8Bit().constData(),
        item.domain.toLocal8Bit().constData(), item.relativePath.toLocal8Bit().constData());

    const auto before = map.items.constFind(fileId);
    const bool kept = dataFile == target && before != map.items.constEnd();
    const MBDBParser::_MBDBItem previous = kept ? *before : MBDBParser::_MBDBItem();

    QString error;
    // A file left as it was keeps the key that decrypts it.
    const MBDBParser::ProtectionClsKeyInfo* keyInfo = fileKey.key.isEmpty() ? nullptr : &fileKey;
    const bool class4 = keyInfo ? fileKey.protectionClass == 4 : item.class4;
    if (!MBDBParser::appendFile(
            map, class4, dataFile, item.domain, item.relativePath, local.size(), keyInfo, keyInfo, &error))
        fail(error);
    // appendFile takes a size of 0 for the data file's: an empty file written
    // encrypted would be recorded with the size of its padding.
    if (write && local.size() == 0)
        map.items[fileId].size = 0;
    if (kept) {
        // The data file was left as it was: its record must go on describing
        // it, with the key that decrypts it.
        MBDBParser::_MBDBItem& record = map.items[fileId];
        record.size = previous.size;
        record.digest = previous.digest;
        record.encryptionKey = previous.encryptionKey;
        record.protectionClass = previous.protectionClass;
    }
}

// Marks the records that the removal list names: a domain, and a path prefix.
void markRemoved(MBDBParser::MBDBItemMap& map, const QList<Item>& removeItems)
{
    if (removeItems.isEmpty())
        return;
    for (auto it = map.items.begin(); it != map.items.end(); ++it) {
        const QString domain = it->domain.toString();
        const QString path = it->relativePath.toString();
        for (const Item& remove : removeItems) {
            if (domain.compare(remove.domain, Qt::CaseInsensitive) == 0
                && path.startsWith(remove.relativePath, Qt::CaseInsensitive)) {
                it->removed = true;
                qInfo("IOSMergeWAFiles2iTunesBKThread, remove, bk:%s, path:%s", it.key().toLocal8Bit().constData(),
                    path.toLocal8Bit().constData());
                break;
            }
        }
    }
}

} // namespace

IOSMergeWAFiles2iTunesBKThread::_Item::_Item(
    QString domain, QString localFile, QString relativePath, bool overwrite, bool class4)
    : domain(std::move(domain))
    , localFile(std::move(localFile))
    , relativePath(std::move(relativePath))
    , overwrite(overwrite)
    , class4(class4)
{
}

IOSMergeWAFiles2iTunesBKThread::IOSMergeWAFiles2iTunesBKThread(
    BackupManifest& backup, QList<_Item> const& items, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , backup(backup)
    , items(items)
    , form(&form)
{
}

void IOSMergeWAFiles2iTunesBKThread::setRemoveItems(QList<_Item> const& items) { removeItems = items; }

void IOSMergeWAFiles2iTunesBKThread::beforeItem(int index) { Q_UNUSED(index); }

void IOSMergeWAFiles2iTunesBKThread::work()
{
    form->invokeUpdateProgress(tr("Transferring files..."), 0, QString());
    mergeThrow();
}

void IOSMergeWAFiles2iTunesBKThread::mergeThrow()
{
    MBDBParser::MBDBItemMap map = MBDBParser::parse(backup);

    const bool encrypted = backup.info.IsEncrypted;
    const QHash<QString, int> usual = encrypted ? usualClasses(map) : QHash<QString, int>();

    DataFileStage stage;
    StagedManifest manifest;
    try {
        const int n = int(items.size());
        for (int i = 1; i <= n; ++i) {
            beforeItem(i);
            if (form->cancelled)
                return;
            const _Item& item = items.at(i - 1);
            const int percent = int(double(i) / double(n) * 100.0);
            form->invokeUpdateProgress(
                QString(), percent, QStringLiteral("File: %1").arg(item.relativePath.section(QLatin1Char('/'), -1)));
            stageItemThrow(backup, map, stage, usual, item);
        }
        markRemoved(map, removeItems);

        // A cancel while the last item was written still leaves the folder alone.
        if (form->cancelled)
            return;
        manifest.writeThrow(map.items.values(), backup);
        const auto& hook = TestSwitches::get().backupMergeCommit;
        if (hook)
            hook(false);
        // The last point at which a cancel leaves the folder as it was; one
        // confirmed from here on finds the job committed, which the flow tells.
        if (form->cancelled)
            return;
        stage.commitThrow(manifest);
        committed = true;
        if (hook)
            hook(true);
    } catch (const vm::WriteFailure& e) {
        // The files written here have names of ours (a data file's hash, a
        // temporary name beside it): the user knows the folder they chose.
        qWarning("IOSMergeWAFiles2iTunesBKThread: %s", e.what());
        const QString folder = backup.dir.absolutePath();
        if (g_isStrictlyInside(folder, e.path))
            fail(tr("Failed to write into the backup folder %1: %2.").arg(QDir::toNativeSeparators(folder), e.reason));
        fail(tr("Failed to write into the temporary folder %1: %2.")
                 .arg(QDir::toNativeSeparators(QFileInfo(e.path).absolutePath()), e.reason));
    }
    form->invokeSucceed(QString());
}
