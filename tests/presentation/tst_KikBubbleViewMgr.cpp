/*
 * Feeds message lists to the bubble page controller in a live QWebEngineView and checks the HTML
 * it builds, the page it shows and what its links do. Every test function, and every data row of
 * one, gets a new view, controller, load counter and temporary folder from init. Page tests show a
 * list, wait for the load to finish and then read the document through JavaScript. Link tests
 * mostly call the click handler directly, and one test sends real mouse clicks through the engine.
 * Dialog and message box answers have to be queued before the click, because the results are
 * checked as soon as the handler returns. A desktop open is caught by a hook and recorded instead.
 */
#include "foundation/TestSwitches.h"
#include "presentation/KikBubbleViewMgr.h"

#include "foundation/AppSettings.h"
#include "foundation/FileDialogs.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/Tips.h"
#include "presentation/BubbleMarkup.h"
#include "resources/Catalogue.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtTest>

#include <functional>

namespace {

using Kind = ModalWatcher::Kind;

// Records what the program would have opened with the desktop.
class OpenRecorder
{
public:
    // The installed function keeps a pointer to this object, so a recorder must stay where it was
    // built for as long as it lives. It returns true so that the caller sees a successful open.
    OpenRecorder()
    {
        TestSwitches::get().desktopOpener = [this](const QUrl& u) {
            opened.append(u);
            return true;
        };
    }
    // Clears the hook instead of putting an earlier one back, so two recorders must not overlap.
    // As a local of a test, it is gone before cleanup resets the switches.
    ~OpenRecorder() { TestSwitches::get().desktopOpener = nullptr; }
    QList<QUrl> opened;
};

// Two hex digits for each UTF-8 byte, so a path holding & or = can stand in a link's query. For
// example "/x" becomes 2f78.
QString hexPath(const QString& path) { return QString::fromLatin1(path.toUtf8().toHex()); }

// Waits in short steps: the engine posts events all the time, and one long
// processEvents call would not come back to look at the condition.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // timeout, and one that comes true during the last wait still counts.
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

// The bubble page controller: the paged page in a real web engine, scrolling
// to a row, and what a click on each kind of link does.
class tst_KikBubbleViewMgr : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pageString();
    void paging_data();
    void paging();
    void emptyList();
    void scrollToRow();
    void dateLines_data();
    void dateLines();
    void wellFormed_data();
    void wellFormed();
    void scriptsDoNotRun();
    void remotePictures();

    void openOrSave_data();
    void openOrSave();
    void saveOverExisting();
    void failedSaveKeepsOld();
    void saveOntoItself();
    void missingFile_data();
    void missingFile();
    void schemes_data();
    void schemes();
    void attachmentCopy();
    void attachmentRefused_data();
    void attachmentRefused();

    void realClicks();

private:
    // A data set of n text messages one minute and a second apart.
    KikMessageList texts(int n);
    void show(const KikMessageList& list);
    bool waitLoads(int count);
    QVariant js(const QString& script);
    QString file(const QString& name, const QByteArray& bytes);
    void screenshot(const QString& name);

