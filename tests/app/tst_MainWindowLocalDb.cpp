// The flows that write into local databases: the database dialog, backing up
// into a database, and deleting messages, chats and whole databases.
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/LocalDbSelForm.h"
#include "app/MainWindow.h"
#include "chat/BackupKikMessagesThread.h"
#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "chat/KikLocalDb.h"
#include "chat/KikOrdering.h"
#include "device/IOSDevice.h"
#include "foundation/DayLog.h"
#include "foundation/FileUtils.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"
#include "tests/app/BoxAnswers.h"
#include "tests/app/LocalDbAnswer.h"
#include "tests/app/PipeHold.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/JobRun.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/PipeWatchdog.h"
#include "tests/support/TestTools.h"
#include "ui_LocalDbSelForm.h"
#include "ui_MainWindow.h"

#include <QPushButton>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMutex>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>

using namespace WindowTestTools;

namespace {

const char kInvalid[] = "Invalid Local Database name(can't contain \\ / : * ? \" < > |).";
const char kBlank[] = "Select one Database or enter a new Database name";

// A database of two chats: Ann with three messages, Bob with two; the first
// message of Bob's shares its uid with one of Ann's.
void writeTwoChats(const QString& name)
{
    LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(name));
    const qint64 ann = b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com"));
    const qint64 bob = b.addUser(QStringLiteral("Bob"), QStringLiteral("bob_b1@talk.kik.com"));
    const qint64 c1 = b.addChat(ann, 1700000300000);
    const qint64 c2 = b.addChat(bob, 1700000500000);
    b.addMessage(c1, 1700000100000, QStringLiteral("a1"));
    b.addMessage(c1, 1700000200000, QStringLiteral("a2"));
    b.addMessage(c1, 1700000300000, QStringLiteral("a3"));
    b.addMessage(c2, 1700000400000, QStringLiteral("b1"));
    b.addMessage(c2, 1700000500000, QStringLiteral("b2"));
    b.messages[3].uid = b.messages[0].uid;
    b.writeThrow();
}

} // namespace

class tst_MainWindowLocalDb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void dialogRefuses_data();
    void dialogRefuses();
    void dialogAccepts_data();
    void dialogAccepts();

    void suggestedNames();
    void backupTwiceAddsNothing();
    void backupIntoOtherCaseUsesExistingFolder();
    void cancelledBackupLeavesNoNewDatabase_data();
    void cancelledBackupLeavesNoNewDatabase();
    void messageInTwoChats_data();
    void messageInTwoChats();
    void unreadableStoreIsListed_data();
    void unreadableStoreIsListed();
    void backupFromStoreWithPipe();
    void vanishedDatabaseIsNotMadeAgain_data();
    void vanishedDatabaseIsNotMadeAgain();

    void deleteMessages_data();
    void deleteMessages();
    void deleteChat_data();
    void deleteChat();
    void deleteAnsweredNo();
    void deleteRunsBehindProgress_data();
    void deleteRunsBehindProgress();
    void deleteFailsBeforeCommit();
    void deleteDatabase();
    void deleteDatabaseThatStays();
    void oldSetGoesFirst_data();
    void oldSetGoesFirst();
    void wholeSetSortedInJob_data();
    void wholeSetSortedInJob();
    void resortLongListOffWindowThread_data();
    void resortLongListOffWindowThread();
    void deletedDatabaseSetGoesOffWindowThread();

private:
    FakeWindowEnv env;
};

void tst_MainWindowLocalDb::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_MainWindowLocalDb::cleanupTestCase() { env.stop(); }

void tst_MainWindowLocalDb::init()
{
    const QDir dir = g_localDbDir();
    // Undo what deleteDatabaseThatStays leaves: rm copes with deep trees.
    TestTools::run(QStringLiteral("rm"), { QStringLiteral("-rf"), dir.absolutePath() });
    g_localDbDir();
    env.resetSwitches();
}

void tst_MainWindowLocalDb::cleanup()
{
    env.resetSwitches();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_MainWindowLocalDb::dialogRefuses_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("warning");
    QTest::newRow("blanks") << QStringLiteral("   ") << QString::fromUtf8(kBlank);
    QTest::newRow("tab only") << QStringLiteral("\t") << QString::fromUtf8(kBlank);
    for (const char* bad :
        { "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\tb", ".", "..", ".hidden" })
        QTest::newRow(bad) << QString::fromUtf8(bad) << QString::fromUtf8(kInvalid);
}

// A refused name warns and keeps the dialog open; Cancel then gives no name.
void tst_MainWindowLocalDb::dialogRefuses()
{
    QFETCH(QString, name);
    QFETCH(QString, warning);
    ModalWatcher watcher;
    typeLocalDbAndConfirm(watcher, name);
    Tips::setNextAnswer(QMessageBox::Ok);
    watcher.pressDialogButton(QStringLiteral("LocalDbSelForm"), QStringLiteral("btnClose"));
    LocalDbSelForm form({ QStringLiteral("Work") }, QString(), nullptr);
    QCOMPARE(form.execGetDbName(), QString());
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_BOXES_ANSWERED(watcher, QStringList { warning });
}

void tst_MainWindowLocalDb::dialogAccepts_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("New one");
    QTest::newRow("blanks kept") << QStringLiteral(" x ");
    QTest::newRow("inner dot") << QStringLiteral("a.b");
}

void tst_MainWindowLocalDb::dialogAccepts()
{
    QFETCH(QString, name);
    ModalWatcher watcher;
    typeLocalDbAndConfirm(watcher, name);
    LocalDbSelForm form({ QStringLiteral("Work"), QStringLiteral("Home") }, QStringLiteral("Sugg"), nullptr);
    QCOMPARE(form.ui->cbLocalDbNames->count(), 3);
    QCOMPARE(form.ui->cbLocalDbNames->itemText(0), QString());
    QCOMPARE(form.ui->cbLocalDbNames->currentText(), QStringLiteral("Sugg"));
    QCOMPARE(form.size(), QSize(423, 156));
    QCOMPARE(form.windowTitle(), QStringLiteral("Select one Database for backup"));
    QCOMPARE(form.execGetDbName(), name);
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_BOXES_ANSWERED(watcher, QStringList());
}

