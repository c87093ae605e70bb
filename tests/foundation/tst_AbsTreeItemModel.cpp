/*
 * Exercises the tree model base class through a small derived model whose nodes count their own
 * construction and destruction. The tests build trees mostly with add(), which announces a row
 * before linking its node, then compare indexes, row counts, signals or node counts with expected
 * values. The two counters are shared by the whole program and are zeroed before each test, so a
 * test can state absolute numbers. The removal tests watch the signals as well as the final tree,
 * because a view relies on both.
 */
#include "foundation/AbsTreeItemModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

namespace {

int g_liveNodes = 0;
// Rises in the destructor and nowhere falls, so it gives the total of deletions while g_liveNodes
// gives the balance. Four nodes built and destroyed leave 0 live and 4 deleted.
int g_deletedNodes = 0;

// Passing a parent does not list the node among that parent's children. Whoever creates the node
// must append it to the right list, as add() and the hand-built trees below do.
struct CountedNode : AbsTreeItemModel::_ItemNode
{
    CountedNode(const QString& name, _ItemNode* parent)
        : _ItemNode(0, name, parent)
    {
        ++g_liveNodes;
    }
    // The base destructor is virtual, or override would not compile, so a delete through an
    // _ItemNode pointer inside the model still reaches these counters.
    ~CountedNode() override
    {
        --g_liveNodes;
        ++g_deletedNodes;
    }
};

// A derived model as the program's models are: columns and data of its own, and
// nodes added inside row-insertion notifications.
class TreeModel : public AbsTreeItemModel
{
public:
    explicit TreeModel(int columns)
        : m_columns(columns)
    {
    }

    using QAbstractItemModel::beginResetModel;
    using QAbstractItemModel::endResetModel;

    int columnCount(const QModelIndex& = QModelIndex()) const override { return m_columns; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || role != Qt::DisplayRole)
            return QVariant();
        // The internal pointer of a valid index is the node itself, so no search is needed. Node
        // "A" gives "A" in column 0 and "A/1" in column 1.
        auto* node = static_cast<_ItemNode*>(index.internalPointer());
        return index.column() == 0 ? node->name : node->name + QLatin1String("/") + QString::number(index.column());
    }

    // A null parent means the top level. The new node becomes the last row: its row is the list
    // size before the append, so a fourth child is announced as row 3.
    _ItemNode* add(const QString& name, _ItemNode* parent = nullptr)
    {
        // Must be a reference: a copy would take the append below and leave the tree unchanged.
        QList<_ItemNode*>& list = parent ? parent->children : topNodes;
        const int row = int(list.size());
        // Qt requires this call before the list changes. The parent's index is looked up here too,
        // while the tree still matches what views know.
        beginInsertRows(parent ? indexOfItemNode(parent) : QModelIndex(), row, row);
        auto* node = new CountedNode(name, parent);
        list.append(node);
        endInsertRows();
        return node;
    }

    // Moves every other top-level node down one row without asking index() for them, so their
    // cached indexes keep the old row. The stale cache test relies on this.
    _ItemNode* insertFront(const QString& name)
    {
        beginInsertRows(QModelIndex(), 0, 0);
        auto* node = new CountedNode(name, nullptr);
        topNodes.prepend(node);
        endInsertRows();
        return node;
    }

private:
    int m_columns;
};

QStringList names(const QList<AbsTreeItemModel::_ItemNode const*>& list)
{
    QStringList n;
    for (auto* node : list)
        n.append(node->name);
    return n;
}

struct Removal
{
    // A plain index, not a persistent one. Once the removal is over it may hold the address of a
    // deleted node, so tests compare that address and do not follow it.
    QModelIndex parent;
    int first;
    int last;
};

} // namespace

class tst_AbsTreeItemModel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void underModelTester();
    void rowCountInAnyColumn();
    void indexOutOfRange();
    void parentIsTheCachedIndex();
    void indexOfItemNode();
    void staleCacheAfterRemovalBefore();
    void removeNodeWithChildren();
    void clearChildsOfRoot();
    void nodesInPreOrder();
    void nodeOutsideTheModel();
    void changeNotifications();
    void modelDeletesEveryNodeOnce();
};

// QtTest calls a slot of this name before each test function. Without the reset, the absolute
// counts in the tests would include nodes of earlier tests.
void tst_AbsTreeItemModel::init()
{
    g_liveNodes = 0;
    g_deletedNodes = 0;
}

