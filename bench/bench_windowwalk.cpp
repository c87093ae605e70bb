// A large history through the real window: a backup folder whose Kik store
// holds --messages N messages (default 1,000,000; 2,000 chats, one of 30%,
// 10,000 users, 200 groups, eight years of times) is imported into a new
// database from the toolbar, the database node is then selected for the
// first time, the listed messages are searched for a word of the newest one,
// the largest chat is opened and deleted. From 500k, the import's read of
// Kik's store and the first read of the database are each cancelled first,
// 2, 5 and 10 s into the read (a read that ends sooner is not cancelled), and
// the time from the confirmed cancel to the window's return is printed. A
// modal watcher plays the user in the dialogs.
//
// A freeze probe ticks on the window's thread every 10 ms and keeps every gap
// between its ticks longer than 250 ms, split where a dialog (a progress
// dialog or another modal one) came or went. Per step it prints the longest
// stretch frozen with no dialog shown, the longest with a dialog shown, the
// longest a shown dialog went without a paint, and the step's time. The aim
// line is the longest freeze without a dialog against one second, the
// longest a window may stand still unexplained; the baseline is that second,
// not a program, since no other tool walks this window.
//
// Screenshots go to bench-shots/ beside the program (or VM_BENCH_SHOTS): each
// progress dialog once it has shown progress, and the window after each step,
// once the bubble view has loaded and painted its page (outside the step's
// figures; the time it took is printed under the step).
// "--stacks" prints the window thread's stack during each long gap (gdb).
// "--keep DIR" builds the backup in DIR once and reuses it on later runs.

#include "BenchRounds.h"
#include "KikStoreShape.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "chat/KikData.h"
#include "foundation/FileUtils.h"
#include "foundation/ProcessSetup.h"
#include "foundation/ProgressForm.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"
#include "tests/support/ModalWatcher.h"
#include "ui_MainWindow.h"

#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace {

const char kNeedle[] = "zebracorn";
const char kDbName[] = "Years";
constexpr qint64 kGapNs = 250'000'000;
constexpr int kTickMs = 10;
// The smallest store whose read lasts long enough to be cancelled by hand.
constexpr int kCancelFrom = 500000;

qint64 nowNs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.nsecsElapsed();
}

bool isDialog(const QWidget* w)
{
    if (!w || !w->isWindow() || !w->isVisible())
        return false;
    return qobject_cast<const ProgressForm*>(w) || (qobject_cast<const QDialog*>(w) && w->isModal());
}

// What a step left behind: its stretches frozen with and without a dialog.
struct StepFigures
{
    QByteArray name;
    double seconds = 0;
    double frozenBare = 0; // longest stretch without ticks and without a dialog
    double frozenUnderDialog = 0; // the same with a dialog shown
    double dialogStill = 0; // longest a shown dialog had no paint while the ticks stood
    int gaps = 0;
    bool ok = false;
};

// The probe: a timer on the window's thread, and an application-wide filter
// that notes, with the time, each dialog that shows, hides or paints (these
// come even while the thread is busy elsewhere, when the busy code shows a
// dialog or paints it itself).
class FreezeProbe : public QObject
{
public:
    FreezeProbe()
    {
        qApp->installEventFilter(this);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTickMs);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_last = nowNs();
        lastTick = m_last;
        m_timer.start();
    }

    void begin(const char* name)
    {
        tick();
        m_step = StepFigures();
        m_step.name = name;
        m_stepStart = nowNs();
        m_active = true;
    }
    StepFigures end(bool ok)
    {
        tick();
        m_active = false;
        m_step.seconds = double(nowNs() - m_stepStart) / 1e9;
        m_step.ok = ok;
        return m_step;
    }
    // Called at each tick, after the gap (if any) is accounted.
    std::function<void()> onTick;
    // The ticks of the last stretch came at their pace: the window is idle.
    qint64 steadySinceNs() const { return m_steadySince; }
    // The last tick's time, for another thread.
    std::atomic<qint64> lastTick { 0 };

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        const QEvent::Type t = e->type();
        if (t != QEvent::Show && t != QEvent::Hide && t != QEvent::Paint)
            return false;
        auto* w = qobject_cast<QWidget*>(o);
        if (!w)
            return false;
        QWidget* top = w->window();
        const bool dialog = qobject_cast<ProgressForm*>(top) || (qobject_cast<QDialog*>(top) && top->isModal());
        if (!dialog)
            return false;
        if (t == QEvent::Paint)
            m_events.push_back({ nowNs(), Ev::Paint });
        else if (w == top)
            m_events.push_back({ nowNs(), t == QEvent::Show ? Ev::Show : Ev::Hide });
        return false;
    }

