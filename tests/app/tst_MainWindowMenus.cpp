// The menu bar, the toolbar, when the message commands are on, and the two
// context menus. Attached iPhones are added to the tree as the attach flow
// adds them; an extra iPhone comes from "virtual_ios".
#include "app/DataSourceSelForm.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/LocalDbSelForm.h"
#include "app/MainWindow.h"
#include "backup/LoadItunesBackupDlg.h"
#include "chat/KikLocalDb.h"
#include "device/IOSDevice.h"
#include "foundation/AppSettings.h"
#include "foundation/FileDialogs.h"
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QToolBar>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

using TestTools::sl;

// Writes a small database with one user, one chat and one message. Other tests count on exactly
// one chat: the path "DbOne/0" names it, and notReadDatabase expects one child once the database
// is read.
void writeDb(const QString& folder)
{
    LocalDbFixture::LocalDbBuilder b(folder);
    const qint64 user = b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com"));
    const qint64 chat = b.addChat(user, 1700000100000);
    b.addMessage(chat, 1700000000000, QStringLiteral("hello"));
    b.writeThrow();
}

// A menu entry's text as shown, without its mnemonic mark.
QString shownText(const QAction* a)
{
    QString t = a->text();
    // Qt shows "&&" as a plain ampersand, so the pairs are parked as \x01 before the single marks
    // go and come back as one "&" afterwards. "A && &B" becomes "A \x01 &B", then "A \x01 B", then
    // "A & B". Removing the marks first would lose the real ampersand.
    t.replace(QLatin1String("&&"), QLatin1String("\x01"));
    t.remove(QLatin1Char('&'));
    t.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return t;
}

// The mnemonic letters of a menu's entries, lower case; a problem when an
// entry has none or shares one.
QString mnemonicProblem(const QList<QAction*>& actions)
{
    QString taken;
    for (const QAction* a : actions) {
        if (a->isSeparator())
            continue;
        const QString t = a->text();
        QChar key;
        // Stops one short of the end because a mark counts only with a letter after it. In "E&xit"
        // the mark at index 1 gives 'x'. In "A && &B" the pair is stepped over whole by the extra
        // ++i, so its second half is not taken for a mark, and the key is 'b'.
        for (int i = 0; i + 1 < t.size(); ++i) {
            if (t.at(i) == QLatin1Char('&')) {
                if (t.at(i + 1) != QLatin1Char('&')) {
                    key = t.at(i + 1).toLower();
                    break;
                }
                ++i;
            }
        }
        // A default QChar is null, so a key still null here means the loop met no mark.
        if (key.isNull())
            return QStringLiteral("no mnemonic: ") + t;
        // The letters are compared in lower case, so "&Export" and "&Edit" or "e&dit" and
        // "&Delete" in one menu would clash. The text returned is the later of the two entries.
        if (taken.contains(key))
            return QStringLiteral("mnemonic taken twice: ") + t;
        taken.append(key);
    }
    return QString();
}

// "text|icon" per action, "-" for a separator; the icon is the resource path
// whose picture the action shows, "" for none.
QStringList describe(const QList<QAction*>& actions)
{
    // Only pictures named here can be recognised. An entry with any other icon is described like
    // one without an icon, so a new menu picture needs its name added before a test can expect it.
    static const char* const kIcons[] = { "backup", "i2i", "db2i", "export", "print", "delete", "load_itunes",
        "open_db_folder", "exit", "check-update", "clear-cache", "help", "feedback", "about", "unmount", "view-cache" };
    QStringList out;
    for (const QAction* a : actions) {
        if (a->isSeparator()) {
            out << QStringLiteral("-");
            continue;
        }
        QString icon;
        // The pixmap is asked for in the normal mode, so a disabled entry gives the same picture
        // as an enabled one and its icon is still found. Both sides are brought to one format
        // because QImage's comparison also takes in format and size; a resource larger than 64 by
        // 64 would be scaled down here and would not match.
        const QImage shown = a->icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (const char* name : kIcons) {
            const QString path = QStringLiteral(":res/%1.png").arg(QString::fromLatin1(name));
            // Without the null check an entry that has no icon would equal a resource that failed
            // to load, since two null images compare equal.
            if (!a->icon().isNull() && QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied) == shown)
                icon = path;
        }
        // The icon part stays even when it is empty, so an entry without an icon ends in "|", and
        // one that is also disabled ends in "||off".
        out << shownText(a) + QLatin1Char('|') + icon + (a->isEnabled() ? QString() : QStringLiteral("|off"));
    }
    return out;
}

} // namespace

// QtTest calls init and cleanup around each test function and each data row, so every row starts
// with a new window and no selection, while the environment and the two databases on disk are
// shared by all of them. A test that changes the disk or a global setting has to put it back
// itself.
class tst_MainWindowMenus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void menusAndToolbar();
    void mnemonicsAndKeys();
    void keysRunTheCommands();
    void fileEntriesRun();
    void failedOpenIsTold();
    void enabling_data();
    void enabling();
    void treeContextMenu_data();
    void treeContextMenu();
    void listContextMenu_data();
    void listContextMenu();
    void notReadDatabase_data();
    void notReadDatabase();
    void noMessagesWritesNothing_data();
    void noMessagesWritesNothing();

