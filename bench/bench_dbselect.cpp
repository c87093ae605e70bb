// Selecting a local database of 100,000 messages in the main window, from the
// click until its chats are in the tree, the message list is painted and the
// first bubble page has loaded, against the sqlite3 shell selecting the same
// rows (every user, membership, chat, message and link) in one process. Each
// round starts from an unread database node; the data set of the round before
// is released outside the timer. Prints times and the median of the per-round
// ratios.

#include "BenchRounds.h"
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "foundation/FileUtils.h"
#include "foundation/ProcessSetup.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/support/LocalDbFixture.h"
#include "ui_MainWindow.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>

namespace {

constexpr int kUsers = 1000;
constexpr int kChats = 1000;
constexpr int kMessages = 100000;
constexpr qint64 kBaseMs = 1600000000000LL;
constexpr int kRounds = 5;
const char kDbName[] = "Big";

void writeDatabase(const QString& folder)
{
    LocalDbFixture::LocalDbBuilder b(folder);
    for (int u = 0; u < kUsers; ++u)
        b.addUser(QStringLiteral("User number %1").arg(u), QStringLiteral("person%1_abc@talk.kik.com").arg(u));
    for (int c = 0; c < kChats; ++c)
        b.addChat(c + 1, kBaseMs + qint64(kMessages) * 1000);
    // The builder's helper looks for the next id in the whole list: fill the
    // rows directly.
    b.messages.reserve(kMessages);
    b.links.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        LocalDbFixture::Message m;
        m.id = i + 1;
        m.tsMs = kBaseMs + qint64(i) * 1000;
        m.recTsMs = m.tsMs + 250;
        m.uid = QStringLiteral("a6f0c3e2-%1-4b7d-9c1e").arg(i, 8, 10, QLatin1Char('0'));
        m.wasMe = i % 3 == 0;
        m.body = QStringLiteral("Message %1 of the benchmark, a line of ordinary length.").arg(i);
        b.messages.append(m);
        b.links.append({ qint64(i % kChats) + 1, m.id, m.tsMs });
    }
    b.writeThrow();
}

// Answers any box the window raises on a machine without a phone service.
void closeBoxesFromTimer(QObject* parent)
{
    auto* t = new QTimer(parent);
    QObject::connect(t, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    t->start(50);
}

// Counts paints of the list after the rows are in.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(MainWindow* w)
        : m_w(w)
    {
        w->ui->treeViewSMS->viewport()->installEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && m_w->modelSms->rowCount() == kMessages)
            painted = true;
        return false;
    }

private:
    MainWindow* m_w;
};

double selectOnce(MainWindow& w, bool& ok)
{
    _LocalDbItemNode* node = nullptr;
    for (AbsTreeItemModel::_ItemNode* c : w.modelMain->rootLocalDb->children) {
        if (c->name == QLatin1String(kDbName))
            node = static_cast<_LocalDbItemNode*>(c);
    }
    if (!node) {
        ok = false;
        return 0;
    }
    // An unread node, as after start-up.
    w.ui->treeViewDS->setCurrentIndex(w.modelMain->indexOfItemNode(w.modelMain->rootLocalDb));
    w.modelMain->clearChilds(node);
    node->kikData = KikData();
    QCoreApplication::processEvents();

    PaintWatch paints(&w);
    bool loaded = false;
    QEventLoop loop;
    const auto conn = QObject::connect(w.ui->webViewSMS, &QWebEngineView::loadFinished, [&](bool) {
        loaded = true;
        if (paints.painted)
            loop.quit();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (loaded && paints.painted)
            loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

    QElapsedTimer t;
    t.start();
    w.ui->treeViewDS->setCurrentIndex(w.modelMain->indexOfItemNode(node));
    poll.start(1);
    limit.start(60000);
    if (!(loaded && paints.painted))
        loop.exec();
    const double secs = double(t.nsecsElapsed()) / 1e9;
    QObject::disconnect(conn);
    ok = loaded && paints.painted && w.modelSms->rowCount() == kMessages && node->children.size() == kChats;
    return secs;
}

double shellOnce(const QString& dbPath, bool& ok)
{
    QProcess shell;
    shell.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    shell.start(QStringLiteral("sqlite3"),
        { dbPath,
            QStringLiteral("select * from kik_user; select * from kik_user_members; select * from kik_chat; "
                           "select * from kik_message; select * from kik_chat_messages;") });
    ok = shell.waitForFinished(120000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    return double(t.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char* argv[])
{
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

    const QString folder = g_localDbDir().absoluteFilePath(QString::fromLatin1(kDbName));
    try {
        writeDatabase(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot write the database: %s\n", e.what());
        return 1;
    }
    const QString dbPath = QDir(folder).absoluteFilePath(LocalDbFixture::dbFileName());

    closeBoxesFromTimer(&app);
    MainWindow w;
    w.resize(1200, 800);
    w.show();

    bool allOk = true;
    const bench::Rounds r = bench::alternate(
        kRounds,
        [&] {
            if (!allOk)
                return 0.0;
            bool ok = false;
            const double s = selectOnce(w, ok);
            allOk = allOk && ok;
            return s;
        },
        [&] {
            if (!allOk)
                return 0.0;
            bool ok = false;
            const double s = shellOnce(dbPath, ok);
            allOk = allOk && ok;
            return s;
        });
    if (!allOk) {
        std::fprintf(stderr, "a round did not finish: the list, the chats or the first page did not show\n");
        return 1;
    }
    std::printf("selecting a local database of %d messages\n", kMessages);
    bench::printTimes("select until list and first page show", r, "<= 3");
    return 0;
}