private:
    enum class Ev { Show, Hide, Paint };
    struct Event
    {
        qint64 at;
        Ev kind;
    };

    int dialogsShown() const
    {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += isDialog(w) ? 1 : 0;
        return n;
    }

    void tick()
    {
        const qint64 now = nowNs();
        if (now - m_last > kGapNs) {
            if (m_active)
                account(m_last, now);
            m_steadySince = now;
        }
        if (m_steadySince == 0)
            m_steadySince = now;
        m_events.clear();
        m_last = now;
        lastTick = now;
        m_shownAtTick = dialogsShown();
        if (onTick)
            onTick();
    }

    // Splits the gap where dialogs came or went; in the stretches under a
    // dialog, also the longest time between its paints.
    void account(qint64 from, qint64 to)
    {
        ++m_step.gaps;
        int shown = m_shownAtTick;
        qint64 segStart = from;
        qint64 lastPaint = from;
        auto close = [&](qint64 at) {
            const double s = double(at - segStart) / 1e9;
            if (shown > 0) {
                m_step.frozenUnderDialog = std::max(m_step.frozenUnderDialog, s);
                m_step.dialogStill = std::max(m_step.dialogStill, double(at - lastPaint) / 1e9);
            } else {
                m_step.frozenBare = std::max(m_step.frozenBare, s);
            }
            segStart = at;
            lastPaint = at;
        };
        for (const Event& e : m_events) {
            if (e.kind == Ev::Paint) {
                if (shown > 0)
                    m_step.dialogStill = std::max(m_step.dialogStill, double(e.at - lastPaint) / 1e9);
                lastPaint = e.at;
                continue;
            }
            close(e.at);
            shown = std::max(0, shown + (e.kind == Ev::Show ? 1 : -1));
        }
        close(to);
    }

    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_stepStart = 0;
    qint64 m_steadySince = 0;
    int m_shownAtTick = 0;
    bool m_active = false;
    StepFigures m_step;
    std::vector<Event> m_events;
};

// With "--stacks": a thread of its own that, once the window's thread has
// not ticked for 600 ms, prints that thread's stack (gdb, attached for a
// moment), once per gap: where the window stood.
class StackWatch
{
public:
    explicit StackWatch(const std::atomic<qint64>& lastTick)
        : m_lastTick(lastTick)
        , m_thread([this] { run(); })
    {
    }
    ~StackWatch()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        qint64 reported = -1;
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const qint64 last = m_lastTick.load();
            if (last == reported || nowNs() - last < 600'000'000)
                continue;
            reported = last;
            const QByteArray cmd = "gdb -p " + QByteArray::number(qint64(getpid()))
                + " -batch -nx -ex 'thread 1' -ex 'bt 40' 2>/dev/null | grep '^#' >&2";
            std::fprintf(stderr, "-- the window's thread, %.1f s into a gap:\n", double(nowNs() - last) / 1e9);
            if (std::system(cmd.constData()) != 0)
                std::fprintf(stderr, "(no stack)\n");
        }
    }

    const std::atomic<qint64>& m_lastTick;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// The rows the message list had when its viewport last painted: a step ends
// once the list has painted what it lists.
class ListPaints : public QObject
{
public:
    explicit ListPaints(MainWindow& w)
        : m_w(w)
    {
        w.ui->treeViewSMS->viewport()->installEventFilter(this);
    }
    int rows = -1;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            rows = int(m_w.modelSms->rowCount());
        return false;
    }

private:
    MainWindow& m_w;
};

QString g_shots;

// What is on the screen of the window and the dialogs over it. On the
// offscreen platform each window has its own picture: they are laid one over
// the other as a screen would show them.
QPixmap screenPicture(QWidget* mw)
{
    QScreen* screen = mw->screen();
    const QRect frame = mw->frameGeometry();
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    QPixmap shot = screen->grabWindow(mw->winId());
    QPainter p(&shot);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != mw && w->isVisible() && w->windowHandle())
            p.drawPixmap(w->geometry().topLeft() - mw->geometry().topLeft(), screen->grabWindow(w->winId()));
    }
    return shot;
}

