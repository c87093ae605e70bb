// A walk through the program as a user takes it, on a real X server
//: the same start function as the executable runs the window, and
// the walk clicks the tree, the toolbar and the menus while the modal watcher
// answers the dialogs: the sources, a database opened and searched, a backup
// folder imported, exports and printing, every menu and About, File > Exit. Each step keeps a screenshot in the build
// folder
// ("Walk-NN-step.png") for review. The files the program writes are judged by
// tools made by others: Python's csv module, xmllint, pdfinfo and pdftotext.
#include "app/AppStart.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "foundation/FileUtils.h"
#include "presentation/KikBubbleViewMgr.h"
#include "tests/app/KikBackupAnswers.h"
#include "tests/app/LocalDbAnswer.h"
#include "tests/app/WalkData.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/presentation/PrintTestSupport.h"
#include "tests/support/KikPhone.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenuBar>
#include <QPrintPreviewWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>

namespace {

using Kind = ModalWatcher::Kind;

int wrapperVersion7() { return 7; }

using TestTools::sl;

// The rows of a CSV file as Python's csv module reads them.
QList<QStringList> csvRows(const QString& path)
{
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import csv, json, sys\n"
                           "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                           "    print(json.dumps(list(csv.reader(f))))\n"),
            path });
    QList<QStringList> rows;
    if (r.exitCode != 0) {
        qWarning("python3 csv: %s", r.err.constData());
        return rows;
    }
    for (const QJsonValue& row : QJsonDocument::fromJson(r.out).array()) {
        QStringList fields;
        for (const QJsonValue& field : row.toArray())
            fields << field.toString();
        rows << fields;
    }
    return rows;
}

// The text of an HTML page as xmllint's HTML parser reads it; empty when the
// parser reports a problem.
QString htmlText(const QString& path)
{
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("xmllint"),
        { QStringLiteral("--html"), QStringLiteral("--nonet"), QStringLiteral("--xpath"),
            QStringLiteral("string(//body)"), path });
    if (r.exitCode != 0 || !r.err.isEmpty()) {
        qWarning("xmllint on %s: %s", qPrintable(path), r.err.constData());
        return QString();
    }
    return QString::fromUtf8(r.out).simplified();
}

} // namespace

const QString kWalkPhoneUdid = QStringLiteral("00008101-000A1B2C3D4E5F60");

class tst_Walk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void walk();

private:
    // The steps; each ends with the window's screenshot.
    void seesTheNodes();
    void closesTheNoPhoneTip();
    void loadsAnAttachedPhone();
    void opensADatabaseAndSearchesIt();
    void importsTheBackupFolder();
    void exportsFromTheToolbar();
    void printsFromThePreview();
    void opensEveryMenuAndAbout();
    void exitsFromTheFileMenu();

    void screenshot(QWidget* window, const QString& step);
    // Waits until the window is on the screen and painted, then keeps it.
    ModalWatcher::Inspect keep(const QString& step);
    void clickNode(const AbsTreeItemModel::_ItemNode* node);
    void clickToolbar(QAction* action);
    // Clicks the menu bar's title; the watcher then answers the menu.
    void clickMenu(const QString& title);
    void checkWatcher();
    // The text of the bubble page as the web view has it now.
    QString bubbleText();
    QString bubbleHtml();
    _IOSDeviceItemNode* deviceNode(const QString& name) const;

    MainWindow* mw = nullptr;
    ModalWatcher* watcher = nullptr;
    QString tipText; // the start-up tip, once it has come
    int shots = 0;
    QString exports; // the folder the walk writes into
    WindowTestTools::FakeWindowEnv env;
};

