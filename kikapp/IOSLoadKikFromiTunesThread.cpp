#include "kikapp/IOSLoadKikFromiTunesThread.h"

#include "backup/MBDBParser.h"
#include "chat/KikStoreLoadJob.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/PlistBounds.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/TestSwitches.h"
#include "kikapp/IOSKikDb.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <climits>
#include <stdexcept>

namespace {

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("IOSLoadKikFromiTunesThread", key); }

const BackupManifest::_FileNode* childNamed(const BackupManifest::_FileNode* node, const QString& name)
{
    for (const BackupManifest::_FileNode* c : node->children) {
        if (c->name.compare(name, Qt::CaseInsensitive) == 0)
            return c;
    }
    return nullptr;
}

// The mirror holds chats, decrypted ones too: its folders are for their
// owner alone, also those an earlier run made.
void makeOwnerOnlyDir(const QString& path)
{
    QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A folder and those above it that are missing, each made as makeOwnerOnlyDir
// makes it.
void makeOwnerOnlyPath(const QString& path)
{
    QStringList missing;
    for (QString at = path; !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at)
            break;
        at = up;
    }
    if (missing.isEmpty())
        missing.append(path);
    for (const QString& folder : std::as_const(missing))
        makeOwnerOnlyDir(folder);
}

// A node that the tree made for a folder with no record of its own (every
// record has a domain).
bool madeByTheTree(const BackupManifest::_FileNode* node) { return !node->item.domain.isValid(); }

// The file systems' limits for one name and for a whole path, in bytes.
constexpr int kMaxNameBytes = 255;
constexpr int kMaxPathBytes = PATH_MAX - 1; // without its closing NUL

// The files a node stands for: itself, or those below a folder. The depth
// comes from the manifest: no recursion.
int fileCount(const BackupManifest::_FileNode* node)
{
    int n = 0;
    QList<const BackupManifest::_FileNode*> pending { node };
    while (!pending.isEmpty()) {
        const BackupManifest::_FileNode* next = pending.takeLast();
        if (!next->item.isFolder()) {
            ++n;
            continue;
        }
        for (const BackupManifest::_FileNode* c : next->children)
            pending.append(c);
    }
    return n;
}

} // namespace

IOSLoadKikFromiTunesThread::IOSLoadKikFromiTunesThread(
    BackupManifest* backup, JobProgress& form, QString cacheDir, QObject* parent)
    : JobThread(form, parent)
    , backup(backup)
    , form(&form)
    , cacheDir(cacheDir)
    , m_defaultCache(cacheDir.isEmpty())
{
}

IOSLoadKikFromiTunesThread::~IOSLoadKikFromiTunesThread() = default;

QString IOSLoadKikFromiTunesThread::importCachesDirThrow()
{
    return g_privateTempDirThrow() + QStringLiteral("/vellomarine-itunes_cache");
}

QString IOSLoadKikFromiTunesThread::defaultCacheDirThrow(const BackupManifest& backup)
{
    return importCachesDirThrow() + QLatin1Char('/') + backup.dirPathMd5();
}

void IOSLoadKikFromiTunesThread::work()
{
    found = false;
    notFoundReason.clear();
    skippedFiles = 0;
    form->invokeUpdateProgress(
        translated(QT_TRANSLATE_NOOP("IOSLoadKikFromiTunesThread", "IDS_LOADING_ITUNES_BACKUP")), 99, QString());

    const BackupManifest::_FileNode* app = nullptr;
    const BackupManifest::_FileNode* group = nullptr;
    for (const BackupManifest::_FileNode* top : backup->root.children) {
        if (top->name.compare(QLatin1String("Applications"), Qt::CaseInsensitive) == 0) {
            if (const auto* n = childNamed(top, QStringLiteral("com.kik.chat")))
                app = n;
        } else if (top->name.compare(QLatin1String("AppDomainGroup"), Qt::CaseInsensitive) == 0) {
            if (const auto* n = childNamed(top, QStringLiteral("group.com.kik.chat")))
                group = n;
        }
    }
    if (!app && !group) {
        form->invokeErrorOccurred(QStringLiteral("Found no Kik data in your iTunes Backup. Please check if you have "
                                                 "installed and logined Kik Messenger on your iPhone."));
        return;
    }

    bool cacheMade = false;
    try {
        // The import flow's cache holds decrypted chats: it goes into this
        // user's private folder, not the shared temporary one.
        if (m_defaultCache) {
            cacheDir = QDir(defaultCacheDirThrow(*backup));
            makeOwnerOnlyDir(importCachesDirThrow());
        }
        if (!cacheDir.exists())
            QDir().mkpath(cacheDir.absolutePath());
        cacheMade = true;
        makeOwnerOnlyDir(cacheDir.absolutePath());
        kikDir = QDir(cacheDir.absoluteFilePath(QStringLiteral("com.kik.chat")));
        makeOwnerOnlyDir(kikDir.absolutePath());

        if (app) {
            for (const char* top : { "Documents", "Library" }) {
                if (QFileInfo::exists(kikDir.absoluteFilePath(QLatin1String(top))))
                    g_delDirCascade(kikDir.absoluteFilePath(QLatin1String(top)));
            }
            for (const BackupManifest::_FileNode* c : app->children)
                copyThrow(c, kikDir);
        }
        if (group) {
            if (QFileInfo::exists(kikDir.absoluteFilePath(QStringLiteral("cores"))))
                g_delDirCascade(kikDir.absoluteFilePath(QStringLiteral("cores")));
            QFile::remove(kikDir.absoluteFilePath(QStringLiteral("Library/Preferences/group.com.kik.chat.plist")));
            for (const BackupManifest::_FileNode* c : group->children)
                copyThrow(c, kikDir);
        }

        IOSKikDb db(kikDir);
        found = QFileInfo(kikDir.absoluteFilePath(db.dataPrefix + QStringLiteral("kik.sqlite"))).size() > 0;
        // The mirror goes with the flow: the file is named as the backup
        // holds it.
        if (!found && db.preferencesTooLarge)
            notFoundReason = g_fileTooLargeText(IOSKikDb::preferencesBackupPath(), PlistBounds::kMaxFileBytes);
        if (found && loadData) {
            // The read tells its progress: the bar starts again from the left.
            form->invokeUpdateProgress(
                translated(QT_TRANSLATE_NOOP("IOSLoadKikFromiTunesThread", "IDS_LOADING_ITUNES_BACKUP")), 0, QString());
            data = KikStoreLoadJob::readThrow(db, *form, 0, releaser);
        }
        form->invokeSucceed(QString());
    } catch (...) {
        // A cancel or a failure: no half-made mirror is left.
        if (cacheMade)
            g_delDirCascade(cacheDir.absolutePath());
        throw;
    }
}

