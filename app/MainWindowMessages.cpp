// Browsing: what a selection in the source tree lists, the message list's
// selection and sorting, and the two searches.
#include "app/FlowJob.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "chat/KikLocalDb.h"
#include "chat/KikOrdering.h"
#include "chat/KikSearchJob.h"
#include "chat/KikSortJob.h"
#include "foundation/ProgressForm.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>

#include <exception>
#include <functional>
#include <stdexcept>

namespace {

constexpr int kChatImageWidth = 32;
constexpr int kChatNameMax = 20;
constexpr int kChatNameShortened = 17;

bool ascendingIn(const QHeaderView* header) { return header->sortIndicatorOrder() != Qt::DescendingOrder; }

// The first row in [start, count) and then in [0, start) that matches, or -1:
// the row before start is looked at last.
int findWrapping(int count, int start, const std::function<bool(int)>& matches)
{
    for (int row = start; row < count; ++row) {
        if (matches(row))
            return row;
    }
    for (int row = 0; row < start && row < count; ++row) {
        if (matches(row))
            return row;
    }
    return -1;
}

// Lists longer than this are sorted behind a progress dialog, off the
// window's thread; shorter ones at once, so that a small sort flashes no
// dialog. A sort of 50,000 messages takes a few hundredths of a second; at
// millions it takes seconds.
constexpr qsizetype kSortInJobAbove = 50000;

qsizetype sortInJobAbove()
{
    const qsizetype limit = TestSwitches::get().sortInJobAbove;
    return limit > 0 ? limit : kSortInJobAbove;
}

// A search looks at this many rows at once; what is left of a longer list is
// searched behind a progress dialog with a Cancel, off the window's thread. A
// search of 50,000 messages takes a few thousandths of a second.
constexpr qsizetype kSearchInJobAbove = 50000;

qsizetype searchInJobAbove()
{
    const qsizetype limit = TestSwitches::get().searchInJobAbove;
    return limit > 0 ? limit : kSearchInJobAbove;
}

QString chatNameShown(const QString& name)
{
    return name.size() > kChatNameMax ? name.left(kChatNameShortened) + QStringLiteral("...") : name;
}

} // namespace

void MainWindow::onMainTreeSelected(QItemSelection selected, QItemSelection)
{
    // Setting the tree's model during construction signals before the menus
    // and the message list exist.
    if (!actBackup || !modelSms)
        return;
    updateMenuActionState();
    if (selected.isEmpty() || selected.first().indexes().isEmpty())
        return;
    auto* node = static_cast<AbsTreeItemModel::_ItemNode*>(selected.first().indexes().first().internalPointer());
    if (!node)
        return;
    switch (node->type) {
    case ITEMNODE_IOS_DEVICE:
        loadMessages(static_cast<_AbsDBItemNode*>(node)->kikData, nullptr);
        break;
    case ITEMNODE_CHAT:
        loadMessages(
            static_cast<_AbsDBItemNode*>(node->parent)->kikData, static_cast<_ChatSessionItemNode*>(node)->chat);
        break;
    case ITEMNODE_LOCALDB: {
        auto* db = static_cast<_LocalDbItemNode*>(node);
        resetMessagesShow();
        if (!db->children.isEmpty()) {
            loadMessages(db->kikData, nullptr);
            break;
        }
        // Read on its first selection, behind a progress dialog. A failure
        // or a cancel leaves the node as it was, without chats, so the next
        // selection tries again. The commands on its messages follow (the
        // reload sets them).
        if (!reloadLocalDb(db))
            break;
        ui->treeViewDS->expand(modelMain->indexOfItemNode(db));
        loadMessages(db->kikData, nullptr);
        break;
    }
    default:
        resetMessagesShow();
        break;
    }
}

bool MainWindow::sortedForList(
    const KikData& data, const QList<_KikMessage*>* list, bool ascending, QList<_KikMessage*>& out)
{
    // The whole set is usually sorted already, in the job that read it.
    if (!list && data.sortedIn(ascending)) {
        out = data.sortedMessages(ascending);
        return true;
    }
    const qsizetype n = list ? list->size() : data.messageCount();
    if (n <= sortInJobAbove()) {
        if (list) {
            out = *list;
            sortKikMessages(out, ascending);
        } else {
            out = data.sortedMessages(ascending);
        }
        return true;
    }
    ProgressForm form(QString(), this);
    form.setCancelable(false);
    const QString status = tr("IDS_SORTING_MESSAGES");
    std::unique_ptr<KikSortJob> job = list ? std::make_unique<KikSortJob>(data, *list, ascending, status, form, this)
                                           : std::make_unique<KikSortJob>(data, ascending, status, form, this);
    if (!runFlowJob(*job, form))
        return false;
    out = std::move(job->sorted);
    return true;
}

