// Browsing in the main window: what a tree selection lists and shows above the
// bubbles, the lazy reading of a local database, sorting through the list's
// header, and the message and contact searches.
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "chat/KikData.h"
#include "chat/KikSearchJob.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/Tips.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/app/BoxAnswers.h"
#include "tests/app/WindowTestTools.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

using TestTools::sl;

bool writeImage(const QString& path, const char* format)
{
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    return img.save(path, format);
}

// The page the bubble view shows, as the engine holds it.
QString pageHtml(QWebEngineView* view)
{
    QString html;
    bool done = false;
    view->page()->toHtml([&](const QString& h) {
        html = h;
        done = true;
    });
    QTest::qWaitFor([&] { return done; }, 20000);
    return html;
}

QString anchorOf(const _KikMessage* m) { return QStringLiteral("name=\"sms_%1\"").arg(m->id); }

// The ids of the messages on the page, in the page's order.
QList<qint64> bubbleIds(const QString& html)
{
    static const QRegularExpression anchor(QStringLiteral("name=\"sms_(-?[0-9]+)\""));
    QList<qint64> out;
    for (QRegularExpressionMatchIterator it = anchor.globalMatch(html); it.hasNext();)
        out << it.next().captured(1).toLongLong();
    return out;
}

// A picture of the shown window, once the bubble view holds the page of the
// listed message `m` and the engine has had a moment to paint it. The
// window's own rendering: offscreen there is no screen to take it from.
void saveScreenshot(QWidget* window, QWebEngineView* view, const _KikMessage* m, const QString& name)
{
    const QString path = WindowTestTools::screenshotPath(name);
    if (path.isEmpty())
        return;
    if (!QTest::qWaitFor([&] { return pageHtml(view).contains(anchorOf(m)); }, 20000))
        qWarning("the bubble view did not show the page of message %lld", qlonglong(m->id));
    // The page's load, the bubbles' pictures and style included, has ended.
    if (!QTest::qWaitFor([&] { return !view->page()->isLoading(); }, 20000))
        qWarning("the bubble page did not finish loading");
    if (!WindowTestTools::waitForBubblesPainted(view))
        qWarning("the bubble view did not settle on a picture of its bubbles");
    window->grab().save(path);
}

// The option the list's delegate paints a cell with.
struct PaintedOption : QStyledItemDelegate
{
    using QStyledItemDelegate::initStyleOption;
};

const char kLongName20[] = "ABCDEFGHIJKLMNOPQRST";
const char kLongName21[] = "ABCDEFGHIJKLMNOPQRSTU";

} // namespace

class tst_MainWindowMessages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void chatHeader_data();
    void chatHeader();
    void chatNameAsWritten_data();
    void chatNameAsWritten();
    void rootsEmptyTheViews_data();
    void rootsEmptyTheViews();
    void localDbReadOnFirstSelectionOnly();
    void brokenLocalDbTriedAgain();
    void headerClicksSortByDate();
    void datesShowWhole();
    void searchMessages_data();
    void searchMessages();
    void searchContacts_data();
    void searchContacts();
    void searchFarDownSizesFewRows();
    void longSearchCancelled();
    void rowOnAnotherPageTurnsThePage();
    void sourceShownInBubbles_data();
    void sourceShownInBubbles();

private:
    void build();
    void addPhone(const QString& name = QStringLiteral("Phone"), KikData data = KikData(nullptr));
    AbsTreeItemModel::_ItemNode* node(const QString& path) const;
    void select(const QString& path);
    AbsTreeItemModel::_ItemNode* current() const;
    QStringList listedBodies() const;
    bool listedByTime(bool ascending) const;

    WindowTestTools::FakeWindowEnv env;
    std::unique_ptr<MainWindow> w;
    QTemporaryDir files;
    KikDataBuilder phoneData;
};

void tst_MainWindowMessages::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(files.isValid());
    QVERIFY(writeImage(files.filePath(QStringLiteral("ann.jpg")), "JPEG"));
    // A PNG under a .jpg name: the JPEG reading fails, the PNG one does not.
    QVERIFY(writeImage(files.filePath(QStringLiteral("pat.jpg")), "PNG"));
    QVERIFY(TestTools::writeFile(files.filePath(QStringLiteral("bad.jpg")), "not a picture"));

    // The iPhone's chats in tree order (newest last_ts first), one minute or
    // more between any two messages, so that the order by time is plain.
    KikDataBuilder& b = phoneData;
    _KikUser* ann = b.user(QStringLiteral("Ann"), QString(), files.filePath(QStringLiteral("ann.jpg")));
    _KikChat* annChat = b.chat(ann, KikDataBuilder::at(9000));
    b.message(annChat, KikDataBuilder::at(400), QStringLiteral("Foo one"));
    b.message(annChat, KikDataBuilder::at(100), QStringLiteral("bar"), true);
    b.message(annChat, KikDataBuilder::at(300), QStringLiteral("FOO two"));
    b.message(annChat, KikDataBuilder::at(200), QStringLiteral("baz"), true);
    // Ann's list, oldest first: bar baz FOO two, Foo one.
    const struct
    {
        const char* name;
        const char* photo;
        bool group;
    } others[] = { { "Crew", "", true }, { kLongName20, "", false }, { kLongName21, "", false },
        { "Pat", "pat.jpg", false }, { "Joanne", "bad.jpg", false }, { "Lou", "gone.jpg", false } };
    qint64 t = 8000;
    for (const auto& o : others) {
        const QString name = QString::fromUtf8(o.name);
        _KikUser* user = o.group
            ? b.group(name, { ann })
            : b.user(name, QString(), *o.photo ? files.filePath(QString::fromLatin1(o.photo)) : QString());
        _KikChat* chat = b.chat(user, KikDataBuilder::at(t));
        b.message(chat, KikDataBuilder::at(t), QStringLiteral("hello from ") + name, false, o.group ? ann : nullptr);
        t -= 1000;
    }
    _KikChat* nobody = b.chat(nullptr, KikDataBuilder::at(t));
    b.message(nobody, KikDataBuilder::at(t), QStringLiteral("who is it"));
}

