// The flows that write into the local databases: backing messages up into
// one, and deleting messages, chats or a whole database.
#include "app/FlowJob.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/LocalDbSelForm.h"
#include "app/MainWindow.h"
#include "chat/BackupKikMessagesThread.h"
#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikLocalDb.h"
#include "chat/KikLocalDbJob.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Sqlite3DB.h"
#include "foundation/Tips.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QScopeGuard>

#include <exception>
#include <memory>
#include <utility>

namespace {

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("MainWindow", key); }

// The source node (the current node, or the parent of the current chat) when
// it is a local database.
_LocalDbItemNode* localDbOf(_AbsDBItemNode* source)
{
    return source && source->type == ITEMNODE_LOCALDB ? static_cast<_LocalDbItemNode*>(source) : nullptr;
}

} // namespace

void MainWindow::backupMessages(const QList<_KikMessage*>& msgs, const QList<_KikChat*>& chats)
{
    const _AbsDBItemNode* node = sourceNode();
    if (!node)
        return;
    backupMessages(node->name + QStringLiteral("_Backup"), msgs, chats);
}

void MainWindow::backupMessages(
    QString name, const QList<_KikMessage*>& msgs, const QList<_KikChat*>& chats, KikData done, int uncopied)
{
    // However the flow ends, the set it was handed goes on the releaser's
    // thread (a success hands it to the read of the database first): dropping
    // a large one on the window's thread freezes the window for seconds.
    const auto dropDone = qScopeGuard([&] { releaser->release(std::move(done)); });
    if (msgs.isEmpty()) {
        tellNothingToWrite();
        return;
    }
    QStringList names;
    for (const AbsTreeItemModel::_ItemNode* child : modelMain->rootLocalDb->children)
        names << child->name;
    QString chosen;
    {
        LocalDbSelForm form(names, name, this);
        chosen = form.execGetDbName();
    }
    if (chosen.isEmpty())
        return;

    _LocalDbItemNode* target = nullptr;
    for (AbsTreeItemModel::_ItemNode* child : modelMain->rootLocalDb->children) {
        if (QString::compare(child->name, chosen, Qt::CaseInsensitive) == 0) {
            target = static_cast<_LocalDbItemNode*>(child);
            break;
        }
    }
    const bool newNode = !target;
    if (!target)
        target = modelMain->addLocalDb(chosen);
    // The node's own spelling names the folder: on a file system that tells
    // case apart, the typed one would be another database.
    const QString folder = localDbFolder(target);
    if (folder.isEmpty()) {
        Tips::error(QCoreApplication::translate("LocalDbSelForm", "IDS_INVALID_LOCALDB_NAME"));
        return;
    }
    // A database this flow makes goes again when its messages never arrive;
    // a folder that stood there already is not this flow's to remove.
    const QFileInfo folderInfo(folder);
    const bool makes = newNode && !folderInfo.exists() && !folderInfo.isSymLink();
    const bool storeThere = QFileInfo::exists(KikLocalDb::storeFile(QDir(folder)));

    bool ok = false;
    {
        ProgressForm form(QString(), this);
        BackupKikMessagesThread job(msgs, QDir(folder), form, this);
        job.chats = KikMessageChats(chats);
        job.failedBefore = uncopied;
        // A database the tree listed (or another window made meanwhile) that
        // is gone by now was deleted elsewhere: it is not made again empty.
        job.mustExist = !newNode || storeThere;
        ok = runFlowJob(job, form);
        // Too late to cancel: the database holds the messages, so the node
        // is read again as after a success.
        if (!ok && tellDoneBeforeCancel(form))
            ok = true;
    }
    if (!ok) {
        if (makes)
            dropMadeLocalDb(target, folder);
        return;
    }

    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    modelMain->clearChilds(target);
    if (!reloadLocalDb(target, std::move(done)))
        return;
    const QModelIndex index = modelMain->indexOfItemNode(target);
    ui->treeViewDS->expand(index);
    ui->treeViewDS->setCurrentIndex(index);
}

// A database the backup flow made and that never got its messages (a cancel,
// a failure): its node and its folder go, as if the flow had never run. The
// node was never read, so the views borrow nothing from it.
void MainWindow::dropMadeLocalDb(_LocalDbItemNode* node, const QString& folder)
{
    g_delDirCascade(folder);
    if (currentNode() == node) {
        ui->treeViewDS->setCurrentIndex(QModelIndex());
        resetMessagesShow();
    }
    removeSourceNode(node);
    updateMenuActionState();
}

void MainWindow::tellNothingToWrite() { Tips::info(tr("There are no messages to write.")); }

QString MainWindow::localDbFolder(const _LocalDbItemNode* node) const
{
    return g_joinPathInside(g_localDbDir().absolutePath(), node->name);
}

