// The window manager's close of the main window while a job's progress
// dialog is up, on a real X server: the close message X11 sends (as a window
// manager does, WM_DELETE_WINDOW), twice, while the job is held. The window
// stays while the job runs and closes once it has ended, the way File > Exit
// closes it, so that the program ends with 0.
#include "app/AppStart.h"
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "foundation/TestSwitches.h"
#include "presentation/KikBubbleViewMgr.h"
#include "tests/app/WalkData.h"
#include "tests/app/WindowTestTools.h"
#include "tests/support/ModalWatcher.h"
#include "ui_MainWindow.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QScreen>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace {

int wrapperVersion7() { return 7; }

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// Sends the window the close request a window manager sends when its close
// button is clicked: a WM_PROTOCOLS message naming WM_DELETE_WINDOW, to the
// client that made the window.
void sendWmClose(xcb_connection_t* c, xcb_window_t window)
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

// Counts the close requests that reach the program for the window. Installed
// after the program's own filters, it sees each one before them.
struct CloseMessageCounter : QAbstractNativeEventFilter
{
    xcb_window_t window = 0;
    xcb_atom_t protocols = 0;
    xcb_atom_t deleteWindow = 0;
    int seen = 0;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* e = static_cast<const xcb_client_message_event_t*>(message);
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && e->window == window && e->type == protocols
            && e->data.data32[0] == deleteWindow)
            ++seen;
        return false;
    }
};

} // namespace

class tst_MainWindowCloseXvfb : public QObject
{
    Q_OBJECT

private slots:
    void closeDuringAJobWaitsForItsEnd();
};

void tst_MainWindowCloseXvfb::closeDuringAJobWaitsForItsEnd()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("Needs a real X server: run through vm_add_test's XVFB option.");
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QVERIFY(x11 && x11->connection());
    xcb_connection_t* c = x11->connection();
    WindowTestTools::FakeWindowEnv env;
    const QString error = env.start(0);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    WalkData::writeDataFolderThrow();

    // The read of the database the test selects is held in its sort, on the
    // job's thread, until the test lets it go.
    std::atomic<bool> holding { false };
    std::atomic<bool> armed { false };
    QSemaphore go;
    TestSwitches::get().sortObserver = [&](qsizetype) {
        if (QThread::currentThread() == qApp->thread() || !armed.exchange(false))
            return;
        holding = true;
        go.tryAcquire(1, 120000);
        holding = false;
    };

    ModalWatcher watcher;
    CloseMessageCounter counter;
    counter.protocols = atom(c, "WM_PROTOCOLS");
    counter.deleteWindow = atom(c, "WM_DELETE_WINDOW");
    enum Step { Start, JobHeld, ClosesSent, Released } step = Start;
    int ticks = 0;
    int releasedAt = 0;
    int closeEvents = 0;
    bool visibleWhileHeld = false;
    bool dialogGoneAtClose = false;
    bool closedByTest = false;
    QString shot;
    MainWindow* mw = nullptr;
    const auto dialogShown = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->inherits("ProgressForm"))
                return true;
        return false;
    };
    struct CloseSpy : QObject
    {
        std::function<void()> onClose;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Close)
                onClose();
            return false;
        }
    } closeSpy;
    closeSpy.onClose = [&] {
        ++closeEvents;
        dialogGoneAtClose = !dialogShown() && step == Released;
    };

    QTimer poll;
    poll.setInterval(100);
    connect(&poll, &QTimer::timeout, this, [&] {
        ++ticks;
        if (!mw) {
            for (QWidget* w : QApplication::topLevelWidgets())
                mw = mw ? mw : qobject_cast<MainWindow*>(w);
            if (mw)
                WindowTestTools::holdStartTip(*mw);
        }
        if (!mw || !mw->isVisible() || !mw->windowHandle() || !mw->windowHandle()->isExposed())
            return;
        switch (step) {
        case Start:
            if (!counter.window) {
                if (QApplication::activeModalWidget() || ticks < 10)
                    return; // the start-up read of the extra iPhone first
                counter.window = xcb_window_t(mw->winId());
                mw->installEventFilter(&closeSpy);
                qApp->installNativeEventFilter(&counter);
                armed = true;
                // Its own turn: the flow runs its dialog's loop inside it.
                QTimer::singleShot(0, mw, [mw] {
                    WindowTestTools::selectNode(
                        *mw, WindowTestTools::childNamed(mw->modelMain->rootLocalDb, QStringLiteral("Family")));
                });
                return;
            }
            if (holding && dialogShown()) {
                step = JobHeld;
                if (const QString path = WindowTestTools::screenshotPath(QStringLiteral("close-during-job.png"));
                    !path.isEmpty() && QGuiApplication::primaryScreen()->grabWindow(0).save(path))
                    shot = path;
                sendWmClose(c, counter.window);
                sendWmClose(c, counter.window);
            }
            return;
        case JobHeld:
            if (counter.seen < 2)
                return;
            step = ClosesSent;
            return;
        case ClosesSent:
            // Both requests have been through the program's handling a turn ago.
            visibleWhileHeld = mw->isVisible() && closeEvents == 0;
            step = Released;
            releasedAt = ticks;
            go.release();
            return;
        case Released:
            // Only a hang reaches this: the close was lost.
            if (ticks - releasedAt > 600) {
                poll.stop();
                closedByTest = true;
                mw->close();
            }
            return;
        }
    });
    poll.start();

    const int result = runVellomarine(*qobject_cast<QApplication*>(QCoreApplication::instance()), &wrapperVersion7);
    poll.stop();
    TestSwitches::get().sortObserver = nullptr;
    go.release(); // should the job still wait
    QCOMPARE(result, 0);
    QCOMPARE(counter.seen, 2);
    QVERIFY2(visibleWhileHeld, "the window went while the job ran");
    QVERIFY2(!closedByTest, "the window manager's close during the job was lost");
    QCOMPARE(closeEvents, 1);
    QVERIFY2(dialogGoneAtClose, "the window closed before the job's dialog");
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QVERIFY2(!shot.isEmpty(), "close-during-job.png");
    qInfo("screenshot: %s", qPrintable(shot));
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindowCloseXvfb t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindowCloseXvfb.moc"
