// The backup's file tree: the manifest's flat records turned into named nodes,
// so that an app's container can be found by its identifier.
#include "backup/BackupManifest.h"

#include "foundation/FileUtils.h"

#include <QMap>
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

} // namespace

BackupManifest::_FileNode::_FileNode(_FileNode* parent, MBDBParser::_MBDBItem item, QString name)
    : name(std::move(name))
    , item(std::move(item))
    , parent(parent)
{
}

BackupManifest::_FileNode::~_FileNode()
{
    for (_FileNode* child : std::as_const(children))
        delete child;
}

void BackupManifest::parseInfo()
{
    if (!root.children.isEmpty())
        return;

    const MBDBParser::MBDBItemMap map = MBDBParser::parse(*this);
    QList<MBDBParser::_MBDBItem> records = map.items.values();
    // A strict weak order (domain, then path): std::sort is safe here.
    std::sort(records.begin(), records.end(), compareMBDBItemLess);

    static const QRegularExpression appDomain(QStringLiteral("^AppDomain([^-]*)-(.+)"));
    static const QString knownDomains = QStringLiteral(
        "=Domain=MediaDomain=RootDomain=HomeDomain=SystemPreferencesDomain=MobileDeviceDomain=WirelessDomain="
        "DatabaseDomain=CameraRollDomain=HealthDomain=KeychainDomain=KeyboardDomain=ManagedPreferencesDomain=");
    const QString slash = QStringLiteral("/");

    QMap<QString, _FileNode*> index;
    auto ensureTop = [&](const QString& name) {
        if (index.contains(name))
            return;
        auto* node = new _FileNode(&root, folderRecord(), name);
        root.children.append(node);
        index.insert(name, node);
    };

    // Backups rewritten by other tools often leave out the folders' own
    // records: a missing folder gets a node of its own (with no data file),
    // so the tree is the same with or without them.
    auto ensureFolder = [&](const QString& key) -> _FileNode* {
        // The keys of the missing folders, nearest first; a loop, as a path
        // from outside may have any number of components.
        QStringList missing;
        _FileNode* parent = &root;
        for (QString k = key; !k.isEmpty();) {
            if (_FileNode* known = index.value(k, nullptr)) {
                parent = known;
                break;
            }
            missing.append(k);
            const qsizetype cut = k.lastIndexOf(slash);
            k = cut < 0 ? QString() : k.left(cut);
        }
        for (qsizetype i = missing.size() - 1; i >= 0; --i) {
            const QString& k = missing.at(i);
            const QString name = k.mid(k.lastIndexOf(slash) + 1);
            if (name.isEmpty()) // an empty component ("a//b") names nothing
                continue;
            auto* node = new _FileNode(parent, folderRecord(), name);
            parent->children.append(node);
            index.insert(k, node);
            parent = node;
        }
        return parent;
    };

    for (const MBDBParser::_MBDBItem& record : std::as_const(records)) {
        const QString domain = record.domain.toString();
        const QString path = record.relativePath.toString();

        // Every name the record adds is judged: the top node's (an app
        // domain's kind), the container's and each of its path's.
        QString key;
        QString top; // top node to ensure, empty for a known domain
        QString container; // the part of the key that comes from the domain
        const QRegularExpressionMatch m = appDomain.match(domain);
        if (m.hasMatch()) {
            const QString kind = m.captured(1);
            top = kind.isEmpty() ? QStringLiteral("Applications") : QStringLiteral("AppDomain") + kind;
            container = m.captured(2);
            key = top + slash + container;
            if (!path.isEmpty())
                key += slash + path;
        } else if (knownDomains.contains(QLatin1Char('=') + domain + QLatin1Char('='))) {
            key = path;
        } else {
            top = domain;
            key = domain + slash + path;
        }

        if (!plainName(top) || !plainName(container) || !keyStaysInside(path)) {
            qWarning("BackupManifest::parseInfo, skipped a record whose path leaves the backup: %s / %s",
                qUtf8Printable(domain), qUtf8Printable(path));
            continue;
        }
        if (!top.isEmpty())
            ensureTop(top);

        const qsizetype cut = key.lastIndexOf(slash);
        const QString name = cut < 0 ? key : key.mid(cut + 1);
        const QString parentKey = cut < 0 ? QString() : key.left(cut);
        if (name.isEmpty() || index.contains(key))
            continue;
        _FileNode* parent = ensureFolder(parentKey);
        auto* node = new _FileNode(parent, record, name);
        parent->children.append(node);
        index.insert(key, node);
    }
}