void saveShot(QWidget* mw, const QString& name)
{
    const QString path = QDir(g_shots).absoluteFilePath(name + QStringLiteral(".png"));
    if (!screenPicture(mw).save(path))
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
}

// Processes events until cond holds and the probe has ticked at its pace for
// settleMs since (the window has nothing left queued), or the time is up.
bool waitIdle(FreezeProbe& probe, const std::function<bool()>& cond, int timeoutMs, int settleMs = 300)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (cond() && nowNs() - probe.steadySinceNs() > qint64(settleMs) * 1000000)
            return true;
    }
    return false;
}

_LocalDbItemNode* dbNode(MainWindow& w)
{
    for (AbsTreeItemModel::_ItemNode* c : w.modelMain->rootLocalDb->children) {
        if (c->name == QLatin1String(kDbName))
            return static_cast<_LocalDbItemNode*>(c);
    }
    return nullptr;
}

void clickNode(MainWindow& w, const AbsTreeItemModel::_ItemNode* node)
{
    QTreeView* tree = w.ui->treeViewDS;
    const QModelIndex index = w.modelMain->indexOfItemNode(node);
    tree->scrollTo(index);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
}

void clickToolbar(MainWindow& w, QAction* action)
{
    if (auto* button = qobject_cast<QToolButton*>(w.ui->mainToolBar->widgetForAction(action)))
        QTest::mouseClick(button, Qt::LeftButton);
}

int listedChats(const _LocalDbItemNode* node) { return node ? int(node->children.size()) : 0; }

void writeBackup(const QString& root, int messages)
{
    QTemporaryDir tmp(root + QStringLiteral("-mirror-XXXXXX"));
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    KikStoreShape::fillLargeHistory(mirror, messages, QString::fromLatin1(kNeedle));
    mirror.writeThrow();
    BackupFixture::BackupFolderBuilder b(root);
    b.manifest = BackupFixture::Manifest::Db;
    b.info.deviceName = QStringLiteral("Years iPhone");
    KikBackupFixture::addMirror(b, mirror.root());
    b.writeThrow();
}

