#pragma once

#include "chat/KikData.h"
#include "device/MobiledeviceSubscribe.h"
#include "foundation/AbsTreeItemModel.h"
#include "presentation/KikBubbleViewMgr.h"

#include <QItemSelection>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class DeviceEventQueue;
class HeldWindowClose;
class KikDataReleaser;
class IOSDevice;
class PhoneWatch;
class ItemModelMain;
class KikLocalDb;
class ItemModelSms;
class QAction;
class QEvent;
class QLabel;
class QNetworkReply;
class QObject;
class Ui_MainWindow;
struct _AbsDBItemNode;
struct _IOSDeviceItemNode;
struct _KikChat;
struct _KikMessage;
struct _LocalDbItemNode;

// The one window of the program: the source tree, the message list, the bubble
// view, the menus and every flow. Construction also lists the local databases
// and the extra iPhones of "virtual_ios".
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Empties the message list, the bubble view and the chat header.
    void resetMessagesShow();
    // Lists the chat's messages, or all of the data set's without a chat, in
    // the list and the bubble view, sorted by the list header's order.
    void loadMessages(KikData& data, _KikChat* chat);
    // The order the list header shows: what a job that reads a source sorts
    // its messages in, so that listing them takes no sort.
    bool listAscending() const;
    // Ends the process at once with status 0 (after the update dialogs).
    void exitProgram();

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Which messages a command of a family hands to its flow.
    enum class MessagePick { Sel, Chat, All, Toolbar };
    // The current node of the source tree, or null.
    AbsTreeItemModel::_ItemNode* currentNode() const;
    // The source node: the current node when it is a source, its parent when
    // it is a chat; null otherwise.
    _AbsDBItemNode* sourceNode() const;
    // The selected rows of the message list, in the selection model's order.
    QList<_KikMessage*> selMessages() const;
    // The data set of the source node; an empty one without a source.
    KikData allMessages() const;
    // The messages for one member of a family, and the chats they were taken
    // from: the listed chat, or every chat of a whole source. False when the
    // toolbar's member finds no current node: then the flow is not run at all.
    bool pickMessages(MessagePick pick, QList<_KikMessage*>& out, QList<_KikChat*>* chats = nullptr) const;

    // The iPhones a transfer from source can go to: the attached iPhone nodes
    // in tree order, without the source's UDID (all of them for a database or
    // none). Extra iPhones of "virtual_ios" are never targets.
    QList<_IOSDeviceItemNode*> transferTargets(const _AbsDBItemNode* source = nullptr) const;

    // Asks for a file and a format, then runs the export job. A file per chat
    // (PDF, HTML) takes a message in each of chats that list it (none given:
    // its own).
    void exportMessages(QList<_KikMessage*> const& messages, const QList<_KikChat*>& chats = {});
    // The modal print preview of the messages.
    void printMessages(QList<_KikMessage*> const& messages);
    // Writes the messages onto an attached iPhone the user picks.
    // Each message goes into those of chats that list it (none given: its own).
    void restoreMessages2IOS(QList<_KikMessage*> const& messages, const QList<_KikChat*>& chats = {});

    // Backs the messages up into a local database the user picks; the
    // suggested name comes from the current source node, or is given.
    // Each message goes into those of chats that list it (none given: its own).
    void backupMessages(const QList<_KikMessage*>& msgs, const QList<_KikChat*>& chats = {});
    // done: a data set the flow has done with once the backup job has ended
    // (an import's own). The read of the database that follows drops it on
    // its thread before it reads; without a read it goes with the flow.
    // uncopied: files the flow could not bring along before (an import's),
    // counted in the closing box with those the backup could not copy.
    void backupMessages(QString name, const QList<_KikMessage*>& msgs, const QList<_KikChat*>& chats = {},
        KikData done = KikData(nullptr), int uncopied = 0);
    // Imports the Kik chats of a backup folder the user picks into a local
    // database; an empty name suggests the backup's device name + "_Backup".
    void importKikFromiTunes(QString name);
    // Writes the messages into a backup folder the user picks, for a later
    // restore of that backup onto a phone.
    void export2ITunesBK(QList<_KikMessage*> const& messages, const QList<_KikChat*>& chats = {});

    // Loads Kik out of an attached iPhone into its mirror; true when the mirror
    // is ready. Every failure has been shown when it answers false.
    // After false the flow has told the user (the phone that went away included).
    bool loadIOSKikMessages(QSharedPointer<IOSDevice> device, bool& needBackup, PhoneWatch& watch);
    // Expands the node and makes it current on the next turn of the event loop.
    void iniShowDSNode(AbsTreeItemModel::_ItemNode const* node);

    std::unique_ptr<Ui_MainWindow> ui;
    ItemModelMain* modelMain;
    ItemModelSms* modelSms;
    KikBubbleViewMgr bubbleViewMgr;
    _KikChat* curChat = nullptr;
    QAction* actBackup = nullptr;
    QAction* actI2i = nullptr;
    QAction* actDb2i = nullptr;
    QAction* actExport = nullptr;
    QAction* actPrint = nullptr;
    QAction* actDelete = nullptr;
    QAction* actImportiTunes = nullptr;
    QNetworkAccessManager checkVersionClient;
    QNetworkAccessManager advLinkClient;
    QLabel* lbAdvLink = nullptr;
    MobiledeviceSubscribe deviceSubscribe;
    // Shows the "failed to detect" tip once, ten seconds after start, when no
    // phone has come by then; started by the constructor.
    QTimer usbTipTimer;
    // Drops the data set of a node that goes with no job following (an
    // unplugged phone, a deleted database) off the window's thread; the
    // window waits for it as it closes.
    std::unique_ptr<KikDataReleaser> releaser;