void tst_MainWindowMessages::cleanupTestCase()
{
    w.reset();
    env.stop();
}

void tst_MainWindowMessages::init()
{
    TestTools::run(QStringLiteral("rm"), { QStringLiteral("-rf"), g_localDbDir().absolutePath() });
    {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Talks")));
        const qint64 ann = b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com"));
        const qint64 bob = b.addUser(QStringLiteral("Bob"), QStringLiteral("bob_b1@talk.kik.com"));
        const qint64 c1 = b.addChat(ann, 1700000300000);
        const qint64 c2 = b.addChat(bob, 1700000500000);
        b.addMessage(c1, 1700000100000, QStringLiteral("a1"));
        b.addMessage(c1, 1700000200000, QStringLiteral("a2"), true);
        b.addMessage(c1, 1700000300000, QStringLiteral("a3"));
        b.addMessage(c2, 1700000400000, QStringLiteral("b1"));
        b.addMessage(c2, 1700000500000, QStringLiteral("b2"), true);
        b.writeThrow();
    }
    LocalDbFixture::LocalDbBuilder(g_localDbDir().absoluteFilePath(QStringLiteral("Empty"))).writeThrow();
    env.resetSwitches();
}

void tst_MainWindowMessages::cleanup()
{
    w.reset();
    env.resetSwitches();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_MainWindowMessages::build() { w = env.build(); }

// An iPhone with its chats, as the attach flow adds it; by default "Phone"
// with the chats of initTestCase.
void tst_MainWindowMessages::addPhone(const QString& name, KikData data)
{
    _IOSDeviceItemNode* phone
        = w->modelMain->addIOSDevice(WindowTestTools::phoneDevice(name, QStringLiteral("udid-") + name));
    phone->kikData = data.isNull() ? phoneData.data : data;
    w->modelMain->listChats(phone);
}

// "Devices", "Devices/Phone", "Devices/Phone/Ann", "Local Databases/Talks".
AbsTreeItemModel::_ItemNode* tst_MainWindowMessages::node(const QString& path) const
{
    AbsTreeItemModel::_ItemNode* n = nullptr;
    QList<AbsTreeItemModel::_ItemNode*> level = w->modelMain->topNodes;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        n = nullptr;
        for (AbsTreeItemModel::_ItemNode* c : level) {
            if (c->name == part)
                n = c;
        }
        if (!n)
            return nullptr;
        level = n->children;
    }
    return n;
}

void tst_MainWindowMessages::select(const QString& path)
{
    AbsTreeItemModel::_ItemNode* n = node(path);
    QVERIFY2(n, qPrintable(path));
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(n));
    QCOMPARE(current(), n);
}

AbsTreeItemModel::_ItemNode* tst_MainWindowMessages::current() const { return WindowTestTools::currentTreeNode(*w); }

QStringList tst_MainWindowMessages::listedBodies() const
{
    QStringList out;
    for (int row = 0; row < w->modelSms->rowCount(); ++row)
        out << static_cast<_KikMessage*>(w->modelSms->index(row, 0).internalPointer())->body;
    return out;
}

bool tst_MainWindowMessages::listedByTime(bool ascending) const
{
    const QList<_KikMessage*>& list = w->modelSms->messages;
    for (int i = 1; i < list.size(); ++i) {
        if (ascending ? list[i - 1]->ts >= list[i]->ts : list[i - 1]->ts <= list[i]->ts)
            return false;
    }
    return list.size() > 1;
}

void tst_MainWindowMessages::chatHeader_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name"); // lbChatName
    QTest::addColumn<int>("pictureWidth"); // 0: no picture
    QTest::addColumn<int>("count");

    QTest::newRow("whole source") << "Devices/Phone"
                                  << "All" << 0 << 11;
    QTest::newRow("person with a JPEG") << "Devices/Phone/Ann"
                                        << "Ann" << 32 << 4;
    QTest::newRow("PNG under a .jpg name") << "Devices/Phone/Pat"
                                           << "Pat" << 32 << 1;
    QTest::newRow("unreadable photo") << "Devices/Phone/Joanne"
                                      << "Joanne" << 0 << 1;
    QTest::newRow("missing photo") << "Devices/Phone/Lou"
                                   << "Lou" << 0 << 1;
    QTest::newRow("group") << "Devices/Phone/Crew"
                           << "Crew" << 0 << 1;
    QTest::newRow("20 characters whole") << QStringLiteral("Devices/Phone/") + QLatin1String(kLongName20)
                                         << QString::fromLatin1(kLongName20) << 0 << 1;
    QTest::newRow("21 characters shortened") << QStringLiteral("Devices/Phone/") + QLatin1String(kLongName21)
                                             << QStringLiteral("ABCDEFGHIJKLMNOPQ...") << 0 << 1;
    QTest::newRow("chat without user") << "Devices/Phone/Unknown"
                                       << "All" << 0 << 1;
}

