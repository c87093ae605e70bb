// The daily requests to the maker's web service against a loopback server,
// their replies, the site pages and the About dialog.
#include "app/AboutUsForm.h"
#include "app/DailyCheck.h"
#include "app/MainWindow.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "resources/Catalogue.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_AboutUsForm.h"

#include <unistd.h>

#include <QDateTime>
#include <QGraphicsView>
#include <QLabel>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

// Runs the main window against a loopback HTTP server and checks its two daily requests, what the
// replies change on disk and on screen, the pages its slots open and the About dialog. The fake
// environment and the server start once; init then removes the stored files and clears the
// recorded URLs, exit codes and answers before each test or data row. A case writes its files and
// fills the answers map first, because building the window is what sends the requests. Afterwards
// it compares files, server requests, opened URLs and exit codes, and cleanup destroys the window.
const QByteArray kPid = "5E0C1A9B3F7D24E68C0B4A2F9D1E6C83";
// These paths include the query string and serve both as keys of the answers map and as the
// expected requests. A request with another query would find no entry and get the default
// response.
const QByteArray kCheckPath = "/sms_check_update.php?pid=" + kPid + "&ver=22&q=1";
const QByteArray kAdvPath = "/adv.php?pid=" + kPid;

QString dataFile(const char* name) { return g_dataSaveDir().absoluteFilePath(QString::fromLatin1(name)); }

// 2 * 86,400 = 172,800 seconds back, a full day beyond the limit that due() checks, so a file with
// this time makes the requests due.
QByteArray oldTime() { return QByteArray::number(QDateTime::currentSecsSinceEpoch() - 2 * 86400); }

// A request the window makes is a reply its manager holds from the call on,
// before anything reaches the server; the daily requests go out from the
// constructor or not at all.
bool noRequestMade(const MainWindow& w)
{
    return w.checkVersionClient.findChildren<QNetworkReply*>().isEmpty()
        && w.advLinkClient.findChildren<QNetworkReply*>().isEmpty();
}

} // namespace

class tst_MainWindowWeb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void due_data();
    void due();
    void sentOrNot_data();
    void sentOrNot();
    void updateReply_data();
    void updateReply();
    void advertReply_data();
    void advertReply();
    void serverNeverAnswers();
    void noHost();
    void pages();
    void about();

private:
    // Builds the window, which sends the requests when they are due, and
    // waits until both replies are handled.
    void buildAndWait(int replies = 2);

    // Members are destroyed in reverse order, so env outlives the server and the window, as it
    // does in cleanupTestCase.
    WindowTestTools::FakeWindowEnv env;
    std::unique_ptr<LoopbackHttpServer> server;
    std::unique_ptr<MainWindow> w;
    // Codes the window passed to the exit function that init installs. They are recorded so that
    // the test process keeps running.
    QList<int> exits;
    QMap<QByteArray, LoopbackHttpServer::Response> answers; // by path
};

void tst_MainWindowWeb::initTestCase()
{
    using Env = WindowTestTools::FakeWindowEnv;
    const QString error = env.start(Env::Catalogue | Env::OpenerRecorder);
    // A failure here keeps Qt Test from running the test functions, which need both env and the
    // server created next.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    server = std::make_unique<LoopbackHttpServer>();
}

void tst_MainWindowWeb::cleanupTestCase()
{
    // The window goes first because it still uses the server and the environment.
    w.reset();
    server.reset();
    env.stop();
}

void tst_MainWindowWeb::init()
{
    env.resetSwitches();
    // Set after the reset, so that the reset cannot undo it. The lambda returns, so code behind an
    // exit call goes on running here.
    TestSwitches::get().exitFunction = [this](int code) { exits.append(code); };
    AppSettings::setWebServiceHost(server->hostSetting());
    // With no stored time the requests are due. A case that wants them held back has to write a
    // recent time itself or clear the host.
    QFile::remove(dataFile("last-check-version-time"));
    QFile::remove(dataFile("last-adv"));
    env.opened->urls.clear();
    exits.clear();
    answers.clear();
    server->clearRequests();
    // The map is read when a request arrives, so a case can fill it after init, as long as it does
    // so before the window is built. A path without an entry gets a default response.
    server->setHandler(
        [this](const LoopbackHttpServer::Request& r) { return answers.value(r.path, LoopbackHttpServer::Response()); });
}