    // Declared first and so destroyed last: the lists the controller is given hold pointers to
    // messages made through this builder.
    std::unique_ptr<KikDataBuilder> m_data;
    // Obtained from m_data in init and used by the tests as the chat of every message they build.
    // It is set anew for each test and not cleared in between.
    _KikChat* m_chat = nullptr;
    std::unique_ptr<QWebEngineView> m_view;
    // Works on the raw pointer to m_view it was given, so it has to go before the view does. The
    // order of the declarations ensures that even without cleanup.
    std::unique_ptr<KikBubbleViewMgr> m_mgr;
    // Holds one entry for each loadFinished signal since init. Tests therefore name loads by their
    // number within the test, the first show being load 1.
    std::unique_ptr<QSignalSpy> m_loads;
    // Holds the files a test writes. The folder and its contents are removed when this is reset.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The tests compare message texts, month names and AM/PM literally, so the catalogue and the
// default locale are fixed before any test runs.
void tst_KikBubbleViewMgr::initTestCase()
{
    QVERIFY(installEnglishCatalogue(qApp));
    QLocale::setDefault(QLocale::c());
}

// Qt Test runs this before each test function and each data row. A failing check here keeps that
// test from running.
void tst_KikBubbleViewMgr::init()
{
    m_data = std::make_unique<KikDataBuilder>();
    m_chat = m_data->chat(m_data->user(QStringLiteral("Bob")), KikDataBuilder::at(0));
    m_view = std::make_unique<QWebEngineView>();
    m_view->resize(420, 300);
    m_mgr = std::make_unique<KikBubbleViewMgr>();
    m_mgr->setWebview(m_view.get());
    m_view->show();
    // The spy is new for each test, so its count starts at zero here and waitLoads can take
    // absolute numbers.
    m_loads = std::make_unique<QSignalSpy>(m_view.get(), &QWebEngineView::loadFinished);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    TestSwitches::reset();
}

// Runs after a failed test too, so a test may return early without tidying up. The order matters:
// the spy watching the view goes first, then the controller using the view, then the view, and
// only then the message data.
void tst_KikBubbleViewMgr::cleanup()
{
    // Undoes what remotePictures sets. Its local server no longer exists by now, and the setting
    // would otherwise carry over into later tests.
    AppSettings::setEmojiImageServer(QString());
    TestSwitches::reset();
    m_loads.reset();
    m_mgr.reset();
    m_view.reset();
    m_data.reset();
    m_dir.reset();
}

// Row i has the text "Message i+1", the same number as its anchor sms_(i+1). A gap of 61 seconds
// puts each message in a different minute from the one before, so each begins a new date line. The
// last argument is true for rows 0, 3, 6 and so on, which mixes both values on a page.
KikMessageList tst_KikBubbleViewMgr::texts(int n)
{
    KikMessageList list;
    for (int i = 0; i < n; ++i)
        list.append(
            m_data->message(m_chat, KikDataBuilder::at(i * 61), QStringLiteral("Message %1").arg(i + 1), i % 3 == 0));
    return list;
}

// Takes the total since init, not a number of further loads. Waiting for "at least" and then
// requiring "exactly" makes an unexpected extra load fail: with 4 loads counted, waitLoads(3)
// returns false at once.
bool tst_KikBubbleViewMgr::waitLoads(int count)
{
    return waitUntil([&] { return m_loads->count() >= count; }, 30000) && m_loads->count() == count;
}

// The count is read before showBubble, so a load that finishes quickly is still noticed. This
// relies on each call starting exactly one load, for an empty list as well. A failed check here
// returns only from this helper; the calling test is marked as failed but goes on.
void tst_KikBubbleViewMgr::show(const KikMessageList& list)
{
    const int before = int(m_loads->count());
    m_mgr->showBubble(list);
    QVERIFY(waitLoads(before + 1));
}

// Our own scripts run in the application world: the page's world has scripts off.
QVariant tst_KikBubbleViewMgr::js(const QString& script)
{
    // The engine answers through a callback while events are processed, which is why this has to
    // wait. If no answer comes, the result is an invalid QVariant that reads as 0, false or an
    // empty string, so the warning is what tells this apart from a real answer.
    QVariant result;
    // A flag of its own is needed because a script may rightly answer with nothing, which also
    // arrives as an invalid QVariant.
    bool done = false;
    m_view->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    if (!waitUntil([&] { return done; }, 20000))
        qWarning("script did not answer: %s", qPrintable(script));
    return result;
}

// Makes the folders on the way, so a name such as "chats/abc" works. A failed write only warns and
// the path is returned all the same, so the test then fails at its own checks.
QString tst_KikBubbleViewMgr::file(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir->filePath(name);
    if (!QDir().mkpath(QFileInfo(path).path()) || !TestTools::writeFile(path, bytes))
        qWarning("could not write %s", qPrintable(path));
    return path;
}

void tst_KikBubbleViewMgr::screenshot(const QString& name)
{
    const QString shots = qEnvironmentVariable("VM_BINARY_DIR") + QStringLiteral("/screenshots");
    // The variable is tested first: without it the path would be "/screenshots" at the root, and
    // mkpath must not be reached with that.
    if (!qEnvironmentVariableIsEmpty("VM_BINARY_DIR") && QDir().mkpath(shots))
        m_view->grab().save(shots + QLatin1Char('/') + name);
}

// Fixes the exact markup at the smallest size that needs two pages. With 51 messages, page 1 holds
// 50 and only a next link, while page 2 holds one message and only a previous link.
void tst_KikBubbleViewMgr::pageString()
{
    const KikMessageList list = texts(51);
    const QString head = QStringLiteral(
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" /><title>Bubble</title>"
        "<link href=\"kikbb/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>");
    const _KikMessage* last = list.last();
    // The date is filled into the middle piece alone, before the pieces are joined. Calling arg on
    // the joined page would also replace any %1 found in the message's own markup.
    QCOMPARE(KikBubbleViewMgr::pageHtml(list, 2),
        head
            + QStringLiteral(
                "<a name=\"start\"></a><p><a href=\"/pre_page\">&lt;&lt;Previous Page</a></p><a name=\"sms_51\">"
                "</a><div class=\"dt\">%1</div>")
                  .arg(last->ts.toString(QStringLiteral("dd MMM yyyy @ hh:mm AP")))
            + showMessage(last) + QStringLiteral("<a name=\"end\"></a></body></html>"));
    const QString first = KikBubbleViewMgr::pageHtml(list, 1);
    QVERIFY(first.startsWith(head + QStringLiteral("<a name=\"start\"></a><a name=\"sms_1\"></a><div class=\"dt\">")));
    // list[49] is the last of the 50 messages on page 1, so the next link has to follow it
    // directly.
    QVERIFY(first.endsWith(showMessage(list[49])
        + QStringLiteral("<p><a href=\"/next_page\">&gt;&gt;Next Page</a></p><a name=\"end\"></a></body></html>")));
    QVERIFY(!first.contains(QLatin1Char('\n')));
    // Pages count from 1. A number below the first or above the last gives an empty string, not
    // the nearest page.
    QVERIFY(KikBubbleViewMgr::pageHtml(list, 0).isEmpty());
    QVERIFY(KikBubbleViewMgr::pageHtml(list, 3).isEmpty());
    // The page's relative references resolve beside the executable.
    QCOMPARE(KikBubbleViewMgr::pageBaseUrl().resolved(QUrl(QStringLiteral("kikbb/style.css"))).toLocalFile(),
        QCoreApplication::applicationDirPath() + QStringLiteral("/kikbb/style.css"));
}

void tst_KikBubbleViewMgr::paging_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("perPage");
    // A count of exactly 50 must not produce an empty second page.
    QTest::newRow("50 messages") << 50 << QList<int> { 50 };
    QTest::newRow("51 messages") << 51 << QList<int> { 50, 1 };
    QTest::newRow("120 messages") << 120 << QList<int> { 50, 50, 20 };
}

// Bubbles and paging links of each page, walked forwards and backwards
// through the links as a click reports them.
void tst_KikBubbleViewMgr::paging()
{
    QFETCH(int, count);
    QFETCH(QList<int>, perPage);
    const KikMessageList list = texts(count);
    show(list);
    QCOMPARE(m_mgr->pageCount(), perPage.size());
    const QString bubbles = QStringLiteral("document.querySelectorAll('.bb1,.bb2').length");
    const QString links = QStringLiteral(
        "Array.prototype.map.call(document.querySelectorAll('a[href]'),function(a){return a.getAttribute('href');})"
        ".join(',')");
    // Takes the first bubble anchor in document order. It shows that a page starts at the right
    // message: page 3 has to begin with sms_101, from (3 - 1) * 50 + 1.
    const QString firstAnchor = QStringLiteral("document.querySelectorAll('a[name^=sms_]')[0].name");
    // The "start" anchor as high as the page lets it go.
    const QString atTop = QStringLiteral(
        "(function(){var s=document.getElementsByName('start')[0];var top=s.getBoundingClientRect().top+window.scrollY;"
        "var max=Math.max(0,document.documentElement.scrollHeight-window.innerHeight);"
        "return Math.round(window.scrollY)==Math.round(Math.min(top,max));})()");
    // The first condition rejects a page that fits the window and so never scrolled. The allowance
    // of 1 takes in fractional scroll positions. Backward steps only ever reach full pages of 50
    // bubbles, which are taller than the window.
    const QString atBottom = QStringLiteral(
        "window.scrollY > 0 && window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1");
    // The links read "/next_page" and "/pre_page" in the markup. Against the page's local base
    // address they resolve to file URLs, and that is the form built here.
    const QUrl next = QUrl::fromLocalFile(QStringLiteral("/next_page"));
    const QUrl previous = QUrl::fromLocalFile(QStringLiteral("/pre_page"));

    // Counts the loads expected so far; the one started by show above is the first.
    int loads = 1;
    for (int p = 1; p <= perPage.size(); ++p) {
        if (p > 1) {
            m_mgr->onLinkClicked(next);
            QVERIFY(waitLoads(++loads));
        }
        QCOMPARE(m_mgr->currentPage(), p);
        QCOMPARE(m_mgr->anchor(), QStringLiteral("start"));
        QCOMPARE(js(bubbles).toInt(), perPage[p - 1]);
        QStringList expected;
        // The previous link stands above the bubbles and the next link below them, so a middle
        // page has to yield "/pre_page,/next_page" in this order.
        if (p > 1)
            expected << QStringLiteral("/pre_page");
        if (p < perPage.size())
            expected << QStringLiteral("/next_page");
        QCOMPARE(js(links).toString(), expected.join(QLatin1Char(',')));
        QCOMPARE(js(firstAnchor).toString(), QStringLiteral("sms_%1").arg((p - 1) * 50 + 1));
        // Polled, as the scroll to the anchor may take effect only after the load has been
        // reported.
        QTRY_VERIFY_WITH_TIMEOUT(js(atTop).toBool(), 10000);
    }
    // Beyond the last page nothing happens.
    m_mgr->onLinkClicked(next);
    // The direct call must be as harmless as the link. That neither starts a load is settled by
    // the exact load count at the end of the test.
    m_mgr->nextPage();
    QCOMPARE(m_mgr->currentPage(), perPage.size());
    // With a single page this starts at 0 and the loop is skipped.
    for (int p = perPage.size() - 1; p >= 1; --p) {
        m_mgr->onLinkClicked(previous);
        QVERIFY(waitLoads(++loads));
        QCOMPARE(m_mgr->currentPage(), p);
        QCOMPARE(m_mgr->anchor(), QStringLiteral("end"));
        QCOMPARE(js(bubbles).toInt(), perPage[p - 1]);
        // A page reached backwards opens at its bottom.
        QTRY_VERIFY_WITH_TIMEOUT(js(atBottom).toBool(), 10000);
    }
    // On page 1 there is nothing before, so the page stays and no load may start.
    m_mgr->previousPage();
    QCOMPARE(m_mgr->currentPage(), 1);
    // One row is enough for the picture. After the walk backwards it shows page 1 at its lower
    // end, with the next link in view.
    if (count == 51) {
        QVERIFY(TestTools::waitForSteadyFrame(m_view.get()));
        screenshot(QStringLiteral("bubble_page_bottom.png"));
    }
    // Showing the same list again starts over at the top of page 1.
    show(list);
    QCOMPARE(m_mgr->currentPage(), 1);
    QCOMPARE(m_mgr->anchor(), QStringLiteral("start"));
    QTRY_VERIFY_WITH_TIMEOUT(js(atTop).toBool(), 10000);
    // An exact total, so a load started by any of the calls that should do nothing would show. For
    // 120 messages that is 1 + 2 + 2, and 1 more for the second show.
    QCOMPARE(int(m_loads->count()), loads + 1);
}