void tst_MainWindowMessages::chatHeader()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(int, pictureWidth);
    QFETCH(int, count);
    build();
    addPhone();
    select(path);
    QCOMPARE(w->ui->lbChatName->text(), name);
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: %1").arg(count));
    QCOMPARE(w->modelSms->rowCount(), count);
    QCOMPARE(!w->ui->lbChatImg->isHidden(), pictureWidth > 0);
    if (pictureWidth > 0) {
        const QPixmap shown = w->ui->lbChatImg->pixmap();
        QCOMPARE(shown.width(), pictureWidth);
        QCOMPARE(shown.height(), 24); // 64x48 kept in proportion
    }
    AbsTreeItemModel::_ItemNode* n = current();
    _KikChat* chat = n->type == ITEMNODE_CHAT ? static_cast<_ChatSessionItemNode*>(n)->chat : nullptr;
    QCOMPARE(w->curChat, chat);
    if (chat)
        QCOMPARE(w->modelSms->messages.size(), chat->messages.size());
    if (count > 1)
        QVERIFY(listedByTime(true));
}

void tst_MainWindowMessages::chatNameAsWritten_data()
{
    // Display names come from the phone: markup in them is text.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("group");
    QTest::newRow("italic person") << "<i>Ivy</i>" << false;
    QTest::newRow("bold group") << "<b>Crew</b>" << true;
    QTest::newRow("an entity") << "Tom &amp; Jerry" << false;
    QTest::newRow("a comment") << "a<!--b-->c" << false;
}

void tst_MainWindowMessages::chatNameAsWritten()
{
    QFETCH(QString, name);
    QFETCH(bool, group);
    build();
    KikDataBuilder b;
    _KikUser* ann = b.user(QStringLiteral("Ann"));
    _KikUser* user = group ? b.group(name, { ann }) : b.user(name);
    _KikChat* chat = b.chat(user, KikDataBuilder::at(100));
    _KikMessage* m = b.message(chat, KikDataBuilder::at(100), QStringLiteral("hi"), false, group ? ann : nullptr);
    addPhone(QStringLiteral("Marked"), b.data);
    // By the node itself: a name may hold "/".
    AbsTreeItemModel::_ItemNode* phone = node(QStringLiteral("Devices/Marked"));
    QVERIFY(phone);
    QCOMPARE(phone->children.size(), 1);
    QCOMPARE(phone->children.first()->name, name);
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(phone->children.first()));

    QLabel* label = w->ui->lbChatName;
    QCOMPARE(label->text(), name);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // Laid out as written: as wide as every character of the name.
    QVERIFY2(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(name),
        qPrintable(QString::number(label->sizeHint().width())));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    saveScreenshot(w.get(), w->ui->webViewSMS, m,
        QStringLiteral("tst_MainWindowMessages-name-%1.png")
            .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
}

void tst_MainWindowMessages::rootsEmptyTheViews_data()
{
    QTest::addColumn<QString>("root");
    QTest::newRow("devices") << "Devices";
    QTest::newRow("local databases") << "Local Databases";
}

void tst_MainWindowMessages::rootsEmptyTheViews()
{
    QFETCH(QString, root);
    build();
    addPhone();
    select(QStringLiteral("Devices/Phone/Ann"));
    QCOMPARE(w->modelSms->rowCount(), 4);
    QVERIFY(!w->ui->lbChatImg->isHidden());
    select(root);
    QCOMPARE(w->modelSms->rowCount(), 0);
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: 0"));
    QCOMPARE(w->ui->lbChatName->text(), QString());
    QVERIFY(w->ui->lbChatImg->isHidden());
    QCOMPARE(w->curChat, nullptr);
}

// The database is read when first selected; once it has chats, a change on
// disk is not seen until something reads it again.
void tst_MainWindowMessages::localDbReadOnFirstSelectionOnly()
{
    build();
    AbsTreeItemModel::_ItemNode* talks = node(QStringLiteral("Local Databases/Talks"));
    QVERIFY(talks);
    QVERIFY(talks->children.isEmpty());
    ModalWatcher watcher;
    // Each read runs behind a progress dialog and shows no box.
    WindowTestTools::ProgressFormsShown forms;
    auto readsShown = [&watcher, &forms] {
        return forms.statuses.join(QLatin1Char('|'))
            + QStringLiteral(" boxes %1").arg(watcher.shown(ModalWatcher::Kind::MessageBox).size());
    };
    select(QStringLiteral("Local Databases/Talks"));
    QCOMPARE(readsShown(), QStringLiteral("Loading Talks... boxes 0"));
    QCOMPARE(talks->children.size(), 2);
    QVERIFY(w->ui->treeViewDS->isExpanded(w->modelMain->indexOfItemNode(talks)));
    QCOMPARE(w->modelSms->rowCount(), 5);
    QCOMPARE(listedBodies(), sl({ "a1", "a2", "a3", "b1", "b2" }));
    QCOMPARE(w->ui->lbChatName->text(), QStringLiteral("All"));
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: 5"));

    select(QStringLiteral("Local Databases/Talks/Bob"));
    QCOMPARE(listedBodies(), sl({ "b1", "b2" }));
    QCOMPARE(w->ui->lbChatName->text(), QStringLiteral("Bob"));

    const QString db = WindowTestTools::localDbPath(QStringLiteral("Talks"));
    TestTools::sqlite3Lines(db, QStringLiteral("delete from kik_chat_messages where message_id=1;"));
    select(QStringLiteral("Local Databases/Talks"));
    QCOMPARE(w->modelSms->rowCount(), 5);
    QCOMPARE(talks->children.size(), 2);
    QCOMPARE(readsShown(), QStringLiteral("Loading Talks... boxes 0"));

    // A database without chats never gets chat nodes: read on every selection.
    select(QStringLiteral("Local Databases/Empty"));
    QCOMPARE(w->modelSms->rowCount(), 0);
    QCOMPARE(w->ui->lbChatName->text(), QStringLiteral("All"));
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: 0"));
    QCOMPARE(readsShown(), QStringLiteral("Loading Talks...|Loading Empty... boxes 0"));
}