void tst_AbsTreeItemModel::underModelTester()
{
    TreeModel model(1);
    // Attached while the model is still empty, so each insertion and removal below is checked as
    // it happens. In QtTest mode a broken model rule becomes a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    auto* dev1 = model.add(QStringLiteral("iPhone 1"));
    auto* dev2 = model.add(QStringLiteral("iPhone 2"));
    auto* db = model.add(QStringLiteral("db"));
    for (int i = 0; i < 3; ++i) {
        model.add(QStringLiteral("chat %1").arg(i), dev1);
        model.add(QStringLiteral("chat %1").arg(i), dev2);
    }
    // Puts a third level under the second chat of dev2, so that the clearChilds() call on that
    // chat below has something to remove.
    model.add(QStringLiteral("sub"), dev2->children.at(1));
    model.insertFront(QStringLiteral("first"));
    // The node inserted in front has moved dev1 from row 0 to row 1, so its row must be worked out
    // anew. The three chats go with it, and dev1 dangles from here on.
    model.removeNode(dev1);
    model.clearChilds(dev2->children.at(1));
    model.removeNode(dev2->children.at(0));
    model.clearChilds(db); // nothing to clear
    model.clearChilds(nullptr);
    QCOMPARE(model.rowCount(), 0);
    // Eleven nodes were built: three top-level ones, six chats, "sub" and "first". Each must have
    // been destroyed by one of the removals above, as the model itself is still alive.
    QCOMPARE(g_liveNodes, 0);
}

// Qt tree models usually give children to column 0 alone. Here an index in any column leads to the
// same children.
void tst_AbsTreeItemModel::rowCountInAnyColumn()
{
    TreeModel model(3);
    auto* a = model.add(QStringLiteral("A"));
    model.add(QStringLiteral("A1"), a);
    model.add(QStringLiteral("A2"), a);
    auto* b = model.add(QStringLiteral("B"));
    QCOMPARE(model.rowCount(), 2);
    for (int column = 0; column < 3; ++column) {
        QCOMPARE(model.rowCount(model.index(0, column)), 2); // every column reports the same children
        QCOMPARE(model.rowCount(model.index(1, column)), 0);
    }
    QCOMPARE(model.index(0, 0, model.index(0, 2)).internalPointer(), a->children.at(0));
    Q_UNUSED(b);
}

void tst_AbsTreeItemModel::indexOutOfRange()
{
    TreeModel model(2);
    auto* a = model.add(QStringLiteral("A"));
    // Fills A's cache with row 0, column 1. The failed look-ups that follow must leave that entry
    // alone, which the last line checks.
    const QModelIndex shown = model.index(0, 1);
    QVERIFY(!model.index(1, 0).isValid()); // row equal to the row count
    QVERIFY(!model.index(0, 2).isValid());
    QVERIFY(!model.index(-1, 0).isValid());
    QVERIFY(!model.index(0, 0, shown).isValid()); // A has no children
    QCOMPARE(a->cachedIndex, shown);
}

void tst_AbsTreeItemModel::parentIsTheCachedIndex()
{
    TreeModel model(2);
    auto* a = model.add(QStringLiteral("A"));
    auto* child = model.add(QStringLiteral("A1"), a);

    const QModelIndex aCol1 = model.index(0, 1);
    // Asked through the column 1 index, which is then A's most recent index and so the one
    // parent() hands back.
    const QModelIndex c = model.index(0, 0, aCol1);
    QCOMPARE(c.internalPointer(), child);
    // The cache holds the last index asked for, whatever its column.
    QCOMPARE(model.parent(c), aCol1);
    // Called for its side effect: it replaces A's cached index with the one in column 0.
    model.index(0, 0);
    QCOMPARE(model.parent(c).column(), 0);
    QVERIFY(!model.parent(model.index(0, 0)).isValid()); // top-level
    QVERIFY(!model.parent(QModelIndex()).isValid());
}

