// Which messages a command takes, the export flow, printing, and the families
// that hand their messages to a flow (backup, export, print).
#include "app/FlowJob.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "chat/KikData.h"
#include "foundation/FileDialogs.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "presentation/ExportFormats.h"
#include "presentation/ExportMessagesThread.h"
#include "presentation/KikMsgPrinter.h"
#include "ui_MainWindow.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>

namespace {

struct ExportTarget
{
    QString path;
    bool completed; // a suffix was appended to the name chosen
};

// The output path for the name chosen in the save dialog: a format of one file
// gets its suffix when the name has none; one of a file per chat a folder
// named after the name's part before its first dot, "-pdf" for ".pdf".
ExportTarget exportTarget(const ExportFormat& format, const QString& chosen)
{
    const QFileInfo info(chosen);
    if (!format.perChat()) {
        const bool completed = info.suffix().isEmpty();
        return { completed ? chosen + QLatin1String(format.suffix) : chosen, completed };
    }
    const QString base = info.suffix().isEmpty() ? chosen : info.dir().filePath(info.baseName());
    return { base + QLatin1Char('-') + QLatin1String(format.suffix + 1), false };
}

} // namespace

AbsTreeItemModel::_ItemNode* MainWindow::currentNode() const
{
    const QModelIndex index = ui->treeViewDS->currentIndex();
    return index.isValid() ? static_cast<AbsTreeItemModel::_ItemNode*>(index.internalPointer()) : nullptr;
}

_AbsDBItemNode* MainWindow::sourceNode() const
{
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (node && node->type == ITEMNODE_CHAT)
        node = node->parent;
    if (!node)
        return nullptr;
    switch (node->type) {
    case ITEMNODE_IOS_DEVICE:
    case ITEMNODE_ANDROID_DEVICE:
    case ITEMNODE_LOCALDB:
        return static_cast<_AbsDBItemNode*>(node);
    default:
        return nullptr;
    }
}

QList<_KikMessage*> MainWindow::selMessages() const
{
    QList<_KikMessage*> out;
    const QItemSelectionModel* selection = ui->treeViewSMS->selectionModel();
    if (!selection)
        return out;
    for (const QModelIndex& index : selection->selectedRows(0)) {
        if (auto* message = static_cast<_KikMessage*>(index.internalPointer()))
            out.append(message);
    }
    return out;
}

KikData MainWindow::allMessages() const
{
    if (const _AbsDBItemNode* source = sourceNode())
        return source->kikData;
    return KikData();
}

bool MainWindow::pickMessages(MessagePick pick, QList<_KikMessage*>& out, QList<_KikChat*>* chats) const
{
    if (pick == MessagePick::Toolbar) {
        const QItemSelectionModel* selection = ui->treeViewSMS->selectionModel();
        const AbsTreeItemModel::_ItemNode* current = currentNode();
        if (selection && selection->hasSelection())
            pick = MessagePick::Sel;
        else if (!current)
            return false;
        else if (current->type == ITEMNODE_CHAT)
            pick = MessagePick::Chat;
        else
            pick = MessagePick::All;
    }
    const KikData data = allMessages();
    // The list shows the current chat's messages, or without one all of the
    // source's: what is taken from it goes into that chat, or into each chat
    // of the source that lists it.
    const bool fromList = pick == MessagePick::Sel || pick == MessagePick::Chat;
    if (chats)
        *chats = fromList && curChat ? QList<_KikChat*> { curChat } : data.chats();
    switch (pick) {
    case MessagePick::Sel:
        out = selMessages();
        break;
    case MessagePick::Chat:
        out = modelSms->messages;
        break;
    default:
        out = data.isNull() ? QList<_KikMessage*>() : data.messages();
        break;
    }
    return true;
}