// The suggestion comes from the device, from a chat's device, or from a database.
void tst_MainWindowLocalDb::suggestedNames()
{
    writeTwoChats(QStringLiteral("Work"));
    auto w = env.build();
    QSharedPointer<IOSDevice> device(new IOSDevice);
    device->name = QStringLiteral("My iPhone");
    _IOSDeviceItemNode* dev = w->modelMain->addIOSDevice(device);
    KikDataBuilder kb;
    kb.message(
        kb.chat(kb.user(QStringLiteral("Cy")), KikDataBuilder::at(100)), KikDataBuilder::at(100), QStringLiteral("hi"));
    dev->kikData = kb.data;
    w->modelMain->listChats(dev);
    auto* work = childNamed(w->modelMain->rootLocalDb, QStringLiteral("Work"));
    QVERIFY(work);

    ModalWatcher watcher; // closes a window the switches were not told about
    for (AbsTreeItemModel::_ItemNode* node :
        { static_cast<AbsTreeItemModel::_ItemNode*>(dev), dev->children.first(), work }) {
        LocalDbSelForm::setNextAnswer(QString()); // cancelled
        selectNode(*w, node);
        w->backupMessages(kb.data.messages());
    }
    VERIFY_DB_NAMES_ANSWERED((QStringList {
        QStringLiteral("My iPhone_Backup"), QStringLiteral("My iPhone_Backup"), QStringLiteral("Work_Backup") }));
    VERIFY_WATCHER_DONE(watcher);
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1); // cancelled: nothing added
}

// A new database is made, listed and current; a second run adds no row.
void tst_MainWindowLocalDb::backupTwiceAddsNothing()
{
    writeTwoChats(QStringLiteral("Src"));
    auto w = env.build();
    auto* src = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Src")));
    QVERIFY(src);
    // Load the source the way a selection does.
    {
        KikData data;
        KikLocalDb db { QDir(g_localDbDir().absoluteFilePath(QStringLiteral("Src"))) };
        db.loadDataThrow(data);
        src->kikData = data;
    }
    const QList<_KikMessage*> msgs = src->kikData.messages();
    QCOMPARE(msgs.size(), 5);

    QList<int> counts;
    for (int run = 0; run < 2; ++run) {
        env.resetSwitches();
        ModalWatcher watcher; // closes a window the switches were not told about
        LocalDbSelForm::setNextAnswer(QStringLiteral(" Copy "));
        Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
        w->backupMessages(QStringLiteral("Src_Backup"), msgs);
        VERIFY_WATCHER_DONE(watcher);
        VERIFY_DB_NAMES_ANSWERED(QStringList { QStringLiteral("Src_Backup") });
        VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up 5 messages.") });
        auto* copy = childNamed(w->modelMain->rootLocalDb, QStringLiteral(" Copy "));
        QVERIFY(copy);
        QCOMPARE(currentTreeNode(*w), copy);
        QCOMPARE(copy->children.size(), 2);
        QCOMPARE(w->modelMain->rootLocalDb->children.size(), 2);
        for (const char* table : { "kik_message", "kik_chat", "kik_chat_messages", "kik_user" })
            counts << localDbRows(QStringLiteral(" Copy "), table);
    }
    QCOMPARE(counts.mid(0, 4), counts.mid(4, 4));
    // The fixture's shared uid makes one message of the five a duplicate.
    QCOMPARE(counts.mid(0, 3), (QList<int> { 4, 2, 5 }));
}

void tst_MainWindowLocalDb::messageInTwoChats_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("fromChat"); // Bob's chat current, else the database
    QTest::addColumn<QStringList>("links"); // partner body, sorted
    QTest::addColumn<int>("sent"); // messages handed to the backup
    const QStringList bobs = { QStringLiteral("bob_b1@talk.kik.com b1"), QStringLiteral("bob_b1@talk.kik.com s") };
    const QStringList all
        = QStringList { QStringLiteral("ann_a1@talk.kik.com a1"), QStringLiteral("ann_a1@talk.kik.com s") } + bobs;
    QTest::newRow("Bob's chat") << "miBackupChat" << true << bobs << 2;
    QTest::newRow("the toolbar in Bob's chat") << "miBackupToolbar" << true << bobs << 2;
    QTest::newRow("the whole database") << "miBackupAll" << true << all << 3;
    QTest::newRow("the database's list") << "miBackupChat" << false << all << 3;
}

// A message linked to two chats: backed up from one chat's list it goes into
// that chat, from the whole source into both.
void tst_MainWindowLocalDb::messageInTwoChats()
{
    QFETCH(QString, command);
    QFETCH(bool, fromChat);
    QFETCH(QStringList, links);
    QFETCH(int, sent);
    {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Src")));
        const qint64 ann = b.addChat(b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com")), 300);
        const qint64 bob = b.addChat(b.addUser(QStringLiteral("Bob"), QStringLiteral("bob_b1@talk.kik.com")), 400);
        b.addMessage(ann, 100, QStringLiteral("a1"));
        const qint64 shared = b.addMessage(ann, 200, QStringLiteral("s"));
        b.links.append({ bob, shared, 200 });
        b.addMessage(bob, 300, QStringLiteral("b1"));
        b.writeThrow();
    }
    auto w = env.build();
    auto* src = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Src")));
    QVERIFY(src);
    selectNode(*w, src); // read on its first selection
    QCOMPARE(src->children.size(), 2);
    if (fromChat) {
        AbsTreeItemModel::_ItemNode* bobNode = nullptr;
        for (auto* c : src->children) {
            if (static_cast<_ChatSessionItemNode*>(c)->chat->user->jid.startsWith(QLatin1String("bob")))
                bobNode = c;
        }
        QVERIFY(bobNode);
        selectNode(*w, bobNode);
    }

    ModalWatcher watcher; // closes a window the switches were not told about
    LocalDbSelForm::setNextAnswer(QStringLiteral("Copy"));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    QVERIFY(QMetaObject::invokeMethod(w.get(), qPrintable(command)));
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { QStringLiteral("Src_Backup") });
    VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up %1 messages.").arg(sent) });
    QCOMPARE(TestTools::sqlite3Lines(localDbPath(QStringLiteral("Copy")),
                 QStringLiteral("select u.jid || ' ' || m.body from kik_chat_messages l join kik_chat c on "
                                "c._id=l.chat_id join kik_user u on u._id=c.user_id join kik_message m on "
                                "m._id=l.message_id order by 1;")),
        links);
}