private:
    AbsTreeItemModel::_ItemNode* node(const QString& path) const;
    void addPhones(const QString& spec);
    void loadDb(const QString& name);
    // screenshot: the name to keep the menu's picture under (empty: none).
    void checkContextMenu(const char* slot, const QStringList& entries, const QString& screenshot = QString());

    // Declared before the window, so that the window is destroyed first even if cleanup did not
    // run.
    WindowTestTools::FakeWindowEnv env;
    std::unique_ptr<MainWindow> w;
};

void tst_MainWindowMenus::initTestCase()
{
    using Env = WindowTestTools::FakeWindowEnv;
    // start reports failure by a non-empty text, which becomes the message of the failed check. A
    // failure in initTestCase makes QtTest skip the test functions.
    const QString error = env.start(Env::Catalogue | Env::OpenerRecorder);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QDir data = g_dataSaveDir();
    // Both databases are on disk before the first window is built in init, and each window then
    // shows them: DbOne under "Local Databases" and Virt, as an extra iPhone, under "Devices".
    writeDb(data.absoluteFilePath(QStringLiteral("local_databases/DbOne")));
    writeDb(data.absoluteFilePath(QStringLiteral("virtual_ios/Virt")));
}

void tst_MainWindowMenus::cleanupTestCase()
{
    // The window uses the environment, so it has to be gone before the environment is stopped.
    w.reset();
    env.stop();
}

void tst_MainWindowMenus::init()
{
    env.resetSwitches();
    env.opened->urls.clear();
    // failedOpenIsTold turns this answer to false; setting it here gives the next test an opener
    // that succeeds again. The recorded addresses are cleared too, because tests compare the whole
    // list or its size.
    env.opened->answer = true;
    w = env.build();
    // Shows that building the window has connected it to the fake device layer; without a listener
    // the tests would run against a window cut off from its devices.
    QVERIFY(env.fake->listenerCount() > 0);
}

void tst_MainWindowMenus::cleanup()
{
    // The window goes first, so the check of the fake below sees what is left after the window's
    // destruction and not what a living window still holds.
    w.reset();
    env.resetSwitches();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

// "Devices", "Local Databases", "Devices/Name", "Local Databases/DbOne/0" (a
// chat by row).
AbsTreeItemModel::_ItemNode* tst_MainWindowMenus::node(const QString& path) const
{
    // Walks down one level for each part of the path. "Local Databases/DbOne/0" picks the top node
    // by name, then its child named DbOne, then that node's child at row 0. A part that matches
    // nothing gives null, which ends the loop and is returned.
    const QStringList parts = path.split(QLatin1Char('/'));
    AbsTreeItemModel::_ItemNode* n = nullptr;
    for (AbsTreeItemModel::_ItemNode* top : w->modelMain->topNodes) {
        if (top->name == parts[0])
            n = top;
    }
    for (int i = 1; n && i < parts.size(); ++i) {
        bool isRow = false;
        const int row = parts[i].toInt(&isRow);
        AbsTreeItemModel::_ItemNode* next = nullptr;
        for (int c = 0; c < n->children.size(); ++c) {
            // A part that reads as a number is taken as a row and not as a name, so a node with a
            // name of digits cannot be reached by it. Where siblings share a name, as after
            // addPhones("AA"), the last one wins, because the loop does not stop at a match.
            if (isRow ? c == row : n->children[c]->name == parts[i])
                next = n->children[c];
        }
        n = next;
    }
    return n;
}

// "A" attaches phone A (UDID "udid-A") with its messages read; "AA" two nodes
// of one UDID; "a" phone A whose messages could not be read.
void tst_MainWindowMenus::addPhones(const QString& spec)
{
    // One phone for each letter, in order. "aB" adds phone A with UDID "udid-A" and phone B with
    // "udid-B"; only B gets its data set. Case decides only whether the messages count as read,
    // not the name.
    for (QChar c : spec) {
        const QString name = QString(c.toUpper());
        _IOSDeviceItemNode* phone
            = w->modelMain->addIOSDevice(WindowTestTools::phoneDevice(name, QStringLiteral("udid-") + name));
        if (c.isUpper())
            phone->kikData = KikData(); // read: a phone without chats
    }
}

// Reads the database into its node, as its first selection does.
void tst_MainWindowMenus::loadDb(const QString& name)
{
    // The cast leaves a null node null, so the check below catches an unknown name. A failed check
    // in this helper returns from the helper only; QtTest records the failure, but the calling
    // test goes on.
    auto* db = static_cast<_AbsDBItemNode*>(node(QStringLiteral("Local Databases/") + name));
    QVERIFY(db);
    // A database that already has its chats is left alone, so a second call neither reads it again
    // nor lists its chats twice.
    if (!db->children.isEmpty())
        return;
    KikLocalDb store(QDir(g_localDbDir().absoluteFilePath(name)));
    KikData data;
    store.loadDataThrow(data);
    // The data has to be in the node before its chats are listed from it. The last check then
    // makes sure that a row such as "DbOne/0" can be found.
    db->kikData = data;
    w->modelMain->listChats(db);
    QVERIFY(!db->children.isEmpty());
}

// Runs the context menu's slot and closes the menu; no entries: no menu.
void tst_MainWindowMenus::checkContextMenu(const char* slot, const QStringList& entries, const QString& screenshot)
{
    // The watcher is set up before the slot is called because the menu runs inside the slot and
    // the call comes back only after the menu is closed. The entries are therefore read in the
    // callback, while the menu is still open, and compared afterwards.
    ModalWatcher watcher;
    QStringList got;
    QString mnemonics;
    watcher.chooseMenuAction(QString(), [&](QWidget* m) {
        got = describe(qobject_cast<QMenu*>(m)->actions());
        mnemonics = mnemonicProblem(qobject_cast<QMenu*>(m)->actions());
        // Two cases lead to no picture being saved: the caller gave no name, or screenshotPath
        // came back empty.
        const QString path = screenshot.isEmpty() ? QString() : WindowTestTools::screenshotPath(screenshot);
        if (!path.isEmpty())
            m->grab().save(path);
    });
    // The slot is looked up by its name at run time. A misspelt or renamed slot does not stop the
    // build; invokeMethod returns false and the check fails here.
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot));
    if (entries.isEmpty()) {
        // A menu runs inside the slot: none was seen, so none came.
        WindowTestTools::deliverPostedEvents();
        QVERIFY(watcher.shown().isEmpty());
        return;
    }
    // Exactly one window may have come up: a message box beside the menu would fail this count
    // before the entries are compared.
    QCOMPARE(watcher.shown().size(), 1);
    QCOMPARE(got, entries);
    QVERIFY2(mnemonics.isEmpty(), qPrintable(mnemonics));
}