void tst_MainWindowMessages::brokenLocalDbTriedAgain()
{
    const QString folder = g_localDbDir().absoluteFilePath(QStringLiteral("Broken"));
    QVERIFY(QDir().mkpath(folder));
    const QString dbFile = WindowTestTools::localDbPath(QStringLiteral("Broken"));
    QVERIFY(TestTools::writeFile(dbFile, QByteArray("this is no database, only some text").repeated(200)));
    build();
    AbsTreeItemModel::_ItemNode* broken = node(QStringLiteral("Local Databases/Broken"));
    QVERIFY(broken);

    ModalWatcher watcher; // closes a box the switch was not told about
    WindowTestTools::ProgressFormsShown forms;
    Tips::setNextAnswer(QMessageBox::Ok);
    Tips::setNextAnswer(QMessageBox::Ok);
    select(QStringLiteral("Local Databases/Talks"));
    QCOMPARE(w->modelSms->rowCount(), 5);
    QVERIFY(Tips::answeredTexts().isEmpty());
    select(QStringLiteral("Local Databases/Broken"));
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QCOMPARE(Tips::answeredIcons(), QList<int> { QMessageBox::Critical });
    QVERIFY(broken->children.isEmpty());
    QCOMPARE(w->modelSms->rowCount(), 0);
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: 0"));
    QCOMPARE(w->curChat, nullptr);

    select(QStringLiteral("Local Databases"));
    select(QStringLiteral("Local Databases/Broken"));
    QCOMPARE(Tips::answeredTexts().size(), 2);
    QCOMPARE(Tips::answeredTexts()[1], Tips::answeredTexts()[0]);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QVERIFY(broken->children.isEmpty());

    // Mended on disk: the next selection reads it.
    QVERIFY(QFile::remove(dbFile));
    {
        LocalDbFixture::LocalDbBuilder b(folder);
        b.addMessage(b.addChat(b.addUser(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com")), 1700000000000),
            1700000000000, QStringLiteral("back"));
        b.writeThrow();
    }
    select(QStringLiteral("Local Databases"));
    select(QStringLiteral("Local Databases/Broken"));
    QCOMPARE(broken->children.size(), 1);
    QCOMPARE(listedBodies(), sl({ "back" }));
    QCOMPARE(Tips::answeredTexts().size(), 2);
    QVERIFY(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty());
    // Every read, the failed ones too, behind its progress dialog.
    QCOMPARE(forms.shown, 4);
    VERIFY_WATCHER_DONE(watcher);
}

// A descending Date indicator lists newest first; a click on "Contact" puts
// the indicator back on Date, ascending, and sorts oldest first; a click on
// "Date" turns it round.
void tst_MainWindowMessages::headerClicksSortByDate()
{
    build();
    addPhone();
    QHeaderView* header = w->ui->treeViewSMS->header();
    header->setSortIndicator(0, Qt::DescendingOrder);
    select(QStringLiteral("Devices/Phone"));
    QCOMPARE(w->modelSms->rowCount(), 11);
    QVERIFY(listedByTime(false));

    w->resize(1100, 700);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    auto clickSection = [header](int section) {
        const QPoint at(
            header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    clickSection(2);
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QVERIFY(listedByTime(true));
    // The chat header stays as it was.
    QCOMPARE(w->ui->lbChatName->text(), QStringLiteral("All"));
    QCOMPARE(w->ui->lbSMSCount->text(), QStringLiteral("Messages: 11"));

    clickSection(0);
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QVERIFY(listedByTime(false));

    saveScreenshot(
        w.get(), w->ui->webViewSMS, w->modelSms->messages.first(), QStringLiteral("tst_MainWindowMessages-list.png"));
}

// The Date column starts wide enough for every date and time it may list, in
// the window's own font and style; the user can still make it narrower, and
// what the user chose stays when another chat is listed.
void tst_MainWindowMessages::datesShowWhole()
{
    build();
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Dee")), KikDataBuilder::at(0));
    const QTime late(23, 59, 58);
    for (int month = 1; month <= 12; ++month) {
        b.message(chat, QDateTime(QDate(2024, month, 28), late, Qt::UTC), QStringLiteral("m"));
        b.message(chat, QDateTime(QDate(2099, month, 1), QTime(8, 0), Qt::UTC), QStringLiteral("m"));
    }
    b.message(chat, QDateTime(QDate(2023, 11, 14), QTime(22, 11, 5), Qt::UTC), QStringLiteral("m"));
    addPhone(QStringLiteral("Dates"), b.data);
    select(QStringLiteral("Devices/Dates/Dee"));
    QTreeView* view = w->ui->treeViewSMS;
    QCOMPARE(w->modelSms->rowCount(), 25);

    w->resize(1100, 700);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    saveScreenshot(
        w.get(), w->ui->webViewSMS, w->modelSms->messages.first(), QStringLiteral("tst_MainWindowMessages-dates.png"));

    // Each cell's text fits the room the style gives it beside the icon, as
    // the delegate paints it (the style elides what does not fit).
    QStyle* style = view->style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    PaintedOption delegate;
    for (int row = 0; row < w->modelSms->rowCount(); ++row) {
        const QModelIndex index = w->modelSms->index(row, 0);
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.font = view->font();
        option.fontMetrics = view->fontMetrics();
        option.rect = view->visualRect(index);
        delegate.initStyleOption(&option, index);
        QVERIFY(option.features & QStyleOptionViewItem::HasDecoration);
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
        const int room = textRect.width() - 2 * margin;
        QVERIFY2(option.fontMetrics.horizontalAdvance(option.text) <= room,
            qPrintable(QStringLiteral("%1 in %2 pixels").arg(option.text).arg(room)));
    }

    QHeaderView* header = view->header();
    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Interactive);
    header->resizeSection(0, 90);
    select(QStringLiteral("Devices/Dates"));
    select(QStringLiteral("Devices/Dates/Dee"));
    QCOMPARE(header->sectionSize(0), 90);
}

void tst_MainWindowMessages::searchMessages_data()
{
    QTest::addColumn<QString>("path"); // what is listed; Ann's: bar baz "FOO two" "Foo one"
    QTest::addColumn<int>("currentRow"); // -1: none
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<int>("foundRow"); // the current row afterwards
    QTest::addColumn<QString>("box"); // the information box; empty: none
    // With one row looked at on the window's thread, the rest in a job: true
    // when the job's dialog shows (nothing found in the first row looked at).
    QTest::addColumn<bool>("dialogInJob");
    QTest::addColumn<bool>("inJob");

    // Each case twice: at once, and with all but the first row in the job.
    auto add = [](const char* name, const QString& path, int currentRow, const char* keyword, int foundRow,
                   const char* box, bool dialog) {
        for (const bool inJob : { false, true }) {
            QTest::newRow(qPrintable(QLatin1String(name) + QLatin1String(inJob ? ", in a job" : "")))
                << path << currentRow << QString::fromUtf8(keyword) << foundRow << QString::fromUtf8(box) << dialog
                << inJob;
        }
    };
    const QString ann = QStringLiteral("Devices/Phone/Ann");
    add("no current row: from row 0", ann, -1, "foo", 2, "", true);
    add("after the current row", ann, 2, "foo", 3, "", false);
    add("wraps to row 0", ann, 3, "ba", 0, "", false);
    add("last row current: it is looked at last", ann, 3, "one", 3, "", true);
    add("current row looked at last", ann, 1, "baz", 1, "", true);
    add("trimmed, any case", ann, 0, "  fOO TWO  ", 2, "", true);
    add("no match, trimmed in the text", ann, 1, "  Qux  ", 1, "Find no Message with keyword Qux.", true);
    add("blank keyword does nothing", ann, 1, "   ", 1, "", false);
    add("nothing listed", QStringLiteral("Devices"), -1, "Foo", -1, "Can't find any Message.", false);
    // The summary's words: an emoji is "[EMOJI]", a camera message "[IMAGE]".
    // Eve's list: "plain words", "smile\u2714hi there", a camera message
    // "photo", "hi there " and a grinning face.
    const QString eve = QStringLiteral("Devices/Emoji/Eve");
    add("emoji as in the summary", eve, -1, "[emoji]", 1, "", true);
    add("across an emoji: its body matches, its summary not", eve, 0, "smile\xE2\x9C\x94hi", 0,
        "Find no Message with keyword smile\xE2\x9C\x94hi.", true);
    add("beside an emoji, next", eve, 1, "hi there", 3, "", true);
    add("camera message by its summary, wrapping", eve, 3, "[image]", 2, "", true);
    add("camera message's body is not its summary", eve, -1, "photo", -1, "Find no Message with keyword photo.", true);
}

void tst_MainWindowMessages::searchMessages()
{
    QFETCH(QString, path);
    QFETCH(int, currentRow);
    QFETCH(QString, keyword);
    QFETCH(int, foundRow);
    QFETCH(QString, box);
    QFETCH(bool, dialogInJob);
    QFETCH(bool, inJob);
    build();
    TestSwitches::get().searchInJobAbove = inJob ? 1 : 0;
    auto restoreLimit = qScopeGuard([] { TestSwitches::get().searchInJobAbove = 0; });
    addPhone();
    KikDataBuilder emoji;
    _KikChat* eve = emoji.chat(emoji.user(QStringLiteral("Eve")), KikDataBuilder::at(900));
    emoji.message(eve, KikDataBuilder::at(100), QStringLiteral("plain words"));
    emoji.message(eve, KikDataBuilder::at(200), QStringLiteral("smile\u2714hi there"));
    emoji.attachmentMessage(eve, KikDataBuilder::at(300), QStringLiteral("com.kik.ext.camera"), {})->body
        = QStringLiteral("photo");
    emoji.message(eve, KikDataBuilder::at(400), QStringLiteral("hi there ") + QString::fromUtf8("\xF0\x9F\x98\x80"));
    addPhone(QStringLiteral("Emoji"), emoji.data);
    select(path);
    if (currentRow >= 0)
        w->ui->treeViewSMS->setCurrentIndex(w->modelSms->indexOfPos(currentRow));
    ModalWatcher watcher; // closes a box the switch was not told about
    WindowTestTools::ProgressFormsShown forms;
    if (!box.isEmpty())
        Tips::setNextAnswer(QMessageBox::Ok);
    w->ui->txtSMSKeyword->setText(keyword);
    // Return in the field runs the search, as the button does.
    QTest::keyClick(w->ui->txtSMSKeyword, Qt::Key_Return);
    QVERIFY(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty());
    QCOMPARE(forms.shown, inJob && dialogInJob ? 1 : 0);
    QCOMPARE(forms.statuses, forms.shown ? QStringList { QStringLiteral("Searching messages...") } : QStringList());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), box.isEmpty() ? QStringList() : QStringList { box });
    // An information box, never an error or a warning.
    if (!box.isEmpty())
        QVERIFY(Tips::answeredIcons().first() != QMessageBox::Critical
            && Tips::answeredIcons().first() != QMessageBox::Warning);
    QCOMPARE(w->ui->treeViewSMS->currentIndex().row(), foundRow);
    if (foundRow >= 0) {
        const QModelIndexList rows = w->ui->treeViewSMS->selectionModel()->selectedRows(0);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().row(), foundRow);
    }
    VERIFY_WATCHER_DONE(watcher);
}