void tst_MainWindowWeb::cleanup()
{
    // The window goes before the check on the fake device, so that the check sees the state after
    // the window's own teardown.
    w.reset();
    env.resetSwitches();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_MainWindowWeb::buildAndWait(int replies)
{
    w = std::make_unique<MainWindow>();
    WindowTestTools::holdStartTip(*w);
    // The replies need the event loop, so none has come before the spies are there.
    QSignalSpy check(&w->checkVersionClient, &QNetworkAccessManager::finished);
    QSignalSpy adv(&w->advLinkClient, &QNetworkAccessManager::finished);
    QVERIFY(env.waitSubscribed(*w));
    // Counts the finished replies of both managers together. A reply that ends in an error emits
    // finished too, so the 404 row also reaches two.
    QVERIFY(QTest::qWaitFor([&] { return check.count() + adv.count() >= replies; }, 20000));
    WindowTestTools::deliverPostedEvents(); // the window's slots ran before the spies; their deleteLater
}

void tst_MainWindowWeb::due_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("due");
    const qint64 now = 1700000000;
    // The age must exceed a day. With now at 1,700,000,000 a stored 1,699,913,600 is exactly
    // 86,400 s old and not due, while 1,699,913,599 is due.
    QTest::newRow("86,400 s") << QByteArray::number(now - 86400) << false;
    QTest::newRow("86,401 s") << QByteArray::number(now - 86401) << true;
    QTest::newRow("1 s") << QByteArray::number(now - 1) << false;
    QTest::newRow("0") << QByteArray("0") << true;
    // Content that is no number counts as due, like an empty file, so a damaged file cannot hold
    // the requests back.
    QTest::newRow("abc") << QByteArray("abc") << true;
    QTest::newRow("empty") << QByteArray() << true;
    // A time ahead of the clock is due as well. Otherwise a clock that was set back would stop the
    // requests until it caught up.
    QTest::newRow("future") << QByteArray::number(now + 10) << true;
    // The explicit length 3 keeps the NUL and the two letters after it; without it the array would
    // end at the NUL and be empty. The number before the NUL is what counts, and it is 10 s old.
    QTest::newRow("before a NUL") << QByteArray::number(now - 10) + QByteArray("\0zz", 3) << false;
}

void tst_MainWindowWeb::due()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, due);
    // The current time is passed in, so the rows at the limit do not depend on the real clock.
    QCOMPARE(dailyRequestsDue(stored, 1700000000), due);
}

void tst_MainWindowWeb::sentOrNot_data()
{
    QTest::addColumn<QByteArray>("stored"); // "<missing>": no file
    QTest::addColumn<bool>("sent");
    // The window compares with the real clock, so the rows keep at least an hour's distance from
    // where the answer changes. The exact limit is left to due().
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QTest::newRow("an hour old") << QByteArray::number(now - 3600) << false;
    QTest::newRow("two days old") << oldTime() << true;
    QTest::newRow("0") << QByteArray("0") << true;
    QTest::newRow("abc") << QByteArray("abc") << true;
    QTest::newRow("future") << QByteArray::number(now + 3600) << true;
    QTest::newRow("missing") << QByteArray("<missing>") << true;
}

void tst_MainWindowWeb::sentOrNot()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, sent);
    // For the marker nothing is written, and init has already removed the file.
    if (stored != "<missing>")
        QVERIFY(TestTools::writeFile(dataFile("last-check-version-time"), stored));
    if (!sent) {
        // buildAndWait is no use here, as it would wait for replies that never come. Waiting for
        // the subscription gives the window time to start up before the checks.
        w = std::make_unique<MainWindow>();
        WindowTestTools::holdStartTip(*w);
        QVERIFY(env.waitSubscribed(*w));
        QVERIFY(noRequestMade(*w));
        QCOMPARE(server->requestCount(), 0);
        // The stored time must stay as it was, since a window that sent nothing has no check to
        // record.
        QCOMPARE(TestTools::readFile(dataFile("last-check-version-time")), stored);
        return;
    }
    buildAndWait();
    const QList<LoopbackHttpServer::Request> got = server->requests();
    QCOMPARE(got.size(), 2);
    // A set, because the two requests come from separate managers and may arrive in either order.
    // Together with the size of 2 it proves that each path was asked once.
    QSet<QByteArray> paths;
    for (const auto& r : got) {
        QCOMPARE(r.method, QByteArray("GET"));
        paths.insert(r.path);
    }
    QCOMPARE(paths, (QSet<QByteArray> { kCheckPath, kAdvPath }));
    // An empty reply with status 200 completes the check: the time is stored.
    const qint64 stamp = TestTools::readFile(dataFile("last-check-version-time")).toLongLong();
    // The 600 s leave room for a slow machine. A missing file reads as "<missing>", which converts
    // to 0 and fails here.
    QVERIFY(qAbs(stamp - QDateTime::currentSecsSinceEpoch()) < 600);
}