void MainWindow::exportMessages(QList<_KikMessage*> const& messages, const QList<_KikChat*>& chats)
{
    const QList<ExportFormat>& formats = exportFormats();
    QStringList filters;
    for (const ExportFormat& format : formats)
        filters << format.filter();
    const QString proposed
        = QStringLiteral("chats(%1)").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")));
    const QString proposedPath = QDir(QDir(QDir::homePath()).absolutePath()).filePath(proposed);
    QString selectedFilter;
    const QString chosen = FileDialogs::saveFileName(
        this, tr("IDS_SEL_EXPORT_MESSAGES_PATH"), proposedPath, filters.join(QStringLiteral(";;")), &selectedFilter);
    if (chosen.isEmpty())
        return;

    const qsizetype chosenFormat = filters.indexOf(selectedFilter);
    if (chosenFormat < 0)
        return;
    const ExportFormat& format = formats.at(chosenFormat);
    const ExportTarget target = exportTarget(format, chosen);
    // The dialog asked only about the name typed; a completed name that
    // already stands there is replaced only when the user says so.
    if (target.completed && QFileInfo::exists(target.path)
        && !Tips::question(tr("%1 already exists. Do you want to replace it?").arg(QFileInfo(target.path).fileName())))
        return;

    // A folder of an earlier export (its name may come from another name
    // chosen: "a v1.2" and "a v1.3" share "a v1-pdf") keeps its files unless
    // the user says so: the first run stops before writing when it would
    // replace one, and a second one writes once the user has agreed.
    const auto run = [&](bool stopBeforeReplacing) {
        ProgressForm form(QString(), this);
        ExportMessagesThread job(messages, target.path, format, form, this);
        job.chats = KikMessageChats(chats);
        job.stopBeforeReplacing = stopBeforeReplacing;
        const bool ok = runFlowJob(job, form);
        const bool stopped = !job.replaced().isEmpty();
        // A cancel confirmed after the files were written keeps them: say so.
        if (!ok && !stopped)
            tellDoneBeforeCancel(form);
        return ok && stopped;
    };
    if (run(format.perChat())
        && Tips::question(tr("%1 already exists. Do you want to replace it?").arg(QFileInfo(target.path).fileName())))
        run(false);
}

void MainWindow::printMessages(QList<_KikMessage*> const& messages)
{
    KikMsgPrinter printer(this);
    printer.printMMS(messages);
}

// The families: each member differs only in the messages it hands over.
void MainWindow::runFamily(MessagePick pick, MessagesFlow flow)
{
    QList<_KikMessage*> list;
    if (pickMessages(pick, list))
        (this->*flow)(list);
}

void MainWindow::runFamily(MessagePick pick, ChatsFlow flow)
{
    QList<_KikMessage*> list;
    QList<_KikChat*> chats;
    if (pickMessages(pick, list, &chats))
        (this->*flow)(list, chats);
}

void MainWindow::miBackup() { runFamily(MessagePick::Sel, &MainWindow::backupMessages); }
void MainWindow::miBackupChat() { runFamily(MessagePick::Chat, &MainWindow::backupMessages); }
void MainWindow::miBackupAll() { runFamily(MessagePick::All, &MainWindow::backupMessages); }
void MainWindow::miBackupToolbar() { runFamily(MessagePick::Toolbar, &MainWindow::backupMessages); }
void MainWindow::miExport() { runFamily(MessagePick::Sel, &MainWindow::exportMessages); }
void MainWindow::miExportChat() { runFamily(MessagePick::Chat, &MainWindow::exportMessages); }
void MainWindow::miExportAll() { runFamily(MessagePick::All, &MainWindow::exportMessages); }
void MainWindow::miExportToolbar() { runFamily(MessagePick::Toolbar, &MainWindow::exportMessages); }
void MainWindow::miPrint() { runFamily(MessagePick::Sel, &MainWindow::printMessages); }
void MainWindow::miPrintChat() { runFamily(MessagePick::Chat, &MainWindow::printMessages); }
void MainWindow::miPrintAll() { runFamily(MessagePick::All, &MainWindow::printMessages); }
void MainWindow::miPrintToolbar() { runFamily(MessagePick::Toolbar, &MainWindow::printMessages); }
void MainWindow::miExport2ITunesBKSel() { runFamily(MessagePick::Sel, &MainWindow::export2ITunesBK); }
void MainWindow::miExport2ITunesBKChat() { runFamily(MessagePick::Chat, &MainWindow::export2ITunesBK); }
void MainWindow::miExport2ITunesBKAll() { runFamily(MessagePick::All, &MainWindow::export2ITunesBK); }
void MainWindow::miExport2ITunesBKToolbar() { runFamily(MessagePick::Toolbar, &MainWindow::export2ITunesBK); }