// A long search runs behind a progress dialog with a Cancel: a confirmed
// cancel ends it at its next stretch, leaves the current row as it was and
// shows no box.
void tst_MainWindowMessages::longSearchCancelled()
{
    build();
    TestSwitches::get().searchInJobAbove = 1;
    auto restoreLimit = qScopeGuard([] { TestSwitches::get().searchInJobAbove = 0; });
    addPhone();
    select(QStringLiteral("Devices/Phone/Ann"));
    w->ui->treeViewSMS->setCurrentIndex(w->modelSms->indexOfPos(0));
    // The job's first stretch waits until the cancel has been confirmed.
    QSemaphore confirmed;
    std::atomic<int> stretches { 0 };
    TestSwitches::get().stretchObserver = [&](qsizetype) {
        if (stretches++ == 0)
            confirmed.tryAcquire(1, 60000);
    };
    auto restore = qScopeGuard([] { TestSwitches::get().stretchObserver = nullptr; });
    ModalWatcher watcher;
    bool cancelShown = false;
    QString screenshot;
    watcher.answerWhen(
        ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"),
        ModalWatcher::statusIs(QStringLiteral("Searching messages...")),
        [&](QWidget* form) {
            screenshot = WindowTestTools::saveScreenshot(form->window(), QStringLiteral("search-progress.png"));
            auto* cancel = form->findChild<QPushButton*>(QStringLiteral("btnCancel"));
            cancelShown = cancel && cancel->isVisible() && cancel->isEnabled();
            if (cancel)
                cancel->click();
            confirmed.release();
        },
        QStringLiteral("cancel the search"));
    Tips::setNextAnswer(QMessageBox::Yes); // the cancel question
    w->ui->txtSMSKeyword->setText(QStringLiteral("foo")); // row 2 holds it
    QTest::keyClick(w->ui->txtSMSKeyword, Qt::Key_Return);
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY(cancelShown);
    VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Are You Sure You Want To Cancel?") });
    QCOMPARE(stretches.load(), 1);
    QCOMPARE(w->ui->treeViewSMS->currentIndex().row(), 0);
    if (!screenshot.isEmpty())
        qInfo("screenshot: %s", qPrintable(screenshot));
}