void tst_MainWindowMenus::menusAndToolbar()
{
    // Makes sure the pictures can be loaded at all. If they could not, describe would find no icon
    // for any entry, and the long lists below would fail without showing the cause.
    QVERIFY(!QImage(QStringLiteral(":res/backup.png")).isNull());
    const QList<QAction*> bar = w->ui->menuBar->actions();
    QCOMPARE(bar.size(), 3);
    QStringList titles;
    for (QAction* a : bar)
        titles << shownText(a);
    QCOMPARE(titles, sl({ "File", "Tools", "Help" }));

    // With nothing selected in a new window the six message commands are off, while import, the
    // folder and exit are on. Separators count as entries, which gives the fixed positions used in
    // this and other tests: 8 is the import, 9 the database folder, 11 Exit. Moving an entry means
    // changing those numbers too.
    QCOMPARE(describe(bar[0]->menu()->actions()),
        sl({ "Backup Messages|:res/backup.png|off", "Transfer Messages from iPhone to iPhone|:res/i2i.png|off",
            "Transfer Messages from Database to iPhone|:res/db2i.png|off", "-",
            "Export Messages to File|:res/export.png|off", "Print Messages|:res/print.png|off",
            "Delete|:res/delete.png|off", "-", "Import from iTunes Backup|:res/load_itunes.png",
            "Open Database Folder|:res/open_db_folder.png", "-", "Exit|:res/exit.png" }));
    QCOMPARE(describe(bar[1]->menu()->actions()),
        sl({ "Check for Update|:res/check-update.png", "Clear Cache files|:res/clear-cache.png" }));
    QCOMPARE(describe(bar[2]->menu()->actions()),
        sl({ "Help|:res/help.png", "Feedback and Support|:res/feedback.png", "About|:res/about.png" }));

    const QList<QAction*> tools = w->ui->mainToolBar->actions();
    QCOMPARE(tools.size(), 8);
    // The null entry at index 4 stands for the separator between the commands that move messages
    // between stores and the ones that export, print or delete them.
    const QList<QAction*> kept
        = { w->actBackup, w->actI2i, w->actDb2i, w->actImportiTunes, nullptr, w->actExport, w->actPrint, w->actDelete };
    for (int i = 0; i < 8; ++i) {
        if (kept[i])
            QCOMPARE(tools[i], kept[i]);
        else
            QVERIFY(tools[i]->isSeparator());
    }
    const QList<QAction*> file = bar[0]->menu()->actions();
    // The menu and the toolbar hold the same action objects, so switching one action on or off
    // shows in both places. A copy with the same text and icon would pass the lists above but fail
    // here.
    QCOMPARE(file[0], w->actBackup);
    QCOMPARE(file[8], w->actImportiTunes);
}

