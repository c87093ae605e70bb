#pragma once

#include <QItemSelection>
#include <QListView>
#include <QTreeView>

// The views of the main window hand their selection changes and context-menu
// requests to the window through these two signals. A context-menu request is
// signalled wherever the user clicks, also on empty space.
class MyTreeView : public QTreeView
{
    Q_OBJECT

public:
    explicit MyTreeView(QWidget* parent = nullptr);
    ~MyTreeView() override;

signals:
    void onSelectionChanged(QItemSelection selected, QItemSelection deselected);
    void createContextMenu();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Signals first, then lets the view update itself.
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    Q_DISABLE_COPY_MOVE(MyTreeView)
};

// The same for a list view.
class MyListView : public QListView
{
    Q_OBJECT

public:
    explicit MyListView(QWidget* parent = nullptr);
    ~MyListView() override;

signals:
    void onSelectionChanged(QItemSelection selected, QItemSelection deselected);
    void createContextMenu();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    Q_DISABLE_COPY_MOVE(MyListView)
};
