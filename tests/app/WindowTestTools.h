#pragma once

#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "presentation/ExportFormats.h"
#include "resources/Catalogue.h"
#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QScreen>
#include <QSharedPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <memory>
#include <utility>

// What the main-window tests share: the fake phone the window subscribes to
// with its services, the tree's nodes, and the rows of a database read by the
// sqlite3 shell.
namespace WindowTestTools {

// Stops the window's start-up tip. Without a phone it comes ten seconds after
// the window was made; a test that runs slowly on a busy machine would meet it
// as a box it did not expect. The tip has tests of its own.
inline void holdStartTip(MainWindow& w) { w.usbTipTimer.stop(); }

// The URLs the window handed to the desktop opener, and its answer (false:
// the desktop has nothing to open them with).
struct OpenRecorder
{
    QList<QUrl> urls;
    bool answer = true;
};

// The fake phone for the whole test, with the services its flows reach;
// start() in initTestCase, stop() in cleanupTestCase.
struct FakeWindowEnv
{
    // What start() sets up besides the fake's lockdown and notifications.
    enum Part : unsigned {
        Catalogue = 1, // the English catalogue installed
        BackupService = 2, // "com.apple.mobilebackup2": backup
        FileService = 4, // "com.apple.afc" on scratch's "phonefs": files
        OpenerRecorder = 8, // the desktop opener records into opened
    };

    std::unique_ptr<fakedevice::FakeDevice> fake;
    std::unique_ptr<fakedevice::FakeMobileBackup2> backup;
    std::unique_ptr<fakedevice::FakeInstallationProxy> apps; // with start()'s apps
    std::unique_ptr<fakedevice::FakeAfc> files;
    std::shared_ptr<OpenRecorder> opened;
    QTemporaryDir scratch; // the test's own files

    // Starts the service with the parts, and the installation service when
    // apps are given; the error, or an empty text.
    QString start(unsigned parts = Catalogue, const QList<fakedevice::FakeApp>& installed = {})
    {
        if ((parts & Catalogue) && !installEnglishCatalogue(QCoreApplication::instance()))
            return QStringLiteral("the English catalogue did not install");
        if (!scratch.isValid())
            return QStringLiteral("no scratch folder: ") + scratch.errorString();
        fake = std::make_unique<fakedevice::FakeDevice>();
        if (!fake->start())
            return fake->error();
        fake->exportAddress();
        if (parts & BackupService)
            backup = std::make_unique<fakedevice::FakeMobileBackup2>(*fake);
        if (!installed.isEmpty()) {
            apps = std::make_unique<fakedevice::FakeInstallationProxy>(*fake);
            apps->setApps(installed);
        }
        if (parts & FileService) {
            const QString root = scratch.filePath(QStringLiteral("phonefs"));
            if (!QDir().mkpath(root))
                return QStringLiteral("cannot make ") + root;
            files = std::make_unique<fakedevice::FakeAfc>(root);
            files->install(*fake);
        }
        if (parts & OpenerRecorder) {
            opened = std::make_shared<OpenRecorder>();
            installOpener();
        }
        return QString();
    }

    // The product's test switches as the program has them, but for the
    // desktop opener's recorder when start() set it up; every window test's
    // init() and cleanup() calls it.
    void resetSwitches()
    {
        TestSwitches::reset();
        if (opened)
            installOpener();
    }

    // Ends every connection before the services go.
    void stop()
    {
        TestSwitches::reset();
        opened.reset();
        if (fake)
            fake->stop();
        backup.reset();
        apps.reset();
        files.reset();
        fake.reset();
    }

    ~FakeWindowEnv() { stop(); }

private:
    void installOpener()
    {
        auto rec = opened;
        TestSwitches::get().desktopOpener = [rec](const QUrl& url) {
            rec->urls.append(url);
            return rec->answer;
        };
    }

public:
    // Waits until the window receives device events and the process's one
    // subscription has reached the fake; false when not.
    bool waitSubscribed(const MainWindow& w) const
    {
        return QTest::qWaitFor([this, &w] { return w.deviceSubscribe.started() && fake->listenerCount() > 0; }, 10000);
    }