void tst_KikBubbleViewMgr::emptyList()
{
    // Fills the page first, so that the empty list really has something to remove.
    show(texts(3));
    show({});
    // With no messages there is no page 1: both the current page and the page count are 0.
    QCOMPARE(m_mgr->currentPage(), 0);
    QCOMPARE(m_mgr->pageCount(), 0);
    QCOMPARE(js(QStringLiteral("document.querySelectorAll('.bb1,.bb2').length")).toInt(), 0);
    const int loads = int(m_loads->count());
    m_mgr->onLinkClicked(QUrl::fromLocalFile(QStringLiteral("/next_page")));
    m_mgr->onLinkClicked(QUrl::fromLocalFile(QStringLiteral("/pre_page")));
    m_mgr->scrollToPos(0);
    // Page 1 does not exist in an empty list either, so asking for it by number is refused like
    // the links and the row before it.
    m_mgr->gotoPage(1);
    QCOMPARE(m_mgr->currentPage(), 0);
    // Were a load started, its signal would come before this one's.
    m_view->setHtml(QStringLiteral("<p>marker</p>"), KikBubbleViewMgr::pageBaseUrl());
    QVERIFY(waitLoads(loads + 1));
    // The text shows that the single extra load was the marker's own and not one started by the
    // calls above.
    QCOMPARE(js(QStringLiteral("document.body.textContent")).toString(), QStringLiteral("marker"));
}

// A row on another page turns the page and the view shows the row's bubble at
// its top; a row on the page shown only scrolls; rows out of range do nothing.
void tst_KikBubbleViewMgr::scrollToRow()
{
    // Rows count from 0 while anchors and pages count from 1. Row 75 is therefore anchor sms_76
    // and lies on page 75 / 50 + 1 = 2.
    const KikMessageList list = texts(120);
    show(list);
    // Distance in pixels from the top of the view to a message's anchor; 0 means the row has been
    // brought exactly to the top.
    const auto topOf = [this](int id) {
        return js(
            QStringLiteral("Math.round(document.getElementsByName('sms_%1')[0].getBoundingClientRect().top)").arg(id))
            .toInt();
    };
    // An attribute set on the live document disappears when a page is loaded. Finding it again
    // after a scroll shows that the same document is still there.
    const QString mark = QStringLiteral("document.body.setAttribute('data-mark','kept')");
    const QString marked = QStringLiteral("document.body.getAttribute('data-mark')");

    m_mgr->scrollToPos(75);
    QVERIFY(waitLoads(2));
    QCOMPARE(m_mgr->currentPage(), 2);
    QCOMPARE(m_mgr->anchor(), QStringLiteral("sms_76"));
    QTRY_COMPARE_WITH_TIMEOUT(topOf(76), 0, 10000);
    QVERIFY(js(QStringLiteral("window.scrollY")).toInt() > 0);

    js(mark);
    // This counts loads when they start, not when they finish, so the check after the next scroll
    // can be made at once without waiting to see whether a signal comes.
    QCOMPARE(m_mgr->loadsBegun(), 2);
    m_mgr->scrollToPos(55);
    QCOMPARE(m_mgr->loadsBegun(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(topOf(56), 0, 10000);
    QCOMPARE(m_mgr->anchor(), QStringLiteral("sms_56"));
    QCOMPARE(js(marked).toString(), QStringLiteral("kept"));

    // One below the first row, the first one past the end of 120, and one far outside. Anchor and
    // page must stay as the last valid row left them.
    for (int row : { -1, 120, 1000 }) {
        m_mgr->scrollToPos(row);
        QCOMPARE(m_mgr->anchor(), QStringLiteral("sms_56"));
        QCOMPARE(m_mgr->currentPage(), 2);
    }
    // Row 49 is the last of page 1, row 50 the first of page 2.
    m_mgr->scrollToPos(49);
    QVERIFY(waitLoads(3));
    QCOMPARE(m_mgr->currentPage(), 1);
    // The last row of a page may not have enough below it to reach the top of the view, so only
    // the fact that the page scrolled is checked.
    QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("window.scrollY")).toInt() > 0, 10000);
    m_mgr->scrollToPos(50);
    QVERIFY(waitLoads(4));
    QCOMPARE(m_mgr->currentPage(), 2);
    QVERIFY(js(marked).toString().isEmpty()); // a new page
    QCOMPARE(m_loads->count(), 4);
    QCOMPARE(m_mgr->loadsBegun(), 4);
    // The signal's argument is the engine's own verdict on whether the load succeeded.
    QVERIFY(m_loads->at(3).first().toBool());
}

