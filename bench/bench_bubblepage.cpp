// Showing one page of 50 mixed messages (texts with emoji characters, photos
// with local previews, photo links to attachments, cards, group senders) in the
// bubble view: KikBubbleViewMgr::showBubble until the view's loadFinished,
// against setHtml of the same finished page string into an equal view (same
// page settings, same base address) until its loadFinished, in the same run.
// The baseline is what it costs the engine to show that page at all; the ratio
// is what building the page on each call adds.

#include "chat/KikData.h"
#include "foundation/ProcessSetup.h"
#include "presentation/KikBubblePage.h"
#include "presentation/KikBubbleViewMgr.h"
#include "tests/support/KikDataBuilder.h"

#include "BenchRounds.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kMessages = 50;

KikMessageList mixedPage(KikDataBuilder& b, const QString& dir)
{
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    const QString preview = dir + QStringLiteral("/preview.jpg");
    img.save(preview, "JPG");
    _KikUser* ann = b.user(QStringLiteral("Ann"));
    _KikUser* bob = b.user(QStringLiteral("Bob & <Co>"));
    _KikChat* chat = b.chat(b.group(QStringLiteral("Friends"), { ann, bob }), KikDataBuilder::at(0));
    KikMessageList list;
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    for (int i = 0; i < kMessages; ++i) {
        const QDateTime ts = KikDataBuilder::at(i * 45);
        _KikUser* from = i % 2 ? ann : bob;
        switch (i % 5) {
        case 0: {
            const QString content = dir + QStringLiteral("/photo%1.jpg").arg(i);
            QFile::copy(preview, content);
            list.append(
                b.attachmentMessage(chat, ts, QStringLiteral("com.kik.ext.camera"), {}, QString(), content, preview));
            break;
        }
        case 1: {
            const QString content = dir + QStringLiteral("/content%1").arg(i);
            QFile::copy(preview, content);
            list.append(b.attachmentMessage(chat, ts, QStringLiteral("com.kik.ext.gallery"),
                { { QStringLiteral("string:file-name"), QStringLiteral("IMG_%1.PNG").arg(i) } }, QString(), content,
                preview));
            break;
        }
        case 2: {
            _KikMessage* m = b.attachmentMessage(chat, ts, QStringLiteral("com.kik.cards"),
                { { QStringLiteral("extra:jsonData"),
                    QStringLiteral("{\"url\":\"http://i.example/q?n=%1&s=2\"}").arg(i) } },
                QString(), QString(), preview);
            m->sub_app_id = QStringLiteral("Image Search");
            list.append(m);
            break;
        }
        default:
            list.append(b.message(chat, ts,
                QStringLiteral("Message %1 with a longer text, some <markup> & \"quotes\" %2 and a line\nbreak that "
                               "wraps inside its bubble.")
                    .arg(i)
                    .arg(smile),
                i % 3 == 0, from));
        }
        list.last()->target_user = from;
    }
    return list;
}

// Runs the event loop until the view's next loadFinished.
double untilLoaded(QWebEngineView& view, const std::function<void()>& start)
{
    QEventLoop loop;
    const auto c = QObject::connect(&view, &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    const double s = bench::timed([&] {
        start();
        loop.exec();
    });
    QObject::disconnect(c);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    g_pinLocalTimeZone();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The engine refuses to run as root with its sandbox on.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    QTemporaryDir dir;
    KikDataBuilder b;
    const KikMessageList list = mixedPage(b, dir.path());

    QWebEngineView ourView;
    KikBubbleViewMgr mgr;
    mgr.setWebview(&ourView);
    QWebEngineView baseView;
    baseView.setPage(new KikBubblePage(&baseView));
    for (QWebEngineView* v : { &ourView, &baseView }) {
        v->resize(800, 600);
        v->show();
    }
    const QString page = KikBubbleViewMgr::pageHtml(list, 1);
    const QUrl base = KikBubbleViewMgr::pageBaseUrl();

    // Warm both views (engine start-up, style sheet and pictures in the cache).
    for (int i = 0; i < 3; ++i) {
        untilLoaded(ourView, [&] { mgr.showBubble(list); });
        untilLoaded(baseView, [&] { baseView.setHtml(page, base); });
    }

    const bench::Rounds r = bench::alternate(
        30, [&] { return untilLoaded(ourView, [&] { mgr.showBubble(list); }); },
        [&] { return untilLoaded(baseView, [&] { baseView.setHtml(page, base); }); });
    const double build = bench::timed([&] {
        for (int i = 0; i < 100; ++i)
            (void)KikBubbleViewMgr::pageHtml(list, 1);
    }) / 100;
    std::printf("page of %d messages: %d characters, built in %.2f ms\n", kMessages, int(page.size()), build * 1e3);
    bench::printTimes("showBubble to loadFinished vs setHtml", r, "<= 1.2");
    return 0;
}