void tst_Walk::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("Needs a real X server: run through vm_add_test's XVFB option.");
    for (const char* tool : { "python3", "xmllint", "pdfinfo", "pdftotext" })
        QVERIFY2(TestTools::haveProgram(QString::fromLatin1(tool)), tool); // scripts/install-deps.sh has them
    // The phone's file service: a backup first clears a restore's leftovers
    // there. The program installs its own catalogue.
    using Env = WindowTestTools::FakeWindowEnv;
    const QString error = env.start(Env::BackupService | Env::FileService, { KikPhone::kikApp() });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    try {
        WalkData::writeDataFolderThrow();
        // A phone's backup with Kik (Ann's chat and Bob's) in the default
        // backup folder, as another tool rewrote it: no records for the
        // folders. Ann's "hi Ann" is listed in Bob's chat too.
        KikBackupAnswers::Made backup;
        KikBackupAnswers::Spec spec;
        spec.folderRecords = false;
        spec.sharedMessage = true;
        KikBackupAnswers::writeBackup(spec, backup);
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    // The pictures of an earlier run would mix with this one's.
    QDir shots(qEnvironmentVariable("VM_SCREENSHOT_DIR"));
    for (const QString& old : shots.entryList({ QStringLiteral("Walk-*.png") }, QDir::Files))
        shots.remove(old);
    exports = QDir::home().absoluteFilePath(QStringLiteral("walk"));
    QVERIFY(QDir().mkpath(exports));
}

void tst_Walk::walk()
{
    ModalWatcher modal;
    watcher = &modal;
    // The start-up tip comes ten seconds after the window was made, whatever
    // the walk is doing then: its answer is the first one queued, and the
    // walk's tip step waits for it.
    modal.pressButton(QMessageBox::Ok, [this](QWidget* w) {
        tipText = static_cast<QMessageBox*>(w)->text();
        keep(QStringLiteral("tip"))(w);
    });
    const QList<std::pair<const char*, void (tst_Walk::*)()>> steps = {
        { "nodes", &tst_Walk::seesTheNodes },
        { "tip", &tst_Walk::closesTheNoPhoneTip },
        { "phone", &tst_Walk::loadsAnAttachedPhone },
        { "database", &tst_Walk::opensADatabaseAndSearchesIt },
        { "import", &tst_Walk::importsTheBackupFolder },
        { "exports", &tst_Walk::exportsFromTheToolbar },
        { "print", &tst_Walk::printsFromThePreview },
        { "menus", &tst_Walk::opensEveryMenuAndAbout },
        { "exit", &tst_Walk::exitsFromTheFileMenu },
    };
    QStringList done;
    QTimer start;
    start.setInterval(100);
    connect(&start, &QTimer::timeout, this, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            mw = mw ? mw : qobject_cast<MainWindow*>(w);
        if (!mw || !mw->isVisible() || !mw->windowHandle() || !mw->windowHandle()->isExposed())
            return;
        start.stop();
        if (!TestTools::waitForSteadyFrame(mw)) // the views and the web view paint
            qWarning("the window did not settle on a picture");
        for (const auto& step : steps) {
            // Straight to the test's output (the program's own log takes qInfo):
            // a hung run's log tells where it stood.
            std::fprintf(stderr, "walk: %s\n", step.first);
            (this->*step.second)();
            if (QTest::currentTestFailed())
                break;
            done << QString::fromLatin1(step.first);
        }
        // A failed step leaves the window open: close it so that the run ends.
        if (mw->isVisible())
            mw->close();
    });
    start.start();

    const int result = runVellomarine(*qobject_cast<QApplication*>(QCoreApplication::instance()), &wrapperVersion7);
    watcher = nullptr;
    mw = nullptr;
    if (env.fake->isAttached(kWalkPhoneUdid))
        env.fake->detach(kWalkPhoneUdid);
    env.backup->waitIdle(20000);
    QCOMPARE(done.size(), steps.size());
    QCOMPARE(result, 0);
    QVERIFY2(modal.problems().isEmpty(), qPrintable(modal.problems().join(QLatin1Char('\n'))));
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_Walk::screenshot(QWidget* window, const QString& step)
{
    // The X server's picture of the window lags behind: closed dialogs are
    // still on it until the window beneath has painted.
    // The bubble page of the list is drawn: the page holds the list's first
    // message (the walk's lists fit on one page), and the view a picture that
    // is not blank; its load, the bubbles' pictures and style included, has
    // ended. While the view replaces a page with the next one its markup
    // reads empty for a moment, and QTRY reads its condition once more after
    // it held: the page is judged on the one markup the wait ended with.
    if (window == mw && !mw->modelSms->messages.isEmpty()) {
        const QString first = QStringLiteral("name=\"sms_%1\"").arg(mw->modelSms->messages.first()->id);
        QString html;
        bool loading = true;
        const bool shown = QTest::qWaitFor(
            [&] {
                html = bubbleHtml();
                loading = mw->ui->webViewSMS->page()->isLoading();
                return html.contains(first) && !loading;
            },
            30000);
        QVERIFY2(shown,
            qPrintable(
                QStringLiteral("%1 %2 in: %3").arg(first, loading ? QStringLiteral("loading") : QString(), html)));
        QVERIFY(WindowTestTools::waitForBubblesPainted(mw->ui->webViewSMS));
    }
    QVERIFY(WindowTestTools::waitForSteadyScreen(window));
    const QString name = QStringLiteral("Walk-%1-%2.png").arg(++shots, 2, 10, QLatin1Char('0')).arg(step);
    QVERIFY2(!WindowTestTools::saveScreenshot(window, name).isEmpty(), qPrintable(name));
}