// "work" for "Work" adds no node and writes into Work's folder.
void tst_MainWindowLocalDb::backupIntoOtherCaseUsesExistingFolder()
{
    writeTwoChats(QStringLiteral("Work"));
    auto w = env.build();
    KikDataBuilder kb;
    kb.message(kb.chat(kb.user(QStringLiteral("Dee"), QStringLiteral("dee_d1@talk.kik.com")), KikDataBuilder::at(900)),
        KikDataBuilder::at(900), QStringLiteral("new"));
    ModalWatcher watcher; // closes a window the switches were not told about
    LocalDbSelForm::setNextAnswer(QStringLiteral("work"));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    w->backupMessages(QString(), kb.data.messages());
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { QString() });
    VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up 1 messages.") });
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1);
    QVERIFY(!QFileInfo::exists(g_localDbDir().absoluteFilePath(QStringLiteral("work"))));
    QCOMPARE(localDbRows(QStringLiteral("Work"), "kik_chat"), 3);
    auto* work = childNamed(w->modelMain->rootLocalDb, QStringLiteral("Work"));
    QCOMPARE(currentTreeNode(*w), work);
    QCOMPARE(work->children.size(), 3);
}

void tst_MainWindowLocalDb::cancelledBackupLeavesNoNewDatabase_data()
{
    QTest::addColumn<bool>("late");
    QTest::newRow("confirmed while the job runs") << false;
    QTest::newRow("confirmed after the job ended") << true;
}

// A confirmed cancel leaves no trace of the database the flow made: neither
// its node nor its folder. The copy of the first message's attachment (the
// store is made by then) opens a pipe, which holds the job until the question
// is open. When the job had ended before the answer, its success box does not
// show; a box says the work had been done, and the node shows the database as
// it is.
void tst_MainWindowLocalDb::cancelledBackupLeavesNoNewDatabase()
{
    QFETCH(bool, late);
    QTemporaryDir files;
    const QString fifo = files.filePath(QStringLiteral("hold-fifo"));
    const QString content = files.filePath(QStringLiteral("content"));
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(TestTools::writeFile(content, "held"));
    TestSwitches::get().beforeLocalDbFileCopy = [content, fifo](const QString& source) {
        if (source == content) {
            QFile pipe(fifo);
            pipe.open(QIODevice::ReadOnly);
        }
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().beforeLocalDbFileCopy = nullptr; });
    auto w = env.build();
    KikDataBuilder kb;
    _KikChat* chat
        = kb.chat(kb.user(QStringLiteral("Eve"), QStringLiteral("eve_e1@talk.kik.com")), KikDataBuilder::at(20));
    // Only a message with an attachment has its content copied.
    kb.attachmentMessage(chat, KikDataBuilder::at(10), QStringLiteral("com.kik.ext.gallery"),
        QVariantHash { { QStringLiteral("file-name"), QStringLiteral("held.jpg") } }, QStringLiteral("cid-1"), content,
        QString());
    kb.message(chat, KikDataBuilder::at(20), QStringLiteral("second"));

    ModalWatcher watcher;
    {
        PipeHold hold(fifo, true);
        LocalDbSelForm::setNextAnswer(QStringLiteral("Fresh"));
        if (late) {
            // The question must stay open while the job ends: the watcher
            // answers it, and only then is the box that follows queued.
            cancelAfterJobEnds(watcher, {}, [&hold] {
                hold.release();
                Tips::setNextAnswer(QMessageBox::Ok); // the work was done
            });
        } else {
            watcher.answer(
                ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
                [&hold](QWidget* form) {
                    form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
                    // The cancel is confirmed: let the job's copy go on, so that it
                    // reaches its next check.
                    hold.release();
                },
                QStringLiteral("cancel the backup"));
            Tips::setNextAnswer(QMessageBox::Yes); // the cancel question
        }
        w->backupMessages(QString(), kb.data.messages());
    }
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { QString() });
    const QString question = QStringLiteral("Are You Sure You Want To Cancel?");
    if (late) {
        QCOMPARE(watcher.messageTexts(), QStringList { question });
        QCOMPARE(Tips::pendingAnswers(), 0);
        QCOMPARE(Tips::answeredTexts(),
            QStringList { QStringLiteral("It was too late to cancel: the work had already been done.") });
    } else {
        VERIFY_BOXES_ANSWERED(watcher, QStringList { question });
    }
    auto* fresh = childNamed(w->modelMain->rootLocalDb, QStringLiteral("Fresh"));
    if (late) {
        QVERIFY(fresh);
        QCOMPARE(localDbRows(QStringLiteral("Fresh"), "kik_message"), 2);
        QCOMPARE(fresh->children.size(), 1); // its one chat
        return;
    }
    QCOMPARE(fresh, nullptr);
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
    QCOMPARE(currentTreeNode(*w), nullptr);
    QVERIFY(!QFileInfo::exists(g_localDbDir().absoluteFilePath(QStringLiteral("Fresh"))));
}

void tst_MainWindowLocalDb::vanishedDatabaseIsNotMadeAgain_data()
{
    QTest::addColumn<QString>("when"); // the folder goes
    QTest::addColumn<QString>("told");
    const QString gone
        = QStringLiteral("The database \"Gone.v2\" is no longer there: its folder %1 was deleted or moved.");
    QTest::newRow("at the database choice") << QStringLiteral("choice") << gone;
    QTest::newRow("by another window at the database choice") << QStringLiteral("other window") << gone;
    QTest::newRow("while the messages are written")
        << QStringLiteral("write")
        << QStringLiteral(
               "The database \"Gone.v2\" was deleted or moved while the messages were written into it (%1): they "
               "were not kept.");
    QTest::newRow("before its first read") << QStringLiteral("read") << gone;
    QTest::newRow("before a chat is deleted from it") << QStringLiteral("delete") << gone;
}