// The text that ask hands its callback, once the engine has answered; empty
// when it gave none within the time.
template<typename Ask>
QString engineAnswer(Ask ask, int timeoutMs)
{
    auto state = std::make_shared<std::pair<bool, QString>>();
    ask([state](const QString& answer) {
        state->first = true;
        state->second = answer;
    });
    QElapsedTimer t;
    t.start();
    while (!state->first && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return state->second;
}

// The bubble page's markup as the engine holds it now.
QString bubbleHtml(QWebEngineView* view, int timeoutMs)
{
    return engineAnswer([view](auto done) { view->page()->toHtml(done); }, timeoutMs);
}

// Runs a script of ours on the bubble page (the page's own scripts are off)
// and gives its answer as a text.
QString bubbleScript(QWebEngineView* view, const QString& script, int timeoutMs)
{
    return engineAnswer(
        [view, &script](auto done) {
            view->page()->runJavaScript(
                script, QWebEngineScript::ApplicationWorld, [done](const QVariant& v) { done(v.toString()); });
        },
        timeoutMs);
}

// For each bubble in sight: the middle of its top edge and a point of the
// page just left of the bubble, "x y beside-x", separated by ";".
const char kBubblesInSight[]
    = "(function(){var out=[];var es=document.querySelectorAll('.bb_bg.top_middle');"
      "for(var i=0;i<es.length;i++){var r=es[i].getBoundingClientRect();var y=Math.round(r.top+r.height/2);"
      "if(y<0||y>=innerHeight)continue;out.push([Math.round(r.left+r.width/2),y,"
      "Math.round(es[i].parentNode.getBoundingClientRect().left-3)].join(' '));}return out.join(';');})()";

// Every bubble in sight on the view's picture differs from the page beside
// it: the engine has painted the page it holds, not only laid it out.
bool bubblesPainted(QWebEngineView* view, int timeoutMs)
{
    const QStringList points = bubbleScript(view, QString::fromLatin1(kBubblesInSight), timeoutMs)
                                   .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (points.isEmpty())
        return false;
    const QImage shot = view->grab().toImage();
    const qreal dpr = shot.devicePixelRatio();
    for (const QString& point : points) {
        const QStringList at = point.split(QLatin1Char(' '));
        if (at.size() != 3)
            return false;
        const QPoint edge(int(at[0].toInt() * dpr), int(at[1].toInt() * dpr));
        const QPoint beside(int(at[2].toInt() * dpr), int(at[1].toInt() * dpr));
        if (!shot.rect().contains(edge) || !shot.rect().contains(beside) || shot.pixel(edge) == shot.pixel(beside))
            return false;
    }
    return true;
}

// The engine loads and paints a page in its own process, after the window
// has gone idle; the window's picture lags behind for a while. Waits until
// the bubble view shows the page its controller built last (the load over,
// the page holding the first listed message of that page, or no message when
// nothing is listed), its bubbles in sight are painted and its picture is
// steady, so that a screenshot shows what a user sees. The seconds it took,
// or -1 when that did not come within the time.
double waitBubblePage(MainWindow& w, int timeoutMs)
{
    QWebEngineView* view = w.ui->webViewSMS;
    const int page = w.bubbleViewMgr.currentPage();
    const qsizetype first = qsizetype(page - 1) * KikBubbleViewMgr::kPageSize;
    const QString expected = page > 0 && first < w.modelSms->messages.size()
        ? QStringLiteral("name=\"sms_%1\"").arg(w.modelSms->messages.at(first)->id)
        : QString();
    QElapsedTimer t;
    t.start();
    const auto pause = [] {
        QElapsedTimer p;
        p.start();
        while (p.elapsed() < 50)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    bool shown = false;
    while (!shown && t.elapsed() < timeoutMs) {
        pause();
        if (view->page()->isLoading())
            continue;
        const QString html = bubbleHtml(view, timeoutMs);
        shown = !view->page()->isLoading()
            && (expected.isEmpty() ? !html.contains(QLatin1String("name=\"sms_")) : html.contains(expected));
        shown = shown && (expected.isEmpty() || bubblesPainted(view, timeoutMs));
    }
    if (!shown)
        return -1;
    QImage last = view->grab().toImage();
    while (t.elapsed() < timeoutMs) {
        pause();
        pause();
        const QImage now = view->grab().toImage();
        if (now == last)
            return t.elapsed() / 1000.0;
        last = now;
    }
    return -1;
}

void printStep(const StepFigures& f)
{
    std::printf("%-34s %8.2f s  frozen without dialog %6.3f s  with dialog %6.3f s  dialog unpainted %6.3f s  "
                "(%d gaps over 250 ms)%s\n",
        f.name.constData(), f.seconds, f.frozenBare, f.frozenUnderDialog, f.dialogStill, f.gaps,
        f.ok ? "" : "  NOT DONE");
    std::fflush(stdout);
}

// A step's name in a file's name.
QString fileName(const QByteArray& step)
{
    return QString::fromLatin1(step).replace(QLatin1Char(' '), QLatin1Char('-'));
}

QByteArray sizeName(int messages)
{
    return messages % 1000000 == 0 ? QByteArray::number(messages / 1000000) + "M"
                                   : QByteArray::number(messages / 1000) + "k";
}

} // namespace

int main(int argc, char* argv[])
{
    int messages = 1000000;
    QString keep;
    bool stacks = false;
    for (int i = 1; i < argc; ++i)
        stacks = stacks || QByteArray(argv[i]) == "--stacks";
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--messages")
            messages = std::atoi(argv[++i]);
        else if (QByteArray(argv[i]) == "--keep")
            keep = QString::fromLocal8Bit(argv[++i]);
    }
    if (messages < 1000) {
        std::fprintf(stderr, "--messages: at least 1000\n");
        return 2;
    }
    // A data folder of its own, never the user's.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    for (const char* var : { "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME" })
        qputenv(var, QFile::encodeName(QDir(home.path()).absoluteFilePath(QString::fromLatin1(var))));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    g_pinLocalTimeZone();
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    installEnglishCatalogue(&app);

    g_shots = qEnvironmentVariableIsSet("VM_BENCH_SHOTS")
        ? qEnvironmentVariable("VM_BENCH_SHOTS")
        : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("bench-shots"));
    QDir().mkpath(g_shots);

    // The backup, in the folder the backup chooser scans.
    const QString backupRoot = KikBackupFixture::defaultBackupRoot();
    const QString udidFolder = backupRoot + QStringLiteral("/00008030-0000YEARS0000");
    QDir().mkpath(backupRoot);
    QElapsedTimer built;
    built.start();
    try {
        if (keep.isEmpty()) {
            writeBackup(udidFolder, messages);
        } else {
            const QString kept = QDir(keep).absoluteFilePath(QString::fromLatin1(sizeName(messages)));
            if (!QFileInfo::exists(kept + QStringLiteral("/Manifest.db"))) {
                QDir(kept).removeRecursively();
                QDir().mkpath(keep);
                writeBackup(kept, messages);
            }
            if (!QFile::link(kept, udidFolder)) {
                std::fprintf(stderr, "cannot link the kept backup\n");
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot build the backup: %s\n", e.what());
        return 1;
    }
    std::printf("a backup of %d messages, made in %.1f s\n", messages, built.elapsed() / 1000.0);
    std::fflush(stdout);

    MainWindow w;
    w.resize(1200, 800);
    w.show();
    (void)QTest::qWaitForWindowExposed(&w);

    FreezeProbe probe;
    ListPaints painted(w);
    std::unique_ptr<StackWatch> stackWatch;
    if (stacks)
        stackWatch = std::make_unique<StackWatch>(probe.lastTick);
    ModalWatcher watcher;
    // Each progress dialog once, when its bar has moved and it has been up a
    // while; and what each showed: its status, how long, its bar's range.
    struct Shown
    {
        QPointer<const QWidget> form; // a later dialog may come at the same address
        QString status;
        QString text; // the progress text
        qint64 first = 0, last = 0;
        qint64 changed = 0; // when status, bar or text last changed
        double longestStill = 0; // the longest it showed the same, s
        int low = 100, high = 0, changes = 0, value = -1;
        bool shot = false;
    };
    std::vector<Shown> forms; // in order of appearance
    auto formOf = [&](const QWidget* f) -> Shown& {
        for (Shown& e : forms) {
            if (e.form == f)
                return e;
        }
        forms.push_back(Shown());
        forms.back().form = f;
        return forms.back();
    };
    QByteArray stepName;
    int dialogShots = 0;
    // The cancelled import: when Yes was pressed, and the first tick after
    // it with no progress dialog shown.
    qint64 cancelYes = 0, cancelBack = 0;
    // The cancel of the read under way: pressed once its dialog has shown
    // the read's status for `at` seconds.
    struct CancelPlan
    {
        bool active = false;
        QString status;
        double at = 0;
        qint64 readSince = 0; // when the read's status first showed
        bool pressed = false;
    } plan;
    probe.onTick = [&] {
        if (plan.active && !plan.pressed) {
            for (QWidget* d : QApplication::topLevelWidgets()) {
                auto* form = qobject_cast<ProgressForm*>(d);
                auto* status = form ? form->findChild<QLabel*>(QStringLiteral("lbStatus")) : nullptr;
                if (!form || !form->isVisible() || !status || status->text() != plan.status)
                    continue;
                const qint64 now = nowNs();
                if (!plan.readSince)
                    plan.readSince = now;
                if (now - plan.readSince >= qint64(plan.at * 1e9)) {
                    plan.pressed = true;
                    // From the event loop, not inside this tick: the question is modal.
                    if (auto* cancel = form->findChild<QPushButton*>(QStringLiteral("btnCancel")))
                        QMetaObject::invokeMethod(cancel, &QPushButton::click, Qt::QueuedConnection);
                }
            }
        }
        if (cancelYes && !cancelBack) {
            const QWidgetList tops = QApplication::topLevelWidgets();
            if (std::none_of(tops.cbegin(), tops.cend(),
                    [](const QWidget* t) { return qobject_cast<const ProgressForm*>(t) && t->isVisible(); }))
                cancelBack = nowNs();
        }
        for (QWidget* d : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<ProgressForm*>(d);
            if (!form || !form->isVisible())
                continue;
            const qint64 now = nowNs();
            Shown& f = formOf(form);
            auto* status = form->findChild<QLabel*>(QStringLiteral("lbStatus"));
            auto* bar = form->findChild<QProgressBar*>(QStringLiteral("progressBar"));
            auto* text = form->findChild<QLabel*>(QStringLiteral("lbProgress"));
            const bool same = (!status || status->text() == f.status) && (!text || text->text() == f.text)
                && (!bar || bar->value() == f.value);
            if (f.first)
                f.longestStill = std::max(f.longestStill, double(now - f.changed) / 1e9);
            if (!f.first || !same)
                f.changed = now;
            if (status && !status->text().isEmpty())
                f.status = status->text();
            if (text)
                f.text = text->text();
            if (!f.first)
                f.first = now;
            f.last = now;
            if (bar) {
                f.low = std::min(f.low, bar->value());
                f.high = std::max(f.high, bar->value());
                f.changes += f.value >= 0 && bar->value() != f.value ? 1 : 0;
                f.value = bar->value();
            }
            const bool moved = bar && bar->value() > bar->minimum();
            if (!f.shot && ((moved && now - f.first > 400'000'000) || now - f.first > 1'500'000'000)) {
                f.shot = true;
                saveShot(&w,
                    QStringLiteral("%1-%2-dialog-%3")
                        .arg(QString::fromLatin1(sizeName(messages)))
                        .arg(fileName(stepName))
                        .arg(++dialogShots));
            }
        }
    };

    std::vector<StepFigures> steps;
    auto step = [&](const char* name, const std::function<void()>& act, const std::function<bool()>& reached) {
        stepName = name;
        probe.begin(name);
        painted.rows = -1;
        act();
        // The window's state reached, and the list painted with it.
        const auto done = [&] { return reached() && painted.rows == int(w.modelSms->rowCount()); };
        const bool ok = waitIdle(probe, done, 20 * 60 * 1000);
        if (!ok || !watcher.problems().isEmpty()) {
            const AbsTreeItemModel::_ItemNode* cur = w.currentNode();
            std::fprintf(stderr, "%s: not done; current node %s, %d listed, %d answers left; seen:\n", name,
                cur ? qPrintable(cur->name) : "none", int(w.modelSms->rowCount()), watcher.pendingAnswers());
            for (const ModalWatcher::Shown& s : watcher.shown())
                std::fprintf(stderr, "  %s %s \"%s\" %s\n", qPrintable(s.className), qPrintable(s.objectName),
                    qPrintable(s.text), qPrintable(s.answer));
        }
        steps.push_back(probe.end(ok && watcher.problems().isEmpty()));
        printStep(steps.back());
        for (const Shown& f : forms) {
            std::printf(
                "    progress dialog \"%s\": up %.2f s, bar %d%% to %d%%, %d changes, longest unchanged %.2f s\n",
                qPrintable(f.status), double(f.last - f.first) / 1e9, f.low, f.high, f.changes, f.longestStill);
        }
        forms.clear();
        const double pageAfter = waitBubblePage(w, 60000);
        if (pageAfter < 0)
            std::printf(
                "    the bubble view did not show page %d of the list within 60 s\n", w.bubbleViewMgr.currentPage());
        else
            std::printf("    bubble page %d of %d shown %.2f s after the step\n", w.bubbleViewMgr.currentPage(),
                w.bubbleViewMgr.pageCount(), pageAfter);
        saveShot(&w, QStringLiteral("%1-%2-after").arg(QString::fromLatin1(sizeName(messages)), fileName(name)));
        for (const QString& p : watcher.problems())
            std::fprintf(stderr, "%s: %s\n", name, qPrintable(p));
        return steps.back().ok;
    };
    // The start-up's tip (no phone on this machine) comes ten seconds after
    // the window was made: it is closed before the walk.
    watcher.pressButton(QMessageBox::Ok);
    if (!watcher.waitForAnswers(60000)) {
        std::fprintf(stderr, "the start-up tip did not come\n");
        return 1;
    }
    waitIdle(
        probe, [] { return true; }, 20000);

    // The backup chooser: the backup picked.
    const auto pickBackup = [&] {
        watcher.answer(
            ModalWatcher::Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
            [](QWidget* d) {
                if (auto* list = d->findChild<QTreeView*>(QStringLiteral("listBackups")))
                    list->setCurrentIndex(list->model()->index(0, 0));
                if (auto* load = d->findChild<QPushButton*>(QStringLiteral("btnLoad")))
                    QTest::mouseClick(load, Qt::LeftButton);
            },
            QStringLiteral("pick the backup"));
    };

    // A read cancelled `at` seconds after its dialog began to show `status`,
    // and confirmed: the window is back once the dialog has gone. A read
    // that ends sooner runs to its end, the rest of its flow declined. The
    // seconds from the confirmed cancel to the window's return, or -1.
    struct CancelFigure
    {
        QByteArray what;
        double back = -1;
    };
    std::vector<CancelFigure> cancels;
    bool walked = true;
    const auto cancelledRead = [&](const QByteArray& what, const QString& status, double at,
                                   const std::function<void()>& act, const std::function<bool()>& ended) {
        ModalWatcher local;
        local.pressButton(QMessageBox::Yes, [&](QWidget*) { cancelYes = nowNs(); });
        // Only when the read ended before the cancel: its flow goes no further.
        local.closeDialog(QStringLiteral("LocalDbSelForm"));
        cancelYes = cancelBack = 0;
        plan = CancelPlan();
        plan.active = true;
        plan.status = status;
        plan.at = at;
        const QByteArray name = what + " cancelled at " + QByteArray::number(at) + " s";
        const bool ok = step(name.constData(), act, [&] {
            if (plan.pressed) {
                // Nothing new to list: the list is painted again to end the step.
                if (cancelBack)
                    w.ui->treeViewSMS->viewport()->update();
                return cancelBack && cancelYes && ended();
            }
            const QWidgetList tops = QApplication::topLevelWidgets();
            const bool formShown = std::any_of(tops.cbegin(), tops.cend(),
                [](const QWidget* t) { return qobject_cast<const ProgressForm*>(t) && t->isVisible(); });
            if (plan.readSince && !formShown && !QApplication::activeModalWidget())
                w.ui->treeViewSMS->viewport()->update();
            return plan.readSince && !formShown && !QApplication::activeModalWidget();
        });
        plan.active = false;
        CancelFigure f;
        f.what = name;
        if (!plan.pressed) {
            std::printf("    the read ended before %.0f s: not cancelled\n", at);
        } else {
            f.back = cancelBack && cancelYes ? double(cancelBack - cancelYes) / 1e9 : 99;
            std::printf("    the window back %.3f s after the cancel was confirmed\n", f.back);
        }
        cancels.push_back(f);
        return ok;
    };
    const double cancelAt[] = { 2, 5, 10 };

    // Imports cancelled while Kik's store is read (after the copy, its
    // dialog shows the read's status, the bar back at 0).
    if (messages >= kCancelFrom) {
        const QString reading = QCoreApplication::translate("IOSLoadKikFromiTunesThread", "IDS_LOADING_ITUNES_BACKUP");
        for (const double at : cancelAt) {
            if (!walked)
                break; // no more answers queued for a walk that has failed
            pickBackup();
            walked = walked
                && cancelledRead(
                    "import read", reading, at, [&] { clickToolbar(w, w.actImportiTunes); },
                    [&] { return !dbNode(w); });
            waitIdle(
                probe, [] { return true; }, 20000);
        }
    }

    // The import: the backup picked, the database named, the success box closed.
    pickBackup();
    watcher.answer(
        ModalWatcher::Kind::Dialog, QStringLiteral("LocalDbSelForm"),
        [](QWidget* d) {
            auto* combo = d->findChild<QComboBox*>(QStringLiteral("cbLocalDbNames"));
            auto* ok = d->findChild<QPushButton*>(QStringLiteral("btnOK"));
            if (!combo || !ok)
                return;
            combo->setEditText(QString::fromLatin1(kDbName));
            ok->click();
        },
        QStringLiteral("name the database"));
    watcher.pressButton(QMessageBox::Ok);
    walked = walked
        && step(
            "import", [&] { clickToolbar(w, w.actImportiTunes); },
            [&] {
                const _LocalDbItemNode* node = dbNode(w);
                return watcher.pendingAnswers() == 0 && node && w.currentNode() == node
                    && listedChats(node) == KikStoreShape::kChats && w.modelSms->rowCount() == messages;
            });

    // The first selection: the node as after a start, unread (its set
    // dropped outside the step). From 500k its read is first cancelled.
    _LocalDbItemNode* node = dbNode(w);
    const auto unread = [&] {
        w.ui->treeViewDS->setCurrentIndex(w.modelMain->indexOfItemNode(w.modelMain->rootLocalDb));
        w.modelMain->clearChilds(node);
        node->kikData = KikData();
        waitIdle(
            probe, [] { return true; }, 20000);
    };
    if (walked && node && messages >= kCancelFrom) {
        const QString reading
            = QCoreApplication::translate("MainWindow", "IDS_LOADING_LOCALDB_%1").arg(QString::fromLatin1(kDbName));
        for (const double at : cancelAt) {
            if (!walked)
                break;
            unread();
            walked = walked
                && cancelledRead(
                    "first read of the database", reading, at, [&] { clickNode(w, node); },
                    [&] { return w.currentNode() == node && listedChats(node) == 0; });
        }
    }
    if (walked && node) {
        unread();
        walked = step(
            "first selection of the database", [&] { clickNode(w, node); },
            [&] {
                return w.currentNode() == node && listedChats(node) == KikStoreShape::kChats
                    && w.modelSms->rowCount() == messages;
            });
    }

    // The search: the word of the newest message, from the top of the list.
    if (walked) {
        w.ui->treeViewSMS->setCurrentIndex(QModelIndex());
        w.ui->txtSMSKeyword->setText(QString::fromLatin1(kNeedle));
        walked = step(
            "search for the newest message's word", [&] { QTest::mouseClick(w.ui->btnSearchSMS, Qt::LeftButton); },
            [&] {
                const QModelIndex row = w.ui->treeViewSMS->currentIndex();
                return row.isValid()
                    && static_cast<_KikMessage*>(row.internalPointer())->body.contains(QLatin1String(kNeedle));
            });
    }

    // The largest chat, opened, then deleted from the toolbar.
    AbsTreeItemModel::_ItemNode* chatNode = nullptr;
    if (walked) {
        for (AbsTreeItemModel::_ItemNode* c : node->children) {
            if (!chatNode
                || static_cast<_ChatSessionItemNode*>(c)->chat->messages.size()
                    > static_cast<_ChatSessionItemNode*>(chatNode)->chat->messages.size())
                chatNode = c;
        }
        const qsizetype size = static_cast<_ChatSessionItemNode*>(chatNode)->chat->messages.size();
        walked = step(
            "open the largest chat", [&] { clickNode(w, chatNode); },
            [&] { return w.currentNode() == chatNode && w.modelSms->rowCount() == size; });
        if (walked) {
            const int left = messages - int(size);
            watcher.pressButton(QMessageBox::Yes);
            walked = step(
                "delete the largest chat", [&] { clickToolbar(w, w.actDelete); },
                [&] {
                    return watcher.pendingAnswers() == 0 && w.currentNode() == node
                        && listedChats(node) == KikStoreShape::kChats - 1 && w.modelSms->rowCount() == left;
                });
        }
    }

    const QByteArray size = sizeName(messages);
    double worst = 0;
    for (const StepFigures& f : steps)
        worst = std::max(worst, f.frozenBare);
    for (const CancelFigure& c : cancels) {
        if (c.back < 0)
            continue;
        const QByteArray back = "window back after a confirmed cancel, " + c.what + ", " + size + ", s";
        std::printf("%-46s %6.3f s against 1 s  ratio %5.2f  aim <= 1\n", back.constData(), c.back, c.back);
        bench::summarise(back.constData(), c.back, "<= 1");
    }
    const QByteArray what = "longest freeze without a dialog, " + size + ", s";
    bench::parseAim("<= 1");
    std::printf("%-46s %6.3f s against 1 s  ratio %5.2f  aim <= 1%s\n", what.constData(), worst, worst / 1.0,
        walked ? "" : "  (walk not finished)");
    std::fflush(stdout);
    bench::summarise(what.constData(), walked ? worst : 99, "<= 1");
    std::printf("screenshots in %s\n", qPrintable(g_shots));
    w.close();
    return walked ? 0 : 1;
}
