#include "presentation/KikBubblePage.h"

#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

namespace {

const QByteArray kAttaScheme = QByteArrayLiteral("atta");

// Attachment links are handled by us on a click, never loaded. Without a
// handler of its own, the engine would treat the scheme as unknown and pass a
// click on to the desktop instead of asking the page.
class AttaRefuser : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

} // namespace

KikBubblePage::KikBubblePage(QObject* parent)
    : QWebEnginePage(parent)
{
    QWebEngineSettings* s = settings();
    // Nothing a message holds may run; our scrolling runs in the application world.
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    // A link whose scheme the engine does not know goes nowhere (by default
    // the engine hands it to the desktop without asking us).
    s->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    QWebEngineProfile* p = profile();
    if (!p->urlSchemeHandler(kAttaScheme))
        p->installUrlSchemeHandler(kAttaScheme, new AttaRefuser(p));
}

KikBubblePage::~KikBubblePage() = default;

bool KikBubblePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(isMainFrame)
    if (type == NavigationTypeLinkClicked) {
        emit linkClicked(url);
        return false;
    }
    return true;
}
