/*
 * Both views emit their own signal before calling a base class handler, so a directly connected
 * slot finishes before the view has dealt with the event itself.
 */
#include "app/MyTreeView.h"

#include <QContextMenuEvent>

MyTreeView::MyTreeView(QWidget* parent)
    : QTreeView(parent)
{
}

MyTreeView::~MyTreeView() = default;

void MyTreeView::contextMenuEvent(QContextMenuEvent* event)
{
    emit createContextMenu();
    QAbstractScrollArea::contextMenuEvent(event); // ignores the event
}

void MyTreeView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    // The selection model already holds the new selection here; only the view's own handling is
    // still to come.
    emit onSelectionChanged(selected, deselected);
    QTreeView::selectionChanged(selected, deselected);
}

MyListView::MyListView(QWidget* parent)
    : QListView(parent)
{
}

MyListView::~MyListView() = default;

void MyListView::contextMenuEvent(QContextMenuEvent* event)
{
    emit createContextMenu();
    QAbstractScrollArea::contextMenuEvent(event);
}

void MyListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    emit onSelectionChanged(selected, deselected);
    QListView::selectionChanged(selected, deselected);
}