void tst_MainWindowMenus::mnemonicsAndKeys()
{
    // Every menu's entries have mnemonics of their own; the common commands
    // have the platform's standard keys.
    const QList<QAction*> bar = w->ui->menuBar->actions();
    QStringList titles;
    for (QAction* a : bar)
        titles << a->text();
    QCOMPARE(titles, sl({ "&File", "&Tools", "&Help" }));
    QStringList texts;
    for (QAction* title : bar) {
        const QList<QAction*> entries = title->menu()->actions();
        // Checked one menu at a time, since letters need to differ only within an open menu: F
        // marks "Clear Cache &files" in Tools and "&Feedback and Support" in Help without a clash.
        const QString problem = mnemonicProblem(entries);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        for (QAction* a : entries)
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    // The texts of all three menus in one list, marks included. Some marks sit inside the text
    // because the first letter is taken: "Transfer &Messages" yields T to the entry above it, and
    // "Clear Cache &files" yields C to "Check for Update".
    QCOMPARE(texts,
        sl({ "&Backup Messages", "&Transfer Messages from iPhone to iPhone",
            "Transfer &Messages from Database to iPhone", "-", "&Export Messages to File", "&Print Messages", "&Delete",
            "-", "&Import from iTunes Backup", "&Open Database Folder", "-", "E&xit", "&Check for Update",
            "Clear Cache &files", "&Help", "&Feedback and Support", "&About" }));

    // Only entries that have a shortcut go in, and the whole map is compared, so a key added to
    // some other entry fails the test just as a missing one does.
    QMap<QString, QKeySequence> keys;
    for (QAction* title : bar) {
        for (QAction* a : title->menu()->actions()) {
            if (!a->shortcut().isEmpty())
                keys.insert(shownText(a), a->shortcut());
        }
    }
    // A platform may define no standard key for Quit. keyBindings is then empty and value falls
    // back to Ctrl+Q, so that Exit has a key in any case.
    const QMap<QString, QKeySequence> expected = {
        { QStringLiteral("Exit"),
            QKeySequence::keyBindings(QKeySequence::Quit).value(0, QKeySequence(QStringLiteral("Ctrl+Q"))) },
        { QStringLiteral("Print Messages"), QKeySequence(QKeySequence::Print) },
        { QStringLiteral("Delete"), QKeySequence(QKeySequence::Delete) },
        { QStringLiteral("Import from iTunes Backup"), QKeySequence(QKeySequence::Open) },
        { QStringLiteral("Help"), QKeySequence(QKeySequence::HelpContents) },
    };
    QCOMPARE(keys, expected);
    // The platform's keys on Linux.
    QCOMPARE(keys.value(QStringLiteral("Exit")), QKeySequence(QStringLiteral("Ctrl+Q")));
    QCOMPARE(keys.value(QStringLiteral("Print Messages")), QKeySequence(QStringLiteral("Ctrl+P")));
    QCOMPARE(keys.value(QStringLiteral("Help")), QKeySequence(QStringLiteral("F1")));
    // The toolbar's buttons show the texts without the marks.
    QCOMPARE(w->actPrint->iconText(), QStringLiteral("Print Messages"));
}

void tst_MainWindowMenus::keysRunTheCommands()
{
    // Shortcuts reach only the active window, so each key press in this test comes after the
    // window was activated and the activation waited for.
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    // Alt and a title's letter opens that menu.
    {
        ModalWatcher watcher;
        QStringList entries;
        watcher.chooseMenuAction(
            QString(), [&](QWidget* m) { entries = describe(qobject_cast<QMenu*>(m)->actions()); });
        QTest::keyClick(w.get(), Qt::Key_T, Qt::AltModifier);
        // A menu opened from the menu bar does not block the key press that opens it, unlike the
        // context menus, so the test has to wait for the menu to appear and for its callback to
        // run before it looks at the entries.
        QVERIFY(watcher.waitForShown(1, 10000));
        QVERIFY(watcher.waitForAnswers());
        QCOMPARE(entries, sl({ "Check for Update|:res/check-update.png", "Clear Cache files|:res/clear-cache.png" }));
        VERIFY_WATCHER_DONE(watcher);
    }

    // Ctrl+P on a database prints its messages: the print preview opens.
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node(QStringLiteral("Local Databases/DbOne"))));
    // Selecting the node reads the database, and the command is on by the time setCurrentIndex has
    // returned.
    QVERIFY(w->actPrint->isEnabled());
    // Reading the database shows its progress dialog: the window is active again after it.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    {
        ModalWatcher watcher;
        // Queued before the key is sent: the preview is modal and keeps keySequence from returning
        // until something closes it. For the same reason the count can be checked right after the
        // key press, without a wait.
        watcher.closePrintPreview();
        QTest::keySequence(w.get(), QKeySequence(QKeySequence::Print));
        QCOMPARE(watcher.shown().size(), 1);
        QCOMPARE(watcher.shown().first().kind, ModalWatcher::Kind::PrintPreview);
        VERIFY_WATCHER_DONE(watcher);
    }

    // Ctrl+Q closes the window, as File > Exit does.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTest::keySequence(w.get(), QKeySequence(QStringLiteral("Ctrl+Q")));
    // Polls instead of checking once, which leaves the event loop time to carry out the close.
    QTRY_VERIFY(!w->isVisible());
}