// A database the tree lists whose folder is deleted elsewhere (another window
// of the program, the user's file manager) while a flow works on it is never
// made again, empty: the flow says what happened, in one box, and no success.
// The folder goes as the database dialog is answered, from the job's thread
// as it copies an attachment, before the node's first read, or before a
// delete.
void tst_MainWindowLocalDb::vanishedDatabaseIsNotMadeAgain()
{
    QFETCH(QString, when);
    QFETCH(QString, told);
    const QString name = QStringLiteral("Gone.v2");
    writeTwoChats(name);
    writeTwoChats(QStringLiteral("Other"));
    const auto other = TestTools::snapshot(g_localDbDir().absoluteFilePath(QStringLiteral("Other")));
    const QString folder = g_localDbDir().absoluteFilePath(name);
    QTemporaryDir files;
    const QString content = files.filePath(QStringLiteral("content"));
    QVERIFY(TestTools::writeFile(content, "attached"));
    if (when == QLatin1String("write")) {
        TestSwitches::get().beforeLocalDbFileCopy = [content, folder](const QString& source) {
            if (source == content)
                g_delDirCascade(folder);
        };
    }
    const auto unhook = qScopeGuard([] { TestSwitches::get().beforeLocalDbFileCopy = nullptr; });
    auto w = env.build();
    auto* gone = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, name));
    QVERIFY(gone);
    KikDataBuilder kb;
    _KikChat* chat
        = kb.chat(kb.user(QStringLiteral("Eve"), QStringLiteral("eve_e1@talk.kik.com")), KikDataBuilder::at(20));
    kb.attachmentMessage(chat, KikDataBuilder::at(10), QStringLiteral("com.kik.ext.gallery"),
        QVariantHash { { QStringLiteral("file-name"), QStringLiteral("a.jpg") } }, QStringLiteral("cid-1"), content,
        QString());
    kb.message(chat, KikDataBuilder::at(20), QStringLiteral("second"));

    // A second window on the same data folder, its node of the database read
    // and current, as a user has it before deleting the database there.
    std::unique_ptr<MainWindow> second;
    if (when == QLatin1String("other window")) {
        second = env.build();
        auto* there = static_cast<_LocalDbItemNode*>(childNamed(second->modelMain->rootLocalDb, name));
        QVERIFY(there);
        loadLocalDbNode(*second, there);
        selectNode(*second, there);
    }

    ModalWatcher watcher; // closes a window the switches were not told about
    if (when == QLatin1String("delete"))
        Tips::setNextAnswer(QMessageBox::Yes); // delete the chat?
    if (when != QLatin1String("other window"))
        Tips::setNextAnswer(QMessageBox::Ok); // what happened
    if (when == QLatin1String("choice")) {
        typeLocalDbAndConfirm(watcher, name, [folder](QWidget*) { g_delDirCascade(folder); });
        w->backupMessages(QString(), kb.data.messages());
    } else if (when == QLatin1String("other window")) {
        typeLocalDbAndConfirm(watcher, name, [&second](QWidget*) {
            Tips::setNextAnswer(QMessageBox::Yes); // delete this database?
            Tips::setNextAnswer(QMessageBox::Ok); // deleted
            Tips::setNextAnswer(QMessageBox::Ok); // what happened, in the first window
            QMetaObject::invokeMethod(second.get(), "miDeleteAll");
        });
        w->backupMessages(QString(), kb.data.messages());
    } else if (when == QLatin1String("write")) {
        LocalDbSelForm::setNextAnswer(name);
        w->backupMessages(QString(), kb.data.messages());
    } else if (when == QLatin1String("read")) {
        g_delDirCascade(folder);
        selectNode(*w, gone);
    } else {
        loadLocalDbNode(*w, gone);
        selectNode(*w, gone->children.first());
        g_delDirCascade(folder);
        QVERIFY(QMetaObject::invokeMethod(w.get(), "miDeleteChat"));
    }
    WindowTestTools::deliverPostedEvents();
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY2(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QStringList texts = Tips::answeredTexts();
    if (when == QLatin1String("delete"))
        QCOMPARE(texts.takeFirst(), QStringLiteral("Confirm to delete Messages with this contact?"));
    if (when == QLatin1String("other window")) {
        QCOMPARE(texts.mid(0, 2),
            (QStringList { QStringLiteral("Confirm to delete this database?"),
                QStringLiteral("Successfully deleted database.") }));
        texts = texts.mid(2);
        QCOMPARE(childNamed(second->modelMain->rootLocalDb, name), nullptr);
    }
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(told.arg(folder)), qPrintable(texts.first()));
    QVERIFY2(!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink(), "the database was made again");
    // The other database is as it was.
    QCOMPARE(TestTools::snapshot(g_localDbDir().absoluteFilePath(QStringLiteral("Other"))), other);
}

void tst_MainWindowLocalDb::unreadableStoreIsListed_data()
{
    QTest::addColumn<QString>("kind"); // what the store's file is
    QTest::addColumn<QString>("why"); // part of the error box; %1 the store's path
    const QString notRegular = QStringLiteral("%1 is not a regular file (it is a folder, a link, a pipe or a device)");
    QTest::newRow("a folder") << QStringLiteral("folder") << notRegular;
    QTest::newRow("a FIFO") << QStringLiteral("fifo") << notRegular;
    QTest::newRow("damaged") << QStringLiteral("damaged") << QStringLiteral("file is not a database");
}

// A database folder whose store cannot be opened stays in the tree beside the
// others; selecting it says why, and never waits on a FIFO.
void tst_MainWindowLocalDb::unreadableStoreIsListed()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    writeTwoChats(QStringLiteral("Two"));
    const QString store = localDbPath(QStringLiteral("Broken"));
    QVERIFY(QDir().mkpath(QFileInfo(store).absolutePath()));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(store));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(store).constData(), 0600), 0);
    else
        QVERIFY(TestTools::writeFile(store, QByteArray(4096, 'x')));

    auto w = env.build();
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 2);
    AbsTreeItemModel::_ItemNode* broken = childNamed(w->modelMain->rootLocalDb, QStringLiteral("Broken"));
    QVERIFY(broken);
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Ok);
    {
        PipeWatchdog watchdog({ store }, 20000);
        selectNode(*w, broken);
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the window waited on the FIFO");
    }
    VERIFY_WATCHER_DONE(watcher);
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(why.arg(store)), qPrintable(texts.first()));
    QVERIFY(broken->children.isEmpty());
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 2);
    // Nothing was made in its place.
    QCOMPARE(QFileInfo(store).isFile(), kind == QLatin1String("damaged"));
}