void MainWindow::loadMessages(KikData& data, _KikChat* chat)
{
    curChat = chat;
    QList<_KikMessage*> list;
    if (!sortedForList(data, chat ? &chat->messages : nullptr, listAscending(), list))
        list.clear();
    modelSms->loadSMS(list);
    bubbleViewMgr.showBubble(list);
    ui->lbSMSCount->setText(tr("Messages: %1").arg(list.size()));

    const _KikUser* user = chat ? chat->user : nullptr;
    if (!user) {
        ui->lbChatImg->hide();
        ui->lbChatName->setText(QStringLiteral("All"));
        return;
    }
    QPixmap photo;
    if (!user->is_group && !user->photo_path.isEmpty()
        && (photo.load(user->photo_path, "JPEG") || photo.load(user->photo_path, "PNG"))) {
        ui->lbChatImg->setPixmap(photo.scaledToWidth(kChatImageWidth, Qt::FastTransformation));
        ui->lbChatImg->show();
    } else {
        ui->lbChatImg->hide();
    }
    ui->lbChatName->setText(chatNameShown(user->display()));
}

bool MainWindow::listAscending() const { return ascendingIn(ui->treeViewSMS->header()); }

void MainWindow::onSMSItemSelected(QItemSelection selected, QItemSelection)
{
    const QModelIndexList indexes = selected.indexes();
    if (indexes.isEmpty() || !indexes.first().internalPointer())
        return;
    bubbleViewMgr.scrollToPos(indexes.first().row());
}

void MainWindow::onSMSSortIndicatorChanged(int logicalIndex, Qt::SortOrder)
{
    QHeaderView* header = ui->treeViewSMS->header();
    if (logicalIndex != 0) {
        // Signals again with column 0, which sorts.
        header->setSortIndicator(0, Qt::AscendingOrder);
        return;
    }
    // A whole source is listed in its set's kept order, which the set keeps
    // for the next listing too; a chat's list is sorted as it stands.
    const _AbsDBItemNode* source = sourceNode();
    const KikData data = source ? source->kikData : KikData(nullptr);
    const bool whole = !curChat && !modelSms->messages.isEmpty() && modelSms->messages.size() == data.messageCount();
    const QList<_KikMessage*> listed = modelSms->messages;
    QList<_KikMessage*> list;
    if (!sortedForList(data, whole ? nullptr : &listed, ascendingIn(header), list))
        return;
    modelSms->loadSMS(list);
    bubbleViewMgr.showBubble(modelSms->messages);
}

void MainWindow::searchMessages()
{
    const QString keyword = ui->txtSMSKeyword->text().trimmed();
    if (keyword.isEmpty())
        return;
    const QList<_KikMessage*>& list = modelSms->messages;
    if (list.isEmpty()) {
        Tips::info(tr("IDS_CAN_NOT_FOUND_AND_MESSAGES"));
        return;
    }
    const QModelIndex current = ui->treeViewSMS->currentIndex();
    KikMessageSearch search;
    search.list = &list;
    search.start = current.isValid() ? current.row() + 1 : 0;
    search.keyword = keyword;
    // The rows next in turn at once; the rest of a long list in a job.
    const qsizetype first = searchInJobAbove();
    qsizetype row = search.find(0, first);
    if (row < 0 && list.size() > first) {
        const _AbsDBItemNode* source = sourceNode();
        ProgressForm form(QString(), this);
        KikSearchJob job(source ? source->kikData : KikData(nullptr), list, search.start, keyword, first,
            tr("IDS_SEARCHING_MESSAGES"), form, this);
        // After a cancel the list stays as it was, with no word.
        if (!runFlowJob(job, form))
            return;
        row = job.found;
    }
    if (row >= 0) {
        ui->treeViewSMS->setCurrentIndex(modelSms->indexOfPos(int(row)));
        return;
    }
    Tips::info(tr("IDS_CAN_NOT_FOUNDSMS_KEYWORD_%0").arg(keyword));
}

void MainWindow::searchCotnact()
{
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node)
        return;
    AbsTreeItemModel::_ItemNode* source = nullptr;
    int start = 0;
    switch (node->type) {
    case ITEMNODE_IOS_DEVICE:
    case ITEMNODE_ANDROID_DEVICE:
    case ITEMNODE_LOCALDB:
        source = node;
        break;
    case ITEMNODE_CHAT:
        source = node->parent;
        start = int(source->children.indexOf(node)) + 1;
        break;
    default:
        return;
    }
    const QString keyword = ui->txtHandleKeyword->text().trimmed();
    if (keyword.isEmpty())
        return;
    const QList<AbsTreeItemModel::_ItemNode*>& chats = source->children;
    const int row = findWrapping(
        int(chats.size()), start, [&](int r) { return chats.at(r)->name.contains(keyword, Qt::CaseInsensitive); });
    if (row >= 0) {
        ui->treeViewDS->setCurrentIndex(modelMain->indexOfItemNode(chats.at(row)));
        return;
    }
    Tips::info(tr("IDS_CAN_NOT_FOUNDCONTACT_KEYWORD_%0").arg(keyword));
}