// A row found far down a long list is made current without the view sizing
// every row above it: a list of a million messages froze the window for
// seconds on each search.
void tst_MainWindowMessages::searchFarDownSizesFewRows()
{
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Ann")), KikDataBuilder::at(20000));
    const int rows = 5000;
    for (int i = 0; i < rows; ++i)
        b.message(chat, KikDataBuilder::at(i), i == rows - 1 ? QStringLiteral("the needle") : QStringLiteral("hay"));
    build();
    w->resize(1000, 700);
    w->show(); // a hidden view works out no region for its selection
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    addPhone(QStringLiteral("Long"), b.data);
    select(QStringLiteral("Devices/Long"));
    QCOMPARE(w->modelSms->rowCount(), rows);

    // Counts the rows the view asks the size of, from here on.
    class CountingDelegate : public QStyledItemDelegate
    {
    public:
        using QStyledItemDelegate::QStyledItemDelegate;
        QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
        {
            sized.insert(index.row());
            return QStyledItemDelegate::sizeHint(option, index);
        }
        mutable QSet<int> sized;
    };
    auto* counting = new CountingDelegate(w->ui->treeViewSMS);
    w->ui->treeViewSMS->setItemDelegate(counting);
    w->ui->txtSMSKeyword->setText(QStringLiteral("needle"));
    QTest::keyClick(w->ui->txtSMSKeyword, Qt::Key_Return);
    QCOMPARE(w->ui->treeViewSMS->currentIndex().row(), rows - 1);
    QCoreApplication::processEvents(); // the scroll and the paint of the found row
    QVERIFY2(counting->sized.size() < 100, qPrintable(QString::number(counting->sized.size())));
}