protected slots:
    void onCheckVersionReadyRead(QNetworkReply* reply);
    void onGetAdvLinkRead(QNetworkReply* reply);
    void onMainTreeSelected(QItemSelection selected, QItemSelection deselected);
    void onMainTreeContextMenu();
    void onSMSItemSelected(QItemSelection selected, QItemSelection deselected);
    void onSMSContextMenu();
    void onSMSSortIndicatorChanged(int logicalIndex, Qt::SortOrder order);
    void searchMessages();
    void searchCotnact();
    void miBackup();
    void miBackupChat();
    void miBackupAll();
    void miBackupToolbar();
    void miExport();
    void miExportChat();
    void miExportAll();
    void miExportToolbar();
    void miPrint();
    void miPrintChat();
    void miPrintAll();
    void miPrintToolbar();
    void miDelete();
    void miDeleteChat();
    void miDeleteAll();
    void miDeleteToolbar();
    void miOpenDBFolder();
    void miCheckUpdate();
    void miHelp();
    void miFeedback();
    void miAbout();
    void miHome();
    void miUnmoutDevice();
    void miClearCache();
    void iosDeviceConnected(QString udid);
    void iosDeviceDisconnected(QString udid);
    void miI2i();
    void miI2iChat();
    void miI2iAll();
    void miI2iToolbar();
    void miDb2i();
    void miDb2iChat();
    void miDb2iAll();
    void miDb2iToolbar();
    void miImportiTunes();
    void miImportiTunesToLocalDb();
    void miExport2ITunesBKSel();
    void miExport2ITunesBKChat();
    void miExport2ITunesBKAll();
    void miExport2ITunesBKToolbar();
    void miViewIOSCacheFiles();
    void androidUsbTips();
    void androidUsbTipsHref(const QString& link);

private:
    // Runs a command family's flow with the messages one member picks; not at
    // all when the toolbar's member finds no current node.
    using MessagesFlow = void (MainWindow::*)(const QList<_KikMessage*>&);
    using ChatsFlow = void (MainWindow::*)(const QList<_KikMessage*>&, const QList<_KikChat*>&);
    void runFamily(MessagePick pick, MessagesFlow flow);
    void runFamily(MessagePick pick, ChatsFlow flow);
    // The slot of one member of a command family (a row of the menus' table).
    using FamilySlot = void (MainWindow::*)();
    static FamilySlot familySlot(int familyId, MessagePick member);
    void initMainMenu();
    // Enables the six message actions for the source node.
    void updateMenuActionState();
    void scanLocalDbs();
    void scanVirtualDevices();
    void sendDailyRequests();
    void onChatPhotoClicked();
    // Local databases: a database's folder, and reading a database's node
    // (again) behind a progress dialog; false after the dialog's error box or
    // a cancel, with the node left unread.
    QString localDbFolder(const _LocalDbItemNode* node) const;
    // done: a set to drop on the job's thread too, before the read.
    bool reloadLocalDb(_LocalDbItemNode* node, KikData done = KikData(nullptr));
    // Removes a source node; its data set goes on the releaser's thread once
    // the views and the chat nodes that borrow from it are gone.
    void removeSourceNode(_AbsDBItemNode* node);
    // Removes a database that a flow made and that kept nothing: its folder and its node.
    void dropMadeLocalDb(_LocalDbItemNode* node, const QString& folder);
    // The box of a flow that writes messages somewhere when it was handed none.
    void tellNothingToWrite();
    // The messages to list sorted by the header's order: the chat's (a given
    // list of the set's), or the whole set's in its kept order. A long list
    // is sorted behind a progress dialog. False after that dialog's error.
    bool sortedForList(const KikData& data, const QList<_KikMessage*>* list, bool ascending, QList<_KikMessage*>& out);

    // Device attach and detach events, held while a flow runs: any slot or
    // member that runs a dialog, box, menu or job, the constructor included.
    std::unique_ptr<DeviceEventQueue> deviceEvents;
    // The window manager's close while a job runs, done once the flow has ended.
    std::unique_ptr<HeldWindowClose> heldClose;

    Q_DISABLE_COPY_MOVE(MainWindow)
};