// Backup Messages out of a database whose files folder holds a FIFO in place
// of an attachment: the run ends, keeps its rows and counts the file, and
// never waits for a writer.
void tst_MainWindowLocalDb::backupFromStoreWithPipe()
{
    {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Src")));
        const qint64 ann = b.addChat(b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com")), 200);
        b.addMessage(ann, 100, QStringLiteral("with a file"));
        b.addMessage(ann, 200, QStringLiteral("plain"));
        b.messages[0].contentId = QStringLiteral("cid-1");
        b.messages[0].appId = QStringLiteral("com.kik.ext.gallery");
        b.messages[0].attachment = QByteArray::fromHex("74696e796b7601000000616901000000"); // {a: 1}
        b.writeThrow();
    }
    const QString fifo = g_localDbDir().absoluteFilePath(QStringLiteral("Src/files/cid-1"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    auto w = env.build();
    auto* src = childNamed(w->modelMain->rootLocalDb, QStringLiteral("Src"));
    QVERIFY(src);
    selectNode(*w, src); // read on its first selection

    ModalWatcher watcher; // closes a window the switches were not told about
    LocalDbSelForm::setNextAnswer(QStringLiteral("Copy"));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(
            QStringLiteral("could not copy .*%1.*is not a regular file").arg(QRegularExpression::escape(fifo))));
    {
        PipeWatchdog watchdog({ fifo }, 20000);
        QVERIFY(QMetaObject::invokeMethod(w.get(), "miBackupAll"));
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the backup waited on the FIFO");
    }
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { QStringLiteral("Src_Backup") });
    VERIFY_BOXES_ANSWERED(watcher,
        QStringList { QStringLiteral("Successfully backed up 2 messages.<br/><br/>1 attachment or photo files could "
                                     "not be copied; today's log ")
            + logsaver_currentFile() + QStringLiteral(" names them.") });
    QCOMPARE(localDbRows(QStringLiteral("Copy"), "kik_message"), 2);
    QVERIFY(!QFileInfo::exists(g_localDbDir().absoluteFilePath(QStringLiteral("Copy/files/cid-1"))));
}

void tst_MainWindowLocalDb::deleteMessages_data()
{
    QTest::addColumn<QString>("select"); // the tree node current: "db", "Ann", "Bob"
    QTest::addColumn<QList<int>>("rows"); // the message-list rows selected
    QTest::addColumn<QList<int>>("counts"); // kik_message, kik_chat, kik_chat_messages, kik_user
    QTest::addColumn<QString>("after"); // the node current afterwards; empty: none
    QTest::addColumn<qint64>("annLastTs");
    // Ann's list is oldest first as loaded: a1 a2 a3.
    QTest::newRow("some of a chat") << QStringLiteral("Ann") << QList<int> { 2 } << QList<int> { 4, 2, 4, 2 }
                                    << QStringLiteral("Ann") << qint64(1700000200000);
    QTest::newRow("shared uid") << QStringLiteral("Ann") << QList<int> { 0 } << QList<int> { 3, 2, 3, 2 }
                                << QStringLiteral("Ann") << qint64(1700000300000);
    QTest::newRow("all of a chat") << QStringLiteral("Bob") << QList<int> { 0, 1 } << QList<int> { 2, 1, 2, 2 }
                                   << QString() << qint64(1700000300000);
    QTest::newRow("nothing selected") << QStringLiteral("db") << QList<int> {} << QList<int> { 5, 2, 5, 2 }
                                      << QStringLiteral("db") << qint64(1700000300000);
}

void tst_MainWindowLocalDb::deleteMessages()
{
    QFETCH(QString, select);
    QFETCH(QList<int>, rows);
    QFETCH(QList<int>, counts);
    QFETCH(QString, after);
    QFETCH(qint64, annLastTs);
    writeTwoChats(QStringLiteral("Two"));
    // Stale rows that the clean-up removes even when nothing is selected.
    TestTools::sqlite3Lines(
        localDbPath(QStringLiteral("Two")), QStringLiteral("update kik_chat set last_ts=1 where _id=1;"));
    auto w = env.build();
    auto* db = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
    {
        KikData data;
        KikLocalDb kdb { QDir(g_localDbDir().absoluteFilePath(QStringLiteral("Two"))) };
        kdb.loadDataThrow(data);
        db->kikData = data;
        w->modelMain->listChats(db);
    }
    AbsTreeItemModel::_ItemNode* node = select == QStringLiteral("db") ? db : childNamed(db, select);
    QVERIFY(node);
    selectNode(*w, node);
    // The list shows what the selection slot would list: the chat's messages.
    QList<_KikMessage*> listed;
    if (node->type == ITEMNODE_CHAT) {
        listed = static_cast<_ChatSessionItemNode*>(node)->chat->messages;
        std::sort(
            listed.begin(), listed.end(), [](const _KikMessage* a, const _KikMessage* b) { return a->id < b->id; });
    }
    w->modelSms->loadSMS(listed);
    for (int row : rows)
        w->ui->treeViewSMS->selectionModel()->select(
            w->modelSms->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    ModalWatcher unanswered; // closes a box the switch was not told about
    Tips::setNextAnswer(QMessageBox::Yes);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miDelete", Qt::DirectConnection));
    QVERIFY2(unanswered.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(unanswered.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("Confirm to delete selected Messages?") });
    QList<int> got;
    for (const char* table : { "kik_message", "kik_chat", "kik_chat_messages", "kik_user" })
        got << localDbRows(QStringLiteral("Two"), table);
    QCOMPARE(got, counts);
    QCOMPARE(TestTools::sqlite3Lines(
                 localDbPath(QStringLiteral("Two")), QStringLiteral("select last_ts from kik_chat where _id=1;")),
        QStringList { QString::number(annLastTs) });
    AbsTreeItemModel::_ItemNode* cur = currentTreeNode(*w);
    if (after.isEmpty())
        QCOMPARE(cur, nullptr);
    else if (after == QStringLiteral("db"))
        QCOMPARE(cur, db);
    else
        QVERIFY(cur && cur->name == childNamed(db, after)->name && cur->parent == db);
    QCOMPARE(db->children.size(), counts[1]);
}

// The "Two" database's node, loaded.
static _LocalDbItemNode* loadedTwo(MainWindow& w)
{
    auto* db = static_cast<_LocalDbItemNode*>(childNamed(w.modelMain->rootLocalDb, QStringLiteral("Two")));
    loadLocalDbNode(w, db);
    return db;
}

static QList<int> counts(const QString& name)
{
    QList<int> got;
    for (const char* table : { "kik_message", "kik_chat", "kik_chat_messages", "kik_user" })
        got << localDbRows(name, table);
    return got;
}

void tst_MainWindowLocalDb::deleteChat_data()
{
    QTest::addColumn<QString>("chat"); // the current chat node
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<bool>("userGone");
    QTest::addColumn<QList<int>>("rows"); // messages, chats, links, users afterwards
    QTest::addColumn<QString>("listed"); // the chat the database node lists afterwards

    // The toolbar's Delete on a chat node: the chat, its links and the
    // messages of no other chat go.
    QTest::newRow("toolbar") << QStringLiteral("Bob") << QByteArray("miDeleteToolbar") << false
                             << QList<int> { 3, 1, 3, 2 } << QStringLiteral("Ann");
    // A chat whose user left the database after it was listed (another
    // program drops Ann and leaves Bob's b2 in no chat): no chat row is found,
    // so no chat goes, but messages of no chat still go and the database is
    // read again. Ann's chat row stays, but a chat without its user is not
    // listed.
    QTest::newRow("user gone") << QStringLiteral("Ann") << QByteArray("miDeleteChat") << true
                               << QList<int> { 4, 2, 4, 1 } << QStringLiteral("Bob");
}

// Either way b2 (Bob's only message) is gone and the database node is current.
void tst_MainWindowLocalDb::deleteChat()
{
    QFETCH(QString, chat);
    QFETCH(QByteArray, slot);
    QFETCH(bool, userGone);
    QFETCH(QList<int>, rows);
    QFETCH(QString, listed);

    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    selectNode(*w, childNamed(db, chat));
    if (userGone) {
        const QStringList out = TestTools::sqlite3Lines(localDbPath(QStringLiteral("Two")),
            QStringLiteral("delete from kik_user where jid='ann_a1@talk.kik.com'; delete from kik_chat_messages where "
                           "message_id=(select _id from kik_message where body='b2'); select changes();"));
        QCOMPARE(out, QStringList { QStringLiteral("1") });
    }
    ModalWatcher unanswered; // closes a box the switch was not told about
    Tips::setNextAnswer(QMessageBox::Yes);
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot.constData(), Qt::DirectConnection));
    QVERIFY2(unanswered.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(unanswered.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("Confirm to delete Messages with this contact?") });
    QCOMPARE(counts(QStringLiteral("Two")), rows);
    QCOMPARE(TestTools::sqlite3Lines(localDbPath(QStringLiteral("Two")),
                 QStringLiteral("select count(*) from kik_message where body='b2';")),
        QStringList { QStringLiteral("0") });
    QCOMPARE(currentTreeNode(*w), db);
    QCOMPARE(db->children.size(), 1);
    QCOMPARE(db->children.first()->name, listed);
}