void tst_AbsTreeItemModel::indexOfItemNode()
{
    TreeModel model(2);
    model.add(QStringLiteral("A"));
    auto* b = model.add(QStringLiteral("B"));
    // Created before B1 but listed after it, so the expected row 1 can come only from the position
    // in the children list, not from the order of creation.
    auto* b2 = new CountedNode(QStringLiteral("B2"), b); // never shown by a view
    auto* b1 = new CountedNode(QStringLiteral("B1"), b);
    // The list is assigned directly, with no row signals, so a reset has to tell views to drop
    // what they know.
    model.beginResetModel();
    b->children = { b1, b2 };
    model.endResetModel();

    // No index() call has been made for B2, so there is no cached column to reuse and the answer
    // falls back to column 0.
    const QModelIndex i = model.indexOfItemNode(b2);
    QCOMPARE(i.row(), 1);
    QCOMPARE(i.column(), 0);
    QCOMPARE(i.internalPointer(), b2);
    QCOMPARE(i.model(), &model);

    model.index(1, 1); // a view shows B in column 1
    QCOMPARE(model.indexOfItemNode(b).column(), 1);
    QVERIFY(!model.indexOfItemNode(nullptr).isValid());
}

void tst_AbsTreeItemModel::staleCacheAfterRemovalBefore()
{
    // The first device goes; the second one's cache still names row 1.
    TreeModel model(1);
    auto* first = model.add(QStringLiteral("one"));
    auto* second = model.add(QStringLiteral("two"));
    auto* chat = model.add(QStringLiteral("chat"), second);
    // The inner call caches "two" at row 1, which is its true row until "one" is removed.
    const QModelIndex chatIndex = model.index(0, 0, model.index(1, 0));
    model.removeNode(first);
    QCOMPARE(second->cachedIndex.row(), 1); // nobody asked index() again

    // The cached row 1 is checked against the real list and corrected to 0. Trusting the cache
    // would name a row that no longer exists.
    QCOMPARE(model.indexOfItemNode(second).row(), 0);
    QCOMPARE(model.parent(chatIndex).row(), 0);
    QCOMPARE(model.parent(chatIndex), model.index(0, 0));

    // Removing the chat now announces it under the parent's true row.
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    // Caches "two" at row 0 again, so that the insertion in front makes the cache wrong in the
    // other direction: cached row 0, true row 1.
    model.index(0, 0, model.index(0, 0));
    model.insertFront(QStringLiteral("zero")); // shifts "two" to row 1 behind its cache's back
    model.removeNode(chat);
    QCOMPARE(about.count(), 1);
    QCOMPARE(about.at(0).at(0).value<QModelIndex>().row(), 1);
    QCOMPARE(about.at(0).at(0).value<QModelIndex>().internalPointer(), second);
}

void tst_AbsTreeItemModel::removeNodeWithChildren()
{
    TreeModel model(1);
    model.add(QStringLiteral("A"));
    auto* b = model.add(QStringLiteral("B"));
    model.add(QStringLiteral("B1"), b);
    model.add(QStringLiteral("B2"), b);
    // A grandchild gets no removal signal of its own. It disappears with B2, so three levels still
    // produce two announcements.
    model.add(QStringLiteral("B21"), b->children.at(1));
    model.add(QStringLiteral("C"));

    QList<Removal> about, removed;
    QList<bool> stillListedAbout, stillListedAfter;
    connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [&](const QModelIndex& p, int f, int l) {
        about.append({ p, f, l });
        // Runs inside removeNode(), as the connection is direct. contains() compares addresses, so
        // the same check also works in the second handler, where b may already be deleted.
        stillListedAbout.append(model.topNodes.contains(b));
    });
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex& p, int f, int l) {
        removed.append({ p, f, l });
        stillListedAfter.append(model.topNodes.contains(b));
    });

    const int before = g_liveNodes;
    model.removeNode(b);
    QCOMPARE(about.size(), 2);
    QCOMPARE(removed.size(), 2);
    // First the children under B, then B's own row under the root.
    QCOMPARE(about.at(0).parent.internalPointer(), b);
    QCOMPARE(about.at(0).first, 0);
    QCOMPARE(about.at(0).last, 1);
    QVERIFY(!about.at(1).parent.isValid());
    QCOMPARE(about.at(1).first, 1);
    QCOMPARE(about.at(1).last, 1);
    // During the first pair of signals B is still listed before and after, since only its children
    // go. In the second pair it is listed before and gone after.
    QCOMPARE(stillListedAbout, (QList<bool> { true, true }));
    QCOMPARE(stillListedAfter, (QList<bool> { true, false }));
    // B, B1, B2 and B21.
    QCOMPARE(before - g_liveNodes, 4);
    QCOMPARE(names(model.nodes()), (QStringList { QStringLiteral("A"), QStringLiteral("C") }));
}

