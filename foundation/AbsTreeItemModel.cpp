/*
 * Implements the structural half of a Qt item model over a tree of heap-allocated nodes. An index
 * carries its node in the internal pointer, so moving from index to node is a cast, while moving
 * back needs the node's row in its sibling list. That row is remembered in a cached index and
 * checked before use, because edits to the list make it stale. Removal goes through Qt's begin/end
 * row notifications and empties the lists before nodes are destroyed.
 */
#include "foundation/AbsTreeItemModel.h"

AbsTreeItemModel::_ItemNode::_ItemNode(int type, QString name, _ItemNode* parent)
    : type(type)
    , name(std::move(name))
    , parent(parent)
{
}

// Deletes the subtree recursively, but does not take this node out of its parent's list; the
// remover has to do that first.
AbsTreeItemModel::_ItemNode::~_ItemNode()
{
    qDeleteAll(children);
    children.clear();
}

AbsTreeItemModel::AbsTreeItemModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

AbsTreeItemModel::~AbsTreeItemModel()
{
    qDeleteAll(topNodes);
    topNodes.clear();
}

AbsTreeItemModel::_ItemNode* AbsTreeItemModel::nodeOf(QModelIndex const& index)
{
    return static_cast<_ItemNode*>(index.internalPointer());
}

QList<AbsTreeItemModel::_ItemNode*>& AbsTreeItemModel::listOf(_ItemNode const* node)
{
    // A node without a parent, and a null node, both map to the top-level list.
    return node && node->parent ? node->parent->children : topNodes;
}

QList<AbsTreeItemModel::_ItemNode*> const& AbsTreeItemModel::listOf(_ItemNode const* node) const
{
    return node && node->parent ? node->parent->children : topNodes;
}

QList<AbsTreeItemModel::_ItemNode*> const& AbsTreeItemModel::childListOf(QModelIndex const& parent) const
{
    // An invalid index has a null internal pointer, which stands for the invisible root.
    _ItemNode* node = nodeOf(parent);
    return node ? node->children : topNodes;
}

int AbsTreeItemModel::rowCount(QModelIndex const& parent) const { return int(childListOf(parent).size()); }

QModelIndex AbsTreeItemModel::index(int row, int column, QModelIndex const& parent) const
{
    // Checks row and column against rowCount() and columnCount(), so at() below cannot run out of
    // range.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    _ItemNode* node = childListOf(parent).at(row);
    node->cachedIndex = createIndex(row, column, node);
    return node->cachedIndex;
}

QModelIndex AbsTreeItemModel::parent(QModelIndex const& child) const
{
    _ItemNode* node = nodeOf(child);
    if (!node || !node->parent)
        return QModelIndex();
    _ItemNode* p = node->parent;
    QList<_ItemNode*> const& list = listOf(p);
    // If p was cached at row 3 and two earlier siblings went away, list.at(3) is no longer p; the
    // search then finds row 1 and a fresh index is built.
    const QModelIndex& cached = p->cachedIndex;
    // Rows removed or inserted before the parent leave its cache naming an old row;
    // an index with a wrong row would mislead the views.
    if (cached.isValid() && cached.row() < list.size() && list.at(cached.row()) == p)
        return cached;
    const int row = int(list.indexOf(p));
    if (row < 0)
        return QModelIndex();
    return createIndex(row, cached.isValid() ? cached.column() : 0, p);
}

QModelIndex AbsTreeItemModel::indexOfItemNode(_ItemNode const* node) const
{
    if (!node)
        return QModelIndex();
    QList<_ItemNode*> const& list = listOf(node);
    const QModelIndex& cached = node->cachedIndex;
    if (cached.row() >= 0 && cached.column() >= 0 && cached.model() && cached.row() < list.size()
        && list.at(cached.row()) == node)
        return cached;
    const int row = int(list.indexOf(const_cast<_ItemNode*>(node)));
    if (row < 0)
        return QModelIndex();
    return createIndex(row, 0, const_cast<_ItemNode*>(node));
}

void AbsTreeItemModel::clearChilds(_ItemNode const* node)
{
    QList<_ItemNode*>& list = node ? const_cast<_ItemNode*>(node)->children : topNodes;
    if (list.isEmpty())
        return;
    // For null this is the invalid index, which Qt reads as the root, so top-level rows are
    // announced correctly.
    const QModelIndex parentIndex = indexOfItemNode(node);
    if (node && !parentIndex.isValid()) {
        // A node outside the model: its children were never shown, so there is nothing
        // to announce (an invalid parent would announce top-level rows instead).
        const QList<_ItemNode*> gone = list;
        list.clear();
        qDeleteAll(gone);
        return;
    }
    beginRemoveRows(parentIndex, 0, int(list.size()) - 1);
    // The copy keeps the pointers while the live list is emptied, so a view asking for rowCount()
    // during deletion sees no rows.
    const QList<_ItemNode*> gone = list;
    list.clear();
    qDeleteAll(gone);
    endRemoveRows();
}

void AbsTreeItemModel::removeNode(_ItemNode const* node)
{
    if (!node)
        return;
    // Children go first, under their own notification, which needs this node still in place to
    // have a valid parent index.
    clearChilds(node);
    QList<_ItemNode*>& list = listOf(node);
    const int pos = int(list.indexOf(const_cast<_ItemNode*>(node)));
    if (pos < 0)
        return;
    const QModelIndex parentIndex = indexOfItemNode(node->parent);
    beginRemoveRows(parentIndex, pos, pos);
    // The views' about-to-be-removed handlers have seen the node; take it out before
    // deleting it, so nothing reaches a half-destroyed node through the list.
    list.removeAt(pos);
    delete node;
    endRemoveRows();
}

QList<AbsTreeItemModel::_ItemNode const*> AbsTreeItemModel::nodes() const
{
    QList<_ItemNode const*> list;
    for (_ItemNode const* n : topNodes)
        appendNode(list, n);
    return list;
}

// Depth-first, parent before children: A with children B and C, followed by D, gives A, B, C, D.
void AbsTreeItemModel::appendNode(QList<_ItemNode const*>& list, _ItemNode const* node) const
{
    if (!node)
        return;
    list.append(node);
    for (_ItemNode const* child : node->children)
        appendNode(list, child);
}

void AbsTreeItemModel::contentsUpdate() { emit layoutChanged(); }

void AbsTreeItemModel::invokeDataChanged(_ItemNode const* node)
{
    const QModelIndex topLeft = indexOfItemNode(node);
    const QModelIndex bottomRight
        = node && !node->children.isEmpty() ? indexOfItemNode(node->children.last()) : topLeft;
    emit dataChanged(topLeft, bottomRight);
}
