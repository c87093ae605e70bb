// The menu bar, the toolbar, the two context menus and when their message
// commands are on.
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "ui_MainWindow.h"

#include <QAction>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include <iterator>

namespace {

// One family of message commands: its icon and the texts of its Sel, Chat,
// All and Toolbar members (translation keys; the backup-folder family's are
// plain texts of the "QObject" context). Its slots: MainWindow::familySlot.
struct Family
{
    // Null for the backup-folder family, whose entries then show text only.
    const char* icon;
    // Indexed by int(MessagePick), so the four texts must stand in the numeric order of Sel, Chat,
    // All and Toolbar. The columns of the slot table in familySlot follow the same order.
    const char* texts[4];
};

// Each value is a row number in two tables, kFamilies below and kSlots in familySlot. A new family
// goes before FamilyCount and needs a row at the same place in both.
enum FamilyId { Backup, I2i, Db2i, Export, Print, Delete, ITunesBK, FamilyCount };
using Member = MainWindow::MessagePick;
constexpr Member Sel = Member::Sel;
constexpr Member Chat = Member::Chat;
constexpr Member All = Member::All;
constexpr Member Toolbar = Member::Toolbar;

// Returns a reference into a static table, so it stays valid for the life of the program. The
// index is not checked: id must be below FamilyCount.
const Family& family(FamilyId id)
{
    // QT_TRANSLATE_NOOP only marks a literal for the translation tools and leaves it as it is. The
    // lookup happens in familyText, and the context named here must match the class whose tr() is
    // called there, or no translation is found.
    static const Family kFamilies[] = {
        { ":res/backup.png",
            { QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_BACKUP_SEL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_BACKUP_CHAT"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_BACKUP_ALL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_BACKUP_TOOLBAR") } },
        { ":res/i2i.png",
            { QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_I2I_SEL"), QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_I2I_CHAT"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_I2I_ALL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_I2I_TOOLBAR") } },
        { ":res/db2i.png",
            { QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DB2I_SEL"), QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DB2I_CHAT"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DB2I_ALL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DB2I_TOOLBAR") } },
        { ":res/export.png",
            { QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_EXPORT_SEL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_EXPORT_CHAT"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_EXPORT_ALL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_EXPORT_TOOLBAR") } },
        { ":res/print.png",
            { QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_PRINT_SEL"), QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_PRINT_CHAT"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_PRINT_ALL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_PRINT_TOOLBAR") } },
        { ":res/delete.png",
            { QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DELETE_SEL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DELETE_CHAT"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DELETE_ALL"),
                QT_TRANSLATE_NOOP("MainWindow", "IDS_MI_DELETE_TOOLBAR") } },
        { nullptr,
            { QT_TRANSLATE_NOOP("QObject", "Export selected Messages to iTunes Backup"),
                QT_TRANSLATE_NOOP("QObject", "Export Messages with this contact to iTunes Backup"),
                QT_TRANSLATE_NOOP("QObject", "Export Messages to iTunes Backup"), nullptr } },
    };
    // Catches a family added to the enum without a row here. Two swapped rows have the same count
    // and would pass, giving each family the other's icon and texts.
    static_assert(std::size(kFamilies) == FamilyCount);
    return kFamilies[id];
}

// Translates at the time of the call. ITunesBK has no Toolbar text, which is why initMainMenu
// makes no entry for that family; it appears in the context menus only.
QString familyText(FamilyId id, Member m)
{
    const char* text = family(id).texts[int(m)];
    return id == ITunesBK ? QObject::tr(text) : MainWindow::tr(text);
}

// Gives each entry of one menu a mnemonic of its own: the first letter of a
// word that no earlier entry took, else any letter not taken, else none. An
// ampersand of the text itself stays a plain character.
class Mnemonics
{
public:
    // The result depends on the order of calls, since earlier entries choose first. After "Export"
    // has taken E, "Exit" finds its only word start taken, goes on to the second loop and becomes
    // "E&xit".
    QString operator()(const QString& text)
    {
        QString shown = text;
        // Qt reads a single ampersand in an action's text as the mnemonic mark and a doubled one
        // as the character itself. The searches below run on the undoubled text, so their
        // positions need the correction made at the insert.
        shown.replace(QLatin1Char('&'), QLatin1String("&&"));
        int at = -1;
        for (int i = 0; i < text.size() && at < 0; ++i) {
            // Whatever follows a character that is neither letter nor digit counts as a word
            // start. It may itself be a space or a sign, which free() then turns down.
            const bool wordStart = i == 0 || !text.at(i - 1).isLetterOrNumber();
            if (wordStart && free(text.at(i)))
                at = i;
        }
        // Runs only when no word start was free, because at is still negative only then.
        for (int i = 0; i < text.size() && at < 0; ++i) {
            if (free(text.at(i)))
                at = i;
        }
        // Nothing is left to take: the entry goes without a mnemonic, but its own ampersands are
        // still doubled.
        if (at < 0)
            return shown;
        // Kept in lower case because a mnemonic ignores case: "S" and "s" would be the same key.
        m_taken.append(text.at(at).toLower());
        // Each ampersand before it became two.
        const int before = int(text.left(at).count(QLatin1Char('&')));
        // Example: for "R&D" with R taken, at is 2 and before is 1. The mark goes in at 3 of
        // "R&&D", giving "R&&&D", which shows as R&D with the D underlined.
        shown.insert(at + before, QLatin1Char('&'));
        return shown;
    }

private:
    bool free(QChar c) const { return c.isLetterOrNumber() && !m_taken.contains(c.toLower()); }
    // The letters used so far in one menu. Each menu needs an object of its own, passed on by
    // reference, or its entries would not know of each other.
    QString m_taken;
};

QIcon familyIcon(FamilyId id)
{
    const char* icon = family(id).icon;
    return icon ? QIcon(QString::fromLatin1(icon)) : QIcon();
}

} // namespace

// Gives the slot to connect for a family's member, for the menu bar and both context menus alike.
// The family comes as an int because FamilyId is local to this file. Neither index is checked.
MainWindow::FamilySlot MainWindow::familySlot(int familyId, MessagePick member)
{
    // By family, in the order of the families' table.
    static const FamilySlot kSlots[][4] = {
        { &MainWindow::miBackup, &MainWindow::miBackupChat, &MainWindow::miBackupAll, &MainWindow::miBackupToolbar },
        { &MainWindow::miI2i, &MainWindow::miI2iChat, &MainWindow::miI2iAll, &MainWindow::miI2iToolbar },
        { &MainWindow::miDb2i, &MainWindow::miDb2iChat, &MainWindow::miDb2iAll, &MainWindow::miDb2iToolbar },
        { &MainWindow::miExport, &MainWindow::miExportChat, &MainWindow::miExportAll, &MainWindow::miExportToolbar },
        { &MainWindow::miPrint, &MainWindow::miPrintChat, &MainWindow::miPrintAll, &MainWindow::miPrintToolbar },
        { &MainWindow::miDelete, &MainWindow::miDeleteChat, &MainWindow::miDeleteAll, &MainWindow::miDeleteToolbar },
        { &MainWindow::miExport2ITunesBKSel, &MainWindow::miExport2ITunesBKChat, &MainWindow::miExport2ITunesBKAll,
            &MainWindow::miExport2ITunesBKToolbar },
    };
    static_assert(std::size(kSlots) == FamilyCount);
    return kSlots[familyId][int(member)];
}

// The actions must exist before the toolbar part adds them. Until actBackup is set here,
// onMainTreeSelected returns at once, so a selection signal that comes earlier does no harm to the
// null actions.
void MainWindow::initMainMenu()
{
    // One set for the titles on the bar and one for each menu: a letter has to be unique only
    // among entries shown together, so File and Tools may use the same one.
    Mnemonics titles, fileKeys, toolsKeys, helpKeys;
    auto entry = [this](QMenu* menu, Mnemonics& keys, const char* icon, const QString& text, auto slot) {
        QAction* act = menu->addAction(QIcon(QString::fromLatin1(icon)), keys(text));
        connect(act, &QAction::triggered, this, slot);
        return act;
    };
    // Connects the Toolbar member, and starts disabled until updateMenuActionState finds a source
    // that the command can work on.
    auto familyEntry = [&](QMenu* menu, FamilyId id) {
        QAction* act = menu->addAction(familyIcon(id), fileKeys(familyText(id, Toolbar)));
        connect(act, &QAction::triggered, this, familySlot(id, Toolbar));
        act->setEnabled(false);
        return act;
    };

    QMenu* file = ui->menuBar->addMenu(titles(tr("File")));
    actBackup = familyEntry(file, Backup);
    actI2i = familyEntry(file, I2i);
    actDb2i = familyEntry(file, Db2i);
    file->addSeparator();
    actExport = familyEntry(file, Export);
    actPrint = familyEntry(file, Print);
    actDelete = familyEntry(file, Delete);
    file->addSeparator();
    actImportiTunes
        = entry(file, fileKeys, ":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES"), &MainWindow::miImportiTunes);
    entry(file, fileKeys, ":res/open_db_folder.png", tr("IDS_MI_OPEN_DB_FOLDER"), &MainWindow::miOpenDBFolder);
    file->addSeparator();
    QAction* quit = entry(file, fileKeys, ":res/exit.png", tr("IDS_MI_EXIT"), &MainWindow::close);

    QMenu* tools = ui->menuBar->addMenu(titles(tr("Tools")));
    entry(tools, toolsKeys, ":res/check-update.png", tr("IDS_MI_CHECK_UPDATE"), &MainWindow::miCheckUpdate);
    entry(tools, toolsKeys, ":res/clear-cache.png", tr("IDS_CLEAR_CACHE"), &MainWindow::miClearCache);

    QMenu* help = ui->menuBar->addMenu(titles(tr("Help")));
    QAction* helpContents = entry(help, helpKeys, ":res/help.png", tr("IDS_MI_HELP"), &MainWindow::miHelp);
    entry(help, helpKeys, ":res/feedback.png", tr("IDS_MI_FEEDBACK"), &MainWindow::miFeedback);
    entry(help, helpKeys, ":res/about.png", tr("IDS_MI_ABOUT"), &MainWindow::miAbout);

    // The platform's own keys for the common commands. A platform that has no
    // key to quit (a bare X server, say) gets the one Qt programs use.
    const QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    // All of the platform's keys for quitting are set, not just the first.
    quit->setShortcuts(quitKeys.isEmpty() ? QList<QKeySequence> { QKeySequence(Qt::CTRL | Qt::Key_Q) } : quitKeys);
    actPrint->setShortcuts(QKeySequence::Print);
    // A disabled action ignores its shortcut, so the Delete key does nothing here while actDelete
    // is off, that is, unless the source is a local database.
    actDelete->setShortcuts(QKeySequence::Delete);
    actImportiTunes->setShortcuts(QKeySequence::Open);
    helpContents->setShortcuts(QKeySequence::HelpContents);

    // The same action objects, so a disabled entry is a disabled button.
    ui->mainToolBar->addAction(actBackup);
    ui->mainToolBar->addAction(actI2i);
    ui->mainToolBar->addAction(actDb2i);
    ui->mainToolBar->addAction(actImportiTunes);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addAction(actExport);
    ui->mainToolBar->addAction(actPrint);
    ui->mainToolBar->addAction(actDelete);

    // The states follow every change of the tree's selection: onMainTreeSelected
    // updates them first.
}

// The phones that can be written to, leaving out the source itself. With phones A and B attached,
// source A gives only B; without a source, as for a database, both are given. The result points at
// the tree's own nodes, not at copies.
QList<_IOSDeviceItemNode*> MainWindow::transferTargets(const _AbsDBItemNode* source) const
{
    QString sourceUdid;
    if (source && source->type == ITEMNODE_IOS_DEVICE) {
        const auto* phone = static_cast<const _IOSDeviceItemNode*>(source);
        // An empty UDID leaves no phone out in the loop below.
        sourceUdid = phone->device ? phone->device->udid : QString();
    }
    QList<_IOSDeviceItemNode*> out;
    for (AbsTreeItemModel::_ItemNode* node : modelMain->rootDevice->children) {
        // The type decides what the node may be cast to, so this test has to come before the cast.
        if (node->type != ITEMNODE_IOS_DEVICE)
            continue;
        auto* phone = static_cast<_IOSDeviceItemNode*>(node);
        // An extra iPhone's UDID is its folder's path; an attached phone's never holds a "/".
        if (!phone->device || phone->device->udid.contains(QLatin1Char('/')))
            continue;
        // Compared by UDID rather than by node, so any node of the same phone is left out.
        if (!sourceUdid.isEmpty() && phone->device->udid == sourceUdid)
            continue;
        out.append(phone);
    }
    return out;
}

namespace {

// The source's messages were read: there is something to export or print,
// and to write anywhere (a database, a backup folder, a phone). A source that
// was never read (a store that could not be opened, a cancelled load) has
// none of these; a database that could not be read can still be deleted as a
// whole.
bool messagesRead(const _AbsDBItemNode* source) { return source && !source->kikData.isNull(); }

} // namespace

// Sets the six source-dependent actions, and with them the toolbar buttons. It must run again
// whenever the source, its messages or the attached phones change, since nothing here is worked
// out at the click.
void MainWindow::updateMenuActionState()
{
    const _AbsDBItemNode* source = sourceNode();
    // 0 stands for no source. This relies on neither of the two item types tested below having the
    // value 0.
    const int type = source ? source->type : 0;
    const bool phone = type == ITEMNODE_IOS_DEVICE;
    const bool db = type == ITEMNODE_LOCALDB;
    const bool read = messagesRead(source);
    actBackup->setEnabled(phone && read);
    // The source is passed so that it does not count as its own target: a single attached phone
    // leaves this off.
    actI2i->setEnabled(phone && read && !transferTargets(source).isEmpty());
    actDb2i->setEnabled(db && read && !transferTargets().isEmpty());
    actExport->setEnabled((phone || db) && read);
    actPrint->setEnabled((phone || db) && read);
    // Needs no read messages, unlike the others.
    actDelete->setEnabled(db);
}

namespace {

// Runs a menu built for one request at the mouse, then lets it go.
void runMenu(QMenu& menu)
{
    // A node or source without commands leaves the menu empty, and then nothing pops up. exec()
    // blocks until the menu closes, so the caller's local menu outlives the choice.
    if (!menu.isEmpty())
        menu.exec(QCursor::pos());
}

} // namespace

// Builds the menu anew for each request, so its entries are enabled by the state at the click and
// not by updateMenuActionState. The current node decides which entries there are, its source
// whether they are on.
void MainWindow::onMainTreeContextMenu()
{
    const AbsTreeItemModel::_ItemNode* current = currentNode();
    if (!current)
        return;
    QMenu menu;
    Mnemonics keys;
    auto add = [&](FamilyId id, Member m, bool enabled = true) {
        QAction* act = menu.addAction(familyIcon(id), keys(familyText(id, m)));
        act->setEnabled(enabled);
        connect(act, &QAction::triggered, this, familySlot(id, m));
    };
    auto addPlain = [&](const char* icon, const QString& text, void (MainWindow::*slot)()) {
        QAction* act = menu.addAction(QIcon(QString::fromLatin1(icon)), keys(text));
        connect(act, &QAction::triggered, this, slot);
    };
    const _AbsDBItemNode* source = sourceNode();
    const bool read = messagesRead(source);
    const bool i2i = read && !transferTargets(source).isEmpty();
    const bool db2i = read && !transferTargets().isEmpty();
    // A node at the top has no parent; 0 then stands for none.
    const int parentType = current->parent ? current->parent->type : 0;

    switch (current->type) {
    case ITEMNODE_ROOT_LOCALDB:
        addPlain(":res/open_db_folder.png", tr("IDS_MI_OPEN_DB_FOLDER"), &MainWindow::miOpenDBFolder);
        addPlain(":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES"), &MainWindow::miImportiTunes);
        break;
    case ITEMNODE_IOS_DEVICE:
        add(Backup, All, read);
        add(I2i, All, i2i);
        add(Export, All, read);
        add(Print, All, read);
        addPlain(":res/unmount.png", tr("IDS_MI_UNMOUNT_DEVICE"), &MainWindow::miUnmoutDevice);
        addPlain(":res/view-cache.png", tr("View Cache Files"), &MainWindow::miViewIOSCacheFiles);
        break;
    case ITEMNODE_LOCALDB:
        add(Db2i, All, db2i);
        add(Export, All, read);
        add(Print, All, read);
        // Left on even when the messages were not read, in step with actDelete.
        add(Delete, All);
        addPlain(":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES"), &MainWindow::miImportiTunesToLocalDb);
        add(ITunesBK, All, read);
        break;
    case ITEMNODE_CHAT:
        // A chat's commands depend on what holds it: a database's chat can be deleted or go to a
        // phone, a phone's chat can be backed up. Only the transfers are tested, as they also need
        // a target phone.
        if (parentType == ITEMNODE_LOCALDB) {
            add(Db2i, Chat, db2i);
            add(Export, Chat);
            add(Print, Chat);
            add(Delete, Chat);
            add(ITunesBK, Chat);
        } else if (parentType == ITEMNODE_IOS_DEVICE) {
            add(Backup, Chat);
            add(I2i, Chat, i2i);
            add(Export, Chat);
            add(Print, Chat);
        }
        break;
    // Other nodes add nothing, so runMenu shows no menu.
    default:
        break;
    }
    runMenu(menu);
}