ModalWatcher::Inspect tst_Walk::keep(const QString& step)
{
    return [this, step](QWidget* w) {
        QVERIFY(QTest::qWaitForWindowExposed(w));
        screenshot(w, step);
    };
}

void tst_Walk::clickNode(const AbsTreeItemModel::_ItemNode* node)
{
    QTreeView* tree = mw->ui->treeViewDS;
    const QModelIndex index = mw->modelMain->indexOfItemNode(node);
    QVERIFY(index.isValid());
    tree->scrollTo(index);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
    QCOMPARE(mw->currentNode(), node);
    QVERIFY(TestTools::waitForSteadyFrame(mw)); // the lists and the page of the node
}

void tst_Walk::clickToolbar(QAction* action)
{
    QVERIFY(action->isEnabled());
    auto* button = qobject_cast<QToolButton*>(mw->ui->mainToolBar->widgetForAction(action));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

void tst_Walk::clickMenu(const QString& title)
{
    QMenuBar* bar = mw->ui->menuBar;
    for (QAction* a : bar->actions()) {
        if (a->iconText() == title) { // the title without its mnemonic mark
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(a).center());
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no menu ") + title));
}

void tst_Walk::checkWatcher()
{
    QVERIFY2(watcher->waitForAnswers(60000), "a dialog the walk expected did not come up");
    QVERIFY2(watcher->problems().isEmpty(), qPrintable(watcher->problems().join(QLatin1Char('\n'))));
}

QString tst_Walk::bubbleText()
{
    // The page answers later; the state outlives a call that gave up.
    auto state = std::make_shared<std::pair<bool, QString>>();
    mw->ui->webViewSMS->page()->toPlainText([state](const QString& text) {
        state->first = true;
        state->second = text;
    });
    (void)QTest::qWaitFor([&state] { return state->first; }, 30000); // empty text on a timeout
    return state->second;
}

QString tst_Walk::bubbleHtml()
{
    auto state = std::make_shared<std::pair<bool, QString>>();
    mw->ui->webViewSMS->page()->toHtml([state](const QString& html) {
        state->first = true;
        state->second = html;
    });
    if (!QTest::qWaitFor([&state] { return state->first; }, 30000))
        qWarning("the bubble page gave no markup");
    return state->second;
}

_IOSDeviceItemNode* tst_Walk::deviceNode(const QString& name) const
{
    for (auto* node : mw->modelMain->rootDevice->children) {
        if (node->name == name)
            return static_cast<_IOSDeviceItemNode*>(node);
    }
    return nullptr;
}

// The sources of the data folder, each with its chats.
void tst_Walk::seesTheNodes()
{
    mw->ui->treeViewDS->expandAll();
    const WindowTestTools::TreeNames names = WindowTestTools::treeNames(*mw->modelMain);
    QCOMPARE(names.devices, sl({ "Old iPhone" }));
    QCOMPARE(names.chats, sl({ "Carla", "Bob", "Ann" }));
    QCOMPARE(names.databases, sl({ "Family", "Work" }));
    // Nothing is current yet: only the import is on.
    for (QAction* a : { mw->actBackup, mw->actI2i, mw->actDb2i, mw->actExport, mw->actPrint, mw->actDelete })
        QVERIFY2(!a->isEnabled(), qPrintable(a->text()));
    QVERIFY(mw->actImportiTunes->isEnabled());
    screenshot(mw, QStringLiteral("nodes"));
}

// With no phone attached, the window tells how to connect one, ten seconds
// after the start; the user closes the box.
void tst_Walk::closesTheNoPhoneTip()
{
    checkWatcher(); // the tip's answer was queued before the start
    QVERIFY2(tipText.startsWith(QStringLiteral("<b>Failed to Detect Your Phone.</b>")), qPrintable(tipText));
}

// A phone with Kik is plugged in: after the notes box it is backed up, read,
// and shown as a node of its own with its chats, current.
void tst_Walk::loadsAnAttachedPhone()
{
    KikPhone phone(kWalkPhoneUdid);
    phone.spec.deviceName = QStringLiteral("Dee's iPhone");
    try {
        env.backup->setScript(phone.backupScriptThrow(QDir::home().absoluteFilePath(QStringLiteral("phone-backup"))));
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    watcher->pressButton(QMessageBox::Ok, keep(QStringLiteral("phone-notes")));
    env.fake->attach(phone.spec);
    checkWatcher();
    QTRY_VERIFY_WITH_TIMEOUT(
        deviceNode(QStringLiteral("Dee's iPhone")) && !deviceNode(QStringLiteral("Dee's iPhone"))->children.isEmpty(),
        60000);
    env.backup->waitIdle(20000);
    _IOSDeviceItemNode* node = deviceNode(QStringLiteral("Dee's iPhone"));
    QStringList chats;
    for (const auto* c : node->children)
        chats << c->name;
    QCOMPARE(chats, KikPhone::chatNames());
    QCOMPARE(node->kikData.messages().size(), KikPhone::messageBodies().size());
    QTRY_COMPARE(mw->ui->treeViewDS->currentIndex(), mw->modelMain->indexOfItemNode(node));
    screenshot(mw, QStringLiteral("phone"));
}

// Opens the database "Work" (read on its first selection), finds Boss's chat
// through the contact search and a message through the message search.
void tst_Walk::opensADatabaseAndSearchesIt()
{
    AbsTreeItemModel::_ItemNode* work = nullptr;
    for (auto* node : mw->modelMain->rootLocalDb->children)
        work = node->name == QLatin1String("Work") ? node : work;
    QVERIFY(work);
    QVERIFY(work->children.isEmpty());
    clickNode(work);
    QCOMPARE(work->children.size(), 1);
    QCOMPARE(mw->modelSms->messages.size(), 2);
    QVERIFY(mw->actDelete->isEnabled());
    QVERIFY(!mw->actBackup->isEnabled());

    QTest::keyClicks(mw->ui->txtHandleKeyword, QStringLiteral("BOSS"));
    QTest::keyClick(mw->ui->txtHandleKeyword, Qt::Key_Return);
    QCOMPARE(mw->currentNode(), work->children.first());
    QCOMPARE(mw->modelSms->messages.size(), 2);
    QCOMPARE(mw->ui->lbSMSCount->text(), QStringLiteral("Messages: 2"));
    // The conversation shows as bubbles in the web view.
    // Both bubbles, from one answer of the page; a loaded machine can take long to answer.
    QString page;
    const bool shown = QTest::qWaitFor(
        [&] {
            page = bubbleText();
            return page.contains(QStringLiteral("Hi Boss")) && page.contains(QStringLiteral("See you"));
        },
        120000);
    QVERIFY2(shown, qPrintable(page));

    QTest::keyClicks(mw->ui->txtSMSKeyword, QStringLiteral(" see "));
    QTest::mouseClick(mw->ui->btnSearchSMS, Qt::LeftButton);
    const QModelIndex row = mw->ui->treeViewSMS->currentIndex();
    QVERIFY(row.isValid());
    QCOMPARE(static_cast<_KikMessage*>(row.internalPointer())->body, QStringLiteral("See you"));
    screenshot(mw, QStringLiteral("searched"));
}

// "Import from iTunes Backup" on the toolbar: the backup of the default
// folder goes into a new database, which is then current with its chats.
void tst_Walk::importsTheBackupFolder()
{
    watcher->answer(
        Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
        [this](QWidget* d) {
            keep(QStringLiteral("backups"))(d);
            auto* list = d->findChild<QTreeView*>(QStringLiteral("listBackups"));
            auto* load = d->findChild<QPushButton*>(QStringLiteral("btnLoad"));
            QVERIFY(list && load && list->model()->rowCount() == 1);
            list->setCurrentIndex(list->model()->index(0, 0));
            QTest::mouseClick(load, Qt::LeftButton);
        },
        QStringLiteral("pick the backup"));
    QString proposed;
    typeLocalDbAndConfirm(*watcher, QStringLiteral("Imported"), [this, &proposed](QWidget* d) {
        if (auto* combo = d->findChild<QComboBox*>(QStringLiteral("cbLocalDbNames")))
            proposed = combo->currentText();
        keep(QStringLiteral("database"))(d);
    });
    watcher->pressButton(QMessageBox::Ok);
    clickToolbar(mw->actImportiTunes);
    checkWatcher();
    QCOMPARE(proposed, QStringLiteral("Test iPhone_Backup"));
    QCOMPARE(watcher->messageTexts().last(), QStringLiteral("Successfully backed up 3 messages."));
    const AbsTreeItemModel::_ItemNode* node = mw->currentNode();
    QVERIFY(node);
    QCOMPARE(node->name, QStringLiteral("Imported"));
    QStringList chats;
    for (const auto* c : node->children)
        chats << c->name
                + QStringLiteral(" %1").arg(static_cast<const _ChatSessionItemNode*>(c)->chat->messages.size());
    chats.sort();
    // The message in two chats is in both.
    QCOMPARE(chats, sl({ "Ann 2", "Bob 2" }));
    QCOMPARE(TestTools::sqlite3Lines(WindowTestTools::localDbPath(QStringLiteral("Imported")),
                 QStringLiteral("select u.jid || ' ' || m.body from kik_chat_messages l join kik_chat c on "
                                "c._id=l.chat_id join kik_user u on u._id=c.user_id join kik_message m on "
                                "m._id=l.message_id order by 1;")),
        sl({ "ann_a1@talk.kik.com hi Ann", "ann_a1@talk.kik.com hi from Ann", "bob_b2@talk.kik.com hi Ann",
            "bob_b2@talk.kik.com hi from Bob" }));
    screenshot(mw, QStringLiteral("imported"));
}

// The toolbar's Export on the extra iPhone: all its messages, as CSV, HTML
// and PDF.
void tst_Walk::exportsFromTheToolbar()
{
    _IOSDeviceItemNode* phone = deviceNode(QStringLiteral("Old iPhone"));
    QVERIFY(phone);
    clickNode(phone);
    QVERIFY(mw->actExport->isEnabled());
    QVERIFY(mw->actBackup->isEnabled());
    QVERIFY(!mw->actDelete->isEnabled());

    struct Format
    {
        const char* suffix;
        const char* name;
    };
    for (const Format& f : { Format { ".csv", "messages" }, Format { ".html", "pages" }, Format { ".pdf", "pages" } }) {
        const QString filter = WindowTestTools::exportFilter(f.suffix);
        QVERIFY(!filter.isEmpty());
        watcher->typeFileName(QDir(exports).filePath(QString::fromLatin1(f.name)), [this, filter](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            QVERIFY(dialog);
            dialog->selectNameFilter(filter);
            keep(QStringLiteral("save-") + filter.left(filter.indexOf(QLatin1Char(' '))).toLower())(w);
        });
        watcher->pressButton(QMessageBox::Ok);
        clickToolbar(mw->actExport);
        checkWatcher();
        QVERIFY2(watcher->messageTexts()
                     .value(watcher->messageTexts().size() - 1)
                     .contains(QStringLiteral("Successfully exported 6 Messages.")),
            qPrintable(watcher->messageTexts().join(QLatin1Char('\n'))));
    }

    const QList<QStringList> rows = csvRows(QDir(exports).filePath(QStringLiteral("messages.csv")));
    QCOMPARE(rows.size(), 7);
    QCOMPARE(rows[0], sl({ "date", "send", "user", "content" }));
    QStringList contents;
    for (int i = 1; i < rows.size(); ++i)
        contents << rows[i].value(3);
    contents.sort();
    QCOMPARE(contents, sl({ "Hi Ann", "Hi Bob", "Hi Carla", "See you", "See you", "See you" }));

    // One page per chat, in each format. The PDF pages hold their words as
    // text: the date line of the chat's first minute, then the messages.
    const QList<std::pair<const char*, const char*>> chats = { { "Ann", "14 Nov 2023 @ 10:12 PM" },
        { "Bob", "14 Nov 2023 @ 11:12 PM" }, { "Carla", "15 Nov 2023 @ 12:12 AM" } };
    for (const auto& chat : chats) {
        const QString who = QString::fromLatin1(chat.first);
        const QString name = QStringLiteral("%1_%2_x@talk.kik.com").arg(who, who.toLower());
        const QString html
            = htmlText(QDir(exports).filePath(QStringLiteral("pages-html/") + name + QStringLiteral(".html")));
        QVERIFY2(html.contains(QStringLiteral("Hi ") + who), qPrintable(html));
        QVERIFY2(html.contains(QStringLiteral("See you")), qPrintable(html));
        const QString pdf = QDir(exports).filePath(QStringLiteral("pages-pdf/") + name + QStringLiteral(".pdf"));
        QCOMPARE(PrintTest::pdfInfo(pdf).value(QStringLiteral("Pages")), QStringLiteral("1"));
        const QString text = PrintTest::pdfText(pdf);
        QCOMPARE(PrintTest::dateLines(text).value(0), QString::fromLatin1(chat.second));
        QString missing;
        QVERIFY2(
            PrintTest::holdsInOrder(text,
                { QString::fromLatin1(chat.second), QStringLiteral("Hi ") + who, QStringLiteral("See you") }, &missing),
            qPrintable(missing + QStringLiteral(" in: ") + text));
    }
    screenshot(mw, QStringLiteral("exported"));
}

// The toolbar's Print on the extra iPhone: the preview, then its Print button
// into a PDF file.
void tst_Walk::printsFromThePreview()
{
    _IOSDeviceItemNode* phone = deviceNode(QStringLiteral("Old iPhone"));
    QVERIFY(phone);
    clickNode(phone);
    int pages = -1;
    watcher->answer(
        Kind::PrintPreview, QString(),
        [&pages](QWidget* w) {
            const QString print = QCoreApplication::translate("QPrintPreviewDialog", "Print");
            for (QToolButton* b : w->findChildren<QToolButton*>()) {
                if (b->defaultAction() && b->defaultAction()->text() == print) {
                    if (auto* preview = w->findChild<QPrintPreviewWidget*>())
                        pages = preview->pageCount();
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            }
        },
        QStringLiteral("press Print"), keep(QStringLiteral("preview")));
    watcher->typeFileName(QDir(exports).filePath(QStringLiteral("printed")));
    clickToolbar(mw->actPrint);
    checkWatcher();
    const QString pdf = QDir(exports).filePath(QStringLiteral("printed.pdf"));
    const QMap<QString, QString> info = PrintTest::pdfInfo(pdf);
    QVERIFY2(info.value(QStringLiteral("Page size")).contains(QLatin1String("(A4)")),
        qPrintable(info.value(QStringLiteral("Page size"))));
    QVERIFY(pages >= 1);
    QCOMPARE(info.value(QStringLiteral("Pages")).toInt(), pages);
    // The six messages sorted, across the three chats.
    const QStringList dates = PrintTest::dateLines(PrintTest::pdfText(pdf));
    QVERIFY2(dates.size() >= 3, qPrintable(dates.join(QLatin1Char('|'))));
    QCOMPARE(dates.first(), QStringLiteral("14 Nov 2023 @ 10:12 PM"));
    QVERIFY2(dates.contains(QStringLiteral("14 Nov 2023 @ 11:12 PM")), qPrintable(dates.join(QLatin1Char('|'))));
    QVERIFY2(dates.last().startsWith(QStringLiteral("15 Nov 2023 @ 12:1")), qPrintable(dates.join(QLatin1Char('|'))));
    // The messages' words are text of the printed file, oldest first.
    QString missing;
    QVERIFY2(PrintTest::holdsInOrder(PrintTest::pdfText(pdf),
                 sl({ "Hi Ann", "See you", "Hi Bob", "See you", "Hi Carla", "See you" }), &missing),
        qPrintable(missing));
    screenshot(mw, QStringLiteral("printed"));
}

// Every menu of the menu bar opens with its entries; Help > About shows the
// dialog, and its OK closes it.
void tst_Walk::opensEveryMenuAndAbout()
{
    const QList<std::pair<QString, QStringList>> menus = {
        { QStringLiteral("File"),
            sl({ "Backup Messages", "Transfer Messages from iPhone to iPhone",
                "Transfer Messages from Database to iPhone", "Export Messages to File", "Print Messages", "Delete",
                "Import from iTunes Backup", "Open Database Folder", "Exit" }) },
        { QStringLiteral("Tools"), sl({ "Check for Update", "Clear Cache files" }) },
        { QStringLiteral("Help"), sl({ "Help", "Feedback and Support", "About" }) },
    };
    for (const auto& menu : menus) {
        QStringList entries;
        watcher->chooseMenuAction(QString(), [this, &entries, &menu](QWidget* w) {
            for (QAction* a : static_cast<QMenu*>(w)->actions()) {
                if (!a->isSeparator())
                    entries << a->iconText();
            }
            keep(QStringLiteral("menu-") + menu.first.toLower())(w);
        });
        clickMenu(menu.first);
        checkWatcher();
        QCOMPARE(entries, menu.second);
    }

    QString title, product;
    watcher->chooseMenuAction(QStringLiteral("About"));
    watcher->pressDialogButton(QStringLiteral("AboutUsForm"), QStringLiteral("btnOK"), [&](QWidget* w) {
        for (QLabel* label : w->findChildren<QLabel*>()) {
            if (label->objectName() == QLatin1String("lbTitle"))
                title = label->text();
            else if (label->objectName() == QLatin1String("lbProduct"))
                product = label->text();
        }
        keep(QStringLiteral("about"))(w);
    });
    clickMenu(QStringLiteral("Help"));
    checkWatcher();
    QCOMPARE(title, QStringLiteral("About"));
    QCOMPARE(product, QStringLiteral("Vellomarine Pardolex for Linux v3.1.22"));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    screenshot(mw, QStringLiteral("after-about"));
}

// File > Exit ends the run; the start function then returns 0 (checked by
// walk()).
void tst_Walk::exitsFromTheFileMenu()
{
    watcher->chooseMenuAction(QStringLiteral("Exit"));
    clickMenu(QStringLiteral("File"));
    checkWatcher();
    QTRY_VERIFY_WITH_TIMEOUT(!mw->isVisible(), 30000);
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_Walk t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_Walk.moc"