// A message gets a date line when its minute differs from that of the message before it on the
// page, and the first message of a page starts afresh.
void tst_KikBubbleViewMgr::dateLines_data()
{
    QTest::addColumn<QList<qint64>>("times"); // Unix seconds, one message each
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("expected");
    // This time is 15:07:59 UTC. The line must read 03:07, so the seconds are dropped and not
    // rounded up.
    QTest::newRow("afternoon") << QList<qint64> { 1614870479 } << 1
                               << QStringList { QStringLiteral("04 Mar 2021 @ 03:07 PM") };
    // The times are 07:07:00, 07:07:59 and 07:08:00. The first two share a line although they are
    // 59 seconds apart; the third is one second later and gets its own.
    QTest::newRow("morning, then the same minute, then the next")
        << QList<qint64> { 1614841620, 1614841679, 1614841680 } << 1
        << QStringList { QStringLiteral("04 Mar 2021 @ 07:07 AM"), QStringLiteral("04 Mar 2021 @ 07:08 AM") };
    // The messages fall at 00:00:30 and 00:01:30, yet one line is expected: a message in minute 0
    // of the epoch gets none.
    QTest::newRow("first minute of 1970")
        << QList<qint64> { 30, 90 } << 1 << QStringList { QStringLiteral("01 Jan 1970 @ 12:01 AM") };
    // Any change of minute counts, not only a later one. Going from 15:07 to 15:00 and back gives
    // three lines.
    QTest::newRow("back to an earlier minute")
        << QList<qint64> { 1614870479, 1614870000, 1614870479 } << 1
        << QStringList { QStringLiteral("04 Mar 2021 @ 03:07 PM"), QStringLiteral("04 Mar 2021 @ 03:00 PM"),
               QStringLiteral("04 Mar 2021 @ 03:07 PM") };
    // All 51 messages are at 15:07:10, so page 2 holds just the last one. It must repeat the line,
    // as what page 1 showed does not carry over.
    QList<qint64> sameMinute(51, 1614870430);
    QTest::newRow("one minute across a page break, page 1")
        << sameMinute << 1 << QStringList { QStringLiteral("04 Mar 2021 @ 03:07 PM") };
    QTest::newRow("one minute across a page break, page 2")
        << sameMinute << 2 << QStringList { QStringLiteral("04 Mar 2021 @ 03:07 PM") };
}

void tst_KikBubbleViewMgr::dateLines()
{
    QFETCH(QList<qint64>, times);
    QFETCH(int, page);
    QFETCH(QStringList, expected);
    KikMessageList list;
    // The times are built as UTC so that the expected lines hold in whatever time zone the test
    // runs.
    for (qint64 t : times)
        list.append(m_data->message(m_chat, QDateTime::fromSecsSinceEpoch(t, Qt::UTC), QStringLiteral("x")));
    QCOMPARE(TestTools::dateLinesOf(KikBubbleViewMgr::pageHtml(list, page)), expected);
}

void tst_KikBubbleViewMgr::wellFormed_data()
{
    QTest::addColumn<bool>("pictures");
    QTest::newRow("texts") << false;
    QTest::newRow("pictures") << true;
}

// Text pages are well-formed XML; pages with pictures (whose img tags are left
// open) read as HTML without errors.
void tst_KikBubbleViewMgr::wellFormed()
{
    QFETCH(bool, pictures);
    if (!TestTools::haveProgram(QStringLiteral("xmllint")))
        QSKIP("xmllint is not installed (scripts/install-deps.sh installs it)");
    KikMessageList list = texts(60);
    // Holds the characters that have a meaning in markup, plus a line break. As the 61st message
    // it lands on page 2.
    list.append(m_data->message(m_chat, KikDataBuilder::at(9000), QStringLiteral("a & b <c> \"d\"\ne"), true));
    if (pictures) {
        const QString content = file(QStringLiteral("abc.jpg"), "jpeg");
        // Rows 52 and 53 belong to page 2, which starts at row 50. Page 1 thus stays free of
        // pictures in both data rows, as the check for img tags below expects.
        list.insert(52,
            m_data->attachmentMessage(m_chat, KikDataBuilder::at(9100), QStringLiteral("com.kik.ext.camera"), {},
                QString(), content, content));
        list.insert(53,
            m_data->attachmentMessage(m_chat, KikDataBuilder::at(9200), QStringLiteral("com.kik.ext.camera"),
                { { QStringLiteral("string:file-name"), QStringLiteral("p.PNG") } }, QString(),
                file(QStringLiteral("abc"), "png"), content));
    }
    for (int p = 1; p <= 2; ++p) {
        const QString html = KikBubbleViewMgr::pageHtml(list, p);
        QCOMPARE(html.contains(QLatin1String("<img")), pictures && p == 2);
        const QString path = file(QStringLiteral("page%1.html").arg(p), html.toUtf8());
        // Suppresses the output of the parsed document, and keeps xmllint from fetching the DTD
        // that the page's doctype names from the network.
        QStringList args { QStringLiteral("--noout"), QStringLiteral("--nonet") };
        if (pictures)
            args << QStringLiteral("--html");
        const TestTools::ProcessResult r = TestTools::run(QStringLiteral("xmllint"), args << path);
        QVERIFY(r.started);
        // Parse errors are printed to the error stream, so it must be empty in addition to the
        // exit code being 0.
        QVERIFY2(r.exitCode == 0 && r.err.isEmpty(), r.err.constData());
    }
}