// The message list's menu, with the Sel member of each family. The entries follow the source's
// type, whether the list shows the whole source or one chat.
void MainWindow::onSMSContextMenu()
{
    const _AbsDBItemNode* source = sourceNode();
    if (!source)
        return;
    QMenu menu;
    Mnemonics keys;
    auto add = [&](FamilyId id, bool enabled = true) {
        QAction* act = menu.addAction(familyIcon(id), keys(familyText(id, Sel)));
        act->setEnabled(enabled);
        connect(act, &QAction::triggered, this, familySlot(id, Sel));
    };
    const bool read = messagesRead(source);
    if (source->type == ITEMNODE_LOCALDB) {
        add(Db2i, read && !transferTargets().isEmpty());
        add(Export, read);
        add(Print, read);
        // Unlike the tree's Delete for a whole database, this one works on picked messages, so
        // they must have been read.
        add(Delete, read);
        add(ITunesBK, read);
    } else if (source->type == ITEMNODE_IOS_DEVICE) {
        add(Backup, read);
        add(I2i, read && !transferTargets(source).isEmpty());
        add(Export, read);
        add(Print, read);
    }
    runMenu(menu);
}

void MainWindow::miOpenDBFolder() { g_openFileOrFolder(g_localDbDir().absolutePath()); }