void tst_MainWindowMessages::searchContacts_data()
{
    QTest::addColumn<QString>("path"); // the current node; chats: Ann Crew ... Pat Joanne Lou Unknown
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QString>("found"); // the current node afterwards
    QTest::addColumn<QString>("box");

    QTest::newRow("source: its first match") << "Devices/Phone"
                                             << "ann"
                                             << "Devices/Phone/Ann"
                                             << "";
    QTest::newRow("chat: the next match") << "Devices/Phone/Ann"
                                          << "ANN"
                                          << "Devices/Phone/Joanne"
                                          << "";
    QTest::newRow("chat: wraps") << "Devices/Phone/Joanne"
                                 << "ann"
                                 << "Devices/Phone/Ann"
                                 << "";
    QTest::newRow("only the current chat matches") << "Devices/Phone/Crew"
                                                   << "crew"
                                                   << "Devices/Phone/Crew"
                                                   << "";
    QTest::newRow("trimmed, any case") << "Devices/Phone"
                                       << "  pAT  "
                                       << "Devices/Phone/Pat"
                                       << "";
    QTest::newRow("no match") << "Devices/Phone/Pat"
                              << "  Zed  "
                              << "Devices/Phone/Pat"
                              << "Find no contact with keyword Zed.";
    QTest::newRow("a database without chats") << "Local Databases/Empty"
                                              << "ann"
                                              << "Local Databases/Empty"
                                              << "Find no contact with keyword ann.";
    QTest::newRow("root does nothing") << "Devices"
                                       << "ann"
                                       << "Devices"
                                       << "";
    QTest::newRow("blank keyword does nothing") << "Devices/Phone"
                                                << "  "
                                                << "Devices/Phone"
                                                << "";
}

void tst_MainWindowMessages::searchContacts()
{
    QFETCH(QString, path);
    QFETCH(QString, keyword);
    QFETCH(QString, found);
    QFETCH(QString, box);
    build();
    addPhone();
    select(path);
    ModalWatcher watcher; // closes a box the switch was not told about
    if (!box.isEmpty())
        Tips::setNextAnswer(QMessageBox::Ok);
    w->ui->txtHandleKeyword->setText(keyword);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::mouseClick(w->ui->btnSearchHandle, Qt::LeftButton); // reacts on press
    QVERIFY(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), box.isEmpty() ? QStringList() : QStringList { box });
    AbsTreeItemModel::_ItemNode* expected = node(found);
    QCOMPARE(current(), expected);
    // The found chat is listed through the selection.
    if (expected->type == ITEMNODE_CHAT) {
        QCOMPARE(w->curChat, static_cast<_ChatSessionItemNode*>(expected)->chat);
        QCOMPARE(w->ui->lbChatName->text(), expected->name);
    }
    VERIFY_WATCHER_DONE(watcher);
}

