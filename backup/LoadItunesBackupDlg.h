#pragma once

#include "foundation/AbsTreeItemModel.h"

#include <QDialog>
#include <QPixmap>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

#include <memory>

class BackupManifest;
class QResizeEvent;
class WinMovable;

namespace Ui {
class LoadItunesBackupDlg;
}

// The rows of the backup chooser: one top-level node per backup, newest first.
class ItemModelLoadBk : public AbsTreeItemModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ItemModelLoadBk)

public:
    struct _BKItemNode : public AbsTreeItemModel::_ItemNode
    {
        _BKItemNode(AbsTreeItemModel::_ItemNode* parent, QSharedPointer<BackupManifest> manifest);
        ~_BKItemNode() override;

        QSharedPointer<BackupManifest> manifest;
    };

    explicit ItemModelLoadBk(QObject* parent);
    ~ItemModelLoadBk() override;

    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Inserts the backup before the first listed one with an earlier date
    // (an invalid date counts as the earliest), so equal dates keep the order
    // in which they were added.
    AbsTreeItemModel::_ItemNode* addBackup(QSharedPointer<BackupManifest> manifest);

    // The backup of a row; null for an index without a node.
    QSharedPointer<BackupManifest> backupAt(QModelIndex const& index) const;

private:
    mutable QPixmap m_icon; // loaded on first use: QPixmap needs the GUI application
};

// Lists the backups found in the default backup folders and any folder the
// user adds, and hands back the one chosen with Load as `selected` (its info
// read, neither unlocked nor parsed). GUI thread only.
class LoadItunesBackupDlg : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoadItunesBackupDlg)

public:
    // Scans the default backup folders; the boxes about unreadable backups and
    // about finding none appear here, before the dialog is shown.
    explicit LoadItunesBackupDlg(QWidget* parent);
    ~LoadItunesBackupDlg() override;

    QSharedPointer<BackupManifest> selected;

    // Runs the dialog; an answer queued by setNextAnswer stands in for the
    // user.
    int exec() override;

    // For tests: the next chooser is not shown; the row is picked and Load
    // pressed (-1: the user closed it). A row that lists no backup gets its
    // warning and the next queued answer is tried. Each call queues one
    // answer; they are used in order. GUI thread only.
    static void setNextAnswer(int row);
    // Answers queued and not used yet.
    static int pendingAnswers();
    // The number of backups each chooser answered that way listed, oldest first.
    static QList<int> listedRows();

protected:
    void resizeEvent(QResizeEvent* event) override;

protected slots:
    void btnAddOtherClicked(QString link);
    void btnLoadClicked();

private:
    std::unique_ptr<Ui::LoadItunesBackupDlg> ui;
    std::unique_ptr<WinMovable> m_movable;
    ItemModelLoadBk model;
};
