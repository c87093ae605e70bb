// The flows that write into the local databases: backing messages up into
// one, and deleting messages, chats or a whole database.
#include "app/FlowHelpers.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/LocalDbSelForm.h"
#include "app/MainWindow.h"
#include "chat/BackupKikMessagesThread.h"
#include "chat/KikLocalDb.h"
#include "foundation/FileUtils.h"
#include "foundation/ProgressForm.h"
#include "foundation/Sqlite3DB.h"
#include "foundation/Tips.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QItemSelectionModel>

#include <exception>

namespace {

QString translated(const char* key) { return QCoreApplication::translate("MainWindow", key); }

// The source node (the current node, or the parent of the current chat) when
// it is a local database.
_LocalDbItemNode* localDbOf(_AbsDBItemNode* source)
{
    return source && source->type == ITEMNODE_LOCALDB ? static_cast<_LocalDbItemNode*>(source) : nullptr;
}

} // namespace

void MainWindow::backupMessages(const QList<_KikMessage*>& msgs)
{
    FlowGuard guard(this);
    const _AbsDBItemNode* node = sourceNode();
    if (!node)
        return;
    backupMessages(node->name + QStringLiteral("_Backup"), msgs);
}

void MainWindow::backupMessages(QString name, const QList<_KikMessage*>& msgs)
{
    FlowGuard guard(this);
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
    if (!target)
        target = modelMain->addLocalDb(chosen);
    // The node's own spelling names the folder: on a file system that tells
    // case apart, the typed one would be another database.
    const QString folder = localDbFolder(target);
    if (folder.isEmpty()) {
        Tips::error(QCoreApplication::translate("LocalDbSelForm", "IDS_INVALID_LOCALDB_NAME"));
        return;
    }

    bool ok = false;
    {
        ProgressForm form(QString(), this);
        BackupKikMessagesThread job(msgs, QDir(folder), form, this);
        ok = runFlowJob(job, form);
        // Too late to cancel: the database holds the messages, so the node
        // is read again as after a success.
        if (!ok && tellDoneBeforeCancel(form))
            ok = true;
    }
    if (!ok)
        return;

    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    modelMain->clearChilds(target);
    try {
        KikLocalDb db { QDir(folder) };
        reloadLocalDbThrow(target, db);
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
        return;
    }
    const QModelIndex index = modelMain->indexOfItemNode(target);
    ui->treeViewDS->expand(index);
    ui->treeViewDS->setCurrentIndex(index);
}

QString MainWindow::localDbFolder(const _LocalDbItemNode* node) const
{
    return g_joinPathInside(g_localDbDir().absolutePath(), node->name);
}

// Reads the database again into the node. The callers have emptied the views
// and the node's chat nodes first: both borrow from the data set replaced here.
void MainWindow::reloadLocalDbThrow(_LocalDbItemNode* node, KikLocalDb& db)
{
    KikData data;
    db.loadDataThrow(data);
    node->kikData = data;
    modelMain->listChats(node);
}

void MainWindow::miDelete()
{
    FlowGuard guard(this);
    _LocalDbItemNode* dbNode = localDbOf(sourceNode());
    if (!dbNode)
        return;
    if (!Tips::question(translated("IDS_CONFIRM_DEL_SEL_MESSAGES")))
        return;
    try {
        KikLocalDb db { QDir(localDbFolder(dbNode)) };
        const QList<_KikMessage*> msgs = selMessages();
        db.openCheckThrow();
        db.beginTran();
        for (const _KikMessage* msg : msgs)
            db.executeThrow(Sqlite3Sql("delete from kik_message where uid=?").addTextParam(msg->uid));
        db.executeThrow(Sqlite3Sql("delete from kik_chat_messages where (select 1 from kik_message where "
                                   "_id=kik_chat_messages.message_id limit 1) is null"));
        db.executeThrow(Sqlite3Sql(
            "delete from kik_chat where (select 1 from kik_chat_messages where chat_id=kik_chat._id limit 1) is null"));
        db.updateChatLastTSThrow();
        db.commitTran();

        AbsTreeItemModel::_ItemNode* cur = currentNode();
        const qint64 chatId = cur && cur->type == ITEMNODE_CHAT
            ? static_cast<_ChatSessionItemNode*>(cur)->chat->id
            : 0;
        ui->treeViewDS->setCurrentIndex(QModelIndex());
        resetMessagesShow();
        modelMain->clearChilds(dbNode);
        reloadLocalDbThrow(dbNode, db);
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
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
    }
}

void MainWindow::miDeleteChat()
{
    FlowGuard guard(this);
    AbsTreeItemModel::_ItemNode* cur = currentNode();
    if (!cur || cur->type != ITEMNODE_CHAT || !cur->parent || cur->parent->type != ITEMNODE_LOCALDB)
        return;
    auto* dbNode = static_cast<_LocalDbItemNode*>(cur->parent);
    const _KikChat* chat = static_cast<_ChatSessionItemNode*>(cur)->chat;
    if (!Tips::question(translated("IDS_CONFIRM_DEL_THIS_CHAT")))
        return;
    try {
        KikLocalDb db { QDir(localDbFolder(dbNode)) };
        db.openCheckThrow();
        const long long userId = chat->user ? db.findUserThrow(chat->user) : 0;
        const long long chatRow = userId ? db.findChatThrow(userId) : 0;
        const QString id = QString::number(chatRow);
        db.beginTran();
        db.executeThrow(Sqlite3Sql(QStringLiteral("delete from kik_chat where _id=%1").arg(id)));
        db.executeThrow(Sqlite3Sql(QStringLiteral("delete from kik_chat_messages where chat_id=%1").arg(id)));
        db.executeThrow(Sqlite3Sql("delete from kik_message where (select 1 from kik_chat_messages where "
                                   "message_id=kik_message._id limit 1) is null"));
        db.commitTran();

        ui->treeViewDS->setCurrentIndex(QModelIndex());
        resetMessagesShow();
        modelMain->clearChilds(dbNode);
        reloadLocalDbThrow(dbNode, db);
        ui->treeViewDS->setCurrentIndex(modelMain->indexOfItemNode(dbNode));
    } catch (const std::exception& e) {
        Tips::error(QString::fromUtf8(e.what()));
    }
}

void MainWindow::miDeleteAll()
{
    FlowGuard guard(this);
    _LocalDbItemNode* dbNode = localDbOf(sourceNode());
    if (!dbNode || currentNode() != dbNode)
        return;
    if (!Tips::question(translated("IDS_CONFIRM_DEL_THIS_LOCALDB")))
        return;
    const QString folder = localDbFolder(dbNode);
    if (!folder.isEmpty())
        g_delDirCascade(folder);
    ui->treeViewDS->setCurrentIndex(QModelIndex());
    resetMessagesShow();
    if (folder.isEmpty() || QFileInfo::exists(folder) || QFileInfo(folder).isSymLink()) {
        // What is left stays listed: the node is read again when next selected.
        modelMain->clearChilds(dbNode);
        dbNode->kikData = KikData();
        Tips::error(translated("IDS_DEL_LOCALDB_FAILED_%1").arg(folder.isEmpty() ? dbNode->name : folder));
        return;
    }
    modelMain->removeNode(dbNode);
    Tips::info(translated("IDS_DEL_LOCALDB_SUC"));
}

void MainWindow::miDeleteToolbar()
{
    FlowGuard guard(this);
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