void tst_MainWindowLocalDb::deleteRunsBehindProgress_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QString>("current"); // "db" or a chat
    QTest::addColumn<QList<int>>("rows"); // messages, chats, links, users afterwards
    QTest::addColumn<QString>("question");
    QTest::newRow("chat") << QByteArray("miDeleteChat") << QStringLiteral("Bob") << QList<int> { 3, 1, 3, 2 }
                          << QStringLiteral("Confirm to delete Messages with this contact?");
    QTest::newRow("selected, none") << QByteArray("miDelete") << QStringLiteral("db") << QList<int> { 5, 2, 5, 2 }
                                    << QStringLiteral("Confirm to delete selected Messages?");
}

// The delete's commit waits for another program's read off the window's
// thread: its progress dialog is up and the window's events run meanwhile
// (the watcher sees the dialog's status, and only then ends the read). The
// store is then read again behind a dialog of its own.
void tst_MainWindowLocalDb::deleteRunsBehindProgress()
{
    QFETCH(QByteArray, slot);
    QFETCH(QString, current);
    QFETCH(QList<int>, rows);
    QFETCH(QString, question);

    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    selectNode(
        *w, current == QStringLiteral("db") ? static_cast<AbsTreeItemModel::_ItemNode*>(db) : childNamed(db, current));

    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), { localDbPath(QStringLiteral("Two")) });
    QVERIFY(shell.waitForStarted());
    shell.write("begin;\nselect count(*) from kik_chat;\nselect 'held';\n");
    QVERIFY(QTest::qWaitFor([&] { return shell.readAllStandardOutput().contains("held"); }, 20000));

    ModalWatcher watcher;
    ProgressFormsShown forms;
    Tips::setNextAnswer(QMessageBox::Yes);
    QString screenshot;
    watcher.answerWhen(
        ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
        ModalWatcher::statusIs(QStringLiteral("Deleting messages...")),
        [&](QWidget* form) {
            screenshot = saveScreenshot(
                form->window(), QStringLiteral("delete-progress-%1.png").arg(QString::fromLatin1(slot)));
            shell.write("commit;\n");
        },
        QStringLiteral("let the lock go"));
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot.constData(), Qt::DirectConnection));
    shell.write(".quit\n");
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished());
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_BOXES_ANSWERED(watcher, QStringList { question });
    QCOMPARE(forms.statuses, QStringList({ QStringLiteral("Deleting messages..."), QStringLiteral("Loading Two...") }));
    QCOMPARE(counts(QStringLiteral("Two")), rows);
    QCOMPARE(currentTreeNode(*w), db);
    if (!screenshot.isEmpty())
        qInfo("screenshot: %s", qPrintable(screenshot));
}

// No to any of the three questions changes nothing.
void tst_MainWindowLocalDb::deleteAnsweredNo()
{
    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    const QList<int> before = counts(QStringLiteral("Two"));
    const std::pair<const char*, const char*> asked[] = {
        { "miDelete", "Confirm to delete selected Messages?" },
        { "miDeleteChat", "Confirm to delete Messages with this contact?" },
        { "miDeleteAll", "Confirm to delete this database?" },
    };
    for (const auto& [slot, question] : asked) {
        selectNode(*w,
            qstrcmp(slot, "miDeleteAll") == 0 ? static_cast<AbsTreeItemModel::_ItemNode*>(db)
                                              : childNamed(db, QStringLiteral("Ann")));
        env.resetSwitches();
        ModalWatcher watcher;
        Tips::setNextAnswer(QMessageBox::No);
        QVERIFY(QMetaObject::invokeMethod(w.get(), slot, Qt::DirectConnection));
        VERIFY_WATCHER_DONE(watcher);
        VERIFY_BOXES_ANSWERED(watcher, QStringList { QString::fromLatin1(question) });
    }
    QCOMPARE(counts(QStringLiteral("Two")), before);
    QCOMPARE(db->children.size(), 2);
    QVERIFY(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
}

// Another program holding the write lock: the error is shown and every row stays.
void tst_MainWindowLocalDb::deleteFailsBeforeCommit()
{
    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    selectNode(*w, childNamed(db, QStringLiteral("Ann")));
    const QList<int> before = counts(QStringLiteral("Two"));

    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), { localDbPath(QStringLiteral("Two")) });
    QVERIFY(shell.waitForStarted());
    shell.write("begin exclusive;\nselect 'locked';\n");
    QVERIFY(QTest::qWaitFor([&] { return shell.readAllStandardOutput().contains("locked"); }, 20000));

    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Yes);
    Tips::setNextAnswer(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miDelete", Qt::DirectConnection));
    shell.write("rollback;\n.quit\n");
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished());
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.first(), QStringLiteral("Confirm to delete selected Messages?"));
    // Only the error box says so.
    QVERIFY2(texts.last().contains(QLatin1String("An Error Occurred.")), qPrintable(texts.last()));
    QCOMPARE(counts(QStringLiteral("Two")), before);
    QCOMPARE(db->children.size(), 2); // the tree as it was
}