// The callers have emptied the views and the node's chat nodes first: both
// borrow from the data set replaced here. The old one goes before the store
// is read, so that two histories are never held at once, and on the job's
// thread; the node holds none while the job reads, and none when the read
// fails or is cancelled (its messages are not read).
bool MainWindow::reloadLocalDb(_LocalDbItemNode* node, KikData done)
{
    // Whatever the ending, the commands follow what the node now holds.
    const auto commands = qScopeGuard([this] { updateMenuActionState(); });
    KikData old = std::move(node->kikData);
    node->kikData = KikData(nullptr);
    const QString folder = localDbFolder(node);
    if (folder.isEmpty()) {
        Tips::error(QCoreApplication::translate("LocalDbSelForm", "IDS_INVALID_LOCALDB_NAME"));
        return false;
    }
    ProgressForm form(QString(), this);
    KikLocalDbJob job(QDir(folder),
        translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_LOADING_LOCALDB_%1")).arg(node->name), {},
        KikLocalDbJob::Then::LoadStore, form, this);
    job.release = { std::move(old), std::move(done) };
    job.sortAscending = listAscending();
    job.releaser = releaser.get();
    if (!runFlowJob(job, form) || job.data.isNull())
        return false;
    node->kikData = job.data;
    modelMain->listChats(node);
    return true;
}

// Runs a change of the node's store behind a progress dialog; true once it is
// committed. A failure has been shown by the dialog, and nothing of it is kept.
static bool changeLocalDb(const QString& folder, const KikLocalDbJob::Change& change, QWidget* parent)
{
    ProgressForm form(QString(), parent);
    KikLocalDbJob job(QDir(folder), translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_DELETING_MESSAGES")), change,
        KikLocalDbJob::Then::Done, form, parent);
    runFlowJob(job, form);
    return job.committed;
}

void MainWindow::miDelete()
{
    _LocalDbItemNode* dbNode = localDbOf(sourceNode());
    if (!dbNode)
        return;
    if (!Tips::question(translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_CONFIRM_DEL_SEL_MESSAGES"))))
        return;
    // The job gets the uids alone: the messages belong to the window's data set.
    QStringList uids;
    for (const _KikMessage* msg : selMessages())
        uids << msg->uid;
    if (!changeLocalDb(
            localDbFolder(dbNode), [uids](KikLocalDb& db) { db.deleteMessagesThrow(uids); }, this))
        return;

    AbsTreeItemModel::_ItemNode* cur = currentNode();
    const qint64 chatId = cur && cur->type == ITEMNODE_CHAT ? static_cast<_ChatSessionItemNode*>(cur)->chat->id : 0;
    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    modelMain->clearChilds(dbNode);
    if (!reloadLocalDb(dbNode))
        return;
    if (chatId > 0) {
        for (AbsTreeItemModel::_ItemNode* child : dbNode->children) {
            if (static_cast<_ChatSessionItemNode*>(child)->chat->id == chatId) {
                ui->treeViewDS->setCurrentIndex(modelMain->indexOfItemNode(child));
                break;
            }
        }
    } else {
        ui->treeViewDS->setCurrentIndex(modelMain->indexOfItemNode(dbNode));
    }
}

void MainWindow::miDeleteChat()
{
    AbsTreeItemModel::_ItemNode* cur = currentNode();
    if (!cur || cur->type != ITEMNODE_CHAT || !cur->parent || cur->parent->type != ITEMNODE_LOCALDB)
        return;
    auto* dbNode = static_cast<_LocalDbItemNode*>(cur->parent);
    const _KikChat* chat = static_cast<_ChatSessionItemNode*>(cur)->chat;
    if (!Tips::question(translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_CONFIRM_DEL_THIS_CHAT"))))
        return;
    // The chat's row is found by its user's jid; a copy of the user goes to the job.
    std::shared_ptr<_KikUser> user;
    if (chat->user) {
        user = std::make_shared<_KikUser>();
        user->jid = chat->user->jid;
    }
    const auto change = [user](KikLocalDb& db) {
        const long long userId = user ? db.findUserThrow(user.get()) : 0;
        db.deleteChatThrow(userId ? db.findChatThrow(userId) : 0);
    };
    if (!changeLocalDb(localDbFolder(dbNode), change, this))
        return;

    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    modelMain->clearChilds(dbNode);
    if (reloadLocalDb(dbNode))
        ui->treeViewDS->setCurrentIndex(modelMain->indexOfItemNode(dbNode));
}

void MainWindow::miDeleteAll()
{
    _LocalDbItemNode* dbNode = localDbOf(sourceNode());
    if (!dbNode || currentNode() != dbNode)
        return;
    if (!Tips::question(translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_CONFIRM_DEL_THIS_LOCALDB"))))
        return;
    const QString folder = localDbFolder(dbNode);
    if (!folder.isEmpty())
        g_delDirCascade(folder);
    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    if (folder.isEmpty() || QFileInfo::exists(folder) || QFileInfo(folder).isSymLink()) {
        // What is left stays listed: the node is read again when next selected.
        modelMain->clearChilds(dbNode);
        releaser->release(std::exchange(dbNode->kikData, KikData(nullptr)));
        Tips::error(translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_DEL_LOCALDB_FAILED_%1"))
                        .arg(folder.isEmpty() ? dbNode->name : folder));
        return;
    }
    removeSourceNode(dbNode);
    Tips::info(translated(QT_TRANSLATE_NOOP("MainWindow", "IDS_DEL_LOCALDB_SUC")));
}

void MainWindow::miDeleteToolbar()
{
    QItemSelectionModel* sel = ui->treeViewSMS->selectionModel();
    if (sel && !sel->selectedRows(0).isEmpty()) {
        miDelete();
        return;
    }
    AbsTreeItemModel::_ItemNode* cur = currentNode();
    if (!cur)
        return;
    if (cur->type == ITEMNODE_CHAT)
        miDeleteChat();
    else
        miDeleteAll();
}