void tst_MainWindowMenus::fileEntriesRun()
{
    // Open Database Folder opens the databases' folder.
    const QList<QAction*> file = w->ui->menuBar->actions()[0]->menu()->actions();
    // Entry 9 is Open Database Folder. The opener is a recorder here, so no file manager starts,
    // and comparing the whole list shows that exactly one address was opened.
    file[9]->trigger();
    QCOMPARE(env.opened->urls, QList<QUrl> { QUrl::fromLocalFile(g_localDbDir().absolutePath()) });

    // The toolbar's Export, on a database: the save dialog of the export.
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node(QStringLiteral("Local Databases/DbOne"))));
    QVERIFY(w->actExport->isEnabled());
    ModalWatcher watcher; // closes a window the switch was not told about
    env.resetSwitches();
    FileDialogs::setNextAnswer(QString()); // cancelled
    w->actExport->trigger();
    QVERIFY(watcher.shown().isEmpty());
    // The queued answer was used and only one dialog was asked for, so cancelling ends the export
    // there, without a second question.
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(FileDialogs::asked().size(), 1);
    env.resetSwitches();

    // Exit closes the window.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Entry 11 is Exit. The trigger runs the command directly, so the window is already hidden on
    // the next line and no wait is needed.
    file[11]->trigger();
    QVERIFY(!w->isVisible());
}

// Where the desktop has nothing to open a folder or a page with (no
// xdg-open), Open Database Folder and Help say so in a box that names it.
void tst_MainWindowMenus::failedOpenIsTold()
{
    const QString host = AppSettings::webServiceHost();
    AppSettings::setWebServiceHost(QStringLiteral("help.example.test"));
    // The host is a global setting. The guard holds the old value by copy and restores it on every
    // way out, including the early return of a failed check, so later tests do not see the example
    // host.
    const auto restore = qScopeGuard([host] { AppSettings::setWebServiceHost(host); });
    env.opened->answer = false;
    // One answer for each of the two boxes expected, queued before the commands run so that
    // neither box waits for a user.
    Tips::setNextAnswer(QMessageBox::Ok);
    Tips::setNextAnswer(QMessageBox::Ok);
    const QList<QAction*> file = w->ui->menuBar->actions()[0]->menu()->actions();
    file[9]->trigger(); // Open Database Folder
    QMenu* help = nullptr;
    for (QAction* top : w->ui->menuBar->actions())
        if (top->menu() && top->text().remove(QLatin1Char('&')) == QLatin1String("Help"))
            help = top->menu();
    QVERIFY(help);
    help->actions().first()->trigger(); // Help
    // The recorder notes an address even when it answers that the opening failed, so two entries
    // mean that both commands tried before they showed their boxes.
    QCOMPARE(env.opened->urls.size(), 2);
    const QStringList boxes = Tips::answeredTexts();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes.at(0).startsWith(
                 QStringLiteral("Failed to open ") + QDir::toNativeSeparators(g_localDbDir().absolutePath())),
        qPrintable(boxes.at(0)));
    QVERIFY2(
        boxes.at(1).startsWith(QStringLiteral("Failed to open http://help.example.test/")), qPrintable(boxes.at(1)));
    for (const QString& box : boxes)
        QVERIFY2(box.contains(QStringLiteral("xdg-utils")), qPrintable(box));
}

void tst_MainWindowMenus::enabling_data()
{
    QTest::addColumn<QString>("phones"); // attached, by name
    QTest::addColumn<QString>("current"); // empty: none
    // Backup, I2i, Db2i, Export, Print, Delete
    QTest::addColumn<QString>("states");

    // Each digit stands for one command in the order above. "100110" means Backup, Export and
    // Print are on while both transfers and Delete are off.
    QTest::newRow("none") << ""
                          << ""
                          << "000000";
    QTest::newRow("devices root") << "A"
                                  << "Devices"
                                  << "000000";
    QTest::newRow("databases root") << "A"
                                    << "Local Databases"
                                    << "000000";
    // The extra iPhone under Devices is no target for a transfer, so a single attached phone has
    // nowhere to send its messages and I2i stays off.
    QTest::newRow("phone, the extra iPhone the only other node") << "A"
                                                                 << "Devices/A"
                                                                 << "100110";
    QTest::newRow("phone, two attached") << "AB"
                                         << "Devices/A"
                                         << "110110";
    // Two nodes with the UDID "udid-A" are one phone. The second node is no other phone to
    // transfer to, so the states equal those of a phone on its own.
    QTest::newRow("phone, twice one UDID") << "AA"
                                           << "Devices/A"
                                           << "100110";
    // Nothing of it can be written anywhere: into a database nor onto the other phone.
    QTest::newRow("phone, its messages not read") << "a"
                                                  << "Devices/A"
                                                  << "000000";
    QTest::newRow("phone, its messages not read, another attached") << "aB"
                                                                    << "Devices/A"
                                                                    << "000000";
    // The rule runs one way: the extra iPhone cannot receive messages, but it can be the source,
    // and phone A is its target, so I2i is on.
    QTest::newRow("extra iPhone, one attached") << "A"
                                                << "Devices/Virt"
                                                << "110110";
    QTest::newRow("database, no phone") << ""
                                        << "Local Databases/DbOne"
                                        << "000111";
    QTest::newRow("database, a phone") << "A"
                                       << "Local Databases/DbOne"
                                       << "001111";
    // A chat row gives the same states as its whole database, Delete included.
    QTest::newRow("database's chat") << "A"
                                     << "Local Databases/DbOne/0"
                                     << "001111";
    // The same as a phone without a partner: the chat can be backed up, exported and printed, but
    // no phone is attached to transfer it to.
    QTest::newRow("extra iPhone's chat, no phone") << ""
                                                   << "Devices/Virt/0"
                                                   << "100110";
}

