#pragma once

#include "chat/KikData.h"
#include "foundation/AbsTreeItemModel.h"

#include <QSharedPointer>
#include <QString>

class IOSDevice;
struct _KikChat;

// What a node of the source tree stands for; every part of the main window
// switches on these numbers.
enum ITEMNODE_TYPE {
    ITEMNODE_ROOT_DEVICE = 1,
    ITEMNODE_ROOT_LOCALDB = 2,
    ITEMNODE_IOS_DEVICE = 3,
    ITEMNODE_ANDROID_DEVICE = 4, // never created; only its icon exists
    ITEMNODE_LOCALDB = 5,
    ITEMNODE_CHAT = 6,
};

// The "Devices" root.
struct _RootDeviceItemNode : public AbsTreeItemModel::_ItemNode
{
    explicit _RootDeviceItemNode(const QString& name);
    ~_RootDeviceItemNode() override;
    // Children of this root with the given type.
    int deviceCount(ITEMNODE_TYPE type) const;
};

// A message source: it owns the data set of its source, from which every chat,
// message and user pointer shown for it is borrowed.
struct _AbsDBItemNode : public AbsTreeItemModel::_ItemNode
{
    _AbsDBItemNode(ITEMNODE_TYPE type, const QString& name, AbsTreeItemModel::_ItemNode* parent);
    // Releases the data set before the chat nodes that borrow from it go; they
    // never touch their chat on the way out.
    ~_AbsDBItemNode() override;
    // Null while the source's messages are not read (before its load, after
    // a load that failed or was cancelled).
    KikData kikData { nullptr };
};

// An attached or virtual iPhone; named after the device as it was when added.
struct _IOSDeviceItemNode : public _AbsDBItemNode
{
    _IOSDeviceItemNode(AbsTreeItemModel::_ItemNode* parent, QSharedPointer<IOSDevice> device);
    ~_IOSDeviceItemNode() override;
    QSharedPointer<IOSDevice> device;
};

// A local database, named after its folder in g_localDbDir().
struct _LocalDbItemNode : public _AbsDBItemNode
{
    _LocalDbItemNode(AbsTreeItemModel::_ItemNode* parent, const QString& name);
    ~_LocalDbItemNode() override;
};

// One chat of the parent source; the chat is borrowed from the parent's data set.
struct _ChatSessionItemNode : public AbsTreeItemModel::_ItemNode
{
    _ChatSessionItemNode(AbsTreeItemModel::_ItemNode* parent, _KikChat* chat);
    ~_ChatSessionItemNode() override;
    _KikChat* chat;
};

// The source tree: the devices root with its iPhones, the local-databases root
// with its databases, and under each loaded source its chats, newest first.
// Additions announce one layout change; removals go through the base's
// row-removal notifications. GUI thread only.
class ItemModelMain : public AbsTreeItemModel
{
    Q_OBJECT

public:
    explicit ItemModelMain(QObject* parent = nullptr);
    ~ItemModelMain() override;

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    _IOSDeviceItemNode* addIOSDevice(QSharedPointer<IOSDevice> device);
    _LocalDbItemNode* addLocalDb(const QString& name);
    // Appends one chat node per chat of the node's data set, newest first. It
    // leaves chat nodes already there alone: callers clear them first.
    void listChats(_AbsDBItemNode* node);

    _RootDeviceItemNode* rootDevice;
    AbsTreeItemModel::_ItemNode* rootLocalDb;

private:
    void appendChild(AbsTreeItemModel::_ItemNode* parent, AbsTreeItemModel::_ItemNode* child);

    Q_DISABLE_COPY_MOVE(ItemModelMain)
};