void IOSLoadKikFromiTunesThread::copyThrow(BackupManifest::_FileNode const* top, QDir topTarget)
{
    // Depth first, each folder's children in their order; a list of what is
    // left to do, not recursion: the depth comes from the manifest.
    struct Step
    {
        const BackupManifest::_FileNode* node;
        QString target; // the folder it goes into
    };
    QList<Step> pending { { top, topTarget.absolutePath() } };
    while (!pending.isEmpty()) {
        const Step step = pending.takeLast();
        const BackupManifest::_FileNode* node = step.node;
        form->invokeUpdateProgress(QString(), -1,
            translated(QT_TRANSLATE_NOOP("IOSLoadKikFromiTunesThread", "IDS_CACHING_BACKUP_FILE_%1")).arg(node->name));
        throwIfCancelled();

        // Names from the backup's manifest: cleaned, and never led outside the target.
        const QString name = g_formatFileName(node->name);
        const QString& base = step.target;
        const QString path = g_joinPathInside(base, name);
        if (path.isNull() || path == QDir::cleanPath(base)) {
            qWarning("IOSLoadKikFromiTunesThread: refused the name \"%s\" in %s", qUtf8Printable(node->name),
                qUtf8Printable(base));
            continue;
        }
        // A name this file system cannot hold costs its file, not the import.
        if (QFile::encodeName(name).size() > kMaxNameBytes) {
            const int files = fileCount(node);
            skippedFiles += files;
            qWarning("IOSLoadKikFromiTunesThread: could not copy \"%s\" (%d files) into %s: its name is longer than "
                     "%d bytes",
                qUtf8Printable(node->name), files, qUtf8Printable(base), kMaxNameBytes);
            continue;
        }
        // So does a path that grows too long in the mirror's folder.
        if (QFile::encodeName(path).size() > kMaxPathBytes) {
            const int files = fileCount(node);
            skippedFiles += files;
            qWarning("IOSLoadKikFromiTunesThread: could not copy \"%s\" (%d files) into %s: its path would be longer "
                     "than %d bytes",
                qUtf8Printable(node->name), files, qUtf8Printable(base), kMaxPathBytes);
            continue;
        }
        if (node->item.isFolder()) {
            // Only the folders that records name, and those that the files
            // copied need (the copy makes them), are made: a tree's own
            // folders above files that are left out cost nothing.
            if (!madeByTheTree(node))
                makeOwnerOnlyPath(path);
            for (qsizetype i = node->children.size() - 1; i >= 0; --i)
                pending.append({ node->children.at(i), path });
            continue;
        }
        if (const auto& hook = TestSwitches::get().beforeBackupFileCopy)
            hook(node->name);
        // A record without a data file (a link, a file the backup left out) is
        // skipped; the copy's own open tells, with no look beforehand.
        try {
            backup->copyFile(node, path);
        } catch (const BackupManifest::MissingDataFile&) {
        } catch (const BackupManifest::DamagedDataFile& e) {
            // Refused before anything was written: it costs its file, not the import.
            ++skippedFiles;
            qWarning("IOSLoadKikFromiTunesThread: could not copy \"%s\" into %s: %s", qUtf8Printable(node->name),
                qUtf8Printable(base), e.what());
        }
    }
}