void tst_MainWindowMenus::enabling()
{
    QFETCH(QString, phones);
    QFETCH(QString, current);
    QFETCH(QString, states);

    QCOMPARE(w->actImportiTunes->isEnabled(), true);
    // The state before anything is selected. Without this check the rows that expect "000000"
    // could not be told from commands that were never switched.
    for (QAction* a : { w->actBackup, w->actI2i, w->actDb2i, w->actExport, w->actPrint, w->actDelete })
        QVERIFY(!a->isEnabled());
    addPhones(phones);
    // Done for every row, though only some select the database: the path "Local Databases/DbOne/0"
    // can be resolved only after the chats are listed.
    loadDb(QStringLiteral("DbOne"));
    if (!current.isEmpty()) {
        AbsTreeItemModel::_ItemNode* n = node(current);
        QVERIFY2(n, qPrintable(current));
        w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(n));
    }
    // The six states are joined into one text, so a failed comparison shows them all at once and
    // not just the first wrong one.
    QString got;
    for (QAction* a : { w->actBackup, w->actI2i, w->actDb2i, w->actExport, w->actPrint, w->actDelete })
        got += a->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    QCOMPARE(got, states);
    QVERIFY(w->actImportiTunes->isEnabled());
}

void tst_MainWindowMenus::treeContextMenu_data()
{
    QTest::addColumn<QString>("phones");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("entries"); // empty: no menu

    const char* exportAll = "Export Messages to File|:res/export.png";
    const char* printAll = "Print Messages|:res/print.png";
    QTest::newRow("devices root") << "A"
                                  << "Devices" << QStringList();
    QTest::newRow("databases root") << "A"
                                    << "Local Databases"
                                    << sl({ "Open Database Folder|:res/open_db_folder.png",
                                           "Import from iTunes Backup|:res/load_itunes.png" });
    const QStringList phone
        = sl({ "Backup Messages|:res/backup.png", "Transfer Messages from iPhone to iPhone|:res/i2i.png|off", exportAll,
            printAll, "Disconnect Device|:res/unmount.png", "View Cache Files|:res/view-cache.png" });
    QTest::newRow("phone, no other") << "A"
                                     << "Devices/A" << phone;
    QStringList phoneOn = phone;
    // Only entry 1 differs from the list for a phone on its own. The new text lacks "|off",
    // because phone B is now a target.
    phoneOn[1] = QStringLiteral("Transfer Messages from iPhone to iPhone|:res/i2i.png");
    QTest::newRow("phone, another") << "AB"
                                    << "Devices/A" << phoneOn;
    QTest::newRow("phone not read, another")
        << "aB"
        << "Devices/A"
        << sl({ "Backup Messages|:res/backup.png|off", "Transfer Messages from iPhone to iPhone|:res/i2i.png|off",
               "Export Messages to File|:res/export.png|off", "Print Messages|:res/print.png|off",
               "Disconnect Device|:res/unmount.png", "View Cache Files|:res/view-cache.png" });
    // The last entry has no icon, hence the bar at its end with nothing after it.
    const QStringList db = sl({ "Transfer Messages from Database to iPhone|:res/db2i.png", exportAll, printAll,
        "Delete Messages|:res/delete.png", "Import from iTunes Backup|:res/load_itunes.png",
        "Export Messages to iTunes Backup|" });
    QTest::newRow("database, a phone") << "A"
                                       << "Local Databases/DbOne" << db;
    QStringList dbOff = db;
    // Turns the first entry into "Transfer Messages from Database to iPhone|:res/db2i.png|off":
    // without an attached phone there is no target, while the entries that need none stay on.
    dbOff[0] += QStringLiteral("|off");
    QTest::newRow("database, no phone") << ""
                                        << "Local Databases/DbOne" << dbOff;
    QTest::newRow("database's chat") << ""
                                     << "Local Databases/DbOne/0"
                                     << sl({ "Transfer Messages with this Contact to iPhone|:res/db2i.png|off",
                                            "Export Messages with this Contact to File|:res/export.png",
                                            "Print Messages with this Contact|:res/print.png",
                                            "Delete Messages with this Contact|:res/delete.png",
                                            "Export Messages with this contact to iTunes Backup|" });
    // The transfer is on here because phone A can receive the extra iPhone's chat. A phone's chat
    // has no delete entry, unlike a database's chat.
    QTest::newRow("iPhone's chat") << "A"
                                   << "Devices/Virt/0"
                                   << sl({ "Backup Messages with this Contact|:res/backup.png",
                                          "Transfer Messages with this Contact to other iPhone|:res/i2i.png",
                                          "Export Messages with this Contact to File|:res/export.png",
                                          "Print Messages with this Contact|:res/print.png" });
}

void tst_MainWindowMenus::treeContextMenu()
{
    QFETCH(QString, phones);
    QFETCH(QString, current);
    QFETCH(QStringList, entries);

    addPhones(phones);
    loadDb(QStringLiteral("DbOne"));
    // The slot builds its menu from the tree's current item, so the selection is made before the
    // menu is asked for.
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node(current)));
    checkContextMenu("onMainTreeContextMenu", entries);
}