// Nothing a message holds runs: its markup is text, and the page runs no
// script even where one stands in it.
void tst_KikBubbleViewMgr::scriptsDoNotRun()
{
    KikMessageList list;
    list.append(m_data->message(m_chat, KikDataBuilder::at(0),
        QStringLiteral("<script>document.title='ran'</script><img src=x onerror=\"document.title='ran'\">")));
    // Once the JSON is decoded, the address contains a double quote followed by onmouseover=.
    // Written into a link unescaped, that quote would end the href value and the rest would become
    // an event attribute. The image field tries a javascript: address instead.
    list.append(m_data->attachmentMessage(m_chat, KikDataBuilder::at(60), QStringLiteral("com.kik.cards"),
        { { QStringLiteral("extra:jsonData"),
            QStringLiteral("{\"url\":\"x\\\" "
                           "onmouseover=\\\"document.title='ran'\",\"image\":\"javascript:document.title='ran'\"}") } },
        QString(), QString(), file(QStringLiteral("p.jpg"), "x")));
    list.last()->sub_app_id = QStringLiteral("Image Search");
    show(list);
    // Each of the scripts would set the title to "ran", so an unchanged title means that none of
    // them did.
    QCOMPARE(js(QStringLiteral("document.title")).toString(), QStringLiteral("Bubble"));
    QCOMPARE(js(QStringLiteral("document.scripts.length")).toInt(), 0);
    QCOMPARE(
        js(QStringLiteral("document.querySelectorAll('[onerror],[onmouseover],[onclick],[onload]').length")).toInt(),
        0);
    QCOMPARE(js(QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('a[href]'),"
                               "function(a){return /^javascript:/i.test(a.getAttribute('href'));}).length"))
                 .toInt(),
        0);

    // A page holding a real script and an event attribute, in our page.
    QVERIFY(!m_view->page()->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
    // Goes round the controller and its escaping, so this part tests the engine setting alone.
    m_view->setHtml(
        QStringLiteral("<html><head><title>Bubble</title></head><body><script>document.title='ran';</script>"
                       "<img src=\"missing.png\" onerror=\"document.title='ran'\"></body></html>"),
        KikBubbleViewMgr::pageBaseUrl());
    QVERIFY(waitLoads(2));
    // Inline scripts run while the page is parsed; the picture's error handler is
    // queued when its load fails, before our query that sees it has failed.
    QTRY_VERIFY_WITH_TIMEOUT(
        js(QStringLiteral("document.images.length==1&&document.images[0].complete")).toBool(), 10000);
    QCOMPARE(js(QStringLiteral("document.title")).toString(), QStringLiteral("Bubble"));
    QCOMPARE(m_view->title(), QStringLiteral("Bubble"));
}

// The page reads pictures from the image servers although it is a local page.
void tst_KikBubbleViewMgr::remotePictures()
{
    LoopbackHttpServer server;
    // The width of 20 is what the last check looks for. A picture that failed to load reports a
    // natural width of 0.
    QImage img(20, 20, QImage::Format_RGB32);
    img.fill(Qt::yellow);
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && img.save(&buffer, "PNG"));
    LoopbackHttpServer::Response reply;
    reply.headers.append(LoopbackHttpServer::Header("Content-Type", "image/png"));
    reply.body = png;
    // The reply has to be in place before the page is shown, as the engine asks for the picture
    // during the load.
    server.setResponse(reply);
    AppSettings::setEmojiImageServer(QString::fromLatin1(server.url(QByteArray())));
    show({ m_data->message(m_chat, KikDataBuilder::at(0), QString::fromUtf8("smile \xF0\x9F\x98\x80")) });
    QVERIFY(server.waitForRequests(1));
    // The four UTF-8 bytes in the message encode U+1F600, and the picture is requested under that
    // code point in upper-case hex.
    QCOMPARE(server.requests().first().path, QByteArray("/app_res/emoji/1F600.png"));
    // Gives -1 until a picture exists and has finished loading, so the polling cannot mistake an
    // early state for a result.
    QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.images.length && document.images[0].complete ? "
                                                "document.images[0].naturalWidth : -1"))
                                  .toInt(),
        20, 10000);
}

void tst_KikBubbleViewMgr::openOrSave_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    QTest::newRow("jpg") << QStringLiteral("a.jpg") << true;
    QTest::newRow("JPG") << QStringLiteral("a.JPG") << true;
    QTest::newRow("Mov") << QStringLiteral("a.Mov") << true;
    QTest::newRow("jpeg") << QStringLiteral("x.y.jpeg") << true;
    // The blank belongs to the file name on disk. It is ignored when the suffix is looked up but
    // kept in the path that is opened.
    QTest::newRow("mp3, blank after it") << QStringLiteral("a.mp3 ") << true;
    QTest::newRow("pdf") << QStringLiteral("a.pdf") << false;
    QTest::newRow("no suffix") << QStringLiteral("abc") << false;
    // This row and the two after it would pass if suffixes were searched for as text inside one
    // joined list. Only a whole suffix may match.
    QTest::newRow("part of a suffix") << QStringLiteral("a.pe") << false;
    QTest::newRow("part of two suffixes") << QStringLiteral("a.mp") << false;
    QTest::newRow("listed suffixes joined") << QStringLiteral("a.jpgpng") << false;
    // The suffix is what follows the last dot; without a dot, a name that equals a listed suffix
    // has none.
    QTest::newRow("name is a suffix") << QStringLiteral("jpg") << false;
}

// A listed suffix opens with the desktop; anything else is offered for saving
// under its own name in the home folder, and saved as an equal copy.
void tst_KikBubbleViewMgr::openOrSave()
{
    QFETCH(QString, name);
    QFETCH(bool, opens);
    // The name is part of the content, so each row saves different bytes.
    const QByteArray bytes = "content of " + name.toUtf8();
    const QString path = file(name, bytes);
    const QString target = m_dir->filePath(QStringLiteral("saved/copy"));
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));

    OpenRecorder rec;
    ModalWatcher watcher; // closes a window the switches were not told about
    // Answers are queued only where a dialog is due. In the other rows a dialog would be reported
    // by the watcher or appear among the asked or answered ones.
    if (!opens) {
        FileDialogs::setNextAnswer(target);
        Tips::setNextAnswer(QMessageBox::Ok);
    }
    m_mgr->onLinkClicked(QUrl::fromLocalFile(path));
    QVERIFY(watcher.problems().isEmpty());
    QVERIFY(watcher.shown().isEmpty());
    if (opens) {
        QCOMPARE(rec.opened, QList<QUrl> { QUrl::fromLocalFile(path) });
        QVERIFY(FileDialogs::asked().isEmpty());
        QVERIFY(Tips::answeredTexts().isEmpty());
        return;
    }
    QVERIFY(rec.opened.isEmpty());
    // No answer left over means that the dialog was really asked for.
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    const QList<FileDialogs::Asked> dialogs = FileDialogs::asked();
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0].caption, QStringLiteral("Save Attachment"));
    QCOMPARE(dialogs[0].dir, QDir::home().absoluteFilePath(name)); // the name proposed
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("Attachment saved successfully.") });
    QCOMPARE(TestTools::readFile(target), bytes);
    // Saving copies the file; the original must still be there unchanged.
    QCOMPARE(TestTools::readFile(path), bytes);
}