    // A window that has subscribed to device events, without its start-up
    // tip (holdStartTip).
    std::unique_ptr<MainWindow> build() const
    {
        auto w = std::make_unique<MainWindow>();
        holdStartTip(*w);
        if (!waitSubscribed(*w))
            qWarning("the window did not subscribe to device events");
        return w;
    }
};

// Counts the progress dialogs that are shown while it lives, however briefly,
// with the status line each showed when it went away.
class ProgressFormsShown : public QObject
{
public:
    ProgressFormsShown() { qApp->installEventFilter(this); }
    ~ProgressFormsShown() override { qApp->removeEventFilter(this); }

    int shown = 0;
    QStringList statuses;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // Only the two events are looked at: the filter sees every object's
        // events, also of objects it must not call (WebEngine's own).
        if ((e->type() == QEvent::Show || e->type() == QEvent::Hide) && o->isWidgetType()
            && o->inherits("ProgressForm")) {
            if (e->type() == QEvent::Show)
                ++shown;
            else if (e->type() == QEvent::Hide) {
                const auto* status = o->findChild<QLabel*>(QStringLiteral("lbStatus"));
                statuses << (status ? status->text() : QString());
            }
        }
        return QObject::eventFilter(o, e);
    }
};

// Where the screenshot name goes; empty without a screenshot folder.
inline QString screenshotPath(const QString& name)
{
    const QString dir = qEnvironmentVariable("VM_SCREENSHOT_DIR");
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return QString();
    return QDir(dir).absoluteFilePath(name);
}

// Delivers what the code under test has already posted (queued calls, and the
// deferred deletes of replies and dialogs), a chain of up to three deep, so
// that a check that nothing more came follows all of it.
inline void deliverPostedEvents()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Processes events until the screen's picture of the window is the same twice
// running: the X server's picture lags behind the window's own painting (a
// dialog just closed is still on it until the window beneath has painted).
// False when it never settled.
inline bool waitForSteadyScreen(QWidget* window, int timeoutMs = 20000)
{
    return TestTools::waitForSteadyPicture(
        [window] { return window->screen()->grabWindow(window->winId()).toImage(); }, timeoutMs, false);
}

// Processes events until the bubble page's first bubble is painted with its
// pictures, which the engine draws only some time after the page's load has
// ended (until then the bubble shows the page's background), and the view's
// picture is steady. A page without bubbles only waits for the steady picture.
inline bool waitForBubblesPainted(QWebEngineView* view, int timeoutMs = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // The middle of the first bubble's top edge, and a point of the page
        // beside the bubble.
        auto probe = std::make_shared<std::pair<bool, QString>>();
        view->page()->runJavaScript(
            QStringLiteral("(function() { var e = document.querySelector('.bb_bg.top_middle');"
                           " if (!e) return ''; var r = e.getBoundingClientRect();"
                           " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2),"
                           " Math.round(e.parentNode.getBoundingClientRect().left - 3)].join(' '); })()"),
            [probe](const QVariant& v) {
                probe->first = true;
                probe->second = v.toString();
            });
        if (!QTest::qWaitFor([&probe] { return probe->first; }, timeoutMs))
            return false;
        const QStringList at = probe->second.split(QLatin1Char(' '));
        if (at.size() != 3)
            return TestTools::waitForSteadyFrame(view, timeoutMs);
        const QImage shot = view->grab().toImage();
        const QPoint edge(at[0].toInt(), at[1].toInt());
        const QPoint beside(at[2].toInt(), at[1].toInt());
        if (shot.rect().contains(edge) && shot.rect().contains(beside) && shot.pixel(edge) != shot.pixel(beside))
            return TestTools::waitForSteadyFrame(view, timeoutMs);
        QTest::qWait(50); // the poll step
    }
    return false;
}