void tst_MainWindowMenus::listContextMenu_data()
{
    QTest::addColumn<QString>("phones");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("root") << "A"
                          << "Devices" << QStringList();
    // With nothing selected in the tree the message list belongs to no source, and the slot has to
    // return without a menu.
    QTest::newRow("none") << "A"
                          << "" << QStringList();
    QTest::newRow("phone not read, another")
        << "aB"
        << "Devices/A"
        << sl({ "Backup selected Messages|:res/backup.png|off",
               "Transfer selected Messages to other iPhone|:res/i2i.png|off",
               "Export selected Messages to File|:res/export.png|off", "Print selected Messages|:res/print.png|off" });
    // The selection alone reads DbOne here, as this test does not call loadDb, and the entries are
    // expected to be on straight after it.
    QTest::newRow("database") << "A"
                              << "Local Databases/DbOne"
                              << sl({ "Transfer selected Messages to iPhone|:res/db2i.png",
                                     "Export selected Messages to File|:res/export.png",
                                     "Print selected Messages|:res/print.png",
                                     "Delete selected Messages|:res/delete.png",
                                     "Export selected Messages to iTunes Backup|" });
    QTest::newRow("iPhone's chat") << "A"
                                   << "Devices/Virt/0"
                                   << sl({ "Backup selected Messages|:res/backup.png",
                                          "Transfer selected Messages to other iPhone|:res/i2i.png",
                                          "Export selected Messages to File|:res/export.png",
                                          "Print selected Messages|:res/print.png" });
}

void tst_MainWindowMenus::listContextMenu()
{
    QFETCH(QString, phones);
    QFETCH(QString, current);
    QFETCH(QStringList, entries);

    addPhones(phones);
    if (!current.isEmpty())
        w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node(current)));
    checkContextMenu("onSMSContextMenu", entries);
}

void tst_MainWindowMenus::notReadDatabase_data()
{
    QTest::addColumn<bool>("cancelled"); // else its store is a folder
    QTest::newRow("store is a folder") << false;
    QTest::newRow("load cancelled") << true;
}

// A database whose messages are not read has nothing to export, print or
// write anywhere (onto the attached phone, into a backup folder): those
// commands are off (deleting it as a whole stays on), on the menu bar, the
// toolbar and in both context menus.
void tst_MainWindowMenus::notReadDatabase()
{
    QFETCH(bool, cancelled);
    const QString name = QStringLiteral("NotRead");
    const QString folder = g_localDbDir().absoluteFilePath(name);
    // The folder lies among the real databases, so a window built by a later test would list it.
    // The guard removes it even when a check fails half way.
    const auto remove = qScopeGuard([folder] { QDir(folder).removeRecursively(); });
    if (cancelled)
        writeDb(folder);
    else
        QVERIFY(QDir().mkpath(WindowTestTools::localDbPath(name)));
    // The window from init was built before the folder existed and does not show it. The old
    // window is destroyed before the new one is built, and the phone is added afterwards because
    // it lives in the window's model.
    w.reset();
    w = env.build();
    addPhones(QStringLiteral("A")); // a phone to transfer onto
    auto* db = static_cast<_AbsDBItemNode*>(node(QStringLiteral("Local Databases/") + name));
    QVERIFY(db);

    // The load is held where it sorts what it read, until the cancel is confirmed.
    QSemaphore held;
    if (cancelled) {
        // Only a thread other than the main one waits here. Blocking the main thread would stop
        // the event loop that has to show the progress form and click its button. The wait is
        // limited to 60000 ms, so a cancel that never comes fails the test instead of hanging it.
        TestSwitches::get().sortObserver = [&held](qsizetype) {
            if (QThread::currentThread() != qApp->thread())
                held.tryAcquire(1, 60000);
        };
    }
    // Declared after the semaphore and so run before its destruction, which keeps the observer
    // from being left with a reference to a semaphore that is gone.
    const auto unhook = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });
    ModalWatcher watcher;
    if (cancelled) {
        watcher.answer(
            ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
            [&held](QWidget* form) {
                // The click asks the cancel question, which takes the queued Yes. Only then is the
                // semaphore released, so the load goes on after the cancel was confirmed and
                // cannot finish ahead of it.
                form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
                held.release();
            },
            QStringLiteral("cancel the load"));
        Tips::setNextAnswer(QMessageBox::Yes); // the cancel question
    } else {
        Tips::setNextAnswer(QMessageBox::Ok); // why it cannot be read
    }
    // Runs the whole load. The answers above have to be queued by now, because the progress form
    // and the message box come up inside this call.
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(db));
    VERIFY_WATCHER_DONE(watcher);
    QCOMPARE(Tips::pendingAnswers(), 0);
    // Exactly one box in either case: the cancel question, or the reason the store cannot be read.
    // A cancelled load is not reported as an error on top.
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QVERIFY2(Tips::answeredTexts().first().contains(
                 cancelled ? QStringLiteral("Are You Sure You Want To Cancel?") : QStringLiteral("not a regular file")),
        qPrintable(Tips::answeredTexts().first()));
    QVERIFY(db->children.isEmpty());

    QCOMPARE(w->actDb2i->isEnabled(), false);
    QCOMPARE(w->actExport->isEnabled(), false);
    QCOMPARE(w->actPrint->isEnabled(), false);
    // Delete on the menu bar and toolbar acts on the database as a whole and needs no messages, so
    // it stays on. "Delete selected Messages" in the list's menu does need them and is expected to
    // be off below.
    QCOMPARE(w->actDelete->isEnabled(), true);
    QVERIFY(w->ui->mainToolBar->actions().contains(w->actDb2i));
    checkContextMenu("onMainTreeContextMenu",
        sl({ "Transfer Messages from Database to iPhone|:res/db2i.png|off",
            "Export Messages to File|:res/export.png|off", "Print Messages|:res/print.png|off",
            "Delete Messages|:res/delete.png", "Import from iTunes Backup|:res/load_itunes.png",
            "Export Messages to iTunes Backup||off" }),
        cancelled ? QString() : QStringLiteral("tst_MainWindowMenus-not-read-database.png"));
    checkContextMenu("onSMSContextMenu",
        sl({ "Transfer selected Messages to iPhone|:res/db2i.png|off",
            "Export selected Messages to File|:res/export.png|off", "Print selected Messages|:res/print.png|off",
            "Delete selected Messages|:res/delete.png|off", "Export selected Messages to iTunes Backup||off" }));

    // Read at a later selection, its commands come on.
    TestSwitches::get().sortObserver = nullptr;
    // The folder standing in the store's place is replaced by a real database. In the cancelled
    // case the database on disk is already complete and only has to be read.
    if (!cancelled) {
        QVERIFY(QDir(WindowTestTools::localDbPath(name)).removeRecursively());
        writeDb(folder);
    }
    // Setting the index that is already current changes nothing and would start no load, so the
    // selection is cleared first.
    w->ui->treeViewDS->setCurrentIndex(QModelIndex());
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(db));
    QCOMPARE(db->children.size(), 1);
    QCOMPARE(w->actDb2i->isEnabled(), true);
    QCOMPARE(w->actExport->isEnabled(), true);
    QCOMPARE(w->actPrint->isEnabled(), true);
    checkContextMenu("onSMSContextMenu",
        sl({ "Transfer selected Messages to iPhone|:res/db2i.png", "Export selected Messages to File|:res/export.png",
            "Print selected Messages|:res/print.png", "Delete selected Messages|:res/delete.png",
            "Export selected Messages to iTunes Backup|" }));
}

