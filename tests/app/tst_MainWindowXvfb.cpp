// The program as a user starts it, on a real X server: the window
// shows the nodes of a prepared data folder, a screenshot is kept for review
// in the build folder, and closing the window ends the run with 0.
#include "app/AppStart.h"
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "foundation/FileUtils.h"
#include "presentation/KikBubbleViewMgr.h"
#include "tests/app/WalkData.h"
#include "tests/app/WindowTestTools.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QtTest>

namespace {

using TestTools::sl;

int wrapperVersion7() { return 7; }

} // namespace

class tst_MainWindowXvfb : public QObject
{
    Q_OBJECT

private slots:
    void showsNodesAndClosesWithZero();
};

void tst_MainWindowXvfb::showsNodesAndClosesWithZero()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("Needs a real X server: run through vm_add_test's XVFB option.");
    // The program installs its own catalogue.
    WindowTestTools::FakeWindowEnv env;
    const QString error = env.start(0);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    WalkData::writeDataFolderThrow();

    ModalWatcher watcher;
    WindowTestTools::TreeNames names;
    QString shot;
    QTimer poll;
    poll.setInterval(100);
    int ticks = 0;
    connect(&poll, &QTimer::timeout, this, [&] {
        MainWindow* mw = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            mw = mw ? mw : qobject_cast<MainWindow*>(w);
        if (mw)
            WindowTestTools::holdStartTip(*mw); // this timer's first turn comes long before the tip's
        if (!mw || !mw->isVisible() || !mw->windowHandle() || !mw->windowHandle()->isExposed())
            return;
        if (++ticks == 1) {
            ItemModelMain* m = mw->modelMain;
            mw->ui->treeViewDS->expand(m->indexOfItemNode(m->rootDevice));
            mw->ui->treeViewDS->expandAll();
            return;
        }
        if (ticks < 15) // let the views and the web view paint
            return;
        names = WindowTestTools::treeNames(*mw->modelMain);
        shot = WindowTestTools::saveScreenshot(mw, QStringLiteral("MainWindow.png"));
        poll.stop();
        mw->close();
    });
    poll.start();

    const int result = runVellomarine(*qobject_cast<QApplication*>(QCoreApplication::instance()), &wrapperVersion7);
    QCOMPARE(result, 0);
    QCOMPARE(names.devices, sl({ "Old iPhone" }));
    QCOMPARE(names.chats, sl({ "Carla", "Bob", "Ann" }));
    QCOMPARE(names.databases, sl({ "Family", "Work" }));
    QVERIFY2(!shot.isEmpty(), "MainWindow.png");
    // No box: only the progress dialog of the extra iPhone's read, if the
    // watcher saw it at all.
    for (const ModalWatcher::Shown& s : watcher.shown())
        QVERIFY2(s.className == QLatin1String("ProgressForm"), qPrintable(s.className + QLatin1Char(' ') + s.text));
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindowXvfb t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindowXvfb.moc"