void tst_KikBubbleViewMgr::saveOverExisting()
{
    // The new content is shorter than the old, so writing over the file without cutting it off
    // would leave old bytes at the end and fail the comparison below.
    const QString path = file(QStringLiteral("new.bin"), "new bytes");
    const QString target = file(QStringLiteral("old.bin"), "the old, longer bytes");
    ModalWatcher watcher;
    // Works the real file dialog, unlike the tests that answer through the FileDialogs switch,
    // because the question about replacing a file is asked by the dialog itself.
    watcher.typeFileName(target);
    watcher.pressButton(QMessageBox::Yes); // the dialog's own question about replacing it
    Tips::setNextAnswer(QMessageBox::Ok);
    m_mgr->onLinkClicked(QUrl::fromLocalFile(path));
    QVERIFY(watcher.problems().isEmpty());
    QCOMPARE(watcher.pendingAnswers(), 0);
    // The one box seen is the question about replacing. The success message was answered through
    // the Tips switch and does not appear here.
    QCOMPARE(watcher.shown(Kind::MessageBox).size(), 1);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("Attachment saved successfully.") });
    QCOMPARE(TestTools::readFile(target), QByteArray("new bytes"));

    // A cancelled dialog changes nothing and says nothing.
    FileDialogs::setNextAnswer(QString());
    m_mgr->onLinkClicked(QUrl::fromLocalFile(path));
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    // Only the cancelled round is recorded here, since the first one went through the real dialog.
    QCOMPARE(FileDialogs::asked().size(), 1);
    QCOMPARE(FileDialogs::asked().first().caption, QStringLiteral("Save Attachment"));
    QCOMPARE(watcher.shown(Kind::MessageBox).size(), 1);
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QCOMPARE(TestTools::readFile(target), QByteArray("new bytes"));
    QVERIFY(watcher.problems().isEmpty());
}

// A save that fails part-way (here at the file size limit, which holds even
// for root) leaves the file that stood there whole, and says so.
void tst_KikBubbleViewMgr::failedSaveKeepsOld()
{
    // At 256 KiB it is far above the 4096 byte limit set below, so the copy has to break off after
    // some of it is written.
    const QByteArray big(256 * 1024, 'n');
    const QString path = file(QStringLiteral("big.bin"), big);
    const QString target = file(QStringLiteral("old.bin"), "old bytes");
    // Records the folder as it is before the save, so the last check covers both the old file's
    // bytes and any new file beside it.
    const QMap<QString, QByteArray> before = TestTools::snapshot(m_dir->path());

    rlimit old {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit small = old;
    // Only the soft limit is lowered. With the hard limit untouched, the process can raise the
    // soft one again without privileges.
    small.rlim_cur = 4096;
    // By default this signal ends the process when a write goes over the limit. Ignoring it makes
    // the write fail with an error that the code being tested can handle, so it must be in place
    // before the limit is.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
    ModalWatcher watcher; // closes a window the switches were not told about
    FileDialogs::setNextAnswer(target); // the real dialog's question about replacing it: saveOverExisting
    Tips::setNextAnswer(QMessageBox::Ok);
    m_mgr->onLinkClicked(QUrl::fromLocalFile(path));
    // The limit holds for every file this process writes. It is lifted before the first check
    // after the click, because a failing check returns from the test and would leave it in force.
    // The signal handler comes back only once the limit is gone.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(watcher.problems().isEmpty());
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList told = Tips::answeredTexts();
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QStringLiteral("Failed to save attachment.")), qPrintable(told.first()));
    QCOMPARE(TestTools::snapshot(m_dir->path()), before); // no half copy beside it either
}

// Opening the target for writing would empty the source when both are one file, so the save must
// be refused with the content intact.
void tst_KikBubbleViewMgr::saveOntoItself()
{
    const QString path = file(QStringLiteral("self.bin"), "my bytes");
    ModalWatcher watcher; // closes a window the switches were not told about
    FileDialogs::setNextAnswer(path);
    Tips::setNextAnswer(QMessageBox::Ok);
    m_mgr->onLinkClicked(QUrl::fromLocalFile(path));
    QVERIFY(watcher.problems().isEmpty());
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QVERIFY(Tips::answeredTexts().first().contains(QStringLiteral("Failed to save attachment.")));
    QCOMPARE(TestTools::readFile(path), QByteArray("my bytes"));
    // Hidden files are listed too, so a temporary copy left under a dotted name would be found.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("self.bin") });
}

// The text names at most the last three parts of the path, with dots in front when something was
// cut. "/home/me/chats/thumbs/abc" is shown as "...chats/thumbs/abc", while a path of one part is
// shown whole.
void tst_KikBubbleViewMgr::missingFile_data()
{
    QTest::addColumn<QString>("path"); // "@" is the test's folder
    QTest::addColumn<QString>("text");
    QTest::newRow("missing, deep") << QStringLiteral("/home/me/chats/thumbs/abc")
                                   << QStringLiteral("can not find ...chats/thumbs/abc.");
    QTest::newRow("missing, short") << QStringLiteral("/vm-no-such-file")
                                    << QStringLiteral("can not find /vm-no-such-file.");
    // A file of zero bytes is reported just like one that does not exist, and so is a folder in
    // the row below.
    QTest::newRow("empty") << QStringLiteral("@/e/mpty.jpg") << QStringLiteral("can not find ...@/e/mpty.jpg.");
    QTest::newRow("folder") << QStringLiteral("@/e/f") << QStringLiteral("can not find ...@/e/f.");
    // The box shows rich text: the name is shown as it is, never as markup.
    QTest::newRow("markup in the name") << QStringLiteral("/x/<b>y</b>/a&b")
                                        << QStringLiteral("can not find ...&lt;b&gt;y&lt;/b&gt;/a&amp;b.");
}

void tst_KikBubbleViewMgr::missingFile()
{
    QFETCH(QString, path);
    QFETCH(QString, text);
    const QString dirName = QFileInfo(m_dir->path()).fileName();
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("e/f"))));
    file(QStringLiteral("e/mpty.jpg"), QByteArray());
    // In the path the placeholder becomes the full folder, but in the expected text only its last
    // part, since the message shows no more than that of it.
    path.replace(QLatin1Char('@'), m_dir->path());
    text.replace(QLatin1Char('@'), dirName);
    OpenRecorder rec;
    ModalWatcher watcher; // closes a box the switch was not told about
    Tips::setNextAnswer(QMessageBox::Ok);
    m_mgr->onLinkClicked(QUrl::fromLocalFile(path));
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { text });
    QCOMPARE(Tips::answeredIcons(), QList<int> { QMessageBox::Warning });
    QVERIFY(rec.opened.isEmpty());
}

void tst_KikBubbleViewMgr::schemes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("page"); // the page shown afterwards (2 of 3 before)
    QTest::newRow("http") << QStringLiteral("http://example.com/a?b=1&c=%22") << true << 2;
    QTest::newRow("https") << QStringLiteral("https://example.com/") << true << 2;
    QTest::newRow("HTTP") << QStringLiteral("HTTP://example.com/x") << true << 2;
    QTest::newRow("ftp") << QStringLiteral("ftp://example.com/x") << false << 2;
    QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false << 2;
    QTest::newRow("mailto") << QStringLiteral("mailto:me@example.com") << false << 2;
    QTest::newRow("data") << QStringLiteral("data:text/html,<b>x</b>") << false << 2;
    QTest::newRow("a program's scheme") << QStringLiteral("steam://run/1") << false << 2;
    QTest::newRow("empty") << QString() << false << 2;
    // The path alone decides: this turns the page and must not reach the browser, although http
    // links otherwise do.
    QTest::newRow("next page over http") << QStringLiteral("http://example.com/next_page") << false << 3;
    QTest::newRow("previous page over javascript") << QStringLiteral("javascript:/pre_page") << false << 1;
    // The query would name an attachment, but the paging path is looked at first and it is
    // ignored.
    QTest::newRow("previous page over atta") << QStringLiteral("atta:/pre_page?ph=2f78") << false << 1;
    // The paging paths are matched by case, so this one is treated as an ordinary local file.
    QTest::newRow("paging path, other case") << QStringLiteral("file:///Next_Page") << false << 2;
}