void tst_AbsTreeItemModel::clearChildsOfRoot()
{
    TreeModel model(1);
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    model.clearChilds(nullptr); // empty model: no notification
    QCOMPARE(about.count(), 0);

    model.add(QStringLiteral("A"));
    // The inner add() runs first, so X becomes top-level row 1 and B its child. The root then
    // holds A, X and C, hence one announcement for rows 0 to 2.
    model.add(QStringLiteral("B"), model.add(QStringLiteral("X")));
    model.add(QStringLiteral("C"));
    model.clearChilds(nullptr);
    QCOMPARE(about.count(), 1);
    QVERIFY(!about.at(0).at(0).value<QModelIndex>().isValid());
    QCOMPARE(about.at(0).at(1).toInt(), 0);
    QCOMPARE(about.at(0).at(2).toInt(), 2);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(g_liveNodes, 0);
}

void tst_AbsTreeItemModel::nodesInPreOrder()
{
    TreeModel model(1);
    auto* a = model.add(QStringLiteral("A"));
    auto* b = model.add(QStringLiteral("B"), a);
    model.add(QStringLiteral("D"), b);
    model.add(QStringLiteral("C"), a);
    model.add(QStringLiteral("E"));
    // A parent comes before its children, and a subtree is finished before the next sibling
    // starts: D, under B, precedes B's sibling C.
    QCOMPARE(names(model.nodes()), QStringLiteral("A,B,D,C,E").split(QLatin1Char(',')));
    QList<AbsTreeItemModel::_ItemNode const*> sub;
    // The list starts with the given node itself and is appended to, not cleared. The null node in
    // the next call adds nothing.
    model.appendNode(sub, b);
    model.appendNode(sub, nullptr);
    QCOMPARE(names(sub), QStringLiteral("B,D").split(QLatin1Char(',')));
}

void tst_AbsTreeItemModel::nodeOutsideTheModel()
{
    TreeModel model(1);
    model.add(QStringLiteral("A"));
    model.add(QStringLiteral("B"));
    // Lives on the stack, so removeNode() must not delete it. Its two children are on the heap and
    // the model does delete them.
    CountedNode loose(QStringLiteral("loose"), nullptr);
    loose.children.append(new CountedNode(QStringLiteral("x"), &loose));
    loose.children.append(new CountedNode(QStringLiteral("y"), &loose));

    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    QVERIFY(!model.indexOfItemNode(&loose).isValid());
    model.removeNode(&loose);
    // Nothing of the model was announced or touched; the loose node's children went.
    QCOMPARE(about.count(), 0);
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(loose.children.isEmpty());
    QCOMPARE(g_liveNodes, 3); // A, B and the loose node itself
}

void tst_AbsTreeItemModel::changeNotifications()
{
    TreeModel model(1);
    auto* a = model.add(QStringLiteral("A"));
    model.add(QStringLiteral("A1"), a);
    auto* last = model.add(QStringLiteral("A2"), a);
    auto* b = model.add(QStringLiteral("B"));

    // Entries appear in call order: the first dataChanged record belongs to A and the second to B.
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy data(&model, &QAbstractItemModel::dataChanged);
    model.contentsUpdate();
    QCOMPARE(layout.count(), 1);

    model.invokeDataChanged(a);
    model.invokeDataChanged(b);
    QCOMPARE(data.count(), 2);
    QCOMPARE(data.at(0).at(0).value<QModelIndex>().internalPointer(), a);
    QCOMPARE(data.at(0).at(1).value<QModelIndex>().internalPointer(), last);
    QCOMPARE(data.at(1).at(0).value<QModelIndex>().internalPointer(), b);
    QCOMPARE(data.at(1).at(1).value<QModelIndex>().internalPointer(), b);
}

void tst_AbsTreeItemModel::modelDeletesEveryNodeOnce()
{
    {
        TreeModel model(1);
        auto* a = model.add(QStringLiteral("A"));
        model.add(QStringLiteral("B"), model.add(QStringLiteral("A1"), a));
        model.add(QStringLiteral("C"));
        QCOMPARE(g_liveNodes, 4);
    }
    // The inner block has ended, so the model's destructor has run. It has to free nested nodes
    // too: A, A1, B and C.
    QCOMPARE(g_liveNodes, 0);
    QCOMPARE(g_deletedNodes, 4);
}

QTEST_GUILESS_MAIN(tst_AbsTreeItemModel)
#include "tst_AbsTreeItemModel.moc"