// Saves what the screen shows of the window as name in the screenshot
// folder; the file's path, or an empty text when nothing was saved.
inline QString saveScreenshot(QWidget* window, const QString& name)
{
    const QString path = screenshotPath(name);
    return !path.isEmpty() && window->screen()->grabWindow(window->winId()).save(path) ? path : QString();
}

// An iPhone as the attach flow describes it, for a node of the tree.
inline QSharedPointer<IOSDevice> phoneDevice(const QString& name, const QString& udid)
{
    QSharedPointer<IOSDevice> d(new IOSDevice);
    d->name = name;
    d->udid = udid;
    return d;
}

// The names of the tree's sources: the iPhones, their chats, the local
// databases.
struct TreeNames
{
    QStringList devices, chats, databases;
};

inline TreeNames treeNames(const ItemModelMain& m)
{
    TreeNames out;
    for (const auto* n : m.rootDevice->children) {
        out.devices << n->name;
        for (const auto* c : n->children)
            out.chats << c->name;
    }
    for (const auto* n : m.rootLocalDb->children)
        out.databases << n->name;
    return out;
}

inline AbsTreeItemModel::_ItemNode* childNamed(AbsTreeItemModel::_ItemNode* node, const QString& name)
{
    for (auto* c : node->children)
        if (c->name == name)
            return c;
    return nullptr;
}

inline AbsTreeItemModel::_ItemNode* currentTreeNode(const MainWindow& w)
{
    const QModelIndex index = w.ui->treeViewDS->currentIndex();
    return index.isValid() ? static_cast<AbsTreeItemModel::_ItemNode*>(index.internalPointer()) : nullptr;
}

inline AbsTreeItemModel::_ItemNode* selectNode(MainWindow& w, AbsTreeItemModel::_ItemNode* node)
{
    w.ui->treeViewDS->setCurrentIndex(w.modelMain->indexOfItemNode(node));
    return node;
}

// Reads the node's database as its first selection does and lists its chats.
inline void loadLocalDbNode(MainWindow& w, _LocalDbItemNode* node)
{
    KikData data;
    KikLocalDb db { QDir(g_localDbDir().absoluteFilePath(node->name)) };
    db.loadDataThrow(data);
    node->kikData = data;
    w.modelMain->listChats(node);
}

inline QString localDbPath(const QString& name)
{
    return QDir(g_localDbDir().absoluteFilePath(name)).absoluteFilePath(LocalDbFixture::dbFileName());
}

// The number of rows of a table of the named database; -1 when unreadable.
inline int localDbRows(const QString& name, const char* table)
{
    const QStringList lines = TestTools::sqlite3Lines(
        localDbPath(name), QStringLiteral("select count(*) from %1;").arg(QLatin1String(table)));
    return lines.size() == 1 ? lines.first().toInt() : -1;
}

// The export format whose files end in suffix (".pdf"), as the save dialog
// offers it; null when there is none.
inline const ExportFormat* exportFormat(const char* suffix)
{
    for (const ExportFormat& format : exportFormats()) {
        if (qstrcmp(format.suffix, suffix) == 0)
            return &format;
    }
    return nullptr;
}

// Its filter in the save dialog; empty when there is none.
inline QString exportFilter(const char* suffix)
{
    const ExportFormat* format = exportFormat(suffix);
    return format ? format->filter() : QString();
}

} // namespace WindowTestTools

// The watcher met no window it had no answer for and used every answer.
#define VERIFY_WATCHER_DONE(watcher)                                                                                   \
    QVERIFY2((watcher).problems().isEmpty(), qPrintable((watcher).problems().join(QLatin1Char('\n'))));                \
    QCOMPARE((watcher).pendingAnswers(), 0)