// Only web pages reach the browser, and the paging paths win over any scheme.
void tst_KikBubbleViewMgr::schemes()
{
    QFETCH(QString, url);
    QFETCH(bool, opens);
    QFETCH(int, page);
    // Starting on page 2 of 3 leaves room both ways, so a wrong turn in either direction would be
    // seen.
    show(texts(120));
    m_mgr->nextPage();
    QVERIFY(waitLoads(2));
    OpenRecorder rec;
    ModalWatcher watcher; // closes a box the switch was not told about
    // Depends on the name of the data row, so the two must be changed together.
    const bool missing = QTest::currentDataTag() == QByteArray("paging path, other case");
    if (missing)
        Tips::setNextAnswer(QMessageBox::Ok);
    m_mgr->onLinkClicked(QUrl(url));
    // The page number changes within the click handler, so there is no need to wait for the load.
    QCOMPARE(m_mgr->currentPage(), page);
    if (opens)
        QCOMPARE(rec.opened, QList<QUrl> { QUrl(url) });
    else
        QVERIFY(rec.opened.isEmpty());
    // "file:///Next_Page" is a missing file, and says so; nothing else shows a box.
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(
        Tips::answeredTexts(), missing ? QStringList { QStringLiteral("can not find /Next_Page.") } : QStringList());
}

// An attachment is copied into the private folder under the MD5 of its path and
// the suffix it came with, once; the copy opens or is offered by the file rules.
void tst_KikBubbleViewMgr::attachmentCopy()
{
    const QString content = file(QStringLiteral("chats/abc"), "picture bytes");
    const QString dir = g_privateTempDirThrow();
    // The MD5 is taken of the path, not of the content. The suffix comes from the link in lower
    // case, so "JPG" gives ".jpg".
    const QString copy = QDir(dir).absoluteFilePath(g_md5(content) + QStringLiteral(".jpg"));
    const QUrl link(QStringLiteral("atta:///?ph=") + hexPath(content) + QStringLiteral("&sf=JPG"));

    OpenRecorder rec;
    ModalWatcher watcher;
    m_mgr->onLinkClicked(link);
    QCOMPARE(rec.opened, QList<QUrl> { QUrl::fromLocalFile(copy) });
    QCOMPARE(TestTools::readFile(copy), QByteArray("picture bytes"));
    struct stat st
    {
    };
    QVERIFY(::stat(QFile::encodeName(dir).constData(), &st) == 0);
    // Only the owner may list or enter the folder that holds the copies.
    QCOMPARE(int(st.st_mode & 0777), 0700);
    // This run's own folder, in this user's folder of the runtime folder (the
    // test's own, mode 0700), not in the shared temporary folder.
    QCOMPARE(QFileInfo(QFileInfo(dir).absolutePath()).absolutePath(), qEnvironmentVariable("XDG_RUNTIME_DIR"));

    // The second click finds the copy: it opens even with the content gone.
    QVERIFY(QFile::remove(content));
    m_mgr->onLinkClicked(link);
    // The extra parentheses keep the macro from taking the comma between the list entries as one
    // between its arguments.
    QCOMPARE(rec.opened, (QList<QUrl> { QUrl::fromLocalFile(copy), QUrl::fromLocalFile(copy) }));
    QVERIFY(watcher.shown().isEmpty());

    // An unlisted suffix: the copy is offered for saving under its MD5 name.
    const QString doc = file(QStringLiteral("chats/def"), "document bytes");
    const QString saved = m_dir->filePath(QStringLiteral("saved.pdf"));
    FileDialogs::setNextAnswer(saved);
    Tips::setNextAnswer(QMessageBox::Ok);
    // "Pdf" must turn into ".pdf" in the proposed name.
    m_mgr->onLinkClicked(QUrl(QStringLiteral("atta:///?ph=") + hexPath(doc) + QStringLiteral("&sf=Pdf")));
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(FileDialogs::asked().size(), 1);
    QCOMPARE(FileDialogs::asked().first().dir, QDir::home().absoluteFilePath(g_md5(doc) + QStringLiteral(".pdf")));
    QCOMPARE(TestTools::readFile(saved), QByteArray("document bytes"));
    // Still the two opens from before: the document was offered for saving and not opened.
    QCOMPARE(rec.opened.size(), 2);
    QVERIFY(watcher.problems().isEmpty());
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { QStringLiteral("Attachment saved successfully.") });
}

void tst_KikBubbleViewMgr::attachmentRefused_data()
{
    QTest::addColumn<QString>("query"); // "@" is the hex of the content file's path
    QTest::addColumn<bool>("warns");
    QTest::newRow("no ph") << QStringLiteral("sf=jpg") << false;
    QTest::newRow("empty ph") << QStringLiteral("ph=&sf=jpg") << false;
    QTest::newRow("ph not hex") << QStringLiteral("ph=zz&sf=jpg") << false;
    // Appended to the MD5 name unchecked, this suffix would lead out of the private folder. The
    // link has to be dropped before a path is made from it.
    QTest::newRow("suffix into another folder") << QStringLiteral("ph=@&sf=/../../escaped") << false;
    // The hex digits spell "missing", a relative path that names no file. It decodes properly, so
    // the click goes on to the copy and fails there with a warning.
    QTest::newRow("content missing") << QStringLiteral("ph=6d697373696e67&sf=jpg") << true;
}

