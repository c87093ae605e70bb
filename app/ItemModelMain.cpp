/*
 * Builds the tree of message sources under two fixed roots and answers the views' questions about
 * it. A source is appended under its root first; listChats() then hangs the chats of its data set
 * below it. Chat nodes only borrow their chat, so the data set must stay alive while they are
 * shown. data() chooses text, icon and row height, with the node's type deciding which icon
 * applies.
 */
#include "app/ItemModelMain.h"

#include "chat/KikOrdering.h"
#include "device/IOSDevice.h"

#include <QImage>
#include <QPixmap>
#include <QSize>

namespace {

constexpr int kIconWidth = 18;
constexpr int kRowHeight = 25;

QString unknownName() { return QStringLiteral("Unknown"); }

QPixmap typeIcon(int type)
{
    const char* path = nullptr;
    switch (type) {
    case ITEMNODE_ROOT_DEVICE:
        path = ":res/devices.png";
        break;
    case ITEMNODE_ROOT_LOCALDB:
        path = ":res/databases.png";
        break;
    case ITEMNODE_IOS_DEVICE:
        path = ":res/iphone.png";
        break;
    case ITEMNODE_ANDROID_DEVICE:
        path = ":res/android.png";
        break;
    case ITEMNODE_LOCALDB:
        path = ":res/database.png";
        break;
    default:
        return QPixmap();
    }
    // The height follows the picture's proportions: a 36 x 48 image becomes 18 x 24 and still fits
    // the 25-pixel row.
    return QPixmap(QString::fromLatin1(path)).scaledToWidth(kIconWidth, Qt::FastTransformation);
}

// Read from the file each time it is asked for: a photo that changes on disk
// shows at the next repaint.
QImage chatPicture(const _KikChat* chat)
{
    QImage image;
    const _KikUser* user = chat ? chat->user : nullptr;
    // A group gets the group icon even when its user has a photo path.
    if (user && user->is_group) {
        image.load(QStringLiteral(":res/group.png"));
    } else {
        // The format is named in each attempt, JPEG first and then PNG. A failed load leaves the
        // image null, which leads to the contact icon below, as does a missing user or an empty
        // path.
        if (user && !user->photo_path.isEmpty() && !image.load(user->photo_path, "JPEG"))
            image.load(user->photo_path, "PNG");
        if (image.isNull())
            image.load(QStringLiteral(":res/contact.png"));
    }
    return image.scaledToWidth(kIconWidth, Qt::FastTransformation);
}

} // namespace

_RootDeviceItemNode::_RootDeviceItemNode(const QString& name)
    : _ItemNode(ITEMNODE_ROOT_DEVICE, name, nullptr)
{
}

_RootDeviceItemNode::~_RootDeviceItemNode() = default;

int _RootDeviceItemNode::deviceCount(ITEMNODE_TYPE type) const
{
    int n = 0;
    for (const _ItemNode* child : children) {
        if (child->type == type)
            ++n;
    }
    return n;
}

_AbsDBItemNode::_AbsDBItemNode(ITEMNODE_TYPE type, const QString& name, AbsTreeItemModel::_ItemNode* parent)
    : _ItemNode(type, name, parent)
{
}

_AbsDBItemNode::~_AbsDBItemNode() { kikData = KikData(nullptr); }

// Bases are initialised before members, so the name is read from dev before the move empties it. A
// null device gives an empty name.
_IOSDeviceItemNode::_IOSDeviceItemNode(AbsTreeItemModel::_ItemNode* parent, QSharedPointer<IOSDevice> dev)
    : _AbsDBItemNode(ITEMNODE_IOS_DEVICE, dev ? dev->name : QString(), parent)
    , device(std::move(dev))
{
}

_IOSDeviceItemNode::~_IOSDeviceItemNode() = default;

_LocalDbItemNode::_LocalDbItemNode(AbsTreeItemModel::_ItemNode* parent, const QString& name)
    : _AbsDBItemNode(ITEMNODE_LOCALDB, name, parent)
{
}

_LocalDbItemNode::~_LocalDbItemNode() = default;

// The display name is taken once, here. A chat that is null or has no user is called "Unknown".
_ChatSessionItemNode::_ChatSessionItemNode(AbsTreeItemModel::_ItemNode* parent, _KikChat* chat)
    : _ItemNode(ITEMNODE_CHAT, chat && chat->user ? chat->user->display() : unknownName(), parent)
    , chat(chat)
{
}

_ChatSessionItemNode::~_ChatSessionItemNode() = default;

ItemModelMain::ItemModelMain(QObject* parent)
    : AbsTreeItemModel(parent)
    , rootDevice(new _RootDeviceItemNode(tr("IDS_ROOT_DEVICE")))
    , rootLocalDb(new _ItemNode(ITEMNODE_ROOT_LOCALDB, tr("IDS_ROOT_LOCALDB"), nullptr))
{
    // The roots have no parent node; the model knows them as top nodes, in this order.
    topNodes.append(rootDevice);
    topNodes.append(rootLocalDb);
}

ItemModelMain::~ItemModelMain() = default;

int ItemModelMain::columnCount(const QModelIndex&) const { return 1; }

QVariant ItemModelMain::headerData(int, Qt::Orientation, int) const { return QVariant(); }

QVariant ItemModelMain::data(const QModelIndex& index, int role) const
{
    // The highest role answered below, SizeHintRole, is 13, so roles from 14 up can leave early.
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || !index.model() || role >= 14)
        return QVariant();
    const _ItemNode* node = nodeOf(index);
    if (!node)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return node->name;
    case Qt::DecorationRole:
        if (node->type == ITEMNODE_CHAT)
            return chatPicture(static_cast<const _ChatSessionItemNode*>(node)->chat);
        // Relies on the enum's numbering: 1 to 5 are the roots and sources with a fixed icon, and
        // a chat is 6. A new type numbered in between needs its case in typeIcon().
        if (node->type >= ITEMNODE_ROOT_DEVICE && node->type <= ITEMNODE_LOCALDB)
            return typeIcon(node->type);
        return QVariant();
    case Qt::SizeHintRole:
        return QSize(0, kRowHeight);
    default:
        return QVariant();
    }
}

void ItemModelMain::appendChild(_ItemNode* parent, _ItemNode* child)
{
    // A node is added without row insertions: the whole model announces a layout
    // change after the append, and the views show the new rows.
    emit layoutAboutToBeChanged();
    // The child already got its parent through its constructor; only the parent's list changes
    // here.
    parent->children.append(child);
    emit layoutChanged();
}

_IOSDeviceItemNode* ItemModelMain::addIOSDevice(QSharedPointer<IOSDevice> device)
{
    auto* node = new _IOSDeviceItemNode(rootDevice, std::move(device));
    appendChild(rootDevice, node);
    return node;
}

_LocalDbItemNode* ItemModelMain::addLocalDb(const QString& name)
{
    auto* node = new _LocalDbItemNode(rootLocalDb, name);
    appendChild(rootLocalDb, node);
    return node;
}

void ItemModelMain::listChats(_AbsDBItemNode* node)
{
    if (!node)
        return;
    QList<_KikChat*> chats = node->kikData.chats();
    // Sorts this local list, which sets the order of the new nodes; the data set keeps its own
    // order.
    sortKikChats(chats);
    // One announcement spans the whole loop: 500 chats cost the views one new layout, where
    // appendChild() would cause 500.
    emit layoutAboutToBeChanged();
    for (_KikChat* chat : chats)
        node->children.append(new _ChatSessionItemNode(node, chat));
    emit layoutChanged();
}