// Rows 0 to 49 are page 1 of the bubbles: row 60 turns to page 2, row 70 then
// only scrolls.
void tst_MainWindowMessages::rowOnAnotherPageTurnsThePage()
{
    build();
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Max")), KikDataBuilder::at(100000));
    for (int i = 0; i < 120; ++i)
        b.message(chat, KikDataBuilder::at(i * 100), QStringLiteral("line %1").arg(i), i % 2 == 0);
    addPhone(QStringLiteral("Long"), b.data);

    QWebEngineView* view = w->ui->webViewSMS;
    QSignalSpy loads(view, &QWebEngineView::loadFinished);
    select(QStringLiteral("Devices/Long/Max"));
    QTRY_VERIFY_WITH_TIMEOUT(loads.size() >= 1, 20000);
    const QList<_KikMessage*> rows = w->modelSms->messages;
    QCOMPARE(rows.size(), 120);
    QString html = pageHtml(view);
    QVERIFY(html.contains(anchorOf(rows[0])));
    QVERIFY(html.contains(anchorOf(rows[49])));
    QVERIFY(!html.contains(anchorOf(rows[60])));

    loads.clear();
    w->ui->treeViewSMS->setCurrentIndex(w->modelSms->indexOfPos(60));
    QTRY_VERIFY_WITH_TIMEOUT(loads.size() >= 1, 20000);
    html = pageHtml(view);
    QVERIFY(html.contains(anchorOf(rows[60])));
    QVERIFY(html.contains(anchorOf(rows[50])));
    QVERIFY(!html.contains(anchorOf(rows[49])));
    QCOMPARE(w->bubbleViewMgr.currentPage(), 2);
    QCOMPARE(w->bubbleViewMgr.anchor(), QStringLiteral("sms_%1").arg(rows[60]->id));

    w->resize(1100, 700);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    saveScreenshot(w.get(), view, rows[60], QStringLiteral("tst_MainWindowMessages-page2.png"));

    // The same page: nothing is loaded again. The engine tells of a load only
    // later, from its own process; the bubble view counts the loads it begins.
    loads.clear();
    const int begun = w->bubbleViewMgr.loadsBegun();
    w->ui->treeViewSMS->setCurrentIndex(w->modelSms->indexOfPos(70));
    WindowTestTools::deliverPostedEvents();
    QCOMPARE(w->bubbleViewMgr.loadsBegun(), begun);
    QCOMPARE(loads.size(), 0);
    QCOMPARE(pageHtml(view), html);
    QCOMPARE(w->bubbleViewMgr.currentPage(), 2);
    QCOMPARE(w->bubbleViewMgr.anchor(), QStringLiteral("sms_%1").arg(rows[70]->id));

    // Back on page 1 through a search.
    w->ui->txtSMSKeyword->setText(QStringLiteral("line 3"));
    w->ui->treeViewSMS->setCurrentIndex(QModelIndex());
    QTest::keyClick(w->ui->txtSMSKeyword, Qt::Key_Return);
    QCOMPARE(w->ui->treeViewSMS->currentIndex().row(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(loads.size() >= 1, 20000);
    QVERIFY(pageHtml(view).contains(anchorOf(rows[3])));
}

// Whatever kind of node is clicked, and whichever way its list came about
// (read behind a progress dialog, sorted behind one, listed again), the
// bubble view ends on page 1 of the message list's own list, in its order.
void tst_MainWindowMessages::sourceShownInBubbles_data()
{
    QTest::addColumn<QStringList>("before"); // clicked first, in order
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<int>("sortInJobAbove"); // 0: the program's limit
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("dialogs"); // progress dialogs over all the clicks

    QTest::newRow("iPhone") << QStringList() << "Devices/Phone" << false << 0 << 11 << 0;
    QTest::newRow("iPhone newest first") << QStringList() << "Devices/Phone" << true << 0 << 11 << 0;
    QTest::newRow("iPhone chat") << sl({ "Devices/Phone" }) << "Devices/Phone/Ann" << false << 0 << 4 << 0;
    QTest::newRow("iPhone chat sorted behind a dialog") << QStringList() << "Devices/Phone/Ann" << false << 1 << 4 << 1;
    QTest::newRow("database first selection") << QStringList() << "Local Databases/Talks" << false << 0 << 5 << 1;
    QTest::newRow("database first selection after an iPhone")
        << sl({ "Devices/Phone" }) << "Local Databases/Talks" << false << 0 << 5 << 1;
    QTest::newRow("database selected again")
        << sl({ "Local Databases/Talks", "Local Databases" }) << "Local Databases/Talks" << false << 0 << 5 << 1;
    QTest::newRow("database chat") << sl({ "Local Databases/Talks" }) << "Local Databases/Talks/Bob" << false << 0 << 2
                                   << 1;
    QTest::newRow("database of three pages") << QStringList() << "Local Databases/Pages" << false << 0 << 120 << 1;
    QTest::newRow("database of three pages newest first")
        << QStringList() << "Local Databases/Pages" << true << 0 << 120 << 1;
    QTest::newRow("database of three pages selected again")
        << sl({ "Local Databases/Pages", "Local Databases/Talks" }) << "Local Databases/Pages" << true << 0 << 120 << 2;
    QTest::newRow("database chat of two pages sorted behind a dialog")
        << sl({ "Local Databases/Pages" }) << "Local Databases/Pages/Cy" << false << 1 << 80 << 2;
}

void tst_MainWindowMessages::sourceShownInBubbles()
{
    QFETCH(QStringList, before);
    QFETCH(QString, path);
    QFETCH(bool, descending);
    QFETCH(int, sortInJobAbove);
    QFETCH(int, count);
    QFETCH(int, dialogs);
    {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Pages")));
        const qint64 cy
            = b.addChat(b.addUser(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com")), 1700900000000);
        const qint64 di
            = b.addChat(b.addUser(QStringLiteral("Di"), QStringLiteral("di_d1@talk.kik.com")), 1700800000000);
        // Two chats, Cy with two of every three messages, two minutes apart.
        for (int i = 0; i < 120; ++i)
            b.addMessage(
                i % 3 ? cy : di, 1700000000000 + qint64(i) * 120000, QStringLiteral("page line %1").arg(i), i % 2 == 0);
        b.writeThrow();
    }
    TestSwitches::get().sortInJobAbove = sortInJobAbove;
    build();
    addPhone();
    w->ui->treeViewSMS->header()->setSortIndicator(0, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    w->resize(1100, 700);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    ModalWatcher watcher; // no box is expected
    WindowTestTools::ProgressFormsShown forms;
    QTreeView* tree = w->ui->treeViewDS;
    auto click = [&](const QString& p) {
        AbsTreeItemModel::_ItemNode* n = node(p);
        QVERIFY2(n, qPrintable(p));
        const QModelIndex index = w->modelMain->indexOfItemNode(n);
        tree->scrollTo(index);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
        QCOMPARE(current(), n);
    };
    for (const QString& p : before)
        click(p);
    click(path);
    QCOMPARE(forms.shown, dialogs);

    const QList<_KikMessage*> listed = w->modelSms->messages;
    QCOMPARE(listed.size(), count);
    QVERIFY(listedByTime(!descending));
    QCOMPARE(w->bubbleViewMgr.pageCount(), (count + 49) / 50);
    QCOMPARE(w->bubbleViewMgr.currentPage(), 1);
    QList<qint64> expected;
    for (int i = 0; i < qMin(count, 50); ++i)
        expected << listed.at(i)->id;

    // The page the engine ends on once its loads are over.
    QWebEngineView* view = w->ui->webViewSMS;
    QString html;
    const bool shown = QTest::qWaitFor(
        [&] {
            html = pageHtml(view);
            return !view->page()->isLoading() && html.contains(anchorOf(listed.first()));
        },
        30000);
    QVERIFY2(shown, qPrintable(html.left(2000)));
    QCOMPARE(bubbleIds(html), expected);
    QCOMPARE(html.contains(QLatin1String("/next_page")), count > 50);
    QVERIFY(!html.contains(QLatin1String("/pre_page")));
    saveScreenshot(w.get(), view, listed.first(),
        QStringLiteral("tst_MainWindowMessages-source-%1.png")
            .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
    VERIFY_WATCHER_DONE(watcher);
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindowMessages t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindowMessages.moc"