// The whole database: folder and node go, and the next start lists it no more.
void tst_MainWindowLocalDb::deleteDatabase()
{
    writeTwoChats(QStringLiteral("Two"));
    writeTwoChats(QStringLiteral("Keep"));
    {
        auto w = env.build();
        _LocalDbItemNode* db = loadedTwo(*w);
        selectNode(*w, db);
        ModalWatcher unanswered; // closes a box the switch was not told about
        Tips::setNextAnswer(QMessageBox::Yes);
        Tips::setNextAnswer(QMessageBox::Ok);
        QVERIFY(QMetaObject::invokeMethod(w.get(), "miDeleteToolbar", Qt::DirectConnection));
        QVERIFY2(unanswered.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
            qPrintable(unanswered.messageTexts().join(QLatin1Char('\n'))));
        QCOMPARE(Tips::answeredTexts(),
            (QStringList { QStringLiteral("Confirm to delete this database?"),
                QStringLiteral("Successfully deleted database.") }));
        QVERIFY(!childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
        QCOMPARE(currentTreeNode(*w), nullptr);
        QVERIFY(!QFileInfo::exists(g_localDbDir().absoluteFilePath(QStringLiteral("Two"))));
    }
    auto w = env.build();
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1);
    QVERIFY(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Keep")));
}

// A folder that stays (a tree nested deeper than the path limit, which the
// cascade cannot reach) keeps its node, empties it, and says so.
void tst_MainWindowLocalDb::deleteDatabaseThatStays()
{
    writeTwoChats(QStringLiteral("Two"));
    const QString folder = g_localDbDir().absoluteFilePath(QStringLiteral("Two"));
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(fd >= 0);
    const QByteArray part(200, 'd');
    for (int depth = 0; depth < 30; ++depth) {
        QCOMPARE(::mkdirat(fd, part.constData(), 0700), 0);
        const int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        QVERIFY(next >= 0);
        fd = next;
    }
    ::close(fd);

    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    selectNode(*w, db);
    ModalWatcher unanswered; // closes a box the switch was not told about
    Tips::setNextAnswer(QMessageBox::Yes);
    Tips::setNextAnswer(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miDeleteAll", Qt::DirectConnection));
    QVERIFY2(unanswered.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(unanswered.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QVERIFY(QFileInfo::exists(folder));
    QVERIFY(Tips::answeredTexts().value(1).contains(
        QStringLiteral("Failed to delete the database folder %1.").arg(QDir(folder).absolutePath())));
    QCOMPARE(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")), db);
    QVERIFY(db->children.isEmpty()); // read again at its next selection
    // Its messages are not read: no command offers to export or print them.
    QVERIFY(db->kikData.isNull());
    QCOMPARE(currentTreeNode(*w), nullptr);
}

void tst_MainWindowLocalDb::oldSetGoesFirst_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QString>("current"); // "db" or a chat
    QTest::addColumn<int>("gone"); // data sets fewer afterwards
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("chat") << QByteArray("miDeleteChat") << QStringLiteral("Bob") << 0
                          << QStringList { QStringLiteral("Confirm to delete Messages with this contact?") };
    QTest::newRow("selected, none") << QByteArray("miDelete") << QStringLiteral("db") << 0
                                    << QStringList { QStringLiteral("Confirm to delete selected Messages?") };
    QTest::newRow("database") << QByteArray("miDeleteAll") << QStringLiteral("db") << 1
                              << QStringList { QStringLiteral("Confirm to delete this database?"),
                                     QStringLiteral("Successfully deleted database.") };
}

// After a delete the store is read into a fresh data set: the node's old one
// has gone before, so that no more sets are ever alive at once than before
// the delete. A database deleted takes its set along with its node.
void tst_MainWindowLocalDb::oldSetGoesFirst()
{
    QFETCH(QByteArray, slot);
    QFETCH(QString, current);
    QFETCH(int, gone);
    QFETCH(QStringList, boxes);

    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    selectNode(
        *w, current == QStringLiteral("db") ? static_cast<AbsTreeItemModel::_ItemNode*>(db) : childNamed(db, current));

    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Yes);
    if (gone)
        Tips::setNextAnswer(QMessageBox::Ok); // the database's success box
    const int before = __KikData::live();
    __KikData::resetPeak();
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot.constData(), Qt::DirectConnection));
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_BOXES_ANSWERED(watcher, boxes);
    QCOMPARE(__KikData::peak(), before);
    w->releaser->wait(); // a node that went drops its set on another thread
    QCOMPARE(__KikData::live(), before - gone);
    if (gone)
        QVERIFY(!childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
    else
        QVERIFY(!db->kikData.p()->messages.isEmpty()); // read again
}

void tst_MainWindowLocalDb::wholeSetSortedInJob_data()
{
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::newRow("oldest first") << Qt::AscendingOrder;
    QTest::newRow("newest first") << Qt::DescendingOrder;
}

// Sorting a whole history takes seconds: the job that reads the database
// sorts it, in the list header's order, and the window lists it as sorted,
// on the first selection and on each later one.
void tst_MainWindowLocalDb::wholeSetSortedInJob()
{
    QFETCH(Qt::SortOrder, order);
    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    w->ui->treeViewSMS->header()->setSortIndicator(0, order);
    auto* db = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
    QVERIFY(db);

    struct Sort
    {
        qsizetype n;
        bool onWindowThread;
    };
    QMutex mutex;
    QList<Sort> sorts;
    TestSwitches::get().sortObserver = [&](qsizetype n) {
        QMutexLocker lock(&mutex);
        sorts.append({ n, QThread::currentThread() == qApp->thread() });
    };
    auto restore = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });

    selectNode(*w, db); // read on its first selection
    QCOMPARE(db->children.size(), 2);
    selectNode(*w, db->children.first());
    selectNode(*w, db);
    TestSwitches::get().sortObserver = nullptr;

    int whole = 0;
    for (const Sort& s : std::as_const(sorts)) {
        if (s.n != 5)
            continue;
        QVERIFY2(!s.onWindowThread, "the whole set was sorted on the window's thread");
        ++whole;
    }
    QCOMPARE(whole, 1);
    QList<_KikMessage*> expected = db->kikData.messages();
    sortKikMessages(expected, order == Qt::AscendingOrder);
    QCOMPARE(w->modelSms->messages, expected);
    QCOMPARE(
        w->modelSms->messages.first()->body, order == Qt::AscendingOrder ? QStringLiteral("a1") : QStringLiteral("b2"));
}

