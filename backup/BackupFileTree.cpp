// The backup's file tree: the manifest's flat records turned into named nodes,
// so that an app's container can be found by its identifier.
#include "backup/BackupManifest.h"

#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/UserError.h"

#include <QCoreApplication>

#include <QDir>
#include <QHash>
#include <QPair>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

MBDBParser::_MBDBItem folderRecord()
{
    MBDBParser::_MBDBItem item;
    item.mode = 0x4000;
    return item;
}

// Keys come from the manifest: a domain, an app identifier or a relative path
// that would leave the tree once its names become file names ("..", ".", an
// absolute path) is refused. The base is any absolute folder: only the shape
// of the key is judged.
bool keyStaysInside(const QString& key)
{
    static const QString base = QStringLiteral("/backup-tree");
    return !g_joinPathInside(base, key).isNull();
}

// One node's name: a top node's, or an app's container. Empty only for a
// record without a domain.
bool plainName(const QString& name) { return !name.contains(QLatin1Char('/')) && keyStaysInside(name); }

// A path longer than file systems take, or deeper than any app's files lie.
constexpr qsizetype kMaxPathBytes = 4096;
constexpr qsizetype kMaxPathDepth = 256;

// The bounds of a manifest as a whole: each record is held to the path bounds
// above, and the records are the manifest's own too. Folders that no record
// names are few in a phone's backup (each folder has a record of its own, and
// a manifest that leaves them out shares them between its files): a tree
// that needs more of them than one per record and a few thousand besides
// (rows hundreds of folders deep, each with folders of its own) is damaged.
constexpr qint64 kMadeFoldersBeyondRecords = 4096;

} // namespace

BackupManifest::_FileNode::_FileNode(_FileNode* parent, MBDBParser::_MBDBItem item, QString name)
    : name(std::move(name))
    , item(std::move(item))
    , parent(parent)
{
}

BackupManifest::_FileNode::~_FileNode()
{
    // The depth of a tree comes from the manifest: no recursion. Each node is
    // emptied before it goes, so that its own destructor has nothing to do.
    QList<_FileNode*> pending = std::move(children);
    children.clear();
    while (!pending.isEmpty()) {
        _FileNode* node = pending.takeLast();
        pending.append(node->children);
        node->children.clear();
        delete node;
    }
}

void BackupManifest::parseInfo(const std::function<bool()>& stopped)
{
    if (!root.children.isEmpty())
        return;

    const MBDBParser::MBDBItemMap map = MBDBParser::parse(*this);
    const qint64 madeFoldersAllowed = qint64(map.items.size()) + kMadeFoldersBeyondRecords;
    qint64 madeFolders = 0;
    // A build that fails leaves no tree, so that a later call starts again.
    struct DropOnFailure
    {
        _FileNode& root;
        bool built = false;
        ~DropOnFailure()
        {
            if (built)
                return;
            qDeleteAll(root.children);
            root.children.clear();
        }
    } drop { root };

    QList<MBDBParser::_MBDBItem> records = map.items.values();
    // A strict weak order (domain, then path): std::sort is safe here.
    std::sort(records.begin(), records.end(), compareMBDBItemLess);

    static const QRegularExpression appDomain(QStringLiteral("^AppDomain([^-]*)-(.+)"));
    static const QString knownDomains = QStringLiteral(
        "=Domain=MediaDomain=RootDomain=HomeDomain=SystemPreferencesDomain=MobileDeviceDomain=WirelessDomain="
        "DatabaseDomain=CameraRollDomain=HealthDomain=KeychainDomain=KeyboardDomain=ManagedPreferencesDomain=");
    const QChar slash = QLatin1Char('/');

    // The children of each node by name. A node is found from its parent and
    // its own name, never from the text of its whole path, so that the build
    // costs what the paths' lengths add up to, however deep they go.
    QHash<QPair<const _FileNode*, QString>, _FileNode*> childNamed;
    auto addChild = [&](_FileNode* parent, const MBDBParser::_MBDBItem& item, const QString& name) {
        auto* node = new _FileNode(parent, item, name);
        parent->children.append(node);
        childNamed.insert({ parent, node->name }, node);
        return node;
    };
    // Backups rewritten by other tools often leave out the folders' own
    // records: a missing folder gets a node of its own (with no data file),
    // so the tree is the same with or without them.
    auto folderBelow = [&](_FileNode* parent, const QString& name) {
        if (_FileNode* known = childNamed.value({ parent, name }, nullptr))
            return known;
        if (++madeFolders > madeFoldersAllowed) {
            vm::fail(QCoreApplication::translate("BackupManifest",
                "The backup %1 cannot be opened: its manifest is damaged. Its %2 records would need more than %3 "
                "folders that none of them names.")
                         .arg(QDir::toNativeSeparators(dir.absolutePath()))
                         .arg(records.size())
                         .arg(madeFoldersAllowed));
        }
        return addChild(parent, folderRecord(), name);
    };

    qsizetype done = 0;
    for (const MBDBParser::_MBDBItem& record : std::as_const(records)) {
        if (stopped && ++done % 1024 == 0 && stopped())
            throw JobCancelled();
        // A path no file system holds is a damaged record; judged before any
        // work is spent on it.
        const QByteArray& rawPath = record.relativePath.data;
        if (rawPath.size() > kMaxPathBytes || rawPath.count('/') >= kMaxPathDepth) {
            qWarning("BackupManifest::parseInfo, skipped a damaged record: its path is %lld bytes and %lld "
                     "components long (at most %lld and %lld): %s / %s...",
                qint64(rawPath.size()), qint64(rawPath.count('/') + 1), qint64(kMaxPathBytes), qint64(kMaxPathDepth),
                qUtf8Printable(record.domain.toString().left(200)),
                qUtf8Printable(QString::fromUtf8(rawPath.left(200))));
            continue;
        }
        const QString domain = record.domain.toString();
        const QString path = record.relativePath.toString();

        // Every name the record adds is judged: the top node's (an app
        // domain's kind), the container's and each of its path's.
        QString top; // top node to ensure, empty for a known domain
        QString container; // the part of the key that comes from the domain
        bool known = false;
        const QRegularExpressionMatch m = appDomain.match(domain);
        if (m.hasMatch()) {
            const QString kind = m.captured(1);
            top = kind.isEmpty() ? QStringLiteral("Applications") : QStringLiteral("AppDomain") + kind;
            container = m.captured(2);
        } else if (knownDomains.contains(QLatin1Char('=') + domain + QLatin1Char('='))) {
            known = true;
        } else {
            top = domain;
        }

        if (!plainName(top) || !plainName(container) || !keyStaysInside(path)) {
            qWarning("BackupManifest::parseInfo, skipped a record whose path leaves the backup: %s / %s",
                qUtf8Printable(domain), qUtf8Printable(path));
            continue;
        }
        _FileNode* parent = &root;
        if (!known)
            parent = folderBelow(&root, top);

        // The names below the top node; the last one is the record's own.
        QStringList names;
        if (!container.isEmpty())
            names.append(container);
        if (!path.isEmpty() || container.isEmpty())
            names.append(path.split(slash));
        // A domain's root record (or a path ending in "/") names no node.
        const QString name = names.takeLast();
        if (name.isEmpty())
            continue;
        for (const QString& folder : std::as_const(names)) {
            if (!folder.isEmpty()) // an empty component ("a//b") names nothing
                parent = folderBelow(parent, folder);
        }
        // The first record in sort order keeps a name.
        if (!childNamed.contains({ parent, name }))
            addChild(parent, record, name);
    }
    drop.built = true;
}