void tst_MainWindowMenus::noMessagesWritesNothing_data()
{
    QTest::addColumn<QString>("flow");
    QTest::newRow("backup into a database") << QStringLiteral("backup");
    QTest::newRow("transfer onto a phone") << QStringLiteral("transfer");
    QTest::newRow("export into a backup folder") << QStringLiteral("export");
}

// A flow that writes messages somewhere, handed none (a selection of no
// rows, a source without messages), says so and stops: it asks for no
// target, writes nothing and tells no success. Each target's chooser has an
// answer queued that a flow going on would take.
void tst_MainWindowMenus::noMessagesWritesNothing()
{
    QFETCH(QString, flow);
    // Two phones, so that the transfer has a possible target and stops for want of messages and
    // not for want of a phone.
    addPhones(QStringLiteral("AB"));
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node(QStringLiteral("Devices/A"))));
    const auto before = TestTools::snapshot(g_localDbDir().absolutePath());
    const qsizetype databases = w->modelMain->rootLocalDb->children.size();
    // These three answers must still be there at the end. A flow that went on to a chooser would
    // take one, and its count below would drop from 1 to 0. The single Ok is for the box about the
    // missing messages.
    LocalDbSelForm::setNextAnswer(QStringLiteral("Fresh"));
    DataSourceSelForm::setNextAnswer(-1);
    LoadItunesBackupDlg::setNextAnswer(-1);
    Tips::setNextAnswer(QMessageBox::Ok);
    ModalWatcher watcher;
    if (flow == QLatin1String("backup"))
        w->backupMessages(QList<_KikMessage*>());
    else if (flow == QLatin1String("transfer"))
        w->restoreMessages2IOS(QList<_KikMessage*>());
    else
        w->export2ITunesBK(QList<_KikMessage*>());
    // Lets work that a flow put off to the event loop run now, so that a late window or write is
    // caught by the checks below.
    WindowTestTools::deliverPostedEvents();
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY2(watcher.shown().isEmpty(), qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("There are no messages to write.") });
    QCOMPARE(LocalDbSelForm::pendingAnswers(), 1);
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 1);
    QCOMPARE(LoadItunesBackupDlg::pendingAnswers(), 1);
    // The tree and the disk are checked apart: a new node without a folder would show in the
    // count, a written file without a node in the snapshot.
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), databases);
    QCOMPARE(TestTools::snapshot(g_localDbDir().absolutePath()), before);
}

// QTEST_MAIN provides the application object that the widgets need. The test class is declared in
// a source file and not in a header, so its generated moc code has to be included after it.
QTEST_MAIN(tst_MainWindowMenus)
#include "tst_MainWindowMenus.moc"