void tst_MainWindowWeb::updateReply_data()
{
    QTest::addColumn<bool>("storedBefore");
    QTest::addColumn<QString>("press"); // a button's text, or "Escape"
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<bool>("download"); // opened and ended
    QTest::addColumn<bool>("timeWritten");

    const QString obsolete = QStringLiteral("This version of Vellomarine software has become obsolete. Please download "
                                            "the latest version to install on your computer.");
    const QString newer
        = QStringLiteral("A new version of Vellomarine Pardolex for Linux is available. To support your "
                         "phone, please download the latest version.");
    // Without a stored time the box calls the version obsolete and has a single button.
    // Downloading leaves the time unwritten, so the next start checks again.
    QTest::newRow("first check, Download") << false << "Download" << obsolete << true << false;
    // On the box with one button Escape counts as that button: the download opens and the program
    // ends.
    QTest::newRow("first check, Escape") << false << "Escape" << obsolete << true << false;
    QTest::newRow("Download now") << true << "Download now" << newer << true << false;
    // Putting it off stores the time, which keeps the next check back for a day. Escape on the box
    // with two buttons does the same.
    QTest::newRow("Download later") << true << "Download later" << newer << false << true;
    QTest::newRow("Escape") << true << "Escape" << newer << false << true;
}

void tst_MainWindowWeb::updateReply()
{
    QFETCH(bool, storedBefore);
    QFETCH(QString, press);
    QFETCH(QString, boxText);
    QFETCH(bool, download);
    QFETCH(bool, timeWritten);

    // Two days old, so the request is still sent although a time is stored.
    const QByteArray old = oldTime();
    if (storedBefore)
        QVERIFY(TestTools::writeFile(dataFile("last-check-version-time"), old));
    LoopbackHttpServer::Response r;
    // The body is the download address itself. QUrl lowercases the scheme when it parses, so the
    // comparison below accepts either case there, but the path must keep its capitals.
    r.body = "HTTP://127.0.0.1/Get-It.dmg";
    answers[kCheckPath] = r;

    ModalWatcher watcher;
    QStringList buttons;
    // Runs while the box is up, since its window flags and parent have to be read from the live
    // widget.
    auto inspect = [&](QWidget* box) {
        buttons = watcher.shown().isEmpty() ? QStringList() : watcher.shown().last().buttons;
        QVERIFY(box->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(!box->parentWidget());
    };
    // The answer has to be queued before buildAndWait, because the box comes up while that waits
    // for the replies.
    if (press == QStringLiteral("Escape"))
        watcher.pressKey(Qt::Key_Escape, inspect);
    else
        watcher.pressButton(press, inspect);
    buildAndWait();
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    const auto boxes = watcher.shown(ModalWatcher::Kind::MessageBox);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, boxText);
    QCOMPARE(boxes[0].title, QStringLiteral("Vellomarine Pardolex for Linux"));
    const QStringList expectedButtons = storedBefore
        ? QStringList { QStringLiteral("Download now"), QStringLiteral("Download later") }
        : QStringList { QStringLiteral("Download") };
    QCOMPARE(boxes[0].buttons, expectedButtons);
    const QList<QUrl> expectedOpened
        = download ? QList<QUrl> { QUrl(QStringLiteral("HTTP://127.0.0.1/Get-It.dmg")) } : QList<QUrl>();
    QCOMPARE(env.opened->urls, expectedOpened);
    // One exit with code 0 after a download, and no exit call otherwise.
    QCOMPARE(exits, download ? QList<int> { 0 } : QList<int>());
    const QByteArray now = TestTools::readFile(dataFile("last-check-version-time"));
    if (timeWritten)
        QVERIFY2(now != old && qAbs(now.toLongLong() - QDateTime::currentSecsSinceEpoch()) < 600, now.constData());
    else
        QCOMPARE(now, storedBefore ? old : QByteArray("<missing>"));
}