// Links that name nothing are ignored; a missing content file makes no copy
// and warns with the copy's path.
void tst_KikBubbleViewMgr::attachmentRefused()
{
    QFETCH(QString, query);
    QFETCH(bool, warns);
    const QString content = file(QStringLiteral("abc"), "bytes");
    query.replace(QLatin1Char('@'), hexPath(content));
    // Asked for before the folders are listed, so that creating the private folder does not count
    // as a change.
    const QString dir = g_privateTempDirThrow();
    // Both this folder and the private one are compared by name, to catch a copy that ended up
    // outside its place as well as one left inside.
    const QStringList tempBefore = QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QStringList privateBefore = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    OpenRecorder rec;
    ModalWatcher watcher; // closes a box the switch was not told about
    if (warns)
        Tips::setNextAnswer(QMessageBox::Ok);
    m_mgr->onLinkClicked(QUrl(QStringLiteral("atta:///?") + query));
    QVERIFY(rec.opened.isEmpty());
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    if (warns) {
        // The MD5 is that of the decoded path, with the suffix from the query.
        const QString copy = g_md5(QStringLiteral("missing")) + QStringLiteral(".jpg");
        QCOMPARE(Tips::answeredTexts(),
            QStringList {
                QStringLiteral("can not find ...%1/%2/%3.")
                    .arg(QFileInfo(QFileInfo(dir).absolutePath()).fileName(), QFileInfo(dir).fileName(), copy) });
    } else {
        QVERIFY(Tips::answeredTexts().isEmpty());
    }
    // Holds for the rows that warn too: a copy that could not be made must not leave an empty file
    // behind.
    QCOMPARE(QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), tempBefore);
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), privateBefore);
}

// One real click in the engine on each kind of link reaches the handler.
void tst_KikBubbleViewMgr::realClicks()
{
    // Called for the path; the picture is then written over the empty file it creates.
    const QString preview = file(QStringLiteral("prev.jpg"), QByteArray());
    // A width of 40 lets the test tell later that all three previews were really decoded and
    // drawn.
    QImage img(40, 40, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QVERIFY(img.save(preview, "JPG"));
    const QString photo = file(QStringLiteral("photo.jpg"), "photo bytes");
    const QString attached = file(QStringLiteral("attached"), "attached bytes");
    // Fills page 1 exactly, so the three picture messages get anchors sms_51 to sms_53 and are the
    // whole of page 2.
    KikMessageList list = texts(50);
    // The content file has a suffix of its own and no file name is given, so this message links to
    // the file directly.
    _KikMessage* byFile = m_data->attachmentMessage(
        m_chat, KikDataBuilder::at(5000), QStringLiteral("com.kik.ext.camera"), {}, QString(), photo, preview);
    // The content file has no suffix; the one to open it with comes from the given file name. That
    // leads to an atta link and a copy.
    _KikMessage* byAtta
        = m_data->attachmentMessage(m_chat, KikDataBuilder::at(5100), QStringLiteral("com.kik.ext.camera"),
            { { QStringLiteral("string:file-name"), QStringLiteral("holiday.PNG") } }, QString(), attached, preview);
    // The address contains an ampersand, which has to come through the escaping in the page and
    // the click unchanged.
    _KikMessage* byWeb = m_data->attachmentMessage(m_chat, KikDataBuilder::at(5200), QStringLiteral("com.kik.cards"),
        { { QStringLiteral("extra:jsonData"), QStringLiteral("{\"url\":\"http://i.example/q?x=1&y=2\"}") } }, QString(),
        QString(), preview);
    byWeb->sub_app_id = QStringLiteral("Image Search");
    list << byFile << byAtta << byWeb;
    byWeb->was_me = true;
    show(list);

    // Clicks the middle of the first element that the selector matches, and returns false when the
    // view does not settle or nothing matches. The selector goes between double quotes in the
    // script, so it may only contain single ones.
    const auto click = [this](const QString& selector) {
        // Scroll it to the middle (a click on the view's top rows went astray
        // offscreen) and wait until the view has drawn it there, so the click lands
        // where it is drawn.
        js(QStringLiteral(
            "(function(){var e=document.querySelector(\"%1\");if(e)e.scrollIntoView({block:'center'});})()")
                .arg(selector));
        if (!TestTools::waitForSteadyFrame(m_view.get()))
            return false;
        // The position is read only after the scroll has settled, because coordinates taken
        // earlier would point to where the element used to be.
        const QVariantList c = js(QStringLiteral("(function(){var e=document.querySelector(\"%1\");if(!e)return [];"
                                                 "var r=e.getBoundingClientRect();"
                                                 "return [r.left+r.width/2,r.top+r.height/2];})()")
                                      .arg(selector))
                                   .toList();
        if (c.size() != 2)
            return false;
        const QPoint at(qRound(c[0].toDouble()), qRound(c[1].toDouble()));
        // Mouse input is taken by the widget the engine draws into, not by the QWebEngineView
        // around it; that inner widget is the view's focus proxy.
        QWidget* target = m_view->focusProxy();
        QTest::mouseMove(target, at);
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, at);
        return true;
    };

    QVERIFY(click(QStringLiteral("a[href='/next_page']")));
    QVERIFY(waitLoads(2));
    QCOMPARE(m_mgr->currentPage(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.querySelectorAll('img').length")).toInt(), 3, 10000);
    // A picture counts as complete even when its load failed, so the natural width is checked as
    // well.
    QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("Array.prototype.every.call(document.images,"
                                               "function(i){return i.complete&&i.naturalWidth==40;})"))
                                 .toBool(),
        10000);
    QVERIFY(TestTools::waitForSteadyFrame(m_view.get()));
    screenshot(QStringLiteral("bubble_page_links.png"));

    OpenRecorder rec;
    ModalWatcher watcher;
    // The general sibling selector also matches later messages, but the first match in document
    // order is the picture of message 51.
    QVERIFY(click(QStringLiteral("a[name=sms_51] ~ div a img")));
    // The click travels through the engine's own process and comes back later, so the result is
    // polled for.
    QTRY_COMPARE_WITH_TIMEOUT(rec.opened, QList<QUrl> { QUrl::fromLocalFile(photo) }, 10000);
    QVERIFY(click(QStringLiteral("a[href^='atta:'] img")));
    // The suffix comes from "holiday.PNG" in lower case and the name from the MD5 of the content's
    // path.
    const QString copy = QDir(g_privateTempDirThrow()).absoluteFilePath(g_md5(attached) + QStringLiteral(".png"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.opened.size(), 2, 10000);
    QCOMPARE(rec.opened[1], QUrl::fromLocalFile(copy));
    QCOMPARE(TestTools::readFile(copy), QByteArray("attached bytes"));
    QVERIFY(click(QStringLiteral("a[href^='http:'] img")));
    QTRY_COMPARE_WITH_TIMEOUT(rec.opened.size(), 3, 10000);
    QCOMPARE(rec.opened[2], QUrl(QStringLiteral("http://i.example/q?x=1&y=2")));
    // No click navigated the view away from our page.
    QCOMPARE(js(QStringLiteral("document.title")).toString(), QStringLiteral("Bubble"));
    QVERIFY(watcher.shown().isEmpty());
}

int main(int argc, char* argv[])
{
    // Qt WebEngine accepts custom schemes only before the application object exists, and the
    // attribute for shared OpenGL contexts must be set that early too. This is why the order of
    // these lines matters.
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Built after the application, since the test creates widgets, and destroyed before it.
    tst_KikBubbleViewMgr t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_KikBubbleViewMgr.moc"