void tst_MainWindowLocalDb::resortLongListOffWindowThread_data()
{
    QTest::addColumn<bool>("chat"); // Ann's chat listed, else the whole database
    QTest::addColumn<qsizetype>("longAbove"); // the test switch; 0: the program's own
    QTest::addColumn<bool>("inJob");
    QTest::newRow("whole list, long") << false << qsizetype(2) << true;
    QTest::newRow("chat, long") << true << qsizetype(2) << true;
    QTest::newRow("whole list, short") << false << qsizetype(0) << false;
    QTest::newRow("chat, short") << true << qsizetype(0) << false;
}

// Sorting millions of messages takes seconds: a long list sorted again from
// the list header is sorted off the window's thread, behind a progress
// dialog; a short one at once. Both orders come out right, and a whole set
// keeps its new order for the next listing.
void tst_MainWindowLocalDb::resortLongListOffWindowThread()
{
    QFETCH(bool, chat);
    QFETCH(qsizetype, longAbove);
    QFETCH(bool, inJob);
    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    TestSwitches::get().sortInJobAbove = longAbove;
    auto restoreLimit = qScopeGuard([] { TestSwitches::get().sortInJobAbove = 0; });
    auto* db = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
    QVERIFY(db);
    selectNode(*w, db);
    QCOMPARE(db->children.size(), 2);
    if (chat) {
        AbsTreeItemModel::_ItemNode* ann = childNamed(db, QStringLiteral("Ann"));
        QVERIFY(ann);
        selectNode(*w, ann);
    }
    const QList<_KikMessage*> listed = w->modelSms->messages;
    QCOMPARE(listed.size(), chat ? 3 : 5);

    QMutex mutex;
    QList<bool> onWindowThread; // per sort of the listed messages
    // The first sort in a job waits until its dialog has been seen.
    QSemaphore seen;
    std::atomic<bool> holdForShot { inJob };
    TestSwitches::get().sortObserver = [&](qsizetype n) {
        if (n != listed.size())
            return;
        const bool windowThread = QThread::currentThread() == qApp->thread();
        if (!windowThread && holdForShot.exchange(false))
            seen.tryAcquire(1, 60000);
        QMutexLocker lock(&mutex);
        onWindowThread.append(windowThread);
    };
    ModalWatcher watcher;
    ProgressFormsShown forms;
    QString screenshot;
    if (inJob) {
        watcher.answerWhen(
            ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
            ModalWatcher::statusIs(QStringLiteral("Sorting messages...")),
            [&](QWidget* form) {
                screenshot = saveScreenshot(form->window(),
                    QStringLiteral("resort-progress-%1.png").arg(QLatin1String(chat ? "chat" : "whole")));
                seen.release();
            },
            QStringLiteral("look at the sort's dialog"));
    }
    auto restore = qScopeGuard([] { TestSwitches::get().sortObserver = nullptr; });
    QHeaderView* header = w->ui->treeViewSMS->header();
    for (const Qt::SortOrder order : { Qt::DescendingOrder, Qt::AscendingOrder }) {
        {
            QMutexLocker lock(&mutex);
            onWindowThread.clear();
        }
        header->setSortIndicator(0, order);
        QList<bool> seen;
        {
            QMutexLocker lock(&mutex);
            seen = onWindowThread;
        }
        QCOMPARE(seen, QList<bool> { !inJob });
        QList<_KikMessage*> expected = listed;
        sortKikMessages(expected, order == Qt::AscendingOrder);
        QCOMPARE(w->modelSms->messages, expected);
        QCOMPARE(w->modelSms->messages.first()->body,
            order == Qt::AscendingOrder ? QStringLiteral("a1") : (chat ? QStringLiteral("a3") : QStringLiteral("b2")));
        if (!chat)
            QVERIFY(db->kikData.sortedIn(order == Qt::AscendingOrder));
    }
    VERIFY_WATCHER_DONE(watcher);
    QCOMPARE(forms.shown, inJob ? 2 : 0);
    QCOMPARE(forms.statuses.count(QStringLiteral("Sorting messages...")), inJob ? 2 : 0);
    if (!screenshot.isEmpty())
        qInfo("screenshot: %s", qPrintable(screenshot));
}

// Releasing a large history takes a while: the set of a database deleted
// whole goes on another thread, once nothing borrows from it, and before the
// window is gone.
void tst_MainWindowLocalDb::deletedDatabaseSetGoesOffWindowThread()
{
    writeTwoChats(QStringLiteral("Two"));
    auto w = env.build();
    _LocalDbItemNode* db = loadedTwo(*w);
    selectNode(*w, db);
    const qsizetype messages = db->kikData.messageCount();
    QVERIFY(messages > 0);
    QMutex mutex;
    QList<qsizetype> onWindowThread;
    QList<qsizetype> elsewhere;
    TestSwitches::get().releaseObserver = [&](qsizetype n) {
        QMutexLocker lock(&mutex);
        (QThread::currentThread() == qApp->thread() ? onWindowThread : elsewhere).append(n);
    };
    auto restore = qScopeGuard([] { TestSwitches::get().releaseObserver = nullptr; });
    ModalWatcher unanswered;
    Tips::setNextAnswer(QMessageBox::Yes);
    Tips::setNextAnswer(QMessageBox::Ok);
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miDeleteAll", Qt::DirectConnection));
    QCOMPARE(Tips::answeredTexts(),
        (QStringList {
            QStringLiteral("Confirm to delete this database?"), QStringLiteral("Successfully deleted database.") }));
    QVERIFY(!childNamed(w->modelMain->rootLocalDb, QStringLiteral("Two")));
    w.reset(); // waits for the release
    TestSwitches::get().releaseObserver = nullptr;
    QMutexLocker lock(&mutex);
    QCOMPARE(onWindowThread.count(messages), 0);
    QCOMPARE(elsewhere.count(messages), 1);
}

QTEST_MAIN(tst_MainWindowLocalDb)
#include "tst_MainWindowLocalDb.moc"