void tst_MainWindowWeb::advertReply_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("chunk"); // bytes per piece, 0: at once
    QTest::addColumn<QString>("shown"); // empty: unchanged

    // The form in which an accepted link is shown and stored: the address and the plain text are
    // kept, and the style is the window's own. All accepted rows end in this same string.
    const QString styled
        = QStringLiteral("<a style=\"color:#FF8B00;text-decoration:none;\" href=\"http://h/x\">Go</a>");
    QTest::newRow("capital A") << 200 << QByteArray("<A href=\"http://h/x\">Go</a>") << 0 << styled;
    // The body is 27 bytes long and arrives in nine pieces of 3, so it must be put together before
    // it is parsed.
    QTest::newRow("in pieces") << 200 << QByteArray("<a href=\"http://h/x\">Go</a>") << 3 << styled;
    // The javascript link is passed over and the next one taken. Its onclick is dropped and
    // "G<i>o</i>" becomes "Go", which gives the same result as the plain rows.
    QTest::newRow("javascript first, markup")
        << 200
        << QByteArray(
               "<a href=\"javascript:alert(1)\">Bad</a><b>x</b><a href=\"http://h/x\" onclick=\"y()\">G<i>o</i></a>")
        << 0 << styled;
    QTest::newRow("only javascript") << 200 << QByteArray("<a href=\"javascript:alert(1)\">Bad</a>") << 0 << QString();
    // The link itself is the accepted one, but text stands before it, so the whole reply is
    // ignored.
    QTest::newRow("not a link") << 200 << QByteArray("hello <a href=\"http://h/x\">Go</a>") << 0 << QString();
    // The body that is accepted with status 200 changes nothing with 404.
    QTest::newRow("404") << 404 << QByteArray("<a href=\"http://h/x\">Go</a>") << 0 << QString();
}

void tst_MainWindowWeb::advertReply()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, chunk);
    QFETCH(QString, shown);

    // Already in the styled form, so in rows that change nothing the label must show exactly this
    // text from the file.
    const QByteArray before = "<a style=\"color:#FF8B00;text-decoration:none;\" href=\"http://old/\">Old</a>";
    QVERIFY(TestTools::writeFile(dataFile("last-adv"), before));
    // A second name for the old file: a new link replaces the file whole (a new
    // file renamed over it), so the old one keeps its text.
    const QString oldFile = dataFile("last-adv.old");
    // link() fails if the new name exists, and init does not remove this file, so the one left by
    // the previous row has to go first.
    QFile::remove(oldFile);
    QVERIFY(::link(QFile::encodeName(dataFile("last-adv")).constData(), QFile::encodeName(oldFile).constData()) == 0);
    LoopbackHttpServer::Response r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Not Found";
    r.body = body;
    r.chunkSize = chunk;
    answers[kAdvPath] = r;
    buildAndWait();
    const QString expected = shown.isEmpty() ? QString::fromUtf8(before) : shown;
    // The label and the file must hold the same text, so that the next start shows what this one
    // did.
    QCOMPARE(w->lbAdvLink->text(), expected);
    QCOMPARE(TestTools::readFile(dataFile("last-adv")), expected.toUtf8());
    QCOMPARE(TestTools::readFile(oldFile), before);
}

void tst_MainWindowWeb::serverNeverAnswers()
{
    LoopbackHttpServer::Response never;
    never.neverAnswer = true;
    answers[kCheckPath] = never;
    answers[kAdvPath] = never;
    QVERIFY(TestTools::writeFile(dataFile("last-adv"), "<a href=\"http://old/\">Old</a>"));
    // Short, so that the case is; the answering cases keep the default, which
    // a loaded machine never reaches.
    TestSwitches::get().requestTimeLimitMs = 1500;
    w = std::make_unique<MainWindow>();
    WindowTestTools::holdStartTip(*w);
    // The replies need the event loop, so none has come before the spies are there.
    QSignalSpy check(&w->checkVersionClient, &QNetworkAccessManager::finished);
    QSignalSpy adv(&w->advLinkClient, &QNetworkAccessManager::finished);
    QVERIFY(env.waitSubscribed(*w));
    // The time limit ends both; nothing is written.
    QVERIFY(QTest::qWaitFor([&] { return check.count() == 1 && adv.count() == 1; }, 20000));
    QCOMPARE(server->requestCount(), 2);
    QCOMPARE(TestTools::readFile(dataFile("last-check-version-time")), QByteArray("<missing>"));
    QCOMPARE(TestTools::readFile(dataFile("last-adv")), QByteArray("<a href=\"http://old/\">Old</a>"));
}

void tst_MainWindowWeb::noHost()
{
    // Replaces the host that init set. No time is stored, so the requests would be due, and the
    // absent host alone holds them back.
    AppSettings::setWebServiceHost(QString());
    w = std::make_unique<MainWindow>();
    WindowTestTools::holdStartTip(*w);
    QVERIFY(env.waitSubscribed(*w));
    // The slots are called by name through the meta-object, which works whatever their access.
    // invokeMethod returns false for an unknown name, so a renamed slot fails the test.
    for (const char* slot : { "miCheckUpdate", "miHelp", "miFeedback", "miHome" })
        QVERIFY(QMetaObject::invokeMethod(w.get(), slot));
    QVERIFY(noRequestMade(*w));
    QCOMPARE(server->requestCount(), 0);
    QCOMPARE(env.opened->urls, QList<QUrl>());
    QVERIFY(!QFile::exists(dataFile("last-check-version-time")));
}

