#pragma once

#include <QAbstractItemModel>
#include <QList>
#include <QModelIndex>
#include <QString>

// Base of the program's tree models: a QAbstractItemModel over a tree of nodes that
// it owns. Derived models supply columnCount() and data(), fill `topNodes` and the
// nodes' `children` themselves (inside Qt's row-insertion notifications), and remove
// nodes through removeNode() and clearChilds(). GUI thread only.
//
// Every column of a row reports the same children; each node caches the index that
// index() last handed out for it, and parent() answers the parent's cached index.
class AbsTreeItemModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    struct _ItemNode
    {
        int type;
        QString name;
        QModelIndex cachedIndex;
        _ItemNode* parent;
        QList<_ItemNode*> children; // owned

        // Does not add itself to the parent's children; the builder of the tree does,
        // inside its row-insertion notification.
        _ItemNode(int type, QString name, _ItemNode* parent);
        virtual ~_ItemNode();

        Q_DISABLE_COPY_MOVE(_ItemNode)
    };

    explicit AbsTreeItemModel(QObject* parent = nullptr);
    ~AbsTreeItemModel() override;

    QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override;
    QModelIndex parent(QModelIndex const& child) const override;
    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    using QObject::parent;

    // The node's index, column 0 unless a view asked for another column last: the
    // cached one when it still names the node's row, else computed from the node's list.
    // Invalid for a node that is not in the model.
    QModelIndex indexOfItemNode(_ItemNode const* node) const;
    // Removes and deletes the node with its subtree: first its children, then the node.
    void removeNode(_ItemNode const* node);
    // Removes and deletes all children of the node (all top-level nodes for null).
    void clearChilds(_ItemNode const* node);
    // Every node in pre-order.
    QList<_ItemNode const*> nodes() const;
    void appendNode(QList<_ItemNode const*>& list, _ItemNode const* node) const;
    void contentsUpdate();
    void invokeDataChanged(_ItemNode const* node);

    QList<_ItemNode*> topNodes; // owned

protected:
    static _ItemNode* nodeOf(QModelIndex const& index);
    // The list a node lives in: its parent's children, or topNodes.
    QList<_ItemNode*>& listOf(_ItemNode const* node);
    QList<_ItemNode*> const& listOf(_ItemNode const* node) const;
    QList<_ItemNode*> const& childListOf(QModelIndex const& parent) const;

private:
    Q_DISABLE_COPY_MOVE(AbsTreeItemModel)
};