void tst_MainWindowWeb::pages()
{
    // A time stored just now means the daily requests are not due, so any request the server
    // counts would come from the slots called below.
    QVERIFY(TestTools::writeFile(
        dataFile("last-check-version-time"), QByteArray::number(QDateTime::currentSecsSinceEpoch())));
    w = std::make_unique<MainWindow>();
    WindowTestTools::holdStartTip(*w);
    QVERIFY(env.waitSubscribed(*w));
    for (const char* slot : { "miCheckUpdate", "miHelp", "miFeedback", "miHome" })
        QVERIFY(QMetaObject::invokeMethod(w.get(), slot));
    const QString base = QStringLiteral("http://") + server->hostSetting();
    // The addresses stand in the order in which the slots were called. The update page shares its
    // path with the daily check but ends in sys=macx instead of q=1.
    QCOMPARE(env.opened->urls,
        (QList<QUrl> { QUrl(base + QStringLiteral("/sms_check_update.php?pid=") + QString::fromLatin1(kPid)
                           + QStringLiteral("&ver=22&sys=macx")),
            QUrl(base + QStringLiteral("/pardolex-for-mac/help.html")), QUrl(base + QStringLiteral("/support.html")),
            QUrl(base + QStringLiteral("/pardolex-for-mac.html")) }));
    QCOMPARE(server->requestCount(), 0); // the update page is opened, not asked
}

void tst_MainWindowWeb::about()
{
    // Keeps the daily requests back, so that no update box can come between the watcher and the
    // About dialog.
    QVERIFY(TestTools::writeFile(
        dataFile("last-check-version-time"), QByteArray::number(QDateTime::currentSecsSinceEpoch())));
    w = std::make_unique<MainWindow>();
    WindowTestTools::holdStartTip(*w);
    QVERIFY(env.waitSubscribed(*w));
    ModalWatcher watcher;
    QString title, product, copyright, home;
    int pictureHeight = 0;
    // Tells afterwards that the callback ran. It is compared with null and not dereferenced, as
    // the form may be gone by then; the texts are copied out for the same reason.
    QWidget* dialog = nullptr;
    watcher.pressDialogButton(QStringLiteral("AboutUsForm"), QStringLiteral("btnOK"), [&](QWidget* d) {
        auto* form = qobject_cast<AboutUsForm*>(d);
        QVERIFY(form);
        dialog = d;
        title = form->ui->lbTitle->text();
        product = form->ui->lbProduct->text();
        copyright = form->ui->lbCopyRight->text();
        home = form->ui->lbHomePage->text();
        pictureHeight = int(form->ui->picApp->scene()->itemsBoundingRect().height());
        QVERIFY(form->windowFlags() & Qt::FramelessWindowHint);
        // The dialog belongs to the main window, unlike the update box, which has no parent.
        QCOMPARE(form->parentWidget(), w.get());
        QCOMPARE(form->size(), QSize(400, 194));
        // The link opens through the desktop opener.
        emit form->ui->lbHomePage->linkActivated(
            QStringLiteral("http://") + server->hostSetting() + QStringLiteral("/pardolex-for-mac.html"));
    });
    // Called from the window's own thread, so the slot runs directly. The checks below rely on the
    // dialog having been answered by the time this returns.
    QVERIFY(QMetaObject::invokeMethod(w.get(), "miAbout"));
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QVERIFY(dialog);
    QCOMPARE(title, QStringLiteral("About"));
    QCOMPARE(product, QStringLiteral("Vellomarine Pardolex for Linux v3.1.22"));
    QVERIFY2(copyright.contains(QString::number(QDate::currentDate().year())), qPrintable(copyright));
    const QString page = QStringLiteral("http://") + server->hostSetting() + QStringLiteral("/pardolex-for-mac.html");
    // arg() replaces every %1, so one call fills both the address and the visible text.
    QCOMPARE(home, QStringLiteral("<a href=\"%1\">%1</a>").arg(page));
    QCOMPARE(pictureHeight, 64);
    // Exactly one page, the one from the link signal sent in the callback; opening and closing the
    // dialog opens none.
    QCOMPARE(env.opened->urls, QList<QUrl> { QUrl(page) });
}

QTEST_MAIN(tst_MainWindowWeb)
#include "tst_MainWindowWeb.moc"
